/*
 * Checks the Unicode converters against known byte strings, against each other and against their
 * own portable loops. Table entries give bytes as hex text; hex() turns them into buffers, a
 * CharsetConverter runs over them, and output and recorded events are compared. The round-trip and
 * kernel tests use random text from fixed seeds. The kernel level they switch is process-wide
 * state, so each puts the widest level back when it runs to its end. The remaining tests call a
 * step or ContinueConvert directly, because they check how far the input and output pointers
 * moved.
 */
#include "utils/locale/conv/unicode_converters.h"

#include <gtest/gtest.h>

#include "utils/locale/conv/conv_test_util.h"
#include "utils/locale/conv/utf_kernels.h"

using namespace convtest;

namespace {

// Every kernel level this processor runs, portable first.
std::vector<int> kernel_levels() {
    std::vector<int> levels;
    // 99 is above every level, so the setter caps it and returns the widest one: a return of 2
    // gives the list 0, 1, 2. The call also leaves that widest level in force, so callers must set
    // the level they want afterwards.
    const int widest = conv_set_simd_level(99);
    for (int level = 0; level <= widest; ++level) levels.push_back(level);
    return levels;
}

// One row of the table: the input and expected output as hex text, and the exact event bits.
// Ill-formed input that is replaced gives 1, input that ends inside a character gives 4, and clean
// conversions or stray bytes passed through give 0.
struct Case {
    unsigned source;
    unsigned target;
    const char* in;
    const char* out;
    uint32_t events;
};

// One-shot conversions between the Unicode encodings, well-formed and not.
const Case kCases[] = {
    // UTF-8 to UTF-16LE
    {CSID_UTF8, CSID_UTF16LE, "", "", 0},
    {CSID_UTF8, CSID_UTF16LE, "41 C3 A9", "41 00 E9 00", 0},
    {CSID_UTF8, CSID_UTF16LE, "E2 82 AC", "AC 20", 0},
    {CSID_UTF8, CSID_UTF16LE, "F0 9F 98 80", "3D D8 00 DE", 0},
    {CSID_UTF8, CSID_UTF16LE, "F4 8F BF BF", "FF DB FF DF", 0},
    {CSID_UTF8, CSID_UTF16LE, "EF BF BF", "FF FF", 0},
    {CSID_UTF8, CSID_UTF16LE, "80", "80 00", 0},  // stray bytes stand for themselves
    {CSID_UTF8, CSID_UTF16LE, "F5 FF", "F5 00 FF 00", 0},
    {CSID_UTF8, CSID_UTF16LE, "F4 90 80 80", "FD FF", 1},     // above U+10FFFF
    {CSID_UTF8, CSID_UTF16LE, "C0 AF", "FD FF", 1},           // overlong '/'
    {CSID_UTF8, CSID_UTF16LE, "C0 80 41", "FD FF 41 00", 1},  // overlong NUL
    {CSID_UTF8, CSID_UTF16LE, "C1 BF", "FD FF", 1},
    {CSID_UTF8, CSID_UTF16LE, "E0 80 A7", "FD FF", 1},  // overlong quote
    {CSID_UTF8, CSID_UTF16LE, "F0 80 80 A7", "FD FF", 1},
    {CSID_UTF8, CSID_UTF16LE, "ED A0 80", "FD FF", 1},  // an encoded surrogate
    {CSID_UTF8, CSID_UTF16LE, "ED A0 BD ED B8 80", "FD FF FD FF", 1},
    {CSID_UTF8, CSID_UTF16LE, "C3 27 41", "FD FF 27 00 41 00", 1},  // the quote is not swallowed
    {CSID_UTF8, CSID_UTF16LE, "F0 9F 41", "FD FF 41 00", 1},
    {CSID_UTF8, CSID_UTF16LE, "E2 28 A1", "FD FF 28 00 A1 00", 1},
    {CSID_UTF8, CSID_UTF16LE, "41 C3", "41 00 FD FF", 4},  // input ends inside a character
    {CSID_UTF8, CSID_UTF16LE, "41 F0 9F 98", "41 00 FD FF", 4},
    // UTF-16LE to UTF-8
    {CSID_UTF16LE, CSID_UTF8, "41 00 E9 00 AC 20", "41 C3 A9 E2 82 AC", 0},
    {CSID_UTF16LE, CSID_UTF8, "3D D8 00 DE", "F0 9F 98 80", 0},
    {CSID_UTF16LE, CSID_UTF8, "FF DB FF DF", "F4 8F BF BF", 0},
    {CSID_UTF16LE, CSID_UTF8, "00 DE", "EF BF BD", 1},           // lone low surrogate
    {CSID_UTF16LE, CSID_UTF8, "3D D8 41 00", "EF BF BD 41", 1},  // high surrogate without its low half
    {CSID_UTF16LE, CSID_UTF8, "3D D8 3D D8 00 DE", "EF BF BD F0 9F 98 80", 1},
    {CSID_UTF16LE, CSID_UTF8, "41 00 3D D8", "41 EF BF BD", 4},  // ends after a high surrogate
    {CSID_UTF16LE, CSID_UTF8, "41 00 42", "41 EF BF BD", 4},     // odd length
    // CESU-8 and UTF-16LE
    {CSID_CESU8, CSID_UTF16LE, "ED A0 BD ED B8 80", "3D D8 00 DE", 0},
    {CSID_CESU8, CSID_UTF16LE, "41 C3 A9 E2 82 AC", "41 00 E9 00 AC 20", 0},
    {CSID_CESU8, CSID_UTF16LE, "F0 9F", "F0 00 9F 00", 0},  // four-byte forms are not CESU-8
    {CSID_CESU8, CSID_UTF16LE, "C0 80", "FD FF", 1},
    {CSID_CESU8, CSID_UTF16LE, "E0 9F BF", "FD FF", 1},
    {CSID_CESU8, CSID_UTF16LE, "E2 41", "FD FF 41 00", 1},
    {CSID_CESU8, CSID_UTF16LE, "E2 82", "FD FF", 4},
    {CSID_UTF16LE, CSID_CESU8, "3D D8 00 DE", "ED A0 BD ED B8 80", 0},
    {CSID_UTF16LE, CSID_CESU8, "00 DE 41 00", "ED B8 80 41", 0},
    {CSID_UTF16LE, CSID_CESU8, "E9 00 AC 20", "C3 A9 E2 82 AC", 0},
    // UTF-16BE and UTF-16LE
    {CSID_UTF16BE, CSID_UTF16LE, "00 41 00 E9", "41 00 E9 00", 0},
    {CSID_UTF16BE, CSID_UTF16LE, "00 41 00", "41 00 FD FF", 4},
    {CSID_UTF16LE, CSID_UTF16BE, "41 00 E9 00", "00 41 00 E9", 0},
    {CSID_UTF16LE, CSID_UTF16BE, "41", "FF FD", 4},
    // Through UTF-16LE
    {CSID_UTF8, CSID_CESU8, "41 F0 9F 98 80", "41 ED A0 BD ED B8 80", 0},
    {CSID_CESU8, CSID_UTF8, "ED A0 BD ED B8 80 41", "F0 9F 98 80 41", 0},
    {CSID_CESU8, CSID_UTF8, "ED B8 80", "EF BF BD", 1},
    {CSID_UTF8, CSID_UTF16BE, "41 C3 A9 F0 9F 98 80", "00 41 00 E9 D8 3D DE 00", 0},
    {CSID_UTF16BE, CSID_UTF8, "D8 3D DE 00 00 41", "F0 9F 98 80 41", 0},
};

TEST(UnicodeConverters, ConvertKnownText) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(cs(c.source)->primary_label()) + " -> " + cs(c.target)->primary_label() +
                     ": " + c.in);
        CharsetConverter conv(nullptr, cs(c.target), cs(c.source));
        ASSERT_TRUE(conv.valid());
        Result r = one_shot(conv, hex(c.in));
        // Damaged rows finish with CONV_DONE too: without a report mask an event is recorded and a
        // substitute written, but the conversion runs on.
        EXPECT_EQ(r.code, CONV_DONE);
        EXPECT_EQ(to_hex(r.out), to_hex(hex(c.out)));
        EXPECT_EQ(r.events, c.events);
    }
}

