// HookObject: the synchronization client's hook procedures ("sp_hook_dbvzsync_" + event). It
// probes which exist, and at an event fills "#hook_dict" with the event's entries, executes the
// procedure through the database layer, reads the dictionary back and hands the results to the
// caller. Only the worker thread calls hooks (thread-compatible).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/support/hooks.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_options.h"

class SyncInfo;
class SyncDB;
struct a_string_parms;
struct DnldFileInfo;

// Bits of the hook enable mask.
enum : uint32_t {
    HOOK_BIT_BEGIN = 0x1,
    HOOK_BIT_END = 0x2,
    HOOK_BIT_LOGSCAN_BEGIN = 0x4,
    HOOK_BIT_LOGSCAN_END = 0x8,
    HOOK_BIT_DOWNLOAD_BEGIN = 0x10,
    HOOK_BIT_DOWNLOAD_END = 0x20,
    HOOK_BIT_DELAY_ABORT = 0x100,
    HOOK_BIT_UPLOAD_BEGIN = 0x400,
    HOOK_BIT_UPLOAD_END = 0x800,
    HOOK_BIT_LOG_RESCAN = 0x40000,
    HOOK_BIT_PROCESS_EXIT_CODE = 0x80000,
    HOOK_BIT_VALIDATE_DOWNLOAD_FILE = 0x100000,
    HOOK_BIT_SCHEMA_UPGRADE = 0x200000,
    HOOK_BIT_SET_EXTENDED_OPTIONS = 0x400000,
    HOOK_BIT_ALL_ERROR = 0x1000000,
    HOOK_BIT_SQL_ERROR = 0x2000000,
    HOOK_BIT_COMMUNICATION_ERROR = 0x4000000,
    HOOK_BIT_MISC_ERROR = 0x8000000,
    HOOK_BIT_SET_UPLOAD_END_PROGRESS = 0x10000000,
    HOOK_MASK_START = 0xFFFFF7FDu,  // every hook but the two end hooks of begin and upload_begin
};

// One input entry of a call: a text, or a number passed as signed decimal text.
struct HookArg {
    const char* name;
    const char* text;
    int32_t number;
    bool is_number;
    HookArg(const char* n, const char* t) : name(n), text(t), number(0), is_number(false) {}
    HookArg(const char* n, int32_t v) : name(n), text(nullptr), number(v), is_number(true) {}
};

// One subscription of the current upload as the hooks see it.
struct HookPublication {
    std::string publication, subscription;  // database character set
    uint32_t publication_id = 0;
};

// Where the run's upload starts with each publication: the log-scan hooks' "starting log offset"
// and the set_upload_end_progress hook's "start progress" entries.
class HookStartOffsets {
  public:
    virtual ~HookStartOffsets() = default;
    // The publication's starting log offset; all bits set when the upload does not hold it.
    virtual uint64_t GetStartOffset(uint32_t publication_id) = 0;
};

// Also the run's error hooks (bound with SyncError::BindHooks): they run only on the thread that
// made the object, the worker; a report from another thread is shown without hooks, since the
// database layer belongs to the worker.
class HookObject : public SyncErrorHooks {
  public:
    // tables_locked: the run's lock mode on the synchronized tables, read at each call (2:
    // exclusive), which the error-connection hooks warn about (none in tests of the object alone).
    HookObject(SyncInfo* info, const VerbosityInfo* verbosity, const uint32_t* tables_locked = nullptr);
    ~HookObject() override;
    HookObject(const HookObject&) = delete;
    HookObject& operator=(const HookObject&) = delete;

    // Probes the hooks (the mask back to its start) and enables calls; the probe's result.
    int InitHooks();
    // Probes again, takes ping-only and ignore-errors from the command (else "IgnoreHookErrors"
    // of the options) and records the upload's user and subscriptions. Returns 1.
    int SetUploadInfo(const char* user_name, const std::vector<HookPublication>& subscriptions,
                      const DbsyncSyncCmd* cmd, const a_string_parms* ext);
    void ResetUploadInfo();
    int HookExists(const char* name) const;

