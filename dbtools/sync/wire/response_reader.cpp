/*
 * Rebuilds the server's answers from the chunks they are cut into and hands them out as integers,
 * strings and raw bytes. ReadResponse steps to the first chunk of an answer; the typed reads then
 * go through ReadData, which crosses chunk borders by way of nextChunkHeader. Bytes come in
 * through readRaw, which keeps chunk_read_, the place in the current chunk, and the restart
 * position. RestartResponse takes such a position to pick up a broken answer. Answers to NOOPs may
 * lie between chunks and are dropped on the way. Once broken_ is set, by a failed read or a header
 * out of order, later reads fail.
 */
#include "dbtools/sync/wire/response_reader.h"

#include <cstring>

#include "dbtools/sync/wire/command_writer.h"
#include "streams/css_stream.h"

namespace {

// Goes from the last byte to the first, so the bytes 34 12 (hex) give 0x1234 whatever the byte
// order of the machine.
uint64_t get_le(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

bool is_noop(uint16_t handle) {
    return handle > VZ_LAST_CMD_HANDLE;
}

}  // namespace

// Tells whether next may follow this chunk: a first chunk only after a last one, otherwise the
// same handle with the sequence one higher, and nothing more after the last. Each breach is
// reported under its own number before false is returned.
bool VZResponseHeader::IsNextHeader(const VZResponseHeader& next, VZProtocolRun* run) const {
    if (next.first()) {
        if (last()) return true;
        run->ProtocolError(1313, kMsgChunkNewResponse, {next.handle, handle, sequence});
        return false;
    }
    if (next.handle != handle) {
        run->ProtocolError(1310, kMsgChunkHandle, {handle, next.handle});
        return false;
    }
    if (next.sequence != sequence + 1) {
        run->ProtocolError(1311, kMsgChunkSequence, {next.sequence, handle, int64_t(sequence) + 1});
        return false;
    }
    if (last()) {
        run->ProtocolError(1312, kMsgChunkAfterLast, {next.sequence, handle, int64_t(sequence) + 1});
        return false;
    }
    return true;
}

VZResponseReader::VZResponseReader(VZStreamAccess* stream, VZProtocolRun* run) : stream_(stream), run_(run) {}

bool VZResponseReader::readRaw(void* buffer, uint32_t n, int* error, uint32_t* delivered) {
    // A stream that failed once was reported then: nothing more is read or reported.
    if (broken_) {
        if (error) *error = 1;
        return false;
    }
    int64_t got;
    {
        // Held for this one read only, so the liveness thread can get its turn between two reads.
        VZAccessGuard lock(stream_);
        got = stream_->Stream()->Read(buffer, n);
    }
    if (got < 0) {
        broken_ = true;
        if (error) *error = 1;
        run_->LogIOError();
        return false;
    }
    if (got > 0 && run_->TraceProtocol())
        VZTraceHex(run_, "READ: ", static_cast<uint8_t*>(buffer), size_t(got));
    chunk_read_ += static_cast<uint32_t>(got);
    // Header bytes do not move the restart position; take and the other header readers set it past
    // the header themselves. 65535 stands for a chunk read to its end: with length 100 and offset
    // 5, reading 45 bytes gives 50, and reading 95 gives 65535. The sum is made in 32 bits so that
    // it cannot wrap before the test.
    if (!header_mode_) {
        uint32_t at = restart_offset_ + static_cast<uint32_t>(got);
        restart_offset_ = at >= header_.length ? 65535 : static_cast<uint16_t>(at);
    }
    if (got < n) {
        // The bytes that did arrive count: the restart position already stands after them.
        if (delivered) *delivered = static_cast<uint32_t>(got);
        broken_ = true;
        run_->ProtocolError(1161, kMsgShortRead, {n, got});
        run_->LogIOError();
        if (error) *error = 1;
        return false;
    }
    return true;
}

// Fills *out and leaves header_ alone, so the caller can still compare the new header with the
// current one. chunk_read_ already counts the new chunk by then.
bool VZResponseReader::readHeader(VZResponseHeader* out) {
    header_mode_ = true;
    uint8_t b[4];
    bool ok = readRaw(b, 2, nullptr);
    if (ok) {
        out->length = static_cast<uint16_t>(get_le(b, 2));
        // The length does not count its own two bytes, so counting starts after them. A first
        // chunk's header then takes 5 bytes (handle 2, flags 1, response id 2), a later one's 7,
        // with a sequence of 4 bytes in place of the id.
        chunk_read_ = 0;
        ok = readRaw(b, 3, nullptr);
    }
    if (ok) {
        out->handle = static_cast<uint16_t>(get_le(b, 2));
        out->flags = b[2];
        if (out->first()) {
            ok = readRaw(b, 2, nullptr);
            out->response_id = static_cast<uint32_t>(get_le(b, 2));
            out->sequence = 0;
        } else {
            ok = readRaw(b, 4, nullptr);
            out->sequence = static_cast<uint32_t>(get_le(b, 4));
        }
    }
    header_mode_ = false;
    if (ok && out->length < out->HeaderBytesRead()) {
        // A chunk that ends inside its own header: nothing of it can be trusted.
        run_->ProtocolError(1161, kMsgShortRead, {out->HeaderBytesRead(), out->length});
        return lost();
    }
    return ok;
}

bool VZResponseReader::lost() {
    // Where the next chunk starts is no longer known: whatever followed would be read as body.
    broken_ = true;
    return false;
}

uint32_t VZResponseReader::chunkLeft() const {
    return chunk_read_ < header_.length ? header_.length - chunk_read_ : 0;
}

// Only the first chunk of an answer carries the response id, so a later chunk inherits it from the
// header it replaces.
void VZResponseReader::take(const VZResponseHeader& h, uint32_t sequence, uint32_t offset) {
    uint32_t id = header_.response_id;
    header_ = h;
    if (!h.first()) header_.response_id = id;
    restart_sequence_ = sequence;
    restart_offset_ = static_cast<uint16_t>(offset);
}

// Reads into a scratch buffer, as the stream is only read forward: 1200 bytes go as 512, 512 and
// 176.
bool VZResponseReader::dropBytes(uint32_t n) {
    uint8_t scrap[512];
    while (n > 0) {
        uint32_t piece = n < sizeof scrap ? n : uint32_t(sizeof scrap);
        if (!readRaw(scrap, piece, nullptr)) return false;
        n -= piece;
    }
    return true;
}

bool VZResponseReader::skipChunk() {
    return dropBytes(chunkLeft());
}

// Ends after the body of the last chunk and reads no header beyond it, which could block until the
// server sends another answer.
bool VZResponseReader::skipResponse() {
    for (;;) {
        if (!skipChunk()) return false;
        if (header_.last()) return true;
        if (!nextChunkHeader()) return false;
    }
}

bool VZResponseReader::nextChunkHeader() {
    for (;;) {
        VZResponseHeader h;
        if (!readHeader(&h)) return false;
        // When the current answer is itself a NOOP's this is not entered, so the skipResponse
        // below cannot nest a second time.
        if (is_noop(h.handle) && !is_noop(header_.handle) && h.first()) {
            // An answer to a NOOP between two chunks: dropped whole, then the response goes on.
            VZResponseHeader saved = header_;
            uint32_t sequence = restart_sequence_;
            uint16_t offset = restart_offset_;
            header_ = h;
            bool ok = skipResponse();
            header_ = saved;
            // Callers come here with the current chunk used up, so its count goes back to its full
            // length; it had been counting the NOOP's chunk.
            chunk_read_ = saved.length;
            restart_sequence_ = sequence;
            restart_offset_ = offset;
            if (!ok) return false;
            continue;
        }
        if (!header_.IsNextHeader(h, run_)) return lost();
        take(h, h.sequence, 7);
        return true;
    }
}

// Returns 1 with header_ on the first chunk of the next answer and its body unread, or 0 on
// failure. With skip set, answers to NOOPs are passed over; the liveness thread clears it because
// it wants them.
int VZResponseReader::ReadResponse(bool skip) {
    // What a handler left of the previous answer is not the start of this one.
    if (chunk_read_ < header_.length || !header_.last()) {
        if (!skipResponse()) return 0;
    }
    for (;;) {
        VZResponseHeader h;
        if (!readHeader(&h)) return 0;
        // The previous answer was read to its end, so a continuing chunk here belongs to nothing.
        if (!h.first()) {
            run_->ProtocolError(1312, kMsgChunkAfterLast, {h.sequence, h.handle, 0});
            return lost();
        }
        header_ = h;
        restart_sequence_ = 0;
        restart_offset_ = 5;
        if (skip && is_noop(h.handle)) {
            if (!skipResponse()) return 0;
            continue;
        }
        return 1;
    }
}

// Returns the bytes delivered, fewer than n when the answer ends first or the read fails. Only a
// failure sets *error, and nothing here clears it, so the caller must start it at 0. With 4 bytes
// left in the chunk and n at 10, it reads 4, takes the next header and reads 6 more.
int64_t VZResponseReader::ReadData(void* buffer, uint32_t n, int* error) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    for (;;) {
        uint32_t left = chunkLeft();
        uint32_t want = n - got < left ? n - got : left;
        if (want > 0) {
            uint32_t partial = 0;
            if (!readRaw(out + got, want, error, &partial)) return got + partial;  // reported there
            got += want;
        }
        // Tested before the next header is fetched, so a read that ends exactly at a chunk border
        // does not wait for a chunk it has no need of. An empty chunk that is not the last just
        // leads on to the next.
        if (got == n || header_.last()) return got;
        if (!nextChunkHeader()) {
            // The body goes on but its next chunk could not be had: a cut answer, not its end.
            if (error) *error = 1;
            return got;
        }
    }
}

