/*
 * Turns typed field writes into the framed chunks of one command. The field writers all end in
 * WriteRawData, which hashes the bytes, buffers them or passes them to sendWithExtra. Finished
 * chunks go through stage or writeNow to streamWrite, and copyChunk sees a chunk only after the
 * stream has taken it. The sum body_sent_ + buffered_ is the current body position; secrets_ holds
 * password ranges in that measure, so trace and copy can mask a chunk long after it was filled.
 * SetCmd comes first, because each header carries the handle, then the fields in order, then Send
 * once.
 */
#include "dbtools/sync/wire/command_writer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "streams/css_stream.h"
#include "utils/os/posix_io.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

namespace {

// Read when a password is written, so a new key affects only the blocks scrambled after the
// change.
std::atomic<uint32_t> g_password_key{VZ_DEFAULT_PASSWORD_KEY};
// The worker draws ordinary handles, the liveness thread NOOP handles; atomics keep even a
// misuse from tearing a counter.
std::atomic<uint16_t> g_next_cmd{1};
std::atomic<uint16_t> g_next_noop{VZ_FIRST_NOOP_HANDLE};

// Returns the counter's old value and moves it on, going from last back to first. A failed
// exchange reloads h, so the next value is worked out afresh and two threads cannot draw the same
// step. With last 65535 the explicit wrap also keeps h + 1 from becoming 0.
uint16_t draw(std::atomic<uint16_t>* counter, uint16_t first, uint16_t last) {
    uint16_t h = counter->load();
    while (!counter->compare_exchange_weak(h, h == last ? first : static_cast<uint16_t>(h + 1))) {
    }
    return h;
}

// Shifts instead of copying memory, so the wire order does not depend on the host's byte order.
// Bytes of v above n are dropped; callers check the range first.
void put_le(uint8_t* p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Ranges are half open: with [10, 22), offset 21 is masked and 22 is not.
bool masked(const std::vector<std::pair<uint64_t, uint64_t>>* mask, uint64_t at) {
    if (mask == nullptr) return false;
    for (const auto& r : *mask)
        if (at >= r.first && at < r.second) return true;
    return false;
}

}  // namespace

void VZSetPasswordKey(uint32_t key) {
    g_password_key = key;
}

uint32_t VZGetPasswordKey() {
    return g_password_key.load();
}

// The key stream depends only on the key and the position in the block, so a second pass from the
// block's start restores it. For key 0x01020304 the first four bytes are XORed with 04 03 02 01;
// running then becomes 0x02040608 and the next four with 08 06 04 02. The addition wraps at 32
// bits.
void VZScramblePasswordBlock(uint8_t* block, size_t n, uint32_t key) {
    uint32_t running = key;
    for (size_t i = 0; i < n; ++i) {
        block[i] ^= static_cast<uint8_t>(running >> (8 * (i % 4)));
        if (i % 4 == 3) running += key;
    }
}

void VZTraceHex(VZProtocolRun* run, const char* prefix, const uint8_t* bytes, size_t n,
                const std::vector<std::pair<uint64_t, uint64_t>>* mask, size_t header, uint64_t body_offset) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    for (size_t i = 0; i < n; i += 16) {
        line = prefix;
        for (size_t k = i; k < n && k < i + 16; ++k) {
            if (k >= header && masked(mask, body_offset + (k - header))) {
                line += "** ";
            } else {
                line += digits[bytes[k] >> 4];
                line += digits[bytes[k] & 15];
                line += ' ';
            }
        }
        line += " ----";
        run->TraceLine(line.c_str());
    }
}

// A snapshot that draws nothing; another thread may take this handle before the caller acts on it.
uint16_t VZProtocolCommand::PeekNextCmdHdl() {
    return g_next_cmd.load();
}

uint16_t VZProtocolCommand::PeekNextNoopHdl() {
    return g_next_noop.load();
}

VZProtocolCommand::VZProtocolCommand(VZStreamAccess* stream, VZProtocolRun* run, int copy_fd, bool digest)
    : stream_(stream), run_(run), copy_fd_(copy_fd), digest_(digest) {
    if (digest_) md5_init(&md5_);
}

// Both buffers can still hold scrambled password bytes when a command is dropped before Send.
// Commands without a password skip the cost.
VZProtocolCommand::~VZProtocolCommand() {
    if (!secrets_.empty()) {
        cfg_wipe(stage_, sizeof stage_);
        cfg_wipe(pending_.data(), pending_.size());
    }
}

