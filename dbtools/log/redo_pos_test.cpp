/*
 * Checks the text forms of log positions against literal tables, first the plain form, then the
 * display forms a format selects. The last test parses literals and then feeds the writer's own
 * output back to the parser, so the two must agree.
 */
#include "dbtools/log/redo_pos.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The size passed on may be at most 32, the real room in buf; the longest plain text takes 21
// characters and a terminator.
std::string plain(uint64_t v, uint64_t size = 32) {
    char buf[32];
    RedoPosToString(v, buf, size);
    return buf;
}

TEST(RedoPos, PlainForm) {
    struct {
        uint64_t pos;
        const char* text;
    } cases[] = {
        {0, "0000000000"},
        {123, "0000000123"},
        {123456789, "0123456789"},
        {1234567890, "01234567890"},
        {9999999999ull, "09999999999"},
        {REDO_POS_NONE, "018446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain(c.pos), c.text) << c.pos;
    // Cut to the buffer and terminated.
    char buf[5];
    // Five bytes leave room for four characters, all of them padding from 0000000123.
    EXPECT_FALSE(RedoPosToString(123, buf, sizeof buf));
    EXPECT_STREQ(buf, "0000");
}

TEST(RedoPos, DisplayForms) {
    // With pages, 12305 is 3 * 4096 + 17: the offset is padded to 0017, then the whole text to ten
    // characters.
    struct {
        uint64_t pos;
        a_redo_pos_format f;
        const char* text;
    } cases[] = {
        {123, {1, 0, 0, 0, 0}, "000000007B"},
        {12305, {0, 0, 1, 0, 4096}, "00003:0017"},
        {286724095, {0, 0, 1, 0, 4096}, "070000:4095"},
        {286724095, {1, 0, 1, 0, 4096}, "011170:0FFF"},
        {5000, {0, 1, 0, 1000, 0}, "0000004000"},
        {5000, {0, 1, 0, REDO_POS_NONE, 0}, "0000005000"},
        {5000, {0, 0, 0, 1000, 0}, "0000005000"},
        {10, {0, 1, 0, 20, 0}, "018446744073709551606"},  // modulo 2^64
    };
    for (const auto& c : cases) {
        char buf[64];
        RedoPosCustomString(c.pos, buf, sizeof buf, &c.f);
        EXPECT_STREQ(buf, c.text) << c.pos;
    }
}

TEST(RedoPos, ParsingStopsAtTheFirstNonDigitAndRefusesOverflow) {
    struct {
        const char* text;
        uint64_t pos;
    } cases[] = {
        {"0000000123", 123},
        {"12abc", 12},
        {" 12", 0},
        {"", 0},
        {"x", 0},
        {"18446744073709551615", REDO_POS_NONE},
        {"18446744073709551616", 0},
        {"46116860184273879040", 0},  // wraps to 2^63, larger than the step before
        {"99999999999999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(StringToRedoPos(c.text), c.pos) << c.text;
    EXPECT_EQ(StringToRedoPos(nullptr), 0u);
    // The largest value must survive too, though ParseRedoPos refuses it as REDO_POS_NONE.
    for (uint64_t v : {0ull, 1ull, 4096ull, 18446744073709551615ull})
        EXPECT_EQ(StringToRedoPos(plain(v).c_str()), v);
}

}  // namespace