    // The one way to call a hook: 1 on success (also when disabled, absent or not executed), 0 on
    // failure (reported). With out, the caller receives the call record (also after a failure)
    // and deletes it.
    int GenericCallHook(const char* name, uint32_t bit, uint32_t disarm, bool commit, bool error_connection,
                        HookCall** out, std::initializer_list<HookArg> args);
    static int32_t GetInt32Val(const HookCall* call, const char* entry);

    int OpenErrorConnect(unsigned flag);
    int CloseErrorConnect();
    static void ReportHookDictEntry(const VerbosityInfo* verbosity, const char* name, const char* value);

    int CallDelayHook(uint32_t* delay, uint64_t* maximum);
    int CallAbortHook(uint32_t* abort);
    int CallEndHook(int32_t exit_code, const char* upload_status, bool restartable, uint64_t restartable_size,
                    uint32_t* restart, uint32_t* restart_download);
    int CallProcessRetHook(int32_t exit_code, int32_t last_exit_code, int32_t* new_exit_code, bool fatal,
                           bool aborted);
    int CallSchemaUpgrade();
    // Whether to apply a download file (its header in info) and check its generation numbers: both
    // 1 when the hook failed or does not exist. The call's result.
    int CallValidateDnLdHook(const DnldFileInfo* info, uint32_t* apply_file, uint32_t* check_generation);
    // The end progress of a scripted upload: the hook's, or the current time's without the hook.
    // 0 when the call failed or its value is no progress (reported).
    int CallUploadEndProgressHook(uint64_t* end_progress, bool generating_exclusion_list);
    // The "extended options" the set_extended_options hook gives (empty without the hook): one more
    // source of a synchronization's options. 0 when the call failed.
    int CallSetExtendedOptionsHook(std::string* options);

    void RunErrorHooks(SyncErrorKind kind, const char* text, unsigned output_number, const a_sqlca* ca,
                       const CSSError* stream_error, int32_t* state) override;

    uint32_t mask() const { return mask_; }
    void arm(uint32_t bits) { mask_ |= bits; }
    void disarm(uint32_t bits) { mask_ &= ~bits; }
    void set_script_version(const char* version) { script_version_ = version ? version : ""; }
    void set_ignore_errors(uint32_t on) { ignore_errors_ = on; }
    void set_ping_only(uint32_t on) { ping_only_ = on; }
    // The upload whose starting log offsets the hooks are given (null: none).
    void SetStartOffsets(HookStartOffsets* source) { start_offsets_ = source; }

  private:
    int execute(HookCall* call, bool error_connection, bool is_schema_upgrade);
    // Fills "#hook_dict" from the record (and the progress rows of set_upload_end_progress).
    bool fill_dict(HookCall* call);
    // The procedure under the synchronization schema lock (taken for the call unless held).
    int execute_locked(HookCall* call, bool error_connection);
    bool hook_has_script_version(const char* name) const;
    // The starting log offset of publication i of the current upload (all bits set: none).
    uint64_t start_offset(size_t i) const;

    uint32_t enabled_ = 0;
    uint32_t ignore_errors_ = 0;
    uint32_t ping_only_ = 0;
    std::unique_ptr<ToolHookList> list_;
    uint32_t mask_ = HOOK_MASK_START;
    SyncInfo* info_;
    SyncDB* db_;
    const uint32_t* tables_locked_;
    const DnldFileInfo* download_file_ = nullptr;  // only during validate_download_file
    std::string user_name_;
    bool has_user_ = false;
    std::vector<HookPublication> publications_;
    HookStartOffsets* start_offsets_ = nullptr;
    const VerbosityInfo* verbosity_;
    std::string script_version_;
    std::thread::id worker_ = std::this_thread::get_id();
};
