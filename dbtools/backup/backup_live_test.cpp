// The live backup of the log, the server's own BACKUP statement and the audit trail, against the
// stand-in server's real files: log pages are written while the backup waits for them, and every
// copy is compared byte by byte with the server's file.
#include "dbtools/backup/backup_live.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/backup/backup.h"
#include "dbtools/backup/backup_common.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"
#include "testkit/log_append.h"
#include "utils/os/posix_io.h"

using testkit::Captured;

using testkit::entries;
using testkit::read_file;
namespace {

// Waits for a state another thread brings about; false after a minute (a hang, not a slow machine).
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 30000; ++i) {
        if (done()) return true;
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, nullptr);
    }
    return done();
}

struct Form {
    const char* name;
    const char* log;  // over 40 bytes, or with a mirror: the log's name goes to the names page
    const char* clauses;
    const char* key;
};
const Form kForms[] = {
    {"short", "short.log", "", nullptr},
    {"long", "a-transaction-log-whose-name-is-too-long-for-the-header.log", "", nullptr},
    {"mirrored", "m.log", "MIRROR 'm.mlg' ENCRYPTED ON KEY 'k3y' KEY DERIVATION ITERATIONS 1000", "k3y"},
};

// A backup in a thread of its own, as a front end runs a live backup; cancelled and joined at the end.
class BackupThread {
  public:
    explicit BackupThread(const a_backup_parms& p) : p_(p) {
        thread_ = std::thread([this] { rc_ = BackupDatabase(&p_); });
    }
    ~BackupThread() {
        if (thread_.joinable()) {
            cancel();
            thread_.join();
        }
    }
    int join() {
        thread_.join();
        return rc_;
    }
    // Stored atomically, as a front end on another thread must.
    void cancel() {
        std::atomic_ref<unsigned char>(const_cast<unsigned char&>(p_.backup_interrupted)).store(1);
    }

  private:
    a_backup_parms p_;
    int rc_ = -1;
    std::thread thread_;
};

class LiveBackup : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        ASSERT_NE(db_init(&ca_), 0);
    }
    void TearDown() override {
        db_fini(&ca_);
        ConnSession::TearDown();
    }
    std::string text(const char* sql) { return testkit::esql_text(&ca_, sql); }
    void exec(const std::string& sql) { testkit::esql_exec(&ca_, sql); }
    std::string rows_of(const std::string& file) {
        db_string_connect(&ca_, ("UID=DBA;PWD=pw;DBF=" + file + key_).c_str());
        if (ca_.sqlcode) return "connect #" + std::to_string(ca_.sqlcode);
        std::string v = text("SELECT count(*) || ':' || sum(id) FROM t");
        db_string_disconnect(&ca_, "");
        return v;
    }
    // A database in our format with a table of rows and its log.
    void make(const Form& f, const char* log_clause = nullptr) {
        mkdir(dir_.file(f.name).c_str(), 0700);
        file_ = dir_.file(std::string(f.name) + "/live.db");
        log_ = dir_.file(std::string(f.name) + "/" + f.log);
        db_string_connect(&ca_, connect_string().c_str());
        ASSERT_EQ(ca_.sqlcode, 0);
        exec("CREATE DATABASE '" + file_ + "' " +
             (log_clause ? log_clause : "LOG ON '" + std::string(f.log) + "' " + f.clauses) +
             " PAGE SIZE 4096 DBA USER 'DBA' DBA PASSWORD 'pw'");
        db_string_disconnect(&ca_, "");
        key_ = f.key ? std::string(";DBKEY=") + f.key : std::string();
        connect_ = "UID=DBA;PWD=pw;DBF=" + file_ + key_;
        db_string_connect(&ca_, connect_.c_str());
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(40))");
        exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) INSERT INTO t "
            "SELECT i, "
            "'value ' || i FROM n");
        exec("COMMIT");
        db_string_disconnect(&ca_, "");
        out_ = dir_.file(std::string("copies-") + f.name);
    }
    a_backup_parms parms(unsigned char flags) {
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = p.statusrtn = Captured::on_message;
        p.confirmrtn = [](const char*) -> short { return 1; };
        p.output_dir = out_.c_str();
        p.connectparms = connect_.c_str();
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = flags;
        return p;
    }
    a_backup_parms live_parms() {
        a_backup_parms p = parms(BACKUP_FLAG_NO_CONFIRM);
        p.hotlog_filename = "follow.log";
        return p;
    }
    std::string copy() const { return out_ + "/follow.log"; }
    bool copy_is(const std::string& log) const {
        std::vector<uint8_t> want = read_file(log);
        return !want.empty() && read_file(copy()) == want;
    }
    void append(uint32_t page, unsigned round, size_t n, const std::string& log = std::string()) {
        std::string error;
        ASSERT_TRUE(testkit::write_log_page(log.empty() ? log_ : log, page,
                                            testkit::log_records(page, round, n), &error))
            << error;
    }
    void stop() {
        std::string parms = "DBF=" + file_;
        ASSERT_NE(db_stop_database(&ca_, parms.c_str()), 0u);
    }

    _sqlca ca_{};
    std::string file_, log_, connect_, out_, key_;
};

