// DBUnload rebuilding a database as a front end calls it through dlopen: into a new database the
// tool creates, and into an existing one; the new database holds what the old one held, compared
// through its catalogue and its rows.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dbfile/header_copy.h"
#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/product_session.h"
#include "testkit/resfile_writer.h"

using testkit::Captured;

namespace {

// A message given through the message callback, exactly.
bool said(const std::string& text) {
    const std::vector<std::string>& all = Captured::messages();
    return std::find(all.begin(), all.end(), text) != all.end();
}

// A client connection of the test's own to a stand-in database.
class Client {
  public:
    explicit Client(const std::string& connect) {
        db_init(&ca_);
        db_string_connect(&ca_, connect.c_str());
        ok_ = ca_.sqlcode == 0;
    }
    ~Client() {
        db_string_disconnect(&ca_, "");
        db_fini(&ca_);
    }
    bool ok() const { return ok_; }
    std::string error() { return testkit::esql_message(&ca_); }
    bool exec(const std::string& sql) {
        dbpp_execute_imm(&ca_, sql.c_str(), 0);
        return ca_.sqlcode >= 0;
    }
    std::string text(const std::string& sql) { return testkit::esql_text(&ca_, sql.c_str()); }

  private:
    _sqlca ca_;
    bool ok_ = false;
};

// What a rebuild must carry over: definitions from the catalogue and every row, as one text per
// aspect.
const char* const kCompared[] = {
    "SELECT group_concat(u.user_name || '.' || t.table_name || ':' || t.table_type, ' ') FROM (SELECT * FROM "
    "SYS.SYSTABLE ORDER BY table_name) t JOIN SYS.SYSUSERPERM u ON u.user_id = t.creator WHERE t.creator <> "
    "0",
    "SELECT group_concat(t.table_name || '.' || c.column_name || ':' || c.base_type_str || ':' || c.nulls || "
    "':' || c.pkey, ' ') FROM (SELECT * FROM SYS.SYSCOLUMN ORDER BY table_id, column_id) c JOIN SYS.SYSTABLE "
    "t "
    "ON t.table_id = c.table_id WHERE t.creator <> 0",
    "SELECT group_concat(t.table_name || '.' || i.index_name || ':' || i.\"unique\", ' ') FROM (SELECT * "
    "FROM "
    "SYS.SYSIDX ORDER BY index_name) i JOIN SYS.SYSTABLE t ON t.table_id = i.table_id WHERE t.creator <> 0",
    "SELECT group_concat(n, ' ') FROM (SELECT i.index_name || ':' || x.sequence || ':' || c.column_name AS n "
    "FROM SYS.SYSIDXCOL x JOIN SYS.SYSIDX i ON i.table_id = x.table_id AND i.index_id = x.index_id JOIN "
    "SYS.SYSCOLUMN c ON c.table_id = x.table_id AND c.column_id = x.column_id JOIN SYS.SYSTABLE t ON "
    "t.table_id = x.table_id WHERE t.creator <> 0 ORDER BY 1)",
    "SELECT group_concat(grantee || ':' || table_name || ':' || selectauth || insertauth, ' ') FROM (SELECT "
    "* "
    "FROM SYS.SYSTABLEPERM ORDER BY table_name, grantee)",
    "SELECT group_concat(id || ':' || coalesce(hex(v), 'n') || ':' || coalesce(hex(b), 'n'), ' ') FROM "
    "(SELECT "
    "* FROM \"DBA\".\"mixed\" ORDER BY id)",
    "SELECT group_concat(k || ':' || length(t) || ':' || substr(t, 1, 8), ' ') FROM \"DBA\".\"long_values\"",
    "SELECT group_concat(id || ':' || coalesce(v, 'n'), ' ') FROM (SELECT * FROM \"DBA\".\"by_view\" ORDER "
    "BY "
    "id)",
    "SELECT proc_defn FROM SYS.SYSPROCEDURE WHERE proc_name = 'plus_one'",
    "SELECT group_concat(user_name, ' ') FROM (SELECT user_name FROM SYS.SYSUSERPERM ORDER BY user_name)",
    "SELECT group_concat(grantee || ':' || role_name || ':' || grant_type, ' ') FROM (SELECT * FROM "
    "SYS.SYSROLEGRANT ORDER BY role_name, grantee)",
};

class Reload : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        unload_ = entry<int (*)(an_unload_db*)>("DBUnload");
        ASSERT_TRUE(unload_);
        ASSERT_TRUE(getcwd(cwd_, sizeof cwd_));
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // the tool's own files land here
        connect_ = connect_string();
        p_.version = DB_TOOLS_VERSION_NUMBER;
        p_.error_callback = Captured::on_error;
        p_.message_callback = Captured::on_message;
        p_.connect_string = connect_.c_str();
        data_ = dir_.file("data");
        p_.data_directory = data_.c_str();
        Captured::clear();
        // The fixture: nulls, quotes, control bytes, binary, long values, an index, a view, a
        // procedure and a permission.
        sql("CREATE TABLE SYSPUBLICATION (publication_id INTEGER PRIMARY KEY, publication_name "
            "VARCHAR(128))");
        // The options a rebuild sets, which every database of the server has.
        sql("INSERT INTO SYSOPTIONS VALUES ('PUBLIC', 'escape_character', 'On'), ('PUBLIC', 'non_keywords', "
            "'')");
        Client c(connect_);
        ASSERT_TRUE(c.ok()) << c.error();
        for (const char* s :
             {"CREATE TABLE mixed (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(60), b LONG BINARY)",
              "INSERT INTO mixed VALUES (1, NULL, 0x00FF)",
              "INSERT INTO mixed VALUES (2, 'it''s a \\\\ and a tab\\x09', 0x01)",
              "INSERT INTO mixed VALUES (3, 'line\\nfeed', NULL)", "INSERT INTO mixed VALUES (4, '', NULL)",
              "CREATE TABLE long_values (k INTEGER NOT NULL PRIMARY KEY, t LONG VARCHAR)",
              "CREATE INDEX mixed_v ON mixed (v)", "CREATE UNIQUE INDEX long_t ON long_values (t)",
              "CREATE VIEW by_view AS SELECT id, v FROM mixed WHERE id > 1",
              "CREATE PROCEDURE plus_one( IN a INTEGER ) BEGIN SELECT a + 1 AS b; END",
              "GRANT SELECT, INSERT ON mixed TO PUBLIC", "GRANT CONNECT TO reader IDENTIFIED BY 'r3ad'",
              "GRANT SELECT ON long_values TO reader"})
            ASSERT_TRUE(c.exec(s)) << s << " " << c.error();
        // A system role held by a user, where the server grants roles by statement.
        c.exec("GRANT ROLE \"SELECT ANY TABLE\" TO reader WITH ADMIN OPTION");
        ASSERT_TRUE(c.exec("INSERT INTO long_values VALUES (1, '" + std::string(70000, 'q') + "')"));
        ASSERT_TRUE(c.exec("INSERT INTO long_values VALUES (2, 'short')"));
        ASSERT_TRUE(c.exec("COMMIT"));
        before_ = compared(c);
    }
    // An empty database at target made through the server; the connect string that reloads into it.
    void existing_database(const std::string& target, std::string* reload) {
        Client c(connect_);
        ASSERT_TRUE(c.exec("CREATE DATABASE '" + target + "' LOG OFF DBA USER 'DBA' DBA PASSWORD 'sql'"))
            << c.error();
        *reload = "UID=DBA;PWD=sql;DBF=" + target;
    }
    // Such a database holding, on a table of its own, an index of the name the old database gives its
    // index: reloading the index fails.
    void clashing_database(const std::string& target, std::string* reload) {
        ASSERT_NO_FATAL_FAILURE(existing_database(target, reload));
        Client t(*reload);
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.exec("CREATE TABLE other (x INTEGER)")) << t.error();
        ASSERT_TRUE(t.exec("CREATE INDEX mixed_v ON other (x)")) << t.error();
        ASSERT_TRUE(t.exec("COMMIT"));
    }
    void TearDown() override {
        if (cwd_[0]) {
            EXPECT_EQ(chdir(cwd_), 0);
        }
        ProductSession::TearDown();
    }
    static std::vector<std::string> compared(Client& c) {
        std::vector<std::string> out;
        for (const char* q : kCompared) out.push_back(c.text(q));
        return out;
    }

    // A new database of the fixture's set made by the server, with a transaction log beside it (the
    // log takes each value as its column's type has it, and refuses one of another form).
    void logged_database(const std::string& file) {
        Client c(connect_);
        ASSERT_TRUE(c.exec("CREATE DATABASE '" + file + "' LOG ON '" + file + ".log' ENCODING '" +
                           spec_.char_set + "' DBA USER 'DBA' DBA PASSWORD 'sql'"))
            << c.error();
    }
    // The script run on a new database of the fixture's set, as the front end's reload runs it.
    void run_script_on_new(const std::string& script, const std::string& copy, bool logged = false) {
        if (logged) {
            ASSERT_NO_FATAL_FAILURE(logged_database(copy));
        } else {
            std::string error;
            ASSERT_TRUE(testkit::make_esql_database(copy, spec_, &error)) << error;
        }
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect("UID=DBA;PWD=sql;CS=UTF-8;DBF=" + copy), 0) << testkit::esql_message(&c.ca);
        testkit::esql_script(&c.ca, testkit::read_text(script));
        ASSERT_EQ(c.run("COMMIT"), 0) << testkit::esql_message(&c.ca);
    }
    // The old database rebuilt by the tool into a new one at fresh (which outlives the run), its data
    // files in data.
    void rebuild_into(const std::string& fresh, const std::string& data) {
        p_.reload_script_file = nullptr;
        p_.reload_database_file = fresh.c_str();
        p_.direct_reload = 1;
        data_ = data;
        p_.data_directory = data_.c_str();
        Captured::clear();
        ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors())
                                   << testkit::read_text("unprocessed.sql");
    }
    // A table with a column of every domain in a database with a log, unloaded to a script and its
    // data files and run on a new database of the same set with a log, then rebuilt into a new
    // database by the tool: each value the same, of the same type and byte for byte; each data file
    // in whole characters of its set.
    void every_domain_comes_back();

    int (*unload_)(an_unload_db*) = nullptr;
    std::string connect_, data_;
    an_unload_db p_ = {};
    std::vector<std::string> before_;
    char cwd_[4096] = {};
};

