// AVX2 and AVX-512 kernels, compiled for those instruction sets function by function and chosen
// at run time (utf_kernels.cpp). Each takes whole blocks of well-formed text only and stops at
// the first block it cannot take whole; the narrower loops carry on from there, so the output
// is the same bytes whichever kernel ran.
#include "utils/locale/conv/utf_kernels.h"

#if KX_CONV_WIDE
// GCC 12's AVX-512 headers start some intrinsics from an undefined register and warn about it.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace conv_kernels {
namespace {

// An intrinsic or helper can be inlined only into a function whose target set includes its own, so
// helpers that use wide vectors carry one of these two attributes, and so do their callers. Code
// without the attribute stays at the build's baseline.
#define KX_AVX2 __attribute__((target("avx2,bmi,lzcnt,popcnt")))
#define KX_AVX512 \
    __attribute__((target("avx2,bmi,lzcnt,popcnt,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2")))

// pshufb patterns: keep the 16-bit lanes of an 8-lane group whose bit is set in the index,
// packed to the front.
struct PackUnits {
    // Aligned because put_units16 loads rows with _mm_load_si128, which faults on a misaligned
    // address. Rows are 16 bytes, so aligning the array aligns each row.
    alignas(16) unsigned char shuf[256][16];
    PackUnits() {
        for (unsigned k = 0; k < 256; ++k) {
            unsigned n = 0;
            for (unsigned j = 0; j < 8; ++j)
                if ((k >> j) & 1) {
                    // A unit moves as two bytes, low one first. For k = 5 (units 0 and 2) the row
                    // starts 0, 2's neighbours in order: 0, 1, 4, 5. The other twelve entries are
                    // 0x80, which makes pshufb write zero.
                    shuf[k][n++] = static_cast<unsigned char>(2 * j);
                    shuf[k][n++] = static_cast<unsigned char>(2 * j + 1);
                }
            while (n < 16) shuf[k][n++] = 0x80;
        }
    }
};

// pshufb patterns for four units held as UTF-8 bytes in 32-bit lanes: index bit j says unit j
// takes two bytes or more, bit 4+j three. Each unit keeps its leading 1-3 bytes.
struct PackUtf8 {
    alignas(16) unsigned char shuf[256][16];
    // Output bytes for each index, from 4 when all four units are ASCII to 12 when all take three
    // bytes. put_utf8_4 advances by it.
    unsigned char length[256];
    PackUtf8() {
        for (unsigned k = 0; k < 256; ++k) {
            unsigned n = 0;
            for (unsigned j = 0; j < 4; ++j) {
                // Index 0x13 has bits 0, 1 and 4 set: unit 0 takes 1+1+1 = 3 bytes, unit 1 takes
                // 2, units 2 and 3 take 1. The row then begins 0, 1, 2, 4, 5, 8, 12 and the length
                // is 7.
                const unsigned len = 1 + ((k >> j) & 1) + ((k >> (4 + j)) & 1);
                for (unsigned b = 0; b < len; ++b) shuf[k][n++] = static_cast<unsigned char>(4 * j + b);
            }
            length[k] = static_cast<unsigned char>(n);
            while (n < 16) shuf[k][n++] = 0x80;
        }
    }
};

// Both tables are filled by their constructors during static initialisation and only read
// afterwards, so threads can share them without locking.
const PackUnits kPackUnits;
const PackUtf8 kPackUtf8;

// Per-position class masks of up to 64 UTF-8 bytes (bit p for byte p).
struct Classes {
    // cont marks continuation bytes and l2, l3, l4 the leads of two-, three- and four-byte
    // characters. bad marks bytes that occur nowhere in UTF-8. range marks a lead whose second
    // byte would make the character overlong, a surrogate or above U+10FFFF; its bit sits at the
    // lead, not at the second byte.
    uint64_t cont, l2, l3, l4, bad, range;
};

// The part of a block the vector step may take: positions [0, n) where byte n starts a
// character, checked whole. 0 when the block has anything the careful loop must see.
inline unsigned take_length(const Classes& c, uint64_t leads) {
    // A character starting at byte 0 gives no end to cut at, and n = 0 would mean no progress, so
    // bit 0 does not count. Testing for zero next also protects __builtin_clzll, which is
    // undefined for 0.
    leads &= ~uint64_t{1};
    if (leads == 0) return 0;
    // n is the last character start in the block. That character may run past the block's end, so
    // it is left for the next round and only the bytes before it are taken.
    const unsigned n = 63 - static_cast<unsigned>(__builtin_clzll(leads));
    // upto includes bit n and before stops short of it: for n = 3 they are 0xF and 0x7.
    const uint64_t upto = n == 63 ? ~uint64_t{0} : (uint64_t{2} << n) - 1;
    const uint64_t before = (uint64_t{1} << n) - 1;
    // Each lead marks the places where its continuation bytes must be. E2 82 AC 41 gives l3 = 1
    // and expect = 0b0110, equal to cont, so n = 3 is returned. With E2 82 41, expect is 0b110 but
    // cont is 0b010, and the result is 0. A block that opens with a continuation byte fails as
    // well, since expect never has bit 0.
    const uint64_t expect = (c.l2 << 1) | (c.l3 << 1) | (c.l3 << 2) | (c.l4 << 1) | (c.l4 << 2) | (c.l4 << 3);
    // Bit n takes part here so that a character cut short just before n is noticed. The check for
    // bad and range below leaves it out, because byte n is not consumed.
    if (((expect ^ c.cont) & upto) != 0) return 0;
    if (((c.bad | c.range) & before) != 0) return 0;
    return n;
}

// ---- AVX2 -----------------------------------------------------------------------------------

KX_AVX2 inline uint32_t mask8(__m256i v) {
    // The cast to unsigned matters: movemask returns an int, and with bit 31 set it would
    // sign-extend into the upper half when callers widen it to 64 bits.
    return static_cast<uint32_t>(_mm256_movemask_epi8(v));
}

// Packs the units whose keep bits are set, one 128-bit half at a time because the byte shuffle
// cannot cross halves. Both stores write 16 bytes whatever is kept, so o needs 32 bytes of room.
// The second store starts right after the kept units of the first and covers its zero tail.
KX_AVX2 inline unsigned char* put_units16(unsigned char* o, __m256i r, uint32_t keep) {
    const uint32_t k0 = keep & 0xFF, k1 = (keep >> 8) & 0xFF;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_shuffle_epi8(_mm256_castsi256_si128(r),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(kPackUnits.shuf[k0]))));
    o += 2 * __builtin_popcount(k0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_shuffle_epi8(_mm256_extracti128_si256(r, 1),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(kPackUnits.shuf[k1]))));
    return o + 2 * __builtin_popcount(k1);
}

