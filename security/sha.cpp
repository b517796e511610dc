/*
 * Computes SHA-256 and SHA-1 digests of buffers, texts and files. In both, Init sets the start
 * state, Update passes whole 64-byte blocks straight on and keeps the rest in the context, and
 * Final adds the padding and the bit length. The block functions use the processor's SHA
 * instructions when TYCI_HasSHANI allows it and portable loops otherwise, with equal results. The
 * SHA-1 buffer holds raw bytes while it fills and is turned into host-order words just before
 * ProcessBlock. After Final a context needs a new Init.
 */
#include "security/sha.h"

#include <fcntl.h>

#include <cstring>

#include "security/crypto_cpu.h"
#include "utils/os/posix_io.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// n must be 1 to 31, because a shift by 32 is undefined. The same holds for rotr.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
inline uint32_t load_be(const uint8_t* p) {
    // memcpy allows an unaligned p. The byte swap turns big-endian input into a little-endian
    // host's word.
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline void store_be(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// ---- SHA-256 ----------------------------------------------------------------------------------

alignas(16) const uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void sha256_portable(uint32_t* state, const uint8_t* p, size_t blocks) {
    for (; blocks > 0; --blocks, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = load_be(p + 4 * i);
        // Stretches the 16 message words to 64. For i = 16 the new word is w[0] + s0 of w[1] +
        // w[9] + s1 of w[14].
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK256[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The values move from h down to a, so each is passed on before it is overwritten.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the old state chains the blocks, so one call with n blocks equals n calls with
        // one block each.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(__x86_64__)
// Lets these functions use the instructions although the rest of the file is built without them.
// Call them only after TYCI_HasSHANI gave true, or the processor may stop on an illegal
// instruction.
#define KX_SHANI __attribute__((target("sha,sse4.1,ssse3")))

KX_SHANI void sha256_ni(uint32_t* state, const uint8_t* p, size_t blocks) {
    // Reverses the bytes inside each 32-bit word and keeps the order of the words.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // The SHA instructions want the state as ABEF and CDGH instead of in plain order. The shuffles
    // after the loop undo this.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    for (; blocks > 0; --blocks, p += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i m[4];
        // Sixteen groups of four rounds; message words for group g + 1 are finished in group g,
        // prepared (msg1) three groups ahead.
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            // m is a ring of four registers holding the last 16 message words. Group 4 needs w16
            // to w19 in m[0]: group 1 runs msg1 on it with m[1], and group 3 adds w9 to w12, taken
            // across m[2] and m[3], and completes it with msg2 from w14 and w15.
            __m128i& cur = m[g & 3];
            if (g < 4)
                cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), mask);
            __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * g)));
            // One call does two rounds with the low two words of msg. The shuffle by 0x0E brings
            // the upper two down for the second call, in which state0 and state1 swap roles, so
            // after both calls state0 is ABEF again.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Groups 3 to 14 finish the words for groups 4 to 15, the last being w60 to w63. The
            // first 16 words come from the input.
            if (g >= 3 && g <= 14) {
                __m128i& next = m[(g + 1) & 3];
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[(g + 3) & 3], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Starts the register that is needed again three groups later: group 1 prepares m[0]
            // for group 4, and group 12 prepares m[3] for group 15.
            if (g >= 1 && g <= 12) {
                __m128i& prev = m[(g + 3) & 3];
                prev = _mm_sha256msg1_epu32(prev, cur);
            }
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

KX_SHANI void sha1_ni(uint32_t* digest, const uint8_t* p, size_t blocks) {
    // Reverses all 16 bytes, so the first message word lands in the top lane, where the SHA-1
    // instructions expect it. The state is shuffled likewise, with A at the top and E alone in the
    // top lane of e0.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digest)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(digest[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, p += 64) {
        const __m128i abcd_save = abcd, e_save = e0;
        __m128i m[4];
        __m128i e1;
        // Twenty groups of four rounds: E alternates between e0 and e1.
#pragma GCC unroll 20
        for (int g = 0; g < 20; ++g) {
            __m128i& cur = m[g & 3];
            if (g < 4)
                cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), mask);
            __m128i& e_use = (g & 1) ? e1 : e0;
            __m128i& e_next = (g & 1) ? e0 : e1;
            // In group 0, E is a plain value and is just added. Later groups hold an earlier ABCD
            // instead, from which sha1nexte takes A, rotates it by 30 to get E and adds the
            // message words.
            e_use = g == 0 ? _mm_add_epi32(e0, cur) : _mm_sha1nexte_epu32(e_use, cur);
            // Saved before the rounds change abcd, because the A of now becomes E four rounds
            // later.
            e_next = abcd;
            // m[0] becomes w16 to w19 in three steps: msg1 in group 1, xor with m[2] in group 2,
            // and msg2 here in group 3, ready for group 4. The upper limits 16, 17 and 18 end the
            // same steps for group 19.
            if (g >= 3 && g <= 18) m[(g + 1) & 3] = _mm_sha1msg2_epu32(m[(g + 1) & 3], cur);
            // Each round function serves 20 rounds, which is five groups. The switch is needed
            // because the last argument must be a compile-time constant.
            switch (g / 5) {
                case 0:
                    abcd = _mm_sha1rnds4_epu32(abcd, e_use, 0);
                    break;
                case 1:
                    abcd = _mm_sha1rnds4_epu32(abcd, e_use, 1);
                    break;
                case 2:
                    abcd = _mm_sha1rnds4_epu32(abcd, e_use, 2);
                    break;
                default:
                    abcd = _mm_sha1rnds4_epu32(abcd, e_use, 3);
                    break;
            }
            if (g >= 1 && g <= 16) m[(g + 3) & 3] = _mm_sha1msg1_epu32(m[(g + 3) & 3], cur);
            if (g >= 2 && g <= 17) m[(g + 2) & 3] = _mm_xor_si128(m[(g + 2) & 3], cur);
        }
        // After group 19, e0 holds the ABCD from before the last four rounds. Rotating its A gives
        // the final E, and the old E is added in the same step, which leaves a plain E for group 0
        // of the next block.
        e0 = _mm_sha1nexte_epu32(e0, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digest), _mm_shuffle_epi32(abcd, 0x1B));
    digest[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#undef KX_SHANI
#endif

void sha256_blocks(uint32_t* state, const uint8_t* p, size_t blocks) {
#if defined(__x86_64__)
    if (TYCI_HasSHANI()) return sha256_ni(state, p, blocks);
#endif
    sha256_portable(state, p, blocks);
}

// ---- SHA-1 ------------------------------------------------------------------------------------

void sha1_words(uint32_t* h, const uint32_t* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = block[i];
    // For i = 16 this is w[13] ^ w[8] ^ w[2] ^ w[0], rotated left by 1.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // f is worked out from the old b, c and d before the call, so moving the variables here does
    // not disturb it.
    auto step = [&](uint32_t f, uint32_t k, uint32_t wi) {
        uint32_t t = rotl(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    };
    // One loop per round function, so each runs without a branch.
    for (int i = 0; i < 20; ++i) step((b & c) | (~b & d), 0x5A827999, w[i]);
    for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ED9EBA1, w[i]);
    for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[i]);
    for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xCA62C1D6, w[i]);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// Does not count the blocks: SHAUpdate does that itself for direct runs, while ProcessBlock counts
