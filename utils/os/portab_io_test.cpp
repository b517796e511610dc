/*
 * Checks the buffers and streams with small case tables and step-by-step calls under GoogleTest.
 * The buffer tests mostly write into a Guarded, whose bytes behind the size must stay untouched,
 * and compare both the visible text and the counted length. The stream tests pass in a status and
 * look at its flags and code afterwards. Those that compare file contents use a TempFile and read
 * it back once the file has been closed, because stdio may hold text until then.
 */
#include "utils/os/portab_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A buffer with guard bytes behind it, so writes past the size show.
struct Guarded {
    // Must stay larger than the sizes the tests pass in, so that some '#' bytes remain behind the
    // buffer to be checked.
    char mem[64];
    size_t size;
    ol_strfixbuf_t fb;
    explicit Guarded(size_t n) : size(n) {
        memset(mem, '#', sizeof mem);
        fb.init(mem, n);
    }
    // With size 0 no terminator is written, so mem holds nothing but '#' and could not be read as
    // a string.
    std::string text() const { return size ? std::string(mem) : std::string(); }
    bool guards_intact() const {
        for (size_t i = size; i < sizeof mem; ++i)
            if (mem[i] != '#') return false;
        return true;
    }
};

TEST(StrFixBuf, AppendCountsPastTheEnd) {
    Guarded g(4);
    g.fb.append("abcdef");
    EXPECT_EQ(g.text(), "abc");
    EXPECT_EQ(g.fb.length, 6u);
    EXPECT_TRUE(g.fb.overflowed());
    // The mark lands at index 4 - 1 - 1 = 2 and replaces the 'c'; length stays 6.
    g.fb.write_overflow_indicator("x", 1);
    EXPECT_EQ(g.text(), "abx");
    g.fb.append("more");
    g.fb.append('z');
    g.fb.append("\x01\x02", 2);
    g.fb.appendf("%d", 12345);
    EXPECT_EQ(g.text(), "abx") << "nothing copied after an overflow";
    EXPECT_EQ(g.fb.length, 6u + 4 + 1 + 2 + 5) << "but the length still grows";
    // The visible text does end in 'x', but length is 18 and past the size, so chomp() refuses.
    EXPECT_FALSE(g.fb.chomp('x'));
    EXPECT_TRUE(g.guards_intact());

    // Size 7 is the exact fit for six characters and the zero; at 6 the last character is lost and
    // length equals size. Size 1 leaves just the zero, and size 0 writes nothing but still counts
    // 4.
    struct Case {
        size_t size;
        const char* first;
        const char* second;
        const char* text;
        size_t length;
    } cases[] = {
        {8, "abc", "def", "abcdef", 6}, {7, "abc", "def", "abcdef", 6}, {6, "abc", "def", "abcde", 6},
        {4, "abc", "def", "abc", 6},    {1, "abc", "", "", 3},          {0, "abc", "d", "", 4},
    };
    for (const auto& c : cases) {
        Guarded b(c.size);
        b.fb.append(c.first);
        b.fb.append(c.second);
        EXPECT_EQ(b.text(), c.text) << c.size;
        EXPECT_EQ(b.fb.length, c.length) << c.size;
        EXPECT_TRUE(b.guards_intact()) << c.size;
    }
}

TEST(StrFixBuf, FormattedAndHexAppends) {
    Guarded g(12);
    g.fb.appendf("%s=%d", "n", 42);
    // The count is explicit because the first byte is zero; three bytes give six digits and bring
    // length to 10.
    g.fb.appendb("\x00\xff\x1a", 3);
    EXPECT_EQ(g.text(), "n=4200ff1a");
    // One byte is left before the terminator, 12 - 1 - 10, so just the 'l' appears while length
    // becomes 10 + 6 = 16.
    g.fb.appendf("%s", "longer");
    EXPECT_EQ(g.text(), "n=4200ff1al");
    EXPECT_EQ(g.fb.length, 16u) << "a formatted text that does not fit still counts whole";
    EXPECT_TRUE(g.guards_intact());
}

