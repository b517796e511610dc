/*
 * Folds row operations into at most one pending row for each primary key, so that what is left is
 * each row's net change. AddUpdate builds a key from the table id and the primary key values,
 * looks it up in a hash log, then stores the row in the table's VStore or merges it as kMerge
 * directs. An entry's header packs the stored row's handle with its pending kind, so a moved row
 * or changed kind must be written back. Dropped records release their blob references, while
 * incoming records are only counted for the caller. RemoveUploadedOps and UpdateAfterUpload take
 * finished rows out again.
 */
#include "dbtools/sync/upload/update_merger.h"

#include <cstring>

#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/upload/blob_store.h"
#include "dbtools/sync/upload/upload_row.h"
#include "utils/codec/crc32.h"
#include "utils/ut_alloc.h"

namespace {

// The two numbers belong together: 200080 / 20 is 10004, so the first estimate that is divided
// already gives more than the small count, and the number of buckets never steps down as the
// estimate rises.
constexpr uint32_t kSmallEstimate = 200080;
constexpr uint32_t kSmallBuckets = 10003;

// What a merge does with the pending row and the incoming operation.
enum Action : uint8_t {
    REPLACE_WHOLE,       // drop the pending row, store the incoming record as an insert
    REPLACE_NEW,         // drop the pending row, store the incoming update's new row as an insert
    KEEP_OLD_WHOLE,      // the pending old row as an update's old image, the incoming record as new
    KEEP_OLD_NEW,        // the pending old row, the incoming update's new row
    KEEP_OLD_AS_DELETE,  // the pending old row alone, as a delete
    REMOVE,              // the row's net change is none
    OVERFLOW,            // cannot be merged: a rescan is asked for
    // The pending row already covers the operation, so neither the store nor the hash entry is
    // touched.
    UNCHANGED,
};

// One cell of kMerge. A pending delete (row 2) met by an insert gives KEEP_OLD_WHOLE with kind 3:
// the deleted row becomes the old image of an update. A pending insert met by a delete gives
// REMOVE. The kind is read for the REPLACE and KEEP_OLD actions alone, as the others return
// without rewriting the entry.
struct Merge {
    Action action;
    uint8_t kind;  // the pending kind afterwards
};

// Columns: codes 1, 2, 3, 18, 19, 20, 22; rows: pending kinds 1 to 6.
constexpr Merge kMerge[6][7] = {
    {{REPLACE_WHOLE, 1},
     {REMOVE, 0},
     {REPLACE_NEW, 1},
     {OVERFLOW, 1},
     {OVERFLOW, 1},
     {OVERFLOW, 1},
     {REMOVE, 0}},
    {{KEEP_OLD_WHOLE, 3},
     {OVERFLOW, 2},
     {KEEP_OLD_NEW, 3},
     {OVERFLOW, 2},
     {OVERFLOW, 2},
     {OVERFLOW, 2},
     {REMOVE, 0}},
    {{KEEP_OLD_WHOLE, 3},
     {KEEP_OLD_AS_DELETE, 2},
     {KEEP_OLD_NEW, 3},
     {OVERFLOW, 3},
     {OVERFLOW, 3},
     {OVERFLOW, 3},
     {REMOVE, 0}},
    {{REPLACE_WHOLE, 1},
     {REMOVE, 0},
     {REPLACE_NEW, 1},
     {UNCHANGED, 4},
     {UNCHANGED, 4},
     {REMOVE, 0},
     {REMOVE, 0}},
    {{KEEP_OLD_WHOLE, 3},
     {KEEP_OLD_AS_DELETE, 2},
     {KEEP_OLD_NEW, 3},
     {KEEP_OLD_WHOLE, 3},
     {UNCHANGED, 5},
     {UNCHANGED, 5},
     {REMOVE, 0}},
    {{KEEP_OLD_WHOLE, 3},
     {KEEP_OLD_AS_DELETE, 2},
     {KEEP_OLD_NEW, 3},
     {UNCHANGED, 6},
     {UNCHANGED, 6},
     {UNCHANGED, 6},
     {REMOVE, 0}},
};

// Gives the kMerge column of a code. The order must match the table's rows of cells: among the
// plain codes delete comes before update, but among the outside codes update comes before delete.
// The -1 for an unknown code makes AddUpdate refuse it before the table is indexed.
int codeColumn(uint8_t code) {
    switch (code) {
        case UPLOAD_INSERT:
            return 0;
        case UPLOAD_DELETE:
            return 1;
        case UPLOAD_UPDATE:
            return 2;
        case UPLOAD_INSERT_OUTSIDE:
            return 3;
        case UPLOAD_UPDATE_OUTSIDE:
            return 4;
        case UPLOAD_DELETE_OUTSIDE:
            return 5;
        case UPLOAD_SENT:
            return 6;
        default:
            return -1;
    }
}

// Gives the kind of a row that had nothing pending. The default stands for UPLOAD_UPDATE_OUTSIDE:
// unknown codes are refused by AddUpdate, and insertTransaction returns on UPLOAD_SENT before it
// calls this.
uint8_t kindOfCode(uint8_t code) {
    switch (code) {
        case UPLOAD_INSERT:
            return PENDING_INSERT;
        case UPLOAD_DELETE:
            return PENDING_DELETE;
        case UPLOAD_UPDATE:
            return PENDING_UPDATE;
        case UPLOAD_INSERT_OUTSIDE:
            return PENDING_INSERT_OUTSIDE;
        case UPLOAD_DELETE_OUTSIDE:
            return PENDING_DELETE_OUTSIDE;
        default:
            return PENDING_UPDATE_OUTSIDE;
    }
}

// A range test, so it depends on the plain insert, delete and update kinds staying next to each
// other in the enumeration. sendable_ counts the live entries for which this holds.
bool sendable(uint8_t kind) {
    return kind >= PENDING_INSERT && kind <= PENDING_UPDATE;
}
// These codes carry the old image first and the new row after it.
bool twoRecords(uint8_t code) {
    return code == UPLOAD_UPDATE || code == UPLOAD_UPDATE_OUTSIDE;
}

uint32_t hashFn(uint32_t length, const void* key) {
    return CRC32(static_cast<const unsigned char*>(key), length, InitCRC32());
}
// Goes on from a finished checksum: the complement takes back the one applied at the end of CRC32.
// RowExists needs the hash of its three pieces to equal hashFn over the joined key, or it would
// search the wrong bucket.
uint32_t continueHashFn(uint32_t crc, uint32_t length, const void* data) {
    return CRC32(static_cast<const unsigned char*>(data), length, ~crc);
}

// The records of a row: the first and, when there is one, the second.
struct Records {
    RowRecordView first{}, second{};
    bool has_second = false;
};
// The second record is found by length alone. With length 90 and a first total of 40, it is parsed
// from offset 40 with 50 bytes left; with length 40 there is none. False means that one of the
// records could not be parsed.
bool parseRecords(const uint8_t* bytes, uint32_t length, Records* out) {
    if (!ParseRowRecord(bytes, length, &out->first)) return false;
    out->has_second = length > out->first.total;
    if (out->has_second && !ParseRowRecord(bytes + out->first.total, length - out->first.total, &out->second))
        return false;
    return true;
}

// Changes the count of each blob the record names by n: positive adds references, negative
// releases them. The negation is done in 64 bits because the lowest int32_t, -2147483648, has no
// positive counterpart in 32 bits.
void changeReferences(SyncBlobMgr* blobs, const RowRecordView& r, int32_t n) {
    if (n == 0 || blobs == nullptr) return;
    for (uint32_t i = 0; i < r.blob_count; ++i) {
        a_hash_pos at = GetBlobRef(r.blobs + i * kBlobRef);
        if (n > 0)
            blobs->ReferenceBlob(at, uint32_t(n));
        else
            blobs->ReleaseBlob(at, uint32_t(-int64_t(n)));
    }
}

}  // namespace

