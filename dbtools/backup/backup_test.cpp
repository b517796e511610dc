// Backup and log truncation against the stand-in server's real files: the copies are compared
// byte by byte with the database and opened again, offline and through the runtime.
#include "dbtools/backup/backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/admin/validate.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"
#include "testkit/openssl_block_cipher.h"
#include "utils/os/posix_io.h"

using testkit::Captured;

using testkit::entries;
using testkit::read_file;
namespace {

struct BackupForm {
    const char* name;
    const char* clauses;
    const char* key;
};

const BackupForm kBackupForms[] = {
    {"plain", "CHECKSUM ON", nullptr},
    {"encrypted", "ENCRYPTED ON KEY 'k3y' ALGORITHM 'AES256' KEY DERIVATION ITERATIONS 1000", "k3y"},
};

const char kRows[] = "SELECT count(*) || ':' || sum(id) || ':' || max(name) FROM t";

// The status callback that sets the cancel byte at its n-th call (0: never).
volatile unsigned char* g_cancel = nullptr;
unsigned g_cancel_at = 0;
unsigned g_status_calls = 0;
short cancelling_status(const char* text) {
    ++g_status_calls;
    if (g_cancel && g_cancel_at && g_status_calls == g_cancel_at) *g_cancel = 1;
    return Captured::on_message(text);
}
short refuse(const char* text) {
    Captured::on_message(text);
    return 0;
}
// Sets the cancel byte when the wait for open transactions is announced.
short cancel_on_wait(const char* text) {
    if (g_cancel && text && strncmp(text, "#5600", 5) == 0) *g_cancel = 1;
    return Captured::on_message(text);
}

class Backup : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        // Page by page: the server offers no block reads (the parallel copy has tests of its own).
        esqlrt_control_backup_capability("9");
        ASSERT_NE(db_init(&ca_), 0);
        g_cancel = nullptr;
        g_cancel_at = g_status_calls = 0;
    }
    void TearDown() override {
        db_fini(&ca_);
        ConnSession::TearDown();
    }
    std::string message() { return testkit::esql_message(&ca_); }
    std::string connect_to(const std::string& file, const char* key, const char* password = "pw") const {
        std::string text = "UID=DBA;PWD=" + std::string(password) + ";DBF=" + file;
        if (key) text += std::string(";DBKEY=") + key;
        return text;
    }
    void exec(const std::string& sql) { testkit::esql_exec(&ca_, sql); }
    std::string value(const char* sql) { return testkit::esql_text(&ca_, sql); }
    // The rows of table t in the database, read through the runtime.
    std::string rows_of(const std::string& file, const char* key) {
        db_string_connect(&ca_, connect_to(file, key).c_str());
        if (ca_.sqlcode) return "connect: " + message();
        std::string v = value(kRows);
        db_string_disconnect(&ca_, "");
        return v;
    }
    // A database in our format with a log and a table of rows; its rows.
    std::string make(const BackupForm& f) {
        db_string_connect(&ca_, connect_to(path_, nullptr, "sql").c_str());
        EXPECT_EQ(ca_.sqlcode, 0) << message();
        file_ = dir_.file(std::string("src/") + f.name + ".db");
        mkdir(dir_.file("src").c_str(), 0700);
        log_ = dir_.file(std::string("src/") + f.name + ".log");
        exec("CREATE DATABASE '" + file_ + "' LOG ON '" + f.name + ".log' PAGE SIZE 4096 " + f.clauses +
             " DBA USER 'DBA' DBA PASSWORD 'pw'");
        db_string_disconnect(&ca_, "");
        db_string_connect(&ca_, connect_to(file_, f.key).c_str());
        EXPECT_EQ(ca_.sqlcode, 0) << message();
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(60))");
        exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
            " INSERT INTO t SELECT i, 'row number ' || i || ' of the backup test' FROM n");
        exec("COMMIT");
        std::string rows = value(kRows);
        db_string_disconnect(&ca_, "");
        connect_ = connect_to(file_, f.key);
        return rows;
    }
    a_backup_parms parms(unsigned char flags) {
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = Captured::on_message;
        p.confirmrtn = [](const char*) -> short { return 1; };
        p.statusrtn = cancelling_status;
        p.output_dir = out_.c_str();
        p.connectparms = connect_.c_str();
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = flags;
        return p;
    }

    _sqlca ca_{};
    testkit::ScopedBlockCipherProvider crypto_;
    std::string file_, log_, connect_;
    std::string out_ = dir_.file("backup");
};

