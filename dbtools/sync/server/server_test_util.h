// A control program for the server mode's tests: a loopback TCP connection (optionally TLS) that
// writes commands whole or a byte at a time and reads responses and events by their code, each
// read bounded in time.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/server/server_protocol.h"
#include "security/tyci_env.h"

namespace servertest {

// Lines that follow a code (responses and events alike).
inline int lines_of(const std::string& code) {
    // The counts must match what the server sends for each code: a count too low leaves a line in
    // the buffer that the next read takes for a head, and one too high swallows the following
    // message.
    static const struct {
        const char* code;
        int lines;
    } kRows[] = {{"ER", 2}, {"WA", 2}, {"MG", 2}, {"PI", 1}, {"PT", 1}, {"TI", 1}, {"SS", 0}, {"SD", 1},
                 {"MC", 2}, {"UC", 0}, {"DC", 2}, {"UT", 0}, {"US", 3}, {"DS", 0}, {"PR", 0}, {"HR", 1},
                 {"CS", 1}, {"AR", 1}, {"SA", 1}, {"ZA", 1}, {"ZZ", 0}, {"ID", 1}};
    for (const auto& r : kRows)
        if (code == r.code) return r.lines;
    // An unknown code yields -1 rather than 0, because 0 is a real count (ZZ has no lines).
    return -1;
}

struct Message {
    std::string code, tag;
    std::vector<std::string> lines;
    std::string text() const {
        std::string s = code + tag;
        for (const std::string& l : lines) s += "|" + l;
        return s;
    }
};

// A free loopback port (bound once and released).
inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname then tells which.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Received bytes pass from fill() into in_, and take() and take_line() cut messages from its
// front. The client has no lock, so two threads must not read through it at once.
class ControlClient {
  public:
    ControlClient() = default;
    ~ControlClient() { close_now(); }

