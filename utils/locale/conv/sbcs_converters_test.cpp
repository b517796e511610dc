#include "utils/locale/conv/sbcs_converters.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "testkit/no_icu_shim.h"
#include "utils/locale/conv/bytemap_converter.h"
#include "utils/locale/conv/charset_tables.h"
#include "utils/locale/conv/conv_test_util.h"

using namespace convtest;

namespace {

// A unit that does not fit whole is split: low byte now, high byte at the next call.
TEST(SBCSConverters, MapSplitsUnitAcrossCalls) {
    SBCSToUTF16MapCharsetConverter c(nullptr, cs(CSID_UTF16LE), cs(CSID_ISO_8859_1));
    ASSERT_TRUE(c.valid());
    const Bytes in = hex("41 E9");
    PivotBuffer pivot;
    unsigned char out[4];
    void* o = out;
    const void* i = in.data();
    EXPECT_EQ(c.ContinueConvert(pivot, &o, out + 3, &i, in.data() + in.size(), 1), CONV_MORE);
    EXPECT_EQ(to_hex(Bytes(out, static_cast<unsigned char*>(o))), "41 00 E9");
    EXPECT_EQ(i, in.data() + 2);
    EXPECT_EQ(c.ContinueConvert(pivot, &o, out + 4, &i, in.data() + in.size(), 1), CONV_DONE);
    EXPECT_EQ(to_hex(Bytes(out, static_cast<unsigned char*>(o))), "41 00 E9 00");

    // Reset drops the held byte.
    o = out;
    i = in.data();
    c.ContinueConvert(pivot, &o, out + 3, &i, in.data() + in.size(), 1);
    c.Reset();
    o = out;
    EXPECT_EQ(c.ContinueConvert(pivot, &o, out + 4, &i, in.data() + in.size(), 1), CONV_DONE);
    EXPECT_EQ(o, out);
}

// Every byte of every single-byte set maps to its catalogue character; the lower half is ASCII.
TEST(SBCSConverters, MapFollowsCatalogue) {
    Bytes all(256);
    for (unsigned b = 0; b < 256; ++b) all[b] = static_cast<unsigned char>(b);
    for (int row = 0; row < UTLocale::num_charsets(); ++row) {
        const CharsetInfo* set = &UTLocale::_charset_info[row];
        SBCSToUTF16MapCharsetConverter c(nullptr, cs(CSID_UTF16LE), set);
        EXPECT_EQ(c.valid(), set->is_single_byte()) << set->primary_label();
        if (!c.valid()) continue;
        Bytes out(512);
        PivotBuffer pivot;
        void* o = out.data();
        const void* i = all.data();
        ASSERT_EQ(c.ContinueConvert(pivot, &o, out.data() + out.size(), &i, all.data() + all.size(), 1),
                  CONV_DONE);
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned want = b < 128 ? b : set->_to_utf16_upper128[b - 128];
            ASSERT_EQ(out[2 * b] | (out[2 * b + 1] << 8), want) << set->primary_label() << " byte " << b;
        }
    }
    // A multi-byte set has no map, now or later.
    EXPECT_EQ(locale_sbcs_to_utf16(nullptr, cs(CSID_UTF8)), nullptr);
    EXPECT_EQ(locale_sbcs_to_utf16(nullptr, cs(CSID_UTF8)), nullptr);
    EXPECT_EQ(locale_sbcs_to_utf16(nullptr, cs(CSID_ISO_8859_1))[0xE9], 0xE9);
}

// The last resort keeps ASCII and substitutes each other character whole.
TEST(SBCSConverters, LastResortSubstitutesWholeCharacters) {
    const struct {
        unsigned source, target;
        const char* in;
        const char* out;
        uint32_t events;
    } cases[] = {
        {CSID_EUC_JP, CSID_UTF16LE, "41 A4 A2 42", "41 00 FD FF 42 00", CONV_EVENT_UNMAPPABLE},
        {CSID_GBK, CSID_UTF16LE, "81 40 81", "FD FF FD FF", CONV_EVENT_UNMAPPABLE | CONV_EVENT_TRUNCATED},
        {CSID_UTF16LE, CSID_EUC_JP, "41 00 E9 00", "41 F4 FE", CONV_EVENT_UNMAPPABLE},
        {CSID_UTF16LE, CSID_GBK, "00 DC 41 00", "3F 41", CONV_EVENT_UNMAPPABLE},
        {CSID_UTF16LE, CSID_SHIFT_JIS, "3D D8 00 DE 7F 00", "FC FC 7F", CONV_EVENT_UNMAPPABLE},
    };
    testkit::LocaleWithoutIcu no_icu;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        CharsetConverter conv(&no_icu.locale, cs(c.target), cs(c.source));
        EXPECT_FALSE(conv.valid());
        Result r = one_shot(conv, hex(c.in));
        EXPECT_EQ(r.code, CONV_DONE);
        EXPECT_EQ(to_hex(r.out), to_hex(hex(c.out)));
        EXPECT_EQ(r.events, c.events);
    }
    // Reported, the substitution becomes a stop after the character.
    CharsetConverter conv(nullptr, cs(CSID_WINDOWS_1252), cs(CSID_UTF16LE));
    conv.converter()->set_report_mask(CONV_EVENT_UNMAPPABLE);
    const Bytes in = hex("41 00 AD 01 42 00");  // U+01AD is no character of windows-1252
    unsigned char out[8];
    PivotBuffer pivot;
    void* o = out;
    const void* i = in.data();
    EXPECT_EQ(conv.ContinueConvert(pivot, &o, out + sizeof out, &i, in.data() + in.size(), 1),
              CONV_UNMAPPABLE);
    EXPECT_EQ(to_hex(Bytes(out, static_cast<unsigned char*>(o))), "41");
    EXPECT_EQ(static_cast<const unsigned char*>(i) - in.data(), 4);
}

