/*
 * Tests both bit sets on storage size, iteration, algebra, comparison and behaviour when memory
 * runs out. The two members helpers turn a set into a sorted vector through its own iteration, so
 * most comparisons exercise iteration as well. BitSet algebra is also checked number by number
 * against a simple list model, because a complemented set has members beyond what iteration
 * visits. The failure tests build their operands first and then create a HeapFault, which lasts to
 * the end of its scope.
 */
#include "utils/containers/bitset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testkit/heap_fault.h"

namespace {

// Lists members within the stored words. For a complemented set the result therefore depends on
// its size and is not the full membership.
std::vector<uint32_t> members(const BitSet& s) {
    std::vector<uint32_t> out;
    uint32_t pos;
    s.initLoopPos(pos);
    while (s.nextSetBit(pos)) out.push_back(pos);
    return out;
}

// A set of `room` numbers: `listed` are its members, or with `complement` its only non-members.
void fill(BitSet& s, const std::vector<uint32_t>& listed, bool complement) {
    // The flip comes first because clear works against the current flag: clearing x in a plain
    // empty set and flipping afterwards would make x a member. The set must arrive empty and
    // plain.
    if (complement) s.notSelf();
    for (uint32_t x : listed) complement ? s.clear(x) : s.set(x);
}

bool listed_in(const std::vector<uint32_t>& v, uint32_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(BitSet, GrowsInPairsOfWords) {
    const struct {
        unsigned room;
        int set;  // -1: none
        // Expected words after the optional set. Number 63 still fits the first pair, 64 needs a
        // second, and 200 needs 2 * (264 / 64) = 8 words.
        uint32_t words;
    } cases[] = {{0, -1, 0}, {1, -1, 2}, {64, -1, 2}, {65, -1, 4},
                 {1, 63, 2}, {1, 64, 4}, {0, 0, 2},   {0, 200, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.room << " set " << c.set);
        BitSet s(c.room);
        if (c.set >= 0) {
            EXPECT_TRUE(s.set(uint32_t(c.set)));
            EXPECT_TRUE(s.isSet(uint32_t(c.set)));
        }
        EXPECT_EQ(s.wordCount(), c.words);
        EXPECT_FALSE(s.error());
    }
    BitSet d;
    EXPECT_EQ(d.wordCount(), 2u);
}

TEST(BitSet, ComplementOfEmptySet) {
    BitSet s;
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.notSelf(), 1u);
    EXPECT_TRUE(s.isSet(1000));  // beyond the stored words
    EXPECT_TRUE(s.isSet(0));
    // The stored words are zero, which under the flag means 64 members.
    EXPECT_FALSE(s.isEmpty());
    std::vector<uint32_t> want(64);
    for (uint32_t i = 0; i < 64; ++i) want[i] = i;
    EXPECT_EQ(members(s), want);
    // 63 is the last stored number, so the search fails and leaves pos at the number of stored
    // bits, 2 * 32.
    uint32_t pos = 63;
    EXPECT_FALSE(s.nextSetBit(pos));
    EXPECT_EQ(pos, 64u);

    s.clear(5);
    EXPECT_FALSE(s.isSet(5));
    EXPECT_EQ(members(s).size(), 63u);
    // Resets the flag along with the words, so 1000 is no longer a member, but keeps the storage.
    s.clearSet();
    EXPECT_TRUE(s.isEmpty());
    EXPECT_FALSE(s.isSet(1000));
    EXPECT_EQ(s.wordCount(), 2u);
}

TEST(BitSet, IterationInRisingOrder) {
    // The literal must be 0u: a plain 0 converts equally well to unsigned and to a null BitSet
    // pointer, and the call would be ambiguous.
    BitSet s(0u);
    // Added out of order, with values on both sides of the word borders at 32 and 64.
    for (uint32_t x : {300u, 31u, 32u, 0u, 63u, 64u}) s.set(x);
    EXPECT_EQ(members(s), (std::vector<uint32_t>{0, 31, 32, 63, 64, 300}));
    BitSet empty(0u);
    uint32_t pos;
    empty.initLoopPos(pos);
    EXPECT_FALSE(empty.nextSetBit(pos));
    // With no words the end position is 0 * 32 = 0, so pos alone does not tell a found 0 from the
    // end; the return value does.
    EXPECT_EQ(pos, 0u);
}

// Every combination of complemented and plain operands of different sizes, checked
// number by number (beyond the stored words too) against plain set logic.
TEST(BitSet, AlgebraMatchesSetLogic) {
    enum Op { And, Or, Minus };
    const struct {
        const char* name;
        unsigned a_room;
        std::vector<uint32_t> a;
        bool a_comp;
        unsigned b_room;
        std::vector<uint32_t> b;
        bool b_comp;
        Op op;
        // The flag decides membership beyond the stored words, so it is checked separately from
        // the numbers.
        uint32_t want_comp;
    } cases[] = {
        {"{1} or not{1,2}", 1, {1}, false, 1, {1, 2}, true, Or, 1},
        {"{1,3,5} minus not{3}", 1, {1, 3, 5}, false, 1, {3}, true, Minus, 0},
        {"not{3} minus {1,3,5}", 1, {3}, true, 1, {1, 3, 5}, false, Minus, 1},
        {"small and large", 1, {1, 2, 60}, false, 256, {2, 60, 200}, false, And, 0},
        {"large and small complement", 256, {1, 2, 200}, false, 1, {2}, true, And, 0},
        {"not and not", 64, {4, 9}, true, 200, {9, 150}, true, And, 1},
        {"not or not", 64, {4, 9}, true, 200, {9, 150}, true, Or, 1},
        {"small or large", 1, {7}, false, 300, {299}, false, Or, 0},
        {"small minus large", 1, {7, 8}, false, 300, {8, 299}, false, Minus, 0},
        {"small not minus large", 1, {7}, true, 300, {8, 299}, false, Minus, 1},
        {"large minus small not", 300, {7, 250}, false, 1, {7}, true, Minus, 0},
        {"not minus not", 1, {7}, true, 300, {8, 250}, true, Minus, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BitSet a(c.a_room), b(c.b_room);
        fill(a, c.a, c.a_comp);
        fill(b, c.b, c.b_comp);
        uint32_t b_words = b.wordCount();
        switch (c.op) {
            case And:
                a.andWith(&b);
                break;
            case Or:
                a.orWith(&b);
                break;
            case Minus:
                a.remove(&b);
                break;
        }
        ASSERT_FALSE(a.error());
        EXPECT_EQ(a.complement(), c.want_comp);
        if (c.op == Minus) {
            EXPECT_EQ(b.wordCount(), b_words) << "a difference leaves the other set alone";
        }
        // The largest room here, 300, takes 10 words or 320 bits, so the numbers from 320 up are
        // answered by the flag alone.
        for (uint32_t i = 0; i < 400; ++i) {
            // The model: a number is a member when being listed differs from being complemented.
            bool in_a = listed_in(c.a, i) != c.a_comp, in_b = listed_in(c.b, i) != c.b_comp;
            bool want = c.op == And ? (in_a && in_b) : c.op == Or ? (in_a || in_b) : (in_a && !in_b);
            ASSERT_EQ(a.isSet(i), want) << i;
        }
    }
}

TEST(BitSet, SameAndCopy) {
    BitSet one(1), big(500), comp(1);
    one.set(1);
    big.set(1);
    fill(comp, {1}, true);
    // Sizes differ at first, 2 words against 16; the comparison grows the shorter set, which the
    // next line confirms.
    EXPECT_TRUE(one.isSame(&big));
    EXPECT_EQ(one.wordCount(), big.wordCount());  // equalised
    EXPECT_FALSE(one.isSame(&comp));
    big.set(400);
    EXPECT_FALSE(one.isSame(&big));

    BitSet copy(&comp);
    EXPECT_TRUE(copy.isSame(&comp));
    EXPECT_FALSE(copy.isSet(1));
    EXPECT_TRUE(copy.isSet(2));
    // The copy is complemented, so this clears a stored bit in it; a shared array would make 1 a
    // member of comp too.
    copy.set(1);
    EXPECT_FALSE(comp.isSet(1)) << "the copy owns its words";
}

TEST(BitSet, FailedGrowthKeepsMembersAndStopsChanges) {
    BitSet s(1), other(1);
    s.set(1);
    s.set(5);
    other.set(5);
    {
        testkit::HeapFault fault(0, -1);
        testkit::FatalCapture fatal;
        // The set has 2 words and number 100 needs 4, so this call has to grow.
        EXPECT_FALSE(s.set(100));
        // The source is already in error and the copy takes over that state, so this copy would be
        // in error even with a working heap.
        BitSet copy(&s);
        EXPECT_TRUE(copy.error());
        BitSet fresh(10);
        EXPECT_TRUE(fresh.error());
    }
    // The fault has ended, yet the error stays: it belongs to the set and not to the heap.
    EXPECT_TRUE(s.error());
    EXPECT_FALSE(s.isSet(100));
    EXPECT_EQ(members(s), (std::vector<uint32_t>{1, 5}));
    EXPECT_FALSE(s.set(2)) << "no change once in error, even without growth";
    EXPECT_FALSE(s.isSet(2));
    // A real intersection with {5} would drop 1, so finding 1 afterwards shows that nothing was
    // done.
    s.andWith(&other);
    EXPECT_TRUE(s.isSet(1));
    EXPECT_FALSE(s.isSame(&other));
    // An error in either operand blocks the operation, so the healthy set does not pick up 1.
    other.orWith(&s);
    EXPECT_FALSE(other.isSet(1));
}

// ---- a_set ----

std::vector<uint32_t> members(const a_set* s) {
    std::vector<uint32_t> out;
    uint32_t e;
    // e is read only after a successful call, and each next search starts from the member found
    // last.
    for (bool more = SetFirstElement(s, &e); more; more = SetNextElement(s, &e)) out.push_back(e);
    return out;
}

// Starts with room for 0 to `room` and lets SetAddElement grow the set, taking its result each
// time because growth may fail and release the set.
a_set* make(std::initializer_list<uint32_t> xs, uint32_t room = 0) {
    a_set* s = SetEmpty(room);
    for (uint32_t x : xs) s = SetAddElement(s, x);
    return s;
}

TEST(ASet, ShapesOfNewSets) {
    // A null set is created on the first add, sized for the element: 40 / 32 + 1 = 2 words.
    a_set* s = SetAddElement(nullptr, 40);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->count, 2u);
    EXPECT_EQ(members(s), std::vector<uint32_t>{40});
    SetFree(s);

    const struct { uint32_t n, words; } full[] = {{0, 1}, {31, 1}, {32, 2}, {100, 4}};
    for (const auto& c : full) {
        a_set* f = SetFull(c.n);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->count, c.words) << c.n;
        // SetFull fills whole words, so n = 32 gives 64 members, not 33.
        EXPECT_EQ(members(f).size(), c.words * 32) << "whole words are full";
        SetFree(f);
    }
    SetFree(nullptr);
}

