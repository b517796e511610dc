/*
 * Checks the log translation from the request to the finished script. The Translate fixture
 * prepares a request p, a temporary folder and captured messages. A test then either gives the
 * translation a FakeScan, whose lambda plays log operations through an OpDriver, or writes a log
 * file with LogWriter for the real scanner to read; TranslateLog runs, and its return code,
 * messages and script are compared. Replay goes round TranslateLog: it feeds a random workload
 * straight to the LogSQL handlers with OutputToFile as their callback, then executes the script in
 * a database. Callbacks that are plain function pointers record into g_steps or static variables,
 * which the tests reset before each use.
 */
#include "dbtools/logtools/translate_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "dbtools/log/sql_table.h"
#include "dbtools/log/stub_tables.h"
#include "dbtools/support/sql_text.h"
#include "frame/frame.h"
#include "testkit/conn_fixture.h"
#include "testkit/disk_full.h"
#include "testkit/esql_client.h"
#include "testkit/files.h"
#include "testkit/log_append.h"
#include "testkit/log_file_stream.h"
#include "testkit/log_translate.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"
#include "utils/os/posix_io.h"

namespace {

using testkit::num;
using testkit::OpDriver;
using testkit::Val;

// SetUp leaves p as a quiet translation of any.log into out.sql, so a test changes just the fields
// it is about. Neither file exists at that point: a test that uses the real scanner writes the log
// itself.
class Translate : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each message is reduced to its number and arguments, so the tests compare stable text:
        // message 5559 with the script's path arrives as "#5559|" plus the path, and 9388 with the
        // number 50 as "#9388|50".
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages({
            {5521, ""},
            {5559, "|%1"},
            {5533, "|%1"},
            {8055, "|%1"},
            {8056, ""},
            {8284, ""},
            {8287, ""},
            {8010, ""},
            {9614, ""},
            {5383, "|%1"},
            {5526, "|%1|%2"},
            {5378, "|%1|%2"},
            {9388, "|%1!d!"},
            {29660, "|%1"},
            {29903, "|%1"},  // a table of the list the log does not have
            {14849, "|%1|%2"},
        }));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = p.confirmrtn = p.statusrtn = p.logrtn = testkit::MessageCapture::callback();
        out = dir.file("out.sql");
        log = dir.file("any.log");
        // p holds raw pointers into the strings out and log. They are members for that reason, and
        // must not be reassigned or grow while p is in use.
        p.sqlname = &out[0];
        p.logname = &log[0];
        p.options[0] = TRANSLATE_OPT1_QUIET;
    }
    // Ends as many starts as are still counted, not just the one SetUp made, before the message
    // texts are released.
    void TearDown() override {
        while (ToolsStartCount() > 0) ToolsFini(nullptr);
        res_.reset();
    }
    // Reads in binary, so the comparison is byte for byte. A missing file gives "" just as an
    // empty one does; tests that care about the difference ask exists().
    std::string script() const {
        std::ifstream in(out, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // lstat does not follow links, so a symbolic link left under the script's name counts as
    // present even if it leads nowhere.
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
    // The 1 is the answer the callbacks return, so a confirmation is agreed to unless a test lays
    // a capture of its own over this one.
    testkit::MessageCapture capture{1};
    std::string out, log;
    a_translate_log_parms p = {};
};

// One row per connection; the scan's request as the translation filled it.
int rows_on_connections(OpDriver& d, const std::vector<std::pair<uint16_t, uint32_t>>& conns) {
    a_log_table* t = d.define(7, "DBA", "t", {{"c1", true}});
    uint64_t pos = 100;
    for (auto [conn, user] : conns) {
        d.connection(conn);
        // A user of ~0u means that no user is set, which makes the connection's work local;
        // another number marks it as the work of that user.
        if (user != ~0u) d.table->FilterUser(d.state, user);
        // Rows lie 100 apart and each commit 10 after its row: connections 1 and 3 give an insert
        // at 100, its commit at 110, an insert at 200 and its commit at 210. Tests compare these
        // positions literally.
        d.at(pos);
        d.insert(t, {{0, num(std::to_string(conn))}});
        d.at(pos + 10);
        d.commit();
        pos += 100;
    }
    return 0;
}

// The cases share one insert at position 100 and one commit at 110 on connection 1, which the
// comment lines show as 1001. In hex the same positions read 0000000064 and 000000006E. The single
// stream has no go lines and opens with warning 8287 between two rows of 41 dashes.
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
        // From the second case on, the previous script is already there; the overwrite option
        // replaces it without the confirmation question.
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
        // The script carries the tables' data, so just its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Row n is written by connection n, so "VALUES (3)" stands for connection 3. Without a list, QN
// takes the rows of users 5, 6 and 7; with QN(5;7) the row of user 6, VALUES (3), drops out while
// the local row stays because local is named too.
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
            // Connection 1 has no user and is therefore local; connections 2, 3 and 4 work for
            // users 5, 6 and 7.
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

// Message 8055 repeats the list whole, even if one item of it is at fault: "local,bogus" is named,
// not "bogus". A number list is refused after all, local and CV, and after QN it needs nonzero
// numbers and its closing parenthesis.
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
    // One fake scan serves all the cases, so its started flag would stay set from the first case
    // that wrongly reached the scan.
    testkit::FakeScan scan([](OpDriver&) { return 0; });
    for (const Case& c : cases) {
        capture.clear();
        p.options[2] = TRANSLATE_OPT3_SOURCE_SELECTION;
        p.sources = const_cast<char*>(c.first);
        // Null in all but one case. There the first list is valid and the second is not, and the
        // message has to name the second, so both lists are checked.
        p.sources2 = const_cast<char*>(c.second);
        EXPECT_EQ(TranslateLog(&p), 255) << c.first;
        EXPECT_EQ(texts(), std::vector<std::string>{std::string("#8055|") + c.named});
        EXPECT_FALSE(exists());
        EXPECT_FALSE(scan.started);
    }
}

// Rows enough that the script reaches the file in several blocks before the scan ends.
int many_rows(OpDriver& d, int rows, int fail_after) {
    a_log_table* t = d.define(7, "DBA", "t", {{"c1", true}});
    for (int i = 0; i < rows; ++i) {
        // Stops before row fail_after is delivered: with 5, rows 0 to 4 have reached the script
        // and the scan returns 2. A value of -1 equals no row number, so the scan runs to its end
        // and returns 0.
        if (i == fail_after) return 2;
        d.at(100 + 10 * uint64_t(i));
        d.insert(t, {{0, num(std::to_string(i))}});
        d.commit();
    }
    return 0;
}

