// The test peer's side of a client's connection in this process, as a fuzzclient::Server: what it
// answers is recorded (a run's answers, replayed later), and what the client sent is the peer's
// own record (SyncPeer::received).
#pragma once
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_client_run.h"
#include "testkit/sync_peer.h"

namespace fuzzclient {

class PeerServer : public Server {
  public:
    explicit PeerServer(testkit::sync::SyncPeer* peer) : conversation_(peer) {}
    void take(const void* bytes, size_t n) override {
        pending_ += conversation_.take(std::string(static_cast<const char*>(bytes), n));
    }
    size_t give(void* buffer, size_t n) override {
        if (at_ == pending_.size()) pending_ += conversation_.due();
        const size_t k = std::min(n, pending_.size() - at_);
        std::memcpy(buffer, pending_.data() + at_, k);
        recorded.append(pending_, at_, k);
        at_ += k;
        return k;
    }
    // The conversation is over, or a download was cut: the client reads the end of the stream.
    bool done() override {
        return at_ == pending_.size() &&
               (conversation_.cut() || (conversation_.ended() && !conversation_.waiting()));
    }
    std::string recorded;

  private:
    testkit::sync::Conversation conversation_;
    std::string pending_;
    size_t at_ = 0;
};

}  // namespace fuzzclient
