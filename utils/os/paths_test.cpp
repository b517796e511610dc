/*
 * Exercises the path functions, the temporaries written beside an output and the choice of where
 * output goes, mostly against a real file system. The text functions run through small tables of
 * input and expected result, with buffers sized to the byte to show where text is cut. Tests that
 * touch files work inside a TempDir of their own. Where a writer has to die, hold a lock or meet a
 * size limit, the test forks a child that reports through a pipe or its exit status, because a
 * failed expectation inside the child would not reach the parent's test run. Checks that need a
 * file owned by someone else run only as root.
 */
#include "utils/os/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::ScopedEnv;
using testkit::TempDir;

TEST(Paths, SeparatorsNamesAndExtensions) {
    // Kind 0 passes over "\" and ":", so the last separator is the "/" at index 1; kind 2 takes
    // the ":" at index 5.
    EXPECT_STREQ(FindLastPathSeparator(nullptr, "a/b\\c:d", 0), "/b\\c:d");
    EXPECT_STREQ(FindLastPathSeparator(nullptr, "a/b\\c:d", 2), ":d");
    EXPECT_STREQ(FindNextPathSeparator(nullptr, "a\\b/c", 2), "\\b/c");
    // An unknown kind matches nothing, even though the path holds a "/".
    EXPECT_EQ(FindNextPathSeparator(nullptr, "a/b", 7), nullptr);
    EXPECT_STREQ(FindFilename(nullptr, "/x/y.z", 0), "y.z");
    EXPECT_STREQ(FindFilename(nullptr, "plain", 0), "plain");
    // The only dot belongs to the directory, and the search is confined to the file name part.
    EXPECT_EQ(FindExtensionSeparator(nullptr, "dir.d/file"), nullptr);
    EXPECT_STREQ(FindExtensionSeparator(nullptr, "d/.profile"), ".profile");
    char buf[32];
    EXPECT_STREQ(GetFilename(nullptr, "/a/b.c", buf, sizeof buf), "b.c");
    EXPECT_STREQ(GetFilenameNoExtension(nullptr, "/a/b.tar.gz", buf, sizeof buf), "b.tar");
    // Two bytes are an exact fit: one character and the terminating null.
    EXPECT_STREQ(GetFilenameNoExtension(nullptr, "/a/b", buf, 2), "b");
}

TEST(Paths, EditingInPlace) {
    struct {
        const char* path;
        const char* ext;
        const char* appended;
        const char* replaced;
    } cases[] = {
        {"a.b.c", "txt", "a.b.c", "a.b.txt"},
        {"a.b.c", nullptr, "a.b.c", "a.b"},
        {"dir.d/file", ".log", "dir.d/file.log", "dir.d/file.log"},
        {"x", "", "x.", "x."},
    };
    // Both functions write in place, so each gets its own copy. For "a.b.c" with "txt", appending
    // finds ".c" and changes nothing, while replacing cuts at ".c" and adds ".txt". An empty ext
    // is not a null one: "x" still gains the dot and becomes "x.".
    for (auto& c : cases) {
        char a[64], r[64];
        strcpy(a, c.path);
        strcpy(r, c.path);
        EXPECT_STREQ(AppendExtension(nullptr, a, sizeof a, c.ext), c.appended) << c.path;
        EXPECT_STREQ(ReplaceExtension(nullptr, r, sizeof r, c.ext), c.replaced) << c.path;
    }
    // Four letters, the dot and the null fill the six bytes, so nothing of "txt" fits.
    char small[6] = "abcd";
    ReplaceExtension(nullptr, small, sizeof small, "txt");
    EXPECT_STREQ(small, "abcd.");  // bounded

    // In "a/" the final slash is also the first separator and stays; in "/a/" another one comes
    // before it, so the final one goes.
    const std::pair<const char*, const char*> slashes[] = {
        {"/", "/"}, {"a/", "a/"}, {"/a/", "/a"}, {"a/b/", "a/b"}, {"", ""}};
    for (auto [in, out] : slashes) {
        char p[16];
        strcpy(p, in);
        EXPECT_STREQ(RemoveTrailingSlash(nullptr, p), out) << in;
    }
    char p[16] = "a/b/c";
    RemoveFilename(nullptr, p);
    EXPECT_STREQ(p, "a/b/");
    strcpy(p, "name");
    RemoveFilename(nullptr, p);
    EXPECT_STREQ(p, "");
    // Only "/" counts here, so the result points at index 3 and the text is not cut.
    strcpy(p, "a\\b/");
    EXPECT_STREQ(RemoveTrailingBackslash(nullptr, p), "/");
    EXPECT_STREQ(p, "a\\b/");

    char s[8] = "ab";
    size_t room = 0;
    char* end = AppendPathSeparator(nullptr, s, sizeof s, &room);
    EXPECT_STREQ(s, "ab/");
    EXPECT_EQ(end, s + 3);
    // The room is 8 bytes less the 3 characters, so it includes the byte that holds the null.
    EXPECT_EQ(room, 5u);
    AppendPathSeparator(nullptr, s, sizeof s, &room);
    EXPECT_STREQ(s, "ab/");
    // Two characters and the null fill the array; the separator is left out rather than written
    // over the null.
    char full[3] = "ab";
    AppendPathSeparator(nullptr, full, sizeof full, &room);
    EXPECT_STREQ(full, "ab");
}

