// The server mode's schedule: synchronizations come from the request queue that the control
// channel fills. Each request names a stored profile and/or option text; the schedule builds its
// command, resolves its one upload item and lets the request's events reach the requester.
//
// Options sent over the channel are limited to an allow-list; the files they name must be plain
// names inside the folder the setting KX_SYNC_SERVER_FILES names (no setting: no file options).
#pragma once
#include <cstdint>
#include <string>

#include "dbtools/sync/driver/sync_schedule.h"
#include "dbtools/sync/server/server_queue.h"

class ServerListener;
class SyncServerComm;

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
