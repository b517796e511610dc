// DBInfo, DBInfoDump and DBInfoFree as a front end calls them, on a database the stand-in server
// created: the figures against what the file holds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

class Info : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        create_ = entry<int (*)(a_create_parms*)>("DBCreate");
        info_ = entry<int (*)(a_db_info*)>("DBInfo");
        dump_ = entry<int (*)(a_db_info*)>("DBInfoDump");
        free_ = entry<int (*)(a_db_info*)>("DBInfoFree");
        ASSERT_TRUE(create_ && info_ && dump_ && free_);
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
    void TearDown() override { ProductSession::TearDown(); }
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

// A server without the procedure (an older release: scripted, as no file of ours lacks it) or one
// whose answer breaks off: the page usage was not read, and that is a failure, not a result of
// zero pages; the summary is kept.
TEST_F(Info, PageUsageNotReadIsAFailure) {
    const struct {
        const char* what;
        int phase;
    } cases[] = {{"no such procedure", ESQLRT_AT_PREPARE}, {"an error while it runs", ESQLRT_AT_EXECUTE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::EsqlControlScope scripts;
        testkit::esql_script_error("CALL dbo.ty_table_page_usage()", 0,
                                   c.phase == ESQLRT_AT_PREPARE ? -265 : -300, "not here", c.phase);
        Captured::clear();
        d_.flags = DBINFO_FLAG_PAGE_USAGE;
        EXPECT_EQ(info_(&d_), 1);
        EXPECT_FALSE(Captured::errors().empty());
        EXPECT_EQ(Captured::has(Captured::errors(), "#7821"), c.phase == ESQLRT_AT_PREPARE);
        EXPECT_EQ(d_.totals, nullptr);
        EXPECT_EQ(d_.page_size, 8192) << "the summary is kept";
        // The summary's dump says the free pages are unknown, never the marker's 4294967295.
        Captured::clear();
        EXPECT_EQ(dump_(&d_), 0);
        EXPECT_TRUE(Captured::has(Captured::messages(), "#5384"));
        EXPECT_TRUE(Captured::has(Captured::messages(), "#15169|        0|        0|0|0|0|1"))
            << testing::PrintToString(Captured::messages());
        EXPECT_EQ(free_(&d_), 0);
        EXPECT_EQ(free_(&d_), 0);
    }
}

// The stand-in's page usage, from the file's own pages: every page of the file counted once (a
// table's, its indexes', free, the engine's maps, the rest), the rows' pages nearly full, and pages
// freed by a delete counted as free.
TEST_F(Info, PageUsageFromTheFilesPages) {
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect_), 0);
        ASSERT_EQ(c.run("CREATE TABLE DBA.rows (id INTEGER PRIMARY KEY, label VARCHAR(300) NOT NULL)"), 0);
        ASSERT_EQ(c.run("CREATE INDEX by_label ON DBA.rows (label)"), 0);
        for (int i = 0; i < 600; ++i)
            ASSERT_EQ(c.run("INSERT INTO DBA.rows VALUES (" + std::to_string(i) + ", '" +
                            std::string(250, 'a' + i % 26) + std::to_string(i) + "')"),
                      0);
        ASSERT_EQ(c.run("COMMIT"), 0);
    }
    auto usage = [&](const char* step) -> const a_table_info* {
        SCOPED_TRACE(step);
        d_.flags = DBINFO_FLAG_PAGE_USAGE;
        EXPECT_EQ(info_(&d_), 0) << testing::PrintToString(Captured::errors());
        uint64_t counted = uint64_t(d_.freepages) + d_.bitmappages + d_.otherpages;
        const a_table_info* rows = nullptr;
        for (const a_table_info* t = d_.totals; t; t = t->next) {
            counted += uint64_t(t->table_pages) + t->index_pages;
            if (std::string(t->table_name) == "rows") rows = t;
        }
        // The file: the database file's pages as they are on disk.
        EXPECT_EQ(uint64_t(d_.totalpages) * 8192, std::filesystem::file_size(file_));
        EXPECT_EQ(counted, d_.totalpages);
        EXPECT_GE(d_.otherpages, 1u);  // the definition page at least
        return rows;
    };
    const a_table_info* rows = usage("filled");
    ASSERT_NE(rows, nullptr);
    // 600 rows of about 260 bytes on 8192-byte pages: at least 19 pages, well used.
    EXPECT_GE(rows->table_pages, 19u);
    EXPECT_GE(rows->table_used_pct, 50u);
    EXPECT_LE(rows->table_used_pct, 100u);
    EXPECT_GE(rows->index_pages, 19u) << "the index holds every label";
    EXPECT_EQ(rows->table_used, unsigned(uint64_t(rows->table_pages) * 8192 * rows->table_used_pct / 100));
    const unsigned filled_pages = rows->table_pages;
    EXPECT_EQ(free_(&d_), 0);
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect_), 0);
        ASSERT_EQ(c.run("DELETE FROM DBA.rows WHERE id >= 100"), 0);
        ASSERT_EQ(c.run("COMMIT"), 0);
    }
    rows = usage("after a delete");
    ASSERT_NE(rows, nullptr);
    EXPECT_LT(rows->table_pages, filled_pages);
    EXPECT_GE(d_.freepages, 10u) << "the pages the delete freed";
    EXPECT_EQ(free_(&d_), 0);
}

