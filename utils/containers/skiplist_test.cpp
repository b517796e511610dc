/*
 * Tests the skip list and its fingers with integer entries, each carrying an id that tells equal
 * keys apart. Small fixed cases come first, then a long random run that performs each operation on
 * both the list and a multimap and compares the results. The later cases pass in a recording
 * allocate function or make allocations fail, to check chunk sizes and what is left after a
 * refusal. The key counters are shared by all cases and are compared at the end of the failure
 * test.
 */
#include "utils/containers/skiplist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "testkit/heap_fault.h"

namespace {

// Keys are ints; the counts show that every key handed out is given back.
struct KeyCounts {
    static inline int out = 0, back = 0;
};

// The key handed out is the address of the key member, so getKey allocates nothing and freeKey can
// check that the same pointer comes back. The optional deaths counter belongs to the test and must
// outlive the entry.
struct IntEntry : SkipListEntry {
    IntEntry(int k, int i, int* deaths = nullptr) : key(k), id(i), deaths(deaths) {}
    ~IntEntry() override {
        if (deaths) ++*deaths;
    }
    void** getKey() override {
        ++KeyCounts::out;
        return reinterpret_cast<void**>(&key);
    }
    void freeKey(void** k) override {
        EXPECT_EQ(k, reinterpret_cast<void**>(&key));
        ++KeyCounts::back;
    }
    int compare(void** k) override {
        int other = *reinterpret_cast<int*>(k);
        // 3 is one of the values that mean "orders after". An entry of 3 compared with key 5 gives
        // 2, and with key 1 gives 3.
        return key == other ? 1 : key < other ? 2 : 3;
    }
    int key;
    int id;
    int* deaths;
};

// The result points at k itself, so k must stay alive while the key is in use.
void** key_of(int& k) {
    return reinterpret_cast<void**>(&k);
}

// Reads the list from the front through a finger until moveForward gives null. The ids are kept
// with the keys because they alone show the order among equal keys.
std::vector<std::pair<int, int>> walk(SkipList& list) {
    std::vector<std::pair<int, int>> out;
    SkipListFinger f(&list);
    while (auto* e = static_cast<IntEntry*>(f.moveForward())) out.emplace_back(e->key, e->id);
    return out;
}

TEST(SkipList, BasicOperations) {
    SkipList list;
    ASSERT_FALSE(list.error());
    int k = 5;
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.get(key_of(k)), nullptr);
    EXPECT_EQ(list.remove(key_of(k)), nullptr);

    IntEntry e5(5, 1), e1(1, 2), e3(3, 3), e3b(3, 4);
    ASSERT_TRUE(list.add(&e5));
    ASSERT_TRUE(list.add(&e1));
    ASSERT_TRUE(list.add(&e3));
    EXPECT_FALSE(list.isEmpty());
    EXPECT_EQ(walk(list), (std::vector<std::pair<int, int>>{{1, 2}, {3, 3}, {5, 1}}));

    // 4 falls between 3 and 5, so the search stops at 5 and the equality check has to turn it
    // down.
    int absent = 4;
    EXPECT_EQ(list.remove(key_of(absent)), nullptr);
    EXPECT_EQ(list.get(key_of(absent)), nullptr);
    EXPECT_EQ(walk(list).size(), 3u);

    // An equal entry goes in front of those already there.
    ASSERT_TRUE(list.add(&e3b));
    int three = 3;
    EXPECT_EQ(list.get(key_of(three)), &e3b);
    EXPECT_EQ(list.remove(key_of(three)), &e3b);
    EXPECT_EQ(list.get(key_of(three)), &e3);
    EXPECT_EQ(list.remove(key_of(three)), &e3);
    EXPECT_EQ(list.get(key_of(three)), nullptr);
    EXPECT_EQ(walk(list), (std::vector<std::pair<int, int>>{{1, 2}, {5, 1}}));
}

