/*
 * Keeps temporary file pages in memory in front of physicalRead and physicalWrite, through two
 * separate caches built on VDataCacheUtil. A write normally only copies the page in and marks it
 * dirty; its file sees it when the page is evicted, when a group of pages is given up, or at once
 * when no room can be found. A cached page sits on one hash chain, by number, and on one list
 * ordered by age, while a free page sits on neither, so both links must change together. The
 * growing cache also reconsiders its size at the start of its page calls, before it looks a page
 * up.
 */
#include "dbtools/log/vcache.h"

#include <cstring>
#include <initializer_list>

#include "dbtools/log/venv.h"
#include "utils/os/sysinfo.h"
#include "utils/time/ut_clock.h"
#include "utils/ut_alloc.h"

// ---- Standard cache ---------------------------------------------------------------------------

VDataStdCache::VDataStdCache(VEnvironment* env, unsigned int bytes, const char* temp_prefix)
    : VDataCacheUtil(env, temp_prefix) {
    // Set before the early returns, so that a cache that never becomes ready still has empty
    // lists. Attributes 3 lets the type both hold pages and give them up.
    for (TypeRecord& t : types_) t = TypeRecord{0, 0, kNoSlot, kNoSlot, 3};
    // The subtraction below is unsigned and would wrap for a smaller size.
    if (bytes <= 140) return;
    // 524288 bytes give 524148 / 4128 = 126 slots; the remainder is unused.
    slots_ = (bytes - 140) / (V_PAGE_SIZE + 32);
    if (slots_ == 0) return;
    data_ = static_cast<unsigned char*>(ut_malloc(uint64_t(slots_) * V_PAGE_SIZE));
    slot_ = static_cast<Slot*>(ut_malloc(uint64_t(slots_) * sizeof(Slot)));
    buckets_ = static_cast<uint32_t*>(ut_malloc(uint64_t(slots_) * 2 * sizeof(uint32_t)));
    // ready_ stays 0 here, and then lookups miss and dirty pages go straight to their file. The
    // destructor frees whatever was obtained.
    if (data_ == nullptr || slot_ == nullptr || buckets_ == nullptr) return;
    // The pages are taken in order as the cache fills, not chained now: a scan then touches only
    // the memory it uses.
    for (uint32_t i = 0; i < slots_; ++i) slot_[i] = Slot{kNoSlot, kNoSlot, 0, kNoSlot, 0, 0};
    free_head_ = kNoSlot;
    unused_ = 0;
    for (uint32_t i = 0; i < 2 * slots_; ++i) buckets_[i] = kNoSlot;
    uint32_t given = 0;
    for (unsigned t = 0; t < 6; ++t) {
        // The composition is in percent and each quota rounds down.
        types_[t].quota = composition_[t] * slots_ / 100;
        given += types_[t].quota;
    }
    // The last type takes what rounding left: with 126 slots the others get 25, 37, 12, 25, 25 and
    // 0, together 124, so 2 remain. The test keeps the unsigned difference from wrapping if the
    // percentages exceed 100.
    types_[6].quota = slots_ > given ? slots_ - given : 0;
    ready_ = 1;
}

VDataStdCache::~VDataStdCache() {
    ut_free(data_);
    ut_free(slot_);
    ut_free(buckets_);
}

uint32_t VDataStdCache::find(uint32_t number) const {
    // Also protects the modulo and the bucket array, as slots_ may be 0 and buckets_ null in a
    // cache that is not ready.
    if (!ready_) return kNoSlot;
    for (uint32_t s = buckets_[number % (2 * slots_)]; s != kNoSlot; s = slot_[s].hash_next)
        if (slot_[s].page == number) return s;
    return kNoSlot;
}

// Finds the chain through the slot's page number, so it must run before that number is
// overwritten. Walking by the address of each link lets the head and the middle of a chain be
// handled alike.
void VDataStdCache::unhash(uint32_t s) {
    uint32_t* link = &bucket(slot_[s].page);
    while (*link != kNoSlot && *link != s) link = &slot_[*link].hash_next;
    if (*link == s) *link = slot_[s].hash_next;
    slot_[s].hash_next = kNoSlot;
}

