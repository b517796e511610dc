/*
 * Runs the dynb_ functions through small cases and compares length, capacity, block pointer and
 * bytes with expected values. A typical case starts from a zero-filled record, fills it, applies
 * an operation and releases the block with dynb_fini, directly or through a small owner struct
 * whose destructor does it. Out-of-memory cases exhaust the heap inside an inner scope, so that
 * setup and later use run on a working one. Range cases forge a record over a local array and
 * check that a refused call leaves it unchanged.
 */
#include "utils/containers/dynbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "testkit/heap_fault.h"
#include "utils/ut_alloc.h"

namespace {

// The length decides what is copied, so inner zero bytes count and no terminator is needed. An
// empty buffer may have null data, which must not reach the string constructor.
std::string contents(const a_dynb& b) {
    return b.length ? std::string(b.data, b.length) : std::string();
}

struct Dynb {
    a_dynb b{};
    explicit Dynb(const char* text = nullptr) {
        if (text) dynb_appbuf(&b, static_cast<uint32_t>(strlen(text)), text);
    }
    ~Dynb() { dynb_fini(&b); }
};

TEST(Dynb, CapacityGrowsInSixteenByteSteps) {
    // The expected capacity is the smallest multiple of 16, less 2, that holds the bytes: 14 + 2 =
    // 16 gives 14, 15 + 2 = 17 rounds up to 32 and gives 30, and 4000 + 2 = 4002 rounds up to 4016
    // and gives 4014.
    const struct {
        uint32_t bytes;
        uint32_t capacity;
    } cases[] = {{1, 14}, {14, 14}, {15, 30}, {30, 30}, {31, 46}, {100, 110}, {4000, 4014}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // One byte at a time and all at once reach the same capacity.
        Dynb one, all;
        for (uint32_t i = 0; i < c.bytes; ++i) ASSERT_NE(dynb_appchr(&one.b, char('a' + i % 26)), nullptr);
        ASSERT_NE(dynb_extend(&all.b, c.bytes), nullptr);
        EXPECT_EQ(one.b.capacity, c.capacity);
        EXPECT_EQ(all.b.capacity, c.capacity);
        EXPECT_EQ(one.b.length, c.bytes);
        EXPECT_EQ(one.b.data[c.bytes - 1], char('a' + (c.bytes - 1) % 26));
    }
}

TEST(Dynb, ZeroFilledBufferAcceptsEveryOperation) {
    const std::function<void(a_dynb*)> ops[] = {
        [](a_dynb* b) { EXPECT_EQ(dynb_trim(b), 0u); },
        [](a_dynb* b) { EXPECT_EQ(dynb_trim_left(b), 0u); },
        [](a_dynb* b) { EXPECT_TRUE(dynb_delete(b, 0, 0)); },
        [](a_dynb* b) { EXPECT_TRUE(dynb_pad(b, 0)); },
        [](a_dynb* b) { EXPECT_EQ(dynb_steal(b), nullptr); },
        [](a_dynb* b) { EXPECT_TRUE(dynb_chop(b, 0)); },
        [](a_dynb* b) { EXPECT_TRUE(dynb_appstr(b, nullptr)); },
        [](a_dynb* b) { EXPECT_TRUE(dynb_insstr(b, 0, nullptr)); },
        [](a_dynb* b) { EXPECT_EQ(dynb_foreach(b, 1, [](a_dynb*, void*) { return 7; }), 0); },
        // Asking for room always yields a block, so null stays a sure sign of failure.
        [](a_dynb* b) { EXPECT_NE(dynb_add(b, 0), nullptr); },
        [](a_dynb* b) { EXPECT_NE(dynb_extend_el(b, 0, 8), nullptr); },
    };
    for (const auto& op : ops) {
        a_dynb b{};
        op(&b);
        EXPECT_EQ(b.length, 0u);
        // dynb_add(b, 0) and dynb_extend_el(b, 0, 8) leave a block behind while the length is 0,
        // so the release must go by the block and not by the length.
        dynb_fini(&b);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.capacity, 0u);
    }
}

