/*
 * Checks the bit string reader, the writer and the word helpers against serializations spelled out
 * group by group. serial() builds the bytes by hand, words_of() reads them back through the
 * reader, and written() captures what the writer sends to a stream. Comparing bytes rather than
 * decoded words makes the tests sensitive to how the writer divides groups, not just to the
 * content.
 */
#include "dbtools/log/bitstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "utils/streams/ut_memstream.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Low byte first, as the reader expects for the bit count and the control words.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A serialization spelled out group by group: {run, ones, literals...}.
struct Group {
    // Counted in words, not bits; the run comes before the group's literals.
    uint32_t run;
    bool ones;
    std::vector<uint32_t> literals;
};
// The bit count is written as given and not checked against the groups, so a case can state more
// or fewer bits than the groups hold. A group takes at most 63 literals, since a larger size would
// spill into the ones bit.
Bytes serial(uint32_t bits, const std::vector<Group>& groups) {
    Bytes b;
    put32(b, bits);
    for (const Group& g : groups) {
        put32(b, g.run << 7 | (g.ones ? 0x40u : 0u) | static_cast<uint32_t>(g.literals.size()));
        for (uint32_t w : g.literals) put32(b, w);
    }
    return b;
}
std::vector<uint32_t> words_of(const Bytes& b) {
    UTBufIStream in(b.data(), b.size());
    InputBitString r(in);
    std::vector<uint32_t> out;
    uint32_t w;
    while (r.ReadWordNoSwap(&w)) out.push_back(w);
    return out;
}
uint32_t le(uint32_t v) {  // the word whose stored bytes are v in little-endian order
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}
// Returns just the bytes that reached the stream, cut to out.count(). The callback has to call
// FlushGroup itself if it wants the last group included.
Bytes written(const std::function<void(OutputBitString&)>& fill) {
    Bytes buf(1 << 16);
    UTBufOStream out(buf.data(), buf.size());
    OutputBitString w(out);
    fill(w);
    buf.resize(out.count());
    return buf;
}

// Covers the normal forms and the ways a string can end early. With 33 bits and a run of 5, two
// words come out because the bit count wins over the run. With 96 bits and a single literal, the
// reader stops when it finds no further control word.
TEST(BitStringTest, ReaderYieldsTheWordsOfEachForm) {
    const uint32_t ONE = ~0u;
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<uint32_t> words;
    } cases[] = {
        {"empty string reads no control word", serial(0, {}), {}},
        {"no bit count at all", Bytes{}, {}},
        {"0x183: three zero words then three literals",
         serial(192, {{3, false, {le(1), le(2), le(3)}}}),
         {0, 0, 0, le(1), le(2), le(3)}},
        {"0xC0: one all-ones word", serial(32, {{1, true, {}}}), {ONE}},
        {"bits beyond the count end the string", serial(33, {{5, true, {}}}), {ONE, ONE}},
        {"several groups", serial(128, {{1, false, {le(7)}}, {2, true, {}}}), {0, le(7), ONE, ONE}},
        {"a stream that runs dry ends the string", serial(96, {{0, false, {le(9)}}}), {le(9)}},
        {"a literal cut short ends the string",
         [] {
             Bytes b = serial(64, {{0, false, {le(1), le(2)}}});
             // Leaves two bytes of the second literal, so the reader must drop that word instead
             // of returning part of it.
             b.resize(b.size() - 2);
             return b;
         }(),
         {le(1)}},
    };
    // Equality also proves that no further word comes, since words_of reads until the reader
    // refuses.
    for (const Case& c : cases) EXPECT_EQ(c.words, words_of(c.bytes)) << c.name;
}

// The string is three zeros, two literals and two words of ones. Skipping 4 crosses the run and
// the first literal, so the next word has to be the second literal.
TEST(BitStringTest, SkipCrossesRunsAndLiterals) {
    Bytes b = serial(32 * 7, {{3, false, {le(1), le(2)}}, {2, true, {}}});
    UTBufIStream in(b.data(), b.size());
    InputBitString r(in);
    EXPECT_EQ(0u, r.Skip(4));
    uint32_t w;
    ASSERT_TRUE(r.ReadWordNoSwap(&w));
    EXPECT_EQ(le(2), w);
    // Asking for 3 with 2 left gives 1, the number of words that could not be skipped.
    EXPECT_EQ(1u, r.Skip(3));  // two words remain
    EXPECT_TRUE(r.ended());
}

