/*
 * Splits SQL text into tokens and, on top of that, compares statements with templates, reads
 * literal values and matches glob patterns. tokenize returns views into the text it was given, so
 * that text must outlive the tokens. match_template tokenizes both of its texts, walks them in
 * step and takes captures through token_value, which hands strings to read_literal; glob_match
 * works on characters instead and knows nothing of quotes or comments.
 */
#include "sql_text.h"

#include "tokens.h"

namespace esqlrt {
namespace {

using sql::is_digit;
using sql::is_space;
using sql::is_word_char;
using sql::is_word_start;

// As the tokenizer's, but a quote never closed runs to the end of the text.
size_t skip_quoted(std::string_view text, size_t i, char quote) {
    const size_t end = sql::skip_quoted(text, i, quote);
    return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

// Folds ASCII letters only: bytes of 0x80 and above must be equal as they stand.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

size_t read_literal(std::string_view text, size_t i, std::string* value) {
    value->clear();
    auto hex = [](char h) {
        return h >= '0' && h <= '9'                     ? h - '0'
               : (h | 0x20) >= 'a' && (h | 0x20) <= 'f' ? (h | 0x20) - 'a' + 10
                                                        : -1;
    };
    for (size_t j = i + 1; j < text.size();) {
        char c = text[j];
        if (c == '\'') {
            if (j + 1 < text.size() && text[j + 1] == '\'') {
                value->push_back('\'');
                j += 2;
                continue;
            }
            return j + 1;
        }
        if (c == '\\' && j + 1 < text.size()) {
            char e = text[j + 1];
            if (e == '\\' || e == '\'') {
                value->push_back(e);
                j += 2;
                continue;
            }
            if (e == 'n') {
                value->push_back('\n');
                j += 2;
                continue;
            }
            // Both digits must be there: \x41 gives 4 * 16 + 1 = 65, the letter A, while in \x4
            // followed by a quote the backslash stays in the value as written.
            if ((e == 'x' || e == 'X') && j + 3 < text.size() && hex(text[j + 2]) >= 0 &&
                hex(text[j + 3]) >= 0) {
                value->push_back(static_cast<char>(hex(text[j + 2]) * 16 + hex(text[j + 3])));
                j += 4;
                continue;
            }
            // Any other backslash is an ordinary character.
        }
        value->push_back(c);
        ++j;
    }
    return std::string_view::npos;
}

// Each pass of the loop either drops a blank or comment or appends one token, and moves i forward
// by at least one byte, so any input ends.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> out;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (is_space(c)) {
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
            if (text[i + 1] == '/') {
                while (i < n && text[i] != '\n') ++i;
            } else {
                size_t end = text.find("*/", i + 2);
                i = end == std::string_view::npos ? n : end + 2;
            }
            continue;
        }
        size_t start = i;
        TokenKind kind;
        if (c == '\'') {
            kind = TokenKind::String;
            i = skip_quoted(text, i, '\'');
        } else if ((c == 'x' || c == 'X' || c == 'n' || c == 'N') && i + 1 < n && text[i + 1] == '\'') {
            // Binary (x'0a') and national (n'text') literals are one term.
            kind = TokenKind::String;
            i = skip_quoted(text, i + 1, '\'');
        } else if (c == '"' || c == '`') {
            kind = TokenKind::QuotedName;
            i = skip_quoted(text, i, c);
        } else if (c == '[') {
            kind = TokenKind::QuotedName;
            size_t end = text.find(']', i);
            i = end == std::string_view::npos ? n : end + 1;
        } else if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(text[i + 1]))) {
            kind = TokenKind::Number;
            while (i < n && (is_digit(text[i]) || text[i] == '.')) ++i;
            // The exponent is taken only when a digit follows: 1e5 and 1e+5 are one token, but in
            // 1e+ the number ends before the e.
            if (i < n && (text[i] == 'e' || text[i] == 'E')) {
                size_t j = i + 1;
                if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
                if (j < n && is_digit(text[j])) {
                    i = j;
                    while (i < n && is_digit(text[i])) ++i;
                }
            }
        } else if (c == '?') {
            kind = TokenKind::HostValue;
            ++i;
        } else if (c == ':' && i + 1 < n && (text[i + 1] == '?' || is_word_start(text[i + 1]))) {
            kind = TokenKind::HostValue;
            i += 2;
            while (i < n && is_word_char(text[i])) ++i;
            // The marker :? is always two bytes, so word characters the loop took after it are
            // given back: :?abc yields :? and then abc.
            if (text[start + 1] == '?') i = start + 2;
        } else if (is_word_start(c)) {
            kind = TokenKind::Word;
            while (i < n && is_word_char(text[i])) ++i;
        } else {
            kind = TokenKind::Punct;
            ++i;
            // Two-character operators stay one token so that templates compare them whole.
            if (i < n) {
                char d = text[i];
                if ((c == '|' && d == '|') || (c == '<' && (d == '=' || d == '>')) ||
                    (c == '>' && d == '=') || (c == '!' && d == '='))
                    ++i;
            }
        }
        out.push_back(Token{kind, text.substr(start, i - start)});
    }
    return out;
}

