#include "utils/os/posix_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

int sys_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t sys_read(int fd, void* buf, size_t n) {
    return ::read(fd, buf, n);
}
ssize_t sys_write(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n);
}
ssize_t sys_pread(int fd, void* buf, size_t n, off_t offset) {
    return ::pread(fd, buf, n, offset);
}
ssize_t sys_pwrite(int fd, const void* buf, size_t n, off_t offset) {
    return ::pwrite(fd, buf, n, offset);
}
int sys_rename(const char* from, const char* to, unsigned flags) {
    if (flags == 0) return ::rename(from, to);
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int sys_link(const char* from, const char* to) {
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
int sys_unlink(const char* path) {
    return ::unlink(path);
}
int sys_fsync(int fd) {
    return ::fsync(fd);
}

std::atomic<const PosixIOCalls*> g_calls{nullptr};

// Picks the seam's call when one is installed, else the system's.
template <typename Fn>
Fn pick(Fn PosixIOCalls::*member, Fn fallback) {
    const PosixIOCalls* c = g_calls.load(std::memory_order_acquire);
    if (c != nullptr && c->*member != nullptr) return c->*member;
    return fallback;
}

// Repeats a call while it fails with EINTR, clearing errno before each attempt.
template <typename F>
auto retry(F f) -> decltype(f()) {
    decltype(f()) r;
    do {
        errno = 0;
        r = f();
    } while (r == -1 && errno == EINTR);
    return r;
}

// Created files are never executable, set-id or sticky.
constexpr mode_t kCreateMask = 0666;

void fill(const struct stat& s, a_posix_statbuf* r) {
    r->dev = s.st_dev;
    r->ino = s.st_ino;
    r->mode = s.st_mode;
    r->uid = s.st_uid;
    r->gid = s.st_gid;
    r->size = s.st_size;
    r->atime = s.st_atim.tv_sec;
    r->mtime = s.st_mtim.tv_sec;
    r->ctime = s.st_ctim.tv_sec;
}

int sys_close_once(int fd) {
    // Linux releases the descriptor even when close reports EINTR; a retry could close a
    // descriptor another thread has just been given.
    int rc = ::close(fd);
    if (rc == -1 && errno == EINTR) return 0;
    return rc;
}

// Whole-file lock on the open file description: it is not lost when another descriptor of
// the same file is closed, and it conflicts with every other open of the file.
int file_lock(int fd, int type, bool query, bool* conflict) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = static_cast<short>(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int cmd = query ? F_OFD_GETLK : F_OFD_SETLK;
    int rc = retry([&] { return ::fcntl(fd, cmd, &fl); });
    if (rc == -1 && errno == EINVAL) {
        // Kernels without per-file locks: fall back to process record locks.
        memset(&fl, 0, sizeof fl);
        fl.l_type = static_cast<short>(type);
        fl.l_whence = SEEK_SET;
        cmd = query ? F_GETLK : F_SETLK;
        rc = retry([&] { return ::fcntl(fd, cmd, &fl); });
    }
    if (rc == 0 && query && conflict != nullptr) *conflict = fl.l_type != F_UNLCK;
    return rc;
}

constexpr size_t kCopyBlock = 8192;
constexpr size_t kMaxPath = 4096;

// Copies everything from src to dst; -1 with errno on a failed read or write.
int copy_contents(int src, int dst) {
    char block[kCopyBlock];
    for (;;) {
        int32_t n = _posix_read(src, block, sizeof block);
        if (n < 0) return -1;
        if (n == 0) return 0;
        int32_t w = _posix_write(dst, block, static_cast<size_t>(n));
        if (w < 0) return -1;
        if (w != n) {
            errno = ENOSPC;
            return -1;
        }
    }
}

// Creates something under an unused name next to path (create returns -1 with EEXIST when
// the name is taken), for a copy that is renamed into place once complete.
template <typename Create>
int create_sibling_temp(const char* path, char* out, size_t out_size, Create create) {
    const char* slash = strrchr(path, '/');
    size_t dir_len = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long tag = static_cast<unsigned long>(ts.tv_nsec) ^ (counter.fetch_add(1) * 2654435761ul);
        int len = snprintf(out, out_size, "%.*s.kxmove.%d.%lx", static_cast<int>(dir_len), path,
                           static_cast<int>(getpid()), tag);
        if (len < 0 || static_cast<size_t>(len) >= out_size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int rc = retry([&] { return create(out); });
        if (rc >= 0 || errno != EEXIST) return rc;
    }
    errno = EEXIST;
    return -1;
}

// Moves a symbolic link by recreating it: the same target text, not a copy of the file.
// The new link is made under a temporary name and renamed over to, so a failure never
// leaves to missing; an exclusive move creates to directly (symlink refuses an existing to).
int move_symlink(const char* from, const char* to, bool exclusive, const struct stat& st) {
    auto unlink_fn = pick(&PosixIOCalls::unlink_fn, &sys_unlink);
    auto rename_fn = pick(&PosixIOCalls::rename_fn, &sys_rename);
    char target[kMaxPath + 1];
    ssize_t n = ::readlink(from, target, kMaxPath);
    if (n < 0) return -1;
    target[n] = '\0';
    char temp[kMaxPath + 64];
    if (exclusive) {
        if (retry([&] { return ::symlink(target, to); }) == -1) return -1;
        (void)::lchown(to, st.st_uid, st.st_gid);
    } else {
        if (create_sibling_temp(to, temp, sizeof temp,
                                [&](const char* name) { return ::symlink(target, name); }) == -1)
            return -1;
        (void)::lchown(temp, st.st_uid, st.st_gid);
        if (retry([&] { return rename_fn(temp, to, 0); }) == -1) {
            int err = errno;
            (void)unlink_fn(temp);
            errno = err;
            return -1;
        }
    }
    if (retry([&] { return unlink_fn(from); }) == -1) {
        int err = errno;
        (void)unlink_fn(to);
        errno = err;
        return -1;
    }
    return 0;
}

// Moves a regular file by copying it. An exclusive move creates to itself with O_EXCL;
// otherwise the copy goes to a temporary sibling that replaces to only when complete, so a
// failed copy leaves the old to intact.
int move_by_copy(const char* from, const char* to, bool exclusive, const struct stat& st) {
    auto open_fn = pick(&PosixIOCalls::open_fn, &sys_open);
    auto unlink_fn = pick(&PosixIOCalls::unlink_fn, &sys_unlink);
    auto rename_fn = pick(&PosixIOCalls::rename_fn, &sys_rename);
    auto fsync_fn = pick(&PosixIOCalls::fsync_fn, &sys_fsync);

    int src = retry([&] { return open_fn(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0); });
    if (src < 0) return -1;
    char temp[kMaxPath + 64];
    const char* written = to;
    int dst;
    if (exclusive) {
        dst = retry([&] { return open_fn(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    } else {
        dst = create_sibling_temp(to, temp, sizeof temp, [&](const char* name) {
            return open_fn(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        });
        written = temp;
    }
    if (dst < 0) {
        int err = errno;
        sys_close_once(src);
        errno = err;
        return -1;
    }

    int rc = copy_contents(src, dst);
    if (rc == 0) {
        mode_t mode = st.st_mode & 07777;
        // Like a copy that keeps attributes: set-id bits survive only with the owner.
        if (::fchown(dst, st.st_uid, st.st_gid) != 0) mode &= ~(S_ISUID | S_ISGID);
        (void)::fchmod(dst, mode);
        struct timespec times[2] = {st.st_atim, {0, UTIME_NOW}};
        (void)::futimens(dst, times);
        // The source goes away below: its data must be on disk first.
        rc = retry([&] { return fsync_fn(dst); });
    }
    int err = errno;
    sys_close_once(src);
    if (sys_close_once(dst) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    if (rc == 0 && !exclusive) {
        rc = retry([&] { return rename_fn(temp, to, 0); });
        err = errno;
    }
    if (rc != 0) {
        (void)unlink_fn(written);
        errno = err;
        return -1;
    }
    if (retry([&] { return unlink_fn(from); }) == -1) {
        err = errno;
        (void)unlink_fn(to);
        errno = err;
        return -1;
    }
    return 0;
}

bool renameat2_unsupported(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}
bool link_unsupported(int err) {
    return err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == EMLINK;
}

}  // namespace

void posix_io_set_calls(const PosixIOCalls* calls) {
    g_calls.store(calls, std::memory_order_release);
}

extern "C" {

namespace {
// Whether the layer's start set SIGXFSZ aside (its stop puts the default back).
std::atomic<bool> g_ignored_xfsz{false};

// Sets SIGXFSZ to to while it is still from: true when it was.
bool swap_xfsz(void (*from)(int), void (*to)(int)) {
    struct sigaction now;
    if (sigaction(SIGXFSZ, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != from)
        return false;
    struct sigaction next = {};
    next.sa_handler = to;
    sigemptyset(&next.sa_mask);
    return sigaction(SIGXFSZ, &next, nullptr) == 0;
}
}  // namespace

// A write past the process's file-size limit (ulimit -f) then fails with EFBIG and is reported like
// any failed write; the signal's default would end the process without a word, its temporaries left.
// A disposition the program chose itself is kept.
void _posix_io_init(void) {
    if (swap_xfsz(SIG_DFL, SIG_IGN)) g_ignored_xfsz.store(true);
}

void _posix_io_fini(void) {
    if (g_ignored_xfsz.exchange(false)) swap_xfsz(SIG_IGN, SIG_DFL);
}

int _posix_64bit_io_available(void) {
    return 1;
}

int _posix_open(const char* path, int flags, mode_t mode) {
    auto open_fn = pick(&PosixIOCalls::open_fn, &sys_open);
    // Close-on-exec at open time: no window in which a fork elsewhere inherits it.
    return retry([&] { return open_fn(path, flags | O_CLOEXEC, mode & kCreateMask); });
}

int _posix_sopen(const char* path, int flags, int share, mode_t mode) {
    auto open_fn = pick(&PosixIOCalls::open_fn, &sys_open);
    int access = flags & O_ACCMODE;
    bool writing = access == O_WRONLY || access == O_RDWR;
    // Truncating before the lock is held would destroy a file another process has locked.
    bool truncate = writing && (flags & O_TRUNC) != 0;
    if (truncate) flags &= ~O_TRUNC;
    // Close-on-exec: the lock belongs to the open file, so an executed program (a server started
    // later) would otherwise keep the file locked for its whole life.
    int fd = retry([&] { return open_fn(path, flags | O_CLOEXEC, mode & kCreateMask); });
    if (fd < 0) return -1;

    int rc = 0;
    if (writing) {
        rc = file_lock(fd, F_WRLCK, false, nullptr);
    } else if (share == POSIX_SHARE_ALL) {
        return fd;
    } else if (share == POSIX_SHARE_TEST) {
        bool conflict = false;
        rc = file_lock(fd, F_RDLCK, true, &conflict);
        if (rc == 0 && conflict) {
            errno = EAGAIN;
            rc = -1;
        }
    } else {
        rc = file_lock(fd, F_RDLCK, false, nullptr);
    }
    if (rc == 0 && truncate) rc = retry([&] { return ::ftruncate(fd, 0); });
    if (rc != 0) {
        int err = errno == EACCES ? EAGAIN : errno;
        sys_close_once(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int _posix_creat(const char* path, mode_t mode) {
    auto open_fn = pick(&PosixIOCalls::open_fn, &sys_open);
    return retry([&] { return open_fn(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & kCreateMask); });
}

int _posix_close(int fd) {
    errno = 0;
    return sys_close_once(fd);
}

int32_t _posix_read(int fd, void* buf, size_t n) {
    if (n == 0) return 0;
    if (n > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    auto read_fn = pick(&PosixIOCalls::read_fn, &sys_read);
    char* p = static_cast<char*>(buf);
    size_t total = 0;
    while (total < n) {
        ssize_t r = retry([&] { return read_fn(fd, p + total, n - total); });
        if (r < 0) return -1;
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    return static_cast<int32_t>(total);
}

int32_t _posix_write(int fd, const void* buf, size_t n) {
    if (n == 0) return 0;
    if (n > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    auto write_fn = pick(&PosixIOCalls::write_fn, &sys_write);
    const char* p = static_cast<const char*>(buf);
    size_t total = 0;
    while (total < n) {
        ssize_t r = retry([&] { return write_fn(fd, p + total, n - total); });
        if (r < 0) return -1;
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    return static_cast<int32_t>(total);
}

int32_t _posix_pread(int fd, void* buf, size_t n, int64_t offset) {
    if (n == 0) return 0;
    if (n > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    auto pread_fn = pick(&PosixIOCalls::pread_fn, &sys_pread);
    char* p = static_cast<char*>(buf);
    size_t total = 0;
    while (total < n) {
        ssize_t r =
            retry([&] { return pread_fn(fd, p + total, n - total, offset + static_cast<int64_t>(total)); });
        if (r < 0) return -1;
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    return static_cast<int32_t>(total);
}

int32_t _posix_pwrite(int fd, const void* buf, size_t n, int64_t offset) {
    if (n == 0) return 0;
    if (n > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    auto pwrite_fn = pick(&PosixIOCalls::pwrite_fn, &sys_pwrite);
    const char* p = static_cast<const char*>(buf);
    size_t total = 0;
    while (total < n) {
        ssize_t r =
            retry([&] { return pwrite_fn(fd, p + total, n - total, offset + static_cast<int64_t>(total)); });
        if (r < 0) return -1;
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    return static_cast<int32_t>(total);
}

int64_t _posix_lseek(int fd, int64_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}

int64_t _posix_tell(int fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

int64_t _posix_filelength(int fd) {
    off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here == -1) return -1;
    off_t end = ::lseek(fd, 0, SEEK_END);
    int err = errno;
    (void)::lseek(fd, here, SEEK_SET);
    errno = err;
    return end;
}

int _posix_ftruncate(int fd, int64_t length) {
    return retry([&] { return ::ftruncate(fd, length); });
}
int _posix_truncate(const char* path, int64_t length) {
    return retry([&] { return ::truncate(path, length); });
}
int _posix_fsync(int fd) {
    return pick(&PosixIOCalls::fsync_fn, &sys_fsync)(fd);
}
int _posix_fdatasync(int fd) {
    return retry([&] { return ::fdatasync(fd); });
}
int _posix_lockf(int fd, int command, int64_t length) {
    return retry([&] { return ::lockf(fd, command, length); });
}
int _posix_access(const char* path, int mode) {
    return retry([&] { return ::access(path, mode); });
}
int _posix_chmod(const char* path, mode_t mode) {
    return retry([&] { return ::chmod(path, mode); });
}
int _posix_chdir(const char* path) {
    return retry([&] { return ::chdir(path); });
}
int _posix_mkdir(const char* path, mode_t mode) {
    return retry([&] { return ::mkdir(path, mode); });
}
int _posix_rename(const char* from, const char* to) {
    auto rename_fn = pick(&PosixIOCalls::rename_fn, &sys_rename);
    return retry([&] { return rename_fn(from, to, 0); });
}
int _posix_unlink(const char* path) {
    auto unlink_fn = pick(&PosixIOCalls::unlink_fn, &sys_unlink);
    return retry([&] { return unlink_fn(path); });
}
void _posix_utime(const char* path, const struct utimbuf* times) {
    (void)retry([&] { return ::utime(path, times); });
}
mode_t _posix_umask(mode_t mask) {
    return ::umask(mask);
}

int _posix_stat(const char* path, a_posix_statbuf* record) {
    struct stat s;
    if (retry([&] { return ::stat(path, &s); }) == -1) return -1;
    fill(s, record);
    return 0;
}
int _posix_fstat(int fd, a_posix_statbuf* record) {
    struct stat s;
    if (retry([&] { return ::fstat(fd, &s); }) == -1) return -1;
    fill(s, record);
    return 0;
}
int _posix_lstat(const char* path, a_posix_statbuf* record) {
    struct stat s;
    if (retry([&] { return ::lstat(path, &s); }) == -1) return -1;
    fill(s, record);
    return 0;
}

FILE* _posix_fopen(const char* path, const char* mode) {
    if (mode == nullptr || mode[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    // "e" right after the access letter opens close-on-exec; the letters after it are
    // order-free, and anything after a comma is not a flag.
    char with_cloexec[32];
    size_t len = strlen(mode);
    bool inserted = len + 2 <= sizeof with_cloexec;
    if (inserted) {
        with_cloexec[0] = mode[0];
        with_cloexec[1] = 'e';
        memcpy(with_cloexec + 2, mode + 1, len);  // includes the terminator
    }
    FILE* f;
    do {
        errno = 0;
        f = fopen(path, inserted ? with_cloexec : mode);
    } while (f == nullptr && errno == EINTR);
    if (f != nullptr && !inserted) (void)retry([&] { return ::fcntl(fileno(f), F_SETFD, FD_CLOEXEC); });
    return f;
}

namespace {
int cookie_fd(void* cookie) {
    return static_cast<int>(reinterpret_cast<intptr_t>(cookie));
}
ssize_t cookie_read(void* cookie, char* buf, size_t n) {
    if (n > (size_t(1) << 30)) n = size_t(1) << 30;
    return _posix_read(cookie_fd(cookie), buf, n);
}
// The stream takes 0 as a failure (errno stays as the call set it); it never sees a negative count.
ssize_t cookie_write(void* cookie, const char* buf, size_t n) {
    if (n > (size_t(1) << 30)) n = size_t(1) << 30;
    const int32_t w = _posix_write(cookie_fd(cookie), buf, n);
    return w < 0 ? 0 : w;
}
int cookie_seek(void* cookie, off64_t* at, int whence) {
    const int64_t to = _posix_lseek(cookie_fd(cookie), *at, whence);
    if (to < 0) return -1;
    *at = to;
    return 0;
}
int cookie_close(void* cookie) {
    return _posix_close(cookie_fd(cookie));
}
}  // namespace

FILE* _posix_fdopen(int fd, const char* mode) {
    if (fd < 0 || mode == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    const cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
    return fopencookie(reinterpret_cast<void*>(intptr_t(fd)), mode, io);
}

int _posix_fclose(FILE* stream) {
    // fclose releases the stream whatever it reports: calling it again would use freed memory.
    errno = 0;
    int rc = fclose(stream);
    if (rc == EOF && errno == EINTR) return 0;
    return rc;
}

char* _posix_fgets(char* buf, int n, FILE* stream) {
    char* r;
    do {
        errno = 0;
        r = fgets(buf, n, stream);
    } while (r == nullptr && errno == EINTR);
    return r;
}

int _posix_fputs(const char* text, FILE* stream) {
    int r;
    do {
        errno = 0;
        r = fputs(text, stream);
    } while (r == EOF && errno == EINTR);
    return r;
}

int _posix_os_handle(int fd) {
    return fd;
}

int _posix_move(const char* from, const char* to, int exclusive) {
    auto rename_fn = pick(&PosixIOCalls::rename_fn, &sys_rename);
    auto link_fn = pick(&PosixIOCalls::link_fn, &sys_link);
    auto unlink_fn = pick(&PosixIOCalls::unlink_fn, &sys_unlink);

    int rc = retry([&] { return rename_fn(from, to, exclusive ? RENAME_NOREPLACE : 0); });
    if (rc == 0) return 0;
    int err = errno;
    if (exclusive && renameat2_unsupported(err)) {
        // No no-replace rename on this file system: a hard link also fails on an existing
        // target, atomically, and leaves nothing to race against.
        if (retry([&] { return link_fn(from, to); }) == 0) {
            if (retry([&] { return unlink_fn(from); }) == 0) return 0;
            err = errno;
            (void)unlink_fn(to);
            errno = err;
            return -1;
        }
        if (!link_unsupported(errno)) return -1;
    } else if (err != EXDEV) {
        errno = err;
        return -1;
    }

    struct stat st;
    if (retry([&] { return ::lstat(from, &st); }) == -1) return -1;
    if (S_ISLNK(st.st_mode)) return move_symlink(from, to, exclusive != 0, st);
    if (!S_ISREG(st.st_mode)) {
        // Directories and special files cannot be moved by copying (a fifo would block).
        errno = err;
        return -1;
    }
    return move_by_copy(from, to, exclusive != 0, st);
}
}
