// The runtime stand-in's database files (SQLite's pages in our pages, checksummed, optionally
// encrypted) against plain SQLite files, through the same runtime and the same statements:
// inserting a million rows, then reading them all.
#include <unistd.h>

#include <string>

#include "bench_esql_session.h"
#include "bench_ratio.h"

namespace {

// The recursion adds i + 1 while i is below 1000000, so the ids run from 1 to 1000000 without
// gaps. One statement makes all the rows, which keeps per-call overhead out of the figure.
const char kInsert[] =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
    " INSERT INTO t SELECT i, 'row ' || i || ' of the benchmark table' FROM n";
// The sum of lengths needs the name of every row, which count(*) alone would not.
const char kRead[] = "SELECT count(*), sum(length(name)) FROM t";

enum Kind { kPlainSqlite, kChecksummed, kEncrypted };

// A new, empty database of the kind with table t, connected.
bool fresh(EsqlSession& s, Kind kind) {
    const char* table = "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(60))";
    // Must come first, because it sets the s.file that everything below uses.
    s.next();
    if (kind == kPlainSqlite) {
        std::string error;
        // The plain file comes straight from the test kit, without CREATE DATABASE or its clauses.
        return testkit::make_esql_database(s.file, testkit::EsqlDbSpec{}, &error) && s.connect() &&
               s.exec(table);
    }
    // No transaction log: it is measured on its own (bench_esqllog).
    std::string clauses = "LOG OFF PAGE SIZE 4096 CHECKSUM ON DBA PASSWORD 'sql'";
    // The key must equal the one in the DBKEY connect text below, or the new database could not be
    // opened.
    if (kind == kEncrypted) clauses += " ENCRYPTED ON KEY 'bench key' ALGORITHM 'AES256'";
    return s.create(clauses, kind == kEncrypted ? ";DBKEY=bench key" : "", table);
}

void insert(benchmark::State& state, Kind kind) {
    EsqlSession s;
    for (auto _ : state) {
        state.PauseTiming();
        // The outcome is kept and tested only after timing resumes, so a failure still leaves the
        // pause and resume calls paired.
        bool made = fresh(s, kind);
        state.ResumeTiming();
        if (!made) {
            state.SkipWithError(s.message().c_str());
            break;
        }
        // COMMIT is timed with the insert, so the cost of making the rows permanent is part of the
        // result.
        if (!s.exec(kInsert) || !s.exec("COMMIT")) {
            state.SkipWithError(s.message().c_str());
            break;
        }
        state.PauseTiming();
        // The connection is closed before its file is deleted; deleting it each round keeps the
        // million-row files from piling up.
        db_string_disconnect(&s.ca, "");
        unlink(s.file.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000000);
}

void read(benchmark::State& state, Kind kind) {
    EsqlSession s;
    // One database serves all rounds; it is filled before the loop and so is not timed.
    if (!fresh(s, kind) || !s.exec(kInsert) || !s.exec("COMMIT")) {
        state.SkipWithError(s.message().c_str());
        return;
    }
    for (auto _ : state) {
        // Each round reads every page from the file again, not from the connection's cache.
        state.PauseTiming();
        // SQLite's shrink_memory makes the connection release the cache memory it can. The
        // operating system may still hold the file's pages, so a round need not reach the disk.
        s.exec("PRAGMA shrink_memory");
        state.ResumeTiming();
        if (!s.exec(kRead)) {
            state.SkipWithError(s.message().c_str());
            break;
        }
    }
    db_string_disconnect(&s.ca, "");
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000000);
}

void Insert_ours(benchmark::State& state) {
    insert(state, kChecksummed);
}
void Insert_enc(benchmark::State& state) {
    insert(state, kEncrypted);
}
void Insert_ref(benchmark::State& state) {
    insert(state, kPlainSqlite);
}
void Read_ours(benchmark::State& state) {
    read(state, kChecksummed);
}
void Read_enc(benchmark::State& state) {
    read(state, kEncrypted);
}
void Read_ref(benchmark::State& state) {
    read(state, kPlainSqlite);
}

}  // namespace

// The number of iterations is fixed because each one needs an untimed setup, which a search for a
// suitable count would repeat many times.
BENCHMARK(Insert_ours)
    ->Name("store_insert_1m_checksummed/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(Insert_ref)->Name("store_insert_1m_checksummed/ref")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Insert_enc)->Name("store_insert_1m_encrypted/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
// The plain SQLite run is registered again under the encrypted name, giving that variant its own
// reference row. The read benchmarks below do the same.
BENCHMARK(Insert_ref)->Name("store_insert_1m_encrypted/ref")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Read_ours)->Name("store_read_1m_checksummed/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Read_ref)->Name("store_read_1m_checksummed/ref")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Read_enc)->Name("store_read_1m_encrypted/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Read_ref)->Name("store_read_1m_encrypted/ref")->Unit(benchmark::kMillisecond)->Iterations(5);
