/*
 * Stores long values as chains of pages, each chain described by a small record whose log position
 * serves as the blob's handle. A build runs CreateBlob, AddToBlob any number of times, then
 * CloseBlob; these share one page buffer, so only one blob can be under construction per manager.
 * Later calls start from the handle: readRecord checks the record, then walk follows the pages for
 * reading, dumping or deleting. Records hang in buckets chosen by blob length, which DeleteAll
 * uses to reach those still linked. sync_put_blob_column drives a whole build for one column value
 * and writes the handle to the store.
 */
#include "dbtools/sync/upload/blob_store.h"

#include <cstring>
#include <exception>

#include "dbtools/log/log_operation.h"
#include "dbtools/sync/upload/upload_row.h"
#include "utils/ut_alloc.h"

namespace {

// Lowest byte first, one byte at a time, so neither the host's byte order nor the alignment of p
// matters: 0x01020304 is stored as 04 03 02 01.
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The log keeps unlinked entries in its pages, so a released blob's position still reads: a
// live record carries this mark, and a deleted one loses it, so that a stale position can
// never free the pages twice.
constexpr uint64_t kLiveRecord = 0x4c4956452d424c42ull;

// The second word is a check derived from the first page and the length, which readRecord computes
// again. For page 7 and length 5 it is 7 ^ 5 ^ 0x5b10b5ed = 0x5b10b5ef. The reference count is not
// covered by it.
void encode(unsigned char d[SyncBlobMgr::kRecord], uint32_t first, uint32_t length, uint32_t references) {
    put32(d, first);
    put32(d + 4, first ^ length ^ 0x5b10b5edu);
    put32(d + 8, length);
    put32(d + 12, references);
}

}  // namespace

// ---- SyncBlobMgr ---------------------------------------------------------------------------------

SyncBlobMgr::SyncBlobMgr(VFileManager* manager, uint32_t flag) : log_(manager), flag_(flag) {
    // linkRecord copies the head into the new record's next field and DeleteAll loops until a head
    // is empty, so every head must start empty.
    for (a_hash_pos& b : buckets_) b = HASH_POS_EMPTY;
}

SyncBlobMgr::~SyncBlobMgr() = default;

// A position counts as a blob only if its entry has the record size and the live mark, the check
// word matches and the count is above 0. On success the entry still holds the record's data, which
// writeRecord and deleteBlob go on to use.
int SyncBlobMgr::readRecord(a_hash_pos position, HashEntry* entry, Record* record) {
    if (HashPosEmpty(position) || !log_.ok() || !log_.ReadEntry(&position, entry)) return 0;
    if (entry->length != kRecord || entry->header != kLiveRecord) return 0;
    const auto* d = static_cast<const unsigned char*>(entry->data);
    record->first_page = get32(d);
    record->length = get32(d + 8);
    record->references = get32(d + 12);
    return get32(d + 4) == (record->first_page ^ record->length ^ 0x5b10b5edu) && record->references > 0;
}

int SyncBlobMgr::writeRecord(HashEntry* entry, const Record& record) {
    unsigned char d[kRecord];
    encode(d, record.first_page, record.length, record.references);
    // A count of 0 takes the mark away, after which readRecord refuses this position.
    entry->header = record.references > 0 ? kLiveRecord : 0;
    // The entry's data may point into the log's page: rewrite from a copy of our own.
    if (entry->owns_data) ut_free(entry->data);
    entry->data = d;
    entry->owns_data = 0;
    int ok = log_.UpdateEntry(entry, 1);
    // The data pointed at a local array, so it must not outlive this call. Callers have to take
    // what they need from the entry's data before they write.
    entry->data = nullptr;
    return ok;
}

