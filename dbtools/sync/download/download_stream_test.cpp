#include "dbtools/sync/download/download_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "dbtools/log/vfile.h"
#include "dbtools/sync/download/download_test_util.h"
#include "testkit/files.h"
#include "testkit/resfile_writer.h"

namespace {

using namespace dltest;

// A download whose bytes tell their own offset: byte i is i * 31 + i / 256, so that a lost, moved
// or repeated byte shows.
std::string numbered(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 31 + i / 256);
    return s;
}

class DownloadStreamTest : public synctest::ClientFixture {};

TEST_F(DownloadStreamTest, ChunksAndBytesComeInOrderAcrossRefills) {
    // Reads of every size the stream serves, placed so that they cross the buffer's end.
    const std::string bytes = numbered(600000);
    DownloadBytes s(bytes);
    ASSERT_EQ(s.Init(), 0);
    size_t at = 0;
    uint8_t b = 0;
    const uint16_t sizes[] = {65535, 1, 65534, 4, 30000, 65535, 2, 7, 65535, 65535, 12345, 65535};
    for (int round = 0; at + 65535 + 3 < bytes.size(); ++round) {
        const uint16_t n = sizes[round % (sizeof sizes / sizeof sizes[0])];
        std::string chunk(n, '\0');
        if (round % 3 == 2) {
            ASSERT_EQ(s.ReadChunk(nullptr, n), n);  // only advances
        } else {
            ASSERT_EQ(s.ReadChunk(reinterpret_cast<uint8_t*>(chunk.data()), n), n);
            ASSERT_EQ(chunk, bytes.substr(at, n)) << "at " << at;
        }
        at += n;
        ASSERT_EQ(s.Read2Bytes(), uint16_t(uint8_t(bytes[at]) << 8 | uint8_t(bytes[at + 1])));
        at += 2;
        ASSERT_EQ(s.ReadByte(&b), 1);
        ASSERT_EQ(b, uint8_t(bytes[at++]));
    }
    // The end: the rest, then no byte, and no failure.
    std::string rest(bytes.size() - at, '\0');
    ASSERT_EQ(s.ReadChunk(reinterpret_cast<uint8_t*>(rest.data()), uint16_t(rest.size())), rest.size());
    EXPECT_EQ(rest, bytes.substr(at));
    EXPECT_EQ(s.ReadByte(&b), 0);
    EXPECT_FALSE(s.failed());
    // A length or chunk past the end is a cut download.
    EXPECT_EQ(s.Read2Bytes(), 0);
    EXPECT_TRUE(s.damaged());
}

TEST_F(DownloadStreamTest, TheCopyFileGetsEveryByteFromWhereItWasSetAndTheRestSavedIsTheUnreadRest) {
    testkit::TempDir dir;
    const std::string bytes = numbered(400000);
    struct Case {
        const char* name;
        size_t read_before;  // bytes read before the copy starts
        bool restartable;    // the rest is saved instead of read
    };
    const Case cases[] = {
        {"from the start", 0, false},
        {"from the middle of the first buffer", 1000, false},
        {"after a refill", 200000, false},
        {"the unread rest saved", 150000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".dl");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        DownloadBytes s(bytes);
        ASSERT_EQ(s.Init(), 0);
        size_t at = 0;
        while (at < c.read_before) {
            const uint16_t n = uint16_t(c.read_before - at < 60000 ? c.read_before - at : 60000);
            ASSERT_EQ(s.ReadChunk(nullptr, n), n);
            at += n;
        }
        if (c.restartable) {
            EXPECT_EQ(s.WriteRestartableDnldFile(fd), 1);
        } else {
            ASSERT_EQ(s.SetOutputFile(fd, path), 1);
            while (at < bytes.size()) {
                const uint16_t n = uint16_t(bytes.size() - at < 50000 ? bytes.size() - at : 50000);
                ASSERT_EQ(s.ReadChunk(nullptr, n), n);
                at += n;
            }
        }
        close(fd);
        const std::vector<uint8_t> copy = testkit::read_file(path);
        EXPECT_TRUE(std::string(copy.begin(), copy.end()) == bytes.substr(c.read_before))
            << copy.size() << " bytes";
    }
    // A copy that cannot be written fails the stream with its message.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    DownloadBytes s(bytes);
    ASSERT_EQ(s.Init(), 0);
    EXPECT_EQ(s.SetOutputFile(full, "/dev/full"), 0);
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(count(errors(), 29927), 1u) << testing::PrintToString(errors());
    uint8_t b;
    EXPECT_EQ(s.ReadByte(&b), 0);
    close(full);
}

