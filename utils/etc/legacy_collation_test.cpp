/*
 * Checks the table-driven collations made from the library's embedded packed orders. Two tests
 * walk one list of labels, checking each entry's tables and then that comparisons, sort keys and
 * hashes agree with one another; the rest pin exact results for a few chosen single-byte and
 * multibyte orders. A case fetches a packed order by label, wraps it in a collation with the
 * tailoring 'n' (case ignored) or 'y' (case respected), and feeds it literal bytes. Many expected
 * values are raw weights or key bytes, so a changed table or key format shows up here first.
 */
#include "utils/etc/legacy_collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utils/etc/collation_test_util.h"
#include "utils/streams/ut_memstream.h"
#include "utils/streams/ut_stream.h"

namespace {

// The first two tests loop over these labels. Each must be known to the packed-order lookup and,
// except for the last, must also name a collation row; the last has no row of its own here and
// borrows UTF-8's in both tests.
const char* const kBuiltin[] = {
    "1250LATIN2", "1250POL",    "1251CYR",    "1252DEU",    "1252LATIN1", "1252LT1ACC",     "1252NOR",
    "1252SPA",    "1252SWEFIN", "1252BIN",    "1253ELL",    "1254TRK",    "1254TRKALT",     "1255HEB",
    "1256ARA",    "1257LIT",    "437EBCDIC",  "437ESP",     "437LATIN1",  "819DAN",         "819ESP",
    "819ISL",     "819LATIN1",  "819NOR",     "819SVE",     "850DAN",     "850ESP",         "850ISL",
    "850LATIN1",  "850NOR",     "850SVE",     "852CYR",     "852LATIN2",  "852POL",         "855CYR",
    "856HEB",     "857TRK",     "860LATIN1",  "861ISL",     "862HEB",     "863LATIN1",      "865NOR",
    "866RUS",     "869ELL",     "874THAIBIN", "920TRK",     "932JPN",     "936ZHO",         "949KOR",
    "950TWN",     "950ZHO_HK",  "950ZHO_TW",  "EUC_CHINA",  "EUC_JAPAN",  "EUC_KOREA",      "EUC_TAIWAN",
    "ISO1LATIN1", "ISO9LATIN1", "ISO_1",      "ISO_BINENG", "UTF8",       "UTF8BIN",        "CESU8BIN",
    "SJIS",       "SJIS2",      "WIN_LATIN1", "WIN_LATIN5", "internal",   "10xLegacyNCHAR",
};

// The row is dereferenced unchecked, so a label without a collation row needs its own branch like
// the one for "10xLegacyNCHAR".
const CharsetInfo* charset_of(const char* entry) {
    if (strcmp(entry, "10xLegacyNCHAR") == 0) return UTLocale::GetCharsetInfoFromID(CSID_UTF8);
    return UTLocale::GetCollationInfoFromLabel(entry)->_charset;
}

// An unknown label records a failure but does not stop the test: the caller goes on with an
// all-zero order.
a_packed_collation_order builtin(const char* label) {
    a_packed_collation_order p{};
    EXPECT_TRUE(CollationInfo::dbinit__get_packed_legacy_collation(label, &p)) << label;
    return p;
}

using collation_test::row;
using collation_test::sign;

// The returned key includes its terminating zero. 256 bytes are ample for the sample texts: at
// most 4 characters of 4 bytes, so 16 bytes, or 33 with each byte escaped to two and the
// terminator added.
std::string key_of(LegacyCollation& c, const std::string& s) {
    unsigned char key[256];
    size_t n = c.sortkey_prefix(key, sizeof key, s.data(), s.size());
    return std::string(reinterpret_cast<char*>(key), n);
}

// Random texts of whole characters of the set (trailing bytes anywhere in 0x40..0xFE).
std::vector<std::string> sample_texts(const a_packed_collation_order& p, std::mt19937& rng) {
    // The fixed texts put the empty string, prefixes and case variants into every sample, which
    // random bytes would seldom give.
    std::vector<std::string> texts = {"", "a", "A", "b", "B", "ab", "abc", "ABC", "Ab", "aB"};
    for (int i = 0; i < 50; ++i) {
        std::string s;
        int n = static_cast<int>(rng() % 5);
        for (int j = 0; j < n; ++j) {
            // The lead byte runs from 1 to 255, never 0, because a zero byte would end a sort key
            // early and break the key comparison.
            unsigned char lead = static_cast<unsigned char>(1 + rng() % 255);
            s += static_cast<char>(lead);
            // The low two bits of a lead byte's class give the number of bytes that follow it. A
            // remainder of 0 to 0xBE makes trailing bytes of 0x40 to 0xFE, so 0xFE, which needs an
            // escape in keys, does occur.
            for (unsigned t = p.char_class[lead] & 3; t > 0; --t) s += static_cast<char>(0x40 + rng() % 0xBF);
        }
        texts.push_back(s);
    }
    return texts;
}

TEST(BuiltinLegacyCollations, EveryEntryIsThereWithItsRules) {
    a_packed_collation_order out{};
    // A mark in the output struct, to show that a failed lookup writes nothing into it.
    out.weight_case[7] = 77;
    EXPECT_FALSE(CollationInfo::dbinit__get_packed_legacy_collation("NOSUCH", &out));
    EXPECT_EQ(out.weight_case[7], 77);  // unchanged
    // "1252LATIN" is the start of the built-in "1252LATIN1", so this fails only if the lookup
    // matches whole labels.
    EXPECT_FALSE(CollationInfo::dbinit__get_packed_legacy_collation("1252LATIN", &out));
    EXPECT_GT(CollationInfo::compressed_legacy_collations_size(), 1000u);

    unsigned high_weight_entries = 0;
    for (const char* name : kBuiltin) {
        SCOPED_TRACE(name);
        a_packed_collation_order p = builtin(name);
        const CharsetInfo* cs = charset_of(name);
        ASSERT_NE(cs, nullptr);
        // The order and its charset must agree on every byte's class, since the class also tells
        // where a character ends.
        EXPECT_EQ(memcmp(p.char_class, cs->_packed_collation->char_class, 256), 0);
        EXPECT_EQ(p.weight_case[0], 0);
        EXPECT_EQ(p.weight_nocase[0], 0);
        unsigned zero = 0;
        // Counts the nonzero bytes that weigh 0. A zero weight would look like the end of a key,
        // so no entry may have one except "10xLegacyNCHAR", which has exactly 77.
        for (unsigned b = 1; b < 256; ++b) zero += p.weight_case[b] == 0;
        EXPECT_EQ(zero, strcmp(name, "10xLegacyNCHAR") == 0 ? 77u : 0u);
        if (*std::max_element(p.weight_case, p.weight_case + 256) >= 254) ++high_weight_entries;
        // The case flag: set with the case-ignoring weights, clear with the case-respecting ones.
        LegacyCollation ci(nullptr, row("C"), &p, UTCollationTailoring('n'));
        // The two collations differ only in their tailoring, so a difference in the flag can come
        // from nothing else.
        LegacyCollation cs_(nullptr, row("C"), &p, UTCollationTailoring('y'));
        EXPECT_TRUE(ci.case_translation_preserves_sort_order());
        EXPECT_FALSE(cs_.case_translation_preserves_sort_order());
    }
    // At least three entries must reach weight 254, so that the loops over the list also exercise
    // the top of the weight range.
    EXPECT_GE(high_weight_entries, 3u);

    // The telling rows.
    a_packed_collation_order latin1 = builtin("1252latin1");
    // A small letter weighs one less than its capital, and both weigh less than the next letter: a
    // 130, A 131, b 132, B 133. Case therefore only breaks ties between equal letters that stand
    // next to each other in the order.
    EXPECT_EQ(latin1.weight_case['a'], 130);
    EXPECT_EQ(latin1.weight_case['A'], 131);
    EXPECT_EQ(latin1.weight_case['b'], 132);
    EXPECT_EQ(latin1.weight_case['B'], 133);
    EXPECT_EQ(latin1.weight_nocase['a'], latin1.weight_nocase['A']);
    EXPECT_EQ(builtin("932JPN").char_class[0x81], CHARCLASS_ALPHA | 1);
    a_packed_collation_order utf8 = builtin("UTF8");
    // In UTF-8 the lead bytes 0xC3, 0xE2 and 0xF0 start characters of two, three and four bytes,
    // hence 1, 2 and 3 trailing bytes.
    EXPECT_EQ(utf8.char_class[0xC3] & 3, 1);
    EXPECT_EQ(utf8.char_class[0xE2] & 3, 2);
    EXPECT_EQ(utf8.char_class[0xF0] & 3, 3);
    for (const char* name : {"1252BIN", "932JPN", "UTF8"}) {
        a_packed_collation_order e = builtin(name);
        EXPECT_GE(*std::max_element(e.weight_case, e.weight_case + 256), 254) << name;
    }

    // A row finds its own order; a custom row gives its own.
    EXPECT_TRUE(row("SJIS")->dbinit__get_packed_legacy_collation(&out));
    // `out` still holds what the row's own lookup wrote just above; both ways must give the same
    // struct, byte for byte.
    a_packed_collation_order sjis = builtin("SJIS");
    EXPECT_EQ(memcmp(&out, &sjis, sizeof out), 0);
    EXPECT_FALSE(row("UCA")->dbinit__get_packed_legacy_collation(&out));
    EXPECT_TRUE(CollationInfo::Get_10x_UTF8_nchar_bug_packed_legacy_collation(&out));
}

// Keys order as comparisons do, comparisons are antisymmetric and transitive, and hashes agree
// with equality: under both case settings of every entry, over random texts of its charset.
TEST(BuiltinLegacyCollations, KeysHashesAndComparisonsAgree) {
    // The fixed seed makes every run use the same texts. The generator runs on from entry to
    // entry, so inserting a label changes the samples of those after it.
    std::mt19937 rng(12);
    for (const char* name : kBuiltin) {
        a_packed_collation_order p = builtin(name);
        const CollationInfo* r = strcmp(name, "10xLegacyNCHAR") == 0 ? row("UTF8") : row(name);
        std::vector<std::string> texts = sample_texts(p, rng);
        for (char c : {'n', 'y'}) {
            SCOPED_TRACE(std::string(name) + " case " + c);
            LegacyCollation coll(nullptr, r, &p, UTCollationTailoring(static_cast<uint32_t>(c)));
            std::vector<std::string> sorted = texts;
            // Sorting first turns the transitivity check into a pairwise one: if the comparison
            // were not transitive, some later text would compare lower than an earlier one in the
            // loops below.
            std::stable_sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
                return coll.trancmp(a.data(), a.size(), b.data(), b.size()) < 0;
            });
            for (size_t i = 0; i < sorted.size(); ++i) {
                const std::string& a = sorted[i];
                // std::string compares its bytes as unsigned values and puts a shorter key first,
                // just as memcmp followed by length would, so it can stand for the order of stored
                // keys.
                std::string ka = key_of(coll, a);
                // Starting at j = i also checks that each text equals itself.
                for (size_t j = i; j < sorted.size(); ++j) {
                    const std::string& b = sorted[j];
                    int cmp = sign(coll.trancmp(a.data(), a.size(), b.data(), b.size()));
                    ASSERT_LE(cmp, 0) << "order broken";
                    ASSERT_EQ(sign(coll.trancmp(b.data(), b.size(), a.data(), a.size())), -cmp);
                    // Zero bytes end keys early; texts in the sample hold none.
                    ASSERT_EQ(sign(ka.compare(key_of(coll, b))), cmp);
                    // Only one direction is required: equal texts must hash alike, while unequal
                    // texts may collide.
                    if (cmp == 0) {
                        ASSERT_EQ(coll.id_hash(a.data(), a.size()), coll.id_hash(b.data(), b.size()));
                    }
                }
            }
        }
    }
}

