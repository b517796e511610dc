/*
 * Checks the string and heap classes through their public calls, mostly with tables whose rows
 * hold an input or an operation and the expected text. The growth, aliasing and ownership tests
 * look at capacities and buffer addresses as well as at contents. Allocation failures are provoked
 * by a fault object that acts for the scope it lives in, so blocks needed beforehand are made
 * outside that scope.
 */
#include "utils/text/ut_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/heap_fault.h"
#include "utils/ut_alloc.h"

namespace {

// Built from the counted length, so zero bytes inside the text take part in the comparison; the
// marker keeps a missing buffer apart from an empty text.
std::string str(const UTString& s) {
    return s.text() ? std::string(s.text(), s.length()) : "<none>";
}

TEST(UTString, PredictiveGrowthSequence) {
    UTString s;
    std::vector<uint64_t> caps;
    for (int i = 0; i < 1449; ++i) {
        s += char('a' + i % 26);
        // Records a capacity when it changes, so the list shows one entry per reallocation.
        if (caps.empty() || caps.back() != s.capacity()) caps.push_back(s.capacity());
    }
    // Each step asks for one byte more than the last capacity: 16 gives 24, 25 gives 37, and 452
    // gives 678. From 679 on the step is 256, giving 935. The loop count of 1449 fills the last
    // buffer exactly.
    EXPECT_EQ(caps, (std::vector<uint64_t>{15, 24, 37, 57, 87, 132, 199, 300, 451, 678, 935, 1192, 1449}));
    EXPECT_EQ(s.length(), 1449u);
    EXPECT_EQ(s.text()[1449], 0);
    EXPECT_EQ(s[1448], 'a' + 1448 % 26);
}

TEST(UTString, ConstructionAndComparison) {
    // The cast picks the text constructor; a bare nullptr would fit the heap pointer one equally
    // well.
    UTString none, empty(""), abc("abc"), null_text(static_cast<const char*>(nullptr));
    const struct {
        const char* name;
        bool got, want;
    } cases[] = {
        {"no buffer equals null", none == static_cast<const char*>(nullptr), true},
        {"no buffer is not the empty text", none == "", false},
        {"empty text has a buffer", empty.text() != nullptr, true},
        {"empty text is not null", empty == static_cast<const char*>(nullptr), false},
        {"set from null has no buffer", null_text.text() == nullptr, true},
        {"two bufferless strings", none == null_text, true},
        {"bufferless and empty", none != empty, true},
        {"equal text", abc == "abc", true},
        {"prefix differs", abc == "ab", false},
        {"string equals string", abc == UTString("abc"), true},
        {"eqi", UTString("Hello").eqi("hELLO"), true},
        {"eqi differs", UTString("Hello").eqi("help"), false},
        {"eqi null", none.eqi(static_cast<const char*>(nullptr)), true},
        {"eqi string", abc.eqi(UTString("ABC")), true},
        {"index 0 of bufferless", none[0] == 0, true},
        {"negative index", abc[-1] == 0, true},
        {"index at length", abc[3] == 0, true},
        {"index inside", abc[2] == 'c', true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // Short texts, even the empty one, get the minimum capacity.
    EXPECT_EQ(empty.capacity(), 15u);
    EXPECT_EQ(abc.capacity(), 15u);
}

TEST(UTString, AssignmentCopiesAndSurvivesItsOwnSource) {
    UTString a("hello world");
    UTString b(a);
    EXPECT_NE(b.text(), a.text());
    EXPECT_EQ(b, a);
    a = a;  // self-assignment
    EXPECT_EQ(str(a), "hello world");
    // The source points into the buffer being replaced, so this holds only because set copies the
    // bytes before it frees the old buffer.
    a = a.text() + 6;  // a slice of itself
    EXPECT_EQ(str(a), "world");
    a = static_cast<const char*>(nullptr);
    EXPECT_EQ(a.text(), nullptr);
    EXPECT_EQ(a.capacity(), 0u);
    // Copying a string without a buffer must drop the buffer b had, not leave b with an empty
    // text.
    b = a;
    EXPECT_EQ(b.text(), nullptr);
    EXPECT_EQ(str(b = "x"), "x");
}

TEST(UTString, Appending) {
    // Each row starts from a fresh string. The last row appends 10 bytes to 14, which exceeds the
    // capacity of 21, so the source must be found again at offset 4 if the buffer moves.
    const struct {
        const char* name;
        const char* start;  // null: no buffer
        std::function<void(UTString&)> op;
        std::string want;
    } cases[] = {
        {"text", "ab", [](UTString& s) { s += "cd"; }, "abcd"},
        {"null text", "ab", [](UTString& s) { s += static_cast<const char*>(nullptr); }, "ab"},
        {"to no buffer", nullptr, [](UTString& s) { s += "x"; }, "x"},
        {"zero bytes to no buffer", nullptr, [](UTString& s) { s.append("x", 0); }, "<none>"},
        {"null bytes", "ab", [](UTString& s) { s.append(nullptr, 5); }, "ab"},
        {"counted with zero byte", "a", [](UTString& s) { s.append("\0b", 2); }, std::string("a\0b", 3)},
        {"string stops at zero byte", "x", [](UTString& s) { s += UTString().append("a\0b", 3); }, "xa"},
        {"chained", "", [](UTString& s) { s << "n=" << int32_t(-5) << ',' << uint32_t(7); }, "n=-5,7"},
        {"limits", "",
         [](UTString& s) {
             // The minimum values have magnitudes that their signed types cannot hold, and the
             // final zero must still yield one digit.
             s << INT32_MIN << ' ' << UINT32_MAX << ' ' << INT64_MIN << ' ' << UINT64_MAX << ' '
               << int32_t(0);
         },
         "-2147483648 4294967295 -9223372036854775808 18446744073709551615 0"},
        {"itself", "abc", [](UTString& s) { s += s; }, "abcabc"},
        {"own slice across growth", "abcdefghijklmn", [](UTString& s) { s.append(s.text() + 4, 10); },
         "abcdefghijklmnefghijklmn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UTString s(c.start);
        c.op(s);
        EXPECT_EQ(str(s), c.want);
        if (s.text()) {
            EXPECT_EQ(s.text()[s.length()], 0);
        }
    }

    UTString base("ab");
    // Evaluated from the left, each step yielding a new string: "abc", "abcd", "abcd-1", "abcd-12"
    // and then "abcd-12ab".
    UTString sum = base + "c" + 'd' + int64_t(-1) + uint64_t(2) + base;
    EXPECT_EQ(str(sum), "abcd-12ab");
    EXPECT_EQ(str(base), "ab") << "operator+ leaves its operand alone";
    EXPECT_NE(sum.heap(), base.heap()) << "a new string with a heap of its own";
}

TEST(UTString, ResizeTrimSteal) {
    UTString s("ab");
    // Five bytes fit in the capacity of 15, so the three fill bytes go into the existing buffer.
    ASSERT_TRUE(s.resize(5, 'x'));
    EXPECT_EQ(str(s), "abxxx");
    const char* buffer = s.text();
    ASSERT_TRUE(s.resize(1, 'y'));
    EXPECT_EQ(str(s), "a");
    EXPECT_EQ(s.text(), buffer) << "shrinking does not reallocate";
    // The request is raised to the length, 1, which the buffer already covers, so no memory is
    // given back.
    EXPECT_TRUE(s.reserve(0));
    EXPECT_EQ(s.capacity(), 15u);

    const struct {
        const char* in;
        const char* want;
    } trims[] = {{"  a b \t\n", "a b"}, {" \t\r\n ", ""}, {"abc", "abc"}, {"x ", "x"}, {"\vx", "x"}};
    for (const auto& t : trims) {
        UTString u(t.in);
        // The text must be moved to the front of the same buffer; advancing the pointer would
        // leave an address that cannot be freed.
        const char* before = u.text();
        u.trim();
        EXPECT_EQ(str(u), t.want) << t.in;
        EXPECT_EQ(u.text(), before) << "trim keeps the buffer";
    }
    UTString none;
    none.trim();
    EXPECT_EQ(none.text(), nullptr);
    // Zero bytes are already covered by a capacity of zero, so success comes without a buffer.
    EXPECT_TRUE(none.resize(0, 'z'));
    EXPECT_EQ(none.text(), nullptr);
    ASSERT_TRUE(none.resize(3, 'z'));
    EXPECT_EQ(str(none), "zzz");

    // Ownership passes to the test, which has to free the buffer; the string then starts over with
    // a new one.
    char* stolen = s.steal();
    EXPECT_STREQ(stolen, "a");
    ut_free(stolen);
    EXPECT_EQ(s.text(), nullptr);
    EXPECT_EQ(s.length(), 0u);
    s += "again";
    EXPECT_EQ(str(s), "again");
}

TEST(UTString, FailuresLeaveTheStringAsItWas) {
    const struct {
        const char* name;
        // Operations without a result return true by the comma operator, and reports keeps that
        // value from being checked.
        std::function<bool(UTString&)> op;
        bool reports;  // the call has a result, which must say failure
        std::string want;
    } cases[] = {
        {"append", [](UTString& s) { return (s += "0123456789"), true; }, false, "fifteen bytes.."},
        {"append char", [](UTString& s) { return (s += 'x'), true; }, false, "fifteen bytes.."},
        {"append number", [](UTString& s) { return (s += uint64_t(12345)), true; }, false, "fifteen bytes.."},
        {"reserve", [](UTString& s) { return s.reserve(100); }, true, "fifteen bytes.."},
        {"predictive reserve", [](UTString& s) { return s.predictive_reserve(16); }, true, "fifteen bytes.."},
        {"resize", [](UTString& s) { return s.resize(40, 'x'); }, true, "fifteen bytes.."},
        {"set", [](UTString& s) { return (s = "other"), true; }, false, "<none>"},
        {"huge reserve", [](UTString& s) { return s.reserve(UINT64_MAX); }, true, "fifteen bytes.."},
        {"huge resize", [](UTString& s) { return s.resize(UINT64_MAX - 1, 'x'); }, true, "fifteen bytes.."},
        {"huge append", [](UTString& s) { return s.append("x", UINT64_MAX), true; }, false,
         "fifteen bytes.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the empty text gives a capacity of 15, which the append then fills.
        // Constructing from the 15 bytes directly would give 22 and leave room for the one-byte
        // append to succeed without allocating.
        UTString s("");
        s += "fifteen bytes..";  // fills the first 15 bytes exactly
        ASSERT_EQ(s.capacity(), s.length());
        bool ok;
        {
            // The fault ends with this block, so the later append of "!" can allocate again.
            testkit::HeapFault fault(0, -1);
            testkit::FatalCapture fatal;
            ok = c.op(s);
        }
        if (c.reports) {
            EXPECT_FALSE(ok);
        }
        EXPECT_EQ(str(s), c.want);
        // The full strings need a 16th byte here and so must grow, while the one emptied by the
        // failed set needs a first buffer.
        s += "!";
        EXPECT_EQ(s[int(s.length()) - 1], '!') << "usable afterwards";
    }
    testkit::HeapFault fault(0, -1);
    UTString fresh("abc");
    EXPECT_EQ(fresh.text(), nullptr);
    // Copying a string without a buffer allocates nothing; it is the append's first buffer that
    // fails.
    UTString sum = UTString() + "abc";
    EXPECT_EQ(sum.text(), nullptr);
}

TEST(UTHeap, ReleasesWhatItWasGiven) {
    UTString bound_to_null(static_cast<UTHeap*>(nullptr));
    EXPECT_NE(bound_to_null.heap(), nullptr);
    {
        // Declared before the strings bound to it, so it is destroyed after them.
        UTHeap shared;
        UTString s(&shared, "x"), t(&shared, s), own;
        EXPECT_EQ(s.heap(), &shared);
        EXPECT_EQ(t.heap(), &shared);
        EXPECT_NE(own.heap(), &shared);
        EXPECT_TRUE(s.heap()->AutoFree(ut_alloc(10)));
        EXPECT_TRUE(own.heap()->AutoFree(ut_alloc(10)));
        // A null block counts as success, with nothing recorded.
        EXPECT_TRUE(shared.AutoFree(nullptr));

        // Blocks from several threads; the leak checker confirms every one is released.
        std::vector<std::thread> threads;
        for (int k = 0; k < 4; ++k)
            threads.emplace_back([&shared] {
                // In all 2000 blocks of 16 to 47 bytes; a link lost between threads would show up
                // as a leak.
                for (int i = 0; i < 500; ++i) shared.AutoFree(ut_alloc(16 + i % 32));
            });
        // Every thread must be finished before the scope ends, because the heap's destructor walks
        // the list without locking.
        for (auto& th : threads) th.join();
    }
    UTHeap heap;
    // Allocated before the fault is set, so that the failure falls on the heap's own record and
    // not on the block.
    void* block = ut_alloc(8);
    {
        testkit::HeapFault fault(0, -1);
        EXPECT_FALSE(heap.AutoFree(block)) << "not recorded: still the caller's";
    }
    // The heap holds no record of the block, so freeing it here does not release it twice.
    ut_free(block);
}

}  // namespace
