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
    testkit::TempDir dir;
    std::string file;
    LogWriter w;
    std::vector<uint64_t> inserts, commits;
    explicit Log(unsigned n) : file(dir.file("a.log")) {
        testkit::DbFileSpec s;
        s.file_no = 13;
        s.page_size = 1024;
        s.log_start = 1 << 20;
        w = LogWriter(s);
        const testkit::LogTable t = people();
        w.connect(3, "joe", kDate);
        w.define_table(7, t);
        for (unsigned i = 0; i < n; ++i) {
            const Bytes id = testkit::log_int(i, 4);
            inserts.push_back(w.position());
            w.insert(7, 3, {}, t, {&id});
            commits.push_back(w.position());
            w.commit(3);
        }
        EXPECT_TRUE(w.write(file));
    }
};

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
        rec.attach(&r);
        rec.connections = false;
    }
    bool saw(unsigned id) const {
        for (const auto& m : messages.messages())
            if (m.id == id) return true;
        return false;
    }
    std::vector<std::string> ends() const { return rec.lines("End"); }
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
        int16_t code;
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
             missing += ".none";
             q.r.log_file_name = &missing[0];
         },
         -1, false},
    };
    for (const Case& c : cases) {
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
    char list[] = "dba.people,t2";
    q.r.table_list = list;
    void* h = q.open();
    ASSERT_NE(nullptr, h);
    EXPECT_STREQ("dba.people,t2", list);  // copied, not cut in place
    EXPECT_EQ(41, q.r.version);
    EXPECT_EQ(uint64_t(1) << 20, q.r.log_start);
    EXPECT_EQ(1024u, q.r.page_size);
    EXPECT_EQ(0, DBScanLogPoll(h, 0, nullptr, &log.commits[0]));
    EXPECT_EQ(1u, q.rec.lines("Insert").size());  // DBA.people is on the list
    EXPECT_EQ(0, DBScanLogFini(h, 0, 0));
}

