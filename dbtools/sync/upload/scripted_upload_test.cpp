#include "dbtools/sync/upload/scripted_upload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "testkit/esql_client.h"
#include "testkit/sync_peer_codec.h"
#include "utils/decimal/ap.h"

namespace {

namespace sp = testkit::sync;

// The table's columns as the test peer's codec lays out an upload row: key first.
std::vector<sp::Column> peer_columns() {
    std::vector<sp::Column> c(4);
    c[0] = {"id", 2, 0x40, 4};
    c[1] = {"name", 9, 0x80, 120};
    c[2] = {"amount", 3, 0, 10};
    c[3] = {"doc", 12, 0x80, 0};
    return c;
}

sp::Value num(int64_t v) {
    sp::Value x;
    x.number = v;
    return x;
}
sp::Value text(std::string v) {
    sp::Value x;
    x.bytes = std::move(v);
    return x;
}
sp::Value nul() {
    sp::Value x;
    x.null = true;
    return x;
}
sp::Value dec(const char* t) {
    uint8_t record[AP_MAX_BYTES];
    s_to_num(t, strlen(t), record, AP_MAX_DIGITS, nullptr);
    return text(std::string(reinterpret_cast<char*>(record), record[0] + 2u));
}

class ScriptedUploadTest : public synctest::ClientDatabaseFixture {
  protected:
    void SetUp() override {
        ClientDatabaseFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_database("client.db"));
        ASSERT_EQ(admin_.connect(connect_string()), 0);
        run(
            {"CREATE TABLE DBA.t (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(120) NULL, "
             "amount NUMERIC(10,2) NOT NULL, doc LONG BINARY NULL)",
             "CREATE TABLE DBA.other (k INTEGER NOT NULL PRIMARY KEY)"});
    }
    void TearDown() override {
        hooks_.reset();
        info_.reset();
        ClientFixture::TearDown();
    }
    void run(const std::vector<std::string>& statements) {
        for (const std::string& sql : statements)
            ASSERT_EQ(admin_.run(sql), 0) << sql << ": " << testkit::esql_message(&admin_.ca);
        admin_.run("COMMIT");
    }
    // The procedures (insert, update, delete; null: none) of the publication, then the metadata.
    void publish(const char* insert, const char* update, const char* remove) {
        std::string uses;
        const char* kinds[] = {"INSERT", "UPDATE", "DELETE"};
        const char* bodies[] = {insert, update, remove};
        const char* results[] = {"id INTEGER, name VARCHAR(120), amount NUMERIC(10,2), doc LONG BINARY",
                                 "id INTEGER, name VARCHAR(120), amount NUMERIC(10,2), doc LONG BINARY, "
                                 "id2 INTEGER, name2 VARCHAR(120), amount2 NUMERIC(10,2), doc2 LONG BINARY",
                                 "id INTEGER, name VARCHAR(120), amount NUMERIC(10,2), doc LONG BINARY"};
        for (int k = 0; k < 3; ++k) {
            if (!bodies[k]) continue;
            const std::string name = std::string("up_") + kinds[k];
            run({"CREATE PROCEDURE DBA." + name + "() RESULT (" + results[k] + ") BEGIN " + bodies[k] +
                 " END"});
            uses +=
                std::string(uses.empty() ? "" : ", ") + "PROCEDURE DBA." + name + " FOR UPLOAD " + kinds[k];
        }
        run({"CREATE PUBLICATION DBA.p WITH SCRIPTED UPLOAD (TABLE DBA.t" +
                 (uses.empty() ? std::string() : " USING (" + uses + ")") + ", TABLE DBA.other)",
             "CREATE SYNCHRONIZATION USER rem1",
             "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.p FOR rem1 TYPE tcpip ADDRESS 'host=h1'",
             "CREATE PROCEDURE DBA.sp_hook_dbvzsync_set_upload_end_progress() BEGIN "
             "UPDATE #hook_dict SET value = '5000' WHERE name = 'end progress'; "
             "UPDATE #hook_dict SET value = 'TRUE' WHERE name = 'end progress is bigint'; END"});
        info_ = std::make_unique<SyncInfo>(&verbosity_, SyncError::GetSyncError(), nullptr);
        ASSERT_EQ(info_->Initialize(connect_string().c_str()), 1);
        ASSERT_EQ(info_->LoadSyncInfo(), 1) << testing::PrintToString(errors());
        hooks_ = std::make_unique<HookObject>(info_.get(), &verbosity_);
        ASSERT_EQ(hooks_->InitHooks(), 1);
        ASSERT_EQ(info_->subscription_count(), 1u);
        sub_ = info_->subscription_at(0);
        sub_->progress = 100;
        pub_.subscription = sub_;
        upload_.pubs = {&pub_};
        sorter_ = std::make_unique<TableSorter>(1, 16);
        ASSERT_EQ(info_->FillTableSorter(sorter_.get(), sub_, 0), 1);
    }
    // Runs the upload: its result, the bytes sent, the counts.
    uint32_t upload(std::string* sent, uint32_t counts[3], bool generating = false) {
        ScriptedUploadRun r;
        r.info = info_.get();
        r.hooks = hooks_.get();
        r.upload = &upload_;
        r.tables = sorter_.get();
        r.script_version = "v1";
        r.generating = generating;
        r.write = [sent](const void* b, uint32_t n) {
            sent->append(static_cast<const char*>(b), n);
            return 1;
        };
        ScriptedUpload s(r);
        return s.dumpScriptGeneratedOperations(&counts[0], &counts[1], &counts[2]);
    }
    std::string first_error() {
        const auto e = errors();
        return e.empty() ? "" : e.front().substr(0, e.front().find('|'));
    }

