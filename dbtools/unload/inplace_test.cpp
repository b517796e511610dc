// Backups of replaced files and the files a rebuild creates: a failure at any rename of the
// replacement leaves the old files with their names and bytes, and nothing of the new database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbfile/header_copy.h"
#include "dbtools/logtools/log_info.h"
#include "dbtools/logtools/translate_log.h"
#include "dbtools/support/toolsupport.h"
#include "dbtools/unload/reload.h"
#include "dbtools/unload/unload.h"
#include "dbtools/unload/unload_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"
#include "testkit/resfile_writer.h"
#include "utils/os/posix_io.h"

namespace {

int g_renames = 0;
int g_fail_at = 0;

int counting_rename(const char* from, const char* to, unsigned flags) {
    if (++g_renames == g_fail_at) {
        errno = EIO;
        return -1;
    }
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

class InPlace : public unload_test::RunSession {
  protected:
    void SetUp() override {
        RunSession::SetUp();
        SetEraseWaitFunction([](unsigned int) {});
    }
    void TearDown() override {
        posix_io_set_calls(nullptr);
        CleanupReloadFiles(&run_);
        SetEraseWaitFunction(nullptr);
        RunSession::TearDown();
    }
    void put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return "(missing)";
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(InPlace, ABackupNeverReplacesAnEarlierOne) {
    const std::string db = dir_.file("db.db");
    put(db, "current");
    put(db + ".before_schema_reload", "earlier");
    ASSERT_EQ(backup_file(&run_, db.c_str()), 1);
    EXPECT_EQ(get(db + ".before_schema_reload"), "earlier");
    EXPECT_EQ(get(db + ".before_schema_reload.1"), "current");
    EXPECT_EQ(get(db), "(missing)");
    // A failed run puts it back.
    run_.code = 1;
    CleanupReloadFiles(&run_);
    EXPECT_EQ(get(db), "current");
    EXPECT_EQ(get(db + ".before_schema_reload"), "earlier");

    EXPECT_EQ(backup_file(&run_, dir_.file("absent.db").c_str()), 0);
    EXPECT_TRUE(testkit::Captured::has(testkit::Captured::errors(), "#18213|"));
}

TEST_F(InPlace, AFailureAtEveryRenameRestoresTheOldFiles) {
    // A database file and dbspaces, old bytes beside the new ones; binary bytes so that any
    // swap or truncation shows.
    const std::vector<std::string> names = {dir_.file("db.db"), dir_.file("space1.db"),
                                            dir_.file("space 2.db")};
    auto make = [&] {
        for (size_t i = 0; i < names.size(); ++i) {
            put(names[i], std::string("old\0\xff", 5) + std::to_string(i));
            put(names[i] + "R", std::string("new\0\x01", 5) + std::to_string(i));
        }
    };
    std::vector<const char*> list;
    for (const std::string& n : names) list.push_back(n.c_str());
    PosixIOCalls calls{};
    calls.rename_fn = counting_rename;
    // Each old file takes two renames (backup, new into place): fail each in turn, then none.
    for (int fail_at = 1; fail_at <= 2 * static_cast<int>(names.size()) + 1; ++fail_at) {
        make();
        run_.code = 0;
        for (const std::string& n : names) ASSERT_EQ(add_created_file(&run_, (n + "R").c_str()), 1);
        g_renames = 0;
        g_fail_at = fail_at;
        posix_io_set_calls(&calls);
        const int replaced = ReplaceFiles(&run_, list.data(), list.size());
        // A refused backup name is followed by the next one; a refused move fails the run.
        if (fail_at % 2 == 0 && fail_at <= 2 * static_cast<int>(names.size())) {
            EXPECT_EQ(replaced, 0) << fail_at;
        }
        if (fail_at > 2 * static_cast<int>(names.size())) {
            EXPECT_EQ(replaced, 1);
        }
        g_fail_at = 0;
        run_.code = 1;  // this or a later step of the run failed
        CleanupReloadFiles(&run_);
        posix_io_set_calls(nullptr);
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(get(names[i]), std::string("old\0\xff", 5) + std::to_string(i)) << fail_at << " " << i;
            EXPECT_EQ(get(names[i] + "R"), "(missing)") << fail_at;
            EXPECT_EQ(get(names[i] + ".before_schema_reload"), "(missing)") << fail_at;
        }
    }
}

TEST_F(InPlace, ASuccessfulRunKeepsTheBackupsAndTheNewFiles) {
    const std::string db = dir_.file("db.db");
    put(db, "old");
    put(db + "R", "new");
    ASSERT_EQ(add_created_file(&run_, (db + "R").c_str()), 1);
    const char* list[] = {db.c_str()};
    ASSERT_EQ(ReplaceFiles(&run_, list, 1), 1);
    run_.code = 0;
    CleanupReloadFiles(&run_);
    EXPECT_EQ(get(db), "new");
    EXPECT_EQ(get(db + ".before_schema_reload"), "old");
}

TEST_F(InPlace, CreatedFilesStayWhenAskedTo) {
    const std::string made = dir_.file("new.db");
    put(made, "x");
    ASSERT_EQ(add_created_file(&run_, made.c_str()), 1);
    testkit::ScopedEnv keep("kxunload_keep_gen", "1");
    run_.code = 1;
    CleanupReloadFiles(&run_);
    EXPECT_EQ(get(made), "x");
}

// A rebuild in place through the tool's entry: a database made by the server, with its rows,
// index, view and procedure.
class InPlaceRebuildBase : public InPlace {
  protected:
    // Makes the old database with the clauses given (log, encryption) and connect suffix.
    void make_old(const std::string& clauses, const std::string& connect_suffix) {
        work_in_test_dir();
        old_ = dir_.file("old.db");
        log_ = dir_.file("old.log");
        ASSERT_TRUE(run_sql(connect_string(), {"CREATE DATABASE '" + old_ + "' " + clauses +
                                               " DBA USER 'DBA' DBA PASSWORD 'sql'"}));
        connect_ = "UID=DBA;PWD=sql;DBF=" + old_ + connect_suffix;
        ASSERT_TRUE(run_sql(connect_, {"CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(30))",
                                       "INSERT INTO t VALUES (1, 'one')", "INSERT INTO t VALUES (2, NULL)",
                                       "CREATE INDEX t_v ON t (v)", "CREATE VIEW tv AS SELECT v FROM t",
                                       "CREATE PROCEDURE p() BEGIN SELECT 1 AS one; END"}));
        db_.connect_string = connect_.c_str();
        db_.rebuild_in_place = 1;
        db_.direct_reload = 1;
    }
    bool run_sql(const std::string& connect, const std::vector<std::string>& statements) {
        _sqlca ca;
        db_init(&ca);
        bool ok = db_string_connect(&ca, connect.c_str()) != 0;
        EXPECT_TRUE(ok) << testkit::esql_message(&ca);
        for (size_t i = 0; ok && i < statements.size(); ++i) {
            dbpp_execute_imm(&ca, statements[i].c_str(), 0);
            ok = ca.sqlcode >= 0;
            EXPECT_TRUE(ok) << statements[i] << " " << testkit::esql_message(&ca);
        }
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        return ok;
    }
    std::string rows(const std::string& query, const std::string& connect = std::string()) {
        _sqlca ca;
        db_init(&ca);
        db_string_connect(&ca, (connect.empty() ? connect_ : connect).c_str());
        std::string out =
            ca.sqlcode == 0 ? testkit::esql_text(&ca, query.c_str()) : testkit::esql_message(&ca);
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        return out;
    }
    // The log translated offline into a script.
    std::string translated(const std::string& log) {
        const std::string script = dir_.file("translated.sql");
        a_translate_log_parms p = {};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = p.confirmrtn = p.statusrtn = p.logrtn = testkit::Captured::on_message;
        std::string in = log, out = script;
        p.logname = &in[0];
        p.sqlname = &out[0];
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        EXPECT_EQ(TranslateLog(&p), 0) << ::testing::PrintToString(testkit::Captured::messages());
        return get(script);
    }
    // The end of a log, as the log tools read it.
    uint64_t log_end(const std::string& log, const char* key) {
        a_change_log_parms show{};
        show.version = DB_TOOLS_VERSION_NUMBER;
        show.errorrtn = testkit::Captured::on_error;
        show.dbname = log.c_str();
        show.encryption_key = key;
        show.flags = CHANGE_LOG_SHOW_ONLY | CHANGE_LOG_QUIET;
        EXPECT_EQ(ChangeLogName(&show), 0) << ::testing::PrintToString(testkit::Captured::errors());
        return show.log_end_out;
    }
    static uint64_t header64(const std::string& file, unsigned at) {
        const std::string b = get(file);
        return b.size() >= at + 8 ? dbpage::get64(b.data(), at) : ~0ull;
    }
    const std::string content_ =
        "SELECT group_concat(id || ':' || coalesce(v, 'n'), ' ') || '|' || (SELECT group_concat(v, ' ') FROM "
        "tv) FROM t";
    std::string old_, log_, connect_;
};

// The rebuild replaces the file and keeps the old one as a backup, and a failure at any rename of
// the run leaves the old files with their names and bytes; with a log and without one.
class InPlaceRebuild : public InPlaceRebuildBase, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        InPlace::SetUp();
        if (HasFatalFailure()) return;
        make_old(GetParam() ? "LOG ON '" + log_path() + "'" : std::string("LOG OFF"), "");
    }
    std::string log_path() const { return dir_.file("old.log"); }
};

