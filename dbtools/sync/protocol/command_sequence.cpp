// The command sequences of a synchronization: the client writes a batch of commands (each queued
// with the handler of its answer), flushes, then reads the answers in order. `synchronize` is the
// driver's default step around them: the upload scan, the sequence, the answers (the download
// among them), and the connection closed unless it is kept.
#include <cstring>
#include <new>

#include "dbtools/log/redo_pos.h"
#include "dbtools/sync/dbsync_main.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/protocol/command_writer.h"
#include "dbtools/sync/protocol/liveness_stream.h"
#include "dbtools/sync/protocol/server_connection.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_entry.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/sync_schedule.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "utils/locale/langstring.h"
#include "utils/text/ascii.h"

namespace {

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
    kMsgNotBuilt = 25697,              // output 1392
};

constexpr uint32_t kEventUploadBegin = 106, kEventUploadEnd = 107;

const char* or_empty(const char* s) {
    return s ? s : "";
}

const char* pub_name(const SyssyncRow* r) {
    return r && r->publication_name ? or_empty(r->publication_name->os()) : "";
}

// What the run's upload asks of the driver.
class DriverUploadHost : public SyncUploadHost {
  public:
    explicit DriverUploadHost(DbsyncMain* run) : run_(run) {}
    bool KeepGoing() override {
        return !run_->AbortRequested() && run_->UpdateGui(SYNC_GUI_MAY_GO_ON, 0, 0, nullptr) != 0;
    }
    void RaiseEvent(uint32_t code, uint32_t value) override { run_->RaiseEvent(code, &value, sizeof value); }
    void ProgressText(const char* text) override { run_->UpdateGui(SYNC_GUI_TEXT, 0, 0, text); }
    bool CheckProgress(DbsyncSyncCmd* cmd) override { return run_->verifyProgress(cmd) != 0; }
    bool ApplyingDownloadFile() override { return !run_->applyDownloadFile().empty(); }

  private:
    DbsyncMain* run_;
};

}  // namespace

void DbsyncMain::RaiseEvent(uint32_t code, const void* data, uint32_t size) {
    if (gui_ && gui_->event_rtn) gui_->event_rtn(code, const_cast<void*>(data), size);
}

bool DbsyncMain::sendQueued(int (DbsyncMain::*build)(ResponseQueueItem**), ResponseHandler handler,
                            bool always) {
    ResponseQueueItem* entry = nullptr;
    if (!(this->*build)(&entry)) return false;
    if (entry) {
        entry->handler = handler;
        entry->call_always = always ? 1 : 0;
    }
    return true;
}

bool DbsyncMain::sendHandshake(bool subs) {
    ResponseQueueItem* hello = nullptr;
    if (!sendHello(&hello)) return false;
    if (hello) hello->handler = &DbsyncMain::handleHelloResponse;
    if (!protocol.timeout_accepted && protocol.timeout_asked &&
        !sendQueued(&DbsyncMain::sendSetTimeOut, &DbsyncMain::handleSetTimeoutResponse))
        return false;
    if (!sendQueued(&DbsyncMain::sendUserInfo) || !sendQueued(&DbsyncMain::sendChangePassword)) return false;
    if (auth_parms_ && !sendQueued(&DbsyncMain::sendSetAuthParms)) return false;
    return !subs || sendQueued(&DbsyncMain::sendSubs);
}

// The liveness thread leaves the answers to this thread from now on.
void DbsyncMain::releaseAnswers() {
    if (!protocol.stream) return;
    VZResponseGuard g(protocol.stream);
    protocol.stream->SetPending(0);
}

// ---- Which sequence ------------------------------------------------------------------------------

int DbsyncMain::sendSyncCommands(DbsyncSyncCmd* cmd, int resend) {
    UploadData* u = upload_ ? upload_->currentUpload() : nullptr;
    if (upload_only_ && u && u->has_download_only) {
        for (SyssyncRow* r : protocol.uploaded)
            if (r->sync_type == 2) {
                SyncError::GeneralErrorMsg(kMsgUploadOnlyDownloadPub, 1317, pub_name(r));
                break;
            }
        return 0;
    }
    if (!apply_dnld_file_.empty()) return applyFileBasedDownload(cmd);
    if (continue_download_) return continueDownload(cmd);
    if (download_only_ || !create_dnld_file_.empty()) return downloadOnlySync(cmd, resend);
    if (u && (u->has_log_scanned || u->has_scripted)) return normalSync(cmd, resend);
    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1318, kMsgNothingToUpload);
    return downloadOnlySync(cmd, resend);
}

