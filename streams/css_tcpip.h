// The bottom layer of every network stack: a blocking-style TCP connection with time limits and
// cancellation, over CSockLib.
// - Every wait polls one second at a time while the callbacks hold a continue routine (false
//   cancels with 218), else for the whole time-out; a time-out of 0 waits without limit.
// - The socket is non-blocking underneath, so that neither a connect nor a send to a peer that
//   stops reading can outlast the time-out; send never raises SIGPIPE.
// - With a client port range, a bind or connect refused for the port (EADDRINUSE,
//   EADDRNOTAVAIL) moves on to the next port; the first port is drawn from the crypto
//   environment's random source (the lowest when it has none).
// - The address of the first successful connect is kept: reconnects skip name resolution.
// - All system calls go through one seam (CSockCalls), where tests inject faults and the
//   benchmark counts calls.
// Thread-compatible: the continue routine runs on the calling thread.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "streams/css_stream.h"

// Test seam: the system calls under CSockLib. A null member, or a null table, means the system's.
struct CSockCalls {
    int (*socket_fn)(int domain, int type, int protocol);
    int (*bind_fn)(int fd, const sockaddr* address, socklen_t length);
    int (*connect_fn)(int fd, const sockaddr* address, socklen_t length);
    ssize_t (*send_fn)(int fd, const void* data, size_t n, int flags);
    ssize_t (*recv_fn)(int fd, void* buffer, size_t n, int flags);
    int (*poll_fn)(pollfd* fds, nfds_t n, int timeout_ms);
};
void CSockLib_set_calls(const CSockCalls* calls);

struct CSServerAddrCache {
    uint16_t length = 0;  // 0 = empty
    unsigned char address[sizeof(sockaddr_storage)] = {};
};

class CSockLib {
  public:
    CSockLib() = default;
    ~CSockLib();
    CSockLib(const CSockLib&) = delete;
    CSockLib& operator=(const CSockLib&) = delete;

    bool Init(CSSError* error, const CSSCallbacks* callbacks, uint32_t timeout, UTLog* log, uint8_t flag);
    void Fini();
    bool Connect(const char* host, uint16_t port, const char* adapter_name, const char* client_address,
                 uint16_t low_port, uint16_t high_port);
    bool Connect(const CSServerAddrCache* cache, uint16_t port);
    // One send or receive after readiness: the count, 0 when the peer closed (receive), -1.
    int64_t Send(const void* data, int64_t n);
    int64_t Recv(void* buffer, int64_t n);
    bool Shutdown();

    void SetTimeout(uint32_t seconds) { timeout_ = seconds; }
    time_t last_activity() const { return last_activity_; }
    uint32_t bytes_written() const { return bytes_written_; }
    uint32_t bytes_read() const { return bytes_read_; }
    bool connected() const { return fd_ >= 0; }
    const CSServerAddrCache& cache() const { return cache_; }

    static int BSDStartup(uint8_t flag);
    static void BSDCleanup(uint8_t flag);
    static int BSDGetLastError();

  private:
    enum a_wait { WAIT_READY, WAIT_FAILED, WAIT_TIMED_OUT, WAIT_CANCELLED };
    // Polls for the events in passes, asking the continue routine between them.
    a_wait waitFor(short events, int* err);
    // 0 ready, -1 failed (recorded).
    int sendRecvLoop(bool for_write, int64_t n);
    // 0 connected, 1 failed in a way another client port may cure, 2 failed, 3 ends the attempt.
    int tryAddress(const sockaddr* address, socklen_t length, const sockaddr* local, socklen_t local_length,
                   uint16_t client_port, bool bind_local, time_t start);
    bool connectLoop(const struct addrinfo* servers, const sockaddr* local, socklen_t local_length,
                     bool bind_local, uint16_t low_port, uint16_t high_port);
    void log(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void closeSocket();

    int fd_ = -1;
    CSSError* error_ = nullptr;
    const CSSCallbacks* callbacks_ = nullptr;
    UTLog* log_ = nullptr;
    uint32_t timeout_ = 240;
    uint32_t bytes_written_ = 0;
    uint32_t bytes_read_ = 0;
    uint8_t startup_flag_ = 1;
    CSServerAddrCache cache_;
    time_t last_activity_ = 0;
};

class TcpipClientSyncStream : public ClientSyncStreamBase {
  public:
    TcpipClientSyncStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                          UTLog* log);

    bool Init(OptionList* options) override;
    bool Fini() override;
    bool OpenConnection() override;
    bool CloseConnection() override;
    int64_t WriteImmediate(const void* data, size_t length) override;
    int64_t ReadImmediate(void* buffer, size_t length) override;
    bool Flush(bool final) override;
    bool SetOption(css_internal_stream_id id, CSSOption option, void* value, size_t size) override;
    intptr_t GetProperty(css_internal_stream_id id, CSSProperty property, void* argument) override;
    bool DoLiveness() override;

    uint16_t port() const { return port_; }
    uint16_t low_client_port() const { return low_port_; }
    uint16_t high_client_port() const { return high_port_; }
    const char* host() const { return host_; }
    uint32_t timeout() const { return timeout_; }
    const CSockLib& socket_library() const { return sock_; }

  private:
    bool getOptions(OptionList* options);

    const char* host_ = nullptr;
    uint16_t port_ = 0;
    uint16_t low_port_ = 0;
    uint16_t high_port_ = 0;
    uint32_t timeout_ = 240;
    CSockLib sock_;
    uint8_t flag_ = 0;
    const char* adapter_name_ = nullptr;
    const char* client_address_ = nullptr;
    bool initialised_ = false;
};

ClientSyncStream* CreateTcpipStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                    UTLog* log);
