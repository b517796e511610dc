// Loopback peers for network tests, each on 127.0.0.1 and a port of the system's choosing,
// served by one thread that stops when the object goes (every wait is bounded).
// - echo: sends back what it receives until the client closes;
// - silent: accepts and holds the connection without reading or writing;
// - closing: accepts and closes at once.
// closed_loopback_port() gives a port where nothing listens.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testkit {

class LoopbackPeer {
  public:
    enum Mode { echo, silent, closing };
    explicit LoopbackPeer(Mode mode);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t port() const { return port_; }
    // "host=127.0.0.1;port=<port>" plus extra options.
    std::string options(const std::string& extra = "") const;
    int accepted() const { return accepted_.load(); }

  private:
    void run();

    Mode mode_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

uint16_t closed_loopback_port();

}  // namespace testkit
