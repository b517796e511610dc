/*
 * Answers Basic and Digest challenges from a server or proxy and keeps the cookies that Set-Cookie
 * texts bring. A challenge goes through the pair reader into stored realm, nonce and opaque
 * strings, and the header writer turns these and the borrowed credentials into a response.
 * Authentication-Info is then checked against the nonce, client nonce and request count that the
 * last written header used, so the order is challenge, write, check. Cookies are parsed into heap
 * objects that a per-host array owns, while one atomic counter bounds them over the process.
 */
#include "streams/http/css_http_auth.h"

#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "security/tyci_env.h"
#include "utils/codec/base64.h"
#include "utils/codec/md5.h"
#include "utils/os/portab_io.h"
#include "utils/text/ascii.h"

namespace {

// Shared by every HTTPAuth in the process; null selects system_random. It is a plain pointer, so
// set it before other threads start making nonces.
HTTPAuth::random_fn g_random = nullptr;
// Rises when AddCookie appends and falls in removeAt and Fini. Replacing a cookie of the same name
// leaves it alone, because the number held stays the same.
std::atomic<uint64_t> g_cookies_held{0};

// True only when all n bytes were filled: a short count from getrandom is a failure, so a nonce is
// not built on bytes nobody wrote.
bool system_random(unsigned char* out, size_t n) {
    if (TYCIEnv.GetRandomBytes(reinterpret_cast<char*>(out), n) == 0) return true;
    // The built-in provider has no generator: the kernel's is as good for a nonce.
    return getrandom(out, n, 0) == static_cast<ssize_t>(n);
}

// The name is a slice of the header with no NUL after it, hence the length. Comparing lengths
// first keeps "nc" from matching "nonce" or the reverse.
bool name_is(const char* name, size_t length, const char* word) {
    return length == strlen(word) && ascii::ncompare_nocase(name, word, length) == 0;
}

void to_hex(char out[33], const unsigned char digest[16]) {
    SSConvertBytesToHexString(out, digest, 16);
}

// Hashes a chain of strings in one expression, as in Md5().add(a).add(":").add(b).hex(out). hex
// finishes and wipes the state, so an object serves for one digest.
struct Md5 {
    md5_state_s state;
    Md5() { md5_init(&state); }
    Md5& add(const char* text) {
        // A null adds nothing. calculateDigest relies on this for an unset user, password or
        // realm, and for the missing method of a server's rspauth.
        if (text)
            md5_append(&state, reinterpret_cast<const unsigned char*>(text), static_cast<int>(strlen(text)));
        return *this;
    }
    void hex(char out[33]) {
        unsigned char digest[16];
        md5_finish(&state, digest);
        to_hex(out, digest);
        explicit_bzero(&state, sizeof state);
    }
};

// Exact equality: a value is never accepted on a prefix of what it must be.
bool same(const char* expected, const char* value, size_t length) {
    // A null expected value matches nothing, so a cnonce that arrives before any Digest challenge
    // is refused. The value need not be NUL-terminated.
    return expected && strlen(expected) == length && memcmp(expected, value, length) == 0;
}

bool write_text(CSSWriteBuffer* out, const char* text) {
    return out->Write(text, strlen(text));
}

}  // namespace

// Name and value point into the caller's text and are not terminated, so they last only as long as
// that text. For realm="a b", qop=auth the calls give realm with a b, then qop with auth, then 0.
// On -1 the position *p stays where it was.
int css_http_next_pair(const char** p, const char** name, size_t* name_length, const char** value,
                       size_t* value_length) {
    const char* s = *p;
    while (*s == ',' || ascii::is_blank(*s) || *s == '\r' || *s == '\n') ++s;
    if (!*s) {
        *p = s;
        return 0;
    }
    *name = s;
    while (*s && *s != '=' && *s != ',' && !ascii::is_blank(*s)) ++s;
    *name_length = static_cast<size_t>(s - *name);
    while (ascii::is_blank(*s)) ++s;
    // A word without "=" is an error and not a pair with an empty value.
    if (*s != '=' || *name_length == 0) return -1;
    ++s;
    while (ascii::is_blank(*s)) ++s;
    // Inside quotes commas and blanks belong to the value, so "auth,auth-int" comes back whole;
    // unquoted, the value would end at the comma.
    if (*s == '"') {
        *value = ++s;
        while (*s && *s != '"') ++s;
        if (*s != '"') return -1;
        *value_length = static_cast<size_t>(s - *value);
        ++s;
    } else {
        *value = s;
        while (*s && *s != ',' && !ascii::is_blank(*s)) ++s;
        *value_length = static_cast<size_t>(s - *value);
    }
    *p = s;
    return 1;
}