TEST(LegacyCollation, ComparesCasesAndEnds) {
    a_packed_collation_order p = builtin("1252LATIN1");
    LegacyCollation ci(nullptr, row("1252LATIN1"), &p, UTCollationTailoring('n'));
    LegacyCollation cs(nullptr, row("1252LATIN1"), &p, UTCollationTailoring('y'));
    EXPECT_EQ(ci.trancmp("abc", "ABC"), 0);
    EXPECT_LT(cs.trancmp("abc", "ABC"), 0);
    // 'A' weighs 131 and 'b' 132, so the first byte already decides.
    EXPECT_LT(cs.trancmp("ABC", "b"), 0);  // case never moves a letter past the next
    EXPECT_LT(ci.trancmp("ab", 2, "abc", 3), 0);
    EXPECT_GT(ci.trancmp("abc", 3, "ab", 2), 0);
    EXPECT_EQ(ci.trancmp("", 0, "", 0), 0);
    // With n = 3 the differing X and Y are not reached; with n = 4 they decide. In the call with n
    // = 10 the terminators end both texts long before the count does.
    EXPECT_EQ(ci.tranncmp("abcX", "ABCY", 3), 0);
    EXPECT_NE(ci.tranncmp("abcX", "ABCY", 4), 0);
    EXPECT_EQ(ci.tranncmp("ab", "AB", 10), 0);
    // Accents ignored by the dictionary order, respected by the accent order.
    EXPECT_EQ(ci.trancmp("\xE9t\xE9", "ete"), 0);
    // The same two texts under another order: here 0xE9 and 'e' have different weights even with
    // case ignored.
    a_packed_collation_order acc = builtin("1252LT1ACC");
    LegacyCollation accents(nullptr, row("1252LT1ACC"), &acc, UTCollationTailoring('n'));
    EXPECT_NE(accents.trancmp("\xE9t\xE9", "ete"), 0);

    UTBufIStream a("abc", 3), b("ABD", 3);
    EXPECT_LT(ci.trancmp(static_cast<UTIStream&>(a), static_cast<UTIStream&>(b)), 0);
    // New streams are needed because the comparison above has already read from the first pair.
    UTBufIStream c("abc", 3), d("ABC", 3);
    EXPECT_EQ(ci.trancmp(c, 3, d, 3), 0);

    EXPECT_TRUE(ci.do_is_alpha("a", 1));
    // The available length counts, not the memory behind the pointer: with 0 bytes there is no
    // character to classify.
    EXPECT_FALSE(ci.do_is_alpha("a", 0));
    EXPECT_TRUE(ci.do_is_num("7", 1));
    EXPECT_TRUE(ci.do_is_alphanum("7", 1));
    EXPECT_TRUE(ci.do_is_space(" ", 1));
    EXPECT_FALSE(ci.do_is_space("x", 1));
}

