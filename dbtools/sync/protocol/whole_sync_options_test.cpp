// What the options of a run change in the run: the explicit scan range, the offline log folder, what of
// the triggers' work is uploaded, the temporary store's cache sizes, the rows of each download statement,
// and what the caller is told while the client scans and waits for its download.
#include <filesystem>
#include <mutex>
#include <set>

#include "dbtools/sync/protocol/whole_sync_test_util.h"
#include "testkit/esql_control.h"

namespace whole_sync {
namespace {

class WholeSyncOptions : public WholeSync {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WholeSync::SetUp());
        std::vector<testkit::NumberedText> texts = synctest::client_texts();
        for (const testkit::NumberedText& t : std::vector<testkit::NumberedText>{{10091, ""},
                                                                                 {8963, ""},
                                                                                 {11218, ""},
                                                                                 {10088, ""},
                                                                                 {10089, ""},
                                                                                 {13355, "|%1"},
                                                                                 {5538, "|%1"},
                                                                                 {25726, "|%1"},
                                                                                 {25719, "|%1"},
                                                                                 {18423, "|%1!u!"},
                                                                                 {18454, "|%1!u!"},
                                                                                 {18455, "|%1!u!"},
                                                                                 {8936, "|%1!u!|%2"}})
            texts.push_back(t);
        // The library reads its texts when the tools start.
        a_tools_init_parms init = {nullptr};
        ToolsFini(&init);
        res_.reset();
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages(texts));
        ToolsInit(&init);
        start_peer();
        for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
        std::lock_guard<std::mutex> g(g_events_lock);
        g_events.clear();
    }
    static bool said(const std::string& text) {
        std::lock_guard<std::mutex> g(synctest::g_texts.lock);
        for (const auto* list :
             {&synctest::g_texts.messages, &synctest::g_texts.warnings, &synctest::g_texts.errors})
            for (const std::string& t : *list)
                if (t.find(text) != std::string::npos) return true;
        return false;
    }
    static std::string all_texts() {
        std::lock_guard<std::mutex> g(synctest::g_texts.lock);
        return testing::PrintToString(synctest::g_texts.messages) +
               testing::PrintToString(synctest::g_texts.warnings) +
               testing::PrintToString(synctest::g_texts.errors);
    }
    void run_sql(Site* s, const std::vector<std::string>& sql) {
        for (const std::string& q : sql)
            ASSERT_EQ(s->admin.run(q), 0) << q << ": " << testkit::esql_message(&s->admin.ca);
        ASSERT_EQ(s->admin.run("COMMIT"), 0);
    }
};

// The first synchronization uploads only what was committed inside the explicit range; the one
// after starts where the server's progress stands.
TEST_F(WholeSyncOptions, TheExplicitScanRangeBoundsTheFirstUpload) {
    testkit::Watchdog dog("scan range");
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(run_sql(&a, {"INSERT INTO DBA.parent VALUES (1, 'before the range')"}));
    const std::string from = a.text("SELECT db_property('CurrentRedoPos')");
    ASSERT_NO_FATAL_FAILURE(run_sql(&a, {"INSERT INTO DBA.parent VALUES (2, 'inside it')"}));
    std::string range = from + ",";
    a.prepare = [&](a_sync_db* r) { r->scan_range = range.data(); };
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"2|inside it"}));
    ASSERT_NO_FATAL_FAILURE(run_sql(&a, {"INSERT INTO DBA.parent VALUES (3, 'after it')"}));
    a.prepare = nullptr;
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"2|inside it", "3|after it"}))
        << "row 1, before the range, is never uploaded";
}

// A range that holds nothing or is no range fails the synchronization before anything is sent,
// saying why: it never ends as if the publications had nothing to upload.
TEST_F(WholeSyncOptions, ARefusedScanRangeFailsTheSynchronization) {
    testkit::Watchdog dog("refused range");
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(run_sql(&a, {"INSERT INTO DBA.parent VALUES (1, 'one')"}));
    for (std::string range : {"abc", "5000,10", "18446744073709551615"}) {
        SCOPED_TRACE(range);
        synctest::g_texts.clear();
        a.prepare = [&](a_sync_db* r) { r->scan_range = range.data(); };
        EXPECT_NE(synchronize(&a), 0) << all_texts();
        EXPECT_FALSE(synctest::g_texts.errors.empty()) << all_texts();
        EXPECT_TRUE(peer_rows(0).empty());
    }
    a.prepare = nullptr;
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one"}));
}

