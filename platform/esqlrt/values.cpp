/*
 * Moves single values between SQLite and the host variables that an sqlda describes. On the way
 * out, from_column copies a result column into a Value and store_value converts that to the type,
 * length and indicator of an a_sqlvar; on the way in, load_value reads a host variable into a
 * Value and bind_values hands one such Value to SQLite for each statement parameter. Numeric
 * targets go through one conversion that also accepts numeric text, and string targets go through
 * the value's text form. Failures come back as an SQLCODE with 0 for success, while a cut string
 * counts as success and is reported through a flag and the indicator. Nothing is kept between
 * calls.
 */
#include "values.h"

#include <string.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace esqlrt {
namespace {

// Largest length that the 16-bit indicator can report.
constexpr int kMaxIndicator = 32767;

// Caps the length instead of letting the cast wrap: 40000 would turn negative in 16 bits, and a
// negative indicator means NULL. Callers pass the full length needed, so a reading of 32767 means
// "at least this many".
int16_t indicator_of(size_t needed) {
    return static_cast<int16_t>(needed > size_t(kMaxIndicator) ? kMaxIndicator : needed);
}

// The caller must have checked that b holds 16 bytes, since the loop indexes them all. Dashes go
// in before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 hex digits, 36 characters in
// total.
std::string uuid_text(const std::string& b) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        unsigned char c = static_cast<unsigned char>(b[i]);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Strips blanks and tabs only, because std::from_chars skips no leading space and as_integer
// insists that the whole text is consumed. The result is a view into the caller's bytes, so those
// must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A number from a value, or an SQLCODE.
int32_t as_integer(const Value& v, int64_t* out, bool* is_real, double* real) {
    *is_real = false;
    switch (v.kind) {
        case Value::Integer:
            *out = v.i;
            return 0;
        case Value::Real:
            *is_real = true;
            *real = v.d;
            return 0;
        case Value::Text: {
            std::string_view t = trim(v.bytes);
            // std::from_chars rejects a leading plus sign, so one is removed first.
            if (!t.empty() && t.front() == '+') t.remove_prefix(1);
            // The integer parse goes first so that large whole numbers keep all their digits. It
            // counts only if it reaches the end of the text: "12.0" stops at the point and falls
            // through to the floating-point parse, which yields a real 12.
            auto r = std::from_chars(t.data(), t.data() + t.size(), *out);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return 0;
            // Digits beyond 64 bits are an overflow and are not retried as a rounded double.
            if (r.ec == std::errc::result_out_of_range) return SQLE_OVERFLOW_ERROR;
            auto rd = std::from_chars(t.data(), t.data() + t.size(), *real);
            if (rd.ec == std::errc() && rd.ptr == t.data() + t.size() && !t.empty()) {
                *is_real = true;
                return 0;
            }
            return SQLE_CONVERSION_ERROR;
        }
        // NULL and binary values have no numeric reading.
        default:
            return SQLE_CONVERSION_ERROR;
    }
}

// Stores a number as T, or returns an SQLCODE and leaves dst untouched, as the write comes after
// every range check. Reals lose their fraction before the check: for int16_t, 32767.9 becomes
// 32767 and fits, while 32768.0 overflows.
template <class T>
int32_t store_integer(const Value& v, void* dst) {
    int64_t i = 0;
    double d = 0;
    bool real = false;
    int32_t rc = as_integer(v, &i, &real, &d);
    if (rc) return rc;
    if (real) {
        // Infinity and NaN must go before the cast, which is undefined for them; NaN would also
        // slip past both comparisons below.
        if (!std::isfinite(d)) return SQLE_OVERFLOW_ERROR;
        d = std::trunc(d);
        // The upper bound is exclusive at max + 1 because the 64-bit maximum has no exact double:
        // it rounds up to 2^63, so a test for "greater than max" would let 2^63 itself through to
        // an undefined cast.
        if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
            d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0)
            return SQLE_OVERFLOW_ERROR;
        T t = static_cast<T>(d);
        memcpy(dst, &t, sizeof t);
        return 0;
    }
    if constexpr (std::numeric_limits<T>::is_signed) {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return SQLE_OVERFLOW_ERROR;
    } else {
        // The sign is tested first, since the cast to unsigned would turn -1 into a huge value.
        // The comparison is then made unsigned because the maximum of uint64_t does not fit
        // int64_t.
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return SQLE_OVERFLOW_ERROR;
    }
    T t = static_cast<T>(i);
    // Copied bytewise because a host variable need not be aligned for T.
    memcpy(dst, &t, sizeof t);
    return 0;
}