// The operations of the shared block loops at this width.
struct Avx2 {
    static constexpr int kBytes = 32;
    static constexpr uint64_t kLeads = 0x1FFFFFFFFull;  // byte 32 is classified too
    using Bytes = __m256i;
    using Units = __m256i;

    KX_AVX2 static Bytes load(const unsigned char* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    KX_AVX2 static uint64_t high(Bytes v) { return mask8(v); }
    KX_AVX2 static void widen(unsigned char* o, Bytes v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
    }
    // Reads 33 bytes, one more than a block, so the caller must have that many left.
    KX_AVX2 static Classes classify(const unsigned char* i, Bytes v0, uint64_t high) {
        // Lane p of v1 holds byte p + 1, which puts a lead and its second byte in the same lane
        // for the range tests.
        const __m256i v1 = load(i + 1);
        // Signed bytes: continuation below -64, C2-DF from -62, E0-EF from -32, F0-F4 from -16.
        const uint32_t cont = mask8(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), v0));
        // ASCII bytes are positive as signed values and pass this and the following comparisons
        // too. That is why the results are masked with high further down.
        const uint32_t ge_c2 = mask8(_mm256_cmpgt_epi8(v0, _mm256_set1_epi8(-63)));
        const uint32_t ge_e0 = mask8(_mm256_cmpgt_epi8(v0, _mm256_set1_epi8(-33)));
        const uint32_t ge_f0 = mask8(_mm256_cmpgt_epi8(v0, _mm256_set1_epi8(-17)));
        const uint32_t ge_f5 = mask8(_mm256_cmpgt_epi8(v0, _mm256_set1_epi8(-12)));
        const __m256i lt_a0 = _mm256_cmpgt_epi8(_mm256_set1_epi8(-96), v1);
        const __m256i lt_90 = _mm256_cmpgt_epi8(_mm256_set1_epi8(-112), v1);
        // The second byte must be A0-BF after E0, 80-9F after ED, 90-BF after F0 and 80-8F after
        // F4. ED A0, for example, would decode to the surrogate D800. A second byte that is no
        // continuation at all may slip through here, but the expect test in take_length turns it
        // down.
        const __m256i range = _mm256_or_si256(
            _mm256_or_si256(
                _mm256_and_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8(static_cast<char>(0xE0))), lt_a0),
                _mm256_andnot_si256(lt_a0, _mm256_cmpeq_epi8(v0, _mm256_set1_epi8(static_cast<char>(0xED))))),
            _mm256_or_si256(
                _mm256_and_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8(static_cast<char>(0xF0))), lt_90),
                _mm256_andnot_si256(lt_90,
                                    _mm256_cmpeq_epi8(v0, _mm256_set1_epi8(static_cast<char>(0xF4))))));
        // Byte 32 continues a character or starts one.
        const uint64_t cont32 = (mask8(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), v1)) >> 31) & 1;
        Classes c;
        // Bit 32 lets take_length end a block at n = 32, so 32 bytes can be taken at once when the
        // next character starts right after them.
        c.cont = cont | (cont32 << 32);
        c.l2 = high & ge_c2 & ~ge_e0;
        c.l3 = high & ge_e0 & ~ge_f0;
        c.l4 = high & ge_f0 & ~ge_f5;
        // The first term catches C0 and C1, which are neither continuations nor valid leads; the
        // second catches F5 to FF.
        c.bad = (high & ~cont & ~ge_c2) | (high & ge_f5);
        c.range = mask8(range);
        return c;
    }

    KX_AVX2 static Units widen_half(const unsigned char* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    KX_AVX2 static Units set(int x) { return _mm256_set1_epi16(static_cast<short>(x)); }
    KX_AVX2 static Units and_(Units a, Units b) { return _mm256_and_si256(a, b); }
    KX_AVX2 static Units or_(Units a, Units b) { return _mm256_or_si256(a, b); }
    KX_AVX2 static Units add(Units a, Units b) { return _mm256_add_epi16(a, b); }
    template <int k>
    KX_AVX2 static Units shl(Units a) {
        return _mm256_slli_epi16(a, k);
    }
    template <int k>
    KX_AVX2 static Units shr(Units a) {
        return _mm256_srli_epi16(a, k);
    }
    // x where b < limit, r elsewhere.
    KX_AVX2 static Units below(Units b, int limit, Units x, Units r) {
        // The comparison is signed, so b and limit must stay below 0x8000; within that range it
        // agrees with the unsigned one in Avx512.
        return _mm256_blendv_epi8(r, x, _mm256_cmpgt_epi16(set(limit), b));
    }
    KX_AVX2 static unsigned char* put_units(unsigned char* o, Units r, uint64_t keep) {
        return put_units16(o, r, static_cast<uint32_t>(keep));
    }
};

