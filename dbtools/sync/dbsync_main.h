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
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dbtools/sync/download/download_file.h"
#include "dbtools/sync/download/restart_file.h"
#include "dbtools/sync/protocol/dbsync_protocol.h"
#include "dbtools/sync/protocol/protocol_ids.h"
#include "dbtools/sync/protocol/protocol_seams.h"
#include "dbtools/sync/sync_cmd.h"
#include "dbtools/sync/sync_options.h"
#include "kxtool.h"
#include "streams/css_factory.h"
#include "streams/css_stream.h"
#include "utils/config/connect_string.h"

class HookObject;
class LivenessSyncStream;
class RPInputSyncStream;
class SyncUpload;
class SyncUploadHost;
class TableSortBase;
class VAdmin;
struct SyssyncRow;
class SyncDB;
class SyncError;
class SyncInfo;
class SyncOutput;
class SyncBaseSchedule;
class ScheduledUpload;
struct DbsyncThreadArgs;
struct SyncUpdateGuiParms;
struct VZServerConnection;
class VZProtocolCommand;
class VZResponseReader;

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
    // Work of other folders that the command sequence reaches by name: a download file applied
    // instead of talking to the server, an interrupted download resumed, the rows of a scripted
    // upload written into the open table data. Empty: not built (message 25697, nothing sent).
    std::function<int(DbsyncMain&, DbsyncSyncCmd* cmd)> apply_download_file;
    std::function<int(DbsyncMain&, DbsyncSyncCmd* cmd)> continue_download;
    std::function<int(DbsyncMain&, uint32_t* inserts, uint32_t* updates, uint32_t* deletes)> scripted_upload;
    // One poll of the log while the schedule hovers: 0, or a failure code (reported). Sets
    // *log_at_end once the poll has reached the end of the log.
    std::function<int(DbsyncMain&, bool first, uint32_t* log_at_end)> scan_log_poll;
    // What the answers of the server need of other work (dbtools/sync/protocol/dbsync_protocol.h).
    DbsyncProtocolSteps protocol;
};

// The steps every new run starts with (tests and later work replace them). Returns the previous.
// Until replaced they are the library's own: the synchronization is `DbsyncMain::synchronize`,
// the download `DbsyncMain::syncDownLoad`, the locks and commit recording the database layer's.
DbsyncSteps SetDefaultDbsyncSteps(const DbsyncSteps& steps);
DbsyncSteps DefaultDbsyncSteps();

class DbsyncMain : public VZProtocolRun {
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

    // Server mode: flags the control channel's threads set (single 32-bit stores). A raised cancel
    // makes every abort poll of the running synchronization answer that it is to stop, until the
    // synchronization has ended.
    std::atomic<uint32_t> server_shutdown_requested{0};
    std::atomic<uint32_t> server_cancel{0};
    std::atomic<uint32_t> server_startup_failed{0};
    // The abort poll of a running synchronization: the caller's stop or a cancel from the channel.
    bool AbortRequested() const;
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
    // ---- The conversation with the server (dbtools/sync/protocol/) ----
    DbsyncProtocol protocol;