// Hands out the caller's local buffer when size fits it, the exact size included, and heap memory
// otherwise. The result can be null when the heap is used, and must go back through FreeABuffer
// with the same local pointer, which is how that function tells the two apart.
void* ReturnABuffer(void* local, uint64_t local_size, uint64_t size) {
    return size <= local_size ? local : ut_malloc(size);
}

void FreeABuffer(void* buffer, void* local) {
    if (buffer != local) ut_free(buffer);
}

// The low 32 bits hold the page; above them come 13 bits of desc and 3 bits of kind. Page 7, desc
// 5 and kind 3 give 5 + 3 * 8192 = 24581 in the upper half. A desc above 8191 would lose its high
// bits, and a kind has to stay below 8.
uint64_t UpdateMerger::packHandle(a_v_entry_hdl handle, uint8_t kind) {
    uint64_t desc = (handle.desc & 0x1fffu) | uint64_t(kind & 7) << 13;
    return uint64_t(handle.page) | desc << 32;
}

// Masks the kind away, so the handle is the one the store gave out: from an upper half of 24581 it
// takes desc 5.
a_v_entry_hdl UpdateMerger::handleOf(uint64_t header) {
    return a_v_entry_hdl{uint32_t(header), uint16_t((header >> 32) & 0x1fff)};
}

