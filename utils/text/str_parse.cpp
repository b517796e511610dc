/*
 * Splits option texts into tokens, name/value pairs and bracketed sub lists without copying or
 * changing the text. The character sets in a str_parse_info steer one scanner,
 * StrParseGetNextToken; the pair reader calls it once for the name and once for the value, moving
 * the same cursor along. Results are pointers into the caller's text and are not null-terminated,
 * so each is valid only with its length. StrParseDetachSubList stands apart and does its own
 * bracket matching.
 */
#include "utils/text/str_parse.h"

#include <cstring>

namespace {

const char* safe(const char* set) {
    return set ? set : "";
}

// strchr also finds the terminating null of the set, so without the test for '\0' the skipping
// loops would run past the end of the text.
bool in_set(const char* set, char c) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// Position of c in set, or -1.
int index_in(const char* set, char c) {
    if (c == '\0') return -1;
    const char* hit = std::strchr(set, c);
    return hit ? static_cast<int>(hit - set) : -1;
}

// The partner of the character at position i of `open`, or 0 when `close` is shorter.
char partner(const char* close, int i) {
    size_t n = std::strlen(close);
    // A 0 partner never equals a character of the text, so an opener without one ends up as
    // unclosed.
    return static_cast<size_t>(i) < n ? close[i] : '\0';
}

}  // namespace

void StrParseInitInfo(str_parse_info* info, const char* skip, const char* trim, const char* terminators,
                      const char* open_quotes, const char* close_quotes, const char* open_brackets,
                      const char* close_brackets, uint32_t flags) {
    info->skip = skip;
    info->trim = trim;
    info->terminators = terminators;
    info->open_quotes = open_quotes;
    info->close_quotes = close_quotes;
    info->open_brackets = open_brackets;
    info->close_brackets = close_brackets;
    info->flags = flags;
    info->last_quote = 0;
    info->last_bracket = 0;
}

void StrParseOptionInfo(str_parse_info* name_info, str_parse_info* value_info) {
    // ";" is skipped before a name because a value leaves the cursor on it; the next call for a
    // pair then steps over it unaided.
    StrParseInitInfo(name_info, " ;\n\r\t", " \n\r\t", "=#", "", "", "", "", 0);
    // ";" is not skipped here, so in "a=;b=1" the value of a is empty instead of swallowing "b=1".
    StrParseInitInfo(value_info, " \n\r\t", " \n\r\t", ";", "\"'", "\"'", "({", ")}", 0);
}

int StrParseGetNextToken(const char** cursor, const char** start, size_t* length, str_parse_info* info) {
    const char* skip = safe(info->skip);
    const char* trim = safe(info->trim);
    const char* terms = safe(info->terminators);
    const char* oq = safe(info->open_quotes);
    const char* cq = safe(info->close_quotes);
    const char* ob = safe(info->open_brackets);
    const char* cb = safe(info->close_brackets);

    info->last_quote = 0;
    info->last_bracket = 0;
    const char* p = *cursor;
    while (in_set(skip, *p)) ++p;
    const char* token = p;

    int q = index_in(oq, *p);
    if (q >= 0) {
        char close = partner(cq, q);
        const char* end = close ? std::strchr(p + 1, close) : nullptr;
        // The cursor is written only on success, so after an unclosed quote it still stands where
        // the call began, before any skipped blanks.
        if (!end) {
            *start = nullptr;
            *length = 0;
            return STR_PARSE_UNCLOSED;
        }
        const char* after = end + 1;
        while (in_set(trim, *after)) ++after;
        // A quoted token counts only if nothing but trim characters stands between its closing
        // quote and a terminator or the end.
        if (*after == '\0' || in_set(terms, *after)) {
            info->last_quote = *p;
            *cursor = after;
            if (info->flags & STR_PARSE_KEEP_QUOTES) {
                *start = token;
                *length = static_cast<size_t>(end + 1 - token);
            } else {
                *start = token + 1;
                *length = static_cast<size_t>(end - token - 1);
            }
            return *after ? STR_PARSE_MORE : STR_PARSE_END;
        }
        // Text follows the closing quote: the quote is an ordinary character.
    }

    // p still points at the opening quote here, so a rejected quote is scanned again as plain text
    // and no longer protects terminators: "'a;b'c" gives the token "'a".
    int depth = 0;
    char open = 0, close = 0;
    while (*p) {
        // Terminators count only outside brackets. Inside, only the bracket kind that opened the
        // group changes the depth, so in "g{x(;}y;z" the "(" is ignored and the token is
        // "g{x(;}y".
        if (depth == 0) {
            if (in_set(terms, *p)) break;
            int b = index_in(ob, *p);
            if (b >= 0) {
                open = *p;
                close = partner(cb, b);
                depth = 1;
                info->last_bracket = open;
            }
        } else if (*p == close) {
            --depth;
        } else if (*p == open) {
            ++depth;
        }
        ++p;
    }
    if (depth > 0) {
        *start = nullptr;
        *length = 0;
        return STR_PARSE_UNCLOSED;
    }
    // Trimming stops at the token's start, so a token of blanks alone becomes empty. An empty
    // token before a terminator also returns STR_PARSE_MORE with the cursor on that terminator; a
    // caller that does not step over it would read the same token again.
    const char* end = p;
    while (end > token && in_set(trim, end[-1])) --end;
    *start = token;
    *length = static_cast<size_t>(end - token);
    *cursor = p;
    return *p ? STR_PARSE_MORE : STR_PARSE_END;
}