TEST(Paths, RelativeToParent) {
    struct {
        const char* path;
        // The results for allow_up 0 and 1. With 1 the depth decides: "a/../../b" goes 1, 0, -1
        // and fails, while "a/b/../.." ends at 0 and passes. With 0 a single step up is enough to
        // fail, and a part that merely ends in two dots, as in "a/x../b", fails as well.
        int up0, up1;
    } cases[] = {
        {"", 1, 1},      {"a/b", 1, 1},     {"a/../b", 0, 1},    {"a/../../b", 0, 0},
        {"../a", 0, 0},  {"a/..", 0, 1},    {"..", 0, 0},        {"a/x../b", 0, 1},
        {"a/./b", 1, 1}, {"a//../b", 0, 1}, {"a/b/../..", 0, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(IsRelativeToParent(nullptr, c.path, 0), c.up0) << c.path;
        EXPECT_EQ(IsRelativeToParent(nullptr, c.path, 1), c.up1) << c.path;
    }
}

TEST(Paths, SplitAndMake) {
    // The three pieces put together give the path again. The extension starts at the last dot of
    // the file name, so "x.tar.gz" splits before ".gz", ".profile" is all extension with an empty
    // name, and the dot in "a.d/b" is not considered.
    struct {
        const char* path;
        const char* dir;
        const char* name;
        const char* ext;
    } cases[] = {
        {"/usr/lib/x.tar.gz", "/usr/lib/", "x.tar", ".gz"},
        {".profile", "", "", ".profile"},
        {"dir/", "dir/", "", ""},
        {"a.d/b", "a.d/", "b", ""},
    };
    for (auto& c : cases) {
        // The drive starts as "x" so that the empty result below proves it was written.
        char dir[32], name[32], ext[32], drive[4] = "x";
        EXPECT_EQ(
            ut_splitpath(c.path, drive, sizeof drive, dir, sizeof dir, name, sizeof name, ext, sizeof ext),
            1);
        EXPECT_STREQ(drive, "");
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
    }
    const char* name = nullptr;
    // Starts at 9 to show that an absent piece has its length set to 0 and is not just skipped.
    size_t name_len = 9;
    ut_splitpath2(".profile", nullptr, nullptr, nullptr, nullptr, &name, &name_len, nullptr, nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(name_len, 0u);
    char small[4];
    // The directory "/usr/lib/" needs ten bytes with its null and gets four, so the split reports
    // 0; the null buffers are passed over.
    EXPECT_EQ(ut_splitpath("/usr/lib/x", nullptr, 0, small, sizeof small, nullptr, 0, nullptr, 0), 0);

    char out[16];
    // The drive "C:" leaves no trace in the result, and with no separator given "/" is used.
    EXPECT_EQ(ut_makepath(out, sizeof out, "C:", "a", "b", "c", nullptr), 1);
    EXPECT_STREQ(out, "a/b.c");
    // The separator given takes the place of the one dir already ends with: "a/" and ":" make
    // "a:".
    EXPECT_EQ(ut_makepath(out, sizeof out, nullptr, "a/", "b", "c", ":"), 1);
    EXPECT_STREQ(out, "a:b.c");
    // An empty dir brings no separator, and an ext with its own dot gets no second one.
    EXPECT_EQ(ut_makepath(out, sizeof out, nullptr, "", "b", ".c", nullptr), 1);
    EXPECT_STREQ(out, "b.c");
    // "abc/def" needs eight bytes with its null.
    EXPECT_EQ(ut_makepath(out, 5, nullptr, "abc", "def", nullptr, nullptr), 0);
}

TEST(Paths, Sanitize) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Steps up stop at the root: "/a/../../b" uses one on "a", loses the other and gives "/b". A
    // final slash survives in "/a/b/c/", but "." and ".." leave none behind. "/.." comes out empty
    // while "/" stays as it is. Relative input is put behind the working directory, which is why
    // that is read first.
    struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"/a//b/./c/", "/a/b/c/"},
        {"/a/b/..", "/a"},
        {"/a/../../b", "/b"},
        {"/", "/"},
        {"/a/.", "/a"},
        {"x/y", std::string(cwd) + "/x/y"},
        {"/..", ""},
    };
    for (auto& c : cases) {
        char out[4097];
        ASSERT_NE(SanitizePath(out, sizeof out, c.in), nullptr);
        EXPECT_EQ(out, c.out) << c.in;
    }
    // Five bytes hold four characters and the null; the rest is cut.
    char small[5];
    SanitizePath(small, sizeof small, "/abcdef");
    EXPECT_STREQ(small, "/abc");
}

