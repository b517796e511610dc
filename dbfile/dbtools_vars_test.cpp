/*
 * Tests two things on page images held in memory: reading and replacing the log names, and the
 * checks that tell one kind of header page from another. The name tests compare the full name area
 * or page after a call, so a stray byte left behind by moving the names shows up, and so does a
 * change made by a refused call. The header test first fills a record from a database header,
 * because the log checks compare a log page with that record.
 */
#include "dbfile/dbtools_vars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "testkit/dbfile_writer.h"

using namespace dbpage;

namespace {

// A log-names page of 1024 bytes: its area is bytes 20 to 1019.
std::vector<uint8_t> names_page(const std::string& text) {
    // The page starts as zeros, so the last name in text needs no terminator of its own: the 23
    // bytes used below end with "rest", and the zero after it comes from here.
    std::vector<uint8_t> p(1024, 0);
    std::memcpy(&p[20], text.data(), text.size());
    return p;
}

// The 1000 bytes of the name area as one string, zeros included, so that a comparison also covers
// what follows the last name.
std::string area(const std::vector<uint8_t>& p) {
    return std::string(p.begin() + 20, p.begin() + 1020);
}

// The last argument of DoGetAndChangeLogName picks the name: 0 replaces the log name, 1 the mirror
// name. The names after it must move, and the freed tail must read as zeros.
TEST(LogNames, ReplacedInPlace) {
    a_dbtools_vars v;
    v.page_size = 1024;
    std::vector<uint8_t> p = names_page(std::string("log.log\0mirror.mlg\0rest", 23));
    char *log, *mirror, *rest;
    ASSERT_EQ(0, DoGetLogNamesFromPage(p.data(), &log, &mirror, &rest, &v));
    EXPECT_STREQ("log.log", log);
    EXPECT_STREQ("mirror.mlg", mirror);
    EXPECT_STREQ("rest", rest);

    ASSERT_EQ(0, DoGetAndChangeLogName(p.data(), "l", 1024, 0));  // shorter: the rest moves up
    std::string want("l\0mirror.mlg\0rest", 17);
    EXPECT_EQ(want + std::string(1000 - want.size(), '\0'), area(p));
    ASSERT_EQ(0, DoGetAndChangeLogName(p.data(), "/new/place/mirror.mlg", 1024, 1));  // longer
    want = std::string("l\0/new/place/mirror.mlg\0rest", 28);
    EXPECT_EQ(want + std::string(1000 - want.size(), '\0'), area(p));

    // No room after the mirror name.
    std::vector<uint8_t> full = names_page("a");
    // Bytes 22 to 1019 are filled, while 1020 to 1023 stay zero. A search running past the area
    // would find a terminator there, so the error shows that the search stops at the area's end.
    std::memset(&full[22], 'x', 998);  // the mirror name runs to the end of the area
    std::vector<uint8_t> before = full;
    EXPECT_EQ(DBERR_NO_LOG_NAMES, DoGetAndChangeLogName(full.data(), "bb", 1024, 1));  // no terminator
    // The mirror name now has 997 characters and its terminator, 998 bytes in all. The 998
    // characters tried next need 999 bytes, one more than there is.
    full[1019] = 0;
    before = full;
    EXPECT_EQ(DBERR_LOG_NAME_FIT, DoGetAndChangeLogName(full.data(), std::string(998, 'y').c_str(), 1024, 1));
    EXPECT_EQ(before, full);
    // Terminators outside the area.
    std::vector<uint8_t> open(1024, 'z');
    EXPECT_EQ(DBERR_NO_LOG_NAMES, DoGetLogNamesFromPage(open.data(), &log, &mirror, &rest, &v));
    // log still pointed into p from the first call, so null here means the failed call reset it.
    EXPECT_EQ(nullptr, log);
}

// The longest inline name has 39 characters, which with the terminator makes 40 bytes. One
// character more is refused and the page stays as it was.
TEST(LogNames, InlineNameOfTheHeader) {
    a_dbtools_vars v;
    v.page_size = 4096;
    testkit::DbFileWriter w(testkit::DbFileSpec{});
    testkit::Page h = w.header_page();
    EXPECT_EQ(0, DoSetLogNames(h.data(), &v, std::string(39, 'n').c_str(), nullptr, nullptr));
    EXPECT_EQ(std::string(39, 'n'), std::string(reinterpret_cast<char*>(&h[LOG_NAME])));
    testkit::Page before = h;
    EXPECT_EQ(DBERR_LOG_NAME_FIT,
              DoSetLogNames(h.data(), &v, std::string(40, 'm').c_str(), nullptr, nullptr));
    EXPECT_EQ(before, h);
}

TEST(HeaderChecks, DefinitionAndLogPages) {
    testkit::DbFileSpec s;
    testkit::DbFileWriter db(s);
    testkit::Page h = db.header_page();
    a_page_id zero{0, 0};
    EXPECT_EQ(0, DoVerifyDefPage(nullptr, h.data(), zero, false, false).code);
    EXPECT_EQ(DBERR_NOT_HEADER, DoVerifyDefPage(nullptr, h.data(), a_page_id{0, 13}, false, false).code);
    EXPECT_EQ(DBERR_NOT_HEADER, DoVerifyDefPage(nullptr, h.data(), zero, true, false).code);
    // With the database magic in the version field and none in the magic field, the page is
    // reported as too old, not as a page that is no header.
    put32(h.data(), STORE_VERSION, MAGIC_DB);
    put32(h.data(), MAGIC, 0);
    EXPECT_EQ(DBERR_TOO_OLD, DoVerifyDefPage(nullptr, h.data(), zero, false, false).code);
    testkit::Page third = db.header_page();
    // The third magic passes only when the last argument is true; the same page fails without it.
    put32(third.data(), MAGIC, MAGIC_THIRD);
    EXPECT_EQ(DBERR_NOT_HEADER, DoVerifyDefPage(nullptr, third.data(), zero, false, false).code);
    EXPECT_EQ(0, DoVerifyDefPage(nullptr, third.data(), zero, false, true).code);

    a_dbtools_vars v;
    ASSERT_EQ(0, CopyCommonHeaderInfo(&v, db.header_page().data()));
    EXPECT_EQ(4096u - 24, v.usable_page_size);
    EXPECT_EQ(1u, v.has_checksums);
    s.file_no = 13;
    testkit::DbFileWriter log(s);
    EXPECT_EQ(0, VerifyLogPage(&v, log.header_page().data()).code);
    // One flipped bit in the stamp makes this the log of another database, since v holds the stamp
    // of the first.
    s.db_stamp ^= 1;
    testkit::DbFileWriter other(s);
    EXPECT_EQ(DBERR_OTHER_DB, VerifyLogPage(&v, other.header_page().data()).code);
    EXPECT_EQ(DBERR_NOT_HEADER, VerifyLogPage(&v, db.header_page().data()).code);
    testkit::Page f14 = db.header_page();
    // File number 14 in an otherwise valid header makes the open itself refuse the page.
    put16(f14.data(), FILE_NO, 14);
    a_cipher_error err;
    EXPECT_EQ(DBERR_REFUSED, DoGetDbAttributes(&v, f14.data(), nullptr, &err, 0, false).code);
    uint32_t ver, oth;
    EXPECT_TRUE(GetInternalStoreVersion(db.header_page().data(), &ver, &oth));
    EXPECT_EQ(200u, ver);
}

}  // namespace
