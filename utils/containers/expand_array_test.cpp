/*
 * Checks capacities, stored pointers, iteration order and behaviour on an exhausted heap for the
 * pointer array, the stack built on it, the queue and the value stack. Pointers come from a fixed
 * array of ints and serve as distinct addresses. Failures are provoked inside inner scopes, after
 * which the tests check that earlier entries can still be reached.
 */
#include "utils/containers/expand_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/heap_fault.h"

namespace {

// The ints are never read; their addresses tell entries apart. P takes 0 to 199, hence the i % 200
// for larger indexes.
int cells[200];
void* P(int k) {
    return &cells[k];
}

// Collects occupied indexes in the order visited. pos must be set by initLoopPos first, and
// nextEntry then moves it on, so at(pos) has to give the same pointer.
std::vector<uint32_t> entries(const ExpandingArray& a) {
    std::vector<uint32_t> out;
    uint32_t pos;
    a.initLoopPos(pos);
    for (void* p = a.nextEntry(pos); p != nullptr; p = a.nextEntry(pos)) {
        EXPECT_EQ(p, a.at(pos));
        out.push_back(pos);
    }
    return out;
}

TEST(ExpandingArray, CapacityFollowsTheIndexAsked) {
    // Capacity is 1.6 times the index, cut to a whole number, and at least 30: index 20 gives 32.
    // Index 28 still fits in 30 since 29 < 30, but index 29 does not, and 29 * 1.6 = 46.4 gives
    // 46.
    const struct {
        unsigned room;
        std::vector<uint32_t> adds;
        uint32_t capacity;
    } cases[] = {
        {0, {}, 0},       {0, {0}, 30}, {0, {19}, 30},  {0, {20}, 32},     {0, {0, 28}, 30},
        {0, {0, 29}, 46}, {5, {}, 30},  {100, {}, 160}, {0, {1000}, 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "room " << c.room << " adds " << c.adds.size());
        ExpandingArray a(c.room);
        for (uint32_t i : c.adds) {
            EXPECT_EQ(a.add(i, P(i % 200)), nullptr);
            EXPECT_EQ(a.at(i), P(i % 200));
        }
        EXPECT_EQ(a.capacity(), c.capacity);
        EXPECT_FALSE(a.error());
    }
}

TEST(ExpandingArray, LastSlotIsNeverUsable) {
    ExpandingArray a(0);
    a.add(0, P(0));
    ASSERT_EQ(a.capacity(), 30u);
    EXPECT_EQ(a.at(28), nullptr);
    EXPECT_EQ(a.at(29), nullptr);
    EXPECT_EQ(a.remove(29), nullptr);
    // In 32 bits this index plus 1 would wrap to 0 and seem to be within the capacity.
    EXPECT_EQ(a.at(0xFFFFFFFFu), nullptr);
    a.add(28, P(28));
    EXPECT_EQ(a.at(28), P(28));
    EXPECT_EQ(a.capacity(), 30u);
}

TEST(ExpandingArray, StoreReplaceRemoveAndIterate) {
    ExpandingArray a(0);
    // Index 40 is stored before 7 to show that iteration follows the index and not the order of
    // storing.
    for (uint32_t i : {3u, 40u, 7u}) EXPECT_EQ(a.add(i, P(i)), nullptr);
    EXPECT_EQ(entries(a), (std::vector<uint32_t>{3, 7, 40}));

    EXPECT_EQ(a.add(7, P(8)), P(7)) << "replacing returns the old pointer";
    EXPECT_EQ(entries(a), (std::vector<uint32_t>{3, 7, 40}));
    EXPECT_EQ(a.at(7), P(8));

    EXPECT_EQ(a.remove(5), nullptr);
    EXPECT_EQ(entries(a), (std::vector<uint32_t>{3, 7, 40}));
    EXPECT_EQ(a.remove(3), P(3));
    EXPECT_FALSE(a.getEntrySet()->isSet(3));
    EXPECT_EQ(entries(a), (std::vector<uint32_t>{7, 40}));

    // Storing null empties the slot; the mark stays but iteration goes on past it.
    EXPECT_EQ(a.add(7, nullptr), P(8));
    EXPECT_TRUE(a.getEntrySet()->isSet(7));
    EXPECT_EQ(entries(a), std::vector<uint32_t>{40});
}

TEST(ExpandingArray, FailedGrowthKeepsWhatWasStored) {
    const struct {
        const char* name;
        // With 0 the slot reallocation itself fails. With 1 the slots grow to 112 for index 70 and
        // the bit set then fails, so the index is within capacity but its slot must still be null.
        int64_t skip;  // allocations that still succeed
        uint32_t index;
    } cases[] = {
        {"slots", 0, 100}, {"occupied marks", 1, 70},  // slots grow, the entry set does not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpandingArray a(0);
        a.add(1, P(1));
        a.add(20, P(20));
        {
            testkit::HeapFault fault(c.skip, -1);
            testkit::FatalCapture fatal;
            EXPECT_EQ(a.add(c.index, P(2)), nullptr);
            EXPECT_GE(fault.failures(), 1);
        }
        EXPECT_TRUE(a.error());
        EXPECT_EQ(a.at(c.index), nullptr) << "nothing stored";
        EXPECT_EQ(a.add(2, P(2)), nullptr) << "no store once in error";
        EXPECT_EQ(a.at(2), nullptr);
        EXPECT_EQ(entries(a), (std::vector<uint32_t>{1, 20}));
        EXPECT_EQ(a.remove(1), P(1));
        EXPECT_EQ(entries(a), std::vector<uint32_t>{20});
    }
}

TEST(ExpandingStack, LastInFirstOut) {
    ExpandingStack s(5);
    EXPECT_EQ(s.pop(), nullptr);
    // Fifty entries cross two growths: index 29 takes the capacity from 30 to 46, and index 45
    // takes it to 72.
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(s.push(P(k)));
    EXPECT_EQ(s.count(), 50u);
    for (int k = 49; k >= 0; --k) ASSERT_EQ(s.pop(), P(k));
    EXPECT_EQ(s.pop(), nullptr);
    EXPECT_EQ(s.count(), 0u);

    ExpandingStack full(5);  // 30 slots: index 29 needs a growth
    for (int k = 0; k < 29; ++k) ASSERT_TRUE(full.push(P(k)));
    {
        testkit::HeapFault fault(0, -1);
        testkit::FatalCapture fatal;
        EXPECT_FALSE(full.push(P(99)));
    }
    // The failed push must not count, or the next pop would look at an empty slot. Popping still
    // works although the array is now in error.
    EXPECT_EQ(full.count(), 29u);
    EXPECT_EQ(full.pop(), P(28));
}

TEST(Queue, FirstInFirstOut) {
    // The link comes first, so the address of an Item is also that of its link, and what Q_element
    // returns can be cast back.
    struct Item {
        a_q_link link;
        char name;
    };
    Item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'}, d{{}, 'd'};
    for (bool self_linked : {true, false}) {
        SCOPED_TRACE(self_linked ? "self-linked head" : "zero head");
        a_q_link head{};
        if (self_linked) head.next = head.prev = &head;
        EXPECT_EQ(Q_element(&head), nullptr);
        for (Item* it : {&a, &b, &c, &d}) Q_insert(&head, it);
        Q_remove(&c);
        std::string got;
        for (void* e = Q_element(&head); e != nullptr; e = Q_element(&head))
            got += static_cast<Item*>(e)->name;
        EXPECT_EQ(got, "abd");
        EXPECT_EQ(head.next, &head);
        EXPECT_EQ(head.prev, &head);
    }
}

TEST(UtStack, GrowsByFiveAndKeepsValuesOnFailure) {
    // A growth sets the capacity to count + 6 when count + 1 reaches it. From 1, the first push
    // gives 0 + 6 = 6 and the sixth 5 + 6 = 11; from 12, the twelfth gives 11 + 6 = 17.
    const struct {
        unsigned n;
        uint32_t capacity_after[12];  // capacity after each of 12 pushes
    } cases[] = {
        {0, {5, 5, 5, 5, 10, 10, 10, 10, 10, 15, 15, 15}},
        {1, {6, 6, 6, 6, 6, 11, 11, 11, 11, 11, 16, 16}},
        {12, {12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        ut_stack s(c.n);
        uint32_t v = 0;
        EXPECT_FALSE(s.pop(&v));
        EXPECT_FALSE(s.top(&v));
        for (uint32_t k = 0; k < 12; ++k) {
            ASSERT_TRUE(s.push(k * 10));
            EXPECT_EQ(s.capacity(), c.capacity_after[k]) << k;
        }
        ASSERT_TRUE(s.top(&v));
        EXPECT_EQ(v, 110u);
        for (uint32_t k = 12; k-- > 0;) {
            ASSERT_TRUE(s.pop(&v));
            EXPECT_EQ(v, k * 10);
        }
        EXPECT_EQ(s.count(), 0u);
    }

    ut_stack s(0);
    for (uint32_t k = 0; k < 4; ++k) s.push(k);
    {
        testkit::HeapFault fault(0, -1);
        testkit::FatalCapture fatal;
        EXPECT_FALSE(s.push(4));
        // Built while the heap is exhausted, so it has no block at all and push must refuse before
        // writing.
        ut_stack none(3);
        EXPECT_FALSE(none.push(1));
    }
    EXPECT_EQ(s.count(), 4u);
    EXPECT_EQ(s.capacity(), 5u);
    uint32_t v;
    ASSERT_TRUE(s.pop(&v));
    EXPECT_EQ(v, 3u);
    EXPECT_TRUE(s.push(7)) << "usable again once memory is back";
}

}  // namespace