// The log-directory argument: the scan reads the logs in that folder, without the server: a copy
// of the database's log there gives the upload; a folder without any gives none.
TEST_F(WholeSyncOptions, TheOfflineLogFolderIsWhereTheScanLooks) {
    testkit::Watchdog dog("offline folder");
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(run_sql(&a, {"INSERT INTO DBA.parent VALUES (1, 'one')"}));
    std::string empty = dir_.file("no logs"), copy = dir_.file("copy");
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(copy);
    std::filesystem::copy_file(dir_.file("rem_a.log"), copy + "/rem_a.log");
    a.prepare = [&](a_sync_db* r) { r->log_directory = empty.data(); };
    EXPECT_NE(synchronize(&a), 0);
    EXPECT_TRUE(peer_rows(0).empty());
    a.prepare = [&](a_sync_db* r) { r->log_directory = copy.data(); };
    EXPECT_EQ(synchronize(&a), 0) << all_texts();
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one"}));
}

// What a trigger did stays out of the upload unless SendTriggers asks for it; only a trigger's delete
// of a row the upload holds still undoes it, and StrictlyIgnoreTrigger leaves out even that. A
// trigger of a table outside the publication changes the published rows as it is told, in the
// transaction of the plain changes.
TEST_F(WholeSyncOptions, OperationsOfTriggersStayOutOfTheUploadUnlessAsked) {
    testkit::Watchdog dog("trigger operations");
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(run_sql(
        &a,
        {"CREATE TABLE DBA.orders (n INTEGER NOT NULL PRIMARY KEY, verb VARCHAR(10) NOT NULL, target INTEGER"
         " NOT NULL, label VARCHAR(30) NULL)",
         "CREATE TRIGGER act AFTER INSERT ON DBA.orders REFERENCING NEW AS o FOR EACH ROW BEGIN IF"
         " o.verb = 'insert' THEN INSERT INTO DBA.parent VALUES (o.target, o.label); ELSEIF o.verb ="
         " 'update' THEN UPDATE DBA.parent SET label = o.label WHERE id = o.target; ELSE DELETE FROM"
         " DBA.parent WHERE id = o.target; END IF; END"}));
    int order = 0;
    const auto by_trigger = [&](const char* verb, long id, const char* label) {
        return "INSERT INTO DBA.orders VALUES (" + std::to_string(++order) + ", '" + verb + "', " +
               std::to_string(id) + ", '" + label + "')";
    };
    struct Case {
        const char* what;
        std::function<void(a_sync_db*)> set;
        // By the case's keys: plain operations on 1, 3, 5 and 7, a trigger's on 2, 4, 6 and 7 (the
        // delete of a row inserted in the same upload).
        std::vector<std::pair<long, const char*>> rows;
    };
    std::string send = "SendTriggers=on";
    const std::vector<Case> cases = {
        {"default", nullptr, {{1, "plain"}, {3, "plain"}, {4, "old"}, {6, "old"}}},
        {"SendTriggers",
         [&](a_sync_db* r) { r->extended_options = send.data(); },
         {{1, "plain"}, {2, "trigger"}, {3, "plain"}, {4, "trigger"}}},
        {"StrictlyIgnoreTrigger",
         [](a_sync_db* r) { r->strictly_ignore_trigger = 1; },
         {{1, "plain"}, {3, "plain"}, {4, "old"}, {6, "old"}, {7, "new"}}},
    };
    // First the rows each case updates and deletes, uploaded as they are.
    std::vector<std::string> old_rows;
    for (size_t c = 0; c < cases.size(); ++c)
        for (long k : {3, 4, 5, 6})
            old_rows.push_back("INSERT INTO DBA.parent VALUES (" + std::to_string(10 * (c + 1) + k) +
                               ", 'old')");
    ASSERT_NO_FATAL_FAILURE(run_sql(&a, old_rows));
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    ASSERT_EQ(peer_rows(0).size(), 4 * cases.size()) << testing::PrintToString(peer_rows(0));
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        SCOPED_TRACE(k.what);
        const long base = long(10 * (c + 1));
        const auto id = [&](long n) { return std::to_string(base + n); };
        ASSERT_NO_FATAL_FAILURE(
            run_sql(&a, {"INSERT INTO DBA.parent VALUES (" + id(1) + ", 'plain')",
                         "UPDATE DBA.parent SET label = 'plain' WHERE id = " + id(3),
                         "DELETE FROM DBA.parent WHERE id = " + id(5),
                         "INSERT INTO DBA.parent VALUES (" + id(7) + ", 'new')",
                         by_trigger("insert", base + 2, "trigger"), by_trigger("update", base + 4, "trigger"),
                         by_trigger("delete", base + 6, ""), by_trigger("delete", base + 7, "")}));
        a.prepare = k.set;
        ASSERT_EQ(synchronize(&a), 0) << all_texts();
        std::vector<std::string> expected, got;
        for (const auto& [n, label] : k.rows) expected.push_back(std::to_string(base + n) + "|" + label);
        for (const std::string& row : peer_rows(0))
            if (std::stol(row) > base && std::stol(row) < base + 10) got.push_back(row);
        EXPECT_EQ(got, expected);
    }
}