TEST(SkipList, FingerPositionsAndHeights) {
    SkipList list;
    std::vector<IntEntry> entries;
    // The list holds pointers into this vector, so it must not reallocate once entries are added.
    entries.reserve(200);
    // Entry i has key 2 * i, so the keys are the even numbers from 0 to 398.
    for (int i = 0; i < 200; ++i) entries.emplace_back(i * 2, i);
    for (auto& e : entries) ASSERT_TRUE(list.add(&e));

    SkipListFinger f(&list);
    EXPECT_EQ(f.getEntry(), &entries[0]);
    // The first key not below 51 is 52, which is entry 26.
    int key = 51;  // between 50 and 52
    EXPECT_EQ(f.moveTo(key_of(key)), &entries[26]);
    EXPECT_EQ(f.getNode()->entry, &entries[26]);
    int height = f.getNodeHeightOfTarget();
    EXPECT_GE(height, 1);
    EXPECT_LE(height, kSkipListMaxLevel);
    EXPECT_EQ(f.moveForward(), &entries[26]);
    EXPECT_EQ(f.getEntry(), &entries[27]);
    key = 10;  // behind the cursor: it starts again from the front
    EXPECT_EQ(f.moveTo(key_of(key)), &entries[5]);
    // Above the largest key, 398, so the finger stands at the end, where stepping and removing
    // give null.
    key = 1000;
    EXPECT_EQ(f.moveTo(key_of(key)), nullptr);
    EXPECT_EQ(f.getNodeHeightOfTarget(), 0);
    EXPECT_EQ(f.moveForward(), nullptr);
    EXPECT_EQ(f.remove(), nullptr);
    EXPECT_EQ(f.moveToFront(), &entries[0]);

    // A finger built on a key; insert there and the cursor stands on the new entry.
    key = 7;
    SkipListFinger at(&list, key_of(key));
    EXPECT_EQ(at.getEntry(), &entries[4]);
    // 7 belongs between entry 3 (key 6) and entry 4 (key 8), just where the finger stands.
    IntEntry seven(7, 999);
    ASSERT_TRUE(at.insert(&seven));
    EXPECT_EQ(at.getEntry(), &seven);
    EXPECT_EQ(at.remove(), &seven);
    EXPECT_EQ(at.getEntry(), &entries[4]);
}

TEST(SkipList, DeleteEntriesDestroysEachOnce) {
    int deaths = 0;
    SkipList list;
    // 500 entries over 37 keys put 13 or 14 under each key, so the deletion also runs through
    // equal entries.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(list.add(new IntEntry(i % 37, i, &deaths)));
    list.deleteEntries();
    EXPECT_EQ(deaths, 500);
    EXPECT_TRUE(list.isEmpty());
    list.deleteEntries();
    EXPECT_EQ(deaths, 500);
}

