/*
 * Runs a small TCP server on the loopback address: the constructors bind and listen, then start a
 * thread that accepts clients and treats each as the mode says. Clients are served one after
 * another, so while an echo or scripted connection is open the next waits in the listen queue. The
 * destructor sets a stop flag that the thread looks at between polls of 50 ms. The free functions
 * at the end give scripts reads and sends that heed such a flag.
 */
#include "testkit/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace testkit {

namespace {

// Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
// back. On failure it returns -1 and leaves the caller's port as it was.
int bound_socket(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A hangup or socket error also counts as readable, because poll reports it, so the recv that
// follows tells the caller. An interrupted poll is repeated; a stop already set wins over waiting
// data.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 50);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

LoopbackPeer::LoopbackPeer(Mode mode) : mode_(mode) {
    listener_ = bound_socket(&port_);
    // If bind or listen fails no thread starts, which is why the destructor tests joinable.
    if (listener_ >= 0 && listen(listener_, 8) == 0) thread_ = std::thread([this] { run(); });
}

LoopbackPeer::LoopbackPeer(Script script) : mode_(scripted), script_(std::move(script)) {
    listener_ = bound_socket(&port_);
    if (listener_ >= 0 && listen(listener_, 8) == 0) thread_ = std::thread([this] { run(); });
}

LoopbackPeer::~LoopbackPeer() {
    stop_ = true;
    // The thread polls the listener, so it must end before that descriptor is closed and its
    // number can be reused.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

std::string LoopbackPeer::options(const std::string& extra) const {
    std::string text = "host=127.0.0.1;port=" + std::to_string(port_);
    return extra.empty() ? text : text + ";" + extra;
}

void LoopbackPeer::run() {
    std::vector<int> held;
    while (wait_readable(listener_, stop_)) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        if (mode_ == closing) {
            close(fd);
            continue;
        }
        if (mode_ == scripted) {
            script_(fd, stop_);
            close(fd);
            continue;
        }
        if (mode_ == silent) {
            held.push_back(fd);
            continue;
        }
        std::vector<char> buffer(64 * 1024);
        while (wait_readable(fd, stop_)) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            ssize_t sent = 0;
            // send may take less than asked: with 1000 bytes received and 600 sent, the next round
            // sends 400 from offset 600.
            while (sent < n) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 50) <= 0) {
                    if (stop_.load()) break;
                    continue;
                }
                ssize_t m = send(fd, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) break;
                sent += m;
            }
        }
        close(fd);
    }
    for (int fd : held) close(fd);
}

std::string read_request_head(int fd, const std::atomic<bool>& stop) {
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        // Reading one byte at a time leaves whatever follows the blank line in the socket for the
        // script.
        if (!wait_readable(fd, stop) || recv(fd, &c, 1, 0) != 1) return "";
        head += c;
    }
    return head;
}

bool send_text(int fd, const std::string& text, const std::atomic<bool>& stop) {
    size_t sent = 0;
    while (sent < text.size()) {
        if (stop.load()) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t m = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (m <= 0) return false;
        sent += static_cast<size_t>(m);
    }
    return true;
}

uint16_t closed_loopback_port() {
    uint16_t port = 0;
    int fd = bound_socket(&port);
    if (fd >= 0) close(fd);  // bound, never listening: connects are refused
    return port;
}

}  // namespace testkit
