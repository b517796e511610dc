/*
 * Checks the text-to-value parsers against tables of inputs, one test per parser. Each row holds a
 * text and the expected success, and where the parser yields a value, that value too. Output
 * variables start from a marker such as 7 or 99, so a row can also show whether a rejected text
 * left the output alone. SCOPED_TRACE names the text in a failure message, because the rows share
 * the same expectation lines.
 */
#include "utils/config/value_parse.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(ValueParse, YesNo) {
    const struct {
        const char* text;
        // With 1 the text must be a complete word, so "yess" fails. With 0 its beginning decides:
        // "1234" reads as yes and "0x10" as no, while "o" fails because it could start either "on"
        // or "off".
        unsigned whole;
        int ok;
        uint32_t flag;
    } cases[] = {
        {"Y", 1, 1, 1},       {"T", 1, 1, 1},         {"ON", 1, 1, 1},    {"Off", 1, 1, 0},
        {"yes", 1, 1, 1},     {"1", 1, 1, 1},         {"FALSE", 1, 1, 0}, {"n", 1, 1, 0},
        {"yess", 1, 0, 7},    {"", 1, 0, 7},          {"o", 1, 0, 7},     {"yess", 0, 1, 1},
        {"offline", 0, 1, 0}, {"yesterday", 0, 1, 1}, {"1234", 0, 1, 1},  {"0x10", 0, 1, 0},
        {"none", 0, 1, 0},    {"o", 0, 0, 7},         {"maybe", 0, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.whole ? " whole" : " prefix"));
        // 7 is neither answer, so rows expecting flag 7 prove that a rejected text does not write
        // to the output.
        uint32_t flag = 7;
        EXPECT_EQ(ParseYesNo(c.text, &flag, c.whole) != 0, c.ok != 0);
        EXPECT_EQ(flag, c.flag);
    }
    uint32_t flag = 7;
    EXPECT_EQ(ParseYesNo(nullptr, &flag, 1), 0);
    EXPECT_EQ(flag, 7u);
}

// This is looser than ParseYesNo on numbers and stricter on words: any positive leading number
// counts, even " +3x", but the single letter "y" does not.
TEST(ValueParse, OptionValueTrue) {
    const struct {
        const char* text;
        bool yes;
    } cases[] = {
        {"TRUE", true},
        {"on", true},
        {"yes", true},
        {"12", true},
        {" +3x", true},
        {"0", false},
        {"-3", false},
        {"no", false},
        {"", false},
        {"y", false},
        // Positive beyond 32 bits is still positive.
        {"4294967296", true},
        {"99999999999999999999999", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsOstraOptionValueTrue(c.text) != 0, c.yes);
    }
    EXPECT_EQ(IsOstraOptionValueTrue(nullptr), 0);
}

