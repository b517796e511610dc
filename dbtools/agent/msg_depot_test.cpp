#include "dbtools/agent/msg_depot.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/agent/send_test_util.h"

namespace {

// A recipient that keeps its own previous end offset and records what it was told.
class FakeUser : public MsgDepotUserInterface {
  public:
    FakeUser(uint32_t id, const char* address, const char* type = "file")
        : id_(id), address_(address, type, address) {}
    uint32_t getUserID() override { return id_; }
    uint64_t getPrevMsgEndPos() override { return prev_; }
    void getResendData(uint64_t* offset, uint32_t* count) override {
        *offset = 0x1234;
        *count = 2;
    }
    uint32_t fillMsgHeaderBeforeSend(unsigned revision, unsigned type, const uint64_t* last, a_msg_header* h,
                                     char* text, size_t size) override {
        h->revision = revision;
        h->type = type;
        h->prev = prev_;
        h->last = *last;
        snprintf(text, size, "%u", id_);
        return sent_;
    }
    const MsgAddress* getMsgAddress() override { return &address_; }
    bool msgWasSent(a_sql_connect*, unsigned type, const uint64_t* last, bool ended, bool) override {
        prev_ = *last;
        ++sent_;
        types.push_back(type);
        endings.push_back(ended);
        return records;
    }
    std::vector<unsigned> types;
    bool records = true;  // the database takes the record of each send
    std::vector<bool> endings;

  private:
    uint32_t id_;
    MsgAddress address_;
    uint64_t prev_ = 0;
    uint32_t sent_ = 0;
};

class Depot : public ::testing::Test {
  protected:
    // A depot over a sending layer with users 1, 2 and 3 at addresses "u1", "u2", "u3".
    void make(size_t max_length = 50000, size_t memory_limit = 1 << 30) {
        ASSERT_NE(links_.open(&sender_, "pub", 6, max_length), nullptr);
        depot_ = std::make_unique<MsgDepot>(testkit::MessageCapture::callback(),
                                            testkit::MessageCapture::callback(), nullptr, nullptr, nullptr,
                                            sender_.layer, memory_limit);
        for (uint32_t id = 1; id <= 3; ++id) {
            std::string address = "u" + std::to_string(id);
            users_[id] = std::make_unique<FakeUser>(id, address.c_str());
            ASSERT_TRUE(depot_->openUserAccount(users_[id].get()));
        }
    }
    static BitSet* set(std::initializer_list<uint32_t> ids) {
        static std::vector<std::unique_ptr<BitSet>> keep;
        keep.push_back(std::make_unique<BitSet>(0u));
        for (uint32_t id : ids) keep.back()->set(id);
        return keep.back().get();
    }
    void op(std::initializer_list<uint32_t> ids, const std::string& text) {
        depot_->sendOperation(set(ids), 'S', text.size(), text.data());
    }
    void commit(std::initializer_list<uint32_t> ids, uint64_t at) { depot_->sendCommit(set(ids), &at); }

    FileLinks links_;
    FileLinks::Layer sender_;
    std::unique_ptr<MsgDepot> depot_;
    std::map<uint32_t, std::unique_ptr<FakeUser>> users_;
};

using Ops = std::vector<std::pair<char, std::string>>;

// Users that received the same operations share one message; an operation for only part of them
// gives the others a copy first, so each ends up with exactly its own operations.
TEST_F(Depot, SharedMessagesSplitWhenTheirUsersPart) {
    make();
    op({1, 2, 3}, "a");
    EXPECT_EQ(depot_->heldMessages(), 1u);
    op({1}, "b");
    EXPECT_EQ(depot_->heldMessages(), 2u);
    EXPECT_EQ(depot_->currentMessage(2), depot_->currentMessage(3));
    op({2, 3}, "c");
    commit({1, 2, 3}, 0x100);
    depot_->flushUserMsgs(set({1, 2, 3}));
    EXPECT_FALSE(depot_->error());
    EXPECT_EQ(depot_->heldMessages(), 0u);
    const Ops one = {{'U', ""}, {'S', "a"}, {'S', "b"}, {'R', "0000000000000100"}, {'M', ""}};
    const Ops other = {{'U', ""}, {'S', "a"}, {'S', "c"}, {'R', "0000000000000100"}, {'M', ""}};
    struct Case {
        const char* address;
        const Ops* ops;
    } cases[] = {{"u1", &one}, {"u2", &other}, {"u3", &other}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::vector<ReceivedMsg> got = links_.drain(c.address);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ops, *c.ops);
        EXPECT_EQ(got[0].header.type, unsigned(kMsgOperationsWithCommit));
        EXPECT_EQ(got[0].header.last, 0x100u);
    }
}

