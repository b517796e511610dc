/*
 * Supplies two SQL functions that return text carrying the national subtype, and registers them on
 * a connection. One only marks its argument; the other also converts unmarked text from the
 * database's set to UTF-8 and limits its length in characters. The mark tells the second that a
 * value is already UTF-8. SQLite keeps the connection's address for the second, so the object must
 * not move while registered.
 */
#include "platform/esqlrt/exec/national.h"

#include <string>
#include <string_view>

#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/runtime/charsets.h"

namespace esqlrt {
namespace {

void national_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    sqlite3_result_value(ctx, argv[0]);
    if (sqlite3_value_type(argv[0]) == SQLITE_TEXT) sqlite3_result_subtype(ctx, kNationalSubtype);
}

void nchar_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    const int64_t length = sqlite3_value_int64(argv[1]);
    // A value that is no text has no set: a number compared with a national value stays one.
    if (type == SQLITE_NULL || type == SQLITE_BLOB || (length <= 0 && type != SQLITE_TEXT))
        return sqlite3_result_value(ctx, argv[0]);
    const Connection& conn = *static_cast<const Connection*>(sqlite3_user_data(ctx));
    const char* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    // Asked after sqlite3_value_text, which may turn a number into text and so change the byte
    // count.
    size_t n = size_t(sqlite3_value_bytes(argv[0]));
    if (!t) return sqlite3_result_error_nomem(ctx);
    std::string converted;
    try {
        // A character value (of the database's set) becomes national.
        const Charset* from = conn.db_set;
        // Marked text is already UTF-8, and converting it again would garble it.
        if (!national_text(argv[0]) && from && from->single_byte() && beyond_ascii(std::string_view(t, n))) {
            convert_text(*from, utf8_charset(), std::string_view(t, n), &converted);
            t = converted.data();
            n = converted.size();
        }
    } catch (...) {
        // No exception may unwind through SQLite's C frames.
        return sqlite3_result_error_nomem(ctx);
    }
    // Where the length-th character ends: a UTF-8 character starts at any byte but 10xxxxxx.
    size_t end = n;
    // Characters never outnumber bytes, so n <= length needs no counting.
    if (length > 0 && n > size_t(length)) {
        end = 0;
        for (int64_t k = 0; k < length && end < n; ++k) {
            ++end;
            while (end < n && (static_cast<unsigned char>(t[end]) & 0xc0) == 0x80) ++end;
        }
        // Trailing blanks are dropped without error: "abc  " with length 3 gives end 3 and rest 5,
        // equal to n.
        size_t rest = end;
        while (rest < n && t[rest] == ' ') ++rest;
        if (rest < n && !conn.cut_long_texts) {
            sqlite3_result_error(ctx, "Right truncation of string data", -1);
            // Set after the message, since sqlite3_result_error resets the code to SQLITE_ERROR.
            return sqlite3_result_error_code(ctx, engine_code(SQLE_RIGHT_TRUNCATION));
        }
    }
    // SQLite must copy the bytes: t may point into converted, which dies on return.
    sqlite3_result_text64(ctx, t, end, SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_result_subtype(ctx, kNationalSubtype);
}

}  // namespace

int register_national(Connection& conn) {
    const int pure = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    int rc = sqlite3_create_function(conn.db, "kx_national", 1, pure, nullptr, national_function, nullptr,
                                     nullptr);
    // Follows the connection's option: no pure function.
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(conn.db, "kx_nchar", 2, SQLITE_UTF8, &conn, nchar_function, nullptr,
                                     nullptr);
    return rc;
}

}  // namespace esqlrt
