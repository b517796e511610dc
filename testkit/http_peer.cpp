/*
 * Two small loopback servers for tests, each running one thread that accepts a connection,
 * finishes with it and then takes the next. HttpPeer parses a request, checks its credentials,
 * stores or hands out bytes, and frames the reply; with a synchronization peer configured the
 * bytes pass through a Conversation instead. ConnectProxy reads one request per connection, then
 * copies bytes both ways between client and target. Counters are atomic and the recorded data is
 * guarded by a mutex, so a test can read both while the thread runs. Setting stop_ ends the waits,
 * after which the destructor joins the thread.
 */
#include "testkit/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testkit/sync_peer.h"

namespace testkit {
namespace {

// Limit for one wait for request bytes, and for the time a proxied connection may stay idle.
constexpr int kWaitMs = 5000;

// The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
// back. Clients can connect as soon as listen succeeds, even before the thread accepts.
int listen_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to the limit in short steps, so that a stop is seen soon.
bool readable(int fd, const std::atomic<bool>& stop, int limit_ms = kWaitMs) {
    // Time is counted in steps of 50 ms, not by a clock. The accept loops pass 1 << 30, about
    // twelve days, which in practice means until stop is set. A closed connection also counts as
    // readable; the recv that follows reports it.
    for (int waited = 0; waited < limit_ms && !stop.load(); waited += 50) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 50);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

// send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return, where SIGPIPE would end the test program.
bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Changes ASCII letters by hand, so the result does not depend on the C locale, which tests may
// switch.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Two lower-case digits per byte, high half first: 0xAF gives "af". A 16-byte MD5 digest
    // becomes 32 characters.
    for (unsigned i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string base64(const std::string& text) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL.
    // Five bytes need 4 * ((5 + 2) / 3) + 1 = 9; it returns 8, and the resize drops the NUL.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Reads one request (headers and body) from fd into r; pending keeps bytes past it.
bool read_request(int fd, std::string& pending, HttpSeenRequest& r, const std::atomic<bool>& stop) {
    size_t end;
    char buffer[16384];
    // pending may already hold a whole request from an earlier recv, and then nothing is awaited.
    // Reading gives up on a stop, a timeout, a closed connection, or more than 1 MiB without the
    // blank line that ends the headers.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > (1u << 20) || !readable(fd, stop)) return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and the last space: in "GET /x HTTP/1.1" they are at 3 and
    // 6, which gives "/x". A line with no space or just one is rejected.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // head was cut before its final line break, so the last header ends at head.size(). Without
    // headers the loop below does not run.
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        size_t e = head.find("\r\n", at);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(at, e - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            r.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        at = e + 2;
    }
    // The body's size is taken from Content-Length alone; without that header the body is empty.
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (pending.size() < length) {
        if (!readable(fd, stop)) return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
    r.body = pending.substr(0, length);
    // What remains in pending belongs to the next request, or to the tunnel in the proxy's case.
    pending.erase(0, length);
    return true;
}

}  // namespace

// Starts at the space after the scheme, so a value without a space gives an empty map. From
// 'Digest username="a,b", nc=00000001' come username "a,b" and nc "00000001": a quoted value runs
// to its closing quote, a bare one to the next comma.
std::map<std::string, std::string> auth_fields(const std::string& value) {
    std::map<std::string, std::string> out;
    size_t i = value.find(' ');
    while (i != std::string::npos && i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == ',')) ++i;
        size_t eq = value.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = lower(trim(value.substr(i, eq - i)));
        size_t v = eq + 1;
        std::string val;
        if (v < value.size() && value[v] == '"') {
            size_t close_quote = value.find('"', v + 1);
            // An unclosed quote ends the parsing; the pairs found so far are still returned.
            if (close_quote == std::string::npos) break;
            val = value.substr(v + 1, close_quote - v - 1);
            i = close_quote + 1;
        } else {
            size_t comma = value.find(',', v);
            val = trim(value.substr(v, comma == std::string::npos ? std::string::npos : comma - v));
            // After the last bare value this is npos, which ends the outer loop.
            i = comma;
        }
        out[name] = val;
    }
    return out;
}

std::string digest_response(const std::string& user, const std::string& realm, const std::string& password,
                            const std::string& algorithm, const std::string& nonce, const std::string& nc,
                            const std::string& cnonce, const std::string& method, const std::string& uri) {
    std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    // The session variant mixes both nonces into the first hash; any other algorithm name is
    // treated as plain MD5.
    if (lower(algorithm) == "md5-sess") ha1 = md5_hex(ha1 + ":" + nonce + ":" + cnonce);
    // authorised() passes the request's method to check a client and an empty one to build the
    // server's own proof, which then hashes ":" + uri here.
    std::string ha2 = md5_hex(method + ":" + uri);
    return md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

HttpPeer::HttpPeer(HttpPeerConfig config) : config_(std::move(config)) {
    // The port is known before the thread starts, so a test can read port() right after
    // construction. If listening fails, port() stays 0 and no thread is started.
    listener_ = listen_loopback(&port_);
    if (listener_ >= 0) thread_ = std::thread([this] { run(); });
}

HttpPeer::~HttpPeer() {
    // The thread polls listener_, so it has to be joined before the descriptor is closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

void HttpPeer::sync_upload(const std::string& session, const std::string& bytes) {
    // One conversation exists at a time: a new session id drops the old one together with its
    // answers. talk_ and answers_ are used on the server thread alone and need no lock.
    if (!talk_ || session != talk_session_) {
        talk_ = std::make_unique<sync::Conversation>(config_.sync);
        talk_session_ = session;
        answers_.clear();
    }
    answers_ += talk_->take(bytes);
}

// offset counts from the start of the session's answers. They are kept after being sent, so
// repeating a GET with the same offset can get the same bytes again. An unknown session gets an
// empty body.
std::string HttpPeer::sync_download(const std::string& session, uint64_t offset) {
    if (!talk_ || session != talk_session_) return "";
    // Waits only when the client has already had everything up to offset. Each round collects what
    // the conversation has due, then sleeps 10 ms; it stops early once the conversation has ended
    // with nothing waiting.
    for (int waited = 0; offset >= answers_.size() && waited < config_.answer_wait_ms && !stop_.load();
         waited += 10) {
        answers_ += talk_->due();
        if (offset < answers_.size() || (talk_->ended() && !talk_->waiting())) break;
        usleep(10000);
    }
    return offset < answers_.size() ? answers_.substr(offset, config_.reply_piece) : "";
}

std::string HttpPeer::upload() const {
    // The server thread may be appending, so the copy is made under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return upload_;
}

std::vector<HttpSeenRequest> HttpPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void HttpPeer::run() {
    // Connections are served one after the other; further clients wait in the listen queue.
    // pending lives as long as its connection, so bytes read beyond one request begin the next.
    while (readable(listener_, stop_, 1 << 30)) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        std::string pending;
        while (!stop_.load() && serve(fd, pending)) {
        }
        close(fd);
    }
}

// info is written only when a digest is accepted and auth_info is on; otherwise the caller's
// string stays as it was.
bool HttpPeer::authorised(const HttpSeenRequest& r, std::string* info) {
    if (config_.auth.empty()) return true;
    auto it = r.headers.find("authorization");
    if (it == r.headers.end()) return false;
    if (config_.auth == "basic")
        return it->second == "Basic " + base64(config_.user + ":" + config_.password);
    if (it->second.compare(0, 7, "Digest ") != 0) return false;
    auto f = auth_fields(it->second);
    // An absolute-form target (through a proxy) names the same resource as its path, which is
    // what the client's digest names.
    std::string path = r.target;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    // Looking up a missing field gives an empty string, so a header without qop, nc or cnonce
    // fails here. nc is checked for its length; its value matters only as input to the digest.
    if (f["username"] != config_.user || f["realm"] != config_.realm || f["nonce"] != nonce_ ||
        f["uri"] != path || f["qop"] != "auth" || f["nc"].size() != 8 || f["cnonce"].empty())
        return false;
    std::string expected = digest_response(config_.user, config_.realm, config_.password, config_.algorithm,
                                           nonce_, f["nc"], f["cnonce"], r.method, f["uri"]);
    if (f["response"] != expected) return false;
    if (config_.auth_info) {
        // The same digest with an empty method shows the client that the server knows the password
        // too.
        std::string rsp = digest_response(config_.user, config_.realm, config_.password, config_.algorithm,
                                          nonce_, f["nc"], f["cnonce"], "", f["uri"]);
        *info = "Authentication-Info: qop=auth, rspauth=\"" + rsp + "\", cnonce=\"" + f["cnonce"] +
                "\", nc=" + f["nc"] + "\r\n";
    }
    return true;
}

bool HttpPeer::send_reply(int fd, const std::string& text) {
    // 401 replies are counted as well, which matters when choosing a number for cuts. A cut longer
    // than the reply sends it whole but still ends the connection.
    int number = ++replies_;
    auto cut = config_.cuts.find(number);
    if (cut != config_.cuts.end()) {
        send_all(fd, text.data(), std::min(cut->second, text.size()));
        return false;
    }
    return send_all(fd, text.data(), text.size());
}

// Handles one request from reading to reply. The result tells run() whether to read another from
// the same connection; it is false after a failed read, a cut or failed send, or when either side
// asked to close.
bool HttpPeer::serve(int fd, std::string& pending) {
    HttpSeenRequest r;
    if (!read_request(fd, pending, r, stop_)) return false;
    std::string session = r.headers.count("vz-session-id") ? r.headers["vz-session-id"]
                                                           : r.headers["vz-session-id-from-client"];
    bool keep = config_.keep_alive && lower(r.headers["vz-connection"]) != "close" &&
                lower(r.headers["connection"]) != "close";
    std::string common;
    if (config_.session_echo) common += "vz-session-id: " + session + "\r\n";
    common += "vz-response-no: " + r.headers["vz-request-no"] + "\r\n";
    if (!keep) common += "Connection: close\r\n";
    // Recorded before the credentials are checked, so refused requests are listed too. The lookups
    // above add empty entries for absent names, so a recorded request can show an empty
    // "vz-request-no" that the client did not send.
    if (config_.record) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(r);
    }
    std::string info;
    if (!authorised(r, &info)) {
        ++auth_failures_;
        std::string challenge = config_.auth == "basic"
                                    ? "Basic realm=\"" + config_.realm + "\""
                                    : "Digest realm=\"" + config_.realm +
                                          "\", qop=\"auth\", algorithm=" + config_.algorithm + ", nonce=\"" +
                                          nonce_ + "\", opaque=\"0a1b\"";
        std::string text = "HTTP/1.1 401 Unauthorized\r\n" + common + "WWW-Authenticate: " + challenge +
                           "\r\nContent-Length: 5\r\n\r\ndenied";
        text.pop_back();  // "denie": five bytes, as announced
        // The connection stays open if keep allows it, so the client can repeat the request with
        // credentials on it.
        return send_reply(fd, text) && keep;
    }
    std::string extra = info;
    if (!config_.set_cookie.empty()) {
        bool sent;
        {
            // Requests refused above do not get this far, so the cookie goes out with the first
            // authorised reply.
            std::lock_guard<std::mutex> lock(mutex_);
            sent = cookie_sent_;
            cookie_sent_ = true;
        }
        if (!sent) {
            extra += "Set-Cookie: " + config_.set_cookie + "\r\n";
        } else {
            // Attributes are not sent back by clients, so of "id=7; Path=/" only "id=7" is looked
            // for. A missing cookie is counted, but the request is still answered.
            std::string first = config_.set_cookie.substr(0, config_.set_cookie.find(';'));
            if (r.headers["cookie"].find(first) == std::string::npos) ++cookie_misses_;
        }
    }
    std::string body;
    if (r.method == "POST") {
        // A probe asks how much has arrived. Its body is ignored and the upload stays unchanged;
        // with 3000 bytes held and a probe_bias of 500 the answer is 3500.
        if (r.headers.count("vz-request-post-bytes")) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (config_.answer_probe)
                extra += "vz-POST-bytes: " + std::to_string(upload_size_ + config_.probe_bias) + "\r\n";
        } else {
            uint64_t offset =
                std::stoull(r.headers.count("vz-post-bytes") ? r.headers["vz-post-bytes"] : "0");
            // An empty POST leaves fresh empty but still reaches sync_upload(), so it can open the
            // conversation of a new session.
            if (r.body.empty()) ++keepalives_;
            std::string fresh;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Must run before sync_upload() stores the new session id, or the new session's
                // offsets would be compared with the old session's count.
                if (config_.sync && session != talk_session_) upload_size_ = 0;
                // A resent piece overlaps what arrived: only the new tail counts.
                if (offset <= upload_size_ && offset + r.body.size() > upload_size_) {
                    // With 100 bytes held, a 50-byte piece at offset 80 gives its last 30 bytes
                    // and the count becomes 130. A piece that ends at or before 100 adds nothing,
                    // and one that starts after 100 would leave a gap and is not stored.
                    fresh = r.body.substr(size_t(upload_size_ - offset));
                    if (config_.record) upload_ += fresh;
                    upload_size_ = offset + r.body.size();
                }
            }
            if (config_.sync) sync_upload(session, fresh);
        }
    } else if (r.method == "GET") {
        // A missing header means offset 0. In download mode an offset at or past the end gets a
        // 200 with an empty body, as does a method other than POST and GET.
        uint64_t offset = std::stoull(r.headers.count("vz-get-bytes") ? r.headers["vz-get-bytes"] : "0");
        if (config_.sync)
            body = sync_download(session, offset);
        else if (offset < config_.download.size())
            body = config_.download.substr(offset, config_.reply_piece);
    }
    std::string text = "HTTP/1.1 200 OK\r\n" + common + extra;
    if (config_.chunked) {
        text += "Transfer-Encoding: chunked\r\n\r\n";
        char size[32];
        // A body of 2500 bytes with chunk_size 1000 goes out as chunks headed 3E8, 3E8 and 1F4,
        // sizes in hexadecimal, then the closing 0 chunk. chunk_size must be above 0 for the loop
        // to advance.
        for (size_t at = 0; at < body.size(); at += config_.chunk_size) {
            size_t n = std::min(config_.chunk_size, body.size() - at);
            snprintf(size, sizeof size, "%zX\r\n", n);
            text += size + body.substr(at, n) + "\r\n";
        }
        text += "0\r\n\r\n";
    } else {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return send_reply(fd, text) && keep;
}