// The slot's own type selects the list whose ends and count change, so it must run before the type
// is set anew.
void VDataStdCache::unlink(uint32_t s) {
    TypeRecord& t = types_[slot_[s].type];
    Slot& x = slot_[s];
    if (x.older != kNoSlot)
        slot_[x.older].newer = x.newer;
    else
        t.oldest = x.newer;
    if (x.newer != kNoSlot)
        slot_[x.newer].older = x.older;
    else
        t.newest = x.older;
    x.older = x.newer = kNoSlot;
    --t.count;
}

// Drops the content even when it is dirty; evict writes it first for callers that still need it.
void VDataStdCache::release(uint32_t s) {
    unhash(s);
    unlink(s);
    // The free chain has no storage of its own: a free slot's first four data bytes hold the index
    // of the next free one, which takeSlot reads back.
    memcpy(bytes(s), &free_head_, sizeof free_head_);
    slot_[s].flags = 0;
    free_head_ = s;
}

bool VDataStdCache::evict(uint32_t s) {
    // When the write fails the slot stays hashed, listed and dirty, so the only copy of the page
    // is not lost.
    if ((slot_[s].flags & 1) && !physicalWrite(bytes(s), slot_[s].page)) return false;
    release(s);
    return true;
}

// Compares how far each type is above its quota, in signed arithmetic, so that a type below it
// counts as negative: 10 pages against a quota of 2 give 8, and 1 page against 3 gives -2. On a
// tie the lower type number is kept.
unsigned VDataStdCache::chooseVictim() const {
    unsigned chosen = 0;
    int64_t best = (types_[0].attributes & 1) ? int64_t(types_[0].count) - types_[0].quota : 0;
    for (unsigned t = 1; t < 7; ++t) {
        if (!(types_[t].attributes & 1)) continue;
        int64_t excess = int64_t(types_[t].count) - types_[t].quota;
        if (excess > best) {
            best = excess;
            chosen = t;
        }
    }
    return chosen;
}

uint32_t VDataStdCache::oldestUnpinned(unsigned type) const {
    // A pinned page moved to the newest end when it was pinned: the walk is short.
    for (uint32_t s = types_[type].oldest; s != kNoSlot; s = slot_[s].newer)
        if (!(slot_[s].flags & 2)) return s;
    return kNoSlot;
}

// Prefers a slot given back earlier, then one never used, and evicts only when both are gone. The
// slot returned is on no list and no hash chain: the caller must link it or put it back on the
// free chain.
uint32_t VDataStdCache::takeSlot() {
    if (free_head_ == kNoSlot && unused_ < slots_) return unused_++;
    if (free_head_ == kNoSlot) {
        uint32_t victim = oldestUnpinned(chooseVictim());
        // The chosen type may have only pinned pages, or none, so the other types that may give up
        // pages are tried in turn.
        for (unsigned t = 0; victim == kNoSlot && t < 7; ++t)
            if (types_[t].attributes & 1) victim = oldestUnpinned(t);
        // A successful evict leaves the victim at free_head_, where the lines below pick it up.
        if (victim == kNoSlot || !evict(victim)) return kNoSlot;
    }
    uint32_t s = free_head_;
    memcpy(&free_head_, bytes(s), sizeof free_head_);
    return s;
}

// Expects a slot that is on no list. It records the type as well, which unlink later relies on.
void VDataStdCache::linkNewest(uint32_t s, unsigned type) {
    TypeRecord& t = types_[type];
    slot_[s].older = t.newest;
    slot_[s].newer = kNoSlot;
    slot_[s].type = type;
    if (t.newest != kNoSlot)
        slot_[t.newest].newer = s;
    else
        t.oldest = s;
    t.newest = s;
    ++t.count;
}

