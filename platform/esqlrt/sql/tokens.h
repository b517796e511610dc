// The dialect's tokens, as the grammar numbers them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

namespace token_reading {
// What next_token looks up for each byte: whether it starts a word, continues one, and the grammar
// code of a token of that one character that starts no longer token (0: none); the label's code.
struct Tables {
    bool word_start[256];
    bool word_rest[256];
    int single[256];
    int label;
};
extern const Tables kTables;
// The grammar code of a word: a keyword's, or that of a name.
int word_code(const char* word, size_t n);
// Every token but words and the tokens of one character.
int other_token(std::string_view text, size_t at, Tok* tok, bool* skip);
}  // namespace token_reading

// The token at text[at]: its grammar code (0 at the end of the text), its span in *tok, and
// whether it is white space or a comment to skip (*skip). A character the dialect has no use for,
// or a quote never closed, gives -1 with the span of what was read. Words and tokens of one
// character, most of a statement, are read here, where the reader's loop can take them in line.
inline int next_token(std::string_view text, size_t at, Tok* tok, bool* skip) {
    using token_reading::kTables;
    const size_t n = text.size();
    *skip = false;
    tok->pos = static_cast<uint32_t>(at);
    if (at >= n) {
        tok->len = 0;
        return 0;
    }
    const char* s = text.data();
    const unsigned char c = static_cast<unsigned char>(s[at]);
    // Words first, the most frequent tokens (x'..' and N'..' are literals).
    if (kTables.word_start[c] &&
        !(at + 1 < n && s[at + 1] == '\'' && ((c | 0x20) == 'x' || (c | 0x20) == 'n'))) {
        size_t i = at + 1;
        while (i < n && kTables.word_rest[static_cast<unsigned char>(s[i])]) ++i;
        // A statement's label: the word, then ":" that starts no host value.
        size_t j = i;
        while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
        if (j < n && s[j] == ':' && (j + 1 == n || is_space(s[j + 1]))) {
            tok->len = static_cast<uint32_t>(j + 1 - at);
            return kTables.label;
        }
        tok->len = static_cast<uint32_t>(i - at);
        return token_reading::word_code(s + at, i - at);
    }
    if (const int code = kTables.single[c]) {
        tok->len = 1;
        return code;
    }
    return token_reading::other_token(text, at, tok, skip);
}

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

// Whether a name is one of the server's procedures that take a password or a login's password hash
// as an argument (the message store's login, the reload's logins), the case of its letters aside:
// a statement whose parse names one is a secret's, though no word of it says so.
bool is_secret_procedure(std::string_view name);

// Watches a statement's tokens, in order, for what makes it a secret's: a word that introduces a
// password or a key (is_secret_word); the key of a password or a key followed by "=" (an option of a
// synchronization user or subscription: "mp = '...'", "FerrantPwd = ..."); a string literal that
// holds such a setting (a connection text's "PWD=...", an address's "http_password=...", a
// profile's "mp=..."). Such a statement is never kept in a cache nor quoted in an error, and its
// copies are wiped.
class SecretScan {
  public:
    // True when this token (its grammar code and text) shows the statement is a secret's.
    bool feed(int code, std::string_view token);

  private:
    bool after_key_ = false;
};

// Whether a text holds a setting of a password or a key: such a key (utils/text/secret_text.h), then
// "=" or "#" (blanks between).
bool holds_secret_setting(std::string_view text);

// The literal the dialect reads back as the value, byte for byte (string_value's inverse): quotes
// doubled, backslashes doubled, control characters (line breaks among them, so a literal never
// spans lines of a script) and NUL as \xHH; other bytes, UTF-8's among them, as they are.
std::string dialect_literal(std::string_view value);

// A name's value: the quotes of "x", [x] or `x` removed and doubled quotes undone.
std::string name_value(std::string_view token);

// A string literal's value ('...', N'...'): '' is a quote, and \\, \', \n and \xHH the dialect's
// escapes (any other backslash stays).
std::string string_value(std::string_view token);

// The places of the texts of a statement's national literals (between N' and the closing quote),
// in order.
std::vector<Tok> national_texts(std::string_view text);

}  // namespace sql
}  // namespace esqlrt
