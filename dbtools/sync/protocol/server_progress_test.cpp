// A server's progress of a subscription that this database's log cannot hold: the client refuses it,
// says so and stores nothing, so that a correct server then gets every change, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbtools/sync/protocol/whole_sync_test_util.h"

namespace whole_sync {

class ServerProgress : public WholeSync {
  protected:
    std::vector<testkit::NumberedText> texts() const override {
        std::vector<testkit::NumberedText> t = synctest::client_texts();
        t.push_back({29863, "|%1!u!"});
        return t;
    }
    std::string column(Site* s, const char* name) {
        return s->text(std::string("SELECT string(") + name + ") FROM SYS.SYSSYNC WHERE site_name = '" +
                       s->user + "' AND publication_id IS NOT NULL");
    }
    // The parent rows of each table-data command the peer received from `from` on.
    std::vector<std::string> table_data(size_t from) {
        std::vector<std::string> out;
        const auto all = peer_->received();
        for (size_t k = from; k < all.size(); ++k)
            if (all[k].id == VZCMD_ROWPACK_TABLE_DATA) out.push_back(all[k].body);
        return out;
    }
    static bool refused(const std::vector<std::string>& errors) {
        return std::any_of(errors.begin(), errors.end(),
                           [](const std::string& e) { return e.rfind("#29112|", 0) == 0; });
    }
};

// Past the log's end by a little, at 2^63 and at 2^64 - 2, in the answer to START_ACTIONS and to
// CHECK_SUB_OFFSETS: each run fails with the reason, none of the server's values is stored, and the
// next run against a correct server sends the change waiting, once.
TEST_F(ServerProgress, AProgressPastTheLogsEndIsRefusedAndNothingIsStored) {
    testkit::Watchdog dog("progress past the log");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (1, 'one')"), 0);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (2, 'two')"), 0);
    a.admin.run("COMMIT");
    const uint64_t end = std::stoull(a.text("SELECT db_property('CurrentRedoPos')"));

    struct Case {
        const char* name;
        uint16_t command;
        uint64_t progress;
    } cases[] = {
        {"past the end, start", VZCMD_START_ACTIONS, end + 4096},
        {"2^63, start", VZCMD_START_ACTIONS, 1ull << 63},
        {"2^64 - 2, start", VZCMD_START_ACTIONS, ~0ull - 1},
    };
    const std::string progress = column(&a, "progress");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sp::Rule mismatch;
        mismatch.command = c.command;
        mismatch.twist = sp::Twist::SubMismatch;
        mismatch.progress = c.progress;
        peer_->SetRules({mismatch});
        EXPECT_NE(synchronize(&a), 0);
        EXPECT_TRUE(refused(errors())) << testing::PrintToString(errors());
        // (what the client sent stays its own record of it)
        EXPECT_EQ(column(&a, "progress"), progress);
        EXPECT_LE(std::stoull(column(&a, "log_sent")), end);
    }

    // A correct server: the waiting row goes up, and a run after it sends nothing again.
    peer_->SetRules({});
    size_t before = peer_->received().size();
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one", "2|two"}));
    const std::vector<std::string> first = table_data(before);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.back(), std::string(2, '\0')) << "the waiting row was sent";
    before = peer_->received().size();
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(table_data(before), std::vector<std::string>{std::string(2, '\0')}) << "nothing sent twice";

    // An upload the server did not confirm is checked first (CHECK_SUB_OFFSETS): an absurd answer
    // there is refused the same way.
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (3, 'three')"), 0);
    sp::Rule hang_up;
    hang_up.command = VZCMD_DO_APPLY_UPLOAD;
    hang_up.twist = sp::Twist::Hangup;
    peer_->SetRules({hang_up});
    EXPECT_NE(synchronize(&a), 0);
    const std::string unconfirmed_progress = column(&a, "progress"),
                      unconfirmed_sent = column(&a, "log_sent");
    ASSERT_NE(unconfirmed_progress, unconfirmed_sent) << "sent, not confirmed";
    for (uint64_t absurd : {1ull << 63, ~0ull - 1}) {
        sp::Rule mismatch;
        mismatch.command = VZCMD_CHECK_SUB_OFFSETS;
        mismatch.twist = sp::Twist::SubMismatch;
        mismatch.progress = absurd;
        peer_->SetRules({mismatch});
        EXPECT_NE(synchronize(&a), 0);
        EXPECT_TRUE(refused(errors())) << testing::PrintToString(errors());
        EXPECT_EQ(column(&a, "progress"), unconfirmed_progress);
        EXPECT_EQ(column(&a, "log_sent"), unconfirmed_sent);
    }
    peer_->SetRules({});
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one", "2|two", "3|three"}));
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// A server that answers every upload with a mismatch of the subscriptions' progress is followed a few
// times, each time scanned again from where it says; then the synchronization fails and says why.
TEST_F(ServerProgress, AServerThatAlwaysAsksForAnotherScanIsGivenUpWithTheReason) {
    testkit::Watchdog dog("mismatch for ever");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (1, 'one')"), 0);
    a.admin.run("COMMIT");
    sp::Rule mismatch;
    mismatch.command = VZCMD_START_ACTIONS;
    mismatch.twist = sp::Twist::SubMismatch;
    mismatch.progress = std::stoull(column(&a, "progress"));
    peer_->SetRules({mismatch});
    const size_t before = peer_->received().size();
    EXPECT_EQ(synchronize(&a), 1);
    const std::vector<std::string> e = errors();
    EXPECT_NE(std::find(e.begin(), e.end(), "#29863|5"), e.end()) << testing::PrintToString(e);
    size_t tries = 0;
    const auto all = peer_->received();
    for (size_t k = before; k < all.size(); ++k) tries += all[k].id == VZCMD_START_ACTIONS;
    EXPECT_EQ(tries, 6u) << "the synchronization and five scans again";
}

}  // namespace whole_sync
