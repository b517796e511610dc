// DbsyncMain: the driver of one run of the synchronization client. The worker "dbsync_main" builds
// it on its stack and runs Main: set-up (options checked, schedule, metadata, connection, hooks),
// then one synchronization after another as the schedule hands them out (begin hook, locks, the
// synchronization step, end and exit-code hooks), until the schedule, the caller or a failure ends
// the run; then everything is torn down and the exit code stored.
//
// Growth: the upload, the download and the conversation with the server each add ONE member object
// of their own type to DbsyncMain (beside `steps`, below) and define the DbsyncMain methods they
// need in files of their own folder, so that they can be built side by side. Until they are, the
// work they do reaches the driver through `steps`, whose empty entries say what is not built yet.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dbtools/sync/sync_cmd.h"
#include "dbtools/sync/sync_options.h"
#include "streams/css_factory.h"
#include "streams/css_stream.h"
#include "utils/config/connect_string.h"

class HookObject;
class LivenessSyncStream;
class SyncDB;
class SyncError;
class SyncInfo;
class SyncOutput;
class SyncBaseSchedule;
class ScheduledUpload;
struct DbsyncThreadArgs;
struct SyncUpdateGuiParms;
struct VZServerConnection;

// Exit codes of a run.
enum : uint16_t {
    DBSYNC_OK = 0,
    DBSYNC_FAILED = 1,
    DBSYNC_UPLOAD_FILE = 3,
    DBSYNC_NO_MEMORY = 4,
    DBSYNC_STOPPED = 5,
    DBSYNC_CONNECTION_LOST = 19,
    DBSYNC_BAD_OPTIONS = 248,
    DBSYNC_BAD_SCHEDULE = 255,
};

class DbsyncMain;

// What the driver calls of work that lives elsewhere. An empty entry is work not built yet: the
// lock of a table and the synchronization itself then fail with message 25697; the schema lock,
// commit recording and the script-version check are then nothing to do (they only guard an upload,
// which is not built either); the progress calls then decide no retry and keep no digest.
struct DbsyncSteps {
    // Table locks of the upload (the database layer's): 1 locked, 0 failed (reported).
    std::function<int(SyncDB*, const char* owner, const char* table, int mode, uint32_t kill,
                      uint32_t first_pass)>
        lock_table;
    std::function<int(SyncDB*, int on)> lock_sync_schema;
    std::function<int(SyncDB*, int any_table)> begin_recording_commits;
    std::function<int(SyncDB*)> stop_recording_commits;
    // 1 when the check ran (consistent says the answer), 0 when it failed (reported).
    std::function<int(SyncDB*, const char* script_version, bool* consistent)> is_script_ver_consistent;
    // Progress of the metadata: the conflict retry and the schema digest.
    std::function<bool(SyncInfo*, int result)> should_do_conflict_retry;
    std::function<void(SyncInfo*)> reset_conflict_retry_state;
    std::function<std::string(SyncInfo*)> schema_hash;
    // One synchronization of the current item with the server (upload scan, command sequence,
    // answers, download): its result code (0 success).
    std::function<int(DbsyncMain&, ScheduledUpload* item, DbsyncSyncCmd* cmd)> synchronize;
    // One poll of the log while the schedule hovers: 0, or a failure code (reported). Sets
    // *log_at_end once the poll has reached the end of the log.
    std::function<int(DbsyncMain&, bool first, uint32_t* log_at_end)> scan_log_poll;
};

// The steps every new run starts with (tests and later work replace them). Returns the previous.
DbsyncSteps SetDefaultDbsyncSteps(const DbsyncSteps& steps);
DbsyncSteps DefaultDbsyncSteps();

class DbsyncMain {
  public:
    DbsyncMain();
    ~DbsyncMain();
    DbsyncMain(const DbsyncMain&) = delete;
    DbsyncMain& operator=(const DbsyncMain&) = delete;

    // The run; its result is args->exit_code (worker_done is the entry's to set).
    void Main(DbsyncThreadArgs* args);

    SyncInfo* GetSyncInfo() { return sync_info_; }
    SyncDB* GetSyncDB() { return sync_db_; }
    VerbosityInfo* GetVerbosityInfo() { return verbosity_; }
    const char* GetScriptVer() const { return script_version_.empty() ? nullptr : script_version_.c_str(); }
    HookObject* GetHookObject() { return hooks_; }
    DbsyncStartupCmd* GetStartupCmd() { return startup_; }
    DbsyncThreadArgs* GetThreadArgs() { return args_; }

    int UpdateGui(int status, uint64_t a, uint64_t b, const char* text);
    // 0 stopped, 2 synchronize now, 1 slept.
    int SleepForSeconds(int seconds);
    void SetOutputLogUploadStart();

