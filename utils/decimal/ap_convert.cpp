// Conversions between the decimal form and integers, packed decimal and doubles.
#include <cmath>
#include <cstring>

#include "utils/decimal/ap.h"
#include "utils/decimal/ap_internal.h"

using namespace apx;

// The limits of the integer types as base-100 digits, lowest first, behind a length byte and a
// sign and exponent byte: 21, 47, 48, 36, 47 read from the end is 2147483647. 0xC0 is a
// non-negative integer, 0x40 a negative one.
const ap MaxLong[] = {5, 0xC0, 47, 36, 48, 47, 21};
const ap MinLong[] = {5, 0x40, 48, 36, 48, 47, 21};
const ap MaxULong[] = {5, 0xC0, 95, 72, 96, 94, 42};
const ap MaxLLong[] = {10, 0xC0, 7, 58, 77, 54, 68, 3, 72, 33, 22, 9};
const ap MinLLong[] = {10, 0x40, 8, 58, 77, 54, 68, 3, 72, 33, 22, 9};
const ap MaxULLong[] = {10, 0xC0, 15, 16, 55, 9, 37, 7, 44, 67, 44, 18};

namespace {

// Rounds toward minus infinity, where plain division would round toward zero: -1 gives -1 and -3
// gives -2. numtopack needs this for positions after the point.
inline long floordiv2(long x) {
    return x >= 0 ? x / 2 : -((1 - x) / 2);
}

// Integer part as an unsigned 128-bit magnitude, truncated toward zero; false when the value
// has more than max_ip base-100 digits at or above the units digit.
bool integer_magnitude(const ap* v, int max_ip, unsigned __int128* mag) {
    *mag = 0;
    // Invalid and zero both succeed with magnitude 0, so numtol and numtoll return 0 for them.
    if (invalid(v) || len(v) == 0) return true;
    const int n = len(v), e = expo(v);
    // Counts the base-100 digits from the units up. 12.5 is 50, 12 at exponent 63, so ip is 1. It
    // is zero or negative for a pure fraction, whose digits all lie below units, leaving a
    // magnitude of 0.
    const int ip = n + e - AP_EXP_BIAS;
    if (ip > max_ip) return false;
    const ap* d = digits(v);
    unsigned __int128 acc = 0;
    const int units = e < AP_EXP_BIAS ? AP_EXP_BIAS - e : 0;
    for (int i = n - 1; i >= units; --i) acc = acc * 100 + d[i];
    // A positive exponent stands for zeros that are not stored: 1200 is a single 12 at exponent 65
    // and needs one multiplication. The limit on ip keeps the total below 100^10, far inside 128
    // bits.
    for (int i = e; i > AP_EXP_BIAS; --i) acc *= 100;
    *mag = acc;
    return true;
}

// Range test against bounds held as constants; ip_sure is the digit count that always fits.
int fits(const ap* v, bool fraction_fails, bool unsigned_only, int ip_sure, const ap* lo, const ap* hi) {
    // The zero test comes before the sign test, so a zero passes whatever its sign bit. The
    // fraction test reads only the exponent and is exact as long as the lowest stored digit is not
    // zero.
    if (invalid(v)) return 0;
    if (len(v) == 0) return 1;
    if (unsigned_only && negative(v)) return 0;
    if (fraction_fails && expo(v) < AP_EXP_BIAS) return 0;
    if (len(v) + expo(v) - AP_EXP_BIAS <= ip_sure) return 1;
    // The unsigned checks pass no lower bound, because negative values have already been turned
    // away.
    if (lo && cmpnum(v, lo) < 0) return 0;
    return cmpnum(v, hi) <= 0 ? 1 : 0;
}

}  // namespace

// Splits off base-100 digits from the low end. The largest 64-bit value has 20 decimal digits, so
// ten entries are enough.
void ulltonum(uint64_t value, ap* out, int p) {
    uint8_t d[10];
    int n = 0;
    for (; value != 0; value /= 100) d[n++] = static_cast<uint8_t>(value % 100);
    store(out, d, n, AP_EXP_BIAS, false, p);
}

void lltonum(int64_t value, ap* out, int p) {
    if (value >= 0) {
        ulltonum(static_cast<uint64_t>(value), out, p);
        return;
    }
    // The magnitude as unsigned, so the most negative value works too.
    ulltonum(0 - static_cast<uint64_t>(value), out, p);
    negnum(out, out);
}

