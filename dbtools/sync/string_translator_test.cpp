/*
 * Checks translation with Latin-1 as the database set and UTF-8 as the operating system's, where
 * one accented letter is the byte E9 in the first and the two bytes C3 A9 in the second. The
 * buffer and copy calls are tested on a local translator, while TransString finds its translator
 * itself and so needs one installed with SetTranslator. Tests that install one put null back at
 * their end, since the replacement is process-wide and would otherwise point to a dead local.
 */
#include "dbtools/sync/string_translator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testkit/heap_fault.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/ut_alloc.h"

namespace {

const CharsetInfo* cs(unsigned id) {
    return UTLocale::GetCharsetInfoFromID(id);
}

TEST(SyncTranslator, SameSetsConvertNothingAndHandBackTheText) {
    SyncStringTranslator t;
    EXPECT_EQ(t.NeedsTranslation(), 0u);  // nothing set yet
    // Equal sets give usable converters, hence 1, but identities, hence no translation needed.
    ASSERT_EQ(t.SetCharsets(cs(CSID_UTF8), cs(CSID_UTF8)), 1);
    EXPECT_EQ(t.NeedsTranslation(), 0u);
    const char* text = "caf\xc3\xa9";
    char buf[16];
    EXPECT_EQ(t.DBToOSNoCopy(buf, sizeof buf, text), text);
    // The text has five bytes; a size of 4 leaves room for three and the terminator.
    EXPECT_EQ(t.DBToOSCharset(buf, 4, text), 1);  // cut to the buffer
    EXPECT_STREQ(buf, "caf");
    EXPECT_EQ(t.OSToDBCharset(buf, sizeof buf, nullptr), 1);
    EXPECT_STREQ(buf, "");
}

TEST(SyncTranslator, ConvertsBothWaysIntoBuffersAndCopies) {
    SyncStringTranslator t;
    ASSERT_EQ(t.SetCharsets(cs(CSID_ISO_8859_1), cs(CSID_UTF8)), 1);
    EXPECT_EQ(t.NeedsTranslation(), 1u);
    char buf[32];
    EXPECT_EQ(t.DBToOSCharset(buf, sizeof buf, "caf\xe9"), 1);
    EXPECT_STREQ(buf, "caf\xc3\xa9");
    // Five bytes shrink to three, as each accented letter goes from two bytes to one.
    EXPECT_EQ(t.OSToDBCharset(buf, sizeof buf, "\xc3\xa9t\xc3\xa9"), 1);
    EXPECT_STREQ(buf, "\xe9t\xe9");
    // Getting the buffer's address back, not the text's, shows that a conversion took place.
    EXPECT_EQ(t.DBToOSNoCopy(buf, sizeof buf, "\xe9"), buf);
    EXPECT_STREQ(buf, "\xc3\xa9");

    // Long enough for a temporary block: every character doubles.
    std::string latin(3000, '\xe9'), utf8;
    // The result has 6000 bytes, well beyond the 1024-byte local buffer of convert_alloc.
    for (int i = 0; i < 3000; ++i) utf8 += "\xc3\xa9";
    char* made = t.DBToOSCharsetAlloc(latin.c_str(), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::string(made), utf8);
    ut_free(made);
    // A nonzero flags value takes the copy from new[], so it is released with delete[] and not
    // ut_free.
    char* array = t.OSToDBCharsetAlloc(utf8.c_str(), 1);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(std::string(array), latin);
    delete[] array;
    EXPECT_EQ(t.DBToOSCharsetAlloc(nullptr, 0), nullptr);

    char* db = nullptr;
    char* os = const_cast<char*>("\xc3\xa9");
    t.TranslateAString(&db, &os);
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(db, "\xe9");
    char* both_db = db;
    t.TranslateAString(&db, &os);  // both present: unchanged
    EXPECT_EQ(db, both_db);
    ut_free(db);
}

TEST(SyncTranslator, TransStringFreesOnlyWhatItMade) {
    SyncStringTranslator t;
    ASSERT_EQ(t.SetCharsets(cs(CSID_ISO_8859_1), cs(CSID_UTF8)), 1);
    SyncStringTranslator::SetTranslator(&t);
    {
        TransString from_db("\xe9", true);
        EXPECT_STREQ(from_db.os(), "\xc3\xa9");
        EXPECT_EQ(from_db.direction(), 1u);
        // FromOS returns by value; whether the object is moved or built in place, the made copy is
        // freed just once.
        TransString from_os = TransString::FromOS("\xc3\xa9");
        EXPECT_STREQ(from_os.db(), "\xe9");
        EXPECT_EQ(from_os.direction(), 0u);
        const char* text = "plain";
        TransString untranslated(text, false);
        EXPECT_EQ(untranslated.str(), text);  // the same pointer: nothing freed
    }
    SyncStringTranslator::SetTranslator(nullptr);
    // The process-wide translator is never null and converts nothing until its set is known.
    ASSERT_NE(SyncStringTranslator::GetTranslator(), nullptr);
    EXPECT_EQ(SyncStringTranslator::GetTranslator()->NeedsTranslation(), 0u);
    const char* text = "\xe9";
    EXPECT_EQ(TransString(text, true).str(), text);
}

}  // namespace