TEST_F(Reload, IntoANewDatabaseCarriesEverything) {
    const std::string fresh = dir_.file("new.db");
    p_.reload_database_file = fresh.c_str();
    p_.direct_reload = 1;
    ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors())
                               << ::testing::PrintToString(Captured::messages())
                               << testkit::read_text("kxunload_output.txt")
                               << testkit::read_text("unprocessed.sql");
    EXPECT_EQ(access("unprocessed.sql", F_OK), -1) << testkit::read_text("unprocessed.sql");
    // The verification's files are gone.
    EXPECT_EQ(access((data_ + "/old_SYSTABLE.dat").c_str(), F_OK), -1);
    Client c("UID=DBA;PWD=sql;DBF=" + fresh);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(compared(c), before_);
    // The user's login came along with its password.
    Client reader("UID=reader;PWD=r3ad;DBF=" + fresh);
    EXPECT_TRUE(reader.ok()) << reader.error();
    EXPECT_TRUE(said("#18199|" + fresh)) << ::testing::PrintToString(Captured::messages());
}

// An echoed rebuild shows the statements it runs, but neither a user's password nor its stored hash,
// which the rebuild hands the server for each login. What ran is what was read: the user logs in
// with the password afterwards.
TEST_F(Reload, TheEchoShowsNeitherAPasswordNorItsHash) {
    std::string hash;
    {
        Client c(connect_);
        ASSERT_TRUE(c.ok()) << c.error();
        hash = c.text("SELECT password_hash FROM SYS.SYSLOGIN WHERE user_name = 'reader'");
    }
    ASSERT_GT(hash.size(), 8u) << hash;
    const std::string fresh = dir_.file("new.db");
    p_.reload_database_file = fresh.c_str();
    p_.direct_reload = 1;
    p_.echo_sql = 1;
    ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors())
                               << testkit::read_text("unprocessed.sql");
    bool echoed = false;
    for (const std::string& t : Captured::messages()) {
        EXPECT_EQ(t.find(hash.substr(hash.size() - 8)), std::string::npos) << t;
        EXPECT_EQ(t.find("r3ad"), std::string::npos) << t;
        echoed = echoed || t.find("sp_reload_login( 101, 'reader', '***' )") != std::string::npos;
    }
    EXPECT_TRUE(echoed) << ::testing::PrintToString(Captured::messages());
    Client reader("UID=reader;PWD=r3ad;DBF=" + fresh);
    EXPECT_TRUE(reader.ok()) << reader.error();
}

