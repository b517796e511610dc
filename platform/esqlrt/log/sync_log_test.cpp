// What the server's log says for the synchronization client, read back by the log scanner: the
// connection's status word (rows written while its filtering bits are set stay out of an upload
// scan and are there for translation), START and STOP SYNCHRONIZATION DELETE, the offset commit
// recording starts from, and the conflicts the commits recorded from then on give.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "dbtools/log/scan_entry.h"
#include "dbtools/log/scan_log.h"
#include "dbtools/logtools/translate_log.h"
#include "esqlrt.h"
#include "frame/frame.h"
#include "platform/esqlrt/log/translate_script.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/log_recorder.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::esql_exec;
using testkit::esql_message;
using Session = testkit::EsqlConnection;

// The status word with its filtering bits, as the synchronization client sets it while it applies a
// download, and as it is after registration.
constexpr uint32_t kFiltering = 0x1000003, kRegistered = 3;

class SyncLog : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        const std::string utility = dir_.file("utility.db");
        ASSERT_TRUE(testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) << error;
        file_ = dir_.file("site.db");
        log_ = dir_.file("site.log");
        Session s;
        ASSERT_EQ(s.connect("UID=DBA;PWD=sql;DBF=" + utility), 0) << esql_message(&s.ca);
        esql_exec(&s.ca, "CREATE DATABASE '" + file_ + "' LOG ON '" + log_ + "' DBA PASSWORD 'pw'");
    }
    std::string connect_text() const { return "UID=DBA;PWD=pw;DBF=" + file_; }

    // The scanner's calls for the whole log, offsets included.
    std::vector<std::string> scan() { return testkit::trace_whole_log(log_); }

    // The inserted rows (their id column as the trace shows it) an upload takes: those of connections
    // whose last status word does not hold both filtering bits.
    static std::vector<std::string> uploaded(const std::vector<std::string>& trace) {
        std::map<std::string, bool> filtered;
        std::string conn;
        std::vector<std::string> out;
        for (const std::string& line : trace) {
            if (line.rfind("SetConnection ", 0) == 0) conn = line.substr(14, line.find(' ', 14) - 14);
            if (line.rfind("GenericOp 0 ", 0) == 0) {
                const uint32_t status = uint32_t(std::stoul(line.substr(line.rfind(' ') + 1)));
                filtered[conn] = (status & 0x1000001u) == 0x1000001u;
            }
            if (line.rfind("Insert ", 0) == 0 && !filtered[conn]) out.push_back(id_of(line));
        }
        return out;
    }
    static std::string id_of(const std::string& insert) {
        const size_t at = insert.find("id=") + 3;
        return insert.substr(at, insert.find_first_of(" ]", at) - at);
    }

    std::string translated() { return translate_to_script(log_, dir_.file("site.sql")); }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    std::string file_, log_;
};

