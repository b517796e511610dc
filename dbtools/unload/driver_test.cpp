// The driver's extraction for a remote user: the hook that may give the new database another
// global id, the checks of the publisher's addresses, and the subset of tables, columns and rows
// that the remote user's subscriptions take.
#include "dbtools/unload/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "dbtools/support/cursor_state.h"
#include "dbtools/unload/unload.h"
#include "dbtools/unload/unload_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"

using testkit::Captured;

namespace {

// Each test gets a database with one publication, a single subscriber and a hook, differs mainly
// in `remote_user`, and runs the whole unload through `internal_DBUnload`. Results are read back
// from the files it wrote and, over the fixture's own connection, from the old database.
class Extraction : public unload_test::RunSession {
  protected:
    void SetUp() override {
        spec_.users = {{"DBA", "sql"}, {"field", "pw"}, {"faraway", "pw"}, {"lonely", "pw"}};
        // Hooks are called only when their owner may manage replication.
        spec_.role_grants = {{"DBA", "MANAGE REPLICATION"}};
        RunSession::SetUp();
        // A fatal assertion only leaves the function it is in, so a failed base set-up has to be
        // noticed here, or the connection below would be tried without a server.
        if (HasFatalFailure()) return;
        work_in_test_dir();
        ASSERT_NE(db_init(&ca_), 0);
        ASSERT_EQ(db_string_connect(&ca_, connect_string().c_str()), 1) << testkit::esql_message(&ca_);
        // The rows are chosen so that one survives: `id > 1` drops row 1, the 'north' subscription
        // drops row 3, and the column list leaves out `secret`. The publisher has an address for
        // `file` only, while `faraway` uses `ftp` and `lonely` has no remote grant. The hook first
        // stores the id it was handed, then replaces it with 4242; the other way round it would
        // record its own value.
        for (const char* s : {
                 "CREATE TABLE customer (id INTEGER PRIMARY KEY, name VARCHAR(20), region VARCHAR(10), "
                 "secret VARCHAR(10))",
                 "CREATE TABLE other (id INTEGER PRIMARY KEY)",
                 "INSERT INTO customer VALUES (1, 'first', 'north', 's1'), (2, 'second', 'north', 's2'), "
                 "(3, 'third', 'south', 's3')",
                 "INSERT INTO other VALUES (1)",
                 "GRANT PUBLISH TO DBA",
                 "CREATE REMOTE MESSAGE TYPE file ADDRESS 'office'",
                 "GRANT REMOTE TO field TYPE file ADDRESS 'f'",
                 "GRANT REMOTE TO faraway TYPE ftp ADDRESS 'far'",
                 "CREATE PUBLICATION sales (TABLE customer (id, name, region) WHERE id > 1 SUBSCRIBE BY "
                 "region)",
                 "CREATE SUBSCRIPTION TO sales ('north') FOR field",
                 "CREATE TABLE hook_seen (v VARCHAR(20))",
                 "CREATE PROCEDURE DBA.sp_hook_dbcarve_begin() BEGIN INSERT INTO hook_seen SELECT value FROM "
                 "#hook_dict WHERE name = 'extracted_db_global_id'; UPDATE #hook_dict SET value = '4242' "
                 "WHERE "
                 "name = 'extracted_db_global_id'; END",
             }) {
            dbpp_execute_imm(&ca_, s, 0);
            // Later statements build on earlier ones, so the first failure ends the set-up and
            // names its statement.
            ASSERT_EQ(ca_.sqlcode, 0) << s << testkit::esql_message(&ca_);
        }
        // `db_` takes bare pointers into these strings, so they are members that outlive the run
        // and must not be changed once `c_str()` has been taken.
        connect_ = connect_string();
        db_.connect_string = connect_.c_str();
        data_ = dir_.file("data");
        script_ = dir_.file("extract.sql");
        db_.data_directory = data_.c_str();
        db_.reload_script_file = script_.c_str();
        db_.extracting = 1;
        // The tests compare the error list exactly, so messages from the set-up must not remain in
        // it.
        Captured::clear();
    }
    void TearDown() override {
        db_fini(&ca_);
        RunSession::TearDown();
    }

