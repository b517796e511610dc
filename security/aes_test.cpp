/*
 * Checks the AES code against published vectors and against OpenSSL, on each path the machine
 * offers. The helpers key a state for a chosen path and compute the expected bytes with OpenSSL.
 * Most tests encrypt, compare the ciphertext, then decrypt in place and compare with the
 * plaintext, so an error that merely cancels out in a round trip is still caught. The remaining
 * ones cover refused key sizes, partial blocks and the wiping of keys.
 */
#include "security/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "security/crypto_test_util.h"
#include "utils/os/sysinfo.h"

using namespace crypto_test;

namespace {

// The paths a key state can take on this machine: the tables always, the instructions when offered.
std::vector<uint32_t> paths() {
    // The values go straight into use_ni: 0 selects the tables, 1 the instructions. The latter is
    // added only after the processor check, since running them without support would crash the
    // test.
    std::vector<uint32_t> p = {0};
    if (IsAESNISupported()) p.push_back(1);
    return p;
}

// The flag can be set before the key because OrvixAES_KeyInit leaves it alone. A failed set-up is
// recorded but does not stop the caller, as EXPECT_EQ is not fatal.
OrvixAESState make_state(const std::vector<uint8_t>& key, uint32_t use_ni) {
    OrvixAESState st{};
    st.use_ni = use_ni;
    EXPECT_EQ(OrvixAES_KeyInit(&st, key.data(), static_cast<unsigned>(key.size() * 8)), 1);
    return st;
}

// Any size other than 16 or 24 is taken as a 256-bit key, so callers must pass 16, 24 or 32.
const EVP_CIPHER* reference_cipher(size_t key_bytes, bool cbc) {
    switch (key_bytes) {
        case 16:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24:
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        default:
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    }
}

// data is taken by value, so OpenSSL works in place on a private copy and the caller's plaintext
// survives for the later comparison. For ECB the iv has no effect.
std::vector<uint8_t> reference(const std::vector<uint8_t>& key, const uint8_t* iv, bool cbc, bool encrypt,
                               std::vector<uint8_t> data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, reference_cipher(key.size(), cbc), nullptr, key.data(), iv, encrypt ? 1 : 0);
    // Without this OpenSSL would add a padding block and the bytes could not be compared one to
    // one. With padding off and whole blocks as input, the update call delivers everything and no
    // final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_CipherUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return data;
}

}  // namespace

