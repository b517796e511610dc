// Benchmarks come in pairs: "<work>/ours" and "<work>/ref" (the reference library doing the
// same work on the same data). After the run each pair's time ratio is printed.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "utils/os/sysinfo.h"

// KX_BENCH_TIME=cpu: the ratios compare CPU time instead of wall time (on a machine shared with
// other work, wall time measures the neighbours). A benchmark whose work runs in other threads or
// processes measures that itself: UseManualTime with the difference of bench_cpu_seconds().
bool bench_cpu_mode();
// CPU seconds (user and system) of this process's threads and of its children waited for so far.
double bench_cpu_seconds();
// The CPU milliseconds per iteration since `since` (bench_cpu_seconds()) as the counter "cpu_ms",
// which the CPU-time ratios take in place of the benchmark's own CPU time (cat's CPU is a child's).
void bench_cpu_report(benchmark::State& state, double since);

// Bytes of the generated logs of the log benchmarks: KX_BENCH_LOG_MIB (default 1024) MiB.
uint64_t bench_log_bytes();
// A new empty file for a fixture (mkstemp in /tmp); its path.
std::string bench_temp_file(const char* tag);
// cat of the file to /dev/null, the limit of any reader of it: the "ref" side of the log benchmarks,
// with the file's bytes and its count of items (under that counter name) per second and cat's CPU.
void bench_cat(benchmark::State& state, const std::string& path, uint64_t bytes, uint64_t items,
               const char* items_counter);

// Resident memory at its highest, and above what the process held when this was made: sample
// now and then while the work runs, report once.
struct BenchPeak {
    uint64_t base = OS_WorkingSetSize();
    uint64_t high = base;
    void sample() {
        uint64_t now = OS_WorkingSetSize();
        if (now > high) high = now;
    }
    void report(benchmark::State& state) const {
        state.counters["rss_MiB"] = double(high) / 1048576.0;
        state.counters["rss_growth_MiB"] = double(high - base) / 1048576.0;
    }
};
