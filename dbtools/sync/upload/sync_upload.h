// SyncUpload: the log-scanned upload of one run. It builds one UploadData per scheduled upload
// and one PubInfo per publication, works out where the scan of the transaction log starts, runs
// the scan through the LogSync handlers between the log-scan hooks, merges each committed
// operation into the merge tables of the uploads that carry it (OrderTables), and writes the
// current upload's merged rows, table by table, into the open ROWPACK_TABLE_DATA command
// (dumpLogScannedOperations). Everything it keeps (uploads, publications, the op-applied
// vector, the reassembly buffer, counters) belongs to the run: two runs never share it.
//
// The upload rows of a table: zero or more rows (u8 operation 1 insert, 2 delete, 3 update; the
// first record's row pack; unless a delete, each long value of that record in chunks of at most
// 65535 bytes, each a big-endian u16 length and the bytes, ended by a u16 0; for an update a
// byte 1, the new row's pack and its long values likewise), then a byte 0.
//
// Failures are results: 0 success, else a run exit code (1 failure, 3, 4 out of memory, or the
// scanner's own code), each reported once. Thread-compatible: the worker thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/log/account_manager.h"
#include "dbtools/log/scan_log.h"
#include "dbtools/log/vstore.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/upload/blob_store.h"
#include "dbtools/sync/upload/log_sync.h"
#include "dbtools/sync/upload/update_merger.h"
#include "dbtools/sync/upload/upload_row.h"

struct DbsyncSyncCmd;
struct Column;
class HookObject;
class ScheduledUpload;
class SyncInfo;
class TableSortBase;
class VZProtocolCommand;
struct SyssyncRow;
struct UploadData;

// One publication that some upload of the run contains.
struct PubInfo {
    uint64_t scan_start = ~0ull;  // operations committed after it are wanted
    uint64_t scan_end = ~0ull;
    uint64_t log_sent_to_restore = ~0ull;
    std::vector<UploadData*> uploads;
    SyssyncRow* subscription = nullptr;
    // Script-version change texts of the log record in hand (null: none).
    const char* sv_first = nullptr;
    const char* sv_second = nullptr;
};

// One scheduled upload.
struct UploadData {
    ~UploadData();
    void freeAccMan();
    // The table's store of merged rows; made when new (null when it cannot be had).
    VStore* tableStore(uint32_t table_id);
    uint32_t AddPubInfo(PubInfo* pub);
    // 1 when the comma-separated names equal the upload's publication names one by one.
    uint32_t CheckPubList(const char* list) const;
    uint32_t ContainsPub(const char* name) const;

    uint32_t has_log_scanned = 0, has_scripted = 0, has_download_only = 0;
    VAdmin* admin = nullptr;
    std::unique_ptr<AccountManager> accounts;
    std::unique_ptr<UpdateMerger> merger;
    uint32_t index = 0;
    uint32_t estimated_rows = 0;
    uint32_t upload_type = 0;
    uint32_t waited_for = 0;
    uint64_t max_commit = ~0ull;  // highest processed commit offset
    uint64_t last_op = ~0ull;     // last processed operation offset inside it
    std::vector<PubInfo*> pubs;   // by publication id
    std::vector<uint32_t> table_bits;
    std::string user_db, user_os, pub_names_db, pub_names_os, sub_names_db, sub_names_os;
    std::string script_version;
    bool has_script_version = false;
    ScheduledUpload* item = nullptr;
};

// What the upload asks of the run that owns it.
class SyncUploadHost {
  public:
    virtual ~SyncUploadHost() = default;
    // False when the user asked the run to stop (the abort poll).
    virtual bool KeepGoing() = 0;
    virtual void RaiseEvent(uint32_t code, uint32_t value) = 0;
    virtual void ProgressText(const char* text) = 0;
    // The progress check with the server before a scan: the subscriptions' progress confirmed or
    // corrected by the server; false when it failed (reported).
    virtual bool CheckProgress(DbsyncSyncCmd* cmd) = 0;
    // A download file is being applied (its run asks the server nothing).
    virtual bool ApplyingDownloadFile() = 0;
    // Where the scan reports its progress to the caller (null: nowhere).
    virtual a_update_gui_parms* ProgressContext() { return nullptr; }
};