TEST(Dynb, TextOperations) {
    const struct {
        const char* name;
        std::string start;
        // True when the call gave the expected result. The two trims return different things:
        // dynb_trim the length that remains, dynb_trim_left the number dropped, so "  ab " gives 2
        // and leaves "ab ".
        std::function<bool(a_dynb*)> op;
        std::string want;
        bool terminated;  // a zero byte lies just past the length
    } cases[] = {
        {"appstr twice", "", [](a_dynb* b) { return dynb_appstr(b, "ab") && dynb_appstr(b, "c"); }, "abc",
         true},
        {"appstr null", "xy", [](a_dynb* b) { return dynb_appstr(b, nullptr); }, "xy", false},
        {"appstr empty", "xy", [](a_dynb* b) { return dynb_appstr(b, ""); }, "xy", true},
        {"null", "xy", [](a_dynb* b) { return dynb_null(b); }, "xy", true},
        {"quote", "ab", [](a_dynb* b) { return dynb_quote(b, '\''); }, "'ab'", false},
        {"quote empty", "", [](a_dynb* b) { return dynb_quote(b, '"'); }, "\"\"", false},
        {"insert middle", "abef", [](a_dynb* b) { return memcpy(dynb_insert(b, 2, 2), "cd", 2) != nullptr; },
         "abcdef", false},
        {"insert at end", "ab", [](a_dynb* b) { return memcpy(dynb_insert(b, 2, 1), "c", 1) != nullptr; },
         "abc", false},
        {"insstr front", "world", [](a_dynb* b) { return dynb_insstr(b, 0, "hello "); }, "hello world",
         false},
        {"insstr null", "ab", [](a_dynb* b) { return dynb_insstr(b, 1, nullptr); }, "ab", false},
        {"delete middle", "abcdef", [](a_dynb* b) { return dynb_delete(b, 1, 3); }, "aef", false},
        {"delete tail", "abcdef", [](a_dynb* b) { return dynb_delete(b, 4, 2); }, "abcd", false},
        {"delete all", "abc", [](a_dynb* b) { return dynb_delete(b, 0, 3); }, "", false},
        {"trim blanks and zeros", std::string("ab \0", 4), [](a_dynb* b) { return dynb_trim(b) == 2; }, "ab",
         false},
        {"trim only blanks", "   ", [](a_dynb* b) { return dynb_trim(b) == 0; }, "", false},
        {"trim keeps inner blank", "a b", [](a_dynb* b) { return dynb_trim(b) == 3; }, "a b", false},
        {"trim_left", "  ab ", [](a_dynb* b) { return dynb_trim_left(b) == 2; }, "ab ", false},
        {"trim_left only blanks", "    ", [](a_dynb* b) { return dynb_trim_left(b) == 4; }, "", false},
        {"pad", "ab", [](a_dynb* b) { return dynb_pad(b, 5); }, "ab   ", false},
        {"pad narrower", "ab", [](a_dynb* b) { return dynb_pad(b, 1); }, "ab", false},
        {"append own bytes", "abcdefghijklm",
         [](a_dynb* b) { return dynb_appbuf(b, 13, b->data) && dynb_appbuf(b, 26, b->data); },
         "abcdefghijklmabcdefghijklmabcdefghijklmabcdefghijklm", false},
        {"append own text", "abcdefghijkl",
         [](a_dynb* b) { return dynb_null(b) && dynb_appstr(b, b->data + 6); }, "abcdefghijklghijkl", true},
        {"insert own text", "abcdefghijkl",
         [](a_dynb* b) { return dynb_null(b) && dynb_insstr(b, 2, b->data + 6); }, "abghijklcdefghijkl",
         false},
    };
    // The "own" cases pass a pointer into the buffer itself while it has to grow: 13 + 13 = 26
    // bytes do not fit in 14, so the block may move before the copy. "insert own text" also opens
    // its gap at 2, below the source at 6, which shifts the source. A copy from the old address
    // would then read the wrong bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a_dynb b{};
        if (!c.start.empty()) {
            ASSERT_NE(dynb_appbuf(&b, uint32_t(c.start.size()), c.start.data()), nullptr);
        }
        EXPECT_TRUE(c.op(&b));
        EXPECT_EQ(contents(b), c.want);
        // False in the table means that the byte is not checked, not that it is non-zero; nothing
        // past the length is defined unless a terminator was written.
        if (c.terminated) {
            ASSERT_LT(b.length, b.capacity);
            EXPECT_EQ(b.data[b.length], 0);
        }
        dynb_fini(&b);
    }
}

