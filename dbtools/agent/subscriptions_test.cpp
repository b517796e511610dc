#include "dbtools/agent/subscriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

a_sub_row sub(uint32_t publication, const std::string& value, uint32_t user) {
    a_sub_row r;
    r.publication_id = publication;
    r.length = uint16_t(value.size());
    value.copy(r.value, sizeof r.value - 1);
    r.user_id = user;
    return r;
}

std::vector<uint32_t> members(const BitSet& s) {
    std::vector<uint32_t> out;
    uint32_t pos;
    s.initLoopPos(pos);
    while (s.nextSetBit(pos)) out.push_back(pos);
    return out;
}

struct Table {
    a_subscribe_info* t = InitSubscriptions(nullptr);
    ~Table() { FiniSubscriptions(t); }
};

// Who receives an operation of a publication with given values: the started subscribers of each
// value, of the empty value, and (as any-value receivers) those of every value.
TEST(Subscriptions, ReceiversOfValues) {
    Table table;
    ASSERT_NE(table.t, nullptr);
    const std::string long_a = std::string(60, 'p') + "a", long_b = std::string(60, 'p') + "b";
    struct Row {
        a_sub_row row;
        bool started;
    } rows[] = {{sub(1, "east", 1), true},  {sub(1, "west", 2), true},
                {sub(1, "east", 3), false}, {sub(1, "", 4), true},
                {sub(2, "east", 5), true},  {sub(1, long_a, 6), true},
                {sub(1, long_b, 7), true},  {sub(1, "Magic CURRENT REMOTE USER", 8), true}};
    for (const Row& r : rows) ASSERT_EQ(AddSubscription(table.t, r.started, &r.row), 1);
    struct Case {
        bool has_values;
        uint32_t publication;
        std::string values;
        std::vector<uint32_t> receivers, any;
    } cases[] = {
        {true, 1, "east", {1, 4}, {1, 2, 6, 7, 8}},
        {true, 1, "east  ", {1, 4}, {1, 2, 6, 7, 8}},  // trailing blanks of a value do not count
        {true, 1, "east,west", {1, 2, 4}, {1, 2, 6, 7, 8}},
        {true, 1, "north", {4}, {1, 2, 6, 7, 8}},
        {true, 1, long_a, {4, 6}, {1, 2, 6, 7, 8}},  // one long prefix, two values
        {true, 1, long_b, {4, 7}, {1, 2, 6, 7, 8}},
        {false, 1, "", {1, 2, 4, 6, 7, 8}, {}},
        {true, 2, "east", {5}, {5}},
        {true, 3, "east", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        BitSet receivers(0u), any(0u);
        ASSERT_EQ(ProcessSubscribeBy(table.t, c.has_values, c.publication, c.values.data(),
                                     uint32_t(c.values.size()), &receivers, &any),
                  1);
        EXPECT_EQ(members(receivers), c.receivers);
        EXPECT_EQ(members(any), c.any);
    }
    // Starting moves the user to the started set of its value and of every value.
    a_sub_row late = sub(1, "east", 3);
    StartSubscription(table.t, &late);
    a_sub_entry* east = FindSubscription(table.t, 1, "east", 4, kSubOneValue);
    ASSERT_NE(east, nullptr);
    EXPECT_EQ(members(east->started_users), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(east->not_started.isEmpty());
    EXPECT_TRUE(FindSubscription(table.t, 1, "east", 4, kSubAnyValue) == nullptr);
    // An empty value makes only the entry of the empty value.
    EXPECT_NE(FindSubscription(table.t, 1, "", 0, kSubOneValue), nullptr);
    EXPECT_EQ(FindSubscription(table.t, 1, nullptr, 0, kSubAnyValue)->started_users.isSet(4), false);
}

// Subscriptions by the remote user's own name: with the flag every subscription also marks user 0
// under the own-name entry, which a subscription whose value merely reads like the marker never
// shares.
TEST(Subscriptions, OwnNameKeptApartFromAnEqualValue) {
    for (bool by_remote : {false, true}) {
        SCOPED_TRACE(by_remote);
        Table table;
        table.t->by_remote = by_remote;
        a_sub_row marker_text = sub(1, kCurrentRemoteUser, 8), plain = sub(1, "east", 1);
        ASSERT_EQ(AddSubscription(table.t, true, &marker_text), 1);
        ASSERT_EQ(AddSubscription(table.t, true, &plain), 1);
        BitSet own(0u), any(0u);
        ASSERT_EQ(ProcessSubscribeBy(table.t, true, 1, "", 0, &own, &any, true), 1);
        EXPECT_EQ(members(own), by_remote ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
        BitSet literal(0u), any2(0u);
        ASSERT_EQ(ProcessSubscribeBy(table.t, true, 1, kCurrentRemoteUser, sizeof kCurrentRemoteUser - 1,
                                     &literal, &any2),
                  1);
        EXPECT_EQ(members(literal), std::vector<uint32_t>{8});
    }
}

}  // namespace
