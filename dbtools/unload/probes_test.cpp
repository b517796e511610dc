// Catalogue probes, the output file of the server scripts' messages, and SQL text formatting.
#include "dbtools/unload/probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/unload/unload_test_util.h"
#include "kxversion.h"

using testkit::Captured;

namespace {

TEST(UnloadFormat, StringFormatGrowsUntilTheTextFits) {
    a_dynb b{};
    // One buffer serves all lengths, so each round must replace the text of the one before. The
    // sizes lie on both sides of the first capacity: n = 10 makes 14 characters, while n = 2047
    // already makes 2051 and forces growth past 2048.
    for (size_t n : {size_t{0}, size_t{10}, size_t{2047}, size_t{2048}, size_t{5000}}) {
        std::string arg(n, 'x');
        const char* text = StringFormat(&b, "<%s>%d", arg.c_str(), 42);
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(text), "<" + arg + ">42");
        // The format adds four characters to the argument: "<", ">", "4" and "2".
        EXPECT_EQ(b.length, n + 4);
    }
    dynb_fini(&b);
}

TEST(UnloadFormat, IdentifiersAreQuotedOnRequest) {
    struct Case {
        const char* name;
        unsigned quote;
        const char* expected;
    } cases[] = {{"T", 1, "\"T\""}, {"a\"b", 1, "\"a\"\"b\""}, {"plain", 0, "plain"}, {"", 1, "\"\""}};
    for (const Case& c : cases) {
        a_dynb b{};
        // The prefix shows that the name is appended to the buffer's text instead of replacing it.
        dynb_appstr(&b, "x.");
        AppendIdent(&b, c.name, c.quote);
        EXPECT_EQ(std::string(b.data, b.length), std::string("x.") + c.expected);
        // The comparison above goes by length and would not notice a missing terminator.
        EXPECT_EQ(b.data[b.length], '\0');
        dynb_fini(&b);
    }
}

