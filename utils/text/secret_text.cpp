#include "utils/text/secret_text.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "utils/text/ascii.h"
#include "utils/text/str_parse.h"
#include "utils/wipe.h"

namespace {

bool ends_with_nocase(const std::string& word, const char* tail) {
    const size_t n = strlen(tail);
    return word.size() >= n && ascii::equal_nocase(word.c_str() + word.size() - n, tail);
}

bool word_char(char c) {
    return ascii::is_alnum(c) || c == '_';
}

bool line_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A word whose value follows it in a statement without "=": IDENTIFIED [BY], PASSWORD, KEY and the
// long secret names (the two-letter ones are ordinary words of a statement).
bool sql_secret_word(const std::string& w) {
    return ascii::equal_nocase(w.c_str(), "identified") || (w.size() > 2 && SecretIsName(w.c_str()));
}

const char* const kSecretSwitches[] = {"su", "ek", "mp", "mn", "mv", "ap"};
// A password's stored form: "pbkdf2-sha256$<iterations>$<salt>$<key>".
const char kHashPrefix[] = "pbkdf2-";
const size_t kHashPrefixLength = sizeof kHashPrefix - 1;
const char* const kSecretHeaders[] = {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:"};

struct a_span {
    size_t begin, end;
};

class Scanner {
  public:
    Scanner(std::string* text, unsigned how) : t_(*text), sql_(how & SECRET_SQL) {}
    std::vector<a_span> run() {
        scan(0, t_.size(), false);
        std::sort(spans_.begin(), spans_.end(),
                  [](const a_span& a, const a_span& b) { return a.begin < b.begin; });
        std::vector<a_span> merged;
        for (const a_span& s : spans_) {
            if (s.end <= s.begin) continue;
            if (!merged.empty() && s.begin <= merged.back().end)
                merged.back().end = std::max(merged.back().end, s.end);
            else
                merged.push_back(s);
        }
        return merged;
    }

  private:
    // The end of a statement's literal opened at q ('' doubled, a backslash escapes in '...').
    size_t literal_end(size_t q, size_t to) const {
        const char quote = t_[q];
        size_t p = q + 1;
        while (p < to) {
            if (t_[p] == '\\' && quote == '\'' && p + 1 < to)
                p += 2;
            else if (t_[p] == quote && p + 1 < to && t_[p + 1] == quote)
                p += 2;
            else if (t_[p++] == quote)
                return p;
        }
        return to;
    }
    // A statement's value at v: a literal's inside, or a word running to a separator. A statement
    // also quotes with N'...', [...] and `...`.
    size_t sql_value(size_t v, size_t to) {
        if (v >= to) return v;
        if (statement() && v + 1 < to && strchr("NnXx", t_[v]) && t_[v + 1] == '\'') {
            const size_t end = literal_end(v + 1, to);
            spans_.push_back({v, end});
            return end;
        }
        if (statement() && (t_[v] == '[' || t_[v] == '`')) {
            const char close = t_[v] == '[' ? ']' : '`';
            size_t end = v + 1;
            while (end < to && t_[end] != close) ++end;
            end = std::min(end + 1, to);
            spans_.push_back({v, end});
            return end;
        }
        if (t_[v] == '\'' || t_[v] == '"') {
            const size_t end = literal_end(v, to);
            const bool closed = end - v >= 2 && t_[end - 1] == t_[v];
            // A statement's literal goes whole; a log line keeps the quotes.
            if (sql_)
                spans_.push_back({v, end});
            else
                spans_.push_back({v + 1, closed ? end - 1 : end});
            return end;
        }
        size_t e = v;
        while (e < to && t_[e] && !strchr(";,)", t_[e]) && !line_blank(t_[e])) ++e;
        spans_.push_back({v, e});
        return e;
    }
    // A switch's value at v: a quoted one, or a word running to a blank, as a command line splits.
    size_t switch_value(size_t v, size_t to) {
        if (v < to && (t_[v] == '\'' || t_[v] == '"')) return sql_value(v, to);
        size_t e = v;
        while (e < to && t_[e] && t_[e] != ';' && !line_blank(t_[e])) ++e;
        spans_.push_back({v, e});
        return e;
    }
    // Past blanks from k, and in a statement past its comments too ("--" or "//" to the end of the
    // line, "/* ... */"), as the engine reads them.
    size_t gap(size_t k, size_t to) const {
        for (;;) {
            while (k < to && line_blank(t_[k])) ++k;
            if (!statement() || k + 1 >= to) return k;
            if ((t_[k] == '-' && t_[k + 1] == '-') || (t_[k] == '/' && t_[k + 1] == '/')) {
                while (k < to && t_[k] != '\n') ++k;
            } else if (t_[k] == '/' && t_[k + 1] == '*') {
                const size_t close = t_.find("*/", k + 2);
                k = close == std::string::npos || close + 2 > to ? to : close + 2;
            } else {
                return k;
            }
        }
    }
    bool statement() const { return sql_ && !in_literal_; }
    // An option's value after its "=" or "#" at q, read as the option parser reads it; an unclosed
    // quote or bracket runs to the end.
    size_t option_value(size_t q, size_t to) {
        str_parse_info name_info, value_info;
        StrParseOptionInfo(&name_info, &value_info);
        const char saved = t_[to];
        t_[to] = '\0';
        const char* base = t_.c_str();
        const char* cursor = base + q + 1;
        const char* start = nullptr;
        size_t length = 0;
        size_t end;
        if (StrParseGetNextToken(&cursor, &start, &length, &value_info) == STR_PARSE_UNCLOSED) {
            size_t v = q + 1;
            while (v < to && line_blank(t_[v])) ++v;
            spans_.push_back({v, to});
            end = to;
        } else {
            const size_t b = static_cast<size_t>(start - base);
            spans_.push_back({b, b + length});
            end = static_cast<size_t>(cursor - base);
        }
        t_[to] = saved;
        return std::max(end, q + 1);
    }
    // The bracket closing the one at open, or to when none does: as the option parser's tokenizer
    // counts them, brackets of that kind only, quotes not read.
    size_t bracket_end(size_t open, size_t to) const {
        const char opening = t_[open], closing = opening == '{' ? '}' : ')';
        size_t depth = 1;
        for (size_t p = open + 1; p < to; ++p) {
            if (t_[p] == opening)
                ++depth;
            else if (t_[p] == closing && --depth == 0)
                return p;
        }
        return to;
    }
    // Whether the bracket at b opens a value: "=" or "#" before it, over blanks and a word
    // ("enc=tls(...)").
    bool opens_value(size_t b, size_t from) const {
        size_t k = b;
        while (k > from && line_blank(t_[k - 1])) --k;
        while (k > from && word_char(t_[k - 1])) --k;
        while (k > from && line_blank(t_[k - 1])) --k;
        return k > from && (t_[k - 1] == '=' || t_[k - 1] == '#');
    }
    // Whether a value ends at k: only blanks before the next ";" or the end.
    bool value_ends_at(size_t k, size_t to) const {
        while (k < to && line_blank(t_[k])) ++k;
        return k == to || t_[k] == ';';
    }
    // The value of a secret's setting after its "=" or "#" at q: a statement's value, or inside a
    // literal or a log line one read as the option parser reads it. Scanning goes on at the value.
    size_t setting_value(size_t q, size_t to) {
        if (!statement()) {
            // What the value holds is read too: where the name stood inside another value, the
            // parser reads what follows as names of its own.
            option_value(q, to);
            return q + 1;
        }
        const size_t v = gap(q + 1, to);
        sql_value(v, to);
        return v;
    }
    // Whether the word at v is `word` (any case) with no word character after it.
    bool word_at(size_t v, size_t to, const char* word) const {
        const size_t n = strlen(word);
        return to - v >= n && ascii::ncompare_nocase(t_.c_str() + v, word, n) == 0 &&
               (v + n == to || !word_char(t_[v + n]));
    }
    // The passwords after IDENTIFIED BY at v: a list of them (GRANT CONNECT TO a, b IDENTIFIED BY
    // p, q). ENCRYPTED before a literal marks a stored hash, as secret as the password; before
    // anything else it may be the password itself, and goes with what follows.
    void passwords(size_t v, size_t to) {
        if (word_at(v, to, "encrypted")) {
            const size_t n = strlen("encrypted");
            const size_t h = gap(v + n, to);
            if (h < to && (t_[h] == '\'' || t_[h] == '"')) {
                v = h;
            } else if (h > v + n && h < to && !strchr(";,)", t_[h])) {
                spans_.push_back({v, v + n});
                v = h;
            }
        }
        for (;;) {
            size_t next = gap(sql_value(v, to), to);
            if (next >= to || t_[next] != ',') return;
            v = gap(next + 1, to);
        }
    }
    bool at_line_start(size_t p, size_t from) const { return p == from || t_[p - 1] == '\n'; }

    // The text between from and to; in_literal: inside a statement's literal, read as an option text.
    void scan(size_t from, size_t to, bool in_literal) {
        const bool outer = in_literal_;
        in_literal_ = in_literal;
        scan_here(from, to);
        in_literal_ = outer;
    }
    void scan_here(size_t from, size_t to) {
        size_t p = from;
        while (p < to) {
            const char c = t_[p];
            if (!sql_ && at_line_start(p, from)) {
                bool header = false;
                for (const char* h : kSecretHeaders) {
                    const size_t n = strlen(h);
                    if (to - p < n || ascii::ncompare_nocase(t_.c_str() + p, h, n) != 0) continue;
                    size_t v = p + n;
                    while (v < to && (t_[v] == ' ' || t_[v] == '\t')) ++v;
                    size_t e = v;
                    while (e < to && t_[e] != '\r' && t_[e] != '\n') ++e;
                    spans_.push_back({v, e});
                    p = v;
                    header = true;
                    break;
                }
                if (header) continue;
            }
            if (c == '-' && (p == from || line_blank(t_[p - 1]) || strchr(";=\"'", t_[p - 1]))) {
                size_t e = p + 1;
                while (e < to && word_char(t_[e])) ++e;
                const std::string sw = t_.substr(p + 1, e - p - 1);
                if (e < to && (t_[e] == ' ' || t_[e] == '\t') && SecretIsSwitch(sw.c_str())) {
                    while (e < to && (t_[e] == ' ' || t_[e] == '\t')) ++e;
                    switch_value(e, to);
                    p = e;  // what the value holds is read too: a setting there is one the parser reads
                    continue;
                }
            }
            if (!statement() && (c == '{' || c == '(') && opens_value(p, from)) {
                // A value's bracketed sublist is read as the parser reads it: a value inside ends at
                // its closing bracket. Where more of the value follows that bracket, a reading that
                // strips the outer brackets runs a value inside past it: the inside is read as plain
                // text then, as is a bracket elsewhere (before a name it is part of the name).
                const size_t close = bracket_end(p, to);
                if (close < to && value_ends_at(close + 1, to)) {
                    scan(p + 1, close, in_literal_);
                    p = close + 1;
                    continue;
                }
            }
            if (sql_ && (c == '\'' || c == '"' || (statement() && c == '`'))) {
                // Connection texts and options travel inside literals: their insides are read too.
                const size_t end = literal_end(p, to);
                const bool closed = end - p >= 2 && t_[end - 1] == c;
                scan(p + 1, closed ? end - 1 : end, true);
                // A name in quotes given a value: OPTION "FerrantPwd" = 'x'.
                const size_t q = gap(end, to);
                if (closed && q < to && (t_[q] == '=' || t_[q] == '#') &&
                    SecretIsName(t_.substr(p + 1, end - p - 2).c_str())) {
                    p = setting_value(q, to);
                    continue;
                }
                p = end;
                continue;
            }
            if (statement() && c == '[') {
                // A name in brackets: [FerrantPwd] = 'x'.
                size_t end = p + 1;
                while (end < to && t_[end] != ']') ++end;
                const size_t q = end < to ? gap(end + 1, to) : to;
                if (q < to && (t_[q] == '=' || t_[q] == '#') &&
                    SecretIsName(t_.substr(p + 1, end - p - 1).c_str())) {
                    p = setting_value(q, to);
                    continue;
                }
                ++p;
                continue;
            }
            if (!word_char(c) || (p > from && word_char(t_[p - 1]))) {
                ++p;
                continue;
            }
            if (to - p > kHashPrefixLength &&
                ascii::ncompare_nocase(t_.c_str() + p, kHashPrefix, kHashPrefixLength) == 0) {
                // A password's stored form is as secret as the password, wherever it stands: a
                // rebuild hands the server each login's hash as a plain argument.
                size_t e = p + kHashPrefixLength;
                while (e < to && (ascii::is_alnum(t_[e]) || t_[e] == '$')) ++e;
                spans_.push_back({p, e});
                p += kHashPrefixLength;  // what follows is read too: it may name a secret of its own
                continue;
            }
            size_t we = p;
            while (we < to && word_char(t_[we])) ++we;
            const std::string w = t_.substr(p, we - p);
            size_t q = we;
            // A name in quotes where quotes are no literals ("pwd"="x" in a log line): its closing
            // quote is part of it.
            if (!statement() && p > from && q < to && strchr("'\"`", t_[p - 1]) && t_[q] == t_[p - 1]) ++q;
            q = gap(q, to);
            if (q < to && (t_[q] == '=' || t_[q] == '#') && SecretIsName(w.c_str())) {
                p = setting_value(q, to);
                continue;
            }
            if (sql_secret_word(w)) {
                size_t v = q;
                if (ascii::equal_nocase(w.c_str(), "identified") && word_at(v, to, "by")) {
                    v = gap(v + 2, to);
                    passwords(v, to);
                    p = v;
                    continue;
                }
                // In a log line only a literal after the word is taken for its value: "primary key
                // violation" stays readable.
                if (v < to && (sql_ || t_[v] == '\'' || t_[v] == '"') && t_[v] != '=' && t_[v] != '#') {
                    sql_value(v, to);
                    p = v;
                    continue;
                }
            }
            p = we;
        }
    }

    std::string& t_;
    bool sql_;
    bool in_literal_ = false;
    std::vector<a_span> spans_;
};

}  // namespace

bool SecretIsName(const char* name) {
    if (!name || !*name) return false;
    const std::string w(name);
    for (const char* tail : {"password", "pwd", "passwd", "key"})
        if (ends_with_nocase(w, tail)) return true;
    for (const char* exact : {"mp", "mn", "ap", "authparms", "enp", "securitytoken", "_auth_content",
                              "custom_header", "cookies", "set_cookie"})
        if (ascii::equal_nocase(name, exact)) return true;
    return false;
}

bool SecretIsSwitch(const char* name) {
    if (!name) return false;
    if (*name == '-') ++name;
    for (const char* sw : kSecretSwitches)
        if (ascii::equal_nocase(name, sw)) return true;
    return false;
}

void SecretMaskInPlace(char* data, size_t length, unsigned how) {
    if (!data || length == 0) return;
    std::string copy(data, length);
    WipeOnExit wipe(&copy);
    for (const a_span& s : Scanner(&copy, how).run()) memset(data + s.begin, '*', s.end - s.begin);
}

std::string SecretMasked(const char* text, unsigned how, const char* stars) {
    if (!text) return std::string();
    std::string copy(text);
    WipeOnExit wipe(&copy);
    std::string out;
    size_t at = 0;
    for (const a_span& s : Scanner(&copy, how).run()) {
        out.append(copy, at, s.begin - at);
        out += stars ? stars : "";
        at = s.end;
    }
    out.append(copy, at, std::string::npos);
    return out;
}

bool SecretIn(const char* text, unsigned how) {
    if (!text || !*text) return false;
    std::string copy(text);
    WipeOnExit wipe(&copy);
    return !Scanner(&copy, how).run().empty();
}

unsigned SecretArgument(const char* const* argv) {
    if (!argv || !argv[0]) return 0;
    for (unsigned i = 1; argv[i]; ++i) {
        const char* before = argv[i - 1];
        if ((i > 1 && before[0] == '-' && SecretIsSwitch(before + 1)) || SecretIn(argv[i])) return i;
    }
    return 0;
}
