// The driver's side of restartable downloads: the stream a download from the server is read
// through, the restartable-download file written when a download arrives incomplete, and the next
// run taking the download up again from that file.
#include <new>

#include "dbtools/sync/download/download_messages.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/driver/sync_schedule.h"
#include "dbtools/sync/protocol/server_connection.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "dbtools/sync/upload/update_merger.h"
#include "dbtools/sync/wire/response_reader.h"
#include "utils/locale/langstring.h"

namespace {

// The handlers a saved command may name, by their code in the file.
const ResponseHandler kHandlers[] = {
    nullptr,
    &SyncSession::handleCheckSubOffsetsResponse,
    &SyncSession::handleDoApplyUploadResponse,
    &SyncSession::handleDoGenDownloadResponse,
    &SyncSession::handleGetDnldFileInfoResponse,
    &SyncSession::handleHelloResponse,
    &SyncSession::handleReconnectIdResponse,
    &SyncSession::handleStartActionsResponse,
    &SyncSession::handleEndActionsResponse,
};

// What the caller sees while a download is read whole before its apply: the progress from 0 to 100,
// the bytes received so far, and its stop (or the server mode's cancel) ends the read.
class DriverDownloadProgress : public DownloadProgress {
  public:
    explicit DriverDownloadProgress(DbsyncMain* run) : run_(run) {}
    void Range(uint64_t low, uint64_t high) override { run_->UpdateGui(SYNC_GUI_RANGE, low, high, nullptr); }
    void Position(uint64_t at) override { run_->UpdateGui(SYNC_GUI_POSITION, at, 0, nullptr); }
    void BytesStored(uint64_t bytes) override {
        char text[256];
        OSLangString.FormatMiscLangStr(kMsgDownloadReceiving, text, sizeof text,
                                       static_cast<unsigned long long>(bytes));
        run_->UpdateGui(SYNC_GUI_TEXT, 0, 0, text);
    }
    bool StopRequested() override { return run_->UpdateGui(SYNC_GUI_MAY_GO_ON, 0, 0, nullptr) == 0; }
    void LogIOError() override { run_->session().LogIOError(false); }

  private:
    // Not owned. The run keeps this object in download_progress_ and lends it to the buffered and
    // restarted streams.
    DbsyncMain* run_;
};

// Turns a handler into its index in kHandlers, the number stored in the file:
// handleDoGenDownloadResponse gives 3, and continueSavedDownload turns 3 back into the same
// handler. A handler that is not in the table gives 0, which reads back as null. Since saved files
// hold these indexes, new handlers belong at the end of the table and existing ones must keep
// their places.
uint8_t handler_code(ResponseHandler h) {
    for (uint8_t k = 1; k < sizeof kHandlers / sizeof kHandlers[0]; ++k)
        if (kHandlers[k] == h) return k;
    return 0;
}

}  // namespace

// The key under which a saved download is recorded. Saving, looking up and removing all go through
// it, so they must agree on the current item.
std::string DbsyncMain::restartUser() const {
    const char* user = current_item_ ? current_item_->GetVZUserDB() : nullptr;
    return user ? user : "";
}

