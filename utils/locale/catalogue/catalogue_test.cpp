/*
 * Checks the static tables of character sets, languages and collations, then the lookups built on
 * them, and last the collation rows built at run time from records. Most tests hold a local array
 * of cases and run one loop over it, with a trace that names the failing case. Lookups hand back
 * row pointers, which small helpers turn into ids or labels, so that a missing row has a value to
 * compare and a mismatch prints readably. Where several rows could answer, the lookup is also
 * compared with a plain walk over the rows in id order. The shape tests come first because the
 * later ones lean on what they establish, such as id order and list terminators.
 */
#include "utils/locale/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "testkit/heap_fault.h"
#include "utils/locale/catalogue/custom_collation_info.h"
#include "utils/ut_exit.h"

namespace {

// Stands for "no row" in the expected columns. Ids start at 0, so -1 cannot clash with a real one.
constexpr int kNone = -1;

// The cast turns kNone into ~0u, an id without a row, so the result is null for it as well as for
// 26. Many callers use the result unchecked, so their cases must name ids that exist.
const CharsetInfo* cs_by_id(int id) {
    return UTLocale::GetCharsetInfoFromID(static_cast<unsigned>(id));
}
// Maps a null row to kNone, so found and missing rows can share one integer column.
int id_of(const CharsetInfo* cs) {
    return cs == nullptr ? kNone : static_cast<int>(cs->id());
}
// The text for null must stay the same as the one DefaultForCharsetAndLanguage puts in for a case
// without a label.
const char* label_of(const CollationInfo* c) {
    return c == nullptr ? "(none)" : c->_label;
}

// The lookup as the rows define it: scan in id order, first row whose list matches.
const CharsetInfo* scan_for_label(const char* label, unsigned kinds) {
    // Depends on the array standing in id order, which CountsAndIds checks. It is slow but has no
    // index to go wrong, so it serves as the reference for GetCharsetInfoFromLabel.
    for (const CharsetInfo& cs : UTLocale::_charset_info)
        if (cs.match_label(label, kinds)) return &cs;
    return nullptr;
}

// The range is written out instead of using toupper, so the result does not depend on the C locale
// and bytes above 0x7F stay as they are. In ASCII 'a' is 97 and 'A' is 65, hence the 32.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}
// The uniqueness checks use this too, because collation and language lookups ignore case: two
// names differing only in case would be one name to them.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}
// The label with its separators dropped and blanks, '-' and '_' put back between characters.
std::string respaced(const std::string& s) {
    static const char kSeparators[] = {' ', '-', '_'};
    // Starting with two blanks tests leading separators as well. With "utf-8" the '-' is dropped
    // and the result is "  u t-f_8 ".
    std::string out = "  ";
    int k = 0;
    for (char c : s) {
        if (c == ' ' || c == '-' || c == '_') continue;
        out += c;
        // k counts the characters kept, so the three separators take turns and a label of three or
        // more characters meets all of them.
        out += kSeparators[k++ % 3];
    }
    return out;
}

// ---- Table shape ---------------------------------------------------------------------------

TEST(CatalogueTables, CountsAndIds) {
    // Ids run from 0 to 57 with one gap at 26, which gives 57 rows. Adding a row means changing
    // these totals as well as the id rule below.
    EXPECT_EQ(UTLocale::num_charsets(), 57);
    EXPECT_EQ(UTLocale::num_oty_collations(), 70);
    int single_byte = 0;
    for (int r = 0; r < UTLocale::kNumCharsets; ++r) {
        const CharsetInfo& cs = UTLocale::_charset_info[r];
        SCOPED_TRACE(cs.primary_label());
        // Rows stand in id order, 26 absent.
        EXPECT_EQ(static_cast<int>(cs.id()), r < 26 ? r : r + 1);
        // Compares addresses, so the lookup has to return the table row itself and not a copy.
        // Other tests and the collation rows rely on comparing row pointers.
        EXPECT_EQ(UTLocale::GetCharsetInfoFromID(cs.id()), &cs);
        bool utf16 = cs.id() == CSID_UTF16LE || cs.id() == CSID_UTF16BE;
        EXPECT_EQ(cs._unit_width, utf16 ? 2 : 1);
        // A single-byte set needs a table for its upper 128 bytes, and a multi-byte set must not
        // have one. Code may therefore test either the pointer or _max_bytes.
        EXPECT_EQ(cs._to_utf16_upper128 != nullptr, cs._max_bytes == 1);
        // The packed order is indexed by single bytes, and the two sets with 16-bit units are the
        // ones without it. Code that reads _packed_collation has to allow for null there.
        EXPECT_EQ(cs._packed_collation == nullptr, utf16);
        EXPECT_GE(cs._subst_length, 1);
        EXPECT_LE(cs._subst_length, 3);
        // The bool adds 0 or 1 to the count.
        single_byte += cs.is_single_byte();
    }
    EXPECT_EQ(single_byte, 41);
    // The gap, the first id past the end, and the largest unsigned value. The last would become -1
    // if it were treated as signed and could slip under an upper bound check.
    EXPECT_EQ(UTLocale::GetCharsetInfoFromID(26), nullptr);
    EXPECT_EQ(UTLocale::GetCharsetInfoFromID(58), nullptr);
    EXPECT_EQ(UTLocale::GetCharsetInfoFromID(~0u), nullptr);
}

// Pins a sample of rows field by field. UTF-8 and CESU-8 share both numbers, so neither number
// identifies a row by itself; a code page of -1 means the set has none.
TEST(CatalogueTables, CharsetRows) {
    struct Case {
        int id;
        const char* primary;
        int norvak;
        int codepage;
        int unit, max;
        const char* substitute;
    };
    const Case cases[] = {
        {0, "ANSI_X3.4-1968", 0, 20127, 1, 1, "\x1A"},
        {6, "Windows-31J", 932, 932, 1, 2, "\xFC\xFC"},
        {8, "Extended_UNIX_Code_Packed_Format_for_Japanese", 7, 51932, 1, 3, "\xF4\xFE"},
        {10, "EUC-TW", 9, -1, 1, 2, "\xFD\xFE"},
        {24, "Big5-HKSCS", 47, 950, 1, 2, "\xA1\x48"},
        {27, "EUC-KR", 36, 51949, 1, 2, "\xAF\xFE"},
        {41, "GB18030", 48, 54936, 1, 4, "\x1A"},
        {47, "windows-1252", 1252, 1252, 1, 1, "\x1A"},
        {51, "windows-1256", 1256, 1256, 1, 1, "\x3F"},
        {54, "UTF-8", -4, 65001, 1, 4, "\xEF\xBF\xBD"},
        {55, "UTF-16LE", -1, -1, 2, 2, "\xFD\xFF"},
        {56, "UTF-16BE", -1, -1, 2, 2, "\xFF\xFD"},
        {57, "CESU-8", -4, 65001, 1, 4, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primary);
        const CharsetInfo* cs = cs_by_id(c.id);
        ASSERT_NE(cs, nullptr);
        EXPECT_STREQ(cs->primary_label(), c.primary);
        EXPECT_EQ(cs->_norvak_id, c.norvak);
        EXPECT_EQ(cs->_ms_codepage, c.codepage);
        EXPECT_EQ(cs->_unit_width, c.unit);
        EXPECT_EQ(cs->_max_bytes, c.max);
        // This must be an ASSERT: the memcmp below reads _subst_length bytes from the literal and
        // would run past it if the lengths differed. strlen is enough here because no substitute
        // in the cases contains a zero byte.
        ASSERT_EQ(cs->_subst_length, strlen(c.substitute));
        EXPECT_EQ(memcmp(cs->_subst, c.substitute, cs->_subst_length), 0);
    }
}

TEST(CatalogueTables, LabelListsAreConsistent) {
    // Pairs each preferred-label member with the kind bit its entry must carry, so that one loop
    // can check the six members.
    const std::pair<const a_charset_label * CharsetInfo::*, unsigned> preferred[] = {
        {&CharsetInfo::_primary, CSLABEL_PRIMARY},     {&CharsetInfo::_preferred_iana, CSLABEL_IANA},
        {&CharsetInfo::_preferred_mime, CSLABEL_MIME}, {&CharsetInfo::_preferred_icu, CSLABEL_ICU},
        {&CharsetInfo::_preferred_java, CSLABEL_JAVA}, {&CharsetInfo::_preferred_legacy, CSLABEL_LEGACY},
    };
    size_t total = 0;
    for (const CharsetInfo& cs : UTLocale::_charset_info) {
        SCOPED_TRACE(cs.primary_label());
        int n = 0;
        // A label list has no stored length and ends at the entry whose label is null. After the
        // loop n is the number of real entries, which the range check below uses.
        while (cs._cslabels[n].label != nullptr) {
            EXPECT_NE(cs._cslabels[n].label[0], '\0');
            EXPECT_NE(cs._cslabels[n].kinds, 0u);
            ++n;
        }
        EXPECT_GT(n, 0);
        total += static_cast<size_t>(n);
        // Each preferred label is an entry of the row's own list and carries its kind.
        ASSERT_NE(cs._primary, nullptr);
        for (const auto& p : preferred) {
            const a_charset_label* l = cs.*(p.first);
            // Only the primary label is required. The others may be null, and safe_label then
            // falls back to the primary.
            if (l == nullptr) continue;
            // Tests the pointer and not the text: an equal string in another row's list would not
            // do, because its kinds belong to that other row.
            EXPECT_TRUE(l >= cs._cslabels && l < cs._cslabels + n) << p.second;
            EXPECT_NE(l->kinds & p.second, 0u) << l->label;
        }
    }
    // Pins the number of labels over the whole table, so an alias dropped or added by accident
    // shows up even when the row stays consistent in itself.
    EXPECT_EQ(total, 434u);
}

TEST(CatalogueTables, CollationsAndLanguagesAreConsistent) {
    std::set<std::string> labels;
    for (const CollationInfo& c : UTLocale::_collation_info) {
        SCOPED_TRACE(c._label);
        // insert reports false in second when the lower-cased label is already there. Since the
        // label lookup ignores case, a second row with that label could never be found by name.
        EXPECT_TRUE(labels.insert(lower_ascii(c._label)).second) << "duplicate label";
        bool uca = strcmp(c._label, "UCA") == 0;
        EXPECT_EQ(c._kind, uca ? COLLATION_KIND_ICU : COLLATION_KIND_LEGACY);
        // UCA is the row without a character set, so code that walks the collations has to check
        // _charset before using it.
        EXPECT_EQ(c._charset == nullptr, uca);
        if (c._charset != nullptr) {
            EXPECT_EQ(UTLocale::GetCharsetInfoFromID(c._charset->id()), c._charset);
        }
        // The rows UCA and C have null sort order names, not empty ones.
        bool unnamed = uca || strcmp(c._label, "C") == 0;
        EXPECT_EQ(c._cs_sort_order == nullptr, unnamed);
        EXPECT_EQ(c._ci_sort_order == nullptr, unnamed);
        EXPECT_LE(c._group, 1);
        EXPECT_EQ(c._custom, 0);
        // Bit n of the mask stands for the language with id n. The shift removes the bits of real
        // languages, and whatever is left would name a language that has no row.
        EXPECT_EQ(c._lang_mask >> UTLocale::kNumLanguages, 0u);
        // The defaults must be a subset of the languages served. For example, defaults 0b110 with
        // languages 0b011 leave 0b100 and fail.
        EXPECT_EQ(c._default_for_mask & ~c._lang_mask, 0u) << "default for a language it does not serve";
        EXPECT_NE(c._description_number, 0u);
        EXPECT_EQ(UTLocale::GetCollationInfoFromLabel(c._label), &c);
    }
    // Each charset has at most one default collation per language.
    for (const CharsetInfo& cs : UTLocale::_charset_info) {
        // Collects the languages that already have a default in this set. If seen is 0b101 and the
        // next row has 0b100, the overlap is not zero: two rows claim language 2, and the answer
        // would depend on row order.
        uint32_t seen = 0;
        for (const CollationInfo& c : UTLocale::_collation_info) {
            if (c._charset != &cs) continue;
            EXPECT_EQ(seen & c._default_for_mask, 0u) << cs.primary_label() << " " << c._label;
            seen |= c._default_for_mask;
        }
    }

    // One set holds the long, alternative and short names of all languages together. The lookup
    // accepts any of the three, so a short label may not equal another language's name either.
    std::set<std::string> names;
    for (int id = 0; id < UTLocale::kNumLanguages; ++id) {
        const LanguageInfo& lang = UTLocale::_language_info[id];
        SCOPED_TRACE(lang._long_name);
        // The id equals the position in the array, which lets the loop index the rows by id.
        EXPECT_EQ(lang.id(), static_cast<OTY_LID>(id));
        EXPECT_EQ(lang._platform_lid, -1);
        EXPECT_EQ(strlen(lang._label), 2u);
        // A language may lack one of its names, and a null must not reach lower_ascii, which
        // builds a std::string from it.
        for (const char* n : {lang._long_name, lang._alt_name, lang._label})
            if (n != nullptr) {
                EXPECT_TRUE(names.insert(lower_ascii(n)).second) << n;
            }
    }
    // The array has one more element than there are languages, with null names. It is a valid
    // address but not a language, and later tests pass it in to see it refused.
    const LanguageInfo& end = UTLocale::_language_info[UTLocale::kNumLanguages];
    EXPECT_EQ(end._long_name, nullptr);
    EXPECT_EQ(end._alt_name, nullptr);
    EXPECT_EQ(end._label, nullptr);
}

// ---- Character-set labels ------------------------------------------------------------------

TEST(CharsetLabels, EqualIgnoresCaseBlanksDashesUnderscores) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Null equals nothing, not even another null, while a label made only of separators equals the
    // empty one. A tab or a dot counts as an ordinary character, so it makes labels differ.
    const Case cases[] = {
        {"UTF-8", "utf8", true},         {"ISO8859-1", "ISO-8859-1", true},
        {" u t f - 8 ", "UTF__8", true}, {"--", "", true},
        {"UTF-8", "UTF-16", false},      {"utf8x", "utf8", false},
        {"utf8", "utf8x", false},        {"UTF.8", "UTF8", false},
        {"\xC9", "\xE9", false},  // only ASCII letters fold
        {"utf\t8", "utf8", false},       {nullptr, "utf8", false},
        {"utf8", nullptr, false},        {nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equal_charset_labels(c.a, c.b), c.equal)
            << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
        // The comparison must give the same answer with its arguments swapped, which matters most
        // when one label is a prefix of the other, as with "utf8x" and "utf8".
        EXPECT_EQ(equal_charset_labels(c.b, c.a), c.equal);
    }
}