// The settings of the run the upload reads.
struct SyncUploadSettings {
    std::string connect_string;  // the scan's connection
    std::string encryption_key;
    std::string scan_range;  // explicit range of the first synchronization ("": none)
    uint32_t increment = 0;  // upload volume in bytes (0: none)
    uint32_t transactional = 0;
    uint32_t strictly_ignore_trigger = 0;
    uint32_t ignore_script_version_mismatch = 0;
    uint32_t row_count_verbosity = 0;           // also when the run's verbosity asks for row counts
    uint32_t hover_rescan_threshold = 1048576;  // discarded bytes beyond which a rescan is cheaper
    // What the scan request asks of the scanner.
    std::string log_directory;         // the logs are read from it, without the server ("": online)
    std::string mirror_log_directory;  // "": none
    uint32_t scan_debug = 0;           // the scanner says what it does
    uint32_t send_triggers = 0;        // operations of triggers are kept like any other
    uint32_t log_rename = 0;           // the live log is renamed once it holds log_rename_size bytes
    uint32_t log_rename_size = 0;
    uint32_t dump_chars = 0, dump_hex = 0, relative_positions = 0;  // the scanner's debug listing
    uint32_t free_store_memory = 0;                                 // the blob store's flag
};

// What the rescan decision needs to know of the run's schedule.
struct RescanContext {
    bool schedule_empty = false;
    bool hovering = false;
    bool done_after_this_sync = false;  // the schedule ends with this synchronization
};

class SyncUpload : public LogSyncRun, public HookStartOffsets {
  public:
    SyncUpload(SyncUploadHost* host, SyncInfo* info, HookObject* hooks, VAdmin* admin,
               const SyncUploadSettings& settings);
    ~SyncUpload() override;
    SyncUpload(const SyncUpload&) = delete;
    SyncUpload& operator=(const SyncUpload&) = delete;

    // The settings of the synchronization about to start (the scan range stays the first's).
    void setSettings(const SyncUploadSettings& settings) { settings_ = settings; }

    // ---- Upload records ----
    // One record per scheduled upload, indexes from 0 in the order given; 0, 1 or 4.
    uint16_t fillUploadInfo(const std::vector<ScheduledUpload*>& schedule);
    uint16_t createSingleUpload(ScheduledUpload* item, uint32_t* index);
    uint16_t prepForOneOffSync(ScheduledUpload* item);
    void freeUploadInfo();
    // Every upload emptied and its scan offsets taken again from the progress (the scan is ended
    // first): 0, or 4.
    uint16_t resetUploadInfo();
    UploadData* currentUpload() { return current_; }
    // The record when it is one of this upload's (never read through otherwise: an item's user data
    // may outlive the records it named).
    UploadData* owned(void* data) const;
    // The records are a single synchronization's own (prepForOneOffSync), freed at its end.
    bool oneOff() const { return one_off_; }
    void setCurrentUpload(UploadData* upload) { current_ = upload; }
    UploadData* firstUpload() { return uploads_.empty() ? nullptr : uploads_.back().get(); }

    // ---- The scan ----
    void initScanLogInfo();
    a_scan_log* scanRequest() { return &request_; }
    uint16_t syncScanLogInit(uint64_t* start);
    uint16_t syncScanLogFini(uint32_t arm_end_hook, int16_t code);
    uint16_t ScanLogPoll(uint64_t* start, uint64_t* end, uint32_t all, uint32_t reset, uint32_t verbose,
                         uint32_t* stopped, DbsyncSyncCmd* cmd, uint32_t hovering);
    uint16_t syncUpload(uint64_t* start, uint64_t* end, uint32_t all, uint32_t verbose, uint32_t event_value,
                        DbsyncSyncCmd* cmd);
    void getLogScanOffsets(const char* range, uint64_t* start, uint64_t* end);
    uint64_t GetStartOffset(uint32_t publication) override;
    uint32_t OpNeedsProcessing(uint32_t publication, uint64_t op_offset, uint64_t commit_offset);
    bool scanActive() const { return handle_ != nullptr; }
    // The open scan keeps the operations of triggers (the SendTriggers it was opened with).
    bool scanSendsTriggers() const { return (request_.flags & SCAN_KEEP_TRIGGER_OPS) != 0; }
    // Tells the open scan how far the log may be truncated for the synchronization (kind 113);
    // nothing without an open scan.
    void setTruncation(uint64_t position);
    uint32_t mergeOverflow() const { return merge_overflow_; }
    uint32_t volumeStop() const { return volume_stop_; }

