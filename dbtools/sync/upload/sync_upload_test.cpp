// The upload of a stand-in database end to end: real SQL work, one scan of its live log through
// the upload's scan driver, its merge tables and its emission into a ROWPACK_TABLE_DATA command;
// the command's body is read back by the test peer's codec.
#include "dbtools/sync/upload/sync_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/log/log_decoder.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/sync/driver/sync_schedule.h"
#include "dbtools/sync/protocol/protocol_test_util.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/upload_site_test_util.h"
#include "dbtools/sync/upload/upload_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/protocol_ids.h"
#include "streams/stream_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/heap_fault.h"
#include "testkit/log_append.h"
#include "testkit/sync_peer_codec.h"
#include "testkit/temp_store_env.h"
#include "utils/ut_exit.h"

namespace {

namespace sp = testkit::sync;

using Item = synctest::SubscriptionsItem;

struct Host : SyncUploadHost {
    bool KeepGoing() override { return ++polls <= stop_after; }
    void RaiseEvent(uint32_t code, uint32_t) override { events.push_back(code); }
    void ProgressText(const char*) override {}
    bool CheckProgress(DbsyncSyncCmd*) override {
        ++checks;
        return check_result;
    }
    bool ApplyingDownloadFile() override { return false; }
    int checks = 0;
    bool check_result = true;
    int polls = 0;
    int stop_after = 1 << 30;
    std::vector<uint32_t> events;
};

// The ROWPACK_TABLE_DATA command over a memory stream, its body read back from the chunks.
struct TableData : Wire {
    VZProtocolCommand command{&access, &run, -1, false};
    TableData() { command.SetCmd(VZCMD_ROWPACK_TABLE_DATA); }
    std::string body() {
        EXPECT_NE(command.Send(), 0);
        std::string out;
        for (const sp::Chunk& c : chunks_of(stream->written)) out += c.data;
        return out;
    }
};

// Until the command builders open ROWPACK_TABLE_DATA, the tests open it here.
void openTableData(SyncUpload* upload, TableData* wire) {
    upload->openTableData(&wire->command);
}

// A row of (id, val, doc) as text: "id=val", "+<doc>" when the doc is set (long docs by label).
std::string rowText(const std::vector<sp::Value>& row, const std::map<std::string, std::string>& labels) {
    std::string s = std::to_string(row.at(0).number) + "=" + (row.at(1).null ? "~" : row.at(1).bytes);
    if (row.size() > 2 && !row[2].null) {
        auto l = labels.find(row[2].bytes);
        s += "+" + (l != labels.end() ? l->second : row[2].bytes);
    }
    return s;
}

// The body's rows, table by table, each "1 new", "2 old" or "3 old>new"; false when it does not
// decode whole.
bool decodeBody(const std::string& body, const std::vector<std::vector<sp::Column>>& tables,
                const std::map<std::string, std::string>& labels,
                std::vector<std::map<int64_t, std::string>>* out) {
    size_t at = 0;
    for (const auto& columns : tables) {
        const size_t bitmap = sp::image_bitmap(columns);
        std::map<int64_t, std::string> rows;
        for (;;) {
            if (at >= body.size()) return false;
            const uint8_t op = uint8_t(body[at++]);
            if (op == 0) break;
            if (op > 3) return false;
            std::vector<sp::Value> row;
            size_t used = 0;
            if (!sp::decode_download_row(columns, body.substr(at), bitmap, &row, &used, op != 2))
                return false;
            at += used;
            std::string text = std::to_string(op) + " " + rowText(row, labels);
            if (op == 3) {
                if (at >= body.size() || body[at++] != 1) return false;
                std::vector<sp::Value> now;
                if (!sp::decode_download_row(columns, body.substr(at), bitmap, &now, &used)) return false;
                at += used;
                text += ">" + rowText(now, labels);
            }
            if (!rows.emplace(row.at(0).number, text).second) return false;  // a row twice
        }
        out->push_back(rows);
    }
    return at == body.size();
}

class SyncUploadTest : public upload_test::SiteFixture {
  protected:
    void SetUp() override {
        SiteFixture::SetUp();
        makeSite({"CREATE TABLE DBA.t (id INTEGER NOT NULL PRIMARY KEY, val VARCHAR(20), doc LONG VARCHAR)",
                  "CREATE TABLE DBA.s (id INTEGER NOT NULL PRIMARY KEY, val VARCHAR(20))"},
                 "TABLE DBA.t, TABLE DBA.s WHERE val < 'm'");
        admin_.init(&env_.env, nullptr, 0, 0, nullptr);
    }
    void TearDown() override {
        info_.reset();
        admin_.fini();
        SiteFixture::TearDown();
    }
    void load() {
        info_ = std::make_unique<SyncInfo>(&verbosity_, SyncError::GetSyncError(), nullptr);
        ASSERT_EQ(info_->Initialize(connect().c_str()), 1);
        ASSERT_EQ(info_->LoadSyncInfo(), 1) << testing::PrintToString(errors());
        // Connected as the run's is, holding nothing the test's own statements wait for.
        ASSERT_EQ(info_->db()->Commit(), 1);
        ASSERT_EQ(info_->subscription_count(), 1u);
        sub_ = info_->subscription_at(0);
        item_ = std::make_unique<Item>("rem1", std::vector<SyssyncRow*>{sub_});
    }
    std::unique_ptr<SyncUpload> upload() {
        SyncUploadSettings settings;
        settings.connect_string = connect();
        auto u = std::make_unique<SyncUpload>(&host_, info_.get(), nullptr, &admin_, settings);
        EXPECT_EQ(u->fillUploadInfo({item_.get()}), 0);
        u->initScanLogInfo();
        return u;
    }
    // The upload body of the current upload, in the sorter's order of the tables.
    std::string emit(SyncUpload* u, uint32_t counts[3] = nullptr) {
        TableSorter sorter(1, sub_->article_count);
        EXPECT_EQ(info_->FillTableSorter(&sorter, sub_, 0), 1);
        TableData wire;
        openTableData(u, &wire);
        uint32_t i = 0, up = 0, d = 0;
        EXPECT_EQ(u->dumpLogScannedOperations(&sorter, &i, &up, &d), 1u);
        if (counts) {
            counts[0] = i;
            counts[1] = up;
            counts[2] = d;
        }
        order_.clear();
        for (TableSort_Table* t = sorter.GetFirstTable(); t; t = sorter.GetNextTable())
            order_.push_back(upload_test::packColumns(*t->article));
        return wire.body();
    }

