/*
 * Checks that integers and doubles turned into text come out in the expected form, keep to their
 * buffers and can be read back. Integers are compared with fixed texts, then sent through round
 * trips in each radix from 2 to 36, then through parse tables that pin value, stopping point and
 * errno together. Doubles go through g, which guards the width, and in the random tests on to
 * read_back, which gives the value and the digit count that sets the allowed error. The parsers
 * report through errno, so it is cleared ahead of the calls whose errno is checked.
 */
#include "utils/text/numtext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Integer texts go into blocks of exactly the documented size, so AddressSanitizer catches a
// terminator written one byte too far.
template <typename Fn>
std::string into_exact(size_t size, Fn fn) {
    // The sizes passed in cover the longest text and its terminator: 33 holds the 32 binary digits
    // of a uint32_t. The block starts uninitialized, so fn must write a terminator even for a
    // rejected radix, or building the string below would read indeterminate bytes.
    std::unique_ptr<char[]> block(new char[size]);
    char* r = fn(block.get());
    EXPECT_EQ(r, block.get());
    return std::string(block.get());
}

TEST(NumTextToText, DigitsSignsAndRadixes) {
    struct Case {
        std::string got;
        std::string want;
    };
    // These cases expect a minus sign in radix 10 only; in the other radixes a negative number
    // shows its two's complement bits. So -1 is "-1" in decimal but "ffffffff" in hexadecimal, and
    // INT32_MIN in binary is a one followed by 31 zeros. A radix outside 2 to 36 gives an empty
    // text.
    const Case cases[] = {
        {into_exact(33, [](char* b) { return u32toa(255, b, 16); }), "ff"},
        {into_exact(33, [](char* b) { return u32toa(255, b, 37); }), ""},
        {into_exact(33, [](char* b) { return u32toa(255, b, 1); }), ""},
        {into_exact(33, [](char* b) { return u32toa(0, b, 2); }), "0"},
        {into_exact(33, [](char* b) { return u32toa(UINT32_MAX, b, 2); }), std::string(32, '1')},
        {into_exact(33, [](char* b) { return u32toa(35, b, 36); }), "z"},
        {into_exact(33, [](char* b) { return u32toa(36, b, 36); }), "10"},
        {into_exact(33, [](char* b) { return u32toa(UINT32_MAX, b, 10); }), "4294967295"},
        {into_exact(34, [](char* b) { return i32toa(INT32_MIN, b, 10); }), "-2147483648"},
        {into_exact(34, [](char* b) { return i32toa(-1, b, 16); }), "ffffffff"},
        {into_exact(34, [](char* b) { return i32toa(-1, b, 10); }), "-1"},
        {into_exact(34, [](char* b) { return i32toa(-5, b, 0); }), ""},
        {into_exact(34, [](char* b) { return i32toa(INT32_MIN, b, 2); }), "1" + std::string(31, '0')},
        {into_exact(65, [](char* b) { return u64toa(UINT64_MAX, b, 2); }), std::string(64, '1')},
        {into_exact(65, [](char* b) { return u64toa(UINT64_MAX, b, 36); }), "3w5e11264sgsf"},
        {into_exact(65, [](char* b) { return u64toa(UINT64_MAX, b, 10); }), "18446744073709551615"},
        {into_exact(66, [](char* b) { return i64toa(INT64_MIN, b, 10); }), "-9223372036854775808"},
        {into_exact(66, [](char* b) { return i64toa(-1, b, 2); }), std::string(64, '1')},
        {into_exact(66, [](char* b) { return i64toa(-255, b, 8); }), "1777777777777777777401"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Values spread over all magnitudes, the boundaries first.
std::vector<uint64_t> sample_values() {
    // 35 and 36 lie on either side of the step from one digit to two in the largest radix.
    std::vector<uint64_t> v = {
        0, 1, 2, 35, 36, 255, 256, UINT32_MAX - 1, UINT32_MAX, 1ULL << 32, UINT64_MAX - 1, UINT64_MAX};
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(17);
    // Without the second shift nearly all values would have close to 64 bits. The remainder keeps
    // the shift at 63 or less, as shifting by 64 is undefined; a shift of 60 leaves at most four
    // bits.
    for (int i = 0; i < 200; ++i) v.push_back(rng() >> (rng() % 64));
    return v;
}

TEST(NumTextRoundTrip, EveryRadixBothWidths) {
    const auto values = sample_values();
    for (int radix = 2; radix <= 36; ++radix) {
        SCOPED_TRACE(radix);
        for (uint64_t value : values) {
            // One buffer serves all four writers, so it has the largest size, the 66 bytes used
            // for i64toa.
            char buf[66];
            char* end = nullptr;
            errno = 0;
            u64toa(value, buf, radix);
            EXPECT_EQ(strtou64(buf, &end, radix), value) << buf;
            EXPECT_EQ(*end, '\0');
            EXPECT_EQ(errno, 0);

            // Dropping the upper half is intended: 1ULL << 32 becomes 0 here, which only repeats a
            // sample.
            uint32_t small = static_cast<uint32_t>(value);
            u32toa(small, buf, radix);
            EXPECT_EQ(strtou32(buf, &end, radix), small) << buf;
            EXPECT_EQ(*end, '\0');

            // Signed values read back in every radix while non-negative; negatives in radix 10.
            int64_t s64 = static_cast<int64_t>(value >> 1);
            i64toa(s64, buf, radix);
            EXPECT_EQ(strtoi64(buf, &end, radix), s64) << buf;
            int32_t s32 = static_cast<int32_t>(small >> 1);
            i32toa(s32, buf, radix);
            EXPECT_EQ(strtoi32(buf, &end, radix), s32) << buf;
            // Covers the three calls since the check above, as errno is not cleared between them.
            EXPECT_EQ(errno, 0);
        }
    }
    for (uint64_t value : values) {
        char buf[66];
        // Halving first keeps the cast in range, and subtracting one afterwards reaches the
        // minimum without overflow: 0 gives -1, and UINT64_MAX gives -INT64_MAX - 1, which is
        // INT64_MIN.
        int64_t n64 = -static_cast<int64_t>(value >> 1) - 1;
        i64toa(n64, buf, 10);
        EXPECT_EQ(strtoi64(buf, nullptr, 10), n64) << buf;
        // Radix 0 must settle on decimal here, since the written text has no leading zero after
        // its sign that could select octal or hexadecimal.
        EXPECT_EQ(strtoi64(buf, nullptr, 0), n64) << buf;
        int32_t n32 = -static_cast<int32_t>(static_cast<uint32_t>(value) >> 1) - 1;
        i32toa(n32, buf, 10);
        EXPECT_EQ(strtoi32(buf, nullptr, 10), n32) << buf;
    }
}

// One expected outcome of an unsigned parse. The value is wide enough for both widths and is
// checked on errors too, so an overflow row holds the maximum and a bad radix row holds 0.
struct ParseCase {
    const char* text;
    int radix;
    uint64_t value;
    long end_offset;
    int error;  // expected errno, 0 for none
};

// Must directly follow the parse, because it reads the global errno. The end pointer has to point
// into c.text itself, not a copy, for the subtraction to be valid.
void check_parse(const ParseCase& c, uint64_t got, const char* end) {
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(end - c.text, c.end_offset);
    EXPECT_EQ(errno, c.error);
}

TEST(NumTextParse, PrefixesSignsAndStops) {
    // With radix 0 a leading zero selects octal: "012" is 8 + 2 = 10, while "09" stops at the 9
    // with value 0 and offset 1. Having no digits is not an error: the result is 0 with errno
    // untouched. A sign that was taken stays consumed, so "++1" ends at offset 1, but a bad radix
    // leaves the end at the start, even for "+5".
    const ParseCase cases[] = {
        {"0x1G", 0, 1, 3, 0},
        {"0x", 0, 0, 2, 0},  // the prefix is taken even without a digit
        {"0X1f", 0, 31, 4, 0},
        {"012", 0, 10, 3, 0},
        {"09", 0, 0, 1, 0},
        {"0", 0, 0, 1, 0},
        {"19z", 0, 19, 2, 0},
        {" 12", 0, 0, 0, 0},
        {"+12", 10, 12, 3, 0},
        {"++1", 10, 0, 1, 0},
        {"-1", 10, 0, 0, 0},    // no sign but "+" for the unsigned forms
        {"0x10", 16, 0, 1, 0},  // an explicit radix takes no prefix
        {"Zz", 36, 35 * 36 + 35, 2, 0},
        {"777", 7, 0, 0, 0},
        {"", 10, 0, 0, 0},
        {"+5", 1, 0, 0, EINVAL},
        {"5", 37, 0, 0, EINVAL},
        {"5", -1, 0, 0, EINVAL},
    };
    // All values in this table fit 32 bits, so both widths must agree on each row.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " radix " + std::to_string(c.radix));
        char* end = nullptr;
        errno = 0;
        uint64_t got = strtou32(c.text, &end, c.radix);
        check_parse(c, got, end);
        // Cleared again so that an EINVAL left by the 32-bit call cannot pass for one from the
        // 64-bit call.
        errno = 0;
        got = strtou64(c.text, &end, c.radix);
        check_parse(c, got, end);
    }
    errno = 0;
    EXPECT_EQ(strtou32("42", nullptr, 10), 42u);  // end may be null
}

TEST(NumTextParse, TooLargeIsRejectedNotWrapped) {
    // An overflow gives the maximum and stops at the first digit that would exceed it. In
    // "4294967296" the nine digits 429496729 fit, but adding the 6 passes 4294967295, so the end
    // is offset 9. A prefix counts towards the offset: "0x100000000" stops at 2 + 8 = 10.
    const ParseCase u32_cases[] = {
        {"4294967295", 10, UINT32_MAX, 10, 0},
        {"4294967296", 10, UINT32_MAX, 9, ERANGE},  // end at the digit that did not fit
        {"42949672950", 10, UINT32_MAX, 10, ERANGE},
        {"00000000004294967295", 10, UINT32_MAX, 20, 0},  // leading zeros are no overflow
        {"100000000", 16, UINT32_MAX, 8, ERANGE},
        {"0x100000000", 0, UINT32_MAX, 10, ERANGE},
        {"99999999999999999999999", 10, UINT32_MAX, 9, ERANGE},
    };
    for (const ParseCase& c : u32_cases) {
        SCOPED_TRACE(c.text);
        char* end = nullptr;
        errno = 0;
        uint64_t got = strtou32(c.text, &end, c.radix);
        check_parse(c, got, end);
    }
    const ParseCase u64_cases[] = {
        {"18446744073709551615", 10, UINT64_MAX, 20, 0},
        {"18446744073709551616", 10, UINT64_MAX, 19, ERANGE},
        {"0x10000000000000000", 0, UINT64_MAX, 18, ERANGE},
    };
    for (const ParseCase& c : u64_cases) {
        SCOPED_TRACE(c.text);
        char* end = nullptr;
        errno = 0;
        uint64_t got = strtou64(c.text, &end, c.radix);
        check_parse(c, got, end);
    }
    // 64 binary ones are exactly UINT64_MAX, so the 65th digit is the one that overflows.
    const std::string ones(65, '1');
    char* end = nullptr;
    errno = 0;
    EXPECT_EQ(strtou64(ones.c_str(), &end, 2), UINT64_MAX);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(end, ones.c_str() + 64);
}

TEST(NumTextParse, SignedLimits) {
    // Each text goes through both widths, so one row can overflow in 32 bits and still fit in 64,
    // as "-2147483649" does. A negative overflow gives the minimum, a positive one the maximum.
    struct Case {
        const char* text;
        int64_t want32;
        int error32;
        int64_t want64;
        int error64;
    };
    const Case cases[] = {
        {"-2147483648", INT32_MIN, 0, -2147483648LL, 0},
        {"2147483648", INT32_MAX, ERANGE, 2147483648LL, 0},
        {"+2147483647", INT32_MAX, 0, 2147483647LL, 0},
        {"-2147483649", INT32_MIN, ERANGE, -2147483649LL, 0},
        {"-9223372036854775808", INT32_MIN, ERANGE, INT64_MIN, 0},
        {"9223372036854775808", INT32_MAX, ERANGE, INT64_MAX, ERANGE},
        {"-9223372036854775809", INT32_MIN, ERANGE, INT64_MIN, ERANGE},
        {"-99999999999999999999999", INT32_MIN, ERANGE, INT64_MIN, ERANGE},
        {"-0", 0, 0, 0, 0},
        {"-+5", 0, 0, 0, 0},  // one sign only
        {"+-5", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        errno = 0;
        EXPECT_EQ(strtoi32(c.text, nullptr, 10), c.want32);
        EXPECT_EQ(errno, c.error32);
        errno = 0;
        EXPECT_EQ(strtoi64(c.text, nullptr, 10), c.want64);
        EXPECT_EQ(errno, c.error64);
    }
    char* end = nullptr;
    // The sign comes before the prefix, so radix 0 still finds hexadecimal behind the minus.
    EXPECT_EQ(strtoi32("-0x10", &end, 0), -16);
    EXPECT_EQ(*end, '\0');
    const char* text = "-+5";
    strtoi32(text, &end, 10);
    // The minus is consumed although no digit follows it.
    EXPECT_EQ(end, text + 1);
    errno = 0;
    strtoi64("-5", &end, 99);
    EXPECT_EQ(errno, EINVAL);
    // A rejected radix leaves the end before the sign, unlike the case above.
    EXPECT_STREQ(end, "-5");
}

// Formats value in at most width characters and returns the text, empty when nothing fits. The
// extra byte is a guard, and it also keeps data() usable for width 0.
std::string g(double value, size_t width) {
    std::vector<char> buf(width + 1, '#');
    size_t n = gfmt(buf.data(), width, value);
    EXPECT_LE(n, width);
    EXPECT_EQ(buf[width], '#');  // nothing beyond the width
    // The length comes from gfmt's result, so no terminator is expected in the buffer.
    return std::string(buf.data(), n);
}

TEST(NumTextGfmt, ChoosesFixedOrExponentWithinTheWidth) {
    struct Case {
        double value;
        size_t width;
        const char* want;
    };
    // The width counts sign, point and exponent, and no zero is written before the point. Fixed
    // form is used while its whole part fits, with decimals cut to the room left: 123.456 in 4
    // gives "123". 1234567 needs seven digits, so width 6 turns to "1.23E6". 1e20 has 21 digits
    // and is fixed at width 21 but "1.E20" at 20.
    const Case cases[] = {
        {5.0, 10, "5"},
        {123.456, 10, "123.456"},
        {123.456, 4, "123"},
        {123.456, 2, ""},
        {1234567.0, 6, "1.23E6"},
        {-1234567.0, 7, "-1.23E6"},
        {99999.99999, 10, "100000"},  // rounding carries through the nines
        {1.0 / 3, 6, ".33333"},
        {-2.5, 10, "-2.5"},
        {0.05, 10, ".05"},
        {1e-5, 10, ".00001"},
        {1e-10, 10, "1.E-10"},
        {0.000012345, 5, "1.E-5"},
        {1e20, 21, "100000000000000000000"},
        {1e20, 20, "1.E20"},
        {1e20, 10, "1.E20"},
        {9.99e9, 5, "1.E10"},    // the carry lengthens the exponent: room is computed again
        {9.99e-10, 6, "1.E-9"},  // ... or shortens it
        {0.95, 2, "1"},
        {0.5, 1, ""},  // ".5" needs two characters
        {9.5, 1, ""},  // rounds to 10, which is too wide
        {7.0, 1, "7"},
        {-7.0, 1, ""},
        {-7.0, 2, "-7"},
        {0.0, 1, "0"},
        {-0.0, 5, "0"},
        {0.0, 0, ""},
        {1.0, 0, ""},
        {HUGE_VAL, 39, ""},
        {-HUGE_VAL, 39, ""},
        {std::numeric_limits<double>::quiet_NaN(), 39, ""},
        {0.1, 39, ".1"},
        {DBL_MAX, 39, "1.7976931348623157E308"},
        {-DBL_MAX, 39, "-1.7976931348623157E308"},
        {5e-324, 39, "5.E-324"},
        {123456789012345678.0, 39, "123456789012345680"},
        {1e300, 39, "1.E300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.width));
        EXPECT_EQ(g(c.value, c.width), c.want);
    }
}

// Reads a text of gfmt back and counts its significant digits.
double read_back(const std::string& text, int* significant) {
    // Zeros before the first other digit are skipped, even behind the point, so ".05" counts as 1.
    // Later zeros do count: "100000" has 6. Counting stops at the E, so the exponent adds nothing.
    int sig = 0;
    bool leading = true;
    for (char ch : text) {
        if (ch == 'E') break;
        if (ch < '0' || ch > '9') continue;
        if (leading && ch == '0') continue;
        leading = false;
        ++sig;
    }
    *significant = sig;
    double v = 0;  // from_chars: the host locale's decimal separator must not matter
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // A partial read would return a plausible but wrong number, so the whole text must be
    // consumed.
    EXPECT_EQ(r.ptr, text.data() + text.size()) << text;
    return v;
}

TEST(NumTextGfmt, WideTextsReadBackExactly) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        double v;
        // Random bit patterns reach all exponents, very small and very large, which a uniform
        // range of values would hardly touch.
        memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        // 39 leaves room to spare: a sign, 17 digits, the point and "E-308" take 24 characters.
        std::string text = g(v, 39);
        ASSERT_FALSE(text.empty()) << v;
        int sig;
        EXPECT_EQ(read_back(text, &sig), v) << text;
    }
    // Decimal values keep their short form: no digits of binary noise.
    struct Case {
        const char* decimal;
        const char* want;
    };
    const Case cases[] = {
        {"0.1", ".1"},
        {"2.675", "2.675"},
        {"4.9144197743786", "4.9144197743786"},
        {"1e-7", ".0000001"},
        {"123456.789", "123456.789"},
        {"1e22", "10000000000000000000000"},
        {"-3.14159", "-3.14159"},
        {"1e-300", "1.E-300"},
    };
    for (const Case& c : cases) {
        double v = 0;
        // Parsed at run time, so the double is the nearest one to the decimal text, and gfmt has
        // to find the short digits again.
        std::from_chars(c.decimal, c.decimal + strlen(c.decimal), v);
        EXPECT_EQ(g(v, 29), c.want);
    }
}

TEST(NumTextGfmt, NarrowTextsStayWithinTheWidthAndNearTheValue) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    // Powers up to 40 either way exceed the largest width of 24, so fixed and exponent forms both
    // occur.
    std::uniform_int_distribution<int> exponent(-40, 40);
    for (int i = 0; i < 4000; ++i) {
        double v = mantissa(rng) * std::pow(10.0, exponent(rng));
        if (i % 3 == 0) v = -v;
        for (size_t width = 1; width <= 24; ++width) {
            std::string text = g(v, width);  // checks the width itself
            // An exponent form always fits from seven characters on ("1.E-40"), eight with a sign.
            if (width >= (v < 0 ? 8u : 7u)) {
                EXPECT_FALSE(text.empty()) << v << " in " << width;
            }
            // Below those widths an empty text is a valid answer, as for 123.456 in 2.
            if (text.empty()) continue;
            int sig;
            double back = read_back(text, &sig);
            // v is never zero here, so a text of zeros alone would be wrong.
            ASSERT_GT(sig, 0) << text;
            // The allowed error shrinks tenfold with each digit shown. For 123.456 as "123", sig
            // is 3 and the limit is 1.23456, while the real difference is 0.456.
            EXPECT_LE(std::fabs(back - v), std::fabs(v) * std::pow(10.0, 1 - sig)) << v << " as " << text;
        }
    }
}

}  // namespace
