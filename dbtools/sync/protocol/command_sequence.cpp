// The command sequences of a synchronization: the client writes a batch of commands (each queued
// with the handler of its answer), flushes, then reads the answers in order. The session's own life
// around them: a synchronization begun (the uploaded subscriptions and those to reconcile), the
// sequence sent and answered (`Exchange`), the synchronization ended.
#include <cstring>
#include <new>

#include "dbtools/log/redo_pos.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/protocol/server_connection.h"
#include "dbtools/sync/protocol/sync_session.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_exit_codes.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/sync_records.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/liveness_stream.h"
#include "utils/locale/langstring.h"
#include "utils/text/ascii.h"

namespace {

// The trailing output number goes beside the text id at each call and must stay in step with it.
// The argument order differs: `OutputMsgByID` takes the output number before the text id,
// `GeneralErrorMsg` takes the text id first. `kTextSendingUpload` has no number because it is
// formatted for the GUI.
enum : unsigned {
    kMsgUploadOnlyDownloadPub = 15121,  // output 1317
    kMsgNothingToUpload = 15123,        // output 1318
    kMsgUploadStarting = 8918,          // output 1021
    kTextSendingUpload = 10090,
    kMsgPing = 19902,                  // output 1214
    kMsgPingOk = 10393,                // output 1096
    kMsgPingFailed = 10394,            // output 1097
    kMsgCheckingProgress = 13348,      // output 1282
    kMsgRenegotiate = 26722,           // output 1449
    kMsgNegotiating = 26723,           // output 1450
    kMsgScriptVersionUsed = 19727,     // output 1197
    kMsgUploadWaits = 19741,           // output 1201
    kMsgScriptChangeNoUpload = 19742,  // output 1202
    kMsgScriptChangeRestart = 19743,   // output 1203
    kMsgPubInfo = 19903,               // output 1215
    kMsgCheckPubInfo = 19904,          // output 1216
    kMsgDownloadPubInfo = 19905,       // output 1217
    kMsgNotChecked = 19906,            // output 1218
};

// Raised as a pair by `normalSync`: once the begin event is out, the end event follows on each
// return path, also when the begin hook refuses. A resend raises neither.
constexpr uint32_t kEventUploadBegin = 106, kEventUploadEnd = 107;

const char* or_empty(const char* s) {
    return s ? s : "";
}

// Tolerates a null row, a null name and a null string inside the name, so the result can go
// straight into a message. `processScriptVerInfo` relies on this when its lookup finds no row.
const char* pub_name(const SyssyncRow* r) {
    return r && r->publication_name ? or_empty(r->publication_name->os()) : "";
}

// Returned by reference from `settings()`, so it needs static lifetime.
const DbsyncOptionSettings kDefaultSettings;

}  // namespace

SyncSession::SyncSession(SyncSessionRun* run) : run_(run), server_(new VZServerConnection) {
    // The stream gets this object's raw address as its context, so the session must stay at the
    // same address for as long as a stream can call back.
    stream_callbacks_.continue_fn = continueBlocking;
    stream_callbacks_.continue_context = this;
}

// The connection is closed first, while the callbacks' context and the table data still exist.
// `table_data_` is owned by the session.
SyncSession::~SyncSession() {
    vzDisconnect();
    delete table_data_;
}

const DbsyncOptionSettings& SyncSession::settings() const {
    return opt_.settings ? *opt_.settings : kDefaultSettings;
}

// `given` decides how long the version lasts: a given one survives `EndSynchronization` and is not
// replaced by the upload's own, any other is cleared at the end and worked out again.
void SyncSession::SetScriptVersion(const std::string& version, bool given) {
    script_version_ = version;
    script_version_given_ = given;
}

