// Arithmetic on the decimal form. Sums add eight base-100 digits at a time in 64-bit words;
// products and quotients regroup the digits four at a time into base-10^8 limbs, which keeps
// the inner loops short and needs no conversion through binary. All scratch is on the stack.
// Operands are read a word at a time straight from their bytes: on the short values that are
// the common case, copying them into scratch first costs more than the arithmetic.
#include <cstring>

#include "utils/decimal/ap.h"
#include "utils/decimal/ap_internal.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "digit words assume little-endian bytes");

using namespace apx;

namespace {

constexpr uint64_t kLimb = 100000000;  // 100^4
constexpr int kWords = (kScratchDigits + 2 + 7) / 8 + 1;
constexpr int kMaxLimbs = 2 * kWords;
constexpr int kOperandLimbs = 2 * ((AP_MAX_DIGITS + 7) / 8);

// ---- Eight digits per word ----
// A byte of a word holds one digit 0-99. Adding 156 to every byte of one addend makes a byte
// overflow (and carry into the next through the ordinary 64-bit carry) exactly when the digit
// sum reaches 100; a subtraction borrows the same way. Bytes left at 156 or more (top bit set)
// did not overflow on adding, or wrapped on subtracting, and lose 156.
constexpr uint64_t kTopBits = 0x8080808080808080ULL;
constexpr uint64_t kBias = 0x9C9C9C9C9C9C9C9CULL;

inline uint64_t settle(uint64_t w) {
    return w - ((w & kTopBits) >> 7) * 156;
}

// Digits pos .. pos + 7 of the digit string d[0, n) as a word, zero outside the string. Reads
// nothing outside d[-2, n), the bytes of the value that owns the string.
inline uint64_t word_at(const uint8_t* d, int n, int pos) {
    uint64_t w;
    if (pos >= 0 && pos + 8 <= n) {
        memcpy(&w, d + pos, 8);
        return w;
    }
    if (pos >= n || pos <= -8) return 0;
    if (n < 6) {
        w = 0;
        for (int j = 0; j < 8; ++j) {
            const int i = pos + j;
            if (i >= 0 && i < n) w |= static_cast<uint64_t>(d[i]) << (8 * j);
        }
        return w;
    }
    // Eight bytes inside d[-2, n) around the wanted ones, moved into place.
    const int base = pos < -2 ? -2 : (pos > n - 8 ? n - 8 : pos);
    memcpy(&w, d + base, 8);
    const int shift = pos - base;
    w = shift >= 0 ? w >> (8 * shift) : w << (-8 * shift);
    if (pos < 0) w &= ~0ULL << (-8 * pos);  // the length and exponent bytes
    return w;
}

// Top bits of the bytes above 99 (only a damaged value has one).
inline uint64_t bad_digits(uint64_t w) {
    return (w | ((w & 0x7F7F7F7F7F7F7F7FULL) + 0x1C1C1C1C1C1C1C1CULL)) & kTopBits;
}

typedef unsigned __int128 u128;

// ---- Four digits per limb ----

// The two limbs of a word of digits.
inline void word_to_limbs(uint64_t x, uint32_t* limbs) {
    const uint64_t y = (x & 0x00FF00FF00FF00FFULL) + ((x >> 8) & 0x00FF00FF00FF00FFULL) * 100;
    const uint64_t z = (y & 0x0000FFFF0000FFFFULL) + ((y >> 16) & 0x0000FFFF0000FFFFULL) * 10000;
    limbs[0] = static_cast<uint32_t>(z);
    limbs[1] = static_cast<uint32_t>(z >> 32);
}

// The digits of v as limbs, lowest first (one zero limb may follow); returns their count.
inline int value_to_limbs(const ap* v, uint32_t* limbs) {
    const int n = len(v);
    const uint8_t* d = digits(v);
    for (int i = 0; 8 * i < n; ++i) word_to_limbs(word_at(d, n, 8 * i), limbs + 2 * i);
    return (n + 3) / 4;
}

// The four digits of a limb, lowest first; both halves are split by one multiply.
inline void limb_to_digits(uint32_t x, uint8_t* d) {
    const uint32_t hi = x / 10000, lo = x - hi * 10000;
    const uint64_t v = lo | static_cast<uint64_t>(hi) << 32;
    const uint64_t q = ((v * 5243) >> 19) & 0x0000007F0000007FULL;  // each half / 100
    const uint64_t w = (v - q * 100) | q << 8;                      // per half: remainder, then quotient
    const uint32_t out = static_cast<uint32_t>(w) | static_cast<uint32_t>(w >> 32) << 16;
    memcpy(d, &out, 4);
}

// The normalisation of store for a digit string of at most 16 digits held in two words.
inline void store16(ap* out, uint64_t r0, uint64_t r1, int exponent, bool neg, int p) {
    const u128 r = static_cast<u128>(r1) << 64 | r0;
    if (r == 0) {
        set_zero(out);
        return;
    }
    const int n = r1 != 0 ? 16 - __builtin_clzll(r1) / 8 : 8 - __builtin_clzll(r0) / 8;
    long lo = n > p ? n - p : 0;
    if (exponent + lo < kMinExp) lo = kMinExp - static_cast<long>(exponent);
    if (lo >= n) {
        set_zero(out);
        return;
    }
    u128 rest = lo != 0 ? r >> (8 * lo) : r;
    if ((rest & 0xFF) == 0) {  // zero digits at the bottom go
        const uint64_t low = static_cast<uint64_t>(rest);
        const int zeros =
            (low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll(static_cast<uint64_t>(rest >> 64))) / 8;
        lo += zeros;
        rest >>= 8 * zeros;
    }
    const int count = n - static_cast<int>(lo);
    const long e = exponent + lo;
    if (e > kMaxExp) {
        set_invalid(out);
        return;
    }
    // Exactly count bytes: two overlapping stores of 8 or 4, or single bytes.
    uint8_t* d = out + 2;
    const uint64_t w0 = static_cast<uint64_t>(rest);
    if (count >= 8) {
        const uint64_t w1 = static_cast<uint64_t>(rest >> (8 * (count - 8)));
        memcpy(d, &w0, 8);
        memcpy(d + count - 8, &w1, 8);
    } else if (count >= 4) {
        const uint32_t h0 = static_cast<uint32_t>(w0), h1 = static_cast<uint32_t>(w0 >> (8 * (count - 4)));
        memcpy(d, &h0, 4);
        memcpy(d + count - 4, &h1, 4);
    } else {
        for (int k = 0; k < count; ++k) d[k] = static_cast<uint8_t>(w0 >> (8 * k));
    }
    out[0] = static_cast<ap>(count);
    out[1] = static_cast<ap>((neg ? 0 : kSignBit) | e);
}

// The digits of a value of at most 16 of them as one number, digit i in byte i. Reads only
// the value's own bytes.
inline u128 digits16(const ap* v) {
    const int n = len(v);
    const uint8_t* d = digits(v);
    uint64_t lo = 0, hi = 0;
    if (n >= 8) {
        memcpy(&lo, d, 8);
        if (n > 8) {
            memcpy(&hi, d + n - 8, 8);
            hi >>= 8 * (16 - n);
        }
    } else if (n >= 6) {
        memcpy(&lo, d + n - 8, 8);  // from the length and exponent bytes on
        lo >>= 8 * (8 - n);
    } else {
        for (int k = 0; k < n; ++k) lo |= static_cast<uint64_t>(d[k]) << (8 * k);
    }
    return static_cast<u128>(hi) << 64 | lo;
}

inline uint64_t sub_settle(uint64_t x, uint64_t y, uint64_t in, uint64_t& out) {
    const unsigned __int128 t = static_cast<unsigned __int128>(x) - y - in;
    out = static_cast<uint64_t>(t >> 64) & 1;
    return settle(static_cast<uint64_t>(t));
}

// a + (b with its sign inverted when flip), truncated to p digits.
__attribute__((always_inline)) inline void add_signed(ap* out, const ap* a, const ap* b, bool flip, int p) {
    if (invalid(a) || invalid(b)) {
        set_invalid(out);
        return;
    }
    p = clamp_p(p);
    const bool sa = negative(a);
    const bool sb = negative(b) != flip;
    if (len(b) == 0) {
        store(out, digits(a), len(a), expo(a), sa, p);
        return;
    }
    if (len(a) == 0) {
        store(out, digits(b), len(b), expo(b), sb, p);
        return;
    }
    const bool a_is_x = expo(a) >= expo(b);
    const ap* X = a_is_x ? a : b;
    const ap* Y = a_is_x ? b : a;
    const bool sx = a_is_x ? sa : sb;
    const bool sy = a_is_x ? sb : sa;
    const int nx = len(X), ny = len(Y);
    const int d = expo(X) - expo(Y);
    if (nx + d >= ny + p) {
        // Y lies wholly below the digits that can be kept.
        store(out, digits(X), nx, expo(X), sx, p);
        return;
    }
    // Both on Y's grid, with room for a carry out of the top digit.
    const int L = (nx + d > ny ? nx + d : ny) + 1;
    if (L <= 16) {
        // Two words each; the sum and both differences are all formed, and the one the signs
        // and sizes call for is chosen without a branch to mispredict.
        const u128 xs = digits16(X) << (8 * d), ys = digits16(Y);
        const uint64_t x0 = static_cast<uint64_t>(xs), x1 = static_cast<uint64_t>(xs >> 64);
        const uint64_t y0 = static_cast<uint64_t>(ys), y1 = static_cast<uint64_t>(ys >> 64);
        const unsigned __int128 t = static_cast<unsigned __int128>(x0 + kBias) + y0;
        const uint64_t s0 = settle(static_cast<uint64_t>(t));
        const uint64_t s1 = settle(x1 + kBias + y1 + static_cast<uint64_t>(t >> 64));
        // The difference and, for when |Y| was the larger, its complement.
        uint64_t bx, by, unused;
        const uint64_t dxy0 = sub_settle(x0, y0, 0, bx);
        const uint64_t dxy1 = sub_settle(x1, y1, bx, bx);
        const uint64_t dyx0 = sub_settle(0, dxy0, 0, by);
        const uint64_t dyx1 = sub_settle(0, dxy1, by, unused);
        const uint64_t same = 0 - static_cast<uint64_t>(sx == sy);
        const uint64_t y_larger = 0 - bx;  // |Y| > |X|: the difference takes Y's sign
        const uint64_t r0 = (same & s0) | (~same & ((y_larger & dyx0) | (~y_larger & dxy0)));
        const uint64_t r1 = (same & s1) | (~same & ((y_larger & dyx1) | (~y_larger & dxy1)));
        const bool neg = (sx == sy || bx == 0) ? sx : sy;
        store16(out, r0, r1, expo(Y), neg, p);
        return;
    }
    const int nw = (L + 7) / 8;
    const uint8_t* dx = digits(X);
    const uint8_t* dy = digits(Y);
    uint64_t r[kWords];
    bool neg = sx;
    if (sx == sy) {
        uint64_t carry = 0;
        for (int i = 0; i < nw; ++i) {
            const uint64_t x = word_at(dx, nx, 8 * i - d) + kBias;
            const uint64_t y = word_at(dy, ny, 8 * i);
            const unsigned __int128 t = static_cast<unsigned __int128>(x) + y + carry;
            carry = static_cast<uint64_t>(t >> 64);
            r[i] = settle(static_cast<uint64_t>(t));
        }
    } else {
        uint64_t borrow = 0;
        for (int i = 0; i < nw; ++i) {
            const uint64_t x = word_at(dx, nx, 8 * i - d);
            const uint64_t y = word_at(dy, ny, 8 * i);
            const unsigned __int128 t = static_cast<unsigned __int128>(x) - y - borrow;
            borrow = static_cast<uint64_t>(t >> 64) & 1;
            r[i] = settle(static_cast<uint64_t>(t));
        }
        if (borrow) {
            // |Y| was the larger: take the complement and Y's sign.
            borrow = 0;
            for (int i = 0; i < nw; ++i) {
                const unsigned __int128 t = static_cast<unsigned __int128>(0) - r[i] - borrow;
                borrow = static_cast<uint64_t>(t >> 64) & 1;
                r[i] = settle(static_cast<uint64_t>(t));
            }
            neg = sy;
        }
    }
    store(out, reinterpret_cast<const uint8_t*>(r), L, expo(Y), neg, p);
}

}  // namespace

