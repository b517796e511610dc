/*
 * Exercises the store by writing entries through one fixture and checking what output, undo,
 * delete and the dump of a queue give back. A test normally calls make, fills the store with add,
 * and collects the pieces through a callback into a Sink, where texts joins them into whole
 * entries. Many expected numbers follow from the page layout: a 4096-byte page has 4090 bytes for
 * data and descriptors, and a descriptor takes 8. The queue tests skip make, and initialise the
 * admin with a callback table whose pages live in a vector reached through a global pointer.
 */
#include "dbtools/log/vstore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testkit/store_output.h"
#include "testkit/temp_store_env.h"
#include "utils/ut_alloc.h"

namespace {

using namespace vstore_test;
using testkit::TempStoreEnv;

// The admin must be initialised before a store is created, either by make or by the test itself.
// The environment is declared before the admin, so it is destroyed after it.
class Store : public ::testing::Test {
  protected:
    // The ASSERT checks here leave only this helper, not the calling test. A test that needs
    // another mode passes reverse or omit.
    void make(unsigned reverse = 0, unsigned omit = 0, unsigned cache = 8192) {
        ASSERT_EQ(admin.init(t.strings(), t.env.queue_cb, t.env.error_cb, t.env.info_cb, t.env.limit_cb,
                             t.env.fatal, nullptr, 0, omit, reverse, cache, nullptr),
                  1);
        store = admin.create(TC_PAGE_STORE);
        ASSERT_NE(store, nullptr);
    }
    // The store goes before the admin that created it. It is null in a test that only dumps a
    // queue, hence the check.
    void TearDown() override {
        if (store) admin.destroy(store);
        admin.fini();
    }
    // One entry; a unit starts with it when asked.
    void add(const std::string& text, bool unit = false, uint8_t type = 1, uint32_t value = 0) {
        // The mark must be set before opInit, which uses it up: the next entry added without it
        // belongs to the same undo unit.
        if (unit) store->mark |= V_MARK_UNDO_UNIT;
        ASSERT_EQ(store->opInit(type, value, 0), 1);
        store->write(text.data(), int(text.size()));
    }
    // Output leaves the entries in place, so a test can call this, change the store and call it
    // again. A function that returns a value cannot use ASSERT, so a failure is only recorded
    // here.
    std::vector<Piece> output() {
        Sink sink;
        EXPECT_EQ(store->outputStore(7, 3, collect, as_param(&sink), nullptr), 1);
        return sink.pieces;
    }