// The kinds argument filters the aliases, so it can change which row is found and not just whether
// one is. "sjis" gives set 6 under any kind, but 7 when only legacy names count.
TEST(CharsetLabels, Lookups) {
    struct Case {
        const char* label;
        unsigned kinds;
        int id;
    };
    // A label with nothing left once its separators are dropped finds no row, although
    // equal_charset_labels would call it equal to "". A kinds value of 0 shares no bit with any
    // entry and finds nothing either.
    const Case cases[] = {
        {"utf8", CSLABEL_ANY, 54},
        {"UTF-8", CSLABEL_ANY, 54},
        {"uTf-8", CSLABEL_ANY, 54},
        {"   utf8", CSLABEL_ANY, 54},
        {"u t-f_8", CSLABEL_ANY, 54},
        {"_-UTF8", CSLABEL_ANY, 54},
        {"ISO8859-1", CSLABEL_ANY, 1},
        {"sjis", CSLABEL_ANY, 6},  // Windows-31J lists it as an ICU alias
        {"sjis", CSLABEL_LEGACY, 7},
        {"iso_1", CSLABEL_IANA, kNone},  // a legacy name only
        {"iso_1", CSLABEL_ANY, 1},
        {"iso_1", CSLABEL_LEGACY, 1},
        {"TIS-620", CSLABEL_ANY, 23},
        {"TIS-620", CSLABEL_WINDOWS, 40},
        {"cp874", CSLABEL_LEGACY, 40},
        {"cp950", CSLABEL_ANY, 25},
        {"UTF-16", CSLABEL_ANY, 55},
        {"UTF-16PE", CSLABEL_ANY, 55},
        {"UTF-16OE", CSLABEL_ANY, 56},
        {"UTF-16OE", CSLABEL_IANA, kNone},
        {"eucjis", CSLABEL_LEGACY, 8},
        {"extended_unix_code_packed_format_for_japanese", CSLABEL_IANA, 8},
        {"koi8", CSLABEL_JAVA, 22},
        {"ibm-9400", CSLABEL_IBM, 57},
        {"windows-1252", CSLABEL_PRIMARY, 47},
        {"cp1252", CSLABEL_PRIMARY, kNone},
        {"utf8", 0, kNone},
        {nullptr, CSLABEL_ANY, kNone},
        {"", CSLABEL_ANY, kNone},
        {"    ", CSLABEL_ANY, kNone},
        {"-_- ", CSLABEL_ANY, kNone},
        {"none", CSLABEL_ANY, kNone},
        {"utf9", CSLABEL_ANY, kNone},
        {"utf8\xC3\xA9", CSLABEL_ANY, kNone},
        {"Extended_UNIX_Code_Packed_Format_for_Japanese_and_then_some_more", CSLABEL_ANY, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.label ? c.label : "null") << " kinds " << c.kinds);
        EXPECT_EQ(id_of(UTLocale::GetCharsetInfoFromLabel(c.label, c.kinds)), c.id);
        // The same expectation is put to the scan. If both lines fail, the rows or the expectation
        // are off; if only the first fails, the index disagrees with the rows.
        EXPECT_EQ(id_of(scan_for_label(c.label, c.kinds)), c.id);
    }
}