TEST(Dynb, ChopStealAndFini) {
    Dynb d("hello world");
    ASSERT_EQ(d.b.capacity, 14u);
    // A chop sizes the block exactly, off the usual steps: 11 bytes in 14 become 5 in 5. The
    // buffer is then full, so the next append has to grow it.
    ASSERT_TRUE(dynb_chop(&d.b, 5));
    EXPECT_EQ(d.b.capacity, 5u);
    EXPECT_EQ(contents(d.b), "hello");
    ASSERT_NE(dynb_appchr(&d.b, '!'), nullptr);
    char* p = dynb_steal(&d.b);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 6), "hello!");
    EXPECT_EQ(d.b.data, nullptr);
    EXPECT_EQ(d.b.length, 0u);
    EXPECT_EQ(d.b.capacity, 0u);
    // dynb_steal handed the block to the caller and zeroed the record, so the destructor of d will
    // not release it.
    ut_free(p);

    // Chop to zero releases; the record is reusable.
    ASSERT_TRUE(dynb_appstr(&d.b, "x"));
    ASSERT_TRUE(dynb_chop(&d.b, 0));
    EXPECT_EQ(d.b.data, nullptr);
    EXPECT_EQ(d.b.capacity, 0u);
    ASSERT_TRUE(dynb_appstr(&d.b, "again"));
    EXPECT_EQ(contents(d.b), "again");

    // Stealing a buffer emptied by a delete still releases the block (ASan sees a leak otherwise).
    ASSERT_TRUE(dynb_delete(&d.b, 0, d.b.length));
    EXPECT_EQ(dynb_steal(&d.b), nullptr);
    EXPECT_EQ(d.b.data, nullptr);
}

struct Pair {
    uint32_t a, b;
};

