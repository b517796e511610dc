// A commit scan (the translator's first pass) of a generated mixed log against cat of the same
// file from the page cache, the limit of any reader: KX_BENCH_LOG_MIB (default 1024) MiB of
// transactions of ten 100-byte rows, one row in a hundred carrying a 4 KiB value, on seven
// connections, 4 KiB pages with checksums. Every entry goes through the scan entry points, the
// decoder and the commit-scan table. Reported in bytes/s and entries/s; rss_growth_KiB is how far
// the process grew during the first scan (flat: it does not depend on the log's size).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/stub_tables.h"
#include "testkit/log_append.h"
#include "testkit/log_file_stream.h"

extern char** environ;

namespace {

struct Fixture {
    std::string path;
    uint64_t bytes = 0;
    uint64_t entries = 0;

    Fixture() {
        const char* mib = std::getenv("KX_BENCH_LOG_MIB");
        const uint64_t want = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
        testkit::DbFileSpec spec;
        spec.file_no = 13;
        spec.page_size = 4096;
        testkit::LogTable t;
        t.name = "orders";
        t.columns = {{"id", 2, 4, false}, {"qty", 1, 2, true}, {"note", 7, 8192, true}, {"total", 5, 8, false}};
        t.key = {0};
        char name[] = "/tmp/kx_bench_scan_XXXXXX";
        close(mkstemp(name));
        path = name;
        testkit::LogFileStream out(spec, path);
        testkit::LogWriter w(spec);
        for (uint16_t c = 1; c <= 7; ++c) w.connect(c, "user" + std::to_string(c), 224472120);
        w.define_table(1, t);
        entries += 8;
        const std::vector<uint8_t> note = testkit::log_lstring(std::string(78, 'n'));
        const std::vector<uint8_t> big = testkit::log_lstring(std::string(4096, 'b'));
        std::vector<uint8_t> id, qty, total;
        for (uint64_t row = 0; out.size() < want; ++row) {
            const uint16_t conn = static_cast<uint16_t>(1 + (row / 10) % 7);
            id = testkit::log_int(row, 4);
            qty = testkit::log_int(row % 100, 2);
            total = testkit::log_int(row * 3, 8);
            w.insert(1, conn, {}, t, {&id, row % 3 ? &qty : nullptr, row % 100 == 99 ? &big : &note, &total});
            ++entries;
            if (row % 10 == 9) {
                w.commit(conn);
                ++entries;
            }
            out.flush(w);
        }
        bytes = out.finish(w);
    }
    ~Fixture() { unlink(path.c_str()); }
};

Fixture& fixture() {
    static Fixture f;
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
    Fixture& f = fixture();
    const long rss_before = max_rss_kib();
    long rss_after_first = 0;
    uint64_t commits = 0;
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
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
    state.counters["entries/s"] =
        benchmark::Counter(double(state.iterations() * f.entries), benchmark::Counter::kIsRate);
    state.counters["rss_growth_KiB"] = double(rss_after_first - rss_before);
    state.counters["commits"] = double(commits / state.iterations());
}

void LogScan_ref(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char cat[] = "cat";
        char* argv[] = {cat, f.path.data(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) state.SkipWithError("cat");
        int status = 0;
        waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
    state.counters["entries/s"] =
        benchmark::Counter(double(state.iterations() * f.entries), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(LogScan_ours)->Name("log_commit_scan/ours")->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(LogScan_ref)->Name("log_commit_scan/ref")->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