namespace avx2 {
// The block loops are included twice, once per instruction set, with KX_VEC naming the attribute.
// The separate namespaces keep the two sets of definitions from clashing.
#define KX_VEC KX_AVX2
#include "utils/locale/conv/utf_kernels_x86_blocks.h"
#undef KX_VEC
}  // namespace avx2

KX_AVX2 void utf8_to_utf16_avx2(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                                const unsigned char* out_end) {
    avx2::utf8_to_utf16_blocks<Avx2>(ip, in_end, op, out_end);
}

// Builds the one-, two- and three-byte forms of all eight units and then selects by size. The
// first output byte is the lowest in its lane: 00E9 gives 0xA9C3, stored as C3 A9, and 20AC gives
// 0xAC82E2, stored as E2 82 AC. Surrogates would come out as three-byte forms, so the caller must
// have ruled them out.
KX_AVX2 inline __m256i utf8_bytes8(__m128i units) {
    const __m256i u = _mm256_cvtepu16_epi32(units);
    const __m256i x3f = _mm256_set1_epi32(0x3F);
    const __m256i low = _mm256_and_si256(u, x3f);
    const __m256i w2 = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(u, 6), _mm256_slli_epi32(low, 8)),
                                       _mm256_set1_epi32(0x80C0));
    const __m256i w3 =
        _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(u, 12),
                                        _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(u, 6), x3f), 8)),
                        _mm256_or_si256(_mm256_slli_epi32(low, 16), _mm256_set1_epi32(0x8080E0)));
    // The order of the two blends matters: a unit below 0x80 is also below 0x800, so the one-byte
    // choice has to come last to win.
    __m256i r = _mm256_blendv_epi8(w3, w2, _mm256_cmpgt_epi32(_mm256_set1_epi32(0x800), u));
    return _mm256_blendv_epi8(r, u, _mm256_cmpgt_epi32(_mm256_set1_epi32(0x80), u));
}

