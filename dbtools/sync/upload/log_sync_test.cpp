/*
 * Runs scripted log operations through the LogSync handlers and compares the upload entries they
 * produce, as short text, with what is expected. A Scan joins an operation driver, a fake
 * synchronization run and one defined table. A test sets the article states, issues operations and
 * ends the transaction; only then does the output callback receive the stored bytes, which the run
 * keeps and renders as text. Article states stay in force until they are set again. The tests of
 * the volume limit run their work inside spawnp, because there the scan ends by an exit code and
 * not by a return.
 */
#include "dbtools/sync/upload/log_sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbtools/sync/upload/blob_store.h"
#include "dbtools/sync/upload/upload_test_util.h"
#include "testkit/heap_fault.h"
#include "testkit/log_translate.h"
#include "utils/ut_exit.h"

namespace {

using testkit::num;
using testkit::OpDriver;
using testkit::Val;

// The run as the handlers see it, and what the output callback receives.
class FakeRun : public LogSyncRun {
  public:
    // The blob store works on the file manager passed in, so that manager's owner has to outlive
    // this object.
    explicit FakeRun(VFileManager* manager) : blobs(manager, 0) {}
    uint32_t GetTranVolumeLimit() override { return limit; }
    bool IncludePubOps(uint32_t p) override { return included.count(p) != 0; }
    bool IsPubBeingUploaded(uint32_t p) override { return uploaded.count(p) != 0; }
    Article* GetArticle(uint32_t id) override {
        return id == table.article.table_id ? &table.article : nullptr;
    }
    // Domains pass through unchanged, so the records are written with the domains the log itself
    // gives.
    uint16_t MapLogDomainId(uint16_t d, bool, uint8_t, uint8_t) override { return d; }
    SyncBlobMgr* Blobs() override { return &blobs; }
    bool StrictlyIgnoreTriggerOps() override { return strict; }
    void SetIgnoreOp(uint32_t i) override { ignore = i; }
    void ResetOpAppliedFlag() override {}
    uint32_t OpWasApplied() override { return 1; }
    void UpdateMaxLogOffset(uint64_t o) override { max_offsets.push_back(o); }
    uint32_t ScriptVersionChange(an_sv_change_list*, a_sv_table_list*, uint64_t) override { return 0; }
    void RedefineTable(a_log_table*) override {}