// Every label finds its own row under its own kinds, in any spelling, unless an earlier row
// holds the same label under a shared kind; the index agrees with a scan of the rows.
TEST(CharsetLabels, EveryAliasResolvesToItsSet) {
    struct Shadowed {
        const char* label;
        int row_id;
        int found_id;
    };
    // Labels that two rows hold under a shared kind. Row 44 lists "950", but row 25 comes earlier
    // and lists it too, so the lookup gives 25.
    const Shadowed shadowed[] = {
        {"ibm-943_P15A-2003", 7, 6},
        {"950", 44, 25},
        {"cp950", 44, 25},
    };
    int shadowed_seen = 0;
    // The ten one-bit masks from 1 to 512, then all kinds together. A new kind bit needs an entry
    // here to be covered.
    const unsigned single_kinds[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, CSLABEL_ANY};
    for (const CharsetInfo& cs : UTLocale::_charset_info) {
        for (const a_charset_label* l = cs._cslabels; l->label != nullptr; ++l) {
            SCOPED_TRACE(testing::Message() << cs.primary_label() << ": " << l->label);
            int expected = static_cast<int>(cs.id());
            for (const Shadowed& s : shadowed)
                if (strcmp(s.label, l->label) == 0 && s.row_id == expected) {
                    expected = s.found_id;
                    ++shadowed_seen;
                }
            // As listed, in upper case, in lower case, and with other separators. All four must
            // lead to the same row.
            const std::string spellings[] = {l->label, upper_ascii(l->label), lower_ascii(l->label),
                                             respaced(l->label)};
            for (const std::string& s : spellings) {
                EXPECT_EQ(id_of(UTLocale::GetCharsetInfoFromLabel(s.c_str(), l->kinds)), expected) << s;
                // Asked directly, a row still matches its own label even when an earlier row wins
                // the lookup. Shadowing comes from row order, not from the match.
                EXPECT_TRUE(cs.match_label(s.c_str(), l->kinds)) << s;
            }
            // Here the label is also tried under kinds it does not have. The scan then gives null
            // or another row, and the index must give the very same pointer.
            for (unsigned k : single_kinds)
                EXPECT_EQ(UTLocale::GetCharsetInfoFromLabel(l->label, k), scan_for_label(l->label, k)) << k;
        }
    }
    // Each exception above must have been met exactly once. If a label leaves its row, the count
    // falls short and points to an entry that is no longer needed.
    EXPECT_EQ(shadowed_seen, 3);
}

TEST(CharsetLabels, MatchLabel) {
    const CharsetInfo* utf8 = cs_by_id(54);
    // match_label accepts separators at the front, and do_match_label does not. A caller of the
    // latter has to strip them first.
    EXPECT_TRUE(utf8->match_label("  -utf8", CSLABEL_ANY));
    EXPECT_FALSE(utf8->do_match_label("  -utf8", CSLABEL_ANY));  // leading separators are not skipped here
    // Case and separators after the first character are still ignored here.
    EXPECT_TRUE(utf8->do_match_label("Utf_8", CSLABEL_LEGACY));
    // The alias is in the list, but not as an IANA name; the next line finds it under ICU.
    EXPECT_FALSE(utf8->match_label("cp1208", CSLABEL_IANA));
    EXPECT_TRUE(utf8->match_label("cp1208", CSLABEL_ICU));
    EXPECT_FALSE(utf8->match_label(nullptr, CSLABEL_ANY));
    EXPECT_FALSE(utf8->do_match_label(nullptr, CSLABEL_ANY));
}

