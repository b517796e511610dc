// The connection layers against SQLite used directly on the same file:
// - fetch1m: one million rows of mixed types through the cursor layer (row by row, and wide
//   fetches of 100 rows) against a sqlite3_step loop reading every column as text;
// - longvalue/N: a value of N MiB put through connection variables and read back in pieces of
//   24576 bytes, against SQLite's incremental blob writes and reads of the same pieces;
// - validate200: DBValidate of a 200-table database against one PRAGMA integrity_check.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "dbtools/admin/validate.h"
#include "dbtools/support/cursor_state.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

// Runs fetching, long-value copying and validation through the dbtools layers, then the same jobs
// through plain SQLite calls. One Files object, made on first use, builds the databases that all
// benchmarks share. The "ours" bodies for fetching and long values get a cursor state from connect
// and give it back with FiniCursorState; validation takes a connection string instead. The
// long-value runs change their destination table, so each iteration empties it first. The callback
// here returns 0 and prints nothing, which keeps output out of the timings.
short quiet(const char*) {
    return 0;
}

// Holds the paths of four databases: the million rows, the 200 small tables, and the source and
// destination of the long value. dir is declared first because the paths are made from it.
struct Files {
    testkit::TempDir dir;
    std::string rows, tables, blobs, blobs2;
    Files() {
        std::string error;
        testkit::EsqlDbSpec spec;
        rows = dir.file("rows.db");
        tables = dir.file("tables.db");
        blobs = dir.file("blobs.db");
        blobs2 = dir.file("blobs2.db");
        testkit::make_esql_database(rows, spec, &error);
        // The recursive query counts i from 1 to 1,000,000. Row 25 becomes 'name 25', 31.25,
        // '2024-01-15' and four bytes; 10 + i % 20 stays within 10 to 29, so the day always has
        // two digits and is valid.
        testkit::esql_db_exec(
            rows,
            "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(40), amount DOUBLE, "
            "day DATE, flag BINARY(4));"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000) "
            "INSERT INTO t SELECT i, 'name ' || i, i * 1.25, '2024-01-' || (10 + i % 20), "
            "x'01020304' FROM c;",
            &error);
        testkit::make_esql_database(tables, spec, &error);
        std::string ddl;
        for (int i = 0; i < 200; ++i) {
            char one[320];
            // With a three-digit i the text is about 210 characters, so it fits the 320 bytes. A
            // longer statement would be cut by snprintf, so the buffer must grow with it.
            snprintf(one, sizeof one,
                     "CREATE TABLE t%d (k INTEGER PRIMARY KEY, v VARCHAR(20));CREATE INDEX t%d_v ON t%d (v);"
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100) "
                     "INSERT INTO t%d SELECT i, 'v' || i FROM c;",
                     i, i, i, i);
            ddl += one;
        }
        testkit::esql_db_exec(tables, ddl, &error);
        testkit::make_esql_database(blobs, spec, &error);
        testkit::esql_db_exec(blobs, "CREATE TABLE src (id INTEGER PRIMARY KEY, v LONG VARCHAR);", &error);
        // The copy goes to another database, as a reload does.
        testkit::make_esql_database(blobs2, spec, &error);
        testkit::esql_db_exec(blobs2, "CREATE TABLE dst (id INTEGER PRIMARY KEY, v LONG VARCHAR);", &error);
    }
};

// The first call builds all four databases, which takes a while, so the benchmarks call it before
// their timing loops.
Files& files() {
    static Files f;
    return f;
}

// The state returned belongs to the caller, who ends it with FiniCursorState. The braces set the
// fields of parms not assigned here to zero.
a_cursor_state* connect(const std::string& file) {
    an_unload_db parms{};
    parms.error_callback = quiet;
    parms.message_callback = quiet;
    std::string c = "UID=DBA;PWD=sql;DBF=" + file;
    return InitCursorState(&parms, nullptr, c.c_str(), 0);
}