// The options are copied, but pointers in them such as `item` and `settings` still refer to the
// caller's objects, which must outlive the synchronization. State left by the previous run is
// cleared before the new rows are gathered.
void SyncSession::BeginSynchronization(const SyncSessionOptions& options) {
    opt_ = options;
    protocol.NewSequence();
    protocol.uploaded.clear();
    protocol.max_log_offset = 0;
    protocol.incremental_piece = 0;
    protocol.upload_type = 0;
    comm_failed_ = 0;
    stopped_ = false;
    ScheduledUpload* item = opt_.item;
    for (SyssyncRow* r = item ? item->GetFirstSubscription() : nullptr; r; r = item->GetNextSubscription())
        protocol.uploaded.push_back(r);
    // Must follow the loop that fills `uploaded`: the list to reconcile leaves out the rows found
    // there.
    buildCheckSubList();
    for (const SyssyncRow* r : protocol.uploaded) printPublicationInfo(r, 0);
}

// The connection stays open when the result is 0 and either another piece follows or the startup
// options ask for a persistent connection. A nonzero result closes it whatever those say.
void SyncSession::EndSynchronization(int result, bool next_piece_follows) {
    table_sorter_.reset();
    // `protocol.tables` is a plain pointer to the sorter just freed, so the two are cleared
    // together.
    protocol.tables = nullptr;
    protocol.handshake_done = 0;
    const bool keep = next_piece_follows || (ctx_.startup && ctx_.startup->persistent_connection);
    if (result != 0 || !keep) vzDisconnect();
    if (!script_version_given_) script_version_.clear();
}

// Makes one round, and a second if the first round's answers set `renegotiate`. Returns the result
// of the last answers read, or `DBSYNC_FAILED` or `DBSYNC_STOPPED` when the commands could not be
// sent.
int SyncSession::Exchange(DbsyncSyncCmd* cmd) {
    int result = 0;
    for (int round = 0; round < 2; ++round) {
        server().reconnect = 0;
        if (!sendSyncCommands(cmd, 0)) {
            // The answers already queued still say what the server thought of it.
            if (protocol.stream && protocol.queue.write_position() > 0) processResponseList(cmd, 1);
            // A wait for the server that the caller's stop cut short is the stop.
            return stopped_ ? DBSYNC_STOPPED : DBSYNC_FAILED;
        }
        // A download file applied offline: no server, no answers.
        if (!opt_.apply_file.empty()) return 0;
        result = processResponseList(cmd, 1);
        // A request to renegotiate in the second round is not followed again; that round's result
        // is returned as it stands.
        if (!protocol.renegotiate || round > 0) break;
        // The server wants other protocol bits: agree on them on a new connection.
        vzDisconnect();
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1449, kMsgRenegotiate);
        // Cleared before the next round because `allocTableSorter` returns early while it is set,
        // without building a sorter. The queue is emptied too, since its entries await answers
        // from the closed connection, and the first round's result is dropped.
        protocol.renegotiate = 0;
        protocol.queue.Reset();
        result = 0;
    }
    return result;
}

// Calls one builder and attaches the handler to the queue entry it hands back. A builder may
// succeed without an entry, and then there is nothing to attach; false means the builder itself
// failed. The handler can be set after the build because the answers are read later, by
// `processResponseList`.
bool SyncSession::sendQueued(int (SyncSession::*build)(ResponseQueueItem**), ResponseHandler handler,
                             bool always) {
    ResponseQueueItem* entry = nullptr;
    if (!(this->*build)(&entry)) return false;
    if (entry) {
        entry->handler = handler;
        entry->call_always = always ? 1 : 0;
    }
    return true;
}

// Queues the greeting in a fixed order and stops at the first failure: hello, time-out, user,
// password change, authentication parameters, subscriptions. `syncPing` passes false for `subs`,
// as it synchronizes none.
bool SyncSession::sendHandshake(bool subs) {
    ResponseQueueItem* hello = nullptr;
    if (!sendHello(&hello)) return false;
    if (hello) hello->handler = &SyncSession::handleHelloResponse;
    // Sent when a time-out was asked for and is not yet accepted, so a later greeting leaves it
    // out once `timeout_accepted` is set.
    if (!protocol.timeout_accepted && protocol.timeout_asked &&
        !sendQueued(&SyncSession::sendSetTimeOut, &SyncSession::handleSetTimeoutResponse))
        return false;
    if (!sendQueued(&SyncSession::sendUserInfo) || !sendQueued(&SyncSession::sendChangePassword))
        return false;
    if (opt_.auth_parms && !sendQueued(&SyncSession::sendSetAuthParms)) return false;
    return !subs || sendQueued(&SyncSession::sendSubs);
}

