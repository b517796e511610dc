/*
 * Checks which converter class gets built for a pair of character sets, and that its output,
 * result code and recorded events agree with tables of hex text. Expected classes are named by a
 * small enum that a chain of casts fills in from the live object. The conversion tests mostly go
 * through one_shot, which the piecewise test also takes as its reference for split input. Table
 * sources, environment variables and the global Locale are process-wide state, so tests that need
 * a world without ICU or without tables set it up in scoped objects before making their
 * converters.
 */
#include "utils/locale/conv/charset_converter.h"

#include <gtest/gtest.h>

#include "testkit/no_icu_shim.h"
#include "utils/locale/conv/bytemap_converter.h"
#include "utils/locale/conv/conv_test_util.h"
#include "utils/locale/conv/icu_converters.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/conv/pivot_converter.h"
#include "utils/locale/conv/sbcs_converters.h"
#include "utils/locale/conv/unicode_converters.h"

using namespace convtest;

namespace {

// One value per concrete converter class, so that a table row can name the class it expects. A new
// converter class needs a value here and a cast in kind_of.
enum class Kind {
    kIdentity,
    kBytemap,
    kSBCSMap,
    kUTF8To16,
    kUTF16To8,
    kCESU8To16,
    kUTF16ToCESU8,
    kSwap,
    kPivot,
    kToLast,
    kFromLast,
    kFromSBCSMap,
    kToICU,
    kFromICU,
};

// Tries each class in turn by its run-time type. The last return is not tested for, so any class
// the chain does not know also comes out as kFromLast. A class derived from another in the list
// has to be asked for before its base, or the base's cast would claim it.
Kind kind_of(CharsetConverterBase* c) {
    if (dynamic_cast<IdentityCharsetConverter*>(c)) return Kind::kIdentity;
    if (dynamic_cast<BytemapCharsetConverter*>(c)) return Kind::kBytemap;
    if (dynamic_cast<SBCSToUTF16MapCharsetConverter*>(c)) return Kind::kSBCSMap;
    if (dynamic_cast<UTF8ToUTF16CharsetConverter*>(c)) return Kind::kUTF8To16;
    if (dynamic_cast<UTF16ToUTF8CharsetConverter*>(c)) return Kind::kUTF16To8;
    if (dynamic_cast<CESU8ToUTF16CharsetConverter*>(c)) return Kind::kCESU8To16;
    if (dynamic_cast<UTF16ToCESU8CharsetConverter*>(c)) return Kind::kUTF16ToCESU8;
    if (dynamic_cast<UTF16SwapEndianCharsetConverter*>(c)) return Kind::kSwap;
    if (dynamic_cast<PivotCharsetConverter*>(c)) return Kind::kPivot;
    if (dynamic_cast<ToUTF16LastResortCharsetConverter*>(c)) return Kind::kToLast;
    if (dynamic_cast<UTF16ToSBCSMapCharsetConverter*>(c)) return Kind::kFromSBCSMap;
    if (dynamic_cast<ToUTF16ICUCharsetConverter*>(c)) return Kind::kToICU;
    if (dynamic_cast<FromUTF16ICUCharsetConverter*>(c)) return Kind::kFromICU;
    return Kind::kFromLast;
}

// A locale whose only tables are the catalogue's maps into UTF-16: no conversion-table file, no
// table generators (as with neither the file nor ICU).
struct WithoutTableSources {
    // The locale code is handed a pointer to this object, which has static storage and so outlives
    // every instance. The setting is global, not per locale, hence the destructor that takes it
    // back.
    static constexpr UTLocaleSources kNone = {};
    WithoutTableSources() { ut_locale_set_sources(&kNone); }
    ~WithoutTableSources() { ut_locale_set_sources(nullptr); }
};

// A fresh locale object over the given sources (the built-in ones unless told otherwise).
struct TestLocale {
    // The order of the members matters: _none is constructed before locale, so the table sources
    // are already switched when the locale object comes to life. On the way out the destructor
    // body puts them back before locale itself is destroyed.
    explicit TestLocale(bool builtin_sources) : _none(builtin_sources ? nullptr : new WithoutTableSources) {}
    ~TestLocale() { delete _none; }
    WithoutTableSources* _none;
    UTLocale locale;
};

// Without the ICU shim. With the built-in tables (the catalogue's upper halves) single-byte sets convert
// both ways; without any table source only into UTF-16.
TEST(CharsetConverter, ChoosesConverterForPair) {
    // Rows read source, then target, while the CharsetConverter constructor and SetEncodings take
    // the target first. The result column is SetEncodings' return value, and 0 goes with the
    // last-resort classes or with a pivot where a stage has no real converter, as in EUC-KR to
    // windows-1252.
    const struct {
        bool builtin;
        const char* source;
        const char* target;
        Kind kind;
        int result;
    } cases[] = {
        {true, "UTF-8", "UTF-8", Kind::kIdentity, 1},
        {true, "windows-1252", "windows-1252", Kind::kIdentity, 1},
        {true, "UTF-8", "UTF-16LE", Kind::kUTF8To16, 1},
        {true, "UTF-16LE", "UTF-8", Kind::kUTF16To8, 1},
        {true, "CESU-8", "UTF-16LE", Kind::kCESU8To16, 1},
        {true, "UTF-16LE", "CESU-8", Kind::kUTF16ToCESU8, 1},
        {true, "UTF-16BE", "UTF-16LE", Kind::kSwap, 1},
        {true, "UTF-16LE", "UTF-16BE", Kind::kSwap, 1},
        {true, "windows-1252", "UTF-16LE", Kind::kSBCSMap, 1},
        {true, "KOI8-R", "UTF-16LE", Kind::kSBCSMap, 1},
        {true, "UTF-16LE", "windows-1252", Kind::kFromSBCSMap, 1},
        {true, "UTF-16LE", "KOI8-R", Kind::kFromSBCSMap, 1},
        {true, "windows-1252", "UTF-8", Kind::kPivot, 1},
        {true, "UTF-8", "windows-1252", Kind::kPivot, 1},
        {true, "UTF-8", "CESU-8", Kind::kPivot, 1},
        {true, "UTF-16BE", "UTF-8", Kind::kPivot, 1},
        {true, "windows-1252", "ISO_8859-1:1987", Kind::kBytemap, 1},
        {true, "KOI8-R", "IBM866", Kind::kBytemap, 1},
        // Sets only ICU converts: the fallbacks, which report failure.
        {true, "Shift_JIS", "UTF-16LE", Kind::kToLast, 0},
        {true, "UTF-16LE", "GB2312", Kind::kFromLast, 0},
        {true, "EUC-KR", "GB2312", Kind::kPivot, 0},
        {true, "EUC-KR", "windows-1252", Kind::kPivot, 0},
        // Without table sources.
        {false, "windows-1252", "UTF-16LE", Kind::kSBCSMap, 1},
        {false, "UTF-16LE", "windows-1252", Kind::kFromSBCSMap, 1},   // the inverse of the map
        {false, "windows-1252", "ISO_8859-1:1987", Kind::kPivot, 1},  // no table: through UTF-16
        {false, "Shift_JIS", "UTF-16LE", Kind::kToLast, 0},
    };
    // Both settings are made ahead of the loop and last until the test ends, so every locale in it
    // is created and used under them.
    testkit::ScopedEnv no_path("LD_LIBRARY_PATH", nullptr);  // the locales made below
    testkit::ScopedEnv no_root("KXDIR17", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target + (c.builtin ? "" : " (no tables)"));
        TestLocale l(c.builtin);
        // Declared after the locale, so it is destroyed first; it keeps a pointer to that locale.
        CharsetConverter conv(&l.locale, cs(c.target), cs(c.source));
        EXPECT_EQ(kind_of(conv.converter()), c.kind);
        EXPECT_EQ(conv.valid() ? 1 : 0, c.result);
        // Asking again for the pair that already stands has to give the same answer as the valid
        // flag. A fallback therefore goes on reporting 0 and does not turn into a success on the
        // second call.
        EXPECT_EQ(conv.SetEncodings(cs(c.target), cs(c.source)), c.result);
        EXPECT_EQ(conv.is_identity(), c.kind == Kind::kIdentity);
    }
}

