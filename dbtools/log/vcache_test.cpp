#include "dbtools/log/vcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/fake_clock.h"
#include "testkit/temp_store_env.h"
#include "utils/os/sysinfo.h"

namespace {

using testkit::PageIOFaults;
using testkit::TempStoreEnv;

std::vector<unsigned char> page_of(uint32_t n) {
    std::vector<unsigned char> p(V_PAGE_SIZE);
    for (size_t i = 0; i < p.size(); i += 4) memcpy(&p[i], &n, 4);
    return p;
}

TEST(StdCache, SlotsAndQuotasFollowTheSize) {
    TempStoreEnv t;
    const struct {
        unsigned bytes;
        uint32_t slots;
        std::vector<uint32_t> quotas;
    } cases[] = {
        {524288, 126, {25, 37, 12, 25, 25, 0, 2}},
        {8192, 1, {0, 0, 0, 0, 0, 0, 1}},
        {140, 0, {0, 0, 0, 0, 0, 0, 0}},
        {100, 0, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        VDataStdCache cache(&t.env, c.bytes, nullptr);
        EXPECT_EQ(cache.IsReady(), c.slots > 0 ? 1 : 0) << c.bytes;
        EXPECT_EQ(cache.slots(), c.slots) << c.bytes;
        for (unsigned type = 0; type < 7; ++type)
            EXPECT_EQ(cache.quota(type), c.quotas[type]) << c.bytes << "/" << type;
    }
}

// Ten slots (quotas 2, 3, 1, 2, 2, 0, 0) all held by store pages: the oldest store page gives way,
// reaching its file first because it is dirty, and is read back from there.
TEST(StdCache, TheTypeFurthestOverItsQuotaGivesUpItsOldestPage) {
    TempStoreEnv t;
    VDataStdCache cache(&t.env, 140 + 10 * 4128, nullptr);
    ASSERT_EQ(cache.slots(), 10u);
    PageIOFaults io;
    for (uint32_t n = 1; n <= 10; ++n)
        ASSERT_EQ(cache.WritePage(page_of(n).data(), cache.NewPage(), TC_PAGE_STORE, 1), 1);
    EXPECT_EQ(io.writes, 0);
    auto hashed = page_of(11);
    ASSERT_EQ(cache.WritePage(hashed.data(), cache.NewPage(), TC_PAGE_HASHLOG, 1), 1);
    EXPECT_FALSE(cache.holds(1));
    EXPECT_TRUE(cache.holds(2));
    EXPECT_TRUE(cache.holds(11));
    EXPECT_EQ(io.writes, 1);
    std::vector<unsigned char> back(V_PAGE_SIZE);
    ASSERT_EQ(cache.ReadPage(back.data(), 1, TC_PAGE_STORE), 1);
    EXPECT_EQ(back, page_of(1));
    EXPECT_TRUE(cache.holds(1));  // offered back as a clean page
    EXPECT_FALSE(cache.holds(2));
    // A clean page leaves without a write.
    int64_t before = io.writes;
    ASSERT_EQ(cache.WritePage(page_of(12).data(), cache.NewPage(), TC_PAGE_STORE, 1), 1);
    EXPECT_EQ(io.writes, before + 1);  // page 3 was dirty
    EXPECT_EQ(cache.count(TC_PAGE_STORE) + cache.count(TC_PAGE_HASHLOG), 10u);
}

// A page a file works on in place: others stream through the cache around it without taking
// its slot; its changes reach the file once let go and pushed out; with every slot held the
// cache refuses to pin (the file copies) and pages still reach the file; a failed read is told
// apart from a refusal.
TEST(StdCache, APinnedPageStaysUntilLetGoAndItsChangesReachTheFile) {
    TempStoreEnv t;
    VDataStdCache cache(&t.env, 140 + 4 * 4128, nullptr);
    ASSERT_EQ(cache.slots(), 4u);
    PageIOFaults io;
    const uint32_t held = cache.NewPage();
    int failed = -1;
    unsigned char* bytes = cache.PinPage(held, TC_PAGE_STORE, true, &failed);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(failed, 0);
    const auto mine = page_of(777);
    memcpy(bytes, mine.data(), V_PAGE_SIZE);
    for (uint32_t n = 0; n < 20; ++n)
        ASSERT_EQ(cache.WritePage(page_of(n).data(), cache.NewPage(), TC_PAGE_STORE, 1), 1);
    EXPECT_TRUE(cache.holds(held));
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + V_PAGE_SIZE), mine);
    std::vector<unsigned char> back(V_PAGE_SIZE);
    ASSERT_EQ(cache.ReadPage(back.data(), held, TC_PAGE_STORE), 1);
    EXPECT_EQ(back, mine);

    cache.UnpinPage(held, 1);
    for (uint32_t n = 0; n < 4; ++n)
        ASSERT_EQ(cache.WritePage(page_of(n).data(), cache.NewPage(), TC_PAGE_STORE, 1), 1);
    EXPECT_FALSE(cache.holds(held));
    ASSERT_EQ(cache.ReadPage(back.data(), held, TC_PAGE_STORE), 1);
    EXPECT_EQ(back, mine);