// If the log could not be opened or the buckets could not be allocated, the object exists but
// takes no operations, since the public entry points test ready() first.
UpdateMerger::UpdateMerger(VFileManager* manager, SyncBlobMgr* blobs, uint32_t estimated_rows)
    : HashLog(manager), manager_(manager), blobs_(blobs) {
    bucket_count_ = estimated_rows < kSmallEstimate ? kSmallBuckets : estimated_rows / 20;
    if (!ok()) return;
    buckets_ = static_cast<a_hash_pos*>(ut_malloc(uint64_t(bucket_count_) * sizeof(a_hash_pos)));
    if (buckets_ == nullptr) {
        VFatal(manager_->env(), 4);
        return;
    }
    // Fresh memory has no defined content, and a chain walk stops only at an empty position.
    for (uint32_t i = 0; i < bucket_count_; ++i) buckets_[i] = HASH_POS_EMPTY;
}

UpdateMerger::~UpdateMerger() {
    ut_free(buckets_);
    ut_free(row_);
}

// Makes row_ hold at least size bytes, doubling from 4096: a request for 9000 gives 16384.
// Reallocation keeps the bytes already there, which readStoredRow needs when it joins a row from
// several pages. On failure the old buffer and its capacity stay valid.
bool UpdateMerger::rowBuffer(uint64_t size) {
    if (size <= row_cap_) return true;
    uint64_t cap = row_cap_ ? row_cap_ : 4096;
    while (cap < size) cap *= 2;
    auto* grown = static_cast<uint8_t*>(ut_realloc(row_, cap));
    if (grown == nullptr) {
        VFatal(manager_->env(), 4);
        return false;
    }
    row_ = grown;
    row_cap_ = cap;
    return true;
}

// Works out the bitmap sizes that the packed format needs, for the primary key columns and for the
// whole row. It also notes whether the table has a blob column, which lets AddUpdate avoid reading
// stored rows just to release references.
UpdateMerger::Shape UpdateMerger::shapeOf(const Article* article) {
    Shape shape;
    uint32_t key_bits = 0, row_bits = 0;
    for (uint32_t i = 0; i < article->column_count; ++i) {
        const Column& c = article->columns[i];
        // A domain may need no bits at all, and a result that is not positive must not be added to
        // the unsigned sums.
        const int b = RPBitsForDomain(c.domain, (c.flags & Column::NULLABLE) != 0);
        const uint32_t bits = b > 0 ? uint32_t(b) : 0;
        row_bits += bits;
        if (c.flags & Column::PRIMARY_KEY) {
            key_bits += bits;
            ++shape.key_columns;
        }
        shape.blobs = shape.blobs || IsBlobDomain(c.domain);
    }
    shape.key_bitmap = RPBitmapBytes(key_bits);
    shape.row_bitmap = RPBitmapBytes(row_bits);
    return shape;
}

// Writes the table id, then the key columns as a packed row with its own bitmap, and returns the
// total length, or 0 on failure. storeOf reads the id back from the front, and RowExists compares
// the parts in this order. Just the first record is used, so an update is filed under the key of
// its old image.
uint32_t UpdateMerger::getPrimaryKey(const Article* article, const Shape& shape, const uint8_t* records,
                                     uint32_t length, uint8_t* key, uint32_t cap) {
    RowRecordView first;
    if (!ParseRowRecord(records, length, &first)) return 0;
    rp_store_info id;
    RPStoreInit(&id, 0, key, nullptr, 0, cap);
    RPStoreUINT32(&id, article->table_id);
    const uint32_t at = id.size;
    if (id.status != RP_OK) return 0;
    const uint32_t key_columns = shape.key_columns;
    uint8_t local_nulls[64];
    WorkBuffer null_buffer(local_nulls, sizeof local_nulls, (key_columns + 7) / 8);
    uint8_t* nulls = null_buffer.get();
    if (nulls == nullptr) {
        VFatal(manager_->env(), 4);
        return 0;
    }
    rp_store_info w;
    RPStoreInit(&w, 0, key + at, nulls, shape.key_bitmap, cap - at);
    rp_retrieve_info r;
    RPRetrieveInit(&r, 0, nulls, first.pack, first.pack_length, shape.row_bitmap);
    bool ok = r.status == RP_OK && w.status == RP_OK;
    uint16_t k = 0;
    for (uint32_t i = 0; ok && k < key_columns && i < article->column_count; ++i) {
        const Column& c = article->columns[i];
        if (!(c.flags & Column::PRIMARY_KEY)) continue;
        ok = CopyPackValue(&r, &w, c.domain, (c.flags & Column::NULLABLE) != 0, k++);
    }
    return ok ? at + w.size : 0;
}