TEST(ValueParse, KNumber) {
    const struct {
        const char* text;
        // The amount a percentage is taken of: "50%" with base 2000 gives 1000. Base 0 turns
        // percentages off, and parsing then stops at the sign.
        uint64_t base;
        // suffixes enables k, m and g multipliers; strict makes leftover text an error. "12abc"
        // stops at offset 2 either way, but succeeds only without strict.
        int suffixes, strict;
        int ok;
        uint64_t value;
        int end;  // offset of *end, -1: untouched
    } cases[] = {
        {"  0x1Fk", 0, 1, 1, 1, 31744, 7},
        {"0X10", 0, 1, 1, 0, 0, 1},  // uppercase X is no prefix
        {"0x", 0, 1, 1, 0, 0, -1},
        {"0xg", 0, 1, 1, 0, 0, -1},
        {"50%", 2000, 0, 1, 1, 1000, 3},
        {"50p", 2000, 0, 1, 1, 1000, 3},
        {"100P", 7, 0, 1, 1, 7, 4},
        {"150%", 2000, 0, 1, 0, 0, -1},
        {"50%", 0, 0, 1, 0, 50, 2},  // no base: % is an ordinary character
        {"12abc", 0, 1, 0, 1, 12, 2},
        {"12abc", 0, 1, 1, 0, 12, 2},
        {"4k", 0, 1, 1, 1, 4096, 2},
        {"4k2", 0, 1, 1, 0, 4096, 2},
        {"4k", 0, 0, 1, 0, 4, 1},
        {"3G", 0, 1, 1, 1, 3ull << 30, 2},
        {"  ", 0, 1, 1, 0, 0, 2},
        {"-1", 0, 1, 1, 0, 0, -1},
        {"18446744073709551615", 0, 0, 1, 1, UINT64_MAX, 20},
        // Too large for 64 bits: rejected, not wrapped.
        {"18446744073709551616", 0, 0, 1, 0, 0, -1},
        {"0x10000000000000000", 0, 0, 1, 0, 0, -1},
        {"17179869184g", 0, 1, 1, 0, 0, -1},
        {"17179869183g", 0, 1, 1, 1, 17179869183ull << 30, 12},
        {"100%", UINT64_MAX, 0, 1, 1, UINT64_MAX, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 99;
        // Starting from null separates a call that never reported a stop position from one that
        // stopped at some offset. For "  0x1Fk" the stop is 7: two blanks, four characters of
        // number and the suffix, with value 31 * 1024 = 31744.
        const char* end = nullptr;
        int ok = knumber(c.text, &value, c.base, c.suffixes, c.strict, &end);
        EXPECT_EQ(ok != 0, c.ok != 0);
        // The value column of a rejected row is not compared, so the 4096 beside the rejected
        // "4k2" is no promise about the output.
        if (ok) {
            EXPECT_EQ(value, c.value);
        }
        if (c.end < 0) {
            EXPECT_EQ(end, nullptr);
        } else {
            EXPECT_EQ(end, c.text + c.end);
        }
    }
    // A null text counts as a successful zero, and the end pointer may be null when the caller
    // does not need it.
    uint64_t value = 5;
    EXPECT_EQ(knumber(nullptr, &value, 0, 1, 1, nullptr), 1);
    EXPECT_EQ(value, 0u);
}

// The limit applies after the suffix: 4194303k is 4294966272 and fits, while 4194304k is exactly
// 2^32 and is rejected. The largest 32-bit number, 4294967295, is rejected as well, although
// 4294967294 passes.
TEST(ValueParse, MemoryValues) {
    const struct {
        const char* text;
        int ok;
        uint32_t bytes;
    } cases[] = {
        {"4194303k", 1, 4194303u << 10},
        {"4194304k", 0, 0},
        {"4095M", 1, 4095u << 20},
        {"4096m", 0, 0},
        {"3g", 1, 3u << 30},
        {"4g", 0, 0},
        {"4294967294", 1, 4294967294u},
        {"4294967295", 0, 0},
        {"4294967296", 0, 0},
        {"-5", 0, 0},
        {"", 1, 0},
        {" +12", 1, 12},
        {"10kb", 0, 0},
        {"10 k", 0, 0},
        {"99999999999999999999999", 0, 0},
        {"-18446744073709551615", 0, 0},  // would read as 1 if the sign wrapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t bytes = 7;
        EXPECT_EQ(ParseMemoryValue(c.text, &bytes) != 0, c.ok != 0);
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

// Here the largest 64-bit number is itself accepted, unlike the top value in the 32-bit parser.
// 18014398509481984k is 2^54 * 2^10 = 2^64, the first kilobyte count that no longer fits.
TEST(ValueParse, BigMemoryValues) {
    const struct {
        const char* text;
        int ok;
        uint64_t bytes;
    } cases[] = {
        {"18446744073709551615", 1, UINT64_MAX},
        {"18446744073709551616", 0, 0},
        {"18014398509481983k", 1, 18014398509481983ull << 10},
        {"18014398509481984k", 0, 0},
        {"17592186044415m", 1, 17592186044415ull << 20},
        {"17592186044416M", 0, 0},
        {"17179869183g", 1, 17179869183ull << 30},
        {"17179869184g", 0, 0},
        {"12", 1, 12},
        {"12x", 0, 0},
        {"", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t bytes = 7;
        EXPECT_EQ(ParseBigMemoryValue(c.text, &bytes) != 0, c.ok != 0);
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

// A number without a unit means minutes, so "10" is 600. 71582788 minutes is 4294967280 seconds
// and fits; one minute more exceeds 32 bits.
TEST(ValueParse, TimeValues) {
    const struct {
        const char* text;
        int ok;
        uint32_t seconds;
    } cases[] = {
        {"10", 1, 600},
        {"10minutes", 1, 600},
        {"2h", 1, 7200},
        {"3D", 1, 259200},
        {"45s", 1, 45},
        {"5x", 0, 5},
        {"4294967295s", 1, 4294967295u},
        {"71582788m", 1, 4294967280u},
        {"71582789", 0, 99},
        // Products beyond 32 bits are rejected instead of wrapping.
        {"71582789h", 0, 99},
        {"4294967296s", 0, 99},
        {"-1s", 0, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t seconds = 99;
        EXPECT_EQ(ParseTimeValue(c.text, &seconds) != 0, c.ok != 0);
        // Compared on failure too: an unknown unit leaves the bare number behind ("5x" gives 5),
        // while an overflow or a minus sign leaves 99. Callers must therefore go by the return
        // value.
        EXPECT_EQ(seconds, c.seconds);
    }
}

// Parts add up, and a last part without a unit is minutes: "1d2h30m10s" is 86400 + 7200 + 1800 +
// 10 = 95410. A failure midway keeps the sum so far, so "1h7x" leaves 3600 + 7.
TEST(ValueParse, MultiFormatTimeValues) {
    const struct {
        const char* text;
        int ok;
        uint32_t seconds;
    } cases[] = {
        {"90", 1, 5400},   {"1h30", 1, 5400},      {"", 1, 0},        {"1d2h30m10s", 1, 95410},
        {"2H2M", 1, 7320}, {"1h 30", 0, 3600},     {"1h7x", 0, 3607}, {"49710d", 1, 4294944000u},
        {"49711d", 0, 99}, {"4294967296s", 0, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t seconds = 99;
        EXPECT_EQ(ParseTimeValue_MultiFormat(c.text, &seconds) != 0, c.ok != 0);
        EXPECT_EQ(seconds, c.seconds);
    }
}

// The suffix must be a single p or P. Other endings fail but still store the number, while a
// number beyond 32 bits or a negative one leaves the 7.
TEST(ValueParse, PercentValues) {
    const struct {
        const char* text;
        int ok;
        uint32_t value;
    } cases[] = {
        {"50p", 1, 50},  {"50P", 1, 50},        {"50", 0, 50}, {"50%", 0, 50},
        {"50pp", 0, 50}, {"4294967296p", 0, 7}, {"-1p", 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 7;
        EXPECT_EQ(ParsePercentValue(c.text, &value) != 0, c.ok != 0);
        EXPECT_EQ(value, c.value);
    }
}

}  // namespace