// ---- Cookies ------------------------------------------------------------------------------------

bool CSSCookie::Create(const CSSCallbacks* cb, const char* n, size_t nl, const char* v, size_t vl) {
    // Set before the allocations, since Destroy does nothing without callbacks and must release
    // whichever of the two strings was obtained. After a failure the caller has only the CSSCookie
    // itself to free.
    callbacks = cb;
    name = static_cast<char*>(cb->Alloc(nl + 1));
    value = static_cast<char*>(cb->Alloc(vl + 1));
    if (!name || !value) {
        Destroy();
        return false;
    }
    memcpy(name, n, nl);
    name[nl] = '\0';
    memcpy(value, v, vl);
    value[vl] = '\0';
    return true;
}

bool CSSCookie::Copy(const CSSCookie* other) {
    return Create(other->callbacks, other->name, strlen(other->name), other->value, strlen(other->value));
}

// Releases the two strings, not the object, whose memory belongs to whoever allocated it. Clearing
// the pointers keeps a second call from freeing the same strings again.
void CSSCookie::Destroy() {
    if (!callbacks) return;
    callbacks->Free(name);
    callbacks->Free(value);
    name = value = nullptr;
}

// Drops any cookies already held before allocating. The capacity is only a start, since AddCookie
// grows the array.
bool CSSCookieCollection::Init(size_t capacity) {
    Fini();
    cookies_ = static_cast<CSSCookie**>(callbacks_->Alloc(capacity * sizeof(CSSCookie*)));
    if (!cookies_) return false;
    memset(cookies_, 0, capacity * sizeof(CSSCookie*));
    capacity_ = capacity;
    return true;
}

uint64_t CSSCookieCollection::held_in_all() {
    return g_cookies_held.load();
}

// Also the destructor's work. It leaves an empty collection that can be used again, because
// AddCookie allocates an array when the capacity is 0.
void CSSCookieCollection::Fini() {
    for (uint64_t i = 0; i < count_; ++i) {
        cookies_[i]->Destroy();
        callbacks_->Free(cookies_[i]);
    }
    g_cookies_held -= count_;
    callbacks_->Free(cookies_);
    cookies_ = nullptr;
    count_ = capacity_ = 0;
}

// Closes the gap with memmove so that order is kept: index 0 must stay the cookie added first,
// which is the one AddCookie evicts.
void CSSCookieCollection::removeAt(uint64_t i) {
    cookies_[i]->Destroy();
    callbacks_->Free(cookies_[i]);
    memmove(cookies_ + i, cookies_ + i + 1, (count_ - i - 1) * sizeof(CSSCookie*));
    --count_;
    --g_cookies_held;
}

// On 0 the cookie belongs to the collection or is already freed, so the caller must not touch it
// again; on 1 it is still the caller's. The object must come from this collection's callbacks,
// which free it.
int CSSCookieCollection::AddCookie(CSSCookie* cookie) {
    for (uint64_t i = 0; i < count_; ++i) {
        // A cookie of the same name, in any case, takes over the old slot. It therefore keeps the
        // old one's age for eviction and needs no check against the bounds.
        if (ascii::equal_nocase(cookies_[i]->name, cookie->name)) {
            cookies_[i]->Destroy();
            callbacks_->Free(cookies_[i]);
            cookies_[i] = cookie;
            return 0;
        }
    }
    // A server may send any number of cookies: the oldest make room, as a browser's jar does.
    // With no cookie of its own to give up, a host over the bound in all gets none kept.
    if (count_ > 0 && (count_ >= kMaxCookies || g_cookies_held.load() >= kMaxCookiesInAll)) removeAt(0);
    if (g_cookies_held.load() >= kMaxCookiesInAll) {
        cookie->Destroy();
        callbacks_->Free(cookie);
        return 0;
    }
    // The capacity goes 0, 8, 16, 32, 64. The new array is filled before the old one is freed, so
    // a failed allocation leaves the cookies in place.
    if (count_ == capacity_) {
        uint64_t grown = capacity_ ? capacity_ * 2 : 8;
        auto* array = static_cast<CSSCookie**>(callbacks_->Alloc(grown * sizeof(CSSCookie*)));
        if (!array) return 1;
        memset(array, 0, grown * sizeof(CSSCookie*));
        if (count_) memcpy(array, cookies_, count_ * sizeof(CSSCookie*));
        callbacks_->Free(cookies_);
        cookies_ = array;
        capacity_ = grown;
    }
    cookies_[count_++] = cookie;
    ++g_cookies_held;
    return 0;
}

