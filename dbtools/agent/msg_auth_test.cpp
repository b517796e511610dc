/*
 * Takes a trailer through a round trip for three key lengths against an OpenSSL reference, then
 * feeds damaged endings to the split, which must refuse them and leave the length alone.
 */
#include "dbtools/agent/msg_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>

namespace {

// The tag is HMAC-SHA-256 of the coded bytes' digest, as OpenSSL computes it, for keys shorter
// than, as long as and longer than the hash's block; the trailer reads back only when well formed.
TEST(MessageAuth, TagAndTrailer) {
    // The explicit 11 keeps the zero byte, where a plain C string would end; coded is 75 bytes
    // long.
    const std::string coded = "0A01" + std::string(60, '0') + std::string("\0\x01zip bytes", 11);
    uint8_t digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(coded.data()), coded.size(), digest);
    for (const std::string& key : {std::string("k3y"), std::string(64, 'k'), std::string(100, 'q')}) {
        SCOPED_TRACE(key.size());
        uint8_t ours[32], ref[32];
        unsigned n = 0;
        msg_auth_tag(key, digest, ours);
        HMAC(EVP_sha256(), key.data(), int(key.size()), digest, sizeof digest, ref, &n);
        ASSERT_EQ(n, 32u);
        EXPECT_TRUE(msg_auth_equal(ours, ref));
        std::string sent = coded + msg_auth_trailer(key, coded.data(), coded.size());
        ASSERT_EQ(sent.size(), coded.size() + kMsgAuthTrailer);
        size_t length = sent.size();
        uint8_t tag[32];
        ASSERT_TRUE(msg_auth_split(sent.data(), &length, tag));
        EXPECT_EQ(length, coded.size());
        EXPECT_TRUE(msg_auth_equal(tag, ref));
        // One bit in the last byte differs, which a comparison that stopped early would miss.
        ours[31] ^= 1;
        EXPECT_FALSE(msg_auth_equal(ours, ref));
    }
    std::string sent = coded + msg_auth_trailer("k", coded.data(), coded.size());
    struct Case {
        const char* what;
        std::string bytes;
    } damaged[] = {
        {"no trailer", coded},
        {"short", sent.substr(sent.size() - 40)},
        {"upper-case digit", sent.substr(0, sent.size() - 2) + "A\n"},
        {"no final line feed", sent.substr(0, sent.size() - 1) + "x"},
    };
    // At 75 bytes, coded alone passes the length check and fails on the head. The last two cases
    // keep the full length, so only their changed byte can cause the refusal.
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.what);
        size_t length = c.bytes.size();
        uint8_t tag[32];
        EXPECT_FALSE(msg_auth_split(c.bytes.data(), &length, tag));
        EXPECT_EQ(length, c.bytes.size());
    }
}

}  // namespace
