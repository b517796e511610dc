/*
 * Drives MsgFail through scripted passes, with the sleep replaced so that no test waits. The
 * helper run feeds each Pass to one new MsgFail, in the order attempt marks, failure marks,
 * PauseCheck, and gathers results, sleeps and captured messages in an Outcome for the table to
 * compare. The other two tests call MsgFail directly for what Outcome does not hold, such as the
 * countdowns and the pause count.
 */
#include "dbtools/agent/msg_fail.h"

#include <gtest/gtest.h>

#include <vector>

#include "testkit/msg_capture.h"

namespace {

// set_sleep takes a plain function pointer, which can carry no state, so the sleeps are recorded
// in a global that run empties before each case.
std::vector<uint32_t> g_slept;
void fake_sleep(uint32_t s) {
    g_slept.push_back(s);
}

// One pass of the loop: which sides ran, how each ended.
struct Pass {
    bool send, receive;
    bool send_link_fail, receive_link_fail;  // the layer marked a link failure
    bool other_failure;                      // the pass failed for another reason
};

struct Outcome {
    std::vector<int> results;
    std::vector<uint32_t> slept;
    size_t messages;  // pauses reported
    bool gave_up;     // the end of the retries reported
};

Outcome run(uint32_t retries, uint32_t delay, const std::vector<Pass>& passes) {
    testkit::MessageCapture cap;
    MsgFail f(testkit::MessageCapture::callback());
    f.set_sleep(fake_sleep);
    g_slept.clear();
    f.SetRetries(retries);
    f.SetDelay(delay);
    Outcome r;
    for (const Pass& p : passes) {
        uint32_t send_cd = 0, recv_cd = 0;
        bool failed = p.other_failure;
        if (p.send) f.SendAttempted();
        if (p.receive) f.ReceiveAttempted();
        if (p.send_link_fail) f.SetMSGLinkFail(MsgFail::kSend);
        if (p.receive_link_fail) f.SetMSGLinkFail(MsgFail::kReceive);
        failed = failed || p.send_link_fail || p.receive_link_fail;
        // The result passed is 0 for a failure of either kind; only the marks set above let
        // PauseCheck tell a link failure from another.
        int go = f.PauseCheck(failed ? 0 : 1, &send_cd, &recv_cd);
        r.results.push_back(go);
        // A 0 ends the agent's loop, so passes scripted after it are not played: the first case
        // lists three and yields two results.
        if (go == 0) break;
    }
    r.slept = g_slept;
    r.messages = 0;
    r.gave_up = false;
    for (const auto& m : cap.messages()) {
        r.messages += m.id == kMsgAgentLinkPause;
        r.gave_up = r.gave_up || m.id == kMsgAgentLinkGaveUp;
    }
    return r;
}

TEST(MsgFail, PassesDecideAsThePolicySays) {
    const Pass ok{true, true, false, false, false};
    const Pass send_link{true, true, true, false, false};
    const Pass recv_link{true, true, false, true, false};
    const Pass other{true, true, false, false, true};
    struct Case {
        const char* name;
        uint32_t retries, delay;
        std::vector<Pass> passes;
        std::vector<int> results;
        std::vector<uint32_t> slept;
    } cases[] = {
        {"no retries: the first failure stops", 0, 60, {ok, send_link, ok}, {1, 0}, {}},
        {"three pauses then the end",
         3,
         60,
         {send_link, recv_link, send_link, send_link},
         {1, 1, 1, 0},
         {60, 60, 60}},
        {"successes do not give pauses back",
         2,
         5,
         {send_link, ok, ok, recv_link, send_link},
         {1, 1, 1, 1, 0},
         {5, 5}},
        {"another failure stops despite retries", 3, 60, {ok, other}, {1, 0}, {}},
        {"a link failure on a side not attempted is no reason",
         3,
         60,
         {{false, true, true, false, false}},
         {0},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run(c.retries, c.delay, c.passes);
        EXPECT_EQ(r.results, c.results);
        EXPECT_EQ(r.slept, c.slept);
        // Each pause is reported once before its sleep, so the two counts must agree.
        EXPECT_EQ(r.messages, c.slept.size());
        // Retries spent end the run with a message of their own; other stops have theirs elsewhere.
        EXPECT_EQ(r.gave_up, c.retries > 0 && c.slept.size() == c.retries);
    }
}

TEST(MsgFail, LimitsKeepTheLargestAndCountdownsStopAtZero) {
    MsgFail f(nullptr);
    f.set_sleep(fake_sleep);
    f.SetRetries(2);
    f.SetRetries(1);
    f.SetDelay(60);
    f.SetDelay(10);
    uint32_t send_cd = 40, recv_cd = 100;
    f.ReceiveAttempted();
    f.SetMSGLinkFail(MsgFail::kReceive);
    EXPECT_EQ(f.PauseCheck(0, &send_cd, &recv_cd), 1);
    // The delay stayed 60 because 10 is smaller: 40 stops at 0 and 100 drops to 40.
    EXPECT_EQ(send_cd, 0u);
    EXPECT_EQ(recv_cd, 40u);
    // The poll failed after a link failure was marked: that side failed by the link.
    f.SendAttempted();
    // Kind 0 names no side, so the failure becomes due only when DBPutFailed charges it to the
    // send side.
    f.SetMSGLinkFail(0);
    f.DBPutFailed();
    EXPECT_EQ(f.PauseCheck(0, &send_cd, &recv_cd), 1);
    EXPECT_EQ(f.pauses(), 2u);
    f.SendAttempted();
    f.SetMSGLinkFail(MsgFail::kSend);
    EXPECT_EQ(f.PauseCheck(0, &send_cd, &recv_cd), 0);  // the second retry was the last
}

TEST(MsgFail, StopAfterAnEarlierLinkFailureResets) {
    MsgFail f(nullptr);
    f.set_sleep(fake_sleep);
    f.SetRetries(1);
    f.SendAttempted();
    f.SetMSGLinkFail(MsgFail::kSend);
    EXPECT_EQ(f.PauseCheck(0, nullptr, nullptr), 1);
    EXPECT_EQ(f.pauses(), 1u);
    f.SendAttempted();
    EXPECT_EQ(f.PauseCheck(0, nullptr, nullptr), 0);  // not a link failure
    // The pass before left send_failed_before_ set, so PauseCheck calls Reset instead of next_pass
    // and the pause count falls from 1 to 0.
    EXPECT_EQ(f.pauses(), 0u);                        // the send side had failed before
}

}  // namespace
