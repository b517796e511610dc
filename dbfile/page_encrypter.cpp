/*
 * Encrypts and decrypts database pages, either with a cipher from the bound provider or with a
 * built-in byte scrambler. The CreateBlockCypher overloads sort out algorithm, key form and page
 * form and end in MakeScrambler or Make. Page calls go to crypt_page, which picks the byte ranges,
 * and from there to crypt, where a null cipher_ selects the scrambler. Objects live in ut_malloc
 * memory and are reference counted, so they end through Release, which also wipes the key copy.
 */
#include "dbfile/page_encrypter.h"

#include <cstring>
#include <new>

#include "dbfile/dbfile_layout.h"
#include "dbfile/key_setup.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_cas.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kBlock = 16;  // the legacy scrambler forms its regions as a 16-byte cipher would
// Reported when the provider gives no cipher and no code, and when a page size does not suit the
// page form.
constexpr int32_t kCipherFailure = 58;

// Each step can be undone (a shift-xor, or a multiplication by an odd number), so different inputs
// give different results. The constants are part of the data format: with others, bytes scrambled
// earlier could not be restored.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

}  // namespace

// Positions are permuted within the next power-of-two span by i -> i * stride + offset (stride
// odd, so a bijection of the span), walking the cycle until it lands inside the run; each byte
// gets an increment that grows along the run.
bool LegacyScramble(uint8_t* data, size_t length, uint32_t number, bool restore) {
    // Runs of 0 or 1 byte stay unchanged in both directions.
    if (length < 2) return true;
    // The smallest power of two that holds the run: 496 gives 512, 512 stays 512.
    size_t span = 1;
    while (span < length) span <<= 1;
    uint32_t h = mix(number ^ 0x5EC7C0DEu);
    size_t mask = span - 1;
    // The mask keeps the lowest bit, so the stride stays odd, as the bijection needs.
    size_t stride = ((static_cast<size_t>(mix(h)) << 1) | 1) & mask;
    size_t offset = h & mask;
    uint8_t inc0 = static_cast<uint8_t>(h >> 8), step = static_cast<uint8_t>((h >> 24) | 1);
    // A separate buffer is needed because a target position may hold a byte that has not been read
    // yet.
    uint8_t* tmp = static_cast<uint8_t*>(ut_malloc(length));
    if (tmp == nullptr) return false;
    for (size_t i = 0; i < length; ++i) {
        // Example with length 3, span 4, stride 3 and offset 1: 0 goes to 1, 1 goes to 4 & 3 = 0,
        // and 2 goes to 3, which is outside, and on to 10 & 3 = 2. The walk ends because the cycle
        // leads back to i, which is inside, and no two i share a j.
        size_t j = i;
        do j = (j * stride + offset) & mask;
        while (j >= length);
        // The increment depends on the scrambled position j, which both directions compute alike;
        // restoring can therefore subtract exactly what was added.
        uint8_t inc = static_cast<uint8_t>(inc0 + step * j);
        if (restore)
            tmp[i] = static_cast<uint8_t>(data[j] - inc);
        else
            tmp[j] = static_cast<uint8_t>(data[i] + inc);
    }
    std::memcpy(data, tmp, length);
    // The buffer holds page contents; explicit_bzero is used because a plain memset before a free
    // may be optimised away.
    explicit_bzero(tmp, length);
    ut_free(tmp);
    return true;
}

DBEngBlockEncrypter::~DBEngBlockEncrypter() {
    if (cipher_ != nullptr) provider_->destroy(cipher_);
    if (key_ != nullptr) {
        explicit_bzero(key_, key_length_);
        ut_free(key_);
    }
}

void DBEngBlockEncrypter::AddRef() {
    uint32_t e = refs_;
    // The empty body relies on CSwap loading the current count into e when the swap fails.
    while (!CSwap(&refs_, &e, e + 1)) {
    }
}

