// A loopback peer for the sending benchmarks: accepts connections on 127.0.0.1 one after the
// other and drops what they send, in a thread of its own. sink() is the process's one.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Accepts connections one after the other and drops what they send.
class Sink {
  public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    void run() {
        std::vector<char> buffer(1 << 20);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            while (::recv(c, buffer.data(), buffer.size(), 0) > 0) {
            }
            ::close(c);
        }
    }
    int fd_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline Sink& sink() {
    static Sink s;
    return s;
}

// A raw socket connected to the sink (no delay, as the streams set it); -1 on failure.
inline int sink_connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sink().port());
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Options of a "tcpip" stack to the sink (testkit::StreamStack makes and opens it).
inline std::string sink_options() {
    return "host=127.0.0.1;port=" + std::to_string(sink().port());
}