// The liveness thread leaves the answers to this thread from now on.
void SyncSession::releaseAnswers() {
    if (!protocol.stream) return;
    // Held until the function returns, so that the pending state changes under the same guard the
    // liveness thread's side uses.
    VZResponseGuard g(protocol.stream);
    protocol.stream->SetPending(0);
}

// ---- Which sequence ------------------------------------------------------------------------------

int SyncSession::sendSyncCommands(DbsyncSyncCmd* cmd, int resend) {
    // The order of the tests is the priority of the modes: applying a file or continuing a saved
    // download wins over the rest, and a download-only run or the creation of a file wins even
    // when there are rows to upload. The two sequences return 1 for success and 0 for failure, and
    // `Exchange` turns 0 into a failed or stopped result.
    const UploadData* u = run_->CurrentUpload();
    // An upload-only run cannot serve a publication of type 2. The first such publication is
    // named, and the 0 makes the whole exchange fail before this sequence has queued a command.
    if (opt_.upload_only && u && u->has_download_only) {
        for (SyssyncRow* r : protocol.uploaded)
            if (r->sync_type == 2) {
                SyncError::GeneralErrorMsg(kMsgUploadOnlyDownloadPub, 1317, pub_name(r));
                break;
            }
        return 0;
    }
    if (!opt_.apply_file.empty()) return run_->ApplyDownloadFile(cmd);
    if (opt_.continue_download) return run_->ContinueSavedDownload(cmd);
    if (opt_.download_only || !opt_.create_file.empty()) return downloadOnlySync(cmd, resend);
    // Scripted uploads count as well: with no scanned log rows but `has_scripted` set, the upload
    // sequence is still used.
    if (u && (u->has_log_scanned || u->has_scripted)) return normalSync(cmd, resend);
    if (!resend) SyncOutput::OutputMsgByID(DBSYNC_LOG, 1318, kMsgNothingToUpload);
    return downloadOnlySync(cmd, resend);
}

// ---- The sequence of an upload -------------------------------------------------------------------

