// Temporary page files: 4096-byte pages numbered over up to 100 temporary files, a free-page
// list kept in pages of its own, the page file (VFile) as data pages listed in chained index
// pages, and the manager that hands pages out and counts them. VDataCacheBase is the interface
// between files and page caches; VDataCacheUtil holds what both caches share (numbering and the
// physical files). Temporary files are created O_EXCL 0600 and unlinked at once, so nothing is
// left behind however the run ends. Failures go to the environment: messages through its
// callbacks and the fatal function with 4 (memory), 1 (page file) or 3 (temporary file); when
// the fatal function returns, the call gives its failure result. Thread-compatible: a manager,
// its files and its cache belong to one run in one thread.
#pragma once
#include <cstdint>

#include "kxtool.h"

class UTLangStringBase;

// Shared by a VAdmin, its page files and caches.
struct VEnvironment {
    a_message_callback queue_cb;  // handed to the stable queue's init
    a_message_callback error_cb;  // temporary-file failures, the page-leak warning
    a_message_callback info_cb;   // page statistics, cache reports
    a_message_callback limit_cb;  // the growing cache's limit warnings
    void (*fatal)(int code);      // 4 memory, 1 store or page file, 3 temporary file
    uint32_t statistics;          // show page statistics when the page files close
    UTLangStringBase* strings;    // null: the process-wide message source
};

// Calls the fatal function when there is one.
void VFatal(const VEnvironment* env, int code);

enum a_tc_page_type : uint32_t {
    TC_PAGE_NONE = 0,
    TC_PAGE_STORE = 1,
    TC_PAGE_BLOB = 2,
    TC_PAGE_HASHLOG = 3,
    TC_PAGE_INDEX = 4,  // index and free-list pages
    TC_PAGE_5 = 5,
    TC_PAGE_6 = 6,
};

constexpr uint32_t V_PAGE_SIZE = 4096;
constexpr uint32_t V_PAGES_PER_FILE = 1u << 19;
constexpr uint32_t V_MAX_TEMP_FILES = 100;

class VDataCacheBase {
  public:
    virtual ~VDataCacheBase() = default;
    virtual int IsReady() = 0;
    virtual uint32_t NewPage() = 0;  // 0 when no number is left
    virtual int FreePage(uint32_t page) = 0;
    // The 4096 bytes become the page's content; a dirty page must reach its file before the
    // cache drops it. Non-zero on success.
    virtual int WritePage(const void* page, uint32_t number, a_tc_page_type type, uint32_t dirty) = 0;
    // Fills the 4096 bytes; 0 (and zeros) when the page could not be read.
    virtual int ReadPage(void* page, uint32_t number, a_tc_page_type type) = 0;
    // The page's bytes where the cache keeps them, held there (never evicted) until UnpinPage,
    // so a file works on them without copying the page in and out. fresh: a new page whose
    // content is not read. Null when the cache cannot hold it so (the caller copies through
    // ReadPage and WritePage), with *failed set when reading it failed (already reported).
    virtual unsigned char* PinPage(uint32_t number, a_tc_page_type type, bool fresh, int* failed) {
        (void)number, (void)type, (void)fresh;
        *failed = 0;
        return nullptr;
    }
    // dirty: the bytes changed while pinned and must reach the file before the page leaves.
    virtual void UnpinPage(uint32_t number, uint32_t dirty) { (void)number, (void)dirty; }
    virtual void SetTypeAttribute(a_tc_page_type type, uint8_t attributes, uint32_t on) = 0;
    virtual void SetDesiredCacheComposition(uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4,
                                            uint8_t p5, uint8_t p6) = 0;
    virtual void EvalCacheSize() = 0;
};

class VDataCacheUtil;

// Free page numbers, kept in pages that are themselves free: each holds the previous one's
// number, a count and up to 1022 numbers.
class CacheFreeList {
  public:
    static constexpr uint32_t kEntries = 1022;
    explicit CacheFreeList(VDataCacheUtil* cache) : cache_(cache) {}
    void add(uint32_t page);
    uint32_t take();  // 0 when empty
    uint32_t current() const { return current_; }

  private:
    VDataCacheUtil* cache_;
    uint32_t current_ = 0;
    uint32_t words_[V_PAGE_SIZE / 4] = {};  // previous, count, entries
};

class VDataCacheUtil : public VDataCacheBase {
  public:
    VDataCacheUtil(VEnvironment* env, const char* temp_prefix);
    ~VDataCacheUtil() override;  // closes the temporary files (already unlinked)
    VDataCacheUtil(const VDataCacheUtil&) = delete;
    VDataCacheUtil& operator=(const VDataCacheUtil&) = delete;

    int IsReady() override { return 1; }
    uint32_t NewPage() override;
    int FreePage(uint32_t page) override;
    void SetDesiredCacheComposition(uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5,
                                    uint8_t p6) override;
    void EvalCacheSize() override {}
    void ReportCacheTime();

    // From now on pages reach the files encrypted (AES-256-CBC, the IV the page number under a
    // second key), with keys drawn for this cache alone. 1, or 0 when no key could be drawn.
    int EncryptPages();

    uint32_t physicalReads() const { return reads_; }
    uint32_t physicalWrites() const { return writes_; }
    // Temporary files made so far.
    unsigned filesMade() const;