TEST_F(Backup, PageByPageCopiesAreTheDatabaseAndOpen) {
    for (const BackupForm& f : kBackupForms) {
        SCOPED_TRACE(f.name);
        std::string rows = make(f);
        ASSERT_EQ(rows.substr(0, 5), "3000:");
        std::vector<uint8_t> db = read_file(file_), log = read_file(log_);
        out_ = dir_.file(std::string("backup-") + f.name);
        Captured::clear();
        a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG);
        ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(Captured::has(Captured::messages(), "#8599"));
        struct stat st;
        ASSERT_EQ(stat(out_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        std::string copy = out_ + "/" + f.name + ".db";
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(read_file(copy) == db);
        EXPECT_TRUE(read_file(out_ + "/" + f.name + ".log") == log);
        // The copy finds its log beside it and holds the same rows.
        EXPECT_EQ(rows_of(copy, f.key), rows);
        EXPECT_EQ(testkit::unreadable_page(copy, f.key, db.size()), "");

        // Again into the same directory: the copies are replaced only when the caller agrees.
        Captured::clear();
        p.confirmrtn = refuse;
        EXPECT_EQ(BackupDatabase(&p), 1);
        EXPECT_TRUE(Captured::has(Captured::messages(), "#5535|"));
        EXPECT_TRUE(read_file(copy) == db);
        p.flags |= BACKUP_FLAG_NO_CONFIRM;
        EXPECT_EQ(BackupDatabase(&p), 0);
        EXPECT_TRUE(read_file(copy) == db);
    }
}

TEST_F(Backup, PlantedLinkIsRemovedNotFollowed) {
    make(kBackupForms[0]);
    mkdir(out_.c_str(), 0700);
    std::string victim = dir_.file("victim");
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(symlink(victim.c_str(), (out_ + "/plain.db").c_str()), 0);
    a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_NO_CONFIRM);
    ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
    struct stat st;
    ASSERT_EQ(lstat((out_ + "/plain.db").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(read_file(out_ + "/plain.db") == testkit::database_alone(read_file(file_)));
    std::vector<uint8_t> kept = read_file(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
}

TEST_F(Backup, RenamedLogAndMatchingLocalCopy) {
    make(kBackupForms[0]);
    std::vector<uint8_t> log = read_file(log_);
    // Open transactions hold the rename off twice: the run waits them out.
    testkit::esql_script_error("db_backup 6 -2 *", 1, -242, "open transactions");
    testkit::esql_script_error("db_backup 6 -2 *", 2, -242, "open transactions");
    a_backup_parms p = parms(BACKUP_FLAG_LOG | BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_RENAME_LOCAL_LOG |
                             BACKUP_FLAG_NO_CONFIRM);
    ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5600"));
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5572|"));
    // The server's old log has a dated name beside the new one; the local copy took that name.
    std::vector<std::string> server = entries(dir_.file("src")), local = entries(out_);
    ASSERT_EQ(server.size(), 3u) << testing::PrintToString(server);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_NE(std::find(server.begin(), server.end(), local[0]), server.end());
    EXPECT_EQ(local[0].size(), 12u);
    EXPECT_TRUE(read_file(out_ + "/" + local[0]) == log);
    EXPECT_TRUE(read_file(dir_.file("src/" + local[0])) == log);
    // The database goes on with its new log.
    EXPECT_EQ(rows_of(file_, nullptr).substr(0, 5), "3000:");
}

TEST_F(Backup, TruncationDeletesTheRenamedLog) {
    for (bool server_side : {false, true}) {
        SCOPED_TRACE(server_side);
        Captured::clear();
        if (file_.empty()) make(kBackupForms[0]);
        testkit::EsqlRecorder rec;
        a_truncate_log_parms t{};
        t.version = DB_TOOLS_VERSION_NUMBER;
        t.errorrtn = Captured::on_error;
        t.msgrtn = Captured::on_message;
        t.connectparms = connect_.c_str();
        t.flags = server_side ? TRUNCATE_LOG_FLAG_SERVER_SIDE : 0;
        ASSERT_EQ(TruncateLog(&t), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(Captured::has(Captured::messages(), "#8601"));
        if (server_side) {
            std::vector<std::string> sent = rec.texts("dbpp_execute_imm");
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back(),
                      "BACKUP DATABASE DIRECTORY '' TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE WITH "
                      "CHECKPOINT LOG COPY ON EXISTING ERROR ");
        }
        // The renamed log is gone; the database runs on with a fresh one.
        std::vector<std::string> server = entries(dir_.file("src"));
        EXPECT_EQ(server, (std::vector<std::string>{"plain.db", "plain.log"}));
        EXPECT_EQ(read_file(log_).size(), 4096u);
        EXPECT_EQ(rows_of(file_, nullptr).substr(0, 5), "3000:");
    }
}

// A remote user that has not confirmed the log holds it: the truncation starts a new log but keeps
// the old one for the replication agent, and says so; once everything is confirmed it goes.
TEST_F(Backup, TruncationKeepsWhatReplicationHasNotConfirmed) {
    make(kBackupForms[0]);
    db_string_connect(&ca_, connect_.c_str());
    exec("GRANT CONNECT TO field IDENTIFIED BY 'pw2'");
    exec("GRANT REMOTE TO field TYPE file ADDRESS 'field'");
    exec("COMMIT");
    db_string_disconnect(&ca_, "");
    struct Run {
        const char* name;
        bool truncate_only, server_side;
    } runs[] = {{"truncate", true, false}, {"backup", false, false}, {"server", false, true}};
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        Captured::clear();
        const std::vector<std::string> before = entries(dir_.file("src"));
        int rc = -1;
        if (r.truncate_only) {
            a_truncate_log_parms t{};
            t.version = DB_TOOLS_VERSION_NUMBER;
            t.errorrtn = Captured::on_error;
            t.msgrtn = Captured::on_message;
            t.connectparms = connect_.c_str();
            rc = TruncateLog(&t);
        } else {
            out_ = dir_.file(std::string("kept-") + r.name);
            a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_TRUNCATE_LOG |
                                     BACKUP_FLAG_NO_CONFIRM | (r.server_side ? BACKUP_FLAG_SERVER_SIDE : 0));
            p.statusrtn = Captured::on_message;
            rc = BackupDatabase(&p);
        }
        ASSERT_EQ(rc, 0) << testing::PrintToString(Captured::errors());
        // The old log is there under its dated name beside the new one.
        const std::vector<std::string> after = entries(dir_.file("src"));
        EXPECT_EQ(after.size(), before.size() + 1) << testing::PrintToString(after);
        EXPECT_TRUE(Captured::has(Captured::messages(), "The transaction log "))
            << testing::PrintToString(Captured::messages());
        EXPECT_EQ(read_file(log_).size(), 4096u);
    }
    // Confirmed up to the live log: the next truncation deletes the old one.
    db_string_connect(&ca_, connect_.c_str());
    exec("REMOTE RECEIVED field 1099511627776 CONFIRM 1099511627776");
    exec("COMMIT");
    db_string_disconnect(&ca_, "");
    Captured::clear();
    const std::vector<std::string> before = entries(dir_.file("src"));
    a_truncate_log_parms t{};
    t.version = DB_TOOLS_VERSION_NUMBER;
    t.errorrtn = Captured::on_error;
    t.msgrtn = Captured::on_message;
    t.connectparms = connect_.c_str();
    ASSERT_EQ(TruncateLog(&t), 0) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(entries(dir_.file("src")), before);
    EXPECT_FALSE(Captured::has(Captured::messages(), "The transaction log "))
        << testing::PrintToString(Captured::messages());
}

TEST_F(Backup, ServerSideStatement) {
    make(kBackupForms[0]);
    struct Case {
        unsigned char flags, chkpt;
        const char* comment;
        unsigned char tune, history, flags2;
        const char* text;
    };
    const Case cases[] = {
        {BACKUP_FLAG_DATABASE, BACKUP_CHKPT_LOG_DEFAULT, "it's", 0, 0, 0,
         "BACKUP DATABASE DIRECTORY '/b' DBFILE ONLY ON EXISTING ERROR WITH COMMENT 'it''s' "},
        {BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_RENAME_LOCAL_LOG |
             BACKUP_FLAG_NO_CONFIRM,
         BACKUP_CHKPT_LOG_NOCOPY, nullptr, 2, 1, BACKUP_FLAG2_WAIT_BEFORE_START | BACKUP_FLAG2_WAIT_AFTER_END,
         "BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG RENAME MATCH WITH CHECKPOINT LOG NO COPY AUTO TUNE "
         "WRITERS "
         "OFF WAIT BEFORE START WAIT AFTER END HISTORY ON "},
    };
    out_ = "/b";
    // Only the text matters here: the server refuses it rather than writing to /b.
    testkit::EsqlControlScope scope;
    testkit::esql_script_error("BACKUP DATABASE *", 0, SQLE_ERROR, "not here");
    for (const Case& c : cases) {
        testkit::EsqlRecorder rec;
        a_backup_parms p = parms(c.flags | BACKUP_FLAG_SERVER_SIDE);
        p.chkpt_log_type = c.chkpt;
        p.comment = c.comment;
        p.auto_tune_writers = c.tune;
        p.backup_history = c.history;
        p.flags2 = c.flags2;
        EXPECT_EQ(BackupDatabase(&p), 1);
        std::vector<std::string> sent = rec.texts("dbpp_execute_imm");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), c.text);
    }
    // Refused before any connection: rename with truncate; an unknown checkpoint choice sends nothing.
    a_backup_parms p = parms(BACKUP_FLAG_SERVER_SIDE | BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_TRUNCATE_LOG);
    EXPECT_EQ(BackupDatabase(&p), 255);
    testkit::EsqlRecorder rec;
    p = parms(BACKUP_FLAG_SERVER_SIDE | BACKUP_FLAG_DATABASE);
    p.chkpt_log_type = 9;
    EXPECT_EQ(BackupDatabase(&p), 1);
    EXPECT_TRUE(rec.texts("dbpp_execute_imm").empty());
}