TEST(Paths, ContainmentResolvesLinks) {
    TempDir dir;
    std::string allowed = dir.file("allowed");
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(allowed.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (allowed + "/escape").c_str()), 0);
    ASSERT_EQ(symlink(allowed.c_str(), dir.file("alias").c_str()), 0);
    // The first directory does not exist, so the cases expected to pass show that a missing entry
    // does not end the search through the list.
    std::string list = dir.file("nothing") + ":" + allowed;
    EXPECT_EQ(CheckForFilePathAccessibility(nullptr, list.c_str(), (allowed + "/x/../y").c_str()), 1);
    // Neither "new" nor the file in it exists: a path about to be created can be judged too.
    EXPECT_EQ(CheckForFilePathAccessibility(nullptr, list.c_str(), (allowed + "/new/file").c_str()), 1);
    // "allowedfile" begins with the same text as "allowed" but is its sibling, so the comparison
    // has to end at a separator.
    EXPECT_EQ(CheckForFilePathAccessibility(nullptr, list.c_str(), (allowed + "file").c_str()), 0);
    // By its text this path is inside; only resolving the link shows that it ends up in "outside".
    EXPECT_EQ(CheckForFilePathAccessibility(nullptr, list.c_str(), (allowed + "/escape/f").c_str()), 0);
    EXPECT_EQ(CheckForFilePathAccessibility(nullptr, list.c_str(), (allowed + "/../outside/f").c_str()), 0);
    // A link to the allowed directory leads into it.
    EXPECT_EQ(CheckForFilePathAccessibility(nullptr, list.c_str(), dir.file("alias/f").c_str()), 1);
    // A null list gives access to nothing.
    EXPECT_EQ(CheckForFilePathAccessibility(nullptr, nullptr, "/tmp/x"), 0);
    EXPECT_EQ(CheckForFilePathAccessibility(nullptr, "/tmp:/var", "/tmpfile"), 0);
}

