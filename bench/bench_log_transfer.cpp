// The log transfer manager over a generated mixed log whose table is replicated (transactions of
// ten rows on seven connections, one row in a hundred with a 4 KiB value; bench_log_fixture.h): every
// operation into the transfer language and through the host's callback, against DBTranslateLog of
// the same log into a script. KX_BENCH_SQL_MIB MiB of log (default 64). Reported in input bytes/s
// and entries/s.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_log_fixture.h"
#include "bench_ratio.h"
#include "dbtools/logtools/transfer_manager.h"
#include "dbtools/logtools/translate_log.h"
#include "kxtool.h"

namespace {

BenchLog& fixture() {
    static BenchLog f(
        true,
        [] {
            const char* mib = std::getenv("KX_BENCH_SQL_MIB");
            return (mib ? std::strtoull(mib, nullptr, 10) : 64) << 20;
        }(),
        true);
    return f;
}

struct Received {
    uint64_t commands = 0, bytes = 0;
};
int take(void* context, a_dxg_info* info, unsigned long long) {
    auto* r = static_cast<Received*>(context);
    ++r->commands;
    r->bytes += info->length;
    return 1;
}

void Transfer_ours(benchmark::State& state) {
    BenchLog& f = fixture();
    Received got;
    for (auto _ : state) {
        a_dxk_parms p = {};
        p.errorrtn = bench_quiet;
        p.msgrtn = bench_quiet;
        p.options = DXK_OPT_VERSION;
        p.version = DXK_VERSION;
        p.logname = &f.path[0];
        p.dxgrtn = take;
        p.dxg_context = &got;
        void* handle = nullptr;
        if (TDXKInit(&handle, &p) != 0) {
            state.SkipWithError("the transfer did not start");
            break;
        }
        TDXKProcessLog(handle, nullptr, 0);
        TDXKFini(handle);
    }
    const double runs = double(state.iterations() ? state.iterations() : 1);
    state.counters["commands"] = double(got.commands) / runs;
    state.counters["command_MiB"] = double(got.bytes) / runs / (1 << 20);
    bench_log_report(state, f);
}

void Transfer_ref(benchmark::State& state) {
    BenchLog& f = fixture();
    const std::string script = bench_temp_file("transfer_sql");
    for (auto _ : state) {
        a_translate_log_parms p = {};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = bench_quiet;
        p.msgrtn = bench_quiet;
        p.logrtn = bench_quiet;
        p.statusrtn = bench_quiet;
        p.logname = &f.path[0];
        p.sqlname = const_cast<char*>(script.c_str());
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        if (TranslateLog(&p) != 0) {
            state.SkipWithError("the translation failed");
            break;
        }
    }
    unlink(script.c_str());
    bench_log_report(state, f);
}

}  // namespace

BENCHMARK(Transfer_ours)->Name("transfer/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Transfer_ref)->Name("transfer/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
