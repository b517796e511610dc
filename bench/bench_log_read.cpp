// Reading a transaction log item by item against cat of the same file from the page cache, the
// limit of any reader: every entry header and every value of every row of a generated log of
// KX_BENCH_LOG_MIB (default 1024) MiB, 4 KiB pages with checksums. Reported in bytes/s and items/s
// (entry headers plus column values).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_log_fixture.h"
#include "bench_ratio.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_operation.h"
#include "utils/ut_exit.h"

namespace {

BenchLog& fixture() {
    static BenchLog f(false);
    return f;
}

struct Scan {
    a_readlog_info* info;
    uint64_t items;
};

int read_items(void* arg) {
    Scan* s = static_cast<Scan*>(arg);
    a_readlog_info* info = s->info;
    RL_MoveToStart(info);
    for (;;) {
        uint32_t op;
        if (!RL_ProcessLogEntry(info, &op)) return 0;
        ++s->items;
        if (op == 0) {
            RL_ReadTableDefinition(info, RL_EntryTable(info));
            continue;
        }
        a_log_cursor* c = RL_MakeCursor(info, RL_FindTable(info, RL_EntryTable(info), 1));
        RL_ReadRow(info, c);
        for (id_value* v = c->values; v; v = v->next) ++s->items;
        LogOpMemReset(info->op);
    }
}

void LogRead_ours(benchmark::State& state) {
    BenchLog& f = fixture();
    uint64_t items = 0;
    for (auto _ : state) {
        a_scan_log request{};
        request.client_kind = 1;
        request.source_mode = 1;
        request.log_file_name = f.path.data();
        request.inline_limit = 256;
        request.quiet = 1;
        a_readlog_info info{};
        ReadLogInfoFromRequest(&info, &request);
        if (RL_Init(&info) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        Scan s{&info, 0};
        int code = spawnp(read_items, &s);
        RL_Fini(&info);
        if (code != 253) state.SkipWithError("the log did not end cleanly");
        items += s.items;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
    state.counters["items/s"] = benchmark::Counter(double(items), benchmark::Counter::kIsRate);
}

void LogRead_ref(benchmark::State& state) {
    BenchLog& f = fixture();
    bench_cat(state, f.path, f.bytes, f.items, "items/s");
}

}  // namespace

BENCHMARK(LogRead_ours)
    ->Name("log_read_items/ours")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK(LogRead_ref)->Name("log_read_items/ref")->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
