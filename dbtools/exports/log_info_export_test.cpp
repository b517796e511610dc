// DBLogFileInfo and DBChangeLogName as a front end calls them through the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/dbfile_writer.h"
#include "testkit/files.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

class LogInfoExport : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        info_ = entry<int (*)(a_log_file_info_parms*)>("DBLogFileInfo");
        change_ = entry<int (*)(a_change_log_parms*)>("DBChangeLogName");
        ASSERT_TRUE(info_ && change_);
        Captured::clear();
        testkit::DbFileSpec spec;
        spec.log_name = "files.log";
        db_ = dir_.file("files.db");
        testkit::write_file(db_, testkit::DbFileWriter(spec).file_bytes());
    }
    int (*info_)(a_log_file_info_parms*) = nullptr;
    int (*change_)(a_change_log_parms*) = nullptr;
    std::string db_;
};

TEST_F(LogInfoExport, NamesAndOffsetsOfADatabaseFile) {
    char log[512] = "", mirror[512] = "x";
    a_log_file_info_parms p = {};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = Captured::on_error;
    p.dbname = db_.c_str();
    p.logname = log;
    p.logname_size = sizeof log;
    p.mirrorname = mirror;
    p.mirrorname_size = sizeof mirror;
    ASSERT_EQ(info_(&p), 0) << (Captured::errors().empty() ? "" : Captured::errors()[0]);
    EXPECT_EQ(std::string(log), dir_.file("files.log"));
    EXPECT_EQ(std::string(mirror), "");

    a_change_log_parms c = {};
    c.version = DB_TOOLS_VERSION_NUMBER;
    c.errorrtn = Captured::on_error;
    c.msgrtn = Captured::on_message;
    c.dbname = db_.c_str();
    c.flags = CHANGE_LOG_SHOW_ONLY;
    EXPECT_EQ(change_(&c), 0);
    EXPECT_FALSE(Captured::messages().empty());

    // Versions outside the accepted range are refused by both.
    p.version = 15999;
    c.version = 17009;
    Captured::clear();
    EXPECT_EQ(info_(&p), 1);
    EXPECT_EQ(change_(&c), 1);
    EXPECT_EQ(Captured::errors().size() + Captured::messages().size(), 2u);
}

}  // namespace
