/*
 * Exercises the remote-id file and the extended-state text through their public functions alone.
 * The file tests work in a temporary folder and check bytes, rights, inode and the id read back,
 * so they cover both the layout and the way a file is put in place. Tables of cases drive several
 * tests; where rows share one path, a row starts from the file the row before it left. One test
 * swaps in a failing write call and has to put the normal one back before it goes on.
 */
#include "dbtools/sync/remote_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/resfile_writer.h"
#include "utils/os/posix_io.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Spelled out byte by byte instead of being taken from the code under test, so that a change of
// the layout shows up here as a failure.
const Bytes kBegin = {0xDA, 0x7A, 0xBA, 0x5E, 'R', 'I', 'D', '='};
const Bytes kEnd = {'=', 'D', 'I', 'R', 0x5E, 0xBA, 0x7A, 0xDA};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A comment gets a newline before the begin marker, and a null comment adds no bytes. The rows
// cover an empty id, where the two markers touch, and one of exactly 128 bytes, the longest
// allowed.
TEST(RemoteIdFile, WrittenBytesAreTheLayoutAndReadBack) {
    testkit::TempDir dir;
    const std::string path = dir.file("demo.rid");
    struct Case {
        const char* comment;
        std::string id;
        Bytes expected;
    } cases[] = {
        {nullptr, "abc", cat({kBegin, text("abc"), kEnd})},
        {"## c", "7f0e", cat({text("## c\n"), kBegin, text("7f0e"), kEnd})},
        {nullptr, "", cat({kBegin, kEnd})},
        {nullptr, std::string(128, 'x'), cat({kBegin, text(std::string(128, 'x')), kEnd})},
    };
    // The rows share one path, so from the second row on an earlier file with other bytes is
    // replaced. That is why a single folder entry must remain after the loop.
    for (const Case& c : cases) {
        ASSERT_EQ(createRidFile(path.c_str(), c.comment, c.id.c_str()), RID_OK) << c.id;
        EXPECT_EQ(testkit::read_file(path), std::vector<uint8_t>(c.expected.begin(), c.expected.end()));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // its reader is its owner
        char id[kRemoteIdMax + 1];
        EXPECT_EQ(extractRid(path.c_str(), id), RID_OK);
        EXPECT_EQ(std::string(id), c.id);
    }
    EXPECT_EQ(testkit::entries(dir.path()).size(), 1u);  // no temporary left beside it
}

TEST(RemoteIdFile, RefusedIdsLeaveTheEarlierFile) {
    testkit::TempDir dir;
    const std::string path = dir.file("demo.rid");
    ASSERT_EQ(createRidFile(path.c_str(), nullptr, "first"), RID_OK);
    // The comment has 2029 characters; with the 4-byte id and the 16 marker bytes that makes 2049,
    // one above kRemoteIdFileMax.
    const std::string long_comment(2048 - 16 - 4 + 1, '#');
    const std::string id129(129, 'x');
    struct Case {
        const char* comment;
        const char* id;
        int code;
    } cases[] = {
        {nullptr, nullptr, RID_NO_ID},
        {nullptr, id129.c_str(), RID_ID_TOO_LONG},
        {long_comment.c_str(), "abcd", RID_TOO_LONG},
    };
    for (const Case& c : cases) EXPECT_EQ(createRidFile(path.c_str(), c.comment, c.id), c.code);
    char id[kRemoteIdMax + 1];
    EXPECT_EQ(extractRid(path.c_str(), id), RID_OK);
    EXPECT_STREQ(id, "first");

    // A write that fails midway: the earlier file stays whole and no temporary is left.
    static PosixIOCalls full{};
    // With ENOSPC from the first write, createRidFile fails after its checks have passed and
    // before the rename could touch the earlier file.
    full.write_fn = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    posix_io_set_calls(&full);
    const int code = createRidFile(path.c_str(), "## c", "second");
    // Restored before any check, so that neither the reads below nor a later test runs with the
    // failing write.
    posix_io_set_calls(nullptr);
    EXPECT_EQ(code, RID_WRITE_FAILED);
    EXPECT_EQ(extractRid(path.c_str(), id), RID_OK);
    EXPECT_STREQ(id, "first");
    EXPECT_EQ(testkit::entries(dir.path()).size(), 1u);
}

