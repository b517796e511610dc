/*
 * Opens a TCP connection and moves bytes over it, as the bottom layer of a stream stack. The
 * stream class turns options into host, ports and time-out and hands them to the socket class,
 * which owns the descriptor and does the system calls. Init must come before OpenConnection, since
 * it gives the socket class its error, callbacks and time-out. Connecting tries each server
 * address, for each client port when a range is set; sending and receiving try the call first and
 * wait only when it would block. Failures end up in the shared error, and while one is pending the
 * stream refuses to open, read or write.
 */
#include "streams/css_tcpip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "utils/config/option_list.h"
#include "utils/streams/ut_randstream.h"

namespace {

// Replacement system calls for the whole process. A null table, or a null entry in it, falls
// through to the real call. Only the pointer is kept, so the table must outlive its use.
const CSockCalls* g_calls = nullptr;

int sys_socket(int domain, int type, int protocol) {
    return g_calls && g_calls->socket_fn ? g_calls->socket_fn(domain, type, protocol)
                                         : ::socket(domain, type, protocol);
}
int sys_bind(int fd, const sockaddr* a, socklen_t n) {
    return g_calls && g_calls->bind_fn ? g_calls->bind_fn(fd, a, n) : ::bind(fd, a, n);
}
int sys_connect(int fd, const sockaddr* a, socklen_t n) {
    return g_calls && g_calls->connect_fn ? g_calls->connect_fn(fd, a, n) : ::connect(fd, a, n);
}
ssize_t sys_send(int fd, const void* d, size_t n, int flags) {
    return g_calls && g_calls->send_fn ? g_calls->send_fn(fd, d, n, flags) : ::send(fd, d, n, flags);
}
ssize_t sys_recv(int fd, void* b, size_t n, int flags) {
    return g_calls && g_calls->recv_fn ? g_calls->recv_fn(fd, b, n, flags) : ::recv(fd, b, n, flags);
}
int sys_poll(pollfd* fds, nfds_t n, int ms) {
    return g_calls && g_calls->poll_fn ? g_calls->poll_fn(fds, n, ms) : ::poll(fds, n, ms);
}

// The monotonic clock keeps a wait's length right when the system time is changed. 2 s and
// 500000000 ns give 2500.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Port sits at the same place in both families.
void set_port(sockaddr* address, uint16_t port) {
    if (address->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
}

// A client port refused for this address pair; another port may do.
bool port_may_cure(int err) {
    return err == EADDRINUSE || err == EADDRNOTAVAIL;
}

// Verdicts of one attempt. kEnd stops the whole connect with its error already recorded;
// kTryOtherPort and kFailed let the next address be tried and differ in whether another client
// port is worth it; kSkipFamily goes on without a say in that.
enum { kConnected = 0, kTryOtherPort = 1, kFailed = 2, kEnd = 3, kSkipFamily = 4 };

}  // namespace

void CSockLib_set_calls(const CSockCalls* calls) {
    g_calls = calls;
}

// Sockets need no start-up on this platform, so this succeeds whatever the flag.
int CSockLib::BSDStartup(uint8_t) {
    return 0;
}
void CSockLib::BSDCleanup(uint8_t) {}
int CSockLib::BSDGetLastError() {
    return errno;
}

CSockLib::~CSockLib() {
    closeSocket();
}

void CSockLib::log(unsigned level, const char* format, ...) {
    if (!log_) return;
    va_list args;
    va_start(args, format);
    log_->WriteLineVA(level, format, args, nullptr, 0);
    va_end(args);
}

// Resetting to -1 makes a second call harmless and lets Connect open a new socket. 0 is a valid
// descriptor, hence the test for >= 0.
void CSockLib::closeSocket() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// Keeps the pointers without owning them; they must live as long as this object uses them. The
// time-out is in seconds, and 0 means none.
bool CSockLib::Init(CSSError* error, const CSSCallbacks* callbacks, uint32_t timeout, UTLog* log,
                    uint8_t flag) {
    error_ = error;
    callbacks_ = callbacks;
    timeout_ = timeout;
    log_ = log;
    startup_flag_ = flag;
    // The parameter log hides the method of the same name, so the call needs this->.
    this->log(CSS_LOG_DETAIL, "Init");
    int rc = BSDStartup(flag);
    if (rc != 0) {
        this->log(CSS_LOG_ERROR, "Init: BSDStartup failed, rc = %ld", static_cast<long>(rc));
        error_->Set(CSS_ERR_STARTUP, rc);
        return false;
    }
    return true;
}

// Ends the counting, not the connection: the descriptor stays open until Shutdown or the
// destructor.
void CSockLib::Fini() {
    BSDCleanup(startup_flag_);
    log(CSS_LOG_PROGRESS, "bytes_written = %ld, bytes_read = %ld", static_cast<long>(bytes_written_),
        static_cast<long>(bytes_read_));
    bytes_written_ = bytes_read_ = 0;
}

// Waits until the descriptor is ready, the time is up or the callback says stop. It records
// nothing in the shared error, because connecting and transferring report the same outcome with
// different codes. err is written only with WAIT_FAILED. The time-out counts from this call, so
// each wait gets the full time.
CSockLib::a_wait CSockLib::waitFor(short events, int* err) {
    int64_t start = now_ms();
    bool asks = callbacks_ && callbacks_->continue_fn;
    int64_t limit = static_cast<int64_t>(timeout_) * 1000;
    for (;;) {
        // One second a pass while someone may cancel, else the whole time-out (an hour a pass
        // without one).
        int64_t pass = asks ? 1000 : (timeout_ && limit < 3600 * 1000 ? limit : 3600 * 1000);
        log(CSS_LOG_DETAIL, "sendRecvLoop: calling select (timeout=%ld)", static_cast<long>(pass / 1000));
        pollfd p{fd_, events, 0};
        int rc;
        // A signal only restarts the poll; it does not fail the wait.
        do {
            rc = sys_poll(&p, 1, static_cast<int>(pass));
        } while (rc < 0 && errno == EINTR);
        log(CSS_LOG_DETAIL, "sendRecvLoop: select returned %ld", static_cast<long>(rc));
        if (rc < 0) {
            *err = errno;
            return WAIT_FAILED;
        }
        // Poll also reports errors and hang-ups this way, so ready means only that the next call
        // will not block. The caller learns the real result from that call or from SO_ERROR.
        if (rc > 0) return WAIT_READY;
        if (timeout_ && now_ms() - start >= limit) return WAIT_TIMED_OUT;
        if (asks && !callbacks_->continue_fn(callbacks_->continue_context)) return WAIT_CANCELLED;
    }
}

// Turns the outcome of a wait into 0 or a recorded error with -1. n is not used for waiting; it
// only becomes the parameter of the time-out error.
int CSockLib::sendRecvLoop(bool for_write, int64_t n) {
    int err = 0;
    switch (waitFor(for_write ? POLLOUT : POLLIN, &err)) {
        case WAIT_READY:
            return 0;
        case WAIT_FAILED:
            error_->Set(CSS_ERR_WAIT, err);
            return -1;
        case WAIT_TIMED_OUT:
            log(CSS_LOG_ERROR, "sendRecvLoop: timed out");
            error_->Set(for_write ? CSS_ERR_WRITE_TIMEOUT : CSS_ERR_READ_TIMEOUT, 0, n);
            return -1;
        case WAIT_CANCELLED:
            log(CSS_LOG_CANCEL, "sendRecvLoop: cancelled");
            error_->Set(CSS_ERR_CANCELLED, 0);
            return -1;
    }
    return -1;
}

// Does one step and may send fewer than n bytes; the loop for the full length is in the base
// class's Write. Each -1 leaves an error recorded.
int64_t CSockLib::Send(const void* data, int64_t n) {
    if (fd_ < 0) {
        error_->Set(CSS_ERR_WRITE, EBADF, n);
        return -1;
    }
    // The call is tried first and waits only when it would block: a socket with room costs one
    // system call per step.
    for (;;) {
        log(CSS_LOG_DETAIL, "Send: calling send (len=%ld)", static_cast<long>(n));
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal that
        // would end the process. MSG_DONTWAIT makes a full socket return EAGAIN, so that waiting
        // happens in waitFor, where time-out and cancelling apply.
        ssize_t rc = sys_send(fd_, data, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        // errno is saved before the log call, which may change it.
        int err = errno;
        log(CSS_LOG_DETAIL, "Send: send returned %ld (%ld)", static_cast<long>(rc),
            static_cast<long>(rc < 0 ? err : 0));
        if (rc < 0 && err == EINTR) continue;
        if (rc < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            if (sendRecvLoop(true, n) < 0) return -1;
            continue;
        }
        if (rc < 0) {
            error_->Set(CSS_ERR_WRITE, err, n);
            return -1;
        }
        bytes_written_ += static_cast<uint32_t>(rc);
        last_activity_ = time(nullptr);
        return rc;
    }
}

// Mirrors Send, with one more outcome: 0 means the peer has ended its side. No error is recorded
// for that here; ReadImmediate does it.
int64_t CSockLib::Recv(void* buffer, int64_t n) {
    if (fd_ < 0) {
        error_->Set(CSS_ERR_READ, EBADF, n);
        return -1;
    }
    for (;;) {
        log(CSS_LOG_DETAIL, "Recv: calling recv (len=%ld)", static_cast<long>(n));
        ssize_t rc = sys_recv(fd_, buffer, static_cast<size_t>(n), MSG_DONTWAIT);
        int err = errno;
        log(CSS_LOG_DETAIL, "Recv: recv returned %ld (%ld)", static_cast<long>(rc),
            static_cast<long>(rc < 0 ? err : 0));
        if (rc < 0 && err == EINTR) continue;
        if (rc < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            if (sendRecvLoop(false, n) < 0) return -1;
            continue;
        }
        if (rc < 0) {
            error_->Set(CSS_ERR_READ, err, n);
            return -1;
        }
        bytes_read_ += static_cast<uint32_t>(rc);
        return rc;
    }
}

// The descriptor is closed even when shutdown fails, and that failure is only logged and returned.
// Nothing open counts as success.
bool CSockLib::Shutdown() {
    log(CSS_LOG_DETAIL, "Shutdown");
    if (fd_ < 0) return true;
    int rc = shutdown(fd_, SHUT_RD);
    if (rc != 0)
        log(CSS_LOG_ERROR, "Shutdown: shutdown returned %ld (%ld)", static_cast<long>(rc),
            static_cast<long>(errno));
    closeSocket();
    return rc == 0;
}

// Makes one attempt at one address with one client port, on a socket of its own. The descriptor
// stays open only with kConnected; on the other ways out it is closed or was never opened.
int CSockLib::tryAddress(const sockaddr* address, socklen_t length, const sockaddr* local,
                         socklen_t local_length, uint16_t client_port, bool bind_local, time_t start) {
    fd_ = sys_socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0) {
        int err = errno;
        // For example an IPv6 address on a system without IPv6: no error is recorded, and the next
        // address gets its turn.
        if (err == EAFNOSUPPORT) return kSkipFamily;
        log(CSS_LOG_ERROR, "Connect: socket failed(err=%ld)", static_cast<long>(err));
        error_->Set(CSS_ERR_SOCKET, err);
        return kEnd;
    }
    // cure says that another client port might succeed. ask turns false when binding fails, which
    // skips both the connect and the question to the callback.
    bool cure = false;
    bool connected = false;
    bool ask = true;
    if (bind_local) {
        // The port is written into a copy, since local is const and serves every attempt. Port 0
        // lets the system choose one.
        sockaddr_storage bound{};
        memcpy(&bound, local, local_length);
        set_port(reinterpret_cast<sockaddr*>(&bound), client_port);
        if (client_port)
            log(CSS_LOG_DETAIL, "Connect: binding to client port %ld", static_cast<long>(client_port));
        if (sys_bind(fd_, reinterpret_cast<sockaddr*>(&bound), local_length) != 0) {
            log(CSS_LOG_ERROR, "Connect: failed to bind client socket (err=%ld)", static_cast<long>(errno));
            cure = true;
            ask = false;
        }
    }
    if (ask) {
        log(CSS_LOG_DETAIL, "Connect: attempting to connect");
        int err = 0;
        // The socket is non-blocking, so EINPROGRESS is the usual answer here. After EINTR the
        // handshake also goes on in the background, so both are waited for; calling connect again
        // would not be right.
        if (sys_connect(fd_, address, length) != 0) {
            err = errno;
            if (err == EINPROGRESS || err == EINTR) {
                // The handshake is waited for as a write; a time-out is the connect's own.
                switch (waitFor(POLLOUT, &err)) {
                    case WAIT_READY: {
                        // A writable socket only shows that the handshake is over. SO_ERROR tells
                        // how it ended: 0 when connected, else a code such as ECONNREFUSED.
                        socklen_t n = sizeof err;
                        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &n) != 0) err = errno;
                        break;
                    }
                    case WAIT_FAILED:
                        break;
                    case WAIT_TIMED_OUT:
                        // From here a time-out is handled like any failed connect; the check of
                        // the elapsed time further down can then replace it with 241.
                        err = ETIMEDOUT;
                        break;
                    case WAIT_CANCELLED:
                        log(CSS_LOG_DETAIL, "Connect: cancelled");
                        error_->Set(CSS_ERR_CANCELLED, 0);
                        closeSocket();
                        return kEnd;
                }
            }
        }
        if (err == 0) {
            log(CSS_LOG_DETAIL, "osConnect: connect succeeded");
            connected = true;
        } else {
            log(CSS_LOG_ERROR, "osConnect: connect failed, err = %ld", static_cast<long>(err));
            error_->Set(CSS_ERR_CONNECT, err);
            cure = port_may_cure(err);
        }
        int on = 1;
        if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            log(CSS_LOG_DETAIL, "osConnect: setsockopt failed, rc = %ld, err = %ld", -1L,
                static_cast<long>(errno));
    }
    if (connected) {
        // The first address that worked is kept, so a later connect goes straight to the same
        // server without resolving its name.
        if (cache_.length == 0) {
            cache_.length = static_cast<uint16_t>(length);
            memcpy(cache_.address, address, length);
        }
        error_->Clear();
        if (last_activity_ == 0) last_activity_ = time(nullptr);
        return kConnected;
    }
    log(CSS_LOG_DETAIL, "Connect: connect failed or timed-out");
    if (error_->code() == CSS_ERR_CANCELLED) {
        closeSocket();
        return kEnd;
    }
    if (ask && callbacks_ && callbacks_->continue_fn &&
        !callbacks_->continue_fn(callbacks_->continue_context)) {
        log(CSS_LOG_DETAIL, "Connect: cancelled");
        // The connect error recorded above would win over the cancellation, since the first
        // failure stays; it has to be cleared first.
        error_->Clear();
        error_->Set(CSS_ERR_CANCELLED, 0);
        closeSocket();
        return kEnd;
    }
    closeSocket();
    if (timeout_) {
        time_t now = time(nullptr);
        log(CSS_LOG_DETAIL, "Connect: start_time = %ld, cur_time = %ld, _timeout = %ld",
            static_cast<long>(start), static_cast<long>(now), static_cast<long>(timeout_));
        // start belongs to the whole connect, so the attempts share this limit. With 10 s, a
        // refusal after 4 s lets the next address be tried, while a failure after 11 s ends
        // everything with 241.
        if (now - start >= static_cast<time_t>(timeout_)) {
            log(CSS_LOG_ERROR, "Connect: timed out");
            error_->Clear();
            error_->Set(CSS_ERR_CONNECT_TIMEOUT, 0);
            return kEnd;
        }
    }
    return cure ? kTryOtherPort : kFailed;
}

