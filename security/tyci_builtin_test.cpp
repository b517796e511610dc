/*
 * Checks the built-in provider against known digests and against OpenSSL, which serves as an
 * independent source for the AES results. SetUp fills the four function tables and creates one
 * environment over the library's callbacks; fixture tests then reach the password hasher and the
 * encrypter through those tables and the block hasher by direct call, since it has no table.
 * Objects are destroyed before TearDown destroys the environment they came from. Tests of refusals
 * read the numeric code, and for some the first parameter, from the record passed to the creation
 * call or kept by the object.
 */
#include "security/tyci_builtin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "security/crypto_test_util.h"
#include "security/tyci_error.h"
#include "security/tyci_options.h"
#include "testkit/resfile_writer.h"
#include "utils/os/sysinfo.h"

using namespace crypto_test;
using namespace tyci_builtin;

namespace {

// The built-in provider's tables over the library's callbacks.
class Builtin : public ::testing::Test {
  protected:
    void SetUp() override {
        // Zero means the table was filled. These are assertions and not expectations because going
        // on after a failure would call create through an empty table.
        ASSERT_EQ(TYCIGetEnvIface(&env_t), 0);
        ASSERT_EQ(TYCIGetErrorIface(&err_t), 0);
        ASSERT_EQ(TYCIGetPasswordHasherIface(&ph_t), 0);
        ASSERT_EQ(TYCIGetBlockEncrypterIface(&be_t), 0);
        a_tyci_error err{};
        env = env_t.create(&tyci_callbacks, nullptr, nullptr, "TY Client", &err);
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override { env_t.destroy(env); }

    TYCIBlockEncrypter* encrypter(unsigned id, const std::vector<uint8_t>& key, _a_tyci_user_option* options,
                                  a_tyci_error* err) {
        // data() of an empty vector may be null, and the provider refuses a null key with code 29,
        // so a key of length 0 is passed with the address of a real byte.
        static const uint8_t empty = 0;  // an empty key is still a key
        return be_t.create_with_id(env, id, key.empty() ? &empty : key.data(), key.size(), options, err);
    }

    a_tyci_env_iface env_t{};
    a_tyci_error_iface err_t{};
    a_tyci_password_hasher_iface ph_t{};
    a_tyci_block_encrypter_iface be_t{};
    TYCIEnvironment* env = nullptr;
};

// AES-CBC with OpenSSL under the given key and IV.
std::vector<uint8_t> reference_cbc(const std::vector<uint8_t>& key, const uint8_t* iv,
                                   std::vector<uint8_t> data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key.data(),
                       iv);
    // Without padding the output is exactly as long as the input, which lets the data be encrypted
    // in place with no final call. The input must then be whole blocks of 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return data;
}

// The key folding done independently: K ^= chunk, then K = ECB(K) under the zero-padded chunk.
std::vector<uint8_t> reference_fold(const std::vector<uint8_t>& key, size_t n) {
    // With n = 16, a 20-byte key takes two rounds: bytes 0 to 15, then bytes 16 to 19 followed by
    // 12 zeros. An empty key takes no round at all, so the result is n zero bytes.
    std::vector<uint8_t> k(n, 0);
    for (size_t at = 0; at < key.size(); at += n) {
        std::vector<uint8_t> chunk(n, 0);
        std::memcpy(chunk.data(), key.data() + at, std::min(n, key.size() - at));
        for (size_t i = 0; i < n; ++i) k[i] ^= chunk[i];
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, n == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, chunk.data(),
                           nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int len = 0;
        EVP_EncryptUpdate(ctx, k.data(), &len, k.data(), static_cast<int>(n));
        EVP_CIPHER_CTX_free(ctx);
    }
    return k;
}

// Copies the number in the host's byte order: on a little-endian machine sector 0x01020304 gives
// 04 03 02 01, four times over, which fills the 16 bytes.
std::vector<uint8_t> sector_iv(uint32_t sector) {
    std::vector<uint8_t> iv(16);
    for (int i = 0; i < 4; ++i) std::memcpy(iv.data() + 4 * i, &sector, 4);
    return iv;
}

}  // namespace