// Returns 1 with the entry filled in, or 0 when the key is not in the chain. On success previous
// is the position before the match, or empty when the match is the head; removeHashEntry needs it
// to unlink the entry.
int UpdateMerger::findEntry(uint32_t bucket, const uint8_t* key, uint32_t key_length, HashEntry* entry,
                            a_hash_pos* previous) {
    *previous = HASH_POS_EMPTY;
    a_hash_pos at = buckets_[bucket];
    // A chain holds at most every entry: a damaged one that loops ends here.
    for (uint64_t steps = uint64_t(live_) + 1; !HashPosEmpty(at) && steps > 0; --steps) {
        if (!ReadEntry(&at, entry)) return 0;
        if (entry->length == key_length && memcmp(entry->data, key, key_length) == 0) return 1;
        *previous = at;
        at = entry->next;
    }
    return 0;
}

// Returns 0 for bad input or a failed write, and 1 otherwise, even when nothing is stored: an
// overflow sets overflow_ and still returns 1. A null table_store records the key alone. The
// counters say how often the first and second incoming records were stored; their blob references
// are not added here.
int UpdateMerger::AddUpdate(VStore* table_store, const uint8_t* records, uint8_t code, uint32_t length,
                            const Article* article, BlobRefCnt* counters, uint32_t by_trigger) {
    if (!ready() || records == nullptr || article == nullptr || codeColumn(code) < 0) return 0;
    Records in;
    // The helpers below parse the same bytes again without testing the result, so malformed
    // records and a two-record code with a single record have to be stopped here.
    if (!parseRecords(records, length, &in) || (twoRecords(code) && !in.has_second)) return 0;
    BlobRefCnt ignored;
    if (counters == nullptr) counters = &ignored;

    const Shape shape = shapeOf(article);
    // Without blob columns a dropped row has no references to give back, so it need not be read
    // first.
    release_ = shape.blobs ? READ_ROW : NO_BLOBS;
    uint8_t local[256];
    // The key's values are copied out of the first record, so its pack length bounds them; the
    // remainder is room for the table id and the key bitmap.
    const uint64_t cap = 5 + uint64_t(shape.key_bitmap) + in.first.pack_length;
    WorkBuffer key_buffer(local, sizeof local, cap);
    uint8_t* key = key_buffer.get();
    if (key == nullptr) {
        VFatal(manager_->env(), 4);
        return 0;
    }
    int result = 0;
    const uint32_t key_length = getPrimaryKey(article, shape, records, length, key, uint32_t(cap));
    if (key_length > 0) {
        const uint32_t bucket = bucketOf(hashFn(key_length, key));
        HashEntry entry;
        a_hash_pos previous;
        if (findEntry(bucket, key, key_length, &entry, &previous)) {
            result = table_store ? mergeTransactions(table_store, bucket, &entry, previous, records, length,
                                                     code, counters)
                                 : 1;
        } else if (by_trigger) {
            result = 1;  // a trigger's operation on a row with nothing pending is not uploaded
        } else {
            ++new_rows_;
            result = insertTransaction(table_store, bucket, key, key_length, records, length, code, counters);
        }
    }
    return result;
}

// Stores one or two records as a single entry and returns its handle. A code other than 0 replaces
// the record's first byte, while 0 keeps the byte it came with. That byte is written separately so
// the caller's records stay unchanged.
int UpdateMerger::storeRow(VStore* store, const uint8_t* a, uint32_t a_length, uint8_t a_code,
                           const uint8_t* b, uint32_t b_length, uint8_t b_code, a_v_entry_hdl* handle) {
    // A dropped row of the same length gives its place: the store grows with the rows, not
    // with the operations.
    if (store->takeDeleted(a_length + b_length, handle))
        return store->rewriteEntry(handle, a, a_length, a_code, b, b_length, b_code);
    if (!store->opInit(3, 0, kRowRecordHeader)) return 0;
    *handle = store->getEntryHdl();
    const uint8_t first_a = a_code ? a_code : a[0];
    store->write(&first_a, 1);
    store->write(a + 1, int(a_length - 1));
    if (b != nullptr) {
        const uint8_t first_b = b_code ? b_code : b[0];
        store->write(&first_b, 1);
        store->write(b + 1, int(b_length - 1));
    }
    return 1;
}

