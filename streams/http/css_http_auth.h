// HTTP Basic and Digest credentials towards a server or a proxy, and the cookies a server hands
// out.
// - Digest: MD5 and MD5-sess with the quality of protection "auth". Once a Digest challenge has
//   been read, a later Basic challenge changes nothing: the side never falls back to Basic.
// - The server's Authentication-Info is checked over the full length of every value.
// - Client nonces come from the crypto environment's random source (the system's when it has
//   none); none is made from a predictable generator.
// - Secrets held here (password copies, HA1, Basic text) are wiped before release.
// Thread-compatible.
#pragma once
#include <cstddef>
#include <cstdint>

#include "streams/css_buffer.h"
#include "streams/css_stream.h"

// Error codes of the HTTP layers.
enum : uint16_t {
    CSS_ERR_HTTP_VERSION = 54,
    CSS_ERR_HTTP_STATUS = 86,
    CSS_ERR_HTTP_COOKIE = 88,
    CSS_ERR_HTTP_NO_CREDENTIALS = 209,
    CSS_ERR_HTTP_NO_PROXY_CREDENTIALS = 210,
    CSS_ERR_HTTP_AUTH_FAILED = 211,
    CSS_ERR_HTTP_PROXY_AUTH_FAILED = 212,
    CSS_ERR_HTTP_NO_USER = 213,
    CSS_ERR_HTTP_NO_PASSWORD = 214,
    CSS_ERR_HTTP_ALGORITHM = 215,
    CSS_ERR_HTTP_BAD_HEADER = 216,
    CSS_ERR_HTTP_AUTH_INFO = 217,
    CSS_ERR_HTTP_CONTROL_CHAR = 219,
    CSS_ERR_HTTP_BASIC_UNENCRYPTED = 316,
    CSS_ERR_HTTP_SESSION_MISMATCH = 318,
    CSS_ERR_HTTP_NOT_OUR_SERVER = 319,
};

class CSSCookie {
  public:
    bool Create(const CSSCallbacks* callbacks, const char* name, size_t name_length, const char* value,
                size_t value_length);
    bool Copy(const CSSCookie* other);
    void Destroy();

    char* name = nullptr;
    char* value = nullptr;
    const CSSCallbacks* callbacks = nullptr;
};

// One collection holds the cookies of one host. Like a browser's jar it is bounded: at most
// kMaxCookies a host and kMaxCookiesInAll in the process (the oldest of the host goes to make
// room), and a cookie whose name and value pass kMaxCookieBytes is ignored.
class CSSCookieCollection {
  public:
    static constexpr uint64_t kMaxCookies = 50;
    static constexpr uint64_t kMaxCookiesInAll = 3000;
    static constexpr size_t kMaxCookieBytes = 4096;
    // Cookies held by every collection of the process.
    static uint64_t held_in_all();

    explicit CSSCookieCollection(const CSSCallbacks* callbacks) : callbacks_(callbacks) {}
    ~CSSCookieCollection() { Fini(); }
    CSSCookieCollection(const CSSCookieCollection&) = delete;
    CSSCookieCollection& operator=(const CSSCookieCollection&) = delete;

    bool Init(size_t capacity);
    void Fini();
    // Takes the cookie (replacing one of the same name, else evicting the oldest when a bound is
    // reached); 1 when the array cannot grow.
    int AddCookie(CSSCookie* cookie);
    void RemoveCookie(const char* name, size_t length);
    // 0 parsed, 1 out of memory, 2 malformed.
    int ParseSetCookieHeader(const char* text);
    // name=value pairs joined by "; ".
    bool WriteCookieHeader(CSSWriteBuffer* out) const;
    void WriteCookieHeader2(ol_outstream& out) const;
    // name=value pairs joined by ",", NUL-terminated; without a buffer the size needed.
    void GenerateSetCookie(char* buffer, size_t* size) const;

    uint64_t count() const { return count_; }
    uint64_t capacity() const { return capacity_; }
    const CSSCookie* at(size_t i) const { return cookies_[i]; }

  private:
    void removeAt(uint64_t i);

    uint64_t count_ = 0;
    uint64_t capacity_ = 0;
    CSSCookie** cookies_ = nullptr;
    const CSSCallbacks* callbacks_;
};

class HTTPAuth {
  public:
    enum algorithm_t : uint32_t { MD5 = 0, MD5_SESS = 1 };
    enum qop_t : uint32_t { QOP_AUTH = 1, QOP_AUTH_INT = 2 };
    // Where a client nonce's bytes come from; a test seam (null: the crypto environment).
    typedef bool (*random_fn)(unsigned char* out, size_t n);
    static void SetRandomSource(random_fn source);

    explicit HTTPAuth(const CSSCallbacks* callbacks) : callbacks_(callbacks) {}
    ~HTTPAuth();
    HTTPAuth(const HTTPAuth&) = delete;
    HTTPAuth& operator=(const HTTPAuth&) = delete;

    void SetCredentials(const char* user, const char* password) {
        user_ = user;
        password_ = password;
    }
    void Clear();
    bool WriteAuthenticationHeader(CSSWriteBuffer* out, const char* method, const char* uri, bool add_slash);
    bool ParseAuthenticateHeader(const char* value, CSSError* error);
    bool ParseAuthenticationInfoHeader(const char* value, CSSError* error, const char* uri);

    static const char* getAlgorithmString(algorithm_t a) { return a == MD5_SESS ? "MD5-Sess" : "MD5"; }

    const char* user() const { return user_; }
    bool digest() const { return digest_; }
    bool challenged() const { return challenged_; }
    bool basic_challenge() const { return challenged_ && !digest_; }
    uint32_t nonce_count() const { return nonce_count_; }
    const char* nonce() const { return nonce_; }
    const char* cnonce() const { return cnonce_; }

  private:
    bool calculateDigest(char out[33], const char* method, const char* uri, bool add_slash);
    bool makeClientNonce();
    bool store(char** slot, const char* value, size_t length);

    const CSSCallbacks* callbacks_;
    const char* user_ = nullptr;
    const char* password_ = nullptr;
    bool digest_ = false;
    bool challenged_ = false;
    algorithm_t algorithm_ = MD5;
    uint32_t qop_ = 0;
    bool ha1_done_ = false;
    char ha1_[33] = {};
    char* nonce_ = nullptr;
    uint32_t nonce_count_ = 0;
    char* opaque_ = nullptr;
    char* realm_ = nullptr;
    char* cnonce_ = nullptr;
    char* basic_ = nullptr;
};

// Reads one name=value pair of an authentication header at *p (commas and blanks before it
// skipped; the value may be quoted). 1 a pair, 0 the end, -1 unreadable.
int css_http_next_pair(const char** p, const char** name, size_t* name_length, const char** value,
                       size_t* value_length);
