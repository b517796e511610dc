// Rows inserted through the runtime as the tools insert them (one statement prepared, executed once
// per row with its host values; one commit, or one per row), against the engine alone preparing the
// same insert once and binding, stepping and resetting it per row, on a file of the same kind.
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_esql_rows.h"
#include "bench_ratio.h"
#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

constexpr int kRows = 1000000;
// The other shape of the work: each row a transaction of its own (a commit checks nothing twice).
constexpr int kCommittedRows = 100000;

std::string row_name(int i) {
    return "row " + std::to_string(i) + " of the benchmark table";
}

// rows rows inserted; each_commit: a commit after every row, else one at the end.
void Ours(benchmark::State& state, int rows, bool each_commit) {
    testkit::TempDir dir;
    int serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = dir.file("ours" + std::to_string(++serial) + ".db");
        _sqlca ca{};
        unsigned short number = 0;
        const bool ready =
            esql_prepared_table(&ca, file, "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(60))",
                                "INSERT INTO t (id, name) VALUES (:id, :name)", &number);
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("no database");
            db_fini(&ca);
            break;
        }
        {
            EsqlIdTextRow row;
            for (int i = 1; i <= rows && ca.sqlcode == 0; ++i) {
                row.execute(&ca, &number, i, row_name(i));
                if (each_commit && ca.sqlcode == 0) dbpp_commit(&ca, 0);
            }
        }
        if (ca.sqlcode == 0) dbpp_commit(&ca, 0);
        if (ca.sqlcode != 0) state.SkipWithError("insert failed");
        state.PauseTiming();
        dbpp_dropstmt(&ca, nullptr, &number);
        db_fini(&ca);
        unlink(file.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

void Ref(benchmark::State& state, int rows, bool each_commit) {
    testkit::TempDir dir;
    int serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = dir.file("ref" + std::to_string(++serial) + ".db");
        std::string error;
        sqlite3* db = nullptr;
        sqlite3_stmt* stmt = nullptr;
        bool ready = testkit::make_esql_database(file, testkit::EsqlDbSpec{}, &error) &&
                     sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                     sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(60))", nullptr,
                                  nullptr, nullptr) == SQLITE_OK &&
                     sqlite3_prepare_v2(db, "INSERT INTO t (id, name) VALUES (?1, ?2)", -1, &stmt, nullptr) ==
                         SQLITE_OK;
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("no database");
            sqlite3_close(db);
            break;
        }
        // Without BEGIN each row commits by itself.
        bool ok = each_commit || sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (int i = 1; i <= rows && ok; ++i) {
            const std::string text = row_name(i);
            sqlite3_bind_int(stmt, 1, i);
            sqlite3_bind_text(stmt, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(stmt) == SQLITE_DONE;
            sqlite3_reset(stmt);
        }
        ok = ok && (each_commit || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
        if (!ok) state.SkipWithError(sqlite3_errmsg(db));
        state.PauseTiming();
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        unlink(file.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace

BENCHMARK_CAPTURE(Ours, million, kRows, false)
    ->Name("sql_million_row_insert/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(Ref, million, kRows, false)
    ->Name("sql_million_row_insert/ref")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(Ours, commits, kCommittedRows, true)
    ->Name("sql_100k_one_row_commits/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(Ref, commits, kCommittedRows, true)
    ->Name("sql_100k_one_row_commits/ref")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
