// MD5 (RFC 1321) over a caller-owned context: md5_init, md5_append any number of times,
// md5_finish. A fingerprint only (schema hashes, protocol digests, UUID nodes), never a
// security measure of its own.
#pragma once
#include <cstdint>

struct md5_state_s {
    uint32_t count[2];         // bits added so far, low word first; wraps at 2^64
    uint32_t state[4];         // chaining variables A, B, C, D
    unsigned char buffer[64];  // input not yet compressed: count / 8 mod 64 bytes of it
};

void md5_init(md5_state_s* pms);
// n <= 0 adds nothing.
void md5_append(md5_state_s* pms, const unsigned char* data, int n);
// Pads, appends the bit count and writes A, B, C, D low byte first. The context is left as it
// is (not cleared, not reusable without md5_init).
void md5_finish(md5_state_s* pms, unsigned char digest[16]);