// Passes out as the real result of as_integer, so a real is already in place and only an integer
// needs converting. Integers beyond 2^53 may be rounded.
int32_t store_real(const Value& v, double* out) {
    int64_t i = 0;
    bool real = false;
    int32_t rc = as_integer(v, &i, &real, out);
    if (rc) return rc;
    if (!real) *out = static_cast<double>(i);
    return 0;
}

// Reads a T from an address that may be unaligned, the counterpart of the memcpy in store_integer.
template <class T>
T read_as(const void* p) {
    T t;
    memcpy(&t, p, sizeof t);
    return t;
}

}  // namespace

// Copies the column, since SQLite's pointers last only until the statement is stepped, reset or
// finalized, or the column is converted. A NULL column leaves the Value as constructed.
Value Value::from_column(sqlite3_stmt* stmt, int column) {
    Value v;
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            v.kind = Integer;
            v.i = sqlite3_column_int64(stmt, column);
            break;
        case SQLITE_FLOAT:
            v.kind = Real;
            v.d = sqlite3_column_double(stmt, column);
            break;
        case SQLITE_TEXT: {
            v.kind = Text;
            const unsigned char* t = sqlite3_column_text(stmt, column);
            // The byte count is asked for after the text pointer, the order SQLite recommends, so
            // that it describes the text just returned. Taking the count also keeps embedded zero
            // bytes.
            v.bytes.assign(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt, column));
            break;
        }
        case SQLITE_BLOB: {
            v.kind = Blob;
            const void* b = sqlite3_column_blob(stmt, column);
            int n = sqlite3_column_bytes(stmt, column);
            // SQLite returns a null pointer for an empty blob; the kind is already set, so it
            // stays an empty Blob and does not become NULL.
            if (b && n > 0) v.bytes.assign(static_cast<const char*>(b), n);
            break;
        }
        default:
            break;
    }
    return v;
}

std::string Value::as_text() const {
    switch (kind) {
        case Integer:
            return std::to_string(i);
        case Real: {
            // The "!" flag of SQLite's printf keeps a digit after the point, so the real 2 reads
            // "2.0" and can be told from an integer. The string is SQLite's to free, and is null
            // when memory runs out.
            char* s = sqlite3_mprintf("%!.15g", d);
            std::string out = s ? s : "";
            sqlite3_free(s);
            return out;
        }
        case Text:
        case Blob:
            return bytes;
        default:
            return std::string();
    }
}

