// The message formatter: numbered, typed placeholders filled into a bounded buffer.
// Three passes over the template: find the placeholders (the last occurrence of a number wins),
// take the arguments in number order (an unused number still takes its slot), then place.
#include <pthread.h>

#include <cstring>

#include "utils/locale/conv/charset_converter.h"
#include "utils/locale/langstring.h"
#include "utils/ut_mutex.h"

namespace {

enum : uint32_t {
    T_TEXT = 0,  // no spec: text
    T_S = 1,
    T_D = 2,
    T_C = 3,
    T_U = 4,
    T_LD = 5,
    T_LU = 6,
    T_LLD = 7,
    T_LLU = 8,
    T_X2 = 9,
    T_X4 = 10,
    T_X8 = 11,
    T_X16 = 12,
    T_AT = 13,
    T_UNUSED = 14,
};

// Specs of types 1 to 13, in the order they are tried.
const char* const kSpecs[14] = {nullptr, "!s!",   "!d!",  "!c!",  "!u!",  "!ld!",  "!lu!",
                                "!lld!", "!llu!", "!2x!", "!4x!", "!8x!", "!16x!", "!at!"};

const char kUnknownText[] = "???";

constexpr uint32_t kMaxMarks = 32;

struct a_param_table {
    // Every '%' the scan stops at and the template's length, so that placing need not look
    // for them again (when there are at most kMaxMarks).
    uint32_t marks;
    size_t mark[kMaxMarks];
    size_t length;
    uint32_t highest;
    size_t position[10];  // of the '%'
    uint32_t type[10];
    uint32_t spec_length[10];
    uint64_t value[10];  // a text pointer or the integer, as fetched
};

// Units before the next '%' or the end.
inline size_t ordinary_run(const char* p) {
    return static_cast<size_t>(strchrnul(p, '%') - p);
}
inline size_t ordinary_run(const uint16_t* p) {
    size_t n = 0;
    while (p[n] && p[n] != '%') ++n;
    return n;
}

// Type of the placeholder type text at p (T_TEXT when none matches); *spec_length receives its length.
template <typename Unit>
uint32_t match_spec(const Unit* p, size_t* spec_length) {
    *spec_length = 0;
    if (p[0] != '!') return T_TEXT;
    for (uint32_t t = 1; t <= 13; ++t) {
        const char* s = kSpecs[t];
        size_t i = 0;
        while (s[i] && p[i] == static_cast<Unit>(static_cast<unsigned char>(s[i]))) ++i;
        if (s[i] == '\0') {
            *spec_length = i;
            return t;
        }
    }
    *spec_length = 0;
    return T_TEXT;
}

template <typename Unit>
void scan(const Unit* format, a_param_table* table) {
    table->highest = 0;
    table->marks = 0;
    for (int k = 0; k < 10; ++k) table->type[k] = T_UNUSED;
    size_t i = 0;
    for (; format[i]; ++i) {
        if (format[i] != '%') {
            i += ordinary_run(format + i) - 1;
            continue;
        }
        if (table->marks <= kMaxMarks) {
            if (table->marks < kMaxMarks) table->mark[table->marks] = i;
            ++table->marks;
        }
        Unit next = format[i + 1];
        if (next == '%') {
            ++i;
            continue;
        }
        if (next < '1' || next > '9') continue;
        uint32_t k = static_cast<uint32_t>(next - '0');
        size_t spec_length;
        table->type[k] = match_spec(format + i + 2, &spec_length);
        table->spec_length[k] = static_cast<uint32_t>(spec_length);
        table->position[k] = i;
        if (k > table->highest) table->highest = k;
    }
    table->length = i;
}

void fetch(a_param_table* table, va_list args) {
    for (uint32_t k = 1; k <= table->highest; ++k) {
        switch (table->type[k]) {
            case T_TEXT:
            case T_S:
            case T_AT: {
                const char* text = va_arg(args, const char*);
                table->value[k] = reinterpret_cast<uintptr_t>(text ? text : kUnknownText);
                break;
            }
            case T_D:
            case T_C:
            case T_U:
            case T_LD:
            case T_LU:
            case T_X2:
            case T_X4:
            case T_X8:
                table->value[k] = static_cast<uint32_t>(va_arg(args, int));
                break;
            case T_LLD:
            case T_LLU:
            case T_X16:
                table->value[k] = static_cast<uint64_t>(va_arg(args, long long));
                break;
            default:
                // Unknown to the template: every integer and pointer argument fills one slot.
                (void)va_arg(args, long long);
                table->value[k] = 0;
                break;
        }
    }
}

// Output of the placing pass: at most `limit` units, then a terminator. `needed` counts the units
// the whole result takes, so a caller can learn how large a buffer it needs.
template <typename Unit>
struct Out {
    Unit* buffer;
    size_t limit;
    size_t pos = 0;
    size_t needed = 0;
    bool closed = false;  // a value was cut: nothing after it is placed