TEST(Paths, FileChecks) {
    TempDir dir;
    std::string f = dir.write("f", {'x'});
    EXPECT_TRUE(FileExists(f.c_str()));
    EXPECT_FALSE(FileExists(dir.file("none").c_str()));
    EXPECT_TRUE(IsFullyQualifiedPathname("/a"));
    // The root alone does not count; something has to follow the slash.
    EXPECT_FALSE(IsFullyQualifiedPathname("/"));
    EXPECT_FALSE(IsFullyQualifiedPathname("a/b"));
    EXPECT_FALSE(IsRawDevice(f.c_str()));
    EXPECT_TRUE(IsRawDevice("/dev/null"));
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(IsRawDevice(fifo.c_str()));
    char q[] = "\"a\"b\"";
    RemoveQuotes(q);
    EXPECT_STREQ(q, "ab");
    char canon[4096];
    strcpy(canon, (dir.path() + "/./f").c_str());
    ASSERT_NE(CanonicalizePath(canon, sizeof canon), nullptr);
    char expect[4096];
    // The expected text comes from realpath as well, because the temporary directory may itself be
    // reached through a link.
    ASSERT_NE(realpath(f.c_str(), expect), nullptr);
    EXPECT_STREQ(canon, expect);
    // A failed resolution has to leave the caller's text as it was, which the last check compares.
    strcpy(canon, "/no/such/thing");
    EXPECT_EQ(CanonicalizePath(canon, sizeof canon), nullptr);
    EXPECT_STREQ(canon, "/no/such/thing");
}