int StrParseGetNameValuePair(const char** cursor, const char** name, size_t* name_length, const char** value,
                             size_t* value_length, str_parse_info* ninfo, str_parse_info* vinfo) {
    char terms[128];
    size_t n = 0;
    // Name terminators go in first and one byte stays free for the null, so when the sets exceed
    // 127 characters together the value terminators are cut first.
    for (const char* s = safe(ninfo->terminators); *s && n < sizeof terms - 1; ++s) terms[n++] = *s;
    for (const char* s = safe(vinfo->terminators); *s && n < sizeof terms - 1; ++s) terms[n++] = *s;
    terms[n] = '\0';

    // The joined set lives on this stack frame, so it goes into a copy; ninfo must not keep a
    // pointer to it.
    str_parse_info copy = *ninfo;
    copy.terminators = terms;
    int result = StrParseGetNextToken(cursor, name, name_length, &copy);
    if (result != STR_PARSE_MORE) {
        *value = nullptr;
        *value_length = 0;
        return result;
    }
    ninfo->last_quote = copy.last_quote;
    ninfo->last_bracket = copy.last_bracket;
    // The caller's own set decides which kind of terminator stopped the name. Exactly one
    // character is stepped over, so "a#=x" yields the value "=x".
    if (in_set(safe(ninfo->terminators), **cursor)) {
        ++*cursor;
        return StrParseGetNextToken(cursor, value, value_length, vinfo);
    }
    *value = nullptr;
    *value_length = 0;
    return STR_PARSE_NO_VALUE;
}

int StrParseDetachSubList(const char* text, const char** name, size_t* name_length, const char** sublist,
                          size_t* sublist_length, const char* open_brackets, const char* close_brackets) {
    const char* ob = safe(open_brackets);
    const char* cb = safe(close_brackets);
    const char* p = text;
    while (*p && index_in(ob, *p) < 0) ++p;
    if (*p == '\0') {
        *name = text;
        *name_length = static_cast<size_t>(p - text);
        *sublist = nullptr;
        *sublist_length = 0;
        return 0;
    }
    char open = *p;
    // Only this bracket kind is counted, and quotes have no meaning here. For "a{b{c}d}tail" the
    // depth goes 1, 2, 1, 0, giving the name "a" and the sub list "b{c}d".
    char close = partner(cb, index_in(ob, open));
    const char* sub = p + 1;
    int depth = 1;
    for (const char* s = sub; *s; ++s) {
        if (*s == close) {
            if (--depth == 0) {
                *name = text;
                *name_length = static_cast<size_t>(p - text);
                *sublist = sub;
                *sublist_length = static_cast<size_t>(s - sub);
                return 0;
            }
        } else if (*s == open) {
            ++depth;
        }
    }
    *name = nullptr;
    *name_length = 0;
    *sublist = nullptr;
    *sublist_length = 0;
    return 1;
}