// Every character of every length survives the round trip through each pair, whatever the
// kernels in use.
TEST(UnicodeConverters, RoundTripsAllEncodings) {
    std::mt19937 rng(7);
    std::vector<unsigned> cps = random_text(rng, 5000);
    // Both sides of each change of length, which random text could miss: 0x7F and 0x80, 0x7FF and
    // 0x800, 0xFFFF and 0x10000, the neighbours of the surrogate range, and the two ends of
    // Unicode.
    for (unsigned cp :
         {0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu})
        cps.push_back(cp);
    const struct {
        unsigned id;
        Enc enc;
    } sets[] = {{CSID_UTF8, Enc::kUTF8},
                {CSID_UTF16LE, Enc::kUTF16LE},
                {CSID_UTF16BE, Enc::kUTF16BE},
                {CSID_CESU8, Enc::kCESU8}};
    for (int level : kernel_levels()) {
        conv_set_simd_level(level);
        for (const auto& from : sets)
            for (const auto& to : sets) {
                // Skipping equal ids leaves the 12 ordered pairs of the four encodings.
                if (from.id == to.id) continue;
                SCOPED_TRACE(std::string(cs(from.id)->primary_label()) + " -> " + cs(to.id)->primary_label() +
                             " kernel level " + std::to_string(level));
                CharsetConverter conv(nullptr, cs(to.id), cs(from.id));
                Result r = one_shot(conv, encode(from.enc, cps));
                EXPECT_EQ(r.code, CONV_DONE);
                EXPECT_EQ(r.events, 0u);
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of bytes;
                // the trace names the pair and the level.
                EXPECT_TRUE(r.out == encode(to.enc, cps));
            }
    }
    // The level outlives this test, so the widest is restored for whatever runs next.
    conv_set_simd(true);
}

