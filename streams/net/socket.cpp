/*
 * Carries out the socket operations over POSIX calls, first in a plain form that normally blocks,
 * then in a timed form that keeps its descriptor non-blocking, and last a poll over lists of
 * sockets. An init overload must succeed before I/O; it fills in the descriptor, the type and the
 * state flags that the later calls consult. The short forms of send and receive funnel into a few
 * virtual ones, so the timed class changes their behaviour by overriding those. Plain receives
 * with a sender address poll in steps and watch the closed and shut-down flags, while timed
 * operations try the system call first and wait only when it would block. Failures come back as -1
 * with the cause in errno or in the timed socket's saved error, except that init returns 0 for
 * failure and 1 for success.
 */
#include "streams/net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "streams/net/ip_address.h"
#include "streams/net/tcp_util.h"

namespace {

// Reads the flags first so that other descriptor flags survive the write. A failure is ignored, so
// callers cannot tell whether the mark was set.
void set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Repeats the whole call for as long as it fails with EINTR, so other errors reach the caller with
// errno intact. The call must report failure as a negative value.
template <typename Call>
auto retry(Call call) -> decltype(call()) {
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// The AF_UNIX test has to come first: a local stream socket is created with protocol 0, which the
// next line would take for TCP. So (AF_UNIX, SOCK_STREAM, 0) gives SOCKET_LOCAL and (AF_INET,
// SOCK_STREAM, 0) gives SOCKET_TCP.
Socket::a_socket_type type_of(int domain, int type, int protocol) {
    if (domain == AF_UNIX && type == SOCK_STREAM) return Socket::SOCKET_LOCAL;
    if (protocol == IPPROTO_TCP || (protocol == 0 && type == SOCK_STREAM)) return Socket::SOCKET_TCP;
    if (protocol == IPPROTO_UDP || (protocol == 0 && type == SOCK_DGRAM)) return Socket::SOCKET_UDP;
    return Socket::SOCKET_OTHER;
}

}  // namespace

Socket::Socket() = default;
Socket::~Socket() = default;

// On failure the object keeps its former state. On success the former descriptor is overwritten
// without being closed, so an owner has to call close() before initialising again.
int Socket::init(int domain, int type, int protocol) {
    // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
    // could inherit the descriptor.
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return 0;
    descriptor_ = fd;
    closed_ = 0;
    receive_shut_ = 0;
    shared_ = 0;
    ipv6_ = domain == AF_INET6;
    type_ = type_of(domain, type, protocol);
    blocking_ = 1;
    return 1;
}

// Ends in the virtual three-integer init, so a derived class's override of that one runs here too.
// The IPv6 check applies to every type, although a local socket then ignores the flag when
// choosing its domain.
int Socket::init(a_socket_type type, bool ipv6) {
    if (ipv6 && !TcpUtil::IsIPv6Supported()) return 0;
    int domain = ipv6 ? AF_INET6 : AF_INET;
    switch (type) {
        case SOCKET_TCP:
            return init(domain, SOCK_STREAM, IPPROTO_TCP);
        case SOCKET_UDP:
            return init(domain, SOCK_DGRAM, IPPROTO_UDP);
        case SOCKET_LOCAL:
            return init(AF_UNIX, SOCK_STREAM, 0);
        default:
            return 0;
    }
}

// Takes over an existing descriptor without querying it: type, address family and blocking mode
// are recorded as given or assumed, so the caller must pass values that match.
int Socket::init(int descriptor, a_socket_type type, bool ipv6) {
    if (descriptor < 0) return 0;
    descriptor_ = descriptor;
    closed_ = 0;
    receive_shut_ = 0;
    shared_ = 0;
    type_ = type;
    ipv6_ = ipv6;
    blocking_ = 1;
    return 1;
}

// Both objects now use the same descriptor number; nothing is duplicated. The flags are copied as
// they stand at this moment, and a later close() on one object does not show in the other, so just
// one of them may close the descriptor.
int Socket::init(const Socket& other) {
    descriptor_ = other.descriptor_;
    closed_ = other.closed_.load();
    receive_shut_ = other.receive_shut_.load();
    // A copy of a closed socket has no open descriptor to share.
    shared_ = closed_ ? 0 : 1;
    type_ = other.type_;
    ipv6_ = other.ipv6_;
    blocking_ = other.blocking_;
    return 1;
}

Socket& Socket::operator=(const Socket& other) {
    if (this != &other) init(other);
    return *this;
}

// The kernel writes straight into the sender's storage, and reset then records the length it
// returned. The length starts as the full capacity because recvfrom reads it before replacing it.
// After a failure the sender is not reset.
int Socket::recv(void* buffer, size_t size, IPAddress& sender) {
    socklen_t n = sizeof(sockaddr_storage);
    int rc = recv(buffer, size, sender.storage(), &n);
    if (rc >= 0) sender.reset(sender.storage(), n);
    return rc;
}

// Goes directly to the system call, without the stepwise wait of the overload that reports a
// sender. On a stream, 0 means the peer has finished sending.
int Socket::recv(void* buffer, size_t size) {
    return static_cast<int>(retry([&] { return ::recv(descriptor_, buffer, size, 0); }));
}

int Socket::send(const void* buffer, size_t size, const IPAddress& target) {
    return send(buffer, size, target.storage(), target.length());
}

int Socket::send(const void* buffer, size_t size) {
    return send_with_yield(buffer, size, nullptr, nullptr);
}

// Loops until the whole buffer is accepted: with 10 bytes of which the first call takes 6, the
// next sends 4 from offset 6. When the socket is full, a yield routine that returns 0 ends the
// send with the count so far, or -1 and EAGAIN if nothing went out. A nonzero result tries again
// at once. Any other error gives -1 even after partial progress, and size 0 returns 0 without a
// system call.
int Socket::send_with_yield(const void* buffer, size_t size, a_socket_yield_cb yield, void* context) {
    const char* p = static_cast<const char*>(buffer);
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        ssize_t rc = retry([&] { return ::send(descriptor_, p + sent, size - sent, MSG_NOSIGNAL); });
        if (rc >= 0) {
            sent += static_cast<size_t>(rc);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (yield) {
            if (yield(context) == 0) {
                if (sent) return static_cast<int>(sent);
                errno = EAGAIN;
                return -1;
            }
            continue;
        }
        // The flag must be true on entry for select to ask for writability. The limit comes to
        // 4294967 ms, about 71 minutes, and is no deadline: when it passes, select returns 0 and
        // the loop simply sends again.
        bool write = true;
        if (select(nullptr, &write, 4294967LL * 1000) < 0) return -1;
    }
    return static_cast<int>(size);
}

int Socket::shutdown(int flag) {
    // Any value other than the two single directions shuts down both.
    int how = flag == SHUTDOWN_SEND ? SHUT_WR : flag == SHUTDOWN_RECEIVE ? SHUT_RD : SHUT_RDWR;
    // Marked first: the shutdown wakes a waiting datagram receive, which must see it as the end
    // rather than read the wake-up as an empty datagram.
    if (how != SHUT_WR) receive_shut_ = 1;
    return ::shutdown(descriptor_, how);
}

// The flag makes a second call return 0 without touching the descriptor, whose number the system
// may have given to another file by then. descriptor_ keeps its old value after closing.
int Socket::close() {
    int rc = 0;
    if (!closed_ && descriptor_ >= 0) rc = ::close(descriptor_);
    closed_ = 1;
    shared_ = 0;
    return rc;
}

int Socket::bind(const IPAddress& address) {
    int rc = ::bind(descriptor_, reinterpret_cast<const sockaddr*>(address.storage()), address.length());
    if (rc == 0) set_cloexec(descriptor_);
    return rc == 0 ? 0 : -1;
}

// An interrupted attempt is polled for writability without a time limit and then connected again;
// EISCONN from that second call means the first one succeeded. EINPROGRESS is not part of the
// loop, so a non-blocking descriptor gets -1 while its connect is still under way.
int Socket::connect(const IPAddress& address) {
    if (!address.valid()) {
        errno = EINVAL;
        return -1;
    }
    int rc = ::connect(descriptor_, reinterpret_cast<const sockaddr*>(address.storage()), address.length());
    // An interrupted connect goes on in the background; waiting for it is a second connect.
    while (rc < 0 && (errno == EINTR || errno == EALREADY)) {
        bool write = true;
        if (select(nullptr, &write, -1) < 0) break;
        rc = ::connect(descriptor_, reinterpret_cast<const sockaddr*>(address.storage()), address.length());
    }
    if (rc < 0 && errno == EISCONN) rc = 0;
    if (rc == 0) set_cloexec(descriptor_);
    return rc == 0 ? 0 : -1;
}

int Socket::getsockname(IPAddress& address) {
    socklen_t n = sizeof(sockaddr_storage);
    if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(address.storage()), &n) != 0) return -1;
    address.reset(address.storage(), n);
    return 0;
}

