/*
 * Checks the conversions between the base-100 `ap` form and native integers, packed decimal and
 * doubles, in both directions. A typical case builds an `ap` from text with num(), runs one
 * conversion, and compares whole byte strings, which works because a value has one normalised
 * encoding here. The tables pin down limits, truncation and refusals; the random and sweep tests
 * compare against plain text, strtod or exact GMP integers, so the expected value does not come
 * from the conversion being tested. The generators start from fixed seeds, so a failing round
 * comes up again on the next run. Tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "utils/decimal/ap.h"
#include "utils/decimal/ap_gmp_ref.h"
#include "utils/decimal/ap_internal.h"
#include "utils/decimal/ap_test_values.h"

namespace {

using ap_test::Bytes;
using ap_test::bytes;
using ap_test::kInvalid;
using ap_test::kZero;
using ap_test::num;

// An odd count of digits, top first, as packed bytes with sign C.
Bytes packed_of(const std::string& digits) {
    // The sign is appended as the character twelve above '0', so subtracting '0' in the loop
    // yields nibble C just as it yields a digit. "123" becomes 0x12, 0x3C. With an even count of
    // digits the sign would have no partner and the loop would drop it, hence the odd count.
    Bytes out;
    const std::string nibbles = digits + char('0' + 0x0C);
    for (size_t i = 0; i + 1 < nibbles.size(); i += 2)
        out.push_back(static_cast<uint8_t>((nibbles[i] - '0') << 4 | (nibbles[i + 1] - '0')));
    return out;
}

// ---- Integers ----

TEST(ApIntegers, LimitsAndConversionsAgree) {
    struct Case {
        const ap* constant;
        const char* text;
        Bytes converted;
    };
    ap buf[6][AP_MAX_BYTES];
    // The last argument counts base-100 digits. UINT64_MAX has 20 decimal digits and so needs only
    // 10 of them, which means a limit of 20 cuts nothing and the limits must come out exact.
    ltonum(INT32_MAX, buf[0], 20);
    ltonum(INT32_MIN, buf[1], 20);
    ultonum(UINT32_MAX, buf[2], 20);
    lltonum(INT64_MAX, buf[3], 20);
    lltonum(INT64_MIN, buf[4], 20);
    ulltonum(UINT64_MAX, buf[5], 20);
    const Case cases[] = {
        {MaxLong, "2147483647", bytes(buf[0])},
        {MinLong, "-2147483648", bytes(buf[1])},
        {MaxULong, "4294967295", bytes(buf[2])},
        {MaxLLong, "9223372036854775807", bytes(buf[3])},
        {MinLLong, "-9223372036854775808", bytes(buf[4])},
        {MaxULLong, "18446744073709551615", bytes(buf[5])},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes(c.constant), num(c.text)) << c.text;
        EXPECT_EQ(c.converted, num(c.text)) << c.text;
    }
    // Spells out the layout once, independently of num(): the digit count, then the sign and
    // exponent byte, then the base-100 digits from the lowest up. 0x40 has the sign bit 0x80
    // clear, so the value is negative, and exponent 64 puts the lowest digit at 100^0. Read
    // backwards, the digits give 21 47 48 36 48.
    EXPECT_EQ(bytes(MinLong), (Bytes{5, 0x40, 48, 36, 48, 47, 21}));

    ap out[AP_MAX_BYTES];
    ltonum(0, out, 20);
    EXPECT_EQ(bytes(out), kZero);
    // Two base-100 digits keep 12 and 34 and cut 56. The result is -123400 and not -123500, so
    // surplus digits are truncated, not rounded.
    ltonum(-123456, out, 2);
    EXPECT_EQ(bytes(out), num("-123400"));
    // The underscore twins count decimal digits, rounded up to whole base-100 digits. A limit of 3
    // becomes two base-100 digits, so four decimal digits survive: -123400 and not -123000.
    _ltonum(-123456, out, 3);
    EXPECT_EQ(bytes(out), num("-123400"));
    _ultonum(123456, out, 3);
    EXPECT_EQ(bytes(out), num("123400"));
    _lltonum(-123456, out, 3);
    EXPECT_EQ(bytes(out), num("-123400"));
    _ulltonum(123456, out, 3);
    EXPECT_EQ(bytes(out), num("123400"));
}

TEST(ApIntegers, BackToIntegersTruncatesAndRefusesWhatDoesNotFit) {
    struct Case {
        const char* value;
        int32_t l;
        int64_t ll;
    } cases[] = {
        {"12.99", 12, 12},
        {"-12.99", -12, -12},
        {"1200", 1200, 1200},
        {"0.5", 0, 0},
        {"0", 0, 0},
        {"invalid", 0, 0},
        {"2147483647", INT32_MAX, INT32_MAX},
        {"-2147483648", INT32_MIN, INT32_MIN},
        {"2147483647.9", INT32_MAX, INT32_MAX},
        // Fits only unsigned: the bit pattern, for callers that asked numisul first.
        {"2147483648", INT32_MIN, 2147483648LL},
        {"4294967295", -1, 4294967295LL},
        // Fits neither: refused, not wrapped.
        {"4294967297", 0, 4294967297LL},
        {"-2147483649", 0, -2147483649LL},
        {"9999999999", 0, 9999999999LL},
        {"10000000000", 0, 10000000000LL},  // six base-100 digits
        {"9223372036854775807", 0, INT64_MAX},
        {"-9223372036854775808", 0, INT64_MIN},
        {"18446744073709551615", 0, -1},
        {"18446744073709551617", 0, 0},
        {"-9223372036854775809", 0, 0},
        {"99999999999999999999", 0, 0},
        {"100000000000000000000", 0, 0},  // eleven base-100 digits
        {"1E18", 0, 1000000000000000000LL},
    };
    // A result of 0 is ambiguous: a true zero, 0.5, the invalid form and a number that does not
    // fit all read as 0. Callers that need to tell them apart must ask the range tests first. The
    // upper half of the unsigned range comes back as a negative bit pattern, as with 4294967295
    // giving -1 from numtol.
    for (const auto& c : cases) {
        const Bytes v = num(c.value);
        EXPECT_EQ(numtol(v.data()), c.l) << c.value;
        EXPECT_EQ(numtoll(v.data()), c.ll) << c.value;
    }
}

TEST(ApIntegers, RangeTests) {
    struct Case {
        const char* value;
        // Expected answers of numisl, numisul, numisll and numisull, in that order. The bounds
        // apply to the value itself and not to its truncation: numisull refuses -0.5 although
        // cutting the fraction would leave 0.
        int l, ul, ll, ull;
    } cases[] = {
        {"0", 1, 1, 1, 1},
        {"invalid", 0, 0, 0, 0},
        {"0.5", 0, 0, 1, 1},  // only the 32-bit tests refuse fractions
        {"-0.5", 0, 0, 1, 0},
        {"12345678.5", 0, 0, 1, 1},
        {"-1", 1, 0, 1, 0},
        {"2147483647", 1, 1, 1, 1},
        {"2147483648", 0, 1, 1, 1},
        {"-2147483648", 1, 0, 1, 0},
        {"-2147483649", 0, 0, 1, 0},
        {"4294967295", 0, 1, 1, 1},
        {"4294967296", 0, 0, 1, 1},
        {"9223372036854775807", 0, 0, 1, 1},
        {"9223372036854775808", 0, 0, 0, 1},
        {"-9223372036854775808", 0, 0, 1, 0},
        {"-9223372036854775809", 0, 0, 0, 0},
        {"18446744073709551615", 0, 0, 0, 1},
        {"18446744073709551616", 0, 0, 0, 0},
        {"1E30", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const Bytes v = num(c.value);
        EXPECT_EQ(numisl(v.data()), c.l) << c.value;
        EXPECT_EQ(numisul(v.data()), c.ul) << c.value;
        EXPECT_EQ(numisll(v.data()), c.ll) << c.value;
        EXPECT_EQ(numisull(v.data()), c.ull) << c.value;
    }
}

TEST(ApIntegers, RandomIntegersRoundTrip) {
    std::mt19937_64 rng(0x1173);
    for (int i = 0; i < 20000; ++i) {
        // Spread the magnitudes: shift a random word by a random amount.
        const uint64_t u = rng() >> (rng() % 64);
        // The negative branch halves u first, so its magnitude is at most 2^63 - 1 and the
        // negation cannot overflow. The other branch reinterprets all 64 bits, so a u of 2^63 or
        // more also turns into a negative s.
        const int64_t s = (rng() & 1) ? static_cast<int64_t>(u) : -static_cast<int64_t>(u >> 1);
        // Keeps the low 32 bits, so large words still give 32-bit values of both signs.
        const int32_t s32 = static_cast<int32_t>(s);
        ap out[AP_MAX_BYTES];
        ulltonum(u, out, 20);
        ASSERT_EQ(bytes(out), num(std::to_string(u)));
        // Above INT64_MAX numtoll returns the bit pattern as a negative number; casting back to
        // unsigned must restore u.
        ASSERT_EQ(static_cast<uint64_t>(numtoll(out)), u);
        ASSERT_EQ(numisull(out), 1);
        lltonum(s, out, 20);
        ASSERT_EQ(bytes(out), num(std::to_string(s)));
        ASSERT_EQ(numtoll(out), s);
        ASSERT_EQ(numisll(out), 1);
        ltonum(s32, out, 20);
        ASSERT_EQ(bytes(out), num(std::to_string(s32)));
        ASSERT_EQ(numtol(out), s32);
        ASSERT_EQ(numisl(out), 1);
    }
}

// Near the bounds, against GMP: the range test agrees with the value, and a value that passes
// converts to its truncation.
TEST(ApIntegers, RangeTestsMatchScaledIntegersNearTheBounds) {
    apref::Source src(0x64b1);
    apref::Z lo32("-2147483648"), hi32("2147483647"), lo64("-9223372036854775808"),
        hi64("9223372036854775807");
    apref::Z hiu32("4294967295"), hiu64("18446744073709551615");
    for (int i = 0; i < 4000; ++i) {
        // 9 to 21 integer digits, with or without a fraction.
        std::string t = src.text(21);
        const apref::Scaled r = apref::parse_scaled(t);
        const Bytes v = num(t);
        apref::Z pw, ip;
        mpz_ui_pow_ui(pw.z, 10, static_cast<unsigned long>(r.scale));
        // mpz_tdiv_q rounds toward zero, which is the truncation the integer conversions perform.
        // A floor division would turn -12.99 into -13 and disagree with them.
        mpz_tdiv_q(ip.z, r.v.z, pw.z);
        // Brings the bounds to the scale of the value, so the comparison is exact and the fraction
        // counts. For 2147483647.5 at scale 1 it compares 21474836475 with 21474836470 and finds
        // the value out of range, although its integer part fits.
        auto within = [&](const apref::Z& lo, const apref::Z& hi) {
            apref::Scaled l, h;
            l.v = lo;
            h.v = hi;
            apref::Scaled vv = r;
            apref::rescale(l, r.scale);
            apref::rescale(h, r.scale);
            return mpz_cmp(vv.v.z, l.v.z) >= 0 && mpz_cmp(vv.v.z, h.v.z) <= 0;
        };
        // True when the fraction is absent or all zeros, so 1.0 counts as whole. Only the 32-bit
        // expectations use it, since the 64-bit tests accept fractions.
        const bool whole = mpz_divisible_p(r.v.z, pw.z);
        apref::Z zero;
        SCOPED_TRACE(t);
        ASSERT_EQ(numisl(v.data()), within(lo32, hi32) && whole ? 1 : 0);
        ASSERT_EQ(numisul(v.data()), within(zero, hiu32) && whole ? 1 : 0);
        ASSERT_EQ(numisll(v.data()), within(lo64, hi64) ? 1 : 0);
        ASSERT_EQ(numisull(v.data()), within(zero, hiu64) ? 1 : 0);
        // The conversion is compared only after the range test has passed, because outside the
        // range it returns a bit pattern or 0 and not the truncated value.
        if (numisll(v.data())) {
            ASSERT_EQ(numtoll(v.data()), mpz_get_si(ip.z));
        }
        if (numisl(v.data())) {
            ASSERT_EQ(numtol(v.data()), mpz_get_si(ip.z));
        }
    }
}

// ---- Packed decimal ----

struct PackCase {
    const char* value;
    // P is the number of decimal digits and S how many of them follow the point. The packed value
    // takes P / 2 + 1 bytes: P 5 gives three bytes holding five digits and the sign, while P 4
    // also gives three, with a spare digit at the top that must be 0.
    int P, S;
    Bytes packed;
    // Expected return of numtopack: 0 when digits are lost at the top. Cutting fraction digits at
    // the bottom still counts as a fit, as 1.239 with S 2 shows.
    int fits;
    const char* read_back = nullptr;  // null: the value itself
};

TEST(ApPacked, WorkedValues) {
    const PackCase cases[] = {
        {"123.45", 5, 2, {0x12, 0x34, 0x5C}, 1},
        {"123.45", 4, 2, {0x12, 0x34, 0x5C}, 0},  // the spare digit took the overflow
        {"-0.5", 3, 1, {0x00, 0x5D}, 1},
        {"123", 3, 0, {0x12, 0x3C}, 1},
        {"1.5", 2, 1, {0x01, 0x5C}, 1},
        {"1.239", 4, 2, {0x00, 0x12, 0x3C}, 1, "1.23"},  // fraction cut
        {"0", 3, 0, {0x00, 0x0C}, 1},
        {"1000", 3, 0, {0x00, 0x0C}, 0},  // overflow reported, not wrapped into a fit
        {"-1234", 3, 0, {0x23, 0x4D}, 0},
        {"99999999999999999999999999999999999999",
         38,
         0,
         {0x09, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
          0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9C},
         1},
        {"-0.99999999999999999999999999999999999999",
         38,
         38,
         {0x09, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
          0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9D},
         1},
        {"0.05", 1, 2, {0x5C}, 1},  // scale beyond the precision
    };
    for (const auto& c : cases) {
        const Bytes v = num(c.value);
        // One extra byte holds a marker, so a write past the P / 2 + 1 bytes shows up. It has to
        // be removed before the packed bytes are compared.
        std::vector<uint8_t> packed(c.packed.size() + 1, 0xEE);
        EXPECT_EQ(numtopack(v.data(), packed.data(), c.P, c.S), c.fits) << c.value;
        EXPECT_EQ(packed.back(), 0xEE) << c.value << ": wrote past the packed value";
        packed.pop_back();
        EXPECT_EQ(packed, c.packed) << c.value;
        // After an overflow the bytes no longer hold the value: -1234 with P 3 leaves 23 4D, which
        // would read back as -234. Only the cases that fit are therefore read back.
        if (c.fits) {
            ap out[AP_MAX_BYTES];
            EXPECT_EQ(pack_to_num(c.packed.data(), c.P, c.S, out, AP_MAX_DIGITS), 1) << c.value;
            EXPECT_EQ(bytes(out), c.read_back ? num(c.read_back) : v) << c.value;
        }
    }
}

TEST(ApPacked, ReadingRejectsBadInput) {
    struct Case {
        const char* name;
        Bytes packed;
        int P, S;
        int result;
        const char* value;
    } cases[] = {
        {"sign F reads as non-negative", {0x12, 0x3F}, 3, 0, 1, "123"},
        {"sign A", {0x12, 0x3A}, 3, 0, 0, "invalid"},
        {"sign 0", {0x12, 0x30}, 3, 0, 0, "invalid"},
        {"spare digit set", {0x12, 0x34, 0x5C}, 4, 2, 0, "invalid"},
        {"digit nibble above 9", {0x1A, 0x3C}, 3, 0, 0, "invalid"},
        {"negative zero", {0x00, 0x0D}, 3, 0, 1, "0"},
        {"negative precision", {0x0C}, -1, 0, 0, "invalid"},
        {"negative scale", {0x0C}, 1, -1, 0, "invalid"},
        {"precision beyond the form", {0x0C}, 600, 0, 0, "invalid"},
        // 29 * 10^133: above the largest exponent although the precision is allowed.
        {"value above the range", packed_of(std::string(18, '0') + "29" + std::string(133, '0')), 153, 0, 0,
         "invalid"},
    };
    // A refused input must also set the output to the invalid form, so a caller that ignores the
    // return value does not go on with an old number.
    for (const auto& c : cases) {
        ap out[AP_MAX_BYTES];
        EXPECT_EQ(pack_to_num(c.packed.data(), c.P, c.S, out, AP_MAX_DIGITS), c.result) << c.name;
        EXPECT_EQ(bytes(out), num(c.value)) << c.name;
    }
    // The twin takes decimal digits.
    const Bytes packed{0x12, 0x34, 0x5C};
    ap out[AP_MAX_BYTES];
    // Three decimal digits round up to two base-100 digits, 1 and 23, so the digit holding .45 is
    // cut.
    EXPECT_EQ(_pack_to_num(packed.data(), 5, 2, out, 3), 1);
    EXPECT_EQ(bytes(out), num("123"));
    uint8_t sink[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The two refusals differ in what they leave behind. A negative precision leaves the buffer
    // untouched, while an invalid number with a usable precision returns 0 but still writes a
    // well-formed packed zero, 00 0C for P 3.
    EXPECT_EQ(numtopack(num("1").data(), sink, -2, 0), 0);
    EXPECT_EQ(sink[0], 0xEE);
    EXPECT_EQ(numtopack(kInvalid.data(), sink, 3, 0), 0);
    EXPECT_EQ(sink[0], 0x00);
    EXPECT_EQ(sink[1], 0x0C);
}

// Packed values written here from the format, read back against GMP, and written again.
TEST(ApPacked, RandomPackedValuesRoundTrip) {
    std::mt19937_64 rng(0x1730);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 3000; ++i) {
        // One round in ten uses a very long value; P 508 fills 255 bytes. The low end includes P
        // 0, a single byte with one spare digit and the sign.
        const int P = i % 10 == 0 ? uniform(400, 508) : uniform(0, 40);
        // S may exceed P by up to two, which gives values whose first digits after the point are
        // implied zeros.
        const int S = uniform(0, P + 2);
        const int nbytes = P / 2 + 1;
        // Each byte holds two nibbles and the last one is the sign, so the digit positions are
        // always odd in number. For even P that is one more than P, and the extra top position is
        // the spare.
        const int positions = 2 * nbytes - 1;
        // Digits from the top position down; the spare one stays 0.
        std::string digits;
        for (int k = positions - 1; k >= 0; --k) {
            const bool spare = (P % 2 == 0) && k == positions - 1;
            digits += spare ? '0' : static_cast<char>('0' + uniform(0, 9));
        }
        // Forces all-zero digits now and then, since random digits would rarely give them for a
        // long value. Together with a minus sign this covers negative zero.
        if (uniform(0, 9) == 0) digits = std::string(digits.size(), '0');
        const bool neg = uniform(0, 1) == 1;
        Bytes packed(static_cast<size_t>(nbytes), 0);
        for (int k = 0; k < positions; ++k) {  // k from the lowest digit
            const int v = digits[digits.size() - 1 - static_cast<size_t>(k)] - '0';
            // Digit 0 sits in the high nibble of the last byte, beside the sign, and from there
            // two digits share each byte. With three bytes, k 0 lands in byte 2, k 1 and 2 in byte
            // 1, and k 3 and 4 in byte 0; odd k takes the low nibble.
            const int byte = nbytes - 1 - (k + 1) / 2;
            packed[static_cast<size_t>(byte)] |= static_cast<uint8_t>(k % 2 == 0 ? v << 4 : v);
        }
        packed.back() |= neg ? 0x0D : (uniform(0, 1) ? 0x0C : 0x0F);

        apref::Scaled ref;
        mpz_set_str(ref.v.z, digits.c_str(), 10);
        // GMP has no negative zero, so an all-zero value with sign D is expected to read as plain
        // zero.
        if (neg) mpz_neg(ref.v.z, ref.v.z);
        ref.scale = S;
        SCOPED_TRACE("P " + std::to_string(P) + " S " + std::to_string(S) + " " + digits);
        ap out[AP_MAX_BYTES];
        const Bytes expected = apref::expected_bytes(ref, AP_MAX_DIGITS);
        ASSERT_EQ(pack_to_num(packed.data(), P, S, out, AP_MAX_DIGITS), expected == kInvalid ? 0 : 1);
        ASSERT_EQ(bytes(out), expected);

        // Writing it back gives the same bytes when nothing was cut at the lowest weight.
        if (S <= 126) {
            Bytes again(static_cast<size_t>(nbytes) + 1, 0xEE);
            ASSERT_EQ(numtopack(out, again.data(), P, S), 1);
            ASSERT_EQ(again.back(), 0xEE);
            again.pop_back();
            // The writer has a single sign for non-negative values, C. An input with sign F, or a
            // zero with sign D, therefore comes back with C, and the expected bytes are adjusted
            // to match.
            Bytes want = packed;
            if (mpz_sgn(ref.v.z) == 0 || !neg)
                want.back() = static_cast<uint8_t>((want.back() & 0xF0) | 0x0C);
            ASSERT_EQ(again, want);
        }
    }
}

// ---- Doubles ----

bool same_bits(double a, double b) {
    // Comparing bytes tells 0.0 from -0.0, which == treats as equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ApDoubles, FromDoubles) {
    struct Case {
        const char* name;
        double value;
        int result;
        const char* expected;
    } cases[] = {
        {"infinity", HUGE_VAL, 0, "invalid"},
        {"minus infinity", -HUGE_VAL, 0, "invalid"},
        {"NaN", std::nan(""), 0, "invalid"},
        {"zero", 0.0, 1, "0"},
        {"negative zero", -0.0, 1, "0"},
        {"0.1 loses its binary noise", 0.1, 1, "0.1"},
        {"one half", 0.5, 1, "0.5"},
        {"minus 2.5", -2.5, 1, "-2.5"},
        {"123.456", 123.456, 1, "123.456"},
        {"one millionth", 1e-6, 1, "0.000001"},
        {"2^52 + 1 exactly", 4503599627370497.0, 1, "4503599627370497"},
        {"its negation keeps 15 digits", -4503599627370497.0, 1, "-4503599627370500"},
        {"2^59 keeps 16 digits", 576460752303423488.0, 1, "576460752303423500"},
        {"2^60 scales by 1/100 and keeps 15", 1152921504606846976.0, 1, "1152921504606850000"},
        {"an exact multiple of ten keeps a 17th digit", 100000000000000640.0, 1, "100000000000000640"},
        {"negated it keeps 16", -100000000000000640.0, 1, "-100000000000000600"},
        {"1e-300 underflows", 1e-300, 1, "0"},
        {"smallest subnormal", 4.9406564584124654e-324, 1, "0"},
        {"2^-426", std::ldexp(1.0, -426), 1, "0"},
        {"2^-425", std::ldexp(1.0, -425), 1, "0"},
        {"the lowest weight", 1e-126, 1, "1E-126"},
        {"near the lowest weight", 1.2345e-120, 1, "1.2345E-120"},
        {"digits below the lowest weight are cut", 1.2345e-124, 1, "1.23E-124"},
        {"2^478 overflows", std::ldexp(1.0, 478), 0, "invalid"},
        {"the largest", DBL_MAX, 0, "invalid"},
        {"the top of the form", 1.23456789012345e140, 1, "1.23456789012345E140"},
        {"1e128 has no digit low enough", 1e128, 0, "invalid"},
        // Below 2^478, but its rounded digits all lie above the lowest weight 100^63.
        {"just below 2^478", std::nextafter(std::ldexp(1.0, 478), 0.0), 0, "invalid"},
    };
    // The large cases depend on the lowest digit kept, not only on size. 1.23456789012345E140 ends
    // at 10^126, which is 100^63, the highest weight the lowest digit may have. 1e128 is smaller,
    // but its only digit sits at 100^64, so it is invalid.
    for (const auto& c : cases) {
        ap out[AP_MAX_BYTES];
        EXPECT_EQ(dtonum(out, AP_MAX_DIGITS, c.value), c.result) << c.name;
        EXPECT_EQ(bytes(out), num(c.expected)) << c.name;
    }
    ap out[AP_MAX_BYTES];
    // The limit is in base-100 digits for dtonum and in decimal digits for _dtonum. Both 2 and 3
    // keep the digits 1 and 23 of 123.456 and cut the fraction.
    EXPECT_EQ(dtonum(out, 2, 123.456), 1);
    EXPECT_EQ(bytes(out), num("123"));
    EXPECT_EQ(_dtonum(out, 3, 123.456), 1);
    EXPECT_EQ(bytes(out), num("123"));
}

// Relative distance in units of the last place.
int64_t ulps(double a, double b) {
    int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    // Bit patterns of doubles with the same sign are ordered like integers, so their difference
    // counts the representable steps between them. Across signs that does not hold: only 0.0 and
    // -0.0 count as equal, and anything else is reported as far apart.
    if ((ia < 0) != (ib < 0)) return a == b ? 0 : INT64_MAX;
    return ia > ib ? ia - ib : ib - ia;
}

// A large value the form can hold: the given top digits at 10^top_exp, then zeros down to a
// final 1 at the highest lowest-digit weight 10^126.
std::string wide(const std::string& top, int top_exp) {
    // Digits from 10^top_exp down to 10^126 inclusive: 175 for a top_exp of 300. The count must
    // exceed the length of top, or the subtraction in the zero fill wraps around. Without the
    // final 1 the trailing zeros would be stripped and the exponent of the lowest digit would pass
    // its limit.
    const int count = top_exp - 126 + 1;
    std::string digits = top + std::string(static_cast<size_t>(count) - top.size() - 1, '0') + "1";
    return digits + "E126";
}

TEST(ApDoubles, ToDoubles) {
    const double nan = numtod(kInvalid.data());
    EXPECT_TRUE(std::isnan(nan));
    uint64_t bits;
    // NaN compares unequal to everything, itself included, so the exact pattern can only be
    // checked through its bits.
    std::memcpy(&bits, &nan, sizeof bits);
    EXPECT_EQ(bits, 0x7FFFFFFFFFFFFFFFULL);
    EXPECT_TRUE(same_bits(numtod(kZero.data()), 0.0));
    struct Case {
        const char* value;
        double expected;
    } cases[] = {
        {"0.1", 0.1},
        {"-2.5", -2.5},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"1E-126", 1e-126},
        {"9.99999999999999E140", 9.99999999999999E140},
        {"4503599627370497", 4503599627370497.0},
    };
    for (const auto& c : cases) {
        EXPECT_LE(ulps(numtod(num(c.value).data()), c.expected), 1) << c.value;
        // These have at most 15 digits: back through dtonum unchanged.
        ap out[AP_MAX_BYTES];
        // The length check leaves out only the 30-digit integer, which a double cannot carry digit
        // for digit.
        if (strlen(c.value) < 24) {
            EXPECT_EQ(dtonum(out, AP_MAX_DIGITS, numtod(num(c.value).data())), 1) << c.value;
            EXPECT_EQ(bytes(out), num(c.value)) << c.value;
        }
    }
    EXPECT_LE(ulps(numtod(num(wide("1", 300)).data()), 1e300), 1);
    EXPECT_LE(ulps(numtod(num("-" + wide("17976931348623157", 308)).data()), -DBL_MAX), 1);
    // Past the largest double the result is infinity with the sign of the value, not the NaN that
    // stands for the invalid form.
    EXPECT_EQ(numtod(num(wide("1", 309)).data()), HUGE_VAL);
    EXPECT_EQ(numtod(num("-" + wide("1", 400)).data()), -HUGE_VAL);
    // Far beyond any double, and beyond the power table: 255 digits topped at 10^635.
    const Bytes widest = num(wide("1", 635));
    ASSERT_EQ(widest[0], AP_MAX_DIGITS);
    EXPECT_EQ(numtod(widest.data()), HUGE_VAL);
}

// Short decimals survive double -> decimal, and decimal -> double lands next to the double
// the C library reads from the same text.
TEST(ApDoubles, ShortDecimalsRoundTrip) {
    std::mt19937_64 rng(0xd0b1e);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int noisy = 0;
    const int rounds = 20000;
    for (int i = 0; i < rounds; ++i) {
        const int n = uniform(1, 15);
        std::string text = uniform(0, 1) ? "-" : "";
        text += static_cast<char>('1' + uniform(0, 8));
        text += '.';
        for (int k = 1; k < n; ++k) text += static_cast<char>('0' + uniform(0, 9));
        // The exponent range keeps the digits inside the form at both ends: 15 digits at E-110
        // reach down to 10^-124, above the lowest weight 10^-126, and one digit at E120 sits at
        // 100^60, below the limit of 100^63.
        text += "E" + std::to_string(uniform(-110, 120));
        const double d = std::strtod(text.c_str(), nullptr);
        const Bytes exact = num(text);
        SCOPED_TRACE(text);
        ASSERT_LE(ulps(numtod(exact.data()), d), 1);
        ap out[AP_MAX_BYTES];
        ASSERT_EQ(dtonum(out, AP_MAX_DIGITS, d), 1);
        if (bytes(out) != exact) {
            // Only a 16th digit may survive the noise rounding, and only just.
            ++noisy;
            apref::Scaled got = apref::from_ap(out), want = apref::from_ap(exact.data());
            apref::Scaled diff;
            // Both values are brought to the larger scale, since rescale only ever scales up and
            // the subtraction needs a common denominator.
            const long s = got.scale > want.scale ? got.scale : want.scale;
            apref::rescale(got, s);
            apref::rescale(want, s);
            mpz_sub(diff.v.z, got.v.z, want.v.z);
            mpz_abs(diff.v.z, diff.v.z);
            mpz_abs(want.v.z, want.v.z);
            // Tests |got - want| * 10^15 < |want| in integers, a relative error below 10^-15,
            // without a rounding step that could hide a miss.
            mpz_mul_ui(diff.v.z, diff.v.z, 1000000000000000ULL);  // 1e15
            ASSERT_LT(mpz_cmp(diff.v.z, want.v.z), 0) << "more than noise";
        }
    }
    // A surviving 16th digit is tolerated only as an exception, in fewer than 1000 of the 20000
    // rounds.
    EXPECT_LT(noisy, rounds / 20);
}

// Every binary exponent a double can have: the scaled integer fits, and the result is within
// the rounding of 15 significant digits of the exact value.
TEST(ApDoubles, EveryBinaryExponentScalesIntoRange) {
    // With 53-bit m these exponents cover 2^-426 up to just below 2^478, the same edges that the
    // table of fixed doubles probes one by one. The three values of m are the smallest, the
    // largest and one in between.
    for (int b = -478; b <= 425; ++b) {
        for (uint64_t m : {(1ULL << 52), (1ULL << 53) - 1, (1ULL << 52) + 0x5A5A5A5A5ULL}) {
            const double x = std::ldexp(static_cast<double>(m), b);
            ap out[AP_MAX_BYTES];
            const int r = dtonum(out, AP_MAX_DIGITS, x);
            if (x >= 1e127 && r == 0) continue;  // trailing zeros above the highest weight
            ASSERT_EQ(r, 1) << b;
            if (x < 1e-110) continue;  // the lowest weight cuts these further
            int scale = 0;
            // 17 significant digits is the most that should be left, the case of an exact multiple
            // of ten.
            ASSERT_LE(precscale(out, &scale), 17) << b;
            // |result - x| * 10^14 < |x|, exactly, with x = m * 2^b.
            apref::Scaled got = apref::from_ap(out);
            apref::Z lhs, rhs, t;
            // got = g / 10^gs; x = m * 2^b. Compare |g * 2^-b - m * 10^gs| * 10^14 < m * 10^gs.
            mpz_set(lhs.z, got.v.z);
            mpz_ui_pow_ui(t.z, 10, static_cast<unsigned long>(got.scale));
            // Loaded in two halves because the GMP calls take unsigned long, which has only 32
            // bits on some platforms.
            mpz_set_ui(rhs.z, static_cast<unsigned long>(m >> 32));
            mpz_mul_2exp(rhs.z, rhs.z, 32);
            mpz_add_ui(rhs.z, rhs.z, static_cast<unsigned long>(m & 0xFFFFFFFFULL));
            mpz_mul(rhs.z, rhs.z, t.z);  // m * 10^gs
            // The power of two goes to whichever side keeps both numbers whole: b 3 multiplies m *
            // 10^gs by 8, and b -3 multiplies g by 8. The comparison stays exact.
            if (b >= 0) {
                mpz_mul_2exp(rhs.z, rhs.z, static_cast<mp_bitcnt_t>(b));
            } else {
                mpz_mul_2exp(lhs.z, lhs.z, static_cast<mp_bitcnt_t>(-b));
            }
            apref::Z diff;
            mpz_sub(diff.z, lhs.z, rhs.z);
            mpz_abs(diff.z, diff.z);
            // Rounding to 15 digits errs by at most half a unit of the last one, about 5 * 10^-15
            // of a value starting with 1.0, so the bound of 10^-14 leaves room for the scaling
            // error.
            mpz_mul_ui(diff.z, diff.z, 100000000000000ULL);  // 1e14
            ASSERT_LT(mpz_cmp(diff.z, rhs.z), 0) << "b " << b << " m " << m;
        }
    }
}

// The mantissas of 100^k: the table entries exactly, products within a few units of the exact
// top 64 bits, and the binary exponent they stand for.
TEST(ApDoubles, PowersOfAHundred) {
    for (int k = -255; k <= 255; ++k) {
        apref::Z pw, num, den, exact;
        mpz_ui_pow_ui(pw.z, 100, static_cast<unsigned long>(k < 0 ? -k : k));
        // 2^E <= 100^k < 2^(E+1)
        const int E = apx::pow100_binexp(k);
        if (k >= 0) {
            ASSERT_EQ(static_cast<int>(mpz_sizeinbase(pw.z, 2)) - 1, E) << k;
            // top 64 bits of 100^k
            if (E >= 63) {
                mpz_tdiv_q_2exp(exact.z, pw.z, static_cast<mp_bitcnt_t>(E - 63));
            } else {
                mpz_mul_2exp(exact.z, pw.z, static_cast<mp_bitcnt_t>(63 - E));
            }
        } else {
            // 100^k = 1 / pw: E = -(bits of pw), less one when pw is a power of two (never here).
            ASSERT_EQ(-static_cast<int>(mpz_sizeinbase(pw.z, 2)), E) << k;
            mpz_set_ui(num.z, 1);
            // The reciprocal is computed as 2^(63 - E) / 100^-k, rounded down. For k -1, E is -7,
            // so 2^70 / 100 gives a quotient of exactly 64 bits.
            mpz_mul_2exp(num.z, num.z, static_cast<mp_bitcnt_t>(63 - E));
            mpz_tdiv_q(exact.z, num.z, pw.z);
        }
        const uint64_t want = (static_cast<uint64_t>(mpz_getlimbn(exact.z, 0)));
        ASSERT_EQ(mpz_sizeinbase(exact.z, 2), 64u) << k;
        const uint64_t got = getpow100_mantissa(k);
        // Products are cut and not rounded, so a mantissa may fall short of the exact one but must
        // not exceed it.
        ASSERT_LE(got, want) << k;
        const int a = k < 0 ? -k : k;
        // Expected table entries are the magnitudes 0 to 3 and 4 times a power of two: 4, 8, 16,
        // 32, 64 and 128. The bit trick checks the power of two: 12 gives 3 & 2, not zero, so
        // 100^12 is a product and may be up to 16 units low.
        const bool from_table = a < 4 || (a % 4 == 0 && (a / 4 & (a / 4 - 1)) == 0);
        if (from_table) {
            ASSERT_EQ(got, want) << k;
        } else {
            ASSERT_LE(want - got, 16u) << k;
        }
    }
    // Beyond the supported exponents the answer is 0, which cannot be mistaken for a mantissa
    // because those have their top bit set.
    EXPECT_EQ(getpow100_mantissa(256), 0u);
}

}  // namespace
