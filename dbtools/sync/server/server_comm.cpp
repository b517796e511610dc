/*
 * Runs the TCP channel through which clients control a synchronization server. Init opens the port
 * and starts an accepter thread, which gives each admitted connection a record in a linked list
 * and a reader thread of its own. The reader cuts the received bytes into commands, and processCmd
 * answers them with a two-letter code and the command's tag, passing sync requests to the shared
 * queue. state_ steers all the threads: it leaves OPEN when a client asks for the end, and
 * Shutdown takes it through CLOSING to CLOSED. Sockets are counted references, while a record is
 * freed only after its reader has been joined.
 */
#include "dbtools/sync/server/server_comm.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "dbtools/sync/server/server_queue.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "security/tyci_env.h"
#include "security/tyci_options.h"
#include "streams/net/tcp_util.h"
#include "utils/locale/langstring.h"
#include "utils/os/sysinfo.h"
#include "utils/wipe.h"

namespace {

constexpr unsigned kThreadStack = 0x10000;
constexpr size_t kReceiveBuffer = 2048;
constexpr const char* kIdentitySetting = "KX_SYNC_SERVER_IDENTITY";

// Messages of the channel; all carry listener flags 1 so no event forwards them.
constexpr unsigned kFlags = 1;

// These two hold for every channel in the process. They are atomic because the setters may run
// while readers use them.
std::atomic<uint32_t> g_backoff_base_ms{250};
// Bounds one whole send to a peer that does not read, and also the time a peer may take to
// complete a TLS record it has begun.
std::atomic<uint32_t> g_peer_limit_ms{30000};

int64_t peer_limit_us() {
    return static_cast<int64_t>(g_peer_limit_ms.load()) * 1000;
}

int64_t now_us() {
    // The steady clock keeps deadlines right when the system's time of day is changed.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void say(DbsyncMsgType kind, unsigned output_number, unsigned msg) {
    SyncOutput::OutputMsgByIDWithFlags(kind, output_number, kFlags, msg);
}
void say_u(DbsyncMsgType kind, unsigned output_number, unsigned msg, unsigned value) {
    SyncOutput::OutputMsgByIDWithFlags(kind, output_number, kFlags, msg, value);
}

// The transport under a TLS connection: the socket's own system calls.
int tls_transport_recv(void* context, uint8_t* buffer, size_t size, size_t* got) {
    return static_cast<SyncServerSocket*>(context)->TransportRecv(buffer, size, got);
}
int tls_transport_send(void* context, const uint8_t* data, size_t length) {
    auto* s = static_cast<SyncServerSocket*>(context);
    // A partly sent buffer counts as failure: the peer would see a cut TLS record, and nothing
    // after it could be read.
    return s->SendWithinLimit(data, length) == length ? 0 : 1;
}
const a_tyci_conn_callbacks kTlsTransport = {tls_transport_recv, tls_transport_send};

// Takes blanks, an optional sign and decimal digits, and always returns true; trailing is what
// reports bad text, either characters after the digits or no digits at all. Values saturate, so
// "4294967296" gives 4294967295. A minus wraps, so "-1" also gives 4294967295.
bool parse_unsigned(const std::string& text, uint32_t* value, bool* trailing) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t v = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        // Parks an overflowing value just above the 32-bit range. Further digits bring it back to
        // the same value, so v cannot overflow 64 bits however long the number is.
        if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull + 1;
        ++p;
    }
    *trailing = *p != '\0' || p == digits;
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    *value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// ---- The socket of one connection -------------------------------------------------------------------

SyncServerSocket* SyncServerSocket::AllocSocket() {
    return new SyncServerSocket();  // the list base's allocator gives null when memory is short
}

SyncServerSocket::~SyncServerSocket() {
    endTls();
    if (!closed()) close();
}

void SyncServerSocket::endTls() {
    // The write lock comes before the TLS lock, as in send; the opposite order could deadlock with
    // a sender. It is recursive because ShutAndClose already holds it here.
    std::lock_guard<std::recursive_mutex> w(write_lock_);
    std::lock_guard<std::mutex> t(tls_lock_);
    // Ending the TLS connection sends its close notify: on the descriptor while it is still this
    // socket's, never after the close (by then the number may be another connection's).
    delete tls_;
    tls_ = nullptr;
}

void SyncServerSocket::AddRef() {
    std::lock_guard<std::mutex> g(ref_lock_);
    ++refs_;
}

void SyncServerSocket::ReleaseRef() {
    bool last;
    {
        std::lock_guard<std::mutex> g(ref_lock_);
        last = --refs_ == 0;
    }
    // Deleted only after the guard has let go, since ref_lock_ is a member and must not be
    // destroyed while held.
    if (last) delete this;
}

// Gives the full size on success. Under TLS any failure gives 0; on a plain socket it may be a
// smaller count, so callers compare with the size they passed. The recursive lock lets writeResp
// hold it across two sends.
int SyncServerSocket::send(const void* buffer, size_t size) {
    std::lock_guard<std::recursive_mutex> w(write_lock_);
    if (closed() || descriptor_ < 0) return 0;
    if (tls_) {
        std::lock_guard<std::mutex> t(tls_lock_);
        // Flushed at once, so that a response does not wait inside TLS for a later write.
        if (tls_->Write(static_cast<const uint8_t*>(buffer), size) != 0 || tls_->FlushWrites() != 0) return 0;
        return static_cast<int>(size);
    }
    return static_cast<int>(SendWithinLimit(buffer, size));
}