// Only the id and the flag together select the NOOP counter; VZCMD_NOOP without the flag takes an
// ordinary handle.
void VZProtocolCommand::SetCmd(uint32_t id, bool noop) {
    id_ = id;
    handle_ = noop && id == VZCMD_NOOP ? draw(&g_next_noop, VZ_FIRST_NOOP_HANDLE, 65535)
                                       : draw(&g_next_cmd, 1, VZ_LAST_CMD_HANDLE);
}

void VZProtocolCommand::traceChunk(const uint8_t* bytes, size_t n, uint32_t header, uint64_t body_offset,
                                   uint8_t flags, bool send_line) {
    if (run_ == nullptr || !run_->TraceProtocol()) return;
    if (send_line) {
        char line[128];
        snprintf(line, sizeof line, "SEND HDL: %d FLAGS: %d CMD: %s", handle_, flags, VZProtocolCmdName(id_));
        run_->TraceLine(line);
    }
    // The header's lines, then the data's.
    VZTraceHex(run_, "", bytes, header);
    // The header is already cut off here, so header is 0 and body_offset belongs to the first byte
    // passed. send_line is false for the data half of a large chunk, whose SEND line went out with
    // its header.
    VZTraceHex(run_, "", bytes + header, n - header, &secrets_, 0, body_offset);
}

bool VZProtocolCommand::streamWrite(const uint8_t* bytes, size_t n) {
    if (failed_) return false;
    if (n == 0) return true;
    int64_t wrote = stream_->Stream()->Write(bytes, n);
    if (wrote == static_cast<int64_t>(n)) return true;
    // After a partial write the stream stands in the middle of a chunk, so nothing more may
    // follow. The test at the top then also keeps the error from being reported twice.
    failed_ = true;
    if (run_ != nullptr) run_->ReportUploadCommError();
    return false;
}

void VZProtocolCommand::copyChunk(const uint8_t* bytes, size_t n, uint32_t header, uint64_t body_offset) {
    if (copy_fd_ == -1 || n == 0) return;
    auto secret = [&](size_t k) { return k >= header && masked(&secrets_, body_offset + (k - header)); };
    bool any = false;
    // Looks for a secret byte first, so that chunks without one are written straight from the
    // caller's memory. Only a chunk with a password is duplicated, since the original must not be
    // altered.
    for (size_t k = 0; !secrets_.empty() && k < n && !any; ++k) any = secret(k);
    if (!any) {
        copyOut(bytes, n);
        return;
    }
    std::vector<uint8_t> copy(bytes, bytes + n);
    for (size_t k = 0; k < n; ++k)
        if (secret(k)) copy[k] = 0;
    copyOut(copy.data(), n);
    cfg_wipe(copy.data(), n);
}

// A copy that cannot be written whole (a full disk) fails the command as the stream would: a run
// never ends well with a cut copy of what it sent.
void VZProtocolCommand::copyOut(const uint8_t* bytes, size_t n) {
    while (n > 0 && !failed_) {
        const int32_t w = _posix_write(copy_fd_, bytes, n);
        if (w <= 0) {
            // A short write is not an error: the loop goes on with the rest. A result of 0 sets no
            // errno, hence EIO.
            failed_ = true;
            // The run says it, with the copy's name, and fails when its synchronization ends.
            if (run_ != nullptr) run_->UploadCopyFailed(w == 0 ? EIO : errno);
            return;
        }
        bytes += w;
        n -= size_t(w);
    }
}

bool VZProtocolCommand::writeNow(const uint8_t* bytes, size_t n, uint32_t header, uint64_t body_offset,
                                 uint8_t flags, bool send_line) {
    // Chunks still waiting were numbered earlier and have to reach the stream first.
    if (!flushPending()) return false;
    traceChunk(bytes, n, header, body_offset, flags, send_line);
    if (!streamWrite(bytes, n)) return false;
    copyChunk(bytes, n, header, body_offset);
    return true;
}

bool VZProtocolCommand::stage(const uint8_t* bytes, size_t n, uint32_t header, uint64_t body_offset,
                              uint8_t flags) {
    if (pending_.size() + n > kBatch && !flushPending()) return false;
    // The full batch is reserved while pending_ is still empty. Later inserts then never
    // reallocate, which would leave unwiped password bytes in freed memory.
    if (pending_.capacity() < kBatch) pending_.reserve(kBatch);
    // Records where the chunk will start, before the insert changes the size, so that flushPending
    // can trace and copy chunk by chunk what it writes in one piece.
    segments_.push_back({pending_.size(), n, header, body_offset, flags});
    pending_.insert(pending_.end(), bytes, bytes + n);
    return true;
}