TEST(StrFixBuf, PathSeparators) {
    // "///" loses one slash and stops at "//". "x:/a/" loses its last slash because an 'a', not a
    // ':', stands before it.
    struct Case {
        const char* text;
        bool removed;
        const char* chomped;
    } chomps[] = {
        {"a///", true, "a"}, {"c:/", false, "c:/"}, {"//", false, "//"}, {"///", true, "//"},
        {"/", false, "/"},   {"a", false, "a"},     {"", false, ""},     {"x:/a/", true, "x:/a"},
    };
    for (const auto& c : chomps) {
        Guarded g(16);
        g.fb.append(c.text);
        EXPECT_EQ(g.fb.chomp_pathsep(), c.removed) << c.text;
        EXPECT_EQ(g.text(), c.chomped) << c.text;
        EXPECT_EQ(g.fb.length, strlen(c.chomped)) << c.text;
    }
    // The last case has overflowed before the separator is added, so the slash is counted without
    // being seen: 8 + 1 = 9.
    struct Sep {
        const char* text;
        size_t size;
        const char* result;
        size_t length;
    } seps[] = {
        {"dir", 8, "dir/", 4},
        {"dir/", 8, "dir/", 4},
        {"", 8, "/", 1},
        {"abcdefgh", 4, "abc", 9},
    };
    for (const auto& c : seps) {
        Guarded g(c.size);
        g.fb.append(c.text);
        g.fb.append_pathsep();
        EXPECT_EQ(g.text(), c.result) << c.text;
        EXPECT_EQ(g.fb.length, c.length) << c.text;
    }
    Guarded g(8);
    g.fb.append("ab/");
    EXPECT_TRUE(g.fb.chomp('/'));
    EXPECT_FALSE(g.fb.chomp('/'));
    EXPECT_EQ(g.text(), "ab");
}

TEST(StrFixBuf, InitFormsTruncateAndSplitStrings) {
    char mem[16] = "hello";
    ol_strfixbuf_t fb;
    fb.init_append(mem, sizeof mem);
    EXPECT_EQ(fb.length, 5u);
    fb.append(" you");
    EXPECT_STREQ(mem, "hello you");
    fb.init_append_at(mem, sizeof mem, 2);
    EXPECT_STREQ(mem, "he");
    fb.truncate(5);
    EXPECT_EQ(fb.length, 2u);
    fb.truncate(1);
    EXPECT_STREQ(mem, "h");
    // strnlen finds no zero and returns 4, which equals the size; terminate() then overwrites the
    // 'd'.
    char full[4] = {'a', 'b', 'c', 'd'};
    fb.init_append(full, sizeof full);
    EXPECT_TRUE(fb.overflowed()) << "no terminator within the size";
    EXPECT_EQ(full[3], '\0');

    Guarded g(12);
    EXPECT_EQ(g.fb.buffer_split_string(false), g.mem) << "an empty buffer starts the first text";
    g.fb.append("one");
    char* second = g.fb.buffer_split_string(false);
    ASSERT_EQ(second, g.mem + 4);
    g.fb.append("two");
    EXPECT_EQ(std::string(g.mem, 8), std::string("one\0two\0", 8));
    EXPECT_EQ(g.fb.buffer_split_string(true), g.mem + 8);
    // "xyz" just fits, with length 11 and the zero at index 11. The next split moves length to 12,
    // which leaves no byte for another text.
    g.fb.append("xyz");
    EXPECT_EQ(g.fb.buffer_split_string(true), nullptr) << "no room for another text";
    EXPECT_TRUE(g.guards_intact());

    Guarded e(8);
    EXPECT_EQ(e.fb.buffer_split_string(true), e.mem + 1) << "forced on an empty buffer";
}

TEST(StrFixBuf, DirectWritesAndResync) {
    Guarded g(10);
    g.fb.append("ab");
    size_t room = 0;
    char* target = g.fb.buffer_target(&room);
    ASSERT_EQ(target, g.mem + 2);
    EXPECT_EQ(room, 8u);
    snprintf(target, room, "%s", "cdef");
    g.fb.buffer_resync();
    EXPECT_EQ(g.fb.length, 6u);
    g.fb.append("g");
    EXPECT_EQ(g.text(), "abcdefg");

    target = g.fb.buffer_target(&room);
    // memcpy leaves no zero behind, so the counting form is used: it sets length to 9 and writes
    // the zero into the last byte itself.
    memcpy(target, "hi", 2);
    g.fb.buffer_resync(2);
    EXPECT_EQ(g.text(), "abcdefghi");
    g.fb.buffer_resync(5);
    EXPECT_EQ(g.fb.length, 14u);
    EXPECT_EQ(g.mem[9], '\0') << "terminated at the last byte when the end lies beyond";
    EXPECT_EQ(g.fb.buffer_target(&room), nullptr);
    EXPECT_EQ(room, 0u);
    EXPECT_TRUE(g.guards_intact());
}

// ---- status and streams ----