// safe_label gives a usable string in each of these cases: the preferred label of the kind, else
// the primary label, else "unknown" for a null set.
TEST(CharsetLabels, SafeLabel) {
    struct Case {
        int id;
        unsigned kind;
        const char* label;
    };
    const Case cases[] = {
        {kNone, CSLABEL_IANA, "unknown"},
        {0, CSLABEL_IANA, "ANSI_X3.4-1968"},
        {0, CSLABEL_MIME, "US-ASCII"},
        {0, CSLABEL_JAVA, "ASCII"},
        {0, CSLABEL_LEGACY, "ANSI_X3.4-1968"},   // none of the kind: the primary
        {0, CSLABEL_WINDOWS, "ANSI_X3.4-1968"},  // no preferred label for the kind
        {2, CSLABEL_LEGACY, "cp850"},
        {2, CSLABEL_ICU, "ibm-850_P100-1995"},
        {6, CSLABEL_JAVA, "cp943c"},
        {10, CSLABEL_IANA, "EUC-TW"},
        {10, CSLABEL_MIME, "x-euc-tw"},
        {54, CSLABEL_LEGACY, "utf8"},
        {55, CSLABEL_LEGACY, "utf16"},
        {56, CSLABEL_LEGACY, "UTF-16BE"},
    };
    for (const Case& c : cases) {
        const CharsetInfo* cs = c.id == kNone ? nullptr : cs_by_id(c.id);
        EXPECT_STREQ(CharsetInfo::safe_label(cs, c.kind), c.label) << c.id << " kind " << c.kind;
    }
}

TEST(CharsetLabels, UnknownAndExplicitEndianLabels) {
    struct Case {
        const char* label;
        bool acceptable_unknown;
        bool utf16_explicit;
    };
    // Null is an acceptable way to say "unknown", but the empty string is not. The explicit-endian
    // test ignores case and separators, and it refuses plain "UTF-16", which does not name a byte
    // order.
    const Case cases[] = {
        {nullptr, true, false},       {"none", true, false},      {"NULL", true, false},
        {"Unspecified", true, false}, {"UNKNOWN", true, false},   {"", false, false},
        {"unknown2", false, false},   {"utf8", false, false},     {"UTF-16BE", false, true},
        {"utf16le", false, true},     {"UTF_16_PE", false, true}, {"utf-16oe", false, true},
        {"UTF-16", false, false},     {"UTF-32LE", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label ? c.label : "null");
        EXPECT_EQ(UTLocale::isAcceptableUnknownCharsetLabel(c.label), c.acceptable_unknown);
        EXPECT_EQ(CharsetInfo::is_UTF16_explicit_endian_label(c.label), c.utf16_explicit);
    }
}

// ---- Numeric lookups -----------------------------------------------------------------------

