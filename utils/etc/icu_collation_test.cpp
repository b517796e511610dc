#include "utils/etc/icu_collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testkit/resfile_writer.h"
#include "utils/etc/collation.h"
#include "utils/etc/collation_test_util.h"
#include "utils/locale/conv/locale.h"
#include "utils/streams/ut_memstream.h"

using namespace kxicu;

namespace {

const CharsetInfo* cs(const char* label) {
    return UTLocale::GetCharsetInfoFromLabel(label, CSLABEL_ANY);
}

const CollationInfo* uca() {
    return UTLocale::GetCollationInfoFromLabel("UCA");
}

using collation_test::sign;

// Where two keys part (keys of long values are too long to print).
::testing::AssertionResult same_key(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure()
           << "keys of " << got.size() << " and " << want.size() << " bytes part at " << i;
}

// The shim is found through LD_LIBRARY_PATH, which the test runner points at the build's shim.
bool have_shim() {
    return Locale.icu() != nullptr && Locale.icu()->loaded();
}

#define REQUIRE_SHIM() \
    if (!have_shim()) GTEST_SKIP() << "the ICU shim is not on LD_LIBRARY_PATH"

struct Icu {
    UTCollation holder;
    int result = -1;
    Icu(const char* options, const CharsetInfo* charset = cs("UTF-8"), UTLocale* locale = &Locale) {
        UTCollationTailoring t;
        EXPECT_EQ(t.Set(options, 0), 1) << options;
        result = holder.do_set_collation(1, locale, uca(), charset, nullptr, t);
    }
    UTCollationImplementationBase* operator->() { return holder.impl(); }
    ICUCollation& icu() { return *static_cast<ICUCollation*>(holder.impl()); }
    int cmp(const std::string& a, const std::string& b) {
        return sign(holder->trancmp(a.data(), a.size(), b.data(), b.size()));
    }
    std::string key(const std::string& s) {
        std::string k(4 * s.size() + 64, '\0');
        size_t n = holder->sortkey_prefix(k.data(), k.size(), s.data(), s.size());
        k.resize(n);
        return k;
    }
};

TEST(IcuCollation, TailoringDecidesCaseAccentsAndPunctuation) {
    REQUIRE_SHIM();
    struct Case {
        const char* options;
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"", "a", "A", 0},
        {"", "a", "\xC3\xA1", 0},  // a, a-acute
        {"", "a", "b", -1},
        {"Case=Respect", "a", "A", 1},  // upper first
        {"Case=Respect", "a", "\xC3\xA1", 0},
        {"Case=LowerFirst", "a", "A", -1},
        {"Accent=Respect", "a", "A", 0},
        {"Accent=Respect", "a", "\xC3\xA1", -1},
        {"Accent=Respect;Case=Respect", "\xC3\xA1", "A", 1},
        // French: accents weigh from the end of the text.
        {"Accent=French", "cot\xC3\xA9", "c\xC3\xB4te", 1},
        {"Accent=Respect", "cot\xC3\xA9", "c\xC3\xB4te", -1},
        {"Punct=Ignore", "ab", "a-b", 0},
        {"Punct=Primary", "ab", "a-b", 1},
        {"Case=Respect;Accent=Respect;Punct=Quaternary", "ab", "a-b", 1},
        {"Locale=sv", "\xC3\xB6", "z", 1},  // o-umlaut after z in Swedish
        {"Locale=de", "\xC3\xB6", "z", -1},
        {"Locale=de;SortType=phonebook;Accent=Respect", "\xC3\xB6", "oe", 1},
    };
    for (const Case& c : cases) {
        Icu coll(c.options);
        EXPECT_EQ(coll.result, 1) << c.options;
        EXPECT_EQ(coll.cmp(c.a, c.b), c.expected) << c.options << ": " << c.a << " " << c.b;
        EXPECT_EQ(coll.cmp(c.b, c.a), -c.expected) << c.options;
        EXPECT_EQ(sign(coll.key(c.a).compare(coll.key(c.b))), c.expected) << c.options;
    }

    // Quaternary with case or accents ignored: the tailoring is changed and the switch says so.
    Icu q("Punct=Ignore");
    UTCollationTailoring t;
    t.SetPunctuationSensitivity('q');
    EXPECT_EQ(q.holder.do_set_collation(1, &Locale, uca(), cs("UTF-8"), nullptr, t), 0);
    EXPECT_EQ(q->_case, uint32_t{'A'});
    EXPECT_EQ(q->_accent, uint32_t{'y'});
    EXPECT_EQ(q.cmp("A", "a"), -1);  // upper first, as adjusted
    EXPECT_EQ(q.cmp("ab", "a-b"), 1);