TEST_P(InPlaceRebuild, ReplacesTheFileAndKeepsTheOldOne) {
    const std::string bytes = get(old_);
    const std::string before = rows(content_);
    ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(testkit::Captured::errors());
    EXPECT_EQ(get(old_ + ".before_schema_reload"), bytes);
    EXPECT_TRUE(testkit::Captured::has(testkit::Captured::messages(),
                                       "#18214|" + old_ + "|" + old_ + ".before_schema_reload"))
        << ::testing::PrintToString(testkit::Captured::messages());
    // The rebuilt database is named as it is now called.
    const std::vector<std::string>& said = testkit::Captured::messages();
    EXPECT_NE(std::find(said.begin(), said.end(), "#18199|" + old_), said.end())
        << ::testing::PrintToString(said);
    EXPECT_EQ(rows(content_), before);
    // Nothing is left under the name the new database was built under, its side files included;
    // the old file's side files went with its backup.
    for (const std::string& built : {old_ + "R", log_ + "R"}) {
        EXPECT_EQ(get(built), "(missing)");
        for (const std::string& side : dbpage::side_files(built)) EXPECT_EQ(get(side), "(missing)") << side;
    }
    for (const std::string& f : testkit::entries(dir_.path()))
        EXPECT_EQ(f.find("R-"), std::string::npos) << f;
    // The old log is not kept beside the database.
    EXPECT_EQ(get(log_ + ".before_schema_reload"), "(missing)");
}