// With the shim, the sets only ICU converts go through ICU, directly or through UTF-16.
TEST(CharsetConverter, ChoosesIcuForMultibyteSets) {
    // Works on the global Locale, unlike the test above, because the shim has to be found through
    // the environment the test process was started with.
    if (!Locale.icu()->loaded()) GTEST_SKIP() << "the ICU shim is not on LD_LIBRARY_PATH";
    const struct {
        const char* source;
        const char* target;
        Kind kind;
    } cases[] = {
        {"Shift_JIS", "UTF-16LE", Kind::kToICU},      {"UTF-16LE", "GB2312", Kind::kFromICU},
        {"EUC-KR", "GB2312", Kind::kPivot},           {"UTF-8", "Big5", Kind::kPivot},
        {"windows-1252", "UTF-16LE", Kind::kSBCSMap},  // the built-in ones come first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        CharsetConverter conv(&Locale, cs(c.target), cs(c.source));
        EXPECT_EQ(kind_of(conv.converter()), c.kind);
        EXPECT_TRUE(conv.valid());
    }
}

// Runs with both sets null, then with only a target, then with only a source. The sample is
// ill-formed as UTF-8 and contains a zero byte, so it survives only if nothing interprets it.
// SetEncodings returns 0 here although the conversion itself ends with CONV_DONE.
TEST(CharsetConverter, MissingSetCopiesBytes) {
    for (int which = 0; which < 3; ++which) {
        const CharsetInfo* t = which == 1 ? cs(CSID_UTF16LE) : nullptr;
        const CharsetInfo* s = which == 2 ? cs(CSID_UTF8) : nullptr;
        CharsetConverter conv(nullptr, t, s);
        EXPECT_EQ(conv.SetEncodings(t, s), 0);
        Result r = one_shot(conv, hex("41 E9 00 FF"));
        EXPECT_EQ(to_hex(r.out), "41 E9 00 FF");
        EXPECT_EQ(r.code, CONV_DONE);
    }
}

