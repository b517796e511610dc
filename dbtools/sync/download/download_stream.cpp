/*
 * Delivers a synchronization's download as single bytes, counts, chunks and decoded rows out of
 * one sliding buffer. When the buffer runs short, ensure calls bufferData, which moves the unread
 * bytes to the front and asks the derived stream's readData for more; a short answer there means
 * the end of the download. Errors stick in flags_, so a caller may read on and test later. A row
 * runs from ReadRowHeader through NeedValue and ValueRead around each value to EndRow, and
 * meanwhile rp_.data, not pos_, is the read position.
 */
#include "dbtools/sync/download/download_stream.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "dbtools/log/vfile.h"
#include "dbtools/sync/download/download_messages.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/wire/response_reader.h"
#include "utils/locale/langstring.h"
#include "utils/os/posix_io.h"

RPInputSyncStream::~RPInputSyncStream() {
    free(buffer_);
    free(key_);
}

// Returns 0, or 6 when there is no memory or the first fill fails. A second call reuses the
// buffer, but an earlier FLAG_ERROR stays and makes it fail.
int RPInputSyncStream::Init() {
    if (buffer_ == nullptr) {
        buffer_ = static_cast<uint8_t*>(malloc(kBufferSize));
        if (buffer_ == nullptr) {
            flags_ |= FLAG_ERROR;
            return 6;
        }
        capacity_ = kBufferSize;
    }
    pos_ = 0;
    valid_ = 0;
    flags_ &= uint8_t(~FLAG_EXHAUSTED);
    return bufferData() ? 0 : 6;
}

void SayDownloadFileFailure(unsigned message, unsigned output, const std::string& path, int err) {
    char reason[256];
    OSLangString.Strerror(err ? err : EIO, reason, sizeof reason);
    SyncError::GeneralErrorMsg(message, output, path.c_str(), reason);
}

bool RPInputSyncStream::copy_out(const uint8_t* bytes, size_t n) {
    if (copy_fd_ < 0 || n == 0) return true;
    // Cleared so that a short write, which sets no errno, is reported as a full disk and not with
    // a stale reason.
    errno = 0;
    if (_posix_write(copy_fd_, bytes, n) == int32_t(n)) return true;
    SayDownloadFileFailure(kMsgDownloadNotWritten, 1231, copy_name_, errno ? errno : ENOSPC);
    return false;
}

// Appends the bytes from..to to key_. The first allocation is n + 1024 (1124 for 100 bytes); later
// ones add key_increment_, which doubles for the next growth until it passes 65535. Once the key
// is lost this returns true without copying, so GetPkey tests key_lost_ too.
bool RPInputSyncStream::keep_key(const uint8_t* from, const uint8_t* to) {
    const uint32_t n = uint32_t(to - from);
    if (key_lost_ || n == 0) return true;
    if (key_held_ + n > key_capacity_) {
        const uint32_t capacity = key_capacity_ == 0 ? n + 1024 : key_held_ + n + key_increment_;
        if (key_capacity_ != 0 && key_increment_ <= 65535) key_increment_ *= 2;
        auto* grown = static_cast<uint8_t*>(realloc(key_, capacity));
        if (grown == nullptr) {
            // The key is dropped, not the row: GetPkey then has none.
            key_lost_ = true;
            return false;
        }
        key_ = grown;
        key_capacity_ = capacity;
    }
    memcpy(key_ + key_held_, from, n);
    key_held_ += n;
    return true;
}

