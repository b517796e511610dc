/*
 * Works on SQL as text, without a parse tree. The tokenizer drops white space and comments and
 * cuts the rest into tokens that are views into the caller's text, so that text must outlive them.
 * The template matcher, the rewriters, the statement splitter and the keyword reader all start
 * from that token list. The rewriters find a token's place by subtracting the text's start from
 * the token's pointer, replace just those bytes and copy the rest as written. Literals are decoded
 * by one function and written again for the engine by another. Nothing is remembered between
 * calls.
 */
#include "sql_text.h"

namespace esqlrt {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// Bytes from 0x80 up count as word characters, so a UTF-8 name stays one token; the cast is needed
// because char may be signed. A leading # or @ belongs to the word too, which lets
// temporary_table_text see "#t" as one token.
bool is_word_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '#' ||
           (static_cast<unsigned char>(c) >= 0x80);
}
bool is_word_char(char c) {
    return is_word_start(c) || is_digit(c) || c == '$';
}

// Index just past the quote that closes the one at text[i], doubled quotes skipped (and, in a
// string literal, any character after a backslash); text.size() when it is never closed.
size_t skip_quoted(std::string_view text, size_t i, char quote) {
    for (size_t j = i + 1; j < text.size(); ++j) {
        // Only string literals know the backslash; in a quoted name it is an ordinary character.
        // The character after it is passed over unread, so '\'' ends at its last quote, the same
        // place where read_literal stops.
        if (quote == '\'' && text[j] == '\\') {
            ++j;
            continue;
        }
        if (text[j] != quote) continue;
        if (j + 1 < text.size() && text[j + 1] == quote) {
            ++j;
            continue;
        }
        return j + 1;
    }
    return text.size();
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// Decodes the literal whose opening quote is at text[i] and returns the index just past its
// closing quote. When the literal is never closed it returns npos, and value still holds what was
// decoded up to the end of the text.
size_t read_literal(std::string_view text, size_t i, std::string* value) {
    value->clear();
    // The value of a hex digit, or -1 for any other character. Setting bit 0x20 folds A-F onto
    // a-f, so both cases share one range check.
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
            // Both digits must be there: \x41 gives 4 * 16 + 1 = 65, the letter A, while \x4g
            // falls through and keeps its backslash. \x00 puts a NUL in the value, which
            // engine_literal has a form of its own for.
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

// Each pass of the loop either skips white space or a comment, or appends one token, and moves i
// forward in every case. Unclosed quotes, brackets and block comments run to the end of the text
// instead of failing, so callers get a list for any input.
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
        // From here one token is read from start to i. The order of the tests matters: x'0a' and
        // n'text' must be tried before plain words, or the prefix letter would become a word with
        // a separate string after it.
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
            // The exponent is taken only when a digit follows it, after an optional sign. "1e5" is
            // one number, but "1e" gives the number 1 and then the word e, because i moves only
            // once the digit has been seen.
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
            // The loop above also runs on after ":?", so the end is set back to just behind the
            // two characters: ":?abc" gives the marker ":?" and then the word abc.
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

// Gives what a token stands for: strings decoded, quoted names without their quotes, anything else
// as written.
std::string token_value(const Token& token) {
    std::string_view t = token.text;
    // A string token that does not start with a quote has a prefix letter, as in x'0a' or N'text'.
    // It is returned whole, prefix and quotes included, so the caller can still tell it from plain
    // text.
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
        // The closing mark is cut off only if it is there, since an unclosed name runs to the end
        // of the text.
        if (end >= 2 && t[end - 1] == close) --end;
        for (size_t i = 1; i < end; ++i) {
            out.push_back(t[i]);
            // A doubled quote inside a name stands for one: "a""b" gives a"b. Names in square
            // brackets have no such doubling, as the tokenizer ends them at the first ].
            if (open != '[' && t[i] == close && i + 1 < end && t[i + 1] == close) ++i;
        }
        return out;
    }
    return std::string(t);
}

// Compares token by token, so spacing and comments never matter; words match without regard to
// case, and all other tokens must be identical. Each {} in the pattern takes exactly one token, so
// it matches 5 but not -5, which is two tokens. Captures may be null; after a failed match they
// can hold the values taken before the mismatch.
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
    // Decides only when both texts start with a letter. A text that opens with a comment, or a
    // pattern that opens with {}, goes on to the full comparison, because its first character says
    // nothing about its first token.
    if (letter(a) && letter(b) && ascii_upper(a) != ascii_upper(b)) {
        if (captures) captures->clear();
        return false;
    }
    std::vector<Token> p = tokenize(pattern);
    std::vector<Token> t = tokenize(text);
    if (captures) captures->clear();
    size_t ti = 0;
    for (size_t pi = 0; pi < p.size(); ++pi, ++ti) {
        if (p[pi].text == "{" && pi + 1 < p.size() && p[pi + 1].text == "}") {
            if (ti >= t.size()) return false;
            if (captures) captures->push_back(token_value(t[ti]));
            // The placeholder is two tokens in the pattern but one in the text, so pi takes an
            // extra step here before the loop advances both.
            ++pi;
            continue;
        }
        if (ti >= t.size()) return false;
        if (p[pi].kind != t[ti].kind) return false;
        if (p[pi].kind == TokenKind::Word ? !iequals(p[pi].text, t[ti].text) : p[pi].text != t[ti].text)
            return false;
    }
    // Tokens left over in the text mean no match, so a trailing ";" counts unless the template has
    // one too.
    return ti == t.size();
}

