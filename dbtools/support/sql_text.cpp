/*
 * Quotes names and literals for SQL and masks the secrets of a statement to be echoed. Names are
 * doubled by hand, while literals pass through print_ascii_string, which hands its pieces to sink.
 */
#include "dbtools/support/sql_text.h"

#include <cstring>

#include "utils/text/secret_text.h"
#include "utils/text/ut_str.h"

namespace {

void sink(const char* bytes, size_t count, void* context) {
    static_cast<std::string*>(context)->append(bytes, count);
}

}  // namespace

std::string SqlQuotedName(const char* name) {
    std::string out = "\"";
    // A null name gives an empty pair of quotes, and a"b becomes "a""b".
    for (const char* p = name ? name : ""; *p; ++p) {
        if (*p == '"') out += '"';
        out += *p;
    }
    return out + '"';
}

void SqlAppendQuotedLiteral(std::string* out, const char* text) {
    const char* t = text ? text : "";
    print_ascii_string(t, strlen(t), "'", '\\', 1, 1, sink, out);
}

size_t SqlLiteralRoom(const char* text) {
    return 4 * (text ? strlen(text) : 0) + 2;  // \xHH for each byte at worst, and the quotes
}

std::string SqlQuotedLiteral(const char* text) {
    std::string out;
    SqlAppendQuotedLiteral(&out, text);
    return out;
}

std::string SqlEchoText(const char* sql) {
    return SecretMasked(sql, SECRET_SQL, "***");
}
