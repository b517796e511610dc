/*
 * Expands AES keys and runs ECB and CBC over whole 16-byte blocks, either with lookup tables or
 * with the processor's AES instructions. The tables are built at compile time: field
 * multiplication yields the S-boxes, and these yield the round tables. OrvixAES_KeyInit must run
 * first; it stores each key schedule both as words for the tables and as bytes for the
 * instructions. Every later call picks its path from the state's use_ni flag, and the single-block
 * functions go through the ECB ones. The cipher calls only read the state.
 */
#include "security/aes.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// ---- Tables, computed by the compiler from the field arithmetic of FIPS 197 ---------------------

constexpr uint8_t xtime(uint8_t a) {
    // Multiplies by 2 in the AES field. When the top bit is shifted out, 0x1b folds it back in:
    // 0x57 gives 0xae, and 0xae gives 0x15c ^ 0x1b, cut to 0x47.
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication with XOR as the addition. For 0x57 times 3, r takes 0x57, then 0x57
// ^ 0xae = 0xf9. Its run time depends on b, which is a small constant at the calls here.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

struct Boxes {
    uint8_t s[256];
    uint8_t inv[256];
};

// Builds the S-box from the field inverse and a bit-mixing step, and its inverse by swapping index
// and value. For x = 1 the inverse is 1, the rotations give 1 ^ 2 ^ 4 ^ 8 ^ 16 = 0x1f, and 0x1f ^
// 0x63 = 0x7c, so s[1] = 0x7c and inv[0x7c] = 1.
constexpr Boxes make_boxes() {
    // Inverses from powers of the generator 3: inv(3^i) = 3^(255 - i).
    uint8_t exp[256] = {}, log[256] = {};
    uint8_t p = 1;
    // Stops after 255 steps because the powers of 3 then return to 1; another step would overwrite
    // log[1] = 0 with 255.
    for (int i = 0; i < 255; ++i) {
        exp[i] = p;
        log[p] = static_cast<uint8_t>(i);
        // Adding p to its double multiplies by 3, so p runs 1, 3, 5, 15 and so on.
        p = static_cast<uint8_t>(p ^ xtime(p));
    }
    Boxes b{};
    for (int x = 0; x < 256; ++x) {
        // Zero has no inverse and maps to itself. The remainder matters for x = 1, whose log is 0:
        // index 255 was never filled, and 255 % 255 leads to exp[0] = 1.
        uint8_t inverse = x ? exp[(255 - log[x]) % 255] : 0;
        uint8_t v = inverse, r = inverse;
        for (int i = 0; i < 4; ++i) {
            v = static_cast<uint8_t>((v << 1) | (v >> 7));
            r ^= v;
        }
        r ^= 0x63;
        b.s[x] = r;
        // The S-box is a permutation, so this fills every entry of inv exactly once.
        b.inv[r] = static_cast<uint8_t>(x);
    }
    return b;
}

constexpr Boxes kBoxes = make_boxes();

constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}
constexpr uint32_t ror8(uint32_t w) {
    return (w >> 8) | (w << 24);
}

// Each entry combines the byte substitution and the column mixing for one input byte, so a round
// needs four lookups and XORs a column. Table k serves the byte in row k.
struct RoundTables {
    uint32_t te[4][256];
    uint32_t td[4][256];
};

constexpr RoundTables make_round_tables() {
    RoundTables t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = kBoxes.s[x];
        uint8_t i = kBoxes.inv[x];
        // The bytes are the first column of the mixing matrix times s. For x = 0, s is 0x63, so
        // te[0][0] is 0xc66363a5.
        t.te[0][x] = word(gmul(s, 2), s, s, gmul(s, 3));
        t.td[0][x] = word(gmul(i, 14), gmul(i, 9), gmul(i, 13), gmul(i, 11));
        // The matrix is circulant, so each further row's table is the previous one rotated by a
        // byte: te[1][0] is 0xa5c66363.
        for (int k = 1; k < 4; ++k) {
            t.te[k][x] = ror8(t.te[k - 1][x]);
            t.td[k][x] = ror8(t.td[k - 1][x]);
        }
    }
    return t;
}