void ultonum(uint32_t value, ap* out, int p) {
    ulltonum(value, out, p);
}
void ltonum(int32_t value, ap* out, int p) {
    lltonum(value, out, p);
}
// In the functions with a leading underscore the limit counts decimal digits and is turned into
// base-100 digits first.
void _ultonum(uint32_t value, ap* out, int d) {
    ultonum(value, out, pairs_for_digits(d));
}
void _ltonum(int32_t value, ap* out, int d) {
    ltonum(value, out, pairs_for_digits(d));
}
void _ulltonum(uint64_t value, ap* out, int d) {
    ulltonum(value, out, pairs_for_digits(d));
}
void _lltonum(int64_t value, ap* out, int d) {
    lltonum(value, out, pairs_for_digits(d));
}

// Five base-100 digits cover all 32-bit values. Non-negative input is accepted up to 2^32 - 1 and
// returned as its bit pattern, so 4294967295 comes back as -1; negative input stops at -2^31.
// Anything outside gives 0, which a caller cannot tell from a real zero.
int32_t numtol(const ap* value) {
    unsigned __int128 mag;
    if (!integer_magnitude(value, 5, &mag)) return 0;
    if (negative(value))
        return mag <= 0x80000000u ? static_cast<int32_t>(0u - static_cast<uint32_t>(mag)) : 0;
    return mag <= 0xFFFFFFFFu ? static_cast<int32_t>(static_cast<uint32_t>(mag)) : 0;
}

int64_t numtoll(const ap* value) {
    unsigned __int128 mag;
    if (!integer_magnitude(value, 10, &mag)) return 0;
    const uint64_t top = ~static_cast<uint64_t>(0);
    if (negative(value)) {
        return mag <= (static_cast<uint64_t>(1) << 63) ? static_cast<int64_t>(0 - static_cast<uint64_t>(mag))
                                                       : 0;
    }
    return mag <= top ? static_cast<int64_t>(static_cast<uint64_t>(mag)) : 0;
}

// Four base-100 digits reach at most 99999999, so such values skip the comparison. The 64-bit
// checks use nine digits in the same way.
int numisl(const ap* value) {
    return fits(value, true, false, 4, MinLong, MaxLong);
}
int numisul(const ap* value) {
    return fits(value, true, true, 4, nullptr, MaxULong);
}
// Unlike the 32-bit checks, this one lets a fraction pass: 1.5 is accepted here and refused by
// numisl.
int numisll(const ap* value) {
    return fits(value, false, false, 9, MinLLong, MaxLLong);
}
int numisull(const ap* value) {
    return fits(value, false, true, 9, nullptr, MaxULLong);
}

// ---- Packed decimal ----

namespace {

// Enough for any digit string an `ap` can hold.
constexpr int kMaxPackedPrecision = 2 * AP_MAX_DIGITS - 2;

// Nibble at digit position i, counted from the lowest (the last byte's high nibble).
inline int nibble_at(const uint8_t* packed, int nbytes, int i) {
    // The low nibble of the last byte is the sign, so position 0 sits alone above it and later
    // positions pair up. In 12 34 5C the positions 0 to 4 are 5, 4, 3, 2, 1.
    if (i == 0) return packed[nbytes - 1] >> 4;
    const uint8_t b = packed[nbytes - 1 - (i + 1) / 2];
    return (i & 1) ? (b & 0x0F) : (b >> 4);
}

inline void set_nibble(uint8_t* packed, int nbytes, int i, int v) {
    if (i == 0) {
        packed[nbytes - 1] = static_cast<uint8_t>((packed[nbytes - 1] & 0x0F) | (v << 4));
        return;
    }
    uint8_t& b = packed[nbytes - 1 - (i + 1) / 2];
    b = static_cast<uint8_t>((i & 1) ? ((b & 0xF0) | v) : ((b & 0x0F) | (v << 4)));
}

}  // namespace

// Returns 1 with the value in out, or 0 with out invalid for a bad P or S, an unknown sign nibble,
// a nibble above 9, or a value too large for the form.
int pack_to_num(const uint8_t* packed, int P, int S, ap* out, int p) {
    if (P < 0 || S < 0 || P > kMaxPackedPrecision) {
        set_invalid(out);
        return 0;
    }
    const int nbytes = P / 2 + 1;
    const int sign = packed[nbytes - 1] & 0x0F;
    if (sign != 0xC && sign != 0xF && sign != 0xD) {
        set_invalid(out);
        return 0;
    }
    const int positions = 2 * nbytes - 1;
    // An even P leaves one spare nibble at the top, which must be zero or the number would have
    // more than P digits.
    if (P % 2 == 0 && nibble_at(packed, nbytes, positions - 1) != 0) {
        set_invalid(out);
        return 0;
    }
    // With an odd scale the lowest digit is the tens digit of its base-100 digit.
    const int off = S % 2;
    uint8_t d[AP_MAX_DIGITS + 2];
    // 12345 with S = 1 has off = 1, and its digits land as 50, 34, 12. With the exponent one below
    // the bias that is 1234.50.
    const int npairs = (positions + off + 1) / 2;
    memset(d, 0, static_cast<size_t>(npairs));
    for (int i = 0; i < positions; ++i) {
        const int v = nibble_at(packed, nbytes, i);
        if (v > 9) {
            set_invalid(out);
            return 0;
        }
        const int j = i + off;
        d[j / 2] = static_cast<uint8_t>(d[j / 2] + ((j & 1) ? v * 10 : v));
    }
    store(out, d, npairs, AP_EXP_BIAS - (S + 1) / 2, sign == 0xD, p);
    // Many integer digits reach past the largest exponent: that is a failure, not a value.
    return invalid(out) ? 0 : 1;
}