TEST(CharsetNumbers, CodePagesAndNorvakIds) {
    // Each value is looked up in both number spaces, because the same number can mean different
    // sets. 950 as a code page gives row 24, the first of several, while as a Norvak id it gives
    // row 44.
    struct Case {
        int value;
        int by_codepage;
        int by_norvak;
    };
    const Case cases[] = {
        {932, 6, 6},         // code page: Windows-31J before Shift_JIS
        {950, 24, 44},       // Big5-HKSCS, then Big5, then IBM950
        {874, 23, 40},       // TIS-620 before windows-874-2000
        {65001, 54, kNone},  // UTF-8 before CESU-8
        {20127, 0, kNone},  {1252, 47, 47},        {6, kNone, 7}, {48, kNone, 41},
        {0, kNone, 0},      {-1, 4, 55},  // no code page: hp-roman8 comes first; Norvak -1: UTF-16LE
        {-4, kNone, 54},    {12345, kNone, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(id_of(UTLocale::GetCharsetInfoFromMicrosoftCID(c.value)), c.by_codepage);
        EXPECT_EQ(id_of(UTLocale::GetCharsetInfoFromNorvakCID(c.value)), c.by_norvak);
    }
    // Every row's numbers find the first row in id order that has them.
    for (const CharsetInfo& cs : UTLocale::_charset_info) {
        // Null means not found yet, so only the first match in id order is kept. Rows with -1 take
        // part like the others: the lookups treat it as an ordinary number and do not refuse it.
        const CharsetInfo* first_cp = nullptr;
        const CharsetInfo* first_nv = nullptr;
        for (const CharsetInfo& o : UTLocale::_charset_info) {
            if (!first_cp && o._ms_codepage == cs._ms_codepage) first_cp = &o;
            if (!first_nv && o._norvak_id == cs._norvak_id) first_nv = &o;
        }
        EXPECT_EQ(UTLocale::GetCharsetInfoFromMicrosoftCID(cs._ms_codepage), first_cp) << cs.primary_label();
        EXPECT_EQ(UTLocale::GetCharsetInfoFromNorvakCID(cs._norvak_id), first_nv) << cs.primary_label();
    }
}

// ---- Byte-order marks ----------------------------------------------------------------------

TEST(ByteOrderMarks, PerCharsetAndInBuffers) {
    struct BomCase {
        int id;
        const char* bom;
    };
    const BomCase boms[] = {
        {54, "\xEF\xBB\xBF"}, {55, "\xFF\xFE"}, {56, "\xFE\xFF"}, {57, ""}, {0, ""}, {41, ""}};
    for (const BomCase& c : boms) {
        // Starts at a value no byte-order mark has, so a get_BOM that left the length unset would
        // fail the next check.
        size_t n = 99;
        const unsigned char* bom = cs_by_id(c.id)->get_BOM(&n);
        // Stops the test before memcmp could read beyond the expected literal. strlen gives the
        // full length because none of these marks contains a zero byte.
        ASSERT_EQ(n, strlen(c.bom)) << c.id;
        if (n == 0) {
            EXPECT_EQ(bom, nullptr);
        } else
            EXPECT_EQ(memcmp(bom, c.bom, n), 0);
    }

    struct LengthCase {
        const char* bytes;
        size_t length;
        size_t bom;
    };
    // Lengths are given because one input contains a zero byte, and a mark cut short, such as the
    // first two of three bytes, counts as none. The literal ending in "abc" is split because a, b
    // and c are hex digits and would otherwise become part of the \xBF escape. A null buffer gives
    // 0 whatever its length.
    const LengthCase lengths[] = {
        {"\xEF\xBB", 2, 0},
        {"\xEF\xBB\xBF", 3, 3},
        {"\xEF\xBB\xBF"
         "abc",
         6, 3},
        {"\xFE\xFF\x00", 3, 2},
        {"\xFF\xFE", 2, 2},
        {"\xFF", 1, 0},
        {"\xEF\xBB\xBE", 3, 0},
        {"ab", 2, 0},
        {"", 0, 0},
        {nullptr, 5, 0},
    };
    for (const LengthCase& c : lengths)
        EXPECT_EQ(CharsetInfo::get_BOM_length(c.bytes, c.length), c.bom) << c.length;
}

// ---- Character data ------------------------------------------------------------------------

TEST(CharsetData, UpperHalves) {
    struct Case {
        int id;
        int byte;
        uint16_t unit;
    };
    // 0xFFFD marks a byte the set does not define, as for both bytes of set 0. Set 47 instead maps
    // its byte 0x81 to the unit of the same value.
    const Case cases[] = {
        {47, 0x80, 0x20AC}, {47, 0x81, 0x0081}, {47, 0x9F, 0x0178}, {4, 0xFF, 0xFFFD},  {0, 0x80, 0xFFFD},
        {0, 0xFF, 0xFFFD},  {1, 0xE9, 0x00E9},  {3, 0x80, 0x00C7},  {2, 0x82, 0x00E9},  {17, 0xA4, 0x20AC},
        {22, 0xC1, 0x0430}, {46, 0xC0, 0x0410}, {14, 0xC1, 0x0391}, {5, 0x80, 0x00C4},  {50, 0xE0, 0x05D0},
        {38, 0x80, 0x0410}, {11, 0xA1, 0x0104}, {12, 0xB0, 0x0410}, {53, 0x80, 0x20AC}, {23, 0xA1, 0x0E01},
    };
    for (const Case& c : cases) {
        const CharsetInfo* cs = cs_by_id(c.id);
        ASSERT_NE(cs->_to_utf16_upper128, nullptr) << c.id;
        // The table starts at byte 0x80, so the index is the byte minus 0x80: 0x9F is entry 31.
        // Bytes below 0x80 would give a negative index and must be handled before the table is
        // used.
        EXPECT_EQ(cs->_to_utf16_upper128[c.byte - 0x80], c.unit) << cs->primary_label() << " byte " << c.byte;
    }
    // In ISO-8859-1 each byte has the value of its code point, so the whole upper half can be
    // checked by a loop.
    for (int b = 0x80; b < 0x100; ++b) EXPECT_EQ(cs_by_id(1)->_to_utf16_upper128[b - 0x80], b);
    for (const CharsetInfo& cs : UTLocale::_charset_info) {
        if (cs._to_utf16_upper128 == nullptr) continue;
        for (int i = 0; i < 128; ++i) {
            uint16_t u = cs._to_utf16_upper128[i];
            // An entry is a single 16-bit unit. A value from 0xD800 to 0xDFFF is half of a
            // surrogate pair and would be invalid by itself.
            EXPECT_FALSE(u >= 0xD800 && u <= 0xDFFF) << cs.primary_label() << " byte " << (i + 0x80);
        }
    }
}

TEST(CharsetData, PackedOrders) {
    for (const CharsetInfo& cs : UTLocale::_charset_info) {
        const a_packed_collation_order* p = cs._packed_collation;
        if (p == nullptr) continue;
        SCOPED_TRACE(cs.primary_label());
        EXPECT_EQ(p->weight_case[0], 0);
        EXPECT_EQ(p->weight_nocase[0], 0);
        for (int c = 0; c < 256; ++c) {
            // Case-ignoring weights agree across case maps; the maps undo each other.
            EXPECT_EQ(p->weight_nocase[p->lower[c]], p->weight_nocase[c]) << c;
            EXPECT_EQ(p->weight_nocase[p->upper[c]], p->weight_nocase[c]) << c;
            // Only bytes that change case must come back. In set 1, 0xE9 goes up to 0xC9, so
            // lower[0xC9] must be 0xE9. If two bytes shared one upper case form, one of them would
            // fail here.
            if (p->upper[c] != c) {
                EXPECT_EQ(p->lower[p->upper[c]], c) << c;
            }
            if (p->lower[c] != c) {
                EXPECT_EQ(p->upper[p->lower[c]], c) << c;
            }
            // The class byte also holds the number of trailing bytes. In a single-byte set it must
            // be 0, or a reader would take the characters that follow as part of this one.
            if (cs.is_single_byte()) {
                EXPECT_EQ(p->char_class[c] & CHARCLASS_TRAIL_MASK, 0) << c;
            }
        }
        for (int c = 'a'; c <= 'z'; ++c) {
            EXPECT_EQ(p->upper[c], c - 32);
            EXPECT_EQ(p->char_class[c] & CHARCLASS_ALPHA, CHARCLASS_ALPHA);
            // The case-sensitive weights must tell 'a' from 'A', whereas the loop above requires
            // their nocase weights to be equal.
            EXPECT_NE(p->weight_case[c], p->weight_case[c - 32]);
        }
        // Compares the whole class value, so these characters may carry no other class bit and no
        // trailing-byte count.
        EXPECT_EQ(p->char_class[static_cast<int>('5')], CHARCLASS_DIGIT);
        EXPECT_EQ(p->char_class[static_cast<int>(' ')], CHARCLASS_SPACE);
        EXPECT_EQ(p->char_class[static_cast<int>('+')], 0);
    }

    struct Case {
        int id;
        int byte;
        int trail;  // trailing bytes after this lead byte
        bool alpha;
        int upper;  // -1: maps to itself
    };
    // UTF-8 shows the counts growing with the lead byte: 0xC3 has 1 trailing byte, 0xE2 has 2 and
    // 0xF0 has 3. The byte 0x80 only occurs inside a sequence, so it has none and is not a letter.
    // Some letters keep their own value in upper, such as 0xFF in set 1.
    const Case cases[] = {
        {54, 0xC3, 1, true, -1},   {54, 0xE2, 2, true, -1},   {54, 0xF0, 3, true, -1},
        {54, 0x80, 0, false, -1},  {57, 0xE2, 2, true, -1},   {6, 0x81, 1, true, -1},
        {6, 0xA1, 0, false, -1},   {6, 0xB1, 0, true, -1},    {8, 0x8F, 2, true, -1},
        {8, 0x8E, 1, true, -1},    {10, 0x8E, 3, true, -1},   {41, 0x81, 1, true, -1},
        {1, 0xE9, 0, true, 0xC9},  {1, 0xFF, 0, true, -1},    {1, 0xDF, 0, true, -1},
        {47, 0x9A, 0, true, 0x8A}, {49, 0xFD, 0, true, -1},   {49, 0xDD, 0, true, -1},
        {49, 0xFE, 0, true, 0xDE}, {46, 0xE0, 0, true, 0xC0}, {22, 0xC1, 0, true, 0xE1},
        {1, 0xD7, 0, false, -1},
    };
    for (const Case& c : cases) {
        const a_packed_collation_order* p = cs_by_id(c.id)->_packed_collation;
        SCOPED_TRACE(testing::Message() << c.id << " byte " << c.byte);
        EXPECT_EQ(p->char_class[c.byte] & CHARCLASS_TRAIL_MASK, c.trail);
        EXPECT_EQ((p->char_class[c.byte] & CHARCLASS_ALPHA) != 0, c.alpha);
        EXPECT_EQ(p->upper[c.byte], c.upper < 0 ? c.byte : c.upper);
    }
}

// ---- Languages -----------------------------------------------------------------------------

TEST(Languages, Lookups) {
    struct Case {
        const char* text;
        int id;
    };
    // Long, alternative and short names are all accepted in any case, but the text must match in
    // full. Unlike character-set labels, a trailing blank is not dropped, so "en " finds nothing.
    const Case cases[] = {
        {"simpchin", 13},    {"english", 0},  {"en", 0},     {"ENGLISH", 0},   {"EN", 0},
        {"us_english", 0},   {"portugue", 6}, {"Norweg", 9}, {"no", 9},        {"tw", 12},
        {"tradchin", 12},    {"th", 25},      {"", kNone},   {nullptr, kNone}, {"xx", kNone},
        {"englishx", kNone}, {"en ", kNone},
    };
    for (const Case& c : cases) {
        const LanguageInfo* lang = UTLocale::GetLanguageInfoFromLabel(c.text);
        EXPECT_EQ(lang == nullptr ? kNone : static_cast<int>(lang->id()), c.id) << (c.text ? c.text : "null");
    }

    EXPECT_STREQ(UTLocale::GetLanguageInfoFromOtyLID(0)->_long_name, "us_english");
    EXPECT_STREQ(UTLocale::GetLanguageInfoFromOtyLID(25)->_label, "th");
    // 26 is the index of the end row, so the bound has to exclude it although the array element
    // exists.
    EXPECT_EQ(UTLocale::GetLanguageInfoFromOtyLID(26), nullptr);
    EXPECT_EQ(UTLocale::GetLanguageInfoFromOtyLID(static_cast<OTY_LID>(-1)), nullptr);
    // No row carries a platform id; the end row is not a language.
    for (int id : {-1, 0, 1, 1033}) EXPECT_EQ(UTLocale::GetLanguageInfoFromPlatformLID(id), nullptr) << id;

    const LanguageInfo* de = UTLocale::GetLanguageInfoFromOtyLID(OTY_LID_de);
    EXPECT_STREQ(LanguageInfo::safe_label(de, CSLABEL_MIME), "de");
    // The kind picks which name is given: MIME asks for the two-letter label, while IANA gets a
    // full name.
    EXPECT_STREQ(LanguageInfo::safe_label(de, CSLABEL_IANA), "german");
    EXPECT_STREQ(LanguageInfo::safe_label(nullptr, CSLABEL_MIME), "unknown");
    // The pointer is not null here, but the row's names are, and the caller must still get a
    // string.
    EXPECT_STREQ(LanguageInfo::safe_label(&UTLocale::_language_info[UTLocale::kNumLanguages], 0), "unknown");
}

// ---- Collations ----------------------------------------------------------------------------

TEST(Collations, LabelLookups) {
    struct Case {
        const char* text;
        const char* label;  // null: none
        int charset;
        uint32_t description;
    };
    // Case is ignored and the row keeps its own spelling, so "INTERNAL" returns "internal". Blanks
    // and dashes do count here, so a character-set label's loose spelling must not be expected to
    // work.
    const Case cases[] = {
        {"ISO_BINENG", "ISO_BINENG", 1, 13677},
        {"iso_bineng", "ISO_BINENG", 1, 13677},
        {"utf8bin", "UTF8BIN", 54, 17074},
        {"uca", "UCA", kNone, 14721},
        {"c", "C", 0, 14720},
        {"INTERNAL", "internal", 2, 13736},
        {"cesu8bin", "CESU8BIN", 57, 27001},
        {"950zho_hk", "950ZHO_HK", 24, 14370},
        {"1252LATIN1 ", nullptr, 0, 0},
        {"1252-LATIN1", nullptr, 0, 0},
        {"", nullptr, 0, 0},
        {nullptr, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        const CollationInfo* row = UTLocale::GetCollationInfoFromLabel(c.text);
        if (c.label == nullptr) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->_label, c.label);
        EXPECT_EQ(id_of(row->_charset), c.charset);
        EXPECT_EQ(row->_description_number, c.description);
    }
    const CollationInfo* def = UTLocale::GetDefaultCollation();
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->_label, "ISO_BINENG");
}

