// The driver's side of restartable downloads: the stream a download from the server is read
// through, the restartable-download file written when a download arrives incomplete, and the next
// run taking the download up again from that file.
#include <new>

#include "dbtools/sync/dbsync_main.h"
#include "dbtools/sync/download/download_messages.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/protocol/response_reader.h"
#include "dbtools/sync/protocol/server_connection.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/sync_schedule.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "dbtools/sync/upload/update_merger.h"

namespace {

// The handlers a saved command may name, by their code in the file.
const ResponseHandler kHandlers[] = {
    nullptr,
    &DbsyncMain::handleCheckSubOffsetsResponse,
    &DbsyncMain::handleDoApplyUploadResponse,
    &DbsyncMain::handleDoGenDownloadResponse,
    &DbsyncMain::handleGetDnldFileInfoResponse,
    &DbsyncMain::handleHelloResponse,
    &DbsyncMain::handleReconnectIdResponse,
    &DbsyncMain::handleStartActionsResponse,
    &DbsyncMain::handleEndActionsResponse,
};

// The code is the index in kHandlers, and continueSavedDownload uses it to find the handler again,
// so moving an entry changes what already saved files mean. The search starts at 1 because slot 0
// is null. A null handler, or one not in the table, gives 0; handleDoGenDownloadResponse gives 3.
uint8_t handler_code(ResponseHandler h) {
    for (uint8_t k = 1; k < sizeof kHandlers / sizeof kHandlers[0]; ++k)
        if (kHandlers[k] == h) return k;
    return 0;
}

}  // namespace

// The name under which the saved download is recorded, looked up and removed. With no current item
// or no user name it is the empty string, so these calls still agree on one key.
std::string DbsyncMain::restartUser() const {
    const char* user = current_item_ ? current_item_->GetVZUserDB() : nullptr;
    return user ? user : "";
}

// Chooses between three streams: one that resumes from the restart file, one that buffers, and one
// that reads straight from the response. Allocation does not throw, so the result can be null and
// the caller has to check it.
std::unique_ptr<RPInputSyncStream> DbsyncMain::allocSyncStrm(VZResponseReader* reader,
                                                             ResponseHandlerInfo* info) {
    DbsyncSyncCmd* cmd = info ? info->cmd : nullptr;
    const uint32_t read_size = cmd ? cmd->download_read_size : 0;
    const uint32_t fail_length = cmd ? cmd->dnld_fail_len : 0;
    VFileManager* store = upload_admin_ ? upload_admin_->manager() : nullptr;
    std::unique_ptr<RPInputSyncStream> s;
    // The flag alone is not enough, since the stream works on the descriptor.
    // continueSavedDownload leaves both in place when it succeeds, and endRestartableDownload
    // clears both.
    if (protocol.resuming && restart_file.fd() >= 0) {
        s.reset(new (std::nothrow)
                    RestartedSyncStream(restart_file.fd(), reader, store, read_size, fail_length, nullptr));
    } else if (settings_.buffer_download && store) {
        auto* buffered =
            new (std::nothrow) BufferedSyncStream(reader, store, read_size, fail_length, nullptr);
        s.reset(buffered);
        // A download to be kept if cut goes straight into the file that keeps it: a cut then
        // costs a flush, not a copy. Where the file cannot be made, the store serves.
        dnldfile::RestartHeader header;
        std::string path;
        // The order of these tests matters: the header is built before Create, so a command list
        // that cannot be saved makes no file at all.
        if (buffered && cmd && cmd->keep_partial_download && !protocol.resuming &&
            !settings_.send_download_ack && restartHeader(info, &header) && restart_file.Create(&path) >= 0) {
            // WriteHeader reports success as 0. The stream is told the header's length along with
            // the descriptor; if the header fails, the file is closed and the buffered stream
            // stays usable on the store.
            if (restart_file.WriteHeader(header, protocol.tables) == 0)
                buffered->KeepInFile(restart_file.fd(), restart_file.header_length());
            else
                restart_file.Close();
        }
    } else {
        s.reset(new (std::nothrow) DirectReadSyncStream(reader));
    }
    return s;
}