// The list of statements a rebuild could not run is an output like any other: named as the old
// database, a side file of it or the new database, the run is refused before any work (a clean run
// removed the list, a run with failures renamed it over the file), and the old database stays.
TEST_F(Reload, TheListOfFailuresIsNeverAFileOfTheDatabases) {
    const std::string fresh = dir_.file("new.db");
    const std::string names[] = {path_, dbpage::header_copy_path(path_),
                                 "./" + path_.substr(path_.rfind('/') + 1), fresh};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> old = testkit::read_file(path_);
        p_.reload_database_file = fresh.c_str();
        p_.direct_reload = 1;
        p_.unprocessed_file = name.c_str();
        Captured::clear();
        EXPECT_EQ(unload_(&p_), 1);
        EXPECT_TRUE(Captured::has(Captured::errors(), "#29781|" + name + "|"))
            << ::testing::PrintToString(Captured::errors());
        EXPECT_TRUE(testkit::read_file(path_) == old);
        EXPECT_FALSE(testkit::present(fresh));
    }
    p_.unprocessed_file = nullptr;
}

// A rebuild only reads the old database, which has never had a procedure catalogue made, with and
// then without an option the rebuild sets: its file is left byte for byte as it was.
TEST_F(Reload, IntoANewDatabaseLeavesTheOldOneAsItWas) {
    sql("DROP TABLE IF EXISTS SYSPROCDEFS");
    for (const bool option : {true, false}) {
        SCOPED_TRACE(option ? "with the option" : "without the option");
        if (!option) sql("DELETE FROM SYSOPTIONS WHERE \"option\" = 'escape_character'");
        const std::vector<uint8_t> old = testkit::read_file(path_);
        const std::string fresh = dir_.file(option ? "new.db" : "new2.db");
        const std::string data = dir_.file(option ? "data1" : "data2");
        p_.reload_database_file = fresh.c_str();
        p_.data_directory = data.c_str();
        p_.direct_reload = 1;
        Captured::clear();
        EXPECT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors())
                                   << testkit::read_text("unprocessed.sql");
        EXPECT_TRUE(testkit::read_file(path_) == old);
        Client c("UID=DBA;PWD=sql;DBF=" + fresh);
        ASSERT_TRUE(c.ok()) << c.error();
        EXPECT_EQ(c.text("SELECT count(*) FROM long_values"), "2");
    }
}

// Into a database that exists: the definitions and rows arrive, and the run names the database
// it reloaded.
TEST_F(Reload, IntoAnExistingDatabaseCarriesEverything) {
    const std::string target = dir_.file("existing.db");
    std::string reload;
    ASSERT_NO_FATAL_FAILURE(existing_database(target, &reload));
    p_.reload_connect_string = reload.data();
    p_.direct_reload = 1;
    EXPECT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors())
                               << testkit::read_text("unprocessed.sql");
    p_.reload_connect_string = nullptr;
    Client c(reload);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(compared(c), before_);
    EXPECT_TRUE(said("#18199|" + target)) << ::testing::PrintToString(Captured::messages());
}

// Without a script of definitions (neither direct nor marked), a reload moves the rows only: into
// a database that has the tables, emptied here, every row arrives, and the run names the database
// the rows went to.
TEST_F(Reload, RowsOnlyIntoADatabaseThatHasTheTables) {
    const std::string target = dir_.file("rows_only.db");
    std::string reload;
    ASSERT_NO_FATAL_FAILURE(existing_database(target, &reload));
    p_.reload_connect_string = reload.data();
    p_.direct_reload = 1;
    ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors());
    {
        Client t(reload);
        ASSERT_TRUE(t.ok()) << t.error();
        for (const char* s : {"DELETE FROM mixed", "DELETE FROM long_values", "COMMIT"})
            ASSERT_TRUE(t.exec(s)) << s << " " << t.error();
    }
    Captured::clear();
    // A reload into an existing database writes into the data directory it is given.
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    p_.direct_reload = 0;
    EXPECT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors())
                               << testkit::read_text("unprocessed.sql");
    p_.reload_connect_string = nullptr;
    Client c(reload);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(compared(c), before_);
    EXPECT_TRUE(said("#29315|" + target)) << ::testing::PrintToString(Captured::messages());
}

