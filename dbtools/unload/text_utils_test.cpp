// The unload's text utilities: hexadecimal text into a growing buffer, numbered messages with
// texts read from the database, and long definitions copied whole.
#include "dbtools/unload/text_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "dbtools/unload/unload_test_util.h"
#include "testkit/failing_stream.h"

using testkit::Captured;

namespace {

// Starting without any storage covers the null window, which must grow on the first write. The
// 1000-byte case ends at 2002 characters, the prefix and two digits for each byte.
TEST(UnloadStreams, HexThroughAGrowingBuffer) {
    struct Case {
        std::string input;
        uint32_t first_capacity;
    } cases[] = {
        {std::string("\x00\xab", 2), 0},
        {std::string(1000, '\x5a'), 0},  // grows many times
        {std::string(40, '\xff'), 81},   // fits the first room exactly ("0x" + 80 digits - 1)
        {std::string(), 0},
    };
    for (const Case& c : cases) {
        a_dynb b{};
        if (c.first_capacity) {
            ASSERT_TRUE(dynb_add(&b, c.first_capacity));
        }
        {
            // The inner block ends the stream before the buffer is used again: its destructor is
            // what brings the buffer's length up to date.
            DynbOStream out(&b);
            out.put("0x", 2);
            ToHexOStream hex(&out);
            EXPECT_EQ(hex.put(c.input.data(), c.input.size()), c.input.size());
        }
        // The stream adds no terminator. Appended here as an ordinary character, it counts in the
        // length, hence the + 1 below.
        ASSERT_TRUE(dynb_appchr(&b, '\0'));
        std::string expected = "0x";
        for (unsigned char ch : c.input) {
            expected += "0123456789abcdef"[ch >> 4];
            expected += "0123456789abcdef"[ch & 15];
        }
        EXPECT_EQ(std::string(b.data), expected);
        EXPECT_EQ(b.length, expected.size() + 1);
        dynb_fini(&b);
    }
}

TEST(UnloadStreams, HexStopsWhereTheTargetStops) {
    // The target takes five characters: two whole bytes, the third only half.
    testkit::FailingOStream target(5);
    ToHexOStream hex(&target);
    const unsigned char in[] = {1, 2, 3, 4};
    // The fifth character is the 0 of 03; its 3 is refused, so only bytes 1 and 2 count.
    EXPECT_EQ(hex.do_put(in, sizeof in), 2u);
    EXPECT_NE(hex.eof, 0u);
    EXPECT_EQ(hex.do_put(in, 0), 0u);
}

class UnloadText : public unload_test::RunSession {};

TEST_F(UnloadText, MessagesCarryTheConvertedTexts) {
    connect();
    Captured::clear();
    UIMessageByID(&run_, db_.error_callback, 5396, 2, "a", "b");
    UIMessageByID(&run_, db_.error_callback, 8602, 0);
    UIMessageByID(&run_, db_.error_callback, 8602, -1);
    // Three calls leave two entries, as the negative count reports nothing.
    EXPECT_EQ(Captured::errors(), (std::vector<std::string>{"#5396|a|b", "#8602"}));
}

TEST_F(UnloadText, LongDefinitionArrivesWhole) {
    // The first text is longer than a two-byte length can express, so it cannot arrive in one
    // fetch: even after 65535 bytes, 34465 would remain, more than one piece of 32757.
    sql("CREATE TABLE defs (id INTEGER PRIMARY KEY, body LONG VARCHAR);"
        "INSERT INTO defs VALUES (1, printf('%.100000c', 'd'));"
        "INSERT INTO defs VALUES (2, NULL);");
    connect();
    struct Case {
        const char* query;
        std::string expected;
    } cases[] = {
        {"SELECT body FROM defs WHERE id = 1", "\n" + std::string(100000, 'd')},
        {"SELECT body FROM defs WHERE id = 2", ""},
        {"SELECT body FROM defs WHERE id = 3", ""},
    };
    // A null value and a missing row both succeed with no output, not even the line feed.
    for (const Case& c : cases) {
        testkit::FailingOStream out;
        EXPECT_TRUE(UnloadLongDefn(&run_, &out, c.query)) << c.query;
        EXPECT_EQ(out.data(), c.expected) << c.query;
    }
    // With room for 10 of 100001 bytes, the refusal must reach the caller as false.
    testkit::FailingOStream full(10);
    EXPECT_FALSE(UnloadLongDefn(&run_, &full, cases[0].query));
}

}  // namespace
