/*
 * Sends data through EncryptOStream and DecryptIStream and checks stored sizes, the count or pad
 * bytes at the end, and how failures are reported. The fixture's write and read build a matching
 * pair of streams from one Form, so a test changes a setting once and passes the same Form to both
 * sides. A null iv gives the chunked form with a text key; a set iv gives the chained form with
 * raw key bytes. Init has to succeed before a stream moves data. The damage tests alter stored
 * bytes and expect the reader to flag the failure.
 */
#include "security/crypt_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/crypto_root.h"
#include "testkit/failing_stream.h"
#include "utils/streams/ut_memstream.h"

using testkit::CryptoRoot;
using testkit::FailingOStream;

namespace {

using Bytes = std::vector<unsigned char>;

// Passed with sizeof kKey - 1 so that the terminating null is not part of the key.
const char kKey[] = "unload key text";
const uint8_t kRawKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const uint8_t kIV[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on. As 7 is odd, the run repeats only after 256
// bytes, so within that span a lost or swapped block changes the result.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

Bytes as_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The stream's settings: the chunked form unless iv is given.
struct Form {
    uint16_t chunk = 16;
    const uint8_t* iv = nullptr;
    CryptStream::_padType pad = CryptStream::PAD_COUNT;
    const char* algorithm = "AES";
    // The writer takes the algorithm by name and the reader by this number, so both must mean the
    // same cipher for a round trip.
    uint8_t id = 2;
};

class CryptStreamTest : public ::testing::Test {
  protected:
    DBTYCIEnvironment& env() { return root_.env(); }

    Bytes write(const Bytes& data, const Form& f = {}, const void* key = kKey,
                size_t key_length = sizeof kKey - 1) {
        FailingOStream out;
        {
            // The cast of the key picks the constructor: uint8_t with an IV for the chained form,
            // char with a chunk size for the chunked one. The inner scope destroys the writer
            // before out is read, so the returned bytes are those left after its destructor ran.
            std::unique_ptr<EncryptOStream> s(
                f.iv ? new EncryptOStream(out, env(), f.algorithm, static_cast<const uint8_t*>(key),
                                          key_length, f.iv, 16, f.pad)
                     : new EncryptOStream(out, env(), f.algorithm, static_cast<const char*>(key), key_length,
                                          7, f.chunk));
            DBTYCIError error;
            EXPECT_EQ(s->Init(&error), 1) << error.code();
            EXPECT_EQ(s->put_all(data.data(), data.size()), data.size());
            EXPECT_TRUE(s->finish());
        }
        return as_bytes(out.data());
    }

    // What the reader gives, and whether it failed.
    Bytes read(const Bytes& stored, bool* failed, const Form& f = {}, const void* key = kKey,
               size_t key_length = sizeof kKey - 1) {
        UTBufIStream in(stored.data(), stored.size());
        std::unique_ptr<DecryptIStream> s(
            f.iv
                ? new DecryptIStream(in, env(), f.id, static_cast<const uint8_t*>(key), key_length, f.iv, 16,
                                     f.pad)
                : new DecryptIStream(in, env(), f.id, static_cast<const char*>(key), key_length, 7, f.chunk));
        DBTYCIError error;
        EXPECT_EQ(s->Init(&error), 1) << error.code();
        Bytes got;
        // Seven divides neither the block nor the chunk size, so reads straddle their borders. The
        // loop ends at the first get that gives 0, which happens at the end of the data and after
        // a failure alike; hence the separate failed flag.
        unsigned char buf[7];
        while (uint64_t n = s->get(buf, sizeof buf)) got.insert(got.end(), buf, buf + n);
        *failed = s->failed();
        // The damage tests read through here too, so eof must be set after a failure as well.
        EXPECT_TRUE(s->eof);
        return got;
    }

    // GoogleTest builds a new fixture object for each test, so no test sees another's environment.
    CryptoRoot root_;
};

// ---- The chunked form ------------------------------------------------------------------------------

TEST_F(CryptStreamTest, ChunkedLayoutAndRoundTrip) {
    // Stored size is the length rounded up to whole chunks plus a two-byte count of the bytes used
    // in the last chunk. 17 bytes in chunks of 16 take 32 + 2 = 34 with count 1; 1000 in chunks of
    // 64 take 1024 + 2 with count 1000 - 960 = 40. A full last chunk counts 16, not 0, and empty
    // data stores nothing, not even the count.
    struct Case {
        size_t length;
        uint16_t chunk;
        size_t stored;
        unsigned count;
    } cases[] = {
        {10, 16, 18, 10},     {32, 16, 34, 16},         {0, 16, 0, 0}, {1, 16, 18, 1}, {17, 16, 34, 1},
        {1000, 64, 1026, 40}, {4096, 4096, 4098, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Form f;
        f.chunk = c.chunk;
        Bytes data = pattern(c.length);
        Bytes stored = write(data, f);
        ASSERT_EQ(stored.size(), c.stored);
        if (c.stored) {
            // The count is stored low byte first.
            EXPECT_EQ(stored[c.stored - 2] | stored[c.stored - 1] << 8, static_cast<int>(c.count));
            // Encrypted: the data does not show through.
            EXPECT_NE(Bytes(stored.begin(), stored.begin() + std::min<size_t>(c.length, c.chunk)),
                      Bytes(data.begin(), data.begin() + std::min<size_t>(c.length, c.chunk)));
        }
        // Starts as true, so the check below holds only if read really cleared it.
        bool failed = true;
        EXPECT_EQ(read(stored, &failed, f), data);
        EXPECT_FALSE(failed);
    }
}

TEST_F(CryptStreamTest, ChunkSizeMustHoldWholeBlocks) {
    FailingOStream out;
    // A chunk of 24 holds one and a half AES blocks of 16, so Init must refuse it on both sides.
    EncryptOStream w(out, env(), "AES", kKey, sizeof kKey - 1, 0, 24);
    DBTYCIError error;
    EXPECT_EQ(w.Init(&error), 0);
    EXPECT_TRUE(w.failed());
    EXPECT_NE(error.code(), 0u);
    // The zero-length round trip shows that an empty source passes Init, so the refusals below
    // come from the settings and not from the data.
    UTBufIStream in("", 0);
    DecryptIStream r(in, env(), 2, kKey, sizeof kKey - 1, 0, 24);
    EXPECT_EQ(r.Init(&error), 0);
    // An unknown algorithm id makes no reader either.
    DecryptIStream unknown(in, env(), 99, kKey, sizeof kKey - 1, 0, 16);
    EXPECT_EQ(unknown.Init(&error), 0);
    EXPECT_EQ(error.code(), unsigned{TYCI_ERR_ENC_ALGORITHM});
}

// Damage is reported, never read past and never taken for the end of the data.
TEST_F(CryptStreamTest, DamagedChunkedStreamsFail) {
    Bytes good = write(pattern(40));  // three chunks and the count 8
    // Three chunks of 16 make 48, and the count adds 2. Offsets 48 and 49 are therefore the low
    // and high byte of the count.
    ASSERT_EQ(good.size(), 50u);
    struct Case {
        const char* what;
        Bytes stored;
    };
    // Works on a copy, so good stays whole for the cases that follow.
    auto with = [&](size_t at, unsigned char v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    // A sound non-empty stream is 16k + 2 bytes long. The first five cases leave 48, 49, 40, 5 and
    // 51 bytes, none of that shape. The last three keep the 50 bytes and spoil only the count,
    // which must lie between 1 and 16.
    Case cases[] = {
        {"count lost", Bytes(good.begin(), good.end() - 2)},
        {"one count byte", Bytes(good.begin(), good.end() - 1)},
        {"cut inside a chunk", Bytes(good.begin(), good.begin() + 40)},
        {"cut inside the first chunk", Bytes(good.begin(), good.begin() + 5)},
        {"a byte too many",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"count 0", with(48, 0)},
        {"count past the chunk", with(48, 17)},
        {"count of 65535", with(49, 0xff)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool failed = false;
        Bytes got = read(c.stored, &failed);
        EXPECT_TRUE(failed);
        // Chunks that came before the damage may already have been handed out, but never more than
        // the 40 bytes written.
        EXPECT_LE(got.size(), 40u);
    }
}

TEST_F(CryptStreamTest, ChunkedStreamsReadWithTheRSAProviderToo) {
    Bytes data = pattern(300);
    Bytes stored = write(data);  // the built-in provider folds the key
    // A second environment with another provider reads what the fixture's environment wrote, which
    // works only if both derive the same cipher key from the text.
    CryptoRoot other;
    other.install_provider();
    DBTYCIEnvironment& env = other.env();
    UTBufIStream in(stored.data(), stored.size());
    DecryptIStream r(in, env, 2, kKey, sizeof kKey - 1, 7, 16);
    DBTYCIError error;
    ASSERT_EQ(r.Init(&error), 1);
    // Larger than the 300 bytes expected, so surplus output would show up in the size.
    Bytes got(400);
    got.resize(r.get_all(got.data(), got.size()));
    EXPECT_EQ(got, data);
    EXPECT_FALSE(r.failed());
}

// ---- The chained form ------------------------------------------------------------------------------

TEST_F(CryptStreamTest, ChainedPaddingByCount) {
    Form f;
    f.iv = kIV;
    for (size_t length : {0, 5, 16, 33}) {
        SCOPED_TRACE(length);
        Bytes data = pattern(length);
        Bytes stored = write(data, f, kRawKey, sizeof kRawKey);
        // Count padding adds 1 to 16 bytes: 5 becomes 16, 16 becomes 32, and 33 becomes 48. Empty
        // data stays empty.
        EXPECT_EQ(stored.size(), length ? (length / 16 + 1) * 16 : 0);
        bool failed = true;
        EXPECT_EQ(read(stored, &failed, f, kRawKey, sizeof kRawKey), data);
        EXPECT_FALSE(failed);
        // The pad bytes: decrypt the last block with zero padding, which is not removed.
        if (!length) continue;
        Form zero = f;
        zero.pad = CryptStream::PAD_ZERO;
        Bytes plain = read(stored, &failed, zero, kRawKey, sizeof kRawKey);
        // For 33 bytes the pad is 15 bytes of value 15; for 16 bytes it is a whole block of value
        // 16.
        size_t pad = 16 - length % 16;
        EXPECT_EQ(Bytes(plain.end() - pad, plain.end()), Bytes(pad, static_cast<unsigned char>(pad)));
    }
}

TEST_F(CryptStreamTest, ChainedZeroPaddingStays) {
    Form f;
    f.iv = kIV;
    f.pad = CryptStream::PAD_ZERO;
    bool failed = true;
    Bytes got = read(write(pattern(5), f, kRawKey, sizeof kRawKey), &failed, f, kRawKey, sizeof kRawKey);
    Bytes want = pattern(5);
    // The 11 zeros added to the 5 bytes stay, since a reader cannot tell them from data.
    want.resize(16, 0);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(failed);
}

TEST_F(CryptStreamTest, DamagedChainedStreamsFail) {
    Form f;
    f.iv = kIV;
    Form zero = f;
    zero.pad = CryptStream::PAD_ZERO;
    // Writing with PAD_ZERO lets the test choose the plain bytes that the PAD_COUNT reader then
    // checks as padding. 0 and 17 lie outside 1 to 16; uneven ends in 4 and so needs 4, 4, 4, 4,
    // but holds 4, 9, 4, 4.
    Bytes last0 = pattern(16);
    last0[15] = 0;
    Bytes last17 = pattern(16);
    last17[15] = 17;
    Bytes uneven = pattern(16);
    uneven[12] = 4;
    uneven[13] = 9;
    uneven[14] = 4;
    uneven[15] = 4;  // says four pad bytes, but one of them differs
    Bytes good = write(pattern(20), f, kRawKey, sizeof kRawKey);
    // A wrong key has to show through the padding it decrypts to. Key, IV and data are fixed, so
    // the outcome is the same on each run.
    const uint8_t other_key[16] = {9, 9, 9};
    struct Case {
        const char* what;
        Bytes stored;
        const uint8_t* key;
    } cases[] = {
        {"last byte 0", write(last0, zero, kRawKey, sizeof kRawKey), kRawKey},
        {"last byte 17", write(last17, zero, kRawKey, sizeof kRawKey), kRawKey},
        {"pad bytes differ", write(uneven, zero, kRawKey, sizeof kRawKey), kRawKey},
        {"partial block", Bytes(good.begin(), good.end() - 1), kRawKey},
        {"wrong key", good, other_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool failed = false;
        Bytes got = read(c.stored, &failed, f, c.key, 16);
        EXPECT_TRUE(failed);
        // The 20 bytes are stored as 32. The last block must be held back until its padding is
        // checked, so at most the first 16 bytes may come out.
        EXPECT_LE(got.size(), 16u);
    }
}

TEST_F(CryptStreamTest, ChainedNeedsAnIVOfOneBlock) {
    FailingOStream out;
    // The IV length of 8 is half an AES block. After the refused Init the writer must take no data
    // and leave the target empty.
    EncryptOStream w(out, env(), "AES", kRawKey, sizeof kRawKey, kIV, 8, CryptStream::PAD_COUNT);
    DBTYCIError error;
    EXPECT_EQ(w.Init(&error), 0);
    EXPECT_EQ(w.put_all("abc", 3), 0u);
    EXPECT_TRUE(out.data().empty());
}

// ---- Failures while writing ------------------------------------------------------------------------

// A target that stops: the writer stops too and says so; nothing after the failure is written.
TEST_F(CryptStreamTest, WriterStopsWithItsTarget) {
    // The limit of 20 falls inside the second chunk of 16, so the failure comes in the middle of
    // the data.
    FailingOStream out(20);
    {
        // The inner scope runs the writer's destructor before the size is checked, so a late write
        // from there would be caught too.
        EncryptOStream w(out, env(), "AES", kKey, sizeof kKey - 1, 0, 16);
        DBTYCIError error;
        ASSERT_EQ(w.Init(&error), 1);
        Bytes data = pattern(100);
        EXPECT_LT(w.put_all(data.data(), data.size()), 100u);
        EXPECT_TRUE(w.failed());
        EXPECT_FALSE(w.finish());
        EXPECT_EQ(w.put_all("x", 1), 0u);
    }
    EXPECT_LE(out.data().size(), 20u);
}

TEST_F(CryptStreamTest, WriterWithoutInitTakesNothing) {
    FailingOStream out;
    {
        EncryptOStream w(out, env(), "AES", kKey, sizeof kKey - 1, 0, 16);
        EXPECT_EQ(w.put_all("abc", 3), 0u);
    }
    EXPECT_TRUE(out.data().empty());
    // The source has bytes to give, so a get of 0 can only come from the missing Init.
    UTBufIStream in("abcdefghijklmnopqrstuvwxyz", 26);
    DecryptIStream r(in, env(), 2, kKey, sizeof kKey - 1, 0, 16);
    unsigned char b[4];
    EXPECT_EQ(r.get(b, 4), 0u);
    EXPECT_TRUE(r.failed());
}

}  // namespace
