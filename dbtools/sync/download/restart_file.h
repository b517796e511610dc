// The restartable-download file: the received part of an interrupted download and what the next
// synchronization needs to ask the server for the rest (publications, script version, tables,
// reconnect id, next last download time, the commands whose answers were outstanding). It lies
// in the client's temporary folder under the prefix "VZSYR" (kept by the start-up sweep of stale
// temporaries) and is named in the remote user's extended state.
//
// An update flag brackets every append: set before the saved bytes grow, cleared once the resume
// position matches them; a file left with it set is refused. A header that cannot be read is a
// failure, never an accepted file. At most 32 queued commands are taken from a file.
//
// Used by the synchronization worker only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbtools/sync/sync_options.h"
#include "utils/time/timestamp.h"

class RPInputSyncStream;
class SyncInfo;
class TableSortBase;
class TableSortDummy;

namespace dnldfile {

constexpr char kRestartPrefix[] = "VZSYR";

// One queued command of the response queue.
struct RestartEntry {
    uint16_t handle = 65535;
    uint16_t command = 0;
    uint8_t call_always = 0;
    uint8_t handler = 0;    // the handler's code (0 none)
    uint32_t sequence = 0;  // command 21 only: where its answer resumes
    uint16_t offset = 0;
};

struct RestartHeader {
    std::string publications;  // database form, "," between names
    std::string script_version;
    std::string reconnect_id;  // at most 16 bytes
    a_timestamp next_last_download_time{};
    std::vector<RestartEntry> entries;
};

class RestartFile {
  public:
    static constexpr uint32_t kMagic = 0x35DFF1F7u;
    static constexpr uint16_t kVersion = 3;
    static constexpr size_t kMaxEntries = 32;
    static constexpr size_t kMaxReconnectId = 16;
    static constexpr uint16_t kCommandGenerateDownload = 21;
    static constexpr uint8_t kLastHandlerCode = 8;
    enum Verdict : int { kAccepted = 0, kRejected = 1, kReadFailed = 2 };

    RestartFile() = default;
    ~RestartFile() { Close(); }
    RestartFile(const RestartFile&) = delete;
    RestartFile& operator=(const RestartFile&) = delete;

    // A new file in the client's temporary folder (0600, created exclusively; up to 10 names):
    // the descriptor, or -1 after error 13851.
    int Create(std::string* path);
    // Writes the header of a new file at its start: 0, or 1 on any failed write, seek or flush.
    int WriteHeader(const RestartHeader& header, TableSortBase* tables);
    // Appends the stream's saved bytes and records where the answer resumes, under the update
    // flag: 1, or 0 on any failure.
    int Update(RPInputSyncStream* stream, uint32_t sequence, uint16_t offset);
    // Records where the answer resumes once the saved bytes are in the file already (a download
    // kept in it as it arrived, from header_length() on) and makes the file last: 1, or 0 (a
    // failed write or sync said with the file's name and the reason, 29975).
    int Seal(uint32_t sequence, uint16_t offset);
    // Raises the update flag of an open file before bytes are appended to it: 1, or 0.
    int BeginAppend();

    // Opens and checks a file up to its script version. kRejected (reported): the file is not
    // to be used again (the caller deletes it and clears the saved state); kReadFailed (11291
    // reported): the file is closed and the state kept; kAccepted: open, positioned after the
    // script version.
    int Verify(const char* path, const std::string& user, const std::string& publications,
               const std::string& script_version, uint64_t* header_length);
    // Reads the rest of an accepted file's header (table list, reconnect id, next last download
    // time, the queued commands) into header, leaving the file at the first saved byte: 1, or 0
    // after a reported failure with the file closed.
    int ReadRest(const char* path, const std::string& user, TableSortDummy* tables, VerbosityInfo verbosity,
                 RestartHeader* header);

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The offset of the first saved byte, once the header is written or checked.
    uint64_t header_length() const { return header_length_; }
    // Closes the file; one made by Create and never sealed is removed (nothing names it).
    void Close();
    // The saved bytes of the file at path (its length less its header's), or 0 when it is not a
    // consistent restartable-download file. Quiet: for reporting only.
    static uint64_t SavedSize(const char* path);
    int64_t flag_position() const { return flag_pos_; }
    int64_t resume_position() const { return resume_pos_; }
    int64_t length_position() const { return length_pos_; }

  private:
    bool writeAt(int64_t at, const void* bytes, size_t n);
    int fd_ = -1;
    bool fresh_ = false;  // made by Create and not yet synced whole
    std::string path_;
    uint64_t header_length_ = 0;
    int64_t flag_pos_ = -1, resume_pos_ = -1, length_pos_ = -1;
};

// Deletes the user's restartable-download file and forgets it: the result of clearing the saved
// state, 0 when there was none.
int RemoveRestartState(SyncInfo* info, const std::string& user, VerbosityInfo verbosity);

}  // namespace dnldfile
