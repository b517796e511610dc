/*
 * Exercises the file call layer against real files and pipes, against a second process, and
 * through fake system calls put in with posix_io_set_calls. Plain tests compare the layer's
 * results with what raw system calls show. Transfer tests use g_chunky, whose fake calls deliver a
 * few bytes at a time, and move tests use g_faults, whose switches make chosen calls fail and so
 * force the layer onto its other routes. The call table and both globals are process-wide, so a
 * test sets them before it calls the layer, and CallsGuard or the fixture's TearDown puts the
 * system's own calls back. Lock tests fork, because a lock has to be seen from another process.
 */
#include "utils/os/posix_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- helpers ----

struct ScratchDir {
    // Stays empty when mkdtemp fails, and the destructor then removes nothing.
    std::string path;
    // A null base means TMPDIR, or /tmp when that is unset; the move tests pass a base to get a
    // directory on another file system.
    explicit ScratchDir(const char* base = nullptr) {
        std::string tmpl = std::string(base ? base : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp")) +
                           "/posix_io_test.XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
        // copy of the template.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    }
    ~ScratchDir() {
        if (!path.empty()) {
            // With an error_code a failed removal is reported in ec; the other overload would
            // throw out of a destructor.
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Uses the system calls directly, so fault tables installed for the layer neither disturb the
// set-up nor have their counters used up by it. A failed ASSERT returns from this helper only; the
// calling test goes on with the failure recorded.
void write_file(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// Returns a marker text for a file that cannot be opened, so a missing file and an empty one
// compare differently. It also reads past the layer, and an advisory lock does not stop it.
std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// lstat looks at the name itself, so a dangling link counts as existing; stat would report it as
// missing.
bool exists_no_follow(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs fn in a forked child; its result comes back as the exit code (-1 when it died).
int in_child(const std::function<int()>& fn) {
    // The child leaves through _exit so that it does not run the parent's exit handlers or flush
    // its copied stdio buffers. An exit status carries 8 bits, hence the mask: results must lie in
    // 0 to 255 to arrive unchanged.
    pid_t pid = fork();
    if (pid == 0) _exit(fn() & 0xff);
    int status = 0;
    // A failed fork, a failed wait and a child killed by a signal all give -1, which no exit code
    // can equal.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// 0 when the child could open the file with the share mode, else its errno.
int child_sopen(const std::string& path, int flags, int share) {
    // The open happens after the fork, so the child has its own open file and competes for the
    // lock, even though it also inherited the parent's descriptors.
    return in_child([&] {
        int fd = _posix_sopen(path.c_str(), flags, share, 0644);
        if (fd < 0) return errno;
        _posix_close(fd);
        return 0;
    });
}

// A second process that holds something on a file until released.
class ChildHolder {
  public:
    // hold returns 0 when the child holds what it should; it keeps it until release().
    explicit ChildHolder(const std::function<int()>& hold) {
        // ready carries one result byte from child to parent. go carries no data: the child waits
        // on it until the parent closes the write end.
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        // The child must close its own copy of go[1]. As long as one write end is open anywhere,
        // its read on go[0] sees no end of file and release() would wait forever.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            // What hold() opened is left open on purpose; the child's exit is what gives it up.
            char r = static_cast<char>(hold());
            (void)!::write(ready[1], &r, 1);
            char c;
            (void)!::read(go[0], &c, 1);  // returns when the parent releases
            // Process exit closes the held descriptors and with them drops the locks.
            _exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        // Starts at 1, and held_ changes only when a byte arrives, so a child that dies early or a
        // failed fork leaves held_ false.
        char r = 1;
        if (::read(ready[0], &r, 1) == 1) held_ = r == 0;
        ::close(ready[0]);
    }
    ~ChildHolder() { release(); }
    bool held() const { return held_; }
    // The pipe is closed before the wait, since the child exits only after that; the other order
    // would deadlock. Both members go back to -1, so the destructor can call this again after an
    // explicit release. On return the child is gone and its locks with it.
    void release() {
        if (go_ >= 0) ::close(go_);
        go_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

// Installs a call table for the lifetime of a scope.
struct CallsGuard {
    // Declare the guard after its table: locals are destroyed in reverse order, so the table is
    // uninstalled while it still exists. The destructor installs null, not the table that was
    // there before, so guards do not nest.
    explicit CallsGuard(const PosixIOCalls* calls) { posix_io_set_calls(calls); }
    ~CallsGuard() { posix_io_set_calls(nullptr); }
};

// ---- status record ----

TEST(PosixStat, RecordLayoutIsTheContract) {
    EXPECT_EQ(offsetof(a_posix_statbuf, dev), 0u);
    EXPECT_EQ(offsetof(a_posix_statbuf, ino), 8u);
    EXPECT_EQ(offsetof(a_posix_statbuf, mode), 16u);
    EXPECT_EQ(offsetof(a_posix_statbuf, uid), 20u);
    EXPECT_EQ(offsetof(a_posix_statbuf, gid), 24u);
    // gid ends at byte 28, and the 64-bit size is aligned to 8, so four bytes of padding put it at
    // 32.
    EXPECT_EQ(offsetof(a_posix_statbuf, size), 32u);
    EXPECT_EQ(offsetof(a_posix_statbuf, atime), 40u);
    EXPECT_EQ(offsetof(a_posix_statbuf, mtime), 48u);
    EXPECT_EQ(offsetof(a_posix_statbuf, ctime), 56u);
}

// One file is inspected by path, through a link and by descriptor, and all three records must
// match the system's own stat.
TEST(PosixStat, FieldsFollowLinksOrNotAndFailureLeavesRecord) {
    ScratchDir dir;
    std::string file = dir / "data", link = dir / "link";
    write_file(file, std::string(1234, 'x'));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Access and modification time get different values, so a mix-up of the two fields would show.
    struct utimbuf times = {1000000000, 1500000000};
    _posix_utime(file.c_str(), &times);
    ASSERT_EQ(::symlink("data", link.c_str()), 0);
    // Read after chmod and _posix_utime, because both of them move the change time that check_file
    // compares.
    struct stat sys;
    ASSERT_EQ(::stat(file.c_str(), &sys), 0);

    auto check_file = [&](const a_posix_statbuf& r, const char* how) {
        EXPECT_EQ(r.dev, sys.st_dev) << how;
        EXPECT_EQ(r.ino, sys.st_ino) << how;
        EXPECT_EQ(r.mode, S_IFREG | 0640u) << how;
        EXPECT_EQ(r.uid, getuid()) << how;
        EXPECT_EQ(r.gid, getgid()) << how;
        EXPECT_EQ(r.size, 1234) << how;
        EXPECT_EQ(r.atime, 1000000000) << how;
        EXPECT_EQ(r.mtime, 1500000000) << how;
        EXPECT_EQ(r.ctime, sys.st_ctim.tv_sec) << how;
    };
    a_posix_statbuf r;
    ASSERT_EQ(_posix_stat(file.c_str(), &r), 0);
    check_file(r, "stat");
    ASSERT_EQ(_posix_stat(link.c_str(), &r), 0);
    check_file(r, "stat follows the link");
    int fd = _posix_open(file.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(_posix_fstat(fd, &r), 0);
    check_file(r, "fstat");
    _posix_close(fd);

    // From here on the link itself is inspected: its size is the length of the text "data", 4, and
    // not the 1234 bytes behind it.
    ASSERT_EQ(_posix_lstat(link.c_str(), &r), 0);
    EXPECT_TRUE(S_ISLNK(r.mode));
    EXPECT_EQ(r.size, 4) << "a link's size is its target text";

    a_posix_statbuf untouched;
    // Fills the record with a recognisable pattern. The three failing calls below share probe, and
    // one memcmp at the end shows whether one of them wrote to it.
    memset(&untouched, 0xAB, sizeof untouched);
    a_posix_statbuf probe = untouched;
    EXPECT_EQ(_posix_stat((dir / "missing").c_str(), &probe), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_posix_lstat((dir / "missing").c_str(), &probe), -1);
    EXPECT_EQ(_posix_fstat(-1, &probe), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(memcmp(&probe, &untouched, sizeof probe), 0);
}

// ---- descriptors ----

TEST(PosixOpen, EveryDescriptorIsCloseOnExec) {
    ScratchDir dir;
    std::string file = dir / "f";
    write_file(file, "abc");
    struct Case {
        const char* name;
        std::function<int()> open;
        bool cloexec;
    } cases[] = {
        {"open", [&] { return _posix_open(file.c_str(), O_RDONLY, 0); }, true},
        {"open for writing", [&] { return _posix_open(file.c_str(), O_RDWR | O_APPEND, 0); }, true},
        {"sopen", [&] { return _posix_sopen(file.c_str(), O_RDONLY, POSIX_SHARE_ALL, 0); }, true},
        {"sopen locked", [&] { return _posix_sopen(file.c_str(), O_RDWR, 0, 0); }, true},
        {"creat", [&] { return _posix_creat((dir / "c").c_str(), 0644); }, true},
    };
    for (auto& c : cases) {
        int fd = c.open();
        ASSERT_GE(fd, 0) << c.name;
        // Reads the flag from the descriptor itself, so no program has to be started; the next
        // test checks the effect with a real one.
        int fdflags = fcntl(fd, F_GETFD);
        EXPECT_EQ((fdflags & FD_CLOEXEC) != 0, c.cloexec) << c.name;
        _posix_close(fd);
    }
    for (const char* mode : {"r", "r+b", "a+", "wbx"}) {
        // An x in the mode demands that the file does not exist yet, so this mode gets a fresh
        // name while the others reuse the existing file.
        std::string target = strchr(mode, 'x') ? dir / "new" : file;
        FILE* f = _posix_fopen(target.c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << "fopen " << mode;
        _posix_fclose(f);
    }
}

// A lock tied to the open file lasts while a copy of the descriptor is open in some process. If
// the started program had kept its copy, closing ours would not end the lock and the second open
// would fail with EAGAIN.
TEST(PosixOpen, AProgramStartedLaterDoesNotKeepTheShareLock) {
    ScratchDir dir;
    std::string file = dir / "db";
    write_file(file, "abc");
    int fd = _posix_sopen(file.c_str(), O_RDWR, 0, 0);
    ASSERT_GE(fd, 0);
    // posix_spawn returns once the program runs, its inherited descriptors already settled.
    pid_t child = -1;
    // posix_spawn takes its arguments as non-const char pointers, hence the arrays. The program
    // must still be running at the second open, or its exit would hide an inherited lock.
    char sleep_path[] = "/bin/sleep", seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    _posix_close(fd);
    int again = _posix_sopen(file.c_str(), O_RDWR, 0, 0);
    // Saved here because kill and waitpid may change errno before the message uses it.
    int err = errno;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_GE(again, 0) << "still locked by the started program: " << strerror(err);
    if (again >= 0) _posix_close(again);
}

TEST(PosixOpen, CreatedFilesAreNeverExecutable) {
    ScratchDir dir;
    // With a mask of 0 the system removes no permission bits itself, so the bits missing from the
    // new files were dropped by the layer.
    mode_t old = _posix_umask(0);
    struct Case {
        const char* name;
        std::function<int(const char*)> create;
    } cases[] = {
        {"open", [](const char* p) { return _posix_open(p, O_WRONLY | O_CREAT | O_EXCL, 0777); }},
        {"open set-id", [](const char* p) { return _posix_open(p, O_WRONLY | O_CREAT, 07777); }},
        {"sopen", [](const char* p) { return _posix_sopen(p, O_RDWR | O_CREAT, POSIX_SHARE_ALL, 0777); }},
        {"creat", [](const char* p) { return _posix_creat(p, 0775); }},
    };
    for (auto& c : cases) {
        std::string path = dir / c.name;
        int fd = c.create(path.c_str());
        ASSERT_GE(fd, 0) << c.name;
        _posix_close(fd);
        a_posix_statbuf st;
        ASSERT_EQ(_posix_stat(path.c_str(), &st), 0);
        // Dropping the execute, set-id and sticky bits leaves 0666 of both 0777 and 07777, and
        // 0664 of 0775.
        EXPECT_EQ(st.mode & 07777, c.name == std::string("creat") ? 0664u : 0666u) << c.name;
    }
    _posix_umask(old);
}

// The steps build on each other: the position and content left by one call are the starting point
// of the next.
TEST(PosixIO, ReadWriteEndOfFileAndPositions) {
    ScratchDir dir;
    std::string file = dir / "rw";
    int fd = _posix_open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_posix_write(fd, "hello", 5), 5);
    EXPECT_EQ(_posix_write(fd, "", 0), 0);
    // A positioned write leaves the file position alone: the content becomes "HEllo" while the
    // position stays 5, after the first write.
    EXPECT_EQ(_posix_pwrite(fd, "HE", 2, 0), 2);
    EXPECT_EQ(_posix_tell(fd), 5);
    EXPECT_EQ(_posix_lseek(fd, 1, SEEK_SET), 1);
    EXPECT_EQ(_posix_filelength(fd), 5);
    EXPECT_EQ(_posix_tell(fd), 1) << "filelength leaves the position where it was";

    char buf[16] = {};
    // From position 1 of the five bytes four are left, so a request for 10 yields "Ello".
    EXPECT_EQ(_posix_read(fd, buf, 10), 4) << "end of file gives the partial count";
    EXPECT_EQ(std::string(buf, 4), "Ello");
    EXPECT_EQ(_posix_read(fd, buf, 10), 0) << "and then 0";
    EXPECT_EQ(_posix_pread(fd, buf, 10, 3), 2);
    EXPECT_EQ(std::string(buf, 2), "lo");
    // Offset 99 lies past the end, which counts as end of file and not as an error.
    EXPECT_EQ(_posix_pread(fd, buf, 4, 99), 0);
    EXPECT_EQ(_posix_ftruncate(fd, 2), 0);
    EXPECT_EQ(_posix_filelength(fd), 2);
    EXPECT_EQ(_posix_fsync(fd), 0);
    EXPECT_EQ(_posix_fdatasync(fd), 0);
    // The count is 2147483648, one more than an int32_t result can hold, so it has to be refused
    // before a transfer into the 16-byte buffer starts.
    EXPECT_EQ(_posix_read(fd, buf, size_t{1} << 31), -1) << "counts are 32-bit";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_posix_close(fd), 0);
    EXPECT_EQ(_posix_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    // The file held two bytes, so this truncate extends it and the five new bytes read as zero.
    // The expected string gives its length explicitly, as the literal alone would end at the first
    // zero byte.
    EXPECT_EQ(_posix_truncate(file.c_str(), 7), 0);
    EXPECT_EQ(read_file(file), std::string("HE\0\0\0\0\0", 7));

    // A pipe has no file position, so asking for its length fails the way a seek does.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(_posix_filelength(p[0]), -1);
    EXPECT_EQ(errno, ESPIPE);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(PosixIO, StreamCalls) {
    ScratchDir dir;
    std::string file = dir / "lines";
    FILE* f = _posix_fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(_posix_fputs("one\ntwo\n", f), 0);
    EXPECT_EQ(_posix_fclose(f), 0);
    f = _posix_fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Room for seven characters and the terminator. Both lines have four characters, so fgets
    // stops at the newline and not at the end of the buffer.
    char line[8];
    ASSERT_NE(_posix_fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "one\n");
    ASSERT_NE(_posix_fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "two\n");
    EXPECT_EQ(_posix_fgets(line, sizeof line, f), nullptr);
    _posix_fclose(f);
    EXPECT_EQ(_posix_fopen((dir / "none/x").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Only the null result is checked for an empty mode, not errno.
    EXPECT_EQ(_posix_fopen(file.c_str(), ""), nullptr);
}

// ---- interrupted and partial transfers ----

// A file of text that the fake calls hand out at most 3 bytes at a time, failing with
// EINTR before every transfer.
struct Chunky {
    // The fake file's content: what chunky_read and chunky_pread hand out, and what the write
    // calls build up.
    std::string data;
    // Moved by chunky_read only; the positioned calls work from the offset they are given.
    size_t pos = 0;
    // Flips with each call, so a transfer that goes through is followed by an interruption.
    bool interrupt_next = true;
    // Counts interrupted calls too, so 0 means the layer made no system call at all.
    int calls = 0;
    // Counted down by chunky_read and chunky_write: 2 lets two transfers pass and fails the third,
    // and -1 means no failure.
    int fail_after = -1;  // transfers allowed before an I/O error
    // The offset of each positioned call that was not interrupted, in order, showing where the
    // layer resumed.
    std::vector<int64_t> offsets;
} g_chunky;

// Assigning the result to g_chunky also resets position, counters and offsets, so steps within one
// test do not affect each other.
Chunky chunky(const char* data) {
    Chunky c;
    c.data = data;
    return c;
}

// Returns true when the caller must fail with the EINTR set here. From a fresh state call 1 fails,
// call 2 goes through, call 3 fails and so on, so a layer that retried only once per request would
// still be caught.
bool chunky_interrupt() {
    ++g_chunky.calls;
    if (g_chunky.interrupt_next) {
        g_chunky.interrupt_next = false;
        errno = EINTR;
        return true;
    }
    g_chunky.interrupt_next = true;
    return false;
}
ssize_t chunky_read(int, void* buf, size_t n) {
    if (chunky_interrupt()) return -1;
    // Tested after the interruption, so interrupted calls do not use up the allowance.
    if (g_chunky.fail_after == 0) {
        errno = EIO;
        return -1;
    }
    if (g_chunky.fail_after > 0) --g_chunky.fail_after;
    // The smallest of the request, 3 and what is left. Ten bytes come out as 3, 3, 3 and 1; after
    // that the result is 0, which is end of file.
    size_t k = std::min({n, size_t{3}, g_chunky.data.size() - g_chunky.pos});
    memcpy(buf, g_chunky.data.data() + g_chunky.pos, k);
    g_chunky.pos += k;
    return static_cast<ssize_t>(k);
}
// Accepts at most 3 bytes and appends them. A call without allowance fails with ENOSPC and takes
// nothing, but what earlier calls accepted stays in data.
ssize_t chunky_write(int, const void* buf, size_t n) {
    if (chunky_interrupt()) return -1;
    if (g_chunky.fail_after == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (g_chunky.fail_after > 0) --g_chunky.fail_after;
    size_t k = std::min(n, size_t{3});
    g_chunky.data.append(static_cast<const char*>(buf), k);
    return static_cast<ssize_t>(k);
}
ssize_t chunky_pread(int, void* buf, size_t n, off_t offset) {
    if (chunky_interrupt()) return -1;
    g_chunky.offsets.push_back(offset);
    // Clamping the offset to the data size keeps the unsigned subtraction on the next line from
    // wrapping; an offset past the end then gives 0 bytes.
    size_t at = std::min(static_cast<size_t>(offset), g_chunky.data.size());
    size_t k = std::min({n, size_t{3}, g_chunky.data.size() - at});
    memcpy(buf, g_chunky.data.data() + at, k);
    return static_cast<ssize_t>(k);
}
ssize_t chunky_pwrite(int, const void* buf, size_t n, off_t offset) {
    if (chunky_interrupt()) return -1;
    g_chunky.offsets.push_back(offset);
    size_t k = std::min(n, size_t{3});
    size_t at = static_cast<size_t>(offset);
    // A write beyond the end fills the gap with dots, which makes a wrong offset visible. Three
    // bytes at offset 2 of empty data first give five dots, then "..wxy".
    if (g_chunky.data.size() < at + k) g_chunky.data.resize(at + k, '.');
    g_chunky.data.replace(at, k, static_cast<const char*>(buf), k);
    return static_cast<ssize_t>(k);
}

TEST(PosixIO, InterruptedAndPartialTransfersContinue) {
    PosixIOCalls calls{};
    calls.read_fn = chunky_read;
    calls.write_fn = chunky_write;
    calls.pread_fn = chunky_pread;
    calls.pwrite_fn = chunky_pwrite;
    CallsGuard guard(&calls);
    char buf[32];

    g_chunky = chunky("abcdefghij");
    // Nothing may be called for a zero count, since a fake call would show up in the counter.
    EXPECT_EQ(_posix_read(0, buf, 0), 0);
    EXPECT_EQ(g_chunky.calls, 0) << "no call for a count of 0";
    // Eight bytes need transfers of 3, 3 and 2, each after one interruption.
    EXPECT_EQ(_posix_read(0, buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(_posix_read(0, buf, 8), 2) << "end of file stops the loop";
    EXPECT_EQ(std::string(buf, 2), "ij");
    EXPECT_EQ(_posix_read(0, buf, 8), 0);

    g_chunky = chunky("abcdefghij");
    // Two transfers deliver 6 of the 10 bytes and the third fails. The caller gets -1 and is not
    // told of the 6 bytes.
    g_chunky.fail_after = 2;
    EXPECT_EQ(_posix_read(0, buf, 10), -1) << "an error after a partial read is an error";
    EXPECT_EQ(errno, EIO);

    g_chunky = Chunky{};
    EXPECT_EQ(_posix_write(1, "0123456789", 10), 10);
    EXPECT_EQ(g_chunky.data, "0123456789");
    g_chunky = Chunky{};
    g_chunky.fail_after = 1;
    EXPECT_EQ(_posix_write(1, "0123456789", 10), -1);
    EXPECT_EQ(errno, ENOSPC);

    g_chunky = chunky("0123456789abcdef");
    // Seven bytes from offset 4 arrive as 3 at 4, 3 at 7 and 1 at 10. An interrupted call must not
    // advance the offset, or the recorded list would differ.
    EXPECT_EQ(_posix_pread(0, buf, 7, 4), 7);
    EXPECT_EQ(std::string(buf, 7), "456789a");
    EXPECT_EQ(g_chunky.offsets, (std::vector<int64_t>{4, 7, 10}))
        << "each transfer continues where the last stopped";

    g_chunky = Chunky{};
    g_chunky.data = "";
    // Writes "wxy" at 2 and then "z" at 5; the two dots are the gap before the first offset.
    EXPECT_EQ(_posix_pwrite(1, "wxyz", 4, 2), 4);
    EXPECT_EQ(g_chunky.data, "..wxyz");
    EXPECT_EQ(g_chunky.offsets, (std::vector<int64_t>{2, 5}));
}

std::atomic<int> g_signals{0};
// Raised on the reading thread and polled by the writer thread, which stops signalling once it is
// above 0; hence atomic.
std::atomic<int> g_interrupted_reads{0};
void count_signal(int) {
    g_signals.fetch_add(1);
}
// Does the real read and only notes interruptions, passing result and errno on so that the layer
// still sees EINTR.
ssize_t observed_read(int fd, void* buf, size_t n) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) g_interrupted_reads.fetch_add(1);
    return r;
}

TEST(PosixIO, SignalDuringBlockingReadIsRetried) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal;
    sa.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    PosixIOCalls calls{};
    calls.read_fn = observed_read;
    CallsGuard guard(&calls);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    g_interrupted_reads = 0;
    // The signal must go to the thread that blocks in read. One sent to the process could be
    // handled by the writer thread and interrupt nothing.
    pthread_t reader = pthread_self();
    // Four bytes go first, so that the reader is left waiting for six more when a signal hits. The
    // last six are sent after an interruption was seen, or after 20000 tries, so the reader does
    // not hang if none occurs.
    std::thread writer([&] {
        (void)!::write(p[1], "0123", 4);
        // Signal until one lands while the reader waits for the rest.
        for (int i = 0; i < 20000 && g_interrupted_reads.load() == 0; ++i) {
            // A signal that arrives while the reader is not blocked just runs the handler, which
            // is why one signal would not be enough.
            pthread_kill(reader, SIGUSR1);
            usleep(500);
        }
        (void)!::write(p[1], "456789", 6);
    });
    char buf[16] = {};
    int32_t n = _posix_read(p[0], buf, 10);
    // Joined before the old disposition returns: a late SIGUSR1 under the default action would end
    // the process.
    writer.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_GT(g_interrupted_reads.load(), 0) << "the read was really interrupted";
    ::close(p[0]);
    ::close(p[1]);
}

// ---- share modes against a second process ----

constexpr int kLock = POSIX_SHARE_LOCK;

// This process holds the file and a forked child tries to open it. Each row names the holder's
// flags and share value first, then the child's.
TEST(PosixShare, SecondProcessIsRefusedOrAllowed) {
    ScratchDir dir;
    std::string file = dir / "shared";
    write_file(file, "content");
    struct Case {
        const char* name;
        int holder_flags, holder_share;
        int flags, share;
        int expected;  // 0 opened, else errno
    } cases[] = {
        {"write lock vs read sharing all", O_RDWR, kLock, O_RDONLY, POSIX_SHARE_ALL, 0},
        {"write lock vs lock test", O_RDWR, kLock, O_RDONLY, POSIX_SHARE_TEST, EAGAIN},
        {"write lock vs read lock", O_RDWR, kLock, O_RDONLY, kLock, EAGAIN},
        {"write lock vs read, share 0", O_RDWR, kLock, O_RDONLY, 0, EAGAIN},
        {"write lock vs writer sharing all", O_RDWR, kLock, O_WRONLY, POSIX_SHARE_ALL, EAGAIN},
        {"write lock vs read-write", O_RDWR, kLock, O_RDWR, POSIX_SHARE_TEST, EAGAIN},
        {"writer sharing all still locks", O_WRONLY, POSIX_SHARE_ALL, O_RDONLY, kLock, EAGAIN},
        {"read lock vs read lock", O_RDONLY, kLock, O_RDONLY, kLock, 0},
        {"read lock vs lock test", O_RDONLY, kLock, O_RDONLY, POSIX_SHARE_TEST, 0},
        {"read lock vs writer", O_RDONLY, kLock, O_RDWR, POSIX_SHARE_ALL, EAGAIN},
        {"read lock vs write-only", O_RDONLY, kLock, O_WRONLY, kLock, EAGAIN},
        {"no lock when sharing all", O_RDONLY, POSIX_SHARE_ALL, O_RDWR, kLock, 0},
        {"a lock test holds nothing", O_RDONLY, POSIX_SHARE_TEST, O_RDWR, kLock, 0},
    };
    for (auto& c : cases) {
        int fd = _posix_sopen(file.c_str(), c.holder_flags, c.holder_share, 0644);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(child_sopen(file, c.flags, c.share), c.expected) << c.name;
        _posix_close(fd);
        // The same open must succeed once the holder is closed, which shows that a refusal came
        // from the lock and not from the flags or permissions.
        EXPECT_EQ(child_sopen(file, c.flags, c.share), 0) << c.name << ": the lock ends with its descriptor";
    }
}

TEST(PosixShare, LocksHeldByAnotherProcess) {
    ScratchDir dir;
    std::string file = dir / "held";
    write_file(file, "precious");
    const char* path = file.c_str();
    {
        // The roles are swapped here: the child holds and this process is refused. At the end of
        // the block the destructor waits for the child's exit, so the lock is gone before the file
        // is opened again below.
        ChildHolder child([&] { return _posix_sopen(path, O_RDWR, kLock, 0) >= 0 ? 0 : 1; });
        ASSERT_TRUE(child.held());
        struct Case {
            int flags, share, expected;
        } cases[] = {{O_RDONLY, POSIX_SHARE_ALL, 0},
                     {O_RDONLY, POSIX_SHARE_TEST, EAGAIN},
                     {O_RDONLY, kLock, EAGAIN},
                     {O_RDWR, POSIX_SHARE_ALL, EAGAIN}};
        for (auto& c : cases) {
            int fd = _posix_sopen(path, c.flags, c.share, 0);
            // errno is taken before _posix_close can change it.
            int got = fd >= 0 ? 0 : errno;
            if (fd >= 0) _posix_close(fd);
            EXPECT_EQ(got, c.expected) << c.flags << "/" << c.share;
        }
        // Truncation waits for the lock: a refused open must not have emptied the file.
        EXPECT_EQ(_posix_sopen(path, O_WRONLY | O_TRUNC, kLock, 0), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(read_file(file), "precious");
    }
    // With the holder gone the same open succeeds and empties the file, so O_TRUNC is delayed
    // until the lock is held, not lost.
    int fd = _posix_sopen(path, O_WRONLY | O_TRUNC, kLock, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_posix_filelength(fd), 0) << "truncated once the lock is ours";
    _posix_close(fd);

    // Another program's classic record lock is respected too.
    write_file(file, "x");
    ChildHolder classic([&] {
        int cfd = ::open(path, O_RDWR);
        // Zero start and length with SEEK_SET cover the whole file, however far it grows. This
        // kind of lock belongs to the process, so it lasts while the child lives and keeps cfd
        // open.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        return cfd >= 0 && fcntl(cfd, F_SETLK, &fl) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(classic.held());
    EXPECT_EQ(_posix_sopen(path, O_RDONLY, POSIX_SHARE_TEST, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(_posix_sopen(path, O_RDWR, kLock, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(PosixShare, LockSurvivesClosingAnotherDescriptorOfTheFile) {
    ScratchDir dir;
    std::string file = dir / "survive";
    write_file(file, "data");
    int locked = _posix_sopen(file.c_str(), O_RDWR, kLock, 0);
    ASSERT_GE(locked, 0);
    // Classic record locks vanish as soon as their process closes any descriptor of the file.
    // Opening and closing the file twice more, once as a descriptor and once as a stream, shows
    // that the layer's lock does not behave so.
    int other = _posix_open(file.c_str(), O_RDONLY, 0);
    ASSERT_GE(other, 0);
    _posix_close(other);
    FILE* f = _posix_fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    _posix_fclose(f);
    EXPECT_EQ(child_sopen(file, O_RDONLY, kLock), EAGAIN) << "closing other descriptors kept the lock";
    // The lock belongs to the open file: a second locking open in this process conflicts too.
    EXPECT_EQ(_posix_sopen(file.c_str(), O_RDWR, kLock, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    _posix_close(locked);
    EXPECT_EQ(child_sopen(file, O_RDONLY, kLock), 0);
}

// ---- moves ----

// Fault switches for the call table used by the move tests.
struct MoveFaults {
    // Matched as a plain text prefix, so it is set with a trailing slash to keep to one directory.
    std::string refuse_rename_from;  // renames of paths under this prefix fail with EXDEV
    bool no_noreplace = false;       // the file system refuses no-replace renames (EINVAL)
    bool no_link = false;            // and hard links (EPERM)
    int write_ok_calls = -1;         // writes that succeed before ENOSPC (-1: all)
    std::string refuse_unlink;       // this path cannot be deleted (EACCES)
} g_faults;

// The check for an empty prefix is needed: strncmp over 0 characters reports equality, and a
// switch that is off would match every path.
bool under(const char* path, const std::string& prefix) {
    return !prefix.empty() && strncmp(path, prefix.c_str(), prefix.size()) == 0;
}
// Only the source path decides about EXDEV, so a rename that starts in the target directory still
// works. Plain renames, with flags 0, also pass when no_noreplace is set.
int fault_rename(const char* from, const char* to, unsigned flags) {
    if (under(from, g_faults.refuse_rename_from)) {
        errno = EXDEV;
        return -1;
    }
    if (flags != 0 && g_faults.no_noreplace) {
        errno = EINVAL;
        return -1;
    }
    return flags ? ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) : ::rename(from, to);
}
int fault_link(const char* from, const char* to) {
    if (g_faults.no_link) {
        errno = EPERM;
        return -1;
    }
    // Flag 0 makes a hard link to a symbolic link itself and not to its target, as the table's
    // link member requires.
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
// Counts calls, not bytes: with write_ok_calls at 1 the first write succeeds whatever its size and
// the second fails.
ssize_t fault_write(int fd, const void* buf, size_t n) {
    if (g_faults.write_ok_calls == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (g_faults.write_ok_calls > 0) --g_faults.write_ok_calls;
    return ::write(fd, buf, n);
}
// Compares the whole path, so the layer can still delete other files, such as a target it has to
// take back.
int fault_unlink(const char* path) {
    if (g_faults.refuse_unlink == path) {
        errno = EACCES;
        return -1;
    }
    return ::unlink(path);
}

// Where a move goes and which way it has to take.
struct MoveRoute {
    // Also the key by which use() picks the faults, so a changed name must be changed there too.
    std::string name;
    std::string src_dir, dst_dir;
    bool cross_device;  // moved by copying
};

class PosixMove : public ::testing::Test {
  protected:
    // Starts each test with all faults off. Table members not set here stay null and mean the
    // system's own calls.
    void SetUp() override {
        g_faults = MoveFaults{};
        calls_.rename_fn = fault_rename;
        calls_.link_fn = fault_link;
        calls_.write_fn = fault_write;
        calls_.unlink_fn = fault_unlink;
        posix_io_set_calls(&calls_);
        fs::create_directory(home_ / "src");
        fs::create_directory(home_ / "dst");
        // A second file system when the machine has one; /dev/shm is usually tmpfs.
        for (const char* base : {"/dev/shm", "/run", "/var/tmp"}) {
            // Different device numbers show that a candidate really is another file system.
            // Otherwise reset() removes its directory and the next one is tried; if none fits,
            // other_ stays null and that route is left out.
            other_ = std::make_unique<ScratchDir>(base);
            struct stat a, b;
            if (!other_->path.empty() && ::stat(other_->path.c_str(), &a) == 0 &&
                ::stat(home_.path.c_str(), &b) == 0 && a.st_dev != b.st_dev)
                break;
            other_.reset();
        }
    }
    void TearDown() override {
        // The table is a member of the fixture, so it is uninstalled here, before the fixture is
        // destroyed.
        posix_io_set_calls(nullptr);
        g_faults = MoveFaults{};
    }

    // Every route a move can take; switches faults on for the forced ones.
    std::vector<MoveRoute> routes() {
        std::vector<MoveRoute> r = {
            {"rename", home_ / "src", home_ / "dst", false},
            {"hard link", home_ / "src", home_ / "dst", false},
            {"copy, no link", home_ / "src", home_ / "dst", false},
            {"forced cross-device", home_ / "src", home_ / "dst", true},
        };
        if (other_) r.push_back({"other file system", home_ / "src", other_->path, true});
        return r;
    }
    // Clears all faults before setting the route's own, so a test that wants further faults must
    // set them after this call. "hard link" refuses only the no-replace rename; "copy, no link"
    // refuses the link as well, which leaves copying.
    void use(const MoveRoute& r) {
        g_faults = MoveFaults{};
        g_faults.no_noreplace = r.name == "hard link" || r.name == "copy, no link";
        g_faults.no_link = r.name == "copy, no link";
        if (r.name == "forced cross-device") g_faults.refuse_rename_from = r.src_dir + "/";
    }
    // Counts names that begin with .kxmove; the tests expect none in the target directory, whether
    // the move succeeded or failed. rfind with position 0 looks only at the start of the name, so
    // it works as a prefix test.
    static size_t leftovers(const std::string& dir) {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(dir))
            n += e.path().filename().string().rfind(".kxmove", 0) == 0;
        return n;
    }

    PosixIOCalls calls_{};
    ScratchDir home_;
    std::unique_ptr<ScratchDir> other_;
};

TEST_F(PosixMove, EveryRouteMovesAndExclusiveNeverReplaces) {
    struct Case {
        const char* name;
        bool target_exists;
        int exclusive;
        int expected_errno;  // 0: the move succeeds
    } cases[] = {
        {"to a new name", false, 0, 0},
        {"to a new name, exclusive", false, 1, 0},
        {"replacing", true, 0, 0},
        {"exclusive onto an existing file", true, 1, EEXIST},
    };
    for (auto& route : routes()) {
        for (auto& c : cases) {
            use(route);
            std::string from = route.src_dir + "/from", to = route.dst_dir + "/to";
            // The previous case may have left a target behind; removing a name that does not exist
            // is no error here.
            fs::remove(to);
            write_file(from, "moved data");
            if (c.target_exists) write_file(to, "old target");
            std::string what = route.name + ": " + c.name;
            int rc = _posix_move(from.c_str(), to.c_str(), c.exclusive);
            if (c.expected_errno == 0) {
                EXPECT_EQ(rc, 0) << what << " errno " << errno;
                EXPECT_EQ(read_file(to), "moved data") << what;
                EXPECT_FALSE(exists_no_follow(from)) << what;
            } else {
                EXPECT_EQ(rc, -1) << what;
                EXPECT_EQ(errno, c.expected_errno) << what;
                EXPECT_EQ(read_file(to), "old target") << what << ": target untouched";
                EXPECT_EQ(read_file(from), "moved data") << what << ": source kept";
            }
            EXPECT_EQ(leftovers(route.dst_dir), 0u) << what;
        }
        use(route);
        // The target exists and the source does not. Even an exclusive move must then report
        // ENOENT rather than EEXIST, and a replacing one must not have removed the target.
        std::string missing = route.src_dir + "/missing", to = route.dst_dir + "/to";
        write_file(to, "old target");
        EXPECT_EQ(_posix_move(missing.c_str(), to.c_str(), 1), -1) << route.name;
        EXPECT_EQ(errno, ENOENT) << route.name;
        EXPECT_EQ(_posix_move(missing.c_str(), to.c_str(), 0), -1) << route.name;
        EXPECT_EQ(errno, ENOENT) << route.name;
        EXPECT_EQ(read_file(to), "old target") << route.name;
    }
}

TEST_F(PosixMove, CopyKeepsModeAndAccessTimeAndMovesLinksAsLinks) {
    for (auto& route : routes()) {
        if (!route.cross_device) continue;
        use(route);
        std::string from = route.src_dir + "/f", to = route.dst_dir + "/t";
        std::string big(20000, '\0');
        // The bytes run through all 256 values, zero included, so a copy that treated the content
        // as text or shifted it would differ.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
        write_file(from, big);
        ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
        // The two times differ so that the checks can tell them apart: the access time is carried
        // over, while the modification time must be that of the copy.
        struct utimbuf times = {1000000000, 1100000000};
        _posix_utime(from.c_str(), &times);
        time_t before = time(nullptr);
        ASSERT_EQ(_posix_move(from.c_str(), to.c_str(), 0), 0) << route.name;
        a_posix_statbuf st;
        ASSERT_EQ(_posix_stat(to.c_str(), &st), 0);  // before reading it changes the access time
        EXPECT_EQ(st.mode & 07777, 0640u) << route.name;
        EXPECT_EQ(st.atime, 1000000000) << route.name;
        EXPECT_GE(st.mtime, before) << route.name << ": the copy is modified now";
        EXPECT_EQ(read_file(to), big) << route.name;
        EXPECT_FALSE(exists_no_follow(from));

        // A link moves as a link with the same target text, dangling or not.
        std::string link = route.src_dir + "/l", moved = route.dst_dir + "/ml";
        // The target does not exist, so a move that followed the link would find nothing to copy.
        ASSERT_EQ(::symlink("no/such/target", link.c_str()), 0);
        write_file(moved, "old");
        ASSERT_EQ(_posix_move(link.c_str(), moved.c_str(), 1), -1) << route.name;
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read_file(moved), "old");
        EXPECT_TRUE(exists_no_follow(link));
        ASSERT_EQ(_posix_move(link.c_str(), moved.c_str(), 0), 0) << route.name;
        // readlink adds no terminator; the zeroed array and the size less one provide it.
        char target[64] = {};
        ASSERT_GT(::readlink(moved.c_str(), target, sizeof target - 1), 0) << route.name;
        EXPECT_STREQ(target, "no/such/target");
        EXPECT_FALSE(exists_no_follow(link));
        // Removes the moved link itself, so the exclusive move below finds a free name.
        fs::remove(moved);
        ASSERT_EQ(::symlink("elsewhere", link.c_str()), 0);
        ASSERT_EQ(_posix_move(link.c_str(), moved.c_str(), 1), 0) << route.name;
        EXPECT_EQ(fs::read_symlink(moved).string(), "elsewhere");
        EXPECT_EQ(leftovers(route.dst_dir), 0u);
    }
}

TEST_F(PosixMove, FailedCopyLeavesSourceAndTargetAsTheyWere) {
    for (auto& route : routes()) {
        if (!route.cross_device) continue;
        struct Case {
            const char* name;
            int exclusive;
            bool target_exists;
            // The value 1 fails in the middle only if the layer needs more than one write for the
            // 30000 bytes; 0 fails before a byte is written, and -1 sets no limit.
            int write_ok_calls;
            // Here the copy itself succeeds and the delete of the source fails, so a target
            // already in place has to be taken away again.
            bool undeletable_source;
            int expected_errno;
        } cases[] = {
            {"disk full, replacing", 0, true, 1, false, ENOSPC},
            {"disk full, exclusive", 1, false, 1, false, ENOSPC},
            {"disk full at once", 0, false, 0, false, ENOSPC},
            {"source cannot be deleted", 0, false, -1, true, EACCES},
            {"source cannot be deleted, exclusive", 1, false, -1, true, EACCES},
        };
        for (auto& c : cases) {
            use(route);
            std::string from = route.src_dir + "/f", to = route.dst_dir + "/t";
            std::string what = route.name + ": " + c.name;
            fs::remove(to);
            write_file(from, std::string(30000, 'm'));
            if (c.target_exists) write_file(to, "old target");
            // Set after use(), which clears the switches. The files above were written with raw
            // calls, so they did not count against the limit.
            g_faults.write_ok_calls = c.write_ok_calls;
            if (c.undeletable_source) g_faults.refuse_unlink = from;
            EXPECT_EQ(_posix_move(from.c_str(), to.c_str(), c.exclusive), -1) << what;
            EXPECT_EQ(errno, c.expected_errno) << what;
            EXPECT_EQ(read_file(from), std::string(30000, 'm')) << what;
            if (c.target_exists)
                EXPECT_EQ(read_file(to), "old target") << what;
            else
                EXPECT_FALSE(exists_no_follow(to)) << what << ": no partial target";
            EXPECT_EQ(leftovers(route.dst_dir), 0u) << what;
        }
    }
}

TEST_F(PosixMove, SpecialFilesAreNotCopied) {
    for (auto& route : routes()) {
        if (!route.cross_device) continue;
        use(route);
        std::string fifo = route.src_dir + "/fifo", to = route.dst_dir + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opening a fifo for a copy would block forever.
        EXPECT_EQ(_posix_move(fifo.c_str(), to.c_str(), 0), -1) << route.name;
        // The caller gets the rename's own error, as no copy was tried in its place.
        EXPECT_EQ(errno, EXDEV);
        EXPECT_TRUE(exists_no_follow(fifo));
        EXPECT_FALSE(exists_no_follow(to));
        // Frees the name, because mkfifo would fail on it in the next round.
        fs::remove(fifo);
    }
}

// With the no-replace rename refused, an exclusive move links the new name and then deletes the
// old one. When that delete fails, the new link must go too, or the file would be left under both
// names.
TEST_F(PosixMove, SameFileSystemFallbackUndoesAFailedSourceDelete) {
    MoveRoute route{"hard link", home_ / "src", home_ / "dst", false};
    use(route);
    std::string from = route.src_dir + "/f", to = route.dst_dir + "/t";
    write_file(from, "data");
    g_faults.refuse_unlink = from;
    // Exclusive is needed here: a replacing move could use a plain rename, which this route does
    // not refuse, and would not get to the delete.
    EXPECT_EQ(_posix_move(from.c_str(), to.c_str(), 1), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(read_file(from), "data");
    EXPECT_FALSE(exists_no_follow(to));
}

}  // namespace