a_hash_pos SyncBlobMgr::linkRecord(const Record& record) {
    unsigned char d[kRecord];
    encode(d, record.first_page, record.length, record.references);
    // The length alone picks the bucket, and unlinkRecord must be given the same length to find it
    // again: 5000 % 263 gives bucket 3.
    a_hash_pos& head = buckets_[record.length % kBuckets];
    HashEntry e;
    e.header = kLiveRecord;
    e.next = head;
    e.length = kRecord;
    e.data = d;
    a_hash_pos at = HASH_POS_EMPTY;
    int ok = log_.ok() && log_.WriteEntry(&e, &at);
    e.data = nullptr;
    // The head moves only after the record was written, so a failed write leaves the bucket's
    // chain as it was.
    if (!ok) return HASH_POS_EMPTY;
    head = at;
    ++live_;
    return at;
}

void SyncBlobMgr::unlinkRecord(HashEntry* entry, uint32_t length) {
    a_hash_pos own = entry->own;
    // The mark is cleared before the entry is unlinked, so the position is dead to readRecord even
    // though its bytes remain in the log.
    writeRecord(entry, Record{0xffffffffu, length, 0});
    if (log_.DeleteEntry(&own, &buckets_[length % kBuckets]) && live_ > 0) --live_;
}

uint32_t SyncBlobMgr::ReferenceBlob(a_hash_pos position, uint32_t n) {
    HashEntry e;
    Record r;
    if (!readRecord(position, &e, &r)) return 0;
    r.references += n;
    // A result of 0 can also mean that the changed count could not be written.
    return writeRecord(&e, r) ? r.references : 0;
}

uint32_t SyncBlobMgr::ReleaseBlob(a_hash_pos position, uint32_t n) {
    HashEntry e;
    Record r;
    if (!readRecord(position, &e, &r)) return 0;
    // Releasing at least as many references as are held deletes the blob, so the subtraction below
    // cannot wrap: 2 held and 3 released ends here, not at a huge count.
    if (r.references <= n) {
        deleteBlob(&e);
        return 0;
    }
    r.references -= n;
    return writeRecord(&e, r) ? r.references : 0;
}

uint32_t SyncBlobMgr::GetBlobLen(a_hash_pos position, uint32_t* length) {
    HashEntry e;
    Record r;
    // An empty blob has the valid length 0, so callers tell a missing blob by the return value or
    // by 0xFFFFFFFF.
    if (!readRecord(position, &e, &r)) {
        *length = 0xffffffffu;
        return 0;
    }
    *length = r.length;
    return 1;
}

void SyncBlobMgr::deleteBlob(a_hash_pos position) {
    HashEntry e;
    Record r;
    if (readRecord(position, &e, &r)) deleteBlob(&e);
}

void SyncBlobMgr::DeleteAll() {
    for (a_hash_pos& head : buckets_) {
        // Each deletion moves the head on; a head that names no record ends the bucket.
        while (!HashPosEmpty(head)) {
            HashEntry e;
            Record r;
            a_hash_pos at = head;
            if (!readRecord(at, &e, &r)) {
                head = HASH_POS_EMPTY;
                break;
            }
            deleteBlob(&e);
            if (head == at) head = e.next;  // could not unlink: skip it rather than loop
        }
    }
    live_ = 0;
}

// ---- SyncBlobMgrLite -----------------------------------------------------------------------------

SyncBlobMgrLite::SyncBlobMgrLite(VFileManager* manager, uint32_t flag)
    : SyncBlobMgr(manager, flag), manager_(manager) {
    // The buffer is cleared only here, not between pages. Bytes past a page's used count may be
    // left over from an earlier page, so readers must go by that count.
    memset(page_, 0, sizeof page_);
}

SyncBlobMgrLite::~SyncBlobMgrLite() {
    // While a failure unwinds only memory goes (a page read now could meet a second failure).
    if (std::uncaught_exceptions() > 0) return;
    if (first_page_ != kNoPage) dropBuild();
    // This has to happen in the derived destructor: DeleteAll calls the virtual deleteBlob, which
    // is pure in the base class.
    DeleteAll();
}

