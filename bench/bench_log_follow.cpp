// Following a running database's live log under a steady commit load: the lag between a commit
// and the scan's delivery of its row (median, with the 99th percentile as a counter), and the
// CPU the following costs while nothing commits. The reference follows the same log file with
// inotify, blocked in poll() until the file grows: the least any follower of the file can do.
// Our follower polls the scan again at once: at the end of the log the server holds a read asked
// again at once for a page not written yet until the log changes (half a second at most).
// A commit's lag runs from the call of its commit to the delivery (or the wake-up) that follows.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_live_db.h"
#include "bench_ratio.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/scan_log.h"
#include "testkit/log_recorder.h"

namespace {

constexpr int kCommits = 400;
constexpr int kCommitEveryMs = 2;

using Clock = std::chrono::steady_clock;

LiveDatabase& database() {
    static LiveDatabase d("follow", "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(40))");
    return d;
}

// Commits kCommits rows from `first` on, one every kCommitEveryMs; when each commit began, by id.
void commit_load(const std::string& connect, int first, std::vector<Clock::time_point>* done) {
    _sqlca ca;
    db_init(&ca);
    db_string_connect(&ca, connect.c_str());
    for (int i = 0; i < kCommits; ++i) {
        const int id = first + i;
        dbpp_execute_imm(&ca, ("INSERT INTO t VALUES (" + std::to_string(id) + ", 'x')").c_str(), 0);
        (*done)[size_t(i)] = Clock::now();
        dbpp_commit(&ca, 0);
        bench_sleep_ms(kCommitEveryMs);
    }
    db_string_disconnect(&ca, "");
    db_fini(&ca);
}

struct Delivery {
    int first = 0;
    std::vector<Clock::time_point>* seen = nullptr;
    int count = 0;
};
Delivery* g_delivery = nullptr;

void after_line(testkit::LogRecorder* rec) {
    const std::string& line = rec->trace.back();
    const size_t at = line.find("new[id=");
    if (line.compare(0, 6, "Insert") != 0 || at == std::string::npos || !g_delivery) return;
    const int id = std::atoi(line.c_str() + at + 7) - g_delivery->first;
    if (id >= 0 && id < kCommits) {
        (*g_delivery->seen)[size_t(id)] = Clock::now();
        ++g_delivery->count;
    }
    rec->trace.clear();
}

void record_lags(benchmark::State& state, std::vector<double> lags) {
    std::sort(lags.begin(), lags.end());
    const double median = lags[lags.size() / 2];
    const double p99 = lags[std::min(lags.size() - 1, lags.size() * 99 / 100)];
    state.SetIterationTime(median / 1e6);
    state.counters["p99_us"] = p99;
    state.counters["median_us"] = median;
}

void Lag_ours(benchmark::State& state) {
    LiveDatabase& d = database();
    if (!d.ok) {
        state.SkipWithError("no database");
        return;
    }
    int first = 0;
    for (auto _ : state) {
        testkit::LogRecorder rec;
        rec.after = after_line;
        a_scan_log r{};
        r.client_kind = LOG_CLIENT_AGENT;
        r.source_mode = 0;
        std::string connect = d.connect;
        r.connect_string = &connect[0];
        r.errorrtn = r.msgrtn = r.logrtn = r.warningrtn = bench_quiet;
        r.inline_limit = 1 << 20;
        r.quiet = 1;
        rec.attach(&r);
        int16_t code = 0;
        void* scan = DBScanLogInit(&r, &code);
        if (!scan) {
            state.SkipWithError("the scan did not start");
            return;
        }
        while (DBScanLogPoll(scan, 0, nullptr, nullptr) == 0) {
        }
        std::vector<Clock::time_point> committed(kCommits), seen(kCommits);
        Delivery delivery{first, &seen, 0};
        g_delivery = &delivery;
        std::thread load(commit_load, d.connect, first, &committed);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (delivery.count < kCommits && Clock::now() < deadline) {
            const int rc = DBScanLogPoll(scan, 0, nullptr, nullptr);
            if (rc != 0 && rc != LOG_EXIT_NO_MORE) break;
        }
        load.join();
        g_delivery = nullptr;
        DBScanLogFini(scan, 0, 0);
        if (delivery.count < kCommits) {
            state.SkipWithError("rows were not delivered");
            return;
        }
        std::vector<double> lags;
        for (int i = 0; i < kCommits; ++i)
            lags.push_back(std::max(
                0.0,
                std::chrono::duration<double, std::micro>(seen[size_t(i)] - committed[size_t(i)]).count()));
        record_lags(state, lags);
        first += kCommits;
    }
}

void Lag_inotify(benchmark::State& state) {
    LiveDatabase& d = database();
    int first = 1000000;
    for (auto _ : state) {
        int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0 || inotify_add_watch(fd, d.log.c_str(), IN_MODIFY) < 0) {
            state.SkipWithError("no inotify");
            return;
        }
        std::vector<Clock::time_point> committed(kCommits);
        std::vector<Clock::time_point> woken;
        std::atomic<bool> stop{false};
        std::thread follow([&] {
            char buffer[4096];
            struct pollfd pfd = {fd, POLLIN, 0};
            while (!stop.load()) {
                if (poll(&pfd, 1, 50) > 0 && read(fd, buffer, sizeof buffer) > 0)
                    woken.push_back(Clock::now());
            }
        });
        commit_load(d.connect, first, &committed);
        bench_sleep_ms(20);
        stop = true;
        follow.join();
        close(fd);
        // Each commit's lag: to the first wake-up after it.
        std::vector<double> lags;
        for (const auto& c : committed) {
            auto it = std::lower_bound(woken.begin(), woken.end(), c);
            if (it != woken.end())
                lags.push_back(std::max(0.0, std::chrono::duration<double, std::micro>(*it - c).count()));
        }
        if (lags.empty()) {
            state.SkipWithError("no wake-ups");
            return;
        }
        record_lags(state, lags);
        first += kCommits;
    }
}

