/*
 * Encrypts bytes on their way into a target stream and decrypts them on their way out of a source.
 * Init must come first, since it creates the cipher and the buffer that both directions work in.
 * The writer gathers data into one chunk and holds a full one back until more arrives, so that
 * finish can mark the last; the reader looks ahead to recognise that end. A non-null IV copy
 * selects the chained form in both. Key and IV are the streams' own copies, wiped on destruction.
 */
#include "security/crypt_stream.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "security/tyci_env.h"
#include "security/tyci_objects.h"
#include "utils/ut_alloc.h"

namespace {

// Gives null for a null or empty input, which the streams rely on: a null iv_ is what selects the
// chunked form.
uint8_t* copy_bytes(const void* data, size_t length) {
    return data && length ? static_cast<uint8_t*>(ut_memdup(data, length)) : nullptr;
}

// Key material is wiped before it goes back.
void wipe_free(uint8_t* block, size_t length) {
    if (!block) return;
    explicit_bzero(block, length);
    ut_free(block);
}

}  // namespace

// ---- Writer -----------------------------------------------------------------------------------------

EncryptOStream::EncryptOStream(UTOStream& target, DBTYCIEnvironment& environment, const char* algorithm_name,
                               const char* key, size_t key_length, unsigned sector, uint16_t chunk_size)
    : target_(target),
      env_(environment),
      algorithm_name_(algorithm_name),
      key_(copy_bytes(key, key_length)),
      key_length_(key_length),
      chunk_size_(chunk_size),
      sector_(sector) {}

// algorithm_name is kept as a pointer, not copied, so it must stay valid until Init has run. A
// null or empty iv leaves iv_ null, which makes this a chunked stream with chunk size 0, and Init
// refuses that.
EncryptOStream::EncryptOStream(UTOStream& target, DBTYCIEnvironment& environment, const char* algorithm_name,
                               const uint8_t* key, size_t key_length, const uint8_t* iv, size_t iv_length,
                               CryptStream::_padType pad_type)
    : target_(target),
      env_(environment),
      algorithm_name_(algorithm_name),
      key_(copy_bytes(key, key_length)),
      key_length_(key_length),
      iv_(copy_bytes(iv, iv_length)),
      iv_length_(iv ? iv_length : 0),
      pad_type_(pad_type),
      chunk_size_(0) {}

// finish may still write the last chunk here, so the target must outlive this stream and the
// encrypter may go only afterwards. Call finish beforehand to learn whether that write worked.
EncryptOStream::~EncryptOStream() {
    finish();
    delete encrypter_;
    if (buffer_) wipe_free(buffer_, chunk_size_);
    wipe_free(key_, key_length_);
    wipe_free(iv_, iv_length_);
}

namespace {

// The chained form's one option: the key bytes are the key itself.
struct RawFormat {
    _a_tyci_user_option node{const_cast<char*>("format"), const_cast<char*>("raw"), 0, nullptr};
};

// Block size, chunk size and IV checks shared by writer and reader: the chunk size to use, or 0
// with the error set.
uint32_t check_sizes(DBTYCIBlockEncrypter* encrypter, bool chained, uint32_t chunk_size, size_t iv_length,
                     DBTYCIError* error) {
    uint32_t block = encrypter->GetBlockSize() & 0xffff;
    // Chained streams work one cipher block at a time, so the block size replaces the caller's
    // chunk size (0 from the constructor). The IV must be exactly one block long, because each
    // ciphertext block becomes the next IV.
    if (chained) {
        if (block == 0 || iv_length != block) {
            error->Set(TYCI_ERR_BAD_REQUEST);
            return 0;
        }
        return block;
    }
    if (chunk_size == 0) {
        error->Set(TYCI_ERR_NO_MEMORY);
        return 0;
    }
    if (block && chunk_size % block) {
        error->Set(TYCI_ERR_BAD_REQUEST);
        return 0;
    }
    return chunk_size;
}

}  // namespace

