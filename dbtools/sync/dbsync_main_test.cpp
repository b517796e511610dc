// The driver and the utility schedule as a front end runs them: DBSynchronizeLog over a database
// of the stand-in engine with real hook procedures, a fake synchronization step, and a fake clock
// that moves only while the worker sleeps, so every synchronization's minute is exact.
#include "dbtools/sync/dbsync_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/sync/protocol/command_writer.h"
#include "dbtools/sync/protocol/liveness_stream.h"
#include "dbtools/sync/protocol/protocol_test_util.h"
#include "dbtools/sync/protocol/response_reader.h"
#include "dbtools/sync/protocol/server_connection.h"
#include "dbtools/sync/sync_entry.h"
#include "dbtools/sync/sync_inserver.h"
#include "dbtools/sync/sync_schedule.h"
#include "dbtools/sync/sync_test_util.h"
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

namespace {

// ---- The run's surroundings ------------------------------------------------------------------------

std::atomic<DbsyncThreadArgs*> g_args{nullptr};
testkit::FakeClock* g_clock = nullptr;
std::atomic<int> g_steps{0};
int g_stop_after = 1;
std::vector<int> g_step_codes;        // result of each run of the step (0 beyond the list)
std::vector<std::string> g_step_at;   // local minute of each run
std::vector<std::string> g_lock_log;  // "table pass" of each lock asked for
int g_lock_fail_passes = 0;           // passes that fail: 1 the first, 2 both

// The worker's progress (a step counted, a run ended), which the caller's poll waits for rather
// than spinning beside the worker.
std::mutex g_progress_mutex;
std::condition_variable g_progress;
int g_runs_ended = 0;

void progressed(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(g_progress_mutex);
    change();
    g_progress.notify_all();
}

void count_step() {
    progressed([] { ++g_steps; });
}

bool worker_sleeps() {
    DbsyncThreadArgs* a = g_args;
    return a && a->sleep->seconds_left > 0;
}

// While the worker works the poll waits, at most a millisecond (the worker's going to sleep is not
// signalled), for it to count a step or end its run.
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
// the countdown counts; the run is stopped once the step has run often enough.
unsigned short clock_queue(unsigned) {
    if (g_steps >= g_stop_after) return 0;
    if (worker_sleeps())
        g_clock->advance_us(90910);
    else
        wait_for_worker();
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

int fake_step(DbsyncMain&, ScheduledUpload* item, DbsyncSyncCmd*) {
    const size_t n = g_step_at.size();
    g_step_at.push_back(local_minute() + (item ? std::string(" ") + item->GetPubNamesOS() : ""));
    const int code = n < g_step_codes.size() ? g_step_codes[n] : 0;
    count_step();
    return code;
}

int fake_lock(SyncDB*, const char*, const char* table, int, uint32_t, uint32_t first_pass) {
    g_lock_log.push_back(std::string(table) + (first_pass ? " first" : " again"));
    if (g_lock_fail_passes >= (first_pass ? 1 : 2)) {
        if (!first_pass) SyncError::GeneralErrorMsg(25697, 1392);
        return 0;
    }
    return 1;
}

std::vector<testkit::NumberedText> driver_texts() {
    std::vector<testkit::NumberedText> t = synctest::client_texts();
    for (testkit::NumberedText x : std::vector<testkit::NumberedText>{
             {8989, "|%1"},     {8966, "|%1"},  {25697, ""},       {8960, ""},        {8961, ""},
             {9336, ""},        {19912, "|%1"}, {19913, "|%1"},    {13846, "|%1|%2"}, {18063, "|%1|%2"},
             {25710, "|%1|%2"}, {11229, ""},    {18027, "|%1"},    {18394, "|%1"},    {18395, "|%1|%2"},
             {18017, "|%1"},    {14907, ""},    {14908, "|%1"},    {17417, ""},       {26715, "|%1|%2"},
             {26716, "|%1"},    {8986, "|%1"},  {14413, "|%1|%2"}, {14414, "|%1"},    {15158, ""},
             {15154, ""},       {15156, ""},    {15155, ""},       {8917, "|%1|%2"},  {8812, "|%1|%2"},
             {14173, ""},       {8931, ""},     {15149, ""}})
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
        ASSERT_NO_FATAL_FAILURE(make_database("driver.db"));
        ASSERT_EQ(admin_.connect(connect_string()), 0);
        for (const char* sql :
             {"CREATE TABLE DBA.calls (n INTEGER DEFAULT AUTOINCREMENT PRIMARY KEY, hook "
              "VARCHAR(40), code VARCHAR(20))",
              "CREATE TABLE DBA.t1 (id INTEGER NOT NULL PRIMARY KEY)",
              "CREATE TABLE DBA.t2 (id INTEGER NOT NULL PRIMARY KEY)",
              "CREATE PUBLICATION DBA.pub1 (TABLE DBA.t1, TABLE DBA.t2)", "CREATE SYNCHRONIZATION USER rem1",
              "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem1",
              // A remote id of its own: a new one would wait for a clock that moves.
              "SET OPTION PUBLIC.vz_remote_id = 'remote-1'", "COMMIT"})
            ASSERT_EQ(admin_.run(sql), 0) << sql << ": " << testkit::esql_message(&admin_.ca);
        g_steps = 0;
        g_stop_after = 1;
        g_step_codes.clear();
        g_step_at.clear();
        g_lock_log.clear();
        g_lock_fail_passes = 0;
        DbsyncSteps steps;
        steps.synchronize = fake_step;
        steps.lock_table = fake_lock;
        previous_ = SetDefaultDbsyncSteps(steps);
        SetDbsyncDriver(recording_driver);
        // The client's short pauses pass on the fake clock.
        ut_set_delay_fn([](uint32_t ms) { g_clock->advance_us(static_cast<int64_t>(ms) * 1000); });
        connect_ = connect_string();
        synctest::fill_run_record(&r_, connect_.data(), clock_queue);
        def_.publication = pub_;
        r_.upload_defs = r_.upload_defs_last = &def_;
    }
    void TearDown() override {
        SetDbsyncDriver(nullptr);
        ut_set_delay_fn(nullptr);
        SetDefaultDbsyncSteps(previous_);
        SetScheduleRandom(nullptr);
        db_string_disconnect(&admin_.ca, "");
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
        return DBSynchronizeLogImpl(&r_);
    }
    static bool has(const std::vector<std::string>& texts, const std::string& prefix) {
        for (const std::string& t : texts)
            if (t.rfind(prefix, 0) == 0) return true;
        return false;
    }

    testkit::EsqlConnection admin_;
    DbsyncSteps previous_;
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
    // Each synchronization: begin, the step, end with its result, the exit-code step; the last
    // call is the run's final one after the stop.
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
}

struct ScheduleCase {
    const char* what;
    const char* tz;
    int start[5];  // local year, month, day, hour, minute
    const char* schedule;
    bool latest;  // the random point: the window's end, else its start
    std::vector<const char*> runs;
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
        {"every ninety minutes over midnight",
         "UTC0",
         {2026, 12, 31, 22, 50},
         "Schedule=EVERY:01:30",
         false,
         {"2026-12-31 22:50", "2027-01-01 00:20", "2027-01-01 01:50"}},
        {"no synchronization at start",
         "UTC0",
         {2026, 6, 1, 8, 0},
         "Schedule=EVERY:01:30;NoSyncOnStartup=yes",
         false,
         {"2026-06-01 09:30", "2026-06-01 11:00"}},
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
        {"the step's own code", "", {4}, nullptr, 99, 4, nullptr},
        {"a hook replaces a failure", "", {1}, "0", 99, 0, nullptr},
        {"a hook turns success into its code", "", {0}, "42", 99, 42, nullptr},
        {"a schedule text that cannot be read",
         "Schedule=EVERY:1:300",
         {},
         nullptr,
         99,
         255,
         "#8989|EVERY:1:300"},
        {"an extended option refused", "LockTables=sometimes", {}, nullptr, 99, 248, nullptr},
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
        std::vector<std::string> progress;
        EXPECT_EQ(run(c.extended), c.expected) << ::testing::PrintToString(errors());
        if (c.message) {
            std::vector<std::string> all = errors();
            for (const std::string& m : messages()) all.push_back(m);
            EXPECT_TRUE(has(all, c.message)) << ::testing::PrintToString(all);
        }
    }
}