    // ---- Between synchronizations ----
    // 1 when the log must be scanned again before the next synchronization (code: the last one's
    // result; again: another synchronization follows).
    uint32_t isRescanRequired(uint16_t code, uint32_t again, const RescanContext& run, uint32_t verbose);
    // Every upload whose merge table is empty gets a new one and loses its table stores, so
    // that their temporary files shrink.
    void recreateEmptyMergeObjs();
    // Bytes of every merge table's and table store's pages, and of those the dropped entries hold.
    void getSwappedMemoryUsage(uint64_t* total, uint64_t* discarded);
    // The upload's part of getting ready to scan again: the scan ended, the records reset, the
    // hooks told it is a rescan. 0, or the scan end's code. The run closes the server connection
    // before and stops recording commits after.
    uint16_t prepareForLogRescan();
    uint32_t rescanReason() const { return rescan_reason_; }
    void setOneOff(bool on) { one_off_ = on; }

    // ---- Scan output ----
    static int OrderTables(a_output_param* context, a_output_share* share, void* record);
    int processOperation(const uint8_t* entry, uint32_t length, uint32_t table_id, uint64_t commit_offset);

    // ---- Emission ----
    // The open ROWPACK_TABLE_DATA command the rows go to (null: none open).
    void openTableData(VZProtocolCommand* command) { table_data_ = command; }
    // Appends bytes to the open command; nonzero on success.
    int writeRPTableData(const void* bytes, uint32_t n);
    // 1 with every table of the sorter written (each ended by a byte 0), 0 on failure.
    uint32_t dumpLogScannedOperations(TableSortBase* sorter, uint32_t* inserts, uint32_t* updates,
                                      uint32_t* deletes);
    static int SyncOutputToTCPIP(a_output_param* context, a_output_share* share, void* record);
    // One stored row (one or two row records); 1 success, 0 failure.
    uint32_t writeUploadRow(const uint8_t* row, uint32_t length);
    uint32_t writeBlobBytes(const void* data, uint32_t length);
    uint32_t commError() const { return comm_error_; }
    uint32_t aborted() const { return abort_; }

    // ---- LogSyncRun ----
    uint32_t GetTranVolumeLimit() override;
    bool IncludePubOps(uint32_t publication) override;
    bool IsPubBeingUploaded(uint32_t publication) override;
    Article* GetArticle(uint32_t table_id) override;
    uint16_t MapLogDomainId(uint16_t domain, bool char_length_semantics, uint8_t precision,
                            uint8_t scale) override;
    SyncBlobMgr* Blobs() override { return blobs_.get(); }
    bool StrictlyIgnoreTriggerOps() override { return settings_.strictly_ignore_trigger != 0; }
    void SetIgnoreOp(uint32_t ignore) override { ignore_op_ = ignore; }
    void ResetOpAppliedFlag() override { op_applied_flag_ = 0; }
    uint32_t OpWasApplied() override { return op_applied_flag_; }
    void UpdateMaxLogOffset(uint64_t offset) override;
    uint32_t ScriptVersionChange(an_sv_change_list* changes, a_sv_table_list* tables,
                                 uint64_t offset) override;
    void RedefineTable(a_log_table* table) override;
    void InitOutOfMemory() override { init_no_memory_ = true; }

