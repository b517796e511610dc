// The tools that only read (DBInfo, DBBackup on either side, DBUnload) as a front end calls them,
// on a database whose new page 0 waits in its side copy: a header change cut off after the copy
// was flushed and before page 0 itself was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "dbfile/header_copy.h"
#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"
#include "testkit/product_session.h"

using testkit::Captured;
using testkit::read_file;

namespace {

ssize_t plain_pwrite(int fd, const void* data, size_t n, off_t at) {
    return ::pwrite(fd, data, n, at);
}

class PendingHeader : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        info_ = entry<int (*)(a_db_info*)>("DBInfo");
        backup_ = entry<int (*)(a_backup_parms*)>("DBBackup");
        unload_ = entry<int (*)(an_unload_db*)>("DBUnload");
        ASSERT_TRUE(info_ && backup_ && unload_);
        file_ = dir_.file("pend.db");
        log_ = dir_.file("pend.log");
        _sqlca ca{};
        ASSERT_NE(db_init(&ca), 0);
        db_string_connect(&ca, connect_string().c_str());
        testkit::esql_exec(&ca, "CREATE DATABASE '" + file_ + "' LOG ON 'pend.log' DBA PASSWORD 'pw'");
        db_string_disconnect(&ca, "");
        connect_ = "UID=DBA;PWD=pw;DBF=" + file_;
        db_string_connect(&ca, connect_.c_str());
        testkit::esql_exec(&ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(40))");
        testkit::esql_exec(&ca, "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
        testkit::esql_exec(&ca, "COMMIT");
        const long sqlcode = ca.sqlcode;
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        ASSERT_EQ(sqlcode, 0);
        Captured::clear();
    }

    // The side copy of a changed page 0 (a byte the tools do not read, its checksum made anew),
    // flushed, while page 0 in place is still the page it replaces. The page a reader takes.
    std::vector<uint8_t> leave_pending_copy() {
        const std::vector<uint8_t> db = read_file(file_);
        const size_t ps = size_t{1} << (db[26] | db[27] << 8);
        std::vector<uint8_t> page(db.begin(), db.begin() + ps);
        page[ps / 2] ^= 0x5A;
        const uint32_t sum = uint32_t(crc32(crc32(0, nullptr, 0), page.data(), uInt(ps - 4)));
        for (int i = 0; i < 4; ++i) page[ps - 4 + i] = uint8_t(sum >> (8 * i));
        const int fd = open(file_.c_str(), O_RDONLY);
        dbpage::HeaderCopy copy(file_, {plain_pwrite, ::fsync});
        copy.write(
            page, [fd](uint8_t* p, size_t n) { return pread(fd, p, n, 0) == ssize_t(n); },
            [](const uint8_t*, size_t) { return false; });
        close(fd);
        return page;
    }

    int (*info_)(a_db_info*) = nullptr;
    int (*backup_)(a_backup_parms*) = nullptr;
    int (*unload_)(an_unload_db*) = nullptr;
    std::string file_, log_, connect_;
};