// Rows a connection writes while its filtering bits are set never reach an upload, whatever
// commits or rolls back around the change; another connection's rows meanwhile do. Translation
// keeps every row, and names the application the connection registered as.
TEST_F(SyncLog, FilteredRowsStayOutOfTheUploadScan) {
    Session main, other;
    ASSERT_EQ(main.connect(connect_text()), 0) << esql_message(&main.ca);
    ASSERT_EQ(other.connect(connect_text()), 0) << esql_message(&other.ca);
    auto status = [&](uint32_t word) {
        esql_exec(&main.ca, "CALL dbo.ty_conn_set_status(" + std::to_string(word) + ", 'Y')");
    };
    esql_exec(&main.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(10))");
    esql_exec(&main.ca, "CALL dbo.ty_app_register(NULL, 'syncclient', 'info text', 17, 'Y', 'N', 'Main')");
    esql_exec(&main.ca, "INSERT INTO t VALUES (1, 'local')");
    esql_exec(&main.ca, "COMMIT");
    // Set, then taken back by a rollback before any row: the next transaction says it again.
    status(kFiltering);
    esql_exec(&main.ca, "ROLLBACK");
    esql_exec(&main.ca, "INSERT INTO t VALUES (2, 'down')");
    esql_exec(&main.ca, "COMMIT");
    esql_exec(&other.ca, "INSERT INTO t VALUES (10, 'other')");
    esql_exec(&other.ca, "COMMIT");
    esql_exec(&main.ca, "INSERT INTO t VALUES (3, 'down')");
    esql_exec(&main.ca, "ROLLBACK");
    esql_exec(&main.ca, "INSERT INTO t VALUES (4, 'down')");
    esql_exec(&main.ca, "COMMIT");
    // Cleared in the middle of a transaction: what follows it in the transaction is uploaded.
    esql_exec(&main.ca, "INSERT INTO t VALUES (5, 'down')");
    status(kRegistered);
    esql_exec(&main.ca, "INSERT INTO t VALUES (6, 'local')");
    esql_exec(&main.ca, "COMMIT");
    // One filtering bit alone does not filter.
    status(0x1000000);
    esql_exec(&main.ca, "INSERT INTO t VALUES (7, 'local')");
    esql_exec(&main.ca, "COMMIT");

    const std::vector<std::string> trace = scan();
    EXPECT_EQ(uploaded(trace), (std::vector<std::string>{"1", "10", "6", "7"}));
    // Each change of the word once in the log, the one the rollback took back written again.
    std::vector<std::string> words;
    for (const std::string& line : trace)
        if (line.rfind("GenericOp", 0) == 0) words.push_back(line);
    EXPECT_EQ(words, (std::vector<std::string>{"GenericOp 0 syncclient info text  16777219",
                                               "GenericOp 0 syncclient info text  3",
                                               "GenericOp 0 syncclient info text  16777216"}));
    const std::string script = translated();
    for (const char* row : {"(1,'local')", "(2,'down')", "(4,'down')", "(5,'down')", "(6,'local')",
                            "(7,'local')", "(10,'other')"})
        EXPECT_NE(script.find(row), std::string::npos) << row << "\n" << script;
    EXPECT_EQ(script.find("(3,'down')"), std::string::npos);
    EXPECT_NE(script.find("app_Name = syncclient"), std::string::npos) << script;
}

// STOP and START SYNCHRONIZATION DELETE go to the log with the connection's transaction, before the
// deletes they concern; a rollback takes neither back from the connection.
TEST_F(SyncLog, DeletesStoppedAndStartedAreInTheLog) {
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
    esql_exec(&s.ca, "INSERT INTO t VALUES (1), (2), (3)");
    esql_exec(&s.ca, "COMMIT");
    esql_exec(&s.ca, "STOP SYNCHRONIZATION DELETE");
    esql_exec(&s.ca, "ROLLBACK");
    esql_exec(&s.ca, "DELETE FROM t WHERE id = 1");
    esql_exec(&s.ca, "COMMIT");
    esql_exec(&s.ca, "START SYNCHRONIZATION DELETE");
    esql_exec(&s.ca, "DELETE FROM t WHERE id = 2");
    esql_exec(&s.ca, "COMMIT");
    std::vector<std::string> seen;
    for (const std::string& line : scan())
        if (line.rfind("Sync ", 0) == 0 || line.rfind("Delete ", 0) == 0)
            seen.push_back(line.substr(0, line.find(" @")));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "Sync 0 0");
    EXPECT_EQ(seen[1].substr(0, 7), "Delete ");
    EXPECT_EQ(seen[2], "Sync 0 1");
}

