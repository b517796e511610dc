/*
 * Turns configuration text into flags, byte counts, durations and percentages. ParseMemoryValue,
 * ParseTimeValue and ParsePercentValue share read_decimal: they test its sign and overflow marks
 * before using the number, then judge the text at its end pointer. knumber and
 * ParseTimeValue_MultiFormat walk the characters themselves because they accept hexadecimal digits
 * or several groups, while ParseBigMemoryValue relies on strtou64 and errno. The k, m and g units
 * go through unit_shift, and the number is checked against the shift before it is applied.
 */
#include "utils/config/value_parse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/text/ascii.h"
#include "utils/text/numtext.h"

namespace {

// No yes word is the beginning of a no word or the reverse, so the order of the two searches
// cannot change an answer. A new word that breaks this would make the order matter.
const char* const kYesWords[] = {"yes", "on", "1", "true", "y", "t"};
const char* const kNoWords[] = {"no", "off", "0", "false", "n", "f"};

bool matches(const char* text, const char* word, unsigned whole) {
    size_t n = std::strlen(word);
    if (ascii::ncompare_nocase(text, word, n) != 0) return false;
    // text[n] is read only after n characters matched, so it is at most the terminator. Without
    // whole, "one" matches "on".
    return !whole || text[n] == '\0';
}

// An unsigned decimal number read the way strtoul reads one (leading white space, an optional
// sign; no digits: 0 and *end = text), except that a minus sign or a value beyond 64 bits is
// reported instead of wrapped.
struct a_decimal {
    uint64_t value = 0;
    const char* end = nullptr;
    bool negative = false;
    bool overflow = false;
};

a_decimal read_decimal(const char* text) {
    a_decimal d;
    const char* p = text;
    while (ascii::is_space(*p)) ++p;
    if (*p == '+' || *p == '-') {
        d.negative = *p == '-';
        ++p;
    }
    if (!ascii::is_digit(*p)) {
        d.end = text;
        // A sign without digits is no number at all, so the mark is cleared and end goes back to
        // the start, before any white space.
        d.negative = false;
        return d;
    }
    for (; ascii::is_digit(*p); ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests whether value * 10 + digit would pass the 64-bit maximum 18446744073709551615:
        // after 1844674407370955161 a 5 still fits and a 6 does not. The loop goes on so that end
        // lands after the digits, but value is then meaningless and callers must check overflow
        // first.
        if (d.value > (UINT64_MAX - digit) / 10) d.overflow = true;
        d.value = d.value * 10 + digit;
    }
    d.end = p;
    return d;
}

// Shift of a unit letter k/m/g (either case), or -1.
int unit_shift(char c) {
    switch (c) {
        case 'k':
        case 'K':
            return 10;
        case 'm':
        case 'M':
            return 20;
        case 'g':
        case 'G':
            return 30;
        default:
            return -1;
    }
}

}  // namespace

int ParseYesNo(const char* text, uint32_t* flag, unsigned whole) {
    if (!text) return 0;
    for (const char* w : kYesWords)
        if (matches(text, w, whole)) {
            *flag = 1;
            return 1;
        }
    for (const char* w : kNoWords)
        if (matches(text, w, whole)) {
            *flag = 0;
            return 1;
        }
    return 0;
}

int IsOstraOptionValueTrue(const char* text) {
    if (!text) return 0;
    // The short forms "y" and "t" are not accepted here, unlike in ParseYesNo; "1" is covered by
    // the number test below.
    if (ascii::compare_nocase(text, "yes") == 0 || ascii::compare_nocase(text, "on") == 0 ||
        ascii::compare_nocase(text, "true") == 0)
        return 1;
    // Any positive number means true, also one beyond 32 bits (a cut to 32 bits could turn it
    // into 0 or a negative value).
    return std::strtol(text, nullptr, 10) > 0;
}

int knumber(const char* text, uint64_t* value, uint64_t base, int suffixes, int strict, const char** end) {
    *value = 0;
    // Null succeeds with 0, whereas blank text fails below; *end is not written for null.
    if (!text) return 1;
    const char* p = text;
    while (ascii::is_space(*p)) ++p;
    if (*p == '\0') {
        if (end) *end = p;
        return 0;
    }
    bool hex = false;
    if (p[0] == '0' && p[1] == 'x') {
        if (ascii::hex_value(p[2]) < 0) return 0;
        hex = true;
        p += 2;
    } else if (!ascii::is_digit(*p)) {
        return 0;
    }
    uint64_t v = 0;
    for (;; ++p) {
        char c = *p;
        if (c == '\0') {
            if (end) *end = p;
            *value = v;
            return 1;
        }
        // Suffixes are tested before digits. This is unambiguous even in hexadecimal, as k, m, g
        // and p are not hex digits: 0xffk is 255 * 1024 = 261120.
        int shift = suffixes ? unit_shift(c) : -1;
        if (shift >= 0) {
            if (v > (UINT64_MAX >> shift)) return 0;
            v <<= shift;
            *value = v;
            if (end) *end = p + 1;
            // Text after a suffix fails even without strict: "4kb" stores 4096, points end at the
            // b and returns 0.
            return p[1] == '\0';
        }
        // A base of 0 turns percentages off, and p or % is then an ordinary foreign character.
        // Otherwise 50% of 1001 gives 500, rounded down.
        if (base != 0 && (c == 'p' || c == 'P' || c == '%')) {
            if (v > 100) return 0;
            // base * v / 100 always fits (v <= 100) but the product may not.
            v = static_cast<uint64_t>(static_cast<unsigned __int128>(base) * v / 100);
            *value = v;
            if (end) *end = p + 1;
            return p[1] == '\0';
        }
        int digit = hex ? ascii::hex_value(c) : (ascii::is_digit(c) ? c - '0' : -1);
        if (digit < 0) {
            if (end) *end = p;
            *value = v;
            return strict ? 0 : 1;
        }
        unsigned radix = hex ? 16 : 10;
        // On overflow *value keeps the last number that fitted.
        if (v > (UINT64_MAX - static_cast<unsigned>(digit)) / radix) return 0;
        v = v * radix + static_cast<unsigned>(digit);
        *value = v;
    }
}