TEST(Collations, DefaultForCharsetAndLanguage) {
    struct Case {
        int charset;
        int lang;  // kNone: without a language
        const char* label;
    };
    // A language the set has no default for gives null and does not fall back to the set's general
    // answer: set 47 with Japanese finds nothing. Sets 57, 55 and 4 have no default even when no
    // language is given.
    const Case cases[] = {
        {41, OTY_LID_zh, "936ZHO"},  // GB18030 is looked up as GBK
        {41, kNone, "936ZHO"},
        {47, OTY_LID_de, "1252LATIN1"},
        {47, OTY_LID_es, "1252SPA"},
        {47, OTY_LID_ja, nullptr},
        {1, kNone, "ISO1LATIN1"},
        {1, OTY_LID_es, "ISO1LATIN1"},
        {54, OTY_LID_th, "UTF8BIN"},
        {25, OTY_LID_tw, "950ZHO_TW"},
        {24, OTY_LID_tw, "950ZHO_HK"},
        {7, OTY_LID_ja, "SJIS2"},
        {7, kNone, "SJIS2"},
        {45, OTY_LID_pl, "1250POL"},
        {0, kNone, "C"},
        {57, kNone, nullptr},
        {55, kNone, nullptr},
        {4, kNone, nullptr},
        {kNone, OTY_LID_en, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.charset << " / " << c.lang);
        const CharsetInfo* cs = c.charset == kNone ? nullptr : cs_by_id(c.charset);
        // A null language asks for the default of the set as a whole. That differs from the end
        // row of the language table, which is refused below.
        const LanguageInfo* lang = c.lang == kNone ? nullptr : UTLocale::GetLanguageInfoFromOtyLID(c.lang);
        const CollationInfo* row = UTLocale::GetCollationInfoFromCharsetLang(cs, lang);
        EXPECT_STREQ(label_of(row), c.label ? c.label : "(none)");
    }
    // The end row is no language.
    EXPECT_EQ(UTLocale::GetCollationInfoFromCharsetLang(cs_by_id(54),
                                                        &UTLocale::_language_info[UTLocale::kNumLanguages]),
              nullptr);
}

