// The rows of a reload moved in batch mode (wide fetches from the old database into an insert
// cursor of the new one, through the stand-in server) against the limit of the same server: one
// INSERT ... SELECT of the same rows into a table of the same database. And the same rows moved in
// pipe mode (UNLOAD TABLE into a FIFO, LOAD TABLE from it) against cat of the same text through a
// FIFO, the limit of the transport. Timed by the CPU the process and its children use (the pipe's
// two servers run in two threads, cat in other processes); the wall time is a counter beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench_ratio.h"
#include "dbtools/support/cursor_state.h"
#include "dbtools/unload/reload.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"
#include "utils/ut_exit.h"

namespace {

short quiet(const char*) {
    return 0;
}

// A million rows, or KX_BENCH_RELOAD_ROWS (profiling under a simulator wants fewer).
int rows() {
    static const int n = [] {
        const char* v = getenv("KX_BENCH_RELOAD_ROWS");
        const int r = v ? atoi(v) : 0;
        return r > 0 ? r : 1000000;
    }();
    return n;
}

const char kTable[] = "(id INTEGER PRIMARY KEY, name VARCHAR(40), amount DOUBLE, day DATE, flag BINARY(4))";

struct Files {
    testkit::TempDir dir;
    std::string old_db, new_db;
    Files() {
        std::string error;
        testkit::EsqlDbSpec spec;
        old_db = dir.file("old.db");
        new_db = dir.file("new.db");
        testkit::make_esql_database(old_db, spec, &error);
        testkit::esql_db_exec(
            old_db,
            std::string("CREATE TABLE t ") + kTable + ";CREATE TABLE t2 " + kTable +
                ";WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                std::to_string(rows()) +
                ") "
                "INSERT INTO t SELECT i, 'name ' || i, i * 1.25, '2024-01-' || (10 + i % 20), "
                "x'01020304' FROM c;"
                "CREATE TABLE ty_unload_data (table_id INTEGER, user_name VARCHAR(128), "
                "table_name VARCHAR(128));",
            &error);
        testkit::make_esql_database(new_db, spec, &error);
        testkit::esql_db_exec(new_db, std::string("CREATE TABLE t ") + kTable, &error);
    }
};

Files& files() {
    static Files f;
    return f;
}

a_cursor_state* connect(an_unload_db* parms, const std::string& file) {
    parms->version = 17008;
    parms->error_callback = quiet;
    parms->message_callback = quiet;
    std::string c = "UID=DBA;PWD=sql;DBF=" + file;
    return InitCursorState(parms, nullptr, c.c_str(), 0);
}

// One iteration's work, timed by CPU; its wall time added to *wall.
template <class Work>
void timed(benchmark::State& state, double* wall, Work work) {
    const double cpu = bench_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    *wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(bench_cpu_seconds() - cpu);
}

void count_rows(benchmark::State& state, double wall) {
    state.SetItemsProcessed(state.iterations() * rows());
    state.counters["wall_ms"] = 1000 * wall / double(state.iterations());
}

int load(void* run) {
    return LoadData(static_cast<an_unload_info*>(run)) ? 0 : 1;
}

// The rows of t moved by the data load, in batch mode or (pipe) server to server.
void reload_rows(benchmark::State& state, bool pipe) {
    an_unload_db db{};
    db.server_side_unload = pipe;
    an_unload_info run{};
    run.escape = '\\';
    run.db = &db;
    run.old_conn = connect(&db, files().old_db);
    run.new_conn = connect(&db, files().new_db);
    // The stand-in keeps the tables of this fixture in its SYS schema.
    ExecImmediateNoSuicide(run.old_conn, "DELETE FROM ty_unload_data", 0);
    ExecImmediateNoSuicide(run.old_conn,
                           "INSERT INTO ty_unload_data SELECT table_id, 'SYS', table_name FROM SYS.SYSTABLE "
                           "WHERE table_name = 't'",
                           0);
    DoCommit(run.old_conn);
    double wall = 0;
    for (auto _ : state) {
        ExecImmediateNoSuicide(run.new_conn, "DELETE FROM t", 0);
        DoCommit(run.new_conn);
        timed(state, &wall, [&] {
            if (spawnp(load, &run) != 0) state.SkipWithError("the load failed");
        });
    }
    count_rows(state, wall);
    FiniCursorState(run.new_conn);
    FiniCursorState(run.old_conn);
}

void Reload1M_ours(benchmark::State& state) {
    reload_rows(state, false);
}

void Reload1M_ref(benchmark::State& state) {
    an_unload_db db{};
    a_cursor_state* s = connect(&db, files().old_db);
    double wall = 0;
    for (auto _ : state) {
        ExecImmediateNoSuicide(s, "DELETE FROM t2", 0);
        DoCommit(s);
        timed(state, &wall, [&] {
            ExecImmediateNoSuicide(s, "INSERT INTO t2 SELECT * FROM t", 0);
            DoCommit(s);
        });
    }
    count_rows(state, wall);
    FiniCursorState(s);
}

// The pipe directory lives below the resource root, private to the user.
const std::string& pipe_root() {
    static const std::string root = [] {
        std::string r = files().dir.file("root");
        mkdir(r.c_str(), 0700);
        setenv("KXTMP17", r.c_str(), 1);
        return r;
    }();
    return root;
}

void ReloadPipe1M_ours(benchmark::State& state) {
    pipe_root();
    reload_rows(state, true);
}

void ReloadPipe1M_ref(benchmark::State& state) {
    // The text the pipe carries, unloaded once by the server.
    an_unload_db db{};
    a_cursor_state* s = connect(&db, files().old_db);
    const std::string text = files().dir.file("t.txt"), fifo = files().dir.file("t.fifo");
    ExecImmediateNoSuicide(s, ("UNLOAD TABLE t TO '" + text + "'").c_str(), 0);
    FiniCursorState(s);
    const std::string command = "cat '" + text + "' > '" + fifo + "' & cat '" + fifo + "' > /dev/null; wait";
    double wall = 0;
    for (auto _ : state) {
        unlink(fifo.c_str());
        mkfifo(fifo.c_str(), 0600);
        timed(state, &wall, [&] {
            if (system(command.c_str()) != 0) state.SkipWithError("cat failed");
        });
    }
    count_rows(state, wall);
    unlink(fifo.c_str());
}

}  // namespace

BENCHMARK(ReloadPipe1M_ours)
    ->UseManualTime()
    ->Name("reload_pipe1m/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(ReloadPipe1M_ref)
    ->UseManualTime()
    ->Name("reload_pipe1m/ref")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(Reload1M_ours)
    ->UseManualTime()
    ->Name("reload1m/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(Reload1M_ref)->UseManualTime()->Name("reload1m/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
