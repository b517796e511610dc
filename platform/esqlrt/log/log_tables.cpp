/*
 * Turns the tables and column values of the SQLite engine into the definitions and bytes of the
 * transaction log. read_logged_tables walks the schema and builds a LoggedTable for each table
 * that is logged, taking its columns from logged_column and, for published tables, its articles
 * from read_articles. encode_value takes such a column with a value, picks the stored form by the
 * column's domain and either appends the bytes or returns false with a reason. The width and
 * second fields that logged_column fills are the ones encode_value checks against, so the two must
 * change together. Dates and times all go through one day count, day_number, which log_minutes and
 * log_day shift to the log's own zero points.
 */
#include "platform/esqlrt/log/log_tables.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "platform/esqlrt/catalogue/catalogue_tables.h"
#include "platform/esqlrt/catalogue/domains.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/printer.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {
namespace {

// The characters of a UTF-8 text: every byte that does not continue one starts one.
size_t utf8_characters(const void* p, size_t len) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    size_t n = 0;
    // Continuation bytes are those of the form 10xxxxxx. The two bytes C3 A9 count as one
    // character, since only C3 adds to n.
    for (size_t i = 0; i < len; ++i) n += (b[i] & 0xC0) != 0x80;
    return n;
}

// Returns false in every case, so that a caller can set the reason and leave in one return
// statement.
bool fail(std::string* why, const testkit::LogColumn& c, const char* what) {
    *why = "column " + c.name + ": " + what;
    return false;
}

// Appends the low n bytes of v, the lowest first; n must be at most 8. Negative numbers arrive
// cast to unsigned and so come out in two's complement: -2 in two bytes is FE FF.
void put_le(std::vector<uint8_t>* out, uint64_t v, unsigned n) {
    uint8_t b[8];
    for (unsigned i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    out->insert(out->end(), b, b + n);
}

// A length below 255 takes one byte; 255 itself is the mark that a four-byte length follows. So
// 254 bytes are led by FE, and 255 bytes by FF FF 00 00 00.
void put_lstring(std::vector<uint8_t>* out, const void* p, size_t n) {
    if (n < 255) {
        out->push_back(static_cast<uint8_t>(n));
    } else {
        out->push_back(255);
        put_le(out, n, 4);
    }
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out->insert(out->end(), b, b + n);
}

// An integral value of the engine (an integer, or a real without fraction).
bool integral(sqlite3_value* v, int64_t* out) {
    if (sqlite3_value_type(v) == SQLITE_INTEGER) {
        *out = sqlite3_value_int64(v);
        return true;
    }
    if (sqlite3_value_type(v) != SQLITE_FLOAT) return false;
    double d = sqlite3_value_double(v);
    // The limits lie just inside the 64-bit range, so the cast below is defined. The test is
    // written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(d >= -9.2e18 && d <= 9.2e18) || std::floor(d) != d) return false;
    *out = static_cast<int64_t>(d);
    return true;
}

// Digits of the value scaled by 10^scale, and its sign; false when it is no number or has more
// decimals than the scale.
bool scaled_digits(sqlite3_value* v, unsigned scale, std::string* digits, bool* negative) {
    std::string text;
    if (sqlite3_value_type(v) == SQLITE_FLOAT) {
        // Every digit the double holds: the engine's own printf stops at 16 significant digits.
        char buf[512];
        // The double is written with exactly scale decimals, rounded where it holds more, so the
        // check for surplus decimals below matters to texts only. A result too long for the buffer
        // is refused; infinity and NaN come out as letters, which the digit scan refuses.
        const auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_value_double(v), std::chars_format::fixed,
                                     static_cast<int>(scale));
        if (r.ec != std::errc()) return false;
        text.assign(buf, r.ptr);
    } else {
        // The text must be asked for before its byte count, as the call may convert the value (an
        // integer, say) and the count is that of the converted text. A null value gives no text
        // and is refused.
        const unsigned char* t = sqlite3_value_text(v);
        if (!t) return false;
        text.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v)));
    }
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    *negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) *negative = text[i++] == '-';
    std::string whole, fraction;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') whole.push_back(text[i++]);
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') fraction.push_back(text[i++]);
    }
    while (i < text.size() && text[i] == ' ') ++i;
    // The whole text has to be used up and hold at least one digit: "5." and ".5" pass, while "."
    // and "1e3" do not.
    if (i != text.size() || (whole.empty() && fraction.empty())) return false;
    // Surplus decimals may go only when they are zeros. At scale 2, "1.500" becomes 1.50, but
    // "1.505" is refused rather than rounded.
    while (fraction.size() > scale) {
        if (fraction.back() != '0') return false;
        fraction.pop_back();
    }
    // Padding to the full scale lets the digits stand for an integer: "-12.5" at scale 2 gives
    // "1250" and a negative sign.
    fraction.append(scale - fraction.size(), '0');
    *digits = whole + fraction;
    size_t lead = digits->find_first_not_of('0');
    digits->erase(0, lead == std::string::npos ? digits->size() : lead);
    // Zero has no digits left once its leading zeros are gone, and it carries no sign, so "-0.00"
    // and "0" give the same result.
    if (digits->empty()) *negative = false;
    return true;
}

