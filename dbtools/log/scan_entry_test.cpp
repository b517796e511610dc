/*
 * Drives scans through the entry points over small log files that the tests write themselves, and
 * checks the returned codes against the trace of handler calls. In the first half, a writer keeps
 * the offsets of its inserts and commits, which then serve as starts and stops, and a recorder
 * collects handler calls and messages. Calls go in the order of a real scan: Init, optionally
 * SetStart, one or more polls, then Fini with the code the scan ended on. The last test scans one
 * log in two ways, with rows passed over in place and with rows handed to handlers, and expects
 * equal stories from both.
 */
#include "dbtools/log/scan_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/log/log_messages.h"
#include "dbtools/log/stub_tables.h"
#include "testkit/log_append.h"
#include "testkit/log_recorder.h"
#include "testkit/log_scan.h"
#include "testkit/msg_capture.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::LogWriter;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kDate = 224472120;  // 2026-12-15 10:00 as a stored log date

// The smallest table a row can be written for. The key holds indexes into columns, so {0} makes
// id, the one column, the key.
testkit::LogTable people() {
    testkit::LogTable t;
    t.name = "people";
    testkit::LogColumn id;
    id.name = "id";
    t.columns = {id};
    t.key = {0};
    return t;
}

// A log of n committed inserts on connection 3; offsets[i] is where insert i starts, commits[i]
// where its commit starts.
struct Log {
    // Must stay ahead of file: the constructor builds file from dir, and members are initialised
    // in the order of their declaration.
    testkit::TempDir dir;
    std::string file;
    // Kept after the constructor so that a test can append further entries, such as a checkpoint,
    // and write the file again.
    LogWriter w;
    std::vector<uint64_t> inserts, commits;
    // Insert i carries the id i, counted from 0, and is committed at once, so n rows make n
    // transactions.
    explicit Log(unsigned n) : file(dir.file("a.log")) {
        testkit::DbFileSpec s;
        s.file_no = 13;
        s.page_size = 1024;
        s.log_start = 1 << 20;
        w = LogWriter(s);
        const testkit::LogTable t = people();
        // The connection and the table come first, because the inserts below refer to them by the
        // numbers 3 and 7.
        w.connect(3, "joe", kDate);
        w.define_table(7, t);
        for (unsigned i = 0; i < n; ++i) {
            const Bytes id = testkit::log_int(i, 4);
            inserts.push_back(w.position());
            w.insert(7, 3, {}, t, {&id});
            // Also the place where a reader stands once it has passed insert i, which
            // StopResetAndTruncationBetweenPolls relies on.
            commits.push_back(w.position());
            w.commit(3);
        }
        // EXPECT rather than ASSERT, since the return inside a fatal assertion does not compile in
        // a constructor.
        EXPECT_TRUE(w.write(file));
    }
};

// A request for a quiet scan of one file, with its recorder. It keeps a pointer into the caller's
// string, so that string must outlive the request and must not be resized meanwhile. Tests adjust
// r between construction and open().
struct Request {
    a_scan_log r{};
    testkit::MessageCapture messages;
    testkit::LogRecorder rec;
    explicit Request(std::string& file) {
        r.client_kind = 1;
        r.source_mode = 1;
        r.errorrtn = r.msgrtn = r.logrtn = r.warningrtn = testkit::MessageCapture::callback();
        r.log_file_name = &file[0];
        r.inline_limit = 256;
        r.quiet = 1;
        // Comes after the plain fields are set; a case that needs another handler table replaces
        // r.handlers afterwards.
        rec.attach(&r);
        rec.connections = false;
    }
    // Matches by message id, so a reworded text does not break the tests.
    bool saw(unsigned id) const {
        for (const auto& m : messages.messages())
            if (m.id == id) return true;
        return false;
    }
    // One line per transaction end the table was told of. "End 0" is one discarded while
    // positioning, "End 2" a commit handed on.
    std::vector<std::string> ends() const { return rec.lines("End"); }
    // Drops the failure code; callers check the handle for null. InitRefusesWhatCannotBeScanned
    // calls DBScanLogInit itself because it needs the code.
    void* open() {
        int16_t code = 0;
        return DBScanLogInit(&r, &code);
    }
};

