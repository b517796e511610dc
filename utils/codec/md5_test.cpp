/*
 * Checks the digest code against known digests and against literal_md5, a second implementation
 * that shares no macros or constant table with it. The known texts go through both, which also
 * vouches for the plain version that the length and split test relies on. The last test reads the
 * context's fields directly, because a wrong carry between the two count words would show in a
 * digest only after 2^32 bits, or 512 MiB, of input.
 */
#include "utils/codec/md5.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Hashes in a single append, so n must fit in an int.
std::string md5_of(const void* data, size_t n) {
    md5_state_s st;
    md5_init(&st);
    md5_append(&st, static_cast<const unsigned char*>(data), static_cast<int>(n));
    unsigned char digest[16];
    md5_finish(&st, digest);
    return hex(digest, 16);
}

// A deliberately plain MD5, written from the algorithm's description: the constants come from
// the sine function, the message is padded as a whole and processed word by word.
std::string literal_md5(const unsigned char* data, size_t n) {
    // Entry i is the whole part of |sin(i + 1)| * 2^32, with the angle in radians. For i = 0 that
    // is 0.84147... * 2^32, or 0xd76aa478, the first constant of the fast version.
    uint32_t t[64];
    for (int i = 0; i < 64; ++i)
        t[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    // One row for each round; the column is the step number modulo 4.
    static const int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    std::vector<unsigned char> m(data, data + n);
    // The 0x80 byte is added even when the length already fits. With n = 55 it brings the size to
    // 56 and no zeros follow; with n = 56 the zeros run on to 120, which costs another block.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    uint64_t bits = static_cast<uint64_t>(n) * 8;
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = m[off + 4 * i] | (m[off + 4 * i + 1] << 8) | (m[off + 4 * i + 2] << 16) |
                   (static_cast<uint32_t>(m[off + 4 * i + 3]) << 24);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        // The word index k is calculated rather than listed: step 16 gives (5 * 16 + 1) % 16 = 1,
        // step 32 gives 101 % 16 = 5, and step 48 gives 336 % 16 = 0.
        for (int i = 0; i < 64; ++i) {
            int round = i / 16;
            uint32_t f;
            int k;
            if (round == 0)
                f = (b & c) | (~b & d), k = i;
            else if (round == 1)
                f = (b & d) | (c & ~d), k = (5 * i + 1) % 16;
            else if (round == 2)
                f = b ^ c ^ d, k = (3 * i + 5) % 16;
            else
                f = c ^ (b | ~d), k = (7 * i) % 16;
            // Unsigned addition wraps modulo 2^32, as the algorithm requires.
            uint32_t sum = a + f + x[k] + t[i];
            int s = shifts[round][i % 4];
            // Every shift lies between 4 and 23, so 32 - s never reaches 32, where the right shift
            // would be undefined.
            uint32_t next = b + ((sum << s) | (sum >> (32 - s)));
            // Here the values move, not the names. Each variable is copied before it is
            // overwritten, and next was computed while b still held its old value.
            a = d;
            d = c;
            c = b;
            b = next;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    }
    unsigned char out[16];
    // Low byte first within each word: out[5] is h[1] >> 8.
    for (int i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(h[i / 4] >> (8 * (i % 4)));
    return hex(out, 16);
}

TEST(Md5, TestSuiteDigests) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(md5_of(c.text, strlen(c.text)), c.digest);
        EXPECT_EQ(literal_md5(reinterpret_cast<const unsigned char*>(c.text), strlen(c.text)), c.digest);
    }
    // A million bytes are exactly 15625 blocks, so the single append leaves nothing buffered and
    // the padding forms a block of its own.
    std::string million(1000000, 'a');
    EXPECT_EQ(md5_of(million.data(), million.size()), "7707d6ae4e027c70eea2a935c2296f21");
}

// Every length across several padding boundaries (55, 56, 63, 64, 65, ...), against the plain
// version; and the same input fed in uneven chunks, byte by byte, or with empty and negative
// appends in between, gives the same digest.
TEST(Md5, AnyLengthAndAnySplitMatchThePlainVersion) {
    std::mt19937 gen(7);
    std::vector<unsigned char> data(300);
    for (auto& b : data) b = static_cast<unsigned char>(gen());
    for (size_t n = 0; n <= data.size(); ++n) {
        std::string want = literal_md5(data.data(), n);
        ASSERT_EQ(md5_of(data.data(), n), want) << n;

        md5_state_s st;
        md5_init(&st);
        // Single bytes always go through the buffer, so whole blocks are never compressed directly
        // from data here.
        for (size_t i = 0; i < n; ++i) md5_append(&st, &data[i], 1);
        unsigned char digest[16];
        md5_finish(&st, digest);
        ASSERT_EQ(hex(digest, 16), want) << "byte by byte, " << n;

        // The finished context has padding in its count and state, so it must be initialised
        // again.
        md5_init(&st);
        size_t pos = 0;
        while (pos < n) {
            // Chunks run from 0 to 89 bytes. A 0 leaves pos where it is and tests an empty append,
            // while 64 or more can reach the direct block path.
            size_t chunk = std::min<size_t>(n - pos, gen() % 90);
            md5_append(&st, data.data() + pos, static_cast<int>(chunk));
            md5_append(&st, data.data(), -1);
            pos += chunk;
        }
        md5_finish(&st, digest);
        ASSERT_EQ(hex(digest, 16), want) << "chunks, " << n;
    }
}

TEST(Md5, BitCountIsKeptLowWordFirstAndWraps) {
    md5_state_s st;
    md5_init(&st);
    unsigned char bytes[70] = {};
    // 70 bytes are 560 bits: one block is compressed and 6 bytes stay at the start of the buffer.
    md5_append(&st, bytes, 70);
    EXPECT_EQ(st.count[0], 560u);
    EXPECT_EQ(st.count[1], 0u);
    EXPECT_EQ(memcmp(st.buffer, bytes, 6), 0);

    md5_init(&st);
    st.count[0] = 0xFFFFFFF8u;  // one byte short of 2^64 bits
    st.count[1] = 0xFFFFFFFFu;
    // Adding 16 bits to 2^64 - 8 leaves 8, with the carry out of the high word dropped.
    md5_append(&st, bytes, 2);
    EXPECT_EQ(st.count[0], 8u);
    EXPECT_EQ(st.count[1], 0u);

    md5_init(&st);
    md5_append(&st, bytes, 0);
    md5_append(&st, bytes, -100);
    EXPECT_EQ(st.count[0], 0u);
    EXPECT_EQ(st.count[1], 0u);
}

}  // namespace
