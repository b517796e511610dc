// SyncSession: a run's conversation with the synchronization server. It makes and keeps the
// connection (server_connection.cpp), writes the commands with their exact bodies
// (command_builders.cpp), sends the command sequence each kind of synchronization needs and its
// shorter forms, the ping and the progress check (command_sequence.cpp), and reads the answers in
// the order of the response queue, each by its command's handler (response_list.cpp). One session
// lives in each run's driver (DbsyncMain) for the whole run.
//
// What belongs to the run is reached as the download side reaches it: through a narrow interface
// the driver implements (SyncSessionRun: the caller's progress, stop and events, the upload's rows,
// the download's stream and apply, the sequences of download files and saved downloads), the run's
// objects the driver binds once (SyncSessionContext: metadata, hooks, start-up options, verbosity)
// and the options of each synchronization (SyncSessionOptions).
//
// The worker thread uses it; the liveness thread reads only the liveness time-out (under
// DbsyncProtocol::mutex) and the stream's blocking callback asks the run's abort poll.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/sync/sync_cmd.h"
#include "dbtools/sync/sync_options.h"
#include "dbtools/sync/wire/dbsync_protocol.h"
#include "dbtools/sync/wire/protocol_ids.h"
#include "dbtools/sync/wire/protocol_seams.h"
#include "kxtool.h"
#include "streams/css_stream.h"
#include "streams/factory/css_factory.h"

class HookObject;
class LivenessSyncStream;
class RPInputSyncStream;
class ScheduledUpload;
class SyncDB;
class SyncInfo;
class SyncOutput;
class TableSortBase;
class VZProtocolCommand;
class VZResponseReader;
struct SyssyncRow;
struct UploadData;
struct VZServerConnection;
struct a_string_parms;

// What the session asks of the run it serves (the driver implements it).
class SyncSessionRun {
  public:
    virtual ~SyncSessionRun() = default;
    // The caller's progress (a SYNC_GUI_* status); the abort poll answers 0 once the run is to stop.
    virtual int UpdateGui(int status, uint64_t a, uint64_t b, const char* text) = 0;
    // One of the caller's events.
    virtual void RaiseEvent(uint32_t code, const void* data, uint32_t size) = 0;
    // The upload of the synchronization in progress (its kinds of publications and its type); null
    // when there is none.
    virtual UploadData* CurrentUpload() = 0;
    // Writes the upload's rows, table by table in the order given, into the open
    // ROWPACK_TABLE_DATA (null: the rows are made and counted, a scripted upload's procedures run,
    // nothing is written). The counters may be null. 0 when the rows are not whole (reported).
    virtual int WriteUploadRows(VZProtocolCommand* table_data, TableSortBase* tables, uint32_t* inserts,
                                uint32_t* updates, uint32_t* deletes) = 0;
    // The server took the upload: the open scan learns how far the log may be truncated for the
    // synchronization.
    virtual void SetLogTruncation(uint64_t position) = 0;
    // The stream the download of an answer is read through (null: no memory).
    virtual std::unique_ptr<RPInputSyncStream> DownloadStream(VZResponseReader* reader,
                                                              ResponseHandlerInfo* info) = 0;
    // Applies the download read from stream: 253 committed, else the apply's code (4 out of memory).
    // resumable: a restartable download is asked for or taken up.
    virtual int ApplyDownload(RPInputSyncStream* stream, ResponseHandlerInfo* info, bool resumable) = 0;
    // A download's stream is done with (what was kept of it is closed unless it is saved).
    virtual void DownloadStreamEnded(RPInputSyncStream* stream) = 0;
    // The sequences the download side makes: a download file applied instead of talking to the
    // server, and a saved download taken up on a connection of its own. Nonzero on success.
    virtual int ApplyDownloadFile(DbsyncSyncCmd* cmd) = 0;
    virtual int ContinueSavedDownload(DbsyncSyncCmd* cmd) = 0;
    // Drops the remote user's saved download.
    virtual void ForgetSavedDownload() = 0;
    // The upload is sent and the download awaited: the caller is told so.
    virtual void setUIWaitingForDownload() {}
    // The download is coming: the temporary store's cache turns to its pages.
    virtual void setCacheForDnld() {}
};

// The run's objects, bound once they are made (any may be null in a session of its own).
struct SyncSessionContext {
    SyncInfo* info = nullptr;
    SyncDB* db = nullptr;
    HookObject* hooks = nullptr;
    const VerbosityInfo* verbosity = nullptr;
    const DbsyncStartupCmd* startup = nullptr;
    SyncOutput* output = nullptr;
    // The protocol feature sets: supported, required.
    uint64_t features[2] = {1, 1};
};

