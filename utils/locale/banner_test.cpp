/*
 * Checks banner lines against the texts of the message source, and the search for a help file by
 * language. The first test needs VORN_RES_DIR set beforehand; the second makes its own directory
 * and points the environment at it.
 */
#include "utils/locale/banner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testkit/resfile_writer.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/help_file.h"
#include "utils/locale/langstring.h"
#include "utils/os/version_record.h"

namespace {

TEST(Banner, PiecesFromTheMessageSource) {
    ASSERT_NE(getenv("VORN_RES_DIR"), nullptr);
    UTLangString s(Locale);
    ASSERT_EQ(s.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0), LS_INIT_SUCCESS);
    char buf[BANNER_SIZE];
    // 9371 stands in for a tool's name message here; "%1" stays when no argument is given.
    EXPECT_STREQ(
        GetBanner(&s, 9408, ut_library_version_text(), 1, 1, buf),
        (std::string("Version Version ") + ut_library_version_text() + " (beta) (debug build)").c_str());
    // 9408 is passed as the first message and added again by GetBanner, hence the doubled word.
    EXPECT_STREQ(GetBanner(&s, 9408, "17.1.0.2061", 0, 0, buf), "Version Version 17.1.0.2061");
    EXPECT_STREQ(GetBanner_ver(&s, "Tool 1.0", 0, 1, buf), "Tool 1.0 (debug build)");
    EXPECT_STREQ(GetBanner_p(&s, 9407, 9406, "1.2.3.4", 0, 0, buf), "(beta) (debug build) Version 1.2.3.4");
    EXPECT_STREQ(GetBanner_str(&s, 9407, buf), "(beta)");
    EXPECT_STREQ(GetBanner_str(&s, 1, buf), "");  // no such message
    // 400 characters exceed the 256-byte buffer, so 255 and the terminator remain and neither flag
    // text finds room.
    std::string longer(400, 'x');
    GetBanner_ver(&s, longer.c_str(), 1, 1, buf);
    EXPECT_EQ(strlen(buf), BANNER_SIZE - 1u);
}

TEST(HelpFile, FoundInTheLanguageOfTheSystem) {
    testkit::TempDir dir;
    testkit::ScopedEnv root("KXDIR17", dir.path().c_str());
    testkit::ScopedEnv home("HOME", dir.file("nohome").c_str());
    const char* label = LanguageInfo::safe_label(UTLocale::FindOSLanguage(1), 4);
    std::string want = dir.write(std::string("tool") + label + ".hlp", {'h'});
    // The first pattern matches no file, so the search has to go on to the second; the null ends
    // the list.
    const char* patterns[] = {"missing%1.hlp", "tool%1.hlp", nullptr};
    char out[4097];
    EXPECT_EQ(LS_FindHelpFile(patterns, out, sizeof out), want.size());
    EXPECT_EQ(out, want);
    const char* none[] = {"nothing%1", nullptr};
    // `out` still holds the path found above, so this also shows that a failed search empties it.
    EXPECT_EQ(LS_FindHelpFile(none, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

}  // namespace