int VDataStdCache::WritePage(const void* page, uint32_t number, a_tc_page_type type, uint32_t dirty) {
    // A clean page needs no write, as its file already has the same content.
    if (!ready_) return dirty ? physicalWrite(page, number) : 1;
    uint32_t old = find(number);
    if (old != kNoSlot && (slot_[old].flags & 2)) {
        // Held for its file: the new content goes where the file sees it.
        memcpy(bytes(old), page, V_PAGE_SIZE);
        // A clean write leaves an earlier dirty mark in place, since the holder's changes may
        // still be owed to the file.
        if (dirty) slot_[old].flags |= 1;
        return 1;
    }
    if (old != kNoSlot) release(old);  // the new content replaces it
    if (type < 7 && (types_[type].attributes & 2)) {
        // If an old copy was just released, its slot heads the free chain and is reused here
        // without evicting anything.
        uint32_t s = takeSlot();
        if (s != kNoSlot) {
            memcpy(bytes(s), page, V_PAGE_SIZE);
            // The bucket head is read only after takeSlot, because an eviction there may have
            // changed that same chain. The old head becomes this slot's hash_next.
            slot_[s] = Slot{kNoSlot, kNoSlot, number, bucket(number), type, uint8_t(dirty ? 1 : 0)};
            bucket(number) = s;
            linkNewest(s, type);
            return 1;
        }
    }
    // Reached when the type may not hold pages, when every candidate is pinned, or when the victim
    // could not be written. The page then bypasses the cache.
    return dirty ? physicalWrite(page, number) : 1;
}

// A hit does not move the page in its list, so age here counts from when the page was last stored
// or pinned, not from when it was last read.
int VDataStdCache::ReadPage(void* page, uint32_t number, a_tc_page_type type) {
    uint32_t s = find(number);
    if (s != kNoSlot) {
        memcpy(page, bytes(s), V_PAGE_SIZE);
        return 1;
    }
    if (!physicalRead(page, number)) return 0;
    // Offered as clean, for which WritePage returns 1 on every path; the caller has its data
    // whether or not the page was kept.
    WritePage(page, number, type, 0);
    return 1;
}

// Hands out a pointer into the cache's own memory, which stays valid until UnpinPage because
// eviction skips pinned slots. A null result with *failed at 0 is a refusal, and with 1 a failed
// read.
unsigned char* VDataStdCache::PinPage(uint32_t number, a_tc_page_type type, bool fresh, int* failed) {
    *failed = 0;
    if (!ready_ || type >= 7) return nullptr;
    uint32_t s = find(number);
    if (s != kNoSlot) {
        if (slot_[s].flags & 2) return nullptr;  // held already: the caller copies
        // Moves the page to the newest end of the requested type's list, which may differ from the
        // one it was on; oldestUnpinned counts on this position.
        unlink(s);
        linkNewest(s, type);
        slot_[s].flags |= 2;
        return bytes(s);
    }
    if (!(types_[type].attributes & 2)) return nullptr;
    s = takeSlot();
    if (s == kNoSlot) return nullptr;
    // A fresh page is not read, so its bytes are whatever the slot held before and the caller must
    // fill them.
    if (!fresh && !physicalRead(bytes(s), number)) {
        // The slot is not yet hashed or listed, so release would be wrong here; it only goes back
        // on the free chain.
        memcpy(bytes(s), &free_head_, sizeof free_head_);
        free_head_ = s;
        *failed = 1;
        return nullptr;
    }
    slot_[s] = Slot{kNoSlot, kNoSlot, number, bucket(number), type, 2};
    bucket(number) = s;
    linkNewest(s, type);
    return bytes(s);
}

void VDataStdCache::UnpinPage(uint32_t number, uint32_t dirty) {
    uint32_t s = find(number);
    if (s == kNoSlot) return;
    // Dirty can be added here but not removed: a page already dirty stays so when let go with 0.
    // Nothing is written until the page is evicted.
    slot_[s].flags = uint8_t((slot_[s].flags & ~2) | (dirty ? 1 : 0));
}

