// A running database for the benchmarks that follow its live transaction log, and the cheapest
// follower to measure them against: a thread blocked in poll() on an inotify watch of the log
// file, woken only when the file changes.
#pragma once
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

inline void bench_sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// CPU seconds a thread has used, read from another thread; -1 when the clock cannot be read.
inline double bench_thread_cpu(std::thread& t) {
    clockid_t clock;
    struct timespec ts;
    if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline short bench_quiet(const char*) {
    return 0;
}

// name.db with its log name.log in a directory of its own, made through a utility database;
// setup (may be null) runs on it once. ok when all of it worked.
struct LiveDatabase {
    testkit::TempDir dir;
    std::string file, log, connect;
    bool ok = false;
    LiveDatabase(const std::string& name, const char* setup) {
        std::string utility = dir.file("utility.db"), error;
        if (!testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) return;
        file = dir.file(name + ".db");
        log = dir.file(name + ".log");
        connect = "UID=DBA;PWD=sql;DBF=" + file;
        ok = run("UID=DBA;PWD=sql;DBF=" + utility,
                 "CREATE DATABASE '" + file + "' LOG ON '" + log + "' DBA PASSWORD 'sql'") &&
             (setup == nullptr || run(connect, setup));
    }

  private:
    static bool run(const std::string& connect_text, const std::string& sql) {
        _sqlca ca;
        db_init(&ca);
        db_string_connect(&ca, connect_text.c_str());
        bool done = ca.sqlcode == 0;
        if (done) {
            dbpp_execute_imm(&ca, sql.c_str(), 0);
            done = ca.sqlcode == 0;
        }
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        return done;
    }
};

// CPU seconds the inotify follower of path uses over one second in which it waits; -1 without
// inotify.
inline double inotify_idle_cpu(const std::string& path) {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, path.c_str(), IN_MODIFY) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    std::thread follow([fd] {
        struct pollfd pfd = {fd, POLLIN, 0};
        poll(&pfd, 1, 1020);
    });
    bench_sleep_ms(10);
    const double before = bench_thread_cpu(follow);
    bench_sleep_ms(1000);
    const double cpu = bench_thread_cpu(follow) - before;
    follow.join();
    close(fd);
    return cpu;
}