// A statement of the reload fails on real data: the database to reload into already holds an
// index of the name the old database gives its index, on a table of its own. Stopping, every
// statement after it is listed; going on, the rest of its stream is skipped and the later streams
// run. Either way the run fails and names its error file.
TEST_F(Reload, AFailingStatementIsListedGoingOnOrNot) {
    for (bool go_on : {false, true}) {
        SCOPED_TRACE(go_on ? "going on" : "stopping");
        Captured::clear();
        const std::string target = dir_.file(go_on ? "on.db" : "stop.db");
        std::string reload;
        ASSERT_NO_FATAL_FAILURE(clashing_database(target, &reload));
        p_.reload_connect_string = reload.data();
        p_.continue_after_errors = go_on;
        p_.direct_reload = 1;
        EXPECT_EQ(unload_(&p_), 1);
        p_.reload_connect_string = nullptr;
        const std::string listed = testkit::read_text("unprocessed.sql");
        EXPECT_TRUE(Captured::has(Captured::errors(), "#18198"))
            << ::testing::PrintToString(Captured::errors());
        EXPECT_TRUE(Captured::has(Captured::errors(), "#29523|"))
            << ::testing::PrintToString(Captured::errors());
        EXPECT_FALSE(Captured::has(Captured::messages(), "#18199"));
        EXPECT_EQ(listed.find("-- #29521") != std::string::npos, go_on) << listed;
        EXPECT_EQ(listed.find("-- #14755") != std::string::npos, !go_on) << listed;
        const size_t failed = listed.find("\n\nCREATE INDEX \"mixed_v\"");
        ASSERT_NE(failed, std::string::npos) << listed;
        EXPECT_NE(listed.rfind("-- #5451|", failed), std::string::npos) << listed;
        // Stopping, what the new database still lacks follows the failed statement.
        for (const char* after :
             {"CREATE UNIQUE INDEX \"long_t\"", "CREATE VIEW", "CREATE PROCEDURE", "GRANT "})
            EXPECT_EQ(listed.find(after, failed) != std::string::npos, !go_on) << after << "\n" << listed;
        const std::string output = testkit::read_text("kxunload_output.txt");
        EXPECT_EQ(output.rfind("#14754\n#5451|", 0), 0u) << output;
        EXPECT_NE(output.find("CREATE INDEX \"mixed_v\""), std::string::npos) << output;
        Client t(reload);
        ASSERT_TRUE(t.ok()) << t.error();
        // The rows arrived before the index failed; going on, the later stream's view is there.
        EXPECT_EQ(t.text("SELECT count(*) FROM mixed"), "4");
        EXPECT_EQ(t.text("SELECT count(*) FROM SYS.SYSTABLE WHERE table_name = 'by_view'"),
                  go_on ? "1" : "0");
        remove("unprocessed.sql");
        remove("kxunload_output.txt");
    }
}

// A reload stopped part-way (the process ends at its first error) leaves the earlier lists of
// unprocessed statements and output as they were; the next run into the folder removes what the
// stopped one left.
TEST_F(Reload, AReloadStoppedPartWayLeavesTheEarlierLists) {
    const std::string target = dir_.file("stopped.db");
    std::string reload;
    ASSERT_NO_FATAL_FAILURE(clashing_database(target, &reload));
    for (const char* f : {"unprocessed.sql", "kxunload_output.txt"}) testkit::write_text(f, "earlier\n");
    p_.reload_connect_string = reload.data();
    p_.direct_reload = 1;
    // The child dies before its run can remove the start line's password file: keep it in here.
    const std::string tmp = dir_.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    testkit::ScopedEnv env("KXTMP17", tmp.c_str());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        p_.error_callback = [](const char*) -> short { _exit(0); };
        unload_(&p_);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run did not stop at an error";
    for (const char* f : {"unprocessed.sql", "kxunload_output.txt"})
        EXPECT_EQ(testkit::read_text(f), "earlier\n") << f;
    // The next run replaces them and leaves no temporary beside them.
    EXPECT_EQ(unload_(&p_), 1);
    p_.reload_connect_string = nullptr;
    EXPECT_NE(testkit::read_text("unprocessed.sql").find("CREATE INDEX \"mixed_v\""), std::string::npos);
    EXPECT_NE(testkit::read_text("kxunload_output.txt").find("#5451|"), std::string::npos);
    for (const std::string& f : testkit::entries(dir_.path()))
        EXPECT_EQ(f.find(".part"), std::string::npos) << f;
}