// its own. Each block must be counted once, or the length in the padding is wrong.
void sha1_blocks(uint32_t* h, const uint8_t* p, size_t blocks) {
#if defined(__x86_64__)
    if (TYCI_HasSHANI()) return sha1_ni(h, p, blocks);
#endif
    for (; blocks > 0; --blocks, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be(p + 4 * i);
        sha1_words(h, w);
    }
}

void count_blocks(SHA_CTX_ORVIX* ctx, uint64_t n) {
    // Joins the two halves so that the carry is kept: a low half of 0xffffffff plus 1 becomes 0
    // with the high half raised by 1.
    uint64_t total = ((uint64_t{ctx->blocks_high} << 32) | ctx->blocks) + n;
    ctx->blocks = static_cast<uint32_t>(total);
    ctx->blocks_high = static_cast<uint32_t>(total >> 32);
}

// The buffered bytes of ctx->data as a block of host-order words, compressed.
void compress_buffer(SHA_CTX_ORVIX* ctx) {
    // Works in place, so afterwards the buffer no longer holds message bytes. The caller has to
    // refill it or reset count.
    byteReverse(ctx->data, 64);
    ProcessBlock(ctx);
}

int sha_file(const char* path, const uint8_t* suffix, size_t suffix_length, uint32_t out[5]) {
    int fd = _posix_open(path, O_RDONLY, 0);
    // A file that cannot be opened gives 1 and leaves out untouched.
    if (fd < 0) return 1;
    SHA_CTX_ORVIX ctx;
    SHAInit(&ctx);
    // 6400 is 100 blocks of 64, so full reads are hashed straight from piece without passing
    // through the context's buffer.
    uint8_t piece[6400];
    for (;;) {
        int32_t got = _posix_read(fd, piece, sizeof piece);
        if (got <= 0) break;
        SHAUpdate(&ctx, piece, got);
    }
    _posix_close(fd);
    if (suffix_length) SHAUpdate(&ctx, suffix, static_cast<int>(suffix_length));
    SHAFinal(&ctx);
    std::memcpy(out, ctx.digest, 20);
    return 0;
}

}  // namespace

