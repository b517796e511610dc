// How the upload's row log shows values: each domain's text, lines that never cut a character,
// zero bytes made visible within the room given.
#include "dbtools/sync/upload/upload_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_test_util.h"
#include "utils/time/jdate.h"

namespace {

using dltest::stamp;

// The scale passed is 0 throughout and no decimal domain is among the cases, so these texts don't
// depend on it. The same domain number can give different kinds: 12 is a plain line when null and
// a long value otherwise.
TEST(UploadRowLogText, EachDomainShowsItsValue) {
    static const uint8_t bytes[] = {0x00, 0xAB, 0x10};
    // The array holds four bytes, the literal's own terminator included, so the case below sets
    // length 3 to end the value at 'b'.
    static const char text[] = "a\0b";
    struct Case {
        const char* what;
        unsigned domain;
        PackValue value;
        LoggedValue kind;
        std::string shown;
    };
    // Zeroing the whole struct makes each block start from a non-null value. Within a block one p
    // is changed between cases; that works because push_back stores a copy. Only the bytes pointer
    // is shared, and the arrays it points at are static.
    auto v = [] {
        PackValue p;
        memset(&p, 0, sizeof p);
        return p;
    };
    std::vector<Case> cases;
    {
        PackValue p = v();
        p.null = true;
        cases.push_back({"null", 8, p, LoggedValue::kLine, "NULL"});
        cases.push_back({"null long value", 12, p, LoggedValue::kLine, "NULL"});
    }
    {
        PackValue p = v();
        // Widened to double, 1.1f is about 1.10000002384. Expecting "1.1" proves that domain 4
        // prints the digits a float needs, not those of the double that carries it.
        p.d = double(1.1f);
        cases.push_back({"float by its own digits", 4, p, LoggedValue::kLine, "1.1"});
        p.d = -2.5e-7;
        cases.push_back({"double", 5, p, LoggedValue::kLine, "-.00000025"});
    }
    {
        PackValue p = v();
        p.i = -32768;
        cases.push_back({"smallint", 1, p, LoggedValue::kLine, "-32768"});
        p.u = 4294967295u;
        cases.push_back({"unsigned int", 21, p, LoggedValue::kLine, "4294967295"});
        p.u = 18446744073709551615ull;
        cases.push_back({"unsigned bigint", 23, p, LoggedValue::kLine, "18446744073709551615"});
        p.u = 1;
        cases.push_back({"bit", 24, p, LoggedValue::kLine, "1"});
    }
    {
        PackValue p = v();
        p.t = stamp(2026, 2, 28, 0, 0, 0, 0);
        cases.push_back({"date", 6, p, LoggedValue::kLine, "2026-02-28"});
        // A seven-digit fraction loses its last digit and isn't rounded: 1234567 shows as .123456,
        // where rounding would give .123457.
        p.t = stamp(1999, 12, 31, 23, 59, 59, DATETIME_FRACTION7 | 1234567);
        cases.push_back(
            {"timestamp of seven digits", 13, p, LoggedValue::kLine, "1999-12-31 23:59:59.123456"});
        p.t = stamp(2026, 1, 1, 7, 5, 3, 9);
        cases.push_back({"time", 14, p, LoggedValue::kLine, "07:05:03.000009"});
        // The offset is in minutes, so -330 becomes -05:30 and 60 becomes +01:00. The clock time
        // stays 13:45:30 in both cases: the offset is appended, not applied.
        p.z.ts = p.t = stamp(2026, 12, 16, 13, 45, 30, 500000);
        p.z.offset = -330;
        cases.push_back(
            {"timestamp west of Greenwich", 26, p, LoggedValue::kLine, "2026-12-16 13:45:30.500000-05:30"});
        p.z.offset = 60;
        cases.push_back(
            {"timestamp east of Greenwich", 26, p, LoggedValue::kLine, "2026-12-16 13:45:30.500000+01:00"});
    }
    {
        PackValue p = v();
        // Byte i is i * 17, or 0x11 times i, giving 00, 11, up to ff. Any swapping of bytes inside
        // a UUID group would therefore show in the text.
        for (int i = 0; i < 16; ++i) p.bytes_in[i] = uint8_t(i * 17);
        cases.push_back({"uuid", 29, p, LoggedValue::kLine, "00112233-4455-6677-8899-aabbccddeeff"});
    }
    {
        PackValue p = v();
        p.bytes = bytes;
        p.length = sizeof bytes;
        cases.push_back({"binary", 11, p, LoggedValue::kHex, "0x00AB10"});
        cases.push_back({"varbinary", 28, p, LoggedValue::kHex, "0x00AB10"});
        p.length = 0;
        cases.push_back({"empty binary", 11, p, LoggedValue::kHex, "0x"});
        p.bytes = reinterpret_cast<const uint8_t*>(text);
        p.length = 3;
        cases.push_back({"text with a zero byte", 8, p, LoggedValue::kText, "a\\x00b"});
        cases.push_back({"long value", 12, p, LoggedValue::kLong, ""});
    }
    for (const Case& c : cases) {
        // The preset makes an untouched output visible: a long value has to clear the text to "",
        // not leave it alone.
        std::string shown = "unset";
        EXPECT_EQ(UploadValueText(c.domain, 0, c.value, &shown), c.kind) << c.what;
        EXPECT_EQ(shown, c.shown) << c.what;
    }
}

// A text runs over lines of the width given; a UTF-8 character is never split between two lines,
// and every byte is shown once.
TEST(UploadRowLogText, LinesNeverCutACharacter) {
    // In "abc\xC3\xA9z" at width 4 the fourth byte starts a two-byte character, so the first line
    // stops after three bytes and the character opens the next one. Bytes with no character start
    // are cut at the full width, which keeps the loop below advancing.
    struct Case {
        std::string text;
        size_t width;
        std::vector<std::string> lines;
    } cases[] = {
        {"", 4, {}},
        {"abcd", 4, {"abcd"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"abc\xC3\xA9z", 4, {"abc", "\xC3\xA9z"}},
        {"ab\xE2\x82\xAC", 4, {"ab", "\xE2\x82\xAC"}},
        {"\x80\x80\x80\x80\x80", 2, {"\x80\x80", "\x80\x80", "\x80"}},  // no character start: cut anyway
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        std::string line;
        // The position starts at 0 and is carried from call to call. An empty text yields false at
        // once, hence no lines, not one empty line.
        for (size_t at = 0; NextLogLine(c.text, c.width, &at, &line);) got.push_back(line);
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

// Zero bytes become "\x00" as far as the room goes: an expansion that does not fit is left for later.
TEST(UploadRowLogText, ZeroBytesAreExpandedWithinTheRoom) {
    // With "ab\0c", room 7 is exactly two letters, four expanded characters and the terminator. At
    // room 6 copying stops before the zero byte with 2 consumed, and the 'c' behind it isn't
    // pulled forward.
    struct Case {
        std::string in;
        size_t room;
        std::string out;
        uint64_t consumed;
    } cases[] = {
        {std::string("ab\0c", 4), 16, "ab\\x00c", 4},
        {std::string("ab\0c", 4), 6, "ab", 2},
        {std::string("ab\0c", 4), 7, "ab\\x00", 3},
        {"abc", 3, "ab", 2},
        {"abc", 1, "", 0},
    };
    for (const Case& c : cases) {
        char out[32];
        // Filling with 'Z' means the zero that ends the compared string must come from
        // ExpandNullChars itself.
        memset(out, 'Z', sizeof out);
        uint64_t consumed = 99;
        ExpandNullChars(out, c.in.data(), c.room, c.in.size(), &consumed);
        EXPECT_EQ(std::string(out), c.out) << c.room;
        EXPECT_EQ(consumed, c.consumed) << c.room;
    }
}

}  // namespace