uint32_t SyncBlobMgrLite::newPage() {
    uint32_t page = manager_->allocPage();
    // The allocator signals failure with 0, while the chain uses kNoPage for "none"; this turns
    // one into the other for callers.
    if (page == 0) {
        VFatal(manager_->env(), 1);
        return kNoPage;
    }
    return page;
}

bool SyncBlobMgrLite::writePage(uint32_t number) {
    VDataCacheBase* cache = manager_->cache();
    return cache != nullptr && cache->WritePage(page_, number, TC_PAGE_6, 1) != 0;
}

int SyncBlobMgrLite::CreateBlob() {
    if (first_page_ != kNoPage) dropBuild();  // an unfinished build is given up
    building_length_ = 0;
    uint32_t page = newPage();
    if (page == kNoPage) return 0;
    first_page_ = current_page_ = page;
    put32(page_, kNoPage);
    put32(page_ + 4, 0);
    return 1;
}

int SyncBlobMgrLite::AddToBlob(const void* data, uint32_t length) {
    if (current_page_ == kNoPage) return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        uint32_t used = get32(page_ + 4);
        // A new page is taken only when more bytes are waiting, so 4085 bytes fit on one page with
        // no empty page after it. Adding 5000 bytes to a new blob puts 4085 on the first page and
        // 915 on the second.
        if (used == kPageData) {
            uint32_t next = newPage();
            if (next == kNoPage) return 0;
            // The successor's number must be in the full page before it is written, which is why
            // the next page is allocated first.
            put32(page_, next);
            if (!writePage(current_page_)) return 0;
            current_page_ = next;
            put32(page_, kNoPage);
            used = 0;
        }
        uint32_t take = kPageData - used < length ? kPageData - used : length;
        memcpy(page_ + 8 + used, p, take);
        put32(page_ + 4, used + take);
        building_length_ += take;
        p += take;
        length -= take;
    }
    return 1;
}

a_hash_pos SyncBlobMgrLite::CloseBlob(uint32_t* length) {
    *length = building_length_;
    if (current_page_ == kNoPage) return HASH_POS_EMPTY;
    if (!writePage(current_page_)) {
        dropBuild();
        return HASH_POS_EMPTY;
    }
    Record r{first_page_, building_length_, 1};
    // The last page is written before the record is linked, so a position handed out leads to a
    // chain that is complete on its pages.
    a_hash_pos at = linkRecord(r);
    if (HashPosEmpty(at)) {
        dropBuild();
        return HASH_POS_EMPTY;
    }
    // The pages now belong to the record. Forgetting them here keeps the next CreateBlob or the
    // destructor from freeing them as an unfinished build.
    current_page_ = first_page_ = kNoPage;
    return at;
}

void SyncBlobMgrLite::dropBuild() {
    // Every page but the current one was written with its successor's number.
    uint32_t page = first_page_;
    for (uint32_t guard = building_length_ / kPageData + 2; page != kNoPage && guard > 0; --guard) {
        uint32_t next = kNoPage;
        // The current page exists only in the buffer until it fills or the blob is closed, so its
        // stored copy is not read for a link; it is the last page of the build and ends the loop.
        if (page != current_page_) {
            unsigned char buffer[V_PAGE_SIZE];
            VDataCacheBase* cache = manager_->cache();
            if (cache != nullptr && cache->ReadPage(buffer, page, TC_PAGE_6)) next = get32(buffer);
        }
        manager_->freePage(page);
        if (page == current_page_) break;
        page = next;
    }
    current_page_ = first_page_ = kNoPage;
    building_length_ = 0;
}