// A translation that fails or is interrupted anywhere (the scan fails, the disk fills, the process
// dies) leaves the earlier script as it was and nothing half-written under its name; asked to keep
// its output, it keeps it under a name of its own and says which.
TEST_F(Translate, AnInterruptedTranslationLeavesTheEarlierScript) {
    const std::string earlier = "-- the complete script of an earlier run\n";
    const std::string partial = out + ".partial";
    // Finds the translation's temporaries by the ".part" in their names. The output kept on
    // request, out.sql.partial, contains the same letters and is checked separately, so it is left
    // out here.
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const std::string& f : testkit::entries(dir.path()))
            if (f.find(".part") != std::string::npos && f != "out.sql.partial") names.push_back(f);
        return names;
    };
    // The fixed seed gives the same failure points in each run of the test, so a failing round can
    // be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 6; ++round) {
        const bool keep = round % 2;
        // The result lies between 1 and 12000. It stays below the 12001 rows asked for, so the
        // scan does fail, and at least one row comes first, so there is a last delivered row to
        // look for in the kept output.
        const int fail_after = 1 + int(rng() % 12000);
        SCOPED_TRACE("round " + std::to_string(round) + ", failing after row " + std::to_string(fail_after));
        std::ofstream(out, std::ios::binary | std::ios::trunc) << earlier;
        unlink(partial.c_str());
        capture.clear();
        p.options[0] =
            TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE | (keep ? TRANSLATE_OPT1_KEEP_ON_FAILURE : 0);
        // The scan fails.
        {
            testkit::FakeScan scan([fail_after](OpDriver& d) { return many_rows(d, 12001, fail_after); });
            // The scan's own code, the 2 from many_rows, comes back as the translation's result.
            EXPECT_EQ(TranslateLog(&p), 2);
            // The caller's wish to keep the output is handed on to the scan as a request flag, and
            // is absent when the option is not set.
            EXPECT_EQ(scan.request.flags & SCAN_KEEP_OUTPUT_ON_FAILURE,
                      keep ? SCAN_KEEP_OUTPUT_ON_FAILURE : 0u);
        }
        // Comparing inside EXPECT_TRUE reports a mismatch by its size; EXPECT_EQ would print both
        // scripts, which can run to over a megabyte.
        EXPECT_TRUE(script() == earlier) << script().size() << " bytes";
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        struct stat st;
        EXPECT_EQ(lstat(partial.c_str(), &st) == 0, keep);
        if (keep) {
            EXPECT_EQ(texts().back(), "#29660|" + partial);
            const std::string kept = testkit::read_text(partial);
            // The kept file reaches up to the last delivered row, so the bytes still buffered at
            // the failure must be written too. With fail_after 5 it holds "VALUES (4)" and not
            // "VALUES (5)"; the closing parenthesis keeps 5 from matching 50.
            EXPECT_NE(kept.find("VALUES (" + std::to_string(fail_after - 1) + ")"), std::string::npos);
            EXPECT_EQ(kept.find("VALUES (" + std::to_string(fail_after) + ")"), std::string::npos);
        }

        // The disk fills at some byte of the script.
        {
            testkit::FakeScan scan([](OpDriver& d) { return many_rows(d, 12000, -1); });
            // A row with its commit takes at least 102 bytes here, so 12000 rows make over 1.2
            // million and a limit below 600000 is hit in each round. Limits up to there fall in
            // the first, second or third block of 262144 bytes.
            testkit::DiskFullAfter full(long(rng() % 600000));
            EXPECT_NE(TranslateLog(&p), 0);
        }
        EXPECT_TRUE(script() == earlier) << script().size() << " bytes";
        EXPECT_EQ(leftovers(), std::vector<std::string>{});

        // The process ends in the middle (as at Ctrl-C): the earlier script keeps its name.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            testkit::FakeScan scan([fail_after](OpDriver& d) {
                many_rows(d, fail_after, -1);
                // _exit ends the process on the spot, without destructors or exit handlers, so the
                // translation gets no chance to tidy up, much as when it is killed.
                _exit(0);
                return 0;
            });
            TranslateLog(&p);
            // Reached if the translation returns instead of dying in the scan; it keeps the child
            // from going on with the parent's part of the test.
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(script() == earlier) << script().size() << " bytes";
        // Its temporary stays until the next run into the folder, which removes it.
        EXPECT_EQ(leftovers().size(), 1u);
    }
    // A complete run replaces the earlier script.
    testkit::FakeScan scan([](OpDriver& d) { return many_rows(d, 3, -1); });
    // This run also has to remove the temporary that the last round's child left behind, which the
    // leftovers check below confirms.
    EXPECT_EQ(TranslateLog(&p), 0);
    EXPECT_NE(script().find("VALUES (2)"), std::string::npos);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The steps of writing the script under the file layer, counted by kind; a failure injected at one.
struct OutputSteps {
    std::map<std::string, int> done;
    std::string fail_kind;
    int fail_at = 0;
    // Counts first and compares second: the increment stands on the left of && so that each step
    // is counted, whichever kind is to fail. Counts begin at 1, so a fail_at of 0 lets everything
    // pass. With "write" and 3, the third write fails and the fourth goes through again.
    bool step(const char* kind) { return !(++done[kind] == fail_at && fail_kind == kind); }
};
// Global because the hooks below are plain function pointers and have no context argument to carry
// it.
OutputSteps g_steps;

int step_open(const char* path, int flags, mode_t mode) {
    // Only opens that can write or create count as steps; reading the log passes through
    // uncounted. The comma expression sets errno before it returns -1, so the caller sees an
    // ordinary failed system call.
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) && !g_steps.step("open")) return errno = EIO, -1;
    return ::open(path, flags, mode);
}
ssize_t step_write(int fd, const void* b, size_t n) {
    return g_steps.step("write") ? ::write(fd, b, n) : (errno = EIO, -1);
}
ssize_t step_pwrite(int fd, const void* b, size_t n, off_t at) {
    return g_steps.step("pwrite") ? ::pwrite(fd, b, n, at) : (errno = EIO, -1);
}
int step_fsync(int fd) {
    return g_steps.step("fsync") ? ::fsync(fd) : (errno = EIO, -1);
}
int step_rename(const char* from, const char* to, unsigned flags) {
    // renameat2 is used because it accepts the flags argument, which plain rename lacks. AT_FDCWD
    // resolves both paths as rename would.
    return g_steps.step("rename") ? static_cast<int>(renameat2(AT_FDCWD, from, AT_FDCWD, to, flags))
                                  : (errno = EIO, -1);
}

