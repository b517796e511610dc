/*
 * Moves values between SQLite and an embedded SQL program's host variables, which sqlda
 * descriptors describe by type number, data pointer, length and indicator. One table maps a type
 * number to a function that stores a value into the variable and one that views it. Going out,
 * store_value picks the store function, which handles nulls, converts or formats, copies and
 * reports truncation. Coming in, view_host makes a view over the program's memory, which
 * bind_values may convert to the database's character set, check and bind. Views own no bytes, so
 * the variable, Value or scratch buffer behind one must outlive its use.
 */
#include "platform/esqlrt/runtime/values.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "platform/esqlrt/runtime/charsets.h"
#include "utils/wipe.h"

namespace esqlrt {
namespace {

constexpr int kMaxIndicator = 32767;

// The cap keeps a large length from wrapping to a negative number, which would read as a null. A
// need of 40000 bytes is reported as 32767.
int16_t indicator_of(size_t needed) {
    return static_cast<int16_t>(needed > size_t(kMaxIndicator) ? kMaxIndicator : needed);
}

// Strips blanks and tabs at both ends and nothing else, so a line break left in a text makes its
// number conversion fail.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A number from a value, or an SQLCODE.
int32_t as_integer(const ValueView& v, int64_t* out, bool* is_real, double* real) {
    *is_real = false;
    // Callers must test *is_real before using *out. For the text "12.5" the integer attempt leaves
    // 12 in *out and stops at the point, then the second attempt reads 12.5 into *real.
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
            if (!t.empty() && t.front() == '+') t.remove_prefix(1);
            auto r = std::from_chars(t.data(), t.data() + t.size(), *out);
            // The whole text has to be consumed for it to count as an integer. "1e3" stops after
            // the 1, falls through to the real attempt and gives 1000.
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return 0;
            // Digits beyond 64 bits end here as an overflow instead of being retried as a real,
            // which would lose low digits.
            if (r.ec == std::errc::result_out_of_range) return SQLE_OVERFLOW_ERROR;
            auto rd = std::from_chars(t.data(), t.data() + t.size(), *real);
            if (rd.ec == std::errc() && rd.ptr == t.data() + t.size() && !t.empty()) {
                *is_real = true;
                return 0;
            }
            return SQLE_CONVERSION_ERROR;
        }
        default:
            return SQLE_CONVERSION_ERROR;
    }
}

// The conversions of a value to a number of a host type: 0 or an SQLCODE, *out set on success.
template <class T>
int32_t convert(const ValueView& v, T* out) {
    int64_t i = 0;
    double d = 0;
    bool real = false;
    int32_t rc = as_integer(v, &i, &real, &d);
    if (rc) return rc;
    if (real) {
        // Infinity and NaN are refused first, because converting them to an integer type is
        // undefined.
        if (!std::isfinite(d)) return SQLE_OVERFLOW_ERROR;
        d = std::trunc(d);
        // The fraction is already cut, so the bounds apply to the whole part: for uint8_t, 255.9
        // becomes 255 and passes, while 256 fails. The upper test uses max + 1 with >= because the
        // int64_t maximum rounds up to 2^63 as a double; comparing with > would let 2^63 through
        // to an undefined cast.
        if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
            d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0)
            return SQLE_OVERFLOW_ERROR;
        *out = static_cast<T>(d);
        return 0;
    }
    if constexpr (std::numeric_limits<T>::is_signed) {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return SQLE_OVERFLOW_ERROR;
    } else {
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return SQLE_OVERFLOW_ERROR;
    }
    *out = static_cast<T>(i);
    return 0;
}

// An unsigned big integer may be kept as its digits (beyond the engine's integers): read exactly.
template <>
int32_t convert(const ValueView& v, uint64_t* out) {
    // Text is read as unsigned first, so "18446744073709551615" arrives whole although it does not
    // fit as_integer. Forms this attempt cannot finish, such as "12.5" or "-3", fall through to
    // as_integer: the first ends as 12, the second as an overflow.
    if (v.kind == Value::Text) {
        std::string_view t = trim(v.bytes);
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        auto r = std::from_chars(t.data(), t.data() + t.size(), *out);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty()) return 0;
        if (r.ec == std::errc::result_out_of_range) return SQLE_OVERFLOW_ERROR;
    }
    int64_t i = 0;
    double d = 0;
    bool real = false;
    int32_t rc = as_integer(v, &i, &real, &d);
    if (rc) return rc;
    if (!real) {
        if (i < 0) return SQLE_OVERFLOW_ERROR;
        *out = static_cast<uint64_t>(i);
        return 0;
    }
    if (!std::isfinite(d)) return SQLE_OVERFLOW_ERROR;
    d = std::trunc(d);
    // The bound is 2^64, which a double holds exactly, so the largest double below it still
    // converts.
    if (d < 0 || d >= 18446744073709551616.0) return SQLE_OVERFLOW_ERROR;
    *out = static_cast<uint64_t>(d);
    return 0;
}