// Collects what the next run needs to ask for the rest of the answer, from the protocol state of
// this run. False means that there is nothing to save or more commands than the file admits.
bool DbsyncMain::restartHeader(ResponseHandlerInfo* info, dnldfile::RestartHeader* header) {
    header->publications = dnldfile::PublicationList(protocol.uploaded);
    header->script_version = script_version_;
    header->reconnect_id.assign(reinterpret_cast<const char*>(protocol.reconnect_id),
                                protocol.reconnect_id_length);
    header->next_last_download_time = {protocol.next_last_download_time[0],
                                       protocol.next_last_download_time[1]};
    // The commands from the one being answered on are what the next run must have answered.
    header->entries.clear();
    bool from = false;
    // The flag stays set once the answered command is found, so with A, B and C queued and B being
    // answered, B and C are saved. When info is null or its item is not in the queue, no entry is
    // taken and the result is false.
    for (size_t i = 0; ResponseQueueItem* e = protocol.queue.at(i); ++i) {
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

// Returns 0 when the partial download is saved and 1 when it is not. There are three ways to save:
// append to the file being resumed, seal the file the stream already wrote into, or create a file
// and copy the stream into it.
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
    // Sequence and offset mark where in the server's answer the next run takes over. Both are 0
    // when the stream has no reader.
    const uint32_t sequence = reader ? reader->RestartSequence() : 0;
    const uint16_t offset = reader ? reader->RestartOffset() : 0;
    // A resumed download that is cut again grows the same file. Nothing is recorded in the
    // database here, because continueSavedDownload took the path from that record.
    if (continue_download_ && restart_file.fd() >= 0) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1128, kMsgRestartSavingResumed);
        if (!restart_file.BeginAppend() || !restart_file.Update(stream, sequence, offset)) return 1;
        protocol.restart_saved = 1;
        return 0;
    }
    std::string path;
    // Only a file that this very stream was told to keep its bytes in counts. Any other case has
    // to write header and data itself.
    const bool kept = restart_file.fd() >= 0 && buffered->kept_in() == restart_file.fd();
    if (kept) {
        // Every byte received is in the file already: only where the answer resumes is missing.
        path = restart_file.path();
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1120, kMsgRestartCreated, path.c_str());
        if (!restart_file.Seal(sequence, offset)) {
            restart_file.Close();
            return 1;
        }
    } else {
        dnldfile::RestartHeader header;
        if (!restartHeader(info, &header)) return 1;
        if (restart_file.Create(&path) < 0) return 1;
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1120, kMsgRestartCreated, path.c_str());
        // The two calls report in opposite ways: WriteHeader gives nonzero on failure, Update
        // gives false. The header has to be written first.
        if (restart_file.WriteHeader(header, protocol.tables) ||
            !restart_file.Update(stream, sequence, offset)) {
            // Not recorded: the next run cannot mistake it for a whole one.
            restart_file.Close();
            return 1;
        }
    }
    // The path is recorded only after the file is complete and closed, so every failure above
    // leaves the earlier record as it was.
    restart_file.Close();
    const std::string user = restartUser();
    if (sync_info_) sync_info_->SetRestartableDnldState(user.c_str(), path.c_str());
    protocol.restart_saved = 1;
    return 0;
}

// A nonnegative restartable_received_ is taken as the answer. A negative one means asking the
// database for the path and the file for its size, and that result is not stored. Without a
// recorded download the answer is 0.
uint64_t DbsyncMain::restartableDnldReceived() {
    if (restartable_received_ >= 0) return uint64_t(restartable_received_);
    char path[4096];
    const std::string user = restartUser();
    if (!sync_info_ || !sync_info_->GetRestartableDnldState(user.c_str(), path, sizeof path)) return 0;
    return dnldfile::RestartFile::SavedSize(path);
}

// Closes the file before its record is removed. Without sync info there is no record to remove and
// the result is 0.
int DbsyncMain::removeRestartableDnldState() {
    protocol.restart_saved = 0;
    restart_file.Close();
    if (!sync_info_) return 0;
    return dnldfile::RemoveRestartState(sync_info_, restartUser(), verbosity_ ? *verbosity_ : 0);
}

// After a failure only the open file and the flag are dropped; the record stays, so a later run
// can still continue the download.
void DbsyncMain::endRestartableDownload(bool success) {
    restart_file.Close();
    protocol.resuming = 0;
    if (success) removeRestartableDnldState();
}

