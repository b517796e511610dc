/*
 * Checks both tables by calling their slots directly, with no log involved. A recording callback
 * stores what the commit scan hands on in g_seen and answers with g_answer, so a test can compare
 * the records and see that the answer comes back. The last test makes allocation fail to check the
 * error path of Init.
 */
#include "dbtools/log/stub_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testkit/heap_fault.h"
#include "testkit/log_scan.h"
#include "testkit/msg_capture.h"

namespace {

// Every slot of a table is filled: a scan calls any slot without looking.
void expect_all_slots(const a_logop_interface& t, const char* name) {
    // Views the table as a plain array of pointers, which works only while each member is a
    // pointer-sized slot. The assertion stops the build when a slot is added, until this count and
    // the loop's are raised.
    void* slots[sizeof(a_logop_interface) / sizeof(void*)];
    static_assert(sizeof(a_logop_interface) == 53 * sizeof(void*), "53 slots");
    std::memcpy(slots, &t, sizeof slots);
    for (size_t i = 0; i < 53; ++i) EXPECT_NE(nullptr, slots[i]) << name << " slot " << i;
}

// Null states are fine here because the no-op handlers never read them.
TEST(StubTablesTest, NoOpTableFillsEverySlotAndNeverOpens) {
    expect_all_slots(LogSTUB, "LogSTUB");
    expect_all_slots(CommitScanInterface, "CommitScanInterface");
    a_scan_log request{};
    EXPECT_EQ(nullptr, LogSTUB.Init(&request, nullptr, 0, nullptr));
    EXPECT_EQ(0u, LogSTUB.GetConnection(nullptr));
    EXPECT_EQ(1, LogSTUB.ScanStart(nullptr, 0));
    EXPECT_EQ(1, LogSTUB.ScanStop(nullptr, 0, 1, 0));
    EXPECT_EQ(1, LogSTUB.ScanReset(nullptr, nullptr));
    EXPECT_EQ(1, LogSTUB.InsideTrigger(nullptr));
}

// The record is held by value, since the one passed in is gone once the handler returns.
struct Seen {
    a_output_param* param;
    bool shared;
    a_commit_scan_record record;
};
// Global because the callback is a plain function pointer and can capture nothing; a test has to
// clear it first.
std::vector<Seen> g_seen;
int g_answer = 1;
int record_output(a_output_param* param, a_output_share* share, void* rec) {
    g_seen.push_back({param, share != nullptr, *static_cast<a_commit_scan_record*>(rec)});
    return g_answer;
}

TEST(StubTablesTest, CommitScanHandsOnCommitsAndPreparesWithTheirOwnPositions) {
    g_seen.clear();
    a_scan_log request{};
    request.output_callback = record_output;
    // Only a recognisable address to compare later; it is never read through.
    request.output_param = reinterpret_cast<a_output_param*>(&request);
    a_logop_state* s = CommitScanInterface.Init(&request, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, s);
    int tx = 0;
    // Neither 0 nor 1, so a fixed answer from the handler could not pass for the callback's.
    g_answer = 7;
    EXPECT_EQ(7, CommitScanInterface.Commit(s, 100, 150, nullptr, &tx, 3));
    EXPECT_EQ(7, CommitScanInterface.MTSPrepare(s, 200, 250, &tx, 4));
    // Nothing else reaches the callback.
    CommitScanInterface.Insert(s, 1, 300);
    CommitScanInterface.Rollback(s);
    CommitScanInterface.EndTransaction(s, 1, 300, 0);
    CommitScanInterface.Release(s, 1, 300);
    EXPECT_EQ(1, CommitScanInterface.Fini(s));
    ASSERT_EQ(2u, g_seen.size());
    for (const Seen& e : g_seen) {
        EXPECT_EQ(request.output_param, e.param);
        EXPECT_FALSE(e.shared);
        EXPECT_EQ(&tx, e.record.transaction);
    }
    EXPECT_EQ(COMMIT_SCAN_COMMIT, g_seen[0].record.kind);
    EXPECT_EQ(150u, g_seen[0].record.position);
    EXPECT_EQ(3, g_seen[0].record.connection);
    EXPECT_EQ(COMMIT_SCAN_PREPARE, g_seen[1].record.kind);
    EXPECT_EQ(250u, g_seen[1].record.position);
    EXPECT_EQ(4, g_seen[1].record.connection);
}

TEST(StubTablesTest, CommitScanWithoutMemoryReportsAndFailsTheStart) {
    testkit::LogMessages texts;
    testkit::MessageCapture messages;
    a_scan_log request{};
    request.errorrtn = testkit::MessageCapture::callback();
    a_logop_state* s;
    {
        // The inner block ends the fault right after Init, before the checks run.
        testkit::HeapFault fault;
        s = CommitScanInterface.Init(&request, nullptr, 0, nullptr);
    }
    EXPECT_EQ(nullptr, s);
    EXPECT_FALSE(messages.messages().empty());
}

}  // namespace
