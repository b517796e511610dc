// AES (FIPS 197) over a key state: key set-up, single blocks, ECB runs and CBC in place.
//
// The portable cipher is table-driven (round tables for encryption and for the equivalent inverse
// cipher). When the state's use_ni flag is set (the caller checks IsAESNISupported first) the
// processor's AES instructions do the work; the results are identical. A state is used by one
// thread at a time; different states are independent.
#pragma once
#include <cstddef>
#include <cstdint>

struct alignas(16) OrvixAESState {
    uint8_t enc_bytes[15 * 16];  // round keys in the cipher's byte order
    uint8_t dec_bytes[15 * 16];  // equivalent inverse cipher: inner keys through InvMixColumns
    uint32_t ek[60];             // the same keys as big-endian words, for the tables
    uint32_t dk[60];
    uint32_t rounds;  // 10, 12 or 14; 0 while unset
    uint32_t use_ni;  // processor instructions
};

// bits 128, 192 or 256: expands the key and returns 1; any other value returns 0 and leaves the
// state unset. The instruction flag is left as it was.
int OrvixAES_KeyInit(OrvixAESState* state, const uint8_t* key, unsigned bits);
// Wipes the round keys.
void OrvixAES_KeyFini(OrvixAESState* state);
// One 16-byte block; in and out may be the same buffer.
void OrvixAES_EncryptBlock(const OrvixAESState* state, const uint8_t* in, uint8_t* out);
void OrvixAES_DecryptBlock(const OrvixAESState* state, const uint8_t* in, uint8_t* out);
// Electronic codebook over the length / 16 whole blocks; in and out may be the same buffer.
void OrvixAES_EncryptECB(const OrvixAESState* state, const uint8_t* in, uint8_t* out, size_t length);
void OrvixAES_DecryptECB(const OrvixAESState* state, const uint8_t* in, uint8_t* out, size_t length);
// CBC in place over the length / 16 whole blocks. Return 1.
int OrvixAES_EncryptCBC(const OrvixAESState* state, const uint8_t* iv, uint8_t* data, size_t length);
int OrvixAES_DecryptCBC(const OrvixAESState* state, const uint8_t* iv, uint8_t* data, size_t length);
