// The catalogue rows. Character sets stand in id order, collations in listing-table order;
// lookups that scan meet rows in this order, so the first of several matches wins.
#include "utils/locale/catalogue/catalogue.h"

namespace {

// Builds a charset row's packed order from its class table and its case pairs (lower, upper):
// case-respecting weights are the byte values, case-ignoring weights those of the upper-case
// map, and bytes outside every pair map to themselves.
constexpr a_packed_collation_order build_packed(const unsigned char (&char_class)[256],
                                                const unsigned char* pairs, size_t pair_bytes) {
    // The braces zero all 1280 bytes, which a constant expression needs before C++20 and which
    // gives every array a defined value before the loops fill it.
    a_packed_collation_order p{};
    // The identity maps come first, so that a byte in no case pair, such as a digit, keeps itself
    // as both lower and upper case. Run after the pair loop, this step would wipe out the pairs.
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int b = 0; b < 256; ++b) {
        p.lower[b] = static_cast<unsigned char>(b);
        p.upper[b] = static_cast<unsigned char>(b);
        // The class bits are copied as they stand. Their low two bits count 0 to 3 trailing bytes,
        // which is just enough for the longest characters in the catalogue, the four-byte ones of
        // GB18030 and UTF-8.
        p.char_class[b] = char_class[b];
    }
    // Pairs lie flat, lower byte then upper byte. Testing i + 1 rather than pair_bytes - 1 ignores
    // an odd last byte and avoids unsigned wrap-around when the length is 0.
    for (size_t i = 0; i + 1 < pair_bytes; i += 2) {
        // For the pair 0x61, 0x41 this sets upper[0x61] to 0x41, and upper[0x41] stays 0x41 from
        // the identity step. If a lower byte stood in two pairs, the later pair would win.
        p.upper[pairs[i]] = pairs[i + 1];
        // The reverse direction: lower[0x41] becomes 0x61. If two lower bytes shared one upper
        // byte, both would map up to it, but it would map back only to the one in the later pair.
        p.lower[pairs[i + 1]] = pairs[i];
    }
    // This must follow the pair loop, because the case-ignoring weight is read from the finished
    // upper-case map.
    for (int b = 0; b < 256; ++b) {
        p.weight_case[b] = static_cast<unsigned char>(b);
        // Bytes 0x61 and 0x41 both get weight 0x41 here and so compare equal, while their
        // case-respecting weights stay 0x61 and 0x41 and put the capital first.
        p.weight_nocase[b] = p.upper[b];
    }
    return p;
}

// The id is pasted into the table names, so it must be a literal number and not an expression.
// sizeof gives the length in bytes only while the pair table is a true array; through a pointer it
// would give the pointer's size and most pairs would be lost.
#define KX_PACKED(id) build_packed(kCharClass_##id, kCasePairs_##id, sizeof kCasePairs_##id)

// Upper halves, class tables and case pairs, generated from ICU by tools/charset_tables.
#include "utils/locale/catalogue/catalogue_charset_data.inc"

