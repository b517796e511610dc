// Real SQL work on a stand-in database, its real log scanned with the upload's handlers, every
// committed upload entry merged per row: the merge table then holds each row's net change since
// the last synchronization, as the test peer's codec decodes the rows.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/log/scan_entry.h"
#include "dbtools/sync/sync_db_test_util.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/upload/blob_store.h"
#include "dbtools/sync/upload/log_sync.h"
#include "dbtools/sync/upload/update_merger.h"
#include "dbtools/sync/upload/upload_row.h"
#include "dbtools/sync/upload/upload_site_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/msg_capture.h"
#include "testkit/sync_peer_codec.h"
#include "testkit/temp_store_env.h"
#include "utils/decimal/ap.h"

namespace testkit::sync {
// Values in failure messages.
inline void PrintTo(const Value& v, std::ostream* os) {
    if (v.null) {
        *os << "NULL";
        return;
    }
    *os << v.number;
    if (v.bytes.empty()) return;
    *os << " [" << v.bytes.size() << "]";
    for (size_t i = 0; i < v.bytes.size() && i < 12; ++i)
        *os << ' ' << std::hex << (uint8_t(v.bytes[i]) | 0) << std::dec;
}
}  // namespace testkit::sync

namespace {

namespace sp = testkit::sync;

// The run: the metadata's articles, one blob store and one merge table with a store per table,
// and the output callback doing what the upload does with each transaction's entries.
class MergingRun : public LogSyncRun {
  public:
    explicit MergingRun(SyncInfo* info) : info_(info) {
        admin.init(&env.env, nullptr, 0, 0, nullptr);
        blobs = std::make_unique<SyncBlobMgrLite>(admin.manager(), 0);
        merger = std::make_unique<UpdateMerger>(admin.manager(), blobs.get(), 0);
    }
    ~MergingRun() override {
        merger.reset();
        blobs.reset();
        for (auto& [id, store] : stores) admin.destroy(store);
        admin.fini();
    }
    uint32_t GetTranVolumeLimit() override { return 0; }
    bool IncludePubOps(uint32_t) override { return true; }
    bool IsPubBeingUploaded(uint32_t) override { return true; }
    Article* GetArticle(uint32_t id) override { return info_->GetArticle(id); }
    uint16_t MapLogDomainId(uint16_t d, bool c, uint8_t p, uint8_t s) override {
        return info_->MapLogDomainId(d, c, p, s);
    }
    SyncBlobMgr* Blobs() override { return blobs.get(); }
    bool StrictlyIgnoreTriggerOps() override { return false; }
    void SetIgnoreOp(uint32_t i) override { ignore_ = i; }
    void ResetOpAppliedFlag() override {}
    uint32_t OpWasApplied() override { return 1; }
    void UpdateMaxLogOffset(uint64_t) override {}
    uint32_t ScriptVersionChange(an_sv_change_list*, a_sv_table_list*, uint64_t) override { return 0; }
    void RedefineTable(a_log_table*) override {}

    static int take(a_output_param* param, a_output_share*, void* record) {
        auto* run = static_cast<MergingRun*>(reinterpret_cast<LogSyncRun*>(param));
        auto* r = static_cast<a_output_data*>(record);
        if (r->op_type == 1) {
            run->end = r->position;
            return 0;
        }
        if (!r->continues_prev) run->entry_.clear();
        run->entry_.append(static_cast<const char*>(r->data), r->length);
        if (!r->continues_next && r->op_type == 3) run->merge(r->op_value);
        return int(r->length);
    }

    void merge(uint32_t table_id) {
        const auto* p = reinterpret_cast<const uint8_t*>(entry_.data());
        const auto* end = p + entry_.size();
        uint64_t offset = 0;
        for (int i = 8; i >= 1; --i) offset = offset << 8 | p[i];
        if (offset > last_op) last_op = offset;
        p += kUploadEntryHead;
        uint8_t code = 0;
        while (p < end && *p != UPLOAD_NONE) {
            const uint32_t n = p[1] | p[2] << 8 | p[3] << 16 | uint32_t(p[4]) << 24;
            if (code == 0) code = p[0];
            p += 5 + 4 * uint64_t(n);
        }
        ++p;
        const uint32_t length = uint32_t(end - p);
        if (offset <= from) {
            UpdateMerger::RefBlobs(blobs.get(), p, length, -1, -1);
            ++before_start;
            return;
        }
        if (ignore_) {
            // Rolled back: the blobs the entry held go.
            UpdateMerger::RefBlobs(blobs.get(), p, length, -1, -1);
            ++rolled_back;
            return;
        }
        VStore*& store = stores[table_id];
        if (store == nullptr) store = admin.create(TC_PAGE_STORE);
        BlobRefCnt counters;
        EXPECT_EQ(merger->AddUpdate(store, p, code, length, GetArticle(table_id), &counters, 0), 1);
        UpdateMerger::RefBlobs(blobs.get(), p, length, counters.first - 1, counters.second - 1);
    }