// Commit recording starts where the log ends (the position the database records for it): every
// row written before lies before the offset given, every row written after beyond it.
TEST_F(SyncLog, RecordingStartsWhereTheLogEnds) {
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
    esql_exec(&s.ca, "INSERT INTO t VALUES (1)");
    esql_exec(&s.ca, "COMMIT");
    esql_exec(&s.ca, "CREATE VARIABLE log_offset VARCHAR(128)");
    esql_exec(&s.ca, "CALL ty_start_recording_commits(log_offset)");
    const std::string given = testkit::esql_text(&s.ca, "SELECT log_offset FROM SYS.DUMMY");
    EXPECT_EQ(given, testkit::esql_text(&s.ca, "SELECT db_property('CurrentRedoPos')"));
    esql_exec(&s.ca, "CALL ty_stop_recording_commits()");
    esql_exec(&s.ca, "INSERT INTO t VALUES (2)");
    esql_exec(&s.ca, "COMMIT");
    const uint64_t offset = std::stoull(given);
    int rows = 0;
    for (const std::string& line : scan()) {
        if (line.rfind("Insert ", 0) != 0) continue;
        const uint64_t end = std::stoull(line.substr(line.rfind('@') + 1));
        if (line.find("id=1") != std::string::npos) {
            EXPECT_LE(end, offset) << line;
        } else {
            EXPECT_GT(end, offset) << line;
        }
        ++rows;
    }
    EXPECT_EQ(rows, 2);
}

