// The driver and the utility schedule as a front end runs them: DBSynchronizeLog over a database
// of the stand-in engine with real hook procedures, whose remote user is a remote of the test peer,
// so that every synchronization is a whole one; a fake clock moves only while the worker sleeps, so
// every synchronization's minute is exact. Where a test wants a synchronization to fail, the peer
// answers it so (its rules, set when the synchronization starts).
#include "dbtools/sync/driver/dbsync_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/driver/sync_inserver.h"
#include "dbtools/sync/driver/sync_schedule.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/protocol_ids.h"
#include "testkit/crypto_root.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/fake_clock.h"
#include "testkit/files.h"
#include "testkit/http_peer.h"
#include "testkit/sync_peer.h"
#include "testkit/tls_peer.h"
#include "testkit/watchdog.h"
#include "utils/text/ut_str.h"
#include "utils/time/jdate.h"

namespace sp = testkit::sync;

namespace {

// ---- The run's surroundings ------------------------------------------------------------------------

std::atomic<DbsyncThreadArgs*> g_args{nullptr};
testkit::FakeClock* g_clock = nullptr;
std::atomic<int> g_steps{0};  // synchronizations that ended
int g_stop_after = 1;
// How each synchronization ends (0 beyond the list): 0 as the peer answers, 1 after the peer's error
// answer to its login, 248 after the peer refused its login.
std::vector<int> g_step_codes;
std::vector<std::string> g_step_at;  // local minute and publications of each synchronization's start
std::vector<std::string> g_end_at;   // local minute of each synchronization's end, also of one not begun
sp::SyncPeer* g_peer = nullptr;
// More for the start of synchronization n (on the worker, as the caller's event callback runs).
std::function<void(size_t n)> g_at_start;
// Run once on the caller's thread when the worker first sleeps after the first synchronization.
std::function<void()> g_in_wait;
// How many texts the run had reported when each synchronization started (event 101) and ended (112).
std::vector<size_t> g_marks;
// How long each synchronization takes on the fake clock: it moves this much as one ends (event 112).
int64_t g_sync_us = 0;

// The worker's progress (a synchronization ended, a run ended), which the caller's poll waits for
// rather than spinning beside the worker.
std::mutex g_progress_mutex;
std::condition_variable g_progress;
int g_runs_ended = 0;

void progressed(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(g_progress_mutex);
    change();
    g_progress.notify_all();
}

bool worker_sleeps() {
    DbsyncThreadArgs* a = g_args;
    return a && a->sleep->seconds_left > 0;
}

// While the worker works the poll waits, at most a millisecond (the worker's going to sleep is not
// signalled), for a synchronization or its run to end.
void wait_for_worker() {
    std::unique_lock<std::mutex> lock(g_progress_mutex);
    const int ended = g_runs_ended;
    g_progress.wait_for(lock, std::chrono::milliseconds(1),
                        [&] { return g_steps >= g_stop_after || g_runs_ended != ended || worker_sleeps(); });
}

uint16_t recording_driver(DbsyncThreadArgs* args) {
    g_args = args;
    uint16_t code = DbsyncRunDriver(args);
    progressed([] {
        g_args = nullptr;
        ++g_runs_ended;
    });
    return code;
}

// Keeps waiting; the clock moves a second for every eleven answers while the worker sleeps, as
// the countdown counts; the run is stopped once enough synchronizations have ended.
unsigned short clock_queue(unsigned) {
    if (g_steps >= g_stop_after) return 0;
    if (worker_sleeps()) {
        if (g_in_wait && g_steps == 1) {
            const std::function<void()> once = std::move(g_in_wait);
            g_in_wait = nullptr;
            once();
        }
        g_clock->advance_us(90910);
    } else {
        wait_for_worker();
    }
    return 1;
}

std::string local_minute() {
    datetime dt{};
    jdatetotime(jnow(), &dt);
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", dt.year, dt.month + 1u, dt.day, dt.hour,
             dt.minute);
    return text;
}

// The peer's rules for one synchronization that is to end with code.
std::vector<sp::Rule> rules_for(int code) {
    if (code == 0) return {};
    sp::Rule r;
    r.command = VZCMD_START_ACTIONS;
    if (code == DBSYNC_BAD_OPTIONS) {
        r.twist = sp::Twist::AuthFailure;
        r.code = 4;
    } else {
        r.twist = sp::Twist::Error;
        r.code = -1;
        r.text = "not now";
    }
    return {r};
}

// The caller's events: a synchronization's start (101, with its user and publications) and its end
// (112).
short record_event(unsigned int code, void* data, unsigned int length) {
    if (code == 101 || code == 112) {
        std::lock_guard<std::mutex> g(synctest::g_texts.lock);
        g_marks.push_back(synctest::g_texts.messages.size());
    }
    if (code == 101 && length >= 384) {
        const size_t n = g_step_at.size();
        g_step_at.push_back(local_minute() + " " + (static_cast<const char*>(data) + 128));
        if (g_peer) g_peer->SetRules(rules_for(n < g_step_codes.size() ? g_step_codes[n] : 0));
        if (g_at_start) g_at_start(n);
    }
    if (code == 112) {
        g_end_at.push_back(local_minute());
        if (g_sync_us) g_clock->advance_us(g_sync_us);
        progressed([] { ++g_steps; });
    }
    return 1;
}

std::vector<testkit::NumberedText> driver_texts() {
    std::vector<testkit::NumberedText> t = synctest::client_texts();
    for (testkit::NumberedText x : std::vector<testkit::NumberedText>{
             {8989, "|%1"},  {8966, "|%1"},     {8960, ""},        {8961, ""},        {9336, ""},
             {19912, "|%1"}, {19913, "|%1"},    {13846, "|%1|%2"}, {18063, "|%1|%2"}, {25710, "|%1|%2"},
             {11229, ""},    {18027, "|%1"},    {18394, "|%1"},    {18395, "|%1|%2"}, {18017, "|%1"},
             {14907, ""},    {14908, "|%1"},    {17417, ""},       {26715, "|%1|%2"}, {26716, "|%1"},
             {8986, "|%1"},  {14413, "|%1|%2"}, {14414, "|%1"},    {15158, ""},       {15154, ""},
             {15156, ""},    {15155, ""},       {8917, "|%1|%2"},  {8812, "|%1|%2"},  {14173, ""},
             {8931, ""},     {15149, ""},       {15056, "|%1!d!"}, {15036, "|%1"},    {9913, ""},
             {14643, ""},    {25726, "|%1"},    {10709, ""},       {10711, "|%1"},    {25695, ""},
             {19908, ""},    {9179, "|%1"},     {10089, ""},       {25694, ""},       {9044, ""}})
        t.push_back(x);
    return t;
}

