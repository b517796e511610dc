// Reading a transaction log item by item against cat of the same file from the page cache, the
// limit of any reader: every entry header and every value of every row of a generated log of
// KX_BENCH_LOG_MIB (default 1024) MiB, 4 KiB pages with checksums. Reported in bytes/s and items/s
// (entry headers plus column values).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_operation.h"
#include "testkit/log_append.h"
#include "testkit/log_file_stream.h"
#include "utils/ut_exit.h"

extern char** environ;

namespace {

struct Fixture {
    std::string path;
    uint64_t bytes = 0;
    uint64_t items = 0;

    Fixture() {
        const char* mib = std::getenv("KX_BENCH_LOG_MIB");
        const uint64_t want = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
        testkit::DbFileSpec spec;
        spec.file_no = 13;
        spec.page_size = 4096;
        testkit::LogTable t;
        t.name = "orders";
        t.columns = {{"id", 2, 4, false}, {"qty", 1, 2, true}, {"note", 7, 64, true}, {"total", 5, 8, false}};
        t.key = {0};
        char name[] = "/tmp/kx_bench_log_XXXXXX";
        close(mkstemp(name));
        path = name;
        testkit::LogFileStream out(spec, path);
        testkit::LogWriter w(spec);
        w.define_table(1, t);
        items += 1;
        std::vector<uint8_t> id(4), qty(2), total(8), note = testkit::log_lstring("a note of some length");
        for (uint64_t row = 0; out.size() < want; ++row) {
            id = testkit::log_int(row, 4);
            qty = testkit::log_int(row % 100, 2);
            total = testkit::log_int(row * 3, 8);
            w.insert(1, static_cast<uint16_t>(1 + row % 7), {}, t,
                     {&id, row % 3 ? &qty : nullptr, &note, &total});
            items += 5;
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
    Fixture& f = fixture();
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
    state.counters["items/s"] =
        benchmark::Counter(double(state.iterations() * f.items), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(LogRead_ours)
    ->Name("log_read_items/ours")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK(LogRead_ref)->Name("log_read_items/ref")->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