    testkit::TempStoreEnv env_{true};
    VAdmin admin_;
    Host host_;
    std::unique_ptr<SyncInfo> info_;
    SyssyncRow* sub_ = nullptr;
    std::unique_ptr<Item> item_;
    std::vector<std::vector<sp::Column>> order_;
};

// Every way one row's operations since the last synchronization merge, spread over several
// transactions, with long values, a rollback, a download, deletes a connection keeps to itself
// (STOP SYNCHRONIZATION DELETE) and rows moving in and out of a subset:
// the body holds each row once, as its net change.
TEST_F(SyncUploadTest, EachRowsNetChangeReachesThePeer) {
    struct Case {
        int key;
        bool before;                     // the row exists at the last synchronization (val 'v0')
        std::vector<std::string> steps;  // one transaction each; %k is the key
        const char* expected;            // "" when nothing is uploaded
    };
    const Case cases[] = {
        {1, false, {"INSERT INTO DBA.t VALUES (%k, 'a', NULL)"}, "1 %k=a"},
        {2, true, {"UPDATE DBA.t SET val = 'a' WHERE id = %k"}, "3 %k=v0>%k=a"},
        {3, true, {"DELETE FROM DBA.t WHERE id = %k"}, "2 %k=v0"},
        {4,
         false,
         {"INSERT INTO DBA.t VALUES (%k, 'a', NULL)", "UPDATE DBA.t SET val = 'b' WHERE id = %k"},
         "1 %k=b"},
        {5, false, {"INSERT INTO DBA.t VALUES (%k, 'a', NULL)", "DELETE FROM DBA.t WHERE id = %k"}, ""},
        {6,
         true,
         {"UPDATE DBA.t SET val = 'a' WHERE id = %k", "UPDATE DBA.t SET val = 'b' WHERE id = %k"},
         "3 %k=v0>%k=b"},
        {7, true, {"UPDATE DBA.t SET val = 'a' WHERE id = %k", "DELETE FROM DBA.t WHERE id = %k"}, "2 %k=v0"},
        {8,
         true,
         {"DELETE FROM DBA.t WHERE id = %k", "INSERT INTO DBA.t VALUES (%k, 'a', NULL)"},
         "3 %k=v0>%k=a"},
        {9,
         true,
         {"DELETE FROM DBA.t WHERE id = %k", "INSERT INTO DBA.t VALUES (%k, 'a', NULL)",
          "UPDATE DBA.t SET val = 'b' WHERE id = %k"},
         "3 %k=v0>%k=b"},
        {10,
         true,
         {"DELETE FROM DBA.t WHERE id = %k", "INSERT INTO DBA.t VALUES (%k, 'a', NULL)",
          "DELETE FROM DBA.t WHERE id = %k"},
         "2 %k=v0"},
        {11,
         false,
         {"INSERT INTO DBA.t VALUES (%k, 'a', NULL)", "DELETE FROM DBA.t WHERE id = %k",
          "INSERT INTO DBA.t VALUES (%k, 'b', NULL)"},
         "1 %k=b"},
        {12,
         true,
         {"UPDATE DBA.t SET val = 'a' WHERE id = %k", "DELETE FROM DBA.t WHERE id = %k",
          "INSERT INTO DBA.t VALUES (%k, 'b', NULL)"},
         "3 %k=v0>%k=b"},
        // Deleted while the connection's deletes are not synchronized (below): only what came before.
        {13, true, {}, ""},
        {14, true, {"UPDATE DBA.t SET val = 'a' WHERE id = %k"}, "3 %k=v0>%k=a"},
        {15, true, {}, "2 %k=v0"},  // deleted after START SYNCHRONIZATION DELETE
        // Long values: a new one in chunks, one set by an update, one left behind by a delete.
        {20, false, {"INSERT INTO DBA.t VALUES (%k, 'a', '%L70')"}, "1 %k=a+L70"},
        {21, true, {"UPDATE DBA.t SET doc = '%L9' WHERE id = %k"}, "3 %k=v0>%k=v0+L9"},
        {22,
         true,
         {"UPDATE DBA.t SET doc = '%L5' WHERE id = %k", "UPDATE DBA.t SET doc = NULL WHERE id = %k"},
         "3 %k=v0>%k=v0"},
        {23,
         true,
         {"UPDATE DBA.t SET doc = '%L5' WHERE id = %k", "DELETE FROM DBA.t WHERE id = %k"},
         "2 %k=v0"},
        {24, false, {"INSERT INTO DBA.t VALUES (%k, 'a', '')"}, "1 %k=a+"},
        // Work rolled back.
        {30,
         true,
         {"UPDATE DBA.t SET val = 'x' WHERE id = %k; ROLLBACK",
          "INSERT INTO DBA.t VALUES (31, 'x', NULL); ROLLBACK"},
         ""},
    };
    const std::map<std::string, std::string> labels = {{upload_test::blobText(70000, 'L'), "L70"},
                                                       {upload_test::blobText(9000, 'M'), "L9"},
                                                       {upload_test::blobText(5000, 'N'), "L5"}};
    auto expand = [&](std::string s, int key) {
        for (size_t at; (at = s.find("%k")) != std::string::npos;) s.replace(at, 2, std::to_string(key));
        for (const auto& [text, label] : labels)
            for (size_t at; (at = s.find("%" + label)) != std::string::npos;)
                s.replace(at, label.size() + 1, text);
        return s;
    };
    std::vector<std::string> before;
    for (const Case& c : cases)
        if (c.before) before.push_back(expand("INSERT INTO DBA.t VALUES (%k, 'v0', NULL)", c.key));
    // Subset rows: 50 moves out of the publication's rows, 51 moves in, 52 stays out.
    before.push_back("INSERT INTO DBA.s VALUES (50, 'in')");
    before.push_back("INSERT INTO DBA.s VALUES (51, 'out')");
    before.push_back("INSERT INTO DBA.s VALUES (52, 'out')");
    before.push_back("COMMIT");
    run(before);
    load();

    // The last synchronization: everything so far is uploaded.
    uint64_t progress = 0;
    {
        auto first = upload();
        ASSERT_EQ(first->syncUpload(nullptr, nullptr, 1, 0, 0, nullptr), 0)
            << testing::PrintToString(errors());
        progress = first->currentUpload()->max_commit;
        ASSERT_NE(progress, ~0ull);
        ASSERT_GT(progress, 0u);
    }
    sub_->progress = progress;

    for (size_t step = 0; step < 3; ++step) {
        std::vector<std::string> work;
        for (const Case& c : cases) {
            if (step >= c.steps.size()) continue;
            std::string sql = expand(c.steps[step], c.key);
            if (const size_t cut = sql.find("; ROLLBACK"); cut != std::string::npos) {
                run({"COMMIT", sql.substr(0, cut), "ROLLBACK"});
                continue;
            }
            work.push_back(sql);
        }
        if (step == 0) {
            work.push_back("UPDATE DBA.s SET val = 'out' WHERE id = 50");
            work.push_back("UPDATE DBA.s SET val = 'in' WHERE id = 51");
            work.push_back("UPDATE DBA.s SET val = 'still out' WHERE id = 52");
        }
        work.push_back("COMMIT");
        run(work);
    }
    run({"STOP SYNCHRONIZATION DELETE", "DELETE FROM DBA.t WHERE id = 13", "DELETE FROM DBA.t WHERE id = 14",
         "COMMIT", "START SYNCHRONIZATION DELETE", "COMMIT", "DELETE FROM DBA.t WHERE id = 15", "COMMIT"});
    // A download applied on another connection: its rows go back to no one.
    runAsDownload({"INSERT INTO DBA.t VALUES (40, 'downloaded', NULL)",
                   "UPDATE DBA.t SET val = 'downloaded' WHERE id = 2", "COMMIT"});
    host_.events.clear();
    auto u = upload();
    ASSERT_EQ(u->syncUpload(nullptr, nullptr, 1, 0, 0, nullptr), 0) << testing::PrintToString(errors());
    EXPECT_EQ(u->mergeOverflow(), 0u);
    uint32_t counts[3] = {};
    const std::string body = emit(u.get(), counts);
    std::vector<std::map<int64_t, std::string>> tables;
    ASSERT_TRUE(decodeBody(body, order_, labels, &tables)) << body.size();
    ASSERT_EQ(tables.size(), 2u);
    std::map<int64_t, std::string> expected_t;
    for (const Case& c : cases)
        if (*c.expected) expected_t[c.key] = expand(c.expected, c.key);
    const std::map<int64_t, std::string> expected_s = {{50, "2 50=in"}, {51, "1 51=in"}};
    // The sorter puts t and s in some order: find each by its columns.
    const size_t t_at = order_[0].size() == 3 ? 0 : 1;
    EXPECT_EQ(tables[t_at], expected_t);
    EXPECT_EQ(tables[1 - t_at], expected_s);
    uint32_t inserts = 0, updates = 0, deletes = 0;
    for (const auto& table : tables)
        for (const auto& [key, text] : table)
            (text[0] == '1' ? inserts : text[0] == '2' ? deletes : updates)++;
    EXPECT_EQ(counts[0], inserts);
    EXPECT_EQ(counts[1], updates);
    EXPECT_EQ(counts[2], deletes);
    EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
    EXPECT_EQ(std::count(host_.events.begin(), host_.events.end(), 103u), 1) << "the end of the scan, once";
    // Only the long values that pending rows hold are left.
    EXPECT_EQ(u->blobStore()->liveBlobs(), 3u);
}

// Operations that triggers made, in a log the stand-in cannot write (it runs no triggers): an
// insert and an update inside a trigger are never uploaded; a trigger's delete only undoes a row
// that is pending, and not even that when trigger operations are strictly ignored.
TEST_F(SyncUploadTest, OperationsOfTriggersAreNotUploaded) {
    load();
    Article* t = nullptr;
    for (uint32_t i = 0; i < sub_->article_count; ++i)
        if (std::string(sub_->articles[i]->table_name) == "t") t = sub_->articles[i];
    ASSERT_NE(t, nullptr);
    testkit::LogTable table;
    table.name = "t";
    table.columns = {{"id", 2, 4, false}, {"val", 9, 20, true}, {"doc", 10, 2147483647u, true}};
    table.key = {0};
    testkit::LogArticle article;
    article.publication = sub_->publication_id;
    table.articles = {article};
    const auto id = [](uint32_t v) { return testkit::log_int(v, 4); };
    const auto text = [](const std::string& v) { return testkit::log_lstring(v); };
    const auto wholeRow = [&](uint32_t key, const std::string& val) {
        testkit::LogStream r;
        const std::vector<uint8_t> k = id(key), v = text(val);
        r.row(table, {&k, &v, nullptr});
        return r.bytes;
    };
    testkit::LogWriter w;
    w.connect(5, "DBA", 224472120);
    w.define_table(t->table_id, table);
    w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 5);
    const std::vector<uint8_t> k1 = id(1), k2 = id(2), k4 = id(4), a = text("a"), x = text("x");
    w.insert(t->table_id, 5, {{1, {}}}, table, {&k1, &a, nullptr});
    w.insert(t->table_id, 5, {{1, {}}}, table, {&k4, &x, nullptr});
    w.simple(testkit::LOG_TRIGGER_BEGIN, -1, 5);
    w.insert(t->table_id, 5, {{1, {}}}, table, {&k2, &x, nullptr});
    w.row_change(testkit::LOG_UPDATE, t->table_id, 5, {1}, wholeRow(1, "a"), {{1, false, text("b")}});
    w.remove(t->table_id, 5, {1}, wholeRow(3, "v0"));  // nothing pending
    w.remove(t->table_id, 5, {1}, wholeRow(4, "x"));   // pending since the insert above
    w.simple(testkit::LOG_TRIGGER_END, -1, 5);
    w.commit(5);
    const std::string log = dir_.file("triggers.log");
    ASSERT_TRUE(w.write(log));
    sub_->progress = 0;

    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        SyncUploadSettings settings;
        settings.connect_string = connect();
        settings.strictly_ignore_trigger = strict;
        SyncUpload u(&host_, info_.get(), nullptr, &admin_, settings);
        ASSERT_EQ(u.fillUploadInfo({item_.get()}), 0);
        u.initScanLogInfo();
        u.scanRequest()->source_mode = 1;
        u.scanRequest()->log_file_name = const_cast<char*>(log.c_str());
        ASSERT_EQ(u.syncUpload(nullptr, nullptr, 1, 0, 0, nullptr), 0) << testing::PrintToString(errors());
        const std::string body = emit(&u);
        std::vector<std::map<int64_t, std::string>> tables;
        ASSERT_TRUE(decodeBody(body, order_, {}, &tables));
        const size_t t_at = order_[0].size() == 3 ? 0 : 1;
        std::map<int64_t, std::string> expected = {{1, "1 1=a"}};
        if (strict) expected[4] = "1 4=x";
        EXPECT_EQ(tables[t_at], expected);
    }
}