    EXPECT_FALSE(Icu("Locale=de")->from_default());
    EXPECT_TRUE(Icu("Locale=xx")->from_default());
    EXPECT_FALSE(Icu("")->case_translation_preserves_sort_order());
}

// Keys order as comparisons do, and comparisons are a total order, for UTF-8 text and for
// single-byte text going through its map; counted, stream and buffered forms agree.
TEST(IcuCollation, KeysComparisonsAndStreamsAgree) {
    REQUIRE_SHIM();
    std::mt19937 rng(7);
    const char* pieces_utf8[] = {"a",        "A",  "b",           "\xC3\xA9",     "\xC3\x89",         "e",
                                 "-",        " ",  "1",           "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z",
                                 "\xC3\x9F", "ss", "\xE3\x81\x82"};
    const char* pieces_1252[] = {"a", "A", "b",    "\xE9", "\xC9", "e", "-",
                                 " ", "1", "\x80", "z",    "\xDF", "ss"};
    struct Run {
        const CharsetInfo* charset;
        const char* const* pieces;
        size_t count;
    } runs[] = {{cs("UTF-8"), pieces_utf8, std::size(pieces_utf8)},
                {cs("windows-1252"), pieces_1252, std::size(pieces_1252)}};
    for (const Run& run : runs) {
        for (const char* options : {"", "Case=Respect;Accent=Respect", "Punct=Ignore;Accent=Respect"}) {
            SCOPED_TRACE(std::string(run.charset->primary_label()) + " " + options);
            Icu coll(options, run.charset);
            std::vector<std::string> texts = {""};
            for (int i = 0; i < 60; ++i) {
                std::string s;
                for (int n = static_cast<int>(rng() % 5); n > 0; --n) s += run.pieces[rng() % run.count];
                texts.push_back(s);
            }
            std::vector<std::string> sorted = texts;
            std::stable_sort(sorted.begin(), sorted.end(),
                             [&](const std::string& a, const std::string& b) { return coll.cmp(a, b) < 0; });
            for (size_t i = 0; i < sorted.size(); ++i) {
                std::string ki = coll.key(sorted[i]);
                for (size_t j = i; j < sorted.size(); ++j) {
                    int c = coll.cmp(sorted[i], sorted[j]);
                    ASSERT_LE(c, 0);
                    ASSERT_EQ(coll.cmp(sorted[j], sorted[i]), -c);
                    ASSERT_EQ(sign(ki.compare(coll.key(sorted[j]))), c) << sorted[i] << " | " << sorted[j];
                    if (c == 0) {
                        ASSERT_EQ(coll->id_hash(sorted[i].data(), sorted[i].size()),
                                  coll->id_hash(sorted[j].data(), sorted[j].size()));
                    }
                }
                // The stream forms: an unbuffered pair and buffered streams.
                const std::string& a = sorted[i];
                const std::string& b = sorted[(i * 7 + 3) % sorted.size()];
                UTBufIStream ba(a.data(), a.size()), bb(b.data(), b.size());
                EXPECT_EQ(sign(coll->trancmp(static_cast<UTIStream&>(ba), static_cast<UTIStream&>(bb))),
                          coll.cmp(a, b));
                char kbuf[256];
                UTBufIStream ks(a.data(), a.size());
                size_t kn = coll->sortkey_prefix(kbuf, sizeof kbuf, ks, a.size());
                EXPECT_EQ(std::string(kbuf, kn), ki);
            }
        }
    }
}

