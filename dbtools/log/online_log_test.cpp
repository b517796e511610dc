// A scan of a running database's live log through a connection: it follows the log while another
// connection commits, across the log's renaming and truncation, and delivers every committed row
// once and in commit order; the server's log options as the scan reads them.
#include "dbtools/log/online_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/log/log_messages.h"
#include "dbtools/log/scan_entry.h"
#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/log_recorder.h"
#include "testkit/log_scan.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::esql_exec;
using testkit::esql_message;

using Session = testkit::EsqlConnection;

std::mutex g_text_lock;
std::vector<std::string> g_errors;
short on_error(const char* text) {
    std::lock_guard<std::mutex> guard(g_text_lock);
    g_errors.push_back(text ? text : "");
    return 0;
}
short on_quiet(const char*) {
    return 0;
}

class LiveLog : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(dir_.file("utility.db"), testkit::EsqlDbSpec{}, &error))
            << error;
        std::lock_guard<std::mutex> guard(g_text_lock);
        g_errors.clear();
    }
    void create(const std::string& clauses) {
        file_ = dir_.file("live.db");
        log_ = dir_.file("live.log");
        Session s;
        ASSERT_EQ(s.connect("UID=DBA;PWD=sql;DBF=" + dir_.file("utility.db")), 0) << esql_message(&s.ca);
        esql_exec(&s.ca,
                  "CREATE DATABASE '" + file_ + "' LOG ON '" + log_ + "' DBA PASSWORD 'pw' " + clauses);
    }
    std::string connect_text() const { return "UID=DBA;PWD=pw;DBF=" + file_ + key_; }

    // A scan request for the live log with a recorder as its handler table.
    void request(a_scan_log* r, testkit::LogRecorder* rec, std::string* connect) {
        *r = a_scan_log{};
        r->client_kind = LOG_CLIENT_AGENT;
        r->source_mode = 0;
        *connect = connect_text();
        r->connect_string = &(*connect)[0];
        r->errorrtn = on_error;
        r->msgrtn = r->logrtn = r->warningrtn = on_quiet;
        r->inline_limit = 1 << 20;
        r->quiet = 1;
        r->no_old_log_listing = 0;
        rec->positions = true;
        rec->attach(r);
    }

    testkit::LogMessages messages_;
    testkit::TempDir dir_;
    std::string file_, log_, key_;
};

// The ids of the rows the recorder saw inserted, in the order it saw them.
std::vector<int> inserted(const testkit::LogRecorder& rec) {
    std::vector<int> ids;
    static const std::regex id(R"(Insert .*new\[id=(\d+))");
    for (const std::string& line : rec.trace) {
        std::smatch m;
        if (std::regex_search(line, m, id)) ids.push_back(std::stoi(m[1]));
    }
    return ids;
}

uint64_t last_stop(const testkit::LogRecorder& rec) {
    static const std::regex at(R"(ScanStop @(\d+))");
    uint64_t pos = ~0ull;
    for (const std::string& line : rec.trace) {
        std::smatch m;
        if (std::regex_search(line, m, at)) pos = std::stoull(m[1]);
    }
    return pos;
}

struct Disturbance {
    const char* name;
    const char* clauses;  // CREATE DATABASE
    const char* key;      // added to the connect string
    // Run by the committing thread after the row of that number (-1: never).
    int rename_after, truncate_after;
    // The scan asks the server to rename the live log once it passes a size (the first scan
    // only, as a consumer does after the rename).
    bool rename_at_limit;
};

class FollowLiveLog : public LiveLog, public ::testing::WithParamInterface<Disturbance> {};

