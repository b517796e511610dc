/*
 * Moves bytes between callers and a descriptor of the call layer, with no buffer in between.
 * Opening closes the file held before and passes the new descriptor to take_file; closing and
 * destruction go through close_file. A failed transfer is noted in error and eof, after which
 * transfers return 0 until a successful open clears both.
 */
#include "utils/streams/posix_stream.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>

#include "utils/os/posix_io.h"

// The header gives the flags as a plain number, so a platform with other constants must fail here.
// On x86 Linux it is 1 + 64 + 512 = 577.
static_assert(POSIX_OSTREAM_FLAGS == (O_WRONLY | O_CREAT | O_TRUNC), "output open flags");

namespace {

// The call layer counts in signed 32 bits; larger transfers go in pieces of this size.
constexpr uint64_t kPiece = uint64_t{1} << 30;

// Must run before another call can change errno. An errno of 0 becomes EIO, so a recorded failure
// never carries code 0.
void record(UTErrorCode& error) {
    error.kind = UT_ERROR_KIND_ERRNO;
    error.code = errno ? errno : EIO;
}

// Both file streams: a descriptor just obtained (negative with errno set when the open failed)
// becomes the stream's file, which starts afresh.
template <class Stream>
bool take_file(Stream& stream, int fd) {
    if (fd < 0) {
        record(stream.error);
        stream.descriptor = -1;
        return false;
    }
    stream.descriptor = fd;
    stream.owns = 1;
    stream.eof = 0;
    stream.error.clear();
    return true;
}

template <class Stream>
bool close_file(Stream& stream) {
    bool ok = true;
    // A descriptor that is not owned is only forgotten. After a failed close the number is dropped
    // too, so a second close() does not touch it again.
    if (stream.owns && stream.descriptor != -1 && _posix_close(stream.descriptor) != 0) {
        record(stream.error);
        ok = false;
    }
    stream.descriptor = -1;
    return ok;
}

}  // namespace

// ---- PosixIStream ----

PosixIStream::~PosixIStream() {
    close();
}

bool PosixIStream::open(const char* path, int flags, int mode) {
    close();
    return take_file(*this, _posix_open(path, flags, static_cast<mode_t>(mode)));
}

bool PosixIStream::sopen(const char* path, int flags, int share, int mode) {
    close();
    return take_file(*this, _posix_sopen(path, flags, share, static_cast<mode_t>(mode)));
}

bool PosixIStream::close() {
    return close_file(*this);
}

uint64_t PosixIStream::do_get(unsigned char* buffer, uint64_t n) {
    // Asking for nothing is not the end of the file.
    if (eof || n == 0) return 0;
    uint64_t done = 0;
    while (done < n) {
        uint64_t want = std::min(n - done, kPiece);
        int32_t got = _posix_read(descriptor, buffer + done, static_cast<size_t>(want));
        if (got < 0) {
            record(error);
            set_eof();
            return done;
        }
        done += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < want) break;  // end of file
    }
    // A short read leaves eof clear: with 10 bytes left, a request for 16 returns 10, and the next
    // one returns 0 and sets eof.
    if (done == 0) set_eof();
    return done;
}

// ---- PosixOStream ----

PosixOStream::~PosixOStream() {
    close();
}

bool PosixOStream::open(const char* path, int flags, int mode) {
    close();
    return take_file(*this, _posix_open(path, flags, static_cast<mode_t>(mode)));
}

bool PosixOStream::sopen(const char* path, int flags, int share, int mode) {
    close();
    return take_file(*this, _posix_sopen(path, flags, share, static_cast<mode_t>(mode)));
}

bool PosixOStream::close() {
    return close_file(*this);
}

uint64_t PosixOStream::do_put(const unsigned char* bytes, uint64_t n) {
    if (eof || n == 0) return 0;
    uint64_t done = 0;
    while (done < n) {
        uint64_t want = std::min(n - done, kPiece);
        // Cleared so that a number left by an older call is not recorded for this one.
        errno = 0;
        int32_t put = _posix_write(descriptor, bytes + done, static_cast<size_t>(want));
        if (put < 0 || static_cast<uint64_t>(put) < want) {
            // A write that stops short without an error number is a full device.
            if (put >= 0) {
                done += static_cast<uint64_t>(put);
                errno = ENOSPC;
            }
            record(error);
            set_eof();
            return done;
        }
        done += want;
    }
    return done;
}

bool PosixOStream::truncate() {
    if (descriptor == -1) return false;
    if (_posix_fsync(descriptor) != 0) {
        record(error);
        return false;
    }
    // The rewind matters: writing on from an old offset of 100 would leave 100 zero bytes in
    // front.
    int64_t offset = _posix_lseek(descriptor, 0, SEEK_CUR);
    if (offset < 0 || _posix_lseek(descriptor, 0, SEEK_SET) < 0) {
        record(error);
        return false;
    }
    if (_posix_ftruncate(descriptor, 0) != 0) {
        record(error);
        // The seek back may overwrite errno, which should still tell why the cut failed.
        int saved = errno;
        _posix_lseek(descriptor, offset, SEEK_SET);
        errno = saved;
        return false;
    }
    return true;
}