void CSSCookieCollection::RemoveCookie(const char* name, size_t length) {
    for (uint64_t i = 0; i < count_; ++i) {
        if (strlen(cookies_[i]->name) == length &&
            ascii::ncompare_nocase(cookies_[i]->name, name, length) == 0) {
            removeAt(i);
            return;
        }
    }
}

// Walks the text as pairs split by ";" and ",". The first pair after the start or a comma is a
// cookie, and the ones after a ";" are attributes, which are dropped. "a=1; path=/sync, b=2"
// stores a and b. Cookies stored before an error stay stored even though the result is then 1 or
// 2.
int CSSCookieCollection::ParseSetCookieHeader(const char* text) {
    const char* s = text;
    bool parsed = false;
    bool first = true;  // the next pair starts a cookie
    for (;;) {
        while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n' || *s == ';' || *s == ',') {
            if (*s == ',') first = true;
            ++s;
        }
        if (!*s) break;
        const char* name = s;
        while (*s && *s != '=' && *s != ';' && *s != ',') ++s;
        const char* name_end = s;
        while (name_end > name && (name_end[-1] == ' ' || name_end[-1] == '\t')) --name_end;
        size_t name_length = static_cast<size_t>(name_end - name);
        // Text such as "=x" has no name to store. Parsing stops there, and the result depends on
        // whether a cookie came before it.
        if (name_length == 0) break;
        bool has_equals = *s == '=';
        const char* value = s;
        const char* value_end = s;
        if (has_equals) {
            ++s;
            while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
            value = s;
            bool quoted = false;
            // Separators inside quotes do not end the value, so c="x,y" is one cookie. The quotes
            // stay part of the stored value and are sent back with it.
            while (*s && (quoted || (*s != ';' && *s != ','))) {
                if (*s == '"') quoted = !quoted;
                ++s;
            }
            if (quoted) return 2;
            value_end = s;
            while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t' ||
                                         value_end[-1] == '\r' || value_end[-1] == '\n'))
                --value_end;
        }
        size_t value_length = static_cast<size_t>(value_end - value);
        if (first) {
            if (!has_equals) return 2;
            if (value_length == 0) {
                // An empty value is how a server takes a cookie back: "a=" removes a.
                RemoveCookie(name, name_length);
            } else if (name_length + value_length > kMaxCookieBytes) {
                // Too large to keep: ignored, as a browser ignores it.
            } else {
                // Alloc gives raw memory, so placement new has to set the pointers to null before
                // Create and Destroy work on them.
                auto* cookie = static_cast<CSSCookie*>(callbacks_->Alloc(sizeof(CSSCookie)));
                if (!cookie) return 1;
                new (cookie) CSSCookie();
                if (!cookie->Create(callbacks_, name, name_length, value, value_length)) {
                    callbacks_->Free(cookie);
                    return 1;
                }
                if (AddCookie(cookie) != 0) {
                    cookie->Destroy();
                    callbacks_->Free(cookie);
                    return 1;
                }
            }
            // Removed and oversized cookies count as parsed too, so a text that stores nothing can
            // still return 0.
            parsed = true;
            first = false;
        } else if (name_is(name, name_length, "expires") && value_length == 3 && *s == ',') {
            // A date such as "Wed, 09 Jun 2027 10:18:14 GMT": its comma starts no cookie.
            ++s;
            while (*s && *s != ';' && *s != ',') ++s;
        }
    }
    return parsed ? 0 : 2;
}

// Stops at the first failed write, which can leave part of the header in the buffer. An empty
// collection writes nothing and succeeds.
bool CSSCookieCollection::WriteCookieHeader(CSSWriteBuffer* out) const {
    for (uint64_t i = 0; i < count_; ++i) {
        if ((i && !write_text(out, "; ")) || !write_text(out, cookies_[i]->name) || !write_text(out, "=") ||
            !write_text(out, cookies_[i]->value))
            return false;
    }
    return true;
}

void CSSCookieCollection::WriteCookieHeader2(ol_outstream& out) const {
    for (uint64_t i = 0; i < count_; ++i) {
        if (i) out.writeb("; ", 2);
        out.writeb(cookies_[i]->name, strlen(cookies_[i]->name));
        out.writeb("=", 1);
        out.writeb(cookies_[i]->value, strlen(cookies_[i]->value));
    }
}