constexpr RoundTables kTables = make_round_tables();

// Assembles the word byte by byte, which makes it independent of host byte order and alignment.
inline uint32_t load_be(const uint8_t* p) {
    return word(p[0], p[1], p[2], p[3]);
}
inline void store_be(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

uint32_t sub_word(uint32_t w) {
    return word(kBoxes.s[w >> 24], kBoxes.s[(w >> 16) & 0xff], kBoxes.s[(w >> 8) & 0xff], kBoxes.s[w & 0xff]);
}

// Applies InvMixColumns to one round-key word. It multiplies directly because the td tables would
// also apply the inverse S-box, which a round key must not go through.
uint32_t inv_mix_column(uint32_t w) {
    uint8_t a0 = static_cast<uint8_t>(w >> 24), a1 = static_cast<uint8_t>(w >> 16);
    uint8_t a2 = static_cast<uint8_t>(w >> 8), a3 = static_cast<uint8_t>(w);
    return word(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9),
                gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13),
                gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11),
                gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14));
}

// ---- Portable cipher ------------------------------------------------------------------------------

// One block through the table rounds. Decryption mixes the columns the other way round: it is
// the same round over the columns taken in the order 0, 3, 2, 1.
template <bool kDecrypt>
inline void table_rounds(const uint32_t (&t)[4][256], const uint8_t* box, const uint32_t* rk, uint32_t rounds,
                         const uint8_t* in, uint8_t* out) {
    // For decryption s1 holds column 3 and s3 holds column 1. The same lookup pattern then shifts
    // the rows the opposite way, and the round keys and output offsets have to use the same
    // swapped positions.
    constexpr unsigned c1 = kDecrypt ? 3 : 1, c3 = kDecrypt ? 1 : 3;
    uint32_t s0 = load_be(in) ^ rk[0], s1 = load_be(in + 4 * c1) ^ rk[c1];
    uint32_t s2 = load_be(in + 8) ^ rk[2], s3 = load_be(in + 4 * c3) ^ rk[c3];
    for (uint32_t r = 1; r < rounds; ++r) {
        rk += 4;
        // Every new column reads all four old ones, so the results wait in temporaries until the
        // round is complete.
        uint32_t t0 =
            t[0][s0 >> 24] ^ t[1][(s1 >> 16) & 0xff] ^ t[2][(s2 >> 8) & 0xff] ^ t[3][s3 & 0xff] ^ rk[0];
        uint32_t t1 =
            t[0][s1 >> 24] ^ t[1][(s2 >> 16) & 0xff] ^ t[2][(s3 >> 8) & 0xff] ^ t[3][s0 & 0xff] ^ rk[c1];
        uint32_t t2 =
            t[0][s2 >> 24] ^ t[1][(s3 >> 16) & 0xff] ^ t[2][(s0 >> 8) & 0xff] ^ t[3][s1 & 0xff] ^ rk[2];
        uint32_t t3 =
            t[0][s3 >> 24] ^ t[1][(s0 >> 16) & 0xff] ^ t[2][(s1 >> 8) & 0xff] ^ t[3][s2 & 0xff] ^ rk[c3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round has no column mixing, hence the plain box and not the tables. All input was
    // loaded at the start, so writing over the input buffer is fine.
    rk += 4;
    store_be(out, word(box[s0 >> 24], box[(s1 >> 16) & 0xff], box[(s2 >> 8) & 0xff], box[s3 & 0xff]) ^ rk[0]);
    store_be(out + 4 * c1,
             word(box[s1 >> 24], box[(s2 >> 16) & 0xff], box[(s3 >> 8) & 0xff], box[s0 & 0xff]) ^ rk[c1]);
    store_be(out + 8,
             word(box[s2 >> 24], box[(s3 >> 16) & 0xff], box[(s0 >> 8) & 0xff], box[s1 & 0xff]) ^ rk[2]);
    store_be(out + 4 * c3,
             word(box[s3 >> 24], box[(s0 >> 16) & 0xff], box[(s1 >> 8) & 0xff], box[s2 & 0xff]) ^ rk[c3]);
}

void encrypt_table(const OrvixAESState* st, const uint8_t* in, uint8_t* out) {
    table_rounds<false>(kTables.te, kBoxes.s, st->ek, st->rounds, in, out);
}

void decrypt_table(const OrvixAESState* st, const uint8_t* in, uint8_t* out) {
    table_rounds<true>(kTables.td, kBoxes.inv, st->dk, st->rounds, in, out);
}

// Goes through memcpy so the buffers may have any alignment. Both inputs are read before the
// write, so dst may be either of them.
inline void xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    x[0] ^= y[0];
    x[1] ^= y[1];
    std::memcpy(dst, x, 16);
}

// Chains through the data itself: after a block is encrypted in place, prev points at its
// ciphertext for the next one.
void cbc_encrypt_table(const OrvixAESState* st, const uint8_t* iv, uint8_t* data, size_t blocks) {
    const uint8_t* prev = iv;
    for (size_t i = 0; i < blocks; ++i, data += 16) {
        xor16(data, data, prev);
        encrypt_table(st, data, data);
        prev = data;
    }
}

// From the last block towards the first, so each block still sees the ciphertext before it.
void cbc_decrypt_table(const OrvixAESState* st, const uint8_t* iv, uint8_t* data, size_t blocks) {
    // The test runs before the decrement, so the unsigned index never wraps inside the body: 3
    // blocks visit 2, 1, 0, and 0 blocks visit nothing.
    for (size_t i = blocks; i-- > 0;) {
        uint8_t* block = data + 16 * i;
        decrypt_table(st, block, block);
        xor16(block, block, i ? block - 16 : iv);
    }
}

// ---- Processor instructions ----------------------------------------------------------------------

#if defined(__x86_64__)
#define KX_AESNI __attribute__((target("aes")))

// Room for the longest schedule, 14 rounds plus the initial key. Shorter keys fill only the first
// rounds + 1 entries.
struct NiKeys {
    __m128i k[15];
};

// This is the aligned load, which faults on an address that is not a multiple of 16. It relies on
// the state's alignas(16) and on enc_bytes and dec_bytes sitting at offsets 0 and 240; keep that
// when changing the structure.
KX_AESNI inline void load_keys(const uint8_t* bytes, uint32_t rounds, NiKeys* keys) {
    for (uint32_t r = 0; r <= rounds; ++r)
        keys->k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes + 16 * r));
}