TEST(LegacyCollation, MultibyteCharactersWeighByTheirFirstByte) {
    a_packed_collation_order p = builtin("932JPN");
    LegacyCollation c(nullptr, row("932JPN"), &p, UTCollationTailoring('n'));
    EXPECT_TRUE(c.multibyte());
    // Equal lead bytes: the trailing bytes decide as they are.
    EXPECT_LT(c.trancmp("\x82\xA0", 2, "\x82\xA1", 2), 0);
    // A trailing zero byte ends a terminated text.
    EXPECT_LT(c.trancmp("\x82", "\x82\xA0"), 0);
    const unsigned char a[] = {0x82, 0xA0, 'x'}, b[] = {0x82, 0xA0};
    const unsigned char *an, *bn;
    // One character is compared from each side, so the trailing 'x' plays no part and both next
    // pointers move by two bytes.
    EXPECT_EQ(c.compare_character(a, a + 3, &an, b, b + 2, &bn), 0);
    EXPECT_EQ(an, a + 2);
    EXPECT_EQ(bn, b + 2);
    EXPECT_LT(c.compare_character(a, a + 1, &an, b, b + 2, &bn), 0);  // cut short by its end
    EXPECT_EQ(an, a + 1);

    // Case maps leave double-byte characters alone.
    char out[16];
    // The trailing byte 0x61 has the value of 'a' but belongs to the character led by 0x82, so
    // only the first and last letters change. The terminating zero is written after the four bytes
    // but not counted.
    EXPECT_EQ(c.str_toupper(out, sizeof out, "a\x82\x61z", 4), 4u);
    EXPECT_EQ(std::string(out, 4), "A\x82\x61Z");
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(c.char_toupper(out, sizeof out, "\x82\x61", 2), 2u);
    EXPECT_EQ(std::string(out, 2), "\x82\x61");
    EXPECT_EQ(c.char_toupper(out, sizeof out, "q", 1), 1u);
    EXPECT_EQ(out[0], 'Q');

    // The stream form carries a character across its 256-byte pieces.
    std::string text(255, 'a');
    // After 255 letters the lead byte falls at index 255, the last of the first 256-byte piece,
    // and its trailing 0x61 at index 256, the first of the next. A mapper that forgot the open
    // character would turn that 0x61 into 'A'.
    text += "\x82\x61";
    text += "b";
    UTBufIStream in(text.data(), text.size());
    std::string result(300, '\0');
    UTBufOStream o(result.data(), result.size());
    EXPECT_EQ(c.str_toupper(o, in), text.size());
    // The expected text is split into two literals because a hex escape takes in all hex digits
    // that follow, and 'B' is one.
    EXPECT_EQ(result.substr(254, 4),
              "A\x82\x61"
              "B");

    // The prefix is one double-byte character, so the match must end after two bytes of the longer
    // text, before 'z'.
    const unsigned char p1[] = {0x82, 0xA0}, s1[] = {0x82, 0xA0, 'z'};
    const unsigned char* end;
    EXPECT_TRUE(c.is_prefix(p1, p1 + 2, s1, s1 + 3, &end));
    EXPECT_EQ(end, s1 + 2);
    EXPECT_FALSE(c.is_prefix(p1, p1 + 1, s1, s1 + 3, &end));  // half a character matches only at the end
    EXPECT_TRUE(c.is_prefix(p1, p1 + 1, s1, s1 + 1, &end));
}

