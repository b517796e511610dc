// File streams: unbuffered streams over one descriptor of the file-system call layer.
//
// A failed call stores (0, errno) in error; a failed transfer also sets eof. The caller
// decides what to do. Put UTIStreamBuffer / UTOStreamBuffer in front for buffering.
//
// A transfer of any size works: it is done in pieces below the call layer's 2 GiB limit.
// A successful open starts the stream afresh (eof and error clear), so one object can read
// or write several files in turn.
#pragma once
#include <cstdint>

#include "utils/streams/ut_stream.h"
#include "utils/ut_errorcode.h"

// File operations of an input stream.
class UTFileIStream : public UTIStream {
  public:
    virtual bool open(const char* path, int flags, int mode) = 0;
    virtual bool sopen(const char* path, int flags, int share, int mode) = 0;
    virtual bool close() = 0;
};

// File operations of an output stream.
class UTFileOStream : public UTOStream {
  public:
    virtual bool truncate() = 0;
    virtual bool open(const char* path, int flags, int mode) = 0;
    virtual bool sopen(const char* path, int flags, int share, int mode) = 0;
    virtual bool close() = 0;
};

class PosixIStream : public UTFileIStream {
  public:
    PosixIStream() = default;
    // Over a descriptor opened elsewhere; with owns false, close() leaves it open.
    PosixIStream(int fd, bool own) : descriptor(fd), owns(own ? 1 : 0) {}
    ~PosixIStream() override;

    uint64_t do_get(unsigned char* buffer, uint64_t n) override;
    // Closes the current file first; true when a descriptor was obtained.
    bool open(const char* path, int flags, int mode) override;
    // As open, with a sharing mode (POSIX_SHARE_* of utils/posix_io.h).
    bool sopen(const char* path, int flags, int share, int mode) override;
    // Closes the descriptor when the stream owns it; there is none afterwards in any case.
    // False when closing failed.
    bool close() override;

    UTErrorCode error;
    int32_t descriptor = -1;
    uint8_t owns = 1;
};

class PosixOStream : public UTFileOStream {
  public:
    PosixOStream() = default;
    PosixOStream(int fd, bool own) : descriptor(fd), owns(own ? 1 : 0) {}
    ~PosixOStream() override;

    uint64_t do_put(const unsigned char* bytes, uint64_t n) override;
    // Syncs, then empties the file and writes on from offset 0. On failure the error is
    // recorded and, when only the cut failed, the offset is put back.
    bool truncate() override;
    bool open(const char* path, int flags, int mode) override;
    bool sopen(const char* path, int flags, int share, int mode) override;
    // False when closing failed: data written earlier may not have reached the file.
    bool close() override;

    UTErrorCode error;
    int32_t descriptor = -1;
    uint8_t owns = 1;
};

// Flags and mode with which callers open output files: write-only, create, truncate; 0777
// (the file layer drops the execute bits).
constexpr int POSIX_OSTREAM_FLAGS = 577;
constexpr int POSIX_OSTREAM_MODE = 0777;