// Reads n decimal digits at text[*at]; false when they are not there.
bool digits_at(const std::string& text, size_t* at, unsigned n, int* out) {
    int v = 0;
    // The position moves along with the digits and stays at the offending character on failure, so
    // a caller must give up on the text then. out is set only on success.
    for (unsigned k = 0; k < n; ++k, ++*at) {
        if (*at >= text.size() || text[*at] < '0' || text[*at] > '9') return false;
        v = v * 10 + (text[*at] - '0');
    }
    *out = v;
    return true;
}

// "HH:MM[:SS[.ffffff]]" from *at: the minute of the day and the microseconds within the minute.
bool read_time(const std::string& text, size_t* at, int* minute, uint32_t* micros) {
    // Example: "12:34:56.5" gives minute 754 and 56500000 microseconds, as the seconds are counted
    // in micros and not in the minute. Without seconds, micros is 0.
    int h = 0, m = 0, s = 0;
    if (!digits_at(text, at, 2, &h) || *at >= text.size() || text[(*at)++] != ':' ||
        !digits_at(text, at, 2, &m) || h > 23 || m > 59)
        return false;
    uint32_t fraction = 0;
    if (*at < text.size() && text[*at] == ':') {
        ++*at;
        if (!digits_at(text, at, 2, &s) || s > 59) return false;
        if (*at < text.size() && text[*at] == '.') {
            ++*at;
            unsigned n = 0;
            while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
                // Digits after the sixth are read past but dropped, not rounded; fewer than six
                // are filled up with zeros below, so ".5" is 500000.
                if (n < 6) fraction = fraction * 10 + static_cast<uint32_t>(text[*at] - '0');
                ++n;
                ++*at;
            }
            if (n == 0) return false;
            for (; n < 6; ++n) fraction *= 10;
        }
    }
    *minute = h * 60 + m;
    *micros = static_cast<uint32_t>(s) * 1000000u + fraction;
    return true;
}

bool read_date(const std::string& text, size_t* at, int64_t* day) {
    int y = 0, mo = 0, d = 0;
    if (!digits_at(text, at, 4, &y) || y < 1 || *at >= text.size() || text[(*at)++] != '-' ||
        !digits_at(text, at, 2, &mo) || *at >= text.size() || text[(*at)++] != '-' ||
        !digits_at(text, at, 2, &d) || mo < 1 || mo > 12 || d < 1 || d > 31)
        return false;
    // February is listed with 29 days, and the test below takes the 29th away in common years:
    // 2000-02-29 passes, 1900-02-29 does not.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
    *day = day_number(y, mo, d);
    return true;
}

