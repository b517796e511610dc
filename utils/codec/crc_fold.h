// Carry-less multiplication folding shared by the table-driven CRCs (utils/codec/crc32 and the
// crypto provider's reflected CRC-32). A CRC register is the message reduced modulo the
// polynomial, so 128-bit lanes of message can be multiplied forward over the bytes that follow
// them (folded) and added in; the last lane is reduced by the CRC's own table code.
//
// The CRC describes itself through a traits class T (all static):
//   load(p), load4(p)     one lane, or four lanes of a 512-bit register, as the constants expect them
//   start(reg)            the start register placed as a lane to add to the first one
//   reduce(lane)          the register after the lane's 16 bytes, from 0 (the table code)
//   table(reg, p, n)      the table code over bytes
//   k128, k512, k2048     {low half, high half} constants folding a lane 128, 512 or 2048 bits on
// x86-64 only; callers check the processor (pclmul and ssse3; for the wide form also avx512f, avx512bw
// and vpclmulqdq).
#pragma once
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define KX_CRC_CLMUL __attribute__((target("pclmul,ssse3")))
#define KX_CRC_VCLMUL __attribute__((target("pclmul,ssse3,avx512f,avx512bw,vpclmulqdq")))

namespace crc_fold {

template <const uint64_t (&k)[2]>
KX_CRC_CLMUL inline __m128i constant() {
    return _mm_set_epi64x(static_cast<long long>(k[1]), static_cast<long long>(k[0]));
}

template <const uint64_t (&k)[2]>
KX_CRC_VCLMUL inline __m512i constant4() {
    const auto lo = static_cast<long long>(k[0]), hi = static_cast<long long>(k[1]);
    return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

KX_CRC_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i data) {
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), data);
}

KX_CRC_VCLMUL inline __m512i fold4(__m512i x, __m512i k, __m512i data) {
    __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    return _mm512_ternarylogic_epi64(hi, lo, data, 0x96);  // three-way XOR
}

// Folds the remaining whole lanes into x, reduces it, then the tail.
template <class T>
KX_CRC_CLMUL uint32_t finish(__m128i x, const unsigned char* p, size_t n) {
    const __m128i k128 = constant<T::k128>();
    while (n >= 16) {
        x = fold(x, k128, T::load(p));
        p += 16;
        n -= 16;
    }
    return T::table(T::reduce(x), p, n);
}

// n >= 64: four lanes in flight.
template <class T>
KX_CRC_CLMUL uint32_t update(uint32_t reg, const unsigned char* p, size_t n) {
    const __m128i k512 = constant<T::k512>(), k128 = constant<T::k128>();
    __m128i a0 = _mm_xor_si128(T::load(p), T::start(reg));
    __m128i a1 = T::load(p + 16), a2 = T::load(p + 32), a3 = T::load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = fold(a0, k512, T::load(p));
        a1 = fold(a1, k512, T::load(p + 16));
        a2 = fold(a2, k512, T::load(p + 32));
        a3 = fold(a3, k512, T::load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i x = fold(a0, k128, a1);
    x = fold(x, k128, a2);
    x = fold(x, k128, a3);
    return finish<T>(x, p, n);
}

// n >= 256: four 512-bit registers of four lanes each, the lowest lane at the lowest address.
template <class T>
KX_CRC_VCLMUL uint32_t update_wide(uint32_t reg, const unsigned char* p, size_t n) {
    const __m512i k2048 = constant4<T::k2048>(), k512 = constant4<T::k512>();
    __m512i a0 = _mm512_xor_si512(T::load4(p), _mm512_zextsi128_si512(T::start(reg)));
    __m512i a1 = T::load4(p + 64), a2 = T::load4(p + 128), a3 = T::load4(p + 192);
    p += 256;
    n -= 256;
    while (n >= 256) {
        a0 = fold4(a0, k2048, T::load4(p));
        a1 = fold4(a1, k2048, T::load4(p + 64));
        a2 = fold4(a2, k2048, T::load4(p + 128));
        a3 = fold4(a3, k2048, T::load4(p + 192));
        p += 256;
        n -= 256;
    }
    __m512i z = fold4(a0, k512, a1);
    z = fold4(z, k512, a2);
    z = fold4(z, k512, a3);
    while (n >= 64) {
        z = fold4(z, k512, T::load4(p));
        p += 64;
        n -= 64;
    }
    // The four lanes, first to last, folded into one.
    const __m128i k128 = constant<T::k128>();
    __m128i x =
        fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 0), k128, _mm512_maskz_extracti32x4_epi32(0xF, z, 1));
    x = fold(x, k128, _mm512_maskz_extracti32x4_epi32(0xF, z, 2));
    x = fold(x, k128, _mm512_maskz_extracti32x4_epi32(0xF, z, 3));
    return finish<T>(x, p, n);
}

}  // namespace crc_fold

#endif