// Pipe mode with the load of the first table failing: the unload writing into the pipe is
// released, the run ends without a hang, and the table is listed.
TEST_F(Reload, AFailedPipeLoadEndsWithoutAHang) {
    const std::string root = dir_.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    testkit::ScopedEnv env("KXTMP17", root.c_str());
    for (bool go_on : {false, true}) {
        SCOPED_TRACE(go_on ? "going on" : "stopping");
        Captured::clear();
        testkit::EsqlControlScope scope;
        const int rule = testkit::esql_script_error("LOAD TABLE *", 1, -131, "injected load failure");
        const std::string fresh = dir_.file(go_on ? "pipe_on.db" : "pipe_stop.db");
        p_.reload_database_file = fresh.c_str();
        p_.server_side_unload = 1;
        p_.direct_reload = 1;
        p_.continue_after_errors = go_on;
        std::atomic<bool> done{false};
        int code = -1;
        std::thread run([&] {
            code = unload_(&p_);
            done = true;
        });
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(done) << "the reload hangs";
        run.join();
        EXPECT_EQ(code, 1) << ::testing::PrintToString(Captured::errors());
        // Going on, the next table is loaded too.
        EXPECT_EQ(esqlrt_control_script_hits(rule), go_on ? 2u : 1u);
        const std::string listed = testkit::read_text("unprocessed.sql");
        EXPECT_NE(listed.find("-- #29527|mixed\n"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("-- #29527|long_values\n"), std::string::npos) << listed;
        EXPECT_NE(listed.find("injected load failure"), std::string::npos) << listed;
        // The new database is removed with the failed run; no pipe is left.
        EXPECT_EQ(access(fresh.c_str(), F_OK), -1);
        const std::string pipes = root + "/kxunload-" + std::to_string(getuid());
        EXPECT_EQ(rmdir(pipes.c_str()), 0) << "a pipe was left behind";
        remove("unprocessed.sql");
    }
}

// A reload into a new database that fails, run from a folder of its own: what the run made (the new
// database and its log, both in the database's folder) is removed wherever it was made, nothing in
// the current folder is touched, and the retry succeeds.
TEST_F(Reload, AFailedReloadIntoANewDatabaseRemovesItsLogFromAnotherFolder) {
    // A database with a log, which the new one is given as well.
    const std::string source = dir_.file("logged.db");
    {
        Client c(connect_);
        ASSERT_TRUE(c.exec("CREATE DATABASE '" + source + "' LOG ON 'logged.log' DBA PASSWORD 'sql'"))
            << c.error();
        Client s("UID=DBA;PWD=sql;DBF=" + source);
        ASSERT_TRUE(s.exec("CREATE TABLE kept (id INTEGER PRIMARY KEY, v VARCHAR(20))")) << s.error();
        ASSERT_TRUE(s.exec("INSERT INTO kept VALUES (1, 'one')"));
        ASSERT_TRUE(s.exec("COMMIT"));
    }
    const std::string elsewhere = dir_.file("elsewhere"), target = dir_.file("target");
    for (const std::string& d : {elsewhere, target}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(chdir(elsewhere.c_str()), 0);
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + source, fresh = target + "/fresh.db";
    p_.connect_string = connect.c_str();
    p_.reload_database_file = fresh.c_str();
    p_.direct_reload = 1;
    {
        testkit::EsqlControlScope scope;
        testkit::esql_script_error("CREATE TABLE *kept*", 1, -131, "injected failure");
        EXPECT_EQ(unload_(&p_), 1) << ::testing::PrintToString(Captured::errors());
    }
    EXPECT_EQ(testkit::entries(target), std::vector<std::string>{})
        << ::testing::PrintToString(Captured::errors());
    for (const std::string& f : testkit::entries(elsewhere))
        EXPECT_TRUE(f == "unprocessed.sql" || f == "kxunload_output.txt") << f;
    Captured::clear();
    ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors());
    Client c("UID=DBA;PWD=sql;DBF=" + fresh);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.text("SELECT v FROM kept"), "one");
}

// A UTF-8 database's character and national texts beyond one byte a character, unloaded to a script
// and its files and run on a new database: each value the same, byte for byte, through a client of
// UTF-8 and one of windows-1252.
TEST_F(Reload, TextsOfBothKindsComeBackByteForByte) {
    const char* const kRead[] = {"SELECT city FROM places", "SELECT label FROM places",
                                 "SELECT length(label) || ':' || length(city) FROM places"};
    auto read = [&](const std::string& connect) {
        std::vector<std::string> out;
        for (const char* cs : {";CS=UTF-8", ";CS=windows-1252"}) {
            Client c(connect + cs);
            EXPECT_TRUE(c.ok()) << c.error();
            for (const char* q : kRead) out.push_back(c.text(q));
        }
        return out;
    };
    {
        Client c(connect_ + ";CS=UTF-8");
        ASSERT_TRUE(c.ok()) << c.error();
        for (const char* s : {"CREATE TABLE places (id INTEGER NOT NULL PRIMARY KEY, city VARCHAR(30),"
                              " label NVARCHAR(20))",
                              "INSERT INTO places VALUES (1, 'Z\xc3\xbcrich \xe2\x82\xac \xc5\x8csaka',"
                              " N'\xc5\x8csaka \xc3\xbc\xe2\x82\xac')",
                              "COMMIT"})
            ASSERT_TRUE(c.exec(s)) << s << " " << c.error();
    }
    const std::vector<std::string> before = read(connect_);
    ASSERT_EQ(before[0], "Z\xc3\xbcrich \xe2\x82\xac \xc5\x8csaka");
    ASSERT_EQ(before[1], "\xc5\x8csaka \xc3\xbc\xe2\x82\xac");
    const std::string script = dir_.file("texts.sql");
    p_.reload_script_file = script.c_str();
    ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors());
    const std::string copy = dir_.file("texts.db");
    ASSERT_NO_FATAL_FAILURE(run_script_on_new(script, copy));
    EXPECT_EQ(read("UID=DBA;PWD=sql;DBF=" + copy), before);
}