// The recorded events serve as the marker that tells an untouched converter from a rebuilt one. C3
// opens a two-byte UTF-8 character, so ending the input there leaves CONV_EVENT_TRUNCATED behind.
TEST(CharsetConverter, SetEncodingsKeepsOrReplaces) {
    CharsetConverter conv(nullptr, cs(CSID_UTF16LE), cs(CSID_UTF8));
    one_shot(conv, hex("C3"));  // leaves an event behind
    EXPECT_EQ(conv.SetEncodings(cs(CSID_UTF16LE), cs(CSID_UTF8)), 1);
    EXPECT_EQ(conv.converter()->events(), CONV_EVENT_TRUNCATED);  // the same converter, untouched

    // Closing clears the valid flag, and that alone makes the next SetEncodings build anew
    // although the pair is the same. The events are back at 0 because the object is a new one.
    conv.close();
    EXPECT_FALSE(conv.valid());
    EXPECT_EQ(conv.SetEncodings(cs(CSID_UTF16LE), cs(CSID_UTF8)), 1);  // built again
    EXPECT_TRUE(conv.valid());
    EXPECT_EQ(conv.converter()->events(), 0u);

    // A different pair replaces a converter that is still valid. The bytes E9 00 are U+00E9, which
    // UTF-8 writes as C3 A9.
    EXPECT_EQ(conv.SetEncodings(cs(CSID_UTF8), cs(CSID_UTF16LE)), 1);
    EXPECT_EQ(kind_of(conv.converter()), Kind::kUTF16To8);
    EXPECT_EQ(to_hex(one_shot(conv, hex("E9 00")).out), "C3 A9");
}

