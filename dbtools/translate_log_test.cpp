/*
 * Runs TranslateLog on operations that a test supplies itself: a testkit::FakeScan takes a
 * function driving an OpDriver, and TranslateLog's chosen handlers turn what it delivers into a
 * script or into commit callbacks. The tests then check the script, the captured messages, the
 * return code and the request recorded in the fake scan. A FakeScan must exist before TranslateLog
 * is called, or the translation fails with message 8057. The parameter block p belongs to the
 * fixture and keeps its values from one call to the next, so loops set again the fields their
 * cases vary.
 */
#include "dbtools/translate_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dbtools/frame/frame.h"
#include "dbtools/log/sql_table.h"
#include "dbtools/log/stub_tables.h"
#include "testkit/log_translate.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"

namespace {

using testkit::OpDriver;
using testkit::Val;

// A value given by its digits; the expected scripts show it unquoted, as in VALUES (1).
Val num(const std::string& v) {
    return Val{v, false, false, {}};
}

// p points into the strings out and log, so neither may be changed after SetUp. gtest makes a new
// fixture for each test, so p starts from zeros every time.
class Translate : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each text lists the insertions after a bar, so a test can check number and arguments
        // together: 8055 arrives as "#8055|all(1)", and 8284, whose text is empty, as "#8284".
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages({
            {5521, ""},
            {5559, "|%1"},
            {5533, "|%1"},
            {8055, "|%1"},
            {8056, ""},
            {8057, ""},
            {8284, ""},
            {8287, ""},
            {8010, ""},
            {9614, ""},
            {5383, "|%1"},
            {5526, "|%1|%2"},
            {5378, "|%1|%2"},
            {9388, "|%1!d!"},
        }));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = p.confirmrtn = p.statusrtn = p.logrtn = testkit::MessageCapture::callback();
        out = dir.file("out.sql");
        // No file of this name is made; the operations come from the fake scan.
        log = dir.file("any.log");
        p.sqlname = &out[0];
        p.logname = &log[0];
        p.options[0] = TRANSLATE_OPT1_QUIET;
    }
    void TearDown() override {
        while (ToolsStartCount() > 0) ToolsFini(nullptr);
        res_.reset();
    }
    std::string script() const {
        std::ifstream in(out, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // lstat doesn't follow links, so even a link with no target would count as an output left
    // behind.
    bool exists() const {
        struct stat st;
        return lstat(out.c_str(), &st) == 0;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> v;
        for (const auto& m : capture.messages()) v.push_back(m.text);
        return v;
    }

    std::unique_ptr<testkit::ScopedResources> res_;
    testkit::TempDir dir;
    // The 1 is the answer given to confirmation questions; the test of an existing script uses
    // captures of its own to try both answers.
    testkit::MessageCapture capture{1};
    std::string out, log;
    a_translate_log_parms p = {};
};

// One row per connection; the scan's request as the translation filled it.
int rows_on_connections(OpDriver& d, const std::vector<std::pair<uint16_t, uint32_t>>& conns) {
    // The first connection inserts at position 100 and commits at 110, the second at 200 and 210,
    // and so on. The row's only value is the connection number, so VALUES (3) in a script means
    // connection 3.
    a_log_table* t = d.define(7, "DBA", "t", {{"c1", true}});
    uint64_t pos = 100;
    for (auto [conn, user] : conns) {
        d.connection(conn);
        // ~0u stands for no user: FilterUser isn't called, and the source tests count such entries
        // as "local".
        if (user != ~0u) d.table->FilterUser(d.state, user);
        d.at(pos);
        d.insert(t, {{0, num(std::to_string(conn))}});
        d.at(pos + 10);
        d.commit();
        pos += 100;
    }
    return 0;
}

// Positions print as ten digits: 100 and 110 appear as 0000000100 and 0000000110, and in
// hexadecimal as 0000000064 and 000000006E. Connection 1 shows as 1001. Without comments the "--"
// lines go; the single stream gains a heading and loses its "go" lines.
TEST_F(Translate, TheScriptHoldsWhatTheScanDeliversInTheChosenForm) {
    struct Case {
        uint8_t opt1, opt2, opt3;
        std::string expect;
    } cases[] = {
        {TRANSLATE_OPT1_QUIET, 0, 0,
         "--INSERT-1001-0000000100\nINSERT INTO DBA.t (c1)\nVALUES (1)\ngo\n"
         "--COMMIT-1001-0000000110\nCOMMIT WORK\ngo\n"},
        {TRANSLATE_OPT1_QUIET, TRANSLATE_OPT2_NO_COMMENTS, 0,
         "INSERT INTO DBA.t (c1)\nVALUES (1)\ngo\nCOMMIT WORK\ngo\n"},
        {TRANSLATE_OPT1_QUIET, TRANSLATE_OPT2_POS_HEX, TRANSLATE_OPT3_SINGLE_STREAM,
         std::string(41, '-') + "\n-- #8287\n" + std::string(41, '-') +
             "\n\n--INSERT-1001-0000000064\nINSERT INTO DBA.t (c1)\nVALUES (1)\n"
             "--COMMIT-1001-000000006E\nCOMMIT WORK\n"},
    };
    for (const Case& c : cases) {
        testkit::FakeScan scan([](OpDriver& d) { return rows_on_connections(d, {{1, ~0u}}); });
        // From the second case on, the script of the case before is still there, so overwriting
        // has to be allowed.
        p.options[0] = c.opt1 | TRANSLATE_OPT1_OVERWRITE;
        p.options[1] = c.opt2;
        p.options[2] = c.opt3;
        ASSERT_EQ(TranslateLog(&p), 0) << ::testing::PrintToString(texts());
        EXPECT_EQ(script(), c.expect);
        EXPECT_EQ(scan.request.handlers, &LogSQL);
        EXPECT_EQ(scan.application_name, "DBTRAN");
        EXPECT_EQ(scan.request.inline_limit, 256u);
        EXPECT_EQ(scan.output_directory, dir.path());
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        // The script holds table data, so only its owner may read or write it. The mask removes
        // the file type bits from the mode.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Connection 1 has no user, connections 2, 3 and 4 have users 5, 6 and 7. "local,QN(5;7)"
// therefore drops connection 3 alone, while a bare "QN" takes every entry that has a user.
TEST_F(Translate, SourceListsSelectEntriesByTheirOrigin) {
    struct Case {
        const char* sources;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"local,QN(5;7)", {"VALUES (1)", "VALUES (2)", "VALUES (4)"}, {"VALUES (3)"}},
        {"QN", {"VALUES (2)", "VALUES (3)", "VALUES (4)"}, {"VALUES (1)"}},
        {"local", {"VALUES (1)"}, {"VALUES (2)", "VALUES (3)", "VALUES (4)"}},
    };
    for (const Case& c : cases) {
        testkit::FakeScan scan([](OpDriver& d) {
            return rows_on_connections(d, {{1, ~0u}, {2, 5}, {3, 6}, {4, 7}});
        });
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        p.options[2] = TRANSLATE_OPT3_SOURCE_SELECTION;
        p.sources = const_cast<char*>(c.sources);
        ASSERT_EQ(TranslateLog(&p), 0) << c.sources;
        std::string s = script();
        for (const std::string& v : c.present)
            EXPECT_NE(s.find(v), std::string::npos) << c.sources << " " << v;
        for (const std::string& v : c.absent)
            EXPECT_EQ(s.find(v), std::string::npos) << c.sources << " " << v;
    }
}

// The message names the whole list, not the bad item in it: "local,bogus" comes back complete.
// When the first list is good, the second is checked and named, as with "all" and "local,nope".
TEST_F(Translate, BadSourceListsFailWith255BeforeAnythingIsWritten) {
    struct Case {
        const char* first;
        const char* second;
        const char* named;
    } cases[] = {
        {"all(1)", nullptr, "all(1)"},
        {"local(2)", nullptr, "local(2)"},
        {"QN(0)", nullptr, "QN(0)"},
        {"QN(5;x)", nullptr, "QN(5;x)"},
        {"local,bogus", nullptr, "local,bogus"},
        {"CV(3)", nullptr, "CV(3)"},
        {"all", "local,nope", "local,nope"},
        {"QN(5", nullptr, "QN(5"},
    };
    // One scan serves all cases, because none of them may start it.
    testkit::FakeScan scan([](OpDriver&) { return 0; });
    for (const Case& c : cases) {
        capture.clear();
        p.options[2] = TRANSLATE_OPT3_SOURCE_SELECTION;
        p.sources = const_cast<char*>(c.first);
        // Assigned in every turn, so the second list of one case doesn't reach the next.
        p.sources2 = const_cast<char*>(c.second);
        EXPECT_EQ(TranslateLog(&p), 255) << c.first;
        EXPECT_EQ(texts(), std::vector<std::string>{std::string("#8055|") + c.named});
        EXPECT_FALSE(exists());
        EXPECT_FALSE(scan.started);
    }
}

// The scan delivers a row before it returns 2, so there is output to remove or keep, and that 2
// becomes the result of TranslateLog.
TEST_F(Translate, AFailedTranslationRemovesItsOutputUnlessAskedToKeepIt) {
    for (bool keep : {false, true}) {
        testkit::FakeScan scan([](OpDriver& d) {
            rows_on_connections(d, {{1, ~0u}});
            return 2;
        });
        p.options[0] =
            TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE | (keep ? TRANSLATE_OPT1_KEEP_ON_FAILURE : 0);
        EXPECT_EQ(TranslateLog(&p), 2);
        EXPECT_EQ(exists(), keep);
        if (keep) {
            EXPECT_NE(script().find("VALUES (1)"), std::string::npos);
        }
        // The wish to keep the output must also reach the scan, as a flag of its request.
        EXPECT_EQ(scan.request.flags & SCAN_KEEP_OUTPUT_ON_FAILURE, keep ? SCAN_KEEP_OUTPUT_ON_FAILURE : 0u);
    }
}

TEST_F(Translate, RequestsRefusedBeforeTheScan) {
    testkit::FakeScan scan([](OpDriver&) { return 0; });
    struct Case {
        const char* what;
        unsigned short version;
        uint8_t opt1, opt2, opt3;
        bool offline;
        int rc;
        std::string message;
    } cases[] = {
        {"version", 15999, 0, 0, 0, true, 1, "#5521"},
        {"single with discard", 17008, TRANSLATE_OPT1_DISCARD_ROLLBACKS, 0, TRANSLATE_OPT3_SINGLE_STREAM,
         true, 1, "#8284"},
        {"single without comments", 17008, 0, TRANSLATE_OPT2_NO_COMMENTS, TRANSLATE_OPT3_SINGLE_STREAM, true,
         1, "#8284"},
        {"live log", 17008, 0, 0, 0, false, 1, "#8056"},
    };
    for (const Case& c : cases) {
        capture.clear();
        p.version = c.version;
        p.options[0] = c.opt1 | TRANSLATE_OPT1_QUIET;
        p.options[1] = c.opt2;
        p.options[2] = c.opt3;
        // A null log name asks for a live log through the connection string, which is refused here
        // with 8056.
        p.logname = c.offline ? &log[0] : nullptr;
        p.connectparms = const_cast<char*>("UID=DBA;PWD=sql");
        EXPECT_EQ(TranslateLog(&p), c.rc) << c.what;
        EXPECT_EQ(texts(), std::vector<std::string>{c.message}) << c.what;
        EXPECT_FALSE(scan.started) << c.what;
        EXPECT_FALSE(exists()) << c.what;
    }
}

TEST_F(Translate, AnExistingScriptIsReplacedOnlyWhenTheCallerAgrees) {
    for (short answer : {0, 1}) {
        // The capture made last receives the messages, although p took its callback in SetUp.
        // Overwriting isn't set, so the question is asked; answer 0 gives return code 1 and leaves
        // the old text.
        testkit::MessageCapture asked(answer);
        // The temporary stream closes at the end of this statement, so "kept" is in the file
        // before the translation looks at it.
        std::ofstream(out) << "kept";
        testkit::FakeScan scan([](OpDriver& d) { return rows_on_connections(d, {{1, ~0u}}); });
        int rc = TranslateLog(&p);
        EXPECT_EQ(asked.messages().at(0).text, "#5559|" + out);
        EXPECT_EQ(rc, answer ? 0 : 1);
        EXPECT_EQ(script() == "kept", answer == 0);
    }
}

TEST_F(Translate, ARangeReachesTheScanAndProgressIsReportedInPercent) {
    testkit::FakeScan quiet([](OpDriver&) { return 0; });
    p.range = const_cast<char*>("100,500");
    p.options[0] = TRANSLATE_OPT1_OVERWRITE | TRANSLATE_OPT1_QUIET;
    ASSERT_EQ(TranslateLog(&p), 0);
    EXPECT_EQ(quiet.start, 100u);
    EXPECT_EQ(quiet.stop, 500u);
    EXPECT_EQ(quiet.request.tolerant_stop, 1u);
    EXPECT_EQ(quiet.request.progress_callback, nullptr);

    std::vector<std::string> shown;
    // The function names scan before its construction is finished; that works because it runs only
    // later, inside TranslateLog. This newer scan serves the second translation although quiet
    // still exists.
    testkit::FakeScan scan([&](OpDriver&) {
        capture.clear();
        auto* progress = scan.request.progress_callback;
        auto* gui = scan.request.progress_context;
        if (progress == nullptr) return 1;
        progress(gui, 0, 1000, 2000, nullptr);
        // The first call set the range 1000 to 2000. 1000 and 1004 are below one percent and show
        // nothing, 1010 shows 1, 1500 shows 50, the step back to 1499 shows nothing, and 2500 is
        // held at 100.
        for (uint64_t at : {1000u, 1004u, 1010u, 1500u, 1499u, 2500u}) progress(gui, 1, at, 0, nullptr);
        // Taken inside the scan, so messages sent after it don't enter the comparison.
        shown = texts();
        return 0;
    });
    p.options[0] = TRANSLATE_OPT1_OVERWRITE;
    p.range = nullptr;
    ASSERT_EQ(TranslateLog(&p), 0);
    EXPECT_EQ(shown, (std::vector<std::string>{"#9388|1", "#9388|50", "#9388|100"}));
}

TEST_F(Translate, ACommitScanReportsCommitsToTheCallerAndWritesNoScript) {
    struct Seen {
        unsigned long long position;
        unsigned char kind;
        unsigned short connection;
    };
    // Static because the callback is a plain function pointer, and a lambda converts to one only
    // when it captures nothing. It's cleared since it would outlive a repeated run.
    static std::vector<Seen> seen;
    seen.clear();
    p.commit_callback = [](void*, unsigned long long position, unsigned char kind, void*,
                           unsigned short conn) {
        seen.push_back({position, kind, conn});
    };
    p.options[3] = TRANSLATE_OPT4_COMMIT_SCAN;
    testkit::FakeScan scan([](OpDriver& d) { return rows_on_connections(d, {{1, ~0u}, {3, ~0u}}); });
    ASSERT_EQ(TranslateLog(&p), 0);
    EXPECT_EQ(scan.request.handlers, &CommitScanInterface);
    ASSERT_EQ(seen.size(), 2u);
    // Only the commits are reported, not the inserts: position 110 for connection 1, then 210 for
    // connection 3.
    EXPECT_EQ(seen[0].position, 110u);
    EXPECT_EQ(seen[1].connection, 3);
    EXPECT_FALSE(exists());
}

TEST_F(Translate, WithoutAScannerTheTranslationSaysSo) {
    p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    EXPECT_EQ(TranslateLog(&p), 1);
    EXPECT_EQ(texts(), std::vector<std::string>{"#8057"});
    EXPECT_FALSE(exists());
}

}  // namespace
