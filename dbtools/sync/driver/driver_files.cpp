// The driver's side of download files and the scripted upload: the offline apply of a download
// file, the header of a download file being created, and the rows of scripted publications.
#include <new>
#include <vector>

#include "dbtools/sync/download/download_apply.h"
#include "dbtools/sync/download/download_file.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/scripted_upload.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "dbtools/sync/wire/command_writer.h"

namespace {

// Both directions of a download file go through the one download_file_ member, steered by
// apply_dnld_file_ and create_dnld_file_. An offline apply reads and verifies the file first, then
// runs the normal syncDownLoad over it; syncDownLoad calls openDownloadFile before any table and
// closeDownloadFile after the last, so the header is checked or written ahead of the rows. With
// neither path set both calls do nothing. The scripted upload is separate: it fills a
// ScriptedUploadRun from the session and lets ScriptedUpload produce the rows.
enum : unsigned {
    kMsgCreatingFile = 11285,         // 1262 (s) path
    kMsgFileSetsGenerations = 13380,  // 1284
    kMsgStoringGenerations = 13378,   // 1283
};

}  // namespace

dnldfile::RunView DbsyncMain::downloadFileView() {
    dnldfile::RunView view;
    dnldfile::FillRunView(sync_info_, &view);
    view.verbosity = verbosity_ ? *verbosity_ : 0;
    view.subscriptions = session_.protocol.uploaded;
    view.hooks = hooks_;
    UploadData* u = upload_ ? upload_->currentUpload() : nullptr;
    if (u) view.remote_user = u->user_db;
    return view;
}

// Returns 0 without a current upload or table order. The callbacks borrow table_data and this,
// which must outlive the dump; with a null table_data the write callback sends nothing and returns
// 0.
int DbsyncMain::writeScriptedUpload(VZProtocolCommand* table_data, TableSortBase* tables, uint32_t* inserts,
                                    uint32_t* updates, uint32_t* deletes) {
    UploadData* u = CurrentUpload();
    if (!u || !tables) return 0;
    ScriptedUploadRun r;
    r.info = sync_info_;
    r.hooks = hooks_;
    r.verbosity = verbosity_ ? *verbosity_ : 0;
    r.upload = u;
    r.tables = tables;
    r.script_version = session_.scriptVersion();
    r.generating = download_only_ || !apply_dnld_file_.empty() || !create_dnld_file_.empty();
    r.write = [table_data](const void* bytes, uint32_t n) {
        return table_data && table_data->WriteRawData(bytes, n) ? 1 : 0;
    };
    r.comm_error = [this] { return session_.commFailed(); };
    r.keep_going = [this] { return !AbortRequested(); };
    ScriptedUpload s(r);
    return int(s.dumpScriptGeneratedOperations(inserts, updates, deletes));
}

// Returns 1 on success and 0 on failure. The sorter comes first because both the scripted upload
// and the header check below need the table order.
int DbsyncMain::applyDownloadFileOffline(DbsyncSyncCmd*) {
    if (!session_.allocTableSorter()) return 0;
    // A scripted upload's procedures run all the same; their rows go nowhere.
    UploadData* u = CurrentUpload();
    if (u && u->has_scripted &&
        !WriteUploadRows(nullptr, session_.protocol.tables, nullptr, nullptr, nullptr))
        return 0;
    auto* order = dynamic_cast<TableSortDummy*>(session_.protocol.tables);
    const dnldfile::RunView view = downloadFileView();
    // A nonzero result from either call means failure, and the || keeps the order: the
    // publications are read before the header is verified.
    if (!order || download_file_.ReadPubs(apply_dnld_file_.c_str(), view.verbosity) ||
        download_file_.VerifyHeader(view, order)) {
        download_file_.Close();
        return 0;
    }
    const DnldFileInfo& info = download_file_.info();
    // SetLastDownloadTime stores the protocol's next time after the apply, so it has to be the
    // file's time by then.
    session_.protocol.next_last_download_time[0] = info.next_last_download_time.minutes;
    session_.protocol.next_last_download_time[1] = info.next_last_download_time.subminute;
    FileBasedSyncStream stream(download_file_.fd());
    int code = stream.Init() == 0 ? syncDownLoad(&stream, nullptr, false) : 1;
    download_file_.Close();
    if (code == DBSYNC_NO_MEMORY) SyncError::GeneralErrorMsg(25693, 1394);
    // syncDownLoad turns a successful apply into 253, which becomes 1 here; a refusal by
    // openDownloadFile comes back as 1 and becomes 0.
    return code == 253 || code == 0 ? 1 : 0;
}

