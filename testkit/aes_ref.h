// Reference cryptography for fixtures, over OpenSSL's libcrypto: AES-CBC without padding, the
// crypto provider's key folding, the stretched key (docs/formats.md) and SHA-256. Independent of
// the library's own code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Key bytes for AES-128 (16) or AES-256 (32).
typedef std::vector<uint8_t> AesKey;

bool aes_cbc(bool encrypt, const AesKey& key, const uint8_t iv[16], uint8_t* data, size_t length);
// The sector IV: the sector number four times, little-endian.
void sector_iv(uint32_t sector, uint8_t iv[16]);
// Folds a key text into n bytes: each n-byte chunk is XORed in, then the result is replaced by
// its AES-ECB encryption under the zero-padded chunk.
AesKey fold_key(const void* text, size_t length, size_t n);
AesKey raw_key(const void* bytes, size_t length, size_t n);
AesKey stretch_key(const void* text, size_t length, const uint8_t* salt, size_t salt_length,
                   uint32_t iterations, size_t n);
std::vector<uint8_t> sha256(const void* data, size_t length);

}  // namespace testkit
