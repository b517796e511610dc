/*
 * Fills the cipher table with functions over the block encrypters of TYCIEnv. create makes an
 * encrypter and hands it out as an opaque pointer, which the other cipher entries cast back and
 * destroy deletes. A stretched key first goes through pbkdf2, built here on sha and hmac, and then
 * takes the raw-key path. The encrypt and decrypt entries turn every failure into code 58.
 */
#include "security/block_cipher_tyci.h"

#include <cstring>
#include <memory>

#include "security/sha.h"
#include "security/tyci_env.h"

namespace {

constexpr size_t kDigest = 32;
constexpr size_t kHmacBlock = 64;

// The environment's SHA-256 hasher (a provider library offers one; the built-in provider does not).
struct hasher {
    DBTYCIBlockHasher* h = nullptr;
    explicit hasher(DBTYCIError* e) : h(TYCIEnv.CreateBlockHasherWithID(1, e)) {}
    ~hasher() { delete h; }
    bool digest(const uint8_t* a, size_t an, uint8_t out[kDigest]) {
        return h && h->BeginHash(nullptr, 0) == 0 && h->AddData(a, an) == 0 && h->EndHash(out, kDigest) == 0;
    }
};

// The key stretching is this library's own derivation, on its own SHA-256.
void sha(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint8_t out[kDigest]) {
    UT_SHA256_CTX c;
    UT_SHA256_Init(&c);
    UT_SHA256_Update(&c, a, an);
    if (bn) UT_SHA256_Update(&c, b, bn);
    UT_SHA256_Final(&c, out);
    explicit_bzero(&c, sizeof c);
}

// HMAC-SHA-256 of a under the prepared pads (a at most 64 bytes).
void hmac(const uint8_t ipad[kHmacBlock], const uint8_t opad[kHmacBlock], const uint8_t* a, size_t an,
          uint8_t out[kDigest]) {
    // The inner digest has its own buffer, so out may be the same memory as a, as it is in the
    // iterations of pbkdf2.
    uint8_t inner[kDigest];
    sha(ipad, kHmacBlock, a, an, inner);
    sha(opad, kHmacBlock, inner, kDigest, out);
    explicit_bzero(inner, sizeof inner);
}

// PBKDF2-HMAC-SHA-256, one block (n <= 32 bytes).
bool pbkdf2(const uint8_t* password, size_t plen, const uint8_t* salt, size_t slen, uint32_t iterations,
            uint8_t* out, size_t n) {
    // Salt and the 4-byte block number share first, so a salt may have at most 60 bytes; one block
    // yields at most 32 bytes of key.
    if (slen + 4 > 64 || iterations == 0 || n > kDigest) return false;
    uint8_t key[kHmacBlock] = {}, ipad[kHmacBlock], opad[kHmacBlock];
    // A password over 64 bytes is replaced by its 32-byte digest, and the rest of key stays zero.
    if (plen > kHmacBlock)
        sha(password, plen, nullptr, 0, key);
    else if (plen)
        std::memcpy(key, password, plen);
    for (size_t i = 0; i < kHmacBlock; ++i) {
        ipad[i] = key[i] ^ 0x36;
        opad[i] = key[i] ^ 0x5C;
    }
    uint8_t first[64];
    std::memcpy(first, salt, slen);
    const uint8_t one[4] = {0, 0, 0, 1};
    std::memcpy(first + slen, one, 4);
    uint8_t u[kDigest], t[kDigest];
    hmac(ipad, opad, first, slen + 4, u);
    std::memcpy(t, u, kDigest);
    // Starts at 1 because the round above is the first: 1 iteration leaves t as it is, 3 run the
    // loop twice.
    for (uint32_t i = 1; i < iterations; ++i) {
        hmac(ipad, opad, u, kDigest, u);
        for (size_t j = 0; j < kDigest; ++j) t[j] ^= u[j];
    }
    std::memcpy(out, t, n);
    explicit_bzero(key, sizeof key);
    explicit_bzero(ipad, sizeof ipad);
    explicit_bzero(opad, sizeof opad);
    explicit_bzero(u, sizeof u);
    explicit_bzero(t, sizeof t);
    return true;
}

void* create(uint32_t id, const void* key, size_t length, a_cipher_key_form form, const uint8_t* salt,
             size_t salt_length, uint32_t iterations, a_cipher_error* err) {
    DBTYCIError e;
    uint8_t derived[kDigest];
    const uint8_t* k = static_cast<const uint8_t*>(key);
    if (form == CIPHER_KEY_STRETCHED) {
        size_t n = id == CIPHER_AES128 ? 16 : 32;
        if (key == nullptr) {
            err->code = 29;
            return nullptr;
        }
        if (!pbkdf2(k, length, salt, salt_length, iterations, derived, n)) {
            err->code = 58;
            return nullptr;
        }
        // From here the derived bytes are a raw key, 16 bytes for AES-128 and else 32; derived
        // must stay intact until the encrypter has been created.
        k = derived;
        length = n;
        form = CIPHER_KEY_RAW;
    }
    char name[] = "format", raw[] = "raw";
    _a_tyci_user_option option{name, raw, 0, nullptr};
    DBTYCIBlockEncrypter* c = TYCIEnv.CreateBlockEncrypterWithID(
        static_cast<uint8_t>(id), k, length, form == CIPHER_KEY_RAW ? &option : nullptr, &e);
    explicit_bzero(derived, sizeof derived);
    // 58 is used when the environment gives no code, so a null result comes with an error set.
    if (c == nullptr) err->code = e.code() ? static_cast<int32_t>(e.code()) : 58;
    return c;
}

DBTYCIBlockEncrypter* as(void* c) {
    return static_cast<DBTYCIBlockEncrypter*>(c);
}

int32_t encrypt_sector(void* c, void* d, size_t n, uint32_t s) {
    return as(c)->Encrypt(static_cast<uint8_t*>(d), n, s) == 0 ? 0 : 58;
}
int32_t decrypt_sector(void* c, void* d, size_t n, uint32_t s) {
    return as(c)->Decrypt(static_cast<uint8_t*>(d), n, s) == 0 ? 0 : 58;
}
int32_t encrypt_iv(void* c, void* d, size_t n, const uint8_t iv[16]) {
    return as(c)->Encrypt(static_cast<uint8_t*>(d), n, iv, 16) == 0 ? 0 : 58;
}
int32_t decrypt_iv(void* c, void* d, size_t n, const uint8_t iv[16]) {
    return as(c)->Decrypt(static_cast<uint8_t*>(d), n, iv, 16) == 0 ? 0 : 58;
}
uint32_t algorithm_id(const void* c) {
    return static_cast<uint32_t>(as(const_cast<void*>(c))->GetAlgorithmID());
}
void destroy(void* c) {
    delete as(c);
}
bool sha256(const void* data, size_t length, uint8_t out[32]) {
    DBTYCIError e;
    hasher hs(&e);
    return hs.digest(static_cast<const uint8_t*>(data), length, out);
}

// Entries match the struct by position. The two sector functions share a signature, as do the two
// iv functions, so a swapped pair would still compile.
const a_block_cipher_provider kTyci = {create,     encrypt_sector, decrypt_sector, encrypt_iv,
                                       decrypt_iv, algorithm_id,   destroy,        sha256};

}  // namespace

const a_block_cipher_provider* TYCIBlockCipherProvider() {
    return &kTyci;
}
