/*
 * Checks the credentials and cookie code through its public calls, with header text going in and
 * written text or error codes coming out. A fixed random source makes client nonces predictable,
 * and Digest responses are compared with ones the test kit computes on its own. Most tests run a
 * table of cases; where the cases share one object, their order matters.
 */
#include "streams/http/css_http_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testkit/http_peer.h"

namespace {

// The bytes a write buffer hands on, gathered.
struct Collected {
    std::string text;
    // Reports all n bytes as taken, so the buffer has nothing left to retry.
    static int64_t cb(void* context, const void* data, size_t n) {
        static_cast<Collected*>(context)->text.append(static_cast<const char*>(data), n);
        return static_cast<int64_t>(n);
    }
};

// Asks for the added slash, so a uri of "sync" is expected back as "/sync". Each call on a Digest
// side also raises its nonce count, which some tests use on purpose.
std::string header(HTTPAuth& auth, const char* method, const char* uri) {
    CSSCallbacks cb;
    Collected c;
    CSSWriteBuffer out;
    out.Init(64, &c, Collected::cb, &cb);
    EXPECT_TRUE(auth.WriteAuthenticationHeader(&out, method, uri, true));
    // Bytes may still sit in the buffer, so it is flushed before the text is read.
    out.Flush();
    return c.text;
}

// Gives a0, a1 and so on up to af for 16 bytes, which fixes the client nonce at
// a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.
bool fixed_random(unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xa0 + i);
    return true;
}

class Auth : public ::testing::Test {
  protected:
    void SetUp() override { HTTPAuth::SetRandomSource(fixed_random); }
    // The source is shared by the whole process, so it is put back for the tests that follow.
    void TearDown() override { HTTPAuth::SetRandomSource(nullptr); }
    CSSCallbacks cb_;
    CSSError e_{&cb_};
};