TEST_F(Backup, CancelAndFailuresLeaveNoCopy) {
    make(kBackupForms[0]);
    a_backup_parms full = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM);
    ASSERT_EQ(BackupDatabase(&full), 0);
    const unsigned calls = g_status_calls;
    ASSERT_GT(calls, 5u);
    // A cancel at the first file, within the database's pages, and at the log.
    for (unsigned at : {1u, 3u, calls - 1}) {
        SCOPED_TRACE(at);
        Captured::clear();
        g_status_calls = 0;
        g_cancel_at = at;
        out_ = dir_.file("cancelled-" + std::to_string(at));
        a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM);
        g_cancel = &p.backup_interrupted;
        EXPECT_EQ(BackupDatabase(&p), 5);
        EXPECT_TRUE(Captured::has(Captured::messages(), "#5414"));
        EXPECT_TRUE(entries(out_).empty()) << testing::PrintToString(entries(out_));
    }
    g_cancel_at = 0;

    // A cancel while open transactions hold the log's rename off ends the wait.
    {
        testkit::esql_script_error("db_backup 6 -2 *", 0, -242, "open transactions");
        out_ = dir_.file("cancelled-wait");
        a_backup_parms p = parms(BACKUP_FLAG_LOG | BACKUP_FLAG_TRUNCATE_LOG | BACKUP_FLAG_NO_CONFIRM);
        p.msgrtn = cancel_on_wait;
        g_cancel = &p.backup_interrupted;
        EXPECT_EQ(BackupDatabase(&p), 5);
        EXPECT_TRUE(entries(out_).empty());
        esqlrt_control_reset();
        esqlrt_control_backup_capability("9");
    }

    // A read error of the server, a log that ends before the pages the server reported, a full
    // disk: the run fails, the backup made before into the folder stays as it was with nothing
    // beside it, and a folder the run made itself is gone again.
    const std::vector<uint8_t> db = read_file(file_);
    struct Failure {
        const char* name;
        const char* pattern;  // the server's answer that fails the run, or none
        int32_t code;
        const char* error;  // what the caller is told
        unsigned writes;    // the writes that succeed before the disk is full, or 0
    } failures[] = {
        {"read-error", "db_backup 3 0 20", SQLE_DEVICE_ERROR, "disk read error", 0},
        {"short-log", "db_backup 3 -2 0", SQLE_NOTFOUND, "The copy of ", 0},
        {"full-disk", nullptr, 0, "#5372|", 10},
    };
    static unsigned writes, allowed;
    PosixIOCalls disk_full{};
    disk_full.pwrite_fn = [](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
        if (++writes > allowed) {
            errno = ENOSPC;
            return -1;
        }
        return pwrite(fd, buf, n, off);
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        for (bool earlier : {true, false}) {
            out_ = dir_.file(std::string(f.name) + (earlier ? "-over" : "-new"));
            a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM);
            if (earlier) {
                ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
            }
            const std::vector<std::string> before = entries(out_);
            Captured::clear();
            if (f.pattern) testkit::esql_script_error(f.pattern, 1, f.code, "disk read error");
            writes = 0;
            allowed = f.writes;
            if (f.writes) posix_io_set_calls(&disk_full);
            const int rc = BackupDatabase(&p);
            posix_io_set_calls(nullptr);
            esqlrt_control_reset();
            esqlrt_control_backup_capability("9");
            EXPECT_EQ(rc, 1);
            EXPECT_TRUE(Captured::has(Captured::errors(), f.error))
                << testing::PrintToString(Captured::errors());
            EXPECT_TRUE(Captured::has(Captured::messages(), "#8598"));
            EXPECT_EQ(entries(out_), before);
            if (earlier) {
                EXPECT_TRUE(read_file(out_ + "/plain.db") == db);
            }
            EXPECT_EQ(access(out_.c_str(), F_OK) == 0, earlier);
        }
    }
}

