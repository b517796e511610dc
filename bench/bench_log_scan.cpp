// A commit scan (the translator's first pass) of a generated mixed log against cat of the same
// file from the page cache, the limit of any reader: KX_BENCH_LOG_MIB (default 1024) MiB of
// transactions of ten 100-byte rows, one row in a hundred carrying a 4 KiB value, on seven
// connections, 4 KiB pages with checksums. Every entry goes through the scan entry points, the
// decoder and the commit-scan table. Reported in bytes/s and entries/s; rss_growth_KiB is how far
// the process grew during the first scan and peak_rss_KiB the process's peak (both flat: they do
// not depend on the log's size).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_log_fixture.h"
#include "bench_ratio.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/stub_tables.h"

namespace {

BenchLog& fixture() {
    static BenchLog f(true);
    return f;
}

long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int count_commit(a_output_param* param, a_output_share*, void*) {
    ++*reinterpret_cast<uint64_t*>(param);
    return 1;
}

void LogScan_ours(benchmark::State& state) {
    BenchLog& f = fixture();
    const long rss_before = max_rss_kib();
    long rss_after_first = 0;
    uint64_t commits = 0;
    const double cpu = bench_cpu_seconds();
    for (auto _ : state) {
        a_scan_log request{};
        request.client_kind = 1;
        request.source_mode = 1;
        request.log_file_name = f.path.data();
        request.inline_limit = 256;
        request.quiet = 1;
        request.handlers = &CommitScanInterface;
        request.output_callback = count_commit;
        request.output_param = reinterpret_cast<a_output_param*>(&commits);
        int16_t code = 0;
        void* scan = DBScanLogInit(&request, &code);
        if (scan == nullptr) {
            state.SkipWithError("open failed");
            return;
        }
        const int result = DBScanLogPoll(scan, 0, nullptr, nullptr);
        DBScanLogFini(scan, static_cast<int16_t>(result), 0);
        if (result != 253) state.SkipWithError("the log did not end cleanly");
        if (rss_after_first == 0) rss_after_first = max_rss_kib();
    }
    bench_cpu_report(state, cpu);
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
    state.counters["entries/s"] =
        benchmark::Counter(double(state.iterations() * f.entries), benchmark::Counter::kIsRate);
    state.counters["rss_growth_KiB"] = double(rss_after_first - rss_before);
    state.counters["peak_rss_KiB"] = double(max_rss_kib());
    state.counters["commits"] = double(commits / state.iterations());
}

void LogScan_ref(benchmark::State& state) {
    BenchLog& f = fixture();
    bench_cat(state, f.path, f.bytes, f.entries, "entries/s");
}

}  // namespace

BENCHMARK(LogScan_ours)
    ->Name("log_commit_scan/ours")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK(LogScan_ref)->Name("log_commit_scan/ref")->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
