/*
 * Tests how character set, language and collation are picked from environment variables, and how a
 * locale object caches its maps and tables and gives them up again. Detection cases run inside a
 * guard that clears the variables and later restores them, so the machine's own settings play no
 * part. The caching tests swap the table sources for counting fakes; a counter that stays put
 * shows that an answer came from the cache. Both guards are declared before the locale object,
 * because its construction reads the environment and creates the ICU loader from the installed
 * table.
 */
#include "utils/locale/conv/locale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/heap_fault.h"
#include "testkit/resfile_writer.h"
#include "utils/locale/conv/conv_test_util.h"

namespace {

// The variables detection reads, saved on entry and put back on exit; all start unset.
class LocaleEnv {
  public:
    // The destructor pairs saved_[i] with kNames[i]. A variable that detection starts to read has
    // to be added here, or the machine's value would leak into the cases.
    static constexpr const char* kNames[] = {"KXCHARSET",   "KXLANG",   "LC_ALL",
                                             "LC_MESSAGES", "LC_CTYPE", "LANG"};

    // Copies each value before clearing the variable, since the pointer from getenv may not
    // outlive unsetenv. An unset variable is kept as nullopt, distinct from an empty string.
    LocaleEnv() {
        for (const char* name : kNames) {
            const char* v = getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    ~LocaleEnv() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    // Null leaves the variable unset.
    void set(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

  private:
    std::vector<std::optional<std::string>> saved_;
};

using convtest::cs;
const LanguageInfo* lang(const char* label) {
    return UTLocale::GetLanguageInfoFromLabel(label);
}
const char* name_of(const CharsetInfo* c) {
    return c ? c->primary_label() : "(none)";
}
const char* name_of(const LanguageInfo* l) {
    return l ? l->_label : "(none)";
}
const char* name_of(const CollationInfo* c) {
    return c ? c->_label : "(none)";
}

// ---- Detection -------------------------------------------------------------------------------

struct DetectCase {
    const char* what;
    // Null in this and the next five fields leaves the variable unset, while an empty string sets
    // it to empty; several cases rely on the difference.
    const char* kxcharset;
    const char* kxlang;
    const char* lc_all;
    const char* lc_messages;
    const char* lc_ctype;
    const char* lang;
    const char* charset;         // FindOSCharset(1), by a label of the row
    const char* charset_no_env;  // FindOSCharset(0)
    const char* language;        // FindOSLanguage(1), two-letter label
    const char* language_no_env;
};

// In the cp932 row KXCHARSET gives Windows-31J with the argument 1, while with 0 it is ignored and
// LANG=de_DE.UTF-8 gives UTF-8. Set and language fall back separately: de_DE.NOSUCH yields
// ISO-8859-1 but still de.
const DetectCase kDetectCases[] = {
    {"nothing set", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "ISO-8859-1", "ISO-8859-1", "en",
     "en"},
    {"LANG alone", nullptr, nullptr, nullptr, nullptr, nullptr, "de_DE.UTF-8", "UTF-8", "UTF-8", "de", "de"},
    {"LC_ALL=C hides LANG", nullptr, nullptr, "C", nullptr, nullptr, "de_DE.UTF-8", "ISO-8859-1",
     "ISO-8859-1", "en", "en"},
    {"empty LC_ALL hides LANG", nullptr, nullptr, "", nullptr, nullptr, "de_DE.UTF-8", "ISO-8859-1",
     "ISO-8859-1", "en", "en"},
    {"POSIX is C", nullptr, nullptr, nullptr, nullptr, nullptr, "POSIX", "ISO-8859-1", "ISO-8859-1", "en",
     "en"},
    {"LC_MESSAGES before LC_CTYPE and LANG", nullptr, nullptr, nullptr, "fr_FR.ISO8859-15", "ru_RU.KOI8-R",
     "de_DE.UTF-8", "ISO-8859-15", "ISO-8859-15", "fr", "fr"},
    {"LC_CTYPE before LANG", nullptr, nullptr, nullptr, nullptr, "ru_RU.KOI8-R", "de_DE.UTF-8", "KOI8-R",
     "KOI8-R", "ru", "ru"},
    {"ja through its alias", nullptr, nullptr, nullptr, nullptr, nullptr, "ja", "EUC-JP", "EUC-JP", "ja",
     "ja"},
    {"alias found ignoring case", nullptr, nullptr, nullptr, nullptr, nullptr, "JA", "EUC-JP", "EUC-JP", "ja",
     "ja"},
    {"zh_HK is traditional", nullptr, nullptr, nullptr, nullptr, nullptr, "zh_HK.Big5", "Big5", "Big5", "tw",
     "tw"},
    {"zh_TW is traditional", nullptr, nullptr, nullptr, nullptr, nullptr, "zh_TW.EUC", "EUC-TW", "EUC-TW",
     "tw", "tw"},
    {"zh_CN is simplified", nullptr, nullptr, nullptr, nullptr, nullptr, "zh_CN.GB18030", "GB18030",
     "GB18030", "zh", "zh"},
    {"KXCHARSET naming nothing", "no-such-set", nullptr, nullptr, nullptr, nullptr, "de_DE.UTF-8",
     "ISO-8859-1", "UTF-8", "de", "de"},
    {"empty KXCHARSET counts", "", nullptr, nullptr, nullptr, nullptr, "de_DE.UTF-8", "ISO-8859-1", "UTF-8",
     "de", "de"},
    {"KXCHARSET by any label kind", "cp932", nullptr, nullptr, nullptr, nullptr, "de_DE.UTF-8", "Windows-31J",
     "UTF-8", "de", "de"},
    {"KXLANG by long name", nullptr, "german", nullptr, nullptr, nullptr, "fr_FR.UTF-8", "UTF-8", "UTF-8",
     "de", "fr"},
    {"KXLANG naming nothing", nullptr, "klingon", nullptr, nullptr, nullptr, "fr_FR.UTF-8", "UTF-8", "UTF-8",
     "en", "fr"},
    {"empty KXLANG counts", nullptr, "", nullptr, nullptr, nullptr, "fr_FR.UTF-8", "UTF-8", "UTF-8", "en",
     "fr"},
    {"no dot: no set", nullptr, nullptr, nullptr, nullptr, nullptr, "xx_YY", "ISO-8859-1", "ISO-8859-1", "en",
     "en"},
    {"set after the dot unknown", nullptr, nullptr, nullptr, nullptr, nullptr, "de_DE.NOSUCH", "ISO-8859-1",
     "ISO-8859-1", "de", "de"},
    {"modifier after the set", nullptr, nullptr, nullptr, nullptr, nullptr, "ca_ES.UTF-8@valencia", "UTF-8",
     "UTF-8", "en", "en"},
    {"one-character name", nullptr, nullptr, nullptr, nullptr, nullptr, "x", "ISO-8859-1", "ISO-8859-1", "en",
     "en"},
};

TEST(LocaleDetection, EnvironmentDecidesCharsetAndLanguage) {
    for (const DetectCase& c : kDetectCases) {
        SCOPED_TRACE(c.what);
        LocaleEnv env;
        env.set("KXCHARSET", c.kxcharset);
        env.set("KXLANG", c.kxlang);
        env.set("LC_ALL", c.lc_all);
        env.set("LC_MESSAGES", c.lc_messages);
        env.set("LC_CTYPE", c.lc_ctype);
        env.set("LANG", c.lang);
        EXPECT_STREQ(name_of(UTLocale::FindOSCharset(1)), name_of(cs(c.charset)));
        EXPECT_STREQ(name_of(UTLocale::FindOSCharset(0)), name_of(cs(c.charset_no_env)));
        EXPECT_STREQ(name_of(UTLocale::FindOSLanguage(1)), c.language);
        EXPECT_STREQ(name_of(UTLocale::FindOSLanguage(0)), c.language_no_env);
    }
}

// Sets the variables from the weakest to the strongest without clearing the earlier ones, so each
// answer shows the new variable winning over those already set.
TEST(LocaleDetection, UnixLocaleIsTheFirstVariableSet) {
    LocaleEnv env;
    EXPECT_EQ(get_unix_locale(), nullptr);
    env.set("LANG", "de_DE");
    EXPECT_STREQ(get_unix_locale(), "de_DE");
    env.set("LC_CTYPE", "fr_FR");
    EXPECT_STREQ(get_unix_locale(), "fr_FR");
    env.set("LC_MESSAGES", "it_IT");
    EXPECT_STREQ(get_unix_locale(), "it_IT");
    env.set("LC_ALL", "");
    EXPECT_STREQ(get_unix_locale(), "");
}

// The literal for fran\xe7ais is split in two because a hex escape takes in the hex digits that
// follow it, and the a after e7 would be one.
TEST(LocaleDetection, Aliases) {
    struct {
        const char* name;
        const char* canonical;
    } cases[] = {
        {"POSIX", "C"},
        {"C.en", "C"},
        {"C", "C"},
        {"bg_BG.iso88595", "bg_BY.ISO8859-5"},   // the first of two pairs with this alias
        {"en_US.ISO8859-1", "en_US.ISO8859-1"},  // a canonical name stands for itself
        {"de_DE@euro", "de_DE.ISO8859-15"},
        {"EN_us", "en_US.ISO8859-1"},  // second pass, case ignored
        {"a3", "a3_AZKOI8-C"},
        {"bokm\xe5l", "nb_NO.ISO8859-1"},
        {"fran\xe7"
         "ais",
         "fr_FR.ISO8859-1"},
        {"universal.utf8@ucs4", "en_US.UTF-8"},
        {"Japanese-EUC", "ja_JP.eucJP"},  // the table's last pair
        {"no_such_locale", "no_such_locale"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(get_alias(c.name), c.canonical);
    }
    EXPECT_EQ(get_alias(nullptr), nullptr);
    const char* unknown = "xx_XX.whatever";
    // Compares addresses, not text: an unknown name comes back as the caller's own pointer, so the
    // result lives no longer than the argument.
    EXPECT_EQ(get_alias(unknown), unknown);
}

// The form is checked after the alias step, which is why the bare en passes. en_USA.ISO8859-1
// fails on three characters where two are wanted, en_US.iso885915 on its character set.
TEST(LocaleDetection, SupportedLocalesAreEnglishLatin1) {
    struct {
        const char* name;
        bool supported;
    } cases[] = {
        {"en_US", true},
        {"en_GB.iso88591", true},
        {"en_AU", true},
        {"EN_us.iso8859-1", true},
        {"en", true},
        {"C", false},
        {"de_DE", false},
        {"en_US.iso885915", false},
        {"en_US.UTF-8", false},
        {"en_USA.ISO8859-1", false},
        {"fr_US.ISO8859-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_locale_supported(c.name), c.supported);
    }
    EXPECT_FALSE(is_locale_supported(nullptr));
}

// The two lookups part ways where the set has no collation: for UTF-16LE FindOSCollation falls
// back to ISO1LATIN1, while FindCollation returns null, shown as (none).
TEST(LocaleDetection, Collations) {
    struct {
        const char* what;
        const char* kxcharset;
        const char* kxlang;
        const char* os_collation;  // FindOSCollation
        const char* collation;     // FindCollation without arguments
    } cases[] = {
        {"the set's default for the language", "windows-1252", "french", "1252LATIN1", "1252LATIN1"},
        {"the set's default for English", "Shift_JIS", "german", "SJIS2", "SJIS2"},
        {"a set without collations", "UTF-16LE", "english", "ISO1LATIN1", "(none)"},
        {"another set without collations", "EUC-TW", "english", "ISO1LATIN1", "(none)"},
        {"Unicode serves every language", "UTF-8", "japanese", "UTF8BIN", "UTF8BIN"},
        {"GB18030 as GBK", "GB18030", "chinese", "936ZHO", "936ZHO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LocaleEnv env;
        env.set("KXCHARSET", c.kxcharset);
        env.set("KXLANG", c.kxlang);
        EXPECT_STREQ(name_of(UTLocale::FindOSCollation()), c.os_collation);
        EXPECT_STREQ(name_of(UTLocale::FindCollation(nullptr, nullptr)), c.collation);
    }
    // Rows passed as arguments replace the environment's. A language the set does not serve still
    // gets one of the set's collations, as Big5 with German gives 950ZHO_TW.
    EXPECT_EQ(UTLocale::FindCollation(cs("UTF-16LE"), lang("en")), nullptr);
    EXPECT_STREQ(name_of(UTLocale::FindCollation(cs("Big5"), lang("tw"))), "950ZHO_TW");
    EXPECT_STREQ(name_of(UTLocale::FindCollation(cs("Big5"), lang("de"))), "950ZHO_TW");
    EXPECT_STREQ(name_of(UTLocale::FindCollation(cs("ISO-8859-1"), lang("ja"))), "ISO1LATIN1");
}

// ---- The object ------------------------------------------------------------------------------

TEST(LocaleObject, RowsAreFoundOnceAtConstruction) {
    LocaleEnv env;
    env.set("LANG", "de_DE.UTF-8");
    env.set("KXCHARSET", "cp1252");
    env.set("KXLANG", "french");
    // The environment is read here. The changes below must not show in the object: its language
    // stays fr from KXLANG=french although LANG then says ja.
    UTLocale locale;
    env.set("LANG", "ja");
    env.set("KXCHARSET", nullptr);
    env.set("KXLANG", nullptr);
    EXPECT_STREQ(name_of(locale.os_charset()), "windows-1252");
    // Skips KXCHARSET and takes the set after the dot in LANG=de_DE.UTF-8, where os_charset took
    // cp1252.
    EXPECT_STREQ(name_of(locale.os_charset_no_env()), "UTF-8");
    EXPECT_STREQ(name_of(locale.os_language()), "fr");
    EXPECT_STREQ(name_of(locale.english()), "en");
    EXPECT_EQ(locale.us_ascii()->id(), CSID_US_ASCII);
    EXPECT_EQ(locale.utf8()->id(), CSID_UTF8);
    EXPECT_EQ(locale.utf16le()->id(), CSID_UTF16LE);
    EXPECT_EQ(locale.utf16be()->id(), CSID_UTF16BE);
    EXPECT_EQ(locale.cesu8()->id(), CSID_CESU8);
    EXPECT_NE(locale.icu(), nullptr);  // a loader, with or without the shim
    // The static detection sees the change.
    EXPECT_STREQ(name_of(UTLocale::FindOSLanguage(1)), "ja");
}

TEST(LocaleObject, SingleByteMaps) {
    UTLocale locale;
    EXPECT_EQ(locale.FindOrLoadSBCSToUTF16(cs("UTF-8")), nullptr);
    EXPECT_EQ(locale.FindOrLoadSBCSToUTF16(cs("UTF-8")), nullptr);  // remembered
    EXPECT_EQ(locale.FindOrLoadSBCSToUTF16(nullptr), nullptr);

    const uint16_t* latin1 = locale.FindOrLoadSBCSToUTF16(cs("ISO-8859-1"));
    ASSERT_NE(latin1, nullptr);
    EXPECT_EQ(latin1[0x41], 0x41);
    EXPECT_EQ(latin1[0x7F], 0x7F);
    EXPECT_EQ(latin1[0xE9], 0xE9);
    EXPECT_EQ(locale.FindOrLoadSBCSToUTF16(cs("ISO-8859-1")), latin1);

    const uint16_t* cp1252 = locale.FindOrLoadSBCSToUTF16(cs("windows-1252"));
    ASSERT_NE(cp1252, nullptr);
    EXPECT_EQ(cp1252[0x80], 0x20AC);
    EXPECT_EQ(cp1252[0x00], 0x00);

    uint16_t upper[128];
    EXPECT_TRUE(locale.GetUnicodeUpper128(upper, cs("KOI8-R")));
    // This array covers the upper half alone, so the index is the byte less 0x80: 0xC1 is entry
    // 0x41. A full map would be read at 0xC1.
    EXPECT_EQ(upper[0xC1 - 0x80], 0x0430);  // Cyrillic small a
    EXPECT_FALSE(locale.GetUnicodeUpper128(upper, cs("Shift_JIS")));
    EXPECT_FALSE(locale.GetUnicodeUpper128(upper, nullptr));
}

// A set that has no map is remembered as such, but a failed allocation must not be, or a brief
// shortage of memory would disable the set for the life of the object.
TEST(LocaleObject, SingleByteMapOutOfMemoryIsNotRemembered) {
    UTLocale locale;
    {
        testkit::HeapFault fault;
        EXPECT_EQ(locale.FindOrLoadSBCSToUTF16(cs("ISO-8859-1")), nullptr);
    }
    {
        testkit::HeapFault fault(1);  // the slot array, then no map
        EXPECT_EQ(locale.FindOrLoadSBCSToUTF16(cs("ISO-8859-2")), nullptr);
    }
    EXPECT_NE(locale.FindOrLoadSBCSToUTF16(cs("ISO-8859-1")), nullptr);
    EXPECT_NE(locale.FindOrLoadSBCSToUTF16(cs("ISO-8859-2")), nullptr);
}

// Table sources that count their calls. The file knows the pairs listed in `file_pairs`,
// ICU every pair when `icu_all` is set; the upper half is a pattern of the pair.
struct FakeSources {
    // The source table holds plain function pointers with no context argument, so the fakes keep
    // their state in static members. The counters are atomic because one test requests tables from
    // several threads; the other members change while a single thread runs.
    static inline std::atomic<int> file_calls{0};
    static inline std::atomic<int> icu_calls{0};
    static inline std::atomic<int> icu_map_calls{0};
    static inline std::vector<std::pair<int, int>> file_pairs;  // {source id, target id}
    static inline bool icu_all = false;
    static inline int created = 0;
    static inline int destroyed = 0;
    static inline bool mismatch = false;
    static inline int dataset = 0;

    // Gives a byte from 0x80 to 0xFF that depends on the pair and its direction. For source 2,
    // target 1 and i = 5 the sum is 5 + 14 + 1 = 20, so 0x94; with the ids swapped 5 + 7 + 2 = 14
    // gives 0x8E.
    static unsigned char pattern(const CharsetInfo* target, const CharsetInfo* source, unsigned i) {
        return static_cast<unsigned char>(0x80 + ((i + source->id() * 7 + target->id()) & 0x7F));
    }
    static void fill(unsigned char* upper, const CharsetInfo* target, const CharsetInfo* source) {
        for (unsigned i = 0; i < 128; ++i) upper[i] = pattern(target, source, i);
    }
    static bool read_cvf(UTLocale&, unsigned char* upper, const CharsetInfo* target,
                         const CharsetInfo* source) {
        // Counted before the lookup, so that a miss counts too and a remembered miss can be told
        // from one asked for again.
        ++file_calls;
        for (auto& p : file_pairs)
            if (p.first == static_cast<int>(source->id()) && p.second == static_cast<int>(target->id())) {
                fill(upper, target, source);
                return true;
            }
        return false;
    }
    static bool icu_upper(UTLocale&, unsigned char* upper, const CharsetInfo* target,
                          const CharsetInfo* source) {
        ++icu_calls;
        if (!icu_all) return false;
        fill(upper, target, source);
        return true;
    }
    static bool icu_map(UTLocale&, uint16_t*, const CharsetInfo*) {
        ++icu_map_calls;
        return false;
    }
    // The address of a static byte serves as a non-null handle. The fakes never look behind it, so
    // no real loader is needed.
    static UTICU* create() {
        ++created;
        static char token;
        return reinterpret_cast<UTICU*>(&token);
    }
    static void destroy(UTICU*) { ++destroyed; }
    static bool version_mismatch(const UTICU*) { return mismatch; }
    static int get_dataset(const UTICU*) { return dataset; }

    // Filled by position, so the order must follow the members of UTLocaleSources. Static storage
    // lets the table outlive the locale objects that use it.
    static constexpr UTLocaleSources kTable = {read_cvf, icu_upper,        icu_map,    create,
                                               destroy,  version_mismatch, get_dataset};

    // Static state survives from test to test, so it is reset here. Tests set file_pairs and
    // icu_all after this constructor, which would clear earlier values.
    FakeSources() {
        file_calls = icu_calls = icu_map_calls = 0;
        file_pairs.clear();
        icu_all = false;
        created = destroyed = 0;
        mismatch = false;
        dataset = 0;
        ut_locale_set_sources(&kTable);
    }
    // Null puts the default sources back. A locale declared after this guard is destroyed first,
    // so its fini still reaches the fake destroy.
    ~FakeSources() { ut_locale_set_sources(nullptr); }
};

TEST(LocaleObject, ConversionTablesAreBuiltOnceAndCached) {
    FakeSources sources;
    const CharsetInfo* latin1 = cs("ISO-8859-1");
    const CharsetInfo* cp1252 = cs("windows-1252");
    const CharsetInfo* latin2 = cs("ISO-8859-2");
    FakeSources::file_pairs = {{latin1->id(), cp1252->id()}};
    UTLocale locale;

    const unsigned char* t = locale.GetConversionTable(cp1252, latin1, 1, 1);
    ASSERT_NE(t, nullptr);
    // The lower half is the identity and does not come from a source, which delivers just the 128
    // bytes for 0x80 to 0xFF; its entry i lands at index 128 + i.
    for (unsigned b = 0; b < 128; ++b) ASSERT_EQ(t[b], b);
    for (unsigned i = 0; i < 128; ++i) ASSERT_EQ(t[128 + i], FakeSources::pattern(cp1252, latin1, i));
    EXPECT_EQ(FakeSources::file_calls, 1);
    EXPECT_EQ(FakeSources::icu_calls, 0);
    EXPECT_EQ(locale.GetConversionTable(cp1252, latin1, 1, 1), t);
    EXPECT_EQ(FakeSources::file_calls, 1);

    // Not in the file and not known to ICU: none, and the file is not read again.
    EXPECT_EQ(locale.GetConversionTable(latin2, latin1, 1, 1), nullptr);
    EXPECT_EQ(locale.GetConversionTable(latin2, latin1, 1, 1), nullptr);
    EXPECT_EQ(FakeSources::file_calls, 2);
    EXPECT_EQ(FakeSources::icu_calls, 1);

    // Without the file ICU is asked.
    FakeSources::icu_all = true;
    // Uses a pair not asked for before, because the miss for ISO-8859-2 is remembered and would
    // hide the change of icu_all. With 0 as both last arguments the file is skipped.
    const unsigned char* back = locale.GetConversionTable(latin1, cp1252, 0, 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back[0x80], FakeSources::pattern(latin1, cp1252, 0));
    EXPECT_EQ(FakeSources::file_calls, 2);

    // Pairs that never have a table ask no source.
    int asked = FakeSources::file_calls + FakeSources::icu_calls;
    // Equal sets, a multi-byte set on either side and a null row are turned away before a source
    // is called: the sum was 2 + 2 = 4 and stays 4.
    EXPECT_EQ(locale.GetConversionTable(latin1, latin1, 1, 1), nullptr);
    EXPECT_EQ(locale.GetConversionTable(cs("UTF-8"), latin1, 1, 1), nullptr);
    EXPECT_EQ(locale.GetConversionTable(latin1, cs("Shift_JIS"), 1, 1), nullptr);
    EXPECT_EQ(locale.GetConversionTable(nullptr, latin1, 1, 1), nullptr);
    EXPECT_EQ(locale.GetConversionTable(latin1, nullptr, 1, 1), nullptr);
    EXPECT_EQ(FakeSources::file_calls + FakeSources::icu_calls, asked);
}

// Builds sixteen pairs, two targets by eight sources, then asks for them again in the same order.
// A lookup that trusted the bucket without comparing both rows would return another pair's table.
TEST(LocaleObject, PairsSharingABucketKeepTheirOwnTables) {
    FakeSources sources;
    FakeSources::icu_all = true;
    UTLocale locale;
    // Targets 1 and 33 share a bucket; every source below meets both.
    const CharsetInfo* targets[] = {UTLocale::GetCharsetInfoFromID(1), UTLocale::GetCharsetInfoFromID(33)};
    const int sources_ids[] = {0, 2, 3, 4, 5, 11, 12, 47};
    std::vector<const unsigned char*> first;
    for (const CharsetInfo* target : targets)
        for (int s : sources_ids)
            first.push_back(locale.GetConversionTable(target, UTLocale::GetCharsetInfoFromID(s), 0, 0));
    int calls = FakeSources::icu_calls;
    size_t k = 0;
    for (const CharsetInfo* target : targets)
        for (int s : sources_ids) {
            const CharsetInfo* source = UTLocale::GetCharsetInfoFromID(s);
            const unsigned char* t = locale.GetConversionTable(target, source, 0, 0);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t, first[k++]);
            // The pattern ties the table to its pair: source 2 gives 0x94 here for target 1 and,
            // from 5 + 14 + 33 = 52, 0xB4 for target 33.
            EXPECT_EQ(t[0x80 + 5], FakeSources::pattern(target, source, 5)) << s << "->" << target->id();
        }
    EXPECT_EQ(FakeSources::icu_calls, calls);
    // Guards the premise of the test: with the source held at null, equal hashes show that the two
    // targets collide. Should the hash change, this fails instead of the collisions quietly
    // vanishing.
    EXPECT_EQ(UTLocale::conversion_table_hash(nullptr, targets[0]),
              UTLocale::conversion_table_hash(nullptr, targets[1]));
}

TEST(LocaleObject, ConversionTableOutOfMemoryIsNotRemembered) {
    FakeSources sources;
    FakeSources::icu_all = true;
    UTLocale locale;
    const CharsetInfo* a = cs("ISO-8859-1");
    const CharsetInfo* b = cs("windows-1252");
    // With skip 0 the first allocation fails; with skip 1 the first succeeds and the second fails.
    // Neither may leave an entry behind, or the plain request after the loop would find it.
    for (int skip = 0; skip < 2; ++skip) {  // the record, then its table
        testkit::HeapFault fault(skip);
        EXPECT_EQ(locale.GetConversionTable(b, a, 0, 0), nullptr);
    }
    int calls = FakeSources::icu_calls;
    EXPECT_NE(locale.GetConversionTable(b, a, 0, 0), nullptr);
    EXPECT_EQ(FakeSources::icu_calls, calls + 1);
}

TEST(LocaleObject, FiniReleasesAndInitStartsAfresh) {
    FakeSources sources;
    FakeSources::icu_all = true;
    {
        UTLocale locale;
        EXPECT_EQ(FakeSources::created, 1);
        EXPECT_NE(locale.icu(), nullptr);
        ASSERT_NE(locale.GetConversionTable(cs("windows-1252"), cs("ISO-8859-1"), 0, 0), nullptr);
        ASSERT_NE(locale.FindOrLoadSBCSToUTF16(cs("ISO-8859-1")), nullptr);
        // Leaves a remembered answer of no map next to a real map, so fini has both kinds to
        // clear.
        EXPECT_EQ(locale.FindOrLoadSBCSToUTF16(cs("UTF-8")), nullptr);
        locale.fini();
        EXPECT_EQ(FakeSources::destroyed, 1);
        EXPECT_EQ(locale.icu(), nullptr);
        locale.init();
        EXPECT_EQ(FakeSources::created, 2);
        int calls = FakeSources::icu_calls;
        ASSERT_NE(locale.GetConversionTable(cs("windows-1252"), cs("ISO-8859-1"), 0, 0), nullptr);
        // The rise by one shows that fini dropped the cached table. Comparing addresses would
        // prove nothing, as new memory may sit where the old table was.
        EXPECT_EQ(FakeSources::icu_calls, calls + 1);
        ASSERT_NE(locale.FindOrLoadSBCSToUTF16(cs("ISO-8859-1")), nullptr);
    }
    EXPECT_EQ(FakeSources::destroyed, 2);  // the destructor's fini
}

// Eight threads ask for the same four tables and maps. ICU calls are not checked: the test allows
// racing threads to generate a table twice, but requires that they end up with one pointer.
TEST(LocaleObject, ConcurrentFirstCallsShareOneTable) {
    FakeSources sources;
    FakeSources::icu_all = true;
    UTLocale locale;
    const CharsetInfo* targets[] = {cs("windows-1252"), cs("ISO-8859-2"), cs("KOI8-R"), cs("IBM850")};
    constexpr int kThreads = 8;
    const unsigned char* tables[kThreads][4];
    const uint16_t* maps[kThreads][4];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // t is captured by value because the outer loop goes on changing it. Each thread
            // writes its own row of the arrays, so the writes need no lock.
            for (int i = 0; i < 4; ++i) {
                tables[t][i] = locale.GetConversionTable(targets[i], cs("ISO-8859-1"), 0, 0);
                maps[t][i] = locale.FindOrLoadSBCSToUTF16(targets[i]);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < 4; ++i) {
            ASSERT_NE(tables[t][i], nullptr);
            EXPECT_EQ(tables[t][i], tables[0][i]);
            ASSERT_NE(maps[t][i], nullptr);
            EXPECT_EQ(maps[t][i], maps[0][i]);
        }
}

TEST(LocaleObject, IcuSupport) {
    {
        // The shim is nowhere to be found.
        testkit::ScopedEnv no_path("LD_LIBRARY_PATH", nullptr);
        testkit::ScopedEnv no_root("KXDIR17", nullptr);
        UTLocale locale;
        EXPECT_FALSE(locale.ICUIsSupported());
        EXPECT_FALSE(locale.ICUVersionMismatch());
    }
    struct {
        bool mismatch;
        int dataset;
        bool supported;
    } cases[] = {{false, 2, true}, {false, 1, false}, {false, 0, false}, {true, 2, false}};
    // Support takes both a matching version and the data-set answer 2: the answers 0 and 1 fail,
    // and so does 2 with a mismatch.
    for (const auto& c : cases) {
        FakeSources sources;
        FakeSources::mismatch = c.mismatch;
        FakeSources::dataset = c.dataset;
        UTLocale locale;
        EXPECT_EQ(locale.ICUIsSupported(), c.supported) << c.mismatch << " " << c.dataset;
        EXPECT_EQ(locale.ICUVersionMismatch(), c.mismatch);
    }
}

// Reads the object built when the library was loaded, under whatever environment the process had,
// so the detected rows are checked for presence alone.
TEST(LocaleObject, ProcessWideObjectIsBuilt) {
    EXPECT_NE(Locale.os_charset(), nullptr);
    EXPECT_NE(Locale.os_language(), nullptr);
    EXPECT_EQ(Locale.utf16le()->id(), CSID_UTF16LE);
}

}  // namespace
