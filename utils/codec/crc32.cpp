#include "utils/codec/crc32.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Feeding one byte b computes reg' = (reg * x^8 + b) mod P: the register is the message
// (preceded by the start value) reduced modulo P, with no x^32 factor. Being linear, it can be
// computed a word at a time from tables, or by carry-less multiplication folding.

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

// x^k mod P, for the folding constants.
constexpr uint32_t xpow_mod(unsigned k) {
    uint32_t r = 1;
    for (unsigned i = 0; i < k; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? kPoly : 0);
    return r;
}

// table[j][b] = b * x^(8 * (j + 4)) mod P. Slicing by 16: a block of 16 bytes multiplies the
// register by x^128, so its four bytes and the first twelve of the block go through tables; the
// last four bytes of the block need no reduction at all.
struct Tables {
    uint32_t t[16][256];
};

constexpr Tables make_tables() {
    Tables tb{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b << 24;
        for (int i = 0; i < 8; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? kPoly : 0);
        tb.t[0][b] = r;
    }
    for (int j = 1; j < 16; ++j)
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t prev = tb.t[j - 1][b];
            tb.t[j][b] = (prev << 8) ^ tb.t[0][prev >> 24];
        }
    return tb;
}

constexpr Tables kTables = make_tables();

inline uint32_t load_be32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

uint32_t update_table(uint32_t reg, const unsigned char* p, size_t n) {
    const auto& t = kTables.t;
    while (n >= 16) {
        uint32_t w0 = load_be32(p);
        uint32_t w1 = load_be32(p + 4);
        uint32_t w2 = load_be32(p + 8);
        uint32_t w3 = load_be32(p + 12);
        reg = t[15][reg >> 24] ^ t[14][(reg >> 16) & 0xff] ^ t[13][(reg >> 8) & 0xff] ^ t[12][reg & 0xff] ^
              t[11][w0 >> 24] ^ t[10][(w0 >> 16) & 0xff] ^ t[9][(w0 >> 8) & 0xff] ^ t[8][w0 & 0xff] ^
              t[7][w1 >> 24] ^ t[6][(w1 >> 16) & 0xff] ^ t[5][(w1 >> 8) & 0xff] ^ t[4][w1 & 0xff] ^
              t[3][w2 >> 24] ^ t[2][(w2 >> 16) & 0xff] ^ t[1][(w2 >> 8) & 0xff] ^ t[0][w2 & 0xff] ^ w3;
        p += 16;
        n -= 16;
    }
    while (n-- > 0) reg = (reg << 8) ^ t[0][reg >> 24] ^ *p++;
    return reg;
}

#if defined(__x86_64__)

// 128-bit lanes hold 16 message bytes byte-reversed, so that bit i is the coefficient of x^i.
// Folding a lane forward by D bits: hi * (x^(D+64) mod P) + lo * (x^D mod P), congruent mod P.
constexpr uint64_t kX64 = xpow_mod(64), kX128 = xpow_mod(128), kX192 = xpow_mod(192);
constexpr uint64_t kX256 = xpow_mod(256), kX320 = xpow_mod(320);
constexpr uint64_t kX384 = xpow_mod(384), kX448 = xpow_mod(448);
constexpr uint64_t kX512 = xpow_mod(512), kX576 = xpow_mod(576);
constexpr uint64_t kX2048 = xpow_mod(2048), kX2112 = xpow_mod(2112);

#define KX_CLMUL __attribute__((target("pclmul,ssse3")))
#define KX_VCLMUL __attribute__((target("pclmul,ssse3,avx512f,avx512bw,vpclmulqdq")))

KX_CLMUL inline __m128i byte_swap_mask() {
    return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

KX_CLMUL inline __m128i load_reversed(const unsigned char* p) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap_mask());
}

KX_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i data) {
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), data);
}

// The start value stands in front of the message, 128 bits before the end of the first lane.
KX_CLMUL inline __m128i start_value(uint32_t reg) {
    return _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(reg)), _mm_set_epi64x(kX192, kX128), 0x00);
}

// Folds the remaining whole lanes into x, reduces it with the table code, then the tail.
KX_CLMUL uint32_t finish(__m128i x, const unsigned char* p, size_t n) {
    const __m128i k128 = _mm_set_epi64x(kX192, kX128);
    while (n >= 16) {
        x = fold(x, k128, load_reversed(p));
        p += 16;
        n -= 16;
    }
    alignas(16) unsigned char rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x, byte_swap_mask()));
    return update_table(update_table(0, rest, 16), p, n);
}

