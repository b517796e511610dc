/*
 * Exercises header recognition, the attachment of the built-in page support and that support's
 * row, page-info and log-position calls, all on pages built in memory. The first test needs no
 * attachment; the Support fixture opens one from a 1024-byte header page for each of its tests and
 * closes it afterwards. Pages are altered step by step within a test, so later checks depend on
 * the bytes that earlier steps wrote.
 */
#include "dbfile/store_iface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "testkit/dbfile_writer.h"

using namespace dbpage;

namespace {

TEST(Recognition, StoreVersionFromCapabilities) {
    // 127 lies outside the known ranges and overrides 98; 5 falls in the gap between 4 and 6; 124
    // is known but decides no version, hence 0. The order within a list plays no part.
    struct Case {
        std::vector<unsigned> caps;
        a_db_store_version version;
    } cases[] = {{{1, 16}, 0}, {{1, 6}, 1},   {{31, 6}, 2},  {{48}, 3},         {{64, 48}, 4},    {{70}, 5},
                 {{81}, 6},    {{90, 64}, 7}, {{98, 90}, 8}, {{1, 16, 5}, 255}, {{98, 127}, 255}, {{124}, 0}};
    for (const Case& c : cases) {
        testkit::DbFileSpec s;
        s.caps = c.caps;
        testkit::Page p = testkit::DbFileWriter(s).header_page();
        int exp = 0;
        // Starting values that no case expects, so the checks prove that an output was written.
        unsigned flag = 9;
        a_db_store_version v = -1;
        DBCapabilities caps{};
        ASSERT_TRUE(IsPelmarDB50(p.data(), 1024, &exp, &flag, &v, &caps, false));
        EXPECT_EQ(c.version, v) << c.caps[0];
        EXPECT_EQ(12, exp);
        EXPECT_EQ(0u, flag);
    }
    // Without bit 2 of byte 155 the words are not read: version 0 whatever they hold.
    testkit::DbFileSpec s;
    s.caps_present = false;
    testkit::Page p = testkit::DbFileWriter(s).header_page();
    a_db_store_version v = -1;
    ASSERT_TRUE(IsPelmarDB50(p.data(), 1024, nullptr, nullptr, &v, nullptr, false));
    EXPECT_EQ(0, v);
    // The third magic only when admitted; the older layout without outputs; anything else not.
    put32(p.data(), MAGIC, MAGIC_THIRD);
    EXPECT_FALSE(IsPelmarDB50(p.data(), 1024, nullptr, nullptr, nullptr, nullptr, false));
    EXPECT_TRUE(IsPelmarDB50(p.data(), 1024, nullptr, nullptr, nullptr, nullptr, true));
    std::vector<uint8_t> old(1024, 0);
    put32(old.data(), 24, MAGIC_ALT);
    // The top bit is masked off, leaving format 50.
    put16(old.data(), 28, 0x8000 | 50);
    v = -1;
    EXPECT_TRUE(IsPelmarDB50(old.data(), 1024, nullptr, nullptr, &v, nullptr, false));
    EXPECT_EQ(-1, v);
    a_dbtools_vars vars;
    // The page is recognised, but its version stays -1, which OpenStoreInterfaceForDB refuses.
    EXPECT_EQ(DBERR_REFUSED, OpenStoreInterfaceForDB(old.data(), 1024, &vars, nullptr, 0, nullptr));
    // 51 is neither 50 nor above 999.
    put16(old.data(), 28, 51);
    EXPECT_FALSE(IsPelmarDB50(old.data(), 1024, nullptr, nullptr, nullptr, nullptr, false));
    // Below the minimum, and a record never attached closes quietly.
    p = testkit::DbFileWriter(testkit::DbFileSpec{}).header_page();
    a_db_store_version found = 0;
    // found is filled in before the minimum is compared, so the caller sees 8 although at least 9
    // was asked for.
    EXPECT_EQ(DBERR_REFUSED, OpenStoreInterfaceForDB(p.data(), 1024, &vars, nullptr, 9, &found));
    EXPECT_EQ(8, found);
    CloseStoreInterfaceForDB(&vars);
    CloseStoreInterfaceForDB(nullptr);
}

class Support : public ::testing::Test {
  protected:
    a_dbtools_vars vars;
    testkit::DbFileSpec spec;
    void SetUp() override {
        spec.page_size = 1024;
        testkit::Page h = testkit::DbFileWriter(spec).header_page();
        ASSERT_EQ(0, OpenStoreInterfaceForDB(h.data(), 1024, &vars, nullptr, 0, nullptr));
        // OpenStoreInterfaceForDB does not set page_size; AccessRow bounds its reads by it and
        // skips those tests while it is 0.
        vars.page_size = 1024;
    }
    void TearDown() override { CloseStoreInterfaceForDB(&vars); }
};

TEST_F(Support, RowsAreReachedOnlyInsideThePage) {
    testkit::DbFileWriter w(spec);
    // Length 12, flag byte 4 for a continued row, value 0x04030201 low byte first, continued
    // length 7, then three data bytes: 9 + 3 = 12.
    std::vector<uint8_t> cont = {12, 0, 4, 1, 2, 3, 4, 7, 0, 'x', 'y', 'z'};
    testkit::Page p = w.table_page(1, {{5, 0, 3, 'a', 'b'}, cont}, 2);
    put16(p.data(), TABLE_DIR + 4, 0);  // a third entry, empty
    put16(p.data(), TABLE_ROWS, 3);
    uint16_t off;
    const void* row;
    ASSERT_NE(0, vars.support->AccessRow(p.data(), 0, &off, &row));
    a_row_info info;
    EXPECT_EQ(0, vars.support->GetRowInfo(row, &info));
    EXPECT_EQ(5, info.length);
    EXPECT_EQ(3, info.header_size);
    EXPECT_EQ(1u, info.bit0);
    EXPECT_EQ(1u, info.bit1);
    EXPECT_EQ(0u, info.cont_value);
    ASSERT_NE(0, vars.support->AccessRow(p.data(), 1, &off, &row));
    EXPECT_EQ(7, vars.support->GetRowInfo(row, &info));
    EXPECT_EQ(9, info.header_size);
    EXPECT_EQ(0x04030201u, info.cont_value);
    EXPECT_EQ(0, vars.support->AccessRow(p.data(), 2, &off, &row));
    EXPECT_EQ(nullptr, row);
    EXPECT_EQ(0, vars.support->AccessRow(p.data(), 3, &off, &row));  // past the row count
    put16(p.data(), TABLE_DIR, 1000);                                // row beyond the page
    EXPECT_EQ(0, vars.support->AccessRow(p.data(), 0, &off, &row));
    EXPECT_EQ(nullptr, row);
    // Raised so that index 550 passes the row count and the entry's own place is tested: 28 + 2 *
    // 550 = 1128 lies past 1024.
    put16(p.data(), TABLE_ROWS, 600);  // entry beyond the page
    EXPECT_EQ(0, vars.support->AccessRow(p.data(), 550, &off, &row));
    // A head that ends 2 bytes before the checksum: whole for a row of this page, cut for a
    // continued row, whose head GetRowInfo reads is 9 bytes.
    put16(p.data(), TABLE_DIR, 1020 - 3 - TABLE_DIR);
    // Offset 989 puts the row at 1017, so byte 1019 is its flag byte and the last of a 3-byte
    // head.
    p[1020 - 1] = 0;
    ASSERT_NE(0, vars.support->AccessRow(p.data(), 0, &off, &row));
    EXPECT_EQ(0, vars.support->GetRowInfo(row, &info));
    // Now the head would be 9 bytes long and end at 1026.
    p[1020 - 1] = 4;
    EXPECT_EQ(0, vars.support->AccessRow(p.data(), 0, &off, &row));
    EXPECT_EQ(nullptr, row);
    // Offset 983 puts the row at 1011; 1011 + 9 = 1020 just fits, and the flag byte is at 1013.
    put16(p.data(), TABLE_DIR, 1020 - 9 - TABLE_DIR);  // a continued row's head that fits
    p[1020 - 9 + 2] = 4;
    ASSERT_NE(0, vars.support->AccessRow(p.data(), 0, &off, &row));
    vars.support->GetRowInfo(row, &info);
    EXPECT_EQ(9, info.header_size);
}

TEST_F(Support, PageInfoAndHeaderQueries) {
    spec.log_start = 0x1122334455ull;
    spec.page_count = 77;
    spec.log_active = true;
    testkit::DbFileWriter w(spec);
    testkit::Page h = w.header_page();
    a_page_info info{};
    vars.support->GetPageInfo(h.data(), &info);
    EXPECT_EQ(3u, info.page_type);
    EXPECT_EQ(41, info.header_format);
    EXPECT_EQ(spec.db_stamp, info.db_stamp);
    EXPECT_EQ(77u, info.page_count);
    EXPECT_EQ(0x1122334455ull, info.log_start_offset);
    EXPECT_EQ(1u, info.active[13]);
    EXPECT_EQ(0u, info.active[0]);
    EXPECT_TRUE(vars.support->GetActiveBit(h.data(), 13));
    EXPECT_FALSE(vars.support->GetActiveBit(h.data(), 99));
    // Zeroed because GetPageInfo leaves page_count untouched for a page that is not type 3.
    a_page_info other{};
    testkit::Page q = w.empty_page(5, 2, 11);
    // 0x24 sets bits 2 and 5 and leaves bit 3 clear.
    q[6] = 0x24;
    vars.support->GetPageInfo(q.data(), &other);
    EXPECT_EQ(11u, other.page_type);
    EXPECT_EQ((2u << 28) | 5u, other.packed_address);
    EXPECT_EQ(0u, other.page_count);
    EXPECT_EQ(1u, other.flag_bit2);
    EXPECT_EQ(1u, other.flag_bit5);
    EXPECT_EQ(0u, other.flag_bit3);
    const char *log, *mirror;
    void* names;
    EXPECT_EQ(DBERR_NO_LOG_NAMES, vars.support->GetLogNames(h.data(), &vars, &log, &mirror, &names));
    // The log position goes into a definition page.
    vars.log_start_offset = 0xABCDEF0123ull;
    ASSERT_EQ(0, vars.support->SetLogPositionWithPageId(&vars, h.data(), a_page_id{42, 13}, 300));
    EXPECT_EQ(42u, get32(h.data(), LOG_PAGE));
    EXPECT_EQ(300u, get16(h.data(), LOG_OFFSET));
    EXPECT_EQ(0xABCDEF0123ull, get64(h.data(), LOG_START));
    EXPECT_EQ(0xCDEF0123u, get32(h.data(), LOG_START_LOW));
    // Only the page number 42 was stored; the file number is supplied by redo_page_id on reading.
    a_page_id redo = vars.support->redo_page_id(h.data());
    EXPECT_EQ(42u, redo.page);
    EXPECT_EQ(13, redo.file);
    char l1[50], l2[50];
    vars.support->GetCharsetLabels(h.data(), l1, sizeof l1, l2, sizeof l2);
    EXPECT_STREQ("UTF-8", l1);
}

}  // namespace