TEST_P(InPlaceRebuild, AFailureAtEachRenameRestoresTheOldFiles) {
    const std::string bytes = get(old_), log_bytes = get(log_);
    PosixIOCalls calls{};
    calls.rename_fn = counting_rename;
    for (int fail_at = 1;; ++fail_at) {
        SCOPED_TRACE(fail_at);
        // Each run starts from the old files alone.
        put(old_, bytes);
        put(log_, log_bytes);
        for (const char* left : {".before_schema_reload", ".before_schema_reload.1"})
            remove((old_ + left).c_str());
        testkit::Captured::clear();
        g_renames = 0;
        g_fail_at = fail_at;
        posix_io_set_calls(&calls);
        const int code = internal_DBUnload(&db_);
        posix_io_set_calls(nullptr);
        const int renames = g_renames;
        g_fail_at = 0;
        if (fail_at > renames) {
            EXPECT_EQ(code, 0);     // every rename of the run was tried
            EXPECT_GE(renames, 2);  // at least the backup and the new file into place
            break;
        }
        // A refused backup name is followed by the next one: the run may still succeed.
        if (code == 0) continue;
        EXPECT_EQ(get(old_), bytes);
        EXPECT_EQ(get(log_), log_bytes);
        for (const char* left : {"R", ".before_schema_reload"}) {
            EXPECT_EQ(get(old_ + left), "(missing)") << left;
            for (const std::string& side : dbpage::side_files(old_ + left))
                EXPECT_EQ(get(side), "(missing)") << side;
        }
        EXPECT_EQ(get(log_ + "R"), "(missing)");
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, InPlaceRebuild, ::testing::Bool());

// A rebuild keeps the triggers: made again on their tables as they are named now (one renamed since
// the trigger was made), after the rows came back (which fire nothing), and firing afterwards.
TEST_F(InPlaceRebuildBase, TriggersComeBackAndFire) {
    make_old("LOG OFF", "");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        run_sql(connect_, {"CREATE TABLE seen (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(30))",
                           "CREATE TRIGGER stamp AFTER INSERT ON t REFERENCING NEW AS r FOR EACH ROW BEGIN"
                           " INSERT INTO seen VALUES (r.id, r.v) END",
                           "INSERT INTO t VALUES (3, 'three')", "ALTER TABLE t RENAME TO items",
                           "INSERT INTO items VALUES (4, 'four')", "COMMIT"}));
    const std::string seen = "SELECT list(x) FROM (SELECT id || ':' || v AS x FROM seen ORDER BY id) s";
    ASSERT_EQ(rows(seen), "3:three,4:four");
    ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(testkit::Captured::errors());
    EXPECT_EQ(rows(seen), "3:three,4:four");
    EXPECT_EQ(rows("SELECT t.table_name || '.' || g.trigger_name FROM SYS.SYSTRIGGER g JOIN SYS.SYSTABLE t ON"
                   " t.table_id = g.table_id"),
              "items.stamp");
    ASSERT_TRUE(run_sql(connect_, {"INSERT INTO items VALUES (5, 'five')", "COMMIT"}));
    EXPECT_EQ(rows(seen), "3:three,4:four,5:five");
}