TEST(Paths, TempDirectory) {
    // Clears the four variables the search reads, so that the environment the tests run in cannot
    // decide the results.
    ScopedEnv a("KXTMP17", nullptr), b("TMP", nullptr), c("TMPDIR", nullptr), d("TEMP", nullptr);
    char buf[256] = "junk";
    // With size 0 not even a null may be written, so "junk" stays.
    EXPECT_EQ(UTGetTempDir(buf, 0), 0u);
    EXPECT_STREQ(buf, "junk");
    EXPECT_EQ(UTGetTempDir(buf, sizeof buf), 0u);
    EXPECT_EQ(UTGetTempDirOrDefault(buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, "/tmp");
    {
        // TEMP is set first and TMPDIR second, yet TMPDIR wins by its place in the search, not by
        // the time it was set.
        ScopedEnv t("TEMP", "/t3");
        ScopedEnv u("TMPDIR", "/t2");
        EXPECT_EQ(UTGetTempDir(buf, sizeof buf), 3u);
        EXPECT_STREQ(buf, "/t2");
        ScopedEnv e("KXTMP17", "");
        EXPECT_EQ(UTGetTempDir(buf, sizeof buf), 0u);  // set but empty ends the search
    }
    // The value is longer than the buffer, yet the length stops at 149 and not at 255: the
    // function has a bound below the buffer size. With a size of 10 the buffer is the tighter
    // bound and leaves nine characters.
    std::string longer(300, 'x');
    ScopedEnv l("TMP", longer.c_str());
    EXPECT_EQ(UTGetTempDir(buf, sizeof buf), 149u);
    EXPECT_EQ(UTGetTempDir(buf, 10), 9u);
}

namespace {
// What a process wrote into a pipe before it ended, split at newlines.
std::vector<std::string> lines_from(int fd) {
    std::string all;
    char buf[512];
    // read returns 0 only when every write end is closed, so the caller has to close its own copy
    // first or this loop waits forever.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    std::vector<std::string> out;
    // Text after the last newline is dropped: a line counts only when it was written to its end.
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(all.substr(at, nl - at));
    return out;
}
// Without a "/" rfind gives npos, and adding 1 wraps to 0, so the whole name comes back.
std::string base_of(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}
}  // namespace

// A killed writer's temporary is removed by the next one into the folder; nothing else is: not a
// live writer's (by its process id, or by its lock for a writer whose id means nothing here), not a
// link (nor what it leads to), not a folder or pipe, and not a user's file whose name only has the
// shape of one (without a temporary's own check).
TEST(Paths, TemporariesOfKilledRunsAreRemovedByTheNext) {
    TempDir dir;
    const std::string out = dir.file("out.txt");
    int names[2], ready[2];
    ASSERT_EQ(pipe(names), 0);
    ASSERT_EQ(pipe(ready), 0);
    // The killed writer: its temporary, and the names its temporaries beside other files would have.
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        // The names carry the id of the process that makes them, so the child has to build them.
        // Its real temporary goes in front: the parent finds it as named[0] and the others, in the
        // order of this loop, as named[1] to named[5].
        close(names[0]);
        std::string temp, list;
        for (const char* other : {"locked", "link", "folder", "fifo", "foreign"})
            list += base_of(TempNameBeside(dir.file(other), 0)) + "\n";
        const int fd = OpenTempBeside(out, &temp);
        list = base_of(temp) + "\n" + list;
        if (fd < 0 || write(fd, "partial", 7) != 7 ||
            write(names[1], list.data(), list.size()) != ssize_t(list.size()))
            _exit(1);
        // SIGKILL cannot be caught, so no cleanup runs and the temporary stays behind.
        raise(SIGKILL);
    }
    // While the parent holds this end open, lines_from would never see the end of the pipe.
    close(names[1]);
    int status = 0;
    // Until it is waited for, a dead child stays a zombie and its process id remains in use.
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    // Tells the intended kill from an early _exit(1) after a failed step.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::vector<std::string> named = lines_from(names[0]);
    close(names[0]);
    ASSERT_EQ(named.size(), 6u);
    const std::string dead = std::to_string(killed);
    const std::string& left = named[0];
    // The name is the output's name, ".part", the process id, a counter of 0 and then the check,
    // which is not compared here.
    ASSERT_EQ(left.rfind("out.txt.part" + dead + "-0-", 0), 0u) << left;
    ASSERT_TRUE(testkit::present(dir.file(left)));

    // A live process with a temporary of its own, holding a lock on a file named by a gone process
    // (a writer in another id space).
    const std::string locked = dir.file(named[1]);
    { std::ofstream(locked) << "x"; }
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const std::string path = TempNameBeside(dir.file("child"), 0), own = base_of(path) + "\n";
        const int mine = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const int fd = open(locked.c_str(), O_RDONLY);
        // The lock lives as long as this descriptor is open, so the child has to stay alive to
        // keep it.
        if (mine < 0 || fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        // Reported only after the lock is taken; otherwise the parent could sweep the folder while
        // the file is still unlocked.
        if (write(ready[1], own.data(), own.size()) != ssize_t(own.size())) _exit(1);
        pause();
        _exit(0);
    }
    std::string child_temp;
    // Reads up to the newline only: the pipe does not reach its end while the holder lives.
    for (char c = 0; read(ready[0], &c, 1) == 1 && c != '\n';) child_temp += c;
    ASSERT_FALSE(child_temp.empty());
    // What the sweep has to leave, with the reason printed if it is gone. The wrong check differs
    // from the dead writer's name in its last character only. The check of another name is made by
    // dropping the seven characters of "out.txt" and putting "a" before the same tail.
    struct Kept {
        std::string name;
        const char* what;
    } kept[] = {
        {base_of(TempNameBeside(dir.file("live"), 0)), "this process's"},
        {child_temp, "a running process's"},
        {named[1], "locked"},
        {named[2], "a link"},
        {named[3], "a folder"},
        {named[4], "a pipe"},
        {"a.part" + dead + "-0", "a user's file of a temporary's shape, without the check"},
        {named[0].substr(0, named[0].size() - 1) + (named[0].back() == '0' ? "1" : "0"), "a wrong check"},
        {"a" + named[0].substr(7), "the check of another name"},
        {"a.part" + dead + "-0x", "not the shape"},
        {"a.part0" + dead + "-0", "leading zero"},
        {"a.part" + dead + "-100", "beyond the counter"},
        {"a.part" + dead, "no counter"},
        {".part" + dead + "-0", "nothing in front"},
        {"a.partial", "another name"},
    };
    const std::string target = dir.file("target");
    { std::ofstream(target) << "keep me"; }
    // Makes each entry in its own kind. The locked file and the child's temporary exist already
    // and are not written again.
    for (const Kept& c : kept) {
        const std::string path = dir.file(c.name);
        if (c.name == named[2])
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        else if (c.name == named[3])
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        else if (c.name == named[4])
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else if (c.name != named[1] && c.name != child_temp)
            std::ofstream(path) << "x";
    }
    // Someone else's file is not this user's to remove.
    std::string foreign;
    // Giving a file away takes root; for another user the name stays empty and the check below is
    // skipped.
    if (geteuid() == 0) {
        foreign = dir.file(named[5]);
        std::ofstream(foreign) << "x";
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }

    std::string temp;
    // The new output has a different name: the sweep covers the folder, not just the temporaries
    // of one output.
    const int fd = OpenTempBeside(dir.file("next.txt"), &temp);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_FALSE(testkit::present(dir.file(left)));
    for (const Kept& c : kept) EXPECT_TRUE(testkit::present(dir.file(c.name))) << c.what;
    if (!foreign.empty()) {
        EXPECT_TRUE(testkit::present(foreign));
    }
    // Removing or writing through the link would have shown in the file it points to.
    EXPECT_EQ(testkit::read_text(target), "keep me");
    // The kill ends the holder's lock, and the wait after it frees its process id; the sweep needs
    // both to take the two files.
    kill(holder, SIGKILL);
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    // Once that process is gone, its own and the one it held locked go too.
    EXPECT_EQ(RemoveStaleTemps(dir.path()), 2);
    EXPECT_FALSE(testkit::present(locked));
    EXPECT_FALSE(testkit::present(dir.file(child_temp)));
    close(ready[0]);
    close(ready[1]);
}