TEST(ScanEntryTest, InitRefusesWhatCannotBeScanned) {
    testkit::LogMessages texts;
    Log log(1);
    struct Case {
        const char* name;
        void (*setup)(Request&, std::string&);
        // A negative value stands for any non-zero code, used where the page source chooses the
        // code.
        int16_t code;
        // Whether the recorder must have seen Fini. Of these cases that holds just for a failing
        // ScanStart.
        bool fini_called;
    } cases[] = {
        {"no handler table", [](Request& q, std::string&) { q.r.handlers = nullptr; }, LOG_EXIT_FAILURE,
         false},
        {"a table whose Init fails", [](Request& q, std::string&) { q.r.handlers = &LogSTUB; },
         LOG_EXIT_FAILURE, false},
        {"a table whose ScanStart fails", [](Request& q, std::string&) { q.rec.scan_start_result = 0; },
         LOG_EXIT_FAILURE, true},
        {"a log file that is not there",
         [](Request& q, std::string& missing) {
             // Appending may move the string's characters, so the request's pointer has to be
             // taken again afterwards.
             missing += ".none";
             q.r.log_file_name = &missing[0];
         },
         -1, false},
    };
    for (const Case& c : cases) {
        // A copy for each case, because a setup may change the name and the shared log must stay
        // reachable for the next one.
        std::string file = log.file;
        Request q(file);
        c.setup(q, file);
        int16_t code = 0;
        EXPECT_EQ(nullptr, DBScanLogInit(&q.r, &code)) << c.name;
        if (c.code >= 0) {
            EXPECT_EQ(c.code, code) << c.name;
        } else {
            EXPECT_NE(0, code) << c.name;
        }
        EXPECT_EQ(c.fini_called, !q.rec.lines("Fini").empty()) << c.name;
    }
}

TEST(ScanEntryTest, InitReportsTheLogAndKeepsTheCallersTexts) {
    testkit::LogMessages texts;
    Log log(1);
    Request q(log.file);
    // A writable array rather than a literal, so that cutting the list at its comma would be
    // possible and would show in the comparison below.
    char list[] = "dba.people,t2";
    q.r.table_list = list;
    void* h = q.open();
    ASSERT_NE(nullptr, h);
    EXPECT_STREQ("dba.people,t2", list);  // copied, not cut in place
    EXPECT_EQ(41, q.r.version);
    EXPECT_EQ(uint64_t(1) << 20, q.r.log_start);
    EXPECT_EQ(1024u, q.r.page_size);
    // A stop at the start of an entry still includes that entry: the poll passes insert 0 and
    // commit 0 and then ends.
    EXPECT_EQ(0, DBScanLogPoll(h, 0, nullptr, &log.commits[0]));
    EXPECT_EQ(1u, q.rec.lines("Insert").size());  // DBA.people is on the list
    // t2 is no table of this log: the scan's end says so.
    EXPECT_EQ(DB_TOOLS_NOT_FOUND, DBScanLogFini(h, 0, 0));
}

TEST(ScanEntryTest, PollsStopWhereAsked) {
    testkit::LogMessages texts;
    Log log(4);
    struct Case {
        const char* name;
        // Lets a stop that falls inside an entry count as reached at the next entry instead of
        // failing.
        uint32_t tolerant;
        // The stop offset from the log.
        uint64_t (*stop)(const Log&);
        int code;
        // Inserts seen by the end of the poll. With the stop at inserts[2], rows 0, 1 and 2 make
        // 3. One byte further, insert 2 still starts before the stop and is passed, so the count
        // stays 3 and the code alone tells the two apart. With stop 0 the poll ends on an entry
        // ahead of the first insert.
        size_t inserts;
    } cases[] = {
        {"at the start of an entry, after that entry", 0, [](const Log& l) { return l.inserts[2]; }, 0, 3},
        {"0: after the first entry", 0, [](const Log&) { return uint64_t(0); }, 0, 0},
        {"inside an entry without tolerance", 0, [](const Log& l) { return l.inserts[2] + 1; },
         LOG_EXIT_NOT_FOUND, 3},
        {"inside an entry with tolerance, after the next entry", 1,
         [](const Log& l) { return l.inserts[2] + 1; }, 0, 3},
        {"none: to the end of the file", 0, [](const Log&) { return ~uint64_t(0); }, LOG_EXIT_FILE_END, 4},
    };
    for (const Case& c : cases) {
        // A new request and handle for each case, so the insert count starts from nothing and the
        // scan from the beginning of the log.
        Request q(log.file);
        q.r.tolerant_stop = c.tolerant;
        void* h = q.open();
        ASSERT_NE(nullptr, h) << c.name;
        uint64_t stop = c.stop(log);
        EXPECT_EQ(c.code, DBScanLogPoll(h, 0, nullptr, &stop)) << c.name;
        EXPECT_EQ(c.inserts, q.rec.lines("Insert").size()) << c.name;
        if (c.code == LOG_EXIT_NOT_FOUND) {
            EXPECT_TRUE(q.saw(kMsgLogStopNotFound)) << c.name;
        }
        DBScanLogFini(h, static_cast<int16_t>(c.code), 0);
    }
}

