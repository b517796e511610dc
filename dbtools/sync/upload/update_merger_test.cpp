#include "dbtools/sync/upload/update_merger.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbtools/sync/upload/blob_store.h"
#include "dbtools/sync/upload/upload_test_util.h"
#include "testkit/heap_fault.h"
#include "testkit/sync_peer_codec.h"
#include "testkit/temp_store_env.h"
#include "utils/ut_exit.h"

namespace {

using testkit::TempStoreEnv;
using upload_test::records;
using upload_test::Row;

struct Upload {
    explicit Upload(TempStoreEnv* t, uint32_t estimate = 0) {
        ok = admin.init(&t->env, nullptr, 0, 0, nullptr) == 1;
        store = admin.create(TC_PAGE_STORE);
        blobs.reset(new SyncBlobMgrLite(admin.manager(), 0));
        merger.reset(new UpdateMerger(admin.manager(), blobs.get(), estimate));
        accounts.init(nullptr);
        accounts.create(table.article.table_id, store);
    }
    ~Upload() {
        merger.reset();
        blobs.reset();
        if (store) admin.destroy(store);
        admin.fini();
    }
    int add(uint8_t code, const std::vector<uint8_t>& r, uint32_t by_trigger = 0,
            BlobRefCnt* counters = nullptr) {
        return merger->AddUpdate(store, r.data(), code, uint32_t(r.size()), &table.article, counters,
                                 by_trigger);
    }
    // Each pending row as "kind records", in key order.
    std::map<std::string, std::string> rows() {
        std::map<std::string, std::string> out;
        merger->forEach([&](uint8_t kind, a_v_entry_hdl h, const uint8_t* key, uint32_t n) {
            const uint8_t* bytes = nullptr;
            uint32_t length = 0;
            std::string text = std::to_string(kind);
            if (merger->ReadRow(store, h, &bytes, &length))
                text += " " + upload_test::describe(bytes, length);
            out[std::string(reinterpret_cast<const char*>(key), n)] = text;
        });
        return out;
    }
    std::string only() {
        auto all = rows();
        return all.empty() ? "" : all.size() == 1 ? all.begin()->second : "many";
    }

