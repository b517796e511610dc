// The script streams and their joining into the reload script: order, header, the key parameter,
// the question before an existing script is replaced, and private temporary files.
#include "dbtools/unload/script_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "dbtools/unload/unload_test_util.h"
#include "kxversion.h"
#include "testkit/files.h"

using testkit::Captured;

namespace {

// What on_confirm returns, where PrepareScript takes 0 as a refusal. SetUp resets g_asked but not
// this, so a test that lets the question be asked has to set its own answer first.
short g_answer = 0;
int g_asked = 0;
short on_confirm(const char*) {
    ++g_asked;
    return g_answer;
}

class ScriptFiles : public unload_test::RunSession {
  protected:
    void SetUp() override {
        RunSession::SetUp();
        if (HasFatalFailure()) return;
        script_ = dir_.file("reload.sql");
        // The run keeps a pointer into script_, not a copy, so script_ must not be changed or
        // destroyed while the run may still read the name.
        db_.reload_script_file = script_.c_str();
        db_.confirm_callback = on_confirm;
        g_asked = 0;
        // The script's destination is judged against the database's files, as a run does first.
        connect();
    }
    // Cleans up after a test that stopped early too: DropScript discards the output made beside
    // the script and CleanUpFiles the stream temporaries. After a MergeFiles both find nothing
    // left to do.
    void TearDown() override {
        DropScript(&run_);
        CleanUpFiles(run_.files);
        free(db_.encryption_key);
        db_.encryption_key = nullptr;
        RunSession::TearDown();
    }
    // Fills each stream with its number and returns the temporary names.
    std::vector<std::string> fill() {
        EXPECT_EQ(OpenFiles(&run_), 1);
        std::vector<std::string> names;
        // The loop also writes to stream 1, where GetFileStream gives null and the text is
        // dropped. Its name stays null as well, so five streams yield four names.
        for (int n = 0; n < FILE_COUNT; ++n) {
            Output(run_.files, static_cast<a_file_num>(n), "stream %d;\n", n);
            if (run_.files[n].name) {
                names.push_back(run_.files[n].name);
                struct stat st;
                EXPECT_EQ(stat(run_.files[n].name, &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
            }
        }
        // Sent through OutputStr, which passes the 3000 bytes on by their length and does not use
        // the 1024-byte formatting buffer of Output.
        OutputStr(run_.files, FILE_MAIN, std::string(3000, 'x').c_str());
        OutputStr(run_.files, FILE_MAIN, "\n");
        return names;
    }

    std::string script_;
};

TEST_F(ScriptFiles, StreamsJoinInOrderBehindTheHeader) {
    struct Case {
        const char* name;
        const char* key;
        bool parameters;
    } cases[] = {{"no key", nullptr, false}, {"key", "k", true}};
    for (const Case& c : cases) {
        free(db_.encryption_key);
        // Must come from strdup, as this loop and TearDown release the key with free.
        db_.encryption_key = c.key ? strdup(c.key) : nullptr;
        // The second case finds the script the first one left. With this flag PrepareScript
        // replaces it without calling on_confirm, which is why g_asked is still 0 at the end.
        db_.replace_script_without_asking = 1;
        ASSERT_EQ(PrepareScript(&run_), 1) << c.name << ::testing::PrintToString(Captured::errors());
        std::vector<std::string> names = fill();
        EXPECT_EQ(names.size(), 4u) << c.name;  // stream 1 has no file
        ASSERT_EQ(MergeFiles(&run_), 1) << c.name << ::testing::PrintToString(Captured::errors());
        std::string text = testkit::read_text(script_);
        // The PARAMETERS line closes the header, so with a key it stands directly before stream 0.
        // Comparing only the tail of the file leaves the locale's header text out of the test.
        std::string body = std::string(c.parameters ? "PARAMETERS encryption_key;\n" : "") + "stream 0;\n" +
                           std::string(3000, 'x') + "\nstream 2;\nstream 3;\nstream 4;\n";
        ASSERT_GE(text.size(), body.size()) << c.name;
        EXPECT_EQ(text.substr(text.size() - body.size()), body) << c.name;
        EXPECT_EQ(text.substr(0, 3), "--\n") << c.name;
        EXPECT_NE(text.find("\n--\n\n"), std::string::npos) << c.name;
        // The character set line is written only for a run with an open connection, which SetUp
        // made.
        EXPECT_NE(text.find(KX_VERSION_TEXT ")\n-- Character set: "), std::string::npos)
            << c.name << text.substr(0, 300);
        for (const std::string& n : names) EXPECT_NE(access(n.c_str(), F_OK), 0) << n;
        struct stat st;
        ASSERT_EQ(stat(script_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        EXPECT_EQ(g_asked, 0);
    }
}

TEST_F(ScriptFiles, AnExistingScriptIsReplacedOnlyWhenTheCallerAgrees) {
    struct Case {
        short answer;
        int result;
        bool replaced;
    } cases[] = {{0, 0, false}, {1, 1, true}};
    for (const Case& c : cases) {
        {
            // The inner block closes the file, so the old text is on disk before PrepareScript
            // looks for it. Each case writes it anew, as the agreeing case replaces it.
            std::ofstream old(script_);
            old << "old script";
        }
        chmod(script_.c_str(), 0644);
        g_answer = c.answer;
        g_asked = 0;
        // Asked before any row is unloaded: a refusal ends the run there.
        EXPECT_EQ(PrepareScript(&run_), c.result);
        EXPECT_EQ(g_asked, 1);
        if (c.result) {
            std::vector<std::string> names = fill();
            EXPECT_EQ(MergeFiles(&run_), 1);
            for (const std::string& n : names) EXPECT_NE(access(n.c_str(), F_OK), 0) << n;
        }
        // Both sides are booleans: with answer 0 the old text must still be there, with answer 1
        // it must be gone.
        EXPECT_EQ(testkit::read_text(script_) == "old script", !c.replaced) << c.answer;
    }
}

TEST_F(ScriptFiles, ATruncatedStreamStartsEmpty) {
    db_.replace_script_without_asking = 1;
    ASSERT_EQ(PrepareScript(&run_), 1);
    fill();
    // Reopening first flushes the buffered "stream 2;" into the temporary and then truncates that
    // same file. The name is kept, so MergeFiles still finds it and joins only what is written
    // from here on.
    ASSERT_EQ(TruncateOneFile(&run_, FILE_INDEX), 1);
    OutputStr(run_.files, FILE_INDEX, "again;\n");
    ASSERT_EQ(MergeFiles(&run_), 1);
    std::string text = testkit::read_text(script_);
    EXPECT_NE(text.find("\nagain;\nstream 3;\n"), std::string::npos);
    EXPECT_EQ(text.find("stream 2;"), std::string::npos);
}

TEST_F(ScriptFiles, AScriptThatCannotBeWrittenIsReported) {
    db_.replace_script_without_asking = 1;
    // No script exists at this path, so nothing is asked. The failure comes from PrepareScript
    // itself, before a stream is opened or a row unloaded.
    db_.reload_script_file = "/no/such/dir/reload.sql";
    EXPECT_EQ(PrepareScript(&run_), 0);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5526|/no/such/dir/reload.sql"));
}

}  // namespace
