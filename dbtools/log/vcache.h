// Page caches over the temporary page files. VDataStdCache: a fixed number of slots shared by
// the page types through quotas, the oldest page of the type furthest over its quota giving way.
// VDataDynCache: grows and shrinks in groups of pages between a minimum and a maximum as the
// pages in use and the machine's free memory change; lists for the page types decide which page
// leaves first. Neither ever writes a page on destruction: the files go with it. Both are
// thread-compatible.
#pragma once
#include <cstdint>

#include "dbtools/log/vfile.h"

class VDataStdCache : public VDataCacheUtil {
  public:
    // (bytes - 140) / (4096 + 32) slots; not ready without one or without memory.
    VDataStdCache(VEnvironment* env, unsigned int bytes, const char* temp_prefix);
    ~VDataStdCache() override;

    int IsReady() override { return ready_; }
    int WritePage(const void* page, uint32_t number, a_tc_page_type type, uint32_t dirty) override;
    int ReadPage(void* page, uint32_t number, a_tc_page_type type) override;
    unsigned char* PinPage(uint32_t number, a_tc_page_type type, bool fresh, int* failed) override;
    void UnpinPage(uint32_t number, uint32_t dirty) override;
    // Attribute bit 0: the type may give up pages; bit 1: it may hold pages. Type 0xFFFFFFFF: all.
    void SetTypeAttribute(a_tc_page_type type, uint8_t attributes, uint32_t on) override;
    void SetDesiredCacheComposition(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) override {}

    uint32_t slots() const { return slots_; }
    uint32_t quota(unsigned type) const { return types_[type].quota; }
    uint32_t count(unsigned type) const { return types_[type].count; }
    bool holds(uint32_t number) const { return find(number) != kNoSlot; }

  private:
    static constexpr uint32_t kNoSlot = 0xffffffffu;
    struct Slot {
        uint32_t older, newer, page, hash_next, type;
        uint8_t flags;  // bit 0 dirty, bit 1 pinned
    };
    struct TypeRecord {
        uint32_t quota, count, newest, oldest;
        uint8_t attributes;
    };

    uint32_t find(uint32_t number) const;
    uint32_t& bucket(uint32_t number) { return buckets_[number % (2 * slots_)]; }
    void unhash(uint32_t slot);
    void unlink(uint32_t slot);
    void linkNewest(uint32_t slot, unsigned type);
    unsigned char* bytes(uint32_t slot) const { return data_ + uint64_t(slot) * V_PAGE_SIZE; }
    void release(uint32_t slot);  // to the free chain, without writing
    bool evict(uint32_t slot);    // written first when dirty; false when that failed
    uint32_t takeSlot();          // a free slot, evicting by the quotas; kNoSlot for none
    unsigned chooseVictim() const;
    uint32_t oldestUnpinned(unsigned type) const;  // kNoSlot when every page of it is pinned

    uint32_t ready_ = 0;
    uint32_t slots_ = 0;
    uint32_t page_size_ = V_PAGE_SIZE;
    unsigned char* data_ = nullptr;
    Slot* slot_ = nullptr;
    TypeRecord types_[7] = {};
    uint32_t free_head_ = kNoSlot;
    uint32_t unused_ = 0;  // the slots from here on were never taken
    uint32_t* buckets_ = nullptr;
};

// How a growing cache's limit was given.
struct VCacheLimit {
    uint32_t bytes;
    uint32_t set;      // the user gave it
    uint32_t percent;  // bytes is a percentage of the physical memory
};

class VDataDynCache : public VDataCacheUtil {
  public:
    VDataDynCache(VEnvironment* env, uint32_t min_bytes, uint32_t min_set, uint32_t min_percent,
                  uint32_t initial_bytes, uint32_t initial_set, uint32_t initial_percent, uint32_t max_bytes,
                  uint32_t max_set, uint32_t max_percent, const char* temp_prefix, uint32_t verbose);
    ~VDataDynCache() override;