// A backup whose process is killed part-way (within the database's pages) leaves the backup made
// before as it was; what it left beside it is removed by the next backup into the folder.
TEST_F(Backup, AKilledBackupsTemporaryGoesWithTheNextRun) {
    make(kBackupForms[0]);
    a_backup_parms full = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM);
    ASSERT_EQ(BackupDatabase(&full), 0) << testing::PrintToString(Captured::errors());
    const std::vector<std::string> before = entries(out_);
    const std::vector<uint8_t> earlier = read_file(out_ + "/plain.db");
    db_string_connect(&ca_, connect_.c_str());
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    exec("INSERT INTO t VALUES (5000, 'after the first backup')");
    exec("COMMIT");
    db_string_disconnect(&ca_, "");
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM);
        p.statusrtn = [](const char*) -> short {
            if (++g_status_calls == 3) raise(SIGKILL);
            return 1;
        };
        g_status_calls = 0;
        BackupDatabase(&p);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the backup ended before it was killed";
    EXPECT_TRUE(read_file(out_ + "/plain.db") == earlier);
    std::vector<std::string> left = entries(out_);
    EXPECT_GT(left.size(), before.size()) << testing::PrintToString(left);
    Captured::clear();
    ASSERT_EQ(BackupDatabase(&full), 0) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(entries(out_), before);
    EXPECT_FALSE(read_file(out_ + "/plain.db") == earlier);
}

