// Backing up a 256 MiB database of the stand-in server (our file format, checksummed) page by
// page through the library, against cp of the same file on the same disk, and SQLite's own
// backup API on a plain SQLite file of the same size.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench_ratio.h"
#include "dbtools/backup.h"
#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

short quiet(const char*) {
    return 0;
}
short yes(const char*) {
    return 1;
}

// 65536 rows of 4000 random bytes: about 256 MiB of pages.
const char kFill[] =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 65536)"
    " INSERT INTO t SELECT i, randomblob(4000) FROM n";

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
        if (!testkit::esql_db_exec(
                plain, std::string("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB);") + kFill, &error))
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
        dbpp_execute_imm(&ca, kFill, 0);
        dbpp_execute_imm(&ca, "COMMIT", 0);
        ok = ca.sqlcode == 0;
        db_string_disconnect(&ca, "");
        db_fini(&ca);
    }
};

Files& files() {
    static Files f;
    return f;
}

void Backup_ours(benchmark::State& state) {
    Files& f = files();
    if (!f.ok) {
        state.SkipWithError("no database");
        return;
    }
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
}

void Backup_cp(benchmark::State& state) {
    Files& f = files();
    std::string copy = f.dir.file("cp.db");
    std::string cmd = "cp '" + f.ours + "' '" + copy + "'";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        unlink(copy.c_str());
        state.ResumeTiming();
    }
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
}

}  // namespace

BENCHMARK(Backup_ours)->Name("backup_256m_vs_cp/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Backup_cp)->Name("backup_256m_vs_cp/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Backup_ours)->Name("backup_256m_vs_sqlite/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Backup_sqlite)->Name("backup_256m_vs_sqlite/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
