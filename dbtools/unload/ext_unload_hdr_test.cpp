// The data-file header: its bytes, worked out by hand from the layout, and the key check with
// right and wrong keys and algorithms the crypto environment does not offer.
#include "dbtools/unload/ext_unload_hdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "security/tyci_env.h"
#include "testkit/crypto_root.h"
#include "testkit/failing_stream.h"

namespace {

// Two lowercase digits per byte, high half first: 0x25 gives "25". The loop variable is unsigned
// so that bytes from 0x80 up do not become negative indexes.
std::string hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string bytes_of(const ExtUnloadHdr& h) {
    testkit::FailingOStream out;
    EXPECT_TRUE(h.writeToStream(&out));
    return out.data();
}

// The arrays end in a NUL that is not part of the key, hence sizeof kKey - 1, which is 13 bytes.
// The two keys differ in their last letter alone.
const uint8_t kKey[] = "data file key";
const uint8_t kOtherKey[] = "data file kez";

class UnloadHeader : public ::testing::Test {
  protected:
    DBTYCIEnvironment& env() { return root_.env(); }
    testkit::CryptoRoot root_;
};

TEST_F(UnloadHeader, PlainAndCompressedHeadersHaveTheirFixedBytes) {
    // Low byte first: 37 is 0x25, so the length reads 25 00 00 00, and the magic starts with its
    // lowest byte, 07. These 12 bytes and the 25 of each tail make up the 37.
    const std::string length_and_magic =
        "25000000"
        "0730042809060531";
    struct Case {
        const char* name;
        uint8_t compressed, kind;
        const char* tail;  // seed, check block, page size, the three bytes
    } cases[] = {
        {"plain", 0, 0,
         "00000000"
         "00000000000000000000000000000000"
         "0000"
         "000000"},
        {"compressed", 1, kExtUnloadZlib,
         "00000000"
         "00000000000000000000000000000000"
         "0000"
         "010200"},
    };
    for (const Case& c : cases) {
        ExtUnloadHdr h;
        h.header()->compressed = c.compressed;
        h.header()->compression_kind = c.kind;
        EXPECT_EQ(hex(bytes_of(h)), length_and_magic + c.tail) << c.name;
        EXPECT_TRUE(h.isValid()) << c.name;
        EXPECT_FALSE(h.isEncrypted()) << c.name;
    }
}

TEST_F(UnloadHeader, EncryptedHeaderChecksItsKey) {
    ExtUnloadHdr h;
    h.header()->algorithm_id = 2;  // AES-128
    h.header()->page_size = 4096;
    // Four different bytes, so a wrong byte order would show: they must appear as 04 03 02 01.
    h.header()->seed = 0x01020304;
    DBTYCIError error;
    ASSERT_EQ(h.setEncryptionKey(kKey, sizeof kKey - 1, &env(), &error), 1) << error.code();
    const std::string b = bytes_of(h);
    ASSERT_EQ(b.size(), 37u);
    EXPECT_EQ(hex(b.substr(0, 16)),
              "25000000"
              "0730042809060531"
              "04030201");
    // Offset 32 follows length (4), magic (8), seed (4) and check block (16). The page size 4096
    // is 0x1000, written 00 10; then come two zero compression bytes and the algorithm id.
    EXPECT_EQ(hex(b.substr(32)),
              "0010"
              "000002");
    // The block starts out as zeros, so this shows that setEncryptionKey filled it.
    EXPECT_NE(hex(b.substr(16, 16)), std::string(32, '0'));
    EXPECT_TRUE(h.isEncrypted());

    // A reader holds the bytes it read: the right key passes, any other fails.
    an_ext_unload_hdr read;
    memcpy(&read, b.data(), sizeof read);
    // The reader only borrows read, which therefore has to stay in scope as long as the reader
    // does.
    ExtUnloadHdr reader(&read);
    EXPECT_TRUE(reader.verifyEncryptionKey(kKey, sizeof kKey - 1, &env(), &error));
    EXPECT_FALSE(reader.verifyEncryptionKey(kOtherKey, sizeof kOtherKey - 1, &env(), &error));
    // One byte less than the real key, so a key that is merely a prefix must fail too.
    EXPECT_FALSE(reader.verifyEncryptionKey(kKey, sizeof kKey - 2, &env(), &error));

    // The seed takes part: the same key under another seed gives another block.
    ExtUnloadHdr other;
    other.header()->algorithm_id = 2;
    // Only the seed's lowest byte differs from the first header; algorithm and key are the same,
    // so a different block can come only from the seed.
    other.header()->seed = 0x01020305;
    ASSERT_EQ(other.setEncryptionKey(kKey, sizeof kKey - 1, &env(), &error), 1);
    EXPECT_NE(memcmp(other.header()->key_check, read.key_check, 16), 0);
}

TEST_F(UnloadHeader, UnknownAlgorithmIdsFailWithAnError) {
    for (uint8_t id : {uint8_t{1}, uint8_t{99}, uint8_t{255}}) {
        ExtUnloadHdr h;
        h.header()->algorithm_id = id;
        DBTYCIError error;
        // The id is printed as an int because a uint8_t would be streamed as a character.
        EXPECT_EQ(h.setEncryptionKey(kKey, sizeof kKey - 1, &env(), &error), 0) << int(id);
        EXPECT_NE(error.code(), 0u) << int(id);
        // A fresh error object, so the code left by setEncryptionKey cannot make the check after
        // verifyEncryptionKey pass.
        DBTYCIError verify_error;
        EXPECT_FALSE(h.verifyEncryptionKey(kKey, sizeof kKey - 1, &env(), &verify_error)) << int(id);
        EXPECT_NE(verify_error.code(), 0u) << int(id);
    }
}

TEST_F(UnloadHeader, MagicAloneRecognisesAHeader) {
    an_ext_unload_hdr block;
    ExtUnloadHdr plain;
    memcpy(&block, plain.header(), sizeof block);
    ExtUnloadHdr view(&block);
    EXPECT_TRUE(view.isValid());
    // The magic follows the 4-byte length. Reversing its 8 bytes gives the value in the opposite
    // byte order, which must not be recognised; reversing them again further down restores it.
    unsigned char* magic = reinterpret_cast<unsigned char*>(&block) + 4;
    std::reverse(magic, magic + 8);
    EXPECT_FALSE(view.isValid());

    // clone gives the object a copy of its own: changing the caller's block leaves it alone.
    std::reverse(magic, magic + 8);
    // The view borrowed block until here, so clone must not free it. From now on the view owns the
    // copy and its destructor releases it.
    an_ext_unload_hdr* copy = view.clone();
    ASSERT_NE(copy, &block);
    block.magic = 0;
    EXPECT_TRUE(view.isValid());
}

TEST_F(UnloadHeader, ShortStreamIsReported) {
    ExtUnloadHdr h;
    // The limit of 20 is below the 37 bytes of a header, so the write cannot complete.
    testkit::FailingOStream out(20);
    EXPECT_FALSE(h.writeToStream(&out));
}

TEST_F(UnloadHeader, SeedsVary) {
    uint32_t a = ExtUnloadHdr::NewSeed(), b = ExtUnloadHdr::NewSeed(), c = ExtUnloadHdr::NewSeed();
    // Two equal seeds can happen by chance, so the test fails only when all three agree, as they
    // would if NewSeed fell back to 0 each time.
    EXPECT_FALSE(a == b && b == c);
}

}  // namespace
