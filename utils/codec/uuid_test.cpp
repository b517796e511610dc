#include "utils/codec/uuid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fake_clock.h"
#include "utils/codec/md5.h"
#include "utils/time/ut_clock.h"

namespace {

using testkit::FakeClock;
using testkit::ScopedTZ;
using testkit::utc_us;

// 100 ns intervals from 1582-10-15 to 1970-01-01 (RFC 4122).
constexpr uint64_t kGregorianToUnix = 0x01B21DD213814000ull;

uint64_t uuid_time(const unsigned char* u) {
    return (uint64_t{u[6] & 0x0Fu} << 56) | (uint64_t{u[7]} << 48) | (uint64_t{u[4]} << 40) |
           (uint64_t{u[5]} << 32) | (uint64_t{u[0]} << 24) | (uint64_t{u[1]} << 16) | (uint64_t{u[2]} << 8) |
           u[3];
}
unsigned clock_seq(const unsigned char* u) {
    return (u[8] & 0x3Fu) << 8 | u[9];
}

// A wall clock that stands still and moves on by one millisecond only after `every` reads, so a
// generator waiting for it always gets its tick, however long it spins. The read numbered
// `g_held_at` keeps the caller 80 ms, as a loaded machine that does not run it would.
int64_t g_still_us = 0;
int64_t g_reads = 0;
int64_t g_every = 1;
int64_t g_held_at = -1;
int64_t still_tod() {
    if (g_reads == g_held_at) std::this_thread::sleep_for(std::chrono::milliseconds(80));
    return g_still_us + (g_reads++ / g_every) * 1000;
}
int64_t still_ticks() {
    return 0;
}
int64_t still_rate() {
    return 100;
}
const UTClockSource still_source = {still_tod, still_ticks, still_rate};

class StillClock {
  public:
    StillClock(int64_t now_us, int64_t every, int64_t held_at = -1) {
        g_still_us = now_us;
        g_reads = 0;
        g_every = every;
        g_held_at = held_at;
        ut_set_clock_source(&still_source);
        ut_clock_reset_state();
        ty_uuid_reset_state();
    }
    ~StillClock() {
        ut_set_clock_source(nullptr);
        ut_clock_reset_state();
        ty_uuid_reset_state();
    }
    void set_back_us(int64_t us) { g_still_us -= us; }
};

TEST(UUIDText, FormsOfKnownBytes) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
    char text[37], compact[33];
    EXPECT_EQ(UUIDToString(bytes, text), 36);
    EXPECT_STREQ(text, "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(UUIDToStringCompact(bytes, compact), 32);
    EXPECT_STREQ(compact, "000102030405060708090a0b0c0d0e0f");

    const unsigned char high[16] = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                                    0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    UUIDToString(high, text);
    EXPECT_STREQ(text, "ffeeddcc-bbaa-9988-7766-554433221100");
    unsigned char back[16];
    ASSERT_TRUE(StringToUUID("FFEEDDCC-BBAA-9988-7766-554433221100", back));  // upper case too
    EXPECT_EQ(memcmp(back, high, 16), 0);
}

TEST(UUIDText, RoundTripsAnyBytes) {
    std::mt19937 rng(7);
    for (int n = 0; n < 200; ++n) {
        unsigned char in[16], out[16];
        for (unsigned char& b : in) b = static_cast<unsigned char>(rng());
        char text[37];
        UUIDToString(in, text);
        ASSERT_TRUE(StringToUUID(text, out)) << text;
        EXPECT_EQ(memcmp(in, out, 16), 0) << text;
    }
}

TEST(UUIDText, RejectsMalformedTexts) {
    const char* const bad[] = {
        "00010203-0405-0607-0809-0a0b0c0d0e0",    // 35 characters
        "00010203-0405-0607-0809-0a0b0c0d0e0f0",  // 37
        "0001020-30405-0607-0809-0a0b0c0d0e0f",   // dash one early
        "000102030-405-0607-0809-0a0b0c0d0e0f",   // dash one late
        "00010203-0405-0607-08090a0b-0c0d0e0f",   // last dash misplaced
        "000102030405060708090a0b0c0d0e0f0000",   // no dashes
        "00010203-0405-0607-0809-0a0b0c0d0e0g",   // not hexadecimal
        "00010203-0405-0607-0809- a0b0c0d0e0f",   // blank
        "00010203-+405-0607-0809-0a0b0c0d0e0f",   // sign
        "00010203-0405-0607-0809-0a0b0c0d0e-f",   // dash among the digits
        "",
    };
    for (const char* text : bad) {
        unsigned char out[16];
        EXPECT_FALSE(StringToUUID(text, out)) << text;
    }
    unsigned char out[16];
    EXPECT_FALSE(StringToUUID(nullptr, out));
}

TEST(UUIDRecord, IsItsOwnWireFormInBothDirections) {
    unsigned char wire[16];
    for (int i = 0; i < 16; ++i) wire[i] = static_cast<unsigned char>(0xA0 + i);
    a_uuid u;
    DeserializeUUID(&u, wire);
    EXPECT_EQ(u.time_low[0], 0xA0);
    EXPECT_EQ(u.time_mid[0], 0xA4);
    EXPECT_EQ(u.time_hi_and_version[1], 0xA7);
    EXPECT_EQ(u.clock_seq_hi_and_reserved, 0xA8);
    EXPECT_EQ(u.clock_seq_low, 0xA9);
    EXPECT_EQ(u.node[5], 0xAF);
    unsigned char again[16];
    EXPECT_EQ(SerializeUUID(&u, again), 16);
    EXPECT_EQ(memcmp(wire, again, 16), 0);
}

TEST(UUIDClockSeqRandom, FollowsTheMinimalStandardGenerator) {
    // Worked out separately with modular arithmetic: (16807 * (seed ^ mask)) mod (2^31 - 1).
    struct Case {
        int32_t seed;
        uint16_t values[5];
        int32_t seed_after_one;
    } cases[] = {
        {1, {15897, 9503, 9092, 57231, 39356}, 408344269},
        {3600000, {9919, 253, 61852, 45508, 9514}, 335817455},
        {-5, {49639, 24978, 57911, 62998, 34768}, 1739075478},
        {0x75bd924, {0, 0, 0, 0, 0}, 0x75bd924},  // the mask itself: the generator's fixed point
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        int32_t seed = c.seed;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(uuid_clock_seq_random(&seed), c.values[i]) << "output " << i;
            if (i == 0) {
                EXPECT_EQ(seed, c.seed_after_one);
            }
        }
    }
}