// A date, time or timestamp in the log's form. Years run from 1 to 9999; a timestamp keeps its time
// of day in the minute count, which ends with 31 December 7910, so a later day is held as a date
// without time and only its midnight is a value the log can give back. False for any other.
bool moment_fits(uint16_t domain, int64_t day, int minute, uint32_t micros, std::vector<uint8_t>* out) {
    // A date is four bytes alone; the other two domains add four bytes of microseconds.
    if (domain == 6) {
        put_le(out, static_cast<uint32_t>(log_day(day)), 4);
        return true;
    }
    // The two forms of a timestamp stay apart by value. The last minute of 31 December 7910 (day
    // 2889373) wraps to -975787457, still below the -975736448 that log_day gives for day 1.
    if (domain == 13 && day > day_number(7910, 12, 31)) {
        if (minute != 0 || micros != 0) return false;
        put_le(out, static_cast<uint32_t>(log_day(day)), 4);
    } else {
        // A time of day comes here with day 0, so 00:00 is held as -841518720.
        put_le(out, static_cast<uint32_t>(log_minutes(day, minute)), 4);
    }
    put_le(out, micros, 4);
    return true;
}

// A null value gives an empty text. The length comes from the engine, so a zero byte inside the
// text does not end it.
std::string text_of(sqlite3_value* v) {
    const unsigned char* t = sqlite3_value_text(v);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v)))
             : std::string();
}

// Takes a blob of exactly 16 bytes or a text that uuid_from_text accepts. Both end as 17 bytes in
// the log, a length byte of 16 and the identifier.
bool encode_uuid(sqlite3_value* v, std::vector<uint8_t>* out) {
    unsigned char b[16];
    if (sqlite3_value_type(v) == SQLITE_BLOB) {
        if (sqlite3_value_bytes(v) != 16) return false;
        memcpy(b, sqlite3_value_blob(v), 16);
    } else if (!uuid_from_text(text_of(v), b)) {
        return false;
    }
    put_lstring(out, b, 16);
    return true;
}

}  // namespace

// Decides which tables read_logged_tables takes up: names that start with # and catalogue tables
// are left out, and so is a null name.
bool is_logged_table(const char* name) {
    return name && name[0] != '#' && !catalogue_table(name);
}

int64_t day_number(int year, int month, int day) {
    // Days from 1 January 1970 (proleptic Gregorian), then moved to day 1 = 1 March of year 0.
    int64_t y = year - (month <= 2);
    // Division truncates towards zero, so a negative year is moved down first to land in the right
    // era of 400 years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Counting months from March puts the leap day at the end of the year, and (153 * m + 2) / 5
    // is then the number of days before month m: 0 for March, 31 for April, 61 for May.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 719469;
}

// Minute 0 is the midnight that starts 29 February 1600, day 584388, as 584388 * 1440 = 841518720.
// The midnight of 1 January 2000 (day 730426) gives 210294720. Later days pass the signed range,
// and the cast through uint32_t makes them wrap modulo 2^32.
int32_t log_minutes(int64_t day, int minute_of_day) {
    return static_cast<int32_t>(static_cast<uint32_t>(day * 1440 + minute_of_day - 841518720));
}

int32_t log_day(int64_t day) {
    return static_cast<int32_t>(day - 975736449);
}

// Fills in what the declared type tells; the name and nullable are left for the caller to set.
// Precision 10 with scale 2 gives a width of 10 + 2 * 256 = 522, which encode_value takes apart
// again.
testkit::LogColumn logged_column(const std::string& declared, bool multibyte) {
    testkit::LogColumn c;
    const ColumnDomain d = column_domain(declared.c_str(), multibyte);
    c.domain = d.domain;
    // An exact column's precision in the low byte, its scale in the next.
    c.width = d.domain == 3 || d.domain == 27 ? static_cast<uint32_t>(d.width | d.scale << 8)
                                              : static_cast<uint32_t>(d.width);
    // Logs with column details carry the width again in its own field, and whether it counts
    // characters.
    c.extended_width = c.width;
    c.second = d.counts_characters() ? 1 : 0;
    return c;
}