// Server messages of a backup go to its own caller while another backup starts beside it: the first
// run's status callback holds its run until the second has begun to connect.
std::vector<std::string> g_first_status, g_second_status;
testkit::EsqlRecorder* g_recorder = nullptr;
short first_status(const char* text) {
    g_first_status.push_back(text ? text : "");
    if (g_recorder) {
        g_recorder->wait_started("db_string_connect", 2);  // the first run's own, then the second's
        g_recorder = nullptr;
    }
    return 1;
}
short second_status(const char* text) {
    g_second_status.push_back(text ? text : "");
    return 1;
}

TEST_F(Backup, ServerMessagesReachTheirOwnRun) {
    make(kBackupForms[1]);
    const std::string other = connect_;
    make(kBackupForms[0]);
    a_backup_parms first = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_SERVER_SIDE);
    first.flags2 = BACKUP_FLAG2_PROGRESS_MESSAGES;
    first.statusrtn = first_status;
    const std::string second_out = dir_.file("second");
    a_backup_parms second = first;
    second.statusrtn = second_status;
    second.output_dir = second_out.c_str();
    second.connectparms = other.c_str();
    g_first_status.clear();
    g_second_status.clear();
    int second_result = -1;
    {
        testkit::EsqlRecorder rec;
        g_recorder = &rec;
        std::thread first_run([&] { EXPECT_EQ(BackupDatabase(&first), 0); });
        rec.wait_started("dbpp_execute_imm", 1);
        second_result = BackupDatabase(&second);
        first_run.join();
    }
    EXPECT_EQ(second_result, 0);
    EXPECT_EQ(g_first_status, (std::vector<std::string>{"Backed up plain.db", "Backed up plain.log"}));
    EXPECT_EQ(g_second_status,
              (std::vector<std::string>{"Backed up encrypted.db", "Backed up encrypted.log"}));
}