// Picks one of three streams: a restarted one when a saved download is being continued, a buffered
// one when the settings ask for it and there is a store, and otherwise one that reads directly
// from the response. The result is null when the stream cannot be allocated.
std::unique_ptr<RPInputSyncStream> DbsyncMain::allocSyncStrm(VZResponseReader* reader,
                                                             ResponseHandlerInfo* info) {
    DbsyncSyncCmd* cmd = info ? info->cmd : nullptr;
    const uint32_t read_size = cmd ? cmd->download_read_size : 0;
    const uint32_t fail_length = cmd ? cmd->dnld_fail_len : 0;
    VFileManager* store = upload_admin_ ? upload_admin_->manager() : nullptr;
    // Made once and reused by later streams; if this allocation fails, the streams get a null
    // progress.
    if (!download_progress_) download_progress_.reset(new (std::nothrow) DriverDownloadProgress(this));
    DownloadProgress* progress = download_progress_.get();
    std::unique_ptr<RPInputSyncStream> s;
    // Both conditions matter: resuming is set by continueSavedDownload, and the descriptor belongs
    // to the file it verified and read.
    if (session_.protocol.resuming && restart_file_.fd() >= 0) {
        s.reset(new (std::nothrow)
                    RestartedSyncStream(restart_file_.fd(), reader, store, read_size, fail_length, progress));
    } else if (settings_.buffer_download && store) {
        auto* buffered =
            new (std::nothrow) BufferedSyncStream(reader, store, read_size, fail_length, progress);
        s.reset(buffered);
        // A download to be kept if cut goes straight into the file that keeps it: a cut then
        // costs a flush, not a copy. Where the file cannot be made, the store serves.
        dnldfile::RestartHeader header;
        std::string path;
        // The conditions run from cheap to costly, and Create comes last so that no file is made
        // unless the header can be filled. Acknowledged downloads are left out here just as
        // writeRestartableDownload refuses them.
        if (buffered && cmd && cmd->keep_partial_download && !session_.protocol.resuming &&
            !settings_.send_download_ack && restartHeader(info, &header) &&
            restart_file_.Create(&path) >= 0) {
            // The stream is told to keep its bytes in the file only after the header is written,
            // and starts at header_length() so that the data lands behind it. If the header fails,
            // the file is closed and the stream goes on with the store.
            if (restart_file_.WriteHeader(header, session_.protocol.tables) == 0)
                buffered->KeepInFile(restart_file_.fd(), restart_file_.header_length(), path);
            else
                restart_file_.Close();
        }
    } else {
        s.reset(new (std::nothrow) DirectReadSyncStream(reader));
    }
    return s;
}

// Gathers what the next run needs to recognize the download and ask for the rest. Returns false
// when there are no entries to save or more than the file can hold, so callers must not write the
// header then.
bool DbsyncMain::restartHeader(ResponseHandlerInfo* info, dnldfile::RestartHeader* header) {
    header->publications = dnldfile::PublicationList(session_.protocol.uploaded);
    header->script_version = session_.scriptVersion();
    header->reconnect_id.assign(reinterpret_cast<const char*>(session_.protocol.reconnect_id),
                                session_.protocol.reconnect_id_length);
    header->next_last_download_time = {session_.protocol.next_last_download_time[0],
                                       session_.protocol.next_last_download_time[1]};
    // The commands from the one being answered on are what the next run must have answered.
    header->entries.clear();
    // Turns true at the item being answered and stays true. With A, B and C in the queue and B
    // being answered, B and C are saved. Without an info nothing matches, the list stays empty and
    // the result is false.
    bool from = false;
    for (size_t i = 0; ResponseQueueItem* e = session_.protocol.queue.at(i); ++i) {
        from = from || (info && e == info->item);
        if (!from) continue;
        dnldfile::RestartEntry r;
        r.handle = e->handle;
        r.command = uint16_t(e->command);
        r.call_always = uint8_t(e->call_always ? 1 : 0);
        r.handler = handler_code(e->handler);
        header->entries.push_back(r);
    }
    return !header->entries.empty() && header->entries.size() <= dnldfile::RestartFile::kMaxEntries;
}

