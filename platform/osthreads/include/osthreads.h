/* Threads library: start-up, named threads, mailboxes, semaphores, re-entrant locks, fork protection.
 * Calls that return int give 0 on success or an error number (errno values), unless stated otherwise.
 * Nothing here throws. */
#ifndef OSTHREADS_H
#define OSTHREADS_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A thread the library knows: one it started, or any thread that asked for its own id (OS_Me). */
typedef struct an_os_thread_rec* an_os_thread;
typedef void (*an_os_thread_fn)(void* argument);

/* Start and end the library; the calls are counted. OS_Init returns the number of starts now
 * outstanding (never 0). The OS_Fini that brings the count to 0 reclaims threads that have ended
 * without being waited for; an OS_Fini without a matching OS_Init is ignored. */
int OS_Init(void);
void OS_Fini(void);

/* The calling thread's id; the same value OS_Begin_Thread_Attachable returned for it. Null only
 * when a thread not started here cannot get its record (out of memory). */
an_os_thread OS_Me(void);

/* Nonzero: this is the threaded runtime. Looked up by name in the global scope, not linked. */
int OS_IsThreadedOSThreads(void);

/* Starts function(argument) in a new joinable thread named `name` (cut to 15 bytes; null keeps
 * the creator's name). The stack size is a minimum: never less than 256 KiB. `stack` and `flags`
 * are always 0 and are ignored. Null when the thread cannot start. */
an_os_thread OS_Begin_Thread_Attachable(an_os_thread_fn function, void* stack, unsigned int stack_size,
                                        void* argument, const char* name, unsigned int flags);
/* Waits until the thread has ended and releases its handle. EDEADLK for the calling thread itself,
 * EINVAL for a thread not started here or already waited for. */
int OS_WaitOnThreadTermination(an_os_thread thread);

/* Per-thread mailbox: OS_Wakeup queues one pointer (null included) for the thread; OS_Wait takes the
 * oldest, blocking while there is none. A wake-up sent before the wait is kept. */
int OS_Wakeup(an_os_thread thread, void* value);
void* OS_Wait(void);

/* Counting semaphore record, embedded by the caller; opened before use, closed after. */
typedef struct a_ut_pthread_semaphore {
    unsigned int opaque[6];
} a_ut_pthread_semaphore;

/* Opens with `initial` counts (callers pass 0). */
int ut_pthread_open_semaphore(a_ut_pthread_semaphore* sem, unsigned int initial);
int ut_pthread_signal_semaphore(a_ut_pthread_semaphore* sem);
int ut_pthread_waiton_semaphore(a_ut_pthread_semaphore* sem);
int ut_pthread_close_semaphore(a_ut_pthread_semaphore* sem);

/* Mutex record behind the pointer-wide handle. The pthread mutex comes first, so the handle can be
 * passed to pthread_mutex_lock/unlock as it is (or as &handle->mutex). owner and depth serve the
 * re-entrant use through OS_MutexGet/OS_MutexGive. */
typedef struct a_ut_safe_pthread_mutex_rec {
    pthread_mutex_t mutex;
    an_os_thread owner; /* holder in re-entrant use, null when none */
    unsigned int depth; /* holder's nesting depth */
} a_ut_safe_pthread_mutex_rec;
typedef a_ut_safe_pthread_mutex_rec* a_ut_safe_pthread_mutex_t;

/* Makes *slot point to a new mutex (null attributes: the defaults); on failure *slot is null. */
int ut_safe_pthread_mutex_init(a_ut_safe_pthread_mutex_t* slot, const pthread_mutexattr_t* attributes);
/* Releases the mutex and clears *slot; a null slot or handle is ignored. */
int ut_safe_pthread_mutex_destroy(a_ut_safe_pthread_mutex_t* slot);

/* Re-entrant use: the holder may take the mutex again; each OS_MutexGet is matched by an
 * OS_MutexGive, which lowers the depth and unlocks at 0. EPERM when the caller does not hold it. */
int OS_MutexGet(a_ut_safe_pthread_mutex_t mutex);
int OS_MutexGive(a_ut_safe_pthread_mutex_t mutex);

/* Fork protection: Init (at load) remembers this process and keeps the library's own locks and the
 * calling thread's mailbox usable in a forked child. IsChild: 1 in a process forked after Init. */
void UnixForkProtection_Init(void);
int UnixForkProtection_IsChild(void);

#ifdef __cplusplus
}
#endif
#endif