int ParseMemoryValue(const char* text, uint32_t* bytes) {
    if (!text) return 0;
    a_decimal d = read_decimal(text);
    // 4294967295 itself is refused too, so the largest plain count is 4294967294.
    if (d.negative || d.overflow || d.value >= 4294967295u) return 0;
    const char* rest = d.end;
    uint64_t v = d.value;
    if (*rest == '\0') {
        *bytes = static_cast<uint32_t>(v);
        return 1;
    }
    if (rest[1] != '\0') return 0;
    int shift = unit_shift(*rest);
    // The limits are the largest counts whose shifted result fits 32 bits: 4194303k is 4294966272,
    // one more would be 2^32. An unknown unit falls to the last limit but is refused by its
    // negative shift.
    uint64_t limit = shift == 10 ? 4194303u : shift == 20 ? 4095u : 3u;
    if (shift < 0 || v > limit) return 0;
    *bytes = static_cast<uint32_t>(v << shift);
    return 1;
}

int ParseBigMemoryValue(const char* text, uint64_t* bytes) {
    if (!text) return 0;
    char* end = nullptr;
    int saved = errno;
    // Cleared so that an error left by an earlier call is not taken for one of this conversion;
    // the caller's errno is put back afterwards.
    errno = 0;
    uint64_t v = strtou64(text, &end, 10);
    bool failed = errno != 0;
    errno = saved;
    if (failed) return 0;
    const char* rest = end;
    if (*rest == '\0') {
        *bytes = v;
        return 1;
    }
    if (rest[1] != '\0') return 0;
    int shift = unit_shift(*rest);
    // The sign test must come first, since a shift of -1 would make 64 - shift exceed the width of
    // the type. For k the number must stay below 2^54.
    if (shift < 0 || v >= (uint64_t{1} << (64 - shift))) return 0;
    *bytes = v << shift;
    return 1;
}

int ParseTimeValue(const char* text, uint32_t* seconds) {
    if (!text) return 0;
    a_decimal d = read_decimal(text);
    if (d.negative || d.overflow || d.value > UINT32_MAX) return 0;
    uint64_t factor;
    switch (*d.end) {
        case 's':
        case 'S':
            factor = 1;
            break;
        case '\0':
        case 'm':
        case 'M':
            factor = 60;
            break;
        case 'h':
        case 'H':
            factor = 3600;
            break;
        case 'd':
        case 'D':
            factor = 86400;
            break;
        default:
            *seconds = static_cast<uint32_t>(d.value);
            return 0;
    }
    // The number is at most 32 bits wide, so the product cannot overflow 64 bits and can be
    // checked afterwards: 49710d fits, 49711d does not.
    uint64_t total = d.value * factor;
    if (total > UINT32_MAX) return 0;
    *seconds = static_cast<uint32_t>(total);
    return 1;
}

// Adds up groups in whatever order they come: 1d2h30m10s is 86400 + 7200 + 1800 + 10 = 95410.
// White space and signs are not accepted.
int ParseTimeValue_MultiFormat(const char* text, uint32_t* seconds) {
    if (!text) return 0;
    uint64_t total = 0, pending = 0;
    for (const char* p = text;; ++p) {
        char c = *p;
        uint64_t factor = 0;
        if (c >= '0' && c <= '9') {
            pending = pending * 10 + static_cast<unsigned>(c - '0');
            // Checked at each digit, so neither pending nor its product with a factor can overflow
            // 64 bits.
            if (pending > UINT32_MAX) return 0;
            continue;
        }
        switch (c) {
            case '\0':
                // The terminator acts as a minutes unit: "1h30" gives 3600 + 1800 = 5400, and
                // after "1h" nothing is pending, so it adds 0.
                factor = 60;
                break;
            case 'd':
            case 'D':
                factor = 86400;
                break;
            case 'h':
            case 'H':
                factor = 3600;
                break;
            case 'm':
            case 'M':
                factor = 60;
                break;
            case 's':
            case 'S':
                factor = 1;
                break;
            default: {
                // The partial result adds the pending number unscaled: "1h5x" stores 3605 and
                // fails.
                uint64_t partial = total + pending;
                *seconds = partial > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(partial);
                return 0;
            }
        }
        total += pending * factor;
        pending = 0;
        if (total > UINT32_MAX) return 0;
        if (c == '\0') {
            *seconds = static_cast<uint32_t>(total);
            return 1;
        }
    }
}

int ParsePercentValue(const char* text, uint32_t* value) {
    if (!text) return 0;
    a_decimal d = read_decimal(text);
    if (d.negative || d.overflow || d.value > UINT32_MAX) return 0;
    *value = static_cast<uint32_t>(d.value);
    // The number is stored before the suffix is judged and is not limited to 100, so "250p"
    // succeeds with 250. Unlike knumber, "%" is refused here.
    return (d.end[0] == 'p' || d.end[0] == 'P') && d.end[1] == '\0';
}