// Known text through the single-byte map, the fallbacks and the two-stage converter (the
// multibyte sets through ICU: icu_converters_test.cpp).
TEST(CharsetConverter, ConvertsSingleByteAndFallbacks) {
    // Substitution depends on the target: FD FF (U+FFFD) for UTF-16LE, 1A for windows-1252, A1 A1
    // for GB2312. It is made once per character, not per byte or unit: Shift_JIS 82 A0 gives one
    // U+FFFD, and the pair D83D DE00 gives one 1A. A high surrogate followed by 0041 becomes 1A
    // and the 41 is still converted, but the same surrogate at the end of the input counts as
    // truncated, not invalid.
    const struct {
        const char* source;
        const char* target;
        const char* in;
        const char* out;
        uint32_t events;
    } cases[] = {
        {"ISO_8859-1:1987", "UTF-16LE", "41 E9", "41 00 E9 00", 0},
        {"windows-1252", "UTF-16LE", "80 9F", "AC 20 78 01", 0},
        {"windows-1252", "UTF-8", "41 80 E9", "41 E2 82 AC C3 A9", 0},
        {"KOI8-R", "UTF-8", "C1", "D0 B0", 0},
        {"Shift_JIS", "UTF-16LE", "41 82 A0", "41 00 FD FF", CONV_EVENT_UNMAPPABLE},
        {"Shift_JIS", "UTF-16LE", "41 82", "41 00 FD FF", CONV_EVENT_TRUNCATED},
        {"UTF-16LE", "windows-1252", "41 00 E9 00 AC 20", "41 E9 80", 0},
        {"UTF-16LE", "windows-1252", "41 00 AD 01", "41 1A", CONV_EVENT_UNMAPPABLE},
        {"UTF-16LE", "KOI8-R", "30 04 00 25", "C1 80", 0},
        {"UTF-16LE", "GB2312", "E9 00", "A1 A1", CONV_EVENT_UNMAPPABLE},
        {"UTF-16LE", "windows-1252", "3D D8 00 DE", "1A", CONV_EVENT_UNMAPPABLE},
        {"UTF-16LE", "windows-1252", "3D D8 41 00", "1A 41", CONV_EVENT_UNMAPPABLE | CONV_EVENT_INVALID},
        {"UTF-16LE", "windows-1252", "41 00 3D D8", "41 1A", CONV_EVENT_TRUNCATED},
        {"UTF-16LE", "windows-1252", "FD FF", "1A", CONV_EVENT_UNMAPPABLE},  // U+FFFD maps back to nothing
        {"UTF-8", "windows-1252", "41 C3 A9 E2 82 AC", "41 E9 80", 0},
        {"UTF-8", "windows-1252", "41 E4 B8 80", "41 1A", CONV_EVENT_UNMAPPABLE},
        {"windows-1252", "ISO_8859-1:1987", "41 E9 80", "41 E9 1A", 0},  // a byte map substitutes silently
        {"Shift_JIS", "UTF-8", "41 82 A0 42", "41 EF BF BD 42", CONV_EVENT_UNMAPPABLE},
        {"UTF-8", "GB2312", "41 C3 A9", "41 A1 A1", CONV_EVENT_UNMAPPABLE},
    };
    // The fallbacks stand where the ICU shim cannot be loaded.
    testkit::LocaleWithoutIcu no_icu;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target + ": " + c.in);
        CharsetConverter conv(&no_icu.locale, cs(c.target), cs(c.source));
        Result r = one_shot(conv, hex(c.in));
        EXPECT_EQ(r.code, CONV_DONE);
        // The expected text goes through hex and to_hex as well, so its spacing in the table
        // cannot cause a mismatch.
        EXPECT_EQ(to_hex(r.out), to_hex(hex(c.out)));
        EXPECT_EQ(r.events, c.events);
    }
}