    void put(Unit u) {
        if (pos < limit && !closed) buffer[pos++] = u;
        ++needed;
    }
    void put_run(const Unit* p, size_t n) {
        if (!closed && pos < limit) {
            size_t k = n < limit - pos ? n : limit - pos;
            memcpy(buffer + pos, p, k * sizeof(Unit));
            pos += k;
        }
        needed += n;
    }
};

// Decimal digits of m, with a minus sign when neg, ending just before end; returns the start.
char* decimal(uint64_t m, bool neg, char* end) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* p = end;
    while (m >= 100) {
        const unsigned r = static_cast<unsigned>(m % 100);
        m /= 100;
        p -= 2;
        p[0] = kPairs[2 * r];
        p[1] = kPairs[2 * r + 1];
    }
    if (m >= 10) {
        p -= 2;
        p[0] = kPairs[2 * m];
        p[1] = kPairs[2 * m + 1];
    } else {
        *--p = static_cast<char>('0' + m);
    }
    if (neg) *--p = '-';
    return p;
}

// The text of a number placeholder: [*start, end of text) in text[0..72).
void render_number(uint32_t type, uint64_t v, char* text, const char** start, size_t* length) {
    static const char kHex[] = "0123456789abcdef";
    int digits = 0;
    char* const end = text + 72;
    switch (type) {
        case T_D:
        case T_LD: {
            const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(v));
            *start =
                decimal(x < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(x)) : static_cast<uint64_t>(x),
                        x < 0, end);
            *length = static_cast<size_t>(end - *start);
            return;
        }
        case T_U:
        case T_LU:
            *start = decimal(static_cast<uint32_t>(v), false, end);
            *length = static_cast<size_t>(end - *start);
            return;
        case T_LLD: {
            const int64_t x = static_cast<int64_t>(v);
            *start = decimal(x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x), x < 0, end);
            *length = static_cast<size_t>(end - *start);
            return;
        }
        case T_LLU:
            *start = decimal(v, false, end);
            *length = static_cast<size_t>(end - *start);
            return;
        case T_X2:
            digits = 2;
            break;
        case T_X4:
            digits = 4;
            break;
        case T_X8:
            digits = 8;
            break;
        case T_X16:
            digits = 16;
            break;
        default:
            *start = text;
            *length = 0;
            return;
    }
    for (int i = 0; i < digits; ++i) text[i] = kHex[(v >> (4 * (digits - 1 - i))) & 0xF];
    *start = text;
    *length = static_cast<size_t>(digits);
}

bool converting(CharsetConverter* converter) {
    return converter && !converter->is_identity();
}

// Through the converter when one is to be used: true when that placed the text, or as much as
// there was room for.
template <typename Unit>
bool place_converted(Out<Unit>& out, const char* text, bool convert, CharsetConverter* converter,
                     a_ut_safe_pthread_mutex_t* lock) {
    if (!convert || !converting(converter)) return false;
    if (out.pos >= out.limit || out.closed) return true;
    size_t written = 0;
    int result;
    {
        UTMutexGuard g(lock ? *lock : nullptr);  // around one conversion when a lock is given
        // Into the room left before the last unit, which stays for the terminator.
        result = converter->ConvertNullTerm(reinterpret_cast<unsigned char*>(out.buffer + out.pos),
                                            (out.limit + 1 - out.pos) * sizeof(Unit), &written,
                                            reinterpret_cast<const unsigned char*>(text));
    }
    out.pos += written / sizeof(Unit);
    out.needed += written / sizeof(Unit);
    if (result == 1) out.closed = true;
    return true;
}