TEST(OutStream, BufferStreamAndStatusBits) {
    // A missing status mutes the stream as well, since writable() needs one; the text then stays
    // empty as init() left it.
    struct Case {
        const char* name;
        uint32_t flags;
        bool with_status;
        const char* expected;
    } cases[] = {
        {"writes", 0, true, "ab-7-"},
        {"stopped", ol_ios_status::stop_bit, true, ""},
        {"after an error", ol_ios_status::error_bit, true, ""},
        {"no status", 0, false, ""},
    };
    for (const auto& c : cases) {
        char mem[16];
        ol_strfixbuf_t fb;
        fb.init(mem, sizeof mem);
        ol_ios_status status;
        status.flags = c.flags;
        ol_outstream_strfixbuf out(c.with_status ? &status : nullptr, &fb);
        out.writeb("ab", 2);
        out.writef("-%d-", 7);
        out.flush();
        EXPECT_STREQ(mem, c.expected) << c.name;
    }
    ol_ios_status status;
    status.signal_error(5, "%s", std::string(200, 'e').c_str());
    EXPECT_TRUE(status.failed());
    EXPECT_EQ(status.code, 5);
    EXPECT_EQ(strlen(status.text), sizeof status.text - 1) << "cut to the text's size";
    ol_ios_status from_errno;
    from_errno.signal_error_errno(ENOENT);
    EXPECT_EQ(from_errno.code, ENOENT);
    EXPECT_STREQ(from_errno.text, strerror(ENOENT));
}

struct TempFile {
    std::string path;
    TempFile() {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/portab_io.XXXXXX";
        // mkstemp creates the file and fills in the X's in place. The descriptor is closed at once
        // because the tests open the file by name.
        int fd = mkstemp(tmpl.data());
        if (fd >= 0) close(fd);
        path = tmpl;
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST(OutStream, FileStreamWritesAppendsAndReportsFailures) {
    TempFile f;
    {
        // Declared before the stream, so it is destroyed after it and still exists when the
        // stream's destructor closes the file.
        ol_ios_status status;
        ol_outstream_file out(&status, f.path.c_str(), ol_outstream_file_binary);
        ASSERT_NE(out.file(), nullptr);
        out.writeb("head\0", 5);
        out.writef("%s:%d\n", "line", 1);
        out.flush();
        EXPECT_FALSE(status.failed());
    }
    EXPECT_EQ(f.read(), std::string("head\0line:1\n", 12));
    {
        ol_ios_status status;
        ol_outstream_file out(&status, f.path.c_str(), ol_outstream_file_append);
        out.writef("%s", "tail");
        out.close();
        EXPECT_EQ(out.file(), nullptr);
        out.writef("%s", "after close");  // no file: nothing happens
        EXPECT_FALSE(status.failed());
    }
    EXPECT_EQ(f.read(), std::string("head\0line:1\ntail", 16));
    {
        ol_ios_status status;
        ol_outstream_file out(&status, f.path.c_str(), 0);
        // There is no flush here: the destructor at the end of the block writes the text.
        out.writef("%s", "new");
    }
    EXPECT_EQ(f.read(), "new") << "without the append bit the file starts over";

    ol_ios_status missing;
    ol_outstream_file none(&missing, "/nonexistent-dir/x", 0);
    EXPECT_EQ(none.file(), nullptr);
    EXPECT_TRUE(missing.failed());
    EXPECT_EQ(missing.code, ENOENT);
    ol_ios_status quiet;
    ol_outstream_file no_path(&quiet, static_cast<const char*>(nullptr), 0);
    no_path.writef("x");
    EXPECT_FALSE(quiet.failed());

    // The device exists on Linux but not on every system, so its absence skips this part.
    if (access("/dev/full", W_OK) == 0) {
        // A full disk shows at the flush, or at the close that writes what is buffered.
        ol_ios_status flushed;
        {
            ol_outstream_file out(&flushed, "/dev/full", 0);
            out.writef("%s", "data");
            out.flush();
        }
        EXPECT_TRUE(flushed.failed());
        EXPECT_EQ(flushed.code, ENOSPC);
        // The stream below is a temporary and is closed at the end of its statement. Until then
        // the text sits in the stdio buffer, so it is the close that fails.
        ol_ios_status closed;
        { ol_outstream_file(&closed, "/dev/full", 0).writef("%s", "data"); }
        EXPECT_TRUE(closed.failed()) << "a failed final flush is not silent";
        EXPECT_EQ(closed.code, ENOSPC);
    }
}

TEST(OutStream, WrappedFileIsNotClosed) {
    TempFile f;
    FILE* file = fopen(f.path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ol_ios_status status;
    {
        ol_outstream_file out(&status, file);
        out.writef("%s", "one");
    }
    // "one" may still be in the stdio buffer at this point; both texts go through the same FILE,
    // so fclose writes them in order.
    EXPECT_GE(fputs("two", file), 0) << "still open after the stream is gone";
    fclose(file);
    EXPECT_EQ(f.read(), "onetwo");
}

}  // namespace