class DriverRun : public synctest::ClientDatabaseFixture {
  protected:
    void SetUp() override {
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages(driver_texts()));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        synctest::g_texts.clear();
        // The server of rem1: an empty download for both tables.
        sp::PeerSetup setup;
        setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
        setup.download = std::string(2, '\0');
        peer_ = std::make_unique<sp::SyncPeer>(setup);
        g_peer = peer_.get();
        ASSERT_NO_FATAL_FAILURE(make_logged_database("driver.db"));
        ASSERT_EQ(admin_.connect(connect_string()), 0);
        for (const std::string& sql :
             {std::string("CREATE TABLE DBA.calls (n INTEGER DEFAULT AUTOINCREMENT PRIMARY KEY, hook "
                          "VARCHAR(40), code VARCHAR(20))"),
              std::string("CREATE TABLE DBA.t1 (id INTEGER NOT NULL PRIMARY KEY)"),
              std::string("CREATE TABLE DBA.t2 (id INTEGER NOT NULL PRIMARY KEY)"),
              std::string("CREATE PUBLICATION DBA.pub1 (TABLE DBA.t1, TABLE DBA.t2)"),
              "CREATE SYNCHRONIZATION USER rem1 TYPE tcpip ADDRESS 'host=127.0.0.1;port=" +
                  std::to_string(peer_->port()) + "'",
              std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem1"),
              // A remote id of its own: a new one would wait for a clock that moves.
              std::string("SET OPTION PUBLIC.vz_remote_id = 'remote-1'"), std::string("COMMIT")})
            ASSERT_EQ(admin_.run(sql), 0) << sql << ": " << testkit::esql_message(&admin_.ca);
        g_steps = 0;
        g_stop_after = 1;
        g_step_codes.clear();
        g_step_at.clear();
        g_end_at.clear();
        g_at_start = nullptr;
        g_in_wait = nullptr;
        g_marks.clear();
        g_sync_us = 0;
        SetDbsyncDriver(recording_driver);
        // The client's short pauses pass on the fake clock.
        ut_set_delay_fn([](uint32_t ms) { g_clock->advance_us(static_cast<int64_t>(ms) * 1000); });
        connect_ = connect_string();
        synctest::fill_run_record(&r_, connect_.data(), clock_queue);
        r_.eventrtn = record_event;
        // A wait polls the log once: each poll of the stand-in's log takes real time while the fake
        // clock races through the hours of a schedule.
        r_.polling_period = 86400;
        def_.publication = pub_;
        r_.upload_defs = r_.upload_defs_last = &def_;
    }
    void TearDown() override {
        SetDbsyncDriver(nullptr);
        g_sync_us = 0;
        ut_set_delay_fn(nullptr);
        SetScheduleRandom(nullptr);
        g_at_start = nullptr;
        g_in_wait = nullptr;
        g_peer = nullptr;
        db_string_disconnect(&admin_.ca, "");
        peer_.reset();
        a_tools_init_parms init = {nullptr};
        ToolsFini(&init);
        res_.reset();
    }
    void hook(const char* event, const std::string& body) {
        const std::string name = std::string("sp_hook_dbvzsync_") + event;
        admin_.run("DROP PROCEDURE DBA." + name);
        ASSERT_EQ(admin_.run("CREATE PROCEDURE DBA." + name + "() BEGIN " + body + " END"), 0)
            << testkit::esql_message(&admin_.ca);
        admin_.run("COMMIT");
    }
    // A case's start: no calls recorded, no hook that gives extended options.
    void no_calls_nor_options_hook() {
        admin_.run("DELETE FROM DBA.calls");
        admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_set_extended_options");
        admin_.run("COMMIT");
    }
    // Each hook records its name and the exit code it was given.
    void recording_hooks(const char* new_exit_code) {
        hook("begin", "INSERT INTO DBA.calls (hook) VALUES ('begin');");
        hook("end",
             "INSERT INTO DBA.calls (hook, code) VALUES ('end', (SELECT value FROM #hook_dict WHERE name = "
             "'exit "
             "code'));");
        std::string body =
            "INSERT INTO DBA.calls (hook, code) VALUES ('exit', (SELECT value FROM #hook_dict WHERE name = "
            "'exit "
            "code'));";
        if (new_exit_code)
            body += std::string(" UPDATE #hook_dict SET value = '") + new_exit_code +
                    "' WHERE name = 'new exit code';";
        hook("process_exit_code", body);
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        testkit::EsqlConnection c;
        EXPECT_EQ(c.connect(connect_string()), 0);
        const long n = std::stol(testkit::esql_text(&c.ca, "SELECT count(*) FROM DBA.calls"));
        for (long i = 1; i <= n; ++i) {
            const std::string k = std::to_string(i);
            const std::string sql = "SELECT hook || ' ' || COALESCE(code, '') FROM DBA.calls WHERE n = " + k;
            out.push_back(testkit::esql_text(&c.ca, sql.c_str()));
        }
        return out;
    }
    int run(const std::string& extended) {
        ext_ = extended;
        r_.extended_options = ext_.empty() ? nullptr : ext_.data();
        admin_.run("COMMIT");  // the run's connections find no lock of ours
        g_steps = 0;
        return DBSynchronizeLogImpl(&r_);
    }
    static bool has(const std::vector<std::string>& texts, const std::string& prefix) {
        for (const std::string& t : texts)
            if (t.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::unique_ptr<sp::SyncPeer> peer_;
    testkit::EsqlConnection admin_;
    a_sync_db r_;
    a_sync_upload_def def_{};
    char pub_[5] = "pub1";
    std::string connect_, ext_;
};

// ---- The scheduled run -----------------------------------------------------------------------------

TEST_F(DriverRun, EveryNinetyMinutesTheHooksSurroundEachSynchronizationAndTheHookChoosesTheCode) {
    testkit::ScopedTZ tz("UTC0");
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 15, 20));
    g_clock = &clock;
    recording_hooks("7");
    g_stop_after = 3;
    g_step_codes = {0, 1, 0};
    EXPECT_EQ(run("Schedule=EVERY:01:30"), 7);
    EXPECT_EQ(g_step_at, (std::vector<std::string>{"2026-05-04 09:15 pub1", "2026-05-04 10:45 pub1",
                                                   "2026-05-04 12:15 pub1"}));
    // Each synchronization: begin, the synchronization, end with its result, the exit-code step; the
    // last call is the run's final one after the stop.
    const std::vector<std::string> expected = {"begin ", "end 0",  "exit 0", "begin ", "end 1",
                                               "exit 1", "begin ", "end 0",  "exit 0", "exit 0"};
    EXPECT_EQ(calls(), expected);
    // The next due time was shown before each wait (day and time; the month's name is the
    // language resource's).
    size_t shown = 0;
    for (const std::string& m : messages())
        if (m.rfind("#8966|", 0) == 0 &&
            (m.find(" 04 10:45:00") != std::string::npos || m.find(" 04 12:15:00") != std::string::npos))
            ++shown;
    EXPECT_EQ(shown, 4u) << ::testing::PrintToString(messages());  // as progress and as information
    EXPECT_EQ(peer_->connections(), 3);  // each a whole synchronization with the server
}

struct ScheduleCase {
    const char* what;
    const char* tz;
    int start[5];  // local year, month, day, hour, minute
    const char* schedule;
    bool latest;  // the random point: the window's end, else its start
    std::vector<const char*> runs;
    int minutes = 0;  // each synchronization takes this long
};

