// The "tls" stack against OpenSSL's own client, both talking to the same in-process TLS server
// (which offers one cipher suite, so both use it) in front of a loopback echo peer: bulk (4 MiB
// sent and read back in 64 KiB pieces per iteration, on a kept connection) and handshakes (a new
// connection, one byte each way, closed, per iteration). Both clients check the chain and the
// server's address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench_ratio.h"
#include "bench_tls_world.h"
#include "security/tyci_env.h"
#include "streams/factory/css_factory.h"
#include "testkit/loopback_peer.h"
#include "utils/config/option_list.h"

namespace {

// Compares two client classes with the same exchange(up, down, n) call through two templates, so
// each pair of benchmarks runs the same loop and differs only in the client its lambda makes.
// bulk() makes one client ahead of its loop; handshakes() makes and destroys one in each round.
// Both clients connect to the relay of the single world(), which therefore has to exist first.
// Neither constructor reports failure: a client that could not connect shows it by returning false
// from exchange().
constexpr size_t kBulk = 4u << 20;
constexpr size_t kPiece = 64u << 10;
const char* const kSuite = "TLS_AES_128_GCM_SHA256";

// A linear congruential generator with a fixed seed, so every run sends the same bytes. The
// uint32_t product wraps by design, and the top byte is taken because the low bits of such a
// generator repeat quickly. The first step from 77 gives 3366307586, whose top byte is 200.
std::string data(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 77;
    for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return s;
}

// The provider, the certificates and the server in front of an echo peer.
struct World : BenchTlsWorld {
    // The base class has made the identity and the echo member is already listening when this body
    // runs, so its port is known.
    World() { relay_to(echo.port(), kSuite); }
    // The base destructor resets the relay too, but it runs after echo is destroyed, which would
    // be too late for a relay that forwards to it.
    ~World() { relay.reset(); }
    testkit::LoopbackPeer echo{testkit::LoopbackPeer::echo};
};

World& world() {
    static World w;
    return w;
}

class OurStack {
  public:
    explicit OurStack(CSSFactory& factory) : factory_(factory) {
        options_ = CreateOptionList();
        const std::string text = world().stream_options();
        if (options_->Parse(text.c_str(), true) == 0)
            handle_ = factory_.CreateStream("tls", &error_, options_, &callbacks_, nullptr);
        if (handle_ && !handle_->top->OpenConnection()) handle_ = nullptr;
    }
    ~OurStack() {
        // Closed before it is destroyed, and the options go last because the stream was created
        // from them.
        if (handle_) handle_->top->CloseConnection();
        factory_.DestroyStream(handle_);
        options_->Destroy();
    }
    // A null handle_, left by a failed parse, creation or open, makes this return false. The flush
    // has to come before the read: the peer can only echo what has been sent.
    bool exchange(const char* up, char* down, size_t n) {
        ClientSyncStream* s = handle_ ? handle_->top : nullptr;
        return s && s->Write(up, n) == static_cast<int64_t>(n) && s->Flush(false) &&
               s->Read(down, n) == static_cast<int64_t>(n);
    }

  private:
    CSSFactory& factory_;
    // Declared ahead of error_, which is constructed with its address.
    CSSCallbacks callbacks_;
    CSSError error_{&callbacks_};
    OptionList* options_ = nullptr;
    ClientUserStreamInstance* handle_ = nullptr;
};

class RefClient {
  public:
    // An early return leaves ssl_ null and ok_ false, so exchange() fails and the destructor
    // closes only the socket.
    explicit RefClient(SSL_CTX* ctx) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(world().relay->port());
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        ssl_ = SSL_new(ctx);
        // SSL_VERIFY_PEER on the context checks the chain alone; this ties the certificate to the
        // address, and must be set before SSL_connect.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~RefClient() {
        if (ssl_) {
            // The closing alert is sent only after a completed handshake, and while the socket is
            // open. SSL_set_fd leaves the descriptor with the caller, hence the separate close().
            if (ok_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool exchange(const char* up, char* down, size_t n) {
        size_t done = 0;
        if (!ok_ || SSL_write_ex(ssl_, up, n, &done) != 1 || done != n) return false;
        // One read returns at most one TLS record, 16 KiB of data, so a 64 KiB piece takes at
        // least four passes.
        for (size_t got = 0; got < n; got += done)
            if (SSL_read_ex(ssl_, down + got, n - got, &done) != 1) return false;
        return true;
    }

  private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

// Shared by all reference clients, so the CA file is loaded once. No session is handed from one
// SSL to the next, so each connection makes a full handshake.
SSL_CTX* ref_context() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_file(c, world().certs->ca_file().c_str());
        return c;
    }();
    return ctx;
}

CSSFactory& our_factory() {
    // Never deleted, so its end does not depend on the order in which statics are destroyed at
    // exit.
    static CSSFactory* f = [] {
        auto* factory = new CSSFactory;
        CSSRegisterLinkedStreams(factory);
        factory->SetCryptoEnvironment(world().crypto);
        return factory;
    }();
    return *f;
}

template <typename Client, typename Make>
void bulk(benchmark::State& state, Make make) {
    world();
    const std::string up = data(kBulk);
    std::string down(kPiece, '\0');
    std::unique_ptr<Client> client = make();
    for (auto _ : state)
        for (size_t at = 0; at < kBulk; at += kPiece)
            if (!client->exchange(up.data() + at, &down[0], kPiece))
                return state.SkipWithError("exchange failed");
    // Each byte travels up and back: 64 exchanges of 64 KiB count as 8 MiB per iteration.
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kBulk));
}

template <typename Client, typename Make>
void handshakes(benchmark::State& state, Make make) {
    world();
    char down = 0;
    for (auto _ : state) {
        // Scoped to the loop body, so closing the connection is timed as well.
        std::unique_ptr<Client> client = make();
        if (!client->exchange("h", &down, 1)) return state.SkipWithError("handshake failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void Bulk_ours(benchmark::State& state) {
    bulk<OurStack>(state, [] { return std::make_unique<OurStack>(our_factory()); });
}
void Bulk_ref(benchmark::State& state) {
    bulk<RefClient>(state, [] { return std::make_unique<RefClient>(ref_context()); });
}
void Handshakes_ours(benchmark::State& state) {
    handshakes<OurStack>(state, [] { return std::make_unique<OurStack>(our_factory()); });
}
void Handshakes_ref(benchmark::State& state) {
    handshakes<RefClient>(state, [] { return std::make_unique<RefClient>(ref_context()); });
}

}  // namespace

// Wall time is used because a client spends part of each exchange waiting on its socket, which CPU
// time leaves out.
BENCHMARK(Bulk_ours)->Name("tls_bulk/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(Bulk_ref)->Name("tls_bulk/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(Handshakes_ours)
    ->Name("tls_handshakes/ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK(Handshakes_ref)
    ->Name("tls_handshakes/ref")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1);