// Files a key that has no entry yet. With a store, the row is written first, since the header
// needs its handle; without one, the entry has an empty handle and the kind PENDING_KEY_ONLY,
// which later merges leave alone.
int UpdateMerger::insertTransaction(VStore* store, uint32_t bucket, const uint8_t* key, uint32_t key_length,
                                    const uint8_t* records, uint32_t length, uint8_t code,
                                    BlobRefCnt* counters) {
    a_v_entry_hdl handle{0, 0};
    uint8_t kind = PENDING_KEY_ONLY;
    if (store != nullptr) {
        // The row has nothing pending, so there is nothing to take out and no entry is made.
        if (code == UPLOAD_SENT) return 1;
        Records in;
        parseRecords(records, length, &in);
        kind = kindOfCode(code);
        if (twoRecords(code)) {
            if (!storeRow(store, records, in.first.total, code, records + in.first.total, in.second.total, 0,
                          &handle))
                return 0;
            ++counters->first;
            ++counters->second;
        } else {
            if (!storeRow(store, records, in.first.total, code, nullptr, 0, 0, &handle)) return 0;
            ++counters->first;
        }
    }
    HashEntry e;
    e.header = packHandle(handle, kind);
    // The new entry goes in front of the chain. The bucket is changed only after the write has
    // succeeded, so a failure leaves the chain as it was.
    e.next = buckets_[bucket];
    e.length = key_length;
    e.data = const_cast<uint8_t*>(key);
    a_hash_pos at = HASH_POS_EMPTY;
    int written;
    if (takeDeadKey(key_length, &at)) {
        e.own = at;
        written = ReuseEntry(&e);
    } else {
        // Beside the chain's head when its page has room: a chain walk then stays on one page.
        written = WriteEntry(&e, &at, &buckets_[bucket]);
    }
    // The data pointer was borrowed from the caller's key buffer and must not outlive the write.
    e.data = nullptr;
    if (!written) return 0;
    buckets_[bucket] = at;
    ++live_;
    if (sendable(kind)) ++sendable_;
    // Keeps the average chain at one entry or less: with 10003 buckets, the 10004th live entry
    // sets off the growth. This comes last because growing makes the bucket number stale.
    if (live_ > bucket_count_) grow();
    return 1;
}

// Joins the pieces of a stored row in row_, overwriting what was there. Returns 0 for an empty
// handle, a deleted entry or a broken chain of pieces.
int UpdateMerger::readStoredRow(VStore* store, a_v_entry_hdl handle) {
    row_length_ = 0;
    a_output_data out = {};
    unsigned deleted = 0;
    if (handle.desc == 0 || !store->readEntry(&handle, &deleted, &out) || deleted) return 0;
    // A row has no more pieces than the store has pages, so the count ends the loop even if the
    // continuation marks never do.
    for (uint32_t pages = store->numPages() + 1;; --pages) {
        if (pages == 0 || !rowBuffer(uint64_t(row_length_) + out.length)) return 0;
        memcpy(row_ + row_length_, out.data, out.length);
        row_length_ += out.length;
        if (!out.continues_next) return 1;
        // A row that runs over its page goes on as entry 1 of the following page, and that entry
        // must be marked as a continuation.
        a_v_entry_hdl next{handle.page + 1, 1};
        handle = next;
        if (!store->readEntry(&handle, &deleted, &out) || !out.continues_prev) return 0;
    }
}

// The bytes belong to the merger: they stay valid only until row_ is next filled or grown, so a
// caller that needs them longer has to copy them.
int UpdateMerger::ReadRow(VStore* store, a_v_entry_hdl handle, const uint8_t** bytes, uint32_t* length) {
    if (store == nullptr || !readStoredRow(store, handle)) return 0;
    *bytes = row_;
    *length = row_length_;
    return 1;
}

// Gives back the references of the chosen records. ROW_HELD says that row_ already holds this row
// and saves a read; otherwise the row is read, which overwrites row_. It has to run while the
// stored row is still intact.
void UpdateMerger::releaseBlobs(VStore* store, a_v_entry_hdl handle, bool first, bool second, RowAt at) {
    if ((first || second) && blobs_ != nullptr && at != NO_BLOBS &&
        (at == ROW_HELD || readStoredRow(store, handle))) {
        Records held;
        if (parseRecords(row_, row_length_, &held)) {
            if (first) changeReferences(blobs_, held.first, -1);
            if (second && held.has_second) changeReferences(blobs_, held.second, -1);
        }
    }
}

// The references are released before the entry is deleted, because readStoredRow refuses a deleted
// entry. An empty handle, as a key-only entry has, leaves nothing to do.
void UpdateMerger::deleteStoredRow(VStore* store, a_v_entry_hdl handle, bool first, bool second, RowAt at) {
    if (store == nullptr || handle.desc == 0) return;
    releaseBlobs(store, handle, first, second, at);
    store->reuseDeleted();
    store->deleteMultiPageEntry(&handle, 1);
}