void add_num(ap* out, const ap* a, const ap* b, int p) {
    add_signed(out, a, b, false, p);
}

void sub_num(ap* out, const ap* a, const ap* b, int p) {
    if (a == b && !invalid(a)) {
        set_zero(out);
        return;
    }
    add_signed(out, a, b, true, p);
}

void mul_num(ap* out, const ap* a, const ap* b, int p) {
    if (invalid(a) || invalid(b)) {
        set_invalid(out);
        return;
    }
    if (len(a) == 0 || len(b) == 0) {
        set_zero(out);
        return;
    }
    const int sa = len(a), sb = len(b);
    const int ep = expo(a) + expo(b) - AP_EXP_BIAS;
    const bool np = negative(a) != negative(b);
    uint8_t d[4 * 2 * kOperandLimbs];
    if (sa <= 16 && sb <= 16) {
        // Up to four limbs each, the common case: a fixed square of products, no loop bounds
        // to test and no columns to clear; the zero limbs cost less than the branches.
        const uint8_t* da = digits(a);
        const uint8_t* db = digits(b);
        uint32_t x[4], y[4];
        word_to_limbs(word_at(da, sa, 0), x);
        word_to_limbs(word_at(da, sa, 8), x + 2);
        word_to_limbs(word_at(db, sb, 0), y);
        word_to_limbs(word_at(db, sb, 8), y + 2);
        uint64_t col[7] = {};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) col[i + j] += static_cast<uint64_t>(x[i]) * y[j];
        }
        uint64_t carry = 0;
        for (int k = 0; k < 7; ++k) {
            const uint64_t c = col[k] + carry;
            carry = c / kLimb;
            limb_to_digits(static_cast<uint32_t>(c - carry * kLimb), d + 4 * k);
        }
        limb_to_digits(static_cast<uint32_t>(carry), d + 28);
        store(out, d, 32, ep, np, p);
        return;
    }
    uint32_t la[kOperandLimbs], lb[kOperandLimbs];
    const int na = value_to_limbs(a, la);
    const int nb = value_to_limbs(b, lb);
    const int nr = na + nb;
    // Row by row into columns: a column sums at most 64 products below 10^16, so it cannot
    // overflow. A row's top column is new to it, which spares clearing the columns first.
    uint64_t col[2 * kOperandLimbs];
    {
        const uint64_t x = la[0];
        for (int j = 0; j < nb; ++j) col[j] = x * lb[j];
    }
    for (int i = 1; i < na; ++i) {
        const uint64_t x = la[i];
        uint64_t* row = col + i;
        for (int j = 0; j < nb - 1; ++j) row[j] += x * lb[j];
        row[nb - 1] = x * lb[nb - 1];
    }
    // One carry pass, each limb straight into its digits.
    uint64_t carry = 0;
    for (int k = 0; k < nr - 1; ++k) {
        const uint64_t c = col[k] + carry;
        carry = c / kLimb;
        limb_to_digits(static_cast<uint32_t>(c - carry * kLimb), d + 4 * k);
    }
    limb_to_digits(static_cast<uint32_t>(carry), d + 4 * (nr - 1));
    store(out, d, 4 * nr, ep, np, p);
}

