#include "dbtools/log/hashlog.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testkit/temp_store_env.h"

namespace {

using testkit::TempStoreEnv;

class Hash : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(manager.init(&t.env, 8192, nullptr, nullptr), 1);
        log.reset(new HashLog(&manager));
    }
    void TearDown() override {
        log.reset();
        manager.fini();
        EXPECT_TRUE(t.errors.empty());  // every page given back
    }
    a_hash_pos put(const std::string& data, uint64_t header = 0, a_hash_pos next = HASH_POS_EMPTY) {
        HashEntry e;
        e.header = header;
        e.next = next;
        e.length = uint32_t(data.size());
        e.data = const_cast<char*>(data.data());
        a_hash_pos at = HASH_POS_EMPTY;
        EXPECT_EQ(log->WriteEntry(&e, &at), 1);
        return at;
    }
    std::string get(a_hash_pos at, HashEntry* e) {
        if (log->ReadEntry(&at, e) != 1) return "<none>";
        return std::string(static_cast<const char*>(e->data), e->length);
    }

    TempStoreEnv t;
    VFileManager manager;
    std::unique_ptr<HashLog> log;
};

// With 19 bytes left an entry starts on a new page; with 20 its header fits and its data runs on.
TEST_F(Hash, EntriesStartWhereTheirHeaderFits) {
    const struct {
        uint32_t filler;
        a_hash_pos second;
        uint32_t owned;
    } cases[] = {
        {4055, {2, 2}, 0},
        {4054, {1, 4076}, 1},
    };
    for (const auto& c : cases) {
        log.reset(new HashLog(&manager));
        a_hash_pos first = put(std::string(c.filler, 'f'));
        EXPECT_TRUE((first == a_hash_pos{1, 2}));
        a_hash_pos second = put("0123456789", 77);
        EXPECT_TRUE(second == c.second) << second.page << ":" << second.offset;
        HashEntry e;
        EXPECT_EQ(get(second, &e), "0123456789");
        EXPECT_EQ(e.owns_data, c.owned);
        EXPECT_EQ(e.header, 77u);
        EXPECT_TRUE(get(first, &e) == std::string(c.filler, 'f'));
    }
}

TEST_F(Hash, ALongEntrySpansPagesAndReadsBackWhole) {
    std::string data(10000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('A' + i % 23);
    a_hash_pos at = put(data);
    EXPECT_EQ(log->numPages(), 4u);  // the unused first page and three
    HashEntry e;
    EXPECT_TRUE(get(at, &e) == data);
    EXPECT_EQ(e.owns_data, 1u);
    EXPECT_TRUE(e.own == at);
    // Rewriting the data in place reaches every page it spans.
    std::string changed(10000, 'y');
    HashEntry update;
    update.own = e.own;
    update.length = e.length;
    update.data = changed.data();
    update.header = 5;
    ASSERT_EQ(log->UpdateEntry(&update, 1), 1);
    HashEntry again;
    EXPECT_TRUE(get(at, &again) == changed);
    EXPECT_EQ(again.header, 5u);
}

TEST_F(Hash, NearPlacementUsesRoomOnTheEarlierPage) {
    a_hash_pos a = put("a");
    put(std::string(300, 'p'));
    HashEntry e;
    std::string middle(300, 'm'), small(50, 's'), big(4000, 'b');
    auto place = [&](const std::string& data, const a_hash_pos* near) {
        e.length = uint32_t(data.size());
        e.data = const_cast<char*>(data.data());
        a_hash_pos at = HASH_POS_EMPTY;
        EXPECT_EQ(log->WriteEntry(&e, &at, near), 1);
        return at;
    };
    // Without a near entry: a last page with 257 or more used bytes is left for a new one.
    a_hash_pos m = place(middle, nullptr);
    EXPECT_TRUE((m == a_hash_pos{2, 2})) << m.page << ":" << m.offset;
    a_hash_pos near_a = place(small, &a);
    EXPECT_EQ(near_a.page, a.page);
    // No room for the data and 40 bytes beside a: the last page is too full as well.
    a_hash_pos far = place(big, &a);
    EXPECT_TRUE((far == a_hash_pos{3, 2})) << far.page << ":" << far.offset;
    HashEntry back;
    EXPECT_TRUE(get(near_a, &back) == small);
    EXPECT_TRUE(get(far, &back) == big);
    EXPECT_TRUE(get(m, &back) == middle);
}

TEST_F(Hash, ChainsUnlinkTheirEntries) {
    // A chain c -> b -> a with the head at c.
    a_hash_pos a = put("a");
    a_hash_pos b = put("bb", 0, a);
    a_hash_pos c = put("ccc", 0, b);
    a_hash_pos head = c;
    a_hash_pos stranger = put("s");
    EXPECT_EQ(log->DeleteEntry(&stranger, &head), 0);
    EXPECT_TRUE(head == c);
    EXPECT_EQ(log->deletedBytes(), 0u);
    EXPECT_EQ(log->DeleteEntry(&c, &head), 1);  // the head moves on
    EXPECT_TRUE(head == b);
    EXPECT_EQ(log->DeleteEntry(&a, &head), 1);  // the entry before it skips it
    HashEntry e;
    get(b, &e);
    EXPECT_TRUE(HashPosEmpty(e.next));
    EXPECT_EQ(log->deletedBytes(), 3u + 20 + 1 + 20);
    // The form for an entry already read.
    a_hash_pos x = put("x", 0, b), head2 = x, none = HASH_POS_EMPTY;
    HashEntry ex;
    get(x, &ex);
    EXPECT_EQ(log->DeleteEntry(&ex, &none, &head2), 1);
    EXPECT_TRUE(head2 == b);
}

TEST_F(Hash, PositionsThatNameNoEntryAreRefused) {
    put("data");
    HashEntry e;
    const a_hash_pos bad[] = {HASH_POS_EMPTY, {0, 2}, {1, 0}, {1, 4090}, {9, 2}, {1, 30}};
    for (const a_hash_pos& p : bad) EXPECT_EQ(log->ReadEntry(&p, &e), 0) << p.page << ":" << p.offset;
    // A chain that loops back on itself ends instead of holding the caller.
    a_hash_pos first = put("1");
    a_hash_pos second = put("2", 0, first);
    HashEntry f;
    get(first, &f);
    f.next = second;
    ASSERT_EQ(log->UpdateEntry(&f, 0), 1);
    a_hash_pos head = second, absent = put("3");
    EXPECT_EQ(log->DeleteEntry(&absent, &head), 0);
}

}  // namespace