void Fetch1M_ours(benchmark::State& state) {
    a_cursor_state* s = connect(files().rows);
    for (auto _ : state) {
        size_t bytes = 0;
        OpenCursor(s, CURSOR_TEMP, "SELECT id, name, amount, day, flag FROM t", 0);
        // The first two bytes of a field are read as a 16-bit length, so each field is touched
        // once. Columns count from 0 here, whereas GetData below asks for the second column as 2.
        while (NextRow(s, CURSOR_TEMP))
            for (unsigned c = 0; c < 5; ++c) bytes += *static_cast<uint16_t*>(VCField(s, CURSOR_TEMP, c));
        CloseCursor(s, CURSOR_TEMP);
        benchmark::DoNotOptimize(bytes);
    }
    FiniCursorState(s);
}

void Fetch1MWide_ours(benchmark::State& state) {
    a_cursor_state* s = connect(files().rows);
    for (auto _ : state) {
        size_t bytes = 0;
        OpenCursor(s, CURSOR_TABLEDATA, "SELECT id, name, amount, day, flag FROM t", 0);
        // The third argument is 1 for the first fetch after opening and 0 for the following ones.
        int n = WideFetch(s, CURSOR_TABLEDATA, 1, 100);
        while (n != 0) {
            sqlda* d = CursorDescriptor(s, CURSOR_TABLEDATA);
            // A negative result also stands for fetched rows: -37 means 37 rows to read. Only 0
            // ends the loop.
            int rows = n < 0 ? -n : n;
            // The descriptor holds the rows one after another with five entries each, so 100 rows
            // take entries 0 to 499.
            for (int i = 0; i < rows * 5; ++i) bytes += static_cast<size_t>(d->sqlvar[i].sqllen);
            n = WideFetch(s, CURSOR_TABLEDATA, 0, 100);
        }
        CloseCursor(s, CURSOR_TABLEDATA);
        benchmark::DoNotOptimize(bytes);
    }
    FiniCursorState(s);
}

