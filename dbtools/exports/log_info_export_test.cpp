// DBLogFileInfo and DBChangeLogName as a front end calls them through the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    // A change of the fixture's file with these flags, reported through the captured callbacks.
    a_change_log_parms change_parms(unsigned char flags) const {
        a_change_log_parms p = {};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = Captured::on_message;
        p.dbname = db_.c_str();
        p.flags = flags;
        return p;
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

    a_change_log_parms c = change_parms(CHANGE_LOG_SHOW_ONLY);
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

// Values read whole before anything is written: a text that only begins like an offset, an offset
// past what the header can record, a timeline that does not parse are refused, the file left byte
// for byte; values that are sound are all written together and read back.
TEST_F(LogInfoExport, ValuesAreReadWholeBeforeAnythingIsWritten) {
    const std::string timeline = "0102030a-0b0c-0d0e-0f10-111213141516 2024-02-29 10:11:12";
    struct Case {
        const char* what;
        const char* start;
        const char* position;
        const char* timeline;
        const char* error;
    } refused[] = {
        {"a start offset that only begins with digits", "12abc", nullptr, nullptr, "#29791|12abc"},
        {"a signed start offset", "-5", nullptr, nullptr, "#29791|-5"},
        {"a start offset past 64 bits", "123456789012345678901", nullptr, nullptr, "#29791|"},
        {"the start offset that means none", "18446744073709551615", nullptr, nullptr, "#29791|"},
        {"a position with a blank", nullptr, " 100", nullptr, "#29792| 100|"},
        {"a position past the header's page field", nullptr, "99999999999999999", nullptr,
         "#29792|99999999999999999|"},
        {"a timeline that is no text of one", nullptr, nullptr, "nonsense", "#29793|nonsense"},
        {"a timeline on a day that is none", nullptr, nullptr,
         "0102030a-0b0c-0d0e-0f10-111213141516 2024-02-30 10:11", "#29793|"},
    };
    // A file with a timeline, which --show gives back.
    testkit::DbFileSpec spec;
    spec.log_name = "files.log";
    spec.caps = {1, 16, 40, 64, 86, 98};
    testkit::write_file(db_, testkit::DbFileWriter(spec).file_bytes());
    const std::vector<uint8_t> before = testkit::read_file(db_);
    for (const Case& c : refused) {
        Captured::clear();
        a_change_log_parms p = change_parms(CHANGE_LOG_GENERATION);
        p.start_offset = c.start;
        p.current_position = c.position;
        p.timeline = c.timeline;
        p.generation = 7;
        EXPECT_EQ(change_(&p), 1) << c.what;
        EXPECT_TRUE(Captured::has(Captured::errors(), c.error))
            << c.what << ::testing::PrintToString(Captured::errors());
        EXPECT_TRUE(testkit::read_file(db_) == before) << c.what;
    }

    // Sound values together: each stands, the position written first not undoing the others.
    Captured::clear();
    a_change_log_parms p = change_parms(CHANGE_LOG_GENERATION);
    p.start_offset = "5000";
    p.current_position = "0000000100";
    const std::string zoned = timeline + "+02:00";
    p.timeline = zoned.c_str();
    p.generation = 7;
    ASSERT_EQ(change_(&p), 0) << ::testing::PrintToString(Captured::errors());
    Captured::clear();
    p.start_offset = p.current_position = p.timeline = nullptr;
    p.flags = CHANGE_LOG_SHOW_ONLY;
    ASSERT_EQ(change_(&p), 0);
    EXPECT_EQ(p.start_offset_out, 5000u);
    EXPECT_EQ(p.current_position_out, 100u);
    const std::vector<std::string>& shown = Captured::messages();
    EXPECT_TRUE(Captured::has(shown, "#5578|7")) << ::testing::PrintToString(shown);
    // The creation time is kept in UTC: the zone given is taken back to it.
    EXPECT_TRUE(Captured::has(shown, "#29274|2024-02-29 08:11:12.000000+00:00"))
        << ::testing::PrintToString(shown);
}

// Headers whose log names cannot be had: one that says they are kept on page 0, the header itself (a
// renaming wrote the names page over the header), and one that says the database has a log but names
// none. A renaming is refused with the reason through the error callback and writes nothing.
TEST_F(LogInfoExport, ARenamingWithoutNamesToChangeIsRefusedWithTheReason) {
    struct Case {
        const char* what;
        uint32_t names_page;
        std::string error;
    } cases[] = {
        {"names said to be on the header page", 1, "#29794|" + db_},
        {"a log without a name", 0, "#5476"},
    };
    for (const Case& c : cases) {
        testkit::DbFileSpec spec;
        spec.log_name = c.names_page ? "site.log" : "";
        spec.names_page = c.names_page;
        testkit::DbFileWriter w(spec);
        if (c.names_page) w.add_page(w.names_page());
        std::vector<uint8_t> file = w.file_bytes();
        testkit::Page header = w.header_page();
        if (c.names_page)
            std::fill(header.begin() + 46, header.begin() + 50, 0);
        else
            header[154] |= 0x40;  // the flag word's "has a log"
        const testkit::Page sealed = w.seal(header, 0);
        std::copy(sealed.begin(), sealed.end(), file.begin());
        testkit::write_file(db_, file);
        Captured::clear();
        a_change_log_parms p = change_parms(CHANGE_LOG_LOG);
        p.logname = "renamed.log";
        EXPECT_EQ(change_(&p), 3) << c.what;
        EXPECT_EQ(Captured::errors(), std::vector<std::string>{c.error}) << c.what;
        EXPECT_TRUE(testkit::read_file(db_) == file) << c.what;
    }
}

}  // namespace
