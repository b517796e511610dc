/*
 * Writes audit records to a temporary log file, scans them back and compares the built lines, the
 * exit code and the message ids with expected values. Small builders turn a subtype and its fields
 * into the bytes of an entry, and audit_lines takes a list of such records through the whole write
 * and scan cycle. Numbers carry over from one scan to the next, so the tests that compare exact
 * numbers reset the numbering first. The last test runs the same cycle on several threads and
 * looks for repeated numbers.
 */
#include "dbtools/log/audit_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_messages.h"
#include "testkit/log_append.h"
#include "testkit/log_scan.h"
#include "testkit/resfile_writer.h"
#include "utils/text/ut_string.h"

namespace {

using testkit::LogWriter;

// An audit entry's body: the record's time, its subtype and its fields in order.
struct Rec {
    uint16_t subtype;
    std::vector<std::vector<uint8_t>> fields;
    // Last and defaulted, so that a case can leave it out; the damage cases pass 0 and 13 to get a
    // date that cannot exist.
    uint8_t month = 12;
};
std::vector<uint8_t> F(uint8_t flag) {
    return {flag};
}
// Puts a two-byte length, low byte first, before the characters: "a\nb" becomes 03 00 61 0A 62.
// The text must stay below 65536 bytes, since higher bits of the length are dropped.
std::vector<uint8_t> T(const std::string& text) {
    // Sized once and filled in place: GCC 12 at -O2 mistakes an insert behind a two-byte start for an
    // overrun (-Warray-bounds).
    std::vector<uint8_t> b(2 + text.size());
    b[0] = static_cast<uint8_t>(text.size());
    b[1] = static_cast<uint8_t>(text.size() >> 8);
    std::copy(text.begin(), text.end(), b.begin() + 2);
    return b;
}

// Every record gets the same fixed time, apart from the month, so the expected lines can share one
// prefix. These numbers and kTime must change together.
std::vector<uint8_t> body(const Rec& r) {
    testkit::LogStream s;
    s.u16(2026), s.u8(r.month), s.u8(15), s.u8(1), s.u8(2), s.u8(3), s.u32(4), s.u16(r.subtype);
    for (const auto& f : r.fields) s.raw(f);
    return s.bytes;
}

// The time from body() with the default month; the trailing 4 shows up as .000004. It holds no
// comma, which the thread test relies on when it cuts out the number.
const std::string kTime = "#8596|2026-12-15 01:02:03.000004| ";

struct Result {
    std::vector<std::string> lines;
    int code = 0;
    std::vector<unsigned> messages;
};

// Writes one LOG_AUDIT entry per record and builds their lines in file order inside scan.run,
// which hands back the exit code. Lines finished before an exit stay in the result, so a caller
// can tell how far the scan came.
Result audit_lines(const std::vector<Rec>& recs, uint32_t flags, uint32_t log_flags = 0) {
    testkit::TempDir dir;
    testkit::DbFileSpec spec;
    spec.file_no = 13;
    spec.page_size = 1024;
    spec.log_start = 1 << 20;
    spec.log_flags = log_flags;
    LogWriter w(spec);
    for (const Rec& r : recs) w.op(testkit::LOG_AUDIT, -1, 1, body(r));
    EXPECT_TRUE(w.write(dir.file("a.log")));
    testkit::LogScan scan(dir.file("a.log"));
    scan.request.flags = flags;
    Result out;
    EXPECT_EQ(0, scan.open());
    scan.info.flags = flags;
    out.code = scan.run([&] {
        RL_MoveToStart(&scan.info);
        for (size_t i = 0; i < recs.size(); ++i) {
            uint32_t op;
            // Stopping early leaves fewer lines than records, which the callers' comparisons of
            // the lines then show.
            if (!RL_ProcessLogEntry(&scan.info, &op)) return;
            UTString line;
            LogAuditText(&scan.info, &line);
            // A std::string cannot be built from a null pointer, so a line without text is stored
            // as an empty string.
            out.lines.push_back(line.text() ? line.text() : "");
        }
    });
    out.messages = scan.ids();
    return out;
}

// The first number in the brackets ties records together. In the nested case the starts take 1 and
// 2, the first end shows 2 and the second shows 1, so open statements behave as a stack.
TEST(AuditTextTest, EachSubtypeGivesItsLine) {
    testkit::LogMessages texts;
    struct Case {
        const char* name;
        std::vector<Rec> recs;
        std::vector<std::string> want;  // after the time text
    } cases[] = {
        {"free text keeps the comment lead after each line feed", {{0, {T("a\nb")}}}, {"[1,0] a\n--  b"}},
        {"auditing switched", {{1, {F(1)}}, {1, {F(0)}}}, {"[1,1,1] #8384", "[2,1,0] #8385"}},
        {"statement opens a number that its end closes",
         {{3, {T("select 1\nfrom t")}}, {4, {F(1)}}},
         {"[1,3] #8367\n--  select 1\n--  from t", "[1,4,1] #8368"}},
        {"an end with no open statement shows 0", {{4, {F(0)}}}, {"[0,4,0] #8369"}},
        {"nested statements close innermost first",
         {{2, {T("s1")}}, {8, {T("p")}}, {4, {F(1)}}, {4, {F(0)}}},
         {"[1,2,s1] #8382|s1", "[2,8,p] #8383|p", "[2,4,1] #8368", "[1,4,0] #8369"}},
        {"permission checks on owner and object, object, nothing",
         {{5, {F(1), T("select"), T("dba"), T("t")}},
          {5, {F(0), T("update"), T("t"), T("")}},
          {5, {F(1), T("drop"), T(""), T("")}}},
         {"[1,5,select,dba.t,1] #8585|select|dba|t|#8373", "[2,5,update,t,0] #8584|update|t|#8374",
          "[3,5,drop,,1] #25962|drop|#8373"}},
        {"authority", {{6, {F(1), T("DBA")}}}, {"[1,6,DBA,1] #8586|DBA|#5620"}},
        {"connection, then a failed one whose number the next free text shares",
         {{7, {F(1), T("c1"), T("joe"), T("10.0.0.1")}},
          {7, {F(0), T(""), T(""), T("")}},
          {0, {T("x")}},
          {0, {T("y")}}},
         {"[1,7,c1,10.0.0.1,joe,1] #8587|c1|joe|10.0.0.1", "[2,7,,unknown,#8380,0] #8588|#8380|unknown",
          "[2,0] x", "[3,0] y"}},
        {"begin shows 0 and end 1",
         {{9, {F(1), T("backup")}}, {9, {F(0), T("backup")}}},
         {"[1,9,backup,0] #8386|backup", "[1,9,backup,1] #8387|backup"}},
        {"note", {{10, {T("n")}}}, {"[1,10,n] #11119|n"}},
    };
    for (const Case& c : cases) {
        // Without this, a case would go on from the numbers of the case before it and its expected
        // [1,...] would not match.
        LogAuditResetNumbering();
        Result r = audit_lines(c.recs, SCAN_NUMBER_AUDIT);
        ASSERT_EQ(0, r.code) << c.name;
        // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
        // same i.
        ASSERT_EQ(c.want.size(), r.lines.size()) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(kTime + c.want[i], r.lines[i]) << c.name << " " << i;
    }
}

// Uses a statement start and its end, a pair that would share a number, to show that flags of 0
// drop the whole bracket from both.
TEST(AuditTextTest, WithoutNumberingOnlyTimeAndBody) {
    testkit::LogMessages texts;
    LogAuditResetNumbering();
    Result r = audit_lines({{2, {T("s")}}, {4, {F(1)}}}, 0);
    ASSERT_EQ(0, r.code);
    EXPECT_EQ((std::vector<std::string>{kTime + "#8382|s", kTime + "#8368"}), r.lines);
}

TEST(AuditTextTest, EventsNeedTheNewerLogForm) {
    testkit::LogMessages texts;
    LogAuditResetNumbering();
    Result newer = audit_lines({{11, {T("e"), T("d")}}}, SCAN_NUMBER_AUDIT, 0x8000000);
    ASSERT_EQ(0, newer.code);
    EXPECT_EQ(std::vector<std::string>{kTime + "[1,11,e,d] #29119|e|d"}, newer.lines);
}

// Each case must leave with the corrupt code before its line is stored. The overlong text claims
// 65535 bytes but brings one, and it differs from the others in that kMsgLogPageId is not
// reported.
TEST(AuditTextTest, RecordsTheLogCannotCarryAreDamage) {
    testkit::LogMessages texts;
    struct Case {
        const char* name;
        Rec rec;
        uint32_t log_flags;
        bool bad_record;  // reported as a record the log cannot hold
    } cases[] = {
        {"subtype above 11", {12, {}}, 0x8000000, true},
        {"event in an older log", {11, {T("e"), T("d")}}, 0, true},
        {"month 13", {0, {T("x")}, 13}, 0, true},
        {"month 0", {0, {T("x")}, 0}, 0, true},
        {"text longer than the log", {0, {{0xFF, 0xFF, 'x'}}}, 0, false},
    };
    for (const Case& c : cases) {
        // Subtype 12 runs with the newer log flag set, so its rejection cannot come from the log's
        // age. No reset is needed here, as no numbers are compared.
        Result r = audit_lines({c.rec}, SCAN_NUMBER_AUDIT, c.log_flags);
        EXPECT_EQ(LOG_EXIT_CORRUPT, r.code) << c.name;
        EXPECT_TRUE(r.lines.empty()) << c.name;
        bool reported = std::find(r.messages.begin(), r.messages.end(), kMsgLogPageId) != r.messages.end();
        EXPECT_EQ(c.bad_record, reported) << c.name;
    }
}

TEST(AuditTextTest, NumbersStayDistinctAcrossThreads) {
    testkit::LogMessages texts;
    LogAuditResetNumbering();
    std::vector<std::string> lines[4];
    {
        std::vector<std::thread> threads;
        for (auto& l : lines)
            threads.emplace_back([&l] {
                std::vector<Rec> recs(50, Rec{10, {T("n")}});
                l = audit_lines(recs, SCAN_NUMBER_AUDIT).lines;
            });
        // The vectors in lines may be read once every thread has been joined; until then each
        // thread fills its own.
        for (auto& t : threads) t.join();
    }
    std::vector<std::string> numbers;
    // Keeps the text from the bracket up to the first comma, so "[17,10,n] ..." gives "[17".
    for (auto& l : lines)
        for (auto& s : l) numbers.push_back(s.substr(kTime.size(), s.find(',') - kTime.size()));
    std::sort(numbers.begin(), numbers.end());
    // Four threads with 50 records each; the count also catches a scan that stopped early, which
    // the search for duplicates would miss.
    EXPECT_EQ(200u, numbers.size());
    // Sorting as text is enough, since equal numbers still end up side by side; adjacent_find
    // returns the end when no neighbours match.
    EXPECT_EQ(numbers.end(), std::adjacent_find(numbers.begin(), numbers.end()));
}

}  // namespace
