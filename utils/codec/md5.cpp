/*
 * Computes an MD5 digest from input handed over in pieces of any size. append first tops up a
 * partly filled buffer, then compresses whole blocks straight from the caller's memory and keeps
 * the remainder, so the way the input is split does not affect the result. The bit count is the
 * sole record of progress: the fill of the buffer is derived from it. md5_finish sends the padding
 * and the length through the same append, which changes the context, so md5_init must come before
 * any new message.
 */
#include "utils/codec/md5.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace {

// Copying with memcpy permits any alignment, which matters because append passes the caller's
// pointer on. The bytes 01 02 03 04 give 0x04030201 on either byte order.
inline uint32_t load_le32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_le32(unsigned char* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// The round functions in forms with short dependency chains. In G the two terms never share a
// bit, so they can be added separately and the half that does not depend on b starts early.
#define KX_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define KX_H(b, c, d) ((b) ^ (c) ^ (d))
#define KX_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Updates only the variable passed as a; callers rotate the argument names instead of moving four
// values. It expands to two statements, so it can't be the body of an unbraced if or loop.
#define KX_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);        \
    a = std::rotl(a, s) + (b)

// Where a bit of d is 1 the result takes b, elsewhere c. Both parts must be in a before the
// rotation.
#define KX_STEPG(a, b, c, d, x, t, s) \
    a += ((c) & ~(d)) + (x) + (t);    \
    a += (b) & (d);                   \
    a = std::rotl(a, s) + (b)

// Compresses `blocks` consecutive 64-byte blocks.
void compress(uint32_t abcd[4], const unsigned char* p, size_t blocks) {
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    while (blocks-- > 0) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round one takes the words in order. Each line reads what the line before produced, so
        // the lines can't be reordered; after four of them the names are back in place.
        KX_STEP(KX_F, a, b, c, d, x[0], 0xd76aa478, 7);
        KX_STEP(KX_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        KX_STEP(KX_F, c, d, a, b, x[2], 0x242070db, 17);
        KX_STEP(KX_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        KX_STEP(KX_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        KX_STEP(KX_F, d, a, b, c, x[5], 0x4787c62a, 12);
        KX_STEP(KX_F, c, d, a, b, x[6], 0xa8304613, 17);
        KX_STEP(KX_F, b, c, d, a, x[7], 0xfd469501, 22);
        KX_STEP(KX_F, a, b, c, d, x[8], 0x698098d8, 7);
        KX_STEP(KX_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        KX_STEP(KX_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        KX_STEP(KX_F, b, c, d, a, x[11], 0x895cd7be, 22);
        KX_STEP(KX_F, a, b, c, d, x[12], 0x6b901122, 7);
        KX_STEP(KX_F, d, a, b, c, x[13], 0xfd987193, 12);
        KX_STEP(KX_F, c, d, a, b, x[14], 0xa679438e, 17);
        KX_STEP(KX_F, b, c, d, a, x[15], 0x49b40821, 22);

        // Round two starts at word 1 and steps by 5 modulo 16: 1, 6, 11, 0.
        KX_STEPG(a, b, c, d, x[1], 0xf61e2562, 5);
        KX_STEPG(d, a, b, c, x[6], 0xc040b340, 9);
        KX_STEPG(c, d, a, b, x[11], 0x265e5a51, 14);
        KX_STEPG(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        KX_STEPG(a, b, c, d, x[5], 0xd62f105d, 5);
        KX_STEPG(d, a, b, c, x[10], 0x02441453, 9);
        KX_STEPG(c, d, a, b, x[15], 0xd8a1e681, 14);
        KX_STEPG(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        KX_STEPG(a, b, c, d, x[9], 0x21e1cde6, 5);
        KX_STEPG(d, a, b, c, x[14], 0xc33707d6, 9);
        KX_STEPG(c, d, a, b, x[3], 0xf4d50d87, 14);
        KX_STEPG(b, c, d, a, x[8], 0x455a14ed, 20);
        KX_STEPG(a, b, c, d, x[13], 0xa9e3e905, 5);
        KX_STEPG(d, a, b, c, x[2], 0xfcefa3f8, 9);
        KX_STEPG(c, d, a, b, x[7], 0x676f02d9, 14);
        KX_STEPG(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Round three starts at word 5 and steps by 3 modulo 16: 5, 8, 11, 14, 1.
        KX_STEP(KX_H, a, b, c, d, x[5], 0xfffa3942, 4);
        KX_STEP(KX_H, d, a, b, c, x[8], 0x8771f681, 11);
        KX_STEP(KX_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        KX_STEP(KX_H, b, c, d, a, x[14], 0xfde5380c, 23);
        KX_STEP(KX_H, a, b, c, d, x[1], 0xa4beea44, 4);
        KX_STEP(KX_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        KX_STEP(KX_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        KX_STEP(KX_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        KX_STEP(KX_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        KX_STEP(KX_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        KX_STEP(KX_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        KX_STEP(KX_H, b, c, d, a, x[6], 0x04881d05, 23);
        KX_STEP(KX_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        KX_STEP(KX_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        KX_STEP(KX_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        KX_STEP(KX_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Round four starts at word 0 and steps by 7 modulo 16: 0, 7, 14, 5.
        KX_STEP(KX_I, a, b, c, d, x[0], 0xf4292244, 6);
        KX_STEP(KX_I, d, a, b, c, x[7], 0x432aff97, 10);
        KX_STEP(KX_I, c, d, a, b, x[14], 0xab9423a7, 15);
        KX_STEP(KX_I, b, c, d, a, x[5], 0xfc93a039, 21);
        KX_STEP(KX_I, a, b, c, d, x[12], 0x655b59c3, 6);
        KX_STEP(KX_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        KX_STEP(KX_I, c, d, a, b, x[10], 0xffeff47d, 15);
        KX_STEP(KX_I, b, c, d, a, x[1], 0x85845dd1, 21);
        KX_STEP(KX_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        KX_STEP(KX_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        KX_STEP(KX_I, c, d, a, b, x[6], 0xa3014314, 15);
        KX_STEP(KX_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        KX_STEP(KX_I, a, b, c, d, x[4], 0xf7537e82, 6);
        KX_STEP(KX_I, d, a, b, c, x[11], 0xbd3af235, 10);
        KX_STEP(KX_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        KX_STEP(KX_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding the values from before the block keeps the steps from simply being run backwards
        // from the result.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
        p += 64;
    }
    abcd[0] = a;
    abcd[1] = b;
    abcd[2] = c;
    abcd[3] = d;
}

#undef KX_F
#undef KX_H
#undef KX_I
#undef KX_STEP
#undef KX_STEPG

inline uint64_t bit_count(const md5_state_s* pms) {
    return (static_cast<uint64_t>(pms->count[1]) << 32) | pms->count[0];
}

inline void set_bit_count(md5_state_s* pms, uint64_t bits) {
    pms->count[0] = static_cast<uint32_t>(bits);
    pms->count[1] = static_cast<uint32_t>(bits >> 32);
}

// With 60 bytes buffered and 10 new ones, 4 complete the block, it is compressed, and the other 6
// go to the start of the buffer.
void append(md5_state_s* pms, const unsigned char* data, size_t n) {
    uint64_t bits = bit_count(pms);
    // The fill comes from the old count, read before the next line raises it: bits / 8 modulo 64.
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    set_bit_count(pms, bits + (static_cast<uint64_t>(n) << 3));
    if (used != 0) {
        size_t take = n < 64 - used ? n : 64 - used;
        std::memcpy(pms->buffer + used, data, take);
        data += take;
        n -= take;
        // The block is still incomplete and all input has been taken; going on would compress
        // stale bytes.
        if (used + take < 64) return;
        compress(pms->state, pms->buffer, 1);
    }
    // The buffer is empty at this point, so reading directly from data keeps the byte order of the
    // message. For n = 200, three blocks are compressed and 8 bytes remain.
    if (n >= 64) {
        compress(pms->state, data, n / 64);
        data += n & ~static_cast<size_t>(63);
        n &= 63;
    }
    if (n != 0) std::memcpy(pms->buffer, data, n);
}

}  // namespace

void md5_init(md5_state_s* pms) {
    // The buffer needs no clearing, since a zero count marks all of it as unused.
    pms->count[0] = pms->count[1] = 0;
    pms->state[0] = 0x67452301;
    pms->state[1] = 0xefcdab89;
    pms->state[2] = 0x98badcfe;
    pms->state[3] = 0x10325476;
}

void md5_append(md5_state_s* pms, const unsigned char* data, int n) {
    // This test must precede the cast, which would turn a negative n into a huge size.
    if (n <= 0) return;
    append(pms, data, static_cast<size_t>(n));
}

void md5_finish(md5_state_s* pms, unsigned char digest[16]) {
    static const unsigned char pad[64] = {0x80};
    unsigned char length[8];
    // The message length has to be saved first, because appending the padding raises the count as
    // well.
    uint64_t bits = bit_count(pms);
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    // Brings the fill to 56, leaving room for the 8 length bytes, with at least one byte of
    // padding. A fill of 55 adds 1, a fill of 0 adds 56, and a fill of 56 wraps to the full 64.
    append(pms, pad, ((55 - used) & 63) + 1);
    // These 8 bytes complete the last block, so append compresses it and the state is final.
    append(pms, length, 8);
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, pms->state[i]);
}