// Tries all addresses with one client port, then moves to the next port if that may help. low_port
// 0 means there is no range, which leaves a single pass. With a range, high_port must not be below
// low_port.
bool CSockLib::connectLoop(const addrinfo* servers, const sockaddr* local, socklen_t local_length,
                           bool bind_local, uint16_t low_port, uint16_t high_port) {
    bool range = low_port != 0;
    uint16_t first = 0;
    if (range) {
        // The random byte stream serves with or without a crypto provider (its generator when the
        // system has no random device); only a stream that gives nothing leaves the lowest port first.
        uint32_t r = 0;
        CryptoRandIStream random;
        if (random.get(&r, sizeof r) != sizeof r) r = 0;
        // The span is 32 bits wide because 16 could not hold all 65536 ports. For 5000 to 5009 it
        // is 10, and r = 27 starts at 5007.
        uint32_t span = static_cast<uint32_t>(high_port - low_port) + 1;
        first = static_cast<uint16_t>(low_port + r % span);
    }
    uint16_t client_port = first;
    time_t start = time(nullptr);
    for (;;) {
        bool cure = false;
        int last_err = 0;
        auto attempt = [&](const sockaddr* address, socklen_t length) {
            sockaddr_storage target{};
            memcpy(&target, address, length);
            // Each attempt starts with a clean error, so after several failures the one that
            // remains is from the last attempt.
            error_->Clear();
            int r = tryAddress(reinterpret_cast<sockaddr*>(&target), length, local, local_length, client_port,
                               bind_local, start);
            last_err = errno;
            // The latest attempt decides. If the first address gives EADDRINUSE and the second
            // ECONNREFUSED, cure ends up false and no other port is tried.
            if (r == kTryOtherPort) cure = true;
            if (r == kFailed) cure = false;
            return r;
        };
        if (cache_.length) {
            int r = attempt(reinterpret_cast<const sockaddr*>(cache_.address), cache_.length);
            if (r == kConnected) return true;
            if (r == kEnd) return false;
        } else {
            for (const addrinfo* a = servers; a; a = a->ai_next) {
                int r = attempt(a->ai_addr, a->ai_addrlen);
                if (r == kConnected) return true;
                if (r == kEnd) return false;
            }
        }
        if (!range || !cure) {
            // Takes effect only when the last attempt recorded nothing, as after a failed bind;
            // otherwise its own connect error stays.
            error_->Set(CSS_ERR_CONNECT, last_err);
            return false;
        }
        // Goes round the range: after 5009 comes 5000. Comparing before adding also keeps 65535
        // from wrapping to 0.
        client_port = client_port >= high_port ? low_port : static_cast<uint16_t>(client_port + 1);
        // Back at the starting port, every port has been tried once. A range of one port arrives
        // here after its first pass.
        if (client_port == first) {
            log(CSS_LOG_ERROR, "Connect: bind failed on all ports");
            error_->Clear();
            error_->Set(CSS_ERR_NO_CLIENT_PORT, 0);
            return false;
        }
    }
}

