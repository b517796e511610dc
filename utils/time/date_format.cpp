/*
 * Turns a datetime into text by a format of letters. A Parser cuts the format into items that
 * depend on the format and character rules alone, and put_item writes each item from the call's
 * Values into a bounded Out. timetostring_walk parses and writes in one pass, while
 * timetostring_ex first stores the items as a program in thread-local memory and runs that,
 * parsing again only when the format or rules change. Both go through the same parser and the same
 * writer, so their texts agree. The style functions at the end only look up formats to be passed
 * in.
 */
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
            // Adding 32 gives the ASCII small letter, 65 to 97 for A. E and F are missing from the
            // list because the parser skips them before it looks here.
            is[static_cast<unsigned char>(*p + 32)] = true;
        }
    }
};
constexpr ItemLetters kItemLetters;

// Without a collation every character is one byte and only ASCII letters change case.
inline size_t char_len(const UTDateCharRules* rules, char lead) {
    return rules ? static_cast<size_t>(rules->char_length(static_cast<unsigned char>(lead))) : 1;
}

// Bounded output in which pos never exceeds size. A buffer filled exactly does not set full; only
// a byte that was refused does, so the loops notice the end at the next write.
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
    // Both digits are stored without put, hence the test for room. When only one place is left,
    // the slow path below writes the first digit and then sets full.
    if (pad && n == 2 && value < 100 && o.pos + 2 <= o.size) {  // the common case
        o.buf[o.pos++] = static_cast<char>('0' + value / 10);
        o.buf[o.pos++] = static_cast<char>('0' + value % 10);
        return;
    }
    if (pad && n == 4 && value < 10000 && o.pos + 4 <= o.size) {  // years
        // 2024 splits into 20 and 24, and each half gives two digits.
        const unsigned v = static_cast<unsigned>(value), hi = v / 100, lo = v % 100;
        o.buf[o.pos++] = static_cast<char>('0' + hi / 10);
        o.buf[o.pos++] = static_cast<char>('0' + hi % 10);
        o.buf[o.pos++] = static_cast<char>('0' + lo / 10);
        o.buf[o.pos++] = static_cast<char>('0' + lo % 10);
        return;
    }
    // The largest 64-bit value has 20 digits. They are collected from the last to the first and
    // written in reverse.
    char digits[24];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    // A number too long for its item shows as stars instead of losing digits: 2024 under "yyy"
    // gives "***".
    if (len > n) {
        o.put_run('*', n);
        return;
    }
    // Only padded items are filled up: 7 gives "07" under "nn" but "7" under "Nn".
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
    // n counts characters, not bytes, so a cut by n falls between characters; only a full buffer
    // can split one.
    for (int chars = 0; chars < n && p < end; ++chars) {
        size_t len = char_len(rules, *p);
        // A lead byte may announce more bytes than the name still has; the cut keeps the read
        // before the terminator.
        if (len > static_cast<size_t>(end - p)) len = static_cast<size_t>(end - p);
        char mapped[8];
        size_t m = len;
        const char* src = p;
        if (cs != Case::AsStored) {
            if (!rules) {
                mapped[0] = cs == Case::Upper ? ascii::to_upper(*p) : ascii::to_lower(*p);
            } else {
                // The mapped character may differ in length from its source, so m bytes are
                // written while p moves on by len.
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
    // A last character cut short carries s past end, which the comparison with < allows; it counts
    // as one.
    for (const char* end = s + strlen(s); s < end; ++n) s += char_len(rules, *s);
    return n;
}

// ---- Items ----
// Everything but the values follows from the format alone (which letters make an item, the
// 12-hour clock, what "+" and ":" change, which S is the fraction): the parser below decides
// it, and one writer puts out an item for both the walk and the programs compiled from it.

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
// The source of a number. Items of other kinds carry a field too, but put_item reads it for
// Op::Number alone.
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

struct Item {
    Op op;
    Field field;
    int n;      // item letters; a literal's length
    bool pad;   // zero padding
    Case cs;    // of names
    size_t at;  // a literal's offset in the format
};

// One pass over one format. The zone, seconds and last-literal state carries over from item to
// item and is not reset, so each pass needs a new object.
class Parser {
  public:
    // The whole format is searched at the start, because the marker usually follows the hour: in
    // "hh:nn AA" the hour must already be a 12-hour one. The format must not be null.
    Parser(const char* format, const UTDateCharRules* rules)
        : format_(format), f_(format), rules_(rules), twelve_(strpbrk(format, "AaPp") != nullptr) {}

    // false at the end of the format.
    bool next(Item& it) {
        while (*f_ == 'E' || *f_ == 'e' || *f_ == 'F' || *f_ == 'f') ++f_;
        if (!*f_) return false;
        // Every item starts from these defaults, so nothing is left over from the item before; the
        // Year field is just a filler.
        it = {Op::Literal, Field::Year, 0, false, Case::AsStored, 0};
        if (*f_ == '+') {
            it.op = Op::ZoneSign;
            // Stays set to the end of the format. With a zone of -330, "hh+hh" gives "14-05": the
            // hour of the day, then the zone's hour.
            after_plus_ = true;
            ++f_;
            return true;
        }
        if (!kItemLetters.is[static_cast<unsigned char>(*f_)]) {
            // One whole character, or what is left of it.
            const size_t len = char_len(rules_, *f_);
            // A character cut off by the end of the format may announce more bytes than remain;
            // strnlen stops at the terminator, so f_ cannot step over it.
            const size_t avail = len == 1 ? 1 : strnlen(f_, len);
            it.n = static_cast<int>(avail);
            it.at = static_cast<size_t>(f_ - format_);
            // Letter items leave this alone, so after a colon M means minutes until another
            // literal comes: in "hh:nnmm" the mm is still the minute.
            last_literal_ = *f_;
            f_ += avail;
            return true;
        }
        const char c = ascii::to_upper(*f_);
        const char* item = f_;
        // The run ignores case, so "Mmm" is one item of three letters.
        int n = 0;
        while (ascii::to_upper(*f_) == c) ++f_, ++n;
        bool all_upper = true, all_lower = true;
        for (int i = 0; i < n; ++i) {
            all_upper = all_upper && ascii::is_upper(item[i]);
            all_lower = all_lower && ascii::is_lower(item[i]);
        }
        it.n = n;
        // Only the first two letters decide: "MM" and "mm" pad, "Mm" does not.
        it.pad = n >= 2 && item[1] == item[0];
        // March gives "MAR" for "MMM", "mar" for "mmm" and "Mar" for "Mmm". A single letter counts
        // as all upper or all lower.
        it.cs = all_upper ? Case::Upper : all_lower ? Case::Lower : Case::AsStored;
        auto set = [&](Op op, Field field) {
            it.op = op;
            it.field = field;
        };
        switch (c) {
            case 'Y':
                set(Op::Number, n <= 2 ? Field::Year2 : Field::Year);
                break;
            case 'M':
                // The colon is tested before the length, so even three letters after it give
                // minutes and not a month name.
                if (last_literal_ == ':')
                    set(Op::Number, after_plus_ ? Field::ZoneMinute : Field::Minute);
                else if (n <= 2)
                    set(Op::Number, Field::Month);
                else
                    set(Op::MonthName, Field::Month);
                break;
            case 'D':
                if (n == 1)
                    set(Op::Number, Field::Weekday);
                else if (n == 2)
                    set(Op::Number, Field::Day);
                else
                    set(Op::WeekdayName, Field::Weekday);
                break;
            case 'H':
                set(Op::Number, after_plus_ ? Field::ZoneHour : twelve_ ? Field::Hour12 : Field::Hour24);
                break;
            case 'N':
                set(Op::Number, after_plus_ ? Field::ZoneMinute : Field::Minute);
                break;
            case 'S':
                set(seconds_done_ ? Op::Fraction : Op::Number, Field::Second);
                // The first S item is the seconds and each later one the fraction, whatever its
                // length: "ss:sss:sss" gives "09:250:250".
                seconds_done_ = true;
                break;
            case 'I':
                set(Op::Number, Field::Milli);
                break;
            case 'U':
                set(Op::Number, Field::Micro);
                break;
            case 'J':
                set(Op::Number, Field::Yday);
                break;
            case 'A':
                set(Op::AmPm, Field::Hour24);
                break;
            case 'P':
                set(Op::Pm, Field::Hour24);
                break;
        }
        return true;
    }

  private:
    const char* format_;
    const char* f_;
    const UTDateCharRules* rules_;
    bool twelve_;
    bool after_plus_ = false, seconds_done_ = false;
    char last_literal_ = 0;
};

// What the items are written from, worked out once a call.
struct Values {
    const datetime* dt;
    const a_jdate_langstrings* names;
    const UTDateCharRules* rules;
    int16_t zone;
    int zone_abs;
    bool fraction7;
    uint32_t fraction;

    // Takes the seven-digit flag out of the fraction once, so the writers see a plain number. The
    // zone is kept both signed, for "+", and absolute: -330 gives 330, that is 5 hours and 30
    // minutes. Negating as int also holds for the lowest int16_t.
    Values(const datetime* d, const a_jdate_langstrings* nm, const UTDateCharRules* r, int16_t z)
        : dt(d),
          names(nm),
          rules(r),
          zone(z),
          zone_abs(z < 0 ? -z : z),
          fraction7((d->fraction & DATETIME_FRACTION7) != 0),
          fraction(static_cast<uint32_t>(d->fraction) & ~static_cast<uint32_t>(DATETIME_FRACTION7)) {}
};

// Kept out of line: the compiler would otherwise work out the digits on every call.
__attribute__((noinline)) void put_fraction(Out& o, uint32_t fraction, bool fraction7, int n, bool pad) {
    const int digits = fraction7 ? 7 : 6;
    char text[8];
    uint32_t v = fraction;
    // Filling from the right keeps leading zeros, which matter in a fraction: 50000 becomes
    // "050000", and two places of it "05".
    for (int i = digits - 1; i >= 0; --i) text[i] = static_cast<char>('0' + v % 10), v /= 10;
    // Extra places are dropped, not rounded: 999999 in two places gives "99".
    int keep = n < digits ? n : digits;
    if (pad) {
        for (int i = 0; i < keep; ++i) o.put(text[i]);
        o.put_run('0', n - keep);  // further places of the same value
    } else {
        while (keep > 1 && text[keep - 1] == '0') --keep;
        for (int i = 0; i < keep; ++i) o.put(text[i]);
    }
}

__attribute__((always_inline)) inline uint64_t field_value(Field field, const Values& v) {
    const datetime* dt = v.dt;
    switch (field) {
        case Field::Year2:
            return dt->year % 100u;
        case Field::Year:
            return dt->year;
        case Field::Month:
            // Months, weekdays and days of the year are stored from 0 and shown from 1.
            return dt->month + 1u;
        case Field::Minute:
            return dt->minute;
        case Field::ZoneMinute:
            return static_cast<unsigned>(v.zone_abs % 60);
        case Field::Weekday:
            return dt->weekday + 1u;
        case Field::Day:
            return dt->day;
        case Field::Hour24:
            return dt->hour;
        case Field::Hour12: {
            const unsigned h = dt->hour;
            // Midnight and noon both show as 12; 13 shows as 1.
            return h == 0 ? 12 : h > 12 ? h - 12 : h;
        }
        case Field::ZoneHour:
            return static_cast<unsigned>(v.zone_abs / 60);
        case Field::Second:
            return dt->second;
        case Field::Milli:
            // Both scales give the same milliseconds: 2500001 / 10000 and 250000 / 1000 are 250.
            return v.fraction7 ? v.fraction / 10000 : v.fraction / 1000;
        case Field::Micro:
            return v.fraction7 ? v.fraction / 10 : v.fraction;
        case Field::Yday:
            return dt->yday + 1u;
    }
    return 0;
}

// One item (an Item, or a Step of a program); false when a literal does not fit, which ends
// the text.
template <typename S>
__attribute__((always_inline)) inline bool put_item(Out& o, const S& st, const char* text, const Values& v) {
    const int n = st.n;
    // The comparison serves both callers, as pad is a bool in Item and a byte in Step.
    const bool pad = st.pad != 0;
    const datetime* dt = v.dt;
    // A name missing from the set is written as the number 0 under the item's padding: "0" for
    // "Mmm", "000" for "MMM".
    auto name_or_zero = [&](const char* name) {
        if (name)
            put_name(o, name, n, st.cs, v.rules);
        else
            put_number(o, 0, n, pad);
    };
    switch (st.op) {
        case Op::Literal:
            // A literal goes in whole or not at all, so a multibyte character is not split. The
            // false return is needed because full is not set here.
            if (o.pos + n > o.size) return false;
            if (n == 1)
                o.buf[o.pos] = text[st.at];
            else
                memcpy(o.buf + o.pos, text + st.at, static_cast<size_t>(n));
            o.pos += static_cast<size_t>(n);
            break;
        case Op::ZoneSign:
            o.put(v.zone < 0 ? '-' : '+');
            break;
        case Op::Number: {
            const uint64_t value = field_value(st.field, v);
            // Repeats the two-digit path of put_number in line for the commonest items; the two
            // must keep giving the same digits.
            if (pad && n == 2 && value < 100 && o.pos + 2 <= o.size) {
                o.buf[o.pos] = static_cast<char>('0' + value / 10);
                o.buf[o.pos + 1] = static_cast<char>('0' + value % 10);
                o.pos += 2;
            } else {
                put_number(o, value, n, pad);
            }
            break;
        }
        case Op::MonthName:
            // Guards the index into the names. The text is cut to the item like a name, while the
            // number items still show such a month, 12 as 13.
            if (dt->month > 11)
                put_name(o, "ERR", n, Case::AsStored, v.rules);
            else
                name_or_zero(v.names->names[(n == 3 ? JDT_SHORT_MONTH : JDT_MONTH) + dt->month]);
            break;
        case Op::WeekdayName: {
            if (dt->weekday > 6) {
                put_name(o, "ERR", n, Case::AsStored, v.rules);
                break;
            }
            const char* short_name = v.names->names[JDT_SHORT_WEEKDAY + dt->weekday];
            // The short name also serves an item of exactly its length, for sets whose short names
            // are longer than three characters. In English "Dddd" does not match "Tue", so the
            // full name is cut to "Tues".
            if (short_name && (n == 3 || static_cast<size_t>(n) == char_count(short_name, v.rules)))
                name_or_zero(short_name);
            else
                name_or_zero(v.names->names[JDT_WEEKDAY + dt->weekday]);
            break;
        }
        case Op::Fraction:
            put_fraction(o, v.fraction, v.fraction7, n, pad);
            break;
        case Op::AmPm: {
            const bool pm = dt->hour >= 12;
            // One or two letters take the short marker, cut to fit, so "a" gives "p" in the
            // afternoon; three or more take the long one.
            const int index = n <= 2 ? (pm ? JDT_PM_SHORT : JDT_AM_SHORT) : (pm ? JDT_PM_LONG : JDT_AM_LONG);
            name_or_zero(v.names->names[index]);
            break;
        }
        case Op::Pm:
            // Mornings write nothing at all, not even a blank.
            if (dt->hour >= 12) name_or_zero(v.names->names[JDT_PM_SHORT]);
            break;
    }
    return true;
}

// What needs no format: a blank for an empty value, nothing without a format.
inline bool without_format(const datetime* dt, char* buffer, size_t size, const char* format, size_t* n) {
    // Tested before the format, so an empty value gives its blank even when the format is null.
    // Past this function the format is known to hold text.
    if (datetime_is_empty(dt)) {
        *n = 0;
        if (size > 0) buffer[(*n)++] = ' ';
        return true;
    }
    *n = 0;
    return !format || !*format;
}

}  // namespace

size_t timetostring_walk(const datetime* dt, char* buffer, size_t size, const char* format,
                         const a_jdate_langstrings* names, const UTDateCharRules* rules, int16_t zone) {
    size_t n;
    if (without_format(dt, buffer, size, format, &n)) return n;
    if (!names) names = ut_date_names();
    const Values v(dt, names, rules, zone);
    Out o = {buffer, size, 0, false};
    Parser parser(format, rules);
    Item it;
    while (!o.full && parser.next(it))
        if (!put_item(o, it, format, v)) break;
    return o.pos;
}

namespace {

// ---- Formats compiled once per thread ----
// The parser's items kept as a program, so that a format used again is not parsed again. Each
// thread keeps the last format it compiled.

struct Step {
    // The members are named as in Item so that the put_item template accepts either; the narrower
    // types keep the per-thread program small.
    Op op;
    Field field;
    uint8_t n;    // item letters; a literal's length
    uint8_t pad;  // zero padding
    Case cs;      // of names
    uint16_t at;  // a literal's offset in the format
};

// Includes the terminator, so the longest format kept has 63 bytes. Each item uses up at least one
// of them, so as many steps are always enough.
constexpr size_t kMaxFormat = 64;

// All zero is the empty program, so that the per-thread one needs no constructor.
struct Program {
    // False until the first format is compiled, and again after one that could not be kept.
    bool valid;
    // Part of the key, because the character lengths decide where literals end.
    const UTDateCharRules* rules;
    char text[kMaxFormat];
    uint8_t count;
    Step steps[kMaxFormat];
};

// false when the format is too long to keep (the walk above then formats it). Out of line: the
// formatting of a format used again should not carry it.
__attribute__((noinline)) bool compile(Program& prog, const char* format, const UTDateCharRules* rules) {
    const size_t length = strlen(format);
    if (length >= kMaxFormat) return false;
    memcpy(prog.text, format, length + 1);
    // Set before the items are stored, so a caller that gets false must clear it again, as
    // timetostring_ex does.
    prog.valid = true;
    prog.rules = rules;
    prog.count = 0;
    Parser parser(format, rules);
    Item it;
    while (parser.next(it)) {
        if (it.n > 255) return false;
        prog.steps[prog.count++] = {it.op,
                                    it.field,
                                    static_cast<uint8_t>(it.n),
                                    it.pad ? uint8_t{1} : uint8_t{0},
                                    it.cs,
                                    static_cast<uint16_t>(it.at)};
    }
    return true;
}

size_t run(const Program& prog, const datetime* dt, char* buffer, size_t size,
           const a_jdate_langstrings* names, const UTDateCharRules* rules, int16_t zone) {
    const Values v(dt, names, rules, zone);
    Out o = {buffer, size, 0, false};
    // The program is the thread's: held apart from the output, which the compiler cannot tell.
    const unsigned count = prog.count;
    const Step* const steps = prog.steps;
    const char* const text = prog.text;
    for (unsigned k = 0; k < count && !o.full; ++k) {
        if (!put_item(o, steps[k], text, v)) break;
    }
    return o.pos;
}

// One program per thread, so no lock is needed. Two formats used in turn on one thread are
// compiled anew at each change.
thread_local Program t_program;

}  // namespace

size_t timetostring_ex(const datetime* dt, char* buffer, size_t size, const char* format,
                       const a_jdate_langstrings* names, const UTDateCharRules* rules, int16_t zone) {
    size_t n;
    if (without_format(dt, buffer, size, format, &n)) return n;
    Program& prog = t_program;
    // Rules are compared by address and the format by its text. Names and zone are left out of the
    // test because the parser reads neither.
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
    // Returning here keeps size - 1 from wrapping to a huge value.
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

// The order does not matter, as the lookup compares each number. Formats with AA get 12-hour
// clocks from the parser; an empty time marks a style that has only a date.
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

// Null means the style is not in the table. The text is a constant, so the caller must not free
// it.
const char* tsql_timestamp_format(int style) {
    const StyleFormat* s = find_style(style);
    return s ? s->timestamp : nullptr;
}

const char* tsql_time_format(int style) {
    const StyleFormat* s = find_style(style);
    return s ? s->time : nullptr;
}
