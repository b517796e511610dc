/*
 * Checks the allocation layer in normal use and with a heap that fails on purpose. HeapFault makes
 * requests fail and counts the attempts that reach the heap, while FatalCapture records the fatal
 * lines. Together they tell apart a request refused early, a silent failure and a reported one.
 * Both work for as long as the object lives, so their scopes matter.
 */
#include "utils/ut_alloc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testkit/heap_fault.h"

namespace {

TEST(UtAlloc, ZeroSizesYieldNullWithoutTouchingTheHeap) {
    testkit::HeapFault fault(0, -1);
    testkit::FatalCapture fatal;
    char byte = 1;
    EXPECT_EQ(ut_alloc(0), nullptr);
    EXPECT_EQ(ut_malloc(0), nullptr);
    EXPECT_EQ(ut_calloc(0), nullptr);
    EXPECT_EQ(ut_memdup(&byte, 0), nullptr);
    EXPECT_EQ(ut_memdup(nullptr, 8), nullptr);
    EXPECT_EQ(ut_realloc(nullptr, 0), nullptr);
    EXPECT_EQ(fault.attempts(), 0);
    EXPECT_EQ(fatal.count(), 0);
    ut_free(nullptr);
}

TEST(UtAlloc, CallocZeroesAndMemdupCopies) {
    auto* z = static_cast<unsigned char*>(ut_calloc(4096));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0);
    ut_free(z);
    // The array has 8 bytes with its terminator. The zero in the middle shows that the copy goes
    // by size and does not stop as a string copy would.
    const char src[] = "abc\0def";
    auto* d = static_cast<char*>(ut_memdup(src, sizeof src));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(memcmp(d, src, sizeof src), 0);
    ut_free(d);
}

TEST(UtAlloc, ReallocGrowsKeepsContentsAndReleasesOnZero) {
    auto* p = static_cast<char*>(ut_realloc(nullptr, 4));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcd", 4);
    // Just the first 4 bytes have been written, so they are all that can be compared after the
    // growth to 1048576 bytes.
    p = static_cast<char*>(ut_realloc(p, 1 << 20));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "abcd", 4), 0);
    EXPECT_EQ(ut_realloc(p, 0), nullptr);  // released; ASan reports a leak otherwise
}

// Which failures write a fatal line, and that the hook (which declines) causes no retry.
struct FailureCase {
    const char* name;
    // Receives the block made for the case, or null; the calls that need no block ignore it.
    void* (*call)(void* existing);
    bool needs_block;
    const char* fatal;  // null: silent
};

TEST(UtAlloc, ExhaustedHeapGivesNullAndTheRightFatalLine) {
    const FailureCase cases[] = {
        {"ut_alloc", [](void*) { return ut_alloc(64); }, false, "Out of memory (ut_alloc)"},
        {"ut_malloc", [](void*) { return ut_malloc(64); }, false, nullptr},
        {"ut_calloc", [](void*) { return ut_calloc(64); }, false, nullptr},
        {"ut_memdup",
         [](void*) {
             // Static storage, so the copy is the single heap request of this case.
             static char s[64];
             return ut_memdup(s, 64);
         },
         false, nullptr},
        {"ut_realloc(null)", [](void*) { return ut_realloc(nullptr, 64); }, false, nullptr},
        {"ut_realloc(block)", [](void* b) { return ut_realloc(b, 1 << 16); }, true, "Out of memory"},
        {"uimalloc", [](void*) { return uimalloc(64); }, false, nullptr},
        {"uicalloc", [](void*) { return uicalloc(8, 8); }, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Allocated before the fault is in place, so that it succeeds and is not counted among the
        // attempts.
        void* block = c.needs_block ? ut_alloc(16) : nullptr;
        if (block) memcpy(block, "0123456789abcdef", 16);
        {
            // The fault and the capture end with this inner scope, before the surviving block is
            // checked and freed.
            testkit::HeapFault fault(0, -1);
            testkit::FatalCapture fatal;
            EXPECT_EQ(c.call(block), nullptr);
            EXPECT_EQ(fault.attempts(), 1) << "the declining hook must not cause a retry";
            if (c.fatal) {
                EXPECT_EQ(fatal.count(), 1);
                EXPECT_STREQ(fatal.last(), c.fatal);
            } else {
                EXPECT_EQ(fatal.count(), 0);
            }
        }
        if (block) {
            // A failed realloc leaves the old block valid and owned by the caller.
            EXPECT_EQ(memcmp(block, "0123456789abcdef", 16), 0);
            ut_free(block);
        }
    }
}

// 2^33 times 2^33 is 2^66, which 64 bits cannot hold; uicalloc returns at its overflow check,
// before the heap is asked.
TEST(UtAlloc, UicallocRefusesAWrappingProduct) {
    testkit::HeapFault fault(0, 0);
    EXPECT_EQ(uicalloc(uint64_t(1) << 33, uint64_t(1) << 33), nullptr);
    EXPECT_EQ(fault.attempts(), 0);
}

}  // namespace