    bool ok = false;
    VAdmin admin;
    VStore* store = nullptr;
    std::unique_ptr<SyncBlobMgrLite> blobs;
    std::unique_ptr<UpdateMerger> merger;
    AccountManager accounts;
    upload_test::Table table;
};

std::vector<uint8_t> operation(uint8_t code, const char* old_value, const char* new_value) {
    Row a{1, old_value}, b{1, new_value};
    switch (code) {
        case UPLOAD_INSERT:
        case UPLOAD_INSERT_OUTSIDE:
            return records(code, b);
        case UPLOAD_UPDATE:
        case UPLOAD_UPDATE_OUTSIDE:
            return records(code, a, &b);
        default:
            return records(code, a);
    }
}

// Every pending kind met by every operation: the row's one pending operation afterwards, with
// the oldest old image (A) and the newest new image (D), and whether a rescan is asked for.
TEST(MergeTable, EachPendingKindMeetsEachOperation) {
    const uint8_t pending_code[] = {0,
                                    UPLOAD_INSERT,
                                    UPLOAD_DELETE,
                                    UPLOAD_UPDATE,
                                    UPLOAD_INSERT_OUTSIDE,
                                    UPLOAD_DELETE_OUTSIDE,
                                    UPLOAD_UPDATE_OUTSIDE};
    const uint8_t codes[] = {1, 2, 3, 18, 19, 20, 22};
    const struct {
        int kind;
        const char* after[7];  // per code above; "!" after the text: the overflow flag is set
    } cases[] = {
        {1, {"1 1:1=D", "", "1 1:1=D", "1 1:1=B!", "1 1:1=B!", "1 1:1=B!", ""}},
        {2, {"3 3:1=A 1:1=D", "2 2:1=A!", "3 3:1=A 1:1=D", "2 2:1=A!", "2 2:1=A!", "2 2:1=A!", ""}},
        {3,
         {"3 3:1=A 1:1=D", "2 2:1=A", "3 3:1=A 1:1=D", "3 3:1=A 1:1=B!", "3 3:1=A 1:1=B!", "3 3:1=A 1:1=B!",
          ""}},
        {4, {"1 1:1=D", "", "1 1:1=D", "4 18:1=B", "4 18:1=B", "", ""}},
        {5, {"3 3:1=A 1:1=D", "2 2:1=A", "3 3:1=A 1:1=D", "3 3:1=A 1:1=D", "5 20:1=A", "5 20:1=A", ""}},
        {6,
         {"3 3:1=A 1:1=D", "2 2:1=A", "3 3:1=A 1:1=D", "6 19:1=A 1:1=B", "6 19:1=A 1:1=B", "6 19:1=A 1:1=B",
          ""}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 7; ++i) {
            SCOPED_TRACE(testing::Message() << "pending " << c.kind << ", code " << int(codes[i]));
            TempStoreEnv t;
            Upload u(&t);
            ASSERT_TRUE(u.ok && u.merger->ready());
            ASSERT_EQ(u.add(pending_code[c.kind], operation(pending_code[c.kind], "A", "B")), 1);
            ASSERT_EQ(u.add(codes[i], operation(codes[i], "C", "D")), 1);
            std::string after = u.only() + (u.merger->mergeOverflow() ? "!" : "");
            EXPECT_EQ(after, c.after[i]);
            const bool sendable = !after.empty() && after[0] >= '1' && after[0] <= '3';
            EXPECT_EQ(u.merger->IsUploadEmpty(), sendable ? 0u : 1u);
            EXPECT_TRUE(t.fatals.empty());
        }
    }
}

// Rows only a trigger touched are not uploaded; a later operation of the row merges normally,
// and an operation already sent drops what is pending.
TEST(MergeTable, TriggerOperationsAndSentOperations) {
    TempStoreEnv t;
    Upload u(&t);
    EXPECT_EQ(u.add(UPLOAD_INSERT, records(UPLOAD_INSERT, Row{5, "t"}), 1), 1);
    EXPECT_EQ(u.only(), "");
    EXPECT_EQ(u.add(UPLOAD_INSERT, records(UPLOAD_INSERT, Row{5, "n"})), 1);
    EXPECT_EQ(u.add(UPLOAD_DELETE, records(UPLOAD_DELETE, Row{5, "n"}), 1), 1);  // merged: a pending row
    EXPECT_EQ(u.only(), "");
    EXPECT_EQ(u.add(UPLOAD_SENT, records(UPLOAD_SENT, Row{6, "x"})), 1);
    EXPECT_EQ(u.only(), "");
    const Row y{6, "y"};
    EXPECT_EQ(u.add(UPLOAD_UPDATE, records(UPLOAD_UPDATE, Row{6, "x"}, &y)), 1);
    EXPECT_EQ(u.add(UPLOAD_SENT, records(UPLOAD_SENT, Row{6, "y"})), 1);
    EXPECT_EQ(u.only(), "");
    EXPECT_EQ(u.merger->liveEntries(), 0u);
    EXPECT_EQ(u.merger->IsUploadEmpty(), 1u);
}

// Records that are no row record, and operation codes the merge does not know, change nothing.
TEST(MergeTable, DamagedRecordsAreRefused) {
    TempStoreEnv t;
    Upload u(&t);
    ASSERT_EQ(u.add(UPLOAD_INSERT, records(UPLOAD_INSERT, Row{1, "keep"})), 1);
    const Row new_row{1, "new"};
    std::vector<uint8_t> good = records(UPLOAD_UPDATE, Row{1, "keep"}, &new_row);
    std::vector<std::vector<uint8_t>> bad = {
        {}, {1, 0, 0}, std::vector<uint8_t>(good.begin(), good.begin() + 11)};
    auto cut = good;
    cut.resize(good.size() - 3);  // the second record ends early
    bad.push_back(cut);
    auto wrong = good;
    wrong[4] = 200;  // the pack would run past the record
    bad.push_back(wrong);
    auto lone = records(UPLOAD_INSERT, Row{1, "x"});  // an update needs two records
    for (const auto& r : bad) EXPECT_EQ(u.add(UPLOAD_UPDATE, r), 0);
    EXPECT_EQ(u.add(UPLOAD_UPDATE, lone), 0);
    EXPECT_EQ(u.add(7, records(7, Row{1, "x"})), 0);
    auto bad_pack = records(UPLOAD_INSERT, Row{1, "x"});
    bad_pack.resize(kRowRecordHeader + 1);  // a pack of its bitmap alone: no key to read
    PutRowRecordHeader(bad_pack.data(), UPLOAD_INSERT, 1, 0);
    EXPECT_EQ(u.add(UPLOAD_INSERT, bad_pack), 0);
    EXPECT_EQ(u.only(), "1 1:1=keep");
}

// A table's life, operation by operation over a few hundred rows, some with long values: the
// merge table holds each row's net change (absent -> present: insert of the last image; present
// -> absent: delete of the first; present -> present: update from the first to the last), every
// long value held exactly as long as a stored row refers to it, none left after the upload.
TEST(MergeTable, ALongHistoryBecomesEachRowsNetChange) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        TempStoreEnv t;
        Upload u(&t, seed == 3 ? 10 : 0);
        std::mt19937 rng(seed);
        const int kRows = 300;
        struct State {
            bool present = false;
            std::string value;
            std::string doc;
        };
        std::vector<State> start(kRows), now(kRows);
        for (int i = 0; i < kRows; ++i)
            if (rng() % 2)
                start[i] = now[i] = State{true, "s" + std::to_string(i), i % 3 ? "" : std::string(5000, 'a')};
        std::vector<bool> touched(kRows);
        auto blob = [&](const std::string& doc, Row* r) {
            if (doc.empty()) return;
            EXPECT_EQ(u.blobs->CreateBlob(), 1);
            u.blobs->AddToBlob(doc.data(), uint32_t(doc.size()));
            uint32_t n;
            r->doc = u.blobs->CloseBlob(&n);
            r->has_doc = true;
        };
        const uint32_t base_pages = u.admin.manager()->stats().in_use;
        // The blobs the starting rows had are not in this upload's store: only new images make
        // blobs, each held by its operation until the merge has taken its copies.
        for (int step = 0; step < 4000; ++step) {
            int id = int(rng() % kRows);
            State& s = now[id];
            touched[id] = true;
            std::string value = "v" + std::to_string(step);
            std::string doc = rng() % 4 == 0 ? std::string(3000 + rng() % 9000, char('b' + step % 20)) : "";
            Row old_row{id, s.value}, new_row{id, value};
            uint8_t code;
            std::vector<uint8_t> r;
            if (!s.present) {
                code = UPLOAD_INSERT;
                blob(doc, &new_row);
                r = records(code, new_row);
                s = State{true, value, doc};
            } else if (rng() % 3 == 0) {
                code = UPLOAD_DELETE;
                r = records(code, old_row);
                s = State{};
            } else {
                code = UPLOAD_UPDATE;
                // The old image's blob is only named by position: a real scan would have made it.
                blob(s.doc, &old_row);
                blob(doc, &new_row);
                r = records(code, old_row, &new_row);
                s = State{true, value, doc};
            }
            BlobRefCnt counters;
            ASSERT_EQ(u.add(code, r, 0, &counters), 1);
            UpdateMerger::RefBlobs(u.blobs.get(), r.data(), uint32_t(r.size()), counters.first - 1,
                                   counters.second - 1);
        }
        std::map<int, std::string> expected;
        for (int i = 0; i < kRows; ++i) {
            if (!touched[i]) continue;
            const State &a = start[i], &b = now[i];
            auto img = [](int id, const State& s) {
                return std::to_string(id) + "=" + s.value + (s.doc.empty() ? "" : "+doc");
            };
            if (!a.present && b.present) expected[i] = "1 1:" + img(i, b);
            if (a.present && !b.present) expected[i] = "2 2:" + img(i, State{true, a.value, ""});
            if (a.present && b.present)
                expected[i] = "3 3:" + img(i, State{true, a.value, ""}) + " 1:" + img(i, b);
        }
        // Old images carry the long values the test named for them; compare them without.
        std::map<int, std::string> got;
        uint32_t blob_refs = 0;
        u.merger->forEach([&](uint8_t kind, a_v_entry_hdl h, const uint8_t*, uint32_t) {
            const uint8_t* bytes;
            uint32_t length;
            ASSERT_EQ(u.merger->ReadRow(u.store, h, &bytes, &length), 1);
            std::string text = upload_test::describe(bytes, length);
            // Every long value a stored row names is alive.
            for (const uint8_t* p = bytes; p < bytes + length;) {
                RowRecordView v;
                ASSERT_EQ(ParseRowRecord(p, uint32_t(bytes + length - p), &v), 1);
                for (uint32_t k = 0; k < v.blob_count; ++k) {
                    uint32_t n = 0;
                    EXPECT_EQ(u.blobs->GetBlobLen(GetBlobRef(v.blobs + k * kBlobRef), &n), 1u);
                    ++blob_refs;
                }
                p += v.total;
            }
            RowRecordView first;
            ASSERT_EQ(ParseRowRecord(bytes, length, &first), 1);
            if (first.code != UPLOAD_INSERT) {
                size_t plus = text.find("+doc");
                if (plus != std::string::npos && plus < text.find(' ')) text.erase(plus, 4);
                if (first.code == UPLOAD_DELETE && plus != std::string::npos) text.erase(plus, 4);
            }
            rp_retrieve_info r;
            RPRetrieveInit(&r, 0, nullptr, first.pack, first.pack_length, upload_test::rowBitmap());
            got[RPRetrieveSLong(&r)] = std::to_string(kind) + " " + text;
        });
        EXPECT_EQ(got, expected);
        EXPECT_EQ(u.merger->mergeOverflow(), 0u);
        EXPECT_LE(u.blobs->liveBlobs(), blob_refs);
        EXPECT_GE(u.merger->bucketCount(), u.merger->liveEntries());
        u.merger->RemoveUploadedOps(&u.accounts);
        EXPECT_EQ(u.merger->liveEntries(), 0u);
        EXPECT_EQ(u.merger->IsUploadEmpty(), 1u);
        EXPECT_EQ(u.blobs->liveBlobs(), 0u);
        EXPECT_EQ(u.only(), "");
        (void)base_pages;
        EXPECT_TRUE(t.fatals.empty());
    }
}

