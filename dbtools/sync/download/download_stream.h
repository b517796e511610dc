// Download input streams: the download arrives as one byte stream (the data of the download
// response, a download file, or a saved beginning and the rest) and is read through one buffer
// of 131071 bytes in three ways: operation bytes and long-value chunks at a read position,
// row-pack rows decoded in place, and the raw key bytes of the current row.
//
// Layout, table after table with nothing naming the table: 0 ends the table's part; 1 an upsert
// row (all columns, key columns first) and its long values; 2 a delete row (key columns) and its
// long values; 4 and four bytes to skip; 10 delete every row of the table. A row is the table's
// bitmap and its values; long columns carry only their null bit, and each non-null long value
// follows the row as chunks (big-endian u16 length 1 to 65535, the bytes), ended by a u16 0.
//
// Nothing is trusted: every read is bounded by the valid bytes of the buffer, a value is decoded
// only after 65536 bytes (or all that is left) are buffered, and a row that ends early or holds a
// value its column cannot take marks the stream damaged. Flags: error (every reader returns 0
// from then on), source exhausted, download incomplete, damaged (malformed or truncated content,
// always with error). One object per reading thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/rowpack/rowpack.h"

class VZResponseReader;
class VFile;
class VFileManager;

// Says message (output) about the download file at path with the system's text for err.
void SayDownloadFileFailure(unsigned message, unsigned output, const std::string& path, int err);

class RPInputSyncStream {
  public:
    enum : uint8_t { FLAG_ERROR = 1, FLAG_EXHAUSTED = 2, FLAG_INCOMPLETE = 4, FLAG_DAMAGED = 8 };
    static constexpr uint32_t kBufferSize = 0x1ffff;
    static constexpr uint32_t kValueNeed = 65536;
    // A table's bitmap must leave room for a value beside it in the buffer.
    static constexpr uint16_t kMaxBitmap = 16384;

    RPInputSyncStream() = default;
    virtual ~RPInputSyncStream();
    RPInputSyncStream(const RPInputSyncStream&) = delete;
    RPInputSyncStream& operator=(const RPInputSyncStream&) = delete;

    // Allocates the buffer and fills it once: 0, or 6 on failure.
    virtual int Init();
    // Writes the unread rest of the download to fd: 0 on a short write, else 1.
    virtual int WriteRestartableDnldFile(int fd);
    virtual int StreamPrereadsEntireDownload() { return 0; }
    // Big-endian u16 at the read position; 0 on failure.
    virtual uint16_t Read2Bytes();
    // n bytes at the read position into dest (skipped when dest is null); n, or 0 on failure.
    virtual uint16_t ReadChunk(uint8_t* dest, uint16_t n);
    virtual uint64_t GetStreamLen() { return 0; }
    // Up to n bytes from the source; fewer set the source-exhausted flag.
    virtual uint32_t readData(uint8_t* buffer, uint32_t n) = 0;

    // The next operation byte: 1, or 0 when none can be had (failed(): a stream failure; else
    // the download ended).
    int ReadByte(uint8_t* out);
    // Starts a row at the read position; collect_key keeps its key bytes for GetPkey. 1, or 0
    // when the bitmap is not there.
    int ReadRowHeader(unsigned collect_key);
    // The row's bitmap and the values read so far; null when no key is held.
    const uint8_t* GetPkey(uint32_t* length);
    // The bitmap length of the next table's rows; false (damaged) when it cannot be buffered.
    bool Reinit(uint16_t bitmap_bytes);
    // Copies every byte delivered from now on to fd (the file name), starting with the unread
    // buffered ones. 0 on a short write (reported as 29927, with the name and the reason).
    int SetOutputFile(int fd, const std::string& name);

    // For the value decoders, inside a row.
    rp_retrieve_info* row() { return &rp_; }
    // Buffers a value's bytes (65536 or what is left); false when the stream has failed.
    bool NeedValue();
    // After a value: false, with the stream damaged, when the row-pack reader met damage.
    bool ValueRead();
    // Ends the row: the read position becomes the row's cursor.
    void EndRow();
    // Malformed content: the stream fails as damaged.
    void Damaged();

    uint8_t flags() const { return flags_; }
    bool failed() const { return (flags_ & FLAG_ERROR) != 0; }
    bool damaged() const { return (flags_ & FLAG_DAMAGED) != 0; }
    bool incomplete() const { return (flags_ & FLAG_INCOMPLETE) != 0; }
    uint16_t bitmap_bytes() const { return bitmap_; }
    bool in_row() const { return (row_flags_ & ROW_IN) != 0; }

  protected:
    void set_flags(uint8_t f) { flags_ |= f; }