TEST_F(DriverRun, ABeginHookThatFailsSkipsTheStepAndTheRunFails) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    hook("begin", "RAISERROR 17001 'not today';");
    EXPECT_EQ(run(""), 1);
    EXPECT_EQ(g_steps, 0);
}

TEST_F(DriverRun, TableLocksFailQuietlyFirstThenLoudly) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    struct Case {
        int fail_passes;
        int expected, steps, errors;
        std::vector<std::string> locks;
    } cases[] = {
        {0, 0, 1, 0, {"t1 first", "t2 first"}},
        {1, 0, 1, 0, {"t1 first", "t1 again", "t2 again"}},
        {2, 1, 0, 1, {"t1 first", "t1 again"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_passes);
        g_lock_fail_passes = c.fail_passes;
        g_lock_log.clear();
        g_steps = 0;
        synctest::g_texts.clear();
        EXPECT_EQ(run("LockTables=SHARE"), c.expected);
        EXPECT_EQ(g_steps, c.steps);
        EXPECT_EQ(g_lock_log, c.locks);
        EXPECT_EQ(count(errors(), 25697), static_cast<size_t>(c.errors))
            << ::testing::PrintToString(errors());
    }
    // Without scripted publications or a schema-upgrade hook nothing is locked by default.
    g_lock_log.clear();
    EXPECT_EQ(run(""), 0);
    EXPECT_TRUE(g_lock_log.empty());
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

TEST_F(DriverRun, ASubscriptionThatIsNotThereFailsTheRunWithItsName) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    a_sync_upload_def def{};
    char sub[] = "nosuch";
    def.subscription = sub;
    r_.upload_defs = r_.upload_defs_last = &def;
    EXPECT_EQ(run(""), 1);
    EXPECT_TRUE(has(errors(), "#19912|nosuch")) << ::testing::PrintToString(errors());
    EXPECT_EQ(g_steps, 0);
}