// A visitor that returns false ends the walk early, and that still counts as success. The page
// limit is length / 4085 + 1: 4086 bytes allow 2 pages, and a third link makes the walk fail. The
// successor is read before the visitor runs, so the visitor may free the page.
template <class Visit>
bool SyncBlobMgrLite::walk(uint32_t first, uint32_t length, Visit visit) {
    VDataCacheBase* cache = manager_->cache();
    if (cache == nullptr) return false;
    // A chain is never longer than its length needs: a damaged one that loops ends here.
    uint32_t pages = length / kPageData + 1;
    uint32_t seen = 0;
    unsigned char buffer[V_PAGE_SIZE];
    for (uint32_t page = first; page != kNoPage; ++seen) {
        if (seen == pages || page == 0 || !cache->ReadPage(buffer, page, TC_PAGE_6)) return false;
        uint32_t next = get32(buffer);
        uint32_t used = get32(buffer + 4);
        if (used > kPageData) return false;
        if (!visit(buffer + 8, used, page, next)) return true;
        page = next;
    }
    return true;
}

uint32_t SyncBlobMgrLite::DumpBlob(a_hash_pos position, a_output_callback cb, a_output_param* param) {
    HashEntry e;
    Record r;
    if (!readRecord(position, &e, &r)) return 0;
    uint32_t sent = 0, index = 0;
    bool refused = false;
    bool ok =
        walk(r.first_page, r.length, [&](const unsigned char* data, uint32_t used, uint32_t, uint32_t next) {
            a_output_data out = {};
            out.data = data;
            out.length = used;
            out.op_type = 3;
            out.continues_next = next != kNoPage;
            out.continues_prev = index++ > 0;
            out.blob_length = r.length;
            // A running total that includes this piece: a blob of 5000 bytes gives 4085, then
            // 5000.
            out.total = sent + used;
            if (cb(param, nullptr, &out) != int(used)) {
                refused = true;
                return false;
            }
            sent += used;
            return true;
        });
    // The bytes sent must also add up to the recorded length, which catches a chain that ends too
    // soon.
    if (!ok || refused || sent != r.length) return 0;
    return 1;
}

uint32_t SyncBlobMgrLite::ReadBlob(a_hash_pos position, uint8_t* buffer, uint32_t max) {
    HashEntry e;
    Record r;
    if (!readRecord(position, &e, &r)) return 0;
    uint32_t copied = 0;
    bool ok = walk(r.first_page, r.length, [&](const unsigned char* data, uint32_t used, uint32_t, uint32_t) {
        // The last piece is cut to the room left, and a full buffer stops the walk. If the chain
        // proves damaged the result is 0, although the buffer may already hold some bytes.
        uint32_t take = max - copied < used ? max - copied : used;
        memcpy(buffer + copied, data, take);
        copied += take;
        return copied < max;
    });
    return ok ? copied : 0;
}

void SyncBlobMgrLite::deleteBlob(HashEntry* entry) {
    if (entry->length != kRecord || entry->header != kLiveRecord) return;
    const auto* d = static_cast<const unsigned char*>(entry->data);
    // Both values are taken out before unlinkRecord, which overwrites the record and clears the
    // entry's data pointer.
    uint32_t first = get32(d), length = get32(d + 8);
    // Pages are freed after the walk has read their successor.
    walk(first, length, [&](const unsigned char*, uint32_t, uint32_t page, uint32_t) {
        manager_->freePage(page);
        return true;
    });
    unlinkRecord(entry, length);
}

void BitsToText(const uint8_t* bits, uint32_t count, char* out) {
    // No terminating zero is written, so out needs exactly count characters. The byte 0xA0 with a
    // count of 3 gives "101".
    for (uint32_t k = 0; k < count; ++k) out[k] = (bits[k >> 3] >> (7 - (k & 7))) & 1 ? '1' : '0';
}

int addToBitBlob(SyncBlobMgr* blobs, const uint8_t* bits, uint32_t count) {
    char text[1024];
    for (uint32_t done = 0; done < count;) {
        // 2500 bits go out as 1024, 1024 and 452 characters, the second piece starting at byte
        // 128.
        uint32_t piece = count - done < 1024 ? count - done : 1024;
        // Whole bytes only start a piece: 1024 is a multiple of 8.
        BitsToText(bits + done / 8, piece, text);
        if (!blobs->AddToBlob(text, piece)) return 0;
        done += piece;
    }
    return 1;
}

