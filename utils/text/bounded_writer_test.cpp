/*
 * Runs the writer over tight, exact and missing buffers, and over one already holding text,
 * comparing what was kept and whether a loss was reported.
 */
#include "utils/text/bounded_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(BoundedWriter, NeverWritesPastTheBufferAndTellsWhenTextWasDropped) {
    const struct {
        // Includes the terminator, so size 8 keeps 7 characters: "key" and "=" use 4, and "value"
        // is cut to "val".
        size_t size;
        std::vector<std::string> pieces;
        std::string text;
        bool overflowed;
    } cases[] = {
        {1, {}, "", false},
        {1, {""}, "", false},
        {1, {"a"}, "", true},
        {4, {"ab", "c"}, "abc", false},
        {4, {"ab", "cd"}, "abc", true},
        {4, {"abcd", "e"}, "abc", true},
        {8, {"key", "=", "value"}, "key=val", true},
        {10, {"key", "=", "value"}, "key=value", false},
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(c.size + 4, '#');  // guard bytes after the writer's share
        UTBoundedWriter w(buffer.data(), c.size);
        for (const std::string& p : c.pieces) w.put(p.c_str());
        // The buffer was filled with '#', so only the writer's terminator ends this read, even
        // with no pieces.
        EXPECT_EQ(std::string(buffer.data()), c.text) << c.size;
        EXPECT_EQ(w.length(), c.text.size());
        EXPECT_EQ(w.overflowed(), c.overflowed) << c.text;
        for (size_t i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
    }
    // A zero-sized or missing buffer takes nothing.
    UTBoundedWriter none(nullptr, 10);
    none.put("x");
    EXPECT_TRUE(none.overflowed());
    EXPECT_EQ(none.length(), 0u);
}

TEST(BoundedWriter, ContinuesATextAlreadyInTheBuffer) {
    char buffer[8] = "ab";
    UTBoundedWriter w = UTBoundedWriter::after_text(buffer, sizeof buffer);
    // Five characters still fit after "ab": 'c' takes one, and "defgh" keeps its first four.
    w.put('c');
    w.put("defgh");
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_TRUE(w.overflowed());
}
