// The unload entry's checks: record versions, connect strings, the reload's requirements, the
// unprocessed-statements file and the generated passwords.
#include "dbtools/unload/unload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbtools/unload/unload_test_util.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "utils/os/posix_io.h"

using testkit::Captured;

namespace {

class UnloadEntry : public unload_test::RunSession {
  protected:
    void SetUp() override {
        RunSession::SetUp();
        if (HasFatalFailure()) return;
        work_in_test_dir();
        connect_ = connect_string();
        db_.connect_string = connect_.c_str();
        Captured::clear();
    }
    std::vector<std::string> errors() const { return Captured::errors(); }

    std::string connect_;
};

TEST_F(UnloadEntry, RefusedRecordsTouchNothing) {
    struct Case {
        unsigned short version;
        int code;
    } cases[] = {{15999, 1}, {17009, 1}, {0, 1}};
    for (const Case& c : cases) {
        Captured::clear();
        db_.version = c.version;
        db_.encryption_key = strdup("secret");
        EXPECT_EQ(internal_DBUnload(&db_), c.code) << c.version;
        EXPECT_EQ(errors(), (std::vector<std::string>{"#5521"})) << c.version;
        // Touches nothing: even the key stays the caller's.
        ASSERT_TRUE(db_.encryption_key);
        free(db_.encryption_key);
        db_.encryption_key = nullptr;
    }
    EXPECT_EQ(internal_DBUnload(nullptr), 1);
}

TEST_F(UnloadEntry, ChecksBeforeConnectingFailWithTheirMessages) {
    struct Case {
        const char* name;
        void (*set)(an_unload_db*);
        std::string first_error;
    } cases[] = {
        {"escape character is a quote",
         [](an_unload_db* d) {
             d->use_escape_character = 1;
             d->escape_character = '\'';
         },
         "#29601"},
        {"escape character is a line feed",
         [](an_unload_db* d) {
             d->use_escape_character = 1;
             d->escape_character = '\n';
         },
         "#29601"},
        {"reload without a database file",
         [](an_unload_db* d) {
             d->connect_string = "UID=DBA;PWD=sql;ENG=x";
             d->reload_database_file = "new.db";
         },
         "#18267"},
        {"connect string without equals", [](an_unload_db* d) { d->connect_string = "UID=DBA;PWD"; }, ""},
        {"reload connect string unbalanced",
         [](an_unload_db* d) { d->reload_connect_string = const_cast<char*>("UID=DBA;PWD='sql"); }, ""},
    };
    for (const Case& c : cases) {
        db_ = an_unload_db{};
        db_.version = DB_TOOLS_VERSION_NUMBER;
        db_.error_callback = Captured::on_error;
        db_.message_callback = Captured::on_message;
        db_.connect_string = connect_.c_str();
        c.set(&db_);
        Captured::clear();
        EXPECT_EQ(internal_DBUnload(&db_), 1) << c.name;
        ASSERT_FALSE(errors().empty()) << c.name;
        if (!c.first_error.empty()) {
            EXPECT_EQ(errors()[0], c.first_error) << c.name;
        }
    }
}

// A main store file of the new database left by an earlier run (beside the new database, here the
// working directory) stops a rebuild after the entry's checks, before anything is made.
void leave_main_store(const testkit::TempDir& dir) {
    std::ofstream(dir.file("new_main_store.kx")) << "earlier";
}

TEST_F(UnloadEntry, ReloadStopsAfterItsChecksAndSaysWhy) {
    leave_main_store(dir_);
    db_.reload_database_file = "new.db";
    db_.verbosity = 1;
    db_.encryption_key = strdup("old key");
    std::string conn = connect_ + ";APP=front;DBKEY=from connect";
    db_.connect_string = conn.c_str();
    EXPECT_EQ(internal_DBUnload(&db_), 1);
    EXPECT_EQ(errors(), (std::vector<std::string>{"#18212|new_main_store.kx"}));
    EXPECT_EQ(Captured::messages(), (std::vector<std::string>{"#14768|APP", "#17228"}));
    EXPECT_NE(access(dir_.file("new.db").c_str(), F_OK), 0);
    // The key is the tool's to free, and the file of unprocessed statements is gone unused.
    EXPECT_EQ(db_.encryption_key, nullptr);
    EXPECT_NE(access(dir_.file("unprocessed.sql").c_str(), F_OK), 0);
}

TEST_F(UnloadEntry, MaskedKeysAreNotAnnounced) {
    leave_main_store(dir_);
    db_.reload_database_file = "new.db";
    db_.verbosity = 2;
    db_.mask_key = 1;
    EXPECT_EQ(internal_DBUnload(&db_), 1);
    EXPECT_TRUE(Captured::messages().empty());
}

TEST_F(UnloadEntry, UnprocessedFileNameFollowsTheRecordVersion) {
    leave_main_store(dir_);
    struct Case {
        unsigned short version;
        const char* file;
        const char* directory;
        std::vector<std::string> errors;
    } cases[] = {
        // 17008 reads the name: neither it nor its fallback can be made.
        {17008,
         "/no/such/dir/u.sql",
         "/no/such/other",
         {
             "#29520|/no/such/dir/u.sql",
         }},
        // 17007 never reads it: "unprocessed.sql" in the working directory.
        {17007, "/no/such/dir/u.sql", "/no/such/other", {"#18212|new_main_store.kx"}},
        // The fallback directory takes the name's last component.
        {17008, "/no/such/dir/u.sql", nullptr, {"#18212|new_main_store.kx"}},
    };
    std::string fallback = dir_.file("fallback");
    ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
    for (const Case& c : cases) {
        Captured::clear();
        db_.version = c.version;
        db_.reload_database_file = "new.db";
        db_.unprocessed_file = c.file;
        db_.unprocessed_directory = c.directory ? c.directory : fallback.c_str();
        EXPECT_EQ(internal_DBUnload(&db_), 1);
        EXPECT_EQ(errors(), c.errors) << c.version;
    }
}

TEST_F(UnloadEntry, FailedConnectionIsReported) {
    std::string conn = "UID=DBA;PWD=wrong;DBF=" + path_;
    db_.connect_string = conn.c_str();
    EXPECT_EQ(internal_DBUnload(&db_), 1);
    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors()[0].substr(0, 6), "#5451|");
}