// as_integer writes a real straight into *out. An integer is converted afterwards, and beyond 2^53
// it may round to a neighbouring double.
template <>
int32_t convert(const ValueView& v, double* out) {
    int64_t i = 0;
    bool real = false;
    int32_t rc = as_integer(v, &i, &real, out);
    if (rc) return rc;
    if (!real) *out = static_cast<double>(i);
    return 0;
}

template <>
int32_t convert(const ValueView& v, float* out) {
    double d = 0;
    int32_t rc = convert(v, &d);
    if (rc) return rc;
    // A finite value too large for a float is an overflow, but an infinity or NaN already held by
    // the double passes through as it is.
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return SQLE_OVERFLOW_ERROR;
    *out = static_cast<float>(d);
    return 0;
}

// A type of its own, so that the templates give a bit its own range check while it still occupies
// one byte like uint8_t.
struct Bit {
    uint8_t b;
};

template <>
int32_t convert(const ValueView& v, Bit* out) {
    int32_t rc = convert(v, &out->b);
    // The byte conversion has already cut the fraction and checked 0 to 255, so 0.9 is stored as 0
    // and 2 is an overflow here.
    if (rc == 0 && out->b > 1) return SQLE_OVERFLOW_ERROR;
    return rc;
}

// What every host type shares: a variable to write into, its indicator, a null value. False when
// the value is done with, *rc then the result.
bool begin_store(const ValueView& value, a_sqlvar* var, bool* truncated, int32_t* rc) {
    *truncated = false;
    *rc = 0;
    if (!var->sqldata) {
        *rc = SQLE_BAD_DESCRIPTOR;
        return false;
    }
    // Cleared before conversion, so a stored value that fits leaves 0 behind. store_text
    // overwrites it later when it has to cut the text.
    if (var->sqlind) *var->sqlind = 0;
    if (value.kind != Value::Null) return true;
    // A null needs an indicator to be reported in. With one, the result is false with *rc still 0,
    // which is how store_text tells a delivered null from an error.
    if (!var->sqlind)
        *rc = SQLE_NO_INDICATOR;
    else
        *var->sqlind = -1;
    return false;
}

// Converts into a local first, so a failed conversion leaves the variable's data as it was, though
// its indicator has already been cleared. The copy goes through memcpy because the host data need
// not be aligned for T. Offset and UUID hint are accepted to match the common store signature and
// ignored.
template <class T>
int32_t store_number(const ValueView& value, a_sqlvar* var, size_t, bool, bool* truncated) {
    int32_t rc;
    if (!begin_store(value, var, truncated, &rc)) return rc;
    T t;
    rc = convert(value, &t);
    if (rc == 0) memcpy(var->sqldata, &t, sizeof t);
    return rc;
}

// Stands in for type numbers without a table entry. A null still succeeds if there is an
// indicator, since a null needs no layout; other values give the descriptor error.
int32_t store_unknown(const ValueView& value, a_sqlvar* var, size_t, bool, bool* truncated) {
    int32_t rc;
    if (!begin_store(value, var, truncated, &rc)) return rc;
    return SQLE_BAD_DESCRIPTOR;
}

// How a host type lays out its text: a 2-byte length first, a terminator after, blanks to its
// length, or a long value's header first.
enum class Layout { Prefixed, Terminated, Padded, Long };

