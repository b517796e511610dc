// Exact decimals in the engine, and the one form of REAL and TIMESTAMP values. A NUMERIC/DECIMAL column keeps
// its values as text (the engine would round a number it reads to 15 digits); the kx_decimal collation makes
// such texts compare, sort and key by their value; the arithmetic operators, SUM and CAST to a decimal type
// are functions of ours that compute exactly when an operand is such a text.
//
// A computed value goes back to the engine as an integer when it is one that fits, as a double
// when it has at most 15 significant digits (the engine's text of that double gives the same
// digits back), and as its exact text otherwise.
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/exec/national.h"
#include "platform/esqlrt/runtime/charsets.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/runtime/values.h"
#include "utils/decimal/ap.h"

namespace esqlrt {
namespace {

// ---- Reading -------------------------------------------------------------------------------------

// A number as decimal text: [blanks][sign]digits[.digits][e[sign]digits][blanks], the digits taken
// apart without copying. Leading zeros of the whole part and trailing zeros of the fraction are
// left out; the value is 0.d1d2d3... x 10^point.
struct DecimalText {
    bool negative = false;
    const char* whole = nullptr;  // the whole part's digits, leading zeros left out
    size_t whole_len = 0;
    const char* fraction = nullptr;  // the fraction's digits, trailing zeros left out
    size_t fraction_len = 0;
    long exponent = 0;
    bool has_exponent = false;
    size_t digits() const { return whole_len + fraction_len; }
    char digit(size_t i) const { return i < whole_len ? whole[i] : fraction[i - whole_len]; }
};

bool read_decimal(const char* s, size_t n, DecimalText* out) {
    size_t i = 0;
    while (i < n && s[i] == ' ') ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) out->negative = s[i++] == '-';
    const size_t start = i;
    while (i < n && s[i] == '0') ++i;
    out->whole = s + i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    out->whole_len = static_cast<size_t>(s + i - out->whole);
    bool any = i > start;
    if (i < n && s[i] == '.') {
        out->fraction = s + ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        out->fraction_len = static_cast<size_t>(s + i - out->fraction);
        any = any || out->fraction_len > 0;
        while (out->fraction_len && out->fraction[out->fraction_len - 1] == '0') --out->fraction_len;
    }
    if (!any) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
        const size_t from = i;
        long e = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            if (e < 100000) e = e * 10 + (s[i] - '0');
            ++i;
        }
        if (i == from) return false;
        out->exponent = neg ? -e : e;
        out->has_exponent = true;
    }
    while (i < n && s[i] == ' ') ++i;
    return i == n;
}

// The significant digits and the power of ten of the first one: sign, digits (no zero at either
// end), and where the point stands after the first digits. Zero has no digits.
struct Significant {
    const DecimalText* t;
    size_t skip = 0;  // leading zeros of the fraction when there is no whole part
    size_t count = 0;
    long point = 0;  // digits before the point
    explicit Significant(const DecimalText& text) : t(&text) {
        if (text.whole_len == 0)
            while (skip < text.fraction_len && text.fraction[skip] == '0') ++skip;
        count = text.digits() - skip;
        point = static_cast<long>(text.whole_len) - static_cast<long>(skip) + text.exponent;
        // Trailing zeros of a whole part without a fraction are not significant.
        if (text.fraction_len == 0)
            while (count && t->digit(skip + count - 1) == '0') --count;
    }
    bool zero() const { return count == 0; }
    char at(size_t i) const { return t->digit(skip + i); }
};

int compare_magnitude(const Significant& a, const Significant& b) {
    if (a.point != b.point) return a.point < b.point ? -1 : 1;
    const size_t n = a.count < b.count ? a.count : b.count;
    for (size_t i = 0; i < n; ++i)
        if (a.at(i) != b.at(i)) return a.at(i) < b.at(i) ? -1 : 1;
    return a.count == b.count ? 0 : (a.count < b.count ? -1 : 1);
}

int compare_numbers(const DecimalText& x, const DecimalText& y) {
    const Significant a(x), b(y);
    const int sa = a.zero() ? 0 : (x.negative ? -1 : 1), sb = b.zero() ? 0 : (y.negative ? -1 : 1);
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    const int m = compare_magnitude(a, b);
    return sa < 0 ? -m : m;
}

