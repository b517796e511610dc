/*
 * Checks the compare-and-swap functions and the bounded slot buffer, first on one thread, where
 * each step is predictable, and then with threads competing. The buffer tests follow its protocol:
 * get_empty, write, put_full on one side, get_full, read, put_empty on the other. Calls that might
 * block for ever run under a Watchdog. Results gathered by threads are totalled after the join.
 */
#include "utils/ut_cas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "testkit/heap_fault.h"
#include "testkit/watchdog.h"

using testkit::Watchdog;

namespace {

// ---- compare-and-swap ----

template <class T>
struct CasCase {
    // Names the function in failure messages, since one check serves all the variants.
    const char* name;
    int (*fn)(T*, T*, T);
};

// Runs one swap that must fail and one that must succeed. The second call passes the expected
// value exactly as the first left it, so it succeeds only if the failed swap handed back the
// current value.
template <class T>
void check_stale_then_fresh(const CasCase<T>& c, T start, T next) {
    SCOPED_TRACE(c.name);
    T word = start;
    T expected = start - 1;  // stale
    EXPECT_EQ(c.fn(&word, &expected, next), 0);
    EXPECT_EQ(word, start) << "a failed swap changed the word";
    EXPECT_EQ(expected, start) << "the current value is not handed back";
    EXPECT_EQ(c.fn(&word, &expected, next), 1);
    EXPECT_EQ(word, next);
    EXPECT_EQ(expected, start) << "a successful swap changed the expected value";
}

TEST(CSwap, StaleExpectedFailsAndReturnsTheCurrentValue) {
    const CasCase<uint32_t> c32[] = {
        {"CSwap", CSwap}, {"CSwapAcquire", CSwapAcquire}, {"CSwapRelease", CSwapRelease}};
    const CasCase<uint64_t> c64[] = {
        {"CSwap64", CSwap64}, {"CSwap64Acquire", CSwap64Acquire}, {"CSwap64Release", CSwap64Release}};
    for (const auto& c : c32) check_stale_then_fresh<uint32_t>(c, 0xFFFFFFF0u, 7);
    // Values beyond 32 bits show a 64-bit swap that compares or stores only half the word.
    for (const auto& c : c64)
        check_stale_then_fresh<uint64_t>(c, 0x1234567800000005ull, 0x8765432100000005ull);
}

// 6 threads with 20000 rounds each add 120000 to both words. A plain read, add and write would
// lose counts when two threads read the same value. The very first increment of the 64-bit word
// carries from 0xFFFFFFFF to 0x100000000.
TEST(CSwap, IncrementLoopsFromManyThreadsLoseNothing) {
    constexpr int kThreads = 6, kEach = 20000;
    uint32_t word32 = 0;
    uint64_t word64 = 0xFFFFFFFFull;  // crosses into the upper half
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < kEach; ++k) {
                uint32_t e = std::atomic_ref<uint32_t>(word32).load(std::memory_order_relaxed);
                // A failed swap has already put the current value in e, so e + 1 is worked out
                // afresh on each try.
                while (!CSwap(&word32, &e, e + 1)) {
                }
                uint64_t e64 = std::atomic_ref<uint64_t>(word64).load(std::memory_order_relaxed);
                while (!CSwap64(&word64, &e64, e64 + 1)) {
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(word32, uint32_t{kThreads * kEach});
    EXPECT_EQ(word64, 0xFFFFFFFFull + kThreads * kEach);
}

TEST(CSwap, AcquireAndReleaseMakeALock) {
    constexpr int kThreads = 6, kEach = 5000;
    uint32_t lock = 0;
    long counter = 0;  // protected only by the spin lock
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < kEach; ++k) {
                uint32_t e = 0;
                while (!CSwapAcquire(&lock, &e, 1)) {
                    // The failed swap wrote the 1 it found into e. Without this reset the next try
                    // would expect 1, match a lock that another thread holds and enter beside it.
                    e = 0;
                    std::this_thread::yield();
                }
                // An ordinary long: the acquire swap makes the previous holder's release, and so
                // its increment, visible here.
                counter++;
                e = 1;
                // While the lock is held no other thread can change the 1, as their swaps expect
                // 0, so this single swap must succeed.
                EXPECT_EQ(CSwapRelease(&lock, &e, 0), 1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kEach);
}

// ---- bounded slot buffer ----

TEST(ABoundedBuffer, InitRefusesWhatMakesNoRing) {
    // The last case has sizes that are each valid but whose product passes 64 bits; init finds
    // this by division before it asks for memory.
    const struct {
        short slots;
        unsigned long size;
        bool ok;
    } cases[] = {{2, 16, true}, {0, 16, false}, {-3, 16, false}, {4, 0, false}, {32767, ~0ul / 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slots);
        ABoundedBuffer b;
        EXPECT_EQ(b.init(c.slots, c.size), c.ok);
    }
    {
        ABoundedBuffer b;
        testkit::HeapFault fail_all;
        testkit::FatalCapture quiet;
        EXPECT_FALSE(b.init(8, 64));
    }
    ABoundedBuffer twice;
    ASSERT_TRUE(twice.init(2, 8));
    EXPECT_FALSE(twice.init(4, 8)) << "a second init would drop slots in use";
}

// Slots are 10 bytes apart and i runs from 0 to 6, so the ring is used in the order 0, 1, 2, 0, 1,
// 2, 0. The consumer keeps an index of its own, which must arrive at the same slot as the
// producer's.
TEST(ABoundedBuffer, SlotsFollowEachOtherInTheRing) {
    ABoundedBuffer b;
    ASSERT_TRUE(b.init(3, 10));
    for (int i = 0; i < 7; ++i) {
        void* e = b.get_empty();
        EXPECT_EQ(e, b.get_buffer_for_slot(i % 3));
        b.put_full();
        void* f = b.get_full();
        EXPECT_EQ(f, e);
        b.put_empty();
    }
}

// With 2 slots the count of empty ones goes 2, 1, 0, and the third get_empty takes it to -1 and
// sleeps. put_empty raises it to 0, which is below 1, and so wakes the sleeper.
TEST(ABoundedBuffer, ProducerBlocksWhenAllSlotsAreFull) {
    ABoundedBuffer b;
    ASSERT_TRUE(b.init(2, 8));
    {
        Watchdog dog("two empty slots");
        b.get_empty();
        b.put_full();
        b.get_empty();
        b.put_full();
    }
    std::atomic<bool> got_third{false};
    // The producer side passes from the main thread to this one, which leaves the main thread free
    // to act as the consumer.
    std::thread producer([&] {
        b.get_empty();
        got_third = true;
        b.put_full();
    });
    // Gives the producer time to reach its wait. However long the pause, the third slot cannot be
    // had before put_empty below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got_third.load()) << "a third slot while two are full";
    Watchdog dog("producer woken by put_empty");
    ASSERT_NE(b.get_full(), nullptr);
    b.put_empty();
    producer.join();
    EXPECT_TRUE(got_third.load());
}

// The end counts only once no full slot is left, so the item put in before producer_done is still
// delivered. After put_empty the full count is 0, and each later get_full returns null at its
// first check without changing a counter.
TEST(ABoundedBuffer, ConsumerDrainsThenGetsNullAfterProducerDone) {
    ABoundedBuffer b;
    ASSERT_TRUE(b.init(2, sizeof(int)));
    int* slot = static_cast<int*>(b.get_empty());
    *slot = 41;
    b.put_full();
    b.producer_done();
    Watchdog dog("drain after producer_done");
    int* got = static_cast<int*>(b.get_full());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, 41);
    b.put_empty();
    EXPECT_EQ(b.get_full(), nullptr);
    EXPECT_EQ(b.get_full(), nullptr);
}

// A sleeping consumer has taken the count of full slots to -1. producer_done sets it back to 0 and
// signals the wait; the consumer then finds the buffer finished, gives the lock back and returns
// null.
TEST(ABoundedBuffer, ProducerDoneWakesAWaitingConsumer) {
    // Cases: nothing ever produced; one slot produced and consumed before the consumer waits.
    for (int produced : {0, 1}) {
        SCOPED_TRACE(produced);
        ABoundedBuffer b;
        ASSERT_TRUE(b.init(2, 8));
        for (int i = 0; i < produced; ++i) {
            b.get_empty();
            b.put_full();
            ASSERT_NE(b.get_full(), nullptr);
            b.put_empty();
        }
        std::atomic<int> state{0};  // 1 waiting, 2 returned null, 3 returned a slot
        std::thread consumer([&] {
            // Set before the call, so a 1 means that the consumer is about to wait, not that it is
            // asleep already.
            state = 1;
            state = b.get_full() == nullptr ? 2 : 3;
        });
        while (state.load() == 0) std::this_thread::yield();
        // Should the consumer be slower than this, its own checks in get_full find the end and the
        // result is null all the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let it reach the wait
        b.producer_done();
        Watchdog dog("consumer woken by producer_done");
        consumer.join();
        EXPECT_EQ(state.load(), 2);
        EXPECT_EQ(b.get_full(), nullptr) << "the end is not kept";
    }
}

// Several producer and consumer threads take turns on each side; each item arrives once.
TEST(ABoundedBuffer, EveryItemIsDeliveredExactlyOnce) {
    struct Case {
        short slots;
        int producers, consumers, per_producer;
    };
    // One slot makes the two sides alternate strictly; the other cases vary the ring size and the
    // number of threads. The totals are 3000, 20000, 12000 and 9000 items.
    const Case cases[] = {{1, 1, 1, 3000}, {4, 1, 1, 20000}, {3, 4, 3, 3000}, {16, 3, 5, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots " << c.producers << "x" << c.consumers);
        ABoundedBuffer b;
        ASSERT_TRUE(b.init(c.slots, 2 * sizeof(int)));
        // The sides need separate locks: a producer sleeps in get_empty while holding its lock,
        // and if consumers needed the same one, no slot would ever be emptied to wake it.
        std::mutex producer_side, consumer_side;
        const int total = c.producers * c.per_producer;
        std::vector<std::atomic<int>> seen(total);
        std::atomic<int> producers_left{c.producers};
        std::atomic<bool> out_of_order{false};
        Watchdog dog("slot buffer with several producers and consumers");

        std::vector<std::thread> threads;
        for (int p = 0; p < c.producers; ++p)
            threads.emplace_back([&, p] {
                for (int i = 0; i < c.per_producer; ++i) {
                    // The turn lasts from get_empty to put_full because the producer index moves
                    // in put_full; a second thread let in between would be given the same slot.
                    std::lock_guard<std::mutex> turn(producer_side);
                    int* s = static_cast<int*>(b.get_empty());
                    // Item numbers are unique across producers: with 3000 each, item 5 of producer
                    // 2 is 6005, and 6005 / 3000 gives back producer 2.
                    s[0] = p * c.per_producer + i;
                    // The complement lets the consumer notice a slot whose two halves come from
                    // different writes.
                    s[1] = ~s[0];
                    b.put_full();
                }
                std::lock_guard<std::mutex> turn(producer_side);
                // Counted down under the turn after a producer's last item, so the end is
                // announced once and after all items are in.
                if (--producers_left == 0) b.producer_done();
            });
        // Guarded by the consumers' turn. Starting at -1 lets item 0 count as later than nothing.
        std::vector<int> last(c.producers, -1);
        for (int k = 0; k < c.consumers; ++k)
            threads.emplace_back([&] {
                for (;;) {
                    std::lock_guard<std::mutex> turn(consumer_side);
                    int* s = static_cast<int*>(b.get_full());
                    // Leaving releases the turn, so the next consumer can enter get_full and find
                    // the end as well. At most one consumer sleeps there at a time, so the single
                    // wake-up of producer_done is enough.
                    if (!s) return;
                    int v = s[0];
                    if (v < 0 || v >= total || s[1] != ~v) {
                        ADD_FAILURE() << "torn or foreign slot content " << v;
                    } else {
                        seen[v]++;
                        int p = v / c.per_producer;
                        // Order is checked for a single producer, whose item numbers rise steadily
                        // through the ring.
                        if (c.producers == 1 && v <= last[p]) out_of_order = true;
                        last[p] = v;
                    }
                    // Comes after the last read of the slot, since the producer may overwrite it
                    // from here on.
                    b.put_empty();
                }
            });
        for (auto& t : threads) t.join();
        int missing = 0, doubled = 0;
        for (int v = 0; v < total; ++v) {
            missing += seen[v] == 0;
            doubled += seen[v] > 1;
        }
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(doubled, 0);
        EXPECT_FALSE(out_of_order.load()) << "one producer's items overtook each other";
    }
}

}  // namespace