    a_scan_log request(std::string* log) {
        a_scan_log r{};
        r.client_kind = LOG_CLIENT_SYNC;
        r.source_mode = 1;
        r.errorrtn = r.msgrtn = r.logrtn = r.warningrtn = testkit::MessageCapture::callback();
        r.log_file_name = &(*log)[0];
        r.inline_limit = 256;
        r.raw_values = 1;
        r.stage_long_values = 1;
        r.keep_long_inline = 1;
        r.handlers = &LogSync;
        r.output_callback = take;
        r.output_param = reinterpret_cast<a_output_param*>(static_cast<LogSyncRun*>(this));
        info_->AttachToScan(&r);
        return r;
    }

    testkit::TempStoreEnv env;
    VAdmin admin;
    std::unique_ptr<SyncBlobMgrLite> blobs;
    std::unique_ptr<UpdateMerger> merger;
    std::map<uint32_t, VStore*> stores;
    uint64_t end = 0, last_op = 0;
    int rolled_back = 0, before_start = 0;
    uint64_t from = 0;

  private:
    SyncInfo* info_;
    uint32_t ignore_ = 0;
    std::string entry_;
};

class UploadScan : public upload_test::SiteFixture {
  protected:
    void SetUp() override {
        SiteFixture::SetUp();
        makeSite({"CREATE TABLE DBA.t (id INTEGER NOT NULL PRIMARY KEY, val VARCHAR(20), doc LONG VARCHAR)"},
                 "TABLE DBA.t");
    }
    // Scans the log from `start` to its end through the run; the poll's code.
    int scan(MergingRun* r, uint64_t start) {
        testkit::MessageCapture capture;
        std::string log = log_;
        a_scan_log request = r->request(&log);
        int16_t code = 0;
        void* h = DBScanLogInit(&request, &code);
        EXPECT_NE(h, nullptr) << code;
        if (!h) return -1;
        // The whole log: the operations up to the last synchronization are not merged again.
        r->from = start;
        uint64_t end = ~0ull;
        const int polled = DBScanLogPoll(h, 0, nullptr, &end);
        DBScanLogFini(h, static_cast<int16_t>(polled), 1);
        for (const auto& m : capture.messages()) scan_texts.push_back(std::to_string(m.id) + " " + m.text);
        return polled;
    }

    // A new table in its own publication for rem1, and the metadata loaded: its article.
    Article* loadNewTable(const std::string& create, const std::string& name, SyncInfo* info) {
        run({create, "CREATE PUBLICATION DBA.p_" + name + " (TABLE DBA." + name + ")",
             "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.p_" + name +
                 " FOR rem1 TYPE tcpip ADDRESS 'host=h1'",
             "COMMIT"});
        EXPECT_EQ(info->Initialize(connect().c_str()), 1);
        EXPECT_EQ(info->LoadSyncInfo(), 1) << testing::PrintToString(errors());
        info->db()->Disconnect();
        for (uint32_t id = 0; id < 100000; ++id)
            if (Article* a = info->GetArticle(id); a && name == a->table_name) return a;
        ADD_FAILURE() << "no article for " << name;
        return nullptr;
    }

