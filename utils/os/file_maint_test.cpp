/*
 * Runs the file operations on real files in temporary directories. The files get distinct texts,
 * so reading them back after a rename or rotation shows which file ended up under which name.
 * Failures that are hard to provoke on a real disk are injected with posix_io_set_calls, which has
 * to be given null again before the test goes on with ordinary file work.
 */
#include "utils/os/file_maint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "testkit/files.h"
#include "testkit/resfile_writer.h"
#include "utils/os/posix_io.h"

namespace {

using testkit::TempDir;

using testkit::present;

std::string today() {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char text[48];
    // Matches the date part built by dated_name: tm_year counts from 1900, so subtracting 100
    // gives the years since 2000.
    snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_year - 100, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

TEST(FileMaint, VersionedRenameRotates) {
    TempDir dir;
    std::string x = dir.file("x.log");
    for (int i = 1; i <= 3; ++i) testkit::write_text(x + "." + std::to_string(i), "v" + std::to_string(i));
    testkit::write_text(x, "now");
    ASSERT_EQ(RenameVersionedFile(x.c_str(), 3), 1);
    EXPECT_EQ(testkit::read_text(x + ".1"), "v2");
    EXPECT_EQ(testkit::read_text(x + ".2"), "v3");
    EXPECT_EQ(testkit::read_text(x + ".3"), "now");
    EXPECT_FALSE(present(x));
    // A free number is taken first.
    testkit::write_text(x, "again");
    // Opens a gap between .1 and .3. The search fills it without rotating, so the newest file is
    // then .2 and not the highest number.
    unlink((x + ".2").c_str());
    ASSERT_EQ(RenameVersionedFile(x.c_str(), 3), 1);
    EXPECT_EQ(testkit::read_text(x + ".2"), "again");
    // .old replaces an older .old only by deleting it first.
    testkit::write_text(x, "a");
    testkit::write_text(x + ".old", "older");
    ASSERT_EQ(RenameVersionedFile(x.c_str(), -1), 1);
    EXPECT_EQ(testkit::read_text(x + ".old"), "a");
    char name[8];
    // "abcdef.12" needs 10 bytes with its terminator, two more than the buffer has.
    EXPECT_FALSE(MakeVersionedName(name, sizeof name, "abcdef", 12));
}

TEST(FileMaint, VersionedRenameWithoutLimit) {
    TempDir dir;
    std::string x = dir.file("y");
    testkit::write_text(x, "first");
    ASSERT_EQ(RenameVersionedFile(x.c_str(), 0), 1);
    EXPECT_EQ(testkit::read_text(x + ".1"), "first");
    // Together with .1 from the first rename this takes all 1000 numbers. A limit of 0 does not
    // rotate, so the call fails and path stays where it is.
    for (int i = 2; i <= 1000; ++i) testkit::write_text(x + "." + std::to_string(i), "");
    testkit::write_text(x, "last");
    EXPECT_EQ(RenameVersionedFile(x.c_str(), 0), 0);
    EXPECT_EQ(testkit::read_text(x), "last");
}

// A deletion that fails is reported, and nothing is replaced.
int refuse_unlink(const char*) {
    // Must be something other than ENOENT, which remove_file would count as a successful deletion.
    errno = EACCES;
    return -1;
}

TEST(FileMaint, FailedDeletionIsReported) {
    TempDir dir;
    std::string x = dir.file("x.log");
    testkit::write_text(x, "now");
    testkit::write_text(x + ".old", "older");
    testkit::write_text(x + ".1", "one");
    PosixIOCalls calls{};
    calls.unlink_fn = refuse_unlink;
    posix_io_set_calls(&calls);
    EXPECT_EQ(RenameVersionedFile(x.c_str(), -1), 0);
    // With max 1 and .1 taken, the rotation starts by deleting .1, so it fails before path is
    // touched.
    EXPECT_EQ(RenameVersionedFile(x.c_str(), 1), 0);
    // Index 0 gives the bare path and index 1 gives path.1. It captures nothing, which lets it
    // convert to the plain function pointer the rotation takes; the path comes through the
    // context.
    auto name = [](char* buf, size_t size, void* ctx, int i) {
        snprintf(buf, size, "%s%s", static_cast<std::string*>(ctx)->c_str(),
                 i ? ("." + std::to_string(i)).c_str() : "");
    };
    EXPECT_FALSE(RenameAndRotateOstraTraceFiles(name, &x, 0));
    // One numbered file and keep 1 make file 1 the one to drop; its failed deletion has to stop
    // the rename of the current file.
    EXPECT_FALSE(RenameAndRotateOstraTraceFiles(name, &x, 1));
    posix_io_set_calls(nullptr);
    EXPECT_EQ(testkit::read_text(x), "now");
    EXPECT_EQ(testkit::read_text(x + ".old"), "older");
    EXPECT_EQ(testkit::read_text(x + ".1"), "one");
}

void trace_name(char* buf, size_t size, void* ctx, int index) {
    snprintf(buf, size, "%s/trace%d.log", static_cast<const char*>(ctx), index);
}

TEST(FileMaint, TraceRotation) {
    TempDir dir;
    auto file = [&](int i) { return dir.file("trace" + std::to_string(i) + ".log"); };
    for (int i = 0; i <= 4; ++i) testkit::write_text(file(i), "t" + std::to_string(i));
    // The context is an untyped pointer; trace_name casts it back to the directory's characters,
    // which have to outlive the calls.
    void* ctx = const_cast<char*>(dir.path().c_str());
    ASSERT_TRUE(RenameAndRotateOstraTraceFiles(trace_name, ctx, 2));
    EXPECT_EQ(testkit::read_text(file(1)), "t4");
    EXPECT_EQ(testkit::read_text(file(2)), "t0");
    EXPECT_FALSE(present(file(0)));
    EXPECT_FALSE(present(file(3)));
    testkit::write_text(file(0), "new");
    // Two numbered files are fewer than keep, so none is deleted or moved and the current file
    // simply becomes number 3.
    ASSERT_TRUE(RenameAndRotateOstraTraceFiles(trace_name, ctx, 5));
    EXPECT_EQ(testkit::read_text(file(3)), "new");
    testkit::write_text(file(0), "cur");
    // Keep 0 deletes the numbered files only; the current one is neither renamed nor removed.
    ASSERT_TRUE(RenameAndRotateOstraTraceFiles(trace_name, ctx, 0));
    EXPECT_EQ(testkit::read_text(file(0)), "cur");
    EXPECT_FALSE(present(file(1)));
}

TEST(FileMaint, DatedRenameAndCopy) {
    TempDir dir;
    std::string f = dir.file("data.txt");
    testkit::write_text(f, "one");
    ASSERT_EQ(RenameFileUsingDate(f.c_str(), "log"), 1);
    std::string first = dir.file(today() + "00.log");
    EXPECT_EQ(testkit::read_text(first), "one");
    testkit::write_text(f, "two");
    // The prefix makes it a different name, so its counter starts at 00 although the unprefixed 00
    // exists. The extension is given with a dot here and without one above, and both yield a
    // single dot.
    ASSERT_EQ(RenameFileUsingDateWithPrefix(f.c_str(), ".log", "pre"), 1);
    EXPECT_EQ(testkit::read_text(dir.file("pre-" + today() + "00.log")), "two");
    testkit::write_text(f, "three");
    // 00.log is still there from the first rename, so the counter moves on to 01.
    ASSERT_EQ(RenameFileUsingDate(f.c_str(), "log"), 1);
    EXPECT_EQ(testkit::read_text(dir.file(today() + "01.log")), "three");

    std::string src = dir.file("src.db");
    // Longer than one block, so the copy loop has to run more than once: with 4096-byte pages it
    // reads 4096, 4096 and 1808 bytes.
    testkit::write_text(src, std::string(10000, 'q'));
    char out[4096];
    // The extension is part of the name that is checked, so the .log files of the same day do not
    // use up numbers for .bak.
    ASSERT_EQ(CopyFileUsingDate(src.c_str(), "bak", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir.file(today() + "00.bak"));
    EXPECT_EQ(testkit::read_text(out), std::string(10000, 'q'));
    ASSERT_EQ(CopyFileUsingDate(src.c_str(), "bak", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir.file(today() + "01.bak"));
    // The file name alone, six date digits, two counter digits and ".bak", has 12 characters and
    // cannot fit in 10 bytes.
    EXPECT_EQ(CopyFileUsingDate(src.c_str(), "bak", out, 10), 0);
    EXPECT_EQ(RenameFileUsingDate(dir.file("missing").c_str(), "x"), 0);

    // A file without a directory part stays in the current directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    testkit::write_text("local.txt", "l");
    // The result is kept and checked only after changing back, so a failure does not leave the
    // process in the temporary directory.
    int rc = RenameFileUsingDate("local.txt", "old");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(testkit::read_text(dir.file(today() + "00.old")), "l");
}

TEST(FileMaint, FailedCopyLeavesNoTarget) {
    TempDir dir;
    std::string src = dir.file("src");
    testkit::write_text(src, "abc");
    PosixIOCalls calls{};
    // The target has already been created when the first write fails, so its absence afterwards
    // shows that the copy removed it. ENOSPC is not EEXIST, so no further number is tried.
    calls.write_fn = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    posix_io_set_calls(&calls);
    char out[4096];
    int rc = CopyFileUsingDate(src.c_str(), "bak", out, sizeof out);
    posix_io_set_calls(nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(present(dir.file(today() + "00.bak")));
}

TEST(FileMaint, DirectoryTrees) {
    TempDir dir;
    // The trailing slash is intended: it has to be stripped before the last component can be split
    // off to find the parent.
    std::string deep = dir.file("a/b/c/");
    ASSERT_EQ(CreateDirectoryTree(deep.c_str(), 0700, nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(dir.file("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(CreateDirectoryTree(deep.c_str(), 0700, nullptr), 1);
    std::string file = dir.file("a/f");
    testkit::write_text(file, "x");
    // Cleared so that the ENOTDIR checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(CreateDirectoryTree(file.c_str(), 0700, nullptr), 0);
    EXPECT_EQ(errno, ENOTDIR);

    testkit::write_text(dir.file("a/b/c/x"), "1");
    testkit::write_text(dir.file("a/b/y"), "2");
    // The link's target lies outside the tree to be deleted and is written just below, so its text
    // shows whether the cleanup followed the link.
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("a/b/link").c_str()), 0);
    testkit::write_text(dir.file("outside"), "keep");
    EXPECT_EQ(CleanupDirectory(file.c_str()), 1);  // not a directory: nothing deleted
    EXPECT_TRUE(present(file));
    testkit::write_text(dir.file("a/b/.hidden"), "h");
    // The result is 1 although a and a/b remain: the hidden file keeps them from being empty, and
    // that is not counted as a failure.
    EXPECT_EQ(CleanupDirectory(dir.file("a").c_str()), 1);
    EXPECT_FALSE(present(file));
    EXPECT_FALSE(present(dir.file("a/b/c")));
    EXPECT_TRUE(present(dir.file("a/b/.hidden")));               // and with it a/b and a
    EXPECT_EQ(testkit::read_text(dir.file("outside")), "keep");  // links are deleted, not followed
}

TEST(FileMaint, DiskSpace) {
    uint64_t free_bytes = 0, total = 0;
    ASSERT_EQ(DiskFreeSpace("/", &free_bytes, &total, 0), 1);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free_bytes, total);
    EXPECT_EQ(DiskFreeSpace(nullptr, &free_bytes, &total, 0), 0);
    EXPECT_EQ(DiskFreeSpace("/no/such/path", &free_bytes, &total, 0), 0);
}

}  // namespace
