/*
 * Exercises the threads library through its public calls: counted start-up, starting and joining
 * threads, mailboxes, semaphores, re-entrant mutexes and use after a fork. Small scope helpers
 * open and close the library's records, and worker lambdas run either on library threads or on
 * std::thread, which the library sees as foreign. Workers write results into locals that the test
 * reads after a join or a semaphore wait, and that ordering is what makes plain variables usable.
 * The start count is shared by the whole process, so a test that calls OS_Init must give back as
 * many OS_Fini calls.
 */
#include "osthreads.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testkit/watchdog.h"

using testkit::Watchdog;

namespace {

// A semaphore opened for the test's lifetime.
struct Sem {
    a_ut_pthread_semaphore rec;
    // EXPECT rather than ASSERT: a fatal assertion returns a void expression from the enclosing
    // function, which a constructor does not allow.
    explicit Sem(unsigned initial = 0) { EXPECT_EQ(ut_pthread_open_semaphore(&rec, initial), 0); }
    ~Sem() { ut_pthread_close_semaphore(&rec); }
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    void signal() { ASSERT_EQ(ut_pthread_signal_semaphore(&rec), 0); }
    void wait() { ASSERT_EQ(ut_pthread_waiton_semaphore(&rec), 0); }
};

// A mutex made by the library for the test's lifetime.
struct Mutex {
    a_ut_safe_pthread_mutex_t m = nullptr;
    Mutex() { EXPECT_EQ(ut_safe_pthread_mutex_init(&m, nullptr), 0); }
    ~Mutex() { ut_safe_pthread_mutex_destroy(&m); }
};

// Runs a lambda on a thread started by the library.
template <class F>
an_os_thread start(F* f, const char* name = "test", unsigned stack = 65536) {
    // A lambda without captures converts to the plain function pointer the library takes, and f
    // travels as its argument. Only the address is passed, so the closure must stay alive until
    // the thread has ended. The default stack of 65536 bytes is below the library's minimum and is
    // raised to 262144.
    return OS_Begin_Thread_Attachable([](void* p) { (*static_cast<F*>(p))(); }, nullptr, stack, f, name, 0);
}

// ---- start-up and the threaded-runtime query ----

TEST(OSThreadsStartup, InitAndFiniAreCounted) {
    int first = OS_Init();
    EXPECT_EQ(first, 1) << "a start left outstanding elsewhere";
    EXPECT_EQ(OS_Init(), first + 1);
    OS_Fini();
    OS_Fini();
    OS_Fini();  // unmatched: ignored, the count stays at 0
    // Had the unmatched OS_Fini lowered the count to -1, this start would return 0 instead of 1.
    EXPECT_EQ(OS_Init(), 1);
    OS_Fini();
}

TEST(OSThreadsStartup, ThreadedQueryIsFoundInTheGlobalScope) {
    // RTLD_DEFAULT searches the program and the libraries loaded in the global scope, so the
    // function must keep C linkage and be exported to the dynamic symbol table; otherwise the
    // lookup gives null even though a direct call would link.
    auto fn = reinterpret_cast<int (*)(void)>(dlsym(RTLD_DEFAULT, "OS_IsThreadedOSThreads"));
    ASSERT_NE(fn, nullptr);
    EXPECT_NE(fn(), 0);
}

// ---- threads ----

TEST(OSThreadsThreads, NameIsSetAndStackIsAtLeastTheMinimum) {
    struct Case {
        unsigned stack;
        const char* name;
        const char* seen;  // the system keeps 15 bytes
        // Lower bound for the stack the thread reports: the request itself, or 256 KiB where the
        // request is smaller. 16384 must give at least 262144, while 4u << 20 must give at least
        // 4194304.
        size_t min_stack;
    };
    const Case cases[] = {
        {16384, "load_table_thread", "load_table_thre", 256 * 1024},
        {20480, "Worker", "Worker", 256 * 1024},
        {5120, "liveness", "liveness", 256 * 1024},
        {0, "dbsync_server_accepter", "dbsync_server_a", 256 * 1024},
        {4u << 20, "dbsync_main", "dbsync_main", 4u << 20},
    };
    OS_Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // pthread_getname_np needs room for at least 16 bytes, the longest name plus its
        // terminator.
        char name[32] = {};
        size_t stack = 0;
        an_os_thread seen_self = nullptr;
        auto body = [&] {
            pthread_getname_np(pthread_self(), name, sizeof name);
            pthread_attr_t attr;
            // If the attributes cannot be read, stack stays 0 and the size check after the join
            // fails.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
            // thread_main stores the record in t_self before it calls the function, so OS_Me finds
            // it there and creates no second one.
            seen_self = OS_Me();
        };
        an_os_thread t = start(&body, c.name, c.stack);
        ASSERT_NE(t, nullptr);
        Watchdog dog("named thread");
        ASSERT_EQ(OS_WaitOnThreadTermination(t), 0);
        EXPECT_STREQ(name, c.seen);
        EXPECT_GE(stack, c.min_stack);
        EXPECT_EQ(seen_self, t) << "OS_Me inside differs from the handle";
    }
    OS_Fini();
}

