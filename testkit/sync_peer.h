// A synchronization server for tests, on 127.0.0.1 at a port of the system's choosing, speaking
// "tcpip": it takes chunks (with NOOP commands between the chunks of another command), records
// every command it receives decoded field by field with its own codec, and answers each command
// from a script of typed answers (OK when the script has run out). NOOPs are answered OK at
// once; ABORT gets no answer and ends the connection; GOODBYE gets its answer and then ends it.
// One thread, every wait bounded, stopped when the object goes. The recorded commands may be
// read from any thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/sync_peer_codec.h"

namespace testkit::sync {

struct Answer {
    uint16_t response_id = kRespOk;
    std::string body;         // the typed fields, built with put_u16 and the like
    size_t per_chunk = 4096;  // data bytes per chunk
    bool keepalive = false;   // NOOP answers between its chunks
    int handle = -1;          // -1: the handle of the command answered
    std::string raw;          // when not empty: sent as it is instead
    bool close_after = false;
};

struct Received {
    uint16_t handle = 0;
    uint16_t id = 0;
    std::string body;
    std::vector<Field> fields;
    bool decoded = false;
    std::vector<size_t> chunk_data;  // data bytes of each chunk
    int noops_between = 0;           // NOOP commands that arrived between its chunks
};

class SyncPeer {
  public:
    SyncPeer(std::vector<Answer> script, uint32_t password_key);
    ~SyncPeer();
    SyncPeer(const SyncPeer&) = delete;
    SyncPeer& operator=(const SyncPeer&) = delete;

    uint16_t port() const { return port_; }
    std::string options(const std::string& extra = "") const;
    // Waits (at most ms) until n commands were recorded.
    bool wait_for(size_t n, int ms);
    std::vector<Received> received();
    // Framing faults the peer met (a chunk out of sequence, a bad length ...).
    std::vector<std::string> problems();

  private:
    void run();
    void serve(int fd);
    bool send_all(int fd, const std::string& bytes);
    void complete(int fd, Received* r, bool* close_now);

    std::vector<Answer> script_;
    size_t next_answer_ = 0;
    uint32_t key_;
    size_t subscriptions_ = 0;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    std::vector<std::string> problems_;
    std::thread thread_;
};

}  // namespace testkit::sync