// ---- The sequence of an upload -------------------------------------------------------------------

int DbsyncMain::normalSync(DbsyncSyncCmd* cmd, int resend) {
    const bool full_tables = cmd && cmd->no_schema_cache;
    const bool restartable = cmd && cmd->keep_partial_download;
    auto actions = [&]() -> bool {
        if (protocol.incremental_piece) {
            if (!sendQueued(&DbsyncMain::sendFlush)) return false;
            upload_status_ = "unknown";
            if (hooks_)
                hooks_->GenericCallHook(
                    "sp_hook_dbvzsync_upload_end", HOOK_BIT_UPLOAD_END, HOOK_BIT_UPLOAD_END, true, false,
                    nullptr,
                    {HookArg("upload status", "unknown"), HookArg("failure cause", ""),
                     HookArg("authentication value", ""), HookArg("authentication info", "")});
            return true;
        }
        if (!sendQueued(&DbsyncMain::sendStartActions, &DbsyncMain::handleStartActionsResponse) ||
            !sendQueued(&DbsyncMain::sendDoApplyUpload, &DbsyncMain::handleDoApplyUploadResponse, true))
            return false;
        if (protocol.upload_type != 1 && !upload_only_) {
            if (restartable &&
                (!sendQueued(&DbsyncMain::sendReconnectId, &DbsyncMain::handleReconnectIdResponse) ||
                 !sendQueued(&DbsyncMain::sendFlush)))
                return false;
            if (!sendQueued(&DbsyncMain::sendDoGenDownload, &DbsyncMain::handleDoGenDownloadResponse) ||
                !sendQueued(&DbsyncMain::sendFlush))
                return false;
        }
        return sendQueued(&DbsyncMain::sendEndActions, &DbsyncMain::handleEndActionsResponse, true) &&
               sendQueued(&DbsyncMain::sendFlush);
    };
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
        if (protocol.connected_now)
            ok = sendQueued(&DbsyncMain::sendRowpackFormat) &&
                 sendQueued(&DbsyncMain::sendTables, &DbsyncMain::handleTablesResponse);
        ok = ok && sendQueued(&DbsyncMain::sendStartTransaction) &&
             sendQueued(&DbsyncMain::sendCachedTableData) && dbsync_update_log_sent(0, cmd) == 0 &&
             sendQueued(&DbsyncMain::sendEndTransaction) && actions();
        if (!ok) sendQueued(&DbsyncMain::sendUploadErrorLog);
        return finish(ok);
    }

    if (!allocTableSorter()) return 0;
    if (!connectOrReuse(cmd)) return 0;
    RaiseEvent(kEventUploadBegin, nullptr, 0);
    if (hooks_ && !hooks_->GenericCallHook("sp_hook_dbvzsync_upload_begin", HOOK_BIT_UPLOAD_BEGIN,
                                           HOOK_BIT_UPLOAD_END, true, false, nullptr, {})) {
        RaiseEvent(kEventUploadEnd, nullptr, 0);
        return 0;
    }
    if (hooks_) hooks_->arm(HOOK_BIT_UPLOAD_END);
    if (SyncOutput* out = SyncOutput::GetOutputObj()) out->UploadStart();
    char text[256];
    OSLangString.FormatMiscLangStr(kTextSendingUpload, text, sizeof text);
    UpdateGui(SYNC_GUI_TEXT, 0, 0, text);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1021, kMsgUploadStarting);
    protocol.queue.Reset();

    // The greeting: a failure there is the server's refusal or a lost connection, not an upload
    // to report.
    bool greeted = true;
    if (protocol.connected_now) {
        if (!protocol.handshake_done) greeted = negotiateProtocol(cmd) && sendHandshake(true);
        greeted = greeted && sendQueued(&DbsyncMain::sendSubsProgress) &&
                  sendQueued(&DbsyncMain::sendExplicitSubsLDT) &&
                  sendQueued(&DbsyncMain::sendRowpackFormat) &&
                  (full_tables
                       ? sendQueued(&DbsyncMain::sendTables, &DbsyncMain::handleTablesResponse)
                       : sendQueued(&DbsyncMain::sendSchemaDigest, &DbsyncMain::handleSchemaDigestResponse));
    }
    greeted = greeted && sendQueued(&DbsyncMain::sendStartTransaction);

    bool ok = greeted;
    if (ok) {
        uint32_t inserts = 0, updates = 0, deletes = 0;
        ok = startRPTableData() != 0;
        if (ok) {
            UploadData* u = upload_ ? upload_->currentUpload() : nullptr;
            if (u && u->has_scripted) {
                ok = dumpScriptGeneratedOperations(&inserts, &updates, &deletes) != 0;
            } else if (upload_) {
                upload_->openTableData(table_data_);
                ok = upload_->dumpLogScannedOperations(protocol.tables, &inserts, &updates, &deletes) != 0;
                upload_->openTableData(nullptr);
            }
            // Table data that is not whole is never sent as if it were.
            if (ok) {
                ok = doneRPTableData(nullptr) != 0;
            } else {
                delete table_data_;
                table_data_ = nullptr;
            }
        }
        ok = ok && dbsync_update_log_sent(0, cmd) == 0 && sendQueued(&DbsyncMain::sendEndTransaction);
        if (ok)
            if (SyncOutput* out = SyncOutput::GetOutputObj()) out->UploadSent(inserts, updates, deletes);
        ok = ok && actions();
        if (!ok && protocol.stream && !comm_failed_) sendQueued(&DbsyncMain::sendUploadErrorLog);
    }
    const int result = finish(ok);
    RaiseEvent(kEventUploadEnd, nullptr, 0);
    return result;
}