// The attributes are a mask, so both bits can change in one call. Pages already cached stay where
// they are when a type loses the right to hold them.
void VDataStdCache::SetTypeAttribute(a_tc_page_type type, uint8_t attributes, uint32_t on) {
    for (unsigned t = 0; t < 7; ++t) {
        if (type != 0xffffffffu && type != t) continue;
        if (on)
            types_[t].attributes |= attributes;
        else
            types_[t].attributes &= uint8_t(~attributes);
    }
}

// ---- Growing cache: limits ----------------------------------------------------------------------

namespace {
constexpr uint32_t kLowest = 4096;
constexpr uint32_t kHighest = 1610612736;  // 0x60000000
constexpr uint64_t kSlack = 5242880;       // what the machine keeps beside the cache

// Takes 64 bits so that large values are capped before they are narrowed: 60 percent of 8 GiB does
// not fit in 32 bits and becomes kHighest.
uint32_t clamp_limit(uint64_t v) {
    return v < kLowest ? kLowest : v > kHighest ? kHighest : uint32_t(v);
}

struct Limit {
    uint32_t bytes;
    // The numbers are a ranking by how exactly the limit was given; ComputeLimits compares them to
    // decide which of two conflicting limits moves.
    unsigned kind;  // 0 default, 1 percentage, 2 bytes
    bool set;
};

Limit resolve(VEnvironment* env, uint64_t physical, VCacheLimit given, uint64_t fallback, unsigned low_msg,
              unsigned high_msg) {
    if (!given.set) return Limit{clamp_limit(fallback), 0, false};
    // Dividing first loses at most 99 bytes of the physical size: 1000 MiB at 20 percent gives 200
    // MiB. Defaults and percentages are capped silently; only sizes in bytes are reported.
    if (given.percent) return Limit{clamp_limit(physical / 100 * given.bytes), 1, true};
    uint32_t bytes = given.bytes;
    if (bytes < kLowest) {
        bytes = kLowest;
        VMessage(env, env->limit_cb, low_msg, kLowest);
    } else if (bytes > kHighest) {
        bytes = kHighest;
        VMessage(env, env->limit_cb, high_msg, kHighest);
    }
    return Limit{bytes, 2, true};
}
}  // namespace

// Settles minimum against initial size first, then initial size against maximum, and leaves
// minimum <= initial <= maximum. The constructor's unsigned max_ - min_ depends on that order.
void VDataDynCache::ComputeLimits(VEnvironment* env, uint64_t physical, VCacheLimit min, VCacheLimit initial,
                                  VCacheLimit max, uint32_t* min_out, uint32_t* initial_out,
                                  uint32_t* max_out) {
    Limit lo = resolve(env, physical, min, 1048576, 18416, 18433);
    Limit in = resolve(env, physical, initial, 1048576, 18417, 18434);
    Limit hi =
        resolve(env, physical, max, physical ? physical / 100 * 60 : uint64_t(lo.bytes) * 2, 18435, 18432);
    bool raised = false;
    if (lo.bytes > in.bytes) {
        // On equal rank the minimum gives way: 2 MiB against an initial 1 MiB, both in bytes,
        // becomes 1 MiB.
        if (lo.kind <= in.kind) {
            lo.bytes = in.bytes;
            if (lo.set) VMessage(env, env->limit_cb, 18418);
        } else {
            in.bytes = lo.bytes;
            if (in.set) VMessage(env, env->limit_cb, 18419);
            raised = true;
        }
    }
    if (in.bytes > hi.bytes) {
        // On equal rank the maximum gives way instead: an initial 300 MiB against a maximum of 200
        // MiB, both in bytes, raises the maximum to 300 MiB.
        if (in.kind < hi.kind) {
            in.bytes = hi.bytes;
            if (raised)
                VMessage(env, env->limit_cb, 18456);
            else if (in.set)
                VMessage(env, env->limit_cb, 18420);
            if (lo.bytes > hi.bytes) lo.bytes = hi.bytes;
        } else {
            hi.bytes = in.bytes;
            if (raised)
                VMessage(env, env->limit_cb, 18457);
            else if (hi.set)
                VMessage(env, env->limit_cb, 18421);
        }
    }
    *min_out = lo.bytes;
    *initial_out = in.bytes;
    *max_out = hi.bytes;
}

