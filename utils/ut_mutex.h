// Scoped hold of a lock of the threads library (its mutex record) or of a plain pthread mutex.
// Every lock the library takes goes through a guard: `suicide` unwinds through the tools, and only
// a destructor releases a lock then. A null mutex is never locked (callers that could not create
// theirs go on unlocked, as they did before). Thread-compatible: one guard, one thread.
#pragma once
#include <pthread.h>

#include "osthreads.h"

class UTMutexGuard {
  public:
    UTMutexGuard() = default;
    explicit UTMutexGuard(a_ut_safe_pthread_mutex_t mutex) { lock(mutex); }
    explicit UTMutexGuard(pthread_mutex_t* mutex) { lock(mutex); }
    ~UTMutexGuard() { unlock(); }
    UTMutexGuard(const UTMutexGuard&) = delete;
    UTMutexGuard& operator=(const UTMutexGuard&) = delete;

    // Takes the mutex (the guard holding none); false when there is none or locking failed.
    bool lock(a_ut_safe_pthread_mutex_t mutex) { return lock(mutex ? &mutex->mutex : nullptr); }
    bool lock(pthread_mutex_t* mutex) {
        if (mutex && pthread_mutex_lock(mutex) == 0) held_ = mutex;
        return held_ != nullptr;
    }
    // Releases early; the destructor then does nothing.
    void unlock() {
        if (held_) pthread_mutex_unlock(held_);
        held_ = nullptr;
    }
    bool owns_lock() const { return held_ != nullptr; }

  private:
    pthread_mutex_t* held_ = nullptr;
};
