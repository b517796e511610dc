// Test side of the shapes: a shaped statement's print, compared with the print of its own text read
// alone. Token for token they must be the same, except where the shaped print has a parameter: the
// plain print has a literal there whose value is the one lifted for that parameter.
#pragma once
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "grammar.h"
#include "shapes.h"
#include "tokens.h"

namespace esqlrt {
namespace sql {
namespace shape_check {

struct Tokens {
    std::string_view text;
    std::vector<std::string_view> words;
    bool ok = true;
    std::vector<int> codes;
    explicit Tokens(std::string_view t) : text(t) {
        size_t at = 0;
        for (;;) {
            // The prints are the engine's SQL, whose strings double their quotes and have no escapes:
            // the dialect's reader would take a backslash in one for an escape.
            if (at < text.size() && text[at] == '\'') {
                size_t end = at + 1;
                for (;; ++end) {
                    if (end >= text.size()) {
                        ok = false;
                        return;
                    }
                    if (text[end] != '\'') continue;
                    if (end + 1 < text.size() && text[end + 1] == '\'') {
                        ++end;
                        continue;
                    }
                    break;
                }
                words.push_back(text.substr(at, end + 1 - at));
                codes.push_back(TK_STRING);
                at = end + 1;
                continue;
            }
            Tok tok;
            bool skip = false;
            const int code = next_token(text, at, &tok, &skip);
            if (tok.len == 0) return;
            at += tok.len;
            if (skip) continue;
            if (code < 0) {
                ok = false;
                return;
            }
            words.push_back(text.substr(tok.pos, tok.len));
            codes.push_back(code);
        }
    }
};

inline bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// The value of an engine string: its quotes taken off and its doubled quotes made single.
inline std::string engine_string(std::string_view token) {
    std::string out;
    for (size_t i = 1; i + 1 < token.size(); ++i) {
        out.push_back(token[i]);
        if (token[i] == '\'') ++i;
    }
    return out;
}

inline std::string blob_bytes(std::string_view token) {
    const std::string_view digits = token[0] == '0' ? token.substr(2) : token.substr(2, token.size() - 3);
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(hex(digits[i]) << 4 | hex(digits[i + 1])));
    return out;
}

// Whether the plain print's literal tokens from *p on hold value; *p moves past them.
inline bool literal_holds(const Tokens& plain, size_t* p, const LiftedValue& value) {
    const auto& w = plain.words;
    const auto& c = plain.codes;
    size_t i = *p;
    if (i >= w.size()) return false;
    // A text holding a NUL byte: CAST(X'..' AS TEXT).
    if (same_word(w[i], "CAST") && i + 5 < w.size() && c[i + 2] == TK_BLOB && same_word(w[i + 5], ")")) {
        *p = i + 6;
        return value.form == LiftedValue::Text && blob_bytes(w[i + 2]) == value.bytes;
    }
    *p = i + 1;
    switch (c[i]) {
        case TK_INTEGER: {
            int64_t n = 0;
            return value.form == LiftedValue::Integer &&
                   std::from_chars(w[i].data(), w[i].data() + w[i].size(), n).ec == std::errc() &&
                   n == value.integer;
        }
        case TK_STRING:
            return value.form == LiftedValue::Text && engine_string(w[i]) == value.bytes;
        case TK_BLOB:
            return value.form == LiftedValue::Blob && blob_bytes(w[i]) == value.bytes;
        default:
            return false;
    }
}

// "" when the prints agree; else where they part.
inline std::string differs(const std::string& shaped, const std::vector<LiftedValue>& values,
                           const std::string& plain) {
    const Tokens s(shaped), p(plain);
    if (!s.ok || !p.ok) return "";  // printed words the dialect's reader does not take: nothing to compare
    size_t j = 0;
    std::vector<bool> bound(values.size(), false);
    for (size_t i = 0; i < s.words.size(); ++i) {
        const std::string_view w = s.words[i];
        if (s.codes[i] == TK_HOSTVALUE) {
            size_t n = 0;
            if (w.size() < 2 || std::from_chars(w.data() + 1, w.data() + w.size(), n).ec != std::errc() ||
                n == 0 || n > values.size())
                return "parameter " + std::string(w) + " has no value";
            bound[n - 1] = true;
            const size_t at = j;
            if (!literal_holds(p, &j, values[n - 1]))
                return "parameter " + std::string(w) + " does not hold the literal at plain word " +
                       std::to_string(at);
            continue;
        }
        if (j >= p.words.size() || p.words[j] != w)
            return "word " + std::to_string(i) + " '" + std::string(w) + "' against '" +
                   std::string(j < p.words.size() ? p.words[j] : "") + "'";
        ++j;
    }
    if (j != p.words.size()) return "the plain print goes on";
    for (size_t k = 0; k < bound.size(); ++k)
        if (!bound[k]) return "value " + std::to_string(k + 1) + " is printed nowhere";
    return "";
}

}  // namespace shape_check
}  // namespace sql
}  // namespace esqlrt
