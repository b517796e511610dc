// Rows fetched through the runtime as the tools fetch them (a cursor over a table, one row a fetch
// into an integer and a text host variable), against the engine alone stepping the same query and
// copying each row's values out. Once where the client and the database share their character set
// (nothing converts) and once where a UTF-8 client reads a windows-1252 database, against the engine
// with ICU converting each text.
#include <sqlite3.h>
#include <string.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_ratio.h"
#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

constexpr int kRows = 200000;

// The fixture: kRows rows of (id, a text of about 40 bytes); in the database of windows-1252 each
// text holds two é (one byte each there).
std::string fixture(testkit::TempDir& dir, bool w1252) {
    const std::string file = dir.file(w1252 ? "w1252.db" : "utf8.db");
    testkit::EsqlDbSpec spec;
    spec.char_set = w1252 ? "windows-1252" : "UTF-8";
    spec.collation_label = spec.collation_name = w1252 ? "1252LATIN1" : "UCA";
    std::string error;
    const std::string e = w1252 ? "CAST(x'E9' AS TEXT)" : "'\xc3\xa9'";
    if (!testkit::make_esql_database(file, spec, &error) ||
        !testkit::esql_db_exec(file,
                               "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(60));"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                   std::to_string(kRows) +
                                   ") INSERT INTO t SELECT i, 'row ' || i || ' of the caf' || " + e +
                                   " || ' table, r' || " + e + " || 'sum' FROM n;",
                               &error))
        return std::string();
    return file;
}

void Ours(benchmark::State& state, bool w1252) {
    testkit::TempDir dir;
    const std::string file = fixture(dir, w1252);
    _sqlca ca{};
    db_init(&ca);
    if (file.empty() || db_string_connect(&ca, ("UID=DBA;PWD=sql;CS=UTF-8;DBF=" + file).c_str()) != 1) {
        state.SkipWithError("no database");
        db_fini(&ca);
        return;
    }
    unsigned short stmt = 0;
    dbpp_prepare_describe_16(&ca, nullptr, &stmt, "SELECT id, name FROM t", nullptr, nullptr, 0);
    dbpp_declare(&ca, "c", nullptr, &stmt, 0);
    int32_t id = 0;
    char name[200];
    short ind = 0;
    sqlda* out = alloc_sqlda(2);
    out->sqld = 2;
    out->sqlvar[0].sqltype = ESQL_TYPE_INT;
    out->sqlvar[0].sqllen = 4;
    out->sqlvar[0].sqldata = &id;
    out->sqlvar[1].sqltype = ESQL_TYPE_STRING | 1;
    out->sqlvar[1].sqllen = sizeof name;
    out->sqlvar[1].sqldata = name;
    out->sqlvar[1].sqlind = &ind;
    int64_t rows = 0;
    for (auto _ : state) {
        dbpp_open(&ca, "c", nullptr, 0, 0);
        for (;;) {
            dbpp_fetch(&ca, "c", DB_FETCH_RELATIVE, 1, out, 1, 0);
            if (ca.sqlcode != 0) break;
            ++rows;
        }
        if (ca.sqlcode != SQLE_NOTFOUND) state.SkipWithError("fetch failed");
        dbpp_close(&ca, "c");
    }
    // A text of the windows-1252 database reads as UTF-8.
    if (w1252 && !strstr(name, "caf\xc3\xa9")) state.SkipWithError("not converted");
    free_sqlda(out);
    dbpp_dropstmt(&ca, nullptr, &stmt);
    db_fini(&ca);
    state.SetItemsProcessed(rows);
}

void Ref(benchmark::State& state, bool w1252) {
    testkit::TempDir dir;
    const std::string file = fixture(dir, w1252);
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    UErrorCode e = U_ZERO_ERROR;
    UConverter* from = w1252 ? ucnv_open("windows-1252", &e) : nullptr;
    UConverter* to = w1252 ? ucnv_open("UTF-8", &e) : nullptr;
    if (file.empty() || U_FAILURE(e) || sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT id, name FROM t", -1, &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError("no database");
        sqlite3_close(db);
        return;
    }
    int32_t id = 0;
    char name[200];
    int64_t rows = 0;
    for (auto _ : state) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            id = sqlite3_column_int(stmt, 0);
            const char* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
            const int n = sqlite3_column_bytes(stmt, 1);
            if (w1252) {
                char* target = name;
                const char* source = t;
                UErrorCode err = U_ZERO_ERROR;
                ucnv_convertEx(to, from, &target, name + sizeof name - 1, &source, t + n, nullptr, nullptr,
                               nullptr, nullptr, true, true, &err);
                *target = 0;
            } else {
                memcpy(name, t, size_t(n));
                name[n] = 0;
            }
            ++rows;
        }
        sqlite3_reset(stmt);
    }
    benchmark::DoNotOptimize(id);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    ucnv_close(from);
    ucnv_close(to);
    state.SetItemsProcessed(rows);
}

}  // namespace

BENCHMARK_CAPTURE(Ours, same_set, false)->Name("sql_fetch_200k_rows/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ref, same_set, false)->Name("sql_fetch_200k_rows/ref")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, converted, true)
    ->Name("sql_fetch_200k_rows_converted/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ref, converted, true)
    ->Name("sql_fetch_200k_rows_converted/ref")
    ->Unit(benchmark::kMillisecond);