TEST(Collations, LanguagesList) {
    // Taken from a real row that serves languages 18, 17 and 0, so the mask is 0x60001.
    const uint32_t latin2 = UTLocale::GetCollationInfoFromLabel("1250LATIN2")->_lang_mask;
    struct Case {
        uint32_t mask;
        const char* separator;
        size_t size;
        int result;
        const char* text;
    };
    // Languages are written from the highest id down, which puts "en", id 0, last. The size
    // includes the terminator: "hu,cs,en" has 8 characters, so 9 is enough, while 8 gives
    // "hu,cs,e" and result 0. A null separator acts as an empty one, and mask bits above the last
    // language are skipped.
    const Case cases[] = {
        {latin2, ",", 64, 1, "hu,cs,en"},
        {latin2, ", ", 64, 1, "hu, cs, en"},
        {latin2, nullptr, 64, 1, "hucsen"},
        {latin2, ",", 9, 1, "hu,cs,en"},
        {latin2, ",", 8, 0, "hu,cs,e"},
        {latin2, ",", 5, 0, "hu,c"},
        {latin2, ",", 3, 0, "hu"},
        {0, ",", 64, 1, ""},
        {0x3FFFFFFu, "", 64, 1, "thltnltrarheelhucsukruplzhtwfisvnodaitptkojaesdefren"},
        {0xFC000000u | (1u << OTY_LID_fr), ",", 64, 1, "fr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " size " << c.size);
        char buffer[64];
        // Filling the buffer first makes a missing terminator visible, as x characters would
        // follow the text.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(CollationInfo::GetLanguagesList(buffer, c.size, c.separator, c.mask), c.result);
        EXPECT_STREQ(buffer, c.text);
    }
    char untouched = 'x';
    // With size 0 there is no room even for the terminator, so nothing may be written.
    EXPECT_EQ(CollationInfo::GetLanguagesList(&untouched, 0, ",", latin2), 0);
    EXPECT_EQ(untouched, 'x');
    // An empty mask has nothing to cut off, so it counts as complete even with size 0.
    EXPECT_EQ(CollationInfo::GetLanguagesList(&untouched, 0, ",", 0), 1);
}

TEST(Collations, ListingOrder) {
    std::vector<const CollationInfo*> rows;
    for (const CollationInfo& c : UTLocale::_collation_info) rows.push_back(&c);
    // qsort passes pointers to the array elements, and the elements are themselves row pointers.
    // The comparison function therefore takes a pointer to a pointer, which is why &a and &px are
    // passed below.
    qsort(rows.data(), rows.size(), sizeof rows[0], OTYCollationIterator::compare_collations);
    EXPECT_STREQ(rows.front()->_label, "UCA");
    for (size_t i = 1; i < rows.size(); ++i) {
        const CollationInfo* a = rows[i - 1];
        const CollationInfo* b = rows[i];
        // Checks neighbours in the sorted result. A comparison that contradicted itself could
        // leave a pair in the wrong order without qsort reporting it.
        EXPECT_LE(OTYCollationIterator::compare_collations(&a, &b), 0) << a->_label << " " << b->_label;
    }

    // Synthetic rows show the rules one by one.
    struct Case {
        const char* a;
        uint8_t group_a;
        uint8_t kind_a;
        const char* b;
        uint8_t group_b;
        uint8_t kind_b;
        int sign;
    };
    // The rules apply in turn: kind, then group, then leading number, then text. In the first case
    // "ZZZ" wins on kind although its group is higher. By text "1250LATIN2" would come first, but
    // 874 is less than 1250. The last pair has numbers too large for 64 bits, and the final letter
    // must still decide.
    const Case cases[] = {
        {"ZZZ", 1, 'I', "AAA", 0, 'L', -1},                // ICU before legacy
        {"ZZZ", 0, 'L', "AAA", 1, 'L', -1},                // group 0 before group 1
        {"999", 0, 'L', "AAA", 0, 'L', -1},                // digits first
        {"874THAIBIN", 0, 'L', "1250LATIN2", 0, 'L', -1},  // by number, not text
        {"1254TRK", 0, 'L', "1254TRKALT", 0, 'L', -1},
        {"007A", 0, 'L', "7B", 0, 'L', -1},  // same number: text order
        {"abc", 0, 'L', "ABD", 0, 'L', -1},  // case ignored
        {"abc", 0, 'L', "ABC", 0, 'L', 0},
        {"99999999999999999999999A", 0, 'L', "99999999999999999999999B", 0, 'L', -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        // Only label, group and kind differ between x and y, so nothing else can decide the
        // result.
        CollationInfo x(c.a, nullptr, nullptr, nullptr, 0, 0, 1, c.group_a, c.kind_a);
        CollationInfo y(c.b, nullptr, nullptr, nullptr, 0, 0, 1, c.group_b, c.kind_b);
        const CollationInfo* px = &x;
        const CollationInfo* py = &y;
        int r = OTYCollationIterator::compare_collations(&px, &py);
        int back = OTYCollationIterator::compare_collations(&py, &px);
        // Reduces the result to -1, 0 or 1, since a qsort comparison promises only the sign: 7
        // becomes 1 and -3 becomes -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        // Swapping the arguments must reverse the sign. qsort needs this, and without it the order
        // is undefined.
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

// ---- Collation names with tailoring ----------------------------------------------------------

TEST(CollationSpecs, Label) {
    struct Case {
        const char* spec;
        size_t size;
        bool result;
        const char* label;
        int tail;  // offset of the bracket, -1 none
    };
    // The size includes the terminator, so the 10 characters of "1252LATIN1" need 11. When the
    // label is cut the result is false, but the buffer still holds the part that fits and the
    // bracket is still reported, as the last case shows with size 10 and tail 10.
    const Case cases[] = {
        {"1252LATIN1", 33, true, "1252LATIN1", -1},
        {"UCA(CaseSensitivity=Respect)", 33, true, "UCA", 3},
        {"UCA{Locale=de}", 33, true, "UCA", 3},
        {"A{x(y)}", 33, true, "A{x", 3},  // a parenthesis anywhere wins over a brace
        {"(x)", 33, true, "", 0},
        {"", 33, true, "", -1},
        {"1252LATIN1", 5, false, "1252", -1},
        {"1252LATIN1", 11, true, "1252LATIN1", -1},
        {"1252LATIN1(x)", 10, false, "1252LATIN", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        char buffer[33];
        // Starts as neither null nor part of the spec, so a call that leaves tail alone cannot
        // pass for one that found no bracket.
        const char* tail = "unset";
        EXPECT_EQ(UTLocale::GetCollationLabel(c.spec, buffer, c.size, &tail), c.result);
        EXPECT_STREQ(buffer, c.label);
        EXPECT_EQ(tail == nullptr ? -1 : static_cast<int>(tail - c.spec), c.tail);
    }
    char buffer[4] = "abc";
    const char* tail = "unset";
    // A null spec fails but still clears both outputs, so the caller does not go on with old
    // values.
    EXPECT_FALSE(UTLocale::GetCollationLabel(nullptr, buffer, sizeof buffer, &tail));
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(tail, nullptr);
    memcpy(buffer, "abc", 4);
    // With size 0 the buffer must stay as it is, and a caller that does not want the tail may pass
    // null for it.
    EXPECT_FALSE(UTLocale::GetCollationLabel("UCA", buffer, 0, nullptr));
    EXPECT_STREQ(buffer, "abc");
}

TEST(CollationSpecs, TailoringText) {
    struct Case {
        const char* bracket;
        bool ok;
        const char* text;
    };
    // The last character that is not a blank must close the same kind of bracket that opened the
    // text. "( a b )  " loses its two final blanks and gives the five characters " a b ". In
    // "(a)(b)" the last bracket counts, so the inner pair stays in the text. In "(   " only the
    // opening bracket is left, and it cannot close itself.
    const Case cases[] = {
        {"(abc)", true, "abc"},
        {"( a b )  ", true, " a b "},  // the text's own blanks stay
        {"()", true, ""},
        {"() ", true, ""},
        {"{Locale=de}", true, "Locale=de"},
        {"(a)(b)", true, "a)(b"},
        {"(abc", false, nullptr},
        {"{abc)", false, nullptr},
        {"(abc}", false, nullptr},
        {"(abc)x", false, nullptr},
        {"(", false, nullptr},
        {"(   ", false, nullptr},
        {"abc", false, nullptr},
        {"", false, nullptr},
        {nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bracket ? c.bracket : "null");
        const char* text = nullptr;
        size_t length = 0;
        // An ASSERT, because after an unexpected failure text could still be null when the string
        // below is built from it.
        ASSERT_EQ(UTLocale::GetCollationTailoringText(c.bracket, &text, &length), c.ok);
        if (c.ok) {
            // The text has to be read by its length, since the closing bracket may directly follow
            // it.
            EXPECT_EQ(std::string(text, length), c.text);
        }
    }
    // As the label lookup hands it over.
    const char* spec = "1252LATIN1(CaseSensitivity=Respect)  ";
    char label[33];
    const char* tail = nullptr;
    ASSERT_TRUE(UTLocale::GetCollationLabel(spec, label, sizeof label, &tail));
    const char* text = nullptr;
    size_t length = 0;
    // The tail goes in as it came, with the blanks at the end of the spec still on it. Removing
    // them is left to this call.
    ASSERT_TRUE(UTLocale::GetCollationTailoringText(tail, &text, &length));
    EXPECT_EQ(std::string(text, length), "CaseSensitivity=Respect");
}

// ---- Custom collation rows -----------------------------------------------------------------

a_custom_collation_info make_record(const char* label, const char* charset, const char* cs_name,
                                    const char* ci_name, const char* description, uint32_t kind) {
    a_custom_collation_info r;
    // strncpy fills the space left over with zeros, so a text shorter than the bound ends with a
    // terminator.
    strncpy(r.label, label, sizeof r.label - 1);
    strncpy(r.charset_label, charset, sizeof r.charset_label - 1);
    strncpy(r.cs_sort_order, cs_name, sizeof r.cs_sort_order - 1);
    strncpy(r.ci_sort_order, ci_name, sizeof r.ci_sort_order - 1);
    strncpy(r.description, description, sizeof r.description - 1);
    r.kind = kind;
    // A falling order gives byte 0 the weight 255, while the catalogue's own orders give it 0. A
    // row that took its order from the catalogue and not from the record would be noticed.
    for (int i = 0; i < 256; ++i) r.packed.weight_case[i] = static_cast<unsigned char>(255 - i);
    return r;
}

TEST(CustomCollations, BuiltFromRecords) {
    struct Case {
        const char* label;
        const char* charset;
        const char* cs_name;
        const char* ci_name;
        uint32_t kind;
        int want_charset;
        const char* want_cs;
        const char* want_ci;
        const char* want_description;  // own text; null when the row has a base
        uint32_t want_number;
    };
    // The base is the catalogue row with the same label, ignoring case. An empty name takes the
    // base's value, which is null for "C"; without a base it stays an empty string. The record's
    // own character set label is looked up by alias, so "cp1252" gives 47, and an unknown one
    // gives null without failing the row.
    const Case cases[] = {
        // With a base: empty names come from it, as do numbers and masks.
        {"1252LATIN1", "windows-1252", "", "", 'L', 47, "dictionary_iso_1", "nocase_iso_1", nullptr, 13669},
        {"1252latin1", "cp1252", "mine_cs", "", 'L', 47, "mine_cs", "nocase_iso_1", nullptr, 13669},
        {"C", "US-ASCII", "", "", 'L', 0, nullptr, nullptr, nullptr, 14720},
        // Without a base: everything from the record.
        {"MYCOLL", "utf8", "a", "b", 'L', 54, "a", "b", "my description", 0},
        {"MYCOLL", "utf8", "", "", 'L', 54, "", "", "my description", 0},
        {"MYCOLL", "no such set", "a", "b", 'L', kNone, "a", "b", "my description", 0},
        // ICU rows have no charset.
        {"UCA", "utf8", "", "", 'I', kNone, nullptr, nullptr, nullptr, 14721},
        {"MYICU", "utf8", "", "", 'I', kNone, "", "", "my description", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " " << c.charset);
        a_custom_collation_info record =
            make_record(c.label, c.charset, c.cs_name, c.ci_name, "my description", c.kind);
        CollationInfo row(&record);
        EXPECT_TRUE(row.is_custom());
        // The label keeps the record's spelling, so "1252latin1" stays in lower case although its
        // base is "1252LATIN1".
        EXPECT_STREQ(row._label, c.label);
        EXPECT_EQ(row._kind, c.kind);
        EXPECT_EQ(id_of(row._charset), c.want_charset);
        // EXPECT_STREQ takes two nulls as equal but a null and "" as different, which is what
        // separates the rows with a base from those without.
        EXPECT_STREQ(row._cs_sort_order, c.want_cs);
        EXPECT_STREQ(row._ci_sort_order, c.want_ci);
        EXPECT_STREQ(row._custom_description, c.want_description);
        EXPECT_EQ(row._description_number, c.want_number);
        const CollationInfo* base = UTLocale::GetCollationInfoFromLabel(c.label);
        // The masks and group must equal those of the base. Without a base they are 0, so such a
        // row serves no language and is a default for none.
        EXPECT_EQ(row._lang_mask, base ? base->_lang_mask : 0u);
        EXPECT_EQ(row._default_for_mask, base ? base->_default_for_mask : 0u);
        EXPECT_EQ(row._group, base ? base->_group : 0);
        const a_packed_collation_order* packed = row.get_packed_collation_for_custom_collation();
        ASSERT_NE(packed, nullptr);
        // The row must own a copy with the same bytes, so that it does not depend on the record's
        // lifetime.
        EXPECT_NE(packed, &record.packed);
        EXPECT_EQ(memcmp(packed, &record.packed, sizeof record.packed), 0);
    }
}

TEST(CustomCollations, FieldsWithoutTerminatorsAreReadWithinTheirBounds) {
    a_custom_collation_info record;
    // Fills each text field to its last byte, so no terminator is left. Reading one with strlen
    // would run on into the memory after it.
    memset(record.label, 'L', sizeof record.label);
    memset(record.charset_label, 'u', sizeof record.charset_label);
    memset(record.cs_sort_order, 'c', sizeof record.cs_sort_order);
    memset(record.ci_sort_order, 'i', sizeof record.ci_sort_order);
    memset(record.description, 'd', sizeof record.description);
    record.kind = 'L';
    CollationInfo row(&record);
    // The row's string is as long as the whole field, so its storage needs one more byte for the
    // terminator.
    EXPECT_EQ(strlen(row._label), sizeof record.label);
    EXPECT_EQ(strlen(row._cs_sort_order), sizeof record.cs_sort_order);
    EXPECT_EQ(strlen(row._ci_sort_order), sizeof record.ci_sort_order);
    EXPECT_EQ(strlen(row._custom_description), sizeof record.description);
    EXPECT_EQ(row._charset, nullptr);
}

TEST(CustomCollations, AllocationFailuresLeakNothing) {
    a_custom_collation_info record = make_record("MYCOLL", "utf8", "a", "b", "text", 'L');
    // Moves the failure one allocation further on each pass, so that each allocation of the
    // constructor fails once. The pass in which nothing fails shows that all of them have been
    // tried and ends the loop.
    for (int64_t skip = 0;; ++skip) {
        SCOPED_TRACE(skip);
        // Must come before the row, so that it is in force while the constructor allocates, and
        // after the trace, whose own allocations would otherwise be counted.
        testkit::HeapFault fault(skip, 1);
        CollationInfo row(&record);
        if (fault.failures() == 0) {
            EXPECT_STREQ(row._label, "MYCOLL");
            EXPECT_NE(row._custom_packed, nullptr);
            break;
        }
        // Even a row that ran out of memory must say it is custom and must be fit to destroy at
        // the end of the pass.
        EXPECT_TRUE(row.is_custom());
        // Keeps the loop from running forever if failures never stop. A constructor that comes to
        // need more than 10 allocations has to raise this limit.
        ASSERT_LT(skip, 10);
    }
}

TEST(CustomCollationsDeathTest, PackedOrderOfACatalogueRowIsAnAssertion) {
    // Set before EXPECT_DEATH, because the statement runs in a child process and its message must
    // appear on stderr there to be matched.
    UT_AssertSetMessageFn(show_assert_message);
    // A catalogue row has no packed order of its own, so the call ends the program and does not
    // return null. Callers must check is_custom first. The expected text is a regular expression,
    // so its dots match any character.
    EXPECT_DEATH(UTLocale::GetDefaultCollation()->get_packed_collation_for_custom_collation(),
                 "Illegal function call for non-custom collation.\nFile 'utils/locale/utlocale'");
    // The parent process survives and goes on to other tests, so the function must not stay
    // installed.
    UT_AssertSetMessageFn(nullptr);
}

}  // namespace
