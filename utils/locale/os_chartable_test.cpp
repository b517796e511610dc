#include "utils/locale/os_chartable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "utils/locale/conv/locale.h"
#include "utils/text/ut_mbcs.h"
#include "utils/text/ut_str.h"

namespace {

// Sets KXCHARSET for the scope and puts the old value back.
class CharsetEnv {
  public:
    explicit CharsetEnv(const char* value) {
        if (const char* v = getenv("KXCHARSET")) saved_ = v;
        setenv("KXCHARSET", value, 1);
    }
    ~CharsetEnv() {
        if (saved_)
            setenv("KXCHARSET", saved_->c_str(), 1);
        else
            unsetenv("KXCHARSET");
    }

  private:
    std::optional<std::string> saved_;
};

LS_CharFunctions built_for(const char* charset) {
    CharsetEnv env(charset);
    LS_CharFunctions table;
    table.init();
    return table;
}

TEST(OSCharTable, LeadBytesFollowTheCharset) {
    struct {
        const char* charset;
        bool multibyte;
        unsigned char lead_low, lead_high;  // the lead ranges' outer bytes
        unsigned char single_1, single_2;   // bytes that start a single-byte character
        int len_fc;                         // length started by 0xFC
    } cases[] = {
        {"Shift_JIS", true, 0x81, 0xEF, 0xA0, 0xF0, 1},
        {"Windows-31J", true, 0x81, 0xFC, 0xA0, 0xFD, 2},
        {"GBK", true, 0x81, 0xFE, 0x80, 0xFF, 2},
        {"GB18030", true, 0x81, 0xFE, 0x80, 0xFF, 2},
        {"UTF-8", false, 0, 0, 0xC3, 0xE2, 1},
        {"EUC-JP", false, 0, 0, 0xA4, 0x8E, 1},  // multibyte, but without lead bytes here
        {"ISO-8859-1", false, 0, 0, 0xE9, 0x81, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        LS_CharFunctions t = built_for(c.charset);
        EXPECT_EQ(t.built, 1);
        EXPECT_EQ(t.multibyte, c.multibyte ? 1 : 0);
        if (c.multibyte) {
            EXPECT_EQ(t.char_len(c.lead_low), 2);
            EXPECT_EQ(t.char_len(c.lead_high), 2);
            EXPECT_EQ(t.char_len(static_cast<unsigned char>(c.lead_low - 1)), 1);
        }
        EXPECT_EQ(t.char_len(c.single_1), 1);
        EXPECT_EQ(t.char_len(c.single_2), 1);
        EXPECT_EQ(t.char_len(0xFC), c.len_fc);
        EXPECT_EQ(t.char_len('A'), 1);
        EXPECT_EQ(t.char_len(0), 1);
    }
}

TEST(OSCharTable, CaseFormsOfLettersOnly) {
    LS_CharFunctions t = built_for("ISO-8859-1");
    struct {
        unsigned char byte, upper, lower;
    } cases[] = {{'a', 'A', 'a'}, {'Z', 'Z', 'z'}, {'5', 0, 0}, {' ', 0, 0}, {'_', 0, 0}, {0xE9, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        EXPECT_EQ(t.entries[c.byte].upper, c.upper);
        EXPECT_EQ(t.entries[c.byte].lower, c.lower);
    }
}

TEST(OSCharTable, FilledOnceAndOtherInfoBitsKept) {
    CharsetEnv env("Windows-31J");
    LS_CharFunctions t;
    t.entries[0x81].info = 0xA8;
    t.entries[0x41].info = 0xF8;
    t.init();
    EXPECT_EQ(t.entries[0x81].info, 0xA8 | 2);
    EXPECT_EQ(t.entries[0x41].info, 0xF8 | 1);
    {
        CharsetEnv other("UTF-8");
        t.init();  // already built: nothing changes
    }
    EXPECT_EQ(t.multibyte, 1);
    EXPECT_EQ(t.char_len(0xFC), 2);
}

TEST(OSCharTable, PrevCharStepsOverDoubleByteCharacters) {
    const unsigned char text[] = {0x41, 0x82, 0xA0, 0x42, 0x82, 0x42, 0};
    LS_CharFunctions sjis = built_for("Shift_JIS");
    struct {
        int from;
        int expected;
    } cases[] = {{0, 0}, {1, 0}, {3, 1}, {4, 3}, {6, 4}, {2, 1} /* inside a character: its start */};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(sjis.prevChar(text, text + c.from), text + c.expected);
    }
    LS_CharFunctions utf8 = built_for("UTF-8");
    EXPECT_EQ(utf8.prevChar(text, text + 3), text + 2);
    EXPECT_EQ(utf8.prevChar(text, text), text);
}

TEST(OSCharTableDeathTest, GlobalTableIsEmptyUntilFilled) {
    // Seen from a fresh process: the message source's tests in this program start the message
    // source, which fills the global table.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool empty = LSCharFunctions.built == 0 && !ut_mbcs().os_multibyte();
            _exit(empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Filling the global table installs it beneath the string functions; done in a child process
// so that the rest of this program keeps single-byte text.
TEST(OSCharTableDeathTest, FillingTheGlobalTableInstallsIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KXCHARSET", "Windows-31J", 1);
            setenv("KXLANG", "japanese", 1);
            LSCharFunctions.init();
            const UTMbcsFunctions& mb = ut_mbcs();
            unsigned char lengths[256];
            bool ok = LSCharFunctions.built == 1 && mb.os_multibyte() && mb.os_char_len(0xFC) == 2 &&
                      mb.os_char_len(0x41) == 1 && mb.locale_char_lengths(Locale, lengths) &&
                      lengths[0x81] == 2 && lengths[0x41] == 1;
            // A search steps over whole characters: 0x82 0x61 is one character, so "a" is
            // found only at the single-byte one behind it.
            const char hay[] =
                "\x82"
                "aa";
            char* hit = stristr(hay, 3, "A", 1, Locale);
            ok = ok && hit == hay + 2;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OSCharTableDeathTest, LocaleLengthsFollowTheCollationsCharset) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KXCHARSET", "UTF-8", 1);
            LSCharFunctions.init();
            unsigned char lengths[256];
            bool ok = !ut_mbcs().os_multibyte() && ut_mbcs().locale_char_lengths(Locale, lengths) &&
                      lengths[0x41] == 1 && lengths[0xC3] == 2 && lengths[0xE2] == 3 && lengths[0xF0] == 4;
            setenv("KXCHARSET", "UTF-16LE", 1);  // no collation of its own: ISO_8859-1's
            ok = ok && ut_mbcs().locale_char_lengths(Locale, lengths) && lengths[0xC3] == 1;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