// A long value goes as chunks of at most 65535 bytes, each with its big-endian length.
TEST_F(SyncUploadTest, LongValuesGoInChunksOfAtMost65535Bytes) {
    load();
    struct Case {
        uint32_t length;
        std::vector<uint32_t> chunks;
    } cases[] = {{0, {}}, {1, {1}}, {65535, {65535}}, {65536, {65535, 1}}, {70000, {65535, 4465}}};
    for (const Case& c : cases) {
        auto u = upload();
        TableData wire;
        openTableData(u.get(), &wire);
        const std::string value = upload_test::blobText(c.length, 'c');
        EXPECT_EQ(u->writeBlobBytes(value.data(), c.length), c.length);
        const std::string body = wire.body();
        std::vector<uint32_t> got;
        std::string joined;
        for (size_t at = 0; at + 2 <= body.size();) {
            const uint32_t n = uint8_t(body[at]) << 8 | uint8_t(body[at + 1]);
            got.push_back(n);
            joined += body.substr(at + 2, n);
            at += 2 + n;
        }
        EXPECT_EQ(got, c.chunks) << c.length;
        EXPECT_EQ(joined, value) << c.length;
    }
}

// A damaged log ends the scan with the scanner's report and leaves nothing to upload.
TEST_F(SyncUploadTest, ADamagedLogEndsTheScanWithNoUpload) {
    load();
    run({"INSERT INTO DBA.t VALUES (1, 'a', NULL)", "INSERT INTO DBA.t VALUES (2, 'b', NULL)", "COMMIT"});
    c_.reset();
    // Bytes in the middle of the log's records overwritten.
    // The records of the log's second page overwritten: its checksum no longer holds.
    std::vector<uint8_t> bytes = testkit::read_file(log_);
    ASSERT_GE(bytes.size(), 8192u);
    for (size_t i = 4096 + 64; i < 4096 + 400; ++i) bytes[i] = uint8_t(0x5A ^ i);
    testkit::write_file(log_, bytes);
    auto u = upload();
    const uint16_t code = u->syncUpload(nullptr, nullptr, 1, 0, 0, nullptr);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(u->scanActive());
    const auto errs = errors();
    EXPECT_EQ(count(errs, 8952), 1u) << testing::PrintToString(errs);
    EXPECT_GT(errs.size(), 1u) << "the scanner's own report comes first";
    EXPECT_EQ(u->currentUpload()->merger->IsUploadEmpty(), 1u);
}