// Returns 0 to go on and nonzero to refuse, which syncDownLoad passes straight back as its own
// result. Only creating a file sets *no_execute.
int DbsyncMain::openDownloadFile(RPInputSyncStream* stream, DbsyncSyncCmd* cmd, bool* no_execute) {
    *no_execute = false;
    if (!apply_dnld_file_.empty()) {
        if (download_file_.IsOkToApply(downloadFileView())) return 1;
        if (download_file_.info().sets_generation_numbers) {
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1283, kMsgStoringGenerations);
            // Only the generation numbers: the file carries no upload of this database, and a
            // subscription that never uploaded has no last upload time to store again.
            const auto& g = download_file_.info().generation_numbers;
            // Subscriptions and numbers pair up by position and the shorter list ends the loop:
            // with 3 subscriptions and 2 numbers, the third keeps what it has.
            for (size_t i = 0; i < session_.protocol.uploaded.size() && i < g.size(); ++i)
                if (!sync_info_->UpdateGenNumAndLUT(session_.protocol.uploaded[i], g[i], nullptr)) return 1;
        }
        return 0;
    }
    if (create_dnld_file_.empty()) return 0;
    *no_execute = true;
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1262, kMsgCreatingFile, create_dnld_file_.c_str());
    DnldFileInfo header;
    header.sets_generation_numbers = cmd && cmd->update_gen_num ? 1 : 0;
    if (header.sets_generation_numbers)
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1284, kMsgFileSetsGenerations);
    header.last_download_time = {session_.protocol.file_last_download_time[0],
                                 session_.protocol.file_last_download_time[1]};
    header.next_last_download_time = {session_.protocol.next_last_download_time[0],
                                      session_.protocol.next_last_download_time[1]};
    // The creation time is the protocol's last upload time for the file, not the clock.
    header.creation_time = {session_.protocol.file_last_upload_time[0],
                            session_.protocol.file_last_upload_time[1]};
    for (uint32_t g : session_.protocol.file_generations) header.generation_numbers.push_back(int32_t(g));
    const int fd = download_file_.Create(create_dnld_file_, readerWait());
    if (fd < 0) return 1;
    // The database's extra text wins over the operating system's; with neither, or without a
    // command, the header gets null.
    const char* extra =
        cmd ? (cmd->dnld_file_extra.db ? cmd->dnld_file_extra.db : cmd->dnld_file_extra.os) : nullptr;
    // The header must be in the file before the stream is given the descriptor, since the stream's
    // output follows it.
    if (download_file_.WriteHeader(fd, downloadFileView(), session_.protocol.tables, extra, header) ||
        !stream->SetOutputFile(fd, create_dnld_file_)) {
        download_file_.Abandon();
        return 1;
    }
    return 0;
}

// False means only that a complete file could not be finished. If complete is false, Finish is
// skipped, the file is abandoned and true is returned, leaving the apply's own code as the result.
bool DbsyncMain::closeDownloadFile(bool complete) {
    if (create_dnld_file_.empty()) return true;
    download_file_ready_ = complete && download_file_.Finish() == 0;
    if (download_file_ready_) return true;
    download_file_.Abandon();
    return !complete;
}
