// The synchronization client connecting to its database and loading the metadata of 1,000
// published tables (SyncInfo over SyncDB, on the stand-in server), against the same catalogue rows
// read through SQLite's C API from a plain SQLite file: open, the same joins, every row and
// column read into records, close. Two reference files: the catalogue's rows alone, and the same
// rows in a file that also holds the 1,000 tables (opening it reads their definitions, as opening
// the database being synchronized must).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_sync_db.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_info.h"

namespace {

// KX_BENCH_SYNC_TABLES sets a smaller catalogue for quick runs (making 1,000 tables through the
// server takes minutes).
int tables() {
    // The variable is read once, on the first call, so the fixture, the recursive query and the
    // checks after each benchmark all work with the same count.
    static const int n = [] {
        const char* v = getenv("KX_BENCH_SYNC_TABLES");
        const int t = v ? atoi(v) : 0;
        // atoi gives 0 for text that is not a number, so an unset variable, 0, 1 and words all
        // fall back to 1000, while 50 gives 50. At least two tables means at least one foreign key
        // in the catalogue.
        return t > 1 ? t : 1000;
    }();
    return n;
}

// Holds the databases that all the benchmarks here read. The directory is declared first and so
// destroyed last, after the strings that lead to files in it.
struct Fixture {
    testkit::TempDir dir;
    std::string connect, ref, ref_with_tables;
    Fixture() {
        std::vector<std::string> statements, tables_sql;
        std::string publication = "CREATE PUBLICATION DBA.pub1 (";
        // Each table refers to the one before it, so the statements must run in ascending order.
        for (int t = 1; t <= tables(); ++t) {
            std::string sql = "CREATE TABLE DBA.t" + std::to_string(t) +
                              " (id INTEGER NOT NULL PRIMARY KEY, a INTEGER, b VARCHAR(20), c TIMESTAMP";
            // The first table has no predecessor and so no column d; t2 gets "d INTEGER REFERENCES
            // DBA.t1 (id)". The text stays without its closing parenthesis because both variants
            // below add their own.
            if (t > 1) sql += ", d INTEGER REFERENCES DBA.t" + std::to_string(t - 1) + " (id)";
            statements.push_back(sql + ")");
            // The same definition in the reference file, whose tables have no owner.
            std::string plain = sql + ");";
            // Erases one owner prefix per pass until none is left: a table from t2 on carries two,
            // in its own name and in the REFERENCES clause.
            for (size_t at; (at = plain.find("DBA.")) != std::string::npos;) plain.erase(at, 4);
            tables_sql.push_back(plain);
            publication += (t > 1 ? ", TABLE DBA.t" : "TABLE DBA.t") + std::to_string(t);
        }
        // The publication names every table and the subscription names both publication and user,
        // so these three statements come after the tables, in this order.
        statements.push_back(publication + ")");
        statements.push_back("CREATE SYNCHRONIZATION USER rem1");
        statements.push_back("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem1");
        connect = benchsync::client_database(dir, "sync.db", statements);
        make_ref(tables_sql);
    }
    // The same rows as plain SQLite tables.
    void make_ref(const std::vector<std::string>& tables_sql) {
        // Table tN has the id 700 + N. The rows of systab go in before the articles, columns, keys
        // and indexes, which are selected from it. The condition table_id > 701 leaves out t1,
        // which has neither column d nor a foreign key; 702 points at 701, and so on.
        const char* setup =
            "CREATE TABLE syssync (sync_id INTEGER PRIMARY KEY, type TEXT, publication_id INTEGER, progress "
            "INTEGER,"
            " site_name TEXT, option TEXT, server_connect TEXT, server_conn_type TEXT, last_download_time "
            "TEXT,"
            " last_upload_time TEXT, created INTEGER, log_sent INTEGER, generation_number INTEGER,"
            " extended_state TEXT, subscription_name TEXT, server_protocol INTEGER);"
            "CREATE TABLE syspublication (publication_id INTEGER PRIMARY KEY, publication_name TEXT, "
            "sync_type "
            "INTEGER);"
            "CREATE TABLE sysarticle (publication_id INTEGER, table_id INTEGER, PRIMARY KEY (publication_id, "
            "table_id));"
            "CREATE TABLE systab (table_id INTEGER PRIMARY KEY, table_name TEXT, creator INTEGER);"
            "CREATE TABLE sysuser (user_id INTEGER PRIMARY KEY, user_name TEXT);"
            "CREATE TABLE systabcol (table_id INTEGER, column_id INTEGER, column_name TEXT, domain_id "
            "INTEGER,"
            " width INTEGER, scale INTEGER, nulls TEXT, PRIMARY KEY (table_id, column_id));"
            "CREATE TABLE sysidxcol (table_id INTEGER, index_id INTEGER, column_id INTEGER, sequence INTEGER,"
            " PRIMARY KEY (table_id, index_id, column_id));"
            "CREATE TABLE sysfkey (foreign_table_id INTEGER, foreign_index_id INTEGER, primary_table_id "
            "INTEGER,"
            " PRIMARY KEY (foreign_table_id, foreign_index_id));"
            "CREATE TABLE sysidx (table_id INTEGER, index_id INTEGER, index_name TEXT, PRIMARY KEY "
            "(table_id, "
            "index_id));"
            "INSERT INTO sysuser VALUES (1, 'DBA');"
            "INSERT INTO syspublication VALUES (1, 'pub1', 0);"
            "INSERT INTO syssync (sync_id, type, publication_id, site_name, generation_number) VALUES"
            " (1, 'D', NULL, 'rem1', 0), (2, 'D', 1, 'rem1', 0);"
            "INSERT INTO systab SELECT 700 + value, 't' || value, 1 FROM generate_series(1, ?);"
            "INSERT INTO sysarticle SELECT 1, table_id FROM systab;"
            "INSERT INTO systabcol SELECT table_id, 1, 'id', 1, 4, 0, 'N' FROM systab;"
            "INSERT INTO systabcol SELECT table_id, 2, 'a', 1, 4, 0, 'Y' FROM systab;"
            "INSERT INTO systabcol SELECT table_id, 3, 'b', 9, 20, 0, 'Y' FROM systab;"
            "INSERT INTO systabcol SELECT table_id, 4, 'c', 13, 8, 0, 'Y' FROM systab;"
            "INSERT INTO systabcol SELECT table_id, 5, 'd', 1, 4, 0, 'Y' FROM systab WHERE table_id > 701;"
            "INSERT INTO sysidxcol SELECT table_id, 0, 1, 0 FROM systab;"
            "INSERT INTO sysfkey SELECT table_id, 1, table_id - 1 FROM systab WHERE table_id > 701;"
            "INSERT INTO sysidx SELECT table_id, 1, 'fk' || table_id FROM systab WHERE table_id > 701;";
        std::string sql = setup;
        // The script is run as plain text with no parameter bound, so the count is written into
        // it. The 21 characters of the placeholder give way to a recursive query that uses only
        // core SQLite; with 3 tables it yields 1, 2, 3 and so the ids 701 to 703.
        sql.replace(sql.find("generate_series(1, ?)"), 21,
                    "(WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < " +
                        std::to_string(tables()) + ") SELECT value FROM n)");
        ref = benchsync::reference_database(dir, "ref.sqlite", sql);
        std::string with_tables;
        for (const std::string& t : tables_sql) with_tables += t;
        ref_with_tables = benchsync::reference_database(dir, "ref_tables.sqlite", with_tables + sql);
    }
};

// Built on the first call and kept until the program ends. The benchmarks call it before their
// timed loop, so making the databases is not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void Ours(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string& connect = f.connect;
    VerbosityInfo verbosity = 0;
    size_t articles = 0;
    // The object is made and destroyed inside the loop, so each iteration pays for connecting,
    // loading and tearing down.
    for (auto _ : state) {
        SyncInfo info(&verbosity, nullptr, nullptr);
        if (!info.Initialize(connect.c_str()) || !info.LoadSyncInfo()) std::abort();
        articles = info.article_count();
    }
    SyncStringTranslator::SetDBCharset(nullptr);
    // A load that found fewer tables would look fast, so a wrong count ends the program instead of
    // giving a figure.
    if (articles != static_cast<size_t>(tables())) std::abort();
    state.counters["tables"] = static_cast<double>(articles);
}