namespace {

// u[j .. j+nv] >= v[0 .. nv-1]?
inline bool at_least(const uint32_t* u, const uint32_t* v, int nv) {
    if (u[nv] != 0) return true;
    for (int i = nv - 1; i >= 0; --i) {
        if (u[i] != v[i]) return u[i] > v[i];
    }
    return true;
}

inline void subtract_limbs(uint32_t* u, const uint32_t* v, int nv) {
    uint32_t borrow = 0;
    for (int i = 0; i < nv; ++i) {
        int64_t t = static_cast<int64_t>(u[i]) - v[i] - borrow;
        borrow = t < 0;
        u[i] = static_cast<uint32_t>(borrow ? t + static_cast<int64_t>(kLimb) : t);
    }
    u[nv] -= borrow;
}

// q = u / v for limb strings, v of at least two limbs with a non-zero top limb, nu >= nv; u needs
// room for nu + 1 limbs and is overwritten. Each quotient limb is estimated in floating point
// from the top three limbs of the remainder and of the divisor, which is within two of the true
// one; the multiply-subtract and the corrections below settle it. Returns the quotient's limbs.
int long_divide(uint32_t* u, int nu, const uint32_t* v, int nv, uint32_t* q) {
    const double B = static_cast<double>(kLimb);
    const int64_t iB = static_cast<int64_t>(kLimb);
    u[nu] = 0;
    const double top = (static_cast<double>(v[nv - 1]) * B + v[nv - 2]) + (nv >= 3 ? v[nv - 3] / B : 0.0);
    const double inv = 1.0 / top;
    for (int j = nu - nv; j >= 0; --j) {
        uint32_t* r = u + j;
        const double numer = (static_cast<double>(r[nv]) * B + r[nv - 1]) * B + r[nv - 2];
        double est = numer * inv;
        if (est > B - 1) est = B - 1;
        uint64_t qhat = static_cast<uint64_t>(est);
        if (qhat != 0) {
            // The products split into limbs independently; only a small borrow (0 to 2) then
            // ripples upwards, taken without branches.
            uint64_t high = 0;
            int64_t borrow = 0;
            for (int i = 0; i < nv; ++i) {
                const uint64_t prod = qhat * v[i];
                const uint64_t h = prod / kLimb;
                const int64_t t =
                    static_cast<int64_t>(r[i]) - static_cast<int64_t>(prod - h * kLimb + high) - borrow;
                high = h;
                borrow = static_cast<int64_t>(t < 0) + static_cast<int64_t>(t < -iB);
                r[i] = static_cast<uint32_t>(t + borrow * iB);
            }
            int64_t t = static_cast<int64_t>(r[nv]) - static_cast<int64_t>(high) - borrow;
            while (t < 0) {
                // Too large: add the divisor back.
                --qhat;
                uint32_t c = 0;
                for (int i = 0; i < nv; ++i) {
                    const uint64_t s = static_cast<uint64_t>(r[i]) + v[i] + c;
                    c = s >= kLimb;
                    r[i] = static_cast<uint32_t>(c ? s - kLimb : s);
                }
                t += c;
            }
            r[nv] = static_cast<uint32_t>(t);
        }
        while (at_least(r, v, nv)) {
            // Too small: take the divisor once more.
            subtract_limbs(r, v, nv);
            ++qhat;
        }
        q[j] = static_cast<uint32_t>(qhat);
    }
    return nu - nv + 1;
}

}  // namespace