// A rebuild of a database the server made into a new database, through the unload's script files
// or straight from the server: the new database holds every table with its rows.
TEST_F(UnloadEntry, RebuildIntoANewDatabaseKeepsEveryRow) {
    const std::string old = dir_.file("old.db");
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + old;
    const char* const rows = "SELECT group_concat(id || ':' || coalesce(name, '~'), ',') FROM parts";
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect_), 0);
        ASSERT_EQ(c.run("CREATE DATABASE '" + old + "' DBA USER 'DBA' DBA PASSWORD 'sql'"), 0);
    }
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect), 0);
        for (const char* s : {"CREATE TABLE parts (id INTEGER PRIMARY KEY, name VARCHAR(20))",
                              "INSERT INTO parts VALUES (1, 'bolt'), (2, NULL)", "COMMIT"})
            ASSERT_EQ(c.run(s), 0) << s;
    }
    db_.connect_string = connect.c_str();
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "straight from the server" : "through the script files");
        Captured::clear();
        const std::string rebuilt = dir_.file(direct ? "direct.db" : "scripts.db");
        db_.reload_database_file = rebuilt.c_str();
        db_.direct_reload = direct;
        ASSERT_EQ(internal_DBUnload(&db_), 0) << ::testing::PrintToString(errors());
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect("UID=DBA;PWD=sql;DBF=" + rebuilt), 0);
        EXPECT_EQ(testkit::esql_text(&c.ca, rows), "1:bolt,2:~");
    }
    db_.reload_database_file = nullptr;
}

