// The stand-in server's reading of a statement (parse, print) and the engine's run of it, against
// the engine alone preparing and running the printed text: a catalogue query and a one-row insert,
// with the tree read anew each time and taken from the cache by text.
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "printer.h"
#include "tree.h"

namespace {

const char kCatalogue[] =
    "SELECT t.table_name, c.column_name, IF c.nulls = 'Y' THEN 1 ELSE 0 ENDIF AS nullable "
    "FROM DBA.systab t JOIN DBA.syscol c ON c.table_id = t.table_id "
    "WHERE t.table_name LIKE 'sales%' || '' ORDER BY t.table_name, c.column_id";
const char kInsert[] = "INSERT INTO DBA.t (id, name) ON EXISTING UPDATE VALUES (1, 'one row')";

sqlite3* database() {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    sqlite3_db_config(db, SQLITE_DBCONFIG_MAINDBNAME, "SYS");  // as the server names its main database
    const char* setup =
        "CREATE TABLE systab (table_id INTEGER PRIMARY KEY, table_name TEXT);"
        "CREATE TABLE syscol (table_id INTEGER, column_id INTEGER, column_name TEXT, nulls TEXT);"
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
        " INSERT INTO systab SELECT i, 'sales' || i FROM n;"
        "INSERT INTO syscol SELECT table_id, k, 'c' || k, 'Y' FROM systab, (SELECT 1 k UNION SELECT 2 UNION "
        "SELECT 3);";
    // The concatenation the printer writes is the server's own function; the engine's operator
    // stands in for it here, so that both sides run the same plan.
    sqlite3_create_function(
        db, "kx_concat", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int argc, sqlite3_value** argv) {
            std::string out;
            for (int i = 0; i < argc; ++i)
                if (const unsigned char* t = sqlite3_value_text(argv[i]))
                    out += reinterpret_cast<const char*>(t);
            sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
        },
        nullptr, nullptr);
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return db;
}

// A table named with its owner is found as the server finds the first user's: by its name.
esqlrt::sql::PrintContext schema(sqlite3* db) {
    esqlrt::sql::PrintContext context;
    context.table = [](const std::string&, const std::string& name, bool, std::string* stored, int32_t*,
                       std::string*) {
        *stored = name;
        return true;
    };
    // ON EXISTING asks for the table's key, as the server asks its engine once for each version of
    // its schema.
    context.table_columns = [db](const std::string& stored, bool,
                                 std::vector<esqlrt::sql::TableColumn>* columns, int32_t*, std::string*) {
        static std::vector<esqlrt::sql::TableColumn> kept;
        if (!kept.empty()) {
            *columns = kept;
            return true;
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid", -1, &stmt,
                               nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(stmt, 1, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            columns->push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                sqlite3_column_int(stmt, 1) > 0});
        sqlite3_finalize(stmt);
        kept = *columns;
        return !columns->empty();
    };
    return context;
}

// As the server prints a statement: once for every connection, or again with the schema when the
// statement needs it.
bool print(sqlite3* db, const esqlrt::sql::Tree& tree, bool cached, std::string* sql) {
    esqlrt::sql::PrintError error;
    if (!tree.root) return false;
    if (cached && esqlrt::sql::print_once(tree, sql, &error)) return true;
    if (cached && !error.needs_schema) return false;
    const esqlrt::sql::PrintContext context = schema(db);
    error = esqlrt::sql::PrintError();
    return cached ? esqlrt::sql::print_cached(tree, context, sql, &error)
                  : esqlrt::sql::print(*tree.root, context, sql, &error);
}

std::string printed(sqlite3* db, const char* text) {
    std::string sql;
    if (!print(db, *esqlrt::sql::parse(text), false, &sql)) std::abort();
    return sql;
}

void run(sqlite3* db, const std::string& sql, benchmark::State& state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        return;
    }
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    benchmark::DoNotOptimize(rows);
    sqlite3_finalize(stmt);
}

template <bool Cached>
void Ours(benchmark::State& state, const char* text) {
    sqlite3* db = database();
    for (auto _ : state) {
        auto tree = Cached ? esqlrt::sql::parse_cached(text) : esqlrt::sql::parse(text);
        std::string sql;
        if (!print(db, *tree, Cached, &sql)) {
            state.SkipWithError("not read");
            break;
        }
        run(db, sql, state);
    }
    sqlite3_close(db);
}

void Uncached(benchmark::State& state, const char* text) {
    Ours<false>(state, text);
}
void Cached(benchmark::State& state, const char* text) {
    Ours<true>(state, text);
}

void Ref(benchmark::State& state, const char* text) {
    sqlite3* db = database();
    const std::string sql = printed(db, text);
    for (auto _ : state) run(db, sql, state);
    sqlite3_close(db);
}

}  // namespace

BENCHMARK_CAPTURE(Uncached, catalogue, kCatalogue)->Name("sql_catalogue_query_uncached/ours");
BENCHMARK_CAPTURE(Ref, catalogue, kCatalogue)->Name("sql_catalogue_query_uncached/ref");
BENCHMARK_CAPTURE(Cached, catalogue, kCatalogue)->Name("sql_catalogue_query_cached/ours");
BENCHMARK_CAPTURE(Ref, catalogue, kCatalogue)->Name("sql_catalogue_query_cached/ref");
BENCHMARK_CAPTURE(Uncached, insert, kInsert)->Name("sql_one_row_insert_uncached/ours");
BENCHMARK_CAPTURE(Ref, insert, kInsert)->Name("sql_one_row_insert_uncached/ref");
BENCHMARK_CAPTURE(Cached, insert, kInsert)->Name("sql_one_row_insert_cached/ours");
BENCHMARK_CAPTURE(Ref, insert, kInsert)->Name("sql_one_row_insert_cached/ref");