uint32_t VDataDynCache::RoundTarget(uint64_t wanted, uint32_t min, uint32_t max, uint32_t group,
                                    uint32_t current) {
    uint64_t target = wanted > max ? max : wanted;
    if (target < min) target = min;
    // A target equal to the current size is returned as it is, even if it is no multiple of the
    // group.
    if (target != current) {
        uint64_t rest = target % group;
        target -= rest;
        // Rounds to the nearest group, an exact half going down. With groups of 16384, 60000
        // leaves a rest of 10848 and becomes 65536, while 100000 leaves 1696 and becomes 98304.
        if (rest > group / 2) target += group;
    }
    return target > 0xffffffffu ? 0xffffffffu - (0xffffffffu % group) : uint32_t(target);
}

// ---- Growing cache: lists ---------------------------------------------------------------------

void VDataDynCache::LRUPageList::AddPage(CachedPage* page) {
    page->older = newest;
    page->newer = nullptr;
    if (newest)
        newest->newer = page;
    else
        oldest = page;
    newest = page;
    ++count;
}

// The page must be on this very list: a page without neighbours is taken to be at its ends, and
// they are overwritten.
void VDataDynCache::LRUPageList::RemovePage(CachedPage* page) {
    if (page->older)
        page->older->newer = page->newer;
    else
        oldest = page->newer;
    if (page->newer)
        page->newer->older = page->older;
    else
        newest = page->older;
    page->older = page->newer = nullptr;
    --count;
}

// Makes the page the newest. In an LRUPageList it then leaves last, but in a SpoolerPageList,
// which flushes from the newest end, it is next to leave.
void VDataDynCache::LRUPageList::AccessPage(CachedPage* page) {
    RemovePage(page);
    AddPage(page);
}

// ---- Growing cache ------------------------------------------------------------------------------

VDataDynCache::VDataDynCache(VEnvironment* env, uint32_t min_bytes, uint32_t min_set, uint32_t min_percent,
                             uint32_t initial_bytes, uint32_t initial_set, uint32_t initial_percent,
                             uint32_t max_bytes, uint32_t max_set, uint32_t max_percent,
                             const char* temp_prefix, uint32_t verbose)
    : VDataCacheUtil(env, temp_prefix), verbose_(verbose) {
    uint64_t physical = OS_TotalPhysicalMemory();
    ComputeLimits(env, physical, {min_bytes, min_set, min_percent},
                  {initial_bytes, initial_set, initial_percent}, {max_bytes, max_set, max_percent}, &min_,
                  &initial_, &max_);
    // A span below 1.5 MiB uses groups of 4 pages, a wider one groups of 16.
    group_size_ = max_ - min_ < 0x180000 ? 16384 : 65536;
    uint64_t available = OS_AvailablePhysicalMemory();
    uint64_t by_memory = (available < kHighest ? available : kHighest) / 8192;
    uint64_t by_size = uint64_t(initial_) * 3 / 4096;
    // The larger of one bucket per 8192 bytes of available memory, capped at kHighest, and three
    // per 4096 bytes of initial size. The count is fixed from here on, although the cache may
    // grow.
    bucket_count_ = uint32_t(by_size > by_memory ? by_size : by_memory);
    if (bucket_count_ == 0) bucket_count_ = 1;
    buckets_ = static_cast<CachedPage**>(ut_calloc(uint64_t(bucket_count_) * sizeof(CachedPage*)));
    if (buckets_ == nullptr) {
        // A bucket count of 0 is what makes find, ReadPage and WritePage go around the cache
        // instead of using the missing array.
        bucket_count_ = 0;
        VFatal(env, 4);
        return;
    }
    // Passes the base class's composition through this class's override, which sets the shares of
    // the three lists.
    SetDesiredCacheComposition(composition_[0], composition_[1], composition_[2], composition_[3],
                               composition_[4], composition_[5], composition_[6]);
    grow(initial_);
    last_eval_us_ = ut_time_of_day_us();
    ready_ = 1;
    if (verbose_) {
        VMessage(env, env->info_cb, 18429, (unsigned long long)physical);
        VMessage(env, env->info_cb, 18423, initial_);
        VMessage(env, env->info_cb, 18454, min_);
        VMessage(env, env->info_cb, 18455, max_);
        VMessage(env, env->info_cb, 18425, group_size_);
        VMessage(env, env->info_cb, 18424, bucket_count_);
    }
}