TEST(GenRandomPassword, LengthsAndAlphabet) {
    struct Case {
        int n;
        uint32_t length;
    } cases[] = {{20, 20}, {2, 2}, {1, 1}, {0, 1}, {-5, 1}};
    for (const Case& c : cases) {
        a_dynb b{};
        ASSERT_TRUE(GenRandomPassword(&b, c.n)) << c.n;
        EXPECT_EQ(b.length, c.length) << c.n;
        EXPECT_EQ(b.data[b.length - 1], '\0') << c.n;
        EXPECT_EQ(strlen(b.data), c.length - 1) << c.n;
        dynb_fini(&b);
    }
}

TEST(GenRandomPassword, EveryCharacterOfTheAlphabetTurnsUp) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890";
    std::set<char> seen;
    a_dynb b{};
    // 12000 characters: a character missing from all of them has a chance below 1e-80.
    for (int i = 0; i < 600; ++i) {
        b.length = 0;
        ASSERT_TRUE(GenRandomPassword(&b, 21));
        for (uint32_t k = 0; k + 1 < b.length; ++k) {
            ASSERT_NE(alphabet.find(b.data[k]), std::string::npos) << int(b.data[k]);
            seen.insert(b.data[k]);
        }
    }
    dynb_fini(&b);
    EXPECT_EQ(seen.size(), alphabet.size());
}

}  // namespace

