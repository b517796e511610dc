// What a live backup costs while it waits for the server to write more log: the CPU time of the
// backup's thread over one second of waiting (once its copy has caught up with the log), against a
// thread that follows the same file with inotify, blocked in poll() - the cheapest way a program
// can wait for a file to grow. Both report CPU seconds per second waited as their time.
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "dbtools/backup.h"
#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

struct Database {
    testkit::TempDir dir;
    std::string file, log, connect;
    bool ok = false;
    Database() {
        std::string utility = dir.file("utility.db"), error;
        if (!testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) return;
        file = dir.file("live.db");
        log = dir.file("live.log");
        _sqlca ca;
        db_init(&ca);
        db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + utility).c_str());
        dbpp_execute_imm(&ca, ("CREATE DATABASE '" + file + "' LOG ON 'live.log' DBA PASSWORD 'sql'").c_str(),
                         0);
        ok = ca.sqlcode == 0;
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        connect = "UID=DBA;PWD=sql;DBF=" + file;
    }
};

Database& database() {
    static Database d;
    return d;
}

short quiet(const char*) {
    return 0;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CPU seconds a thread has used, read from another thread.
double cpu_of(std::thread& t) {
    clockid_t clock;
    struct timespec ts;
    if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void LiveWait_ours(benchmark::State& state) {
    Database& d = database();
    if (!d.ok) {
        state.SkipWithError("no database");
        return;
    }
    std::string out = d.dir.file("copies");
    for (auto _ : state) {
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = p.confirmrtn = p.statusrtn = quiet;
        p.output_dir = out.c_str();
        p.connectparms = d.connect.c_str();
        p.hotlog_filename = "standby.log";
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = BACKUP_FLAG_NO_CONFIRM | BACKUP_FLAG_QUIET;
        std::atomic<int> rc{-1};
        std::thread run([&] { rc = BackupDatabase(&p); });
        // Caught up with the log: from now on the backup only waits.
        const std::string log = contents(d.log);
        while (rc.load() == -1 && contents(out + "/standby.log") != log) sleep_ms(1);
        sleep_ms(20);
        const double before = cpu_of(run);
        sleep_ms(1000);
        const double after = cpu_of(run);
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
    Database& d = database();
    for (auto _ : state) {
        int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0 || inotify_add_watch(fd, d.log.c_str(), IN_MODIFY) < 0) {
            state.SkipWithError("no inotify");
            if (fd >= 0) close(fd);
            return;
        }
        std::thread follow([&] {
            struct pollfd pfd = {fd, POLLIN, 0};
            poll(&pfd, 1, 1020);
        });
        sleep_ms(20);
        const double before = cpu_of(follow);
        sleep_ms(1000);
        const double cpu = cpu_of(follow) - before;
        follow.join();
        close(fd);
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
