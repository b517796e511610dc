#include "utils/codec/temp_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/resfile_writer.h"
#include "utils/streams/ut_randstream.h"

using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

// The temporary directory of the test, and the random device put back at the end.
class TempName : public ::testing::Test {
  protected:
    void TearDown() override { crypto_rand_set_device(nullptr); }
    TempDir dir_;
    ScopedEnv tmp_{"KXTMP17", dir_.path().c_str()};
};

TEST_F(TempName, FilesAreCreatedPrivately) {
    char a[4096], b[4096];
    ASSERT_EQ(GetTempFilename(a, sizeof a, "pre"), 1);
    ASSERT_EQ(GetTempFilename(b, sizeof b, ""), 1);
    EXPECT_NE(strcmp(a, b), 0);
    std::string prefix = dir_.path() + "/pre";
    EXPECT_EQ(strncmp(a, prefix.c_str(), prefix.size()), 0);
    EXPECT_EQ(strlen(a), prefix.size() + 32);
    struct stat st;
    ASSERT_EQ(stat(a, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // A name that cannot hold the random part whole is refused, not cut.
    char small[20];
    EXPECT_EQ(GetTempFilename(small, sizeof small, "p"), 0);
    EXPECT_STREQ(small, "");
    // A directory that does not exist.
    ScopedEnv gone("KXTMP17", dir_.file("gone").c_str());
    EXPECT_EQ(GetTempFilename(a, sizeof a, "p"), 0);
}

// The random part is the device's next 16 bytes as hexadecimal digits; a name in use takes the
// next 16; a device that has no more gives no name at all.
TEST_F(TempName, TheRandomPartIsReadFromTheDevice) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
    const std::string device = dir_.file("device");
    testkit::write_file(device, bytes);
    crypto_rand_set_device(device.c_str());
    const std::string first = dir_.path() + "/t_00070e151c232a31383f464d545b6269";
    const std::string second = dir_.path() + "/t_70777e858c939aa1a8afb6bdc4cbd2d9";
    for (const std::string& expected : {first, second}) {
        char name[4096];
        int fd = OpenTempFile(name, sizeof name, "t_", 5);
        ASSERT_GE(fd, 0) << expected;
        close(fd);
        EXPECT_EQ(name, expected);
    }
    char name[4096];
    errno = 0;
    EXPECT_EQ(OpenTempFile(name, sizeof name, "t_", 5), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_STREQ(name, "");
}

// Without the device the stream's generator names the files; names made one after the other differ.
TEST_F(TempName, WithoutTheDeviceTheGeneratorNamesThem) {
    const std::string absent = dir_.file("no-device");
    crypto_rand_set_device(absent.c_str());
    char a[4096], b[4096];
    ASSERT_EQ(GetTempFilename(a, sizeof a, "g"), 1);
    ASSERT_EQ(GetTempFilename(b, sizeof b, "g"), 1);
    EXPECT_NE(strcmp(a, b), 0);
    EXPECT_EQ(strlen(a), dir_.path().size() + 2 + 32);
}

}  // namespace