struct FaultScan {
    SyncUpload* upload;
    int result = -1;
};

int scanUnderFaults(void* arg) {
    auto* f = static_cast<FaultScan*>(arg);
    f->result = f->upload->syncUpload(nullptr, nullptr, 1, 0, 0, nullptr);
    return 0;
}

// Memory running out anywhere in the scan ends it with 4 and the report of it; never a crash.
TEST_F(SyncUploadTest, AllocationFailuresEndTheScanWith4) {
    std::vector<std::string> work;
    for (int k = 1; k <= 20; ++k)
        work.push_back("INSERT INTO DBA.t VALUES (" + std::to_string(k) + ", 'v', '" +
                       upload_test::blobText(5000, 'x') + "')");
    work.push_back("COMMIT");
    run(work);
    load();
    int failed = 0;
    // Failures from the first allocation on, spread over the scan's set-up, its rows and its end.
    for (int64_t skip : {0, 1, 2, 4, 8, 16, 40, 100, 250, 600, 1500, 4000}) {
        auto u = upload();
        FaultScan scan{u.get()};
        int code = 0;
        {
            testkit::HeapFault fault(skip);
            code = spawnp(scanUnderFaults, &scan);
        }
        EXPECT_EQ(code, 0) << "the scan leaves only through its own exit point";
        code = scan.result;
        if (code == 0) continue;
        ++failed;
        EXPECT_EQ(code, 4) << "skip " << skip << " " << testing::PrintToString(errors());
    }
    EXPECT_GT(failed, 0);
}

