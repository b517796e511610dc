// The live backup and the server's own backup as a front end runs them: the product library
// loaded with dlopen, the stand-in server's files in our format, log pages written meanwhile.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/files.h"
#include "testkit/log_append.h"
#include "testkit/product_library.h"

using testkit::Captured;

using testkit::read_file;
namespace {

// Fixture that loads the product library at run time and looks up its entry points by name, while
// the database under test is made over a separate embedded SQL area, ca_. SetUp builds the
// database, its log and the connection string; each test then fills a record with parms() and
// hands it to backup_.
class LiveBackupExport : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        handle_ = dlopen(product_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        init_ = reinterpret_cast<int (*)(a_tools_init_parms*)>(dlsym(handle_, "DBToolsInit"));
        fini_ = reinterpret_cast<int (*)(a_tools_init_parms*)>(dlsym(handle_, "DBToolsFini"));
        backup_ = reinterpret_cast<int (*)(a_backup_parms*)>(dlsym(handle_, "DBBackup"));
        ASSERT_TRUE(init_ && fini_ && backup_);
        a_tools_init_parms init = {Captured::on_error};
        ASSERT_EQ(init_(&init), 0);
        ASSERT_NE(db_init(&ca_), 0);
        // A database with a table and its log, in a folder of its own.
        file_ = dir_.file("server/live.db");
        log_ = dir_.file("server/live.log");
        // The folder has to exist before CREATE DATABASE puts files in it; file_ and log_ are just
        // names until then.
        ASSERT_EQ(mkdir(dir_.file("server").c_str(), 0700), 0);
        exec(connect_string(), "CREATE DATABASE '" + file_ + "' LOG ON 'live.log' DBA PASSWORD 'pw'");
        connect_ = "UID=DBA;PWD=pw;DBF=" + file_;
        exec(connect_, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
        exec(connect_, "INSERT INTO t VALUES (1), (2), (3)");
    }
    void TearDown() override {
        db_fini(&ca_);
        // TearDown also runs after a fatal failure in SetUp, so the entry point and the handle may
        // still be null. The library is closed after its own DBToolsFini, whose code lives in it.
        if (fini_) fini_(nullptr);
        if (handle_) dlclose(handle_);
        ConnSession::TearDown();
    }
    // Opens a connection for each statement and commits before closing it, so the rows are there
    // for whoever connects next.
    void exec(const std::string& connect, const std::string& sql) {
        db_string_connect(&ca_, connect.c_str());
        ASSERT_EQ(ca_.sqlcode, 0);
        dbpp_execute_imm(&ca_, sql.c_str(), 0);
        ASSERT_EQ(ca_.sqlcode, 0) << sql;
        dbpp_execute_imm(&ca_, "COMMIT", 0);
        db_string_disconnect(&ca_, "");
    }
    // The record keeps pointers into out_ and connect_, so neither string may change or go away
    // until the backup has returned.
    a_backup_parms parms(unsigned char flags) {
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = p.statusrtn = Captured::on_message;
        p.output_dir = out_.c_str();
        p.connectparms = connect_.c_str();
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = flags | BACKUP_FLAG_NO_CONFIRM;
        return p;
    }

    void* handle_ = nullptr;
    int (*init_)(a_tools_init_parms*) = nullptr;
    int (*fini_)(a_tools_init_parms*) = nullptr;
    int (*backup_)(a_backup_parms*) = nullptr;
    _sqlca ca_{};
    // dir_ belongs to a base class and is therefore built before this initializer uses it.
    std::string file_, log_, connect_, out_ = dir_.file("copies");
};

TEST_F(LiveBackupExport, CopyFollowsTheLogUntilTheDatabaseStops) {
    a_backup_parms p = parms(0);
    // The folder part of this name is not where the copy is looked for: "/elsewhere/standby.log"
    // is expected as standby.log inside the output folder.
    p.hotlog_filename = "/elsewhere/standby.log";
    const std::string copy = out_ + "/standby.log";
    int rc = -1;
    // The call does not return until the database stops, so it needs a thread of its own. rc is
    // read after the join.
    std::thread run([&] { rc = backup_(&p); });
    auto caught_up = [&] {
        // Polls every 2 ms for up to 30000 rounds, which is a limit of about a minute; both files
        // are read anew each round.
        for (int i = 0; i < 30000; ++i) {
            std::vector<uint8_t> log = read_file(log_);
            if (read_file(copy) == log) return true;
            struct timespec ts = {0, 2000000};
            nanosleep(&ts, nullptr);
        }
        return false;
    };
    bool ok = caught_up();
    std::string error;
    for (uint32_t page = 1; ok && page <= 3; ++page) {
        ok = testkit::write_log_page(log_, page, testkit::log_records(page, 0, 200 * page), &error) &&
             caught_up();
    }
    // If the copy fell behind, the cancel byte asks the backup to end, so that the join below does
    // not depend on the stop alone.
    if (!ok) p.backup_interrupted = 1;
    EXPECT_NE(db_stop_database(&ca_, ("DBF=" + file_).c_str()), 0u);
    // The join precedes the fatal assertion: returning from the test with a joinable std::thread
    // would terminate the process.
    run.join();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(rc, 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(read_file(copy) == read_file(log_));
    // The log began as one page and three were appended: 4 * 4096 = 16384 bytes.
    EXPECT_EQ(read_file(copy).size(), 4u * 4096);
}

TEST_F(LiveBackupExport, ServerCopiesItsFilesAndTruncatesTheLog) {
    // Both files are read before the backup because it truncates the log; the copy must match the
    // log as it was.
    const std::vector<uint8_t> db = read_file(file_), log = read_file(log_);
    a_backup_parms p =
        parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_TRUNCATE_LOG | BACKUP_FLAG_SERVER_SIDE);
    ASSERT_EQ(backup_(&p), 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(read_file(out_ + "/live.db") == db);
    EXPECT_TRUE(read_file(out_ + "/live.log") == log);
    // The copy opens and holds the rows; the server goes on with a fresh log of its first page.
    db_string_connect(&ca_, ("UID=DBA;PWD=pw;DBF=" + out_ + "/live.db").c_str());
    ASSERT_EQ(ca_.sqlcode, 0);
    dbpp_execute_imm(&ca_, "DELETE FROM t WHERE id = 2", 0);
    // One deleted row proves that id 2 reached the copy.
    EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], 1);
    db_string_disconnect(&ca_, "");
    EXPECT_EQ(read_file(log_).size(), 4096u);
}

}  // namespace