void place_text(Out<char>& out, const char* text, bool convert, CharsetConverter* converter,
                a_ut_safe_pthread_mutex_t* lock) {
    if (!place_converted(out, text, convert, converter, lock)) out.put_run(text, strlen(text));
}

void place_text(Out<uint16_t>& out, const char* text, bool convert, CharsetConverter* converter,
                a_ut_safe_pthread_mutex_t* lock) {
    if (place_converted(out, text, convert, converter, lock)) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned cp;
        // The text ends with its zero byte, which no sequence reaches past.
        size_t n = *p >= 0x80 ? utf8_wellformed(p, 4, &cp) : 0;
        if (n == 0) {
            out.put(*p++);
        } else if (cp < 0x10000) {
            out.put(static_cast<uint16_t>(cp));
            p += n;
        } else {
            if (out.pos + 2 > out.limit) {  // never half a surrogate pair
                out.closed = true;
                out.needed += 2;
            } else {
                out.put(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                out.put(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            }
            p += n;
        }
    }
}

// The placing pass. With `texts`, every used number takes its text from there (array form).
// The '%' at format[i]: a placeholder the table keeps for it, or the character itself ("%%"
// gives one). Returns the index after it.
template <typename Unit>
size_t place_mark(Out<Unit>& out, const Unit* format, size_t i, const a_param_table& table,
                  const char* const* texts, CharsetConverter* converter, a_ut_safe_pthread_mutex_t* lock);

template <typename Unit>
void place(Out<Unit>& out, const Unit* format, const a_param_table& table, const char* const* texts,
           CharsetConverter* converter, a_ut_safe_pthread_mutex_t* lock) {
    if (table.marks <= kMaxMarks) {
        size_t i = 0;
        for (uint32_t m = 0; m < table.marks; ++m) {
            out.put_run(format + i, table.mark[m] - i);
            i = place_mark(out, format, table.mark[m], table, texts, converter, lock);
        }
        out.put_run(format + i, table.length - i);
        return;
    }
    for (size_t i = 0; format[i];) {
        Unit c = format[i];
        if (c != '%') {
            size_t n = ordinary_run(format + i);
            out.put_run(format + i, n);
            i += n;
            continue;
        }
        i = place_mark(out, format, i, table, texts, converter, lock);
    }
}

template <typename Unit>
size_t place_mark(Out<Unit>& out, const Unit* format, size_t i, const a_param_table& table,
                  const char* const* texts, CharsetConverter* converter, a_ut_safe_pthread_mutex_t* lock) {
    {
        Unit c = format[i];
        Unit next = format[i + 1];
        if (next >= '1' && next <= '9') {
            uint32_t k = static_cast<uint32_t>(next - '0');
            if (table.type[k] != T_UNUSED && table.position[k] == i) {
                uint32_t type = table.type[k];
                size_t spec_length = table.spec_length[k];
                if (texts) {
                    const char* text = texts[k] ? texts[k] : kUnknownText;
                    place_text(out, text, type != T_AT, converter, lock);
                } else if (type == T_TEXT || type == T_S || type == T_AT) {
                    place_text(out, reinterpret_cast<const char*>(static_cast<uintptr_t>(table.value[k])),
                               type != T_AT, converter, lock);
                } else if (type == T_C) {
                    if (static_cast<uint8_t>(table.value[k]) != 0)
                        out.put(static_cast<uint8_t>(table.value[k]));
                } else {
                    char digits[72];
                    const char* text;
                    size_t length;
                    render_number(type, table.value[k], digits, &text, &length);
                    for (size_t d = 0; d < length; ++d)
                        out.put(static_cast<Unit>(static_cast<unsigned char>(text[d])));
                }
                return i + 2 + spec_length;
            }
        }
        out.put(c);
        ++i;
        if (next == '%') ++i;  // "%%" gives "%"
        return i;
    }
}

template <typename Unit>
size_t finish(Out<Unit>& out) {
    out.buffer[out.pos] = 0;
    return out.pos;
}

// The format's parameters with the arguments they number, read from a copy of the list.
template <typename Unit>
void scan_and_fetch(const Unit* format, va_list args, a_param_table* table) {
    scan(format, table);
    if (table->highest >= 1) {
        va_list copy;
        va_copy(copy, args);
        fetch(table, copy);
        va_end(copy);
    }
}

// The array form's texts by number: texts[k] for number k (index 0 unused).
void array_texts(const char* const* args, uint32_t highest, const char* texts[10]) {
    for (uint32_t k = 0; k < 10; ++k) texts[k] = nullptr;
    if (!args) return;
    for (uint32_t k = 1; k <= highest; ++k) texts[k] = args[k - 1];
}

}  // namespace