size_t SyncServerSocket::SendWithinLimit(const void* data, size_t size) {
    // A closed socket's number may already be another connection's.
    if (closed() || descriptor_ < 0) return 0;
    // The socket blocks (its reader waits in receives): each send asks not to wait, and the waits
    // for room happen here, up to the limit.
    const char* p = static_cast<const char*>(data);
    // One deadline for the whole call: a peer that takes a few bytes now and then does not extend
    // it.
    const int64_t deadline = now_us() + peer_limit_us();
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a broken connection into an error here; without it SIGPIPE could end
        // the process.
        const ssize_t n = ::send(descriptor_, p + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Only a full send buffer is worth waiting for; other errors end the send with the count
        // reached so far.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        const int64_t left = deadline - now_us();
        if (left <= 0 || closing_) break;
        bool room = true;
        // Waits in slices of at most 250 ms, so that closing_, set by another thread, is noticed
        // long before the deadline.
        if (Socket::select(nullptr, &room, left < 250000 ? left : 250000) < 0) break;
    }
    return sent;
}

// Follows the TLS record framing in the raw bytes, so that tls_recv can tell an idle peer from one
// that stopped in the middle of a record. The clock starts at the first header byte. Bytes 3 and 4
// hold the body length, high byte first: 0x01 0x2C means 300 more bytes.
void SyncServerSocket::track_records(const uint8_t* bytes, size_t n) {
    while (n) {
        if (record_left_ == 0) {
            if (record_header_ == 0) record_started_us_ = now_us();
            header_[record_header_++] = *bytes++;
            --n;
            if (record_header_ == sizeof header_) {
                record_header_ = 0;
                record_left_ = static_cast<uint32_t>(header_[3]) << 8 | header_[4];
            }
            continue;
        }
        // One receive may end a record and begin the next. With 300 bytes left and 700 received,
        // 300 finish this record and the other 400 go round the loop as a new header and body.
        const size_t take = n < record_left_ ? n : record_left_;
        record_left_ -= static_cast<uint32_t>(take);
        bytes += take;
        n -= take;
    }
}

// Returns 0 with bytes in got (0 bytes: the peer closed), 1 on an error, and 2 when nothing has
// arrived. It must not block, because it runs under the TLS lock that senders need as well.
int SyncServerSocket::TransportRecv(uint8_t* buffer, size_t size, size_t* got) {
    bool readable = true;
    if (Socket::select(&readable, nullptr, 0) < 0) return 1;
    if (!readable) return 2;
    const int n = Socket::recv(buffer, size);
    if (n < 0) return 1;
    *got = static_cast<size_t>(n);
    track_records(buffer, *got);
    return 0;
}

int SyncServerSocket::tls_recv(void* buffer, size_t size) {
    // Plaintext left from the last record goes out first. A 3000-byte record read into a 2048-byte
    // buffer gives 2048 bytes now and 952 on the next call.
    if (staged_at_ < staged_.size()) {
        size_t n = staged_.size() - staged_at_;
        if (n > size) n = size;
        memcpy(buffer, staged_.data() + staged_at_, n);
        staged_at_ += n;
        return static_cast<int>(n);
    }
    // Waits happen outside the TLS lock, so that events and responses are written meanwhile; the
    // read under it takes only what has arrived. A whole record's data is read at once, so that
    // nothing stays buffered inside TLS where a poll cannot see it.
    staged_.resize(17 * 1024);
    for (;;) {
        if (closed()) return 0;
        int64_t wait_us = 250000;
        {
            // The record fields are updated by TransportRecv, which runs inside tls_->Read under
            // this lock.
            std::lock_guard<std::mutex> t(tls_lock_);
            if (mid_record()) {
                const int64_t left = record_started_us_ + peer_limit_us() - now_us();
                if (left <= 0) return -1;  // the peer started a record and left it unfinished
                if (left < wait_us) wait_us = left;
            }
        }
        bool readable = true;
        if (Socket::select(&readable, nullptr, wait_us) < 0) return -1;
        // Nothing came within the slice: go round again to look at closed() and the record limit.
        // Between records a peer may stay silent without limit.
        if (!readable) continue;
        size_t got = 0;
        int r;
        {
            std::lock_guard<std::mutex> t(tls_lock_);
            r = tls_->Read(staged_.data(), staged_.size(), &got);
        }
        // The bytes taken did not complete any data, for instance only part of a record; wait for
        // more.
        if (r == 2) continue;
        if (r != 0) return -1;
        staged_.resize(got);
        staged_at_ = 0;
        if (got == 0) return 0;
        // Goes one level deep only: staged_ now holds at least one byte, so the call returns from
        // the first branch.
        return tls_recv(buffer, size);
    }
}

int SyncServerSocket::recv(void* buffer, size_t size) {
    if (tls_) return tls_recv(buffer, size);
    return Socket::recv(buffer, size);
}

