#include "utils/time/date_format.h"

#include <cstring>

#include "utils/text/ascii.h"

namespace {

// Letters that start an item (either case); the walk looks each format byte up here.
struct ItemLetters {
    bool is[256] = {};
    constexpr ItemLetters() {
        for (const char* p = "ADHIJMNSUYP"; *p; ++p) {
            is[static_cast<unsigned char>(*p)] = true;
            is[static_cast<unsigned char>(*p + 32)] = true;
        }
    }
};
constexpr ItemLetters kItemLetters;

// Without a collation every character is one byte and only ASCII letters change case.
inline size_t char_len(const UTDateCharRules* rules, char lead) {
    return rules ? static_cast<size_t>(rules->char_length(static_cast<unsigned char>(lead))) : 1;
}

struct Out {
    char* buf;
    size_t size;
    size_t pos;
    bool full;

    void put(char c) {
        if (pos < size)
            buf[pos++] = c;
        else
            full = true;
    }
    void put_run(char c, int n) {
        for (int i = 0; i < n; ++i) put(c);
    }
};

// A number under the padding rule of an item of n letters.
void put_number(Out& o, uint64_t value, int n, bool pad) {
    if (pad && n == 2 && value < 100 && o.pos + 2 <= o.size) {  // the common case
        o.buf[o.pos++] = static_cast<char>('0' + value / 10);
        o.buf[o.pos++] = static_cast<char>('0' + value % 10);
        return;
    }
    if (pad && n == 4 && value < 10000 && o.pos + 4 <= o.size) {  // years
        const unsigned v = static_cast<unsigned>(value), hi = v / 100, lo = v % 100;
        o.buf[o.pos++] = static_cast<char>('0' + hi / 10);
        o.buf[o.pos++] = static_cast<char>('0' + hi % 10);
        o.buf[o.pos++] = static_cast<char>('0' + lo / 10);
        o.buf[o.pos++] = static_cast<char>('0' + lo % 10);
        return;
    }
    char digits[24];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    if (len > n) {
        o.put_run('*', n);
        return;
    }
    if (pad) o.put_run('0', n - len);
    while (len) o.put(digits[--len]);
}

enum class Case { AsStored, Upper, Lower };

// A name cut to n characters, cased as the item's letters ask.
void put_name(Out& o, const char* name, int n, Case cs, const UTDateCharRules* rules) {
    if (!rules) {
        // Single bytes: the first n, cased one by one.
        for (int chars = 0; chars < n && name[chars] != '\0'; ++chars) {
            const char c = name[chars];
            o.put(cs == Case::AsStored ? c : cs == Case::Upper ? ascii::to_upper(c) : ascii::to_lower(c));
        }
        return;
    }
    const char* p = name;
    const char* end = name + strlen(name);
    for (int chars = 0; chars < n && p < end; ++chars) {
        size_t len = char_len(rules, *p);
        if (len > static_cast<size_t>(end - p)) len = static_cast<size_t>(end - p);
        char mapped[8];
        size_t m = len;
        const char* src = p;
        if (cs != Case::AsStored) {
            if (!rules) {
                mapped[0] = cs == Case::Upper ? ascii::to_upper(*p) : ascii::to_lower(*p);
            } else {
                m = cs == Case::Upper ? rules->char_toupper(mapped, sizeof mapped, p, len)
                                      : rules->char_tolower(mapped, sizeof mapped, p, len);
            }
            src = mapped;
        }
        for (size_t i = 0; i < m; ++i) o.put(src[i]);
        p += len;
    }
}

size_t char_count(const char* s, const UTDateCharRules* rules) {
    size_t n = 0;
    for (const char* end = s + strlen(s); s < end; ++n) s += char_len(rules, *s);
    return n;
}

}  // namespace