// While a connection records commits, the rows of published tables that other connections commit
// are conflicts for it: its statement that changes one (update, upsert, delete; every row of a
// statement undone with it) fails with -828 and leaves the transaction as it was. A row is known by
// its key, both the one an update left and the one it gave, or by all its values in a table without
// a key. Rows committed before the recording, rolled back, or of tables no publication holds are no
// conflicts, nor are the connection's own; a stop forgets, a new start starts afresh. The other
// connection is one of the process, or one of another process, whose commits are read back from
// the log.
class RecordedCommits : public SyncLog, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordedCommits, OfOthersAreConflicts) {
    const bool other_process = GetParam();
    Session r, x;
    ASSERT_EQ(r.connect(connect_text()), 0) << esql_message(&r.ca);
    ASSERT_EQ(x.connect(connect_text()), 0) << esql_message(&x.ca);
    for (const char* sql :
         {"CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(10))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, v VARCHAR(10))",
          "CREATE TABLE k (a INTEGER, b VARCHAR(10))", "CREATE PUBLICATION p (TABLE t, TABLE k)",
          "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (5, 'e')", "INSERT INTO u VALUES (1, 'a')",
          "INSERT INTO k VALUES (1, 'a'), (2, 'b')", "COMMIT", "CREATE VARIABLE log_offset VARCHAR(128)"})
        esql_exec(&r.ca, sql);
    auto start = [&] { esql_exec(&r.ca, "CALL ty_start_recording_commits(log_offset)"); };
    // The other connection's transaction, committed (or rolled back); the recording connection holds
    // no lock meanwhile.
    auto other = [&](const std::string& sql, const char* end = "COMMIT") {
        esql_exec(&r.ca, "COMMIT");
        if (!other_process) {
            esql_exec(&x.ca, sql);
            esql_exec(&x.ca, end);
            return;
        }
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Session c;
            _exit(c.connect(connect_text()) || c.run(sql) || c.run(end) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
    };
    auto rows = [&](Session& s) {
        return testkit::esql_text(
            &s.ca, "SELECT LIST(string(id) || ':' || v, ',') FROM (SELECT id, v FROM t ORDER BY id) o");
    };
    other("UPDATE t SET v = 'x1' WHERE id = 1");
    start();
    other("UPDATE t SET v = 'x2' WHERE id = 2");
    other("INSERT INTO t VALUES (4, 'x4')");
    other("DELETE FROM t WHERE id = 3");
    other("UPDATE t SET id = 6, v = 'x6' WHERE id = 5");
    other("UPDATE u SET v = 'x1' WHERE id = 1");
    other("UPDATE k SET b = 'x' WHERE a = 1");
    other("INSERT INTO t VALUES (9, 'x9')", "ROLLBACK");
    struct Step {
        const char* sql;
        int32_t sqlcode;
    } steps[] = {
        {"UPDATE t SET v = 'r1' WHERE id = 1", 0},                                      // committed before
        {"UPDATE t SET v = 'r2' WHERE id = 2", SQLE_DOWNLOAD_CONFLICT},                 // updated since
        {"INSERT INTO t ON EXISTING UPDATE VALUES (4, 'r4')", SQLE_DOWNLOAD_CONFLICT},  // inserted since
        {"INSERT INTO t ON EXISTING UPDATE VALUES (3, 'r3')", SQLE_DOWNLOAD_CONFLICT},  // deleted since
        {"DELETE FROM t WHERE id = 3", SQLE_NOTFOUND},                                  // nothing to delete
        {"DELETE FROM t WHERE id = 4", SQLE_DOWNLOAD_CONFLICT},
        {"INSERT INTO t ON EXISTING UPDATE VALUES (5, 'r5')", SQLE_DOWNLOAD_CONFLICT},  // the key it left
        {"UPDATE t SET v = 'r6' WHERE id = 6", SQLE_DOWNLOAD_CONFLICT},                 // the key it gave
        {"INSERT INTO t VALUES (9, 'r9')", 0},                                          // rolled back
        {"UPDATE u SET v = 'r1' WHERE id = 1", 0},                                      // not published
        {"UPDATE k SET b = 'r' WHERE a = 1", SQLE_DOWNLOAD_CONFLICT},                   // all its values
        {"UPDATE k SET b = 'r' WHERE a = 2", 0},
        {"UPDATE t SET v = 'all'", SQLE_DOWNLOAD_CONFLICT},  // undone whole
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.sql);
        EXPECT_EQ(r.run(step.sql), step.sqlcode) << esql_message(&r.ca);
    }
    // The connection's own changes stand, the conflicting ones are undone, and only those reach the
    // log with the commit.
    EXPECT_EQ(rows(r), "1:r1,2:x2,4:x4,6:x6,9:r9");
    esql_exec(&r.ca, "COMMIT");
    EXPECT_EQ(r.run("UPDATE t SET v = 'r2' WHERE id = 2"), SQLE_DOWNLOAD_CONFLICT) << "kept across commits";
    EXPECT_EQ(r.run("UPDATE t SET v = 'r1b' WHERE id = 1"), 0) << "its own commit";
    esql_exec(&r.ca, "COMMIT");
    esql_exec(&r.ca, "CALL ty_stop_recording_commits()");
    other("UPDATE t SET v = 'y1' WHERE id = 9");
    EXPECT_EQ(r.run("UPDATE t SET v = 'r9' WHERE id = 9"), 0) << "stopped";
    esql_exec(&r.ca, "COMMIT");
    start();
    EXPECT_EQ(r.run("UPDATE t SET v = 'r2' WHERE id = 2"), 0) << "started afresh";
    esql_exec(&r.ca, "COMMIT");
    esql_exec(&r.ca, "CALL ty_stop_recording_commits()");
    EXPECT_EQ(rows(x), "1:r1b,2:r2,4:x4,6:x6,9:r9");
    const std::string script = translated();
    for (const char* value : {"'all'", "'r3'", "'r4'", "'r5'", "'r6'"})
        EXPECT_EQ(script.find(value), std::string::npos) << value << "\n" << script;
}

INSTANTIATE_TEST_SUITE_P(SyncLog, RecordedCommits, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "AnotherProcess" : "ThisProcess");
                         });