int EncryptOStream::Init(DBTYCIError* error) {
    DBTYCIError local;
    if (!error) error = &local;
    error->Clear();
    if (encrypter_ || failed_) {
        error->Set(TYCI_ERR_BAD_REQUEST);
        return 0;
    }
    RawFormat raw;
    encrypter_ =
        env_.CreateBlockEncrypter(algorithm_name_, key_, key_length_, chained() ? &raw.node : nullptr, error);
    uint32_t size = encrypter_ ? check_sizes(encrypter_, chained(), chunk_size_, iv_length_, error) : 0;
    if (size) {
        chunk_size_ = size;
        buffer_ = static_cast<uint8_t*>(ut_alloc(chunk_size_));
        if (!buffer_) error->Set(TYCI_ERR_NO_MEMORY);
    }
    if (!buffer_) {
        if (!error->code()) error->Set(TYCI_ERR_NO_MEMORY);
        fail();
        return 0;
    }
    return 1;
}

int EncryptOStream::getEncryptionAlgorithmID() {
    return encrypter_ ? encrypter_->GetAlgorithmID() : 0;
}

void EncryptOStream::getError(UTLangStringBase* messages, char* buffer, size_t size) {
    if (error_.code() || !encrypter_) {
        error_.GetString(messages, buffer, size, nullptr);
    } else {
        encrypter_->GetLastError()->GetString(messages, buffer, size, nullptr);
    }
}

void EncryptOStream::fail() {
    failed_ = 1;
    // Marking the stream finished as well keeps finish, and with it the destructor, from writing a
    // tail after a broken chunk.
    finished_ = 1;
    UTOStream::set_eof();
}

// Encrypts the full buffer and passes it on.
bool EncryptOStream::write_chunk() {
    int r = chained() ? encrypter_->Encrypt(buffer_, chunk_size_, iv_, iv_length_)
                      : encrypter_->Encrypt(buffer_, chunk_size_, sector_);
    if (r != 0) {
        fail();
        return false;
    }
    // The ciphertext just made in place is the IV for the next block; chunk size and IV length are
    // equal in this form.
    if (chained()) std::memcpy(iv_, buffer_, iv_length_);
    if (target_.put_all(buffer_, chunk_size_) != chunk_size_) {
        error_.Set(TYCI_ERR_CLOSED);
        fail();
        return false;
    }
    pos_ = 0;
    return true;
}

// A failed chunk stops the stream: the chunks are independent, so going on would leave a file
// that reads back without the failed chunk and without a sign of its loss.
uint64_t EncryptOStream::do_put(const unsigned char* data, uint64_t length) {
    if (length == 0) return 0;
    if (eof || finished_ || !buffer_) {
        if (!buffer_ && !failed_) error_.Set(TYCI_ERR_NOT_INITIALIZED);
        if (!eof) UTOStream::set_eof();
        return 0;
    }
    nothing_written_ = 0;
    uint64_t taken = 0;
    uint64_t room = chunk_size_ - pos_;
    // Strictly greater: a chunk that becomes exactly full stays in the buffer, because it may be
    // the last and finish has to mark it. With 16-byte chunks a first put of 40 bytes writes two
    // and keeps 8, while one of 32 writes one and keeps 16.
    while (length - taken > room) {
        std::memcpy(buffer_ + pos_, data + taken, room);
        taken += room;
        pos_ = chunk_size_;
        if (!write_chunk()) return taken;
        room = chunk_size_;
    }
    std::memcpy(buffer_ + pos_, data + taken, length - taken);
    pos_ += static_cast<uint32_t>(length - taken);
    return length;
}

