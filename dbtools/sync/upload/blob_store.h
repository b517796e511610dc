// The upload's store of long values. Each blob is copied once into chained pages of the
// temporary store (u32 next page or 0xFFFFFFFF, u32 bytes used, at most 4085 data bytes a page)
// and described by a 16-byte record in a HashLog (u32 first page, 4 unused bytes, u32 length,
// u32 reference count); the record's position is the blob's position, the 8 bytes a stored row
// carries. Rows share a blob by counting references; at 0 its pages and record go at once.
// Only one page of a blob is in memory while it is built or read.
//
// Failures: a position that names no record makes reads give 0 bytes, lengths 0xFFFFFFFF and
// reference changes no-ops; page failures go to the temporary store's environment (fatal 1 for
// a page that cannot be had, 3 for a file, 4 for memory). Thread-compatible: one run's worker.
#pragma once
#include <cstdint>

#include "dbtools/log/hashlog.h"
#include "dbtools/log/vstore.h"

class SyncBlobMgr {
  public:
    static constexpr uint32_t kBuckets = 263;
    static constexpr uint32_t kRecord = 16;

    SyncBlobMgr(VFileManager* manager, uint32_t flag);
    virtual ~SyncBlobMgr();
    SyncBlobMgr(const SyncBlobMgr&) = delete;
    SyncBlobMgr& operator=(const SyncBlobMgr&) = delete;

    // 1 when a blob was started.
    virtual int CreateBlob() = 0;
    // 1 when the bytes were appended.
    virtual int AddToBlob(const void* data, uint32_t length) = 0;
    // Ends the build: the blob's position (count 1) and length; the empty position on failure.
    virtual a_hash_pos CloseBlob(uint32_t* length) = 0;
    // Hands each page's bytes to the callback as an a_output_data (continues_next: more pages
    // follow; continues_prev: this page continues the previous one). 1 after the last page; 0
    // for a position that names no blob, a damaged chain, or a callback that took less.
    virtual uint32_t DumpBlob(a_hash_pos position, a_output_callback cb, a_output_param* param) = 0;
    // Copies up to max bytes from the blob's start; the bytes copied.
    virtual uint32_t ReadBlob(a_hash_pos position, uint8_t* buffer, uint32_t max) = 0;
    // Frees the pages of the record read into entry and unlinks the record.
    virtual void deleteBlob(HashEntry* entry) = 0;

    // The new count; 0 when the position names no blob.
    uint32_t ReferenceBlob(a_hash_pos position, uint32_t n);
    // The new count (the blob is gone at 0); 0 also when the position names no blob.
    uint32_t ReleaseBlob(a_hash_pos position, uint32_t n);
    // 1 and the length; 0 and 0xFFFFFFFF when the position names no blob.
    uint32_t GetBlobLen(a_hash_pos position, uint32_t* length);
    void deleteBlob(a_hash_pos position);
    // Every blob, whatever its count.
    void DeleteAll();

    bool ok() const { return log_.ok(); }
    uint32_t liveBlobs() const { return live_; }
    uint32_t flag() const { return flag_; }

  protected:
    struct Record {
        uint32_t first_page, length, references;
    };
    // 1 and the record when the position names one (and entry holds it read).
    int readRecord(a_hash_pos position, HashEntry* entry, Record* record);
    int writeRecord(HashEntry* entry, const Record& record);
    // A new record at the head of its bucket; the empty position on failure.
    a_hash_pos linkRecord(const Record& record);
    void unlinkRecord(HashEntry* entry, uint32_t length);

    HashLog log_;
    a_hash_pos buckets_[kBuckets];
    uint32_t building_length_ = 0;
    uint32_t live_ = 0;
    uint32_t flag_;
};

class SyncBlobMgrLite : public SyncBlobMgr {
  public:
    static constexpr uint32_t kPageData = 4085;
    static constexpr uint32_t kNoPage = 0xffffffffu;

    SyncBlobMgrLite(VFileManager* manager, uint32_t flag);
    ~SyncBlobMgrLite() override;

    int CreateBlob() override;
    int AddToBlob(const void* data, uint32_t length) override;
    a_hash_pos CloseBlob(uint32_t* length) override;
    uint32_t DumpBlob(a_hash_pos position, a_output_callback cb, a_output_param* param) override;
    uint32_t ReadBlob(a_hash_pos position, uint8_t* buffer, uint32_t max) override;
    using SyncBlobMgr::deleteBlob;
    void deleteBlob(HashEntry* entry) override;

  private:
    // Walks the chain of a blob of `length` bytes from `first`, calling visit(page bytes, used,
    // page number, next page) until it returns false. False when the chain is damaged or a page unreadable.
    template <class Visit>
    bool walk(uint32_t first, uint32_t length, Visit visit);
    void dropBuild();
    bool writePage(uint32_t number);
    uint32_t newPage();

    VFileManager* manager_;
    uint32_t current_page_ = kNoPage;
    uint32_t first_page_ = kNoPage;
    alignas(8) unsigned char page_[V_PAGE_SIZE];
};

struct a_column_value;

// One long value of an upload entry: a null value gives 0 and stores nothing; measuring, a non-null
// one gives 8 (the size of its reference) and stores nothing; otherwise the blob is made from the
// value's bytes (a long bit string's bits as text) or from the copy the scanner staged in the
// connection's store, its 8-byte position written to the store and handed back with the length;
// 0, or 1 when the blob could not be made (nothing written then).
uint32_t sync_put_blob_column(VStore* store, SyncBlobMgr* blobs, const a_column_value* value, uint16_t domain,
                              a_hash_pos* position, uint32_t* length, uint32_t measure);
// The output callback of a staged value: appends each chunk to the blob being built (param: the
// SyncBlobMgr).
int sync_build_blob(a_output_param* param, a_output_share* share, void* record);

// The bits as the characters "0" and "1", most significant bit of each byte first.
void BitsToText(const uint8_t* bits, uint32_t count, char* out);
// Appends count bits as the characters "0" and "1", most significant bit of each byte first,
// in pieces of at most 1024 bits. 1 when every piece was appended.
int addToBitBlob(SyncBlobMgr* blobs, const uint8_t* bits, uint32_t count);