// A bit string's value, the text of its bits ('0' and '1', the first bit first), in the log's
// run-length form; no longer than the column's width in bits.
bool encode_bits(const testkit::LogColumn& c, sqlite3_value* v, std::vector<uint8_t>* out, std::string* why) {
    if (sqlite3_value_type(v) == SQLITE_BLOB) return fail(why, c, "the value is no string of bits");
    const unsigned char* t = sqlite3_value_text(v);
    const size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
    if (!t && n) return fail(why, c, "the value cannot be read");
    // A width of 32768 or more sets no limit here; the first test keeps the count within the 32
    // bits the log's form takes.
    if (n > 0xFFFFFFFFu || (c.width < 32768 && n > c.width))
        return fail(why, c, "the value is longer than the column");
    // Bit 0 is the most significant bit of the first byte; the words keep the bytes' order.
    std::vector<uint8_t> bytes((n + 31) / 32 * 4, 0);
    // The bits fill each byte from the top, so "101" gives A0 and the tenth bit (i = 9) sets 40 in
    // the second byte. The buffer was rounded up to whole words, so 33 bits take 8 bytes, the
    // unused ones zero.
    for (size_t i = 0; i < n; ++i) {
        if (t[i] != '0' && t[i] != '1') return fail(why, c, "the value is no string of bits");
        if (t[i] == '1') bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | 0x80u >> (i % 8));
    }
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) memcpy(words.data(), bytes.data(), bytes.size());
    testkit::LogStream s;
    s.bitstring(static_cast<uint32_t>(n), words);
    out->insert(out->end(), s.bytes.begin(), s.bytes.end());
    return true;
}