// The whole text must match; * takes any run of characters, also an empty one, and is the only
// wildcard. Both sides are first lower-cased, with runs of white space made one space and dropped
// at the ends.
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
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == t[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string::npos) {
            // The last star takes one more character and the rest of the pattern is tried again.
            // With a*c against abcc, the star first takes nothing, then b, then bc, and the final
            // c matches. Going back to earlier stars is never needed, as the last one can take up
            // whatever they would have.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// Changes two things for the engine: the marker ":?" becomes "?", and a plain string with a
// backslash is decoded and written again without escapes. Prefixed literals such as x'0a' and all
// other bytes, comments included, are copied as they stand.
std::string engine_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (const Token& tok : tokenize(text)) {
        std::string with;
        if (tok.kind == TokenKind::HostValue && tok.text == ":?") {
            with = "?";
        } else if (tok.kind == TokenKind::String && tok.text[0] == '\'' &&
                   tok.text.find('\\') != std::string_view::npos) {
            with = engine_literal(token_value(tok));
        } else {
            continue;
        }
        // copied is the end of the last token replaced; the stretch from there up to this token
        // goes out unchanged before the replacement.
        size_t at = static_cast<size_t>(tok.text.data() - text.data());
        out.append(text.substr(copied, at - copied));
        out.append(with);
        copied = at + tok.text.size();
    }
    out.append(text.substr(copied));
    return out;
}

// Quotes are doubled, so it's becomes 'it''s'. A value with a NUL is written in hex, two digits a
// byte: the letter a and a NUL give CAST(X'6100' AS TEXT).
std::string engine_literal(std::string_view value) {
    // The engine's literal ends at a NUL byte: such a value travels as bytes made text.
    if (value.find('\0') != std::string_view::npos) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string out = "CAST(X'";
        for (char c : value) {
            out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
            out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
        }
        return out + "' AS TEXT)";
    }
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    return out + "'";
}