// The options of one synchronization.
struct SyncSessionOptions {
    ScheduledUpload* item = nullptr;
    const DbsyncOptionSettings* settings = nullptr;  // passwords, limits, table order (null: defaults)
    const a_string_parms* extended = nullptr;        // its communication type and address
    p_name auth_parms = nullptr;                     // sent in order, one password block each
    bool upload_only = false, download_only = false, continue_download = false;
    std::string apply_file, create_file;  // download file names (operating system's character set)
    int upload_output_fd = -1;            // a copy of what is sent goes there
    uint32_t output_log_size = 0;         // where this synchronization's part of the output log starts
};

class SyncSession : public VZProtocolRun {
  public:
    explicit SyncSession(SyncSessionRun* run);
    ~SyncSession() override;
    SyncSession(const SyncSession&) = delete;
    SyncSession& operator=(const SyncSession&) = delete;

    void Bind(const SyncSessionContext& context) { ctx_ = context; }
    const SyncSessionContext& context() const { return ctx_; }
    // A new synchronization: its options, the uploaded subscriptions and those of the same user to
    // reconcile, each shown.
    void BeginSynchronization(const SyncSessionOptions& options);
    // The end of it: the table order dropped, the connection closed after a failure or unless the
    // run keeps it, a script version nobody named forgotten. An upload whose next piece follows
    // keeps its connection: its pieces are one upload to the server.
    void EndSynchronization(int result, bool next_piece_follows = false);
    const SyncSessionOptions& options() const { return opt_; }

    // The conversation's state (dbsync_protocol.h).
    DbsyncProtocol protocol;

    // ---- The connection to the server (server_connection.cpp) ----
    // The stream creators registered and checked: 1, or 0 (reported).
    uint32_t initStreams();
    uint32_t vzConnect(DbsyncSyncCmd* cmd);
    void vzDisconnect();
    // The end of the run's conversation: GOODBYE on a connection still open (unless GOODBYE or
    // ABORT went already), then the connection closed.
    void EndConversation();
    // Reports the pending stream error: as information only (it stays pending), or as the
    // communication error (cleared).
    void LogIOError(bool info_only);
    // The stream callbacks' blocking callback (context: the session).
    static bool continueBlocking(void* session);
    VZServerConnection& server() { return *server_; }
    CSSFactory& streamFactory() { return stream_factory_; }
    LivenessSyncStream* serverStream();
    bool flushStream();
    // An option text as it may be shown: every secret the house knows of masked.
    static void MaskOptionText(std::string* text);

    // ---- The sequences of a synchronization (command_sequence.cpp) ----
    // The commands and their answers: the sequence the synchronization needs sent, its answers
    // read, again on a new connection when the server wants other protocol bits. 0 success, else
    // the exit code.
    int Exchange(DbsyncSyncCmd* cmd);
    // The sequence the synchronization needs: nonzero when every command was sent. With resend,
    // the tables again after the server asked for them (the entries join the queue being read).
    int sendSyncCommands(DbsyncSyncCmd* cmd, int resend);
    int normalSync(DbsyncSyncCmd* cmd, int resend);
    int downloadOnlySync(DbsyncSyncCmd* cmd, int resend);
    bool connectOrReuse(DbsyncSyncCmd* cmd);
    // 0 when the ping succeeded, 1 otherwise.
    int syncPing(DbsyncSyncCmd* cmd);
    // The progress check before a scan: nonzero on success; the connection stays for the
    // synchronization's own sequence.
    int verifyProgress(DbsyncSyncCmd* cmd);
    int negotiateProtocol(DbsyncSyncCmd* cmd);
    void buildCheckSubList();
    void printPublicationInfo(const SyssyncRow* row, int checking);
    int allocTableSorter();
    // The script version of an upload whose scan met a change of it: 0 when the synchronization
    // cannot go on (reported).
    int processScriptVerInfo();
    void setScriptVerFromDB();
    bool firstSync() const;

    // The script version the synchronization is sent with (null: none yet) and whether an option
    // named it (kept across synchronizations).
    const char* GetScriptVer() const { return script_version_.empty() ? nullptr : script_version_.c_str(); }
    const std::string& scriptVersion() const { return script_version_; }
    void SetScriptVersion(const std::string& version, bool given);

    // ---- The commands (command_builders.cpp) ----
    // Nonzero when the command was sent and queued (*item: its entry, whose handler the caller fills
    // in); 0 when a field or the send failed, nothing queued.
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
    // ROWPACK_TABLE_DATA with the upload's rows, which the run writes; the counters may be null.
    int sendTableData(ResponseQueueItem** item, uint32_t* inserts, uint32_t* updates, uint32_t* deletes);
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
    int sendDoGetDnldFileInfo(ResponseQueueItem** item);
    int sendCheckSubOffsets(ResponseQueueItem** item);
    int sendRestartConnection(ResponseQueueItem** item, uint16_t n, const uint8_t* id);
    // Sends one command and gives its entry the answer's handler; false when it was not sent.
    bool sendQueued(int (SyncSession::*build)(ResponseQueueItem**), ResponseHandler handler = nullptr,
                    bool always = false);