// Must come before the reader thread starts, since recv looks at tls_ without a lock. On false,
// the accepter drops the connection and does not carry on in plain text.
bool SyncServerSocket::AttachTls(DBTYCIStream* stream) {
    DBTYCIError error;
    tls_ = stream->CreateConn(&kTlsTransport, nullptr, static_cast<Socket*>(this), &error);
    return tls_ != nullptr;
}

void SyncServerSocket::ShutDownBoth() {
    // Wakes a thread blocked in a receive. The descriptor stays open, so its number cannot pass to
    // another connection while the reader still uses it.
    if (!closed()) shutdown(SHUTDOWN_BOTH);
}

void SyncServerSocket::ShutAndClose() {
    // A send that waits for a peer that does not read gives up (its write lock is needed here).
    closing_ = 1;
    // Held until the close. After endTls there is no tls_, and a sender let in between would write
    // plain bytes onto a TLS connection.
    std::lock_guard<std::recursive_mutex> w(write_lock_);
    // Before the shutdown, because the close notify needs an open sending side. With closing_ set
    // it is sent only as far as there is room at once.
    endTls();
    ShutDownBoth();
    if (!closed()) close();
}

// ---- The channel ---------------------------------------------------------------------------------

SyncServerComm::SyncServerComm(SyncServerQueue* queue, uint32_t port, uint32_t remote_allowed,
                               const SyncServerHost& host)
    : queue_(queue), port_(port), remote_allowed_(remote_allowed), host_(host) {}

// Threads go first: Shutdown joins the accepter and the readers, which use the listener and the
// TLS objects. The stream is then deleted before the environment that made it. This also cleans up
// after an Init that stopped halfway.
SyncServerComm::~SyncServerComm() {
    if (accepter_ && !shut_down_) Shutdown();
    if (!listener_.closed()) listener_.close();
    delete tls_stream_;
    if (tls_env_) {
        tls_env_->Fini();
        delete tls_env_;
    }
    if (net_started_) TcpUtil::Fini();
    std::lock_guard<std::mutex> g(credentials_lock_);
    cfg_wipe(&connect_user_);
    cfg_wipe(&connect_password_);
}

void SyncServerComm::SetAuthBackoffBaseMs(uint32_t ms) {
    g_backoff_base_ms = ms;
}

void SyncServerComm::SetPeerLimitMs(uint32_t ms) {
    g_peer_limit_ms = ms;
}

void SyncServerComm::bindOutput() {
    // The binding belongs to the calling thread, so the accepter and each reader make their own
    // when they start.
    if (host_.output) SyncOutput::BindToThread(host_.output);
}

// Called only when remote control is allowed, and then required: without an identity Init fails,
// so a channel open to other hosts does not run without TLS. Returns 0 on success and 1 after
// reporting; the destructor frees what was made before a failure.
int SyncServerComm::startTls() {
    const char* identity = ut_getenv2(kIdentitySetting);
    if (!identity || !*identity) {
        say(DBSYNC_ERROR, 1446, 25770);
        return 1;
    }
    DBTYCIError error;
    tls_env_ = new (std::nothrow) DBTYCIEnvironment(&tyci_callbacks, nullptr);
    if (tls_env_ && tls_env_->Init(0, "dbsync server", nullptr, &error) == 0) {
        c_encrypt_level level("tls", nullptr);
        tls_stream_ = tls_env_->CreateStream(nullptr, nullptr, level, &error, nullptr);
    }
    if (tls_stream_) {
        std::string key = "identity", value = identity;
        _a_tyci_user_option option{key.data(), value.data(), 0, nullptr};
        if (tls_stream_->Init(TYCI_SIDE_SERVER, &option) == 0) return 0;
    }
    char reason[256] = "";
    if (error.code()) snprintf(reason, sizeof reason, "%u", error.code());
    // The stream's own error replaces the one from the setup calls when there is one; with
    // neither, the reason stays empty.
    if (tls_stream_ && tls_stream_->GetLastError() && tls_stream_->GetLastError()->code())
        snprintf(reason, sizeof reason, "%u", tls_stream_->GetLastError()->code());
    SyncOutput::OutputMsgByIDWithFlags(DBSYNC_ERROR, 1447, kFlags, 25771, reason);
    return 1;
}

// Returns 0 on success and 1 after reporting the failed step. TLS is ready before the port opens,
// and the accepter starts last because it reads these members without a lock.
int SyncServerComm::Init() {
    if (!TcpUtil::Init()) {
        say(DBSYNC_ERROR, 1330, 17818);
        return 1;
    }
    net_started_ = true;
    if (remote_allowed_ && startTls()) return 1;
    if (!listener_.init(Socket::SOCKET_TCP, false)) {
        say(DBSYNC_ERROR, 1331, 17819);
        return 1;
    }
    // Lets a restarted server bind the port while connections of the previous run are still in
    // TIME_WAIT.
    const int one = 1;
    if (listener_.setsockopt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        say(DBSYNC_ERROR, 1332, 18290);
        return 1;
    }
    // Without remote control only this host can reach the port at all.
    IPAddress address;
    if (remote_allowed_)
        address.use_INADDR_ANY(false);
    else
        address = TcpUtil::GetLoopbackIPAddress(false);
    address.setPortNumber(static_cast<uint16_t>(port_));
    if (listener_.bind(address) != 0) {
        say_u(DBSYNC_ERROR, 1333, 17820, port_);
        return 1;
    }
    listener_.listen(5);
    IPAddress bound;
    // Read back from the socket, because with port 0 the system picks the number.
    if (listener_.getsockname(bound) == 0) bound_port_ = bound.getPortNumber();
    accepter_ = OS_Begin_Thread_Attachable(stubAccepterMain, nullptr, kThreadStack, this,
                                           "dbsync_server_accepter", 0);
    if (!accepter_) {
        say(DBSYNC_ERROR, 1342, 17848);
        return 1;
    }
    return 0;
}