    SyncBlobMgrLite* blobStore() { return blobs_.get(); }
    PubInfo* findPub(uint32_t publication);
    bool multiUser() const { return multi_user_; }
    void setMultiUser(bool on) { multi_user_ = on; }

  private:
    // The explicit scan range while the first synchronization has not scanned; else null.
    const char* explicitRange() const;
    bool isPubOfCurrentUser(const SyssyncRow* row) const;
    // The last upload of the current upload's user may not have been confirmed.
    bool needProgressCheck();
    // Uploads of type 3 that share a table of the change with subscriptions on both sides of it
    // wait (type 2); 1 when any does.
    uint32_t markOverlappingPubsForScriptVerChange(const a_sv_table_list* tables, uint64_t offset);
    bool uploadMustWait(UploadData* upload, const std::vector<SyssyncRow*>& before,
                        const std::vector<SyssyncRow*>& equal);
    void resetPubOffsets(PubInfo* pub);
    bool opAlreadySent(const uint8_t* lists, const uint8_t* end, uint64_t commit_offset);
    int addToUploadStreams(uint32_t table_id, uint8_t code, uint32_t row_length, const uint8_t* rows,
                           uint8_t by_trigger, PubInfo* pub, BlobRefCnt* counters);
    // Appends a chunk of a record to the reassembly buffer (a record that does not continue
    // starts it over); false without memory.
    bool reassemble(const a_output_data* r);
    int callLogscanEndHook();
    void reportScanFailure(uint64_t offset);
    void allocOpAppliedVector(uint32_t n) { op_applied_.assign((n + 7) >> 3, 0); }

    // ---- Verbose row log (upload_log.cpp) ----
    bool verbosityAsks(uint16_t bit) const;
    // 8929 with the table's name; the row log's view of its columns made ready.
    void logTable(const Article* article, const char* name);
    void logUploadRow(const RowRecordView& first, const RowRecordView* second);
    // Each column of a record in the row's order, then its long values.
    void logRecord(const RowRecordView& record);
    void printBlobInfo(const RowRecordView& record);
    void printBlobData(const uint8_t* bytes, uint64_t length, uint32_t number);

    SyncUploadHost* host_;
    SyncInfo* info_;
    HookObject* hooks_;
    VAdmin* admin_;
    SyncUploadSettings settings_;
    std::unique_ptr<SyncBlobMgrLite> blobs_;

    std::vector<std::unique_ptr<UploadData>> uploads_;  // newest last
    std::vector<std::unique_ptr<PubInfo>> pub_store_;
    std::vector<PubInfo*> pubs_;  // by publication id
    UploadData* current_ = nullptr;
    std::vector<uint8_t> op_applied_;
    bool multi_user_ = false;
    bool one_off_ = false;

    a_scan_log request_{};
    std::string connect_, app_name_, key_, ts_format_, date_format_, time_format_, log_dir_, mirror_dir_;
    void* handle_ = nullptr;
    uint32_t end_hook_armed_ = 0;
    uint32_t in_scan_ = 0;
    uint32_t volume_stop_ = 0;
    uint32_t rescan_reason_ = 0;
    uint32_t merge_overflow_ = 0;
    uint32_t ignore_op_ = 0;
    uint32_t op_applied_flag_ = 0;
    bool first_sync_ = true;
    bool init_no_memory_ = false;

    // Reassembly of records that come in chunks.
    uint8_t* buffer_ = nullptr;
    uint32_t buffer_cap_ = 0, buffer_used_ = 0, buffer_step_ = 1024;

    // Emission.
    VZProtocolCommand* table_data_ = nullptr;
    uint32_t comm_error_ = 0, abort_ = 0;
    uint32_t rows_ = 0, inserts_ = 0, updates_ = 0, deletes_ = 0;

    // The table whose rows are written, as the row log reads them: columns key first, their
    // names as the operating system shows them, the pack's bitmap size.
    struct LogTable {
        const Article* article = nullptr;
        std::vector<const Column*> order;
        std::vector<std::string> names;
        uint16_t bitmap = 0;
    } log_table_;
};
