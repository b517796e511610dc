// Entry points, environment, error records, hashers, password hashers, block encrypters and the
// random source of the RSA and TLS provider.
#include "platform/crypto/provider.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cryptrsa {

// Backs a table-driven crypto interface with OpenSSL and zlib: the exported getters at the end
// fill a function table, and the host works through the functions in it. Control starts at
// env_create, whose environment carries the host's alloc and free callbacks; handles, error
// parameters and copied text come from those callbacks, so an environment must outlive what was
// made from it. Hashers run start, add, end, and password hashers are the same objects under
// another handle type. Encrypters derive their key once at creation and then transform data in
// place. Operations on a handle return 0 on success and 1 on failure, with the detail in the
// handle's own error record.
void* alloc(TYCIEnvironment* env, size_t size) {
    return env->callbacks->alloc(env->context, size);
}

// Accepts null, so cleanup paths can pass members that were never filled in.
void release(TYCIEnvironment* env, void* block) {
    if (block) env->callbacks->free(env->context, block);
}

// Returns null when the allocation fails; text itself must not be null. The caller owns the copy
// and gives it back through release with the same environment.
char* dup(TYCIEnvironment* env, const char* text) {
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(alloc(env, n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// Frees the null-terminated parameter list, strings first and then the array, and zeroes the
// record. A second call therefore finds parms null and frees nothing. The record must be
// initialised beforehand, since parms is followed if it is not null.
void clear_error(TYCIEnvironment* env, a_tyci_error* err) {
    if (err->parms) {
        for (char** p = err->parms; *p; ++p) release(env, *p);
        release(env, err->parms);
    }
    *err = a_tyci_error{};
}

// Replaces whatever the record held. The old parameters are freed before the new one is copied, so
// parameter must not point into err's own list.
void set_error(TYCIEnvironment* env, a_tyci_error* err, unsigned code, const char* parameter,
               uint64_t system_code) {
    clear_error(env, err);
    // The codes are stored before anything is allocated: if memory runs out below, the error is
    // still reported, just without its parameter.
    err->code = code;
    err->system_code = system_code;
    if (!parameter) return;
    // Two slots: the copied text and the null that ends the list for clear_error.
    auto** parms = static_cast<char**>(alloc(env, 2 * sizeof(char*)));
    if (!parms) return;
    parms[0] = dup(env, parameter);
    parms[1] = nullptr;
    if (parms[0]) {
        err->parms = parms;
    } else {
        release(env, parms);
    }
}

// Keeps the oldest entry of OpenSSL's error queue as the system code and discards the rest, so
// that a later failure does not pick up entries left by this one. With an empty queue the system
// code is 0.
void set_crypto_error(TYCIEnvironment* env, a_tyci_error* err, unsigned code) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    set_error(env, err, code, nullptr, e);
}

// Folds only A to Z, so the result does not depend on the locale: 'S' (83) becomes 's' (115),
// while bytes outside that range must match exactly. Neither argument may be null.
bool ascii_ieq(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (x != y) return false;
        if (!x) return true;
    }
}

// A null name matches nothing, which lets callers pass optional names unchecked. The list must end
// in a null pointer.
bool name_in(const char* name, const char* const* names) {
    if (!name) return false;
    for (; *names; ++names)
        if (ascii_ieq(name, *names)) return true;
    return false;
}

// The first entry with the name wins and is marked as used, which shows the owner of the list that
// it was read. Null means either that the option is absent or that it has no value.
const char* option(_a_tyci_user_option* list, const char* name) {
    for (; list; list = list->next) {
        if (list->name && ascii_ieq(list->name, name)) {
            list->used = 1;
            return list->value;
        }
    }
    return nullptr;
}

// Three outcomes: "On" gives 1, "off" gives 0, and a text in neither list, such as "maybe", gives
// -1 so that the caller can report it. A null value gives def.
int yes_no(const char* value, int def) {
    static const char* const yes[] = {"yes", "y", "on", "true", "1", nullptr};
    static const char* const no[] = {"no", "n", "off", "false", "0", nullptr};
    if (!value) return def;
    if (name_in(value, yes)) return 1;
    if (name_in(value, no)) return 0;
    return -1;
}

namespace {

const char* const kSHA256[] = {"SHA256", "SHA-256", "SHA_256", nullptr};
const char* const kSHA1[] = {"SHA1", "SHA-1", "SHA_1", nullptr};
const char* const kMD5[] = {"MD5", nullptr};
const char* const kCRC[] = {"CRC32", "CRC", nullptr};
const char* const kHMACMD5[] = {"HMAC_MD5", nullptr};
// Plain "AES" without a size selects the 128-bit key.
const char* const kAES128[] = {"AES", "AES128", "AES-128", "AES_128", nullptr};
const char* const kAES256[] = {"AES256", "AES-256", "AES_256", nullptr};
const char* const kStreams[] = {"rsa", "rsa_tls", nullptr};

// Hashes and ciphers share one numbering, so 2 and 4 are valid encrypter ids but unknown as hash
// ids. 0 is left free because hash_id and encrypter_id return it for an unknown name.
enum : unsigned {
    kIdSHA256 = 1,
    kIdSHA1 = 3,
    kIdMD5 = 5,
    kIdCRC = 6,
    kIdHMACMD5 = 7,
    kIdAES128 = 2,
    kIdAES256 = 4
};

}  // namespace

unsigned hash_id(const char* name) {
    if (name_in(name, kSHA256)) return kIdSHA256;
    if (name_in(name, kSHA1)) return kIdSHA1;
    if (name_in(name, kMD5)) return kIdMD5;
    if (name_in(name, kCRC)) return kIdCRC;
    if (name_in(name, kHMACMD5)) return kIdHMACMD5;
    return 0;
}

bool hash_id_known(unsigned id) {
    return id == kIdSHA256 || id == kIdSHA1 || id == kIdMD5 || id == kIdCRC || id == kIdHMACMD5;
}

// Returns null for CRC, which is computed by zlib and has no EVP digest; callers must handle that
// id first. HMAC-MD5 shares the MD5 digest and differs only in hasher_start, which demands a key
// for it.
const EVP_MD* hash_md(unsigned id) {
    switch (id) {
        case kIdSHA256:
            return EVP_sha256();
        case kIdSHA1:
            return EVP_sha1();
        case kIdMD5:
        case kIdHMACMD5:
            return EVP_md5();
        default:
            return nullptr;
    }
}

namespace {

unsigned encrypter_id(const char* name) {
    if (name_in(name, kAES128)) return kIdAES128;
    if (name_in(name, kAES256)) return kIdAES256;
    return 0;
}

// ---- Environment ---------------------------------------------------------------------------------

TYCIEnvironment* env_create(const a_tyci_callbacks* callbacks, void* context, _a_tyci_user_option*,
                            const char* app_name, a_tyci_error* err) {
    *err = a_tyci_error{};
    // Without both callbacks there is nothing to allocate with, so the code is written directly
    // instead of through set_error, which needs an environment.
    if (!callbacks || !callbacks->alloc || !callbacks->free) {
        err->code = TYCI_ERR_BAD_REQUEST;
        return nullptr;
    }
    auto* env = static_cast<Env*>(callbacks->alloc(context, sizeof(Env)));
    if (!env) {
        err->code = TYCI_ERR_NO_MEMORY;
        return nullptr;
    }
    // Only the pointer to the callback table is kept, so the table must stay valid as long as the
    // environment. The address of head is what the host gets and what env_destroy later frees, so
    // head must stay at the start of Env.
    env->head = {callbacks, context};
    // The name is null both when none was given and when the copy failed; neither stops the
    // creation.
    env->app_name = app_name ? dup(&env->head, app_name) : nullptr;
    // The "FIPS" option stays unmarked: this provider does not declare FIPS.
    return &env->head;
}

void env_destroy(TYCIEnvironment* env) {
    if (!env) return;
    // The name goes first, because freeing it still needs the callbacks held in the environment.
    release(env, E(env)->app_name);
    release(env, env);
}

int stream_supported(TYCIEnvironment*, const char* name) {
    return name_in(name, kStreams);
}
int stream_id_supported(TYCIEnvironment*, uint8_t id) {
    return id == 3;
}
int encrypter_supported(TYCIEnvironment*, const char* name) {
    return encrypter_id(name) != 0;
}
int encrypter_id_supported(TYCIEnvironment*, unsigned id) {
    return id == kIdAES128 || id == kIdAES256;
}
int hasher_supported(TYCIEnvironment*, const char* name) {
    return hash_id(name) != 0;
}
int hasher_id_supported(TYCIEnvironment*, unsigned id) {
    return hash_id_known(id);
}

// Fills the buffer in rounds because RAND_bytes takes an int count: 0x90000000 bytes take two
// rounds of 0x40000000 and one of 0x10000000. On failure the buffer may be partly filled and must
// not be used.
int random_bytes(TYCIEnvironment*, uint8_t* buffer, size_t length) {
    if (!buffer && length) return 1;
    while (length) {
        int n = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
        if (RAND_bytes(buffer, n) != 1) {
            // Emptying the queue keeps this failure from turning up as the system code of a later,
            // unrelated set_crypto_error.
            ERR_clear_error();
            return 1;
        }
        buffer += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Without seed bytes the generator reseeds from the system's own sources.
int random_seed(TYCIEnvironment*, const uint8_t* seed, size_t length) {
    if (!seed || !length) {
        int ok = RAND_poll();
        ERR_clear_error();
        return ok == 1 ? 0 : 1;
    }
    if (length > 0x40000000) return 1;
    // An entropy estimate of 0.0 mixes the bytes in without counting them as randomness, so a
    // predictable seed does not make the generator believe it is better seeded than it is.
    RAND_add(seed, static_cast<int>(length), 0.0);
    return 0;
}

// Needs the environment whose callbacks allocated the parameters. The record is left zeroed and
// can be reused.
void error_destroy(TYCIEnvironment* env, a_tyci_error* err) {
    if (env && err) clear_error(env, err);
}

// ---- Block hasher -----------------------------------------------------------------------------------

struct Hasher {
    TYCIEnvironment* env;
    unsigned id;
    EVP_MD_CTX* md;
    EVP_MAC_CTX* mac;
    uLong crc;
    // True only between a successful hasher_start and the next end, failure or restart. hasher_add
    // and hasher_end rely on it before touching a context.
    bool begun;
    a_tyci_error err;
};

Hasher* H(TYCIBlockHasher* h) {
    return reinterpret_cast<Hasher*>(h);
}

// Treats err as raw storage: it is overwritten, not released, so parameters from an earlier error
// must be destroyed by the caller first. An unknown name reaches this function as id 0 and is
// refused here.
TYCIBlockHasher* hasher_create_id(TYCIEnvironment* env, unsigned id, a_tyci_error* err) {
    *err = a_tyci_error{};
    if (!hash_id_known(id)) {
        set_error(env, err, TYCI_ERR_HASH_ALGORITHM);
        return nullptr;
    }
    auto* h = static_cast<Hasher*>(alloc(env, sizeof(Hasher)));
    if (!h) {
        set_error(env, err, TYCI_ERR_NO_MEMORY);
        return nullptr;
    }
    *h = Hasher{env, id, nullptr, nullptr, 0, false, {}};
    return reinterpret_cast<TYCIBlockHasher*>(h);
}

TYCIBlockHasher* hasher_create(TYCIEnvironment* env, const char* name, a_tyci_error* err) {
    // No name: MD5, as with the built-in provider.
    unsigned id = name ? hash_id(name) : kIdMD5;
    return hasher_create_id(env, id, err);
}

int hasher_algorithm(TYCIBlockHasher* h) {
    return static_cast<int>(H(h)->id);
}

unsigned hasher_size(TYCIBlockHasher* h) {
    // CRC must be answered before hash_md, which has no digest for it. For HMAC-MD5 the size is
    // that of MD5, 16 bytes.
    if (H(h)->id == kIdCRC) return 4;
    return static_cast<unsigned>(EVP_MD_get_size(hash_md(H(h)->id)));
}

unsigned hasher_block(TYCIBlockHasher* h) {
    // zlib's CRC takes input byte by byte, so its block size is 1.
    if (H(h)->id == kIdCRC) return 1;
    return static_cast<unsigned>(EVP_MD_get_block_size(hash_md(H(h)->id)));
}

// Drops the contexts but leaves the error record alone, so hasher_fail can record an error and
// then reset. The OpenSSL free functions accept null, so this also works on a hasher that was
// never started.
void hasher_reset(Hasher* h) {
    EVP_MD_CTX_free(h->md);
    EVP_MAC_CTX_free(h->mac);
    h->md = nullptr;
    h->mac = nullptr;
    h->begun = false;
}

// Common failure path: records the error, abandons the run and returns 1 so callers can return its
// result directly. After it, add and end are refused until the next hasher_start.
int hasher_fail(Hasher* h, unsigned code) {
    if (code == TYCI_ERR_CRYPTO) {
        set_crypto_error(h->env, &h->err, code);
    } else {
        set_error(h->env, &h->err, code);
    }
    hasher_reset(h);
    return 1;
}

// key: HMAC over the hash (HMAC-MD5 requires one); without a key a plain digest.
int hasher_start(TYCIBlockHasher* handle, const uint8_t* key, size_t key_length) {
    Hasher* h = H(handle);
    clear_error(h->env, &h->err);
    // An unfinished run is discarded here, so a hasher can be restarted at any point without
    // leaking its contexts.
    hasher_reset(h);
    // A null key and a key of length zero both count as no key.
    bool keyed = key && key_length;
    if (h->id == kIdCRC) {
        if (keyed) return hasher_fail(h, TYCI_ERR_HASH_ALGORITHM);
        h->crc = crc32(0, Z_NULL, 0);
    } else if (keyed) {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        h->mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        // The context holds its own reference to the algorithm, so the fetched one can be dropped
        // at once, also when creating the context failed and mac may be null.
        EVP_MAC_free(mac);
        // HMAC learns its digest by name through this parameter; a length of 0 tells OpenSSL to
        // measure the string itself.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                                   "digest", const_cast<char*>(EVP_MD_get0_name(hash_md(h->id))), 0),
                               OSSL_PARAM_construct_end()};
        if (!h->mac || EVP_MAC_init(h->mac, key, key_length, params) != 1)
            return hasher_fail(h, TYCI_ERR_CRYPTO);
    } else {
        if (h->id == kIdHMACMD5) return hasher_fail(h, TYCI_ERR_NO_KEY);
        h->md = EVP_MD_CTX_new();
        if (!h->md || EVP_DigestInit_ex(h->md, hash_md(h->id), nullptr) != 1)
            return hasher_fail(h, TYCI_ERR_CRYPTO);
    }
    h->begun = true;
    return 0;
}

int hasher_add(TYCIBlockHasher* handle, const uint8_t* data, size_t length) {
    Hasher* h = H(handle);
    // A null pointer is accepted only with length 0. Bad arguments end the whole run, not just
    // this call.
    if (!h->begun || (!data && length)) return hasher_fail(h, TYCI_ERR_BAD_REQUEST);
    if (!length) return 0;
    if (h->id == kIdCRC) {
        while (length) {
            // crc32 takes a 32-bit count, so longer input is fed in pieces; the running value
            // carries over, and the result is the same as in one pass.
            uInt n = length > 0x40000000 ? 0x40000000 : static_cast<uInt>(length);
            h->crc = crc32(h->crc, data, n);
            data += n;
            length -= n;
        }
        return 0;
    }
    // A non-null mac marks a keyed run; otherwise md was set up by hasher_start.
    int ok = h->mac ? EVP_MAC_update(h->mac, data, length) : EVP_DigestUpdate(h->md, data, length);
    return ok == 1 ? 0 : hasher_fail(h, TYCI_ERR_CRYPTO);
}

// Writes the result and closes the run: more data needs a new hasher_start. A buffer smaller than
// hasher_size is refused, and that too discards the run rather than letting the caller retry with
// a larger one.
int hasher_end(TYCIBlockHasher* handle, uint8_t* out, size_t out_size) {
    Hasher* h = H(handle);
    size_t need = hasher_size(handle);
    if (!h->begun || !out || out_size < need) return hasher_fail(h, TYCI_ERR_BAD_REQUEST);
    int ok = 1;
    if (h->id == kIdCRC) {
        // Most significant byte first: a CRC of 0xCBF43926 is written as CB F4 39 26.
        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(h->crc >> (24 - 8 * i));
    } else if (h->mac) {
        size_t got = 0;
        ok = EVP_MAC_final(h->mac, out, &got, out_size);
    } else {
        ok = EVP_DigestFinal_ex(h->md, out, nullptr);
    }
    if (ok != 1) return hasher_fail(h, TYCI_ERR_CRYPTO);
    hasher_reset(h);
    return 0;
}

// The pointer leads into the hasher itself: it dies with the handle, and its content changes at
// the next start or failure.
a_tyci_error* hasher_last_error(TYCIBlockHasher* h) {
    return &H(h)->err;
}

void hasher_destroy(TYCIBlockHasher* handle) {
    if (!handle) return;
    Hasher* h = H(handle);
    // The environment is taken out first because the structure is wiped before it is released. The
    // error parameters must also be freed before the wipe, which would erase the pointers to them.
    TYCIEnvironment* env = h->env;
    hasher_reset(h);
    clear_error(env, &h->err);
    OPENSSL_cleanse(h, sizeof *h);
    release(env, h);
}

// ---- Password hasher: one digest of the password ---------------------------------------------------

TYCIPasswordHasher* ph_create_id(TYCIEnvironment* env, unsigned id, a_tyci_error* err) {
    // HMAC-MD5 is refused at creation because ph_hash never passes a key, so each run would fail
    // in hasher_start.
    if (id == kIdHMACMD5) {
        *err = a_tyci_error{};
        set_error(env, err, TYCI_ERR_HASH_ALGORITHM);
        return nullptr;
    }
    return reinterpret_cast<TYCIPasswordHasher*>(hasher_create_id(env, id, err));
}

TYCIPasswordHasher* ph_create(TYCIEnvironment* env, a_tyci_error* err) {
    return ph_create_id(env, kIdSHA256, err);
}

TYCIBlockHasher* PH(TYCIPasswordHasher* h) {
    return reinterpret_cast<TYCIBlockHasher*>(h);
}

int ph_algorithm(TYCIPasswordHasher* h) {
    return hasher_algorithm(PH(h));
}
unsigned ph_size(TYCIPasswordHasher* h) {
    return hasher_size(PH(h));
}
// A complete run per call. Since hasher_start resets the state, the same handle can hash one
// password after another, even after a failure.
int ph_hash(TYCIPasswordHasher* h, const uint8_t* password, size_t length, uint8_t* out, size_t out_size) {
    if (int r = hasher_start(PH(h), nullptr, 0)) return r;
    if (int r = hasher_add(PH(h), password, length)) return r;
    return hasher_end(PH(h), out, out_size);
}
a_tyci_error* ph_last_error(TYCIPasswordHasher* h) {
    return hasher_last_error(PH(h));
}
void ph_destroy(TYCIPasswordHasher* h) {
    hasher_destroy(PH(h));
}

// ---- Block encrypter: AES-CBC in place over whole blocks -----------------------------------------------

struct Encrypter {
    TYCIEnvironment* env;
    unsigned id;
    EVP_CIPHER_CTX* enc;
    EVP_CIPHER_CTX* dec;
    a_tyci_error err;
};

Encrypter* X(TYCIBlockEncrypter* e) {
    return reinterpret_cast<Encrypter*>(e);
}

// Also used for a half-built object: either context may be null. The environment is saved first
// because the wipe erases it.
void encrypter_free(Encrypter* e) {
    TYCIEnvironment* env = e->env;
    EVP_CIPHER_CTX_free(e->enc);
    EVP_CIPHER_CTX_free(e->dec);
    clear_error(env, &e->err);
    OPENSSL_cleanse(e, sizeof *e);
    release(env, e);
}

// The key text folded into n bytes as the built-in provider does it, so that data stays readable
// whichever of the two serves: chunks of n bytes (the last one zero-padded) are XORed into K, and
// K is then AES-ECB encrypted under the chunk.
bool fold_key(const uint8_t* key, size_t length, size_t n, uint8_t* k) {
    std::memset(k, 0, n);
    const EVP_CIPHER* ecb = n == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx != nullptr;
    for (size_t at = 0; at < length && ok; at += n) {
        // For n = 16 and a 20-byte key there are two rounds: bytes 0 to 15, then bytes 16 to 19
        // followed by twelve zeros. Both the order of the chunks and the padding affect the
        // resulting key.
        size_t take = length - at < n ? length - at : n;
        uint8_t chunk[32] = {};
        std::memcpy(chunk, key + at, take);
        for (size_t i = 0; i < take; ++i) k[i] ^= chunk[i];
        int got = 0;
        ok = EVP_EncryptInit_ex(ctx, ecb, nullptr, chunk, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
             EVP_EncryptUpdate(ctx, k, &got, k, static_cast<int>(n)) == 1 && got == static_cast<int>(n);
        OPENSSL_cleanse(chunk, sizeof chunk);
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The options a block encrypter reads; anything else is refused rather than ignored, since an
// ignored one would give a key other than the one asked for.
const char* unsupported_option(_a_tyci_user_option* options) {
    static const char* const known[] = {"FIPS", "iterations", "saltlen", "salt", nullptr};
    for (_a_tyci_user_option* o = options; o; o = o->next) {
        if (name_in(o->name, known)) continue;
        if (o->name && ascii_ieq(o->name, "format") && o->value && ascii_ieq(o->value, "raw")) continue;
        // An entry without a name still has to yield a non-null result, since null means that
        // nothing was refused.
        return o->name ? o->name : "";
    }
    return nullptr;
}

bool parse_count(const char* text, unsigned long max, unsigned long* out) {
    // Requiring a leading digit shuts out the blanks and signs that strtoul would accept; "-1"
    // would otherwise wrap to a huge value.
    if (!text || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    // Trailing text such as "12x" is refused. A number too large for strtoul comes back as
    // ULONG_MAX and fails the check against max, provided max is smaller than that.
    if (*end || v > max) return false;
    *out = v;
    return true;
}

// Checks the arguments, derives the key, then builds the object. A salt selects PBKDF2 and takes
// precedence over format; format "raw" uses the bytes as they are; otherwise the key text is
// folded. err is overwritten without releasing earlier parameters.
TYCIBlockEncrypter* encrypter_create_id(TYCIEnvironment* env, unsigned id, const uint8_t* key,
                                        size_t key_length, _a_tyci_user_option* options, a_tyci_error* err) {
    *err = a_tyci_error{};
    if (id != kIdAES128 && id != kIdAES256) {
        set_error(env, err, TYCI_ERR_ENC_ALGORITHM);
        return nullptr;
    }
    if (!key) {
        set_error(env, err, TYCI_ERR_NO_KEY);
        return nullptr;
    }
    if (const char* name = unsupported_option(options)) {
        set_error(env, err, TYCI_ERR_ENC_ALGORITHM, name);
        return nullptr;
    }
    const size_t n = id == kIdAES128 ? 16 : 32;
    uint8_t k[32] = {};
    bool ok = true;
    const char* salt = option(options, "salt");
    const char* format = option(options, "format");
    if (salt) {
        // Salted: PBKDF2 with HMAC-SHA-256 over the key text.
        unsigned long iterations = 0, salt_length = 0;
        // Once a salt is given, iterations and saltlen are both mandatory: option returns null for
        // a missing one and parse_count rejects null. The upper limit keeps the values within the
        // int parameters of PBKDF2.
        if (!parse_count(option(options, "iterations"), 0x7fffffff, &iterations) || iterations == 0) {
            set_error(env, err, TYCI_ERR_OPTION, "iterations");
            return nullptr;
        }
        if (!parse_count(option(options, "saltlen"), 0x7fffffff, &salt_length)) {
            set_error(env, err, TYCI_ERR_OPTION, "saltlen");
            return nullptr;
        }
        ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key), static_cast<int>(key_length),
                               reinterpret_cast<const unsigned char*>(salt), static_cast<int>(salt_length),
                               static_cast<int>(iterations), EVP_sha256(), static_cast<int>(n), k) == 1;
    } else if (format && ascii_ieq(format, "raw")) {
        // A raw key may be shorter than the cipher's key but not longer. The error parameter is
        // the limit in bytes, "16" or "32"; set_error copies it, so the local buffer suffices.
        if (key_length > n) {
            char text[24];
            std::snprintf(text, sizeof text, "%zu", n);
            set_error(env, err, TYCI_ERR_KEY_TOO_LONG, text);
            return nullptr;
        }
        // k started out as zeros, so a raw key of 10 bytes for AES-128 is followed by six zero
        // bytes.
        std::memcpy(k, key, key_length);
    } else {
        ok = fold_key(key, key_length, n, k);
    }
    auto* e = static_cast<Encrypter*>(alloc(env, sizeof(Encrypter)));
    if (!e) {
        OPENSSL_cleanse(k, sizeof k);
        set_error(env, err, TYCI_ERR_NO_MEMORY);
        return nullptr;
    }
    *e = Encrypter{env, id, EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new(), {}};
    const EVP_CIPHER* cbc = n == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    // A failed derivation is carried along in ok and stops the chain at once, so it shares one
    // cleanup path with a failed context or cipher setup. With padding off, ciphertext is as long
    // as plaintext, which in-place work depends on.
    ok = ok && e->enc && e->dec && EVP_EncryptInit_ex(e->enc, cbc, nullptr, k, nullptr) == 1 &&
         EVP_DecryptInit_ex(e->dec, cbc, nullptr, k, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(e->enc, 0) == 1 && EVP_CIPHER_CTX_set_padding(e->dec, 0) == 1;
    // The contexts have their own key schedule by now, so the local key is wiped on success and
    // failure alike.
    OPENSSL_cleanse(k, sizeof k);
    if (!ok) {
        set_crypto_error(env, err, TYCI_ERR_KEY_SETUP);
        encrypter_free(e);
        return nullptr;
    }
    return reinterpret_cast<TYCIBlockEncrypter*>(e);
}

TYCIBlockEncrypter* encrypter_create(TYCIEnvironment* env, const char* name, const uint8_t* key,
                                     size_t key_length, _a_tyci_user_option* options, a_tyci_error* err) {
    // No name means AES-128.
    unsigned id = name ? encrypter_id(name) : kIdAES128;
    if (!id) {
        *err = a_tyci_error{};
        set_error(env, err, TYCI_ERR_ENC_ALGORITHM);
        return nullptr;
    }
    return encrypter_create_id(env, id, key, key_length, options, err);
}

int encrypter_algorithm(TYCIBlockEncrypter* e) {
    return static_cast<int>(X(e)->id);
}

// An IV shorter than a block would be read past: refused. Bytes after the last whole block are
// left as they are.
int cbc(Encrypter* e, bool encrypt, uint8_t* data, size_t length, const uint8_t* iv, size_t iv_length) {
    clear_error(e->env, &e->err);
    if (!iv || iv_length < 16 || (!data && length)) {
        set_error(e->env, &e->err, TYCI_ERR_BAD_REQUEST);
        return 1;
    }
    EVP_CIPHER_CTX* ctx = encrypt ? e->enc : e->dec;
    // Rounds down to a multiple of 16: a length of 37 processes 32 bytes and leaves the last 5
    // unchanged.
    size_t whole = length & ~size_t{15};
    // With null for cipher and key, the existing key schedule stays and only the IV is replaced,
    // so each call starts a fresh chain independent of earlier calls.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1) {
        set_crypto_error(e->env, &e->err, TYCI_ERR_ENCRYPT);
        return 1;
    }
    while (whole) {
        // The limit is a multiple of 16, so each piece ends on a block boundary, and the context
        // carries the chaining block into the next. If a later piece fails, the earlier ones are
        // already transformed in the buffer.
        int n = whole > 0x40000000 ? 0x40000000 : static_cast<int>(whole);
        int got = 0;
        if (EVP_CipherUpdate(ctx, data, &got, data, n) != 1 || got != n) {
            set_crypto_error(e->env, &e->err, TYCI_ERR_ENCRYPT);
            return 1;
        }
        data += n;
        whole -= static_cast<size_t>(n);
    }
    return 0;
}

// Repeats the 32-bit sector number four times in the host's byte order: sector 5 on a
// little-endian machine gives 05 00 00 00 four times over. The IV depends on nothing else, so
// sectors can be processed in any order, but each must be decrypted with the number and length it
// was encrypted with.
void sector_iv(unsigned sector, uint8_t iv[16]) {
    uint32_t s = sector;
    for (int i = 0; i < 4; ++i) std::memcpy(iv + 4 * i, &s, 4);
}

int encrypt_sector(TYCIBlockEncrypter* e, uint8_t* data, size_t length, unsigned sector) {
    uint8_t iv[16];
    sector_iv(sector, iv);
    return cbc(X(e), true, data, length, iv, sizeof iv);
}
int decrypt_sector(TYCIBlockEncrypter* e, uint8_t* data, size_t length, unsigned sector) {
    uint8_t iv[16];
    sector_iv(sector, iv);
    return cbc(X(e), false, data, length, iv, sizeof iv);
}
int encrypt_iv(TYCIBlockEncrypter* e, uint8_t* data, size_t length, const uint8_t* iv, size_t iv_length) {
    return cbc(X(e), true, data, length, iv, iv_length);
}
int decrypt_iv(TYCIBlockEncrypter* e, uint8_t* data, size_t length, const uint8_t* iv, size_t iv_length) {
    return cbc(X(e), false, data, length, iv, iv_length);
}
unsigned encrypter_block(TYCIBlockEncrypter*) {
    return 16;
}
// Points into the encrypter and is valid until it is destroyed; each encrypt or decrypt call
// clears the record first.
a_tyci_error* encrypter_last_error(TYCIBlockEncrypter* e) {
    return &X(e)->err;
}
void encrypter_destroy(TYCIBlockEncrypter* e) {
    if (e) encrypter_free(X(e));
}

}  // namespace
}  // namespace cryptrsa

using namespace cryptrsa;

// The interface version: read as four u16 from the low end, 1, 13, 0, 2.
TYCI_EXPORT uint64_t TYCIGetVersion(void) {
    return 0x00020000000D0001ull;
}

TYCI_EXPORT int TYCIGetEnvIface(void* table) {
    if (!table) return 1;
    auto* t = static_cast<a_tyci_env_iface*>(table);
    *t = a_tyci_env_iface{};
    // The table was zeroed just before, so a member not assigned here reads as null.
    t->create = env_create;
    t->destroy = env_destroy;
    t->stream_supported = stream_supported;
    t->stream_id_supported = stream_id_supported;
    t->encrypter_supported = encrypter_supported;
    t->encrypter_id_supported = encrypter_id_supported;
    t->hasher_supported = hasher_supported;
    t->hasher_id_supported = hasher_id_supported;
    t->password_hasher_supported = hasher_supported;
    t->password_hasher_id_supported = hasher_id_supported;
    t->random_bytes = random_bytes;
    t->random_seed = random_seed;
    return 0;
}

TYCI_EXPORT int TYCIGetErrorIface(void* table) {
    if (!table) return 1;
    static_cast<a_tyci_error_iface*>(table)->destroy = error_destroy;
    return 0;
}

TYCI_EXPORT int TYCIGetPasswordHasherIface(void* table) {
    if (!table) return 1;
    // The initialisers are positional, so their order must follow the member order of the
    // interface structure.
    auto* t = static_cast<a_tyci_password_hasher_iface*>(table);
    *t = {ph_create, ph_create_id, ph_algorithm, ph_size, ph_hash, ph_last_error, ph_destroy};
    return 0;
}

TYCI_EXPORT int TYCIGetBlockHasherIface(void* table) {
    if (!table) return 1;
    // Positional as well. hasher_start fills two neighbouring slots, since it both begins a run
    // and discards an unfinished one.
    auto* t = static_cast<a_tyci_block_hasher_iface*>(table);
    *t = {hasher_create, hasher_create_id, hasher_algorithm, hasher_size,       hasher_block,  hasher_start,
          hasher_start,  hasher_add,       hasher_end,       hasher_last_error, hasher_destroy};
    return 0;
}

TYCI_EXPORT int TYCIGetBlockEncrypterIface(void* table) {
    if (!table) return 1;
    auto* t = static_cast<a_tyci_block_encrypter_iface*>(table);
    *t = {encrypter_create,     encrypter_create_id, encrypter_algorithm, encrypt_sector,
          decrypt_sector,       encrypt_iv,          decrypt_iv,          encrypter_block,
          encrypter_last_error, encrypter_destroy};
    return 0;
}

// The null check is done here, so the fill function receives only a non-null table; its result is
// passed on unchanged. The three getters below work the same way.
TYCI_EXPORT int TYCIGetCertificateHandlerIface(void* table) {
    return table ? fill_certificate_iface(table) : 1;
}

TYCI_EXPORT int TYCIGetPKIIface(void* table) {
    return table ? fill_pki_iface(table) : 1;
}

TYCI_EXPORT int TYCIGetStreamIface(void* table) {
    return table ? fill_stream_iface(table) : 1;
}

TYCI_EXPORT int TYCIGetStreamConnIface(void* table) {
    return table ? fill_stream_conn_iface(table) : 1;
}
