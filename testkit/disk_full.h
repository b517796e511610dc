// A disk that fills: while one lives, writes through the file seam (utils/os/posix_io.h) take `room`
// bytes in all, and every write after that fails with ENOSPC.
#pragma once
#include <errno.h>
#include <unistd.h>

#include <atomic>

#include "utils/os/posix_io.h"

namespace testkit {

class DiskFullAfter {
  public:
    explicit DiskFullAfter(long room) {
        room_ = room;
        static PosixIOCalls calls = {};
        calls.write_fn = [](int fd, const void* b, size_t n) -> ssize_t {
            if (room_ <= 0) return errno = ENOSPC, -1;
            const size_t k = size_t(room_.load()) < n ? size_t(room_.load()) : n;
            room_ -= long(k);
            return ::write(fd, b, k);
        };
        posix_io_set_calls(&calls);
    }
    ~DiskFullAfter() { posix_io_set_calls(nullptr); }
    DiskFullAfter(const DiskFullAfter&) = delete;
    DiskFullAfter& operator=(const DiskFullAfter&) = delete;

  private:
    static inline std::atomic<long> room_{0};
};

// While it lasts, every sync through the file layer fails (EIO): a file or folder whose bytes cannot be
// made to last.
class SyncFails {
  public:
    SyncFails() {
        static PosixIOCalls calls = {};
        calls.fsync_fn = [](int) { return errno = EIO, -1; };
        posix_io_set_calls(&calls);
    }
    ~SyncFails() { posix_io_set_calls(nullptr); }
    SyncFails(const SyncFails&) = delete;
    SyncFails& operator=(const SyncFails&) = delete;
};

}  // namespace testkit
