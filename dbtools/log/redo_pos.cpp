#include "dbtools/log/redo_pos.h"

#include <charconv>
#include <cstring>

#include "utils/text/ut_str.h"

namespace {

// Digits of v in the base, most significant first, into out (room for 64); returns the count.
int digits(uint64_t v, unsigned base, char* out) {
    // Decimal is the common case (a comment header per statement of a translation): a division by
    // a constant is much cheaper than one by a variable base.
    if (base == 10) return int(std::to_chars(out, out + 64, v).ptr - out);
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

// "0" + body, padded on the left with "0" to at least 10 characters.
bool finish(const char* body, int n, char* buffer, uint64_t size) {
    int pad = n + 1 < 10 ? 10 - (n + 1) : 0;
    // The common case, the whole text fits: written in place (a comment header per statement).
    if (uint64_t(pad) + 1 + uint64_t(n) < size) {
        memset(buffer, '0', size_t(pad) + 1);
        memcpy(buffer + pad + 1, body, size_t(n));
        buffer[pad + 1 + n] = '\0';
        return true;
    }
    char text[160];
    int k = 0;
    for (int i = 0; i < pad + 1; ++i) text[k++] = '0';
    for (int i = 0; i < n; ++i) text[k++] = body[i];
    text[k] = '\0';
    return ut_strcpy(buffer, static_cast<size_t>(size), text);
}

}  // namespace

bool RedoPosToString(uint64_t pos, char* buffer, uint64_t size) {
    char body[64];
    int n = digits(pos, 10, body);
    return finish(body, n, buffer, size);
}

bool RedoPosCustomString(uint64_t pos, char* buffer, uint64_t size, const a_redo_pos_format* format) {
    if (!format) return RedoPosToString(pos, buffer, size);
    if (format->relative && format->base_offset != REDO_POS_NONE) pos -= format->base_offset;
    const unsigned base = format->hexadecimal ? 16 : 10;
    char body[140];
    int n;
    if (format->pages && format->page_size != 0) {
        n = digits(pos / format->page_size, base, body);
        body[n++] = ':';
        char off[64];
        int m = digits(pos % format->page_size, base, off);
        for (int i = m; i < 4; ++i) body[n++] = '0';
        for (int i = 0; i < m; ++i) body[n++] = off[i];
    } else {
        n = digits(pos, base, body);
    }
    return finish(body, n, buffer, size);
}

uint64_t StringToRedoPos(const char* text) {
    if (!text) return 0;
    uint64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        // value * 10 + digit, modulo 2^64: a wrap shows as a smaller value (or overflow of *10).
        uint64_t next;
        if (__builtin_mul_overflow(value, 10u, &next) ||
            __builtin_add_overflow(next, uint64_t(*p - '0'), &next))
            return 0;
        if (next < value) return 0;
        value = next;
    }
    return value;
}