TEST(RemoteIdFile, ALinkAtTheNameIsReplacedNotFollowed) {
    testkit::TempDir dir;
    const std::string target = dir.file("elsewhere");
    testkit::write_text(target, "keep me");
    const std::string path = dir.file("demo.rid");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(createRidFile(path.c_str(), nullptr, "id"), RID_OK);
    EXPECT_EQ(testkit::read_text(target), "keep me");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link that was still there and find a
    // regular file at its target.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Each load writes the file; one that already holds the same bytes, 0600, stays as it is. Any
// other is replaced: other bytes, other rights, a link.
TEST(RemoteIdFile, AFileHoldingTheSameBytesStays) {
    testkit::TempDir dir;
    const std::string path = dir.file("demo.rid");
    const std::string target = dir.file("elsewhere");
    // Tells a replaced file from an untouched one. The temporary exists beside the old file until
    // the rename, so the two cannot share an inode number. For a link, lstat gives the link's own
    // inode.
    auto inode = [&path] {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    struct Case {
        const char* what;
        void (*before)(const std::string& path, const std::string& target);
        bool stays;
    } cases[] = {
        {"the same bytes", [](const std::string&, const std::string&) {}, true},
        {"another id",
         [](const std::string& p, const std::string&) { createRidFile(p.c_str(), "## c", "other"); }, false},
        {"readable by others", [](const std::string& p, const std::string&) { chmod(p.c_str(), 0644); },
         false},
        {"a link to the same bytes",
         [](const std::string& p, const std::string& t) {
             // The file itself moves to the target name and a link takes its place, so reading
             // through the path would give matching bytes and rights. Only a look at the name
             // itself shows the difference.
             ASSERT_EQ(rename(p.c_str(), t.c_str()), 0);
             ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(createRidFile(path.c_str(), "## c", "id"), RID_OK) << c.what;
        c.before(path, target);
        // Taken after the row's change: the question is whether the second create replaces what
        // that change left, not whether the change itself replaced the file.
        const ino_t was = inode();
        ASSERT_EQ(createRidFile(path.c_str(), "## c", "id"), RID_OK) << c.what;
        EXPECT_EQ(inode() == was, c.stays) << c.what;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        char id[kRemoteIdMax + 1];
        EXPECT_EQ(extractRid(path.c_str(), id), RID_OK);
        EXPECT_STREQ(id, "id") << c.what;
        // Only the link row creates the target; for the other rows there is nothing to remove and
        // the result is ignored.
        _posix_unlink(target.c_str());
    }
}

// Length is judged first: 8 bytes are too few even with a begin marker, while 16 or 40 bytes fail
// for want of one. An end marker counts only after the begin marker, and the first such one ends
// the id.
TEST(RemoteIdFile, MalformedContentsGiveTheirCodes) {
    const Bytes id129 = text(std::string(129, 'y'));
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
        const char* id;
    } cases[] = {
        {"16 bytes", Bytes(16, 'a'), RID_NOT_A_RID_FILE, ""},
        {"the begin marker alone", Bytes(kBegin.begin(), kBegin.end()), RID_NOT_A_RID_FILE, ""},
        {"empty id", cat({kBegin, kEnd}), RID_OK, ""},
        {"no begin marker", Bytes(40, 'a'), RID_NOT_A_RID_FILE, ""},
        {"begin marker only", cat({kBegin, text("abcdefghij")}), RID_NO_END, ""},
        {"end before begin", cat({kEnd, kBegin, text("abcdefgh")}), RID_NO_END, ""},
        {"id of 129 bytes", cat({kBegin, id129, kEnd}), RID_ID_TOO_LONG, ""},
        {"text around", cat({text("junk"), kBegin, text("ok"), kEnd, text("more")}), RID_OK, "ok"},
        {"first end counts", cat({kBegin, text("a"), kEnd, text("b"), kEnd}), RID_OK, "a"},
    };
    for (const Case& c : cases) {
        char id[kRemoteIdMax + 1];
        EXPECT_EQ(extractRidFromBytes(c.bytes.data(), c.bytes.size(), id), c.code) << c.name;
        // The buffer is not initialized, so this also proves that a failing call leaves an empty,
        // terminated id.
        EXPECT_STREQ(id, c.id) << c.name;
    }
    char id[kRemoteIdMax + 1];
    EXPECT_EQ(extractRid("/nonexistent/x.rid", id), RID_CANNOT_OPEN);
    testkit::TempDir dir;
    // Opening a folder for reading succeeds and the read then fails, which sets this code apart
    // from RID_CANNOT_OPEN.
    EXPECT_EQ(extractRid(dir.path().c_str(), id), RID_READ_FAILED);  // a folder cannot be read
}

// The dot in "/a.b/demo" belongs to a folder and must not be taken for an extension. In ".hidden"
// everything after the leading dot is the extension, which gives ".rid".
TEST(RemoteIdFile, NameBesideTheDatabaseFile) {
    struct Case {
        const char* db;
        const char* rid;
    } cases[] = {
        {"/db/demo.db", "/db/demo.rid"}, {"/db/demo", "/db/demo.rid"}, {"/a.b/demo", "/a.b/demo.rid"},
        {"demo.x.db", "demo.x.rid"},     {"/db/.hidden", "/db/.rid"},
    };
    for (const Case& c : cases) {
        char out[64];
        ASSERT_TRUE(RemoteIdFileName(c.db, out, sizeof out)) << c.db;
        EXPECT_STREQ(out, c.rid);
    }
    // "/db/demo.rid" needs 13 bytes with its terminator, so 8 are too few.
    char small[8];
    EXPECT_FALSE(RemoteIdFileName("/db/demo.db", small, sizeof small));
}

// A key matches only at the start of an entry: "ddf" and "xdi" are other keys. Dropping takes one
// separator along, the one after a leading entry or the one before a last entry, so no stray
// semicolon stays.
TEST(ExtendedState, EditsAsTable) {
    struct Case {
        const char* start;
        const char* action;  // "drop df", "drop di", "add df=<v>", "add di=<v>"
        int result;
        const char* after;
    } cases[] = {
        {"df=a;di=b", "drop df", 1, "di=b"},
        {"df=a;di=b", "drop di", 1, "df=a"},
        {"df=a", "drop df", 1, ""},
        {"di=b;df=a;df=c", "drop df", 1, "di=b;df=c"},
        {"ddf=x", "drop df", 0, "ddf=x"},
        {"xdi=1;di=2", "drop di", 1, "xdi=1"},
        {"", "add df=f1", 1, "df=f1"},
        {"di=x", "add df=f1", 1, "di=x;df=f1"},
        {"nothing here", "drop df", 0, "nothing here"},
    };
    for (const Case& c : cases) {
        ExtendedStateParser p;
        ASSERT_TRUE(p.SetParseStr(c.start));
        const std::string a = c.action;
        const ExtendedStateOp op = a.find("df") != std::string::npos ? EXTSTATE_DOWNLOAD_FILE : EXTSTATE_DI;
        // Both "add df=" and "add di=" are 7 characters long, so substr(7) is the bare value. It
        // is evaluated only for additions.
        const int r = a.rfind("drop", 0) == 0 ? p.DropValue(op) : p.AddStrValue(op, a.substr(7).c_str());
        EXPECT_EQ(r, c.result) << c.start << " / " << c.action;
        EXPECT_STREQ(p.GetParseStr(), c.after) << c.start << " / " << c.action;
    }
}

TEST(ExtendedState, ValuesAndBounds) {
    ExtendedStateParser p;
    char* v = nullptr;
    struct Case {
        const char* text;
        int got;
        const char* value;
    } reads[] = {
        {"df=", 0, nullptr}, {"ddf=x", 0, nullptr}, {"di=1;df=file1", 1, "file1"}, {"df", 0, nullptr}};
    for (const auto& c : reads) {
        p.SetParseStr(c.text);
        EXPECT_EQ(p.GetStrValue(EXTSTATE_DOWNLOAD_FILE, &v), c.got) << c.text;
        if (c.value) {
            EXPECT_STREQ(v, c.value);
        }
        ExtendedStateParser::FreeStrValue(v);
        // Cleared so that a following row without a value does not release this row's copy a
        // second time.
        v = nullptr;
    }

    uint64_t n = 0;
    p.SetParseStr(nullptr);
    // Sixteen digits fill all 64 bits, the longest value the reader accepts without leading zeros.
    ASSERT_EQ(p.AddUIntValue(EXTSTATE_DI, 0xABCDEF0123456789ull), 1);
    EXPECT_STREQ(p.GetParseStr(), "di=ABCDEF0123456789");
    EXPECT_EQ(p.GetUIntValue(EXTSTATE_DI, &n), 1);
    EXPECT_EQ(n, 0xABCDEF0123456789ull);
    // A trailing letter, no digits, 17 significant digits (more than 64 bits) and a sign each make
    // the whole value invalid; no leading part is taken.
    for (const char* bad : {"di=12x", "di=", "di=11112222333344445", "di=-1"}) {
        p.SetParseStr(bad);
        EXPECT_EQ(p.GetUIntValue(EXTSTATE_DI, &n), 0) << bad;
    }

    // 1015 + 2 + 2 + 5 = 1024 characters would pass the limit; one fewer fits.
    for (size_t start : {1015u, 1014u}) {
        p.SetParseStr(std::string(start, 'k').c_str());
        EXPECT_EQ(p.AddStrValue(EXTSTATE_DOWNLOAD_FILE, "12345"), start == 1014u ? 1 : 0);
        // A refused addition leaves the text as it was, at 1015 characters.
        EXPECT_EQ(strlen(p.GetParseStr()), start == 1014u ? 1023u : 1015u);
    }
    // 2048 characters leave no room for the terminator in kCapacity. The text held 1023 characters
    // before, so the empty result shows that a failed call clears it.
    EXPECT_FALSE(p.SetParseStr(std::string(2048, 'z').c_str()));
    EXPECT_STREQ(p.GetParseStr(), "");
}

}  // namespace
