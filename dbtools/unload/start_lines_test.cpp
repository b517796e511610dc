// Start lines of the engines a rebuild lets the runtime start: what a caller's line keeps, drops
// and refuses, and the new engine's password kept off the line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dbtools/unload/reload.h"
#include "dbtools/unload/unload_test_util.h"
#include "testkit/resfile_writer.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"
#include "utils/ut_alloc.h"

namespace {

// Runs modify_start_line and create_startline on connect strings and compares the StartLine slot
// they leave behind. The tails are written out again here, so a change to those in the code has to
// be made in both places. A fresh connect string is parsed before each step, as a line already
// adjusted would count as the caller's. The private argument file is checked as well: its content,
// its mode and its removal.
const char kNewTail[] = " -gc 20 -gd all -gk all -gl all -gm 1 -gu all -qi -qs -ti 4400";
const char kSupportTail[] = " -c 48MB -gc 20 -gd all -gk all -gl all -gm 1 -gu all -ti 4400 -x shmem -hi -hV";

class StartLine : public unload_test::RunSession {
  protected:
    void SetUp() override {
        RunSession::SetUp();
        // Made with strdup because TearDown releases it with free.
        run_.dba_password = strdup("Pw0rdOfTheNewDb");
    }
    void TearDown() override {
        // Without this a test would leave its last argument file, password included, on disk.
        CleanupStartLineFiles(&run_);
        free(run_.dba_password);
        free(run_.support_line);
        FreeStringParms(&parms_);
        RunSession::TearDown();
    }
    // Frees the previous parameters first, which also drops a start line that an earlier step
    // made.
    void parse(const std::string& connect) {
        FreeStringParms(&parms_);
        ASSERT_EQ(ParseEsqlRtStringParms(connect.c_str(), &parms_), PARSE_OK);
    }
    // The StartLine with the private argument file's name written as "@F".
    std::string line() const {
        const char* v = parms_.values[ESQLRT_StartLine];
        std::string s = v ? v : "(none)";
        // The temporary name differs from run to run, so a fixed text takes its place before the
        // comparison.
        if (run_.start_args_file) {
            const std::string name = std::string("@") + run_.start_args_file;
            size_t at = s.find(name);
            if (at != std::string::npos) s.replace(at, name.size(), "@F");
        }
        return s;
    }
    a_string_parms parms_{};
};

// Two blanks before -gp are expected: one follows the argument file, the other begins the switch.
// In "-c 8m -gd all -kxro 1" the last two switches go with their values, and the tail brings its
// own -gd all. A line that fails has to stay in the slot just as given.
TEST_F(StartLine, NewEngineLines) {
    const std::string args = dir_.file("args");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is expanded. The -n eng on its second line must be dropped like one given directly.
    std::ofstream(args) << "-c 8m\n-n eng -x tcpip\n";
    struct Case {
        const char* name;
        std::string given;
        unsigned short page_size;
        int result;
        std::string expected;  // "" when the given line stays
        bool bare_value_message;
    } cases[] = {
        {"old program and server name dropped", "kxsrv16 -c 8m -n eng -x tcpip", 4096, 1,
         std::string("kxsrv17 @F  -gp 4096 -c 8m -x tcpip") + kNewTail, false},
        {"argument files expanded", "kxsrv16 @" + args, 8192, 1,
         std::string("kxsrv17 @F  -gp 8192 -c 8m -x tcpip") + kNewTail, false},
        {"page sizes outside the range", "-c 8m", 1024, 1,
         std::string("kxsrv17 @F  -gp 4096 -c 8m") + kNewTail, false},
        {"the largest page size", "-c 8m", 32768, 1, std::string("kxsrv17 @F  -gp 32768 -c 8m") + kNewTail,
         false},
        {"a page size above the range", "-c 8m", 65535, 1,
         std::string("kxsrv17 @F  -gp 4096 -c 8m") + kNewTail, false},
        {"no page size known", "-c 8m -gd all -kxro 1", 0, 1, std::string("kxsrv17 @F -c 8m") + kNewTail,
         false},
        {"switches compared without case", "-C 8m -N eng", 0, 1, std::string("kxsrv17 @F -C 8m") + kNewTail,
         false},
        {"the new program itself is a bare value", "kxsrv17 -c 8m", 0, 0, "", true},
        {"two values after one switch", "-c 8m 9m", 0, 0, "", true},
        {"a refused switch", "-c 8m -v", 0, 0, "", false},
        {"a refused switch in any case", "-STARTDIR /x", 0, 0, "", false},
    };
    for (const Case& c : cases) {
        // Without this a message from an earlier case would count for the present one.
        testkit::Captured::clear();
        db_.page_size = c.page_size;
        parse("UID=DBA;PWD=sql;DBF=x.db;START=" + c.given);
        EXPECT_EQ(modify_start_line(&run_, &parms_, "kxsrv17", kNewTail, 1), c.result) << c.name;
        EXPECT_EQ(line(), c.expected.empty() ? c.given : c.expected) << c.name;
        // Only a bare value leads to this message; a refused switch fails without it.
        EXPECT_EQ(testkit::Captured::has(testkit::Captured::errors(), "#18297"), c.bare_value_message)
            << c.name;
        EXPECT_EQ(std::string(parms_.values[ESQLRT_StartLine]).find(run_.dba_password), std::string::npos);
        // A line that fails takes its argument file with it, while one that succeeds leaves the
        // file for the engine to read.
        EXPECT_EQ(run_.start_args_file != nullptr, c.result == 1) << c.name;
    }
}

TEST_F(StartLine, ThePasswordReachesTheEngineThroughAPrivateFile) {
    parse("UID=DBA;PWD=sql;DBF=x.db");
    EXPECT_EQ(create_startline(&run_, &parms_), 1);
    ASSERT_NE(run_.start_args_file, nullptr);
    EXPECT_EQ(line(), std::string("kxsrv17 @F -c 40p") + kNewTail);
    struct stat st;
    ASSERT_EQ(stat(run_.start_args_file, &st), 0);
    // The mask removes the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::stringstream content;
    content << std::ifstream(run_.start_args_file).rdbuf();
    EXPECT_EQ(content.str(), "-su Pw0rdOfTheNewDb\n");
    // Copied because CleanupStartLineFiles frees the name.
    const std::string file = run_.start_args_file;
    CleanupStartLineFiles(&run_);
    EXPECT_NE(stat(file.c_str(), &st), 0);

    // The caller's engine switches, unless they name the engine.
    db_.new_engine_switches = const_cast<char*>("-ti 10");
    // Parsing again empties the StartLine slot; otherwise create_startline would take the line
    // from the last step for the caller's and return 0.
    parse("UID=DBA;PWD=sql;DBF=x.db");
    EXPECT_EQ(create_startline(&run_, &parms_), 1);
    EXPECT_EQ(line(), std::string("kxsrv17 @F -ti 10 -c 40p") + kNewTail);
    db_.engine_name_given = 1;
    parse("UID=DBA;PWD=sql;DBF=x.db");
    create_startline(&run_, &parms_);
    EXPECT_EQ(line(), std::string("kxsrv17 @F -c 40p") + kNewTail);
    // A given start line is adjusted and counts as the caller's.
    parse("UID=DBA;PWD=sql;DBF=x.db;START=kxsrv16 -c 8m");
    EXPECT_EQ(create_startline(&run_, &parms_), 0);
    EXPECT_EQ(line(), std::string("kxsrv17 @F -c 8m") + kNewTail);
}

TEST_F(StartLine, SupportEngineLines) {
    db_.kx_notemp_value = 77;
    // Both runs expect " -kxnotemp 77" ahead of the tail; " -kxro 1" follows it only while the
    // environment variable is absent.
    for (bool no_kxro : {false, true}) {
        testkit::ScopedEnv env("kxunload_no_kxro", no_kxro ? "1" : nullptr);
        parse("UID=DBA;PWD=sql;DBF=x.db;START=kxsrv16 -c 8m -n eng");
        EXPECT_EQ(modify_start_line(&run_, &parms_, "kxunlspt", kSupportTail, 0), 1);
        const std::string tail = std::string(" -kxnotemp 77") + (no_kxro ? "" : " -kxro 1") + kSupportTail;
        EXPECT_EQ(line(), "kxunlspt -c 8m" + tail);
        ASSERT_NE(run_.support_line, nullptr);
        // The copy kept for messages has the same words without "kxunlspt " in front.
        EXPECT_EQ(std::string(run_.support_line), "-c 8m" + tail);
        EXPECT_EQ(run_.start_args_file, nullptr);  // no password on this line
    }
}

}  // namespace