// The last-resort converter from UTF-16 keeps ASCII and substitutes the rest, whatever the set.
TEST(CharsetConverter, LastResortFromUTF16) {
    // E9 00 exists in windows-1252, and the map converter yields E9 for it; here it must become
    // 1A, because this converter knows ASCII only. For GB2312 the substitute is two bytes long, so
    // two units of input give A1 A1 42.
    const struct {
        const char* target;
        const char* in;
        const char* out;
        uint32_t events;
    } cases[] = {
        {"windows-1252", "41 00 E9 00", "41 1A", CONV_EVENT_UNMAPPABLE},
        {"windows-1252", "3D D8 00 DE", "1A", CONV_EVENT_UNMAPPABLE},
        {"windows-1252", "3D D8 41 00", "1A 41", CONV_EVENT_UNMAPPABLE | CONV_EVENT_INVALID},
        {"GB2312", "E9 00 42 00", "A1 A1 42", CONV_EVENT_UNMAPPABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + ": " + c.in);
        // Built directly, since CharsetConverter would choose the map converter for windows-1252.
        // The valid flag stays clear even though the object converts, which is how a holder can
        // tell that a fallback stands.
        FromUTF16LastResortCharsetConverter conv(nullptr, cs(c.target), cs(CSID_UTF16LE));
        EXPECT_FALSE(conv.valid());
        const Bytes in = hex(c.in);
        Bytes out(16);
        PivotBuffer pivot;
        void* o = out.data();
        const void* i = in.data();
        // The last argument marks the end of the input. The call moves o past the bytes it wrote,
        // and the length of the result is taken from that.
        EXPECT_EQ(conv.ContinueConvert(pivot, &o, out.data() + out.size(), &i, in.data() + in.size(), 1),
                  CONV_DONE);
        out.resize(static_cast<size_t>(static_cast<unsigned char*>(o) - out.data()));
        EXPECT_EQ(to_hex(out), to_hex(hex(c.out)));
        EXPECT_EQ(conv.events(), c.events);
    }
}

// A one-shot conversion into too small a buffer reports the cut and ends on a whole character.
TEST(CharsetConverter, CutEndsOnWholeCharacter) {
    // Each size leaves some room, but not enough for the next character. In the first row 41 00
    // takes 2 of 5 bytes and the surrogate pair needs 4, so the 3 left stay unused instead of
    // taking half a pair. In CESU-8 the pair is two groups of 3 bytes, and with 5 left the first
    // group must not be written alone. GB2312's two-byte substitute may not be split either.
    const struct {
        const char* source;
        const char* target;
        const char* in;
        size_t size;
        const char* out;
    } cases[] = {
        {"UTF-8", "UTF-16LE", "41 F0 9F 98 80", 5, "41 00"},
        {"UTF-8", "UTF-16LE", "41 F0 9F 98 80", 3, "41 00"},
        {"UTF-8", "UTF-16LE", "41 42", 1, ""},
        {"UTF-16LE", "UTF-8", "41 00 AC 20", 3, "41"},
        {"UTF-16LE", "UTF-8", "41 00 3D D8 00 DE", 4, "41"},
        {"UTF-16LE", "CESU-8", "41 00 3D D8 00 DE", 6, "41"},
        {"UTF-8", "UTF-16BE", "41 F0 9F 98 80", 5, "00 41"},
        {"windows-1252", "UTF-8", "E9 E9", 3, "C3 A9"},
        {"UTF-16LE", "GB2312", "E9 00 E9 00", 3, "A1 A1"},
        {"UTF-8", "UTF-8", "41 42 43", 2, "41 42"},
    };
    testkit::LocaleWithoutIcu no_icu;  // GB2312 by the last-resort converter
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target + ": " + c.in);
        CharsetConverter conv(&no_icu.locale, cs(c.target), cs(c.source));
        const Bytes in = hex(c.in);
        Bytes out(c.size);
        // Starts at a value no row expects, so a Convert that left it alone would be noticed.
        size_t written = 99;
        EXPECT_EQ(conv.Convert(out.data(), out.size(), &written, in.data(), in.size()), CONV_MORE);
        out.resize(written);
        EXPECT_EQ(to_hex(out), to_hex(hex(c.out)));
    }
}

