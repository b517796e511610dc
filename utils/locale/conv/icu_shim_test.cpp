/*
 * Tests how the shim is found and what a UTICU offers when the library is complete, absent or
 * short of one entry point. The first case uses the global Locale, whose table was filled at
 * start-up; the others change the environment for their own scope and then build a fresh UTICU,
 * because the search happens in its constructor. Cases that need library files from the build tree
 * find them through KX_BUILD_DIR and skip when they are not readable.
 */
#include "utils/locale/conv/icu_shim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testkit/resfile_writer.h"
#include "utils/locale/conv/locale.h"

using namespace kxicu;

namespace {

// Empty means the variable is not set. Callers test for that, since a path built on it would start
// at the file system's root.
std::string build_dir() {
    const char* b = getenv("KX_BUILD_DIR");
    return b != nullptr ? b : "";
}

// The test runner points LD_LIBRARY_PATH at the build's shim.
TEST(IcuShimLoader, FindsTheShimThroughTheProductSearch) {
    if (!Locale.icu()->loaded()) GTEST_SKIP() << "the ICU shim is not on LD_LIBRARY_PATH";
    const UTICU& icu = *Locale.icu();
    EXPECT_FALSE(icu.version_mismatch());
    EXPECT_TRUE(Locale.ICUIsSupported());
    EXPECT_FALSE(Locale.ICUVersionMismatch());
    EXPECT_GT(icu.OTYGetICUDataset(), 1);
    EXPECT_STREQ(UTICU::library_name(), "libicushim17_r.so");  // the tests run threaded

    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = icu.ucnv_open("Shift_JIS", &status);
    ASSERT_NE(cnv, nullptr);
    icu.ucnv_close(cnv);
    // Names an older ICU had, under their current names.
    for (const char* old : {"ibm-33722_P12A-1999", "macos-6-10.2", "ibm-1375_P100-2003", "ibm-970_P110-1995",
                            "windows-1256-2000"}) {
        // Set back before each call, because ICU functions do nothing when the status already
        // holds a failure. Comparing with U_ZERO_ERROR afterwards also rules out warnings, which
        // are negative codes.
        status = U_ZERO_ERROR;
        cnv = icu.ucnv_open(old, &status);
        EXPECT_NE(cnv, nullptr) << old;
        EXPECT_EQ(status, U_ZERO_ERROR) << old;
        icu.ucnv_close(cnv);
    }
    char name[64];
    status = U_ZERO_ERROR;
    EXPECT_GT(icu.uloc_canonicalize("de_DE", name, sizeof name, &status), 0);
    EXPECT_TRUE(icu.u_isUAlphabetic(0xE9));
    EXPECT_FALSE(icu.u_isWhitespace('x'));
}

TEST(IcuShimLoader, WithoutTheShimEveryCallFails) {
    testkit::ScopedEnv no_path("LD_LIBRARY_PATH", nullptr);
    testkit::ScopedEnv no_root("KXDIR17", nullptr);
    UTICU icu;
    EXPECT_FALSE(icu.loaded());
    // An absent library is no mismatch; only one that loads and lacks a name is.
    EXPECT_FALSE(icu.version_mismatch());
    UErrorCode status = U_ZERO_ERROR;
    EXPECT_EQ(icu.ucnv_open("UTF-8", &status), nullptr);
    EXPECT_EQ(status, U_MISSING_RESOURCE_ERROR);
    UErrorCode first = U_ZERO_ERROR, second = U_ZERO_ERROR;
    EXPECT_EQ(icu.OTY_ucol_open("de", &first, &second), nullptr);
    EXPECT_EQ(first, U_MISSING_RESOURCE_ERROR);
    // Equal strings still give -1, as the replacement looks at neither of them.
    EXPECT_EQ(icu.ucol_strcoll_sbcs(nullptr, nullptr, "a", 1, "a", 1), -1);
    EXPECT_EQ(icu.OTYGetICUDataset(), 0);
    EXPECT_FALSE(icu.u_isUWhiteSpace(' '));
    status = U_ZERO_ERROR;
    uint8_t key[4];
    EXPECT_EQ(icu.ucol_getSortKeyPrefixUTF8(nullptr, "a", 1, key, 4, 1, &status), 0);
    EXPECT_EQ(status, U_MISSING_RESOURCE_ERROR);
    icu.ucnv_close(nullptr);  // does nothing
    UTLocale locale;
    // No mismatch is reported here; the replacement's dataset of 0 is what makes the answer false.
    EXPECT_FALSE(locale.ICUIsSupported());
}

// An installation whose shim lacks one entry point: the rest is the shim's own.
TEST(IcuShimLoader, IncompleteShimIsAMismatch) {
    std::string root = build_dir() + "/platform/icushim/partial";
    if (build_dir().empty() || access((root + "/lib64/libicushim17_r.so").c_str(), R_OK) != 0)
        GTEST_SKIP() << "partial shim not built";
    testkit::ScopedEnv no_path("LD_LIBRARY_PATH", nullptr);
    testkit::ScopedEnv at_root("KXDIR17", root.c_str());
    UTICU icu;
    ASSERT_TRUE(icu.loaded());
    EXPECT_TRUE(icu.version_mismatch());
    char name[64];
    UErrorCode status = U_ZERO_ERROR;
    // This is the entry the partial library lacks, so its slot keeps the replacement, while
    // ucnv_open below reaches the library.
    EXPECT_EQ(icu.uloc_canonicalize("de_DE", name, sizeof name, &status), 0);
    EXPECT_EQ(status, U_MISSING_RESOURCE_ERROR);
    status = U_ZERO_ERROR;
    UConverter* cnv = icu.ucnv_open("EUC-KR", &status);
    EXPECT_NE(cnv, nullptr);
    icu.ucnv_close(cnv);
    UTLocale locale;  // the locale object sees the mismatch too
    EXPECT_TRUE(locale.ICUVersionMismatch());
    EXPECT_FALSE(locale.ICUIsSupported());
}

// A shim lying in the current directory is never taken.
TEST(IcuShimLoader, NeverFromTheCurrentDirectory) {
    std::string shim = build_dir() + "/platform/icushim/libicushim17_r.so";
    if (build_dir().empty() || access(shim.c_str(), R_OK) != 0) GTEST_SKIP() << "shim not built";
    testkit::TempDir dir;
    {
        // The inner scope closes both streams, so the copy is complete on disk before any load is
        // tried.
        std::ifstream in(shim, std::ios::binary);
        std::ofstream out(dir.file("libicushim17_r.so"), std::ios::binary);
        out << in.rdbuf();
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // With the temporary directory as current, "." names the place of the copy; a search that took
    // relative entries would find it.
    testkit::ScopedEnv relative_path("LD_LIBRARY_PATH", ".:lib");
    testkit::ScopedEnv no_root("KXDIR17", nullptr);
    UTICU icu;
    EXPECT_FALSE(icu.loaded());
    // The current directory belongs to the whole process, so it is put back for later tests. The
    // check above is an EXPECT, so this line is reached even when it fails.
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