// Returns false with why set when the value does not fit the column. Null has no form here: the
// number and date domains refuse it, but the character and bit domains would write it as an empty
// string, so a null must be dealt with before the call.
bool encode_value(const testkit::LogColumn& c, sqlite3_value* v, std::vector<uint8_t>* out,
                  std::string* why) {
    int64_t n = 0;
    switch (c.domain) {
        case 1:
        case 2:
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
        case 24: {
            // An unsigned big integer past the engine's integers is kept as its digits.
            if (c.domain == 23 && sqlite3_value_type(v) == SQLITE_TEXT) {
                const std::string t = text_of(v);
                uint64_t u = 0;
                // from_chars takes no spaces and no sign for an unsigned number and reports
                // overflow, and the end pointer shows whether all of the text was read.
                // "18446744073709551615" is the largest value accepted and gives eight bytes of
                // FF.
                const auto r = std::from_chars(t.data(), t.data() + t.size(), u);
                if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
                    return fail(why, c, "the value is not an integer of the column's range");
                put_le(out, u, 8);
                return true;
            }
            if (!integral(v, &n)) return fail(why, c, "the value is not an integer");
            // The values a domain accepts and the bytes it takes in the log. Every domain of the
            // case labels above needs a row here, as the loop writes nothing when it finds none.
            struct Range {
                uint16_t domain;
                int64_t low, high;
                unsigned bytes;
            };
            static const Range kRanges[] = {
                {1, INT16_MIN, INT16_MAX, 2},
                {2, INT32_MIN, INT32_MAX, 4},
                {19, 0, 255, 1},
                {20, INT64_MIN, INT64_MAX, 8},
                {21, 0, UINT32_MAX, 4},
                {22, 0, UINT16_MAX, 2},
                {23, 0, INT64_MAX, 8},
                {24, 0, 1, 1},
            };
            for (const Range& r : kRanges) {
                if (r.domain != c.domain) continue;
                if (n < r.low || n > r.high) return fail(why, c, "the value is out of the column's range");
                put_le(out, static_cast<uint64_t>(n), r.bytes);
                break;
            }
            return true;
        }
        case 4:
        case 5: {
            const int t = sqlite3_value_type(v);
            if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return fail(why, c, "the value is not a number");
            const double d = sqlite3_value_double(v);
            if (c.domain == 4) {
                // The double is narrowed to the precision the column holds. The bits are then
                // copied with memcpy, as reading a float through an integer pointer is undefined:
                // 1.0 is written 00 00 80 3F.
                float f = static_cast<float>(d);
                uint32_t bits;
                memcpy(&bits, &f, 4);
                put_le(out, bits, 4);
            } else {
                uint64_t bits;
                memcpy(&bits, &d, 8);
                put_le(out, bits, 8);
            }
            return true;
        }
        case 3:
        case 27: {
            // The reverse of the packing in logged_column: a width of 522 is precision 10 and
            // scale 2, and 12.5 then goes on as the digits "1250".
            const unsigned precision = c.width & 0xFF, scale = c.width >> 8 & 0xFF;
            std::string digits;
            bool negative = false;
            if (!scaled_digits(v, scale, &digits, &negative))
                return fail(why, c, "the value is no number of the column's scale");
            if (!testkit::log_decimal_digits(digits, negative, precision, out))
                return fail(why, c, "the value has more digits than the column");
            return true;
        }
        case 6:
        case 13:
        case 14: {
            const std::string t = text_of(v);
            size_t at = 0;
            int64_t day = 0;
            int minute = 0;
            uint32_t micros = 0;
            bool ok = sqlite3_value_type(v) == SQLITE_TEXT;
            if (ok && c.domain == 14) {
                ok = read_time(t, &at, &minute, &micros);
            } else if (ok) {
                ok = read_date(t, &at, &day);
                if (ok && c.domain == 13 && at < t.size()) {
                    // The increment steps over the separator before the time is read. A timestamp
                    // with no time part skips this and stays at midnight.
                    ok = (t[at] == ' ' || t[at] == 'T') && read_time(t, &++at, &minute, &micros);
                }
            }
            // Anything left after the parsed part refuses the value, which also stops a date
            // column from taking a text with a time.
            if (!ok || at != t.size()) return fail(why, c, "the value is no date or time the column holds");
            if (!moment_fits(c.domain, day, minute, micros, out))
                return fail(why, c, "the value is outside the range of the column's type");
            return true;
        }
        case 29:
            if (!encode_uuid(v, out)) return fail(why, c, "the value is no unique identifier");
            return true;
        case 30:
        case 31:
            return encode_bits(c, v, out, why);
        default: {
            // Character and binary domains: the bytes as the engine holds them.
            const bool blob = sqlite3_value_type(v) == SQLITE_BLOB;
            // The pointer is fetched before the length, because fetching the text may convert the
            // value. SQLite gives a null pointer for an empty blob, so null counts as a failure
            // only when the length is not zero.
            const void* p = blob ? sqlite3_value_blob(v) : static_cast<const void*>(sqlite3_value_text(v));
            const size_t len = static_cast<size_t>(sqlite3_value_bytes(v));
            if (!p && len) return fail(why, c, "the value cannot be read");
            // A width that counts characters counts them in UTF-8: a national column's values are
            // UTF-8 in every file, and so are the texts of a database of several bytes a character.
            if (c.width < 32768 && (c.second ? utf8_characters(p, len) : len) > c.width)
                return fail(why, c, "the value is longer than the column");
            put_lstring(out, p ? p : "", len);
            return true;
        }
    }
}

