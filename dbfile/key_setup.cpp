/*
 * Makes the page encrypter of a record from the encryption fields of the definition page, then
 * tests the key against a known marker. InitEncrypter picks the source of the key: the database
 * stamp, the caller's key as it is or stretched, or a root key from the secure store. The root-key
 * and backup paths both end in unwrap_database_key, which decrypts the database key stored in the
 * page and compares the marker itself. The capabilities, the stamp and the IV base of the record
 * are read here but not set, so they must be filled in before the call. Buffers that held key
 * bytes are wiped before they are given up.
 */
#include "dbfile/key_setup.h"

#include <cstring>

#include "dbfile/dbfile_layout.h"
#include "dbfile/page_encrypter.h"
#include "dbfile/page_transform.h"
#include "security/vks_access.h"
#include "utils/codec/hex.h"
#include "utils/ut_alloc.h"

using namespace dbpage;

// "KXDB:PAGE-KEY-OK"
const uint8_t kKeyCheckMarker[16] = {0x4B, 0x58, 0x44, 0x42, 0x3A, 0x50, 0x41, 0x47,
                                     0x45, 0x2D, 0x4B, 0x45, 0x59, 0x2D, 0x4F, 0x4B};

namespace {

constexpr char kHexPrefix[] = "@@HEX@@";
constexpr size_t kRootKeySize = 32;

// Turns the code a cipher factory left in a_cipher_error into the code an open returns. It is used
// only when no encrypter came back and no path has given an open code already; for example, 26
// becomes DBERR_NO_PROVIDER, and a code not listed becomes DBERR_CRYPTO.
int32_t map_crypto_error(int32_t code) {
    switch (code) {
        case 29:
            return DBERR_NO_KEY;
        case 21:
            return DBERR_UNSUPPORTED_ENC;
        case 26:
            return DBERR_NO_PROVIDER;
        case 32:
            return DBERR_CRYPTO_32;
        default:
            return DBERR_CRYPTO;
    }
}

// A key given as text: its bytes, or the binary form of "@@HEX@@" + hexadecimal digits.
struct key_bytes {
    // Null means that no key was given; a pointer with length 0 means an empty key. InitEncrypter
    // relies on the difference to choose between a given key and the root key.
    const uint8_t* data = nullptr;
    size_t length = 0;
    // Set only for the hexadecimal form. Plain text is not copied: data then points into the
    // caller's string, which must outlive this object. A copy of the object would free the buffer
    // twice.
    uint8_t* owned = nullptr;

