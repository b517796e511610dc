// The decimal form itself: normalisation, comparison, negation, and the two text conversions.
#include "utils/decimal/ap.h"
#include "utils/text/numtext.h"

#include <cstring>

#include "utils/decimal/ap_internal.h"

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
    memmove(out + 2, d + lo, static_cast<size_t>(count));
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

    // Significant digits, top first; more than an `ap` can hold would be truncated anyway.
    constexpr int kKeep = 2 * AP_MAX_DIGITS + 4;
    uint8_t sig[kKeep];
    int m = 0;
    bool any_digit = false, seen_sig = false;
    long top = 0;  // decimal position of sig[0]
    long int_run = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint8_t c = static_cast<uint8_t>(text[i] - '0');
        any_digit = true;
        if (seen_sig) {
            if (m < kKeep) sig[m++] = c;
            ++int_run;
        } else if (c != 0) {
            seen_sig = true;
            sig[m++] = c;
            int_run = 1;
        }
    }
    if (seen_sig) top = int_run - 1;
    if (i < length && text[i] == '.') {
        const size_t point = i;
        long frac = 0;
        for (++i; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
            const uint8_t c = static_cast<uint8_t>(text[i] - '0');
            any_digit = true;
            ++frac;
            if (seen_sig) {
                if (m < kKeep) sig[m++] = c;
            } else if (c != 0) {
                seen_sig = true;
                sig[m++] = c;
                top = -frac;
            }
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
    while (sig[m - 1] == 0) --m;
    top += exp10;
    long low = top - (m - 1);
    // Keep what fits p pairs and the lowest representable weight 100^-63.
    long keep_low = 2 * (floordiv2(top) - p + 1);
    if (keep_low < low) keep_low = low;
    if (keep_low < -126) keep_low = -126;
    if (keep_low > top) {
        set_zero(out);
        return 1;
    }
    m = static_cast<int>(top - keep_low + 1);
    while (sig[m - 1] == 0) --m;
    low = top - (m - 1);
    const long base_pair = floordiv2(low);
    if (base_pair + AP_EXP_BIAS > kMaxExp) {
        set_invalid(out);
        return 0;
    }
    uint8_t pairs[AP_MAX_DIGITS + 2];
    const int npairs = static_cast<int>(floordiv2(top) - base_pair + 1);
    memset(pairs, 0, static_cast<size_t>(npairs));
    for (long pos = low; pos <= top; ++pos) {
        const long idx = floordiv2(pos) - base_pair;
        const uint8_t c = sig[top - pos];
        pairs[idx] = static_cast<uint8_t>(pairs[idx] + ((pos & 1) ? c * 10 : c));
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
    char sig[2 * AP_MAX_DIGITS];
    int D = 0;
    for (int i = n - 1; i >= 0; --i) {
        sig[D++] = static_cast<char>('0' + d[i] / 10);
        sig[D++] = static_cast<char>('0' + d[i] % 10);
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
        for (long t = 0; t < ip; ++t) *o++ = t < D ? s[t] : '0';
        if (F > 0) {
            *o++ = '.';
            for (long f = 1; f <= F; ++f) {
                const long t = I + f - 1;  // index into s of the digit at position -f
                *o++ = (t >= 0 && t < D) ? s[t] : '0';
            }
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
