#include "utils/decimal/ap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils/decimal/ap_gmp_ref.h"
#include "utils/decimal/ap_test_values.h"

namespace {

using ap_test::Bytes;
using ap_test::bytes;
using ap_test::kInvalid;
using ap_test::kZero;

Bytes parse(const std::string& text, int p, int* result = nullptr, size_t* consumed = nullptr) {
    ap out[AP_MAX_BYTES];
    int r = s_to_num(text.data(), text.size(), out, p, consumed);
    if (result) *result = r;
    return bytes(out);
}

std::string print(const Bytes& v, int width, int scale, int* ret = nullptr) {
    std::vector<char> buf(static_cast<size_t>(width) + 8, 'x');
    const int n = numtos2(v.data(), buf.data(), width, scale);
    if (ret) *ret = n;
    // Nothing past the terminator, which sits at most at buffer[width].
    EXPECT_EQ(buf[static_cast<size_t>(width) + 1], 'x');
    if (n == 0) {
        EXPECT_EQ(buf[0], 'x') << "a failed print wrote something";
        return "<none>";
    }
    EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    return std::string(buf.data(), static_cast<size_t>(n));
}

TEST(ApLayout, WorkedValuesHaveTheDocumentedBytes) {
    struct Case {
        const char* text;
        Bytes expected;
    } cases[] = {
        {"2147483647", {5, 0xC0, 47, 36, 48, 47, 21}},
        {"-2147483648", {5, 0x40, 48, 36, 48, 47, 21}},
        {"1200", {1, 0xC1, 12}},
        {"0.5", {1, 0xBF, 50}},
        {"0", kZero},
        {"-0.000", kZero},
        {"12.34", {2, 0xBF, 34, 12}},
        {"1E-126", {1, 0x81, 1}},  // the smallest weight
        {"1E127", {1, 0xFF, 10}},  // the largest lowest-digit weight
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text, 20), c.expected) << c.text;
}

TEST(ApNormalize, TrimsTruncatesAndGuardsTheExponentRange) {
    struct Case {
        const char* name;
        Bytes in;
        int exponent;
        int p;
        Bytes expected;
    } cases[] = {
        {"zeros at both ends", {5, 0xC0, 0, 0, 7, 3, 0}, 64, 10, {2, 0xC2, 7, 3}},
        {"truncation keeps the top p digits", {4, 0x40, 11, 22, 33, 44}, 64, 2, {2, 0x42, 33, 44}},
        {"truncation exposes zeros", {4, 0xC0, 11, 0, 33, 44}, 64, 3, {2, 0xC2, 33, 44}},
        {"sign kept", {1, 0x00, 5}, 70, 5, {1, 0x46, 5}},
        {"exponent below 1 underflows to zero", {1, 0x00, 5}, 0, 5, kZero},
        {"digits below the lowest weight are cut", {3, 0xC0, 1, 2, 3}, 0, 5, {2, 0x81, 2, 3}},
        {"nothing above the lowest weight", {3, 0xC0, 1, 2, 3}, -2, 5, kZero},
        {"truncation can lift the exponent into range", {3, 0xC0, 1, 2, 3}, 0, 1, {1, 0x82, 3}},
        {"exponent above 127 is invalid", {1, 0xC0, 5}, 128, 5, kInvalid},
        {"all zero digits", {3, 0x40, 0, 0, 0}, 64, 5, kZero},
        {"p of zero keeps nothing", {1, 0xC0, 5}, 64, 0, kZero},
    };
    for (const auto& c : cases) {
        ap out[AP_MAX_BYTES];
        do_normalize(out, c.in.data(), c.exponent, c.p);
        EXPECT_EQ(bytes(out), c.expected) << c.name;
        // Same result in place.
        Bytes inplace = c.in;
        inplace.resize(AP_MAX_BYTES);
        do_normalize(inplace.data(), inplace.data(), c.exponent, c.p);
        EXPECT_EQ(bytes(inplace.data()), c.expected) << c.name << " (in place)";
    }
    // The decimal-digit twin keeps d/2 + 1 digits: 3 decimal digits keep 2 pairs.
    const Bytes in{4, 0xC0, 11, 22, 33, 44};
    ap out[AP_MAX_BYTES];
    _do_normalize(out, in.data(), 64, 3);
    EXPECT_EQ(bytes(out), (Bytes{2, 0xC2, 33, 44}));
}