// The server cannot start a new log: the run fails, and the copies of the backup before it are as
// they were (none replaced by a run whose log step failed).
TEST_F(Backup, AServerSideBackupWhoseLogCannotBeRenewedKeepsTheEarlierCopies) {
    make(kBackupForms[0]);
    for (unsigned char change : {BACKUP_FLAG_RENAME_LOG, BACKUP_FLAG_TRUNCATE_LOG}) {
        SCOPED_TRACE(int(change));
        const unsigned char whole =
            BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM | BACKUP_FLAG_SERVER_SIDE;
        a_backup_parms p = parms(whole);
        ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
        std::vector<std::vector<uint8_t>> earlier;
        const std::vector<std::string> names = entries(out_);
        for (const std::string& n : names) earlier.push_back(read_file(out_ + "/" + n));
        db_string_connect(&ca_, connect_.c_str());
        exec("DELETE FROM t WHERE id = (SELECT max(id) FROM t)");
        exec("COMMIT");
        db_string_disconnect(&ca_, "");
        const std::string rows = rows_of(file_, nullptr);
        Captured::clear();
        esqlrt_control_file_flushes([](int) {
            errno = ENOSPC;
            return -1;
        });
        p = parms(whole | change);
        const int rc = BackupDatabase(&p);
        esqlrt_control_file_flushes(nullptr);
        EXPECT_NE(rc, 0);
        EXPECT_FALSE(Captured::errors().empty());
        ASSERT_EQ(entries(out_), names);
        for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(read_file(out_ + "/" + names[i]) == earlier[i]);
        EXPECT_EQ(rows_of(file_, nullptr), rows);
    }
}

// The client renames the log by reading it to its end: a copy of the database alone cannot, and is
// refused rather than reported done with the log as it was; the server renames it by itself.
TEST_F(Backup, ARenamingOfALogNotCopiedIsRefusedOnTheClientSide) {
    make(kBackupForms[0]);
    const unsigned char alone = BACKUP_FLAG_DATABASE | BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_NO_CONFIRM;
    a_backup_parms p = parms(alone);
    EXPECT_EQ(BackupDatabase(&p), 255);
    EXPECT_FALSE(Captured::errors().empty());
    EXPECT_EQ(entries(dir_.file("src")), (std::vector<std::string>{"plain.db", "plain.log"}));
    EXPECT_NE(access(out_.c_str(), F_OK), 0);
    p = parms(alone | BACKUP_FLAG_SERVER_SIDE);
    ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(entries(dir_.file("src")).size(), 3u);
}

TEST_F(Backup, DirectoryAndConnectionProblems) {
    make(kBackupForms[0]);
    // A missing directory the caller does not want made; a file where the directory should be.
    a_backup_parms p = parms(BACKUP_FLAG_DATABASE);
    p.confirmrtn = [](const char*) -> short { return 0; };
    EXPECT_EQ(BackupDatabase(&p), 3);
    EXPECT_NE(access(out_.c_str(), F_OK), 0);
    std::ofstream(out_) << "x";
    p = parms(BACKUP_FLAG_DATABASE);
    EXPECT_EQ(BackupDatabase(&p), 3);
    unlink(out_.c_str());
    // No server at that file.
    std::string bad = connect_to(dir_.file("nothing.db"), nullptr);
    p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_NO_CONFIRM);
    p.connectparms = bad.c_str();
    EXPECT_EQ(BackupDatabase(&p), 9);
    // A wait after the end needs a server that can.
    Captured::clear();
    p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_NO_CONFIRM);
    p.flags2 = BACKUP_FLAG2_WAIT_AFTER_END;
    EXPECT_EQ(BackupDatabase(&p), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#29359"));
    EXPECT_TRUE(Captured::has(Captured::messages(), "#8598"));
}

TEST_F(Backup, AuditingThatCannotRecordFailsTheRun) {
    make(kBackupForms[0]);
    db_string_connect(&ca_, connect_.c_str());
    exec("INSERT INTO SYS.SYSOPTIONS (user_name, \"option\", setting) VALUES ('PUBLIC', 'auditing', 'On')");
    exec("COMMIT");
    exec("DROP TABLE SYS.SYSAUDITING");
    db_string_disconnect(&ca_, "");
    // This database has no audit trail: the record cannot be written.
    a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_NO_CONFIRM);
    EXPECT_EQ(BackupDatabase(&p), 3);
    EXPECT_TRUE(entries(out_).empty());
}

