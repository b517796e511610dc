// The reload into a new stand-in database: script streams run statement by statement with the
// unprocessed-statements file, and the rows of every table moved in batch mode and through pipes.
#include "dbtools/unload/reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/unload/probes.h"
#include "dbtools/unload/unload_test_util.h"
#include "testkit/resfile_writer.h"
#include "utils/os/prodfile.h"
#include "utils/ut_exit.h"

using testkit::Captured;

namespace {

// Fixture with two databases of the same spec_: the old one on the connection the base session
// opens, and an empty new one opened as run_.new_conn. The fixture owns new_conn and the
// unprocessed file, which stays open during a test, so a test must flush it before reading it back
// by name.
class Reload : public unload_test::RunSession {
  protected:
    void SetUp() override {
        RunSession::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so each derived SetUp has
        // to look for its failure and stop before using a session that was not built.
        if (HasFatalFailure()) return;
        work_in_test_dir();
        std::string error;
        new_path_ = dir_.file("new.db");
        ASSERT_TRUE(testkit::make_esql_database(new_path_, spec_, &error)) << error;
        connect();
        run_.new_conn = InitCursorState(&db_, nullptr, ("UID=DBA;PWD=sql;DBF=" + new_path_).c_str(), 0);
        ASSERT_TRUE(run_.new_conn);
        run_.unprocessed = fopen(dir_.file("unprocessed.sql").c_str(), "wb");
        ASSERT_TRUE(run_.unprocessed);
        // Plain script streams need no rows moved; DataLoad sets UNLOAD_KIND_ALL over this once
        // this SetUp has run.
        db_.unload_kind = UNLOAD_KIND_SCHEMA;
    }
    // googletest calls TearDown even when SetUp stopped at an ASSERT, hence the null checks on
    // what may not have been opened. What this class added is closed before the base ends the
    // session.
    void TearDown() override {
        CloseOutputFile(&run_);
        if (run_.unprocessed) fclose(run_.unprocessed);
        if (run_.new_conn) FiniCursorState(run_.new_conn);
        RunSession::TearDown();
    }
    // Writes text byte for byte and returns the path. The temporary ofstream is destroyed at the
    // end of its statement, so the file is complete on return. Callers must keep the returned
    // string alive, because the stream arrays hold only its c_str().
    std::string stream(const std::string& name, const std::string& text) {
        const std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Reads through a handle of its own, so text still buffered in another FILE is not seen. A
    // file that cannot be opened gives an empty string, not a failure.
    std::string text_of(const std::string& name) {
        std::ifstream in(dir_.file(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Rows of a query on a connection, one text per row, columns joined by "|".
    struct Query {
        a_cursor_state* conn;
        std::string sql;
        std::vector<std::string> rows;
    };
    // Has the signature spawnp takes, so the query and its rows travel through the Query behind
    // arg. The 0 at the end is what rows() checks for.
    static int run_query(void* arg) {
        auto* q = static_cast<Query*>(arg);
        OpenCursor(q->conn, CURSOR_TEMP, q->sql.c_str(), 0);
        while (NextRow(q->conn, CURSOR_TEMP)) {
            std::string row;
            for (unsigned i = 0; i < NBFields(q->conn, CURSOR_TEMP); ++i) {
                const char* v = NullField(q->conn, CURSOR_TEMP, i);
                // A null column becomes "(null)", which keeps it apart from an empty string: the
                // values 3, it's and null give "3|it's|(null)".
                row += (i ? "|" : "") + std::string(v ? v : "(null)");
            }
            q->rows.push_back(row);
        }
        CloseCursor(q->conn, CURSOR_TEMP);
        return 0;
    }
    // Uses EXPECT because ASSERT needs a function returning void. When the query fails, the test
    // is marked as failed but goes on with the rows gathered so far.
    std::vector<std::string> rows(a_cursor_state* conn, const std::string& query) {
        Query q{conn, query, {}};
        EXPECT_EQ(spawnp(run_query, &q), 0) << query;
        return q.rows;
    }
    // The streams run as the reload runs them: under the exit point.
    int run_streams(const char* const* streams) {
        struct Args {
            an_unload_info* run;
            const char* const* streams;
            // Starts at -1, so a call that ends before RunReloadStreams returns cannot pass for
            // its 0 or 1.
            int result;
        } args{&run_, streams, -1};
        // Only a lambda without captures converts to a plain function pointer, which is why the
        // run, the streams and the result go through Args.
        int code = spawnp(
            [](void* a) {
                auto* x = static_cast<Args*>(a);
                x->result = RunReloadStreams(x->run, x->streams);
                return 0;
            },
            &args);
        EXPECT_EQ(code, 0) << (Captured::errors().empty() ? "" : Captured::errors().back());
        return args.result;
    }
    bool exec(a_cursor_state* conn, const std::string& sql) {
        return ExecImmediateNoSuicide(conn, sql.c_str(), 1);
    }
    // The name is pasted between quotes unescaped, so it must hold no quote. The owner is not
    // compared: a table of that name under any owner counts.
    bool table_exists(const std::string& name) {
        return !rows(run_.new_conn, "SELECT table_name FROM SYS.SYSTABLE WHERE table_name = '" + name + "'")
                    .empty();
    }

    std::string new_path_;
};

// The second of three statements in stream 0 fails. Table a exists by then and b is skipped in
// both passes; c, from stream 3, is created only when going on. The result is 0 either way, since
// going on does not turn a failed statement into success.
TEST_F(Reload, AFailingStatementStopsTheReloadOrIsListed) {
    const std::string first = stream("s0.sql",
                                     "CREATE TABLE a ( x INTEGER )\ngo\n"
                                     "INSERT INTO nosuch VALUES ( 1 )\ngo\n"
                                     "CREATE TABLE b ( x INTEGER )\ngo\n");
    const std::string third = stream("s3.sql", "CREATE TABLE c ( x INTEGER )\ngo\n");
    const char* streams[5] = {first.c_str(), nullptr, nullptr, third.c_str(), nullptr};
    for (bool go_on : {false, true}) {
        SCOPED_TRACE(go_on ? "continue after errors" : "stop at the first error");
        // Both passes use the same new database. With a left over from the first pass, CREATE
        // TABLE a would fail and the error would come one statement too early.
        for (const char* t : {"a", "b", "c"}) exec(run_.new_conn, std::string("DROP TABLE IF EXISTS ") + t);
        // The flag marks the error file's header as written. Clearing it lets this pass write its
        // own header, and makes the later check of the flag speak for this pass alone.
        run_.flags &= ~UNLOAD_ERROR_FILE_STARTED;
        db_.continue_after_errors = go_on;
        Captured::clear();
        // Empties the file for this pass while run_.unprocessed stays the same FILE pointer, so
        // neither the run nor TearDown needs a new one.
        ASSERT_TRUE(freopen(dir_.file("unprocessed.sql").c_str(), "wb", run_.unprocessed));
        EXPECT_EQ(run_streams(streams), 0);
        fflush(run_.unprocessed);
        EXPECT_TRUE(table_exists("a"));
        EXPECT_FALSE(table_exists("b"));  // the rest of a failed stream is skipped
        EXPECT_EQ(table_exists("c"), go_on);
        EXPECT_TRUE(run_.flags & UNLOAD_ERROR_FILE_STARTED);
        EXPECT_TRUE(Captured::has(Captured::errors(), "#18198"));
        EXPECT_TRUE(Captured::has(Captured::errors(), "#18112|kxunload_output.txt"));
        const std::string listed = text_of("unprocessed.sql");
        // Comparing the search result with go_on checks presence and absence in one line: message
        // 29521 belongs to going on and 14755 to stopping, and each must be missing in the other
        // pass.
        EXPECT_EQ(listed.find("-- #29521") != std::string::npos, go_on) << listed;
        EXPECT_EQ(listed.find("-- #14755") != std::string::npos, !go_on) << listed;
        EXPECT_NE(listed.find("INSERT INTO nosuch VALUES ( 1 )\ngo\n"), std::string::npos) << listed;
        // Without going on, the statements that were not run follow.
        EXPECT_EQ(listed.find("CREATE TABLE c ( x INTEGER )\ngo\n") != std::string::npos, !go_on) << listed;
        const std::string output = text_of("kxunload_output.txt");
        // rfind with position 0 can match only at the start, so this tests that the output file
        // begins with these two messages.
        EXPECT_EQ(output.rfind("#14754\n#5451|", 0), 0u) << output;
        EXPECT_NE(output.find("INSERT INTO nosuch VALUES ( 1 )\n"), std::string::npos);
    }
}

// A go line ends a statement only outside quotes and comments. Here the string literal and the
// comment both contain such lines, yet the stream holds three statements, and y keeps its two go
// lines. The last go has no newline after it and must still end its statement.
TEST_F(Reload, StatementsThatWorkLeaveNoTrace) {
    const std::string first = stream("s0.sql",
                                     "CREATE TABLE a ( x INTEGER, y VARCHAR(20) )\ngo\n"
                                     "INSERT INTO a VALUES ( 1, 'go\ngo\n' )\ngo\n"
                                     "/* go\ngo\n */ CREATE VIEW v AS SELECT x FROM a\ngo");
    const char* streams[5] = {first.c_str(), nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(run_streams(streams), 1);
    EXPECT_FALSE(run_.flags & UNLOAD_ERROR_FILE_STARTED);
    EXPECT_EQ(rows(run_.new_conn, "SELECT x, y FROM a"), std::vector<std::string>{"1|go\ngo\n"});
    EXPECT_EQ(rows(run_.new_conn, "SELECT x FROM v"), std::vector<std::string>{"1"});
    // The text after << is evaluated only when the check fails, so errors()[0] is not reached on
    // an empty list.
    EXPECT_TRUE(Captured::errors().empty()) << Captured::errors()[0];
}

// Gives both databases the same tables t and u but puts rows only into the old one, then fills
// ty_unload_data, the list LoadData takes its tables from. As set up here the load runs in batch
// mode; PipeLoad switches the same data to pipes.
class DataLoad : public Reload {
  protected:
    void SetUp() override {
        Reload::SetUp();
        if (HasFatalFailure()) return;
        db_.unload_kind = UNLOAD_KIND_ALL;
        const char* table =
            "CREATE TABLE t ( id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(40), "
            "notes LONG VARCHAR, data LONG BINARY )";
        ASSERT_TRUE(exec(run_.old_conn, table));
        ASSERT_TRUE(exec(run_.new_conn, table));
        ASSERT_TRUE(exec(run_.old_conn, "CREATE TABLE u ( k VARCHAR(10) NOT NULL PRIMARY KEY )"));
        ASSERT_TRUE(exec(run_.new_conn, "CREATE TABLE u ( k VARCHAR(10) NOT NULL PRIMARY KEY )"));
        // Nulls, quotes, control bytes, a long text and binary.
        ASSERT_TRUE(exec(run_.old_conn, "INSERT INTO t VALUES ( 3, 'it''s', NULL, NULL )"));
        // The binary value begins with a zero byte, so a move that measured it as a C string would
        // lose all of it.
        ASSERT_TRUE(exec(run_.old_conn,
                         "INSERT INTO t VALUES ( 1, NULL, '" + std::string(150000, 'l') + "', 0x00ff01 )"));
        // Adds ids 4 to 299, which is 296 rows; with ids 3 and 1 above, t holds 298. The names
        // carry a tab, a comma and double quotes, characters that a text format could take for
        // separators.
        for (int i = 4; i < 300; ++i)
            ASSERT_TRUE(exec(run_.old_conn, "INSERT INTO t VALUES ( " + std::to_string(i) + ", 'row " +
                                                std::to_string(i) + "\t,\"x\"', 'n', 0x0a )"));
        ASSERT_TRUE(exec(run_.old_conn, "INSERT INTO u VALUES ( 'one' )"));
        // The server's list of the tables to move, as its unload scripts leave it.
        ASSERT_TRUE(exec(run_.old_conn, "call ty_exec_script( 'unload.sql' )"));
        // The owner the catalogue reports; a server that keeps every table in its SYS schema
        // names them through that.
        const char* owner = "c.creator";
        // owner is pasted into the INSERT below as an SQL expression: either the column c.creator
        // or the quoted literal 'SYS', chosen by whether "DBA"."t" can be selected from.
        if (!ExecImmediateNoSuicide(run_.old_conn, "SELECT 1 FROM \"DBA\".\"t\"", 0)) owner = "'SYS'";
        // Drops what the probe may have reported, so that later checks for an empty error list
        // concern the load only.
        Captured::clear();
        ASSERT_TRUE(exec(run_.old_conn, std::string("INSERT INTO ty_unload_data SELECT t.table_id, ") +
                                            owner +
                                            ", t.table_name FROM SYS.SYSTABLE t JOIN SYS.SYSCATALOG c ON "
                                            "c.tname = t.table_name WHERE t.table_name IN ( 't', 'u' )"));
        DoCommit(run_.old_conn);
    }
    // With no script files at all, the data load in the place of stream 1 is the only work left
    // for RunReloadStreams.
    const char* const no_streams_[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    // hex() keeps zero bytes from cutting the value short when run_query reads it as a C string,
    // and ORDER BY makes the two databases comparable row by row.
    const std::string all_ = "SELECT id, name, notes, hex( data ) FROM t ORDER BY id";
};

TEST_F(DataLoad, BatchModeMovesEveryRow) {
    EXPECT_EQ(run_streams(no_streams_), 1);
    EXPECT_TRUE(Captured::errors().empty()) << Captured::errors()[0];
    const std::vector<std::string> old_rows = rows(run_.old_conn, all_);
    // The fixed count comes first because two empty results would also compare equal.
    ASSERT_EQ(old_rows.size(), 298u);
    EXPECT_EQ(rows(run_.new_conn, all_), old_rows);
    EXPECT_EQ(rows(run_.new_conn, "SELECT k FROM u"), std::vector<std::string>{"one"});
}

// Table t is missing from the new database, so its move fails. Unlike a failed statement, a failed
// table still gives 1 when going on; stopping gives 0 and leaves u unmoved.
TEST_F(DataLoad, ATableThatCannotBeMovedIsListed) {
    ASSERT_TRUE(exec(run_.new_conn, "DROP TABLE t"));
    for (bool go_on : {false, true}) {
        SCOPED_TRACE(go_on);
        // A row left in u would clash with the primary key when 'one' is moved again, and would
        // spoil the row count below.
        exec(run_.new_conn, "DELETE FROM u");
        db_.continue_after_errors = go_on;
        run_.flags &= ~UNLOAD_ERROR_FILE_STARTED;
        EXPECT_EQ(run_streams(no_streams_), go_on ? 1 : 0);
        fflush(run_.unprocessed);
        EXPECT_NE(text_of("unprocessed.sql").find("-- #29527|t\n"), std::string::npos);
        // Going on, the next table still moves.
        EXPECT_EQ(rows(run_.new_conn, "SELECT k FROM u").size(), go_on ? 1u : 0u);
    }
}

// The markers divide the script into tables and procedure, then the index, then the view. It
// contains no INSERT, so the rows compared at the end can only have come through the data load.
TEST_F(DataLoad, AnExistingScriptIsSplitAtItsMarkersAndReloaded) {
    // The old database as the script describes it, built by the same statements.
    const char* const pre[] = {"CREATE INDEX t_name ON t ( name )", "CREATE VIEW v AS SELECT id, name FROM t",
                               "CREATE PROCEDURE p( IN a INTEGER ) BEGIN SELECT a + 1 AS b; END"};
    for (const char* sql : pre) ASSERT_TRUE(exec(run_.old_conn, sql)) << sql;
    DoCommit(run_.old_conn);
    // The script creates t and u itself, so the fixture's copies in the new database have to go
    // first.
    ASSERT_TRUE(exec(run_.new_conn, "DROP TABLE t"));
    ASSERT_TRUE(exec(run_.new_conn, "DROP TABLE u"));
    DoCommit(run_.new_conn);
    const std::string script =
        stream("reload.sql",
               "CREATE TABLE t ( id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(40), notes "
               "LONG VARCHAR, data LONG BINARY )\ngo\n"
               "CREATE TABLE u ( k VARCHAR(10) NOT NULL PRIMARY KEY )\ngo\n"
               "CREATE PROCEDURE p( IN a INTEGER ) BEGIN SELECT a + 1 AS b; END\ngo\n"
               "-- @post_load_line\n"
               "CREATE INDEX t_name ON t ( name )\ngo\n"
               "-- @post_index_line\n"
               "CREATE VIEW v AS SELECT id, name FROM t\ngo");
    db_.reload_script_file = const_cast<char*>(script.c_str());
    db_.reload_existing_script = 1;
    db_.reload_connect_string = const_cast<char*>("UID=DBA;PWD=sql");  // an existing database
    run_.flags |= UNLOAD_RELOADING;
    struct Args {
        an_unload_info* run;
    } args{&run_};
    // The 0 says only that DoReload came back normally; the outcome is in run_.code. A refused
    // script also returns 0 here, with run_.code at 1, as MarkersOutOfOrderRunNothing shows.
    ASSERT_EQ(spawnp([](void* a) { return DoReload(static_cast<Args*>(a)->run); }, &args), 0);
    // Every definition and row arrived, and the server's verification found the catalogues equal.
    EXPECT_TRUE(Captured::errors().empty()) << Captured::errors()[0];
    EXPECT_EQ(run_.code, 0);
    // Each query runs on both databases and must give the same rows. Tables and columns are
    // compared by name, not by id, and ty_unload_data is left out because the fixture fills it on
    // the old side as a working list.
    for (const std::string& q :
         {all_, std::string("SELECT k FROM u"), std::string("SELECT id, name FROM v ORDER BY id"),
          std::string("SELECT table_name, table_type FROM SYS.SYSTABLE WHERE creator <> 0 AND table_name <> "
                      "'ty_unload_data' ORDER BY table_name"),
          std::string(
              "SELECT i.index_category, i.\"unique\", i.index_name, c.sequence, tc.column_name FROM "
              "SYS.SYSIDX i JOIN SYS.SYSIDXCOL c ON c.table_id = i.table_id AND c.index_id = i.index_id "
              "JOIN SYS.SYSTAB t ON t.table_id = i.table_id JOIN SYS.SYSTABCOL tc ON tc.table_id = "
              "c.table_id AND tc.column_id = c.column_id WHERE t.table_name IN ( 't', 'u' ) ORDER BY "
              "t.table_name, i.index_category, i.index_name, c.sequence")})
        EXPECT_EQ(rows(run_.new_conn, q), rows(run_.old_conn, q)) << q;
    // Calling the procedure shows that its body works in the new database: 41 + 1 gives 42.
    EXPECT_EQ(rows(run_.new_conn, "CALL p( 41 )"), std::vector<std::string>{"42"});
    db_.reload_connect_string = nullptr;
}

// The first script has both markers in the wrong order, the second has the load marker without the
// index marker. Both must end with code 1 and message 18215 naming the script.
TEST_F(Reload, MarkersOutOfOrderRunNothing) {
    for (const char* text : {"select 1\ngo\n-- @post_index_line\n-- @post_load_line\n",
                             "select 1\ngo\n-- @post_load_line\nselect 2\ngo\n"}) {
        Captured::clear();
        const std::string script = stream("bad.sql", text);
        db_.reload_script_file = const_cast<char*>(script.c_str());
        db_.reload_existing_script = 1;
        db_.reload_connect_string = const_cast<char*>("UID=DBA;PWD=sql");
        // The previous pass leaves 1 here, which would satisfy the check below without this pass
        // having failed.
        run_.code = 0;
        struct Args {
            an_unload_info* run;
        } args{&run_};
        ASSERT_EQ(spawnp([](void* a) { return DoReload(static_cast<Args*>(a)->run); }, &args), 0);
        EXPECT_EQ(run_.code, 1);
        EXPECT_TRUE(Captured::has(Captured::errors(), "#18215|" + script)) << text;
        db_.reload_connect_string = nullptr;
    }
}

// Runs the load in pipe mode, switched on by server_side_unload, with the resource root moved to a
// directory of the test's own, so that the pipe directory can be inspected and replaced by the
// tests.
class PipeLoad : public DataLoad {
  protected:
    void SetUp() override {
        DataLoad::SetUp();
        if (HasFatalFailure()) return;
        root_ = dir_.file("root");
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        env_ = std::make_unique<testkit::ScopedEnv>("KXTMP17", root_.c_str());
        ut_prodfile_reset_caches();  // the resource root is read once per process
        db_.server_side_unload = 1;
    }
    void TearDown() override {
        // The environment is restored before the caches are reset, so the next lookup reads the
        // restored value and not this test's root. Resetting env_ does nothing when SetUp stopped
        // before setting it.
        env_.reset();
        ut_prodfile_reset_caches();
        DataLoad::TearDown();
    }
    // Must equal the path the load builds for itself, because message 29611 is compared with it in
    // full. For user id 1000 it ends in kxunload-1000.
    std::string pipe_dir() const { return root_ + "/kxunload-" + std::to_string(getuid()); }
    std::string root_;
    std::unique_ptr<testkit::ScopedEnv> env_;
};

TEST_F(PipeLoad, AFailedLoadEndsWithoutAHang) {
    // Neither side can move the table here (the new database lacks them): each must release the
    // other, the worker must end, and every table is listed as failed, going on or not.
    ASSERT_TRUE(exec(run_.new_conn, "DROP TABLE u"));
    ASSERT_TRUE(exec(run_.new_conn, "DROP TABLE t"));
    for (bool go_on : {false, true}) {
        SCOPED_TRACE(go_on);
        db_.continue_after_errors = go_on;
        run_.flags &= ~UNLOAD_ERROR_FILE_STARTED;
        ASSERT_TRUE(freopen(dir_.file("unprocessed.sql").c_str(), "wb", run_.unprocessed));
        // Atomic because the test thread polls it while the loading thread sets it. It is set
        // after result, and result is read only after join().
        std::atomic<bool> done{false};
        int result = -1;
        std::thread load([&] {
            result = run_streams(no_streams_);
            done = true;
        });
        // Waits at most 600 times 100 ms, about 60 seconds, so a load that never ends becomes a
        // failed check.
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(done) << "the data load hangs";
        load.join();
        EXPECT_EQ(result, go_on ? 1 : 0);
        fflush(run_.unprocessed);
        const std::string listed = text_of("unprocessed.sql");
        EXPECT_NE(listed.find("-- #29527|t\n"), std::string::npos) << listed;
        // Table u is listed only when going on; otherwise the load ends at t and u is not tried.
        EXPECT_EQ(listed.find("-- #29527|u\n") != std::string::npos, go_on) << listed;
        // The pipes are gone; their directory is private.
        struct stat st;
        // lstat looks at the entry itself, so a link in place of the directory would not pass by
        // its target's mode.
        ASSERT_EQ(lstat(pipe_dir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // rmdir succeeds only on an empty directory, which proves that no pipe remains. It also
        // lets the next pass start without the directory.
        EXPECT_EQ(rmdir(pipe_dir().c_str()), 0) << "a pipe was left behind";
    }
}

// Each case puts something unsuitable at the pipe directory's path before the load. The load must
// return 0 with message 29611 naming that path, and no row may reach the new t.
TEST_F(PipeLoad, APipeDirectoryOthersCouldReachIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"readable by others", [](const std::string& d) { mkdir(d.c_str(), 0755); }},
        {"a link",
         [this](const std::string& d) {
             // The target is itself a private 0700 directory, so being a link is the only reason
             // left to refuse it.
             mkdir((root_ + "/elsewhere").c_str(), 0700);
             symlink((root_ + "/elsewhere").c_str(), d.c_str());
         }},
        {"a file", [](const std::string& d) { std::ofstream(d) << "x"; }},
    };
    for (const Case& c : cases) {
        Captured::clear();
        c.make(pipe_dir());
        EXPECT_EQ(run_streams(no_streams_), 0) << c.name;
        EXPECT_TRUE(Captured::has(Captured::errors(), "#29611|" + pipe_dir()))
            << c.name << " " << (Captured::errors().empty() ? "" : Captured::errors()[0]);
        EXPECT_TRUE(rows(run_.new_conn, "SELECT id FROM t").empty()) << c.name;
        // A directory made with the mode others can read is not changed behind the user's back.
        remove(pipe_dir().c_str());
        // remove() takes away the directory, the file or the link itself, but not the link's
        // target, which goes here. In the other two cases there is nothing to remove and the
        // failure is ignored.
        rmdir((root_ + "/elsewhere").c_str());
    }
}

// Rows of 24504 and 30000 bytes still give one row per fetch, not zero. The column count weighs in
// as well as the size: 100 bytes in 50 columns give 4 rows, fewer than the 7 for 1000 bytes in 10
// columns.
TEST(RowsPerFetch, FollowTheRowSize) {
    struct Case {
        unsigned row, columns;
        int rows;
    } cases[] = {{1000, 10, 7}, {30000, 1, 1}, {24504, 1, 1}, {10, 1, 149}, {100, 50, 4}};
    for (const Case& c : cases)
        EXPECT_EQ(RowsPerFetch(c.row, c.columns), c.rows) << c.row << " " << c.columns;
}

}  // namespace