// ---- The sequence of a download alone ------------------------------------------------------------

// A fresh synchronization: connected when the server asked for it or none is open, else the open
// connection with the last run's answers let go.
bool DbsyncMain::connectOrReuse(DbsyncSyncCmd* cmd) {
    protocol.download_generated = 0;
    VZServerConnection& s = server();
    const bool connect = s.need_connect || !protocol.stream;
    if (connect) {
        if (!vzConnect(cmd)) return false;
        s.need_connect = 0;
    } else {
        releaseAnswers();
    }
    protocol.connected_now = connect ? 1 : 0;
    return true;
}

int DbsyncMain::downloadOnlySync(DbsyncSyncCmd* cmd, int resend) {
    const bool full_tables = cmd && cmd->no_schema_cache;
    const bool restartable = cmd && cmd->keep_partial_download;
    const bool creating = !create_dnld_file_.empty();
    bool ok = true;
    if (!resend) {
        if (!allocTableSorter()) return 0;
        UploadData* u = upload_ ? upload_->currentUpload() : nullptr;
        if (u && u->has_scripted && !dumpScriptGeneratedOperations(nullptr, nullptr, nullptr)) return 0;
        if (!connectOrReuse(cmd)) return 0;
        protocol.queue.Reset();
        if (!protocol.handshake_done) ok = negotiateProtocol(cmd) && sendHandshake(true);
        if (ok && !creating) ok = sendQueued(&DbsyncMain::sendSubsProgress);
        ok = ok && sendQueued(&DbsyncMain::sendExplicitSubsLDT);
    } else {
        releaseAnswers();
    }
    ok = ok && sendQueued(&DbsyncMain::sendRowpackFormat) &&
         (full_tables || resend
              ? sendQueued(&DbsyncMain::sendTables, &DbsyncMain::handleTablesResponse)
              : sendQueued(&DbsyncMain::sendSchemaDigest, &DbsyncMain::handleSchemaDigestResponse)) &&
         sendQueued(&DbsyncMain::sendStartActions, &DbsyncMain::handleStartActionsResponse);
    if (ok && restartable)
        ok = sendQueued(&DbsyncMain::sendReconnectId, &DbsyncMain::handleReconnectIdResponse) &&
             sendQueued(&DbsyncMain::sendFlush);
    if (ok && creating)
        ok = sendQueued(&DbsyncMain::sendDoGetDnldFileInfo, &DbsyncMain::handleGetDnldFileInfoResponse);
    ok = ok && sendQueued(&DbsyncMain::sendDoGenDownload, &DbsyncMain::handleDoGenDownloadResponse) &&
         sendQueued(&DbsyncMain::sendFlush) &&
         sendQueued(&DbsyncMain::sendEndActions, &DbsyncMain::handleEndActionsResponse, true) &&
         sendQueued(&DbsyncMain::sendFlush);
    if (protocol.stream && !flushStream()) {
        LogIOError();
        ok = false;
    }
    return ok ? 1 : 0;
}

// ---- Ping, progress check, negotiation -----------------------------------------------------------