TEST_F(DriverRun, SchedulesAcrossMidnightMonthEndsAndClockChanges) {
    const ScheduleCase cases[] = {
        {"a window across midnight",
         "UTC0",
         {2026, 3, 5, 23, 0},
         "Schedule=EVERYDAY@22:00-02:00",
         true,
         {"2026-03-06 02:00", "2026-03-07 02:00"}},
        {"its start",
         "UTC0",
         {2026, 3, 5, 21, 0},
         "Schedule=EVERYDAY@22:00-02:00",
         false,
         {"2026-03-05 22:00", "2026-03-06 22:00"}},
        {"the last day of the month",
         "UTC0",
         {2028, 1, 31, 12, 0},
         "Schedule=0@10:00-11:00",
         false,
         {"2028-02-29 10:00", "2028-03-31 10:00"}},
        // Each synchronization comes ninety minutes after the previous one started.
        {"every ninety minutes over midnight",
         "UTC0",
         {2026, 12, 31, 22, 50},
         "Schedule=EVERY:01:30",
         false,
         {"2026-12-31 22:50", "2027-01-01 00:20", "2027-01-01 01:50"},
         10},
        // Ninety minutes after the start of the run, then after the previous one ended.
        {"no synchronization at start",
         "UTC0",
         {2026, 6, 1, 8, 0},
         "Schedule=EVERY:01:30;NoSyncOnStartup=yes",
         false,
         {"2026-06-01 09:30", "2026-06-01 11:10", "2026-06-01 12:50"},
         10},
        {"spring forward",
         testkit::kNewYork,
         {2026, 3, 7, 12, 0},
         "Schedule=EVERYDAY@01:30-01:30",
         false,
         {"2026-03-08 01:30", "2026-03-09 01:30"}},
        {"fall back",
         testkit::kNewYork,
         {2026, 10, 31, 12, 0},
         "Schedule=EVERYDAY@03:00-03:00",
         false,
         {"2026-11-01 03:00", "2026-11-02 03:00"}},
    };
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::ScopedTZ tz(c.tz);
        testkit::FakeClock clock;
        clock.set_local(c.start[0], c.start[1], c.start[2], c.start[3], c.start[4]);
        g_clock = &clock;
        const bool latest = c.latest;
        SetScheduleRandom([latest](uint32_t range) { return latest ? range : 0u; });
        g_steps = 0;
        g_step_at.clear();
        g_stop_after = static_cast<int>(c.runs.size());
        g_sync_us = int64_t(c.minutes) * 60000000;
        synctest::g_texts.clear();
        EXPECT_EQ(run(c.schedule), 0) << ::testing::PrintToString(errors());
        std::vector<std::string> want;
        for (const char* w : c.runs) want.push_back(std::string(w) + " pub1");
        EXPECT_EQ(g_step_at, want);
    }
}

// ---- Exit codes and what ends a run ------------------------------------------------------------------

TEST_F(DriverRun, EachWayARunEndsGivesItsCode) {
    testkit::ScopedTZ tz("UTC0");
    struct Case {
        const char* what;
        const char* extended;
        std::vector<int> step_codes;
        const char* exit_hook_code;  // null: no exit-code hook
        int stop_after;
        int expected;
        const char* message;  // a text the run must report, or null
    } cases[] = {
        {"one synchronization", "", {0}, nullptr, 99, 0, "#8960"},
        {"one failed synchronization", "", {1}, nullptr, 99, 1, "#8961"},
        {"the synchronization's own code",
         "",
         {DBSYNC_BAD_OPTIONS},
         nullptr,
         99,
         DBSYNC_BAD_OPTIONS,
         "#9913"},
        {"a hook replaces a failure", "", {1}, "0", 99, 0, nullptr},
        {"a hook turns success into its code", "", {0}, "42", 99, 42, nullptr},
        {"a schedule text that cannot be read",
         "Schedule=EVERY:1:300",
         {},
         nullptr,
         99,
         255,
         "#8989|EVERY:1:300"},
        {"an extended option refused", "LockTables=sometimes", {}, nullptr, 99, 1, "#13742|sometimes"},
        {"an extended option text that cannot be read", "FireTriggers=maybe", {}, nullptr, 99, 248, nullptr},
        {"a later success keeps an earlier failure", "Schedule=EVERY:00:05", {1, 0}, nullptr, 2, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
        g_clock = &clock;
        admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_process_exit_code");
        admin_.run("COMMIT");
        if (c.exit_hook_code) recording_hooks(c.exit_hook_code);
        g_steps = 0;
        g_step_at.clear();
        g_step_codes = c.step_codes;
        g_stop_after = c.stop_after;
        synctest::g_texts.clear();
        EXPECT_EQ(run(c.extended), c.expected) << ::testing::PrintToString(errors());
        if (c.message) {
            std::vector<std::string> all = errors();
            for (const std::string& m : messages()) all.push_back(m);
            EXPECT_TRUE(has(all, c.message)) << ::testing::PrintToString(all);
        }
    }
}

// A value the synchronization cannot take, given when the run starts, ends the run with 1 before any
// synchronization is tried, said once, also under a schedule that would try again.
TEST_F(DriverRun, AValueTheOptionsRefuseEndsTheRunBeforeAnySynchronization) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    struct Case {
        const char* extended;
        unsigned error;
    } cases[] = {
        {"Memory=1", 18431},
        {"SiteScriptName=x", 11344},
        {"DownloadBufferSize=1", 18685},
        {"ContinueDownload=yes;UploadOnly=yes", 13849},
        {"ContinueDownload=yes;SendDownloadACK=yes", 14132},
        {"Increment=lots", 25735},
    };
    g_stop_after = 5;
    for (const Case& c : cases)
        for (const std::string schedule : {"", ";Schedule=EVERY:00:01"}) {
            SCOPED_TRACE(c.extended + schedule);
            synctest::g_texts.clear();
            g_end_at.clear();
            EXPECT_EQ(run(c.extended + schedule), 1);
            EXPECT_TRUE(g_end_at.empty()) << "tried " << g_end_at.size() << " times";
            EXPECT_EQ(count(errors(), c.error), 1u) << ::testing::PrintToString(errors());
        }
    EXPECT_EQ(peer_->connections(), 0);
}

// Once the run is under way a synchronization that cannot start ends alone: a periodic schedule
// tries again after its interval, never at once, and each try says why once.
TEST_F(DriverRun, ASynchronizationThatCannotStartIsTriedAgainAfterItsInterval) {
    testkit::ScopedTZ tz("UTC0");
    const std::string refused_after_first =
        "IF (SELECT count(*) FROM DBA.calls WHERE hook = 'begin') > 0 THEN UPDATE #hook_dict SET value = "
        "'Memory=1' WHERE name = 'extended options' END IF;";
    std::string missing = dir_.file("no/such/upload.out");
    struct Case {
        const char* what;
        const char* options;  // body of the set_extended_options hook, or null
        char* upload_output;
        std::vector<std::string> started;
        unsigned error;
        size_t said;
    } cases[] = {
        {"the options hook refused from the second on",
         refused_after_first.c_str(),
         nullptr,
         {"2026-05-04 09:00 pub1"},
         18431,
         2},
        {"an upload output file in a folder that is not there", nullptr, missing.data(), {}, 25710, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
        g_clock = &clock;
        ASSERT_NO_FATAL_FAILURE(no_calls_nor_options_hook());
        hook("begin", "INSERT INTO DBA.calls (hook) VALUES ('begin');");
        if (c.options) hook("set_extended_options", c.options);
        r_.upload_output_file = c.upload_output;
        g_step_at.clear();
        g_end_at.clear();
        g_stop_after = 3;
        synctest::g_texts.clear();
        run("Schedule=EVERY:00:10");
        EXPECT_EQ(g_step_at, c.started);
        EXPECT_EQ(g_end_at,
                  (std::vector<std::string>{"2026-05-04 09:00", "2026-05-04 09:10", "2026-05-04 09:20"}));
        EXPECT_EQ(count(errors(), c.error), c.said) << ::testing::PrintToString(errors());
    }
    r_.upload_output_file = nullptr;
}

// With a window title each title the caller is given names the synchronization's first publication,
// the step and the window's title.
TEST_F(DriverRun, TitlesNameThePublicationTheStepAndTheWindow) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    char title[] = "T";
    r_.window_title = title;
    r_.titlertn = [](const char* t) { return synctest::keep_message((std::string("title:") + t).c_str()); };
    g_stop_after = 99;  // the run ends by itself: no title is cut by a stop
    EXPECT_EQ(run(""), 0) << ::testing::PrintToString(errors());
    std::vector<std::string> titles;
    for (const std::string& m : messages())
        if (m.rfind("title:", 0) == 0) titles.push_back(m.substr(6));
    // Waiting for the download, applying it, the synchronization's end.
    EXPECT_EQ(titles, (std::vector<std::string>{"pub1 #10089- T", "pub1 #9044- T", "pub1 #25694- T"}));
    r_.window_title = nullptr;
    r_.titlertn = nullptr;
}

