// DBValidate as a front end calls it: the product library loaded with dlopen, a stand-in database
// of many tables, the runtime's record of what was sent.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"
#include "testkit/name_list.h"
#include "testkit/product_library.h"
#include "testkit/stepped_child.h"

using testkit::Captured;

namespace {

struct Product {
    void* handle = nullptr;
    int (*init)(a_tools_init_parms*) = nullptr;
    int (*fini)(a_tools_init_parms*) = nullptr;
    int (*validate)(a_validate_parms*) = nullptr;
    Product() {
        handle = dlopen(product_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        init = reinterpret_cast<decltype(init)>(dlsym(handle, "DBToolsInit"));
        fini = reinterpret_cast<decltype(fini)>(dlsym(handle, "DBToolsFini"));
        validate = reinterpret_cast<decltype(validate)>(dlsym(handle, "DBValidate"));
    }
    ~Product() {
        if (handle) dlclose(handle);
    }
};

using testkit::free_list;
using testkit::name_list;

class Validate : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        ASSERT_NE(lib_.handle, nullptr) << dlerror();
        ASSERT_TRUE(lib_.init && lib_.fini && lib_.validate);
        a_tools_init_parms init = {Captured::on_error};
        ASSERT_EQ(lib_.init(&init), 0);
        std::string ddl;
        for (int i = 0; i < 40; ++i)
            ddl += "CREATE TABLE t" + std::to_string(i) +
                   " (k INTEGER PRIMARY KEY, v VARCHAR(20));"
                   "CREATE INDEX t" +
                   std::to_string(i) + "_v ON t" + std::to_string(i) +
                   " (v);"
                   "INSERT INTO t" +
                   std::to_string(i) + " VALUES (1, 'a'), (2, 'b');";
        ddl += "CREATE TABLE \"we\"\"ird.name\" (k INTEGER);";
        ddl += "CREATE TABLE victim (k INTEGER);";
        sql(ddl);
        connect_ = connect_string();
        parms_.version = DB_TOOLS_VERSION_NUMBER;
        parms_.errorrtn = Captured::on_error;
        parms_.msgrtn = Captured::on_message;
        parms_.statusrtn = Captured::on_message;
        parms_.connectparms = connect_.c_str();
        Captured::clear();
    }
    void TearDown() override {
        for (int i = 0; i < 4; ++i) lib_.fini(nullptr);
        ConnSession::TearDown();
    }
    // A database of its own, made through the session's server: its connect string.
    std::string own_database(const std::string& name) {
        const std::string file = dir_.file(name);
        testkit::EsqlConnection admin;
        EXPECT_EQ(admin.connect(connect_string()), 0) << testkit::esql_message(&admin.ca);
        testkit::esql_exec(&admin.ca, "CREATE DATABASE '" + file + "' DBA PASSWORD 'pw'");
        return "UID=DBA;PWD=pw;DBF=" + file;
    }
    // The statements sent at once, in order.
    std::vector<std::string> validate_statements(const testkit::EsqlRecorder& rec) {
        std::vector<std::string> out;
        for (const std::string& t : rec.texts("dbpp_execute_imm"))
            if (t.rfind("VALIDATE", 0) == 0) out.push_back(t);
        return out;
    }

    Product lib_;
    std::string connect_;
    a_validate_parms parms_{};
};

TEST_F(Validate, EveryTableIsValidatedWithItsNameQuotedPartByPart) {
    testkit::EsqlRecorder rec;
    EXPECT_EQ(lib_.validate(&parms_), 0) << (Captured::errors().empty() ? "" : Captured::errors()[0]);
    std::vector<std::string> sent = validate_statements(rec);
    EXPECT_GE(sent.size(), 42u);
    bool weird = false;
    for (const std::string& s : sent) weird |= s == "VALIDATE TABLE \"DBA\".\"we\"\"ird.name\"";
    EXPECT_TRUE(weird);
    EXPECT_FALSE(Captured::has(Captured::messages(), "#18065"));  // started read-only
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5599|VALIDATE TABLE \"DBA\".\"t0\""));
    EXPECT_TRUE(Captured::has(Captured::messages(), "(null)"));  // status line cleared
    EXPECT_EQ(Captured::messages().back(), "#5514|0");
    EXPECT_TRUE(Captured::errors().empty());
    // Switches of the caller's own: the database may change under the validation, and the user is told.
    Captured::clear();
    std::string writable = connect_ + ";DBS=-q";
    parms_.connectparms = writable.c_str();
    EXPECT_EQ(lib_.validate(&parms_), 0);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#18065"));
}

