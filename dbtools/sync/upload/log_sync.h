// LogSync: the upload's table of log-operation handlers. For every insert, update and delete of
// a published table the handlers store an upload entry in the operation's connection store:
//   u8 trigger flag, u64 log offset, 1 to 3 publication lists (u8 upload operation code, u32
//   count, count u32 publication ids), u8 23, then one or two row records (upload_row.h).
// Rows of connections that only apply downloads, rows only triggers made (unless kept as
// deletes), deletes after STOP SYNCHRONIZATION DELETE and rolled-back work reach no upload. A
// transaction's store goes to the request's output callback at its end (a rollback with the
// store's ignore flag set). The scan stops with 249 once the committed volume passes the run's
// limit at a moment when no transaction is open.
//
// What the handlers ask of the synchronization run comes through LogSyncRun, whose address the
// request carries as its output parameter. Everything the handlers keep (open transactions,
// publication lists, row buffers) belongs to the scan's own state: two runs never share it.
// Thread-compatible: one scan in one thread.
#pragma once
#include <cstdint>

#include "db/rowpack/rowpack.h"
#include "dbtools/log/log_operation.h"
#include "dbtools/log/scan_log.h"
#include "dbtools/log/vstore.h"

struct Article;
class SyncBlobMgr;

class LogSyncRun {
  public:
    virtual ~LogSyncRun() = default;
    virtual uint32_t GetTranVolumeLimit() = 0;  // 0: no limit
    virtual bool IncludePubOps(uint32_t publication) = 0;
    virtual bool IsPubBeingUploaded(uint32_t publication) = 0;
    virtual Article* GetArticle(uint32_t table_id) = 0;
    virtual uint16_t MapLogDomainId(uint16_t domain, bool char_length_semantics, uint8_t precision,
                                    uint8_t scale) = 0;
    virtual SyncBlobMgr* Blobs() = 0;
    virtual bool StrictlyIgnoreTriggerOps() = 0;
    // Whether the operations of a transaction handed to the output count: set before each output.
    virtual void SetIgnoreOp(uint32_t ignore) = 0;
    virtual void ResetOpAppliedFlag() = 0;
    virtual uint32_t OpWasApplied() = 0;
    virtual void UpdateMaxLogOffset(uint64_t offset) = 0;
    // 1 when the scan must stop for a script-version change at the offset.
    virtual uint32_t ScriptVersionChange(an_sv_change_list* changes, a_sv_table_list* tables,
                                         uint64_t offset) = 0;
    virtual void RedefineTable(a_log_table* table) = 0;
    // The handlers' start found no memory (the scanner can only say that the start failed).
    virtual void InitOutOfMemory() {}
};

extern a_logop_interface LogSync;

// Upload entry bytes.
constexpr uint32_t kUploadEntryHead = 9;  // trigger flag and log offset
constexpr uint32_t kRowBufferBytes = 31744;

// Writes one value by its upload domain (k: the column's place among the row's null indicators,
// which the caller set). False for a value the domain's writer cannot take.
bool EncodeValue(rp_store_info* w, uint16_t domain, bool nullable, bool is_null, const void* value,
                 uint32_t length, uint16_t k);