    ~key_bytes() {
        if (owned) {
            // Wiped first, because freed memory keeps its contents.
            explicit_bzero(owned, length);
            ut_free(owned);
        }
    }
    bool set(const char* key) {
        if (key == nullptr) return true;
        size_t n = std::strlen(key);
        if (n >= 7 && std::memcmp(key, kHexPrefix, 7) == 0) {
            // Two digits make one byte and an odd last digit is dropped: "@@HEX@@01abCD" has 13
            // characters, so length is 3 and the bytes are 01 AB CD.
            length = (n - 7) / 2;
            if (length == 0) {
                // Points at the terminator of the text, which gives a non-null pointer to no
                // bytes.
                data = reinterpret_cast<const uint8_t*>(key + n);  // an empty key, not an absent one
                return true;
            }
            owned = static_cast<uint8_t*>(ut_calloc(length));
            if (owned == nullptr) return false;
            // Conversion stops at the first pair that is not hexadecimal; the rest stays zero.
            for (size_t i = 0; i < length; ++i)
                if (!hextobinary(key + 7 + 2 * i, owned + i, 2)) break;
            data = owned;
            return true;
        }
        data = reinterpret_cast<const uint8_t*>(key);
        length = n;
        return true;
    }
};

int32_t check_marker(DBEngBlockEncrypter* c, const a_dbtools_vars* vars, const void* page, uint32_t stamp,
                     const uint8_t* iv) {
    const uint8_t* stored = bytes(page) + KEY_CHECK;
    // The capability decides whether the marker was encrypted under the IV or under the stamp, so
    // only one of the two arguments is used. A result of 1 means a match and becomes 0; other
    // results are passed on unchanged.
    int32_t r = vars->cap(CAP_IV_FORM) ? c->VerifyKey(stored, iv) : c->VerifyKey(stored, stamp);
    return r == 1 ? 0 : r;
}

// Whether the key-check block can be tested with this encrypter. The null test must come first,
// since the last condition calls the encrypter. On the root-key path the block at KEY_CHECK is the
// front of the wrapped key, and unwrap_database_key has compared it by then.
bool key_check_applies(const a_dbtools_vars* vars) {
    return vars->encrypter != nullptr && !vars->cap(CAP_RAW_KEY) && vars->enc_algorithm >= 2 &&
           !vars->encrypter->IsLegacyScrambler();
}

// Decrypts the 48-byte key block (16 bytes at 312, 32 at 809) with the wrapping key and makes
// the page encrypter of the database key it holds.
int32_t unwrap_database_key(a_dbtools_vars* vars, const void* page, uint32_t wrap_id, const uint8_t* wrap_key,
                            uint32_t page_id, a_cipher_error* err, int32_t make_failure) {
    DBEngBlockEncrypter* wrap = CreateBlockCypher(wrap_id, wrap_key, kRootKeySize, err);
    if (wrap == nullptr) return DBERR_CRYPTO;
    // The two pieces are joined before decryption, as they were encrypted as one run: bytes 0 to
    // 15 are the marker, 16 to 47 the database key.
    uint8_t block[48];
    std::memcpy(block, bytes(page) + KEY_CHECK, 16);
    std::memcpy(block + 16, bytes(page) + WRAPPED_KEY, 32);
    int32_t r = wrap->Decrypt(block, sizeof block, vars->iv_base);
    wrap->Release();
    if (r != 0) {
        // A decryption that failed midway may already have put clear bytes here.
        explicit_bzero(block, sizeof block);
        return DBERR_CRYPTO;
    }
    // A wrong wrapping key still decrypts to something, so the marker is what tells it from the
    // right one.
    if (std::memcmp(block, kKeyCheckMarker, 16) != 0) {
        explicit_bzero(block, sizeof block);
        return DBERR_WRONG_KEY;
    }
    vars->encrypter = CreateBlockCypher(page_id, block + 16, 32, err);
    explicit_bzero(block, sizeof block);
    // The caller chooses the code for a cipher that could not be made: DBERR_CRYPTO for the root
    // key, DBERR_NO_KEY_BACKUP for a backup.
    return vars->encrypter ? 0 : make_failure;
}

// The page names the version of the root key it was wrapped with, and that version is fetched for
// the instance. Both cipher ids are AES-256 here, whatever algorithm the page names.
int32_t root_key_path(a_dbtools_vars* vars, const void* page, uint32_t instance, a_cipher_error* err) {
    vars->store_instance = instance;
    vars->root_key_version = get32(page, ROOT_KEY_VERSION);
    uint8_t root[kRootKeySize];
    if (!getPersistenceEncrRootKey(instance, vars->root_key_version, root, sizeof root)) return DBERR_CRYPTO;
    // Kept apart from err, so that a provider without SHA-256 leaves no error behind: the hash is
    // only recorded, and the key works without it.
    a_cipher_error hash_err;
    (void)UpdatePersistenceEncryptionRootKeyHash(vars, root, sizeof root, &hash_err);
    int32_t r = unwrap_database_key(vars, page, CIPHER_AES256, root, CIPHER_AES256, err, DBERR_CRYPTO);
    explicit_bzero(root, sizeof root);
    return r;
}

// The key text is not a key here but the SHA-256 of the wanted root key as 64 hexadecimal digits.
// Stored versions are hashed until one matches.
int32_t backup_path(a_dbtools_vars* vars, const void* page, const char* key, uint32_t instance,
                    a_cipher_error* err) {
    const a_block_cipher_provider* p = BoundBlockCipherProvider();
    uint8_t wanted[32];
    if (key == nullptr || std::strlen(key) != 64 || !hextobinary(key, wanted, 64)) return DBERR_NO_KEY;
    // Stays 0 when the store names no latest version, and then only version 0 is tried.
    uint32_t latest = 0;
    (void)getLatestBackupEncrRootKeyVersion(instance, &latest);
    uint8_t root[kRootKeySize];
    bool found = false;
    // Goes from the newest version down to 0: with latest 2 the body sees 2, 1 and 0. The
    // decrement sits in the condition because an unsigned counter can't go below 0 to end the
    // loop.
    for (uint32_t v = latest + 1; v-- > 0 && !found;) {
        // Gaps in the versions are allowed, so one that can't be read is skipped.
        if (!getBackupEncrRootKey(instance, v, root, sizeof root)) continue;
        uint8_t digest[32];
        if (p == nullptr || p->sha256 == nullptr || !p->sha256(root, sizeof root, digest)) {
            explicit_bzero(root, sizeof root);
            return DBERR_UNSUPPORTED_ENC;
        }
        found = std::memcmp(digest, wanted, 32) == 0;
    }
    if (!found) {
        explicit_bzero(root, sizeof root);
        return DBERR_NO_KEY;
    }
    vars->store_instance = instance;
    // Unlike the root-key path, the algorithm of the page serves both for unwrapping and for the
    // pages.
    int32_t r = unwrap_database_key(vars, page, vars->enc_algorithm, root, vars->enc_algorithm, err,
                                    DBERR_NO_KEY_BACKUP);
    explicit_bzero(root, sizeof root);
    return r;
}

}  // namespace

