// DBInfo, DBInfoDump and DBInfoFree as a front end calls them, on a database the stand-in server
// created: the figures against what the file holds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbfile/dbfile_access.h"
#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/product_library.h"

using testkit::Captured;

namespace {

template <typename F>
F sym(void* h, const char* name) {
    return reinterpret_cast<F>(dlsym(h, name));
}

class Info : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        handle_ = dlopen(product_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        init_ = sym<int (*)(a_tools_init_parms*)>(handle_, "DBToolsInit");
        fini_ = sym<int (*)(a_tools_init_parms*)>(handle_, "DBToolsFini");
        create_ = sym<int (*)(a_create_parms*)>(handle_, "DBCreate");
        info_ = sym<int (*)(a_db_info*)>(handle_, "DBInfo");
        dump_ = sym<int (*)(a_db_info*)>(handle_, "DBInfoDump");
        free_ = sym<int (*)(a_db_info*)>(handle_, "DBInfoFree");
        ASSERT_TRUE(init_ && fini_ && create_ && info_ && dump_ && free_);
        a_tools_init_parms init = {Captured::on_error};
        ASSERT_EQ(init_(&init), 0);
        file_ = dir_.file("info.db");
        a_create_kx_parms kx = {};
        a_create_parms c = {};
        c.version = DB_TOOLS_VERSION_NUMBER;
        c.errorrtn = Captured::on_error;
        c.dbname = file_.c_str();
        c.logname = "info.log";
        c.kx = &kx;
        c.page_size = 8192;
        c.dba_user = "DBA";
        c.dba_password = "pw123";
        c.flags = CREATE_FLAG_CHECKSUM | CREATE_FLAG_BLANK_PADDING;
        c.min_password_length = CREATE_MIN_PASSWORD_NOT_GIVEN;
        ASSERT_EQ(create_(&c), 0) << testing::PrintToString(Captured::errors());
        connect_ = "UID=DBA;PWD=pw123;DBF=" + file_;
        memset(&d_, 0, sizeof d_);
        d_.version = DB_TOOLS_VERSION_NUMBER;
        d_.errorrtn = Captured::on_error;
        d_.msgrtn = Captured::on_message;
        d_.connectparms = connect_.c_str();
        d_.dbbufptr = db_;
        d_.dbnamelen = sizeof db_;
        d_.logbufptr = log_;
        d_.lognamelen = sizeof log_;
        d_.mirrorbufptr = mirror_;
        d_.mirrornamelen = sizeof mirror_;
        d_.collationnamebufptr = coll_;
        d_.collationnamelen = sizeof coll_;
        d_.charsetnamebufptr = cs_;
        d_.charsetnamelen = sizeof cs_;
        d_.curr_timeline_id = timeline_;
        d_.curr_timeline_id_len = sizeof timeline_;
        Captured::clear();
    }
    void TearDown() override {
        if (fini_) fini_(nullptr);
        if (handle_) dlclose(handle_);
        ConnSession::TearDown();
    }
    void* handle_ = nullptr;
    int (*init_)(a_tools_init_parms*) = nullptr;
    int (*fini_)(a_tools_init_parms*) = nullptr;
    int (*create_)(a_create_parms*) = nullptr;
    int (*info_)(a_db_info*) = nullptr;
    int (*dump_)(a_db_info*) = nullptr;
    int (*free_)(a_db_info*) = nullptr;
    std::string file_, connect_;
    a_db_info d_;
    char db_[300], log_[300], mirror_[300] = "untouched", coll_[300], cs_[300], timeline_[70] = "kept";
};

TEST_F(Info, SummaryMatchesTheFile) {
    d_.mirrornamelen = 0;  // a size of 0 leaves the buffer as it was
    ASSERT_EQ(info_(&d_), 0) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(std::string(db_), file_);
    EXPECT_EQ(std::string(log_), dir_.file("info.log"));
    EXPECT_STREQ(mirror_, "untouched");
    uint16_t page_size = 0;
    ASSERT_EQ(GetPageSizeFromDB(file_.c_str(), nullptr, &page_size, nullptr), 1);
    EXPECT_EQ(d_.page_size, page_size);
    EXPECT_EQ(d_.page_size, 8192);
    EXPECT_EQ(d_.summary_flags, DBINFO_SUMMARY_READ | DBINFO_SUMMARY_BLANK_PADDING);
    EXPECT_EQ(d_.flags & (DBINFO_FLAG_CHECKSUM | DBINFO_FLAG_TABLE_ENCRYPTION | DBINFO_FLAG_TIMELINE),
              DBINFO_FLAG_CHECKSUM);
    EXPECT_STREQ(timeline_, "");  // no timeline: an empty text, and no timeline flag
    EXPECT_EQ(d_.totals, nullptr);

    ASSERT_EQ(dump_(&d_), 0);
    const std::vector<std::string> want = {"#5410|" + file_, "#5464|" + dir_.file("info.log"),
                                           "#5516",          "#5529|8192",
                                           "#5432|#5501",    "#5528|#5620"};
    ASSERT_GE(Captured::messages().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Captured::messages()[i], want[i]);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#14559|#5620"));
    EXPECT_TRUE(Captured::has(Captured::messages(), "#14903|#5501"));
    EXPECT_FALSE(Captured::has(Captured::messages(), "#2927"));
    Captured::clear();
    d_.flags |= DBINFO_FLAG_QUIET;
    EXPECT_EQ(dump_(&d_), 0);
    EXPECT_TRUE(Captured::messages().empty());
}

TEST_F(Info, OldRecordsGetNoTimelineFields) {
    d_.version = 16000;
    ASSERT_EQ(info_(&d_), 0);
    EXPECT_STREQ(timeline_, "kept");
}

TEST_F(Info, PageUsageWithoutTheProcedure) {
    d_.flags = DBINFO_FLAG_PAGE_USAGE;
    ASSERT_EQ(info_(&d_), 0);
    EXPECT_FALSE(Captured::errors().empty());
    EXPECT_EQ(d_.totals, nullptr);
    Captured::clear();
    ASSERT_EQ(dump_(&d_), 0);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5384"));
    EXPECT_TRUE(Captured::has(Captured::messages(), "#15169|        0|        0|4294967295|0|0|1"))
        << testing::PrintToString(Captured::messages());
    EXPECT_EQ(free_(&d_), 0);
    EXPECT_EQ(free_(&d_), 0);
}

TEST_F(Info, RefusalsAndNoConnection) {
    d_.version = 17009;
    EXPECT_EQ(info_(&d_), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5521"));
    d_.version = DB_TOOLS_VERSION_NUMBER;
    std::string wrong = "UID=DBA;PWD=wrong;DBF=" + file_;
    d_.connectparms = wrong.c_str();
    EXPECT_EQ(info_(&d_), 9);
    Captured::clear();
    EXPECT_EQ(dump_(&d_), 0);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5520"));
}

}  // namespace
