/*
 * Implements a sparse pointer array, an intrusive circular queue and a stack of 32-bit values. The
 * array keeps its slots beside the bit set it inherits: add grows the slots, marks the index and
 * then stores, while nextEntry walks the marks and reads the slots. The array and the stack
 * replace their block pointer after a successful reallocation, so a failed one loses nothing.
 */
#include "utils/containers/expand_array.h"

#include <cstring>

#include "utils/ut_alloc.h"

// ---- ExpandingArray ----

ExpandingArray::ExpandingArray(unsigned int n) : BitSet(n) {
    if (n != 0) grow(n);
}

ExpandingArray::~ExpandingArray() {
    ut_free(slots_);
}

bool ExpandingArray::grow(uint32_t i) {
    // The sum is taken in 64 bits because index 0xFFFFFFFF plus 1 would wrap to 0 and pass as
    // usable.
    if (uint64_t(i) + 1 < capacity_) return true;
    if (error()) return false;
    // Half as much again as asked for, at least 30 slots.
    float want = float(i) * 1.6f;
    // Clamped before the conversion, since a float beyond the integer range has no defined result.
    // Index 1000 gives 1600 slots; index 0 gives 0, raised to 30 below.
    uint64_t cap = want >= 4294967295.0f ? 0xFFFFFFFFu : uint64_t(want);
    if (cap < 30) cap = 30;
    if (uint64_t(i) + 1 >= cap) {
        failed_ = true;
        return false;
    }
    void* p = ut_realloc(slots_, cap * sizeof(void*));
    if (p == nullptr) {
        failed_ = true;  // the old slots stay as they were
        return false;
    }
    slots_ = static_cast<void**>(p);
    // Reallocated memory is undefined, and add, at and nextEntry take a non-null slot for a stored
    // pointer.
    std::memset(slots_ + capacity_, 0, (cap - capacity_) * sizeof(void*));
    capacity_ = static_cast<uint32_t>(cap);
    return true;
}

void* ExpandingArray::add(uint32_t i, void* p) {
    if (error() || !grow(i)) return nullptr;
    // Mark first: a pointer must never sit in a slot that iteration cannot find.
    if (p != nullptr && !BitSet::set(i)) return nullptr;
    void* old = slots_[i];
    slots_[i] = p;
    return old;
}

void* ExpandingArray::remove(uint32_t i) {
    if (uint64_t(i) + 1 >= capacity_) return nullptr;
    void* old = slots_[i];
    slots_[i] = nullptr;
    if (isSet(i)) BitSet::clear(i);
    return old;
}

void* ExpandingArray::at(uint32_t i) const {
    return uint64_t(i) + 1 < capacity_ ? slots_[i] : nullptr;
}

void* ExpandingArray::nextEntry(uint32_t& pos) const {
    while (nextSetBit(pos)) {
        void* p = at(pos);
        if (p != nullptr) return p;
    }
    return nullptr;
}

// ---- queue ----

extern "C" {

void Q_insert(void* head, void* element) {
    auto* h = static_cast<a_q_link*>(head);
    auto* e = static_cast<a_q_link*>(element);
    if (h->next == nullptr || h->prev == nullptr) h->next = h->prev = h;
    e->next = h->next;
    e->prev = h;
    // Must come before h->next is overwritten, as it reaches the old first element through it. In
    // an empty queue that is the head itself.
    h->next->prev = e;
    h->next = e;
}

void Q_remove(void* element) {
    auto* e = static_cast<a_q_link*>(element);
    if (e->next == nullptr || e->prev == nullptr) return;  // never queued
    e->prev->next = e->next;
    e->next->prev = e->prev;
}

void* Q_element(void* head) {
    auto* h = static_cast<a_q_link*>(head);
    if (h->prev == nullptr || h->prev == h) return nullptr;
    a_q_link* e = h->prev;
    Q_remove(e);
    return e;
}

}  // extern "C"

// ---- ut_stack ----

ut_stack::ut_stack(unsigned int n) : capacity_(n ? n : 5) {
    values_ = static_cast<uint32_t*>(ut_alloc(uint64_t(capacity_) * sizeof(uint32_t)));
}

ut_stack::~ut_stack() {
    ut_free(values_);
}

bool ut_stack::push(uint32_t v) {
    if (values_ == nullptr) return false;
    // Grows one push early, so a slot stays spare: at count 4 and capacity 5 the capacity becomes
    // 4 + 6 = 10.
    if (uint64_t(count_) + 1 >= capacity_) {
        uint64_t cap = uint64_t(count_) + 6;
        if (cap > 0xFFFFFFFFu) return false;
        void* p = ut_realloc(values_, cap * sizeof(uint32_t));
        if (p == nullptr) return false;  // the values stay
        values_ = static_cast<uint32_t*>(p);
        capacity_ = static_cast<uint32_t>(cap);
    }
    values_[count_++] = v;
    return true;
}

bool ut_stack::pop(uint32_t* v) {
    if (count_ == 0 || values_ == nullptr) return false;
    *v = values_[--count_];
    return true;
}

bool ut_stack::top(uint32_t* v) const {
    if (count_ == 0 || values_ == nullptr) return false;
    *v = values_[count_ - 1];
    return true;
}