// A pipe nobody reads is waited for: said once, ended by the stop (EINTR); with a reader the open is
// at once, and the descriptor blocks as a plain open's does.
TEST(Paths, APipeWithoutAReaderIsWaitedForUntilAStop) {
    TempDir dir;
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    struct Seen {
        int said = 0, asked = 0;
        std::string target;
    } seen;
    OutputWait wait;
    wait.arg = &seen;
    wait.waiting = [](void* arg, const char* target) {
        auto* s = static_cast<Seen*>(arg);
        ++s->said;
        s->target = target;
    };
    // Answers true on the third question, so the open is retried while the notice must still come
    // only once.
    wait.stop = [](void* arg) { return ++static_cast<Seen*>(arg)->asked == 3; };
    EXPECT_EQ(OpenOutputInPlace(pipe, &wait), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(seen.said, 1);
    EXPECT_EQ(seen.target, pipe);
    EXPECT_EQ(seen.asked, 3);

    // With O_NONBLOCK the read end opens at once; without it this open would itself wait for a
    // writer.
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Clears the counts of the first wait, so that said can show there was no second one.
    seen = Seen{};
    const int fd = OpenOutputInPlace(pipe, &wait);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(seen.said, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(reader, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(fd);
    close(reader);
}

// Where output for a name goes: the name, the file a trusted link leads to (made where a dangling one
// points, in a folder that is there), or the device itself.
TEST(Paths, OutputTargets) {
    TempDir dir;
    const std::string file = dir.file("file"), link = dir.file("link"), dangling = dir.file("dangling");
    { std::ofstream(file) << "x"; }
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("none").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    // A relative link counts from its own folder: from "sub" it leads to "later" beside "sub",
    // whatever the working directory is.
    ASSERT_EQ(symlink("../later", dir.file("sub/relative").c_str()), 0);
    // Two links in a row, the second dangling; the target is the file at the very end.
    ASSERT_EQ(symlink("dangling", dir.file("chain").c_str()), 0);
    ASSERT_EQ(symlink("missing/x", dir.file("no-folder").c_str()), 0);
    // Here the folder part exists but is a regular file, which is refused like a missing one.
    ASSERT_EQ(symlink("file/x", dir.file("file-as-folder").c_str()), 0);
    // A followed link gives a resolved path, while a plain name comes back as it was passed. The
    // temporary directory may lie behind a link, so the two can differ.
    char* real = realpath(file.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string resolved = real;
    free(real);
    const std::string real_dir = resolved.substr(0, resolved.rfind('/') + 1);
    struct Case {
        std::string name;
        int kind;
        std::string target;
    } cases[] = {
        {dir.file("new"), 1, dir.file("new")},
        {file, 1, file},
        {link, 1, resolved},
        {dangling, 1, real_dir + "none"},
        {dir.file("sub/relative"), 1, real_dir + "later"},
        {dir.file("chain"), 1, real_dir + "none"},
        {dir.file("no-folder"), -1, ""},
        {dir.file("file-as-folder"), -1, ""},
        {dir.path(), -1, ""},
        {"/dev/null", 0, "/dev/null"},
    };
    for (const Case& c : cases) {
        std::string target;
        EXPECT_EQ(OutputTarget(c.name, &target), c.kind) << c.name;
        // A refusal is judged by its result alone; the target is not looked at.
        if (c.kind >= 0) {
            EXPECT_EQ(target, c.target) << c.name;
        }
    }
    // A link someone else planted in a shared (sticky) folder is not followed.
    if (geteuid() == 0) {
        const std::string shared = dir.file("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        const std::string planted = shared + "/planted";
        ASSERT_EQ(symlink(file.c_str(), planted.c_str()), 0);
        // lchown changes the owner of the link itself; chown would follow it and give away the
        // file.
        ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
        std::string target;
        EXPECT_EQ(OutputTarget(planted, &target), -1);
        EXPECT_EQ(errno, EACCES);
        // Nor is one that points nowhere yet: it would have the run make a file of its choosing.
        const std::string nowhere = shared + "/nowhere";
        ASSERT_EQ(symlink(dir.file("chosen").c_str(), nowhere.c_str()), 0);
        ASSERT_EQ(lchown(nowhere.c_str(), 65534, 65534), 0);
        EXPECT_EQ(OutputTarget(nowhere, &target), -1);
        EXPECT_EQ(errno, EACCES);
    }
}

// A stream whose write failed (a file-size limit here, as a full disk) gives that failure's reason when
// closed, whatever became of errno since; its temporary is gone and the earlier file stays.
TEST(Paths, AFailedTempStreamSaysWhyWhenClosed) {
    TempDir dir;
    const std::string name = dir.file("out.dmp");
    std::ofstream(name) << "earlier";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills a process that writes past its file-size limit; ignored,
        // the write fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        // Set in the child only, so the limit does not reach the other tests.
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string temp;
        FILE* f = OpenTempStream(name, &temp);
        if (f == nullptr) _exit(2);
        const std::string block(1000, 'x');
        // Forty blocks make 40000 bytes against a limit of 4096. The results of fwrite are not
        // looked at, so the failure has to come out at the close.
        for (int i = 0; i < 40; ++i) fwrite(block.data(), 1, block.size(), f);
        errno = 0;  // as any call since the failed write may leave it
        const bool kept = CloseTempStream(f, temp, name, true);
        struct stat st;
        // Each failure has its own exit code: 2 no stream, 3 output kept, 4 another reason than
        // EFBIG, 5 temporary still there.
        _exit(kept ? 3 : errno != EFBIG ? 4 : stat(temp.c_str(), &st) == 0 ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testkit::read_text(name), "earlier");
}

TEST(Paths, AddCharsToBuffer) {
    char buf[8] = "ab";
    // From offset 2 five characters fit before the null, so "cdefg" goes in and the end is 7.
    EXPECT_EQ(AddCharsToBuffer(buf, sizeof buf, 2, "cdefghij"), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    // Offset 7 is the place of the null in eight bytes, so nothing fits and the offset comes back
    // unchanged.
    EXPECT_EQ(AddCharsToBuffer(buf, sizeof buf, 7, "x"), 7u);
    EXPECT_EQ(AddCharsToBuffer(buf, sizeof buf, 1, nullptr), 1u);
}

}  // namespace
