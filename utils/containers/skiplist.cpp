/*
 * Keeps entries in key order in a skip list whose nodes come from a chunk pool. The list's add,
 * get and remove each build a finger for the key, which records the last node before that position
 * on each level, and then act there. Insertion draws a random level and takes a node of that size.
 * Removal works the level out again from the finger, since nodes do not store it, and puts the
 * node on the free chain of that level.
 */
#include "utils/containers/skiplist.h"

#include <cstddef>

namespace {

constexpr uint32_t kFirstChunkSize = 1000;
constexpr uint64_t kNodeHeader = sizeof(SkipListEntry*);
constexpr uint64_t kPointer = sizeof(SkipListNode*);
// A chunk must hold the tallest node, whatever maximum the caller gave.
constexpr uint32_t kSmallestChunk = 256;

inline uint64_t node_bytes(int level) {
    return kNodeHeader + kPointer * static_cast<uint64_t>(level);
}

// Rounds down to a multiple of 16 and adds 16, so 1000 gives 992 + 16 = 1008. The sum is 64-bit
// because the largest size would wrap to 0 in 32 bits.
inline uint64_t chunk_capacity(uint32_t size) {
    return (size & ~uint64_t{15}) + 16;
}

inline uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

// The seed comes from the pool's address, so two pools alive together start from different states.
// A refused first chunk shows only through error().
SkipListNodePool::SkipListNodePool(a_skiplist_alloc_fn allocate, a_skiplist_release_fn release,
                                   uint64_t max_chunk_size)
    : max_chunk_size_(max_chunk_size),
      allocate_(allocate),
      release_(release),
      random_(splitmix(reinterpret_cast<uintptr_t>(this))) {
    addMemChunk();
}

SkipListNodePool::~SkipListNodePool() {
    while (chunks_ != nullptr) freeFrontMemChunk();
}

bool SkipListNodePool::addMemChunk() {
    uint64_t size = kFirstChunkSize;
    if (chunks_ != nullptr) size = static_cast<uint64_t>(static_cast<float>(chunks_->size) * 1.5f);
    if (size > max_chunk_size_) size = max_chunk_size_;
    if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
    // The lower limit comes last so that it wins over the caller's maximum: 100 still gives 256.
    if (size < kSmallestChunk) size = kSmallestChunk;

    auto* chunk = static_cast<Chunk*>(allocate_(sizeof(Chunk)));
    if (chunk == nullptr) return false;
    auto* memory = static_cast<unsigned char*>(allocate_(chunk_capacity(static_cast<uint32_t>(size))));
    if (memory == nullptr) {
        release_(chunk);
        return false;
    }
    chunk->next = chunks_;
    chunk->memory = memory;
    chunk->size = static_cast<uint32_t>(size);
    chunk->used = 0;
    chunks_ = chunk;
    return true;
}

void SkipListNodePool::freeFrontMemChunk() {
    Chunk* chunk = chunks_;
    if (chunk == nullptr) return;
    chunks_ = chunk->next;
    release_(chunk->memory);
    release_(chunk);
}

void SkipListNodePool::clearFreeNodeChains() {
    for (auto& head : free_) head = nullptr;
}

SkipListNode* SkipListNodePool::allocNode(int level) {
    if (error() || level < 1 || level > kSkipListMaxLevel) return nullptr;
    if (SkipListNode* node = free_[level - 1]) {
        free_[level - 1] = node->forward[0];
        return node;
    }
    uint64_t bytes = node_bytes(level);
    // Only the front chunk is carved; the unused tail of an older one is left while a newer one
    // stands before it.
    if (chunks_->used + bytes > chunk_capacity(chunks_->size) && !addMemChunk()) return nullptr;
    auto* node = reinterpret_cast<SkipListNode*>(chunks_->memory + chunks_->used);
    chunks_->used += static_cast<uint32_t>(bytes);
    return node;
}

void SkipListNodePool::freeNode(SkipListNode* node, int level) {
    if (node == nullptr || level < 1 || level > kSkipListMaxLevel) return;
    node->entry = nullptr;
    node->forward[0] = free_[level - 1];
    free_[level - 1] = node;
}

// 31 bits, the range the level thresholds are written for.
uint32_t SkipListNodePool::draw() {
    random_ = splitmix(random_);
    return static_cast<uint32_t>(random_ >> 33);
}

int SkipListNodePool::generateRandomLevel() {
    // 2^29 of the 2^31 possible draws go on to level 2; the loop's limit lets 2^30 through.
    if (draw() > 0x1fffffffu) return 1;
    int level = 2;
    while (level < kSkipListMaxLevel && draw() <= 0x3fffffffu) ++level;
    return level;
}

SkipList::SkipList(a_skiplist_alloc_fn allocate, a_skiplist_release_fn release, uint64_t max_chunk_size)
    : SkipListNodePool(allocate, release, max_chunk_size) {}

bool SkipList::add(SkipListEntry* entry) {
    void** key = entry->getKey();
    SkipListFinger finger(this, key);
    bool added = finger.insert(entry);
    // The key goes back whether or not the insertion succeeded.
    entry->freeKey(key);
    return added;
}

SkipListEntry* SkipList::remove(void** key) {
    SkipListFinger finger(this, key);
    SkipListEntry* entry = finger.getEntry();
    // The finger may have stopped at a larger entry: with 3 and 5 stored, key 4 lands on 5.
    if (entry == nullptr || entry->compare(key) != 1) return nullptr;
    return finger.remove();
}

SkipListEntry* SkipList::get(void** key) {
    SkipListFinger finger(this, key);
    SkipListEntry* entry = finger.getEntry();
    if (entry == nullptr || entry->compare(key) != 1) return nullptr;
    return entry;
}

void SkipList::deleteEntries() {
    SkipListFinger finger(this);
    while (SkipListEntry* entry = finger.remove()) delete entry;
}

SkipListFinger::SkipListFinger(SkipList* list) : list_(list) {
    moveToFront();
}

SkipListFinger::SkipListFinger(SkipList* list, void** key) : list_(list) {
    moveToFront();
    moveTo(key);
}

SkipListEntry* SkipListFinger::moveToFront() {
    for (auto& pred : pred_) pred = &list_->head_;
    return getEntry();
}

SkipListEntry* SkipListFinger::moveTo(void** key) {
    // The head has no entry to compare, so it must be ruled out first.
    if (pred_[0] != &list_->head_ && pred_[0]->entry->compare(key) != 2) moveToFront();
    // The top-level predecessor lies furthest back, and each lower level carries on from where the
    // one above stopped.
    SkipListNode* x = pred_[kSkipListMaxLevel - 1];
    for (int k = kSkipListMaxLevel - 1; k >= 0; --k) {
        while (x->forward[k] != nullptr && x->forward[k]->entry->compare(key) == 2) x = x->forward[k];
        pred_[k] = x;
    }
    return getEntry();
}

SkipListNode* SkipListFinger::getNode() const {
    return pred_[0]->forward[0];
}

SkipListEntry* SkipListFinger::getEntry() const {
    SkipListNode* node = getNode();
    return node ? node->entry : nullptr;
}

int SkipListFinger::getNodeHeightOfTarget() const {
    SkipListNode* node = getNode();
    if (node == nullptr) return 0;
    // On the levels the node reaches, the predecessor points to it; above them the pointer leads
    // past it or is null.
    int height = 0;
    while (height < kSkipListMaxLevel && pred_[height]->forward[height] == node) ++height;
    return height;
}

SkipListEntry* SkipListFinger::moveForward() {
    SkipListNode* node = getNode();
    if (node == nullptr) return nullptr;
    int height = getNodeHeightOfTarget();
    // Higher predecessors stay, as the node does not reach their levels and they are still the
    // last ones before the cursor.
    for (int k = 0; k < height; ++k) pred_[k] = node;
    return node->entry;
}

// The entry goes in at the cursor whatever its key, so the caller must have placed the finger
// where the order holds.
bool SkipListFinger::insert(SkipListEntry* entry) {
    int level = list_->generateRandomLevel();
    SkipListNode* node = list_->allocNode(level);
    if (node == nullptr) return false;
    node->entry = entry;
    for (int k = 0; k < level; ++k) {
        node->forward[k] = pred_[k]->forward[k];
        pred_[k]->forward[k] = node;
    }
    return true;
}

SkipListEntry* SkipListFinger::remove() {
    SkipListNode* node = getNode();
    if (node == nullptr) return nullptr;
    int height = getNodeHeightOfTarget();
    for (int k = 0; k < height; ++k) pred_[k]->forward[k] = node->forward[k];
    // Read before freeNode, which clears the field.
    SkipListEntry* entry = node->entry;
    list_->freeNode(node, height);
    return entry;
}
