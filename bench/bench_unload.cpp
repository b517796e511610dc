// The unload of a table's rows into its data file:
// - unload1m: one million rows fetched through the connection layer and written as data-file
//   text, against the sqlite3 shell writing the same table as CSV (`sqlite3 -csv`);
// - compressed: the same unload compressed, against the plain unload followed by `gzip -6`;
// - escape: the data-file escaping of clean text, against memcpy of the same bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "dbtools/support/cursor_state.h"
#include "dbtools/unload/data_unload.h"
#include "dbtools/unload/unload_info.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"
#include "utils/ut_exit.h"

namespace {

// Times table unloads and text escaping, each against an outside tool or a plain copy. The unload
// benchmarks share one database, made on first use by fixture(), and drive it through an Unloader,
// which keeps a connection open and writes the same data file again on each once() call. The
// escape pair needs no database: it cuts clean_text() into pieces and gathers them in a Sink. This
// callback returns 0 and drops its text, so the unload's messages add no output to the timings.
short quiet(const char*) {
    return 0;
}

// The rows come from one recursive query, so their content is fixed: row 1000 holds 'name 1000',
// 1250 and 'a note of plain text 23', since 1000 % 977 is 23.
struct Fixture {
    testkit::TempDir dir;
    std::string db, data, table_id;
    Fixture() {
        std::string error;
        db = dir.file("rows.db");
        data = dir.file("data");
        mkdir(data.c_str(), 0700);
        testkit::make_esql_database(db, testkit::EsqlDbSpec(), &error);
        testkit::esql_db_exec(
            db,
            "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(40), amount DOUBLE, "
            "note VARCHAR(60));"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000) "
            "INSERT INTO t SELECT i, 'name ' || i, i * 1.25, 'a note of plain text ' || (i % 977) "
            "FROM c;",
            &error);
    }
};

// Its users reach it before their timing loops, so making the million rows is not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// One unload of the table into the fixture's data directory; the file's name.
struct Unloader {
    an_unload_db db{};
    an_unload_info run{};
    std::string id;
    a_dynb order{};

    explicit Unloader(bool compress) {
        db.version = DB_TOOLS_VERSION_NUMBER;
        db.error_callback = quiet;
        db.message_callback = quiet;
        db.status_callback = quiet;
        db.compress_data = compress;
        db.replace_script_without_asking = 1;  // each round writes the file of the round before again
        // Points into this same object, so an Unloader must stay where it was made; a copy would
        // still refer to the first one's db.
        run.db = &db;
        run.escape = '\\';
        // Borrowed from the fixture, whose string lives until the process ends.
        run.data_directory = const_cast<char*>(fixture().data.c_str());
        const std::string c = "UID=DBA;PWD=sql;DBF=" + fixture().db;
        run.old_conn = InitCursorState(&db, nullptr, c.c_str(), 0);
        // The data file is named after the table's id, so file() depends on this lookup; without a
        // row the id stays empty.
        OpenCursor(run.old_conn, CURSOR_TEMP, "SELECT table_id FROM SYS.SYSTABLE WHERE table_name = 't'", 0);
        if (NextRow(run.old_conn, CURSOR_TEMP)) id = Field(run.old_conn, CURSOR_TEMP, 0);
        CloseCursor(run.old_conn, CURSOR_TEMP);
        // Orders the rows by id, as the sqlite3 query does, so both sides write them in the same
        // order.
        dynb_appstr(&order, "\"id\"");
    }
    ~Unloader() {
        FiniCursorState(run.old_conn);
        dynb_fini(&order);
        dynb_fini(&run.scratch);
    }
    std::string file() const { return fixture().data + "/" + id + ".dat"; }
    // The lambda captures nothing, so that it can be passed as a plain function, and gets the
    // object through p. The file is committed only if spawnp returns 0 and the run left no error
    // code.
    bool once() {
        return spawnp(
                   [](void* p) {
                       auto* u = static_cast<Unloader*>(p);
                       UnloadData(&u->run, "DBA", "t", u->id.c_str(), &u->order);
                       return 0;
                   },
                   this) == 0 &&
               run.code == 0 && commit();
    }
    // The file takes its name as at the end of an unload.
    bool commit() {
        // The result is kept first because DiscardDataFiles runs whether or not the commit worked.
        const bool ok = CommitDataFiles(&run);
        DiscardDataFiles(&run);
        return ok;
    }
};