TEST_F(DriverRun, ABeginHookThatFailsSkipsTheSynchronizationAndTheRunFails) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    hook("begin", "RAISERROR 17001 'not today';");
    EXPECT_EQ(run(""), 1);
    EXPECT_EQ(peer_->connections(), 0) << "the server is not reached";
}

// The published tables are locked as LockTables asks: a table another connection holds fails the
// synchronization before the server is reached, with one report of the table that could not be
// locked (the first pass is quiet); asked to drop the holders (-d), the client takes the lock.
TEST_F(DriverRun, TableLocksFailQuietlyFirstThenLoudly) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    testkit::EsqlConnection holder;
    ASSERT_EQ(holder.connect(connect_string()), 0);
    ASSERT_EQ(holder.run("LOCK TABLE DBA.t1 IN EXCLUSIVE MODE"), 0) << testkit::esql_message(&holder.ca);
    struct Case {
        const char* what;
        bool drop_holders;
        int expected;
        int connections;  // with the server
    } cases[] = {
        {"held by another connection", false, 1, 0},
        {"its holder dropped", true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = peer_->connections();
        r_.kill_connections = c.drop_holders ? 1 : 0;
        synctest::g_texts.clear();
        EXPECT_EQ(run("LockTables=SHARE"), c.expected) << ::testing::PrintToString(errors());
        EXPECT_EQ(peer_->connections() - before, c.connections);
        EXPECT_EQ(count(errors(), 14643), c.expected ? 1u : 0u) << ::testing::PrintToString(errors());
    }
    r_.kill_connections = 0;
    db_string_disconnect(&holder.ca, "");
    // Without scripted publications or a schema-upgrade hook nothing is locked by default: another
    // connection's lock does not keep the synchronization from running.
    ASSERT_EQ(holder.connect(connect_string()), 0);
    ASSERT_EQ(holder.run("LOCK TABLE DBA.t1 IN EXCLUSIVE MODE"), 0);
    const int before = peer_->connections();
    EXPECT_EQ(run(""), 0) << ::testing::PrintToString(errors());
    EXPECT_EQ(peer_->connections() - before, 1);
    db_string_disconnect(&holder.ca, "");
}

TEST_F(DriverRun, DelayAndAbortHooksPostponeAndEndTheRun) {
    testkit::ScopedTZ tz("UTC0");
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0, 0));
    g_clock = &clock;
    // 100 seconds asked for with at most 150 in all: 100, then 50, then the synchronization.
    hook("delay",
         "INSERT INTO DBA.calls (hook) VALUES ('delay'); UPDATE #hook_dict SET value = '100' WHERE name = "
         "'delay "
         "duration'; UPDATE #hook_dict SET value = '150' WHERE name = 'maximum accumulated delay';");
    g_stop_after = 2;
    EXPECT_EQ(run("Schedule=EVERY:00:10"), 0) << ::testing::PrintToString(errors());
    ASSERT_EQ(g_step_at.size(), 2u);
    EXPECT_EQ(g_step_at[0], "2026-05-04 09:02 pub1");  // 09:00 + 100 s + 50 s
    EXPECT_EQ(g_step_at[1], "2026-05-04 09:14 pub1");  // ten minutes after that start, + 150 s
    EXPECT_EQ(calls(), (std::vector<std::string>{"delay ", "delay ", "delay ", "delay "}));
    // The abort hook ends the run with the code it gives.
    hook("abort",
         "UPDATE #hook_dict SET value = 'TRUE' WHERE name = 'abort synchronization'; UPDATE #hook_dict SET "
         "value = '5' WHERE name = 'exit code';");
    g_steps = 0;
    g_step_at.clear();
    EXPECT_EQ(run("Schedule=EVERY:00:10"), 5);
    EXPECT_TRUE(g_step_at.empty());
}

// A wait holds no connection to the database when it ends more than two minutes after the metadata
// was loaded, however short it is: the delay hook's 100 seconds before the second synchronization,
// long after the run's start, are waited without one (connected again for that synchronization),
// while those before the first, at the start, keep it.
TEST_F(DriverRun, AWaitLongAfterTheMetadataWasLoadedHoldsNoConnection) {
    testkit::ScopedTZ tz("UTC0");
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0, 0));
    g_clock = &clock;
    // Each synchronization is put off once, by 100 seconds.
    hook("delay",
         "UPDATE #hook_dict SET value = '100' WHERE name = 'delay duration'; UPDATE #hook_dict SET value = "
         "'100' WHERE name = 'maximum accumulated delay';");
    r_.verbose = 1;
    r_.p_flag = 1;  // no log polls, which connect for themselves
    g_stop_after = 2;
    EXPECT_EQ(run("Schedule=EVERY:00:10"), 0) << ::testing::PrintToString(errors());
    EXPECT_EQ(g_step_at, (std::vector<std::string>{"2026-05-04 09:01 pub1", "2026-05-04 09:12 pub1"}));
    const std::vector<std::string> texts = messages();
    ASSERT_EQ(g_marks.size(), 4u);  // start and end of each synchronization
    const auto between = [&texts](size_t from, size_t to, unsigned number) {
        return count(std::vector<std::string>(texts.begin() + long(from), texts.begin() + long(to)), number);
    };
    // Before the first: connected since the load, for the delay hook and the synchronization alike.
    EXPECT_EQ(between(0, g_marks[0], 8933), 0u) << ::testing::PrintToString(texts);
    // Before the second: let go after the first, connected for the delay hook, let go for the delay,
    // connected again for the synchronization.
    EXPECT_EQ(between(g_marks[1], g_marks[2], 8914), 2u) << ::testing::PrintToString(texts);
    EXPECT_EQ(between(g_marks[1], g_marks[2], 8933), 2u) << ::testing::PrintToString(texts);
}