// A text of the layout: uuid tells whether an identifier takes its text form there.
template <Layout L, bool uuid>
int32_t store_text(const ValueView& value, a_sqlvar* var, size_t offset, bool hint_uuid, bool* truncated) {
    int32_t rc;
    char* d = static_cast<char*>(var->sqldata);
    auto* h = reinterpret_cast<a_long_value_header*>(d);
    // d and h were formed from a pointer that may be null. They are dereferenced only after
    // begin_store has accepted sqldata, which rc == 0 confirms in the null branch.
    if (!begin_store(value, var, truncated, &rc)) {
        // A null leaves an empty value behind, so a caller that ignores the indicator reads no garbage.
        if (rc == 0) {
            if constexpr (L == Layout::Prefixed) {
                if (var->sqllen >= 2) memset(d, 0, 2);
            } else if constexpr (L == Layout::Terminated) {
                if (var->sqllen >= 1) d[0] = 0;
            } else if constexpr (L == Layout::Long) {
                h->stored_len = h->untrunc_len = 0;
            }
        }
        return rc;
    }
    const int len = var->sqllen;
    size_t room = 0, framing = 0;  // framing: what the indicator counts besides the text
    if constexpr (L == Layout::Prefixed) {
        if (len < 2) return SQLE_BAD_DESCRIPTOR;
        // sqllen covers the framing too: a prefixed variable with sqllen 12 has room for 10 bytes
        // of text. A terminated one with sqllen 1 holds just its terminator.
        room = size_t(len) - 2;
        framing = 2;
    } else if constexpr (L == Layout::Terminated) {
        if (len < 1) return SQLE_BAD_DESCRIPTOR;
        room = size_t(len) - 1;
        framing = 1;
    } else if constexpr (L == Layout::Padded) {
        if (len < 1) return SQLE_BAD_DESCRIPTOR;
        room = size_t(len);
    } else {
        // A long value's capacity comes from its own header, not from sqllen, so the caller must
        // set array_len before the call.
        room = h->array_len;
    }
    char scratch[kTextScratch];
    // Numbers are printed into scratch, while texts and ordinary blobs stay in the value's own
    // bytes. Both outlive the copy below.
    std::string_view s = text_form(value, uuid && hint_uuid, scratch);
    // The offset counts bytes of the text form and lets a caller fetch a value in pieces. At or
    // past the end it gives an empty text rather than an error; substr would throw past the end.
    s = offset < s.size() ? s.substr(offset) : std::string_view();
    const size_t n = s.size() < room ? s.size() : room;
    if constexpr (L == Layout::Prefixed) {
        const uint16_t n16 = static_cast<uint16_t>(n);
        memcpy(d, &n16, 2);
        if (n) memcpy(d + 2, s.data(), n);
    } else if constexpr (L == Layout::Long) {
        if (n) memcpy(reinterpret_cast<char*>(h + 1), s.data(), n);
        h->stored_len = static_cast<uint32_t>(n);
        // This is the length from the offset onward, before cutting to room. With 100 bytes,
        // offset 60 and array_len 30, stored_len is 30 and untrunc_len is 40.
        h->untrunc_len = static_cast<uint32_t>(s.size() > UINT32_MAX ? UINT32_MAX : s.size());
    } else {
        if (n) memcpy(d, s.data(), n);
        // room was sqllen - 1, so n is at most the last index and the terminator fits even after a
        // cut.
        if constexpr (L == Layout::Terminated) d[n] = 0;
        if constexpr (L == Layout::Padded) memset(d + n, ' ', room - n);
    }
    // Truncation is reported through the flag and the indicator, not as an error code. A 12-byte
    // text for a terminated variable of sqllen 10 stores 9 bytes and sets the indicator to 13, the
    // sqllen that would have held it.
    if (s.size() > room) {
        *truncated = true;
        if (var->sqlind) *var->sqlind = indicator_of(s.size() + framing);
    }
    return 0;
}

// A host variable's value where it stands.
using HostValue = ValueView;

// Reads a host variable of a layout (kind: text or bytes) as a value, not null. 0 or an SQLCODE.
template <Layout L, Value::Kind kind>
int32_t view_text(const a_sqlvar* var, HostValue* value) {
    const char* p = static_cast<const char*>(var->sqldata);
    const int len = var->sqllen;
    size_t n = 0;
    if constexpr (L == Layout::Prefixed) {
        uint16_t n16;
        memcpy(&n16, p, 2);
        n = n16;
        p += 2;
    } else if constexpr (L == Layout::Terminated) {
        // A positive sqllen bounds the search, so a full buffer without a terminator is read to
        // its end. With zero or a negative length the terminator alone ends the text.
        n = len > 0 ? strnlen(p, size_t(len)) : strlen(p);
    } else if constexpr (L == Layout::Padded) {
        if (len < 0) return SQLE_BAD_DESCRIPTOR;
        // Trailing blanks are kept: the value is the full declared length, padding included.
        n = size_t(len);
    } else {
        const auto* h = reinterpret_cast<const a_long_value_header*>(p);
        // The smaller of the two lengths is used, so a stored_len larger than the array does not
        // extend the view past it.
        n = h->stored_len < h->array_len ? h->stored_len : h->array_len;
        p = reinterpret_cast<const char*>(h + 1);
    }
    value->kind = kind;
    value->bytes = std::string_view(p, n);
    return 0;
}

template <class T>
int32_t view_number(const a_sqlvar* var, HostValue* value) {
    T t;
    // Copied out rather than dereferenced, since the program's buffer may not be aligned for T.
    memcpy(&t, var->sqldata, sizeof t);
    if constexpr (std::is_floating_point_v<T>) {
        value->kind = Value::Real;
        value->d = t;
    } else if constexpr (sizeof(T) == 8 && !std::is_signed_v<T>) {
        // Past the engine's integers: its digits, which view_host writes (wide_unsigned).
        if (t > uint64_t(INT64_MAX)) {
            value->kind = Value::Text;
            value->bytes = std::string_view();
        } else {
            value->kind = Value::Integer;
            value->i = static_cast<int64_t>(t);
        }
    } else {
        value->kind = Value::Integer;
        value->i = t;
    }
    return 0;
}

