// A million DECIMAL(20,2) values summed through the runtime (exactly, as the server sums them),
// against the engine alone summing the same values held as integers of cents, on files of the
// same kind. The rows are written once, before the timing.
#include <sqlite3.h>
#include <string.h>

#include <string>

#include "bench_esql_rows.h"
#include "bench_ratio.h"
#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

constexpr int kRows = 1000000;

// Row i's value in cents: up to 9,999,999.99, so that the reference's sum fits 64 bits.
int64_t cents(int i) {
    return (static_cast<int64_t>(i) * 7919) % 1000000000;
}

std::string decimal_text(int64_t c) {
    std::string frac = std::to_string(c % 100);
    return std::to_string(c / 100) + "." + (frac.size() < 2 ? "0" : "") + frac;
}

// A sum's text as cents (the server gives a whole sum without its fraction); -1 when it is no such
// number.
int64_t cents_of(const std::string& text) {
    const size_t point = text.find('.');
    std::string frac = point == std::string::npos ? "" : text.substr(point + 1);
    if (frac.size() > 2) return -1;
    frac.append(2 - frac.size(), '0');
    return std::stoll(text.substr(0, point)) * 100 + std::stoll(frac);
}

// The expected sum, as both sides give it.
int64_t total_cents() {
    int64_t t = 0;
    for (int i = 1; i <= kRows; ++i) t += cents(i);
    return t;
}

void Ours(benchmark::State& state) {
    testkit::TempDir dir;
    const std::string file = dir.file("ours.db");
    _sqlca ca{};
    unsigned short insert = 0;
    bool ready =
        esql_prepared_table(&ca, file, "CREATE TABLE t (id INTEGER PRIMARY KEY, amount DECIMAL(20,2))",
                            "INSERT INTO t (id, amount) VALUES (:id, :amount)", &insert);
    {
        EsqlIdTextRow row;
        for (int i = 1; ready && i <= kRows; ++i) {
            row.execute(&ca, &insert, i, decimal_text(cents(i)));
            ready = ca.sqlcode == 0;
        }
    }
    if (ready) dbpp_commit(&ca, 0);
    ready = ready && ca.sqlcode == 0;
    const int64_t want = total_cents();
    unsigned short sum = 0;
    if (ready) {
        dbpp_prepare_describe_16(&ca, nullptr, &sum, "SELECT sum(amount) FROM t", nullptr, nullptr, 0);
        ready = ca.sqlcode == 0;
    }
    for (auto _ : state) {
        if (!ready) {
            state.SkipWithError("no database");
            break;
        }
        char out[64] = {};
        sqlda* o = alloc_sqlda(1);
        o->sqld = 1;
        o->sqlvar[0].sqltype = ESQL_TYPE_STRING;
        o->sqlvar[0].sqllen = sizeof out;
        o->sqlvar[0].sqldata = out;
        dbpp_execute_into(&ca, nullptr, &sum, nullptr, o);
        free_sqlda(o);
        if (ca.sqlcode != 0 || cents_of(out) != want) {
            state.SkipWithError(("wrong sum: " + std::string(out)).c_str());
            break;
        }
    }
    db_fini(&ca);
    state.SetItemsProcessed(state.iterations() * kRows);
}

void Ref(benchmark::State& state) {
    testkit::TempDir dir;
    const std::string file = dir.file("ref.db");
    std::string error;
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    bool ready = testkit::make_esql_database(file, testkit::EsqlDbSpec{}, &error) &&
                 sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                 sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, cents INTEGER); BEGIN", nullptr,
                              nullptr, nullptr) == SQLITE_OK &&
                 sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2)", -1, &stmt, nullptr) == SQLITE_OK;
    for (int i = 1; ready && i <= kRows; ++i) {
        sqlite3_bind_int(stmt, 1, i);
        sqlite3_bind_int64(stmt, 2, cents(i));
        ready = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    ready = ready && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    const int64_t want = total_cents();
    for (auto _ : state) {
        if (!ready) {
            state.SkipWithError("no database");
            break;
        }
        sqlite3_stmt* sum = nullptr;
        const bool ok = sqlite3_prepare_v2(db, "SELECT sum(cents) FROM t", -1, &sum, nullptr) == SQLITE_OK &&
                        sqlite3_step(sum) == SQLITE_ROW && sqlite3_column_int64(sum, 0) == want;
        sqlite3_finalize(sum);
        if (!ok) {
            state.SkipWithError("wrong sum");
            break;
        }
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(Ours)->Name("sql_sum_million_decimals/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Ref)->Name("sql_sum_million_decimals/ref")->Unit(benchmark::kMillisecond);
