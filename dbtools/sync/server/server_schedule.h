// The server mode's schedule: synchronizations come from the request queue that the control
// channel fills. Each request names a stored profile and/or option text; the schedule builds its
// command, resolves its one upload item and lets the request's events reach the requester.
//
// Options sent over the channel are limited to an allow-list; the files they name must be plain
// names inside the folder the setting KX_SYNC_SERVER_FILES names (no setting: no file options).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "dbtools/sync/sync_schedule.h"

class ServerListener;
class SyncServerComm;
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
    // A queued request of this connection and tag is removed; a running one at the head is only
    // reported.
    CancelResult Cancel(uint32_t connection_number, const char* tag);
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

    SyncServerRequest* first_ = nullptr;
    SyncServerRequest* last_ = nullptr;
    std::recursive_mutex lock_;
    std::condition_variable_any wake_;
};

class SyncServerSchedule : public SyncBaseSchedule {
  public:
    SyncServerSchedule();
    ~SyncServerSchedule() override;

    uint16_t Init(DbsyncMain* driver, HookObject* hooks, uint32_t* shutdown, DbsyncSyncCmd* cmd) override;
    int IsSyncListEmpty() override { return shut_down_; }
    int DoneAfterThisSync() override { return 0; }
    int Hovering() override { return 0; }
    uint16_t NextPublication(uint32_t* shutdown) override;
    uint16_t WaitForNextSync(ScheduledUpload** item, uint32_t not_first, uint32_t* shutdown,
                             int16_t* exit_code, DbsyncSyncCmd** cmd, uint32_t* rescan) override;
    void BeginningSync() override {}
    void RestartingSync() override;
    a_string_parms* GetExtendedOpts() override { return &ext_; }
    ScheduledUpload* GetFirstScheduledUpload() override { return nullptr; }
    ScheduledUpload* GetNextScheduledUpload() override { return nullptr; }
    void ShutDown() override;

    SyncServerComm* channel() { return channel_; }
    SyncServerQueue* queue() { return queue_; }

  private:
    uint16_t prepareRequest(SyncServerRequest* r, uint32_t not_first, uint32_t* shutdown);
    void startRequest(SyncServerRequest* r);

    a_string_parms ext_{};
    SyncServerQueue* queue_ = nullptr;
    DbsyncSyncCmd cmd_{};
    UploadItem* item_ = nullptr;
    SyncServerComm* channel_ = nullptr;
    ServerListener* listener_ = nullptr;
    uint32_t shut_down_ = 0;
    uint32_t new_request_ = 1;
    ParseData profile_parse_;
    ParseData options_parse_;
    SyncServerRequest* current_ = nullptr;
};

// The request's option text checked against the options a control program may send: 0, or 1
// (reported). Files named by the options are rewritten to their place inside the configured folder.
int ConfineServerRequestOptions(DbsyncSyncCmd* cmd, const OptionList* list);