// The page usage as a server reports it, on the file's 8192-byte pages: used bytes are worked out
// wider than the product of three 32-bit values and saturate at the record's 32-bit field; the
// dump's share of the file divides nothing when the file reports no pages and is cut to 16 bits.
TEST_F(Info, PageUsageFiguresBeyondThirtyTwoBits) {
    struct Table {
        const char* name;
        const char* row;  // table id, pages, % used, index pages, % used, % of the file
        unsigned table_used, index_used;
    };
    const Table tables[] = {
        // 600000 x 8192 is past 32 bits, the result is not.
        {"fits", "1, 600000, 50, 3, 33, 0", 2457600000u, 8110u},
        // 2^32 - 8192 bytes fit; 2^32 is one past the field.
        {"edge", "2, 524287, 100, 524288, 100, 0", 4294959104u, 4294967295u},
        // Past 64 bits: all bits set in pages and percentage; 2^31 x 8192 x 2^20, which is 0 in 64 bits.
        {"huge", "3, -1, -1, -2147483648, 1048576, 0", 4294967295u, 4294967295u},
        {"none", "4, 0, 0, 0, 0, 0", 0u, 0u},
    };
    const struct {
        const char* total_pages;
        const char* shares[3];  // of fits, edge, huge; none has no line
    } totals[] = {
        {"0", {"0", "0", "0"}},
        {"1", {"34860", "65436", "65436"}},
        {"1200006", {"50", "87", "12580"}},
    };
    for (const auto& total : totals) {
        SCOPED_TRACE(total.total_pages);
        std::string rows;
        for (const Table& t : tables)
            rows += std::string("SELECT ") + t.row + ", '" + t.name + "' UNION ALL ";
        rows += std::string("SELECT 0, ") + total.total_pages +
                ", 0, 0, 0, 0, 'Total pages' UNION ALL SELECT 0, 7, 0, 0, 0, 0, 'Free pages'";
        testkit::EsqlControlScope scripts;
        testkit::esql_script_rows("CALL dbo.ty_table_page_usage()", 0, rows.c_str());
        Captured::clear();
        d_.flags = DBINFO_FLAG_PAGE_USAGE;
        ASSERT_EQ(info_(&d_), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(d_.totalpages, std::stoul(total.total_pages));
        EXPECT_EQ(d_.freepages, 7u);
        const a_table_info* entry = d_.totals;
        for (const Table& t : tables) {
            ASSERT_NE(entry, nullptr) << t.name;
            EXPECT_STREQ(entry->table_name, t.name);
            EXPECT_EQ(entry->table_used, t.table_used) << t.name;
            EXPECT_EQ(entry->index_used, t.index_used) << t.name;
            entry = entry->next;
        }
        EXPECT_EQ(entry, nullptr);

        ASSERT_EQ(dump_(&d_), 0);
        std::vector<std::string> shares;
        for (const std::string& line : Captured::messages()) {
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            for (const Table& t : tables)
                if (w.size() > 2 && w.back() == t.name) shares.push_back(w[w.size() - 2]);
        }
        EXPECT_EQ(shares, (std::vector<std::string>{total.shares, total.shares + 3}));
        // The sums of pages go past 32 bits.
        EXPECT_TRUE(Captured::has(Captured::messages(),
                                  "#15169|4296091582|2148007939|7|0|0|" + std::string(total.total_pages)))
            << testing::PrintToString(Captured::messages());
        EXPECT_EQ(free_(&d_), 0);
    }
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
