// Threads library over pthreads and futexes.
#include "osthreads.h"

#include <cxxabi.h>
#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <type_traits>

// Thread records: one per thread started here (owned by its handle until waited for) and one per
// other thread that asked for its id (freed when that thread ends).
struct an_os_thread_rec {
    pthread_mutex_t box_lock;
    pthread_cond_t box_cond;
    void** items;  // ring of queued wake-up values
    unsigned capacity;
    unsigned head;
    unsigned count;

    pthread_t tid;
    an_os_thread_fn fn;
    void* arg;
    char name[16];  // the system keeps 15 bytes and a terminator
    bool started_here;
    bool claimed;  // someone waits for it; under g_registry_lock
    std::atomic<bool> ended;

    an_os_thread_rec* prev;  // registry of live records, under g_registry_lock
    an_os_thread_rec* next;
};

namespace {

constexpr unsigned kMinStack = 256 * 1024;

std::atomic<int> g_init_count{0};

// Every live record is listed, so that ended threads nobody waited for can be reclaimed and a
// forked child can forget the threads it did not inherit.
pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
an_os_thread_rec* g_registry = nullptr;

thread_local an_os_thread_rec* t_self = nullptr;

// Carries the destructor for records of threads not started here.
pthread_key_t g_self_key;
pthread_once_t g_self_key_once = PTHREAD_ONCE_INIT;

void registry_add(an_os_thread_rec* rec) {
    pthread_mutex_lock(&g_registry_lock);
    rec->prev = nullptr;
    rec->next = g_registry;
    if (g_registry) g_registry->prev = rec;
    g_registry = rec;
    pthread_mutex_unlock(&g_registry_lock);
}

// Caller holds g_registry_lock.
void registry_unlink(an_os_thread_rec* rec) {
    if (rec->prev)
        rec->prev->next = rec->next;
    else if (g_registry == rec)
        g_registry = rec->next;
    if (rec->next) rec->next->prev = rec->prev;
    rec->prev = rec->next = nullptr;
}

bool registry_contains(const an_os_thread_rec* rec) {
    for (an_os_thread_rec* r = g_registry; r; r = r->next)
        if (r == rec) return true;
    return false;
}

an_os_thread_rec* record_new() {
    void* mem = malloc(sizeof(an_os_thread_rec));
    if (!mem) return nullptr;
    auto* rec = new (mem) an_os_thread_rec{};
    pthread_mutex_init(&rec->box_lock, nullptr);
    pthread_cond_init(&rec->box_cond, nullptr);
    return rec;
}

void record_free(an_os_thread_rec* rec) {
    pthread_cond_destroy(&rec->box_cond);
    pthread_mutex_destroy(&rec->box_lock);
    free(rec->items);
    rec->~an_os_thread_rec();
    free(rec);
}

void foreign_thread_ended(void* p) {
    auto* rec = static_cast<an_os_thread_rec*>(p);
    pthread_mutex_lock(&g_registry_lock);
    registry_unlink(rec);
    pthread_mutex_unlock(&g_registry_lock);
    if (t_self == rec) t_self = nullptr;
    record_free(rec);
}

void make_self_key() {
    pthread_key_create(&g_self_key, foreign_thread_ended);
}

void* thread_main(void* p) {
    auto* rec = static_cast<an_os_thread_rec*>(p);
    t_self = rec;
    if (rec->name[0]) pthread_setname_np(pthread_self(), rec->name);
    try {
        rec->fn(rec->arg);
    } catch (abi::__forced_unwind&) {
        rec->ended.store(true, std::memory_order_release);
        throw;  // thread cancellation must go on unwinding
    } catch (...) {
        // An exception has nowhere to go above a thread's entry; the thread just ends.
    }
    rec->ended.store(true, std::memory_order_release);
    return nullptr;
}

// Joins threads that ended without anyone waiting for them.
void reap_ended_threads() {
    an_os_thread_rec* done = nullptr;
    pthread_mutex_lock(&g_registry_lock);
    for (an_os_thread_rec* r = g_registry; r;) {
        an_os_thread_rec* next = r->next;
        if (r->started_here && !r->claimed && r->ended.load(std::memory_order_acquire)) {
            registry_unlink(r);
            r->next = done;
            done = r;
        }
        r = next;
    }
    pthread_mutex_unlock(&g_registry_lock);
    while (done) {
        an_os_thread_rec* next = done->next;
        pthread_join(done->tid, nullptr);
        record_free(done);
        done = next;
    }
}

bool box_reserve(an_os_thread_rec* rec) {
    if (rec->count < rec->capacity) return true;
    unsigned capacity = rec->capacity ? rec->capacity * 2 : 4;
    if (capacity < rec->capacity) return false;
    auto* items = static_cast<void**>(malloc(sizeof(void*) * capacity));
    if (!items) return false;
    for (unsigned i = 0; i < rec->count; ++i) items[i] = rec->items[(rec->head + i) % rec->capacity];
    free(rec->items);
    rec->items = items;
    rec->capacity = capacity;
    rec->head = 0;
    return true;
}

// ---- semaphores ----

constexpr uint32_t kSemOpen = 0x53454d31;  // "SEM1"

struct SemState {
    std::atomic<uint32_t> count;
    std::atomic<uint32_t> waiters;
    uint32_t magic;
};
static_assert(sizeof(SemState) <= sizeof(a_ut_pthread_semaphore), "semaphore record too small");
static_assert(alignof(SemState) <= alignof(a_ut_pthread_semaphore), "semaphore record misaligned");
static_assert(sizeof(a_ut_pthread_semaphore) == 24, "callers reserve 24 bytes");
static_assert(std::is_trivially_destructible_v<SemState>, "closing runs no destructor");

SemState* sem_state(a_ut_pthread_semaphore* sem) {
    if (!sem) return nullptr;
    auto* s = reinterpret_cast<SemState*>(sem);
    return s->magic == kSemOpen ? s : nullptr;
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// ---- fork protection ----

pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
pid_t g_init_pid = 0;

void fork_prepare() {
    pthread_mutex_lock(&g_registry_lock);
}
void fork_parent() {
    pthread_mutex_unlock(&g_registry_lock);
}

// Only the forking thread exists in the child: forget the others, and rebuild the locks that a
// vanished thread may have held at the moment of the fork.
void fork_child() {
    pthread_mutex_unlock(&g_registry_lock);  // taken by this very thread before the fork
    g_registry = nullptr;
    if (an_os_thread_rec* self = t_self) {
        self->prev = self->next = nullptr;
        g_registry = self;
        pthread_mutex_init(&self->box_lock, nullptr);
        pthread_cond_init(&self->box_cond, nullptr);
    }
}

void fork_setup() {
    g_init_pid = getpid();
    pthread_atfork(fork_prepare, fork_parent, fork_child);
}

}  // namespace

extern "C" int OS_Init(void) {
    return g_init_count.fetch_add(1) + 1;
}

extern "C" void OS_Fini(void) {
    int count = g_init_count.load();
    do {
        if (count <= 0) return;
    } while (!g_init_count.compare_exchange_weak(count, count - 1));
    if (count == 1) reap_ended_threads();
}

extern "C" an_os_thread OS_Me(void) {
    if (t_self) return t_self;
    pthread_once(&g_self_key_once, make_self_key);
    an_os_thread_rec* rec = record_new();
    if (!rec) return nullptr;
    rec->tid = pthread_self();
    registry_add(rec);
    t_self = rec;
    pthread_setspecific(g_self_key, rec);
    return rec;
}

extern "C" int OS_IsThreadedOSThreads(void) {
    return 1;
}

extern "C" an_os_thread OS_Begin_Thread_Attachable(an_os_thread_fn function, void* stack,
                                                   unsigned int stack_size, void* argument, const char* name,
                                                   unsigned int flags) {
    (void)stack;
    (void)flags;
    if (!function) return nullptr;
    an_os_thread_rec* rec = record_new();
    if (!rec) return nullptr;
    rec->fn = function;
    rec->arg = argument;
    rec->started_here = true;
    if (name) {
        size_t n = strnlen(name, sizeof rec->name - 1);
        memcpy(rec->name, name, n);
        rec->name[n] = '\0';
    }

    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = stack_size < kMinStack ? kMinStack : stack_size;
    size = (size + page - 1) / page * page;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        record_free(rec);
        return nullptr;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setstacksize(&attr, size);  // on refusal the default stack, larger than the minimum, is used

    // Listed before it runs, so that a quick end is still found by the last OS_Fini.
    registry_add(rec);
    int rc = pthread_create(&rec->tid, &attr, thread_main, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_lock(&g_registry_lock);
        registry_unlink(rec);
        pthread_mutex_unlock(&g_registry_lock);
        record_free(rec);
        return nullptr;
    }
    return rec;
}

extern "C" int OS_WaitOnThreadTermination(an_os_thread thread) {
    if (!thread) return EINVAL;
    if (thread == t_self) return EDEADLK;
    pthread_mutex_lock(&g_registry_lock);
    bool ok = registry_contains(thread) && thread->started_here && !thread->claimed;
    if (ok) thread->claimed = true;
    pthread_mutex_unlock(&g_registry_lock);
    if (!ok) return EINVAL;

    int rc = pthread_join(thread->tid, nullptr);
    pthread_mutex_lock(&g_registry_lock);
    registry_unlink(thread);
    pthread_mutex_unlock(&g_registry_lock);
    record_free(thread);
    return rc;
}

extern "C" int OS_Wakeup(an_os_thread thread, void* value) {
    if (!thread) return EINVAL;
    pthread_mutex_lock(&thread->box_lock);
    if (!box_reserve(thread)) {
        pthread_mutex_unlock(&thread->box_lock);
        return ENOMEM;
    }
    thread->items[(thread->head + thread->count) % thread->capacity] = value;
    thread->count++;
    pthread_cond_signal(&thread->box_cond);
    pthread_mutex_unlock(&thread->box_lock);
    return 0;
}

extern "C" void* OS_Wait(void) {
    an_os_thread self = OS_Me();
    if (!self) return nullptr;
    pthread_mutex_lock(&self->box_lock);
    while (self->count == 0) pthread_cond_wait(&self->box_cond, &self->box_lock);
    void* value = self->items[self->head];
    self->head = (self->head + 1) % self->capacity;
    self->count--;
    pthread_mutex_unlock(&self->box_lock);
    return value;
}

extern "C" int ut_pthread_open_semaphore(a_ut_pthread_semaphore* sem, unsigned int initial) {
    if (!sem) return EINVAL;
    memset(sem, 0, sizeof *sem);
    auto* s = new (sem) SemState{};
    s->count.store(initial);
    s->magic = kSemOpen;
    return 0;
}

extern "C" int ut_pthread_signal_semaphore(a_ut_pthread_semaphore* sem) {
    SemState* s = sem_state(sem);
    if (!s) return EINVAL;
    uint32_t c = s->count.load();
    do {
        if (c == UINT32_MAX) return EOVERFLOW;
    } while (!s->count.compare_exchange_weak(c, c + 1));
    // Pairs with the waiter raising `waiters` before it sleeps: either it sees the count, or we see it.
    if (s->waiters.load() != 0) futex(&s->count, FUTEX_WAKE_PRIVATE, 1);
    return 0;
}

extern "C" int ut_pthread_waiton_semaphore(a_ut_pthread_semaphore* sem) {
    SemState* s = sem_state(sem);
    if (!s) return EINVAL;
    for (;;) {
        uint32_t c = s->count.load();
        while (c != 0)
            if (s->count.compare_exchange_weak(c, c - 1)) return 0;
        s->waiters.fetch_add(1);
        futex(&s->count, FUTEX_WAIT_PRIVATE, 0);  // returns at once unless the count is still 0
        s->waiters.fetch_sub(1);
    }
}

extern "C" int ut_pthread_close_semaphore(a_ut_pthread_semaphore* sem) {
    SemState* s = sem_state(sem);
    if (!s) return EINVAL;
    int rc = s->waiters.load() != 0 ? EBUSY : 0;
    // No destructor call after this store: ending the record's lifetime lets an optimising
    // compiler drop the store as dead, and the closed record would still read as open.
    s->magic = 0;
    return rc;
}

extern "C" int ut_safe_pthread_mutex_init(a_ut_safe_pthread_mutex_t* slot,
                                          const pthread_mutexattr_t* attributes) {
    if (!slot) return EINVAL;
    *slot = nullptr;
    auto* m = static_cast<a_ut_safe_pthread_mutex_rec*>(calloc(1, sizeof(a_ut_safe_pthread_mutex_rec)));
    if (!m) return ENOMEM;
    int rc = pthread_mutex_init(&m->mutex, attributes);
    if (rc != 0) {
        free(m);
        return rc;
    }
    *slot = m;
    return 0;
}

extern "C" int ut_safe_pthread_mutex_destroy(a_ut_safe_pthread_mutex_t* slot) {
    if (!slot || !*slot) return 0;
    int rc = pthread_mutex_destroy(&(*slot)->mutex);
    free(*slot);
    *slot = nullptr;
    return rc;
}

// The owner field is read without the lock: only the holder ever stores its own id there, so a
// thread that finds itself as owner really holds the mutex.
extern "C" int OS_MutexGet(a_ut_safe_pthread_mutex_t mutex) {
    if (!mutex) return EINVAL;
    an_os_thread me = OS_Me();
    if (!me) return ENOMEM;
    if (__atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) == me) {
        if (mutex->depth == UINT32_MAX) return EAGAIN;
        mutex->depth++;
        return 0;
    }
    int rc = pthread_mutex_lock(&mutex->mutex);
    if (rc != 0) return rc;
    __atomic_store_n(&mutex->owner, me, __ATOMIC_RELAXED);
    mutex->depth = 1;
    return 0;
}

extern "C" int OS_MutexGive(a_ut_safe_pthread_mutex_t mutex) {
    if (!mutex) return EINVAL;
    if (!t_self || __atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) != t_self) return EPERM;
    if (--mutex->depth == 0) {
        __atomic_store_n(&mutex->owner, static_cast<an_os_thread>(nullptr), __ATOMIC_RELAXED);
        return pthread_mutex_unlock(&mutex->mutex);
    }
    return 0;
}

extern "C" void UnixForkProtection_Init(void) {
    pthread_once(&g_fork_once, fork_setup);
}

extern "C" int UnixForkProtection_IsChild(void) {
    return g_init_pid != 0 && getpid() != g_init_pid ? 1 : 0;
}
