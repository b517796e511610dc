/*
 * Checks the ICU-backed converters and table generators against the process-wide Locale, and
 * against a second UTLocale built with the library search variables cleared. The round-trip cases
 * drive a CharsetConverter through one_shot, while the event test builds the two stage objects
 * directly in a buffer of its own, so that it can change report masks and output room between
 * calls. Cases that need the library skip when the shim did not load; the last one needs it absent
 * and builds its locale under the altered environment.
 */
#include "utils/locale/conv/icu_converters.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testkit/resfile_writer.h"
#include "utils/locale/conv/conv_test_util.h"
#include "utils/locale/conv/locale.h"

using namespace kxicu;

namespace {

using namespace convtest;

// Locale looks for the shim when it is constructed, before any test runs, so the answer reflects
// the environment the process started with.
bool have_shim() {
    return Locale.icu() != nullptr && Locale.icu()->loaded();
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in;
// inside a helper it would leave only the helper.
#define REQUIRE_SHIM() \
    if (!have_shim()) GTEST_SKIP() << "the ICU shim is not on LD_LIBRARY_PATH"

// Every multibyte set of the catalogue converts both ways through the shim.
TEST(IcuConverters, MultibyteSetsRoundTrip) {
    REQUIRE_SHIM();
    struct Case {
        const char* label;
        const char* utf8;   // text of the set
        const char* bytes;  // the same text in the set
    } cases[] = {
        {"Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC", "93 FA 96 7B"},
        {"Windows-31J", "\xE2\x91\xA0", "87 40"},  // circled one: a Windows extension
        {"EUC-JP", "\xE6\x97\xA5\xE6\x9C\xAC", "C6 FC CB DC"},
        {"GB2312", "\xE4\xB8\xAD\xE6\x96\x87", "D6 D0 CE C4"},
        {"GBK", "\xE4\xB8\xAD", "D6 D0"},
        {"GB18030", "\xF0\x9F\x98\x80", "94 39 FC 36"},
        {"EUC-KR", "\xED\x95\x9C", "C7 D1"},
        {"Big5", "\xE4\xB8\xAD", "A4 A4"},
        {"EUC-TW", "\xE4\xB8\xAD", "C4 E3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NE(cs(c.label), nullptr);
        // The target set comes before the source set, so this converter decodes the bytes to UTF-8
        // and from8 below encodes them back.
        CharsetConverter to8(&Locale, cs("UTF-8"), cs(c.label));
        EXPECT_TRUE(to8.valid());
        Bytes in = hex(c.bytes);
        Result r = one_shot(to8, in);
        EXPECT_EQ(r.code, CONV_DONE);
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.utf8);
        CharsetConverter from8(&Locale, cs(c.label), cs("UTF-8"));
        EXPECT_TRUE(from8.valid());
        Result back = one_shot(from8, Bytes(c.utf8, c.utf8 + strlen(c.utf8)));
        // The comparison is on hex text, so c.bytes must be spelled as to_hex prints it: upper
        // case, with one space between bytes.
        EXPECT_EQ(to_hex(back.out), c.bytes);
        EXPECT_EQ(back.events, 0u);
    }
}

// Illegal and unmappable text: substituted and recorded, or stopped with the step's code.
TEST(IcuConverters, EventsStopOrSubstitute) {
    REQUIRE_SHIM();
    const CharsetInfo* sjis = cs("Shift_JIS");
    const CharsetInfo* u16 = cs(CSID_UTF16LE);
    // Both converters are constructed in this one buffer, so the first is destroyed by hand before
    // the second is built over it. The casts below rely on the object starting at the buffer's
    // first byte.
    alignas(16) unsigned char storage[kConverterStageStorage];
    ASSERT_TRUE(build_icu_to_utf16_converter(&Locale, storage, u16, sjis));
    auto* to = reinterpret_cast<ToUTF16ICUCharsetConverter*>(storage);
    const unsigned char illegal[] = {'A', 0x81, 0x20, 'B'};  // a lead byte with a bad trail
    unsigned char out[64];
    // Works on copies of the positions, so each call reads the text from its start; the result is
    // the number of bytes written.
    auto step = [&](const unsigned char* in, size_t n, unsigned char* o, size_t room, int* code) {
        const unsigned char* i = in;
        unsigned char* p = o;
        *code = to->to_utf16_aligned(&p, o + room, &i, in + n, 1);
        return static_cast<size_t>(p - o);
    };
    int code = -1;
    size_t n = step(illegal, sizeof illegal, out, sizeof out, &code);
    EXPECT_EQ(code, CONV_DONE);
    EXPECT_NE(to->events() & CONV_EVENT_INVALID, 0u);
    // Four UTF-16 units of two bytes make 8. B is the last unit, and in little-endian order its
    // low byte stands at offset 6.
    ASSERT_EQ(n, 8u);  // A, ICU's substitute for this table, the space, B
    EXPECT_EQ(out[6], 'B');

    to->Reset();
    EXPECT_EQ(to->events(), 0u);
    // With the invalid bit in the mask, the text that was substituted above now stops the call.
    to->set_report_mask(CONV_EVENT_INVALID);
    step(illegal, sizeof illegal, out, sizeof out, &code);
    EXPECT_EQ(code, CONV_INVALID);
    to->~ToUTF16ICUCharsetConverter();

    // A character Shift_JIS lacks: unmappable; with stop bit 1 only the unmappable stop.
    ASSERT_TRUE(build_icu_from_utf16_converter(&Locale, storage, sjis, u16));
    auto* from = reinterpret_cast<FromUTF16ICUCharsetConverter*>(storage);
    // U+10000 is the surrogate pair D800 DC00, each unit stored low byte first.
    const unsigned char euro_pair[] = {0x41, 0x00, 0x00, 0xD8, 0x00, 0xDC};  // A, U+10000
    auto fstep = [&](unsigned char* o, size_t room, int* c) {
        const unsigned char* i = euro_pair;
        unsigned char* p = o;
        *c = from->from_utf16_aligned(&p, o + room, &i, euro_pair + sizeof euro_pair, 1);
        return static_cast<size_t>(p - o);
    };
    from->set_report_mask(CONV_EVENT_UNMAPPABLE);
    fstep(out, sizeof out, &code);
    EXPECT_EQ(code, CONV_UNMAPPABLE);
    EXPECT_EQ(from->events(), uint32_t{CONV_EVENT_UNMAPPABLE});
    from->Reset();
    // The mask names only the invalid event, yet the call stops with CONV_UNMAPPABLE and both bits
    // are recorded.
    from->set_report_mask(CONV_EVENT_INVALID);
    fstep(out, sizeof out, &code);
    EXPECT_EQ(code, CONV_UNMAPPABLE);
    EXPECT_EQ(from->events(), uint32_t{CONV_EVENT_UNMAPPABLE | CONV_EVENT_INVALID});
    from->Reset();
    from->set_report_mask(0);
    n = fstep(out, sizeof out, &code);
    EXPECT_EQ(code, CONV_DONE);
    EXPECT_GE(n, 2u);  // A and the substitute
    EXPECT_EQ(out[0], 'A');
    // Too little room: code 1 and both positions moved as far as ICU got.
    from->Reset();
    // U+65E5 and U+672C, low byte first. Each takes two bytes in Shift_JIS, so a room of three
    // splits the second one.
    const unsigned char kanji[] = {0xE5, 0x65, 0x2C, 0x67};  // two kanji
    const unsigned char* i = kanji;
    unsigned char* p = out;
    EXPECT_EQ(from->from_utf16_aligned(&p, out + 3, &i, kanji + 4, 1), CONV_MORE);
    EXPECT_EQ(p, out + 3);  // ICU fills the room and keeps the rest of the character
    EXPECT_EQ(i, kanji + 4);
    // Goes on at the output position the first call reached, with the input already used up. The
    // missing byte 7B comes from the converter's own state, so a Reset between the two calls would
    // lose it.
    unsigned char* q = p;
    EXPECT_EQ(from->from_utf16_aligned(&q, out + sizeof out, &i, kanji + 4, 1), CONV_DONE);
    EXPECT_EQ(to_hex(Bytes(out, q)), "93 FA 96 7B");
    // Closing makes the converter invalid but does not end the object's life; the destructor still
    // runs on it afterwards.
    from->close();
    EXPECT_FALSE(from->valid());
    from->~FromUTF16ICUCharsetConverter();
}

TEST(IcuConverters, TableGenerators) {
    REQUIRE_SHIM();
    const UTICU* icu = Locale.icu();
    unsigned char upper[128];
    ASSERT_TRUE(icu_generate_upper128(icu, upper, cs("windows-1252"), cs("windows-1252")));
    for (int i = 0; i < 128; ++i) EXPECT_EQ(upper[i], 0x80 + i);
    EXPECT_FALSE(icu_generate_upper128(icu, upper, cs("windows-1252"), cs("Shift_JIS")));
    EXPECT_FALSE(icu_generate_upper128(icu, upper, cs("windows-1252"), cs(CSID_UTF16LE)));  // no ICU name
    ASSERT_TRUE(icu_generate_upper128(icu, upper, cs("IBM850"), cs("ISO-8859-1")));
    // Slots are indexed by source byte minus 0x80, so ISO-8859-1 E9 is read at slot 0x69 and gives
    // the IBM850 byte.
    EXPECT_EQ(upper[0xE9 - 0x80], 0x82);  // e-acute

    uint16_t map[128];
    ASSERT_TRUE(icu_generate_unicode_map_upper128(icu, map, cs("windows-1252")));
    // ICU and the catalogue must agree unit for unit, because the locale code uses ICU only where
    // the catalogue has no table.
    EXPECT_EQ(memcmp(map, cs("windows-1252")->_to_utf16_upper128, sizeof map), 0);
    EXPECT_FALSE(icu_generate_unicode_map_upper128(icu, map, cs("EUC-KR")));
    EXPECT_FALSE(icu_generate_unicode_map_upper128(nullptr, map, cs("windows-1252")));
}

// Without the shim the multibyte sets fall back to substitution; the built-in converters work.
TEST(IcuConverters, WithoutTheShimBuiltInConvertersStillWork) {
    // Cleared before the locale is built, since the library is looked for during its construction.
    testkit::ScopedEnv no_path("LD_LIBRARY_PATH", nullptr);
    testkit::ScopedEnv no_root("KXDIR17", nullptr);
    UTLocale locale;
    // icu() still returns an object here, one filled with failing replacements; loaded() is what
    // tells the two apart.
    ASSERT_FALSE(locale.icu()->loaded());
    CharsetConverter sjis(&locale, cs("UTF-8"), cs("Shift_JIS"));
    EXPECT_FALSE(sjis.valid());
    Result r = one_shot(sjis, hex("41 93 FA"));
    EXPECT_EQ(r.out[0], 'A');
    CharsetConverter latin(&locale, cs("UTF-8"), cs("windows-1252"));
    EXPECT_TRUE(latin.valid());
    // Byte 80 is the euro sign in windows-1252, three bytes in UTF-8; E9 is e-acute, two bytes.
    EXPECT_EQ(to_hex(one_shot(latin, hex("41 80 E9")).out), "41 E2 82 AC C3 A9");
    alignas(16) unsigned char storage[kConverterStageStorage];
    EXPECT_FALSE(build_icu_to_utf16_converter(&locale, storage, cs(CSID_UTF16LE), cs("EUC-KR")));
    unsigned char upper[128];
    EXPECT_FALSE(icu_generate_upper128(locale.icu(), upper, cs("IBM850"), cs("ISO-8859-1")));
}

}  // namespace
