// A download the server built but the client never committed is not taken as the client's: the
// next synchronization brings its rows again (the test peer holds them apart until the client
// presents that download's time or acknowledges it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/sync/protocol/whole_sync_test_util.h"

namespace whole_sync {

// b's download fails after its rows were applied (its end hook refuses, so nothing is committed),
// and once more when the connection is lost in the middle of it; the run after brings every row.
TEST_F(WholeSync, ADownloadTheClientNeverCommittedComesAgain) {
    testkit::Watchdog dog("download not committed");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
    for (const char* sql :
         {"INSERT INTO DBA.parent VALUES (1, 'one')", "INSERT INTO DBA.parent VALUES (2, 'two')",
          "INSERT INTO DBA.parent VALUES (3, 'three')", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << testkit::esql_message(&a.admin.ca);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    const std::vector<std::string> all = {"1|one", "2|two", "3|three"};
    ASSERT_EQ(peer_rows(0), all);

    for (const char* sql : {"CREATE PROCEDURE DBA.sp_hook_dbvzsync_download_end() BEGIN RAISERROR 17001 "
                            "'not now' END",
                            "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);
    EXPECT_NE(synchronize(&b), 0);
    EXPECT_TRUE(site_rows(&b, 0).empty()) << "nothing was committed";
    for (const char* sql : {"DROP PROCEDURE DBA.sp_hook_dbvzsync_download_end", "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);

    // The connection ends in the middle of the download (and the client cannot take it up there).
    peer_->CutNextDownload(40);
    sp::Rule refused;
    refused.command = VZCMD_RESTART_CONNECTION;
    refused.twist = sp::Twist::Error;
    refused.code = -1;
    refused.text = "no restart here";
    peer_->SetRules({refused});
    EXPECT_NE(synchronize(&b), 0);
    EXPECT_TRUE(site_rows(&b, 0).empty()) << "nothing was committed";

    peer_->SetRules({});
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    EXPECT_EQ(site_rows(&b, 0), all);
    // Held now: the run after brings nothing again.
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    EXPECT_EQ(site_rows(&b, 0), all);
    expect_agree();
}

}  // namespace whole_sync