// An existing script is read in the set it states (else the system's) whatever set the connections
// speak; a byte that is no text of that set, or a set not known, runs nothing.
TEST_F(Reload, AnExistingScriptIsReadInItsOwnSet) {
    // The old database: one table whose name is beyond ASCII (its definition is all the script holds).
    const std::string old = dir_.file("old.db");
    std::string old_connect;
    ASSERT_NO_FATAL_FAILURE(existing_database(old, &old_connect));
    {
        Client c(old_connect + ";CS=UTF-8");
        ASSERT_TRUE(c.ok()) << c.error();
        ASSERT_TRUE(
            c.exec("CREATE TABLE \"Z\xc3\xbcrich\" (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(20))"));
        ASSERT_TRUE(c.exec("COMMIT"));
    }
    // The unload's own script, its connection speaking Latin-1: the script says so, and is in it.
    const std::string written = dir_.file("written.sql");
    {
        const std::string target = dir_.file("unused.db");
        std::string reload;
        ASSERT_NO_FATAL_FAILURE(existing_database(target, &reload));
        const std::string latin1 = old_connect + ";CS=ISO-8859-1";
        p_.connect_string = latin1.c_str();
        p_.reload_connect_string = reload.data();
        p_.reload_script_file = written.c_str();
        p_.script_with_markers = 1;
        p_.unload_kind = UNLOAD_KIND_SCHEMA;
        ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors());
        p_.script_with_markers = 0;
        const std::string text = testkit::read_text(written);
        EXPECT_NE(text.find("\n-- Character set: ISO-8859-1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\"Z\xfcrich\""), std::string::npos) << text;
    }
    const std::string body =
        "CREATE TABLE \"Z\xfcrich\" (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(20))\ngo\n"
        "-- @post_load_line\n-- @post_index_line\n";
    struct Case {
        const char* what;
        const char* header;      // the script's opening comments; null: the unload's own script
        const char* system_set;  // KXCHARSET, or null
        int result;
        const char* error;  // after the script's name
    } cases[] = {
        {"the unload's own script", nullptr, "UTF-8", 0, nullptr},
        {"a script in Latin-1 that says so", "--\n-- Character set: ISO-8859-1\n--\n", nullptr, 0, nullptr},
        {"a Latin-1 comment before the line that says so", "-- Z\xfcrich\n-- Character set: ISO-8859-1\n",
         "UTF-8", 0, nullptr},
        {"one that says nothing, in the system's set", "-- a script of one's own\n", "ISO-8859-1", 0,
         nullptr},
        {"bytes that are not of the set it states", "-- character set:  UTF-8\n", nullptr, 1, "|2|UTF-8"},
        {"one that says nothing, not in the system's set", "", "UTF-8", 1, "|1|UTF-8"},
        {"a set not known here", "-- Character set: no-such-set\n", nullptr, 1, "|no-such-set"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = dir_.file("new" + std::to_string(++n) + ".db");
        std::string reload;
        ASSERT_NO_FATAL_FAILURE(existing_database(target, &reload));
        const std::string script = c.header ? dir_.file("s" + std::to_string(n) + ".sql") : written;
        if (c.header) testkit::write_text(script, c.header + body);
        testkit::ScopedEnv set("KXCHARSET", c.system_set);
        Captured::clear();
        p_.connect_string = old_connect.c_str();
        p_.reload_connect_string = reload.data();
        p_.reload_script_file = script.c_str();
        p_.reload_existing_script = 1;
        p_.unload_kind = UNLOAD_KIND_SCHEMA;
        const int result = unload_(&p_);
        p_.reload_connect_string = nullptr;
        EXPECT_EQ(result != 0, c.result != 0) << result << ::testing::PrintToString(Captured::errors())
                                              << testkit::read_text("unprocessed.sql");
        Client t(reload + ";CS=UTF-8");
        ASSERT_TRUE(t.ok()) << t.error();
        // The table under its name as the old database has it; or, refused, no table made.
        EXPECT_EQ(t.text("SELECT count(*) FROM SYS.SYSTABLE WHERE table_name LIKE 'Z%'"),
                  c.result ? "0" : "1");
        if (c.result == 0) {
            EXPECT_EQ(t.text("SELECT table_name FROM SYS.SYSTABLE WHERE table_name LIKE 'Z%'"),
                      "Z\xc3\xbcrich");
        } else {
            const std::string expected =
                std::string(strstr(c.error, "|UTF-8") ? "#18217|" : "#18218|") + script + c.error;
            EXPECT_TRUE(Captured::has(Captured::errors(), expected))
                << ::testing::PrintToString(Captured::errors());
        }
    }
    // A script that cannot be opened is said so once.
    Captured::clear();
    const std::string missing = dir_.file("missing.sql");
    p_.reload_script_file = missing.c_str();
    std::string reload;
    ASSERT_NO_FATAL_FAILURE(existing_database(dir_.file("last.db"), &reload));
    p_.reload_connect_string = reload.data();
    EXPECT_NE(unload_(&p_), 0);
    p_.reload_connect_string = nullptr;
    EXPECT_EQ(Captured::errors().size(), 2u) << ::testing::PrintToString(Captured::errors());
    EXPECT_TRUE(Captured::has(Captured::errors(), "#14511|" + missing));
}

// An existing script with its markers, its rows moved from the old database: into a database that
// is there already and into one the run creates, every definition and row arrives.
TEST_F(Reload, AnExistingScriptMovesTheRows) {
    const std::string script = dir_.file("markers.sql");
    {
        std::string reload;
        ASSERT_NO_FATAL_FAILURE(existing_database(dir_.file("unused.db"), &reload));
        p_.reload_connect_string = reload.data();
        p_.reload_script_file = script.c_str();
        p_.script_with_markers = 1;
        ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors());
        p_.script_with_markers = 0;
        p_.reload_connect_string = nullptr;
    }
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "into an existing database" : "into a new database");
        const std::string target = dir_.file(exists ? "existing.db" : "created.db");
        std::string reload;
        if (exists) {
            ASSERT_NO_FATAL_FAILURE(existing_database(target, &reload));
        }
        Captured::clear();
        p_.reload_connect_string = exists ? reload.data() : nullptr;
        p_.reload_database_file = exists ? nullptr : target.c_str();
        p_.reload_script_file = script.c_str();
        p_.reload_existing_script = 1;
        EXPECT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors())
                                   << testkit::read_text("unprocessed.sql");
        p_.reload_existing_script = 0;
        p_.reload_connect_string = nullptr;
        p_.reload_database_file = nullptr;
        Client c("UID=DBA;PWD=sql;DBF=" + target);
        ASSERT_TRUE(c.ok()) << c.error();
        EXPECT_EQ(compared(c), before_);
    }
}

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// 日本語, 😀, é in UTF-8.
const std::string kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", kSmile = "\xF0\x9F\x98\x80",
                  kE = "\xC3\xA9";

