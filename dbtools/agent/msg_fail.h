// Decides after each pass of the agent's loop whether a failed pass was a link failure worth a
// pause and a retry, or the end. The message layer marks link failures from the threads that use
// it, the loop marks the sides it attempted; PauseCheck runs on the loop thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "kxtool.h"

enum : unsigned {
    kMsgAgentLinkPause = 25815,   // (u) seconds
    kMsgAgentLinkGaveUp = 25816,  // (u) pauses made
};

class MsgFail {
  public:
    enum { kReceive = 1, kSend = 2 };
    explicit MsgFail(a_message_callback cb) : cb_(cb) {}

    // Several links: the largest value of any applies.
    void SetRetries(uint32_t n);
    void SetDelay(uint32_t seconds);
    void SetMSGLinkFail(int kind);
    void DBPutFailed();
    void DBGetFailed();
    void SendAttempted() { send_attempted_ = 1; }
    void ReceiveAttempted() { receive_attempted_ = 1; }
    // Clears everything but the limits.
    void Reset();
    // Non-zero to go on, 0 to stop the agent.
    int PauseCheck(int result, uint32_t* send_countdown, uint32_t* receive_countdown);

    uint32_t pauses() const { return pauses_; }
    uint32_t max_retries() const { return max_retries_; }
    // Tests replace the sleep.
    void set_sleep(void (*sleep_seconds)(uint32_t)) { sleep_ = sleep_seconds; }

  private:
    void next_pass();

    uint32_t max_retries_ = 0;
    uint32_t delay_ = 0;
    uint32_t pauses_ = 0;
    std::atomic<uint32_t> send_attempted_{0}, receive_attempted_{0};
    std::atomic<uint32_t> send_failed_{0}, receive_failed_{0};
    std::atomic<uint32_t> send_failed_before_{0}, receive_failed_before_{0};
    std::atomic<uint32_t> link_failed_{0};
    a_message_callback cb_;
    void (*sleep_)(uint32_t) = nullptr;
};