// Call it first without a buffer to learn the size, then with one of that size. The 2 for each
// cookie pays for its "=" and for the comma before it, or for the final NUL in the case of the
// first. "a=1,b=2" needs 4 + 4 = 8 bytes, 7 characters and the NUL.
void CSSCookieCollection::GenerateSetCookie(char* buffer, size_t* size) const {
    size_t needed = 0;
    for (uint64_t i = 0; i < count_; ++i)
        needed += strlen(cookies_[i]->name) + strlen(cookies_[i]->value) + 2;
    if (!buffer) {
        *size = needed;
        return;
    }
    size_t at = 0;
    for (uint64_t i = 0; i < count_; ++i) {
        int n =
            snprintf(buffer + at, *size - at, "%s%s=%s", i ? "," : "", cookies_[i]->name, cookies_[i]->value);
        // A cookie that does not fit may have been written in part. Leaving "at" unmoved lets the
        // NUL below cut the text back to the last whole cookie.
        if (n < 0 || static_cast<size_t>(n) >= *size - at) break;
        at += static_cast<size_t>(n);
    }
    if (*size > 0) buffer[at < *size ? at : *size - 1] = '\0';
}

// ---- Authentication ----------------------------------------------------------------------------

void HTTPAuth::SetRandomSource(random_fn source) {
    g_random = source;
}

HTTPAuth::~HTTPAuth() {
    Clear();
}

// Forgets the challenge and everything derived from it, including the cached HA1 and Basic text.
// The credentials stay, as they are the caller's pointers; after changing them, Clear is what
// makes both caches be built anew.
void HTTPAuth::Clear() {
    digest_ = false;
    challenged_ = false;
    algorithm_ = MD5;
    qop_ = 0;
    ha1_done_ = false;
    explicit_bzero(ha1_, sizeof ha1_);
    for (char** slot : {&nonce_, &opaque_, &realm_, &cnonce_}) {
        callbacks_->Free(*slot);
        *slot = nullptr;
    }
    if (basic_) {
        explicit_bzero(basic_, strlen(basic_));
        callbacks_->Free(basic_);
        basic_ = nullptr;
    }
    nonce_count_ = 0;
}

// Copies before it frees, so a failed allocation keeps the old value. A parameter repeated in a
// challenge simply replaces the earlier one.
bool HTTPAuth::store(char** slot, const char* value, size_t length) {
    char* copy = static_cast<char*>(callbacks_->Alloc(length + 1));
    if (!copy) return false;
    memcpy(copy, value, length);
    copy[length] = '\0';
    callbacks_->Free(*slot);
    *slot = copy;
    return true;
}

// 16 random bytes become 32 hex digits. One client nonce serves all requests under a challenge,
// told apart by the rising nonce count.
bool HTTPAuth::makeClientNonce() {
    unsigned char bytes[16];
    if (!(g_random ? g_random : system_random)(bytes, sizeof bytes)) return false;
    char text[33];
    SSConvertBytesToHexString(text, bytes, sizeof bytes);
    return store(&cnonce_, text, 32);
}