namespace {

// The rights an unload needs, for users who have and lack each: DBA authority, or (where the
// database has the role catalogue) the roles that stand for it.
class UnloadRights : public unload_test::RunSession {
  protected:
    void SetUp() override {}  // each case makes its own database
    void TearDown() override {}
    void check(const char* name, int code, const char* missing, const std::string& script);
};

TEST_F(UnloadRights, UsersWithAndWithoutEachRight) {
    using Grants = std::vector<testkit::EsqlRoleGrant>;
    struct Case {
        const char* name;
        const char* user;
        Grants grants;
        int code;
        const char*
            missing;  // the right named in 29604 (or, from "#", the error), or null when the run passes
        bool creating = false;  // a rebuild into a new database
        bool hashes = false;    // unloads password hashes from a database that keeps them
    } cases[] = {
        {"administrator", "DBA", {}, 0, nullptr},
        {"plain user without role catalogue", "plain", {}, 1, "DBA"},
        {"plain user with the role catalogue",
         "plain",
         {{"other", "SELECT ANY TABLE"}},
         1,
         "SELECT ANY TABLE"},
        {"reader without procedures", "plain", {{"plain", "SELECT ANY TABLE"}}, 1, "EXECUTE ANY PROCEDURE"},
        {"reader only as administrator of it",
         "plain",
         {{"plain", "SELECT ANY TABLE", "ADMIN ONLY"}},
         1,
         "SELECT ANY TABLE"},
        {"reader with procedures",
         "plain",
         {{"plain", "SELECT ANY TABLE"}, {"plain", "EXECUTE ANY PROCEDURE"}, {"plain", "WRITE FILE"}},
         0,
         nullptr},
        {"rights through a role held",
         "plain",
         {{"plain", "unloaders"},
          {"unloaders", "SELECT ANY TABLE"},
          {"unloaders", "EXECUTE ANY PROCEDURE"},
          {"unloaders", "WRITE FILE"}},
         0,
         nullptr},
        {"reader who may not start a database",
         "plain",
         {{"plain", "SELECT ANY TABLE"}, {"plain", "EXECUTE ANY PROCEDURE"}},
         1,
         "SERVER OPERATOR",
         true},
        {"reader without the password hashes",
         "plain",
         {{"plain", "SELECT ANY TABLE"}, {"plain", "EXECUTE ANY PROCEDURE"}},
         1,
         "ACCESS USER PASSWORD",
         false,
         true},
        // DBA authority holds every system role, the password hashes' too.
        {"administrator with the password hashes",
         "DBA",
         {{"other", "SELECT ANY TABLE"}},
         0,
         nullptr,
         false,
         true},
        {"reader with the password hashes",
         "plain",
         {{"plain", "SELECT ANY TABLE"},
          {"plain", "EXECUTE ANY PROCEDURE"},
          {"plain", "ACCESS USER PASSWORD"},
          {"plain", "WRITE FILE"}},
         0,
         nullptr,
         false,
         true},
        // The server makes the data's folder for one who may name the server's files (the role
        // UNLOAD asks).
        {"reader who may not name the server's files",
         "plain",
         {{"plain", "SELECT ANY TABLE"},
          {"plain", "EXECUTE ANY PROCEDURE"},
          {"plain", "ACCESS USER PASSWORD"}},
         1,
         "#5451|Permission denied: kx_check_dir needs DBA authority or the role WRITE FILE",
         false,
         true},
    };
    for (const Case& c : cases) {
        spec_ = testkit::EsqlDbSpec();
        spec_.users = {{"DBA", "sql"}, {"plain", "pw"}};
        spec_.role_grants = c.grants;
        RunSession::SetUp();
        if (HasFatalFailure()) return;
        work_in_test_dir();
        // A database of the current catalogue has the table of publications, here without any.
        sql("CREATE TABLE SYSPUBLICATION (publication_id INTEGER PRIMARY KEY, publication_name "
            "VARCHAR(128))");
        if (c.hashes)
            sql("CREATE TABLE SYSUSERPASSWORD (user_id INTEGER PRIMARY KEY, password_hash VARCHAR(300))");
        const std::string data = dir_.file("data");
        const std::string script = dir_.file("reload.sql");
        const std::string connect = std::string("UID=") + c.user +
                                    ";PWD=" + (std::string(c.user) == "DBA" ? "sql" : "pw") + ";DBF=" + path_;
        db_.connect_string = connect.c_str();
        db_.data_directory = data.c_str();
        db_.reload_script_file = script.c_str();
        db_.unload_password_hashes = c.hashes;
        if (c.creating) db_.reload_database_file = "new.db";
        Captured::clear();
        check(c.name, c.code, c.missing, script);
        RunSession::TearDown();
        unlink(path_.c_str());
        unlink(script.c_str());
        rmdir(data.c_str());
        db_ = an_unload_db{};
        run_ = an_unload_info{};
        cwd_[0] = '\0';
    }
}

void UnloadRights::check(const char* name, int code, const char* missing, const std::string& script) {
    {
        EXPECT_EQ(internal_DBUnload(&db_), code) << name << ::testing::PrintToString(Captured::errors());
        if (missing) {
            const std::string error =
                missing[0] == '#' ? std::string(missing) : std::string("#29604|") + missing;
            EXPECT_TRUE(Captured::has(Captured::errors(), error))
                << name << ::testing::PrintToString(Captured::errors());
            EXPECT_NE(access(script.c_str(), F_OK), 0) << name;
        } else {
            EXPECT_TRUE(Captured::errors().empty()) << name << ::testing::PrintToString(Captured::errors());
            EXPECT_EQ(access(script.c_str(), F_OK), 0) << name;
        }
    }
}

// What reaches the disk by the time the power goes: each name given, in the order given (a
// journaling file system commits renames in their order), but of a file only what was synced;
// a file never synced is empty. The events as the file layer's seam sees them.
struct DiskEvent {
    bool rename;
    std::string path, to;
    std::vector<uint8_t> synced;  // a sync: the file's bytes then
};
std::vector<DiskEvent> g_disk;

std::string path_of(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}
int recording_fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const std::string path = path_of(fd);
        g_disk.push_back({false, path, "", testkit::read_file(path)});
    }
    return fsync(fd);
}
int recording_rename(const char* from, const char* to, unsigned flags) {
    char* dir = realpath(".", nullptr);
    auto absolute = [&](const char* p) { return p[0] == '/' ? std::string(p) : std::string(dir) + "/" + p; };
    g_disk.push_back({true, absolute(from), absolute(to), {}});
    free(dir);
    return flags ? renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) : rename(from, to);
}

// The files a power cut after the first `events` leaves, by name: what each was last synced with.
std::map<std::string, std::vector<uint8_t>> after_power_cut(size_t events) {
    std::map<std::string, std::vector<uint8_t>> synced, named;
    for (size_t i = 0; i < events && i < g_disk.size(); ++i) {
        const DiskEvent& e = g_disk[i];
        if (!e.rename) {
            synced[e.path] = e.synced;
            continue;
        }
        synced[e.to] = synced.count(e.path) ? synced[e.path] : std::vector<uint8_t>();
        synced.erase(e.path);
        named[e.to] = synced[e.to];
    }
    return named;
}

