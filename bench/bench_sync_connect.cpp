// Connections to the synchronization server per second: the client's whole round (stream stack
// under its liveness stream, HELLO3 written, SERV_INFO2 read, closed) against the test peer in this
// process, over "tcpip" against a bare TCP connect and close to a listener that only accepts (the
// limit), and over "https" against libcurl posting the same HELLO3 bytes and fetching the answer on
// a new connection. KX_BENCH_TIME=cpu compares CPU time (the peers' threads included).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "bench_tls_world.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/liveness_stream.h"
#include "dbtools/sync/wire/response_reader.h"
#include "streams/factory/css_factory.h"
#include "testkit/http_peer.h"
#include "testkit/sync_peer.h"
#include "utils/config/option_list.h"

namespace {

// Times connection rounds over one shared World that holds the peers, the bare listener and the
// TLS relay. write_hello puts the command's fields in their wire order, between the caller's
// SetCmd and Send; our_round and the World constructor both use it, so libcurl posts the same
// fields the client sends. Each benchmark calls world() ahead of its loop, which keeps the
// building off the clock, and gives up at the first failed round.
bool write_hello(VZProtocolCommand& c) {
    return c.WriteUint64(0x35) && c.WriteUint8(2) && c.WriteUint8(17) && c.WriteUint8(1) && c.WriteUint8(0) &&
           c.WriteUint16(2061) && c.WriteVSmallStr("UTF-8") && c.WriteUint32(0x11) && c.WriteFlags8(1);
}

// Keeps what is written: the HELLO3 bytes libcurl posts.
class CaptureStream : public ClientSyncStream {
  public:
    bool Destroy() override { return true; }
    bool Init(OptionList*) override { return true; }
    bool Fini() override { return true; }
    bool OpenConnection() override { return true; }
    bool CloseConnection() override { return true; }
    // Takes all bytes at once, so the writer never sees a short write, and appends, so a command
    // written in several calls is kept whole.
    int64_t Write(const void* d, size_t n) override {
        bytes.append(static_cast<const char*>(d), n);
        return static_cast<int64_t>(n);
    }
    int64_t WriteImmediate(const void* d, size_t n) override { return Write(d, n); }
    int64_t Read(void*, size_t) override { return -1; }
    int64_t ReadImmediate(void*, size_t) override { return -1; }
    bool Flush(bool) override { return true; }
    bool SetOption(css_internal_stream_id, CSSOption, void*, size_t) override { return false; }
    intptr_t GetProperty(css_internal_stream_id, CSSProperty, void*) override { return 0; }
    bool DoLiveness() override { return true; }
    std::string bytes;
};

// A listener that accepts and closes at once, as fast as the kernel lets it: what a bare TCP
// connect and close costs.
class Acceptor {
  public:
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then
    // reads back. If a step fails, port_ stays 0 and no thread starts.
    Acceptor() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The timeout of 50 ms lets the thread look at stop_ even when nobody connects; a
                // blocking accept alone would keep the destructor waiting in join.
                if (poll(&p, 1, 50) <= 0) continue;
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) close(c);
            }
        });
    }
    // Stop, join, then close: closing first would leave the thread polling a descriptor number
    // that may already belong to something else.
    ~Acceptor() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The peers, the certificates and the TLS relay in front of the HTTP peer, made once before any
// clock runs.
struct World : BenchTlsWorld {
    // The steps depend on each other: the sync peer is made from the setup holding the password
    // key, the HTTP peer is given a pointer to the sync peer, and the relay needs the HTTP peer's
    // port.
    World() {
        sp.password_key = VZ_DEFAULT_PASSWORD_KEY;
        peer = std::make_unique<testkit::sync::SyncPeer>(sp);
        testkit::HttpPeerConfig config;
        config.sync = peer.get();
        config.record = false;
        http = std::make_unique<testkit::HttpPeer>(config);
        relay_to(http->port());
        CaptureStream capture;
        VZPlainStreamAccess access(&capture);
        VZQuietRun quiet;
        VZProtocolCommand c(&access, &quiet, -1, false);
        c.SetCmd(VZCMD_HELLO3);
        if (write_hello(c) && c.Send()) hello = capture.bytes;
    }
    // The relay belongs to the base class and would outlive the members declared here; resetting
    // it first ends it before the HTTP peer it forwards to is destroyed.
    ~World() { relay.reset(); }
    testkit::sync::PeerSetup sp;
    std::unique_ptr<testkit::sync::SyncPeer> peer;
    std::unique_ptr<testkit::HttpPeer> http;
    std::string hello;
    Acceptor acceptor;
};

World& world() {
    static World w;
    return w;
}

