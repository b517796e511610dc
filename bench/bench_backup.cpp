// Backing up a database of the stand-in server (our file format, checksummed; 1 GiB, or
// KX_BENCH_BACKUP_MB megabytes) through the library, in parallel blocks and page by page, against
// cp of the same file on the same disk, and SQLite's own backup API on a plain SQLite file of the
// same size. Our copies are synced to the disk before the tool returns; so the fair reference is
// cp followed by an fsync of its copy ("cp_fsync"); plain cp ("cp_nosync", the copy left in the
// page cache) and SQLite's backup are further references of the same work.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench_ratio.h"
#include "dbtools/backup/backup.h"
#include "esqlrt.h"
#include "esqlrt_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

short quiet(const char*) {
    return 0;
}
short yes(const char*) {
    return 1;
}

unsigned megabytes() {
    const char* env = getenv("KX_BENCH_BACKUP_MB");
    long mb = env ? strtol(env, nullptr, 10) : 1024;
    return mb > 0 && mb <= 65536 ? static_cast<unsigned>(mb) : 1024;
}

// Rows of 4000 random bytes, about one 4 KiB page each.
std::string fill() {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(megabytes() * 256) + ") INSERT INTO t SELECT i, randomblob(4000) FROM n";
}

struct Files {
    testkit::TempDir dir;
    std::string ours, plain;
    bool ok = false;
    Files() {
        std::string error;
        std::string utility = dir.file("utility.db");
        plain = dir.file("plain.db");
        ours = dir.file("ours.db");
        if (!testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) return;
        if (!testkit::make_esql_database(plain, testkit::EsqlDbSpec{}, &error)) return;
        if (!testkit::esql_db_exec(plain, "CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB);" + fill(),
                                   &error))
            return;
        _sqlca ca;
        db_init(&ca);
        std::string text = "UID=DBA;PWD=sql;DBF=" + utility;
        db_string_connect(&ca, text.c_str());
        dbpp_execute_imm(
            &ca,
            ("CREATE DATABASE '" + ours + "' LOG ON 'ours.log' PAGE SIZE 4096 DBA PASSWORD 'sql'").c_str(),
            0);
        db_string_disconnect(&ca, "");
        text = "UID=DBA;PWD=sql;DBF=" + ours;
        db_string_connect(&ca, text.c_str());
        dbpp_execute_imm(&ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, b LONG BINARY)", 0);
        dbpp_execute_imm(&ca, fill().c_str(), 0);
        dbpp_execute_imm(&ca, "COMMIT", 0);
        ok = ca.sqlcode == 0;
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        // The files' own write-back must not run into the first timings.
        for (const std::string& file : {ours, plain}) {
            int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) fsync(fd);
            if (fd >= 0) close(fd);
        }
    }
};

Files& files() {
    static Files f;
    return f;
}

void backup(benchmark::State& state, const char* capability) {
    Files& f = files();
    if (!f.ok) {
        state.SkipWithError("no database");
        return;
    }
    esqlrt_control_backup_capability(capability);
    std::string out = f.dir.file("copy"), connect = "UID=DBA;PWD=sql;DBF=" + f.ours;
    for (auto _ : state) {
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = p.statusrtn = quiet;
        p.confirmrtn = yes;
        p.output_dir = out.c_str();
        p.connectparms = connect.c_str();
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_NO_CONFIRM | BACKUP_FLAG_QUIET;
        if (BackupDatabase(&p) != 0) state.SkipWithError("backup failed");
        state.PauseTiming();
        unlink((out + "/ours.db").c_str());
        state.ResumeTiming();
    }
    esqlrt_control_backup_capability(nullptr);
    state.SetLabel("copy fsynced");
}

void Backup_parallel(benchmark::State& state) {
    backup(state, "20");
}

void Backup_sequential(benchmark::State& state) {
    backup(state, "9");
}

void copy_with_cp(benchmark::State& state, bool sync) {
    Files& f = files();
    std::string copy = f.dir.file("cp.db");
    std::string cmd = "cp '" + f.ours + "' '" + copy + "'";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
        if (sync) {
            int fd = open(copy.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || fsync(fd) != 0) state.SkipWithError("fsync failed");
            if (fd >= 0) close(fd);
        }
        state.PauseTiming();
        unlink(copy.c_str());
        state.ResumeTiming();
    }
    state.SetLabel(sync ? "cp, then fsync of the copy" : "cp, copy left unsynced");
}

void Backup_cp_fsync(benchmark::State& state) {
    copy_with_cp(state, true);
}

void Backup_cp_nosync(benchmark::State& state) {
    copy_with_cp(state, false);
}

void Backup_sqlite(benchmark::State& state) {
    Files& f = files();
    std::string copy = f.dir.file("sqlite-copy.db");
    for (auto _ : state) {
        sqlite3 *src = nullptr, *dst = nullptr;
        sqlite3_open_v2(f.plain.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_open(copy.c_str(), &dst);
        sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
        if (!b || sqlite3_backup_step(b, -1) != SQLITE_DONE) state.SkipWithError("sqlite backup failed");
        if (b) sqlite3_backup_finish(b);
        sqlite3_close(dst);
        sqlite3_close(src);
        state.PauseTiming();
        unlink(copy.c_str());
        state.ResumeTiming();
    }
    state.SetLabel("sqlite3_backup, default synchronous");
}

}  // namespace

// One work, several references: "/ref" is the fair one (cp, then an fsync of the copy).
#define KX_BACKUP_BENCH(name, fn) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()

KX_BACKUP_BENCH("backup_parallel/ours", Backup_parallel);
KX_BACKUP_BENCH("backup_parallel/ref", Backup_cp_fsync);
KX_BACKUP_BENCH("backup_parallel/ref_cp_nosync", Backup_cp_nosync);
KX_BACKUP_BENCH("backup_parallel/ref_sqlite3_backup", Backup_sqlite);
KX_BACKUP_BENCH("backup_sequential/ours", Backup_sequential);
KX_BACKUP_BENCH("backup_sequential/ref", Backup_cp_fsync);