    int IsReady() override { return ready_; }
    uint32_t NewPage() override;
    int FreePage(uint32_t page) override;
    int WritePage(const void* page, uint32_t number, a_tc_page_type type, uint32_t dirty) override;
    int ReadPage(void* page, uint32_t number, a_tc_page_type type) override;
    void SetTypeAttribute(a_tc_page_type, uint8_t, uint32_t) override {}
    void SetDesiredCacheComposition(uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5,
                                    uint8_t p6) override;
    void EvalCacheSize() override { evaluate(true); }

    // The limits after correction, in bytes, with their messages sent through the limit callback.
    static void ComputeLimits(VEnvironment* env, uint64_t physical, VCacheLimit min, VCacheLimit initial,
                              VCacheLimit max, uint32_t* min_out, uint32_t* initial_out, uint32_t* max_out);
    // The new size for a wanted size: capped, raised to the minimum, rounded to the group size.
    static uint32_t RoundTarget(uint64_t wanted, uint32_t min, uint32_t max, uint32_t group,
                                uint32_t current);

    uint32_t size() const { return size_; }
    uint32_t minimum() const { return min_; }
    uint32_t initial() const { return initial_; }
    uint32_t maximum() const { return max_; }
    uint32_t groupSize() const { return group_size_; }
    uint32_t bucketCount() const { return bucket_count_; }
    uint32_t pagesInUse() const { return in_use_; }
    uint32_t mayGrow() const { return may_grow_; }
    uint32_t interval() const { return interval_; }
    bool holds(uint32_t number) const { return find(number) != nullptr; }

    struct CachedPageGroup;
    struct CachedPage {
        CachedPage* older;
        CachedPage* newer;
        uint32_t number;
        CachedPage* hash_next;
        CachedPageGroup* group;
        unsigned char data[V_PAGE_SIZE];
        uint8_t flags;  // bit 0 dirty, bit 1 free, bits 2-3 the list
    };
    struct CachedPageGroup {
        CachedPageGroup* next;
        uint32_t pages;
        uint32_t free;
        CachedPage* page;
    };

    class PageListBase {
      public:
        virtual ~PageListBase() = default;
        virtual void AddPage(CachedPage* page) = 0;
        virtual void RemovePage(CachedPage* page) = 0;
        virtual void AccessPage(CachedPage* page) = 0;
        virtual CachedPage* PageToFlush() = 0;
    };
    class LRUPageList : public PageListBase {
      public:
        void AddPage(CachedPage* page) override;
        void RemovePage(CachedPage* page) override;
        void AccessPage(CachedPage* page) override;
        CachedPage* PageToFlush() override { return oldest; }
        uint32_t count = 0;
        uint32_t share = 0;
        CachedPage* oldest = nullptr;
        CachedPage* newest = nullptr;
    };
    class SpoolerPageList : public LRUPageList {
      public:
        CachedPage* PageToFlush() override { return newest; }
    };

  private:
    CachedPage* find(uint32_t number) const;
    void hash(CachedPage* page);
    void unhash(CachedPage* page);
    void toFreeChain(CachedPage* page);
    CachedPage* fromFreeChain();
    CachedPage* freePage();  // from the chain, else evicted from a list; null when none
    LRUPageList& listOf(const CachedPage* page) { return *lists_[(page->flags >> 2) & 3]; }
    static unsigned listFor(a_tc_page_type type) { return type == TC_PAGE_5 ? 1 : type == TC_PAGE_6 ? 2 : 0; }
    void grow(uint32_t target);
    void shrink(uint32_t target);
    void evaluate(bool forced);

    uint32_t ready_ = 0;
    uint32_t verbose_ = 0;
    uint32_t max_ = 0, min_ = 0, initial_ = 0;
    uint32_t in_use_ = 0;
    uint32_t may_grow_ = 1;
    int64_t last_eval_us_ = 0;
    uint32_t size_ = 0;
    uint32_t interval_ = 2;
    uint32_t group_size_ = 16384;
    uint32_t bucket_count_ = 0;
    CachedPage** buckets_ = nullptr;
    CachedPageGroup* groups_ = nullptr;
    CachedPage* free_chain_ = nullptr;
    LRUPageList list0_;
    SpoolerPageList list1_;
    LRUPageList list2_;
    LRUPageList* lists_[3] = {&list0_, &list1_, &list2_};
};