// CPU of the following thread over one second in which nothing commits.
void Idle_ours(benchmark::State& state) {
    LiveDatabase& d = database();
    for (auto _ : state) {
        testkit::LogRecorder rec;
        a_scan_log r{};
        r.client_kind = LOG_CLIENT_AGENT;
        r.source_mode = 0;
        std::string connect = d.connect;
        r.connect_string = &connect[0];
        r.errorrtn = r.msgrtn = r.logrtn = r.warningrtn = bench_quiet;
        r.inline_limit = 1 << 20;
        r.quiet = 1;
        rec.attach(&r);
        std::atomic<bool> stop{false}, caught_up{false};
        std::thread follow([&] {
            int16_t code = 0;
            void* scan = DBScanLogInit(&r, &code);
            if (!scan) return;
            while (!stop.load()) {
                const int rc = DBScanLogPoll(scan, 0, nullptr, nullptr);
                if (rc != 0 && rc != LOG_EXIT_NO_MORE) break;
                rec.trace.clear();
                if (rc == LOG_EXIT_NO_MORE) caught_up = true;
            }
            DBScanLogFini(scan, 0, 0);
        });
        while (!caught_up.load()) bench_sleep_ms(5);
        const double before = bench_thread_cpu(follow);
        bench_sleep_ms(1000);
        const double after = bench_thread_cpu(follow);
        stop = true;
        follow.join();
        state.SetIterationTime(after - before);
    }
}

void Idle_inotify(benchmark::State& state) {
    LiveDatabase& d = database();
    for (auto _ : state) {
        const double cpu = inotify_idle_cpu(d.log);
        if (cpu < 0) {
            state.SkipWithError("no inotify");
            return;
        }
        state.SetIterationTime(cpu);
    }
}

}  // namespace

BENCHMARK(Lag_ours)
    ->Name("live_log_commit_to_delivery/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Lag_inotify)
    ->Name("live_log_commit_to_delivery/ref")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Idle_ours)
    ->Name("live_log_cpu_per_1s_idle/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Idle_inotify)
    ->Name("live_log_cpu_per_1s_idle/ref")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