TEST(ScanEntryTest, PollsContinueWhereTheLastOneStopped) {
    testkit::LogMessages texts;
    Log log(4);
    Request q(log.file);
    void* h = q.open();
    ASSERT_NE(nullptr, h);
    uint64_t stop = log.inserts[2];
    EXPECT_EQ(0, DBScanLogPoll(h, 0, nullptr, &stop));
    EXPECT_EQ(3u, q.rec.lines("Insert").size());
    // The reader stands at commits[2] here, so this poll adds commit 2, insert 3 and commit 3.
    // That gives 4 inserts in all; a poll that began again at the front would bring the count to
    // 7.
    EXPECT_EQ(LOG_EXIT_FILE_END, DBScanLogPoll(h, 0, nullptr, nullptr));
    EXPECT_EQ(4u, q.rec.lines("Insert").size());
    EXPECT_EQ(4u, q.ends().size());
    // The end of the log is a normal end, so -100 goes in and 0 comes out.
    EXPECT_EQ(0, DBScanLogFini(h, LOG_EXIT_FILE_END, 0));
}

TEST(ScanEntryTest, PositioningHandsOnOnlyFromTheStart) {
    testkit::LogMessages texts;
    Log log(4);
    // A log whose last entry fills its page: its end is the next page's first entry slot.
    Log full(4);
    // Tries text lengths from 0 upwards, each on a fresh copy of the writer. The copy whose size
    // is a multiple of the page's data size replaces full.w, and that ends the loop. The assertion
    // bounds the search.
    for (size_t n = 0; full.w.size() % full.w.data_size() != 0; ++n) {
        ASSERT_LT(n, size_t(full.w.data_size())) << "no text length fills the page";
        LogWriter w = full.w;
        w.text(3, "joe", std::string(n, 'x'));
        if (w.size() % w.data_size() == 0) full.w = w;
    }
    // Writes the file again, since the constructor wrote it without the filling text.
    ASSERT_TRUE(full.w.write(full.file));
    struct Case {
        const char* name;
        uint64_t start, stop;
        int code;
        // One line per commit the scan met, in log order. With the start at inserts[2], commits 0
        // and 1 lie before it and are discarded (End 0), while 2 and 3 are handed on (End 2). With
        // the stop there too, commits 2 and 3 are not read and the list has two lines.
        std::vector<std::string> ends;
        // Null means the plain log; the cases about a full last page name the other one.
        Log* log = nullptr;
    } cases[] = {
        // The commit at the start is handed on; those before it are discarded.
        {"from a commit",
         log.commits[1],
         ~uint64_t(0),
         LOG_EXIT_FILE_END,
         {"End 0 after=1", "End 2 after=1", "End 2 after=1", "End 2 after=1"}},
        {"from an insert",
         log.inserts[2],
         ~uint64_t(0),
         LOG_EXIT_FILE_END,
         {"End 0 after=1", "End 0 after=1", "End 2 after=1", "End 2 after=1"}},
        // A stop equal to the start skips the scanning pass.
        {"stop at the start", log.inserts[2], log.inserts[2], 0, {"End 0 after=1", "End 0 after=1"}},
        // Nothing written since the start: found, and nothing handed on.
        {"at the end of the log",
         log.w.position(),
         ~uint64_t(0),
         LOG_EXIT_FILE_END,
         {"End 0 after=1", "End 0 after=1", "End 0 after=1", "End 0 after=1"}},
        {"at the end of a log whose last page is full",
         full.w.position(),
         ~uint64_t(0),
         LOG_EXIT_FILE_END,
         {"End 0 after=1", "End 0 after=1", "End 0 after=1", "End 0 after=1"},
         &full},
        // The file ends before the start is met.
        {"beyond the end of the log",
         log.w.end() + 5000,
         ~uint64_t(0),
         LOG_EXIT_NOT_FOUND,
         {"End 0 after=1", "End 0 after=1", "End 0 after=1", "End 0 after=1"}},
        {"beyond the end of a log whose last page is full",
         full.w.position() + 1,
         ~uint64_t(0),
         LOG_EXIT_NOT_FOUND,
         {"End 0 after=1", "End 0 after=1", "End 0 after=1", "End 0 after=1"},
         &full},
    };
    for (const Case& c : cases) {
        Request q(c.log ? c.log->file : log.file);
        void* h = q.open();
        ASSERT_NE(nullptr, h) << c.name;
        uint64_t start = c.start, stop = c.stop;
        // One call makes both passes: positioning to start, then scanning to stop. A start that is
        // not found ends the call with the positioning pass's code.
        EXPECT_EQ(c.code, DBScanLogPoll(h, 0, &start, &stop)) << c.name;
        EXPECT_EQ(c.ends, q.ends()) << c.name;
        // The table must have been told of the move in each case, including those where the start
        // is not found.
        EXPECT_FALSE(q.rec.lines("SetMoveTo 1").empty()) << c.name;
        // Compares both ways: the message must appear with the not-found code and must be absent
        // with the others.
        EXPECT_EQ(c.code == LOG_EXIT_NOT_FOUND, q.saw(kMsgLogStartNotFound)) << c.name;
        DBScanLogFini(h, static_cast<int16_t>(c.code), 0);
    }
}