class UnloadPowerCut : public unload_test::RunSession {};

// A power cut at any moment of an unload's end: the reload script is never on the disk without the
// rows of every data file it names. Run on a new database it rebuilds every row, or there is no
// script and no reload starts.
TEST_F(UnloadPowerCut, TheScriptNeverNamesDataFilesACutLeftEmpty) {
    work_in_test_dir();
    sql("CREATE TABLE SYSPUBLICATION (publication_id INTEGER PRIMARY KEY, publication_name VARCHAR(128))");
    sql("CREATE TABLE parts (id INTEGER PRIMARY KEY, name VARCHAR(20))");
    sql("CREATE TABLE prices (id INTEGER PRIMARY KEY, cents INTEGER)");
    sql("INSERT INTO parts VALUES (1, 'bolt'), (2, 'nut')");
    sql("INSERT INTO prices VALUES (1, 250), (2, 70)");
    const std::string rows_query =
        "SELECT (SELECT group_concat(id || ':' || name, ',') FROM parts) || '|' || "
        "(SELECT group_concat(id || ':' || cents, ',') FROM prices)";
    const std::string data = dir_.file("data"), script = dir_.file("reload.sql");
    const std::string connect = connect_string();
    db_.connect_string = connect.c_str();
    db_.data_directory = data.c_str();
    db_.reload_script_file = script.c_str();
    PosixIOCalls calls{};
    calls.fsync_fn = recording_fsync;
    calls.rename_fn = recording_rename;
    g_disk.clear();
    Captured::clear();
    posix_io_set_calls(&calls);
    const int rc = internal_DBUnload(&db_);
    posix_io_set_calls(nullptr);
    ASSERT_EQ(rc, 0) << ::testing::PrintToString(Captured::errors());
    ASSERT_FALSE(g_disk.empty());
    testkit::EsqlConnection original;
    ASSERT_EQ(original.connect(connect), 0);
    const std::string rows = testkit::esql_text(&original.ca, rows_query.c_str());

    for (size_t cut = 0; cut <= g_disk.size(); ++cut) {
        SCOPED_TRACE("after " + std::to_string(cut) + " of " + std::to_string(g_disk.size()) + " events");
        // The disk as the power cut left it, in the unload's own folders.
        for (const std::string& f : testkit::entries(data)) unlink((data + "/" + f).c_str());
        unlink(script.c_str());
        for (const auto& [name, bytes] : after_power_cut(cut))
            if (name == script || name.compare(0, data.size() + 1, data + "/") == 0)
                testkit::write_file(name, bytes);
        if (!testkit::present(script)) continue;  // nothing to reload: the reload says the script is missing
        const std::string fresh = dir_.file("rebuilt" + std::to_string(cut) + ".db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(fresh, spec_, &error)) << error;
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect("UID=DBA;PWD=sql;DBF=" + fresh), 0);
        const std::string text = testkit::read_text(script);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("\ngo\n", at);
            if (end == std::string::npos) end = text.size();
            const std::string statement = text.substr(at, end - at);
            at = end + 4;
            if (statement.find_first_not_of(" \t\n") == std::string::npos) continue;
            bool comments_only = true;
            for (size_t line = 0; line < statement.size();) {
                size_t next = statement.find('\n', line);
                if (next == std::string::npos) next = statement.size();
                const std::string l = statement.substr(line, next - line);
                comments_only = comments_only && (l.find_first_not_of(" \t") == std::string::npos ||
                                                  l.compare(0, 2, "--") == 0);
                line = next + 1;
            }
            if (!comments_only) {
                EXPECT_EQ(c.run(statement), 0) << statement << testkit::esql_message(&c.ca);
            }
        }
        EXPECT_EQ(testkit::esql_text(&c.ca, rows_query.c_str()), rows);
    }
}

}  // namespace
