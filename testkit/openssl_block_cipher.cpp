/*
 * Implements the library's block-cipher provider table with OpenSSL's AES in CBC mode. create
 * turns key material into a key of 16 or 32 bytes and sets up one encrypting and one decrypting
 * context, which later calls reuse with a new IV each time. The sector calls first derive that IV
 * from the sector number. The scoped class at the end binds a provider and puts the earlier one
 * back.
 */
#include "testkit/openssl_block_cipher.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "testkit/aes_ref.h"

namespace testkit {

namespace {

struct cipher {
    uint32_t id;
    EVP_CIPHER_CTX* enc;
    EVP_CIPHER_CTX* dec;
};

void* create(uint32_t id, const void* key, size_t length, a_cipher_key_form form, const uint8_t* salt,
             size_t salt_length, uint32_t iterations, a_cipher_error* err) {
    err->clear();
    if (id != CIPHER_AES128 && id != CIPHER_AES256) {
        err->code = 21;
        return nullptr;
    }
    if (key == nullptr) {
        err->code = 29;
        return nullptr;
    }
    size_t n = id == CIPHER_AES128 ? 16 : 32;
    AesKey k;
    if (form == CIPHER_KEY_RAW) {
        // A raw key may not exceed the cipher's key size: 20 bytes pass this test for AES-256 and
        // are refused with 37 for AES-128.
        if (length > n) {
            err->code = 37;
            return nullptr;
        }
        k = raw_key(key, length, n);
    } else if (form == CIPHER_KEY_STRETCHED) {
        k = stretch_key(key, length, salt, salt_length, iterations, n);
    } else {
        k = fold_key(key, length, n);
    }
    cipher* c = new (std::nothrow) cipher{id, EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new()};
    const EVP_CIPHER* e = n == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    // The chain stops at the first failure, so a null context never reaches the init calls.
    // Padding is off because data is encrypted in place and must keep its length.
    bool ok = c && c->enc && c->dec && EVP_EncryptInit_ex(c->enc, e, nullptr, k.data(), nullptr) == 1 &&
              EVP_DecryptInit_ex(c->dec, e, nullptr, k.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c->enc, 0) == 1 && EVP_CIPHER_CTX_set_padding(c->dec, 0) == 1;
    // Both contexts have taken in the key by now, so the local copy is wiped here, ahead of the
    // test, for success and failure alike.
    explicit_bzero(k.data(), k.size());
    if (!ok) {
        if (c) {
            EVP_CIPHER_CTX_free(c->enc);
            EVP_CIPHER_CTX_free(c->dec);
        }
        delete c;
        err->code = 7;
        return nullptr;
    }
    return c;
}

int32_t crypt(EVP_CIPHER_CTX* ctx, bool enc, void* data, size_t length, const uint8_t iv[16]) {
    if (length % 16 != 0) return 58;
    int out = 0;
    uint8_t* d = static_cast<uint8_t*>(data);
    // The null cipher and key keep what create set, and the IV restarts the chain for each call.
    // With whole blocks and no padding, the update writes all the output and no final call is
    // needed.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx, d, &out, d, static_cast<int>(length)) != 1)
        return 58;
    return 0;
}

int32_t encrypt_iv(void* c, void* data, size_t length, const uint8_t iv[16]) {
    return crypt(static_cast<cipher*>(c)->enc, true, data, length, iv);
}
int32_t decrypt_iv(void* c, void* data, size_t length, const uint8_t iv[16]) {
    return crypt(static_cast<cipher*>(c)->dec, false, data, length, iv);
}
int32_t encrypt_sector(void* c, void* data, size_t length, uint32_t sector) {
    uint8_t iv[16];
    sector_iv(sector, iv);
    return encrypt_iv(c, data, length, iv);
}
int32_t decrypt_sector(void* c, void* data, size_t length, uint32_t sector) {
    uint8_t iv[16];
    sector_iv(sector, iv);
    return decrypt_iv(c, data, length, iv);
}
uint32_t algorithm_id(const void* c) {
    return static_cast<const cipher*>(c)->id;
}
void destroy(void* p) {
    cipher* c = static_cast<cipher*>(p);
    EVP_CIPHER_CTX_free(c->enc);
    EVP_CIPHER_CTX_free(c->dec);
    delete c;
}
bool hash(const void* data, size_t length, uint8_t out[32]) {
    std::vector<uint8_t> d = sha256(data, length);
    std::memcpy(out, d.data(), 32);
    return true;
}

// Filled by position, so the order must follow the members of a_block_cipher_provider.
const a_block_cipher_provider kProvider = {create,     encrypt_sector, decrypt_sector, encrypt_iv,
                                           decrypt_iv, algorithm_id,   destroy,        hash};

}  // namespace

const a_block_cipher_provider* OpenSSLBlockCipherProvider() {
    return &kProvider;
}

ScopedBlockCipherProvider::ScopedBlockCipherProvider(const a_block_cipher_provider* p)
    : old_(BoundBlockCipherProvider()) {
    BindBlockCipherProvider(p);
}

ScopedBlockCipherProvider::~ScopedBlockCipherProvider() {
    BindBlockCipherProvider(old_);
}

}  // namespace testkit