size_t UTLangStringBase::VFormatMiscStr(char* buffer, size_t size, const char* format, va_list args,
                                        CharsetConverter* converter, a_ut_safe_pthread_mutex_t* lock) {
    if (!buffer || size == 0) return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    a_param_table table;
    scan_and_fetch(format, args, &table);
    Out<char> out{buffer, size - 1};
    place(out, format, table, nullptr, converter, lock);
    return finish(out);
}

size_t UTLangStringBase::VFormatMiscStrMeasured(char* buffer, size_t size, const char* format, va_list args,
                                                size_t* full_length) {
    if (full_length) *full_length = 0;
    if (!buffer || size == 0 || !format) {
        if (buffer && size) buffer[0] = '\0';
        return 0;
    }
    a_param_table table;
    scan_and_fetch(format, args, &table);
    Out<char> out{buffer, size - 1};
    place(out, format, table, nullptr, nullptr, nullptr);
    if (full_length) *full_length = out.needed;
    return finish(out);
}

size_t UTLangStringBase::FormatMiscStr(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = VFormatMiscStr(buffer, size, format, args, nullptr, nullptr);
    va_end(args);
    return n;
}

size_t UTLangStringBase::ArrayFormatMiscStr(char* buffer, size_t size, const char* format,
                                            const char* const* args, CharsetConverter* converter,
                                            a_ut_safe_pthread_mutex_t* lock) {
    if (!buffer || size == 0) return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    a_param_table table;
    scan(format, &table);
    const char* texts[10];
    array_texts(args, table.highest, texts);
    Out<char> out{buffer, size - 1};
    place(out, format, table, texts, converter, lock);
    return finish(out);
}

size_t UTLangStringBase::SQLFormatMiscStr(char* buffer, size_t size, const char* format, const char* packed,
                                          size_t length, CharsetConverter* converter,
                                          a_ut_safe_pthread_mutex_t* lock) {
    const char* texts[10] = {};
    // A last text that runs to the end of the run without a terminator is copied (cut) so that
    // nothing past the run is read.
    char tail[256];
    size_t count = 0;
    size_t start = 0;
    while (packed && start < length && count < 10) {
        const void* z = memchr(packed + start, '\0', length - start);
        if (z) {
            texts[count++] = packed + start;
            start = static_cast<size_t>(static_cast<const char*>(z) - packed) + 1;
        } else {
            size_t n = length - start < sizeof tail - 1 ? length - start : sizeof tail - 1;
            memcpy(tail, packed + start, n);
            tail[n] = '\0';
            texts[count++] = tail;
            break;
        }
    }
    return ArrayFormatMiscStr(buffer, size, format, texts, converter, lock);
}

size_t UTLangStringBase::VFormatMiscStr(uint16_t* buffer, size_t size, const uint16_t* format, va_list args,
                                        CharsetConverter* converter, a_ut_safe_pthread_mutex_t* lock) {
    if (!buffer || size < 2) return 0;
    if (!format) {
        buffer[0] = 0;
        return 0;
    }
    a_param_table table;
    scan_and_fetch(format, args, &table);
    Out<uint16_t> out{buffer, size / 2 - 1};
    place(out, format, table, nullptr, converter, lock);
    return finish(out);
}
