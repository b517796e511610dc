/*
 * Checks the SHA-256, SHA-1 and table CRC-32 functions against fixed digests, and against OpenSSL
 * and zlib on seeded pseudo-random data. The tests that matter to both implementations run their
 * body twice through one helper, which flips a shared switch between the processor's extensions
 * and the portable code. Other tests look at what a digest alone can miss: how input is split over
 * updates, length counters beyond 32 bits, blocks filled by the caller, and digests of files.
 * Comparisons are made on hex text, so a failure prints both digests.
 */
#include "security/sha.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/crypto_cpu.h"
#include "security/crypto_test_util.h"

using namespace crypto_test;

// The low-level contexts expose the length counters the tests check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Runs the body once on the processor's extensions (where present) and once on the portable code.
template <typename Body>
void both_paths(Body body) {
    // The switch outlives this call, so the last line turns forcing off again for the tests that
    // follow. A failed ASSERT inside the body returns only from the body, so the other path still
    // runs and the switch is still reset.
    TYCI_ForcePortable(false);
    body("extensions");
    TYCI_ForcePortable(true);
    body("portable");
    TYCI_ForcePortable(false);
}

// Uses the one-shot function, which also makes it the reference for the split-update test.
std::string sha256_hex(const void* data, size_t n) {
    uint8_t out[32];
    UT_SHA256_Hash(out, data, n);
    return hex(out, 32);
}

// Eight digits for each word keep leading zeros: 0x0000abcd gives "0000abcd". Printing the value
// rather than its bytes gives the usual digest text on a host of either byte order. The buffer
// holds the eight digits and the terminator.
std::string words_hex(const uint32_t* w, int n) {
    std::string s;
    char buf[9];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%08x", w[i]);
        s += buf;
    }
    return s;
}

// 56 bytes long. The 0x80 marker and the 8-byte length need 9 more, and 65 bytes do not fit in one
// 64-byte block, so padding spills into a second block.
const char kTwoBlock[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

}  // namespace