// Before a synchronization the metadata is read again when its pass is due for it (a later wait, or
// a due time in a later minute) and the published tables changed or -sc asks. A pass that did not
// read it leaves the next pass of the same wait not due: the second wait's first pass (its due time
// passed while the first synchronization ran) reads nothing, its delay hook changes t1, and the
// poll of the delayed pass finds the change; only -sc or a delay into a later minute reads it then.
TEST_F(DriverRun, APassThatDidNotReloadLeavesTheNextPassNotDue) {
    testkit::ScopedTZ tz("UTC0");
    struct Case {
        const char* what;
        uint32_t sc;
        const char* delay;  // seconds
        size_t loads;       // metadata reads in the second wait
    } cases[] = {
        {"same minute", 0, "20", 0},
        {"later minute", 0, "90", 1},
        {"-sc", 1, "20", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0, 0));
        g_clock = &clock;
        admin_.run("DELETE FROM DBA.calls");
        admin_.run("COMMIT");
        const std::string k = std::to_string(&c - cases);
        // Called once in the first wait, then in the second wait's first pass, which it puts off
        // after a column added to t1 and a row written with it.
        hook("delay",
             "INSERT INTO DBA.calls (hook) VALUES ('delay'); "
             "IF (SELECT count(*) FROM DBA.calls WHERE hook = 'delay') = 2 THEN "
             "ALTER TABLE DBA.t1 ADD extra" +
                 k + " INTEGER; INSERT INTO DBA.t1 (id) VALUES (" + k +
                 "); COMMIT; UPDATE #hook_dict SET value = '" + c.delay +
                 "' WHERE name = 'delay duration'; UPDATE #hook_dict SET value = '" + c.delay +
                 "' WHERE name = 'maximum accumulated delay'; END IF;");
        r_.verbose = 1;
        r_.sc_flag = c.sc;
        r_.polling_period = 30;
        // The first synchronization takes two minutes: the second is due before it ends.
        g_sync_us = 120 * 1000000LL;
        g_at_start = [](size_t n) {
            if (n > 0) g_sync_us = 0;
        };
        g_marks.clear();
        g_step_at.clear();
        g_stop_after = 2;
        synctest::g_texts.clear();
        ASSERT_EQ(run("Schedule=EVERY:00:01"), 0) << ::testing::PrintToString(errors());
        ASSERT_EQ(g_marks.size(), 4u);  // start and end of each synchronization
        const std::vector<std::string> texts = messages();
        EXPECT_EQ(count(std::vector<std::string>(texts.begin() + long(g_marks[1]),
                                                 texts.begin() + long(g_marks[2])),
                        8915),
                  c.loads)
            << ::testing::PrintToString(texts);
    }
}

TEST_F(DriverRun, ASubscriptionThatIsNotThereFailsTheRunWithItsName) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    a_sync_upload_def def{};
    char sub[] = "nosuch";
    def.subscription = sub;
    r_.upload_defs = r_.upload_defs_last = &def;
    EXPECT_EQ(run(""), 1);
    EXPECT_TRUE(has(errors(), "#19912|nosuch")) << ::testing::PrintToString(errors());
    EXPECT_TRUE(g_step_at.empty());
}

// An entry a hook adds that the call did not give is passed over with a notice: the run that
// goes on to succeed reports no error.
TEST_F(DriverRun, AnEntryTheHookAddsIsPassedOverWithANoticeNotAnError) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    hook("end", "INSERT INTO #hook_dict VALUES ('an entry of its own', 'x');");
    EXPECT_EQ(run(""), 0);
    EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
    const std::vector<std::string> texts = messages();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("#9179|an entry of its own") != t.npos;
    })) << ::testing::PrintToString(texts);
}

// A failure alone is not repeated at once; the caller (event 112) or the end hook's "restart" asks
// for one more synchronization, and the run's exit code keeps the first failure.
TEST_F(DriverRun, RepetitionsComeOnlyFromTheCallerOrTheEndHook) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    g_step_codes = {1, 1, 1};
    g_stop_after = 99;
    EXPECT_EQ(run(""), 1);
    EXPECT_EQ(g_steps, 1);
    hook("end",
         "IF (SELECT value FROM #hook_dict WHERE name = 'exit code') <> '0' THEN UPDATE #hook_dict SET value "
         "= "
         "'sync' WHERE name = 'restart' END IF;");
    g_steps = 0;
    g_step_at.clear();
    g_step_codes = {1, 0};
    EXPECT_EQ(run(""), 1);  // the exit code keeps the first failure
    EXPECT_EQ(g_steps, 2);
}

TEST_F(DriverRun, AProfileIsReadAgainBeforeEachSynchronization) {
    testkit::ScopedTZ tz("UTC0");
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    ASSERT_EQ(
        admin_.run("CREATE SYNCHRONIZATION PROFILE p1 'publication=pub1;ExtOpt={Schedule=EVERY:00:10}'"), 0)
        << testkit::esql_message(&admin_.ca);
    admin_.run("COMMIT");
    r_.upload_defs = r_.upload_defs_last = nullptr;
    char name[] = "p1";
    r_.sync_profile_name = name;
    // The first synchronization changes the profile's schedule; the second drops the profile.
    const std::string c = connect_string();
    g_at_start = [&c](size_t n) {
        testkit::EsqlConnection other;
        if (other.connect(c) != 0) return;
        other.run("DROP SYNCHRONIZATION PROFILE p1");
        if (n == 0)
            other.run("CREATE SYNCHRONIZATION PROFILE p1 'publication=pub1;ExtOpt={Schedule=EVERY:00:20}'");
        other.run("COMMIT");
    };
    g_stop_after = 99;
    EXPECT_EQ(run(""), 1);  // ended by the dropped profile
    EXPECT_EQ(g_step_at, (std::vector<std::string>{"2026-05-04 09:00 pub1", "2026-05-04 09:10 pub1"}));
    EXPECT_TRUE(has(errors(), "#18027|p1")) << ::testing::PrintToString(errors());
}

// ---- Hovering between synchronizations ------------------------------------------------------------
//
// While a schedule waits, the upload's log scan stays open and is polled once per polling period, so
// that the next synchronization finds its upload scanned. The scanner's listing (Debug) shows each
// log entry a scan reads, and so when it was read: rows committed while the run waits are read during
// the wait, and their synchronization reads nothing more of them.

// The rows of each upload the peer received, as "table:operation:id" (t1 and t2 hold one INTEGER key).
std::vector<std::vector<std::string>> uploaded_rows(sp::SyncPeer* peer) {
    const std::vector<sp::Column> columns = {{"id", 2, 0x40, 4}};
    const size_t bitmap = sp::image_bitmap(columns);
    std::vector<std::vector<std::string>> out;
    for (const sp::Received& r : peer->received()) {
        if (r.id != VZCMD_ROWPACK_TABLE_DATA) continue;
        std::vector<std::string> rows;
        size_t at = 0;
        for (const char* table : {"t2", "t1"}) {  // as the client sends them
            while (at < r.body.size()) {
                const uint8_t op = uint8_t(r.body[at++]);
                if (op == 0) break;
                std::vector<sp::Value> row;
                size_t used = 0;
                if (!sp::decode_download_row(columns, r.body.substr(at), bitmap, &row, &used, op != 2) ||
                    op == 3) {
                    rows.push_back("undecoded");
                    at = r.body.size();
                    break;
                }
                at += used;
                rows.push_back(std::string(table) + ":" + std::to_string(op) + ":" +
                               std::to_string(row[0].number));
            }
        }
        out.push_back(rows);
    }
    return out;
}