    std::vector<std::string> scan_texts;
};

// Inserts, updates, deletes, long values and a rollback after the last synchronization become
// exactly each row's net change.
TEST_F(UploadScan, OneScanOfTheLiveLogBecomesEachRowsNetChange) {
    const std::string long8 = upload_test::blobText(12000, 'L');
    run({"INSERT INTO DBA.t VALUES (1, 'a', NULL)", "INSERT INTO DBA.t VALUES (2, 'b', NULL)",
         "INSERT INTO DBA.t VALUES (3, 'c', NULL)", "INSERT INTO DBA.t VALUES (4, 'd', NULL)", "COMMIT"});
    SyncInfo info(&verbosity_, SyncError::GetSyncError(), nullptr);
    ASSERT_EQ(info.Initialize(connect().c_str()), 1);
    ASSERT_EQ(info.LoadSyncInfo(), 1) << testing::PrintToString(errors());
    info.db()->Disconnect();
    uint64_t last_sync = 0;
    {
        MergingRun first(&info);
        EXPECT_EQ(scan(&first, 0), LOG_EXIT_FILE_END);
        last_sync = first.last_op;
        ASSERT_GT(last_sync, 0u);
    }
    run({"UPDATE DBA.t SET val = 'a2' WHERE id = 1", "DELETE FROM DBA.t WHERE id = 3",
         "UPDATE DBA.t SET doc = '" + std::string(9000, 'x') + "' WHERE id = 4",
         "INSERT INTO DBA.t VALUES (5, 'e', NULL)", "COMMIT", "INSERT INTO DBA.t VALUES (7, 'g', NULL)",
         "UPDATE DBA.t SET val = 'x' WHERE id = 2", "ROLLBACK", "UPDATE DBA.t SET val = 'a3' WHERE id = 1",
         "INSERT INTO DBA.t VALUES (6, 'f', NULL)", "DELETE FROM DBA.t WHERE id = 6",
         "DELETE FROM DBA.t WHERE id = 4", "INSERT INTO DBA.t VALUES (4, 'd2', NULL)",
         "INSERT INTO DBA.t VALUES (8, 'h', '" + long8 + "')", "COMMIT"});

    // A download applied on another connection: its rows go back to no one.
    runAsDownload({"INSERT INTO DBA.t VALUES (9, 'downloaded', NULL)", "COMMIT"});
    MergingRun r(&info);
    EXPECT_EQ(scan(&r, last_sync), LOG_EXIT_FILE_END) << testing::PrintToString(scan_texts);
    // The stand-in logs no rolled-back work; the rows of the last synchronization are read again
    // and left out.
    EXPECT_EQ(r.rolled_back, 0);
    EXPECT_EQ(r.before_start, 4);
    EXPECT_EQ(r.merger->mergeOverflow(), 0u);

    Article* article = nullptr;
    for (auto& [id, store] : r.stores) article = info.GetArticle(id);
    ASSERT_NE(article, nullptr);
    // The peer's columns: long values as the upload carries them, outside the row.
    std::vector<sp::Column> wire;
    for (uint32_t i = 0; i < article->column_count; ++i) {
        const Column& c = article->columns[i];
        wire.push_back(
            {c.name, uint8_t(IsBlobDomain(c.domain) ? 16 : c.domain),
             uint8_t((c.flags & Column::NULLABLE ? 0x80 : 0) | (c.flags & Column::PRIMARY_KEY ? 0x40 : 0)),
             0});
    }
    std::map<int64_t, std::string> got;
    r.merger->forEach([&](uint8_t kind, a_v_entry_hdl h, const uint8_t*, uint32_t) {
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(r.merger->ReadRow(r.stores.begin()->second, h, &bytes, &length), 1);
        std::string text = std::to_string(kind);
        int64_t key = -1;
        while (length > 0) {
            RowRecordView v;
            ASSERT_EQ(ParseRowRecord(bytes, length, &v), 1);
            std::vector<sp::Value> row;
            size_t used = 0;
            ASSERT_TRUE(sp::decode_row(
                wire, std::string(reinterpret_cast<const char*>(v.pack), v.pack_length), &row, &used));
            EXPECT_EQ(used, v.pack_length);
            key = row[0].number;
            text += " " + std::to_string(v.code) + ":" + std::to_string(row[0].number) + "=" +
                    (row[1].null ? "~" : row[1].bytes);
            for (uint32_t k = 0; k < v.blob_count; ++k) {
                a_hash_pos at = GetBlobRef(v.blobs + k * kBlobRef);
                uint32_t n = 0;
                ASSERT_EQ(r.blobs->GetBlobLen(at, &n), 1u);
                std::string value(n, '\0');
                value.resize(r.blobs->ReadBlob(at, reinterpret_cast<uint8_t*>(&value[0]), n));
                text += value == long8 ? "+long8" : "+doc" + std::to_string(n);
            }
            bytes += v.total;
            length -= v.total;
        }
        got[key] = text;
    });
    const std::map<int64_t, std::string> expected = {
        {1, "3 3:1=a 1:1=a3"}, {3, "2 2:3=c"}, {4, "3 3:4=d 1:4=d2"}, {5, "1 1:5=e"}, {8, "1 1:8=h+long8"},
    };
    EXPECT_EQ(got, expected);
    // Only the long value a pending row holds is left; the one an update made and a delete
    // dropped, and those of rolled-back work, are gone.
    EXPECT_EQ(r.blobs->liveBlobs(), 1u);
}

// Each merged row's last record (the row as it is now) decoded by the peer's codec, its long
// values read from the blob store in the pack's column order; keyed by the first column.
std::map<int64_t, std::vector<sp::Value>> peerRows(MergingRun* r, const std::vector<sp::Column>& wire) {
    std::map<int64_t, std::vector<sp::Value>> out;
    r->merger->forEach([&](uint8_t, a_v_entry_hdl h, const uint8_t*, uint32_t) {
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(r->merger->ReadRow(r->stores.begin()->second, h, &bytes, &length), 1);
        std::vector<sp::Value> row;
        while (length > 0) {
            RowRecordView v;
            ASSERT_EQ(ParseRowRecord(bytes, length, &v), 1);
            size_t used = 0;
            ASSERT_TRUE(sp::decode_row(
                wire, std::string(reinterpret_cast<const char*>(v.pack), v.pack_length), &row, &used));
            EXPECT_EQ(used, v.pack_length);
            uint32_t k = 0;
            for (size_t i = 0; i < wire.size(); ++i) {
                if (!IsBlobDomain(wire[i].domain) || row[i].null) continue;
                ASSERT_LT(k, v.blob_count);
                a_hash_pos at = GetBlobRef(v.blobs + kBlobRef * k++);
                uint32_t n = 0;
                ASSERT_EQ(r->blobs->GetBlobLen(at, &n), 1u);
                row[i].bytes.assign(n, '\0');
                row[i].bytes.resize(r->blobs->ReadBlob(at, reinterpret_cast<uint8_t*>(&row[i].bytes[0]), n));
            }
            EXPECT_EQ(k, v.blob_count);
            bytes += v.total;
            length -= v.total;
        }
        out[row.at(0).number] = row;
    });
    return out;
}

// An exact decimal as the peer reads it: the number record's bytes.
sp::Value decimal(const char* text) {
    sp::Value v;
    if (text == nullptr) {
        v.null = true;
        return v;
    }
    ap number[AP_MAX_BYTES];
    EXPECT_EQ(s_to_num(text, strlen(text), number, AP_MAX_DIGITS, nullptr), 1) << text;
    v.bytes.assign(reinterpret_cast<const char*>(number), number[0] + 2u);
    return v;
}

sp::Value integer(int64_t n) {
    sp::Value v;
    v.number = n;
    return v;
}

// Decimal columns of several precisions and scales reach the merge table as the exact numbers
// that were written, signs, zero and NULL included, as the peer decodes them.
TEST_F(UploadScan, DecimalColumnsTravelAsTheirExactNumbers) {
    struct Case {
        int id;
        const char* values[6];  // nullptr: NULL
    };
    const Case cases[] = {
        {1, {"123.45", "9999999999", "123456789.123456", "0.999", "9", "12345678901234.5"}},
        {2, {"-0.05", "-1", "-0.000001", "-0.001", "-9", "-0.1"}},
        {3, {"0", "0", "0", "0", "0", "0"}},
        {4, {nullptr, nullptr, nullptr, nullptr, "1", nullptr}},
        {5, {"-999.99", "-9999999999", "-987654321.000001", "0.5", "5", "99999999999999.9"}},
        {6, {"100", "1000000000", "100000000", "0.1", "1", "0.5"}},
    };
    std::vector<std::string> work;
    for (const Case& c : cases) {
        std::string sql = "INSERT INTO DBA.d VALUES (" + std::to_string(c.id);
        for (const char* v : c.values) sql += std::string(", ") + (v ? v : "NULL");
        work.push_back(sql + ")");
    }
    // An update leaves the row as its new values.
    work.push_back("UPDATE DBA.d SET n52 = -1.5, n306 = 42.42 WHERE id = 6");
    work.push_back("COMMIT");
    SyncInfo info(&verbosity_, SyncError::GetSyncError(), nullptr);
    Article* article = loadNewTable(
        "CREATE TABLE DBA.d (id INTEGER NOT NULL PRIMARY KEY, n52 NUMERIC(5,2), d100 DECIMAL(10,0), "
        "n306 NUMERIC(30,6), d33 DECIMAL(3,3), n1 NUMERIC(1,0) NOT NULL, d161 DECIMAL(16,1))",
        "d", &info);
    ASSERT_NE(article, nullptr);
    run(work);
    auto r = std::make_unique<MergingRun>(&info);
    ASSERT_EQ(scan(r.get(), 0), LOG_EXIT_FILE_END) << testing::PrintToString(scan_texts);
    const std::vector<sp::Column> wire = upload_test::packColumns(*article);
    ASSERT_EQ(wire.size(), 7u);
    for (size_t i = 1; i < wire.size(); ++i) EXPECT_TRUE(wire[i].domain == 3 || wire[i].domain == 27);
    const auto got = peerRows(r.get(), wire);
    std::map<int64_t, std::vector<sp::Value>> expected;
    for (const Case& c : cases) {
        std::vector<sp::Value>& row = expected[c.id];
        row.push_back(integer(c.id));
        for (const char* v : c.values) row.push_back(decimal(v));
    }
    expected[6][1] = decimal("-1.5");
    expected[6][3] = decimal("42.42");
    EXPECT_EQ(got, expected);
}

// A long value of each long domain goes from the upload's writer through the peer's codec whole:
// the row carries its null bit (nullable columns only) and the value travels beside the row.
TEST_F(UploadScan, LongValuesOfEveryLongDomainReachThePeerWhole) {
    const std::string texts[] = {upload_test::blobText(9000, 'a'), upload_test::blobText(70000, 'b'),
                                 upload_test::blobText(5000, 'c'), upload_test::blobText(4097, 'd'),
                                 upload_test::blobText(3000, 'e')};
    // Long bit strings travel as the text of their bits, whether the reader kept them or staged them.
    const std::string bits[] = {"0" + std::string(5000, '1') + std::string(3000, '0') + "1", "10"};
    auto quoted = [](const std::string& t) { return "'" + t + "'"; };
    SyncInfo info(&verbosity_, SyncError::GetSyncError(), nullptr);
    const std::string create =
        "CREATE TABLE DBA.l (id INTEGER NOT NULL PRIMARY KEY, a LONG VARCHAR NOT NULL, b LONG BINARY, "
        "c LONG NVARCHAR, x XML, y LONG VARBIT, z VARCHAR(10))";
    Article* article = loadNewTable(create, "l", &info);
    ASSERT_NE(article, nullptr);
    ASSERT_EQ(article->column_count, 7u);
    const uint16_t domains[] = {2, 10, 12, 36, 32, 31, 9};
    for (uint32_t i = 0; i < article->column_count; ++i) EXPECT_EQ(article->columns[i].domain, domains[i]);
    run({"INSERT INTO DBA.l VALUES (1, " + quoted(texts[0]) + ", " + quoted(texts[1]) + ", " +
             quoted(texts[2]) + ", " + quoted(texts[3]) + ", " + quoted(bits[0]) + ", 'after')",
         "INSERT INTO DBA.l VALUES (2, " + quoted(texts[4]) + ", NULL, NULL, NULL, NULL, NULL)",
         "INSERT INTO DBA.l VALUES (3, '', NULL, " + quoted(texts[0]) + ", NULL, " + quoted(bits[1]) +
             ", 'z')",
         "COMMIT"});
    auto r = std::make_unique<MergingRun>(&info);
    ASSERT_EQ(scan(r.get(), 0), LOG_EXIT_FILE_END) << testing::PrintToString(scan_texts);
    const std::vector<sp::Column> wire = upload_test::packColumns(*article);
    const auto got = peerRows(r.get(), wire);
    auto text = [](const std::string& t) {
        sp::Value v;
        v.bytes = t;
        return v;
    };
    sp::Value null;
    null.null = true;
    const std::map<int64_t, std::vector<sp::Value>> expected = {
        {1,
         {integer(1), text(texts[0]), text(texts[1]), text(texts[2]), text(texts[3]), text(bits[0]),
          text("after")}},
        {2, {integer(2), text(texts[4]), null, null, null, null, null}},
        {3, {integer(3), text(""), null, text(texts[0]), null, text(bits[1]), text("z")}},
    };
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [id, row] : expected)
        for (size_t i = 0; i < row.size(); ++i)
            EXPECT_TRUE(got.at(id).at(i) == row[i])
                << "row " << id << " column " << wire[i].name << " domain " << int(wire[i].domain) << " size "
                << got.at(id).at(i).bytes.size();
}

}  // namespace