// Writes 64 digits and a terminator, so root_key_hash needs 65 bytes. On failure it is left as it
// was and err, if given, gets code 22.
bool UpdatePersistenceEncryptionRootKeyHash(a_dbtools_vars* vars, const uint8_t* root_key, size_t length,
                                            a_cipher_error* err) {
    const a_block_cipher_provider* p = BoundBlockCipherProvider();
    uint8_t digest[32];
    if (p == nullptr || p->sha256 == nullptr || !p->sha256(root_key, length, digest)) {
        if (err) err->code = 22;
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        // The high half of the byte comes first: 0xA7 gives "a7".
        vars->root_key_hash[2 * i] = digits[digest[i] >> 4];
        vars->root_key_hash[2 * i + 1] = digits[digest[i] & 15];
    }
    vars->root_key_hash[64] = 0;
    return true;
}

// Takes the stamp and the IV from the page, not from the record, so the encrypter can be tried on
// another header. The result is also 0 when there is no record or the key check does not apply.
UTErrorCode CheckEncryption(a_dbtools_vars* vars, const void* page) {
    if (vars == nullptr || !key_check_applies(vars)) return MakeDBError(0);
    return MakeDBError(
        check_marker(vars->encrypter, vars, page, get32(page, DB_STAMP), bytes(page) + IV_BASE));
}

UTErrorCode InitEncrypter(a_dbtools_vars* vars, const void* page, const char* key, a_cipher_error* err,
                          uint32_t instance, bool backup) {
    a_cipher_error local;
    if (err == nullptr) err = &local;
    err->clear();
    const uint8_t* b = bytes(page);
    vars->enc_algorithm = b[ENC_ALGORITHM];
    vars->enc_kind = b[ENC_KIND];
    if ((b[ENC_SCHEME] >> 4) != 0) return MakeDBError(DBERR_UNSUPPORTED_ENC);
    // An encrypter already in the record is kept, and only the key check below runs. A record used
    // again for another key must therefore be cleared first.
    if (vars->encrypter == nullptr) {
        if (vars->enc_kind == 0) {
            // Pages that are not encrypted are still scrambled in the trailer layout, with the
            // stamp as key.
            if (IsTrailerLayout(vars)) vars->encrypter = CreateBlockCypher(vars->db_stamp, true, err);
            err->clear();
            return MakeDBError(0);
        }
        if (backup) {
            // No check follows, because unwrapping has already compared the marker.
            int32_t r = backup_path(vars, page, key, instance, err);
            if (r != 0) return MakeDBError(r);
            return MakeDBError(0);
        }
        key_bytes k;
        if (!k.set(key)) return MakeDBError(DBERR_CRYPTO);
        // The trailer layout keeps the last 16 bytes of a page in clear (its flag byte and the IV
        // field lie there), which only the sector form does: capability 37 alone as well as 64.
        bool sector = IsTrailerLayout(vars);
        int32_t code = 0;
        if (vars->enc_algorithm == 1 && !vars->cap(CAP_RAW_KEY)) {
            // Algorithm 1 is keyed by the stamp alone; the caller's key plays no part.
            vars->encrypter = CreateBlockCypher(vars->db_stamp, sector, err);
        } else if (vars->cap(CAP_RAW_KEY)) {
            // A given key is used byte for byte, without stretching. With no key, or with
            // algorithm 1, the database key is unwrapped from the page instead.
            if (k.data != nullptr && vars->enc_algorithm != 1)
                vars->encrypter = CreateBlockCypher(vars->enc_algorithm, k.data, k.length, err);
            else
                code = root_key_path(vars, page, instance, err);
        } else if (vars->cap(CAP_STRETCHED)) {
            if (b[KDF_SCHEME] != 2) return MakeDBError(DBERR_UNSUPPORTED_ENC);
            vars->kdf_iterations = get32(page, KDF_ITERATIONS);
            vars->kdf_scheme = b[KDF_SCHEME];
            vars->encrypter = CreateBlockCypher(vars->enc_algorithm, k.data, k.length, true, b + IV_BASE,
                                                vars->db_stamp, vars->kdf_iterations, err);
        } else {
            vars->encrypter = CreateBlockCypher(vars->enc_algorithm, k.data, k.length, sector, nullptr,
                                                vars->db_stamp, 0, err);
        }
        // root_key_path returns open codes already, so they must not go through map_crypto_error,
        // which would turn them into DBERR_CRYPTO.
        if (code != 0) return MakeDBError(code);
        if (vars->encrypter == nullptr) return MakeDBError(map_crypto_error(err->code));
    }
    if (!key_check_applies(vars)) return MakeDBError(0);
    // On a wrong key the encrypter stays in the record, and the caller still has to release it.
    return MakeDBError(check_marker(vars->encrypter, vars, page, vars->db_stamp, vars->iv_base));
}
