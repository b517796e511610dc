// The merge table of one upload: from (table id, primary key) to the one pending operation of
// that row, so that the upload carries each row once, in its final state, with the oldest old
// image and the newest new image. Entries live in a HashLog (temporary-store pages): the 8-byte
// handle of the merged row in the table's store with the pending kind in its spare bits, then
// the key. The merged rows themselves are stored operations (type 3, no table) in the table's
// VStore. Only the bucket heads are in memory; the bucket array doubles whenever the table holds
// more rows than buckets, so chains stay short however far the first estimate was off.
//
// Key: the table id as a row-pack unsigned 32-bit value, then a row pack of the primary-key
// columns alone (values copied from the row's pack, the bitmap of RPBitsForDomain over the key
// columns: the row check's rule, so a key and a downloaded key compare bit for bit).
//
// Failures: memory that cannot be had goes to the environment's fatal function with 4 (the scan
// ends with 4) and the call gives 0; page failures are the temporary store's; a row record or
// key that cannot be read is refused with 0 and changes nothing. Thread-compatible: one worker.
#pragma once
#include <cstdint>

#include "dbtools/log/account_manager.h"
#include "dbtools/log/hashlog.h"
#include "dbtools/log/vstore.h"

struct Article;
class SyncBlobMgr;

// Stored copies made of the first and second record of one operation, summed over the uploads
// that merged it: the blobs of each take that many references less one (RefBlobs).
struct BlobRefCnt {
    int32_t first = 0;
    int32_t second = 0;
};

enum PendingKind : uint8_t {
    PENDING_KEY_ONLY = 0,  // recorded for the download's conflict test only
    PENDING_INSERT = 1,
    PENDING_DELETE = 2,
    PENDING_UPDATE = 3,
    PENDING_INSERT_OUTSIDE = 4,  // operations the publications do not carry: never sent
    PENDING_DELETE_OUTSIDE = 5,
    PENDING_UPDATE_OUTSIDE = 6,
};

// A work buffer: the local one when it holds size bytes, else a new block (null without memory).
void* ReturnABuffer(void* local, uint64_t local_size, uint64_t size);
void FreeABuffer(void* buffer, void* local);

// ReturnABuffer's block for one scope, freed however the scope is left (the store's fatal
// function may leave through the exit point).
class WorkBuffer {
  public:
    WorkBuffer(void* local, uint64_t local_size, uint64_t size)
        : local_(local), data_(ReturnABuffer(local, local_size, size)) {}
    ~WorkBuffer() { FreeABuffer(data_, local_); }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    uint8_t* get() const { return static_cast<uint8_t*>(data_); }

  private:
    void* local_;
    void* data_;
};

class UpdateMerger : public HashLog {
  public:
    UpdateMerger(VFileManager* manager, SyncBlobMgr* blobs, uint32_t estimated_rows);
    ~UpdateMerger() override;

    // False when the bucket array or the log could not be had.
    bool ready() const { return buckets_ != nullptr && ok(); }

    // Merges one operation (code 1, 2, 3, 18, 19, 20 or 22) of the row in `records` (one record,
    // two for 3 and 19) into the row's pending operation. 1 when merged (or dropped by rule), 0
    // on failure.
    int AddUpdate(VStore* table_store, const uint8_t* records, uint8_t code, uint32_t length,
                  const Article* article, BlobRefCnt* counters, uint32_t by_trigger);
    // Adds `first` references (negative: releases) to each blob of the first record, `second` to
    // those of the second record when the first is an update.
    static void RefBlobs(SyncBlobMgr* blobs, const uint8_t* records, uint32_t length, int32_t first,
                         int32_t second);
    // Drops every sendable entry (kinds 1 to 3) with its stored row; accounts map table ids to
    // their stores.
    void RemoveUploadedOps(AccountManager* accounts);
    // Drops from this table every sendable row that `sent` holds as sendable.
    void UpdateAfterUpload(UpdateMerger* sent, AccountManager* accounts);
    uint32_t IsUploadEmpty() const { return sendable_ == 0; }
    // 1 when an entry exists for the key put together from the three pieces (a downloaded row:
    // table prefix, the key's bitmap of `bits` bits whose unused high bits are ignored, values).
    uint32_t RowExists(const uint8_t* prefix, uint32_t prefix_length, const uint8_t* bitmap, uint32_t bits,
                       const uint8_t* values, uint32_t values_length);

    // The stored row at the handle, whole (one or two row records); 1, or 0 when the handle
    // names no live row. The bytes live until the next call on this table.
    int ReadRow(VStore* store, a_v_entry_hdl handle, const uint8_t** bytes, uint32_t* length);