// The rows below point into these lists by position (&kLabels_0[6] is US-ASCII), so an entry that
// is inserted, removed or moved shifts the preferred labels unless the row's indexes change with
// it. Kinds are sums of CSLABEL bits: 158 is 128 + 16 + 8 + 4 + 2, that is ICU, Windows, Java,
// MIME and IANA. No entry here has bit 256, so the row's legacy label is null and safe_label falls
// back to the primary name.
constexpr a_charset_label kLabels_0[] = {
    {"646", 8},        {"ANSI_X3.4-1968", 19},   {"ANSI_X3.4-1986", 18}, {"ASCII", 26},
    {"ISO646-US", 26}, {"ISO_646.irv:1991", 18}, {"US-ASCII", 158},      {"ascii7", 8},
    {"cp367", 18},     {"csASCII", 18},          {"iso-ir-6", 2},        {"iso_646.irv:1983", 8},
    {"us", 2},         {"windows-20127", 16},    {nullptr, 0},
};
// CP819 and cp819 are equal to the matcher, which ignores case, but carry different kinds: a
// search for IANA names (2) stops at the first and one for Java names (8) at the second. Both
// spellings are kept because a preferred label is handed out exactly as written.
constexpr a_charset_label kLabels_1[] = {
    {"819", 8},         {"8859_1", 8},           {"CP819", 2}, {"IBM819", 2},       {"ISO-8859-1", 142},
    {"ISO_8859-1", 2},  {"ISO_8859-1:1987", 11}, {"cp819", 8}, {"csISOLatin1", 10}, {"ibm-819", 72},
    {"iso-ir-100", 10}, {"iso_1", 256},          {"l1", 10},   {"latin1", 10},      {nullptr, 0},
};
// cp850 has 286 = 256 + 16 + 8 + 4 + 2, so the row uses this one entry as its MIME, Java and
// legacy label. The ICU label is the table name, whose 160 is 128 + 32.
constexpr a_charset_label kLabels_2[] = {
    {"850", 10},         {"IBM850", 27},
    {"cp850", 286},      {"csPC850Multilingual", 10},
    {"ibm-850", 64},     {"ibm-850_P100-1995", 160},
    {"windows-850", 16}, {nullptr, 0},
};
// Unlike cp850, cp437 has 282, which lacks the MIME bit 4. The row's MIME label is therefore null,
// and safe_label with kind 4 gives the primary name IBM437.
constexpr a_charset_label kLabels_3[] = {
    {"437", 26},         {"IBM437", 27},
    {"cp437", 282},      {"csPC8CodePage437", 10},
    {"ibm-437", 64},     {"ibm-437_P100-1995", 160},
    {"windows-437", 16}, {nullptr, 0},
};
// There are no MIME, Java or Windows names here, and the row matches that with null labels and
// code page -1. The legacy name roman8 has 258 = 256 + 2, so it is found as an IANA name too.
constexpr a_charset_label kLabels_4[] = {
    {"csHPRoman8", 2}, {"hp-roman8", 3}, {"ibm-1051", 64}, {"ibm-1051_P100-1995", 160},
    {"r8", 2},         {"roman8", 258},  {nullptr, 0},
};
// macintosh has 23 = 16 + 4 + 2 + 1 and serves as primary, IANA and MIME label. No entry has the
// Java bit, so a request for the Java label ends in the primary name.
constexpr a_charset_label kLabels_5[] = {
    {"csMacintosh", 2},      {"mac", 258},          {"macintosh", 23},
    {"macos-0_2-10.2", 160}, {"windows-10000", 16}, {nullptr, 0},
};
// The name sjis is here only as an ICU alias (128), while the next list has it as the legacy name
// (256). A search with mask 256 therefore finds Shift_JIS, and one with mask 128 or CSLABEL_ANY
// finds this set, whose row comes first. The table name ibm-943_P15A-2003 is in both lists with
// the same kinds, so a search for it ends here.
constexpr a_charset_label kLabels_6[] = {
    {"IBM-943C", 128},
    {"Windows-31J", 3},
    {"cp932", 272},
    {"cp943c", 8},
    {"csWindows31J", 26},
    {"ibm-943", 128},
    {"ibm-943_P15A-2003", 160},
    {"ibm-943_VSUB_VPUA", 128},
    {"ms932", 128},
    {"pck", 128},
    {"sjis", 128},
    {"windows-31j", 8},
    {"windows-932", 16},
    {"x-ms-cp932", 16},
    {nullptr, 0},
};
// This row shares code page 932 with Windows-31J, so a lookup by code page gives the earlier row
// and never this one. Shift_JIS has 31, the five lowest bits. The row has no preferred Java label,
// but safe_label still gives Shift_JIS for kind 8, because that is the primary name.
constexpr a_charset_label kLabels_7[] = {
    {"MS_Kanji", 26}, {"Shift_JIS", 31}, {"csShiftJIS", 26}, {"ibm-943_P15A-2003", 160},
    {"sjis", 256},    {"x-sjis", 24},    {nullptr, 0},
};
// The long registry name is the primary one, but MIME and Java callers get the short EUC-JP, whose
// 30 = 16 + 8 + 4 + 2 lacks only the primary bit among the five lowest.
constexpr a_charset_label kLabels_8[] = {
    {"EUC-JP", 30},
    {"Extended_UNIX_Code_Packed_Format_for_Japanese", 27},
    {"IBM-eucJP", 128},
    {"X-EUC-JP", 24},
    {"csEUCPkdFmtJapanese", 26},
    {"eucjis", 264},
    {"ibm-33722", 128},
    {"ibm-33722_P12A-1999", 160},
    {"ibm-33722_VPUA", 128},
    {"ibm-5050", 128},
    {"windows-51932", 16},
    {nullptr, 0},
};
// GB2312 has 15 = 8 + 4 + 2 + 1 and serves as primary, IANA, MIME and Java label. EUC-CN is only
// an ICU alias (128), so a search limited to IANA or MIME names does not find it.
constexpr a_charset_label kLabels_9[] = {
    {"1383", 128},          {"EUC-CN", 128},    {"GB2312", 15},
    {"cp1383", 128},        {"csGB2312", 2},    {"eucgb", 256},
    {"hp15CN", 128},        {"ibm-1383", 64},   {"ibm-1383_P110-1999", 160},
    {"ibm-1383_VPUA", 128}, {"ibm-eucCN", 128}, {nullptr, 0},
};
// EUC-TW has 129 = 128 + 1, and no entry has the IANA bit, so the row's IANA label is null and
// kind 2 falls back to EUC-TW. The MIME name x-euc-tw needs its own entry, since matching drops
// the hyphens but keeps the x.
constexpr a_charset_label kLabels_10[] = {
    {"964", 8},
    {"EUC-TW", 129},
    {"cns11643", 128},
    {"cp964", 8},
    {"euccns", 256},
    {"ibm-964", 72},
    {"ibm-964_P110-1999", 160},
    {"ibm-964_VPUA", 128},
    {"ibm-eucTW", 128},
    {"x-euc-tw", 4},
    {nullptr, 0},
};
// ISO-8859-2 (2) and iso-8859-2 (28 = 16 + 8 + 4) differ only in case. The split decides the
// spelling handed out: MIME and Java callers get the lower-case form through index 9, and IANA
// callers get ISO_8859-2:1987 through index 4.
constexpr a_charset_label kLabels_11[] = {
    {"8859_2", 8},
    {"912", 8},
    {"ISO-8859-2", 2},
    {"ISO_8859-2", 2},
    {"ISO_8859-2:1987", 27},
    {"cp912", 8},
    {"csISOLatin2", 26},
    {"ibm-912", 72},
    {"ibm-912_P100-1995", 160},
    {"iso-8859-2", 28},
    {"iso-ir-101", 26},
    {"iso88592", 256},
    {"l2", 26},
    {"latin2", 26},
    {"windows-28592", 16},
    {nullptr, 0},
};
// The plain word cyrillic names this set under the IANA, Java and Windows kinds (26 = 16 + 8 + 2).
// It does not lead to windows-1251, KOI8-R or the Macintosh set, which do not list it.
constexpr a_charset_label kLabels_12[] = {
    {"8859_5", 8},
    {"915", 8},
    {"ISO-8859-5", 2},
    {"ISO_8859-5", 2},
    {"ISO_8859-5:1988", 27},
    {"cp915", 8},
    {"csISOLatinCyrillic", 26},
    {"cyrillic", 26},
    {"ibm-915", 72},
    {"ibm-915_P100-1995", 160},
    {"iso-8859-5", 28},
    {"iso-ir-144", 26},
    {"iso88595", 256},
    {"windows-28595", 16},
    {nullptr, 0},
};
// The -E and -I names stand for explicit and implicit ordering of right-to-left text in the same
// bytes, so they lead to the same row. A caller that needs the ordering must keep the label
// itself, since the row cannot give it back. The preferred MIME label is the plain iso-8859-6.
constexpr a_charset_label kLabels_13[] = {
    {"1089", 8},
    {"8859_6", 8},
    {"ASMO-708", 10},
    {"ECMA-114", 10},
    {"ISO-8859-6", 2},
    {"ISO-8859-6-E", 6},
    {"ISO-8859-6-I", 6},
    {"ISO_8859-6", 2},
    {"ISO_8859-6:1987", 27},
    {"arabic", 26},
    {"cp1089", 8},
    {"csISOLatinArabic", 26},
    {"ibm-1089", 72},
    {"ibm-1089_P100-1995", 160},
    {"iso-8859-6", 28},
    {"iso-ir-127", 26},
    {"iso88596", 256},
    {"windows-28596", 16},
    {nullptr, 0},
};
// Two entries have the legacy bit: greek8 (282 = 256 + 16 + 8 + 2) and iso88597 (256). Both are
// accepted as input, but the row points at iso88597, so that is the legacy name given out.
constexpr a_charset_label kLabels_14[] = {
    {"813", 8},
    {"8859_7", 8},
    {"ECMA-118", 26},
    {"ELOT_928", 26},
    {"ISO-8859-7", 2},
    {"ISO_8859-7", 2},
    {"ISO_8859-7:1987", 27},
    {"cp813", 8},
    {"csISOLatinGreek", 26},
    {"greek", 26},
    {"greek8", 282},
    {"ibm-813", 72},
    {"ibm-813_P100-1995", 160},
    {"iso-8859-7", 28},
    {"iso-ir-126", 26},
    {"iso88597", 256},
    {"windows-28597", 16},
    {nullptr, 0},
};
// As in the Arabic list, the -E and -I forms (6 = 4 + 2) lead to one row and their ordering is
// lost. The word hebrew means this set, not windows-1255 or IBM862.
constexpr a_charset_label kLabels_15[] = {
    {"8859_8", 8},           {"916", 8},          {"ISO-8859-8", 2},
    {"ISO-8859-8-E", 6},     {"ISO-8859-8-I", 6}, {"ISO_8859-8", 2},
    {"ISO_8859-8:1988", 27}, {"cp916", 8},        {"csISOLatinHebrew", 26},
    {"hebrew", 26},          {"ibm-916", 72},     {"ibm-916_P100-1995", 160},
    {"iso-8859-8", 28},      {"iso-ir-138", 26},  {"iso88598", 256},
    {"windows-28598", 16},   {nullptr, 0},
};
// latin5 and l5 name ISO 8859-9, not 8859-5: Latin alphabets are numbered apart from the parts of
// the standard. The primary name has 19 = 16 + 2 + 1 without the Java bit, so the Java label is
// iso-8859-9.
constexpr a_charset_label kLabels_16[] = {
    {"8859_9", 8},      {"920", 8},
    {"ECMA-128", 128},  {"ISO-8859-9", 2},
    {"ISO_8859-9", 2},  {"ISO_8859-9:1989", 19},
    {"cp920", 8},       {"csISOLatin5", 10},
    {"ibm-920", 72},    {"ibm-920_P100-1995", 160},
    {"iso-8859-9", 28}, {"iso-ir-148", 26},
    {"iso88599", 256},  {"l5", 26},
    {"latin5", 26},     {"windows-28599", 16},
    {nullptr, 0},
};
// ISO-8859-15 has 31 = 16 + 8 + 4 + 2 + 1, so one entry is the primary, IANA, MIME and Java label,
// and only the ICU and legacy labels differ. The text latin9 also matches, through Latin-9,
// because the hyphen is dropped.
constexpr a_charset_label kLabels_17[] = {
    {"8859_15", 8},
    {"923", 8},
    {"ISO-8859-15", 31},
    {"Latin-9", 18},
    {"cp923", 8},
    {"csisolatin0", 8},
    {"csisolatin9", 8},
    {"ibm-923", 72},
    {"ibm-923_P100-1998", 160},
    {"iso15", 256},
    {"iso8859_15_fdis", 8},
    {"l9", 16},
    {"latin0", 8},
    {"windows-28605", 16},
    {nullptr, 0},
};
// The ICU table name doubles as the primary name (161 = 128 + 32 + 1). With no IANA entry,
// safe_label with kind 2 gives macos-7_3-10.2, which is not a registered name.
constexpr a_charset_label kLabels_18[] = {
    {"MacCyrillic", 8},    {"mac_cyr", 256},       {"maccy", 128}, {"macos-7_3-10.2", 161},
    {"windows-10007", 16}, {"x-mac-cyrillic", 20}, {nullptr, 0},
};
// The Windows name x-mac-ce (16) and the MIME name x-mac-centraleurroman (4) are separate entries,
// so a search under one kind does not accept the other's name.
constexpr a_charset_label kLabels_19[] = {
    {"mac_ee", 256},       {"macce", 128},   {"macos-29-10.2", 161},
    {"windows-10029", 16}, {"x-mac-ce", 16}, {"x-mac-centraleurroman", 4},
    {nullptr, 0},
};
// x-mac-greek has 20 = 16 + 4 and covers both the MIME and the Windows kind. There is no IANA or
// Java name, so those requests end in the primary name macos-6-10.2.
constexpr a_charset_label kLabels_20[] = {
    {"macgr", 128},        {"macgrk2", 256},    {"macos-6-10.2", 161},
    {"windows-10006", 16}, {"x-mac-greek", 20}, {nullptr, 0},
};
// Here the legacy name macturk is the primary one (257 = 256 + 1), unlike in the three lists
// before, where the ICU table name is. The table name keeps only 160 and is reached through the
// row's ICU label.
constexpr a_charset_label kLabels_21[] = {
    {"macos-35-10.2", 160}, {"mactr", 128},        {"macturk", 257},
    {"windows-10081", 16},  {"x-mac-turkish", 20}, {nullptr, 0},
};
// No entry has the Windows bit and the row's code page is -1, so this set is found by name or by
// Norvak id, not by a Windows code page number.
constexpr a_charset_label kLabels_22[] = {
    {"KOI8-R", 15}, {"cp878", 128}, {"csKOI8R", 10}, {"ibm-878", 64}, {"ibm-878_P100-1996", 160},
    {"koi8", 264},  {nullptr, 0},
};
// TIS-620 and cp874 are in the windows-874 list as well, with other kinds. cp874 as a Java name
// (8) or under CSLABEL_ANY means this set, but as a legacy name (256) it means windows-874. Both
// rows have code page 874, so a lookup by that number ends here.
constexpr a_charset_label kLabels_23[] = {
    {"TIS-620", 11},  {"cp874", 8},    {"eucTH", 128},     {"ibm-874", 72}, {"ibm-874_P100-1995", 160},
    {"ibm-9066", 64}, {"tis620", 256}, {"tis620.2533", 8}, {nullptr, 0},
};
// There is no IANA or MIME name, so both requests give Big5-HKSCS, the primary name. Code page 950
// is shared with Big5 and IBM950, and as this row comes first, a lookup by that number finds it.
constexpr a_charset_label kLabels_24[] = {
    {"Big5-HKSCS", 129}, {"MS950_HKSCS", 8},          {"big5hk", 256},
    {"ibm-1375", 64},    {"ibm-1375_P100-2003", 160}, {nullptr, 0},
};
// eucb5 has the primary bit although the row's primary label is Big5: the bit lets a name be found
// under kind 1, while the row's pointer picks the one to give out. The entries 950 and cp950 hide
// the same names in the IBM950 list, because their kinds here (24 and 280) include the ones there
// (8 and 264).
constexpr a_charset_label kLabels_25[] = {
    {"950", 24},
    {"Big5", 31},
    {"cp950", 280},
    {"csBig5", 18},
    {"eucb5", 1},
    {"windows-950", 16},
    {"windows-950-2000", 160},
    {"x-big5", 128},
    {nullptr, 0},
};
// Id 26 is not used, so from this set on a row's position in the table is its id minus one: id 27
// stands at index 26. The collation rows refer to positions, not ids.
constexpr a_charset_label kLabels_27[] = {
    {"5601", 8},           {"EUC-KR", 31},   {"KSC_5601", 8},       {"KS_C_5601-1987", 8},
    {"csEUCKR", 18},       {"eucksc", 256},  {"ibm-970", 72},       {"ibm-970_P110-1995", 160},
    {"ibm-970_VPUA", 128}, {"ibm-eucKR", 8}, {"windows-51949", 16}, {nullptr, 0},
};
// cp852 has 282 = 256 + 16 + 8 + 2 and is both the Java and the legacy label. Without the MIME
// bit, a request for kind 4 gives IBM852.
constexpr a_charset_label kLabels_28[] = {
    {"852", 26},         {"IBM852", 27},  {"cp852", 282},
    {"csPCp852", 10},    {"ibm-852", 64}, {"ibm-852_P100-1995", 160},
    {"windows-852", 16}, {nullptr, 0},
};
// No entry here has the Windows bit, yet the row has code page 855: the number is a field of its
// own and does not depend on the labels.
constexpr a_charset_label kLabels_29[] = {
    {"855", 2},
    {"IBM855", 11},
    {"cp855", 266},
    {"csIBM855", 2},
    {"csPCp855", 136},
    {"ibm-855", 64},
    {"ibm-855_P100-1995", 160},
    {nullptr, 0},
};
// IBM856 has only the primary bit and no entry is an IANA name, so the row's IANA label is null.
// cp856 has 268 = 256 + 8 + 4 and serves as MIME, Java and legacy label.
constexpr a_charset_label kLabels_30[] = {
    {"856", 8}, {"IBM856", 1}, {"cp856", 268}, {"ibm-856", 72}, {"ibm-856_P100-1995", 160}, {nullptr, 0},
};
// cp857 has 270 = 256 + 8 + 4 + 2, so it is an IANA name too, but the row prefers IBM857 for that
// kind.
constexpr a_charset_label kLabels_31[] = {
    {"857", 10},         {"IBM857", 27},  {"cp857", 270},
    {"csIBM857", 10},    {"ibm-857", 64}, {"ibm-857_P100-1995", 160},
    {"windows-857", 16}, {nullptr, 0},
};
// The same pattern as for 857, but without a Windows entry and with 11 = 8 + 2 + 1 for the primary
// name, so a search with mask 16 finds nothing here.
constexpr a_charset_label kLabels_32[] = {
    {"860", 10},      {"IBM860", 11},  {"cp860", 270},
    {"csIBM860", 10}, {"ibm-860", 64}, {"ibm-860_P100-1995", 160},
    {nullptr, 0},
};
// cp-is is an alias for the Icelandic set. It adds one entry before cp861, so the row uses index 3
// where the 860 row uses index 2.
constexpr a_charset_label kLabels_33[] = {
    {"861", 10},
    {"IBM861", 27},
    {"cp-is", 10},
    {"cp861", 270},
    {"csIBM861", 10},
    {"ibm-861", 64},
    {"ibm-861_P100-1995", 160},
    {"windows-861", 16},
    {nullptr, 0},
};
// DOS-862 and windows-862 are both Windows names (16), and either is accepted under that kind.
// DOS-862 stands before IBM862, so the primary label is at index 2, not 1.
constexpr a_charset_label kLabels_34[] = {
    {"862", 10},
    {"DOS-862", 16},
    {"IBM862", 11},
    {"cp862", 270},
    {"csPC862LatinHebrew", 10},
    {"ibm-862", 64},
    {"ibm-862_P100-1995", 160},
    {"windows-862", 16},
    {nullptr, 0},
};
// Six entries in the same positions as the 860 list, so the two rows use the same indexes: 1 for
// primary and IANA, 2 for MIME, Java and legacy, 5 for ICU.
constexpr a_charset_label kLabels_35[] = {
    {"863", 10},      {"IBM863", 11},  {"cp863", 270},
    {"csIBM863", 10}, {"ibm-863", 64}, {"ibm-863_P100-1995", 160},
    {nullptr, 0},
};
// There is no entry with the bare number, unlike in the neighbouring lists. The text 864 alone is
// therefore not a name of this set, and the row's indexes are one lower.
constexpr a_charset_label kLabels_36[] = {
    {"IBM864", 11}, {"cp864", 270}, {"csIBM864", 10}, {"ibm-864", 64}, {"ibm-864_X110-1999", 160},
    {nullptr, 0},
};
constexpr a_charset_label kLabels_37[] = {
    {"865", 10},      {"IBM865", 11},  {"cp865", 270},
    {"csIBM865", 10}, {"ibm-865", 64}, {"ibm-865_P100-1995", 160},
    {nullptr, 0},
};
// cp866 has 286, which is the 270 of its neighbours plus the Windows bit 16. Under mask 16 both
// cp866 and windows-866 are accepted.
constexpr a_charset_label kLabels_38[] = {
    {"866", 10},         {"IBM866", 11},  {"cp866", 286},
    {"csIBM866", 10},    {"ibm-866", 64}, {"ibm-866_P100-1995", 160},
    {"windows-866", 16}, {nullptr, 0},
};
// cp-gr plays the part that cp-is plays for 861. It matches cpgr too, since hyphens are ignored.
constexpr a_charset_label kLabels_39[] = {
    {"869", 10},
    {"IBM869", 27},
    {"cp-gr", 10},
    {"cp869", 270},
    {"csIBM869", 10},
    {"ibm-869", 64},
    {"ibm-869_P100-1995", 160},
    {"windows-869", 16},
    {nullptr, 0},
};
// TIS-620 is only a Windows name here (16), so it leads to this set under that mask alone; under
// CSLABEL_ANY the earlier TIS-620 row wins. The primary name is the ICU table name (161 = 128 + 32
// + 1).
constexpr a_charset_label kLabels_40[] = {
    {"MS874", 8},        {"TIS-620", 16},           {"cp874", 256},
    {"windows-874", 24}, {"windows-874-2000", 161}, {nullptr, 0},
};
// The two spellings of GB18030 are equal to the matcher; the lower-case one is there to be given
// out as the ICU name. The set has no legacy label and no collation row refers to it, which is why
// the collation lookup treats it as GBK.
constexpr a_charset_label kLabels_41[] = {
    {"GB18030", 3}, {"gb18030", 128}, {"ibm-1392", 64}, {"windows-54936", 16}, {nullptr, 0},
};
// CP936 (10 = 8 + 2) and cp936 (256) are one text to the matcher but split by kind, so that the
// legacy label is given out in lower case.
constexpr a_charset_label kLabels_42[] = {
    {"CP936", 10}, {"GBK", 27}, {"MS936", 2}, {"cp936", 256}, {"windows-936", 26}, {"windows-936-2000", 160},
    {nullptr, 0},
};
// No entry has the IBM bit, so ibm-949 is not found under mask 64. It is found under the primary
// kind or CSLABEL_ANY, because without its hyphen it equals IBM949.
constexpr a_charset_label kLabels_43[] = {
    {"IBM949", 1}, {"cp949", 256}, {"ms949", 8}, {"windows-949", 24}, {"windows-949-2000", 160}, {nullptr, 0},
};
// The Big5 row comes earlier and takes the names 950 and cp950 under each kind they have here.
// This row is reached by label through IBM950, ibm-950 or the ICU table name.
constexpr a_charset_label kLabels_44[] = {
    {"950", 8}, {"IBM950", 1}, {"cp950", 264}, {"ibm-950", 72}, {"ibm-950_P110-1999", 160}, {nullptr, 0},
};
// The pattern of most windows-125x lists: the Windows name last with 27 = 16 + 8 + 2 + 1, the cp
// name as legacy and Windows name (272 = 256 + 16), and an IBM number that differs from the code
// page. No entry has the MIME bit, so kind 4 gives the primary name.
constexpr a_charset_label kLabels_45[] = {
    {"cp1250", 272}, {"ibm-5346", 64}, {"ibm-5346_P100-1998", 160}, {"windows-1250", 27}, {nullptr, 0},
};
constexpr a_charset_label kLabels_46[] = {
    {"cp1251", 272}, {"ibm-5347", 64}, {"ibm-5347_P100-1998", 160}, {"windows-1251", 27}, {nullptr, 0},
};
// This set and ISO 8859-1 are separate rows although their names are often used for each other; no
// label here is shared with the list for ISO_8859-1:1987.
constexpr a_charset_label kLabels_47[] = {
    {"cp1252", 272}, {"ibm-5348", 64}, {"ibm-5348_P100-1997", 160}, {"windows-1252", 27}, {nullptr, 0},
};
constexpr a_charset_label kLabels_48[] = {
    {"cp1253", 272}, {"ibm-5349", 64}, {"ibm-5349_P100-1998", 160}, {"windows-1253", 27}, {nullptr, 0},
};
constexpr a_charset_label kLabels_49[] = {
    {"cp1254", 272}, {"ibm-5350", 64}, {"ibm-5350_P100-1998", 160}, {"windows-1254", 27}, {nullptr, 0},
};
// The IBM number 9447 has nothing in common with 1255, so a caller cannot work out an ibm- name
// from the code page and must take it from the list.
constexpr a_charset_label kLabels_50[] = {
    {"cp1255", 272}, {"ibm-9447", 64}, {"ibm-9447_P100-2002", 160}, {"windows-1255", 27}, {nullptr, 0},
};
// Without an ibm- entry this list is one shorter than its neighbours. The row therefore points at
// index 1 for the Windows name and 2 for the ICU table name, where the others use 3 and 2.
constexpr a_charset_label kLabels_51[] = {
    {"cp1256", 272},
    {"windows-1256", 27},
    {"windows-1256-2000", 160},
    {nullptr, 0},
};
constexpr a_charset_label kLabels_52[] = {
    {"cp1257", 272}, {"ibm-9449", 64}, {"ibm-9449_P100-2002", 160}, {"windows-1257", 27}, {nullptr, 0},
};
constexpr a_charset_label kLabels_53[] = {
    {"cp1258", 272}, {"ibm-5354", 64}, {"ibm-5354_P100-1998", 160}, {"windows-1258", 27}, {nullptr, 0},
};
// UTF-8 has 159 = 128 + 16 + 8 + 4 + 2 + 1, so one entry serves five of the preferred labels
// besides the primary's own bit being set, and only the legacy name utf8 is separate. Code page
// 65001 and Norvak id -4 are shared with CESU-8, and lookups by either number find this earlier
// row.
constexpr a_charset_label kLabels_54[] = {
    {"UTF-8", 159},   {"cp1208", 128}, {"ibm-1208", 64},      {"ibm-1209", 64}, {"ibm-5304", 64},
    {"ibm-5305", 64}, {"utf8", 256},   {"windows-65001", 16}, {nullptr, 0},
};
// Plain UTF-16 and the platform-endian UTF-16PE both name the little-endian set, so the table
// assumes a little-endian machine. On another platform UTF-16PE and UTF-16OE would have to change
// places. The row's primary label is the explicit UTF-16LE at index 1.
constexpr a_charset_label kLabels_55[] = {
    {"UTF-16", 143}, {"UTF-16LE", 143}, {"UTF-16PE", 1}, {"csUnicode", 128},
    {"ucs-2", 128},  {"unicode", 128},  {"utf16", 256},  {nullptr, 0},
};
// UTF-16OE, the opposite of the platform's order, belongs here for the same reason. There is no
// legacy name, so the server's short name utf16 means only the little-endian set.
constexpr a_charset_label kLabels_56[] = {
    {"UTF-16BE", 143},
    {"UTF-16OE", 1},
    {nullptr, 0},
};
// CESU-8 has 131 = 128 + 2 + 1. With no Windows entry, and its code page number answered by the
// UTF-8 row, this set has to be asked for by name or by its id.
constexpr a_charset_label kLabels_57[] = {
    {"CESU-8", 131},
    {"ibm-9400", 64},
    {nullptr, 0},
};

}  // namespace