size_t timetostring_walk(const datetime* dt, char* buffer, size_t size, const char* format,
                         const a_jdate_langstrings* names, const UTDateCharRules* rules, int16_t zone) {
    if (datetime_is_empty(dt)) {
        if (size == 0) return 0;
        buffer[0] = ' ';
        return 1;
    }
    if (!format || !*format) return 0;
    if (!names) names = ut_date_names();

    bool twelve = strpbrk(format, "AaPp") != nullptr;
    char zone_sign = zone < 0 ? '-' : '+';
    int zone_abs = zone < 0 ? -zone : zone;
    int zone_hours = zone_abs / 60, zone_minutes = zone_abs % 60;
    bool after_plus = false, seconds_done = false;
    char last_literal = 0;
    bool fraction7 = (dt->fraction & DATETIME_FRACTION7) != 0;
    uint32_t fraction = static_cast<uint32_t>(dt->fraction) & ~static_cast<uint32_t>(DATETIME_FRACTION7);

    Out o = {buffer, size, 0, false};
    const char* f = format;
    while (*f && !o.full) {
        char c = ascii::to_upper(*f);
        if (c == 'E' || c == 'F' || (c == 'P' && dt->hour < 12)) {
            ++f;
            continue;
        }
        if (*f == '+') {
            o.put(zone_sign);
            after_plus = true;
            ++f;
            continue;
        }
        if (!kItemLetters.is[static_cast<unsigned char>(*f)]) {
            // A literal: one whole character, or nothing when it does not fit.
            size_t len = char_len(rules, *f);
            size_t avail = len == 1 ? 1 : strnlen(f, len);
            if (o.pos + avail > o.size) break;
            for (size_t i = 0; i < avail; ++i) o.put(f[i]);
            last_literal = *f;
            f += avail;
            continue;
        }
        const char* item = f;
        int n = 0;
        while (ascii::to_upper(*f) == c) ++f, ++n;
        bool pad = n >= 2 && item[1] == item[0];
        bool all_upper = true, all_lower = true;
        for (int i = 0; i < n; ++i) {
            all_upper = all_upper && ascii::is_upper(item[i]);
            all_lower = all_lower && ascii::is_lower(item[i]);
        }
        Case cs = all_upper ? Case::Upper : all_lower ? Case::Lower : Case::AsStored;
        auto name_or_zero = [&](const char* name) {
            if (name)
                put_name(o, name, n, cs, rules);
            else
                put_number(o, 0, n, pad);
        };
        auto err = [&]() { put_name(o, "ERR", n, Case::AsStored, rules); };

        switch (c) {
            case 'Y':
                put_number(o, n <= 2 ? dt->year % 100u : dt->year, n, pad);
                break;
            case 'M':
                if (last_literal == ':')
                    put_number(o, after_plus ? zone_minutes : dt->minute, n, pad);
                else if (n <= 2)
                    put_number(o, dt->month + 1u, n, pad);
                else if (dt->month > 11)
                    err();
                else if (n == 3)
                    name_or_zero(names->names[JDT_SHORT_MONTH + dt->month]);
                else
                    name_or_zero(names->names[JDT_MONTH + dt->month]);
                break;
            case 'D':
                if (n == 1) {
                    put_number(o, dt->weekday + 1u, n, pad);
                } else if (n == 2) {
                    put_number(o, dt->day, n, pad);
                } else if (dt->weekday > 6) {
                    err();
                } else {
                    const char* short_name = names->names[JDT_SHORT_WEEKDAY + dt->weekday];
                    if (short_name && (n == 3 || static_cast<size_t>(n) == char_count(short_name, rules)))
                        name_or_zero(short_name);
                    else
                        name_or_zero(names->names[JDT_WEEKDAY + dt->weekday]);
                }
                break;
            case 'H': {
                unsigned h = dt->hour;
                if (after_plus)
                    h = static_cast<unsigned>(zone_hours);
                else if (twelve)
                    h = h == 0 ? 12 : h > 12 ? h - 12 : h;
                put_number(o, h, n, pad);
                break;
            }
            case 'N':
                put_number(o, after_plus ? zone_minutes : dt->minute, n, pad);
                break;
            case 'S':
                if (!seconds_done) {
                    seconds_done = true;
                    put_number(o, dt->second, n, pad);
                    break;
                }
                {
                    int digits = fraction7 ? 7 : 6;
                    char text[8];
                    uint32_t v = fraction;
                    for (int i = digits - 1; i >= 0; --i) text[i] = static_cast<char>('0' + v % 10), v /= 10;
                    int keep = n < digits ? n : digits;
                    if (pad) {
                        for (int i = 0; i < keep; ++i) o.put(text[i]);
                        o.put_run('0', n - keep);  // further places of the same value
                    } else {
                        while (keep > 1 && text[keep - 1] == '0') --keep;
                        for (int i = 0; i < keep; ++i) o.put(text[i]);
                    }
                }
                break;
            case 'I':
                put_number(o, fraction7 ? fraction / 10000 : fraction / 1000, n, pad);
                break;
            case 'U':
                put_number(o, fraction7 ? fraction / 10 : fraction, n, pad);
                break;
            case 'J':
                put_number(o, dt->yday + 1u, n, pad);
                break;
            case 'A': {
                bool pm = dt->hour >= 12;
                int index = n <= 2 ? (pm ? JDT_PM_SHORT : JDT_AM_SHORT) : (pm ? JDT_PM_LONG : JDT_AM_LONG);
                name_or_zero(names->names[index]);
                break;
            }
            case 'P':
                name_or_zero(names->names[JDT_PM_SHORT]);
                break;
        }
    }
    return o.pos;
}