    // ---- The command sequence of one synchronization (protocol/command_sequence.cpp) ----
    // The whole synchronization of the current item: the upload scan, the commands, the answers
    // with the download, the connection closed unless it is kept. 0 success, else the exit code.
    int synchronize(ScheduledUpload* item, DbsyncSyncCmd* cmd);
    // The sequences: nonzero when every command was sent (ping: 0 success, 1 failure).
    int sendSyncCommands(DbsyncSyncCmd* cmd, int resend);
    int normalSync(DbsyncSyncCmd* cmd, int resend);
    int downloadOnlySync(DbsyncSyncCmd* cmd, int resend);
    bool connectOrReuse(DbsyncSyncCmd* cmd);
    int applyFileBasedDownload(DbsyncSyncCmd* cmd);
    int continueDownload(DbsyncSyncCmd* cmd);
    int dumpScriptGeneratedOperations(uint32_t* inserts, uint32_t* updates, uint32_t* deletes);
    int syncPing(DbsyncSyncCmd* cmd);
    int verifyProgress(DbsyncSyncCmd* cmd);
    int negotiateProtocol(DbsyncSyncCmd* cmd);
    void buildCheckSubList();
    int allocTableSorter();
    int processScriptVerInfo();
    void setScriptVerFromDB();
    void printPublicationInfo(const SyssyncRow* row, int checking);
    // The download read from stream applied (download/driver_download.cpp): 253 committed, else
    // the apply's code (4 out of memory).
    int syncDownLoad(RPInputSyncStream* stream, ResponseHandlerInfo* info, bool resumable);
    // Download files and the scripted upload (download/driver_files.cpp): the scripted rows into the
    // open table data; a download file applied instead of a server; before the apply, the file being
    // created gets its header and the stream's copy (no_execute: statements prepared only) and the
    // file applied is checked against the subscriptions (0, or the apply's code); after it, the
    // created file put in place when the download was complete, else removed.
    int writeScriptedUpload(uint32_t* inserts, uint32_t* updates, uint32_t* deletes);
    int applyDownloadFileOffline(DbsyncSyncCmd* cmd);
    int openDownloadFile(RPInputSyncStream* stream, DbsyncSyncCmd* cmd, bool* no_execute);
    void closeDownloadFile(bool complete);
    dnldfile::RunView downloadFileView();
    dnldfile::DownloadFile download_file;
    // Restartable downloads (download/driver_restart.cpp). The stream a download from the server
    // is read through: the saved bytes and the rest when resuming, else buffered when
    // BufferDownload is on (in a new restartable-download file when the download is to be kept
    // if cut, else in the temporary store), else straight from the answer (null: no memory).
    std::unique_ptr<RPInputSyncStream> allocSyncStrm(VZResponseReader* reader, ResponseHandlerInfo* info);
    // Keeps a download that arrived incomplete for the next run: 0 saved, 1 not (reported).
    int writeRestartableDownload(RPInputSyncStream* stream, ResponseHandlerInfo* info);
    // The header of a new restartable-download file for the answer info is handling: false when
    // its queued commands cannot be kept.
    bool restartHeader(ResponseHandlerInfo* info, dnldfile::RestartHeader* header);
    // How much of the download being continued was received: what its stream took in, else what
    // its file keeps.
    uint64_t restartableDnldReceived();
    // The library's resumption: the saved file checked, RESTART_CONNECTION sent on a new
    // connection. 1 when sent, else 0 (reported).
    int continueSavedDownload(DbsyncSyncCmd* cmd);
    // Deletes the remote user's saved download and forgets it: the result of clearing the state.
    int removeRestartableDnldState();
    // The end of a synchronization: the file closed; its saved state dropped after a success.
    void endRestartableDownload(bool success);
    dnldfile::RestartFile restart_file;
    std::string restartUser() const;
    SyncUpload* upload() { return upload_.get(); }
    TableSortBase* tableSorter() { return table_sorter_.get(); }
    void RaiseEvent(uint32_t code, const void* data, uint32_t size);
    bool downloadOnlyRun() const { return download_only_ || !create_dnld_file_.empty(); }
    const std::string& applyDownloadFile() const { return apply_dnld_file_; }
    const std::string& createDownloadFile() const { return create_dnld_file_; }

    static const char* GetProtocolCmdName(uint32_t id) { return VZProtocolCmdName(id); }
    static const char* GetProtocolResponseName(uint32_t id) { return VZResponseName(id); }

    // The protocol layer's view of the run.
    bool TraceProtocol() override;
    void TraceLine(const char* text) override;
    void ReportUploadCommError() override;
    void LogIOError() override;
    void ProtocolError(unsigned output_number, unsigned message,
                       std::initializer_list<int64_t> arguments) override;

    // Command builders: nonzero when the command was sent and queued (*item: its entry, whose
    // handler the caller fills in); 0 when a field or the send failed, nothing queued.
    int sendHello(ResponseQueueItem** item, int negotiating = 0);
    int sendSubs(ResponseQueueItem** item);
    int sendSubsProgress(ResponseQueueItem** item);
    int sendExplicitSubsLDT(ResponseQueueItem** item);
    int sendUserInfo(ResponseQueueItem** item);
    int sendChangePassword(ResponseQueueItem** item);
    int sendSetAuthParms(ResponseQueueItem** item);
    int sendSetTimeOut(ResponseQueueItem** item);
    int sendRowpackFormat(ResponseQueueItem** item);
    int sendTables(ResponseQueueItem** item);
    int sendSchemaDigest(ResponseQueueItem** item);
    int sendStartTransaction(ResponseQueueItem** item);
    int startRPTableData();
    int writeRPTableData(const void* bytes, size_t n);
    int doneRPTableData(ResponseQueueItem** item);
    int sendCachedTableData(ResponseQueueItem** item);
    int sendEndTransaction(ResponseQueueItem** item);
    int sendStartActions(ResponseQueueItem** item);
    int sendDoApplyUpload(ResponseQueueItem** item);
    int sendReconnectId(ResponseQueueItem** item);
    int sendDoGenDownload(ResponseQueueItem** item);
    int sendFlush(ResponseQueueItem** item);
    int sendEndActions(ResponseQueueItem** item);
    int sendAckDownload(ResponseQueueItem** item);
    int sendNackDownload(ResponseQueueItem** item);
    int sendUploadErrorLog(ResponseQueueItem** item);
    int sendGoodbye(ResponseQueueItem** item);
    int sendAbort(ResponseQueueItem** item);
    int sendNoop(uint16_t* handle);
    int sendDoGetDnldFileInfo(ResponseQueueItem** item);
    int sendCheckSubOffsets(ResponseQueueItem** item);
    int sendRestartConnection(ResponseQueueItem** item, uint16_t n, const uint8_t* id);