  private:
    enum : uint8_t { ROW_IN = 1, ROW_COLLECT = 2, ROW_CONTIGUOUS = 4 };
    const uint8_t* cursor() const { return in_row() ? rp_.data : buffer_ + pos_; }
    // Makes need bytes available at the cursor, refilling while the source has more: true when
    // they are there.
    bool ensure(uint32_t need);
    bool bufferData();
    bool keep_key(const uint8_t* from, const uint8_t* to);
    bool copy_out(const uint8_t* bytes, size_t n);

    uint8_t flags_ = FLAG_EXHAUSTED;
    rp_retrieve_info rp_{};
    uint16_t bitmap_ = 0;
    uint8_t* buffer_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t pos_ = 0;    // read position outside rows
    uint64_t valid_ = 0;  // valid bytes from the start
    const uint8_t* key_start_ = nullptr;
    uint8_t* key_ = nullptr;
    uint32_t key_capacity_ = 0, key_held_ = 0, key_increment_ = 1024;
    bool key_lost_ = false;
    int copy_fd_ = -1;
    std::string copy_name_;
    uint8_t row_flags_ = 0;
};

// Reads the download straight from the server's response.
class DirectReadSyncStream : public RPInputSyncStream {
  public:
    explicit DirectReadSyncStream(VZResponseReader* reader) : reader_(reader) {}
    uint32_t readData(uint8_t* buffer, uint32_t n) override;

  private:
    VZResponseReader* reader_;
};

// Reads the body of a download file from its descriptor (left where the file checks put it).
class FileBasedSyncStream : public RPInputSyncStream {
  public:
    explicit FileBasedSyncStream(int fd) : fd_(fd) {}
    uint32_t readData(uint8_t* buffer, uint32_t n) override;

  private:
    int fd_;
};

// What a buffering stream asks of the run while it reads a whole download: the progress shown
// (range, position, bytes stored so far), stop requests (the user's or the server mode's cancel)
// and the report of a failed read. The driver serves it.
class DownloadProgress {
  public:
    virtual ~DownloadProgress() = default;
    virtual void Range(uint64_t low, uint64_t high) = 0;
    virtual void Position(uint64_t at) = 0;
    virtual void BytesStored(uint64_t bytes) = 0;
    virtual bool StopRequested() = 0;
    virtual void LogIOError() = 0;
};

// Reads the whole response into pages of the run's temporary store first (so that the answers
// after the download can be read before it is applied), then hands the pages out. A read error of
// the server or the fail length (0 none; 2147483647 stands for 0 bytes) ends the filling with the
// download marked incomplete, keeping what was stored. The store outlives the stream.
class BufferedSyncStream : public RPInputSyncStream {
  public:
    static constexpr uint32_t kNoBytes = 2147483647;
    BufferedSyncStream(VZResponseReader* reader, VFileManager* store, uint32_t read_size,
                       uint32_t fail_length, DownloadProgress* progress);
    ~BufferedSyncStream() override;
    // Before Init: the download is kept in fd from offset at on instead of the store (a
    // restartable download goes straight into its file, so a cut leaves nothing to copy). A failed
    // write there fails the stream (29975: the file's name, the system's reason). The descriptor
    // outlives the stream.
    void KeepInFile(int fd, uint64_t at, const std::string& name);
    // The descriptor the download is kept in (-1: the store).
    int kept_in() const { return keep_fd_; }
    int Init() override;
    int StreamPrereadsEntireDownload() override { return 1; }
    uint64_t GetStreamLen() override { return stored_; }
    uint32_t readData(uint8_t* buffer, uint32_t n) override;
    // The answer's reader: its restart position is where a saved download resumes.
    VZResponseReader* reader() const { return reader_; }

  protected:
    // From the stored pages only.
    uint32_t readStore(uint8_t* buffer, uint32_t n);

  private:
    bool fillDownloadBuffer();
    bool store(const uint8_t* bytes, uint32_t n);

    VZResponseReader* reader_;
    VFileManager* manager_;
    VFile* file_ = nullptr;
    uint32_t read_size_;
    uint32_t fail_length_;
    DownloadProgress* progress_;
    bool reading_ = false;
    uint64_t stored_ = 0, handed_ = 0;
    uint32_t page_ = 0, offset_ = 0;
    int keep_fd_ = -1;
    uint64_t keep_at_ = 0;
    std::string keep_name_;
};

// A download taken up again: the bytes saved in the restartable-download file from its position
// on, then the rest the server sent after the restart, buffered.
class RestartedSyncStream : public BufferedSyncStream {
  public:
    RestartedSyncStream(int saved_fd, VZResponseReader* reader, VFileManager* store, uint32_t read_size,
                        uint32_t fail_length, DownloadProgress* progress);
    uint64_t GetStreamLen() override;
    uint32_t readData(uint8_t* buffer, uint32_t n) override;
    // Appends the unread rest to the file (which holds what was taken from it already).
    int WriteRestartableDnldFile(int fd) override;

  private:
    int saved_fd_;
    bool saved_done_ = false;
    uint64_t taken_ = 0, saved_length_ = 0;
};
