/*
 * Checks the tailoring from three sides: option text parsed into settings, settings printed back
 * as text, and tailorings used in collation names and in the serialised custom collation record.
 * Most cases are table rows run in a loop, each on a fresh object, because Set merges into what is
 * already there and one row would otherwise affect the next. Expected values are the stored codes,
 * such as 'A' for upper first, so a change of code shows up here.
 */
#include "utils/locale/catalogue/collation_tailoring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/config/conn_tables.h"
#include "utils/locale/catalogue/custom_collation_info.h"
#include "utils/streams/ut_memstream.h"

namespace {

// On a rejected text the four values still matter: they show what Set had assigned before it gave
// up.
struct SetCase {
    const char* text;
    unsigned flags;
    int result;
    uint32_t c, a, p, sort;  // expected values after Set on a default tailoring
};

TEST(CollationTailoring, SetParsesMergesAndRejects) {
    const SetCase cases[] = {
        {"CaseSensitivity=UpperFirst;AccentSensitivity=French", 0, 1, 'A', 'f', 'p', 0},
        {"Case=aA", 0, 1, 'a', 'n', 'p', 0},
        {"Case=Aa", 0, 1, 'A', 'n', 'p', 0},
        {"case=CAPSFIRST", 0, 1, 'A', 'n', 'p', 0},
        {"CaseSensitive=yes;Accent=on", 0, 1, 'A', 'y', 'p', 0},
        {"Case=AA", 0, 0, 'n', 'n', 'p', 0},  // not a known word
        {"Foo=1", 0, 0, 'n', 'n', 'p', 0},
        {"Locale=", 0, 1, 'n', 'n', 'p', 0},
        {"", 0, 1, 'n', 'n', 'p', 0},
        {"Punct=off", 0, 1, 'n', 'n', 'i', 0},
        // Rejected, but what was assigned before the check stays.
        {"PunctuationSensitivity=Quaternary", 0, 0, 'n', 'n', 'q', 0},
        {"CaseSensitivity=Respect;AccentSensitivity=Respect;PunctuationSensitivity=Quaternary", 0, 1, 'A',
         'y', 'q', 0},
        {"SortType=PhoneBook", 0, 1, 'n', 'n', 'p', 1},
        {"SortType=alphabetical", 0, 0, 'n', 'n', 'p', 0},
        // The restricted form of legacy collations: case Respect or Ignore only.
        {"CaseSensitivity=Ignore", 1, 1, 'n', 'n', 'p', 0},
        {"CaseSensitivity=Respect", 1, 1, 'A', 'n', 'p', 0},
        {"CaseSensitivity=UpperFirst", 1, 0, 'n', 'n', 'p', 0},
        {"Locale=de", 1, 0, 'n', 'n', 'p', 0},
        {"Accent=Respect", 1, 0, 'n', 'n', 'p', 0},
        {"Case=Ignore Extra", 0, 0, 'n', 'n', 'p', 0},
    };
    // The text is streamed into each check so that a failure names its row.
    for (const SetCase& c : cases) {
        UTCollationTailoring t;
        EXPECT_EQ(t.Set(c.text, c.flags), c.result) << c.text;
        // The set mark has to agree with the returned result, since the text constructor offers no
        // other sign of failure.
        EXPECT_EQ(t.is_set(), c.result == 1) << c.text;
        EXPECT_EQ(t._case, c.c) << c.text;
        EXPECT_EQ(t._accent, c.a) << c.text;
        EXPECT_EQ(t._punct, c.p) << c.text;
        EXPECT_EQ(t._sort, c.sort) << c.text;
    }

    // Settings not given keep their values; a later Set merges.
    UTCollationTailoring t;
    // "Respect" is stored as 'A', and that value must survive the second call, which names only
    // the accent.
    ASSERT_EQ(t.Set("Locale=de;Case=Respect", 0), 1);
    ASSERT_EQ(t.Set("Accent=French", 0), 1);
    EXPECT_EQ(t._case, 'A');
    EXPECT_EQ(t._accent, 'f');
    EXPECT_STREQ(t.GetICULocale(), "de");
    // Null text counts as an empty one and succeeds, even on a tailoring that already holds
    // settings.
    EXPECT_EQ(t.Set(nullptr, 0), 1);
}

TEST(CollationTailoring, DerivedTextsFollowEveryChange) {
    UTCollationTailoring t;
    // These first reads also fill the cache, so the checks after the next Set would fail if it
    // kept the old texts.
    EXPECT_STREQ(t.GetICULocale(), "");
    EXPECT_STREQ(t.GetTailoringOptions(), "");
    EXPECT_STREQ(t.GetCompleteTailoringOptions(),
                 "CaseSensitivity=Ignore;AccentSensitivity=Ignore;PunctuationSensitivity=Primary");
    ASSERT_EQ(t.Set("Locale=de;SortType=phonebook", 0), 1);
    EXPECT_STREQ(t.GetICULocale(), "de@collation=phonebook");
    // The sort type is missing here on purpose: this text carries the locale alone, while the
    // complete one lists each setting.
    EXPECT_STREQ(t.GetTailoringOptions(), "Locale=de");
    // The setters store the values without the check in Set, so the order of these calls does not
    // matter.
    t.SetCaseSensitivity('a');
    t.SetAccentSensitivity('f');
    t.SetPunctuationSensitivity('q');
    EXPECT_STREQ(t.GetCompleteTailoringOptions(),
                 "Locale=de;CaseSensitivity=LowerFirst;AccentSensitivity=French;"
                 "PunctuationSensitivity=Quaternary;SortType=phonebook");
    // Zero takes the "@collation=" part away again and leaves the bare locale.
    t.SetSortType(0);
    EXPECT_STREQ(t.GetICULocale(), "de");

    // Respect naming (the restricted form's flags bit 0) names 'A' and 'a' "Respect".
    UTCollationTailoring legacy;
    // The stored value is 'A', which would print as "UpperFirst" without the naming flag.
    ASSERT_EQ(legacy.Set("Case=Respect", 1), 1);
    EXPECT_STREQ(legacy.GetCompleteTailoringOptions(),
                 "CaseSensitivity=Respect;AccentSensitivity=Ignore;PunctuationSensitivity=Primary");

    // The read just above left t's texts valid, so this shows that the copy builds its own instead
    // of trusting a copied valid bit.
    UTCollationTailoring copy(t);
    EXPECT_STREQ(copy.GetICULocale(), "de");
    // The cached "de" must go together with the settings.
    t.initialize();
    EXPECT_STREQ(t.GetICULocale(), "");
    EXPECT_EQ(t._case, 'n');
}

// Every name of every row finds its own row, ignoring case; no row has a short name.
TEST(CollationTailoring, OptionTable) {
    // Compares the rows counted in the table with the constant that Set uses to size its
    // parameters; the ending null row is not counted.
    ASSERT_EQ(ConnOpt_TableRows(MapCollationOptionTable), kCollationOptionRows);
    const struct {
        const char* name;
        uint32_t row;
    } names[] = {
        {"Locale", 0},
        {"CaseSensitivity", 1},
        {"case", 1},
        {"CASESENSITIVE", 1},
        {"AccentSensitivity", 2},
        {"Accent", 2},
        {"AccentSensitive", 2},
        {"PunctuationSensitivity", 3},
        {"punct", 3},
        {"PunctuationSensitive", 3},
        {"SortType", 4},
    };
    for (const auto& n : names) {
        // 99 lies outside the five rows, so a lookup that leaves the index unwritten cannot pass
        // by chance.
        uint32_t index = 99;
        EXPECT_TRUE(ConnOpt_GetMappingIndex(MapCollationOptionTable, n.name, &index)) << n.name;
        EXPECT_EQ(index, n.row) << n.name;
    }
    uint32_t index = 0;
    EXPECT_FALSE(ConnOpt_GetMappingIndex(MapCollationOptionTable, "Strength", &index));
    for (unsigned i = 0; i < kCollationOptionRows; ++i)
        EXPECT_EQ(MapCollationOptionTable[i].short_name, nullptr);
}

TEST(CollationTailoring, WordFunctionsAndConstructors) {
    const char* name = nullptr;
    // Matching ignores case, so "F" finds the entry "f" and reports its canonical name.
    EXPECT_EQ(GetAccentType("F", &name), 'f');
    EXPECT_STREQ(name, "French");
    EXPECT_EQ(GetAccentType("maybe", &name), 'n');
    // The variable held "French" from the call before, so this proves that a miss overwrites it.
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(GetAccentType(nullptr, &name), 'n');
    // The name comes back in the table's lower case, not as it was typed.
    EXPECT_EQ(GetSortType("GB2312HAN", &name), 9u);
    EXPECT_STREQ(name, "gb2312han");
    // Sort types end at 9, so 10 is the first number past the table.
    EXPECT_EQ(GetSortTypeName(10), nullptr);
    EXPECT_STREQ(GetCaseTypeName('A', true), "Respect");
    EXPECT_STREQ(GetCaseTypeName('A', false), "UpperFirst");
    EXPECT_STREQ(GetCaseTypeName('y', false), "Ignore");
    EXPECT_STREQ(GetPunctuationTypeName('i'), "Ignore");
    EXPECT_STREQ(post_process_punct("FALSE"), "Ignore");
    // A level name outside the accepted ones is refused instead of falling back to a default.
    EXPECT_EQ(post_process_punct("secondary"), nullptr);

    UTCollationTailoring by_case('y');
    EXPECT_EQ(by_case._accent, 'y');
    UTCollationTailoring by_text("Case=Respect;Punct=Ignore");
    EXPECT_EQ(by_text._case, 'A');
    EXPECT_EQ(by_text._punct, 'i');
    // The constructor drops the result of Set, which leaves is_set() as the way to notice the
    // unknown key.
    UTCollationTailoring rejected("Nonsense=1");
    EXPECT_FALSE(rejected.is_set());
}

TEST(CollationName, TailoringOfCollationNames) {
    UTCollationTailoring t;
    // Starts at a value that is neither of the expected results, 0 and 1, so a call that does not
    // write it is noticed.
    unsigned found = 9;
    const CollationInfo* row = UTLocale::GetCollationInfoAndTailoring("1252LATIN1(Case=Respect)", &t, &found);
    // A failed lookup ends the test here, before the label is read through a null pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->_label, "1252LATIN1");
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(t._case, 'A');
    // Legacy rows take the restricted form only.
    EXPECT_EQ(UTLocale::GetCollationInfoAndTailoring("1252LATIN1(Locale=de)", &t, &found), nullptr);
    // A null row with found 1 means that the name is known but its options were refused; an
    // unknown name gives 0, as checked below.
    EXPECT_EQ(found, 1u);
    // Braces work like parentheses, and blanks after the closing one are ignored.
    row = UTLocale::GetCollationInfoAndTailoring("UCA{Locale=de;SortType=phonebook}  ", &t, &found);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(t.GetICULocale(), "de@collation=phonebook");
    EXPECT_EQ(UTLocale::GetCollationInfoAndTailoring("NOSUCH", &t, &found), nullptr);
    EXPECT_EQ(found, 0u);

    // Empty brackets are fine, but an opened bracket must be closed by its own kind and a label
    // must stand before it.
    struct Case {
        const char* spec;
        int result;
    } cases[] = {
        {"UCA", 1},
        {"UCA()", 1},
        {"UCA(Case=Respect)  ", 1},
        {"UCA(Case=Respect", 0},
        {"UCA{Case=Respect)", 0},
        {"(Case=Respect)", 0},
        {"UCA(Case=Bogus)", 0},
    };
    for (const Case& c : cases) {
        UTCollationTailoring x;
        EXPECT_EQ(UTLocale::GetCollationTailoring(c.spec, &x, 0), c.result) << c.spec;
    }
    EXPECT_EQ(UTLocale::GetCollationTailoring(nullptr, &t, 0), 0);

    UTCollationTailoring d;
    // Only the returned row is checked: known names give one, unknown names give null.
    EXPECT_NE(UTLocale::GetCollationTailoringDefaults("UCA(Locale=ja)", &d), nullptr);
    EXPECT_EQ(UTLocale::GetCollationTailoringDefaults("NOSUCH", &d), nullptr);
}

TEST(CustomCollationRecord, SerialisedFormRoundTrips) {
    a_custom_collation_info info;
    const CollationInfo* row = UTLocale::GetCollationInfoFromLabel("1252LATIN1");
    ASSERT_NE(row, nullptr);
    UTCollationTailoring t("Locale=de;Case=UpperFirst;Accent=Respect");
    // The tailoring has no sort type, so the ICU locale stored in the record is plain "de".
    EXPECT_EQ(info.set(row, row->_charset, row->_charset->_packed_collation, t), uint32_t{'L'});
    EXPECT_STREQ(info.label, "1252LATIN1");
    EXPECT_STREQ(info.charset_label, row->_charset->primary_label());
    EXPECT_STREQ(info.icu_locale, "de");
    EXPECT_EQ(info.case_sensitivity, uint32_t{'A'});
    EXPECT_EQ(info.accent_sensitivity, uint32_t{'y'});

    // One byte more than the 1830 of a record, which leaves room for the overlong input tried
    // further down.
    unsigned char bytes[1831] = {};
    UTBufOStream out(bytes, sizeof bytes);
    ASSERT_TRUE(info.serialize(out));
    ASSERT_EQ(out.count(), 1830u);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[1], 0);
    // The kind follows 2 leading bytes and 540 bytes of fields, so it starts at offset 542.
    EXPECT_EQ(bytes[2 + 540], 'L');