// A procedure's body changes rows as a client's statement does: while the connection records
// commits, a body's change of a row another connection committed since fails with -828, undone with
// the rest of that statement, and fails the call unless a handler takes it; the body's other changes
// stand.
TEST_F(SyncLog, RecordedCommitsAreConflictsInProcedureBodies) {
    Session r, x;
    ASSERT_EQ(r.connect(connect_text()), 0) << esql_message(&r.ca);
    ASSERT_EQ(x.connect(connect_text()), 0) << esql_message(&x.ca);
    for (const char* sql :
         {"CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(10))", "CREATE PUBLICATION p (TABLE t)",
          "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')", "COMMIT",
          "CREATE VARIABLE log_offset VARCHAR(128)",
          "CREATE PROCEDURE set_v(IN k INTEGER, IN w VARCHAR(10)) BEGIN UPDATE t SET v = w WHERE id = k; END",
          "CREATE PROCEDURE set_both(IN w VARCHAR(10)) BEGIN UPDATE t SET v = w WHERE id = 3; "
          "CALL set_v(2, w); END",
          "CREATE PROCEDURE try_v(IN k INTEGER, IN w VARCHAR(10), OUT code INTEGER) BEGIN SET code = 0; "
          "UPDATE t SET v = w WHERE id = k; EXCEPTION WHEN OTHERS THEN SET code = SQLCODE; END",
          "CREATE VARIABLE code INTEGER"})
        esql_exec(&r.ca, sql);
    esql_exec(&r.ca, "CALL ty_start_recording_commits(log_offset)");
    esql_exec(&x.ca, "UPDATE t SET v = 'x2' WHERE id = 2");
    esql_exec(&x.ca, "COMMIT");
    EXPECT_EQ(r.run("CALL set_v(1, 'r1')"), 0) << esql_message(&r.ca);
    EXPECT_EQ(r.run("CALL set_v(2, 'r2')"), SQLE_DOWNLOAD_CONFLICT) << esql_message(&r.ca);
    EXPECT_EQ(r.run("CALL set_both('r3')"), SQLE_DOWNLOAD_CONFLICT) << esql_message(&r.ca);
    // A handler takes it as any other error.
    EXPECT_EQ(r.run("CALL try_v(2, 'r2', code)"), 0) << esql_message(&r.ca);
    EXPECT_EQ(testkit::esql_text(&r.ca, "SELECT code"), std::to_string(SQLE_DOWNLOAD_CONFLICT));
    EXPECT_EQ(testkit::esql_text(&r.ca,
                                 "SELECT LIST(string(id) || ':' || v, ',') FROM (SELECT id, v FROM t "
                                 "ORDER BY id) o"),
              "1:r1,2:x2,3:r3");
    esql_exec(&r.ca, "COMMIT");
    esql_exec(&r.ca, "CALL ty_stop_recording_commits()");
    const std::string script = translated();
    EXPECT_EQ(script.find("'r2'"), std::string::npos) << script;
}

// A database the server makes has PUBLIC settings of what the synchronization client reads and sets:
// its remote id, the blocking options, the timestamps' precision. An option PUBLIC lacks is no option.
TEST_F(SyncLog, NewDatabasesHaveTheSynchronizationOptions) {
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    int32_t code = 0;
    EXPECT_EQ(
        testkit::esql_rows(&s.ca,
                           "SELECT connection_property('truncate_timestamp_values'),"
                           " connection_property('default_timestamp_increment'),"
                           " connection_property('blocking_others_timeout'), connection_property('Blocking'),"
                           " connection_property('Blocking_timeout'), connection_property('vz_remote_id')",
                           &code),
        std::vector<std::string>{"Off|1|0|On|0|"});
    esql_exec(&s.ca, "SET OPTION PUBLIC.vz_remote_id = 'site-7'");
    esql_exec(&s.ca, "SET TEMPORARY OPTION blocking_others_timeout = '1'");
    EXPECT_EQ(testkit::esql_rows(&s.ca,
                                 "SELECT connection_property('vz_remote_id'),"
                                 " connection_property('blocking_others_timeout')",
                                 &code),
              std::vector<std::string>{"site-7|1"});
    dbpp_execute_imm(&s.ca, "SET OPTION PUBLIC.no_such_option = 'x'", 0);
    EXPECT_EQ(s.ca.sqlcode, SQLE_INVALID_OPTION);
}

}  // namespace
