// The command writer: one command (a 16-bit id, a 16-bit handle and a body of typed fields,
// little-endian, one after the other) framed into chunks on the server stream.
// - Chunk: u16 length of what follows, u16 handle, u8 flags (1 first, 2 last), then the u16
//   command id (first chunk) or the u32 chunk sequence number (later chunks), then data; at most
//   65535 bytes after the length field.
// - The body is kept in a 4096-byte buffer; a field that does not fit goes out with the buffer as
//   non-final chunks, and Send writes the final chunk. Chunks of a long command are gathered up to
//   64 KiB and written together (at the latest by Send); every write holds the stream's access
//   lock and ends at a chunk boundary, so a NOOP of another thread lands only between chunks.
// - Every byte written also goes to the copy file when there is one; with the protocol trace on,
//   every header and byte is traced in hexadecimal. Password blocks appear in neither: the trace
//   shows "**" and the copy file zeros for their bytes.
// - In digest mode nothing is written: the body goes into an MD5 digest (GetHashVal).
// - A write the stream does not take whole is reported once through the run; the writer then
//   writes nothing more and every later call returns 0.
// One object per command, used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "dbtools/sync/wire/protocol_ids.h"
#include "dbtools/sync/wire/protocol_seams.h"
#include "utils/codec/md5.h"

// The wire password scrambler's 32-bit constant: a setting with a built-in default (the value
// the server shares). Process-wide.
constexpr uint32_t VZ_DEFAULT_PASSWORD_KEY = 0x6B3A9D57u;
void VZSetPasswordKey(uint32_t key);
uint32_t VZGetPasswordKey();
// Scrambles (or unscrambles: the same operation) n bytes in place with the key.
void VZScramblePasswordBlock(uint8_t* block, size_t n, uint32_t key);

class VZProtocolCommand {
  public:
    static constexpr uint32_t kBufferSize = 4096;
    static constexpr uint32_t kMaxChunk = 65535;

    VZProtocolCommand(VZStreamAccess* stream, VZProtocolRun* run, int copy_fd, bool digest);
    ~VZProtocolCommand();
    VZProtocolCommand(const VZProtocolCommand&) = delete;
    VZProtocolCommand& operator=(const VZProtocolCommand&) = delete;

    // Stores the id and takes the next handle (a NOOP handle for VZCMD_NOOP with the flag set).
    void SetCmd(uint32_t id, bool noop = false);
    uint16_t GetCmdHdl() const { return handle_; }
    uint32_t GetCmdId() const { return id_; }

    // Nonzero on success.
    int WriteUint8(uint8_t v);
    int WriteFlags8(uint8_t v) { return WriteUint8(v); }
    int WriteUint16(uint16_t v);
    int WriteUint32(uint32_t v);
    int WriteInt32(int32_t v) { return WriteUint32(static_cast<uint32_t>(v)); }
    int WriteUint64(uint64_t v);
    int WriteString(const char* text);                    // u32 length, bytes
    int WriteSmallStr(const char* text);                  // u16 length, bytes; 0 above 65535
    int WriteVSmallStr(const char* text);                 // u8 length, bytes; 0 above 255
    int WriteBinary(const void* bytes, uint32_t n);       // u32 n, bytes
    int WriteSmallBinary(const void* bytes, uint16_t n);  // u16 n, bytes
    int WriteBitSet(uint16_t nbits, const void* bytes);   // u16 nbits, (nbits + 7) / 8 bytes
    int WriteString(int fd, uint32_t n);                  // u32 n, n bytes read from the file
    int WritePassword(const char* text);                  // u16 L, L scrambled bytes
    int WriteRawData(const void* bytes, size_t n);

    // The final chunk; nonzero when every byte of the command was taken by the stream.
    int Send();
    // Digest mode: the MD5 of everything written.
    int GetHashVal(uint8_t out[16]);

    // Handles the counters give next (tests and the liveness thread's bookkeeping).
    static uint16_t PeekNextCmdHdl();
    static uint16_t PeekNextNoopHdl();

  private:
    void copyOut(const uint8_t* bytes, size_t n);
    // A chunk kept in pending_ until the next write to the stream.
    struct Segment {
        size_t at, length;
        uint32_t header;
        uint64_t body_offset;
        uint8_t flags;
    };

    int sendWithExtra(const uint8_t* data, size_t n);
    // Puts the chunk header right before the buffer; its size.
    uint32_t sendCmdHeader(uint32_t length, bool more, uint8_t* flags);
    // Chunks wait in pending_ (up to kBatch bytes) and go to the stream in one write, under the
    // access lock like a single chunk; writeNow writes at once, flushing what waits first.
    bool stage(const uint8_t* bytes, size_t n, uint32_t header, uint64_t body_offset, uint8_t flags);
    bool flushPending();
    bool writeNow(const uint8_t* bytes, size_t n, uint32_t header, uint64_t body_offset, uint8_t flags,
                  bool send_line);
    void traceChunk(const uint8_t* bytes, size_t n, uint32_t header, uint64_t body_offset, uint8_t flags,
                    bool send_line);
    bool streamWrite(const uint8_t* bytes, size_t n);
    void copyChunk(const uint8_t* bytes, size_t n, uint32_t header, uint64_t body_offset);
    uint32_t headerLen() const { return chunk_ == 0 ? 5 : 7; }
    uint8_t* buffer() { return stage_ + kHeadroom; }

    static constexpr size_t kBatch = 64 * 1024;

    uint16_t handle_ = 0;
    uint32_t id_ = 0;
    uint32_t buffered_ = 0;
    uint32_t chunk_ = 0;
    uint64_t body_sent_ = 0;  // body bytes already handed to chunks
    VZStreamAccess* stream_;
    VZProtocolRun* run_;
    int copy_fd_;
    bool digest_;
    bool failed_ = false;
    md5_state_s md5_;
    // Body ranges [from, to) that hold password blocks.
    std::vector<std::pair<uint64_t, uint64_t>> secrets_;
    std::vector<uint8_t> pending_;
    std::vector<Segment> segments_;
    // A chunk header, the buffer, and room for a small field that overflows it: header, buffered
    // bytes and such a field make one chunk in one piece.
    static constexpr uint32_t kHeadroom = 9;
    uint8_t stage_[kHeadroom + 2 * kBufferSize];
};

// Hexadecimal trace lines, 16 bytes each: prefix, "XX " per byte, " ----". With a mask, byte k
// from `header` on lies at body offset body_offset + k - header and shows "** " inside a range.
void VZTraceHex(VZProtocolRun* run, const char* prefix, const uint8_t* bytes, size_t n,
                const std::vector<std::pair<uint64_t, uint64_t>>* mask = nullptr, size_t header = 0,
                uint64_t body_offset = 0);