    testkit::EsqlConnection admin_;
    VerbosityInfo verbosity_ = 0;
    std::unique_ptr<SyncInfo> info_;
    std::unique_ptr<HookObject> hooks_;
    SyssyncRow* sub_ = nullptr;
    PubInfo pub_;
    UploadData upload_;
    std::unique_ptr<TableSorter> sorter_;
};

// One upload row as the peer's codec reads it: the operation, the image, the new image of an update.
struct Got {
    uint8_t op = 0;
    std::vector<sp::Value> image, second;
    bool operator==(const Got& o) const { return op == o.op && image == o.image && second == o.second; }
};

// The rows of each table in the sorter's order; "damaged" when the bytes do not read as rows.
std::vector<std::vector<Got>> read_upload(const std::string& sent, TableSortBase* sorter) {
    std::vector<std::vector<Got>> out;
    size_t at = 0;
    for (TableSort_Table* t = sorter->GetFirstTable(); t; t = sorter->GetNextTable()) {
        const std::vector<sp::Column> cols =
            std::string(t->name()) == "t" ? peer_columns() : std::vector<sp::Column>{{"k", 2, 0x40, 4}};
        const size_t bitmap = sp::image_bitmap(cols);
        out.emplace_back();
        for (;;) {
            if (at >= sent.size()) return {};
            Got g;
            g.op = uint8_t(sent[at++]);
            if (g.op == 0) break;
            size_t used = 0;
            if (!sp::decode_download_row(cols, sent.substr(at), bitmap, &g.image, &used, g.op != 2))
                return {};
            at += used;
            if (g.op == 3) {
                if (at >= sent.size() || sent[at++] != 1) return {};
                if (!sp::decode_download_row(cols, sent.substr(at), bitmap, &g.second, &used)) return {};
                at += used;
            }
            out.back().push_back(g);
        }
    }
    return at == sent.size() ? out : std::vector<std::vector<Got>>{};
}