void DBEngBlockEncrypter::Release() {
    uint32_t e = refs_;
    while (!CSwap(&refs_, &e, e - 1)) {
    }
    // After a successful swap e still holds the count before the decrement, so 1 means this was
    // the last reference.
    if (e == 1) {
        // The object was built by placement new in ut_malloc memory, so the destructor call and
        // the free are separate steps; delete would use the wrong allocator.
        this->~DBEngBlockEncrypter();
        ut_free(this);
    }
}

// Also the first stage for real ciphers: Make takes this object, with its page form set, and
// attaches the cipher and key. On success err is not touched.
DBEngBlockEncrypter* DBEngBlockEncrypter::MakeScrambler(uint32_t sector_base, bool sector_form,
                                                        a_cipher_error* err) {
    void* mem = ut_malloc(sizeof(DBEngBlockEncrypter));
    if (mem == nullptr) {
        if (err) err->code = 1;
        return nullptr;
    }
    DBEngBlockEncrypter* c = new (mem) DBEngBlockEncrypter();
    c->sector_base_ = sector_base;
    c->sector_form_ = sector_form;
    // In sector form the last 16 bytes of the page stay clear. In whole-page form the last 4 do,
    // and the two head values limit how far crypt_page may move the start forward.
    if (sector_form)
        c->tail_skip_ = 16;
    else
        c->head_skip_ = 8, c->head_allowance_ = 12, c->tail_skip_ = 4;
    return c;
}

DBEngBlockEncrypter* DBEngBlockEncrypter::Make(uint32_t id, const void* key, size_t length,
                                               a_cipher_key_form form, bool sector_form,
                                               const uint8_t* salt16, uint32_t sector_base,
                                               uint32_t iterations_thousands, a_cipher_error* err) {
    a_cipher_error local;
    // From here on err can be written without a null test.
    if (err == nullptr) err = &local;
    err->clear();
    const a_block_cipher_provider* p = BoundBlockCipherProvider();
    if (p == nullptr) {
        err->code = 26;
        return nullptr;
    }
    // The salt for a stretched key is the caller's 16 bytes followed by sector_base, so the same
    // key and salt give a different cipher for a different base. The other key forms pass no salt.
    uint8_t salt[20];
    if (form == CIPHER_KEY_STRETCHED) {
        std::memcpy(salt, salt16, 16);
        dbpage::put32(salt, 16, sector_base);
    }
    // Iterations come in thousands: 2 means 2000 rounds.
    void* cipher =
        p->create(id, key, length, form, form == CIPHER_KEY_STRETCHED ? salt : nullptr,
                  form == CIPHER_KEY_STRETCHED ? sizeof salt : 0, iterations_thousands * 1000u, err);
    if (cipher == nullptr) {
        // Keeps a null result from being returned together with code 0.
        if (err->code == 0) err->code = kCipherFailure;
        return nullptr;
    }
    DBEngBlockEncrypter* c = MakeScrambler(sector_base, sector_form, err);
    uint8_t* copy = length ? static_cast<uint8_t*>(ut_malloc(length)) : nullptr;
    // The cipher is not attached to c yet, so it must be destroyed here; Release then frees just
    // the object. A null copy counts as a failure only for a nonzero length.
    if (c == nullptr || (length && copy == nullptr)) {
        p->destroy(cipher);
        ut_free(copy);
        if (c) c->Release();
        err->code = 1;
        return nullptr;
    }
    if (length) std::memcpy(copy, key, length);
    // Now the object owns the cipher and the key copy, and its destructor disposes of both.
    c->cipher_ = cipher;
    c->provider_ = p;
    c->key_ = copy;
    c->key_length_ = length;
    return c;
}

uint32_t DBEngBlockEncrypter::GetAlgorithmID() const {
    return cipher_ ? provider_->algorithm_id(cipher_) : 1;
}

// Points into the object's own copy, valid until the last Release. The scrambler has no key: null
// and length 0.
const uint8_t* DBEngBlockEncrypter::GetKey(size_t* length) const {
    if (length) *length = key_length_;
    return key_;
}