// A scan started where the log's last entry, a checkpoint, begins (the one a database writes when
// it closes, right after the recorded progress): the start's positioning reads that checkpoint, and
// the start is found with nothing after it. A start inside the checkpoint or beyond the log's end is
// still refused.
TEST(ScanEntryTest, AStartAtACheckpointThatEndsTheLogIsFound) {
    testkit::LogMessages texts;
    Log log(2);
    // Nothing open when it was written: the chain leads no further back.
    const uint64_t checkpoint = log.w.checkpoint(kDate, log.w.position());
    // The constructor's file lacks the checkpoint, so the file is written once more.
    ASSERT_TRUE(log.w.write(log.file));
    const struct {
        const char* name;
        uint64_t start;
        int code;
    } cases[] = {
        {"at the checkpoint", checkpoint, LOG_EXIT_FILE_END},
        {"at the log's end", log.w.position(), LOG_EXIT_FILE_END},
        {"inside the checkpoint", checkpoint + 1, LOG_EXIT_NOT_FOUND},
        {"beyond the log's end", log.w.end() + 5000, LOG_EXIT_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request q(log.file);
        void* h = q.open();
        ASSERT_NE(nullptr, h);
        uint64_t start = c.start, stop = ~uint64_t(0);
        // Positions in a call of its own, then polls from the offset written back to start. A
        // failure here is the case's result and no poll follows.
        const int set = DBScanLogSetStart(h, &start);
        const int code = set != 0 ? set : DBScanLogPoll(h, 0, &start, &stop);
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.code == LOG_EXIT_NOT_FOUND, q.saw(kMsgLogStartNotFound));
        // Both commits lie before the checkpoint, so none may be handed on, whether the start is
        // found or not.
        EXPECT_EQ(q.rec.lines("End 2").size(), 0u) << "nothing before the start is handed on";
        DBScanLogFini(h, static_cast<int16_t>(code), 0);
    }
}

TEST(ScanEntryTest, FiniEndsOpenConnectionsUnlessTheConsumerFailed) {
    testkit::LogMessages texts;
    Log log(2);
    struct Case {
        int16_t code;
        int result;
        // Whether Fini ends the open connection as at a log shutdown. A damaged log still does so,
        // while LOG_EXIT_NO_CLOSE and LOG_EXIT_CANCELLED leave the connection as it is.
        bool released;
        const char* stop;
    } cases[] = {
        {LOG_EXIT_STOP, 0, true, "ScanStop normal=1 ckpt=0"},
        {LOG_EXIT_NO_MORE, 0, true, "ScanStop normal=1 ckpt=0"},
        {LOG_EXIT_CORRUPT, LOG_EXIT_CORRUPT, true, "ScanStop normal=0 ckpt=0"},
        {LOG_EXIT_NO_CLOSE, LOG_EXIT_NO_CLOSE, false, "ScanStop normal=0 ckpt=0"},
        {LOG_EXIT_CANCELLED, LOG_EXIT_CANCELLED, false, "ScanStop normal=0 ckpt=0"},
    };
    for (const Case& c : cases) {
        Request q(log.file);
        void* h = q.open();
        ASSERT_NE(nullptr, h);
        // Stops between insert 1 and its commit, so connection 3 has an open transaction when Fini
        // runs. Without it there would be no Rollback to look for.
        uint64_t stop = log.inserts[1];
        ASSERT_EQ(0, DBScanLogPoll(h, 0, nullptr, &stop));
        EXPECT_EQ(c.result, DBScanLogFini(h, c.code, 0)) << c.code;
        EXPECT_EQ(c.released, !q.rec.lines("Release").empty()) << c.code;
        EXPECT_EQ(c.released, !q.rec.lines("Rollback").empty()) << c.code;
        // ScanStop is expected once for each code, also where the connections are not ended; its
        // normal flag follows the code.
        EXPECT_EQ(1u, q.rec.lines(c.stop).size()) << c.code;
        EXPECT_EQ(1u, q.rec.lines("Fini").size()) << c.code;
    }
    // With a null handle there is nothing to end, and the code comes back unchanged.
    EXPECT_EQ(7, DBScanLogFini(nullptr, 7, 0));
}