bool EncryptOStream::finish() {
    if (finished_) return !failed_;
    finished_ = 1;
    // With no data put, nothing is written, not even a count or a padding block; the reader takes
    // an empty source as an empty stream.
    if (nothing_written_ || !buffer_) return true;
    uint32_t n = pos_;
    if (n < chunk_size_) {
        if (chained()) {
            uint8_t fill = pad_type_ == CryptStream::PAD_COUNT ? static_cast<uint8_t>(chunk_size_ - n) : 0;
            std::memset(buffer_ + n, fill, chunk_size_ - n);
        } else {
            // Filler only: the count after the chunk tells where the data ends.
            for (uint32_t i = n; i < chunk_size_; ++i) buffer_[i] = static_cast<uint8_t>(std::rand());
        }
        pos_ = chunk_size_;
        if (!write_chunk()) return false;
    } else {
        if (!write_chunk()) return false;
        // The last block was full, so a whole block of padding follows, 16 bytes of value 16 for a
        // 16-byte block. Without it the reader would take the last data byte for a pad count.
        if (chained() && pad_type_ == CryptStream::PAD_COUNT) {
            std::memset(buffer_, static_cast<int>(chunk_size_), chunk_size_);
            if (!write_chunk()) return false;
        }
    }
    if (!chained()) {
        // n is the count from before the filler, 1 to the chunk size; the chunk size came in as a
        // uint16_t, so two bytes hold it.
        uint8_t count[2] = {static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>(n >> 8)};
        if (target_.put_all(count, 2) != 2) {
            error_.Set(TYCI_ERR_CLOSED);
            fail();
            return false;
        }
    }
    return true;
}

// ---- Reader ------------------------------------------------------------------------------------------

DecryptIStream::DecryptIStream(UTIStream& source, DBTYCIEnvironment& environment, uint8_t algorithm_id,
                               const char* key, size_t key_length, unsigned sector, uint16_t chunk_size)
    : source_(source),
      env_(environment),
      algorithm_id_(algorithm_id),
      key_(copy_bytes(key, key_length)),
      key_length_(key_length),
      sector_(sector),
      chunk_size_(chunk_size) {}

DecryptIStream::DecryptIStream(UTIStream& source, DBTYCIEnvironment& environment, uint8_t algorithm_id,
                               const uint8_t* key, size_t key_length, const uint8_t* iv, size_t iv_length,
                               CryptStream::_padType pad_type)
    : source_(source),
      env_(environment),
      algorithm_id_(algorithm_id),
      key_(copy_bytes(key, key_length)),
      key_length_(key_length),
      iv_(copy_bytes(iv, iv_length)),
      iv_length_(iv ? iv_length : 0),
      pad_type_(pad_type),
      chunk_size_(0) {}

DecryptIStream::~DecryptIStream() {
    delete decrypter_;
    if (buffer_) wipe_free(buffer_, 3 * static_cast<size_t>(chunk_size_));
    wipe_free(key_, key_length_);
    wipe_free(iv_, iv_length_);
}

int DecryptIStream::Init(DBTYCIError* error) {
    DBTYCIError local;
    if (!error) error = &local;
    error->Clear();
    if (decrypter_ || failed_) {
        error->Set(TYCI_ERR_BAD_REQUEST);
        return 0;
    }
    RawFormat raw;
    decrypter_ = env_.CreateBlockEncrypterWithID(algorithm_id_, key_, key_length_,
                                                 chained() ? &raw.node : nullptr, error);
    uint32_t size = decrypter_ ? check_sizes(decrypter_, chained(), chunk_size_, iv_length_, error) : 0;
    if (size) {
        chunk_size_ = size;
        buffer_ = static_cast<uint8_t*>(ut_alloc(3 * static_cast<uint64_t>(chunk_size_)));
        if (!buffer_) error->Set(TYCI_ERR_NO_MEMORY);
    }
    if (!buffer_) {
        if (!error->code()) error->Set(TYCI_ERR_NO_MEMORY);
        failed_ = 1;
        return 0;
    }
    return 1;
}

void DecryptIStream::getError(UTLangStringBase* messages, char* buffer, size_t size) {
    if (error_.code() || !decrypter_) {
        error_.GetString(messages, buffer, size, nullptr);
    } else {
        decrypter_->GetLastError()->GetString(messages, buffer, size, nullptr);
    }
}

void DecryptIStream::fail(unsigned code) {
    // Code 0 means that the decrypter failed and holds the reason, which getError fetches while
    // error_ is empty.
    if (code) error_.Set(code);
    failed_ = 1;
    set_eof();
}

void DecryptIStream::fill(uint32_t chunks) {
    if (served_) {
        // The served chunk is dropped only now, because the caller has been reading it through
        // cursor and end. With 4096-byte chunks and 12288 bytes held, 8192 move to the front and
        // up to 4096 are read behind them.
        std::memmove(buffer_, buffer_ + chunk_size_, held_ - chunk_size_);
        held_ -= chunk_size_;
        served_ = 0;
    }
    uint64_t want = static_cast<uint64_t>(chunks) * chunk_size_ - held_;
    if (want) held_ += static_cast<uint32_t>(source_.get_all(buffer_ + held_, want));
}