// What each host type does in either direction.
struct HostType {
    int type;
    a_store_function store;
    int32_t (*view)(const a_sqlvar* var, HostValue* value);
};

// Rows may stand in any order, because lookup goes through kHostTypeIndex. The national types
// share the layouts of their plain counterparts; their character set is handled apart, by
// converted_in and text_to_client. Dates, times and decimals travel as terminated text, and a UUID
// hint takes effect just in rows whose store_text has true.
constexpr HostType kHostTypes[] = {
    {ESQL_TYPE_VARCHAR, store_text<Layout::Prefixed, true>, view_text<Layout::Prefixed, Value::Text>},
    {ESQL_TYPE_NVARCHAR, store_text<Layout::Prefixed, true>, view_text<Layout::Prefixed, Value::Text>},
    {ESQL_TYPE_BINARY, store_text<Layout::Prefixed, false>, view_text<Layout::Prefixed, Value::Blob>},
    {ESQL_TYPE_STRING, store_text<Layout::Terminated, true>, view_text<Layout::Terminated, Value::Text>},
    {ESQL_TYPE_NSTRING, store_text<Layout::Terminated, true>, view_text<Layout::Terminated, Value::Text>},
    {ESQL_TYPE_DATE, store_text<Layout::Terminated, true>, view_text<Layout::Terminated, Value::Text>},
    {ESQL_TYPE_TIME, store_text<Layout::Terminated, true>, view_text<Layout::Terminated, Value::Text>},
    {ESQL_TYPE_TIMESTAMP, store_text<Layout::Terminated, true>, view_text<Layout::Terminated, Value::Text>},
    {ESQL_TYPE_DECIMAL, store_text<Layout::Terminated, true>, view_text<Layout::Terminated, Value::Text>},
    {ESQL_TYPE_FIXCHAR, store_text<Layout::Padded, false>, view_text<Layout::Padded, Value::Text>},
    {ESQL_TYPE_NFIXCHAR, store_text<Layout::Padded, false>, view_text<Layout::Padded, Value::Text>},
    {ESQL_TYPE_LONGVARCHAR, store_text<Layout::Long, false>, view_text<Layout::Long, Value::Text>},
    {ESQL_TYPE_LONGNVARCHAR, store_text<Layout::Long, false>, view_text<Layout::Long, Value::Text>},
    {ESQL_TYPE_LONGBINARY, store_text<Layout::Long, false>, view_text<Layout::Long, Value::Blob>},
    {ESQL_TYPE_INT, store_number<int32_t>, view_number<int32_t>},
    {ESQL_TYPE_SMALLINT, store_number<int16_t>, view_number<int16_t>},
    {ESQL_TYPE_TINYINT, store_number<uint8_t>, view_number<uint8_t>},
    {ESQL_TYPE_BIT, store_number<Bit>, view_number<uint8_t>},
    {ESQL_TYPE_BIGINT, store_number<int64_t>, view_number<int64_t>},
    {ESQL_TYPE_UNSINT, store_number<uint32_t>, view_number<uint32_t>},
    {ESQL_TYPE_UNSSMALLINT, store_number<uint16_t>, view_number<uint16_t>},
    {ESQL_TYPE_UNSBIGINT, store_number<uint64_t>, view_number<uint64_t>},
    {ESQL_TYPE_DOUBLE, store_number<double>, view_number<double>},
    {ESQL_TYPE_FLOAT, store_number<float>, view_number<float>},
};

// Each host type's entry by its number, found without a search (a value is bound per row).
constexpr int kFirstHostType = ESQL_TYPE_DATE, kLastHostType = ESQL_TYPE_LONGNVARCHAR;
// Slots are the distance from the first type number halved, so a type 6 above the first sits in
// slot 3, and two types whose distances halve to the same slot could not both be listed. Unlisted
// numbers keep -1. The int8_t entries limit the table to 128 rows.
struct HostTypeIndex {
    int8_t at[(kLastHostType - kFirstHostType) / 2 + 1];
    constexpr HostTypeIndex() : at() {
        for (int8_t& a : at) a = -1;
        for (size_t i = 0; i < sizeof kHostTypes / sizeof kHostTypes[0]; ++i)
            at[(kHostTypes[i].type - kFirstHostType) / 2] = static_cast<int8_t>(i);
    }
};
// Built at compile time, so a table row with a type number outside the first and last bounds fails
// to compile instead of writing outside the array.
constexpr HostTypeIndex kHostTypeIndex;

