// The TLS layer as a client opens it: the factory's "tls" stack (the TLS layer over the crypto
// provider the factory loads and starts through the environment), with the transport below it
// replaced by an in-memory peer. The peer is a server-side TLS connection of the same provider
// (as server mode opens one), run in the same thread whenever the client waits for bytes: it
// answers the client's handshake, writes the input's payload, and closes with TLS's close. Its
// bytes reach the client edited by the input (bytes changed, inserted, removed, the stream cut)
// and in pieces of the input's size.
// Checks: every read ends (no hang: a peer that can make no progress closes the transport); what
// the client reads is the payload's beginning, byte for byte, never more; a read that gives
// nothing has an error recorded; when no edit touched the bytes, the whole payload is read and then
// the close.
//
// Input: a byte (the piece size, 0: whole), 2 bytes of payload length, the payload, then edits of
// 4 bytes each: a 2-byte offset into the peer's byte stream, an operation (0 change the byte by
// xor, 1 insert a byte before it, 2 remove it, 3 cut the stream there) and a value.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_accept.h"
#include "fuzz_tls.h"
#include "security/encrypt_level.h"
#include "security/tyci_objects.h"
#include "streams/css_stream.h"
#include "streams/factory/css_factory.h"
#include "utils/config/option_list.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Run {
    std::string payload;
    fuzztls::Editor editor;
    size_t piece = SIZE_MAX;

    DBTYCIStreamConn* conn = nullptr;
    std::string to_peer;  // what the client wrote
    size_t peer_read = 0;
    std::string to_client;  // what the peer wrote, edited
    size_t client_read = 0;
    bool written = false;
    bool done = false;
};
Run* g_run = nullptr;

// The peer's transport: the client's bytes, "not yet" when there are none.
int peer_recv(void* context, uint8_t* buffer, size_t size, size_t* got) {
    Run* r = static_cast<Run*>(context);
    *got = std::min(size, r->to_peer.size() - r->peer_read);
    if (*got == 0) return 2;
    std::memcpy(buffer, r->to_peer.data() + r->peer_read, *got);
    r->peer_read += *got;
    return 0;
}

int peer_send(void* context, const uint8_t* data, size_t length) {
    Run* r = static_cast<Run*>(context);
    r->editor.feed(data, length, &r->to_client);
    return 0;
}

const a_tyci_conn_callbacks kPeerTransport = {peer_recv, peer_send};

DBTYCIStream& server_stream() {
    static DBTYCIStream* stream = [] {
        DBTYCIError error;
        c_encrypt_level level("tls", nullptr);
        DBTYCIStream* s = fuzztls::environment().CreateStream(nullptr, nullptr, level, &error, nullptr);
        if (!s) fail("no server stream");
        std::string key = "identity", value = fuzztls::server_identity();
        _a_tyci_user_option option{key.data(), value.data(), 0, nullptr};
        if (s->Init(TYCI_SIDE_SERVER, &option) != 0) fail("the server stream does not start");
        return s;
    }();
    return *stream;
}

// One step of the peer: the handshake as far as the client's bytes go, then the payload and the
// close. A step that neither takes nor gives a byte ends the peer.
void pump(Run* r) {
    const size_t took = r->peer_read, gave = r->editor.written();
    if (!r->written && r->conn) {
        if (r->conn->Write(reinterpret_cast<const uint8_t*>(r->payload.data()), r->payload.size()) == 0) {
            r->written = true;
            delete r->conn;  // TLS's close goes out
            r->conn = nullptr;
            r->done = true;
        }
    }
    if (r->peer_read == took && r->editor.written() == gave) r->done = true;
    if (r->editor.cut()) r->done = true;
}

