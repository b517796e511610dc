// What a live backup costs while it waits for the server to write more log: the CPU time of the
// backup's thread over one second of waiting (from its first "waiting" status to the server's end),
// against a thread that follows the same file with inotify, blocked in poll() - the cheapest way
// a program can wait for a file to grow. Both are reported as CPU seconds per second waited.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "dbtools/backup.h"
#include "esqlrt.h"
#include "testkit/esql_db.h"

namespace {

double thread_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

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
        dbpp_execute_imm(&ca, ("CREATE DATABASE '" + file + "' LOG ON 'live.log' DBA PASSWORD 'sql'").c_str(), 0);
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

// Marks taken in the backup's own thread, through its status callback.
std::atomic<bool> g_waiting{false};
std::atomic<double> g_cpu_at_wait{0}, g_cpu_at_end{0};

short status(const char* text) {
    if (text && std::strncmp(text, "#5617", 5) == 0 && !g_waiting.exchange(true))
        g_cpu_at_wait.store(thread_cpu_seconds());
    // The status line is cleared once the server has ended the backup.
    if (!text && g_waiting.load()) g_cpu_at_end.store(thread_cpu_seconds());
    return 0;
}
short quiet(const char*) {
    return 0;
}

void LiveWait_ours(benchmark::State& state) {
    Database& d = database();
    if (!d.ok) {
        state.SkipWithError("no database");
        return;
    }
    std::string out = d.dir.file("copies");
    for (auto _ : state) {
        g_waiting = false;
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = p.confirmrtn = quiet;
        p.statusrtn = status;
        p.output_dir = out.c_str();
        p.connectparms = d.connect.c_str();
        p.hotlog_filename = "standby.log";
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = BACKUP_FLAG_NO_CONFIRM;
        int rc = -1;
        std::thread run([&] { rc = BackupDatabase(&p); });
        while (!g_waiting.load()) sleep_ms(1);
        sleep_ms(1000);
        _sqlca ca;
        db_init(&ca);
        db_stop_database(&ca, ("DBF=" + d.file).c_str());
        db_fini(&ca);
        run.join();
        if (rc != 0) state.SkipWithError("live backup failed");
        state.SetIterationTime(g_cpu_at_end.load() - g_cpu_at_wait.load());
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
        double cpu = 0;
        std::thread follow([&] {
            double start = thread_cpu_seconds();
            struct pollfd pfd = {fd, POLLIN, 0};
            poll(&pfd, 1, 1000);
            cpu = thread_cpu_seconds() - start;
        });
        follow.join();
        close(fd);
        state.SetIterationTime(cpu);
    }
}

}  // namespace

BENCHMARK(LiveWait_ours)->Name("live_backup_cpu_per_1s_wait/ours")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(LiveWait_inotify)
    ->Name("live_backup_cpu_per_1s_wait/ref")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
