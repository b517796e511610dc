// A reference scrambler written from docs/formats.md alone (keys derived from their SHA-256
// recipes with OpenSSL), so that the golden vectors have something in the repository that derives
// them: the vectors must come out of the reference, and the library must agree with both.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "utils/config/ini_scramble.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sha256(const Bytes& data) {
    Bytes d(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), d.data());
    return d;
}
Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) out += {digits[v >> 4], digits[v & 15]};
    return out;
}
void put_le(Bytes& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Keys {
    std::array<uint8_t, 256> start{};
    Bytes value_key;  // 14 bytes
    uint8_t mask = 0;
    Bytes short_tag, long_tag;
};

// Fisher-Yates from 255 down to 1 over 16-bit little-endian draws of SHA-256(prefix + counter),
// rejecting draws at or above 65536 - 65536 mod n.
Keys derive_keys() {
    Keys k;
    for (int i = 0; i < 256; ++i) k.start[i] = static_cast<uint8_t>(i);
    uint32_t counter = 0;
    Bytes block;
    size_t pos = 0;
    auto draw_word = [&]() -> uint32_t {
        // A digest serves 16 draws before the next counter value is hashed. The block starts
        // empty, so the first draw hashes counter 0, which goes in as 4 bytes, lowest first.
        if (pos + 2 > block.size()) {
            Bytes seed = bytes_of("kxtool17 ini scrambler");
            put_le(seed, counter++, 4);
            block = sha256(seed);
            pos = 0;
        }
        uint32_t w = block[pos] | (block[pos + 1] << 8);
        pos += 2;
        return w;
    };
    for (uint32_t i = 255; i >= 1; --i) {
        // The limit is the largest multiple of n that fits, so w % n favours no value. For n = 256
        // nothing is rejected; for n = 255 the limit is 65535 and only that one word is drawn
        // again.
        uint32_t n = i + 1, limit = 65536 - 65536 % n, w;
        do w = draw_word();
        while (w >= limit);
        std::swap(k.start[i], k.start[w % n]);
    }
    Bytes v = sha256(bytes_of("kxtool17 value key"));
    // One digest gives both: its first 14 bytes are the key and the next one is the mask.
    k.value_key.assign(v.begin(), v.begin() + 14);
    k.mask = v[14];
    Bytes s = sha256(bytes_of("kxtool17 short tag")), l = sha256(bytes_of("kxtool17 long tag"));
    k.short_tag.assign(s.begin(), s.begin() + 4);
    k.long_tag.assign(l.begin(), l.begin() + 4);
    return k;
}

// i += 1; j += S[i]; swap; out = in ^ S[S[i] + S[j]]; j += the plain byte.
Bytes stream(const Keys& k, Bytes data) {
    // The table is copied, so each call starts a fresh stream, as the library does with MLBPRT10.
    std::array<uint8_t, 256> s = k.start;
    uint8_t i = 0, j = 0;
    for (uint8_t& b : data) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        // Only the scrambling direction is written out, so the feedback byte is the input, saved
        // before b is overwritten.
        uint8_t plain = b;
        b = plain ^ s[static_cast<uint8_t>(s[i] + s[j])];
        j = static_cast<uint8_t>(j + plain);
    }
    return data;
}

Bytes container(const Keys& k, const Bytes& payload) {
    bool shortform = payload.size() <= 65526;
    // The header is built in the clear first, because it is scrambled together with the payload as
    // one stream.
    Bytes c = shortform ? k.short_tag : k.long_tag;
    if (shortform) {
        put_le(c, payload.size(), 2);
    } else {
        put_le(c, 0, 4);
        put_le(c, payload.size(), 8);
    }
    c.insert(c.end(), payload.begin(), payload.end());
    c = stream(k, c);
    // Put in after the stream has run, over the first scrambled tag byte.
    c[0] = shortform ? 0 : 250;
    return c;
}

