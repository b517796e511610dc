// Expanding arrays, stacks and queues.
//
// ExpandingArray: a sparse array of pointers indexed by small integers, grown on demand; its
// BitSet base records which indexes hold a pointer. Index i is usable while i + 1 is below the
// capacity (the last slot is never used). A failed growth puts the array in error: add stores
// nothing any more, but the pointers already stored stay reachable through at, remove and
// iteration, so their owner can still release them. The array does not own what it points to.
//
// ExpandingStack: a stack of pointers at indexes 0..count-1 of an ExpandingArray.
//
// Q_ functions: an intrusive circular doubly linked queue. Any record whose first two fields
// are pointers (next, then previous) can be queued; a head is such a record whose links point
// to itself when empty (zero links also count as empty). Q_insert at the front and Q_element
// from the back make a first-in, first-out queue.
//
// ut_stack: a growable stack of 32-bit values. A failed growth keeps the stack as it was.
#pragma once
#include <cstdint>

#include "utils/containers/bitset.h"

class ExpandingArray : public BitSet {
  public:
    explicit ExpandingArray(unsigned int n);
    ~ExpandingArray();
    ExpandingArray(const ExpandingArray&) = delete;
    ExpandingArray& operator=(const ExpandingArray&) = delete;

    // Stores p at i and returns what was there (null when none or in error). Storing null
    // empties the slot but leaves its occupied mark; iteration skips such slots.
    void* add(uint32_t i, void* p);
    void* remove(uint32_t i);
    void* at(uint32_t i) const;
    // Iteration over occupied indexes in rising order; null at the end.
    void* nextEntry(uint32_t& pos) const;
    BitSet* getEntrySet() { return this; }
    bool error() const { return failed_ || BitSet::error(); }
    uint32_t capacity() const { return capacity_; }

  private:
    bool grow(uint32_t i);

    void** slots_ = nullptr;
    uint32_t capacity_ = 0;
    bool failed_ = false;
};

class ExpandingStack : public ExpandingArray {
  public:
    explicit ExpandingStack(unsigned int n) : ExpandingArray(n) {}

    // False (and nothing pushed) when the array cannot hold another entry.
    bool push(void* p) {
        if (error()) return false;
        add(count_, p);
        if (error()) return false;
        ++count_;
        return true;
    }
    void* pop() {
        if (count_ == 0) return nullptr;
        --count_;
        return remove(count_);
    }
    uint32_t count() const { return count_; }

  private:
    uint32_t count_ = 0;
};

// The link fields a queued record starts with.
struct a_q_link {
    a_q_link* next;
    a_q_link* prev;
};

extern "C" {
void Q_insert(void* head, void* element);  // at the front
void Q_remove(void* element);              // its own links are left as they were
void* Q_element(void* head);               // takes from the back; null when empty
}

class ut_stack {
  public:
    explicit ut_stack(unsigned int n);  // capacity n, or 5 for 0
    ~ut_stack();
    ut_stack(const ut_stack&) = delete;
    ut_stack& operator=(const ut_stack&) = delete;

    bool push(uint32_t v);
    bool pop(uint32_t* v);
    bool top(uint32_t* v) const;
    uint32_t count() const { return count_; }
    uint32_t capacity() const { return capacity_; }

  private:
    uint32_t count_ = 0;
    uint32_t capacity_;
    uint32_t* values_;
};