// One row of the third query; nullable and key are the 0 or 1 of SQL comparisons.
struct RefColumn {
    uint32_t pub, table;
    std::string name;
    int domain, width, scale, nullable, key;
};

// The file is chosen by a pointer to member because the benchmarks are registered before the
// fixture exists.
void Ref(benchmark::State& state, const std::string Fixture::*file) {
    Fixture& f = fixture();
    // The position of a query decides how its rows are stored below: 1 is the table list, 2 the
    // columns, 0 and 3 go to plain texts. In the third, the index condition stands in the ON
    // clause; in a WHERE it would drop the columns outside the primary key.
    const char* const queries[] = {
        "SELECT s.sync_id, s.publication_id, s.progress, s.site_name, s.option, s.server_connect,"
        " s.server_conn_type, IFNULL(s.last_download_time, '1900-01-01'), s.last_upload_time, s.created,"
        " s.log_sent, s.generation_number, s.extended_state, s.subscription_name, s.server_protocol,"
        " p.publication_name, p.sync_type FROM syssync s LEFT JOIN syspublication p"
        " ON p.publication_id = s.publication_id WHERE s.type = 'D'"
        " ORDER BY (s.site_name IS NOT NULL), s.publication_id, s.site_name",
        "SELECT t.table_id, t.table_name, u.user_name FROM sysarticle a JOIN systab t ON t.table_id = "
        "a.table_id"
        " JOIN sysuser u ON u.user_id = t.creator ORDER BY t.table_id",
        "SELECT a.publication_id, c.table_id, c.column_name, c.domain_id, c.width, c.scale,"
        " c.nulls = 'Y', ic.sequence IS NOT NULL FROM sysarticle a JOIN systabcol c ON c.table_id = "
        "a.table_id"
        " LEFT JOIN sysidxcol ic ON ic.table_id = c.table_id AND ic.column_id = c.column_id AND ic.index_id "
        "= 0"
        " ORDER BY a.publication_id, c.table_id, c.column_id",
        "SELECT f.foreign_table_id, f.foreign_index_id, f.primary_table_id, i.index_name FROM sysarticle a"
        " JOIN sysfkey f ON f.foreign_table_id = a.table_id LEFT JOIN sysidx i ON i.table_id = "
        "f.foreign_table_id"
        " AND i.index_id = f.foreign_index_id ORDER BY a.table_id, f.foreign_index_id",
    };
    size_t tables_read = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // Without the create flag a missing file is an error, not a new empty database.
        if (sqlite3_open_v2((f.*file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            std::abort();
        // The records live inside the loop, so allocating and freeing them counts, as it does for
        // the SyncInfo object.
        std::vector<std::string> texts;
        std::vector<RefColumn> columns;
        std::vector<std::pair<uint32_t, std::string>> table_list;
        for (int q = 0; q < 4; ++q) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, queries[q], -1, &st, nullptr) != SQLITE_OK) std::abort();
            while (sqlite3_step(st) == SQLITE_ROW) {
                const int n = sqlite3_column_count(st);
                if (q == 1) {
                    // SQLite's text pointer is valid only until the next step, so the name is
                    // copied at once.
                    table_list.emplace_back(static_cast<uint32_t>(sqlite3_column_int(st, 0)),
                                            reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
                } else if (q == 2) {
                    RefColumn c;
                    c.pub = static_cast<uint32_t>(sqlite3_column_int(st, 0));
                    c.table = static_cast<uint32_t>(sqlite3_column_int(st, 1));
                    c.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
                    c.domain = sqlite3_column_int(st, 3);
                    c.width = sqlite3_column_int(st, 4);
                    c.scale = sqlite3_column_int(st, 5);
                    c.nullable = sqlite3_column_int(st, 6);
                    c.key = sqlite3_column_int(st, 7);
                    columns.push_back(std::move(c));
                } else {
                    // Numbers are converted to text and NULL columns give no entry: the
                    // subscription row without a publication adds four strings, '1', 'rem1',
                    // '1900-01-01' and '0'.
                    for (int i = 0; i < n; ++i)
                        if (const unsigned char* t = sqlite3_column_text(st, i))
                            texts.emplace_back(reinterpret_cast<const char*>(t));
                }
            }
            // A connection with an unfinalized statement refuses to close, so this comes before
            // sqlite3_close.
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        // The list dies with the iteration; only its size is kept for the check after the loop.
        tables_read = table_list.size();
        benchmark::DoNotOptimize(columns.data());
    }
    if (tables_read != static_cast<size_t>(tables())) std::abort();
    state.counters["tables"] = static_cast<double>(tables_read);
}

}  // namespace

BENCHMARK(Ours)->Name("sync_connect_and_load_1k_tables/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ref, catalogue_file, &Fixture::ref)
    ->Name("sync_connect_and_load_1k_tables/ref")
    ->Unit(benchmark::kMillisecond);
// The same measurement again under a second name, so that each reference file has an "ours" with
// the same prefix.
BENCHMARK(Ours)->Name("sync_connect_and_load_1k_tables_file_with_tables/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ref, file_with_tables, &Fixture::ref_with_tables)
    ->Name("sync_connect_and_load_1k_tables_file_with_tables/ref")
    ->Unit(benchmark::kMillisecond);