// clang-format off
// Fields: primary, preferred IANA, MIME, ICU, Java and legacy labels; label list; upper half;
// Norvak id; code page; unit width; maximum bytes; id; substitution length and bytes; packed order.
const CharsetInfo UTLocale::_charset_info[UTLocale::kNumCharsets] = {
    // 0 ANSI_X3.4-1968
    {&kLabels_0[1], &kLabels_0[1], &kLabels_0[6], &kLabels_0[6], &kLabels_0[3], nullptr,
     kLabels_0, kUpper128_0, 0, 20127, 1, 1, 0, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_0},
    // 1 ISO_8859-1:1987
    {&kLabels_1[6], &kLabels_1[6], &kLabels_1[4], &kLabels_1[4], &kLabels_1[4], &kLabels_1[11],
     kLabels_1, kUpper128_1, 1, 28591, 1, 1, 1, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_1},
    // 2 IBM850
    {&kLabels_2[1], &kLabels_2[1], &kLabels_2[2], &kLabels_2[5], &kLabels_2[2], &kLabels_2[2],
     kLabels_2, kUpper128_2, 2, 850, 1, 1, 2, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_2},
    // 3 IBM437
    {&kLabels_3[1], &kLabels_3[1], nullptr, &kLabels_3[5], &kLabels_3[2], &kLabels_3[2],
     kLabels_3, kUpper128_3, 3, 437, 1, 1, 3, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_3},
    // 4 hp-roman8
    {&kLabels_4[1], &kLabels_4[1], nullptr, &kLabels_4[3], nullptr, &kLabels_4[5],
     kLabels_4, kUpper128_4, 4, -1, 1, 1, 4, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_4},
    // 5 macintosh
    {&kLabels_5[2], &kLabels_5[2], &kLabels_5[2], &kLabels_5[3], nullptr, &kLabels_5[1],
     kLabels_5, kUpper128_5, 5, 10000, 1, 1, 5, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_5},
    // 6 Windows-31J
    {&kLabels_6[1], &kLabels_6[1], nullptr, &kLabels_6[6], &kLabels_6[3], &kLabels_6[2],
     kLabels_6, nullptr, 932, 932, 1, 2, 6, 2, {0xFC, 0xFC, 0x00, 0x00}, &kPacked_6},
    // 7 Shift_JIS
    {&kLabels_7[1], &kLabels_7[1], &kLabels_7[1], &kLabels_7[3], nullptr, &kLabels_7[4],
     kLabels_7, nullptr, 6, 932, 1, 2, 7, 2, {0xFC, 0xFC, 0x00, 0x00}, &kPacked_7},
    // 8 Extended_UNIX_Code_Packed_Format_for_Japanese
    {&kLabels_8[1], &kLabels_8[1], &kLabels_8[0], &kLabels_8[7], &kLabels_8[0], &kLabels_8[5],
     kLabels_8, nullptr, 7, 51932, 1, 3, 8, 2, {0xF4, 0xFE, 0x00, 0x00}, &kPacked_8},
    // 9 GB2312
    {&kLabels_9[2], &kLabels_9[2], &kLabels_9[2], &kLabels_9[8], &kLabels_9[2], &kLabels_9[5],
     kLabels_9, nullptr, 10, 20936, 1, 2, 9, 2, {0xA1, 0xA1, 0x00, 0x00}, &kPacked_9},
    // 10 EUC-TW
    {&kLabels_10[1], nullptr, &kLabels_10[9], &kLabels_10[6], &kLabels_10[3], &kLabels_10[4],
     kLabels_10, nullptr, 9, -1, 1, 2, 10, 2, {0xFD, 0xFE, 0x00, 0x00}, &kPacked_10},
    // 11 ISO_8859-2:1987
    {&kLabels_11[4], &kLabels_11[4], &kLabels_11[9], &kLabels_11[8], &kLabels_11[9], &kLabels_11[11],
     kLabels_11, kUpper128_11, 12, 28592, 1, 1, 11, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_11},
    // 12 ISO_8859-5:1988
    {&kLabels_12[4], &kLabels_12[4], &kLabels_12[10], &kLabels_12[9], &kLabels_12[10], &kLabels_12[12],
     kLabels_12, kUpper128_12, 13, 28595, 1, 1, 12, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_12},
    // 13 ISO_8859-6:1987
    {&kLabels_13[8], &kLabels_13[8], &kLabels_13[14], &kLabels_13[13], &kLabels_13[14], &kLabels_13[16],
     kLabels_13, kUpper128_13, 14, 28596, 1, 1, 13, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_13},
    // 14 ISO_8859-7:1987
    {&kLabels_14[6], &kLabels_14[6], &kLabels_14[13], &kLabels_14[12], &kLabels_14[13], &kLabels_14[15],
     kLabels_14, kUpper128_14, 15, 28597, 1, 1, 14, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_14},
    // 15 ISO_8859-8:1988
    {&kLabels_15[6], &kLabels_15[6], &kLabels_15[12], &kLabels_15[11], &kLabels_15[12], &kLabels_15[14],
     kLabels_15, kUpper128_15, 16, 28598, 1, 1, 15, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_15},
    // 16 ISO_8859-9:1989
    {&kLabels_16[5], &kLabels_16[5], &kLabels_16[10], &kLabels_16[9], &kLabels_16[10], &kLabels_16[12],
     kLabels_16, kUpper128_16, 17, 28599, 1, 1, 16, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_16},
    // 17 ISO-8859-15
    {&kLabels_17[2], &kLabels_17[2], &kLabels_17[2], &kLabels_17[8], &kLabels_17[2], &kLabels_17[9],
     kLabels_17, kUpper128_17, 21, 28605, 1, 1, 17, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_17},
    // 18 macos-7_3-10.2
    {&kLabels_18[3], nullptr, &kLabels_18[5], &kLabels_18[3], &kLabels_18[0], &kLabels_18[1],
     kLabels_18, kUpper128_18, 26, 10007, 1, 1, 18, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_18},
    // 19 macos-29-10.2
    {&kLabels_19[2], nullptr, &kLabels_19[5], &kLabels_19[2], nullptr, &kLabels_19[0],
     kLabels_19, kUpper128_19, 27, 10029, 1, 1, 19, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_19},
    // 20 macos-6-10.2
    {&kLabels_20[2], nullptr, &kLabels_20[4], &kLabels_20[2], nullptr, &kLabels_20[1],
     kLabels_20, kUpper128_20, 28, 10006, 1, 1, 20, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_20},
    // 21 macturk
    {&kLabels_21[2], nullptr, &kLabels_21[4], &kLabels_21[0], nullptr, &kLabels_21[2],
     kLabels_21, kUpper128_21, 29, 10081, 1, 1, 21, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_21},
    // 22 KOI8-R
    {&kLabels_22[0], &kLabels_22[0], &kLabels_22[0], &kLabels_22[4], &kLabels_22[0], &kLabels_22[5],
     kLabels_22, kUpper128_22, 32, -1, 1, 1, 22, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_22},
    // 23 TIS-620
    {&kLabels_23[0], &kLabels_23[0], nullptr, &kLabels_23[4], &kLabels_23[1], &kLabels_23[6],
     kLabels_23, kUpper128_23, 33, 874, 1, 1, 23, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_23},
    // 24 Big5-HKSCS
    {&kLabels_24[0], nullptr, nullptr, &kLabels_24[4], &kLabels_24[1], &kLabels_24[2],
     kLabels_24, nullptr, 47, 950, 1, 2, 24, 2, {0xA1, 0x48, 0x00, 0x00}, &kPacked_24},
    // 25 Big5
    {&kLabels_25[1], &kLabels_25[1], &kLabels_25[1], &kLabels_25[6], &kLabels_25[1], &kLabels_25[2],
     kLabels_25, nullptr, 34, 950, 1, 2, 25, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_25},
    // 27 EUC-KR
    {&kLabels_27[1], &kLabels_27[1], &kLabels_27[1], &kLabels_27[7], &kLabels_27[1], &kLabels_27[5],
     kLabels_27, nullptr, 36, 51949, 1, 2, 27, 2, {0xAF, 0xFE, 0x00, 0x00}, &kPacked_27},
    // 28 IBM852
    {&kLabels_28[1], &kLabels_28[1], nullptr, &kLabels_28[5], &kLabels_28[2], &kLabels_28[2],
     kLabels_28, kUpper128_28, 852, 852, 1, 1, 28, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_28},
    // 29 IBM855
    {&kLabels_29[1], &kLabels_29[1], nullptr, &kLabels_29[6], &kLabels_29[2], &kLabels_29[2],
     kLabels_29, kUpper128_29, 855, 855, 1, 1, 29, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_29},
    // 30 IBM856
    {&kLabels_30[1], nullptr, &kLabels_30[2], &kLabels_30[4], &kLabels_30[2], &kLabels_30[2],
     kLabels_30, kUpper128_30, 856, -1, 1, 1, 30, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_30},
    // 31 IBM857
    {&kLabels_31[1], &kLabels_31[1], &kLabels_31[2], &kLabels_31[5], &kLabels_31[2], &kLabels_31[2],
     kLabels_31, kUpper128_31, 857, 857, 1, 1, 31, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_31},
    // 32 IBM860
    {&kLabels_32[1], &kLabels_32[1], &kLabels_32[2], &kLabels_32[5], &kLabels_32[2], &kLabels_32[2],
     kLabels_32, kUpper128_32, 860, 860, 1, 1, 32, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_32},
    // 33 IBM861
    {&kLabels_33[1], &kLabels_33[1], &kLabels_33[3], &kLabels_33[6], &kLabels_33[3], &kLabels_33[3],
     kLabels_33, kUpper128_33, 861, 861, 1, 1, 33, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_33},
    // 34 IBM862
    {&kLabels_34[2], &kLabels_34[2], &kLabels_34[3], &kLabels_34[6], &kLabels_34[3], &kLabels_34[3],
     kLabels_34, kUpper128_34, 862, 862, 1, 1, 34, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_34},
    // 35 IBM863
    {&kLabels_35[1], &kLabels_35[1], &kLabels_35[2], &kLabels_35[5], &kLabels_35[2], &kLabels_35[2],
     kLabels_35, kUpper128_35, 863, 863, 1, 1, 35, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_35},
    // 36 IBM864
    {&kLabels_36[0], &kLabels_36[0], &kLabels_36[1], &kLabels_36[4], &kLabels_36[1], &kLabels_36[1],
     kLabels_36, kUpper128_36, 864, 864, 1, 1, 36, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_36},
    // 37 IBM865
    {&kLabels_37[1], &kLabels_37[1], &kLabels_37[2], &kLabels_37[5], &kLabels_37[2], &kLabels_37[2],
     kLabels_37, kUpper128_37, 865, 865, 1, 1, 37, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_37},
    // 38 IBM866
    {&kLabels_38[1], &kLabels_38[1], &kLabels_38[2], &kLabels_38[5], &kLabels_38[2], &kLabels_38[2],
     kLabels_38, kUpper128_38, 866, 866, 1, 1, 38, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_38},
    // 39 IBM869
    {&kLabels_39[1], &kLabels_39[1], &kLabels_39[3], &kLabels_39[6], &kLabels_39[3], &kLabels_39[3],
     kLabels_39, kUpper128_39, 869, 869, 1, 1, 39, 1, {0x7F, 0x00, 0x00, 0x00}, &kPacked_39},
    // 40 windows-874-2000
    {&kLabels_40[4], nullptr, nullptr, &kLabels_40[4], &kLabels_40[3], &kLabels_40[2],
     kLabels_40, kUpper128_40, 874, 874, 1, 1, 40, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_40},
    // 41 GB18030
    {&kLabels_41[0], &kLabels_41[0], nullptr, &kLabels_41[1], nullptr, nullptr,
     kLabels_41, nullptr, 48, 54936, 1, 4, 41, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_41},
    // 42 GBK
    {&kLabels_42[1], &kLabels_42[1], nullptr, &kLabels_42[5], &kLabels_42[1], &kLabels_42[3],
     kLabels_42, nullptr, 936, 936, 1, 2, 42, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_42},
    // 43 IBM949
    {&kLabels_43[0], nullptr, nullptr, &kLabels_43[4], &kLabels_43[3], &kLabels_43[1],
     kLabels_43, nullptr, 949, 949, 1, 2, 43, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_43},
    // 44 IBM950
    {&kLabels_44[1], nullptr, nullptr, &kLabels_44[4], &kLabels_44[2], &kLabels_44[2],
     kLabels_44, nullptr, 950, 950, 1, 2, 44, 2, {0xC8, 0xFE, 0x00, 0x00}, &kPacked_44},
    // 45 windows-1250
    {&kLabels_45[3], &kLabels_45[3], nullptr, &kLabels_45[2], &kLabels_45[3], &kLabels_45[0],
     kLabels_45, kUpper128_45, 1250, 1250, 1, 1, 45, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_45},
    // 46 windows-1251
    {&kLabels_46[3], &kLabels_46[3], nullptr, &kLabels_46[2], &kLabels_46[3], &kLabels_46[0],
     kLabels_46, kUpper128_46, 1251, 1251, 1, 1, 46, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_46},
    // 47 windows-1252
    {&kLabels_47[3], &kLabels_47[3], nullptr, &kLabels_47[2], &kLabels_47[3], &kLabels_47[0],
     kLabels_47, kUpper128_47, 1252, 1252, 1, 1, 47, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_47},
    // 48 windows-1253
    {&kLabels_48[3], &kLabels_48[3], nullptr, &kLabels_48[2], &kLabels_48[3], &kLabels_48[0],
     kLabels_48, kUpper128_48, 1253, 1253, 1, 1, 48, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_48},
    // 49 windows-1254
    {&kLabels_49[3], &kLabels_49[3], nullptr, &kLabels_49[2], &kLabels_49[3], &kLabels_49[0],
     kLabels_49, kUpper128_49, 1254, 1254, 1, 1, 49, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_49},
    // 50 windows-1255
    {&kLabels_50[3], &kLabels_50[3], nullptr, &kLabels_50[2], &kLabels_50[3], &kLabels_50[0],
     kLabels_50, kUpper128_50, 1255, 1255, 1, 1, 50, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_50},
    // 51 windows-1256
    {&kLabels_51[1], &kLabels_51[1], nullptr, &kLabels_51[2], &kLabels_51[1], &kLabels_51[0],
     kLabels_51, kUpper128_51, 1256, 1256, 1, 1, 51, 1, {0x3F, 0x00, 0x00, 0x00}, &kPacked_51},
    // 52 windows-1257
    {&kLabels_52[3], &kLabels_52[3], nullptr, &kLabels_52[2], &kLabels_52[3], &kLabels_52[0],
     kLabels_52, kUpper128_52, 1257, 1257, 1, 1, 52, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_52},
    // 53 windows-1258
    {&kLabels_53[3], &kLabels_53[3], nullptr, &kLabels_53[2], &kLabels_53[3], &kLabels_53[0],
     kLabels_53, kUpper128_53, 1258, 1258, 1, 1, 53, 1, {0x1A, 0x00, 0x00, 0x00}, &kPacked_53},
    // 54 UTF-8
    {&kLabels_54[0], &kLabels_54[0], &kLabels_54[0], &kLabels_54[0], &kLabels_54[0], &kLabels_54[6],
     kLabels_54, nullptr, -4, 65001, 1, 4, 54, 3, {0xEF, 0xBF, 0xBD, 0x00}, &kPacked_54},
    // 55 UTF-16LE
    {&kLabels_55[1], &kLabels_55[1], &kLabels_55[1], &kLabels_55[1], &kLabels_55[1], &kLabels_55[6],
     kLabels_55, nullptr, -1, -1, 2, 2, 55, 2, {0xFD, 0xFF, 0x00, 0x00}, nullptr},
    // 56 UTF-16BE
    {&kLabels_56[0], &kLabels_56[0], &kLabels_56[0], &kLabels_56[0], &kLabels_56[0], nullptr,
     kLabels_56, nullptr, -1, -1, 2, 2, 56, 2, {0xFF, 0xFD, 0x00, 0x00}, nullptr},
    // 57 CESU-8
    {&kLabels_57[0], &kLabels_57[0], nullptr, &kLabels_57[0], nullptr, nullptr,
     kLabels_57, nullptr, -4, 65001, 1, 4, 57, 3, {0xEF, 0xBF, 0xBD, 0x00}, &kPacked_57},
};

