#include "utils/codec/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Straight from the definition: per byte, eight shifts with the polynomial fed back, then the
// byte into the low eight bits; the result is inverted.
uint32_t bitwise_crc(const unsigned char* data, size_t n, uint32_t reg) {
    for (size_t i = 0; i < n; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            bool out = (reg & 0x80000000u) != 0;
            reg <<= 1;
            if (out) reg ^= 0x04C11DB7u;
        }
        reg ^= data[i];
    }
    return ~reg;
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

TEST(Crc32, CheckValues) {
    struct Case {
        const char* text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xB995A485u},
        {"abc", 0x48FAE09Cu},
    };
    EXPECT_EQ(InitCRC32(), 0xFFFFFFFFu);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = reinterpret_cast<const unsigned char*>(c.text);
        unsigned n = static_cast<unsigned>(strlen(c.text));
        EXPECT_EQ(CRC32(p, n, InitCRC32()), c.crc);
        EXPECT_EQ(CRC32Portable(p, n, InitCRC32()), c.crc);
        EXPECT_EQ(bitwise_crc(p, n, InitCRC32()), c.crc);
    }
}

// Every length around the block sizes of the fast paths, from unaligned starts and with
// arbitrary start values: the dispatching entry, the table code and the bit-by-bit
// definition must agree.
TEST(Crc32, FastPathsMatchTheBitwiseDefinition) {
    auto buf = random_bytes(4096 + 128, 1);
    std::mt19937 gen(2);
    for (size_t start = 0; start < 16; ++start) {
        for (size_t n = 0; n <= 600; ++n) {
            uint32_t init = (n % 3 == 0) ? InitCRC32() : static_cast<uint32_t>(gen());
            const unsigned char* p = buf.data() + start;
            uint32_t want = bitwise_crc(p, n, init);
            ASSERT_EQ(CRC32(p, static_cast<unsigned>(n), init), want) << "start " << start << " n " << n;
            ASSERT_EQ(CRC32Portable(p, static_cast<unsigned>(n), init), want)
                << "start " << start << " n " << n;
        }
    }
    for (size_t n : {1023u, 1024u, 1025u, 4096u, 4096u + 63u}) {
        uint32_t init = static_cast<uint32_t>(gen());
        const unsigned char* p = buf.data() + (n & 7);
        EXPECT_EQ(CRC32(p, static_cast<unsigned>(n), init), bitwise_crc(p, n, init)) << n;
    }
}

TEST(Crc32, LargeRandomBuffersAgree) {
    for (uint32_t seed = 10; seed < 14; ++seed) {
        size_t n = (1u << 20) + seed * 37;
        auto buf = random_bytes(n, seed);
        uint32_t want = bitwise_crc(buf.data(), n, InitCRC32());
        EXPECT_EQ(CRC32(buf.data(), static_cast<unsigned>(n), InitCRC32()), want);
        EXPECT_EQ(CRC32Portable(buf.data(), static_cast<unsigned>(n), InitCRC32()), want);
    }
}

// Passing the inverse of a result continues the register over further bytes, wherever the
// split falls (including inside the fast paths' blocks).
TEST(Crc32, ContinuationEqualsOneCall) {
    auto buf = random_bytes(1000, 3);
    uint32_t whole = CRC32(buf.data(), 1000, InitCRC32());
    for (unsigned split : {0u, 1u, 15u, 16u, 63u, 64u, 127u, 128u, 129u, 500u, 999u, 1000u}) {
        SCOPED_TRACE(split);
        uint32_t first = CRC32(buf.data(), split, InitCRC32());
        EXPECT_EQ(CRC32(buf.data() + split, 1000 - split, ~first), whole);
        EXPECT_EQ(CRC32Portable(buf.data() + split, 1000 - split, ~first), whole);
    }
}

}  // namespace