// Writes one value into the host variable. The offset skips that many bytes of the text form for
// string and long types, so a long value can be fetched in pieces; numeric types ignore it. With
// hint_uuid, a 16-byte blob bound for a VARCHAR or a zero-terminated type is written as UUID text.
int32_t store_value(const Value& value, a_sqlvar* var, size_t offset, bool hint_uuid, bool* truncated) {
    *truncated = false;
    if (!var->sqldata) return SQLE_BAD_DESCRIPTOR;
    const int type = ESQL_TYPE_BASE(var->sqltype);
    const int len = var->sqllen;
    // Cleared up front, so only NULL and truncation have to set it later.
    if (var->sqlind) *var->sqlind = 0;
    if (value.kind == Value::Null) {
        // NULL can be reported only through the indicator, so without one the fetch of this value
        // fails.
        if (!var->sqlind) return SQLE_NO_INDICATOR;
        *var->sqlind = -1;
        // Leave an empty value behind, so a caller that ignores the indicator reads no garbage.
        switch (type) {
            case ESQL_TYPE_VARCHAR:
            case ESQL_TYPE_BINARY:
            case ESQL_TYPE_NVARCHAR:
                // These two bytes are the length prefix; zero makes the value empty.
                if (len >= 2) memset(var->sqldata, 0, 2);
                break;
            case ESQL_TYPE_STRING:
            case ESQL_TYPE_NSTRING:
            case ESQL_TYPE_DATE:
            case ESQL_TYPE_TIME:
            case ESQL_TYPE_TIMESTAMP:
            case ESQL_TYPE_DECIMAL:
                if (len >= 1) static_cast<char*>(var->sqldata)[0] = 0;
                break;
            case ESQL_TYPE_LONGVARCHAR:
            case ESQL_TYPE_LONGBINARY:
            case ESQL_TYPE_LONGNVARCHAR: {
                auto* h = static_cast<a_long_value_header*>(var->sqldata);
                // Only the two lengths are reset; array_len belongs to the caller and gives the
                // buffer's capacity.
                h->stored_len = h->untrunc_len = 0;
                break;
            }
            default:
                break;
        }
        return 0;
    }

    // The offset test is needed because substr throws when the position lies past the end. Reading
    // at or after the end gives an empty piece, not an error.
    auto piece = [&](std::string s) {
        if (offset >= s.size()) return std::string();
        return s.substr(offset);
    };

    switch (type) {
        case ESQL_TYPE_VARCHAR:
        case ESQL_TYPE_NVARCHAR:
        case ESQL_TYPE_BINARY: {
            if (len < 2) return SQLE_BAD_DESCRIPTOR;
            std::string s;
            if (type != ESQL_TYPE_BINARY && value.kind == Value::Blob && hint_uuid &&
                value.bytes.size() == 16)
                s = piece(uuid_text(value.bytes));
            else
                s = piece(value.as_text());
            // Two bytes of sqllen go to the length prefix. Ten bytes of text into a length of 8
            // store 6 bytes and set the indicator to 12, the length that would have held it all.
            size_t room = size_t(len) - 2;
            size_t n = s.size() < room ? s.size() : room;
            uint16_t n16 = static_cast<uint16_t>(n);
            memcpy(var->sqldata, &n16, 2);
            if (n) memcpy(static_cast<char*>(var->sqldata) + 2, s.data(), n);
            if (s.size() > room) {
                *truncated = true;
                if (var->sqlind) *var->sqlind = indicator_of(s.size() + 2);
            }
            return 0;
        }
        case ESQL_TYPE_STRING:
        case ESQL_TYPE_NSTRING:
        case ESQL_TYPE_DATE:
        case ESQL_TYPE_TIME:
        case ESQL_TYPE_TIMESTAMP:
        case ESQL_TYPE_DECIMAL: {
            if (len < 1) return SQLE_BAD_DESCRIPTOR;
            std::string s = (value.kind == Value::Blob && hint_uuid && value.bytes.size() == 16)
                                ? piece(uuid_text(value.bytes))
                                : piece(value.as_text());
            // One byte is kept for the terminating zero. Ten bytes of text into a length of 8
            // store 7 and set the indicator to 11.
            size_t room = size_t(len) - 1;
            size_t n = s.size() < room ? s.size() : room;
            char* d = static_cast<char*>(var->sqldata);
            if (n) memcpy(d, s.data(), n);
            d[n] = 0;
            if (s.size() > room) {
                *truncated = true;
                if (var->sqlind) *var->sqlind = indicator_of(s.size() + 1);
            }
            return 0;
        }
        case ESQL_TYPE_FIXCHAR:
        case ESQL_TYPE_NFIXCHAR: {
            if (len < 1) return SQLE_BAD_DESCRIPTOR;
            std::string s = piece(value.as_text());
            size_t n = s.size() < size_t(len) ? s.size() : size_t(len);
            char* d = static_cast<char*>(var->sqldata);
            if (n) memcpy(d, s.data(), n);
            // Fixed-length strings carry no length and no terminator, so the rest is filled with
            // blanks.
            memset(d + n, ' ', size_t(len) - n);
            if (s.size() > size_t(len)) {
                *truncated = true;
                if (var->sqlind) *var->sqlind = indicator_of(s.size());
            }
            return 0;
        }
        case ESQL_TYPE_LONGVARCHAR:
        case ESQL_TYPE_LONGNVARCHAR:
        case ESQL_TYPE_LONGBINARY: {
            auto* h = static_cast<a_long_value_header*>(var->sqldata);
            std::string s = piece(value.as_text());
            // Capacity comes from array_len in the header, which the caller must fill in
            // beforehand; sqllen plays no part here.
            size_t n = s.size() < h->array_len ? s.size() : h->array_len;
            if (n) memcpy(reinterpret_cast<char*>(h + 1), s.data(), n);
            h->stored_len = static_cast<uint32_t>(n);
            // Counts what was available from the offset on, not the length of the whole value, so
            // it shrinks as a caller moves the offset forward.
            h->untrunc_len = static_cast<uint32_t>(s.size() > UINT32_MAX ? UINT32_MAX : s.size());
            if (s.size() > n) {
                *truncated = true;
                if (var->sqlind) *var->sqlind = indicator_of(s.size());
            }
            return 0;
        }
        case ESQL_TYPE_INT:
            return store_integer<int32_t>(value, var->sqldata);
        case ESQL_TYPE_SMALLINT:
            return store_integer<int16_t>(value, var->sqldata);
        case ESQL_TYPE_TINYINT:
            return store_integer<uint8_t>(value, var->sqldata);
        case ESQL_TYPE_BIGINT:
            return store_integer<int64_t>(value, var->sqldata);
        case ESQL_TYPE_UNSINT:
            return store_integer<uint32_t>(value, var->sqldata);
        case ESQL_TYPE_UNSSMALLINT:
            return store_integer<uint16_t>(value, var->sqldata);
        case ESQL_TYPE_UNSBIGINT:
            return store_integer<uint64_t>(value, var->sqldata);
        case ESQL_TYPE_BIT: {
            uint8_t b = 0;
            // Goes through a local byte so that a value such as 2, which fits uint8_t but not a
            // bit, is refused before the host variable is touched.
            int32_t rc = store_integer<uint8_t>(value, &b);
            if (rc) return rc;
            if (b > 1) return SQLE_OVERFLOW_ERROR;
            memcpy(var->sqldata, &b, 1);
            return 0;
        }
        case ESQL_TYPE_DOUBLE: {
            double d = 0;
            int32_t rc = store_real(value, &d);
            if (rc == 0) memcpy(var->sqldata, &d, sizeof d);
            return rc;
        }
        case ESQL_TYPE_FLOAT: {
            double d = 0;
            int32_t rc = store_real(value, &d);
            if (rc) return rc;
            // A finite double beyond the float range must be refused before the cast, which is
            // undefined for it. Infinity and NaN pass through, as float can hold them.
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                return SQLE_OVERFLOW_ERROR;
            float f = static_cast<float>(d);
            memcpy(var->sqldata, &f, sizeof f);
            return 0;
        }
        default:
            return SQLE_BAD_DESCRIPTOR;
    }
}

