/*
 * Checks the file streams against real files in a temporary directory, and against replaced system
 * calls where a failure or a huge size is needed. The tests write through one stream, read back
 * through another and compare contents, eof and the recorded error. FakeCalls keeps its limits and
 * counters in static members, so each use starts with reset, and CallsInstalled puts a fake in
 * place for one scope. Where a real file is open, the fake goes in after the open and comes out
 * before the stream closes.
 */
#include "utils/streams/posix_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/failing_stream.h"
#include "utils/os/posix_io.h"
#include "utils/streams/ut_memstream.h"

using testkit::random_bytes;

namespace {

// A directory of its own for each test, removed with its contents at the end of the scope. When it
// cannot be created, path stays empty.
struct TempDir {
    std::string path;
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/posix_stream_test.XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable array with its
        // own terminating zero.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        // The overload with an error code does not throw on a file system error, which a
        // destructor must not let out.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Reads until get returns 0, so a file of 4097 bytes takes a full buffer, one more byte and then
// an empty read. The marker text for a failed open differs from the contents expected by the
// tests, the empty file included, so the comparison fails visibly.
std::string read_whole(const std::string& path) {
    PosixIStream in;
    if (!in.open(path.c_str(), O_RDONLY, 0)) return "<unopened>";
    std::string out;
    char buf[4096];
    uint64_t n;
    while ((n = in.get(buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
}

// The ASSERT macros need a function returning void, and a failure leaves only this helper: the
// calling test carries on.
void write_whole(const std::string& path, const std::string& data) {
    PosixOStream out;
    ASSERT_TRUE(out.open(path.c_str(), POSIX_OSTREAM_FLAGS, POSIX_OSTREAM_MODE));
    ASSERT_EQ(out.put(data.data(), data.size()), data.size());
    ASSERT_TRUE(out.close());
}

// Request sizes: 0, small, around the buffer size, random.
uint64_t request(uint64_t& s, unsigned i, uint64_t around) {
    // Even i walk through the fixed sizes and odd i draw a random one below 3 * around. With
    // around 4096, i = 0, 2, 4, 6, 8 give 0, 1, 4095, 4096, 4097, and i = 10 starts again at 0.
    const uint64_t fixed[] = {0, 1, around - 1, around, around + 1};
    if (i % 2 == 0) return fixed[(i / 2) % 5];
    // A xorshift step, which would stay at 0 for ever from a state of 0. The callers therefore
    // seed it with size + 1 and size + 2.
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s % (3 * around);
}

// Calls below the file layer, for injected failures.
struct FakeCalls {
    static inline uint64_t fail_after = 0;  // bytes that go through before the failure
    static inline int error = 0;
    static inline uint64_t passed = 0;
    static inline uint64_t largest = 0;  // largest single request seen
    static inline uint64_t requested = 0;
    static void reset(uint64_t after, int err) {
        fail_after = after, error = err, passed = 0, largest = 0, requested = 0;
    }
    // Lets exactly fail_after bytes through to the real call, cutting the last transfer short, and
    // fails from then on. With a limit of 4097 and requests of 1000, four pass whole, the fifth
    // passes 97 bytes and the next call returns -1.
    static ssize_t write_fn(int fd, const void* buf, size_t n) {
        if (passed >= fail_after) {
            errno = error;
            return -1;
        }
        // The check above guarantees passed < fail_after, so the subtraction cannot wrap and at
        // least one byte is allowed.
        size_t take = std::min<uint64_t>(n, fail_after - passed);
        ssize_t r = ::write(fd, buf, take);
        if (r > 0) passed += static_cast<uint64_t>(r);
        return r;
    }
    static ssize_t read_fn(int fd, void* buf, size_t n) {
        if (passed >= fail_after) {
            errno = error;
            return -1;
        }
        size_t take = std::min<uint64_t>(n, fail_after - passed);
        ssize_t r = ::read(fd, buf, take);
        if (r > 0) passed += static_cast<uint64_t>(r);
        return r;
    }
    // Pretend transfers that touch no memory: for sizes no test can allocate.
    static ssize_t count_fn(size_t n) {
        largest = std::max<uint64_t>(largest, n);
        requested += n;
        return static_cast<ssize_t>(n);
    }
    static ssize_t pretend_write(int, const void*, size_t n) { return count_fn(n); }
    static ssize_t pretend_read(int, void*, size_t n) { return count_fn(n); }
};

// Installs one replaced call below the file layer while alive.
struct CallsInstalled {
    // Value-initialised, so the members other than the one chosen in the constructor stay null.
    PosixIOCalls calls{};
    template <typename Fn>
    CallsInstalled(Fn PosixIOCalls::*member, Fn fn) {
        calls.*member = fn;
        posix_io_set_calls(&calls);
    }
    // Uninstalls whatever is set rather than restoring an earlier table, so two of these must not
    // overlap.
    ~CallsInstalled() { posix_io_set_calls(nullptr); }
};

TEST(FileStreams, RoundTripThroughBuffersInRandomPieces) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // Empty, tiny and large files, with sizes on both sides of the 4096 byte buffer. With two
    // buffer sizes, each used both directly and buffered, this makes 28 rounds.
    const uint64_t sizes[] = {0, 1, 10, 4095, 4096, 4097, 100000};
    for (uint64_t size : sizes)
        for (uint64_t bsize : {uint64_t{1}, uint64_t{4096}})
            for (int buffered = 0; buffered < 2; ++buffered) {
                SCOPED_TRACE("size " + std::to_string(size) + " buffer " + std::to_string(bsize) +
                             (buffered ? " buffered" : " direct"));
                std::string path = dir / ("f" + std::to_string(size));
                std::string data = random_bytes(size, size + bsize);
                {
                    PosixOStream file;
                    ASSERT_TRUE(file.open(path.c_str(), POSIX_OSTREAM_FLAGS, POSIX_OSTREAM_MODE));
                    std::vector<unsigned char> buf(bsize);
                    UTOStreamBuffer layer(&file, buf.data(), bsize);
                    UTOStream& out = buffered ? static_cast<UTOStream&>(layer) : file;
                    uint64_t pos = 0, s = size + 1;
                    for (unsigned i = 0; pos < size; ++i) {
                        // The request is cut to what is left, so the last put ends exactly at
                        // size. For size 0 the loop does not run and the file stays empty.
                        uint64_t n = std::min(request(s, i, bsize), size - pos);
                        ASSERT_EQ(out.put(data.data() + pos, n), n);
                        pos += n;
                    }
                    // The flush has to come before the close: bytes still held in the layer would
                    // otherwise find no descriptor.
                    EXPECT_TRUE(out.flush());
                    EXPECT_TRUE(file.close());
                    EXPECT_EQ(file.error.code, 0);
                }
                EXPECT_EQ(read_whole(path), data);

                PosixIStream file;
                ASSERT_TRUE(file.open(path.c_str(), O_RDONLY, 0));
                std::vector<unsigned char> buf(bsize);
                UTIStreamBuffer layer(&file, buf.data(), bsize);
                UTIStream& in = buffered ? static_cast<UTIStream&>(layer) : file;
                std::string got;
                uint64_t s = size + 2;
                // The bound on i only stops a stream that never reports its end. The slowest
                // round, 100000 bytes with buffer size 1, asks for a little under one byte per
                // turn and so needs roughly 110000 turns.
                for (unsigned i = 0; !in.eof && i < 1000000; ++i) {
                    uint64_t n = request(s, i, bsize);
                    std::string piece(n, '\0');
                    got.append(piece.data(), in.get(piece.data(), n));
                }
                EXPECT_EQ(got, data);
                // Reaching the end sets eof but is not an error.
                EXPECT_EQ(file.error.code, 0);
            }
}

TEST(FileStreams, ShortAndEmptyFiles) {
    TempDir dir;
    write_whole(dir / "ten", "0123456789");
    write_whole(dir / "empty", "");
    {
        PosixIStream in;
        ASSERT_TRUE(in.open((dir / "ten").c_str(), O_RDONLY, 0));
        char buf[16];
        // The short count alone does not set eof; the following get, which finds nothing, does.
        EXPECT_EQ(in.get(buf, 16), 10u);
        EXPECT_EQ(std::string(buf, 10), "0123456789");
        EXPECT_EQ(in.get(buf, 16), 0u);
        EXPECT_TRUE(in.eof);
        EXPECT_EQ(in.error.code, 0);
    }
    {
        PosixIStream in;
        ASSERT_TRUE(in.open((dir / "empty").c_str(), O_RDONLY, 0));
        char buf[4];
        EXPECT_EQ(in.get(buf, 0), 0u);
        EXPECT_FALSE(in.eof) << "asking for nothing is not the end of the file";
        EXPECT_EQ(in.get(buf, 4), 0u);
        EXPECT_TRUE(in.eof);
        EXPECT_EQ(in.error.code, 0);
    }
    {
        // Reopening starts afresh: the next file is read even though the last one ended.
        PosixIStream in;
        ASSERT_TRUE(in.open((dir / "empty").c_str(), O_RDONLY, 0));
        char buf[16];
        EXPECT_EQ(in.get(buf, 16), 0u);
        ASSERT_TRUE(in.eof);
        ASSERT_TRUE(in.open((dir / "ten").c_str(), O_RDONLY, 0));
        EXPECT_FALSE(in.eof);
        EXPECT_EQ(in.get(buf, 16), 10u);
    }
}

TEST(FileStreams, UnreadablePathsGiveAClearError) {
    TempDir dir;
    write_whole(dir / "file", "x");
    // Each path fails for input; those not creatable must fail for output with the same number.
    struct Case {
        std::string path;
        int error;
        bool creatable;  // an output open creates the file
    };
    const Case cases[] = {
        {dir / "missing", ENOENT, true},
        {dir / "file/below", ENOTDIR, false},
        {dir / "no/such/dir", ENOENT, false},
        {std::string(5000, 'a'), ENAMETOOLONG, false},
    };
    // The path of 5000 characters is beyond the system's limits and is cut to 80 in the failure
    // message.
    for (const auto& c : cases) {
        PosixIStream in;
        EXPECT_FALSE(in.open(c.path.c_str(), O_RDONLY, 0));
        EXPECT_EQ(in.error.kind, UT_ERROR_KIND_ERRNO);
        EXPECT_EQ(in.error.code, c.error) << c.path.substr(0, 80);
        EXPECT_EQ(in.descriptor, -1);
        EXPECT_FALSE(in.eof);  // opening does not touch the flag
        unsigned char b;
        EXPECT_FALSE(in.get(b));  // no descriptor: the read fails and stops the stream
        EXPECT_TRUE(in.eof);

        // An output open of the missing file would succeed, since the flags include O_CREAT.
        if (c.creatable) continue;
        PosixOStream out;
        EXPECT_FALSE(out.open(c.path.c_str(), POSIX_OSTREAM_FLAGS, POSIX_OSTREAM_MODE));
        // Checked before the put, which fails on the absent descriptor and records an error of its
        // own.
        EXPECT_EQ(out.error.code, c.error);
        EXPECT_EQ(out.put("x", 1), 0u);
        EXPECT_TRUE(out.eof);
        EXPECT_FALSE(out.flush());
    }
    // A directory opens for reading; the read says what is wrong.
    PosixIStream in;
    ASSERT_TRUE(in.open(dir.path.c_str(), O_RDONLY, 0));
    char buf[8];
    EXPECT_EQ(in.get(buf, 8), 0u);
    EXPECT_TRUE(in.eof);
    EXPECT_EQ(in.error.code, EISDIR);
}

TEST(FileStreams, OpenCloseTruncateAndOwnership) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    {
        // open closes the file that was open: the lock taken on a is gone afterwards.
        PosixOStream first;
        // With share 0 the file is held exclusively, so the second sopen is refused with EAGAIN
        // even within one process.
        ASSERT_TRUE(first.sopen(a.c_str(), POSIX_OSTREAM_FLAGS, 0, 0600));
        PosixOStream rival;
        EXPECT_FALSE(rival.sopen(a.c_str(), O_WRONLY, 0, 0600));
        EXPECT_EQ(rival.error.code, EAGAIN);
        ASSERT_TRUE(first.open(b.c_str(), POSIX_OSTREAM_FLAGS, POSIX_OSTREAM_MODE));
        EXPECT_TRUE(rival.sopen(a.c_str(), O_WRONLY, 0, 0600));
        // The successful open has cleared the EAGAIN recorded by the refused one.
        EXPECT_EQ(rival.error.code, 0);
    }
    {
        // truncate after 100 bytes: an empty file, writing on from offset 0.
        PosixOStream out;
        ASSERT_TRUE(out.open(a.c_str(), POSIX_OSTREAM_FLAGS, POSIX_OSTREAM_MODE));
        std::string hundred(100, 'h');
        ASSERT_EQ(out.put(hundred.data(), 100), 100u);
        ASSERT_TRUE(out.truncate());
        EXPECT_EQ(read_whole(a), "");
        EXPECT_EQ(_posix_lseek(out.descriptor, 0, SEEK_CUR), 0);
        out.put("xy", 2);
        // Had the offset stayed at 100, the file would now hold 100 zero bytes before the text.
        // The stream has no buffer, so the bytes can be read back while it is still open.
        EXPECT_EQ(read_whole(a), "xy");
    }
    {
        PosixOStream none;
        // Without a descriptor truncate returns at once and records no error.
        EXPECT_FALSE(none.truncate());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The stream owns the write end and closes it at the end of the block; the read end is
        // closed by hand.
        PosixOStream piped(fds[1], true);
        EXPECT_FALSE(piped.truncate());  // a pipe cannot be synced or cut
        EXPECT_NE(piped.error.code, 0);
        ::close(fds[0]);
    }
    {
        // With owns clear, close only forgets the descriptor.
        int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        {
            PosixIStream in(fd, false);
            char c;
            EXPECT_EQ(in.get(&c, 1), 1u);
            EXPECT_TRUE(in.close());
            EXPECT_EQ(in.descriptor, -1);
        }
        // F_GETFD succeeds on any open descriptor and fails with EBADF on a closed one, so it
        // shows whether the stream closed it.
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor was closed";
        { PosixIStream in(fd, true); }
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(FileStreams, FailedWritesAreRecordedAndReachTheCaller) {
    TempDir dir;
    // Longer than the largest limit, so each round runs into the failure.
    std::string data = random_bytes(20000, 4);
    const uint64_t limits[] = {0, 1, 4095, 4096, 4097, 12345};
    for (uint64_t limit : limits)
        for (int buffered = 0; buffered < 2; ++buffered) {
            SCOPED_TRACE("limit " + std::to_string(limit) + (buffered ? " buffered" : " direct"));
            std::string path = dir / "out";
            FakeCalls::reset(limit, ENOSPC);
            uint64_t reported = 0;
            bool flushed;
            int error;
            {
                PosixOStream file;
                // The path is the same in every round; O_TRUNC removes what the round before left.
                ASSERT_TRUE(file.open(path.c_str(), POSIX_OSTREAM_FLAGS, POSIX_OSTREAM_MODE));
                // Declared after file and before layer: the layer is destroyed while the fake is
                // still in place, and the file closes after the real calls are back.
                CallsInstalled seam(&PosixIOCalls::write_fn, &FakeCalls::write_fn);
                unsigned char buf[4096];
                UTOStreamBuffer layer(&file, buf, sizeof buf);
                UTOStream& out = buffered ? static_cast<UTOStream&>(layer) : file;
                for (uint64_t pos = 0; pos < data.size() && !out.eof; pos += 1000)
                    reported += out.put(data.data() + pos, 1000);
                flushed = out.flush();
                error = file.error.code;
                EXPECT_TRUE(file.eof);
                if (buffered) {
                    EXPECT_TRUE(layer.failed());
                }
            }
            EXPECT_FALSE(flushed);
            EXPECT_EQ(error, ENOSPC);
            EXPECT_EQ(read_whole(path), data.substr(0, limit));
            // The call layer reports a failed call as a whole, so the count can only fall short
            // of the file by the bytes of that last call.
            if (!buffered) {
                // With limit 4097, four puts of 1000 are reported and the fifth fails after 97
                // bytes: 4000 <= 4097 < 5000.
                EXPECT_LE(reported, limit);
                EXPECT_GT(reported + 1000, limit);
            }
        }
}

TEST(FileStreams, FailedReadsAreRecorded) {
    TempDir dir;
    std::string data = random_bytes(10000, 6);
    write_whole(dir / "in", data);
    // All limits lie below the 10000 bytes of the file, so the error comes before the end. With
    // 9999, nine reads give 9000 bytes and the tenth fails.
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, uint64_t{9999}}) {
        FakeCalls::reset(limit, EIO);
        PosixIStream in;
        ASSERT_TRUE(in.open((dir / "in").c_str(), O_RDONLY, 0));
        CallsInstalled seam(&PosixIOCalls::read_fn, &FakeCalls::read_fn);
        std::string got;
        char buf[1000];
        while (!in.eof) got.append(buf, in.get(buf, sizeof buf));
        EXPECT_EQ(in.error.code, EIO);
        // The call layer reports a failed call as a whole: what it read of that call is lost.
        EXPECT_EQ(got, data.substr(0, got.size()));
        EXPECT_LE(got.size(), limit);
        EXPECT_GT(got.size() + 1000, limit);
    }
}

TEST(FileStreams, TransfersOfTwoGibibytesAndMoreGoInPieces) {
    // An address range that is never touched: the pretend calls below only count.
    const uint64_t size = (uint64_t{1} << 31) + 4097;
    // PROT_NONE makes a stray access crash instead of passing unnoticed, and MAP_NORESERVE avoids
    // setting aside swap space for the range.
    void* range = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(range, MAP_FAILED);
    auto* p = static_cast<unsigned char*>(range);
    {
        FakeCalls::reset(0, 0);
        CallsInstalled seam(&PosixIOCalls::write_fn, &FakeCalls::pretend_write);
        // Not owned, so the destructor leaves descriptor 100 alone.
        PosixOStream out(100, false);  // the pretend calls never use the descriptor
        EXPECT_EQ(out.put(p, size), size);
        EXPECT_FALSE(out.eof);
        // The size goes out as two pieces of 1073741824 bytes and one of 4097, which add up to
        // 2147487745.
        EXPECT_EQ(FakeCalls::requested, size);
        EXPECT_LE(FakeCalls::largest, uint64_t{INT32_MAX});
    }
    {
        FakeCalls::reset(0, 0);
        CallsInstalled seam(&PosixIOCalls::read_fn, &FakeCalls::pretend_read);
        PosixIStream in(100, false);
        EXPECT_EQ(in.get(p, size), size);
        EXPECT_FALSE(in.eof);
        EXPECT_EQ(FakeCalls::requested, size);
        EXPECT_LE(FakeCalls::largest, uint64_t{INT32_MAX});
    }
    munmap(range, size);
}

}  // namespace