TEST(UUIDSystemTime, CountsUniversal100nsSince1582InEveryZone) {
    struct Case {
        const char* tz;
        int64_t now_us;
    } cases[] = {
        {"UTC0", utc_us(2024, 3, 5, 12, 0, 0, 123456)},
        {"EST5EDT,M3.2.0,M11.1.0", utc_us(2024, 1, 15, 23, 30, 0, 999999)},  // local date is a day behind
        {"EST5EDT,M3.2.0,M11.1.0", utc_us(2024, 7, 4, 2, 0, 0, 1)},          // daylight saving
        {"JST-9", utc_us(2023, 12, 31, 20, 15, 1, 500000)},                  // local date is next year
        {"UTC0", utc_us(1970, 1, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedTZ tz(c.tz);
        FakeClock clock(c.now_us);
        ty_uuid_reset_state();
        uint64_t t = 0;
        get_system_time(&t);
        uint64_t expected = kGregorianToUnix + static_cast<uint64_t>(c.now_us) * 10;
        EXPECT_EQ(t, expected);
        // Later readings move in whole milliseconds of the fast time of day.
        clock.advance_us(2500);
        get_system_time(&t);
        EXPECT_EQ(t, expected + 20000);
        ty_uuid_reset_state();
    }
}

TEST(UUIDGen, StandingClockGivesConsecutiveTimesAndWaitsAfterTenThousand) {
    ScopedTZ tz("UTC0");
    const int64_t start = utc_us(2024, 5, 1, 10, 0, 0);
    StillClock clock(start, 15000);
    std::vector<std::array<unsigned char, 16>> ids(25000);
    for (auto& id : ids) ASSERT_EQ(UUIDGen(id.data()), 1);

    // The first call waits for the clock to move: its time is the first tick after the start.
    const uint64_t first = uuid_time(ids[0].data());
    EXPECT_EQ(first, kGregorianToUnix + static_cast<uint64_t>(start) * 10 + 10000);
    for (size_t i = 0; i < ids.size(); ++i) {
        // At most 10000 per tick, so the count never reaches into the next tick's times.
        ASSERT_EQ(uuid_time(ids[i].data()), first + i) << "UUID " << i;
        ASSERT_EQ(clock_seq(ids[i].data()), 0u) << "UUID " << i;
        ASSERT_EQ(memcmp(ids[i].data() + 10, ids[0].data() + 10, 6), 0) << "UUID " << i;
    }

    // The node digests the first tick's time and the host name.
    md5_state_s md5;
    md5_init(&md5);
    md5_append(&md5, reinterpret_cast<const unsigned char*>(&first), 8);
    char host[64];
    if (gethostname(host, sizeof host) == 0)
        md5_append(&md5, reinterpret_cast<const unsigned char*>(host),
                   static_cast<int>(strnlen(host, sizeof host)));
    unsigned char digest[16];
    md5_finish(&md5, digest);
    digest[0] |= 0x80;
    EXPECT_EQ(memcmp(ids[0].data() + 10, digest, 6), 0);
}

// A caller that is not run for a while as it waits for the clock's next tick has not waited on a
// standing clock: it still takes the tick, under the same clock sequence.
TEST(UUIDGen, ACallerHeldUpWhileWaitingStillTakesTheNextTick) {
    ScopedTZ tz("UTC0");
    const int64_t start = utc_us(2024, 5, 1, 10, 0, 0);
    StillClock clock(start, 200, 100);
    unsigned char id[16];
    ASSERT_EQ(UUIDGen(id), 1);
    EXPECT_EQ(uuid_time(id), kGregorianToUnix + static_cast<uint64_t>(start) * 10 + 10000);
    EXPECT_EQ(clock_seq(id), 0u);
}

// A clock that never moves (stopped, or a test's frozen clock) holds no caller for ever: after a
// short wait the times start again under a raised clock sequence, every UUID still distinct.
TEST(UUIDGen, AClockThatNeverMovesRaisesTheSequenceInsteadOfHanging) {
    ScopedTZ tz("UTC0");
    StillClock clock(utc_us(2024, 5, 1, 10, 0, 0), INT64_MAX);
    std::vector<std::array<unsigned char, 16>> ids(20001);
    for (auto& id : ids) ASSERT_EQ(UUIDGen(id.data()), 1);
    EXPECT_EQ(clock_seq(ids[0].data()), 0u);
    EXPECT_EQ(clock_seq(ids[9999].data()), 0u);
    EXPECT_EQ(clock_seq(ids[10000].data()), 1u);
    EXPECT_EQ(clock_seq(ids[20000].data()), 2u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "duplicate UUID";
}

TEST(UUIDGen, ClockSetBackRaisesTheClockSequence) {
    ScopedTZ tz("UTC0");
    StillClock clock(utc_us(2024, 5, 1, 10, 0, 0), 3);
    unsigned char a[16], b[16], c[16];
    UUIDGen(a);
    clock.set_back_us(60 * 1000000);
    UUIDGen(b);
    EXPECT_LT(uuid_time(b), uuid_time(a));
    EXPECT_EQ(clock_seq(b), clock_seq(a) + 1);
    UUIDGen(c);  // moving forward again keeps the raised sequence
    EXPECT_GT(uuid_time(c), uuid_time(b));
    EXPECT_EQ(clock_seq(c), clock_seq(b));
}

TEST(UUIDGen, ThreadsMakeDistinctWellFormedUUIDs) {
    ty_uuid_reset_state();
    const int kThreads = 8, kEach = 12500;
    std::vector<std::array<unsigned char, 16>> ids(kThreads * kEach);
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!ty_uuid_generate_r(ids[t * kEach + i].data())) ++failures[t];
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    for (const auto& id : ids) {
        char text[37];
        UUIDToString(id.data(), text);
        ASSERT_EQ(text[14], '1') << text;                                     // version 1
        ASSERT_NE(strchr("89ab", text[19]), nullptr) << text;                 // RFC 4122 variant
        ASSERT_TRUE(id[10] & 0x80) << text;                                   // node's top bit
        ASSERT_EQ(memcmp(id.data() + 10, ids[0].data() + 10, 6), 0) << text;  // one node per process
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "duplicate UUID";
}

}  // namespace
