// One synchronization run by the synchronization client's driver that only pings the server
// (DBSynchronizeLog with the ping option: the set-up, hooks probed and none present, HELLO3 to
// GOODBYE with the test peer on loopback) on the stand-in server, against the same statements
// through SQLite's C API on a plain SQLite file: open, the options and registration, the remote id,
// the catalogue reads of the metadata, the hook probe (twice, as the driver probes at set-up and
// before the synchronization), close. The reference side has no network part: the ratio includes
// one loopback round of the ping. Counters: statements run per iteration on the reference side, and
// the driver's runs.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "bench_sync_db.h"
#include "bench_sync_record.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/wire/command_writer.h"
#include "frame/frame.h"
#include "testkit/sync_peer.h"

namespace {

// Both sides are built from this count: the client database gets this many published tables and
// the reference file the matching catalogue rows, so changing it keeps the two workloads in step.
constexpr int kTables = 4;

// Holds the two databases and the test peer that both benchmarks use. Members are destroyed in
// reverse order, so the peer and the strings go before the temporary folder that was made first.
struct Fixture {
    testkit::TempDir dir;
    std::string ref, connect;
    std::unique_ptr<testkit::sync::SyncPeer> peer;
    Fixture() {
        testkit::sync::PeerSetup setup;
        setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
        // The peer has to exist before the statements are put together, because the port it
        // listens on is written into the synchronization user's address below.
        peer = std::make_unique<testkit::sync::SyncPeer>(setup);
        std::vector<std::string> statements;
        std::string publication = "CREATE PUBLICATION DBA.pub1 (";
        for (int t = 1; t <= kTables; ++t) {
            statements.push_back("CREATE TABLE DBA.t" + std::to_string(t) +
                                 " (id INTEGER NOT NULL PRIMARY KEY, a VARCHAR(20))");
            // Only the first table goes in without a comma, which gives "(TABLE DBA.t1, TABLE
            // DBA.t2" and so on; the closing parenthesis is added after the loop.
            publication += (t > 1 ? ", TABLE DBA.t" : "TABLE DBA.t") + std::to_string(t);
        }
        // From here the order follows the references: the publication names the tables made above,
        // and the subscription names both the publication and the user.
        statements.push_back(publication + ")");
        statements.push_back("CREATE SYNCHRONIZATION USER rem1 TYPE tcpip ADDRESS 'host=127.0.0.1;port=" +
                             std::to_string(peer->port()) + "'");
        statements.push_back("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem1");
        statements.push_back("SET OPTION PUBLIC.vz_remote_id = 'remote-1'");
        connect = benchsync::client_database(dir, "run.db", statements);
        make_ref();
    }
    // Imitates the catalogue with ordinary tables holding what the reference queries look up.
    // sysfkey stays empty and sysprocedure holds only sp_other, so the foreign-key query and both
    // hook probes run but return no rows. Of the two syssync rows, the one without a publication
    // finds no partner in the LEFT JOIN and still comes out, with nulls.
    void make_ref() {
        std::string sql =
            "CREATE TABLE sysoption (user_name TEXT, option TEXT, setting TEXT, PRIMARY KEY (user_name, "
            "option));"
            "CREATE TABLE sysconn (id INTEGER PRIMARY KEY, app TEXT, status INTEGER);"
            "CREATE TABLE syssync (sync_id INTEGER PRIMARY KEY, publication_id INTEGER, site_name TEXT, "
            "option "
            "TEXT, progress INTEGER, subscription_name TEXT);"
            "CREATE TABLE syspublication (publication_id INTEGER PRIMARY KEY, publication_name TEXT, "
            "sync_type "
            "INTEGER);"
            "CREATE TABLE sysarticle (publication_id INTEGER, table_id INTEGER, PRIMARY KEY (publication_id, "
            "table_id));"
            "CREATE TABLE systab (table_id INTEGER PRIMARY KEY, table_name TEXT, creator TEXT);"
            "CREATE TABLE systabcol (table_id INTEGER, column_id INTEGER, column_name TEXT, domain_id "
            "INTEGER, "
            "width INTEGER, nulls TEXT, PRIMARY KEY (table_id, column_id));"
            "CREATE TABLE sysfkey (foreign_table_id INTEGER, primary_table_id INTEGER);"
            "CREATE TABLE sysprocedure (proc_name TEXT PRIMARY KEY, creator TEXT);"
            "INSERT INTO sysoption VALUES ('PUBLIC', 'vz_remote_id', 'remote-1'), ('PUBLIC', "
            "'Fire_triggers', "
            "'On');"
            "INSERT INTO syspublication VALUES (1, 'pub1', 0);"
            "INSERT INTO syssync VALUES (1, NULL, 'rem1', NULL, NULL, NULL), (2, 1, 'rem1', NULL, NULL, "
            "NULL);"
            "INSERT INTO sysprocedure VALUES ('sp_other', 'DBA');";
        for (int t = 1; t <= kTables; ++t) {
            // The same id, 701 for t1 up to 704 for t4, goes into systab, sysarticle and
            // systabcol. The reference queries join on it, so a difference in one place would
            // silently drop rows from the results.
            const std::string id = std::to_string(700 + t);
            sql += "INSERT INTO systab VALUES (" + id + ", 't" + std::to_string(t) + "', 'DBA');";
            sql += "INSERT INTO sysarticle VALUES (1, " + id + ");";
            // Two column rows per table, following the client's definition: id is four bytes wide
            // and not nullable, a is twenty wide and nullable.
            sql += "INSERT INTO systabcol VALUES (" + id + ", 1, 'id', 1, 4, 'N'), (" + id +
                   ", 2, 'a', 9, 20, 'Y');";
        }
        ref = benchsync::reference_database(dir, "ref.sqlite", sql);
    }
};

// Built on the first call and kept until the program ends. Both benchmarks call it before their
// loops, so making the databases and starting the peer is not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Hands the loop to the shared helper, which is given the state and the connection string; the
// callback sets the ping option on the run's parameters. ToolsInit and ToolsFini enclose the whole
// loop, so their cost is outside the runs.
void Ours(benchmark::State& state) {
    Fixture& f = fixture();
    a_tools_init_parms init = {nullptr};
    ToolsInit(&init);
    const bench_sync::Runs done =
        bench_sync::synchronize_each_iteration(state, f.connect, [](a_sync_db* r) { r->ping = 1; });
    ToolsFini(&init);
    state.counters["runs"] = double(done.runs);
    state.counters["cpu_s_per_run"] = done.cpu_per_run();
}

// Opens a new connection in every iteration and prepares each statement afresh, so opening,
// parsing and closing are part of the measured time and nothing prepared is carried over.
void Ref(benchmark::State& state) {
    Fixture& f = fixture();
    // The sysconn row inserted near the start is removed by the last statement, so an iteration
    // leaves the tables as it found them and later ones do not slow down. No transaction is
    // opened, so the insert and the delete each commit on their own, and both commits are timed.
    const char* const statements[] = {
        "SELECT sqlite_version()",
        "SELECT setting FROM sysoption WHERE user_name = 'PUBLIC' AND option = 'Fire_triggers'",
        "INSERT INTO sysconn (app, status) VALUES ('DBVZsync_main', 3)",
        "SELECT setting FROM sysoption WHERE option = 'vz_remote_id'",
        "SELECT s.sync_id, s.publication_id, s.site_name, s.option, s.progress, s.subscription_name, "
        "p.publication_name, p.sync_type FROM syssync s LEFT JOIN syspublication p ON p.publication_id = "
        "s.publication_id ORDER BY (s.site_name IS NOT NULL), s.publication_id, s.site_name",
        "SELECT t.table_id, t.table_name, t.creator FROM sysarticle a JOIN systab t ON t.table_id = "
        "a.table_id "
        "ORDER BY t.table_id",
        "SELECT a.publication_id, c.table_id, c.column_name, c.domain_id, c.width, c.nulls FROM sysarticle a "
        "JOIN systabcol c ON c.table_id = a.table_id ORDER BY a.publication_id, c.table_id, c.column_id",
        "SELECT f.foreign_table_id, f.primary_table_id FROM sysarticle a JOIN sysfkey f ON "
        "f.foreign_table_id = "
        "a.table_id",
        "SELECT creator, proc_name FROM sysprocedure WHERE proc_name LIKE 'sp_hook_dbvzsync_%'",
        "SELECT creator, proc_name FROM sysprocedure WHERE proc_name LIKE 'sp_hook_dbvzsync_%'",
        "DELETE FROM sysconn WHERE app = 'DBVZsync_main'",
    };
    int statements_run = 0;
    for (auto _ : state) {
        // Reset in every iteration, so the counter reports the statements of one pass, 11 with the
        // list above, and not a running total.
        statements_run = 0;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(f.ref.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
        for (const char* sql : statements) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
            std::string sink;
            // The insert and the delete do their work in the first step, which returns
            // SQLITE_DONE, so the body is skipped for them. For rows, every column is fetched as
            // text; an SQL NULL comes back as a null pointer, which must not be appended to a
            // string.
            while (sqlite3_step(st) == SQLITE_ROW)
                for (int i = 0; i < sqlite3_column_count(st); ++i)
                    if (const unsigned char* t = sqlite3_column_text(st, i))
                        sink += reinterpret_cast<const char*>(t);
            // A statement left open would make sqlite3_close refuse with SQLITE_BUSY and keep the
            // connection alive.
            sqlite3_finalize(st);
            benchmark::DoNotOptimize(sink.data());
            ++statements_run;
        }
        sqlite3_close(db);
    }
    state.counters["statements"] = statements_run;
}

}  // namespace

BENCHMARK(Ours)->Name("sync_ping_run/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Ref)->Name("sync_ping_run/ref")->Unit(benchmark::kMillisecond);