int _pack_to_num(const uint8_t* packed, int P, int S, ap* out, int d) {
    return pack_to_num(packed, P, S, out, pairs_for_digits(d));
}

int numtopack(const ap* value, uint8_t* packed, int P, int S) {
    if (P < 0 || S < 0) return 0;
    const int nbytes = P / 2 + 1;
    // Clearing first lets positions without a stored digit stay zero. The sign is written before
    // the digits, and set_nibble keeps it when it fills position 0. A zero is packed as positive.
    memset(packed, 0, static_cast<size_t>(nbytes));
    const bool bad = invalid(value);
    packed[nbytes - 1] = (!bad && negative(value) && len(value) != 0) ? 0x0D : 0x0C;
    if (bad) return 0;
    const int n = len(value), e = expo(value);
    if (n == 0) return 1;
    const ap* d = digits(value);
    const int positions = 2 * nbytes - 1;
    for (int i = 0; i < positions; ++i) {
        const long j = static_cast<long>(i) - S;  // decimal position
        // Finds the stored base-100 digit that holds decimal position j. For 12.5 with S = 1, i =
        // 0 gives j = -1 and idx = 0, the digit 50, and the odd j picks its tens, 5. Places beyond
        // S are cut, not rounded.
        const long idx = floordiv2(j) - (e - AP_EXP_BIAS);
        if (idx < 0) continue;
        if (idx >= n) break;
        const int v = (j & 1) ? d[idx] / 10 : d[idx] % 10;
        set_nibble(packed, nbytes, i, v);
    }
    // A top digit below 10 has one decimal digit instead of two. When the integer part does not
    // fit, the low digits have still been written and only the return value tells.
    const int int_digits = 2 * (n + e - AP_EXP_BIAS) - (d[n - 1] < 10 ? 1 : 0);
    return P - S >= int_digits ? 1 : 0;
}

// ---- Doubles ----

namespace {

// Mantissas (top 64 bits, truncated) of 10^(2^j) and of their reciprocals.
const uint64_t kStartPos[4] = {0x8000000000000000ULL, 0xC800000000000000ULL, 0x9C40000000000000ULL,
                               0xF424000000000000ULL};  // 1, 10^2, 10^4, 10^6
const uint64_t kStartNeg[4] = {0x8000000000000000ULL, 0xA3D70A3D70A3D70AULL, 0xD1B71758E219652BULL,
                               0x8637BD05AF6C69B5ULL};
const uint64_t kPowPos[6] = {0xBEBC200000000000ULL, 0x8E1BC9BF04000000ULL, 0x9DC5ADA82B70B59DULL,
                             0xC2781F49FFCFA6D5ULL, 0x93BA47C980E98CDFULL, 0xAA7EEBFB9DF9DE8DULL};
const uint64_t kPowNeg[6] = {0xABCC77118461CEFCULL, 0xE69594BEC44DE15BULL, 0xCFB11EAD453994BAULL,
                             0xA87FEA27A539E9A5ULL, 0xDDD0467C64BCE4A0ULL, 0xC0314325637A1939ULL};

// Both factors must have the top bit set. Their product is then at least 2^126, so one shift at
// most restores the top bit; a zero factor would keep the loop from ending.
inline uint64_t mul_normalised(uint64_t a, uint64_t b) {
    const unsigned __int128 prod = static_cast<unsigned __int128>(a) * b;
    uint64_t hi = static_cast<uint64_t>(prod >> 64), lo = static_cast<uint64_t>(prod);
    while (!(hi >> 63)) {
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
    }
    return hi;
}

constexpr uint64_t kPow10[] = {1ULL, 10ULL, 100ULL, 1000ULL};

}  // namespace