// Each tool leaves the database, its log and the pending copy byte for byte as they were, and does
// its work: a backup holds page 0 as the copy has it (no copy travels with it), then the file's
// other pages and the log as they are.
TEST_F(PendingHeader, ToolsThatReadLeaveTheFilesAsTheyWere) {
    const std::vector<uint8_t> page0 = leave_pending_copy();
    const std::string def = dbpage::header_copy_path(file_);
    const std::vector<uint8_t> db = read_file(file_), log = read_file(log_), copy = read_file(def);
    ASSERT_FALSE(copy.empty());
    std::vector<uint8_t> backed_up = db;
    std::copy(page0.begin(), page0.end(), backed_up.begin());

    auto backup = [&](const char* capability, unsigned char side) {
        return [this, capability, side, &backed_up, &log](const std::string& out) {
            esqlrt_control_backup_capability(capability);
            a_backup_parms p{};
            p.version = DB_TOOLS_VERSION_NUMBER;
            p.errorrtn = Captured::on_error;
            p.msgrtn = p.statusrtn = Captured::on_message;
            p.output_dir = out.c_str();
            p.connectparms = connect_.c_str();
            p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
            p.flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM | side;
            const int rc = backup_(&p);
            EXPECT_TRUE(read_file(out + "/pend.db") == backed_up);
            EXPECT_TRUE(read_file(out + "/pend.log") == log);
            EXPECT_EQ(testkit::entries(out).size(), 2u) << testing::PrintToString(testkit::entries(out));
            return rc;
        };
    };
    const struct {
        const char* tool;
        std::function<int(const std::string& out)> run;
    } cases[] = {
        {"info",
         [&](const std::string&) {
             char name[300] = "", log_name[300] = "";
             a_db_info d{};
             d.version = DB_TOOLS_VERSION_NUMBER;
             d.errorrtn = Captured::on_error;
             d.msgrtn = Captured::on_message;
             d.connectparms = connect_.c_str();
             d.dbbufptr = name;
             d.dbnamelen = sizeof name;
             d.logbufptr = log_name;
             d.lognamelen = sizeof log_name;
             const int rc = info_(&d);
             EXPECT_EQ(std::string(name), file_);
             EXPECT_EQ(std::string(log_name), log_);
             EXPECT_EQ(size_t(d.page_size), page0.size());
             return rc;
         }},
        {"backup page by page", backup("9", 0)},
        {"backup in blocks", backup("20", 0)},
        {"backup by the server", backup("20", BACKUP_FLAG_SERVER_SIDE)},
        {"unload",
         [&](const std::string& out) {
             const std::string script = out + ".sql";
             an_unload_db p{};
             p.version = DB_TOOLS_VERSION_NUMBER;
             p.error_callback = Captured::on_error;
             p.message_callback = Captured::on_message;
             p.connect_string = connect_.c_str();
             p.data_directory = out.c_str();
             p.reload_script_file = script.c_str();
             const int rc = unload_(&p);
             const std::vector<uint8_t> text = read_file(script);
             EXPECT_NE(std::string(text.begin(), text.end()).find("CREATE TABLE"), std::string::npos);
             return rc;
         }},
        // A rebuild reads the old database and writes only the new one.
        {"rebuild into a new database",
         [&](const std::string& out) {
             const std::string fresh = out + ".db";
             an_unload_db p{};
             p.version = DB_TOOLS_VERSION_NUMBER;
             p.error_callback = Captured::on_error;
             p.message_callback = Captured::on_message;
             p.connect_string = connect_.c_str();
             p.data_directory = out.c_str();
             p.reload_database_file = fresh.c_str();
             p.direct_reload = 1;
             const int rc = unload_(&p);
             testkit::EsqlConnection c;
             EXPECT_EQ(c.connect("UID=DBA;PWD=pw;DBF=" + fresh), 0) << testkit::esql_message(&c.ca);
             int32_t code = 0;
             EXPECT_EQ(testkit::esql_rows(&c.ca, "SELECT v FROM t ORDER BY id", &code),
                       (std::vector<std::string>{"one", "two"}));
             return rc;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        testkit::write_file(file_, db);
        testkit::write_file(def, copy);
        testkit::write_file(log_, log);
        Captured::clear();
        EXPECT_EQ(c.run(dir_.file(std::string("out-") + std::to_string(&c - cases))), 0)
            << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(read_file(file_) == db);
        EXPECT_TRUE(read_file(def) == copy);
        EXPECT_TRUE(read_file(log_) == log);
    }
}

// A database no connection that may write has opened yet lacks what such a first connection makes
// (its replication catalogue): an unload's read-only connection has it made, and reads it.
TEST_F(PendingHeader, AnUnloadReadsADatabaseNeverOpenedBefore) {
    const std::string fresh = dir_.file("fresh.db"), out = dir_.file("fresh-data");
    const std::string script = dir_.file("fresh.sql"), connect = "UID=DBA;PWD=pw;DBF=" + fresh;
    _sqlca ca{};
    ASSERT_NE(db_init(&ca), 0);
    db_string_connect(&ca, connect_string().c_str());
    testkit::esql_exec(&ca, "CREATE DATABASE '" + fresh + "' LOG ON 'fresh.log' DBA PASSWORD 'pw'");
    const long created = ca.sqlcode;
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    ASSERT_EQ(created, 0);
    an_unload_db p{};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.error_callback = Captured::on_error;
    p.message_callback = Captured::on_message;
    p.connect_string = connect.c_str();
    p.data_directory = out.c_str();
    p.reload_script_file = script.c_str();
    EXPECT_EQ(unload_(&p), 0) << testing::PrintToString(Captured::errors());
    EXPECT_FALSE(read_file(script).empty());
}

}  // namespace