bool VZProtocolCommand::flushPending() {
    if (pending_.empty()) return !failed_;
    VZAccessGuard lock(stream_);
    for (const Segment& g : segments_)
        traceChunk(pending_.data() + g.at, g.length, g.header, g.body_offset, g.flags, true);
    bool ok = streamWrite(pending_.data(), pending_.size());
    if (ok)
        for (const Segment& g : segments_)
            copyChunk(pending_.data() + g.at, g.length, g.header, g.body_offset);
    // clear() leaves the bytes in the vector's memory, so they are wiped while size() still covers
    // them, whether or not the write succeeded.
    if (!secrets_.empty()) cfg_wipe(pending_.data(), pending_.size());
    pending_.clear();
    segments_.clear();
    return ok;
}

// length excludes its own two bytes, so the returned size is headerLen() + 2: 7 for the first
// chunk, 9 later. A 10-byte body sent by Send alone has length 15 and flags 3, 17 bytes in all.
// Callers must read headerLen() before this call, because chunk_ moves on here.
uint32_t VZProtocolCommand::sendCmdHeader(uint32_t length, bool more, uint8_t* flags) {
    *flags = static_cast<uint8_t>((chunk_ == 0 ? 1 : 0) | (more ? 0 : 2));
    uint32_t n = chunk_ == 0 ? 7 : 9;
    uint8_t* header = buffer() - n;
    put_le(header, length, 2);
    put_le(header + 2, handle_, 2);
    header[4] = *flags;
    if (chunk_ == 0)
        put_le(header + 5, id_, 2);
    else
        put_le(header + 5, chunk_, 4);
    ++chunk_;
    return n;
}

// Sends the buffer and the n new bytes as non-final chunks and leaves the buffer empty, so Send
// still has a last chunk to write, if need be with no data. For 70000 bytes on an empty buffer the
// first chunk takes 65530 (65535 less 5) and the second, with its longer header, the other 4470.
int VZProtocolCommand::sendWithExtra(const uint8_t* data, size_t n) {
    if (buffered_ == 0 && n == 0) return 1;
    size_t remaining = n;
    while (buffered_ + remaining > 0) {
        uint32_t h = headerLen();
        uint64_t total = buffered_ + remaining + h;
        uint32_t c = total < kMaxChunk ? static_cast<uint32_t>(total) : kMaxChunk;
        uint8_t flags;
        uint32_t header = sendCmdHeader(c, true, &flags);
        uint32_t flushed = buffered_;
        size_t take = c - h - flushed;
        uint64_t at = body_sent_;
        buffered_ = 0;
        body_sent_ += flushed + take;
        bool ok;
        // flushed and take are each at most kBufferSize here, so together they fit the doubled
        // buffer: 3000 buffered bytes and a 2000-byte field make one chunk of 5000 data bytes.
        if (take <= kBufferSize) {
            // The whole chunk in one piece.
            if (take != 0) memcpy(buffer() + flushed, data, take);
            ok = stage(buffer() - header, header + flushed + take, header, at, flags);
        } else {
            // A large field is written from where it lies; the chunk's two writes hold the lock.
            VZAccessGuard lock(stream_);
            ok = stage(buffer() - header, header + flushed, header, at, flags) && flushPending() &&
                 writeNow(data, take, 0, at + flushed, flags, false);
        }
        if (!ok) return 0;
        data += take;
        remaining -= take;
    }
    return 1;
}

int VZProtocolCommand::WriteRawData(const void* bytes, size_t n) {
    if (failed_) return 0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (digest_) {
        while (n > 0) {
            // md5_append takes an int count, so larger input is fed in pieces.
            int piece = n > INT_MAX ? INT_MAX : static_cast<int>(n);
            md5_append(&md5_, p, piece);
            p += piece;
            n -= static_cast<size_t>(piece);
        }
        return 1;
    }
    // buffered_ never exceeds kBufferSize, so the subtraction cannot wrap. A field that fills the
    // buffer exactly stays in it until the next write or Send.
    if (n <= kBufferSize - buffered_) {
        if (n != 0) memcpy(buffer() + buffered_, p, n);
        buffered_ += static_cast<uint32_t>(n);
        return 1;
    }
    return sendWithExtra(p, n);
}

int VZProtocolCommand::Send() {
    if (failed_ || digest_) return 0;
    uint8_t flags;
    uint32_t header = sendCmdHeader(headerLen() + buffered_, false, &flags);
    uint64_t at = body_sent_;
    body_sent_ += buffered_;
    uint32_t n = header + buffered_;
    buffered_ = 0;
    // With chunks waiting, the final one joins them so that both go out in one write; otherwise it
    // skips the copy into pending_.
    bool ok = pending_.empty() ? writeNow(buffer() - header, n, header, at, flags, true)
                               : stage(buffer() - header, n, header, at, flags) && flushPending();
    return ok ? 1 : 0;
}