TEST_F(DriverRun, RepetitionsComeOnlyFromAConflictRetryTheCallerOrTheEndHook) {
    testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
    g_clock = &clock;
    // A conflict retry repeats a failed synchronization at once, as often as ConflictRetries says.
    DbsyncSteps steps = DefaultDbsyncSteps();
    steps.should_do_conflict_retry = [](SyncInfo*, int result) { return result != 0; };
    SetDefaultDbsyncSteps(steps);
    g_step_codes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    g_stop_after = 99;
    EXPECT_EQ(run("ConflictRetries=2"), 1);
    EXPECT_EQ(g_steps, 3);
    g_steps = 0;
    g_step_at.clear();
    EXPECT_EQ(run(""), 1);  // the default is finite
    EXPECT_EQ(g_steps, 6);
    // Without a retry a failure is not repeated; the end hook's "restart" asks for one more.
    steps.should_do_conflict_retry = nullptr;
    SetDefaultDbsyncSteps(steps);
    g_steps = 0;
    g_step_at.clear();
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
    static std::string* connect;
    std::string c = connect_string();
    connect = &c;
    DbsyncSteps steps = DefaultDbsyncSteps();
    steps.synchronize = [](DbsyncMain& m, ScheduledUpload* item, DbsyncSyncCmd* cmd) {
        const int n = g_steps;
        testkit::EsqlConnection other;
        if (other.connect(*connect) == 0) {
            other.run("DROP SYNCHRONIZATION PROFILE p1");
            if (n == 0)
                other.run(
                    "CREATE SYNCHRONIZATION PROFILE p1 'publication=pub1;ExtOpt={Schedule=EVERY:00:20}'");
            other.run("COMMIT");
        }
        return fake_step(m, item, cmd);
    };
    SetDefaultDbsyncSteps(steps);
    g_stop_after = 99;
    EXPECT_EQ(run(""), 1);  // ended by the dropped profile
    EXPECT_EQ(g_step_at, (std::vector<std::string>{"2026-05-04 09:00 pub1", "2026-05-04 09:10 pub1"}));
    EXPECT_TRUE(has(errors(), "#18027|p1")) << ::testing::PrintToString(errors());
}