// Points an entry at a row's new place or kind and keeps sendable_ in step. Going from kind 4 to
// kind 1 adds one; going from 2 to 3 takes one off and puts one back. The counter moves only if
// the log was updated.
int UpdateMerger::rewrite(HashEntry* entry, a_v_entry_hdl handle, uint8_t kind) {
    const uint8_t before = kindOf(entry->header);
    entry->header = packHandle(handle, kind);
    if (!UpdateEntry(entry, 0)) return 0;
    sendable_ = sendable_ - (sendable(before) ? 1 : 0) + (sendable(kind) ? 1 : 0);
    return 1;
}

// Unlinks the entry and hands its space to keepDeadKey. The kind is read at the start because
// keepDeadKey clears the header, and it overwrites entry->next too, so a caller walking the chain
// must have saved that.
int UpdateMerger::removeHashEntry(uint32_t bucket, HashEntry* entry, a_hash_pos previous) {
    const uint8_t kind = kindOf(entry->header);
    if (!DeleteEntry(entry, &previous, &buckets_[bucket])) return 0;
    --live_;
    if (sendable(kind)) --sendable_;
    keepDeadKey(entry);
    return 1;
}

// Keeps removed entries in lists by key length, as an entry's space can only be reused for a key
// of the same length. The slot already used for that length is preferred, then the first free one.
// If other lengths hold every slot, the space is not kept.
void UpdateMerger::keepDeadKey(HashEntry* entry) {
    DeadKeys* slot = nullptr;
    for (DeadKeys& d : dead_) {
        if (d.length == entry->length) {
            slot = &d;
            break;
        }
        if (slot == nullptr && d.length == 0) slot = &d;
    }
    if (slot == nullptr || entry->length == 0 || HashPosEmpty(entry->own)) return;
    if (slot->length == 0) *slot = DeadKeys{entry->length, HASH_POS_EMPTY};
    entry->header = 0;
    // The entry's own next field links the list, so it needs no extra memory. The last entry
    // removed is the first to be reused.
    entry->next = slot->head;
    if (UpdateEntry(entry, 0)) slot->head = entry->own;
}

bool UpdateMerger::takeDeadKey(uint32_t key_length, a_hash_pos* at) {
    for (DeadKeys& d : dead_) {
        if (d.length != key_length) continue;
        if (HashPosEmpty(d.head)) return false;
        HashEntry dead;
        // A position that no longer names an entry of this length ends the chain.
        if (!ReadEntry(&d.head, &dead) || dead.length != key_length) {
            d.head = HASH_POS_EMPTY;
            return false;
        }
        *at = d.head;
        // The head moves on before the caller writes a new key over the entry and its link.
        d.head = dead.next;
        return true;
    }
    return false;
}

