/*
 * Tests the collation holder and the collations it selects, from the default one to each row of
 * the catalogue. The tests switch a holder with do_set_collation or its shorter setters and then
 * compare, key, walk or convert text through it. Refused switches are checked as well, since they
 * must leave the earlier collation in use. The operating system test changes the shared
 * OSCollation, while the others work on holders of their own.
 */
#include "utils/etc/collation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/etc/collation_test_util.h"
#include "utils/locale/catalogue/custom_collation_info.h"
#include "utils/streams/ut_memstream.h"

namespace {

using collation_test::row;

// The steps build on one another: each comparison sees the collation and tailoring left by the
// last switch that succeeded.
TEST(CollationFrame, CCollationAndItsTailorings) {
    UTCollation c;
    EXPECT_EQ(c->trancmp("abc", "ABC"), 0);
    EXPECT_LT(c->trancmp("a", "b"), 0);
    EXPECT_STREQ(c->collation()->_label, "C");
    EXPECT_EQ(c->charset()->id(), CSID_US_ASCII);
    EXPECT_NE(c.set_c_collation('y'), 0);
    EXPECT_NE(c->trancmp("abc", "ABC"), 0);
    EXPECT_NE(c.set_c_collation('n'), 0);
    EXPECT_EQ(c->trancmp("abc", "ABC"), 0);
    EXPECT_NE(c.set_c_collation(UTCollationTailoring('y', 'y', 'p')), 0);
    EXPECT_NE(c->trancmp("abc", "ABC"), 0);

    // A legacy row on another charset changes nothing.
    EXPECT_EQ(
        c.do_set_collation(1, nullptr, row("932JPN"), row("C")->_charset, nullptr, UTCollationTailoring('n')),
        0);
    // Both parts of the earlier state must survive the refusal: the row is still "C", and case
    // still counts as set by the 'y' above, not the 'n' just refused.
    EXPECT_STREQ(c->collation()->_label, "C");
    EXPECT_NE(c->trancmp("abc", "ABC"), 0);
    // Its own charset switches, with a given order or the charset's.
    a_packed_collation_order p;
    ASSERT_TRUE(CollationInfo::dbinit__get_packed_legacy_collation("932JPN", &p));
    EXPECT_EQ(
        c.do_set_collation(1, nullptr, row("932JPN"), row("932JPN")->_charset, &p, UTCollationTailoring('n')),
        1);
    EXPECT_TRUE(c->multibyte());
    EXPECT_EQ(c->trancmp("abc", "ABC"), 0);
    // A call without a row is refused too.
    EXPECT_EQ(c.do_set_collation(1, nullptr, nullptr, nullptr, nullptr, UTCollationTailoring()), 0);

    // A custom row brings its own order.
    a_custom_collation_info info;
    a_packed_collation_order reversed = *row("1252BIN")->_charset->_packed_collation;
    // Weights run backwards: 'a' (97) gets 159 and 'b' (98) gets 158, so 'a' sorts after 'b'. Byte
    // 0 is left out because 256 would not fit in a byte.
    for (int b = 1; b < 256; ++b)
        reversed.weight_case[b] = reversed.weight_nocase[b] = static_cast<unsigned char>(256 - b);
    info.set("MINE", "reversed", &reversed, "windows-1252");
    CollationInfo custom(&info);
    EXPECT_EQ(c.do_set_collation(1, nullptr, &custom, custom._charset, nullptr, UTCollationTailoring('y')),
              1);
    EXPECT_GT(c->trancmp("a", "b"), 0);
}

// For each pair of texts the sort keys must order as trancmp does, because an index built on keys
// would otherwise disagree with direct comparison.
TEST(CollationFrame, EveryCatalogueCollationOpensComparesAndKeys) {
    for (int i = 0; i < UTLocale::num_oty_collations(); ++i) {
        const CollationInfo* r = &UTLocale::_collation_info[i];
        SCOPED_TRACE(r->_label);
        UTCollation c;
        int result =
            c.do_set_collation(1, nullptr, r, r->_charset, nullptr, UTCollationTailoring('y', 'y', 'p'));
        EXPECT_EQ(result, 1);
        const char* texts[] = {"", "a", "ab", "b", "B", "abc", "Abc", "0", "9", "zz"};
        for (const char* x : texts)
            for (const char* y : texts) {
                int cmp = c->trancmp(x, y);
                unsigned char kx[64], ky[64];
                size_t nx = c->sortkey_prefix(kx, sizeof kx, x, strlen(x));
                size_t ny = c->sortkey_prefix(ky, sizeof ky, y, strlen(y));
                int kc = memcmp(kx, ky, nx < ny ? nx : ny);
                // When the shared part is equal, the shorter key comes first.
                if (kc == 0) kc = static_cast<int>(nx) - static_cast<int>(ny);
                ASSERT_EQ((cmp > 0) - (cmp < 0), (kc > 0) - (kc < 0)) << x << " " << y;
                // Swapping the arguments must turn the sign round.
                ASSERT_EQ(-((cmp > 0) - (cmp < 0)), (c->trancmp(y, x) > 0) - (c->trancmp(y, x) < 0));
            }
    }
}

TEST(CollationFrame, CharacterWalks) {
    UTCollation c;
    a_packed_collation_order p;
    ASSERT_TRUE(CollationInfo::dbinit__get_packed_legacy_collation("932JPN", &p));
    ASSERT_EQ(
        c.do_set_collation(1, nullptr, row("932JPN"), row("932JPN")->_charset, &p, UTCollationTailoring()),
        1);
    // In this charset 0x82 leads a two-byte character, so the text is 'a', a double byte, 'b' and
    // a lead byte cut off from its second.
    const unsigned char text[] = {'a', 0x82, 0xA0, 'b', 0x82};
    EXPECT_EQ(c->num_characters(text, 0), 0u);
    EXPECT_EQ(c->num_characters(text, 5), 4u);  // the cut lead byte counts
    unsigned char out[4];
    // With room for one byte, only one byte of the two-byte character is copied.
    EXPECT_EQ(c->copy_character(out, 1, text + 1, text + 5), 1u);
    EXPECT_EQ(c->copy_character(out, 4, text + 1, text + 5), 2u);
    EXPECT_EQ(c->copy_character(out, 4, text + 4, text + 5), 1u);
    EXPECT_EQ(c->copy_character(out, 4, text + 5, text + 5), 0u);
    EXPECT_EQ(c->prev_character(text, text), text);
    EXPECT_EQ(c->prev_character(text, text + 3), text + 1);
    // A position inside a character steps back to that character's own start, not to the one
    // before.
    EXPECT_EQ(c->prev_character(text, text + 2), text + 1);
    EXPECT_EQ(c->prev_character(text, text + 4), text + 3);

    an_mbcs_character ch;
    ch.collation = c.impl();
    ch.bytes[0] = 'a';
    ch.count = 1;
    // The state starts at a value other than 0 so that the check below shows toupper resetting it.
    ch.state[0] = 3;
    ch.toupper();
    EXPECT_EQ(ch.bytes[0], 'A');
    EXPECT_EQ(ch.count, 1);
    EXPECT_EQ(ch.state[0], 0);
    // This character is given no collation, so toupper has no case rules to apply and leaves it as
    // it was.
    an_mbcs_character none;
    none.bytes[0] = 'a';
    none.count = 1;
    none.toupper();
    EXPECT_EQ(none.bytes[0], 'a');

    // Streams read whole characters through the collation's lead bytes.
    UTBufIStream in(text, sizeof text);
    an_mbcs_character r;
    r.collation = c.impl();
    in.do_get_mbcs(r);
    EXPECT_EQ(r.count, 1);
    in.do_get_mbcs(r);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.bytes[1], 0xA0);
    // A whole two-byte character carries state 3 on its lead byte and 1 on the trailing byte.
    EXPECT_EQ(r.state[0], 3);
    EXPECT_EQ(r.state[1], 1);
    in.do_get_mbcs(r);
    EXPECT_EQ(r.bytes[0], 'b');
    in.do_get_mbcs(r);  // the lead byte whose trailing byte is missing
    EXPECT_EQ(r.count, 1);
    // At the end of the stream the count is 0 and the first byte is cleared, so the loop of a
    // reader can stop on the count.
    in.do_get_mbcs(r);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.bytes[0], 0);
    an_mbcs_character plain;
    // The same two bytes read without a collation come as single bytes, since nothing says that
    // 0x82 is a lead byte.
    UTBufIStream in2("\x82\xA0", 2);
    in2.do_get_mbcs(plain);
    EXPECT_EQ(plain.count, 1);
    EXPECT_EQ(plain.state[1], 0);
}