int SyncSession::normalSync(DbsyncSyncCmd* cmd, int resend) {
    // With the schema cache off the full table definitions are sent; otherwise a digest goes
    // first, and the server can ask for the whole schema through a resend.
    const bool full_tables = cmd && cmd->no_schema_cache;
    const bool restartable = cmd && cmd->keep_partial_download;
    // The tail shared by the first send and the resend: apply the upload, generate the download,
    // end the actions.
    auto actions = [&]() -> bool {
        // An incremental piece stops after a flush, before any command to apply it or to generate
        // a download. Nothing is known yet of the upload's outcome, so the status and the hook
        // both get "unknown".
        if (protocol.incremental_piece) {
            if (!sendQueued(&SyncSession::sendFlush)) return false;
            upload_status_ = "unknown";
            if (ctx_.hooks)
                ctx_.hooks->GenericCallHook(
                    "sp_hook_dbvzsync_upload_end", HOOK_BIT_UPLOAD_END, HOOK_BIT_UPLOAD_END, true, false,
                    nullptr,
                    {HookArg("upload status", "unknown"), HookArg("failure cause", ""),
                     HookArg("authentication value", ""), HookArg("authentication info", "")});
            return true;
        }
        if (!sendQueued(&SyncSession::sendStartActions, &SyncSession::handleStartActionsResponse) ||
            !sendQueued(&SyncSession::sendDoApplyUpload, &SyncSession::handleDoApplyUploadResponse, true))
            return false;
        // With upload type 1 or an upload-only run the download commands are left out, while
        // start, apply and end are still sent. A restartable download first sends its reconnect id
        // with a flush of its own.
        if (protocol.upload_type != 1 && !opt_.upload_only) {
            if (restartable &&
                (!sendQueued(&SyncSession::sendReconnectId, &SyncSession::handleReconnectIdResponse) ||
                 !sendQueued(&SyncSession::sendFlush)))
                return false;
            if (!sendQueued(&SyncSession::sendDoGenDownload, &SyncSession::handleDoGenDownloadResponse) ||
                !sendQueued(&SyncSession::sendFlush))
                return false;
        }
        return sendQueued(&SyncSession::sendEndActions, &SyncSession::handleEndActionsResponse, true) &&
               sendQueued(&SyncSession::sendFlush);
    };
    // The stream is flushed even when `ok` is already false, so that commands written before the
    // failure, including the upload error log, still go out. A failed flush turns success into
    // failure.
    auto finish = [&](bool ok) -> int {
        if (protocol.stream && !flushStream()) {
            LogIOError();
            ok = false;
        }
        return ok ? 1 : 0;
    };

    if (resend) {
        // The server asked for the whole schema: the table data it has is reused.
        releaseAnswers();
        bool ok = true;
        // `connected_now` still holds the value from the first send. On a reused connection the
        // tables are skipped here, just as the first send skipped the greeting.
        if (protocol.connected_now)
            ok = sendQueued(&SyncSession::sendRowpackFormat) &&
                 sendQueued(&SyncSession::sendTables, &SyncSession::handleTablesResponse);
        // The cached rows go between the start and the end of the transaction, and the chain stops
        // at the first failure. `dbsync_update_log_sent` reports success as 0, unlike the senders
        // around it.
        ok = ok && sendQueued(&SyncSession::sendStartTransaction) &&
             sendQueued(&SyncSession::sendCachedTableData) && dbsync_update_log_sent(0, cmd) == 0 &&
             sendQueued(&SyncSession::sendEndTransaction) && actions();
        if (!ok) sendQueued(&SyncSession::sendUploadErrorLog);
        return finish(ok);
    }

    // Built before connecting, so a failure here costs no connection.
    if (!allocTableSorter()) return 0;
    if (!connectOrReuse(cmd)) return 0;
    run_->RaiseEvent(kEventUploadBegin, nullptr, 0);
    // A refusing hook ends the sequence before any command is queued; the end event still pairs
    // with the begin event already raised.
    if (ctx_.hooks && !ctx_.hooks->GenericCallHook("sp_hook_dbvzsync_upload_begin", HOOK_BIT_UPLOAD_BEGIN,
                                                   HOOK_BIT_UPLOAD_END, true, false, nullptr, {})) {
        run_->RaiseEvent(kEventUploadEnd, nullptr, 0);
        return 0;
    }
    // Done after the begin hook has passed, so the refusal above returns without arming the end
    // hook.
    if (ctx_.hooks) ctx_.hooks->arm(HOOK_BIT_UPLOAD_END);
    if (SyncOutput* out = SyncOutput::GetOutputObj()) out->UploadStart();
    char text[256];
    OSLangString.FormatMiscLangStr(kTextSendingUpload, text, sizeof text);
    run_->UpdateGui(SYNC_GUI_TEXT, 0, 0, text);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1021, kMsgUploadStarting);
    // Must come before the first queued command, or entries of an earlier sequence would be
    // matched with the new answers.
    protocol.queue.Reset();

    // The greeting: a failure there is the server's refusal or a lost connection, not an upload
    // to report.
    bool greeted = true;
    // On a reused connection this whole block is skipped, and the sequence opens directly with the
    // start of the transaction.
    if (protocol.connected_now) {
        // `verifyProgress` may already have negotiated and greeted on this connection; then just
        // the remaining commands below are sent.
        if (!protocol.handshake_done) greeted = negotiateProtocol(cmd) && sendHandshake(true);
        greeted =
            greeted && sendQueued(&SyncSession::sendSubsProgress) &&
            sendQueued(&SyncSession::sendExplicitSubsLDT) && sendQueued(&SyncSession::sendRowpackFormat) &&
            (full_tables
                 ? sendQueued(&SyncSession::sendTables, &SyncSession::handleTablesResponse)
                 : sendQueued(&SyncSession::sendSchemaDigest, &SyncSession::handleSchemaDigestResponse));
    }
    greeted = greeted && sendQueued(&SyncSession::sendStartTransaction);

    bool ok = greeted;
    if (ok) {
        uint32_t inserts = 0, updates = 0, deletes = 0;
        // `sendTableData` returns nonzero for success, whereas `dbsync_update_log_sent` on the
        // next line returns 0 for it. The row counts are reported once the end of the transaction
        // is queued.
        ok = sendTableData(nullptr, &inserts, &updates, &deletes) != 0;
        ok = ok && dbsync_update_log_sent(0, cmd) == 0 && sendQueued(&SyncSession::sendEndTransaction);
        if (ok)
            if (SyncOutput* out = SyncOutput::GetOutputObj()) out->UploadSent(inserts, updates, deletes);
        ok = ok && actions();
        // The error log needs an open stream and a connection not marked as failed. A greeting
        // that failed does not reach this point.
        if (!ok && protocol.stream && !comm_failed_) sendQueued(&SyncSession::sendUploadErrorLog);
    }
    // The flush comes before the end event, so its outcome is part of the result; the GUI moves on
    // to waiting for a download on success alone.
    const int result = finish(ok);
    run_->RaiseEvent(kEventUploadEnd, nullptr, 0);
    if (result) run_->setUIWaitingForDownload();
    return result;
}

