// Loopback peers for network tests, each on 127.0.0.1 and a port of the system's choosing,
// served by one thread that stops when the object goes (every wait is bounded).
// - echo: sends back what it receives until the client closes;
// - silent: accepts and holds the connection without reading or writing;
// - closing: accepts and closes at once;
// - scripted: hands each connection to a routine of the test (the peer closes it afterwards).
// closed_loopback_port() gives a port where nothing listens.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace testkit {

class LoopbackPeer {
  public:
    enum Mode { echo, silent, closing, scripted };
    // A scripted peer's routine: the connection, and the flag that ends the test.
    using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit LoopbackPeer(Mode mode);
    explicit LoopbackPeer(Script script);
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
    Script script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

uint16_t closed_loopback_port();

// For scripts: reads up to the blank line ending a request head ("" when the client went or
// stop was set); sends all of text (false when the client went or stop was set).
std::string read_request_head(int fd, const std::atomic<bool>& stop);
bool send_text(int fd, const std::string& text, const std::atomic<bool>& stop);

}  // namespace testkit