// Each Digest challenge starts from a cleared state, so no nonce, count or HA1 of an earlier one
// survives. A value that does not start with "Digest" is taken as Basic and succeeds without being
// read further.
bool HTTPAuth::ParseAuthenticateHeader(const char* value, CSSError* error) {
    const char* p = value;
    while (ascii::is_blank(*p)) ++p;
    if (ascii::ncompare_nocase(p, "Digest", 6) != 0) {
        // Basic: a side already on Digest stays on it.
        if (!digest_) challenged_ = true;
        return true;
    }
    Clear();
    digest_ = true;
    challenged_ = true;
    p += 6;
    while (*p && !ascii::is_blank(*p) && *p != ',') ++p;  // rest of the scheme word
    const char* name;
    const char* v;
    size_t nl, vl;
    int rc = 0;
    while ((rc = css_http_next_pair(&p, &name, &nl, &v, &vl)) == 1) {
        bool known = name_is(name, nl, "nonce") || name_is(name, nl, "opaque") ||
                     name_is(name, nl, "realm") || name_is(name, nl, "algorithm") || name_is(name, nl, "qop");
        // Skipped before the check for emptiness, so an unknown parameter may be empty while a
        // known one may not.
        if (!known) continue;
        if (vl == 0) {
            error->Set(CSS_ERR_HTTP_BAD_HEADER, 0, value);
            return false;
        }
        bool ok = true;
        if (name_is(name, nl, "nonce")) {
            ok = store(&nonce_, v, vl);
        } else if (name_is(name, nl, "opaque")) {
            ok = store(&opaque_, v, vl);
        } else if (name_is(name, nl, "realm")) {
            ok = store(&realm_, v, vl);
        } else if (name_is(name, nl, "algorithm")) {
            if (name_is(v, vl, "MD5")) {
                algorithm_ = MD5;
            } else if (name_is(v, vl, "MD5-sess")) {
                algorithm_ = MD5_SESS;
            } else {
                char text[64];
                // The value is a slice without a NUL, so the precision bounds the read as well as
                // the copy, at 60 characters.
                snprintf(text, sizeof text, "%.*s", static_cast<int>(vl < 60 ? vl : 60), v);
                error->Set(CSS_ERR_HTTP_ALGORITHM, 0, text);
                return false;
            }
        } else {
            qop_ = QOP_AUTH;
        }
        if (!ok) {
            error->Set(CSS_ERR_NO_MEMORY, 0);
            return false;
        }
    }
    // The loop ends on 0 or -1, and only 0 means the whole challenge was read. The nonce is
    // required because every response hashes it.
    if (rc < 0 || !nonce_) {
        error->Set(CSS_ERR_HTTP_BAD_HEADER, 0, value);
        return false;
    }
    if (!makeClientNonce()) {
        error->Set(CSS_ERR_NO_MEMORY, 0);
        return false;
    }
    return true;
}

// Hashes HA1, the nonce and HA2, with nc, cnonce and "auth" between them when the challenge had a
// qop. It uses the nonce count as it stands, so the caller raises it first. A null method hashes
// ":" and the uri, the form rspauth takes.
bool HTTPAuth::calculateDigest(char out[33], const char* method, const char* uri, bool add_slash) {
    if (!ha1_done_) {
        Md5().add(user_).add(":").add(realm_).add(":").add(password_).hex(ha1_);
        // The session variant hashes the first HA1 again with both nonces. The cached result thus
        // holds only for this nonce, and a nextnonce has to discard it.
        if (algorithm_ == MD5_SESS) {
            char inner[33];
            memcpy(inner, ha1_, sizeof inner);
            Md5().add(inner).add(":").add(nonce_).add(":").add(cnonce_).hex(ha1_);
            explicit_bzero(inner, sizeof inner);
        }
        ha1_done_ = true;
    }
    char ha2[33];
    bool slash = add_slash && (!uri || uri[0] != '/');
    Md5().add(method).add(":").add(slash ? "/" : "").add(uri).hex(ha2);
    Md5 response;
    response.add(ha1_).add(":").add(nonce_).add(":");
    if (qop_) {
        char nc[9];
        SSConvertUint32ToZeroPaddedHexString(nc, 8, nonce_count_);
        response.add(nc).add(":").add(cnonce_).add(":auth:");
    }
    response.add(ha2).hex(out);
    return true;
}

