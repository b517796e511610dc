// The server mode's control channel: a listening socket, an accepter thread, one reader thread per
// control connection, the commands of the control protocol and their responses.
//
// Safe forms: the channel listens on the loopback address unless remote control is allowed, and
// then every connection speaks TLS with the identity file the setting KX_SYNC_SERVER_IDENTITY names
// (no identity: the channel does not start). Connections, line lengths and authentication attempts
// are bounded; a failed authentication delays the next one (doubling, capped). Credentials that
// hold an item separator or control bytes are refused; no credential is ever traced.
//
// Locks, in the order they are taken: the queue lock, the list lock, a connection lock, a socket's
// write lock. No thread is waited for while the list lock is held.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dbtools/sync/server/server_protocol.h"
#include "osthreads.h"
#include "streams/net/ip_address.h"
#include "streams/net/socket.h"

class DBTYCIEnvironment;
class DBTYCIStream;
class DBTYCIStreamConn;
class SyncOutput;
class SyncServerQueue;

// The reference-counted socket of one control connection; requests hold references to it. Sends
// move the whole buffer or report a short count; a peer that does not read for 30 s fails them.
// Over TLS a receive never blocks while it holds the connection's TLS state, so events and
// responses go out while the reader waits; a peer that starts a TLS record must finish it
// within the same 30 s, or the receive fails.
class SyncServerSocket : public Socket {
  public:
    static SyncServerSocket* AllocSocket();
    void AddRef();
    void ReleaseRef();
    void LockForWrite() { write_lock_.lock(); }
    void UnlockForWrite() { write_lock_.unlock(); }

    // Through TLS once attached. A send on a closed socket moves nothing.
    int send(const void* buffer, size_t size) override;
    // Whatever one receive gives: bytes, 0 at the peer's end, -1 on failure.
    int recv(void* buffer, size_t size) override;
    // Wraps the connection in TLS (server side of the stream): false when it cannot be made.
    bool AttachTls(DBTYCIStream* stream);
    // Ends the connection: a send waiting for room gives up, then under the write lock the TLS
    // close notify goes out, both directions are shut down and the socket is closed. Called by the
    // socket's reader (or before it has one): no receive waits meanwhile.
    void ShutAndClose();
    void ShutDownBoth();

    using Socket::recv;
    using Socket::send;

    // The TLS connection's transport: what has arrived, without waiting (2 when nothing has).
    int TransportRecv(uint8_t* buffer, size_t size, size_t* got);
    // The bytes moved: all of them, or fewer once the peer has taken none for the limit.
    size_t SendWithinLimit(const void* data, size_t size);

  private:
    SyncServerSocket() = default;
    ~SyncServerSocket() override;
    // Ends the TLS connection (its close notify sent while the socket is open) and forgets it.
    void endTls();
    int tls_recv(void* buffer, size_t size);
    // The TLS records' framing as their bytes arrive: whether one has begun and not ended.
    void track_records(const uint8_t* bytes, size_t n);
    bool mid_record() const { return record_header_ > 0 || record_left_ > 0; }

    std::mutex ref_lock_;
    uint32_t refs_ = 1;
    std::recursive_mutex write_lock_;
    std::mutex tls_lock_;
    DBTYCIStreamConn* tls_ = nullptr;
    std::atomic<uint32_t> closing_{0};  // ShutAndClose is under way
    std::vector<uint8_t> staged_;
    size_t staged_at_ = 0;
    // Framing of the received records (under the TLS lock).
    uint8_t header_[5] = {};
    uint32_t record_header_ = 0;  // header bytes of the current record seen so far
    uint32_t record_left_ = 0;    // body bytes still to come
    int64_t record_started_us_ = 0;
};

class SyncServerComm;

struct ConnectionInfo {
    an_os_thread reader = nullptr;
    SyncServerSocket* socket = nullptr;
    uint32_t authenticated = 0;
    uint32_t connection_number = 0;
    uint32_t first_command_pending = 1;
    SyncServerComm* owner = nullptr;
    uint32_t protocol_version = 0;
    uint32_t event_mask = 0;
    uint32_t db_connection_id = 0;
    char shutdown_tag[5] = {};
    std::atomic<uint32_t> sent_shutdown{0};
    std::atomic<uint32_t> dead{0};
    std::recursive_mutex connection_lock;
    ConnectionInfo* next = nullptr;
    ConnectionInfo* previous = nullptr;
    IPAddress peer;
};