    // Checks and preparation of the run and of each synchronization.
    void setProtocolBits();
    int initOutputParam(DbsyncStartupCmd* startup, SyncUpdateGuiParms* gui, VerbosityInfo* verbosity,
                        uint32_t output_log_size, SyncError* errors);
    int validateStartupCmdLine();
    int validateCmdLine(DbsyncSyncCmd* cmd);
    int validateOptions();
    int processCmdLine(DbsyncSyncCmd* cmd);
    int lockTables(int mode, uint32_t kill);
    int doLockTables(int mode, uint32_t kill, uint32_t first_pass);
    // Removes the run's stale temporary files from the temporary folder: the number removed.
    static int RemoveStaleTemporaries();

    // Masks the value of key ("key=value") in text; out always ends within size.
    static void removePassword(const char* text, const char* key, char* out, size_t size);
    // An option text as it may be shown: every secret the house knows of masked.
    static void MaskOptionText(std::string* text);
    static void LogLongMessage(unsigned indent, const char* text, bool mask, unsigned number);

    DbsyncSteps steps;  // work built elsewhere (see the top of this file)

    // The connection to the synchronization server (protocol/server_connection.cpp).
    uint32_t initStreams();
    uint32_t createStreamOptList(const char* type, const char* address, DbsyncSyncCmd* cmd);
    void readTimeoutConnectParm();
    uint32_t reportUnusedConnectionOps();
    void destroyStreamOpts();
    void setConnectInfo(const char* type, const char* address);
    uint32_t doVZConnect(const char* type, const char* address, uint32_t* unconsumed, uint32_t* reported,
                         DbsyncSyncCmd* cmd);
    uint32_t vzConnect(DbsyncSyncCmd* cmd);
    void vzDisconnect();
    // Reports the pending stream error: as information only (it stays pending), or as the
    // communication error (cleared).
    void LogIOError(bool info_only);
    // The stream callbacks' blocking callback (context: the run).
    static bool continueBlocking(void* run);
    VZServerConnection& server() { return *server_; }
    CSSFactory& streamFactory() { return stream_factory_; }
    LivenessSyncStream* serverStream();

    // State read by the checks' callers and tests.
    int upload_output_fd() const { return upload_output_fd_; }
    int effective_lock_mode() const { return effective_lock_mode_; }
    uint32_t tables_locked() const { return tables_locked_; }
    uint64_t protocol_features(int i) const { return protocol_features_[i]; }
    void set_current_item(ScheduledUpload* item) { current_item_ = item; }
    void set_lock_mode(int mode) { lock_mode_ = mode; }

  private:
    int setUp(uint16_t* code);
    int runLoop(uint16_t* final_code, bool* hook_disabled);
    void finishRun(uint16_t final_code, bool hook_disabled);
    int scriptedUpload() const;
    void closeUploadOutput();
    void reportSubscriptions(unsigned output_number, unsigned msg_id);
    void showExtendedOptions();
    void raiseSyncStartEvent();
    void enableStartHooks();
    void dropFailedConnection();

    SyncError* errors_ = nullptr;
    SyncUpdateGuiParms* gui_ = nullptr;
    SyncInfo* sync_info_ = nullptr;
    SyncDB* sync_db_ = nullptr;
    VerbosityInfo* verbosity_ = nullptr;
    HookObject* hooks_ = nullptr;
    DbsyncStartupCmd* startup_ = nullptr;
    SyncBaseSchedule* schedule_ = nullptr;
    DbsyncThreadArgs* args_ = nullptr;
    SyncOutput* output_ = nullptr;

    // Options of the synchronization in progress.
    uint32_t upload_only_ = 0, download_only_ = 0, transactional_upload_ = 0, increment_ = 0;
    std::string apply_dnld_file_, create_dnld_file_;
    std::string script_version_;
    bool script_version_given_ = false;
    uint32_t strictly_ignore_trigger_ = 0;
    uint32_t log_rename_ = 0, log_rename_size_ = 0;
    uint32_t upload_output_ = 0;
    int upload_output_fd_ = -1;
    a_string_parms auth_parms_{};
    bool auth_parms_set_ = false;
    uint32_t fire_triggers_ = 1;

    // The server connection's objects (the conversation with the server fills them).
    CSSCallbacks stream_callbacks_;
    CSSFactory stream_factory_;
    CSSError stream_error_{&stream_callbacks_};
    std::unique_ptr<VZServerConnection> server_;

    // Per synchronization.
    ScheduledUpload* current_item_ = nullptr;
    std::string upload_status_;
    std::string title_prefix_;
    uint32_t continue_download_ = 0;
    uint32_t resume_download_ = 0;
    uint32_t several_users_ = 0;
    uint32_t reset_progress_ = 1;
    uint32_t resync_pending_ = 0;
    uint32_t rescan_request_ = 0;
    uint32_t schema_upgrade_pending_ = 0;

    // Table locking.
    int lock_mode_ = 3;
    int effective_lock_mode_ = 3;
    uint32_t tables_locked_ = 3;

    uint64_t protocol_features_[2] = {1, 1};
    uint32_t output_log_size_ = 0;
    uint32_t dnld_text_[2] = {1055, 8954};
    char status_[256] = {};
};
