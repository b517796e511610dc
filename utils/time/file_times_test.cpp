/*
 * Checks the file lookup against paths that have no file and against a real temporary file whose
 * access and modification times are set to known moments. The real file is looked up twice, in
 * universal and in New York time, and the fields are compared with fixed values. The change time
 * cannot be set, so it is converted back and compared with the status.
 */
#include "utils/time/file_times.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <string>

#include "testkit/fake_clock.h"
#include "utils/os/posix_io.h"

namespace {

using testkit::ScopedTZ;
using testkit::utc_us;

// Expected values in everyday form: the full year and months from 1, where struct tm counts years
// from 1900 and months from 0.
struct Fields {
    int year, month, day, hour, minute, second, isdst;
};

void expect_fields(const struct tm& tm, const Fields& f, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(tm.tm_year + 1900, f.year);
    EXPECT_EQ(tm.tm_mon + 1, f.month);
    EXPECT_EQ(tm.tm_mday, f.day);
    EXPECT_EQ(tm.tm_hour, f.hour);
    EXPECT_EQ(tm.tm_min, f.minute);
    EXPECT_EQ(tm.tm_sec, f.second);
    EXPECT_EQ(tm.tm_isdst, f.isdst);
}

bool all_zero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST(FindFileInfo, MissingFileGivesZeroWithEverythingCleared) {
    const char* paths[] = {"/nonexistent-dir-for-file-times/none", "", nullptr};
    for (const char* path : paths) {
        SCOPED_TRACE(path ? path : "(null)");
        a_posix_statbuf status;
        struct tm c, m, a;
        // The non-zero fill gives the check its force: bytes the call left alone would stay 0xAB
        // and fail all_zero.
        memset(&status, 0xAB, sizeof status);
        memset(&c, 0xAB, sizeof c);
        memset(&m, 0xAB, sizeof m);
        memset(&a, 0xAB, sizeof a);
        EXPECT_EQ(FindFileInfo(path, &status, &c, &m, &a, 0), 0);
        EXPECT_TRUE(all_zero(&status, sizeof status));
        EXPECT_TRUE(all_zero(&c, sizeof c));
        EXPECT_TRUE(all_zero(&m, sizeof m));
        EXPECT_TRUE(all_zero(&a, sizeof a));
    }
}

TEST(FindFileInfo, BreaksDownTheTimesOfARealFileInLocalAndUniversalTime) {
    ScopedTZ tz(testkit::kNewYork);
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/file_times.XXXXXX";
    // mkstemp writes the final name over the X's, so it needs the string's own buffer, and tmpl
    // holds the real path afterwards.
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    struct utimbuf times;
    // utc_us counts microseconds, while utime takes whole seconds.
    times.actime = static_cast<time_t>(utc_us(2020, 1, 2, 3, 4, 5) / 1000000);
    times.modtime = static_cast<time_t>(utc_us(2021, 6, 15, 12, 34, 56) / 1000000);
    ASSERT_EQ(utime(tmpl.c_str(), &times), 0);

    struct Case {
        int universal;
        Fields modification, access;
    } cases[] = {
        {1, {2021, 6, 15, 12, 34, 56, 0}, {2020, 1, 2, 3, 4, 5, 0}},
        {0, {2021, 6, 15, 8, 34, 56, 1}, {2020, 1, 1, 22, 4, 5, 0}},  // daylight saving, then standard
    };
    // New York is four hours behind in June, 12:34 to 08:34, and five in January, so 03:04 on the
    // 2nd becomes 22:04 on the 1st.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.universal ? "universal" : "local");
        a_posix_statbuf status;
        struct tm c, m, a;
        ASSERT_EQ(FindFileInfo(tmpl.c_str(), &status, &c, &m, &a, k.universal), 1);
        EXPECT_EQ(status.size, 3);
        EXPECT_EQ(status.mtime, times.modtime);
        expect_fields(m, k.modification, "modification");
        expect_fields(a, k.access, "access");
        // The change time is the system's own moment: it must read back to the same second.
        time_t back = k.universal ? timegm(&c) : mktime(&c);
        EXPECT_EQ(static_cast<int64_t>(back), status.ctime);
    }
    unlink(tmpl.c_str());
}

}  // namespace