// A row's position is the language's id and its bit in collation masks, so rows must stay in the
// order of the OTY_LID constants; moving one would silently give its collations to another
// language. The alternate name may be null, so test it before comparing. The last row has null
// texts and is not counted in kNumLanguages. Each language has platform id -1, and only the end
// row holds 0. Traditional Chinese is labelled tw to keep it apart from zh.
const LanguageInfo UTLocale::_language_info[UTLocale::kNumLanguages + 1] = {
    {-1, "us_english", "english", "en"},  // 0
    {-1, "french", nullptr, "fr"},  // 1
    {-1, "german", nullptr, "de"},  // 2
    {-1, "spanish", nullptr, "es"},  // 3
    {-1, "japanese", nullptr, "ja"},  // 4
    {-1, "korean", nullptr, "ko"},  // 5
    {-1, "portuguese", "portugue", "pt"},  // 6
    {-1, "italian", nullptr, "it"},  // 7
    {-1, "danish", nullptr, "da"},  // 8
    {-1, "norwegian", "norweg", "no"},  // 9
    {-1, "swedish", nullptr, "sv"},  // 10
    {-1, "finnish", nullptr, "fi"},  // 11
    {-1, "tchinese", "tradchin", "tw"},  // 12
    {-1, "chinese", "simpchin", "zh"},  // 13
    {-1, "polish", nullptr, "pl"},  // 14
    {-1, "russian", nullptr, "ru"},  // 15
    {-1, "ukrainian", nullptr, "uk"},  // 16
    {-1, "czech", nullptr, "cs"},  // 17
    {-1, "hungarian", nullptr, "hu"},  // 18
    {-1, "greek", nullptr, "el"},  // 19
    {-1, "hebrew", nullptr, "he"},  // 20
    {-1, "arabic", nullptr, "ar"},  // 21
    {-1, "turkish", nullptr, "tr"},  // 22
    {-1, "dutch", nullptr, "nl"},  // 23
    {-1, "lithuanian", nullptr, "lt"},  // 24
    {-1, "thai", nullptr, "th"},  // 25
    {0, nullptr, nullptr, nullptr},  // end row
};