// Reads a host variable into a Value, the reverse of store_value.
int32_t load_value(const a_sqlvar* var, Value* value) {
    *value = Value();
    // Tested before sqldata, so a NULL input needs no buffer.
    if (var->sqlind && *var->sqlind < 0) return 0;
    if (!var->sqldata) return SQLE_BAD_DESCRIPTOR;
    const int type = ESQL_TYPE_BASE(var->sqltype);
    const char* p = static_cast<const char*>(var->sqldata);
    const int len = var->sqllen;
    switch (type) {
        case ESQL_TYPE_VARCHAR:
        case ESQL_TYPE_NVARCHAR:
        case ESQL_TYPE_BINARY: {
            uint16_t n = read_as<uint16_t>(p);
            value->kind = type == ESQL_TYPE_BINARY ? Value::Blob : Value::Text;
            value->bytes.assign(p + 2, n);
            return 0;
        }
        case ESQL_TYPE_STRING:
        case ESQL_TYPE_NSTRING:
        case ESQL_TYPE_DATE:
        case ESQL_TYPE_TIME:
        case ESQL_TYPE_TIMESTAMP:
        case ESQL_TYPE_DECIMAL:
            value->kind = Value::Text;
            // A positive length bounds the search for the terminator, and a text that fills the
            // buffer without one is taken whole. With a zero or negative length the terminator
            // alone ends the text.
            value->bytes.assign(p, len > 0 ? strnlen(p, size_t(len)) : strlen(p));
            return 0;
        case ESQL_TYPE_FIXCHAR:
        case ESQL_TYPE_NFIXCHAR:
            if (len < 0) return SQLE_BAD_DESCRIPTOR;
            value->kind = Value::Text;
            // Takes the full length, so padding blanks become part of the value.
            value->bytes.assign(p, size_t(len));
            return 0;
        case ESQL_TYPE_LONGVARCHAR:
        case ESQL_TYPE_LONGNVARCHAR:
        case ESQL_TYPE_LONGBINARY: {
            const auto* h = reinterpret_cast<const a_long_value_header*>(p);
            // The smaller of the two lengths is used, so a stored_len above the capacity does not
            // lead to a read past the array.
            uint32_t n = h->stored_len < h->array_len ? h->stored_len : h->array_len;
            value->kind = type == ESQL_TYPE_LONGBINARY ? Value::Blob : Value::Text;
            value->bytes.assign(reinterpret_cast<const char*>(h + 1), n);
            return 0;
        }
        case ESQL_TYPE_INT:
            value->kind = Value::Integer, value->i = read_as<int32_t>(p);
            return 0;
        case ESQL_TYPE_SMALLINT:
            value->kind = Value::Integer, value->i = read_as<int16_t>(p);
            return 0;
        case ESQL_TYPE_TINYINT:
        case ESQL_TYPE_BIT:
            value->kind = Value::Integer, value->i = read_as<uint8_t>(p);
            return 0;
        case ESQL_TYPE_BIGINT:
            value->kind = Value::Integer, value->i = read_as<int64_t>(p);
            return 0;
        case ESQL_TYPE_UNSINT:
            value->kind = Value::Integer, value->i = read_as<uint32_t>(p);
            return 0;
        case ESQL_TYPE_UNSSMALLINT:
            value->kind = Value::Integer, value->i = read_as<uint16_t>(p);
            return 0;
        case ESQL_TYPE_UNSBIGINT: {
            uint64_t u = read_as<uint64_t>(p);
            // SQLite integers are signed 64-bit, so larger values travel as doubles and may be
            // rounded: 18446744073709551615 becomes 18446744073709551616.
            if (u > uint64_t(INT64_MAX)) {
                value->kind = Value::Real;
                value->d = static_cast<double>(u);
            } else {
                value->kind = Value::Integer;
                value->i = static_cast<int64_t>(u);
            }
            return 0;
        }
        case ESQL_TYPE_DOUBLE:
            value->kind = Value::Real, value->d = read_as<double>(p);
            return 0;
        case ESQL_TYPE_FLOAT:
            value->kind = Value::Real, value->d = read_as<float>(p);
            return 0;
        default:
            return SQLE_BAD_DESCRIPTOR;
    }
}

