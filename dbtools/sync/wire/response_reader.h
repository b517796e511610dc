// The response reader: answers of the synchronization server, framed in chunks as commands are
// (u16 length, u16 handle, u8 flags, u16 response id or u32 sequence number, data). It delivers
// body bytes across chunk boundaries, checks that each chunk continues the response (same
// handle, next sequence number, not after the last chunk), drops answers to the liveness
// thread's NOOPs (handles above 65519) wherever they arrive, and resumes a response on a new
// connection.
// - Nothing is sized from the server's numbers: a chunk length shorter than its own header is
//   refused; strings are read into buffers whose capacity the caller names; MayHold tells whether
//   a count can still fit in the response.
// - Every failure is reported where it is met (messages 15043 to 15047, 17348, the stream's
//   error) and surfaces as 0 from the typed readers, ReadResponse and RestartResponse. A failed
//   read or a refused chunk header ends the reading: the framing is lost, so every later read
//   returns nothing, without touching the stream or reporting again.
// - Every stream read is made under the stream's access lock, released between reads.
// One object per reading thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbtools/sync/wire/protocol_ids.h"
#include "dbtools/sync/wire/protocol_seams.h"

// Messages and output numbers of the reader's failures.
enum : unsigned {
    kMsgChunkHandle = 15043,       // output 1310: current handle, new handle
    kMsgChunkSequence = 15044,     // output 1311: new sequence, handle, expected sequence
    kMsgChunkAfterLast = 15045,    // output 1312: sequence, handle, expected sequence
    kMsgChunkNewResponse = 15046,  // output 1313: new handle, current handle, current sequence
    kMsgRestartMismatch = 15047,   // output 1314
    kMsgShortRead = 17348,         // output 1161: bytes asked, bytes got
};

struct VZResponseHeader {
    uint16_t length = 0;
    uint16_t handle = 0;
    uint8_t flags = 2;  // a fresh header is "last": the next thing read starts a response
    uint32_t response_id = 0;
    uint32_t sequence = 0;

    bool first() const { return (flags & 1) != 0; }
    bool last() const { return (flags & 2) != 0; }
    uint32_t HeaderBytesRead() const { return first() ? 5 : 7; }
    // Whether `next` may follow this chunk; the reason is reported through run otherwise.
    bool IsNextHeader(const VZResponseHeader& next, VZProtocolRun* run) const;
};

class VZResponseReader {
  public:
    VZResponseReader(VZStreamAccess* stream, VZProtocolRun* run);
    VZResponseReader(const VZResponseReader&) = delete;
    VZResponseReader& operator=(const VZResponseReader&) = delete;

    // The header of the next response (what is left of the current one is dropped first); with
    // skip, NOOP answers are dropped whole. Nonzero on success.
    int ReadResponse(bool skip);
    int GetCmdHdl(uint16_t* out) const {
        *out = header_.handle;
        return 1;
    }
    int GetResponseId(uint32_t* out) const {
        *out = header_.response_id;
        return 1;
    }

    // Up to n body bytes across chunks; the count read. *error becomes 1 when the stream failed.
    int64_t ReadData(void* buffer, uint32_t n, int* error = nullptr);

    int ReadUint8(uint8_t* out);
    int ReadFlags8(uint8_t* out) { return ReadUint8(out); }
    int ReadVerySmallStrLen(uint8_t* out) { return ReadUint8(out); }
    int ReadUint16(uint16_t* out);
    int ReadSmallStrLen(uint16_t* out) { return ReadUint16(out); }
    int ReadSmallBinaryLen(uint16_t* out) { return ReadUint16(out); }
    int ReadUint32(uint32_t* out);
    int ReadInt32(int32_t* out);
    int ReadUint64(uint64_t* out);
    // Remembers the value as the long string's remaining bytes.
    int ReadStringLen(uint32_t* out);
    // n bytes of the long string; 0 when n exceeds what remains of it.
    int ReadStringPiece(void* buffer, uint32_t n);
    // n bytes (the length read before); 0, with nothing read, when n exceeds the capacity.
    int ReadSmallStr(void* buffer, uint32_t n, size_t capacity);
    int ReadVerySmallStr(void* buffer, uint32_t n, size_t capacity) {
        return ReadSmallStr(buffer, n, capacity);
    }
    int ReadSmallBinary(void* buffer, uint32_t n, size_t capacity) {
        return ReadSmallStr(buffer, n, capacity);
    }

    // Drops the rest of the current response.
    int ReadPastResponse();
    // Takes up a response interrupted on an earlier connection: the server sends again the chunk
    // it was in; bytes before the offset are dropped.
    int RestartResponse(uint16_t handle, uint32_t response_id, uint32_t sequence, uint16_t offset);

    // False when the response certainly ends before n more bytes (its last chunk is current).
    bool MayHold(uint64_t n) const;
    uint32_t RestartSequence() const { return restart_sequence_; }
    uint16_t RestartOffset() const { return restart_offset_; }
    uint32_t StringRemaining() const { return string_remaining_; }

  private:
    bool readRaw(void* buffer, uint32_t n, int* error, uint32_t* delivered = nullptr);
    bool readHeader(VZResponseHeader* out);
    // A refused header: the reader reads nothing more. false.
    bool lost();
    // What is left of the current chunk.
    uint32_t chunkLeft() const;
    // The next chunk of the current response, past any NOOP answers.
    bool nextChunkHeader();
    bool dropBytes(uint32_t n);
    bool skipChunk();
    bool skipResponse();
    void take(const VZResponseHeader& h, uint32_t sequence, uint32_t offset);

    VZResponseHeader header_;
    uint32_t chunk_read_ = 0;  // bytes of the chunk after its length field consumed
    VZStreamAccess* stream_;
    VZProtocolRun* run_;
    uint32_t string_remaining_ = 0;
    bool header_mode_ = false;
    bool broken_ = false;
    uint32_t restart_sequence_ = 0;
    uint16_t restart_offset_ = 0;
};