// Gives nullptr for numbers outside the range and for gaps within it. store_function turns that
// into store_unknown, and view_host into a descriptor error.
const HostType* host_type(int sqltype) {
    const int base = ESQL_TYPE_BASE(sqltype);
    if (base < kFirstHostType || base > kLastHostType) return nullptr;
    const int i = kHostTypeIndex.at[(base - kFirstHostType) / 2];
    return i < 0 ? nullptr : &kHostTypes[i];
}

// An unsigned big integer past the engine's integers as its digits, kept in digits (the
// engine holds such a value as its text, exactly).
void wide_unsigned(const a_sqlvar* var, HostValue* value, char (&digits)[kTextScratch]) {
    uint64_t t;
    memcpy(&t, var->sqldata, sizeof t);
    const auto r = std::to_chars(digits, digits + kTextScratch, t);
    value->bytes = std::string_view(digits, size_t(r.ptr - digits));
}

// The view points into the variable's memory, or into digits for a large unsigned integer, so both
// must stay unchanged while it is used.
int32_t view_host(const a_sqlvar* var, HostValue* value, char (&digits)[kTextScratch]) {
    *value = HostValue();
    // Tested before the data pointer and the type, so a variable marked null may have no data and
    // an unlisted type.
    if (var->sqlind && *var->sqlind < 0) return 0;
    if (!var->sqldata) return SQLE_BAD_DESCRIPTOR;
    const HostType* t = host_type(var->sqltype);
    if (!t) return SQLE_BAD_DESCRIPTOR;
    const int32_t rc = t->view(var, value);
    // Text from an unsigned big integer is view_number's mark for a value above INT64_MAX, whose
    // bytes are still empty and must be filled in here.
    if (rc == 0 && ESQL_TYPE_BASE(var->sqltype) == ESQL_TYPE_UNSBIGINT && value->kind == Value::Text)
        wide_unsigned(var, value, digits);
    return rc;
}

// With borrow, SQLite keeps the pointer, so the bytes must stay in place and unchanged until the
// parameter is rebound or the statement is finalized. Otherwise SQLite copies them during the
// call. Numbers and nulls are held by the statement either way.
int bind_host(sqlite3_stmt* stmt, int index, const HostValue& v, bool borrow) {
    const sqlite3_destructor_type keep = borrow ? SQLITE_STATIC : SQLITE_TRANSIENT;
    switch (v.kind) {
        case Value::Null:
            return sqlite3_bind_null(stmt, index);
        case Value::Integer:
            return sqlite3_bind_int64(stmt, index, v.i);
        case Value::Real:
            return sqlite3_bind_double(stmt, index, v.d);
        case Value::Text:
            return sqlite3_bind_text64(stmt, index, v.bytes.data(), v.bytes.size(), keep, SQLITE_UTF8);
        case Value::Blob:
            return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), keep);
    }
    return SQLITE_MISUSE;
}

}  // namespace

// The bytes are borrowed, so the view must not outlive v or survive a change to its bytes.
ValueView view_of(const Value& v) {
    ValueView h;
    h.kind = v.kind;
    h.i = v.i;
    h.d = v.d;
    h.bytes = v.bytes;
    return h;
}

void Value::take(const ValueView& v) {
    kind = v.kind;
    i = v.i;
    d = v.d;
    // Assigning to the kept buffer is the shortest way to refill it.
    bytes.assign(v.bytes);
}

// Reading row after row into the same Value reuses its byte buffer, where from_column starts with
// a new one.
void Value::read_column(sqlite3_stmt* stmt, int column) {
    take(column_view(stmt, column));
}

Value Value::from_column(sqlite3_stmt* stmt, int column) {
    Value v;
    v.read_column(stmt, column);
    return v;
}

Value Value::from_engine(sqlite3_value* value) {
    Value v;
    v.take(engine_view(value));
    return v;
}

// Texts and blobs are passed as transient so that SQLite copies them; v may be gone before the
// result is used.
void result_value(sqlite3_context* ctx, const Value& v) {
    switch (v.kind) {
        case Value::Integer:
            return sqlite3_result_int64(ctx, v.i);
        case Value::Real:
            return sqlite3_result_double(ctx, v.d);
        case Value::Text:
            return sqlite3_result_text64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        case Value::Blob:
            return sqlite3_result_blob64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        default:
            return sqlite3_result_null(ctx);
    }
}