TEST_P(FollowLiveLog, EveryCommittedRowOnceAndInOrder) {
    const Disturbance& d = GetParam();
    key_ = d.key;
    create(d.clauses);
    {
        Session s;
        ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
        esql_exec(&s.ca, "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(40))");
    }
    constexpr int kRows = 150;
    std::atomic<int> delivered{0};
    std::atomic<int> resumed{0};  // scans started again where the last one stopped
    std::atomic<bool> writer_failed{false};
    const std::string backups = dir_.file("backups");
    std::thread writer([&] {
        Session s;
        if (s.connect(connect_text()) != 0) {
            writer_failed = true;
            return;
        }
        for (int i = 0; i < kRows; ++i) {
            const std::string sql =
                "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')";
            dbpp_execute_imm(&s.ca, sql.c_str(), 0);
            if (s.ca.sqlcode < 0) writer_failed = true;
            dbpp_commit(&s.ca, 0);
            if (s.ca.sqlcode < 0) writer_failed = true;
            if (i == d.rename_after) {
                // The rename is to move the log under a scan that reads it, not before the scan starts.
                for (int waited = 0; delivered.load() == 0 && waited < 20000; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                dbpp_execute_imm(&s.ca,
                                 ("BACKUP DATABASE DIRECTORY '" + backups +
                                  "' TRANSACTION LOG ONLY TRANSACTION LOG RENAME")
                                     .c_str(),
                                 0);
                if (s.ca.sqlcode < 0) writer_failed = true;
            }
            if (i == d.truncate_after) {
                // Truncation drops the old log: the scan must have read it first, and stand in
                // the log a rename at the size limit started.
                for (int waited = 0;
                     (delivered.load() <= i || resumed.load() < int(d.rename_at_limit)) && waited < 20000;
                     ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                dbpp_execute_imm(
                    &s.ca, "BACKUP DATABASE DIRECTORY '' TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE", 0);
                if (s.ca.sqlcode < 0) writer_failed = true;
            }
        }
    });

    testkit::LogRecorder rec;
    a_scan_log r;
    std::string connect;
    request(&r, &rec, &connect);
    if (d.rename_at_limit) {
        r.source_flags |= SCAN_SOURCE_RENAME_AT_LIMIT;
        r.size_limit = 1;
    }
    int16_t code = 0;
    void* scan = DBScanLogInit(&r, &code);
    ASSERT_NE(scan, nullptr) << code << " " << (g_errors.empty() ? "" : g_errors.back());
    int restarts = 0, renames = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (scan && std::chrono::steady_clock::now() < deadline) {
        const int rc = DBScanLogPoll(scan, 0, nullptr, nullptr);
        delivered = static_cast<int>(inserted(rec).size());
        if (delivered.load() >= kRows) break;
        if (rc == LOG_EXIT_NO_MORE || rc == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (rc == LOG_EXIT_RENAMED) {
            EXPECT_TRUE(d.rename_at_limit);
            ++renames;
        } else if (rc != LOG_EXIT_MOVED) {
            ADD_FAILURE() << rc << " " << (g_errors.empty() ? "" : g_errors.back());
            break;
        }
        // The log moved away: the scan starts again where it stood, in the old file or the new log.
        // A rename at the size limit is no normal end: the consumer scans again.
        EXPECT_EQ(DBScanLogFini(scan, static_cast<int16_t>(rc), 1), rc == LOG_EXIT_MOVED ? 0 : rc);
        uint64_t at = last_stop(rec);
        ++restarts;
        std::string again;
        request(&r, &rec, &again);
        connect.swap(again);
        r.connect_string = &connect[0];
        scan = DBScanLogInit(&r, &code);
        // Failures end the loop, not the test: the writer is still to be joined.
        if (!scan) {
            ADD_FAILURE() << code << " " << (g_errors.empty() ? "" : g_errors.back());
            break;
        }
        if (DBScanLogSetStart(scan, &at) != 0) {
            ADD_FAILURE() << (g_errors.empty() ? "" : g_errors.back());
            break;
        }
        ++resumed;
    }
    writer.join();
    if (scan) DBScanLogFini(scan, 0, 1);
    ASSERT_FALSE(writer_failed.load());
    std::vector<int> want(kRows);
    for (int i = 0; i < kRows; ++i) want[size_t(i)] = i;
    EXPECT_EQ(inserted(rec), want);
    const int moves = (d.rename_after >= 0) + (d.truncate_after >= 0) + d.rename_at_limit;
    EXPECT_EQ(restarts, moves);
    EXPECT_EQ(renames, d.rename_at_limit ? 1 : 0);
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
}

INSTANTIATE_TEST_SUITE_P(
    Disturbances, FollowLiveLog,
    ::testing::Values(Disturbance{"plain", "", "", -1, -1, false},
                      Disturbance{"renamed_then_truncated", "", "", 40, 100, false},
                      Disturbance{"encrypted", "ENCRYPTED ON KEY 'x9!k'", ";DBKEY=x9!k", 60, 110, false},
                      Disturbance{"renamed_at_size_limit", "", "", -1, 120, true}),
    [](const ::testing::TestParamInfo<Disturbance>& i) { return std::string(i.param.name); });

// A consumer that polls again at once at the end of the live log is held in the server until the
// next commit rather than spinning; the commit's row is delivered as soon as it is written.
TEST_F(LiveLog, APollAgainAtTheEndWaitsForTheNextCommit) {
    using Clock = std::chrono::steady_clock;
    create("");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(40))");
    esql_exec(&s.ca, "COMMIT");
    testkit::LogRecorder rec;
    a_scan_log r;
    std::string connect;
    request(&r, &rec, &connect);
    int16_t code = 0;
    void* scan = DBScanLogInit(&r, &code);
    ASSERT_NE(scan, nullptr) << code << " " << (g_errors.empty() ? "" : g_errors.back());
    ASSERT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_NO_MORE);
    auto started = Clock::now();
    EXPECT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_NO_MORE);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));

    // Only the commit comes while the scan waits: it ends the wait, not the time-out.
    esql_exec(&s.ca, "INSERT INTO t VALUES (1, 'one')");
    std::atomic<int64_t> commit_at{0};
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        commit_at = Clock::now().time_since_epoch().count();
        esql_exec(&s.ca, "COMMIT");
    });
    for (int polls = 0; polls < 10 && inserted(rec).empty(); ++polls)
        EXPECT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_NO_MORE);
    const auto delivered = Clock::now();
    writer.join();
    EXPECT_EQ(inserted(rec), std::vector<int>{1});
    EXPECT_LT(delivered - Clock::time_point(Clock::duration(commit_at.load())),
              std::chrono::milliseconds(400));
    EXPECT_EQ(DBScanLogFini(scan, 0, 1), 0);
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
}