// Buffers are filled with 0xEE beforehand, so the bytes after the expected ones show whether
// anything was written too far. The terminator is as wide as the target's unit: two zero bytes for
// UTF-16LE, one for UTF-8.
TEST(CharsetConverter, ConvertNullTermReservesTerminator) {
    CharsetConverter to16(nullptr, cs(CSID_UTF16LE), cs(CSID_UTF8));
    // Three bytes of text, and the literal's own zero byte ends it for the overload that takes no
    // length.
    const unsigned char text[] = "A\xC3\xA9";
    unsigned char out[16];
    size_t written = 99;

    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(to16.ConvertNullTerm(out, 1, &written, text, 3), CONV_MORE);
    EXPECT_EQ(out[0], 0xEE);  // nothing written
    EXPECT_EQ(written, 0u);

    std::memset(out, 0xEE, sizeof out);
    // Size 3 less the 2 bytes kept for the terminator leaves 1, too little for a UTF-16 unit. The
    // text is empty and the terminator stands at the very start, with the third byte untouched.
    EXPECT_EQ(to16.ConvertNullTerm(out, 3, &written, text, 3), CONV_MORE);
    EXPECT_EQ(written, 0u);  // one byte of room holds no whole unit
    EXPECT_EQ(to_hex(Bytes(out, out + 3)), "00 00 EE");

    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(to16.ConvertNullTerm(out, sizeof out, &written, text), CONV_DONE);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(to_hex(Bytes(out, out + 7)), "41 00 E9 00 00 00 EE");

    CharsetConverter to8(nullptr, cs(CSID_UTF8), cs(CSID_UTF16LE));
    // The end is a zero unit, not a zero byte: the 00 inside 41 00 must not stop the scan, only
    // the final 00 00 does. One byte for 41 and three for U+20AC make the 4 written.
    const unsigned char units[] = {0x41, 0x00, 0xAC, 0x20, 0x00, 0x00};
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(to8.ConvertNullTerm(out, sizeof out, &written, units), CONV_DONE);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(to_hex(Bytes(out, out + 6)), "41 E2 82 AC 00 EE");
}

