// Synchronizations after the first, through DBSynchronizeLog against the test peer: each starts
// where the one before left the transaction log, whatever that one did, and sends what the
// database keeps rather than what a failed step left in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dbtools/log/redo_pos.h"
#include "dbtools/sync/protocol/whole_sync_test_util.h"
#include "testkit/esql_control.h"

namespace whole_sync {

class LaterRuns : public WholeSync {
  protected:
    // The runs of fn with the site's database closed around them, as between two runs of the front
    // end: no connection of the test holds it, so each run opens it and its end closes it (a
    // database writes a checkpoint into its log when it closes).
    void closed(Site* s, const std::function<void()>& fn) {
        s->admin.run("COMMIT");
        db_string_disconnect(&s->admin.ca, "");
        fn();
        ASSERT_EQ(s->admin.connect(s->connect), 0);
    }
};

// A run that leaves a subscription's progress at the end of the log, followed by a normal run with
// nothing written since: the scan starts at the log's end (or at the checkpoint the closed database
// wrote there), finds nothing to upload, and the synchronization goes on with its download.
TEST_F(LaterRuns, ARunFromTheLogsEndFindsNothingAndSucceeds) {
    testkit::Watchdog dog("from the log's end");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    struct Case {
        const char* what;
        Site* site;
        std::vector<std::string> changes;  // before the first run, committed
        std::function<void()> before;      // set-up of the first run
        std::function<void(a_sync_db*)> options;
        bool first_succeeds;
    };
    const std::vector<Case> cases = {
        {"an upload-only run",
         &a,
         {"INSERT INTO DBA.parent VALUES (1, 'one')"},
         nullptr,
         [](a_sync_db* r) { r->upload_only = 1; },
         true},
        // The peer applied the upload and answered for it; the answer with the download stops
        // inside its fixed fields, before any row.
        {"a run whose download was cut after the upload was confirmed",
         &a,
         {"INSERT INTO DBA.parent VALUES (2, 'two')"},
         [this] { peer_->CutNextDownload(12); },
         nullptr,
         false},
        // Made after the database's last commit: its progress is the log's end.
        {"the first run of a subscription made last",
         &b,
         {"CREATE TABLE DBA.notes (k INTEGER NOT NULL PRIMARY KEY)", "INSERT INTO DBA.notes VALUES (1)",
          "COMMIT"},
         [&] { ASSERT_NO_FATAL_FAILURE(point_at(&b, "tcpip", address(peer_->port()))); },
         nullptr,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site& s = *c.site;
        for (const std::string& sql : c.changes) ASSERT_EQ(s.admin.run(sql), 0) << sql;
        if (c.before) {
            ASSERT_NO_FATAL_FAILURE(c.before());
        }
        ASSERT_NO_FATAL_FAILURE(closed(&s, [&] {
            s.prepare = c.options;
            const int first = synchronize(&s);
            s.prepare = nullptr;
            if (c.first_succeeds) {
                EXPECT_EQ(first, 0) << testing::PrintToString(errors());
            } else {
                EXPECT_NE(first, 0);
            }
            EXPECT_EQ(synchronize(&s), 0) << testing::PrintToString(errors());
            EXPECT_EQ(synchronize(&s), 0) << testing::PrintToString(errors());
        }));
    }
    expect_agree();
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one", "2|two"}));
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// The last download times each synchronization told the peer (EXPLICIT_SUBS_LDT, the first
// subscription's), in order, as "minutes:microseconds".
std::vector<std::string> download_times_sent(sp::SyncPeer* peer) {
    std::vector<std::string> out;
    for (const sp::Received& r : peer->received())
        if (r.id == VZCMD_EXPLICIT_SUBS_LDT && r.decoded && r.fields.size() >= 2)
            out.push_back(std::to_string(r.fields[0].number) + ":" + std::to_string(r.fields[1].number));
    return out;
}

// A download that fails after its rows were applied (its end hook refuses, or the commit breaks a
// foreign key) leaves the database's last download time as it was; the next synchronization of the
// same run tells the server that stored time, not the one the failed download carried, so the rows
// changed between the two are downloaded.
TEST_F(LaterRuns, AFailedDownloadLeavesTheStoredDownloadTimeForTheNextSynchronization) {
    testkit::Watchdog dog("download time");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    for (const std::string& sql :
         {std::string("CREATE TABLE DBA.ends (k INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY, "
                      "code VARCHAR(20) NULL)"),
          // The download's end hook refuses until the synchronization's end hook has run once.
          std::string("CREATE PROCEDURE DBA.sp_hook_dbvzsync_download_end() BEGIN "
                      "IF (SELECT count(*) FROM DBA.ends) = 0 THEN RAISERROR 17001 'not yet' END IF END"),
          // The first end asks for another synchronization at once, in the same run.
          std::string("CREATE PROCEDURE DBA.sp_hook_dbvzsync_end() BEGIN "
                      "INSERT INTO DBA.ends (code) SELECT value FROM #hook_dict WHERE name = 'exit code'; "
                      "IF (SELECT count(*) FROM DBA.ends) = 1 THEN "
                      "UPDATE #hook_dict SET value = 'sync' WHERE name = 'restart' END IF END"),
          std::string("COMMIT")})
        ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
    const std::string stored = a.text(
        "SELECT DATEFORMAT(last_download_time, 'YYYY-MM-DD HH:NN:SS') FROM "
        "SYS.SYSSYNC WHERE site_name = 'rem_a' AND publication_id IS NOT NULL");
    EXPECT_NE(synchronize(&a), 0) << "the first synchronization's exit code stays";
    EXPECT_EQ(a.text("SELECT LIST(code, ',') FROM DBA.ends"), "1,0");
    const std::vector<std::string> sent = download_times_sent(peer_.get());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]) << "the second synchronization sends the stored time";
    EXPECT_EQ(a.text("SELECT DATEFORMAT(last_download_time, 'YYYY-MM-DD HH:NN:SS') FROM SYS.SYSSYNC WHERE "
                     "site_name = 'rem_a' AND publication_id IS NOT NULL"),
              "2026-12-16 12:00:00")
        << "was " << stored << "; the second download committed the peer's time";
}

// The commands the peer received from the index `from` on (keep-alives left out).
std::vector<sp::Received> received_from(sp::SyncPeer* peer, size_t from) {
    std::vector<sp::Received> out;
    const std::vector<sp::Received> all = peer->received();
    for (size_t k = from; k < all.size(); ++k)
        if (all[k].id != VZCMD_NOOP) out.push_back(all[k]);
    return out;
}

// An upload the server never confirmed (the connection ended before the answer to
// DO_APPLY_UPLOAD): before the log is scanned again the client asks the server how far it got
// (CHECK_SUB_OFFSETS), takes the progress the server gives, and does not send again what the server
// applied. The rest of the greeting follows on the same connection.
TEST_F(LaterRuns, AnUnconfirmedUploadIsCheckedWithTheServerBeforeTheNextScan) {
    testkit::Watchdog dog("progress check");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    // Synchronized before: the server knows the subscription's progress.
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (4, 'four')"), 0);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (5, 'five')"), 0);
    sp::Rule hang_up;
    hang_up.command = VZCMD_DO_APPLY_UPLOAD;
    hang_up.twist = sp::Twist::Hangup;
    peer_->SetRules({hang_up});
    EXPECT_NE(synchronize(&a), 0);
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"4|four", "5|five"})) << "the peer applied it";
    const auto column = [&a](const char* name) {
        return a.text(std::string("SELECT string(") + name +
                      ") FROM SYS.SYSSYNC WHERE site_name = 'rem_a' AND publication_id IS NOT NULL");
    };
    const std::string sent = column("log_sent");
    ASSERT_NE(column("progress"), sent) << "sent, not confirmed";

    // A check that fails ends the synchronization before its scan: nothing is uploaded.
    sp::Rule refused;
    refused.command = VZCMD_CHECK_SUB_OFFSETS;
    refused.twist = sp::Twist::Error;
    refused.code = -1;
    refused.text = "not now";
    peer_->SetRules({refused});
    size_t before = peer_->received().size();
    EXPECT_EQ(synchronize(&a), 1);
    for (const sp::Received& r : received_from(peer_.get(), before))
        EXPECT_NE(r.id, VZCMD_ROWPACK_TABLE_DATA) << "no upload without the check";
    EXPECT_EQ(column("log_sent"), sent);

    // The server answers the check with the offset it has.
    sp::Rule mismatch;
    mismatch.command = VZCMD_CHECK_SUB_OFFSETS;
    mismatch.twist = sp::Twist::SubMismatch;
    mismatch.progress = std::stoull(sent);
    peer_->SetRules({mismatch});
    before = peer_->received().size();
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    std::vector<uint16_t> ids;
    std::string table_data;
    for (const sp::Received& r : received_from(peer_.get(), before)) {
        ids.push_back(r.id);
        if (r.id == VZCMD_ROWPACK_TABLE_DATA) table_data = r.body;
    }
    const auto check = std::find(ids.begin(), ids.end(), uint16_t(VZCMD_CHECK_SUB_OFFSETS));
    ASSERT_NE(check, ids.end()) << "the progress check was made";
    // The synchronization's own sequence follows on the same connection, its greeting but the
    // HELLO3 ... SUBS the check sent.
    const std::vector<uint16_t> after(check + 1, ids.end());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), uint16_t(VZCMD_HELLO3)), 1) << "one greeting";
    for (uint16_t id : {VZCMD_SUBS_PROGRESS, VZCMD_EXPLICIT_SUBS_LDT, VZCMD_ROWPACK_FORMAT,
                        VZCMD_SCHEMA_DIGEST, VZCMD_START_TRANSACTION, VZCMD_ROWPACK_TABLE_DATA})
        EXPECT_NE(std::find(after.begin(), after.end(), id), after.end())
            << VZProtocolCmdName(id) << " after the check";
    EXPECT_EQ(table_data, std::string(2, '\0')) << "nothing sent again: both tables empty";
    EXPECT_EQ(column("progress"), sent);
    EXPECT_EQ(site_rows(&a, 0), peer_rows(0));
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// The hook procedures see where the upload starts: the log-scan hooks get each publication's
// starting log offset (numbered, and plain as well when the upload has a single publication), and
// a scripted upload's set_upload_end_progress hook gets each publication's start progress as a
// number and as a timestamp.
TEST_F(LaterRuns, TheHooksSeeWhereTheUploadStarts) {
    testkit::Watchdog dog("hook entries");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    const auto record = [](const char* event, const char* entries) {
        return std::string("CREATE PROCEDURE DBA.sp_hook_dbvzsync_") + event +
               "() BEGIN INSERT INTO DBA.seen (entry) SELECT '" + event +
               " ' || name || '=' || value FROM #hook_dict WHERE name LIKE '" + entries + "' END";
    };
    for (const std::string& sql :
         {std::string("CREATE TABLE DBA.seen (k INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY, "
                      "entry VARCHAR(200) NOT NULL)"),
          std::string("CREATE TABLE DBA.ins_q (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(30) NULL)"),
          std::string("CREATE PROCEDURE DBA.up_ins() RESULT (id INTEGER, label VARCHAR(30)) BEGIN "
                      "SELECT id, label FROM DBA.ins_q ORDER BY id END"),
          std::string("CREATE PUBLICATION DBA.pub2 (TABLE DBA.child)"),
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub2 FOR rem_a"),
          std::string("CREATE PUBLICATION DBA.spub WITH SCRIPTED UPLOAD (TABLE DBA.parent USING (PROCEDURE "
                      "DBA.up_ins FOR UPLOAD INSERT), TABLE DBA.child)"),
          std::string("CREATE SYNCHRONIZATION USER rem_s TYPE tcpip ADDRESS '") + address(peer_->port()) +
              "'",
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.spub FOR rem_s"),
          record("logscan_begin", "starting log offset%"), record("logscan_end", "starting log offset%"),
          record("set_upload_end_progress", "start progress%"), std::string("COMMIT")})
        ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
    // Each subscription's progress, as the hooks show a log offset and as a number.
    const auto progress = [&a](const char* publication) {
        return std::stoull(a.text(std::string("SELECT string(s.progress) FROM SYS.SYSSYNC s JOIN "
                                              "SYS.SYSPUBLICATION p ON s.publication_id = p.publication_id "
                                              "WHERE p.publication_name = '") +
                                  publication + "' AND s.site_name IS NOT NULL"));
    };
    const auto offset = [](uint64_t at) {
        char text[32];
        RedoPosToString(at, text, sizeof text);
        return std::string(text);
    };
    const auto seen = [&a] {
        std::vector<std::string> out;
        int32_t code = 0;
        a.admin.run("COMMIT");
        for (const std::string& e : testkit::esql_rows(&a.admin.ca, "SELECT entry FROM DBA.seen", &code))
            out.push_back(
                e.substr(0, e.find(" as timestamp_0=") == std::string::npos ? e.size() : e.find('=') + 1));
        a.admin.run("DELETE FROM DBA.seen");
        a.admin.run("COMMIT");
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (1, 'one')"), 0);
    struct Case {
        const char* what;
        std::string publications;
        std::function<std::vector<std::string>()> expected;
    };
    const std::vector<Case> cases = {
        {"one publication", "pub1",
         [&] {
             const std::string p1 = offset(progress("pub1"));
             return std::vector<std::string>{
                 "logscan_begin starting log offset=" + p1, "logscan_begin starting log offset_0=" + p1,
                 "logscan_end starting log offset=" + p1, "logscan_end starting log offset_0=" + p1};
         }},
        {"two publications: numbered entries only", "pub1,pub2",
         [&] {
             const std::string p1 = offset(progress("pub1")), p2 = offset(progress("pub2"));
             return std::vector<std::string>{
                 "logscan_begin starting log offset_0=" + p1, "logscan_begin starting log offset_1=" + p2,
                 "logscan_end starting log offset_0=" + p1, "logscan_end starting log offset_1=" + p2};
         }},
        // The timestamp's value depends on the clock: its name is what is checked.
        {"a scripted upload", "spub",
         [&] {
             return std::vector<std::string>{
                 "set_upload_end_progress start progress as bigint_0=" + std::to_string(progress("spub")),
                 "set_upload_end_progress start progress as timestamp_0="};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expected = c.expected();  // before the run moves the progress
        std::sort(expected.begin(), expected.end());
        a.publications = c.publications;
        EXPECT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        EXPECT_EQ(seen(), expected);
    }
    a.publications = "pub1";
}

// The old logs a folder holds (what a rename left: every log but the sites' live ones).
std::set<std::string> old_logs(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".log" && e.path().filename().string().rfind("rem_", 0) != 0)
            out.insert(e.path().string());
    return out;
}

// With the database set to delete old logs, each synchronization tells the database how far its
// subscriptions are done with the log, and a later scan deletes an old log they have all passed; it
// keeps one that a message-replication remote has not confirmed yet.
TEST_F(LaterRuns, OldLogsGoOnlyWhenEveryConsumerIsDoneWithThem) {
    testkit::Watchdog dog("old logs");
    start_peer();
    // Each in a folder of its own, as a database's old logs are listed from its log's folder.
    ASSERT_NO_FATAL_FAILURE(add_site("rem_c", "c"));
    ASSERT_NO_FATAL_FAILURE(add_site("rem_d", "d"));
    struct Case {
        const char* what;
        Site* site;
        bool other_consumer;  // a message-replication remote that confirmed only the start of the log
        bool deleted;
        int first_key;
    };
    const Case cases[] = {
        {"the synchronization alone", sites_[2].get(), false, true, 10},
        {"a remote that still needs the old log", sites_[3].get(), true, false, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site& s = *c.site;
        const std::string folder = std::filesystem::path(s.path).parent_path().string();
        ASSERT_NO_FATAL_FAILURE(point_at(&s, "tcpip", address(peer_->port())));
        std::vector<std::string> setup = {"SET OPTION PUBLIC.Delete_old_logs = 'On'"};
        if (c.other_consumer)
            for (const char* sql :
                 {"GRANT CONNECT TO agent1 IDENTIFIED BY 'a1'",
                  "GRANT REMOTE TO agent1 TYPE file ADDRESS 'a1'",
                  "CREATE SUBSCRIPTION TO DBA.pub1 FOR agent1", "START SUBSCRIPTION TO DBA.pub1 FOR agent1"})
                setup.push_back(sql);
        setup.push_back("INSERT INTO DBA.parent VALUES (" + std::to_string(c.first_key) + ", 'first')");
        setup.push_back("COMMIT");
        for (const std::string& sql : setup)
            ASSERT_EQ(s.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&s.admin.ca);
        if (c.other_consumer) {
            const std::string at = s.text("SELECT db_property('CurrentRedoPos')");
            ASSERT_EQ(s.admin.run("REMOTE RECEIVED \"agent1\" CONFIRM " + at), 0)
                << testkit::esql_message(&s.admin.ca);
            s.admin.run("COMMIT");
        }
        ASSERT_EQ(synchronize(&s), 0) << testing::PrintToString(errors());
        // Two renames: the older of the two logs they leave lies wholly before the live log's
        // predecessor, which the log keeps in any case.
        std::string old;
        for (int k = 0; k < 2; ++k) {
            const std::set<std::string> before = old_logs(folder);
            ASSERT_EQ(s.admin.run("BACKUP DATABASE DIRECTORY '" + dir_.file(s.user + "-backup") +
                                  "' TRANSACTION LOG ONLY TRANSACTION LOG RENAME"),
                      0)
                << testkit::esql_message(&s.admin.ca);
            for (const std::string& f : old_logs(folder))
                if (!before.count(f) && k == 0) old = f;
            ASSERT_EQ(s.admin.run("INSERT INTO DBA.parent VALUES (" + std::to_string(c.first_key + 1 + k) +
                                  ", 'later')"),
                      0);
            s.admin.run("COMMIT");
        }
        ASSERT_FALSE(old.empty()) << "the rename left an old log";
        // The first run after the renames passes the old logs; the next one's scan may delete one.
        ASSERT_EQ(synchronize(&s), 0) << testing::PrintToString(errors());
        EXPECT_TRUE(std::filesystem::exists(old)) << "needed by the first";
        ASSERT_EQ(synchronize(&s), 0) << testing::PrintToString(errors());
        EXPECT_EQ(std::filesystem::exists(old), !c.deleted);
    }
}

}  // namespace whole_sync