// The chunked form. The last chunk is known by what follows it: exactly its two count bytes.
// Anything else that ends the source early is a damaged stream, as is a count of no bytes or of
// more than a chunk; the count is never used beyond the chunk.
void DecryptIStream::refill() {
    if (chained()) {
        _refill_raw();
        return;
    }
    if (end_ || failed_ || !buffer_) {
        if (!buffer_ && !failed_) fail(TYCI_ERR_NOT_INITIALIZED);
        set_eof();
        return;
    }
    // Taken before fill, which changes both fields. Only a source without a byte on the first call
    // counts as empty.
    bool first = held_ == 0 && !served_;
    fill(3);
    if (held_ == 0 && first) {
        set_eof();  // no data: an empty stream
        return;
    }
    const uint32_t c = chunk_size_;
    // With c = 4096, 4098 bytes held are the last chunk and its count, 8192 or more mean that
    // another chunk follows, and everything else is damage. Exactly 8192 passes here, but the next
    // call finds 4096 left and fails.
    if (held_ < c + 2 || (held_ > c + 2 && held_ < 2 * c)) {
        fail(TYCI_ERR_DATA);
        return;
    }
    if (decrypter_->Decrypt(buffer_, c, sector_) != 0) {
        fail(0);
        return;
    }
    served_ = 1;
    cursor = buffer_;
    if (held_ > c + 2) {
        end = buffer_ + c;
        return;
    }
    uint32_t count = buffer_[c] | static_cast<uint32_t>(buffer_[c + 1]) << 8;
    if (count == 0 || count > c) {
        fail(TYCI_ERR_DATA);
        return;
    }
    end = buffer_ + count;
    end_ = 1;
}

// The chained form, a window of two blocks: the front block is the last when nothing follows it.
// A partial block, and padding by count that is not a run of 1 to block-size bytes of that
// count, mark a damaged stream (or a wrong key).
void DecryptIStream::_refill_raw() {
    if (end_ || failed_ || !buffer_) {
        if (!buffer_ && !failed_) fail(TYCI_ERR_NOT_INITIALIZED);
        set_eof();
        return;
    }
    const uint32_t b = chunk_size_;
    fill(2);
    if (held_ == 0) {
        set_eof();
        return;
    }
    if (held_ % b) {
        fail(TYCI_ERR_DATA);
        return;
    }
    uint8_t next_iv[256];
    // Decryption overwrites the buffer, so the ciphertext is saved first as the IV of the next
    // block. Blocks over 256 bytes do not fit next_iv and are refused.
    std::memcpy(next_iv, buffer_, b < sizeof next_iv ? b : sizeof next_iv);
    if (b > sizeof next_iv || decrypter_->Decrypt(buffer_, b, iv_, iv_length_) != 0) {
        fail(b > sizeof next_iv ? unsigned{TYCI_ERR_BAD_REQUEST} : 0u);
        return;
    }
    std::memcpy(iv_, next_iv, iv_length_);
    served_ = 1;
    cursor = buffer_;
    end = buffer_ + b;
    if (held_ > b) return;
    end_ = 1;
    if (pad_type_ != CryptStream::PAD_COUNT) return;
    uint32_t pad = buffer_[b - 1];
    // For a 16-byte block ending in 3, bytes 13 to 15 must all be 3. A last byte of 0 or above 16
    // fails at once, and the loop does not run.
    bool ok = pad >= 1 && pad <= b;
    for (uint32_t i = b - (ok ? pad : 0); ok && i < b; ++i) ok = buffer_[i] == pad;
    if (!ok) {
        // The window was already set above; emptying it keeps the bytes of a damaged block from
        // being handed out.
        cursor = end = nullptr;
        fail(TYCI_ERR_DATA);
        return;
    }
    end = buffer_ + b - pad;
    if (cursor == end) set_eof();  // a block of padding alone: the data ended before it
}
