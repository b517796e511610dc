// The receive side's polls over the file link and a stand-in database, as the agent's loop runs
// them without deleting what it received.
#include "dbtools/agent/receive_side.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/agent/agent_sql_test_util.h"
#include "dbtools/agent/send_test_util.h"
#include "testkit/repl_message.h"

using testkit::Captured;

namespace {

class ReceiveSide : public AgentSql {
  protected:
    // The consolidated database "cons" sends; each of its transactions adds one to a counter.
    void SetUp() override {
        AgentSql::SetUp();
        if (HasFatalFailure()) return;
        run({"CREATE TABLE counts ( id INTEGER PRIMARY KEY, n INTEGER )",
             "INSERT INTO counts VALUES ( 1, 0 )", "CREATE REMOTE MESSAGE TYPE file ADDRESS 'here'",
             "GRANT CONSOLIDATE TO cons TYPE file ADDRESS 'cons'"});
    }
    // Message i of the chain (positions in units of 256), as a file named to sort at `order`.
    void put(unsigned i, unsigned order) {
        testkit::ReplHeader h;
        h.prev = uint64_t(i) << 8;
        h.last = uint64_t(i + 1) << 8;
        char at[17], name[40];
        std::snprintf(at, sizeof at, "%016llx", static_cast<unsigned long long>(h.last));
        std::snprintf(name, sizeof name, "/%016x-00000001-00000001", order);
        std::filesystem::create_directories(inbox());
        std::ofstream(inbox() + name, std::ios::binary) << testkit::repl_zip(
            testkit::repl_header(h),
            testkit::repl_ops(
                {{'U', "cons"}, {'S', "UPDATE counts SET n = n + 1 WHERE id = 1"}, {'R', at}, {'M', ""}}));
    }
    std::string inbox() const { return links_.root() + "/here"; }
    size_t waiting() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(inbox()))
            n += e.path().filename().string()[0] != '.';
        return n;
    }
    // One poll of a receive side that applies and keeps what it received.
    a_quillan_sql record(bool once) {
        a_quillan_sql r{};
        r.version = 17008;
        r.errorrtn = Captured::on_error;
        r.msgrtn = Captured::on_message;
        r.flags = QUILLAN_FLAG_RECEIVE | QUILLAN_FLAG_APPLY | (once ? QUILLAN_FLAG_ONCE : 0);
        return r;
    }

    FileLinks links_;
};

// A long run that leaves every message in the inbox keeps nothing of the messages it applied: what
// the layer and the link hold stays at none however many arrive, poll after poll. A message that
// arrives under a name sorting before those already taken is still taken. The next run finds them
// all again and applies none of them twice.
TEST_F(ReceiveSide, AppliedMessagesLeftInTheInboxAreNotKept) {
    FileLinks::Layer receiver;
    ASSERT_NE(links_.open(&receiver, "here"), nullptr);
    const a_quillan_sql r = record(false);
    a_dbget_state* state = nullptr;
    ASSERT_EQ(DBGetInit(&state, &r, info_, conn_, nullptr, receiver.layer, nullptr, nullptr), 1);
    unsigned sent = 0;
    for (unsigned poll = 0; poll < 10; ++poll) {
        for (int k = 0; k < 4; ++k, ++sent) put(sent, 1000 + sent);
        int countdown = 0;
        unsigned received = 0;
        EXPECT_EQ(DBGetPoll(state, &countdown, &received), 1) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(received, 1u);
        EXPECT_EQ(MessageHeld(receiver.layer), 0u) << "after poll " << poll;
    }
    put(sent++, 1);  // sorts first
    int countdown = 0;
    unsigned received = 0;
    EXPECT_EQ(DBGetPoll(state, &countdown, &received), 1) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(MessageHeld(receiver.layer), 0u);
    DBGetFini(state);
    EXPECT_EQ(one("SELECT n FROM counts"), std::to_string(sent));
    EXPECT_EQ(waiting(), sent);
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());

    FileLinks::Layer again;
    ASSERT_NE(links_.open(&again, "here"), nullptr);
    const a_quillan_sql once = record(true);
    ASSERT_EQ(DBGetInit(&state, &once, info_, conn_, nullptr, again.layer, nullptr, nullptr), 1);
    EXPECT_EQ(DBGetPoll(state, &countdown, &received), 1) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(MessageHeld(again.layer), 0u);
    DBGetFini(state);
    EXPECT_EQ(one("SELECT n FROM counts"), std::to_string(sent));
    EXPECT_EQ(waiting(), sent);
}

}  // namespace