// Every single-byte set of the catalogue converts both ways without ICU: each byte that names a
// character comes back from UTF-16 and from UTF-8; a character the set lacks becomes its
// substitution byte.
TEST(SBCSConverters, EverySingleByteSetRoundTrips) {
    const CharsetInfo* utf8 = cs(CSID_UTF8);
    const CharsetInfo* utf16 = cs(CSID_UTF16LE);
    int sets = 0;
    for (unsigned id = 0; id <= CSID_MAX; ++id) {
        const CharsetInfo* set = UTLocale::GetCharsetInfoFromID(id);
        if (set == nullptr || !set->is_single_byte()) continue;
        ++sets;
        SCOPED_TRACE(set->primary_label());
        // The bytes that name a character; where two name the same one, the lower comes back.
        Bytes mapped;
        std::set<unsigned> seen;
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned u = b < 0x80 ? b : set->_to_utf16_upper128[b - 0x80];
            if (u != 0xFFFD && seen.insert(u).second) mapped.push_back(static_cast<unsigned char>(b));
        }
        ASSERT_GT(mapped.size(), 127u);
        for (const CharsetInfo* unicode : {utf16, utf8}) {
            SCOPED_TRACE(unicode->primary_label());
            CharsetConverter there(nullptr, unicode, set);
            CharsetConverter back(nullptr, set, unicode);
            ASSERT_TRUE(there.valid());
            ASSERT_TRUE(back.valid());
            Result text = one_shot(there, mapped);
            ASSERT_EQ(text.events, 0u);
            Result again = one_shot(back, text.out);
            EXPECT_EQ(again.code, CONV_DONE);
            EXPECT_EQ(again.events, 0u);
            EXPECT_EQ(to_hex(again.out), to_hex(mapped));
        }
        // U+4E00 is in no single-byte set; U+FFFD stands for bytes a set leaves unmapped.
        CharsetConverter back(nullptr, set, utf16);
        Result lacking = one_shot(back, hex("41 00 00 4E FD FF 42 00"));
        const unsigned char sub = set->_subst[0];
        EXPECT_EQ(to_hex(lacking.out), to_hex(Bytes{0x41, sub, sub, 0x42}));
        EXPECT_EQ(lacking.events, CONV_EVENT_UNMAPPABLE);
    }
    EXPECT_GT(sets, 40);
}

// Between two single-byte sets the byte map gives what the road through UTF-16 gives.
TEST(SBCSConverters, ByteMapsAgreeWithConversionThroughUTF16) {
    Bytes upper;
    for (unsigned b = 0; b < 256; ++b) upper.push_back(static_cast<unsigned char>(b));
    std::vector<const CharsetInfo*> sets;
    for (unsigned id = 0; id <= CSID_MAX; ++id) {
        const CharsetInfo* set = UTLocale::GetCharsetInfoFromID(id);
        if (set != nullptr && set->is_single_byte()) sets.push_back(set);
    }
    for (const CharsetInfo* source : sets) {
        CharsetConverter to16(nullptr, cs(CSID_UTF16LE), source);
        const Bytes text = one_shot(to16, upper).out;
        for (const CharsetInfo* target : sets) {
            if (source == target) continue;
            SCOPED_TRACE(std::string(source->primary_label()) + " -> " + target->primary_label());
            CharsetConverter direct(nullptr, target, source);
            ASSERT_NE(dynamic_cast<BytemapCharsetConverter*>(direct.converter()), nullptr);
            CharsetConverter from16(nullptr, target, cs(CSID_UTF16LE));
            ASSERT_EQ(to_hex(one_shot(direct, upper).out), to_hex(one_shot(from16, text).out));
        }
    }
}

}  // namespace