// Numbers by their value; a text that is no number after every number, by its bytes.
int decimal_collation(void*, int n1, const void* p1, int n2, const void* p2) {
    DecimalText a, b;
    const bool na = read_decimal(static_cast<const char*>(p1), size_t(n1), &a);
    const bool nb = read_decimal(static_cast<const char*>(p2), size_t(n2), &b);
    if (na && nb) return compare_numbers(a, b);
    if (na != nb) return na ? -1 : 1;
    const int c = memcmp(p1, p2, size_t(n1 < n2 ? n1 : n2));
    return c ? c : (n1 == n2 ? 0 : (n1 < n2 ? -1 : 1));
}

// ---- Exact values --------------------------------------------------------------------------------

// Digits kept by an exact result: the most a column may declare, and then some.
constexpr int kPairs = 80;
// A quotient that does not end keeps this many significant digits.
constexpr int kQuotientDigits = 32;

struct Exact {
    ap v[AP_MAX_BYTES];
};

// The result of an overflow (exponent 0).
bool invalid(const ap* v) {
    return (v[1] & 0x7f) == 0;
}

void fail(sqlite3_context* ctx, int32_t sqlcode, const char* text) {
    sqlite3_result_error(ctx, text, -1);
    sqlite3_result_error_code(ctx, engine_code(sqlcode));
}

// The value as an exact number: false when it is a text or bytes that are no number. A double
// counts by its shortest text, the digits the user sees.
bool exact_of(sqlite3_value* value, Exact* out) {
    switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            lltonum(sqlite3_value_int64(value), out->v, kPairs);
            return true;
        case SQLITE_FLOAT: {
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_value_double(value));
            if (r.ec != std::errc()) return false;
            return s_to_num(buf, size_t(r.ptr - buf), out->v, kPairs, nullptr) == 1;
        }
        default: {
            const char* t = reinterpret_cast<const char*>(sqlite3_value_text(value));
            const size_t n = size_t(sqlite3_value_bytes(value));
            DecimalText d;
            if (!t || !read_decimal(t, n, &d)) return false;
            size_t used = 0;
            return s_to_num(t, n, out->v, kPairs, &used) == 1;
        }
    }
}

// Text of numtos2 at text + 1 (n bytes), given with a zero before a leading point.
void give_text(sqlite3_context* ctx, char* text, int n) {
    char* at = text + 1;
    const bool neg = at[0] == '-';
    if (at[neg] == '.') {
        if (neg)
            at[-1] = '-', at[0] = '0';
        else
            at[-1] = '0';
        --at, ++n;
    }
    sqlite3_result_text(ctx, at, n, SQLITE_TRANSIENT);
}

// An exact value in the form the engine is given it (see the file's head); false when it is out of
// range.
bool given_form(const ap* value, Value* out) {
    if (invalid(value)) return false;
    int scale = 0;
    const int precision = precscale(value, &scale);
    if (scale <= 0 && numisll(value)) {
        out->kind = Value::Integer;
        out->i = numtoll(value);
        return true;
    }
    char text[2 * AP_MAX_DIGITS + 16];
    const int n = numtos2(value, text + 1, int(sizeof text) - 2, scale > 0 ? scale : 0);
    if (n <= 0) return false;
    if (precision <= 15) {
        out->kind = Value::Real;
        std::from_chars(text + 1, text + 1 + n, out->d);
        return true;
    }
    // With a zero before a leading point.
    char* at = text + 1;
    const bool neg = at[0] == '-';
    out->kind = Value::Text;
    out->bytes.assign(at + (neg ? 1 : 0), size_t(n - (neg ? 1 : 0)));
    if (out->bytes[0] == '.') out->bytes.insert(0, 1, '0');
    if (neg) out->bytes.insert(0, 1, '-');
    return true;
}

// An exact result handed to the engine.
void give(sqlite3_context* ctx, const ap* value) {
    Value v;
    if (!given_form(value, &v))
        return fail(ctx, SQLE_OVERFLOW_ERROR, "Value out of range for an exact number");
    if (v.kind == Value::Integer) return sqlite3_result_int64(ctx, v.i);
    if (v.kind == Value::Real) return sqlite3_result_double(ctx, v.d);
    sqlite3_result_text(ctx, v.bytes.data(), int(v.bytes.size()), SQLITE_TRANSIENT);
}

enum class Op { Add, Sub, Mul, Div };

// An operand or a result on the way: null, an integer, a double or an exact value.
struct Operand {
    enum Kind { Null, Integer, Real, Decimal } kind = Null;
    int64_t i = 0;
    double d = 0;
    Exact e;
};

