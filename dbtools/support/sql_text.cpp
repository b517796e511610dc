#include "dbtools/support/sql_text.h"

#include <cstring>

#include "utils/text/ut_str.h"

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Words whose next value is a secret.
const char* const kSecretWords[] = {"pwd", "password", "identified", "key", "dbkey", "databasekey",
                                    "encodedpassword", "newpassword", "enp", "encryptionkey",
                                    "identity_password",
                                    // connection variables of a reload
                                    "encryption_key", "reload_dba_password"};

bool secret_word(const std::string& w) {
    for (const char* s : kSecretWords)
        if (w == s) return true;
    return false;
}

void sink(const char* bytes, size_t count, void* context) {
    static_cast<std::string*>(context)->append(bytes, count);
}

}  // namespace

std::string SqlQuotedName(const char* name) {
    std::string out = "\"";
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
    std::string out;
    if (!sql) return out;
    const char* p = sql;
    bool mask_next = false;
    while (*p) {
        if (mask_next && !blank(*p) && *p != '=' && *p != '#') {
            mask_next = false;
            if ((lower(p[0]) == 'b' && lower(p[1]) == 'y') && !word_char(p[2])) {
                out.append(p, 2);  // IDENTIFIED BY value
                p += 2;
                mask_next = true;
                continue;
            }
            if (*p == '\'' || *p == '"') {
                char q = *p++;
                while (*p) {
                    if (*p == '\\' && q == '\'' && p[1]) {
                        p += 2;
                    } else if (*p == q && p[1] == q) {
                        p += 2;
                    } else if (*p++ == q) {
                        break;
                    }
                }
            } else {
                // An unquoted value runs to the next separator.
                while (*p && *p != ';' && *p != ',' && *p != ')' && !blank(*p)) ++p;
            }
            out += "***";
            continue;
        }
        if (word_char(*p)) {
            std::string w;
            const char* s = p;
            while (word_char(*p)) w += lower(*p++);
            out.append(s, static_cast<size_t>(p - s));
            // Server switches of a start line: "-su password", "-ek key".
            const bool secret_switch = (w == "su" || w == "ek") && s > sql && s[-1] == '-' &&
                                       (s - 1 == sql || blank(s[-2]) || s[-2] == '=' || s[-2] == '\'');
            mask_next = secret_word(w) || secret_switch;
            continue;
        }
        if (*p == '\'' || *p == '"') {
            char q = *p;
            const char* s = p++;
            while (*p) {
                if (*p == '\\' && q == '\'' && p[1]) {
                    p += 2;
                } else if (*p == q && p[1] == q) {
                    p += 2;
                } else if (*p++ == q) {
                    break;
                }
            }
            // Its inside is masked too: connect strings travel inside literals.
            bool closed = p - s >= 2 && p[-1] == q;
            std::string inside(s + 1, static_cast<size_t>(p - s - 1 - (closed ? 1 : 0)));
            out += q;
            out += SqlEchoText(inside.c_str());
            if (closed) out += q;
            continue;
        }
        out += *p++;
    }
    return out;
}