namespace {

// Words that never name a function, so a parenthesis after them starts a term of its own.
bool is_clause_word(std::string_view w) {
    // Both term functions rely on this list. Without it, WHERE (a) || b would take WHERE for a
    // function name and pull it into the left operand.
    static const char* const kWords[] = {"SELECT",  "WHERE", "AND",    "OR",       "NOT",  "IN", "ON",
                                         "WHEN",    "THEN",  "ELSE",   "VALUES",   "SET",  "BY", "AS",
                                         "EXISTS",  "FROM",  "RETURN", "HAVING",   "CASE", "IS", "LIKE",
                                         "BETWEEN", "USING", "INTO",   "DISTINCT", "END"};
    for (const char* k : kWords)
        if (iequals(w, k)) return true;
    return false;
}

bool is_term(const Token& t) {
    return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedName || t.kind == TokenKind::String ||
           t.kind == TokenKind::Number || t.kind == TokenKind::HostValue;
}

// First token of the term that ends at token `end`; npos when there is none.
size_t term_start(const std::vector<Token>& t, size_t end) {
    // Walks backwards from the operator's left neighbour; end must be a valid index.
    size_t i = end;
    // A COLLATE suffix belongs to the term.
    if (i >= 2 && t[i].kind == TokenKind::Word && iequals(t[i - 1].text, "COLLATE")) i -= 2;
    if (t[i].text == ")") {
        int depth = 0;
        for (;; --i) {
            if (t[i].text == ")") ++depth;
            if (t[i].text == "(" && --depth == 0) break;
            if (i == 0) return std::string::npos;
        }
        // A word right before the parenthesis is the function being called and belongs to the
        // term. This is what lets a kx_concat(...) call made by an earlier pass become the left
        // operand of the next one.
        if (i > 0 && t[i - 1].kind == TokenKind::Word && !is_clause_word(t[i - 1].text)) --i;
        return i;
    }
    if (t[i].kind == TokenKind::Word && iequals(t[i].text, "END")) {
        // CASE ... END is one term.
        int depth = 0;
        // Nested CASE expressions are counted, so the walk stops at the CASE that belongs to the
        // END it started from.
        for (;; --i) {
            if (t[i].kind == TokenKind::Word && iequals(t[i].text, "END")) ++depth;
            if (t[i].kind == TokenKind::Word && iequals(t[i].text, "CASE") && --depth == 0) return i;
            if (i == 0) return std::string::npos;
        }
    }
    if (!is_term(t[i]) || (t[i].kind == TokenKind::Word && is_clause_word(t[i].text))) {
        return std::string::npos;
    }
    // Takes in the qualifiers of a name two tokens at a time: from c in o.t.c back to t, then to
    // o.
    while (i >= 2 && t[i - 1].text == "." &&
           (t[i - 2].kind == TokenKind::Word || t[i - 2].kind == TokenKind::QuotedName))
        i -= 2;
    return i;
}

// Last token of the term that starts at token `begin`; npos when there is none.
size_t term_end(const std::vector<Token>& t, size_t begin) {
    size_t i = begin;
    if (i >= t.size()) return std::string::npos;
    // A sign in front belongs to the operand, so a || -1 keeps the minus with its number.
    if (t[i].text == "-" || t[i].text == "+" || t[i].text == "~") ++i;
    if (i >= t.size()) return std::string::npos;
    // Index of the parenthesis that closes the one at open, or npos when it stays open.
    auto close = [&](size_t open) {
        int depth = 0;
        for (size_t j = open; j < t.size(); ++j) {
            if (t[j].text == "(") ++depth;
            if (t[j].text == ")" && --depth == 0) return j;
        }
        return std::string::npos;
    };
    if (t[i].text == "(") {
        i = close(i);
    } else if (t[i].kind == TokenKind::Word && iequals(t[i].text, "CASE")) {
        int depth = 0;
        for (;; ++i) {
            if (i >= t.size()) return std::string::npos;
            if (t[i].kind == TokenKind::Word && iequals(t[i].text, "CASE")) ++depth;
            if (t[i].kind == TokenKind::Word && iequals(t[i].text, "END") && --depth == 0) break;
        }
    } else if (t[i].kind == TokenKind::Word && i + 1 < t.size() && t[i + 1].text == "(" &&
               !is_clause_word(t[i].text)) {
        i = close(i + 1);
    } else if (is_term(t[i]) && !(t[i].kind == TokenKind::Word && is_clause_word(t[i].text))) {
        while (i + 2 < t.size() && t[i + 1].text == "." &&
               (t[i + 2].kind == TokenKind::Word || t[i + 2].kind == TokenKind::QuotedName))
            i += 2;
    } else {
        return std::string::npos;
    }
    // Must come before the COLLATE test: npos + 2 wraps round to 1, and the test would then read
    // tokens at the wrong place.
    if (i == std::string::npos) return i;
    if (i + 2 < t.size() && iequals(t[i + 1].text, "COLLATE") && t[i + 2].kind == TokenKind::Word) i += 2;
    return i;
}

}  // namespace