VDataDynCache::~VDataDynCache() {
    // Each group is one allocation that includes its pages, so the lists and chains need no
    // unlinking.
    while (groups_) {
        CachedPageGroup* next = groups_->next;
        ut_free(groups_);
        groups_ = next;
    }
    ut_free(buckets_);
}

void VDataDynCache::SetDesiredCacheComposition(uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4,
                                               uint8_t p5, uint8_t p6) {
    VDataCacheUtil::SetDesiredCacheComposition(p0, p1, p2, p3, p4, p5, p6);
    // Types 0 to 4 live on one list, as listFor maps them, so their percentages add up.
    list0_.share = uint32_t(p0) + p1 + p2 + p3 + p4;
    list1_.share = p5;
    list2_.share = p6;
}

VDataDynCache::CachedPage* VDataDynCache::find(uint32_t number) const {
    if (bucket_count_ == 0) return nullptr;
    for (CachedPage* p = buckets_[number % bucket_count_]; p; p = p->hash_next)
        if (p->number == number) return p;
    return nullptr;
}

// Does not look for a duplicate: callers hash a number only after find has missed it.
void VDataDynCache::hash(CachedPage* page) {
    CachedPage*& head = buckets_[page->number % bucket_count_];
    page->hash_next = head;
    head = page;
}

void VDataDynCache::unhash(CachedPage* page) {
    CachedPage** link = &buckets_[page->number % bucket_count_];
    while (*link && *link != page) link = &(*link)->hash_next;
    if (*link) *link = page->hash_next;
    page->hash_next = nullptr;
}

// The page must already be off its list and hash chain, as its links and flags are overwritten.
// The chain is linked both ways so that shrink can take a page out of its middle.
void VDataDynCache::toFreeChain(CachedPage* page) {
    page->flags = 2;
    page->older = nullptr;
    page->newer = free_chain_;
    if (free_chain_) free_chain_->older = page;
    free_chain_ = page;
    ++page->group->free;
}

VDataDynCache::CachedPage* VDataDynCache::fromFreeChain() {
    CachedPage* page = free_chain_;
    if (page == nullptr) return nullptr;
    free_chain_ = page->newer;
    if (free_chain_) free_chain_->older = nullptr;
    page->older = page->newer = nullptr;
    page->flags = 0;
    --page->group->free;
    return page;
}

VDataDynCache::CachedPage* VDataDynCache::freePage() {
    if (CachedPage* page = fromFreeChain()) return page;
    uint32_t pages = size_ / V_PAGE_SIZE;
    LRUPageList* chosen = nullptr;
    if (list0_.count > 0) {
        chosen = &list0_;
        int64_t quota = int64_t(list0_.share) * pages / 100;
        // An excess below zero counts as zero, and another list must exceed it strictly, so the
        // list chosen is not empty. With 256 pages and a share of 80, the quota is 204; 210 pages
        // are 6 too many.
        int64_t best = list0_.count > quota ? list0_.count - quota : 0;
        for (LRUPageList* l : {static_cast<LRUPageList*>(&list1_), &list2_}) {
            int64_t excess = int64_t(l->count) - int64_t(l->share) * pages / 100;
            if (excess > best) {
                best = excess;
                chosen = l;
            }
        }
    } else if (list1_.count > 0) {
        chosen = &list1_;
    } else if (list2_.count > 0) {
        chosen = &list2_;
    }
    if (chosen == nullptr) return nullptr;
    CachedPage* page = chosen->PageToFlush();
    // On failure the page stays cached and dirty, and the caller turns to the file directly.
    if ((page->flags & 1) && !physicalWrite(page->data, page->number)) return nullptr;
    unhash(page);
    chosen->RemovePage(page);
    // The group's free count stays as it is: the page passes straight to the caller without
    // entering the free chain.
    page->flags = 0;
    return page;
}