    // The answers to the queued commands, in order: 0 success, the handlers' code, 5 stopped, else
    // 1. With release, the liveness thread may read NOOP answers afterwards.
    uint16_t processResponseList(DbsyncSyncCmd* cmd, int release);
    int defaultErrorResponseHandler(VZResponseReader* reader, ResponseHandlerInfo* info);
    int doHandleWarningResponse(VZResponseReader* reader);
    int doHandleAuthResponse(VZResponseReader* reader, int* rejected, int is_auth2,
                             ResponseHandlerInfo* info);
    int doHandleSubMismatchResponse(VZResponseReader* reader);
    int handleHelloResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleSetTimeoutResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleTablesResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleSchemaDigestResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleReconnectIdResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleGetDnldFileInfoResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleStartActionsResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleCheckSubOffsetsResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleDoApplyUploadResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleDoGenDownloadResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleEndActionsResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    int handleRestartResponse(VZResponseReader* reader, ResponseHandlerInfo* info);
    void logResponse(uint16_t handle, uint32_t response_id, const ResponseQueueItem* entry);
    // Log-sent marks of the uploaded subscriptions: their own progress (from entries) or the
    // upload's highest offset. 0 on success, 1 after a failure (reported).
    int dbsync_update_log_sent(int from_entries, DbsyncSyncCmd* cmd);
    int dbsync_update_progress(DbsyncSyncCmd* cmd);
    const std::string& upload_status() const { return upload_status_; }
    void set_upload_status(const char* text) { upload_status_ = text; }
    uint32_t rescan_request() const { return rescan_request_; }
    void set_rescan_request(uint32_t r) { rescan_request_ = r; }
    const DbsyncOptionSettings& settings() const { return settings_; }

    // State read by the checks' callers and tests.
    int upload_output_fd() const { return upload_output_fd_; }
    int effective_lock_mode() const { return effective_lock_mode_; }
    uint32_t tables_locked() const { return tables_locked_; }
    uint64_t protocol_features(int i) const { return protocol_features_[i]; }
    void set_current_item(ScheduledUpload* item) { current_item_ = item; }
    void set_lock_mode(int mode) { lock_mode_ = mode; }

  private:
    // One command: the id, the body's fields (false: a field failed), sent and queued.
    int sendCommand(uint32_t id, ResponseQueueItem** item,
                    const std::function<bool(VZProtocolCommand*)>& fields);
    int queueCommand(uint32_t id, uint16_t handle, ResponseQueueItem** item);
    int doSendTables(VZProtocolCommand* c, bool show);
    void storeGenNumAndLUT(ResponseHandlerInfo* info);
    bool flushStream();

    void freeAuthParms();
    bool firstSync() const;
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
    // Sends one command and gives its entry the answer's handler; false when it was not sent.
    bool sendQueued(int (DbsyncMain::*build)(ResponseQueueItem**), ResponseHandler handler = nullptr,
                    bool always = false);
    // HELLO3 ... SET_AUTH_PARMS, and SUBS when asked: false when a command was not sent.
    bool sendHandshake(bool subs);
    void releaseAnswers();
    int uploadPrepare(ScheduledUpload* item);
    int uploadScan(DbsyncSyncCmd* cmd);
    void uploadEnd();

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
    bool download_file_made_ = false;  // this synchronization put its download file in place
    std::string script_version_;
    bool script_version_given_ = false;
    uint32_t strictly_ignore_trigger_ = 0;
    uint32_t log_rename_ = 0, log_rename_size_ = 0;
    uint32_t upload_output_ = 0;
    int upload_output_fd_ = -1;
    p_name auth_parms_ = nullptr;  // in the order given; secrets, wiped before they are freed
    uint32_t fire_triggers_ = 1;

    // The server connection's objects (the conversation with the server fills them).
    CSSCallbacks stream_callbacks_;
    CSSFactory stream_factory_;
    CSSError stream_error_{&stream_callbacks_};
    std::unique_ptr<VZServerConnection> server_;

    // Per synchronization.
    DbsyncOptionSettings settings_;
    VZProtocolCommand* table_data_ = nullptr;  // ROWPACK_TABLE_DATA while it is written
    uint32_t comm_failed_ = 0;                 // a write to the server was cut
    ScheduledUpload* current_item_ = nullptr;
    std::string upload_status_;
    std::string title_prefix_;
    uint32_t continue_download_ = 0;
    uint32_t resume_download_ = 0;
    bool restartable_in_progress_ = false;  // this synchronization continues a saved download
    int64_t restartable_received_ = -1;     // its stream's length when the stream ended
    uint32_t several_users_ = 0;
    uint32_t reset_progress_ = 1;
    uint32_t resync_pending_ = 0;
    uint32_t rescan_request_ = 0;
    uint32_t schema_upgrade_pending_ = 0;

    // The upload of the run and the table order of the synchronization in progress.
    std::unique_ptr<VAdmin> upload_admin_;
    std::unique_ptr<SyncUploadHost> upload_host_;
    std::unique_ptr<SyncUpload> upload_;
    std::unique_ptr<TableSortBase> table_sorter_;
    bool script_version_from_db_ = false;

    // Table locking.
    int lock_mode_ = 3;
    int effective_lock_mode_ = 3;
    uint32_t tables_locked_ = 3;

    uint64_t protocol_features_[2] = {1, 1};
    uint32_t output_log_size_ = 0;
    uint32_t dnld_text_[2] = {1055, 8954};
    char status_[256] = {};
};