// False only when n is surely too much: in the last chunk with 20 bytes left, 21 is refused.
// Before the last chunk the rest of the answer has no known size, so true is no promise.
bool VZResponseReader::MayHold(uint64_t n) const {
    return !header_.last() || n <= uint64_t(chunkLeft());
}

int VZResponseReader::ReadUint8(uint8_t* out) {
    return ReadData(out, 1) == 1;
}

// Goes through ReadData like the wider reads, so a value may straddle two chunks. On a short read
// *out keeps its old value, but the bytes that came are used up.
int VZResponseReader::ReadUint16(uint16_t* out) {
    uint8_t b[2];
    if (ReadData(b, 2) != 2) return 0;
    *out = static_cast<uint16_t>(get_le(b, 2));
    return 1;
}

int VZResponseReader::ReadUint32(uint32_t* out) {
    uint8_t b[4];
    if (ReadData(b, 4) != 4) return 0;
    *out = static_cast<uint32_t>(get_le(b, 4));
    return 1;
}

// Takes the same four bytes as signed, so FF FF FF FF gives -1.
int VZResponseReader::ReadInt32(int32_t* out) {
    uint32_t v;
    if (!ReadUint32(&v)) return 0;
    *out = static_cast<int32_t>(v);
    return 1;
}

int VZResponseReader::ReadUint64(uint64_t* out) {
    uint8_t b[8];
    if (ReadData(b, 8) != 8) return 0;
    *out = get_le(b, 8);
    return 1;
}