  protected:
    // The page's bytes from or to its temporary file; 0 after the message and fatal 3.
    int physicalRead(void* page, uint32_t number);
    int physicalWrite(const void* page, uint32_t number);

    VEnvironment* env_;
    uint8_t composition_[7] = {20, 30, 10, 20, 20, 0, 0};

  private:
    int fileFor(uint32_t number);  // the descriptor, made at first use; -1 after fatal 3

    struct TempFile {
        int fd = -1;
        char* name = nullptr;
    };
    char* prefix_ = nullptr;
    struct Keys;
    Keys* keys_ = nullptr;
    TempFile files_[V_MAX_TEMP_FILES];
    uint32_t next_page_ = 1;
    CacheFreeList free_;
    uint32_t nesting_ = 0;
    uint32_t cache_time_ = 0;
    uint32_t reads_ = 0;
    uint32_t read_time_[2] = {};
    uint32_t writes_ = 0;
    uint32_t write_time_[2] = {};
};

struct VPageStats {
    uint32_t allocated;
    uint32_t freed;
    uint32_t in_use;
    uint32_t peak;
};

class VFileManager;

// The data pages of one file in order, recorded in index pages of 1019 numbers each.
class VPageList {
  public:
    static constexpr uint32_t kEntries = 1019;
    uint32_t init(VFileManager* manager, uint32_t kind);  // the first index page's number, or 0
    int append(uint32_t page);
    uint32_t removeLast();        // the removed page's number, 0 when the list is empty
    uint32_t at(uint32_t index);  // 0 when beyond the end
    uint32_t count() const { return count_; }
    uint32_t first() const { return first_; }
    void freeAll();  // every data and index page

  private:
    int moveTo(uint32_t number);
    bool moveToIndexOf(uint32_t index);
    int writeCurrent();

    VFileManager* manager_ = nullptr;
    uint32_t kind_ = 1;
    uint32_t first_ = 0;
    uint32_t current_ = 0;  // index page in hand
    uint32_t dirty_ = 0;
    uint32_t count_ = 0;
    uint32_t words_[V_PAGE_SIZE / 4] = {};  // previous, own, next, earlier, count, entries
};

class VFile {
  public:
    VFile() = default;
    ~VFile();
    VFile(const VFile&) = delete;
    VFile& operator=(const VFile&) = delete;

    uint32_t init(VFileManager* manager, a_tc_page_type type);  // index page number, 0 on failure
    // Each call that changes the current page may move buffer(): ask for it again afterwards.
    int newPage();  // 1: a new last data page is current (its buffer is not cleared)
    uint32_t numPages() const { return list_.count(); }
    int readFromIndex(uint32_t index);  // 0 when there is no such page (nothing changes)
    int readLastPage();
    int rollbackPage();  // drops the last data page and reads the new last one
    uint32_t getStoreAddress() const { return list_.first(); }
    int reset();
    void fini();
    int writeCurrent(uint32_t dirty = 1);  // the buffer as the current page's content

    unsigned char* buffer() { return current_; }
    uint32_t currentIndex() const { return index_; }
    uint32_t currentPage() const { return page_; }
    a_tc_page_type type() const { return type_; }

  private:
    // The current page is either pinned in the cache (current_ is the cache's) or a copy in
    // buffer_. leave() lets go of a pinned page; enter() makes a page current.
    void leave();
    int enter(uint32_t page, bool fresh);

    VEnvironment* env_ = nullptr;
    VPageStats* stats_ = nullptr;
    VFileManager* manager_ = nullptr;
    VDataCacheBase* cache_ = nullptr;
    VPageList list_;
    uint32_t page_ = 0xffffffffu;
    uint32_t index_ = 0;
    unsigned char* buffer_ = nullptr;
    unsigned char* current_ = nullptr;
    bool pinned_ = false;
    uint32_t pinned_dirty_ = 0;
    a_tc_page_type type_ = TC_PAGE_STORE;
};

class VFileManager {
  public:
    VFileManager() = default;
    ~VFileManager() { fini(); }
    VFileManager(const VFileManager&) = delete;
    VFileManager& operator=(const VFileManager&) = delete;

    // With a cache given it is used and not owned; otherwise a standard cache of cache_bytes
    // (524288 for 0, at least 8192) is made and owned. 1, or 0 after fatal 1 when the cache is
    // not ready (or fatal 4 without memory).
    int init(VEnvironment* env, unsigned int cache_bytes, const char* temp_prefix, VDataCacheBase* cache);
    // The new file's address (its first index page), 0 on failure with *file null.
    uint32_t create(VFile** file, a_tc_page_type type);
    void destroy(VFile* file);
    uint32_t allocPage();  // 0 when the cache has no number left
    void freePage(uint32_t page);
    // Deletes an owned cache; shows the page statistics when the environment asks.
    void fini();

    VEnvironment* env() const { return env_; }
    VDataCacheBase* cache() const { return cache_; }
    const VPageStats& stats() const { return stats_; }
    VPageStats* statsPtr() { return &stats_; }
    uint32_t listKind() const { return list_kind_; }

  private:
    VEnvironment* env_ = nullptr;
    VPageStats stats_ = {};
    VDataCacheBase* cache_ = nullptr;
    uint32_t owns_cache_ = 0;
    uint32_t list_kind_ = 1;
};