// Binds count variables, starting at sqlvar[first], to the statement's parameters in order. It
// stops at the first failure and leaves the parameters bound so far as they are.
int32_t bind_values(sqlite3_stmt* stmt, const sqlda* input, int first, int count,
                    const a_variable_lookup* lookup) {
    int params = sqlite3_bind_parameter_count(stmt);
    if (!input) count = 0;
    // The counts must match exactly, since SQLite would treat an unbound parameter as NULL without
    // complaint. A null input therefore suits only a statement without parameters.
    if (count != params) return SQLE_BAD_DESCRIPTOR;
    for (int k = 0; k < count; ++k) {
        Value v;
        const a_sqlvar& var = input->sqlvar[first + k];
        int32_t rc = 0;
        // A variable reference with a negative indicator takes the other branch, where load_value
        // turns it into NULL without a lookup.
        if (ESQL_TYPE_BASE(var.sqltype) == ESQL_TYPE_VARIABLE && !(var.sqlind && *var.sqlind < 0)) {
            // The data names the variable (at most 128 bytes).
            if (!var.sqldata) return SQLE_BAD_DESCRIPTOR;
            std::string name(static_cast<const char*>(var.sqldata),
                             strnlen(static_cast<const char*>(var.sqldata), 128));
            if (!lookup || !(*lookup)(name, &v)) return SQLE_VARIABLE_NOT_FOUND;
        } else {
            rc = load_value(&var, &v);
        }
        if (rc) return rc;
        int r = SQLITE_OK;
        switch (v.kind) {
            case Value::Null:
                r = sqlite3_bind_null(stmt, k + 1);
                break;
            case Value::Integer:
                r = sqlite3_bind_int64(stmt, k + 1, v.i);
                break;
            case Value::Real:
                r = sqlite3_bind_double(stmt, k + 1, v.d);
                break;
            case Value::Text:
                // SQLITE_TRANSIENT makes SQLite copy the bytes, which is required because v is
                // destroyed at the end of each pass. SQLite numbers parameters from 1, hence k +
                // 1.
                r = sqlite3_bind_text64(stmt, k + 1, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8);
                break;
            case Value::Blob:
                r = sqlite3_bind_blob64(stmt, k + 1, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
                break;
        }
        if (r == SQLITE_NOMEM) return SQLE_NO_MEMORY;
        if (r != SQLITE_OK) return SQLE_BAD_DESCRIPTOR;
    }
    return 0;
}

// Longest text a value of the type needs, without a terminator: "-32768" gives 6 for SMALLINT, and
// "-9223372036854775808" gives 20 for BIGINT. A TIMESTAMP is a date of 10, a separator and a time
// of 15, so 26.
unsigned long string_length_of(int type, int len) {
    switch (ESQL_TYPE_BASE(type)) {
        case ESQL_TYPE_DATE:
            return 10;
        case ESQL_TYPE_TIME:
            return 15;
        case ESQL_TYPE_TIMESTAMP:
            return 26;
        case ESQL_TYPE_INT:
            return 11;
        case ESQL_TYPE_SMALLINT:
            return 6;
        case ESQL_TYPE_TINYINT:
            return 3;
        case ESQL_TYPE_BIT:
            return 1;
        case ESQL_TYPE_BIGINT:
            return 20;
        case ESQL_TYPE_UNSINT:
            return 10;
        case ESQL_TYPE_UNSSMALLINT:
            return 5;
        case ESQL_TYPE_UNSBIGINT:
            return 20;
        case ESQL_TYPE_DOUBLE:
        case ESQL_TYPE_FLOAT:
            return 30;
        case ESQL_TYPE_DECIMAL:
            // Only the low byte of len counts digits, so it is masked out: a low byte of 10 gives
            // 12.
            return (len & 0xff) + 2u;  // digits, sign and point
        case ESQL_TYPE_LONGVARCHAR:
        case ESQL_TYPE_LONGBINARY:
        case ESQL_TYPE_LONGNVARCHAR:
            return 32767;
        default:
            // For the remaining types the declared length is the answer, with a negative one taken
            // as 0 so that it does not wrap to a huge unsigned value.
            return len < 0 ? 0 : static_cast<unsigned long>(len);
    }
}

}  // namespace esqlrt