namespace {

// Random pushes (plain and near placement), unlinks and rewrites over eight chains, walked after
// every step against plain lists, with one cache slot so that pages keep leaving for the file.
TEST_F(Hash, RandomChainsMatchPlainLists) {
    struct Item {
        a_hash_pos pos;
        std::string data;
        uint64_t header;
    };
    std::mt19937 rng(7);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    std::vector<std::vector<Item>> model(8);  // newest first, as the chains run
    std::vector<a_hash_pos> heads(8, HASH_POS_EMPTY);
    for (int step = 0; step < 600; ++step) {
        uint32_t b = pick(8);
        uint32_t what = pick(10);
        if (what < 6) {
            std::string data(pick(8) == 0 ? pick(9000) : pick(120), char('a' + pick(26)));
            HashEntry e;
            e.header = rng();
            e.next = heads[b];
            e.length = uint32_t(data.size());
            e.data = data.data();
            a_hash_pos at = HASH_POS_EMPTY;
            const a_hash_pos* near = model[b].empty() || pick(2) ? nullptr : &model[b][0].pos;
            ASSERT_EQ(pick(3) == 0 ? log->WriteEntry(&e, &at) : log->WriteEntry(&e, &at, near), 1);
            heads[b] = at;
            model[b].insert(model[b].begin(), Item{at, data, e.header});
        } else if (what < 8 && !model[b].empty()) {
            size_t i = pick(uint32_t(model[b].size()));
            a_hash_pos target = model[b][i].pos;
            ASSERT_EQ(log->DeleteEntry(&target, &heads[b]), 1);
            model[b].erase(model[b].begin() + long(i));
        } else if (!model[b].empty()) {
            Item& item = model[b][pick(uint32_t(model[b].size()))];
            HashEntry e;
            ASSERT_EQ(log->ReadEntry(&item.pos, &e), 1);
            std::string changed(item.data.size(), char('A' + pick(26)));
            HashEntry update;
            update.own = e.own;
            update.next = e.next;
            update.header = item.header + 1;
            update.length = e.length;
            update.data = changed.data();
            ASSERT_EQ(log->UpdateEntry(&update, 1), 1);
            item.data = changed;
            item.header += 1;
        }
        std::vector<Item>& want = model[b];
        a_hash_pos at = heads[b];
        size_t k = 0;
        for (; !HashPosEmpty(at) && k <= want.size(); ++k) {
            HashEntry e;
            ASSERT_EQ(log->ReadEntry(&at, &e), 1) << step;
            ASSERT_LT(k, want.size()) << step;
            ASSERT_TRUE(at == want[k].pos) << step;
            ASSERT_TRUE(std::string(static_cast<const char*>(e.data), e.length) == want[k].data) << step;
            ASSERT_EQ(e.header, want[k].header) << step;
            at = e.next;
        }
        ASSERT_EQ(k, want.size()) << step;
    }
    EXPECT_TRUE(t.fatals.empty());
}

}  // namespace
