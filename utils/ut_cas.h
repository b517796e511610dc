// Compare-and-swap, the library's one atomic primitive, and the bounded slot buffer built on it.
// A failed swap hands the word's current value back through `expected`, so retry loops need no
// further load. The first read must be atomic too (other threads swap the word meanwhile):
//   uint32_t e = std::atomic_ref<uint32_t>(*w).load(std::memory_order_relaxed);
//   while (!CSwap(w, &e, e + 1)) {}
#pragma once
#include <cstdint>

#include "osthreads.h"

extern "C" {
int CSwap(uint32_t* word, uint32_t* expected, uint32_t desired);         // full ordering
int CSwapAcquire(uint32_t* word, uint32_t* expected, uint32_t desired);  // for taking a lock
int CSwapRelease(uint32_t* word, uint32_t* expected, uint32_t desired);  // for giving it back
int CSwap64(uint64_t* word, uint64_t* expected, uint64_t desired);
int CSwap64Acquire(uint64_t* word, uint64_t* expected, uint64_t desired);
int CSwap64Release(uint64_t* word, uint64_t* expected, uint64_t desired);
}

// A ring of equal-sized slots between one producer thread (get_empty, put_full, producer_done) and
// one consumer thread (get_full, put_empty). Several threads may share a side when they take
// turns under a lock of their own. A consumer waiting for a slot when the producer is done is woken
// and gets null.
class ABoundedBuffer {
  public:
    ABoundedBuffer();
    ~ABoundedBuffer();
    ABoundedBuffer(const ABoundedBuffer&) = delete;
    ABoundedBuffer& operator=(const ABoundedBuffer&) = delete;

    // False when the memory cannot be had or the sizes make no ring.
    bool init(short slots, unsigned long slot_size);
    void* get_buffer_for_slot(int i) { return memory_ + static_cast<uint64_t>(i) * slot_size_; }

    void* get_empty();  // producer: blocks while every slot is full
    void put_full();
    void producer_done();
    void* get_full();  // consumer: blocks while every slot is empty; null once the producer is done
    void put_empty();

  private:
    int32_t slots_;
    uint32_t full_count_;  // changed only with CSwap
    int32_t producer_index_;
    int32_t consumer_index_;
    uint32_t producer_done_;
    unsigned char* memory_;
    uint64_t slot_size_;
    int32_t empty_counter_;  // empty slots as the producer sees them; under empty_lock_
    a_ut_pthread_semaphore empty_lock_;
    a_ut_pthread_semaphore empty_wait_;
    int32_t full_counter_;  // filled slots as the consumer sees them; under full_lock_
    a_ut_pthread_semaphore full_lock_;
    a_ut_pthread_semaphore full_wait_;

    bool finished();
};
