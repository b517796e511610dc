// File-system call layer: every file the library opens, reads, writes or inspects goes
// through these calls.
// - An interrupted call (EINTR) is repeated; _posix_read/_posix_write (and the positioned
//   forms) go on after partial transfers until the count is done, end of file or an error.
// - Every descriptor and stream opened here is close-on-exec: no executed program inherits a
//   file, nor the share lock of one.
// - Files created here are never executable: the execute, set-id and sticky bits of a
//   creation mode are dropped.
// - Failure is -1 (null for the stream calls) with errno; nothing writes a message.
// Counts are signed 32-bit: callers keep a transfer below 2^31 bytes (larger ones fail
// with EINVAL).
#pragma once
#include <sys/types.h>
#include <utime.h>

#include <cstdint>
#include <cstdio>

// The layer's own status record; callers rely on its field order.
struct a_posix_statbuf {
    uint64_t dev;
    uint64_t ino;
    uint32_t mode;  // file type and permission bits as the system gives them
    uint32_t uid;
    uint32_t gid;
    int64_t size;
    int64_t atime;  // seconds since 1970
    int64_t mtime;
    int64_t ctime;
};

// Share values of _posix_sopen for read-only opens: share everything (no lock), or only
// test that no other process holds a conflicting lock. Any other value places a read lock.
constexpr int POSIX_SHARE_ALL = 64;
constexpr int POSIX_SHARE_TEST = 48;
constexpr int POSIX_SHARE_LOCK = 16;

extern "C" {
// The layer's start and stop (counted by the tools' start-up). While started, a write past the
// file-size limit fails with EFBIG instead of raising SIGXFSZ, unless the program set that signal's
// disposition itself.
void _posix_io_init(void);
void _posix_io_fini(void);
int _posix_64bit_io_available(void);

int _posix_open(const char* path, int flags, mode_t mode);
// Opens and takes an advisory whole-file lock: a write lock for write access, else as the
// share value says. A conflict with another open of the file fails with EAGAIN. The lock
// belongs to the open file (not the process) and lasts until this descriptor is closed.
int _posix_sopen(const char* path, int flags, int share, mode_t mode);
int _posix_creat(const char* path, mode_t mode);
int _posix_close(int fd);

int32_t _posix_read(int fd, void* buf, size_t n);
int32_t _posix_write(int fd, const void* buf, size_t n);
int32_t _posix_pread(int fd, void* buf, size_t n, int64_t offset);
int32_t _posix_pwrite(int fd, const void* buf, size_t n, int64_t offset);

int64_t _posix_lseek(int fd, int64_t offset, int whence);
int64_t _posix_tell(int fd);
int64_t _posix_filelength(int fd);  // leaves the position where it was
int _posix_ftruncate(int fd, int64_t length);
int _posix_truncate(const char* path, int64_t length);
int _posix_fsync(int fd);
int _posix_fdatasync(int fd);
int _posix_lockf(int fd, int command, int64_t length);

int _posix_access(const char* path, int mode);
int _posix_chmod(const char* path, mode_t mode);
int _posix_chdir(const char* path);
int _posix_mkdir(const char* path, mode_t mode);
int _posix_rename(const char* from, const char* to);
int _posix_unlink(const char* path);
void _posix_utime(const char* path, const struct utimbuf* times);
mode_t _posix_umask(mode_t mask);

// 0 and the record filled, or -1 with the record untouched.
int _posix_stat(const char* path, a_posix_statbuf* record);
int _posix_fstat(int fd, a_posix_statbuf* record);
int _posix_lstat(const char* path, a_posix_statbuf* record);

FILE* _posix_fopen(const char* path, const char* mode);
// A stream over a descriptor of this layer whose reads, writes and seeks are this layer's calls (so
// the test seam reaches them); closing it closes the descriptor. fileno() of it is -1.
FILE* _posix_fdopen(int fd, const char* mode);
int _posix_fclose(FILE* stream);
char* _posix_fgets(char* buf, int n, FILE* stream);
int _posix_fputs(const char* text, FILE* stream);

int _posix_os_handle(int fd);

// Renames from to to, copying across file systems. With exclusive set an existing to is
// never replaced (EEXIST), also not by a race. A cross-device copy is synced before the
// source is deleted; a failed move leaves the source in place.
int _posix_move(const char* from, const char* to, int exclusive);
}

// Test seam: the system calls below the layer, so tests can inject interruptions, short
// transfers, I/O errors and file systems that refuse a call. A null member, or a null
// table, means the system's own call. The table must outlive its use.
struct PosixIOCalls {
    int (*open_fn)(const char* path, int flags, mode_t mode);
    ssize_t (*read_fn)(int fd, void* buf, size_t n);
    ssize_t (*write_fn)(int fd, const void* buf, size_t n);
    ssize_t (*pread_fn)(int fd, void* buf, size_t n, off_t offset);
    ssize_t (*pwrite_fn)(int fd, const void* buf, size_t n, off_t offset);
    int (*rename_fn)(const char* from, const char* to, unsigned flags);  // renameat2 flags
    int (*link_fn)(const char* from, const char* to);                    // does not follow links
    int (*unlink_fn)(const char* path);
    int (*fsync_fn)(int fd);
};
void posix_io_set_calls(const PosixIOCalls* calls);