Bytes file(const Keys& k, const Bytes& data, uint8_t flags, int64_t host, uint32_t user) {
    Bytes payload = data;
    // The order is data, host id, user id, zero byte. decryptIniFile finds the ids by these
    // widths, so both sides have to keep the order.
    if (flags & 2) put_le(payload, static_cast<uint64_t>(host), 8);
    if (flags & 4) put_le(payload, user, 4);
    payload.push_back(0);
    Bytes out;
    // Only flags 1 go without the header, which matches the library for the flags used here: 1, 3,
    // 5 and 7.
    if (flags != 1) out = {flags, 0xA1, 0x77, 0x31, 0xBC, 0xA9, 0x2F, 0x97};
    Bytes c = container(k, payload);
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

std::string value(const Keys& k, const std::string& text, uint8_t mode) {
    Bytes in(text.begin(), text.end());
    in.push_back(0);
    // The ids are fixed at 0 here, so only mode 1 gives a result that does not depend on them.
    if (mode != 0) return hex(file(k, in, mode, 0, 0));
    Bytes out(in.size());
    out[0] = in[0] ^ k.mask;
    for (size_t i = 1; i < in.size(); ++i) out[i] = out[i - 1] ^ in[i] ^ k.value_key[i % 14];
    return hex(out);
}

}  // namespace

TEST(IniScrambleReference, DerivesTheBuiltInKeys) {
    Keys k = derive_keys();
    const an_ini_scramble_keys& lib = IniScrambleDefaultKeys();
    EXPECT_EQ(Bytes(k.start.begin(), k.start.end()), Bytes(lib.start_state, lib.start_state + 256));
    EXPECT_EQ(hex(Bytes(k.start.begin(), k.start.begin() + 8)), "01468575eb9230af");  // as documented
    EXPECT_EQ(k.value_key, Bytes(lib.value_key, lib.value_key + 14));
    EXPECT_EQ(hex(k.value_key), "e5022b6b2196f1a212eb76bb7c23");
    EXPECT_EQ(k.mask, lib.value_mask);
    EXPECT_EQ(k.short_tag, Bytes(lib.short_tag, lib.short_tag + 4));
    EXPECT_EQ(k.long_tag, Bytes(lib.long_tag, lib.long_tag + 4));
    // Apart from their first byte, which the marker replaces, these are the bytes CCBIRT looks for
    // at the start of a container.
    EXPECT_EQ(hex(stream(k, k.short_tag)), "7a55f198");
    EXPECT_EQ(hex(stream(k, k.long_tag)), "477c0fb8");
}

// The vectors the library's own tests hold, derived here from the description.
TEST(IniScrambleReference, ReproducesTheGoldenVectors) {
    Keys k = derive_keys();
    EXPECT_EQ(hex(stream(k, bytes_of("kxtool"))), "0c2850b1a248");
    EXPECT_EQ(value(k, "secret", 0), "6e0941581cfe0f");
    EXPECT_EQ(value(k, "", 0), "1d");
    EXPECT_EQ(value(k, "pw", 1), "0055f198def1e70a7799");
    EXPECT_EQ(hex(file(k, bytes_of("[s]\nk=v\n"), 3, -2, 0)),
              "03a17731bca92f970055f198cb636904f31d93589b02a8f391acc89dd7cc28");
    // The payload is 1 + 8 + 4 + 1 = 14 bytes, the container 20 and the file 28. With flags 5 the
    // host id drops out and 20 remain.
    EXPECT_EQ(hex(file(k, bytes_of("x"), 7, 0x0123456789abcdef, 1000)),
              "07a17731bca92f970055f198d429d03da08a6b492a3277adc28cf60f");
    EXPECT_EQ(hex(file(k, bytes_of("x"), 5, 0, 1000)), "05a17731bca92f970055f198dc2c716d22383f82");
    // Largest short and smallest long container: heads and tails as the library's test has them.
    for (size_t n : {size_t{65525}, size_t{65527}}) {
        // The zero byte counts towards the payload: 65525 makes 65526, still short, and 65527
        // makes 65528, which takes the long form with a header 10 bytes larger.
        Bytes data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>((i * 7) % 251);
        Bytes f = file(k, data, 1, 0, 0);
        Bytes tail(f.end() - 8, f.end());
        if (n == 65525) {
            EXPECT_EQ(f.size(), 65532u);
            EXPECT_EQ(hex(Bytes(f.begin(), f.begin() + 12)), "0055f1982c09d00b41d56dc6");
            EXPECT_EQ(hex(tail), "9f142d4b696dfbb6");
        } else {
            EXPECT_EQ(f.size(), 65544u);
            EXPECT_EQ(hex(Bytes(f.begin(), f.begin() + 24)),
                      "fa7c0fb8e611b730965eebaac4fbb06059c8c9731110ec3a");
            EXPECT_EQ(hex(tail), "2746d213a6ee6521");
        }
    }
}