    // Each stored operation handed over: "R" before one output while rollbacks are ignored, then
    // the entry ("-" a placeholder).
    static int take(a_output_param* param, a_output_share*, void* record) {
        // Takes the pointer back through LogSyncRun, the type request() stored it as; casting
        // straight to FakeRun would be right only while the base lies at offset zero.
        auto* run = static_cast<FakeRun*>(reinterpret_cast<LogSyncRun*>(param));
        auto* r = static_cast<a_output_data*>(record);
        if (r->op_type == 1) return 0;
        // Built with an explicit length, because the entry is binary and its zero bytes would
        // otherwise cut it short.
        std::string bytes(static_cast<const char*>(r->data), r->length);
        // An entry can arrive in several pieces, and a later piece is joined to the one before it
        // without a new mark. The check for an empty list keeps back() from being called when
        // there is nothing to continue.
        if (r->continues_prev && !run->entries.empty())
            run->entries.back() += bytes;
        else
            run->entries.push_back(std::string(run->ignore ? "R" : "") + (r->op_type == 3 ? "E" : "-") +
                                   bytes);
        return int(r->length);
    }
    a_scan_log request() {
        a_scan_log r = {};
        r.output_callback = take;
        // The cast to the base comes first, since the handlers read this parameter as a LogSyncRun
        // address.
        r.output_param = reinterpret_cast<a_output_param*>(static_cast<LogSyncRun*>(this));
        return r;
    }
    // The upload entries in order, each as "flag|code:ids|...|records".
    std::vector<std::string> uploads() const {
        std::vector<std::string> out;
        for (const std::string& e : entries) {
            // Steps over the optional rollback mark, so that the E or placeholder mark is read at
            // the same place for both kinds.
            size_t at = e[0] == 'R' ? 1 : 0;
            if (e[at] != 'E') continue;
            const auto* p = reinterpret_cast<const uint8_t*>(e.data()) + at + 1;
            const auto* end = reinterpret_cast<const uint8_t*>(e.data()) + e.size();
            std::string text = std::string(at ? "R" : "") + std::to_string(p[0]);
            // Skips the trigger flag, already printed, and the eight offset bytes, which are left
            // out so that expected texts do not depend on log positions.
            p += kUploadEntryHead;
            while (p < end && *p != UPLOAD_NONE) {
                // The count is assembled from its lowest byte up. The top byte is widened to
                // unsigned before the shift, as a value of 128 or more would overflow a signed
                // int.
                uint32_t n = p[1] | p[2] << 8 | p[3] << 16 | uint32_t(p[4]) << 24;
                text += "|" + std::to_string(p[0]) + ":";
                p += 5;
                // Moves four bytes per publication id, though only the low two are printed; that
                // is enough for the small ids used here.
                for (uint32_t i = 0; i < n; ++i, p += 4)
                    text += (i ? "," : "") + std::to_string(p[0] | p[1] << 8);
            }
            // Steps over the UPLOAD_NONE byte that closes the lists, which leaves p at the first
            // row record.
            ++p;
            text += "|" + upload_test::describe(p, uint32_t(end - p));
            out.push_back(text);
        }
        return out;
    }

