// A socket descriptor behind virtual operations. System calls are repeated on EINTR; accept,
// connect, bind and listen mark their descriptor close-on-exec. The destructor does not close
// the descriptor: close() does, once.
// No locks: the closed and shut-down flags (atomic) let another thread end a waiting receive.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/containers/list_base.h"

class IPAddress;

typedef int (*a_socket_yield_cb)(void* context);

class Socket : public c_utils_link {
  public:
    enum a_socket_type { SOCKET_OTHER = 0, SOCKET_UDP = 1, SOCKET_TCP = 2, SOCKET_LOCAL = 3 };
    enum a_socket_shutdown_flag { SHUTDOWN_SEND = 0, SHUTDOWN_RECEIVE = 1, SHUTDOWN_BOTH = 2 };
    struct a_last_error {
        int32_t reserved;
        int32_t error;
    };

    Socket();
    ~Socket() override;
    Socket(const Socket&) = delete;

    virtual int init(int domain, int type, int protocol);
    virtual int init(a_socket_type type, bool ipv6);
    virtual int init(int descriptor, a_socket_type type, bool ipv6);
    virtual int init(const Socket& other);
    virtual int recv(void* buffer, size_t size, IPAddress& sender);
    virtual int recv(void* buffer, size_t size);
    virtual int send(const void* buffer, size_t size, const IPAddress& target);
    virtual int send(const void* buffer, size_t size);
    virtual int send_with_yield(const void* buffer, size_t size, a_socket_yield_cb yield, void* context);
    virtual int shutdown(int flag);
    virtual int close();
    virtual int bind(const IPAddress& address);
    virtual int connect(const IPAddress& address);
    virtual int getsockname(IPAddress& address);
    virtual int getpeername(IPAddress& address);
    virtual int setsockopt(int level, int name, const void* value, socklen_t length);
    virtual int getsockopt(int level, int name, void* value, socklen_t* length);
    virtual int listen(int backlog);
    virtual int accept(IPAddress& peer, Socket& accepted);
    virtual const char* get_class();
    virtual int allow_broadcast();
    virtual int add_membership(const IPAddress& group, const IPAddress& interface_address);
    virtual int set_blocking_state(bool blocking);
    virtual int set_Nagle_algorithm(bool no_delay);
    virtual a_last_error getLastError();
    virtual int recv(void* buffer, size_t size, sockaddr_storage* from, socklen_t* length);
    virtual int send(const void* buffer, size_t size, const sockaddr_storage* to, socklen_t length);

    // Polls for readability and/or writability (errors always) up to limit_us; -1 on an error
    // condition or a failed poll, else 0 with the flags set to what is ready.
    int select(bool* read, bool* write, int64_t limit_us);

    Socket& operator=(const Socket& other);
    bool operator==(const Socket& other) const { return descriptor_ == other.descriptor_; }

    int descriptor() const { return descriptor_; }
    bool closed() const { return closed_ != 0; }
    bool shared() const { return shared_ != 0; }
    a_socket_type type() const { return type_; }
    bool ipv6() const { return ipv6_ != 0; }
    bool blocking() const { return blocking_ != 0; }

  protected:
    int descriptor_ = -1;
    std::atomic<uint32_t> closed_{1};
    std::atomic<uint32_t> receive_shut_{0};  // this object shut its receiving side
    uint32_t shared_ = 0;
    a_socket_type type_ = SOCKET_OTHER;
    uint32_t ipv6_ = 0;
    uint32_t blocking_ = 1;
};

class Socket_list : public c_utils_list_base {
  public:
    Socket* first_socket() const { return static_cast<Socket*>(first()); }
    Socket* next_socket(const Socket* s) const { return static_cast<Socket*>(next(s)); }
    // Takes every socket out of the list without deleting it.
    void unlink_all() {
        while (c_utils_link* l = first()) l->unlink();
    }
};

// A non-blocking socket whose receives, sends and connects end after a time limit (milliseconds;
// below 1 none), waiting in steps of 250 ms. A timed-out operation sets the timed-out flag and
// saves error 110 (ETIMEDOUT), which getLastError gives once before the system's own.
class TimedSocket : public Socket {
  public:
    explicit TimedSocket(int32_t limit_ms = 0) : limit_ms_(limit_ms) {}
    ~TimedSocket() override;

    int init(int domain, int type, int protocol) override;
    int init(a_socket_type type, bool ipv6) override;
    int init(int descriptor, a_socket_type type, bool ipv6) override;
    int init(const Socket& other) override;
    int recv(void* buffer, size_t size) override;
    int send(const void* buffer, size_t size) override;
    int send_with_yield(const void* buffer, size_t size, a_socket_yield_cb yield, void* context) override;
    int connect(const IPAddress& address) override;
    int set_blocking_state(bool blocking) override;
    a_last_error getLastError() override;
    int recv(void* buffer, size_t size, sockaddr_storage* from, socklen_t* length) override;
    int send(const void* buffer, size_t size, const sockaddr_storage* to, socklen_t length) override;
    // The yield routine runs between waits; 0 from it ends the connect with -1.
    virtual int connect_with_yield(const IPAddress& address, a_socket_yield_cb yield, void* context);

    using Socket::recv;
    using Socket::send;

    void set_time_limit(int32_t limit_ms) { limit_ms_ = limit_ms; }
    bool timed_out() const { return timed_out_ != 0; }

  private:
    // 1 ready, 0 timed out, -1 the wait failed (its error saved); with one_step, 2 when a step
    // passed without either.
    int wait(short events, int64_t start_ms, bool one_step = false);
    int nonblocking(int result);

    int32_t limit_ms_;
    uint32_t timed_out_ = 0;
    int32_t saved_error_ = 0;
};

// A datagram socket; the largest message it can send is not known here.
class UdpSocket : public Socket {
  public:
    int get_max_msg_size() const { return -1; }
};

// Sockets polled together: one list waits for reading, one for writing, and the sockets found in
// error end in the third. A socket is in one list at a time (the lists are intrusive).
class SelectList {
  public:
    typedef int (*a_idle_cb)(void* context);  // nonzero: go on waiting
    typedef void (*a_not_ready_cb)(Socket* socket, void* context);

    SelectList() = default;
    ~SelectList();  // empties the lists; the sockets stay their owners'
    SelectList(const SelectList&) = delete;
    SelectList& operator=(const SelectList&) = delete;

    void addReadSocket(Socket* s) { read_.append(s); }
    void addWriteSocket(Socket* s) { write_.append(s); }
    Socket* removeReadSocket(int descriptor);
    Socket* removeWriteSocket(int descriptor);

    // Polls every listed socket up to limit_us (below 0: no limit), in slices of 300 ms while the
    // idle routine asks to go on. Afterwards every socket that is not ready gets the not-ready
    // routine, and every socket with an error condition moves to the error list. The number of
    // ready sockets, or -1 when the poll failed.
    int select_us(int64_t limit_us, a_idle_cb idle = nullptr, void* idle_context = nullptr,
                  a_not_ready_cb not_ready = nullptr, void* not_ready_context = nullptr);

    Socket_list& read_list() { return read_; }
    Socket_list& write_list() { return write_; }
    Socket_list& error_list() { return error_; }

  private:
    Socket_list read_, write_, error_;
};