TEST(CollationFrame, OperatingSystemCollationIgnoresCaseOfFileNames) {
    // As DBToolsInit sets it.
    ASSERT_NE(OSCollation.set_os_collation('n'), 0);
    EXPECT_EQ(OSCollation->trancmp("/tmp/Data/Report.TXT", "/tmp/data/report.txt"), 0);
    EXPECT_NE(OSCollation->trancmp("/tmp/data/report1.txt", "/tmp/data/report2.txt"), 0);
    const char* name = "ReadMe.md";
    const char* probe = "README";
    const unsigned char* end;
    EXPECT_TRUE(OSCollation->is_prefix(reinterpret_cast<const unsigned char*>(probe),
                                       reinterpret_cast<const unsigned char*>(probe) + 6,
                                       reinterpret_cast<const unsigned char*>(name),
                                       reinterpret_cast<const unsigned char*>(name) + strlen(name), &end));
    // The end points into the name, not the probe: six bytes on, just before ".md".
    EXPECT_EQ(reinterpret_cast<const char*>(end), name + 6);
    // Names that compare equal must hash alike, or a table keyed by name would miss them.
    EXPECT_EQ(OSCollation->id_hash("Makefile", 8), OSCollation->id_hash("MAKEFILE", 8));
    char upper[32];
    OSCollation->str_toupper(upper, sizeof upper, "file.txt", 8);
    EXPECT_STREQ(upper, "FILE.TXT");
    EXPECT_FALSE(OSCollation->from_default());
}

}  // namespace