void div_num(ap* out, const ap* a, const ap* b, int p) {
    if (invalid(a) || invalid(b) || len(b) == 0) {
        set_invalid(out);
        return;
    }
    if (len(a) == 0) {
        set_zero(out);
        return;
    }
    p = clamp_p(p);
    const int na = len(a), nb = len(b), ea = expo(a);
    // Shift the dividend so that the quotient carries p digits. The shifted dividend lives in
    // scratch only, so its exponent may leave the form's range; the quotient is then cut at
    // the lowest weight by the normalisation.
    const int k = nb + p - na;
    const int nd = na + k;  // nb + p: at least one digit
    const uint8_t* da = digits(a);
    const uint8_t* db = digits(b);
    uint32_t u[kMaxLimbs + 1], v[kOperandLimbs], q[kMaxLimbs];
    // Digits above 99 would throw the quotient estimates off without bound, wherever they are.
    uint64_t bad = 0;
    for (int i = 0; 8 * i < nd; ++i) {
        const uint64_t w = word_at(da, na, 8 * i - k);
        bad |= bad_digits(w);
        word_to_limbs(w, u + 2 * i);
    }
    for (int i = 0; 8 * i < -k; ++i) bad |= bad_digits(word_at(da, na, 8 * i));  // the digits dropped
    for (int i = 0; 8 * i < nb; ++i) {
        const uint64_t w = word_at(db, nb, 8 * i);
        bad |= bad_digits(w);
        word_to_limbs(w, v + 2 * i);
    }
    if (bad != 0) {
        set_invalid(out);
        return;
    }
    const int qexp = (ea - k) - expo(b) + AP_EXP_BIAS;
    const bool neg = negative(a) != negative(b);

    int nu = (nd + 3) / 4;
    int nv = (nb + 3) / 4;
    while (nv > 0 && v[nv - 1] == 0) --nv;
    while (nu > 0 && u[nu - 1] == 0) --nu;
    if (nv == 0) {
        set_invalid(out);
        return;
    }
    if (nu < nv) {
        set_zero(out);
        return;
    }
    int nq;
    if (nv == 1) {
        const uint64_t dv = v[0];
        const double inv = 1.0 / static_cast<double>(dv);
        uint64_t r = 0;
        for (int j = nu - 1; j >= 0; --j) {
            const uint64_t cur = r * kLimb + u[j];
            uint64_t qd = static_cast<uint64_t>(static_cast<double>(cur) * inv);
            if (qd >= kLimb) qd = kLimb - 1;
            // The estimate is off by at most one either way.
            while (qd * dv > cur) --qd;
            while ((qd + 1) * dv <= cur) ++qd;
            q[j] = static_cast<uint32_t>(qd);
            r = cur - qd * dv;
        }
        nq = nu;
    } else {
        nq = long_divide(u, nu, v, nv, q);
    }
    uint8_t qd[4 * kMaxLimbs];
    for (int l = 0; l < nq; ++l) limb_to_digits(q[l], qd + 4 * l);
    store(out, qd, 4 * nq, qexp, neg, p);
}