bool load(sqlite3_value* v, Operand* out) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_NULL:
            out->kind = Operand::Null;
            return true;
        case SQLITE_INTEGER:
            out->kind = Operand::Integer;
            out->i = sqlite3_value_int64(v);
            return true;
        case SQLITE_FLOAT:
            out->kind = Operand::Real;
            out->d = sqlite3_value_double(v);
            return true;
        default:
            out->kind = Operand::Decimal;
            return exact_of(v, &out->e);
    }
}

// The operand as an exact value; a double counts as the digits it shows.
void to_exact(const Operand& o, Exact* out) {
    if (o.kind == Operand::Decimal) {
        memcpy(out->v, o.e.v, sizeof out->v);
    } else if (o.kind == Operand::Integer) {
        lltonum(o.i, out->v, kPairs);
    } else {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, o.d);
        s_to_num(buf, size_t(r.ptr - buf), out->v, kPairs, nullptr);
    }
}

double to_double(const Operand& o) {
    return o.kind == Operand::Integer ? double(o.i) : o.kind == Operand::Real ? o.d : numtod(o.e.v);
}

// a = a op b. Integers and doubles as the engine computes them, but an integer result that does
// not fit is an overflow, not a double; an exact operand makes the computation exact (a literal
// such as 0.01 reaches here as a double); division by zero is an error. False with the SQLCODE.
bool combine(Op op, Operand* a, const Operand& b, int32_t* sqlcode) {
    if (a->kind == Operand::Null || b.kind == Operand::Null) {
        a->kind = Operand::Null;
        return true;
    }
    if (a->kind == Operand::Integer && b.kind == Operand::Integer) {
        const int64_t x = a->i, y = b.i;
        bool over = false;
        switch (op) {
            case Op::Add:
                over = __builtin_add_overflow(x, y, &a->i);
                break;
            case Op::Sub:
                over = __builtin_sub_overflow(x, y, &a->i);
                break;
            case Op::Mul:
                over = __builtin_mul_overflow(x, y, &a->i);
                break;
            case Op::Div:
                if (y == 0) {
                    *sqlcode = SQLE_DIVISION_BY_ZERO;
                    return false;
                }
                over = x == INT64_MIN && y == -1;
                a->i = over ? 0 : x / y;
                break;
        }
        if (over) *sqlcode = SQLE_OVERFLOW_ERROR;
        return !over;
    }
    const bool real = a->kind == Operand::Real || b.kind == Operand::Real;
    if (a->kind == Operand::Decimal || b.kind == Operand::Decimal) {
        Exact x, y, r;
        to_exact(*a, &x);
        to_exact(b, &y);
        switch (op) {
            case Op::Add:
                add_num(r.v, x.v, y.v, kPairs);
                break;
            case Op::Sub:
                sub_num(r.v, x.v, y.v, kPairs);
                break;
            case Op::Mul:
                mul_num(r.v, x.v, y.v, kPairs);
                break;
            case Op::Div:
                if (y.v[0] == 0) {
                    *sqlcode = SQLE_DIVISION_BY_ZERO;
                    return false;
                }
                div_num(r.v, x.v, y.v, kQuotientDigits / 2);
                break;
        }
        if (!invalid(r.v)) {
            a->kind = Operand::Decimal;
            memcpy(a->e.v, r.v, sizeof r.v);
            return true;
        }
        // Beyond what an exact value holds, a double operand's result is the double's.
        if (!real) {
            *sqlcode = SQLE_OVERFLOW_ERROR;
            return false;
        }
    }
    const double x = to_double(*a), y = to_double(b);
    a->kind = Operand::Real;
    switch (op) {
        case Op::Add:
            a->d = x + y;
            break;
        case Op::Sub:
            a->d = x - y;
            break;
        case Op::Mul:
            a->d = x * y;
            break;
        case Op::Div:
            if (y == 0) {
                *sqlcode = SQLE_DIVISION_BY_ZERO;
                return false;
            }
            a->d = x / y;
            break;
    }
    return true;
}

// An operand back to the engine.
void give_operand(sqlite3_context* ctx, const Operand& o) {
    switch (o.kind) {
        case Operand::Null:
            return sqlite3_result_null(ctx);
        case Operand::Integer:
            return sqlite3_result_int64(ctx, o.i);
        case Operand::Real:
            return sqlite3_result_double(ctx, o.d);
        case Operand::Decimal:
            return give(ctx, o.e.v);
    }
}

