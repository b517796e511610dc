#include "dbtools/agent/send_users.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The send timing of the three frequencies: when a user is due and when its period has passed.
TEST(SendLogic, TimingRules) {
    auto n = [](int64_t v) { return std::make_unique<int64_t>(v); };
    struct Case {
        const char* what;
        a_send_timing got;
        a_send_timing want;
    };
    auto periodic = [&](uint32_t count, int64_t p, std::unique_ptr<int64_t> r, std::unique_ptr<int64_t> s) {
        return SendLogic::calcPeriodicLogic(count, p, r.get(), s.get());
    };
    auto daily = [&](int64_t t, std::unique_ptr<int64_t> tod, int64_t now, std::unique_ptr<int64_t> since,
                     std::unique_ptr<int64_t> days) {
        return SendLogic::calcDailySendLogic(t, tod.get(), now, since.get(), days.get());
    };
    Case cases[] = {
        {"always", SendLogic::calcAlwaysLogic(), {1, 1, 1}},
        {"never sent", periodic(0, 600, nullptr, nullptr), {300, 1, 1}},
        {"period not passed", periodic(3, 600, nullptr, n(599)), {300, 0, 0}},
        {"period passed", periodic(3, 600, nullptr, n(600)), {300, 1, 1}},
        {"15 unanswered, waits 27000", periodic(15, 3600, nullptr, n(26999)), {1800, 0, 1}},
        {"15 unanswered, 27000 passed", periodic(15, 3600, nullptr, n(27000)), {1800, 1, 1}},
        {"30 unanswered, a day at most", periodic(30, 3600, nullptr, n(86399)), {1800, 0, 1}},
        {"30 unanswered, a day passed", periodic(30, 3600, nullptr, n(86400)), {1800, 1, 1}},
        {"answered: no back-off", periodic(30, 3600, n(100), n(3600)), {1800, 1, 1}},
        {"slow answer: waits for it", periodic(3, 600, n(900), n(800)), {300, 0, 1}},
        {"slow answer: passed", periodic(3, 600, n(900), n(900)), {300, 1, 1}},
        {"daily, two days ago, within the hour",
         daily(3600, n(100), 5000, n(2 * 86400), n(2)),
         {43200, 1, 1}},
        {"daily, two days ago, hours later", daily(3600, n(100), 7300, n(2 * 86400), n(2)), {43200, 1, 0}},
        {"daily, sent today before the time", daily(3600, n(1000), 5000, n(4000), n(0)), {43200, 0, 1}},
        {"daily, sent today after the time", daily(3600, n(4000), 5000, n(1000), n(0)), {43200, 0, 0}},
        {"daily, yesterday after the time", daily(3600, n(4000), 3700, n(86000), n(1)), {43200, 0, 0}},
        {"daily, never sent", daily(3600, nullptr, 3700, nullptr, nullptr), {43200, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got.timeout, c.want.timeout);
        EXPECT_EQ(c.got.send_now, c.want.send_now);
        EXPECT_EQ(c.got.period_passed, c.want.period_passed);
    }
}

a_user_row row(uint32_t send_count, uint64_t log_sent, uint64_t log_received, uint64_t confirm_received) {
    a_user_row r;
    r.user_id = 3;
    strcpy(r.user_name, "field");
    strcpy(r.type_name, "file");
    strcpy(r.address, "field");
    r.send_count = send_count;
    r.log_sent = log_sent;
    r.confirm_sent = log_sent;
    r.log_received = log_received;
    r.confirm_received = confirm_received;
    r.resend_count = 7;
    return r;
}

// Each header names the previous end offset, the confirmation and a serial that counts messages
// ending at one offset; a message that ends a transaction starts the count again. A message that
// only confirms takes no serial: the next one carries the same.
TEST(SendUser, HeadersFollowTheMessagesSent) {
    SendUser u(row(4, 0x100, 0x80, 0x40), true);
    struct Step {
        unsigned type;
        uint64_t last;
        bool ended;
        uint64_t prev, confirm;
        unsigned serial;
        bool only = false;
    } steps[] = {
        {2, 0x100, false, 0x100, 0x80, 0, true},  // a confirmation
        {2, 0x100, false, 0x100, 0x80, 0},        // continues at the same offset
        {2, 0x100, false, 0x100, 0x80, 1},       {2, 0x100, false, 0x100, 0x80, 2, true},
        {2, 0x100, false, 0x100, 0x80, 2, true}, {1, 0x180, true, 0x100, 0x80, 2},
        {2, 0x180, false, 0x180, 0x80, 0},       {2, 0x200, false, 0x180, 0x80, 1},
        {2, 0x200, false, 0x200, 0x80, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.serial);
        a_msg_header h;
        char text[50];
        u.fillMsgHeaderBeforeSend(10, s.type, &s.last, &h, text, sizeof text);
        EXPECT_EQ(h.prev, s.prev);
        EXPECT_EQ(h.confirm, s.confirm);
        EXPECT_EQ(h.serial, s.serial);
        EXPECT_EQ(h.resend, 7u);
        EXPECT_EQ(h.last, s.last);
        u.msgWasSent(nullptr, s.type, &s.last, s.ended, s.only);
    }
    // A user that was never sent anything names no previous offset and needs a commit.
    SendUser fresh(row(0, 0x100, 0, kNoOffset), false);
    a_msg_header h;
    uint64_t last = 0x100;
    fresh.fillMsgHeaderBeforeSend(10, 1, &last, &h, nullptr, 0);
    EXPECT_EQ(h.prev, 0u);
    EXPECT_TRUE(fresh.isCommitNeeded());
    // Without a confirmation on record it asks for a resend.
    EXPECT_TRUE(fresh.isResendRequestNeeded());
    // A confirmation sent first changes neither the previous offset nor the serial.
    fresh.msgWasSent(nullptr, 2, &last, false, true);
    fresh.fillMsgHeaderBeforeSend(10, 1, &last, &h, nullptr, 0);
    EXPECT_EQ(h.prev, 0u);
    EXPECT_EQ(h.serial, 0u);
}

// A received position seen in the log raises what the next header confirms, but only for what
// this site has been sent up to the scan.
TEST(SendUser, ReceivedPositions) {
    struct Case {
        uint64_t log_sent, current, received;
        uint64_t confirm;
        bool needed;
    } cases[] = {
        {0x100, 0x200, 0x90, 0x90, true},   // newer: taken
        {0x100, 0x200, 0x30, 0x40, false},  // older than confirmed: nothing
        {0x300, 0x200, 0x90, 0x90, true},   // sent beyond the scan: the confirmation still moves
        {0, 0x200, 0x90, 0x90, true},       // never sent: the received offset is not taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        SendUser u(row(4, c.log_sent, 0x40, 0x40), false);
        u.setLogReceived(&c.current, &c.received);
        a_msg_header h;
        uint64_t last = 0x400;
        u.fillMsgHeaderBeforeSend(10, 1, &last, &h, nullptr, 0);
        EXPECT_EQ(h.confirm, c.confirm);
        EXPECT_EQ(u.isConfirmationNeeded(true), c.needed);
    }
}

}  // namespace