TEST(ScanEntryTest, StopResetAndTruncationBetweenPolls) {
    testkit::LogMessages texts;
    Log log(2);
    Request q(log.file);
    // Adds the reader's offset to the trace lines, which the " @" text below is compared with.
    q.rec.positions = true;
    void* h = q.open();
    ASSERT_NE(nullptr, h);
    uint64_t stop = log.inserts[1];
    ASSERT_EQ(0, DBScanLogPoll(h, 0, nullptr, &stop));
    // The reader stands after the entry at the stop.
    const std::string at = " @" + std::to_string(log.commits[1]);
    // A non-zero code reaches the table as normal=0 and is returned as it was given.
    EXPECT_EQ(5, DBScanLogSetStop(h, 5));
    EXPECT_EQ("ScanStop" + at + " normal=0 ckpt=0", q.rec.trace.back());
    EXPECT_EQ(0, DBScanLogSetStop(h, 0));
    EXPECT_EQ("ScanStop" + at + " normal=1 ckpt=0", q.rec.trace.back());
    // 0 is the recorder's way to fail ScanStop; even the code 0 then turns into 1.
    q.rec.scan_stop_result = 0;
    EXPECT_EQ(1, DBScanLogSetStop(h, 0));
    // Back to success before the end, because Fini calls ScanStop as well and is expected to
    // return 0.
    q.rec.scan_stop_result = 1;
    EXPECT_EQ(6, DBScanLogReset(h, 6));
    EXPECT_EQ("ScanReset", q.rec.trace.back());
    EXPECT_EQ(0, DBScanLogSetTrunc(h, 1, log.inserts[0]));
    EXPECT_EQ(0, DBScanLogFini(h, 0, 1));
    // Without a handle, no handler is called and the code is handed back.
    EXPECT_EQ(4, DBScanLogSetStop(nullptr, 4));
    EXPECT_EQ(4, DBScanLogReset(nullptr, 4));
}

TEST(ScanEntryTest, TheListingShowsEveryEntry) {
    testkit::LogMessages texts;
    Log log(1);
    Request q(log.file);
    q.r.quiet = 0;
    // The listing needs this flag as well as quiet turned off. A dump length of 4 with hex_dump on
    // gives the four bytes checked at the end of the test.
    q.r.flags = SCAN_VERBOSE;
    q.r.dump_length = 4;
    q.r.hex_dump = 1;
    void* h = q.open();
    ASSERT_NE(nullptr, h);
    DBScanLogPoll(h, 0, nullptr, nullptr);
    DBScanLogFini(h, 0, 0);
    std::vector<std::string> texts_seen;
    for (const auto& m : q.messages.messages()) texts_seen.push_back(m.text);
    // Compares just the beginning of each text, so the parts after the prefix are free to differ.
    // A text shorter than the prefix does not match.
    auto has = [&](const std::string& prefix) {
        return std::any_of(texts_seen.begin(), texts_seen.end(),
                           [&](const std::string& t) { return t.compare(0, prefix.size(), prefix) == 0; });
    };
    EXPECT_TRUE(has("Logging for all users"));
    EXPECT_TRUE(has("Position   Operation\t\t Len CID TID"));
    EXPECT_TRUE(has("========   =========\t\t === === ==="));
    char offset[23];
    a_redo_pos_format f{};
    f.base_offset = ~0ull;
    // Formats the insert's offset with the library's own function, so the expected line does not
    // depend on a spelled-out position.
    RedoPosCustomString(log.inserts[0], offset, sizeof offset, &f);
    EXPECT_TRUE(has(std::string(offset) + " Insert \t\t")) << offset;
    EXPECT_TRUE(has("Hex:  01 07 00 00 ")) << "the insert's header byte and table id";
}