// A scan that met the end of a log it had renamed at the size limit starts again from the last commit's
// end: the renamed log's end, which is the start of a live log that holds no entry yet. The start is found
// and the next commit is delivered once.
TEST_F(LiveLog, AStartAtTheEndOfALogRenamedAtTheSizeLimitIsFound) {
    create("");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(40))");
    esql_exec(&s.ca, "INSERT INTO t VALUES (1, 'one')");
    esql_exec(&s.ca, "COMMIT");
    const uint64_t end = std::stoull(testkit::esql_text(&s.ca, "SELECT db_property('CurrentRedoPos')"));
    testkit::LogRecorder rec;
    a_scan_log r;
    std::string connect;
    request(&r, &rec, &connect);
    r.source_flags |= SCAN_SOURCE_RENAME_AT_LIMIT;
    r.size_limit = 1;
    int16_t code = 0;
    void* scan = DBScanLogInit(&r, &code);
    ASSERT_NE(scan, nullptr) << code << " " << (g_errors.empty() ? "" : g_errors.back());
    int rc = LOG_EXIT_NO_MORE;
    for (int polls = 0; polls < 10 && rc == LOG_EXIT_NO_MORE; ++polls)
        rc = DBScanLogPoll(scan, 0, nullptr, nullptr);
    ASSERT_EQ(rc, LOG_EXIT_RENAMED);
    EXPECT_EQ(DBScanLogFini(scan, static_cast<int16_t>(rc), 1), rc);
    EXPECT_EQ(inserted(rec), std::vector<int>{1});

    uint64_t at = end;
    request(&r, &rec, &connect);
    scan = DBScanLogInit(&r, &code);
    ASSERT_NE(scan, nullptr) << code << " " << (g_errors.empty() ? "" : g_errors.back());
    ASSERT_EQ(DBScanLogSetStart(scan, &at), 0);
    uint64_t stop = ~uint64_t(0);
    EXPECT_EQ(DBScanLogPoll(scan, 0, &at, &stop), LOG_EXIT_NO_MORE)
        << (g_errors.empty() ? "" : g_errors.back());
    esql_exec(&s.ca, "INSERT INTO t VALUES (2, 'two')");
    esql_exec(&s.ca, "COMMIT");
    for (int polls = 0; polls < 10 && inserted(rec).size() < 2; ++polls)
        EXPECT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_NO_MORE);
    EXPECT_EQ(inserted(rec), (std::vector<int>{1, 2}));
    EXPECT_EQ(DBScanLogFini(scan, 0, 1), 0);
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
}