void SyncServerComm::stubAccepterMain(void* self) {
    static_cast<SyncServerComm*>(self)->accepterMain();
}

void SyncServerComm::stubReaderMain(void* connection) {
    auto* c = static_cast<ConnectionInfo*>(connection);
    c->owner->readerMain(c);
}

void SyncServerComm::destroyRecord(ConnectionInfo* conn) {
    delete conn;
}

// Accepts until state_ leaves OPEN. A record belongs to this thread until its reader has started;
// on each refusal below, the socket is closed, its reference released and the record deleted here.
void SyncServerComm::accepterMain() {
    bindOutput();
    say(DBSYNC_MESSAGE, 1339, 17845);
    for (;;) {
        auto* conn = new (std::nothrow) ConnectionInfo();
        SyncServerSocket* socket = conn ? SyncServerSocket::AllocSocket() : nullptr;
        if (!socket) {
            delete conn;
            // Out of memory: the next accept may find some again.
            IPAddress peer;
            Socket dropped;
            if (listener_.accept(peer, dropped) == 0) dropped.close();
            if (state_ != OPEN) break;
            continue;
        }
        conn->socket = socket;
        const int accepted = listener_.accept(conn->peer, *socket);
        // Finished connections are cleaned up only here, after an accept, and in Shutdown. Until
        // then a dead record stays in the list.
        waitForDeadReaders();
        // Reached when Shutdown has woken the accept, and also when a client connects while the
        // server is draining: that connection is closed and the accepter ends.
        if (state_ != OPEN) {
            if (accepted == 0) socket->ShutAndClose();
            socket->ReleaseRef();
            destroyRecord(conn);
            say(DBSYNC_MESSAGE, 1340, 17846);
            return;
        }
        if (accepted != 0) {
            say(DBSYNC_ERROR, 1335, 17822);
            socket->ReleaseRef();
            destroyRecord(conn);
            continue;
        }
        // A second check beside the loopback bind in Init.
        if (!remote_allowed_ && !TcpUtil::IsLocalIPAddress(conn->peer)) {
            say(DBSYNC_MESSAGE, 1336, 17823);
            socket->ShutAndClose();
            socket->ReleaseRef();
            destroyRecord(conn);
            continue;
        }
        uint32_t live = 0;
        {
            std::lock_guard<std::recursive_mutex> g(list_lock_);
            for (ConnectionInfo* c = connections_; c; c = c->next)
                if (!c->dead) ++live;
        }
        // Dead records were left out of the count, so a connection that has just ended does not
        // take a place. The number in the message is not used up; the next admitted connection
        // gets it.
        if (live >= kMaxConnections) {
            say_u(DBSYNC_MESSAGE, 1448, 25772, next_connection_);
            socket->ShutAndClose();
            socket->ReleaseRef();
            destroyRecord(conn);
            continue;
        }
        if (tls_stream_ && !socket->AttachTls(tls_stream_)) {
            SyncOutput::OutputMsgByIDWithFlags(DBSYNC_ERROR, 1447, kFlags, 25771, "connection");
            socket->ShutAndClose();
            socket->ReleaseRef();
            destroyRecord(conn);
            continue;
        }
        say_u(DBSYNC_MESSAGE, 1337, 17824, next_connection_);
        conn->connection_number = next_connection_++;
        conn->owner = this;
        // Held from before the thread starts until the record is linked. The new reader waits for
        // this lock first, so it cannot run, or be marked dead, while its record is missing from
        // the list or has no reader handle.
        std::lock_guard<std::recursive_mutex> g(list_lock_);
        conn->reader = OS_Begin_Thread_Attachable(stubReaderMain, nullptr, kThreadStack, conn,
                                                  "dbsync_server_reader", 0);
        if (conn->reader) {
            conn->next = connections_;
            if (connections_) connections_->previous = conn;
            connections_ = conn;
        } else {
            say_u(DBSYNC_ERROR, 1343, 17849, conn->connection_number);
            socket->ShutAndClose();
            socket->ReleaseRef();
            destroyRecord(conn);
        }
    }
}