// kx_add(a, b, ...) and the others: the operator applied from left to right.
template <Op op>
void arithmetic(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    Operand acc, next;
    int32_t sqlcode = 0;
    for (int k = 0; k < argc; ++k) {
        if (!load(argv[k], k ? &next : &acc))
            return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to a number");
        if (k && !combine(op, &acc, next, &sqlcode))
            return fail(
                ctx, sqlcode,
                sqlcode == SQLE_DIVISION_BY_ZERO ? "Division by zero" : "Value out of range for a number");
    }
    give_operand(ctx, acc);
}

// The remainder of a divided by b, with a's sign: an integer of integers, exact when an operand is
// exact (an UNSIGNED BIGINT beyond the engine's integers, a NUMERIC kept as text), else a double.
// False for a divisor of 0 (the engine's remainder of it is null); *sqlcode for an overflow.
bool remainder(Operand* a, const Operand& b, int32_t* sqlcode) {
    if (a->kind == Operand::Integer && b.kind == Operand::Integer) {
        if (b.i == 0) return false;
        a->i = b.i == -1 ? 0 : a->i % b.i;
        return true;
    }
    if (a->kind == Operand::Decimal || b.kind == Operand::Decimal) {
        Exact x, y, q, r;
        to_exact(*a, &x);
        to_exact(b, &y);
        if (y.v[0] == 0) return false;
        // The quotient cut to its whole part: a - trunc(a / b) * b.
        div_num(q.v, x.v, y.v, kPairs);
        chop_num(q.v, 2 * kPairs, 0, kPairs);
        mul_num(r.v, q.v, y.v, kPairs);
        sub_num(r.v, x.v, r.v, kPairs);
        if (invalid(q.v) || invalid(r.v)) {
            *sqlcode = SQLE_OVERFLOW_ERROR;
            return true;
        }
        a->kind = Operand::Decimal;
        memcpy(a->e.v, r.v, sizeof r.v);
        return true;
    }
    const double y = to_double(b);
    if (y == 0) return false;
    a->d = std::fmod(to_double(*a), y);
    a->kind = Operand::Real;
    return true;
}

// mod(a, b) and the dialect's a % b % ... (kx_mod): the remainder, from left to right.
void mod_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    Operand acc, next;
    for (int k = 0; k < argc; ++k) {
        if (!load(argv[k], k ? &next : &acc))
            return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to a number");
        if (!k) continue;
        if (acc.kind == Operand::Null || next.kind == Operand::Null) return sqlite3_result_null(ctx);
        int32_t sqlcode = 0;
        if (!remainder(&acc, next, &sqlcode)) return sqlite3_result_null(ctx);
        if (sqlcode) return fail(ctx, sqlcode, "Value out of range for a number");
    }
    give_operand(ctx, acc);
}

// abs(a): an integer of an integer (of the smallest one, the exact value it has no integer for), an
// exact value of an exact one, a double of a double.
void abs_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Operand a;
    if (!load(argv[0], &a)) return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to a number");
    if (a.kind == Operand::Integer && a.i == INT64_MIN) {
        to_exact(a, &a.e);
        a.kind = Operand::Decimal;
    }
    if (a.kind == Operand::Integer && a.i < 0) a.i = -a.i;
    if (a.kind == Operand::Real) a.d = std::fabs(a.d);
    // Bit 7 of the exponent's byte is set for a value that is not negative.
    if (a.kind == Operand::Decimal && a.e.v[0] != 0 && !(a.e.v[1] & 0x80)) negnum(a.e.v, a.e.v);
    give_operand(ctx, a);
}

// kx_decimal(value, precision, scale): the value as a NUMERIC(precision, scale) holds it, cut to
// the scale; an integer part too long is an overflow, a text that is no number a conversion error.
// kx_exact (column): the same, as the text an exact column keeps: every digit to the scale.
template <bool column>
void fit_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const int p = sqlite3_value_int(argv[1]), s = sqlite3_value_int(argv[2]);
    Exact x;
    if (!exact_of(argv[0], &x)) return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to a number");
    if (p < 1 || p > 127 || s < 0 || s > p)
        return fail(ctx, SQLE_CONVERSION_ERROR, "No such precision and scale of an exact number");
    chop_num(x.v, p, s, kPairs);
    if (!column) return give(ctx, x.v);
    char text[2 * AP_MAX_DIGITS + 16];
    const int n = invalid(x.v) ? 0 : numtos2(x.v, text + 1, int(sizeof text) - 2, s);
    if (n <= 0) return fail(ctx, SQLE_OVERFLOW_ERROR, "Value out of range for the column");
    give_text(ctx, text, n);
}

