// General-notation text of a double within a width: the fixed form when it keeps at least as
// many significant digits as the exponent form would, else the exponent form.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "utils/text/numtext.h"

namespace {

constexpr int kDigits = 18;  // room for the digits of any double

// The digits are kept as their characters: the texts are made of them as they stand.
struct Digits {
    char d[kDigits];
    int count;    // significant digits (no trailing zeros)
    long long x;  // value = 0.d1d2d3... * 10^x
};

// Value is finite and positive. The digits are the shortest that read back as the same
// double (at most 17). Scaling by powers of ten in floating point would drift by a few units
// in the last place and show that drift as trailing digits.
Digits decompose(double v) {
    char text[40];
    auto res = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
    // "d[.ddd]e[+-]xx": the exponent is the last few characters.
    const char* e = res.ptr;
    while (e > text && e[-1] != 'e') --e;
    const char* mantissa_end = e > text ? e - 1 : res.ptr;
    Digits r;
    // The first digit, then the ones after the point (at most 16).
    r.d[0] = text[0];
    int n = 1;
    if (mantissa_end - text > 2 && text[1] == '.') {
        const long long more = mantissa_end - text - 2;
        n += static_cast<int>(more < kDigits - 1 ? more : kDigits - 1);
        std::memcpy(r.d + 1, text + 2, static_cast<size_t>(n - 1));
    }
    long long exponent = 0;
    bool negative = false;
    if (e > text) {
        const char* p = e;
        negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        for (; p < res.ptr; ++p) exponent = exponent * 10 + (*p - '0');
    }
    r.x = (negative ? -exponent : exponent) + 1;
    r.count = n;
    while (r.count > 1 && r.d[r.count - 1] == '0') --r.count;
    return r;
}

// Keeps n digits, rounding half up on the next one. A carry out of all nines leaves "1" and
// raises x. Trailing zeros are dropped afterwards.
void round_to(Digits& g, int n) {
    if (n < g.count) {
        bool up = g.d[n] >= '5';
        g.count = n;
        if (up) {
            int i = n - 1;
            while (i >= 0 && g.d[i] == '9') g.d[i--] = '0';
            if (i < 0) {
                g.d[0] = '1';
                g.count = 1;
                g.x += 1;
            } else {
                g.d[i]++;
            }
        }
    }
    while (g.count > 1 && g.d[g.count - 1] == '0') --g.count;
}

// "E" and the decimal exponent; returns its length.
int exponent_text(long long e, char* out) {
    int len = 0;
    out[len++] = 'E';
    if (e < 0) out[len++] = '-';
    unsigned long long m =
        e < 0 ? 0ULL - static_cast<unsigned long long>(e) : static_cast<unsigned long long>(e);
    // A double's exponent has at most three digits.
    if (m < 10) {
        out[len++] = static_cast<char>('0' + m);
    } else if (m < 100) {
        out[len++] = static_cast<char>('0' + m / 10);
        out[len++] = static_cast<char>('0' + m % 10);
    } else if (m < 1000) {
        out[len++] = static_cast<char>('0' + m / 100);
        out[len++] = static_cast<char>('0' + m / 10 % 10);
        out[len++] = static_cast<char>('0' + m % 10);
    } else {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m);
        while (n) out[len++] = tmp[--n];
    }
    return len;
}

size_t format_positive(char* buf, long long w, double v) {
    // Infinite; a test without arithmetic, as a division of a subnormal value takes the processor
    // a hundred times longer than of a normal one.
    if (std::isinf(v)) return 0;
    Digits g = decompose(v);
    const int s = g.count;
    const long long x = g.x;

    long long fixed = 0;
    if (w >= x) {
        long long cap = x < 0 ? (x + w - 1 > 0 ? x + w - 1 : 0) : (x == w ? w : w - 1);
        fixed = cap < s ? cap : s;
    }

    char etext[24];
    const int elen = exponent_text(x - 1, etext);
    long long expo = w - elen - 1;
    if (expo > s) expo = s;
    if (expo > 0 && expo < s) {
        // Count what the exponent form would keep after its own rounding.
        const char stop = g.d[expo] >= '5' ? '9' : '0';
        long long k = expo;
        while (k > 0 && g.d[k - 1] == stop) --k;
        expo = k < 1 ? 1 : k;
    }

    size_t n = 0;
    if (fixed >= expo) {
        if (fixed == 0) return 0;
        round_to(g, static_cast<int>(fixed));
        if (g.x > w) return 0;
        if (g.x <= 0) {
            buf[n++] = '.';
            for (long long i = 0; i < -g.x; ++i) buf[n++] = '0';
            for (int i = 0; i < g.count; ++i) buf[n++] = g.d[i];
        } else {
            for (long long i = 0; i < g.x; ++i) buf[n++] = i < g.count ? g.d[i] : '0';
            if (g.count > g.x) {
                buf[n++] = '.';
                for (int i = static_cast<int>(g.x); i < g.count; ++i) buf[n++] = g.d[i];
            }
        }
        return n;
    }

    int len = elen;
    long long room = w - len - 1;
    if (room < 1) return 0;
    if (s > room) {
        const long long before = g.x;
        round_to(g, static_cast<int>(room));
        if (g.x != before) {  // all nines: one more in the exponent, whose text may grow
            len = exponent_text(g.x - 1, etext);
            room = w - len - 1;
            if (room < 1) return 0;
        }
    }
    buf[n++] = g.d[0];
    buf[n++] = '.';
    for (int i = 1; i < g.count; ++i) buf[n++] = g.d[i];
    for (int i = 0; i < len; ++i) buf[n++] = etext[i];
    return n;
}

}  // namespace

size_t gfmt(char* buffer, size_t width, double value) {
    if (width == 0) return 0;
    if (value == 0.0) {
        buffer[0] = '0';
        return 1;
    }
    if (value != value) return 0;  // not a number: nothing sensible to show
    // Every double's longest text is a few hundred characters, so widths beyond that all act
    // alike; the clamp keeps the arithmetic in range.
    const long long w = width > (1u << 30) ? (1LL << 30) : static_cast<long long>(width);
    if (value < 0) {
        if (w == 1) return 0;
        size_t n = format_positive(buffer + 1, w - 1, -value);
        if (n == 0) return 0;
        buffer[0] = '-';
        return n + 1;
    }
    return format_positive(buffer, w, value);
}
