/*
 * Flags collected during a pass say which sides ran and which failed by the link; PauseCheck
 * weighs them, sleeps when a retry is due, and hands over to next_pass. That step saves an
 * attempted side's outcome and empties the flags for the next pass. The pause count survives
 * successful passes; only Reset zeroes it.
 */
#include "dbtools/agent/msg_fail.h"

#include <unistd.h>

#include "frame/messages.h"

void MsgFail::SetRetries(uint32_t n) {
    if (n > max_retries_) max_retries_ = n;
}

void MsgFail::SetDelay(uint32_t seconds) {
    if (seconds > delay_) delay_ = seconds;
}

void MsgFail::SetMSGLinkFail(int kind) {
    link_failed_ = 1;
    if (kind == kSend) send_failed_ = 1;
    if (kind == kReceive) receive_failed_ = 1;
}

// A failed put counts against the send side only when a link failure was already marked in this
// pass; alone it is no reason to retry.
void MsgFail::DBPutFailed() {
    if (link_failed_) send_failed_ = 1;
}

void MsgFail::DBGetFailed() {
    if (link_failed_) receive_failed_ = 1;
}

void MsgFail::Reset() {
    pauses_ = 0;
    send_attempted_ = receive_attempted_ = 0;
    send_failed_ = receive_failed_ = 0;
    send_failed_before_ = receive_failed_before_ = 0;
    link_failed_ = 0;
}

void MsgFail::next_pass() {
    if (send_attempted_) send_failed_before_ = send_failed_.load();
    if (receive_attempted_) receive_failed_before_ = receive_failed_.load();
    send_failed_ = receive_failed_ = 0;
    send_attempted_ = receive_attempted_ = 0;
    link_failed_ = 0;
}

int MsgFail::PauseCheck(int result, uint32_t* send_countdown, uint32_t* receive_countdown) {
    if (max_retries_ == 0) return result;
    if (result != 0 && !link_failed_) {
        next_pass();
        return result;
    }
    const bool due = (receive_attempted_ && receive_failed_) || (send_attempted_ && send_failed_);
    if (!due) {
        // Not a link failure: the agent stops.
        if ((receive_attempted_ && receive_failed_before_) || (send_attempted_ && send_failed_before_))
            Reset();
        else
            next_pass();
        return 0;
    }
    int go_on = 0;
    if (pauses_ < max_retries_) {
        MessageByID(cb_, kMsgAgentLinkPause, delay_);
        if (sleep_ != nullptr)
            sleep_(delay_);
        else
            sleep(delay_);
        ++pauses_;
        // The time slept is taken off both countdowns: with a delay of 60, 40 becomes 0 and 100
        // becomes 40.
        for (uint32_t* c : {send_countdown, receive_countdown})
            if (c != nullptr) *c = *c > delay_ ? *c - delay_ : 0;
        go_on = 1;
    } else {
        // The retries are spent: the run ends as a failure, whatever this pass gave.
        MessageByID(cb_, kMsgAgentLinkGaveUp, pauses_);
    }
    next_pass();
    return go_on;
}