// Stores 16 bytes but advances only by the 4 to 12 that count; the next store overwrites the rest.
KX_AVX2 inline unsigned char* put_utf8_4(unsigned char* o, __m128i w, unsigned k) {
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(o),
        _mm_shuffle_epi8(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kPackUtf8.shuf[k]))));
    return o + kPackUtf8.length[k];
}

KX_AVX2 void utf16_to_utf8_avx2(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                                const unsigned char* out_end) {
    const unsigned char* i = ip;
    unsigned char* o = op;
    const __m256i zero = _mm256_setzero_si256();
    // The output bound covers the whole stores, not just the result. Four put_utf8_4 calls start
    // at most 36 bytes in and write 16, so they reach no further than 52.
    while (in_end - i >= 32 && out_end - o >= 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i));
        if (_mm256_testz_si256(a, _mm256_set1_epi16(static_cast<short>(0xFF80)))) {
            if (in_end - i >= 64) {
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i + 32));
                if (_mm256_testz_si256(b, _mm256_set1_epi16(static_cast<short>(0xFF80)))) {
                    // The pack works within 128-bit halves and leaves the quarters as a-low,
                    // b-low, a-high, b-high. 0xD8 swaps the middle two to restore text order.
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                                        _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
                    i += 64;
                    o += 32;
                    continue;
                }
            }
            const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, a), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(p));
            i += 32;
            o += 16;
            continue;
        }
        // The top five bits answer two questions: 0xD800 there means any surrogate, high or low,
        // and zero means the unit is below 0x800.
        const __m256i top = _mm256_and_si256(a, _mm256_set1_epi16(static_cast<short>(0xF800)));
        if (!_mm256_testz_si256(_mm256_cmpeq_epi16(top, _mm256_set1_epi16(static_cast<short>(0xD800))),
                                _mm256_set1_epi8(-1)))
            break;  // surrogates: the careful loop pairs them
        const __m256i ge80 = _mm256_andnot_si256(
            _mm256_cmpeq_epi16(_mm256_and_si256(a, _mm256_set1_epi16(static_cast<short>(0xFF80))), zero),
            _mm256_set1_epi8(-1));
        const __m256i ge800 = _mm256_andnot_si256(_mm256_cmpeq_epi16(top, zero), _mm256_set1_epi8(-1));
        // Bytes 0-7: units 0-7 two bytes or more, 8-15: three; 16-31 the same for units 8-15.
        const uint32_t m = mask8(_mm256_packs_epi16(ge80, ge800));
        const __m256i lo = utf8_bytes8(_mm256_castsi256_si128(a));
        const __m256i hi = utf8_bytes8(_mm256_extracti128_si256(a, 1));
        // Each index takes its low four bits from the two-bytes-or-more flags and its high four
        // from the three-byte flags. If units 0 and 1 are 00E9 and 20AC and the rest ASCII, m is
        // 0x203, the first index is 0x23 and 2+3+1+1 = 7 bytes are written.
        o = put_utf8_4(o, _mm256_castsi256_si128(lo), (m & 0xF) | ((m >> 4) & 0xF0));
        o = put_utf8_4(o, _mm256_extracti128_si256(lo, 1), ((m >> 4) & 0xF) | ((m >> 8) & 0xF0));
        o = put_utf8_4(o, _mm256_castsi256_si128(hi), ((m >> 16) & 0xF) | ((m >> 20) & 0xF0));
        o = put_utf8_4(o, _mm256_extracti128_si256(hi, 1), ((m >> 20) & 0xF) | ((m >> 24) & 0xF0));
        i += 32;
    }
    ip = i;
    op = o;
}

// Bytes above 0x7F looked up one by one over a widened block: single-byte text is mostly ASCII.
KX_AVX2 size_t map_to_utf16_avx2(const unsigned char* in, size_t n, unsigned char* out, const uint16_t* map) {
    // Returns how many bytes were mapped, a multiple of 32; the last n % 32 are left to the
    // caller.
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i),
                            _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
        // high &= high - 1 clears the lowest set bit, so the loop runs once per non-ASCII byte and
        // replaces the widened value just stored there.
        for (uint32_t high = mask8(v); high != 0; high &= high - 1) {
            const size_t j = i + static_cast<size_t>(__builtin_ctz(high));
            put_unit(out + 2 * j, map[in[j]]);
        }
    }
    return i;
}