// The rebuilt database names a log that is not there yet: the server's start creates it, and what
// is written then reaches it and translates.
TEST_F(InPlaceRebuildBase, TheRebuiltDatabaseStartsANewLogOnItsFirstStart) {
    make_old("LOG ON '" + dir_.file("old.log") + "'", "");
    if (HasFatalFailure()) return;
    ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(testkit::Captured::errors());
    ASSERT_NE(access(log_.c_str(), F_OK), 0);
    ASSERT_TRUE(run_sql(connect_, {"INSERT INTO t VALUES (3, 'after the rebuild')", "COMMIT"}));
    EXPECT_EQ(rows(content_), "1:one 2:n 3:after the rebuild|one after the rebuild");
    EXPECT_EQ(rows("SELECT db_property('LogName')"), log_);
    const std::string sql = translated(log_);
    EXPECT_NE(sql.find("INSERT INTO DBA.t (id,v)\nVALUES (3,'after the rebuild')"), std::string::npos) << sql;
    // A log already there is taken as it is.
    const std::string bytes = get(log_);
    EXPECT_EQ(rows("SELECT count(*) FROM t"), "3");
    EXPECT_TRUE(get(log_) == bytes);
}

// Beside the database a log keeps its own base name; elsewhere its whole name. The new message
// store takes the old one's name before the new database stops.
TEST_F(InPlaceRebuildBase, TheLogKeepsItsOwnNameAndTheMessageStoreTheOldOnes) {
    const struct {
        const char* log;
        const char* becomes;
    } cases[] = {{"mylog.log", "mylog.log"}, {"mylog.txt", "mylog.log"}, {"logs/old.txt", "logs/old.txt"}};
    ASSERT_EQ(mkdir(dir_.file("logs").c_str(), 0700), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        testkit::Captured::clear();
        make_old("LOG ON '" + dir_.file(c.log) + "'", "");
        if (HasFatalFailure()) return;
        testkit::EsqlRecorder recorder;
        ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(testkit::Captured::errors());
        EXPECT_EQ(rows("SELECT db_property('LogName')"), dir_.file(c.becomes));
        int renames = 0;
        for (const auto& e : recorder.entries())
            renames += e.text == "call kx_reload_rename_kx_sys_msg_dbspace()" && e.sqlcode == 0;
        EXPECT_EQ(renames, 1);
        for (const char* sub : {"", "logs/"})
            for (const std::string& f : testkit::entries(dir_.file(sub)))
                if (f.rfind("old", 0) == 0 || f.rfind("mylog", 0) == 0) remove(dir_.file(sub + f).c_str());
    }
}

