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
// strings, the dialect's escapes undone in strings, the text itself otherwise (also for binary and
// national literals).
std::string token_value(const Token& token);

// Reads the string literal whose opening quote is text[i]: '' is a quote, and \\, \', \n and \xHH
// are the dialect's escapes (any other backslash stays). Returns the index past the closing quote,
// npos when it is never closed (value then holds what was read).
size_t read_literal(std::string_view text, size_t i, std::string* value);

// Matches text against a template: words compare ignoring ASCII case, other tokens exactly;
// "{}" in the template takes any one token (its value goes to captures). White space and comments
// do not matter.
bool match_template(std::string_view pattern, std::string_view text, std::vector<std::string>* captures);

// Script patterns: white space runs count as one blank, letters ignore case, '*' takes any text.
bool glob_match(std::string_view pattern, std::string_view text);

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
std::string upper(std::string_view s);
std::string lower(std::string_view s);

}  // namespace esqlrt
