// The driver's side of the download apply: the run's progress, events, hooks and metadata as the
// apply asks for them, and the tables in the run's order.
#include <new>
#include <vector>

#include "dbtools/sync/download/download_apply.h"
#include "dbtools/sync/download/download_messages.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "utils/locale/langstring.h"

namespace {

constexpr uint32_t kEventDownloadStart = 110, kEventDownloadEnd = 111;
enum : unsigned {
    kMsgDownloadTitle = 9044,     // the progress title while the download is applied
    kMsgDownloadApplying = 8900,  // its first progress text
    kMsgTableProgress = 9334,     // (s,u) table, rows processed
};

class DriverDownloadRun : public DownloadApplyRun {
  public:
    explicit DriverDownloadRun(DbsyncMain* run) : run_(run) {}

    bool StopRequested() override {
        return run_->AbortRequested() || run_->UpdateGui(SYNC_GUI_MAY_GO_ON, 0, 0, nullptr) == 0;
    }
    void ShowTableCount(unsigned tables) override { run_->UpdateGui(SYNC_GUI_RANGE, 0, tables, nullptr); }
    void ShowTablesDone(unsigned tables) override { run_->UpdateGui(SYNC_GUI_POSITION, tables, 0, nullptr); }
    void ShowTableProgress(const char* table, unsigned processed) override {
        char text[512];
        OSLangString.FormatMiscLangStr(kMsgTableProgress, text, sizeof text, table, processed);
        run_->UpdateGui(SYNC_GUI_TEXT, processed, 0, text);
    }
    bool CallHook(const DownloadHook& hook, std::initializer_list<HookArg> entries) override {
        HookObject* hooks = run_->GetHookObject();
        return !hooks || hooks->GenericCallHook(hook.name, hook.bit, hook.disarm, hook.commit,
                                                hook.error_connection, nullptr, entries) != 0;
    }
    // The output's own record of the start is the apply's.
    void DownloadStarted() override {
        run_->RaiseEvent(kEventDownloadStart, nullptr, 0);
        char text[256];
        OSLangString.FormatMiscLangStr(kMsgDownloadTitle, text, sizeof text);
        run_->UpdateGui(SYNC_GUI_TITLE, 0, 0, text);
        OSLangString.FormatMiscLangStr(kMsgDownloadApplying, text, sizeof text);
        run_->UpdateGui(SYNC_GUI_TEXT, 0, 0, text);
    }
    void DownloadEnded(uint32_t upserts, uint32_t deletes) override {
        const uint32_t totals[2] = {upserts, deletes};
        run_->RaiseEvent(kEventDownloadEnd, totals, sizeof totals);
    }
    void SetDownloadConflict(bool conflict) override {
        if (SyncInfo* info = run_->GetSyncInfo()) info->set_conflict_detected(conflict);
    }
    void StopRecordingCommits() override {
        if (SyncDB* db = run_->GetSyncDB()) db->StopRecordingCommits();
    }
    bool SetLastDownloadTime() override {
        // A download written into a file is not this database's.
        if (!run_->createDownloadFile().empty()) return true;
        SyncInfo* info = run_->GetSyncInfo();
        const DbsyncProtocol& p = run_->session().protocol;
        const std::string time = VZTimestampText(p.next_last_download_time[0], p.next_last_download_time[1]);
        if (const VerbosityInfo* v = run_->GetVerbosityInfo(); v && (*v & VERB_DOWNLOAD))
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1281, 13355, time.c_str());
        for (SyssyncRow* r : p.uploaded)
            if (!info->UpdateLastDownloadTime(r, time.c_str())) return false;
        return true;
    }
    void LogIOError() override { run_->session().LogIOError(); }

  private:
    DbsyncMain* run_;
};

// The upload's merge table asked about a downloaded row: the row's key as the stream collected
// it is the row's whole bitmap followed by the key's values.
class MergerPendingRows : public PendingUploadRows {
  public:
    explicit MergerPendingRows(UpdateMerger* merger) : merger_(merger) {}
    bool RowExists(const DnLdPKInfo* info, const uint8_t* key, uint32_t length) override {
        if (length < info->bitmap_bytes) return false;
        return merger_->RowExists(info->table_id, info->id_length, key, info->key_bits,
                                  key + info->bitmap_bytes, length - info->bitmap_bytes) != 0;
    }

  private:
    UpdateMerger* merger_;
};

}  // namespace

int DbsyncMain::syncDownLoad(RPInputSyncStream* stream, ResponseHandlerInfo* info, bool resumable) {
    // A download read ahead that did not arrive whole is never applied; it may be kept.
    if (stream->incomplete()) {
        SyncError::GeneralErrorMsg(kMsgDownloadIncomplete, 1119);
        if (resumable) writeRestartableDownload(stream, info);
        return DownloadApply::kError;
    }
    std::vector<Article*> tables;
    if (session_.protocol.tables)
        for (TableSort_Table* t = session_.protocol.tables->GetFirstTable(); t;
             t = session_.protocol.tables->GetNextTable())
            tables.push_back(const_cast<Article*>(t->article));
    DriverDownloadRun run(this);
    SyncDBIntegrity integrity(sync_db_);
    DownloadApplyOptions options;
    options.wide_rows = insert_width_;
    options.stream_error = dnld_text_[1];
    options.stream_error_output = dnld_text_[0];
    // Rows the server sends without having seen this database's pending changes (a download-only
    // run, a download file) must not overwrite them.
    UploadData* upload = upload_ ? upload_->currentUpload() : nullptr;
    MergerPendingRows pending(upload ? upload->merger.get() : nullptr);
    if ((download_only_ || !apply_dnld_file_.empty()) && upload && upload->merger) options.pending = &pending;
    // A download file being created or applied: its header, and the checks before any table.
    if (const int refused = openDownloadFile(stream, info ? info->cmd : nullptr, &options.no_execute))
        return refused;
    DownloadApply apply(sync_info_, verbosity_, &run, &integrity, options);
    const int code = apply.Apply(tables, stream);
    // A download file that could not be finished fails the synchronization that wrote it.
    if (!closeDownloadFile(code == DownloadApply::kOk && !stream->failed() && !stream->incomplete()))
        return DownloadApply::kError;
    return code == DownloadApply::kOk ? 253 : code;
}