std::string token_value(const Token& token) {
    std::string_view t = token.text;
    // The first byte tells a plain string from one with a prefix letter, which is returned as
    // written.
    if (token.kind == TokenKind::String && !t.empty() && t[0] != '\'') return std::string(t);
    if (token.kind == TokenKind::String && !t.empty()) {
        std::string out;
        read_literal(t, 0, &out);
        return out;
    }
    if ((token.kind == TokenKind::String || token.kind == TokenKind::QuotedName) && !t.empty()) {
        char open = t[0];
        char close = open == '[' ? ']' : open;
        std::string out;
        size_t end = t.size();
        // The last byte goes only if it closes the name, so an unclosed one keeps its whole text.
        // The size test keeps a lone opening quote from being counted as its own closing one.
        if (end >= 2 && t[end - 1] == close) --end;
        for (size_t i = 1; i < end; ++i) {
            out.push_back(t[i]);
            if (open != '[' && t[i] == close && i + 1 < end && t[i + 1] == close) ++i;
        }
        return out;
    }
    return std::string(t);
}

// Captures are complete only when the result is true: a mismatch found after a {} leaves the
// values taken up to there. captures may be null when they are not wanted.
bool match_template(std::string_view pattern, std::string_view text, std::vector<std::string>* captures) {
    // Two words that start with other letters differ: most templates are ruled out before either
    // text is read whole.
    auto first = [](std::string_view s) {
        size_t i = 0;
        while (i < s.size() && is_space(s[i])) ++i;
        return i < s.size() ? s[i] : '\0';
    };
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const char a = first(pattern), b = first(text);
    if (letter(a) && letter(b) && ascii_upper(a) != ascii_upper(b)) {
        if (captures) captures->clear();
        return false;
    }
    std::vector<Token> p = tokenize(pattern);
    std::vector<Token> t = tokenize(text);
    if (captures) captures->clear();
    size_t ti = 0;
    for (size_t pi = 0; pi < p.size(); ++pi, ++ti) {
        // The braces are two tokens in the template and stand for one in the text, so pi moves an
        // extra step while ti moves once.
        if (p[pi].text == "{" && pi + 1 < p.size() && p[pi + 1].text == "}") {
            if (ti >= t.size()) return false;
            if (captures) captures->push_back(token_value(t[ti]));
            ++pi;
            continue;
        }
        if (ti >= t.size()) return false;
        if (p[pi].kind != t[ti].kind) return false;
        if (p[pi].kind == TokenKind::Word ? !iequals(p[pi].text, t[ti].text) : p[pi].text != t[ti].text)
            return false;
    }
    // Tokens left over in the text mean no match, so a final semicolon must be in the template
    // too.
    return ti == t.size();
}

// Both sides lose leading and trailing blanks first. A blank next to a star still counts: "insert
// *" does not match a bare "insert".
bool glob_match(std::string_view pattern, std::string_view text) {
    auto collapse = [](std::string_view s) {
        std::string out;
        bool space = false;
        for (char c : s) {
            if (is_space(c)) {
                space = true;
                continue;
            }
            if (space && !out.empty()) out.push_back(' ');
            space = false;
            out.push_back(ascii_lower(c));
        }
        return out;
    };
    std::string p = collapse(pattern), t = collapse(text);
    // Iterative wildcard match: remember the last star and retry from one character further.
    size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
    while (ti < t.size()) {
        // A star in the pattern is tested before equal characters, so it is a wildcard even where
        // the text has a star. For a*bc against abbc, the star first takes nothing, c fails
        // against the second b, and the retry lets the star take one b, after which bc fits.
        // Keeping only the last star is enough, as it can take whatever an earlier one could have
        // taken more of.
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == t[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

std::string first_keyword(std::string_view text) {
    std::vector<Token> t = tokenize(text);
    std::string out;
    if (t.empty() || t[0].kind != TokenKind::Word) return out;
    for (char c : t[0].text) out.push_back(ascii_upper(c));
    return out;
}

std::string upper(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back(ascii_upper(c));
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back(ascii_lower(c));
    return out;
}

}  // namespace esqlrt