    std::vector<uint32_t> pinned;
    for (uint32_t n = 0; n < 4; ++n) {
        pinned.push_back(cache.NewPage());
        ASSERT_NE(cache.PinPage(pinned.back(), TC_PAGE_STORE, true, &failed), nullptr);
    }
    EXPECT_EQ(cache.PinPage(cache.NewPage(), TC_PAGE_STORE, true, &failed), nullptr);
    EXPECT_EQ(failed, 0);
    const int64_t writes = io.writes;
    const uint32_t outside = cache.NewPage();
    ASSERT_EQ(cache.WritePage(page_of(5).data(), outside, TC_PAGE_STORE, 1), 1);
    EXPECT_EQ(io.writes, writes + 1);
    for (uint32_t p : pinned) cache.UnpinPage(p, 0);

    io.fail_read_after = 0;
    EXPECT_EQ(cache.PinPage(held, TC_PAGE_STORE, false, &failed), nullptr);
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(t.fatals.empty());
}

TEST(StdCache, ATypeThatMayNotHoldPagesWritesThemAtOnce) {
    TempStoreEnv t;
    VDataStdCache cache(&t.env, 524288, nullptr);
    cache.SetTypeAttribute(TC_PAGE_BLOB, 2, 0);
    PageIOFaults io;
    uint32_t blob = cache.NewPage(), store = cache.NewPage();
    ASSERT_EQ(cache.WritePage(page_of(blob).data(), blob, TC_PAGE_BLOB, 1), 1);
    ASSERT_EQ(cache.WritePage(page_of(store).data(), store, TC_PAGE_STORE, 1), 1);
    EXPECT_FALSE(cache.holds(blob));
    EXPECT_TRUE(cache.holds(store));
    EXPECT_EQ(io.writes, 1);
    // A clean page of such a type is simply not kept.
    ASSERT_EQ(cache.WritePage(page_of(blob).data(), blob, TC_PAGE_BLOB, 0), 1);
    EXPECT_EQ(io.writes, 1);
}

struct Limits {
    VCacheLimit min, initial, max;
    uint64_t physical;
    uint32_t want_min, want_initial, want_max;
    std::vector<std::string> messages;
};