// ---- AVX-512 --------------------------------------------------------------------------------

struct Avx512 {
    static constexpr int kBytes = 64;
    // Byte 64 is not classified at this width, so take_length can return at most 63 here.
    static constexpr uint64_t kLeads = ~uint64_t{0};
    using Bytes = __m512i;
    using Units = __m512i;

    KX_AVX512 static Bytes load(const unsigned char* p) { return _mm512_loadu_si512(p); }
    KX_AVX512 static uint64_t high(Bytes v) { return _mm512_movepi8_mask(v); }
    KX_AVX512 static void widen(unsigned char* o, Bytes v) {
        _mm512_storeu_si512(o, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v)));
        _mm512_storeu_si512(o + 64, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1)));
    }
    KX_AVX512 static Classes classify(const unsigned char* i, Bytes v0, uint64_t high) {
        // This load makes the block need 65 readable bytes.
        const __m512i v1 = load(i + 1);
        Classes c;
        // ASCII is also below C0 in an unsigned comparison, hence the mask with high. The lead
        // tests need no such mask, because ASCII never reaches C2.
        c.cont = _mm512_cmplt_epu8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xC0))) & high;
        const uint64_t ge_c2 = _mm512_cmpge_epu8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xC2)));
        const uint64_t ge_e0 = _mm512_cmpge_epu8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xE0)));
        const uint64_t ge_f0 = _mm512_cmpge_epu8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xF0)));
        const uint64_t ge_f5 = _mm512_cmpge_epu8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xF5)));
        const uint64_t lt_a0 = _mm512_cmplt_epu8_mask(v1, _mm512_set1_epi8(static_cast<char>(0xA0)));
        const uint64_t lt_90 = _mm512_cmplt_epu8_mask(v1, _mm512_set1_epi8(static_cast<char>(0x90)));
        c.l2 = ge_c2 & ~ge_e0;
        c.l3 = ge_e0 & ~ge_f0;
        c.l4 = ge_f0 & ~ge_f5;
        c.bad = (high & ~c.cont & ~ge_c2) | ge_f5;
        c.range = (_mm512_cmpeq_epi8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xE0))) & lt_a0) |
                  (_mm512_cmpeq_epi8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xED))) & ~lt_a0) |
                  (_mm512_cmpeq_epi8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xF0))) & lt_90) |
                  (_mm512_cmpeq_epi8_mask(v0, _mm512_set1_epi8(static_cast<char>(0xF4))) & ~lt_90);
        return c;
    }

    KX_AVX512 static Units widen_half(const unsigned char* p) {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    KX_AVX512 static Units set(int x) { return _mm512_set1_epi16(static_cast<short>(x)); }
    KX_AVX512 static Units and_(Units a, Units b) { return _mm512_and_si512(a, b); }
    KX_AVX512 static Units or_(Units a, Units b) { return _mm512_or_si512(a, b); }
    KX_AVX512 static Units add(Units a, Units b) { return _mm512_add_epi16(a, b); }
    template <int k>
    KX_AVX512 static Units shl(Units a) {
        return _mm512_slli_epi16(a, k);
    }
    template <int k>
    KX_AVX512 static Units shr(Units a) {
        return _mm512_srli_epi16(a, k);
    }
    KX_AVX512 static Units below(Units b, int limit, Units x, Units r) {
        return _mm512_mask_mov_epi16(r, _mm512_cmplt_epu16_mask(b, set(limit)), x);
    }
    KX_AVX512 static unsigned char* put_units(unsigned char* o, Units r, uint64_t keep) {
        const uint32_t k = static_cast<uint32_t>(keep);
        // The store is always 64 bytes wide, with zeros after the kept units, so o needs that much
        // room even when keep is 0.
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi16(k, r));
        return o + 2 * __builtin_popcount(k);
    }
};

namespace avx512 {
#define KX_VEC KX_AVX512
#include "utils/locale/conv/utf_kernels_x86_blocks.h"
#undef KX_VEC
}  // namespace avx512