void _add_num(ap* out, const ap* a, const ap* b, int d) {
    add_num(out, a, b, pairs_for_digits(d));
}
void _sub_num(ap* out, const ap* a, const ap* b, int d) {
    sub_num(out, a, b, pairs_for_digits(d));
}
void _mul_num(ap* out, const ap* a, const ap* b, int d) {
    mul_num(out, a, b, pairs_for_digits(d));
}
void _div_num(ap* out, const ap* a, const ap* b, int d) {
    div_num(out, a, b, pairs_for_digits(d));
}

void chop_num(ap* value, int P, int S, int p) {
    if (invalid(value) || len(value) == 0) return;
    const int n = len(value), e = expo(value);
    uint8_t* d = value + 2;
    const int ip = n + e - AP_EXP_BIAS;
    const int allowed = (P - S + 1) / 2;
    if (ip > allowed || (ip == allowed && (P - S) % 2 != 0 && d[n - 1] > 9)) {
        set_invalid(value);
        return;
    }
    const int k = AP_EXP_BIAS - e - (S + 1) / 2;  // digits wholly below the S-th place
    if (n <= k) {
        set_zero(value);
        return;
    }
    if (k < 0) return;
    if (S % 2 != 0) d[k] = static_cast<uint8_t>(d[k] - d[k] % 10);
    memset(d, 0, static_cast<size_t>(k));
    store(value, d, n, e, negative(value), p);
}

