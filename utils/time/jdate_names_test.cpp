/*
 * Follows a JDate from construction through two loads to release, then checks the limits of the
 * base class. A resource file written to a temporary directory gives nearly every message a text
 * made from its number, so a name in the wrong slot shows at once. The process-wide list is read
 * after Init and after Fini to see that it switches to the loaded names and back to English.
 */
#include "utils/time/jdate_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testkit/resfile_writer.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/langstring.h"

using testkit::ResFileSpec;
using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

// The expected message number for each slot, kept apart from the loader's own table so that a slip
// there is caught; 0 marks a slot with no message.
const unsigned kNumbers[46] = {6638, 6628, 6642, 6644, 6640, 6616, 6634,  0,     6637, 6627, 6641, 6643,
                               6639, 6615, 6633, 0,    6618, 6614, 6624,  6608,  6626, 6622, 6620, 6610,
                               6636, 6632, 6630, 6612, 0,    6617, 6613,  6623,  6607, 6625, 6621, 6619,
                               6609, 6635, 6631, 6629, 6611, 0,    14865, 14866, 6605, 6606};

}  // namespace

TEST(DateNames, EnglishIsServedBeforeAndBesideTheLoadedNames) {
    JDate names(nullptr);
    ASSERT_EQ(names.count(), 2u);
    EXPECT_EQ(names.sets()[1], &JDT_english_langstrings);
    for (const char* n : names.first()->names) EXPECT_EQ(n, nullptr);
    // The own set is still empty, so the longest name, nine bytes, comes from English.
    EXPECT_EQ(names.longest(), strlen("September"));
    EXPECT_EQ(names._date_order, 1);
    EXPECT_EQ(names._century_cutoff, 50);

    // Each name from its own message; the lists keep their null ends; a missing one stays null.
    ResFileSpec s;
    s.texts[RESFILE_MSG_CHARSET] = testkit::charset_text("utf8", "en");
    // Message 6605 is left out so that its slot, index 44, has nothing to load and must stay null.
    for (unsigned id : kNumbers)
        if (id && id != 6605) s.texts[id] = "n" + std::to_string(id);
    // At 21 bytes this is longer than the other names, so it sets the longest length.
    s.texts[6644] = "a-rather-long-weekday";
    TempDir dir;
    dir.write("dbrqen17.res", build_resfile(s).bytes);
    ScopedEnv res("VORN_RES_DIR", dir.path().c_str());
    ScopedEnv root("KXDIR17", nullptr);
    UTLangString source(Locale);
    ASSERT_EQ(source.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0), LS_INIT_SUCCESS);

    for (int round = 0; round < 2; ++round) {  // a second Init replaces the names without leaking
        names.Init(source);
        for (int i = 0; i < 46; ++i) {
            const char* n = names.own().names[i];
            if (kNumbers[i] == 0 || kNumbers[i] == 6605) {
                EXPECT_EQ(n, nullptr) << i;
            } else if (kNumbers[i] == 6644) {
                EXPECT_STREQ(n, "a-rather-long-weekday");
            } else {
                ASSERT_NE(n, nullptr) << i;
                EXPECT_EQ(std::string(n), "n" + std::to_string(kNumbers[i])) << i;
            }
        }
        EXPECT_EQ(names.longest(), strlen("a-rather-long-weekday"));
        // Formatting and parsing now see the loaded names first, English second.
        ASSERT_EQ(ut_date_name_sets()->count, 2u);
        // 6618 is the first month entry, slot 16 in kNumbers.
        EXPECT_STREQ(ut_date_names()->names[JDT_MONTH], "n6618");
        EXPECT_EQ(ut_date_name_sets()->sets[1], &JDT_english_langstrings);
    }
    names.Fini();
    EXPECT_EQ(ut_date_names(), &JDT_english_langstrings) << "names being freed are no longer served";
    for (const char* n : names.own().names) EXPECT_EQ(n, nullptr);
    EXPECT_EQ(names.longest(), strlen("September"));
}

TEST(DateNames, AtMostThreeSets) {
    JDateBase base(nullptr);
    EXPECT_EQ(base.longest(), 0u);
    a_jdate_langstrings a = {}, b = {};
    a.names[0] = "abcdefghijklmnopqrstuvwxyz";
    b.names[45] = "xy";
    // The 26-byte name is in the fourth set, so it would raise the longest length if more than
    // three were kept.
    const a_jdate_langstrings* sets[5] = {&JDT_english_langstrings, &b, &JDT_english_langstrings, &a, &a};
    base.SetStrings(5, sets);
    EXPECT_EQ(base.count(), 3u);
    EXPECT_EQ(base.sets()[2], &JDT_english_langstrings);
    EXPECT_EQ(base.longest(), strlen("September"));  // the fourth and fifth sets are not kept
    // The same set taken alone shows that its length does count.
    base.SetStrings(1, &sets[3]);
    EXPECT_EQ(base.longest(), 26u);
    base.SetStrings(0, sets);
    EXPECT_EQ(base.first(), nullptr);
    EXPECT_EQ(base.longest(), 0u);
}
