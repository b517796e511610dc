// The download file: one complete download kept for offline use. A header names the publications,
// the database's character set and timestamp precision, the published tables with their columns,
// the user's extra text, one generation number per publication and three times; the download
// stream follows byte for byte. The publication list and the table list are shared with the
// restartable-download file.
//
// Everything is little-endian and unaligned; texts carry no terminator. Nothing read is trusted:
// every count and length is checked against what it may be before it sizes anything, and a file
// that ends early is a failed read (11291), never a shorter header.
//
// Used by the synchronization worker only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbtools/sync/download_file_info.h"
#include "dbtools/sync/sync_options.h"
#include "utils/os/paths.h"

struct CharsetInfo;
class HookObject;
class SyncInfo;
class TableSortBase;
class TableSortDummy;
struct SyssyncRow;

namespace dnldfile {

constexpr uint32_t kMagic = 0xBA0ADCA5u;
constexpr uint16_t kVersion = 1;
constexpr uint32_t kFlagNeverWritten = 1;
constexpr uint32_t kFlagSetsGenerations = 2;
// A publication list longer than this cannot come from a database (names of at most 128 bytes).
constexpr uint32_t kMaxPubListLength = 1u << 20;

// Little-endian fields into a descriptor, buffered; the first failed write sticks.
class FileWriter {
  public:
    explicit FileWriter(int fd) : fd_(fd) {}
    // Into memory: nothing is written until the caller writes sink.
    explicit FileWriter(std::string* sink) : fd_(-1), sink_(sink) {}
    ~FileWriter() { Flush(); }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void bytes(const void* p, size_t n);
    void stamp(const a_timestamp& t) {
        u32(t.minutes);
        u32(t.subminute);
    }
    // Writes what is buffered; false once any write failed.
    bool Flush();
    bool ok() const { return ok_; }
    // Bytes handed over so far (written or buffered).
    uint64_t written() const { return sink_ ? sink_->size() : done_ + buf_.size(); }

  private:
    int fd_;
    std::string* sink_ = nullptr;
    bool ok_ = true;
    std::string buf_;
    uint64_t done_ = 0;
};

// Little-endian fields from a descriptor; the first short read sticks (every later read gives 0).
class FileReader {
  public:
    explicit FileReader(int fd) : fd_(fd) {}
    bool u8(uint8_t* v);
    bool u16(uint16_t* v);
    bool u32(uint32_t* v);
    bool stamp(a_timestamp* t) { return u32(&t->minutes) && u32(&t->subminute); }
    // n bytes (the caller has bounded n).
    bool text(size_t n, std::string* out);
    bool ok() const { return ok_; }

  private:
    bool read(void* p, size_t n);
    int fd_;
    bool ok_ = true;
};

// The upload's publications, database form, "," between them.
std::string PublicationList(const std::vector<SyssyncRow*>& subscriptions);
void WritePubList(FileWriter* w, const std::vector<SyssyncRow*>& subscriptions);
// Reads a publication list: 1, 0 after a short read, -1 for a length that cannot be one.
int ReadPubList(FileReader* r, std::string* list);
// Whether two lists name the same publications in the same order (names ignore case).
bool SamePubList(const std::string& a, const std::string& b);
void WriteTableInfo(FileWriter* w, TableSortBase* tables);
// Checks a table list against the metadata and makes it the download order of tables: 0 when it
// matches, 1 after a reported mismatch or a failed read (11291).
int VerifyTableInfo(FileReader* r, TableSortDummy* tables, VerbosityInfo verbosity);

// "YYYY-MM-DD HH:NN:SS.Ssssss".
std::string TimeText(const a_timestamp& t);
// A subscription's time as the metadata keeps it; zero when it is none.
a_timestamp StampOf(const std::string& text);

// What the checks read of the run (FillRunView: the database's settings from the metadata).
struct RunView {
    SyncInfo* info = nullptr;              // the subscriptions of every user (CheckLastUploadTime)
    const CharsetInfo* charset = nullptr;  // the database's
    uint16_t timestamp_precision = 6;      // the database's
    VerbosityInfo verbosity = 0;
    std::vector<SyssyncRow*> subscriptions;  // the upload's, in upload order
    std::string remote_user;
    HookObject* hooks = nullptr;  // null: no validate hook
};

void FillRunView(SyncInfo* info, RunView* run);

// The download file of a synchronization: written by a download-only run, read and checked by one
// that applies it.
class DownloadFile {
  public:
    DownloadFile() = default;
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // ---- Creating ----
    // Opens the output path by the library's rule: a file (a trusted link's file) is made new, 0600,
    // under a temporary name beside it; a device or pipe is written where it is, a pipe's reader waited
    // for as wait says. The descriptor, or -1 after error 29926 (the path and the system's reason).
    int Create(const std::string& path, const OutputWait* wait = nullptr);
    // Writes the header at the file's position: 0, or 1 after error 29927. The generation
    // numbers and times come from info.
    int WriteHeader(int fd, const RunView& run, TableSortBase* tables, const char* user_data,
                    const DnldFileInfo& info);
    // The download is all in the file: synced and closed, a file still under its temporary name (a
    // device or pipe has had every byte). 0, or 1 after error 29927 (the path and the reason; the
    // temporary removed).
    int Finish();
    // The synchronization succeeded: the finished file takes its name (finished first when it is
    // not yet). 0, or 1 after error 29927 (the temporary removed, the target as it was).
    int Commit();
    // The synchronization failed: the temporary is removed, the target left as it was.
    void Abandon();

    // ---- Applying ----
    // Opens path and reads it up to the end of the publication list: 0 with the file open, else
    // 1 (reported) with it closed.
    int ReadPubs(const char* path, VerbosityInfo verbosity = 0);
    // Checks the rest of the header against the database: 0 with the file positioned at the
    // download stream, else 1 (reported).
    int VerifyHeader(const RunView& run, TableSortDummy* tables);
    // Whether the subscriptions may take the file: 0 apply, 1 refused (reported).
    int IsOkToApply(const RunView& run);
    // 1 when every subscription's upload is confirmed and older than the file, else 0 (reported).
    int CheckLastUploadTime(const RunView& run);

    int fd() const { return fd_; }
    void Close();
    DnldFileInfo& info() { return info_; }
    const DnldFileInfo& info() const { return info_; }
    void Reset() { info_ = DnldFileInfo{}; }

  private:
    int fd_ = -1;  // the applied file
    int out_fd_ = -1;
    std::string out_name_;  // as the user gave it, for the messages
    UserOutput out_;
    DnldFileInfo info_;
};

// The publications a download file names (the schedules build the upload from them): 0, or 1
// after a reported failure.
int ReadFilePublications(const char* path, std::string* publications, VerbosityInfo verbosity = 0);

}  // namespace dnldfile