// One round of the client: connect, greet, read the answer, close.
bool our_round(CSSFactory& factory, const char* protocol, const std::string& options) {
    CSSCallbacks callbacks;
    CSSError error(&callbacks);
    OptionList* list = CreateOptionList();
    bool ok = list && list->Parse(options.c_str(), true) == 0;
    ClientUserStreamInstance* handle =
        ok ? factory.CreateStream(protocol, &error, list, &callbacks, nullptr) : nullptr;
    ok = handle != nullptr;
    if (ok) {
        LivenessSyncStream stream(handle->top, [] { return uint16_t(120); });
        ok = stream.OpenConnection();
        if (ok) {
            VZQuietRun quiet;
            VZProtocolCommand c(&stream, &quiet, -1, false);
            c.SetCmd(VZCMD_HELLO3);
            ok = write_hello(c) && c.Send() && stream.Flush(false);
            VZResponseReader reader(&stream, &quiet);
            uint32_t id = 0;
            // The round counts only if an answer arrives, carries the SERV_INFO2 id and can be
            // read past to its end.
            ok = ok && reader.ReadResponse(true) && reader.GetResponseId(&id) && id == VZRESP_SERV_INFO2 &&
                 reader.ReadPastResponse();
            // Runs whether or not the exchange worked. DestroyStream below also runs when the
            // connection could not be opened, and the option list is freed last, after the stream
            // made from it.
            stream.CloseConnection();
        }
        factory.DestroyStream(handle);
    }
    if (list) list->Destroy();
    return ok;
}

void Tcpip_ours(benchmark::State& state) {
    world();
    CSSFactory factory;
    CSSRegisterLinkedStreams(&factory);
    const std::string options = "host=127.0.0.1;port=" + std::to_string(world().peer->port()) + ";timeout=30";
    for (auto _ : state)
        if (!our_round(factory, "tcpip", options)) return state.SkipWithError("round failed");
    state.SetItemsProcessed(state.iterations());
}

void Tcpip_ref(benchmark::State& state) {
    world();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(world().acceptor.port());
    for (auto _ : state) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On loopback, connect returns once the kernel has finished the handshake, without waiting
        // for the acceptor's thread to call accept.
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (!ok) return state.SkipWithError("connect failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void Https_ours(benchmark::State& state) {
    world();
    CSSFactory factory;
    CSSRegisterLinkedStreams(&factory);
    factory.SetCryptoEnvironment(world().crypto);
    const std::string options = world().stream_options();
    for (auto _ : state)
        if (!our_round(factory, "https", options)) return state.SkipWithError("round failed");
    state.SetItemsProcessed(state.iterations());
}

// libcurl may deliver an answer in several pieces, so each is appended. Returning fewer bytes than
// were handed over would abort the transfer.
size_t gather(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}

// The same exchange by libcurl: HELLO3 posted, the answer fetched, on a new connection each time.
void Https_ref(benchmark::State& state) {
    world();
    const std::string url = "https://127.0.0.1:" + std::to_string(world().relay->port()) + "/";
    int session = 0;
    for (auto _ : state) {
        // A new handle has no cached connection, so each pass pays for TCP and TLS again. The GET
        // below uses the same handle and can reuse the POST's connection.
        CURL* curl = curl_easy_init();
        std::string got;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, world().certs->ca_file().c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, gather);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
        // Both requests of a pass carry the same id, and the next pass takes a new one: curl1,
        // then curl2.
        const std::string id = "vz-session-id: curl" + std::to_string(++session);
        curl_slist* h = curl_slist_append(nullptr, id.c_str());
        h = curl_slist_append(h, "vz-client-id: bench");
        h = curl_slist_append(h, "Content-Type: application/octet-stream");
        // A name with nothing after the colon removes that header, so libcurl does not send
        // Expect: 100-continue and wait for a reply to it.
        h = curl_slist_append(h, "Expect:");
        curl_slist* post = curl_slist_append(h, "vz-post-bytes: 0");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post);
        // libcurl keeps only the pointer, so the bytes must outlive the transfer, as those in
        // world() do. The size is given because binary data may contain zeros.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, world().hello.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(world().hello.size()));
        bool ok = curl_easy_perform(curl) == CURLE_OK;
        // The list must live until the transfer is over. The handle goes on pointing to it until
        // the GET headers replace it, and no transfer runs in between.
        curl_slist_free_all(post);
        h = curl_slist_append(nullptr, id.c_str());
        h = curl_slist_append(h, "vz-client-id: bench");
        curl_slist* get = curl_slist_append(h, "vz-GET-bytes: 0");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, get);
        // Switches the handle back from POST. got is then emptied, so that the size test sees only
        // the GET's answer.
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        got.clear();
        ok = ok && curl_easy_perform(curl) == CURLE_OK && got.size() > 7;
        curl_slist_free_all(get);
        curl_easy_cleanup(curl);
        if (!ok) return state.SkipWithError("exchange failed");
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// UseRealTime lets wall time decide how often a round is repeated, so waiting for the peers'
// threads counts. MinTime(1) asks for at least one second of rounds.
BENCHMARK(Tcpip_ours)
    ->Name("sync_connect_tcpip/ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK(Tcpip_ref)
    ->Name("sync_connect_tcpip/ref")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK(Https_ours)
    ->Name("sync_connect_https/ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK(Https_ref)
    ->Name("sync_connect_https/ref")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1);
