/*
 * Converts integers to text and back through shared 64-bit helpers; the public functions only fix
 * the width, by passing a bit pattern or the limits of their type. Writing settles the sign first,
 * then produces digits. Reading takes the sign first, then read_magnitude picks the radix, gathers
 * digits and reports trouble through a local code, which its callers turn into errno and, for
 * signed types, a clamped result.
 */
#include "utils/text/numtext.h"

#include <cerrno>
#include <climits>

#include "utils/text/ascii.h"

namespace {

const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

inline bool radix_ok(int radix) {
    return radix >= 2 && radix <= 36;
}

// Digits come out lowest first; they are reversed into place.
char* unsigned_to_text(uint64_t value, char* buffer, int radix) {
    if (!radix_ok(radix)) {
        buffer[0] = '\0';
        return buffer;
    }
    // Radix 2 needs the most digits, 64 for a full 64-bit value; the loops test at the end so that
    // zero still yields "0".
    char tmp[64];
    int n = 0;
    if (radix == 10) {  // the common case: division by a constant is cheap
        do {
            tmp[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
    } else if ((radix & (radix - 1)) == 0) {
        // A power-of-two radix needs no division: 16 gives shift 4 and mask 15, one digit per four
        // bits.
        const int shift = __builtin_ctz(static_cast<unsigned>(radix));
        const uint64_t mask = static_cast<uint64_t>(radix) - 1;
        do {
            tmp[n++] = kDigits[value & mask];
            value >>= shift;
        } while (value);
    } else {
        const uint64_t r = static_cast<uint64_t>(radix);
        do {
            tmp[n++] = kDigits[value % r];
            value /= r;
        } while (value);
    }
    for (int i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
    buffer[n] = '\0';
    return buffer;
}

char* signed_to_text(int64_t value, uint64_t pattern, char* buffer, int radix) {
    if (radix == 10 && value < 0) {
        buffer[0] = '-';
        // Negate in unsigned arithmetic so the most negative value has its magnitude.
        unsigned_to_text(0 - static_cast<uint64_t>(value), buffer + 1, radix);
        return buffer;
    }
    return unsigned_to_text(pattern, buffer, radix);
}

// Reads digits (after any sign) up to `max`. Returns the value; sets *err to EINVAL or ERANGE.
uint64_t read_magnitude(const char* text, const char* p, char** end, int radix, uint64_t max, int* err) {
    *err = 0;
    if (radix != 0 && !radix_ok(radix)) {
        *err = EINVAL;
        if (end) *end = const_cast<char*>(text);
        return 0;
    }
    if (radix == 0) {
        // Prefixes count only under radix 0; with an explicit 16, "0x1f" stops at the "x" and
        // gives 0.
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            radix = 16;
            p += 2;
        } else if (p[0] == '0') {
            radix = 8;
            p += 1;
        } else {
            radix = 10;
        }
    }
    const uint64_t r = static_cast<uint64_t>(radix);
    uint64_t value = 0;
    for (;; ++p) {
        unsigned d = static_cast<unsigned>(ascii::digit_value(*p));  // -1 beyond every radix
        if (d >= r) break;
        // Tested before multiplying, so value never wraps. With max 4294967295 in radix 10 and
        // value 429496729, digit 5 passes, but 6 lowers the quotient to 429496728 and is refused.
        if (value > (max - d) / r) {
            *err = ERANGE;
            value = max;
            break;  // end stays at the digit that did not fit
        }
        value = value * r + d;
    }
    if (end) *end = const_cast<char*>(p);
    return value;
}

uint64_t read_unsigned(const char* text, char** end, int radix, uint64_t max) {
    const char* p = text;
    if (*p == '+') ++p;
    int err;
    uint64_t v = read_magnitude(text, p, end, radix, max, &err);
    // Written only on failure, so a caller that looks for ERANGE must clear errno beforehand.
    if (err) errno = err;
    return v;
}

// limit: the largest positive value; the most negative value is -(limit + 1).
int64_t read_signed(const char* text, char** end, int radix, uint64_t unsigned_max, uint64_t limit) {
    const char* p = text;
    const bool negative = *p == '-';
    if (negative || *p == '+') ++p;
    int err;
    uint64_t v = read_magnitude(text, p, end, radix, unsigned_max, &err);
    if (err == EINVAL) {
        errno = EINVAL;
        return 0;
    }
    if (negative) {
        // The magnitude was checked only against the unsigned maximum, so the signed limit is
        // applied here: "-3000000000" fits 32 unsigned bits but exceeds 2147483648.
        if (err == ERANGE || v > limit + 1) {
            errno = ERANGE;
            // Subtracting 1 last avoids forming limit + 1 as a signed value, which int64_t cannot
            // hold for the 64-bit limit.
            return -static_cast<int64_t>(limit) - 1;
        }
        return static_cast<int64_t>(0 - v);  // wraps to the most negative value for limit + 1
    }
    if (err == ERANGE || v > limit) {
        errno = ERANGE;
        return static_cast<int64_t>(limit);
    }
    return static_cast<int64_t>(v);
}

}  // namespace

char* u32toa(uint32_t value, char* buffer, int radix) {
    return unsigned_to_text(value, buffer, radix);
}
char* u64toa(uint64_t value, char* buffer, int radix) {
    return unsigned_to_text(value, buffer, radix);
}
char* i32toa(int32_t value, char* buffer, int radix) {
    // Going through uint32_t keeps the pattern at 32 bits: -1 in radix 16 is eight "f" digits, not
    // sixteen.
    return signed_to_text(value, static_cast<uint32_t>(value), buffer, radix);
}
char* i64toa(int64_t value, char* buffer, int radix) {
    return signed_to_text(value, static_cast<uint64_t>(value), buffer, radix);
}

uint32_t strtou32(const char* text, char** end, int radix) {
    return static_cast<uint32_t>(read_unsigned(text, end, radix, UINT32_MAX));
}
uint64_t strtou64(const char* text, char** end, int radix) {
    return read_unsigned(text, end, radix, UINT64_MAX);
}
int32_t strtoi32(const char* text, char** end, int radix) {
    return static_cast<int32_t>(read_signed(text, end, radix, UINT32_MAX, INT32_MAX));
}
int64_t strtoi64(const char* text, char** end, int radix) {
    return read_signed(text, end, radix, UINT64_MAX, INT64_MAX);
}
