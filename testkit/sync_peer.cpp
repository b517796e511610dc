#include "testkit/sync_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

namespace testkit::sync {

namespace {

bool wait_for_fd(int fd, short events, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, 50);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

SyncPeer::SyncPeer(std::vector<Answer> script, uint32_t password_key)
    : script_(std::move(script)), key_(password_key) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) == 0 && listen(listener_, 4) == 0) {
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
}

SyncPeer::~SyncPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

std::string SyncPeer::options(const std::string& extra) const {
    std::string text = "host=127.0.0.1;port=" + std::to_string(port_);
    return extra.empty() ? text : text + ";" + extra;
}

bool SyncPeer::wait_for(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return received_.size() >= n; });
}

std::vector<Received> SyncPeer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> SyncPeer::problems() {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

void SyncPeer::run() {
    while (wait_for_fd(listener_, POLLIN, stop_)) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
    }
}

bool SyncPeer::send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (!wait_for_fd(fd, POLLOUT, stop_)) return false;
        ssize_t m = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (m <= 0) return false;
        sent += size_t(m);
    }
    return true;
}

void SyncPeer::complete(int fd, Received* r, bool* close_now) {
    r->fields = decode_command(r->id, r->body, key_, subscriptions_, &r->decoded);
    if (r->id == 2 && r->decoded) subscriptions_ = r->fields[0].number;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(*r);
    }
    changed_.notify_all();
    if (r->id == kCmdAbort) {
        *close_now = true;
        return;
    }
    Answer a;
    if (r->id != kCmdNoop && next_answer_ < script_.size()) a = script_[next_answer_++];
    if (!a.raw.empty()) {
        send_all(fd, a.raw);
    } else {
        uint16_t handle = a.handle < 0 ? r->handle : uint16_t(a.handle);
        send_all(fd, frame_message(handle, a.response_id, a.body, a.per_chunk, a.keepalive));
    }
    if (a.close_after || r->id == kCmdGoodbye) *close_now = true;
}

void SyncPeer::serve(int fd) {
    std::string in;
    std::map<uint16_t, Received> partial;  // commands whose last chunk has not come yet
    std::vector<char> buffer(64 * 1024);
    bool close_now = false;
    while (!close_now && wait_for_fd(fd, POLLIN, stop_)) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        in.append(buffer.data(), size_t(n));
        size_t used = 0;
        Chunk c;
        bool bad = false;
        while (!close_now && decode_chunk(in, &used, &c, &bad)) {
            in.erase(0, used);
            auto it = partial.find(c.handle);
            if (c.flags & 1) {
                if (it != partial.end()) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    problems_.push_back("new command on open handle " + std::to_string(c.handle));
                }
                Received r;
                r.handle = c.handle;
                r.id = c.id;
                it = partial.insert_or_assign(c.handle, r).first;
            } else if (it == partial.end() || c.sequence != it->second.chunk_data.size()) {
                std::lock_guard<std::mutex> lock(mutex_);
                problems_.push_back("chunk " + std::to_string(c.sequence) + " out of order on handle " +
                                    std::to_string(c.handle));
                continue;
            }
            it->second.body += c.data;
            it->second.chunk_data.push_back(c.data.size());
            if (c.flags & 2) {
                Received r = it->second;
                partial.erase(it);
                if (r.id == kCmdNoop)
                    for (auto& p : partial) ++p.second.noops_between;
                complete(fd, &r, &close_now);
            }
        }
        if (bad) {
            std::lock_guard<std::mutex> lock(mutex_);
            problems_.push_back("chunk length shorter than its header");
            break;
        }
    }
}

}  // namespace testkit::sync
