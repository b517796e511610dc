// The dialect's tokens, as the grammar numbers them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace esqlrt {
namespace sql {

struct Tok {
    uint32_t pos;
    uint32_t len;
};

// The dialect's character classes, shared with the statement readers outside the grammar.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_word_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '#' ||
           static_cast<unsigned char>(c) >= 0x80;
}
constexpr bool is_word_char(char c) {
    return is_word_start(c) || is_digit(c) || c == '$';
}

// Index just past the quote that closes the one at text[i], doubled quotes skipped (and, in a
// string literal, any character after a backslash); npos when it is never closed.
size_t skip_quoted(std::string_view text, size_t i, char quote);

// The token at text[at]: its grammar code (0 at the end of the text), its span in *tok, and
// whether it is white space or a comment to skip (*skip). A character the dialect has no use for,
// or a quote never closed, gives -1 with the span of what was read.
int next_token(std::string_view text, size_t at, Tok* tok, bool* skip);

// Whether a word is one of the dialect's keywords (a keyword may still stand as a name).
bool is_keyword(std::string_view word);

// Whether a token is one of the words that introduce a password or a key (IDENTIFIED, PASSWORD,
// KEY, ENCRYPTED): a statement holding one is treated as a secret's. Quoted names and literals
// never are.
inline bool is_secret_word(std::string_view token) {
    static constexpr std::string_view kWords[] = {"IDENTIFIED", "PASSWORD", "KEY", "ENCRYPTED"};
    if (token.empty() || !is_word_start(token[0])) return false;
    for (std::string_view w : kWords) {
        if (w.size() != token.size()) continue;
        size_t i = 0;
        while (i < w.size() && (token[i] == w[i] || token[i] == char(w[i] - 'A' + 'a'))) ++i;
        if (i == w.size()) return true;
    }
    return false;
}

// A name's value: the quotes of "x", [x] or `x` removed and doubled quotes undone.
std::string name_value(std::string_view token);

// A string literal's value ('...', N'...'): '' is a quote, and \\, \', \n and \xHH the dialect's
// escapes (any other backslash stays).
std::string string_value(std::string_view token);

}  // namespace sql
}  // namespace esqlrt
