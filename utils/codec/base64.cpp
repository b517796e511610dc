#include "utils/codec/base64.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint32_t kBad = 0x01000000u;  // above any 24-bit group value

// Encoding: the two characters of every 12-bit value, so a group costs two lookups.
// Decoding: each character's value already shifted into its place in the 24-bit group, so a
// group is four lookups OR-ed together, and one test finds any character outside the alphabet.
struct Alphabet {
    char pairs[4096][2];
    uint32_t dec[4][256];
    unsigned char value[256];  // 255 outside the alphabet
};

constexpr Alphabet make_alphabet(const char* chars) {
    Alphabet a{};
    for (int v = 0; v < 4096; ++v) {
        a.pairs[v][0] = chars[v >> 6];
        a.pairs[v][1] = chars[v & 63];
    }
    for (int c = 0; c < 256; ++c) {
        a.value[c] = 255;
        for (int k = 0; k < 4; ++k) a.dec[k][c] = kBad;
    }
    for (int v = 0; v < 64; ++v) {
        auto c = static_cast<unsigned char>(chars[v]);
        a.value[c] = static_cast<unsigned char>(v);
        a.dec[0][c] = static_cast<uint32_t>(v) << 18;
        a.dec[1][c] = static_cast<uint32_t>(v) << 12;
        a.dec[2][c] = static_cast<uint32_t>(v) << 6;
        a.dec[3][c] = static_cast<uint32_t>(v);
    }
    return a;
}

constexpr Alphabet kAlphabets[2] = {make_alphabet(kStd), make_alphabet(kUrl)};

inline const Alphabet& alphabet(bool url) {
    return kAlphabets[url ? 1 : 0];
}

#if defined(__x86_64__)
// With byte permutes of 64-byte registers, a whole alphabet fits in registers: 16 groups are
// encoded, or 64 characters decoded and checked, per step.
#define KX_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// The zero-masking forms, all lanes on: the plain ones trip an uninitialised-value warning in
// this compiler's headers.
constexpr __mmask64 kAll = ~__mmask64{0};

struct VectorTables {
    unsigned char dec[2][128];  // character value, 0x80 outside the alphabet
    unsigned char gather[64];   // encoding: group k's bytes b1 b0 b2 b1 into dword k
    unsigned char scatter[64];  // decoding: the three bytes of dword k, high first
};

constexpr VectorTables make_vector_tables() {
    VectorTables t{};
    for (int u = 0; u < 2; ++u)
        for (int c = 0; c < 128; ++c) {
            unsigned char v = kAlphabets[u].value[c];
            t.dec[u][c] = v > 63 ? 0x80 : v;
        }
    for (int k = 0; k < 16; ++k) {
        t.gather[4 * k] = static_cast<unsigned char>(3 * k + 1);
        t.gather[4 * k + 1] = static_cast<unsigned char>(3 * k);
        t.gather[4 * k + 2] = static_cast<unsigned char>(3 * k + 2);
        t.gather[4 * k + 3] = static_cast<unsigned char>(3 * k + 1);
    }
    for (int j = 0; j < 48; ++j) t.scatter[j] = static_cast<unsigned char>(4 * (j / 3) + 2 - j % 3);
    return t;
}

constexpr VectorTables kVector = make_vector_tables();

bool have_vbmi() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return yes;
}

KX_VBMI char* encode_vbmi(char* o, const unsigned char*& p, unsigned long& groups, const char* chars) {
    const __m512i gather = _mm512_loadu_si512(kVector.gather);
    const __m512i lut = _mm512_loadu_si512(chars);
    // Within dword b1 | b0 << 8 | b2 << 16 | b1 << 24 the four 6-bit fields start at bits
    // 10, 4, 22 and 16.
    const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
    while (groups >= 16) {
        __m512i in = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, p);
        __m512i fields =
            _mm512_maskz_multishift_epi64_epi8(kAll, shifts, _mm512_maskz_permutexvar_epi8(kAll, gather, in));
        _mm512_storeu_si512(o, _mm512_maskz_permutexvar_epi8(kAll, fields, lut));
        o += 64;
        p += 48;
        groups -= 16;
    }
    return o;
}

// Stops before the first 64 characters that hold anything outside the alphabet.
KX_VBMI void decode_vbmi(unsigned char*& o, const unsigned char*& p, const unsigned char* end, bool url) {
    const __m512i lut_lo = _mm512_loadu_si512(kVector.dec[url ? 1 : 0]);
    const __m512i lut_hi = _mm512_loadu_si512(kVector.dec[url ? 1 : 0] + 64);
    const __m512i scatter = _mm512_loadu_si512(kVector.scatter);
    while (end - p >= 64) {
        __m512i in = _mm512_loadu_si512(p);
        __m512i values = _mm512_permutex2var_epi8(lut_lo, in, lut_hi);
        if (_mm512_movepi8_mask(_mm512_or_si512(values, in)) != 0) break;
        __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
        __m512i groups = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
        _mm512_mask_storeu_epi8(o, 0x0000FFFFFFFFFFFFull,
                                _mm512_maskz_permutexvar_epi8(kAll, scatter, groups));
        o += 48;
        p += 64;
    }
}
#undef KX_VBMI
#endif

