// DbsyncMain: the driver of one run of the synchronization client. The worker "dbsync_main" builds
// it on its stack and runs Main: set-up (options checked, schedule, metadata, connection, hooks),
// then one synchronization after another as the schedule hands them out, until the schedule, the
// caller or a failure ends the run; then everything is torn down and the exit code stored.
//
// The steps of one synchronization are the driver's, in order, in dbsync_main.cpp: the next item,
// its options and checks, the begin hook and the locks, the synchronization itself (the upload
// prepared and the log scanned, the conversation with the server, the upload ended), and the end
// hooks with the exit code. The work of each step lives with its owner and is called directly:
//  - the conversation with the server is the run's SyncSession (protocol/sync_session.h), which
//    reaches the run through SyncSessionRun, implemented here;
//  - the upload is the run's SyncUpload (upload/sync_upload.h), which reaches the run through
//    SyncUploadHost;
//  - the download is applied by DownloadApply (download/download_apply.h) through DownloadApplyRun
//    and DownloadIntegrity; download files and restartable downloads are the driver's own side of
//    the download (driver_*.cpp).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dbtools/log/vfile.h"
#include "dbtools/sync/download/download_file.h"
#include "dbtools/sync/download/restart_file.h"
#include "dbtools/sync/protocol/sync_session.h"
#include "dbtools/sync/sync_cmd.h"
#include "dbtools/sync/sync_exit_codes.h"
#include "dbtools/sync/sync_options.h"
#include "kxtool.h"
#include "utils/os/paths.h"

class DownloadProgress;
class HookObject;
class RPInputSyncStream;
class SyncUpload;
class SyncUploadHost;
struct SyncUploadSettings;
class VAdmin;
class SyncDB;
class SyncError;
class SyncInfo;
class SyncOutput;
class SyncBaseSchedule;
class ScheduledUpload;
struct DbsyncThreadArgs;
struct SyncUpdateGuiParms;

class DbsyncMain : public SyncSessionRun {
  public:
    DbsyncMain();
    ~DbsyncMain() override;
    DbsyncMain(const DbsyncMain&) = delete;
    DbsyncMain& operator=(const DbsyncMain&) = delete;

    // The run; its result is args->exit_code (worker_done is the entry's to set).
    void Main(DbsyncThreadArgs* args);

    SyncInfo* GetSyncInfo() { return sync_info_; }
    SyncDB* GetSyncDB() { return sync_db_; }
    VerbosityInfo* GetVerbosityInfo() { return verbosity_; }
    HookObject* GetHookObject() { return hooks_; }
    DbsyncStartupCmd* GetStartupCmd() { return startup_; }
    DbsyncThreadArgs* GetThreadArgs() { return args_; }
    SyncUpdateGuiParms* GetGuiParms() { return gui_; }
    SyncSession& session() { return session_; }

    // 0 stopped, 2 synchronize now, 1 slept.
    int SleepForSeconds(int seconds);
    void SetOutputLogUploadStart();
    // The abort poll of a running synchronization: the caller's stop or a cancel from the channel.
    bool AbortRequested() const;
    // The wait of the run's outputs (upload copy, download file) for a pipe's reader: said, and ended
    // by the abort poll.
    const OutputWait* readerWait() const { return &reader_wait_; }

    // Removes the run's stale temporary files from the temporary folder: the number removed.
    static int RemoveStaleTemporaries();
    static void LogLongMessage(unsigned indent, const char* text, bool mask, unsigned number);

    // Server mode: flags the control channel's threads set (single 32-bit stores). A raised cancel
    // makes every abort poll of the running synchronization answer that it is to stop, until the
    // synchronization has ended.
    std::atomic<uint32_t> server_shutdown_requested{0};
    std::atomic<uint32_t> server_cancel{0};
    std::atomic<uint32_t> server_startup_failed{0};

    // The schedule's merged extended options over the command, as the next synchronization takes
    // them: 0, or 1 when a value was refused (reported as asked); that synchronization then ends
    // with 1 before it starts.
    int SetDbsyncOptions(a_string_parms* ext, DbsyncSyncCmd* cmd, OptionReports reports);

    // ---- Between synchronizations (the schedule's wait) ----
    // One poll of the upload's open log scan, opened when there is none (reset: the scan's handlers
    // take the metadata again; stopped: set when the scan can go no further before the next
    // synchronization, or there is nothing to scan). 0, or the scan's code (reported).
    uint16_t ScanLogPoll(uint32_t reset, uint32_t verbose, uint32_t* stopped, DbsyncSyncCmd* cmd);
    // The subscriptions or the published tables changed: the scan ends and the upload records are
    // built again from the schedule. 0, or the code of the records that could not be built.
    uint16_t RescanLog();