// Each column of the table and the values of its two rows (the third is all nulls). National texts
// as long in characters as their columns, and so up to four times as long in bytes; character texts
// that take two bytes a character in UTF-8; bits with leading zeros.
const struct {
    const char* name;
    const char* type;
    std::string first, second;
} kDomainColumns[] = {
    {"c_small", "SMALLINT", "-32768", "32767"},
    {"c_int", "INTEGER", "-2147483648", "7"},
    {"c_num", "NUMERIC(9,2)", "-1234567.89", "0.5"},
    {"c_real", "REAL", "3.5", "-0.25"},
    {"c_double", "DOUBLE", "1.7976931348623157e308", "-4.9406564584124654e-324"},
    {"c_date", "DATE", "'9999-12-31'", "'0001-01-01'"},
    {"c_char", "CHAR(4)", "'" + times(kE, 4) + "'", "'a'"},
    {"c_varchar", "VARCHAR(20)", "'" + times(kE, 20) + "'", "''"},
    {"c_long", "LONG VARCHAR", "'" + std::string(70000, 'q') + "'", "''"},
    {"c_binary", "BINARY(4)", "0x00FF0A27", "''"},
    {"c_long_binary", "LONG BINARY", "0x00010203", "''"},
    {"c_stamp", "TIMESTAMP", "'7910-12-31 23:59:59.999999'", "'0001-01-01 00:00:00'"},
    {"c_time", "TIME", "'23:59:59.999999'", "'00:00:00'"},
    {"c_tiny", "TINYINT", "255", "0"},
    {"c_big", "BIGINT", "-9223372036854775808", "9223372036854775807"},
    {"c_uint", "UNSIGNED INT", "4294967295", "0"},
    {"c_usmall", "UNSIGNED SMALLINT", "65535", "0"},
    {"c_ubig", "UNSIGNED BIGINT", "18446744073709551615", "0"},
    {"c_bit", "BIT", "1", "0"},
    {"c_dec", "DECIMAL(30,10)", "99999999999999999999.9999999999", "-0.0000000001"},
    {"c_varbinary", "VARBINARY(8)", "0x0D0A00", "''"},
    {"c_uuid", "UNIQUEIDENTIFIER", "'12345678-9abc-def0-1234-56789abcdef0'",
     "'00000000-0000-0000-0000-000000000000'"},
    {"c_varbit", "VARBIT(12)", "'010011000111'", "''"},
    {"c_long_varbit", "LONG VARBIT", "'0" + std::string(40000, '1') + "0'", "'0'"},
    {"c_xml", "XML", "'<a b=\"1\">&amp;</a>'", "''"},
    {"c_nchar", "NCHAR(10)", "N'" + kJapanese + kSmile + kJapanese + kSmile + kJapanese.substr(0, 6) + "'",
     "N'x'"},
    {"c_nvarchar", "NVARCHAR(20)", "N'" + times(kJapanese + kSmile, 5) + "'",
     "N'" + times(kJapanese, 2) + kJapanese.substr(0, 3) + "'"},
    {"c_long_n", "LONG NVARCHAR", "N'" + times(kJapanese + kSmile + kE, 3000) + "'", "N''"},
};

// Each value of the table as the engine holds it: its kind (a text, a number, bytes; an empty value
// has none) and its bytes in hexadecimal, read in pieces a reply holds; "null" for null. A string of
// bits held as bytes is not the text of its bits, though both have the same bytes.
std::vector<std::string> domain_rows(const std::string& connect) {
    Client c(connect + ";CS=UTF-8");
    EXPECT_TRUE(c.ok()) << c.error();
    std::vector<std::string> out;
    for (int id = 1; id <= 3; ++id) {
        for (const auto& col : kDomainColumns) {
            const std::string name = col.name, where = " FROM domains WHERE id = " + std::to_string(id);
            std::string value = name + "@" + std::to_string(id) + "=" +
                                c.text("SELECT CASE WHEN " + name + " IS NULL THEN 'null' WHEN length(" +
                                       name + ") = 0 THEN 'empty' ELSE typeof(" + name + ") END" + where);
            const long digits = std::stol("0" + c.text("SELECT length(hex(" + name + "))" + where));
            for (long at = 1; at <= digits; at += 1000)
                value += ":" +
                         c.text("SELECT substr(hex(" + name + "), " + std::to_string(at) + ", 1000)" + where);
            out.push_back(value);
        }
    }
    return out;
}

// Whether the bytes are whole characters of UTF-8.
bool whole_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80                 ? 1
                         : b >= 0xC2 && b <= 0xDF ? 2
                         : b >= 0xE0 && b <= 0xEF ? 3
                         : b >= 0xF0 && b <= 0xF4 ? 4
                                                  : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

void Reload::every_domain_comes_back() {
    const std::string source = dir_.file("logged.db");
    ASSERT_NO_FATAL_FAILURE(logged_database(source));
    connect_ = "UID=DBA;PWD=sql;DBF=" + source;
    p_.connect_string = connect_.c_str();
    {
        Client c(connect_ + ";CS=UTF-8");
        ASSERT_TRUE(c.ok()) << c.error();
        std::string table = "CREATE TABLE domains (id INTEGER NOT NULL PRIMARY KEY";
        std::string first = "INSERT INTO domains VALUES (1", second = "INSERT INTO domains VALUES (2";
        for (const auto& col : kDomainColumns) {
            table += std::string(", ") + col.name + " " + col.type;
            first += ", " + col.first;
            second += ", " + col.second;
        }
        for (const std::string& sql :
             {table + ")", first + ")", second + ")", std::string("INSERT INTO domains (id) VALUES (3)"),
              std::string("COMMIT")})
            ASSERT_TRUE(c.exec(sql)) << sql.substr(0, 200) << " " << c.error();
        // The texts are whole: a national one counts its characters, a character one of UTF-8 too.
        EXPECT_EQ(c.text("SELECT string(length(c_nchar), ':', length(c_nvarchar), ':', length(c_long_n), "
                         "':', c_varbit) FROM domains WHERE id = 1"),
                  "10:20:15000:010011000111");
    }
    const std::vector<std::string> before = domain_rows(connect_);
    const std::string script = dir_.file("domains.sql");
    p_.reload_script_file = script.c_str();
    ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors());
    // The table's file, of its national columns' set, holds each character whole.
    const std::string id =
        Client(connect_).text("SELECT table_id FROM SYS.SYSTABLE WHERE table_name = 'domains'");
    const std::string file = testkit::read_text(data_ + "/" + id + ".dat");
    EXPECT_TRUE(whole_utf8(file));
    for (const std::string& whole :
         {times(kJapanese + kSmile, 5), kJapanese + kSmile + kJapanese + kSmile + kJapanese.substr(0, 6)})
        EXPECT_NE(file.find(whole), std::string::npos) << whole;
    const std::string copy = dir_.file("domains.db");
    ASSERT_NO_FATAL_FAILURE(run_script_on_new(script, copy, true));
    EXPECT_EQ(domain_rows("UID=DBA;PWD=sql;DBF=" + copy), before);

    const std::string fresh = dir_.file("domains_new.db");
    ASSERT_NO_FATAL_FAILURE(rebuild_into(fresh, dir_.file("data_rebuilt")));
    EXPECT_TRUE(testkit::present(dir_.file("domains_new.log")));
    EXPECT_EQ(domain_rows("UID=DBA;PWD=sql;DBF=" + fresh), before);
}

