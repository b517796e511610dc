/*
 * Tests the link rings with an element type that counts its destructions and a list that reads
 * itself out in both directions. The cases cover order after inserting, moving and unlinking, a
 * list destroyed before its elements, and a refused allocation. The destruction count is static,
 * so the cases that check it reset it first.
 */
#include "utils/containers/list_base.h"

#include <gtest/gtest.h>

#include <vector>

#include "testkit/heap_fault.h"

namespace {

struct Item : c_utils_link {
    explicit Item(int v) : value(v) {}
    int value;
    static int destroyed;
    ~Item() override { ++destroyed; }
};
int Item::destroyed = 0;

// The two walks check the next and prev pointers separately: a wrong pointer in one direction
// could leave the other walk correct.
struct ItemList : c_utils_list_base {
    std::vector<int> values() const {
        std::vector<int> out;
        for (c_utils_link* l = first(); l; l = next(l)) out.push_back(static_cast<Item*>(l)->value);
        return out;
    }
    std::vector<int> backwards() const {
        std::vector<int> out;
        for (c_utils_link* l = last(); l; l = prev(l)) out.push_back(static_cast<Item*>(l)->value);
        return out;
    }
};

TEST(ListBase, LinksKeepOrderAndUnlinkOnDestruction) {
    ItemList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.first(), nullptr);
    Item a(1), b(2), c(3);
    EXPECT_FALSE(a.linked());
    list.append(&b);
    list.append(&c);
    list.prepend(&a);
    EXPECT_EQ(list.values(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.backwards(), (std::vector<int>{3, 2, 1}));
    {
        Item d(4);
        d.insert_before(&c);
        EXPECT_EQ(list.values(), (std::vector<int>{1, 2, 4, 3}));
    }  // destroyed: unlinks itself
    EXPECT_EQ(list.values(), (std::vector<int>{1, 2, 3}));
    // Moving a linked element takes it out of its old place first.
    a.insert_after(&c);
    EXPECT_EQ(list.values(), (std::vector<int>{2, 3, 1}));
    b.unlink();
    EXPECT_FALSE(b.linked());
    EXPECT_FALSE(list.contains(&b));
    EXPECT_TRUE(list.contains(&a));
    EXPECT_EQ(list.values(), (std::vector<int>{3, 1}));
    c.unlink();
    a.unlink();
    EXPECT_TRUE(list.empty());
}

TEST(ListBase, DestroyingAListLeavesItsElements) {
    Item::destroyed = 0;
    Item* a = new Item(1);
    Item* b = new Item(2);
    ASSERT_TRUE(a && b);
    {
        ItemList list;
        list.append(a);
        list.append(b);
    }
    EXPECT_EQ(Item::destroyed, 0);
    // The elements still form a ring of their own and can be deleted one by one.
    EXPECT_EQ(a->next(), b);
    // Both neighbours of a are b by now, so its destructor points both of b's fields back at b.
    delete a;
    EXPECT_FALSE(b->linked());
    delete b;
    EXPECT_EQ(Item::destroyed, 2);
}

TEST(ListBase, AllocationFailureGivesNull) {
    testkit::FatalCapture quiet;
    testkit::HeapFault fault;
    Item::destroyed = 0;
    // The class's operator new is noexcept, so a null result skips the constructor and becomes the
    // value of the whole expression.
    Item* item = new Item(1);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(Item::destroyed, 0);
}

}  // namespace