// ---- The sequence of a download alone ------------------------------------------------------------

// A fresh synchronization: connected when the server asked for it or none is open, else the open
// connection with the last run's answers let go.
bool SyncSession::connectOrReuse(DbsyncSyncCmd* cmd) {
    protocol.download_generated = 0;
    VZServerConnection& s = server();
    // A stream that is open but marked `need_connect` still goes through `vzConnect`. That mark is
    // cleared after the connection succeeds, so a failed attempt leaves it set.
    const bool connect = s.need_connect || !protocol.stream;
    if (connect) {
        if (!vzConnect(cmd)) return false;
        s.need_connect = 0;
    } else {
        releaseAnswers();
    }
    // `normalSync` reads this to decide whether to send the greeting and tables;
    // `downloadOnlySync` goes by `handshake_done` instead.
    protocol.connected_now = connect ? 1 : 0;
    return true;
}

// A resend skips the sorter, the connection, the queue reset and the greeting, and starts again
// from the row format.
int SyncSession::downloadOnlySync(DbsyncSyncCmd* cmd, int resend) {
    const bool full_tables = cmd && cmd->no_schema_cache;
    const bool restartable = cmd && cmd->keep_partial_download;
    const bool creating = !opt_.create_file.empty();
    bool ok = true;
    if (!resend) {
        if (!allocTableSorter()) return 0;
        // A scripted upload's procedures run all the same; their rows go nowhere.
        const UploadData* u = run_->CurrentUpload();
        if (u && u->has_scripted &&
            !run_->WriteUploadRows(nullptr, protocol.tables, nullptr, nullptr, nullptr))
            return 0;
        if (!connectOrReuse(cmd)) return 0;
        protocol.queue.Reset();
        if (!protocol.handshake_done) ok = negotiateProtocol(cmd) && sendHandshake(true);
        // When a download file is being created, the progress of the subscriptions is not sent,
        // and file information is requested further down, before the download is generated.
        if (ok && !creating) ok = sendQueued(&SyncSession::sendSubsProgress);
        ok = ok && sendQueued(&SyncSession::sendExplicitSubsLDT);
    } else {
        releaseAnswers();
    }
    // A resend sends the full tables whatever the cache option says, since it answers a request
    // for the schema that a digest would not satisfy.
    ok = ok && sendQueued(&SyncSession::sendRowpackFormat) &&
         (full_tables || resend
              ? sendQueued(&SyncSession::sendTables, &SyncSession::handleTablesResponse)
              : sendQueued(&SyncSession::sendSchemaDigest, &SyncSession::handleSchemaDigestResponse)) &&
         sendQueued(&SyncSession::sendStartActions, &SyncSession::handleStartActionsResponse);
    if (ok && restartable)
        ok = sendQueued(&SyncSession::sendReconnectId, &SyncSession::handleReconnectIdResponse) &&
             sendQueued(&SyncSession::sendFlush);
    if (ok && creating)
        ok = sendQueued(&SyncSession::sendDoGetDnldFileInfo, &SyncSession::handleGetDnldFileInfoResponse);
    ok = ok && sendQueued(&SyncSession::sendDoGenDownload, &SyncSession::handleDoGenDownloadResponse) &&
         sendQueued(&SyncSession::sendFlush) &&
         sendQueued(&SyncSession::sendEndActions, &SyncSession::handleEndActionsResponse, true) &&
         sendQueued(&SyncSession::sendFlush);
    // Runs after a failed command too, so what was already written still goes out.
    if (protocol.stream && !flushStream()) {
        LogIOError();
        ok = false;
    }
    if (ok && !resend) run_->setUIWaitingForDownload();
    return ok ? 1 : 0;
}

