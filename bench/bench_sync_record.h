// One synchronization per benchmark iteration, the way a front end fills its run record:
// publication pub1, messages dropped, a queue routine that waits briefly.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "dbtools/sync/driver/sync_entry.h"

namespace bench_sync {

// The poll costs the caller's thread little.
inline unsigned short keep_going(unsigned) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 1;
}

inline short quiet(const char*) {
    return 1;
}

struct Runs {
    uint64_t runs = 0;
    double cpu_seconds = 0;  // of all runs
    double cpu_per_run() const { return runs ? cpu_seconds / double(runs) : 0; }
};

// Runs DBSynchronizeLogImpl on connect's database each iteration (prepare, when given, sets more of
// the record); a failed run ends the program.
inline Runs synchronize_each_iteration(benchmark::State& state, std::string connect,
                                       void (*prepare)(a_sync_db*) = nullptr) {
    char pub[] = "pub1";
    a_sync_upload_def def{};
    def.publication = pub;
    Runs out;
    const double cpu0 = bench_cpu_seconds();
    for (auto _ : state) {
        a_sync_db r;
        memset(&r, 0, sizeof r);
        r.version = 17008;
        r.errorrtn = r.msgrtn = r.logrtn = r.warningrtn = quiet;
        r.msgqueuertn = keep_going;
        r.connect_string = connect.data();
        r.upload_defs = r.upload_defs_last = &def;
        r.hide_connect_string = r.hide_passwords = 1;
        if (prepare) prepare(&r);
        if (DBSynchronizeLogImpl(&r) != 0) {
            std::fprintf(stderr, "the synchronization failed\n");
            std::abort();
        }
        ++out.runs;
    }
    out.cpu_seconds = bench_cpu_seconds() - cpu0;
    return out;
}

}  // namespace bench_sync