    _sqlca ca_;
    std::string connect_, data_, script_;
};

TEST_F(Extraction, PublishersWithoutAddressesStopIt) {
    struct Case {
        const char* user;
        std::vector<std::string> errors;
    } cases[] = {
        {"faraway", {"#5519|FTP"}},
        {"lonely", {"#5518"}},
    };
    for (const Case& c : cases) {
        // Without this, the second case would also see the first one's error.
        Captured::clear();
        db_.remote_user = c.user;
        EXPECT_EQ(internal_DBUnload(&db_), 1) << c.user;
        EXPECT_EQ(Captured::errors(), c.errors) << c.user;
        // A refused run must leave no reload script behind. The cases share one path, so a script
        // left by the first would fail the second too.
        EXPECT_NE(access(script_.c_str(), F_OK), 0) << c.user;
    }
    // An unknown remote user is no user at all.
    Captured::clear();
    db_.remote_user = "nobody";
    EXPECT_EQ(internal_DBUnload(&db_), 1);
    EXPECT_EQ(Captured::errors(), std::vector<std::string>{"#5549|nobody"});
}

TEST_F(Extraction, TheSubscriptionsChooseTablesColumnsAndRows) {
    db_.remote_user = "field";
    ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(Captured::errors());
    EXPECT_TRUE(Captured::errors().empty()) << ::testing::PrintToString(Captured::errors());
    // The hook saw the remote user's id and gave the new database its own.
    EXPECT_EQ(testkit::esql_text(&ca_, "SELECT max(v) FROM hook_seen"),
              testkit::esql_text(&ca_, "SELECT user_id FROM SYS.SYSUSERPERM WHERE user_name = 'field'"));
    const std::string text = testkit::read_text(script_);
    EXPECT_NE(text.find("CREATE TABLE \"DBA\".\"customer\""), std::string::npos) << text;
    // The names are sought with their quotes, so only a quoted identifier counts, not the same
    // letters inside another word.
    EXPECT_EQ(text.find("\"secret\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"other\""), std::string::npos) << text;
    EXPECT_NE(text.find("SET OPTION PUBLIC.global_database_id = '4242'"), std::string::npos) << text;
    // The data file is named after the table's id in the old database, so the id is looked up
    // rather than assumed.
    const std::string id =
        testkit::esql_text(&ca_, "SELECT table_id FROM SYS.SYSTABLE WHERE table_name = 'customer'");
    // Comparing the whole file proves that rows 1 and 3 and the fourth column are absent, not just
    // that row 2 is present. The numeric id is written in quotes as well.
    EXPECT_EQ(testkit::read_text(data_ + "/" + id + ".dat"), "'2','second','north'\n");
}

// The main and temporary store files that are raw devices (here FIFOs: what a database file cannot
// be, so the catalogue's answer is scripted) are marked in the server's dbspace list; a refused mark
// stops the run.
class RawDevices : public unload_test::RunSession {};

TEST_F(RawDevices, AreMarkedInTheServersDbspaceList) {
    testkit::EsqlControlScope scope;
    connect();
    run_.names = new dbunload_names;
    const std::string fifo = dir_.file("raw_main"), plain = dir_.file("plain_temp"),
                      fifo2 = dir_.file("raw_temp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fifo2.c_str(), 0600), 0);
    std::ofstream(plain) << "x";
    int32_t code = 0;
    // The list as the server's unload scripts keep it.
    for (const char* sql :
         {"CREATE TABLE kx_unload_dbspace_mappings (file_id INTEGER PRIMARY KEY, is_raw INTEGER)",
          "INSERT INTO kx_unload_dbspace_mappings VALUES (0, 0), (1, 0), (3, 0), (4, 0)"}) {
        testkit::esql_rows(GetCursorSQLCA(run_.old_conn), sql, &code);
        ASSERT_EQ(code, 0) << sql << testkit::esql_message(GetCursorSQLCA(run_.old_conn));
    }
    // File 1 is an ordinary file and must stay unmarked. The last row names a real FIFO, but its
    // id is text that would match every entry if it were pasted into the UPDATE's condition.
    const std::string answer = "SELECT '" + fifo + "', 0 UNION ALL SELECT '" + plain +
                               "', 1 UNION ALL SELECT '" + fifo2 + "', 3 UNION ALL SELECT '" + fifo +
                               "', '4) OR (1=1'";
    testkit::esql_script_rows("SELECT file_name, file_id from SYS.SYSKXFILE WHERE*", 0, answer.c_str());
    EXPECT_TRUE(MarkRawDevices(&run_));
    // Only 0 and 3 may appear: a 1 would mean the plain file was taken for a device, a 1 or 4 that
    // the malformed id had reached the statement.
    EXPECT_EQ(testkit::esql_rows(GetCursorSQLCA(run_.old_conn),
                                 "SELECT file_id FROM kx_unload_dbspace_mappings WHERE is_raw = 1 ORDER BY 1",
                                 &code),
              (std::vector<std::string>{"0", "3"}));
    EXPECT_EQ(code, 0);

    // The update now fails with -1, and that failure has to come back as false.
    testkit::esql_script_error("UPDATE kx_unload_dbspace_mappings*", 0, -1, "refused");
    EXPECT_FALSE(MarkRawDevices(&run_));
}

}  // namespace