// The hidden scan switches reach the scan: "hj" (debug with both dumps) and "hd" with "hx" (the hex
// dump) have the scanner show each entry's bytes; "hx" without debugging shows nothing.
TEST_F(WholeSyncOptions, TheScanSwitchesReachTheScan) {
    testkit::Watchdog dog("scan switches");
    Site& a = *sites_[0];
    struct Case {
        const char* what;
        std::function<void(a_sync_db*)> set;
        bool hex, chars;
    };
    const std::vector<Case> cases = {
        {"hj", [](a_sync_db* r) { r->scan_debug = r->scan_flag_a = r->scan_flag_x = r->scan_flag_r = 1; },
         true, true},
        {"hd hx", [](a_sync_db* r) { r->scan_debug = r->scan_flag_x = 1; }, true, false},
        {"hx", [](a_sync_db* r) { r->scan_flag_x = 1; }, false, false},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(
            run_sql(&a, {"INSERT INTO DBA.parent VALUES (" + std::to_string(++id) + ", 'dumped')"}));
        a.prepare = c.set;
        ASSERT_EQ(synchronize(&a), 0) << all_texts();
        EXPECT_EQ(said("#25726|Hex:  "), c.hex) << all_texts();
        EXPECT_EQ(said("#25726|Char: "), c.chars) << all_texts();
    }
}

// -cl, -ci and -cm size the growing cache of the temporary store (-hcv has it say so).
TEST_F(WholeSyncOptions, TheCacheOptionsSizeTheTemporaryStore) {
    testkit::Watchdog dog("cache");
    Site& a = *sites_[0];
    a.prepare = [](a_sync_db* r) {
        r->cache_min = 2u << 20, r->cache_min_unit = 'B';
        r->cache_init = 3u << 20, r->cache_init_unit = 'B';
        r->cache_max = 8u << 20, r->cache_max_unit = 'B';
        r->cache_hcv = 1;
    };
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    for (const char* text : {"#18454|2097152", "#18423|3145728", "#18455|8388608"})
        EXPECT_TRUE(said(text)) << text << all_texts();
}

// InsertWidth: the rows of each upsert statement of the download.
TEST_F(WholeSyncOptions, InsertWidthIsTheRowsOfEachDownloadStatement) {
    testkit::Watchdog dog("insert width");
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    std::vector<std::string> rows;
    for (int i = 1; i <= 25; ++i)
        rows.push_back("INSERT INTO DBA.parent VALUES (" + std::to_string(i) + ", 'r')");
    ASSERT_NO_FATAL_FAILURE(run_sql(&b, rows));
    ASSERT_EQ(synchronize(&b), 0) << all_texts();
    // Each width on a site of its own, which downloads the 25 rows for the first time.
    ASSERT_NO_FATAL_FAILURE(add_site("rem_c"));
    Site& c = *sites_.back();
    ASSERT_NO_FATAL_FAILURE(point_at(&c, "tcpip", address(peer_->port())));
    struct Case {
        Site* site;
        unsigned width;
        size_t arrays;  // array executes for the 25 rows (a last single row goes alone)
    };
    for (const Case& k : {Case{&a, 4, 6}, Case{&c, 0, 3}}) {
        SCOPED_TRACE(k.width);
        k.site->prepare = [&](a_sync_db* r) {
            r->insert_width = k.width;
            r->download_only = 1;
        };
        size_t arrays = 0;
        {
            testkit::EsqlRecorder rec;
            ASSERT_EQ(synchronize(k.site), 0) << all_texts();
            arrays = rec.texts("dbpp_execute_array").size();
        }
        EXPECT_EQ(arrays, k.arrays);
        EXPECT_EQ(site_ids(k.site, 0).size(), 25u);
    }
}