// An UNSIGNED BIGINT column kept as text (kx_integer's range 0 to -1): 0 to 2^64 - 1, an integer
// where the engine's integers reach, else its digits.
void wide_unsigned_value(sqlite3_context* ctx, sqlite3_value* v) {
    if (sqlite3_value_type(v) == SQLITE_INTEGER) {
        if (sqlite3_value_int64(v) < 0)
            return fail(ctx, SQLE_OVERFLOW_ERROR, "Value out of range for the column");
        return sqlite3_result_int64(ctx, sqlite3_value_int64(v));
    }
    Exact x;
    if (!exact_of(v, &x)) return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to an integer");
    chop_num(x.v, 40, 0, kPairs);
    char digits[kTextScratch];
    uint64_t u = 0;
    if (!invalid(x.v) && numisll(x.v)) {
        const int64_t i = numtoll(x.v);
        if (i < 0) return fail(ctx, SQLE_OVERFLOW_ERROR, "Value out of range for the column");
        return sqlite3_result_int64(ctx, i);
    }
    const int n = invalid(x.v) ? 0 : numtos2(x.v, digits, int(sizeof digits) - 1, 0);
    const auto r = std::from_chars(digits, digits + (n > 0 ? n : 0), u);
    if (n <= 0 || r.ec != std::errc() || r.ptr != digits + n)
        return fail(ctx, SQLE_OVERFLOW_ERROR, "Value out of range for the column");
    sqlite3_result_text(ctx, digits, n, SQLITE_TRANSIENT);
}

// kx_integer(value, lowest, highest): an integer column's value. A number loses its fraction; a
// text must be a number; a value beyond the type's range is an overflow.
void integer_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL && argc > 3) {
        // kx_integer(value, lowest, highest, column): a key the engine would number.
        const unsigned char* column = sqlite3_value_text(argv[3]);
        const std::string text = "Column '" +
                                 std::string(column ? reinterpret_cast<const char*>(column) : "") +
                                 "' cannot be NULL";
        sqlite3_result_error(ctx, text.c_str(), -1);
        return sqlite3_result_error_code(ctx, SQLITE_CONSTRAINT_NOTNULL);
    }
    if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
    const int64_t low = sqlite3_value_int64(argv[1]), high = sqlite3_value_int64(argv[2]);
    if (low == 0 && high == -1) return wide_unsigned_value(ctx, argv[0]);
    int64_t i = 0;
    if (type == SQLITE_INTEGER) {
        i = sqlite3_value_int64(argv[0]);
    } else {
        Exact x;
        if (!exact_of(argv[0], &x))
            return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to an integer");
        chop_num(x.v, 40, 0, kPairs);
        if (invalid(x.v) || !numisll(x.v))
            return fail(ctx, SQLE_OVERFLOW_ERROR, "Value out of range for the column");
        i = numtoll(x.v);
    }
    if (i < low || i > high) return fail(ctx, SQLE_OVERFLOW_ERROR, "Value out of range for the column");
    sqlite3_result_int64(ctx, i);
}

