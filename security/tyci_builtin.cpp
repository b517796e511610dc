/*
 * Implements a crypto provider with four hashes and AES in CBC mode, handed to callers as tables
 * of function pointers. The entry points at the end fill those tables; a create function then
 * finds an algorithm by id or name and returns an opaque handle that the other functions cast
 * back. Hashers dispatch through a table row kept in the object, and a password hasher is a thin
 * wrapper that owns a block hasher. Objects are allocated through the environment and keep a
 * pointer to it for their release, so the environment must be destroyed last. A hash runs in the
 * order begin, add, end, and begin may be called again for the next message.
 */
#include "security/tyci_builtin.h"

#include <cstdio>
#include <cstring>

#include "security/aes.h"
#include "security/sha.h"
#include "security/tyci_error.h"
#include "security/tyci_options.h"
#include "utils/codec/md5.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ut_str.h"

namespace tyci_builtin {
namespace {

// Hashes and ciphers share one range of ids, so an id alone tells which kind it is. 0 stays unused
// because the name lookup returns it for "not found".
enum : unsigned { kSHA256 = 1, kAES128 = 2, kSHA1 = 3, kAES256 = 4, kMD5 = 5, kCRC32 = 6 };

// The head must stay the first member: callers hold a pointer to it, and that same address is
// passed back to free the whole Env.
struct Env {
    TYCIEnvironment head;
    const char* app_name;
    uint8_t flag;
};
// With 8-byte pointers, app_name, flag and padding take 16 bytes, which leaves 16 for the head.
static_assert(sizeof(Env) == 32);

// Declared early because the two types refer to each other: a Hasher points to its row, and the
// row's functions take a Hasher.
struct HashAlgorithm;

// One running hash. The union holds a single state at a time, and alg decides which member is
// live, so alg must not change between begin and end.
struct Hasher {
    TYCIEnvironment* env;
    uint8_t id;
    const HashAlgorithm* alg;
    a_tyci_error err;
    union {
        md5_state_s md5;
        SHA_CTX_ORVIX sha1;
        UT_SHA256_CTX sha256;
        uint32_t crc;
    } st;
};

// Owns the inner hasher, which also holds the error; destroying the wrapper destroys both.
struct PasswordHasher {
    TYCIEnvironment* env;
    Hasher* hasher;
};
static_assert(sizeof(PasswordHasher) == 16);

// The key state's place in room depends on the object's address, so an Encrypter must not be moved
// or copied byte by byte.
struct Encrypter {
    TYCIEnvironment* env;
    uint32_t id;
    uint8_t room[sizeof(OrvixAESState) + 15];  // the key state, 16-byte aligned inside
    a_tyci_error err;
};

// The public handle types are only other names for these objects' addresses. The three casts below
// are valid only for handles that the matching create function returned.
Hasher* H(TYCIBlockHasher* h) {
    return reinterpret_cast<Hasher*>(h);
}
PasswordHasher* P(TYCIPasswordHasher* h) {
    return reinterpret_cast<PasswordHasher*>(h);
}
Encrypter* E(TYCIBlockEncrypter* e) {
    return reinterpret_cast<Encrypter*>(e);
}

// Rounds the address up to a multiple of 16. If room starts at 0x1004, (0x1004 + 15) with the low
// four bits cleared is 0x1010, 12 bytes in; an aligned start is used as it is. At most 15 bytes
// are skipped, which is why room has 15 to spare.
OrvixAESState* aes_state(Encrypter* e) {
    auto address = reinterpret_cast<uintptr_t>(e->room);
    return reinterpret_cast<OrvixAESState*>((address + 15) & ~uintptr_t{15});
}

// MD5 and SHA-1 take int counts: long runs go in whole-block steps.
template <typename Add>
void in_steps(const uint8_t* data, size_t length, Add add) {
    // 2^30 fits in an int and is a multiple of 64, so a step that starts on a block boundary also
    // ends on one. A run of 2.5 GiB becomes calls of 1, 1 and 0.5 GiB, and an empty run makes no
    // call.
    constexpr size_t kStep = size_t{1} << 30;
    while (length > 0) {
        const size_t take = length > kStep ? kStep : length;
        add(data, static_cast<int>(take));
        data += take;
        length -= take;
    }
}

// Shifts rather than a copy, so the order does not depend on the host: 0x12345678 becomes 12 34 56
// 78.
void put_be32(uint8_t* out, uint32_t w) {
    out[0] = static_cast<uint8_t>(w >> 24);
    out[1] = static_cast<uint8_t>(w >> 16);
    out[2] = static_cast<uint8_t>(w >> 8);
    out[3] = static_cast<uint8_t>(w);
}

// One row for each hash. The end function writes exactly size bytes without checking the room, so
// its caller must check first.
struct HashAlgorithm {
    unsigned id;
    const char* const* names;
    unsigned size;   // of the hash
    unsigned block;  // 0: not reported
    void (*begin)(Hasher& h);
    void (*add)(Hasher& h, const uint8_t* data, size_t length);
    void (*end)(Hasher& h, uint8_t* out);
};

// Accepted spellings; the null pointer ends each list, and a new name must go before it.
const char* const kSHA256Names[] = {"SHA256", "SHA-256", "SHA_256", nullptr};
const char* const kSHA1Names[] = {"SHA1", "SHA-1", "SHA_1", nullptr};
const char* const kMD5Names[] = {"MD5", nullptr};
const char* const kCRCNames[] = {"CRC32", "CRC", nullptr};

// In the order names are looked up.
const HashAlgorithm kHashes[] = {
    {kSHA256, kSHA256Names, 32, 0, [](Hasher& h) { UT_SHA256_Init(&h.st.sha256); },
     [](Hasher& h, const uint8_t* data, size_t length) { UT_SHA256_Update(&h.st.sha256, data, length); },
     [](Hasher& h, uint8_t* out) { UT_SHA256_Final(&h.st.sha256, out); }},
    {kSHA1, kSHA1Names, 20, 64, [](Hasher& h) { SHAInit(&h.st.sha1); },
     [](Hasher& h, const uint8_t* data, size_t length) {
         in_steps(data, length, [&](const uint8_t* d, int n) { SHAUpdate(&h.st.sha1, d, n); });
     },
     [](Hasher& h, uint8_t* out) {
         SHAFinal(&h.st.sha1);
         // SHA-1 leaves its digest as host-order words, so the 20 output bytes are written here,
         // word i at offset 4 * i.
         for (int i = 0; i < 5; ++i) put_be32(out + 4 * i, h.st.sha1.digest[i]);
     }},
    {kMD5, kMD5Names, 16, 0, [](Hasher& h) { md5_init(&h.st.md5); },
     [](Hasher& h, const uint8_t* data, size_t length) {
         in_steps(data, length, [&](const uint8_t* d, int n) { md5_append(&h.st.md5, d, n); });
     },
     [](Hasher& h, uint8_t* out) { md5_finish(&h.st.md5, out); }},
    {kCRC32, kCRCNames, 4, 0, [](Hasher& h) { h.st.crc = 0xFFFFFFFFu; },
     [](Hasher& h, const uint8_t* data, size_t length) { h.st.crc = ECrc32Block(h.st.crc, data, length); },
     [](Hasher& h, uint8_t* out) { put_be32(out, ~h.st.crc); }},
};

// Only the key length differs between the rows; the AES calls take it in bits as key_bytes * 8.
struct CipherAlgorithm {
    unsigned id;
    const char* const* names;
    unsigned key_bytes;
};

// Plain "AES" means the 128-bit key.
const char* const kAES128Names[] = {"AES", "AES128", "AES-128", "AES_128", nullptr};
const char* const kAES256Names[] = {"AES256", "AES-256", "AES_256", nullptr};

const CipherAlgorithm kCiphers[] = {
    {kAES128, kAES128Names, 16},
    {kAES256, kAES256Names, 32},
};

// Returns null for an id outside the table, which includes ids of the other kind: 2 is a cipher,
// so looking it up among the hashes finds nothing.
template <typename Algorithm, size_t N>
const Algorithm* by_id(const Algorithm (&table)[N], unsigned id) {
    for (const Algorithm& a : table)
        if (a.id == id) return &a;
    return nullptr;
}

// The first row whose list holds the name wins. 0 means no row matched, so no row may use 0 as its
// id.
template <typename Algorithm, size_t N>
unsigned id_of(const Algorithm (&table)[N], const char* name) {
    for (const Algorithm& a : table)
        if (_TYCI_IsNameInList(name, a.names)) return a.id;
    return 0;
}

bool is_hash_id(unsigned id) {
    return by_id(kHashes, id) != nullptr;
}

unsigned hash_id_of(const char* name) {
    return id_of(kHashes, name);
}

unsigned encrypter_id_of(const char* name) {
    return id_of(kCiphers, name);
}

// ---- Environment ---------------------------------------------------------------------------------

TYCIEnvironment* TYCIEnvironment_Create(const a_tyci_callbacks* callbacks, void* context,
                                        _a_tyci_user_option*, const char* app_name, a_tyci_error* err) {
    // The error pointer is optional here. A failure returns null with err merely cleared, so the
    // null result is the only sign of it.
    if (err) _TYCIError_Clear(err);
    if (!callbacks || !callbacks->alloc) return nullptr;
    // There is no environment yet to allocate through, so the callback is called directly with the
    // caller's context.
    auto* env = static_cast<Env*>(callbacks->alloc(context, sizeof(Env)));
    if (!env) return nullptr;
    env->head.callbacks = callbacks;
    env->head.context = context;
    // Only the pointer is stored; the string stays the caller's and must outlive its use through
    // the environment.
    env->app_name = app_name;
    env->flag = 0;
    return &env->head;
}

void TYCIEnvironment_Destroy(TYCIEnvironment* env) {
    // The environment is both the source of the callbacks and the block being freed, so nothing
    // may use it afterwards.
    if (env) _TYCI_Free(env, env);
}

int TYCI_IsBlockEncrypterAlgorithmSupported(TYCIEnvironment*, const char* name) {
    // A null name counts as unsupported here, although the create functions take null as a request
    // for their default.
    return name && encrypter_id_of(name) != 0;
}
int TYCI_IsBlockEncrypterAlgorithmIDSupported(TYCIEnvironment*, unsigned id) {
    return by_id(kCiphers, id) != nullptr;
}
int TYCI_IsBlockHasherAlgorithmSupported(TYCIEnvironment*, const char* name) {
    return name && hash_id_of(name) != 0;
}
int TYCI_IsBlockHasherAlgorithmIDSupported(TYCIEnvironment*, unsigned id) {
    return is_hash_id(id);
}

// ---- Password hasher -------------------------------------------------------------------------------

TYCIPasswordHasher* TYCIPasswordHasher_CreateWithID(TYCIEnvironment* env, unsigned id, a_tyci_error* err) {
    _TYCIError_Clear(err);
    // Checked before anything is allocated, so an unknown id needs no cleanup.
    if (!is_hash_id(id)) {
        _TYCIError_SetError(err, env, TYCI_ERR_HASH_ALGORITHM, nullptr);
        return nullptr;
    }
    auto* ph = static_cast<PasswordHasher*>(_TYCI_Alloc(env, sizeof(PasswordHasher)));
    if (!ph) {
        _TYCIError_SetError(err, env, TYCI_ERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    ph->env = env;
    // On failure the inner create has already filled err, so only the wrapper is released and the
    // error is passed on.
    ph->hasher = H(TYCIBlockHasher_CreateWithID(env, id, err));
    if (!ph->hasher) {
        _TYCI_Free(env, ph);
        return nullptr;
    }
    return reinterpret_cast<TYCIPasswordHasher*>(ph);
}

TYCIPasswordHasher* TYCIPasswordHasher_Create(TYCIEnvironment* env, a_tyci_error* err) {
    // The default is SHA-256, unlike the block hasher, whose default for a null name is MD5.
    return TYCIPasswordHasher_CreateWithID(env, kSHA256, err);
}

int TYCIPasswordHasher_GetAlgorithmID(TYCIPasswordHasher* h) {
    return TYCIBlockHasher_GetAlgorithmID(reinterpret_cast<TYCIBlockHasher*>(P(h)->hasher));
}

unsigned TYCIPasswordHasher_GetMaxHashSize(TYCIPasswordHasher* h) {
    return TYCIBlockHasher_GetMaxHashSize(reinterpret_cast<TYCIBlockHasher*>(P(h)->hasher));
}

int TYCIPasswordHasher_Hash(TYCIPasswordHasher* h, const uint8_t* data, size_t length, uint8_t* out,
                            size_t out_size) {
    auto* bh = reinterpret_cast<TYCIBlockHasher*>(P(h)->hasher);
    // Begin resets the state, so one object can hash any number of inputs in turn. The first step
    // that returns nonzero ends the call with that value; a short output buffer is found only in
    // the last step, after the data has been hashed.
    if (int r = TYCIBlockHasher_BeginHash(bh, nullptr, 0)) return r;
    if (int r = TYCIBlockHasher_AddData(bh, data, length)) return r;
    return TYCIBlockHasher_EndHash(bh, out, out_size);
}

a_tyci_error* TYCIPasswordHasher_GetLastError(TYCIPasswordHasher* h) {
    // The wrapper has no error of its own; the hash steps record theirs in the inner hasher.
    return TYCIBlockHasher_GetLastError(reinterpret_cast<TYCIBlockHasher*>(P(h)->hasher));
}

void TYCIPasswordHasher_Destroy(TYCIPasswordHasher* h) {
    if (!h) return;
    // The inner hasher goes first, because the wrapper holds the only pointer to it used here.
    TYCIBlockHasher_Destroy(reinterpret_cast<TYCIBlockHasher*>(P(h)->hasher));
    _TYCI_Free(P(h)->env, P(h));
}

// ---- Block encrypter -------------------------------------------------------------------------------

void destroy_encrypter(Encrypter* e) {
    // The environment is saved first, since the wipe below clears e->env and the free still needs
    // it. The key state and the error are released before the wipe for the same reason: their
    // contents are needed for that. Failed creation also ends here once the object exists.
    TYCIEnvironment* env = e->env;
    OrvixAES_KeyFini(aes_state(e));
    TYCIError_Destroy(env, &e->err);
    explicit_bzero(e, sizeof *e);
    _TYCI_Free(env, e);
}

// The key text folded into n bytes: chunks of n bytes are XORed into K, and K is then encrypted
// under the chunk (zero-padded) each time.
bool fold_key(const uint8_t* key, size_t length, size_t n, uint8_t* k, uint32_t use_ni) {
    // For example, with n = 16 and a 20-byte key, K becomes the first 16 bytes encrypted under
    // themselves; then the last 4 bytes are XORed into the start of K, and K is encrypted under
    // those 4 bytes followed by 12 zeros.
    std::memset(k, 0, n);
    OrvixAESState chunk_state;
    chunk_state.use_ni = use_ni;
    bool ok = true;
    for (size_t at = 0; at < length && ok; at += n) {
        size_t take = length - at < n ? length - at : n;
        // Sized for the larger key. It starts as zeros on each turn, so a short last chunk is
        // padded and nothing is left from the chunk before.
        uint8_t chunk[32] = {};
        std::memcpy(chunk, key + at, take);
        for (size_t i = 0; i < take; ++i) k[i] ^= chunk[i];
        ok = OrvixAES_KeyInit(&chunk_state, chunk, static_cast<unsigned>(n * 8)) != 0;
        // Encrypts K in place. With n = 32 this is two AES blocks, each encrypted on its own.
        if (ok) OrvixAES_EncryptECB(&chunk_state, k, k, n);
        // Runs whether or not the key setup worked, so the piece of key text does not stay on the
        // stack.
        explicit_bzero(chunk, sizeof chunk);
    }
    OrvixAES_KeyFini(&chunk_state);
    return ok;
}

// The only options a block encrypter reads: "format" = "raw", and "FIPS", which the frame
// consumes. Anything else (a salt or an iteration count above all) would be ignored by this
// provider, so it is refused rather than giving a key other than the one asked for.
const char* unsupported_option(_a_tyci_user_option* options) {
    // Returns the first refused option's name for the error text, or null when all are accepted.
    // "format" with a value other than "raw" is refused under the name "format". An option without
    // a name also gives a non-null result, so it is refused too.
    for (_a_tyci_user_option* o = options; o; o = o->next) {
        if (o->name && stricmp(o->name, "FIPS") == 0) continue;
        if (o->name && stricmp(o->name, "format") == 0 && o->value && stricmp(o->value, "raw") == 0) continue;
        return o->name ? o->name : "";
    }
    return nullptr;
}

TYCIBlockEncrypter* TYCIBlockEncrypter_CreateWithID(TYCIEnvironment* env, unsigned id, const uint8_t* key,
                                                    size_t key_length, _a_tyci_user_option* options,
                                                    a_tyci_error* err) {
    _TYCIError_Clear(err);
    const CipherAlgorithm* alg = by_id(kCiphers, id);
    if (!alg) {
        _TYCIError_SetError(err, env, TYCI_ERR_ENC_ALGORITHM, nullptr);
        return nullptr;
    }
    if (!key) {
        _TYCIError_SetError(err, env, TYCI_ERR_NO_KEY, nullptr);
        return nullptr;
    }
    // The checks up to here come before the allocation, so they can return without cleanup.
    if (const char* name = unsupported_option(options)) {
        _TYCIError_SetError(err, env, TYCI_ERR_ENC_ALGORITHM, name);
        return nullptr;
    }
    auto* e = static_cast<Encrypter*>(_TYCI_Alloc(env, sizeof(Encrypter)));
    if (!e) {
        _TYCIError_SetError(err, env, TYCI_ERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    // Must come before the fields are set. It also leaves the error empty, so destroy_encrypter
    // can be used on any later failure.
    std::memset(e, 0, sizeof *e);
    e->env = env;
    e->id = id;
    OrvixAESState* state = aes_state(e);
    // Chosen before any key setup and kept in the state, so folding and the final key use the same
    // implementation. A later change of the environment variable does not affect this object.
    state->use_ni = UseAESInstructions() ? 1 : 0;

    const size_t n = alg->key_bytes;
    uint8_t k[32] = {};
    const char* format = _TYCI_getOption(options, "format");
    bool ok = true;
    // Other formats were refused above, so this test only separates "raw" from no format at all.
    if (format && stricmp(format, "raw") == 0) {
        // A raw key is used byte for byte. A longer one is an error rather than being cut; a
        // shorter one keeps the zeros already in k, so 10 bytes for AES-128 are followed by 6
        // zeros.
        if (key_length > n) {
            char text[24];
            // The error carries the longest length allowed, "16" or "32".
            std::snprintf(text, sizeof text, "%zu", n);
            _TYCIError_SetError(err, env, TYCI_ERR_KEY_TOO_LONG, text);
            destroy_encrypter(e);
            return nullptr;
        }
        std::memcpy(k, key, key_length);
    } else {
        ok = fold_key(key, key_length, n, k, state->use_ni);
    }
    if (ok) ok = OrvixAES_KeyInit(state, k, static_cast<unsigned>(n * 8)) != 0;
    // The key schedule no longer needs k. Wiping before the result is tested covers both success
    // and failure.
    explicit_bzero(k, sizeof k);
    if (!ok) {
        _TYCIError_SetError(err, env, TYCI_ERR_KEY_SETUP, nullptr);
        destroy_encrypter(e);
        return nullptr;
    }
    return reinterpret_cast<TYCIBlockEncrypter*>(e);
}

TYCIBlockEncrypter* TYCIBlockEncrypter_Create(TYCIEnvironment* env, const char* name, const uint8_t* key,
                                              size_t key_length, _a_tyci_user_option* options,
                                              a_tyci_error* err) {
    // A null name selects AES-128, while an unknown name gives 0 and is refused.
    unsigned id = name ? encrypter_id_of(name) : kAES128;
    if (id == 0) {
        _TYCIError_Clear(err);
        _TYCIError_SetError(err, env, TYCI_ERR_ENC_ALGORITHM, nullptr);
        return nullptr;
    }
    return TYCIBlockEncrypter_CreateWithID(env, id, key, key_length, options, err);
}

int TYCIBlockEncrypter_GetAlgorithmID(TYCIBlockEncrypter* e) {
    return static_cast<int>(E(e)->id);
}

void sector_iv(unsigned sector, uint8_t iv[16]) {
    // The sector number fills the IV four times in the host's byte order. On a little-endian
    // machine sector 5 gives 05 00 00 00 repeated, and the same sector gives the same IV each
    // time, which lets decryption rebuild it.
    uint32_t s = sector;
    for (int i = 0; i < 4; ++i) std::memcpy(iv + 4 * i, &s, 4);
}

// CBC in place with a copy of the IV (the caller's may be unaligned or inside the data). An IV
// shorter than a block would be read past its end: refused.
int cbc(TYCIBlockEncrypter* e, bool encrypt, uint8_t* data, size_t length, const uint8_t* iv,
        size_t iv_length) {
    uint8_t copy[16];
    // A longer IV is accepted, but only its first 16 bytes are used.
    bool ok = iv && iv_length >= 16;
    if (ok) {
        std::memcpy(copy, iv, 16);
        OrvixAESState* state = aes_state(E(e));
        ok = encrypt ? OrvixAES_EncryptCBC(state, copy, data, length)
                     : OrvixAES_DecryptCBC(state, copy, data, length);
    }
    if (ok) return 0;
    // A refused IV and a failed AES call are reported alike: return value 1 and this code in the
    // encrypter's error. A later success does not clear the code, so it means something only after
    // a nonzero return.
    E(e)->err.code = TYCI_ERR_NOT_AVAILABLE;
    return 1;
}

// The IV is derived from the sector, so the caller must give Decrypt the same number.
int TYCIBlockEncrypter_Encrypt(TYCIBlockEncrypter* e, uint8_t* data, size_t length, unsigned sector) {
    uint8_t iv[16];
    sector_iv(sector, iv);
    return cbc(e, true, data, length, iv, sizeof iv);
}

int TYCIBlockEncrypter_Decrypt(TYCIBlockEncrypter* e, uint8_t* data, size_t length, unsigned sector) {
    uint8_t iv[16];
    sector_iv(sector, iv);
    return cbc(e, false, data, length, iv, sizeof iv);
}

int TYCIBlockEncrypter_EncryptWithIV(TYCIBlockEncrypter* e, uint8_t* data, size_t length, const uint8_t* iv,
                                     size_t iv_length) {
    return cbc(e, true, data, length, iv, iv_length);
}

int TYCIBlockEncrypter_DecryptWithIV(TYCIBlockEncrypter* e, uint8_t* data, size_t length, const uint8_t* iv,
                                     size_t iv_length) {
    return cbc(e, false, data, length, iv, iv_length);
}

unsigned TYCIBlockEncrypter_GetBlockSize(TYCIBlockEncrypter*) {
    // The AES block is 16 bytes for both key sizes, so the handle is not needed.
    return 16;
}

a_tyci_error* TYCIBlockEncrypter_GetLastError(TYCIBlockEncrypter* e) {
    return &E(e)->err;
}

void TYCIBlockEncrypter_Destroy(TYCIBlockEncrypter* e) {
    if (e) destroy_encrypter(E(e));
}

}  // namespace

// ---- Block hasher ------------------------------------------------------------------------------------

TYCIBlockHasher* TYCIBlockHasher_CreateWithID(TYCIEnvironment* env, unsigned id, a_tyci_error* err) {
    _TYCIError_Clear(err);
    auto* h = static_cast<Hasher*>(_TYCI_Alloc(env, sizeof(Hasher)));
    if (!h) {
        _TYCIError_SetError(err, env, TYCI_ERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    // Clears the error as well as the state. It does not start a hash: BeginHash must run before
    // the first AddData, since SHA-1, SHA-256, MD5 and the CRC all need nonzero start values.
    std::memset(h, 0, sizeof *h);
    const HashAlgorithm* alg = by_id(kHashes, id);
    // The lookup follows the allocation here, so this failure has to free the object.
    if (!alg) {
        _TYCIError_SetError(err, env, TYCI_ERR_HASH_ALGORITHM, nullptr);
        _TYCI_Free(env, h);
        return nullptr;
    }
    h->env = env;
    h->id = static_cast<uint8_t>(id);
    h->alg = alg;
    return reinterpret_cast<TYCIBlockHasher*>(h);
}

TYCIBlockHasher* TYCIBlockHasher_Create(TYCIEnvironment* env, const char* name, a_tyci_error* err) {
    // A null name selects MD5; an unknown one gives 0 and is refused before anything is allocated.
    unsigned id = name ? hash_id_of(name) : kMD5;
    if (id == 0) {
        _TYCIError_Clear(err);
        _TYCIError_SetError(err, env, TYCI_ERR_HASH_ALGORITHM, nullptr);
        return nullptr;
    }
    return TYCIBlockHasher_CreateWithID(env, id, err);
}

int TYCIBlockHasher_GetAlgorithmID(TYCIBlockHasher* h) {
    return H(h)->id;
}

unsigned TYCIBlockHasher_GetMaxHashSize(TYCIBlockHasher* h) {
    // The exact digest size, and the smallest buffer EndHash accepts: 32 for SHA-256, 20 for
    // SHA-1, 16 for MD5 and 4 for the CRC.
    return H(h)->alg->size;
}

unsigned TYCIBlockHasher_GetBlockSize(TYCIBlockHasher* h) {
    // 64 for SHA-1 and 0 for the other hashes, so a caller must not divide by it or size a buffer
    // from it unchecked.
    return H(h)->alg->block;
}

int TYCIBlockHasher_BeginHash(TYCIBlockHasher* bh, const uint8_t*, size_t) {
    // Overwrites whatever state was there, so an unfinished hash is dropped. The two extra
    // arguments are ignored.
    H(bh)->alg->begin(*H(bh));
    return 0;
}

int TYCIBlockHasher_BeginHashWithKey(TYCIBlockHasher*, const uint8_t*, size_t) {
    // Keyed hashing is not offered. The call fails without recording an error code or touching the
    // state.
    return 1;
}

int TYCIBlockHasher_AddData(TYCIBlockHasher* bh, const uint8_t* data, size_t length) {
    // May be called any number of times between begin and end; the digest depends on the joined
    // bytes and not on the split.
    H(bh)->alg->add(*H(bh), data, length);
    return 0;
}

int TYCIBlockHasher_EndHash(TYCIBlockHasher* bh, uint8_t* out, size_t out_size) {
    Hasher* h = H(bh);
    // Tested before the state is finished, so after this failure the caller can call again with a
    // large enough buffer and still get the digest.
    if (!out || out_size < h->alg->size) {
        h->err.code = TYCI_ERR_NOT_AVAILABLE;
        return 1;
    }
    h->alg->end(*h, out);
    return 0;
}

a_tyci_error* TYCIBlockHasher_GetLastError(TYCIBlockHasher* h) {
    return &H(h)->err;
}

void TYCIBlockHasher_Destroy(TYCIBlockHasher* bh) {
    if (!bh) return;
    Hasher* h = H(bh);
    // Read before the wipe, which clears the pointer that the free below needs.
    TYCIEnvironment* env = h->env;
    TYCIError_Destroy(env, &h->err);
    explicit_bzero(h, sizeof *h);  // the running state of a password hash
    _TYCI_Free(env, h);
}

bool UseAESInstructions() {
    // The processor check comes first, so the variable can turn the instructions off but never on.
    // Only the exact lower-case value "sw" does so; unset or any other value leaves them in use.
    if (!IsAESNISupported()) return false;
    const char* method = ut_getenv2("AES_METHOD");
    return !(method && std::strcmp(method, "sw") == 0);
}

// ---- Entry points ---------------------------------------------------------------------------------------

uint64_t TYCIGetVersion() {
    return kTYCIInterfaceVersion;
}

int TYCIGetEnvIface(void* table) {
    auto* t = static_cast<a_tyci_env_iface*>(table);
    *t = a_tyci_env_iface{};
    // The table was cleared just above, so an entry not set here stays null.
    t->create = TYCIEnvironment_Create;
    t->destroy = TYCIEnvironment_Destroy;
    t->encrypter_supported = TYCI_IsBlockEncrypterAlgorithmSupported;
    t->encrypter_id_supported = TYCI_IsBlockEncrypterAlgorithmIDSupported;
    t->hasher_supported = TYCI_IsBlockHasherAlgorithmSupported;
    t->hasher_id_supported = TYCI_IsBlockHasherAlgorithmIDSupported;
    // The password-hasher queries are the block-hasher queries.
    t->password_hasher_supported = TYCI_IsBlockHasherAlgorithmSupported;
    // So each hash id, CRC-32 and MD5 included, is also accepted for password hashers, in line
    // with TYCIPasswordHasher_CreateWithID.
    t->password_hasher_id_supported = TYCI_IsBlockHasherAlgorithmIDSupported;
    return 0;
}

int TYCIGetErrorIface(void* table) {
    // Sets this one entry and leaves the rest of the caller's table as it was.
    static_cast<a_tyci_error_iface*>(table)->destroy = TYCIError_Destroy;
    return 0;
}

int TYCIGetPasswordHasherIface(void* table) {
    // The table is not cleared first, so the caller must pass one of the right type, and entries
    // not assigned here keep their old contents.
    auto* t = static_cast<a_tyci_password_hasher_iface*>(table);
    t->create = TYCIPasswordHasher_Create;
    t->create_with_id = TYCIPasswordHasher_CreateWithID;
    t->algorithm_id = TYCIPasswordHasher_GetAlgorithmID;
    t->max_hash_size = TYCIPasswordHasher_GetMaxHashSize;
    t->hash = TYCIPasswordHasher_Hash;
    t->last_error = TYCIPasswordHasher_GetLastError;
    t->destroy = TYCIPasswordHasher_Destroy;
    return 0;
}

int TYCIGetBlockEncrypterIface(void* table) {
    auto* t = static_cast<a_tyci_block_encrypter_iface*>(table);
    t->create = TYCIBlockEncrypter_Create;
    t->create_with_id = TYCIBlockEncrypter_CreateWithID;
    t->algorithm_id = TYCIBlockEncrypter_GetAlgorithmID;
    t->encrypt = TYCIBlockEncrypter_Encrypt;
    // The first pair takes a sector number and the second an explicit IV; all four end in the same
    // CBC routine.
    t->decrypt = TYCIBlockEncrypter_Decrypt;
    t->encrypt_with_iv = TYCIBlockEncrypter_EncryptWithIV;
    t->decrypt_with_iv = TYCIBlockEncrypter_DecryptWithIV;
    t->block_size = TYCIBlockEncrypter_GetBlockSize;
    t->last_error = TYCIBlockEncrypter_GetLastError;
    t->destroy = TYCIBlockEncrypter_Destroy;
    return 0;
}

}  // namespace tyci_builtin
