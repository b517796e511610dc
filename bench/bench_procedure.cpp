// A procedure of the stand-in server inserting 100 000 rows in a loop, against the same inserts sent
// by the client through the runtime (one prepared INSERT executed with host values per row); both
// in one transaction, committed at the end.
#include <cstdint>
#include <string>

#include "bench_ratio.h"
#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

constexpr int kRows = 100000;

struct Database {
    testkit::TempDir dir;
    std::string path;
    _sqlca ca{};
    bool ok = false;
    // Each failing step returns early with ok still false, so the benchmarks need to test only
    // that flag before they use the connection.
    Database() {
        path = dir.file("proc.db");
        std::string error;
        if (!testkit::make_esql_database(path, testkit::EsqlDbSpec{}, &error)) return;
        if (!testkit::esql_db_exec(path, "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(40));",
                                   &error))
            return;
        if (!db_init(&ca)) return;
        std::string connect = "UID=DBA;PWD=sql;DBF=" + path;
        if (!db_string_connect(&ca, connect.c_str())) return;
        // The counter is raised before the insert, so the ids run from 1 to n as in the client's
        // loop: fill(3) inserts 'row 1', 'row 2' and 'row 3' under ids 1, 2 and 3.
        dbpp_execute_imm(
            &ca,
            "CREATE PROCEDURE fill(IN n INT) BEGIN DECLARE i INT = 0; WHILE i < n LOOP SET i = i + 1; "
            "INSERT INTO t VALUES (i, 'row ' || i); END LOOP; END",
            0);
        ok = ca.sqlcode == 0;
    }
    ~Database() { db_fini(&ca); }
    // Each run inserts the same ids into a primary key, so rows left from the run before would
    // make the first insert fail. The delete is committed here to keep it out of the measured
    // transaction.
    void empty() {
        dbpp_execute_imm(&ca, "DELETE FROM t", 0);
        dbpp_commit(&ca, 0);
    }
};

Database& database() {
    static Database* d = new Database;  // kept for the process: the runs share it
    return *d;
}

void Insert100k_ours(benchmark::State& state) {
    Database& d = database();
    if (!d.ok) return state.SkipWithError("no database");
    const std::string call = "CALL fill(" + std::to_string(kRows) + ")";
    for (auto _ : state) {
        // The clock stands still while the old rows are deleted; only the call and its commit are
        // measured.
        state.PauseTiming();
        d.empty();
        state.ResumeTiming();
        dbpp_execute_imm(&d.ca, call.c_str(), 0);
        dbpp_commit(&d.ca, 0);
        if (d.ca.sqlcode != 0) state.SkipWithError("the procedure failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void Insert100k_ref(benchmark::State& state) {
    Database& d = database();
    if (!d.ok) return state.SkipWithError("no database");
    for (auto _ : state) {
        state.PauseTiming();
        d.empty();
        state.ResumeTiming();
        // Receives the statement's number from the prepare; the executions and the final drop
        // refer to the statement by it.
        unsigned short n = 0;
        dbpp_prepare_describe_16(&d.ca, nullptr, &n, "INSERT INTO t VALUES (?, 'row ' || ?)", nullptr,
                                 nullptr, 0);
        int32_t id = 0;
        int16_t ind = 0;
        sqlda* in = alloc_sqlda(2);
        in->sqld = 2;
        // Both parameters point at the same 4-byte integer and the same indicator, where 0 means
        // not null. One assignment therefore feeds both: id = 7 inserts 7 and 'row 7'.
        for (int v = 0; v < 2; ++v) in->sqlvar[v] = {ESQL_TYPE_INT, 4, &id, &ind, {}};
        // A nonzero code, whether from the prepare or from an insert, ends the loop and is still
        // there for the check below, which comes before the commit can replace it.
        for (int i = 1; i <= kRows && d.ca.sqlcode == 0; ++i) {
            id = i;
            dbpp_execute_into(&d.ca, nullptr, &n, in, nullptr);
        }
        if (d.ca.sqlcode != 0) state.SkipWithError("an insert failed");
        dbpp_commit(&d.ca, 0);
        // Prepare, drop and descriptor handling sit inside the timed part, so this side pays for
        // them once per 100 000 rows.
        dbpp_dropstmt(&d.ca, nullptr, &n);
        free_sqlda(in);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

}  // namespace

BENCHMARK(Insert100k_ours)->Name("insert100k/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Insert100k_ref)->Name("insert100k/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