TEST(OSThreadsThreads, ArgumentReachesTheFunctionAndWaitingJoins) {
    std::atomic<int> value{0};
    auto body = [&] {
        // The delay gives a wait that does not really join time to return early, when value would
        // still be 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        value.store(42);
    };
    an_os_thread t = start(&body);
    ASSERT_NE(t, nullptr);
    Watchdog dog("join");
    ASSERT_EQ(OS_WaitOnThreadTermination(t), 0);
    EXPECT_EQ(value.load(), 42) << "returned before the thread ended";
}

TEST(OSThreadsThreads, ExceptionLeavingTheFunctionEndsOnlyThatThread) {
    // The exception is caught in thread_main, which then marks the thread as ended and returns
    // normally, so the join succeeds. Uncaught, it would terminate the whole process.
    auto body = [] { throw 7; };
    an_os_thread t = start(&body);
    ASSERT_NE(t, nullptr);
    Watchdog dog("thread ending by exception");
    EXPECT_EQ(OS_WaitOnThreadTermination(t), 0);
}

TEST(OSThreadsThreads, MisuseIsRefused) {
    EXPECT_EQ(OS_Begin_Thread_Attachable(nullptr, nullptr, 0, nullptr, "x", 0), nullptr);
    EXPECT_EQ(OS_WaitOnThreadTermination(nullptr), EINVAL);
    // OS_Me gives this thread a record if it has none. The comparison with the caller comes before
    // the registry lookup, hence EDEADLK and not the EINVAL of a foreign thread.
    EXPECT_EQ(OS_WaitOnThreadTermination(OS_Me()), EDEADLK);

    // A thread the library did not start cannot be waited for.
    an_os_thread other = nullptr;
    // The two semaphores keep the foreign thread alive while its id is tested, because its record
    // is freed when the thread ends. The refusal thus comes from started_here being false, not
    // from a record that has gone.
    Sem got, release;
    std::thread foreign([&] {
        other = OS_Me();
        got.signal();
        release.wait();
    });
    got.wait();
    EXPECT_EQ(OS_WaitOnThreadTermination(other), EINVAL);
    release.signal();
    foreign.join();

    // Waiting twice: the second is refused, not a second join.
    auto body = [] {};
    an_os_thread t = start(&body);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(OS_WaitOnThreadTermination(t), 0);
    // The first wait freed the record, so t is now only an address that the registry no longer
    // lists. Start no thread between the two waits: a new record could land on the same address.
    EXPECT_EQ(OS_WaitOnThreadTermination(t), EINVAL);
}

TEST(OSThreadsThreads, UnwaitedThreadsAreReclaimedByTheLastFini) {
    // Nothing to observe but the absence of faults: the reclaim joins only threads that ended, and
    // a thread waited for after a non-final Fini is still there.
    OS_Init();
    // With two starts outstanding, the first OS_Fini lowers the count from 2 to 1 and reclaims
    // nothing, so a can still be waited for. Only the step from 1 to 0 looks for ended threads.
    OS_Init();
    Sem ended;
    auto quick = [&] { ended.signal(); };
    an_os_thread a = start(&quick);
    an_os_thread b = start(&quick);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ended.wait();
    ended.wait();
    OS_Fini();
    Watchdog dog("reclaim");
    EXPECT_EQ(OS_WaitOnThreadTermination(a), 0);
    OS_Fini();  // reclaims b
}