// n >= 64: four 128-bit lanes.
KX_CLMUL uint32_t update_clmul(uint32_t reg, const unsigned char* p, size_t n) {
    const __m128i k512 = _mm_set_epi64x(kX576, kX512);
    const __m128i k128 = _mm_set_epi64x(kX192, kX128);
    __m128i a0 = _mm_xor_si128(load_reversed(p), start_value(reg));
    __m128i a1 = load_reversed(p + 16);
    __m128i a2 = load_reversed(p + 32);
    __m128i a3 = load_reversed(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = fold(a0, k512, load_reversed(p));
        a1 = fold(a1, k512, load_reversed(p + 16));
        a2 = fold(a2, k512, load_reversed(p + 32));
        a3 = fold(a3, k512, load_reversed(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i x = fold(a0, k128, a1);
    x = fold(x, k128, a2);
    x = fold(x, k128, a3);
    return finish(x, p, n);
}

KX_VCLMUL inline __m512i load_reversed512(const unsigned char* p, __m512i swap) {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), swap);
}

KX_VCLMUL inline __m512i fold512(__m512i x, __m512i k, __m512i data) {
    __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    return _mm512_ternarylogic_epi64(hi, lo, data, 0x96);  // three-way XOR
}

// n >= 256: four 512-bit registers of four 128-bit lanes each, the lowest lane holding the
// lowest addresses.
KX_VCLMUL uint32_t update_vclmul(uint32_t reg, const unsigned char* p, size_t n) {
    const int64_t hi = 0x0001020304050607, lo = 0x08090a0b0c0d0e0f;  // byte reversal per lane
    const __m512i swap = _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
    const __m512i k2048 = _mm512_set_epi64(kX2112, kX2048, kX2112, kX2048, kX2112, kX2048, kX2112, kX2048);
    const __m512i k512 = _mm512_set_epi64(kX576, kX512, kX576, kX512, kX576, kX512, kX576, kX512);
    __m512i a0 = _mm512_xor_si512(load_reversed512(p, swap), _mm512_zextsi128_si512(start_value(reg)));
    __m512i a1 = load_reversed512(p + 64, swap);
    __m512i a2 = load_reversed512(p + 128, swap);
    __m512i a3 = load_reversed512(p + 192, swap);
    p += 256;
    n -= 256;
    while (n >= 256) {
        a0 = fold512(a0, k2048, load_reversed512(p, swap));
        a1 = fold512(a1, k2048, load_reversed512(p + 64, swap));
        a2 = fold512(a2, k2048, load_reversed512(p + 128, swap));
        a3 = fold512(a3, k2048, load_reversed512(p + 192, swap));
        p += 256;
        n -= 256;
    }
    __m512i z = fold512(a0, k512, a1);
    z = fold512(z, k512, a2);
    z = fold512(z, k512, a3);
    while (n >= 64) {
        z = fold512(z, k512, load_reversed512(p, swap));
        p += 64;
        n -= 64;
    }
    // Lanes 0..3 lie 384, 256, 128 and 0 bits before the end; the last is multiplied by
    // x^64 mod P and 1, which keeps it congruent.
    const __m512i kLanes = _mm512_set_epi64(kX64, 1, kX192, kX128, kX320, kX256, kX448, kX384);
    __m512i m = _mm512_xor_si512(_mm512_clmulepi64_epi128(z, kLanes, 0x11),
                                 _mm512_clmulepi64_epi128(z, kLanes, 0x00));
    __m128i x = _mm_xor_si128(
        _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, m, 0), _mm512_maskz_extracti32x4_epi32(0xF, m, 1)),
        _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, m, 2),
                      _mm512_maskz_extracti32x4_epi32(0xF, m, 3)));
    return finish(x, p, n);
}
#undef KX_CLMUL
#undef KX_VCLMUL

enum class Path { kTable, kClmul, kVclmul };

Path best_path() {
    static const Path path = [] {
        if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("ssse3")) return Path::kTable;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("vpclmulqdq"))
            return Path::kVclmul;
        return Path::kClmul;
    }();
    return path;
}

#endif

}  // namespace

unsigned int InitCRC32() {
    return 0xFFFFFFFFu;
}

unsigned int CRC32(unsigned char const* data, unsigned int n, unsigned int crc) {
    uint32_t reg = crc;
#if defined(__x86_64__)
    if (n >= 128) {
        Path path = best_path();
        if (path == Path::kVclmul && n >= 512) return ~update_vclmul(reg, data, n);
        if (path != Path::kTable) return ~update_clmul(reg, data, n);
    }
#endif
    return ~update_table(reg, data, n);
}

unsigned int CRC32Portable(unsigned char const* data, unsigned int n, unsigned int crc) {
    return ~update_table(crc, data, n);
}