// An I/O error at any step of writing the script (its temporary made, each write, its flush, its
// rename into place; the scan's own spill files too) fails the run with a reason through the
// callbacks and leaves the script the user had, or, past the rename, the whole new one; never a part
// of one, never a temporary beside it.
TEST_F(Translate, AFailureAtAnyWriteStepLeavesTheScriptTheUserHad) {
    const std::string earlier = "-- the complete script of an earlier run\n";
    p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    PosixIOCalls calls{};
    calls.open_fn = step_open;
    calls.write_fn = step_write;
    calls.pwrite_fn = step_pwrite;
    calls.fsync_fn = step_fsync;
    calls.rename_fn = step_rename;
    // A log of a few thousand rows, read by the real scan.
    testkit::DbFileSpec spec;
    spec.file_no = 13;
    spec.page_size = 4096;
    spec.log_start = 1 << 20;
    testkit::LogWriter w(spec);
    testkit::LogTable t;
    t.owner = "DBA";
    t.name = "rows";
    testkit::LogColumn id;
    id.name = "id";
    t.columns = {id};
    t.key = {0};
    w.connect(3, "joe", 224472120);
    w.define_table(7, t);
    for (int i = 0; i < 6000; ++i) {
        const std::vector<uint8_t> v = testkit::log_int(i, 4);
        // The 6000 rows form one transaction, committed after the loop, so the translation has a
        // sizeable script to write in the end.
        w.insert(7, 3, {}, t, {&v});
    }
    w.commit(3);
    ASSERT_TRUE(w.write(log));
    // One attempt from a known state: the earlier script is put back, old messages are dropped,
    // and the hooks are in place just for the call itself.
    auto run = [&] {
        std::ofstream(out, std::ios::binary | std::ios::trunc) << earlier;
        capture.clear();
        posix_io_set_calls(&calls);
        const int rc = TranslateLog(&p);
        posix_io_set_calls(nullptr);
        return rc;
    };
    g_steps = OutputSteps();
    // With nothing set to fail, this run supplies both the complete script to compare with and the
    // number of steps of each kind.
    ASSERT_EQ(run(), 0) << ::testing::PrintToString(texts());
    const std::string complete = script();
    ASSERT_NE(complete.find("VALUES (5999)"), std::string::npos) << complete.size();
    // Copied, because g_steps is reset before each of the runs below.
    const std::map<std::string, int> steps = g_steps.done;
    // Without this check the loops below could pass by testing nothing: a kind that bypassed the
    // hooks would have no count and so no failure injected. pwrite is not demanded, but is tested
    // wherever it occurred.
    for (const char* kind : {"open", "write", "fsync", "rename"})
        EXPECT_GT(steps.count(kind) ? steps.at(kind) : 0, 0) << kind << " is not under the file layer";
    for (const auto& kind : steps) {
        // Fails each step in a run of its own: if the clean run made 3 writes, three runs follow
        // in which the first, the second or the third write fails.
        for (int at = 1; at <= kind.second; ++at) {
            SCOPED_TRACE(kind.first + " " + std::to_string(at) + " of " + std::to_string(kind.second));
            g_steps = OutputSteps();
            g_steps.fail_kind = kind.first;
            g_steps.fail_at = at;
            const int rc = run();
            const std::string now = script();
            // A failure after the rename finds the new script already in place, so the complete
            // one is accepted as well. What is ruled out is a mixture or a shortened text.
            EXPECT_TRUE(now == earlier || now == complete) << now.size() << " bytes";
            // The old script still being there means the run did not do its work, so it has to
            // return an error and say something. For the complete script no return code is
            // demanded.
            if (now == earlier) {
                EXPECT_NE(rc, 0);
                EXPECT_FALSE(texts().empty());
            }
            // The folder must hold the log and the script and nothing else, which covers the
            // scan's spill files as well as the script's temporary.
            EXPECT_EQ(testkit::entries(dir.path()), (std::vector<std::string>{"any.log", "out.sql"}));
        }
    }
}

// Each request fails on its version or on options that exclude each other: a single stream goes
// neither with leaving out rolled-back work nor with leaving out comments. The refusal is a single
// message, comes before the scan is started and creates no script.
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
    };
    for (const Case& c : cases) {
        capture.clear();
        // Version and options are set anew for each case, so nothing carries over from the one
        // before.
        p.version = c.version;
        p.options[0] = c.opt1 | TRANSLATE_OPT1_QUIET;
        p.options[1] = c.opt2;
        p.options[2] = c.opt3;
        p.logname = c.offline ? &log[0] : nullptr;
        p.connectparms = const_cast<char*>("UID=DBA;PWD=sql");
        EXPECT_EQ(TranslateLog(&p), c.rc) << c.what;
        EXPECT_EQ(texts(), std::vector<std::string>{c.message}) << c.what;
        EXPECT_FALSE(scan.started) << c.what;
        EXPECT_FALSE(exists()) << c.what;
    }
}

