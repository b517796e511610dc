// The decimal form itself: normalisation, comparison, negation, and the two text conversions.
#include "utils/decimal/ap.h"

#include <cstring>

#include "utils/decimal/ap_internal.h"
#include "utils/text/numtext.h"

namespace apx {

void store(ap* out, const uint8_t* d, int n, int exponent, bool neg, int p) {
    p = clamp_p(p);
    while (n > 0 && d[n - 1] == 0) --n;
    long lo = n > p ? n - p : 0;  // truncation, not rounding
    // Digits below the lowest weight 100^-63 are truncated like any others; only a value with
    // nothing left above it underflows (silently) to zero.
    if (exponent + lo < kMinExp) lo = kMinExp - static_cast<long>(exponent);
    if (lo >= n) {
        set_zero(out);
        return;
    }
    while (d[lo] == 0) ++lo;
    const int count = n - static_cast<int>(lo);
    const long e = exponent + lo;
    if (e > kMaxExp) {
        set_invalid(out);
        return;
    }
    // Short strings in two overlapping moves (both read before either is written, as the
    // strings may overlap); the library's copy costs more than these on the common lengths.
    const uint8_t* src = d + lo;
    if (count > 16 && count <= 32) {
        uint64_t a, b, c, e2;
        memcpy(&a, src, 8);
        memcpy(&b, src + 8, 8);
        memcpy(&c, src + count - 16, 8);
        memcpy(&e2, src + count - 8, 8);
        memcpy(out + 2, &a, 8);
        memcpy(out + 2 + 8, &b, 8);
        memcpy(out + 2 + count - 16, &c, 8);
        memcpy(out + 2 + count - 8, &e2, 8);
    } else if (count >= 8 && count <= 16) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + count - 8, 8);
        memcpy(out + 2, &a, 8);
        memcpy(out + 2 + count - 8, &b, 8);
    } else if (count >= 4 && count < 8) {
        uint32_t a, b;
        memcpy(&a, src, 4);
        memcpy(&b, src + count - 4, 4);
        memcpy(out + 2, &a, 4);
        memcpy(out + 2 + count - 4, &b, 4);
    } else {
        memmove(out + 2, src, static_cast<size_t>(count));
    }
    out[0] = static_cast<ap>(count);
    out[1] = static_cast<ap>((neg ? 0 : kSignBit) | e);
}

}  // namespace apx

using namespace apx;

namespace {

inline long floordiv2(long x) {
    return x >= 0 ? x / 2 : -((1 - x) / 2);
}

// Magnitudes of two valid non-zero values: top position first, then digits from the top.
int cmp_magnitude(const ap* a, const ap* b) {
    const int na = len(a), nb = len(b);
    const int ta = expo(a) + na, tb = expo(b) + nb;
    if (ta != tb) return ta < tb ? -1 : 1;
    const ap* da = digits(a);
    const ap* db = digits(b);
    int i = na - 1, j = nb - 1;
    for (; i >= 0 && j >= 0; --i, --j) {
        if (da[i] != db[j]) return da[i] < db[j] ? -1 : 1;
    }
    if (i >= 0) return 1;
    if (j >= 0) return -1;
    return 0;
}

}  // namespace

void do_normalize(ap* out, const ap* in, int exponent, int p) {
    store(out, digits(in), len(in), exponent, negative(in), p);
}

void _do_normalize(ap* out, const ap* in, int exponent, int d) {
    do_normalize(out, in, exponent, pairs_for_digits(d));
}

int cmpnum(const ap* a, const ap* b) {
    const bool az = len(a) == 0, bz = len(b) == 0;
    if (az && bz) return 0;
    if (az) return negative(b) ? 1 : -1;
    if (bz) return negative(a) ? -1 : 1;
    if (invalid(a) || invalid(b)) return 0;
    const bool an = negative(a);
    if (an != negative(b)) return an ? -1 : 1;
    const int m = cmp_magnitude(a, b);
    return an ? -m : m;
}