    // Visits every entry: visit(kind, handle, key, key length); for the emission and tests.
    template <class Visit>
    void forEach(Visit visit);

    uint32_t bucketCount() const { return bucket_count_; }
    uint32_t liveEntries() const { return live_; }
    uint32_t newRows() const { return new_rows_; }
    uint32_t mergeOverflow() const { return overflow_; }

    static uint64_t packHandle(a_v_entry_hdl handle, uint8_t kind);
    static a_v_entry_hdl handleOf(uint64_t header);
    static uint8_t kindOf(uint64_t header) { return uint8_t((header >> 45) & 7); }

  private:
    uint32_t bucketOf(uint32_t crc) const { return crc % bucket_count_; }
    // The key of the first record's row, into key (cap bytes); its length, 0 when unreadable.
    // What the key and the merge need to know of an article's columns, counted once an operation.
    struct Shape {
        uint16_t key_bitmap = 0, row_bitmap = 0;
        uint32_t key_columns = 0;
        bool blobs = false;  // a long-value column: stored rows may hold blobs
    };
    static Shape shapeOf(const Article* article);
    uint32_t getPrimaryKey(const Article* article, const Shape& shape, const uint8_t* records,
                           uint32_t length, uint8_t* key, uint32_t cap);
    // Walks the bucket for the key: 1 with the entry read and its predecessor's position.
    int findEntry(uint32_t bucket, const uint8_t* key, uint32_t key_length, HashEntry* entry,
                  a_hash_pos* previous);
    int insertTransaction(VStore* store, uint32_t bucket, const uint8_t* key, uint32_t key_length,
                          const uint8_t* records, uint32_t length, uint8_t code, BlobRefCnt* counters);
    int mergeTransactions(VStore* store, uint32_t bucket, HashEntry* entry, a_hash_pos previous,
                          const uint8_t* records, uint32_t length, uint8_t code, BlobRefCnt* counters);
    // The whole stored row into row_ (row_length_ bytes); 0 when it cannot be read.
    int readStoredRow(VStore* store, a_v_entry_hdl handle);
    // Marks the stored row deleted, releasing the blobs of the records asked for: read first, or
    // already in row_, or none to release (a table without long values).
    enum RowAt { READ_ROW, ROW_HELD, NO_BLOBS };
    void deleteStoredRow(VStore* store, a_v_entry_hdl handle, bool first, bool second, RowAt at = READ_ROW);
    // The blob releases of deleteStoredRow alone (the row is rewritten in place).
    void releaseBlobs(VStore* store, a_v_entry_hdl handle, bool first, bool second, RowAt at);
    // A new stored row of one or two records (code replaces each record's byte 0; 0: kept).
    int storeRow(VStore* store, const uint8_t* a, uint32_t a_length, uint8_t a_code, const uint8_t* b,
                 uint32_t b_length, uint8_t b_code, a_v_entry_hdl* handle);
    int removeHashEntry(uint32_t bucket, HashEntry* entry, a_hash_pos previous);
    int rewrite(HashEntry* entry, a_v_entry_hdl handle, uint8_t kind);
    void grow();
    // Unlinked entries by key length, chained through their next positions, for a new key of
    // that length to take (a table's keys mostly share a length or a few).
    void keepDeadKey(HashEntry* entry);
    bool takeDeadKey(uint32_t key_length, a_hash_pos* at);
    struct DeadKeys {
        uint32_t length = 0;
        a_hash_pos head = HASH_POS_EMPTY;
    };
    DeadKeys dead_[8];
    bool rowBuffer(uint64_t size);
    VStore* storeOf(AccountManager* accounts, const uint8_t* key, uint32_t key_length);

    VFileManager* manager_;
    a_hash_pos* buckets_ = nullptr;
    uint32_t new_rows_ = 0;
    SyncBlobMgr* blobs_;
    uint32_t bucket_count_ = 0;
    uint32_t overflow_ = 0;
    uint32_t live_ = 0;
    uint32_t sendable_ = 0;
    uint8_t* row_ = nullptr;  // a stored row read back
    uint64_t row_cap_ = 0;
    uint32_t row_length_ = 0;
    RowAt release_ = READ_ROW;  // how the operation in hand finds the pending row's blobs
};

template <class Visit>
void UpdateMerger::forEach(Visit visit) {
    for (uint32_t b = 0; b < bucket_count_; ++b) {
        a_hash_pos at = buckets_[b];
        while (!HashPosEmpty(at)) {
            HashEntry e;
            if (!ReadEntry(&at, &e)) break;
            visit(kindOf(e.header), handleOf(e.header), static_cast<const uint8_t*>(e.data), e.length);
            at = e.next;
        }
    }
}