// Returns 0 when the download is saved and 1 when it is not. There are three ways to save: append
// to the file being continued, seal the file that already holds the bytes, or create a file and
// copy the stream into it. Only a buffered download without acknowledgements qualifies.
int DbsyncMain::writeRestartableDownload(RPInputSyncStream* stream, ResponseHandlerInfo* info) {
    auto* buffered = dynamic_cast<BufferedSyncStream*>(stream);
    if (!settings_.buffer_download || !buffered) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1133, kMsgRestartNotBuffered);
        return 1;
    }
    if (settings_.send_download_ack) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1135, kMsgRestartAcknowledged);
        return 1;
    }
    VZResponseReader* reader = buffered->reader();
    // The position in the response at which the server is to resume. It goes into the file with
    // the data, and a missing reader leaves it at 0.
    const uint32_t sequence = reader ? reader->RestartSequence() : 0;
    const uint16_t offset = reader ? reader->RestartOffset() : 0;
    // The file is the one the earlier run recorded, so its path needs no recording again; only the
    // new data and the new resume position are added.
    if (continue_download_ && restart_file_.fd() >= 0) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1128, kMsgRestartSavingResumed);
        if (!restart_file_.BeginAppend() || !restart_file_.Update(stream, sequence, offset)) return 1;
        session_.protocol.restart_saved = 1;
        return 0;
    }
    std::string path;
    // The descriptors are compared because an open restart file alone does not prove that this
    // stream wrote into it.
    const bool kept = restart_file_.fd() >= 0 && buffered->kept_in() == restart_file_.fd();
    if (kept) {
        // Every byte received is in the file already: only where the answer resumes is missing.
        path = restart_file_.path();
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1120, kMsgRestartCreated, path.c_str());
        if (!restart_file_.Seal(sequence, offset)) {
            restart_file_.Close();
            return 1;
        }
    } else {
        dnldfile::RestartHeader header;
        if (!restartHeader(info, &header)) return 1;
        if (restart_file_.Create(&path) < 0) return 1;
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1120, kMsgRestartCreated, path.c_str());
        if (restart_file_.WriteHeader(header, session_.protocol.tables) ||
            !restart_file_.Update(stream, sequence, offset)) {
            // Not recorded: the next run cannot mistake it for a whole one.
            restart_file_.Close();
            return 1;
        }
    }
    restart_file_.Close();
    const std::string user = restartUser();
    // Recorded last, after the file is complete and closed, so that the record never names a file
    // whose writing failed.
    if (sync_info_) sync_info_->SetRestartableDnldState(user.c_str(), path.c_str());
    // Tells DownloadStreamEnded that the file is to outlive the stream.
    session_.protocol.restart_saved = 1;
    return 0;
}

void DbsyncMain::DownloadStreamEnded(RPInputSyncStream* stream) {
    // A download being continued: the end hook is told how much of it the stream took in.
    if (session_.protocol.resuming) restartable_received_ = int64_t(stream->GetStreamLen());
    // A download kept in a new restartable-download file as it arrived: unless it was saved for a
    // later run, the file goes with the stream.
    auto* b = dynamic_cast<BufferedSyncStream*>(stream);
    if (b && b->kept_in() >= 0 && b->kept_in() == restart_file_.fd() && !session_.protocol.restart_saved)
        restart_file_.Close();
}

// A negative restartable_received_ means no continued stream has ended yet; the size then comes
// from the recorded file, or is 0 when nothing is recorded.
uint64_t DbsyncMain::restartableDnldReceived() {
    if (restartable_received_ >= 0) return uint64_t(restartable_received_);
    char path[4096];
    const std::string user = restartUser();
    if (!sync_info_ || !sync_info_->GetRestartableDnldState(user.c_str(), path, sizeof path)) return 0;
    return dnldfile::RestartFile::SavedSize(path);
}

// The file is closed before its state is removed. Without a sync_info_ there is no record to
// remove, and the result is 0.
int DbsyncMain::removeRestartableDnldState() {
    session_.protocol.restart_saved = 0;
    restart_file_.Close();
    if (!sync_info_) return 0;
    return dnldfile::RemoveRestartState(sync_info_, restartUser(), verbosity_ ? *verbosity_ : 0);
}

// A failed run keeps the record, so that a later one can try the same file again; only success
// removes it.
void DbsyncMain::endRestartableDownload(bool success) {
    restart_file_.Close();
    session_.protocol.resuming = 0;
    if (success) removeRestartableDnldState();
}