TEST(ScanEntryTest, TheCancelCallbackEndsThePoll) {
    testkit::LogMessages texts;
    Log log(3);
    Request q(log.file);
    // Static, because the callback is a plain function pointer and its lambda can capture nothing.
    // It is set to 0 separately so that a repeated run in the same process counts afresh.
    static unsigned calls;
    calls = 0;
    q.r.cancel_callback = [](uint64_t) -> uint32_t { return ++calls == 4 ? 1 : 0; };
    void* h = q.open();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(LOG_EXIT_CANCELLED, DBScanLogPoll(h, 0, nullptr, nullptr));
    // The fourth question was answered with yes, and the poll asked no further one.
    EXPECT_EQ(4u, calls);
    EXPECT_EQ(LOG_EXIT_CANCELLED, DBScanLogFini(h, LOG_EXIT_CANCELLED, 0));
    // A cancelled scan leaves its connections open, so no Release may be traced.
    EXPECT_TRUE(q.rec.lines("Release").empty());
}

}  // namespace

namespace {

// What a commit scan told its caller, in order: commits, progress, cancel questions, connection
// changes, messages, and the poll's and the end's codes.
struct Story {
    std::vector<std::string> events;
    int poll = 0, fini = 0;
};
// Where the callbacks of commit_scan, which capture nothing, write their events. It points to that
// function's local story and is valid only while the function runs, so one commit scan can run at
// a time.
Story* g_story;
// Questions left until the cancel callback says yes: 1 cancels at the first question, 0 leaves the
// scan uncancelled.
unsigned g_cancel_at;

// A log of rows of every plain kind on three connections, across 1 KiB pages: ids given and left
// out, null and long values, deletes by key and of whole rows, updates, rollbacks; optionally wide
// ids, a table with an article, and damage in the middle of a run of rows.
struct RowLog {
    // What to write wrongly, at a fixed row in the middle of the log: row 90 for the column
    // values, row 99 for the update.
    enum Damage { kNone, kDecimal, kTooLong, kNoSuchColumn };
    testkit::TempDir dir;
    std::string file;
    std::vector<uint64_t> inserts;
    RowLog(bool wide, bool article, Damage damage) : file(dir.file("rows.log")) {
        testkit::DbFileSpec s;
        s.file_no = 13;
        s.page_size = 1024;
        s.log_start = 1 << 20;
        s.caps = wide ? std::vector<unsigned>{1, 16, 64, 98} : std::vector<unsigned>{16, 98};
        LogWriter w(s);
        testkit::LogTable keyed;
        keyed.name = "orders";
        // The width of price packs two numbers: 10 digits in the low byte and 2 decimals in the
        // next, 10 + 512 = 522. The 400 of note is the limit that a string of 401 characters
        // exceeds.
        keyed.columns = {{"id", 2, 4, false},   {"note", 7, 400, true}, {"price", 3, 10 | 2 << 8, true},
                         {"qty", 1, 2, true},   {"at", 13, 8, false},   {"flag", 19, 1, false},
                         {"total", 5, 8, false}};
        keyed.key = {0};
        if (article) keyed.articles = {testkit::LogArticle{}};
        testkit::LogTable whole;
        whole.name = "pairs";
        whole.columns = {{"a", 2, 4, false}, {"b", 7, 20, true}};
        for (uint16_t c = 1; c <= 3; ++c) w.connect(c, "user" + std::to_string(c), kDate);
        // 70000 does not fit into 16 bits, so the second table really needs a wide id.
        const uint32_t whole_id = wide ? 70000 : 8;
        w.define_table(7, keyed);
        w.define_table(whole_id, whole);
        const std::vector<std::pair<uint8_t, Bytes>> states =
            article ? std::vector<std::pair<uint8_t, Bytes>>{{0, {}}}
                    : std::vector<std::pair<uint8_t, Bytes>>{};
        const Bytes at = testkit::log_int(uint64_t(kDate) + 841518720u, 8), flag = testkit::log_int(1, 1);
        // The table and connection of the last row entry, which an entry may leave out.
        uint32_t last_table = 0, last_conn = 0;
        for (unsigned i = 0; i < 160; ++i) {
            // The connection changes after every four rows: rows 0 to 3 are on 1, 4 to 7 on 2, 8
            // to 11 on 3, and 12 is on 1 again. The transaction ends below fall on the last row of
            // each group.
            const uint16_t conn = static_cast<uint16_t>(1 + i / 4 % 3);
            const Bytes id = testkit::log_int(i, 4), qty = testkit::log_int(i % 100, 2),
                        total = testkit::log_int(i * 7, 8);
            // Every eleventh note has 300 characters, long but within the column; the others have
            // 0 to 39, so row 40 carries an empty string, which is not the same as null.
            Bytes note = testkit::log_lstring(std::string(i % 11 == 0 ? 300 : i % 40, char('a' + i % 26)));
            Bytes price = testkit::log_decimal(std::to_string(i) + ".25", 10, 2);
            if (damage == kDecimal && i == 90) price = {2, 0xAB, 0xCD, 0xEF};
            if (damage == kTooLong && i == 90) note = testkit::log_lstring(std::string(401, 'x'));
            // A null pointer stands for a null value: note in every seventh row, price in every
            // fifth, qty in every third.
            const std::vector<const Bytes*> row = {
                &id,   i % 7 ? &note : nullptr, i % 5 ? &price : nullptr, i % 3 ? &qty : nullptr, &at, &flag,
                &total};
            inserts.push_back(w.position());
            // Writes the short form, with -1 for table and connection, where the entry before it
            // has the same ones. Row 10 follows row 9 on connection 3 and is shortened; row 4 is
            // not, as the connection has just changed from 1 to 2. Entries that follow an insert
            // must therefore keep last_table up to date.
            if (last_table == 7 && last_conn == conn && i % 3 == 1) {
                w.header(testkit::LOG_INSERT, -1, -1);
                w.articles(states);
                w.row(keyed, row);
            } else {
                w.insert(7, conn, states, keyed, row);
            }
            last_table = 7;
            last_conn = conn;
            if (i % 6 == 0) {
                const Bytes b = testkit::log_lstring("b" + std::to_string(i));
                w.insert(whole_id, conn, {}, whole, {&id, i % 12 ? &b : nullptr});
                last_table = whole_id;
            }
            // A table with an article is identified by its whole row.
            testkit::LogStream identity;
            if (article)
                identity.row(keyed, row);
            else
                identity.raw(id);
            // The comma keeps the update of last_table under the same condition as the delete.
            if (i % 9 == 4) w.remove(7, conn, article ? Bytes{0} : Bytes{}, identity.bytes), last_table = 7;
            if (i % 10 == 6) {
                testkit::LogStream pair;
                pair.row(whole, {&id, nullptr});
                w.remove(whole_id, conn, {}, pair.bytes);
                last_table = whole_id;
            }
            if (i % 13 == 8) {
                // A note set to null, in every other update, and a quantity.
                std::vector<testkit::LogStream::Changed> changed;
                if (i % 26 == 8) changed.push_back({1, true, {}});
                // Column 3 is qty. Index 12 lies beyond the table's seven columns, and row 99 is
                // one of the rows updated here (99 = 7 * 13 + 8).
                changed.push_back({damage == kNoSuchColumn && i == 99 ? 12u : 3u, false, qty});
                w.row_change(testkit::LOG_UPDATE, 7, conn, article ? Bytes{0} : Bytes{}, identity.bytes,
                             changed);
                last_table = 7;
            }
            // Ends the transaction on the last row of a connection's group of four: 40 ends in 160
            // rows, of which rows 7, 27 and so on up to 147 make 8 rollbacks.
            if (i % 4 == 3) {
                if (i % 20 == 7)
                    w.simple(testkit::LOG_ROLLBACK, -1, conn);
                else
                    w.commit(conn);
            }
        }
        // Every group has been ended by now, so these three commits belong to transactions without
        // rows.
        for (uint16_t c = 1; c <= 3; ++c) w.commit(c);
        EXPECT_TRUE(w.write(file));
    }
};

// A commit scan of the log; by_handlers: through a table whose Insert, Update and Delete are its
// own, so that every entry is read item by item and handed to them.
Story commit_scan(RowLog& log, bool by_handlers, uint32_t flags, uint64_t stop, uint32_t tolerant,
                  unsigned cancel_at) {
    Story story;
    g_story = &story;
    g_cancel_at = cancel_at;
    // A copy, so that replacing entries does not change the library's own table for later scans.
    a_logop_interface handlers = CommitScanInterface;
    handlers.SetConnection = [](a_logop_state*, uint16_t connection, VStore*, void*) {
        g_story->events.push_back("connection " + std::to_string(connection));
        return 1;
    };
    // Does nothing but report success. The rest of the table is the same in both runs, so a
    // difference between the stories comes from the way rows are read.
    if (by_handlers) {
        handlers.Insert = [](a_logop_state*, uint32_t, uint64_t) { return 1; };
        handlers.Delete = [](a_logop_state*, uint32_t, uint64_t) { return 1; };
        handlers.Update = [](a_logop_state*, uint32_t, int, uint32_t, uint64_t) { return 1; };
    }
    testkit::MessageCapture messages;
    a_scan_log r{};
    r.client_kind = 1;
    r.source_mode = 1;
    r.errorrtn = r.msgrtn = r.logrtn = r.warningrtn = testkit::MessageCapture::callback();
    r.log_file_name = &log.file[0];
    r.inline_limit = 256;
    r.quiet = 1;
    r.flags = flags;

    r.tolerant_stop = tolerant;
    r.handlers = &handlers;
    r.output_callback = [](a_output_param*, a_output_share*, void* record) {
        const auto* c = static_cast<const a_commit_scan_record*>(record);
        g_story->events.push_back("commit " + std::to_string(c->position) + " " + std::to_string(c->kind) +
                                  " " + std::to_string(c->connection));
        return 1;
    };
    r.progress_callback = [](a_update_gui_parms*, int kind, uint64_t at, uint64_t, char*) -> unsigned {
        g_story->events.push_back("progress " + std::to_string(kind) + " " + std::to_string(at));
        return 0;
    };
    r.cancel_callback = [](uint64_t) -> uint32_t {
        g_story->events.push_back("cancel?");
        // Counts down at each question and says yes once, when it reaches 0; with 130 that is the
        // 130th question.
        return g_cancel_at != 0 && --g_cancel_at == 0 ? 1 : 0;
    };
    int16_t code = 0;
    void* h = DBScanLogInit(&r, &code);
    EXPECT_NE(nullptr, h);
    // Leaves by hand, as a fatal assertion cannot be used in a function that returns a value.
    if (h == nullptr) return story;
    story.poll = DBScanLogPoll(h, 0, nullptr, &stop);
    story.fini = DBScanLogFini(h, static_cast<int16_t>(story.poll), 0);
    // Messages are added after the scan, so their order among themselves is compared but not their
    // place between commits and progress.
    for (const auto& m : messages.messages()) story.events.push_back("message " + m.text);
    return story;
}

// The commit scan passes runs of rows over in place, without calling their handlers; a table with
// handlers of its own reads every entry through them. The caller must not tell the two apart:
// the same commits, progress, cancel questions, connection changes and damage reports, and the
// same codes where a stop, a cancel, damage or the log's end ends the poll.
TEST(ScanEntryTest, RowsPassedOverInPlaceTellTheCallerWhatTheirHandlersWould) {
    testkit::LogMessages texts;
    // Hides the Log of the first half within this test, as Request below hides the other one.
    const struct Log {
        const char* name;
        bool wide, article;
        RowLog::Damage damage;
    } logs[] = {
        {"narrow ids", false, false, RowLog::kNone},
        {"wide ids", true, false, RowLog::kNone},
        {"a table with an article", false, true, RowLog::kNone},
        {"a decimal of other digits in a run", false, false, RowLog::kDecimal},
        {"a string longer than its column in a run", true, false, RowLog::kTooLong},
        {"an update of a column the table lacks", false, false, RowLog::kNoSuchColumn},
    };
    const struct Request {
        const char* name;
        uint32_t flags;
        int64_t stop;  // >= 0: that many bytes into the insert stop_at; else none
        unsigned stop_at;
        uint32_t tolerant;
        unsigned cancel_at;
    } requests[] = {
        {"to the log's end", 0, -1, 0, 0, 0},
        {"a stop at the start of an insert", 0, 0, 57, 0, 0},
        {"a stop inside an insert, tolerated", 0, 1, 57, 1, 0},
        {"a stop inside an insert, not found", 0, 3, 57, 0, 0},
        {"a cancel in a run of rows", 0, -1, 0, 0, 130},
        {"recovery past damage", SCAN_RECOVERY, -1, 0, 0, 0},
    };
    for (const Log& l : logs) {
        // Written once per log and read by both scans of each request, so the offsets in the two
        // stories can be compared directly.
        RowLog log(l.wide, l.article, l.damage);
        for (const Request& q : requests) {
            SCOPED_TRACE(std::string(l.name) + ", " + q.name);
            // A negative stop becomes ~0, the end of the log; otherwise it counts bytes from the
            // start of insert 57.
            const uint64_t stop = q.stop < 0 ? ~uint64_t(0) : log.inserts[q.stop_at] + uint64_t(q.stop);
            const Story in_place = commit_scan(log, false, q.flags, stop, q.tolerant, q.cancel_at);
            const Story by_handlers = commit_scan(log, true, q.flags, stop, q.tolerant, q.cancel_at);
            EXPECT_EQ(in_place.poll, by_handlers.poll);
            EXPECT_EQ(in_place.fini, by_handlers.fini);
            EXPECT_EQ(in_place.events, by_handlers.events);
            // Two empty stories would be equal too; this makes sure the scans got well into the
            // log.
            EXPECT_GT(in_place.events.size(), 100u) << ::testing::PrintToString(in_place.events);
        }
    }
}

}  // namespace