// Writes without a terminator and returns the length. Finite values get a point with a digit on
// both sides, so 5 becomes "5.0" and still reads as a real.
size_t real_text(double d, char* out) {
    if (std::isnan(d)) {
        memcpy(out, "NaN", 3);
        return 3;
    }
    if (std::isinf(d)) {
        const char* t = d < 0 ? "-Inf" : "Inf";
        memcpy(out, t, strlen(t));
        return strlen(t);
    }
    // The shortest digits, laid out as the engine's "%!.15g" lays out its 15 (more digits widen
    // the fixed range as they would with a wider precision).
    char sci[40];
    char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const char* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    char digits[20];
    // Gathers the significant digits without the point: 123456 arrives as "1.23456e+05" and leaves
    // the digits 123456 with k = 6 and, below, x = 5. The shortest round-trip form has at most 17
    // digits, so the array suffices.
    int k = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[k++] = *p;
    while (k > 1 && digits[k - 1] == '0') --k;
    int x = 0;
    // from_chars rejects a leading plus, so it is skipped; a minus is left for it to read.
    std::from_chars(p + 1 + (p[1] == '+'), end, x);
    // 1e15 has one digit, so precision is 15 and x = 15 selects the exponent form, "1.0e+15".
    // 1234567890123456 has 16 digits, which raises precision to 16 and keeps it fixed,
    // "1234567890123456.0".
    const int precision = k > 15 ? k : 15;
    if (x < -4 || x >= precision) {
        *o++ = digits[0];
        *o++ = '.';
        if (k == 1) *o++ = '0';
        for (int i = 1; i < k; ++i) *o++ = digits[i];
        *o++ = 'e';
        *o++ = x < 0 ? '-' : '+';
        const int e = x < 0 ? -x : x;
        // The exponent gets at least two digits, as printf writes it: 0.00001 becomes "1.0e-05".
        if (e < 10) *o++ = '0';
        o = std::to_chars(o, o + 4, e).ptr;
    } else if (x < 0) {
        *o++ = '0';
        *o++ = '.';
        // Adds the zeros between the point and the first digit. For 0.00012, x is -4, so three
        // zeros precede the digits 12.
        for (int i = -1; i > x; --i) *o++ = '0';
        for (int i = 0; i < k; ++i) *o++ = digits[i];
    } else {
        // Places that the digits do not reach are filled with zeros: 1200 has digits 12 and x = 3,
        // giving "1200", then the point and a closing zero.
        for (int i = 0; i <= x; ++i) *o++ = i < k ? digits[i] : '0';
        *o++ = '.';
        if (k <= x + 1) *o++ = '0';
        for (int i = x + 1; i < k; ++i) *o++ = digits[i];
    }
    return size_t(o - out);
}

// *d counts only when the result is true: "1.5x" leaves 1.5 in it and returns false. Blanks are
// trimmed but tabs are not, unlike in trim.
bool read_real(std::string_view text, double* d) {
    size_t a = 0, b = text.size();
    while (a < b && text[a] == ' ') ++a;
    while (b > a && text[b - 1] == ' ') --b;
    if (a < b && text[a] == '+') ++a;
    if (a == b) return false;
    // A leading '-' is the number's own; anything from_chars leaves over is not a number.
    auto r = std::from_chars(text.data() + a, text.data() + b, *d, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == text.data() + b;
}

// The result points either into scratch or into the value's own bytes, so it is valid while both
// are. A null gives an empty text, the same as a text of no length.
std::string_view text_form(const ValueView& value, bool uuid, char (&scratch)[kTextScratch]) {
    switch (value.kind) {
        case Value::Integer: {
            auto r = std::to_chars(scratch, scratch + kTextScratch, value.i);
            return std::string_view(scratch, size_t(r.ptr - scratch));
        }
        case Value::Real:
            return std::string_view(scratch, real_text(value.d, scratch));
        case Value::Blob:
            // A blob of another length is returned as raw bytes even with the hint. Sixteen bytes
            // become 32 hex digits, with hyphens before bytes 4, 6, 8 and 10, 36 characters in
            // total.
            if (uuid && value.bytes.size() == 16) {
                static const char hex[] = "0123456789abcdef";
                char* out = scratch;
                for (size_t k = 0; k < 16; ++k) {
                    if (k == 4 || k == 6 || k == 8 || k == 10) *out++ = '-';
                    unsigned char c = static_cast<unsigned char>(value.bytes[k]);
                    *out++ = hex[c >> 4];
                    *out++ = hex[c & 15];
                }
                return std::string_view(scratch, 36);
            }
            return value.bytes;
        case Value::Text:
            return value.bytes;
        default:
            return std::string_view();
    }
}

// Reads the form text_form writes, in either letter case. out may be partly overwritten when the
// result is false.
bool uuid_from_text(std::string_view t, unsigned char (&out)[16]) {
    if (t.size() != 36) return false;
    unsigned n = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
            continue;
        }
        const char c = t[i];
        const int x = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (x < 0) return false;
        // n counts hex digits without the hyphens. An even one sets the high half and clears the
        // low, an odd one adds the low half: "a1" gives 0xa0, then 0xa1.
        out[n / 2] = static_cast<unsigned char>(n % 2 ? (out[n / 2] | x) : x << 4);
        ++n;
    }
    return true;
}

