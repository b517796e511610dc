/*
 * Drives INI file objects against real files in a temporary directory and compares the text on
 * disk, the section names and the values with what is expected. Most checks go through a small
 * wrapper that copies results into strings and gives borrowed objects back. Failures are staged by
 * swapping the process-wide read and write calls or by making allocations fail; a swapped call
 * stays in force until it is reset with null, so a test that installs one must also remove it.
 * Locking is checked against a forked child, and sharing of one object against several threads.
 */
#include "utils/config/ini_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/files.h"
#include "testkit/heap_fault.h"
#include "testkit/resfile_writer.h"
#include "utils/os/posix_io.h"
#include "utils/ut_alloc.h"

namespace {

using testkit::ScopedEnv;
using testkit::TempDir;

// Skips "." and "..", so a directory holding just the INI file counts 1 and a leftover temporary
// file from a write-back makes it 2. A directory that can't be opened counts 0.
int count_files(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        closedir(d);
    }
    return n;
}

struct Ini {
    explicit Ini(const std::string& path, char comment = 0, unsigned max = 0, unsigned scrambled = 0)
        : file(path.c_str(), 1, max, 0, e_cfg_ds_dir_product, 0, scrambled, comment) {}
    c_cfg_inifile file;
    std::string value(const char* section, const char* key) {
        c_cfg_section* s = file.read_section(section);
        std::string v = s && s->get_value(key) ? s->get_value(key) : "<none>";
        file.delete_section_object(s);
        return v;
    }
    // Names come in list order with a comma after each, so two sections read "a,b,". The caller
    // owns the list, hence the delete; a null list gives an empty string.
    std::string names() {
        c_cfg_name_list* list = file.list_sections();
        std::string out;
        for (c_cfg_name* n = list ? list->first_name() : nullptr; n; n = list->next_name(n))
            out += std::string(n->name) + ",";
        delete list;
        return out;
    }
    // Writes a section holding just this one entry, which replaces the whole section of that name:
    // other keys it had on disk are gone afterwards. The section lives on the stack and dies on
    // return, while later reads still find the data.
    bool put(const char* section, const char* key, const char* value) {
        c_cfg_section s(section);
        s.set_value(key, value);
        return file.write_section(&s);
    }
};

TEST(IniFile, ParsesLinesAsWritten) {
    TempDir dir;
    std::string path = dir.file("a.ini");
    testkit::write_text(path,
                        "k=before any section\r\n"
                        "  [ Sec ]  \r\n"
                        "k = v\n"
                        "x\n"
                        "=y\n"
                        ";c=comment\n"
                        " ;k2=kept\n"
                        "\n\n\r\r"
                        "[Dup]\nn=1\n[dup]\nn=2\n"
                        "[Last]\n"
                        "[Other\n"
                        "tail=t");
    // The comment character counts only in the first column: ";c=comment" is dropped, while "
    // ;k2=kept" has a leading space and becomes an entry with the key ";k2".
    Ini ini(path, ';');
    ASSERT_TRUE(ini.file.open_read_only());
    // Spaces inside the brackets belong to the name, those outside do not. Dup and dup are both
    // listed, since parsing does not merge names that differ in case.
    EXPECT_EQ(ini.names(), " Sec ,Dup,dup,Last,");
    c_cfg_section* s = ini.file.read_section(" sec ");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->get_value("K"), "v");
    EXPECT_STREQ(s->get_value(";k2"), "kept");
    EXPECT_EQ(s->get_value(";c"), nullptr);
    int entries = 0;
    for (c_cfg_entry* e = s->first_entry(); e; e = s->next_entry(e)) ++entries;
    // The two are k and ;k2: "x" has no equals sign and "=y" has no key, so neither line becomes
    // an entry.
    EXPECT_EQ(entries, 2);
    ini.file.delete_section_object(s);
    EXPECT_EQ(ini.value("DUP", "n"), "1");      // the first of the same name
    EXPECT_EQ(ini.value("last", "tail"), "t");  // "[Other" is no section line
    // Without a comment character the line is an entry.
    Ini plain(path);
    ASSERT_TRUE(plain.file.open_read_only());
    EXPECT_EQ(plain.value(" Sec ", ";c"), "comment");
}