// FIPS 197 appendix C: one block under 128-, 192- and 256-bit keys, both directions.
TEST(AES, Fips197Vectors) {
    struct Case {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = unhex("00112233445566778899aabbccddeeff");
    for (uint32_t ni : paths()) {
        for (const Case& c : cases) {
            OrvixAESState st = make_state(unhex(c.key), ni);
            uint8_t block[16];
            OrvixAES_EncryptBlock(&st, plain.data(), block);
            // Comparing as hexadecimal text makes a failure readable next to the published vector.
            EXPECT_EQ(hex(block, 16), c.cipher) << c.key << " ni=" << ni;
            OrvixAES_DecryptBlock(&st, block, block);  // in place
            EXPECT_EQ(hex(block, 16), hex(plain)) << c.key << " ni=" << ni;
        }
    }
}

// SP 800-38A F.1 and F.2: ECB and CBC over four blocks.
TEST(AES, Sp80038aVectors) {
    const auto plain = unhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
    const auto key128 = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto key256 = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    struct Case {
        const std::vector<uint8_t>* key;
        bool cbc;
        const char* cipher;
    } cases[] = {
        {&key128, false,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {&key128, true,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {&key256, true,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (uint32_t ni : paths()) {
        for (const Case& c : cases) {
            OrvixAESState st = make_state(*c.key, ni);
            // A fresh copy for each case, because both modes overwrite their buffer and plain is
            // the reference for the decryption.
            auto data = plain;
            if (c.cbc)
                EXPECT_EQ(OrvixAES_EncryptCBC(&st, iv.data(), data.data(), data.size()), 1);
            else
                OrvixAES_EncryptECB(&st, data.data(), data.data(), data.size());
            EXPECT_EQ(hex(data), c.cipher) << "cbc=" << c.cbc << " ni=" << ni;
            if (c.cbc)
                EXPECT_EQ(OrvixAES_DecryptCBC(&st, iv.data(), data.data(), data.size()), 1);
            else
                OrvixAES_DecryptECB(&st, data.data(), data.data(), data.size());
            EXPECT_EQ(data, plain);
        }
    }
}

// 160 is a multiple of 32 bits and so looks plausible, but it is no AES key size. The state starts
// zeroed, so a round count still at 0 shows that the refused call did not set it.
TEST(AES, KeyInitRefusesOtherSizes) {
    OrvixAESState st{};
    uint8_t key[32] = {};
    EXPECT_EQ(OrvixAES_KeyInit(&st, key, 160), 0);
    EXPECT_EQ(st.rounds, 0u);
    EXPECT_EQ(OrvixAES_KeyInit(&st, key, 0), 0);
}

// Random keys, IVs and lengths (the in-place round trip of 16, 32 and 512 bytes among them),
// against OpenSSL, on every path: the tables and the instructions give the same bytes.
TEST(AES, MatchesOpenSSLOnRandomInput) {
    // The fixed seed starts the generator in the same state on every run, so a failure can be
    // repeated.
    std::mt19937_64 gen(7);
    // 112, 128 and 144 bytes are 7, 8 and 9 blocks, just around the eight-block group of the
    // instruction path. The last length is 261 blocks, which is 32 groups followed by 5 single
    // blocks.
    const size_t lengths[] = {16, 32, 48, 112, 128, 144, 512, 4096, 4096 + 80};
    for (size_t key_bytes : {16, 24, 32}) {
        for (size_t length : lengths) {
            auto key = random_bytes(gen, key_bytes);
            auto iv = random_bytes(gen, 16);
            auto plain = random_bytes(gen, length);
            for (bool cbc : {false, true}) {
                // Computed once per mode and shared by the paths, so paths that both match it also
                // match each other.
                auto expected = reference(key, iv.data(), cbc, true, plain);
                for (uint32_t ni : paths()) {
                    OrvixAESState st = make_state(key, ni);
                    auto data = plain;
                    if (cbc)
                        OrvixAES_EncryptCBC(&st, iv.data(), data.data(), data.size());
                    else
                        OrvixAES_EncryptECB(&st, data.data(), data.data(), data.size());
                    // The fatal form ends the test at the first mismatch, before a wrong
                    // ciphertext is decrypted and reported again.
                    ASSERT_EQ(data, expected) << key_bytes << "/" << length << " cbc=" << cbc << " ni=" << ni;
                    if (cbc)
                        OrvixAES_DecryptCBC(&st, iv.data(), data.data(), data.size());
                    else
                        OrvixAES_DecryptECB(&st, data.data(), data.data(), data.size());
                    ASSERT_EQ(data, plain) << key_bytes << "/" << length << " cbc=" << cbc << " ni=" << ni;
                }
            }
        }
    }
}

// Only whole blocks are touched; a tail shorter than a block stays as it was.
TEST(AES, PartialTailUntouched) {
    for (uint32_t ni : paths()) {
        OrvixAESState st = make_state(std::vector<uint8_t>(16, 1), ni);
        // 40 bytes are two whole blocks and a tail of 8, so only indexes 32 to 39 must keep their
        // value.
        std::vector<uint8_t> data(40, 0xAB), iv(16, 0);
        OrvixAES_EncryptCBC(&st, iv.data(), data.data(), data.size());
        for (size_t i = 32; i < 40; ++i) EXPECT_EQ(data[i], 0xAB);
    }
}

// Requesting the instruction path needs no processor check here, because setting up and wiping a
// key execute no AES instructions. A 32-byte key is the longest, so it fills the key arrays
// completely before the wipe.
TEST(AES, KeyFiniWipesRoundKeys) {
    OrvixAESState st = make_state(std::vector<uint8_t>(32, 0x5A), 1);
    OrvixAES_KeyFini(&st);
    OrvixAESState zero{};
    // The flag is the one field that OrvixAES_KeyFini preserves, so the expected state carries it
    // too.
    zero.use_ni = 1;
    EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);
}