TEST_F(Builtin, VersionAndQueries) {
    EXPECT_EQ(TYCIGetVersion(), 0x00020000000D0001ull);
    for (const char* name : {"AES", "aes128", "AES-128", "AES_128", "AES256", "aes-256", "AES_256"})
        EXPECT_TRUE(env_t.encrypter_supported(env, name)) << name;
    for (const char* name : {"AES192", "AES_FIPS", ""})
        EXPECT_FALSE(env_t.encrypter_supported(env, name)) << name;
    // A null name must be answered with no, without being read.
    EXPECT_FALSE(env_t.encrypter_supported(env, nullptr));
    for (const char* name : {"SHA256", "sha-256", "SHA_256", "SHA1", "SHA-1", "sha_1", "MD5", "CRC32", "crc"})
        EXPECT_TRUE(env_t.hasher_supported(env, name)) << name;
    EXPECT_FALSE(env_t.hasher_supported(env, "HMAC_MD5"));
    for (unsigned id : {1u, 3u, 5u, 6u}) EXPECT_TRUE(env_t.hasher_id_supported(env, id));
    // Ids 2 and 4 are the FIPS rows of the hash table in tyci_env.cpp and 7 is its HMAC_MD5 row;
    // the built-in provider serves none of them.
    for (unsigned id : {0u, 2u, 4u, 7u}) EXPECT_FALSE(env_t.hasher_id_supported(env, id));
    EXPECT_TRUE(env_t.encrypter_id_supported(env, 2));
    EXPECT_TRUE(env_t.encrypter_id_supported(env, 4));
    EXPECT_FALSE(env_t.encrypter_id_supported(env, 3));
    // The provider leaves these entries null where it has nothing to offer, so callers have to
    // test an entry before calling it.
    EXPECT_EQ(env_t.stream_supported, nullptr);
    EXPECT_EQ(env_t.random_bytes, nullptr);
}