TEST_F(LiveBackup, FollowsTheLogAsItGrowsUntilTheDatabaseStops) {
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.name);
        make(f);
        Captured::clear();
        BackupThread run(live_parms());
        ASSERT_TRUE(eventually([&] { return copy_is(log_); }));
        if (!f.key) {
            // Records into a new page after the log's end, more of them into that page, then a
            // further page (the test writes plain log pages only).
            const uint32_t end = static_cast<uint32_t>(read_file(log_).size() / 4096);
            append(end, 0, 100);
            ASSERT_TRUE(eventually([&] { return copy_is(log_); }));
            append(end, 1, 3000);
            append(end + 1, 0, 40);
            ASSERT_TRUE(eventually([&] { return copy_is(log_); }));
            EXPECT_EQ(read_file(copy()).size(), (end + 2u) * 4096);
        }
        stop();
        ASSERT_EQ(run.join(), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(copy_is(log_));
        EXPECT_TRUE(Captured::has(Captured::messages(), "#5617"));
        EXPECT_TRUE(Captured::has(Captured::messages(), "#8599"));
        struct stat st;
        ASSERT_EQ(stat(copy().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(LiveBackup, NewServerLogStartsTheCopyAgain) {
    make(kForms[0]);
    BackupThread run(live_parms());
    append(1, 0, 500);
    ASSERT_TRUE(eventually([&] { return copy_is(log_); }));
    const std::vector<uint8_t> old_log = read_file(log_);
    // Another backup renames the log: the live copy follows the new one from its start.
    std::string other = out_ + "-renamed";
    a_backup_parms p = parms(BACKUP_FLAG_LOG | BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_NO_CONFIRM);
    p.output_dir = other.c_str();
    ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(read_file(other + "/short.log") == old_log);
    ASSERT_TRUE(eventually([&] { return copy_is(log_); }));
    append(1, 2, 70);
    ASSERT_TRUE(eventually([&] { return copy_is(log_); }));
    stop();
    ASSERT_EQ(run.join(), 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(copy_is(log_));
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5577"));
}

TEST_F(LiveBackup, TheCallersStopAndTheServersEndAreItsSuccesses) {
    make(kForms[0]);
    {
        // Stopped by its caller while waiting for more log (a live backup ends no other way): the
        // copy holds what came, and the run ended well.
        Captured::clear();
        BackupThread run(live_parms());
        ASSERT_TRUE(eventually([&] { return copy_is(log_); }));
        run.cancel();
        EXPECT_EQ(run.join(), 0) << testing::PrintToString(Captured::errors());
        EXPECT_FALSE(Captured::has(Captured::messages(), "#5414"));
        EXPECT_TRUE(Captured::has(Captured::messages(), "#8599"));
        EXPECT_TRUE(copy_is(log_));
    }
    {
        // An error of the server on the way is a failed backup, not an end.
        Captured::clear();
        testkit::EsqlControlScope scope;
        testkit::esql_script_error("db_backup 53 -2 *", 3, SQLE_DEVICE_ERROR, "disk read error");
        BackupThread run(live_parms());
        EXPECT_EQ(run.join(), 1);
        EXPECT_TRUE(Captured::has(Captured::errors(), "disk read error"));
        EXPECT_TRUE(Captured::has(Captured::messages(), "#8598"));
    }
    {
        // A full disk: the damaged copy is removed.
        static std::atomic<unsigned> writes;
        writes = 0;
        PosixIOCalls calls{};
        calls.pwrite_fn = [](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
            if (++writes > 1) {
                errno = ENOSPC;
                return -1;
            }
            return pwrite(fd, buf, n, off);
        };
        posix_io_set_calls(&calls);
        Captured::clear();
        BackupThread run(live_parms());
        const int rc = run.join();
        posix_io_set_calls(nullptr);
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(Captured::has(Captured::errors(), "#5372|"));
        EXPECT_TRUE(entries(out_).empty());
    }
    {
        // No log to follow.
        Captured::clear();
        make(Form{"nolog", "none.log", "", nullptr}, "LOG OFF");
        BackupThread run(live_parms());
        EXPECT_EQ(run.join(), 1);
        EXPECT_TRUE(Captured::has(Captured::messages(), "#8598"));
    }
}

TEST(BackupBackoff, GrowsToItsCapAndStartsAgain) {
    struct Case {
        BackupBackoff b;
        std::vector<unsigned> seen;
    } cases[] = {
        {log_wait(), {4, 8, 16, 32, 64, 128, 250, 250, 250}},
        {transaction_wait(), {10, 20, 40, 80, 160, 320, 500, 500, 500}},
    };
    for (Case& c : cases) {
        std::vector<unsigned> seen;
        for (size_t i = 0; i < c.seen.size(); ++i) seen.push_back(c.b.next());
        EXPECT_EQ(seen, c.seen);
        c.b.reset();
        EXPECT_EQ(c.b.next(), c.seen.front());
    }
}

TEST_F(LiveBackup, ServerSideAndClientCopiesAreTheFiles) {
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.name);
        make(f);
        const std::vector<uint8_t> db = read_file(file_), log = read_file(log_);
        for (unsigned char where : {0, BACKUP_FLAG_SERVER_SIDE}) {
            SCOPED_TRACE(where);
            out_ = dir_.file(std::string("copies-") + f.name + (where ? "-server" : "-client"));
            Captured::clear();
            a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | where);
            ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
            EXPECT_TRUE(read_file(out_ + "/live.db") == db);
            EXPECT_TRUE(read_file(out_ + "/" + f.log) == log);
            EXPECT_EQ(rows_of(out_ + "/live.db"), "400:80200");
        }
        // Copies that exist stop the server's backup unless they may be replaced.
        a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_SERVER_SIDE);
        std::ofstream(out_ + "/live.db", std::ios::trunc) << "older copy";
        EXPECT_EQ(BackupDatabase(&p), 1);
        EXPECT_EQ(read_file(out_ + "/live.db").size(), 10u);
        p.flags |= BACKUP_FLAG_NO_CONFIRM;
        ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(read_file(out_ + "/live.db") == testkit::database_alone(db));
    }
}

