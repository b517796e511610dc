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

}  // namespace
