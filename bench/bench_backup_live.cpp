// What a live backup costs while it waits for the server to write more log: the CPU time of the
// backup's thread over one second of waiting (once its copy has caught up with the log), against a
// thread that follows the same file with inotify, blocked in poll() - the cheapest way a program
// can wait for a file to grow. Both report CPU seconds per second waited as their time.
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bench_live_db.h"
#include "bench_ratio.h"
#include "dbtools/backup/backup.h"

namespace {

LiveDatabase& database() {
    static LiveDatabase d("live", nullptr);
    return d;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void LiveWait_ours(benchmark::State& state) {
    LiveDatabase& d = database();
    if (!d.ok) {
        state.SkipWithError("no database");
        return;
    }
    std::string out = d.dir.file("copies");
    for (auto _ : state) {
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = p.confirmrtn = p.statusrtn = bench_quiet;
        p.output_dir = out.c_str();
        p.connectparms = d.connect.c_str();
        p.hotlog_filename = "standby.log";
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = BACKUP_FLAG_NO_CONFIRM | BACKUP_FLAG_QUIET;
        std::atomic<int> rc{-1};
        std::thread run([&] { rc = BackupDatabase(&p); });
        // Caught up with the log: from now on the backup only waits.
        const std::string log = contents(d.log);
        while (rc.load() == -1 && contents(out + "/standby.log") != log) bench_sleep_ms(1);
        bench_sleep_ms(20);
        const double before = bench_thread_cpu(run);
        bench_sleep_ms(1000);
        const double after = bench_thread_cpu(run);
        _sqlca ca;
        db_init(&ca);
        db_stop_database(&ca, ("DBF=" + d.file).c_str());
        db_fini(&ca);
        run.join();
        if (rc.load() != 0 || before < 0) {
            state.SkipWithError("live backup failed");
            break;
        }
        state.SetIterationTime(after - before);
    }
}

void LiveWait_inotify(benchmark::State& state) {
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

BENCHMARK(LiveWait_ours)
    ->Name("live_backup_cpu_per_1s_wait/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LiveWait_inotify)
    ->Name("live_backup_cpu_per_1s_wait/ref")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