TEST(DeleteOldLogsOption, ValuesAsTheServerGivesThem) {
    struct Case {
        const char* value;
        uint32_t mode, days;
    } cases[] = {
        {"ON", DELETE_LOGS_NOW, 0},      {"on", DELETE_LOGS_NOW, 0},
        {"Off", DELETE_LOGS_OFF, 0},     {"delay", DELETE_LOGS_DELAY, 0},
        {"7d", DELETE_LOGS_DAYS, 7},     {"7 d", DELETE_LOGS_DAYS, 7},
        {"7 days", DELETE_LOGS_DAYS, 7}, {"0d", DELETE_LOGS_OFF, 0},
        {"d", DELETE_LOGS_OFF, 0},       {"12", DELETE_LOGS_OFF, 0},
        {"", DELETE_LOGS_OFF, 0},        {"99999999999999999999d", DELETE_LOGS_OFF, 0},
    };
    for (const Case& c : cases) {
        uint32_t days = 99;
        EXPECT_EQ(ParseDeleteOldLogs(c.value, &days), c.mode) << c.value;
        EXPECT_EQ(days, c.days) << c.value;
    }
    uint32_t days = 1;
    EXPECT_EQ(ParseDeleteOldLogs(nullptr, &days), DELETE_LOGS_OFF);
}

}  // namespace

namespace {

std::vector<std::string> g_logs;
short on_log(const char* text) {
    std::lock_guard<std::mutex> guard(g_text_lock);
    g_logs.push_back(text ? text : "");
    return 0;
}

// The arguments of the log lines of one message ("#5541|name" gives "name").
std::vector<std::string> logged(unsigned id) {
    const std::string prefix = "#" + std::to_string(id) + "|";
    std::vector<std::string> out;
    std::lock_guard<std::mutex> guard(g_text_lock);
    for (const std::string& line : g_logs)
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct Encryption {
    const char* name;
    const char* clauses;
    const char* key;
};

class ServerFiles : public LiveLog, public ::testing::WithParamInterface<Encryption> {
  protected:
    // Rows of ids from next on, each committed on its own.
    void rows(Session& s, int count) {
        for (int i = 0; i < count; ++i, ++next_) {
            esql_exec(&s.ca, "INSERT INTO t VALUES (" + std::to_string(next_) + ", 'row')");
            dbpp_commit(&s.ca, 0);
        }
    }
    // A scan that cannot see the server's log directory from here, from the log's beginning.
    void* scan_from_start(a_scan_log* r, testkit::LogRecorder* rec, std::string* connect) {
        request(r, rec, connect);
        nowhere_ = dir_.file("not-here");
        r->log_directory = &nowhere_[0];
        r->quiet = 0;
        r->logrtn = on_log;
        int16_t code = 0;
        void* scan = DBScanLogInit(r, &code);
        EXPECT_NE(scan, nullptr) << code << " " << (g_errors.empty() ? "" : g_errors.back());
        uint64_t start = 0;
        if (scan) {
            EXPECT_EQ(DBScanLogSetStart(scan, &start), 0) << (g_errors.empty() ? "" : g_errors.back());
        }
        return scan;
    }
    // Twenty rows in each of two old logs and in the live log; the oldest log's name.
    void three_logs(Session& s, std::string* oldest) {
        key_ = GetParam().key;
        create(GetParam().clauses);
        ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
        esql_exec(&s.ca, "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(40))");
        const std::string rename = "BACKUP DATABASE DIRECTORY '" + dir_.file("backups") +
                                   "' TRANSACTION LOG ONLY TRANSACTION LOG RENAME";
        rows(s, 20);
        esql_exec(&s.ca, rename);
        rows(s, 20);
        esql_exec(&s.ca, rename);
        rows(s, 20);
        {
            std::lock_guard<std::mutex> guard(g_text_lock);
            g_logs.clear();
        }
        // The first one the server's reading names.
        testkit::LogRecorder rec;
        a_scan_log r;
        std::string connect;
        void* scan = scan_from_start(&r, &rec, &connect);
        ASSERT_NE(scan, nullptr);
        EXPECT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_NO_MORE);
        EXPECT_EQ(DBScanLogFini(scan, 0, 1), 0);
        ASSERT_FALSE(logged(kMsgLogReading).empty());
        *oldest = logged(kMsgLogReading)[0];
        std::lock_guard<std::mutex> guard(g_text_lock);
        g_logs.clear();
    }
    int next_ = 0;
    std::string nowhere_;
};

// Old logs the scan cannot reach on its own machine are listed and read through the server's file
// functions, before the live log; once the server's options let them go they are deleted through
// the server, as far as the truncation offsets allow.
TEST_P(ServerFiles, OldLogsAreReadAndDeletedThroughTheServer) {
    key_ = GetParam().key;
    create(GetParam().clauses);
    {
        std::lock_guard<std::mutex> guard(g_text_lock);
        g_logs.clear();
    }
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(40))");
    const std::string rename = "BACKUP DATABASE DIRECTORY '" + dir_.file("backups") +
                               "' TRANSACTION LOG ONLY TRANSACTION LOG RENAME";
    rows(s, 20);
    esql_exec(&s.ca, rename);
    rows(s, 20);
    esql_exec(&s.ca, rename);
    rows(s, 20);