KX_AVX512 void utf8_to_utf16_avx512(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                                    const unsigned char* out_end) {
    avx512::utf8_to_utf16_blocks<Avx512>(ip, in_end, op, out_end);
}

// Sixteen units as UTF-8 bytes in 32-bit lanes, `next` being the units one place on. A high
// surrogate takes its pair's four bytes, the low one none (the caller has checked they pair).
template <bool kPairs>
KX_AVX512 inline __m512i utf8_bytes16(__m256i units, __m256i next, uint64_t& keep) {
    const __m512i u = _mm512_cvtepu16_epi32(units);
    const __m512i x3f = _mm512_set1_epi32(0x3F);
    const __m512i low = _mm512_and_si512(u, x3f);
    const __m512i w2 = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(u, 6), _mm512_slli_epi32(low, 8)),
                                       _mm512_set1_epi32(0x80C0));
    const __m512i w3 =
        _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(u, 12),
                                        _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(u, 6), x3f), 8)),
                        _mm512_or_si512(_mm512_slli_epi32(low, 16), _mm512_set1_epi32(0x8080E0)));
    const __mmask16 two = _mm512_cmplt_epu32_mask(u, _mm512_set1_epi32(0x800));
    const __mmask16 one = _mm512_cmplt_epu32_mask(u, _mm512_set1_epi32(0x80));
    // Each lane gets a nonzero byte for every output byte it will give, and the test below turns
    // that into four keep bits per lane. 00E9 ends with 0x0101, which is keep bits 0011. Three
    // bytes is the default, and the narrower cases override it, narrowest last.
    __m512i lengths = _mm512_set1_epi32(0x010101);
    lengths = _mm512_mask_mov_epi32(lengths, two, _mm512_set1_epi32(0x0101));
    lengths = _mm512_mask_mov_epi32(lengths, one, _mm512_set1_epi32(0x01));
    const __m512i bytes = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(w3, two, w2), one, u);
    if (!kPairs) {
        keep = _mm512_test_epi8_mask(lengths, lengths);
        return bytes;
    }
    // The constant is (0xD800 << 10) + 0xDC00 - 0x10000, so one addition removes both surrogate
    // bases and adds the 0x10000 offset. D83D DE00 gives 0x360F400 + 0xDE00 - 0x35FDC00 = 0x1F600.
    // The value means something only in lanes holding a high surrogate; the final mask ignores the
    // others.
    const __m512i cp =
        _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(u, 10), _mm512_cvtepu16_epi32(next)),
                         _mm512_set1_epi32(-0x35FDC00));
    const __m512i w4 = _mm512_or_si512(
        _mm512_or_si512(_mm512_srli_epi32(cp, 18),
                        _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(cp, 12), x3f), 8)),
        _mm512_or_si512(
            _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(cp, 6), x3f), 16),
                            _mm512_slli_epi32(_mm512_and_si512(cp, x3f), 24)),
            _mm512_set1_epi32(static_cast<int>(0x808080F0u))));
    const __m512i kind = _mm512_and_si512(u, _mm512_set1_epi32(0xFC00));
    const __mmask16 high = _mm512_cmpeq_epi32_mask(kind, _mm512_set1_epi32(0xD800));
    const __mmask16 second = _mm512_cmpeq_epi32_mask(kind, _mm512_set1_epi32(0xDC00));
    // Surrogates got the three-byte default above, so these two lines must come after it: four
    // bytes for the high one, none for the low one.
    lengths = _mm512_mask_mov_epi32(lengths, high, _mm512_set1_epi32(0x01010101));
    lengths = _mm512_mask_mov_epi32(lengths, second, _mm512_setzero_si512());
    keep = _mm512_test_epi8_mask(lengths, lengths);
    return _mm512_mask_mov_epi32(bytes, high, w4);
}

