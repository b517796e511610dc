/*
 * Builds the header of an unload data file, writes it to a stream, and tests a key against it.
 * Both setting and verifying a key go through check_block, which encrypts one fixed text with the
 * header's algorithm id and seed, so those two fields must be set before the key. Setting stores
 * the resulting block and verifying compares against it. An object either owns its header or works
 * on a caller's block, which must then outlive it.
 */
#include "dbtools/unload/ext_unload_hdr.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "dbtools/support/random_source.h"
#include "security/tyci_env.h"
#include "security/tyci_error.h"
#include "utils/os/posix_io.h"
#include "utils/streams/ut_stream.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is written as it lies in memory");

namespace {

// Writers and readers encrypt the same text; only the key and the seed vary.
const uint8_t kCheckText[16] = {'k', 'x', ' ', 'u', 'n', 'l', 'o', 'a',
                                'd', ' ', 'k', 'e', 'y', ' ', 'o', 'k'};

void fill_plain(an_ext_unload_hdr* h) {
    memset(h, 0, sizeof *h);
    h->hdr_length = sizeof *h;
    h->magic = kExtUnloadMagic;
}

}  // namespace

ExtUnloadHdr::ExtUnloadHdr() : hdr_(new an_ext_unload_hdr), owned_(true) {
    fill_plain(hdr_);
}

ExtUnloadHdr::~ExtUnloadHdr() {
    if (owned_) delete hdr_;
}

bool ExtUnloadHdr::isValid() const {
    return hdr_->magic == kExtUnloadMagic;
}

int ExtUnloadHdr::check_block(const uint8_t* key, size_t key_length, DBTYCIEnvironment* env,
                              DBTYCIError* error, uint8_t out[16]) const {
    DBTYCIBlockEncrypter* e =
        env->CreateBlockEncrypterWithID(hdr_->algorithm_id, key, key_length, nullptr, error);
    if (!e) return 0;
    memcpy(out, kCheckText, 16);
    int ok = 1;
    if (e->Encrypt(out, 16, hdr_->seed) != 0) {
        // The error is copied out while the encrypter still exists, since the delete below ends
        // it.
        if (error) error->CloneFrom(e->GetLastError());
        ok = 0;
    }
    delete e;
    return ok;
}

int ExtUnloadHdr::setEncryptionKey(const uint8_t* key, size_t key_length, DBTYCIEnvironment* env,
                                   DBTYCIError* error) {
    uint8_t block[16];
    // On failure the stored check block keeps its earlier bytes.
    if (!check_block(key, key_length, env, error, block)) return 0;
    memcpy(hdr_->key_check, block, 16);
    return 1;
}

bool ExtUnloadHdr::verifyEncryptionKey(const uint8_t* key, size_t key_length, DBTYCIEnvironment* env,
                                       DBTYCIError* error) const {
    uint8_t block[16];
    if (!check_block(key, key_length, env, error, block)) return false;
    return memcmp(block, hdr_->key_check, 16) == 0;
}

an_ext_unload_hdr* ExtUnloadHdr::clone() {
    auto* copy = new an_ext_unload_hdr;
    // Copied before the delete, because hdr_ is the source. The returned pointer still belongs to
    // this object, so the caller must not delete it.
    memcpy(copy, hdr_, sizeof *copy);
    if (owned_) delete hdr_;
    hdr_ = copy;
    owned_ = true;
    return copy;
}

bool ExtUnloadHdr::writeToStream(UTOStream* out) const {
    uint32_t n = hdr_->hdr_length;
    // A header taken from a file can carry any length, so the count is capped at the 37 bytes that
    // exist in memory.
    if (n > sizeof *hdr_) n = sizeof *hdr_;
    return out->put_all(hdr_, n) == n;
}

uint32_t ExtUnloadHdr::NewSeed() {
    uint32_t seed = 0;
    // Without any random source the seed is only less varied, never weaker than the key itself.
    if (!ToolsRandomBytes(&seed, sizeof seed)) seed = 0;
    return seed;
}

int CheckDataFileKey(const char* file, const char* key) {
    if (!file || !key) {
        errno = EINVAL;
        return 2;
    }
    const int fd = _posix_open(file, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return 2;
    an_ext_unload_hdr raw;
    const int32_t got = _posix_read(fd, &raw, sizeof raw);
    // Saved at once, since closing may change errno before the caller sees the read's reason.
    const int err = errno;
    _posix_close(fd);
    if (got < 0) {
        errno = err;
        return 2;
    }
    ExtUnloadHdr header(&raw);
    // The size is tested first: after a short read, say 20 bytes, the later fields of raw were
    // never filled.
    if (got != static_cast<int32_t>(sizeof raw) || !header.isValid() || !header.isEncrypted()) return 0;
    DBTYCIError error;
    return header.verifyEncryptionKey(reinterpret_cast<const uint8_t*>(key), strlen(key), &TYCIEnv, &error)
               ? 0
               : 1;
}
