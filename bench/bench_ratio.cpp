/*
 * Runs the registered benchmarks and then prints how each "ours" time compares with its
 * references. main passes the library a console reporter that keeps the fastest time under each
 * run name; the pairing is done by name alone and only once the runs are over. The helpers serve
 * the benchmarks themselves with temporary files, log sizes, CPU readings and a cat baseline. CPU
 * spent in child processes reaches the ratios through a counter: bench_cat reads the CPU total
 * before its loop, bench_cpu_report stores the difference per iteration, and the reporter prefers
 * that counter in CPU mode.
 */
#include "bench_ratio.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Aggregates such as mean and median arrive here as runs too; they and failed runs
            // must not enter the minimum.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            // With --benchmark_repetitions the fastest run counts: on a shared machine the
            // slower ones measure the neighbours.
            std::string name = r.run_name.str();
            // A benchmark timed by hand measures what it declares; the others by the clock asked for.
            // A "cpu_ms" counter counts the CPU of work in other processes too.
            double t = bench_cpu_mode() && r.run_name.time_type != "manual_time" ? r.GetAdjustedCPUTime()
                                                                                 : r.GetAdjustedRealTime();
            const auto cpu = r.counters.find("cpu_ms");
            // The counter is in milliseconds, so it goes to seconds and then to the run's own
            // unit: 250 stays 250 for a run in milliseconds and becomes 2.5e8 in nanoseconds.
            // Times are compared without their unit, so both sides of a pair must be registered
            // with the same one.
            if (bench_cpu_mode() && cpu != r.counters.end())
                t = double(cpu->second) * 1e-3 * benchmark::GetTimeUnitMultiplier(r.time_unit);
            auto it = times_.find(name);
            if (it == times_.end() || t < it->second) times_[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\n%-50s %12s\n", bench_cpu_mode() ? "pair (by CPU time)" : "pair", "ours/ref");
        for (const auto& [name, t] : times_) {
            auto pos = name.find("/ours");
            if (pos == std::string::npos) continue;
            // The name includes arguments and options, so
            // "stage/ours/10485760/iterations:1/real_time" looks for "stage/ref" with the same
            // tail. A pair registered with different options finds no partner and prints nothing.
            std::string ref = name.substr(0, pos) + "/ref" + name.substr(pos + 5);
            auto it = times_.find(ref);
            if (it != times_.end() && it->second > 0)
                std::printf("%-50s %12.3f\n", (name.substr(0, pos) + name.substr(pos + 5)).c_str(),
                            t / it->second);
            // Further references of the same work: "<work>/ref_<name>".
            const std::string other = name.substr(0, pos) + "/ref_";
            const std::string suffix = name.substr(pos + 5);
            // The map is sorted, so names with this prefix are neighbours and the scan can stop at
            // the first one without it.
            for (auto o = times_.lower_bound(other);
                 o != times_.end() && o->first.compare(0, other.size(), other) == 0; ++o) {
                // The same run options only: "/ref_x/threads:16" pairs with "/ours/threads:16".
                const std::string rest = o->first.substr(other.size());
                // With "/4096" as suffix, "raw/4096" passes, while "raw/8/4096" fails because a
                // slash remains in the part before the suffix.
                if (rest.size() < suffix.size() ||
                    rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0 ||
                    rest.substr(0, rest.size() - suffix.size()).find('/') != std::string::npos)
                    continue;
                if (o->second > 0)
                    std::printf("%-50s %12.3f\n",
                                (name.substr(0, pos) + " (ours/" + o->first.substr(pos + 1) + ")").c_str(),
                                t / o->second);
            }
        }
    }

  private:
    std::map<std::string, double> times_;
};
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

extern char** environ;

bool bench_cpu_mode() {
    const char* mode = std::getenv("KX_BENCH_TIME");
    return mode && std::string(mode) == "cpu";
}

double bench_cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage u {};
        getrusage(who, &u);
        total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

uint64_t bench_log_bytes() {
    // A setting of 2 gives 2097152 bytes; text without digits parses as 0, not as the default.
    const char* mib = std::getenv("KX_BENCH_LOG_MIB");
    return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

std::string bench_temp_file(const char* tag) {
    std::string name = std::string("/tmp/kx_bench_") + tag + "_XXXXXX";
    // mkstemp replaces the X's in place, so name becomes the real path. The file stays on disk for
    // the caller to remove.
    const int fd = mkstemp(name.data());
    if (fd >= 0) close(fd);
    return name;
}

void bench_cat(benchmark::State& state, const std::string& path, uint64_t bytes, uint64_t items,
               const char* items_counter) {
    const double cpu = bench_cpu_seconds();
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char cat[] = "cat";
        std::string file = path;
        char* argv[] = {cat, file.data(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) state.SkipWithError("cat");
        int status = 0;
        // Waiting makes the iteration last until cat ends, and only a child that was waited for
        // counts in RUSAGE_CHILDREN.
        waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    bench_cpu_report(state, cpu);
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters[items_counter] =
        benchmark::Counter(double(state.iterations() * items), benchmark::Counter::kIsRate);
}

void bench_cpu_report(benchmark::State& state, double since) {
    // A run without iterations divides by 1 instead of 0; 1.5 s over 3 iterations gives 500.
    const double n = state.iterations() ? double(state.iterations()) : 1;
    state.counters["cpu_ms"] = (bench_cpu_seconds() - since) * 1e3 / n;
}