// The transport under the client's TLS layer: the peer above, in place of TCP/IP.
class PeerStream : public ClientSyncStreamBase {
  public:
    PeerStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks, UTLog* log)
        : ClientSyncStreamBase(lower, error, callbacks, log) {}
    bool Init(OptionList* options) override {
        const char* host = nullptr;
        uint32_t port = 0;
        getValue(options, &host, "host");
        getValue(options, &port, "port", false);
        return true;
    }
    bool Fini() override { return true; }
    bool OpenConnection() override { return true; }
    bool CloseConnection() override { return true; }
    int64_t WriteImmediate(const void* data, size_t length) override {
        g_run->to_peer.append(static_cast<const char*>(data), length);
        return static_cast<int64_t>(length);
    }
    int64_t ReadImmediate(void* buffer, size_t length) override {
        Run* r = g_run;
        while (r->client_read == r->to_client.size() && !r->done) pump(r);
        const size_t n = std::min({length, r->piece, r->to_client.size() - r->client_read});
        std::memcpy(buffer, r->to_client.data() + r->client_read, n);
        r->client_read += n;
        return static_cast<int64_t>(n);
    }
    bool Flush(bool) override { return true; }
    bool SetOption(css_internal_stream_id, CSSOption, void*, size_t) override { return true; }
    intptr_t GetProperty(css_internal_stream_id, CSSProperty, void*) override { return 0; }
    bool DoLiveness() override { return true; }
};

ClientSyncStream* create_peer_stream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                     UTLog* log) {
    return css_new<PeerStream>(callbacks, lower, error, callbacks, log);
}

CSSFactory& factory() {
    static CSSFactory* f = [] {
        auto* made = new CSSFactory();
        CSSRegisterLinkedStreams(made);
        made->SetInternalStreamCreateFunc(CSS_STREAM_TCPIP, create_peer_stream);
        made->SetCryptoEnvironment(&fuzztls::environment());
        return made;
    }();
    return *f;
}

void converse(Run* r) {
    DBTYCIError error;
    r->conn = server_stream().CreateConn(&kPeerTransport, nullptr, r, &error);
    if (!r->conn) fail("no peer connection");

    CSSCallbacks callbacks;
    CSSError css_error(&callbacks);
    OptionList* options = CreateOptionList();
    const std::string text = "host=localhost;port=1;trusted_certificates=" + fuzztls::authority().ca_file();
    if (options->Parse(text.c_str(), true) != 0) fail("options");
    ClientUserStreamInstance* stack = factory().CreateStream("tls", &css_error, options, &callbacks, nullptr);
    if (!stack) fail("no tls stack");
    ClientSyncStream* tls = stack->top;
    if (!tls->OpenConnection()) fail("the connection does not open");
    fuzzaccept::take();

    // Read in the piece sizes until the close or a failure.
    std::string got;
    for (;;) {
        char buffer[4096];
        const size_t ask = std::min(sizeof buffer, r->piece);
        const int64_t n = tls->ReadImmediate(buffer, ask);
        if (n < 0 || n > static_cast<int64_t>(ask)) {
            if (n < -1 || n > static_cast<int64_t>(ask)) fail("a read answers more than asked");
            if (!css_error.pending() || css_error.code() == 0) fail("a failed read without an error");
            break;
        }
        if (n == 0) {
            if (!css_error.pending()) fail("a read of nothing without a reason");
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
        if (got.size() > r->payload.size() || got.compare(0, got.size(), r->payload, 0, got.size()) != 0)
            fail("the client read what the peer never wrote");
    }
    if (!r->editor.edited() && (got != r->payload || !r->written))
        fail("an unedited conversation lost payload");
    tls->CloseConnection();
    factory().DestroyStream(stack);
    options->Destroy();
    delete r->conn;
    r->conn = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    server_stream();
    factory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Run run;
    run.piece = data[0] ? data[0] : SIZE_MAX;
    const size_t length = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    run.payload.assign(reinterpret_cast<const char*>(data) + 3, length);
    run.editor.parse(data + 3 + length, size - 3 - length);
    g_run = &run;
    converse(&run);
    g_run = nullptr;
    return 0;
}