// kx_chars(value, length): a character column's value, at most length characters (0: any). Blanks
// beyond the length are cut; any other character is an error, or cut when string_rtruncation is Off.
// A national value (kx_national's mark) in a database whose sets differ goes to the database's set
// first, a character the set lacks its substitute. kOneByte: the database's set has one byte a
// character, else its texts are UTF-8.
template <bool kOneByte>
void chars_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL || type == SQLITE_BLOB) return sqlite3_result_value(ctx, argv[0]);
    const Connection& conn = *static_cast<const Connection*>(sqlite3_user_data(ctx));
    const int64_t length = sqlite3_value_int64(argv[1]);
    const char* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    size_t n = size_t(sqlite3_value_bytes(argv[0]));
    if (!t) return sqlite3_result_error_nomem(ctx);
    std::string converted;
    if (kOneByte && national_text(argv[0]) && conn.db_set && beyond_ascii(std::string_view(t, n))) {
        try {
            convert_text(utf8_charset(), *conn.db_set, std::string_view(t, n), &converted);
        } catch (...) {
            return sqlite3_result_error_nomem(ctx);
        }
        t = converted.data();
        n = converted.size();
    } else if (type == SQLITE_TEXT && (length <= 0 || n <= uint64_t(length))) {
        // No more bytes than the length: no more characters either.
        return sqlite3_result_value(ctx, argv[0]);
    }
    // Where the length-th character ends (UTF-8: a character starts at any byte but 10xxxxxx).
    size_t end = length <= 0 ? n : 0;
    for (int64_t k = 0; k < length && end < n; ++k) {
        ++end;
        while (!kOneByte && end < n && (static_cast<unsigned char>(t[end]) & 0xc0) == 0x80) ++end;
    }
    size_t rest = end;
    while (rest < n && t[rest] == ' ') ++rest;
    if (rest < n && !conn.cut_long_texts)
        return fail(ctx, SQLE_RIGHT_TRUNCATION, "Right truncation of string data");
    if (end == n && type == SQLITE_TEXT && converted.empty()) return sqlite3_result_value(ctx, argv[0]);
    sqlite3_result_text64(ctx, t, end, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// ---- SUM -----------------------------------------------------------------------------------------

// Integers and plain decimal texts add up as one 128-bit integer scaled by the largest scale seen;
// a value beyond that moves the sum to the decimal form. A double makes the sum a double.
struct Sum {
    bool any = false, real = false, wide = false;
    int scale = 0;
    __int128 units = 0;
    double doubles = 0;
    Exact big;
};

constexpr int kMaxScale = 36;

__int128 power10(int n) {
    __int128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

// The running total in the decimal form, from then on.
void widen(Sum* s) {
    char text[64];
    __int128 u = s->units < 0 ? -s->units : s->units;
    char* end = text + sizeof text;
    char* at = end;
    int k = 0;
    do {
        if (k++ == s->scale && s->scale) *--at = '.';
        *--at = char('0' + int(u % 10));
        u /= 10;
    } while (u || k <= s->scale);
    if (s->units < 0) *--at = '-';
    s_to_num(at, size_t(end - at), s->big.v, kPairs, nullptr);
    s->wide = true;
}

// A plain decimal text as units of 10^-scale; false when it has an exponent or too many digits.
bool units_of(const DecimalText& d, __int128* units, int* scale) {
    if (d.has_exponent || d.digits() > 36) return false;
    __int128 u = 0;
    for (size_t i = 0; i < d.digits(); ++i) u = u * 10 + (d.digit(i) - '0');
    *units = d.negative ? -u : u;
    *scale = int(d.fraction_len);
    return true;
}

// False, the sum unchanged, when the result would not fit.
bool add_units(Sum* s, __int128 units, int scale) {
    __int128 total = s->units, sum = 0;
    if (scale > s->scale) {
        if (scale > kMaxScale || __builtin_mul_overflow(total, power10(scale - s->scale), &total))
            return false;
    } else if (scale < s->scale && __builtin_mul_overflow(units, power10(s->scale - scale), &units)) {
        return false;
    }
    if (__builtin_add_overflow(total, units, &sum)) return false;
    s->units = sum;
    if (scale > s->scale) s->scale = scale;
    return true;
}

void sum_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3_value* v = argv[0];
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return;
    Sum* s = static_cast<Sum*>(sqlite3_aggregate_context(ctx, sizeof(Sum)));
    if (!s) return sqlite3_result_error_nomem(ctx);
    s->any = true;
    if (type == SQLITE_FLOAT) {
        s->real = true;
        s->doubles += sqlite3_value_double(v);
        return;
    }
    __int128 units = 0;
    int scale = 0;
    if (!s->wide) {
        if (type == SQLITE_INTEGER) {
            units = sqlite3_value_int64(v);
        } else {
            const char* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
            DecimalText d;
            if (!t || !read_decimal(t, size_t(sqlite3_value_bytes(v)), &d))
                return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to a number");
            if (!units_of(d, &units, &scale)) widen(s);
        }
        if (!s->wide && add_units(s, units, scale)) return;
        if (!s->wide) widen(s);
    }
    Exact x;
    if (!exact_of(v, &x)) return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to a number");
    add_num(s->big.v, s->big.v, x.v, kPairs);
}

void sum_final(sqlite3_context* ctx) {
    Sum* s = static_cast<Sum*>(sqlite3_aggregate_context(ctx, 0));
    if (!s || !s->any) return sqlite3_result_null(ctx);
    if (!s->wide && s->scale == 0 && s->units >= INT64_MIN && s->units <= INT64_MAX && !s->real)
        return sqlite3_result_int64(ctx, static_cast<int64_t>(s->units));
    if (!s->wide) widen(s);
    if (s->real) return sqlite3_result_double(ctx, s->doubles + numtod(s->big.v));
    give(ctx, s->big.v);
}

// ---- REAL and moments ----------------------------------------------------------------------------

// kx_single(value): a REAL column's value, what a float holds, as the double of the float's
// shortest text (so the value shows as the float's digits, and a copy made from the float's 4 bytes
// is the same value). Beyond a float's range an overflow; a text that is no number a conversion error.
void single_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
    double d = 0;
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        d = sqlite3_value_double(argv[0]);
    } else {
        const char* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        DecimalText check;
        const size_t n = size_t(sqlite3_value_bytes(argv[0]));
        if (!t || !read_decimal(t, n, &check))
            return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to a number");
        size_t a = 0;
        while (a < n && (t[a] == ' ' || t[a] == '+')) ++a;
        size_t b = n;
        while (b > a && t[b - 1] == ' ') --b;
        std::from_chars(t + a, t + b, d);
    }
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        return fail(ctx, SQLE_OVERFLOW_ERROR, "Value out of range for a REAL");
    const float f = static_cast<float>(d);
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    double back = f;
    std::from_chars(buf, r.ptr, back);
    sqlite3_result_double(ctx, back);
}

