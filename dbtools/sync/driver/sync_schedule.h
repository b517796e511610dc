// Schedules of the synchronization client: what the driver synchronizes next and when.
// SyncBaseSchedule is what the driver calls; SyncUtilSchedule is the schedule of a normal run: its
// items come from the run's options or a stored profile, each is due at once, every N minutes, at a
// random point of a time window or never again (the extended option Schedule), the due items wait
// in a queue ordered by time, and the worker sleeps (or polls the log) until the head is due.
// Everything runs on the worker thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbtools/sync/sync_cmd.h"
#include "dbtools/sync/sync_options.h"
#include "dbtools/sync/sync_records.h"
#include "utils/config/connect_string.h"
#include "utils/time/timestamp.h"

class DbsyncMain;
class HookObject;
class OptionList;
class SyncInfo;
struct SyssyncRow;

struct SubItem {
    std::string publication;
    std::string subscription_db, subscription_os;
    bool has_subscription = false;
    SyssyncRow* row = nullptr;
};

class UploadItem : public ScheduledUpload {
  public:
    // From a comma-separated list of subscriptions: 0, 1 failure (reported), 4 no memory.
    int InitFromSubscriptions(const char* subscriptions, const char* extended, SyncInfo* info,
                              uint32_t est_rows);
    // From a comma-separated list of publications (null: the user's one subscription) and a user.
    int InitFromPublications(const char* publications, const char* user, const char* extended, SyncInfo* info,
                             uint32_t est_rows);
    // 1 when every sub-item found its subscription.
    int ResolveSubscriptions(SyncInfo* info, bool warn_only);

    uint32_t GetSubscriptionCnt() const override { return static_cast<uint32_t>(subs_.size()); }
    SyssyncRow* GetFirstSubscription() override;
    SyssyncRow* GetNextSubscription() override;
    const char* GetVZUserDB() const override { return user_db_.empty() ? nullptr : user_db_.c_str(); }
    const char* GetVZUserOS() const override { return user_os_.empty() ? nullptr : user_os_.c_str(); }
    const char* GetPubNamesDB() const override { return pubs_db_.c_str(); }
    const char* GetPubNamesOS() const override { return pubs_os_.c_str(); }
    const char* GetSubNamesDB() const override { return subs_db_.c_str(); }
    const char* GetSubNamesOS() const override { return subs_os_.c_str(); }
    void* GetUserData() const override { return user_data_; }
    void SetUserData(void* data) override { user_data_ = data; }
    uint32_t GetEstRowCnt() const override { return est_rows_; }

    bool resolved() const { return resolved_; }
    const std::string& extended() const { return extended_; }
    void set_extended(const char* text) { extended_ = text ? text : ""; }
    const std::vector<SubItem>& sub_items() const { return subs_; }

  private:
    int init(const char* list, bool subscriptions, const char* user, const char* extended, SyncInfo* info,
             uint32_t est_rows);
    int resolve(SyncInfo* info, const char* user, bool warn_only);

    uint32_t est_rows_ = 0;
    std::string user_db_, user_os_;
    std::string pubs_db_, pubs_os_, subs_db_, subs_os_;
    std::string extended_;
    std::vector<SubItem> subs_;
    void* user_data_ = nullptr;
    bool resolved_ = false;
    size_t position_ = 0;
};

class UtilUploadItem : public UploadItem {
  public:
    UtilUploadItem* next = nullptr;
    uint32_t last_start = 0;     // minutes (jnow)
    uint32_t earliest_next = 0;  // minutes: the next window must begin after it
    bool mark = false;
};

// What parsing one profile or request text produced.
struct ParseData {
    ParseData();
    ~ParseData();
    ParseData(const ParseData&) = delete;
    ParseData& operator=(const ParseData&) = delete;
    void Reset();
    OptionList* list = nullptr;
    std::string text;
    a_sync_db record{};
};

class SyncBaseSchedule {
  public:
    virtual ~SyncBaseSchedule() = default;
    virtual uint16_t Init(DbsyncMain* driver, HookObject* hooks, uint32_t* shutdown, DbsyncSyncCmd* cmd);
    virtual int IsSyncListEmpty() = 0;
    virtual int DoneAfterThisSync() = 0;
    virtual int Hovering() = 0;
    virtual uint16_t NextPublication(uint32_t* shutdown) = 0;
    virtual uint16_t WaitForNextSync(ScheduledUpload** item, uint32_t not_first, uint32_t* shutdown,
                                     int16_t* exit_code, DbsyncSyncCmd** cmd, uint32_t* rescan) = 0;
    virtual void BeginningSync() = 0;
    virtual void RestartingSync() = 0;
    virtual a_string_parms* GetExtendedOpts() = 0;
    virtual ScheduledUpload* GetFirstScheduledUpload() = 0;
    virtual ScheduledUpload* GetNextScheduledUpload() = 0;
    virtual void ShutDown() {}

    // A profile or request text into synchronization options: 0, or 1 (reported).
    int parseSyncCmd(const char* text, ParseData* parse, DbsyncSyncCmd* out, bool server_request);
    // A stored profile's text (null after a report).
    std::string* getSyncProfile(const char* name, std::string* out);