// Random adds, removes, lookups and finger work, mirrored in a multimap whose equal keys are
// kept newest first like the list's.
TEST(SkipList, MatchesAMultimapUnderRandomOperations) {
    // The fixed seed repeats the same operations in each run, while the node levels may differ, as
    // the pool seeds itself from its address.
    std::mt19937 gen(11);
    SkipList list;
    std::multimap<int, int> model;
    // Removed entries stay here too, since the list gives them back without deleting them.
    std::vector<IntEntry*> owned;
    int next_id = 0;
    // With lower_bound as the hint, the pair goes in front of its equals, as add does; a plain
    // emplace would put it behind them.
    auto model_add = [&](int key, int id) { model.emplace_hint(model.lower_bound(key), key, id); };
    for (int step = 0; step < 20000; ++step) {
        int key = static_cast<int>(gen() % 300);
        switch (gen() % 6) {
            case 0:
            case 1: {
                auto* e = new IntEntry(key, next_id++);
                owned.push_back(e);
                ASSERT_TRUE(list.add(e));
                model_add(key, e->id);
                break;
            }
            case 2: {
                auto* e = static_cast<IntEntry*>(list.remove(key_of(key)));
                // find may give any of several equal pairs, so it only settles whether the key is
                // present; lower_bound then gives the front one, which the list removes.
                auto it = model.find(key);
                if (it == model.end()) {
                    ASSERT_EQ(e, nullptr);
                } else {
                    it = model.lower_bound(key);
                    ASSERT_NE(e, nullptr);
                    ASSERT_EQ(e->id, it->second);
                    model.erase(it);
                }
                break;
            }
            case 3: {
                auto* e = static_cast<IntEntry*>(list.get(key_of(key)));
                auto it = model.lower_bound(key);
                if (it == model.end() || it->first != key)
                    ASSERT_EQ(e, nullptr);
                else
                    ASSERT_TRUE(e && e->id == it->second);
                break;
            }
            case 4: {  // walk a few steps from a key, then insert or remove at the cursor
                SkipListFinger f(&list, key_of(key));
                auto it = model.lower_bound(key);
                // The finger and the model's iterator advance together, so both stand at the same
                // element afterwards, or both at the end.
                for (int i = static_cast<int>(gen() % 4); i > 0 && it != model.end(); --i, ++it) {
                    auto* e = static_cast<IntEntry*>(f.moveForward());
                    ASSERT_TRUE(e && e->id == it->second);
                }
                auto* at = static_cast<IntEntry*>(f.getEntry());
                // Ids start at 0, so -1 can stand for the end on both sides.
                ASSERT_EQ(at ? at->id : -1, it == model.end() ? -1 : it->second);
                if (gen() % 2 == 0 && at != nullptr) {
                    ASSERT_EQ(f.remove(), at);
                    model.erase(it);
                } else {
                    // Insert a key that keeps the order: equal to the entry at the cursor.
                    int k = at ? at->key : 1000;
                    // The random keys are at most 299, so 1000 keeps the order at the end of the
                    // list, even behind earlier entries of 1000.
                    auto* e = new IntEntry(k, next_id++);
                    owned.push_back(e);
                    ASSERT_TRUE(f.insert(e));
                    // The iterator marks the cursor's position, so the pair lands directly before
                    // it, as the finger's insert does.
                    model.emplace_hint(it, k, e->id);
                }
                break;
            }
            case 5: {  // a finger moving up through rising keys
                SkipListFinger f(&list);
                // Six keys, 7 apart, are looked up with one finger, so later searches can start
                // from where an earlier one ended.
                for (int k = key; k < key + 40; k += 7) {
                    auto* e = static_cast<IntEntry*>(f.moveTo(key_of(k)));
                    auto it = model.lower_bound(k);
                    ASSERT_EQ(e ? e->id : -1, it == model.end() ? -1 : it->second);
                }
                break;
            }
        }
        // A full walk is costly, so it is done 20 times in the run, at steps 0, 1000 and so on to
        // 19000.
        if (step % 1000 == 0) {
            std::vector<std::pair<int, int>> want(model.begin(), model.end());
            ASSERT_EQ(walk(list), want) << "step " << step;
        }
    }
    std::vector<std::pair<int, int>> want(model.begin(), model.end());
    EXPECT_EQ(walk(list), want);
    // The list still refers to entries that were not removed, but its destructor only releases
    // nodes and does not touch them.
    for (auto* e : owned) delete e;
}

// The allocate function sees every request: chunk records of 24 bytes and memory blocks of
// the chunk size rounded down to 16, plus 16.
struct Recorder {
    // The allocate function is a plain pointer with no context argument, so its record must be
    // static; each case clears it.
    static inline std::vector<uint64_t> sizes;
    static void* allocate(uint64_t size) {
        sizes.push_back(size);
        return ut_malloc(size);
    }
};

