// Inner loops shared by the converters: runs of ASCII between UTF-8 (or any byte set) and
// UTF-16LE, and byte-to-unit table lookups. SSE2 where the compiler targets it (always on
// x86-64), with AVX2 and AVX-512 kernels in front where the processor has them (chosen once at
// start), a portable loop elsewhere or when switched off; all give the same bytes. The fast
// loops may write scratch bytes past the output position they report, but never past the room
// they require; no kernel reads outside its input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KX_CONV_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define KX_CONV_WIDE 1
#else
#define KX_CONV_WIDE 0
#endif

// Test seams: false makes every kernel take the portable loop, true the widest the processor
// has. A level (0 portable, 1 SSE2, 2 AVX2, 3 AVX-512) is capped at what the processor has;
// the level set is returned.
void conv_set_simd(bool on);
bool conv_simd_enabled();
int conv_set_simd_level(int level);
int conv_simd_level();

namespace conv_kernels {

enum { kLevelPortable = 0, kLevelSSE2 = 1, kLevelAVX2 = 2, kLevelAVX512 = 3 };

extern bool g_simd;  // level 1 or more
extern int g_level;

#if KX_CONV_WIDE
// Whole well-formed blocks only (see utf_kernels_x86.cpp); level 2 or more.
void utf8_to_utf16_wide(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                        const unsigned char* out_end);
void utf16_to_utf8_wide(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                        const unsigned char* out_end);
// Returns the bytes done: a multiple of 32.
size_t map_to_utf16_wide(const unsigned char* in, size_t n, unsigned char* out, const uint16_t* map);
// As utf16_map_to_bytes on blocks of 32 units; level 3.
size_t utf16_map_to_bytes_wide(const unsigned char* in, size_t k, unsigned char* out,
                               const unsigned char* reverse);
int wide_level_supported();
#endif

inline void put_unit(unsigned char* out, unsigned u) {
    out[0] = static_cast<unsigned char>(u);
    out[1] = static_cast<unsigned char>(u >> 8);
}
inline unsigned get_unit(const unsigned char* in) {
    return in[0] | (static_cast<unsigned>(in[1]) << 8);
}
// The four UTF-8 bytes of the character a surrogate pair stands for.
inline void put_utf8_pair(unsigned char* out, unsigned high, unsigned low) {
    const unsigned cp = (high << 10) + low - 0x35FDC00;
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
}

// Widens the leading ASCII bytes of in[0..n) into units at out, at most room_units of them.
// Returns the bytes converted.
inline size_t ascii_to_utf16(const unsigned char* in, size_t n, unsigned char* out, size_t room_units) {
    const size_t k = n < room_units ? n : room_units;
    size_t i = 0;
#if KX_CONV_SSE2
    if (g_simd) {
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
            if (mask != 0) {
                if ((mask & 0xFF) == 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(v, zero));
                    i += 8;
                }
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(v, zero));
            i += 16;
        }
    }
#endif
    while (i + 8 <= k) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        if ((w & 0x8080808080808080ull) != 0) break;
        for (size_t j = 0; j < 8; ++j) put_unit(out + 2 * (i + j), in[i + j]);
        i += 8;
    }
    while (i < k && in[i] < 0x80) {
        put_unit(out + 2 * i, in[i]);
        ++i;
    }
    return i;
}

// Narrows the leading units below 0x80 of the UTF-16LE text in[0..2*units) into bytes at out,
// at most room of them. Returns the units converted.
inline size_t utf16_ascii_to_bytes(const unsigned char* in, size_t units, unsigned char* out, size_t room) {
    const size_t k = units < room ? units : room;
    size_t i = 0;
#if KX_CONV_SSE2
    if (g_simd) {
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= k) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
            __m128i t = _mm_and_si128(_mm_or_si128(a, b), high);
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(t, zero)) != 0xFFFF) break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
            i += 16;
        }
        if (i + 8 <= k) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(a, high), zero)) == 0xFFFF) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, a));
                i += 8;
            }
        }
    }
#endif
    while (i + 4 <= k) {
        uint64_t w;
        std::memcpy(&w, in + 2 * i, 8);
        if ((w & 0xFF80FF80FF80FF80ull) != 0) break;
        out[i] = in[2 * i];
        out[i + 1] = in[2 * i + 2];
        out[i + 2] = in[2 * i + 4];
        out[i + 3] = in[2 * i + 6];
        i += 4;
    }
    while (i < k && in[2 * i + 1] == 0 && in[2 * i] < 0x80) {
        out[i] = in[2 * i];
        ++i;
    }
    return i;
}