    // ---- The answers (response_list.cpp) ----
    // The answers to the queued commands, in order: 0 success, the handlers' code, 5 stopped, else
    // 1. With release, the liveness thread may read NOOP answers afterwards.
    uint16_t processResponseList(DbsyncSyncCmd* cmd, int release);
    int defaultErrorResponseHandler(VZResponseReader* reader, ResponseHandlerInfo* info);
    int doHandleWarningResponse(VZResponseReader* reader);
    int doHandleAuthResponse(VZResponseReader* reader, int* rejected, int is_auth2,
                             ResponseHandlerInfo* info);
    int doHandleSubMismatchResponse(VZResponseReader* reader);
    bool progressWithinLog(const std::vector<std::pair<SyssyncRow*, uint64_t>>& given);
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
    // The progress of the uploaded subscriptions, and how far the log may be truncated.
    int dbsync_update_progress(DbsyncSyncCmd* cmd);
    void storeGenNumAndLUT(ResponseHandlerInfo* info);

    // What the handlers recorded for the driver.
    const std::string& upload_status() const { return upload_status_; }
    void set_upload_status(const char* text) { upload_status_ = text; }
    uint32_t rescan_request() const { return rescan_request_; }
    void set_rescan_request(uint32_t r) { rescan_request_ = r; }
    bool commFailed() const { return comm_failed_ != 0; }

    // ---- The protocol layer's view of the run (VZProtocolRun) ----
    bool TraceProtocol() override;
    void TraceLine(const char* text) override;
    void ReportUploadCommError() override;
    void LogIOError() override;
    void ProtocolError(unsigned output_number, unsigned message,
                       std::initializer_list<int64_t> arguments) override;
    void UploadCopyFailed(int error) override {
        int none = 0;
        upload_copy_error_.compare_exchange_strong(none, error);
    }
    // The system's error of the first failed write of the upload's copy since the last call; 0: none.
    int takeUploadCopyError() { return upload_copy_error_.exchange(0); }

  private:
    // The table data's command opened (message 8928), and sent and queued once written.
    int startRPTableData();
    int doneRPTableData(ResponseQueueItem** item);
    // One command: the id, the body's fields (false: a field failed), sent and queued.
    int sendCommand(uint32_t id, ResponseQueueItem** item,
                    const std::function<bool(VZProtocolCommand*)>& fields);
    int queueCommand(uint32_t id, uint16_t handle, ResponseQueueItem** item);
    int doSendTables(VZProtocolCommand* c, bool show);
    // HELLO3 ... SET_AUTH_PARMS, and SUBS when asked: false when a command was not sent.
    bool sendHandshake(bool subs);
    void releaseAnswers();
    // The connection's parts (server_connection.cpp).
    uint32_t createStreamOptList(const char* type, const char* address, DbsyncSyncCmd* cmd);
    void readTimeoutConnectParm();
    uint32_t reportUnusedConnectionOps();
    void destroyStreamOpts();
    void setConnectInfo(const char* type, const char* address);
    void dropFailedConnection();
    uint32_t doVZConnect(const char* type, const char* address, uint32_t* unconsumed, uint32_t* reported,
                         DbsyncSyncCmd* cmd);
    const DbsyncOptionSettings& settings() const;
    bool verbose(VerbosityInfo bit) const { return ctx_.verbosity && (*ctx_.verbosity & bit); }

    SyncSessionRun* run_;
    SyncSessionContext ctx_;
    SyncSessionOptions opt_;

    // The connection's objects.
    CSSCallbacks stream_callbacks_;
    CSSFactory stream_factory_;
    CSSError stream_error_{&stream_callbacks_};
    std::unique_ptr<VZServerConnection> server_;

    std::unique_ptr<TableSortBase> table_sorter_;  // the table order of the synchronization
    VZProtocolCommand* table_data_ = nullptr;      // ROWPACK_TABLE_DATA while it is written
    uint32_t comm_failed_ = 0;                     // a write to the server was cut
    std::atomic<int> upload_copy_error_{0};        // a write of the upload's copy failed
    bool stopped_ = false;                         // the caller stopped the synchronization
    std::string upload_status_;
    uint32_t rescan_request_ = 0;
    std::string script_version_;
    bool script_version_given_ = false;
};
