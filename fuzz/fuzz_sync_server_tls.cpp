// Server mode with remote control, whose channel speaks TLS only: the client's entry point in server
// mode (the server's identity in KX_SYNC_SERVER_IDENTITY) over the stand-in database of
// fuzz_client_db.h, its remote user served by the test peer. A control program connects over TLS
// (the provider's client connection), says hello, and sends the input's commands in TLS records of
// the input's size; the bytes of its TLS stream reach the channel edited by the input (bytes
// changed, inserted, removed, the stream cut). The channel's reader takes them through its TLS
// receive path, its requests run and their events come back through the event writer over TLS
// (read until nothing more comes and the requests it accepted ended). The control program then
// ends its sending side; a second control connection, unedited, logs in and asks for the shutdown
// after the queue is empty. Where an edit reached the handshake, a channel silent for a second is
// told that nothing more comes (it may wait for the rest of a record the edit lengthened).
// Checks: the run ends and every wait is bounded (a channel that neither answers nor closes
// aborts); what the control program decrypts is whole responses and events, a request accepted
// only after an accepted login; with nothing edited, the handshake succeeds and the hello is
// answered first; an edited connection never keeps the channel from serving the next one.
//
// Input: a byte (the bytes per record: 1 + byte up to 127, else 512 * (byte - 127)), 2 bytes of
// command length, the commands, then edits of 4 bytes each (fuzz_tls.h: a 2-byte offset into the
// TLS stream, the operation, a value).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/server/server_comm.h"
#include "dbtools/sync/server/server_test_util.h"
#include "fuzz_accept.h"
#include "fuzz_client_db.h"
#include "fuzz_server_site.h"
#include "fuzz_tls.h"
#include "security/encrypt_level.h"
#include "security/tyci_objects.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "%s %s\n", what, detail.c_str());
    std::abort();
}

// The client database of the other targets, its remote user served by the peer.
const fuzzclient::Site& site() {
    static const fuzzclient::Site s = [] {
        std::vector<std::string> statements = fuzzserver::peer_site_statements();
        statements.push_back("COMMIT");
        fuzzclient::Site made = fuzzclient::make_site(statements);
        fuzzclient::remove_at_exit(made.dir);
        return made;
    }();
    return s;
}

short keep_text(const char* text) {
    if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "%s\n", text ? text : "");
    return 1;
}
unsigned short keep_going(unsigned) {
    poll(nullptr, 0, 1);
    return 1;
}

DBTYCIStream& client_stream() {
    static DBTYCIStream* stream = [] {
        DBTYCIError error;
        c_encrypt_level level("tls", nullptr);
        DBTYCIStream* s = fuzztls::environment().CreateStream(nullptr, nullptr, level, &error, nullptr);
        if (!s) fail("no client stream");
        std::string key = "trusted_certificates", value = fuzztls::authority().ca_file();
        _a_tyci_user_option option{key.data(), value.data(), 0, nullptr};
        if (s->Init(TYCI_SIDE_CLIENT, &option) != 0) fail("the client stream does not start");
        return s;
    }();
    return *stream;
}

// A control program over TLS whose sent bytes go through the editor. Its waits are bounded: a
// read that finds nothing in the time asked answers "not yet".
class Control {
  public:
    Control(uint16_t port, const std::atomic<bool>& run_ended) {
        for (int tries = 0; tries < 2000 && !run_ended.load() && fd_ < 0; ++tries) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) std::abort();
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                close(fd_);
                fd_ = -1;
                poll(nullptr, 0, 5);
            }
        }
    }
    ~Control() {
        conn_.reset();
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    fuzztls::Editor& editor() { return editor_; }

    // The handshake; false when it failed. When an edit reached the handshake's bytes, a channel
    // that says nothing for a second may be waiting for bytes that never come: it is told that
    // nothing more does. Otherwise the channel answers however long it takes (it may be slow to
    // take the connection), within a minute.
    bool handshake() {
        std::string key = "host", value = "localhost";
        _a_tyci_user_option host{key.data(), value.data(), 0, nullptr};
        DBTYCIError error;
        conn_.reset(client_stream().CreateConn(&kTransport, &host, this, &error));
        if (!conn_) fail("no client connection");
        handshaking_ = true;
        for (;;) {
            waited_ = false;
            wait_ms_ = 60000;
            const bool done = conn_->FlushWrites() == 0;
            if (done || !waited_) {
                handshaking_ = false;
                return done;
            }
            if (shut_ || !editor_.edited()) fail("the channel neither answered nor closed in the handshake");
            end_sending();
        }
    }
    // Sends in records of the size given; false when the channel took no more.
    bool send(const std::string& text, size_t record) {
        for (size_t at = 0; at < text.size(); at += record) {
            const size_t n = std::min(record, text.size() - at);
            if (conn_->Write(reinterpret_cast<const uint8_t*>(text.data() + at), n) != 0) return false;
        }
        return true;
    }
    // Reads until nothing comes for the time given, or while a request it had accepted has not
    // ended, up to the time given in all (0: until the channel closes, which it must within a
    // minute).
    void read(int quiet_ms, int requests_ms = 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(requests_ms);
        for (;;) {
            uint8_t block[4096];
            size_t got = 0;
            waited_ = false;
            wait_ms_ = quiet_ms ? quiet_ms : 60000;
            const int r = conn_->Read(block, sizeof block, &got);
            if (r == 0 && got > 0) {
                said_.append(reinterpret_cast<const char*>(block), got);
                continue;
            }
            if (waited_) {
                if (!quiet_ms) fail("the channel neither answered nor closed");
                if (running() && std::chrono::steady_clock::now() < until) continue;
                return;
            }
            return;  // closed or failed
        }
    }
    void end_sending() {
        if (!shut_) shutdown(fd_, SHUT_WR);
        shut_ = true;
    }
    const std::string& said() const { return said_; }
    bool reset() const { return reset_; }

  private:
    // Requests accepted on the connection ("SA" with no reason) that sent no end event yet.
    bool running() const {
        int accepted = 0;
        for (size_t at = 0; at + 6 <= said_.size();) {
            const std::string code = said_.substr(at, 2);
            at += 6;
            const int lines = servertest::lines_of(code);
            if (lines < 0) return false;
            for (int i = 0; i < lines; ++i) {
                const size_t end = said_.find("\r\n", at);
                if (end == std::string::npos) return accepted > 0;
                if (i == 0 && code == "SA" && end == at) ++accepted;
                at = end + 2;
            }
            if (code == "SD") --accepted;
        }
        return accepted > 0;
    }

    static int t_recv(void* context, uint8_t* buffer, size_t size, size_t* got) {
        auto* c = static_cast<Control*>(context);
        pollfd p{c->fd_, POLLIN, 0};
        int ready;
        // Whether an edit reached the handshake is known once its bytes went out.
        const int wait_ms = c->handshaking_ && !c->shut_ && c->editor_.edited() ? 1000 : c->wait_ms_;
        do ready = poll(&p, 1, wait_ms);
        while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            c->waited_ = true;
            return 2;
        }
        ssize_t n;
        do n = recv(c->fd_, buffer, size, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            c->reset_ = errno == ECONNRESET;
            return 1;
        }
        *got = static_cast<size_t>(n);
        return 0;
    }
    static int t_send(void* context, const uint8_t* data, size_t length) {
        auto* c = static_cast<Control*>(context);
        std::string edited;
        c->editor_.feed(data, length, &edited);
        for (size_t at = 0; at < edited.size();) {
            const ssize_t n = ::send(c->fd_, edited.data() + at, edited.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 1;
            at += static_cast<size_t>(n);
        }
        if (c->editor_.cut()) c->end_sending();
        return 0;
    }
    static constexpr a_tyci_conn_callbacks kTransport = {t_recv, t_send};

    int fd_ = -1;
    fuzztls::Editor editor_;
    std::unique_ptr<DBTYCIStreamConn> conn_;
    std::string said_;
    int wait_ms_ = 1000;
    bool waited_ = false, shut_ = false, reset_ = false, handshaking_ = false;
};