TEST(ASet, Algebra) {
    using V = std::vector<uint32_t>;
    const struct {
        const char* name;
        a_set* (*op)(a_set*, const a_set*);
        std::initializer_list<uint32_t> a;
        uint32_t a_room;
        std::initializer_list<uint32_t> b;
        uint32_t b_room;
        V want;
    } cases[] = {
        {"and", SetAnd, {1, 2, 40}, 0, {2, 40, 41}, 0, {2, 40}},
        {"and shorter b", SetAnd, {1, 2, 90}, 0, {2}, 0, {2}},
        {"or", SetOr, {1}, 0, {100}, 0, {1, 100}},
        {"or shorter b", SetOr, {1, 100}, 0, {2}, 0, {1, 2, 100}},
        {"difference", SetDifference, {1, 2, 100}, 0, {2, 3}, 0, {1, 100}},
        {"difference longer b", SetDifference, {1, 2}, 0, {2, 300}, 0, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a_set* a = make(c.a, c.a_room);
        a_set* b = make(c.b, c.b_room);
        // The operation changes or replaces a but only reads b, so the result and b are freed
        // separately.
        a = c.op(a, b);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(members(a), c.want);
        SetFree(a);
        SetFree(b);
    }

    // Null operands.
    a_set* a = make({3});
    EXPECT_EQ(SetAnd(nullptr, a), nullptr);
    EXPECT_EQ(SetOr(a, nullptr), a);
    EXPECT_EQ(SetDifference(a, nullptr), a);
    a_set* dup = SetOr(nullptr, a);
    ASSERT_NE(dup, nullptr);
    ASSERT_NE(dup, a);
    EXPECT_EQ(members(dup), V{3});
    // Intersecting with null empties the set in place, so this comes after the checks that need a
    // to hold 3.
    EXPECT_EQ(SetAnd(a, nullptr), a);
    EXPECT_TRUE(SetIsEmpty(a));
    SetFree(a);
    SetFree(dup);
}

TEST(ASet, Predicates) {
    a_set* one = make({1});
    a_set* one_long = make({1}, 95);
    a_set* two = make({1, 70});
    a_set* empty = SetEmpty(200);
    EXPECT_EQ(one_long->count, 3u);
    const struct {
        const char* name;
        // The results are computed while the table is built, before the removals further down
        // change `two`.
        bool got, want;
    } cases[] = {
        {"same despite length", SetIsSame(one, one_long), true},
        {"same reversed", SetIsSame(one_long, one), true},
        {"extra word differs", SetIsSame(one, two), false},
        {"null same as empty", SetIsSame(nullptr, empty), true},
        {"null not same as set", SetIsSame(one, nullptr), false},
        {"disjoint", SetIsDisjoint(one, empty), true},
        {"not disjoint", SetIsDisjoint(two, one_long), false},
        {"empty", SetIsEmpty(empty), true},
        {"null empty", SetIsEmpty(nullptr), true},
        {"element", SetIsElement(two, 70), true},
        {"beyond words", SetIsElement(two, 5000), false},
        {"null element", SetIsElement(nullptr, 0), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    SetRemoveElement(two, 70);
    // A number beyond the words cannot be a member, so removal does nothing and does not grow the
    // set.
    SetRemoveElement(two, 5000);
    SetRemoveElement(nullptr, 1);
    EXPECT_EQ(members(two), std::vector<uint32_t>{1});
    uint32_t e = 0;
    EXPECT_FALSE(SetFirstElement(empty, &e));
    EXPECT_FALSE(SetNextElement(nullptr, &e));

    a_set* d = SetDuplicate(empty);
    ASSERT_NE(d, nullptr);
    // The source has room for 0 to 200, which is 7 words; an empty set shrinks to one word when
    // copied.
    EXPECT_EQ(d->count, 1u);
    SetFree(d);
    d = SetDuplicate(one_long);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->words, one_long->words);
    EXPECT_TRUE(SetIsSame(d, one_long));
    SetFree(d);
    for (a_set* s : {one, one_long, two, empty}) SetFree(s);
}

// Growth failures release the whole set (the caller replaces its pointer with null).
TEST(ASet, FailedGrowthReleasesTheSet) {
    const struct {
        const char* name;
        a_set* (*grow)(a_set*, const a_set*);
    } cases[] = {
        {"add", [](a_set* s, const a_set*) { return SetAddElement(s, 1000); }},
        {"or", [](a_set* s, const a_set* big) { return SetOr(s, big); }},
    };
    // Built while the heap still works. Its 32 words exceed the one word of s, so the union must
    // grow s.
    a_set* big = SetFull(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a_set* s = make({1, 2});
        testkit::FatalCapture fatal;
        // Created after s, and destroyed at the end of each round, so the next make can allocate
        // again.
        testkit::HeapFault fault(0, -1);
        EXPECT_EQ(c.grow(s, big), nullptr);  // ASan reports a leak if s survived
    }
    SetFree(big);
    testkit::FatalCapture fatal;
    testkit::HeapFault fault(0, -1);
    EXPECT_EQ(SetEmpty(10), nullptr);
    // Creating the set fails inside the add, which must return null before touching any words.
    EXPECT_EQ(SetAddElement(nullptr, 3), nullptr);
}

}  // namespace