// Any pointer into the buffer taken before this call, such as GetPkey's, is stale afterwards. True
// does not promise new bytes: at the end of the download it sets FLAG_EXHAUSTED and still
// succeeds.
bool RPInputSyncStream::bufferData() {
    if (failed()) return false;
    if (buffer_ == nullptr) {
        flags_ |= FLAG_ERROR;
        return false;
    }
    const bool row = in_row();
    const uint8_t* from = cursor();
    const uint8_t* end = buffer_ + valid_;
    if (from > end) {
        flags_ |= FLAG_ERROR;
        return false;
    }
    uint32_t base = 0;
    // Key bytes in the buffer must be saved before the slide overwrites them, and the bitmap must
    // move before the unread bytes, which may land on its old place.
    if (row) {
        if (row_flags_ & ROW_COLLECT) {
            row_flags_ &= uint8_t(~ROW_CONTIGUOUS);
            keep_key(key_start_, from);
        }
        // The bitmap goes first; the row's unread bytes follow it.
        memmove(buffer_, rp_.bitmap, bitmap_);
        base = bitmap_;
    }
    const uint32_t unread = uint32_t(end - from);
    memmove(buffer_ + base, from, unread);
    pos_ = base;
    flags_ &= uint8_t(~FLAG_EXHAUSTED);
    // With a capacity of 1000, a 4-byte bitmap and 50 unread bytes, room is 946 and new bytes
    // start at offset 54.
    const uint32_t room = capacity_ - base - unread;
    uint32_t got = room == 0 ? 0 : readData(buffer_ + base + unread, room);
    if (got > room) got = room;                // a source never delivers more than asked
    if (got < room) flags_ |= FLAG_EXHAUSTED;  // whatever the source said: no read loops on nothing
    valid_ = base + unread + got;
    // Only new bytes are copied; those slid forward went out when they arrived or in
    // SetOutputFile.
    if (!copy_out(buffer_ + base + unread, got)) flags_ |= FLAG_ERROR;
    if (row) {
        RPRetrieveReinit(&rp_, buffer_ + base, buffer_, buffer_ + valid_);
        key_start_ = rp_.data;
    }
    return !failed();
}

// True once need unread bytes lie in one piece. False without FLAG_ERROR means the download ended
// first, and the caller decides whether that is damage. need must fit in the buffer beside a row's
// bitmap, since a full buffer leaves no room to read and is not marked exhausted.
bool RPInputSyncStream::ensure(uint32_t need) {
    for (;;) {
        const uint8_t* at = cursor();
        const uint8_t* end = buffer_ + valid_;
        if (buffer_ == nullptr || at > end) {
            flags_ |= FLAG_ERROR;
            return false;
        }
        if (uint32_t(end - at) >= need) return true;
        if (failed() || (flags_ & FLAG_EXHAUSTED)) return false;
        if (!bufferData()) return false;
    }
}

// Unlike Read2Bytes and ReadChunk, this does not mark the end of the download as damage, so a
// caller can meet a regular end here: 0 with no error flag.
int RPInputSyncStream::ReadByte(uint8_t* out) {
    if (failed() || !ensure(1)) return 0;
    *out = buffer_[pos_++];
    return 1;
}

