/*
 * Checks that buffer sizes, addresses and call boundaries do not change converted text. Two tests
 * run a table of charset pairs and compare awkward output buffers with the result of one_shot() on
 * the same converter, so they prove consistency rather than correct mappings. The third compares a
 * UTF-8 character split over two calls with literal bytes, then checks that Reset() forgets the
 * first half.
 */
#include "utils/locale/conv/converter_bases.h"

#include <gtest/gtest.h>

#include "utils/locale/conv/conv_test_util.h"

using namespace convtest;

namespace {

// Inputs mix ASCII with longer characters, including U+1F600, which is a surrogate pair in UTF-16
// and six bytes in CESU-8.
const struct Pair {
    unsigned source, target;
    const char* in;
} kPairs[] = {
    {CSID_UTF8, CSID_UTF16LE, "41 C3 A9 F0 9F 98 80 E2 82 AC 42"},
    {CSID_UTF16LE, CSID_UTF8, "41 00 E9 00 3D D8 00 DE AC 20 42 00"},
    {CSID_CESU8, CSID_UTF16LE, "41 ED A0 BD ED B8 80 42"},
    {CSID_UTF16LE, CSID_CESU8, "3D D8 00 DE 41 00"},
    {CSID_SHIFT_JIS, CSID_UTF16LE, "41 82 A0 42"},
    {CSID_UTF16LE, CSID_WINDOWS_1252, "41 00 E9 00 42 00"},
};

// Output one byte at a time: every call but the last delivers one byte and asks for more.
TEST(ConverterBases, OneByteOutputBuffers) {
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(p.in);
        CharsetConverter conv(nullptr, cs(p.target), cs(p.source));
        const Bytes in = hex(p.in);
        const Bytes whole = one_shot(conv, in).out;
        // The one-shot run used the same converter, so its state is cleared before the stepwise
        // run.
        conv.Reset();
        PivotBuffer pivot;
        Bytes got;
        const void* i = in.data();
        int r = CONV_MORE;
        // The limit of 100 calls turns a converter that keeps asking for more into a failure
        // instead of an endless loop.
        for (size_t calls = 0; r == CONV_MORE && calls < 100; ++calls) {
            unsigned char b;
            void* o = &b;
            r = conv.ContinueConvert(pivot, &o, &b + 1, &i, in.data() + in.size(), 1);
            ASSERT_EQ(o, &b + 1) << "call " << calls;
            got.push_back(b);
            // After the last byte CONV_MORE is wrong too: it would cause another call, which
            // delivers nothing and fails the pointer check above.
            if (got.size() < whole.size()) {
                ASSERT_EQ(r, CONV_MORE);
            }
        }
        EXPECT_EQ(r, CONV_DONE);
        EXPECT_EQ(to_hex(got), to_hex(whole));
    }
}

// Odd output addresses go through the staging area and give the same bytes.
TEST(ConverterBases, OddOutputAddress) {
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(p.in);
        CharsetConverter conv(nullptr, cs(p.target), cs(p.source));
        const Bytes in = hex(p.in);
        const Bytes whole = one_shot(conv, in).out;
        // The alignment makes buf even, so buf + 1 is certain to be odd.
        alignas(16) unsigned char buf[128];
        size_t written = 0;
        EXPECT_EQ(conv.Convert(buf + 1, sizeof buf - 1, &written, in.data(), in.size()), CONV_DONE);
        EXPECT_EQ(to_hex(Bytes(buf + 1, buf + 1 + written)), to_hex(whole));
    }
}

// A character split between calls is held back and completed by the next call.
TEST(ConverterBases, SplitCharacterIsHeld) {
    CharsetConverter conv(nullptr, cs(CSID_UTF16LE), cs(CSID_UTF8));
    // The cut falls in the middle of F0 9F 98 80, the four bytes of U+1F600.
    const Bytes a = hex("41 F0 9F"), b = hex("98 80");
    unsigned char out[16];
    PivotBuffer pivot;
    void* o = out;
    const void* i = a.data();
    EXPECT_EQ(conv.ContinueConvert(pivot, &o, out + sizeof out, &i, a.data() + a.size(), 0), CONV_DONE);
    // The two leading bytes count as consumed although no output shows them yet.
    EXPECT_EQ(i, a.data() + a.size());
    EXPECT_EQ(to_hex(Bytes(out, static_cast<unsigned char*>(o))), "41 00");
    i = b.data();
    // o is not rewound, so the pair lands behind the 41 00 of the first call.
    EXPECT_EQ(conv.ContinueConvert(pivot, &o, out + sizeof out, &i, b.data() + b.size(), 1), CONV_DONE);
    EXPECT_EQ(to_hex(Bytes(out, static_cast<unsigned char*>(o))), "41 00 3D D8 00 DE");
    // A split that is completed later must not be recorded as truncated input.
    EXPECT_EQ(conv.converter()->events(), 0u);

    // Reset drops what was held.
    i = a.data();
    o = out;
    conv.ContinueConvert(pivot, &o, out + sizeof out, &i, a.data() + a.size(), 0);
    conv.Reset();
    const Bytes c = hex("42");
    o = out;
    i = c.data();
    // Had F0 9F survived the reset, the 42 would follow an unfinished character and the output
    // would be more than 42 00.
    EXPECT_EQ(conv.ContinueConvert(pivot, &o, out + sizeof out, &i, c.data() + c.size(), 1), CONV_DONE);
    EXPECT_EQ(to_hex(Bytes(out, static_cast<unsigned char*>(o))), "42 00");
}

}  // namespace