int UT_SHA256_Init(UT_SHA256_CTX* ctx) {
    static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    ctx->total = 0;
    ctx->buffered = 0;
    std::memcpy(ctx->state, kInit, sizeof kInit);
    return 1;
}

int UT_SHA256_Update(UT_SHA256_CTX* ctx, const void* data, size_t length) {
    auto* p = static_cast<const uint8_t*>(data);
    ctx->total += length;
    if (ctx->buffered) {
        // Fills the started block first. With 60 bytes buffered and 100 new ones, 4 complete the
        // block, 64 are hashed straight from the input and 32 stay in the buffer.
        size_t take = 64 - ctx->buffered;
        if (take > length) take = length;
        std::memcpy(ctx->buffer + ctx->buffered, p, take);
        ctx->buffered += static_cast<uint32_t>(take);
        p += take;
        length -= take;
        // Returns before the code below, which would copy to the start of the buffer and overwrite
        // the bytes kept there.
        if (ctx->buffered < 64) return 1;
        sha256_blocks(ctx->state, ctx->buffer, 1);
        ctx->buffered = 0;
    }
    if (length >= 64) {
        sha256_blocks(ctx->state, p, length / 64);
        // Clearing the low six bits rounds down to whole blocks: 100 becomes 64, and 36 are left.
        p += length & ~size_t{63};
        length &= 63;
    }
    if (length) std::memcpy(ctx->buffer, p, length);
    ctx->buffered = static_cast<uint32_t>(length);
    return 1;
}