// Returns 1 once the restart request has been flushed to the server, and 0 otherwise. The answer
// is not read here: handleRestartResponse is set to receive it. Everything that can fail locally
// is checked before the current connection is given up.
int DbsyncMain::continueSavedDownload(DbsyncSyncCmd* cmd) {
    const std::string user = restartUser();
    char path[4096];
    if (!sync_info_ || !sync_info_->GetRestartableDnldState(user.c_str(), path, sizeof path)) {
        SyncError::GeneralErrorMsg(kMsgRestartNone, 1122, user.c_str());
        return 0;
    }
    UploadData* u = upload_ ? upload_->currentUpload() : nullptr;
    // Changes waiting for upload rule out continuing, and the saved state is removed as well, so
    // the next run does not meet the same refusal.
    if (u && u->merger && !u->merger->IsUploadEmpty()) {
        SyncError::GeneralErrorMsg(kMsgRestartUploadPending, 1129);
        removeRestartableDnldState();
        return 0;
    }
    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1306, kMsgRestartContinuing, user.c_str(), path);
    const VerbosityInfo verbosity = verbosity_ ? *verbosity_ : 0;
    const int verdict = restart_file.Verify(path, user, dnldfile::PublicationList(protocol.uploaded),
                                            script_version_, nullptr);
    // Only a rejected file loses its saved state. Any other verdict short of acceptance also ends
    // the attempt, but leaves the state for another try.
    if (verdict == dnldfile::RestartFile::kRejected) {
        removeRestartableDnldState();
        return 0;
    }
    if (verdict != dnldfile::RestartFile::kAccepted) return 0;
    dnldfile::RestartHeader header;
    // allocTableSorter has to run before protocol.tables is read. ReadRest needs a TableSortDummy
    // to put the saved table order into, so another kind of sorter stops the attempt.
    auto* order = allocTableSorter() ? dynamic_cast<TableSortDummy*>(protocol.tables) : nullptr;
    if (!order || !restart_file.ReadRest(path, user, order, verbosity, &header)) {
        restart_file.Close();
        return 0;
    }
    protocol.next_last_download_time[0] = header.next_last_download_time.minutes;
    protocol.next_last_download_time[1] = header.next_last_download_time.subminute;
    protocol.restart_queue.clear();
    for (const dnldfile::RestartEntry& e : header.entries) {
        ResponseQueueItem q;
        q.command = e.command;
        q.handle = e.handle;
        // Reverses handler_code: 3 becomes handleDoGenDownloadResponse again, and 0 becomes a null
        // handler.
        q.handler = kHandlers[e.handler];
        q.call_always = e.call_always ? 1 : 0;
        q.restart_sequence = e.sequence;
        q.restart_offset = e.offset;
        protocol.restart_queue.push_back(q);
    }
    if (protocol.restart_queue.empty()) {
        SyncError::GeneralErrorMsg(kMsgRestartDamaged, 1454, path, user.c_str());
        restart_file.Close();
        return 0;
    }
    // The download goes on over a connection of its own.
    if (protocol.stream) vzDisconnect();
    if (!vzConnect(cmd)) {
        restart_file.Close();
        return 0;
    }
    server().need_connect = 0;
    protocol.connected_now = 1;
    // The saved commands wait in restart_queue, so the ordinary queue can be emptied for the new
    // connection. The resuming flag is what makes allocSyncStrm pick the restarted stream.
    protocol.queue.Reset();
    protocol.resuming = 1;
    ResponseQueueItem* entry = nullptr;
    const bool sent =
        sendRestartConnection(&entry, uint16_t(header.reconnect_id.size()),
                              reinterpret_cast<const uint8_t*>(header.reconnect_id.data())) != 0;
    // The entry is filled in before the flush, so the handler is in place before the server can
    // answer.
    if (entry) {
        entry->handler = &DbsyncMain::handleRestartResponse;
        entry->call_always = 1;
    }
    // Only a failed flush is logged here. Closing the file and clearing the flag keeps a later
    // download from being treated as a resumed one.
    if (!sent || !flushStream()) {
        if (sent) LogIOError();
        restart_file.Close();
        protocol.resuming = 0;
        return 0;
    }
    return 1;
}