namespace {
// One bit for each of the 26 languages: (1 << 26) - 1 is 0x03FFFFFF, bits 0 to 25. The shift is
// defined only while the number of languages stays below 32.
constexpr uint32_t kAllLanguages = (1u << UTLocale::kNumLanguages) - 1;
// Gives the same bit as LanguageInfo::bit(), but as a constant expression made from the id alone,
// so the masks need no language row. Japanese, id 4, gives 16.
constexpr uint32_t lang_bit(OTY_LID id) { return 1u << id; }
}  // namespace
// Shortens the masks below: L(en) | L(ja) is 1 + 16 = 17. The macro is removed after the table so
// that so short a name cannot affect later code.
#define L(label) lang_bit(OTY_LID_##label)

// Charsets are given by table position, not id: UTF-8 has id 54 but stands at index 53. The second
// mask says for which languages a row is its charset's default, and no two rows of one charset
// claim the same language: for windows-1252, 1252SPA takes Spanish, 1252NOR Norwegian, 1252SWEFIN
// Swedish and Finnish, and 1252LATIN1 the rest it serves. Keep that when adding a row, or table
// order will decide. A second mask of 0 means the row is no default. UCA has a null charset, so
// test before using it.
const CollationInfo UTLocale::_collation_info[UTLocale::kNumCollations] = {
    {"C", &UTLocale::_charset_info[0], nullptr, nullptr, L(en),
     L(en), 14720, 1, 'L'},
    {"UCA", nullptr, nullptr, nullptr, kAllLanguages,
     0, 14721, 0, 'I'},
    {"1250LATIN2", &UTLocale::_charset_info[44], "bin_cp1250", "bin_cp1250", L(en) | L(cs) | L(hu),
     L(en) | L(cs) | L(hu), 13666, 0, 'L'},
    {"1250POL", &UTLocale::_charset_info[44], "bin_cp1250", "bin_cp1250", L(en) | L(pl),
     L(pl), 13667, 0, 'L'},
    {"1251CYR", &UTLocale::_charset_info[45], "cyrdict_cp1251", "cyrnocs_cp1251", L(en) | L(ru) | L(uk),
     L(en) | L(ru) | L(uk), 13668, 0, 'L'},
    {"1252DEU", &UTLocale::_charset_info[46], "dictionary_iso_1", "nocase_iso_1", L(en) | L(de),
     0, 13731, 1, 'L'},
    {"1252LATIN1", &UTLocale::_charset_info[46], "dictionary_iso_1", "nocase_iso_1", L(en) | L(fr) | L(de) | L(pt) | L(it) | L(da) | L(nl),
     L(en) | L(fr) | L(de) | L(pt) | L(it) | L(da) | L(nl), 13669, 0, 'L'},
    {"1252LT1ACC", &UTLocale::_charset_info[46], "dictionary_iso_1", "nocase_iso_1", L(en) | L(fr) | L(de) | L(pt) | L(it) | L(da) | L(nl),
     0, 18494, 0, 'L'},
    {"1252NOR", &UTLocale::_charset_info[46], "bin_iso_1", "bin_iso_1", L(en) | L(no),
     L(no), 14634, 0, 'L'},
    {"1252SPA", &UTLocale::_charset_info[46], "espdict_iso_1", "espnocase_iso_1", L(en) | L(es),
     L(es), 14470, 0, 'L'},
    {"1252SWEFIN", &UTLocale::_charset_info[46], "bin_iso_1", "bin_iso_1", L(en) | L(sv) | L(fi),
     L(sv) | L(fi), 13988, 0, 'L'},
    {"1252BIN", &UTLocale::_charset_info[46], "dictionary_iso_1", "nocase_iso_1", L(en) | L(fr) | L(de) | L(pt) | L(it) | L(da) | L(nl),
     0, 26739, 0, 'L'},
    {"1253ELL", &UTLocale::_charset_info[47], "elldict_iso88597", "bin_iso88597", L(en) | L(el),
     L(en) | L(el), 13670, 0, 'L'},
    {"1254TRK", &UTLocale::_charset_info[48], "turdict_iso88599", "turnocs_iso88599", L(en) | L(tr),
     L(en) | L(tr), 13671, 0, 'L'},
    {"1254TRKALT", &UTLocale::_charset_info[48], "turdict_iso88599", "turnocs_iso88599", L(en) | L(tr),
     0, 13933, 0, 'L'},
    {"1255HEB", &UTLocale::_charset_info[49], "bin_cp1255", "bin_cp1255", L(en) | L(he),
     L(en) | L(he), 14243, 0, 'L'},
    {"1256ARA", &UTLocale::_charset_info[50], "bin_cp1256", "bin_cp1256", L(en) | L(ar),
     L(en) | L(ar), 14323, 0, 'L'},
    {"1257LIT", &UTLocale::_charset_info[51], "bin_1257", "bin_1257", L(en) | L(lt),
     L(en) | L(lt), 13910, 0, 'L'},
    {"437EBCDIC", &UTLocale::_charset_info[3], "dictionary_cp437", "nocase_cp437", L(en),
     0, 13694, 1, 'L'},
    {"437ESP", &UTLocale::_charset_info[3], "espdict_cp437", "espnocs_cp437", L(en) | L(es),
     L(es), 13692, 1, 'L'},
    {"437LATIN1", &UTLocale::_charset_info[3], "dictionary_cp437", "nocase_cp437", L(en),
     L(en), 13691, 1, 'L'},
    {"819DAN", &UTLocale::_charset_info[1], "bin_iso_1", "bin_iso_1", L(en) | L(da),
     0, 13696, 1, 'L'},
    {"819ESP", &UTLocale::_charset_info[1], "espdict_iso_1", "espnocs_iso_1", L(en) | L(es),
     0, 13698, 1, 'L'},
    {"819ISL", &UTLocale::_charset_info[1], "bin_iso_1", "bin_iso_1", L(en),
     0, 13699, 1, 'L'},
    {"819LATIN1", &UTLocale::_charset_info[1], "dictionary_iso_1", "nocase_iso_1", L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl),
     0, 13700, 1, 'L'},
    {"819NOR", &UTLocale::_charset_info[1], "bin_iso_1", "bin_iso_1", L(en) | L(no),
     0, 13702, 1, 'L'},
    {"819SVE", &UTLocale::_charset_info[1], "bin_iso_1", "bin_iso_1", L(en) | L(sv),
     0, 13704, 1, 'L'},
    {"850DAN", &UTLocale::_charset_info[2], "scandict_cp850", "scannocp_cp850", L(en) | L(da),
     0, 13707, 1, 'L'},
    {"850ESP", &UTLocale::_charset_info[2], "espdict_cp850", "espnocs_cp850", L(en) | L(es),
     0, 13709, 1, 'L'},
    {"850ISL", &UTLocale::_charset_info[2], "scandict_cp850", "scannocp_cp850", L(en),
     0, 13710, 1, 'L'},
    {"850LATIN1", &UTLocale::_charset_info[2], "dictionary_cp850", "nocase_cp850", L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl),
     L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl), 13711, 1, 'L'},
    {"850NOR", &UTLocale::_charset_info[2], "scandict_cp850", "scannocp_cp850", L(en) | L(no),
     0, 13713, 1, 'L'},
    {"850SVE", &UTLocale::_charset_info[2], "scandict_cp850", "scannocp_cp850", L(en) | L(sv),
     0, 13715, 1, 'L'},
    {"852CYR", &UTLocale::_charset_info[27], "bin_cp852", "bin_cp852", L(en) | L(cs) | L(hu),
     0, 13718, 1, 'L'},
    {"852LATIN2", &UTLocale::_charset_info[27], "bin_cp852", "bin_cp852", L(en) | L(cs) | L(hu),
     L(en) | L(cs) | L(hu), 13717, 1, 'L'},
    {"852POL", &UTLocale::_charset_info[27], "bin_cp852", "bin_cp852", L(en) | L(pl),
     L(pl), 13719, 1, 'L'},
    {"855CYR", &UTLocale::_charset_info[28], "cyrdict_cp855", "cyrnocs_cp855", L(en) | L(ru) | L(uk),
     L(en) | L(ru) | L(uk), 13720, 1, 'L'},
    {"856HEB", &UTLocale::_charset_info[29], "bin_cp856", "bin_cp856", L(en) | L(he),
     L(en) | L(he), 13721, 1, 'L'},
    {"857TRK", &UTLocale::_charset_info[30], "bin_cp857", "bin_cp857", L(en) | L(tr),
     L(en) | L(tr), 13722, 1, 'L'},
    {"860LATIN1", &UTLocale::_charset_info[31], "bin_cp860", "bin_cp860", L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl),
     L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl), 13723, 1, 'L'},
    {"861ISL", &UTLocale::_charset_info[32], "bin_cp861", "bin_cp861", L(en),
     L(en), 13724, 1, 'L'},
    {"862HEB", &UTLocale::_charset_info[33], "bin_cp862", "bin_cp862", L(en) | L(he),
     L(en) | L(he), 13725, 1, 'L'},
    {"863LATIN1", &UTLocale::_charset_info[34], "bin_cp863", "bin_cp863", L(en) | L(fr),
     L(en) | L(fr), 13726, 1, 'L'},
    {"865NOR", &UTLocale::_charset_info[36], "bin_cp865", "bin_cp865", L(en) | L(da) | L(no) | L(sv) | L(fi),
     L(en) | L(da) | L(no) | L(sv) | L(fi), 13727, 1, 'L'},
    {"866RUS", &UTLocale::_charset_info[37], "rusdict_cp866", "rusnocs_cp866", L(en) | L(ru),
     L(en) | L(ru), 13728, 1, 'L'},
    {"869ELL", &UTLocale::_charset_info[38], "bin_cp869", "bin_cp869", L(en) | L(el),
     L(en) | L(el), 13729, 1, 'L'},
    {"874THAIBIN", &UTLocale::_charset_info[23], "dictionary_cp874", "dictionary_cp874", L(en) | L(th),
     L(en) | L(th), 14421, 0, 'L'},
    {"920TRK", &UTLocale::_charset_info[16], "turdict_iso88599", "turnocs_iso88599", L(en) | L(tr),
     L(en) | L(tr), 13730, 1, 'L'},
    {"932JPN", &UTLocale::_charset_info[6], "bin_cp932", "bin_cp932", L(en) | L(ja),
     L(en) | L(ja), 13672, 0, 'L'},
    {"936ZHO", &UTLocale::_charset_info[41], "bin_cp936", "bin_cp936", L(en) | L(zh),
     L(en) | L(zh), 13673, 0, 'L'},
    {"949KOR", &UTLocale::_charset_info[42], "bin_eucksc", "bin_eucksc", L(en) | L(ko),
     L(en) | L(ko), 13674, 0, 'L'},
    {"950TWN", &UTLocale::_charset_info[24], "bin_cp950", "bin_cp950", L(en) | L(tw),
     0, 13675, 1, 'L'},
    {"950ZHO_HK", &UTLocale::_charset_info[24], "bin_cp950", "bin_cp950", L(en) | L(tw),
     L(en) | L(tw), 14370, 0, 'L'},
    {"950ZHO_TW", &UTLocale::_charset_info[25], "bin_cp950", "bin_cp950", L(en) | L(tw),
     L(en) | L(tw), 14371, 0, 'L'},
    {"EUC_CHINA", &UTLocale::_charset_info[9], "bin_eucgb", "bin_eucgb", L(en) | L(zh),
     L(en) | L(zh), 13681, 0, 'L'},
    {"EUC_JAPAN", &UTLocale::_charset_info[8], "bin_eucjis", "bin_eucjis", L(en) | L(ja),
     L(en) | L(ja), 13680, 0, 'L'},
    {"EUC_KOREA", &UTLocale::_charset_info[26], "bin_eucksc", "bin_eucksc", L(en) | L(ko),
     L(en) | L(ko), 13683, 0, 'L'},
    {"EUC_TAIWAN", &UTLocale::_charset_info[10], "bin_big5", "bin_big5", L(en) | L(tw),
     0, 13682, 0, 'L'},
    {"ISO1LATIN1", &UTLocale::_charset_info[1], "bin_iso_1", "bin_iso_1", L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl),
     L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl), 13678, 0, 'L'},
    {"ISO9LATIN1", &UTLocale::_charset_info[17], "bin_iso15", "bin_iso15", L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl),
     L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl), 13679, 0, 'L'},
    {"ISO_1", &UTLocale::_charset_info[1], "bin_iso_1", "bin_iso_1", L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl),
     0, 13676, 0, 'L'},
    {"ISO_BINENG", &UTLocale::_charset_info[1], "bin_iso_1", "bin_iso_1", L(en) | L(fr) | L(de) | L(es) | L(pt) | L(it) | L(da) | L(no) | L(sv) | L(fi) | L(nl),
     0, 13677, 0, 'L'},
    {"UTF8", &UTLocale::_charset_info[53], "bin_utf8", "bin_utf8", kAllLanguages,
     0, 13684, 1, 'L'},
    {"UTF8BIN", &UTLocale::_charset_info[53], "bin_utf8", "bin_utf8", kAllLanguages,
     kAllLanguages, 17074, 0, 'L'},
    {"CESU8BIN", &UTLocale::_charset_info[56], "bin_utf8", "bin_utf8", kAllLanguages,
     0, 27001, 0, 'L'},
    {"SJIS", &UTLocale::_charset_info[7], "bin_sjis", "bin_sjis", L(en) | L(ja),
     0, 13734, 1, 'L'},
    {"SJIS2", &UTLocale::_charset_info[7], "bin_sjis", "bin_sjis", L(en) | L(ja),
     L(en) | L(ja), 13735, 1, 'L'},
    {"WIN_LATIN1", &UTLocale::_charset_info[46], "dictionary_iso_1", "nocase_iso_1", L(en) | L(fr) | L(de) | L(pt) | L(it) | L(da) | L(nl),
     0, 13732, 1, 'L'},
    {"WIN_LATIN5", &UTLocale::_charset_info[48], "turdict_iso88599", "turnocs_iso88599", L(en) | L(tr),
     0, 13733, 1, 'L'},
    {"internal", &UTLocale::_charset_info[2], "dictionary_cp850", "nocase_cp850", L(en),
     0, 13736, 1, 'L'},
};
#undef L
// clang-format on