int Socket::getpeername(IPAddress& address) {
    socklen_t n = sizeof(sockaddr_storage);
    if (::getpeername(descriptor_, reinterpret_cast<sockaddr*>(address.storage()), &n) != 0) return -1;
    address.reset(address.storage(), n);
    return 0;
}

int Socket::setsockopt(int level, int name, const void* value, socklen_t length) {
    return ::setsockopt(descriptor_, level, name, value, length);
}

int Socket::getsockopt(int level, int name, void* value, socklen_t* length) {
    return ::getsockopt(descriptor_, level, name, value, length);
}

int Socket::listen(int backlog) {
    int rc = ::listen(descriptor_, backlog);
    if (rc == 0) set_cloexec(descriptor_);
    return rc == 0 ? 0 : -1;
}

// The new socket takes the listener's type and is set up through its own virtual init, so passing
// a TimedSocket yields a non-blocking one.
int Socket::accept(IPAddress& peer, Socket& accepted) {
    if (closed_) {
        errno = EBADF;
        return -1;
    }
    sockaddr_storage from{};
    socklen_t n = sizeof from;
    int fd = static_cast<int>(
        retry([&] { return ::accept4(descriptor_, reinterpret_cast<sockaddr*>(&from), &n, SOCK_CLOEXEC); }));
    if (fd < 0) return -1;
    peer.reset(&from, n);
    // If the target does not take the descriptor, nobody else owns it, so it is closed here to
    // avoid a leak.
    if (!accepted.init(fd, type_, false)) {
        ::close(fd);
        return -1;
    }
    return 0;
}

