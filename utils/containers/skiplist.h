// Ordered dictionary: a probabilistic skip list of at most 30 levels over caller-owned
// entries, ordered by the entries' own comparison with a key. Nodes are carved from chunks
// that grow by half each time and are recycled per level, so steady-state inserts and removes
// make no heap call. A SkipListFinger is a cursor that remembers the predecessor at every
// level. A list and its fingers belong to one thread; a finger is valid until the list is
// changed through anything else.
#pragma once
#include <cstdint>

#include "utils/ut_alloc.h"

// Keys are opaque to the list: an entry hands one out (getKey), gets it back (freeKey), and
// compares itself with any key.
class SkipListEntry {
  public:
    virtual ~SkipListEntry() = default;
    virtual void** getKey() = 0;
    virtual void freeKey(void** key) = 0;
    // 1 when this entry's key equals key, 2 when this entry orders before it, anything else
    // when it orders after.
    virtual int compare(void** key) = 0;
};

constexpr int kSkipListMaxLevel = 30;

// A node of level L has the entry and forward[0..L-1] only (8 + 8 * L bytes); the head alone
// has all of them. forward[k] is the next node at level k + 1.
struct SkipListNode {
    SkipListEntry* entry;
    SkipListNode* forward[kSkipListMaxLevel];
};

typedef void* (*a_skiplist_alloc_fn)(uint64_t size);
typedef void (*a_skiplist_release_fn)(void* block);

class SkipListNodePool {
  public:
    // Adds the first chunk; without it the pool is in error and hands out no node.
    SkipListNodePool(a_skiplist_alloc_fn allocate, a_skiplist_release_fn release, uint64_t max_chunk_size);
    ~SkipListNodePool();
    SkipListNodePool(const SkipListNodePool&) = delete;
    SkipListNodePool& operator=(const SkipListNodePool&) = delete;

    bool error() const { return chunks_ == nullptr; }
    // Null when in error or when no chunk can be added.
    SkipListNode* allocNode(int level);
    void freeNode(SkipListNode* node, int level);
    // 1000 bytes first, then 1.5 times the newest chunk, never above the maximum. A failure
    // leaves the pool as it was.
    bool addMemChunk();
    void freeFrontMemChunk();
    void clearFreeNodeChains();
    // 1 with probability 3/4, else 2 and one more for each further draw of 1/2, at most 30.
    // The generator is the pool's own: the process's rand() is left alone.
    int generateRandomLevel();

  private:
    struct Chunk {  // 24 bytes, from the allocate function like the memory it describes
        Chunk* next;
        unsigned char* memory;
        uint32_t size;
        uint32_t used;
    };
    uint32_t draw();

    Chunk* chunks_ = nullptr;                     // newest first
    SkipListNode* free_[kSkipListMaxLevel] = {};  // per level, linked through forward[0]
    uint64_t max_chunk_size_;
    a_skiplist_alloc_fn allocate_;
    a_skiplist_release_fn release_;
    uint64_t random_;
};

class SkipList : public SkipListNodePool {
  public:
    explicit SkipList(a_skiplist_alloc_fn allocate = ut_malloc, a_skiplist_release_fn release = ut_free,
                      uint64_t max_chunk_size = 0xFFFFFFFFu);
    // Releases the nodes; the entries are the caller's.
    ~SkipList() = default;

    bool isEmpty() const { return head_.forward[0] == nullptr; }
    // Inserts before any equal entries. False when no node could be had: the entry is not in
    // the list then.
    bool add(SkipListEntry* entry);
    // The first entry equal to key (the last one added), unlinked; null when there is none.
    SkipListEntry* remove(void** key);
    SkipListEntry* get(void** key);
    // Unlinks and deletes every entry, from the front.
    void deleteEntries();

  private:
    friend class SkipListFinger;
    SkipListNode head_ = {};
};

class SkipListFinger {
  public:
    explicit SkipListFinger(SkipList* list);
    SkipListFinger(SkipList* list, void** key);

    // Every predecessor becomes the head; returns the first entry (null when empty).
    SkipListEntry* moveToFront();
    // Moves to the first entry that does not order before key and returns it (null at the
    // end). Starts from the current position when that lies before key, else from the front.
    SkipListEntry* moveTo(void** key);
    SkipListNode* getNode() const;
    SkipListEntry* getEntry() const;
    // The level of the node at the cursor; 0 at the end.
    int getNodeHeightOfTarget() const;
    // Steps over the node at the cursor and returns its entry (null at the end).
    SkipListEntry* moveForward();
    // Links entry in at the cursor, which then stands at it. False when no node could be had.
    bool insert(SkipListEntry* entry);
    // Unlinks the node at the cursor and returns its entry (null at the end).
    SkipListEntry* remove();

  private:
    SkipList* list_;
    SkipListNode* pred_[kSkipListMaxLevel];  // pred_[k]: last node before the cursor at level k + 1
};
