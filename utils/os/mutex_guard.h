// Holds a threads-library mutex for one scope (released also when an exit point unwinds).
// A null handle guards nothing.
#pragma once
#include <pthread.h>

#include "osthreads.h"

class UTSafeMutexGuard {
  public:
    explicit UTSafeMutexGuard(a_ut_safe_pthread_mutex_t mutex) : mutex_(mutex) {
        if (mutex_) pthread_mutex_lock(&mutex_->mutex);
    }
    ~UTSafeMutexGuard() {
        if (mutex_) pthread_mutex_unlock(&mutex_->mutex);
    }
    UTSafeMutexGuard(const UTSafeMutexGuard&) = delete;
    UTSafeMutexGuard& operator=(const UTSafeMutexGuard&) = delete;

  private:
    a_ut_safe_pthread_mutex_t mutex_;
};