// Returns 1 once the restart request is on its way to the server and 0 otherwise. The checks go
// from local to remote: the record, the pending upload, the file, and only then the connection. On
// success the file stays open, because allocSyncStrm reads the saved part from it.
int DbsyncMain::continueSavedDownload(DbsyncSyncCmd* cmd) {
    const std::string user = restartUser();
    char path[4096];
    if (!sync_info_ || !sync_info_->GetRestartableDnldState(user.c_str(), path, sizeof path)) {
        SyncError::GeneralErrorMsg(kMsgRestartNone, 1122, user.c_str());
        return 0;
    }
    UploadData* u = upload_ ? upload_->currentUpload() : nullptr;
    // Changes waiting to be uploaded rule out the saved download, and its record is removed so
    // that the next run does not meet it again.
    if (u && u->merger && !u->merger->IsUploadEmpty()) {
        SyncError::GeneralErrorMsg(kMsgRestartUploadPending, 1129);
        removeRestartableDnldState();
        return 0;
    }
    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1306, kMsgRestartContinuing, user.c_str(), path);
    const VerbosityInfo verbosity = verbosity_ ? *verbosity_ : 0;
    const int verdict = restart_file_.Verify(
        path, user, dnldfile::PublicationList(session_.protocol.uploaded), session_.scriptVersion(), nullptr);
    // Only a rejected file loses its record. With any other verdict short of accepted, the record
    // stays and this call just gives up.
    if (verdict == dnldfile::RestartFile::kRejected) {
        removeRestartableDnldState();
        return 0;
    }
    if (verdict != dnldfile::RestartFile::kAccepted) return 0;
    dnldfile::RestartHeader header;
    // ReadRest needs the table order as a TableSortDummy, so a failed allocation and another kind
    // of sorter end the same way.
    auto* order =
        session_.allocTableSorter() ? dynamic_cast<TableSortDummy*>(session_.protocol.tables) : nullptr;
    if (!order || !restart_file_.ReadRest(path, user, order, verbosity, &header)) {
        restart_file_.Close();
        return 0;
    }
    // SetLastDownloadTime reads this after the apply; the saved time belongs to the download being
    // continued.
    session_.protocol.next_last_download_time[0] = header.next_last_download_time.minutes;
    session_.protocol.next_last_download_time[1] = header.next_last_download_time.subminute;
    // Rebuilds the commands that were still unanswered, in their saved order, each with its own
    // resume position. They wait in restart_queue, apart from the live queue that is reset below.
    session_.protocol.restart_queue.clear();
    for (const dnldfile::RestartEntry& e : header.entries) {
        ResponseQueueItem q;
        q.command = e.command;
        q.handle = e.handle;
        q.handler = kHandlers[e.handler];
        q.call_always = e.call_always ? 1 : 0;
        q.restart_sequence = e.sequence;
        q.restart_offset = e.offset;
        session_.protocol.restart_queue.push_back(q);
    }
    // A file without commands leaves nothing for the server to answer, so it is treated as
    // damaged.
    if (session_.protocol.restart_queue.empty()) {
        SyncError::GeneralErrorMsg(kMsgRestartDamaged, 1454, path, user.c_str());
        restart_file_.Close();
        return 0;
    }
    // The download goes on over a connection of its own.
    if (session_.protocol.stream) session_.vzDisconnect();
    if (!session_.vzConnect(cmd)) {
        restart_file_.Close();
        return 0;
    }
    session_.server().need_connect = 0;
    session_.protocol.connected_now = 1;
    // Entries left from the earlier connection would be matched against the new one's answers.
    session_.protocol.queue.Reset();
    // Set before any answer is read, since allocSyncStrm and DownloadStreamEnded both depend on
    // it.
    session_.protocol.resuming = 1;
    ResponseQueueItem* entry = nullptr;
    const bool sent =
        session_.sendRestartConnection(&entry, uint16_t(header.reconnect_id.size()),
                                       reinterpret_cast<const uint8_t*>(header.reconnect_id.data())) != 0;
    // The request puts its own entry in the queue. The handler is attached here, before the flush
    // and before any response is read.
    if (entry) {
        entry->handler = &SyncSession::handleRestartResponse;
        entry->call_always = 1;
    }
    if (!sent || !session_.flushStream()) {
        // Only a failed flush is logged here. Either failure closes the file and clears resuming,
        // so that a later stream is not taken for a continued one.
        if (sent) session_.LogIOError();
        restart_file_.Close();
        session_.protocol.resuming = 0;
        return 0;
    }
    return 1;
}