// The length of a moment's text without the zeros that end its fraction (and without a point
// left alone): "10:00:05.500000" and "10:00:05.5" are one moment.
int moment_length(const char* t, int n) {
    int i = n;
    while (i > 0 && t[i - 1] >= '0' && t[i - 1] <= '9') --i;
    if (i == n || i < 4 || t[i - 1] != '.' || t[i - 4] != ':') return n;
    while (n > i && t[n - 1] == '0') --n;
    return n == i ? i - 1 : n;
}

// kx_moment(value): a TIMESTAMP or TIME column's value, its fraction in the one form.
void moment_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_value(ctx, argv[0]);
    const char* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    sqlite3_result_text(ctx, t, moment_length(t, n), SQLITE_TRANSIENT);
}

// kx_uuid(value): a UNIQUEIDENTIFIER column's value in its one stored form, the 16 bytes the log and
// the host variables carry; a text in the identifier's hexadecimal form becomes them.
void uuid_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
    if (type == SQLITE_BLOB && sqlite3_value_bytes(argv[0]) == 16) return sqlite3_result_value(ctx, argv[0]);
    unsigned char b[16];
    const char* t =
        type == SQLITE_TEXT ? reinterpret_cast<const char*>(sqlite3_value_text(argv[0])) : nullptr;
    if (!t || !uuid_from_text(std::string_view(t, size_t(sqlite3_value_bytes(argv[0]))), b))
        return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to a uniqueidentifier");
    sqlite3_result_blob(ctx, b, 16, SQLITE_TRANSIENT);
}

// The text of a value's bits: bytes give 8 bits each, the first bit the most significant of the first
// byte; any other value its text. False for a value that is no string of bits.
bool bits_of(sqlite3_value* v, std::string* out) {
    if (sqlite3_value_type(v) == SQLITE_BLOB) {
        const auto* b = static_cast<const unsigned char*>(sqlite3_value_blob(v));
        const size_t n = size_t(sqlite3_value_bytes(v));
        out->reserve(n * 8);
        for (size_t i = 0; i < n; ++i)
            for (int bit = 7; bit >= 0; --bit) out->push_back(b[i] >> bit & 1 ? '1' : '0');
        return true;
    }
    const char* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
    out->assign(t ? t : "", size_t(sqlite3_value_bytes(v)));
    return out->find_first_not_of("01") == std::string::npos;
}