// Values longer than the collator's share: the rest orders by bytes.
TEST(IcuCollation, LongValuesAndTheirKeys) {
    REQUIRE_SHIM();
    Icu coll("");
    std::string a(2000, 'x'), b(2000, 'x');
    b[1500] = 'y';
    EXPECT_EQ(coll.cmp(a, b), -1);
    EXPECT_EQ(coll.cmp(b, a), 1);
    EXPECT_EQ(coll.cmp(a, a), 0);
    std::string s1024(1024, 'q'), s1025(1025, 'q');
    EXPECT_EQ(coll.cmp(s1024, s1025), -1);
    // Two long values equal to the collator order by all their bytes.
    std::string upper = a;
    std::transform(upper.begin(), upper.begin() + 10, upper.begin(),
                   [](char c) { return c == 'x' ? 'X' : c; });
    EXPECT_EQ(coll.cmp(a, upper), 1);
    EXPECT_EQ(coll.cmp(a.substr(0, 1000), upper.substr(0, 1000)), 0);

    // Keys: the collator's key, byte 1, every byte of the value encoded, then 0.
    std::string ka = coll.key(a), kb = coll.key(b);
    EXPECT_LT(ka, kb);
    size_t mark = ka.find('\x01');
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(ka.size() - mark - 2, 2000u);
    EXPECT_EQ(ka.back(), '\0');
    std::string k10 = coll.key("abcdefghij");
    EXPECT_EQ(k10.back(), '\0');

    // Streams of long values: unbuffered (small reads) against buffered windows.
    struct Trickle : UTIStream {
        UTBufIStream inner;
        explicit Trickle(const std::string& s) : inner(s.data(), s.size()) {}
        uint64_t do_get(unsigned char* p, uint64_t n) override {
            uint64_t got = inner.get(p, n < 100 ? n : 100);
            if (got == 0) set_eof();
            return got;
        }
    };
    Trickle ta(a), tb(b);
    EXPECT_EQ(sign(coll->trancmp(ta, tb)), -1);
    Trickle tk(a);
    std::string kbuf(5000, 0);
    size_t kn = coll->sortkey_prefix(kbuf.data(), kbuf.size(), tk);
    EXPECT_TRUE(same_key(kbuf.substr(0, kn), ka));
    UTBufIStream whole(a.data(), a.size());
    kn = coll->sortkey_prefix(kbuf.data(), kbuf.size(), whole, a.size());
    EXPECT_TRUE(same_key(kbuf.substr(0, kn), ka));
    // A window that holds only part of a long value.
    unsigned char window[300];
    UTBufIStream source(a.data(), a.size());
    UTIStreamBuffer part(&source, window, sizeof window);
    kn = coll->sortkey_prefix(kbuf.data(), kbuf.size(), part, a.size());
    EXPECT_TRUE(same_key(kbuf.substr(0, kn), ka));
    unsigned char wa[200], wb[200];
    UTBufIStream sa(a.data(), a.size()), sb(b.data(), b.size());
    UTIStreamBuffer pa(&sa, wa, sizeof wa), pb(&sb, wb, sizeof wb);
    EXPECT_EQ(sign(coll->trancmp(pa, a.size(), pb, b.size())), -1);
}

// UTF-8 in memory is compared as it stands; a stream of the same bytes is decoded piece by piece.
// Both must order alike where the two decodings could part: ill-formed and cut sequences, marks
// that join the character before them after an equal start, values cut at the collator's share in
// the middle of a character.
TEST(IcuCollation, TextInMemoryAndStreamsOrderAlike) {
    REQUIRE_SHIM();
    const std::string cut(1023, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abd"},
        {"resume", "re\xCC\x81sume"},         // a combining acute after an equal start
        {"re\xCC\x81sume", "r\xC3\xA9sume"},  // decomposed against precomposed
        {"ab\xFF"
         "c",
         "ab\xEF\xBF\xBD"
         "c"},                               // an ill-formed byte against U+FFFD
        {"ab\xC3", "ab\xC3\xA9"},            // a sequence cut at the end
        {"\xED\xA0\x80x", "\xEF\xBF\xBDx"},  // an encoded surrogate
        {"\xC0\xAF", "/"},                   // an overlong form
        {cut + "\xC3\xA9"
               "b",
         cut + "\xC3\xA9"
               "a"},  // the share ends inside the last character
        {cut + "e\xCC\x81", cut + "\xC3\xA9"},
        {std::string(3000, 'x') + "a", std::string(3000, 'x') + "B"},
    };
    for (const char* options : {"", "Case=Respect;Accent=Respect"}) {
        Icu coll(options);
        for (const auto& [a, b] : cases) {
            SCOPED_TRACE(std::string(options) + " | " + a.substr(0, 40) + " | " + b.substr(0, 40));
            for (const auto& [x, y] : {std::pair(a, b), std::pair(b, a)}) {
                UTBufIStream sx(x.data(), x.size()), sy(y.data(), y.size());
                EXPECT_EQ(coll.cmp(x, y),
                          sign(coll->trancmp(static_cast<UTIStream&>(sx), static_cast<UTIStream&>(sy))));
            }
        }
    }
}