int DbsyncMain::syncPing(DbsyncSyncCmd* cmd) {
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1214, kMsgPing,
                              current_item_ ? or_empty(current_item_->GetSubNamesOS()) : "");
    if (!GetScriptVer()) setScriptVerFromDB();
    int result = 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!vzConnect(cmd)) break;
        server().need_connect = 0;
        protocol.queue.Reset();
        bool ok = negotiateProtocol(cmd) && sendHandshake(false) &&
                  sendQueued(&DbsyncMain::sendStartActions, &DbsyncMain::handleStartActionsResponse) &&
                  sendQueued(&DbsyncMain::sendEndActions) && sendQueued(&DbsyncMain::sendFlush);
        const bool goodbye = ok && sendQueued(&DbsyncMain::sendGoodbye);
        ok = goodbye;
        if (protocol.stream && !flushStream()) {
            LogIOError();
            ok = false;
        }
        if (goodbye && processResponseList(cmd, 1) != 0) ok = false;
        vzDisconnect();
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

int DbsyncMain::verifyProgress(DbsyncSyncCmd* cmd) {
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
        ok = sendHandshake(true) && sendQueued(&DbsyncMain::sendSubsProgress) &&
             sendQueued(&DbsyncMain::sendCheckSubOffsets, &DbsyncMain::handleCheckSubOffsetsResponse) &&
             sendQueued(&DbsyncMain::sendFlush);
        if (protocol.stream && !flushStream()) {
            LogIOError();
            ok = false;
        }
        if (processResponseList(cmd, 1) != 0) ok = false;
        if (protocol.renegotiate && attempt == 0) {
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1449, kMsgRenegotiate);
            protocol.renegotiate = 0;
            vzDisconnect();
            continue;
        }
        break;
    }
    protocol.handshake_done = ok ? 1 : 0;
    if (from_db && !script_version_given_) script_version_.clear();
    protocol.report_unexpected = 1;
    return ok ? 1 : 0;
}

int DbsyncMain::negotiateProtocol(DbsyncSyncCmd* cmd) {
    const char* user = current_item_ ? current_item_->GetVZUserDB() : nullptr;
    if (sync_info_ && user && sync_info_->GetProtocolBits(user) != 0) return 1;
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1450, kMsgNegotiating);
    protocol.negotiating = 1;
    ResponseQueueItem* entry = nullptr;
    bool ok = sendHello(&entry, 1) != 0;
    if (entry) entry->handler = &DbsyncMain::handleHelloResponse;
    ok = ok && sendQueued(&DbsyncMain::sendFlush);
    if (ok && !flushStream()) {
        LogIOError();
        ok = false;
    }
    if (ok && processResponseList(cmd, 0) != 0) ok = false;
    protocol.negotiating = 0;
    // The greeting proper follows in the same queue.
    protocol.queue.Reset();
    return ok ? 1 : 0;
}

// ---- What the sequences are made of --------------------------------------------------------------

void DbsyncMain::buildCheckSubList() {
    protocol.check_subs.clear();
    if (!sync_info_ || !current_item_) return;
    const char* user = current_item_->GetVZUserDB();
    for (size_t i = 0; i < sync_info_->subscription_count(); ++i) {
        SyssyncRow* r = sync_info_->subscription_at(i);
        if (!user || !r->site_name || ascii::compare_nocase(r->site_name, user) != 0) continue;
        bool uploaded = false;
        for (const SyssyncRow* u : protocol.uploaded) uploaded = uploaded || u == r;
        if (uploaded) continue;
        const bool differs = r->progress != r->log_sent;
        if (differs) {
            protocol.check_subs.push_back(r);
            printPublicationInfo(r, 1);
        } else if (verbosity_ && (*verbosity_ & VERB_UPLOAD)) {
            printPublicationInfo(r, 0);
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1218, kMsgNotChecked, pub_name(r));
        }
    }
}

void DbsyncMain::printPublicationInfo(const SyssyncRow* row, int checking) {
    char pos[32];
    RedoPosToString(row->progress, pos, sizeof pos);
    const unsigned msg = checking              ? kMsgCheckPubInfo
                         : row->sync_type == 2 ? kMsgDownloadPubInfo
                                               : kMsgPubInfo;
    const unsigned out = checking ? 1216 : row->sync_type == 2 ? 1217 : 1215;
    SyncOutput::OutputMsgByID(DBSYNC_LOG, out, msg, pub_name(row), pos, row->last_download_time.c_str());
}

