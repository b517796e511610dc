#include "dbtools/log/redo_pos.h"

#include <charconv>
#include <cstring>

#include "utils/text/ut_str.h"

namespace {

// Digits of v in the base, most significant first, into out (room for 20); returns the count.
int digits(uint64_t v, unsigned base, char* out) {
    // A division by a constant is much cheaper than one by a variable base.
    if (base == 10) return int(std::to_chars(out, out + 20, v).ptr - out);
    static const char kDigits[] = "0123456789ABCDEF";
    char tmp[64];
    int n = 0;
    do {
        tmp[n++] = kDigits[v % base];
        v /= base;
    } while (v);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// "0" + body, padded on the left with "0" to at least 10 characters, into out; returns the length.
size_t finish(const char* body, int n, char* out) {
    const int pad = n + 1 < 10 ? 10 - (n + 1) : 0;
    memset(out, '0', size_t(pad) + 1);
    memcpy(out + pad + 1, body, size_t(n));
    return size_t(pad + 1 + n);
}

// The plain decimal form, the one a translation writes in every comment header: two digits a step
// from the end of a run of zeros, then a copy of fixed size.
size_t decimal_text(uint64_t v, char* out) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    if (v < 1000000000) {
        // Below 10^9 the text is always "0" and nine digits: no length to find, 32-bit divisions.
        uint32_t x = uint32_t(v);
        out[0] = '0';
        out[1] = char('0' + x / 100000000);
        x %= 100000000;
        const uint32_t high = x / 10000, low = x % 10000;
        memcpy(out + 2, kPairs + (high / 100) * 2, 2);
        memcpy(out + 4, kPairs + (high % 100) * 2, 2);
        memcpy(out + 6, kPairs + (low / 100) * 2, 2);
        memcpy(out + 8, kPairs + (low % 100) * 2, 2);
        return 10;
    }
    char tmp[56];
    memset(tmp, '0', sizeof tmp);
    char* const end = tmp + 32;
    char* p = end;
    while (v >= 100) {
        p -= 2;
        memcpy(p, kPairs + (v % 100) * 2, 2);
        v /= 100;
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, kPairs + v * 2, 2);
    } else {
        *--p = char('0' + v);
    }
    const size_t n = size_t(end - p);
    const size_t length = n + 1 < 10 ? 10 : n + 1;
    static_assert(kRedoPosTextMax >= 24, "the copy below is of 24 bytes");
    memcpy(out, end - length, 24);
    return length;
}

bool cut_copy(const char* text, size_t n, char* buffer, uint64_t size) {
    if (n < size) {
        memcpy(buffer, text, n);
        buffer[n] = '\0';
        return true;
    }
    char terminated[kRedoPosTextMax + 1];
    memcpy(terminated, text, n);
    terminated[n] = '\0';
    return ut_strcpy(buffer, static_cast<size_t>(size), terminated);
}

}  // namespace

bool RedoPosToString(uint64_t pos, char* buffer, uint64_t size) {
    char text[kRedoPosTextMax];
    return cut_copy(text, decimal_text(pos, text), buffer, size);
}

size_t RedoPosCustomText(uint64_t pos, char* out, const a_redo_pos_format* format) {
    if (!format) return decimal_text(pos, out);
    if (format->relative && format->base_offset != REDO_POS_NONE) pos -= format->base_offset;
    const unsigned base = format->hexadecimal ? 16 : 10;
    if (base == 10 && !(format->pages && format->page_size != 0)) return decimal_text(pos, out);
    char body[kRedoPosTextMax];
    int n;
    if (format->pages && format->page_size != 0) {
        n = digits(pos / format->page_size, base, body);
        body[n++] = ':';
        char off[24];
        int m = digits(pos % format->page_size, base, off);
        for (int i = m; i < 4; ++i) body[n++] = '0';
        for (int i = 0; i < m; ++i) body[n++] = off[i];
    } else {
        n = digits(pos, base, body);
    }
    return finish(body, n, out);
}

bool RedoPosCustomString(uint64_t pos, char* buffer, uint64_t size, const a_redo_pos_format* format) {
    char text[kRedoPosTextMax];
    return cut_copy(text, RedoPosCustomText(pos, text, format), buffer, size);
}

uint64_t StringToRedoPos(const char* text) {
    if (!text) return 0;
    uint64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        // Any value past 2^64 - 1 gives 0: some wraps modulo 2^64 come out larger, not smaller.
        uint64_t next;
        if (__builtin_mul_overflow(value, 10u, &next) ||
            __builtin_add_overflow(next, uint64_t(*p - '0'), &next))
            return 0;
        value = next;
    }
    return value;
}

bool ParseRedoPos(const char* text, uint64_t* out) {
    if (text == nullptr || *text == 0) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    // StringToRedoPos gives 0 for a value past 2^64 - 1: a text of digits that is not all zeros.
    const uint64_t value = StringToRedoPos(text);
    if (value == REDO_POS_NONE) return false;
    if (value == 0 && text[std::strspn(text, "0")] != 0) return false;
    *out = value;
    return true;
}