    // Connects to 127.0.0.1:port, retrying for up to 10 s while the channel starts.
    bool connect(uint16_t port) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            // Each attempt gets a new socket, as one whose connect failed cannot portably be used
            // again.
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            ::close(fd_);
            fd_ = -1;
            // With no descriptors, poll is just a 20 ms sleep between attempts.
            poll(nullptr, 0, 20);
        }
        return false;
    }
    // TLS over the connection, trusting the CA file; false when the handshake fails.
    bool start_tls(DBTYCIEnvironment& env, const std::string& ca_file) {
        DBTYCIError error;
        c_encrypt_level level("tls", nullptr);
        stream_.reset(env.CreateStream(nullptr, nullptr, level, &error, nullptr));
        if (!stream_) return false;
        std::string k = "trusted_certificates", v = ca_file;
        // The option record points into k and v, so both strings must outlive the Init call.
        _a_tyci_user_option o{k.data(), v.data(), 0, nullptr};
        if (stream_->Init(TYCI_SIDE_CLIENT, &o) != 0) return false;
        std::string hk = "host", hv = "localhost";
        _a_tyci_user_option h{hk.data(), hv.data(), 0, nullptr};
        // The transport callbacks get the address of fd_, not its value, so this object must stay
        // where it is while conn_ lives.
        conn_.reset(stream_->CreateConn(&kTransport, &h, &fd_, &error));
        return conn_ && conn_->FlushWrites() == 0;
    }
    void send(const std::string& bytes, bool one_at_a_time = false) {
        if (one_at_a_time) {
            for (char c : bytes) raw_send(&c, 1);
        } else {
            raw_send(bytes.data(), bytes.size());
        }
    }
    // One response or event; false when the connection ended or nothing came in time.
    bool read(Message* m, int timeout_ms = 10000) {
        std::string head;
        // The head has a fixed six bytes and no line end: "SDr0010\r\n" splits into code SD, tag
        // r001 and one line, 0. The timeout bounds each wait for bytes, not the whole message.
        if (!take(6, &head, timeout_ms)) return false;
        m->code = head.substr(0, 2);
        m->tag = head.substr(2, 4);
        m->lines.clear();
        const int n = lines_of(m->code);
        if (n < 0) return false;
        for (int i = 0; i < n; ++i) {
            std::string line;
            if (!take_line(&line, timeout_ms)) return false;
            m->lines.push_back(line);
        }
        return true;
    }
    // Reads until a message with this code and tag arrives (the others kept in seen()).
    bool read_until(const std::string& code, const std::string& tag, Message* m, int timeout_ms = 10000) {
        for (;;) {
            if (!read(m, timeout_ms)) return false;
            // The matching message is kept too. Messages passed over are only in seen_, so a later
            // read_until for one of them will not find it.
            seen_.push_back(*m);
            if (m->code == code && m->tag == tag) return true;
        }
    }
    // True when the server closed the connection (within the time).
    bool closed_by_peer(int timeout_ms = 10000) {
        in_.clear();
        while (!ended_ && fill(timeout_ms)) in_.clear();
        // False means the connection merely stayed quiet for the timeout; unread bytes are dropped
        // either way.
        return ended_;
    }
    // Bytes that arrived and were not read yet (after a pause of the given length).
    std::string pending(int wait_ms) {
        while (!ended_ && fill(wait_ms)) {
        }
        // The bytes stay in in_, so a later read() still gets them.
        return in_;
    }
    const std::vector<Message>& seen() const { return seen_; }
    void close_now() {
        // The TLS connection goes before the stream it was made from, and both before the
        // descriptor that its callbacks use.
        conn_.reset();
        stream_.reset();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

  private:
    static int t_recv(void* c, uint8_t* b, size_t n, size_t* got) {
        // An orderly close gives 0, which is passed on as success with no bytes; fill() takes that
        // as the end.
        ssize_t r = ::recv(*static_cast<int*>(c), b, n, 0);
        if (r < 0) return 1;
        *got = static_cast<size_t>(r);
        return 0;
    }
    static int t_send(void* c, const uint8_t* d, size_t n) {
        while (n) {
            // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that would end the test process.
            ssize_t r = ::send(*static_cast<int*>(c), d, n, MSG_NOSIGNAL);
            if (r <= 0) return 1;
            d += r;
            n -= static_cast<size_t>(r);
        }
        return 0;
    }
    static constexpr a_tyci_conn_callbacks kTransport = {t_recv, t_send};

    void raw_send(const char* p, size_t n) {
        if (conn_) {
            conn_->Write(reinterpret_cast<const uint8_t*>(p), n);
            conn_->FlushWrites();
            return;
        }
        while (n) {
            ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (r <= 0) return;
            p += r;
            n -= static_cast<size_t>(r);
        }
    }
    bool fill(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout leaves ended_ unset, which is how callers tell silence from a closed
        // connection.
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char b[4096];
        size_t got = 0;
        if (conn_) {
            if (conn_->Read(reinterpret_cast<uint8_t*>(b), sizeof b, &got) != 0) got = 0;
        } else {
            ssize_t r = ::recv(fd_, b, sizeof b, 0);
            got = r > 0 ? static_cast<size_t>(r) : 0;
        }
        // Zero bytes stand for a close and for a read error alike; both end the connection for
        // good.
        if (got == 0) {
            ended_ = true;
            return false;
        }
        in_.append(b, got);
        return true;
    }
    bool take(size_t n, std::string* out, int timeout_ms) {
        // On failure the bytes gathered so far remain in in_, as nothing is removed until all n
        // are there.
        while (in_.size() < n)
            if (ended_ || !fill(timeout_ms)) return false;
        *out = in_.substr(0, n);
        in_.erase(0, n);
        return true;
    }
    bool take_line(std::string* out, int timeout_ms) {
        for (;;) {
            // The search covers the whole buffer each time, so a line end split between two reads
            // is still found.
            size_t at = in_.find("\r\n");
            if (at != std::string::npos) {
                *out = in_.substr(0, at);
                in_.erase(0, at + 2);
                return true;
            }
            if (ended_ || !fill(timeout_ms)) return false;
        }
    }

    int fd_ = -1;
    std::string in_;
    bool ended_ = false;
    std::vector<Message> seen_;
    std::unique_ptr<DBTYCIStream> stream_;
    std::unique_ptr<DBTYCIStreamConn> conn_;
};

// Command texts.
inline std::string cmd(const char* code, const char* tag, std::initializer_list<std::string> lines = {}) {
    // Code and tag run together and only the lines get a line end: CS, c001 and the lines r001 and
    // 1 become "CSc001r001\r\n1\r\n".
    std::string s = std::string(code) + tag;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}
inline std::string auth(const char* tag, const std::string& user, const std::string& password,
                        const char* use = "0") {
    // User and password travel encoded together as the first line, and the use flag is the second.
    return cmd("AC", tag, {SyncServerEncodeCredentials(user, password), use});
}

}  // namespace servertest
