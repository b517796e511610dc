/*
 * Tests the arithmetic, the scale functions, the digit counts and the text parsing of the `ap`
 * decimal form. The first tests use worked values: operands and expected results are written as
 * text, turned into bytes by num, and compared byte for byte, so a result of the right worth in
 * the wrong layout fails too. The later tests compute the expected result with GMP integers that
 * carry a decimal scale, then compare it with what the tested call wrote. The expected_ helpers
 * restate the truncation and range rules of the form, so a deliberate change to those rules has to
 * be made in both places. Each random test owns its generator, so the tests share no changing
 * state.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utils/decimal/ap.h"
#include "utils/decimal/ap_gmp_ref.h"
#include "utils/decimal/ap_test_values.h"

namespace {

using ap_test::Bytes;
using ap_test::bytes;
using ap_test::kInvalid;
using ap_test::kZero;
using ap_test::num;

// The signature shared by the four operations: result, two operands, and the limit p on the
// base-100 digits kept. Tables and loops can then carry an operation as data.
typedef void (*BinaryOp)(ap*, const ap*, const ap*, int);

// Runs one operation into a buffer of its own. The buffer has the full AP_MAX_BYTES because the
// length of the result is not known before the call.
Bytes apply(BinaryOp op, const Bytes& a, const Bytes& b, int p) {
    ap out[AP_MAX_BYTES];
    op(out, a.data(), b.data(), p);
    return bytes(out);
}

// A value is a count of base-100 digits, a byte holding the sign (0x80 set when not negative) and
// an exponent biased by 64, then the digits, lowest first. The limit p counts base-100 digits:
// 123456 is 12, 34, 56, so p = 2 leaves 123400. The lowest weight is 1E-126, which is why
// 2.25E-125 is expected as 2.2E-125: its last 5 would stand at 1E-127.
TEST(ApArithmetic, WorkedValues) {
    // Cutting the exact result is not the whole rule for sums. In the third row 999999 + 1 is
    // exactly 1000000, which p = 2 could hold, yet 999900 is expected: the 1 lies below the two
    // digits kept of 999999 and is dropped before any carry can happen.
    struct Case {
        const char* name;
        BinaryOp op;
        const char *a, *b;
        int p;
        const char* expected;
    } cases[] = {
        {"subtrahend wholly below the kept digits", sub_num, "1", "0.0001", 2, "1"},
        {"one more digit keeps it", sub_num, "1", "0.0001", 3, "0.9999"},
        {"addend wholly below, same sign", add_num, "999999", "1", 2, "999900"},
        {"carry into a new digit", add_num, "9999", "1", 10, "10000"},
        {"different signs, larger second", add_num, "1.5", "-20.25", 10, "-18.75"},
        {"equal magnitudes cancel", add_num, "-12.5", "12.5", 10, "0"},
        {"zero operand", add_num, "0", "-7.25", 10, "-7.25"},
        {"zero second operand", add_num, "-7.25", "0", 10, "-7.25"},
        {"zero operand truncated", sub_num, "0", "123456", 2, "-123400"},
        {"product", mul_num, "-1.5", "2.5", 10, "-3.75"},
        {"product with zero", mul_num, "-1.5", "0", 10, "0"},
        {"product truncated", mul_num, "123456", "1", 2, "123400"},
        {"product overflows", mul_num, "1E127", "1E127", 10, "invalid"},
        {"product underflows", mul_num, "1E-100", "1E-100", 10, "0"},
        {"product cut at the lowest weight", mul_num, "1.5E-100", "1.5E-20", 10, "2.25E-120"},
        {"product cut inside its digits", mul_num, "1.5E-100", "1.5E-25", 10, "2.2E-125"},
        {"ten by three keeps p digits", div_num, "10", "3", 3, "3.3333"},
        {"negative quotient truncates toward zero", div_num, "-2", "3", 2, "-0.6666"},
        {"exact quotient", div_num, "7.5", "-2.5", 10, "-3"},
        {"dividend shorter than divisor", div_num, "1", "123456789012", 3, "0.000000000008100"},
        {"by zero", div_num, "5", "0", 10, "invalid"},
        {"zero dividend", div_num, "0", "5", 10, "0"},
        {"quotient overflows", div_num, "1E120", "1E-120", 10, "invalid"},
        {"small dividend keeps full precision", div_num, "1E-120", "3E-120", 10, "0.33333333333333333333"},
        {"large divisor, quotient near the lowest weight", div_num, "5E-110", "3E10", 20, "1.666666E-120"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply(c.op, num(c.a), num(c.b), c.p), num(c.expected)) << c.name;
    }
    // 10 / 3 with p = 3: digits 33, 33, 3 at exponent 62.
    EXPECT_EQ(apply(div_num, num("10"), num("3"), 3), (Bytes{3, 0xBE, 33, 33, 3}));
}

TEST(ApArithmetic, InvalidOperandsAndSharedBuffers) {
    const BinaryOp ops[] = {add_num, sub_num, mul_num, div_num};
    // The zero second byte alone marks this value as invalid; the count and the digit 5 around it
    // must not be taken for a number.
    const Bytes bad_with_digits{1, 0x00, 5};
    for (BinaryOp op : ops) {
        EXPECT_EQ(apply(op, kInvalid, num("2"), 10), kInvalid);
        EXPECT_EQ(apply(op, num("2"), kInvalid, 10), kInvalid);
        EXPECT_EQ(apply(op, bad_with_digits, num("2"), 10), kInvalid);
    }
    // Digit strings with zeros at the ends (not produced here, but possible in a damaged
    // value) are read for what they are worth.
    const Bytes padded_two{3, 0xC0, 2, 0, 0}, zero_digits{2, 0xC0, 0, 0}, low_zero_six{2, 0xBF, 0, 6};
    // The top zeros of padded_two add nothing, and low_zero_six is 6.00 because its digits start
    // at exponent 63. zero_digits has a length of 2 and is still worth zero, so looking at the
    // length byte does not recognise it: as a divisor it must give invalid, as a dividend plain
    // zero.
    EXPECT_EQ(apply(mul_num, padded_two, low_zero_six, 10), num("12"));
    EXPECT_EQ(apply(div_num, low_zero_six, padded_two, 10), num("3"));
    EXPECT_EQ(apply(div_num, padded_two, zero_digits, 10), kInvalid);
    EXPECT_EQ(apply(div_num, zero_digits, padded_two, 10), kZero);
    EXPECT_EQ(apply(add_num, padded_two, low_zero_six, 10), num("8"));
    EXPECT_EQ(apply(sub_num, padded_two, zero_digits, 10), num("2"));
    // Digits above 99 make a division fail rather than run its corrections without end.
    const Bytes bad_digits{2, 0xC0, 200, 255};
    EXPECT_EQ(apply(div_num, bad_digits, num("3"), 10), kInvalid);
    EXPECT_EQ(apply(div_num, num("12345678901234567890"), bad_digits, 10), kInvalid);
    EXPECT_EQ(apply(div_num, num("1"), Bytes{5, 0xC0, 1, 2, 3, 4, 100}, 10), kInvalid);

    // a - a through one buffer is zero at once; an invalid value stays invalid.
    ap a[AP_MAX_BYTES] = {2, 0x3F, 50, 12};
    ap out[AP_MAX_BYTES];
    sub_num(out, a, a, 10);
    EXPECT_EQ(bytes(out), kZero);
    sub_num(out, kInvalid.data(), kInvalid.data(), 10);
    EXPECT_EQ(bytes(out), kInvalid);
    // Equal values in two separate buffers, so the zero has to come from the digits and not from
    // equal pointers.
    const Bytes x = num("-12.5"), y = num("-12.5");
    EXPECT_EQ(apply(sub_num, x, y, 10), kZero);

    // The result may be written over either operand.
    struct Case {
        BinaryOp op;
        const char *a, *b, *expected;
    } cases[] = {
        {add_num, "99.99", "0.01", "100"},
        {sub_num, "0.01", "99.99", "-99.98"},
        {mul_num, "12.34", "-56.78", "-700.6652"},
        {div_num, "1", "8", "0.125"},
    };
    for (const auto& c : cases) {
        // Both vectors grow to AP_MAX_BYTES before they serve as output, since a result can be
        // longer than the operand it replaces: 12.34 and -56.78 have two base-100 digits each,
        // their product -700.6652 has four.
        Bytes l = num(c.a), r = num(c.b);
        l.resize(AP_MAX_BYTES);
        r.resize(AP_MAX_BYTES);
        // The first call overwrites l, so the second needs the copies taken here.
        Bytes l2 = l, r2 = r;
        c.op(l.data(), l.data(), r.data(), 20);
        EXPECT_EQ(bytes(l.data()), num(c.expected)) << c.a << " " << c.b << " into the first";
        c.op(r2.data(), l2.data(), r2.data(), 20);
        EXPECT_EQ(bytes(r2.data()), num(c.expected)) << c.a << " " << c.b << " into the second";
    }
    // The twins take decimal digits: 3 digits keep 2 pairs.
    ap o[AP_MAX_BYTES];
    // A twin can cut only between base-100 digits, so it may keep one decimal digit more than
    // asked: the 4 of 123400 is the fourth.
    const Bytes big = num("123456"), one = num("1");
    _add_num(o, big.data(), one.data(), 3);
    EXPECT_EQ(bytes(o), num("123400"));
    _sub_num(o, big.data(), one.data(), 3);
    EXPECT_EQ(bytes(o), num("123400"));
    _mul_num(o, big.data(), one.data(), 3);
    EXPECT_EQ(bytes(o), num("123400"));
    _div_num(o, one.data(), num("3").data(), 3);
    EXPECT_EQ(bytes(o), num("0.3333"));
}

// P is the total of decimal digits and S the places after the point, which leaves P - S digits for
// the integer part. The value is brought to S places first and checked afterwards, so rounding can
// push it out of range: 9.9995 at S = 3 becomes 10.000, which fits P = 5 with two integer digits
// but not P = 4 with one. A value that has become zero needs no digits and fits even P = 0.
TEST(ApScale, ChopAndRoundAgainstDeclaredTypes) {
    enum Kind { kChop, kRound };
    struct Case {
        Kind kind;
        const char* value;
        int P, S;
        const char* expected;
    } cases[] = {
        {kRound, "0.125", 5, 2, "0.13"},
        {kRound, "-0.125", 5, 2, "-0.13"},
        {kRound, "999.5", 3, 0, "invalid"},
        {kRound, "2.5", 5, 0, "3"},
        {kRound, "-2.5", 5, 0, "-3"},
        {kRound, "2.49", 5, 0, "2"},
        {kRound, "0.004", 5, 2, "0"},
        {kRound, "0.005", 5, 2, "0.01"},
        {kRound, "1.2345", 6, 3, "1.235"},
        {kRound, "9.9995", 5, 3, "10"},
        {kRound, "9.9995", 4, 3, "invalid"},
        {kRound, "123.456", 300, 200, "123.456"},  // the half unit lies below the form
        {kRound, "0", 1, 0, "0"},
        {kRound, "invalid", 5, 2, "invalid"},
        {kChop, "12.345", 4, 1, "12.3"},
        {kChop, "12.345", 2, 1, "invalid"},
        {kChop, "-12.399", 5, 2, "-12.39"},
        {kChop, "1.2345", 6, 3, "1.234"},
        {kChop, "99.99", 4, 2, "99.99"},
        {kChop, "100", 4, 2, "invalid"},
        {kChop, "999", 3, 0, "999"},
        {kChop, "1000", 3, 0, "invalid"},
        {kChop, "9", 1, 0, "9"},
        {kChop, "10", 1, 0, "invalid"},
        {kChop, "1200", 4, 0, "1200"},
        {kChop, "12000", 4, 0, "invalid"},
        {kChop, "0.0001", 5, 2, "0"},
        {kChop, "0.5", 0, 0, "0"},
        {kChop, "0", 1, 0, "0"},
    };
    for (const auto& c : cases) {
        // The value is rewritten in place, so it gets a buffer of full size first.
        Bytes v = num(c.value);
        v.resize(AP_MAX_BYTES);
        if (c.kind == kChop) {
            chop_num(v.data(), c.P, c.S, 40);
        } else {
            round_num(v.data(), c.P, c.S, 40);
        }
        EXPECT_EQ(bytes(v.data()), num(c.expected))
            << (c.kind == kChop ? "chop " : "round ") << c.value << " P " << c.P << " S " << c.S;
    }
    // The two calls run in sequence on one buffer: the chop starts from the 0.13 that the rounding
    // left, and S = 1 then drops the 3.
    Bytes v = num("0.125");
    v.resize(AP_MAX_BYTES);
    _round_num(v.data(), 5, 2, 3);
    EXPECT_EQ(bytes(v.data()), num("0.13"));
    _chop_num(v.data(), 5, 1, 3);
    EXPECT_EQ(bytes(v.data()), num("0.1"));
}

// Precision follows the stored base-100 digits, so trailing zeros of an integer count only when
// they share one with a non-zero digit. 1230 is 12, 30 and has precision 4; 1200 is a single 12
// with a higher exponent and has precision 2. The integer length counts such zeros either way and
// is 4 for both. Places after the point are counted to the last non-zero one, so 12.5 has
// precision 3 and scale 1.
TEST(ApScale, PrecisionScaleAndIntegerLength) {
    struct Case {
        const char* value;
        int precision, scale, ilen;
    } cases[] = {
        {"1230", 4, 0, 4},    {"1200", 2, 0, 4},     {"12.5", 3, 1, 2},  {"0.05", 1, 2, 0},
        {"0.5", 1, 1, 0},     {"123.456", 6, 3, 3},  {"-7", 1, 0, 1},    {"0", 0, 0, 0},
        {"invalid", 0, 0, 0}, {"1E-126", 1, 126, 0}, {"1E20", 1, 0, 21},
    };
    for (const auto& c : cases) {
        const Bytes v = num(c.value);
        // Starting at -1 exposes a call that leaves the scale unset; the rows for zero and for an
        // invalid value expect a written 0.
        int s = -1, s2 = -1;
        EXPECT_EQ(precscale(v.data(), &s), c.precision) << c.value;
        EXPECT_EQ(s, c.scale) << c.value;
        EXPECT_EQ(ilenscale(v.data(), &s2), c.ilen) << c.value;
        EXPECT_EQ(s2, c.scale) << c.value;
    }
}

// Blanks around the number are accepted and blanks alone read as zero, but a lone sign or point
// fails, and so does text after an inner blank. A result of 0 also covers text that parses and
// does not fit: 99.995 rounds to 100.00 at S = 2 and needs three integer digits, which P = 5 gives
// and P = 4 does not.
TEST(ApScale, TextFitsADeclaredType) {
    struct Case {
        std::string text;
        int P, S, M;
        int result;
        const char* left;  // value left in out when the text parsed; null: not checked
    } cases[] = {
        {"12.345  ", 5, 2, 30, 1, "12.35"},
        {"12.345  ", 3, 2, 30, 0, nullptr},
        {"  12  ", 2, 0, 30, 1, "12"},
        {"12x", 5, 0, 30, 0, nullptr},
        {"12 x", 5, 0, 30, 0, nullptr},
        {"1E300", 5, 0, 30, 0, nullptr},
        {"99.995", 4, 2, 30, 0, nullptr},
        {"99.995", 5, 2, 30, 1, "100"},
        {"-99.994", 4, 2, 30, 1, "-99.99"},
        {"0.001", 2, 2, 30, 1, "0"},
        {"-", 5, 0, 30, 0, nullptr},
        {".", 5, 0, 30, 0, nullptr},
        {"   ", 5, 0, 30, 1, "0"},
        {"1.23456", 6, 5, 2, 1, "1.23"},  // two working digits keep two pairs
        {"1234567", 6, 0, 30, 0, nullptr},
    };
    for (const auto& c : cases) {
        ap out[AP_MAX_BYTES];
        EXPECT_EQ(stonum(c.text.data(), c.text.size(), out, c.P, c.S, c.M), c.result)
            << "'" << c.text << "' P " << c.P << " S " << c.S;
        if (c.left) {
            EXPECT_EQ(bytes(out), num(c.left)) << c.text;
        }
    }
}

// ---- Against GMP over random operands ----

apref::Scaled negate(apref::Scaled s) {
    mpz_neg(s.v.z, s.v.z);
    return s;
}

// A Scaled stands for v / 10^scale, so the integers can be added only at a common scale. Taking
// the larger one means multiplying by a power of ten, which loses nothing: 1.5 and -20.25 become
// 150 and -2025 at scale 2 and sum to -1875.
apref::Scaled exact_sum(apref::Scaled a, apref::Scaled b) {
    const long s = a.scale > b.scale ? a.scale : b.scale;
    apref::rescale(a, s);
    apref::rescale(b, s);
    apref::Scaled r;
    mpz_add(r.v.z, a.v.z, b.v.z);
    r.scale = s;
    return r;
}

// What the sum keeps: the exact sum cut to p digits, unless the second operand lies wholly
// below the digits that the first can keep.
Bytes expected_sum(const Bytes& a, const Bytes& b, const apref::Scaled& ra, const apref::Scaled& rb, int p) {
    // X is the operand with the higher exponent, not the larger magnitude; 0x7F strips the sign
    // bit. On a tie a is taken, so the order of the operands can matter to the rule below.
    const bool a_is_x = (a[1] & 0x7F) >= (b[1] & 0x7F);
    const Bytes& X = a_is_x ? a : b;
    const Bytes& Y = a_is_x ? b : a;
    // A zero has no digits to place, so with a zero on either side the sum is the other operand
    // cut to p.
    if (a[0] != 0 && b[0] != 0) {
        const int d = (X[1] & 0x7F) - (Y[1] & 0x7F);
        // Counted from Y's lowest digit, X reaches up to X[0] + d and its p kept digits end at
        // X[0] + d - p; Y is dropped when it does not rise above that. For 1 and 0.0001 d is 2: p
        // = 2 gives 3 >= 3 and returns 1, p = 3 gives 3 >= 4 and falls through to the exact
        // 0.9999.
        if (X[0] + d >= Y[0] + p) return apref::expected_bytes(a_is_x ? ra : rb, p);
    }
    return apref::expected_bytes(exact_sum(ra, rb), p);
}

// The exact quotient cut to p significant base-100 digits.
Bytes expected_quotient(const apref::Scaled& a, const apref::Scaled& b, int p) {
    // Both operands must be non-zero. With a zero dividend or divisor one of the two searches for
    // top further down would never end.
    apref::Z n, d, t;
    mpz_abs(n.z, a.v.z);
    mpz_abs(d.z, b.v.z);
    // n/d = |a|/|b| with the scales folded in.
    mpz_ui_pow_ui(t.z, 10, static_cast<unsigned long>(b.scale));
    // Each magnitude is multiplied by the power of ten of the other's scale, which keeps both
    // sides integers. The casts to unsigned need scales that are not negative.
    mpz_mul(n.z, n.z, t.z);
    mpz_ui_pow_ui(t.z, 10, static_cast<unsigned long>(a.scale));
    mpz_mul(d.z, d.z, t.z);
    // Top base-100 position: 100^top <= n/d < 100^(top+1).
    long top = (static_cast<long>(mpz_sizeinbase(n.z, 10)) - static_cast<long>(mpz_sizeinbase(d.z, 10))) / 2;
    // The first guess for top comes from decimal lengths, and mpz_sizeinbase may report one too
    // many, so the loops below settle it by exact comparison. For a negative k the power goes to
    // the other side, so no division loses digits.
    auto at_least = [&](long k) {  // n/d >= 100^k
        apref::Z l, r, pw;
        mpz_ui_pow_ui(pw.z, 100, static_cast<unsigned long>(k < 0 ? -k : k));
        if (k >= 0) {
            mpz_set(l.z, n.z);
            mpz_mul(r.z, d.z, pw.z);
        } else {
            mpz_mul(l.z, n.z, pw.z);
            mpz_set(r.z, d.z);
        }
        return mpz_cmp(l.z, r.z) >= 0;
    };
    while (!at_least(top)) --top;
    while (at_least(top + 1)) ++top;
    // For 10 / 3 with p = 3, top is 0 and shift is 2: q = floor(100000 / 3) = 33333, which is 3,
    // 33, 33 in base 100. With scale 2 * 2 = 4 it reads 3.3333.
    const long shift = p - 1 - top;  // q = floor(n/d * 100^shift) has p digits
    apref::Z pw, q;
    mpz_ui_pow_ui(pw.z, 100, static_cast<unsigned long>(shift < 0 ? -shift : shift));
    if (shift >= 0) {
        mpz_mul(n.z, n.z, pw.z);
    } else {
        mpz_mul(d.z, d.z, pw.z);
    }
    mpz_tdiv_q(q.z, n.z, d.z);
    apref::Scaled r;
    // A shift of zero or less means the quotient has at least p digits above the point, so the
    // dropped positions are filled with zeros again and no scale is needed.
    if (shift <= 0) {
        mpz_ui_pow_ui(pw.z, 100, static_cast<unsigned long>(-shift));
        mpz_mul(r.v.z, q.z, pw.z);
    } else {
        mpz_set(r.v.z, q.z);
        r.scale = 2 * shift;
    }
    // The division ran on magnitudes, so the cut goes toward zero for both signs; the sign comes
    // back only here.
    if (mpz_sgn(a.v.z) * mpz_sgn(b.v.z) < 0) mpz_neg(r.v.z, r.v.z);
    return apref::expected_bytes(r, p);
}

// Half away from zero at S places, then the integer part checked against P - S digits.
Bytes expected_rounding(apref::Scaled v, int P, int S, bool round) {
    // For -0.125 at S = 2, v is -125 with scale 3 and the divisor is 10: q = -12, r = -5. Twice 5
    // reaches 10, so q moves away from zero to -13, which is -0.13. A value with S places or fewer
    // is left alone.
    if (v.scale > S) {
        apref::Z pw, q, r;
        mpz_ui_pow_ui(pw.z, 10, static_cast<unsigned long>(v.scale - S));
        mpz_tdiv_qr(q.z, r.z, v.v.z, pw.z);
        if (round) {
            mpz_abs(r.z, r.z);
            mpz_mul_ui(r.z, r.z, 2);
            if (mpz_cmp(r.z, pw.z) >= 0) {
                if (mpz_sgn(v.v.z) < 0) {
                    mpz_sub_ui(q.z, q.z, 1);
                } else {
                    mpz_add_ui(q.z, q.z, 1);
                }
            }
        }
        mpz_set(v.v.z, q.z);
        v.scale = S;
    }
    apref::Z ip, pw;
    mpz_ui_pow_ui(pw.z, 10, static_cast<unsigned long>(v.scale));
    mpz_tdiv_q(ip.z, v.v.z, pw.z);
    mpz_abs(ip.z, ip.z);
    // The sign is already gone, so the text length is the digit count. Zero counts as no digits
    // and not as the one character "0", so 0.5 fits when P equals S.
    const long digits = mpz_sgn(ip.z) == 0 ? 0 : static_cast<long>(ip.str().size());
    if (mpz_sgn(v.v.z) != 0 && digits > P - S) return kInvalid;
    return apref::expected_bytes(v, AP_MAX_DIGITS);
}

// Operands whose long division needs the rarer corrections: a quotient digit estimated one too
// large that only the full multiply-subtract finds (added back), and divisors whose top limb is
// small or large.
TEST(ApArithmetic, QuotientDigitCorrections) {
    struct Case {
        const char *a, *b;
        int p;
    } cases[] = {
        {"50000001999999995000000099999998", "999999999999999999999999", 4},  // adds back
        {"99999999999999999999999999999999", "100000000000000001", 8},
        {"12345678901234567890123456789012", "1000000000000000000000001", 12},
        {"99999999999999999999999999999999999999", "99999999999999999999", 20},
        {"1", "99999999", 20},  // one-limb divisor
        {"98765432109876543210", "5", 20},
    };
    // The expected value is computed from the same text by exact integers, so a wrong correction
    // shows as a differing digit and not only as a small error.
    for (const auto& c : cases) {
        const apref::Scaled ra = apref::parse_scaled(c.a), rb = apref::parse_scaled(c.b);
        EXPECT_EQ(apply(div_num, num(c.a), num(c.b), c.p), expected_quotient(ra, rb, c.p))
            << c.a << " / " << c.b;
    }
}

TEST(ApArithmetic, MatchesScaledIntegersOverRandomOperands) {
    apref::Source src(0xdec1a1);
    for (int iter = 0; iter < 4000; ++iter) {
        const std::string ta = src.text(), tb = src.text();
        const Bytes a = num(ta, 40), b = num(tb, 40);
        const apref::Scaled ra = apref::parse_scaled(ta), rb = apref::parse_scaled(tb);
        // A limit wide enough to be exact, and a narrow one that truncates.
        for (int p : {40, src.uniform(1, 20)}) {
            SCOPED_TRACE(ta + " , " + tb + " p " + std::to_string(p));
            ASSERT_EQ(apply(add_num, a, b, p), expected_sum(a, b, ra, rb, p));
            // negnum needs room for a whole value; the vector is then cut to header plus digits.
            // Subtraction is checked as the sum with the negated operand, including the rule that
            // drops a distant one.
            Bytes nb(AP_MAX_BYTES);
            negnum(nb.data(), b.data());
            nb.resize(2 + nb[0]);
            ASSERT_EQ(apply(sub_num, a, b, p), expected_sum(a, nb, ra, negate(rb), p));
            apref::Scaled prod;
            mpz_mul(prod.v.z, ra.v.z, rb.v.z);
            prod.scale = ra.scale + rb.scale;
            ASSERT_EQ(apply(mul_num, a, b, p), apref::expected_bytes(prod, p));
            ASSERT_EQ(apply(div_num, a, b, p), expected_quotient(ra, rb, p));
        }
        // Exact quotients sit right on a digit boundary, where an estimate is most easily off.
        const Bytes small = num(src.uniform(0, 1) ? std::to_string(src.uniform(1, 99999999)) : tb, 40);
        const Bytes product = apply(mul_num, a, small, 40);
        ASSERT_EQ(apply(div_num, product, small, 40), a) << ta << " * " << testing::PrintToString(small);
        // P is built on top of S, so the room for integer digits, P - S, runs from 0 to 40 and is
        // never negative.
        const int S = src.uniform(0, 40), P = S + src.uniform(0, 40);
        for (bool round : {false, true}) {
            Bytes v = a;
            v.resize(AP_MAX_BYTES);
            if (round) {
                round_num(v.data(), P, S, 40);
            } else {
                chop_num(v.data(), P, S, 40);
            }
            ASSERT_EQ(bytes(v.data()), expected_rounding(ra, P, S, round))
                << (round ? "round " : "chop ") << ta << " P " << P << " S " << S;
        }
    }
}

// Operands of any length up to the form's limit, at any exponent: the word and limb loops see
// every split of a value across their groups, shifts of a whole word and more, and cuts of the
// result anywhere, including at the lowest weight and beyond the highest.
TEST(ApArithmetic, WideOperandsMatchScaledIntegers) {
    // The fixed seed repeats the same operands on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937_64 rng(0x5eed5);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto make = [&](int n, int e) {
        Bytes v(2 + static_cast<size_t>(n));
        v[0] = static_cast<uint8_t>(n);
        v[1] = static_cast<uint8_t>((uniform(0, 1) ? 0x80 : 0) | e);
        // Runs of 99s and of 0s make the carries and the quotient estimates work hardest.
        const int style = uniform(0, 2);
        for (int i = 0; i < n; ++i) {
            const int r = uniform(0, 99);
            // One style is uniform; in the others about four digits in five are 99, or about three
            // in five are 0.
            v[2 + static_cast<size_t>(i)] = static_cast<uint8_t>(style == 0   ? r
                                                                 : style == 1 ? (r < 80 ? 99 : r)
                                                                              : (r < 60 ? 0 : r));
        }
        // Both end digits are made non-zero, so n is the true length, on which expected_sum bases
        // its cut-off. For n = 1 both lines write the same byte.
        v[2] = static_cast<uint8_t>(uniform(1, 99));
        v[1 + static_cast<size_t>(n)] = static_cast<uint8_t>(uniform(1, 99));
        return v;
    };
    auto length = [&] {
        switch (uniform(0, 3)) {
            case 0:
                return uniform(1, 8);
            case 1:
                return uniform(9, 40);
            case 2:
                return uniform(41, AP_MAX_DIGITS);
            default:
                return AP_MAX_DIGITS - uniform(0, 3);
        }
    };
    for (int iter = 0; iter < 1500; ++iter) {
        const int na = length(), nb = length();
        // Small exponents keep long products and quotients inside the form; any exponent
        // reaches its ends.
        const int emax = uniform(0, 1) ? 40 : 127;
        // Exponents start at 1: a negative value with exponent 0 would have a second byte of zero,
        // the mark of an invalid value.
        const Bytes a = make(na, uniform(1, emax)), b = make(nb, uniform(1, emax));
        const apref::Scaled ra = apref::from_ap(a.data()), rb = apref::from_ap(b.data());
        for (int p : {static_cast<int>(AP_MAX_DIGITS), uniform(1, AP_MAX_DIGITS), uniform(1, 8)}) {
            SCOPED_TRACE(testing::PrintToString(a) + " , " + testing::PrintToString(b) + " p " +
                         std::to_string(p));
            ASSERT_EQ(apply(add_num, a, b, p), expected_sum(a, b, ra, rb, p));
            Bytes nb2(AP_MAX_BYTES);
            negnum(nb2.data(), b.data());
            nb2.resize(2 + nb2[0]);
            ASSERT_EQ(apply(sub_num, a, b, p), expected_sum(a, nb2, ra, negate(rb), p));
            apref::Scaled prod;
            mpz_mul(prod.v.z, ra.v.z, rb.v.z);
            prod.scale = ra.scale + rb.scale;
            const Bytes product = apply(mul_num, a, b, p);
            ASSERT_EQ(product, apref::expected_bytes(prod, p));
            ASSERT_EQ(apply(div_num, a, b, p), expected_quotient(ra, rb, p));
            // A product divided by one of its factors is exact whenever it was kept whole.
            if (product[0] != 0) {
                // Products without digits are skipped, since expected_quotient cannot take a zero.
                // A truncated product is still a valid dividend, so the expectation is built from
                // its bytes and not from ra.
                ASSERT_EQ(apply(div_num, product, b, p),
                          expected_quotient(apref::from_ap(product.data()), rb, p));
            }
        }
    }
}

}  // namespace