// Every byte of in[0..n) through the 256-unit map into units at out. The map's lower half
// must be the identity (as in every single-byte map: ASCII is ASCII).
inline void map_to_utf16(const unsigned char* in, size_t n, unsigned char* out, const uint16_t* map) {
    size_t i = 0;
#if KX_CONV_WIDE
    if (g_level >= kLevelAVX2) i = map_to_utf16_wide(in, n, out, map);
#endif
#if KX_CONV_SSE2
    if (g_simd) {
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= n) {
            // Widen all sixteen, then put the mapped units over the bytes above 0x7F.
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            if (_mm_movemask_epi8(v) == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(v, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(v, zero));
            } else {
                for (size_t j = i; j < i + 16; ++j) put_unit(out + 2 * j, map[in[j]]);
            }
            i += 16;
        }
    }
#endif
    for (; i < n; ++i) put_unit(out + 2 * i, map[in[i]]);
}

// UTF-16LE units through a single-byte set's inverse map (page table: reverse[u >> 8] is the
// page, reverse[256 * page + (u & 0xFF)] the byte, 0 for none) while blocks of 16 units and 16
// bytes of room remain; units below 0x80 are themselves. Stops before a unit the map lacks.
// Returns the units converted.
inline size_t utf16_map_to_bytes(const unsigned char* in, size_t units, unsigned char* out, size_t room,
                                 const unsigned char* reverse) {
    const size_t k = units < room ? units : room;
    size_t i = 0;
#if KX_CONV_WIDE
    if (g_level >= kLevelAVX512) {
        i = utf16_map_to_bytes_wide(in, k, out, reverse);
        if (k - i >= 32) return i;  // a unit the map lacks
    }
#endif
#if KX_CONV_WIDE
    if (g_level >= kLevelAVX512) {
        i = utf16_map_to_bytes_wide(in, k, out, reverse);
        if (k - i >= 32) return i;  // a unit the map lacks
    }
#endif
#if KX_CONV_SSE2
    if (g_simd) {
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= k) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
            unsigned plain = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, high), zero),
                                                  _mm_cmpeq_epi16(_mm_and_si128(b, high), zero))));
            for (unsigned rest = ~plain & 0xFFFF; rest != 0; rest &= rest - 1) {
                const size_t j = i + static_cast<size_t>(__builtin_ctz(rest));
                const unsigned u = get_unit(in + 2 * j);
                const unsigned page = reverse[u >> 8];
                const unsigned char byte = page != 0 ? reverse[256 * page + (u & 0xFF)] : 0;
                if (byte == 0) return j;
                out[j] = byte;
            }
            i += 16;
        }
    }
#else
    (void)in;
    (void)out;
    (void)reverse;
#endif
    return i;
}

// Well-formed UTF-8 into UTF-16LE while at least 16 bytes of input and 36 of room remain;
// stops before anything else (stray or ill-formed bytes, the last bytes of the input), which
// the caller's careful loop takes on.
inline void utf8_to_utf16_narrow(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                                 const unsigned char* out_end) {
    const unsigned char* i = ip;
    unsigned char* o = op;
    while (in_end - i >= 16 && out_end - o >= 36) {
        size_t ascii;
#if KX_CONV_SSE2
        if (g_simd) {
            const __m128i zero = _mm_setzero_si128();
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
            if (mask == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(v, zero));
                i += 16;
                o += 32;
                continue;
            }
            // All sixteen widened; the units past the ASCII prefix are rewritten below.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(v, zero));
            ascii = static_cast<size_t>(__builtin_ctz(mask));
            i += ascii;
            o += 2 * ascii;
            ascii = 0;
        } else
#endif
        {
            uint64_t w;
            std::memcpy(&w, i, 8);
            w &= 0x8080808080808080ull;
            if (w == 0) {
                for (size_t j = 0; j < 8; ++j) put_unit(o + 2 * j, i[j]);
                i += 8;
                o += 16;
                continue;
            }
            ascii = 0;
            while (i[ascii] < 0x80) ++ascii;
        }
        for (; ascii > 0; --ascii) {
            put_unit(o, *i++);
            o += 2;
        }
        // A run of characters above 0x7F.
        while (in_end - i >= 4 && out_end - o >= 4 && *i >= 0x80) {
            const unsigned b = i[0];
            if (b >= 0xC2 && b <= 0xDF) {
                if ((i[1] & 0xC0) != 0x80) goto out;
                put_unit(o, ((b & 0x1F) << 6) | (i[1] & 0x3F));
                i += 2;
                o += 2;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if ((i[1] & 0xC0) != 0x80 || (i[2] & 0xC0) != 0x80) goto out;
                const unsigned cp = ((b & 0x0F) << 12) | ((i[1] & 0x3F) << 6) | (i[2] & 0x3F);
                if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) goto out;
                put_unit(o, cp);
                i += 3;
                o += 2;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if ((i[1] & 0xC0) != 0x80 || (i[2] & 0xC0) != 0x80 || (i[3] & 0xC0) != 0x80) goto out;
                const unsigned cp =
                    ((b & 0x07) << 18) | ((i[1] & 0x3F) << 12) | ((i[2] & 0x3F) << 6) | (i[3] & 0x3F);
                if (cp < 0x10000 || cp > 0x10FFFF) goto out;
                put_unit(o, (cp >> 10) + 0xD7C0);
                put_unit(o + 2, (cp & 0x3FF) | 0xDC00);
                i += 4;
                o += 4;
            } else {
                goto out;
            }
        }
        if (in_end - i < 4 || (*i >= 0x80 && out_end - o < 4)) break;
    }