// A transaction larger than a message goes out in pieces of type 2 and ends in a message of type 1;
// operations after a commit that do not fit move with the unfinished transaction to the next
// message, so a message never ends inside a transaction once it holds a commit.
TEST_F(Depot, LargeTransactionsSpanMessages) {
    make(3000);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back("first " + std::to_string(i) + std::string(300, 'x'));
        op({1}, sent.back());
    }
    commit({1}, 0x200);
    for (int i = 0; i < 20; ++i) {
        sent.push_back("second " + std::to_string(i) + std::string(300, 'y'));
        op({1}, sent.back());
    }
    commit({1}, 0x300);
    depot_->flushUserMsgs(set({1}));
    ASSERT_FALSE(depot_->error());
    std::vector<ReceivedMsg> got = links_.drain("u1");
    ASSERT_GE(got.size(), 3u);
    std::vector<std::string> received;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        for (const std::string& s : got[i].statements()) received.push_back(s);
        const Ops& ops = got[i].ops;
        bool has_commit = false;
        for (const auto& o : ops) has_commit |= o.first == 'M';
        EXPECT_EQ(got[i].header.type, has_commit ? 1u : 2u);
        // A message with a commit ends with it.
        if (has_commit) {
            EXPECT_EQ(ops.back().first, 'M');
        }
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(got[0].header.last, 0x200u);
    EXPECT_EQ(got.back().header.last, 0x300u);
}

// With no memory to spare every append is followed by sending until no message is held.
TEST_F(Depot, MemoryLimitSendsAtOnce) {
    make(50000, 0);
    op({1, 2}, "a");
    EXPECT_EQ(depot_->heldMessages(), 0u);
    op({1}, "b");
    EXPECT_EQ(depot_->heldMessages(), 0u);
    EXPECT_EQ(links_.drain("u1").size(), 2u);
    EXPECT_EQ(links_.drain("u2").size(), 1u);
}

// A resend request goes to its user alone, even from a shared message.
TEST_F(Depot, ResendRequestForOneUser) {
    make();
    op({1, 2}, "a");
    depot_->appendResend(1);
    depot_->flushUserMsgs(set({1, 2}));
    std::vector<ReceivedMsg> one = links_.drain("u1"), two = links_.drain("u2");
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(one[0].ops, (Ops{{'U', ""}, {'S', "a"}, {'T', "000000020000000000001234"}}));
    EXPECT_EQ(one[0].header.type, 1u);
    EXPECT_EQ(two[0].ops, (Ops{{'U', ""}, {'S', "a"}}));
    EXPECT_EQ(two[0].header.type, 2u);
}

// A recipient whose link cannot take the message is reported and named among the failed ones;
// the others still get theirs. An operation that no message can hold fails the depot.
TEST_F(Depot, FailuresAreReported) {
    make(2000);
    FakeUser nowhere(4, "u4", "nosuchlink");
    ASSERT_TRUE(depot_->openUserAccount(&nowhere));
    op({1, 4}, "a");
    commit({1, 4}, 0x10);
    depot_->flushUserMsgs(set({1, 4}));
    BitSet failed(0u);
    depot_->GetSendErrorUsers(&failed);
    EXPECT_TRUE(failed.isSet(4));
    EXPECT_FALSE(failed.isSet(1));
    EXPECT_EQ(links_.drain("u1").size(), 1u);
    EXPECT_TRUE(nowhere.types.empty());
    EXPECT_FALSE(depot_->error());
    op({2}, std::string(5000, 'z'));
    EXPECT_TRUE(depot_->error());
}

// A message that went out but whose record the database refused fails the depot (a later run would
// send it again under another name); its user is not among those the link failed.
TEST_F(Depot, ASendNotRecordedFails) {
    make();
    users_[3]->records = false;
    op({2, 3}, "a");
    commit({2, 3}, 0x10);
    depot_->flushUserMsgs(set({2, 3}));
    EXPECT_TRUE(depot_->error());
    BitSet failed(0u);
    depot_->GetSendErrorUsers(&failed);
    EXPECT_TRUE(failed.isEmpty());
    EXPECT_EQ(links_.drain("u3").size(), 1u);
    EXPECT_EQ(links_.drain("u2").size(), 1u);
}

}  // namespace