TEST_F(Auth, BasicChallengeGivesBase64Credentials) {
    HTTPAuth a(&cb_);
    a.SetCredentials("Aladdin", "open sesame");
    ASSERT_TRUE(a.ParseAuthenticateHeader("Basic realm=\"x\"", &e_));
    EXPECT_FALSE(a.digest());
    // "Aladdin:open sesame" is 19 bytes, six groups of three and one byte over, hence 28
    // characters ending in "==".
    EXPECT_EQ(header(a, "GET", "x"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST_F(Auth, DigestCredentialsMatchAnIndependentComputation) {
    struct Case {
        const char* algorithm;
        // The name sent back is the code's own spelling and not an echo of the challenge:
        // "MD5-sess" comes in and "MD5-Sess" goes out.
        const char* written;
    } cases[] = {{"MD5", "MD5"}, {"MD5-sess", "MD5-Sess"}};
    for (const Case& c : cases) {
        HTTPAuth a(&cb_);
        a.SetCredentials("mufasa", "Circle Of Life");
        std::string challenge = std::string(
                                    "Digest realm=\"test\", qop=\"auth,auth-int\", nonce=\"dcd98b\", "
                                    "opaque=\"5ccc\", algorithm=") +
                                c.algorithm;
        ASSERT_TRUE(a.ParseAuthenticateHeader(challenge.c_str(), &e_)) << c.algorithm;
        // Two headers from one object: the second reuses the cached HA1 and client nonce, and only
        // nc and the response may change.
        for (const char* nc : {"00000001", "00000002"}) {
            std::string h = header(a, "POST", "sync");
            auto f = testkit::auth_fields(h);
            EXPECT_EQ(f["nc"], nc);
            EXPECT_EQ(f["uri"], "/sync");
            EXPECT_EQ(f["algorithm"], c.written);
            EXPECT_EQ(f["opaque"], "5ccc");
            EXPECT_EQ(f["cnonce"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
            EXPECT_EQ(f["response"], testkit::digest_response("mufasa", "test", "Circle Of Life", c.algorithm,
                                                              "dcd98b", nc, f["cnonce"], "POST", "/sync"))
                << c.algorithm << " " << nc;
        }
    }
}

// In turn: an algorithm that is not supported, no nonce, a quote left open, and a known parameter
// with an empty value. A null parm means that the error's parameter is not checked.
TEST_F(Auth, BadChallengesFail) {
    struct Case {
        const char* challenge;
        uint16_t code;
        const char* parm;
    } cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", CSS_ERR_HTTP_ALGORITHM, "SHA-256"},
        {"Digest realm=\"r\", qop=auth", CSS_ERR_HTTP_BAD_HEADER, nullptr},
        {"Digest realm=\"r\", nonce=\"", CSS_ERR_HTTP_BAD_HEADER, nullptr},
        {"Digest realm=, nonce=\"n\"", CSS_ERR_HTTP_BAD_HEADER, nullptr},
    };
    for (const Case& c : cases) {
        e_.Clear();
        HTTPAuth a(&cb_);
        EXPECT_FALSE(a.ParseAuthenticateHeader(c.challenge, &e_)) << c.challenge;
        EXPECT_EQ(e_.code(), c.code) << c.challenge;
        if (c.parm) {
            EXPECT_STREQ(e_.parm(0), c.parm);
        }
    }
}

// The second challenge is accepted without an error yet leaves the Digest state whole, so the next
// header can still be written from the nonce n1.
TEST_F(Auth, DigestNeverFallsBackToBasic) {
    HTTPAuth a(&cb_);
    a.SetCredentials("u", "p");
    ASSERT_TRUE(a.ParseAuthenticateHeader("Digest realm=\"r\", nonce=\"n1\"", &e_));
    ASSERT_TRUE(a.ParseAuthenticateHeader("Basic realm=\"r\"", &e_));
    EXPECT_TRUE(a.digest());
    EXPECT_EQ(header(a, "GET", "/").rfind("Digest ", 0), 0u);
}

TEST_F(Auth, AuthenticationInfoIsCheckedOverItsWholeLength) {
    HTTPAuth a(&cb_);
    a.SetCredentials("u", "p");
    ASSERT_TRUE(a.ParseAuthenticateHeader("Digest realm=\"r\", qop=\"auth\", nonce=\"n1\"", &e_));
    // Written only for its effect: it raises the nonce count to 1, the value that nc and rspauth
    // below are checked against.
    header(a, "POST", "/s");
    std::string cnonce = a.cnonce();
    // The empty method is deliberate, since a server's rspauth hashes ":/s" where the request
    // hashed "POST:/s".
    std::string rsp = testkit::digest_response("u", "r", "p", "MD5", "n1", "00000001", cnonce, "", "/s");
    struct Case {
        std::string value;
        bool ok;
    } cases[] = {
        {"", true},
        {"qop=auth, rspauth=\"" + rsp + "\", cnonce=\"" + cnonce + "\", nc=00000001", true},
        {"rspauth=\"" + rsp.substr(0, 31) + "\"", false},  // one character short
        {"rspauth=\"" + rsp + "0\"", false},
        {"cnonce=\"" + cnonce.substr(0, 4) + "\"", false},  // a prefix is no match
        {"cnonce=\"\"", false},
        {"nc=0000000", false},
        {"nc=00000002", false},
        {"qop=none", false},
        {"rspauth=\"unclosed", false},
    };
    // All cases run on one object. That works because a refused header changes neither the nonce
    // nor the count, and none of these carries a nextnonce.
    for (const Case& c : cases) {
        e_.Clear();
        EXPECT_EQ(a.ParseAuthenticationInfoHeader(c.value.c_str(), &e_, "/s"), c.ok) << c.value;
        // An error must be pending exactly when the call fails, so an accepted header may not
        // leave one behind.
        EXPECT_EQ(e_.pending(), !c.ok) << c.value;
    }
    // nextnonce replaces the nonce and restarts the count.
    ASSERT_TRUE(a.ParseAuthenticationInfoHeader("nextnonce=\"n2\"", &e_, "/s"));
    EXPECT_STREQ(a.nonce(), "n2");
    EXPECT_EQ(a.nonce_count(), 0u);
}

// The cases build on each other in one collection, so each expected header includes what earlier
// rows left. "A=3" replaces a in its old place, and the malformed rows at the end change nothing.
TEST(Cookies, SetCookieTextsAddReplaceAndRemove) {
    CSSCallbacks cb;
    struct Case {
        const char* text;
        int rc;
        const char* cookies;  // the Cookie header afterwards
    } cases[] = {
        {"a=1; path=/sync, b=2", 0, "a=1; b=2"},
        {"A=3", 0, "A=3; b=2"},
        {"a=", 0, "b=2"},
        {"c=\"x,y\"; Domain=local", 0, "b=2; c=\"x,y\""},
        {"d=4; expires=Wed, 09 Jun 2027 10:18:14 GMT; path=/", 0, "b=2; c=\"x,y\"; d=4"},
        {"d=5; expires=Wed, 09 Jun 2027 10:18:14 GMT, e=6", 0, "b=2; c=\"x,y\"; d=5; e=6"},
        {"novalue", 2, "b=2; c=\"x,y\"; d=5; e=6"},
        {"", 2, "b=2; c=\"x,y\"; d=5; e=6"},
        {"f=\"open", 2, "b=2; c=\"x,y\"; d=5; e=6"},
    };
    CSSCookieCollection set(&cb);
    ASSERT_TRUE(set.Init(8));
    for (const Case& c : cases) {
        EXPECT_EQ(set.ParseSetCookieHeader(c.text), c.rc) << c.text;
        Collected out;
        // A buffer set up with 16 against longer cookie headers, so the text can reach the
        // collector in more than one piece.
        CSSWriteBuffer b;
        b.Init(16, &out, Collected::cb, &cb);
        set.WriteCookieHeader(&b);
        b.Flush();
        EXPECT_EQ(out.text, c.cookies) << c.text;
    }
}

TEST(Cookies, CollectionGrowsAndGeneratesSetCookie) {
    CSSCallbacks cb;
    CSSCookieCollection set(&cb);
    ASSERT_TRUE(set.Init(8));
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(set.ParseSetCookieHeader(("n" + std::to_string(i) + "=v").c_str()), 0);
    // The ninth cookie finds all 8 slots taken and doubles the array to 16.
    EXPECT_EQ(set.count(), 9u);
    EXPECT_EQ(set.capacity(), 16u);

    CSSCookieCollection two(&cb);
    ASSERT_TRUE(two.Init(8));
    ASSERT_EQ(two.ParseSetCookieHeader("a=1, b=2"), 0);
    size_t size = 0;
    two.GenerateSetCookie(nullptr, &size);
    // Two cookies of 1 + 1 + 2 bytes each: 7 characters and the NUL.
    EXPECT_EQ(size, 8u);
    // Filled with "#" so that a missing NUL would show up as a stray character at the end.
    std::string text(size, '#');
    two.GenerateSetCookie(&text[0], &size);
    EXPECT_STREQ(text.c_str(), "a=1,b=2");
}

// Bounded as a browser's jar: per host the oldest go, a cookie too large is ignored, and the
// process as a whole keeps no more than its bound.
TEST(Cookies, JarIsBoundedPerHostAndInAll) {
    CSSCallbacks cb;
    // The counter covers the whole process, so this holds only if no other collection with cookies
    // is alive.
    ASSERT_EQ(CSSCookieCollection::held_in_all(), 0u);
    {
        CSSCookieCollection host(&cb);
        ASSERT_TRUE(host.Init(8));
        for (int i = 0; i < 120; ++i)
            ASSERT_EQ(host.ParseSetCookieHeader(("c" + std::to_string(i) + "=v").c_str()), 0);
        ASSERT_EQ(host.count(), CSSCookieCollection::kMaxCookies);
        // 120 added and 50 kept means c0 to c69 were evicted.
        EXPECT_STREQ(host.at(0)->name, "c70");  // the oldest went first
        EXPECT_STREQ(host.at(49)->name, "c119");
        // The name counts towards the bound: 3 + 4096 is over it and ignored with a result of 0,
        // while 3 + 4093 below is exactly 4096 and kept.
        std::string big = "big=" + std::string(CSSCookieCollection::kMaxCookieBytes, 'x');
        EXPECT_EQ(host.ParseSetCookieHeader(big.c_str()), 0);
        EXPECT_STREQ(host.at(49)->name, "c119");
        std::string fits = "fit=" + std::string(CSSCookieCollection::kMaxCookieBytes - 3, 'x');
        EXPECT_EQ(host.ParseSetCookieHeader(fits.c_str()), 0);
        EXPECT_STREQ(host.at(49)->name, "fit");
    }
    EXPECT_EQ(CSSCookieCollection::held_in_all(), 0u);
    {
        std::vector<std::unique_ptr<CSSCookieCollection>> hosts;
        // 62 hosts with 50 cookies each ask for 3100. The first 60 fill the bound of 3000, and the
        // last two keep nothing although each parse still returns 0.
        for (int h = 0; h < 62; ++h) {
            hosts.push_back(std::make_unique<CSSCookieCollection>(&cb));
            ASSERT_TRUE(hosts.back()->Init(8));
            for (int i = 0; i < 50; ++i)
                ASSERT_EQ(hosts.back()->ParseSetCookieHeader(("c" + std::to_string(i) + "=v").c_str()), 0);
        }
        EXPECT_EQ(CSSCookieCollection::held_in_all(), CSSCookieCollection::kMaxCookiesInAll);
        EXPECT_EQ(hosts[59]->count(), 50u);
        EXPECT_EQ(hosts[60]->count(), 0u);  // no room left, and none of its own to give up
        // Destroying one collection gives its 50 places back, so a host that had been refused can
        // now store a cookie.
        hosts[0].reset();
        ASSERT_EQ(hosts[61]->ParseSetCookieHeader("late=1"), 0);
        EXPECT_EQ(hosts[61]->count(), 1u);
    }
    EXPECT_EQ(CSSCookieCollection::held_in_all(), 0u);
}

}  // namespace
