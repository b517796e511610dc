// One empty synchronization through the library's whole command sequence (DBSynchronizeLog: the log
// scan, the upload, the answers, an empty download applied, over "tcpip" to the test peer): with a
// procedure for every hook an empty synchronization calls ("ours") against the same database
// without hooks ("ref"). The ratio is what the hooks cost; the counter runtime_calls is the
// embedded-SQL runtime calls of one synchronization.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "bench_sync_record.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/sync_db_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "esqlrt_control.h"
#include "frame/frame.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"
#include "testkit/sync_peer.h"

namespace {

// Measures synchronizations of two databases that differ only in their hook procedures and the
// table these write to. The fixture, built once on first use, starts the peer, creates both
// databases and keeps their connect strings. Both benchmarks then go through Synchronize, which
// counts runtime calls with a trace callback while the shared loop runs. kTables sets both the
// number of tables created and the number of table ends in the peer's download, which must agree.
constexpr int kTables = 4;

// Hooks a synchronization without errors, download files or schema changes may call.
const char* const kHooks[] = {"begin",
                              "end",
                              "process_exit_code",
                              "delay",
                              "abort",
                              "upload_begin",
                              "upload_end",
                              "logscan_begin",
                              "logscan_end",
                              "download_begin",
                              "download_end",
                              "download_table_begin",
                              "download_table_end",
                              "set_upload_end_progress",
                              "set_extended_options",
                              "set_vz_connect_info"};

[[noreturn]] void fail(const std::string& why) {
    fprintf(stderr, "fixture: %s\n", why.c_str());
    std::abort();
}

struct Site {
    std::string file, connect;
};

// The peer comes before the databases because its port is written into their synchronization user,
// and the utility database before make, which connects to it to create the others.
struct Fixture {
    testkit::TempDir dir;
    std::unique_ptr<testkit::sync::SyncPeer> peer;
    Site plain, hooked;
    Fixture() {
        testkit::sync::PeerSetup setup;
        setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
        // Four tables give four zero bytes, each the end of a table without rows.
        setup.download = std::string(kTables, '\0');  // every table: no rows
        peer = std::make_unique<testkit::sync::SyncPeer>(setup);
        const std::string utility = dir.file("utility.db");
        std::string error;
        if (!testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) fail(error);
        make(&plain, "plain", false);
        make(&hooked, "hooked", true);
    }
    void make(Site* s, const char* name, bool hooks) {
        testkit::EsqlConnection u;
        if (u.connect("UID=DBA;PWD=sql;DBF=" + dir.file("utility.db")) != 0) fail("utility");
        s->file = dir.file(std::string(name) + ".db");
        if (u.run("CREATE DATABASE '" + s->file + "' LOG ON '" + dir.file(std::string(name) + ".log") +
                  "' DBA PASSWORD 'sql'") != 0)
            fail(testkit::esql_message(&u.ca));
        s->connect = "UID=DBA;PWD=sql;DBF=" + s->file;
        testkit::EsqlConnection c;
        if (c.connect(s->connect) != 0) fail(testkit::esql_message(&c.ca));
        auto run = [&](const std::string& sql) {
            if (c.run(sql) != 0) fail(sql + ": " + testkit::esql_message(&c.ca));
        };
        run("GRANT ROLE \"MANAGE REPLICATION\" TO DBA");
        // An option with an empty value is not set, so it stays as the new database has it.
        for (const auto& option : synctest::client_database_spec().public_options)
            if (!option.second.empty())
                run("SET OPTION PUBLIC." + option.first + " = '" + option.second + "'");
        std::string publication = "CREATE PUBLICATION DBA.pub1 (";
        for (int t = 1; t <= kTables; ++t) {
            run("CREATE TABLE DBA.t" + std::to_string(t) +
                " (id INTEGER NOT NULL PRIMARY KEY, a VARCHAR(20))");
            // The comma goes before each table but the first: TABLE DBA.t1, TABLE DBA.t2 and so
            // on.
            publication += (t > 1 ? ", TABLE DBA.t" : "TABLE DBA.t") + std::to_string(t);
        }
        run(publication + ")");
        run("CREATE SYNCHRONIZATION USER rem1 TYPE tcpip ADDRESS 'host=127.0.0.1;port=" +
            std::to_string(peer->port()) + "'");
        run("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem1");
        run("SET OPTION PUBLIC.vz_remote_id = 'remote-1'");
        if (hooks) {
            // hook_calls is not in the publication, so the rows the hooks insert are not uploaded
            // and the synchronization stays empty.
            run("CREATE TABLE DBA.hook_calls (n INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY, name "
                "VARCHAR(40))");
            // The entry begin becomes the procedure DBA.sp_hook_dbvzsync_begin, which inserts the
            // name begin, so each hook called costs an insert on top of the call itself.
            for (const char* h : kHooks)
                run(std::string("CREATE PROCEDURE DBA.sp_hook_dbvzsync_") + h +
                    "() BEGIN INSERT INTO DBA.hook_calls (name) VALUES ('" + h + "'); END");
        }
        run("COMMIT");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::atomic<uint64_t> g_calls{0};

// Counts phase 0 alone, so a runtime call reported in several phases is counted once. The counter
// is a plain total that orders no other data, so relaxed is enough.
void count_call(void*, int phase, const char*, const _sqlca*, const char*, int32_t) {
    if (phase == 0) g_calls.fetch_add(1, std::memory_order_relaxed);
}

void Synchronize(benchmark::State& state, const Site& site) {
    a_tools_init_parms init = {nullptr};
    ToolsInit(&init);
    // Cleared here, with the trace set just after, so that the fixture's own SQL and an earlier
    // benchmark's calls stay out of the count. Both benchmarks run with the trace, so its cost
    // falls on both sides.
    g_calls = 0;
    esqlrt_control_trace(count_call, nullptr);
    const bench_sync::Runs done = bench_sync::synchronize_each_iteration(state, site.connect);
    esqlrt_control_trace(nullptr, nullptr);
    ToolsFini(&init);
    // 600 calls over 3 runs give 200; with no run done the counter is 0, which avoids dividing by
    // zero.
    state.counters["runtime_calls"] = done.runs ? double(g_calls.load()) / double(done.runs) : 0;
    state.counters["cpu_s_per_run"] = done.cpu_per_run();
}

// fixture() is evaluated before Synchronize starts, so making the databases enters neither the
// time nor the count.
void EveryHook(benchmark::State& state) {
    Synchronize(state, fixture().hooked);
}

void NoHooks(benchmark::State& state) {
    Synchronize(state, fixture().plain);
}

}  // namespace

BENCHMARK(EveryHook)->Name("sync_hooks/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(NoHooks)->Name("sync_hooks/ref")->Unit(benchmark::kMillisecond);