// Taking and dropping the list lock waits for accepterMain to finish linking the record. Then the
// loop receives, runs each complete command and keeps the rest, until a command, an error or a
// state change ends it; the closing steps run on every way out.
void SyncServerComm::readerMain(ConnectionInfo* conn) {
    { std::lock_guard<std::recursive_mutex> g(list_lock_); }
    bindOutput();
    say_u(DBSYNC_MESSAGE, 1341, 17847, conn->connection_number);
    char buffer[kReceiveBuffer];
    size_t count = 0;
    OpData op;
    bool quit = false;
    while (!quit) {
        const int got = conn->socket->recv(buffer + count, kReceiveBuffer - count);
        if (state_ == CLOSED) break;
        // While CLOSING, only a connection that asked for the shutdown goes on, since it still
        // awaits its ZZ.
        if (state_ == CLOSING && !conn->sent_shutdown) break;
        if (got < 0) {
            say_u(DBSYNC_ERROR, 1344, 17869, conn->connection_number);
            break;
        }
        if (host_.trace) logRawData(buffer + count, got, conn);
        count += static_cast<size_t>(got);
        size_t at = 0;
        // A client may send several commands without waiting for answers, so one receive can hold
        // more than one. op lives outside both loops and keeps the lines of a command that is only
        // partly here.
        while (!quit) {
            size_t used = 0;
            const ServerParseResult r = ServerParseCommand(&op, buffer + at, count - at, &used);
            at += used;
            if (r == PARSE_LINE_TOO_LONG) {
                SyncOutput::OutputMsgByIDWithFlags(DBSYNC_ERROR, 1345, kFlags, 17871, 13u);
                quit = true;
                break;
            }
            if (r != PARSE_COMPLETE) break;
            uint32_t q = 0;
            processCmd(&op, conn, &q);
            // Cleared after the first command whatever it was; processCmd has by then refused
            // anything but a hello.
            conn->first_command_pending = 0;
            if (q) quit = true;
            op.Reset();
        }
        // Moves the unparsed rest to the front, and the next receive adds to it. With 100 bytes
        // held and 70 used, 30 move and new bytes go in from offset 30. The ranges may overlap,
        // hence memmove.
        memmove(buffer, buffer + at, count - at);
        count -= at;
        if (got == 0) break;
    }
    // Whatever the commands left in the line buffers may hold credentials.
    for (std::string& l : op.lines) cfg_wipe(&l);
    cfg_wipe(buffer, sizeof buffer);
    say_u(DBSYNC_MESSAGE, 1338, 17825, conn->connection_number);
    // Shutdown checks conn->socket under this lock before it uses it, so it sees either an open
    // socket or null. dead comes last; the record is freed only after this thread has been joined,
    // so the lock outlives its guard.
    std::lock_guard<std::recursive_mutex> g(conn->connection_lock);
    conn->socket->ShutAndClose();
    conn->socket->ReleaseRef();
    conn->socket = nullptr;
    conn->dead = 1;
}

// Reports the protocol error and marks the connection for ending, but does not stop processCmd. A
// hello with version "1x" is refused with code 3, still gets its HR answer, and the reader then
// leaves its loop.
void SyncServerComm::refuse(uint32_t code, uint32_t* quit) {
    SyncOutput::OutputMsgByIDWithFlags(DBSYNC_ERROR, 1345, kFlags, 17871, code);
    *quit = 1;
}