// The caller's stop, asked through its status routine (an empty text) when it opted in: the run
// ends with 5 after the checks made so far, says so, and sends no further check; without the flag
// the routine's answers mean nothing.
std::atomic<int> g_polls{0};
int g_stop_after = 0;
short stop_later(const char* text) {
    if (text && !*text) return ++g_polls > g_stop_after ? 1 : 0;
    return Captured::on_message(text);
}

TEST_F(Validate, TheCallersStopEndsTheRun) {
    const struct {
        const char* what;
        unsigned char flags;
        int stop_after;
        int result;
    } cases[] = {{"stopped before the fourth check", VALIDATE_FLAG_POLL_STATUS, 3, 5},
                 {"stopped at once", VALIDATE_FLAG_POLL_STATUS, 0, 5},
                 {"answers without the flag", 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Captured::clear();
        g_polls = 0;
        g_stop_after = c.stop_after;
        parms_.flags = c.flags;
        parms_.statusrtn = stop_later;
        testkit::EsqlRecorder rec;
        EXPECT_EQ(lib_.validate(&parms_), c.result) << testing::PrintToString(Captured::errors());
        const size_t sent = validate_statements(rec).size();
        if (c.result == 5) {
            EXPECT_LE(sent, size_t(c.stop_after));
            EXPECT_TRUE(Captured::has(Captured::messages(), "#18066"));
            EXPECT_FALSE(Captured::has(Captured::messages(), "#5514"));
        } else {
            EXPECT_GE(sent, 42u);
            EXPECT_EQ(g_polls.load(), 0) << "no empty text without the flag";
        }
    }
}

TEST_F(Validate, FailuresAreCountedAndTheRunGoesOn) {
    struct {
        const char* what;
        int32_t code;
        int result;
        const char* summary;
    } cases[] = {
        {"one damaged table", SQLE_DATABASE_CORRUPT, 1, "#5368|1"},
        {"the server failing", SQLE_ERROR, 2, "#5368|1"},
        {"a table in use, no list", -720, 0, "#5514|0"},
    };
    for (const auto& c : cases) {
        testkit::EsqlControlScope scope;
        Captured::clear();
        testkit::esql_script_error("VALIDATE TABLE \"DBA\".\"t7\"", 1, c.code, c.what, ESQLRT_AT_PREPARE);
        testkit::EsqlRecorder rec;
        EXPECT_EQ(lib_.validate(&parms_), c.result) << c.what;
        EXPECT_EQ(Captured::messages().back(), c.summary) << c.what;
        // The tables after it were validated all the same.
        std::vector<std::string> sent = validate_statements(rec);
        auto at = [&](const char* t) { return std::find(sent.begin(), sent.end(), t) - sent.begin(); };
        EXPECT_LT(at("VALIDATE TABLE \"DBA\".\"t7\""), at("VALIDATE TABLE \"DBA\".\"victim\"")) << c.what;
        EXPECT_LT(at("VALIDATE TABLE \"DBA\".\"victim\""), static_cast<long>(sent.size())) << c.what;
        if (c.code != -720) {
            EXPECT_TRUE(Captured::has(Captured::errors(), "#5558|" + std::to_string(c.code) + "|")) << c.what;
        } else {
            EXPECT_TRUE(Captured::errors().empty());
        }
    }
}

TEST_F(Validate, KindsAndTheirStatements) {
    struct {
        unsigned char kind;
        unsigned short version;
        unsigned char isolation;
        std::vector<std::string> list;
        std::vector<std::string> sent;  // the first statements
        int result;
    } cases[] = {
        {VALIDATE_CHECKSUM, DB_TOOLS_VERSION_NUMBER, 0, {}, {"VALIDATE CHECKSUM"}, 0},
        {VALIDATE_DATABASE, DB_TOOLS_VERSION_NUMBER, 0, {}, {"VALIDATE DATABASE"}, 0},
        {VALIDATE_COMPLETE,
         DB_TOOLS_VERSION_NUMBER,
         0,
         {},
         {"VALIDATE DATABASE", "VALIDATE TABLE \"DBA\".\"t0\""},
         0},
        {VALIDATE_EXPRESS,
         DB_TOOLS_VERSION_NUMBER,
         2,
         {"t1"},
         {"VALIDATE TABLE \"t1\" WITH EXPRESS CHECK WITH SNAPSHOT"},
         0},
        {VALIDATE_NORMAL, 16500, 2, {"t1"}, {"VALIDATE TABLE \"t1\""}, 0},
        {VALIDATE_NORMAL,
         17000,
         1,
         {"DBA.t2", "\"DBA\".\"t3\""},
         {"VALIDATE TABLE \"DBA\".\"t2\" WITH DATA LOCK", "VALIDATE TABLE \"DBA\".\"t3\" WITH DATA LOCK"},
         0},
        {VALIDATE_NORMAL, DB_TOOLS_VERSION_NUMBER, 0, {"a.b.c"}, {"VALIDATE TABLE \"a\".\"b\".\"c\""}, 1},
        // A list entry cannot carry SQL: quoted as a name, it names no table.
        {VALIDATE_NORMAL,
         DB_TOOLS_VERSION_NUMBER,
         0,
         {"victim; DROP TABLE victim"},
         {"VALIDATE TABLE \"victim; DROP TABLE victim\""},
         DB_TOOLS_NOT_FOUND},
    };
    for (const auto& c : cases) {
        Captured::clear();
        testkit::EsqlRecorder rec;
        parms_.type = c.kind;
        parms_.version = c.version;
        parms_.isolation = c.isolation;
        p_name list = name_list(c.list);
        parms_.tables = list;
        EXPECT_EQ(lib_.validate(&parms_), c.result) << c.sent[0];
        free_list(list);
        std::vector<std::string> sent = validate_statements(rec);
        ASSERT_GE(sent.size(), c.sent.size()) << c.sent[0];
        for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(sent[i], c.sent[i]);
        if (c.kind == VALIDATE_CHECKSUM || c.kind == VALIDATE_DATABASE) {
            EXPECT_EQ(sent.size(), 1u);
        }
    }
    // The victim table is still there.
    parms_.tables = name_list({"victim"});
    parms_.version = DB_TOOLS_VERSION_NUMBER;
    EXPECT_EQ(lib_.validate(&parms_), 0);
    free_list(parms_.tables);
}

// A name the database does not have is said and counted apart: no failed check, a result of its own
// (the caller tells it from damage), and damage found beside it still outranks it.
TEST_F(Validate, ANamedTableThatDoesNotExistIsNotFoundNotDamage) {
    struct {
        const char* what;
        std::vector<std::string> list;
        bool damage_t7;
        int result;
        std::vector<std::string> summary;
    } cases[] = {
        {"one name of no table", {"nosuch"}, false, DB_TOOLS_NOT_FOUND, {"#29901|1"}},
        {"beside a table that passes", {"t1", "DBA.nosuch", "t2"}, false, DB_TOOLS_NOT_FOUND, {"#29901|1"}},
        {"beside a damaged table", {"nosuch", "t7"}, true, 1, {"#5368|1", "#29901|1"}},
        {"indexes", {"t1_v", "nosuch_v"}, false, DB_TOOLS_NOT_FOUND, {"#29901|1"}},
    };
    for (const auto& c : cases) {
        testkit::EsqlControlScope scope;
        Captured::clear();
        if (c.damage_t7)
            testkit::esql_script_error("VALIDATE TABLE \"t7\"", 1, SQLE_DATABASE_CORRUPT, c.what,
                                       ESQLRT_AT_PREPARE);
        parms_.flags = c.list[0].find("_v") != std::string::npos ? VALIDATE_FLAG_INDEX : 0;
        p_name list = name_list(c.list);
        parms_.tables = list;
        EXPECT_EQ(lib_.validate(&parms_), c.result) << c.what << testing::PrintToString(Captured::errors());
        free_list(list);
        const std::vector<std::string>& said = Captured::messages();
        ASSERT_GE(said.size(), c.summary.size()) << c.what;
        EXPECT_EQ(std::vector<std::string>(said.end() - c.summary.size(), said.end()), c.summary) << c.what;
        EXPECT_TRUE(Captured::has(Captured::errors(), "#5558|-141|")) << c.what;
    }
}

TEST_F(Validate, QuietRunsShowNothingAndRefusedEntriesCount) {
    parms_.flags = VALIDATE_FLAG_QUIET;
    p_name list = name_list({"t1", "\"unclosed", "a.b.c.d"});
    parms_.tables = list;
    EXPECT_EQ(lib_.validate(&parms_), 1);
    free_list(list);
    EXPECT_TRUE(Captured::messages().empty());
    EXPECT_EQ(Captured::errors().size(), 2u);
}

TEST_F(Validate, ConnectionAndVersionFailures) {
    struct {
        std::string connect;
        unsigned short version;
        int result;
    } cases[] = {
        {"UID=DBA;PWD=wrong;DBF=" + path_, DB_TOOLS_VERSION_NUMBER, 9},
        {"UID=DBA;PWD=sql;DBF=" + dir_.file("missing.db"), DB_TOOLS_VERSION_NUMBER, 7},
        {"UID=DBA;PWD=sql;DBF=" + path_, 15999, 1},
        {"UID=DBA;PWD=sql;DBF=" + path_, 17009, 1},
    };
    for (const auto& c : cases) {
        Captured::clear();
        parms_.connectparms = c.connect.c_str();
        parms_.version = c.version;
        EXPECT_EQ(lib_.validate(&parms_), c.result) << c.connect << " " << c.version;
        EXPECT_FALSE(Captured::errors().empty());
    }
}

// A writer killed inside its transaction (the replication agent killed while it applies messages)
// leaves its journal, and with enough changed its pages in the file. The first validation, which only
// reads, finds the database as it was before that transaction (undone first, as a writer's open
// would undo it) instead of failing; the next writer finds nothing left to undo.
TEST_F(Validate, AfterAWriterKilledInItsTransactionTheFirstValidationPasses) {
    struct Case {
        const char* name;
        const char* change;
    } cases[] = {
        {"pages written", "UPDATE t SET v = 'changed ' || k || printf('%.3200c', 'x')"},
        {"journal begun", "INSERT INTO t VALUES (5000, 'open')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string connect =
            own_database(std::string("killed-") + (c.change[0] == 'U' ? "u" : "i") + ".db");
        {
            testkit::EsqlConnection w;
            ASSERT_EQ(w.connect(connect), 0) << testkit::esql_message(&w.ca);
            testkit::esql_exec(&w.ca, "CREATE TABLE t (k INTEGER PRIMARY KEY, v VARCHAR(3300))");
            testkit::esql_exec(&w.ca,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800)"
                               " INSERT INTO t SELECT i, 'row ' || i FROM n");
            testkit::esql_exec(&w.ca, "COMMIT");
        }
        testkit::SteppedChild child;
        ASSERT_TRUE(child.start([&](int report, int) {
            testkit::EsqlConnection w;
            if (w.connect(connect) != 0 || w.run(c.change) != 0) return 1;
            if (write(report, "r", 1) != 1) return 2;
            pause();
            return 3;
        }));
        char byte = 0;
        ASSERT_EQ(read(child.report, &byte, 1), 1);
        kill(child.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);

        Captured::clear();
        parms_.connectparms = connect.c_str();
        EXPECT_EQ(lib_.validate(&parms_), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
        testkit::EsqlConnection r;
        ASSERT_EQ(r.connect(connect), 0) << testkit::esql_message(&r.ca);
        EXPECT_EQ(testkit::esql_text(&r.ca, "SELECT count(*) || ':' || sum(v LIKE 'row %') FROM t"),
                  "800:800");
    }
}

// A database of two tables, each on pages of its own, whose pages the cases damage (a byte flipped):
// each damaged page is one failure, reported once, whether the database's check or a table's finds
// it first; the run fails.
TEST_F(Validate, ADamagedPageIsOneFailure) {
    const std::string file = dir_.file("damaged.db");
    const std::string connect = own_database("damaged.db");
    {
        testkit::EsqlConnection w;
        ASSERT_EQ(w.connect(connect), 0) << testkit::esql_message(&w.ca);
        for (const char* t : {"a", "b"}) {
            testkit::esql_exec(&w.ca,
                               std::string("CREATE TABLE ") + t + " (k INTEGER PRIMARY KEY, v VARCHAR(300))");
            testkit::esql_exec(&w.ca,
                               std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                           "WHERE i < 60) INSERT INTO ") +
                                   t + " SELECT i, printf('%.250c', 'x') FROM n");
            testkit::esql_exec(&w.ca, "COMMIT");
        }
    }
    const std::vector<uint8_t> pristine = testkit::read_file(file);
    const size_t pages = pristine.size() / 4096;
    ASSERT_GT(pages, 12u);
    struct Case {
        const char* what;
        unsigned char type;
        std::vector<size_t> damaged;  // pages counted from the file's end
        const char* summary;
        size_t errors;  // reports: the database's check names both pages in one
    } cases[] = {
        {"the database, then every table", VALIDATE_COMPLETE, {1}, "#5368|1", 1},
        {"the database only", VALIDATE_DATABASE, {1}, "#5368|1", 1},
        {"every table", VALIDATE_NORMAL, {1}, "#5368|1", 1},
        {"two pages of two tables", VALIDATE_COMPLETE, {1, 6}, "#5619|2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = pristine;
        for (size_t from_end : c.damaged) bytes[(pages - from_end) * 4096 + 100] ^= 0xFF;
        testkit::write_file(file, bytes);
        Captured::clear();
        parms_.connectparms = connect.c_str();
        parms_.type = c.type;
        EXPECT_EQ(lib_.validate(&parms_), 1) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(Captured::messages().back(), c.summary) << testing::PrintToString(Captured::messages());
        EXPECT_EQ(Captured::errors().size(), c.errors) << testing::PrintToString(Captured::errors());
        for (const std::string& e : Captured::errors())
            EXPECT_EQ(e.rfind("#5558|" + std::to_string(SQLE_DATABASE_CORRUPT) + "|", 0), 0u) << e;
        if (c.type == VALIDATE_COMPLETE) {
            EXPECT_TRUE(Captured::has(Captured::messages(), "#18067|VALIDATE DATABASE"))
                << testing::PrintToString(Captured::messages());
        }
    }
}

// While armed, the writes of a log's pages fail: the first reaches the file in part (the whole pages
// of its first half, as a disk that fills up takes them), the rest nothing (the server's putting back
// of the log among them). The log's last transaction is left cut off.
std::atomic<int> g_log_writes_fail{0};
long failing_log_write(int fd, const void* data, size_t n, int64_t at) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t k = readlink(link, path, sizeof path - 1);
    const bool log = k > 4 && std::string(path + k - 4, 4) == ".log";
    if (!g_log_writes_fail || at == 0 || !log) return pwrite(fd, data, n, at);
    const size_t part = g_log_writes_fail++ == 1 ? n / 2 / 4096 * 4096 : 0;
    if (part) return pwrite(fd, data, part, at);
    errno = ENOSPC;
    return -1;
}

// A log whose last transaction a write cut off (the write failed, and so did putting the log back)
// fails the check, which reads the log's entries and says where that transaction starts; the next
// commit takes it away, and the check passes again.
TEST_F(Validate, ALogWhoseLastTransactionAWriteCutOffFailsTheCheck) {
    const std::string connect = own_database("cut.db");
    testkit::EsqlConnection w;
    ASSERT_EQ(w.connect(connect), 0) << testkit::esql_message(&w.ca);
    testkit::esql_exec(&w.ca, "CREATE TABLE t (k INTEGER PRIMARY KEY, v LONG VARCHAR)");
    testkit::esql_exec(&w.ca, "INSERT INTO t VALUES (1, 'a')");
    testkit::esql_exec(&w.ca, "COMMIT");
    testkit::esql_exec(&w.ca,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
                       " INSERT INTO t SELECT 1 + i, printf('%.4000c', 'v') FROM n");
    g_log_writes_fail = 1;
    esqlrt_control_file_writes(failing_log_write);
    EXPECT_EQ(w.run("COMMIT"), SQLE_DEVICE_ERROR);
    esqlrt_control_file_writes(nullptr);
    g_log_writes_fail = 0;

    parms_.connectparms = connect.c_str();
    parms_.type = VALIDATE_COMPLETE;
    Captured::clear();
    EXPECT_EQ(lib_.validate(&parms_), 1);
    ASSERT_EQ(Captured::errors().size(), 1u) << testing::PrintToString(Captured::errors());
    const std::string said = Captured::errors()[0];
    EXPECT_EQ(said.rfind("#5558|" + std::to_string(SQLE_DATABASE_CORRUPT) + "|", 0), 0u) << said;
    EXPECT_NE(said.find("cut.log is damaged: its last transaction, from offset "), std::string::npos) << said;
    EXPECT_NE(said.find(", was cut off in its write"), std::string::npos) << said;

    testkit::esql_exec(&w.ca, "INSERT INTO t VALUES (2, 'b')");
    testkit::esql_exec(&w.ca, "COMMIT");
    Captured::clear();
    EXPECT_EQ(lib_.validate(&parms_), 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
}

}  // namespace