// A stop asked for while rows are written fails the upload with its message.
TEST_F(SyncUploadTest, AStopDuringTheUploadFailsIt) {
    std::vector<std::string> work;
    for (int k = 1; k <= 40; ++k)
        work.push_back("INSERT INTO DBA.t VALUES (" + std::to_string(k) + ", 'v', NULL)");
    work.push_back("COMMIT");
    run(work);
    load();
    auto u = upload();
    ASSERT_EQ(u->syncUpload(nullptr, nullptr, 1, 0, 0, nullptr), 0) << testing::PrintToString(errors());
    host_.polls = 0;
    host_.stop_after = 0;  // the 32nd row asks
    TableSorter sorter(1, sub_->article_count);
    ASSERT_EQ(info_->FillTableSorter(&sorter, sub_, 0), 1);
    TableData wire;
    openTableData(u.get(), &wire);
    EXPECT_EQ(u->dumpLogScannedOperations(&sorter, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(u->aborted(), 1u);
    EXPECT_EQ(host_.polls, 1);
    EXPECT_EQ(count(errors(), 13959), 1u);
}

// A write the stream refuses fails the row, the table and the upload.
TEST_F(SyncUploadTest, AFailedWriteFailsTheUpload) {
    std::vector<std::string> work;
    // More than the command holds back before it writes to the stream.
    for (int k = 1; k <= 30; ++k)
        work.push_back("INSERT INTO DBA.t VALUES (" + std::to_string(k) + ", 'v', '" +
                       upload_test::blobText(5000, 'v') + "')");
    work.push_back("COMMIT");
    run(work);
    load();
    auto u = upload();
    ASSERT_EQ(u->syncUpload(nullptr, nullptr, 1, 0, 0, nullptr), 0);
    TableSorter sorter(1, sub_->article_count);
    ASSERT_EQ(info_->FillTableSorter(&sorter, sub_, 0), 1);
    TableData wire;
    wire.stream->write_results = {-1};
    openTableData(u.get(), &wire);
    EXPECT_EQ(u->dumpLogScannedOperations(&sorter, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(u->commError(), 1u);
}

// After a synchronization: a one-off run or an empty schedule keeps the scan, a run that does not
// hover or whose synchronization failed scans again; a hovering run drops what it sent, keeps the
// scan below the discarded-storage threshold and scans again at it. Each case scans the log once
// (about half a second under the sanitizers).
TEST_F(SyncUploadTest, TheRescanDecisionFollowsTheRunAndWhatTheStoreDiscarded) {
    run({"INSERT INTO DBA.t VALUES (1, 'a', NULL)", "INSERT INTO DBA.t VALUES (2, 'b', NULL)", "COMMIT"});
    load();
    struct Case {
        const char* name;
        uint16_t code;
        uint32_t again;
        RescanContext run;
        bool one_off;
        uint32_t threshold;
        uint32_t rescan;
        bool dropped;  // the sent rows left the merge table
    } cases[] = {
        {"empty schedule", 0, 1, {true, true, false}, false, 1u << 20, 0, false},
        {"one-off", 0, 1, {false, true, false}, true, 1u << 20, 0, false},
        {"not hovering", 0, 1, {false, false, false}, false, 1u << 20, 1, false},
        {"failed synchronization", 5, 1, {false, true, false}, false, 1u << 20, 1, false},
        {"volume stop code", 249, 1, {false, true, false}, false, 1u << 20, 0, true},
        {"schedule ends", 0, 0, {false, true, true}, false, 1u << 20, 1, false},
        {"hovering below the threshold", 0, 1, {false, true, false}, false, 1u << 20, 0, true},
        {"hovering at the threshold", 0, 1, {false, true, false}, false, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncUploadSettings settings;
        settings.connect_string = connect();
        settings.hover_rescan_threshold = c.threshold;
        SyncUpload u(&host_, info_.get(), nullptr, &admin_, settings);
        ASSERT_EQ(u.fillUploadInfo({item_.get()}), 0);
        u.initScanLogInfo();
        ASSERT_EQ(u.syncUpload(nullptr, nullptr, 1, 0, 0, nullptr), 0) << testing::PrintToString(errors());
        ASSERT_EQ(u.currentUpload()->merger->liveEntries(), 2u);
        u.setOneOff(c.one_off);
        EXPECT_EQ(u.isRescanRequired(c.code, c.again, c.run, 0), c.rescan);
        EXPECT_EQ(u.currentUpload()->merger->liveEntries(), c.dropped ? 0u : 2u);
        if (c.dropped) {
            uint64_t total = 0, discarded = 0;
            u.getSwappedMemoryUsage(&total, &discarded);
            EXPECT_EQ(discarded, 0u);  // the emptied table was made anew
        }
        EXPECT_EQ(u.prepareForLogRescan(), 0);
        EXPECT_FALSE(u.scanActive());
        EXPECT_EQ(u.rescanReason(), 2u);
    }
}

// A script-version change at the upload's own progress, while another remote user's
// subscription to a shared table is still before it, makes the upload wait for that one; a
// subscription already beyond the change, or none before it, lets it go ahead; the upload's own
// subscription before the change sends it with the new version.
TEST_F(SyncUploadTest, AScriptVersionChangeMakesTheUploadWaitForSubscriptionsBeforeIt) {
    run({"CREATE SYNCHRONIZATION USER rem2",
         "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.p FOR rem2 TYPE tcpip ADDRESS 'host=h2'", "COMMIT"});
    info_ = std::make_unique<SyncInfo>(&verbosity_, SyncError::GetSyncError(), nullptr);
    ASSERT_EQ(info_->Initialize(connect().c_str()), 1);
    ASSERT_EQ(info_->LoadSyncInfo(), 1) << testing::PrintToString(errors());
    info_->db()->Disconnect();
    ASSERT_EQ(info_->subscription_count(), 2u);
    SyssyncRow* mine = info_->subscription_at(0);
    SyssyncRow* other = info_->subscription_at(1);
    if (strcmp(mine->site_name, "rem1") != 0) std::swap(mine, other);
    ASSERT_EQ(mine->article_count, 2u);
    item_ = std::make_unique<Item>("rem1", std::vector<SyssyncRow*>{mine});
    uint32_t table = mine->articles[0]->table_id;
    char v2[] = "v2";
    a_sv_change entries[2] = {{mine->sync_id, v2, nullptr}, {other->sync_id, v2, nullptr}};
    an_sv_change_list changes{2, entries};
    a_sv_table_list tables{1, &table};
    struct Case {
        const char* name;
        uint64_t mine, other;
        uint32_t type;
        bool waits_for_other;
    } cases[] = {
        {"the other before the change", 100, 50, 2, true},
        {"the other beyond the change", 100, 150, 0, false},
        {"both at the change", 100, 100, 0, false},
        {"mine before the change", 50, 100, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mine->progress = c.mine;
        other->progress = c.other;
        auto u = upload();
        u->ScriptVersionChange(&changes, &tables, 100);
        EXPECT_EQ(u->currentUpload()->upload_type, c.type);
        EXPECT_EQ(u->currentUpload()->waited_for, c.waits_for_other ? other->sync_id : 0u);
        EXPECT_EQ(u->currentUpload()->script_version, c.type == 1 ? "v2" : "");
    }
}

}  // namespace

namespace {

// An upload entry as the handlers write it: trigger flag, operation offset, publication lists,
// the end mark, the row records.
std::string entryBytes(uint64_t op_offset,
                       const std::vector<std::pair<uint8_t, std::vector<uint32_t>>>& lists,
                       const std::vector<uint8_t>& records) {
    std::string e(1, '\0');
    for (int i = 0; i < 8; ++i) e += char(op_offset >> (8 * i));
    for (const auto& [code, ids] : lists) {
        e += char(code);
        for (uint32_t v : {uint32_t(ids.size())})
            for (int i = 0; i < 4; ++i) e += char(v >> (8 * i));
        for (uint32_t id : ids)
            for (int i = 0; i < 4; ++i) e += char(id >> (8 * i));
    }
    e += char(UPLOAD_NONE);
    e.append(reinterpret_cast<const char*>(records.data()), records.size());
    return e;
}

// Hands an entry to the scan's output callback in chunks ending at the given offsets (the rest
// last); true when the callback took every chunk.
bool handOver(SyncUpload* u, uint32_t table, uint64_t commit, const std::string& entry,
              std::vector<size_t> cuts = {}, bool continues_first = false) {
    size_t at = 0;
    cuts.push_back(entry.size());
    for (size_t i = 0; i < cuts.size(); ++i) {
        const size_t end = std::min(cuts[i], entry.size());
        a_output_data r{};
        r.op_type = 3;
        r.op_value = table;
        r.position = commit;
        r.data = entry.data() + at;
        r.length = uint32_t(end - at);
        r.continues_prev = i > 0 || continues_first;
        r.continues_next = i + 1 < cuts.size();
        if (SyncUpload::OrderTables(reinterpret_cast<a_output_param*>(static_cast<LogSyncRun*>(u)), nullptr,
                                    &r) != int(r.length))
            return false;
        at = end;
    }
    return true;
}

// What the scan's output callback does with entries: which rows the current upload ends up
// holding, and how many long values are left.
TEST_F(SyncUploadTest, EachEntryCountsOnceForTheOperationsItStillNeeds) {
    load();
    Article* t = nullptr;
    for (uint32_t i = 0; i < sub_->article_count; ++i)
        if (std::string(sub_->articles[i]->table_name) == "t") t = sub_->articles[i];
    ASSERT_NE(t, nullptr);
    // The records are written with the test layout (its long column is domain 16).
    t->columns[2].domain = 16;
    const uint32_t pub = sub_->publication_id;
    sub_->progress = 1000;  // the last synchronization

    struct Case {
        const char* what;
        std::function<void(SyncUpload*, const std::vector<uint8_t>& with_doc)> feed;
        const char* rows;  // the merged rows, upload_test::describe's form, by key
        uint32_t blobs;    // long values left
    } cases[] = {
        {"an entry in three chunks",
         [&](SyncUpload* u, const std::vector<uint8_t>& r) {
             EXPECT_TRUE(handOver(u, t->table_id, 2000, entryBytes(1500, {{1, {pub}}}, r), {5, 21}));
         },
         "1:7=a+doc", 1},
        {"a chunk that starts over drops the partial entry",
         [&](SyncUpload* u, const std::vector<uint8_t>& r) {
             std::string partial = entryBytes(1500, {{1, {pub}}}, upload_test::record(1, {8, "x"}));
             a_output_data d{};
             d.op_type = 3;
             d.op_value = t->table_id;
             d.position = 2000;
             d.data = partial.data();
             d.length = 12;
             d.continues_next = 1;
             SyncUpload::OrderTables(reinterpret_cast<a_output_param*>(static_cast<LogSyncRun*>(u)), nullptr,
                                     &d);
             EXPECT_TRUE(handOver(u, t->table_id, 2000, entryBytes(1501, {{1, {pub}}}, r)));
         },
         "1:7=a+doc", 1},
        {"rolled back",
         [&](SyncUpload* u, const std::vector<uint8_t>& r) {
             u->SetIgnoreOp(1);
             EXPECT_TRUE(handOver(u, t->table_id, 2000, entryBytes(1500, {{1, {pub}}}, r)));
         },
         "", 0},
        {"listed by the same publication twice",
         [&](SyncUpload* u, const std::vector<uint8_t>& r) {
             EXPECT_TRUE(handOver(u, t->table_id, 2000, entryBytes(1500, {{1, {pub, pub}}}, r)));
         },
         "1:7=a+doc", 1},
        {"committed before the last synchronization",
         [&](SyncUpload* u, const std::vector<uint8_t>& r) {
             EXPECT_TRUE(handOver(u, t->table_id, 900, entryBytes(800, {{1, {pub}}}, r)));
         },
         "", 0},
        {"taken already by a scan that restarted earlier",
         [&](SyncUpload* u, const std::vector<uint8_t>& r) {
             u->currentUpload()->max_commit = 2000;
             u->currentUpload()->last_op = 1500;
             EXPECT_TRUE(handOver(u, t->table_id, 2000, entryBytes(1500, {{1, {pub}}}, r)));
             EXPECT_TRUE(handOver(u, t->table_id, 1999,
                                  entryBytes(1400, {{1, {pub}}}, upload_test::record(1, {9, "y"}))));
             EXPECT_TRUE(handOver(u, t->table_id, 2000,
                                  entryBytes(1600, {{1, {pub}}}, upload_test::record(1, {10, "z"}))));
         },
         "1:10=z", 0},
        {"a publication the run does not upload",
         [&](SyncUpload* u, const std::vector<uint8_t>& r) {
             EXPECT_TRUE(handOver(u, t->table_id, 2000, entryBytes(1500, {{1, {pub + 1000}}}, r)));
         },
         "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto u = upload();
        UploadData* d = u->currentUpload();
        d->max_commit = d->last_op = 0;
        u->blobStore()->CreateBlob();
        u->blobStore()->AddToBlob("long", 4);
        uint32_t n = 0;
        upload_test::Row row{7, "a", true, u->blobStore()->CloseBlob(&n)};
        c.feed(u.get(), upload_test::record(1, row));
        std::string got;
        d->merger->forEach([&](uint8_t, a_v_entry_hdl h, const uint8_t*, uint32_t) {
            const uint8_t* bytes = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(d->merger->ReadRow(d->tableStore(t->table_id), h, &bytes, &length), 1);
            got += (got.empty() ? "" : " ") + upload_test::describe(bytes, length);
        });
        EXPECT_EQ(got, c.rows);
        EXPECT_EQ(u->blobStore()->liveBlobs(), c.blobs);
        if (c.blobs == 1) {
            EXPECT_EQ(u->blobStore()->ReleaseBlob(row.doc, 1), 0u) << "one reference";
        }
    }
}

// The abort poll answers for every entry of the scan.
TEST_F(SyncUploadTest, AStopDuringTheScanFailsTheEntry) {
    load();
    auto u = upload();
    host_.stop_after = 0;
    const std::string e = entryBytes(1500, {{1, {sub_->publication_id}}}, upload_test::record(1, {7, "a"}));
    EXPECT_FALSE(handOver(u.get(), 1, 2000, e));
    EXPECT_EQ(count(errors(), 13959), 1u);
}

}  // namespace

namespace {

std::vector<std::string> g_row_log;
short keepRowLog(const char* t) {
    g_row_log.push_back(t ? t : "");
    return 1;
}

// A table of many kinds of column, its rows logged as the upload sends them.
class UploadRowLog : public SyncUploadTest {
  protected:
    void SetUp() override {
        SiteFixture::SetUp();
        makeSite(
            {"CREATE TABLE DBA.v (id INTEGER NOT NULL PRIMARY KEY, n NUMERIC(10,2), d DATE, ts TIMESTAMP, "
             "tm TIME, f DOUBLE, big BIGINT, u UNIQUEIDENTIFIER, b VARBINARY(80), s VARCHAR(300), "
             "doc LONG VARCHAR)"},
            "TABLE DBA.v");
        admin_.init(&env_.env, nullptr, 0, 0, nullptr);
        SyncOutput::AllocOutputObj(synctest::keep_error, synctest::keep_warning, keepRowLog,
                                   synctest::keep_message, nullptr, nullptr, nullptr, 0);
    }
    // The log lines of one emission: the table's line, each row's lines (rows by key: the store
    // may give them in another order), the counts.
    std::vector<std::string> logOfEmission(SyncUpload* u) {
        g_row_log.clear();
        emit(u);
        std::vector<std::string> out, tail;
        std::map<int64_t, std::vector<std::string>> rows;
        std::vector<std::string> row;
        auto endRow = [&] {
            if (row.empty()) return;
            const std::string id = "#25711|id|";
            int64_t key = -1;
            for (const std::string& l : row)
                if (l.rfind(id, 0) == 0) {
                    key = std::stoll(l.substr(id.size()));
                    break;
                }
            EXPECT_TRUE(rows.emplace(key, row).second) << "row " << key << " logged twice";
            row.clear();
        };
        for (const std::string& line : g_row_log) {
            if (line == "#8934" || line == "#8935" || line == "#8903") {
                endRow();
                row.push_back(line);
            } else if (line.rfind("#8936|", 0) == 0 || line.rfind("#8910|", 0) == 0 ||
                       line.rfind("#8937|", 0) == 0) {
                endRow();
                tail.push_back(line);
            } else if (!row.empty()) {
                row.push_back(line);
            } else {
                out.push_back(line);
            }
        }
        endRow();
        for (const auto& [key, lines] : rows) out.insert(out.end(), lines.begin(), lines.end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
};

// With row-value and row-count verbosity every uploaded row is logged column by column in the
// row's order (key first): an insert's new row, an update's old and new rows, a delete's old row;
// NULLs, decimals at their scale, dates and times, a UUID, bytes in hexadecimal, a long text over
// further lines, a long value by its number, length and first bytes; then the table's counts.
// Without that verbosity no value reaches the log.
TEST_F(UploadRowLog, EachUploadedRowIsLoggedColumnByColumn) {
    const std::string long_text = upload_test::blobText(300, 's');
    const std::string doc = upload_test::blobText(40, 'd');
    run({"INSERT INTO DBA.v (id, s) VALUES (1, 'before')", "INSERT INTO DBA.v (id, n) VALUES (2, 7)",
         "COMMIT"});
    load();
    {
        auto first = upload();
        ASSERT_EQ(first->syncUpload(nullptr, nullptr, 1, 0, 0, nullptr), 0)
            << testing::PrintToString(errors());
        sub_->progress = first->currentUpload()->max_commit;
    }
    run(
        {"INSERT INTO DBA.v VALUES (3, -12.5, '2026-12-16', '2026-12-16 13:45:30.123456', '08:09:10.5', 2.5, "
         "-9000000000, '00112233-4455-6677-8899-aabbccddeeff', 0x00FF10, '" +
             long_text + "', '" + doc + "')",
         "INSERT INTO DBA.v (id) VALUES (4)", "UPDATE DBA.v SET s = 'after', n = 0.05 WHERE id = 1",
         "DELETE FROM DBA.v WHERE id = 2", "COMMIT"});

    for (VerbosityInfo verbosity : {VerbosityInfo(0), VerbosityInfo(VERB_ROW_VALUES | VERB_ROW_COUNTS)}) {
        SCOPED_TRACE(verbosity);
        verbosity_ = verbosity;
        auto u = upload();
        ASSERT_EQ(u->syncUpload(nullptr, nullptr, 1, 0, 0, nullptr), 0) << testing::PrintToString(errors());
        const std::vector<std::string> got = logOfEmission(u.get());
        if (verbosity == 0) {
            EXPECT_EQ(got, std::vector<std::string>{}) << "nothing without the verbosity";
            continue;
        }
        std::vector<std::string> nulls_of_4;
        for (const char* c : {"n", "d", "ts", "tm", "f", "big", "u", "b", "s", "doc"})
            nulls_of_4.push_back(std::string("#25711|") + c + "|NULL");
        std::vector<std::string> expected = {
            "#8929|v",
            // id 1: the update, old then new row.
            "#8935", "#9091", "#25711|id|1", "#25711|n|NULL", "#25711|d|NULL", "#25711|ts|NULL",
            "#25711|tm|NULL", "#25711|f|NULL", "#25711|big|NULL", "#25711|u|NULL", "#25711|b|NULL",
            "#25711|s|before", "#25711|doc|NULL", "#9092", "#25711|id|1", "#25711|n|.05", "#25711|d|NULL",
            "#25711|ts|NULL", "#25711|tm|NULL", "#25711|f|NULL", "#25711|big|NULL", "#25711|u|NULL",
            "#25711|b|NULL", "#25711|s|after", "#25711|doc|NULL",
            // id 2: the delete, its old row.
            "#8903", "#25711|id|2", "#25711|n|7.00", "#25711|d|NULL", "#25711|ts|NULL", "#25711|tm|NULL",
            "#25711|f|NULL", "#25711|big|NULL", "#25711|u|NULL", "#25711|b|NULL", "#25711|s|NULL",
            "#25711|doc|NULL",
            // id 3: every kind of value.
            "#8934", "#25711|id|3", "#25711|n|-12.50", "#25711|d|2026-12-16",
            "#25711|ts|2026-12-16 13:45:30.123456", "#25711|tm|08:09:10.500000", "#25711|f|2.5",
            "#25711|big|-9000000000", "#25711|u|00112233-4455-6677-8899-aabbccddeeff", "#25711|b|0x00FF10",
            "#25711|s|" + long_text.substr(0, 256), "#25712|      " + long_text.substr(256), "#10375|doc|1",
            "#10376|1|40", "#10377|1", "#25712|    0x30646464646464646464646464646464",
            "#25712|      64646464646464646464646464646464",
            // id 4: NULLs.
            "#8934", "#25711|id|4"};
        expected.insert(expected.end(), nulls_of_4.begin(), nulls_of_4.end());
        for (const char* count : {"#8936|2|v", "#8910|1|v", "#8937|1|v"}) expected.push_back(count);
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