// ---- Checks of the options ---------------------------------------------------------------------------

TEST_F(DriverRun, OptionsThatCannotGoTogetherFailBeforeAnyStep) {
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
        g_steps = 0;
        EXPECT_EQ(run(""), 1);
        EXPECT_TRUE(has(errors(), c.error)) << ::testing::PrintToString(errors());
        EXPECT_EQ(g_steps, 0);
        r_ = saved;
    }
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
    g_step_codes = {0};
    EXPECT_EQ(run(""), 0);
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link planted at the name is replaced, never written through.
    const std::string victim = dir_.file("victim");
    {
        FILE* f = fopen(victim.c_str(), "w");
        fputs("keep", f);
        fclose(f);
    }
    unlink(out.c_str());
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    EXPECT_EQ(run(""), 0);
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::vector<uint8_t> kept = testkit::read_file(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
    // A folder that is not there: code 3 with the system's reason.
    std::string missing = dir_.file("no/such/upload.out");
    r_.upload_output_file = missing.data();
    synctest::g_texts.clear();
    EXPECT_EQ(run(""), 3);
    EXPECT_TRUE(has(errors(), "#25710|" + missing + "|")) << ::testing::PrintToString(errors());
}

// ---- Pieces of the driver ------------------------------------------------------------------------------

TEST(DbsyncMainText, PasswordsAreMaskedAndLongTextsCut) {
    struct Case {
        const char* text;
        const char* key;
        size_t size;
        const char* expected;
    } cases[] = {
        {"http_password=abc;x=1", "http_password", 100, "http_password=********;x=1"},
        {"(HTTP_PASSWORD=abc)rest", "http_password", 100, "(http_password=********)rest"},
        {"a=1;identity_password=s}", "identity_password", 100, "a=1;identity_password=********}"},
        {"no secret here", "http_password", 100, "no secret here"},
        {"0123456789", "http_password", 10, "*********"},
        {nullptr, "http_password", 100, "********************"},
        // Blanks around "=" and quoted or bracketed values that hold the separators.
        {"host=h;http_password = secret;x=1", "http_password", 100, "host=h;http_password=********;x=1"},
        {"http_password\t=\tsecret", "http_password", 100, "http_password=********"},
        {"http_password=\"se;cr)et\";x=1", "http_password", 100, "http_password=********;x=1"},
        {"http_password = 'se;cret' ;x=1", "http_password", 100, "http_password=********;x=1"},
        {"identity_password=(a;b{c;d});x=1", "identity_password", 100, "identity_password=********;x=1"},
        {"http_password=\"never closed;x=1", "http_password", 100, "http_password=********"},
        {"(http_password=\"a)b\")rest", "http_password", 100, "(http_password=********)rest"},
        {"http_password_hint=x", "http_password", 100, "http_password_hint=x"},
    };
    for (const Case& c : cases) {
        char out[128];
        DbsyncMain::removePassword(c.text, c.key, out, c.size);
        EXPECT_STREQ(out, c.expected) << (c.text ? c.text : "null");
    }
}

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

namespace sp = testkit::sync;

constexpr uint32_t kPeerKey = 0x2468ACE1;

// What the connecting step does and saw.
struct ConnectStep {
    sp::SyncPeer* peer = nullptr;
    testkit::HttpPeer* http = nullptr;    // counts the keep-alives of HTTP stacks
    DBTYCIEnvironment* crypto = nullptr;  // the provider TLS stacks use
    bool greet = true;
    int keepalives_wanted = 2;  // per synchronization, while the connection is idle
    std::vector<std::string> failures;
    std::vector<int> keepalives_seen;
};
ConnectStep g_connect;

int keepalives_now() {
    return g_connect.http ? g_connect.http->keepalives() : g_connect.peer->keepalives();
}