TEST(LegacyCollation, SortKeyFormatsEscapesAndBounds) {
    a_packed_collation_order p = builtin("1252BIN");
    LegacyCollation c(nullptr, row("1252BIN"), &p, UTCollationTailoring('y'));
    unsigned char key[16];
    // The byte 0xFE becomes the pair 255, 254, and the terminator makes three bytes.
    EXPECT_EQ(c.sortkey_prefix(key, sizeof key, "\xFE", 1), 3u);
    EXPECT_EQ(key[0], 255);
    EXPECT_EQ(key[1], 254);
    EXPECT_EQ(key[2], 0);
    UTBufIStream in("\xFE", 1);
    // The older format also returns 3 for this byte, but has 0 after the 255 where the other
    // format has 254, so keys of the two formats can't be mixed.
    EXPECT_EQ(c.sortkey_prefix_vestrel(key, sizeof key, in), 3u);
    EXPECT_EQ(key[0], 255);
    EXPECT_EQ(key[1], 0);
    EXPECT_EQ(c.sortkey_prefix(key, sizeof key, "", 0), 1u);
    EXPECT_EQ(key[0], 0);
    // A size of 0 writes nothing, not even a terminator.
    EXPECT_EQ(c.sortkey_prefix(key, 0, "abc", 3), 0u);
    EXPECT_EQ(c.sortkey_prefix(key, 2, "abc", 3), 2u);  // cut, no terminator
    EXPECT_EQ(c.suggested_sortkey_length(10), 10u);

    // Trailing bytes in a multibyte set: +1, or the escape for 0xFE; the older format as they are.
    a_packed_collation_order sjis = builtin("932JPN");
    LegacyCollation m(nullptr, row("932JPN"), &sjis, UTCollationTailoring('y'));
    // One key byte for the lead, the pair 255, 254 for the trailing 0xFE and the terminator make
    // four; the older format below keeps 0xFE as a single byte and needs three.
    EXPECT_EQ(m.sortkey_prefix(key, sizeof key, "\x81\xFE", 2), 4u);
    EXPECT_EQ(key[1], 255);
    EXPECT_EQ(key[2], 254);
    UTBufIStream in2("\x81\xFE", 2);
    EXPECT_EQ(m.sortkey_prefix_vestrel(key, sizeof key, in2), 3u);
    EXPECT_EQ(key[1], 0xFE);

    // Stream forms give the counted form's key (unbuffered input through a 256-byte window).
    std::string long_text(700, 'k');
    // Index 600 lies beyond the first two 256-byte windows, so a key that repeated or lost a
    // refill would differ here.
    long_text[600] = 'Z';
    unsigned char k1[800], k2[800];
    size_t n1 = c.sortkey_prefix(k1, sizeof k1, long_text.data(), long_text.size());
    // Hands out at most 7 bytes a call, so the window has to be filled from many short reads; end
    // of file is set only once the inner stream gives nothing.
    struct Unbuffered : UTIStream {
        UTBufIStream inner;
        Unbuffered(const std::string& s) : inner(s.data(), s.size()) {}
        uint64_t do_get(unsigned char* b, uint64_t n) override {
            uint64_t got = inner.get(b, n < 7 ? n : 7);
            if (got == 0) set_eof();
            return got;
        }
    } unbuffered(long_text);
    size_t n2 = c.sortkey_prefix(k2, sizeof k2, unbuffered);
    // Asserted, not just expected, so that the byte comparison below never runs over keys of
    // different length.
    ASSERT_EQ(n1, n2);
    EXPECT_EQ(memcmp(k1, k2, n1), 0);
    UTBufIStream limited(long_text.data(), long_text.size());
    EXPECT_EQ(c.sortkey_prefix(k2, sizeof k2, limited, 5), 6u);  // the length limits the input

    const unsigned char k[] = {0x42, 0x00};
    // The upper bound replaces the key's terminator with two 0xFF bytes and a new terminator, so
    // 42 00 becomes 42 FF FF 00. That sorts above a key that goes on with the escape pair FF FE.
    EXPECT_EQ(c.sortkey_bound(SORTKEY_BOUND_UPPER, key, sizeof key, k, 2), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 4), std::string("\x42\xFF\xFF\x00", 4));
    EXPECT_EQ(c.sortkey_bound(0, key, sizeof key, k, 2), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 2), std::string("\x42\x00", 2));
    // With room for one byte only a 255 is written, which still bounds the key 0x42 from above.
    EXPECT_EQ(c.sortkey_bound(SORTKEY_BOUND_UPPER, key, 1, k, 2), 1u);
    EXPECT_EQ(key[0], 255);
    EXPECT_EQ(c.sortkey_bound(SORTKEY_BOUND_UPPER, key, 0, k, 2), 0u);
}

TEST(LegacyCollation, HistogramHashes) {
    a_packed_collation_order p = builtin("1252LATIN1");
    LegacyCollation c(nullptr, row("1252LATIN1"), &p, UTCollationTailoring('y'));
    // With a width of 3 the first character is the highest of three base-256 digits: 131 * 65536 =
    // 8585216.
    EXPECT_EQ(c.hist_hash("A", 1, 0, 3), p.weight_case['A'] * 65536.0);
    EXPECT_EQ(c.hist_hash("", 0, 0, 3), 0.0);
    // The texts differ only in the third character, which a width of 3 still takes in.
    EXPECT_LT(c.hist_hash("abc", 3, 0, 3), c.hist_hash("abd", 3, 0, 3));
    // Filled with 9 so that written zeros can be told from untouched bytes. A width of 2 also sets
    // out[2], so the buffer needs one byte more than the width.
    unsigned char out[4] = {9, 9, 9, 9};
    c.hist_unhash(0.0, out, 0, 0, 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    c.hist_unhash(c.hist_hash("Ab", 2, 0, 2), out, 0, 0, 2);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "Ab");
}

}  // namespace
