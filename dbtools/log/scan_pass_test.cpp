/*
 * Checks the three formatting helpers of a scan pass against literal texts: the listing line,
 * positions inside a message, and the byte dump. Each test walks a table of cases with a fresh
 * a_readlog_info. Where messages are expected, a MessageCapture made inside the loop collects what
 * the callbacks receive, so the count of one message holds per case.
 */
#include "dbtools/log/scan_pass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbtools/log/log_messages.h"
#include "testkit/log_scan.h"
#include "testkit/msg_capture.h"

namespace {

TEST(ScanPassTest, ListingColumnsStayAlignedByNameLength) {
    a_readlog_info info{};
    // With ~0 as the base offset the positions show as plain ten-digit offsets, so 100 reads
    // 0000000100 and the expected column widths can be counted from it.
    info.pos_format.base_offset = ~0ull;
    struct Case {
        uint64_t start;
        uint32_t op;
        const char* want;
    } cases[] = {
        // A 10-character offset text: short names get tabs, long ones blanks.
        {100, 4, "0000000100 Text\t\t\t  12   3   7"},
        {100, 1, "0000000100 Insert \t\t  12   3   7"},
        {100, 54, "0000000100 Begin_Refresh_Matview  \t  12   3   7"},
        {100, 39, "0000000100 NOP\t\t\t  12   3   7"},
        {100, 61, "0000000100 Autocommit_DDL  \t  12   3   7"},
    };
    for (const Case& c : cases) {
        char line[200];
        size_t n = LogListingLine(&info, c.start, c.op, 12, 3, 7, line, sizeof line);
        EXPECT_EQ(std::string(c.want), line) << c.op;
        // The returned length leaves out the terminator, so it has to agree with strlen.
        EXPECT_EQ(strlen(line), n);
    }
    // Two names far into the table pin its order: a name added or dropped before them would shift
    // both.
    EXPECT_STREQ("Text", Operation_Array[13]);
    EXPECT_STREQ("Upgrade_Database", Operation_Array[60]);
}

TEST(ScanPassTest, PositionsShownInAMessage) {
    testkit::LogMessages texts;
    struct Case {
        const char* name;
        uint32_t to_error, quiet;
        uint64_t a, b;
        bool shown;
        std::string want;
    } cases[] = {
        {"two positions, later one first", 1, 0, 5, 9, true, "#8558|0000000009"},
        {"one position", 1, 0, 5, ~0ull, true, "#8558|0000000005"},
        {"no position at all", 1, 0, ~0ull, ~0ull, true, "#8558|#6185"},
        {"to the message callback", 0, 0, 5, ~0ull, true, "#8558|0000000005"},
        {"quiet keeps it from the message callback", 0, 1, 5, ~0ull, false, ""},
        {"quiet never silences errors", 1, 1, 5, ~0ull, true, "#8558|0000000005"},
    };
    for (const Case& c : cases) {
        a_readlog_info info{};
        info.pos_format.base_offset = ~0ull;
        info.quiet = c.quiet;
        testkit::MessageCapture all;
        // Both callbacks lead to the same capture, so these cases prove whether a text is shown
        // and with which number, not which of the two callbacks received it.
        info.errorrtn = info.msgrtn = testkit::MessageCapture::callback();
        log_show_pos(&info, c.to_error, kMsgLogDamagedAt, c.a, c.b);
        if (!c.shown) {
            EXPECT_TRUE(all.messages().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(1u, all.messages().size()) << c.name;
        EXPECT_EQ(c.want, all.messages()[0].text) << c.name;
        EXPECT_EQ(kMsgLogDamagedAt, all.messages()[0].id) << c.name;
    }
}

TEST(ScanPassTest, EntryBytesDumpedAsHexOrLetters) {
    // 0x41 and 0x7A are the letters A and z; 0x0A and 0xFF are no letters and must come out as
    // dots in the letter form.
    const uint8_t bytes[] = {0x41, 0x0A, 0x7A, 0xFF};
    struct Case {
        const char* name;
        uint32_t count, dump_length;
        uint64_t entry_length;
        uint32_t hex, quiet;
        std::string want;  // empty: nothing shown
    } cases[] = {
        {"hex of a whole short entry", 4, 8, 4, 1, 0, "Hex:  41 0A 7A FF "},
        {"letters and dots", 4, 8, 4, 0, 0, "Char:  A  .  z  . "},
        {"entry as long as the dump is marked cut", 2, 2, 9, 1, 0, "Hex:  41 0A  ..."},
        {"nothing captured", 0, 8, 0, 1, 0, ""},
        {"quiet", 4, 8, 4, 1, 1, ""},
    };
    for (const Case& c : cases) {
        testkit::MessageCapture all;
        a_readlog_info info{};
        info.quiet = c.quiet;
        info.msgrtn = testkit::MessageCapture::callback();
        log_dump_bytes(&info, bytes, c.count, c.dump_length, c.entry_length, c.hex);
        // An empty expected text stands for no message at all, not for an empty one.
        if (c.want.empty()) {
            EXPECT_TRUE(all.messages().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(1u, all.messages().size()) << c.name;
        EXPECT_EQ(c.want, all.messages()[0].text) << c.name;
    }
}

}  // namespace
