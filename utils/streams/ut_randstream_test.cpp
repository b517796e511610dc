/*
 * Checks the generator against known MT19937 outputs and the stream against device files made for
 * the purpose. The fixture points the process-wide device path at a written file to exercise the
 * device branch, or at a path where nothing exists to force the generator. Frozen clocks make the
 * fallback seed depend on the counter alone. Both settings outlast a test, so TearDown has to put
 * them back.
 */
#include "utils/streams/ut_randstream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/heap_fault.h"
#include "utils/time/ut_clock.h"

namespace {

TEST(MTRand, PublishedOutputs) {
    // The reference generator's published values.
    MTRand single(5489);
    EXPECT_EQ(single.rand_int(), 3499211612u);
    // Drops outputs 2 to 9999. A block holds 624 words, so this passes through more than a dozen
    // reloads.
    for (int i = 2; i < 10000; ++i) single.rand_int();
    EXPECT_EQ(single.rand_int(), 4123659995u);  // the 10000th, across many reloads

    const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
    MTRand array(1);
    array.seed(key, 4);
    for (uint32_t want : {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u})
        EXPECT_EQ(array.rand_int(), want);
}

// Holds the files a test writes and undoes the process-wide settings after it, so that tests do
// not affect one another.
class RandomDevice : public ::testing::Test {
  protected:
    void TearDown() override {
        crypto_rand_set_device(nullptr);
        ut_set_clock_source(nullptr);
        for (const auto& p : files_) std::remove(p.c_str());
    }
    std::string file(const std::string& bytes) {
        // The process id keeps parallel runs apart, and the count of files so far keeps the files
        // of one test apart.
        std::string path = ::testing::TempDir() + "kx_rand_" + std::to_string(getpid()) + "_" +
                           std::to_string(files_.size());
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    std::string missing() { return ::testing::TempDir() + "kx_rand_missing_" + std::to_string(getpid()); }

    std::vector<std::string> files_;
};

TEST_F(RandomDevice, ReadsTheDeviceWhenItOpens) {
    std::string bytes = "0123456789abcdefXYZ";
    // The file holds 19 bytes, so a read of 16 leaves 3 for the next one.
    std::string path = file(bytes);
    crypto_rand_set_device(path.c_str());
    {
        CryptoRandIStream s;
        EXPECT_EQ(s.generator, nullptr);
        unsigned char buf[16];
        ASSERT_EQ(s.get(buf, 16), 16u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), bytes.substr(0, 16));
        // A device that ends ends the stream.
        EXPECT_EQ(s.get(buf, 16), 3u);
        EXPECT_EQ(s.get(buf, 16), 0u);
        EXPECT_TRUE(s.eof);
    }
    crypto_rand_set_device(nullptr);
    CryptoRandIStream real;
    EXPECT_EQ(real.generator, nullptr);
    unsigned char a[32], b[32];
    ASSERT_EQ(real.get(a, 32), 32u);
    ASSERT_EQ(real.get(b, 32), 32u);
    // Two reads of 32 bytes from a working random device match with a chance of 1 in 2^256.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

TEST_F(RandomDevice, GeneratorOutputsGoOutLowByteFirst) {
    std::string path = missing();
    crypto_rand_set_device(path.c_str());
    CryptoRandIStream s;
    ASSERT_NE(s.generator, nullptr);
    // Covers whole groups, a lone part group, and both together. 4099 bytes take 1024 full outputs
    // and one part, enough to cross a reload.
    for (uint64_t n : {uint64_t{6}, uint64_t{0}, uint64_t{4}, uint64_t{1}, uint64_t{3}, uint64_t{4099}}) {
        // The copy takes over the words and the position, so it foretells the stream's outputs
        // without advancing the stream's own generator.
        MTRand copy = *s.generator;
        // One byte more than requested, holding a marker that shows any write past n.
        std::vector<unsigned char> buf(n + 1, 0xee);
        EXPECT_EQ(s.get(buf.data(), n), n);
        for (uint64_t i = 0; i < n; i += 4) {
            uint32_t r = copy.rand_int();
            for (uint64_t k = i; k < n && k < i + 4; ++k, r >>= 8)
                ASSERT_EQ(buf[k], r & 0xff) << "n " << n << " at " << k;
        }
        EXPECT_EQ(buf[n], 0xee);
        // Exactly one output per started group of 4 was used.
        EXPECT_EQ(copy.rand_int(), MTRand(*s.generator).rand_int()) << "n " << n;
    }
    EXPECT_FALSE(s.eof);
    // The first output for 5489 is 3499211612, or 0xd091bb5c, which goes out as 5c, bb, 91, d0.
    s.generator->seed(5489);
    unsigned char first[4];
    ASSERT_EQ(s.get(first, 4), 4u);
    EXPECT_EQ(std::vector<unsigned char>(first, first + 4),
              (std::vector<unsigned char>{0x5c, 0xbb, 0x91, 0xd0}));
}

int64_t frozen_time_us() {
    return 1700000000123456;
}
int64_t frozen_ticks() {
    return 1000;
}
int64_t frozen_rate() {
    return 100;
}

TEST_F(RandomDevice, FallbackSeedsDifferWithinOneClockTick) {
    const UTClockSource frozen{frozen_time_us, frozen_ticks, frozen_rate};
    // With time and ticks fixed, both generators hash the same clock values; only the seed counter
    // can tell them apart.
    ut_set_clock_source(&frozen);
    std::string path = missing();
    crypto_rand_set_device(path.c_str());
    CryptoRandIStream a, b;
    ASSERT_NE(a.generator, nullptr);
    ASSERT_NE(b.generator, nullptr);
    unsigned char x[16], y[16];
    ASSERT_EQ(a.get(x, 16), 16u);
    ASSERT_EQ(b.get(y, 16), 16u);
    EXPECT_NE(std::string(reinterpret_cast<char*>(x), 16), std::string(reinterpret_cast<char*>(y), 16));
}

TEST_F(RandomDevice, SeedReadsWholeKeyFromTheDeviceOrFallsBack) {
    // 624 words from the device seed by array; fewer fall back to the clocks.
    std::string words(MTRand::kWords * 4, '\0');
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<char>(i * 7 + 3);
    std::vector<uint32_t> key(MTRand::kWords);
    std::memcpy(key.data(), words.data(), words.size());
    MTRand want(1);
    want.seed(key.data(), MTRand::kWords);

    std::string whole = file(words);
    crypto_rand_set_device(whole.c_str());
    MTRand from_device;
    // 700 outputs go past the first 624, so the state after a reload is compared too.
    for (int i = 0; i < 700; ++i) ASSERT_EQ(from_device.rand_int(), want.rand_int());

    const UTClockSource frozen{frozen_time_us, frozen_ticks, frozen_rate};
    ut_set_clock_source(&frozen);
    // One byte short leaves 623 whole words, which must count as no key at all.
    std::string shorter = file(words.substr(0, words.size() - 1));
    crypto_rand_set_device(shorter.c_str());
    MTRand first, second;
    MTRand again(1);
    again.seed(key.data(), MTRand::kWords);
    uint32_t f = first.rand_int();
    // A match here would mean that the incomplete key had been used after all.
    EXPECT_NE(f, again.rand_int());
    EXPECT_NE(f, second.rand_int());
}

TEST_F(RandomDevice, NoMemoryForTheGeneratorEndsTheStream) {
    std::string path = missing();
    crypto_rand_set_device(path.c_str());
    testkit::FatalCapture fatal;
    testkit::HeapFault fault;
    // The device does not open and the generator cannot be allocated, so the stream has no source.
    // It must report that through eof on the first read, not crash on a null generator.
    CryptoRandIStream s;
    EXPECT_EQ(s.generator, nullptr);
    unsigned char buf[8];
    EXPECT_EQ(s.get(buf, 8), 0u);
    EXPECT_TRUE(s.eof);
}

}  // namespace