// Rows whose stored size keeps changing (an insert, an update's two images, a delete's one, values
// of two lengths) take the places their dropped versions left, and a row whose net change became
// none and then came back takes a dropped key's entry: after ten times the operations neither the
// store nor the merge table is larger than after the first tenth, and each row still ends as its
// net change.
TEST(MergeTable, TheStoreHoldsTheRowsNotTheOperations) {
    TempStoreEnv t;
    Upload u(&t);
    constexpr int kRows = 200;
    std::vector<int> present(kRows, -1);  // the value's length while present, kept before any op
    std::vector<std::string> value(kRows);
    std::mt19937 rng(7);
    uint32_t pages_early = 0, key_pages_early = 0;
    for (int step = 0; step < 30000; ++step) {
        const int id = int(rng() % kRows);
        const std::string next = std::string(rng() % 2 ? 3 : 11, char('a' + step % 26));
        Row old_row{id, value[id]}, new_row{id, next};
        std::vector<uint8_t> r;
        uint8_t code;
        if (present[id] < 0) {
            code = UPLOAD_INSERT;
            r = records(code, new_row);
        } else if (rng() % 3 == 0) {
            code = UPLOAD_DELETE;
            r = records(code, old_row);
        } else {
            code = UPLOAD_UPDATE;
            r = records(code, old_row, &new_row);
        }
        ASSERT_EQ(u.add(code, r), 1) << step;
        present[id] = code == UPLOAD_DELETE ? -1 : int(next.size());
        if (code != UPLOAD_DELETE) value[id] = next;
        if (step == 2999) {
            pages_early = u.store->numPages();
            key_pages_early = u.merger->numPages();
        }
    }
    EXPECT_LE(u.store->numPages(), pages_early + 1);
    EXPECT_LE(u.merger->numPages(), key_pages_early + 1);  // a row dropped and made again
    size_t expected = 0;
    for (int id = 0; id < kRows; ++id) expected += present[id] >= 0;
    const auto rows = u.rows();
    EXPECT_EQ(rows.size(), expected);
    for (const auto& [key, text] : rows) EXPECT_EQ(text.substr(0, 4), "1 1:") << text;
    EXPECT_TRUE(t.fatals.empty());
}

}  // namespace