    upload_test::Table table;
    SyncBlobMgrLite blobs;
    // Publication 7 is included but not being uploaded, and 8 is neither. An insert for 7
    // therefore still gives an entry, with list code 24, while one for 8 gives none.
    std::set<uint32_t> included = {5, 6, 7}, uploaded = {5, 6};
    uint32_t limit = 0, ignore = 0;
    bool strict = false;
    std::vector<std::string> entries;
    std::vector<uint64_t> max_offsets;
};

// Gives the four bytes of an integer key in the machine's own byte order, the form in which the
// driver passes column values.
std::string id(int32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// Member order matters: run takes its file manager from d, so d must be built first and is
// destroyed last. The request holds the address of run, so a Scan must stay where it was built.
struct Scan {
    explicit Scan(bool drop_trigger_ops = false, uint32_t limit = 0)
        : d(drop_trigger_ops), run(d.admin.manager()) {
        // Set before the scan opens, so the limit is already in place when the handlers start.
        run.limit = limit;
        request = run.request();
        // An EXPECT and not an ASSERT, because gtest's fatal checks return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(d.open(&LogSync, &request));
        t = d.define(700, "DBA", "t",
                     {{"id", true, false, 4},
                      {"val", false, true, 20},
                      {"hidden", false, true, 20},
                      {"doc", false, true, 20}});
    }
    ~Scan() { d.close(); }
    // Articles of the table with their row states for the next operation.
    void states(const std::map<uint32_t, int>& pubs) {
        // Empties the old set first, so each call replaces the states and does not add to them.
        // The list is circular: it is empty once the head points to itself.
        while (t->articles.next != &t->articles)
            LogOpRemoveArticle(t, reinterpret_cast<a_log_article*>(t->articles.next));
        // The map yields publications in ascending order, so articles are added that way, and the
        // expected lists name 5 before 6.
        for (const auto& [pub, state] : pubs) {
            a_log_article* a = LogOpAddArticle(d.op, t, pub, nullptr, nullptr, nullptr);
            LogOpSetArticleInfo(d.op, a, char(state), nullptr, nullptr);
        }
    }
    void insert(int32_t k, const std::string& v) { d.insert(t, {{0, num(id(k))}, {1, num(v)}}); }
    void update(int32_t k, const std::string& from, const std::string& to) {
        d.update(t, {{1, num(to)}}, {{0, num(id(k))}, {1, num(from)}});
    }
    // The application registration the decoder hands over: three texts as values, the status word.
    void genericOp(uint32_t status) {
        static char app[] = "dbsync", info[] = "info", label[] = "label";
        a_log_value v1, v2, v3;
        // The lengths count the characters without the closing zero.
        LogOpValueInitRef(&v1, app, 6);
        LogOpValueInitRef(&v2, info, 4);
        LogOpValueInitRef(&v3, label, 5);
        d.table->GenericOp(d.state, 0, &v1, &v2, &v3, status);
    }
    void remove(int32_t k, const std::string& v) { d.remove(t, {{0, num(id(k))}, {1, num(v)}}); }

    OpDriver d;
    FakeRun run;
    a_scan_log request;
    a_log_table* t;
};

// What one operation becomes: the publication lists by article state and inclusion, and the row
// records, or nothing at all.
TEST(LogSyncHandlers, EachOperationBecomesItsUploadEntry) {
    const struct {
        const char* name;
        std::map<uint32_t, int> states;
        std::function<void(Scan&)> work;
        std::vector<std::string> uploads;
    } cases[] = {
        {"insert", {{5, 1}, {6, 0}}, [](Scan& s) { s.insert(1, "a"); }, {"0|1:5|18:6|1:1=a"}},
        {"delete", {{5, 1}, {6, 1}}, [](Scan& s) { s.remove(1, "a"); }, {"0|2:5,6|2:1=a"}},
        {"update", {{5, 1}}, [](Scan& s) { s.update(1, "a", "b"); }, {"0|3:5|3:1=a 1:1=b"}},
        {"update out of a subset",
         {{5, 3}, {6, 0}},
         [](Scan& s) { s.update(1, "a", "b"); },
         {"0|2:5|20:6|2:1=a"}},
        {"update into a subset", {{5, 2}}, [](Scan& s) { s.update(1, "a", "b"); }, {"0|1:5|1:1=b"}},
        {"update of an unpublished column",
         {{5, 1}},
         [](Scan& s) {
             // Only column 2 changes, from g to h. The article does not publish it, so the update
             // leaves nothing to upload.
             s.d.update(s.t, {{2, num("h")}}, {{0, num(id(1))}, {1, num("a")}, {2, num("g")}});
         },
         {}},
        {"publication outside this synchronization",
         {{7, 1}},
         [](Scan& s) { s.insert(1, "a"); },
         {"0|24:7|1:1=a"}},
        {"publication not included", {{8, 1}}, [](Scan& s) { s.insert(1, "a"); }, {}},
        {"connection applying a download",
         {{5, 1}},
         [](Scan& s) {
             // Bits 0 and 24 are both set here, which silences the connection. The next case sets
             // bit 24 alone, and its insert is uploaded.
             s.genericOp(0x1000001u);
             s.insert(1, "a");
         },
         {}},
        {"connection with only one of the bits",
         {{5, 1}},
         [](Scan& s) {
             s.genericOp(0x1000000u);
             s.insert(1, "a");
         },
         {"0|1:5|1:1=a"}},
        {"deletes stopped, then started again",
         {{5, 1}},
         [](Scan& s) {
             s.d.table->Sync(s.d.state, 1, 0);  // STOP SYNCHRONIZATION DELETE
             s.remove(1, "a");
             s.d.table->Sync(s.d.state, 1, 1);
             s.remove(2, "b");
         },
         {"0|2:5|2:2=b"}},
        {"table without an article in the synchronization",
         {{5, 1}},
         [](Scan& s) {
             // The fake run returns no article for table 701, so this insert is dropped although
             // publication 5 is being uploaded.
             a_log_table* other = s.d.define(701, "DBA", "u", {{"id", true, false, 4}});
             s.d.insert(other, {{0, num(id(1))}});
         },
         {}},
        {"undone operation",
         {{5, 1}},
         [](Scan& s) {
             s.insert(1, "a");
             s.insert(2, "b");
             // Undoes one operation, the latest: the insert of row 2 disappears and that of row 1
             // stays.
             s.d.table->Undo(s.d.state, 1);
         },
         {"0|1:5|1:1=a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scan for each case, since a download status or stopped deletes would otherwise
        // carry over into the next.
        Scan s;
        s.states(c.states);
        c.work(s);
        // Needed before the comparison, as entries stay in the transaction's store until it ends.
        s.d.commit();
        EXPECT_EQ(s.run.uploads(), c.uploads);
    }
}

// A rolled-back transaction reaches the output with the run told to ignore it; a committed one
// without. A flagged end records how far the upload reaches.
TEST(LogSyncHandlers, RollbacksAreHandedOverToBeIgnored) {
    Scan s;
    s.states({{5, 1}});
    s.insert(1, "a");
    // Ends with 0, a rollback, and the later call with 2, a commit. Both carry the flag 1, so both
    // offsets, 10 and 20, are recorded.
    s.d.table->EndTransaction(s.d.state, 0, 10, 1);
    s.insert(2, "b");
    s.d.table->EndTransaction(s.d.state, 2, 20, 1);
    EXPECT_EQ(s.run.uploads(), (std::vector<std::string>{"R0|1:5|1:1=a", "0|1:5|1:2=b"}));
    EXPECT_EQ(s.run.max_offsets, (std::vector<uint64_t>{10, 20}));
}

// With operations dropped inside triggers only deletes stay (flagged), and not even those when
// trigger operations are strictly ignored.
TEST(LogSyncHandlers, TriggerOperations) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        Scan s(true);
        // Set after the scan has opened, so the result depends on the handlers asking the run
        // during the work and not only at their start.
        s.run.strict = strict;
        s.states({{5, 1}});
        s.d.table->TriggerBegin(s.d.state);
        s.insert(1, "a");
        s.remove(2, "b");
        s.d.table->TriggerEnd(s.d.state);
        s.insert(3, "c");
        s.d.commit();
        if (strict)
            EXPECT_EQ(s.run.uploads(), (std::vector<std::string>{"0|1:5|1:3=c"}));
        else
            EXPECT_EQ(s.run.uploads(), (std::vector<std::string>{"1|2:5|2:2=b", "0|1:5|1:3=c"}));
    }
}

int volumeRun(void* arg) {
    auto* s = static_cast<Scan*>(arg);
    s->states({{5, 1}});
    s->d.connection(1);
    // Forty characters exceed the limit of 30 by themselves, so a single committed row is enough
    // to make the stop due.
    s->insert(1, std::string(40, 'a'));
    s->d.connection(2);
    s->insert(2, std::string(40, 'b'));
    s->d.table->EndTransaction(s->d.state, 2, 100, 0);  // over the limit, but connection 1 is open
    s->d.connection(1);
    // With connection 1 finished nothing is open, so the scan exits inside this call. The return
    // below is reached only if it did not stop, and its 0 then fails the comparison with
    // LOG_EXIT_SYNC_END.
    s->d.table->EndTransaction(s->d.state, 2, 200, 1);
    return 0;
}

// The scan stops once the committed volume passes the limit, at the first transaction end at
// which no connection has a transaction open.
TEST(LogSyncHandlers, TheVolumeLimitWaitsForEveryOpenTransaction) {
    Scan s(false, 30);
    EXPECT_EQ(spawnp(volumeRun, &s), LOG_EXIT_SYNC_END);
    EXPECT_EQ(s.run.uploads().size(), 2u);
    // Offset 100 is missing because that transaction end came with flag 0.
    EXPECT_EQ(s.run.max_offsets, (std::vector<uint64_t>{200}));
}

}  // namespace

namespace {

int releaseRun(void* arg) {
    auto* s = static_cast<Scan*>(arg);
    s->states({{5, 1}});
    s->d.connection(1);
    s->insert(1, std::string(40, 'a'));
    // If connection 1 still counted as open after this, the commit at 100 would not stop the scan
    // and the function would return 0.
    s->d.table->Release(s->d.state, 1, 50);  // the connection ends with its transaction open
    s->d.connection(2);
    s->insert(2, std::string(40, 'b'));
    s->d.table->EndTransaction(s->d.state, 2, 100, 1);
    return 0;
}

// A connection released in the middle of a transaction leaves no open transaction behind: the
// volume stop is not held back by it (and nothing points at the freed state).
TEST(LogSyncHandlers, AReleasedConnectionLeavesNoOpenTransaction) {
    Scan s(false, 30);
    EXPECT_EQ(spawnp(releaseRun, &s), LOG_EXIT_SYNC_END);
    EXPECT_EQ(s.run.max_offsets, (std::vector<uint64_t>{100}));
}

}  // namespace

namespace {

// The old and the new image of an update share a long value the update did not change: one blob,
// held by both records; a changed one is stored anew.
TEST(LogSyncHandlers, AnUnchangedLongValueIsSharedByBothImages) {
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        Scan s;
        s.states({{5, 1}});
        std::vector<std::pair<uint32_t, Val>> next = {{1, num("b")}};
        // Column 3 is among the new values only when it changes; left out, it means the old long
        // value still holds.
        if (changed) next.push_back({3, testkit::longv({"new ", "text"})});
        s.d.update(s.t, next, {{0, num(id(1))}, {1, num("a")}, {3, testkit::longv({"long", " val", "ue"})}});
        s.d.commit();
        // Both rounds give the same text, as it shows only that a blob is present. Sharing has to
        // be checked on the references themselves.
        ASSERT_EQ(s.run.uploads(), (std::vector<std::string>{"0|3:5|3:1=a+doc 1:1=b+doc"}));
        const std::string& e = s.run.entries[0];
        // Skips 1 byte of mark, 9 of head, 5 for list code and count, 4 for the single id and 1
        // closing byte: the first record starts at byte 20. This holds only for one list with one
        // publication, which the check above has established.
        const auto* p = reinterpret_cast<const uint8_t*>(e.data()) + 1 + kUploadEntryHead + 5 + 4 + 1;
        const auto* end = reinterpret_cast<const uint8_t*>(e.data()) + e.size();
        RowRecordView old_row, new_row;
        ASSERT_EQ(ParseRowRecord(p, uint32_t(end - p), &old_row), 1);
        // The new image follows directly after the old one, so its start is known only from the
        // total of the first record.
        ASSERT_EQ(ParseRowRecord(p + old_row.total, uint32_t(end - p - old_row.total), &new_row), 1);
        ASSERT_EQ(old_row.blob_count, 1u);
        ASSERT_EQ(new_row.blob_count, 1u);
        const a_hash_pos a = GetBlobRef(old_row.blobs), b = GetBlobRef(new_row.blobs);
        EXPECT_EQ(a == b, !changed);
        uint8_t text[16] = {};
        // The string copies text only after ReadBlob has filled it, whatever the order of the
        // arguments. The returned length matters for the second read, where the 8 bytes of the new
        // text lie over the 10 of the old.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text), s.run.blobs.ReadBlob(a, text, sizeof text)),
                  "long value");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text), s.run.blobs.ReadBlob(b, text, sizeof text)),
                  changed ? "new text" : "long value");
        // A change of 0 leaves the count as it is and returns it: 2 when both images hold the
        // blob, 1 when each has its own.
        EXPECT_EQ(s.run.blobs.ReferenceBlob(a, 0), changed ? 1u : 2u);
        EXPECT_EQ(s.run.blobs.liveBlobs(), changed ? 2u : 1u);
    }
}

}  // namespace