int DbsyncMain::allocTableSorter() {
    if (protocol.renegotiate) return 1;
    const uint32_t pubs = uint32_t(protocol.uploaded.size());
    const uint32_t capacity = uint32_t((sync_info_ ? sync_info_->article_count() : 0) + 8);
    table_sorter_.reset();
    protocol.tables = nullptr;
    TableSortBase* sorter = nullptr;
    if (!apply_dnld_file_.empty() || continue_download_)
        sorter = new (std::nothrow) TableSortDummy(pubs, capacity);
    else if (!settings_.table_order.empty())
        sorter = new (std::nothrow) TableSortVerifier(settings_.table_order.c_str(), pubs, capacity,
                                                      settings_.table_order_checking != 0);
    else
        sorter = new (std::nothrow) TableSorter(pubs, capacity);
    if (!sorter) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(TableSorter)));
        return 0;
    }
    table_sorter_.reset(sorter);
    for (uint32_t k = 0; k < pubs; ++k)
        if (!sync_info_->FillTableSorter(sorter, protocol.uploaded[k], k)) return 0;
    protocol.tables = sorter;
    return 1;
}

void DbsyncMain::setScriptVerFromDB() {
    char text[256] = "default";
    if (sync_db_ && !protocol.uploaded.empty()) {
        unsigned present = 0;
        char found[256] = {};
        if (sync_db_->GetScriptVersion(protocol.uploaded[0]->sync_id, found, sizeof found, &present) &&
            present && found[0])
            memcpy(text, found, sizeof text);
    }
    script_version_ = text;
    script_version_from_db_ = true;
}

int DbsyncMain::processScriptVerInfo() {
    UploadData* u = upload_ ? upload_->currentUpload() : nullptr;
    const uint32_t type = u ? u->upload_type : 0;
    const bool offline = download_only_ || !apply_dnld_file_.empty();
    if (type == 1 && !offline) {
        if (continue_download_) {
            SyncError::GeneralErrorMsg(kMsgScriptChangeRestart, 1203);
            if (steps.protocol.remove_restart_state) steps.protocol.remove_restart_state(*this);
            return 0;
        }
        if (!script_version_given_) {
            script_version_ = u->has_script_version ? u->script_version : "default";
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1197, kMsgScriptVersionUsed, script_version_.c_str());
        }
        return 1;
    }
    if (type == 1) {
        SyncError::GeneralErrorMsg(kMsgScriptChangeNoUpload, 1202);
        u->upload_type = 2;
        return 0;
    }
    if (type == 2) {
        // The upload waits for another subscription: its publication is named.
        SyncError::GeneralErrorMsg(kMsgUploadWaits, 1201, pub_name(upload_->waitedFor()));
        return 0;
    }
    if (!GetScriptVer()) setScriptVerFromDB();
    return 1;
}

// ---- The work other folders fill ------------------------------------------------------------------

int DbsyncMain::applyFileBasedDownload(DbsyncSyncCmd* cmd) {
    if (!steps.apply_download_file) {
        SyncError::GeneralErrorMsg(kMsgNotBuilt, 1392);
        return 0;
    }
    return steps.apply_download_file(*this, cmd);
}

int DbsyncMain::continueDownload(DbsyncSyncCmd* cmd) {
    if (!steps.continue_download) {
        SyncError::GeneralErrorMsg(kMsgNotBuilt, 1392);
        return 0;
    }
    return steps.continue_download(*this, cmd);
}

int DbsyncMain::dumpScriptGeneratedOperations(uint32_t* inserts, uint32_t* updates, uint32_t* deletes) {
    if (!steps.scripted_upload) {
        SyncError::GeneralErrorMsg(kMsgNotBuilt, 1392);
        return 0;
    }
    return steps.scripted_upload(*this, inserts, updates, deletes);
}

// ---- One whole synchronization ------------------------------------------------------------------