namespace {

// ---- Formats compiled once per thread ----
// The walk above decides everything but the values from the format alone (which letters make
// an item, the 12-hour clock, what "+" and ":" change, which S is the fraction); a program of
// those decisions runs without them. Each thread keeps the last format it compiled.

enum class Op : uint8_t {
    Literal,
    ZoneSign,
    Number,
    MonthName,
    WeekdayName,
    Fraction,
    AmPm,
    Pm,
};
enum class Field : uint8_t {
    Year2,
    Year,
    Month,
    Minute,
    ZoneMinute,
    Weekday,
    Day,
    Hour24,
    Hour12,
    ZoneHour,
    Second,
    Milli,
    Micro,
    Yday,
};

struct Step {
    Op op;
    Field field;
    uint8_t n;    // item letters; a literal's length
    uint8_t pad;  // zero padding
    Case cs;      // of names
    uint16_t at;  // a literal's offset in the format
};

constexpr size_t kMaxFormat = 64;

// All zero is the empty program, so that the per-thread one needs no constructor.
struct Program {
    bool valid;
    const UTDateCharRules* rules;
    char text[kMaxFormat];
    uint8_t count;
    Step steps[kMaxFormat];
};

// false when the format is too long to keep (the walk above then formats it).
bool compile(Program& prog, const char* format, const UTDateCharRules* rules) {
    const size_t length = strlen(format);
    if (length >= kMaxFormat) return false;
    memcpy(prog.text, format, length + 1);
    prog.valid = true;
    prog.rules = rules;
    prog.count = 0;
    const bool twelve = strpbrk(format, "AaPp") != nullptr;
    bool after_plus = false, seconds_done = false;
    char last_literal = 0;
    const char* f = format;
    auto emit = [&](Op op, Field field, int n, int pad, Case cs, size_t at) {
        prog.steps[prog.count++] = {
            op, field, static_cast<uint8_t>(n), static_cast<uint8_t>(pad), cs, static_cast<uint16_t>(at)};
    };
    while (*f) {
        char c = ascii::to_upper(*f);
        if (c == 'E' || c == 'F') {
            ++f;
            continue;
        }
        if (*f == '+') {
            emit(Op::ZoneSign, Field::Year, 0, 0, Case::AsStored, 0);
            after_plus = true;
            ++f;
            continue;
        }
        if (!kItemLetters.is[static_cast<unsigned char>(*f)]) {
            size_t len = char_len(rules, *f);
            size_t avail = len == 1 ? 1 : strnlen(f, len);
            if (avail > 255) return false;
            emit(Op::Literal, Field::Year, static_cast<int>(avail), 0, Case::AsStored,
                 static_cast<size_t>(f - format));
            last_literal = *f;
            f += avail;
            continue;
        }
        const char* item = f;
        int n = 0;
        while (ascii::to_upper(*f) == c) ++f, ++n;
        if (n > 255) return false;
        const int pad = n >= 2 && item[1] == item[0];
        bool all_upper = true, all_lower = true;
        for (int i = 0; i < n; ++i) {
            all_upper = all_upper && ascii::is_upper(item[i]);
            all_lower = all_lower && ascii::is_lower(item[i]);
        }
        const Case cs = all_upper ? Case::Upper : all_lower ? Case::Lower : Case::AsStored;
        switch (c) {
            case 'Y':
                emit(Op::Number, n <= 2 ? Field::Year2 : Field::Year, n, pad, cs, 0);
                break;
            case 'M':
                if (last_literal == ':')
                    emit(Op::Number, after_plus ? Field::ZoneMinute : Field::Minute, n, pad, cs, 0);
                else if (n <= 2)
                    emit(Op::Number, Field::Month, n, pad, cs, 0);
                else
                    emit(Op::MonthName, Field::Month, n, pad, cs, 0);
                break;
            case 'D':
                if (n == 1)
                    emit(Op::Number, Field::Weekday, n, pad, cs, 0);
                else if (n == 2)
                    emit(Op::Number, Field::Day, n, pad, cs, 0);
                else
                    emit(Op::WeekdayName, Field::Weekday, n, pad, cs, 0);
                break;
            case 'H':
                emit(Op::Number,
                     after_plus ? Field::ZoneHour
                     : twelve   ? Field::Hour12
                                : Field::Hour24,
                     n, pad, cs, 0);
                break;
            case 'N':
                emit(Op::Number, after_plus ? Field::ZoneMinute : Field::Minute, n, pad, cs, 0);
                break;
            case 'S':
                if (!seconds_done) {
                    seconds_done = true;
                    emit(Op::Number, Field::Second, n, pad, cs, 0);
                } else {
                    emit(Op::Fraction, Field::Second, n, pad, cs, 0);
                }
                break;
            case 'I':
                emit(Op::Number, Field::Milli, n, pad, cs, 0);
                break;
            case 'U':
                emit(Op::Number, Field::Micro, n, pad, cs, 0);
                break;
            case 'J':
                emit(Op::Number, Field::Yday, n, pad, cs, 0);
                break;
            case 'A':
                emit(Op::AmPm, Field::Hour24, n, pad, cs, 0);
                break;
            case 'P':
                emit(Op::Pm, Field::Hour24, n, pad, cs, 0);
                break;
        }
    }
    return true;
}

// Kept out of line: the compiler would otherwise work out the digits on every call.
__attribute__((noinline)) void put_fraction(Out& o, uint32_t fraction, bool fraction7, int n, bool pad) {
    const int digits = fraction7 ? 7 : 6;
    char text[8];
    uint32_t v = fraction;
    for (int i = digits - 1; i >= 0; --i) text[i] = static_cast<char>('0' + v % 10), v /= 10;
    int keep = n < digits ? n : digits;
    if (pad) {
        for (int i = 0; i < keep; ++i) o.put(text[i]);
        o.put_run('0', n - keep);
    } else {
        while (keep > 1 && text[keep - 1] == '0') --keep;
        for (int i = 0; i < keep; ++i) o.put(text[i]);
    }
}

size_t run(const Program& prog, const datetime* dt, char* buffer, size_t size,
           const a_jdate_langstrings* names, const UTDateCharRules* rules, int16_t zone) {
    const int zone_abs = zone < 0 ? -zone : zone;
    const bool fraction7 = (dt->fraction & DATETIME_FRACTION7) != 0;
    const uint32_t fraction =
        static_cast<uint32_t>(dt->fraction) & ~static_cast<uint32_t>(DATETIME_FRACTION7);
    Out o = {buffer, size, 0, false};
    // The program is the thread's: held apart from the output, which the compiler cannot tell.
    const unsigned count = prog.count;
    const Step* const steps = prog.steps;
    const char* const text = prog.text;
    for (unsigned k = 0; k < count && !o.full; ++k) {
        const Step& st = steps[k];
        const int n = st.n;
        const bool pad = st.pad != 0;
        auto name_or_zero = [&](const char* name) {
            if (name)
                put_name(o, name, n, st.cs, rules);
            else
                put_number(o, 0, n, pad);
        };
        switch (st.op) {
            case Op::Literal:
                if (o.pos + n > o.size) return o.pos;
                if (n == 1)
                    o.buf[o.pos] = text[st.at];
                else
                    memcpy(o.buf + o.pos, text + st.at, static_cast<size_t>(n));
                o.pos += static_cast<size_t>(n);
                break;
            case Op::ZoneSign:
                o.put(zone < 0 ? '-' : '+');
                break;
            case Op::Number: {
                uint64_t v = 0;
                switch (st.field) {
                    case Field::Year2:
                        v = dt->year % 100u;
                        break;
                    case Field::Year:
                        v = dt->year;
                        break;
                    case Field::Month:
                        v = dt->month + 1u;
                        break;
                    case Field::Minute:
                        v = dt->minute;
                        break;
                    case Field::ZoneMinute:
                        v = static_cast<unsigned>(zone_abs % 60);
                        break;
                    case Field::Weekday:
                        v = dt->weekday + 1u;
                        break;
                    case Field::Day:
                        v = dt->day;
                        break;
                    case Field::Hour24:
                        v = dt->hour;
                        break;
                    case Field::Hour12: {
                        const unsigned h = dt->hour;
                        v = h == 0 ? 12 : h > 12 ? h - 12 : h;
                        break;
                    }
                    case Field::ZoneHour:
                        v = static_cast<unsigned>(zone_abs / 60);
                        break;
                    case Field::Second:
                        v = dt->second;
                        break;
                    case Field::Milli:
                        v = fraction7 ? fraction / 10000 : fraction / 1000;
                        break;
                    case Field::Micro:
                        v = fraction7 ? fraction / 10 : fraction;
                        break;
                    case Field::Yday:
                        v = dt->yday + 1u;
                        break;
                }
                if (pad && n == 2 && v < 100 && o.pos + 2 <= o.size) {
                    o.buf[o.pos] = static_cast<char>('0' + v / 10);
                    o.buf[o.pos + 1] = static_cast<char>('0' + v % 10);
                    o.pos += 2;
                } else {
                    put_number(o, v, n, pad);
                }
                break;
            }
            case Op::MonthName:
                if (dt->month > 11)
                    put_name(o, "ERR", n, Case::AsStored, rules);
                else
                    name_or_zero(names->names[(n == 3 ? JDT_SHORT_MONTH : JDT_MONTH) + dt->month]);
                break;
            case Op::WeekdayName: {
                if (dt->weekday > 6) {
                    put_name(o, "ERR", n, Case::AsStored, rules);
                    break;
                }
                const char* short_name = names->names[JDT_SHORT_WEEKDAY + dt->weekday];
                if (short_name && (n == 3 || static_cast<size_t>(n) == char_count(short_name, rules)))
                    name_or_zero(short_name);
                else
                    name_or_zero(names->names[JDT_WEEKDAY + dt->weekday]);
                break;
            }
            case Op::Fraction:
                put_fraction(o, fraction, fraction7, n, pad);
                break;
            case Op::AmPm: {
                const bool pm = dt->hour >= 12;
                const int index =
                    n <= 2 ? (pm ? JDT_PM_SHORT : JDT_AM_SHORT) : (pm ? JDT_PM_LONG : JDT_AM_LONG);
                name_or_zero(names->names[index]);
                break;
            }
            case Op::Pm:
                if (dt->hour >= 12) name_or_zero(names->names[JDT_PM_SHORT]);
                break;
        }
    }
    return o.pos;
}

thread_local Program t_program;

}  // namespace

