// The block ciphers and the SHA-256 hash that page encryption takes from the crypto environment,
// reached through one table: by default the one over TYCIEnv (security/block_cipher_tyci.h);
// tests and benchmarks may bind another. With none bound every creation fails with error 26
// (provider library missing) and sha256 reports no hasher. Bind before files are opened.
//
// Error codes are those of the crypto interface: 1 no memory, 7 key set-up, 21 algorithm not
// supported, 26 provider missing, 29 no key, 37 key too long, 58 cipher failure.
#pragma once
#include <cstddef>
#include <cstdint>

// Error record of a cipher call: the crypto interface's code, 0 when none.
struct a_cipher_error {
    int32_t code = 0;
    void clear() { code = 0; }
};

enum : uint32_t {
    CIPHER_AES128 = 2,
    CIPHER_AES256 = 4,
};

// How the key bytes become the cipher key: folded (the provider's key folding of a key text),
// raw (copied, zero-padded; longer than the key size is error 37), or stretched from the text
// with a salt and an iteration count (docs/formats.md, "Stretched key").
enum a_cipher_key_form : int { CIPHER_KEY_FOLDED = 0, CIPHER_KEY_RAW = 1, CIPHER_KEY_STRETCHED = 2 };

struct a_block_cipher_provider {
    // A cipher of algorithm id for the key, or null with err set. salt and iterations are read
    // only for the stretched form (iterations is the count itself, not thousands).
    void* (*create)(uint32_t id, const void* key, size_t key_length, a_cipher_key_form form,
                    const uint8_t* salt, size_t salt_length, uint32_t iterations, a_cipher_error* err);
    // CBC in place over length (a multiple of 16); the sector forms take as IV the sector number
    // repeated four times (u32, host order). 0 or a crypto error code.
    int32_t (*encrypt_sector)(void* cipher, void* data, size_t length, uint32_t sector);
    int32_t (*decrypt_sector)(void* cipher, void* data, size_t length, uint32_t sector);
    int32_t (*encrypt_iv)(void* cipher, void* data, size_t length, const uint8_t iv[16]);
    int32_t (*decrypt_iv)(void* cipher, void* data, size_t length, const uint8_t iv[16]);
    uint32_t (*algorithm_id)(const void* cipher);
    void (*destroy)(void* cipher);
    // SHA-256 of the data; false when no hasher can be had.
    bool (*sha256)(const void* data, size_t length, uint8_t out[32]);
};

// Binds the provider (null unbinds). The table must outlive its use.
void BindBlockCipherProvider(const a_block_cipher_provider* provider);
const a_block_cipher_provider* BoundBlockCipherProvider();

// Algorithm id of a block-cipher name ("AES", "AES128", "AES-128", "AES_128" 2; "AES256",
// "AES-256", "AES_256" 4; null 2), case ignored; 0 for any other name.
uint32_t BlockCipherIdOfName(const char* name);
