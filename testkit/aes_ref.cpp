/*
 * Runs AES in place through one helper, which aes_cbc uses in CBC mode and fold_key in ECB mode,
 * with the cipher chosen by key length. The three key makers turn their input into n bytes that
 * can serve as the key for aes_cbc. Key stretching and hashing go straight to libcrypto.
 */
#include "testkit/aes_ref.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace testkit {

namespace {

const EVP_CIPHER* cipher_for(size_t key_size, bool cbc) {
    if (key_size == 16) return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    if (key_size == 32) return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    return nullptr;
}

// Padding is off, so the length must be a multiple of 16 and the output is as long as the input. A
// null cipher, from a key size other than 16 or 32, gives false even for empty data.
bool run(const EVP_CIPHER* c, bool encrypt, const uint8_t* key, const uint8_t* iv, uint8_t* data,
         size_t length) {
    if (c == nullptr || length % 16 != 0) return false;
    if (length == 0) return true;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int out = 0, fin = 0;
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(length)) == 1 &&
              EVP_CipherFinal_ex(ctx, data + out, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

bool aes_cbc(bool encrypt, const AesKey& key, const uint8_t iv[16], uint8_t* data, size_t length) {
    return run(cipher_for(key.size(), true), encrypt, key.data(), iv, data, length);
}

// Sector 0x01020304 gives the bytes 04 03 02 01, four times over.
void sector_iv(uint32_t sector, uint8_t iv[16]) {
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) iv[4 * w + b] = static_cast<uint8_t>(sector >> (8 * b));
}

AesKey fold_key(const void* text, size_t length, size_t n) {
    AesKey k(n, 0);
    const uint8_t* t = static_cast<const uint8_t*>(text);
    for (size_t at = 0; at < length; at += n) {
        size_t take = length - at < n ? length - at : n;
        // The last chunk is filled up with zeros: 20 bytes of text with n = 16 make one full chunk
        // and one of 4 bytes plus 12 zeros.
        std::vector<uint8_t> chunk(n, 0);
        std::memcpy(chunk.data(), t + at, take);
        for (size_t i = 0; i < n; ++i) k[i] ^= chunk[i];
        run(cipher_for(n, false), true, chunk.data(), nullptr, k.data(), n);
    }
    return k;
}

// Input longer than n is cut off, and shorter input is filled up with zeros.
AesKey raw_key(const void* bytes, size_t length, size_t n) {
    AesKey k(n, 0);
    std::memcpy(k.data(), bytes, length < n ? length : n);
    return k;
}

// PBKDF2 with HMAC-SHA-256; the iteration count must match the one used for the data being
// checked.
AesKey stretch_key(const void* text, size_t length, const uint8_t* salt, size_t salt_length,
                   uint32_t iterations, size_t n) {
    AesKey k(n, 0);
    PKCS5_PBKDF2_HMAC(static_cast<const char*>(text), static_cast<int>(length), salt,
                      static_cast<int>(salt_length), static_cast<int>(iterations), EVP_sha256(),
                      static_cast<int>(n), k.data());
    return k;
}

std::vector<uint8_t> sha256(const void* data, size_t length) {
    std::vector<uint8_t> d(32);
    SHA256(static_cast<const uint8_t*>(data), length, d.data());
    return d;
}

}  // namespace testkit
