// The server mode's request queue: what the control channel asked for, in order, until the
// schedule has run it. The channel's threads append and cancel, the schedule takes the head.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class SyncServerSocket;

struct SyncServerRequest {
    char tag[5] = {};
    SyncServerSocket* socket = nullptr;  // one reference held
    uint32_t event_mask = 0;
    uint32_t connection_number = 0;
    uint32_t db_connection_id = 0;
    uint32_t shutdown_marker = 0;
    uint32_t running = 0;
    SyncServerRequest* next = nullptr;
    std::string* profile_name = nullptr;
    std::string* options = nullptr;
};

class SyncServerQueue {
  public:
    enum CancelResult { CANCEL_NOT_FOUND = 0, CANCEL_REMOVED = 1, CANCEL_RUNNING = 2 };

    SyncServerQueue() = default;
    ~SyncServerQueue();  // drops what is still queued
    SyncServerQueue(const SyncServerQueue&) = delete;
    SyncServerQueue& operator=(const SyncServerQueue&) = delete;

    std::recursive_mutex& lock() { return lock_; }
    // Under the lock. False when memory is short.
    bool Append(const char* tag, SyncServerSocket* socket, uint32_t event_mask, uint32_t connection_number,
                uint32_t db_connection_id, const std::string* profile, const std::string* options);
    void AppendShutdownMarker();
    // A queued request of this connection and tag is removed; a running one at the head is
    // reported and, with `stop` given, told to stop: *stop is raised for that request alone (it
    // is lowered again when the head finishes or another one starts), so a cancel that comes while
    // a finished request still ends can never stop the next one.
    CancelResult Cancel(uint32_t connection_number, const char* tag, std::atomic<uint32_t>* stop = nullptr);
    // Wakes a wait for the head.
    void Wake();
    // Marks the head running and returns it; waits up to wait_ms for one (null when none came).
    SyncServerRequest* TakeFirst(uint32_t wait_ms);
    // After the head ran: it is not running any more and, when found, removed.
    void FinishFirst();
    // The queued requests, for tests.
    size_t size();

  private:
    void unlink(SyncServerRequest* r, SyncServerRequest* previous);
    void link_last(SyncServerRequest* r);
    static void destroy(SyncServerRequest* r);

    // The stop raised for the running head (null when none).
    void lowerStop();
    std::atomic<uint32_t>* raised_stop_ = nullptr;
    SyncServerRequest* first_ = nullptr;
    SyncServerRequest* last_ = nullptr;
    std::recursive_mutex lock_;
    std::condition_variable_any wake_;
};
