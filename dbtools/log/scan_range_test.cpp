#include "dbtools/log/scan_range.h"

#include <gtest/gtest.h>

#include <string>

#include "dbtools/log/log_messages.h"
#include "testkit/log_scan.h"
#include "testkit/msg_capture.h"

namespace {

constexpr uint64_t kNone = ~0ull;

TEST(ScanRangeTest, StartAndStopFromTheText) {
    testkit::LogMessages texts;
    struct Case {
        const char* text;
        uint64_t start, stop;
        std::string shown;  // the shown start is one past the parsed one
    } cases[] = {
        {",500", 0, 500, "#6180: #6181 #6183, #6182 0000000500"},
        {"100", 100, kNone, "#6180: #6181 0000000101, #6182 #6184"},
        {"100,", 100, kNone, "#6180: #6181 0000000101, #6182 #6184"},
        {"100,500", 100, 500, "#6180: #6181 0000000101, #6182 0000000500"},
        {"", 0, kNone, "#6180: #6181 #6183, #6182 #6184"},
        {nullptr, 0, kNone, "#6180: #6181 #6183, #6182 #6184"},
        {"7abc,12x", 7, 12, "#6180: #6181 0000000008, #6182 0000000012"},
        // The largest offset as a stop is the end; as a start one below it still leaves one after.
        {",18446744073709551615", 0, kNone, "#6180: #6181 #6183, #6182 #6184"},
        {"18446744073709551614", kNone - 1, kNone, "#6180: #6181 018446744073709551615, #6182 #6184"},
    };
    for (const Case& c : cases) {
        testkit::MessageCapture messages;
        uint64_t start = 1, stop = 1;
        EXPECT_EQ(0, DBSetScanRange(testkit::MessageCapture::callback(), c.text, &start, &stop)) << c.text;
        EXPECT_EQ(c.start, start) << (c.text ? c.text : "null");
        EXPECT_EQ(c.stop, stop) << (c.text ? c.text : "null");
        ASSERT_EQ(1u, messages.messages().size());
        EXPECT_EQ(c.shown, messages.messages()[0].text);
    }
}

TEST(ScanRangeTest, PartsThatAreNotNumbersAreReportedNotReadAsZero) {
    testkit::LogMessages texts;
    for (const char* text : {"abc", "x,500", "100,y", " 100", "99999999999999999999999", ",-5"}) {
        testkit::MessageCapture messages;
        uint64_t start = 1, stop = 1;
        EXPECT_EQ(1, DBSetScanRange(testkit::MessageCapture::callback(), text, &start, &stop)) << text;
        EXPECT_EQ(kNone, start) << text;
        EXPECT_EQ(kNone, stop) << text;
        ASSERT_EQ(1u, messages.messages().size()) << text;
        EXPECT_EQ(std::string("#6186|") + text, messages.messages()[0].text);
    }
}

// A start not before its stop holds no operation: refused, never a scan that makes up an end. A
// start at the largest offset holds none either, never read as a start left out (the whole log).
TEST(ScanRangeTest, ARangeThatHoldsNoOperationIsRefused) {
    testkit::LogMessages texts;
    const struct {
        const char* text;
        const char* number;
    } cases[] = {{"5000,10", "29900"},
                 {"10,10", "29900"},
                 {"0,0", "29900"},
                 {",0", "29900"},
                 {",00", "29900"},
                 {"18446744073709551615", "29976"},
                 {"18446744073709551615,", "29976"},
                 {"18446744073709551615,10", "29976"},
                 {"18446744073709551615,18446744073709551615", "29976"}};
    for (const auto& c : cases) {
        testkit::MessageCapture messages;
        uint64_t start = 1, stop = 1;
        EXPECT_EQ(1, DBSetScanRange(testkit::MessageCapture::callback(), c.text, &start, &stop)) << c.text;
        EXPECT_EQ(kNone, start) << c.text;
        ASSERT_EQ(1u, messages.messages().size()) << c.text;
        EXPECT_EQ(std::string("#") + c.number + "|" + c.text, messages.messages()[0].text);
    }
}

}  // namespace