// The first switch handles what a client may send before it has authenticated and turns back the
// rest; the second is reached only by authenticated connections. A failed answer sets quit,
// because the client can no longer follow the exchange.
void SyncServerComm::processCmd(OpData* op, ConnectionInfo* conn, uint32_t* quit) {
    *quit = 0;
    if (host_.trace) logCmd(op, conn);
    if (conn->first_command_pending && op->op != SYNCOP_HELLO) {
        refuse(1, quit);
        return;
    }
    switch (op->op) {
        case SYNCOP_BYE:
            *quit = 1;
            return;
        case SYNCOP_HELLO: {
            bool trailing = false;
            parse_unsigned(op->lines[0], &conn->protocol_version, &trailing);
            if (trailing) refuse(3, quit);
            // Versions 0 to 2 are spoken. A negative number has wrapped to a large one and is
            // turned away here as well, with the reason as text.
            if (conn->protocol_version > 2) {
                char text[256] = "";
                OSLangString.GetString(17955, text, sizeof text);
                writeResp("HR", op->tag, text, conn);
                *quit = 1;
                return;
            }
            if (host_.startup_failed && *host_.startup_failed) {
                // The run is told to stop before the client hears why.
                state_ = DRAINING;
                if (host_.stop) *host_.stop = 1;
                if (!writeResp("HR", op->tag, "1", conn)) *quit = 1;
                return;
            }
            if (!writeResp("HR", op->tag, "0", conn)) *quit = 1;
            return;
        }
        case SYNCOP_AUTH:
            if (!processAuthCmd(op, conn)) *quit = 1;
            return;
        case SYNCOP_GETPID:
            if (!writeResp("ID", op->tag, "", conn)) *quit = 1;
            return;
        case SYNCOP_CANCEL_SYNC:
        case SYNCOP_PING:
        case SYNCOP_SET_VERBOSITY:
        case SYNCOP_SHUTDOWN:
        case SYNCOP_SYNC:
        case SYNCOP_NO_PROFILE_SYNC:
        case SYNCOP_PROPERTY:
            if (!conn->authenticated) {
                refuse(7, quit);
                return;
            }
            break;
        default:
            refuse(6, quit);
            return;
    }
    switch (op->op) {
        case SYNCOP_PING:
            if (!writeResp("PR", op->tag, nullptr, conn)) *quit = 1;
            return;
        case SYNCOP_SET_VERBOSITY: {
            const std::string& line = op->lines[0];
            // The mask is built anew: character i sets bit i, so "101" gives 5, and positions
            // beyond a shorter line stay off. Requests queued later carry this mask. No answer is
            // sent.
            conn->event_mask = 0;
            if (line.size() > 8) refuse(4, quit);
            for (size_t i = 0; i < 8 && i < line.size(); ++i) {
                if (line[i] == '1')
                    conn->event_mask |= 1u << i;
                else if (line[i] != '0')
                    refuse(5, quit);
            }
            return;
        }
        case SYNCOP_PROPERTY: {
            // The number is kept on the connection and goes along with the sync requests it queues
            // from then on.
            if (op->lines[0] != "connection id") {
                refuse(9, quit);
                return;
            }
            bool trailing = false;
            parse_unsigned(op->lines[1], &conn->db_connection_id, &trailing);
            if (trailing) refuse(3, quit);
            return;
        }
        case SYNCOP_SHUTDOWN: {
            // Under the queue lock until ZA is written: the run cannot end, and ZZ cannot be sent,
            // before the tag is kept and ZA is out.
            std::lock_guard<std::recursive_mutex> q(queue_->lock());
            // Five bytes: the four of the tag and its terminator. Shutdown sends ZZ under this
            // tag, perhaps long after op has been reused.
            memcpy(conn->shutdown_tag, op->tag, 5);
            conn->sent_shutdown = 1;
            if (host_.shutdown_requested) *host_.shutdown_requested = 1;
            // "empty" puts a marker behind the requests already queued, while "cln" raises the
            // stop flag and wakes the worker. With any other text state_ stays as it is, and the
            // client gets only its ZA.
            if (op->lines[0] == "empty") {
                state_ = DRAINING;
                queue_->AppendShutdownMarker();
            } else if (op->lines[0] == "cln") {
                state_ = DRAINING;
                if (host_.stop) *host_.stop = 1;
                if (host_.wake) host_.wake();
            }
            if (!writeResp("ZA", op->tag, "", conn)) *quit = 1;
            return;
        }
        case SYNCOP_CANCEL_SYNC: {
            if (op->lines[0].size() != 4) refuse(2, quit);
            char tag[5] = {};
            memcpy(tag, op->lines[0].data(), op->lines[0].size() < 4 ? op->lines[0].size() : 4);
            // Answers: "0" the request was taken out of the queue, "1" there is no such request,
            // "2" it is running and was told to stop, "3" it is running and was left alone.
            const char* answer = "1";
            // Forced: the running request is stopped (the flag is raised under the queue's lock, for
            // that request only).
            const bool force = op->lines[1] == "1";
            const int found = queue_->Cancel(conn->connection_number, tag, force ? host_.cancel : nullptr);
            if (found == SyncServerQueue::CANCEL_REMOVED) {
                answer = "0";
            } else if (found == SyncServerQueue::CANCEL_RUNNING) {
                if (op->lines[1].size() != 1) {
                    refuse(10, quit);
                    return;
                }
                answer = force ? "2" : "3";
            }
            if (!writeResp("CS", op->tag, answer, conn)) *quit = 1;
            return;
        }
        case SYNCOP_SYNC:
        case SYNCOP_NO_PROFILE_SYNC: {
            // SYNC carries a profile line and an options line, the other command only options. An
            // empty line becomes null, and a request with neither is turned down.
            const bool sy = op->op == SYNCOP_SYNC;
            const std::string* profile = sy && !op->lines[0].empty() ? &op->lines[0] : nullptr;
            const std::string& options_line = sy ? op->lines[1] : op->lines[0];
            const std::string* options = options_line.empty() ? nullptr : &options_line;
            // SHUTDOWN changes state_ under this same lock, so a request is either queued ahead of
            // the marker or refused. Holding it through the answer also keeps SA ahead of what the
            // worker does after taking this lock.
            std::lock_guard<std::recursive_mutex> q(queue_->lock());
            const char* answer = "";
            if (state_ != OPEN) {
                answer = "Server shutting down.";
            } else if (!profile && !options) {
                answer = "Sync request is empty.";
            } else if (!queue_->Append(op->tag, conn->socket, conn->event_mask, conn->connection_number,
                                       conn->db_connection_id, profile, options)) {
                SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(SyncServerRequest)));
                answer = "Server shutting down.";
            }
            if (!writeResp("SA", op->tag, answer, conn)) *quit = 1;
            return;
        }
        default:
            return;
    }
}

// Delays credential checks after failures, counted over all connections of the channel. At the
// default base the delay is 250 ms after one failure, then 500, 1000, 2000 and 4000, and 8000 from
// the sixth on. False means the channel is closing and the attempt must be dropped.
bool SyncServerComm::waitAuthTurn() {
    std::unique_lock<std::mutex> g(auth_lock_);
    int64_t turn = now_us();
    if (auth_failures_ && auth_next_us_ > turn) turn = auth_next_us_;
    if (auth_failures_) {
        // Attempts made side by side wait one after another.
        uint32_t shift = auth_failures_ - 1 < 5 ? auth_failures_ - 1 : 5;
        // The turn after this one is booked before the wait begins. After one failure, two
        // attempts arriving together get times T and T + 250 ms instead of both going at T.
        auth_next_us_ = turn + static_cast<int64_t>(g_backoff_base_ms.load()) * 1000 * (1 << shift);
    }
    while (now_us() < turn) {
        if (state_ >= CLOSING) return false;
        // The wait gives up auth_lock_, so other attempts can book their turns. Shutdown wakes it,
        // and the 100 ms slices have it look at state_ in any case.
        auth_wake_.wait_for(g,
                            std::chrono::microseconds(turn - now_us() < 100000 ? turn - now_us() : 100000));
    }
    return state_ < CLOSING;
}