// Replaces the contents of tables, keyed by stored name. sqlcode is set to an error from the start
// and means something only when false is returned; the map may then hold the tables read before
// the failure and must not be used.
bool read_logged_tables(Connection& conn, std::map<std::string, LoggedTable, std::less<>>* tables,
                        std::string* error, int32_t* sqlcode) {
    sqlite3* db = conn.db;
    *sqlcode = SQLE_ERROR;
    tables->clear();
    // A character column of a database of several bytes a character counts characters, as the
    // engine does (kx_chars).
    const bool multibyte = !conn.db_set || !conn.db_set->single_byte();
    // The tables publications cover; a database without the replication catalogue has none.
    std::set<uint32_t> published;
    sqlite3_stmt* list = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT DISTINCT table_id FROM SYS.SYSARTICLE", -1, &list, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(list)) == SQLITE_ROW)
            published.insert(uint32_t(sqlite3_column_int64(list, 0)));
    } else if (strncmp(sqlite3_errmsg(db), "no such table", 13) == 0) {
        // No SYSARTICLE table counts as an empty list. Any other failure to prepare leaves rc as
        // it was and ends the read below.
        rc = SQLITE_DONE;
    }
    sqlite3_finalize(list);
    list = nullptr;
    if (rc != SQLITE_DONE) {
        *error = "the publications cannot be read: " + engine_text(db, rc);
        if (engine_shortage(db, rc)) *sqlcode = SQLE_DEVICE_ERROR;
        return false;
    }
    sqlite3_stmt* cols = nullptr;
    // The table's row in the schema is its id, as the catalogue gives it.
    rc = sqlite3_prepare_v2(db, "SELECT rowid, name FROM sqlite_schema WHERE type = 'table'", -1, &list,
                            nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db,
                                "SELECT name, type, \"notnull\", pk FROM pragma_table_xinfo(?1) ORDER BY cid",
                                -1, &cols, nullptr);
    // rc serves both statements. It is put back to SQLITE_OK in the body so that the loop goes on,
    // also after a table is skipped; an error in the column query leaves by the break with rc kept
    // for the message.
    while (rc == SQLITE_OK && (rc = sqlite3_step(list)) == SQLITE_ROW) {
        rc = SQLITE_OK;
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 1));
        if (!is_logged_table(name)) continue;
        LoggedTable t;
        t.id = static_cast<uint32_t>(sqlite3_column_int64(list, 0));
        split_stored_table(conn, name, &t.def.owner, &t.def.name);
        std::vector<std::pair<int, uint32_t>> key;
        // A statement that has been stepped must be reset before a new name can be bound to it.
        // The name itself belongs to the current row of list and is valid until that is stepped
        // again.
        sqlite3_reset(cols);
        sqlite3_bind_text(cols, 1, name, -1, SQLITE_TRANSIENT);
        while ((rc = sqlite3_step(cols)) == SQLITE_ROW) {
            const char* cname = reinterpret_cast<const char*>(sqlite3_column_text(cols, 0));
            const char* type = reinterpret_cast<const char*>(sqlite3_column_text(cols, 1));
            testkit::LogColumn c = logged_column(type ? type : "", multibyte);
            c.name = cname ? cname : "";
            const int pk = sqlite3_column_int(cols, 3);
            // SQLite can report a primary key column without its not-null flag, so membership in
            // the key is tested as well.
            c.nullable = sqlite3_column_int(cols, 2) == 0 && pk == 0;
            if (pk > 0) key.emplace_back(pk, static_cast<uint32_t>(t.def.columns.size()));
            t.def.columns.push_back(c);
        }
        if (rc != SQLITE_DONE) break;
        rc = SQLITE_OK;
        // pk is the column's place in the key, from 1, and the columns arrive in table order. For
        // columns a, b with the key (b, a) the pairs are (2,0) and (1,1), and sorting gives the
        // key 1, 0.
        std::sort(key.begin(), key.end());
        for (const auto& k : key) t.def.key.push_back(k.second);
        for (uint32_t i = 0; i < t.def.columns.size(); ++i) t.all.push_back(i);
        // Only the table's own changes fail when its publications cannot be carried.
        if (published.count(t.id)) read_articles(conn, &t, &t.unusable);
        (*tables)[name] = std::move(t);
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    if (rc != SQLITE_OK) {
        *error = "the table definitions cannot be read: " + engine_text(db, rc);
        if (engine_shortage(db, rc)) *sqlcode = SQLE_DEVICE_ERROR;
    }
    sqlite3_finalize(list);
    sqlite3_finalize(cols);
    return rc == SQLITE_OK;
}