// The caller is told that the log is scanned (10091), that the upload went and the download is
// awaited (8963, 10088, event 108), and, with download verbosity, the download's time (13355); a
// download-only synchronization waits with 11218.
TEST_F(WholeSyncOptions, TheCallerIsToldOfTheScanAndTheWaitForTheDownload) {
    testkit::Watchdog dog("messages");
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(run_sql(&a, {"INSERT INTO DBA.parent VALUES (1, 'one')"}));
    a.prepare = [](a_sync_db* r) {
        r->eventrtn = keep_event;
        r->verbose = r->verbose_download = 1;
    };
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    for (const char* text : {"#10091", "#8963", "#10088", "#13355|20"})
        EXPECT_TRUE(said(text)) << text << all_texts();
    EXPECT_FALSE(said("#11218"));
    {
        std::lock_guard<std::mutex> g(g_events_lock);
        EXPECT_NE(std::find(g_events.begin(), g_events.end(), 108u), g_events.end());
    }
    a.prepare = [](a_sync_db* r) { r->download_only = 1; };
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    EXPECT_TRUE(said("#11218")) << all_texts();
    EXPECT_FALSE(said("#13355"));
}

// The logs in the test's folder, by name.
std::set<std::string> logs_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".log") out.insert(e.path().filename().string());
    return out;
}

// -x renames the live log when the scan finds it at or above the size: the renamed log stays beside
// the new live one, the upload is what it would be without -x, and the next synchronization finds its
// start where the renamed log ended and uploads only what was committed since. Below the size nothing
// moves.
TEST_F(WholeSyncOptions, TheLogIsRenamedAtTheSizeAndTheUploadsGoOn) {
    testkit::Watchdog dog("log rename");
    Site& a = *sites_[0];
    const std::string folder = std::filesystem::path(a.path).parent_path().string();
    const auto rename_at = [&a](uint32_t size) {
        a.prepare = [size](a_sync_db* r) {
            r->log_rename = 1;
            r->log_rename_size = size;
            r->verbose_row_cnt = 1;
        };
    };
    ASSERT_NO_FATAL_FAILURE(run_sql(&a, {"INSERT INTO DBA.parent VALUES (1, 'one')"}));
    const std::set<std::string> before = logs_in(folder);
    rename_at(1u << 30);
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    EXPECT_EQ(logs_in(folder), before) << "below the size";
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one"}));

    ASSERT_NO_FATAL_FAILURE(run_sql(
        &a, {"INSERT INTO DBA.parent VALUES (2, 'two')", "INSERT INTO DBA.parent VALUES (3, 'three')"}));
    // The first log starts at 0: its bytes used are where it ends.
    rename_at(uint32_t(std::stoul(a.text("SELECT db_property('CurrentRedoPos')"))));
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    std::set<std::string> renamed = logs_in(folder);
    for (const std::string& name : before) renamed.erase(name);
    EXPECT_EQ(renamed.size(), 1u) << testing::PrintToString(logs_in(folder));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("rem_a.log")));
    EXPECT_TRUE(said("#8936|2|")) << all_texts();
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one", "2|two", "3|three"}));

    // The new live log is far below the size: nothing more is renamed.
    ASSERT_NO_FATAL_FAILURE(run_sql(&a, {"INSERT INTO DBA.parent VALUES (4, 'four')"}));
    rename_at(1u << 30);
    ASSERT_EQ(synchronize(&a), 0) << all_texts();
    EXPECT_EQ(logs_in(folder).size(), before.size() + 1);
    EXPECT_TRUE(said("#8936|1|")) << all_texts();
    EXPECT_FALSE(said("#8936|3|")) << all_texts();
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one", "2|two", "3|three", "4|four"}));
}

}  // namespace
}  // namespace whole_sync