// ---- Ping, progress check, negotiation -----------------------------------------------------------

int SyncSession::syncPing(DbsyncSyncCmd* cmd) {
    // Returns 0 for success and 1 for failure, the reverse of `verifyProgress` and the sequences.
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1214, kMsgPing,
                              opt_.item ? or_empty(opt_.item->GetSubNamesOS()) : "");
    if (!GetScriptVer()) setScriptVerFromDB();
    int result = 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!vzConnect(cmd)) break;
        server().need_connect = 0;
        protocol.queue.Reset();
        bool ok = negotiateProtocol(cmd) && sendHandshake(false) &&
                  sendQueued(&SyncSession::sendStartActions, &SyncSession::handleStartActionsResponse) &&
                  sendQueued(&SyncSession::sendEndActions) && sendQueued(&SyncSession::sendFlush);
        // Kept apart from `ok`, which a failed flush clears: once the goodbye is queued the
        // answers are read anyway, as the server may already have sent some.
        const bool goodbye = ok && sendQueued(&SyncSession::sendGoodbye);
        ok = goodbye;
        if (protocol.stream && !flushStream()) {
            LogIOError();
            ok = false;
        }
        if (goodbye && processResponseList(cmd, 1) != 0) ok = false;
        vzDisconnect();
        // The first attempt's outcome is dropped and the ping repeated on a new connection. A
        // second request to renegotiate is not followed.
        if (protocol.renegotiate && attempt == 0) {
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1449, kMsgRenegotiate);
            protocol.renegotiate = 0;
            continue;
        }
        if (ok) result = 0;
        break;
    }
    if (result)
        SyncError::GeneralErrorMsg(kMsgPingFailed, 1097);
    else
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1096, kMsgPingOk);
    return result;
}

int SyncSession::verifyProgress(DbsyncSyncCmd* cmd) {
    // Remembers that the version was fetched just for this check. It is cleared again below, so
    // that `processScriptVerInfo` can still choose one for the synchronization itself.
    const bool from_db = !GetScriptVer();
    if (from_db) setScriptVerFromDB();
    bool ok = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The connection stays open for the synchronization's own sequence, which takes it up
        // (need-connect stays set) and sends the rest of the greeting on it.
        if (!vzConnect(cmd)) break;
        protocol.queue.Reset();
        if (!negotiateProtocol(cmd)) break;
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1282, kMsgCheckingProgress);
        ok = sendHandshake(true) && sendQueued(&SyncSession::sendSubsProgress) &&
             sendQueued(&SyncSession::sendCheckSubOffsets, &SyncSession::handleCheckSubOffsetsResponse) &&
             sendQueued(&SyncSession::sendFlush);
        if (protocol.stream && !flushStream()) {
            LogIOError();
            ok = false;
        }
        // Read even when sending failed, so that answers already queued are handled.
        if (processResponseList(cmd, 1) != 0) ok = false;
        if (protocol.renegotiate && attempt == 0) {
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1449, kMsgRenegotiate);
            protocol.renegotiate = 0;
            vzDisconnect();
            continue;
        }
        break;
    }
    // Lets the following sequence skip `negotiateProtocol` and `sendHandshake` and go on from the
    // subscriptions' progress.
    protocol.handshake_done = ok ? 1 : 0;
    if (from_db && !script_version_given_) script_version_.clear();
    protocol.report_unexpected = 1;
    return ok ? 1 : 0;
}