    // ---- SyncSessionRun: what the conversation with the server asks of the run ----
    int UpdateGui(int status, uint64_t a, uint64_t b, const char* text) override;
    void RaiseEvent(uint32_t code, const void* data, uint32_t size) override;
    UploadData* CurrentUpload() override;
    int WriteUploadRows(VZProtocolCommand* table_data, TableSortBase* tables, uint32_t* inserts,
                        uint32_t* updates, uint32_t* deletes) override;
    void SetLogTruncation(uint64_t position) override;
    std::unique_ptr<RPInputSyncStream> DownloadStream(VZResponseReader* reader,
                                                      ResponseHandlerInfo* info) override;
    int ApplyDownload(RPInputSyncStream* stream, ResponseHandlerInfo* info, bool resumable) override;
    void DownloadStreamEnded(RPInputSyncStream* stream) override;
    int ApplyDownloadFile(DbsyncSyncCmd* cmd) override;
    int ContinueSavedDownload(DbsyncSyncCmd* cmd) override;
    void ForgetSavedDownload() override;
    void setUIWaitingForDownload() override;
    void setCacheForDnld() override;

    // The page cache of the temporary store composed for the upload's pages.
    void setCacheForUpload();
    // The caller is told that the client waits for a server-mode request.
    void SetUIWaitingForServerReq();

    // ---- The driver's side of the download (driver_*.cpp) ----
    // The download read from stream applied (driver_download.cpp): 253 committed, else the apply's
    // code (4 out of memory).
    int syncDownLoad(RPInputSyncStream* stream, ResponseHandlerInfo* info, bool resumable);
    const std::string& createDownloadFile() const { return create_dnld_file_; }

  private:
    // One synchronization's state, from the schedule's item to its end.
    struct Sync {
        int result = 0;
        bool to_end = false;  // the steps up to the synchronization itself are skipped
        bool conflict_retry_now = false;
    };
    // The loop's state across synchronizations.
    struct Loop {
        uint32_t sync_again = 0, sync_count = 0, retry_count = 0;
        bool first_wait = true;
        int32_t run_exit = 0;
        DbsyncSyncCmd* cmd = nullptr;
    };
    enum class Next { kSynchronize, kSkip, kEndRun };

    static bool abortPoll(void* self);
    static void sayWaiting(void* self, const char* target);
    OutputWait reader_wait_{abortPoll, sayWaiting, this};

    // ---- The run (dbsync_main.cpp) ----
    int setUp(uint16_t* code);
    void runLoop(uint16_t* final_code, bool* hook_disabled);
    void finishRun(uint16_t final_code, bool hook_disabled);
    // schedule_ready: the schedule's Init succeeded (its control channel is up).
    void waitAfterFailedStart(bool schedule_ready);
    // The steps of one synchronization, in order.
    Next waitForNext(Loop* loop, Sync* s, uint16_t* final_code);
    void takeOptions(Loop* loop, Sync* s);
    void beginSynchronization(Loop* loop, Sync* s);
    void lockForSynchronization(Loop* loop, Sync* s);
    int synchronize(ScheduledUpload* item, DbsyncSyncCmd* cmd);
    // The ping of ping mode: 0 when the server answered.
    int pingServer(DbsyncSyncCmd* cmd);
    void afterSynchronization(Sync* s);
    void endSynchronization(Loop* loop, Sync* s);
    bool moveOn(Loop* loop, Sync* s, uint16_t* final_code, bool* hook_disabled);
    // Within the synchronization itself: the upload's records, its scan, its end.
    int prepareUpload(ScheduledUpload* item);
    bool uploadsOnlyOwnPublications();
    SyncUploadSettings uploadSettings() const;
    int scanUpload(DbsyncSyncCmd* cmd);
    // The records of the schedule's uploads (each item's user data): 0, or the code.
    uint16_t fillUploadInfo();
    // Options that the open scan was opened with and that changed end it.
    void endScanForChangedOptions();
    // result: the synchronization's, for the rescan decision (-1: the upload is dropped whole).
    void endUpload(int result = -1, bool next_piece_follows = false);
    SyncSessionOptions sessionOptions(DbsyncSyncCmd* cmd) const;

    // Checks and preparation of the run and of each synchronization.
    // The temporary store of the run: its environment, its page cache from the cache options, its
    // administrator. 0, or the exit code (reported).
    int buildTemporaryStore();
    void setProtocolBits();
    int initOutputParam();
    int validateStartupCmdLine();
    int validateCmdLine(DbsyncSyncCmd* cmd);
    int validateOptions();
    int processCmdLine(DbsyncSyncCmd* cmd);
    int lockTables(int mode, uint32_t kill);
    int doLockTables(int mode, uint32_t kill, uint32_t first_pass);
    int scriptedUpload() const;
    bool scriptVersionsAgree();
    int prepareForLogRescan();
    void closeUploadOutput();
    void freeAuthParms();
    // The subscriptions of the synchronization said by their names (msg_id), or, when one has none,
    // the publications (by_publications).
    void reportSubscriptions(unsigned output_number, unsigned msg_id, unsigned by_publications);
    void showExtendedOptions();
    void raiseSyncStartEvent();
    void enableStartHooks();