// Combines an incoming operation with the pending row of the same key. The kind picks the row of
// kMerge and the code its column: a pending update, kind 3, and a delete, column 1, give
// KEEP_OLD_AS_DELETE with kind 2.
int UpdateMerger::mergeTransactions(VStore* store, uint32_t bucket, HashEntry* entry, a_hash_pos previous,
                                    const uint8_t* records, uint32_t length, uint8_t code,
                                    BlobRefCnt* counters) {
    const uint8_t kind = kindOf(entry->header);
    if (kind < PENDING_INSERT || kind > PENDING_UPDATE_OUTSIDE) return 1;  // a key alone: nothing to merge
    const Merge m = kMerge[kind - 1][codeColumn(code)];
    const a_v_entry_hdl pending = handleOf(entry->header);
    Records in;
    parseRecords(records, length, &in);
    a_v_entry_hdl made{0, 0};
    switch (m.action) {
        case UNCHANGED:
            return 1;
        case OVERFLOW:
            overflow_ = 1;
            return 1;
        case REMOVE:
            deleteStoredRow(store, pending, true, true, release_);
            return removeHashEntry(bucket, entry, previous);
        case REPLACE_WHOLE:
        case REPLACE_NEW: {
            // Either way a single record is stored, tagged as an insert: a row that was new before
            // an update is still new after it, with the update's values.
            const bool whole = m.action == REPLACE_WHOLE || !in.has_second;
            const uint8_t* r = whole ? records : records + in.first.total;
            const uint32_t r_length = whole ? in.first.total : in.second.total;
            // A row of the same size takes the place of the pending one: the store grows with
            // the rows, not with the operations.
            if (store->singlePageLength(&pending) == r_length) {
                // The rewrite overwrites the record that names the old blobs, so the references go
                // first.
                releaseBlobs(store, pending, true, true, release_);
                if (!store->rewriteEntry(&pending, r, r_length, UPLOAD_INSERT, nullptr, 0, 0)) return 0;
                made = pending;
            } else {
                deleteStoredRow(store, pending, true, true, release_);
                if (!storeRow(store, r, r_length, UPLOAD_INSERT, nullptr, 0, 0, &made)) return 0;
            }
            ++(whole ? counters->first : counters->second);
            // When handle and kind are both unchanged, the header is already right and the write
            // to the log is saved.
            return kindOf(entry->header) == m.kind && made.page == pending.page && made.desc == pending.desc
                       ? 1
                       : rewrite(entry, made, m.kind);
        }
        case KEEP_OLD_WHOLE:
        case KEEP_OLD_NEW:
        case KEEP_OLD_AS_DELETE: {
            // The pending row's first record is the row as it was before everything pending.
            if (!readStoredRow(store, pending)) return 0;
            RowRecordView old;
            if (!ParseRowRecord(row_, row_length_, &old)) return 0;
            // With a new row the result is an update that starts from the oldest image; without
            // one it is a delete of that image.
            const uint8_t old_code = m.action == KEEP_OLD_AS_DELETE ? UPLOAD_DELETE : UPLOAD_UPDATE;
            const uint8_t* b = nullptr;
            uint32_t b_length = 0;
            if (m.action == KEEP_OLD_WHOLE || (m.action == KEEP_OLD_NEW && !in.has_second)) {
                b = records;
                b_length = in.first.total;
                ++counters->first;
            } else if (m.action == KEEP_OLD_NEW) {
                b = records + in.first.total;
                b_length = in.second.total;
                ++counters->second;
            }
            // A pending update of 30 + 50 bytes that receives a new row of 50 again needs 80 and
            // is rewritten in place; a new row of 60 needs 90 and is stored elsewhere.
            if (uint64_t(old.total) + b_length == row_length_ &&
                store->singlePageLength(&pending) == row_length_) {
                // Only the second record is replaced. The first lives on in the merged row and
                // keeps its references.
                releaseBlobs(store, pending, false, true, ROW_HELD);
                if (!store->rewriteEntry(&pending, row_, old.total, old_code, b, b_length,
                                         b ? UPLOAD_INSERT : 0))
                    return 0;
                return kindOf(entry->header) == m.kind ? 1 : rewrite(entry, pending, m.kind);
            }
            if (!storeRow(store, row_, old.total, old_code, b, b_length, b ? UPLOAD_INSERT : 0, &made))
                return 0;
            // row_ still holds the pending row: storing does not touch it.
            deleteStoredRow(store, pending, false, true, ROW_HELD);
            return rewrite(entry, made, m.kind);
        }
    }
    return 0;
}

// Applies the given counts to the blobs of an operation's records; a negative count releases. The
// second record is counted only if the first one's code is an update, since under other codes it
// is no new image.
void UpdateMerger::RefBlobs(SyncBlobMgr* blobs, const uint8_t* records, uint32_t length, int32_t first,
                            int32_t second) {
    Records in;
    if (blobs == nullptr || !parseRecords(records, length, &in)) return;
    changeReferences(blobs, in.first, first);
    if (in.has_second && twoRecords(in.first.code)) changeReferences(blobs, in.second, second);
}

// Moves the entries to 2n + 1 buckets, 10003 becoming 20007, by changing their links in place; no
// key or row is copied.
void UpdateMerger::grow() {
    // A failed growth keeps the chains as they are; the next try waits for twice the rows.
    const uint64_t wanted = uint64_t(bucket_count_) * 2 + 1;
    if (wanted > 0x7fffffffu) return;
    auto* grown = static_cast<a_hash_pos*>(ut_malloc(wanted * sizeof(a_hash_pos)));
    if (grown == nullptr) return;
    for (uint64_t i = 0; i < wanted; ++i) grown[i] = HASH_POS_EMPTY;
    const uint32_t count = uint32_t(wanted);
    for (uint32_t b = 0; b < bucket_count_; ++b) {
        a_hash_pos at = buckets_[b];
        for (uint64_t steps = uint64_t(live_) + 1; !HashPosEmpty(at) && steps > 0; --steps) {
            HashEntry e;
            if (!ReadEntry(&at, &e)) break;
            // Taken before the link is overwritten with the head of the new bucket, or the rest of
            // the old chain would be lost.
            const a_hash_pos next = e.next;
            // Must agree with bucketOf under the new count, or later lookups would miss the entry.
            const uint32_t nb = hashFn(e.length, e.data) % count;
            e.next = grown[nb];
            if (!UpdateEntry(&e, 0)) break;
            grown[nb] = at;
            at = next;
        }
    }
    ut_free(buckets_);
    buckets_ = grown;
    bucket_count_ = count;
}

