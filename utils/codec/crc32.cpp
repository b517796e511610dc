#include "utils/codec/crc32.h"

#include <cstddef>
#include <cstring>

#include "utils/codec/crc_fold.h"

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
struct Folding {
    static constexpr uint64_t k128[2] = {xpow_mod(128), xpow_mod(192)};
    static constexpr uint64_t k512[2] = {xpow_mod(512), xpow_mod(576)};
    static constexpr uint64_t k2048[2] = {xpow_mod(2048), xpow_mod(2112)};

    KX_CRC_CLMUL static __m128i byte_swap_mask() {
        return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    }
    KX_CRC_CLMUL static __m128i load(const unsigned char* p) {
        return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap_mask());
    }
    KX_CRC_VCLMUL static __m512i load4(const unsigned char* p) {
        const int64_t hi = 0x0001020304050607, lo = 0x08090a0b0c0d0e0f;  // byte reversal per lane
        const __m512i swap = _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
        return _mm512_shuffle_epi8(_mm512_loadu_si512(p), swap);
    }
    // The start value stands in front of the message, 128 bits before the end of the first lane.
    KX_CRC_CLMUL static __m128i start(uint32_t reg) {
        return _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(reg)), crc_fold::constant<k128>(),
                                    0x00);
    }
    KX_CRC_CLMUL static uint32_t reduce(__m128i lane) {
        alignas(16) unsigned char rest[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(lane, byte_swap_mask()));
        return update_table(0, rest, 16);
    }
    static uint32_t table(uint32_t reg, const unsigned char* p, size_t n) { return update_table(reg, p, n); }
};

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
        if (path == Path::kVclmul && n >= 512) return ~crc_fold::update_wide<Folding>(reg, data, n);
        if (path != Path::kTable) return ~crc_fold::update<Folding>(reg, data, n);
    }
#endif
    return ~update_table(reg, data, n);
}

unsigned int CRC32Portable(unsigned char const* data, unsigned int n, unsigned int crc) {
    return ~update_table(crc, data, n);
}