// The procedures' rows (every result set of the table's shape) reach the wire as the peer's codec
// reads upload rows: inserts, the old and new image of an update, deletes; long values whole; each
// table ended by a byte 0 (also a table without procedures); the upload's end is the hook's end
// progress.
TEST_F(ScriptedUploadTest, TheProceduresRowsAreSentAsUploadRows) {
    // Longer than the first piece of a fetched character value, within the column.
    const std::string big(70000, 'b'), name(120, 'n');
    run({"CREATE TABLE DBA.docs (id INTEGER PRIMARY KEY, doc LONG BINARY)",
         "INSERT INTO DBA.docs VALUES (4, '" + big + "')"});
    // The amount with every digit its precision allows: its text is longer than the precision.
    const std::string inserts = "SELECT 1, 'one', 12.50, NULL; SELECT id, '" + name +
                                "', 3, doc FROM DBA.docs; SELECT 5, NULL, -12345678.99, NULL;";
    ASSERT_NO_FATAL_FAILURE(publish(inserts.c_str(), "SELECT 2, 'old', 1.00, NULL, 2, NULL, 2.25, NULL;",
                                    "SELECT 3, NULL, 0, NULL;"));
    std::string sent;
    uint32_t counts[3] = {9, 9, 9};
    ASSERT_EQ(upload(&sent, counts), 1u) << testing::PrintToString(errors());
    std::vector<Got> t = {
        {1, {num(1), text("one"), dec("12.50"), nul()}, {}},
        {1, {num(4), text(name), dec("3"), text(big)}, {}},
        {1, {num(5), nul(), dec("-12345678.99"), nul()}, {}},
        {3, {num(2), text("old"), dec("1.00"), nul()}, {num(2), nul(), dec("2.25"), nul()}},
        {2, {num(3), nul(), dec("0"), nul()}, {}},
    };
    std::vector<std::vector<Got>> expected;
    for (TableSort_Table* x = sorter_->GetFirstTable(); x; x = sorter_->GetNextTable())
        expected.push_back(std::string(x->name()) == "t" ? t : std::vector<Got>{});
    EXPECT_TRUE(read_upload(sent, sorter_.get()) == expected) << sent.size() << " bytes";
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(counts[2], 1u);
    EXPECT_EQ(upload_.max_commit, 5000u);
}

// Results the table cannot take fail the upload with their message: a column too few or too
// many (for an update: one image instead of two), a NULL where none may be, a value longer than
// its column; and an end below the subscription's progress fails before any procedure runs.
TEST_F(ScriptedUploadTest, AResultTheTableCannotTakeFailsTheUpload) {
    // More bytes than the name's width holds: 120 characters of up to four bytes in this UTF-8 database.
    const std::string too_long = "SELECT 1, '" + std::string(481, 'n') + "', 1.5, NULL;";
    struct Case {
        const char* what;
        const char* insert;
        const char* update;
        uint64_t progress;
        const char* error;
    } cases[] = {
        {"a column too few", "SELECT 1, 'one', 1.5;", nullptr, 100, "#14774"},
        {"a column too many", "SELECT 1, 'one', 1.5, NULL, 7;", nullptr, 100, "#14774"},
        {"one image for an update", nullptr, "SELECT 1, 'one', 1.5, NULL;", 100, "#14774"},
        {"NULL in the key", "SELECT NULL, 'one', 1.5, NULL;", nullptr, 100, "#14798"},
        {"a value too long", too_long.c_str(), nullptr, 100, "#14832"},
        {"the end before the progress", "SELECT 1, 'one', 1.5, NULL;", nullptr, 5001, "#17072"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        synctest::g_texts.clear();
        hooks_.reset();
        info_.reset();
        upload_.pubs.clear();
        admin_.run("DROP PUBLICATION DBA.p");
        admin_.run("DROP SYNCHRONIZATION USER rem1");
        admin_.run("DROP PROCEDURE DBA.up_INSERT");
        admin_.run("DROP PROCEDURE DBA.up_UPDATE");
        admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_set_upload_end_progress");
        admin_.run("COMMIT");
        ASSERT_NO_FATAL_FAILURE(publish(c.insert, c.update, nullptr));
        sub_->progress = c.progress;
        std::string sent;
        uint32_t counts[3] = {};
        EXPECT_EQ(upload(&sent, counts), 0u);
        EXPECT_EQ(first_error(), c.error) << testing::PrintToString(errors());
        // The upload's dictionary went with it (the procedure's open result did not keep it): the
        // hooks after a failed upload make their own.
        EXPECT_EQ(info_->db()->Exec("create table #hook_dict( name varchar(128) not null unique, value "
                                    "varchar(10240) not null )"),
                  1)
            << c.what;
        info_->db()->Exec("drop table #hook_dict");
        if (std::string(c.error) == "#17072") {
            EXPECT_TRUE(sent.empty());
        }
    }
}

}  // namespace
