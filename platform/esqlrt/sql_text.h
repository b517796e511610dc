// Statement texts as the server reads them: tokens, templates, host-value markers.
// Thread-safe (no state).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace esqlrt {

enum class TokenKind { Word, QuotedName, String, Number, HostValue, Punct };

struct Token {
    TokenKind kind;
    std::string_view text;  // as written, quotes included
};

// Splits text into tokens; comments and white space are dropped. An unclosed quote or comment
// makes the rest one token of its kind. Never fails.
std::vector<Token> tokenize(std::string_view text);

// A word or name token's value: quotes removed and doubled quotes undone for quoted names and
// strings, the text itself otherwise (also for binary and national literals).
std::string token_value(const Token& token);

// Matches text against a template: words compare ignoring ASCII case, other tokens exactly;
// "{}" in the template takes any one token (its value goes to captures). White space and comments
// do not matter.
bool match_template(std::string_view pattern, std::string_view text, std::vector<std::string>* captures);

// Script patterns: white space runs count as one blank, letters ignore case, '*' takes any text.
bool glob_match(std::string_view pattern, std::string_view text);

// The text with the dialect's anonymous host-value marker ":?" written as "?", which the engine
// takes; everything else unchanged.
std::string engine_text(std::string_view text);

// The dialect's concatenation takes a null operand as empty (null only when both are): every
// "a || b" becomes "kx_concat(a, b)", operands being the engine's tightest-binding terms (names,
// literals, host values, calls, parenthesised expressions, with a COLLATE suffix). Text without
// "||" comes back unchanged.
std::string rewrite_concat(std::string_view text);

// Replaces every name token for which replace(name) gives a text by that text; names qualified by
// or qualifying another (next to "."), and names of calls, stay.
template <class F>
std::string replace_names(std::string_view text, F replace);

// The first word, upper-cased ("" when the text starts otherwise).
std::string first_keyword(std::string_view text);

// ASCII helpers (the host locale must not matter).
inline char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
bool iequals(std::string_view a, std::string_view b);

template <class F>
std::string replace_names(std::string_view text, F replace) {
    std::vector<Token> t = tokenize(text);
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].kind != TokenKind::Word && t[i].kind != TokenKind::QuotedName) continue;
        if (i > 0 && t[i - 1].text == ".") continue;
        if (i + 1 < t.size() && (t[i + 1].text == "." || t[i + 1].text == "(")) continue;
        std::string with;
        if (!replace(token_value(t[i]), &with)) continue;
        size_t at = static_cast<size_t>(t[i].text.data() - text.data());
        out.append(text.substr(copied, at - copied));
        out.append(with);
        copied = at + t[i].text.size();
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace esqlrt