KX_AVX512 void utf16_to_utf8_avx512(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                                    const unsigned char* out_end) {
    const unsigned char* i = ip;
    unsigned char* o = op;
    // 66 input bytes because next is loaded from i + 2. The output bound covers two 64-byte
    // stores: the first half yields at most 49 bytes, fifteen units of three and a high surrogate
    // of four, so the second store ends by 113.
    while (in_end - i >= 66 && out_end - o >= 128) {
        const __m512i a = _mm512_loadu_si512(i);
        if (_mm512_test_epi16_mask(a, _mm512_set1_epi16(static_cast<short>(0xFF80))) == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm512_cvtepi16_epi8(a));
            i += 64;
            o += 32;
            continue;
        }
        // Surrogates must pair inside the block; a high one in the last place waits for the next.
        const __m512i kind = _mm512_and_si512(a, _mm512_set1_epi16(static_cast<short>(0xFC00)));
        const uint32_t high = _mm512_cmpeq_epi16_mask(kind, _mm512_set1_epi16(static_cast<short>(0xD800)));
        const uint32_t second = _mm512_cmpeq_epi16_mask(kind, _mm512_set1_epi16(static_cast<short>(0xDC00)));
        // A low surrogate must sit exactly one place after each high one. The shift drops bit 31,
        // so a high one in the last place passes, while a low one in place 0 always fails because
        // nothing in this block precedes it.
        if (second != (high << 1)) break;
        uint64_t k0, k1;
        __m512i lo, hi;
        if (high == 0) {
            lo = utf8_bytes16<false>(_mm512_castsi512_si256(a), _mm256_setzero_si256(), k0);
            hi = utf8_bytes16<false>(_mm512_extracti64x4_epi64(a, 1), _mm256_setzero_si256(), k1);
        } else {
            // Lane j of next holds unit j + 1, so a pair split between the lower and upper sixteen
            // units is still joined.
            const __m512i next = _mm512_loadu_si512(i + 2);
            lo = utf8_bytes16<true>(_mm512_castsi512_si256(a), _mm512_castsi512_si256(next), k0);
            hi = utf8_bytes16<true>(_mm512_extracti64x4_epi64(a, 1), _mm512_extracti64x4_epi64(next, 1), k1);
        }
        const bool held = (high >> 31) != 0;
        // Clears the four keep bits of the last unit. Its partner lies outside the block and has
        // not been checked, so the input advances by 62 and the high surrogate opens the next
        // block.
        if (held) k1 &= 0x0FFFFFFFFFFFFFFFull;
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(k0, lo));
        o += __builtin_popcountll(k0);
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(k1, hi));
        o += __builtin_popcountll(k1);
        i += held ? 62 : 64;
    }
    ip = i;
    op = o;
}

// The upper half of the map in four registers of 32 units, looked up 32 bytes at a time.
KX_AVX512 size_t map_to_utf16_avx512(const unsigned char* in, size_t n, unsigned char* out,
                                     const uint16_t* map) {
    // Only entries 128 to 255 are loaded, since ASCII passes through unmapped.
    const __m512i t0 = _mm512_loadu_si512(map + 128);
    const __m512i t1 = _mm512_loadu_si512(map + 160);
    const __m512i t2 = _mm512_loadu_si512(map + 192);
    const __m512i t3 = _mm512_loadu_si512(map + 224);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512i b = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
        const __mmask32 high = _mm512_cmpge_epu16_mask(b, _mm512_set1_epi16(0x80));
        if (high == 0) {
            _mm512_storeu_si512(out + 2 * i, b);
            continue;
        }
        // Index bits 0-5 pick within a pair of registers, bit 6 picks the pair.
        const __m512i lo = _mm512_permutex2var_epi16(t0, b, t1);
        const __m512i hi = _mm512_permutex2var_epi16(t2, b, t3);
        // For byte 0xE9, bits 0-5 are 0x29, entry 9 of a pair's second register, and bit 6 is set,
        // so the result is t3[9], which is map[233]. ASCII lanes are looked up too, but the mask
        // in the store discards those results.
        const __mmask32 upper = _mm512_test_epi16_mask(b, _mm512_set1_epi16(0x40));
        const __m512i mapped = _mm512_mask_mov_epi16(lo, upper, hi);
        _mm512_storeu_si512(out + 2 * i, _mm512_mask_mov_epi16(b, high, mapped));
    }
    return i;
}