    testkit::LogRecorder rec;
    a_scan_log r;
    std::string connect;
    void* scan = scan_from_start(&r, &rec, &connect);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_NO_MORE)
        << (g_errors.empty() ? "" : g_errors.back());
    std::vector<int> want(60);
    for (int i = 0; i < 60; ++i) want[size_t(i)] = i;
    EXPECT_EQ(inserted(rec), want);
    EXPECT_EQ(logged(kMsgLogServerListing).size(), 1u);
    const std::vector<std::string> read = logged(kMsgLogReading);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_NE(read[0], read[1]);
    // Everything read may go: the agent's truncation offset is recorded in the database.
    const uint64_t end = std::stoull(testkit::esql_text(&s.ca, "SELECT db_property( 'CurrentRedoPos' )"));
    EXPECT_EQ(DBScanLogSetTrunc(scan, 112, end), 0);
    EXPECT_EQ(DBScanLogFini(scan, 0, 1), 0);
    // Nothing is deleted while the option is off.
    EXPECT_TRUE(exists(read[0]) && exists(read[1]));
    EXPECT_TRUE(logged(kMsgLogServerDeleted).empty());
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();

    esql_exec(&s.ca, "SET OPTION PUBLIC.Delete_old_logs = 'On'");
    testkit::LogRecorder again;
    scan = scan_from_start(&r, &again, &connect);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_NO_MORE);
    EXPECT_EQ(DBScanLogFini(scan, 0, 1), 0);
    const std::vector<std::string> deleted = logged(kMsgLogServerDeleted);
    ASSERT_FALSE(deleted.empty());
    EXPECT_EQ(deleted[0], read[0]);
    EXPECT_FALSE(exists(read[0]));
    EXPECT_TRUE(exists(log_));
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
}

// An old log on the server whose header page fails its check is refused as a log opened on this
// machine is: the scan through the server passes over it (its rows are not read from a damaged
// header) and reads the next one, as a direct reading of the same folder does.
TEST_P(ServerFiles, AnOldLogWithADamagedHeaderIsPassedOverAsADirectReadingDoes) {
    Session s;
    std::string oldest;
    ASSERT_NO_FATAL_FAILURE(three_logs(s, &oldest));
    {
        FILE* f = std::fopen(oldest.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const int first = std::fgetc(f);
        std::fseek(f, 0, SEEK_SET);
        std::fputc(first ^ 0xFE, f);
        std::fclose(f);
    }
    std::vector<int> want(40);
    for (int i = 0; i < 40; ++i) want[size_t(i)] = 20 + i;
    testkit::LogRecorder rec;
    a_scan_log r;
    std::string connect;
    void* scan = scan_from_start(&r, &rec, &connect);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_NO_MORE);
    EXPECT_EQ(DBScanLogFini(scan, 0, 1), 0);
    EXPECT_EQ(inserted(rec), want);
    EXPECT_EQ(logged(kMsgLogReading).size(), 1u);

    // The direct reading of the folder, for comparison.
    testkit::LogRecorder direct;
    request(&r, &direct, &connect);
    r.source_mode = 1;
    r.connect_string = nullptr;
    std::string folder = dir_.path();
    r.log_directory = &folder[0];
    if (*GetParam().key) r.encryption_key = const_cast<char*>("x9!k");
    int16_t code = 0;
    scan = DBScanLogInit(&r, &code);
    ASSERT_NE(scan, nullptr) << code;
    uint64_t start = 0;
    EXPECT_EQ(DBScanLogSetStart(scan, &start), 0);
    EXPECT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_NO_MORE);
    EXPECT_EQ(DBScanLogFini(scan, 0, 1), 0);
    EXPECT_EQ(inserted(direct), want);
}