// The text is copied because scratch ends with this call. A blob comes out as its raw bytes, with
// no UUID form.
std::string Value::as_text() const {
    char scratch[kTextScratch];
    return std::string(text_form(view_of(*this), false, scratch));
}

// The result is never null, so it can be called without a check, and a caller can look it up once
// for many values of the same type.
a_store_function store_function(int sqltype) {
    const HostType* t = host_type(sqltype);
    return t ? t->store : store_unknown;
}

int32_t store_value(const Value& value, a_sqlvar* var, size_t offset, bool hint_uuid, bool* truncated) {
    return store_function(var->sqltype)(view_of(value), var, offset, hint_uuid, truncated);
}

// The view may point into the local digits or the program's memory, so its bytes are copied into
// *value. On an error *value is left freshly reset.
int32_t load_value(const a_sqlvar* var, Value* value) {
    *value = Value();
    HostValue h;
    char digits[kTextScratch];
    int32_t rc = view_host(var, &h, digits);
    if (rc) return rc;
    value->kind = h.kind;
    value->i = h.i;
    value->d = h.d;
    value->bytes.assign(h.bytes);
    return 0;
}

namespace {

// An integer check takes both bounds as allowed and refuses other kinds, even a text of digits; a
// null depends on null_ok. A character check counts bytes: with highest 10, a 10-byte text passes,
// an 11-byte one fails, and so does a number.
bool passes(const HostValue& v, const HostCheck& c) {
    switch (c.form) {
        case HostCheck::Integer:
            return v.kind == Value::Integer ? v.i >= c.lowest && v.i <= c.highest
                                            : v.kind == Value::Null && c.null_ok;
        case HostCheck::Chars:
            // Blobs and nulls the fitting leaves as they are.
            return v.kind == Value::Text ? v.bytes.size() <= uint64_t(c.highest)
                                         : v.kind == Value::Blob || v.kind == Value::Null;
        default:
            return true;
    }
}

}  // namespace

bool national_host_type(int sqltype) {
    switch (ESQL_TYPE_BASE(sqltype)) {
        case ESQL_TYPE_NVARCHAR:
        case ESQL_TYPE_NSTRING:
        case ESQL_TYPE_NFIXCHAR:
        case ESQL_TYPE_LONGNVARCHAR:
            return true;
        default:
            return false;
    }
}

namespace {

// The text of a host value as the database holds it, into scratch; false when it stays as it is.
bool converted_in(const HostTexts& texts, int sqltype, std::string_view text, std::string* scratch,
                  sql::HostSet set = sql::HostSet::AsSent) {
    // The host type decides which character set the text comes from. The set argument decides
    // where it goes, and AsSent lets the host type decide that too.
    const bool national = national_host_type(sqltype);
    const Charset* from = national ? texts.nchar_client : texts.client;
    const bool to_national = set == sql::HostSet::National || (set == sql::HostSet::AsSent && national);
    const Charset* to = to_national ? texts.nchar_db : texts.db;
    // Character sets are compared by address. Text without bytes beyond ASCII is left alone, which
    // spares a copy for ordinary text.
    if (from == to || !beyond_ascii(text)) return false;
    scratch->clear();
    convert_text(*from, *to, text, scratch);
    return true;
}

}  // namespace

void text_to_database(const HostTexts* texts, int sqltype, std::string* text) {
    std::string scratch;
    if (texts && converted_in(*texts, sqltype, *text, &scratch)) {
        // After the swap the caller has the converted text and scratch holds the original, so the
        // wipe below clears the original.
        text->swap(scratch);
        cfg_wipe(&scratch);  // it may have been a password
    }
}

// Returns either the given text or a view of *scratch, so both must be kept while the result is
// used. A missing character set means no conversion.
std::string_view server_text_to_client(const HostTexts& t, std::string_view text, std::string* scratch) {
    if (!t.db || !t.client || t.db == t.client || !beyond_ascii(text)) return text;
    scratch->clear();
    convert_text(*t.db, *t.client, text, scratch);
    return *scratch;
}

void text_to_database(const HostTexts* texts, int sqltype, Value* value) {
    if (value->kind == Value::Text) text_to_database(texts, sqltype, &value->bytes);
}

// The two sides are chosen independently: national describes the text as the database holds it,
// sqltype the variable it is going to. After a conversion the value points into *scratch, which
// must then stay unchanged.
void text_to_client(const HostTexts* texts, int sqltype, bool national, ValueView* value,
                    std::string* scratch) {
    if (!texts || value->kind != Value::Text) return;
    const Charset* from = national ? texts->nchar_db : texts->db;
    const Charset* to = national_host_type(sqltype) ? texts->nchar_client : texts->client;
    if (from == to || !beyond_ascii(value->bytes)) return;
    scratch->clear();
    convert_text(*from, *to, value->bytes, scratch);
    value->bytes = *scratch;
}