TEST(SkipList, ChunksGrowByHalfUpToTheMaximum) {
    struct Case {
        uint64_t max;
        std::vector<uint64_t> blocks;  // the first memory blocks, in order
    };
    // Sizes 1000, 1500, 2250 and 3375 give the first row's blocks. A maximum of 2000 cuts the
    // third size to 2000, whose block is 2016, and a maximum of 100 is raised to 256, whose block
    // is 272.
    const Case cases[] = {
        {0xFFFFFFFFu, {1008, 1504, 2256, 3376}},
        {2000, {1008, 1504, 2016, 2016}},
        {100, {272, 272, 272}},  // never too small for the tallest node
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        Recorder::sizes.clear();
        {
            SkipList list(Recorder::allocate, ut_free, c.max);
            std::vector<IntEntry> entries;
            entries.reserve(2000);
            for (int i = 0; i < 2000; ++i) entries.emplace_back(i, i);
            for (auto& e : entries) {
                ASSERT_TRUE(list.add(&e));
                // Each chunk takes two requests, so this stops once the expected number of chunks
                // has been asked for.
                if (Recorder::sizes.size() >= 2 * c.blocks.size()) break;
            }
            std::vector<uint64_t> records, blocks;
            // The record is requested before its memory block, so even positions are records and
            // odd ones blocks.
            for (size_t i = 0; i < Recorder::sizes.size(); ++i)
                (i % 2 == 0 ? records : blocks).push_back(Recorder::sizes[i]);
            for (uint64_t r : records) EXPECT_EQ(r, 24u);
            // If too few blocks were requested, this fills up with zeros and the comparison fails.
            blocks.resize(c.blocks.size());
            EXPECT_EQ(blocks, c.blocks);
        }
    }
}

TEST(SkipList, AllocationFailures) {
    IntEntry a(1, 1), b(2, 2);
    int one = 1;
    // No first chunk (record or memory block refused): in error, nothing can be added, the
    // empty list still answers.
    for (int64_t skip : {0, 1}) {
        SCOPED_TRACE(skip);
        std::unique_ptr<SkipList> list;
        {
            testkit::HeapFault fault(skip, -1);
            list = std::make_unique<SkipList>();
        }
        EXPECT_TRUE(list->error());
        // The fault's scope has ended, yet add still fails: a pool in error does not try again for
        // a first chunk.
        EXPECT_FALSE(list->add(&a));
        EXPECT_TRUE(list->isEmpty());
        EXPECT_EQ(list->get(key_of(one)), nullptr);
        EXPECT_EQ(list->remove(key_of(one)), nullptr);
        EXPECT_EQ(SkipListFinger(list.get()).getEntry(), nullptr);
    }

    // Once the first chunk is full, a refused new chunk fails that add only: the list keeps
    // what it has, and adds succeed again when memory is back.
    SkipList list;
    ASSERT_FALSE(list.error());
    std::vector<IntEntry> entries;
    entries.reserve(400);
    for (int i = 0; i < 400; ++i) entries.emplace_back(i, i);
    size_t added = 0;
    {
        testkit::HeapFault fault(0, -1);
        while (added < entries.size() && list.add(&entries[added])) ++added;
        EXPECT_GT(added, 0u);
        // A node takes at least 16 bytes, so the first block of 1008 holds at most 63 of the 400
        // entries.
        EXPECT_LT(added, entries.size()) << "the first chunk cannot hold them all";
        EXPECT_GT(fault.failures(), 0);
        EXPECT_FALSE(list.error());
    }
    ASSERT_EQ(walk(list).size(), added);
    for (size_t i = 0; i < added; ++i) EXPECT_EQ(walk(list)[i].first, static_cast<int>(i));
    // Starts with the very entry that was refused, since added was not advanced for it.
    for (size_t i = added; i < entries.size(); ++i) ASSERT_TRUE(list.add(&entries[i]));
    EXPECT_EQ(walk(list).size(), entries.size());
    // The counters are not reset, so this takes in the refused adds above and tests run earlier in
    // the process.
    EXPECT_EQ(KeyCounts::out, KeyCounts::back);
}

// Seeding twice with one value must give the same first number; a rand() call inside the list
// would move the sequence on and change it.
TEST(SkipList, LeavesTheProcessRandomGeneratorAlone) {
    srand(1234);
    int first = rand();
    srand(1234);
    {
        SkipList list;
        std::vector<IntEntry> entries;
        entries.reserve(100);
        for (int i = 0; i < 100; ++i) entries.emplace_back(i, i);
        for (auto& e : entries) list.add(&e);
    }
    EXPECT_EQ(rand(), first);
}

}  // namespace