// ---- mailboxes ----

TEST(OSThreadsMailbox, WakeupsSentBeforeTheWaitAreKeptInOrder) {
    static int x, y;
    // The 50 values make the ring grow while it holds entries: its capacity goes 4, 8, 16, 32, 64,
    // and each step must copy the queued values in order.
    const std::vector<std::vector<void*>> cases = {
        {&x},
        {&x, nullptr, &y},  // null is a value like any other: the order to end
        std::vector<void*>(50, &y),
    };
    for (const auto& sent : cases) {
        Sem go;
        std::vector<void*> got;
        auto body = [&] {
            // Holds the reader back until the whole sequence is queued, so that no OS_Wait can run
            // before the last OS_Wakeup.
            go.wait();
            for (size_t i = 0; i < sent.size(); ++i) got.push_back(OS_Wait());
        };
        an_os_thread t = start(&body);
        ASSERT_NE(t, nullptr);
        for (void* v : sent) ASSERT_EQ(OS_Wakeup(t, v), 0);
        go.signal();
        Watchdog dog("mailbox wake-ups sent before the wait");
        ASSERT_EQ(OS_WaitOnThreadTermination(t), 0);
        EXPECT_EQ(got, sent);
    }
}

TEST(OSThreadsMailbox, WaitingThreadIsWokenByAnother) {
    // The caller's own thread, not started by the library, has a mailbox too.
    an_os_thread me = OS_Me();
    ASSERT_NE(me, nullptr);
    // The record is made on the first call and kept in t_self, so later calls return the same id.
    EXPECT_EQ(OS_Me(), me);
    int value = 0;
    auto body = [&] {
        // Gives the main thread time to block inside OS_Wait. If it is late, the value is simply
        // queued and the test still passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        OS_Wakeup(me, &value);
    };
    an_os_thread t = start(&body);
    ASSERT_NE(t, nullptr);
    {
        Watchdog dog("OS_Wait woken by another thread");
        EXPECT_EQ(OS_Wait(), &value);
        EXPECT_EQ(OS_WaitOnThreadTermination(t), 0);
    }
    EXPECT_EQ(OS_Wakeup(nullptr, &value), EINVAL);
}

TEST(OSThreadsMailbox, ManySendersLoseNothing) {
    constexpr int kSenders = 6, kEach = 500;
    // Taken here and captured by value: OS_Me called inside a sender would name the sender's own
    // mailbox.
    an_os_thread me = OS_Me();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([me, s] {
            // Sender s sends s * 500 + 1 up to s * 500 + 500, so a value tells who sent it. Sender
            // 2 starts with 1001, and (1001 - 1) / 500 gives 2 again. The + 1 keeps 0 free as the
            // "nothing yet" value in last.
            for (int i = 0; i < kEach; ++i)
                OS_Wakeup(me, reinterpret_cast<void*>(static_cast<uintptr_t>(s * kEach + i + 1)));
        });
    std::vector<int> seen(kSenders * kEach + 1, 0);
    std::vector<int> last(kSenders, 0);
    Watchdog dog("mailbox under contention");
    // Takes exactly as many values as are sent, 3000; if one were lost, the last OS_Wait would
    // block.
    for (int n = 0; n < kSenders * kEach; ++n) {
        auto v = static_cast<int>(reinterpret_cast<uintptr_t>(OS_Wait()));
        ASSERT_GT(v, 0);
        seen[v]++;
        int s = (v - 1) / kEach;
        EXPECT_LT(last[s], v) << "one sender's values out of order";
        last[s] = v;
    }
    for (auto& t : senders) t.join();
    for (int v = 1; v <= kSenders * kEach; ++v) EXPECT_EQ(seen[v], 1) << v;
}

// ---- semaphores ----