TEST_F(LiveBackup, ServerSideRenameMatchesTheCopyToTheRenamedLog) {
    make(kForms[0]);
    append(1, 0, 200);
    const std::vector<uint8_t> log = read_file(log_);
    a_backup_parms p = parms(BACKUP_FLAG_LOG | BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_RENAME_LOCAL_LOG |
                             BACKUP_FLAG_SERVER_SIDE);
    p.flags2 = BACKUP_FLAG2_PROGRESS_MESSAGES;
    ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
    // The server's renamed log and the copy carry the same dated name and the old log's bytes.
    std::vector<std::string> copies = entries(out_);
    ASSERT_EQ(copies.size(), 1u) << testing::PrintToString(copies);
    const std::string name = copies[0];
    EXPECT_EQ(name.size(), 12u);
    EXPECT_TRUE(read_file(out_ + "/" + name) == log);
    EXPECT_TRUE(read_file(dir_.file("short/" + name)) == log);
    EXPECT_EQ(read_file(log_).size(), 4096u);
    EXPECT_NE(access((out_ + "/short.log").c_str(), F_OK), 0);
    EXPECT_TRUE(Captured::has(Captured::messages(), "Backed up short.log"));
}

TEST_F(LiveBackup, AuditTrailRecordsTheToolAndTheTruncation) {
    make(kForms[0]);
    db_string_connect(&ca_, connect_.c_str());
    exec("INSERT INTO SYS.SYSOPTIONS (user_name, \"option\", setting) VALUES ('PUBLIC', 'auditing', 'On')");
    exec("COMMIT");
    db_string_disconnect(&ca_, "");
    // A truncation without a copy of the log is refused on both sides: nothing is lost, nothing
    // is recorded.
    const std::vector<uint8_t> log = read_file(log_);
    for (unsigned char where : {0, BACKUP_FLAG_SERVER_SIDE}) {
        a_backup_parms p =
            parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_TRUNCATE_LOG | BACKUP_FLAG_NO_CONFIRM | where);
        EXPECT_EQ(BackupDatabase(&p), 255);
        EXPECT_TRUE(read_file(log_) == log);
    }
    a_backup_parms p =
        parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_TRUNCATE_LOG | BACKUP_FLAG_NO_CONFIRM);
    ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
    db_string_connect(&ca_, connect_.c_str());
    EXPECT_EQ(text("SELECT count(*) FROM SYS.SYSAUDITING"), "2");
    std::string used = text("SELECT audit_text FROM SYS.SYSAUDITING ORDER BY audit_id LIMIT 1");
    std::string truncated = text("SELECT audit_text FROM SYS.SYSAUDITING ORDER BY audit_id DESC LIMIT 1");
    EXPECT_EQ(text("SELECT min(user_name) FROM SYS.SYSAUDITING"), "DBA");
    db_string_disconnect(&ca_, "");
    EXPECT_EQ(used.compare(0, 6, "#9343|"), 0) << used;
    EXPECT_NE(used.find("DBBACKUP"), std::string::npos) << used;
    EXPECT_EQ(truncated.compare(0, 6, "#9344|"), 0) << truncated;
}

}  // namespace