// Another process that commits a steady stream of transactions until told to stop: each adds a
// row (ids on from the last) and writes that row's id into the first and the last of the rows the
// database had, which lie pages apart. The writer a backup must not catch half-way; its own copy of
// the server, as a second program has.
class Writer {
  public:
    explicit Writer(const std::string& connect) {
        int go[2], stop[2];
        if (pipe(go) != 0 || pipe(stop) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(go[0]);
            close(stop[1]);
            fcntl(stop[0], F_SETFL, O_NONBLOCK);
            testkit::EsqlConnection c;
            if (c.connect(connect) != 0) {
                fprintf(stderr, "writer: %s\n", testkit::esql_message(&c.ca).c_str());
                _exit(2);
            }
            const int first = std::stoi(testkit::esql_text(&c.ca, "SELECT max(id) + 1 FROM t"));
            char byte = 0;
            for (int id = first; id < first + 200000 && read(stop[0], &byte, 1) != 1; ++id) {
                const std::string name = "'" + std::to_string(id) + "'";
                // A writer waits out a lock held past its time-out (a loaded machine) and tries again;
                // any other refusal fails it.
                for (int tries = 0;; ++tries) {
                    if (c.run("INSERT INTO t VALUES (" + std::to_string(id) + ", " + name + ")") == 0 &&
                        c.run("UPDATE t SET name = " + name + " WHERE id IN (1, 3000)") == 0 &&
                        c.run("COMMIT") == 0)
                        break;
                    const long code = c.ca.sqlcode;
                    if ((code != -210 && code != -306) || tries == 20) {
                        fprintf(stderr, "writer: %s\n", testkit::esql_message(&c.ca).c_str());
                        _exit(3);
                    }
                    c.run("ROLLBACK");
                    usleep(50000);
                }
                if (id == first + 20 && write(go[1], "g", 1) != 1) _exit(4);
                usleep(2000);
            }
            _exit(0);
        }
        close(go[1]);
        close(stop[0]);
        stop_ = stop[1];
        char byte = 0;
        started_ = pid_ > 0 && read(go[0], &byte, 1) == 1;
        close(go[0]);
    }
    ~Writer() { finish(); }
    bool started() const { return started_; }
    // The writer's exit status once stopped (0: it never failed a commit).
    int finish() {
        if (pid_ <= 0) return -1;
        // A writer that failed has closed its end: the stop byte must not end this process.
        struct sigaction ignore = {}, was = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &was);
        if (write(stop_, "s", 1) != 1) kill(pid_, SIGKILL);
        sigaction(SIGPIPE, &was, nullptr);
        close(stop_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int stop_ = -1;
    bool started_ = false;
};

short quiet_callback(const char*) {
    return 1;
}
// Progress of a copy: a pause there gives the writer time to commit while the pages are copied.
short pausing_status(const char*) {
    usleep(20000);
    return 1;
}

// The ways a client asks for a copy: page by page, in blocks, or by the server's own statement.
struct CopyMode {
    const char* name;
    const char* capability;
    unsigned char flags;
};
const CopyMode kCopyModes[] = {
    {"page-by-page", "9", 0},
    {"blocks", "21", 0},
    {"server", "21", BACKUP_FLAG_SERVER_SIDE},
};

// each(mode, run) for runs backups in each way, while another process commits all the while.
void beside_a_writer(const std::string& connect, int runs,
                     const std::function<void(const CopyMode&, int)>& each) {
    for (const CopyMode& m : kCopyModes) {
        SCOPED_TRACE(m.name);
        esqlrt_control_backup_capability(m.capability);
        Writer writer(connect);
        ASSERT_TRUE(writer.started());
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(run);
            each(m, run);
        }
        EXPECT_EQ(writer.finish(), 0);
    }
}

TEST_F(Backup, CopyTakenWhileAnotherProcessCommitsIsOneMoment) {
    make(kBackupForms[0]);
    beside_a_writer(connect_, 2, [&](const CopyMode& m, int run) {
        out_ = dir_.file(std::string("busy-") + m.name + "-" + std::to_string(run));
        Captured::clear();
        a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM | m.flags);
        p.statusrtn = pausing_status;
        p.flags2 = BACKUP_FLAG2_PROGRESS_MESSAGES;
        ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
        // The copy validates and holds the rows of a prefix of the writer's commits.
        const std::string copy = out_ + "/plain.db";
        std::string c = connect_to(copy, nullptr);
        a_validate_parms v{};
        v.version = DB_TOOLS_VERSION_NUMBER;
        v.errorrtn = Captured::on_error;
        v.msgrtn = quiet_callback;
        v.statusrtn = quiet_callback;
        v.connectparms = c.c_str();
        EXPECT_EQ(ValidateDatabase(&v), 0) << testing::PrintToString(Captured::errors());
        db_string_connect(&ca_, c.c_str());
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        EXPECT_EQ(value("SELECT count(*) = max(id) AND count(*) > 3020 FROM t"), "1");
        // One moment: the first and the last of the old rows name the newest row.
        EXPECT_EQ(value("SELECT count(DISTINCT name) || ':' || min(name) FROM t WHERE id IN (1, 3000)"),
                  "1:" + value("SELECT max(id) FROM t"));
        db_string_disconnect(&ca_, "");
    });
}