TEST(ApCompare, OrdersBySignPositionAndDigits) {
    struct Case {
        Bytes a, b;
        int sign;
    } cases[] = {
        {kZero, kZero, 0},
        {kZero, parse("-3", 5), 1},
        {kZero, parse("3", 5), -1},
        {parse("-3", 5), kZero, -1},
        {kInvalid, parse("3", 5), -1},          // length 0 counts as zero whatever byte 1 says
        {Bytes{1, 0x00, 5}, parse("3", 5), 0},  // any other invalid operand compares equal
        {parse("-1", 5), parse("1", 5), -1},
        {parse("100", 5), parse("99", 5), 1},
        {parse("-100", 5), parse("-99", 5), -1},
        {parse("12.5", 5), parse("12.49", 5), 1},
        {parse("12.4901", 5), parse("12.49", 5), 1},  // the longer digit string is larger
        {parse("0.001", 5), parse("0.0009", 5), 1},
        {parse("123456789", 9), parse("123456789", 9), 0},
    };
    for (const auto& c : cases) {
        const int r = cmpnum(c.a.data(), c.b.data());
        EXPECT_EQ((r > 0) - (r < 0), c.sign)
            << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    }
}

TEST(ApNegate, FlipsTheSignExceptOfZero) {
    ap buf[AP_MAX_BYTES];
    negnum(buf, kZero.data());
    EXPECT_EQ(bytes(buf), kZero);
    Bytes v = parse("-12.5", 5);
    negnum(buf, v.data());
    EXPECT_EQ(bytes(buf), parse("12.5", 5));
    negnum(buf, buf);  // in place
    EXPECT_EQ(bytes(buf), v);
    EXPECT_GT(cmpnum(kZero.data(), v.data()), 0);
}

TEST(ApParse, ConsumesWhatItTakesAndFitsTheLimit) {
    struct Case {
        std::string text;
        int p;
        int result;
        size_t consumed;
        std::string value;  // parsed with a wide limit; "" for invalid
    } cases[] = {
        {"  -0012.3400  ", 20, 1, 12, "-12.34"},
        {"1e", 20, 1, 1, "1"},
        {"1E+", 20, 1, 1, "1"},
        {"1E-3", 20, 1, 4, "0.001"},
        {"1E300", 20, 0, 5, ""},
        {"1E-300", 20, 1, 6, "0"},
        {"123456", 2, 1, 6, "123400"},
        {"0.123456", 2, 1, 8, "0.1234"},
        {"abc", 20, 1, 0, "0"},
        {"", 20, 1, 0, "0"},
        {"   ", 20, 1, 3, "0"},
        {"-", 20, 1, 0, "0"},    // a sign alone is not taken
        {"  .", 20, 1, 2, "0"},  // nor a point without digits
        {"+.5x", 20, 1, 3, "0.5"},
        {"5.", 20, 1, 2, "5"},
        {"1.5e2 rest", 20, 1, 5, "150"},
        {"12,5", 20, 1, 2, "12"},
        {"0e5", 20, 1, 3, "0"},
        {"1E128", 20, 0, 5, ""},
        {"1.5E128", 20, 1, 7, "15E127"},
        {"1E-127", 20, 1, 6, "0"},
        {"1.23E-126", 20, 1, 9, "1E-126"},  // digits below the lowest weight are truncated
        // A huge exponent is out of range, not wrapped into range.
        {"1E4294967296", 20, 0, 12, ""},
        {"1E-18446744073709551617", 20, 1, 23, "0"},
    };
    for (const auto& c : cases) {
        int r = -1;
        size_t consumed = 99;
        const Bytes got = parse(c.text, c.p, &r, &consumed);
        EXPECT_EQ(r, c.result) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
        EXPECT_EQ(got, c.value.empty() ? kInvalid : parse(c.value, 60)) << c.text;
    }
    // p = 2 pins the digits too: 34 and 12, lowest first, at exponent 65.
    EXPECT_EQ(parse("123456", 2), (Bytes{2, 0xC1, 34, 12}));
    // The twin takes decimal digits: 3 digits keep 2 pairs.
    ap out[AP_MAX_BYTES];
    EXPECT_EQ(_s_to_num("123456", 6, out, 3, nullptr), 1);
    EXPECT_EQ(bytes(out), (Bytes{2, 0xC1, 34, 12}));
}