    // ---- The driver's side of the download (driver_files.cpp, driver_restart.cpp) ----
    // Download files: a download file applied instead of a server; before the apply, the file being
    // created gets its header and the stream's copy (no_execute: statements prepared only) and the
    // file applied is checked against the subscriptions (0, or the apply's code); after it, the
    // created file finished when the download was complete (it takes its name when the
    // synchronization ends well, endSynchronization), else removed.
    int applyDownloadFileOffline(DbsyncSyncCmd* cmd);
    int openDownloadFile(RPInputSyncStream* stream, DbsyncSyncCmd* cmd, bool* no_execute);
    // The download file of the synchronization, complete or not: false when a complete one could not
    // be finished (said).
    bool closeDownloadFile(bool complete);
    dnldfile::RunView downloadFileView();
    // The rows of a scripted upload into table_data (null: made and dropped).
    int writeScriptedUpload(VZProtocolCommand* table_data, TableSortBase* tables, uint32_t* inserts,
                            uint32_t* updates, uint32_t* deletes);
    // Restartable downloads. The stream a download from the server is read through: the saved bytes
    // and the rest when resuming, else buffered when BufferDownload is on (in a new
    // restartable-download file when the download is to be kept if cut, else in the temporary
    // store), else straight from the answer (null: no memory).
    std::unique_ptr<RPInputSyncStream> allocSyncStrm(VZResponseReader* reader, ResponseHandlerInfo* info);
    // Keeps a download that arrived incomplete for the next run: 0 saved, 1 not (reported).
    int writeRestartableDownload(RPInputSyncStream* stream, ResponseHandlerInfo* info);
    // The header of a new restartable-download file for the answer info is handling: false when its
    // queued commands cannot be kept.
    bool restartHeader(ResponseHandlerInfo* info, dnldfile::RestartHeader* header);
    // How much of the download being continued was received: what its stream took in, else what its
    // file keeps.
    uint64_t restartableDnldReceived();
    // The library's resumption: the saved file checked, RESTART_CONNECTION sent on a new connection.
    // 1 when sent, else 0 (reported).
    int continueSavedDownload(DbsyncSyncCmd* cmd);
    // Deletes the remote user's saved download and forgets it: the result of clearing the state.
    int removeRestartableDnldState();
    // The end of a synchronization: the file closed; its saved state dropped after a success.
    void endRestartableDownload(bool success);
    std::string restartUser() const;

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

    // The conversation with the server, for the whole run.
    SyncSession session_{this};

    // Options of the synchronization in progress (or of the next, once the schedule took them).
    DbsyncOptionSettings settings_;
    bool options_refused_ = false;
    uint32_t upload_only_ = 0, download_only_ = 0, transactional_upload_ = 0, increment_ = 0;
    std::string apply_dnld_file_, create_dnld_file_;
    // The synchronization's download file is complete under its temporary name: it takes its name
    // when the synchronization ends well; until then an earlier file of that name stays.
    bool download_file_ready_ = false;
    uint32_t strictly_ignore_trigger_ = 0;
    uint32_t log_rename_ = 0, log_rename_size_ = 0;
    uint32_t insert_width_ = 0;  // rows of the download's upserts sent at once (0: the default)
    int upload_output_fd_ = -1;
    p_name auth_parms_ = nullptr;  // in the order given; secrets, wiped before they are freed
    uint32_t fire_triggers_ = 1;
    uint32_t output_log_size_ = 0;
    uint64_t protocol_features_[2] = {1, 1};

    // Per synchronization.
    ScheduledUpload* current_item_ = nullptr;
    std::string title_prefix_;
    uint32_t continue_download_ = 0;
    uint32_t resume_download_ = 0;
    bool restartable_in_progress_ = false;  // this synchronization continues a saved download
    int64_t restartable_received_ = -1;     // its stream's length when the stream ended
    uint32_t schema_upgrade_pending_ = 0;
    // Only part of the upload was sent; the rest follows at once (set by synchronize, taken by the
    // synchronization's end).
    bool upload_continues_ = false;
    // A piece of a cut upload went and its scan waits for the next piece.
    bool piece_pending_ = false;

    // The temporary store of the run, and its upload.
    VEnvironment store_env_{};
    std::unique_ptr<VDataCacheBase> store_cache_;
    std::unique_ptr<VAdmin> upload_admin_;
    std::unique_ptr<SyncUploadHost> upload_host_;
    std::unique_ptr<SyncUpload> upload_;

    // The download side: the download file created or applied, the restartable-download file.
    dnldfile::DownloadFile download_file_;
    dnldfile::RestartFile restart_file_;
    std::unique_ptr<DownloadProgress> download_progress_;  // what a download read whole shows
    uint32_t dnld_text_[2] = {1055, 8954};

    // Table locking.
    int lock_mode_ = 3;
    int effective_lock_mode_ = 3;
    uint32_t tables_locked_ = 3;  // of the synchronization in progress: 0 none, 1 share, 2 exclusive

    char status_[256] = {};
};