KX_AESNI inline __m128i loadu(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
KX_AESNI inline void storeu(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// The initial key is XORed in, then come rounds - 1 full rounds and a last one without column
// mixing.
KX_AESNI inline __m128i enc1(const NiKeys& ks, uint32_t rounds, __m128i b) {
    b = _mm_xor_si128(b, ks.k[0]);
    for (uint32_t r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, ks.k[r]);
    return _mm_aesenclast_si128(b, ks.k[rounds]);
}

// The decryption instruction mixes the columns before adding the key, so ks must come from
// dec_bytes, whose inner keys are already transformed.
KX_AESNI inline __m128i dec1(const NiKeys& ks, uint32_t rounds, __m128i b) {
    b = _mm_xor_si128(b, ks.k[0]);
    for (uint32_t r = 1; r < rounds; ++r) b = _mm_aesdec_si128(b, ks.k[r]);
    return _mm_aesdeclast_si128(b, ks.k[rounds]);
}

// Eight independent blocks in flight hide the latency of the round instruction.
template <bool kDecrypt>
KX_AESNI inline void rounds8(const NiKeys& ks, uint32_t rounds, __m128i* b) {
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(b[j], ks.k[0]);
    for (uint32_t r = 1; r < rounds; ++r) {
        __m128i k = ks.k[r];
        for (int j = 0; j < 8; ++j) b[j] = kDecrypt ? _mm_aesdec_si128(b[j], k) : _mm_aesenc_si128(b[j], k);
    }
    __m128i k = ks.k[rounds];
    for (int j = 0; j < 8; ++j)
        b[j] = kDecrypt ? _mm_aesdeclast_si128(b[j], k) : _mm_aesenclast_si128(b[j], k);
}

// Takes eight blocks at a time, then the rest singly: 261 blocks make 32 groups and 5 single
// blocks. A group is fully loaded before it is stored, so in and out may be the same buffer.
template <bool kDecrypt>
KX_AESNI void ecb_ni(const OrvixAESState* st, const uint8_t* in, uint8_t* out, size_t blocks) {
    NiKeys ks;
    load_keys(kDecrypt ? st->dec_bytes : st->enc_bytes, st->rounds, &ks);
    size_t i = 0;
    for (; i + 8 <= blocks; i += 8) {
        __m128i b[8];
        for (int j = 0; j < 8; ++j) b[j] = loadu(in + 16 * (i + j));
        rounds8<kDecrypt>(ks, st->rounds, b);
        for (int j = 0; j < 8; ++j) storeu(out + 16 * (i + j), b[j]);
    }
    for (; i < blocks; ++i) {
        __m128i b = loadu(in + 16 * i);
        storeu(out + 16 * i, kDecrypt ? dec1(ks, st->rounds, b) : enc1(ks, st->rounds, b));
    }
}

// Runs one block at a time, since each input depends on the ciphertext before it and cannot be
// started early.
KX_AESNI void cbc_encrypt_ni(const OrvixAESState* st, const uint8_t* iv, uint8_t* data, size_t blocks) {
    NiKeys ks;
    load_keys(st->enc_bytes, st->rounds, &ks);
    __m128i prev = loadu(iv);
    for (size_t i = 0; i < blocks; ++i) {
        prev = enc1(ks, st->rounds, _mm_xor_si128(loadu(data + 16 * i), prev));
        storeu(data + 16 * i, prev);
    }
}

// Front to back: each group's ciphertexts are read before the group is written.
KX_AESNI void cbc_decrypt_ni(const OrvixAESState* st, const uint8_t* iv, uint8_t* data, size_t blocks) {
    NiKeys ks;
    load_keys(st->dec_bytes, st->rounds, &ks);
    __m128i prev = loadu(iv);
    size_t i = 0;
    for (; i + 8 <= blocks; i += 8) {
        __m128i c[8], b[8];
        // c keeps the ciphertexts, because the stores below overwrite them while they are still
        // needed for the XOR of the following blocks.
        for (int j = 0; j < 8; ++j) b[j] = c[j] = loadu(data + 16 * (i + j));
        rounds8<true>(ks, st->rounds, b);
        storeu(data + 16 * i, _mm_xor_si128(b[0], prev));
        for (int j = 1; j < 8; ++j) storeu(data + 16 * (i + j), _mm_xor_si128(b[j], c[j - 1]));
        // The group's last ciphertext carries the chain into the next group or the single-block
        // tail.
        prev = c[7];
    }
    for (; i < blocks; ++i) {
        __m128i c = loadu(data + 16 * i);
        storeu(data + 16 * i, _mm_xor_si128(dec1(ks, st->rounds, c), prev));
        prev = c;
    }
}
#undef KX_AESNI
#endif

inline bool use_ni(const OrvixAESState* st) {
#if defined(__x86_64__)
    return st->use_ni != 0;
#else
    (void)st;
    return false;
#endif
}

}  // namespace

// A key of nk words gives nk + 6 rounds and four schedule words per round key: 128 bits make 4, 10
// and 44, 256 bits make 8, 14 and 60, which fills ek exactly. An unsupported size returns before
// anything is written.
int OrvixAES_KeyInit(OrvixAESState* state, const uint8_t* key, unsigned bits) {
    if (bits != 128 && bits != 192 && bits != 256) return 0;
    const uint32_t nk = bits / 32;
    const uint32_t rounds = nk + 6;
    const uint32_t total = 4 * (rounds + 1);
    uint32_t* ek = state->ek;
    for (uint32_t i = 0; i < nk; ++i) ek[i] = load_be(key + 4 * i);
    uint8_t rcon = 1;
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t t = ek[i - 1];
        if (i % nk == 0) {
            // Rotates the word by one byte, substitutes it and adds the round constant to the
            // first byte, which is the top one in a big-endian word.
            t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t{rcon} << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 256-bit keys have this extra substitution, halfway through each group of eight
            // words, first at i = 12.
            t = sub_word(t);
        }
        ek[i] = ek[i - nk] ^ t;
    }
    // Equivalent inverse cipher: round keys in reverse order, the inner ones through InvMixColumns.
    uint32_t* dk = state->dk;
    for (uint32_t r = 0; r <= rounds; ++r)
        for (uint32_t j = 0; j < 4; ++j) {
            // Round order is reversed but the words within a round key keep their order. The first
            // and last keys stay unmixed because no column mixing touches them in the inverse
            // cipher.
            uint32_t w = ek[4 * (rounds - r) + j];
            dk[4 * r + j] = (r == 0 || r == rounds) ? w : inv_mix_column(w);
        }
    for (uint32_t i = 0; i < total; ++i) {
        store_be(state->enc_bytes + 4 * i, ek[i]);
        store_be(state->dec_bytes + 4 * i, dk[i]);
    }
    state->rounds = rounds;
    return 1;
}