size_t timetostring_ex(const datetime* dt, char* buffer, size_t size, const char* format,
                       const a_jdate_langstrings* names, const UTDateCharRules* rules, int16_t zone) {
    if (datetime_is_empty(dt)) {
        if (size == 0) return 0;
        buffer[0] = ' ';
        return 1;
    }
    if (!format || !*format) return 0;
    Program& prog = t_program;
    if (!prog.valid || prog.rules != rules || strcmp(prog.text, format) != 0) {
        if (!compile(prog, format, rules)) {
            prog.valid = false;
            return timetostring_walk(dt, buffer, size, format, names, rules, zone);
        }
    }
    if (!names) names = ut_date_names();
    return run(prog, dt, buffer, size, names, rules, zone);
}

size_t timetostring_nullterm_ex(const datetime* dt, char* buffer, size_t size, const char* format,
                                const a_jdate_langstrings* names, const UTDateCharRules* rules) {
    if (size == 0) return 0;
    size_t n = timetostring_ex(dt, buffer, size - 1, format, names, rules, 0);
    buffer[n] = '\0';
    return n;
}

namespace {

struct StyleFormat {
    int style;
    const char* timestamp;
    const char* time;
};

const StyleFormat kStyles[] = {
    {0, "Mmm dd yyyy hh:nnAA", "hh:nnAA"},
    {100, "Mmm dd yyyy hh:nnAA", "hh:nnAA"},
    {1, "mm/dd/yy", ""},
    {2, "yy.mm.dd", ""},
    {3, "dd/mm/yy", ""},
    {4, "dd.mm.yy", ""},
    {5, "dd-mm-yy", ""},
    {6, "dd Mmm yy", ""},
    {7, "Mmm dd, yy", ""},
    {8, "hh:nn:ss", "hh:nn:ss"},
    {108, "hh:nn:ss", "hh:nn:ss"},
    {9, "Mmm dd yyyy hh:nn:ss:sssAA", "hh:nn:ss:sssAA"},
    {109, "Mmm dd yyyy hh:nn:ss:sssAA", "hh:nn:ss:sssAA"},
    {10, "mm-dd-yy", ""},
    {11, "yy/mm/dd", ""},
    {12, "yymmdd", ""},
    {13, "dd Mmm yyyy hh:nn:ss:sss", "hh:nn:ss:sss"},
    {113, "dd Mmm yyyy hh:nn:ss:sss", "hh:nn:ss:sss"},
    {14, "hh:nn:ss:sss", "hh:nn:ss:sss"},
    {114, "hh:nn:ss:sss", "hh:nn:ss:sss"},
    {20, "yyyy-mm-dd hh:nn:ss", "hh:nn:ss"},
    {120, "yyyy-mm-dd hh:nn:ss", "hh:nn:ss"},
    {21, "yyyy-mm-dd hh:nn:ss.sss", "hh:nn:ss.sss"},
    {121, "yyyy-mm-dd hh:nn:ss.sss", "hh:nn:ss.sss"},
    {101, "mm/dd/yyyy", ""},
    {102, "yyyy.mm.dd", ""},
    {103, "dd/mm/yyyy", ""},
    {104, "dd.mm.yyyy", ""},
    {105, "dd-mm-yyyy", ""},
    {106, "dd Mmm yyyy", ""},
    {107, "Mmm dd, yyyy", ""},
    {110, "mm-dd-yyyy", ""},
    {111, "yyyy/mm/dd", ""},
    {112, "yyyymmdd", ""},
};

const StyleFormat* find_style(int style) {
    for (const StyleFormat& s : kStyles)
        if (s.style == style) return &s;
    return nullptr;
}

}  // namespace

const char* tsql_timestamp_format(int style) {
    const StyleFormat* s = find_style(style);
    return s ? s->timestamp : nullptr;
}

const char* tsql_time_format(int style) {
    const StyleFormat* s = find_style(style);
    return s ? s->time : nullptr;
}