class UnloadProbes : public unload_test::RunSession {
  protected:
    void SetUp() override {
        RunSession::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before going on.
        if (HasFatalFailure()) return;
        work_in_test_dir();
    }
    void TearDown() override {
        // Closed before the base class tears down; it does nothing when the test has closed the
        // file itself.
        CloseOutputFile(&run_);
        RunSession::TearDown();
    }
    // A file that does not exist reads as "", so only a comparison with real text proves that it
    // was written.
    std::string output() {
        std::ifstream in(dir_.file("kxunload_output.txt"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(UnloadProbes, TablesAreFoundByOwnerOrName) {
    sql("CREATE TABLE findme (id INTEGER PRIMARY KEY)");
    connect();
    EXPECT_EQ(TableExists(&run_, "SYS", "SYSCOLLATION"), 1);
    EXPECT_EQ(TableExists(&run_, "SYS", "NOSUCHTABLE"), 0);
    // Unless the quotes are doubled, this name would turn the condition into one that holds for
    // every row and the result would be 1.
    EXPECT_EQ(TableExists(&run_, "SYS", "SYSCOLLATION' OR 'a'='a"), 0);
    // The table exists but is empty: TableCheck answers for rows, and the insert below turns the 0
    // into 1.
    EXPECT_EQ(TableCheck(&run_, "SELECT 1 FROM findme"), 0);
    sql("INSERT INTO findme VALUES (1)");
    EXPECT_EQ(TableCheck(&run_, "SELECT 1 FROM findme"), 1);
}

// The server's version as the probe splits @@version: the server's own version, no ESD.
TEST_F(UnloadProbes, EngineVersionIsTheServers) {
    connect();
    int* v = GetEngineVersionInfo(run_.old_conn);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::vector<int>(v, v + 3), (std::vector<int>{KX_VERSION_MAJOR, KX_VERSION_MINOR, 0}));
    delete[] v;
}

TEST_F(UnloadProbes, ServerMessagesGoToTheFileAndTheCallback) {
    // Columns: line, number, text or first argument, nine more arguments, to the callback, stops.
    sql("CREATE TABLE msgs (line INTEGER PRIMARY KEY, num INTEGER, a1 VARCHAR(100), a2 VARCHAR(100),"
        " a3 VARCHAR(10), a4 VARCHAR(10), a5 VARCHAR(10), a6 VARCHAR(10), a7 VARCHAR(10), a8 VARCHAR(10),"
        " a9 VARCHAR(10), a10 VARCHAR(10), shown CHAR(1), stops CHAR(1));"
        "INSERT INTO msgs VALUES (1, NULL, 'plain line', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL,"
        " '1', '0');"
        "INSERT INTO msgs VALUES (2, 5396, 'x', 'y', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '0', "
        "'1');"
        "INSERT INTO msgs VALUES (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '1', "
        "'0');"
        "CREATE TABLE stops (line INTEGER PRIMARY KEY, num INTEGER, a1 VARCHAR(100), a2 VARCHAR(100),"
        " a3 VARCHAR(10), a4 VARCHAR(10), a5 VARCHAR(10), a6 VARCHAR(10), a7 VARCHAR(10), a8 VARCHAR(10),"
        " a9 VARCHAR(10), a10 VARCHAR(10), shown CHAR(1), stops CHAR(1));"
        "INSERT INTO stops SELECT * FROM msgs WHERE line = 2;");
    connect();
    struct Case {
        const char* table;
        int result;
    } cases[] = {{"msgs WHERE line > 99", 0}, {"msgs WHERE line = 1", 1}, {"stops", 2}, {"msgs", 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(OutputMsgs(&run_, run_.old_conn,
                             (std::string("SELECT * FROM ") + c.table + " ORDER BY line").c_str()),
                  c.result)
            << c.table;
        if (c.result == 0) {
            EXPECT_NE(access(dir_.file("kxunload_output.txt").c_str(), F_OK), 0) << "no rows, no file";
        }
    }
    CloseOutputFile(&run_);  // the file takes its name when closed whole
    EXPECT_EQ(output(), "plain line\n#5396|x|y\nplain line\n#5396|x|y\n");
    EXPECT_EQ(Captured::messages(), (std::vector<std::string>{"plain line", "plain line"}));
}

TEST_F(UnloadProbes, OutputFileThatCannotBeMadeIsReported) {
    ASSERT_EQ(mkdir(dir_.file("kxunload_output.txt").c_str(), 0700), 0);  // a directory in its place
    sql("CREATE TABLE msgs (line INTEGER PRIMARY KEY, num INTEGER, a1 VARCHAR(100), a2 VARCHAR(100),"
        " a3 VARCHAR(10), a4 VARCHAR(10), a5 VARCHAR(10), a6 VARCHAR(10), a7 VARCHAR(10), a8 VARCHAR(10),"
        " a9 VARCHAR(10), a10 VARCHAR(10), shown CHAR(1), stops CHAR(1));"
        "INSERT INTO msgs VALUES (1, NULL, 'a', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '0', "
        "'0');"
        "INSERT INTO msgs VALUES (2, NULL, 'b', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '0', "
        "'1');");
    connect();
    // The kinds are still told apart without a file: line 'a' gives 1 and line 'b' gives 2,
    // together 3.
    EXPECT_EQ(OutputMsgs(&run_, run_.old_conn, "SELECT * FROM msgs ORDER BY line"), 3);
    // Two rows but one error, since creation is tried once for each OutputMsgs call.
    EXPECT_EQ(Captured::errors(), (std::vector<std::string>{"#18125|kxunload_output.txt"}));
}

// Each run has its own output file beside its own reload script, private and never written
// through a symbolic link, also while another run writes its own.
TEST_F(UnloadProbes, EachRunWritesItsOwnOutputFileBesideItsScript) {
    const std::string dirs[2] = {dir_.file("one"), dir_.file("two")};
    std::string scripts[2];
    // Each run gets its own copy of the fixture's database settings, differing only in the script
    // path, from which the output path is derived. The runs need no connection, as the output file
    // functions use none.
    an_unload_db dbs[2] = {db_, db_};
    an_unload_info runs[2] = {};
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(mkdir(dirs[k].c_str(), 0700), 0);
        scripts[k] = dirs[k] + "/reload.sql";
        dbs[k].reload_script_file = scripts[k].c_str();
        runs[k].db = &dbs[k];
    }
    std::atomic<int> ready{0};
    auto work = [&](int k) {
        // Each thread waits until the other has started, so that the two runs write at the same
        // time instead of one after the other.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int line = 0; line < 200; ++line) {
            // Asked for again before each line: the call must hand back the stream already open.
            // Were it to start a new file, the comparison with all 200 lines below would fail.
            FILE* out = CreateOutputFile(&runs[k]);
            ASSERT_TRUE(out);
            fprintf(out, "run %d line %d\n", k, line);
        }
        CloseOutputFile(&runs[k]);
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    for (int k = 0; k < 2; ++k) {
        const std::string name = dirs[k] + "/kxunload_output.txt";
        EXPECT_STREQ(OutputFileName(&runs[k]), name.c_str());
        std::ifstream in(name);
        std::stringstream text;
        text << in.rdbuf();
        std::string want;
        for (int line = 0; line < 200; ++line)
            want += "run " + std::to_string(k) + " line " + std::to_string(line) + "\n";
        EXPECT_EQ(text.str(), want) << k;
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_NE(access("kxunload_output.txt", F_OK), 0) << "nothing in the working directory";
    // A link in the file's place is not followed.
    const std::string target = dir_.file("elsewhere.txt");
    ASSERT_EQ(unlink((dirs[0] + "/kxunload_output.txt").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (dirs[0] + "/kxunload_output.txt").c_str()), 0);
    // Drops earlier errors, so that the comparison below sees only those of the next call.
    Captured::clear();
    // The earlier close cleared the run's stream, so this call has to open a new one and meets the
    // link.
    EXPECT_FALSE(CreateOutputFile(&runs[0]));
    // access follows links, so this would find a file made at the target.
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    EXPECT_EQ(Captured::errors(), (std::vector<std::string>{"#18125|" + dirs[0] + "/kxunload_output.txt"}));
    for (an_unload_info& r : runs) {
        CloseOutputFile(&r);
        // CloseOutputFile keeps the path for later messages, so it is freed separately.
        free(r.output_name);
    }
}

TEST_F(UnloadProbes, MissingAndInvalidScriptsAreReported) {
    testkit::ScopedEnv kxdir("KXDIR17", "/opt/kx");
    ReportMissingKXScripts(&run_);
    ReportInvalidKXScripts(&run_, 17, 0, 4);
    EXPECT_EQ(run_.code, 1);
    // The first report gives one message and the second two, the version before the folder. The
    // folder gets its closing slash from the code, not from the variable.
    EXPECT_EQ(Captured::errors(),
              (std::vector<std::string>{"#18350|/opt/kx/", "#19729|17|0|4", "#19730|/opt/kx/"}));
}

}  // namespace