void VDataDynCache::grow(uint32_t target) {
    uint32_t per_group = group_size_ / V_PAGE_SIZE;
    // Adds whole groups, so the size can end up less than one group above the target. The 64-bit
    // sum keeps size_ from wrapping.
    while (size_ < target && uint64_t(size_) + group_size_ <= 0xffffffffu) {
        uint64_t bytes = sizeof(CachedPageGroup) + uint64_t(per_group) * sizeof(CachedPage);
        auto* group = static_cast<CachedPageGroup*>(ut_malloc(bytes));
        if (group == nullptr) break;
        group->pages = per_group;
        group->free = 0;
        // The page array follows the header in the same allocation.
        group->page = reinterpret_cast<CachedPage*>(group + 1);
        group->next = nullptr;
        // Appended, so that the earliest group wins among equals when shrinking.
        CachedPageGroup** tail = &groups_;
        while (*tail) tail = &(*tail)->next;
        *tail = group;
        for (uint32_t i = 0; i < per_group; ++i) {
            // Set before toFreeChain, which counts the page in its group's free field.
            group->page[i].group = group;
            group->page[i].hash_next = nullptr;
            toFreeChain(&group->page[i]);
        }
        size_ += group_size_;
    }
}

// Gives up the group with the most free pages, whatever the age of the cached pages in it.
void VDataDynCache::shrink(uint32_t target) {
    while (size_ > target && groups_) {
        CachedPageGroup** best = &groups_;
        for (CachedPageGroup** g = &groups_; *g; g = &(*g)->next)
            if ((*g)->free > (*best)->free) best = g;
        CachedPageGroup* group = *best;
        // Every dirty page is written before any page is detached, so a failed write leaves the
        // group whole and in use. Pages already written are marked clean and need no second write.
        for (uint32_t i = 0; i < group->pages; ++i) {
            CachedPage* page = &group->page[i];
            if (page->flags & 2) continue;
            if ((page->flags & 1) && !physicalWrite(page->data, page->number)) return;
            page->flags &= uint8_t(~1);
        }
        // No list, hash chain or free chain may still point into the group when it is freed.
        for (uint32_t i = 0; i < group->pages; ++i) {
            CachedPage* page = &group->page[i];
            if (page->flags & 2) {
                if (page->older)
                    page->older->newer = page->newer;
                else
                    free_chain_ = page->newer;
                if (page->newer) page->newer->older = page->older;
            } else {
                unhash(page);
                listOf(page).RemovePage(page);
            }
        }
        *best = group->next;
        ut_free(group);
        size_ -= group_size_;
    }
}

