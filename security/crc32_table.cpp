// The reflected CRC-32 (polynomial 0xEDB88320, zlib's), without inversions.
//
// This is not the library's in-process hash of utils/codec/crc32 (most significant bit first, a
// different register rule and results); the two share the folding (utils/codec/crc_fold.h) and
// differ in their tables, constants and lane loads.
#include <cstring>

#include "security/crypto_cpu.h"
#include "security/sha.h"
#include "utils/codec/crc_fold.h"

namespace {

constexpr uint32_t kReflectedPoly = 0xEDB88320u;

// table[j][b]: the register after byte b followed by j zero bytes. Slicing by 16.
struct Tables {
    uint32_t t[16][256];
};

constexpr Tables make_tables() {
    Tables tb{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b;
        for (int i = 0; i < 8; ++i) r = (r >> 1) ^ ((r & 1) ? kReflectedPoly : 0);
        tb.t[0][b] = r;
    }
    for (int j = 1; j < 16; ++j)
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t prev = tb.t[j - 1][b];
            tb.t[j][b] = (prev >> 8) ^ tb.t[0][prev & 0xff];
        }
    return tb;
}

constexpr Tables kTables = make_tables();

inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t update_table(uint32_t crc, const uint8_t* p, size_t n) {
    const auto& t = kTables.t;
    while (n >= 16) {
        uint32_t w0 = load_le32(p) ^ crc;
        uint32_t w1 = load_le32(p + 4), w2 = load_le32(p + 8), w3 = load_le32(p + 12);
        crc = t[15][w0 & 0xff] ^ t[14][(w0 >> 8) & 0xff] ^ t[13][(w0 >> 16) & 0xff] ^ t[12][w0 >> 24] ^
              t[11][w1 & 0xff] ^ t[10][(w1 >> 8) & 0xff] ^ t[9][(w1 >> 16) & 0xff] ^ t[8][w1 >> 24] ^
              t[7][w2 & 0xff] ^ t[6][(w2 >> 8) & 0xff] ^ t[5][(w2 >> 16) & 0xff] ^ t[4][w2 >> 24] ^
              t[3][w3 & 0xff] ^ t[2][(w3 >> 8) & 0xff] ^ t[1][(w3 >> 16) & 0xff] ^ t[0][w3 >> 24];
        p += 16;
        n -= 16;
    }
    while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

#if defined(__x86_64__)

// x^k mod P in the plain bit order (x^31 the top bit).
constexpr uint32_t xpow_mod(unsigned k) {
    uint32_t r = 1;
    for (unsigned i = 0; i < k; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? 0x04C11DB7u : 0);
    return r;
}

constexpr uint32_t reflect32(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i)
        if (v & (1u << i)) r |= 1u << (31 - i);
    return r;
}

// A lane loaded from memory holds its first byte's first bit (the highest power) in bit 0. Its
// low half H stands for x^64 times its high half's worth; folding it D bits forward multiplies
// H by x^(D+64) and the high half L by x^D. A carry-less product of reflected operands comes out
// one power short and the 33-bit constant form adds x^32 back, hence the exponents D+32, D-32.
constexpr uint64_t fold_constant(unsigned k) {
    return uint64_t{reflect32(xpow_mod(k))} << 1;
}

struct Folding {
    static constexpr uint64_t k128[2] = {fold_constant(160), fold_constant(96)};
    static constexpr uint64_t k512[2] = {fold_constant(544), fold_constant(480)};
    static constexpr uint64_t k2048[2] = {fold_constant(2080), fold_constant(2016)};

    KX_CRC_CLMUL static __m128i load(const unsigned char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    KX_CRC_VCLMUL static __m512i load4(const unsigned char* p) { return _mm512_loadu_si512(p); }
    // The start value enters the first four message bytes.
    KX_CRC_CLMUL static __m128i start(uint32_t crc) { return _mm_cvtsi32_si128(static_cast<int>(crc)); }
    KX_CRC_CLMUL static uint32_t reduce(__m128i lane) {
        alignas(16) uint8_t rest[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(rest), lane);
        return update_table(0, rest, 16);
    }
    static uint32_t table(uint32_t crc, const unsigned char* p, size_t n) { return update_table(crc, p, n); }
};

#endif

}  // namespace

uint32_t ECrc32Block(uint32_t crc, const void* data, size_t length) {
    auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (length >= 512 && TYCI_HasVPCLMUL()) return crc_fold::update_wide<Folding>(crc, p, length);
    if (length >= 128 && TYCI_HasCLMUL()) return crc_fold::update<Folding>(crc, p, length);
#endif
    return update_table(crc, p, length);
}