// md5_finish pads the running state, so call this once, after the last field.
int VZProtocolCommand::GetHashVal(uint8_t out[16]) {
    if (!digest_) return 0;
    md5_finish(&md5_, out);
    return 1;
}

int VZProtocolCommand::WriteUint8(uint8_t v) {
    return WriteRawData(&v, 1);
}

int VZProtocolCommand::WriteUint16(uint16_t v) {
    uint8_t b[2];
    put_le(b, v, 2);
    return WriteRawData(b, 2);
}

int VZProtocolCommand::WriteUint32(uint32_t v) {
    uint8_t b[4];
    put_le(b, v, 4);
    return WriteRawData(b, 4);
}

int VZProtocolCommand::WriteUint64(uint64_t v) {
    uint8_t b[8];
    put_le(b, v, 8);
    return WriteRawData(b, 8);
}

// Null is written like an empty string: length 0 and no bytes.
int VZProtocolCommand::WriteString(const char* text) {
    size_t n = text ? strlen(text) : 0;
    if (n > UINT32_MAX) return 0;
    return WriteUint32(static_cast<uint32_t>(n)) && WriteRawData(text, n);
}

int VZProtocolCommand::WriteSmallStr(const char* text) {
    size_t n = text ? strlen(text) : 0;
    if (n > 65535) return 0;
    return WriteUint16(static_cast<uint16_t>(n)) && WriteRawData(text, n);
}

int VZProtocolCommand::WriteVSmallStr(const char* text) {
    size_t n = text ? strlen(text) : 0;
    if (n > 255) return 0;
    return WriteUint8(static_cast<uint8_t>(n)) && WriteRawData(text, n);
}

int VZProtocolCommand::WriteBinary(const void* bytes, uint32_t n) {
    return WriteUint32(n) && WriteRawData(bytes, n);
}

int VZProtocolCommand::WriteSmallBinary(const void* bytes, uint16_t n) {
    return WriteUint16(n) && WriteRawData(bytes, n);
}

// The byte count rounds up: 9 bits take 2 bytes, 0 bits take none.
int VZProtocolCommand::WriteBitSet(uint16_t nbits, const void* bytes) {
    return WriteUint16(nbits) && WriteRawData(bytes, (nbits + 7u) / 8u);
}

int VZProtocolCommand::WriteString(int fd, uint32_t n) {
    if (failed_) return 0;
    // Smaller pieces when memory is short: 32768 bytes, halved up to five times.
    size_t size = 32768;
    auto* transfer = static_cast<uint8_t*>(ut_malloc(size));
    for (int k = 0; transfer == nullptr && k < 5; ++k) {
        size /= 2;
        transfer = static_cast<uint8_t*>(ut_malloc(size));
    }
    if (transfer == nullptr) return 0;
    int ok = WriteUint32(n);
    for (uint32_t left = n; ok && left > 0;) {
        size_t piece = left < size ? left : size;
        int32_t got = _posix_read(fd, transfer, piece);
        // A short read counts as failure. The length and perhaps some data are in the body by
        // then, so a command whose field returned 0 must not be sent.
        if (got != static_cast<int32_t>(piece)) {
            ok = 0;
            break;
        }
        ok = WriteRawData(transfer, piece);
        left -= static_cast<uint32_t>(piece);
    }
    ut_free(transfer);
    return ok;
}

int VZProtocolCommand::WritePassword(const char* text) {
    size_t n = text ? strlen(text) : 0;
    // The block holds a 2-byte length, the text and at least one zero byte, in steps of ten that
    // blur the real length: 8 characters give 12 bytes, 10 give 22. The limit below also keeps n
    // within its two bytes.
    size_t length = 10 * (n / 10) + 12;
    if (length > 65535) return 0;
    std::vector<uint8_t> block(length, 0);
    put_le(block.data(), n, 2);
    if (n != 0) memcpy(block.data() + 2, text, n);
    VZScramblePasswordBlock(block.data(), length, VZGetPasswordKey());
    int ok = WriteUint16(static_cast<uint16_t>(length));
    if (ok) {
        uint64_t at = body_sent_ + buffered_;
        // The range must be known before the bytes are written, because WriteRawData may trace and
        // copy them at once.
        secrets_.emplace_back(at, at + length);
        ok = WriteRawData(block.data(), length);
    }
    cfg_wipe(block.data(), length);
    return ok;
}
