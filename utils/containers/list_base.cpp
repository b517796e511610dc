/*
 * Relinks circular lists in place; an insertion first takes the link out of its old ring, so
 * moving an element needs no separate removal.
 */
#include "utils/containers/list_base.h"

#include "utils/ut_alloc.h"

void* c_utils_base::operator new(size_t size) noexcept {
    return ut_alloc(size);
}

void c_utils_base::operator delete(void* block) noexcept {
    ut_free(block);
}

c_utils_link::~c_utils_link() {
    next_->prev_ = prev_;
    prev_->next_ = next_;
}

void c_utils_link::unlink() {
    next_->prev_ = prev_;
    prev_->next_ = next_;
    next_ = prev_ = this;
}

void c_utils_link::insert_before(c_utils_link* at) {
    unlink();
    next_ = at;
    prev_ = at->prev_;
    // at->prev_ still names the old predecessor here, so this must come before the next line
    // replaces it.
    at->prev_->next_ = this;
    at->prev_ = this;
}

void c_utils_link::insert_after(c_utils_link* at) {
    unlink();
    prev_ = at;
    next_ = at->next_;
    at->next_->prev_ = this;
    at->next_ = this;
}

bool c_utils_list_base::contains(const c_utils_link* link) const {
    for (const c_utils_link* l = sentinel_.next(); l != &sentinel_; l = l->next())
        if (l == link) return true;
    return false;
}
