// A log of variable-length entries in the pages of one temporary page file, each entry carrying
// the position of a next one, so that users keep hash buckets whose heads are entry positions
// and push, walk, rewrite and unlink entries. The log only stores, reads, rewrites and unlinks;
// buckets and keys are the user's. Unlinked entries stay in the pages (only counted).
//
// Page (4096 bytes): u16 used bytes (2 on a fresh page), entries from offset 2. The file's first
// page is not used. Entry: u64 header value, u32 next page index, u16 next offset, u16 not
// interpreted, u32 data length, the data; it may run on into the next page from offset 2.
// Failures are those of the page files (the environment's messages and fatal function); a
// position that names no entry is refused by a result of 0. Thread-compatible.
#pragma once
#include <cstdint>

#include "dbtools/log/vfile.h"

struct a_hash_pos {
    uint32_t page;
    uint16_t offset;
};
constexpr a_hash_pos HASH_POS_EMPTY = {0xffffffffu, 65535};
inline bool operator==(const a_hash_pos& a, const a_hash_pos& b) {
    return a.page == b.page && a.offset == b.offset;
}
inline bool HashPosEmpty(const a_hash_pos& p) {
    return p == HASH_POS_EMPTY;
}

struct HashEntry {
    uint64_t header = 0;
    a_hash_pos next = HASH_POS_EMPTY;
    a_hash_pos own = HASH_POS_EMPTY;  // set by ReadEntry
    uint32_t length = 0;
    void* data = nullptr;
    uint32_t owns_data = 0;  // data is a buffer of the entry's own
    uint32_t length_copy = 0;

    HashEntry() = default;
    ~HashEntry();
    HashEntry(const HashEntry&) = delete;
    HashEntry& operator=(const HashEntry&) = delete;
};

class HashLog {
  public:
    static constexpr uint32_t kHeader = 20;

    explicit HashLog(VFileManager* manager);
    virtual ~HashLog();  // gives every page back (only memory while an exit unwinds)
    HashLog(const HashLog&) = delete;
    HashLog& operator=(const HashLog&) = delete;

    bool ok() const { return file_ != nullptr; }
    // Appends on the last page (a new page first when fewer than 20 bytes are left). 1, or 0
    // when no page could be had.
    int WriteEntry(const HashEntry* entry, a_hash_pos* position);
    // Near an earlier entry's page when it has room for the data and 40 bytes more; else on the
    // last page while it has fewer than 257 used bytes, otherwise on a new page.
    int WriteEntry(const HashEntry* entry, a_hash_pos* position, const a_hash_pos* near);
    // 1 after reading the entry at the position; 0 when none starts there.
    int ReadEntry(const a_hash_pos* position, HashEntry* entry);
    // Rewrites header value and next position, with_data also the data (of the stored length).
    int UpdateEntry(const HashEntry* entry, unsigned int with_data);
    // Unlinks the entry at target from the chain at *head; 0 when the chain ends without it.
    int DeleteEntry(const a_hash_pos* target, a_hash_pos* head);
    // Unlinks an entry already read, whose predecessor is previous (empty: it is the head).
    int DeleteEntry(HashEntry* entry, a_hash_pos* previous, a_hash_pos* head);

    // Rewrites an unlinked entry (at entry->own, of the same data length) as a live one: header,
    // next position and data; its bytes no longer count as deleted.
    int ReuseEntry(const HashEntry* entry);

    uint32_t deletedBytes() const { return deleted_bytes_; }
    uint32_t numPages() const { return file_ ? file_->numPages() : 0; }

  private:
    bool go(uint32_t index);
    bool newPage();
    bool append(const unsigned char* bytes, uint32_t n, a_hash_pos* at);
    bool readBytes(uint32_t page, uint32_t offset, unsigned char* out, uint32_t n);
    bool writeBytes(uint32_t page, uint32_t offset, const unsigned char* in, uint32_t n);
    bool place(const HashEntry* entry, a_hash_pos* position);
    uint32_t lastIndex() const { return file_->numPages() - 1; }

    VFileManager* manager_;
    VFile* file_ = nullptr;
    unsigned char* page_ = nullptr;
    uint16_t used_ = 2;
    uint32_t dirty_ = 0;
    uint32_t deleted_bytes_ = 0;
};