// Units up to 0xFF through the map's first page held in two registers, the rest one by one.
KX_AVX512 size_t utf16_map_to_bytes_avx512(const unsigned char* in, size_t k, unsigned char* out,
                                           const unsigned char* reverse) {
    // reverse starts with 256 page numbers indexed by a unit's high byte, and page p lies at 256 *
    // p. Page number 0 means no page, and a zero byte within a page means no mapping. Without a
    // page for high byte 0 both registers stay zero, so every unit from 0x80 to 0xFF counts as
    // missing.
    const unsigned char* page0 = reverse[0] != 0 ? reverse + 256 * reverse[0] : nullptr;
    const __m512i t0 = page0 != nullptr ? _mm512_loadu_si512(page0 + 0x80) : _mm512_setzero_si512();
    const __m512i t1 = page0 != nullptr ? _mm512_loadu_si512(page0 + 0xC0) : _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 32 <= k; i += 32) {
        const __m512i a = _mm512_loadu_si512(in + 2 * i);
        const __m256i low = _mm512_cvtepi16_epi8(a);
        const uint32_t plain = ~_mm512_test_epi16_mask(a, _mm512_set1_epi16(static_cast<short>(0xFF80)));
        if (plain == 0xFFFFFFFFu) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), low);
            continue;
        }
        const uint32_t latin =
            ~_mm512_test_epi16_mask(a, _mm512_set1_epi16(static_cast<short>(0xFF00))) & ~plain;
        // Index bit 6 picks the register and bits 0-5 the place in it; bit 7 is ignored. Unit 0xE9
        // therefore reads t1[0x29], which is page0[0xE9].
        const __m256i looked =
            _mm512_castsi512_si256(_mm512_permutex2var_epi8(t0, _mm512_castsi256_si512(low), t1));
        const __m256i bytes = _mm256_mask_mov_epi8(low, latin, looked);
        // The whole block is stored before failures are known, so after an early return the bytes
        // from the returned index onward mean nothing.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
        const uint32_t missing = _mm256_mask_cmpeq_epi8_mask(latin, bytes, _mm256_setzero_si256());
        // Missing units join the ones above 0xFF so that both are visited in text order. If unit 3
        // is above 0xFF and unit 5 is missing, unit 3 is mapped first and then i + 5 is returned,
        // with everything before it filled in.
        for (uint32_t rest = ~(plain | latin) | missing; rest != 0; rest &= rest - 1) {
            const size_t j = i + static_cast<size_t>(__builtin_ctz(rest));
            if ((missing >> (j - i)) & 1) return j;
            const unsigned u = get_unit(in + 2 * j);
            const unsigned page = reverse[u >> 8];
            const unsigned char byte = page != 0 ? reverse[256 * page + (u & 0xFF)] : 0;
            // Zero can stand for failure because U+0000 is below 0x80 and never reaches this
            // lookup.
            if (byte == 0) return j;
            out[j] = byte;
        }
    }
    // A result below k means either a tail shorter than 32 units or, from the returns above, a
    // unit without a mapping; the count alone does not tell which.
    return i;
}

}  // namespace

// There is no AVX2 version and no test of g_level here, so call it only when g_level is at least
// kLevelAVX512.
size_t utf16_map_to_bytes_wide(const unsigned char* in, size_t k, unsigned char* out,
                               const unsigned char* reverse) {
    return utf16_map_to_bytes_avx512(in, k, out, reverse);
}

void utf8_to_utf16_wide(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                        const unsigned char* out_end) {
    // Every lower level lands on the AVX2 kernel, kLevelSSE2 included, so callers must have
    // checked for at least kLevelAVX2.
    if (g_level >= kLevelAVX512)
        utf8_to_utf16_avx512(ip, in_end, op, out_end);
    else
        utf8_to_utf16_avx2(ip, in_end, op, out_end);
}

void utf16_to_utf8_wide(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                        const unsigned char* out_end) {
    if (g_level >= kLevelAVX512)
        utf16_to_utf8_avx512(ip, in_end, op, out_end);
    else
        utf16_to_utf8_avx2(ip, in_end, op, out_end);
}

size_t map_to_utf16_wide(const unsigned char* in, size_t n, unsigned char* out, const uint16_t* map) {
    return g_level >= kLevelAVX512 ? map_to_utf16_avx512(in, n, out, map)
                                   : map_to_utf16_avx2(in, n, out, map);
}

int wide_level_supported() {
    // Needed before __builtin_cpu_supports when this may run ahead of the runtime's own
    // constructors; calling it again does no harm.
    __builtin_cpu_init();
    // The widest level is tested first, since such a processor passes the AVX2 test as well. VBMI
    // provides the two-register byte lookup and VBMI2 the byte and 16-bit compress used by the
    // kernels above.
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt"))
        return kLevelAVX512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt"))
        return kLevelAVX2;
    return kLevelSSE2;
}

}  // namespace conv_kernels
#endif