// Rebuilds the articles, the published columns and the tests of one table, whose id, name and
// columns must be set already. articles and tests run in parallel, one test for each article at
// the same index. On failure all three lists are left empty, and error says why.
bool read_articles(Connection& conn, LoggedTable* table, std::string* error) {
    testkit::LogTable& t = table->def;
    t.articles.clear();
    t.listed.clear();
    table->tests.clear();
    std::vector<ArticleOf> found;
    if (!articles_covering(conn.db, t.name, &found, error)) {
        if (error->empty()) *error = engine_text(conn.db);
        *error = "the publications of table " + t.name + " cannot be read: " + *error;
        return false;
    }
    for (const ArticleOf& a : found) {
        // Tables of other owners may share the name.
        if (a.table_id != table->id) continue;
        testkit::LogArticle article;
        article.publication = a.publication_id;
        article.has_where = !a.where.empty();
        article.where = a.where;
        article.has_subscribe_by = !a.subscribe_by.empty();
        article.subscribe_by = a.subscribe_by;
        // Column names become positions in t.columns, the numbering that key and listed use too.
        for (const std::string& name : a.columns) {
            for (uint32_t i = 0; i < t.columns.size(); ++i)
                if (iequals(t.columns[i].name, name)) article.columns.push_back(i);
        }
        // The row stands in for the table: its columns are the values bound, under the table's
        // name, so that the expressions read as they were written.
        std::string text =
            "SELECT " + (a.subscribe_by.empty() ? std::string("NULL") : a.subscribe_by) + " FROM (SELECT ";
        // Parameter i + 1 stands for column i, so a row's values have to be bound in table order,
        // one for every column. The query gives a row only when the where expression holds, and
        // that row's single column is the subscribe-by value, or NULL when the article has none.
        for (size_t i = 0; i < t.columns.size(); ++i) {
            text += i ? ", ? AS " : "? AS ";
            sql::append_quoted(&text, t.columns[i].name);
        }
        text += ") AS ";
        sql::append_quoted(&text, t.name);
        if (!a.where.empty()) text += " WHERE " + a.where;
        std::shared_ptr<const sql::Tree> tree = sql::parse(text);
        std::string engine_sql;
        sql::PrintError why;
        sql::PrintContext context;
        context.table = table_resolver(conn);
        sqlite3_stmt* query = nullptr;
        const char* tail = nullptr;
        // The order matters: only a parsed tree can be printed, and only printed text can be
        // prepared. A tail that is not empty means the text went on after the first statement,
        // which is refused too.
        if (!tree->root || !sql::print(*tree->root, context, &engine_sql, &why) ||
            sqlite3_prepare_v3(conn.db, engine_sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &query, &tail) !=
                SQLITE_OK ||
            (tail && *tail)) {
            // The statement exists when only the tail was at fault, so it is released here;
            // finalizing a null one does nothing. Articles already accepted are dropped as well,
            // so a table never carries just some of its publications.
            sqlite3_finalize(query);
            t.articles.clear();
            table->tests.clear();
            *error = "the article of table " + t.name + " in publication " + a.publication +
                     " has expressions the server cannot evaluate: " +
                     (!tree->root         ? tree->error
                      : !why.text.empty() ? why.text
                                          : engine_text(conn.db));
            return false;
        }
        ArticleTest test;
        // The pointer finalizes the statement when its last owner goes, which has to happen before
        // the connection is closed.
        test.query.reset(query, sqlite3_finalize);
        test.subscribe_by = article.has_subscribe_by;
        t.articles.push_back(std::move(article));
        table->tests.push_back(std::move(test));
    }
    // The published columns: those of any article (one that names none publishes all).
    std::vector<bool> in(t.columns.size(), false);
    // With four columns and articles naming 0, 2 and 2, 3, listed becomes 0, 2, 3: each column
    // once, in table order. With no articles it stays empty.
    for (const testkit::LogArticle& a : t.articles) {
        if (a.columns.empty()) in.assign(t.columns.size(), true);
        for (uint32_t c : a.columns) in[c] = true;
    }
    for (uint32_t i = 0; i < in.size(); ++i)
        if (in[i]) t.listed.push_back(i);
    return true;
}

}  // namespace esqlrt