// kx_bits(value, length): a string of bits' value in its one stored form, the text of its bits; no
// longer than length bits (0: any).
void bits_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    std::string bits;
    if (!bits_of(argv[0], &bits)) return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to bits");
    const int64_t length = sqlite3_value_int64(argv[1]);
    if (length > 0 && bits.size() > uint64_t(length))
        return fail(ctx, SQLE_RIGHT_TRUNCATION, "Right truncation of bit string data");
    sqlite3_result_text64(ctx, bits.data(), bits.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// BIT_SUBSTR(bits, start[, length]): the bits from the start-th (from 1) on, length of them (all
// that follow when not given), as the text of bits.
void bit_substr_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    for (int i = 0; i < argc; ++i)
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    std::string bits;
    if (!bits_of(argv[0], &bits)) return fail(ctx, SQLE_CONVERSION_ERROR, "Cannot convert a value to bits");
    const int64_t start = sqlite3_value_int64(argv[1]);
    const int64_t length = argc > 2 ? sqlite3_value_int64(argv[2]) : int64_t(bits.size());
    if (start < 1 || length < 0) return fail(ctx, SQLE_ERROR, "BIT_SUBSTR: a start before the first bit");
    const size_t from = std::min(size_t(start - 1), bits.size());
    const size_t n = std::min(size_t(length), bits.size() - from);
    sqlite3_result_text64(ctx, bits.data() + from, n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Moments by their text, the zeros that end a fraction left out.
int moment_collation(void*, int n1, const void* p1, int n2, const void* p2) {
    const char* a = static_cast<const char*>(p1);
    const char* b = static_cast<const char*>(p2);
    n1 = moment_length(a, n1);
    n2 = moment_length(b, n2);
    const int c = memcmp(a, b, size_t(n1 < n2 ? n1 : n2));
    return c ? c : (n1 == n2 ? 0 : (n1 < n2 ? -1 : 1));
}

}  // namespace

int32_t number_value(const std::string& text, bool integer, Value* out) {
    DecimalText d;
    if (!read_decimal(text.data(), text.size(), &d)) return SQLE_CONVERSION_ERROR;
    Exact x;
    if (s_to_num(text.data(), text.size(), x.v, kPairs, nullptr) != 1) return SQLE_CONVERSION_ERROR;
    if (integer) {
        chop_num(x.v, 40, 0, kPairs);
        if (invalid(x.v) || !numisll(x.v)) return SQLE_OVERFLOW_ERROR;
    }
    return given_form(x.v, out) ? 0 : SQLE_OVERFLOW_ERROR;
}

namespace {

// kx_bitxor(a, b, ...): each operand as an integer, as the engine's | and & take it; null if any is.
void bitxor_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    int64_t x = 0;
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        x ^= sqlite3_value_int64(argv[i]);
    }
    sqlite3_result_int64(ctx, x);
}

}  // namespace

int register_decimals(Connection& conn) {
    sqlite3* db = conn.db;
    const bool one_byte = conn.db_set && conn.db_set->single_byte();
    int rc = sqlite3_create_collation(db, "kx_decimal", SQLITE_UTF8, nullptr, decimal_collation);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_collation(db, "kx_moment", SQLITE_UTF8, nullptr, moment_collation);
    const int pure = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    using Scalar = void (*)(sqlite3_context*, int, sqlite3_value**);
    static const struct {
        const char* name;
        int args;
        Scalar fn;
    } kScalars[] = {
        {"kx_add", -1, arithmetic<Op::Add>},    {"kx_sub", -1, arithmetic<Op::Sub>},
        {"kx_mul", -1, arithmetic<Op::Mul>},    {"kx_div", -1, arithmetic<Op::Div>},
        {"kx_decimal", 3, fit_function<false>}, {"kx_exact", 3, fit_function<true>},
        {"kx_single", 1, single_function},      {"kx_moment", 1, moment_function},
        {"kx_integer", 3, integer_function},    {"kx_integer", 4, integer_function},
        {"kx_bitxor", -1, bitxor_function},     {"kx_uuid", 1, uuid_function},
        {"kx_bits", 2, bits_function},          {"bit_substr", 2, bit_substr_function},
        {"bit_substr", 3, bit_substr_function}, {"mod", 2, mod_function},
        {"kx_mod", -1, mod_function},           {"abs", 1, abs_function},
    };
    for (const auto& f : kScalars)
        if (rc == SQLITE_OK)
            rc = sqlite3_create_function(db, f.name, f.args, pure, nullptr, f.fn, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_sum", 1, pure, nullptr, nullptr, sum_step, sum_final);
    // Follows the connection's option: no pure function.
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_chars", 2, SQLITE_UTF8, &conn,
                                     one_byte ? chars_function<true> : chars_function<false>, nullptr,
                                     nullptr);
    return rc;
}

}  // namespace esqlrt
