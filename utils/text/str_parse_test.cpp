/*
 * Runs the tokenizer, the pair reader and the sub list splitter over tables of short texts. Each
 * row gives the expected result code, the pieces found and, for the first two, the text left at
 * the cursor, since callers continue from there. One further test overfills the buffer in which
 * the pair reader joins its terminators. SCOPED_TRACE names the row's text when a check fails.
 */
#include "utils/text/str_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TokenCase {
    const char* text;
    uint32_t flags;
    // Holds the plain number of the result enum: 0 text follows, 1 unclosed, 2 the text ended.
    int result;
    const char* token;  // null: no token
    const char* rest;   // text left at the cursor
    char last_quote;
    char last_bracket;
};

TEST(StrParse, NextToken) {
    // skip blanks, trim blanks, terminator ';', quotes ' and ", brackets ( and {.
    const TokenCase cases[] = {
        {"'a b';x", 0, 0, "a b", ";x", '\'', 0},
        {"'a b';x", STR_PARSE_KEEP_QUOTES, 0, "'a b'", ";x", '\'', 0},
        {"  \"q\"  ", 0, 2, "q", "", '"', 0},
        {"'a'b;c", 0, 0, "'a'b", ";c", 0, 0},   // text after the quote: a plain token
        {"'abc", 0, 1, nullptr, "'abc", 0, 0},  // unclosed quote
        {"f(a;b);c", 0, 0, "f(a;b)", ";c", 0, '('},
        {"f(a;b", 0, 1, nullptr, "f(a;b", 0, '('},
        {"f(a(b);c);d", 0, 0, "f(a(b);c)", ";d", 0, '('},
        {"g{x(;}y;z", 0, 0, "g{x(;}y", ";z", 0, '{'},  // only the group's own bracket counts
        {"plain  ;", 0, 0, "plain", ";", 0, 0},
        {"", 0, 2, "", "", 0, 0},
        {";next", 0, 0, "", ";next", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        str_parse_info info;
        // The order of the sets matters: each opening character pairs with the closing one at the
        // same position, "(" with ")" and "{" with "}".
        StrParseInitInfo(&info, " ", " ", ";", "'\"", "'\"", "({", ")}", c.flags);
        const char* cursor = c.text;
        // Start and length begin with wrong values, so a call that failed to write them would
        // show. The pointer is never read through; it only has to differ from null.
        const char* start = reinterpret_cast<const char*>(1);
        size_t length = 99;
        EXPECT_EQ(StrParseGetNextToken(&cursor, &start, &length, &info), c.result);
        if (c.token) {
            ASSERT_NE(start, nullptr);
            EXPECT_EQ(std::string(start, length), c.token);
        } else {
            EXPECT_EQ(start, nullptr);
        }
        // For unclosed rows the rest is the whole text, as the cursor must not move on failure.
        EXPECT_STREQ(cursor, c.rest);
        EXPECT_EQ(info.last_quote, c.last_quote);
        // The bracket is reported even when its group is unclosed: "f(a;b" yields no token but
        // still '('.
        EXPECT_EQ(info.last_bracket, c.last_bracket);
    }
}

TEST(StrParse, NameValuePairs) {
    const struct {
        const char* text;
        int result;
        const char* name;
        const char* value;  // null: no value
        const char* rest;
    } cases[] = {
        {"key=value;next", 0, "key", "value", ";next"},
        {"key # 'v;w' ;x", 0, "key", "v;w", ";x"},
        {"key;x", 3, "key", nullptr, ";x"},
        {"key", 2, "key", nullptr, ""},
        {"key=", 2, "key", "", ""},
        {"k='open", 1, "k", nullptr, "'open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        str_parse_info ninfo, vinfo;
        // Null quote and bracket sets are passed on purpose, to show that they count as empty.
        StrParseInitInfo(&ninfo, " ", " ", "=#", nullptr, nullptr, nullptr, nullptr, 0);
        StrParseInitInfo(&vinfo, " ", " ", ";", "'", "'", "(", ")", 0);
        const char* cursor = c.text;
        const char *name = nullptr, *value = nullptr;
        size_t nl = 0, vl = 0;
        EXPECT_EQ(StrParseGetNameValuePair(&cursor, &name, &nl, &value, &vl, &ninfo, &vinfo), c.result);
        // The name is expected in every row, even when the value fails. For "k='open" the name "k"
        // is read and the "=" stepped over before the quote proves unclosed, so the cursor rests
        // on "'open".
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name, nl), c.name);
        if (c.value) {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value, vl), c.value);
        } else {
            // A missing value is null, whereas "key=" gives an empty value with a valid pointer.
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(vl, 0u);
        }
        EXPECT_STREQ(cursor, c.rest);
    }
}

TEST(StrParse, NameTerminatorsAreBounded) {
    // Name and value terminators together beyond 127 characters are cut, not overflowed.
    std::string many(200, '=');
    str_parse_info ninfo, vinfo;
    StrParseInitInfo(&ninfo, "", "", many.c_str(), nullptr, nullptr, nullptr, nullptr, 0);
    StrParseInitInfo(&vinfo, "", "", many.c_str(), nullptr, nullptr, nullptr, nullptr, 0);
    const char* cursor = "a=b";
    const char *name, *value;
    size_t nl, vl;
    // The first 127 "=" fill the buffer and none of the value's set fits, yet the name still stops
    // at "=". The value "b" then runs to the end of the text, hence 2.
    EXPECT_EQ(StrParseGetNameValuePair(&cursor, &name, &nl, &value, &vl, &ninfo, &vinfo), 2);
    EXPECT_EQ(std::string(value, vl), "b");
}

TEST(StrParse, DetachSubList) {
    const struct {
        const char* text;
        int result;
        const char* name;     // null: none
        const char* sublist;  // null: none
    } cases[] = {
        {"tls(trusted_certificates=x.pem)", 0, "tls", "trusted_certificates=x.pem"},
        {"a{b{c}d}tail", 0, "a", "b{c}d"},
        {"a (b)", 0, "a ", "b"},
        {"plain", 0, "plain", nullptr},
        {"x(y(z)", 1, nullptr, nullptr},
        {"x{y)", 1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char *name = nullptr, *sub = nullptr;
        // Nonzero lengths make the later checks for 0 prove that the function cleared them.
        size_t nl = 7, sl = 7;
        // The name is not trimmed, so "a (b)" gives "a " with its blank. In "x{y)" the ")" does
        // not close "{", so the split fails.
        EXPECT_EQ(StrParseDetachSubList(c.text, &name, &nl, &sub, &sl, "({", ")}"), c.result);
        if (c.name) {
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::string(name, nl), c.name);
        } else {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(nl, 0u);
        }
        if (c.sublist) {
            ASSERT_NE(sub, nullptr);
            EXPECT_EQ(std::string(sub, sl), c.sublist);
        } else {
            EXPECT_EQ(sub, nullptr);
            EXPECT_EQ(sl, 0u);
        }
    }
}

}  // namespace
