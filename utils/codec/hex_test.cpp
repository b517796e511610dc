/*
 * Pins the hex conversions and the mask bit test to hand-worked cases, then compares
 * IsCapabilityBitSet with plain_capability, a slower second decoding, on 3000 random masks. The
 * table cases run through both decoders, so the reference is itself checked against known answers.
 * The capability helper copies the text into a vector of exactly its size, so the tested code gets
 * no terminator after the last digit. The generator has a fixed seed, which makes a failing round
 * repeatable.
 */
#include "utils/codec/hex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(Hex, BinaryToHexIsUpperCaseWithoutTerminator) {
    const unsigned char in[] = {0x00, 0x0a, 0xff, 0x5c, 0x9b};
    char out[11];
    // The filler makes a stray terminator visible: five bytes give ten digits, so out[10] must
    // still be '#'.
    memset(out, '#', sizeof out);
    binarytohex(in, out, 5);
    EXPECT_EQ(std::string(out, 11), "000AFF5C9B#");
    // With a count of 0 nothing may be written, so out[0] keeps the '0' from the call before.
    binarytohex(in, out, 0);
    EXPECT_EQ(out[0], '0');
}

TEST(Hex, HexToBinary) {
    struct Case {
        const char* in;
        bool ok;
        std::vector<unsigned char> bytes;  // checked when ok
    };
    const Case cases[] = {
        {"", true, {}},
        {"0aFF", true, {0x0a, 0xff}},
        {"00fFa9", true, {0x00, 0xff, 0xa9}},
        {"0g", false, {}},
        {"g0", false, {}},
        {"12 3", false, {}},
        {"abc", false, {}},  // odd count: the lone digit makes no byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        size_t digits = strlen(c.in);
        // The spare byte is a guard: "0aFF" has 4 digits, so out holds 3 bytes and out[2] must
        // stay 0xee. It also gives the empty text a valid out[0] to check.
        std::vector<unsigned char> out(digits / 2 + 1, 0xee);
        EXPECT_EQ(hextobinary(c.in, out.data(), digits), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + digits / 2), c.bytes);
            EXPECT_EQ(out[digits / 2], 0xee) << "wrote past digits / 2 bytes";
        }
    }
    // Only `digits` characters are read: exactly sized input, no terminator.
    std::vector<char> exact = {'7', 'F'};
    unsigned char byte = 0;
    EXPECT_TRUE(hextobinary(exact.data(), &byte, 2));
    EXPECT_EQ(byte, 0x7f);
}

TEST(Hex, IsHexString) {
    EXPECT_TRUE(ishexstring(""));
    EXPECT_TRUE(ishexstring("0123456789abcdefABCDEF"));
    EXPECT_FALSE(ishexstring("0x1"));
    EXPECT_FALSE(ishexstring("12 "));
    // Where char is signed this byte is a negative value, and it must still be classed as no
    // digit.
    EXPECT_FALSE(ishexstring("\xe0"));
    EXPECT_FALSE(ishexstring(nullptr));
}

// Decodes into a 512-byte buffer exactly as the mask is described, then looks the bit up.
bool plain_capability(const std::string& text, int bit) {
    // Only trailing blanks are dropped. A blank inside, as in "ff ff", stays and ends the decoding
    // like any other non-digit.
    size_t len = text.size();
    while (len > 0 && text[len - 1] == ' ') --len;
    if (len == 0 || bit < 0) return false;
    // Rounding up gives an odd count its one-digit first byte: "801" becomes 0x08 0x01, so bit 11
    // is set and bit 16 lies outside.
    size_t bytes = std::min<size_t>((len + 1) / 2, 512);
    unsigned char buf[512] = {};
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    size_t pos = 0, b = 0;
    if (len % 2 == 1) {
        int d = digit(text[0]);
        if (d >= 0)
            buf[b++] = static_cast<unsigned char>(d), pos = 1;
        else
            b = bytes;  // stop
    }
    for (; b < bytes; ++b, pos += 2) {
        int hi = digit(text[pos]), lo = digit(text[pos + 1]);
        // One bad digit voids its whole pair and all that follows; the zeroed buffer supplies
        // those bytes. "80G1" therefore decodes as 0x80 0x00.
        if (hi < 0 || lo < 0) break;
        buf[b] = static_cast<unsigned char>(hi << 4 | lo);
    }
    // Bits count from the end: bit 15 of "8001" has from_end 1, which selects buf[0] = 0x80 and
    // then its bit 7.
    size_t from_end = static_cast<size_t>(bit) / 8;
    if (from_end >= bytes) return false;
    return (buf[bytes - 1 - from_end] >> (bit % 8)) & 1;
}

bool capability(std::string text, int bit) {
    std::vector<char> exact(text.begin(), text.end());  // no terminator to lean on
    return IsCapabilityBitSet(exact.data(), exact.size(), bit);
}

TEST(Hex, CapabilityBits) {
    struct Case {
        const char* text;
        int bit;
        bool set;
    };
    const Case cases[] = {
        {"8001  ", 0, true}, {"8001  ", 15, true}, {"8001  ", 1, false}, {"8001  ", 16, false},
        {"801", 0, true},    {"801", 11, true},    {"801", 15, false},   {"801", 16, false},
        {"80G1", 0, false},  {"80G1", 15, true},   {"G001", 0, false},   {"8G01", 15, false},
        {"", 0, false},      {"   ", 0, false},    {"ff", -1, false},    {"ff", 7, true},
        {"ff ff", 0, false}, {"ff ff", 15, false}, {"aB", 1, true},      {"aB", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" bit " << c.bit);
        EXPECT_EQ(capability(c.text, c.bit), c.set);
        EXPECT_EQ(plain_capability(c.text, c.bit), c.set);
    }
    // Only the given length counts.
    char text[] = "8001FFFF";
    // Were the whole array read, bit 16 would be the lowest bit of 0x8001 and so be set; with
    // length 4 it is past the number.
    EXPECT_TRUE(IsCapabilityBitSet(text, 4, 15));
    EXPECT_FALSE(IsCapabilityBitSet(text, 4, 16));
    // At most 512 bytes are read: here bit 0 is the lowest bit of the 1024th digit.
    std::string longer = std::string(1023, '0') + "1" + "FE";
    // The text has 1026 digits, so the cap drops "FE"; if it were read, bit 0 would come from 0xFE
    // and be clear. Bit 4096 is the first one past 512 bytes.
    EXPECT_TRUE(capability(longer, 0));
    EXPECT_FALSE(capability(longer, 4096));
}

TEST(Hex, CapabilityBitsMatchThePlainDecoding) {
    std::mt19937 gen(9);
    const char alphabet[] = "0123456789abcdefABCDEF";
    for (int round = 0; round < 3000; ++round) {
        // Every hundredth round may reach 1099 digits, beyond the 1024 that are read; the others
        // stay below 12.
        size_t len = gen() % (round % 100 == 0 ? 1100 : 12);
        std::string text;
        for (size_t i = 0; i < len; ++i) text += alphabet[gen() % 22];
        if (!text.empty() && gen() % 4 == 0) text[gen() % text.size()] = "xG-"[gen() % 3];
        text.append(gen() % 3, ' ');
        // The range runs from -2 to len * 4 + 7, so negative bits and bits past the number are
        // drawn too.
        int bit = static_cast<int>(gen() % (len * 4 + 10)) - 2;
        ASSERT_EQ(capability(text, bit), plain_capability(text, bit)) << '"' << text << "\" bit " << bit;
    }
}

}  // namespace