// Digests of "abc" by id; the CRC-32 comes out big-endian.
TEST_F(Builtin, PasswordHasherDigests) {
    struct Case {
        unsigned id;
        unsigned size;
        const char* digest;
    } cases[] = {
        {1, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {3, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {5, 16, "900150983cd24fb0d6963f7d28e17f72"},
        {6, 4, "352441c2"},
    };
    for (const Case& c : cases) {
        a_tyci_error err{};
        TYCIPasswordHasher* h = ph_t.create_with_id(env, c.id, &err);
        ASSERT_NE(h, nullptr) << c.id;
        EXPECT_EQ(ph_t.algorithm_id(h), static_cast<int>(c.id));
        EXPECT_EQ(ph_t.max_hash_size(h), c.size);
        // Sized for the longest digest, 32 bytes. The shorter ones leave the rest of the buffer
        // unused, which is why the comparisons below stop at c.size.
        uint8_t out[32];
        ASSERT_EQ(ph_t.hash(h, reinterpret_cast<const uint8_t*>("abc"), 3, out, sizeof out), 0);
        EXPECT_EQ(hex(out, c.size), c.digest);
        // Hashing again starts afresh: no salt, no iteration, no carried state.
        ASSERT_EQ(ph_t.hash(h, reinterpret_cast<const uint8_t*>("abc"), 3, out, sizeof out), 0);
        EXPECT_EQ(hex(out, c.size), c.digest);
        // One byte too few, for example 31 for id 1 or 3 for id 6: the call has to fail with code
        // 58 and not return a digest cut short.
        EXPECT_EQ(ph_t.hash(h, reinterpret_cast<const uint8_t*>("abc"), 3, out, c.size - 1), 1);
        EXPECT_EQ(ph_t.last_error(h)->code, 58u);
        ph_t.destroy(h);
    }
    a_tyci_error err{};
    // Creation without an id has to pick SHA-256, id 1.
    TYCIPasswordHasher* h = ph_t.create(env, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ph_t.algorithm_id(h), 1);
    ph_t.destroy(h);
    for (unsigned id : {0u, 2u, 7u}) {
        EXPECT_EQ(ph_t.create_with_id(env, id, &err), nullptr);
        EXPECT_EQ(err.code, 22u);
    }
}

TEST_F(Builtin, BlockHasherByName) {
    a_tyci_error err{};
    TYCIBlockHasher* h = TYCIBlockHasher_Create(env, nullptr, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(TYCIBlockHasher_GetAlgorithmID(h), 5);  // no name: MD5
    EXPECT_EQ(TYCIBlockHasher_GetBlockSize(h), 0u);
    // MD5 takes no key here: the block size reads 0 and beginning with a key returns 1.
    EXPECT_EQ(TYCIBlockHasher_BeginHashWithKey(h, reinterpret_cast<const uint8_t*>("k"), 1), 1);
    TYCIBlockHasher_Destroy(h);
    h = TYCIBlockHasher_Create(env, "sha-1", &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(TYCIBlockHasher_GetBlockSize(h), 64u);
    // Pieces of any size give the one digest.
    TYCIBlockHasher_BeginHash(h, nullptr, 0);
    TYCIBlockHasher_AddData(h, reinterpret_cast<const uint8_t*>("a"), 1);
    TYCIBlockHasher_AddData(h, reinterpret_cast<const uint8_t*>("bc"), 2);
    uint8_t out[20];
    EXPECT_EQ(TYCIBlockHasher_EndHash(h, out, sizeof out), 0);
    EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    TYCIBlockHasher_Destroy(h);
    EXPECT_EQ(TYCIBlockHasher_Create(env, "SHA512", &err), nullptr);
    EXPECT_EQ(err.code, 22u);
}

// The sector form: CBC with the sector number four times as the IV; keys folded from their text.
TEST_F(Builtin, EncrypterMatchesOpenSSL) {
    std::mt19937_64 gen(9);
    struct Case {
        // Id 2 works with 16-byte keys and id 4 with 32-byte keys, so the lengths cover a short
        // key, an exact one, one that needs a second chunk, one that needs three (40 = 16 + 16 +
        // 8) and, for id 4, an empty one.
        unsigned id;
        size_t key_length;
    } cases[] = {{2, 5}, {2, 16}, {2, 20}, {2, 40}, {4, 10}, {4, 32}, {4, 33}, {4, 0}};
    for (const Case& c : cases) {
        auto key = random_bytes(gen, c.key_length);
        size_t n = c.id == 2 ? 16 : 32;
        auto plain = random_bytes(gen, 4096);
        a_tyci_error err{};
        TYCIBlockEncrypter* e = encrypter(c.id, key, nullptr, &err);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(be_t.algorithm_id(e), static_cast<int>(c.id));
        EXPECT_EQ(be_t.block_size(e), 16u);
        auto data = plain;
        ASSERT_EQ(be_t.encrypt(e, data.data(), data.size(), 0x01020304u), 0);
        auto folded = reference_fold(key, n);
        EXPECT_EQ(data, reference_cbc(folded, sector_iv(0x01020304u).data(), plain))
            << c.id << "/" << c.key_length;
        // Both directions work in place, so data must be back to the plain text here; the IV part
        // below starts from it again.
        ASSERT_EQ(be_t.decrypt(e, data.data(), data.size(), 0x01020304u), 0);
        EXPECT_EQ(data, plain);

        // One byte more than an IV needs, so that the 16 bytes can start at offset 1.
        auto iv = random_bytes(gen, 17);
        ASSERT_EQ(be_t.encrypt_with_iv(e, data.data(), data.size(), iv.data() + 1, 16), 0);  // unaligned IV
        EXPECT_EQ(data, reference_cbc(folded, iv.data() + 1, plain));
        ASSERT_EQ(be_t.decrypt_with_iv(e, data.data(), data.size(), iv.data() + 1, 16), 0);
        EXPECT_EQ(data, plain);
        be_t.destroy(e);
    }
}

// Folding a key of at most n bytes gives its encryption (zero-padded) under itself.
TEST_F(Builtin, ShortKeyFoldsIntoItsOwnEncryption) {
    // With a single full chunk the fold starts from zeros, so the XOR gives the key itself, which
    // is then encrypted under that same key.
    std::vector<uint8_t> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto k = reference_fold(key, 16);
    std::vector<uint8_t> padded = key;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    EVP_EncryptUpdate(ctx, padded.data(), &len, padded.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(k, padded);  // the reference itself agrees with the rule
}

TEST_F(Builtin, RawKeys) {
    // The raw format takes the key bytes as they are, padded with zeros, in place of folding them.
    _a_tyci_user_option raw = {const_cast<char*>("format"), const_cast<char*>("RAW"), 0, nullptr};
    std::vector<uint8_t> key(10, 0x33);
    a_tyci_error err{};
    TYCIBlockEncrypter* e = encrypter(4, key, &raw, &err);
    ASSERT_NE(e, nullptr);
    // The provider sets used on an option it has read, which is how a caller can tell that the
    // option counted.
    EXPECT_EQ(raw.used, 1);
    std::vector<uint8_t> plain(64, 7), data = plain;
    be_t.encrypt(e, data.data(), data.size(), 0);
    std::vector<uint8_t> padded = key;
    padded.resize(32, 0);  // 22 zero bytes follow
    EXPECT_EQ(data, reference_cbc(padded, sector_iv(0).data(), plain));
    be_t.destroy(e);

    // A raw key cannot be shortened, so 33 bytes for id 4 and 17 for id 2 are refused, with the
    // longest allowed length as the error's first parameter.
    EXPECT_EQ(encrypter(4, std::vector<uint8_t>(33, 1), &raw, &err), nullptr);
    EXPECT_EQ(err.code, 37u);
    ASSERT_NE(err.parms, nullptr);
    EXPECT_STREQ(err.parms[0], "32");
    // The parameter texts belong to the record until this call, so it comes before the record is
    // used again.
    err_t.destroy(env, &err);
    EXPECT_EQ(encrypter(2, std::vector<uint8_t>(17, 1), &raw, &err), nullptr);
    EXPECT_STREQ(err.parms[0], "16");
    err_t.destroy(env, &err);
}

// Errors of creation, and options this provider would otherwise ignore.
TEST_F(Builtin, EncrypterRefusals) {
    std::vector<uint8_t> key(16, 1);
    a_tyci_error err{};
    EXPECT_EQ(encrypter(3, key, nullptr, &err), nullptr);
    EXPECT_EQ(err.code, 21u);
    // The key pointer is null although the length says 16; this has a code of its own, 29.
    EXPECT_EQ(be_t.create_with_id(env, 2, nullptr, 16, nullptr, &err), nullptr);
    EXPECT_EQ(err.code, 29u);
    EXPECT_EQ(be_t.create(env, "AES-512", key.data(), key.size(), nullptr, &err), nullptr);
    EXPECT_EQ(err.code, 21u);
    TYCIBlockEncrypter* e = be_t.create(env, nullptr, key.data(), key.size(), nullptr, &err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(be_t.algorithm_id(e), 2);
    be_t.destroy(e);
    // A 16-byte key is accepted for id 4 because folding stretches it to 32 bytes.
    e = be_t.create(env, "aes_256", key.data(), key.size(), nullptr, &err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(be_t.algorithm_id(e), 4);
    // A short IV would be read past its end.
    std::vector<uint8_t> data(32, 0), iv(8, 0);
    EXPECT_EQ(be_t.encrypt_with_iv(e, data.data(), data.size(), iv.data(), iv.size()), 1);
    EXPECT_EQ(be_t.last_error(e)->code, 58u);
    be_t.destroy(e);

    const char* refused[][2] = {
        {"salt", "x"}, {"iterations", "1000"}, {"format", "text"}, {"tls_type", "rsa"}};
    // Each of these must stop the creation with the option's name as the first parameter, so that
    // a caller who asked for a salt never gets an encrypter made without one.
    for (auto& r : refused) {
        _a_tyci_user_option o = {const_cast<char*>(r[0]), const_cast<char*>(r[1]), 0, nullptr};
        EXPECT_EQ(encrypter(2, key, &o, &err), nullptr) << r[0];
        EXPECT_EQ(err.code, 21u);
        ASSERT_NE(err.parms, nullptr);
        EXPECT_STREQ(err.parms[0], r[0]);
        err_t.destroy(env, &err);
    }
    // A FIPS option that says no asks for nothing the provider lacks, so creation goes on.
    _a_tyci_user_option fips = {const_cast<char*>("FIPS"), const_cast<char*>("no"), 0, nullptr};
    e = encrypter(2, key, &fips, &err);
    EXPECT_NE(e, nullptr);
    be_t.destroy(e);
}

namespace {
void* no_memory(void*, size_t) {
    return nullptr;
}
void no_free(void*, void*) {}
// The allocation callback fails every time, and the matching free does nothing.
const a_tyci_callbacks kNoMemory = {no_memory, nullptr, no_free, nullptr, nullptr,
                                    nullptr,   nullptr, nullptr, nullptr, nullptr};
}  // namespace

TEST_F(Builtin, NoMemory) {
    a_tyci_error err{};
    EXPECT_EQ(env_t.create(&kNoMemory, nullptr, nullptr, "x", &err), nullptr);
    // Built by hand because create itself fails with these callbacks; it lets the object creation
    // calls below meet the shortage themselves.
    TYCIEnvironment starved{&kNoMemory, nullptr};
    std::vector<uint8_t> key(16, 1);
    EXPECT_EQ(be_t.create_with_id(&starved, 2, key.data(), key.size(), nullptr, &err), nullptr);
    EXPECT_EQ(err.code, 1u);
    EXPECT_EQ(ph_t.create_with_id(&starved, 1, &err), nullptr);
    EXPECT_EQ(err.code, 1u);
    EXPECT_EQ(TYCIBlockHasher_CreateWithID(&starved, 1, &err), nullptr);
    EXPECT_EQ(err.code, 1u);
}

// The instruction flag: the processor's answer, cleared only by AES_METHOD exactly "sw".
TEST(BuiltinAESMethod, OnlyExactSwSwitchesTheInstructionsOff) {
    // On a processor without AES instructions this is false, and then all the expectations below
    // are for false.
    const bool cpu = IsAESNISupported();
    {
        testkit::ScopedEnv m("AES_METHOD", "sw");
        EXPECT_FALSE(UseAESInstructions());
    }
    for (const char* value : {"SW", "sw1", "", "hw"}) {
        testkit::ScopedEnv m("AES_METHOD", value);
        EXPECT_EQ(UseAESInstructions(), cpu) << value;
    }
    testkit::ScopedEnv m("AES_METHOD", nullptr);
    EXPECT_EQ(UseAESInstructions(), cpu);
}