// Works from left to right and nests the calls: a || b || c becomes kx_concat(a, b) || c, then
// kx_concat(kx_concat(a, b), c). An operator inside a string or a comment is never touched,
// because it is not a token of its own.
std::string rewrite_concat(std::string_view text_in) {
    std::string text(text_in);
    // Each pass turns the first "||" whose operands are clear into a call; a text full of operators
    // is bounded by its own length.
    for (size_t pass = 0; pass < text_in.size(); ++pass) {
        std::vector<Token> t = tokenize(text);
        bool changed = false;
        // The bounds leave a token on each side of the operator, which term_start and term_end
        // need.
        for (size_t k = 1; k + 1 < t.size(); ++k) {
            if (t[k].text != "||") continue;
            size_t a = term_start(t, k - 1), b = term_end(t, k + 1);
            // An operator with an unclear operand stays as it is, and the search goes on with the
            // next one.
            if (a == std::string::npos || b == std::string::npos) continue;
            auto offset = [&](const Token& tok) {
                return static_cast<size_t>(tok.text.data() - text.data());
            };
            size_t a0 = offset(t[a]), a1 = offset(t[k - 1]) + t[k - 1].text.size();
            size_t b0 = offset(t[k + 1]), b1 = offset(t[b]) + t[b].text.size();
            std::string call =
                "kx_concat(" + text.substr(a0, a1 - a0) + ", " + text.substr(b0, b1 - b0) + ")";
            text = text.substr(0, a0) + call + text.substr(b1);
            changed = true;
            // The tokens are views into the text that was just replaced, so they can't be used
            // again; the next pass reads the new text afresh.
            break;
        }
        if (!changed) break;
    }
    return text;
}

// Cuts at each ";" that lies outside parentheses and blocks, so BEGIN a; b; END; c gives two
// statements. The pieces are views into text, without the ";" and without comments before their
// first or after their last token. On failure error is set, and out may already hold the
// statements that came before.
bool split_statements(std::string_view text, std::vector<std::string_view>* out, std::string* error) {
    out->clear();
    std::vector<Token> t = tokenize(text);
    auto is_word = [&](size_t i, const char* w) {
        return i < t.size() && t[i].kind == TokenKind::Word && iequals(t[i].text, w);
    };
    auto offset = [&](const Token& tok) { return static_cast<size_t>(tok.text.data() - text.data()); };
    int parens = 0, blocks = 0;
    size_t first = 0;  // token that starts the current statement
    auto finish = [&](size_t end_token) {
        // Nothing is added when there are no tokens since the last cut, so empty text, ";;" and a
        // trailing ";" make no empty statements.
        if (end_token > first) {
            size_t a = offset(t[first]);
            size_t b = offset(t[end_token - 1]) + t[end_token - 1].text.size();
            out->push_back(text.substr(a, b - a));
        }
    };
    for (size_t i = 0; i < t.size(); ++i) {
        const Token& tok = t[i];
        if (tok.text == "(") {
            ++parens;
        } else if (tok.text == ")") {
            if (--parens < 0) {
                *error = "a parenthesis is closed that was not opened";
                return false;
            }
        } else if (is_word(i, "BEGIN") || is_word(i, "CASE")) {
            ++blocks;
        } else if (parens == 0 && (i == 0 || t[i - 1].text == ";" || is_word(i - 1, "BEGIN")) &&
                   (is_word(i, "IF") || is_word(i, "WHILE") || is_word(i, "LOOP") || is_word(i, "FOR"))) {
            // These words open a block only where a statement starts. Elsewhere they mean
            // something else: the IF of DROP TABLE IF EXISTS, or the LOOP that follows a WHILE
            // condition, must not be counted.
            ++blocks;
        } else if (is_word(i, "END")) {
            if (--blocks < 0) {
                *error = "END without a block to end";
                return false;
            }
            if (is_word(i + 1, "IF") || is_word(i + 1, "WHILE") || is_word(i + 1, "LOOP") ||
                is_word(i + 1, "FOR") || is_word(i + 1, "CASE"))
                ++i;
        } else if (tok.text == ";" && parens == 0 && blocks == 0) {
            finish(i);
            first = i + 1;
        }
    }
    if (parens != 0 || blocks != 0) {
        *error = parens != 0 ? "a parenthesis is not closed" : "a block is not ended";
        return false;
    }
    finish(t.size());
    return true;
}

