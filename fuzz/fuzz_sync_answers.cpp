// A synchronization server's answers to a queue of commands, read by the session's response list and
// its handlers (greeting, time-out, tables, schema digest, reconnect id, download-file information,
// authentication, offsets, upload result, download, end actions, restart).
// Input: one byte of settings (queue length, known progress, a saved restart queue, resumed
// download, the protocol trace), one byte per queued command choosing it from the table below (handles 1, 2,
// ...), then the bytes the server sends. Checks: nothing is read outside a buffer and nothing sized from a
// count before the answer can hold it (the sanitizers, and a cap on what the handlers may keep); the list
// ends (a stream that runs dry fails the read); a result of 0 comes with no error reported, and any
// other result is one of the list's codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/protocol/sync_session.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/wire/response_reader.h"
#include "fuzz_wire.h"

namespace {

struct Choice {
    uint32_t command;
    ResponseHandler handler;
    bool always;
};
const Choice kChoices[] = {
    {VZCMD_HELLO3, &SyncSession::handleHelloResponse, false},
    {VZCMD_SET_TIMEOUT, &SyncSession::handleSetTimeoutResponse, false},
    {VZCMD_USER_INFO, nullptr, false},
    {VZCMD_TABLES, &SyncSession::handleTablesResponse, false},
    {VZCMD_SCHEMA_DIGEST, &SyncSession::handleSchemaDigestResponse, false},
    {VZCMD_RECONNECT_ID, &SyncSession::handleReconnectIdResponse, false},
    {VZCMD_DO_GET_DOWNLOAD_FILE_INFO, &SyncSession::handleGetDnldFileInfoResponse, false},
    {VZCMD_START_ACTIONS, &SyncSession::handleStartActionsResponse, false},
    {VZCMD_CHECK_SUB_OFFSETS, &SyncSession::handleCheckSubOffsetsResponse, false},
    {VZCMD_DO_APPLY_UPLOAD, &SyncSession::handleDoApplyUploadResponse, true},
    {VZCMD_DO_GENERATE_DOWNLOAD, &SyncSession::handleDoGenDownloadResponse, false},
    {VZCMD_END_ACTIONS, &SyncSession::handleEndActionsResponse, true},
    {VZCMD_RESTART_CONNECTION, &SyncSession::handleRestartResponse, false},
    {VZCMD_FLUSH, nullptr, false},
};
constexpr size_t kChoiceCount = sizeof kChoices / sizeof kChoices[0];

int g_errors = 0;
short count_error(const char*) {
    ++g_errors;
    return 1;
}
short quiet(const char*) {
    return 1;
}

// The run: no stop, no upload; the download is read through to its end, as the apply reads it.
class FuzzRun : public SyncSessionRun {
  public:
    int UpdateGui(int, uint64_t, uint64_t, const char*) override { return 1; }
    void RaiseEvent(uint32_t, const void*, uint32_t) override {}
    UploadData* CurrentUpload() override { return nullptr; }
    int WriteUploadRows(VZProtocolCommand*, TableSortBase*, uint32_t*, uint32_t*, uint32_t*) override {
        return 1;
    }
    void SetLogTruncation(uint64_t) override {}
    std::unique_ptr<RPInputSyncStream> DownloadStream(VZResponseReader* reader,
                                                      ResponseHandlerInfo*) override {
        return std::make_unique<DirectReadSyncStream>(reader);
    }
    int ApplyDownload(RPInputSyncStream* s, ResponseHandlerInfo*, bool) override {
        uint8_t op = 0;
        for (int k = 0; k < 100000 && s->ReadByte(&op); ++k)
            if (op == 0) return 253;
        return s->failed() ? 6 : 253;
    }
    void DownloadStreamEnded(RPInputSyncStream*) override {}
    int ApplyDownloadFile(DbsyncSyncCmd*) override { return 0; }
    int ContinueSavedDownload(DbsyncSyncCmd*) override { return 0; }
    void ForgetSavedDownload() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t settings = data[0];
    const size_t n = std::min<size_t>(settings % 16 + 1, size - 1);
    const uint8_t* picks = data + 1;
    const uint8_t* wire = data + 1 + n;
    const size_t wire_size = size - 1 - n;

    g_errors = 0;
    SyncOutput* out =
        SyncOutput::AllocOutputObj(count_error, quiet, quiet, quiet, nullptr, nullptr, nullptr, 0);
    if (!out) return 0;
    SyncError::GetSyncError();
    {
        CSSCallbacks callbacks;
        CSSError error(&callbacks);
        FuzzWireStream stream(&error, &callbacks, wire, wire_size);
        VZPlainStreamAccess access(&stream, &error);
        FuzzRun run;
        SyncSession m(&run);
        // The connection stays open between synchronizations: the end actions send nothing whose
        // answer (under a handle of the process-wide counter) the input could not know.
        DbsyncStartupCmd startup{};
        startup.persistent_connection = 1;
        VerbosityInfo verbosity = (settings & 0x80) ? VERB_PROTOCOL : 0;
        SyncSessionContext context;
        context.startup = &startup;
        context.verbosity = &verbosity;
        m.Bind(context);
        DbsyncProtocol& p = m.protocol;
        p.stream = &access;
        std::vector<SyssyncRow> rows(3);
        p.uploaded = {&rows[0], &rows[1]};
        p.check_subs = {&rows[2]};
        p.progress_known = (settings & 0x10) ? 1 : 0;
        p.resuming = (settings & 0x40) ? 1 : 0;
        if (settings & 0x20)
            p.restart_queue = {
                ResponseQueueItem{VZCMD_DO_GENERATE_DOWNLOAD, 7, &SyncSession::handleDoGenDownloadResponse, 0,
                                  1, 9},
                ResponseQueueItem{VZCMD_END_ACTIONS, 8, &SyncSession::handleEndActionsResponse, 1, 0, 0}};
        for (size_t k = 0; k < n; ++k) {
            const Choice& c = kChoices[picks[k] % kChoiceCount];
            ResponseQueueItem* e = p.queue.Append(c.command, uint16_t(k + 1));
            e->handler = c.handler;
            e->call_always = c.always ? 1 : 0;
            if (c.command == VZCMD_DO_GENERATE_DOWNLOAD && (picks[k] & 0x80)) {
                e->restart_sequence = picks[k] & 3;
                e->restart_offset = uint16_t(5 + (picks[k] & 0x0F));
            }
        }
        const uint16_t result = m.processResponseList(nullptr, 1);
        if (result != 0 && result != 1 && result != 5 && result != 248) abort();
        if (result == 0 && g_errors != 0) abort();
        if (p.auth_info.size() > 4096 || p.reconnect_id_length > 18 || p.generations.size() > wire_size / 4 ||
            p.file_generations.size() > wire_size / 4 || p.queue.write_position() > ResponseQueue::kCapacity)
            abort();
        p.stream = nullptr;
    }
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();
    return 0;
}