TEST_F(Reload, EveryDomainComesBackByteForByte) {
    every_domain_comes_back();
}

// A database of windows-1252 unloaded and rebuilt by the tool: the data files and the new database
// hold its texts as it holds them, and the new database is of its set.
class ReloadOf1252 : public Reload {
  protected:
    void SetUp() override {
        spec_.char_set = "windows-1252";
        spec_.collation_label = spec_.collation_name = "1252LATIN1";
        Reload::SetUp();
    }
};

// The rows of places as clients of the database's set and of UTF-8 read them.
void expect_places(const std::string& connect) {
    Client utf8(connect + ";CS=UTF-8"), own(connect + ";CS=windows-1252");
    ASSERT_TRUE(utf8.ok() && own.ok()) << utf8.error() << own.error();
    EXPECT_EQ(own.text("SELECT city FROM places"), "Z\xfcrich \x80") << connect;
    EXPECT_EQ(utf8.text("SELECT city FROM places"), "Z\xc3\xbcrich \xe2\x82\xac") << connect;
    EXPECT_EQ(utf8.text("SELECT label FROM places"), "plain") << connect;
}

TEST_F(ReloadOf1252, KeepsItsSetAndItsBytes) {
    // café €Ω written in UTF-8; the database has no byte for Ω and holds its substitute, 0x1A.
    const std::string held = "caf\xe9 \x80\x1a";
    {
        Client c(connect_ + ";CS=UTF-8");
        ASSERT_TRUE(c.ok()) << c.error();
        // A table with a national column has its file in UTF-8; its character column keeps the
        // database's bytes all the same.
        for (const char* s :
             {"CREATE TABLE words (id INTEGER NOT NULL PRIMARY KEY, t VARCHAR(20))",
              "INSERT INTO words VALUES (1, 'caf\xc3\xa9 \xe2\x82\xac\xce\xa9')",
              "CREATE TABLE places (id INTEGER NOT NULL PRIMARY KEY, city VARCHAR(20),"
              " label NVARCHAR(20))",
              "INSERT INTO places VALUES (1, 'Z\xc3\xbcrich \xe2\x82\xac', 'plain')", "COMMIT"})
            ASSERT_TRUE(c.exec(s)) << s << " " << c.error();
    }
    // Unloaded to files: the script loads them as the database's set, and they hold its bytes.
    const std::string script = dir_.file("reload.sql");
    p_.reload_script_file = script.c_str();
    ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors());
    const std::string text = testkit::read_text(script);
    const size_t places = text.find("LOAD TABLE \"DBA\".\"places\"");
    const size_t words = text.find("LOAD TABLE \"DBA\".\"words\"");
    ASSERT_TRUE(places != std::string::npos && words != std::string::npos) << text;
    EXPECT_EQ(text.find("ENCODING", places), text.find("ENCODING 'UTF-8'", places)) << text;
    EXPECT_EQ(text.find("ENCODING", words), text.find("ENCODING 'windows-1252'", words)) << text;
    std::string files;
    for (const std::string& f : testkit::entries(data_)) files += testkit::read_text(data_ + "/" + f);
    EXPECT_NE(files.find("caf\xe9 \x80"), std::string::npos);
    EXPECT_EQ(files.find("caf\xc3\xa9"), std::string::npos);
    // The script run on a new database of the set, as the front end's reload runs it.
    const std::string copy = dir_.file("copy.db");
    ASSERT_NO_FATAL_FAILURE(run_script_on_new(script, copy));
    expect_places("UID=DBA;PWD=sql;DBF=" + copy);

    // Rebuilt into a new database.
    const std::string fresh = dir_.file("new.db");
    ASSERT_NO_FATAL_FAILURE(rebuild_into(fresh, dir_.file("data2")));
    Client utf8("UID=DBA;PWD=sql;CS=UTF-8;DBF=" + fresh), own("UID=DBA;PWD=sql;CS=NONE;DBF=" + fresh);
    ASSERT_TRUE(utf8.ok() && own.ok()) << utf8.error() << own.error();
    EXPECT_EQ(utf8.text("SELECT db_property('Charset') || '/' || db_property('Collation')"),
              "windows-1252/1252LATIN1");
    EXPECT_EQ(own.text("SELECT t FROM words"), held);
    EXPECT_EQ(utf8.text("SELECT t FROM words"), "caf\xc3\xa9 \xe2\x82\xac\x1a");
    expect_places("UID=DBA;PWD=sql;DBF=" + fresh);
}

TEST_F(ReloadOf1252, EveryDomainComesBackByteForByte) {
    every_domain_comes_back();
}

}  // namespace