// Also notes the length in string_remaining_, from which ReadStringPiece draws, so it must come
// before the pieces.
int VZResponseReader::ReadStringLen(uint32_t* out) {
    if (!ReadUint32(out)) return 0;
    string_remaining_ = *out;
    return 1;
}

int VZResponseReader::ReadStringPiece(void* buffer, uint32_t n) {
    // Refused before anything is read, so a piece cannot run into the field after the string.
    // After a length of 10, pieces of 6 and 4 succeed and one more byte is refused.
    if (n > string_remaining_) return 0;
    int64_t got = ReadData(buffer, n);
    string_remaining_ -= static_cast<uint32_t>(got);
    return got == n;
}

// A string longer than the buffer is refused unread and stays in the stream. No terminator is
// added.
int VZResponseReader::ReadSmallStr(void* buffer, uint32_t n, size_t capacity) {
    if (n > capacity) return 0;
    return ReadData(buffer, n) == n;
}

int VZResponseReader::ReadPastResponse() {
    return skipResponse() ? 1 : 0;
}

// Takes up a broken answer at the chunk named by sequence, after checking that the server sends
// that very chunk. On success the next ReadData delivers the byte at offset.
int VZResponseReader::RestartResponse(uint16_t handle, uint32_t response_id, uint32_t sequence,
                                      uint16_t offset) {
    for (;;) {
        VZResponseHeader h;
        if (!readHeader(&h)) return 0;
        if (is_noop(h.handle) && !is_noop(handle) && h.first()) {
            header_ = h;
            if (!skipResponse()) return 0;
            continue;
        }
        // A continuing chunk carries no response id, so the id is compared only when the answer
        // resumes at its first chunk.
        if (h.handle != handle || h.sequence != sequence || (h.first() && h.response_id != response_id)) {
            run_->ProtocolError(1314, kMsgRestartMismatch,
                                {h.sequence, h.handle, h.response_id, sequence, handle, response_id});
            return lost();
        }
        header_ = h;
        // A later chunk came without the id; the caller's is put in, and take carries it on from
        // there.
        header_.response_id = response_id;
        restart_sequence_ = sequence;
        restart_offset_ = h.HeaderBytesRead();
        // The chunk comes again whole: what was read of it before is dropped.
        uint32_t skip = offset == 65535 ? h.length : offset;
        // The offset counts the header, so it must lie between the header's size and the chunk's
        // length. For a first chunk of length 100, offset 50 drops 45 bytes and 65535 drops all
        // 95.
        if (skip < h.HeaderBytesRead() || skip > h.length) {
            run_->ProtocolError(1314, kMsgRestartMismatch,
                                {h.sequence, h.handle, h.response_id, sequence, handle, response_id});
            return lost();
        }
        if (!dropBytes(skip - h.HeaderBytesRead())) return 0;
        // readRaw moved the position while dropping, but not for a chunk that is all header, where
        // 65535 would be lost; the caller's value is set in either case.
        restart_offset_ = offset;
        return 1;
    }
}
