/*
 * Writes header bytes and new files durably, reporting failure through errno. Positioned writes
 * and flushes go through two process-wide atomic hooks, falling back to pwrite and fdatasync when
 * a hook is null. A new file is built as a flushed temporary beside its target, then linked into
 * place and its folder flushed.
 */
#include "platform/esqlrt/store/header_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/esqlrt/runtime/runtime.h"
#include "utils/os/temp_files.h"

namespace esqlrt {
namespace {

std::atomic<HeaderWrite> g_write{nullptr};
std::atomic<HeaderFlush> g_flush{nullptr};

ssize_t server_pwrite(int fd, const void* data, size_t n, off_t at) {
    const HeaderWrite fn = g_write.load();
    return fn ? fn(fd, data, n, at) : ::pwrite(fd, data, n, at);
}

}  // namespace

void set_header_writes(HeaderWrite fn) {
    g_write.store(fn);
}

void set_header_flushes(HeaderFlush fn) {
    g_flush.store(fn);
}

int header_flush(int fd) {
    const HeaderFlush fn = g_flush.load();
    for (;;) {
        const int rc = fn ? fn(fd) : ::fdatasync(fd);
        // A replacement hook must set errno on failure, since EINTR alone decides whether to
        // retry.
        if (rc == 0 || errno != EINTR) return rc;
    }
}

const dbpage::HeaderIO& server_header_io() {
    static const dbpage::HeaderIO io = {server_pwrite, header_flush};
    return io;
}

bool header_pwrite(int fd, const void* data, size_t n, off_t at) {
    return dbpage::header_write_all(server_header_io(), fd, data, n, at);
}

bool write_temp_beside(const std::string& path, const void* data, size_t n, std::string* temp) {
    const int fd = CreateTempBeside(path, temp);
    if (fd < 0) return false;
    bool ok = header_pwrite(fd, data, n, 0) && header_flush(fd) == 0;
    // Saved here because close and unlink may overwrite errno; a close error counts only if
    // nothing failed earlier.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp->c_str());
        temp->clear();
        errno = err ? err : EIO;
    }
    return ok;
}

bool flush_folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool place_new_file(const std::string& temp, const std::string& path) {
    // Unlike rename, link fails with EEXIST rather than replacing an existing path. If it fails,
    // temp stays for the caller; if only the folder flush fails, path already exists despite the
    // false result.
    if (::link(temp.c_str(), path.c_str()) != 0) return false;
    ::unlink(temp.c_str());
    return flush_folder_of(path);
}

std::string write_error_text(int err) {
    if (const char* why = descriptor_shortage(err)) return why;
    switch (err) {
        case ENOSPC:
            return "the disk is full";
        case EDQUOT:
            return "the disk quota is used up";
        case EFBIG:
            return "the file would pass the file-size limit";
        default:
            return strerror(err ? err : EIO);
    }
}

}  // namespace esqlrt