// Settles the protocol bits in an exchange of its own, before the greeting is written. If bits are
// already stored for the user, it returns 1 at once and sends nothing.
int SyncSession::negotiateProtocol(DbsyncSyncCmd* cmd) {
    const char* user = opt_.item ? opt_.item->GetVZUserDB() : nullptr;
    if (ctx_.info && user && ctx_.info->GetProtocolBits(user) != 0) return 1;
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1450, kMsgNegotiating);
    protocol.negotiating = 1;
    ResponseQueueItem* entry = nullptr;
    bool ok = sendHello(&entry, 1) != 0;
    if (entry) entry->handler = &SyncSession::handleHelloResponse;
    // The answer is awaited right here, so the hello has to be flushed now instead of with the
    // later commands.
    ok = ok && sendQueued(&SyncSession::sendFlush);
    if (ok && !flushStream()) {
        LogIOError();
        ok = false;
    }
    if (ok && processResponseList(cmd, 0) != 0) ok = false;
    // Cleared on failure as well, so that the hello of the greeting proper is not taken for a
    // negotiation.
    protocol.negotiating = 0;
    // The greeting proper follows in the same queue.
    protocol.queue.Reset();
    return ok ? 1 : 0;
}

// ---- What the sequences are made of --------------------------------------------------------------

void SyncSession::buildCheckSubList() {
    // Collects the user's other subscriptions whose two recorded positions disagree, for
    // `sendCheckSubOffsets` to ask about. Without sync information or an upload item the list
    // stays empty.
    protocol.check_subs.clear();
    if (!ctx_.info || !opt_.item) return;
    const char* user = opt_.item->GetVZUserDB();
    for (size_t i = 0; i < ctx_.info->subscription_count(); ++i) {
        SyssyncRow* r = ctx_.info->subscription_at(i);
        // Names are compared without regard to case. With no user, no row qualifies.
        if (!user || !r->site_name || ascii::compare_nocase(r->site_name, user) != 0) continue;
        bool uploaded = false;
        // Compares row addresses, not names, so two subscriptions to one publication stay
        // distinct.
        for (const SyssyncRow* u : protocol.uploaded) uploaded = uploaded || u == r;
        if (uploaded) continue;
        // With progress 500 and log sent 480 the row is added; with both at 500 it is skipped and
        // mentioned just in verbose output.
        const bool differs = r->progress != r->log_sent;
        if (differs) {
            protocol.check_subs.push_back(r);
            printPublicationInfo(r, 1);
        } else if (verbose(VERB_UPLOAD)) {
            printPublicationInfo(r, 0);
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1218, kMsgNotChecked, pub_name(r));
        }
    }
}

void SyncSession::printPublicationInfo(const SyssyncRow* row, int checking) {
    char pos[32];
    RedoPosToString(row->progress, pos, sizeof pos);
    // `checking` outranks the type: a type 2 row under check prints as 1216, not 1217. The output
    // number below repeats the same choice, and the two must be changed together.
    const unsigned msg = checking              ? kMsgCheckPubInfo
                         : row->sync_type == 2 ? kMsgDownloadPubInfo
                                               : kMsgPubInfo;
    const unsigned out = checking ? 1216 : row->sync_type == 2 ? 1217 : 1215;
    SyncOutput::OutputMsgByID(DBSYNC_LOG, out, msg, pub_name(row), pos, row->last_download_time.c_str());
}