// FIPS 180 examples, including the million a's, on both paths.
TEST(SHA256, Fips180Examples) {
    // 1000000 is 15625 blocks of 64 bytes exactly, so the padding forms a block of its own.
    const std::string million(1000000, 'a');
    both_paths([&](const char* path) {
        // With no input, the digest comes from the padding block alone.
        EXPECT_EQ(sha256_hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
            << path;
        EXPECT_EQ(sha256_hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
            << path;
        EXPECT_EQ(sha256_hex(kTwoBlock, std::strlen(kTwoBlock)),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1")
            << path;
        EXPECT_EQ(sha256_hex(million.data(), million.size()),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
            << path;
    });
}

// The text is 56 + 56 + 4 = 116 bytes, so the cuts from 0 to 116 cover an empty first update, an
// empty second one, the block boundary at 64 and each fill level of the buffer.
TEST(SHA256, AnySplitGivesTheSameDigest) {
    const std::string text = std::string(kTwoBlock) + kTwoBlock + "tail";
    const std::string expected = sha256_hex(text.data(), text.size());
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        UT_SHA256_CTX ctx;
        UT_SHA256_Init(&ctx);
        UT_SHA256_Update(&ctx, text.data(), cut);
        UT_SHA256_Update(&ctx, text.data() + cut, text.size() - cut);
        uint8_t out[32];
        UT_SHA256_Final(&ctx, out);
        ASSERT_EQ(hex(out, 32), expected) << cut;
        // The state words are left in digest byte order.
        EXPECT_EQ(std::memcmp(ctx.state, out, 32), 0);
    }
}

// Past 4 GiB the length field needs its high word. The running contexts of both implementations
// are advanced by the same 2^32 bytes without hashing them, then finished.
TEST(SHA256, LengthCountsPastFourGiB) {
    std::vector<uint8_t> block(64, 0x42);
    UT_SHA256_CTX ours;
    UT_SHA256_Init(&ours);
    UT_SHA256_Update(&ours, block.data(), 64);
    SHA256_CTX ref;
    SHA256_Init(&ref);
    SHA256_Update(&ref, block.data(), 64);
    // 2^32 is a multiple of 64, so the buffer position still agrees with the total and only the
    // length field changes. After "abc" the total is 2^32 + 67 bytes.
    ours.total += uint64_t{1} << 32;
    // Nh is the high word of OpenSSL's bit count, and 2^35 / 2^32 = 8.
    ref.Nh += 8;  // 2^35 bits
    UT_SHA256_Update(&ours, "abc", 3);
    SHA256_Update(&ref, "abc", 3);
    uint8_t a[32], b[32];
    UT_SHA256_Final(&ours, a);
    SHA256_Final(b, &ref);
    EXPECT_EQ(hex(a, 32), hex(b, 32));
}

TEST(SHA1, Fips180Examples) {
    const std::string million(1000000, 'a');
    both_paths([&](const char* path) {
        uint32_t out[5];
        // SHAString finds the length from the terminator, while SHABlock below is given it.
        SHAString("abc", out);
        EXPECT_EQ(words_hex(out, 5), "a9993e364706816aba3e25717850c26c9cd0d89d") << path;
        SHAString("", out);
        EXPECT_EQ(words_hex(out, 5), "da39a3ee5e6b4b0d3255bfef95601890afd80709") << path;
        SHABlock(kTwoBlock, std::strlen(kTwoBlock), out);
        EXPECT_EQ(words_hex(out, 5), "84983e441c3bd26ebaae4aa1f95129e5e54670f1") << path;
        SHABlock(million.data(), million.size(), out);
        EXPECT_EQ(words_hex(out, 5), "34aa973cd4c4daa4f61eeb2bdbad27316534016f") << path;
    });
}

// Two updates of 64 and 3 bytes give the digest of the 67 bytes; so does any other split.
TEST(SHA1, UpdatesJoin) {
    std::string text(67, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    uint32_t whole[5];
    SHABlock(text.data(), text.size(), whole);
    // A first update of 64 leaves the buffer empty, 3 and 30 leave a part block that the second
    // update must complete, and 65 compresses one block and keeps a single byte.
    for (int cut : {64, 3, 30, 65}) {
        SHA_CTX_ORVIX ctx;
        SHAInit(&ctx);
        SHAUpdate(&ctx, text.data(), cut);
        SHAUpdate(&ctx, text.data() + cut, static_cast<int>(text.size()) - cut);
        SHAFinal(&ctx);
        EXPECT_EQ(words_hex(ctx.digest, 5), words_hex(whole, 5)) << cut;
    }
}

TEST(SHA1, LengthCountsPastFourGiB) {
    std::vector<uint8_t> block(64, 0x17);
    SHA_CTX_ORVIX ours;
    SHAInit(&ours);
    SHAUpdate(&ours, block.data(), 64);
    SHA_CTX ref;
    SHA1_Init(&ref);
    SHA1_Update(&ref, block.data(), 64);
    ours.blocks += 1u << 26;  // 2^32 bytes: the bit count's low word overflows
    // The same 2^32 bytes as above: our counter is in 64-byte blocks, OpenSSL's in bits, so 2^26
    // blocks there match 8 in the high word here.
    ref.Nh += 8;
    SHAUpdate(&ours, "abc", 3);
    SHA1_Update(&ref, "abc", 3);
    SHAFinal(&ours);
    uint8_t b[20];
    SHA1_Final(b, &ref);
    // Our digest is five words and OpenSSL's is 20 bytes in big-endian order; both helpers give
    // the same text for equal digests.
    EXPECT_EQ(words_hex(ours.digest, 5), hex(b, 20));
}

// A block the caller filled by words: "abc" with its 0x80 marker in one word, 24 bits long.
TEST(SHA1, Final2FinishesACallersBlock) {
    SHA_CTX_ORVIX ctx;
    SHAInit(&ctx);
    ctx.data[0] = 0x61626380;
    // Words 1 to 14 must be cleared by SHAFinal2 and word 15 replaced by the length. Filling them
    // with ones makes the digest wrong if any is left as it was.
    for (int i = 1; i < 16; ++i) ctx.data[i] = 0xFFFFFFFF;
    SHAFinal2(&ctx, 1, 24);
    EXPECT_EQ(words_hex(ctx.digest, 5), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA, MatchOpenSSLOnRandomInput) {
    // The fixed seed makes a failure repeatable. The generator is shared by both runs of the body,
    // so the second path gets different inputs from the first.
    std::mt19937_64 gen(11);
    both_paths([&](const char* path) {
        for (int round = 0; round < 60; ++round) {
            size_t n = gen() % 5000;
            auto data = random_bytes(gen, n);
            // A remainder by zero is undefined, so empty input takes cut 0. Otherwise the cut is
            // below n and the second update has at least one byte.
            size_t cut = n ? gen() % n : 0;
            uint8_t ref[32];
            unsigned len = 0;
            EVP_Digest(data.data(), n, ref, &len, EVP_sha256(), nullptr);
            UT_SHA256_CTX ctx;
            UT_SHA256_Init(&ctx);
            UT_SHA256_Update(&ctx, data.data(), cut);
            UT_SHA256_Update(&ctx, data.data() + cut, n - cut);
            uint8_t out[32];
            UT_SHA256_Final(&ctx, out);
            ASSERT_EQ(hex(out, 32), hex(ref, 32)) << path << " " << n;

            // The 32-byte buffer is reused; SHA-1 fills only its first 20 bytes, hence the 20 in
            // the comparison.
            EVP_Digest(data.data(), n, ref, &len, EVP_sha1(), nullptr);
            SHA_CTX_ORVIX c1;
            SHAInit(&c1);
            SHAUpdate(&c1, data.data(), static_cast<int>(cut));
            SHAUpdate(&c1, data.data() + cut, static_cast<int>(n - cut));
            SHAFinal(&c1);
            ASSERT_EQ(words_hex(c1.digest, 5), hex(ref, 20)) << path << " " << n;
        }
    });
}

TEST(SHA1, FileDigests) {
    // An array rather than a pointer to a literal, because mkstemp writes the chosen name over the
    // X's.
    char path[] = "/tmp/kx_sha_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::mt19937_64 gen(3);
    // The second part with the four date bytes is 6398 + 4 = 6402 bytes, two more than 6400.
    auto contents = random_bytes(gen, 6400 + 6398);  // a whole piece, then one that the date overfills
    ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    uint32_t expected[5], out[5];
    SHABlock(contents.data(), contents.size(), expected);
    EXPECT_EQ(SHAFile(path, out), 0);
    EXPECT_EQ(words_hex(out, 5), words_hex(expected, 5));
    auto dated = contents;
    // The date 0x12345678 in big-endian order, added by hand to build the expected input.
    for (uint8_t b : {0x12, 0x34, 0x56, 0x78}) dated.push_back(b);
    SHABlock(dated.data(), dated.size(), expected);
    EXPECT_EQ(SHAFileDate(path, 0x12345678u, out), 0);
    EXPECT_EQ(words_hex(out, 5), words_hex(expected, 5));
    // Hashing needs no write access.
    chmod(path, 0400);
    // Mode 0400 lets the owner read but not write, so opening the file for writing would fail here
    // unless the tests run as root.
    EXPECT_EQ(SHAFile(path, out), 0);
    unlink(path);
    // Once the file is gone, both forms must report 1.
    EXPECT_EQ(SHAFile(path, out), 1);
    EXPECT_EQ(SHAFileDate(path, 1, out), 1);
}

TEST(CRC32Table, KnownValueAndEmptyInput) {
    // The caller does both inversions: all ones going in, and the complement of what comes back.
    EXPECT_EQ(~ECrc32Block(0xFFFFFFFFu, "abc", 3), 0x352441C2u);
    EXPECT_EQ(ECrc32Block(0x12345678u, "", 0), 0x12345678u);
}

// zlib's crc32 is the same function with the inversions: every length and alignment across the
// table, four-lane and wide-register paths, and a chained start value.
TEST(CRC32Table, MatchesZlib) {
    std::mt19937_64 gen(5);
    // The 64 spare bytes keep the largest length at offset 7, and the random offsets up to 63,
    // inside the buffer.
    auto data = random_bytes(gen, (1 << 20) + 64);
    both_paths([&](const char* path) {
        for (size_t n :
             {size_t{0}, size_t{1}, size_t{15}, size_t{63}, size_t{64}, size_t{127}, size_t{128}, size_t{255},
              size_t{256}, size_t{511}, size_t{512}, size_t{1000}, size_t{4096}, size_t{1} << 20}) {
            // Offsets 1 and 7 start the data away from the alignment of the buffer.
            for (size_t offset : {0, 1, 7}) {
                uint32_t ours = ~ECrc32Block(0xFFFFFFFFu, data.data() + offset, n);
                uint32_t ref = static_cast<uint32_t>(crc32(0, data.data() + offset, static_cast<uInt>(n)));
                ASSERT_EQ(ours, ref) << path << " n=" << n << " offset=" << offset;
            }
        }
        for (int round = 0; round < 200; ++round) {
            size_t n = gen() % 3000, offset = gen() % 64;
            uint32_t start = static_cast<uint32_t>(gen());
            // zlib takes and returns inverted values, so its start value is complemented for ours.
            // A zlib start of 0 corresponds to 0xFFFFFFFF here.
            uint32_t ours = ~ECrc32Block(~start, data.data() + offset, n);
            uint32_t ref = static_cast<uint32_t>(crc32(start, data.data() + offset, static_cast<uInt>(n)));
            ASSERT_EQ(ours, ref) << path << " n=" << n;
        }
    });
}

#pragma GCC diagnostic pop