// Any split of the input and any sizes of output buffer give the one-shot result, for every
// pair built in and for the fallbacks, on clean and damaged text.
TEST(CharsetConverter, PiecewiseEqualsOneShot) {
    // The enc column says how the random text is turned into input bytes. For single-byte sources
    // such as windows-1252 the UTF-8 bytes merely serve as arbitrary input, whereas kNative asks
    // for text that really belongs to the source set.
    const struct {
        unsigned source, target;
        Enc enc;
    } pairs[] = {
        {CSID_UTF8, CSID_UTF16LE, Enc::kUTF8},
        {CSID_UTF16LE, CSID_UTF8, Enc::kUTF16LE},
        {CSID_CESU8, CSID_UTF16LE, Enc::kCESU8},
        {CSID_UTF16LE, CSID_CESU8, Enc::kUTF16LE},
        {CSID_UTF16BE, CSID_UTF16LE, Enc::kUTF16BE},
        {CSID_UTF16LE, CSID_UTF16BE, Enc::kUTF16LE},
        {CSID_UTF8, CSID_CESU8, Enc::kUTF8},
        {CSID_CESU8, CSID_UTF8, Enc::kCESU8},
        {CSID_UTF8, CSID_UTF16BE, Enc::kUTF8},
        {CSID_UTF16BE, CSID_UTF8, Enc::kUTF16BE},
        {CSID_WINDOWS_1252, CSID_UTF16LE, Enc::kUTF8},
        {CSID_WINDOWS_1252, CSID_UTF8, Enc::kUTF8},
        {CSID_SHIFT_JIS, CSID_UTF16LE, Enc::kUTF8},
        {CSID_UTF16LE, CSID_WINDOWS_1252, Enc::kUTF16LE},
        {CSID_UTF8, CSID_WINDOWS_1252, Enc::kUTF8},
        {CSID_UTF16LE, CSID_EUC_JP, Enc::kUTF16LE},
        {CSID_UTF8, CSID_EUC_JP, Enc::kUTF8},
        {CSID_WINDOWS_1252, CSID_ISO_8859_1, Enc::kUTF8},
        {CSID_UTF8, CSID_UTF8, Enc::kUTF8},
        // The multibyte sets ICU converts (through the shim when it loads, else the fallbacks).
        {CSID_UTF16LE, CSID_SHIFT_JIS, Enc::kUTF16LE},
        {CSID_SHIFT_JIS, CSID_UTF8, Enc::kNative},
        {CSID_WINDOWS_31J, CSID_UTF16LE, Enc::kNative},
        {CSID_EUC_JP, CSID_UTF16LE, Enc::kNative},
        {9, CSID_UTF8, Enc::kNative},  // GB2312
        {CSID_UTF8, 9, Enc::kUTF8},
        {27, CSID_UTF16LE, Enc::kNative},  // EUC-KR
        {25, CSID_UTF8, Enc::kNative},     // Big5
        {CSID_EUC_TW, CSID_UTF16LE, Enc::kNative},
        {CSID_GB18030, CSID_UTF16LE, Enc::kNative},
        {CSID_UTF16LE, CSID_GB18030, Enc::kUTF16LE},
        {CSID_GBK, CSID_UTF8, Enc::kNative},
        {43, CSID_UTF16LE, Enc::kNative},    // IBM949
        {CSID_SHIFT_JIS, 27, Enc::kNative},  // through UTF-16
    };
    // A fixed seed makes a failure repeatable. All pairs draw from the one generator, so adding,
    // removing or reordering rows changes the text that later rows see.
    std::mt19937 rng(20240601);
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(cs(p.source)->primary_label()) + " -> " + cs(p.target)->primary_label());
        // One converter serves all 60 rounds of a pair, so state left over from one text would
        // spoil the next.
        CharsetConverter conv(nullptr, cs(p.target), cs(p.source));
        // Text of the source set itself, made by converting from UTF-16.
        CharsetConverter native(nullptr, cs(p.source), cs(CSID_UTF16LE));
        // Round 0 tests empty input and odd rounds test damaged input. Every third round limits
        // the pieces to 3 and every fourth the room to 2, so rounds 12, 24, 36 and 48 combine both
        // limits on undamaged text. Room for 2 is less than many characters need, which forces
        // converted output to be held between calls.
        for (int round = 0; round < 60; ++round) {
            std::vector<unsigned> text = random_text(rng, rng() % 300);
            Bytes in = p.enc == Enc::kNative ? one_shot(native, encode(Enc::kUTF16LE, text)).out
                                             : encode(p.enc, text);
            if (round % 2 == 1) in = damage(rng, in, 1 + rng() % 4);
            if (round == 0) in.clear();
            Result whole = one_shot(conv, in);
            ASSERT_EQ(whole.code, CONV_DONE);
            const size_t max_piece = round % 3 == 0 ? 3 : 40;
            const size_t max_room = round % 4 == 0 ? 2 : 64;
            Result parts = piecewise(conv, in, rng, max_piece, max_room);
            ASSERT_EQ(parts.code, CONV_DONE) << to_hex(in);
            ASSERT_EQ(to_hex(parts.out), to_hex(whole.out)) << to_hex(in);
            // Events must match too: a character split between two calls may not be recorded as
            // truncated or invalid when the whole text was not.
            ASSERT_EQ(parts.events, whole.events) << to_hex(in);
        }
    }
}

