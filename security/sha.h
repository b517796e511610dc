// SHA-1 and SHA-256 (FIPS 180) and the table CRC-32 of the built-in crypto provider.
//
// The processor's SHA extensions and carry-less multiplication are used when present (see
// security/crypto_cpu.h); results are identical to the portable code. Contexts are used by one
// thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- SHA-256 ----------------------------------------------------------------------------------

struct UT_SHA256_CTX {
    uint64_t total;     // bytes hashed so far: 64 bits, so digests stay right past 4 GiB
    uint32_t buffered;  // bytes waiting in buffer
    uint8_t buffer[64];
    uint32_t state[8];
};

// Each returns 1. Update takes any split of the input. Final writes the digest and leaves the
// state words in digest byte order.
int UT_SHA256_Init(UT_SHA256_CTX* ctx);
int UT_SHA256_Update(UT_SHA256_CTX* ctx, const void* data, size_t length);
int UT_SHA256_Final(UT_SHA256_CTX* ctx, uint8_t out[32]);
int UT_SHA256_Hash(uint8_t out[32], const void* data, size_t length);

// ---- SHA-1 --------------------------------------------------------------------------------------

struct SHA_CTX_ORVIX {
    uint32_t count;        // bytes waiting in data
    uint32_t blocks_high;  // high word of the count of 64-byte blocks
    uint32_t blocks;       // low word
    uint32_t data[16];     // the block being filled, as host-order words once it is compressed
    uint32_t digest[5];    // chaining words
};

void SHAInit(SHA_CTX_ORVIX* ctx);
// Starts from the given chaining words with an empty buffer.
void SHAInit2(SHA_CTX_ORVIX* ctx, const uint32_t chain[5]);
// Hashes the bytes; a part block is kept and joined with the next call's data.
void SHAUpdate(SHA_CTX_ORVIX* ctx, const void* data, int length);
// Pads, appends the length in bits and compresses; the digest is ctx->digest (five words).
void SHAFinal(SHA_CTX_ORVIX* ctx);
// Finishes a block the caller filled with `words` host-order words in ctx->data: the words up to
// the 15th are cleared (with 15 or more words the block is compressed first and a cleared block
// follows), the last word becomes length, and the block is compressed.
void SHAFinal2(SHA_CTX_ORVIX* ctx, int words, uint32_t length);
// The 80-step compression of ctx->data (host-order words) into the chaining words.
void ProcessBlock(SHA_CTX_ORVIX* ctx);
// Reverses the bytes of each 32-bit word of the first byte_count bytes.
void byteReverse(uint32_t* words, int byte_count);

// Digests as five host-order words.
void SHAString(const char* text, uint32_t out[5]);
void SHABlock(const void* data, size_t length, uint32_t out[5]);
// The digest of a file (1 when it cannot be opened, else 0); the second form appends the date's
// four bytes in big-endian order to the contents.
int SHAFile(const char* path, uint32_t out[5]);
int SHAFileDate(const char* path, uint32_t date, uint32_t out[5]);

// ---- CRC-32 ------------------------------------------------------------------------------------

// The reflected CRC-32 of IEEE 802.3 (zlib's) without the inversions: the caller starts from
// 0xFFFFFFFF and inverts the result. A length of 0 returns crc unchanged.
uint32_t ECrc32Block(uint32_t crc, const void* data, size_t length);