int sync_build_blob(a_output_param* param, a_output_share*, void* record) {
    auto* r = static_cast<a_output_data*>(record);
    // The opaque parameter must have been cast from a SyncBlobMgr pointer, as sync_put_blob_column
    // does.
    auto* blobs = reinterpret_cast<SyncBlobMgr*>(param);
    return blobs->AddToBlob(r->data, r->length) ? int(r->length) : -1;
}

namespace {

// A bit string the log reader staged: its bytes in pieces that each start a byte, the last one
// perhaps holding fewer bits than its bytes.
struct StagedBits {
    SyncBlobMgr* blobs;
    // Starts at the value's bit count and falls with each chunk; a remainder after the last chunk
    // means the staged copy was too short.
    uint32_t bits_left;
};

int sync_build_bit_blob(a_output_param* param, a_output_share*, void* record) {
    auto* r = static_cast<a_output_data*>(record);
    auto* staged = reinterpret_cast<StagedBits*>(param);
    // Computed in 64 bits because eight times a 32-bit length can overflow. With 13 bits left, a
    // 2-byte chunk holds 16, so 13 are appended and the padding is dropped.
    const uint64_t held = uint64_t(r->length) * 8;
    const uint32_t n = held < staged->bits_left ? uint32_t(held) : staged->bits_left;
    if (!addToBitBlob(staged->blobs, static_cast<const uint8_t*>(r->data), n)) return -1;
    staged->bits_left -= n;
    // The result counts the chunk's bytes, not the bits appended.
    return int(r->length);
}

}  // namespace

uint32_t sync_put_blob_column(VStore* store, SyncBlobMgr* blobs, const a_column_value* value, uint16_t domain,
                              a_hash_pos* position, uint32_t* length, uint32_t measure) {
    // The position is emptied first, so it stays empty for a null value, when measuring and on
    // failure. The length is set only on success.
    if (position) *position = HASH_POS_EMPTY;
    // Missing bytes mean null only for a value held in memory; a staged one is read through its
    // variable number instead.
    const bool is_null = value == nullptr || (value->value.flags & LOGVAL_NULL) ||
                         (!value->in_variable && value->value.bytes == nullptr);
    if (is_null) return 0;
    if (measure) return kBlobRef;
    if (!blobs->CreateBlob()) return 1;
    bool filled;
    StagedBits staged{blobs, value->value.bit_count};
    // Bit strings travel as the text of their bits, staged or not.
    if (value->in_variable && domain == 31)
        filled = store->outputBlob(value->variable_number, sync_build_bit_blob,
                                   reinterpret_cast<a_output_param*>(&staged), nullptr) != 0 &&
                 staged.bits_left == 0;
    else if (value->in_variable)
        filled = store->outputBlob(value->variable_number, sync_build_blob,
                                   reinterpret_cast<a_output_param*>(blobs), nullptr) != 0;
    else if (domain == 31)
        filled = addToBitBlob(blobs, reinterpret_cast<const uint8_t*>(value->value.bytes),
                              value->value.bit_count) != 0;
    else
        filled = blobs->AddToBlob(value->value.bytes, uint32_t(value->value.length)) != 0;
    uint32_t n = 0;
    // The blob is closed even when filling failed, because the manager's interface has no call to
    // abandon a build; releasing the single reference then deletes it.
    const a_hash_pos at = blobs->CloseBlob(&n);
    if (HashPosEmpty(at)) return 1;
    if (!filled) {
        blobs->ReleaseBlob(at, 1);
        return 1;
    }
    uint8_t ref[kBlobRef];
    PutBlobRef(ref, at);
    store->write(ref, kBlobRef);
    if (position) *position = at;
    if (length) *length = n;
    return 0;
}