void negnum(ap* out, const ap* in) {
    if (out != in) memmove(out, in, 2u + len(in));
    if (len(out) != 0) out[1] ^= kSignBit;
}

int s_to_num(const char* text, size_t length, ap* out, int p, size_t* consumed) {
    p = clamp_p(p);
    size_t i = 0;
    while (i < length && text[i] == ' ') ++i;
    const size_t start = i;
    bool neg = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';

    // Significant digits (as characters), top first; more than an `ap` can hold would be
    // truncated anyway.
    constexpr size_t kKeep = 2 * AP_MAX_DIGITS + 4;
    char sig[kKeep];
    size_t m = 0;
    bool any_digit = false, seen_sig = false;
    long top = 0;  // decimal position of sig[0]
    {
        const size_t int_start = i;
        while (i < length && text[i] == '0') ++i;
        const size_t sig_start = i;
        while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
        any_digit = i > int_start;
        if (i > sig_start) {
            seen_sig = true;
            m = i - sig_start < kKeep ? i - sig_start : kKeep;
            memcpy(sig, text + sig_start, m);
            top = static_cast<long>(i - sig_start) - 1;
        }
    }
    if (i < length && text[i] == '.') {
        const size_t point = i;
        const size_t frac_start = ++i;
        if (!seen_sig)
            while (i < length && text[i] == '0') ++i;
        const size_t run_start = i;
        while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
        if (i > frac_start) any_digit = true;
        if (i > run_start) {
            if (!seen_sig) {
                seen_sig = true;
                top = -static_cast<long>(run_start - frac_start + 1);
            }
            const size_t take = i - run_start < kKeep - m ? i - run_start : kKeep - m;
            memcpy(sig + m, text + run_start, take);
            m += take;
        }
        if (!any_digit) i = point;
    }
    if (!any_digit) {
        // Nothing numeric: the offset shows that nothing was taken.
        if (consumed) *consumed = (start == length) ? length : start;
        set_zero(out);
        return 1;
    }
    // An exponent needs "E", an optional sign and at least one digit; else the "E" is left.
    long exp10 = 0;
    if (i + 1 < length && (text[i] == 'E' || text[i] == 'e')) {
        size_t j = i + 1;
        bool eneg = false;
        if (text[j] == '+' || text[j] == '-') eneg = text[j++] == '-';
        if (j < length && text[j] >= '0' && text[j] <= '9') {
            // Saturate: a huge exponent is out of range whatever its exact value.
            for (; j < length && text[j] >= '0' && text[j] <= '9'; ++j) {
                if (exp10 < 1000000000L) exp10 = exp10 * 10 + (text[j] - '0');
            }
            exp10 = eneg ? -exp10 : exp10;
            i = j;
        }
    }
    if (consumed) *consumed = i;
    if (!seen_sig) {
        set_zero(out);
        return 1;
    }
    while (sig[m - 1] == '0') --m;
    top += exp10;
    long low = top - (static_cast<long>(m) - 1);
    // Keep what fits p pairs and the lowest representable weight 100^-63.
    long keep_low = 2 * (floordiv2(top) - p + 1);
    if (keep_low < low) keep_low = low;
    if (keep_low < -126) keep_low = -126;
    if (keep_low > top) {
        set_zero(out);
        return 1;
    }
    m = static_cast<size_t>(top - keep_low + 1);
    while (sig[m - 1] == '0') --m;
    low = top - (static_cast<long>(m) - 1);
    const long base_pair = floordiv2(low);
    if (base_pair + AP_EXP_BIAS > kMaxExp) {
        set_invalid(out);
        return 0;
    }
    uint8_t pairs[AP_MAX_DIGITS + 2];
    const int npairs = static_cast<int>(floordiv2(top) - base_pair + 1);
    // Two decimal digits to a pair, from the lowest position up: an odd lowest position
    // starts on a tens digit, an even highest one ends on a units digit.
    {
        long pos = low;
        int idx = 0;
        if (pos & 1) {
            pairs[idx++] = static_cast<uint8_t>((sig[top - pos] - '0') * 10);
            ++pos;
        }
        for (; pos < top; pos += 2)
            pairs[idx++] = static_cast<uint8_t>((sig[top - pos] - '0') + 10 * (sig[top - pos - 1] - '0'));
        if (pos == top) pairs[idx] = static_cast<uint8_t>(sig[0] - '0');
    }
    store(out, pairs, npairs, static_cast<int>(base_pair + AP_EXP_BIAS), neg, p);
    return invalid(out) ? 0 : 1;
}