bool wait_for_keepalives(int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (keepalives_now() < n)
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

// Connects (reusing what is open), greets the server the first time, logs in, then leaves the
// connection idle until the peer has counted its keep-alives.
int connecting_step(DbsyncMain& m, ScheduledUpload*, DbsyncSyncCmd* cmd) {
    // Counted once the step is over: the caller's poll stops the run as soon as the count is
    // reached, which would cancel this step's own waits.
    struct CountAtEnd {
        ~CountAtEnd() { count_step(); }
    } count_at_end;
    const int n = g_steps;
    m.server().tick_ms = 20;
    if (g_connect.crypto) m.streamFactory().SetCryptoEnvironment(g_connect.crypto);
    if (!m.vzConnect(cmd)) return 1;
    if (!g_connect.greet) return 0;
    LivenessSyncStream* s = m.serverStream();
    s->SetPending(false);
    RecordingRun run;
    auto send = [&](uint32_t id, const std::function<bool(VZProtocolCommand&)>& fields) {
        VZProtocolCommand c(s, &run, -1, false);
        c.SetCmd(id);
        return fields(c) && c.Send() ? c.GetCmdHdl() : 0;
    };
    std::vector<std::pair<uint16_t, uint32_t>> expected;  // handle, answer
    if (n == 0)
        expected.push_back({send(VZCMD_HELLO3,
                                 [](VZProtocolCommand& c) {
                                     return c.WriteUint64(0x35) && c.WriteUint8(2) && c.WriteUint8(17) &&
                                            c.WriteUint8(1) && c.WriteUint8(0) && c.WriteUint16(2061) &&
                                            c.WriteVSmallStr("UTF-8") && c.WriteUint32(0x11) &&
                                            c.WriteFlags8(1);
                                 }),
                            VZRESP_SERV_INFO2});
    VZSetPasswordKey(kPeerKey);
    expected.push_back({send(VZCMD_USER_INFO,
                             [](VZProtocolCommand& c) {
                                 return c.WriteSmallStr("rem1") && c.WriteSmallStr("v1") &&
                                        c.WriteSmallStr("remote-1") && c.WritePassword("open sesame");
                             }),
                        VZRESP_OK});
    VZSetPasswordKey(VZ_DEFAULT_PASSWORD_KEY);
    expected.push_back({send(VZCMD_START_ACTIONS, [](VZProtocolCommand&) { return true; }), VZRESP_AUTH2});
    if (!s->Flush(false)) {
        g_connect.failures.push_back("the commands were not sent");
        return 1;
    }
    VZResponseReader reader(s, &run);
    for (const auto& [handle, answer] : expected) {
        uint16_t h = 0;
        uint32_t id = 0;
        if (!handle || !reader.ReadResponse(true) || !reader.GetCmdHdl(&h) || !reader.GetResponseId(&id) ||
            h != handle || id != answer) {
            g_connect.failures.push_back("answer " + std::to_string(id) + " to " + std::to_string(h));
            return 1;
        }
        if (id == VZRESP_AUTH2) {
            uint16_t status = 0;
            if (!reader.ReadUint16(&status) || status != 1) g_connect.failures.push_back("login refused");
        }
        reader.ReadPastResponse();
    }
    s->SetPending(true);
    const int before = keepalives_now();
    if (!wait_for_keepalives(before + g_connect.keepalives_wanted))
        g_connect.failures.push_back("no keep-alives");
    g_connect.keepalives_seen.push_back(keepalives_now() - before);
    for (const std::string& e : run.errors) g_connect.failures.push_back(e);
    return 0;
}

// The caller's poll of DriverRun, with a clock that also moves while the worker works (a
// millisecond a poll, about the time the poll waits): the HTTP stream makes a time-based UUID per
// connection, which waits for the clock's next millisecond.
unsigned short moving_clock_queue(unsigned) {
    if (g_steps >= g_stop_after) return 0;
    if (worker_sleeps()) {
        g_clock->advance_us(90910);
    } else {
        wait_for_worker();
        g_clock->advance_us(1000);
    }
    return 1;
}

// A server that lets remote "rem1" in with its password.
sp::PeerSetup peer_login() {
    sp::PeerSetup setup;
    setup.password_key = kPeerKey;
    setup.user = "rem1";
    setup.password = "open sesame";
    return setup;
}

struct Transport {
    const char* name;
    const char* type;
    const char* extra;  // more of the address
    bool tls, http;
};

// DriverRun with the connecting step and a clock that moves while the worker works.
class DriverConnection : public DriverRun {
  protected:
    void SetUp() override {
        DriverRun::SetUp();
        g_connect = ConnectStep{};
        DbsyncSteps steps;
        steps.synchronize = connecting_step;
        steps.lock_table = fake_lock;
        SetDefaultDbsyncSteps(steps);
        r_.msgqueuertn = moving_clock_queue;
    }
};

class DriverConnects : public DriverConnection, public ::testing::WithParamInterface<Transport> {
  protected:
    // The address the hook hands the client (the extended options' syntax has no room for one).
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
};

// Two synchronizations over each transport: the first connects, greets and logs in, the idle
// connection is kept alive by keep-alives the peer counts, and the second uses it again.
// A few seconds per transport: two whole runs' worth of set-up, and keep-alives every half second.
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
    g_connect.peer = &peer;
    if (t.tls) g_connect.crypto = &root.env();
    uint16_t port = peer.port();
    std::unique_ptr<testkit::HttpPeer> http;
    if (t.http) {
        testkit::HttpPeerConfig config;
        config.sync = &peer;
        http = std::make_unique<testkit::HttpPeer>(config);
        g_connect.http = http.get();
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
    g_stop_after = 2;
    EXPECT_EQ(run("Schedule=EVERY:00:05"), 0) << ::testing::PrintToString(errors());
    EXPECT_TRUE(g_connect.failures.empty()) << ::testing::PrintToString(g_connect.failures);
    EXPECT_EQ(g_steps, 2);
    EXPECT_EQ(g_connect.keepalives_seen.size(), 2u);
    // One connection for both synchronizations, greeted once, logged in twice.
    EXPECT_EQ(count(messages(), 8917), 1u) << ::testing::PrintToString(messages());
    std::vector<uint16_t> ids;
    for (const sp::Received& r : peer.received())
        if (r.id != VZCMD_NOOP) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<uint16_t>{VZCMD_HELLO3, VZCMD_USER_INFO, VZCMD_START_ACTIONS, VZCMD_USER_INFO,
                                          VZCMD_START_ACTIONS}));
    if (!t.http) {
        EXPECT_EQ(peer.connections(), 1);
    }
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
    sp::PeerSetup setup;
    setup.password_key = kPeerKey;
    sp::SyncPeer peer(setup);
    const std::string good = "host=127.0.0.1;port=" + std::to_string(peer.port());
    // A port nothing listens on: the peer's, once the peer is gone.
    uint16_t closed_port;
    {
        sp::SyncPeer gone(setup);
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
        hook("set_vz_connect_info",
             "UPDATE #hook_dict SET value = '" + c.address +
                 "' WHERE name = 'connection address'; UPDATE #hook_dict SET value = '" + c.type +
                 "' WHERE name = 'connection type';");
        g_steps = 0;
        g_stop_after = 1;
        g_connect = ConnectStep{};
        g_connect.peer = &peer;
        g_connect.greet = false;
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
    hook("set_vz_connect_info",
         "UPDATE #hook_dict SET value = 'host=127.0.0.1;port=" + std::to_string(http.port()) +
             ";timeout=1;http_userid=ann;http_password=s3cret-word' WHERE name = 'connection "
             "address'; UPDATE #hook_dict SET value = 'http' WHERE name = 'connection type';");
    g_connect = ConnectStep{};
    g_connect.peer = &peer;
    g_connect.http = &http;
    g_connect.keepalives_wanted = 1;
    EXPECT_EQ(run(""), 0) << ::testing::PrintToString(errors());
    EXPECT_TRUE(g_connect.failures.empty()) << ::testing::PrintToString(g_connect.failures);
    ASSERT_EQ(count(messages(), 8917), 1u);
    for (const std::string& m : messages()) EXPECT_EQ(m.find("s3cret-word"), std::string::npos) << m;
    EXPECT_GE(http.replies(), 2);  // the login was accepted
}

}  // namespace connect_test