// The overwrite option is not set here, so the translation has to ask. Answer 0 returns 1 and
// leaves the old text; answer 1 returns 0 and replaces it.
TEST_F(Translate, AnExistingScriptIsReplacedOnlyWhenTheCallerAgrees) {
    for (short answer : {0, 1}) {
        // Takes the messages over from the fixture's capture, which would agree to the question in
        // both passes.
        testkit::MessageCapture asked(answer);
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
    // A stop given by the caller is marked tolerant in the request.
    EXPECT_EQ(quiet.request.tolerant_stop, 1u);
    EXPECT_EQ(quiet.request.progress_callback, nullptr);

    std::vector<std::string> shown;
    // The lambda refers to the very object being constructed. That works because it runs later,
    // inside TranslateLog, when scan is complete and its request has been filled in.
    testkit::FakeScan scan([&](OpDriver&) {
        capture.clear();
        auto* progress = scan.request.progress_callback;
        auto* gui = scan.request.progress_context;
        // Returning 1 turns a missing callback into a failed translation, which the assertion
        // below reports, instead of a call through a null pointer.
        if (progress == nullptr) return 1;
        progress(gui, 0, 1000, 2000, nullptr);
        // The span is 1000 to 2000. 1000 and 1004 are still 0 percent and say nothing; 1010 gives
        // 1 and 1500 gives 50; 1499 goes backwards and is not reported; 2500 lies past the end and
        // is held at 100.
        for (uint64_t at : {1000u, 1004u, 1010u, 1500u, 1499u, 2500u}) progress(gui, 1, at, 0, nullptr);
        // Taken while the scan still runs, so messages from the end of the translation are not
        // mixed in. The clear at the top of the lambda does the same for those before it.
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
    // Static, since the commit callback is a plain function pointer and its lambda cannot capture.
    // It outlives the test, so it is emptied before use.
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
    // The first commit is reported at its own position, 110, not at the row's 100.
    EXPECT_EQ(seen[0].position, 110u);
    EXPECT_EQ(seen[1].connection, 3);
    EXPECT_FALSE(exists());
}

// The whole road: a log file written from the format, read by the scanner, written as SQL.
TEST_F(Translate, ALogFileBecomesItsScript) {
    testkit::DbFileSpec spec;
    spec.file_no = 13;
    spec.page_size = 1024;
    spec.log_start = 1 << 20;
    testkit::LogWriter w(spec);
    testkit::LogTable t;
    t.owner = "DBA";
    t.name = "people";
    testkit::LogColumn id, name;
    id.name = "id";
    name.name = "name";
    name.domain = 7;  // a string
    name.width = 40;
    name.nullable = true;
    t.columns = {id, name};
    t.key = {0};
    w.connect(3, "joe", 224472120);
    w.define_table(7, t);
    const std::vector<uint8_t> one = testkit::log_int(1, 4), two = testkit::log_int(2, 4);
    // These two texts exercise the quoting: the apostrophe comes out doubled, and the line break
    // becomes the four characters \x0A inside the literal instead of a real break.
    const std::vector<uint8_t> ann = testkit::log_lstring("it's ann"),
                               bob = testkit::log_lstring("bob\n");  // a line break
    // Taken before the first insert is appended, so it is the offset at which that statement
    // begins and which its comment line must show.
    const uint64_t first = w.position();
    w.insert(7, 3, {}, t, {&one, &ann});
    w.insert(7, 3, {}, t, {&two, &bob});
    w.commit(3);
    w.dated(testkit::LOG_RELEASE, 3, 224472121);
    ASSERT_TRUE(w.write(log));
    p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    p.options[1] = TRANSLATE_OPT2_NO_COMMENTS;
    ASSERT_EQ(TranslateLog(&p), 0) << ::testing::PrintToString(texts());
    // The script says its set; the connection's end takes nothing back: no ROLLBACK.
    EXPECT_EQ(script(),
              "-- Character set: UTF-8\n"
              "INSERT INTO DBA.people (id,name)\nVALUES (1,'it''s ann')\ngo\n"
              "INSERT INTO DBA.people (id,name)\nVALUES (2,'bob\\x0A')\ngo\n"
              "COMMIT WORK\ngo\n");
    // With comments, each statement names its connection and where it starts in the log.
    p.options[1] = 0;
    ASSERT_EQ(TranslateLog(&p), 0);
    char header[64];
    // Builds the expected comment line: connection 3 appears as 1003, and the position is padded
    // with zeros to ten digits.
    snprintf(header, sizeof header, "--INSERT-1003-%010llu\n", static_cast<unsigned long long>(first));
    EXPECT_NE(script().find(header), std::string::npos) << script();
}

// FNV-1a over bytes: a fixed digest, the same on every host.
uint64_t fnv(uint64_t h, const void* p, size_t n) {
    // The caller passes the state in and gets it back, so one digest can run over many pieces, as
    // the commit callback below does. The product wraps at 64 bits, which is well defined for
    // unsigned numbers.
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001B3ull;
    return h;
}

// A log of some megabytes over many pages (the readers' bulk path): rows of every kind of value on
// seven connections, values crossing pages, updates, deletes, rolled-back transactions. The commit
// scan and the translation of it are pinned by digest, so that a faster reader must deliver the
// same bytes.
TEST_F(Translate, ALargeLogScansAndTranslatesToTheSameBytes) {
    testkit::DbFileSpec spec;
    spec.file_no = 13;
    spec.page_size = 4096;
    testkit::LogTable t;
    t.name = "orders";
    // The fields are name, domain, width and whether NULL is allowed. A decimal's width packs two
    // numbers: 10 | 2 << 8 is 522, 10 digits in the low byte and 2 decimals in the next.
    t.columns = {{"id", 2, 4, false},
                 {"qty", 1, 2, true},
                 {"note", 7, 8192, true},
                 {"total", 5, 8, false},
                 {"price", 3, 10 | 2 << 8, true},
                 {"blob", 11, 6000, true}};
    t.key = {0};
    {
        testkit::LogFileStream file(spec, log);
        testkit::LogWriter w(spec);
        for (uint16_t c = 1; c <= 7; ++c) w.connect(c, "user" + std::to_string(c), 224472120 + c);
        w.define_table(1, t);
        std::vector<uint8_t> id, qty, note, total, price, blob;
        for (uint64_t row = 0; file.size() < (6u << 20); ++row) {
            // Ten rows in a row go to one connection, then the next takes over: rows 0 to 9 use
            // connection 1, rows 10 to 19 connection 2, and rows 70 to 79 connection 1 again.
            const uint16_t conn = static_cast<uint16_t>(1 + row / 10 % 7);
            id = testkit::log_int(row, 4);
            qty = testkit::log_int(row % 100, 2);
            // Mostly short notes of 0 to 96 characters; each hundredth row has one of 4096, as
            // long as a page, so it has to continue on another. Row 99 gets 4096 times the letter
            // v.
            note = testkit::log_lstring(std::string(row % 100 == 99 ? 4096 : row % 97, char('a' + row % 26)));
            // A multiple of 0.25 of this size has an exact binary form, so the bytes do not depend
            // on how a host rounds. Row 0 gives -1000.5.
            double d = double(row) * 1.25 - 1000.5;
            uint64_t bits;
            memcpy(&bits, &d, 8);
            total = testkit::log_int(bits, 8);
            // The fraction runs from 10 to 99 and so has two digits in each row: row 5 gives 5.15
            // and row 95 gives 95.15.
            price = testkit::log_decimal(std::to_string(row % 20000) + "." + std::to_string(10 + row % 90),
                                         10, 2);
            blob = testkit::log_lstring(std::string(row % 13, char(row % 256)));
            // A null pointer stands for NULL: qty in each third row, note in each fifth, price in
            // each seventh, blob in the even ones. The patterns overlap, so many combinations of
            // missing values occur. id and total do not allow NULL and are passed each time.
            w.insert(1, conn, {}, t,
                     {&id, row % 3 ? &qty : nullptr, row % 5 ? &note : nullptr, &total,
                      row % 7 ? &price : nullptr, row % 2 ? &blob : nullptr});
            if (row % 11 == 5) w.row_change(testkit::LOG_UPDATE, 1, conn, {}, id, {{1, false, qty}});
            if (row % 17 == 3) w.remove(1, conn, {}, id);
            // Every tenth row ends the transaction, after a possible update or delete of that row,
            // so these belong to the same transaction as the insert. Rows 9, 379, 749 and so on
            // roll back, one transaction in 37.
            if (row % 10 == 9) {
                if (row % 370 == 9)
                    w.simple(testkit::LOG_ROLLBACK, -1, conn);
                else
                    w.commit(conn);
            }
            file.flush(w);
        }
        // The size limit can end the loop in the middle of a transaction; committing on all seven
        // connections leaves no work open at the log's end.
        for (uint16_t c = 1; c <= 7; ++c) w.commit(c);
        file.finish(w);
    }
    static uint64_t commits;
    commits = 0xcbf29ce484222325ull;
    p.commit_callback = [](void*, unsigned long long position, unsigned char kind, void*,
                           unsigned short conn) {
        // Three values of one type leave no padding between them, so each byte that goes into the
        // digest is defined. The digest also depends on the order in which the commits arrive.
        const unsigned long long record[3] = {position, kind, conn};
        commits = fnv(commits, record, sizeof record);
    };
    p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    p.options[3] = TRANSLATE_OPT4_COMMIT_SCAN;
    ASSERT_EQ(TranslateLog(&p), 0) << ::testing::PrintToString(texts());
    EXPECT_EQ(commits, 10481932717154713587ull);
    p.commit_callback = nullptr;
    // The same log is now translated in full. Comments stay on, so connection numbers and log
    // positions are part of the pinned bytes too.
    p.options[3] = 0;
    ASSERT_EQ(TranslateLog(&p), 0) << ::testing::PrintToString(texts());
    const std::string sql = script();
    // The length is compared before the digest: a differing size points to missing or additional
    // text, an equal size with another digest to altered bytes.
    EXPECT_EQ(sql.size(), 12429972u);
    EXPECT_EQ(fnv(0xcbf29ce484222325ull, sql.data(), sql.size()), 4072931894029850505ull);
}

// A commit scan reads the rows only to pass them, yet a value that cannot be the column's is damage
// there as in the translation: neither reports success over it.
TEST_F(Translate, ADamagedValueFailsTheCommitScanAsTheTranslation) {
    testkit::LogTable t;
    t.name = "orders";
    t.columns = {{"id", 2, 4, false}, {"note", 7, 8, true}, {"price", 3, 4 | 2 << 8, true}};
    t.key = {0};
    const std::vector<uint8_t> id = testkit::log_int(1, 4), note = testkit::log_lstring("short"),
                               price = testkit::log_decimal("12.34", 4, 2);
    // The column holds 8 characters and this text has 9, the smallest excess possible.
    const std::vector<uint8_t> too_long = testkit::log_lstring("one over!"),
                               not_a_number = {2, 0xAB, 0xCD, 0xEF},
                               past_the_end = {255, 0xFF, 0xFF, 0xFF, 0x7F};
    const struct {
        const char* what;
        const std::vector<uint8_t>* note;
        const std::vector<uint8_t>* price;
    } cases[] = {
        {"a string a byte longer than its column", &too_long, &price},
        {"a decimal of other digits", &note, &not_a_number},
        {"a length past the log's end", &past_the_end, &price},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::DbFileSpec spec;
        spec.file_no = 13;
        testkit::LogWriter w(spec);
        w.connect(3, "joe", 224472120);
        w.define_table(1, t);
        w.insert(1, 3, {}, t, {&id, &note, &price});
        w.commit(3);
        // The damaged row follows a good, committed transaction, so the scan has already delivered
        // something when it meets the damage and still must not report success.
        w.insert(1, 3, {}, t, {&id, c.note, c.price});
        w.commit(3);
        ASSERT_TRUE(w.write(log));
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        p.options[3] = 0;
        // The translation's own code is the yardstick: the commit scan has to return the same one,
        // not merely some failure.
        const int translated = TranslateLog(&p);
        EXPECT_NE(translated, 0);
        p.options[3] = TRANSLATE_OPT4_COMMIT_SCAN;
        EXPECT_EQ(TranslateLog(&p), translated);
    }
}

// Undo counts of a hostile log: an Undo above 0xF0000000 (placeholders for 0x0FFFFFFF operations
// that left no entry) and an Adjust_Undo of 2^32 - 1 take no time and no room, and later undos
// still count them. A commit whose prepared data runs into a damaged page fails the run without
// losing the data's memory (the sanitizer's leak check holds the process to it).
TEST_F(Translate, HostileUndoCountsAndDamagedPreparedCommitsEndCleanly) {
    testkit::LogTable t;
    t.name = "t";
    t.columns = {{"id", 2, 4, false}};
    t.key = {0};
    const std::vector<uint8_t> v[] = {testkit::log_int(1, 4), testkit::log_int(2, 4), testkit::log_int(3, 4),
                                      testkit::log_int(4, 4)};
    auto row = [](int id) { return "INSERT INTO DBA.t (id)\nVALUES (" + std::to_string(id) + ")\ngo\n"; };
    const struct {
        const char* what;
        std::function<void(testkit::LogWriter&)> body;
        int rc;
        std::string script;
    } cases[] = {
        {"placeholders beneath a row, undone with it",
         [&](testkit::LogWriter& w) {
             w.insert(1, 3, {}, t, {&v[0]});
             // 2^32 - 0xF0000001 is 0x0FFFFFFF, the number of placeholders laid on top of row 1.
             // They must be kept as a count, since an entry for each would be some 268 million.
             w.undo(3, 0xF0000001u);
             w.insert(1, 3, {}, t, {&v[1]});
             // Takes back row 2 alone and leaves the placeholders beneath it untouched.
             w.undo(3, 1);
             w.insert(1, 3, {}, t, {&v[2]});
             w.undo(3, 0x0FFFFFFFu + 1);  // the row and every placeholder, not the first row
             w.insert(1, 3, {}, t, {&v[3]});
             w.commit(3);
         },
         0, "-- Character set: UTF-8\n" + row(1) + row(4) + "COMMIT WORK\ngo\n"},
        {"an adjustment of 2^32 - 1",
         [&](testkit::LogWriter& w) {
             w.insert(1, 3, {}, t, {&v[0]});
             // Adds 0xFFFFFFFF placeholders above row 1. The undo below is not above 0xF0000000,
             // so it is an ordinary count: it takes row 2 and 0xEFFFFFFF of them, and 0x10000000
             // still lie between it and row 1.
             w.adjust_undo(3, 0xFFFFFFFFu);
             w.insert(1, 3, {}, t, {&v[1]});
             w.undo(3, 0xF0000000u);  // the row and 0xEFFFFFFF placeholders: the first row stays
             w.commit(3);
         },
         0, "-- Character set: UTF-8\n" + row(1) + "COMMIT WORK\ngo\n"},
        {"prepared data running into a damaged page",
         [&](testkit::LogWriter& w) {
             w.insert(1, 3, {}, t, {&v[0]});
             // Pages count from 0, so the number of pages so far is the number of the next one. It
             // has to be read before the commit adds pages: 3000 bytes do not fit in what is left
             // of a 1024-byte page.
             const uint32_t next = w.page_count();  // the data goes on to this page and beyond
             w.commit_with_kx(3, std::vector<uint8_t>(3000, 0x5A));
             w.insert(1, 3, {}, t, {&v[1]});
             w.commit(3);
             // Damaged last, after the page and the records behind it have been written.
             w.bad_page_id(next);
         },
         2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::DbFileSpec spec;
        spec.file_no = 13;
        spec.page_size = 1024;
        testkit::LogWriter w(spec);
        w.connect(3, "joe", 224472120);
        w.define_table(1, t);
        c.body(w);
        ASSERT_TRUE(w.write(log));
        // A failed run leaves an existing script alone, so without this the last case would find
        // the script of the case before it and exists() would prove nothing.
        unlink(out.c_str());
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        p.options[1] = TRANSLATE_OPT2_NO_COMMENTS;
        EXPECT_EQ(TranslateLog(&p), c.rc) << ::testing::PrintToString(texts());
        if (c.rc == 0)
            EXPECT_EQ(script(), c.script);
        else
            EXPECT_FALSE(exists());
    }
}

// A ROLLBACK is written only for work the script wrote and the log took back: the connection's end
// after its commits (the log's end, a release) takes nothing back, and the script replays through a
// reload, which refuses a ROLLBACK. The first line names the set the log's header gives.
TEST_F(Translate, ARollbackIsWrittenOnlyForWorkToTakeBack) {
    testkit::LogTable t;
    t.name = "t";
    t.columns = {{"id", 2, 4, false}};
    t.key = {0};
    const std::vector<uint8_t> one = testkit::log_int(1, 4), two = testkit::log_int(2, 4);
    auto row = [](int id) { return "INSERT INTO DBA.t (id)\nVALUES (" + std::to_string(id) + ")\ngo\n"; };
    const std::string rollback = "ROLLBACK WORK\ngo\n", commit = "COMMIT WORK\ngo\n";
    const struct {
        const char* what;
        const char* charset;
        std::function<void(testkit::LogWriter&)> body;
        std::string script;
    } cases[] = {
        {"committed, open at the log's end", "UTF-8",
         [&](testkit::LogWriter& w) {
             w.insert(1, 3, {}, t, {&one});
             w.commit(3);
         },
         row(1) + commit},
        {"committed, then released", "windows-1252",
         [&](testkit::LogWriter& w) {
             w.insert(1, 3, {}, t, {&one});
             w.commit(3);
             w.dated(testkit::LOG_RELEASE, 3, 224472121);
         },
         row(1) + commit},
        {"rolled back", "UTF-8",
         [&](testkit::LogWriter& w) {
             // Rolled-back work is not left out here: the row stands in the script and the
             // ROLLBACK after it takes it back on replay. Leaving such work out is an option of
             // its own, not set in this test.
             w.insert(1, 3, {}, t, {&one});
             w.simple(testkit::LOG_ROLLBACK, -1, 3);
             w.insert(1, 3, {}, t, {&two});
             w.commit(3);
         },
         row(1) + rollback + row(2) + commit},
        {"committed, then work open at the log's end", "UTF-8",
         [&](testkit::LogWriter& w) {
             w.insert(1, 3, {}, t, {&one});
             w.commit(3);
             // Neither committed nor rolled back when the log ends. The row is already in the
             // script, so the translation has to close it with a ROLLBACK of its own.
             w.insert(1, 3, {}, t, {&two});
         },
         row(1) + commit + row(2) + rollback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::DbFileSpec spec;
        spec.file_no = 13;
        spec.page_size = 1024;
        // The cases use two different names, so a first line with a fixed character set would fail
        // one of them.
        spec.label1 = c.charset;
        testkit::LogWriter w(spec);
        w.connect(3, "joe", 224472120);
        w.define_table(1, t);
        c.body(w);
        ASSERT_TRUE(w.write(log));
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        p.options[1] = TRANSLATE_OPT2_NO_COMMENTS;
        ASSERT_EQ(TranslateLog(&p), 0) << ::testing::PrintToString(texts());
        EXPECT_EQ(script(), "-- Character set: " + std::string(c.charset) + "\n" + c.script);
    }
}

TEST_F(Translate, ATableListKeepsTheRowsOfTheNamedTableOfThatOwnerOnly) {
    testkit::DbFileSpec spec;
    spec.file_no = 13;
    spec.page_size = 1024;
    spec.log_start = 1 << 20;
    testkit::LogWriter w(spec);
    // Two tables of the same name and shape that differ just in owner and table number, so a
    // filter that went by the name alone would let joe's row through.
    testkit::LogTable mine, theirs;
    testkit::LogColumn id;
    id.name = "id";
    mine.owner = "DBA";
    theirs.owner = "joe";
    mine.name = theirs.name = "people";
    mine.columns = theirs.columns = {id};
    mine.key = theirs.key = {0};
    w.connect(3, "joe", 224472120);
    w.define_table(7, mine);
    w.define_table(8, theirs);
    const std::vector<uint8_t> one = testkit::log_int(1, 4), two = testkit::log_int(2, 4);
    w.insert(7, 3, {}, mine, {&one});
    w.insert(8, 3, {}, theirs, {&two});
    w.commit(3);
    ASSERT_TRUE(w.write(log));
    p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    p.tables = const_cast<char*>("DBA.people");
    ASSERT_EQ(TranslateLog(&p), 0) << ::testing::PrintToString(texts());
    const std::string s = script();
    EXPECT_NE(s.find("INSERT INTO DBA.people (id)\nVALUES (1)\ngo\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("joe.people"), std::string::npos) << s;
    EXPECT_EQ(s.find("COMMIT"), std::string::npos) << s;  // the table-filtered output writes rows only

    // A table of the list that the log does not have fails the translation as not found, said, and no
    // script is left: an empty script would read as a table nobody changed.
    const struct {
        const char* tables;
        int rc;
        std::vector<std::string> said;
    } cases[] = {
        {"people,DBA.people", 0, {}},
        {"DBA.nosuch", DB_TOOLS_NOT_FOUND, {"#29903|DBA.nosuch"}},
        {"sam.people", DB_TOOLS_NOT_FOUND, {"#29903|sam.people"}},
        {"nosuch,DBA.people,other", DB_TOOLS_NOT_FOUND, {"#29903|nosuch", "#29903|other"}},
    };
    for (const auto& c : cases) {
        capture.clear();
        // Removes the script of the previous pass, so that exists() below speaks of this run
        // alone.
        unlink(out.c_str());
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        p.tables = const_cast<char*>(c.tables);
        EXPECT_EQ(TranslateLog(&p), c.rc) << c.tables << ::testing::PrintToString(texts());
        std::vector<std::string> said;
        // rfind with position 0 tests whether the text starts with the number. Other messages of
        // the run are passed over, as the cases are about the missing tables.
        for (const std::string& t : texts())
            if (t.rfind("#29903|", 0) == 0) said.push_back(t);
        EXPECT_EQ(said, c.said) << c.tables;
        EXPECT_EQ(exists(), c.rc == 0) << c.tables;
    }
}

}  // namespace

// ---- Scripts applied to the stand-in --------------------------------------------------------------

namespace {

// A random workload kept in memory and written through the SQL table into a script, which the stand-in
// then applies: the table must end up holding what the workload left, and the reverse script applied
// to that state must give back the rows as they were.
class Replay : public testkit::ConnSession {
  protected:
    void SetUp() override {
        // The base class comes first, because the connect string belongs to its session; TearDown
        // goes the opposite way and disconnects before it ends that session.
        ConnSession::SetUp();
        ASSERT_NE(db_init(&ca_), 0);
        db_string_connect(&ca_, connect_string().c_str());
        ASSERT_EQ(ca_.sqlcode, 0) << testkit::esql_message(&ca_);
        testkit::esql_exec(&ca_, "CREATE TABLE t (c1 integer PRIMARY KEY, c2 varchar(200), c3 long varchar)");
    }
    void TearDown() override {
        db_string_disconnect(&ca_, nullptr);
        db_fini(&ca_);
        ConnSession::TearDown();
    }

    struct Row {
        std::string c2, c3;
        // While this is true c3 stays empty, because the defaulted comparison looks at the text as
        // well: two NULL values with different leftovers would count as unequal.
        bool c3_null = true;
        bool operator==(const Row&) const = default;
    };
    using Rows = std::map<int, Row>;

    // Writes the workload's script; the rows before and after it.
    std::string script(uint32_t flags, const Rows& start, Rows* end, unsigned seed) {
        std::string path = dir_.file("replay" + std::to_string(flags) + ".sql");
        a_translate_output out;
        out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        out.name = path;
        a_scan_log r = {};
        r.output_callback = OutputToFile;
        // The callback receives its context as a_output_param*; OutputToFile works on the
        // a_translate_output behind it, so out must live until the flush below.
        r.output_param = reinterpret_cast<a_output_param*>(&out);
        r.flags = flags;
        r.source_flags = SQL_OWNER_QUALIFIED;
        {
            // The inner block ends the driver before the flush, so whatever it still writes on
            // closing is in the buffer by then.
            OpDriver d;
            // EXPECT and not ASSERT, since ASSERT returns without a value and this function
            // returns a string.
            EXPECT_TRUE(d.open(&LogSQL, &r));
            a_log_table* t = d.define(1, "DBA", "t",
                                      {{"c1", true}, {"c2", false, false, 200}, {"c3", false, false, 32767}});
            // Texts that upset careless quoting: quotes, backslash, line breaks, a control
            // character, comment dashes and the empty string. The literal after \x01 is split
            // because the c of "ctl" would otherwise be read as another hex digit. The list has 11
            // entries, the number the draw below uses.
            static const char* const kTexts[] = {"plain",
                                                 "it's",
                                                 "back\\slash",
                                                 "line\nbreak",
                                                 "cr\r\nlf",
                                                 "tab\there",
                                                 "\x01"
                                                 "ctl",
                                                 "quo\"te",
                                                 "--dash",
                                                 "'); DROP TABLE t; --",
                                                 ""};
            std::mt19937 rng(seed);
            auto text = [&] { return std::string(kTexts[rng() % 11]) + kTexts[rng() % 11]; };
            // Turns a row into the column values the driver takes. A c3 that is not NULL is passed
            // in two pieces cut at 3000, so a long value arriving in parts is covered; it must be
            // at least that long, as substr throws when it starts past the end. The workload's are
            // 4500 or more.
            auto row_vals = [&](int key, const Row& row) {
                std::vector<std::pair<uint32_t, Val>> v = {{0, num(std::to_string(key))},
                                                           {1, Val{row.c2, true, false, {}}}};
                if (row.c3_null)
                    v.push_back({2, Val{"", false, true, {}}});
                else
                    v.push_back({2, Val{"", false, false, {row.c3.substr(0, 3000), row.c3.substr(3000)}}});
                return v;
            };
            Rows rows = start;
            uint64_t pos = 1000;
            bool open_work = false;
            for (int op = 0; op < 120; ++op) {
                // Twelve keys for 120 operations, so keys come back often. A free key is inserted;
                // a taken one is deleted in one case of three and otherwise updated.
                int key = int(rng() % 12);
                d.at(pos += 10);
                auto it = rows.find(key);
                if (it == rows.end()) {
                    Row row{text(), "", true};
                    if (rng() % 4 == 0) {
                        row.c3 = std::string(4500 + rng() % 100, 'L') + text();
                        row.c3_null = false;
                    }
                    d.insert(t, row_vals(key, row));
                    rows[key] = row;
                } else if (rng() % 3 == 0) {
                    // Must precede the erase, which would invalidate the row whose old values are
                    // passed here. The reverse script needs them to put the row back.
                    d.remove(t, row_vals(key, it->second));
                    rows.erase(it);
                } else {
                    std::string c2 = text();
                    // The first list holds the new value, the second the key and the old c2. The
                    // old text is what the reverse script restores, so the row in memory is
                    // changed after this call.
                    d.update(t, {{1, Val{c2, true, false, {}}}},
                             {{0, num(std::to_string(key))}, {1, Val{it->second.c2, true, false, {}}}});
                    it->second.c2 = c2;
                }
                // Four times in five the transaction stays open and the next operation joins it,
                // so transactions vary in length.
                open_work = rng() % 5 != 0;
                if (!open_work) d.commit();
            }
            d.at(pos + 10);
            // Work left open at the end would not be committed in the script, and the rows in
            // memory, which include it, would no longer match.
            if (open_work) d.commit();
            *end = rows;
        }
        // The callback gathers its bytes in a block, so without this the tail of the script, or
        // the whole of a short one, would be missing from the file.
        TranslateFlush(&out);
        ::close(out.fd);
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    void apply(const std::string& text) {
        size_t at = 0;
        // Cuts the script at its go lines: "A\ngo\nB\ngo\n" gives A, then B from offset 5. A last
        // statement without a go runs to the end of the text, and at then lies past the size,
        // which ends the loop. No text of the workload contains a line that reads go.
        while (at < text.size()) {
            size_t end = text.find("\ngo\n", at);
            if (end == std::string::npos) end = text.size();
            // Comment lines in front of a statement travel with it. That is why BEGIN TRANSACTION,
            // 17 characters, is looked for at the end of the piece and not at its start.
            std::string statement = text.substr(at, end - at);
            at = end + 4;
            // The stand-in opens transactions by itself and has no statement for it.
            if (statement.size() >= 17 &&
                statement.compare(statement.size() - 17, 17, "BEGIN TRANSACTION") == 0)
                continue;
            testkit::esql_exec(&ca_, statement);
        }
    }

    void set_rows(const Rows& rows) {
        // The DELETE is sent when there is something to delete; in embedded SQL one that matches
        // no row ends as not found instead of plain success.
        if (testkit::esql_text(&ca_, "SELECT count(*) FROM t") != "0")
            testkit::esql_exec(&ca_, "DELETE FROM t");
        for (const auto& [key, row] : rows) {
            std::string c3 = row.c3_null ? "NULL" : SqlQuotedLiteral(row.c3.c_str());
            testkit::esql_exec(&ca_, "INSERT INTO t VALUES (" + std::to_string(key) + "," +
                                         SqlQuotedLiteral(row.c2.c_str()) + "," + c3 + ")");
        }
        testkit::esql_exec(&ca_, "COMMIT");
    }

    void expect_rows(const Rows& rows) {
        // The loop below looks up just the expected keys, so a surplus row shows up in this count
        // alone.
        EXPECT_EQ(testkit::esql_text(&ca_, "SELECT count(*) FROM t"), std::to_string(rows.size()));
        for (const auto& [key, row] : rows) {
            std::string k = std::to_string(key);
            EXPECT_EQ(testkit::esql_text(&ca_, ("SELECT c2 FROM t WHERE c1=" + k).c_str()), row.c2) << key;
            // A length of -1 stands for NULL, which keeps it apart from an empty text of length 0.
            EXPECT_EQ(
                testkit::esql_text(&ca_, ("SELECT coalesce(length(c3), -1) FROM t WHERE c1=" + k).c_str()),
                row.c3_null ? "-1" : std::to_string(row.c3.size()))
                << key;
            if (!row.c3_null) {
                // The database compares the long value itself and answers 1 when it is equal, so
                // the text does not have to be fetched.
                std::string same =
                    "SELECT c3 = " + SqlQuotedLiteral(row.c3.c_str()) + " FROM t WHERE c1=" + k;
                EXPECT_EQ(testkit::esql_text(&ca_, same.c_str()), "1") << key;
            }
        }
    }

    _sqlca ca_{};
};

TEST_F(Replay, TheScriptReproducesTheRowsAndTheReverseScriptTakesThemBack) {
    testkit::MessageCapture capture;
    // One row has a NULL c3, the other a quote in c2 and a c3 of 5000 characters, which passes
    // through the driver as 3000 and 2000.
    const Rows start = {{3, {"three", "", true}}, {7, {"se'ven", std::string(5000, 'x'), false}}};
    for (unsigned seed : {1u, 2u, 3u}) {
        Rows end;
        // Odd seeds multiply the flag by 1 and leave comments out; seed 2 multiplies it by 0 and
        // keeps them, so both forms are replayed.
        std::string forward = script(SQL_COMMENTS_OFF * (seed % 2), start, &end, seed);
        // Tables are named with their owner: the stand-in resolves both.
        EXPECT_NE(forward.find(" DBA.t"), std::string::npos);
        set_rows(start);
        apply(forward);
        expect_rows(end);

        Rows again;
        // The same start and seed repeat the same workload, this time written in reverse. The
        // assertion on again makes sure of it, since a reverse script of other work would prove
        // nothing.
        std::string reverse = script(SQL_REVERSE, start, &again, seed);
        ASSERT_EQ(again, end);
        // Runs on the table as the forward script left it; resetting the rows in between would
        // take away the state that the reverse script starts from.
        apply(reverse);
        expect_rows(start);
    }
}

}  // namespace

namespace {

// A scan that does not start (a file that is no log, no file, a folder) still made the output first:
// asked to keep it, the translation keeps it under its own name; otherwise nothing is left. A range
// that is no pair of offsets is refused before any output is made.
TEST_F(Translate, KeepingTheOutputKeepsItEvenWhenTheScanDoesNotStart) {
    std::ofstream(dir.file("nolog.log")) << "this is no log";
    ASSERT_EQ(mkdir(dir.file("folder.log").c_str(), 0700), 0);
    const std::string partial = out + ".partial";
    for (const char* name : {"nolog.log", "missing.log", "folder.log"}) {
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(std::string(name) + (keep ? " kept" : ""));
            // p.logname points into this string, which lives for one pass; the next pass, and the
            // code after the loop, set the pointer again before they translate.
            std::string path = dir.file(name);
            p.logname = &path[0];
            p.options[0] =
                TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE | (keep ? TRANSLATE_OPT1_KEEP_ON_FAILURE : 0);
            unlink(partial.c_str());
            capture.clear();
            EXPECT_NE(TranslateLog(&p), 0);
            EXPECT_FALSE(exists());
            struct stat st;
            EXPECT_EQ(lstat(partial.c_str(), &st) == 0, keep);
            if (keep) {
                EXPECT_EQ(texts().back(), "#29660|" + partial);
            }
        }
    }
    std::string path = dir.file("nolog.log");
    p.logname = &path[0];
    // The keep option is still set from the loop's last pass. If the refused request had made any
    // output, it would turn up as out.sql.partial, so its absence shows that none was made.
    p.range = const_cast<char*>("abc");
    unlink(partial.c_str());
    EXPECT_EQ(TranslateLog(&p), 255);
    EXPECT_FALSE(exists());
    struct stat st;
    EXPECT_NE(lstat(partial.c_str(), &st), 0);
}

}  // namespace