// A copy of the database alone, taken while another process commits, opens by itself: the log it
// names is not beside it, and the copy asks for a new log where its own stood (a database that did
// not stop cleanly would otherwise refuse to start a missing log). A few runs of each kind.
TEST_F(Backup, ADatabaseOnlyCopyTakenBesideACommittingProcessOpensByItself) {
    make(kBackupForms[0]);
    beside_a_writer(connect_, 3, [&](const CopyMode& m, int run) {
        out_ = dir_.file(std::string("alone-") + m.name + "-" + std::to_string(run));
        Captured::clear();
        a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_NO_CONFIRM | m.flags);
        p.statusrtn = pausing_status;
        ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(entries(out_), std::vector<std::string>{"plain.db"});
        db_string_connect(&ca_, connect_to(out_ + "/plain.db", nullptr).c_str());
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        EXPECT_EQ(value("SELECT count(*) = max(id) AND count(*) > 3000 FROM t"), "1");
        db_string_disconnect(&ca_, "");
    });
}

// A cancel that comes while the copies replace the earlier backup does not count: the run says it
// succeeded, as it did. One that comes before (as the copies are synced) leaves the earlier backup
// and says the run was cancelled.
volatile unsigned char* g_cancel_on_call = nullptr;
int cancelling_rename(const char* from, const char* to, unsigned flags) {
    if (g_cancel_on_call) *g_cancel_on_call = 1;
    return flags ? renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) : rename(from, to);
}
int cancelling_fsync(int fd) {
    if (g_cancel_on_call) *g_cancel_on_call = 1;
    return fsync(fd);
}

TEST_F(Backup, ACancelAtTheEndKeepsTheEarlierBackupOrSucceeds) {
    make(kBackupForms[0]);
    struct Case {
        const char* name;
        PosixIOCalls calls;
        int result;
        bool replaced;
    } cases[] = {
        {"as the copies replace it",
         {nullptr, nullptr, nullptr, nullptr, nullptr, cancelling_rename, nullptr, nullptr, nullptr},
         0,
         true},
        {"as the copies are synced",
         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, cancelling_fsync},
         5,
         false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out_ = dir_.file("end-" + std::to_string(++round));
        a_backup_parms first = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM);
        ASSERT_EQ(BackupDatabase(&first), 0) << testing::PrintToString(Captured::errors());
        const std::vector<uint8_t> earlier = read_file(out_ + "/plain.db");
        db_string_connect(&ca_, connect_.c_str());
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        exec("INSERT INTO t VALUES (" + std::to_string(9000 + round) + ", 'after the first backup')");
        exec("COMMIT");
        db_string_disconnect(&ca_, "");
        Captured::clear();
        a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM);
        g_cancel_on_call = &p.backup_interrupted;
        posix_io_set_calls(&c.calls);
        const int rc = BackupDatabase(&p);
        posix_io_set_calls(nullptr);
        g_cancel_on_call = nullptr;
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(Captured::has(Captured::messages(), "#5414"), c.result == 5);
        EXPECT_EQ(read_file(out_ + "/plain.db") != earlier, c.replaced);
        EXPECT_EQ(entries(out_), (std::vector<std::string>{"plain.db", "plain.log"}));
    }
}

// Another process in the middle of a commit holds the database's write lock for longer than the
// server waits (its busy time-out): no consistent copy can be had, so the run fails with the
// server's reason and leaves no copy.
TEST_F(Backup, NoConsistentCopyFailsTheRun) {
    make(kBackupForms[0]);
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The engine's pending lock, as a writer takes it before it writes its pages.
        const int fd = open(file_.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000000;
        lock.l_len = 1;
        char byte = 0;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || write(ready[1], "r", 1) != 1) _exit(1);
        _exit(read(stop[0], &byte, 1) == 1 ? 0 : 2);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    Captured::clear();
    a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM);
    const int rc = BackupDatabase(&p);
    EXPECT_NE(write(stop[1], "s", 1), -1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], stop[0], stop[1]}) close(fd);
    EXPECT_EQ(rc, 9);
    EXPECT_TRUE(Captured::has(Captured::errors(), "database is locked"))
        << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(entries(out_).empty()) << testing::PrintToString(entries(out_));
}

}  // namespace