// Long text crosses the two-stage converter's scratch area many times; a pair split at its
// end is no truncation.
TEST(CharsetConverter, PivotCarriesPairsAcrossScratchArea) {
    // Of the 3000 characters 429 are a single unit and 2571 are pairs, which makes 11142 bytes of
    // UTF-16 against a scratch area of 1024. The lone 'A' in every seven keeps shifting where the
    // pairs lie.
    std::vector<unsigned> cps;
    for (int k = 0; k < 3000; ++k) cps.push_back(k % 7 == 0 ? 0x41 : 0x1F600 + k % 50);
    // Each extra 'B' moves the text by one unit. With skew 0 byte 1024 of the UTF-16 text falls
    // between two characters, with skew 1 in the middle of a pair.
    for (size_t skew = 0; skew < 4; ++skew) {
        std::vector<unsigned> text(skew, 0x42);
        text.insert(text.end(), cps.begin(), cps.end());
        CharsetConverter conv(nullptr, cs(CSID_CESU8), cs(CSID_UTF8));
        Result r = one_shot(conv, encode(Enc::kUTF8, text));
        EXPECT_EQ(r.code, CONV_DONE);
        EXPECT_EQ(r.events, 0u);
        EXPECT_TRUE(r.out == encode(Enc::kCESU8, text));
    }
}

TEST(CharsetConverter, Utf8Helpers) {
    // Takes the last code point of each length and the first of the next, such as 0x7FF with two
    // bytes and 0x800 with three. 0x110000 lies above the Unicode range and yields length 0 and no
    // bytes.
    const struct {
        unsigned cp;
        size_t length;
        const char* bytes;
    } encodings[] = {
        {0x41, 1, "41"},
        {0x7F, 1, "7F"},
        {0x80, 2, "C2 80"},
        {0x7FF, 2, "DF BF"},
        {0x800, 3, "E0 A0 80"},
        {0x20AC, 3, "E2 82 AC"},
        {0xFFFF, 3, "EF BF BF"},
        {0x10000, 4, "F0 90 80 80"},
        {0x10FFFF, 4, "F4 8F BF BF"},
        {0x110000, 0, ""},
    };
    for (const auto& e : encodings) {
        SCOPED_TRACE(e.cp);
        EXPECT_EQ(utf8_length(e.cp), e.length);
        unsigned char buf[4] = {};
        EXPECT_EQ(utf8_encode(buf, sizeof buf, e.cp), e.length);
        EXPECT_EQ(to_hex(Bytes(buf, buf + e.length)), to_hex(hex(e.bytes)));
    }
    // A buffer too small gets the prefix that fits.
    unsigned char two[3] = {0, 0, 0xEE};
    // The return value is the length needed, 3, not the 2 bytes stored. The 0xEE behind the given
    // size must survive.
    EXPECT_EQ(utf8_encode(two, 2, 0x20AC), 3u);
    EXPECT_EQ(to_hex(Bytes(two, two + 3)), "E2 82 EE");

    // Covers the lenient rules: a sequence cut by the end of the input gives code point 0 and
    // consumes what is there (F0 9F returns 2), while 80 and F5 cannot start a character and stand
    // for themselves. The 41 after E2 82 AC must be left alone.
    const struct {
        const char* bytes;
        unsigned cp;
        size_t result;
    } decodings[] = {
        {"", 0, 0},
        {"41", 0x41, 1},
        {"C3", 0, 1},
        {"C3 A9", 0xE9, 2},
        {"E2 82 AC 41", 0x20AC, 3},
        {"F0 9F 98 80", 0x1F600, 4},
        {"F0 9F", 0, 2},
        {"80", 0x80, 1},
        {"F5", 0xF5, 1},
    };
    for (const auto& d : decodings) {
        SCOPED_TRACE(d.bytes);
        const Bytes b = hex(d.bytes);
        // A nonzero start proves that the zero expected for empty or cut input is really stored by
        // the call.
        unsigned cp = 12345;
        EXPECT_EQ(utf8_decode(cs(CSID_UTF8), b.data(), b.size(), &cp), d.result);
        EXPECT_EQ(cp, d.cp);
    }
}

}  // namespace
