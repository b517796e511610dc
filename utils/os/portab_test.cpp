/*
 * Exercises the portability layer's number conversion, bounded strings, growable memory blocks,
 * library loading and threading primitives. Table rows run through shared loops, and many outputs
 * start with a junk value, so a function that forgets to write its result is caught. The memory
 * tests carry one block and its size from call to call, and the loader test relies on a diagnostic
 * that is emptied by reading it, so the order of steps there matters. Heap failures come from
 * fault objects that live in inner scopes and are gone before the final checks and frees.
 */
#include "utils/os/portab.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "testkit/heap_fault.h"

namespace {

// ---- numbers to text ----

TEST(PortabNumbers, ToTextFitsWholeOrNotAtAll) {
    struct Case {
        // Held signed for both functions; the unsigned rows cast it, so -1 becomes the largest
        // 64-bit value, sixteen f digits in radix 16.
        int64_t value;
        bool is_signed;
        size_t size;
        unsigned radix;
        const char* text;
        // Counts sign, digits and terminator, whether or not they fit: 255 in radix 16 needs 3, so
        // size 2 gives an empty string but still returns 3. An unsupported radix such as 17 or 1
        // returns 0.
        size_t needed;
    } cases[] = {
        {255, false, 3, 16, "ff", 3},
        {255, false, 2, 16, "", 3},
        {0, false, 2, 10, "0", 2},
        {10, false, 8, 2, "1010", 5},
        {-1, false, 32, 16, "ffffffffffffffff", 17},
        {-1, false, 65, 2, "1111111111111111111111111111111111111111111111111111111111111111", 65},
        {-5, true, 2, 10, "", 3},
        {-5, true, 3, 10, "-5", 3},
        {-255, true, 8, 16, "-ff", 4},
        {INT64_MIN, true, 32, 10, "-9223372036854775808", 21},
        {INT64_MAX, true, 32, 8, "777777777777777777777", 22},
        {42, false, 8, 17, "", 0},
        {42, true, 8, 1, "", 0},
    };
    for (const auto& c : cases) {
        // Room for the longest row, 64 binary digits and a terminator.
        char buf[80];
        // Without a terminator written by the call, the Z bytes would show up in the comparison,
        // also for rows that expect an empty string.
        memset(buf, 'Z', sizeof buf);
        size_t needed = c.is_signed ? ol_i64tostr(c.value, buf, c.size, c.radix)
                                    : ol_u64tostr(static_cast<uint64_t>(c.value), buf, c.size, c.radix);
        EXPECT_EQ(needed, c.needed) << c.value << " radix " << c.radix;
        EXPECT_STREQ(buf, c.text) << c.value << " radix " << c.radix;
    }
    char untouched = 'Z';
    EXPECT_EQ(ol_u64tostr(1234, &untouched, 0, 10), 5u);
    EXPECT_EQ(untouched, 'Z') << "size 0 writes nothing";
}

// ---- text to numbers ----

TEST(PortabNumbers, StandardConversionsWithResultCodes) {
    // The same rows also feed the 64-bit function below, so the LONG_MAX and LONG_MIN rows expect
    // a 64-bit long.
    struct Case {
        const char* text;
        int base;
        long value;
        int rc;
        // Leading blanks and the sign count, so "  -42" stops at 5. An out-of-range number is
        // still consumed to its last digit, while a failed conversion or a bad base stops at 0.
        size_t stop;  // characters consumed
    } cases[] = {
        {"12abc", 10, 12, ol_conv_ok, 2},
        {"  -42", 10, -42, ol_conv_ok, 5},
        {"0", 10, 0, ol_conv_ok, 1},
        {"0x1f", 0, 31, ol_conv_ok, 4},
        {"", 10, 0, ol_conv_none, 0},
        {"abc", 10, 0, ol_conv_none, 0},
        {"12", 1, 0, ol_conv_none, 0},
        {"9223372036854775807", 10, LONG_MAX, ol_conv_ok, 19},
        {"99999999999999999999", 10, LONG_MAX, ol_conv_range, 20},
        {"-99999999999999999999", 10, LONG_MIN, ol_conv_range, 21},
    };
    for (const auto& c : cases) {
        // No row expects 7, so the zero in the ol_conv_none rows must have been stored by the
        // call.
        long v = 7;
        // Must be set even when nothing converts, or the subtraction below would start from null.
        const char* end = nullptr;
        EXPECT_EQ(ol_strtol(&v, c.text, &end, c.base), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.stop) << c.text;
        int64_t v64 = 7;
        EXPECT_EQ(ol_strtoi64(&v64, c.text, nullptr, c.base), c.rc) << c.text;
        EXPECT_EQ(v64, c.value) << c.text;
        long long vll = 7;
        EXPECT_EQ(ol_strtoll(&vll, c.text, nullptr, c.base), c.rc) << c.text;
    }

    unsigned long ul = 0;
    const char* end = nullptr;
    const char* text = "12abc";
    EXPECT_EQ(ol_strtoul(&ul, text, &end, 10), ol_conv_ok);
    EXPECT_EQ(ul, 12u);
    EXPECT_EQ(*end, 'a');
    unsigned long long ull = 0;
    // This is 2 to the power 64, one above the maximum, so the result sticks at the maximum.
    EXPECT_EQ(ol_strtoull(&ull, "18446744073709551616", nullptr, 10), ol_conv_range);
    EXPECT_EQ(ull, ULLONG_MAX);
    uint64_t u64 = 0;
    EXPECT_EQ(ol_strtou64(&u64, "18446744073709551615", nullptr, 10), ol_conv_ok);
    EXPECT_EQ(u64, UINT64_MAX);
    // Null text counts as no number. The variable still holds UINT64_MAX from the call before, so
    // the zero proves a write.
    EXPECT_EQ(ol_strtou64(&u64, nullptr, &end, 10), ol_conv_none);
    EXPECT_EQ(u64, 0u);

    // The range rows lie one past each limit, plus one too large even for 64 bits; they all clamp
    // to the nearest 32-bit limit.
    struct Case32 {
        const char* text;
        int64_t value;
        int rc;
    } cases32[] = {
        {"2147483647", INT32_MAX, ol_conv_ok},
        {"2147483648", INT32_MAX, ol_conv_range},
        {"-2147483648", INT32_MIN, ol_conv_ok},
        {"-2147483649", INT32_MIN, ol_conv_range},
        {"99999999999999999999", INT32_MAX, ol_conv_range},
        {"x", 0, ol_conv_none},
    };
    for (const auto& c : cases32) {
        int32_t v = 7;
        EXPECT_EQ(ol_strtoi32(&v, c.text, nullptr, 10), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    uint32_t u32 = 0;
    EXPECT_EQ(ol_strtou32(&u32, "4294967295", nullptr, 10), ol_conv_ok);
    EXPECT_EQ(u32, UINT32_MAX);
    EXPECT_EQ(ol_strtou32(&u32, "4294967296", nullptr, 10), ol_conv_range);
    EXPECT_EQ(u32, UINT32_MAX);
}

TEST(PortabNumbers, ScanWithSignBaseAndOverflow) {
    struct Case {
        const char* text;
        int base;
        // A minus sign negates modulo 2 to the power 64, so "-5" yields 2^64 - 5. On overflow the
        // value is UINT64_MAX whatever the sign.
        uint64_t value;
        int rc;
        // 0 when the text has no sign character, otherwise 1 or -1. It is reported even when no
        // digits follow, as in "  -".
        int sign;
        // Scanning ends at the first character that is no digit of the base: "019" in base 0 is
        // octal, so it stops before the 9 with value 1. After overflow the remaining digits are
        // still consumed. In the row 1234567890ABCDEF0 the last step wraps from 1234567890ABCDEF
        // to 234567890ABCDEF0, which is larger, so comparing with the previous value would miss
        // it.
        size_t stop;
    } cases[] = {
        {"0x1g", 0, 1, ol_conv_ok, 0, 3},
        {"0x1g", 16, 1, ol_conv_ok, 0, 3},
        {"0X1", 0, 0, ol_conv_ok, 0, 1},  // only a lower-case x selects hexadecimal
        {"017", 0, 15, ol_conv_ok, 0, 3},
        {"019", 0, 1, ol_conv_ok, 0, 2},
        {"  +7", 10, 7, ol_conv_ok, 1, 4},
        {"\t-5", 10, 0 - uint64_t{5}, ol_conv_ok, -1, 3},
        {"Ff", 16, 255, ol_conv_ok, 0, 2},
        {"zZ", 36, 35 * 36 + 35, ol_conv_ok, 0, 2},
        {"18446744073709551615", 10, UINT64_MAX, ol_conv_ok, 0, 20},
        {"18446744073709551616", 10, UINT64_MAX, ol_conv_range, 0, 20},
        {"-18446744073709551616x", 10, UINT64_MAX, ol_conv_range, -1, 21},
        // A wrapped step that comes out larger than the value before it is still overflow.
        {"1234567890ABCDEF0", 16, UINT64_MAX, ol_conv_range, 0, 17},
        {"1FFFFFFFFFFFFFFFF", 16, UINT64_MAX, ol_conv_range, 0, 17},
        {"0x", 16, 0, ol_conv_none, 0, 0},
        {"  -", 10, 0, ol_conv_none, -1, 0},
        {"", 10, 0, ol_conv_none, 0, 0},
        {"12", 37, 0, ol_conv_none, 0, 0},
    };
    for (const auto& c : cases) {
        uint64_t v = 99;
        const char* end = nullptr;
        int sign = 42;
        EXPECT_EQ(ol_scanu64(&v, c.text, &end, &sign, c.base), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(sign, c.sign) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.stop) << c.text;
    }
    uint64_t v = 1;
    EXPECT_EQ(ol_scanu64(&v, nullptr, nullptr, nullptr, 10), ol_conv_none);
    EXPECT_EQ(v, 0u);
}

// ---- strings ----

TEST(PortabStrings, BoundedCopyAndAppend) {
    struct Case {
        const char* dst;  // null: copy instead of append
        const char* src;
        // The whole destination, including text already there and the terminator, not the room
        // that is left.
        size_t size;
        const char* result;
        // The length the full result would have had, so a value of at least size means truncation:
        // "ab" plus "cdef" in 5 bytes leaves "abcd" and returns 6.
        size_t returned;
    } cases[] = {
        {nullptr, "hello", 16, "hello", 5},
        {nullptr, "hello", 6, "hello", 5},
        {nullptr, "hello", 5, "hell", 5},
        {nullptr, "hello", 1, "", 5},
        {nullptr, "", 4, "", 0},
        {"ab", "cdef", 16, "abcdef", 6},
        {"ab", "cdef", 5, "abcd", 6},
        {"ab", "cdef", 3, "ab", 6},
        {"", "xyz", 2, "x", 3},
    };
    for (const auto& c : cases) {
        char buf[32];
        memset(buf, 'Q', sizeof buf);
        size_t r;
        if (c.dst == nullptr) {
            r = ol_strlcpy(buf, c.src, c.size);
        } else {
            strcpy(buf, c.dst);
            r = ol_strlcat(buf, c.src, c.size);
        }
        EXPECT_EQ(r, c.returned) << c.src << " size " << c.size;
        EXPECT_STREQ(buf, c.result) << c.src << " size " << c.size;
        // The byte after the terminator must keep its fill, which also rules out padding the rest
        // of the buffer with zeros.
        EXPECT_EQ(buf[strlen(c.result) + 1], 'Q')
            << c.src << " size " << c.size << ": nothing after the terminator";
    }
    // With no terminator within the size, the append must stop looking at 4 bytes; it returns 4 +
    // 2.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(ol_strlcat(unterminated, "xy", 4), 6u) << "size plus the source length";
    EXPECT_EQ(memcmp(unterminated, "abcd", 4), 0) << "and nothing written";
    char untouched = 'Q';
    EXPECT_EQ(ol_strlcpy(&untouched, "abc", 0), 3u);
    EXPECT_EQ(untouched, 'Q');
}

TEST(PortabStrings, PrefixSearchAndErrorText) {
    const char* text = "http://host";
    EXPECT_EQ(ol_strmatchprefix(text, "http://"), text + 7);
    EXPECT_EQ(ol_strmatchprefix(text, ""), text);
    EXPECT_EQ(ol_strmatchprefix(text, "https"), nullptr);
    EXPECT_EQ(ol_strmatchprefix("ht", "http"), nullptr);

    // Embedded zero bytes show that the search goes by length and not by terminator. MODULE occurs
    // at 3 and 12, and the first one must be returned.
    const char hay[] = "ab\0MODULEcd\0MODULE";
    const size_t len = sizeof hay - 1;
    struct Case {
        const char* needle;
        size_t needle_len;
        ptrdiff_t at;  // -1: not found
    } cases[] = {
        {"MODULE", 6, 3}, {"\0MOD", 4, 2}, {"cd\0", 3, 9}, {"", 0, 0}, {"MODULEx", 7, -1}, {"zz", 2, -1},
    };
    for (const auto& c : cases) {
        const void* r = ol_memmem_impl(hay, len, c.needle, c.needle_len);
        if (c.at < 0)
            EXPECT_EQ(r, nullptr) << c.needle;
        else
            EXPECT_EQ(r, hay + c.at) << c.needle;
    }
    EXPECT_EQ(ol_memmem_impl("ab", 2, "abc", 3), nullptr) << "a needle longer than the haystack";
    // The only possible start is offset 0 with nothing left over, which a loop bound one too short
    // would skip.
    EXPECT_EQ(ol_memmem_impl(hay + len - 6, 6, "MODULE", 6), hay + len - 6) << "a match at the very end";

    char buf[128];
    EXPECT_STREQ(ol_strerror(ENOENT, buf, sizeof buf), strerror(ENOENT));
    // Four bytes hold three characters and the terminator.
    char small[4];
    EXPECT_EQ(std::string(ol_strerror(ENOENT, small, sizeof small)), std::string(strerror(ENOENT), 3));
}

// ---- memory ----

TEST(PortabMemory, GrowFitWipeAndFree) {
    void* block = nullptr;
    size_t size = 0;
    // A wanted size of 0 lets the function choose: 16 bytes for an empty block, then double the
    // current size. An explicit 100 is taken as it is.
    ASSERT_EQ(ol_membuf_expand(&block, &size, 0), 1);
    EXPECT_EQ(size, 16u);
    memset(block, 'a', size);
    ASSERT_EQ(ol_membuf_expand(&block, &size, 0), 1);
    EXPECT_EQ(size, 32u);
    // Index 15 is the last byte of the old 16-byte block.
    EXPECT_EQ(static_cast<char*>(block)[15], 'a') << "contents kept";
    ASSERT_EQ(ol_membuf_expand(&block, &size, 100), 1);
    EXPECT_EQ(size, 100u);

    // Rows depend on each other, as each starts from the size the previous one left. Without
    // shrink a smaller request changes nothing, so 40 keeps 100; with shrink, 40 cuts the block
    // and 0 releases it.
    struct Case {
        size_t wanted;
        int shrink;
        size_t size_after;
    } fits[] = {{100, 0, 100}, {40, 0, 100}, {40, 1, 40}, {64, 0, 64}, {0, 0, 64}, {0, 1, 0}};
    for (const auto& c : fits) {
        ASSERT_EQ(ol_membuf_fit(&block, &size, c.wanted, c.shrink), 1) << c.wanted;
        EXPECT_EQ(size, c.size_after) << c.wanted << "/" << c.shrink;
    }
    EXPECT_EQ(block, nullptr) << "fitted to nothing";

    ASSERT_EQ(ol_membuf_fit(&block, &size, 8, 0), 1);
    memcpy(block, "secret!", 8);
    // Wiping clears the bytes but keeps block and size; only the free below resets both.
    ol_membuf_wipe(&block, &size);
    EXPECT_EQ(memcmp(block, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(size, 8u);
    ol_membuf_free(&block, &size);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(PortabMemory, FailuresLeaveTheBlockUnchanged) {
    void* block = nullptr;
    size_t size = 0;
    ASSERT_EQ(ol_membuf_fit(&block, &size, 32, 0), 1);
    memset(block, 'k', 32);
    void* before = block;
    {
        testkit::FatalCapture fatal;
        testkit::HeapFault fault;
        EXPECT_EQ(ol_membuf_expand(&block, &size, 0), 0);
        // 48 is above the current 32, so the call has to ask the heap and meets the fault.
        EXPECT_EQ(ol_membuf_fit(&block, &size, 48, 0), 0);
        EXPECT_EQ(ol_malloc_dup_str("x"), nullptr);
        EXPECT_EQ(ol_malloc_dup_mem("x", 1), nullptr);
    }
    EXPECT_EQ(block, before);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(static_cast<char*>(block)[31], 'k');

    // Twice this value is SIZE_MAX + 1, which wraps to 0. The false size is paired with a copy of
    // the real pointer, so the real block and its size stay usable for the free at the end.
    size_t huge = SIZE_MAX / 2 + 1;
    void* fake = block;
    {
        testkit::HeapFault fault(0, 0);
        EXPECT_EQ(ol_membuf_expand(&fake, &huge, 0), 0) << "doubling would overflow";
        EXPECT_EQ(fault.attempts(), 0) << "refused before asking the heap";
    }
    EXPECT_EQ(huge, SIZE_MAX / 2 + 1);
    ol_membuf_free(&block, &size);
}

TEST(PortabMemory, CopiesAndTaggedNew) {
    EXPECT_EQ(ol_malloc_dup_str(nullptr), nullptr);
    EXPECT_EQ(ol_malloc_dup_mem(nullptr, 4), nullptr);
    char* s = ol_malloc_dup_str("text");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "text");
    ol_free_i(s);
    void* empty = ol_malloc_dup_mem("x", 0);
    EXPECT_NE(empty, nullptr) << "a copy of nothing is not a failure";
    ol_free_i(empty);
    EXPECT_EQ(ol_malloc_size_i(nullptr), 0u);
    ol_memory_stats_t stats;
    // Starts the counters at nonzero values, so the zero sum must come from the query.
    memset(&stats, 0xff, sizeof stats);
    ol_memory_query_stats(&stats);
    EXPECT_EQ(stats.allocations + stats.frees + stats.bytes_in_use + stats.peak_bytes, 0u);

    // Static because member functions of a local struct cannot use the test's automatic variables;
    // reset because statics keep their values if the test is repeated in one process.
    static int constructed, destroyed;
    constructed = destroyed = 0;
    struct Tracked {
        int v;
        explicit Tracked(int x) : v(x) { ++constructed; }
        ~Tracked() { ++destroyed; }
    };
    Tracked* t = new (ol_new_malloc) Tracked(5);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->v, 5);
    ol_delete(t);
    EXPECT_EQ(destroyed, 1);
    {
        testkit::HeapFault fault;
        // A new expression skips the constructor when a non-throwing allocation function returns
        // null.
        Tracked* none = new (ol_new_malloc) Tracked(6);
        EXPECT_EQ(none, nullptr) << "null instead of an exception";
    }
    EXPECT_EQ(constructed, 1) << "no constructor ran for the failed allocation";
}

// ---- dynamic loading ----

TEST(PortabDl, LoadLookUpAndDiagnostics) {
    char diag[256];
    ol_dl_get_diagnostic(diag, sizeof diag);  // forget anything earlier
    // A non-null start shows that a failed load clears the handle.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_FALSE(ol_dl_load_library("libno_such_library_here.so", 0, &h));
    EXPECT_EQ(h, nullptr);
    size_t n = ol_dl_get_diagnostic(diag, sizeof diag);
    EXPECT_GT(n, 0u);
    EXPECT_NE(strstr(diag, "libno_such_library_here.so"), nullptr) << diag;
    char tiny[8];
    EXPECT_EQ(ol_dl_get_diagnostic(tiny, sizeof tiny), 0u) << "the text is consumed";
    EXPECT_STREQ(tiny, "");

    for (ol_dl_load_flags flags :
         {0u, ol_dl_load_lazy, ol_dl_load_local, ol_dl_load_lazy | ol_dl_load_local}) {
        ASSERT_TRUE(ol_dl_load_library("libc.so.6", flags, &h)) << flags;
        auto fn = reinterpret_cast<size_t (*)(const char*)>(ol_dl_get_func(h, "strlen"));
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn("four"), 4u);
        // A variable rather than a function, so data lookup is covered too.
        EXPECT_NE(ol_dl_get_symbol(h, "environ"), nullptr);
        // This failed lookup leaves the diagnostic that the next call reads.
        EXPECT_EQ(ol_dl_get_symbol(h, "no_such_symbol_here"), nullptr);
        n = ol_dl_get_diagnostic(tiny, sizeof tiny);
        EXPECT_GT(n, sizeof tiny) << "the full length, the text cut to the buffer";
        EXPECT_EQ(strlen(tiny), sizeof tiny - 1);
        ol_dl_unload_library(h);
    }
    ol_dl_unload_library(nullptr);
    EXPECT_EQ(ol_dl_get_func(nullptr, "strlen"), nullptr);
}

// ---- threads ----

TEST(PortabThreads, MutexKindsAndConditionVariable) {
    ol_mutex_t recursive, normal;
    ASSERT_TRUE(ol_mutex_create(&recursive, ol_mutex_recursive, 0));
    ASSERT_TRUE(ol_mutex_create(&normal, ol_mutex_normal, 4000));
    ol_mutex_lock(&recursive);
    EXPECT_TRUE(ol_mutex_trylock(&recursive)) << "the owner may lock a recursive mutex again";
    ol_mutex_unlock(&recursive);
    ol_mutex_lock(&normal);
    // Both start true, so false can only come from the other thread.
    bool other_got_it = true, other_got_recursive = true;
    // Needs a second thread, since the owner could lock the recursive mutex again. Joining at once
    // makes the results ready to read.
    std::thread([&] {
        other_got_it = ol_mutex_trylock(&normal);
        other_got_recursive = ol_mutex_trylock(&recursive);
    }).join();
    EXPECT_FALSE(other_got_it);
    EXPECT_FALSE(other_got_recursive) << "still held once";
    ol_mutex_unlock(&normal);
    ol_mutex_unlock(&recursive);

    ol_condvar_t cond;
    ASSERT_TRUE(ol_condvar_create(&cond));
    // Passes the turn between the threads: the waker sets 1, this thread 2, the waker 3. While
    // both run it is touched only with the normal mutex held.
    int stage = 0;
    std::thread waker([&] {
        // The waker may get here before the main thread locks; its signal then finds no waiter,
        // but the main thread sees stage 1 and skips the wait. The loops also absorb spurious
        // wakeups.
        ol_mutex_lock(&normal);
        stage = 1;
        ol_condvar_signal(&cond);
        while (stage != 2) ol_condvar_wait(&cond, &normal);
        stage = 3;
        // The mutex is still held here, so the woken thread continues only after the unlock.
        ol_condvar_broadcast(&cond);
        ol_mutex_unlock(&normal);
    });
    ol_mutex_lock(&normal);
    while (stage != 1) ol_condvar_wait(&cond, &normal);
    stage = 2;
    ol_condvar_broadcast(&cond);
    while (stage != 3) ol_condvar_wait(&cond, &normal);
    ol_mutex_unlock(&normal);
    // Join before destroying, because the waker may still be inside its unlock.
    waker.join();
    EXPECT_EQ(stage, 3);
    ol_condvar_destroy(&cond);
    ol_mutex_destroy(&normal);
    ol_mutex_destroy(&recursive);
}

}  // namespace