void SyncServerComm::noteAuthResult(bool accepted) {
    std::lock_guard<std::mutex> g(auth_lock_);
    if (accepted) {
        auth_failures_ = 0;
        auth_next_us_ = 0;
        return;
    }
    ++auth_failures_;
    const uint32_t shift = auth_failures_ - 1 < 5 ? auth_failures_ - 1 : 5;
    const int64_t next = now_us() + static_cast<int64_t>(g_backoff_base_ms.load()) * 1000 * (1 << shift);
    // Only ever moved later, so a failure cannot shorten a delay that waiting attempts have
    // already booked.
    if (next > auth_next_us_) auth_next_us_ = next;
}

// Returns 0 when the connection is to end, which covers refused credentials, malformed lines and a
// failed answer alike. A client therefore has to connect again for another attempt.
int SyncServerComm::processAuthCmd(OpData* op, ConnectionInfo* conn) {
    const std::string& line = op->lines[0];
    if (line.size() % 4) {
        SyncOutput::OutputMsgByIDWithFlags(DBSYNC_ERROR, 1345, kFlags, 17871, 8u);
        return 0;
    }
    std::string user, password;
    const bool decoded = SyncServerDecodeCredentials(line.data(), line.size(), &user, &password);
    // Clears both strings on every return below.
    WipeOnExit wipe(&user, &password);
    if (!waitAuthTurn()) return 0;
    // Credentials that could end an item of a connect string are never placed into one.
    const bool plain =
        decoded && SyncServerCredentialIsPlain(user, false) && SyncServerCredentialIsPlain(password, true);
    // Credentials that do not decode or are not plain skip the host's check, but count as a
    // failure and get the same answer as a wrong password. Without an authenticate function nobody
    // is accepted.
    const bool accepted =
        plain && host_.authenticate && host_.authenticate(user.c_str(), password.c_str()) != 0;
    noteAuthResult(accepted);
    if (!accepted) {
        say_u(DBSYNC_MESSAGE, 1363, 18024, conn->connection_number);
        writeResp("AR", op->tag, "1", conn);
        return 0;
    }
    if (op->lines[1].size() != 1) {
        SyncOutput::OutputMsgByIDWithFlags(DBSYNC_ERROR, 1345, kFlags, 17871, 11u);
        return 0;
    }
    if (op->lines[1] == "1") {
        // The worker puts them into its connection before it next connects.
        std::lock_guard<std::mutex> g(credentials_lock_);
        // A later client's credentials replace earlier ones the worker has not yet taken.
        cfg_wipe(&connect_user_);
        cfg_wipe(&connect_password_);
        connect_user_ = user;
        connect_password_ = password;
        connect_pending_ = true;
    }
    say_u(DBSYNC_MESSAGE, 1362, 18023, conn->connection_number);
    conn->authenticated = 1;
    return writeResp("AR", op->tag, "0", conn);
}

// Hands the stored credentials over once: the copies here are wiped and the flag cleared, so the
// next call gives false until another client supplies some.
bool SyncServerComm::TakeConnectCredentials(std::string* user, std::string* password) {
    std::lock_guard<std::mutex> g(credentials_lock_);
    if (!connect_pending_) return false;
    *user = connect_user_;
    *password = connect_password_;
    cfg_wipe(&connect_user_);
    cfg_wipe(&connect_password_);
    connect_user_.clear();
    connect_password_.clear();
    connect_pending_ = false;
    return true;
}

// Sends the code, the tag and, unless text is null, the text with its line end: code "PR" and tag
// "0007" give "PR0007" alone, while an empty text adds just the line end. The write lock spans
// both sends, so another thread's message cannot land between them.
int SyncServerComm::writeResp(const char* code, const char* tag, const char* text, ConnectionInfo* conn) {
    if (host_.trace) {
        LogResp(conn->connection_number, tag, code);
        if (text) LogRespParm(text);
    }
    SyncServerSocket* s = conn->socket;
    s->LockForWrite();
    char head[6];
    memcpy(head, code, 2);
    memcpy(head + 2, tag, 4);
    size_t failed = 0;
    if (s->send(head, 6) != 6) {
        failed = 6;
    } else if (text) {
        const size_t n = strlen(text);
        // The text and its line end in one send.
        std::string line(text, n);
        line += "\r\n";
        if (s->send(line.data(), line.size()) != static_cast<int>(line.size())) failed = n;
    }
    if (failed) {
        SyncOutput::OutputMsgByIDWithFlags(DBSYNC_ERROR, 1355, kFlags, 17954, static_cast<unsigned>(failed),
                                           conn->connection_number);
        s->UnlockForWrite();
        return 0;
    }
    s->UnlockForWrite();
    return 1;
}