TEST(ScanEntryTest, PollsStopWhereAsked) {
    testkit::LogMessages texts;
    Log log(4);
    struct Case {
        const char* name;
        uint32_t tolerant;
        // The stop offset from the log.
        uint64_t (*stop)(const Log&);
        int code;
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
    EXPECT_EQ(LOG_EXIT_FILE_END, DBScanLogPoll(h, 0, nullptr, nullptr));
    EXPECT_EQ(4u, q.rec.lines("Insert").size());
    EXPECT_EQ(4u, q.ends().size());
    EXPECT_EQ(0, DBScanLogFini(h, LOG_EXIT_FILE_END, 0));
}

TEST(ScanEntryTest, PositioningHandsOnOnlyFromTheStart) {
    testkit::LogMessages texts;
    Log log(4);
    struct Case {
        const char* name;
        uint64_t start, stop;
        int code;
        std::vector<std::string> ends;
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
        // The file ends before the start is met.
        {"beyond the end of the log",
         log.w.end() + 5000,
         ~uint64_t(0),
         LOG_EXIT_NOT_FOUND,
         {"End 0 after=1", "End 0 after=1", "End 0 after=1", "End 0 after=1"}},
    };
    for (const Case& c : cases) {
        Request q(log.file);
        void* h = q.open();
        ASSERT_NE(nullptr, h) << c.name;
        uint64_t start = c.start, stop = c.stop;
        EXPECT_EQ(c.code, DBScanLogPoll(h, 0, &start, &stop)) << c.name;
        EXPECT_EQ(c.ends, q.ends()) << c.name;
        EXPECT_FALSE(q.rec.lines("SetMoveTo 1").empty()) << c.name;
        EXPECT_EQ(c.code == LOG_EXIT_NOT_FOUND, q.saw(kMsgLogStartNotFound)) << c.name;
        DBScanLogFini(h, static_cast<int16_t>(c.code), 0);
    }
}

TEST(ScanEntryTest, FiniEndsOpenConnectionsUnlessTheConsumerFailed) {
    testkit::LogMessages texts;
    Log log(2);
    struct Case {
        int16_t code;
        int result;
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
        uint64_t stop = log.inserts[1];
        ASSERT_EQ(0, DBScanLogPoll(h, 0, nullptr, &stop));
        EXPECT_EQ(c.result, DBScanLogFini(h, c.code, 0)) << c.code;
        EXPECT_EQ(c.released, !q.rec.lines("Release").empty()) << c.code;
        EXPECT_EQ(c.released, !q.rec.lines("Rollback").empty()) << c.code;
        EXPECT_EQ(1u, q.rec.lines(c.stop).size()) << c.code;
        EXPECT_EQ(1u, q.rec.lines("Fini").size()) << c.code;
    }
    EXPECT_EQ(7, DBScanLogFini(nullptr, 7, 0));
}

TEST(ScanEntryTest, StopResetAndTruncationBetweenPolls) {
    testkit::LogMessages texts;
    Log log(2);
    Request q(log.file);
    q.rec.positions = true;
    void* h = q.open();
    ASSERT_NE(nullptr, h);
    uint64_t stop = log.inserts[1];
    ASSERT_EQ(0, DBScanLogPoll(h, 0, nullptr, &stop));
    // The reader stands after the entry at the stop.
    const std::string at = " @" + std::to_string(log.commits[1]);
    EXPECT_EQ(5, DBScanLogSetStop(h, 5));
    EXPECT_EQ("ScanStop" + at + " normal=0 ckpt=0", q.rec.trace.back());
    EXPECT_EQ(0, DBScanLogSetStop(h, 0));
    EXPECT_EQ("ScanStop" + at + " normal=1 ckpt=0", q.rec.trace.back());
    q.rec.scan_stop_result = 0;
    EXPECT_EQ(1, DBScanLogSetStop(h, 0));
    q.rec.scan_stop_result = 1;
    EXPECT_EQ(6, DBScanLogReset(h, 6));
    EXPECT_EQ("ScanReset", q.rec.trace.back());
    EXPECT_EQ(0, DBScanLogSetTrunc(h, 1, log.inserts[0]));
    EXPECT_EQ(0, DBScanLogFini(h, 0, 1));
    EXPECT_EQ(4, DBScanLogSetStop(nullptr, 4));
    EXPECT_EQ(4, DBScanLogReset(nullptr, 4));
}

TEST(ScanEntryTest, TheListingShowsEveryEntry) {
    testkit::LogMessages texts;
    Log log(1);
    Request q(log.file);
    q.r.quiet = 0;
    q.r.flags = SCAN_VERBOSE;
    q.r.dump_length = 4;
    q.r.hex_dump = 1;
    void* h = q.open();
    ASSERT_NE(nullptr, h);
    DBScanLogPoll(h, 0, nullptr, nullptr);
    DBScanLogFini(h, 0, 0);
    std::vector<std::string> texts_seen;
    for (const auto& m : q.messages.messages()) texts_seen.push_back(m.text);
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
    RedoPosCustomString(log.inserts[0], offset, sizeof offset, &f);
    EXPECT_TRUE(has(std::string(offset) + " Insert \t\t")) << offset;
    EXPECT_TRUE(has("Hex:  01 07 00 00 ")) << "the insert's header byte and table id";
}

TEST(ScanEntryTest, TheCancelCallbackEndsThePoll) {
    testkit::LogMessages texts;
    Log log(3);
    Request q(log.file);
    static unsigned calls;
    calls = 0;
    q.r.cancel_callback = [](uint64_t) -> uint32_t { return ++calls == 4 ? 1 : 0; };
    void* h = q.open();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(LOG_EXIT_CANCELLED, DBScanLogPoll(h, 0, nullptr, nullptr));
    EXPECT_EQ(4u, calls);
    EXPECT_EQ(LOG_EXIT_CANCELLED, DBScanLogFini(h, LOG_EXIT_CANCELLED, 0));
    EXPECT_TRUE(q.rec.lines("Release").empty());
}

}  // namespace