    TempStoreEnv t;
    VAdmin admin;
    VStore* store = nullptr;
};

// The room left must exceed the reserve and a descriptor.
TEST_F(Store, AnEntryStartsANewPageUnlessItsReserveFits) {
    make();
    const struct {
        int filler;
        uint32_t pages;
    } cases[] = {{3974, 2}, {3973, 1}};  // 4090 - 8 - filler: room 108, then 109
    for (const auto& c : cases) {
        // Each case starts from an empty store, so the page count comes from the filler and the
        // entry under test alone.
        store->reset();
        add(std::string(size_t(c.filler), 'f'));
        ASSERT_EQ(store->opInit(2, 0, 100), 1);
        EXPECT_EQ(store->numPages(), c.pages) << c.filler;
    }
}

TEST_F(Store, ALongEntrySpansPagesAsMarkedPieces) {
    make();
    std::string text(10000, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    add(text, false, 9, 1234);
    // An empty page takes 4090 - 8 = 4082 bytes of text, so 10000 splits into 4082 + 4082 + 1836.
    EXPECT_EQ(store->numPages(), 3u);
    auto pieces = output();
    ASSERT_EQ(pieces.size(), 3u);
    // The pairs say whether a piece continues on the next page and whether it continues from the
    // previous one: the first has only next, the middle both, the last only prev.
    EXPECT_EQ(std::vector<uint32_t>({pieces[0].next, pieces[0].prev, pieces[1].next, pieces[1].prev,
                                     pieces[2].next, pieces[2].prev}),
              std::vector<uint32_t>({1, 0, 1, 1, 0, 1}));
    for (const Piece& p : pieces) {
        EXPECT_EQ(p.type, 9);
        EXPECT_EQ(p.value, 1234u);
        EXPECT_EQ(p.desc, 1);
    }
    EXPECT_EQ(texts(pieces), std::vector<std::string>{text});
    // The length covers the whole entry, not just the 1836 bytes of its last piece.
    EXPECT_EQ(store->lineLength(), 10000u);
}

// Undo removes whole units, dropping pages whose units do not cover the count; a count far
// beyond what the store holds empties its units and no more.
TEST_F(Store, UndoRemovesUnitsAcrossPages) {
    make();
    add("A", true);
    add("B", true);
    add(std::string(4090, 'c'));  // runs on into the second page
    add("D", true);
    ASSERT_EQ(store->numPages(), 2u);
    // The long entry started no unit, so it belongs to B's. Undoing two units takes D, then B
    // together with the long text, and leaves A.
    store->undoOperations(2);
    EXPECT_EQ(store->numPages(), 1u);
    EXPECT_EQ(texts(output()), std::vector<std::string>{"A"});

    store->reset();
    // This entry comes before the first unit start, so no undo count can reach it.
    add("x");
    for (int i = 0; i < 3; ++i) add(std::string(3000, char('0' + i)), true);
    store->undoOperations(0);
    EXPECT_EQ(store->undoUnits(), 3u);
    store->undoOperations(0xfffffff0u);
    EXPECT_EQ(store->undoUnits(), 0u);
    add("y", true);
    EXPECT_EQ(texts(output()), (std::vector<std::string>{"x", "y"}));
    // Undoing y also shows that units are counted correctly again after the oversized undo emptied
    // them.
    store->undoOperations(1);
    add("z");
    EXPECT_EQ(texts(output()), (std::vector<std::string>{"x", "z"}));
}

TEST_F(Store, DeletedEntriesAreSkippedButCounted) {
    make();
    add("aaa");
    add("bbbbb");
    a_v_entry_hdl b = store->getEntryHdl();
    add("ccccccc");
    store->deleteEntry(&b);
    store->deleteEntry(&b);  // once counted
    // Five bytes of text plus the 8-byte descriptor; the second delete adds nothing.
    EXPECT_EQ(store->deletedBytes(), 5u + 8u);
    add("dd");  // the store goes on after a delete moved its page
    auto pieces = output();
    ASSERT_EQ(texts(pieces), (std::vector<std::string>{"aaa", "ccccccc", "dd"}));
    // The bytes before a piece still include deleted text: 3 + 5 = 8 here, and 3 + 5 + 7 = 15 for
    // the next one.
    EXPECT_EQ(pieces[1].total_before, 8u);
    EXPECT_EQ(pieces[2].total_before, 15u);
    a_output_data rec = {};
    unsigned deleted = 0;
    // A deleted entry can still be read through its handle, with its text intact and the deleted
    // flag set.
    ASSERT_EQ(store->readEntry(&b, &deleted, &rec), 1);
    EXPECT_EQ(std::string(static_cast<const char*>(rec.data), rec.length), "bbbbb");
    EXPECT_EQ(deleted, 1u);
    // Handles hold a page from 0 and an entry from 1, so these are no entry, an entry past the
    // page's last, and a page that does not exist.
    a_v_entry_hdl none = {0, 0}, beyond = {0, 9}, far = {5, 1};
    for (const auto* h : {&none, &beyond, &far}) EXPECT_EQ(store->readEntry(h, nullptr, &rec), 0);
}

TEST_F(Store, AMultiPageEntryIsDeletedPieceByPiece) {
    make();
    add("keep");
    add(std::string(10000, 'm'));
    // The handle names the first piece: page 0, second entry, after "keep". The delete has to
    // follow the pieces onto later pages.
    a_v_entry_hdl h = {0, 2};
    add("after");
    store->deleteMultiPageEntry(&h, 1);
    // The text splits into 4070 + 4082 + 1848 bytes, and each of the three pieces has its own
    // descriptor.
    EXPECT_EQ(store->deletedBytes(), 10000u + 3 * 8u);
    add("more");
    EXPECT_EQ(texts(output()), (std::vector<std::string>{"keep", "after", "more"}));
}

TEST_F(Store, ReverseOutputHandsUnitsFromTheLast) {
    make(1);
    const std::string q2(9000, 'q');  // a unit that spans pages
    add("P");
    store->setGroupStatus(1);
    add("Q1");
    add(q2);
    add("Q3");
    store->setGroupStatus(0);
    add("R");
    auto pieces = output();
    // Units come out last to first, but the entries of a group keep the order they were written
    // in.
    EXPECT_EQ(texts(pieces), (std::vector<std::string>{"R", "Q1", q2, "Q3", "P"}));
    // Within the group the later entries say so, and the last one ends it.
    ASSERT_EQ(pieces.front().data, "R");
    EXPECT_EQ(pieces[1].group_on, 1u);
    EXPECT_EQ(pieces[1].group_later, 0u);
    // The long entry yields several pieces, so Q3 is found from the end, just before P.
    EXPECT_EQ(pieces[pieces.size() - 2].group_later, 1u);
    EXPECT_EQ(pieces[pieces.size() - 2].group_on, 0u);
}

TEST_F(Store, TriggerEntriesAreOmittedExceptAPendingUnitStart) {
    // The second argument turns on the omission of trigger entries.
    make(0, 1);
    add("before");
    store->mark |= V_MARK_TRIGGER;
    // A result of 0 means no entry was opened, and the write that follows is discarded.
    EXPECT_EQ(store->opInit(1, 5, 0), 0);
    store->write("dropped");
    store->mark |= V_MARK_UNDO_UNIT;
    EXPECT_EQ(store->opInit(1, 6, 0), 1);
    store->write("dropped too");
    store->mark &= uint8_t(~V_MARK_TRIGGER);
    add("after");
    auto pieces = output();
    ASSERT_EQ(texts(pieces), (std::vector<std::string>{"before", "", "after"}));
    EXPECT_EQ(pieces[1].type, VStore::kTriggerStandIn);
    EXPECT_EQ(pieces[1].value, 6u);
    EXPECT_EQ(pieces[1].trigger, 1u);
    EXPECT_EQ(pieces[1].unit, 1u);
}

TEST_F(Store, AFailingCallbackFailsTheOutput) {
    make();
    add("one");
    add("two");
    Sink sink;
    sink.fail_at = 1;
    EXPECT_EQ(store->outputStore(0, 0, collect, as_param(&sink), nullptr), 0);
    // The failure reaches the fatal callback once, with code 1, as well as giving the 0 result.
    EXPECT_EQ(t.fatals, std::vector<int>{1});
}

TEST_F(Store, BlobsKeepTheirLengthKindAndPieces) {
    make();
    VStore* blob = admin.createBlob(12000, char(-2));
    ASSERT_NE(blob, nullptr);
    int id = int(blob->storeToAddress());
    EXPECT_EQ(admin.getBlob(id), blob);
    EXPECT_EQ(admin.getBlob(id + 1000), nullptr);
    std::string part(6000, 'b');
    for (int i = 0; i < 2; ++i) {
        blob->opInit(1, 0, 0);
        blob->write(part.data(), int(part.size()));
    }
    blob->opInit(1, 0, 0);  // an empty piece
    unsigned pieces = 0;
    EXPECT_EQ(store->getBlobTotalLength(id, &pieces), 12000u);
    // With 4082 bytes of text to a fresh page, the parts split as 4082 + 1918 and 2156 + 3844. The
    // empty piece is not counted here, yet the output below hands it over as a fifth.
    EXPECT_EQ(pieces, 4u);  // the second part is split over a page end
    Sink sink;
    ASSERT_EQ(store->outputBlob(id, collect, as_param(&sink), nullptr), 1);
    ASSERT_EQ(sink.pieces.size(), 5u);
    EXPECT_EQ(sink.pieces[0].blob_length, 12000u);
    // The kind was given as the char -2 and comes back sign-extended to 32 bits.
    EXPECT_EQ(sink.pieces[0].blob_kind, 0xfffffffeu);
    EXPECT_EQ(sink.pieces.back().data, "");
    EXPECT_EQ(store->outputBlob(id + 1000, collect, as_param(&sink), nullptr), 0);
    VStore* other = admin.createBlob(1, 1);
    ASSERT_NE(other, nullptr);
    // This releases both blobs, so neither pointer may be used afterwards.
    admin.destroyAllBlobs();
    EXPECT_EQ(admin.getBlob(id), nullptr);
}

// A stable queue held in memory: what a store writes there comes back through the dump.
struct Queue {
    std::vector<std::vector<unsigned char>> pages;
    // Read position of the dump. Nothing rewinds it, so a second dump must set it back to 0.
    size_t next = 0;
    uint32_t total = 0;
    // Reported with each page read; it decides which descriptor layout the dump expects.
    uint16_t version = 2;
    bool damage = false;
};
// The callbacks are plain function pointers and cannot capture, so init finds the queue here. It
// must be set before the admin is initialised, and is cleared before the local queue goes away.
Queue* g_queue = nullptr;

// The table is allocated zeroed, so a field not set below stays null.
CustomOutput* memory_queue() {
    auto* out = static_cast<CustomOutput*>(ut_calloc(sizeof(CustomOutput)));
    out->init = [](a_message_callback, void** state) {
        *state = g_queue;
        return 1;
    };
    // Does nothing on purpose: by the time TearDown runs, the test's local queue is already gone.
    out->fini = [](void*) {};
    out->readPage = [](void* s, uint32_t size, void* page, uint32_t* length, uint16_t* version,
                       uint32_t* stop) {
        auto* q = static_cast<Queue*>(s);
        // A 0 result ends the reading; the stop value 99 comes with the last page and is what the
        // dump returns.
        if (q->next >= q->pages.size()) return 0;
        const auto& p = q->pages[q->next++];
        *length = uint32_t(p.size()) > size ? size : uint32_t(p.size());
        memcpy(page, p.data(), *length);
        // Overwrites the 6-byte page header in the reader's copy only, so the stored page stays
        // intact.
        if (q->damage) memset(page, 0xff, 6);
        *version = q->version;
        *stop = q->next == q->pages.size() ? 99 : 0;
        return 1;
    };
    out->writePage = [](void* s, const void* page, uint32_t length) {
        auto* p = static_cast<const unsigned char*>(page);
        static_cast<Queue*>(s)->pages.emplace_back(p, p + length);
        return 1;
    };
    out->startDump = [](void*, uint64_t, uint64_t) {};
    out->stopDump = [](void*) {};
    out->startTransaction = [](void* s, uint64_t, uint32_t, uint32_t total) {
        static_cast<Queue*>(s)->total = total;
        return 1;
    };
    out->stopTransaction = [](void*) { return 1; };
    out->enabled = 1;
    out->version = 1;
    return out;
}

TEST_F(Store, StableQueueRoundTrip) {
    Queue queue;
    g_queue = &queue;
    ASSERT_EQ(admin.init(&t.env, memory_queue(), 0, 0, nullptr), 1);
    store = admin.create(TC_PAGE_STORE);
    add("first");
    add(std::string(5000, 's'));
    add("odd");
    Sink ignored;
    ASSERT_EQ(store->outputStore(1, 1, collect, as_param(&ignored), nullptr), 1);
    // With a queue enabled, output writes pages there and the callback receives nothing.
    EXPECT_TRUE(ignored.pieces.empty());
    ASSERT_EQ(queue.pages.size(), 2u);
    EXPECT_EQ(queue.pages[0].size(), 4096u);
    // The last page: its data (rounded up to even) and then its two descriptors.
    // The first page holds "first" and as much of the long entry as fits beside two descriptors.
    uint32_t data_end = 6 + (5000 - (4090 - 8 - 5 - 8)) + 3;
    // The first page holds 4069 bytes of the long entry, leaving 931. The data then ends at 6 +
    // 931 + 3 = 940, already even, and two descriptors make 956 bytes.
    EXPECT_EQ(queue.pages[1].size(), ((data_end + 1) & ~1u) + 16);
    EXPECT_EQ(queue.total, 4096u + queue.pages[1].size());
    Sink sink;
    uint64_t start = 0, end = 0;
    EXPECT_EQ(admin.dumpStableQ(&start, &end, collect, as_param(&sink), nullptr), 99u);
    EXPECT_EQ(texts(sink.pieces), (std::vector<std::string>{"first", std::string(5000, 's'), "odd"}));

    // The first dump left the position past the last page.
    queue.next = 0;
    queue.damage = true;
    Sink none;
    // A damaged page gives a result of 0, one error and no pieces, rather than partial data.
    EXPECT_EQ(admin.dumpStableQ(&start, &end, collect, as_param(&none), nullptr), 0u);
    EXPECT_TRUE(none.pieces.empty());
    EXPECT_EQ(t.errors, std::vector<std::string>{"#8025|0"});
    g_queue = nullptr;
}

// Pages of an older queue version carry 6-byte descriptors: offset, value, type, flags.
TEST_F(Store, StableQueueReadsCompactDescriptors) {
    Queue queue;
    queue.version = 1;
    std::vector<unsigned char> page = {10, 0, 0, 0, 2, 0, 'a', 'b', 'c', 'd'};
    // These descriptors hold no length: entry 1 runs from offset 6 to entry 2's offset 8, and
    // entry 2 from there to the data end at 10.
    const unsigned char descs[] = {8, 0, 42, 0, 5, 0, 6, 0, 41, 0, 4, 0x40};  // entry 2, then entry 1
    page.insert(page.end(), descs, descs + sizeof descs);
    queue.pages.push_back(page);
    g_queue = &queue;
    ASSERT_EQ(admin.init(&t.env, memory_queue(), 0, 0, nullptr), 1);
    Sink sink;
    uint64_t start = 0, end = 0;
    admin.dumpStableQ(&start, &end, collect, as_param(&sink), nullptr);
    ASSERT_EQ(sink.pieces.size(), 2u);
    EXPECT_EQ(sink.pieces[0].data, "ab");
    EXPECT_EQ(sink.pieces[0].type, 4);
    EXPECT_EQ(sink.pieces[0].value, 41u);
    EXPECT_EQ(sink.pieces[1].data, "cd");
    EXPECT_EQ(sink.pieces[1].value, 42u);
    g_queue = nullptr;
}

}  // namespace