int DbsyncMain::uploadPrepare(ScheduledUpload* item) {
    if (!upload_) {
        upload_admin_.reset(new (std::nothrow) VAdmin);
        upload_host_.reset(new (std::nothrow) DriverUploadHost(this));
        if (!upload_admin_ || !upload_host_ ||
            !upload_admin_->init(OSLangString, SyncOutput::LogScanMsg, SyncOutput::LogScanMsg,
                                 SyncOutput::LogScanMsg, SyncOutput::LogScanMsg, _log_suicide, nullptr, 0, 0,
                                 0, 0, "VZSY")) {
            SyncError::GeneralErrorMsg(8813, 1402);
            return DBSYNC_NO_MEMORY;
        }
        SyncUploadSettings s;
        s.connect_string = or_empty(startup_->connect_string);
        s.encryption_key = or_empty(startup_->encryption_key);
        s.increment = increment_;
        s.transactional = transactional_upload_;
        s.strictly_ignore_trigger = strictly_ignore_trigger_;
        s.row_count_verbosity = verbosity_ && (*verbosity_ & VERB_ROW_COUNTS) ? 1 : 0;
        upload_.reset(new (std::nothrow)
                          SyncUpload(upload_host_.get(), sync_info_, hooks_, upload_admin_.get(), s));
        if (!upload_) {
            SyncError::GeneralErrorMsg(8813, 1402);
            return DBSYNC_NO_MEMORY;
        }
        if (hooks_) hooks_->SetStartOffsets(upload_.get());
    }
    if (auto* u = static_cast<UploadData*>(item->GetUserData())) {
        upload_->setCurrentUpload(u);
        return 0;
    }
    const uint16_t code = upload_->prepForOneOffSync(item);
    if (code == 0) upload_->initScanLogInfo();
    return code;
}

int DbsyncMain::uploadScan(DbsyncSyncCmd* cmd) {
    UploadData* u = upload_->currentUpload();
    if (!u || !u->has_log_scanned) return 0;
    if (u->upload_type == 1 || u->upload_type == 2 || !create_dnld_file_.empty()) return 0;
    const uint32_t verbose = verbosity_ && (*verbosity_ & VERB_UPLOAD) ? 1 : 0;
    const uint16_t code = upload_->syncUpload(nullptr, nullptr, 0, verbose, 0, cmd);
    if (code) return code;
    if (u->max_commit != ~0ull) protocol.max_log_offset = u->max_commit;
    protocol.upload_type = u->upload_type;
    protocol.incremental_piece = upload_->volumeStop();
    return 0;
}

// The upload of this synchronization is done with: the scan ends, the next one starts over from
// the progress the server confirmed.
void DbsyncMain::uploadEnd() {
    if (!upload_) return;
    upload_->syncScanLogFini(0, 0);
    if (current_item_) current_item_->SetUserData(nullptr);
    upload_->freeUploadInfo();
}

int DbsyncMain::synchronize(ScheduledUpload* item, DbsyncSyncCmd* cmd) {
    protocol.NewSequence();
    protocol.uploaded.clear();
    protocol.max_log_offset = 0;
    protocol.incremental_piece = 0;
    protocol.upload_type = 0;
    for (SyssyncRow* r = item ? item->GetFirstSubscription() : nullptr; r; r = item->GetNextSubscription())
        protocol.uploaded.push_back(r);
    buildCheckSubList();
    for (const SyssyncRow* r : protocol.uploaded) printPublicationInfo(r, 0);
    // A download kept from an earlier run is taken up only when asked for; else it is stale.
    if (!continue_download_ && !(cmd && cmd->ping)) removeRestartableDnldState();

    int result = 0;
    if (cmd && cmd->ping) {
        result = syncPing(cmd);
    } else {
        result = item ? uploadPrepare(item) : DBSYNC_FAILED;
        if (result == 0) result = uploadScan(cmd);
        if (result == 0 && !processScriptVerInfo()) result = DBSYNC_FAILED;
        for (int round = 0; result == 0 && round < 2; ++round) {
            server().reconnect = 0;
            if (!sendSyncCommands(cmd, 0)) {
                // The answers already queued still say what the server thought of it.
                if (protocol.stream && protocol.queue.write_position() > 0) processResponseList(cmd, 1);
                result = DBSYNC_FAILED;
                break;
            }
            // A download file applied offline: no server, no answers.
            if (!apply_dnld_file_.empty()) break;
            result = processResponseList(cmd, 1);
            if (!protocol.renegotiate || round > 0) break;
            // The server wants other protocol bits: agree on them on a new connection.
            vzDisconnect();
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1449, kMsgRenegotiate);
            protocol.renegotiate = 0;
            protocol.queue.Reset();
            result = 0;
        }
    }
    uploadEnd();
    endRestartableDownload(result == 0);
    table_sorter_.reset();
    protocol.tables = nullptr;
    protocol.handshake_done = 0;
    if (result != 0 || !(startup_ && startup_->persistent_connection)) vzDisconnect();
    if (!script_version_given_) script_version_.clear();
    return result;
}