TEST_F(DriverRun, BetweenSynchronizationsTheScanReadsTheLogAndTheNextSynchronizationSendsIt) {
    testkit::ScopedTZ tz("UTC0");
    const std::string t1 =
        testkit::esql_text(&admin_.ca, "SELECT string(table_id) FROM SYS.SYSTAB WHERE table_name = 't1'");
    // The log offsets of the inserts into t1 the scan listed among the texts from..to (a scan that
    // moves to its start lists what it passes, too).
    const auto inserts_read = [&t1](const std::vector<std::string>& texts, size_t from, size_t to) {
        std::set<uint64_t> offsets;
        for (size_t i = from; i < to && i < texts.size(); ++i) {
            std::string t = texts[i];
            if (t.rfind("#25726|", 0) != 0) continue;
            t = t.substr(7);
            if (t.find(" Insert") != std::string::npos && t.size() > t1.size() &&
                t.compare(t.size() - t1.size() - 1, std::string::npos, " " + t1) == 0)
                offsets.insert(std::stoull(t));
        }
        return offsets;
    };
    // The options hook gives SendTriggers=on from the second synchronization on.
    const std::string send_triggers_later =
        "IF (SELECT count(*) FROM DBA.calls WHERE hook = 'waited') > 0 THEN UPDATE #hook_dict SET value = "
        "'SendTriggers=on' WHERE name = 'extended options' END IF;";
    struct Case {
        const char* what;
        bool no_hovering;         // -p
        const char* options;      // body of the set_extended_options hook, or null
        const char* extended;     // more extended options
        bool read_while_waiting;  // the three rows were read during the wait
        bool read_by_second;      // and by the second synchronization's scan
        bool rescanned;           // 10709 in the second synchronization
    } cases[] = {
        {"hovering", false, nullptr, "", true, false, false},
        {"-p", true, nullptr, "", false, true, false},
        {"SendTriggers changed", false, send_triggers_later.c_str(), "", true, true, true},
        // Every byte the merge tables dropped is too many: the scan ends after the synchronization.
        {"HoverRescanThreshold", false, nullptr, ";HoverRescanThreshold=0", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
        g_clock = &clock;
        ASSERT_NO_FATAL_FAILURE(no_calls_nor_options_hook());
        if (c.options) hook("set_extended_options", c.options);
        const long base = long(10 * (&c - cases));
        for (long k = 1; k <= 3; ++k)
            ASSERT_EQ(admin_.run("INSERT INTO DBA.t1 VALUES (" + std::to_string(base + k) + ")"), 0);
        admin_.run("COMMIT");
        // Rows committed while the run waits for its second synchronization.
        g_in_wait = [this, base] {
            for (long k = 4; k <= 6; ++k)
                admin_.run("INSERT INTO DBA.t1 VALUES (" + std::to_string(base + k) + ")");
            admin_.run("INSERT INTO DBA.t2 VALUES (" + std::to_string(base + 4) + ")");
            admin_.run("INSERT INTO DBA.calls (hook) VALUES ('waited')");
            admin_.run("COMMIT");
        };
        r_.p_flag = c.no_hovering ? 1 : 0;
        r_.polling_period = 30;
        r_.logrtn = synctest::keep_message;
        const size_t received_before = uploaded_rows(peer_.get()).size();
        g_marks.clear();
        g_step_at.clear();
        g_stop_after = 2;
        synctest::g_texts.clear();
        ASSERT_EQ(run(std::string("Schedule=EVERY:00:01;Debug=on;VerboseMin=on") + c.extended), 0)
            << ::testing::PrintToString(errors());
        EXPECT_TRUE(g_in_wait == nullptr) << "the run waited";
        const std::vector<std::string> texts = messages();
        ASSERT_EQ(g_marks.size(), 4u);  // start and end of each synchronization
        // The three rows of the wait are the last inserts into t1 the log holds. The wait lies between
        // the first synchronization's end and the second's start.
        std::set<uint64_t> rows_of_wait = inserts_read(texts, 0, texts.size());
        while (rows_of_wait.size() > 3) rows_of_wait.erase(rows_of_wait.begin());
        const auto among = [&rows_of_wait](const std::set<uint64_t>& read) {
            size_t n = 0;
            for (uint64_t offset : rows_of_wait) n += read.count(offset);
            return n;
        };
        EXPECT_EQ(among(inserts_read(texts, g_marks[1], g_marks[2])), c.read_while_waiting ? 3u : 0u);
        EXPECT_EQ(among(inserts_read(texts, g_marks[2], g_marks[3])), c.read_by_second ? 3u : 0u);
        EXPECT_EQ(count(std::vector<std::string>(texts.begin() + long(g_marks[2]),
                                                 texts.begin() + long(g_marks[3])),
                        10709),
                  c.rescanned ? 1u : 0u);
        // Every row once, in the synchronization after its commit.
        const std::vector<std::vector<std::string>> uploads = uploaded_rows(peer_.get());
        ASSERT_EQ(uploads.size(), received_before + 2);
        const auto id = [base](const char* table, long k) {
            return std::string(table) + ":1:" + std::to_string(base + k);
        };
        EXPECT_EQ(uploads[received_before],
                  (std::vector<std::string>{id("t1", 1), id("t1", 2), id("t1", 3)}));
        EXPECT_EQ(uploads[received_before + 1],
                  (std::vector<std::string>{id("t2", 4), id("t1", 4), id("t1", 5), id("t1", 6)}));
    }
}

// ---- Checks of the options ---------------------------------------------------------------------------

TEST_F(DriverRun, OptionsThatCannotGoTogetherFailBeforeAnySynchronization) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    char file[] = "x.dnld";
    struct Case {
        const char* what;
        void (*set)(a_sync_db*, char*);
        const char* error;
    } cases[] = {
        {"apply and create a download file",
         [](a_sync_db* r, char* f) { r->apply_dnld_file = r->create_dnld_file = f; }, "#18063|ba|bc"},
        {"continue a download while only uploading",
         [](a_sync_db* r, char*) { r->upload_only = r->continue_download = 1; }, "#13846|uo|dc"},
        {"a background retry without background", [](a_sync_db* r, char*) { r->background_retry = 3; },
         "#18063|bkr|bk"},
        {"a share of memory above 100 per cent",
         [](a_sync_db* r, char*) {
             r->cache_min = 200;
             r->cache_min_unit = 'P';
         },
         "#18394|cl"},
        {"a minimum above the maximum",
         [](a_sync_db* r, char*) {
             r->cache_min = 20;
             r->cache_max = 10;
             r->cache_min_unit = r->cache_max_unit = 'B';
         },
         "#18395|cm|cl"},
        {"a server port outside the server mode", [](a_sync_db* r, char*) { r->server_port = 2439; },
         "#18017|po"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a_sync_db saved = r_;
        c.set(&r_, file);
        synctest::g_texts.clear();
        g_step_at.clear();
        EXPECT_EQ(run(""), 1);
        EXPECT_TRUE(has(errors(), c.error)) << ::testing::PrintToString(errors());
        EXPECT_TRUE(g_step_at.empty());
        r_ = saved;
    }
    EXPECT_EQ(peer_->connections(), 0);
}

TEST_F(DriverRun, TheUploadOutputFileIsTheOwnersAndAppearsOnlyAfterSuccess) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    const std::string out = dir_.file("upload.out");
    std::string name = out;
    r_.upload_output_file = name.data();
    g_step_codes = {1};
    EXPECT_EQ(run(""), 1);
    struct stat st {};
    EXPECT_NE(stat(out.c_str(), &st), 0);  // a failed synchronization leaves nothing
    g_step_at.clear();
    g_step_codes = {0};
    EXPECT_EQ(run(""), 0) << ::testing::PrintToString(errors());
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0) << "what was sent";
    // A link at the name leads to the file that takes the copy, as every output's link does; the link
    // stays.
    const std::string linked = dir_.file("linked");
    {
        FILE* f = fopen(linked.c_str(), "w");
        fputs("earlier", f);
        fclose(f);
    }
    unlink(out.c_str());
    ASSERT_EQ(symlink(linked.c_str(), out.c_str()), 0);
    g_step_at.clear();
    EXPECT_EQ(run(""), 0);
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::vector<uint8_t> copied = testkit::read_file(linked);
    EXPECT_GT(copied.size(), 7u) << "what was sent";
    // A folder that is not there: code 3 with the system's reason.
    std::string missing = dir_.file("no/such/upload.out");
    r_.upload_output_file = missing.data();
    synctest::g_texts.clear();
    EXPECT_EQ(run(""), 3);
    EXPECT_TRUE(has(errors(), "#25710|" + missing + "|")) << ::testing::PrintToString(errors());
}