inline uint64_t load_be64(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

inline uint32_t group_value(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

inline void put_group(char* o, const Alphabet& a, uint32_t v) {
    std::memcpy(o, a.pairs[v >> 12], 2);
    std::memcpy(o + 2, a.pairs[v & 0xfff], 2);
}

// Encodes `groups` whole groups of 3 bytes; two at a time while 8 bytes can be read.
char* encode_groups(char* o, const unsigned char*& p, unsigned long groups, const unsigned char* end,
                    const Alphabet& a, bool url) {
#if defined(__x86_64__)
    if (groups >= 16 && have_vbmi()) o = encode_vbmi(o, p, groups, url ? kUrl : kStd);
#endif
    while (groups >= 2 && end - p >= 8) {
        uint64_t w = load_be64(p);
        std::memcpy(o, a.pairs[(w >> 52) & 0xfff], 2);
        std::memcpy(o + 2, a.pairs[(w >> 40) & 0xfff], 2);
        std::memcpy(o + 4, a.pairs[(w >> 28) & 0xfff], 2);
        std::memcpy(o + 6, a.pairs[(w >> 16) & 0xfff], 2);
        o += 8;
        p += 6;
        groups -= 2;
    }
    while (groups-- > 0) {
        put_group(o, a, group_value(p));
        o += 4;
        p += 3;
    }
    return o;
}

}  // namespace

int base64_encode_group(char out[4], unsigned char const* in, int n, bool url, bool pad) {
    const char* chars = url ? kUrl : kStd;
    uint32_t v = static_cast<uint32_t>(in[0]) << 16;
    if (n > 1) v |= static_cast<uint32_t>(in[1]) << 8;
    if (n > 2) v |= in[2];
    out[0] = chars[v >> 18];
    out[1] = chars[(v >> 12) & 63];
    if (n > 2) {
        out[2] = chars[(v >> 6) & 63];
        out[3] = chars[v & 63];
        return 4;
    }
    int len = 2;
    if (n == 2) out[len++] = chars[(v >> 6) & 63];
    if (!pad) return len;
    while (len < 4) out[len++] = '=';
    return 4;
}

unsigned long base64_encoded_length(unsigned long n, unsigned long line, bool pad) {
    unsigned long chars = n / 3 * 4;
    if (n % 3 != 0) chars += pad ? 4 : n % 3 + 1;
    if (line != 0) chars += chars / line * 2;
    return chars;
}

long base64_encode(char* out, void const* in, unsigned long n, unsigned long line, bool url, bool pad) {
    if (line % 4 != 0) return -1;
    if (n == 0) return 0;
    const Alphabet& a = alphabet(url);
    auto p = static_cast<const unsigned char*>(in);
    const unsigned char* end = p + n;
    char* o = out;
    unsigned long groups = n / 3;
    if (line == 0) {
        o = encode_groups(o, p, groups, end, a, url);
    } else {
        const unsigned long per_line = line / 4;
        while (groups >= per_line) {
            o = encode_groups(o, p, per_line, end, a, url);
            groups -= per_line;
            *o++ = '\r';
            *o++ = '\n';
        }
        o = encode_groups(o, p, groups, end, a, url);
        // Only a padded last group can complete a line.
        if (n % 3 != 0 && pad && groups + 1 == per_line) {
            o += base64_encode_group(o, p, static_cast<int>(n % 3), url, pad);
            *o++ = '\r';
            *o++ = '\n';
            return o - out;
        }
    }
    if (n % 3 != 0) o += base64_encode_group(o, p, static_cast<int>(n % 3), url, pad);
    return o - out;
}

int base64_decode_group(unsigned char out[3], char const in[4], bool url) {
    const unsigned char* value = alphabet(url).value;
    unsigned a = value[static_cast<unsigned char>(in[0])];
    unsigned b = value[static_cast<unsigned char>(in[1])];
    if (a > 63 || b > 63) return -1;
    out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
    if (in[2] == '=') return in[3] == '=' ? 1 : -1;
    unsigned c = value[static_cast<unsigned char>(in[2])];
    if (c > 63) return -1;
    out[1] = static_cast<unsigned char>(b << 4 | c >> 2);
    if (in[3] == '=') return 2;
    unsigned d = value[static_cast<unsigned char>(in[3])];
    if (d > 63) return -1;
    out[2] = static_cast<unsigned char>(c << 6 | d);
    return 3;
}

long base64_decode(void* out, char const* in, unsigned long n, bool url, bool strict) {
    const Alphabet& a = alphabet(url);
    auto p = reinterpret_cast<const unsigned char*>(in);
    const unsigned char* end = p + n;
    auto o = static_cast<unsigned char*>(out);
#if defined(__x86_64__)
    const bool vector = have_vbmi();
#endif
    for (;;) {
#if defined(__x86_64__)
        if (vector) decode_vbmi(o, p, end, url);
#endif
        // Whole groups of alphabet characters; anything else (a break, padding, a bad
        // character) drops to the careful path below for one group.
        while (end - p >= 4) {
            uint32_t v = a.dec[0][p[0]] | a.dec[1][p[1]] | a.dec[2][p[2]] | a.dec[3][p[3]];
            if (v & kBad) break;
            o[0] = static_cast<unsigned char>(v >> 16);
            o[1] = static_cast<unsigned char>(v >> 8);
            o[2] = static_cast<unsigned char>(v);
            o += 3;
            p += 4;
        }
        char group[4];
        int k = 0;
        while (p < end && k < 4) {
            char c = static_cast<char>(*p++);
            if (c != '\r' && c != '\n') group[k++] = c;
        }
        if (k == 0) break;
        if (k < 4) {
            if (strict) return -1;
            while (k < 4) group[k++] = '=';
        }
        int got = base64_decode_group(o, group, url);
        if (got < 0) return -1;
        o += got;
    }
    return o - static_cast<unsigned char*>(out);
}