// Finds the table's store from the id at the front of the key. As a side effect that table becomes
// the active one in accounts. Returns null when the id cannot be read, accounts is null or the
// table is not known there.
VStore* UpdateMerger::storeOf(AccountManager* accounts, const uint8_t* key, uint32_t key_length) {
    rp_retrieve_info r;
    RPRetrieveInit(&r, 0, nullptr, key, key_length, 0);
    const uint32_t table_id = RPRetrieveUINT32(&r);
    if (r.status != RP_OK || accounts == nullptr || !accounts->accountExists(table_id)) return nullptr;
    accounts->activateAccount(table_id);
    return static_cast<VStore*>(accounts->getActiveData());
}

// Drops every entry of a sendable kind with its stored row; the other kinds stay. A failed read or
// removal ends the work on that chain, and the walk goes on with the next bucket.
void UpdateMerger::RemoveUploadedOps(AccountManager* accounts) {
    if (!ready()) return;
    for (uint32_t b = 0; b < bucket_count_; ++b) {
        a_hash_pos at = buckets_[b], previous = HASH_POS_EMPTY;
        for (uint64_t steps = uint64_t(live_) + 1; !HashPosEmpty(at) && steps > 0; --steps) {
            HashEntry e;
            if (!ReadEntry(&at, &e)) break;
            // removeHashEntry reuses the link for its list of dead keys, so following it after the
            // removal would leave this chain.
            const a_hash_pos next = e.next;
            if (sendable(kindOf(e.header))) {
                deleteStoredRow(storeOf(accounts, static_cast<const uint8_t*>(e.data), e.length),
                                handleOf(e.header), true, true);
                if (!removeHashEntry(b, &e, previous)) break;
            } else {
                // Moves on only past entries that stay, so that it names the predecessor of the
                // next one to be unlinked.
                previous = at;
            }
            at = next;
        }
    }
}

// Removes from this merger each key that sent holds with a sendable kind, whatever kind it has
// here. Passing the merger itself is refused, as it would remove entries from the log being
// walked.
void UpdateMerger::UpdateAfterUpload(UpdateMerger* sent, AccountManager* accounts) {
    if (!ready() || sent == nullptr || sent == this || !sent->ready()) return;
    sent->forEach([&](uint8_t kind, a_v_entry_hdl, const uint8_t* key, uint32_t key_length) {
        if (!sendable(kind)) return;
        const uint32_t bucket = bucketOf(hashFn(key_length, key));
        HashEntry mine;
        a_hash_pos previous;
        if (!findEntry(bucket, key, key_length, &mine, &previous)) return;
        deleteStoredRow(storeOf(accounts, key, key_length), handleOf(mine.header), true, true);
        removeHashEntry(bucket, &mine, previous);
    });
}

// Tells whether a key is on file, whatever its kind, from a prefix, a null bitmap and values that
// together match the layout getPrimaryKey writes. The key is never joined in memory: both the hash
// and the comparison go piece by piece.
uint32_t UpdateMerger::RowExists(const uint8_t* prefix, uint32_t prefix_length, const uint8_t* bitmap,
                                 uint32_t bits, const uint8_t* values, uint32_t values_length) {
    if (!ready()) return 0;
    const uint32_t bitmap_length = RPBitmapBytes(bits);
    uint8_t local[64];
    WorkBuffer clean_buffer(local, sizeof local, bitmap_length);
    uint8_t* clean = clean_buffer.get();
    if (bitmap_length > 0 && clean == nullptr) {
        VFatal(manager_->env(), 4);
        return 0;
    }
    if (bitmap_length > 0) {
        memcpy(clean, bitmap, bitmap_length);
        // Clears the unused high bits of the last byte in a private copy. With 10 bits the mask is
        // 3, which keeps two. The hash and the comparison work on whole bytes, so stray bits would
        // make equal keys differ.
        if (bits % 8) clean[bitmap_length - 1] &= uint8_t((1u << (bits % 8)) - 1);
    }
    uint32_t crc = hashFn(prefix_length, prefix);
    crc = continueHashFn(crc, bitmap_length, clean);
    crc = continueHashFn(crc, values_length, values);
    // Summed in 64 bits so that large lengths cannot wrap round and match a short key.
    const uint64_t key_length = uint64_t(prefix_length) + bitmap_length + values_length;
    uint32_t found = 0;
    a_hash_pos at = buckets_[bucketOf(crc)];
    for (uint64_t steps = uint64_t(live_) + 1; !HashPosEmpty(at) && steps > 0 && !found; --steps) {
        HashEntry e;
        if (!ReadEntry(&at, &e)) break;
        const auto* k = static_cast<const uint8_t*>(e.data);
        // The length test comes first and keeps the three comparisons inside the entry's data.
        found = e.length == key_length && memcmp(k, prefix, prefix_length) == 0 &&
                memcmp(k + prefix_length, clean, bitmap_length) == 0 &&
                memcmp(k + prefix_length + bitmap_length, values, values_length) == 0;
        at = e.next;
    }
    return found;
}