int32_t bind_values(sqlite3_stmt* stmt, const sqlda* input, int first, int count,
                    const a_variable_lookup* lookup, bool borrow, const std::vector<Value>* lifted,
                    const HostCheck* checks, bool* fits, const HostTexts* texts,
                    const std::vector<sql::HostSet>* sets) {
    // Set first, so an error return leaves it true; the return code has to be looked at before it.
    if (fits) *fits = true;
    const int all = sqlite3_bind_parameter_count(stmt);
    // A lifted value the printed text has no parameter for is no host value either.
    const int own = lifted ? static_cast<int>(std::min(lifted->size(), static_cast<size_t>(all))) : 0;
    // Host values take the first parameters and lifted ones the rest. With 5 parameters and 2
    // lifted values, count must be 3; the host values go to 1 to 3 and the lifted ones to 4 and 5.
    const int params = all - own;
    if (!input) count = 0;
    if (count != params) return SQLE_BAD_DESCRIPTOR;
    for (int j = 0; j < own; ++j) {
        // Bound as borrowed whatever the borrow argument says, so the lifted vector must stay
        // unchanged while the statement uses it.
        const int r = bind_host(stmt, count + j + 1, view_of((*lifted)[size_t(j)]), true);
        if (r == SQLITE_NOMEM) return SQLE_NO_MEMORY;
        if (r != SQLITE_OK) return SQLE_BAD_DESCRIPTOR;
    }
    // The engine copies a converted text as it is bound; the copy here may have been a secret.
    std::string converted;
    WipeOnExit wipe(&converted);
    char digits[kTextScratch];
    for (int k = 0; k < count; ++k) {
        HostValue v;
        bool copy = false;
        const a_sqlvar& var = input->sqlvar[first + k];
        // A variable reference with a negative indicator goes to the other branch, where view_host
        // makes it a null without looking up a name.
        if (ESQL_TYPE_BASE(var.sqltype) == ESQL_TYPE_VARIABLE && !(var.sqlind && *var.sqlind < 0)) {
            // The data names the variable (at most 128 bytes).
            if (!var.sqldata) return SQLE_BAD_DESCRIPTOR;
            std::string name(static_cast<const char*>(var.sqldata),
                             strnlen(static_cast<const char*>(var.sqldata), 128));
            const Value* found = lookup ? (*lookup)(name) : nullptr;
            if (!found) return SQLE_VARIABLE_NOT_FOUND;
            // This view borrows from the looked-up Value, so with borrow set that variable must
            // not change while it is bound. No character set conversion is applied to it.
            v = view_of(*found);
        } else {
            int32_t rc = view_host(&var, &v, digits);
            if (rc) return rc;
            // digits is shared by the whole loop, so a view into it has to be copied by the engine
            // even when the caller allows borrowing.
            copy = v.bytes.data() == digits;  // the next value's digits take their place
            const sql::HostSet set =
                sets && size_t(k) < sets->size() ? (*sets)[size_t(k)] : sql::HostSet::AsSent;
            if (texts && v.kind == Value::Text &&
                converted_in(*texts, var.sqltype, v.bytes, &converted, set)) {
                v.bytes = converted;
                copy = true;
            }
        }
        // Checked after conversion, so a character limit applies to the bytes the database would
        // hold. A misfit returns 0 with earlier parameters already bound, and the caller learns of
        // it through *fits, which must be given whenever checks is.
        if (checks && !passes(v, checks[k])) {
            *fits = false;
            return 0;
        }
        int r = bind_host(stmt, k + 1, v, borrow && !copy);
        if (r == SQLITE_NOMEM) return SQLE_NO_MEMORY;
        if (r != SQLITE_OK) return SQLE_BAD_DESCRIPTOR;
    }
    return 0;
}

// Lets SQLite copy the bytes, so value may be changed or destroyed right after the call.
int bind_value(sqlite3_stmt* stmt, int index, const Value& value) {
    return bind_host(stmt, index, view_of(value), false);
}

// Gives the text length to allow for a type, without a terminator. The integer sizes are their
// longest values: "-2147483648" is 11 characters and "18446744073709551615" is 20. A timestamp's
// 26 is a date of 10, a separator and a time of 15.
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
            // The low byte of len holds the digit count, so a len of 0x020A gives 10 + 2 = 12.
            return (len & 0xff) + 2u;  // digits, sign and point
        case ESQL_TYPE_LONGVARCHAR:
        case ESQL_TYPE_LONGBINARY:
        case ESQL_TYPE_LONGNVARCHAR:
            return 32767;
        default:
            return len < 0 ? 0 : static_cast<unsigned long>(len);
    }
}

}  // namespace esqlrt