uint64_t getpow100_mantissa(int k) {
    // The tables cover eight bits of |k|: the lowest two choose the start value, the other six
    // each multiply in one entry. For k = 13 = 1 + 4 + 8 that is start 1 and entries 0 and 1.
    if (k < -255 || k > 255) return 0;
    const unsigned a = static_cast<unsigned>(k < 0 ? -k : k);
    uint64_t m = (k < 0 ? kStartNeg : kStartPos)[a & 3];
    const uint64_t* table = k < 0 ? kPowNeg : kPowPos;
    for (int j = 0; j < 6; ++j) {
        if ((a >> (2 + j)) & 1) m = mul_normalised(m, table[j]);
    }
    return m;
}

int dtonum(ap* out, int p, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    const bool neg = bits >> 63;
    const int field = static_cast<int>((bits >> 52) & 0x7FF);
    if (field == 0x7FF) {
        set_invalid(out);  // infinities and NaN
        return 0;
    }
    // The value equals m * 2^b, with m the 53-bit integer mantissa.
    const int b = field - 1075;
    if (b > 425) {
        set_invalid(out);
        return 0;
    }
    if (field == 0 || b < -478) {
        set_zero(out);  // zero, subnormals and what lies far below the form's range
        return 1;
    }
    const uint64_t m = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
    int k = 0;
    uint64_t N = m;
    if (b != 0) {
        // Chooses k so that N = value * 100^k has about 16 to 19 digits. For 0.1, b is -56, t is
        // 57 and k becomes 9, so N is close to 10^17. At b = 0 the mantissa is already the
        // integer.
        const long t = 1 - b;
        long kk = (t * 646457007L) >> 32;  // floor(t * log100(2))
        if (t < 0) ++kk;
        if (b < 0) ++kk;
        k = static_cast<signed char>(kk);
        const int shift = 63 - b - pow100_binexp(k);
        N = static_cast<uint64_t>((static_cast<unsigned __int128>(m) * getpow100_mantissa(k)) >> shift);
    }
    // Round away the binary noise: keep 15 significant digits (16 for small non-negative scales).
    int c = (k == 0 && !neg) ? 2 : 3;
    if (N < 100000000000000000ULL) --c;
    if (N < 10000000000000000ULL) --c;
    if (N >= 100000000000000000ULL && N % 10 == 0) --c;
    if (N >= 10000000000000000ULL && N % 100 == 0) --c;
    if (c > 0) {
        // Adding half a unit before the division rounds to nearest. For 0.1, N is
        // 100000000000000005 and unit is 1000, which leaves exactly 10^17.
        const uint64_t unit = kPow10[c];
        N = (N + unit / 2) / unit * unit;
    }
    uint8_t d[12];
    int n = 0;
    for (; N != 0; N /= 100) d[n++] = static_cast<uint8_t>(N % 100);
    store(out, d, n, AP_EXP_BIAS - k, neg, p);
    return invalid(out) ? 0 : 1;
}

int _dtonum(ap* out, int d, double value) {
    return dtonum(out, pairs_for_digits(d), value);
}

double numtod(const ap* value) {
    if (invalid(value)) {
        const uint64_t nan_bits = 0x7FFFFFFFFFFFFFFFULL;
        double r;
        memcpy(&r, &nan_bits, sizeof r);
        return r;
    }
    const int n = len(value);
    if (n == 0) return 0.0;
    const ap* d = digits(value);
    uint64_t M = 0;
    int i = n - 1;
    // The bound is 2^64 / 100 rounded down, so another digit up to 99 cannot overflow M. Digits
    // left unread are dropped, and i + 1 counts them for the exponent.
    for (; i >= 0 && M < 184467440737095516ULL; --i) M = M * 100 + d[i];
    const int x = expo(value) - AP_EXP_BIAS + (i + 1);  // power of 100 of M's lowest digit
    double r;
    if (x > 255) {
        r = HUGE_VAL;
    } else {
        const unsigned __int128 prod = static_cast<unsigned __int128>(M) * getpow100_mantissa(x);
        const uint64_t hi = static_cast<uint64_t>(prod >> 64);
        // The high half is tested first because __builtin_clzll is undefined for zero.
        const int bits = hi ? 128 - __builtin_clzll(hi) : 64 - __builtin_clzll(static_cast<uint64_t>(prod));
        const int sh = bits - 63;
        const uint64_t top = sh >= 0 ? static_cast<uint64_t>(prod >> sh) : static_cast<uint64_t>(prod) << -sh;
        // top holds the leading 63 bits, so the conversion to double does the final rounding.
        // ldexp then restores the shift sh and the binary exponent of the 64-bit power mantissa.
        r = std::ldexp(static_cast<double>(top), sh + pow100_binexp(x) - 63);
    }
    return negative(value) ? -r : r;
}