void VDataDynCache::evaluate(bool forced) {
    if (!ready_) return;
    int64_t now = ut_time_of_day_us();
    if (!forced) {
        // More than 200 pages beyond the cache's own capacity skips the wait: a 1 MiB cache holds
        // 256 pages, so 457 in use are enough. Once may_grow_ is 0 only the interval counts.
        bool crowded = may_grow_ && in_use_ > size_ / V_PAGE_SIZE + 200;
        if (!crowded && now - last_eval_us_ < int64_t(interval_) * 1000000) return;
    }
    uint64_t available = OS_AvailablePhysicalMemory();
    uint64_t working = OS_WorkingSetSize();
    if (verbose_) {
        VMessage(env_, env_->info_cb, 18430);
        VMessage(env_, env_->info_cb, 18451, in_use_);
        VMessage(env_, env_->info_cb, 18452, (unsigned long long)available);
        VMessage(env_, env_->info_cb, 18453, (unsigned long long)working);
    }
    uint64_t wanted = (uint64_t(in_use_) + 200) * V_PAGE_SIZE;
    // The working set is added because the process already holds that memory. With 6 MiB available
    // and none held, 1 MiB is left after the slack.
    uint64_t room = available + working > kSlack ? available + working - kSlack : 0;
    if (room <= wanted) {
        wanted = room;
        may_grow_ = 0;
    } else if (wanted > max_) {
        may_grow_ = 0;
        // The cache cannot grow past its maximum, so it looks again only every 16 seconds until a
        // shrink sets the interval back to 2.
        interval_ = 16;
    } else {
        may_grow_ = 1;
    }
    uint32_t target = RoundTarget(wanted, min_, max_, group_size_, size_);
    // Growing takes a difference of more than 20 pages and shrinking more than 40, so that small
    // changes in use do not move memory back and forth.
    if (target > size_ && target - size_ > 81920) {
        if (verbose_) VMessage(env_, env_->info_cb, 18426, target, target / V_PAGE_SIZE);
        grow(target);
        if (verbose_) VMessage(env_, env_->info_cb, 18428, size_, size_ / V_PAGE_SIZE);
    } else if (target < size_ && size_ - target > 163840) {
        interval_ = 2;
        if (verbose_) VMessage(env_, env_->info_cb, 18427, target, target / V_PAGE_SIZE);
        shrink(target);
        if (verbose_) VMessage(env_, env_->info_cb, 18428, size_, size_ / V_PAGE_SIZE);
    }
    last_eval_us_ = now;
}

uint32_t VDataDynCache::NewPage() {
    evaluate(false);
    uint32_t page = VDataCacheUtil::NewPage();
    // Page 0 stands for failure and is not counted.
    if (page != 0) ++in_use_;
    return page;
}

int VDataDynCache::FreePage(uint32_t number) {
    evaluate(false);
    if (in_use_ > 0) --in_use_;
    // The cached content is dropped unwritten, even when dirty, because the page itself is being
    // given up.
    if (CachedPage* page = find(number)) {
        unhash(page);
        listOf(page).RemovePage(page);
        toFreeChain(page);
    }
    return VDataCacheUtil::FreePage(number);
}

int VDataDynCache::WritePage(const void* data, uint32_t number, a_tc_page_type type, uint32_t dirty) {
    // Must come before find: a shrink can free the group in which a page found earlier lies.
    evaluate(false);
    CachedPage* page = find(number);
    bool fresh = page == nullptr;
    if (fresh && bucket_count_ > 0) page = freePage();
    if (page == nullptr) return dirty ? physicalWrite(data, number) : 1;
    if (fresh) {
        page->number = number;
        page->flags = uint8_t(listFor(type) << 2);
        hash(page);
    } else if (((page->flags >> 2) & 3) != listFor(type)) {
        // Another type now: the page moves to that type's list.
        listOf(page).RemovePage(page);
        page->flags = uint8_t((page->flags & ~0x0c) | (listFor(type) << 2));
        // From here fresh means only that the page is on no list, so it is added below rather than
        // moved.
        fresh = true;
    }
    page->flags = uint8_t((page->flags & ~1) | (dirty ? 1 : 0));
    memcpy(page->data, data, V_PAGE_SIZE);
    if (fresh)
        listOf(page).AddPage(page);
    else
        listOf(page).AccessPage(page);
    return 1;
}

int VDataDynCache::ReadPage(void* data, uint32_t number, a_tc_page_type type) {
    evaluate(false);
    if (CachedPage* page = find(number)) {
        memcpy(data, page->data, V_PAGE_SIZE);
        listOf(page).AccessPage(page);
        return 1;
    }
    CachedPage* page = bucket_count_ > 0 ? freePage() : nullptr;
    if (page == nullptr) return physicalRead(data, number);
    // The page is not hashed or listed until the read succeeds, so a failure only has to return it
    // to the free chain. The caller's buffer is zeroed in that case.
    if (!physicalRead(page->data, number)) {
        toFreeChain(page);
        memset(data, 0, V_PAGE_SIZE);
        return 0;
    }
    page->number = number;
    page->flags = uint8_t(listFor(type) << 2);
    hash(page);
    memcpy(data, page->data, V_PAGE_SIZE);
    listOf(page).AddPage(page);
    return 1;
}
