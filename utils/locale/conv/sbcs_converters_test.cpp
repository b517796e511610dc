#include "utils/locale/conv/sbcs_converters.h"

#include <gtest/gtest.h>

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        CharsetConverter conv(nullptr, cs(c.target), cs(c.source));
        EXPECT_FALSE(conv.valid());
        Result r = one_shot(conv, hex(c.in));
        EXPECT_EQ(r.code, CONV_DONE);
        EXPECT_EQ(to_hex(r.out), to_hex(hex(c.out)));
        EXPECT_EQ(r.events, c.events);
    }
    // Reported, the substitution becomes a stop after the character.
    CharsetConverter conv(nullptr, cs(CSID_WINDOWS_1252), cs(CSID_UTF16LE));
    conv.converter()->set_report_mask(CONV_EVENT_UNMAPPABLE);
    const Bytes in = hex("41 00 E9 00 42 00");
    unsigned char out[8];
    PivotBuffer pivot;
    void* o = out;
    const void* i = in.data();
    EXPECT_EQ(conv.ContinueConvert(pivot, &o, out + sizeof out, &i, in.data() + in.size(), 1),
              CONV_UNMAPPABLE);
    EXPECT_EQ(to_hex(Bytes(out, static_cast<unsigned char*>(o))), "41");
    EXPECT_EQ(static_cast<const unsigned char*>(i) - in.data(), 4);
}

}  // namespace