TEST(IniFile, WriteBackFormatAndPlacement) {
    TempDir dir;
    std::string path = dir.file("a.ini");
    testkit::write_text(path, "; header comment\n[A]\nk=1\njunk line\n[B]\nb=2\n\n[A]\nk=9\n");
    // 0640 differs from the 0600 given to new files, so a rewrite that forgot the old permissions
    // would show in the check below.
    chmod(path.c_str(), 0640);
    Ini ini(path, ';');
    ASSERT_TRUE(ini.file.open());
    EXPECT_TRUE(ini.put("a", "new", "x"));  // replaces both A sections, goes last
    // The write-back is built from the cache, which holds sections and entries only, so the header
    // comment and the junk line vanish. A blank line closes each section, and the name takes the
    // spelling of the new section, "a".
    EXPECT_EQ(testkit::read_text(path), "[B]\nb=2\n\n[a]\nnew=x\n\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // permissions kept
    EXPECT_TRUE(ini.file.delete_section("B"));
    // The first call removed B, so the second finds nothing to delete and reports false.
    EXPECT_FALSE(ini.file.delete_section("B"));
    EXPECT_EQ(testkit::read_text(path), "[a]\nnew=x\n\n");
    ini.file.close();
    EXPECT_EQ(count_files(dir.path()), 1);  // no temporary file left behind

    // A new file is private.
    std::string fresh = dir.file("new.ini");
    Ini created(fresh);
    ASSERT_TRUE(created.file.open());
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This write puts a new file in place of the one open() created, so the permissions have to be
    // checked a second time.
    EXPECT_TRUE(created.put("S", "pwd", "secret"));
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IniFile, TextsThatWouldWriteOtherLinesAreRefused) {
    TempDir dir;
    std::string path = dir.file("a.ini");
    testkit::write_text(path, "[d]\nUID=u\n");
    Ini ini(path);
    ASSERT_TRUE(ini.file.open());
    // Written out as it stands, this value would become three lines: "UID=x", a section "[evil]"
    // and an entry "StartLine=run" inside it.
    EXPECT_FALSE(ini.put("d", "UID", "x\n[evil]\nStartLine=run"));
    // The line would be "a=b=v", which reads back as key "a" with value "b=v", not as the key that
    // was given.
    EXPECT_FALSE(ini.put("d", "a=b", "v"));
    EXPECT_FALSE(ini.put("d\r", "k", "v"));
    EXPECT_EQ(testkit::read_text(path), "[d]\nUID=u\n");
    // An equals sign in a value is harmless because the line splits at the first one: "UID=a=b;c"
    // gives back "a=b;c".
    EXPECT_TRUE(ini.put("d", "UID", "a=b;c"));
    EXPECT_EQ(ini.value("d", "uid"), "a=b;c");
}

// The name's last letter is joined on separately because in one literal "\x97a" would be read as a
// single hexadecimal escape.
TEST(IniFile, SectionNamedLikeABindingHeaderSurvivesARewrite) {
    // "[" passes for a flags byte, so a file that starts with this name looks bound.
    const std::string name = std::string("\xA1\x77\x31\xBC\xA9\x2F\x97") + "a";
    TempDir dir;
    std::string path = dir.file("a.ini");
    Ini ini(path);
    ASSERT_TRUE(ini.file.open());
    EXPECT_TRUE(ini.put(name.c_str(), "k", "1"));
    // The second write makes the object write the file again with the special name still at its
    // very start; the names are then read by a fresh object, from disk instead of from a cache.
    EXPECT_TRUE(ini.put("next", "k", "2"));
    ini.file.close();
    Ini reader(path);
    ASSERT_TRUE(reader.file.open_read_only());
    EXPECT_EQ(reader.names(), name + ",next,");
    EXPECT_EQ(reader.value(name.c_str(), "k"), "1");
}

TEST(IniFile, MaximumSectionsDropsTheOldest) {
    TempDir dir;
    std::string path = dir.file("a.ini");
    testkit::write_text(path, "[one]\na=1\n[two]\nb=2\n");
    Ini ini(path, 0, 2);
    ASSERT_TRUE(ini.file.open());
    // With a limit of 2 the third section pushes out the one at the front of the list, and the
    // write-back removes "[one]" from the disk as well.
    EXPECT_TRUE(ini.put("three", "c", "3"));
    EXPECT_EQ(ini.names(), "two,three,");
    EXPECT_EQ(testkit::read_text(path), "[two]\nb=2\n\n[three]\nc=3\n\n");
}

TEST(IniFile, SectionObjects) {
    c_cfg_section s("name");
    EXPECT_TRUE(s.set_value("a", "1"));
    EXPECT_TRUE(s.set_value("bb", "22"));
    EXPECT_EQ(s.get_size_in_file(), 4u + 3 + 4 + 6 + 1);
    char* options = s.get_options();
    ASSERT_NE(options, nullptr);
    // The length is given explicitly because the text holds terminators: a, 0, b, b, 0 and the
    // final extra 0 make 6 bytes.
    EXPECT_EQ(std::string(options, 6), std::string("a\0bb\0\0", 6));
    ut_free(options);
    EXPECT_TRUE(s.set_value("A", "replaced"));
    EXPECT_STREQ(s.get_value("a"), "replaced");
    // The largest 32-bit value; formatting it as a signed number would give "-1".
    EXPECT_TRUE(s.set_value("n", 4294967295u));
    EXPECT_STREQ(s.get_value("N"), "4294967295");
    s.delete_entry("BB");
    EXPECT_EQ(s.get_value("bb"), nullptr);
    c_cfg_section* copy = s.clone();
    ASSERT_NE(copy, nullptr);
    // Renaming the clone must leave the source's name alone, which holds only if the clone has its
    // own copy of the text.
    EXPECT_TRUE(copy->set_name("other"));
    EXPECT_STREQ(copy->get_value("a"), "replaced");
    EXPECT_STREQ(s.get_name(), "name");
    delete copy;
    c_cfg_entry e;
    EXPECT_FALSE(e.equal("x"));
}

// A file that changes size while it is read is read again, up to five times in all.
std::atomic<int> g_short_reads{0};
// Reports end of file while the counter is above zero, then reads for real. An attempt ends at the
// first early end, so the counter is the number of attempts that fail.
ssize_t shrinking_read(int fd, void* buf, size_t n) {
    if (g_short_reads > 0) {
        --g_short_reads;
        return 0;  // the end came early
    }
    return read(fd, buf, n);
}

TEST(IniFile, ShrinkingFileIsReadAgain) {
    TempDir dir;
    std::string path = dir.file("a.ini");
    testkit::write_text(path, "[s]\nk=v\n");
    PosixIOCalls calls{};
    calls.read_fn = shrinking_read;
    posix_io_set_calls(&calls);
    // Four attempts fail and the fifth, the last one allowed, reads the whole file.
    g_short_reads = 4;
    Ini ini(path);
    EXPECT_TRUE(ini.file.open());
    EXPECT_EQ(ini.value("s", "k"), "v");
    ini.file.close();
    g_short_reads = 5;
    Ini failing(path);
    // All five attempts fail here, yet open() still succeeds: a caller has to look at
    // cache_valid() to learn that the content was not read.
    EXPECT_TRUE(failing.file.open());
    EXPECT_FALSE(failing.file.cache_valid());
    // Opening used up the five failures, so the next access would read the file normally. A count
    // this large keeps the reads below failing too.
    g_short_reads = 1000;
    EXPECT_EQ(failing.value("s", "k"), "<none>");
    EXPECT_FALSE(failing.put("t", "k", "v"));  // never written back from a failed read
    posix_io_set_calls(nullptr);
    EXPECT_EQ(testkit::read_text(path), "[s]\nk=v\n");
}

// A write that fails part-way (a full disk) leaves the old file whole.
std::atomic<int64_t> g_write_budget{-1};
// A negative budget turns the limit off. Otherwise bytes are accepted until the budget is gone:
// with 5 left, a 45-byte write stores 5 and returns 5, and the next call fails with ENOSPC.
ssize_t full_disk_write(int fd, const void* buf, size_t n) {
    if (g_write_budget < 0) return write(fd, buf, n);
    if (g_write_budget == 0) {
        errno = ENOSPC;
        return -1;
    }
    size_t take =
        n < static_cast<size_t>(g_write_budget.load()) ? n : static_cast<size_t>(g_write_budget.load());
    g_write_budget -= static_cast<int64_t>(take);
    return write(fd, buf, take);
}

TEST(IniFile, FailedWriteKeepsTheOldFile) {
    TempDir dir;
    std::string path = dir.file("a.ini");
    std::string original = "[keep]\nuser=u\npwd=p\n\n[other]\nx=1\n\n";
    testkit::write_text(path, original);
    Ini ini(path);
    ASSERT_TRUE(ini.file.open());
    PosixIOCalls calls{};
    calls.write_fn = full_disk_write;
    posix_io_set_calls(&calls);
    // The new text is 45 bytes: 21 for keep, 13 for other and 11 for new. The budgets stop it
    // before the first byte, inside the first line, and one byte short of the end of the first
    // section.
    for (int64_t budget : {0, 5, 20}) {
        g_write_budget = budget;
        EXPECT_FALSE(ini.put("new", "k", "v")) << budget;
        EXPECT_EQ(testkit::read_text(path), original);
        EXPECT_EQ(count_files(dir.path()), 1);
    }
    g_write_budget = -1;
    posix_io_set_calls(nullptr);
    // The object reads the file again and goes on working.
    EXPECT_TRUE(ini.put("new", "k", "v"));
    EXPECT_EQ(testkit::read_text(path), original + "[new]\nk=v\n\n");
}

TEST(IniFile, MemoryFailureWhileReadingIsAnError) {
    TempDir dir;
    std::string path = dir.file("a.ini");
    std::string original = "[a]\nk=1\n[b]\nk=2\n[c]\nk=3\n";
    testkit::write_text(path, original);
    testkit::FatalCapture quiet;
    // Moving the fault along one step per round hits different points of the open. Three outcomes
    // are accepted: the open fails, the cache is complete, or the cache is invalid and a write is
    // refused.
    for (int64_t skip = 0; skip < 40; ++skip) {
        Ini ini(path);
        bool opened;
        {
            // The inner block ends the fault together with the open, so names() below runs with
            // memory available again.
            testkit::HeapFault fault(skip, 1);
            opened = ini.file.open();
        }
        if (!opened) continue;
        if (ini.file.cache_valid()) {
            EXPECT_EQ(ini.names(), "a,b,c,") << skip;
            continue;
        }
        // Either the whole file or nothing: a write must not drop sections.
        testkit::HeapFault again(0, -1);
        EXPECT_FALSE(ini.put("d", "k", "4"));
    }
    EXPECT_EQ(testkit::read_text(path), original);
}

TEST(IniFile, ScrambledFiles) {
    TempDir dir;
    std::string path = dir.file("s.ini");
    {
        Ini writer(path, 0, 0, 1);
        ASSERT_TRUE(writer.file.open());
        EXPECT_TRUE(writer.put("ds", "PWD", "hidden"));
        writer.file.close();
    }
    EXPECT_EQ(IsIniFileEncrypted(path.c_str()), 1);
    EXPECT_EQ(testkit::read_text(path).find("hidden"), std::string::npos);
    // The reader is created without the scramble option and still gets plain text: unscrambling
    // follows the content of the file, while the option concerns writing.
    Ini reader(path);
    ASSERT_TRUE(reader.file.open_read_only());
    EXPECT_EQ(reader.value("ds", "pwd"), "hidden");
    EXPECT_EQ(reader.file.isFileEncrypted(), INI_FILE_ENCRYPTED);
}

TEST(IniFile, UnlockedReaderFollowsReplacedFile) {
    TempDir dir;
    std::string path = dir.file("a.ini");
    testkit::write_text(path, "[s]\nk=1\n");
    Ini reader(path);
    ASSERT_TRUE(reader.file.open_read_only());
    EXPECT_EQ(reader.value("s", "k"), "1");
    Ini writer(path);
    ASSERT_TRUE(writer.file.open());
    // The write renames a new file over the path while the reader still has the old one open, so
    // the reader sees "2" only by looking at the path again.
    EXPECT_TRUE(writer.put("s", "k", "2"));  // same size, same second: a new file all the same
    EXPECT_EQ(reader.value("s", "k"), "2");
    EXPECT_FALSE(reader.put("s", "k", "3"));  // read-only
}

TEST(IniFile, NamesAreNotTakenFromTheCurrentDirectory) {
    TempDir dir;
    testkit::write_text(dir.file("tool.ini"), "[planted]\n");
    ScopedEnv home("HOME", dir.file("home").c_str());
    ScopedEnv root("KXDIR17", nullptr);
    mkdir(dir.file("home").c_str(), 0700);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The names are resolved in the constructors, so both objects are created while the planted
    // tool.ini is in the current directory. The stored results are compared after changing back.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    c_cfg_inifile bare("tool.ini", 0, 0, 1, e_cfg_ds_dir_0, 0, 0, 0);
    c_cfg_inifile explicit_path("./tool.ini", 0, 0, 1, e_cfg_ds_dir_0, 0, 0, 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(std::string(bare.full_filename()), dir.file("home/.sqltessary17/tool.ini"));
    // A name with a directory part is taken as given; a bare name goes to the placement under HOME
    // instead.
    EXPECT_STREQ(explicit_path.full_filename(), "./tool.ini");
    c_cfg_inifile unlocated("x.ini", 0, 0, 0, e_cfg_ds_dir_0, 0, 0, 0);
    EXPECT_STREQ(unlocated.full_filename(), "x.ini");
}

// Locks between processes: a second process's locking open waits (or, retrying, fails), and a
// waiter that gets the lock after the holder replaced the file reads the new file.
TEST(IniFile, LocksAgainstASecondProcess) {
    TempDir dir;
    std::string path = dir.file("a.ini");
    testkit::write_text(path, "[start]\nk=0\n");
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child takes the lock, reports "L" and then blocks on the pipe still holding it,
        // until the parent sends a byte. It leaves through _exit so that the parent's temporary
        // directory is not cleaned up by the child; codes 2 to 4 tell which step failed.
        Ini ini(path);
        char c = ini.file.open() ? 'L' : 'F';
        if (write(to_parent[1], &c, 1) != 1) _exit(2);
        if (read(to_child[0], &c, 1) != 1) _exit(3);
        bool ok = ini.put("child", "k", "1");
        ini.file.close();
        _exit(ok ? 0 : 4);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    Ini retrying(path);
    // An empty pause lets the three attempts fail at once instead of a second apart.
    ini_set_retry_sleep([] {});
    EXPECT_FALSE(retrying.file.open_retry(3, false));
    ini_set_retry_sleep(nullptr);
    Ini peek(path);
    // Opening read-only works while the child holds the lock, and shows the file as it was before
    // the child's write.
    ASSERT_TRUE(peek.file.open_read_only());
    EXPECT_EQ(peek.names(), "start,");

    Ini waiter(path);
    std::atomic<int> opened{-1};
    // Opening may block, so it runs in its own thread while this one releases the child. Whether
    // it starts before or after the child's write, the result must be the same.
    std::thread t([&] { opened = waiter.file.open() ? 1 : 0; });
    c = 'G';
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    t.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(opened.load(), 1);
    // Seeing "child" proves that the waiter read the replacement file. Had it kept the content
    // from before the wait, its own write below would have erased that section.
    EXPECT_EQ(waiter.names(), "start,child,");
    EXPECT_TRUE(waiter.put("parent", "k", "2"));
    EXPECT_EQ(testkit::read_text(path), "[start]\nk=0\n\n[child]\nk=1\n\n[parent]\nk=2\n\n");
    EXPECT_EQ(peek.names(), "start,child,parent,");
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST(IniFile, SharedObjectAcrossThreads) {
    TempDir dir;
    std::string path = dir.file("odbc.ini");
    testkit::write_text(path, "[a]\nk=1\n");
    c_odbc_inifile ini(path.c_str(), 1, 0, 1, e_cfg_ds_dir_product, 0, 0, 0);
    ASSERT_TRUE(ini.open());
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. Thread 0 writes, the other three read.
        threads.emplace_back([&, i] {
            for (int n = 0; n < 50; ++n) {
                if (i == 0) {
                    c_cfg_section s("w");
                    s.set_value("n", static_cast<uint32_t>(n));
                    if (!ini.write_section(&s)) ++bad;
                } else {
                    // Each reader works on its own copy of the section, so it can use the text
                    // after the call returns while the writer replaces the file.
                    c_cfg_section* s = ini.read_section("a");
                    if (!s || strcmp(s->get_value("k"), "1") != 0) ++bad;
                    ini.delete_section_object(s);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Fifty writes leave a single [w] section, since each replaces the one before; with one writer
    // the last value is 49.
    EXPECT_EQ(testkit::read_text(path), "[a]\nk=1\n\n[w]\nn=49\n\n");
}

TEST(IniFile, LineHelpers) {
    // The helpers take text they may change, so they get arrays here; a string literal must not be
    // written to.
    char text[] = " \t a b \r\n";
    EXPECT_STREQ(c_cfg_fileops::trim_space(text), "a b");
    char line[] = " key = value ";
    char *k, *v;
    ASSERT_TRUE(c_cfg_fileops::find_value(line, &k, &v));
    EXPECT_STREQ(k, "key");
    EXPECT_STREQ(v, "value");
    char none[] = "novalue";
    EXPECT_FALSE(c_cfg_fileops::find_value(none, &k, &v));
    // The key is blank once trimmed, so the line is refused just like one without an equals sign.
    char empty_key[] = " =v";
    EXPECT_FALSE(c_cfg_fileops::find_value(empty_key, &k, &v));
    char section[] = "  [ Sec ] ";
    EXPECT_STREQ(c_cfg_fileops::section_name(section), " Sec ");
    // The bracket must be the first character after leading blanks.
    char not_section[] = "x[a]";
    EXPECT_EQ(c_cfg_fileops::section_name(not_section), nullptr);
}

}  // namespace