const char* Socket::get_class() {
    IPAddress local(*this);
    if (!local.valid()) return "";
    return TcpUtil::GetClass(local.storage(), local.length());
}

int Socket::allow_broadcast() {
    int on = 1;
    return setsockopt(SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

// The group's family alone picks the branch, so an IPv4 group needs an IPv4 interface address.
// IPv6 names the interface by index, taken from the scope id, where 0 leaves the choice to the
// system; IPv4 names it by address. The IPv6 branch also makes that interface the one for outgoing
// multicast.
int Socket::add_membership(const IPAddress& group, const IPAddress& interface_address) {
    if (group.ipv6()) {
        unsigned index = interface_address.getScopeId();
        if (setsockopt(IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) return -1;
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(group.storage())->sin6_addr;
        request.ipv6mr_interface = index;
        return setsockopt(IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request);
    }
    ip_mreq request{};
    request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group.storage())->sin_addr;
    request.imr_interface = reinterpret_cast<const sockaddr_in*>(interface_address.storage())->sin_addr;
    return setsockopt(IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

// FIONBIO takes nonzero for non-blocking, hence the inversion. The recorded mode changes only
// after the ioctl succeeds, so it stays in step with the descriptor.
int Socket::set_blocking_state(bool blocking) {
    int on = blocking ? 0 : 1;
    if (ioctl(descriptor_, FIONBIO, &on) != 0) return -1;
    blocking_ = blocking;
    return 0;
}

// True sets TCP_NODELAY and so switches the algorithm off; false switches it back on.
int Socket::set_Nagle_algorithm(bool no_delay) {
    int on = no_delay ? 1 : 0;
    return setsockopt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// errno belongs to the calling thread and later calls may overwrite it, so ask right after the
// failure and on the same thread.
Socket::a_last_error Socket::getLastError() {
    return {0, errno};
}

int Socket::recv(void* buffer, size_t size, sockaddr_storage* from, socklen_t* length) {
    // Waits in steps so that another thread's close ends the wait.
    for (;;) {
        // Only datagram sockets stop on the shut-down flag: a stream's receive returns 0 after a
        // shutdown, which already tells the end.
        if (closed_ || (receive_shut_ && type_ == SOCKET_UDP)) {
            errno = EBADF;
            return -1;
        }
        pollfd p{descriptor_, POLLIN, 0};
        // The step bounds how long a close from another thread can go unnoticed, to about 500 ms.
        int rc = ::poll(&p, 1, 500);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        // Checks the flag again after waking, since the shutdown itself may have caused the
        // wake-up; the loop then ends with EBADF at its top. Error conditions also break out, and
        // recvfrom reports them.
        if (rc > 0 && !(receive_shut_ && type_ == SOCKET_UDP)) break;
    }
    return static_cast<int>(retry(
        [&] { return ::recvfrom(descriptor_, buffer, size, 0, reinterpret_cast<sockaddr*>(from), length); }));
}

int Socket::send(const void* buffer, size_t size, const sockaddr_storage* to, socklen_t length) {
    return static_cast<int>(retry([&] {
        return ::sendto(descriptor_, buffer, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to),
                        length);
    }));
}

// The flags say on entry what to wait for and on return what is ready; a timeout returns 0 with
// both false. Microseconds are cut to whole milliseconds, so 2500 waits 2 ms and 999 does not wait
// at all.
int Socket::select(bool* read, bool* write, int64_t limit_us) {
    pollfd p{descriptor_, 0, 0};
    if (read && *read) p.events |= POLLIN;
    if (write && *write) p.events |= POLLOUT;
    int64_t ms = limit_us < 0 ? -1 : limit_us / 1000;
    // poll takes an int, so a longer limit is capped rather than wrapping to a negative value,
    // which would mean no limit.
    if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
    int rc = static_cast<int>(retry([&] { return ::poll(&p, 1, static_cast<int>(ms)); }));
    if (rc < 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
    // A hang-up counts as readable so that the caller goes on to receive and finds the end of the
    // stream.
    if (read) *read = (p.revents & (POLLIN | POLLHUP)) != 0;
    if (write) *write = (p.revents & POLLOUT) != 0;
    return 0;
}

// ---- Timed sockets ----------------------------------------------------------------------------------

namespace {

// The monotonic clock keeps time limits unaffected by changes to the system time.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The last two codes come from a connect still under way; the others mean a full or empty buffer.
bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EALREADY;
}

}  // namespace

TimedSocket::~TimedSocket() = default;

// Passes an init result through and switches the mode only if it succeeded. For a shared
// descriptor the mode change also reaches the other object, whose own blocking flag does not
// follow.
int TimedSocket::nonblocking(int result) {
    if (result) {
        int on = 1;
        ioctl(descriptor_, FIONBIO, &on);
        blocking_ = 0;
    }
    return result;
}

int TimedSocket::init(int domain, int type, int protocol) {
    return nonblocking(Socket::init(domain, type, protocol));
}
int TimedSocket::init(a_socket_type type, bool ipv6) {
    // The base version calls back into the three-integer override above, so the mode is set twice
    // here, which changes nothing.
    return nonblocking(Socket::init(type, ipv6));
}
int TimedSocket::init(int descriptor, a_socket_type type, bool ipv6) {
    return nonblocking(Socket::init(descriptor, type, ipv6));
}
int TimedSocket::init(const Socket& other) {
    return nonblocking(Socket::init(other));
}

// Ignored but reported as success: the time limits depend on system calls that return at once
// instead of blocking.
int TimedSocket::set_blocking_state(bool) {
    return 0;
}

// start is when the whole operation began, so repeated waits draw on one budget. With a limit of
// 600 ms and nothing happening, the steps are 250, 250 and 100, and then it times out. Without a
// limit it goes on in 250 ms steps. Error and hang-up events also return 1, leaving the caller's
// next system call to find out the cause.
int TimedSocket::wait(short events, int64_t start, bool one_step) {
    for (;;) {
        int64_t step = 250;
        if (limit_ms_ >= 1) {
            int64_t left = limit_ms_ - (now_ms() - start);
            if (left <= 0) {
                timed_out_ = 1;
                saved_error_ = ETIMEDOUT;
                return 0;
            }
            if (left < step) step = left;
        }
        pollfd p{descriptor_, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(step));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            saved_error_ = errno;
            return -1;
        }
        if (rc > 0) return 1;
        if (one_step) return 2;
    }
}

Socket::a_last_error TimedSocket::getLastError() {
    if (saved_error_) {
        int32_t e = saved_error_;
        saved_error_ = 0;
        return {0, e};
    }
    return Socket::getLastError();
}

int TimedSocket::recv(void* buffer, size_t size) {
    return recv(buffer, size, nullptr, nullptr);
}

// Tries to receive before waiting, so data already there is returned without a poll. It tries
// again after each wait, because readiness does not guarantee that the data is still there.
int TimedSocket::recv(void* buffer, size_t size, sockaddr_storage* from, socklen_t* length) {
    int64_t start = now_ms();
    timed_out_ = 0;
    for (;;) {
        ssize_t rc = ::recvfrom(descriptor_, buffer, size, 0, reinterpret_cast<sockaddr*>(from), length);
        if (rc >= 0) return static_cast<int>(rc);
        if (errno == EINTR) continue;
        if (!would_block(errno) || wait(POLLIN, start) <= 0) return -1;
    }
}

int TimedSocket::send(const void* buffer, size_t size) {
    return send_with_yield(buffer, size, nullptr, nullptr);
}

// The time limit covers the entire buffer, not each piece. Unlike the base version, a nonzero
// yield is followed by a wait for room. If the limit passes after 600 of 1000 bytes, the result is
// 600 with timed_out() true, so callers must compare the result with the size. An error from send
// itself gives -1 even after partial progress.
int TimedSocket::send_with_yield(const void* buffer, size_t size, a_socket_yield_cb yield, void* context) {
    const char* p = static_cast<const char*>(buffer);
    size_t sent = 0;
    int64_t start = now_ms();
    timed_out_ = 0;
    while (sent < size) {
        ssize_t rc = ::send(descriptor_, p + sent, size - sent, MSG_NOSIGNAL);
        if (rc >= 0) {
            sent += static_cast<size_t>(rc);
            continue;
        }
        if (errno == EINTR) continue;
        if (!would_block(errno)) return -1;
        if (yield && yield(context) == 0) {
            if (sent) return static_cast<int>(sent);
            errno = EAGAIN;
            return -1;
        }
        if (wait(POLLOUT, start) <= 0) return sent ? static_cast<int>(sent) : -1;
    }
    return static_cast<int>(size);
}

int TimedSocket::send(const void* buffer, size_t size, const sockaddr_storage* to, socklen_t length) {
    int64_t start = now_ms();
    timed_out_ = 0;
    for (;;) {
        ssize_t rc =
            ::sendto(descriptor_, buffer, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), length);
        if (rc >= 0) return static_cast<int>(rc);
        if (errno == EINTR) continue;
        if (!would_block(errno) || wait(POLLOUT, start) <= 0) return -1;
    }
}

int TimedSocket::connect(const IPAddress& address) {
    return connect_with_yield(address, nullptr, nullptr);
}

int TimedSocket::connect_with_yield(const IPAddress& address, a_socket_yield_cb yield, void* context) {
    if (!address.valid()) {
        errno = EINVAL;
        return -1;
    }
    int64_t start = now_ms();
    timed_out_ = 0;
    const auto* target = reinterpret_cast<const sockaddr*>(address.storage());
    int rc = ::connect(descriptor_, target, address.length());
    if (rc == 0 || errno == EISCONN) {
        set_cloexec(descriptor_);
        return 0;
    }
    // An interrupted connect continues in the background, so EINTR is treated like one in
    // progress.
    if (errno != EINTR && !would_block(errno)) return -1;
    for (;;) {
        // Single steps are requested only with a yield routine, so result 2 cannot occur without
        // one and the call below has a routine to run, about every 250 ms.
        int w = wait(POLLOUT, start, yield != nullptr);
        if (w <= 0) return -1;
        if (w == 2) {
            if (yield(context) == 0) return -1;
            continue;
        }
        // Ready: connected or refused; the peer's address tells which.
        sockaddr_storage peer{};
        socklen_t n = sizeof peer;
        if (::getpeername(descriptor_, reinterpret_cast<sockaddr*>(&peer), &n) == 0) {
            set_cloexec(descriptor_);
            return 0;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &err, &len);
        // SO_ERROR delivers the failure as a value, not through errno, so it is saved for
        // getLastError.
        saved_error_ = err ? err : ENOTCONN;
        return -1;
    }
}

// ---- Select lists -----------------------------------------------------------------------------------

SelectList::~SelectList() {
    read_.unlink_all();
    write_.unlink_all();
    error_.unlink_all();
}

namespace {

// Stops at the first match, returning before the unlinked socket could be used to step on. Null
// means that no socket in the list has the descriptor.
Socket* remove_by_descriptor(Socket_list& list, int descriptor) {
    for (Socket* s = list.first_socket(); s; s = list.next_socket(s)) {
        if (s->descriptor() != descriptor) continue;
        s->unlink();
        return s;
    }
    return nullptr;
}

}  // namespace

Socket* SelectList::removeReadSocket(int descriptor) {
    return remove_by_descriptor(read_, descriptor);
}

Socket* SelectList::removeWriteSocket(int descriptor) {
    return remove_by_descriptor(write_, descriptor);
}

// Works on a snapshot: sockets listed by the idle routine are not polled in this call, and the
// listed ones must stay alive until it returns. A failed poll leaves the lists alone and calls no
// not-ready routine. The count does not say which sockets are ready; those are the ones still
// listed for which the not-ready routine was not called.
int SelectList::select_us(int64_t limit_us, a_idle_cb idle, void* idle_context, a_not_ready_cb not_ready,
                          void* not_ready_context) {
    std::vector<pollfd> fds;
    // Runs parallel to fds: index i in both is the same socket.
    std::vector<Socket*> sockets;
    for (Socket_list* list : {&read_, &write_}) {
        for (Socket* s = list->first_socket(); s; s = list->next_socket(s)) {
            fds.push_back({s->descriptor(), static_cast<short>(list == &read_ ? POLLIN : POLLOUT), 0});
            sockets.push_back(s);
        }
    }
    int64_t start = now_ms();
    int64_t limit_ms = limit_us < 0 ? -1 : limit_us / 1000;
    int rc = 0;
    for (;;) {
        // A limit of 700 ms gives slices of 300, 300 and 100; a limit of 0 polls once without
        // waiting.
        int64_t slice = 300;
        if (limit_ms >= 0) {
            int64_t left = limit_ms - (now_ms() - start);
            if (left < slice) slice = left < 0 ? 0 : left;
        }
        rc = ::poll(fds.data(), fds.size(), static_cast<int>(slice));
        if (rc < 0 && errno == EINTR) continue;
        if (rc != 0) break;
        if (limit_ms >= 0 && now_ms() - start >= limit_ms) break;
        // Without an idle routine the wait ends after the first quiet slice, so after about 300 ms
        // even if the limit is longer.
        if (!idle || idle(idle_context) == 0) break;
    }
    if (rc < 0) return -1;
    int ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        short r = fds[i].revents;
        if (r & (POLLERR | POLLNVAL)) {
            // Unlinking comes first because the socket's single link can be in just one list. The
            // loop walks the arrays, so moving sockets between lists does not disturb it.
            sockets[i]->unlink();
            error_.append(sockets[i]);
        } else if (r & (fds[i].events | POLLHUP)) {
            ++ready;
        } else if (not_ready) {
            not_ready(sockets[i], not_ready_context);
        }
    }
    return ready;
}