TEST(OSThreadsSemaphore, CountsSignalsUnderContention) {
    // Signals and waits must balance, here 4 * 2000 on each side. More waits would block a waiter
    // for good, and more signals would let the extra thread below through at once.
    constexpr int kSignallers = 4, kWaiters = 4, kEach = 2000;
    Sem sem;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    {
        Watchdog dog("semaphore under contention");
        for (int i = 0; i < kWaiters; ++i)
            threads.emplace_back([&] {
                for (int k = 0; k < kEach; ++k) {
                    sem.wait();
                    taken++;
                }
            });
        for (int i = 0; i < kSignallers; ++i)
            threads.emplace_back([&] {
                for (int k = 0; k < kEach; ++k) sem.signal();
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(taken.load(), kWaiters * kEach);

    // Every count was consumed: one more waiter sleeps until one more signal.
    std::atomic<bool> passed{false};
    std::thread extra([&] {
        sem.wait();
        passed = true;
    });
    // Time for the extra thread to run through if a count were left. The pause cannot prove that
    // it sleeps, only catch it passing too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(passed.load()) << "a count was left over";
    Watchdog dog("last waiter");
    sem.signal();
    extra.join();
    EXPECT_TRUE(passed.load());
}

TEST(OSThreadsSemaphore, SignalledOnceItIsALock) {
    constexpr int kThreads = 6, kEach = 5000;
    Sem lock;
    // One count means unlocked: wait takes it from 1 to 0 and signal puts it back.
    lock.signal();
    long counter = 0;  // plain on purpose: only the lock protects it
    std::vector<std::thread> threads;
    Watchdog dog("semaphore as a lock");
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < kEach; ++k) {
                lock.wait();
                long c = counter;
                // Yields between the read and the write at k = 0, 64, 128 and so on, so that two
                // threads inside the lock at once would very likely lose an update.
                if ((k & 63) == 0) std::this_thread::yield();
                counter = c + 1;
                lock.signal();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kEach);
}

TEST(OSThreadsSemaphore, InitialCountAndMisuse) {
    Sem two(2);
    {
        Watchdog dog("initial counts");
        two.wait();
        two.wait();
    }

    // All zero, so its magic does not match the open mark and every call refuses it.
    a_ut_pthread_semaphore never{};
    a_ut_pthread_semaphore closed;
    // Opened with one count, which closing leaves in place: a wait that skipped the open check
    // would return 0 at once, not EINVAL.
    ASSERT_EQ(ut_pthread_open_semaphore(&closed, 1), 0);
    ASSERT_EQ(ut_pthread_close_semaphore(&closed), 0);
    for (a_ut_pthread_semaphore* s : {static_cast<a_ut_pthread_semaphore*>(nullptr), &never, &closed}) {
        EXPECT_EQ(ut_pthread_signal_semaphore(s), EINVAL);
        EXPECT_EQ(ut_pthread_waiton_semaphore(s), EINVAL);
        EXPECT_EQ(ut_pthread_close_semaphore(s), EINVAL);
    }
    EXPECT_EQ(ut_pthread_open_semaphore(nullptr, 0), EINVAL);
}

// ---- mutexes ----

bool held_by_someone(a_ut_safe_pthread_mutex_t m) {
    int rc = -1;
    std::thread probe([&] {
        // Tries the pthread mutex directly from a thread of its own, leaving owner and depth
        // alone. The answer is whether another thread could get in, even when the caller is the
        // holder. A successful try is undone at once.
        rc = pthread_mutex_trylock(&m->mutex);
        if (rc == 0) pthread_mutex_unlock(&m->mutex);
    });
    probe.join();
    return rc == EBUSY;
}

TEST(OSThreadsMutex, HolderTakesItAgainAndReleasesAtDepthZero) {
    Mutex mx;
    ASSERT_NE(mx.m, nullptr);
    ASSERT_EQ(OS_MutexGet(mx.m), 0);
    ASSERT_EQ(OS_MutexGet(mx.m), 0);  // would deadlock if not re-entrant
    EXPECT_EQ(mx.m->owner, OS_Me());
    EXPECT_EQ(mx.m->depth, 2u);

    ASSERT_EQ(OS_MutexGive(mx.m), 0);
    EXPECT_TRUE(held_by_someone(mx.m)) << "unlocked before depth 0";
    EXPECT_EQ(mx.m->depth, 1u);

    ASSERT_EQ(OS_MutexGive(mx.m), 0);
    EXPECT_FALSE(held_by_someone(mx.m));
    EXPECT_EQ(mx.m->owner, nullptr);
    // The owner is null by now, so the call is refused before it touches depth, which would
    // otherwise wrap from 0 to its largest value.
    EXPECT_EQ(OS_MutexGive(mx.m), EPERM) << "released more often than taken";
}

// Callers may release through the public record instead of OS_MutexGive: lower the depth, and at
// zero clear the owner and unlock.
TEST(OSThreadsMutex, ReleaseByHandThroughTheRecordFreesIt) {
    Mutex mx;
    ASSERT_EQ(OS_MutexGet(mx.m), 0);
    ASSERT_EQ(OS_MutexGet(mx.m), 0);
    auto release = [&] {
        if (--mx.m->depth == 0) {
            // Must come before the unlock: afterwards another thread may already have stored
            // itself as owner, and this would wipe out its id.
            mx.m->owner = nullptr;
            ASSERT_EQ(pthread_mutex_unlock(&mx.m->mutex), 0);
        }
    };
    release();
    EXPECT_TRUE(held_by_someone(mx.m));
    release();
    EXPECT_FALSE(held_by_someone(mx.m));
    int taken = -1;
    std::thread t([&] {
        taken = OS_MutexGet(mx.m);
        if (taken == 0) OS_MutexGive(mx.m);
    });
    t.join();
    EXPECT_EQ(taken, 0);
    ASSERT_EQ(OS_MutexGet(mx.m), 0);
    EXPECT_EQ(mx.m->depth, 1u);
    ASSERT_EQ(OS_MutexGive(mx.m), 0);
}

TEST(OSThreadsMutex, OtherThreadBlocksWhileItIsHeld) {
    Mutex mx;
    ASSERT_EQ(OS_MutexGet(mx.m), 0);
    ASSERT_EQ(OS_MutexGet(mx.m), 0);

    std::atomic<bool> got{false};
    an_os_thread other = nullptr;
    int give_by_other = -1;
    // Signalled after the refused release and just before the blocking take, so the pause below
    // starts when the other thread is about to block.
    Sem trying;
    std::thread t([&] {
        // This thread has no record yet, so t_self is null and the call returns EPERM without
        // creating one or changing the mutex.
        give_by_other = OS_MutexGive(mx.m);  // not the holder
        trying.signal();
        EXPECT_EQ(OS_MutexGet(mx.m), 0);
        got = true;
        other = OS_Me();
        EXPECT_EQ(mx.m->depth, 1u);
        EXPECT_EQ(OS_MutexGive(mx.m), 0);
    });
    trying.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load()) << "taken while held by another thread";
    ASSERT_EQ(OS_MutexGive(mx.m), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load()) << "taken while the holder is still one level deep";
    ASSERT_EQ(OS_MutexGive(mx.m), 0);
    {
        Watchdog dog("waiting thread takes the released mutex");
        t.join();
    }
    EXPECT_TRUE(got.load());
    EXPECT_EQ(give_by_other, EPERM);
    EXPECT_NE(other, OS_Me());
}

TEST(OSThreadsMutex, PlainLockThroughTheHandleExcludesReentrantUse) {
    Mutex mx;
    // The handle itself is a pthread mutex pointer.
    ASSERT_EQ(pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(mx.m)), 0);
    // The plain lock leaves owner null, so OS_MutexGet in the other thread goes on to the pthread
    // mutex and blocks there. For the same reason the thread holding it this way must not call
    // OS_MutexGet itself, and must unlock with pthread_mutex_unlock, as OS_MutexGive would return
    // EPERM.
    std::atomic<bool> got{false};
    std::thread t([&] {
        OS_MutexGet(mx.m);
        got = true;
        OS_MutexGive(mx.m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    ASSERT_EQ(pthread_mutex_unlock(&mx.m->mutex), 0);
    Watchdog dog("re-entrant take after a plain unlock");
    t.join();
    EXPECT_TRUE(got.load());
}

TEST(OSThreadsMutex, MutualExclusionUnderContention) {
    constexpr int kThreads = 6, kEach = 3000;
    Mutex mx;
    long counter = 0;
    std::vector<std::thread> threads;
    Watchdog dog("re-entrant lock under contention");
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < kEach; ++k) {
                OS_MutexGet(mx.m);
                OS_MutexGet(mx.m);
                // Read at depth 2 and written back at depth 1. If the inner release unlocked the
                // mutex, another thread could slip in between and its increment would be lost.
                long c = counter;
                if ((k & 63) == 0) std::this_thread::yield();
                OS_MutexGive(mx.m);
                counter = c + 1;  // still held at depth 1
                OS_MutexGive(mx.m);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kEach);
}

TEST(OSThreadsMutex, InitHonoursAttributesAndDestroyClearsTheSlot) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    a_ut_safe_pthread_mutex_t m = nullptr;
    ASSERT_EQ(ut_safe_pthread_mutex_init(&m, &attr), 0);
    pthread_mutexattr_destroy(&attr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(pthread_mutex_lock(&m->mutex), 0);
    // Shows that the attributes reached the mutex: an error-checking mutex reports a second lock
    // by its holder, where a default one would block.
    EXPECT_EQ(pthread_mutex_lock(&m->mutex), EDEADLK);
    ASSERT_EQ(pthread_mutex_unlock(&m->mutex), 0);
    EXPECT_EQ(ut_safe_pthread_mutex_destroy(&m), 0);
    EXPECT_EQ(m, nullptr);
    // The slot was cleared by the first call, so this one finds null and frees nothing twice.
    EXPECT_EQ(ut_safe_pthread_mutex_destroy(&m), 0);
    EXPECT_EQ(ut_safe_pthread_mutex_destroy(nullptr), 0);
    EXPECT_EQ(ut_safe_pthread_mutex_init(nullptr, nullptr), EINVAL);
    EXPECT_EQ(OS_MutexGet(nullptr), EINVAL);
    EXPECT_EQ(OS_MutexGive(nullptr), EINVAL);
}

// ---- fork protection ----

TEST(OSThreadsFork, ChildKnowsItIsAChildAndCanUseTheLibrary) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from threads";
#endif
    UnixForkProtection_Init();
    // pthread_once lets the set-up run a single time. Handlers registered twice would make fork
    // lock the registry lock twice in the same thread and hang.
    UnixForkProtection_Init();  // repeated at every load: harmless
    EXPECT_EQ(UnixForkProtection_IsChild(), 0);

    // Threads alive in the parent at the fork: one running, one ended and not waited for.
    Sem release, ended;
    auto running = [&] { release.wait(); };
    auto quick = [&] { ended.signal(); };
    // The child inherits this outstanding start, so its single OS_Fini brings the count to 0 and
    // really runs the reclaim.
    OS_Init();
    an_os_thread r = start(&running);
    an_os_thread q = start(&quick);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(q, nullptr);
    ended.wait();

    // The fork handlers hold the registry lock across the fork; in the child they then cut the
    // registry down to the forking thread's own record and rebuild its mailbox locks.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);  // a hang in the child ends it by signal
        // One bit per check, reported through the exit status because assertion failures in the
        // child would not reach the parent's results. A status of 6 means that the mailbox (2) and
        // the new thread (4) failed.
        int fail = 0;
        if (UnixForkProtection_IsChild() != 1) fail |= 1;
        int token = 0;
        if (OS_Wakeup(OS_Me(), &token) != 0 || OS_Wait() != &token) fail |= 2;
        auto body = [] { OS_Wakeup(OS_Me(), nullptr); };
        an_os_thread t = start(&body);
        if (!t || OS_WaitOnThreadTermination(t) != 0) fail |= 4;
        // The parent's threads do not exist here: the last Fini must not try to join them.
        OS_Fini();
        // Leaves without running exit handlers or flushing the output buffers copied from the
        // parent, which would otherwise be written twice.
        _exit(fail);
    }
    int status = 0;
    {
        Watchdog dog("forked child");
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child checks failed (bits)";
    EXPECT_EQ(UnixForkProtection_IsChild(), 0);

    release.signal();
    Watchdog dog("parent threads after the fork");
    // The child emptied only its own copy of the registry, so both threads are still listed here
    // and can be joined.
    EXPECT_EQ(OS_WaitOnThreadTermination(r), 0);
    EXPECT_EQ(OS_WaitOnThreadTermination(q), 0);
    OS_Fini();
}

}  // namespace