bool CSockLib::Connect(const char* host, uint16_t port, const char*, const char* client_address,
                       uint16_t low_port, uint16_t high_port) {
    // One object holds one connection; a second Connect needs a Shutdown first.
    if (fd_ >= 0) {
        error_->Set(CSS_ERR_CONNECT, EISCONN);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    sockaddr_storage local{};
    socklen_t local_length = 0;
    bool bind_local = client_address || low_port;
    if (client_address) {
        addrinfo* found = nullptr;
        int rc = getaddrinfo(client_address, nullptr, &hints, &found);
        if (rc != 0 || !found) {
            log(CSS_LOG_ERROR, "Connect: getaddrinfo failed on client ip %s", client_address);
            error_->Set(CSS_ERR_RESOLVE, rc, client_address);
            if (found) freeaddrinfo(found);
            return false;
        }
        log(CSS_LOG_DETAIL, "Connect: binding to client ip %s", client_address);
        memcpy(&local, found->ai_addr, found->ai_addrlen);
        local_length = found->ai_addrlen;
        // Limits the server lookup to the family of the client address, because a socket bound to
        // an IPv4 address cannot connect to an IPv6 one, or the reverse.
        hints.ai_family = found->ai_family;
        freeaddrinfo(found);
    } else if (low_port) {
        auto* any = reinterpret_cast<sockaddr_in*>(&local);
        any->sin_family = AF_INET;
        any->sin_addr.s_addr = htonl(INADDR_ANY);
        local_length = sizeof(sockaddr_in);
    }
    addrinfo* servers = nullptr;
    if (cache_.length == 0) {
        const char* name = host && *host ? host : "localhost";
        int rc = getaddrinfo(name, nullptr, &hints, &servers);
        if (rc != 0 || !servers) {
            log(CSS_LOG_ERROR, "Connect: getaddrinfo failed");
            // rc is getaddrinfo's own result code, not an errno value.
            error_->Set(CSS_ERR_RESOLVE, rc, name);
            if (servers) freeaddrinfo(servers);
            return false;
        }
        // The lookup was made without a service, so the addresses come back without a port.
        for (addrinfo* a = servers; a; a = a->ai_next) set_port(a->ai_addr, port);
    } else {
        // Only the address is reused from the cache; the port is the one asked for now.
        set_port(reinterpret_cast<sockaddr*>(cache_.address), port);
    }
    bool ok = connectLoop(servers, reinterpret_cast<sockaddr*>(&local), local_length, bind_local, low_port,
                          low_port ? high_port : 0);
    if (servers) freeaddrinfo(servers);
    return ok;
}

// Connects to an address remembered elsewhere, with no name to resolve. The length is checked
// first because later copies trust it; a null, empty or overlong cache gives EINVAL.
bool CSockLib::Connect(const CSServerAddrCache* cache, uint16_t port) {
    if (!cache || cache->length == 0 || cache->length > sizeof cache_.address) {
        error_->Set(CSS_ERR_CONNECT, EINVAL);
        return false;
    }
    cache_ = *cache;
    return Connect(nullptr, port, nullptr, nullptr, 0, 0);
}

// ---- The stream ------------------------------------------------------------------------------------

TcpipClientSyncStream::TcpipClientSyncStream(ClientSyncStream* lower, CSSError* error,
                                             const CSSCallbacks* callbacks, UTLog* log)
    : ClientSyncStreamBase(lower, error, callbacks, log) {}

// Either proxy option switches both host and port to the proxy names. With only proxy_host given,
// the port comes from _default_proxy_port.
bool TcpipClientSyncStream::getOptions(OptionList* options) {
    getLoggingOption(options, "_log_tcpip", "tcpip");
    bool proxy = options->FindFirst("proxy_port", 0) || options->FindFirst("proxy_host", 0);
    const char* host_name = proxy ? "proxy_host" : "host";
    const char* port_name = proxy ? "proxy_port" : "port";
    const char* default_port_name = proxy ? "_default_proxy_port" : "_default_port";
    uint32_t port = 0;
    // The default is read first so that an explicit port overwrites it. If both leave 0, 2439 is
    // used at the end.
    getValue(options, &port, default_port_name, false);
    getValue(options, &port, port_name, false);
    if (option_error_) return false;
    // Checked before narrowing to 16 bits, where 65536 would turn into 0.
    if (port > 65535) {
        error_->Set(CSS_ERR_PORT_RANGE, 0, static_cast<int64_t>(port));
        return false;
    }
    port_ = static_cast<uint16_t>(port);
    host_ = nullptr;
    getValue(options, &host_, host_name);
    uint32_t low = 0, high = 0;
    if (getValue(options, &low, &high, "client_port") == OPTION_OK) {
        if (low > 65535 || high > 65535) {
            error_->Set(CSS_ERR_PORT_RANGE, 0, static_cast<int64_t>(low > 65535 ? low : high));
            return false;
        }
        // An upper end of 0 stands for 100 ports above the lower one, capped at the last port:
        // 5000 gives 5100 and 65500 gives 65535. A reversed range shrinks to its lower port, which
        // keeps high >= low for connectLoop.
        if (high == 0) high = low + 100 > 65535 ? 65535 : low + 100;
        if (high < low) high = low;
        low_port_ = static_cast<uint16_t>(low);
        high_port_ = static_cast<uint16_t>(high);
    }
    getValue(options, &timeout_, "timeout", false);
    getValue(options, &adapter_name_, "network_adapter_name");
    getValue(options, &client_address_, "client_ip_addr");
    if (port_ == 0) port_ = 2439;
    return !option_error_;
}

bool TcpipClientSyncStream::Init(OptionList* options) {
    bool ok = getOptions(options);
    if (ok) {
        // The socket class logs through this stream's context, but only from level 2 on; below
        // that it gets null and stays silent.
        UTLog* sock_log = log_ && UTLogContext::GetDefaultLevelFromFilter(log_context_.filter()) >= 2
                              ? static_cast<UTLog*>(&log_context_)
                              : nullptr;
        ok = sock_.Init(error_, callbacks_, timeout_, sock_log, flag_);
        if (!ok) WriteLine(CSS_LOG_ERROR, "OpenConnection: CSockLib.Init failed");
        initialised_ = ok;
    }
    if (!ok) Fini();
    return ok;
}

// The flag makes this safe to repeat and also covers an Init that failed before the socket class
// was started.
bool TcpipClientSyncStream::Fini() {
    if (initialised_) sock_.Fini();
    initialised_ = false;
    return true;
}

bool TcpipClientSyncStream::OpenConnection() {
    if (error_->pending()) return false;
    WriteLine(CSS_LOG_PROGRESS, "OpenConnection: connecting to %s:%ld", host_ ? host_ : "localhost",
              static_cast<long>(port_));
    error_->Clear();
    bool ok = sock_.Connect(host_, port_, adapter_name_, client_address_, low_port_, high_port_);
    WriteLine(CSS_LOG_DETAIL,
              ok ? "OpenConnection: connection successful" : "OpenConnection: connection failed");
    return ok;
}

// The socket is closed in any case. The result tells whether the stack has an error pending, so it
// is false after an earlier failed read or write even if closing went well.
bool TcpipClientSyncStream::CloseConnection() {
    sock_.Shutdown();
    WriteLine(CSS_LOG_PROGRESS, "CloseConnection: disconnected from %s", host_ ? host_ : "localhost");
    return !error_->pending();
}

int64_t TcpipClientSyncStream::WriteImmediate(const void* data, size_t length) {
    if (error_->pending()) return -1;
    // One step moves at most what a 32-bit count can say.
    int64_t n = length > INT32_MAX ? INT32_MAX : static_cast<int64_t>(length);
    int64_t rc = sock_.Send(data, n);
    // Nothing sent for a non-empty request is treated as a closed socket. The 0 ends the base's
    // loop with the bytes so far, and the recorded error makes the next call return -1.
    if (rc == 0 && n > 0) {
        WriteLine(CSS_LOG_ERROR, "WriteImmediate: failed to write %ld (0x%lx) %s; socket was closed",
                  static_cast<long>(n), static_cast<unsigned long>(n), css_bytes(n));
        error_->Set(CSS_ERR_WRITE, 0, n);
        return 0;
    }
    if (rc < 0) {
        WriteLine(CSS_LOG_ERROR, "WriteImmediate: failed to write %ld (0x%lx) %s (rc=%ld)",
                  static_cast<long>(n), static_cast<unsigned long>(n), css_bytes(n), static_cast<long>(rc));
        // Send has already recorded the precise cause, such as 202 for a time-out or 218 for a
        // cancellation. The first failure stays, so this one does not replace it.
        error_->Set(CSS_ERR_WRITE, 0, n);
        return -1;
    }
    return rc;
}

int64_t TcpipClientSyncStream::ReadImmediate(void* buffer, size_t length) {
    if (error_->pending()) return -1;
    int64_t n = length > INT32_MAX ? INT32_MAX : static_cast<int64_t>(length);
    int64_t rc = sock_.Recv(buffer, n);
    if (rc == 0 && n > 0) {
        WriteLine(CSS_LOG_ERROR, "ReadImmediate: failed to read %ld %s; socket was closed",
                  static_cast<long>(n), css_bytes(n));
        // The peer's end is recorded as a read error with 0 bytes, so further reads return -1. The
        // cast picks the number overload; a plain 0 would fit a null text equally well and not
        // compile.
        error_->Set(CSS_ERR_READ, 0, static_cast<int64_t>(0));
        return 0;
    }
    if (rc < 0) {
        WriteLine(CSS_LOG_ERROR, "ReadImmediate: failed to read %ld %s; rc = %ld", static_cast<long>(n),
                  css_bytes(n), static_cast<long>(rc));
        error_->Set(CSS_ERR_READ, 0, n);
        return -1;
    }
    return rc;
}

// This layer buffers nothing, so there is nothing to push out and only the error state is
// reported.
bool TcpipClientSyncStream::Flush(bool) {
    return !error_->pending();
}

bool TcpipClientSyncStream::SetOption(css_internal_stream_id, CSSOption option, void* value, size_t) {
    if (option != CSS_OPT_TIMEOUT) return false;
    // The number of seconds travels in the pointer itself; value is not dereferenced. The socket
    // class keeps its own copy, so both are updated.
    timeout_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
    sock_.SetTimeout(timeout_);
    return true;
}

intptr_t TcpipClientSyncStream::GetProperty(css_internal_stream_id, CSSProperty property, void*) {
    return property == CSS_PROP_LAST_ACTIVITY ? static_cast<intptr_t>(sock_.last_activity()) : 0;
}

bool TcpipClientSyncStream::DoLiveness() {
    return false;
}

// Returns null when the callbacks give no memory, without recording an error here. The object must
// be released through Destroy, which gives the memory back to the same callbacks.
ClientSyncStream* CreateTcpipStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                    UTLog* log) {
    return css_new<TcpipClientSyncStream>(callbacks, lower, error, callbacks, log);
}