void SyncServerComm::LogResp(uint32_t connection, const char* tag, const char* code) {
    char t[5] = {};
    // Copies at most four bytes; the zeroed array supplies the terminator for a tag of any length.
    memcpy(t, tag, strnlen(tag, 4));
    char c[3] = {code[0], code[1], 0};
    SyncOutput::OutputMsgWithFlags(DBSYNC_MESSAGE, 9999, kFlags, "SERVER RESP <%1!d!-%2!s!>: %3!s!",
                                   static_cast<int>(connection), t, c);
}

void SyncServerComm::LogRespParm(const char* text) {
    SyncOutput::OutputMsgWithFlags(DBSYNC_MESSAGE, 9999, kFlags, "    <0>: %1!s!", text);
}

void SyncServerComm::logCmd(OpData* op, ConnectionInfo* conn) {
    SyncOutput::OutputMsgWithFlags(DBSYNC_MESSAGE, 9999, kFlags, "SERVER CMD <%1!d!-%2!s!> %3!s!",
                                   static_cast<int>(conn->connection_number), op->tag, SyncOpName(op->op));
    for (uint32_t i = 0; i < op->lines_read && i < 2; ++i) {
        // The credentials line is never shown.
        const char* shown = op->op == SYNCOP_AUTH && i == 0 ? "********" : op->lines[i].c_str();
        SyncOutput::OutputMsgWithFlags(DBSYNC_MESSAGE, 9999, kFlags, "    %1!d!: %2!s!", static_cast<int>(i),
                                       shown);
    }
}

void SyncServerComm::logRawData(const char* data, int count, ConnectionInfo* conn) {
    if (count < 0) return;
    // Raw bytes may carry credentials: only their count is traced.
    (void)data;
    SyncOutput::OutputMsgWithFlags(DBSYNC_MESSAGE, 9999, kFlags, "<%1!d!>: %2!d! bytes",
                                   static_cast<int>(conn->connection_number), count);
}

// Call it without list_lock_: the reader takes that lock when it starts, so joining under it could
// wait forever. Cleaning up is left to one thread at a time, the accepter while it runs and
// Shutdown after joining it, so no record is freed twice.
void SyncServerComm::waitForReadThreadTermination(ConnectionInfo* conn) {
    if (conn->reader) OS_WaitOnThreadTermination(conn->reader);
    conn->reader = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(list_lock_);
        if (conn->previous) conn->previous->next = conn->next;
        if (conn->next) conn->next->previous = conn->previous;
        if (connections_ == conn) connections_ = conn->next;
    }
    destroyRecord(conn);
}

void SyncServerComm::waitForDeadReaders() {
    // Searches again from the head after each removal, since the lock is dropped for the join and
    // the record just found is gone.
    for (;;) {
        ConnectionInfo* found = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(list_lock_);
            for (ConnectionInfo* c = connections_; c && !found; c = c->next)
                if (c->dead) found = c;
        }
        if (!found) return;
        waitForReadThreadTermination(found);
    }
}

// Ends the channel in two stages. While CLOSING, the accepter and the readers of ordinary
// connections finish; clients that asked for the shutdown stay connected. Once CLOSED, they get ZZ
// and their readers finish too. A second call does nothing.
void SyncServerComm::Shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    state_ = CLOSING;
    {
        // state_ is already CLOSING. With the lock held, a waiter cannot be between its check of
        // state_ and its wait, where the wake-up would be missed.
        std::lock_guard<std::mutex> g(auth_lock_);
        auth_wake_.notify_all();
    }
    // Wakes the accepter out of its accept. The close waits until that thread is joined, so the
    // descriptor's number is not reused under it.
    listener_.shutdown(Socket::SHUTDOWN_BOTH);
    // Readers close their own sockets; here they are only woken.
    {
        std::lock_guard<std::recursive_mutex> g(list_lock_);
        for (ConnectionInfo* c = connections_; c; c = c->next) {
            if (c->sent_shutdown || c->dead) continue;
            std::lock_guard<std::recursive_mutex> cl(c->connection_lock);
            if (c->socket) c->socket->ShutDownBoth();
        }
    }
    // From here on no record is added to the list, so the loops below come to an end.
    if (accepter_) OS_WaitOnThreadTermination(accepter_);
    accepter_ = nullptr;
    listener_.close();
    for (;;) {
        ConnectionInfo* found = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(list_lock_);
            for (ConnectionInfo* c = connections_; c && !found; c = c->next)
                if (!c->sent_shutdown) found = c;
        }
        if (!found) break;
        waitForReadThreadTermination(found);
    }
    // Set before ZZ goes out, so that a reader woken by the shutdown below finds CLOSED and leaves
    // its loop.
    state_ = CLOSED;
    {
        std::lock_guard<std::recursive_mutex> g(list_lock_);
        for (ConnectionInfo* c = connections_; c; c = c->next) {
            std::lock_guard<std::recursive_mutex> cl(c->connection_lock);
            if (!c->socket || c->dead) continue;
            // ZZ has no text, only the code and the tag of the client's own shutdown command. The
            // shutdown after it wakes the reader, which closes the socket itself.
            writeResp("ZZ", c->shutdown_tag, nullptr, c);
            c->socket->ShutDownBoth();
        }
    }
    for (;;) {
        ConnectionInfo* found = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(list_lock_);
            found = connections_;
        }
        if (!found) break;
        waitForReadThreadTermination(found);
    }
}