void Fetch1M_ref(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(files().rows.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (auto _ : state) {
        size_t bytes = 0;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, name, amount, day, flag FROM t", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            for (int c = 0; c < 5; ++c) {
                // The binary column is read as a blob, the others as text. The length is asked for
                // after the conversion, so it is that of the converted text.
                const unsigned char* t = c == 4
                                             ? static_cast<const unsigned char*>(sqlite3_column_blob(st, c))
                                             : sqlite3_column_text(st, c);
                benchmark::DoNotOptimize(t);
                bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
            }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_close(db);
}

constexpr int kPiece = 24576;

void LongValue_ours(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    std::string value(size, 'q');
    {
        // Stores the source value before the cursor connections open and outside the timing.
        // REPLACE lets the run for the next size overwrite row 1.
        sqlite3* db = nullptr;
        sqlite3_open(files().blobs.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO src VALUES (1, ?)", -1, &st, nullptr);
        // SQLITE_STATIC means SQLite makes no copy, so value must stay unchanged until the
        // statement has run.
        sqlite3_bind_text(st, 1, value.data(), static_cast<int>(size), SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    a_cursor_state* src = connect(files().blobs);
    a_cursor_state* dst = connect(files().blobs2);
    std::vector<char> piece(kPiece + 2);
    for (auto _ : state) {
        // Put: the value travels from the source's row into the destination's insert cursor.
        OpenCursor(src, CURSOR_TABLEDATA, "SELECT id, v FROM src", 0);
        // The source must stand on its row before WidePut, which takes the value from that cursor.
        NextRow(src, CURSOR_TABLEDATA);
        ExecImmediate(dst, "DELETE FROM dst");
        OpenCursor(dst, CURSOR_TABLEDATA, "INSERT INTO dst (id, v) VALUES (?, ?)", 0);
        WidePut(dst, src, CURSOR_TABLEDATA, 0, 2, 1, -1);
        // The insert cursor is closed before the commit, and its slot is then used again for
        // reading back.
        CloseCursor(dst, CURSOR_TABLEDATA);
        DoCommit(dst);
        CloseCursor(src, CURSOR_TABLEDATA);
        // Fetch in pieces.
        OpenCursor(dst, CURSOR_TABLEDATA, "SELECT id, v FROM dst", 0);
        NextRow(dst, CURSOR_TABLEDATA);
        size_t got = 0;
        // Each reply is a 16-bit length followed by that many bytes, hence the 2 extra bytes of
        // room. The offset moves on by the length received, and a length of 0 or a false result
        // ends the loop.
        for (unsigned off = 0; GetData(dst, CURSOR_TABLEDATA, 2, off, piece.data(), kPiece + 2);) {
            uint16_t n;
            memcpy(&n, piece.data(), 2);
            if (!n) break;
            got += n;
            off += n;
        }
        CloseCursor(dst, CURSOR_TABLEDATA);
        if (got != size) state.SkipWithError("value lost");
    }
    // Times 2 because each iteration both writes and reads the value.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
    FiniCursorState(dst);
    FiniCursorState(src);
}

void LongValue_ref(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    std::string value(size, 'q');
    sqlite3* db = nullptr;
    sqlite3_open(files().blobs2.c_str(), &db);
    std::vector<char> piece(kPiece);
    for (auto _ : state) {
        sqlite3_exec(db, "DELETE FROM dst", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        // Incremental blob writes cannot change a value's length, so the row is first created with
        // zeros at full size.
        sqlite3_prepare_v2(db, "INSERT INTO dst VALUES (1, zeroblob(?))", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(size));
        sqlite3_step(st);
        sqlite3_finalize(st);
        sqlite3_blob* b = nullptr;
        sqlite3_blob_open(db, "main", "dst", "v", 1, 1, &b);
        // For 4 MiB this makes 171 pieces: 170 of 24,576 bytes and a last one of 16,384.
        for (size_t off = 0; off < size; off += kPiece) {
            int n = static_cast<int>(size - off < static_cast<size_t>(kPiece) ? size - off : kPiece);
            sqlite3_blob_write(b, value.data() + off, n, static_cast<int>(off));
        }
        // No transaction was begun, so the written pieces are committed when this handle closes.
        sqlite3_blob_close(b);
        sqlite3_blob_open(db, "main", "dst", "v", 1, 0, &b);
        for (size_t off = 0; off < size; off += kPiece) {
            int n = static_cast<int>(size - off < static_cast<size_t>(kPiece) ? size - off : kPiece);
            sqlite3_blob_read(b, piece.data(), n, static_cast<int>(off));
        }
        sqlite3_blob_close(b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
    sqlite3_close(db);
}

void Validate200_ours(benchmark::State& state) {
    // Must outlive the loop, because p.connectparms points into this string.
    std::string c = "UID=DBA;PWD=sql;DBF=" + files().tables;
    a_validate_parms p{};
    p.version = 17008;
    p.errorrtn = quiet;
    p.msgrtn = quiet;
    p.statusrtn = quiet;
    p.connectparms = c.c_str();
    p.flags = VALIDATE_FLAG_QUIET;
    for (auto _ : state)
        if (ValidateDatabase(&p) != 0) state.SkipWithError("validation failed");
}

void Validate200_ref(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(files().tables.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The connection is reused across iterations, and without a callback the rows of the result
    // are dropped.
    for (auto _ : state) sqlite3_exec(db, "PRAGMA integrity_check", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace

BENCHMARK(Fetch1M_ours)->Name("fetch1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Fetch1MWide_ours)->Name("fetch1m/ours_wide")->Unit(benchmark::kMillisecond);
BENCHMARK(Fetch1M_ref)->Name("fetch1m/ref")->Unit(benchmark::kMillisecond);
// The arguments are sizes in MiB; the bodies shift them left by 20 to get bytes.
BENCHMARK(LongValue_ours)->Name("longvalue/ours")->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(LongValue_ref)->Name("longvalue/ref")->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Validate200_ours)->Name("validate200/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Validate200_ref)->Name("validate200/ref")->Unit(benchmark::kMillisecond);