// Every vector kernel gives the portable loop's bytes and events on damaged text too: at every
// offset of the ASCII runs they skip over, in blocks dense with characters of every length, and
// with input and output cut anywhere.
TEST(UnicodeConverters, KernelsAgree) {
    std::mt19937 rng(11);
    // enc says how the input bytes are made, which need not match the source set: UTF-8 bytes read
    // as Windows-1252 supply plenty of bytes above 0x7F for the table lookups.
    const struct {
        unsigned from, to;
        Enc enc;
    } pairs[] = {{CSID_UTF8, CSID_UTF16LE, Enc::kUTF8},
                 {CSID_UTF16LE, CSID_UTF8, Enc::kUTF16LE},
                 {CSID_CESU8, CSID_UTF16LE, Enc::kCESU8},
                 {CSID_UTF16LE, CSID_CESU8, Enc::kUTF16LE},
                 {CSID_WINDOWS_1252, CSID_UTF16LE, Enc::kUTF8},
                 {CSID_WINDOWS_1252, CSID_UTF8, Enc::kUTF8},
                 {CSID_UTF16LE, CSID_WINDOWS_1252, Enc::kUTF16LE},
                 {CSID_UTF8, CSID_WINDOWS_1252, Enc::kUTF8}};
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned> cps;
        if (round % 2 == 0) {
            // Long ASCII runs broken by single characters at random offsets.
            for (int k = 0; k < 8; ++k) {
                // Runs of 0 to 39 characters end within the first few 16-byte blocks; runs of up
                // to 149 also fill the wider blocks. The character pushed after each run then
                // lands at varying places within a block.
                size_t run = rng() % (round % 4 == 0 ? 40 : 150);
                for (size_t j = 0; j < run; ++j) cps.push_back(0x20 + rng() % 0x5F);
                cps.push_back(random_text(rng, 1)[0]);
            }
        } else {
            cps = random_text(rng, 50 + rng() % 400);
        }
        for (const auto& p : pairs) {
            Bytes in = damage(rng, encode(p.enc, cps), rng() % 4);
            // In UTF-16LE the extra byte shifts every unit by one: AC 20 behind it reads as 41 AC,
            // the unit 0xAC41, and then 20 pairs with the byte that follows. In the byte encodings
            // it is just another 'A'.
            if (round % 8 == 1) in.insert(in.begin(), static_cast<unsigned char>(0x41));  // odd offsets
            CharsetConverter conv(nullptr, cs(p.to), cs(p.from));
            conv_set_simd_level(0);
            // The reference result must be taken before the loop below, since kernel_levels()
            // switches to the widest level.
            const Result want = one_shot(conv, in);
            for (int level : kernel_levels()) {
                if (level == 0) continue;
                conv_set_simd_level(level);
                SCOPED_TRACE("kernel level " + std::to_string(level));
                Result a = one_shot(conv, in);
                ASSERT_EQ(to_hex(a.out), to_hex(want.out)) << to_hex(in);
                ASSERT_EQ(a.events, want.events);
                // A generator of its own, seeded by the round, gives every level the same cuts.
                // Drawing them from rng would make the text of later pairs and rounds depend on
                // how many levels the processor has.
                std::mt19937 cut(static_cast<unsigned>(round));
                // The 1 + keeps both sizes above zero; they reach 300 and 400, so pieces can be
                // shorter than one character or longer than several blocks.
                Result b = piecewise(conv, in, cut, 1 + cut() % 300, 1 + cut() % 400);
                ASSERT_EQ(b.code, CONV_DONE);
                ASSERT_EQ(to_hex(b.out), to_hex(want.out)) << to_hex(in);
                ASSERT_EQ(b.events, want.events);
            }
        }
    }
    conv_set_simd(true);
}