TEST(DynCache, LimitsAreCorrectedWithTheirMessages) {
    constexpr uint32_t MiB = 1048576;
    const VCacheLimit none = {0, 0, 0};
    const Limits cases[] = {
        // Minimum above the initial size, both in bytes: the minimum follows the initial size.
        {{2 * MiB, 1, 0}, {MiB, 1, 0}, none, 1000ull * MiB, MiB, MiB, 600 * MiB, {"#18418"}},
        // Only the minimum given: the initial size rises to it without a word.
        {{2 * MiB, 1, 0}, none, none, 1000ull * MiB, 2 * MiB, 2 * MiB, 600 * MiB, {}},
        // Out of range in bytes.
        {none, none, {1000, 1, 0}, 1000ull * MiB, 4096, 4096, 4096, {"#18435|4096"}},
        {{4000000000u, 1, 0}, none, none, 0, 1610612736, 1610612736, 1610612736, {"#18433|1610612736"}},
        // Percentages of the physical memory.
        {none, {10, 1, 1}, {20, 1, 1}, 1000ull * MiB, MiB, 100 * MiB, 200 * MiB, {}},
        // Initial size above the maximum: the one given more exactly wins.
        {none, {300 * MiB, 1, 0}, {200 * MiB, 1, 0}, 1000ull * MiB, MiB, 300 * MiB, 300 * MiB, {"#18421"}},
        {none, {300 * MiB, 1, 0}, {20, 1, 1}, 1000ull * MiB, MiB, 300 * MiB, 300 * MiB, {"#18421"}},
        {none, {30, 1, 1}, {200 * MiB, 1, 0}, 1000ull * MiB, MiB, 200 * MiB, 200 * MiB, {"#18420"}},
        // Raised to the minimum, then lowered to the maximum, and the minimum follows.
        {{300 * MiB, 1, 0},
         none,
         {200 * MiB, 1, 0},
         1000ull * MiB,
         200 * MiB,
         200 * MiB,
         200 * MiB,
         {"#18456"}},
        {{300 * MiB, 1, 0}, none, none, 400ull * MiB, 300 * MiB, 300 * MiB, 300 * MiB, {"#18457"}},
        {{30, 1, 1}, {MiB, 1, 0}, none, 1000ull * MiB, MiB, MiB, 600 * MiB, {"#18418"}},
        // Unknown physical memory: the maximum defaults to twice the minimum.
        {{3 * MiB, 1, 0}, none, none, 0, 3 * MiB, 3 * MiB, 6 * MiB, {}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Limits& c = cases[i];
        TempStoreEnv t;
        uint32_t lo = 0, in = 0, hi = 0;
        VDataDynCache::ComputeLimits(&t.env, c.physical, c.min, c.initial, c.max, &lo, &in, &hi);
        EXPECT_EQ(lo, c.want_min) << i;
        EXPECT_EQ(in, c.want_initial) << i;
        EXPECT_EQ(hi, c.want_max) << i;
        EXPECT_EQ(t.limits, c.messages) << i;
    }
}

TEST(DynCache, TargetsRoundToGroupsAndSmallStepsChangeNothing) {
    const struct {
        uint64_t wanted;
        uint32_t current, want;
    } cases[] = {
        {1048576 + 60000, 1048576, 1048576 + 65536},  // not more than 20 pages above: no growth
        {1048576 + 100000, 1048576, 1048576 + 98304},
        {100, 1048576, 524288},         // raised to the minimum
        {900000000, 1048576, 8388608},  // capped at the maximum
    };
    for (const auto& c : cases)
        EXPECT_EQ(VDataDynCache::RoundTarget(c.wanted, 524288, 8388608, 16384, c.current), c.want)
            << c.wanted;
}

uint64_t g_available = 0, g_physical = 0, g_working = 0;
const UTMemoryProbes kProbes = {[] { return g_physical; }, [] { return g_available; },
                                [] { return g_working; }};

class DynCacheRun : public ::testing::Test {
  protected:
    DynCacheRun() {
        g_physical = 8ull << 30;
        g_available = 4ull << 30;
        g_working = 0;
        ut_sysinfo_set_memory_probes(&kProbes);
    }
    ~DynCacheRun() override { ut_sysinfo_set_memory_probes(nullptr); }
    TempStoreEnv t;
    testkit::FakeClock clock{1000000};
};

TEST_F(DynCacheRun, GroupSizeAndBucketsFollowTheLimits) {
    VDataDynCache narrow(&t.env, 1048576, 1, 0, 1048576, 1, 0, 2097152, 1, 0, nullptr, 1);
    EXPECT_EQ(narrow.groupSize(), 16384u);
    EXPECT_EQ(narrow.size(), 1048576u);
    EXPECT_EQ(narrow.bucketCount(), uint32_t(1610612736 / 8192));
    VDataDynCache wide(&t.env, 1048576, 1, 0, 1048576, 1, 0, 3145728, 1, 0, nullptr, 0);
    EXPECT_EQ(wide.groupSize(), 65536u);
    // The verbose cache told what it chose.
    ASSERT_GE(t.infos.size(), 6u);
    EXPECT_EQ(t.infos[0], "#18429|" + std::to_string(8ull << 30));
    EXPECT_EQ(t.infos[5], "#18424|196608");
}

// Pages in use push the cache up to its maximum and no further; pages that no longer fit leave
// through their files and come back whole; once the pages are freed a forced evaluation returns
// the memory down to the minimum.
TEST_F(DynCacheRun, GrowsWithUseUpToTheMaximumAndShrinksBack) {
    constexpr uint32_t kMax = 4 * 1048576;
    VDataDynCache cache(&t.env, 1048576, 1, 0, 1048576, 1, 0, kMax, 1, 0, nullptr, 0);
    std::vector<uint32_t> pages;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < 3000; ++i) {
        uint32_t n = cache.NewPage();
        pages.push_back(n);
        ASSERT_EQ(cache.WritePage(page_of(n).data(), n, TC_PAGE_STORE, 1), 1);
        largest = std::max(largest, cache.size());
    }
    EXPECT_EQ(largest, kMax);
    EXPECT_EQ(cache.pagesInUse(), 3000u);
    EXPECT_EQ(cache.mayGrow(), 0u);
    std::vector<unsigned char> back(V_PAGE_SIZE);
    for (uint32_t n : {pages[0], pages[1500], pages[2999]}) {
        ASSERT_EQ(cache.ReadPage(back.data(), n, TC_PAGE_STORE), 1);
        EXPECT_EQ(back, page_of(n)) << n;
    }
    for (uint32_t n : pages) cache.FreePage(n);
    cache.EvalCacheSize();
    EXPECT_EQ(cache.size(), 1048576u);
    EXPECT_EQ(cache.interval(), 2u);
    EXPECT_TRUE(t.fatals.empty());
}

// Little free memory keeps the cache from growing, whatever its maximum.
TEST_F(DynCacheRun, ScarceMemoryHoldsTheCacheDown) {
    g_available = 6 * 1048576;
    VDataDynCache cache(&t.env, 1048576, 1, 0, 1048576, 1, 0, 64 * 1048576, 1, 0, nullptr, 0);
    for (uint32_t i = 0; i < 2000; ++i) {
        uint32_t n = cache.NewPage();
        ASSERT_EQ(cache.WritePage(page_of(n).data(), n, TC_PAGE_STORE, 1), 1);
    }
    EXPECT_LE(cache.size(), 1048576u + 65536u);
    EXPECT_EQ(cache.mayGrow(), 0u);
}

}  // namespace
