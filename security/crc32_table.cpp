// The reflected CRC-32 (polynomial 0xEDB88320, zlib's), without inversions.
//
// This is not the library's in-process hash of utils/codec/crc32 (most significant bit first, a
// different register rule and results): the two share the method (tables, then carry-less
// folding of 128-bit lanes reduced by the table code) but not one line of arithmetic, since every
// constant, shift and load differs with the bit order.
#include <cstring>

#include "security/crypto_cpu.h"
#include "security/sha.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
constexpr uint64_t kH128 = fold_constant(160), kL128 = fold_constant(96);
constexpr uint64_t kH512 = fold_constant(544), kL512 = fold_constant(480);
constexpr uint64_t kH2048 = fold_constant(2080), kL2048 = fold_constant(2016);

#define KX_CLMUL __attribute__((target("pclmul,sse4.1")))
#define KX_VCLMUL __attribute__((target("pclmul,sse4.1,avx512f,avx512bw,vpclmulqdq")))

KX_CLMUL inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

KX_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i data) {
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), data);
}

// Folds the remaining whole lanes into x; the table code reduces x's 16 bytes, then the tail.
KX_CLMUL uint32_t finish(__m128i x, const uint8_t* p, size_t n) {
    const __m128i k128 = _mm_set_epi64x(kL128, kH128);
    while (n >= 16) {
        x = fold(x, k128, load(p));
        p += 16;
        n -= 16;
    }
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return update_table(update_table(0, rest, 16), p, n);
}

// n >= 64: four lanes; the start value enters the first four message bytes.
KX_CLMUL uint32_t update_clmul(uint32_t crc, const uint8_t* p, size_t n) {
    const __m128i k512 = _mm_set_epi64x(kL512, kH512);
    const __m128i k128 = _mm_set_epi64x(kL128, kH128);
    __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = fold(a0, k512, load(p));
        a1 = fold(a1, k512, load(p + 16));
        a2 = fold(a2, k512, load(p + 32));
        a3 = fold(a3, k512, load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i x = fold(a0, k128, a1);
    x = fold(x, k128, a2);
    x = fold(x, k128, a3);
    return finish(x, p, n);
}

KX_VCLMUL inline __m512i fold512(__m512i x, __m512i k, __m512i data) {
    __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    return _mm512_ternarylogic_epi64(hi, lo, data, 0x96);  // three-way XOR
}

// n >= 256: four registers of four lanes each.
KX_VCLMUL uint32_t update_vclmul(uint32_t crc, const uint8_t* p, size_t n) {
    const __m512i k2048 = _mm512_set_epi64(kL2048, kH2048, kL2048, kH2048, kL2048, kH2048, kL2048, kH2048);
    const __m512i k512 = _mm512_set_epi64(kL512, kH512, kL512, kH512, kL512, kH512, kL512, kH512);
    __m512i a0 = _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m512i a1 = _mm512_loadu_si512(p + 64), a2 = _mm512_loadu_si512(p + 128), a3 = _mm512_loadu_si512(p + 192);
    p += 256;
    n -= 256;
    while (n >= 256) {
        a0 = fold512(a0, k2048, _mm512_loadu_si512(p));
        a1 = fold512(a1, k2048, _mm512_loadu_si512(p + 64));
        a2 = fold512(a2, k2048, _mm512_loadu_si512(p + 128));
        a3 = fold512(a3, k2048, _mm512_loadu_si512(p + 192));
        p += 256;
        n -= 256;
    }
    __m512i z = fold512(a0, k512, a1);
    z = fold512(z, k512, a2);
    z = fold512(z, k512, a3);
    while (n >= 64) {
        z = fold512(z, k512, _mm512_loadu_si512(p));
        p += 64;
        n -= 64;
    }
    const __m128i k128 = _mm_set_epi64x(kL128, kH128);
    __m128i x = fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 0), k128, _mm512_maskz_extracti32x4_epi32(0xF, z, 1));
    x = fold(x, k128, _mm512_maskz_extracti32x4_epi32(0xF, z, 2));
    x = fold(x, k128, _mm512_maskz_extracti32x4_epi32(0xF, z, 3));
    return finish(x, p, n);
}
#undef KX_CLMUL
#undef KX_VCLMUL

#endif

}  // namespace

uint32_t ECrc32Block(uint32_t crc, const void* data, size_t length) {
    auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (length >= 512 && TYCI_HasVPCLMUL()) return update_vclmul(crc, p, length);
    if (length >= 128 && TYCI_HasCLMUL()) return update_clmul(crc, p, length);
#endif
    return update_table(crc, p, length);
}