// What the channel reads and writes of the run it serves.
struct SyncServerHost {
    std::atomic<uint32_t>* stop = nullptr;  // the run's stop flag
    std::atomic<uint32_t>* shutdown_requested = nullptr;
    std::atomic<uint32_t>* cancel = nullptr;
    std::atomic<uint32_t>* startup_failed = nullptr;
    // Nonzero when the database accepts the user and it may control the run.
    std::function<int(const char* user, const char* password)> authenticate;
    // Wakes the schedule's wait for a request (after the stop flag was raised).
    std::function<void()> wake;
    bool trace = false;            // the run's server trace
    SyncOutput* output = nullptr;  // the run's sink, bound to the channel's threads
};

class SyncServerComm {
  public:
    enum State : uint32_t { OPEN = 0, DRAINING = 1, CLOSING = 2, CLOSED = 3 };
    static constexpr uint32_t kMaxConnections = 16;

    SyncServerComm(SyncServerQueue* queue, uint32_t port, uint32_t remote_allowed,
                   const SyncServerHost& host);
    ~SyncServerComm();
    SyncServerComm(const SyncServerComm&) = delete;
    SyncServerComm& operator=(const SyncServerComm&) = delete;

    // 0 listening with the accepter running; 1 failed (reported).
    int Init();
    void Shutdown();

    // The port actually bound (for a port of 0, the system's choice).
    uint16_t bound_port() const { return bound_port_; }
    // Credentials an AC with line 2 "1" left for the run's own connection; taken once, by the worker.
    bool TakeConnectCredentials(std::string* user, std::string* password);

    // Writes one response under the socket's write lock: 1, or 0 after a short write (reported).
    int writeResp(const char* code, const char* tag, const char* text, ConnectionInfo* conn);
    // Traces shared with the event writer.
    static void LogResp(uint32_t connection, const char* tag, const char* code);
    static void LogRespParm(const char* text);

    // The first failure delays the next authentication by this much, doubling up to 32 times it
    // (tests shorten it).
    static void SetAuthBackoffBaseMs(uint32_t ms);
    // How long a peer may keep a send from moving, or a TLS record unfinished (30 s; tests
    // shorten it).
    static void SetPeerLimitMs(uint32_t ms);

  private:
    static void stubAccepterMain(void* self);
    static void stubReaderMain(void* connection);
    void accepterMain();
    void readerMain(ConnectionInfo* conn);
    void processCmd(OpData* op, ConnectionInfo* conn, uint32_t* quit);
    int processAuthCmd(OpData* op, ConnectionInfo* conn);
    void logCmd(OpData* op, ConnectionInfo* conn);
    void logRawData(const char* data, int count, ConnectionInfo* conn);
    void waitForDeadReaders();
    void waitForReadThreadTermination(ConnectionInfo* conn);
    void destroyRecord(ConnectionInfo* conn);
    void refuse(uint32_t code, uint32_t* quit);
    // Waits out the delay the failures so far asked for; false when the channel closes meanwhile.
    bool waitAuthTurn();
    void noteAuthResult(bool accepted);
    int startTls();
    void bindOutput();

    SyncServerQueue* queue_;
    Socket listener_;
    uint32_t port_;
    uint32_t remote_allowed_;
    std::atomic<uint32_t> state_{OPEN};
    uint32_t next_connection_ = 1;
    std::recursive_mutex list_lock_;
    ConnectionInfo* connections_ = nullptr;
    an_os_thread accepter_ = nullptr;
    SyncServerHost host_;
    uint16_t bound_port_ = 0;
    bool net_started_ = false;
    bool shut_down_ = false;

    // TLS, when remote control is allowed.
    DBTYCIEnvironment* tls_env_ = nullptr;
    DBTYCIStream* tls_stream_ = nullptr;

    // Authentication turns.
    std::mutex auth_lock_;
    std::condition_variable auth_wake_;
    uint32_t auth_failures_ = 0;
    int64_t auth_next_us_ = 0;

    std::mutex credentials_lock_;
    std::string connect_user_, connect_password_;
    bool connect_pending_ = false;
};
