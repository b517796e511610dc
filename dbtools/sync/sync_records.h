// What the driver hands the run's stages (upload, download, the session): the item being
// synchronized and the progress callback with its kinds of report. The driver implements both; the
// stages see only these.
#pragma once
#include <cstdint>

struct SyssyncRow;

// A set of subscriptions of one remote user synchronized together.
class ScheduledUpload {
  public:
    virtual ~ScheduledUpload() = default;
    virtual uint32_t GetSubscriptionCnt() const = 0;
    virtual SyssyncRow* GetFirstSubscription() = 0;
    virtual SyssyncRow* GetNextSubscription() = 0;
    virtual const char* GetVZUserDB() const = 0;
    virtual const char* GetVZUserOS() const = 0;
    virtual const char* GetPubNamesDB() const = 0;
    virtual const char* GetPubNamesOS() const = 0;
    virtual const char* GetSubNamesDB() const = 0;
    virtual const char* GetSubNamesOS() const = 0;
    virtual void* GetUserData() const = 0;
    virtual void SetUserData(void* data) = 0;
    virtual uint32_t GetEstRowCnt() const = 0;
};

enum a_sync_gui_status : int {
    SYNC_GUI_RANGE = 0,
    SYNC_GUI_POSITION = 1,
    SYNC_GUI_TEXT = 2,
    SYNC_GUI_TITLE = 3,
    SYNC_GUI_MAY_GO_ON = 4,
};

// The run's progress callback (the driver's): a report of the given kind.
unsigned SyncUpdateGuiCallback(struct a_update_gui_parms* parms, int status, uint64_t a, uint64_t b,
                               char* text);