    a_custom_collation_info back;
    UTBufIStream exact(bytes, 1830);
    ASSERT_TRUE(back.deserialize(exact));
    // Compares the whole object, including bytes behind the ends of the texts, so unused space
    // must come out the same on both sides.
    EXPECT_EQ(memcmp(&back, &info, sizeof info), 0);

    // The length must match exactly: one byte too many is refused just like one too few.
    UTBufIStream longer(bytes, 1831);
    EXPECT_FALSE(a_custom_collation_info().deserialize(longer));
    UTBufIStream shorter(bytes, 1829);
    EXPECT_FALSE(a_custom_collation_info().deserialize(shorter));
    // Only the first byte changes, from 2 to 3, so the refusal comes from that value and not from
    // the length.
    bytes[0] = 3;
    UTBufIStream other_version(bytes, 1830);
    EXPECT_FALSE(a_custom_collation_info().deserialize(other_version));

    // A record that does not fit its target fails.
    unsigned char small[100];
    UTBufOStream tight(small, sizeof small);
    EXPECT_FALSE(info.serialize(tight));

    // The legacy form: four fields and kind 'L', long texts cut within their fields.
    a_custom_collation_info legacy;
    // At 80 characters the label is too long for its field; the cut keeps one byte for the
    // terminating null, hence the size minus one.
    std::string long_label(80, 'X');
    legacy.set(long_label.c_str(), "mine", row->_charset->_packed_collation, "windows-1252");
    EXPECT_EQ(strlen(legacy.label), sizeof legacy.label - 1);
    EXPECT_EQ(legacy.kind, uint32_t{'L'});
    EXPECT_EQ(legacy.case_sensitivity, uint32_t{'n'});
    EXPECT_EQ(legacy.punctuation_sensitivity, uint32_t{'p'});

    // A catalogue row built from it keeps the order.
    CollationInfo custom(&legacy);
    EXPECT_EQ(
        memcmp(custom.get_packed_collation_for_custom_collation(), row->_charset->_packed_collation, 1280),
        0);
}

}  // namespace