TEST_F(DownloadStreamTest, AFileThatCannotBeReadIsAStreamFailureNotTheEnd) {
    testkit::TempDir dir;
    const std::string path = dir.file("body");
    testkit::write_text(path, std::string("\x0A\x00", 2));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileBasedSyncStream good(fd);
    ASSERT_EQ(good.Init(), 0);
    uint8_t b = 0;
    EXPECT_EQ(good.ReadByte(&b), 1);
    EXPECT_EQ(b, 10);
    EXPECT_EQ(good.ReadByte(&b), 1);
    EXPECT_EQ(good.ReadByte(&b), 0);
    EXPECT_FALSE(good.failed());
    close(fd);
    const int folder = open(dir.file("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    FileBasedSyncStream bad(folder);
    EXPECT_EQ(bad.Init(), 6);
    EXPECT_TRUE(bad.failed());
    EXPECT_FALSE(bad.damaged());
    close(folder);
    // A bitmap no buffer can keep beside a value is refused.
    DownloadBytes s("x");
    ASSERT_EQ(s.Init(), 0);
    EXPECT_FALSE(s.Reinit(RPInputSyncStream::kMaxBitmap + 1));
    EXPECT_TRUE(s.damaged());
}

struct Progress : DownloadProgress {
    void Range(uint64_t low, uint64_t high) override { ranges.push_back(low * 1000 + high); }
    void Position(uint64_t at) override { positions.push_back(at); }
    void BytesStored(uint64_t bytes) override { stored.push_back(bytes); }
    bool StopRequested() override { return stop; }
    void LogIOError() override { ++io_errors; }
    std::vector<uint64_t> ranges, positions, stored;
    bool stop = false;
    int io_errors = 0;
};

// Every byte the stream delivers.
std::string drain(RPInputSyncStream* s) {
    std::string out;
    for (uint8_t b; s->ReadByte(&b);) out.push_back(char(b));
    return out;
}

class BufferedStreamTest : public DownloadStreamTest {
  protected:
    void SetUp() override {
        DownloadStreamTest::SetUp();
        ASSERT_EQ(manager_.init(&env_, 8192 * 4, nullptr, nullptr), 1);
    }
    VEnvironment env_{};
    VFileManager manager_;
};

TEST_F(BufferedStreamTest, TheWholeResponseIsStoredFirstOrCutAsTheFailLengthSays) {
    const std::string bytes = numbered(300000);
    struct Case {
        const char* name;
        uint32_t fail_length;
        size_t cut;  // bytes of the framed response the server's stream gives
        size_t stored;
        bool incomplete;
    };
    const Case cases[] = {
        {"whole", 0, std::string::npos, bytes.size(), false},
        {"cut after 1000 bytes", 1000, std::string::npos, 1000, true},
        {"cut at once", BufferedSyncStream::kNoBytes, std::string::npos, 0, true},
        {"a server stream that ends inside a chunk", 0, 150003, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r(bytes, c.cut);
        Progress progress;
        BufferedSyncStream s(r.ok ? &r.reader : nullptr, &manager_, 700, c.fail_length, &progress);
        EXPECT_EQ(s.StreamPrereadsEntireDownload(), 1);
        ASSERT_EQ(s.Init(), 0);
        EXPECT_EQ(s.incomplete(), c.incomplete);
        EXPECT_EQ(progress.io_errors, c.incomplete ? 1 : 0);
        EXPECT_EQ(progress.ranges, std::vector<uint64_t>{100});
        EXPECT_EQ(progress.positions, std::vector<uint64_t>{100});
        const std::string got = drain(&s);
        if (c.cut == std::string::npos) {
            EXPECT_EQ(s.GetStreamLen(), c.stored);
            EXPECT_TRUE(got == bytes.substr(0, c.stored)) << got.size();
        } else {
            // What came before the failure, in order.
            EXPECT_GT(got.size(), 0u);
            EXPECT_TRUE(got == bytes.substr(0, got.size()));
        }
        EXPECT_FALSE(s.failed());
    }
    // A stop asked while the download is received ends it as a failure.
    Response r(bytes);
    Progress progress;
    progress.stop = true;
    BufferedSyncStream s(&r.reader, &manager_, 700, 0, &progress);
    EXPECT_EQ(s.Init(), 6);
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(progress.stored.size(), 1u);
}

// A download kept in a file as it arrives: the file holds every byte received behind what stood
// before it, the stream hands them back from there, and a file that takes no bytes fails the stream.
TEST_F(BufferedStreamTest, ADownloadKeptInAFileIsHandedOutFromIt) {
    testkit::TempDir dir;
    const std::string bytes = numbered(300000);
    const struct {
        const char* name;
        uint32_t fail_length;
        size_t cut;
        bool incomplete;
    } cases[] = {
        {"whole", 0, std::string::npos, false},
        {"cut after 1000 bytes", 1000, std::string::npos, true},
        {"cut at once", BufferedSyncStream::kNoBytes, std::string::npos, true},
        {"a server stream that ends inside a chunk", 0, 150003, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("kept" + std::to_string(++n));
        testkit::write_text(path, "HEADER");
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Response r(bytes, c.cut);
        BufferedSyncStream s(&r.reader, &manager_, 700, c.fail_length, nullptr);
        s.KeepInFile(fd, 6, path);
        ASSERT_EQ(s.Init(), 0);
        EXPECT_EQ(s.incomplete(), c.incomplete);
        const std::vector<uint8_t> file = testkit::read_file(path);
        const std::string kept(file.begin(), file.end());
        ASSERT_EQ(kept.size(), 6 + s.GetStreamLen());
        EXPECT_TRUE(kept == "HEADER" + bytes.substr(0, kept.size() - 6)) << kept.size();
        EXPECT_EQ(kept.size() == 6 + bytes.size(), !c.incomplete);
        const std::string got = drain(&s);
        EXPECT_TRUE(got == kept.substr(6)) << got.size();
        EXPECT_FALSE(s.failed());
        close(fd);
    }
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Response r(bytes);
    BufferedSyncStream s(&r.reader, &manager_, 700, 0, nullptr);
    s.KeepInFile(full, 0, "/dev/full");
    EXPECT_EQ(s.Init(), 6);
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(count(errors(), 29975), 1u) << testing::PrintToString(errors());
    close(full);
}

TEST_F(BufferedStreamTest, ATakenUpDownloadGivesTheSavedBytesThenTheRestWithNoGap) {
    testkit::TempDir dir;
    const std::string bytes = numbered(500000);
    for (size_t saved : {size_t(0), size_t(1), size_t(131071), size_t(200000)}) {
        SCOPED_TRACE(saved);
        // The saved part lies after a header of the file; the server sends the rest.
        const std::string path = dir.file("restart" + std::to_string(saved));
        testkit::write_text(path, "HEADER" + bytes.substr(0, saved));
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
        Response r(bytes.substr(saved));
        RestartedSyncStream s(fd, &r.reader, &manager_, 32767, 0, nullptr);
        ASSERT_EQ(s.Init(), 0);
        EXPECT_EQ(s.GetStreamLen(), bytes.size());
        const std::string got = drain(&s);
        EXPECT_TRUE(got == bytes) << got.size();
        close(fd);
    }
    // Saved again at once (the rest incomplete a second time): the file gains what is new.
    const std::string path = dir.file("again");
    testkit::write_text(path, "HEADER" + bytes.substr(0, 1000));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
    Response r(bytes.substr(1000));
    RestartedSyncStream s(fd, &r.reader, &manager_, 32767, 5000, nullptr);
    ASSERT_EQ(s.Init(), 0);
    EXPECT_TRUE(s.incomplete());
    EXPECT_EQ(s.WriteRestartableDnldFile(fd), 1);
    close(fd);
    const std::vector<uint8_t> file = testkit::read_file(path);
    EXPECT_TRUE(std::string(file.begin(), file.end()) == "HEADER" + bytes.substr(0, 6000)) << file.size();
}

// Read straight from the response, a server stream that ends inside a chunk is a stream failure
// (code 6 for the apply), told apart from a download whose content is cut (damage, code 8).
TEST_F(DownloadStreamTest, AServerStreamThatBreaksIsAFailureNotDamage) {
    const std::string bytes = numbered(200000);
    Response whole(bytes);
    ASSERT_TRUE(whole.ok);
    DirectReadSyncStream direct(&whole.reader);
    ASSERT_EQ(direct.Init(), 0);
    EXPECT_TRUE(drain(&direct) == bytes);
    EXPECT_FALSE(direct.failed());

    Response broken(bytes, 120003);
    ASSERT_TRUE(broken.ok);
    DirectReadSyncStream s(&broken.reader);
    s.Init();
    const std::string got = drain(&s);
    EXPECT_LT(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes.substr(0, got.size()));
    EXPECT_TRUE(s.failed());
    EXPECT_FALSE(s.damaged());
}

}  // namespace
