// A synchronization server over HTTP on loopback, written from the protocol, and a CONNECT
// proxy. One thread each, every wait bounded; both stop when the object goes.
// The server keeps the upload (POST bodies placed at their "vz-post-bytes" offset, so a resent
// piece lands once), hands out `download` from the offset a GET names in "vz-GET-bytes", echoes
// the session id and request number, and answers a resumption probe with "vz-POST-bytes".
// Digest is checked with MD5 from libcrypto, independent of the library's own.
// With a synchronization peer given, it is that peer's HTTP front: each session's upload goes to
// a conversation of the peer as it arrives, and GETs hand out the peer's answers (a GET with none
// ready yet waits, bounded, for them). Empty POSTs, the stream's keep-alives, are counted.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

namespace sync {
class SyncPeer;
class Conversation;
}  // namespace sync

struct HttpPeerConfig {
    std::string download;
    bool chunked = false;
    size_t chunk_size = 1000;
    size_t reply_piece = 1u << 20;  // most download bytes one GET reply carries
    bool keep_alive = true;
    // Authentication: none, "basic" or "digest" (qop auth, algorithm MD5 or MD5-sess).
    std::string auth, user, password, realm = "sync", algorithm = "MD5";
    bool auth_info = true;   // Digest replies carry Authentication-Info
    std::string set_cookie;  // sent with the first reply; later requests must send it back
    // Cuts: the reply with this number (counting every reply, from 1) stops after that many bytes
    // and the connection closes. Several may be given.
    std::map<int, size_t> cuts;
    bool session_echo = true;
    bool answer_probe = true;        // a resumption probe gets "vz-POST-bytes"
    uint64_t probe_bias = 0;         // added to that count (a server that claims more than it has)
    bool record = true;              // keep the upload's bytes and every request (benchmarks only count)
    sync::SyncPeer* sync = nullptr;  // answers come from this peer instead of `download`
    int answer_wait_ms = 10000;      // longest a GET waits for the peer's answers
};

struct HttpSeenRequest {
    std::string method, target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class HttpPeer {
  public:
    explicit HttpPeer(HttpPeerConfig config);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    uint16_t port() const { return port_; }
    std::string upload() const;
    std::vector<HttpSeenRequest> requests() const;
    int connections() const { return connections_.load(); }
    int replies() const { return replies_.load(); }
    int auth_failures() const { return auth_failures_.load(); }
    int cookie_misses() const { return cookie_misses_.load(); }
    int keepalives() const { return keepalives_.load(); }

  private:
    void run();
    // false: the connection ends.
    bool serve(int fd, std::string& pending);
    bool authorised(const HttpSeenRequest& r, std::string* info);
    bool send_reply(int fd, const std::string& text);
    // The peer's side of a POST's new bytes, and the bytes a GET from offset gets.
    void sync_upload(const std::string& session, const std::string& bytes);
    std::string sync_download(const std::string& session, uint64_t offset);

    HttpPeerConfig config_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, replies_{0}, auth_failures_{0}, cookie_misses_{0}, keepalives_{0};
    mutable std::mutex mutex_;
    std::unique_ptr<sync::Conversation> talk_;
    std::string talk_session_, answers_;
    std::string upload_;
    uint64_t upload_size_ = 0;
    std::vector<HttpSeenRequest> seen_;
    std::string nonce_ = "6f2c1e0a9b8d7c6e5f4a3b2c1d0e9f8a";
    bool cookie_sent_ = false;
    std::thread thread_;
};

// A proxy on loopback: tunnels CONNECT requests to a loopback port and forwards plain requests
// (absolute-form targets naming a loopback host) to their server, relaying the answers. With
// credentials configured it asks for them (407, Basic or Digest) before either; any other request
// is refused with 405.
struct ProxyAuth {
    std::string scheme;  // "", "basic" or "digest"
    std::string user, password, realm = "proxy";
};

class ConnectProxy {
  public:
    explicit ConnectProxy(ProxyAuth auth = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    uint16_t port() const { return port_; }
    std::vector<std::string> request_lines() const;
    int challenges() const { return challenges_.load(); }  // 407 answers sent
    int unreadable() const { return unreadable_.load(); }  // connections that sent no request

  private:
    void run();
    bool authorised(const HttpSeenRequest& r) const;
    ProxyAuth auth_;
    std::string nonce_ = "0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a";
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> challenges_{0}, unreadable_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// Digest response of RFC 2617 with qop "auth" (MD5 or MD5-sess), from libcrypto's MD5.
std::string digest_response(const std::string& user, const std::string& realm, const std::string& password,
                            const std::string& algorithm, const std::string& nonce, const std::string& nc,
                            const std::string& cnonce, const std::string& method, const std::string& uri);
// Name=value pairs of an authentication header, names lower-cased, quotes removed.
std::map<std::string, std::string> auth_fields(const std::string& value);

}  // namespace testkit
