// What the transaction log costs the stand-in server: a million row changes (inserts, then updates
// of every row) through the same runtime and statements, with the log written as they commit
// ("ours") and with the database made without a log ("ref").
#include <unistd.h>

#include <string>

#include "bench_esql_session.h"
#include "bench_ratio.h"

namespace {

const char kInsert[] =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
    " INSERT INTO t SELECT i, i * 7, 'row ' || i || ' of the benchmark table' FROM n";
const char kUpdate[] = "UPDATE t SET n = n + 1, name = name || '.'";

// A new, empty database with table t, connected.
bool fresh(EsqlSession& s, bool logged) {
    s.next();
    return s.create((logged ? "LOG ON '" + s.name + ".log'" : std::string("LOG OFF")) +
                        " PAGE SIZE 4096 DBA PASSWORD 'sql'",
                    "", "CREATE TABLE t (id INTEGER PRIMARY KEY, n BIGINT, name VARCHAR(60))");
}

void changes(benchmark::State& state, bool logged) {
    EsqlSession s;
    for (auto _ : state) {
        state.PauseTiming();
        const bool made = fresh(s, logged);
        state.ResumeTiming();
        if (!made || !s.exec(kInsert) || !s.exec("COMMIT") || !s.exec(kUpdate) || !s.exec("COMMIT")) {
            state.SkipWithError(s.message().c_str());
            break;
        }
        state.PauseTiming();
        db_string_disconnect(&s.ca, "");
        unlink(s.file.c_str());
        unlink(s.dir.file(s.name + ".log").c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2000000);
}

void Changes_ours(benchmark::State& state) {
    changes(state, true);
}
void Changes_ref(benchmark::State& state) {
    changes(state, false);
}

}  // namespace

BENCHMARK(Changes_ours)
    ->Name("server_log_1m_inserts_1m_updates/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(Changes_ref)
    ->Name("server_log_1m_inserts_1m_updates/ref")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
