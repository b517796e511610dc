/*
 * Builds, splits off and compares the keyed tag line that ends a message. The sending path hashes
 * the coded bytes, computes the tag from that digest and writes it as text. On the receiving path
 * the split yields the tag and the shortened length, from which the digest and tag can be computed
 * again and compared.
 */
#include "dbtools/agent/msg_auth.h"

#include <cstring>

#include "security/sha.h"

namespace {

constexpr char kHead[] = "\nKXMAC1 ";
constexpr size_t kHeadLength = sizeof kHead - 1;

// Upper-case digits are refused, so a tag has a single spelling, the one msg_auth_trailer writes.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

void msg_auth_tag(const std::string& key, const uint8_t digest[32], uint8_t tag[32]) {
    // HMAC needs a key block of exactly 64 bytes: a 3-byte key is followed by 61 zeros, a 100-byte
    // key becomes its 32-byte hash and 32 zeros.
    uint8_t k[64] = {};
    if (key.size() > sizeof k)
        UT_SHA256_Hash(k, key.data(), key.size());
    else
        memcpy(k, key.data(), key.size());
    uint8_t pad[64], inner[32];
    UT_SHA256_CTX ctx;
    for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    UT_SHA256_Init(&ctx);
    UT_SHA256_Update(&ctx, pad, sizeof pad);
    UT_SHA256_Update(&ctx, digest, 32);
    UT_SHA256_Final(&ctx, inner);
    for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
    UT_SHA256_Init(&ctx);
    UT_SHA256_Update(&ctx, pad, sizeof pad);
    UT_SHA256_Update(&ctx, inner, sizeof inner);
    UT_SHA256_Final(&ctx, tag);
    explicit_bzero(k, sizeof k);
    explicit_bzero(pad, sizeof pad);
    explicit_bzero(&ctx, sizeof ctx);
}

std::string msg_auth_trailer(const std::string& key, const void* coded, size_t length) {
    uint8_t digest[32], tag[32];
    UT_SHA256_Hash(digest, coded, length);
    msg_auth_tag(key, digest, tag);
    static const char hex[] = "0123456789abcdef";
    std::string out = kHead;
    for (uint8_t b : tag) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    out += '\n';
    return out;
}

bool msg_auth_split(const void* bytes, size_t* length, uint8_t tag[32]) {
    // 8 head bytes, 64 digits and a line feed make 73. On false *length is unchanged, but tag may
    // already be partly written.
    if (*length < kMsgAuthTrailer) return false;
    const char* t = static_cast<const char*>(bytes) + *length - kMsgAuthTrailer;
    if (memcmp(t, kHead, kHeadLength) != 0 || t[kMsgAuthTrailer - 1] != '\n') return false;
    for (size_t i = 0; i < 32; ++i) {
        int hi = hex_digit(t[kHeadLength + 2 * i]), lo = hex_digit(t[kHeadLength + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        tag[i] = uint8_t(hi << 4 | lo);
    }
    *length -= kMsgAuthTrailer;
    return true;
}

bool msg_auth_equal(const uint8_t a[32], const uint8_t b[32]) {
    uint8_t d = 0;
    for (size_t i = 0; i < 32; ++i) d |= uint8_t(a[i] ^ b[i]);
    return d == 0;
}