int32_t DBEngBlockEncrypter::crypt(bool enc, void* data, size_t length, uint32_t sector) {
    if (cipher_ == nullptr) {
        // sector_base_ is added for the scrambler alone. A provider cipher gets the plain sector
        // number; its base can enter only through the salt.
        return LegacyScramble(static_cast<uint8_t*>(data), length, sector + sector_base_, !enc) ? 0 : 1;
    }
    return enc ? provider_->encrypt_sector(cipher_, data, length, sector)
               : provider_->decrypt_sector(cipher_, data, length, sector);
}

int32_t DBEngBlockEncrypter::crypt(bool enc, void* data, size_t length, const uint8_t iv[16]) {
    // The scrambler has no use for a full vector, so the first 4 bytes serve as its number, and
    // the sector base is added to it as well.
    if (cipher_ == nullptr) return crypt(enc, data, length, dbpage::get32(iv, 0));
    return enc ? provider_->encrypt_iv(cipher_, data, length, iv)
               : provider_->decrypt_iv(cipher_, data, length, iv);
}

int32_t DBEngBlockEncrypter::Encrypt(void* d, size_t n, uint32_t s) {
    return crypt(true, d, n, s);
}
int32_t DBEngBlockEncrypter::Decrypt(void* d, size_t n, uint32_t s) {
    return crypt(false, d, n, s);
}
int32_t DBEngBlockEncrypter::Encrypt(void* d, size_t n, const uint8_t iv[16]) {
    return crypt(true, d, n, iv);
}
int32_t DBEngBlockEncrypter::Decrypt(void* d, size_t n, const uint8_t iv[16]) {
    return crypt(false, d, n, iv);
}

// A non-null iv selects the vector form, and sector is then ignored.
int32_t DBEngBlockEncrypter::crypt_page(bool enc, void* page, uint32_t page_size, uint32_t sector,
                                        const uint8_t* iv) {
    uint8_t* b = static_cast<uint8_t*>(page);
    if (sector_form_) {
        // Whole sectors only: bytes after the last full 512 are not touched, and a page under 512
        // bytes is refused.
        uint32_t n = page_size / kSector;
        if (n == 0) return kCipherFailure;
        for (uint32_t i = 0; i < n; ++i) {
            // The last sector is cut to 512 - 16 = 496 bytes, still a multiple of the 16-byte
            // block.
            uint32_t len = i + 1 == n ? kSector - tail_skip_ : kSector;
            int32_t r;
            if (iv != nullptr) {
                uint8_t v[16];
                std::memcpy(v, iv, 16);
                // Each sector gets its own vector from a local copy, so the caller's iv stays
                // unchanged. Sector 0 uses it as given; the low 8 bits of i tell up to 256 sectors
                // apart.
                v[15] ^= static_cast<uint8_t>(i);
                r = crypt(enc, b + i * kSector, len, v);
            } else {
                r = crypt(enc, b + i * kSector, len, sector + i);
            }
            // Sectors before i are already converted at this point, so a failed page is a mixture
            // of both states.
            if (r != 0) return r;
        }
        return 0;
    }
    // Whole page: the region ends tail_skip_ bytes before the end and starts at the page head's
    // end, moved towards the front until its length is a whole number of blocks.
    if (page_size < dbpage::HEAD_SIZE + tail_skip_) return kCipherFailure;
    uint32_t end = page_size - tail_skip_;
    uint32_t start = dbpage::HEAD_SIZE;
    // With a 12-byte head, 4096 gives 4092 - 12 = 4080 = 255 * 16 and no move. For 2060 the length
    // is 2044, and the start moves from 12 to 8 to reach 2048. If a multiple of 16 would need a
    // start before byte 8, the page is refused.
    while ((end - start) % kBlock != 0) {
        if (start == head_skip_ || dbpage::HEAD_SIZE - start == head_allowance_) return kCipherFailure;
        --start;
    }
    return iv != nullptr ? crypt(enc, b + start, end - start, iv)
                         : crypt(enc, b + start, end - start, sector);
}