// A file that cannot be examined counts as 0 bytes, which then shows in the "bytes" counter.
off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void Unload1M_ours(benchmark::State& state) {
    // Connecting and finding the table id happen here, outside the timed loop.
    Unloader u(false);
    for (auto _ : state)
        if (!u.once()) state.SkipWithError("the unload failed");
    state.counters["bytes"] = static_cast<double>(file_size(u.file()));
}

void Unload1M_ref(benchmark::State& state) {
    const std::string out = fixture().dir.file("rows.csv");
    // The inner quotes keep the paths and the query whole in the shell, and the redirection
    // empties the file on each round.
    const std::string cmd =
        "sqlite3 -csv '" + fixture().db + "' 'SELECT * FROM t ORDER BY id' > '" + out + "'";
    for (auto _ : state)
        if (system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    state.counters["bytes"] = static_cast<double>(file_size(out));
}

void Compressed_ours(benchmark::State& state) {
    Unloader u(true);
    for (auto _ : state)
        if (!u.once()) state.SkipWithError("the unload failed");
    state.counters["bytes"] = static_cast<double>(file_size(u.file()));
}

void Compressed_ref(benchmark::State& state) {
    Unloader u(false);
    const std::string gz = u.file() + ".gz";
    // The name stays the same between rounds, so one command serves them all; -c leaves the .dat
    // file in place.
    const std::string cmd = "gzip -6 -c '" + u.file() + "' > '" + gz + "'";
    for (auto _ : state) {
        if (!u.once()) state.SkipWithError("the unload failed");
        // Runs after once() has committed, since gzip reads the file under its final name.
        if (system(cmd.c_str()) != 0) state.SkipWithError("gzip failed");
    }
    state.counters["bytes"] = static_cast<double>(file_size(gz));
}

// Whole sentences of 54 bytes are added until 64 MiB is reached, which ends 14 bytes over, at
// 67108878.
const std::string& clean_text() {
    static const std::string text = [] {
        std::string t;
        while (t.size() < (64u << 20)) t += "a plain value without anything to escape, 0123456789. ";
        return t;
    }();
    return text;
}

struct Sink {
    std::vector<char> bytes;
    size_t at = 0;
};

// Makes no bounds check: the caller sizes bytes for the whole output and sets at back to 0 before
// each pass.
void to_sink(const char* p, size_t n, void* context) {
    auto* s = static_cast<Sink*>(context);
    memcpy(s->bytes.data() + s->at, p, n);
    s->at += n;
}

void Escape_ours(benchmark::State& state) {
    const std::string& t = clean_text();
    Sink sink;
    // Enough for text that comes out as long as it went in, with 16 bytes to spare; text that
    // needed escapes would take more room.
    sink.bytes.resize(t.size() + 16);
    for (auto _ : state) {
        sink.at = 0;
        // Values of 60 bytes, as a table's texts come.
        for (size_t i = 0; i < t.size(); i += 60)
            print_ascii_string(t.data() + i, t.size() - i < 60 ? t.size() - i : 60, "'", '\\', 0, 1, to_sink,
                               &sink, nullptr);
        benchmark::DoNotOptimize(sink.bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// Uses the same sink and the same pieces, 1118481 of 60 bytes and a last one of 18, so the
// difference between the two is the escaping itself.
void Escape_ref(benchmark::State& state) {
    const std::string& t = clean_text();
    Sink sink;
    sink.bytes.resize(t.size() + 16);
    for (auto _ : state) {
        sink.at = 0;
        for (size_t i = 0; i < t.size(); i += 60)
            to_sink(t.data() + i, t.size() - i < 60 ? t.size() - i : 60, &sink);
        benchmark::DoNotOptimize(sink.bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

}  // namespace

// The round count is fixed at three because one round already handles a million rows; the escape
// pair lets the library choose.
BENCHMARK(Unload1M_ours)->Name("unload1m/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Unload1M_ref)->Name("unload1m/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Compressed_ours)->Name("compressed/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Compressed_ref)->Name("compressed/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Escape_ours)->Name("escape/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Escape_ref)->Name("escape/ref")->Unit(benchmark::kMillisecond);