TEST(Dynb, ElementFormsCountElements) {
    a_dynb b{};
    for (uint32_t i = 0; i < 10; ++i) {
        auto* e = static_cast<Pair*>(dynb_extend_el(&b, 1, sizeof(Pair)));
        ASSERT_NE(e, nullptr);
        *e = {i, i * i};
    }
    EXPECT_EQ(b.length, 10u);
    EXPECT_EQ(b.capacity, 94u / sizeof(Pair));  // 80 bytes needed, 94-byte block
    // The capacity is 11 elements here (94 / 8, rounded down), so 10 + 2 = 12 forces a growth as
    // well as a shift: elements 3 to 9 move up by two.
    auto* gap = static_cast<Pair*>(dynb_insert_el(&b, 3, 2, sizeof(Pair)));
    ASSERT_NE(gap, nullptr);
    gap[0] = {100, 0};
    gap[1] = {101, 0};
    ASSERT_TRUE(dynb_delete_el(&b, 0, 1, sizeof(Pair)));
    const uint32_t want[] = {1, 2, 100, 101, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(b.length, std::size(want));
    auto* all = reinterpret_cast<Pair*>(b.data);
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(all[i].a, want[i]) << i;
    EXPECT_EQ(all[10].b, 81u);
    EXPECT_EQ(dynb_extend_el(&b, 1, 0), nullptr);
    EXPECT_FALSE(dynb_delete_el(&b, 5, 7, sizeof(Pair)));  // past the end
    EXPECT_EQ(b.length, std::size(want));
    dynb_fini(&b);
}

TEST(Dynb, ForeachVisitsEachStepAndReturnsLastResult) {
    Dynb d("abcdefg");
    // A lambda without captures converts to the plain function pointer that dynb_foreach takes, so
    // the text it builds must be static. It is cleared because a static outlives one run of the
    // test.
    static std::string seen;
    seen.clear();
    auto fn = [](a_dynb*, void* item) {
        seen += *static_cast<char*>(item);
        return int(*static_cast<char*>(item));
    };
    EXPECT_EQ(dynb_foreach(&d.b, 3, fn), 'g');
    EXPECT_EQ(seen, "adg");
    EXPECT_EQ(dynb_foreach(&d.b, 0, fn), 0);  // a zero step would never end
}

// Every growing operation, run on an exhausted heap: the buffer keeps its block, length
// and contents, and the call says it failed.
TEST(Dynb, FailedGrowthKeepsTheBufferAndSaysSo) {
    const struct {
        const char* name;
        std::function<bool(a_dynb*)> fails;  // true when the call reported failure
    } cases[] = {
        {"add", [](a_dynb* b) { return dynb_add(b, 1) == nullptr; }},
        {"extend", [](a_dynb* b) { return dynb_extend(b, 5) == nullptr; }},
        {"appbuf", [](a_dynb* b) { return dynb_appbuf(b, 3, "xyz") == nullptr; }},
        {"appbuf own", [](a_dynb* b) { return dynb_appbuf(b, 14, b->data) == nullptr; }},
        {"appstr", [](a_dynb* b) { return !dynb_appstr(b, "x"); }},
        {"appchr", [](a_dynb* b) { return dynb_appchr(b, 'x') == nullptr; }},
        {"null", [](a_dynb* b) { return !dynb_null(b); }},
        {"insert", [](a_dynb* b) { return dynb_insert(b, 3, 1) == nullptr; }},
        {"insstr", [](a_dynb* b) { return !dynb_insstr(b, 0, "x"); }},
        {"insstr own", [](a_dynb* b) { return !dynb_insstr(b, 0, b->data + 6); }},
        {"quote", [](a_dynb* b) { return !dynb_quote(b, '\''); }},
        {"pad", [](a_dynb* b) { return !dynb_pad(b, 20); }},
        {"chop", [](a_dynb* b) { return !dynb_chop(b, 40); }},
        {"extend_el", [](a_dynb* b) { return dynb_extend_el(b, 1, 1) == nullptr; }},
        {"insert_el", [](a_dynb* b) { return dynb_insert_el(b, 0, 1, 1) == nullptr; }},
    };
    // Exactly the 14-byte first block; the inner zero byte ends the text that "own" cases take.
    const std::string full("abcdefghij\0lmn", 14);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a_dynb b{};
        ASSERT_TRUE(dynb_appbuf(&b, uint32_t(full.size()), full.data()));
        // With 14 of 14 bytes in use there is no spare room, so even one byte, or the terminator
        // of dynb_null, has to come from the heap.
        ASSERT_EQ(b.capacity, b.length);
        const char* block = b.data;
        {
            testkit::HeapFault fault(0, -1);
            testkit::FatalCapture fatal;
            EXPECT_TRUE(c.fails(&b));
            // Shows that a refusal came from a failed allocation and not from an argument check
            // before it.
            EXPECT_GE(fault.failures(), 1);
        }
        // The pointer comparison catches a block replaced on failure. The contents, compared
        // below, catch work done too early, such as a gap opened or an opening quote written
        // before the growth was known to succeed.
        EXPECT_EQ(b.data, block);
        EXPECT_EQ(b.capacity, 14u);
        EXPECT_EQ(contents(b), full);
        // Still usable once memory is back.
        EXPECT_TRUE(dynb_appstr(&b, "!"));
        EXPECT_EQ(contents(b), full + "!");
        dynb_fini(&b);
    }
}

