// The functions of the dialect the engine lacks, and the engine's settings for a new connection.
#include <errno.h>
#include <iconv.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/exec/national.h"
#include "platform/esqlrt/exec/text_rules.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/unload/unload_scripts.h"
#include "utils/time/date_format.h"

namespace esqlrt {
namespace {

void result(sqlite3_context* ctx, const Value& v) {
    switch (v.kind) {
        case Value::Null:
            sqlite3_result_null(ctx);
            break;
        case Value::Integer:
            sqlite3_result_int64(ctx, v.i);
            break;
        case Value::Real:
            sqlite3_result_double(ctx, v.d);
            break;
        case Value::Text:
            sqlite3_result_text64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case Value::Blob:
            sqlite3_result_blob64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
            break;
    }
}

std::string arg_text(sqlite3_value* v) {
    const unsigned char* t = sqlite3_value_text(v);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_value_bytes(v)) : std::string();
}

template <Value (*F)(Connection&, const std::string&)>
void property_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    try {
        result(ctx, F(*conn, arg_text(argv[0])));
    } catch (const DescriptorShortage& shortage) {
        shortage_error(ctx, shortage);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);  // nothing may unwind through the engine
    }
}

// db_extended_property( name, argument ): the file of a backup slot (13: the transaction log, the
// names page followed); every other property as db_property gives it.
void extended_property_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    if (argc < 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    try {
        const std::string name = arg_text(argv[0]);
        uint32_t page_size = 0;
        std::string log;
        if (iequals(name, "File") && sqlite3_value_type(argv[1]) != SQLITE_NULL &&
            arg_text(argv[1]) == "13") {
            if (database_log(*conn, &page_size, &log) && !log.empty())
                result(ctx, Value::text(log));
            else
                sqlite3_result_null(ctx);
            return;
        }
        result(ctx, database_property(*conn, name));
    } catch (const DescriptorShortage& shortage) {
        shortage_error(ctx, shortage);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// @@name, as the printer writes it: kx_global( name ).
void global_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    try {
        const std::string name = argc == 1 ? arg_text(argv[0]) : std::string();
        // The key the engine gave the row the connection inserted last (0 before any).
        if (iequals(name, "identity")) return sqlite3_result_int64(ctx, sqlite3_last_insert_rowid(conn->db));
        Value v = global_variable(*conn, name);
        if (v.kind == Value::Null) {
            const std::string error = "Variable '@@" + name + "' not found";
            sqlite3_result_error(ctx, error.c_str(), -1);
            return;
        }
        result(ctx, v);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// The value of a connection variable, for references written out by engine_statement.
void variable_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    try {
        Value v;
        if (argc == 1 && variable_value(*conn, arg_text(argv[0]), &v))
            result(ctx, v);
        else
            sqlite3_result_null(ctx);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// DEFAULT AUTOINCREMENT of a column the engine does not number itself (schema, table, column): one
// more than the highest value the column holds or ever held. The highest given is kept with the
// engine's own counters, so that a deleted key is never given again.
void autoincrement_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3* db = sqlite3_context_db_handle(ctx);
    auto arg = [argv](int i) {
        const unsigned char* t = sqlite3_value_text(argv[i]);
        return std::string(t ? reinterpret_cast<const char*>(t) : "", size_t(sqlite3_value_bytes(argv[i])));
    };
    try {
        const std::string schema = arg(0), table = arg(1), column = arg(2), key = table + "." + column;
        std::string in;
        sql::append_quoted(&in, schema);
        std::string highest = "SELECT max(";
        sql::append_quoted(&highest, column);
        highest += ") FROM " + in + ".";
        sql::append_quoted(&highest, table);
        const std::string counters = in + ".sqlite_sequence";
        const std::string kept = "SELECT seq FROM " + counters + " WHERE name = ?1";
        sqlite3_int64 next = 0;
        bool have_counters = false, counted = false;
        for (const std::string* sql : std::initializer_list<const std::string*>{&highest, &kept}) {
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(db, sql->c_str(), -1, &stmt, nullptr);
            if (rc != SQLITE_OK && sql == &kept) break;  // no counters in this schema yet
            if (sql == &kept) {
                have_counters = true;
                sqlite3_bind_text(stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
            }
            if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                next = std::max(next, sqlite3_column_int64(stmt, 0));
                counted = counted || sql == &kept;
            }
            sqlite3_finalize(stmt);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return engine_error(ctx, db, rc);
        }
        if (next == INT64_MAX) return sqlite3_result_error(ctx, "AUTOINCREMENT has no number left", -1);
        ++next;
        if (have_counters) {
            const std::string keep = counted ? "UPDATE " + counters + " SET seq = ?2 WHERE name = ?1"
                                             : "INSERT INTO " + counters + " (name, seq) VALUES (?1, ?2)";
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(db, keep.c_str(), -1, &stmt, nullptr);
            if (rc == SQLITE_OK) {
                sqlite3_bind_text(stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(stmt, 2, next);
                rc = sqlite3_step(stmt);
            }
            sqlite3_finalize(stmt);
            if (rc != SQLITE_DONE) return engine_error(ctx, db, rc);
        }
        sqlite3_result_int64(ctx, next);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// The dialect's "||", over a flat chain of operands: a null operand counts as empty unless all
// are null; binary operands (and nulls) alone give a binary value.
// Registered with the connection as its data where national values are apart: a national operand
// makes the whole national, the others converted to its set.
void concat_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    bool all_null = true, binary = true, national = false;
    for (int i = 0; i < argc; ++i) {
        int t = sqlite3_value_type(argv[i]);
        all_null = all_null && t == SQLITE_NULL;
        binary = binary && (t == SQLITE_BLOB || t == SQLITE_NULL);
        national = national || national_text(argv[i]);
    }
    if (all_null) return sqlite3_result_null(ctx);
    const auto* conn = static_cast<const Connection*>(sqlite3_user_data(ctx));
    const Charset* one_byte = national && conn ? conn->db_set : nullptr;
    try {
        std::string out;
        for (int i = 0; i < argc; ++i) {
            sqlite3_value* v = argv[i];
            if (sqlite3_value_type(v) == SQLITE_NULL) continue;
            const void* p = binary ? sqlite3_value_blob(v) : static_cast<const void*>(sqlite3_value_text(v));
            int n = sqlite3_value_bytes(v);
            if (!p || n <= 0) continue;
            const std::string_view piece(static_cast<const char*>(p), size_t(n));
            if (one_byte && one_byte->single_byte() && !national_text(v) && beyond_ascii(piece))
                convert_text(*one_byte, utf8_charset(), piece, &out);
            else
                out.append(piece);
        }
        if (binary)
            sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
        else
            sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        if (national && !binary) sqlite3_result_subtype(ctx, kNationalSubtype);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// The functions that count characters are registered with this as their data in a database whose
// set has one byte a character (its texts are no UTF-8); without it they read UTF-8.
char kOneByteACharacter;

// Whether a text argument's characters are UTF-8: in a database of UTF-8, and a national value's in
// any database.
inline bool utf8_text(sqlite3_context* ctx, sqlite3_value* v) {
    return sqlite3_user_data(ctx) != &kOneByteACharacter || national_text(v);
}

// Whether a byte starts a character of a text read as UTF-8 (a lead byte) or one byte a character.
inline bool starts_character(bool utf8, unsigned char b) {
    return !utf8 || (b & 0xC0) != 0x80;
}

// A piece of a national value is national too, whatever reads it next.
void result_piece(sqlite3_context* ctx, sqlite3_value* of, const char* bytes, uint64_t n) {
    sqlite3_result_text64(ctx, bytes, n, SQLITE_TRANSIENT, SQLITE_UTF8);
    if (national_text(of)) sqlite3_result_subtype(ctx, kNationalSubtype);
}

// left(text, n): the first n characters.
void left_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const unsigned char* t = sqlite3_value_text(argv[0]);
    int n = sqlite3_value_bytes(argv[0]);
    sqlite3_int64 want = sqlite3_value_int64(argv[1]);
    if (!t || want <= 0) return result_piece(ctx, argv[0], "", 0);
    // Count characters, not bytes: a UTF-8 lead byte starts each.
    const bool utf8 = utf8_text(ctx, argv[0]);
    int end = 0;
    for (sqlite3_int64 chars = 0; end < n; ++end) {
        if (starts_character(utf8, t[end]) && chars++ == want) break;
    }
    result_piece(ctx, argv[0], reinterpret_cast<const char*>(t), uint64_t(end));
}

// len(text): its length in characters (a binary value's in bytes), as length() gives it.
void len_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
    if (type == SQLITE_BLOB) return sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
    const unsigned char* t = sqlite3_value_text(argv[0]);
    const int n = sqlite3_value_bytes(argv[0]);
    const bool utf8 = utf8_text(ctx, argv[0]);
    sqlite3_int64 chars = 0;
    for (int i = 0; t && i < n; ++i) chars += starts_character(utf8, t[i]);
    sqlite3_result_int64(ctx, chars);
}

// The engine's length, substr and instr count UTF-8 characters: in a database of one byte a
// character, these count bytes instead (as the engine does for binary values).
void byte_length_of_text(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
    // A national value's characters are UTF-8.
    if (national_text(argv[0])) return len_function(ctx, argc, argv);
    if (type != SQLITE_BLOB) sqlite3_value_text(argv[0]);  // a number's length is its text's
    sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
}

// upper, lower, ucase and lcase: each letter's other case by the Unicode character database (ICU's
// simple mappings, one character for one: a value keeps its length), not ASCII's alone. A character
// value of a database of one byte a character is read through its set; a letter whose other case
// the set lacks stays as it is. Bytes that are no UTF-8 stay as they are.
template <bool Upper>
void case_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const unsigned char* t = sqlite3_value_text(argv[0]);
    const int n = sqlite3_value_bytes(argv[0]);
    if (!t) return sqlite3_result_error_nomem(ctx);
    const Charset* set = static_cast<const Connection*>(sqlite3_user_data(ctx))->db_set;
    if (!set || !set->single_byte() || national_text(argv[0])) set = nullptr;
    auto other_case = [](UChar32 c) { return Upper ? u_toupper(c) : u_tolower(c); };
    try {
        std::string out;
        out.reserve(size_t(n));
        for (int i = 0; i < n;) {
            const int at = i;
            if (t[i] < 0x80) {
                const char c = static_cast<char>(t[i++]);
                out += Upper ? ascii_upper(c) : ascii_lower(c);
            } else if (set) {
                const uint32_t c = set->code_of(t[i]);
                const uint32_t m = static_cast<uint32_t>(other_case(static_cast<UChar32>(c)));
                const unsigned char b = set->byte_of(m);
                out += static_cast<char>(m != c && set->code_of(b) == m ? b : t[i]);
                ++i;
            } else {
                UChar32 c;
                U8_NEXT(t, i, n, c);
                if (c < 0) {
                    out.append(reinterpret_cast<const char*>(t) + at, size_t(i - at));
                    continue;
                }
                // A case of a character is a character: its bytes fit.
                char bytes[U8_MAX_LENGTH];
                int k = 0;
                U8_APPEND_UNSAFE(bytes, k, other_case(c));
                out.append(bytes, size_t(k));
            }
        }
        result_piece(ctx, argv[0], out.data(), out.size());
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// A database of one byte a character: the code point of a text's first character, and the text of
// code points, through the database's set (the engine reads its texts as UTF-8).
void one_byte_unicode(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* set = static_cast<const Charset*>(sqlite3_user_data(ctx));
    const unsigned char* z = sqlite3_value_text(argv[0]);
    if (!z || !*z) return;
    sqlite3_result_int64(ctx, set->code_of(*z));
}

void one_byte_char(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const auto* set = static_cast<const Charset*>(sqlite3_user_data(ctx));
    std::string out;
    for (int i = 0; i < argc; ++i) {
        const int64_t c = sqlite3_value_int64(argv[i]);
        out.push_back(static_cast<char>(set->byte_of(c < 0 || c > 0x10FFFF ? 0xFFFD : uint32_t(c))));
    }
    sqlite3_result_text(ctx, out.data(), int(out.size()), SQLITE_TRANSIENT);
}

// A national value (UTF-8) counts characters here as the engine's own functions do in a database of
// UTF-8: its pieces are whole characters.
void byte_substr(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL ||
        (argc == 3 && sqlite3_value_type(argv[2]) == SQLITE_NULL))
        return;
    const int type = sqlite3_value_type(argv[0]);
    const void* z = type == SQLITE_BLOB ? sqlite3_value_blob(argv[0]) : sqlite3_value_text(argv[0]);
    if (!z && type != SQLITE_BLOB) return;
    const int64_t bytes = sqlite3_value_bytes(argv[0]);
    const bool utf8 = type != SQLITE_BLOB && national_text(argv[0]);
    const unsigned char* u = static_cast<const unsigned char*>(z);
    int64_t len = bytes;
    if (utf8) {
        len = 0;
        for (int64_t i = 0; i < bytes; ++i) len += starts_character(true, u[i]);
    }
    // The byte where character k starts (the end for k = len).
    auto byte_of = [&](int64_t k) {
        if (!utf8) return k;
        int64_t i = 0;
        for (int64_t chars = 0; i < bytes; ++i)
            if (starts_character(true, u[i]) && chars++ == k) break;
        return i;
    };
    // The engine's rules for where the piece starts and how long it is.
    int64_t p1 = sqlite3_value_int64(argv[1]), p2;
    bool negative = false;
    if (argc == 3) {
        p2 = sqlite3_value_int64(argv[2]);
        if (p2 < 0) {
            p2 = -p2;
            negative = true;
        }
    } else {
        p2 = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
    }
    if (p1 < 0) {
        p1 += len;
        if (p1 < 0) {
            p2 += p1;
            if (p2 < 0) p2 = 0;
            p1 = 0;
        }
    } else if (p1 > 0) {
        --p1;
    } else if (p2 > 0) {
        --p2;
    }
    if (negative) {
        p1 -= p2;
        if (p1 < 0) {
            p2 += p1;
            p1 = 0;
        }
    }
    if (p1 > len) p1 = len;
    if (p1 + p2 > len) p2 = len - p1;
    if (p2 < 0) p2 = 0;
    const int64_t first = byte_of(p1), end = byte_of(p1 + p2);
    const char* from = static_cast<const char*>(z) + first;
    if (type == SQLITE_BLOB)
        sqlite3_result_blob64(ctx, p2 ? from : "", uint64_t(p2), SQLITE_TRANSIENT);
    else
        result_piece(ctx, argv[0], from, uint64_t(end - first));
}

void byte_instr(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
    auto bytes = [](sqlite3_value* v) {
        const void* p = sqlite3_value_type(v) == SQLITE_BLOB ? sqlite3_value_blob(v) : sqlite3_value_text(v);
        return std::string_view(static_cast<const char*>(p ? p : ""), size_t(sqlite3_value_bytes(v)));
    };
    const std::string_view hay = bytes(argv[0]), needle = bytes(argv[1]);
    const size_t at = hay.find(needle);
    if (at == std::string_view::npos) return sqlite3_result_int64(ctx, 0);
    // In a national value the characters before it are counted.
    const bool utf8 = national_text(argv[0]) || national_text(argv[1]);
    int64_t position = 1;
    for (size_t i = 0; i < at; ++i) position += starts_character(utf8, static_cast<unsigned char>(hay[i]));
    sqlite3_result_int64(ctx, position);
}

// The next character of UTF-8 text (a stray byte stands for itself).
uint32_t next_char(const unsigned char*& p, const unsigned char* end) {
    uint32_t c = *p++;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) c &= 0x3F >> more;
    for (; more > 0 && p < end && (*p & 0xC0) == 0x80; --more) c = c << 6 | (*p++ & 0x3F);
    return c;
}

// One place of a LIKE pattern: any run (%), any one character (_), a set ([a-f], [^...]) or a character.
struct LikeToken {
    enum Kind { Run, One, Set, Char } kind = Char;
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // a Char's character is ranges[0].first
    bool matches(uint32_t c) const {
        if (kind == One) return true;
        bool in = false;
        for (const auto& r : ranges) in = in || (c >= r.first && c <= r.second);
        return in != negated;
    }
};

// The dialect's LIKE: besides % and _, a set in brackets matches one character of it (ranges with
// "-", "^" first negates); an unclosed bracket is a character. fold: letters match in either case,
// as a case-insensitive database compares.
bool like_matches(const unsigned char* p, const unsigned char* pe, const unsigned char* s,
                  const unsigned char* se, int64_t escape, bool fold, const TextOrder* order) {
    auto next_char = [fold, order](const unsigned char*& at, const unsigned char* end) {
        const uint32_t c = esqlrt::next_char(at, end);
        return order ? order->like_char(c, fold) : fold ? fold_text_char(c) : c;
    };
    std::vector<LikeToken> pattern;
    while (p < pe) {
        const uint32_t c = next_char(p, pe);
        LikeToken t;
        t.kind = LikeToken::Char;
        if (escape >= 0 && c == static_cast<uint32_t>(escape) && p < pe) {
            const uint32_t e = next_char(p, pe);
            t.ranges.push_back({e, e});
        } else if (c == '%') {
            t.kind = LikeToken::Run;
        } else if (c == '_') {
            t.kind = LikeToken::One;
        } else if (c == '[') {
            const unsigned char* q = p;
            LikeToken set;
            set.kind = LikeToken::Set;
            if (q < pe && *q == '^') {
                set.negated = true;
                ++q;
            }
            bool closed = false;
            while (q < pe) {
                if (*q == ']' && !set.ranges.empty()) {
                    ++q;
                    closed = true;
                    break;
                }
                const uint32_t lo = next_char(q, pe);
                uint32_t hi = lo;
                if (q + 1 < pe && *q == '-' && q[1] != ']') {
                    ++q;
                    hi = next_char(q, pe);
                }
                set.ranges.push_back({lo, hi});
            }
            if (closed) {
                p = q;
                t = std::move(set);
            } else {
                t.ranges.push_back({c, c});
            }
        } else {
            t.ranges.push_back({c, c});
        }
        pattern.push_back(std::move(t));
    }
    std::vector<uint32_t> text;
    while (s < se) text.push_back(next_char(s, se));
    // Each token but a run takes one character, so going back to the last run is enough.
    size_t pi = 0, si = 0, run = SIZE_MAX, mark = 0;
    while (si < text.size()) {
        if (pi < pattern.size() && pattern[pi].kind == LikeToken::Run) {
            run = pi++;
            mark = si;
        } else if (pi < pattern.size() && pattern[pi].matches(text[si])) {
            ++pi;
            ++si;
        } else if (run != SIZE_MAX) {
            pi = run + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < pattern.size() && pattern[pi].kind == LikeToken::Run) ++pi;
    return pi == pattern.size();
}

// like(pattern, text [, escape]): the engine calls it for "text LIKE pattern [ESCAPE escape]".
void like_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    for (int i = 0; i < argc; ++i)
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    int64_t escape = -1;
    const Charset* one_byte = static_cast<Connection*>(sqlite3_user_data(ctx))->db_set;
    if (one_byte && !one_byte->single_byte()) one_byte = nullptr;
    if (argc == 3) {
        const unsigned char* e = sqlite3_value_text(argv[2]);
        const unsigned char* ee = e + sqlite3_value_bytes(argv[2]);
        if (e == ee) return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
        escape = one_byte && !national_text(argv[2]) ? one_byte->code_of(*e++) : next_char(e, ee);
        if (e != ee) return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
    }
    const unsigned char* p = sqlite3_value_text(argv[0]);
    int pn = sqlite3_value_bytes(argv[0]);
    const unsigned char* t = sqlite3_value_text(argv[1]);
    int tn = sqlite3_value_bytes(argv[1]);
    if (!p || !t) return sqlite3_result_error_nomem(ctx);
    try {
        Connection& conn = *static_cast<Connection*>(sqlite3_user_data(ctx));
        // The matcher reads UTF-8: the texts of a database of another set are read as such first.
        std::string pattern8, text8;
        if (one_byte) {
            auto as_utf8 = [&conn](const unsigned char*& s, int& n, std::string* out) {
                const std::string_view v(reinterpret_cast<const char*>(s), size_t(n));
                if (!beyond_ascii(v)) return;
                convert_text(*conn.db_set, utf8_charset(), v, out);
                s = reinterpret_cast<const unsigned char*>(out->data());
                n = static_cast<int>(out->size());
            };
            // A national value is UTF-8 already.
            if (!national_text(argv[0])) as_utf8(p, pn, &pattern8);
            if (!national_text(argv[1])) as_utf8(t, tn, &text8);
        }
        const bool fold = text_case(conn) != sql::PrintContext::Case::Sensitive;
        const TextOrder* order = conn.text_order.get();
        if (escape >= 0)
            escape = order  ? order->like_char(static_cast<uint32_t>(escape), fold)
                     : fold ? fold_text_char(static_cast<uint32_t>(escape))
                            : escape;
        sqlite3_result_int(ctx, like_matches(p, p + pn, t, t + tn, escape, fold, order) ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

// locate(text, find [, start]): the 1-based character position of find at or after start, 0
// when it is not there.
void locate_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    for (int i = 0; i < argc; ++i)
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    std::string hay = arg_text(argv[0]), needle = arg_text(argv[1]);
    sqlite3_int64 start = argc > 2 ? sqlite3_value_int64(argv[2]) : 1;
    const bool utf8 = utf8_text(ctx, argv[0]) || utf8_text(ctx, argv[1]);
    auto lead = [&](size_t i) { return starts_character(utf8, static_cast<unsigned char>(hay[i])); };
    // The byte where character number start begins.
    size_t from = 0;
    for (sqlite3_int64 chars = 0; from < hay.size(); ++from)
        if (lead(from) && ++chars == start) break;
    if (start < 1) from = 0;
    size_t at = hay.find(needle, from);
    if (at == std::string::npos) return sqlite3_result_int64(ctx, 0);
    sqlite3_int64 pos = 1;
    for (size_t i = 0; i < at; ++i) pos += lead(i) ? 1 : 0;
    sqlite3_result_int64(ctx, pos);
}

// CSCONVERT(value, target character set, source character set): the bytes converted, as binary.
void csconvert_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 3 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    try {
        std::string to = arg_text(argv[1]), from = arg_text(argv[2]);
        const char* in = static_cast<const char*>(sqlite3_value_blob(argv[0]));
        size_t in_left = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
        iconv_t cd = iconv_open(to.c_str(), from.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            std::string msg = "Unknown character set: " + from + " or " + to;
            return sqlite3_result_error(ctx, msg.c_str(), -1);
        }
        std::string out(in_left * 4 + 16, '\0');
        char* src = const_cast<char*>(in ? in : "");
        char* dst = out.data();
        size_t out_left = out.size();
        size_t rc = iconv(cd, &src, &in_left, &dst, &out_left);
        if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &dst, &out_left);
        int err = errno;
        iconv_close(cd);
        if (rc == static_cast<size_t>(-1)) {
            std::string msg = std::string("Cannot convert the value from ") + from + " to " + to +
                              (err == EILSEQ || err == EINVAL ? ": a character has no form there" : "");
            return sqlite3_result_error(ctx, msg.c_str(), -1);
        }
        out.resize(out.size() - out_left);
        sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// byte_length(value): the bytes of its text (or binary) form.
void byte_length_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
    if (type != SQLITE_BLOB) sqlite3_value_text(argv[0]);  // the count is of the text form
    sqlite3_result_int64(ctx, sqlite3_value_bytes(argv[0]));
}

// A timestamp, a date or a time in the engine's text form ("YYYY-MM-DD[ HH:MM[:SS[.ffffff]]]",
// "HH:MM[:SS[.ffffff]]"; a time alone falls on 1900-01-01). False for anything else.
bool read_timestamp(const std::string& text, datetime* out) {
    const char* s = text.c_str();
    auto number = [&s](int digits, int* v) {
        *v = 0;
        for (int i = 0; i < digits; ++i, ++s) {
            if (*s < '0' || *s > '9') return false;
            *v = *v * 10 + (*s - '0');
        }
        return true;
    };
    int y = 1900, m = 1, d = 1, h = 0, mi = 0, sec = 0, fraction = 0;
    const bool dated = text.size() >= 10 && text[4] == '-';
    if (dated) {
        if (!number(4, &y) || *s++ != '-' || !number(2, &m) || *s++ != '-' || !number(2, &d)) return false;
        if (*s == ' ' || *s == 'T') ++s;
    }
    if (*s || !dated) {
        if (!number(2, &h) || *s++ != ':' || !number(2, &mi)) return false;
        if (*s == ':' && (++s, !number(2, &sec))) return false;
        if (*s == '.') {
            ++s;
            int digits = 0;
            for (; *s >= '0' && *s <= '9'; ++s)
                if (digits++ < 6) fraction = fraction * 10 + (*s - '0');
            for (; digits < 6; ++digits) fraction *= 10;
        }
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (*s || y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap) || h > 23 || mi > 59 ||
        sec > 59)
        return false;
    int yday = d - 1;
    for (int i = 0; i < m - 1; ++i) yday += kDays[i] + (i == 1 && leap);
    // Days since 0001-01-01 (a Monday) in the proleptic Gregorian calendar give the weekday.
    const int64_t before = y - 1;
    const int64_t days = before * 365 + before / 4 - before / 100 + before / 400 + yday;
    *out = datetime{};
    out->year = static_cast<uint16_t>(y);
    out->month = static_cast<uint8_t>(m - 1);
    out->weekday = static_cast<uint8_t>((days + 1) % 7);
    out->yday = static_cast<uint16_t>(yday);
    out->day = static_cast<uint8_t>(d);
    out->hour = static_cast<uint8_t>(h);
    out->minute = static_cast<uint8_t>(mi);
    out->second = static_cast<uint8_t>(sec);
    out->fraction = fraction;
    return true;
}

// dateformat(value, format): the date and time written after the format's letters.
void dateformat_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    try {
        const std::string value = arg_text(argv[0]);
        const std::string format = arg_text(argv[1]);
        datetime at;
        if (!read_timestamp(value, &at)) {
            const std::string error = "Cannot convert '" + value + "' to a timestamp";
            return sqlite3_result_error(ctx, error.c_str(), -1);
        }
        // No letter writes more than a name's or a number's few bytes.
        std::string out(format.size() * 16 + 16, '\0');
        out.resize(timetostring_ex(&at, out.data(), out.size(), format.c_str(), nullptr, nullptr, 0));
        sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// kx_real('number'): a real literal of a statement as the nearest double. The printer writes real
// literals as this call: the engine's own reading of some texts is a unit off in the last place,
// and a replayed or reloaded value must be the one that was written.
void real_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* t = sqlite3_value_text(argv[0]);
    double d;
    if (t &&
        read_real(std::string_view(reinterpret_cast<const char*>(t), size_t(sqlite3_value_bytes(argv[0]))),
                  &d))
        return sqlite3_result_double(ctx, d);
    sqlite3_result_double(ctx, sqlite3_value_double(argv[0]));
}

int progress(void* p) {
    return static_cast<Connection*>(p)->cancel.load() ? 1 : 0;
}

}  // namespace

Outcome prepare_server(Connection& conn) {
    sqlite3* db = conn.db;
    // The catalogue lives beside the data in the one file; the dialect names it SYS.
    sqlite3_db_config(db, SQLITE_DBCONFIG_MAINDBNAME, "SYS");
    // The functions that count characters follow the database's set.
    Outcome sets = settle_charsets(conn);
    if (sets.sqlcode) return sets;
    sqlite3_progress_handler(db, 1000, progress, &conn);
    sqlite3_set_authorizer(db, authorize, &conn);
    // No statement may write the engine's own schema records around it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // Double quotes name things, never hold text: a misspelt column is an error, not a string.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    int rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    const int flags = SQLITE_UTF8;
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "db_property", 1, flags, &conn, property_function<database_property>,
                                     nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "db_extended_property", 2, flags, &conn, extended_property_function,
                                     nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "connection_property", 1, flags, &conn,
                                     property_function<connection_property>, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "property", 1, flags, &conn, property_function<server_property>,
                                     nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_variable", 1, flags, &conn, variable_function, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_global", 1, flags, &conn, global_function, nullptr, nullptr);
    // Named in the schema (a column's default), where only harmless functions may stand.
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_autoincrement", 3, flags | SQLITE_INNOCUOUS, nullptr,
                                     autoincrement_function, nullptr, nullptr);
    // Pure functions of their arguments: name, fewest and most arguments (-1: any number).
    using Scalar = void (*)(sqlite3_context*, int, sqlite3_value**);
    static const struct {
        const char* name;
        int fewest, most;
        Scalar fn;
    } pure[] = {
        {"kx_concat", -1, -1, concat_function},
        {"left", 2, 2, left_function},
        {"len", 1, 1, len_function},
        {"locate", 2, 3, locate_function},
        {"csconvert", 3, 3, csconvert_function},
        {"byte_length", 1, 1, byte_length_function},
        {"dateformat", 2, 2, dateformat_function},
        {"kx_real", 1, 1, real_function},
    };
    const bool one_byte = conn.db_set && conn.db_set->single_byte();
    for (const auto& f : pure)
        for (int n = f.fewest; n <= f.most; ++n)
            if (rc == SQLITE_OK)
                rc =
                    sqlite3_create_function(db, f.name, n, flags | SQLITE_DETERMINISTIC,
                                            one_byte ? &kOneByteACharacter : nullptr, f.fn, nullptr, nullptr);
    // Concatenation reads national operands apart (concat_function).
    if (rc == SQLITE_OK && one_byte)
        rc = sqlite3_create_function(db, "kx_concat", -1, flags | SQLITE_DETERMINISTIC, &conn,
                                     concat_function, nullptr, nullptr);
    if (one_byte) {
        static const struct {
            const char* name;
            int args;
            Scalar fn;
        } kByteCounting[] = {
            {"length", 1, byte_length_of_text}, {"substr", 2, byte_substr},    {"substr", 3, byte_substr},
            {"substring", 2, byte_substr},      {"substring", 3, byte_substr}, {"instr", 2, byte_instr},
        };
        for (const auto& f : kByteCounting)
            if (rc == SQLITE_OK)
                rc = sqlite3_create_function(db, f.name, f.args,
                                             flags | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, f.fn,
                                             nullptr, nullptr);
        void* set = const_cast<Charset*>(conn.db_set);
        if (rc == SQLITE_OK)
            rc = sqlite3_create_function(db, "unicode", 1, flags | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                         set, one_byte_unicode, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_create_function(db, "char", -1, flags | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, set,
                                         one_byte_char, nullptr, nullptr);
    }
    for (const char* name : {"upper", "ucase"})
        if (rc == SQLITE_OK)
            rc = sqlite3_create_function(db, name, 1, flags | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, &conn,
                                         case_function<true>, nullptr, nullptr);
    for (const char* name : {"lower", "lcase"})
        if (rc == SQLITE_OK)
            rc = sqlite3_create_function(db, name, 1, flags | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, &conn,
                                         case_function<false>, nullptr, nullptr);
    // LIKE follows the connection's database's case rule.
    for (int n = 2; n <= 3; ++n)
        if (rc == SQLITE_OK)
            rc = sqlite3_create_function(db, "like", n, flags | SQLITE_DETERMINISTIC, &conn, like_function,
                                         nullptr, nullptr);
    if (rc == SQLITE_OK) rc = register_decimals(conn);
    if (rc == SQLITE_OK) rc = register_national(conn);
    if (rc == SQLITE_OK) rc = register_text_rules(db);
    if (rc == SQLITE_OK) rc = register_server_functions(db);
    if (rc == SQLITE_OK) rc = register_catalogue(db, !one_byte);
    if (rc == SQLITE_OK) rc = register_unload_functions(conn);
    if (rc == SQLITE_OK) rc = register_trigger_function(conn);
    return rc == SQLITE_OK ? Outcome() : engine_outcome(db, rc);
}

}  // namespace esqlrt
