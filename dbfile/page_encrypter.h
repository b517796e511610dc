// The page cipher: a block cipher of the crypto environment (AES) or the legacy scrambler
// "simple", with the page forms that database files use (sector form: 512-byte sectors, the last
// one encrypted in its first 496 bytes; whole-page form: one run from byte 12 to 4 bytes before
// the end; each with sector numbers or with per-page initialisation vectors), and its key check.
//
// Reference counted: a factory returns a cipher holding one reference; AddRef/Release may be
// called from any thread, the cipher itself serves one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "security/block_cipher.h"

class DBEngBlockEncrypter {
  public:
    DBEngBlockEncrypter(const DBEngBlockEncrypter&) = delete;
    DBEngBlockEncrypter& operator=(const DBEngBlockEncrypter&) = delete;

    void AddRef();
    void Release();  // the last reference destroys the cipher

    // Over a whole buffer (a multiple of 16 bytes for AES). 0 or the crypto error code.
    int32_t Encrypt(void* data, size_t length, uint32_t sector);
    int32_t Decrypt(void* data, size_t length, uint32_t sector);
    int32_t Encrypt(void* data, size_t length, const uint8_t iv[16]);
    int32_t Decrypt(void* data, size_t length, const uint8_t iv[16]);

    // Page forms; 0 or the first crypto error (the rest of the page is then left as it was).
    int32_t EncryptPage(void* page, uint32_t page_size, uint32_t sector);
    int32_t DecryptPage(void* page, uint32_t page_size, uint32_t sector);
    int32_t EncryptPage(void* page, uint32_t page_size, const uint8_t iv[16]);
    int32_t DecryptPage(void* page, uint32_t page_size, const uint8_t iv[16]);

    // 1 when the marker encrypted with this cipher equals the stored block, -29974 when not,
    // -29944 when encryption fails.
    int32_t VerifyKey(const uint8_t stored[16], uint32_t sector);
    int32_t VerifyKey(const uint8_t stored[16], const uint8_t iv[16]);

    uint32_t GetAlgorithmID() const;
    bool IsLegacyScrambler() const { return cipher_ == nullptr; }
    bool IsSectorForm() const { return sector_form_ != 0; }
    const uint8_t* GetKey(size_t* length) const;

    // Makers; each sets err (and returns null) on failure. The legacy scrambler needs no key.
    static DBEngBlockEncrypter* MakeScrambler(uint32_t sector_base, bool sector_form, a_cipher_error* err);
    static DBEngBlockEncrypter* Make(uint32_t id, const void* key, size_t length, a_cipher_key_form form,
                                     bool sector_form, const uint8_t* salt16, uint32_t sector_base,
                                     uint32_t iterations_thousands, a_cipher_error* err);

  private:
    DBEngBlockEncrypter() = default;
    ~DBEngBlockEncrypter();
    int32_t crypt(bool enc, void* data, size_t length, uint32_t sector);
    int32_t crypt(bool enc, void* data, size_t length, const uint8_t iv[16]);
    int32_t crypt_page(bool enc, void* page, uint32_t page_size, uint32_t sector, const uint8_t* iv);

    uint32_t refs_ = 1;
    uint32_t head_skip_ = 0, head_allowance_ = 0, tail_skip_ = 0, tail_allowance_ = 0;
    uint32_t sector_base_ = 0;
    void* cipher_ = nullptr;  // null: the legacy scrambler
    const a_block_cipher_provider* provider_ = nullptr;
    uint32_t sector_form_ = 0;
    uint8_t* key_ = nullptr;
    size_t key_length_ = 0;
};

// Factories of the page cipher; null with err set on failure (error 29 for a missing key).
DBEngBlockEncrypter* CreateBlockCypher(uint32_t sector_base, bool sector_form, a_cipher_error* err);
DBEngBlockEncrypter* CreateBlockCypher(uint32_t id, const void* key, size_t length, a_cipher_error* err);
DBEngBlockEncrypter* CreateBlockCypher(uint32_t id, const void* key, size_t length, bool sector_form,
                                       const uint8_t* salt16, uint32_t sector_base, uint32_t iterations,
                                       a_cipher_error* err);
DBEngBlockEncrypter* CreateBlockCypher(const char* name, const void* key, size_t length, bool sector_form,
                                       const uint8_t* salt16, uint32_t sector_base, uint32_t iterations,
                                       a_cipher_error* err);

// The legacy scrambler over a byte run, driven by a 32-bit number (docs/formats.md); false
// when its work buffer cannot be had (the run is then unchanged).
bool LegacyScramble(uint8_t* data, size_t length, uint32_t number, bool restore);