// A download file takes its name only when its synchronization ends well: one that fails, before its
// download or once the whole download is in the file, leaves the file an earlier run made as it was
// and nothing of its own.
TEST_F(DriverRun, ADownloadFileReplacesTheEarlierOneOnlyWhenItsSynchronizationEndsWell) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    const std::string file = dir_.file("download.file");
    std::string name = file;
    r_.create_dnld_file = name.data();
    struct Case {
        const char* what;
        uint16_t refused;  // the command the server answers with an error; 0: none
    } cases[] = {
        {"failed before the download", VZCMD_START_ACTIONS},
        {"failed after the whole download", VZCMD_END_ACTIONS},
        {"ended well", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::write_text(file, "earlier");
        g_at_start = [&c](size_t) {
            sp::Rule r;
            r.command = c.refused;
            r.code = -1;
            r.text = "not now";
            g_peer->SetRules(c.refused ? std::vector<sp::Rule>{r} : std::vector<sp::Rule>{});
        };
        g_step_at.clear();
        synctest::g_texts.clear();
        const int code = run("");
        EXPECT_EQ(code != 0, c.refused != 0) << ::testing::PrintToString(errors());
        const std::string kept = testkit::read_text(file);
        if (c.refused) {
            EXPECT_EQ(kept, "earlier");
        } else {
            EXPECT_GT(kept.size(), 8u);
            struct stat st {};
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        for (const std::string& f : testkit::entries(dir_.path()))
            EXPECT_EQ(f.find(".part"), std::string::npos) << f;
    }
}

// ---- Pieces of the driver ------------------------------------------------------------------------------

TEST(DbsyncMainTemps, OnlyThisUsersRegularFilesWithThePrefixGo) {
    testkit::TempDir dir;
    setenv("KXTMP17", dir.path().c_str(), 1);
    for (const char* name : {"VZSY1234", "vzsyabc", "keepVZSY", "other"}) {
        FILE* f = fopen(dir.file(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    testkit::TempDir elsewhere;
    const std::string target = elsewhere.file("target");
    {
        FILE* f = fopen(target.c_str(), "w");
        fclose(f);
    }
    ASSERT_EQ(symlink(target.c_str(), dir.file("VZSYlink").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("VZSYdir").c_str(), 0700), 0);
    EXPECT_EQ(DbsyncMain::RemoveStaleTemporaries(), 2);
    struct stat st {};
    EXPECT_NE(stat(dir.file("VZSY1234").c_str(), &st), 0);
    EXPECT_NE(stat(dir.file("vzsyabc").c_str(), &st), 0);
    EXPECT_EQ(stat(dir.file("keepVZSY").c_str(), &st), 0);
    EXPECT_EQ(lstat(dir.file("VZSYlink").c_str(), &st), 0);
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(stat(dir.file("VZSYdir").c_str(), &st), 0);
    unsetenv("KXTMP17");
}

}  // namespace

namespace {

std::atomic<uint32_t> g_slept_ms{0};

// The in-server entry's queue routine waits what it is asked for, short waits too.
TEST(InServerQueue, WaitsWhatItIsAskedFor) {
    ut_set_delay_fn([](uint32_t ms) { g_slept_ms += ms; });
    const struct { unsigned asked, slept; } cases[] = {{100, 100}, {999, 999}, {1000, 1000}, {2500, 2500}};
    for (const auto& c : cases) {
        g_slept_ms = 0;
        EXPECT_EQ(InServerMsgQueueRtn(c.asked), 1);
        EXPECT_EQ(g_slept_ms, c.slept) << c.asked;
    }
    ut_set_delay_fn(nullptr);
}

}  // namespace

// ---- The connection to the synchronization server --------------------------------------------------

namespace connect_test {

// The caller's poll of DriverRun, with a clock that also moves while the worker works (a
// millisecond a poll, about the time the poll waits): the HTTP stream makes a time-based UUID per
// connection, which waits for the clock's next millisecond. While the worker sleeps each poll also
// takes `idle_ms` of real time, so that a kept connection lies idle long enough to be kept alive.
int g_idle_ms = 0;
unsigned short moving_clock_queue(unsigned) {
    if (g_steps >= g_stop_after) return 0;
    if (worker_sleeps()) {
        g_clock->advance_us(90910);
        if (g_idle_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_idle_ms));
    } else {
        wait_for_worker();
        g_clock->advance_us(1000);
    }
    return 1;
}

// A server that lets remote "rem1" in with its password; an empty download for both tables.
sp::PeerSetup peer_login() {
    sp::PeerSetup setup;
    setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
    setup.user = "rem1";
    setup.password = "open sesame";
    setup.download = std::string(2, '\0');
    return setup;
}

struct Transport {
    const char* name;
    const char* type;
    const char* extra;  // more of the address
    bool tls, http;
};

// DriverRun with rem1's password and a clock that moves while the worker works; the address and the
// type of connection are the set_vz_connect_info hook's.
class DriverConnection : public DriverRun {
  protected:
    void SetUp() override {
        DriverRun::SetUp();
        g_idle_ms = 0;
        r_.msgqueuertn = moving_clock_queue;
        r_.password = password_;
    }
    void connect_info(const std::string& type, const std::string& address) {
        hook("set_vz_connect_info",
             "UPDATE #hook_dict SET value = '" + address +
                 "' WHERE name = 'connection address'; UPDATE #hook_dict SET value = '" + type +
                 "' WHERE name = 'connection type';");
    }
    static std::string address(uint16_t port, const std::string& extra = "") {
        return "host=127.0.0.1;port=" + std::to_string(port) + ";timeout=1" +
               (extra.empty() ? "" : ";" + extra);
    }
    char password_[12] = "open sesame";
};

class DriverConnects : public DriverConnection, public ::testing::WithParamInterface<Transport> {};

// Two synchronizations over each transport on a connection the run keeps: the first connects,
// agrees on the protocol bits, greets and logs in; the idle connection is kept alive between them;
// the second starts its transaction on the same connection without greeting again; the run's end
// says GOODBYE on it. A few seconds
// per transport: two whole runs' worth of set-up, and the connection left idle for a while.
TEST_P(DriverConnects, GreetsLogsInKeepsTheConnectionAliveAndReusesIt) {
    const Transport& t = GetParam();
    testkit::Watchdog dog(t.name);
    testkit::ScopedTZ tz("UTC0");
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    testkit::CryptoRoot root;
    std::unique_ptr<testkit::TlsCertificates> certs;
    std::string identity;
    if (t.tls) {
        root.install_provider();
        // The tools find the provider when they start.
        a_tools_init_parms init = {nullptr};
        ToolsFini(&init);
        ToolsInit(&init);
        certs = std::make_unique<testkit::TlsCertificates>(root.dir().path());
        testkit::TlsSubject subject;
        subject.common_name = "localhost";
        subject.dns_names = {"localhost"};
        subject.addresses = {"127.0.0.1"};
        identity = certs->issue("peer", subject);
        ASSERT_EQ(admin_.run("CREATE CERTIFICATE peer_ca FROM '" + certs->ca_pem() + "'"), 0)
            << testkit::esql_message(&admin_.ca);
        admin_.run("COMMIT");
    }
    sp::SyncPeer peer(peer_login());
    uint16_t port = peer.port();
    std::unique_ptr<testkit::HttpPeer> http;
    if (t.http) {
        testkit::HttpPeerConfig config;
        config.sync = &peer;
        http = std::make_unique<testkit::HttpPeer>(config);
        port = http->port();
    }
    std::unique_ptr<testkit::TlsRelay> relay;
    if (t.tls) {
        relay = std::make_unique<testkit::TlsRelay>(identity, port);
        port = relay->port();
    }
    std::string extra = t.extra;
    if (t.tls) extra += std::string(extra.empty() ? "" : ";") + "trusted_certificate_name=peer_ca";
    connect_info(t.type, address(port, extra));
    // Each synchronization has a row to upload.
    hook("begin", "INSERT INTO DBA.t1 SELECT COALESCE(max(id), 0) + 1 FROM DBA.t1;");
    r_.persistent_connection = 1;
    g_idle_ms = 3;
    g_stop_after = 2;
    ASSERT_EQ(run("Schedule=EVERY:00:01"), 0) << ::testing::PrintToString(errors());
    EXPECT_EQ(g_steps, 2);
    // One connection for both synchronizations: opened once, the protocol agreed on and the user
    // greeted and logged in once; each synchronization's transaction and table data on it.
    EXPECT_EQ(count(messages(), 8917), 1u) << ::testing::PrintToString(messages());
    std::vector<uint16_t> ids;
    for (const sp::Received& r : peer.received())
        if (r.id != VZCMD_NOOP) ids.push_back(r.id);
    const auto times = [&ids](uint16_t id) { return std::count(ids.begin(), ids.end(), id); };
    EXPECT_EQ(times(VZCMD_HELLO3), 2) << "the negotiation and the greeting";
    EXPECT_EQ(times(VZCMD_USER_INFO), 1);
    EXPECT_EQ(times(VZCMD_START_TRANSACTION), 2);
    EXPECT_EQ(times(VZCMD_ROWPACK_TABLE_DATA), 2);
    // Kept from the first synchronization to the second, and ended with the run.
    EXPECT_EQ(times(VZCMD_GOODBYE), 1);
    EXPECT_EQ(ids.empty() ? 0 : ids.back(), VZCMD_GOODBYE) << "the run ends its conversation";
    if (!t.http) {
        EXPECT_EQ(peer.connections(), 1);
    }
    EXPECT_GE(t.http ? http->keepalives() : peer.keepalives(), 1) << "kept alive while idle";
    EXPECT_TRUE(peer.compressed());  // every stack compresses unless the command says not to
    EXPECT_TRUE(peer.problems().empty()) << peer.problems()[0];
}

INSTANTIATE_TEST_SUITE_P(Each, DriverConnects,
                         ::testing::Values(Transport{"tcpip_zlib", "tcpip", "compression=zlib", false, false},
                                           Transport{"http", "http", "", false, true},
                                           Transport{"https", "https", "", true, true},
                                           Transport{"tls", "tls", "", true, false}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

// Connections that cannot be made end the synchronization with one report of why; a
// connect-failed hook may give another address and have the client try again. About a second a
// case: each is a whole run of the client over its database.
TEST_F(DriverConnection, AConnectionThatCannotBeMadeSaysWhyOnce) {
    testkit::Watchdog dog("connect failures");
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    sp::SyncPeer peer(peer_login());
    const std::string good = "host=127.0.0.1;port=" + std::to_string(peer.port());
    // A port nothing listens on: the peer's, once the peer is gone.
    uint16_t closed_port;
    {
        sp::SyncPeer gone(peer_login());
        closed_port = gone.port();
    }
    const std::string closed = "host=127.0.0.1;port=" + std::to_string(closed_port);
    struct Case {
        const char* what;
        std::string type, address;
        std::string failed_hook;  // body of the connect-failed hook ("": none)
        int code;
        unsigned error;  // the report (0: none expected)
        bool connected;
    } cases[] = {
        {"an internal option in the address", "tcpip", good + ";_trusted_certs_ptr=7f00aa10", "", 1, 14414,
         false},
        {"an internal option under another name", "tcpip", good + ";_client_id_=someone", "", 1, 14414,
         false},
        {"an unknown type", "carrier_pigeon", good, "", 1, 8986, false},
        {"a misspelt option", "tcpip", good + ";prot=9", "", 1, 14413, true},
        {"a certificate missing from the database", "tls", good + ";trusted_certificate_name=nobody", "", 1,
         26716, false},
        {"a certificate named and given", "tls",
         good + ";trusted_certificate_name=a;trusted_certificates=b.pem", "", 1, 26715, false},
        {"nobody listening", "tcpip", closed, "", 1, 14173, false},
        {"nobody listening, no retry asked", "tcpip", closed,
         "INSERT INTO DBA.calls (hook) VALUES ('failed');", 1, 14173, false},
        {"a hook that retries elsewhere", "tcpip", closed,
         ("UPDATE #hook_dict SET value = 'TRUE' WHERE name = 'retry'; UPDATE #hook_dict SET value = '" +
          good + "' WHERE name = 'connection address';"),
         0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_vz_connect_failed");
        admin_.run("COMMIT");
        if (!c.failed_hook.empty()) hook("vz_connect_failed", c.failed_hook);
        connect_info(c.type, c.address);
        g_steps = 0;
        g_stop_after = 1;
        synctest::g_texts.clear();
        const int before = peer.connections();
        EXPECT_EQ(run(""), c.code) << ::testing::PrintToString(errors());
        if (c.error) {
            EXPECT_EQ(count(errors(), c.error), 1u) << ::testing::PrintToString(errors());
        }
        // One report: a failure found before connecting is not followed by "cannot be reached".
        if (c.error && c.error != 14173) {
            EXPECT_EQ(count(errors(), 14173), 0u) << ::testing::PrintToString(errors());
        }
        // The peer counts a connection once it accepts it, which may come after the client has
        // already given up on it.
        if (c.connected) {
            EXPECT_TRUE(peer.wait_for_ended(before + 1, 10000));
        }
        EXPECT_EQ(peer.connections() > before, c.connected);
        // The caller's address never shows what the client hands the streams itself.
        for (const std::string& m : messages())
            EXPECT_EQ(m.find("_trusted_certs_ptr=7f"), std::string::npos) << m;
    }
}

// The address is shown with its secrets masked, while the stream gets them as they are.
TEST_F(DriverConnection, TheAddressIsShownWithItsSecretsMasked) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    sp::SyncPeer peer(peer_login());
    testkit::HttpPeerConfig config;
    config.sync = &peer;
    config.auth = "digest";
    config.user = "ann";
    config.password = "s3cret-word";
    testkit::HttpPeer http(config);
    connect_info("http", "host=127.0.0.1;port=" + std::to_string(http.port()) +
                             ";timeout=1;http_userid=ann;http_password=s3cret-word");
    EXPECT_EQ(run(""), 0) << ::testing::PrintToString(errors());
    ASSERT_EQ(count(messages(), 8917), 1u);
    for (const std::string& m : messages()) EXPECT_EQ(m.find("s3cret-word"), std::string::npos) << m;
    EXPECT_GE(http.replies(), 2);  // the login was accepted
    EXPECT_TRUE(peer.problems().empty()) << ::testing::PrintToString(peer.problems());
}

}  // namespace connect_test