const std::string kHello = servertest::cmd("HE", "h000", {"2"});

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzserver::use_built_resources();
    fuzzclient::start();
    site();
    setenv("KX_SYNC_SERVER_IDENTITY", fuzztls::server_identity().c_str(), 1);
    client_stream();
    SyncServerComm::SetAuthBackoffBaseMs(0);
    // A record left unfinished by an edit ends its connection soon.
    SyncServerComm::SetPeerLimitMs(300);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Records of up to 128 bytes, or of 512 bytes and more (beyond the reader's buffer).
    const size_t record = data[0] < 128 ? 1 + data[0] : 512 * size_t(data[0] - 127);
    const size_t length = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    const std::string commands(reinterpret_cast<const char*>(data) + 3, length);

    const fuzzclient::Site& s = site();
    fuzzclient::reset(s);
    a_sync_db db;
    memset(&db, 0, sizeof db);
    db.version = 17008;
    db.errorrtn = db.warningrtn = db.msgrtn = db.logrtn = db.titlertn = db.progress_msg_rtn = keep_text;
    db.msgqueuertn = keep_going;
    std::string connect = s.connect;
    db.connect_string = connect.data();
    db.hide_connect_string = db.hide_passwords = 1;
    db.server_mode = 1;
    db.sg_flag = 1;
    const uint16_t port = servertest::free_port();
    db.server_port = port;
    std::atomic<bool> ended{false};
    std::thread run([&db, &ended] {
        DBSynchronizeLogImpl(&db);
        ended = true;
    });

    {
        Control control(port, ended);
        if (control.connected()) {
            fuzzaccept::take();
            control.editor().parse(data + 3 + length, size - 3 - length);
            const bool handshaken = control.handshake();
            if (!control.editor().edited() && !handshaken) fail("an unedited handshake failed");
            // What comes is read until nothing more does for a while, and while a request runs (to
            // its end, or 5 seconds), so that its events go out through the event writer.
            if (handshaken && control.send(kHello, kHello.size()) && control.send(commands, record))
                control.read(300, 5000);
            control.end_sending();
            control.read(0);
            if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "answered: %s\n", control.said().c_str());
            fuzzserver::check_answers(control.said(), control.reset());
            if (!control.editor().edited() && !control.reset() &&
                control.said().compare(0, 9, "HRh0000\r\n") != 0)
                fail("an unedited hello was not answered first:", control.said().substr(0, 40));
        }
        Control last(port, ended);
        if (last.connected()) {
            if (!last.handshake()) fail("the channel no longer shakes hands");
            const std::string bye = servertest::cmd("HE", "h999", {"2"}) +
                                    servertest::auth("a999", "DBA", "sql") +
                                    servertest::cmd("SD", "d999", {"empty"});
            last.send(bye, bye.size());
            last.read(0);
            // A reset may lose what was sent last (the channel closed with bytes of ours unread).
            if (!last.reset() && last.said().find("ARa9990\r\n") == std::string::npos)
                fail("the next connection was not served:", last.said().substr(0, 80));
        }
    }
    run.join();
    return 0;
}
