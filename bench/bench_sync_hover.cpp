// The second synchronization of a schedule (every minute) whose log grew by kRows inserts while the
// run waited for it: the time from that synchronization's start (event 101) to its upload sent
// (event 108, the wait for the download). "ours" hovers: the scan stays open between the two
// synchronizations and polls the log during the wait (every 10 seconds), so the synchronization
// finds its upload scanned; "ref" is the same run without hovering (-p): the synchronization scans
// the grown log itself. A fake clock runs the wait's minute; the span measured is real time, the
// wait itself is not measured. Counters: the rows of the upload, the runs, and the worker thread's
// CPU milliseconds in the span (the stand-in server runs in it: a loaded machine's neighbours stay
// out of that figure).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "bench_sync_db.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/wire/command_writer.h"
#include "frame/frame.h"
#include "testkit/fake_clock.h"
#include "testkit/sync_peer.h"
#include "utils/text/ut_str.h"

namespace {

constexpr long kRows = 20000;

using Clock = std::chrono::steady_clock;

struct Fixture {
    testkit::TempDir dir;
    std::string connect;
    std::unique_ptr<testkit::sync::SyncPeer> peer;
    testkit::EsqlConnection writer;  // the application that writes while the run waits
    long next_id = 0;
    Fixture() {
        testkit::sync::PeerSetup setup;
        setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
        setup.download = std::string(2, '\0');  // both tables: nothing to download
        setup.record = false;
        peer = std::make_unique<testkit::sync::SyncPeer>(setup);
        std::vector<std::string> statements = {
            "CREATE TABLE DBA.t1 (id INTEGER NOT NULL PRIMARY KEY, a VARCHAR(20))",
            "CREATE TABLE DBA.t2 (id INTEGER NOT NULL PRIMARY KEY, a VARCHAR(20))",
            "CREATE TABLE DBA.numbers (n INTEGER NOT NULL PRIMARY KEY)",
            "INSERT INTO DBA.numbers VALUES (1)",
            "CREATE PUBLICATION DBA.pub1 (TABLE DBA.t1, TABLE DBA.t2)",
            "CREATE SYNCHRONIZATION USER rem1 TYPE tcpip ADDRESS 'host=127.0.0.1;port=" +
                std::to_string(peer->port()) + "'",
            "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem1",
            "SET OPTION PUBLIC.vz_remote_id = 'remote-1'"};
        // 1 .. 2^15 by doubling.
        for (int i = 0; i < 15; ++i)
            statements.push_back(
                "INSERT INTO DBA.numbers SELECT n + (SELECT max(n) FROM DBA.numbers) FROM "
                "DBA.numbers");
        connect = benchsync::logged_client_database(dir, "hover.db", statements);
        if (writer.connect(connect) != 0) benchsync::fail(testkit::esql_message(&writer.ca));
    }
    // kRows new rows of t1, each its own operation in the log.
    void grow() {
        const std::string sql = "INSERT INTO DBA.t1 SELECT n + " + std::to_string(next_id) +
                                ", 'grown' FROM DBA.numbers WHERE n <= " + std::to_string(kRows);
        if (writer.run(sql) != 0 || writer.run("COMMIT") != 0)
            benchsync::fail(testkit::esql_message(&writer.ca));
        next_id += kRows;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// One run of the schedule: what the caller's routines see of it.
std::atomic<DbsyncThreadArgs*> g_args{nullptr};
testkit::FakeClock* g_clock = nullptr;
std::atomic<int> g_ended{0};  // synchronizations ended
bool g_grown = false;
Clock::time_point g_start, g_sent;
double g_cpu_start = 0, g_cpu_sent = 0;  // the worker's CPU seconds

// The calling thread's CPU seconds (the events come on the worker).
double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

uint16_t recording_driver(DbsyncThreadArgs* args) {
    g_args = args;
    const uint16_t code = DbsyncRunDriver(args);
    g_args = nullptr;
    return code;
}

bool worker_sleeps() {
    DbsyncThreadArgs* a = g_args;
    return a && a->sleep->seconds_left > 0;
}

// While the worker sleeps the fake clock moves half a second for 10 ms of real time: the stand-in
// server takes a reader that asks for the log's unwritten page again within 100 ms for one that
// follows the log and has it wait for the next write, where a real wait between two polls lasts
// seconds. The log grows once, in the wait after the first synchronization; the run is stopped
// after the second.
unsigned short queue(unsigned) {
    if (g_ended >= 2) return 0;
    if (worker_sleeps()) {
        if (g_ended == 1 && !g_grown) {
            fixture().grow();
            g_grown = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        g_clock->advance_us(500000);
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return 1;
}

short event(unsigned int code, void*, unsigned int) {
    if (code == 101 && g_ended == 1) {
        g_start = Clock::now();
        g_cpu_start = thread_cpu();
    }
    if (code == 108 && g_ended == 1) {
        g_sent = Clock::now();
        g_cpu_sent = thread_cpu();
    }
    if (code == 112) ++g_ended;
    return 1;
}

short quiet(const char*) {
    return 1;
}

// Errors are shown: a failed run says why.
short shown(const char* text) {
    std::fprintf(stderr, "%s\n", text ? text : "");
    return 1;
}

void Run(benchmark::State& state, bool hover) {
    Fixture& f = fixture();
    a_tools_init_parms init = {nullptr};
    ToolsInit(&init);
    SetDbsyncDriver(recording_driver);
    ut_set_delay_fn([](uint32_t ms) { g_clock->advance_us(int64_t(ms) * 1000); });
    char pub[] = "pub1";
    char extended[] = "Schedule=EVERY:00:01";
    a_sync_upload_def def{};
    def.publication = pub;
    uint64_t runs = 0;
    double cpu = 0;
    for (auto _ : state) {
        testkit::FakeClock clock(testkit::utc_us(2026, 5, 4, 9, 0));
        g_clock = &clock;
        g_ended = 0;
        g_grown = false;
        a_sync_db r;
        memset(&r, 0, sizeof r);
        r.version = 17008;
        r.msgrtn = r.logrtn = r.warningrtn = r.progress_msg_rtn = quiet;
        r.errorrtn = shown;
        r.msgqueuertn = queue;
        r.eventrtn = event;
        r.connect_string = f.connect.data();
        r.upload_defs = r.upload_defs_last = &def;
        r.extended_options = extended;
        r.hide_connect_string = r.hide_passwords = 1;
        r.polling_period = 10;
        r.p_flag = hover ? 0 : 1;
        const int code = DBSynchronizeLogImpl(&r);
        if (code != 0 || g_ended != 2 || !g_grown || g_sent <= g_start) {
            std::fprintf(stderr, "the scheduled run failed: code %d, %d synchronizations\n", code,
                         int(g_ended));
            std::abort();
        }
        state.SetIterationTime(std::chrono::duration<double>(g_sent - g_start).count());
        cpu += g_cpu_sent - g_cpu_start;
        g_clock = nullptr;
        ++runs;
    }
    ut_set_delay_fn(nullptr);
    SetDbsyncDriver(nullptr);
    ToolsFini(&init);
    state.counters["rows"] = double(kRows);
    state.counters["runs"] = double(runs);
    state.counters["worker_cpu_ms"] = runs ? cpu * 1000 / double(runs) : 0;
}

void Hovering(benchmark::State& state) {
    Run(state, true);
}

void NotHovering(benchmark::State& state) {
    Run(state, false);
}

}  // namespace

BENCHMARK(Hovering)
    ->Name("sync_hover_upload/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(NotHovering)
    ->Name("sync_hover_upload/ref")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