// Turns both ways of making a temporary table into CREATE TEMP TABLE and puts each word that
// starts with # in double quotes. For example, CREATE TABLE #t (a INT) NOT TRANSACTIONAL becomes
// CREATE TEMP TABLE "#t" (a INT). In any other statement only the # words change.
std::string temporary_table_text(std::string_view text) {
    std::vector<Token> t = tokenize(text);
    auto is_word = [&](size_t i, const char* w) {
        return i < t.size() && t[i].kind == TokenKind::Word && iequals(t[i].text, w);
    };
    auto offset = [&](size_t i) { return static_cast<size_t>(t[i].text.data() - text.data()); };
    bool local = (is_word(0, "CREATE") || is_word(0, "DECLARE")) && is_word(1, "LOCAL") &&
                 is_word(2, "TEMPORARY") && is_word(3, "TABLE");
    bool hash = is_word(0, "CREATE") && is_word(1, "TABLE") && t.size() > 2 && t[2].kind == TokenKind::Word &&
                t[2].text[0] == '#';
    size_t from = 0, to = t.size();  // tokens kept after the CREATE TEMP TABLE words
    if (local || hash) {
        // Index of the table name: it follows four words in the LOCAL TEMPORARY form and two in
        // CREATE TABLE #t.
        from = local ? 4 : 2;
        // The column list ends the definition; the dialect's clauses after it have no use here.
        int depth = 0;
        size_t close = t.size();
        for (size_t i = from; i < t.size(); ++i) {
            if (t[i].text == "(") ++depth;
            if (t[i].text == ")" && --depth == 0) {
                close = i;
                break;
            }
        }
        size_t k = close + 1;
        while (k < t.size()) {
            if (is_word(k, "IN") && k + 1 < t.size()) {
                k += 2;
            } else if (is_word(k, "ON") && is_word(k + 1, "COMMIT") && is_word(k + 2, "PRESERVE") &&
                       is_word(k + 3, "ROWS")) {
                k += 4;
            } else if (is_word(k, "NOT") && is_word(k + 1, "TRANSACTIONAL")) {
                k += 2;
            } else if (t[k].text == ";" && k + 1 == t.size()) {
                k += 1;
            } else {
                break;
            }
        }
        // The tail is dropped only if every token after the column list was recognized. With one
        // unknown clause, or no closed column list, the whole tail is kept for the engine to
        // judge.
        if (close < t.size() && k == t.size()) to = close + 1;
        if (from >= t.size()) return std::string(text);
    }
    std::string out = local || hash ? "CREATE TEMP TABLE " : "";
    size_t copied = local || hash ? offset(from) : 0;
    for (size_t i = from; i < to; ++i) {
        // Names already in quotes are a different kind of token and are left alone, so nothing is
        // quoted twice.
        if (t[i].kind != TokenKind::Word || t[i].text[0] != '#') continue;
        size_t at = offset(i);
        out.append(text.substr(copied, at - copied));
        out += '"';
        out.append(t[i].text);
        out += '"';
        copied = at + t[i].text.size();
    }
    // When no tokens were dropped the copy runs to the very end of the text, trailing comments
    // included; otherwise it stops right after the last token kept.
    size_t end = to == t.size() ? text.size() : offset(to - 1) + t[to - 1].text.size();
    if (end > copied) out.append(text.substr(copied, end - copied));
    return out;
}

// Upper-cased, so callers can compare it directly. Leading comments are skipped; the result is
// empty for empty text and for text that starts with something other than a word, such as "(".
std::string first_keyword(std::string_view text) {
    std::vector<Token> t = tokenize(text);
    std::string out;
    if (t.empty() || t[0].kind != TokenKind::Word) return out;
    for (char c : t[0].text) out.push_back(ascii_upper(c));
    return out;
}

}  // namespace esqlrt