// An old log the server hands over shorter than its header says (cut after its header page) ends
// before the next one starts: the scan fails, saying where the gap lies, instead of passing over
// the next old log to the live one and ending as if the log were whole.
TEST_P(ServerFiles, AnOldLogCutShortFailsTheScanWithWhereTheGapLies) {
    Session s;
    std::string oldest;
    ASSERT_NO_FATAL_FAILURE(three_logs(s, &oldest));
    struct stat st;
    ASSERT_EQ(::stat(oldest.c_str(), &st), 0);
    ASSERT_EQ(::truncate(oldest.c_str(), st.st_size / 2), 0);
    g_errors.clear();
    testkit::LogRecorder rec;
    a_scan_log r;
    std::string connect;
    void* scan = scan_from_start(&r, &rec, &connect);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(DBScanLogPoll(scan, 0, nullptr, nullptr), LOG_EXIT_FAILURE);
    DBScanLogFini(scan, LOG_EXIT_FAILURE, 1);
    EXPECT_TRUE(inserted(rec).empty());
    ASSERT_FALSE(g_errors.empty());
    EXPECT_EQ(g_errors.front().rfind("#" + std::to_string(kMsgLogBetween) + "|", 0), 0u) << g_errors.front();
}

INSTANTIATE_TEST_SUITE_P(Files, ServerFiles,
                         ::testing::Values(Encryption{"plain", "", ""},
                                           Encryption{"encrypted", "ENCRYPTED ON KEY 'x9!k'", ";DBKEY=x9!k"}),
                         [](const ::testing::TestParamInfo<Encryption>& i) {
                             return std::string(i.param.name);
                         });

// A translator's scan of the live log shows the timeline the database began with (its id and
// creation time, now in UTC) and the log's own id; the log a rename starts keeps the timeline,
// has an id of its own and names the one before it.
TEST_F(LiveLog, TheTranslatorShowsTheTimeline) {
    create("");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    auto shown = [&]() {
        {
            std::lock_guard<std::mutex> guard(g_text_lock);
            g_logs.clear();
        }
        testkit::LogRecorder rec;
        a_scan_log r;
        std::string connect;
        request(&r, &rec, &connect);
        r.client_kind = LOG_CLIENT_TRANSLATOR;
        r.quiet = 0;
        r.logrtn = on_log;
        int16_t code = 0;
        void* scan = DBScanLogInit(&r, &code);
        EXPECT_NE(scan, nullptr) << code << " " << (g_errors.empty() ? "" : g_errors.back());
        if (scan) DBScanLogFini(scan, 0, 0);
    };
    auto one = [](unsigned id) {
        const std::vector<std::string> v = logged(id);
        EXPECT_EQ(v.size(), 1u) << id;
        return v.empty() ? std::string() : v[0];
    };
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const time_t before = time(nullptr);
    shown();
    const std::string timeline = one(29273), created = one(29274), log_id = one(29281);
    EXPECT_TRUE(std::regex_match(timeline, uuid)) << timeline;
    EXPECT_TRUE(std::regex_match(log_id, uuid)) << log_id;
    EXPECT_NE(log_id, timeline);
    EXPECT_TRUE(logged(29282).empty());
    EXPECT_TRUE(logged(29275).empty());
    // Created just now: the UTC date of a moment ago or of now.
    char day[2][16];
    for (int i = 0; i < 2; ++i) {
        const time_t t = i == 0 ? before - 120 : time(nullptr);
        struct tm utc;
        gmtime_r(&t, &utc);
        strftime(day[i], sizeof day[i], "%Y-%m-%d", &utc);
    }
    EXPECT_TRUE(created.compare(0, 10, day[0]) == 0 || created.compare(0, 10, day[1]) == 0) << created;
    EXPECT_NE(created.find("+00:00"), std::string::npos) << created;

    esql_exec(&s.ca, "BACKUP DATABASE DIRECTORY '" + dir_.file("backups") +
                         "' TRANSACTION LOG ONLY TRANSACTION LOG RENAME");
    shown();
    EXPECT_EQ(one(29273), timeline);
    EXPECT_EQ(one(29274), created);
    const std::string next_id = one(29281);
    EXPECT_TRUE(std::regex_match(next_id, uuid)) << next_id;
    EXPECT_NE(next_id, log_id);
    EXPECT_EQ(one(29282), log_id);
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
}

}  // namespace