// A main store of the new database on a raw device (here a FIFO) is the device the new database
// takes, not a file an earlier run left: the rebuild goes on, tells the server so, and leaves it.
TEST_F(InPlaceRebuildBase, AMainStoreOnARawDeviceIsTaken) {
    make_old("LOG OFF", "");
    if (HasFatalFailure()) return;
    const std::string device = dir_.file("new_main_store.kx");
    ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
    testkit::EsqlRecorder recorder;
    ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(testkit::Captured::errors());
    int told = 0;
    for (const auto& e : recorder.entries())
        told += e.text == "set @kx_system_main_raw = '1'" && e.sqlcode == 0;
    EXPECT_EQ(told, 1);
    struct stat st;
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A database with a publication: while it has a publisher, replication still needs its log's
// offsets, so the old log is kept whole in the data directory and the new one goes on from its end;
// without a publisher the old log goes.
TEST_F(InPlaceRebuildBase, APublisherKeepsTheOldLogsOffsets) {
    for (bool publisher : {true, false}) {
        SCOPED_TRACE(publisher ? "publisher" : "no publisher");
        testkit::Captured::clear();
        make_old("LOG ON '" + dir_.file("old.log") + "'", "");
        if (HasFatalFailure()) return;
        std::vector<std::string> setup = {"CREATE PUBLICATION pub (TABLE t)"};
        if (publisher) setup.push_back("GRANT PUBLISH TO DBA");
        setup.push_back("COMMIT");
        ASSERT_TRUE(run_sql(connect_, setup));
        ASSERT_EQ(rows("SELECT coalesce(CURRENT PUBLISHER, '-') FROM DUMMY"), publisher ? "DBA" : "-");
        const std::string log_bytes = get(log_);
        const std::string kept = dir_.file("old.olg");
        const std::string timeline = LogTimelineText(log_.c_str(), nullptr);
        ASSERT_FALSE(timeline.empty());
        ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(testkit::Captured::errors());
        CleanupReloadFiles(&run_);
        EXPECT_EQ(get(kept) == log_bytes, publisher);
        EXPECT_EQ(get(kept) == "(missing)", !publisher);
        ASSERT_TRUE(run_sql(connect_, {"INSERT INTO t VALUES (3, 'three')", "COMMIT"}));
        EXPECT_NE(translated(log_).find("VALUES (3,'three')"), std::string::npos);
        if (publisher) {
            EXPECT_EQ(header64(log_, dbpage::LOG_START), log_end(kept, nullptr));
            // The rebuilt database goes on in the old log's timeline.
            EXPECT_EQ(LogTimelineText(old_.c_str(), nullptr), timeline);
        }
        for (const std::string& f : testkit::entries(dir_.path()))
            if (f.rfind("old", 0) == 0) remove(dir_.file(f).c_str());
    }
}

// An encrypted database whose log a synchronization subscription still reads: rebuilt in place
// with its key (the database stopped and its file opened offline with the key first), it stays
// encrypted, and its old log is kept whole in the data directory.
TEST_F(InPlaceRebuildBase, AnEncryptedDatabaseWithALogStillReadKeepsItsLog) {
    const std::string key = "k3y;with=signs";
    make_old("LOG ON '" + dir_.file("old.log") + "' ENCRYPTED ON KEY '" + key + "'", ";DBKEY='" + key + "'");
    if (HasFatalFailure()) return;
    // The subscription's row as the server keeps it, and enough rows that the log has grown.
    std::vector<std::string> fill = {
        "INSERT INTO SYS.SYSSYNC (sync_id, publication_id, progress) VALUES (1, 1, 0)"};
    for (int i = 3; i < 200; ++i)
        fill.push_back("INSERT INTO t VALUES (" + std::to_string(i) + ", '" + std::string(30, 'x') + "')");
    fill.push_back("COMMIT");
    ASSERT_TRUE(run_sql(connect_, fill));
    const std::string before = rows(content_);
    const std::string log_bytes = get(log_);
    db_.encryption_key = strdup(key.c_str());
    ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(testkit::Captured::errors());
    EXPECT_EQ(db_.encryption_key, nullptr);  // wiped and freed by the tool
    EXPECT_EQ(rows(content_), before);
    // Still encrypted, with the same key.
    EXPECT_EQ(rows("SELECT db_property('Encryption')"), "AES");
    // The old log, whole, in the data directory.
    EXPECT_TRUE(get(dir_.file("old.olg")) == log_bytes)
        << ::testing::PrintToString(testkit::entries(dir_.path()))
        << ::testing::PrintToString(testkit::Captured::messages());
    // The new log, made on the rebuilt database's first start, starts where the old one ended
    // and takes its changes.
    ASSERT_TRUE(run_sql(connect_, {"INSERT INTO t VALUES (500, 'after')", "COMMIT"}));
    EXPECT_EQ(header64(log_, dbpage::LOG_START), log_end(dir_.file("old.olg"), key.c_str()));
    EXPECT_GT(log_end(log_, key.c_str()), header64(log_, dbpage::LOG_START) + 4096);
}

// Names, a password and a key holding backslashes, quotes and characters of several bytes go
// through the server's reload text and come back as they were: the rebuilt database opens with the
// key the user gave, its user logs in by its name and password, its table keeps its name, owner and
// row. (Read with the dialect's escapes, "\x41" and "\n" would be other characters.)
TEST_F(InPlaceRebuildBase, NamesAndAKeyComeBackAsGivenThroughTheReloadText) {
    const std::string key = "K\\x41\\new'q\xE2\x82\xAC;y";
    const std::string key_literal = "'K\\\\x41\\\\new''q\xE2\x82\xAC;y'";
    make_old("ENCRYPTED ON KEY " + key_literal, ";DBKEY=\"" + key + "\"");
    if (HasFatalFailure()) return;
    const std::string table = "\"DOM\\new\".\"O'Brien\\x41\xC3\xA9\"";
    ASSERT_TRUE(run_sql(connect_, {"GRANT CONNECT TO \"DOM\\new\" IDENTIFIED BY 'p\\\\w''d\xC3\xA9'",
                                   "CREATE TABLE " + table + " (k INT PRIMARY KEY, v VARCHAR(20))",
                                   "INSERT INTO " + table + " VALUES (1, 'a\\\\b''c\xC3\xA9')", "COMMIT"}));
    db_.encryption_key = strdup(key.c_str());
    ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(testkit::Captured::errors());
    const std::string as_user = "UID=DOM\\new;PWD=p\\w'd\xC3\xA9;DBF=" + old_ + ";DBKEY=\"" + key + "\"";
    EXPECT_EQ(rows("SELECT k || ':' || v || ':' || CURRENT USER FROM " + table, as_user),
              "1:a\\b'c\xC3\xA9:DOM\\new");
    EXPECT_EQ(rows("SELECT db_property('Encryption')"), "AES");
}

}  // namespace
