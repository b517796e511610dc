/*
 * Turns statement text into the grammar's token codes, decodes and writes quoted forms, and spots
 * tokens that concern secrets. Words are looked up in a hash table built at compile time;
 * other_token reads blanks, comments, literals, host values and operators, with code 0 for what is
 * skipped and -1 for what is malformed. name_value and string_value undo a token's quoting, and
 * dialect_literal writes a value as a literal that string_value reads back. SecretScan must be fed
 * a statement's tokens in order, because it remembers between calls whether the last one was a key
 * name.
 */
#include "tokens.h"

#include <cstring>

#include "grammar.h"
#include "utils/text/ascii.h"
#include "utils/text/secret_text.h"

namespace esqlrt {
namespace sql {
namespace {

bool is_hex(char c) {
    return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Several words may share a code, as EXEC and EXECUTE do. A new word must be in upper-case letters
// only, or the folded comparison in KeywordTable::code cannot match it.
struct Keyword {
    const char* word;
    int code;
};

// In order of the word, for the reader.
constexpr Keyword kKeywords[] = {
    {"ADD", TK_ADD},
    {"ALL", TK_ALL},
    {"ALTER", TK_ALTER},
    {"AND", TK_AND},
    {"AS", TK_AS},
    {"ASC", TK_ASC},
    {"AT", TK_AT},
    {"AUTOINCREMENT", TK_AUTOINCREMENT},
    {"BACKUP", TK_BACKUP},
    {"BEGIN", TK_BEGIN},
    {"BETWEEN", TK_BETWEEN},
    {"BY", TK_BY},
    {"CALL", TK_CALL},
    {"CASE", TK_CASE},
    {"CAST", TK_CAST},
    {"CERTIFICATE", TK_CERTIFICATE},
    {"CHECK", TK_CHECK},
    {"CLIENT", TK_CLIENT},
    {"CLOSE", TK_CLOSE},
    {"COLLATE", TK_COLLATE},
    {"COLUMN", TK_COLUMN},
    {"COMMIT", TK_COMMIT},
    {"CONNECTION", TK_CONNECTION},
    {"CONSTRAINT", TK_CONSTRAINT},
    {"CREATE", TK_CREATE},
    {"CROSS", TK_CROSS},
    {"CURRENT", TK_CURRENT},
    {"CURSOR", TK_CURSOR},
    {"DATABASE", TK_DATABASE},
    {"DECLARE", TK_DECLARE},
    {"DEFAULT", TK_DEFAULT},
    {"DEFAULTS", TK_DEFAULTS},
    {"DELETE", TK_DELETE},
    {"DESC", TK_DESC},
    {"DISTINCT", TK_DISTINCT},
    {"DO", TK_DO},
    {"DROP", TK_DROP},
    {"ELSE", TK_ELSE},
    {"ELSEIF", TK_ELSEIF},
    {"END", TK_END},
    {"ENDIF", TK_ENDIF},
    {"ERROR", TK_ERROR},
    {"ESCAPE", TK_ESCAPE},
    {"EXCEPT", TK_EXCEPT},
    {"EXCEPTION", TK_EXCEPTION},
    {"EXCLUSIVE", TK_EXCLUSIVE},
    {"EXEC", TK_EXECUTE},
    {"EXECUTE", TK_EXECUTE},
    {"EXISTING", TK_EXISTING},
    {"EXISTS", TK_EXISTS},
    {"FEATURE", TK_FEATURE},
    {"FETCH", TK_FETCH},
    {"FIRST", TK_FIRST},
    {"FOR", TK_FOR},
    {"FOREIGN", TK_FOREIGN},
    {"FROM", TK_FROM},
    {"FULL", TK_FULL},
    {"FUNCTION", TK_FUNCTION},
    {"GLOB", TK_GLOB},
    {"GLOBAL", TK_GLOBAL},
    {"GRANT", TK_GRANT},
    {"GROUP", TK_GROUP},
    {"HAVING", TK_HAVING},
    {"HOLD", TK_HOLD},
    {"IF", TK_IF},
    {"IMMEDIATE", TK_IMMEDIATE},
    {"IN", TK_IN},
    {"INDEX", TK_INDEX},
    {"INNER", TK_INNER},
    {"INOUT", TK_INOUT},
    {"INSERT", TK_INSERT},
    {"INTERSECT", TK_INTERSECT},
    {"INTO", TK_INTO},
    {"IS", TK_IS},
    {"ITERATE", TK_ITERATE},
    {"JOIN", TK_JOIN},
    {"KEY", TK_KEY},
    {"LEAVE", TK_LEAVE},
    {"LEFT", TK_LEFT},
    {"LIKE", TK_LIKE},
    {"LIMIT", TK_LIMIT},
    {"LOAD", TK_LOAD},
    {"LOCAL", TK_LOCAL},
    {"LOCK", TK_LOCK},
    {"LOOP", TK_LOOP},
    {"MESSAGE", TK_MESSAGE},
    {"MODE", TK_MODE},
    {"NATURAL", TK_NATURAL},
    {"NOT", TK_NOT},
    {"NULL", TK_NULL},
    {"OFF", TK_OFF},
    {"OFFSET", TK_OFFSET},
    {"ON", TK_ON},
    {"ONLY", TK_ONLY},
    {"OPEN", TK_OPEN},
    {"OPTION", TK_OPTION},
    {"OR", TK_OR},
    {"ORDER", TK_ORDER},
    {"OUT", TK_OUT},
    {"OUTER", TK_OUTER},
    {"PRESERVE", TK_PRESERVE},
    {"PRIMARY", TK_PRIMARY},
    {"PROCEDURE", TK_PROCEDURE},
    {"PUBLICATION", TK_PUBLICATION},
    {"RAISERROR", TK_RAISERROR},
    {"READ", TK_READ},
    {"RECURSIVE", TK_RECURSIVE},
    {"REFERENCES", TK_REFERENCES},
    {"RELEASE", TK_RELEASE},
    {"REMOTE", TK_REMOTE},
    {"RENAME", TK_RENAME},
    {"RESIGNAL", TK_RESIGNAL},
    {"RESULT", TK_RESULT},
    {"RETURN", TK_RETURN},
    {"RETURNS", TK_RETURNS},
    {"REVOKE", TK_REVOKE},
    {"RIGHT", TK_RIGHT},
    {"ROLLBACK", TK_ROLLBACK},
    {"ROWS", TK_ROWS},
    {"SAVEPOINT", TK_SAVEPOINT},
    {"SELECT", TK_SELECT},
    {"SET", TK_SET},
    {"SHARE", TK_SHARE},
    {"SIGNAL", TK_SIGNAL},
    {"SKIP", TK_SKIP},
    {"START", TK_START},
    {"STOP", TK_STOP},
    {"SUBSCRIPTION", TK_SUBSCRIPTION},
    {"SYNCHRONIZATION", TK_SYNCHRONIZATION},
    {"SYNCHRONIZE", TK_SYNCHRONIZE},
    {"TABLE", TK_TABLE},
    {"TEMP", TK_TEMP},
    {"TEMPORARY", TK_TEMPORARY},
    {"THEN", TK_THEN},
    {"TO", TK_TO},
    {"TOP", TK_TOP},
    {"TRANSACTION", TK_TRANSACTION},
    {"TRANSACTIONAL", TK_TRANSACTIONAL},
    {"TYPE", TK_TYPE},
    {"UNION", TK_UNION},
    {"UNIQUE", TK_UNIQUE},
    {"UNLOAD", TK_UNLOAD},
    {"UPDATE", TK_UPDATE},
    {"USING", TK_USING},
    {"VALIDATE", TK_VALIDATE},
    {"VALUES", TK_VALUES},
    {"VARIABLE", TK_VARIABLE},
    {"VERIFY", TK_VERIFY},
    {"VIEW", TK_VIEW},
    {"WHEN", TK_WHEN},
    {"WHERE", TK_WHERE},
    {"WHILE", TK_WHILE},
    {"WITH", TK_WITH},
    {"WORK", TK_WORK},
};

constexpr size_t kKeywordCount = sizeof kKeywords / sizeof kKeywords[0];
// Slots store the number plus one, so the highest value still has to fit in a uint8_t.
static_assert(kKeywordCount < 255, "a slot holds a keyword's number in a byte");

// A word's hash from its length and three of its letters, case folded (& 0xDF makes a lower-case
// letter upper case and leaves an upper-case one as it is). No keyword is longer than
// SYNCHRONIZATION: a longer word is never looked up.
constexpr uint32_t keyword_hash(const char* w, size_t n) {
    // Needs n of at least 1, as it reads w[n - 1]; keyword_code turns empty words away first. For
    // SELECT the three letters are S, T and the E at index 3. The products wrap in unsigned
    // arithmetic, which is well defined.
    const uint32_t x = (static_cast<unsigned char>(w[0]) & 0xDF) * 0x9E3779B1u ^
                       (static_cast<unsigned char>(w[n - 1]) & 0xDF) * 0x85EBCA6Bu ^
                       (static_cast<unsigned char>(w[n / 2]) & 0xDF) * 0xC2B2AE35u ^
                       uint32_t(n) * 0x27D4EB2Fu;
    // The table uses only the low ten bits, so the high half is mixed into them.
    return x ^ (x >> 16);
}

// The keywords by that hash, each slot the keyword's number + 1 (0: empty): every word of every
// statement is looked up here, mostly with one probe and no copy of the word.
class KeywordTable {
  public:
    // Runs at compile time. A keyword whose slot is taken moves to the next free one, wrapping at
    // the end of the table; code() must probe in the same order to find it.
    constexpr KeywordTable() {
        for (size_t k = 0; k < kKeywordCount; ++k) {
            size_t n = 0;
            while (kKeywords[k].word[n]) ++n;
            len_[k] = static_cast<uint8_t>(n);
            size_t at = keyword_hash(kKeywords[k].word, n) & kMask;
            while (slots_[at]) at = (at + 1) & kMask;
            slots_[at] = static_cast<uint8_t>(k + 1);
        }
    }
    // Follows the probe chain until an empty slot, which proves that the word is no keyword. w
    // need not end in a NUL byte, since n bounds each read.
    int code(const char* w, size_t n) const {
        for (size_t at = keyword_hash(w, n) & kMask; slots_[at]; at = (at + 1) & kMask) {
            const size_t k = slots_[at] - 1u;
            // Equal lengths are needed before the letters are compared: the loop below then stays
            // inside the keyword and a mere prefix cannot match.
            if (len_[k] != n) continue;
            // Keywords are upper-case letters: & 0xDF matches a byte to one only if it is that
            // letter in either case.
            const char* kw = kKeywords[k].word;
            size_t i = 0;
            while (i < n && (w[i] & 0xDF) == kw[i]) ++i;
            if (i == n) return kKeywords[k].code;
        }
        return TK_ID;
    }

  private:
    // The mask works as a remainder only because the slot count, 1024, is a power of two.
    static constexpr size_t kMask = 1023;
    static_assert(kKeywordCount < (kMask + 1) / 4,
                  "the table stays mostly empty: a word that is no keyword stops early");
    uint8_t slots_[kMask + 1] = {};
    uint8_t len_[kKeywordCount] = {};
};

int keyword_code(std::string_view word) {
    // The limit is the length of the longest keyword, SYNCHRONIZATION. A longer one added to the
    // list would be read as TK_ID until this number grows with it.
    if (word.empty() || word.size() > 15) return TK_ID;
    static constexpr KeywordTable table;
    return table.code(word.data(), word.size());
}

}  // namespace

// Returns the index past the closing quote, or npos if there is none. A doubled quote stays
// inside: for 'it''s' the result is 7, not 4.
size_t skip_quoted(std::string_view text, size_t i, char quote) {
    for (size_t j = i + 1; j < text.size(); ++j) {
        // Backslash escapes exist in single-quoted strings only; in a name, "a\" ends at its
        // second quote. Stepping over whichever byte follows is enough, because no escape hides a
        // quote further on.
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
    return std::string_view::npos;
}

bool is_keyword(std::string_view word) {
    return keyword_code(word) != TK_ID;
}

namespace token_reading {

namespace {

// The tables are indexed by a byte's unsigned value, hence the casts below: a plain char may be
// negative from 0x80 on.
constexpr Tables make_tables() {
    Tables t{};
    for (int c = 0; c < 256; ++c) {
        t.word_start[c] = is_word_start(static_cast<char>(c));
        t.word_rest[c] = is_word_char(static_cast<char>(c));
        t.single[c] = 0;
    }
    // Only characters that make a token whatever follows them are listed. The likes of - / . < and
    // | are left at 0, because the next character can change their meaning. The codes here must
    // agree with the switch in other_token.
    t.single[static_cast<unsigned char>('(')] = TK_LP;
    t.single[static_cast<unsigned char>(')')] = TK_RP;
    t.single[static_cast<unsigned char>(',')] = TK_COMMA;
    t.single[static_cast<unsigned char>(';')] = TK_SEMI;
    t.single[static_cast<unsigned char>('*')] = TK_STAR;
    t.single[static_cast<unsigned char>('%')] = TK_REM;
    t.single[static_cast<unsigned char>('+')] = TK_PLUS;
    t.single[static_cast<unsigned char>('~')] = TK_BITNOT;
    t.single[static_cast<unsigned char>('&')] = TK_BITAND;
    t.single[static_cast<unsigned char>('^')] = TK_BITXOR;
    t.label = TK_LABEL;
    return t;
}

}  // namespace

constexpr Tables kTables = make_tables();

int word_code(const char* word, size_t n) {
    return keyword_code(std::string_view(word, n));
}

// Reads one token that starts at text[at]; at must be below the text's size. It writes tok->len
// but not tok->pos, and only ever sets *skip to true, so the caller clears it beforehand. A letter
// that opens no literal ends in the default case as -1, so words have to be read before this is
// called.
int other_token(std::string_view text, size_t at, Tok* tok, bool* skip) {
    const size_t n = text.size();
    size_t i = at;
    // The length is set for malformed tokens too, so a caller can step past them and go on.
    auto done = [&](size_t end, int code) {
        tok->len = static_cast<uint32_t>(end - at);
        return code;
    };
    char c = text[i];
    // At the end of the text d is a NUL byte, which fits none of the two-character forms, so the
    // tests below need no bounds checks of their own.
    char d = i + 1 < n ? text[i + 1] : '\0';
    if (is_space(c)) {
        while (i < n && is_space(text[i])) ++i;
        *skip = true;
        return done(i, 0);
    }
    if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
        while (i < n && text[i] != '\n') ++i;
        *skip = true;
        return done(i, 0);
    }
    if (c == '/' && d == '*') {
        size_t end = text.find("*/", i + 2);
        // An unclosed comment is an error that takes the rest of the text, unlike an unclosed --
        // comment, which simply ends with the text.
        if (end == std::string_view::npos) return done(n, -1);
        *skip = true;
        return done(end + 2, 0);
    }
    if (c == '\'') {
        size_t end = skip_quoted(text, i, '\'');
        return end == std::string_view::npos ? done(n, -1) : done(end, TK_STRING);
    }
    if ((c == 'x' || c == 'X') && d == '\'') {
        size_t end = skip_quoted(text, i + 1, '\'');
        if (end == std::string_view::npos) return done(n, -1);
        // The loop stops before the closing quote. Doubled quotes and escapes that skip_quoted let
        // through fail here, as they are no hex digits.
        for (size_t j = i + 2; j + 1 < end; ++j)
            if (!is_hex(text[j])) return done(end, -1);
        // Three bytes are the prefix and the two quotes, and the rest must pair up: x'0a' has 5 -
        // 3 = 2 digits and passes, x'0' has one and fails. x'' passes as an empty blob.
        return (end - i - 3) % 2 ? done(end, -1) : done(end, TK_BLOB);
    }
    if ((c == 'n' || c == 'N') && d == '\'') {
        size_t end = skip_quoted(text, i + 1, '\'');
        return end == std::string_view::npos ? done(n, -1) : done(end, TK_STRING);
    }
    if (c == '"' || c == '`') {
        size_t end = skip_quoted(text, i, c);
        // A name ends at a NUL byte for the engine: no name holds one.
        if (end != std::string_view::npos && text.substr(i, end - i).find('\0') != std::string_view::npos)
            return done(end, -1);
        // An end two past the start means nothing stands between the quotes: an empty name is
        // malformed.
        if (end == std::string_view::npos || end == i + 2)
            return done(end == std::string_view::npos ? n : end, -1);
        return done(end, TK_ID);
    }
    if (c == '[') {
        // The first closing bracket ends the name; there is no doubled form, and name_value
        // likewise undoes none.
        size_t end = text.find(']', i);
        if (end != std::string_view::npos && text.substr(i, end - i).find('\0') != std::string_view::npos)
            return done(end + 1, -1);
        if (end == std::string_view::npos || end == i + 1)
            return done(end == std::string_view::npos ? n : end + 1, -1);
        return done(end + 1, TK_ID);
    }
    // Has to come before the number branch, which would read 0x0a as a 0 run together with letters
    // and reject it.
    if (c == '0' && (d == 'x' || d == 'X')) {
        i += 2;
        while (i < n && is_hex(text[i])) ++i;
        // Fails on no digits at all, on an odd count (the 0x adds two, so the parity is that of
        // the digits), and on a word character right after them.
        if (i == at + 2 || (i - at) % 2 || (i < n && is_word_char(text[i]))) return done(i, -1);
        return done(i, TK_BLOB);
    }
    if (is_digit(c) || (c == '.' && is_digit(d))) {
        bool real = false;
        while (i < n && is_digit(text[i])) ++i;
        if (i < n && text[i] == '.') {
            real = true;
            ++i;
            while (i < n && is_digit(text[i])) ++i;
        }
        // An e without digits after it is not consumed, so the check below finds it and makes 1e a
        // malformed token.
        if (i < n && (text[i] == 'e' || text[i] == 'E')) {
            size_t j = i + 1;
            if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
            if (j < n && is_digit(text[j])) {
                real = true;
                i = j;
                while (i < n && is_digit(text[i])) ++i;
            }
        }
        // A number run together with a word, such as 12abc, is taken whole as one malformed token
        // rather than split into a number and a name.
        if (i < n && is_word_char(text[i])) {
            while (i < n && is_word_char(text[i])) ++i;
            return done(i, -1);
        }
        return done(i, real ? TK_FLOAT : TK_INTEGER);
    }
    // Digits belong to the marker, so ?12 is one token; the :? form below takes none.
    if (c == '?') {
        ++i;
        while (i < n && is_digit(text[i])) ++i;
        return done(i, TK_HOSTVALUE);
    }
    if (c == ':' && d == '?') return done(i + 2, TK_HOSTVALUE);
    // :name, the name of letters, digits, '_' and '$' as the engine reads it.
    auto host_char = [](char h) {
        return (h >= 'a' && h <= 'z') || (h >= 'A' && h <= 'Z') || h == '_' || is_digit(h) || h == '$' ||
               static_cast<unsigned char>(h) >= 0x80;
    };
    // The name may hold digits and '$' but not start with them; a colon before either one falls to
    // the default case as a malformed token of one byte.
    if (c == ':' && host_char(d) && !is_digit(d) && d != '$') {
        i += 2;
        while (i < n && host_char(text[i])) ++i;
        // A word character that a host name cannot hold spoils the whole name; otherwise the name
        // would end early and the rest would pass as a separate word.
        if (i < n && is_word_char(text[i])) {
            while (i < n && is_word_char(text[i])) ++i;
            return done(i, -1);
        }
        return done(i, TK_HOSTVALUE);
    }
    switch (c) {
        case '(':
            return done(i + 1, TK_LP);
        case ')':
            return done(i + 1, TK_RP);
        case ',':
            return done(i + 1, TK_COMMA);
        case ';':
            return done(i + 1, TK_SEMI);
        case '.':
            return done(i + 1, TK_DOT);
        case '*':
            return done(i + 1, TK_STAR);
        case '/':
            return done(i + 1, TK_SLASH);
        case '%':
            return done(i + 1, TK_REM);
        case '+':
            return done(i + 1, TK_PLUS);
        case '-':
            return done(i + 1, TK_MINUS);
        case '~':
            return done(i + 1, TK_BITNOT);
        case '&':
            return done(i + 1, TK_BITAND);
        case '^':
            return done(i + 1, TK_BITXOR);
        // = and == share one code, so the grammar cannot tell them apart.
        case '=':
            return done(d == '=' ? i + 2 : i + 1, TK_EQ);
        case '|':
            return d == '|' ? done(i + 2, TK_CONCAT) : done(i + 1, TK_BITOR);
        case '<':
            if (d == '=') return done(i + 2, TK_LE);
            if (d == '>') return done(i + 2, TK_NE);
            return done(i + 1, TK_LT);
        case '>':
            return d == '=' ? done(i + 2, TK_GE) : done(i + 1, TK_GT);
        case '!':
            if (d == '=') return done(i + 2, TK_NE);
            // Not less is the same as greater or equal, and not greater the same as less or equal,
            // so !< and !> need no codes of their own.
            if (d == '<') return done(i + 2, TK_GE);
            if (d == '>') return done(i + 2, TK_LE);
            return done(i + 1, -1);
        default:
            return done(i + 1, -1);
    }
}

}  // namespace token_reading

// Words without quotes come back unchanged. For "a""b" the outer quotes go and the second of the
// inner pair is skipped, which leaves a"b. The closing mark is removed only when it is there.
std::string name_value(std::string_view t) {
    if (t.empty() || (t[0] != '"' && t[0] != '`' && t[0] != '[')) return std::string(t);
    const char open = t[0], close = open == '[' ? ']' : open;
    std::string out;
    size_t end = t.size();
    if (end >= 2 && t[end - 1] == close) --end;
    for (size_t i = 1; i < end; ++i) {
        out.push_back(t[i]);
        if (open != '[' && t[i] == close && i + 1 < end && t[i + 1] == close) ++i;
    }
    return out;
}

// Returns positions in text, not values: each range is the body between the quotes with its
// escapes still in place. N'ab' at position 10 has length 5 and gives position 12, length 2.
// Unclosed literals have code -1 and are left out.
std::vector<Tok> national_texts(std::string_view text) {
    std::vector<Tok> found;
    for (size_t at = 0;;) {
        Tok tok;
        bool skip = false;
        const int code = next_token(text, at, &tok, &skip);
        // A token of no length ends the scan; going on with it would leave at where it is for
        // good.
        if (tok.len == 0) break;
        at = size_t(tok.pos) + tok.len;
        if (code == TK_STRING && tok.len >= 3 && (text[tok.pos] == 'N' || text[tok.pos] == 'n'))
            found.push_back({tok.pos + 2, tok.len - 3});
    }
    return found;
}

// Starts at the first quote, so a prefix letter as in N'text' is passed over; a text without a
// quote gives an empty value. The escapes are those of read_literal, and the two should change
// together.
std::string string_value(std::string_view text) {
    std::string out;
    size_t j = text.find('\'');
    if (j == std::string_view::npos) return out;
    // Most literals hold neither quotes nor escapes: their value is what stands between the quotes.
    if (text.size() - j >= 2 && text.back() == '\'') {
        const std::string_view inner = text.substr(j + 1, text.size() - j - 2);
        bool plain = true;
        for (char c : inner) plain = plain && c != '\'' && c != '\\';
        if (plain) {
            out.assign(inner.data(), inner.size());
            return out;
        }
    }
    // One buffer from the start: a value that grew would leave parts of itself (a key, a
    // password) in the buffers it left.
    out.reserve(text.size());
    auto hex = [](char h) {
        return h >= '0' && h <= '9'                     ? h - '0'
               : (h | 0x20) >= 'a' && (h | 0x20) <= 'f' ? (h | 0x20) - 'a' + 10
                                                        : -1;
    };
    // Each step takes at least one byte and writes exactly one, so out never outgrows the space
    // reserved above and is not moved.
    for (++j; j < text.size();) {
        char c = text[j];
        if (c == '\'') {
            if (j + 1 < text.size() && text[j + 1] == '\'') {
                out.push_back('\'');
                j += 2;
                continue;
            }
            break;
        }
        if (c == '\\' && j + 1 < text.size()) {
            char e = text[j + 1];
            if (e == '\\' || e == '\'') {
                out.push_back(e);
                j += 2;
                continue;
            }
            if (e == 'n') {
                out.push_back('\n');
                j += 2;
                continue;
            }
            // A \x without two hex digits after it is kept as ordinary characters; \x0A gives 0 *
            // 16 + 10, a line feed.
            if ((e == 'x' || e == 'X') && j + 3 < text.size() && hex(text[j + 2]) >= 0 &&
                hex(text[j + 3]) >= 0) {
                out.push_back(static_cast<char>(hex(text[j + 2]) * 16 + hex(text[j + 3])));
                j += 4;
                continue;
            }
        }
        out.push_back(c);
        ++j;
    }
    return out;
}

namespace {

// Only word is folded, so tail must be given in lower case.
bool ends_with_folded(std::string_view word, std::string_view tail) {
    if (word.size() < tail.size()) return false;
    const std::string_view end = word.substr(word.size() - tail.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        char c = end[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

// A key whose value is a password or a key: the library's list of secret names; a word outside a text
// that ends in "key" is not (a column may be called so).
bool secret_key(std::string_view word, bool in_text) {
    // The word is a view that may not end in a NUL byte, while SecretIsName takes a C string,
    // hence the copy.
    const std::string name(word);
    return SecretIsName(name.c_str()) && (in_text || !ends_with_folded(word, "key"));
}

}  // namespace

// Looks at names only, never at the values. From each sign it walks back over blanks and then over
// the word before them: in "abc = 1" the sign is at 4, the name ends at 3 and begins at 0. A '$'
// ends the name, and a sign with no name before it is passed over.
bool holds_secret_setting(std::string_view text) {
    // "=" or "#", as the option parser reads a setting.
    for (size_t eq = text.find_first_of("=#"); eq != std::string_view::npos;
         eq = text.find_first_of("=#", eq + 1)) {
        size_t end = eq;
        while (end > 0 && is_space(text[end - 1])) --end;
        size_t begin = end;
        while (begin > 0 && (is_word_char(text[begin - 1]) && text[begin - 1] != '$')) --begin;
        if (begin < end && secret_key(text.substr(begin, end - begin), true)) return true;
    }
    return false;
}

// True when this token names a secret, is the = right after a key name, or is a string that holds
// such a setting.
bool SecretScan::feed(int code, std::string_view token) {
    // Skipped and malformed tokens leave after_key_ alone, so blanks or a comment between a key
    // and its = do not break the link.
    if (code <= 0) return false;
    const bool word = !token.empty() && is_word_start(token[0]);
    if (word && is_secret_word(token)) return true;
    if (code == TK_EQ && after_key_) return true;
    // Overwritten by each token that gets this far, so anything else between the name and the =
    // clears it.
    after_key_ = word && secret_key(token, false);
    return code == TK_STRING && holds_secret_setting(token);
}

bool is_secret_procedure(std::string_view name) {
    static constexpr std::string_view kNames[] = {"qn_connect", "sp_reload_login"};
    // The sizes are compared first because ncompare_nocase looks at n bytes only: without that, a
    // longer name that begins with a listed one would match too.
    for (std::string_view n : kNames)
        if (n.size() == name.size() && ascii::ncompare_nocase(n.data(), name.data(), n.size()) == 0)
            return true;
    return false;
}

// The inverse of string_value: a quote is doubled, and so is a backslash, or a value holding \n as
// two characters would come back as a line feed. Bytes from 0x80 on pass unchanged.
std::string dialect_literal(std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    for (char c : value) {
        // As a signed char, a byte of 0x80 or more would be negative and count as a control
        // character below.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\'') {
            out += "''";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            // Two digits are written even for small values, as the readers require exactly two: a
            // tab, 9, becomes \x09.
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

}  // namespace sql
}  // namespace esqlrt