// Each case lists plain words and the groups they should be packed into. The first becomes a run
// of 40 with one literal, then a separate run of 70, because a run cannot follow literals in the
// same group.
TEST(BitStringTest, WriterKeepsRunsAsRuns) {
    const uint32_t ONE = ~0u;
    struct Case {
        const char* name;
        std::vector<uint32_t> words;  // copied through CopyIBS_words, then the group flushed
        std::vector<Group> groups;
    } cases[] = {
        {"40 zeros, a literal, 70 ones",
         [&] {
             std::vector<uint32_t> v(40, 0);
             v.push_back(le(5));
             v.insert(v.end(), 70, ONE);
             return v;
         }(),
         {{40, false, {le(5)}}, {70, true, {}}}},
        {"64 literals fill one group of 63",
         [] {
             std::vector<uint32_t> v;
             // The values differ from one another and none is all zeros or all ones, so no word
             // can turn into a run.
             for (uint32_t i = 0; i < 64; ++i) v.push_back(le(0x100 + i));
             return v;
         }(),
         [] {
             Group g{0, false, {}};
             for (uint32_t i = 0; i < 63; ++i) g.literals.push_back(le(0x100 + i));
             return std::vector<Group>{g, {0, false, {le(0x100 + 63)}}};
         }()},
        {"a ones run after zeros starts a new group", {0, 0, ONE}, {{2, false, {}}, {1, true, {}}}},
        {"zeros after a literal start a new group", {le(3), 0}, {{0, false, {le(3)}}, {1, false, {}}}},
    };
    for (const Case& c : cases) {
        // The source in its longest form: every word a literal, so runs must be found again.
        std::vector<Group> literal_groups;
        // Cut into pieces of 63, the most a control word can count; std::min keeps the last piece
        // inside the vector.
        for (size_t i = 0; i < c.words.size(); i += 63)
            literal_groups.push_back(
                {0, false,
                 std::vector<uint32_t>(c.words.begin() + i,
                                       c.words.begin() + std::min(i + 63, c.words.size()))});
        Bytes src = serial(static_cast<uint32_t>(32 * c.words.size()), literal_groups);
        Bytes out = written([&](OutputBitString& w) {
            UTBufIStream in(src.data(), src.size());
            InputBitString r(in);
            EXPECT_EQ(0u, w.CopyIBS_words(r, static_cast<uint32_t>(c.words.size())));
            // Without this the last group would stay in the writer and be missing from the
            // comparison.
            w.FlushGroup();
        });
        Bytes want = serial(0, c.groups);
        // The writer leaves the bit count to its caller, so the four count bytes from serial() are
        // removed before comparing.
        want.erase(want.begin(), want.begin() + 4);
        EXPECT_EQ(want, out) << c.name;
    }
}

// The first output word joins 28 bits of the first source word with 4 of the second, giving
// 0x23456789. The 8 bits still due come from the second word alone, as no third word exists.
TEST(BitStringTest, CopyFromABitOffsetShiftsAcrossWords) {
    // 0x12345678 0x9ABCDEF0 in bit order; from bit 4, 40 bits.
    Bytes src = serial(64, {{0, false, {0x78563412u, 0xF0DEBC9Au}}});
    Bytes out = written([&](OutputBitString& w) {
        UTBufIStream in(src.data(), src.size());
        InputBitString r(in);
        EXPECT_EQ(0u, w.CopyIBS(r, 4, 40));
        w.FlushGroup();
    });
    Bytes want = serial(0, {{0, false, {0x89674523u, 0x000000ABu}}});
    want.erase(want.begin(), want.begin() + 4);
    // Second word: bits 36-43 of the source, 0xAB then zeros (stored bytes AB 00 00 00).
    EXPECT_EQ(want, out);
}

// The source's 40 bits occupy two words and the reader counts in words, so 64 bits are copied and
// the last 24 are reported. Nothing is flushed, as the return value is what matters here.
TEST(BitStringTest, CopyReportsWhatTheSourceLacks) {
    Bytes src = serial(40, {{0, false, {le(1), le(2)}}});
    written([&](OutputBitString& w) {
        UTBufIStream in(src.data(), src.size());
        InputBitString r(in);
        EXPECT_EQ(24u, w.CopyIBS(r, 64 + 24));
    });
}

// 33 bits need two words at 8 bytes each plus the 4-byte count, hence 20; an empty string is the
// count alone.
TEST(BitStringTest, HelpersBuildWords) {
    EXPECT_EQ(20u, bitstring_max_serialization_length(33));
    EXPECT_EQ(4u, bitstring_max_serialization_length(0));
    uint64_t src = 0xA000000000000000ull;
    uint32_t pos = 0;
    // Three bits 101 land at the top of the word, and the limit of 3 stops the loop before 32 bits
    // are taken.
    EXPECT_EQ(0xA0000000u, readu32_u64(src, pos, 3));
    EXPECT_EQ(3u, pos);

    struct Case {
        const char* text;
        uint32_t limit, error, word, result;
    } texts[] = {{"101", 32, 0, 0xA0000000u, 1},
                 {"1x1", 32, 1, 0x80000000u, 0},
                 {"", 32, 1, 0, 0},
                 {"11", 1, 0, 0x80000000u, 1}};
    // In the last case a limit of 1 takes the first of two characters, so the second leaves no
    // trace in the word.
    for (const Case& c : texts) {
        UTBufIStream in(c.text, std::strlen(c.text));
        uint32_t error = 0, word = 0, p = 0;
        EXPECT_EQ(c.result, readu32_str(in, error, word, p, c.limit)) << c.text;
        EXPECT_EQ(c.error, error) << c.text;
        // On an error the word may hold the bits read before the bad character, so it is compared
        // for the good cases alone.
        if (!c.error) {
            EXPECT_EQ(c.word, word) << c.text;
        }
    }

    const uint8_t bin[] = {0xFF, 0xFF, 0xFF};
    UTBufIStream in(bin, sizeof bin);
    uint32_t error = 0, p = 0;
    // Twelve bits need two bytes: the first is kept whole and the second is cut to F0, although
    // the stream holds a third byte.
    uint32_t w = readword_bin(in, error, p, 12);
    EXPECT_EQ(0u, error);
    EXPECT_EQ(12u, p);
    EXPECT_EQ(le(0x0000F0FFu), w);
    // pos has reached the limit, so the helper reports an error even though a byte is still
    // unread.
    EXPECT_EQ(0u, readword_bin(in, error, p, 12));
    EXPECT_EQ(1u, error);
}

}  // namespace