TEST(IcuCollation, TrimmingEncodingBoundsAndHashes) {
    Icu coll("");  // these hold without the shim too
    ICUCollation& icu = coll.icu();
    std::string text(1022, 'a');
    text += "\xE2\x82\xAC";  // three bytes from index 1022
    text += std::string(100, 'b');
    EXPECT_EQ(icu.trimmed_prefix_len(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              1022u);
    std::string plain(2000, 'a');
    EXPECT_EQ(icu.trimmed_prefix_len(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
              1024u);
    EXPECT_EQ(icu.trimmed_prefix_len(reinterpret_cast<const unsigned char*>(plain.data()), 500), 500u);

    const unsigned char in[] = {0x00, 0xFC, 0xFD};
    unsigned char out[8];
    ASSERT_EQ(ICUCollation::binary_encode(out, sizeof out, in, 3), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\x02\xFE\xFF\xFD", 4));
    EXPECT_EQ(ICUCollation::binary_encode(out, 3, in, 3), 3u);  // the escape cut after its 255

    const unsigned char key[] = {0x30, 0x31, 0x01, 0x05, 0x01, 0x07, 0x00};
    unsigned char bound[16];
    ASSERT_EQ(icu.sortkey_bound(SORTKEY_BOUND_UPPER, bound, sizeof bound, key, sizeof key), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bound), 5), std::string("\x30\x31\xFF\xFF\x00", 5));
    ASSERT_EQ(icu.sortkey_bound(0, bound, sizeof bound, key, sizeof key), 7u);
    EXPECT_EQ(memcmp(bound, key, 7), 0);

    unsigned char h[4] = {1, 1, 1, 1};
    icu.hist_unhash(12345.0, h, 0, 0, 3);
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(icu.suggested_sortkey_length(10), 20u);
    EXPECT_EQ(icu.hist_hash("", 0, 0, 4), 0.0);
    if (have_shim()) {
        EXPECT_LT(icu.hist_hash("apple", 5, 0, 4), icu.hist_hash("pear", 4, 0, 4));
        EXPECT_EQ(icu.id_hash("Straße", 7), icu.id_hash("STRASSE", 7));
    }
}

TEST(IcuCollation, CharacterClassesAndCase) {
    REQUIRE_SHIM();
    Icu utf8("");
    EXPECT_TRUE(utf8->do_is_alpha("\xC3\xA9", 2));
    EXPECT_FALSE(utf8->do_is_alpha("\xC3\xA9", 1));  // the sequence is cut
    EXPECT_TRUE(utf8->do_is_num("\xD9\xA3", 2));     // Arabic-Indic three
    EXPECT_TRUE(utf8->do_is_alphanum("7", 1));
    EXPECT_TRUE(utf8->do_is_space("\xE2\x80\x83", 3));
    EXPECT_FALSE(utf8->do_is_space("x", 1));
    Icu latin1("", cs("windows-1252"));
    EXPECT_TRUE(latin1->do_is_alpha("\xE9", 1));
    EXPECT_FALSE(latin1->do_is_alpha("\x80", 1));  // the euro sign

    char out[32];
    size_t n = utf8->str_toupper(out, sizeof out,
                                 "stra\xC3\x9F"
                                 "e",
                                 7);
    EXPECT_EQ(std::string(out, n), "STRASSE");
    EXPECT_EQ(out[n], 0);
    n = latin1->str_tolower(out, sizeof out, "\xC9T\xC9", 3);
    EXPECT_EQ(std::string(out, n), "\xE9t\xE9");
    EXPECT_EQ(utf8->char_toupper(out, sizeof out, "\xC3\xA9z", 3), 2u);
    EXPECT_EQ(std::string(out, 2), "\xC3\x89");
    EXPECT_EQ(utf8->char_toupper(out, sizeof out, "\xC3", 1), 0u);
    n = utf8->str_toupper(out, 3, "abcdef", 6);  // cut to the output
    EXPECT_EQ(n, 3u);

    const unsigned char* end;
    const char* p = "STRA";
    const char* s =
        "stra\xC3\x9F"
        "e";
    EXPECT_TRUE(utf8->is_prefix(
        reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(p) + 4,
        reinterpret_cast<const unsigned char*>(s), reinterpret_cast<const unsigned char*>(s) + 7, &end));
    EXPECT_EQ(end, reinterpret_cast<const unsigned char*>(s) + 4);
}

// Without the shim the collator cannot open: values up to 1024 bytes compare equal and order
// only by their bytes beyond that; keys agree; the character classes are false.
TEST(IcuCollation, WithoutTheShim) {
    testkit::ScopedEnv no_path("LD_LIBRARY_PATH", nullptr);
    testkit::ScopedEnv no_root("KXDIR17", nullptr);
    UTLocale locale;
    ASSERT_FALSE(locale.icu()->loaded());
    Icu coll("Case=Respect", cs("UTF-8"), &locale);
    EXPECT_EQ(coll.result, 1);
    EXPECT_EQ(coll.cmp("a", "b"), 0);
    std::string a(1100, 'a'), b(1100, 'a');
    b[1050] = 'b';
    EXPECT_EQ(coll.cmp(a, b), -1);
    EXPECT_LT(coll.key(a), coll.key(b));
    EXPECT_EQ(coll.key("abc"), std::string(1, '\0'));
    EXPECT_FALSE(coll->do_is_alpha("a", 1));
    EXPECT_FALSE(coll->from_default());

    // The legacy collations keep working.
    UTCollation legacy;
    EXPECT_EQ(legacy->trancmp("abc", "ABC"), 0);
}

}  // namespace