uint16_t RPInputSyncStream::Read2Bytes() {
    if (failed()) return 0;
    if (!ensure(2)) {
        if (!failed()) Damaged();
        return 0;
    }
    const uint16_t v = uint16_t(buffer_[pos_] << 8 | buffer_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint16_t RPInputSyncStream::ReadChunk(uint8_t* dest, uint16_t n) {
    if (failed()) return 0;
    if (!ensure(n)) {
        if (!failed()) Damaged();
        return 0;
    }
    if (dest != nullptr) memcpy(dest, buffer_ + pos_, n);
    pos_ += n;
    return n;
}

bool RPInputSyncStream::Reinit(uint16_t bitmap_bytes) {
    if (bitmap_bytes > kMaxBitmap) {
        Damaged();
        return false;
    }
    bitmap_ = bitmap_bytes;
    return true;
}

// The previous row must have been closed by EndRow, as pos_ stands still during a row. ROW_IN is
// set last, so a refill inside ensure moves plain bytes and leaves rp_ alone.
int RPInputSyncStream::ReadRowHeader(unsigned collect_key) {
    if (failed()) return 0;
    key_held_ = 0;
    key_lost_ = false;
    row_flags_ = uint8_t((collect_key ? ROW_COLLECT : 0) | ROW_CONTIGUOUS);
    if (!ensure(bitmap_)) {
        if (!failed()) Damaged();
        row_flags_ = 0;
        return 0;
    }
    key_start_ = buffer_ + pos_;
    RPRetrieveInit(&rp_, 0, nullptr, buffer_ + pos_, valid_ - pos_, bitmap_);
    row_flags_ |= ROW_IN;
    return 1;
}

// Returns the row from its first byte to the decoder's position, so call it once, right after the
// last key column, with collecting requested in ReadRowHeader. Without a refill in between, the
// result points into the buffer and lasts until the next refill; otherwise the remaining part is
// appended to key_.
const uint8_t* RPInputSyncStream::GetPkey(uint32_t* length) {
    *length = 0;
    if (!in_row()) return nullptr;
    const uint8_t* at = rp_.data;
    if (row_flags_ & ROW_CONTIGUOUS) {
        row_flags_ &= uint8_t(~ROW_COLLECT);
        *length = uint32_t(at - key_start_);
        return key_start_;
    }
    if (!(row_flags_ & ROW_COLLECT)) return nullptr;
    row_flags_ &= uint8_t(~ROW_COLLECT);
    if (!keep_key(key_start_, at) || key_lost_) return nullptr;
    key_start_ = at;
    *length = key_held_;
    return key_;
}

// Too few bytes is no failure here, because the download's last value may be shorter than
// kValueNeed; ValueRead finds out whether a value was really cut.
bool RPInputSyncStream::NeedValue() {
    if (failed() || !in_row()) return false;
    ensure(kValueNeed);  // what is there is enough for the value, or the value is cut
    return !failed();
}

bool RPInputSyncStream::ValueRead() {
    if (failed()) return false;
    if (rp_.status != RP_OK || rp_.data > buffer_ + valid_) {
        Damaged();
        return false;
    }
    return true;
}

void RPInputSyncStream::EndRow() {
    if (in_row()) pos_ = uint32_t(rp_.data - buffer_);
    row_flags_ = 0;
}

void RPInputSyncStream::Damaged() {
    flags_ |= FLAG_ERROR | FLAG_DAMAGED;
}

// Unread buffered bytes are copied at once and later ones as bufferData gets them, so fd receives
// the download from the current position on.
int RPInputSyncStream::SetOutputFile(int fd, const std::string& name) {
    copy_fd_ = fd;
    copy_name_ = name;
    if (buffer_ == nullptr) return 1;
    const uint8_t* from = cursor();
    if (!copy_out(from, size_t(buffer_ + valid_ - from))) {
        flags_ |= FLAG_ERROR;
        return 0;
    }
    return 1;
}

// Bytes are written before FLAG_EXHAUSTED is tested, because the refill that sets it can also
// bring the last ones.
int RPInputSyncStream::WriteRestartableDnldFile(int fd) {
    if (buffer_ == nullptr) return 1;
    for (;;) {
        const uint8_t* from = cursor();
        const size_t n = size_t(buffer_ + valid_ - from);
        if (n != 0 && _posix_write(fd, from, n) != int32_t(n)) return 0;
        if (in_row())
            rp_.data += n;
        else
            pos_ += uint32_t(n);
        if ((flags_ & FLAG_EXHAUSTED) || !bufferData()) return 1;
    }
}

// Asks for at most 32767 bytes at a time, so 70000 becomes 32767, 32767 and 4466. Bytes that came
// with an error are still counted.
uint32_t DirectReadSyncStream::readData(uint8_t* buffer, uint32_t n) {
    uint32_t done = 0;
    if (reader_ == nullptr) {
        set_flags(FLAG_EXHAUSTED);
        return 0;
    }
    while (done < n) {
        const uint32_t piece = n - done < 32767 ? n - done : 32767;
        int error = 0;
        int64_t got = reader_->ReadData(buffer + done, piece, &error);
        if (got < 0) got = 0;
        if (uint64_t(got) > piece) got = piece;
        done += uint32_t(got);
        if (error) {
            set_flags(FLAG_ERROR | FLAG_EXHAUSTED);
            return done;
        }
        if (uint32_t(got) < piece) break;
    }
    if (done < n) set_flags(FLAG_EXHAUSTED);
    return done;
}

uint32_t FileBasedSyncStream::readData(uint8_t* buffer, uint32_t n) {
    const int32_t got = _posix_read(fd_, buffer, n);
    if (got < 0) {
        set_flags(FLAG_ERROR | FLAG_EXHAUSTED);
        return 0;
    }
    if (uint32_t(got) < n) set_flags(FLAG_EXHAUSTED);
    return uint32_t(got);
}

// ---- BufferedSyncStream ----

BufferedSyncStream::BufferedSyncStream(VZResponseReader* reader, VFileManager* store, uint32_t read_size,
                                       uint32_t fail_length, DownloadProgress* progress)
    : reader_(reader),
      manager_(store),
      read_size_(read_size == 0 || read_size > 32767 ? 32767 : read_size),
      fail_length_(fail_length),
      progress_(progress) {}

BufferedSyncStream::~BufferedSyncStream() {
    if (file_ != nullptr) manager_->destroy(file_);
}

// The whole download is received before the first byte is decoded. One cut off on the way can
// still return 0, with FLAG_INCOMPLETE set, so test that flag as well.
int BufferedSyncStream::Init() {
    if (!fillDownloadBuffer()) {
        set_flags(FLAG_ERROR);
        return 6;
    }
    return RPInputSyncStream::Init();
}

// Call before Init, which does the storing. Positioned reads and writes leave the descriptor's own
// position alone, and the destructor does not close it.
void BufferedSyncStream::KeepInFile(int fd, uint64_t at, const std::string& name) {
    keep_fd_ = fd;
    keep_at_ = at;
    keep_name_ = name;
}

bool BufferedSyncStream::store(const uint8_t* bytes, uint32_t n) {
    if (keep_fd_ >= 0) {
        errno = 0;
        if (_posix_pwrite(keep_fd_, bytes, n, int64_t(keep_at_ + stored_)) != int32_t(n)) {
            // A short write sets no errno: the disk is full.
            SayDownloadFileFailure(kMsgRestartNotWritten, 1231, keep_name_, errno ? errno : ENOSPC);
            return false;
        }
        stored_ += n;
        return true;
    }
    if (file_ == nullptr) {
        if (manager_ == nullptr || manager_->create(&file_, TC_PAGE_5) == 0) return false;
        offset_ = 0;
    }
    while (n > 0) {
        const uint32_t k = n < V_PAGE_SIZE - offset_ ? n : V_PAGE_SIZE - offset_;
        memcpy(file_->buffer() + offset_, bytes, k);
        offset_ += k;
        bytes += k;
        n -= k;
        stored_ += k;
        if (offset_ == V_PAGE_SIZE) {
            if (!file_->writeCurrent() || !file_->newPage()) return false;
            offset_ = 0;
        }
    }
    return true;
}

// A fail_length_ of 0 means no limit, kNoBytes a limit of 0. With 1000 and a read size of 32767,
// full answers lead to requests of 512 and 488; the next would be 0 and is treated as a lost
// connection, which sets FLAG_INCOMPLETE but keeps the stored bytes.
bool BufferedSyncStream::fillDownloadBuffer() {
    using clock = std::chrono::steady_clock;
    const bool limited = fail_length_ != 0;
    const uint64_t limit = fail_length_ == kNoBytes ? 0 : fail_length_;
    // Ten seconds back, so the first full piece reports progress at once; later reports and stop
    // checks are over a second apart.
    auto last = clock::now() - std::chrono::seconds(10);
    uint8_t* transfer = static_cast<uint8_t*>(malloc(32767));
    if (transfer == nullptr) return false;
    if (progress_) progress_->Range(0, 100);
    bool ok = true, first = true;
    for (;;) {
        uint64_t ask = first ? (read_size_ < 512 ? read_size_ : 512) : read_size_;
        first = false;
        if (limited && ask > limit - stored_) ask = limit - stored_;
        if (limited && ask == 0) {
            if (progress_) progress_->LogIOError();
            set_flags(FLAG_INCOMPLETE);
            break;
        }
        int error = 0;
        int64_t got = reader_ ? reader_->ReadData(transfer, uint32_t(ask), &error) : 0;
        if (got < 0) got = 0;
        if (uint64_t(got) > ask) got = int64_t(ask);
        if (got > 0 && !store(transfer, uint32_t(got))) {
            ok = false;
            break;
        }
        if (error) {
            if (progress_) progress_->LogIOError();
            set_flags(FLAG_INCOMPLETE);
            break;
        }
        if (uint64_t(got) < ask) break;
        const auto now = clock::now();
        if (progress_ && now - last > std::chrono::seconds(1)) {
            last = now;
            progress_->BytesStored(stored_);
            if (progress_->StopRequested()) {
                ok = false;
                break;
            }
        }
    }
    free(transfer);
    if (progress_) progress_->Position(100);
    if (!ok) return false;
    // A detail of the download's receipt, for the log: the download itself is said when it applies.
    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1099, kMsgDownloadBuffered,
                              static_cast<unsigned long long>(stored_));
    reading_ = true;
    // The last, partly filled page must be written before page 0 replaces it; offset_ then turns
    // from write position into read position.
    if (file_ != nullptr && (!file_->writeCurrent() || !file_->readFromIndex(0))) return false;
    page_ = 0;
    offset_ = 0;
    handed_ = 0;
    return true;
}

uint32_t BufferedSyncStream::readStore(uint8_t* buffer, uint32_t n) {
    uint32_t done = 0;
    if (keep_fd_ >= 0) {
        while (reading_ && done < n && handed_ < stored_) {
            uint64_t k = n - done;
            if (k > stored_ - handed_) k = stored_ - handed_;
            const int32_t got = _posix_pread(keep_fd_, buffer + done, size_t(k), int64_t(keep_at_ + handed_));
            if (got <= 0) {
                // The file lost what was written into it: a failure, never the download's end.
                set_flags(FLAG_ERROR);
                break;
            }
            handed_ += uint32_t(got);
            done += uint32_t(got);
        }
        return done;
    }
    while (reading_ && file_ != nullptr && done < n && handed_ < stored_) {
        // The next page is loaded only when another byte is due, so a download ending exactly on a
        // page boundary does not load the empty page store added.
        if (offset_ == V_PAGE_SIZE) {
            if (!file_->readFromIndex(page_ + 1)) {
                set_flags(FLAG_ERROR);
                break;
            }
            ++page_;
            offset_ = 0;
        }
        uint64_t k = V_PAGE_SIZE - offset_;
        if (k > n - done) k = n - done;
        if (k > stored_ - handed_) k = stored_ - handed_;
        memcpy(buffer + done, file_->buffer() + offset_, size_t(k));
        offset_ += uint32_t(k);
        handed_ += k;
        done += uint32_t(k);
    }
    return done;
}

uint32_t BufferedSyncStream::readData(uint8_t* buffer, uint32_t n) {
    const uint32_t done = readStore(buffer, n);
    if (done < n) set_flags(FLAG_EXHAUSTED);
    return done;
}

// ---- RestartedSyncStream ----

RestartedSyncStream::RestartedSyncStream(int saved_fd, VZResponseReader* reader, VFileManager* store,
                                         uint32_t read_size, uint32_t fail_length, DownloadProgress* progress)
    : BufferedSyncStream(reader, store, read_size, fail_length, progress), saved_fd_(saved_fd) {
    // saved_fd must stand at the first saved download byte: at position 200 of a 5000-byte file,
    // the saved length is 4800.
    const int64_t at = _posix_tell(saved_fd);
    const int64_t end = _posix_filelength(saved_fd);
    saved_length_ = at >= 0 && end > at ? uint64_t(end - at) : 0;
}

uint64_t RestartedSyncStream::GetStreamLen() {
    return saved_length_ + BufferedSyncStream::GetStreamLen();
}

// Saved and stored bytes are joined in one call: with 300 left in the file and n = 1000, 300 and
// 700 are returned together. Returning 300 alone would look like the end to bufferData.
uint32_t RestartedSyncStream::readData(uint8_t* buffer, uint32_t n) {
    uint32_t done = 0;
    if (!saved_done_) {
        const int32_t got = _posix_read(saved_fd_, buffer, n);
        if (got < 0) {
            set_flags(FLAG_ERROR | FLAG_EXHAUSTED);
            return 0;
        }
        taken_ += uint32_t(got);
        done = uint32_t(got);
        if (done < n) saved_done_ = true;
    }
    if (done < n) done += readStore(buffer + done, n - done);
    if (done < n) set_flags(FLAG_EXHAUSTED);
    return done;
}

// Appends the newly received bytes behind the saved ones. The stream must still be at its first
// byte: if Init took 2000 of 5000 saved bytes, those 2000 are skipped, the other 3000 are not
// read, and new bytes follow.
int RestartedSyncStream::WriteRestartableDnldFile(int fd) {
    if (_posix_lseek(fd, 0, SEEK_END) < 0) return 0;
    // Set before the skip, whose refills could otherwise fetch more saved bytes and append them
    // twice.
    saved_done_ = true;
    // What the stream took from the file is in the file already: skip it.
    uint64_t skip = taken_;
    while (skip > 0) {
        const uint16_t n = uint16_t(skip < 65534 ? skip : 65534);
        if (ReadChunk(nullptr, n) != n) return 0;
        skip -= n;
    }
    // Flushed by the update together with the resume position; the update flag covers both.
    return RPInputSyncStream::WriteRestartableDnldFile(fd);
}