int _s_to_num(const char* text, size_t length, ap* out, int d, size_t* consumed) {
    return s_to_num(text, length, out, pairs_for_digits(d), consumed);
}

int numtos2(const ap* value, char* buffer, int width, int scale) {
    if (width < 1) return 0;
    if (invalid(value)) {
        buffer[0] = '?';
        buffer[1] = '\0';
        return 1;
    }
    const int n = len(value);
    if (n == 0) {
        int k = 0;
        buffer[k++] = '0';
        if (scale > 0 && width >= 2) {
            buffer[k++] = '.';
            const int z = scale < width - 2 ? scale : width - 2;
            memset(buffer + k, '0', static_cast<size_t>(z));
            k += z;
        }
        buffer[k] = '\0';
        return k;
    }
    const ap* d = digits(value);
    // The significant decimal digits, top first.
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char sig[2 * AP_MAX_DIGITS];
    int D = 0;
    for (int i = n - 1; i >= 0; --i) {
        // A damaged digit above 99 shows as its tens and units, as the division did.
        if (d[i] < 100) {
            memcpy(sig + D, kPairs + 2 * d[i], 2);
        } else {
            sig[D] = static_cast<char>('0' + d[i] / 10);
            sig[D + 1] = static_cast<char>('0' + d[i] % 10);
        }
        D += 2;
    }
    const char* s = sig;
    if (d[n - 1] < 10) ++s, --D;
    const bool low_ten = d[0] % 10 == 0;
    if (low_ten) --D;
    const long E = 2L * (expo(value) - AP_EXP_BIAS) + (low_ten ? 1 : 0);
    const long I = E + D;
    const int neg = negative(value) ? 1 : 0;
    const long ip = I > 0 ? I : 0;

    if (ip + neg <= width) {
        long F = scale > 0 ? scale : (E < 0 ? -E : 0);
        if (ip + neg + 1 + F > width) F = width - 1 - (ip + neg);
        if (F < 0) F = 0;
        // A text without a single digit ("" or "-") would not be a number.
        if (ip == 0 && F == 0) return 0;
        char* o = buffer;
        if (neg) *o++ = '-';
        // Digits of s where they reach, zeros elsewhere.
        auto span = [&](long from, long count) {
            long lead = from < 0 ? (-from < count ? -from : count) : 0;
            memset(o, '0', static_cast<size_t>(lead));
            o += lead;
            long t = from + lead, left = count - lead;
            long have = t < D ? D - t : 0;
            if (have > left) have = left;
            if (have > 0) {
                memcpy(o, s + t, static_cast<size_t>(have));
                o += have;
                left -= have;
            }
            memset(o, '0', static_cast<size_t>(left));
            o += left;
        };
        span(0, ip);
        if (F > 0) {
            *o++ = '.';
            span(I, F);  // the digit at position -f is s[I + f - 1]
        }
        *o = '\0';
        return static_cast<int>(o - buffer);
    }
    if (width < 9) return 0;
    char* o = buffer;
    if (neg) *o++ = '-';
    *o++ = s[0];
    const int more = D - 1 < width - 8 ? D - 1 : width - 8;
    if (more > 0) {
        *o++ = '.';
        memcpy(o, s + 1, static_cast<size_t>(more));
        o += more;
    }
    *o++ = 'E';
    i32toa(static_cast<int32_t>(I - 1), o, 10);
    o += strlen(o);
    return static_cast<int>(o - buffer);
}

int numtos(const ap* value, char* buffer, int width) {
    return numtos2(value, buffer, width, 0);
}