TEST(Dynb, StealHandsOverTheWholeBlockWhenTrimmingFails) {
    a_dynb b{};
    ASSERT_TRUE(dynb_appstr(&b, "abc"));
    char* p;
    {
        testkit::HeapFault fault(0, -1);
        testkit::FatalCapture fatal;
        p = dynb_steal(&b);
    }
    ASSERT_NE(p, nullptr);
    // Shrinking the 14-byte block to the 3 bytes in use would cut off the terminator. With that
    // refused, the caller gets the whole block, and the zero byte written by dynb_appstr still
    // ends the text.
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(b.data, nullptr);
    ut_free(p);
}

TEST(Dynb, RefusesOffsetsOutsideAndSizesOf4GiB) {
    // Local storage that does not come from the memory layer, so a refusal must happen before the
    // block is reallocated, and dynb_fini must not be called on the record.
    char small[16] = "abcdefghijklmno";
    // A record that claims to be nearly 4 GiB long: no request may wrap or touch memory.
    const struct {
        const char* name;
        // The large values make 32-bit sums look harmless: 0xFFFFFFF0 + 0x20 wraps to 0x10, and
        // 0xFFFFFFF0 + 0xFFFFFFFF wraps to 0xFFFFFFEF, just below the capacity. Likewise
        // 0x20000000 elements of 16 bytes are 8 GiB, which wraps to 0.
        uint32_t length;
        std::function<bool(a_dynb*)> refused;
    } cases[] = {
        {"extend past 4 GiB", 0xFFFFFFF0u, [](a_dynb* b) { return dynb_extend(b, 0x20) == nullptr; }},
        {"extend to the last byte", 0xFFFFFFF0u, [](a_dynb* b) { return dynb_extend(b, 0xF) == nullptr; }},
        {"add wrapping 32 bits", 0xFFFFFFF0u, [](a_dynb* b) { return dynb_add(b, 0xFFFFFFFFu) == nullptr; }},
        {"quote past 4 GiB", 0xFFFFFFFEu, [](a_dynb* b) { return !dynb_quote(b, 'x'); }},
        {"insert past 4 GiB", 0xFFFFFFFEu, [](a_dynb* b) { return dynb_insert(b, 0, 2) == nullptr; }},
        {"elements past 4 GiB", 0x10000000u,
         [](a_dynb* b) { return dynb_extend_el(b, 0x10000000u, 16) == nullptr; }},
        {"element count wraps", 0xFFFFFFF0u, [](a_dynb* b) { return dynb_extend_el(b, 0x20, 1) == nullptr; }},
        {"insert beyond length", 4, [](a_dynb* b) { return dynb_insert(b, 5, 1) == nullptr; }},
        {"insstr beyond length", 4, [](a_dynb* b) { return !dynb_insstr(b, 5, "x"); }},
        {"delete beyond length", 4, [](a_dynb* b) { return !dynb_delete(b, 5, 0); }},
        {"delete too many", 4, [](a_dynb* b) { return !dynb_delete(b, 2, 3); }},
        {"insert_el beyond length", 4, [](a_dynb* b) { return dynb_insert_el(b, 5, 1, 2) == nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A length above 16 gets an equal capacity, so the record counts as full. A short one gets
        // 16, the real size of the array, leaving room, so that the offset or count itself must
        // cause the refusal.
        a_dynb b{c.length, c.length > 16 ? c.length : 16, small};
        EXPECT_TRUE(c.refused(&b));
        EXPECT_EQ(b.length, c.length);
        EXPECT_EQ(b.data, small);
        EXPECT_STREQ(small, "abcdefghijklmno");
    }
}

}  // namespace