ConnectProxy::ConnectProxy(ProxyAuth auth) : auth_(std::move(auth)) {
    listener_ = listen_loopback(&port_);
    if (listener_ >= 0) thread_ = std::thread([this] { run(); });
}

ConnectProxy::~ConnectProxy() {
    // The relay loop in run() checks stop_ as well, so the join does not have to wait for an open
    // tunnel to finish.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

std::vector<std::string> ConnectProxy::request_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool ConnectProxy::authorised(const HttpSeenRequest& r) const {
    if (auth_.scheme.empty()) return true;
    auto it = r.headers.find("proxy-authorization");
    if (it == r.headers.end()) return false;
    if (auth_.scheme == "basic") return it->second == "Basic " + base64(auth_.user + ":" + auth_.password);
    if (it->second.compare(0, 7, "Digest ") != 0) return false;
    auto f = auth_fields(it->second);
    // The digest names the tunnel's host:port, or the path of a forwarded request.
    std::string uri = r.target;
    size_t scheme = uri.find("://");
    if (scheme != std::string::npos) {
        size_t slash = uri.find('/', scheme + 3);
        uri = slash == std::string::npos ? "/" : uri.substr(slash);
    }
    if (f["username"] != auth_.user || f["realm"] != auth_.realm || f["nonce"] != nonce_ || f["uri"] != uri ||
        f["qop"] != "auth" || f["nc"].size() != 8 || f["cnonce"].empty())
        return false;
    // The algorithm is fixed to MD5, matching the challenge that run() sends.
    return f["response"] == digest_response(auth_.user, auth_.realm, auth_.password, "MD5", nonce_, f["nc"],
                                            f["cnonce"], r.method, f["uri"]);
}

void ConnectProxy::run() {
    // One client is handled from request to the end of its relay before the next is accepted. Only
    // the first request on a connection is parsed and checked; what follows is passed on as raw
    // bytes.
    while (readable(listener_, stop_, 1 << 30)) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string pending;
        HttpSeenRequest r;
        if (!read_request(client, pending, r, stop_)) {
            ++unreadable_;
            close(client);
            continue;
        }
        {
            // Noted before the credentials are checked, so a client that is challenged and comes
            // back appears twice.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(r.method + " " + r.target);
        }
        if (!authorised(r)) {
            ++challenges_;
            std::string challenge = auth_.scheme == "basic"
                                        ? "Basic realm=\"" + auth_.realm + "\""
                                        : "Digest realm=\"" + auth_.realm +
                                              "\", qop=\"auth\", algorithm=MD5, nonce=\"" + nonce_ + "\"";
            std::string no =
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(client, no.data(), no.size());
            close(client);
            // A challenged client has to open a new connection for its second try, as the reply's
            // "Connection: close" tells it.
            continue;
        }
        // CONNECT names host:port; a forwarded request names http://host:port/path.
        bool tunnel = r.method == "CONNECT";
        std::string authority = r.target;
        if (!tunnel) {
            authority = authority.compare(0, 7, "http://") == 0 ? authority.substr(7) : std::string();
            authority = authority.substr(0, authority.find('/'));
        }
        size_t colon = authority.rfind(':');
        std::string host = authority.substr(0, colon);
        int target = -1;
        // Loopback only: any other host is refused.
        if (colon != std::string::npos && (host == "127.0.0.1" || host == "localhost"))
            target = connect_loopback(static_cast<uint16_t>(std::stoul(authority.substr(colon + 1))));
        // Covers both a host or form that is not accepted and a loopback port where the connection
        // failed.
        if (target < 0) {
            std::string no = "HTTP/1.1 405 Not Allowed\r\nContent-Length: 0\r\n\r\n";
            send_all(client, no.data(), no.size());
            close(client);
            continue;
        }
        if (tunnel) {
            std::string yes = "HTTP/1.1 200 Connection established\r\n\r\n";
            send_all(client, yes.data(), yes.size());
        } else {
            // The request goes on without the proxy's own credentials.
            std::string head = r.method + " " + r.target + " HTTP/1.1\r\n";
            // Headers go out in the map's order with lower-case names, which is equivalent because
            // HTTP header names ignore case.
            for (const auto& [name, value] : r.headers)
                if (name != "proxy-authorization") head += name + ": " + value + "\r\n";
            head += "\r\n" + r.body;
            send_all(target, head.data(), head.size());
        }
        // Bytes the client sent right behind its request were already read from the socket, so
        // they must be passed on here or the target would miss them.
        if (!pending.empty()) send_all(target, pending.data(), pending.size());
        char buffer[16384];
        // 5000 / 50 gives 100 empty polls in a row, about five seconds, before a silent connection
        // is dropped; traffic in either direction starts the count again.
        for (int idle = 0; idle < kWaitMs / 50 && !stop_.load();) {
            pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
            int rc = poll(p, 2, 50);
            if (rc == 0) {
                ++idle;
                continue;
            }
            if (rc < 0) break;
            idle = 0;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                // A hangup or error is also followed by recv, which first delivers remaining data
                // and later returns 0 or less.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
                // p[1 - i] is the opposite end. When one side closes or cannot be written to, both
                // connections are closed.
                if (n <= 0 || !send_all(p[1 - i].fd, buffer, static_cast<size_t>(n))) done = true;
            }
            if (done) break;
        }
        close(target);
        close(client);
    }
}

}  // namespace testkit
