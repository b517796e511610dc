// What the transaction log costs the stand-in server: a million row changes (inserts, then updates
// of every row) through the same runtime and statements, with the log written as they commit
// ("ours") and with the database made without a log ("ref").
#include <unistd.h>

#include <string>

#include "bench_ratio.h"
#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

const char kInsert[] =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
    " INSERT INTO t SELECT i, i * 7, 'row ' || i || ' of the benchmark table' FROM n";
const char kUpdate[] = "UPDATE t SET n = n + 1, name = name || '.'";

struct Session {
    testkit::TempDir dir;
    _sqlca ca;
    int serial = 0;
    std::string file;

    Session() { db_init(&ca); }
    ~Session() { db_fini(&ca); }

    std::string message() {
        char buf[256];
        return sqlerror_message(&ca, buf, sizeof buf);
    }
    bool exec(const char* sql) {
        dbpp_execute_imm(&ca, sql, 0);
        return ca.sqlcode == 0;
    }
    // A new, empty database with table t, connected.
    bool fresh(bool logged) {
        const std::string name = "db" + std::to_string(++serial);
        file = dir.file(name + ".db");
        std::string error;
        const std::string utility = dir.file(name + "u.db");
        if (!testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) return false;
        if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + utility).c_str())) return false;
        const std::string sql = "CREATE DATABASE '" + file + "' " +
                                (logged ? "LOG ON '" + name + ".log'" : "LOG OFF") +
                                " PAGE SIZE 4096 DBA PASSWORD 'sql'";
        const bool ok = exec(sql.c_str());
        db_string_disconnect(&ca, "");
        return ok && db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + file).c_str()) &&
               exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n BIGINT, name VARCHAR(60))");
    }
};

void changes(benchmark::State& state, bool logged) {
    Session s;
    for (auto _ : state) {
        state.PauseTiming();
        const bool made = s.fresh(logged);
        state.ResumeTiming();
        if (!made || !s.exec(kInsert) || !s.exec("COMMIT") || !s.exec(kUpdate) || !s.exec("COMMIT")) {
            state.SkipWithError(s.message().c_str());
            break;
        }
        state.PauseTiming();
        db_string_disconnect(&s.ca, "");
        unlink(s.file.c_str());
        unlink((s.dir.file("db" + std::to_string(s.serial)) + ".log").c_str());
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
