// The in-server entry as a database server calls it: the library opened with dlopen, the server's
// side of the value interface played by a C harness, the log file confined to its folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/sync_db_test_util.h"
#include "kxtool.h"
#include "testkit/extfn_server.h"
#include "testkit/files.h"
#include "testkit/product_session.h"

namespace {

// Loads the synchronisation entry point and the API version function from the product library and
// calls them with hand-built parameter blocks. SetUp resolves both functions, makes a fresh log
// folder and names it in the environment. The tests then pass a block from make(), or one they
// fill themselves, to call_ and read the result back from that same block. Log checks go to the
// file system, so a test sees both the text returned to the server and what was left on disk.
class SyncInServer : public testkit::ProductSession {
  protected:
    void SetUp() override {
        spec_ = synctest::client_database_spec();
        ProductSession::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the lookups below would run on a session that failed to start.
        if (HasFatalFailure()) return;
        call_ = entry<void (*)(an_extfn_api*, void*)>("InternalDBSynchronizeLog");
        api_version_ = entry<unsigned (*)()>("extfn_use_new_api");
        ASSERT_TRUE(call_ && api_version_);
        logs_ = dir_.file("logs");
        ASSERT_EQ(mkdir(logs_.c_str(), 0700), 0);
        // The environment belongs to the whole process, so TearDown removes the variable again to
        // keep it from reaching later tests.
        setenv("KX_SYNC_LOG_DIRECTORY", logs_.c_str(), 1);
        connect_ = connect_string();
    }
    void TearDown() override {
        unsetenv("KX_SYNC_LOG_DIRECTORY");
        ProductSession::TearDown();
    }
    // A call with the four texts (null: SQL NULL) of the given types.
    kx_extfn_call make(const char* publication, const char* log, unsigned short type = EXTFN_TYPE_VARCHAR) {
        kx_extfn_call c;
        kx_extfn_call_init(&c);
        // Parameters are numbered from 1. The connection string is held in a member, so its
        // pointer stays valid for the whole test.
        kx_extfn_set_text(&c, 1, connect_.c_str(), type);
        kx_extfn_set_text(&c, 2, publication, type);
        kx_extfn_set_text(&c, 3, "", type);
        kx_extfn_set_text(&c, 4, log, type);
        return c;
    }
    static std::string text_of(const std::string& path) {
        std::vector<uint8_t> bytes = testkit::read_file(path);
        return std::string(bytes.begin(), bytes.end());
    }
    void (*call_)(an_extfn_api*, void*) = nullptr;
    unsigned (*api_version_)() = nullptr;
    std::string logs_, connect_;
};

TEST_F(SyncInServer, ARunWritesItsLogAndReturnsTheResultText) {
    EXPECT_EQ(api_version_(), 2u);
    kx_extfn_call c = make("nosuch", "sync.log");
    call_(kx_extfn_api(), &c);
    EXPECT_EQ(c.result_set, 1);
    EXPECT_EQ(c.result_type, EXTFN_TYPE_CHAR);
    // The length leaves out the terminating zero: "#8961" gives 5.
    EXPECT_EQ(c.result_len, strlen(c.result));
    EXPECT_STREQ(c.result, "#8961");  // failed: the publication is not there
    EXPECT_EQ(c.bad_request, 0);
    const std::string log = logs_ + "/sync.log";
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first = text_of(log);
    // The banner, the echo (connection string hidden) and why it failed: the publication.
    EXPECT_EQ(first.rfind("#25720|", 0), 0u) << first;
    // The newlines on both sides pin the whole line, so a connection string echoed after -c would
    // break the match.
    EXPECT_NE(first.find("\n#25698|1|-c\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\n#10736|nosuch\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("PWD=sql"), std::string::npos) << first;
    // A second call appends.
    kx_extfn_call again = make("nosuch", "sync.log");
    call_(kx_extfn_api(), &again);
    EXPECT_STREQ(again.result, c.result);
    EXPECT_GT(text_of(log).size(), first.size());
    // Growth alone could be a longer rewrite; the first run's text must also still be the start of
    // the file.
    EXPECT_EQ(text_of(log).rfind(first, 0), 0u);
}

TEST_F(SyncInServer, MissingOrMistypedValuesGiveAClearResultAndRunNothing) {
    const int number = 42;
    struct Case {
        const char* what;
        int values;  // parameters present
        bool numeric_fourth;
        const char* expected;
    } cases[] = {
        {"three parameters", 3, false, "Please provide four parameters with varchar or char type"},
        {"no parameters", 0, false, "Please provide four parameters with varchar or char type"},
        {"a number as the log", 4, true,
         "Please provide four parameters with varch or char type i = 4 and type = 496"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        kx_extfn_call c;
        kx_extfn_call_init(&c);
        const char* texts[] = {connect_.c_str(), "pub1", "", "never.log"};
        // Parameters count from 1 and the array from 0: with three values, i runs from 1 to 3 and
        // reads texts[0] to texts[2], so "never.log" is not passed. With none, the loop is
        // skipped.
        for (int i = 1; i <= k.values; ++i) kx_extfn_set_text(&c, i, texts[i - 1], EXTFN_TYPE_VARCHAR);
        // Replaces the text the loop has just put in parameter 4, so the first three stay valid
        // and the message must name i = 4 and type 496.
        if (k.numeric_fourth) kx_extfn_set_int(&c, 4, &number, 496);
        call_(kx_extfn_api(), &c);
        EXPECT_EQ(c.result_set, 1);
        // The whole text is compared, so any change of wording in these messages fails here.
        EXPECT_STREQ(c.result, k.expected);
        struct stat st {};
        EXPECT_NE(stat((logs_ + "/never.log").c_str(), &st), 0);
    }
    // Character types either way; SQL NULL as the log runs without one.
    kx_extfn_call c = make("nosuch", nullptr, EXTFN_TYPE_CHAR);
    call_(kx_extfn_api(), &c);
    EXPECT_EQ(c.result_set, 1);
    EXPECT_GT(c.result_len, 0u);
    // The run may fail for another reason; what matters is that a null log is not taken for a
    // missing parameter.
    EXPECT_EQ(std::string(c.result).find("Please provide"), std::string::npos);
}

TEST_F(SyncInServer, TheLogStaysInsideItsFolder) {
    const std::string outside = dir_.file("outside.log");
    // The link's target does not exist yet, so an open that followed the link and created the file
    // would make outside.log appear.
    ASSERT_EQ(symlink(outside.c_str(), (logs_ + "/link.log").c_str()), 0);
    struct Case {
        const char* what;
        const char* log;
        bool configured;
    } cases[] = {
        {"a path out of the folder", "../outside.log", true},
        {"an absolute path", outside.c_str(), true},
        {"a link planted in the folder", "link.log", true},
        {"no folder configured", "sync.log", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Nothing sets the variable again within this test, so the case without a folder has to
        // stay last.
        if (!k.configured) unsetenv("KX_SYNC_LOG_DIRECTORY");
        kx_extfn_call c = make("pub1", k.log);
        call_(kx_extfn_api(), &c);
        EXPECT_EQ(c.result_set, 1);
        EXPECT_NE(std::string(c.result).find("cannot be opened"), std::string::npos) << c.result;
        struct stat st {};
        // The relative path, the absolute path and the link all lead to this one file, so a single
        // check covers the three ways out.
        EXPECT_NE(stat(outside.c_str(), &st), 0);
        // With the variable unset, the folder used by the earlier cases must not serve as a
        // fallback.
        EXPECT_NE(stat((logs_ + "/sync.log").c_str(), &st), 0);
    }
}

}  // namespace
