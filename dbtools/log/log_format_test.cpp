// The test kit's log writer against bytes worked out by hand from docs/formats.md: what a round
// trip through the reader cannot pin (both could share a mistake).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testkit/log_append.h"

namespace {

using testkit::LogWriter;

// n counts bytes, not digits. A range that runs past the end of b is cut short, so a buffer that
// is too small shows up as a failed comparison. The test is i - from < n because from + n could
// wrap with the default n.
std::string hex(const std::vector<uint8_t>& b, size_t from = 0, size_t n = ~size_t(0)) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = from; i < b.size() && i - from < n; ++i) {
        out += d[b[i] >> 4];
        out += d[b[i] & 15];
    }
    return out;
}

std::string rep(const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Every case gets a writer of its own, so w.bytes holds that case's output alone. Numbers are
// expected lowest byte first: connection 3 is 0300.
TEST(LogFormatTest, EncodersWriteTheDocumentedBytes) {
    struct Case {
        const char* name;
        std::function<void(LogWriter&)> write;
        std::string bytes;
    } cases[] = {
        {"Connect: no table id, connection, user, date", [](LogWriter& w) { w.connect(3, "ab", 5); },
         "48"
         "0300"
         "02"
         "6162"
         "05000000"},
        {"Text: user, statement, no skipped bytes, three attributes",
         [](LogWriter& w) { w.text(1, "u", "x"); },
         "44"
         "0100"
         "01"
         "75"
         "01"
         "78"
         "00"
         "000000"},
        {"Filter_User: narrow system number 0xFFFFFFFF", [](LogWriter& w) { w.system_number(18, 2, ~0u); },
         "52"
         "0200"
         "ffff"},
        {"Commit without a time", [](LogWriter& w) { w.commit(9); },
         "46"
         "0900"},
        {"an identifier of 128 characters needing quotes",
         [](LogWriter& w) { w.ident(std::string(128, 'q'), true); }, "80" + rep("71", 128)},
        {"a long string of 300 bytes", [](LogWriter& w) { w.lstring(std::string(300, 'z')); },
         "ff"
         "2c010000" +
             rep("7a", 300)},
        {"a bit string: one zero word then a literal",
         [](LogWriter& w) {
             // The leading 0c is 12, the bytes that come after it: 4 for the bit count 40 (0x28)
             // and 4 for each of the two words.
             w.bitstring(40, {0, 0x000000FFu});
         },
         "0c"
         "28000000"
         "81000000"
         "ff000000"},
        {"a checkpoint first in its chain", [](LogWriter& w) { w.checkpoint(0x11223344, 0x55); },
         "cc"
         "44332211"
         "0000000000000000"
         "5500000000000000"},
    };
    testkit::DbFileSpec narrow;
    narrow.caps = {16, 70};  // 16-bit table and user ids
    for (Case& c : cases) {
        LogWriter w(narrow);
        c.write(w);
        EXPECT_EQ(c.bytes, hex(w.bytes)) << c.name;
    }
}

TEST(LogFormatTest, HeaderAndPageLayout) {
    testkit::DbFileSpec s;
    s.file_no = 13;
    s.page_size = 1024;
    s.caps = {1, 16, 70};  // plain layout: the page head stays in place once unsealed
    s.log_start = 0x10000;
    s.word_b = 7;
    s.log_flags = 0x80;
    s.log_version = 41;
    LogWriter w(s);
    // The expected offsets leave 20 bytes in front and 4 behind in a page, 1024 - 24 = 1000.
    // Position 1000 therefore has two answers below: as an end it is byte 1020 of page 1, as the
    // next start byte 20 of page 2.
    w.raw(std::vector<uint8_t>(1000, 0xAB));  // fills page 1 exactly
    w.autocommit_ddl(1);
    EXPECT_EQ(0x10000u + 1024 + 20, w.offset_of(0));
    EXPECT_EQ(0x10000u + 1024 + 1020, w.end_of(1000));
    EXPECT_EQ(0x10000u + 2048 + 20, w.offset_of(1000));
    const uint64_t cp = w.checkpoint(1, 0);
    EXPECT_EQ(0x10000u + 2048 + 22, cp);
    // The header has to be built after the checkpoint, since it carries that position: 0x10000 +
    // 2048 + 22 = 0x10816.
    testkit::Page h = testkit::DbFileWriter(w.spec).header_page();
    EXPECT_EQ("0700", hex(h, 180, 2));
    EXPECT_EQ("1608010000000000", hex(h, 204, 8));  // 0x10816
    EXPECT_EQ("80000000", hex(h, 240, 4));
    EXPECT_EQ("2900", hex(h, 244, 2));
    // The header page counts too, beside the full page 1 and the page 2 that was begun.
    EXPECT_EQ(3u, w.page_count());
}

}  // namespace