TEST(ApParse, LongDigitStringsAreTruncatedNotOverrun) {
    std::string text(2000, '9');
    text[0] = '1';
    int r = 0;
    size_t consumed = 0;
    const Bytes got = parse(text + ".75", AP_MAX_DIGITS, &r, &consumed);
    EXPECT_EQ(consumed, text.size() + 3);
    // 2000 digits do not fit below 100^127; the same digits as a fraction do, cut to 255 pairs.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, kInvalid);
    const Bytes frac = parse("0." + text, AP_MAX_DIGITS, &r, &consumed);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(frac[0], 63);  // only the pairs down to 100^-63 remain
    EXPECT_EQ(frac[2 + 62], 19);
}

TEST(ApPrint, PlainAndExponentForms) {
    struct Case {
        const char* value;
        int width, scale;
        const char* text;  // "<none>": nothing fits
    } cases[] = {
        {"0.5", 20, 0, ".5"},
        {"-0.05", 20, 0, "-.05"},
        {"1200", 20, 2, "1200.00"},
        {"1200", 20, 0, "1200"},
        {"-1.239", 20, 2, "-1.23"},
        {"0", 4, 3, "0.00"},
        {"0", 1, 3, "0"},
        {"0", 10, 0, "0"},
        {"3.14159", 4, 0, "3.14"},
        {"123.45", 4, 0, "123"},
        {"123.45", 3, 0, "123"},
        {"12345", 5, 0, "12345"},
        {"0.00012", 20, 6, ".000120"},
        {"0.00000012", 5, 0, ".0000"},  // cut, not rounded
        {"12345678901", 10, 0, "1.23E10"},
        {"-12345678901", 10, 0, "-1.23E10"},
        {"12345678901234567890", 8, 0, "<none>"},
        {"12345678901234567890", 9, 0, "1.2E19"},
        {"1E40", 9, 0, "1E40"},
        {"0.5", 1, 0, "<none>"},  // no digit would be shown
        {"-0.5", 1, 0, "<none>"},
        {"-0.5", 2, 0, "<none>"},
        {"-0.5", 3, 0, "-.5"},
        {"7", 0, 0, "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(print(parse(c.value, 40), c.width, c.scale), c.text)
            << c.value << " width " << c.width << " scale " << c.scale;
    }
    EXPECT_EQ(print(kInvalid, 5, 0), "?");
    EXPECT_EQ(print(Bytes{3, 0x00, 1, 2, 3}, 5, 0), "?");
    char buf[64];
    const Bytes v = parse("-1.5", 5);
    EXPECT_EQ(numtos(v.data(), buf, 10), 4);
    EXPECT_STREQ(buf, "-1.5");
    // Values at the ends of the exponent range in the exponent form.
    EXPECT_EQ(print(parse("1.5E-126", 40), 9, 0), ".00000000");
    std::string huge = "9" + std::string(300, '8');
    const Bytes big = parse(huge + "E-170", AP_MAX_DIGITS);
    ASSERT_EQ(big.size() > 2, true);
    EXPECT_EQ(print(big, 12, 0), "9.8888E130");
}

// Text round trips against GMP: the parse of random text has the bytes rebuilt from the scaled
// integer, and printing gives the text the scaled integer dictates.
TEST(ApText, RoundTripsAgainstScaledIntegers) {
    apref::Source src(0x5eed0171);
    for (int iter = 0; iter < 3000; ++iter) {
        const std::string text = src.text();
        const apref::Scaled ref = apref::parse_scaled(text);
        const Bytes got = parse(text, 40);
        ASSERT_EQ(got, apref::expected_bytes(ref, 40)) << text;

        // Own fraction digits at scale 0, or exactly the requested fraction digits.
        const apref::Digits g = apref::digits_of(ref);
        long own = 0;
        if (!g.d.empty() && g.exponent < 64) own = 2 * (64 - g.exponent) - (g.d[0] % 10 == 0 ? 1 : 0);
        const int scale = src.uniform(0, 3) == 0 ? 0 : src.uniform(1, 40);
        const std::string expected = apref::plain_text(ref, scale > 0 ? scale : own);
        const std::string shown = print(got, 128, scale);
        ASSERT_EQ(shown, expected.empty() || expected == "-" ? "0" : expected) << text << " scale " << scale;

        // And back: the printed text parses to the value cut at the printed scale.
        if (scale == 0) {
            ASSERT_EQ(parse(shown, 40), got) << shown;
        }
    }
}

}  // namespace