namespace {

// Out of memory while converting: no copy, no leak, and the two-form string keeps its source.
TEST(SyncTranslatorFailure, MemoryShortLeavesTheSourceText) {
    SyncStringTranslator t;
    ASSERT_EQ(t.SetCharsets(cs(CSID_ISO_8859_1), cs(CSID_UTF8)), 1);
    SyncStringTranslator::SetTranslator(&t);
    const std::string long_text(3000, '\xe9');  // needs a work block as well as the copy
    // Short texts convert on the stack and fail only at the copy; long ones also at the work block.
    for (const char* text : {"caf\xe9", long_text.c_str()}) {
        // The long text makes two allocations, the work block and then the copy, so it runs with
        // skip 0 and 1; the short one makes only the copy and runs with skip 0.
        for (int64_t skip = 0; skip < (strlen(text) > 100 ? 2 : 1); ++skip) {
            SCOPED_TRACE(std::to_string(strlen(text)) + " skip " + std::to_string(skip));
            char* made = nullptr;
            char* db = nullptr;
            char* os = const_cast<char*>(text);
            {
                // The fault object lives only in this block, so the checks that follow run after
                // it is gone.
                testkit::HeapFault fault(skip);
                made = t.DBToOSCharsetAlloc(text, 0);
                t.TranslateAString(&db, &os);
            }
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(db, nullptr);
            ut_free(made);
            ut_free(db);
            const char* str;
            {
                testkit::HeapFault fault(skip);
                TransString s(text, true);
                // The pointer is kept past the object's life because it should be the caller's own
                // text, and the check compares addresses.
                str = s.str();
            }
            EXPECT_EQ(str, text);  // the database form stands in for the one not made
        }
    }
    SyncStringTranslator::SetTranslator(nullptr);
}

TEST(StringTranslator, IdentityUntilOneIsInstalled) {
    // With no sets given the base class makes a plain copy, so the upper-casing is the only
    // change. NeedsTranslation must return 1, or TransString would never call the override.
    struct Upper : SyncStringTranslator {
        unsigned int NeedsTranslation() const override { return 1; }
        char* DBToOSCharsetAlloc(const char* text, unsigned int flags) override {
            char* c = SyncStringTranslator::DBToOSCharsetAlloc(text, flags);
            for (char* p = c; *p; ++p)
                if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
            return c;
        }
    } upper;
    EXPECT_EQ(SyncStringTranslator::GetTranslator()->NeedsTranslation(), 0u);
    EXPECT_STREQ(TransString("abc", true).str(), "abc");
    SyncStringTranslator::SetTranslator(&upper);
    // The temporary lives until the end of the full expression, so its made copy is still there
    // while the strings are compared.
    EXPECT_STREQ(TransString("abc", true).str(), "ABC");
    EXPECT_STREQ(TransString("abc", false).str(), "abc");
    SyncStringTranslator::SetTranslator(nullptr);
}

}  // namespace