// Saves the flag across the wipe so the state can be keyed again on the same path. The round count
// becomes 0, so OrvixAES_KeyInit is needed before further use.
void OrvixAES_KeyFini(OrvixAESState* state) {
    uint32_t flag = state->use_ni;
    explicit_bzero(state, sizeof *state);
    state->use_ni = flag;
}

void OrvixAES_EncryptBlock(const OrvixAESState* state, const uint8_t* in, uint8_t* out) {
    OrvixAES_EncryptECB(state, in, out, 16);
}

void OrvixAES_DecryptBlock(const OrvixAESState* state, const uint8_t* in, uint8_t* out) {
    OrvixAES_DecryptECB(state, in, out, 16);
}

void OrvixAES_EncryptECB(const OrvixAESState* state, const uint8_t* in, uint8_t* out, size_t length) {
    // Rounds down, so a partial block at the end is neither read nor written: 40 bytes make 2
    // blocks.
    size_t blocks = length / 16;
#if defined(__x86_64__)
    if (use_ni(state)) return ecb_ni<false>(state, in, out, blocks);
#endif
    for (size_t i = 0; i < blocks; ++i) encrypt_table(state, in + 16 * i, out + 16 * i);
}

void OrvixAES_DecryptECB(const OrvixAESState* state, const uint8_t* in, uint8_t* out, size_t length) {
    size_t blocks = length / 16;
#if defined(__x86_64__)
    if (use_ni(state)) return ecb_ni<true>(state, in, out, blocks);
#endif
    for (size_t i = 0; i < blocks; ++i) decrypt_table(state, in + 16 * i, out + 16 * i);
}

// The iv is not updated. To continue a chain in another call, the caller passes the last
// ciphertext block of this one.
int OrvixAES_EncryptCBC(const OrvixAESState* state, const uint8_t* iv, uint8_t* data, size_t length) {
#if defined(__x86_64__)
    if (use_ni(state)) {
        cbc_encrypt_ni(state, iv, data, length / 16);
        return 1;
    }
#endif
    cbc_encrypt_table(state, iv, data, length / 16);
    return 1;
}

// To decrypt in several calls, the caller must save the last ciphertext block before this call
// overwrites it, as it is the next call's iv.
int OrvixAES_DecryptCBC(const OrvixAESState* state, const uint8_t* iv, uint8_t* data, size_t length) {
#if defined(__x86_64__)
    if (use_ni(state)) {
        cbc_decrypt_ni(state, iv, data, length / 16);
        return 1;
    }
#endif
    cbc_decrypt_table(state, iv, data, length / 16);
    return 1;
}
