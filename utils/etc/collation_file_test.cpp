/*
 * Tests the definition reader on text built in memory. One helper makes a complete valid file and
 * another swaps a single piece of it, so each case differs from a good file only in what it is
 * about. The first test reads a changed file and checks the tables that come out; the second
 * damages the file in many ways and checks that the reported line is the damaged one, or 0 for the
 * whole file.
 */
#include "utils/etc/collation_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every byte at its own position, then the sections.
std::string identity_file() {
    std::string s = "Collation ID (identity) () () () ()\n%==================================\n";
    for (unsigned b = 0; b < 256; ++b) {
        char line[32];
        std::snprintf(line, sizeof line, "%s \\x%02X\n", b ? "     :" : "\\d000:", b);
        s += line;
    }
    return s +
           "\nEncodings:\n    [\\x00-\\xff]\n\nProperties:\n    space: [\\x20]\n    digit: []\n"
           "    alpha: [\\x41-\\x5a,\\x61-\\x7a]\n";
}

// Changes the first occurrence only. A missing text is reported as a failure of the test, since
// the case would otherwise run on an unchanged file.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(CollationFile, ReadsPositionsCaseFormsEncodingsAndProperties) {
    std::string s = identity_file();
    // 'a' joins 'A' with its case forms; a position no byte has; two-byte characters from 0x81.
    s = replaced(s, "     : \\x41\n", "\\d065: \\x41 a A, a a A\n");
    // Byte 0x61 has moved to position 65, but its old position stays as an empty one, so the short
    // label for 'b' still counts to 98.
    s = replaced(s, "     : \\x61\n", "\\d097:\n");
    s = replaced(s, "     : \\x62\n", "     : b b 'B'\n");
    s = replaced(s, "    [\\x00-\\xff]\n", "    [\\x00-\\x80,\\xa0-\\xff]\n    [\\x81-\\x9f][\\x00-\\xff]\n");
    a_packed_collation_order o;
    char label[3];
    a_collation_file_error e = {};
    ASSERT_TRUE(ReadCollationDefinition(s.data(), s.size(), &o, label, sizeof label, &e))
        << e.line << e.reason;
    EXPECT_STREQ(label, "ID");  // cut to the buffer
    EXPECT_EQ(o.weight_case['a'], 65);
    EXPECT_EQ(o.weight_case['b'], 98);
    EXPECT_EQ(o.lower['A'], 'a');
    EXPECT_EQ(o.upper['a'], 'A');
    EXPECT_EQ(o.upper['b'], 'B');
    EXPECT_EQ(o.upper['c'], 'c');  // listed alone: its own case forms
    // 'A' has the lower form 'a', which weighs 65, so its weight without case is 65 too.
    EXPECT_EQ(o.weight_nocase['A'], o.weight_case['a']);
    // 0x90 lies in the list \x81-\x9f, which is followed by one full range: one trailing byte.
    EXPECT_EQ(o.char_class[0x90], 1);
    EXPECT_EQ(o.char_class['A'], CHARCLASS_ALPHA);
    EXPECT_EQ(o.char_class[' '], CHARCLASS_SPACE);
    EXPECT_EQ(o.char_class['5'], 0);
    // Carriage returns before the line feeds are taken as line ends.
    std::string crlf;
    for (char c : identity_file()) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_TRUE(ReadCollationDefinition(crlf.data(), crlf.size(), &o, nullptr, 0, &e)) << e.line << e.reason;
}

TEST(CollationFile, DamagedFilesNameTheirLine) {
    const std::string good = identity_file();
    const struct {
        std::string text;
        unsigned line;
    } cases[] = {
        {"", 0},
        {"Sorting ID\n", 1},
        {replaced(good, "\\d000:", "\\d0x0:"), 3},
        {replaced(good, "\\d000:", "     :"), 3},
        {replaced(good, "     : \\x02\n", "\\d001: \\x02\n"), 5},        // not after 1
        {replaced(good, "     : \\x01\n", "     : \\x01 a\n"), 4},       // one case form
        {replaced(good, "     : \\x01\n", "     : \\x01, \\x00\n"), 4},  // placed twice
        {replaced(good, "     : \\x01\n", "     : \\x01,\n"), 4},        // empty entry
        {replaced(good, "     : \\x01\n", "     : \\x1\n"), 4},          // short hex
        {replaced(good, "     : \\x01\n", "     : 'x\n"), 4},            // open quote
        {replaced(good, "     : \\x01\n", "     : \\x01 a b c\n"), 4},   // four bytes
        {replaced(good, "     : \\x01\n", "     :\n"), 0},               // 1 has no position
        {replaced(good, "[\\x00-\\xff]", "[\\xff-\\x00]"), 261},         // reversed range
        {replaced(good, "]\n", "][\\x00-\\xff][\\x00-\\xff][\\x00-\\xff][\\x00-\\xff]\n"),
         261},                                                                 // five bytes
        {replaced(good, "[\\x00-\\xff]", "[\\x00-\\xff]\n    [\\x10]"), 262},  // two encodings
        {replaced(good, "digit: []", "digits: []"), 265},
        {replaced(good, "digit: []", "digit: [] x"), 265},
        {replaced(good, "\nEncodings:\n", "\n"), 260},    // out of place
        {good.substr(0, good.find("\nProperties:")), 0},  // cut short
    };
    for (const auto& c : cases) {
        a_packed_collation_order o;
        a_collation_file_error e = {};
        EXPECT_FALSE(ReadCollationDefinition(c.text.data(), c.text.size(), &o, nullptr, 0, &e)) << c.text;
        EXPECT_EQ(e.line, c.line) << e.reason << "\n" << c.text.substr(0, 200);
        EXPECT_NE(e.reason, nullptr);
    }
}

}  // namespace
