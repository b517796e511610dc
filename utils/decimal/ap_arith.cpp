// Arithmetic on the decimal form. Sums add eight base-100 digits at a time in 64-bit words;
// products and quotients regroup the digits four at a time into base-10^8 limbs, which keeps
// the inner loops short and needs no conversion through binary. All scratch is on the stack.
#include <cstring>

#include "utils/decimal/ap.h"
#include "utils/decimal/ap_internal.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "digit words assume little-endian bytes");

using namespace apx;

namespace {

constexpr uint64_t kLimb = 100000000;  // 100^4
constexpr int kWords = (kScratchDigits + 2 + 7) / 8 + 1;
constexpr int kMaxLimbs = 2 * kWords;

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

// The digits of v as words, the last one zero-filled; never reads outside v's 2 + n bytes.
inline int load_words(const ap* v, uint64_t* w) {
    const int n = len(v);
    const uint8_t* d = digits(v);
    const int full = n / 8, rem = n % 8;
    for (int i = 0; i < full; ++i) memcpy(&w[i], d + 8 * i, 8);
    if (rem != 0) {
        uint64_t t = 0;
        if (n >= 6) {
            // The eight bytes ending at the last digit start inside v.
            memcpy(&t, d + n - 8, 8);
            t >>= 8 * (8 - rem);
        } else {
            for (int j = 0; j < rem; ++j) t |= static_cast<uint64_t>(d[8 * full + j]) << (8 * j);
        }
        w[full] = t;
    }
    return full + (rem != 0);
}

// Word i of a word string moved up by `bytes` digits (zeros shifted in, zero beyond its end).
inline uint64_t shifted_word(const uint64_t* w, int nw, int bytes, int i) {
    const int q = bytes / 8, r = bytes % 8;
    const int j = i - q;
    const uint64_t cur = (j >= 0 && j < nw) ? w[j] : 0;
    if (r == 0) return cur;
    const uint64_t below = (j - 1 >= 0 && j - 1 < nw) ? w[j - 1] : 0;
    return cur << (8 * r) | below >> (64 - 8 * r);
}

// True when any of the nw words holds a byte above 99 (only a damaged value has one).
inline bool has_bad_digit(const uint64_t* w, int nw) {
    uint64_t bad = 0;
    for (int i = 0; i < nw; ++i) {
        bad |= (w[i] | ((w[i] & 0x7F7F7F7F7F7F7F7FULL) + 0x1C1C1C1C1C1C1C1CULL)) & kTopBits;
    }
    return bad != 0;
}

// ---- Four digits per limb ----

// Limbs of n digits held in words whose bytes beyond the digits are zero.
inline int words_to_limbs(const uint64_t* w, int n, uint32_t* limbs) {
    const int nw = (n + 7) / 8;
    for (int i = 0; i < nw; ++i) {
        const uint64_t x = w[i];
        const uint64_t y = (x & 0x00FF00FF00FF00FFULL) + ((x >> 8) & 0x00FF00FF00FF00FFULL) * 100;
        const uint64_t z = (y & 0x0000FFFF0000FFFFULL) + ((y >> 16) & 0x0000FFFF0000FFFFULL) * 10000;
        limbs[2 * i] = static_cast<uint32_t>(z);
        limbs[2 * i + 1] = static_cast<uint32_t>(z >> 32);
    }
    return (n + 3) / 4;
}

inline int value_to_limbs(const ap* v, uint32_t* limbs) {
    uint64_t w[kWords];
    load_words(v, w);
    return words_to_limbs(w, len(v), limbs);
}

// Four digits per limb, lowest first; both halves of a limb are split by one multiply.
inline void limbs_to_digits(const uint32_t* limbs, int nl, uint8_t* d) {
    for (int l = 0; l < nl; ++l) {
        const uint32_t x = limbs[l];
        const uint32_t hi = x / 10000, lo = x - hi * 10000;
        const uint64_t v = lo | static_cast<uint64_t>(hi) << 32;
        const uint64_t q = ((v * 5243) >> 19) & 0x0000007F0000007FULL;  // each half / 100
        const uint64_t w = (v - q * 100) | q << 8;                      // per half: remainder, then quotient
        const uint32_t out = static_cast<uint32_t>(w) | static_cast<uint32_t>(w >> 32) << 16;
        memcpy(d + 4 * l, &out, 4);
    }
}

// a + (b with its sign inverted when flip), truncated to p digits.
void add_signed(ap* out, const ap* a, const ap* b, bool flip, int p) {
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
    const int nw = (L + 7) / 8;
    uint64_t xw[kWords], yw[kWords], r[kWords];
    const int nxw = load_words(X, xw);
    const int nyw = load_words(Y, yw);
    bool neg = sx;
    if (sx == sy) {
        uint64_t carry = 0;
        for (int i = 0; i < nw; ++i) {
            const uint64_t x = shifted_word(xw, nxw, d, i) + kBias;
            const uint64_t y = i < nyw ? yw[i] : 0;
            const unsigned __int128 t = static_cast<unsigned __int128>(x) + y + carry;
            carry = static_cast<uint64_t>(t >> 64);
            r[i] = settle(static_cast<uint64_t>(t));
        }
    } else {
        uint64_t borrow = 0;
        for (int i = 0; i < nw; ++i) {
            const uint64_t x = shifted_word(xw, nxw, d, i);
            const uint64_t y = i < nyw ? yw[i] : 0;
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
    uint32_t la[kMaxLimbs], lb[kMaxLimbs], lr[2 * kMaxLimbs];
    const int na = value_to_limbs(a, la);
    const int nb = value_to_limbs(b, lb);
    const int nr = na + nb;
    // Column by column: a column sums at most 64 products below 10^16, so it cannot overflow,
    // and its carry joins the next column.
    uint64_t carry = 0;
    for (int k = 0; k < nr - 1; ++k) {
        uint64_t col = carry;
        const int lo = k - nb + 1 > 0 ? k - nb + 1 : 0;
        const int hi = k < na - 1 ? k : na - 1;
        for (int i = lo; i <= hi; ++i) col += static_cast<uint64_t>(la[i]) * lb[k - i];
        carry = col / kLimb;
        lr[k] = static_cast<uint32_t>(col - carry * kLimb);
    }
    lr[nr - 1] = static_cast<uint32_t>(carry);
    uint8_t d[8 * kMaxLimbs];
    limbs_to_digits(lr, nr, d);
    store(out, d, 4 * nr, expo(a) + expo(b) - AP_EXP_BIAS, negative(a) != negative(b), p);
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
            // ripples upwards.
            uint64_t high = 0;
            int64_t borrow = 0;
            for (int i = 0; i < nv; ++i) {
                const uint64_t prod = qhat * v[i];
                const uint64_t h = prod / kLimb;
                int64_t t =
                    static_cast<int64_t>(r[i]) - static_cast<int64_t>(prod - h * kLimb + high) - borrow;
                high = h;
                borrow = 0;
                while (t < 0) {
                    t += static_cast<int64_t>(kLimb);
                    ++borrow;
                }
                r[i] = static_cast<uint32_t>(t);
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
    uint64_t aw[kWords], dw[kWords], bw[kWords];
    const int naw = load_words(a, aw);
    const int nbw = load_words(b, bw);
    // Digits above 99 would throw the quotient estimates off without bound.
    if (has_bad_digit(aw, naw) || has_bad_digit(bw, nbw)) {
        set_invalid(out);
        return;
    }
    if (k >= 0) {
        for (int i = 0; i < (nd + 7) / 8; ++i) dw[i] = shifted_word(aw, naw, k, i);
    } else {
        // The lowest -k digits fall away.
        const int q = -k / 8, r = -k % 8;
        for (int i = 0; i < (nd + 7) / 8; ++i) {
            const uint64_t lo = i + q < naw ? aw[i + q] : 0;
            const uint64_t hi = i + q + 1 < naw ? aw[i + q + 1] : 0;
            dw[i] = r == 0 ? lo : (lo >> (8 * r) | hi << (64 - 8 * r));
        }
    }
    const int qexp = (ea - k) - expo(b) + AP_EXP_BIAS;
    const bool neg = negative(a) != negative(b);

    uint32_t u[kMaxLimbs + 1], v[kMaxLimbs], q[kMaxLimbs];
    int nu = words_to_limbs(dw, nd, u);
    int nv = words_to_limbs(bw, nb, v);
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
    limbs_to_digits(q, nq, qd);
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
