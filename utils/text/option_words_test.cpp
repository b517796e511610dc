/*
 * Runs the option word functions on accepted, rejected and absent input, and returns each built
 * format with ut_free.
 */
#include "utils/text/option_words.h"

#include <gtest/gtest.h>

#include "utils/ut_alloc.h"

namespace {

TEST(OptionWords, LockModesFormatsAndYes) {
    EXPECT_EQ(1, ParseLockTableMode("SHARE"));
    EXPECT_EQ(2, ParseLockTableMode("Exclusive"));
    EXPECT_EQ(0, ParseLockTableMode("off"));
    EXPECT_EQ(3, ParseLockTableMode("maybe"));
    EXPECT_EQ(3, ParseLockTableMode(nullptr));
    // Pins the exact difference, not just its sign.
    EXPECT_EQ(-2, CompareLockTableModes(0, 2));
    // The rows follow the order of precedence: full wins over both parts, and a time alone still
    // gives the default.
    struct {
        const char *full, *date, *time, *want;
    } f[] = {{"F", "d", "t", "F"},
             {nullptr, "dd/mm", "hh", "dd/mm hh"},
             {nullptr, "dd/mm", nullptr, "dd/mm"},
             {nullptr, nullptr, "hh", "yyyy-mm-dd hh:nn:ss.Sss"}};
    for (const auto& c : f) {
        char* t = SetDateTimeFormat(c.full, c.date, c.time);
        // Stops the test on null, before the text is read.
        ASSERT_NE(nullptr, t);
        EXPECT_STREQ(c.want, t);
        ut_free(t);
    }
    EXPECT_EQ(1, ProcessYesOrNo("YES"));
    EXPECT_EQ(0, ProcessYesOrNo("yes"));
    EXPECT_EQ(0, ProcessYesOrNo("YESS"));
}

}  // namespace