namespace {

namespace sp = testkit::sync;

// Key columns whose bits the row check counts beyond null bits (signs, offsets, bit values):
// nine bits, two bytes of bitmap.
struct KeyedTable {
    std::vector<sp::Column> wire = {{"a", 2, 0xC0, 4},   {"b", 20, 0xC0, 8},  {"c", 24, 0xC0, 1},
                                    {"d", 26, 0x40, 10}, {"e", 26, 0xC0, 10}, {"v", 7, 0x80, 20}};
    Column columns[6];
    Article article;
    KeyedTable() {
        for (size_t i = 0; i < wire.size(); ++i) {
            columns[i].domain = wire[i].domain;
            columns[i].flags = uint8_t((wire[i].flags & 0x80 ? Column::NULLABLE : 0) |
                                       (wire[i].flags & 0x40 ? Column::PRIMARY_KEY : 0));
        }
        article.table_id = 9001;
        article.columns = columns;
        article.column_count = 6;
    }
    static std::vector<sp::Value> row(int64_t a, bool a_null, int64_t b, bool c, int16_t d, int16_t e,
                                      bool e_null, const std::string& v) {
        std::vector<sp::Value> r(6);
        r[0].number = a;
        r[0].null = a_null;
        r[1].number = b;
        r[2].number = c;
        r[3].number = d;
        r[3].minutes = 1000;
        r[4].number = e;
        r[4].null = e_null;
        r[4].minutes = 2000;
        r[5].bytes = v;
        return r;
    }
    // A row record written by the test peer's own codec.
    std::vector<uint8_t> record(uint8_t code, const std::vector<sp::Value>& r) const {
        std::string pack = sp::encode_row(wire, r);
        std::vector<uint8_t> out(kRowRecordHeader);
        PutRowRecordHeader(out.data(), code, uint32_t(pack.size()), 0);
        out.insert(out.end(), pack.begin(), pack.end());
        return out;
    }
    // The key as a downloaded row gives it: its bitmap and values, by the peer's codec.
    std::string key(const std::vector<sp::Value>& r, uint32_t* bits) const {
        std::vector<sp::Column> cols(wire.begin(), wire.begin() + 5);
        *bits = 0;
        for (const auto& c : cols) *bits += uint32_t(sp::column_bits(c));
        return sp::encode_row(cols, std::vector<sp::Value>(r.begin(), r.begin() + 5));
    }
};

// Keys differing only in a sign, an offset's sign, a bit value or a null are different rows,
// and the download finds each by the key it decodes (the bitmap sized as the row check does).
TEST(MergeTable, KeysTellEveryBitApartAndTheDownloadFindsThem) {
    TempStoreEnv t;
    Upload u(&t);
    KeyedTable k;
    const std::vector<std::vector<sp::Value>> rows = {
        KeyedTable::row(5, false, 7, true, 60, 60, false, "x"),
        KeyedTable::row(-5, false, 7, true, 60, 60, false, "x"),
        KeyedTable::row(0, true, 7, true, 60, 60, false, "x"),
        KeyedTable::row(0, false, 7, true, 60, 60, false, "x"),
        KeyedTable::row(5, false, -7, true, 60, 60, false, "x"),
        KeyedTable::row(5, false, 7, false, 60, 60, false, "x"),
        KeyedTable::row(5, false, 7, true, -60, 60, false, "x"),
        KeyedTable::row(5, false, 7, true, 60, -60, false, "x"),
        KeyedTable::row(5, false, 7, true, 60, 0, true, "x"),
    };
    auto add = [&](uint8_t code, const std::vector<uint8_t>& r) {
        return u.merger->AddUpdate(u.store, r.data(), code, uint32_t(r.size()), &k.article, nullptr, 0);
    };
    for (const auto& r : rows) ASSERT_EQ(add(UPLOAD_INSERT, k.record(UPLOAD_INSERT, r)), 1);
    EXPECT_EQ(u.merger->liveEntries(), rows.size());
    // Each row again, now an update of itself: found, merged into an insert.
    for (const auto& r : rows) {
        auto next = r;
        next[5].bytes = "y";
        auto rec = k.record(UPLOAD_UPDATE, r);
        auto second = k.record(UPLOAD_INSERT, next);
        rec.insert(rec.end(), second.begin(), second.end());
        ASSERT_EQ(add(UPLOAD_UPDATE, rec), 1);
    }
    EXPECT_EQ(u.merger->liveEntries(), rows.size());
    EXPECT_EQ(u.merger->newRows(), rows.size());
    const uint8_t prefix[] = {0xA9, 0x46};  // 9001 as a row-pack varint
    for (const auto& r : rows) {
        uint32_t bits = 0;
        std::string key = k.key(r, &bits);
        const uint32_t b = RPBitmapBytes(bits);
        ASSERT_EQ(b, 2u);
        auto* p = reinterpret_cast<const uint8_t*>(key.data());
        EXPECT_EQ(u.merger->RowExists(prefix, 2, p, bits, p + b, uint32_t(key.size() - b)), 1u);
        // Bits beyond the key's in its last bitmap byte mean nothing.
        std::string noisy = key;
        noisy[b - 1] = char(noisy[b - 1] | 0xfe);
        auto* q = reinterpret_cast<const uint8_t*>(noisy.data());
        EXPECT_EQ(u.merger->RowExists(prefix, 2, q, bits, q + b, uint32_t(key.size() - b)), 1u);
        const uint8_t other_table[] = {0xAA, 0x46};
        EXPECT_EQ(u.merger->RowExists(other_table, 2, p, bits, p + b, uint32_t(key.size() - b)), 0u);
    }
    uint32_t bits = 0;
    std::string absent = k.key(KeyedTable::row(6, false, 7, true, 60, 60, false, "x"), &bits);
    auto* p = reinterpret_cast<const uint8_t*>(absent.data());
    EXPECT_EQ(u.merger->RowExists(prefix, 2, p, bits, p + 2, uint32_t(absent.size() - 2)), 0u);
}

// A key of more than 512 columns: its null bitmap no longer fits the merge's room on the stack.
// Rows still merge by their whole key, and the bitmap's block goes with each operation (the leak
// checker of the sanitizer build sees any that stays).
TEST(MergeTable, AKeyOfManyColumnsMergesAndKeepsNothing) {
    TempStoreEnv t;
    Upload u(&t);
    constexpr size_t kColumns = 530;
    std::vector<sp::Column> wire(kColumns, sp::Column{"k", 2, 0xC0, 4});
    wire.push_back({"v", 7, 0x80, 20});
    std::vector<Column> columns(wire.size());
    for (size_t i = 0; i < wire.size(); ++i) {
        columns[i].domain = wire[i].domain;
        columns[i].flags = uint8_t((wire[i].flags & 0x80 ? Column::NULLABLE : 0) |
                                   (wire[i].flags & 0x40 ? Column::PRIMARY_KEY : 0));
    }
    Article wide;
    wide.table_id = 9002;
    wide.columns = columns.data();
    wide.column_count = uint32_t(columns.size());
    auto row = [&](int64_t last_key, const char* value) {
        std::vector<sp::Value> r(wire.size());
        for (size_t i = 0; i < kColumns; ++i) r[i].number = int64_t(i);
        r[kColumns - 1].number = last_key;
        r[kColumns].bytes = value;
        return r;
    };
    auto record = [&](uint8_t code, const std::vector<sp::Value>& r) {
        std::string pack = sp::encode_row(wire, r);
        std::vector<uint8_t> out(kRowRecordHeader);
        PutRowRecordHeader(out.data(), code, uint32_t(pack.size()), 0);
        out.insert(out.end(), pack.begin(), pack.end());
        return out;
    };
    auto add = [&](uint8_t code, std::vector<uint8_t> r, const std::vector<uint8_t>* second = nullptr) {
        if (second) r.insert(r.end(), second->begin(), second->end());
        return u.merger->AddUpdate(u.store, r.data(), code, uint32_t(r.size()), &wide, nullptr, 0);
    };
    for (int64_t k : {1, 2}) ASSERT_EQ(add(UPLOAD_INSERT, record(UPLOAD_INSERT, row(k, "x"))), 1);
    // The first row updated: the same key, merged into its insert.
    const auto next = record(UPLOAD_INSERT, row(1, "y"));
    ASSERT_EQ(add(UPLOAD_UPDATE, record(UPLOAD_UPDATE, row(1, "x")), &next), 1);
    EXPECT_EQ(u.merger->liveEntries(), 2u);
    EXPECT_EQ(u.merger->newRows(), 2u);
}

// After one upload is sent every other upload of the run forgets the rows it carried, whatever
// its own bucket count; rows the other upload alone holds, and their long values, stay.
TEST(MergeTable, AnotherUploadForgetsTheRowsJustSent) {
    TempStoreEnv t;
    Upload sent(&t, 0), other(&t, 4000000);
    ASSERT_NE(sent.merger->bucketCount(), other.merger->bucketCount());
    for (int id = 0; id < 150; ++id) {
        Row r{id, "v" + std::to_string(id)};
        if (id < 100) {
            ASSERT_EQ(sent.add(UPLOAD_INSERT, records(UPLOAD_INSERT, r)), 1);
        }
        if (id % 2 == 0) {
            ASSERT_EQ(other.blobs->CreateBlob(), 1);
            other.blobs->AddToBlob("long value", 10);
            uint32_t n;
            r.doc = other.blobs->CloseBlob(&n);
            r.has_doc = true;
        }
        ASSERT_EQ(other.add(UPLOAD_INSERT, records(UPLOAD_INSERT, r)), 1);
    }
    // A row the sent upload holds only as an operation outside its publications is kept.
    ASSERT_EQ(sent.add(UPLOAD_INSERT_OUTSIDE, records(UPLOAD_INSERT_OUTSIDE, Row{120, "o"})), 1);
    EXPECT_EQ(other.blobs->liveBlobs(), 75u);
    other.merger->UpdateAfterUpload(sent.merger.get(), &other.accounts);
    EXPECT_EQ(other.merger->liveEntries(), 50u);
    EXPECT_EQ(other.blobs->liveBlobs(), 25u);
    EXPECT_EQ(sent.merger->liveEntries(), 101u);
    auto left = other.rows();
    EXPECT_EQ(left.size(), 50u);
    for (const auto& [key, text] : left)
        EXPECT_NE(text.find(":1"), std::string::npos) << text;  // ids 100..149
    sent.merger->RemoveUploadedOps(&sent.accounts);
    EXPECT_EQ(sent.merger->liveEntries(), 1u);  // the outside operation stays
    EXPECT_EQ(sent.merger->IsUploadEmpty(), 1u);
}

// A first estimate far too small: the bucket array grows with the rows, every row stays found.
TEST(MergeTable, TheBucketArrayGrowsWithTheRows) {
    TempStoreEnv t;
    Upload u(&t, 0);
    const uint32_t first = u.merger->bucketCount();
    const int kRows = 40000;
    for (int id = 0; id < kRows; ++id)
        ASSERT_EQ(u.add(UPLOAD_INSERT, records(UPLOAD_INSERT, Row{id, "v"})), 1);
    EXPECT_GT(u.merger->bucketCount(), first);
    EXPECT_GE(u.merger->bucketCount(), uint32_t(kRows));
    for (int id = 0; id < kRows; id += 7) {
        const Row last{id, "w"};
        ASSERT_EQ(u.add(UPLOAD_UPDATE, records(UPLOAD_UPDATE, Row{id, "v"}, &last)), 1);
    }
    EXPECT_EQ(u.merger->liveEntries(), uint32_t(kRows));
    EXPECT_EQ(u.merger->newRows(), uint32_t(kRows));
    int inserts_with_w = 0;
    for (const auto& [key, text] : u.rows()) inserts_with_w += text.substr(text.size() - 2) == "=w";
    EXPECT_EQ(inserts_with_w, (kRows + 6) / 7);
    u.merger->RemoveUploadedOps(&u.accounts);
    EXPECT_EQ(u.merger->liveEntries(), 0u);
}

struct FaultRun {
    explicit FaultRun(TempStoreEnv* t) {
        admin.init(&t->env, nullptr, 0, 0, nullptr);
        store = admin.create(TC_PAGE_STORE);
    }
    ~FaultRun() {
        merger.reset();
        blobs.reset();
        admin.destroy(store);
        admin.fini();
    }
    VAdmin admin;
    VStore* store;
    std::unique_ptr<SyncBlobMgrLite> blobs;
    std::unique_ptr<UpdateMerger> merger;
    upload_test::Table table;
    std::string result;
};

int mergeUnderFaults(void* arg) {
    auto* run = static_cast<FaultRun*>(arg);
    run->blobs.reset(new SyncBlobMgrLite(run->admin.manager(), 0));
    run->merger.reset(new UpdateMerger(run->admin.manager(), run->blobs.get(), 0));
    UpdateMerger* m = run->merger.get();
    if (!m->ready()) return 9;
    auto add = [&](uint8_t code, const std::vector<uint8_t>& r) {
        return m->AddUpdate(run->store, r.data(), code, uint32_t(r.size()), &run->table.article, nullptr, 0);
    };
    for (int id = 0; id < 300; ++id) {
        Row r{id, std::string(id % 5 == 0 ? 6000 : 10, 'v')};  // some rows span store pages
        if (id % 3 == 0) {
            run->blobs->CreateBlob();
            run->blobs->AddToBlob(r.val.data(), uint32_t(r.val.size()));
            uint32_t n;
            r.doc = run->blobs->CloseBlob(&n);
            r.has_doc = !HashPosEmpty(r.doc);
        }
        if (add(UPLOAD_INSERT, records(UPLOAD_INSERT, r)) != 1) return 8;
        const Row next{id, "w"};
        if (add(UPLOAD_UPDATE, records(UPLOAD_UPDATE, r, &next)) != 1) return 8;
    }
    m->forEach([&](uint8_t kind, a_v_entry_hdl h, const uint8_t*, uint32_t) {
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        m->ReadRow(run->store, h, &bytes, &length);
        run->result += std::to_string(kind) + " " + upload_test::describe(bytes, length) + ";";
    });
    return 0;
}

// Memory that cannot be had at any point of the merge ends the run with 4 through the store's
// fatal function: never a crash, a hang, or a merge reported done.
TEST(MergeTable, MemoryFailuresEndTheRunWithFour) {
    std::string clean;
    {
        TempStoreEnv t(true);
        FaultRun run(&t);
        ASSERT_EQ(spawnp(mergeUnderFaults, &run), 0);
        clean = run.result;
    }
    int failed = 0;
    for (int64_t skip = 0; skip < 400; skip += skip < 40 ? 1 : 13) {
        SCOPED_TRACE(skip);
        TempStoreEnv t(true);
        FaultRun run(&t);
        int code;
        {
            testkit::HeapFault fault(skip);
            code = spawnp(mergeUnderFaults, &run);
        }
        if (code == 0) {
            EXPECT_EQ(run.result, clean);
            continue;
        }
        ++failed;
        EXPECT_EQ(code, 4);
        EXPECT_EQ(t.fatals, std::vector<int>{4});
    }
    EXPECT_GT(failed, 0);
}
}  // namespace
