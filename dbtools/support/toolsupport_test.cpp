/*
 * Exercises the shared tool functions one area at a time: name lists, file names, SQL literals,
 * file removal and modes, and starting and stopping a database. The name and literal tests work on
 * memory alone, while the file tests use a temporary directory and the last test needs the
 * connection fixture. Returned lists and strings belong to the test, which frees them with the
 * matching call. The wait hook and the captured errors outlive a single call, so tests reset them
 * around their use.
 */
#include "dbtools/support/toolsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "testkit/conn_fixture.h"
#include "testkit/msg_capture.h"
#include "utils/containers/dynbuf.h"
#include "utils/ut_alloc.h"

using testkit::Captured;

namespace {

// Copies the names in list order, so the result stays valid after the list is freed; a null list
// gives an empty vector.
std::vector<std::string> names(p_name list) {
    std::vector<std::string> out;
    for (; list; list = list->next) out.push_back(list->name);
    return out;
}

TEST(NameList, CommaSeparatedNamesWithoutBlanks) {
    struct {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {" a , b,c ", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b"}},
        {"", {""}},
        {"one", {"one"}},
    };
    // An empty name between two commas is kept, but the trailing comma of "a,b," adds none. Empty
    // text still yields one empty name, unlike null, which yields no list.
    for (const auto& c : cases) {
        p_name list = ParseNameList(c.text, nullptr);
        EXPECT_EQ(names(list), c.names) << c.text;
        FreeNameList(list);
    }
    EXPECT_EQ(ParseNameList(nullptr, nullptr), nullptr);
    p_name a = ParseNameList("x,y", nullptr), b = ParseNameList("z", nullptr);
    // The merged list takes over the nodes of both, so only m is freed below.
    p_name m = MergeNameList(a, b);
    EXPECT_EQ(names(m), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(MergeNameList(nullptr, m), m);
    FreeNameList(m);
}

TEST(FileNames, ExtensionsAndPaths) {
    char out[64];
    AddDefaultExtension(out, sizeof out, "/d/x", "db");
    EXPECT_STREQ(out, "/d/x.db");
    AddDefaultExtension(out, sizeof out, "/d.dir/x.log", "db");
    EXPECT_STREQ(out, "/d.dir/x.log");
    EXPECT_STREQ(ChangeExtension(out, sizeof out, "/d.dir/x.log", "db"), "/d.dir/x.db");
    // The dot in "d.dir" belongs to the directory; taking it for an extension would cut the path
    // to "/d.db".
    EXPECT_STREQ(ChangeExtension(out, sizeof out, "/d.dir/x", "db"), "/d.dir/x.db");
    EXPECT_STREQ(CopyFNameNewExt(out, sizeof out, "/a/b/name.db", "log"), "name.log");
    char path[64] = "/Data/Sub/x.db";
    EXPECT_EQ(StripSamePath(path, "/data/sub/other.db"), 1);
    EXPECT_STREQ(path, "x.db");
    char path2[64] = "/data/x.db";
    // The directories must be equal: "/data" is only a parent of "/data/sub", so nothing is
    // stripped.
    EXPECT_EQ(StripSamePath(path2, "/data/sub/other.db"), 0);
    char bare[8] = "x.db";
    EXPECT_EQ(StripSamePath(bare, "/a/b"), 0);
    EXPECT_EQ(IsSameFilename("/a/./b/../c.db", "/A/C.DB"), 1);
    char* esc = EscapeFileName("c:\\it's");
    EXPECT_STREQ(esc, "c:\\\\it''s");
    ut_free(esc);
}

TEST(SingleQuoted, LiteralsDoubleQuotesAndBackslashes) {
    a_dynb b{};
    ASSERT_TRUE(DynBAppStrSingleQuoted(&b, "it's \\ x"));
    EXPECT_EQ(std::string(b.data, b.length), "'it''s \\\\ x'");
    dynb_fini(&b);
}

class FilesTest : public ::testing::Test {
  protected:
    testkit::TempDir dir_;
};

// Global because the wait hook is a plain function pointer, so the lambda that records waits
// cannot capture.
std::vector<unsigned> g_waits;

TEST_F(FilesTest, EraseRetriesAndReportsOnce) {
    SetEraseWaitFunction([](unsigned ms) { g_waits.push_back(ms); });
    testkit::MessageCapture cap;
    // A directory with something in it cannot be removed as a file.
    std::string held = dir_.file("held.db");
    ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
    dir_.write("held.db/inside", {1});
    g_waits.clear();
    EXPECT_EQ(EraseDBFile(held.c_str(), testkit::MessageCapture::callback(), 3), 0);
    // Attempt 1 has no wait, attempt 2 waits 1 second and attempt 3 waits 2; the three failures
    // together give one message.
    EXPECT_EQ(g_waits, (std::vector<unsigned>{1000, 2000}));
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(EraseDBFile(dir_.file("missing.db").c_str(), testkit::MessageCapture::callback(), 3), 1);
    EXPECT_EQ(EraseDBFile(held.c_str(), testkit::MessageCapture::callback(), 0), 0);
    EXPECT_EQ(cap.messages().size(), 2u);
    std::string plain = dir_.write("plain.db", {1, 2});
    chmod(plain.c_str(), 0400);
    EXPECT_EQ(EraseDBFile(plain.c_str(), nullptr, 1), 1);
    EXPECT_NE(access(plain.c_str(), F_OK), 0);
    EXPECT_EQ(EraseFile(plain.c_str(), nullptr, 1), 1);
    // Takes the recorder out, so later erases no longer append to g_waits.
    SetEraseWaitFunction(nullptr);
}

TEST_F(FilesTest, PermissionsAndKinds) {
    std::string f = dir_.write("f", {1});
    chmod(f.c_str(), 0644);
    unsigned short mode = 0;
    EXPECT_EQ(GetFilePerms(f.c_str(), &mode), 1);
    EXPECT_EQ(mode, 0644);
    // Only read bits survive: 0644 becomes 0444. Owner read is kept even for mode 0, which gives
    // 0400.
    EXPECT_EQ(RestoreFileReadPerms(f.c_str(), mode), 1);
    GetFilePerms(f.c_str(), &mode);
    EXPECT_EQ(mode, 0444);
    EXPECT_EQ(RestoreFileReadPerms(f.c_str(), 0), 1);
    GetFilePerms(f.c_str(), &mode);
    EXPECT_EQ(mode, 0400);
    EXPECT_EQ(GetFilePerms(dir_.file("none").c_str(), &mode), 0);
    EXPECT_EQ(DirStatus(dir_.path().c_str()), 1);
    EXPECT_EQ(DirStatus(f.c_str()), 2);
    EXPECT_EQ(DirStatus(dir_.file("none").c_str()), 0);
}

class StartStop : public testkit::ConnSession {};

TEST_F(StartStop, StartsConnectsAndStopsOnce) {
    struct {
        unsigned short version;
        std::string connect;
        int result;
        unsigned char state;
    } cases[] = {
        {17000, connect_string(), 0, 3},
        {15000, connect_string(), 1, 0},
        {17000, "UID=DBA;PWD=bad;DBF=" + path_, 9, 0},
    };
    for (const auto& c : cases) {
        // Captured errors are shared between rows; without this, a failed row's message would
        // count against the next.
        Captured::clear();
        a_start_db_parms p{};
        p.version = c.version;
        _sqlca ca{};
        EXPECT_EQ(StartDatabaseWithCAImpl(&p, &ca, c.connect.c_str(), Captured::on_error), c.result);
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(p.connect != nullptr, c.result == 0);
        EXPECT_EQ(Captured::errors().empty(), c.result == 0);
        // Also run after failed starts, so disconnect and stop must accept a record that never
        // connected.
        DisconnectFromDatabaseImpl(&p);
        EXPECT_EQ(p.state & 1, 0);
        StopDatabaseImpl(&p);
        // The repeated stop must leave the state at 0 and the connection null.
        StopDatabaseImpl(&p);
        EXPECT_EQ(p.state, 0);
        EXPECT_EQ(p.connect, nullptr);
    }
}

}  // namespace
