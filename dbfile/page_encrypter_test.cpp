/*
 * Tests the page cipher through its factories. AES pages are compared with an independent
 * reference or decrypted back, and the scrambler is tested for exact restoration. The tests also
 * pin down which bytes stay clear, since these differ between sector form and whole-page form, as
 * well as the key check and the factories' error codes. Each cipher made is given back with
 * Release.
 */
#include "dbfile/page_encrypter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbfile/key_setup.h"
#include "testkit/aes_ref.h"
#include "testkit/openssl_block_cipher.h"

namespace {

// Because 13 is odd, any 256 neighbouring bytes are all different, so moved or swapped bytes show
// up.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + 5);
    return p;
}

TEST(PageEncrypter, SectorFormNumbersEachSectorAndSparesTheTail) {
    // The factories fail with code 26 while no provider is bound, so this object comes before the
    // first of them.
    testkit::ScopedBlockCipherProvider crypto;
    std::vector<uint8_t> raw(32, 0x61);
    a_cipher_error err;
    DBEngBlockEncrypter* c = CreateBlockCypher(CIPHER_AES256, raw.data(), raw.size(), &err);
    ASSERT_NE(nullptr, c);
    std::vector<uint8_t> page = pattern(4096), want = page;
    ASSERT_EQ(0, c->EncryptPage(page.data(), 4096, 100));
    testkit::AesKey k = testkit::raw_key(raw.data(), raw.size(), 32);
    // Builds the expected page sector by sector: 4096 / 512 = 8 sectors numbered 100 to 107, each
    // with its own vector, the last one only 496 bytes long.
    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t iv[16];
        testkit::sector_iv(100 + i, iv);
        testkit::aes_cbc(true, k, iv, &want[i * 512], i == 7 ? 496 : 512);
    }
    EXPECT_EQ(want, page);
    ASSERT_EQ(0, c->DecryptPage(page.data(), 4096, 100));
    EXPECT_EQ(pattern(4096), page);
    c->Release();
}

TEST(PageEncrypter, WholePageFormAndIvForms) {
    testkit::ScopedBlockCipherProvider crypto;
    a_cipher_error err;
    // With no iterations and no salt the key is folded, which is why 3 bytes are enough for
    // AES-128 here.
    DBEngBlockEncrypter* c = CreateBlockCypher(CIPHER_AES128, "key", 3, false, nullptr, 0, 0, &err);
    ASSERT_NE(nullptr, c);
    std::vector<uint8_t> page = pattern(2048);
    ASSERT_EQ(0, c->EncryptPage(page.data(), 2048, 9));
    // Bytes 12 to page size - 5 are encrypted, the rest stays.
    EXPECT_EQ(0, std::memcmp(page.data(), pattern(2048).data(), 12));
    // The encrypted run is 2044 - 12 = 2032 bytes, or 127 blocks, so its start does not move and
    // the last 4 bytes stay clear.
    EXPECT_EQ(0, std::memcmp(&page[2044], &pattern(2048)[2044], 4));
    EXPECT_NE(0, std::memcmp(&page[12], &pattern(2048)[12], 16));
    ASSERT_EQ(0, c->DecryptPage(page.data(), 2048, 9));
    EXPECT_EQ(pattern(2048), page);
    uint8_t iv[16] = {1, 2, 3};
    ASSERT_EQ(0, c->EncryptPage(page.data(), 2048, iv));
    ASSERT_EQ(0, c->DecryptPage(page.data(), 2048, iv));
    EXPECT_EQ(pattern(2048), page);
    c->Release();
}

TEST(PageEncrypter, KeyCheckAndReferences) {
    testkit::ScopedBlockCipherProvider crypto;
    a_cipher_error err;
    // The two ciphers use different spellings of the same algorithm name, and their keys differ in
    // one letter's case.
    DBEngBlockEncrypter* right = CreateBlockCypher("AES256", "secret", 6, true, nullptr, 0, 0, &err);
    DBEngBlockEncrypter* wrong = CreateBlockCypher("aes-256", "secreT", 6, true, nullptr, 0, 0, &err);
    ASSERT_TRUE(right && wrong);
    uint8_t stored[16];
    std::memcpy(stored, kKeyCheckMarker, 16);
    // Makes the stored block the way VerifyKey will: the marker, encrypted as sector 77.
    ASSERT_EQ(0, right->Encrypt(stored, 16, 77u));
    EXPECT_EQ(1, right->VerifyKey(stored, 77u));
    EXPECT_EQ(DBERR_WRONG_KEY, wrong->VerifyKey(stored, 77u));
    // The right key with another sector number is reported as a wrong key.
    EXPECT_EQ(DBERR_WRONG_KEY, right->VerifyKey(stored, 78u));
    // A balanced pair brings the count back to 1, so the object must still be usable below.
    right->AddRef();
    right->Release();
    EXPECT_EQ(CIPHER_AES256, right->GetAlgorithmID());
    size_t n = 0;
    // GetKey returns the key as it was passed in, not the folded form.
    EXPECT_EQ(0, std::memcmp("secret", right->GetKey(&n), 6));
    EXPECT_EQ(6u, n);
    right->Release();
    wrong->Release();
    EXPECT_EQ(nullptr, CreateBlockCypher("DES", "k", 1, true, nullptr, 0, 0, &err));
    EXPECT_EQ(21, err.code);
    EXPECT_EQ(nullptr, CreateBlockCypher(CIPHER_AES128, nullptr, 0, &err));
    EXPECT_EQ(29, err.code);
    // This overload takes the key raw, and 17 bytes do not fit AES-128, which needs 16.
    EXPECT_EQ(nullptr, CreateBlockCypher(CIPHER_AES128, "0123456789abcdefX", 17, &err));
    EXPECT_EQ(37, err.code);
}

TEST(PageEncrypter, LegacyScramblerRestoresWhatItScrambles) {
    // The sizes cover the unchanged single byte, the smallest spans, a last sector (496), a full
    // sector (512) and the whole-page run of a 4096-byte page (4080).
    for (size_t n : {1u, 2u, 3u, 496u, 512u, 4080u}) {
        std::vector<uint8_t> run = pattern(n);
        ASSERT_TRUE(LegacyScramble(run.data(), n, 0xDEADBEEF, false));
        // One byte is never changed, and for two bytes no claim is made.
        if (n > 2) {
            EXPECT_NE(pattern(n), run) << n;
        }
        ASSERT_TRUE(LegacyScramble(run.data(), n, 0xDEADBEEF, true));
        EXPECT_EQ(pattern(n), run) << n;
    }
    a_cipher_error err;
    // No provider is bound in this test: the scrambler works without one.
    DBEngBlockEncrypter* s = CreateBlockCypher(0x1234u, true, &err);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1u, s->GetAlgorithmID());
    std::vector<uint8_t> page = pattern(4096);
    ASSERT_EQ(0, s->EncryptPage(page.data(), 4096, 5));
    // Sector form leaves the last 16 bytes of the page, 4080 to 4095, as they were.
    EXPECT_EQ(0, std::memcmp(&page[4080], &pattern(4096)[4080], 16));
    ASSERT_EQ(0, s->DecryptPage(page.data(), 4096, 5));
    EXPECT_EQ(pattern(4096), page);
    s->Release();
}

}  // namespace
