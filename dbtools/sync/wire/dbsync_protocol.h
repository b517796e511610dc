// The state of a run's conversation with the synchronization server (`SyncSession`,
// sync_session.h): the response queue (one entry per command sent, with the handler of its answer),
// what the command builders read (the open stream, the subscriptions of the upload, the table order,
// the protocol bits and time-out asked for) and what the response handlers record (authentication,
// upload result, reconnect id, generation numbers, failure cause).
//
// Used by the worker thread, except the liveness time-out, which the liveness thread reads under
// `mutex`.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class SyncSession;
class VZResponseReader;
class VZStreamAccess;
class TableSortBase;
struct DbsyncSyncCmd;
struct SyssyncRow;
struct ResponseHandlerInfo;

using ResponseHandler = int (SyncSession::*)(VZResponseReader*, ResponseHandlerInfo*);

struct ResponseQueueItem {
    uint32_t command = 0;
    uint16_t handle = 65535;
    ResponseHandler handler = nullptr;
    uint32_t call_always = 0;  // the handler runs even after the list failed
    uint32_t restart_sequence = 0;
    uint16_t restart_offset = 0;
};

// The commands of one sequence, in the order they were sent; never written past its capacity.
class ResponseQueue {
  public:
    static constexpr size_t kCapacity = 128;

    void Reset();
    // The new entry, or null when the queue is full.
    ResponseQueueItem* Append(uint32_t command, uint16_t handle);
    // The entry at the read position (advancing it), or null at the write position.
    ResponseQueueItem* Next();
    // The entry at the read position without taking it.
    ResponseQueueItem* Peek();
    size_t read_position() const { return read_; }
    size_t write_position() const { return write_; }
    ResponseQueueItem* at(size_t i) { return i < write_ ? &items_[i] : nullptr; }

  private:
    ResponseQueueItem items_[kCapacity];
    size_t read_ = 0, write_ = 0;
};

// One list's state, handed to every handler.
struct ResponseHandlerInfo {
    enum : uint32_t { kAsExpected = 0, kErrorAnswer = 1, kFailed = 2 };
    uint32_t state = kAsExpected;  // never goes down
    ResponseQueueItem* item = nullptr;
    uint16_t result = 0;  // a code for the driver (248 after a refused login)
    DbsyncSyncCmd* cmd = nullptr;
    uint32_t schema_resend = 0;  // the tables were sent again: NO_SCHEMA answers of the first try are ignored
    void Raise(uint32_t s) {
        if (s > state) state = s;
    }
};

// Timestamps as the protocol carries them (u32 minutes, u32 microseconds of the minute) and as the
// metadata keeps them ("YYYY-MM-DD HH:NN:SS.ffffff"). false for a text that is no timestamp.
bool VZTimestampFromText(const char* text, uint32_t* minutes, uint32_t* micro);
std::string VZTimestampText(uint32_t minutes, uint32_t micro);

class DbsyncProtocol {
  public:
    // ---- What the builders read (the connection and the command sequence fill it) ----
    VZStreamAccess* stream = nullptr;  // the open server connection, null when none
    ResponseQueue queue;
    std::vector<ResponseQueueItem> restart_queue;  // saved entries of an interrupted download (at most 32)
    std::vector<SyssyncRow*> uploaded;             // the upload's subscriptions, in its order
    std::vector<SyssyncRow*> check_subs;           // the user's other subscriptions to reconcile
    TableSortBase* tables = nullptr;               // the table order of the upload
    uint64_t max_log_offset = 0;                   // the upload's highest log offset
    uint32_t progress_known = 0;                   // not the subscriptions' first synchronization
    uint32_t negotiating = 0, renegotiate = 0;
    uint32_t remote_ahead = 0,
             remote_behind = 0;  // the remote's progress may be ahead of / behind the server's
    uint16_t timeout_asked = 0;  // "timeout" connection parameter; 0 none
    uint32_t timeout_accepted = 0;
    uint64_t bits_asked = 0;
    uint32_t incremental_piece = 0;
    uint32_t restart_saved = 0;   // a restartable download was saved during this synchronization
    uint32_t resuming = 0;        // a restartable download is being resumed
    uint32_t upload_type = 0;     // 1: a script-version change lies inside the scanned range
    uint32_t handshake_done = 0;  // the progress check greeted the server on the open connection
    uint32_t connected_now = 0;   // this sequence opened its connection (and greeted)

    // ---- What the handlers record ----
    std::string failure_cause;  // the first one set stays
    std::string auth_value, auth_info;
    uint32_t report_unexpected = 1;
    uint32_t upload_committed = 0, download_generated = 0;
    uint8_t reconnect_id[18] = {};
    uint16_t reconnect_id_length = 0;
    uint32_t last_upload_time[2] = {}, next_last_download_time[2] = {};
    std::vector<uint32_t> generations;
    // DOWNLOAD_FILE_INFO: the file's last download and upload times and generation numbers.
    uint32_t file_last_download_time[2] = {}, file_last_upload_time[2] = {};
    std::vector<uint32_t> file_generations;
    uint32_t ending = 0;         // GOODBYE or ABORT was sent on this connection
    uint32_t startup_error = 0;  // 25206 after the server refused the user or password

    // A new command sequence: the queue emptied, what the handlers recorded forgotten.
    void NewSequence();

    void SetFailureCause(const std::string& cause) {
        if (failure_cause.empty()) failure_cause = cause.substr(0, 79);
    }

    // The liveness time-out (seconds), shared with the liveness thread.
    uint16_t LivenessTimeout() {
        std::lock_guard<std::recursive_mutex> g(mutex);
        return liveness_timeout_;
    }
    void SetLivenessTimeout(uint16_t seconds) {
        std::lock_guard<std::recursive_mutex> g(mutex);
        liveness_timeout_ = seconds;
    }
    std::recursive_mutex mutex;

  private:
    uint16_t liveness_timeout_ = 120;
};