  protected:
    // The hooks' view of an item and the item's merged extended options (0, or the failure code).
    void setHookUploadInfo(UploadItem* item, const DbsyncSyncCmd* cmd, const a_string_parms* ext);
    // The merge and parse alone: 0, 1 when the hook failed, DBSYNC_BAD_OPTIONS (reported).
    uint16_t mergeItemOptions(UploadItem* item, const DbsyncSyncCmd* cmd, bool hook_call,
                              a_string_parms* ext);
    // The merge, and the driver's settings from it: also 1 when the driver refused a value.
    uint16_t parseItemOptions(UploadItem* item, DbsyncSyncCmd* cmd, bool hook_call, a_string_parms* ext,
                              OptionReports reports);

    DbsyncMain* driver_ = nullptr;
    SyncInfo* info_ = nullptr;
    DbsyncStartupCmd* startup_ = nullptr;
    DbsyncSyncCmd* run_cmd_ = nullptr;
    HookObject* hooks_ = nullptr;
};

// The minutes a time window's choice moves into it: a value below `range` (range >= 1).
using ScheduleRandomFn = std::function<uint32_t(uint32_t range)>;
// Replaces the source of the windows' random points for runs started afterwards (null: the tools'
// random bytes). Returns nothing: tests restore it with null.
void SetScheduleRandom(ScheduleRandomFn fn);

class SyncUtilSchedule : public SyncBaseSchedule {
  public:
    SyncUtilSchedule();
    ~SyncUtilSchedule() override;

    uint16_t Init(DbsyncMain* driver, HookObject* hooks, uint32_t* shutdown, DbsyncSyncCmd* cmd) override;
    int IsSyncListEmpty() override { return queue_ == nullptr; }
    int DoneAfterThisSync() override { return queue_ && !queue_->next && !queue_->scheduled; }
    int Hovering() override { return queue_ && hovering_; }
    uint16_t NextPublication(uint32_t* shutdown) override;
    uint16_t WaitForNextSync(ScheduledUpload** item, uint32_t not_first, uint32_t* shutdown,
                             int16_t* exit_code, DbsyncSyncCmd** cmd, uint32_t* rescan) override;
    void BeginningSync() override;
    void RestartingSync() override;
    a_string_parms* GetExtendedOpts() override { return &ext_; }
    ScheduledUpload* GetFirstScheduledUpload() override;
    ScheduledUpload* GetNextScheduledUpload() override;

    // For the tests: the head's due time, or false when nothing is queued.
    bool HeadDue(a_timestamp* due) const;
    uint32_t polling_period() const { return polling_period_; }

  private:
    struct ScheduleItem {
        ScheduleItem* next = nullptr;
        a_timestamp due{};
        uint32_t max_delay = 0xFFFFFFFFu;
        uint32_t accumulated = 0;
        UtilUploadItem* item = nullptr;
        uint32_t scheduled = 0;
    };

    uint16_t fillUpldList();
    uint16_t initItem(UtilUploadItem* item, const DbsyncUploadDef* def);
    uint16_t schedulePublication(UtilUploadItem* item, bool first, uint32_t* shutdown);
    void scheduleSync(UtilUploadItem* item, const a_timestamp& due, uint32_t scheduled);
    void insertNode(ScheduleItem* node);
    void removeHead();
    void scheduleDelay(UtilUploadItem* item, uint32_t seconds, uint32_t maximum, uint32_t accumulated);
    uint16_t processDelayHook(ScheduleItem* node, bool* delayed, uint32_t* shutdown);
    int pauseTill(const a_timestamp& target);
    int hoveringLogScan(const a_timestamp& target);
    uint16_t readSyncProfile(bool* changed);
    uint16_t handleUploadChange(uint32_t* shutdown, bool* changed);
    UtilUploadItem* findUploadItem(const char* subscriptions, const char* publications, const char* user);
    int resolveSubscriptions(bool warn_only);
    void handleDroppedSub();
    void dropUpld(UtilUploadItem* item);
    int anyLogscanPubsLeft();
    int canHover();
    void freeUpldList();
    uint16_t parseOptions(UtilUploadItem* item, bool hook_call, OptionReports reports) {
        return parseItemOptions(item, current_, hook_call, &ext_, reports);
    }
    void setHookUploadInfo(UtilUploadItem* item) {
        SyncBaseSchedule::setHookUploadInfo(item, current_, &ext_);
    }

    ScheduleItem* queue_ = nullptr;
    a_string_parms ext_{};
    UtilUploadItem* items_ = nullptr;
    DbsyncSyncCmd* current_ = nullptr;
    DbsyncSyncCmd profile_cmd_{};
    UtilUploadItem* position_ = nullptr;
    uint32_t hovering_ = 1;
    uint32_t log_at_end_ = 0;
    uint32_t polling_period_ = 60;
    bool have_profile_ = false;
    std::string profile_text_;
    ParseData profile_parse_;
    ScheduleRandomFn random_;
};

// Minutes of a timestamp's scale and back.
void ScheduleTimeNow(a_timestamp* now);