// Steps called directly, as the bases call them.
TEST(UnicodeConverters, StepStopsBeforeWhatDoesNotFit) {
    UTF8ToUTF16CharsetConverter c(nullptr, cs(CSID_UTF16LE), cs(CSID_UTF8));
    const Bytes in = hex("F0 9F 98 80");
    alignas(2) unsigned char out[2];
    unsigned char* o = out;
    const unsigned char* i = in.data();
    // One unit of room for a pair: nothing consumed, and not an error.
    EXPECT_EQ(c.to_utf16_aligned(&o, out + 2, &i, in.data() + in.size(), 1), CONV_DONE);
    // CONV_DONE alone does not show whether anything was converted; only the unmoved pointers tell
    // the caller that the pair is still waiting for room.
    EXPECT_EQ(o, out);
    EXPECT_EQ(i, in.data());

    UTF16ToUTF8CharsetConverter d(nullptr, cs(CSID_UTF8), cs(CSID_UTF16LE));
    const Bytes units = hex("41 00 AC 20");
    unsigned char out3[3];
    o = out3;
    i = units.data();
    // After 'A' two bytes of room are left for E2 82 AC. This direction answers CONV_MORE, where
    // the step above answered CONV_DONE.
    EXPECT_EQ(d.from_utf16_aligned(&o, out3 + 3, &i, units.data() + units.size(), 1), CONV_MORE);
    EXPECT_EQ(o - out3, 1);  // 'A'; the euro sign needs three bytes
    EXPECT_EQ(i - units.data(), 2);
}

// A report mask turns the substitution into a stop at the offending character.
TEST(UnicodeConverters, ReportedEventsStop) {
    const struct {
        unsigned source, target;
        uint32_t mask;
        const char* in;
        int code;
        const char* out;
        // Input bytes taken at the stop, which depends on the converter. UTF-8 stops past an
        // ill-formed sequence, 1 + 4 = 5 in the first row, but before a truncated one; UTF-16LE to
        // UTF-8 stops before the lone surrogate; the byte swapper has already taken the lone byte.
        size_t consumed;
    } cases[] = {
        {CSID_UTF8, CSID_UTF16LE, CONV_EVENT_INVALID, "41 F4 90 80 80 42", CONV_INVALID, "41 00",
         5},  // after it
        {CSID_UTF8, CSID_UTF16LE, CONV_EVENT_INVALID, "41 C0 AF 42", CONV_INVALID, "41 00", 3},
        {CSID_UTF16LE, CSID_UTF8, CONV_EVENT_INVALID, "41 00 00 DE 42 00", CONV_INVALID, "41",
         2},  // before it
        {CSID_UTF8, CSID_UTF16LE, CONV_EVENT_TRUNCATED, "41 E2 82", CONV_TRUNCATED, "41 00", 1},
        {CSID_UTF16BE, CSID_UTF16LE, CONV_EVENT_TRUNCATED, "00 41 00", CONV_TRUNCATED, "41 00", 3},
        {CSID_UTF8, CSID_UTF16LE, CONV_EVENT_UNMAPPABLE, "41 C0 AF 42", CONV_DONE, "41 00 FD FF 42 00", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        CharsetConverter conv(nullptr, cs(c.target), cs(c.source));
        // Only events in the mask stop the conversion: the last row has ill-formed input under the
        // unmappable mask, so it is substituted and runs to the end.
        conv.converter()->set_report_mask(c.mask);
        const Bytes in = hex(c.in);
        unsigned char out[64];
        PivotBuffer pivot;
        void* o = out;
        const void* i = in.data();
        // The final 1 marks the end of the input. The truncation rows need it: with 0 the swapper
        // would hold the odd byte and wait for more.
        EXPECT_EQ(conv.ContinueConvert(pivot, &o, out + sizeof out, &i, in.data() + in.size(), 1), c.code);
        EXPECT_EQ(to_hex(Bytes(out, static_cast<unsigned char*>(o))), to_hex(hex(c.out)));
        EXPECT_EQ(static_cast<const unsigned char*>(i) - in.data(), static_cast<ptrdiff_t>(c.consumed));
    }
}

// The swapper keeps a lone byte until its partner comes and says all input was taken.
TEST(UnicodeConverters, SwapHoldsOddByte) {
    CharsetConverter conv(nullptr, cs(CSID_UTF16LE), cs(CSID_UTF16BE));
    PivotBuffer pivot;
    const Bytes a = hex("00 41 00");
    const Bytes b = hex("E9");
    unsigned char out[8];
    void* o = out;
    const void* i = a.data();
    // With 0 as the flags more input may follow, so the trailing 00 is held and only 41 00 is
    // written.
    EXPECT_EQ(conv.ContinueConvert(pivot, &o, out + sizeof out, &i, a.data() + a.size(), 0), CONV_DONE);
    EXPECT_EQ(i, a.data() + a.size());
    i = b.data();
    // The same converter and output pointer carry on: the held 00 pairs with E9 to give E9 00
    // right after the first unit.
    EXPECT_EQ(conv.ContinueConvert(pivot, &o, out + sizeof out, &i, b.data() + b.size(), 1), CONV_DONE);
    EXPECT_EQ(to_hex(Bytes(out, static_cast<unsigned char*>(o))), "41 00 E9 00");
    EXPECT_EQ(conv.converter()->events(), 0u);
}

}  // namespace
