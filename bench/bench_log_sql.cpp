// DBTranslateLog of a generated mixed log (transactions of ten rows on seven connections, one row in a
// hundred with a 4 KiB value; bench_log_fixture.h) into a script, against the commit scan of the same
// log (the translator's first pass: reading and decoding every entry, the decoder's limit) and against
// cat of the log. KX_BENCH_SQL_MIB MiB of log (default 64; 1024 for the full measurement). Reported in
// input bytes/s and entries/s, with the script's size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_log_fixture.h"
#include "bench_ratio.h"
#include "dbtools/logtools/translate_log.h"
#include "kxtool.h"

namespace {

BenchLog& fixture() {
    static BenchLog f(true, [] {
        const char* mib = std::getenv("KX_BENCH_SQL_MIB");
        return (mib ? std::strtoull(mib, nullptr, 10) : 64) << 20;
    }());
    return f;
}

// User and system CPU seconds of this thread (the translation runs in it): the system part is
// mostly the kernel taking the script's bytes.
struct ThreadCpu {
    double user = 0, sys = 0;
};
ThreadCpu thread_cpu() {
    rusage u = {};
    getrusage(RUSAGE_THREAD, &u);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {seconds(u.ru_utime), seconds(u.ru_stime)};
}
void report_cpu(benchmark::State& state, const ThreadCpu& start) {
    const ThreadCpu end = thread_cpu();
    const double n = state.iterations() ? double(state.iterations()) : 1;
    state.counters["user_ms"] = (end.user - start.user) * 1e3 / n;
    state.counters["sys_ms"] = (end.sys - start.sys) * 1e3 / n;
}

void count_commit(void* context, unsigned long long, unsigned char, void*, unsigned short) {
    ++*static_cast<uint64_t*>(context);
}

int translate(const std::string& log, const std::string& script, bool commit_scan, uint64_t* commits) {
    a_translate_log_parms p = {};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = bench_quiet;
    p.msgrtn = bench_quiet;
    p.logrtn = bench_quiet;
    p.statusrtn = bench_quiet;
    p.logname = const_cast<char*>(log.c_str());
    p.sqlname = const_cast<char*>(script.c_str());
    p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    if (commit_scan) {
        p.options[3] = TRANSLATE_OPT4_COMMIT_SCAN;
        p.commit_callback = count_commit;
        p.commit_context = commits;
    }
    return TranslateLog(&p);
}

void Translate_ours(benchmark::State& state) {
    BenchLog& f = fixture();
    const std::string script = bench_temp_file("sql_out");
    const ThreadCpu start = thread_cpu();
    for (auto _ : state) {
        if (translate(f.path, script, false, nullptr) != 0) {
            state.SkipWithError("the translation failed");
            break;
        }
    }
    report_cpu(state, start);
    struct stat st = {};
    stat(script.c_str(), &st);
    state.counters["script_MiB"] = double(st.st_size) / (1 << 20);
    unlink(script.c_str());
    bench_log_report(state, f);
}

// The commit scan alone: what is left of the translation without writing SQL.
void Translate_ref(benchmark::State& state) {
    BenchLog& f = fixture();
    uint64_t commits = 0;
    const ThreadCpu start = thread_cpu();
    for (auto _ : state) {
        if (translate(f.path, "", true, &commits) != 0) {
            state.SkipWithError("the commit scan failed");
            break;
        }
    }
    report_cpu(state, start);
    state.counters["commits"] = double(commits / (state.iterations() ? state.iterations() : 1));
    bench_log_report(state, f);
}

void Translate_cat(benchmark::State& state) {
    BenchLog& f = fixture();
    bench_cat(state, f.path, f.bytes, f.entries, "entries/s");
}

}  // namespace

BENCHMARK(Translate_ours)->Name("translate/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Translate_ref)->Name("translate/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Translate_cat)->Name("translate/ref_cat")->Unit(benchmark::kMillisecond)->UseRealTime();
