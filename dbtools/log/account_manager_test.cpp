/*
 * Checks the account table through its public calls: ordering, duplicates, the active account and
 * growth. Each test starts with an empty table and an empty list of callback codes. Data pointers
 * are made from integers and are compared but not dereferenced.
 */
#include "dbtools/log/account_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testkit/heap_fault.h"

namespace {

// The callback is a plain function pointer without a context argument, so the codes have to be
// collected in a global.
std::vector<int> g_codes;
void record(int code) {
    g_codes.push_back(code);
}

void* tag(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}

// Walks by index until activateAccountByIndex gives 0. This moves the active account and leaves
// the last one active.
std::vector<unsigned> ids_in_order(AccountManager& m) {
    std::vector<unsigned> ids;
    for (unsigned i = 0; m.activateAccountByIndex(i); ++i) ids.push_back(m.getActiveId());
    return ids;
}

class Accounts : public ::testing::Test {
  protected:
    void SetUp() override {
        g_codes.clear();
        m.init(record);
    }
    AccountManager m;
};

TEST_F(Accounts, KeepsIdentifiersInUnsignedOrder) {
    // The two ids with the top bit set would sort first if they were compared as signed numbers.
    for (unsigned id : {5u, 1u, 0xffffffffu, 3u, 0x80000000u}) {
        ASSERT_EQ(m.create(id, tag(id + 1)), 1);
        EXPECT_EQ(m.getActiveId(), id);  // the new account is active
    }
    EXPECT_EQ(ids_in_order(m), (std::vector<unsigned>{1, 3, 5, 0x80000000u, 0xffffffffu}));
    ASSERT_EQ(m.activateAccountByIndex(1), 1);
    EXPECT_EQ(m.getActiveId(), 3u);
    EXPECT_EQ(m.getActiveData(), tag(4));
    // An index equal to the count keeps the previous active account.
    EXPECT_EQ(m.activateAccountByIndex(5), 0);
    EXPECT_EQ(m.getActiveId(), 3u);
    EXPECT_TRUE(g_codes.empty());
}

TEST_F(Accounts, DuplicateIsReportedOnceAndActivatesTheExisting) {
    m.create(3, tag(1));
    m.create(7, tag(2));
    EXPECT_EQ(m.create(3, tag(9)), 0);
    EXPECT_EQ(g_codes, std::vector<int>{4});
    EXPECT_EQ(m.getCount(), 2u);
    EXPECT_EQ(m.getActiveId(), 3u);
    // The data of the first insertion is kept, and tag(9) is not stored.
    EXPECT_EQ(m.getActiveData(), tag(1));
}

TEST_F(Accounts, ActiveAccountFollowsLookupsAndRemovals) {
    for (unsigned id : {10u, 20u, 30u}) m.create(id, tag(id));
    m.activateAccount(20);
    m.setLogGenDetails(tag(77));
    EXPECT_EQ(m.getLogGenDetails(), tag(77));
    m.activateAccount(25);  // absent: nothing is active
    EXPECT_EQ(m.getLogGenDetails(), nullptr);
    m.setLogGenDetails(tag(1));  // ignored without an active account
    EXPECT_EQ(m.accountExists(20), 1);
    EXPECT_EQ(m.accountExists(25), 0);
    m.activateAccount(20);
    // The details stayed with account 20 while nothing was active.
    EXPECT_EQ(m.getLogGenDetails(), tag(77));
    EXPECT_EQ(m.destroyActive(), tag(20));
    EXPECT_EQ(m.getLogGenDetails(), nullptr);
    EXPECT_EQ(m.destroyActive(), nullptr);  // nothing active: nothing removed
    EXPECT_EQ(ids_in_order(m), (std::vector<unsigned>{10, 30}));
    // Emptying the table the way callers do.
    std::vector<void*> released;
    while (!m.isEmpty()) {
        m.activateFirstAccount();
        released.push_back(m.destroyActive());
    }
    EXPECT_EQ(released, (std::vector<void*>{tag(10), tag(30)}));
    m.activateFirstAccount();
    EXPECT_EQ(m.getActiveData(), nullptr);
}

TEST_F(Accounts, GrowsPastTheReservedRoomAndReportsAFailedGrowth) {
    // Descending ids make each insertion go to the front and shift the whole table. The room grows
    // from 1024 to 2048 and then 4096.
    for (unsigned id = 0; id < 3000; ++id) ASSERT_EQ(m.create(2999 - id, tag(id)), 1);
    EXPECT_EQ(m.getCount(), 3000u);
    ASSERT_EQ(m.activateAccountByIndex(2999), 1);
    EXPECT_EQ(m.getActiveId(), 2999u);
    while (m.getCount() < 4096) m.create(m.getCount(), nullptr);
    {
        testkit::HeapFault fault;
        // All 4096 places are taken, so this insertion must allocate, and it fails while the fault
        // object lives.
        EXPECT_EQ(m.create(5000, tag(1)), 0);
    }
    EXPECT_EQ(g_codes, std::vector<int>{4});
    EXPECT_EQ(m.getCount(), 4096u);
    EXPECT_EQ(m.accountExists(5000), 0);
    // After the fault has ended the same insertion succeeds, which shows that the failed attempt
    // left the table usable.
    EXPECT_EQ(m.create(5000, tag(1)), 1);
}

}  // namespace