int UT_SHA256_Final(UT_SHA256_CTX* ctx, uint8_t out[32]) {
    uint64_t bits = ctx->total * 8;
    uint32_t n = ctx->buffered;
    // Update leaves at most 63 bytes buffered, so there is room for the marker byte.
    ctx->buffer[n++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes buffered n is 56 and one block
    // is enough; with 56 it is 57, so this block is filled with zeros and the length goes into a
    // second one.
    if (n > 56) {
        std::memset(ctx->buffer + n, 0, 64 - n);
        sha256_blocks(ctx->state, ctx->buffer, 1);
        n = 0;
    }
    std::memset(ctx->buffer + n, 0, 56 - n);
    store_be(ctx->buffer + 56, static_cast<uint32_t>(bits >> 32));
    store_be(ctx->buffer + 60, static_cast<uint32_t>(bits));
    sha256_blocks(ctx->state, ctx->buffer, 1);
    for (int i = 0; i < 8; ++i) store_be(out + 4 * i, ctx->state[i]);
    // The state now holds the digest bytes instead of working values, so the context cannot be
    // carried on.
    std::memcpy(ctx->state, out, 32);
    ctx->buffered = 0;
    return 1;
}

int UT_SHA256_Hash(uint8_t out[32], const void* data, size_t length) {
    UT_SHA256_CTX ctx;
    UT_SHA256_Init(&ctx);
    UT_SHA256_Update(&ctx, data, length);
    UT_SHA256_Final(&ctx, out);
    return 1;
}

void SHAInit(SHA_CTX_ORVIX* ctx) {
    static const uint32_t kChain[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    SHAInit2(ctx, kChain);
}

// Starts from a chain the caller gives. The counters begin at 0, so the length in the padding
// covers only data added after this call.
void SHAInit2(SHA_CTX_ORVIX* ctx, const uint32_t chain[5]) {
    ctx->count = 0;
    ctx->blocks_high = 0;
    ctx->blocks = 0;
    std::memset(ctx->data, 0, sizeof ctx->data);
    std::memcpy(ctx->digest, chain, sizeof ctx->digest);
}

void SHAUpdate(SHA_CTX_ORVIX* ctx, const void* data, int length) {
    // A zero or negative length is ignored and leaves the context as it is.
    if (length <= 0) return;
    auto* p = static_cast<const uint8_t*>(data);
    size_t n = static_cast<size_t>(length);
    auto* buffer = reinterpret_cast<uint8_t*>(ctx->data);
    if (ctx->count) {
        size_t take = 64 - ctx->count;
        if (take > n) take = n;
        std::memcpy(buffer + ctx->count, p, take);
        ctx->count += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        if (ctx->count < 64) return;
        // Counts its block through ProcessBlock, so there is no count_blocks call here, unlike for
        // the direct run below.
        compress_buffer(ctx);
        ctx->count = 0;
    }
    if (n >= 64) {
        sha1_blocks(ctx->digest, p, n / 64);
        count_blocks(ctx, n / 64);
        p += n & ~size_t{63};
        n &= 63;
    }
    if (n) std::memcpy(buffer, p, n);
    ctx->count = static_cast<uint32_t>(n);
}

void SHAFinal(SHA_CTX_ORVIX* ctx) {
    // The length in bits over the whole 64-bit block count.
    uint64_t bits = (((uint64_t{ctx->blocks_high} << 32) | ctx->blocks) << 9) + uint64_t{ctx->count} * 8;
    auto* buffer = reinterpret_cast<uint8_t*>(ctx->data);
    uint32_t n = ctx->count;
    buffer[n++] = 0x80;
    if (n > 56) {
        std::memset(buffer + n, 0, 64 - n);
        // ProcessBlock raises the block count for this padding block as well, which is why bits is
        // computed before the padding starts.
        compress_buffer(ctx);
        n = 0;
    }
    std::memset(buffer + n, 0, 64 - n);
    // Only the first 14 words hold message bytes and need turning. The last two get the length as
    // host-order numbers, which is the form ProcessBlock expects.
    byteReverse(ctx->data, 56);
    ctx->data[14] = static_cast<uint32_t>(bits >> 32);
    ctx->data[15] = static_cast<uint32_t>(bits);
    ProcessBlock(ctx);
    ctx->count = 0;
}

// Finishes a message whose words the caller has put into ctx->data in host order. It adds no
// marker bit, so the words must already contain it if it is wanted. length goes into the last word
// as given.
void SHAFinal2(SHA_CTX_ORVIX* ctx, int words, uint32_t length) {
    if (words < 0) words = 0;
    // With 14 words or fewer, zeros and the length fit behind them. From 15 on, the block is
    // processed as it stands and a second one carries only zeros and the length.
    if (words >= 15) {
        ProcessBlock(ctx);
        words = 0;
    }
    for (int i = words; i < 15; ++i) ctx->data[i] = 0;
    ctx->data[15] = length;
    ProcessBlock(ctx);
}

void ProcessBlock(SHA_CTX_ORVIX* ctx) {
#if defined(__x86_64__)
    if (TYCI_HasSHANI()) {
        uint8_t block[64];
        // sha1_ni reads big-endian bytes, so the host-order words are written out to a local block
        // and ctx->data stays unchanged.
        for (int i = 0; i < 16; ++i) store_be(block + 4 * i, ctx->data[i]);
        sha1_ni(ctx->digest, block, 1);
        count_blocks(ctx, 1);
        return;
    }
#endif
    sha1_words(ctx->digest, ctx->data);
    count_blocks(ctx, 1);
}

void byteReverse(uint32_t* words, int byte_count) {
    // The count is in bytes: 56 turns 14 words, and a remainder below 4 is ignored.
    for (int i = 0; i < byte_count / 4; ++i) words[i] = __builtin_bswap32(words[i]);
}

void SHAString(const char* text, uint32_t out[5]) {
    // A null text hashes like an empty one.
    SHABlock(text, text ? std::strlen(text) : 0, out);
}

void SHABlock(const void* data, size_t length, uint32_t out[5]) {
    SHA_CTX_ORVIX ctx;
    SHAInit(&ctx);
    auto* p = static_cast<const uint8_t*>(data);
    // Update takes an int count: feed long runs in whole blocks.
    constexpr size_t kStep = size_t{1} << 30;
    while (length > kStep) {
        SHAUpdate(&ctx, p, static_cast<int>(kStep));
        p += kStep;
        length -= kStep;
    }
    // At most 2^30 bytes are left, which fits an int. For empty data the length is 0, and
    // SHAUpdate returns without touching p.
    SHAUpdate(&ctx, p, static_cast<int>(length));
    SHAFinal(&ctx);
    std::memcpy(out, ctx.digest, 20);
}

int SHAFile(const char* path, uint32_t out[5]) {
    return sha_file(path, nullptr, 0, out);
}

int SHAFileDate(const char* path, uint32_t date, uint32_t out[5]) {
    uint8_t suffix[4];
    // Hashes the date as four bytes after the content, high byte first: 0x01020304 adds 01 02 03
    // 04. The digest equals that of a file ending in those bytes.
    store_be(suffix, date);
    return sha_file(path, suffix, 4, out);
}