void round_num(ap* value, int P, int S, int p) {
    if (invalid(value) || len(value) == 0) return;
    const int eh = AP_EXP_BIAS - (S + 2) / 2;
    // A half unit outside the form's range leaves nothing to round.
    if (eh < kMinExp || eh > kMaxExp || eh - expo(value) >= len(value)) {
        chop_num(value, P, S, p);
        return;
    }
    const ap half[3] = {1, static_cast<ap>((value[1] & kSignBit) | eh), static_cast<ap>(S % 2 != 0 ? 5 : 50)};
    add_num(value, value, half, p);
    chop_num(value, P, S, p);
}

void _chop_num(ap* value, int P, int S, int d) {
    chop_num(value, P, S, pairs_for_digits(d));
}
void _round_num(ap* value, int P, int S, int d) {
    round_num(value, P, S, pairs_for_digits(d));
}

int precscale(const ap* value, int* scale) {
    if (invalid(value) || len(value) == 0) {
        if (scale) *scale = 0;
        return 0;
    }
    const int n = len(value), e = expo(value);
    const ap* d = digits(value);
    const bool low_ten = d[0] % 10 == 0;
    int s = 0, prec = 2 * n - (d[n - 1] < 10 ? 1 : 0);
    if (e < AP_EXP_BIAS) {
        s = 2 * (AP_EXP_BIAS - e) - (low_ten ? 1 : 0);
        if (low_ten) --prec;
    }
    if (scale) *scale = s;
    return prec;
}

int ilenscale(const ap* value, int* scale) {
    int s = 0;
    const int prec = precscale(value, &s);
    if (scale) *scale = s;
    if (prec == 0) return 0;
    if (s > 0) return prec > s ? prec - s : 0;
    const int e = expo(value);
    return e > AP_EXP_BIAS ? prec + 2 * (e - AP_EXP_BIAS) : prec;
}

int stonum(const char* text, size_t length, ap* out, int P, int S, int M) {
    const int p = pairs_for_digits(M);
    size_t consumed = 0;
    if (!s_to_num(text, length, out, p, &consumed)) return 0;
    for (size_t i = consumed; i < length; ++i) {
        if (text[i] != ' ') return 0;
    }
    int s = 0;
    const int L = ilenscale(out, &s);
    if (s <= S) return L + S <= P ? 1 : 0;
    round_num(out, L + S + 1, S, p);
    if (invalid(out)) return 0;
    return ilenscale(out, &s) + S <= P ? 1 : 0;
}
