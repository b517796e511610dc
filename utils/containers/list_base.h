// Intrusive circular doubly linked lists.
//
// An element derives from c_utils_link; a list head (c_utils_list_base) embeds one link as
// its sentinel. A link in no list points to itself both ways. Destroying a link unlinks it;
// destroying a list destroys only its sentinel, never its elements, so an owner empties the
// list first. Every class of the family is allocated through the memory layer: `new` gives
// null when memory is short instead of throwing.
#pragma once
#include <cstddef>

class c_utils_base {
  public:
    c_utils_base() = default;
    virtual ~c_utils_base() = default;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;
    // Placement forms for members and stack objects.
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};

class c_utils_link : public c_utils_base {
  public:
    c_utils_link() : next_(this), prev_(this) {}
    // Unlinks from whatever ring the link is in; its own fields are left as they are.
    ~c_utils_link() override;
    c_utils_link(const c_utils_link&) = delete;
    c_utils_link& operator=(const c_utils_link&) = delete;

    c_utils_link* next() const { return next_; }
    c_utils_link* prev() const { return prev_; }
    bool linked() const { return next_ != this; }

    // Takes the link out of its ring and makes it a ring of its own.
    void unlink();
    // Puts this (unlinked first) just before / after `at`.
    void insert_before(c_utils_link* at);
    void insert_after(c_utils_link* at);

  private:
    c_utils_link* next_;
    c_utils_link* prev_;
};

class c_utils_list_base : public c_utils_base {
  public:
    c_utils_list_base() = default;
    ~c_utils_list_base() override = default;
    c_utils_list_base(const c_utils_list_base&) = delete;
    c_utils_list_base& operator=(const c_utils_list_base&) = delete;

    bool empty() const { return sentinel_.next() == &sentinel_; }
    // Null when the list is empty.
    c_utils_link* first() const { return empty() ? nullptr : sentinel_.next(); }
    c_utils_link* last() const { return empty() ? nullptr : sentinel_.prev(); }
    // The element after / before `link`, null at either end.
    c_utils_link* next(const c_utils_link* link) const {
        return link->next() == &sentinel_ ? nullptr : link->next();
    }
    c_utils_link* prev(const c_utils_link* link) const {
        return link->prev() == &sentinel_ ? nullptr : link->prev();
    }
    // True when `link` is an element of this list (a walk of the list).
    bool contains(const c_utils_link* link) const;

    void append(c_utils_link* link) { link->insert_before(&sentinel_); }
    void prepend(c_utils_link* link) { link->insert_after(&sentinel_); }
    const c_utils_link* sentinel() const { return &sentinel_; }

  private:
    c_utils_link sentinel_;
};

// Abstract iterator bases of the intrusive lists.
class c_utils_iter_base : public c_utils_base {
  public:
    ~c_utils_iter_base() override = default;
};

class c_utils_const_iter_base : public c_utils_base {
  public:
    ~c_utils_const_iter_base() override = default;
};