int SyncSession::allocTableSorter() {
    if (protocol.renegotiate) return 1;
    const uint32_t pubs = uint32_t(protocol.uploaded.size());
    // Article count plus 8 spare places: 40 articles give 48, and no sync information gives 8.
    const uint32_t capacity = uint32_t((ctx_.info ? ctx_.info->article_count() : 0) + 8);
    table_sorter_.reset();
    protocol.tables = nullptr;
    TableSortBase* sorter = nullptr;
    // Applying a file or continuing a download gets the dummy sorter, a configured table order
    // gets the verifier, and otherwise the order is worked out by `TableSorter`.
    if (!opt_.apply_file.empty() || opt_.continue_download)
        sorter = new (std::nothrow) TableSortDummy(pubs, capacity);
    else if (!settings().table_order.empty())
        sorter = new (std::nothrow) TableSortVerifier(settings().table_order.c_str(), pubs, capacity,
                                                      settings().table_order_checking != 0);
    else
        sorter = new (std::nothrow) TableSorter(pubs, capacity);
    // Reached on lack of memory, because the nothrow form of `new` returns null instead of
    // throwing.
    if (!sorter) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(TableSorter)));
        return 0;
    }
    table_sorter_.reset(sorter);
    // `k` ties each article to its publication's place in `uploaded`. If a fill fails,
    // `protocol.tables` stays null, so the half-filled sorter is not used, though `table_sorter_`
    // still owns it.
    for (uint32_t k = 0; k < pubs; ++k)
        if (!ctx_.info->FillTableSorter(sorter, protocol.uploaded[k], k)) return 0;
    protocol.tables = sorter;
    return 1;
}

void SyncSession::setScriptVerFromDB() {
    // "default" stands unless the database gives a non-empty version for the first uploaded
    // subscription. Both buffers have 256 bytes, so the whole array can be copied.
    char text[256] = "default";
    if (ctx_.db && !protocol.uploaded.empty()) {
        unsigned present = 0;
        char found[256] = {};
        if (ctx_.db->GetScriptVersion(protocol.uploaded[0]->sync_id, found, sizeof found, &present) &&
            present && found[0])
            memcpy(text, found, sizeof text);
    }
    script_version_ = text;
}

// Returns 1 when the synchronization may go on and 0 when it must stop, after a message saying
// why.
int SyncSession::processScriptVerInfo() {
    UploadData* u = run_->CurrentUpload();
    const uint32_t type = u ? u->upload_type : 0;
    const bool offline = opt_.download_only || !opt_.apply_file.empty();
    if (type == 1 && !offline) {
        if (opt_.continue_download) {
            SyncError::GeneralErrorMsg(kMsgScriptChangeRestart, 1203);
            run_->ForgetSavedDownload();
            return 0;
        }
        // A version given by the caller wins; otherwise the upload's own is used, or "default" if
        // it carries none.
        if (!script_version_given_) {
            script_version_ = u->has_script_version ? u->script_version : "default";
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1197, kMsgScriptVersionUsed, script_version_.c_str());
        }
        return 1;
    }
    // Type 1 gets here just for a download-only run or an applied file, neither of which can
    // upload. `u` is not null, since the type was read from it.
    if (type == 1) {
        SyncError::GeneralErrorMsg(kMsgScriptChangeNoUpload, 1202);
        u->upload_type = 2;
        return 0;
    }
    if (type == 2) {
        // The upload waits for another subscription: its publication is named.
        // Kept as its subscription id: a publication may have several subscriptions.
        const SyssyncRow* waited = ctx_.info ? ctx_.info->GetSubscriptionBySyncId(u->waited_for) : nullptr;
        SyncError::GeneralErrorMsg(kMsgUploadWaits, 1201, pub_name(waited));
        return 0;
    }
    // Keeps a version that is already set and asks the database when there is none.
    if (!GetScriptVer()) setScriptVerFromDB();
    return 1;
}