int32_t DBEngBlockEncrypter::EncryptPage(void* p, uint32_t ps, uint32_t s) {
    return crypt_page(true, p, ps, s, nullptr);
}
int32_t DBEngBlockEncrypter::DecryptPage(void* p, uint32_t ps, uint32_t s) {
    return crypt_page(false, p, ps, s, nullptr);
}
int32_t DBEngBlockEncrypter::EncryptPage(void* p, uint32_t ps, const uint8_t iv[16]) {
    return crypt_page(true, p, ps, 0, iv);
}
int32_t DBEngBlockEncrypter::DecryptPage(void* p, uint32_t ps, const uint8_t iv[16]) {
    return crypt_page(false, p, ps, 0, iv);
}

int32_t DBEngBlockEncrypter::VerifyKey(const uint8_t stored[16], uint32_t sector) {
    uint8_t m[16];
    // Encryption works in place, so the marker is copied first. The stored block matches only if
    // it was made with the same key and the same sector number.
    std::memcpy(m, kKeyCheckMarker, 16);
    if (Encrypt(m, 16, sector) != 0) return DBERR_CRYPTO;
    return std::memcmp(m, stored, 16) == 0 ? 1 : DBERR_WRONG_KEY;
}

int32_t DBEngBlockEncrypter::VerifyKey(const uint8_t stored[16], const uint8_t iv[16]) {
    uint8_t m[16];
    std::memcpy(m, kKeyCheckMarker, 16);
    if (Encrypt(m, 16, iv) != 0) return DBERR_CRYPTO;
    return std::memcmp(m, stored, 16) == 0 ? 1 : DBERR_WRONG_KEY;
}

DBEngBlockEncrypter* CreateBlockCypher(uint32_t sector_base, bool sector_form, a_cipher_error* err) {
    return DBEngBlockEncrypter::MakeScrambler(sector_base, sector_form, err);
}

DBEngBlockEncrypter* CreateBlockCypher(uint32_t id, const void* key, size_t length, a_cipher_error* err) {
    // This test comes before the one for id 1, so here even the scrambler needs a non-null key.
    if (key == nullptr) {
        if (err) err->code = 29;
        return nullptr;
    }
    if (id == 1) return DBEngBlockEncrypter::MakeScrambler(0, true, err);
    // The key is used raw, so its length must be one the cipher accepts.
    return DBEngBlockEncrypter::Make(id, key, length, CIPHER_KEY_RAW, true, nullptr, 0, 0, err);
}

DBEngBlockEncrypter* CreateBlockCypher(uint32_t id, const void* key, size_t length, bool sector_form,
                                       const uint8_t* salt16, uint32_t sector_base, uint32_t iterations,
                                       a_cipher_error* err) {
    // The scrambler is chosen before the key test and works without one. Nonzero iterations force
    // sector form, as they do for the stretched key below.
    if (id == 1) return DBEngBlockEncrypter::MakeScrambler(sector_base, iterations ? true : sector_form, err);
    if (key == nullptr) {
        if (err) err->code = 29;
        return nullptr;
    }
    // Stretching needs both iterations and a salt. If either is absent the key is folded instead,
    // and the caller's sector_form counts.
    if (iterations != 0 && salt16 != nullptr)
        return DBEngBlockEncrypter::Make(id, key, length, CIPHER_KEY_STRETCHED, true, salt16, sector_base,
                                         iterations, err);
    return DBEngBlockEncrypter::Make(id, key, length, CIPHER_KEY_FOLDED, sector_form, nullptr, sector_base, 0,
                                     err);
}

DBEngBlockEncrypter* CreateBlockCypher(const char* name, const void* key, size_t length, bool sector_form,
                                       const uint8_t* salt16, uint32_t sector_base, uint32_t iterations,
                                       a_cipher_error* err) {
    // Handled ahead of the name lookup, in any letter case.
    if (name != nullptr && ut_stricmp(name, "simple") == 0)
        return DBEngBlockEncrypter::MakeScrambler(sector_base, iterations ? true : sector_form, err);
    uint32_t id = BlockCipherIdOfName(name);
    if (id == 0) {
        if (err) err->code = 21;
        return nullptr;
    }
    return CreateBlockCypher(id, key, length, sector_form, salt16, sector_base, iterations, err);
}