// Basic text is built once and reused until Clear. The Digest branch relies on the nonce that a
// successful ParseAuthenticateHeader stored, and uses up one nonce count per call even if a write
// fails.
bool HTTPAuth::WriteAuthenticationHeader(CSSWriteBuffer* out, const char* method, const char* uri,
                                         bool add_slash) {
    if (!digest_) {
        if (!basic_) {
            size_t ul = user_ ? strlen(user_) : 0, pl = password_ ? strlen(password_) : 0;
            char* plain = static_cast<char*>(callbacks_->Alloc(ul + pl + 2));
            if (!plain) return false;
            snprintf(plain, ul + pl + 2, "%s:%s", user_ ? user_ : "", password_ ? password_ : "");
            unsigned long encoded = base64_encoded_length(ul + pl + 1, 0, true);
            // 6 for "Basic " and 1 for the NUL.
            basic_ = static_cast<char*>(callbacks_->Alloc(encoded + 7));
            if (basic_) {
                memcpy(basic_, "Basic ", 6);
                long n = base64_encode(basic_ + 6, plain, ul + pl + 1, 0, false, true);
                basic_[6 + (n > 0 ? n : 0)] = '\0';
            }
            explicit_bzero(plain, ul + pl + 1);
            callbacks_->Free(plain);
            if (!basic_) return false;
        }
        return write_text(out, basic_);
    }
    // Must come before calculateDigest and the nc text, as both read it and have to agree. The
    // first request under a nonce sends 00000001.
    ++nonce_count_;
    char response[33];
    calculateDigest(response, method, uri, add_slash);
    // The same rule as in calculateDigest: the uri sent must be the one hashed, so "sync" goes out
    // and is hashed as "/sync".
    bool slash = add_slash && (!uri || uri[0] != '/');
    char nc[9];
    SSConvertUint32ToZeroPaddedHexString(nc, 8, nonce_count_);
    bool ok = write_text(out, "Digest username=\"") && write_text(out, user_ ? user_ : "") &&
              write_text(out, "\", realm=\"") && write_text(out, realm_ ? realm_ : "") &&
              write_text(out, "\"");
    if (ok && qop_) ok = write_text(out, ", qop=\"auth\"");
    ok = ok && write_text(out, ", algorithm=\"") && write_text(out, getAlgorithmString(algorithm_)) &&
         write_text(out, "\", uri=\"") && write_text(out, slash ? "/" : "") &&
         write_text(out, uri ? uri : "") && write_text(out, "\", nonce=\"") && write_text(out, nonce_) &&
         write_text(out, "\"");
    if (ok && qop_)
        ok = write_text(out, ", nc=") && write_text(out, nc) && write_text(out, ", cnonce=\"") &&
             write_text(out, cnonce_) && write_text(out, "\"");
    ok = ok && write_text(out, ", response=\"") && write_text(out, response) && write_text(out, "\"");
    if (ok && opaque_)
        ok = write_text(out, ", opaque=\"") && write_text(out, opaque_) && write_text(out, "\"");
    return ok;
}

// Call it after the header was written and before the next one, since nc and rspauth are compared
// with the current count. Parameters may be absent, and an empty text passes.
bool HTTPAuth::ParseAuthenticationInfoHeader(const char* value, CSSError* error, const char* uri) {
    const char* p = value;
    const char* name;
    const char* v;
    size_t nl, vl;
    int rc = 0;
    // Held back until the whole header has passed, so a header that fails a later check cannot
    // change the nonce.
    char* next_nonce = nullptr;
    bool ok = true;
    while (ok && (rc = css_http_next_pair(&p, &name, &nl, &v, &vl)) == 1) {
        bool known = name_is(name, nl, "cnonce") || name_is(name, nl, "nc") || name_is(name, nl, "qop") ||
                     name_is(name, nl, "rspauth") || name_is(name, nl, "nextnonce");
        if (!known) continue;
        if (vl == 0) {
            error->Set(CSS_ERR_HTTP_BAD_HEADER, 0, value);
            ok = false;
            break;
        }
        if (name_is(name, nl, "cnonce")) {
            ok = same(cnonce_, v, vl);
        } else if (name_is(name, nl, "nc")) {
            char nc[9];
            SSConvertUint32ToZeroPaddedHexString(nc, 8, nonce_count_);
            ok = same(nc, v, vl);
        } else if (name_is(name, nl, "qop")) {
            ok = vl >= 4 && ascii::ncompare_nocase(v, "auth", 4) == 0;
        } else if (name_is(name, nl, "rspauth")) {
            char expected[33];
            // The server proves it knows the password by hashing the same values without a method.
            ok = digest_ && nonce_ && calculateDigest(expected, nullptr, uri, true) && same(expected, v, vl);
        } else if (!same(nonce_, v, vl)) {
            char* copy = static_cast<char*>(callbacks_->Alloc(vl + 1));
            if (!copy) {
                error->Set(CSS_ERR_NO_MEMORY, 0);
                ok = false;
                break;
            }
            memcpy(copy, v, vl);
            copy[vl] = '\0';
            callbacks_->Free(next_nonce);
            next_nonce = copy;
        }
        if (!ok) error->Set(CSS_ERR_HTTP_AUTH_INFO, 0);
    }
    if (ok && rc < 0) {
        error->Set(CSS_ERR_HTTP_BAD_HEADER, 0, value);
        ok = false;
    }
    if (ok && next_nonce) {
        callbacks_->Free(nonce_);
        nonce_ = next_nonce;
        next_nonce = nullptr;
        // The count belongs to the nonce, so the next request starts again at 00000001. A
        // nextnonce equal to the current nonce never gets here and the count runs on.
        nonce_count_ = 0;
        ha1_done_ = ha1_done_ && algorithm_ != MD5_SESS;  // MD5-sess binds HA1 to the nonce
    }
    callbacks_->Free(next_nonce);
    return ok;
}
