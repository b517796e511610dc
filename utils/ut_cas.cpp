#include "utils/ut_cas.h"

#include <atomic>

#include "utils/ut_alloc.h"

namespace {

template <class T>
int cswap(T* word, T* expected, T desired, std::memory_order order) {
    return std::atomic_ref<T>(*word).compare_exchange_strong(*expected, desired, order) ? 1 : 0;
}

}  // namespace

extern "C" {
int CSwap(uint32_t* word, uint32_t* expected, uint32_t desired) {
    return cswap(word, expected, desired, std::memory_order_seq_cst);
}
int CSwapAcquire(uint32_t* word, uint32_t* expected, uint32_t desired) {
    return cswap(word, expected, desired, std::memory_order_acquire);
}
int CSwapRelease(uint32_t* word, uint32_t* expected, uint32_t desired) {
    return cswap(word, expected, desired, std::memory_order_release);
}
int CSwap64(uint64_t* word, uint64_t* expected, uint64_t desired) {
    return cswap(word, expected, desired, std::memory_order_seq_cst);
}
int CSwap64Acquire(uint64_t* word, uint64_t* expected, uint64_t desired) {
    return cswap(word, expected, desired, std::memory_order_acquire);
}
int CSwap64Release(uint64_t* word, uint64_t* expected, uint64_t desired) {
    return cswap(word, expected, desired, std::memory_order_release);
}
}

ABoundedBuffer::ABoundedBuffer()
    : slots_(0),
      full_count_(0),
      producer_index_(0),
      consumer_index_(0),
      producer_done_(0),
      memory_(nullptr),
      slot_size_(0),
      empty_counter_(0),
      empty_lock_(),
      empty_wait_(),
      full_counter_(0),
      full_lock_(),
      full_wait_() {
    ut_pthread_open_semaphore(&empty_lock_, 0);
    ut_pthread_open_semaphore(&empty_wait_, 0);
    ut_pthread_open_semaphore(&full_lock_, 0);
    ut_pthread_open_semaphore(&full_wait_, 0);
    // The locks start free.
    ut_pthread_signal_semaphore(&empty_lock_);
    ut_pthread_signal_semaphore(&full_lock_);
}

ABoundedBuffer::~ABoundedBuffer() {
    ut_free(memory_);
    ut_pthread_close_semaphore(&empty_lock_);
    ut_pthread_close_semaphore(&empty_wait_);
    ut_pthread_close_semaphore(&full_lock_);
    ut_pthread_close_semaphore(&full_wait_);
}

bool ABoundedBuffer::init(short slots, unsigned long slot_size) {
    if (memory_ || slots <= 0 || slot_size == 0 || slot_size > UINT64_MAX / static_cast<uint64_t>(slots))
        return false;
    // A shortage is the caller's to handle (a smaller ring may do): no fatal line for it.
    memory_ = static_cast<unsigned char*>(ut_malloc(static_cast<uint64_t>(slots) * slot_size));
    if (!memory_) return false;
    slots_ = slots;
    slot_size_ = slot_size;
    empty_counter_ = slots;
    return true;
}

// A thread that must wait gives the lock back and sleeps on the wait semaphore; the thread that
// wakes it signals the wait instead of unlocking, so the lock passes straight to the woken thread.

void* ABoundedBuffer::get_empty() {
    ut_pthread_waiton_semaphore(&empty_lock_);
    if (--empty_counter_ < 0) {
        ut_pthread_signal_semaphore(&empty_lock_);
        ut_pthread_waiton_semaphore(&empty_wait_);
    }
    ut_pthread_signal_semaphore(&empty_lock_);
    return get_buffer_for_slot(producer_index_);
}

void ABoundedBuffer::put_full() {
    producer_index_ = (producer_index_ + 1) % slots_;
    uint32_t e = std::atomic_ref<uint32_t>(full_count_).load();
    while (!CSwap(&full_count_, &e, e + 1)) {
    }
    ut_pthread_waiton_semaphore(&full_lock_);
    if (++full_counter_ < 1)
        ut_pthread_signal_semaphore(&full_wait_);
    else
        ut_pthread_signal_semaphore(&full_lock_);
}

// The end must reach a consumer already asleep in get_full: without this wake-up it would sleep
// for ever, as nothing else will fill a slot.
void ABoundedBuffer::producer_done() {
    std::atomic_ref<uint32_t>(producer_done_).store(1);
    ut_pthread_waiton_semaphore(&full_lock_);
    if (full_counter_ < 0) {
        ++full_counter_;  // undoes the sleeper's claim: it takes no slot
        ut_pthread_signal_semaphore(&full_wait_);
    } else {
        ut_pthread_signal_semaphore(&full_lock_);
    }
}

bool ABoundedBuffer::finished() {
    return std::atomic_ref<uint32_t>(full_count_).load() == 0 &&
           std::atomic_ref<uint32_t>(producer_done_).load() != 0;
}

void* ABoundedBuffer::get_full() {
    if (finished()) return nullptr;
    ut_pthread_waiton_semaphore(&full_lock_);
    // Asked again under the lock: producer_done may have come and gone since the check above.
    if (finished()) {
        ut_pthread_signal_semaphore(&full_lock_);
        return nullptr;
    }
    if (--full_counter_ < 0) {
        ut_pthread_signal_semaphore(&full_lock_);
        ut_pthread_waiton_semaphore(&full_wait_);
        if (finished()) {  // woken by producer_done, not by a filled slot
            ut_pthread_signal_semaphore(&full_lock_);
            return nullptr;
        }
    }
    ut_pthread_signal_semaphore(&full_lock_);
    return get_buffer_for_slot(consumer_index_);
}

void ABoundedBuffer::put_empty() {
    consumer_index_ = (consumer_index_ + 1) % slots_;
    uint32_t e = std::atomic_ref<uint32_t>(full_count_).load();
    while (!CSwap(&full_count_, &e, e - 1)) {
    }
    ut_pthread_waiton_semaphore(&empty_lock_);
    if (++empty_counter_ < 1)
        ut_pthread_signal_semaphore(&empty_wait_);
    else
        ut_pthread_signal_semaphore(&empty_lock_);
}