out:
    ip = i;
    op = o;
}

// Well-formed UTF-16LE into UTF-8 while at least 8 units of input and 32 bytes of room
// remain; stops before anything else (unpaired surrogates, the last units of the input).
inline void utf16_to_utf8_narrow(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                                 const unsigned char* out_end) {
    const unsigned char* i = ip;
    unsigned char* o = op;
    while (in_end - i >= 16 && out_end - o >= 32) {
        size_t ascii;
#if KX_CONV_SSE2
        if (g_simd) {
            const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
            const __m128i zero = _mm_setzero_si128();
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i));
            unsigned mask =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(a, high), zero)));
            if (mask == 0xFFFF) {
                if (in_end - i >= 32) {
                    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i + 16));
                    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(b, high), zero)) == 0xFFFF) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
                        i += 32;
                        o += 16;
                        continue;
                    }
                }
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, a));
                i += 16;
                o += 8;
                continue;
            }
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, a));
            ascii = static_cast<size_t>(__builtin_ctz(~mask)) / 2;
            i += 2 * ascii;
            o += ascii;
            ascii = 0;
        } else
#endif
        {
            uint64_t w;
            std::memcpy(&w, i, 8);
            w &= 0xFF80FF80FF80FF80ull;
            if (w == 0) {
                o[0] = i[0];
                o[1] = i[2];
                o[2] = i[4];
                o[3] = i[6];
                i += 8;
                o += 4;
                continue;
            }
            ascii = 0;
            while (get_unit(i + 2 * ascii) < 0x80) ++ascii;
        }
        for (; ascii > 0; --ascii) {
            *o++ = *i;
            i += 2;
        }
        // A run of units above 0x7F.
        while (in_end - i >= 4 && out_end - o >= 4) {
            const unsigned u = get_unit(i);
            if (u < 0x80) break;
            if (u < 0xD800 || u > 0xDFFF) {
                // Two or three bytes, chosen by selection: both lengths are common in mixed text.
                const bool three = u >= 0x800;
                const unsigned lead = three ? (0xE0 | (u >> 12)) : (0xC0 | (u >> 6));
                const unsigned mid = three ? (0x80 | ((u >> 6) & 0x3F)) : (0x80 | (u & 0x3F));
                o[0] = static_cast<unsigned char>(lead);
                o[1] = static_cast<unsigned char>(mid);
                o[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
                o += 2 + three;
                i += 2;
            } else {
                const unsigned u2 = get_unit(i + 2);
                if (u > 0xDBFF || u2 < 0xDC00 || u2 > 0xDFFF) goto out;
                put_utf8_pair(o, u, u2);
                o += 4;
                i += 4;
            }
        }
        if (in_end - i < 4 || out_end - o < 4) break;
    }
out:
    ip = i;
    op = o;
}

// The wide kernels take whole blocks of plain text; what stops them (a character they leave to
// the careful loop, say) is for the narrow loop, given a window of a few blocks so that the wide
// kernel gets the text after it back. Returns where the narrow loop stopped for good.
template <typename Wide, typename Narrow>
inline void wide_then_narrow(Wide wide, Narrow narrow, const unsigned char*& i, const unsigned char* in_end,
                             unsigned char*& o, const unsigned char* out_end) {
    for (;;) {
        wide(i, in_end, o, out_end);
        const unsigned char* const window = in_end - i > 160 ? i + 128 : in_end;
        narrow(i, window, o, out_end);
        // The narrow loop leaves less than a block of its window when nothing stopped it.
        if (window == in_end || window - i >= 32 || out_end - o < 128) return;
    }
}

// Well-formed UTF-8 into UTF-16LE while at least 16 bytes of input and 36 of room remain;
// stops before anything else, which the caller's careful loop takes on.
inline void utf8_to_utf16_fast(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                               const unsigned char* out_end) {
#if KX_CONV_WIDE
    if (g_level >= kLevelAVX2) {
        wide_then_narrow(utf8_to_utf16_wide, utf8_to_utf16_narrow, ip, in_end, op, out_end);
        return;
    }
#endif
    utf8_to_utf16_narrow(ip, in_end, op, out_end);
}

// Well-formed UTF-16LE into UTF-8 while at least 8 units of input and 32 bytes of room
// remain; stops before anything else (unpaired surrogates, the last units of the input).
inline void utf16_to_utf8_fast(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                               const unsigned char* out_end) {
#if KX_CONV_WIDE
    if (g_level >= kLevelAVX2) {
        wide_then_narrow(utf16_to_utf8_wide, utf16_to_utf8_narrow, ip, in_end, op, out_end);
        return;
    }
#endif
    utf16_to_utf8_narrow(ip, in_end, op, out_end);
}

}  // namespace conv_kernels
