// The generated transaction logs of the log benchmarks: KX_BENCH_LOG_MIB (default 1024) MiB of
// inserts into one table (id, qty null in a third of the rows, a note, total), 4 KiB pages with
// checksums, written a page at a time. Plain: row after row on seven connections, a 21-byte
// note. Mixed: transactions of ten 100-byte rows, each on one of seven connections after their
// Connect entries, one row in a hundred with a 4 KiB note, each transaction committed.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "testkit/log_append.h"
#include "testkit/log_file_stream.h"

struct BenchLog {
    std::string path;
    uint64_t bytes = 0;
    uint64_t entries = 0;
    uint64_t items = 0;  // entry headers and column values

    explicit BenchLog(bool mixed) : BenchLog(mixed, bench_log_bytes()) {}
    // replicated: the table is marked for a replication server and each mixed transaction starts
    // with a begin entry.
    BenchLog(bool mixed, uint64_t want, bool replicated = false)
        : path(bench_temp_file(mixed ? "scan" : "log")) {
        testkit::DbFileSpec spec;
        spec.file_no = 13;
        spec.page_size = 4096;
        testkit::LogTable t;
        t.name = "orders";
        t.columns = {
            {"id", 2, 4, false}, {"qty", 1, 2, true}, {"note", 7, 8192, true}, {"total", 5, 8, false}};
        t.key = {0};
        testkit::LogFileStream out(spec, path);
        testkit::LogWriter w(spec);
        if (mixed)
            for (uint16_t c = 1; c <= 7; ++c) w.connect(c, "user" + std::to_string(c), 224472120), ++entries;
        w.define_table(1, t);
        ++entries;
        if (replicated) w.op(testkit::LOG_REPLICATE_TABLE, 1, -1), ++entries;
        const std::vector<uint8_t> note =
            testkit::log_lstring(mixed ? std::string(78, 'n') : "a note of some length");
        const std::vector<uint8_t> big = testkit::log_lstring(std::string(4096, 'b'));
        std::vector<uint8_t> id, qty, total;
        for (uint64_t row = 0; out.size() < want; ++row) {
            const uint16_t conn = static_cast<uint16_t>(1 + (mixed ? row / 10 : row) % 7);
            id = testkit::log_int(row, 4);
            qty = testkit::log_int(row % 100, 2);
            total = testkit::log_int(row * 3, 8);
            const bool large = mixed && row % 100 == 99;
            if (replicated && mixed && row % 10 == 0)
                w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, conn), ++entries;
            w.insert(1, conn, {}, t, {&id, row % 3 ? &qty : nullptr, large ? &big : &note, &total});
            ++entries;
            items += 5;
            if (mixed && row % 10 == 9) {
                w.commit(conn);
                ++entries;
            }
            out.flush(w);
        }
        items += entries - items / 5;
        bytes = out.finish(w);
    }
    ~BenchLog() { unlink(path.c_str()); }
};

// A message callback that drops every text.
inline short bench_quiet(const char*) {
    return 0;
}
// The log's bytes and entries per second for the iterations run.
inline void bench_log_report(benchmark::State& state, const BenchLog& f) {
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
    state.counters["entries/s"] =
        benchmark::Counter(double(state.iterations() * f.entries), benchmark::Counter::kIsRate);
}
