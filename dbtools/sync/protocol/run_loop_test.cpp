// The run's loop of synchronizations, through DBSynchronizeLog against the test peer: what an upload
// carries when several remote users or a download-only subscription share the database, an upload
// cut into pieces sent whole in one run (and one whose piece is refused, scanned again by the next
// scheduled synchronization), a lost database connection repeated once, a ping, and what
// the caller and the hooks see of each synchronization.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dbtools/sync/protocol/whole_sync_test_util.h"
#include "platform/esqlrt/include/esqlrt_control.h"
#include "testkit/esql_control.h"

namespace whole_sync {
namespace {

// The caller's progress bar, among the messages: "%percent".
short keep_progress(unsigned percent, unsigned) {
    return synctest::keep_message(("%" + std::to_string(percent)).c_str());
}

// A scheduled run seen from the caller: the synchronizations that ended (event 112); after the first
// the caller asks for the next one at once instead of waiting for its time, after `g_last` it
// stops the run. `g_after_first` runs on the worker as the first one ends.
std::atomic<int> g_ended{0}, g_last{2};
std::atomic<bool> g_asked{false};
std::function<void()> g_after_first;
short count_ends(unsigned code, void*, unsigned) {
    if (code == 112 && ++g_ended == 1 && g_after_first) g_after_first();
    return 1;
}
unsigned short next_at_once(unsigned) {
    if (g_ended >= g_last) return 0;
    if (g_ended >= 1 && !g_asked.exchange(true)) return 2;
    return 1;
}

class RunLoop : public WholeSync {
  protected:
    std::vector<testkit::NumberedText> texts() const override {
        std::vector<testkit::NumberedText> t = synctest::client_texts();
        t.push_back({19897, "|%1"});
        return t;
    }
    void TearDown() override {
        esqlrt_control_reset();
        WholeSync::TearDown();
    }
    int commands(uint16_t id, size_t from = 0) const {
        int n = 0;
        const std::vector<sp::Received> all = peer_->received();
        for (size_t k = from; k < all.size(); ++k) n += all[k].id == id;
        return n;
    }
    void sql(Site* s, const std::string& text) {
        ASSERT_EQ(s->admin.run(text), 0) << text << ": " << testkit::esql_message(&s->admin.ca);
    }
    // The keys of the parent rows the upload inserted, in order, from the table data the peer got.
    std::vector<long> inserted_parents(size_t from) const {
        std::vector<long> keys;
        const std::vector<sp::Received> all = peer_->received();
        for (size_t k = from; k < all.size(); ++k) {
            if (all[k].id != VZCMD_ROWPACK_TABLE_DATA) continue;
            const std::string& body = all[k].body;
            size_t at = 0;
            for (size_t t = 0; t < tables_.size(); ++t) {
                const std::vector<sp::Column>& columns = tables_[t].columns;
                const size_t bitmap = sp::image_bitmap(columns);
                for (;;) {
                    EXPECT_LT(at, body.size());
                    if (at >= body.size()) return keys;
                    const uint8_t op = uint8_t(body[at++]);
                    if (op == 0) break;
                    std::vector<sp::Value> row;
                    size_t used = 0;
                    EXPECT_TRUE(
                        sp::decode_download_row(columns, body.substr(at), bitmap, &row, &used, op != 2));
                    at += used;
                    if (op == 3) {
                        std::vector<sp::Value> second;
                        ++at;
                        EXPECT_TRUE(
                            sp::decode_download_row(columns, body.substr(at), bitmap, &second, &used));
                        at += used;
                    }
                    if (t == 0 && op == 1 && !row.empty()) keys.push_back(long(row[0].number));
                }
            }
        }
        return keys;
    }
    bool said(const std::string& text) const {
        std::lock_guard<std::mutex> g(synctest::g_texts.lock);
        const auto& m = synctest::g_texts.messages;
        return std::any_of(m.begin(), m.end(), [&](const std::string& t) { return t.rfind(text, 0) == 0; });
    }
};

// A change to a table of a download-only publication stays in the database: its upload leaves it
// out. With several remote users on one database each uploads what its own publications carry.
TEST_F(RunLoop, ADownloadOnlyPublicationsChangesStayLocalAndEachUserUploadsItsOwn) {
    testkit::Watchdog dog("download-only publications");
    start_peer();
    Site& a = *sites_[0];
    const std::string at = address(peer_->port());
    for (const std::string& text :
         {std::string("CREATE PUBLICATION DBA.pubc (TABLE DBA.parent)"),
          std::string("CREATE PUBLICATION DBA.pubd FOR DOWNLOAD ONLY (TABLE DBA.child)"),
          "CREATE SYNCHRONIZATION USER rem_a TYPE tcpip ADDRESS '" + at + "'",
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pubc FOR rem_a"),
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pubd FOR rem_a"), std::string("COMMIT")})
        ASSERT_NO_FATAL_FAILURE(sql(&a, text));
    a.publications = "pubc,pubd";
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    for (const char* text : {"INSERT INTO DBA.parent VALUES (1, 'one')",
                             "INSERT INTO DBA.child VALUES (10, 1, 'local')", "COMMIT"})
        ASSERT_NO_FATAL_FAILURE(sql(&a, text));
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one"}));
    EXPECT_TRUE(peer_rows(1).empty()) << testing::PrintToString(peer_rows(1));
    EXPECT_EQ(site_rows(&a, 1), (std::vector<std::string>{"10|1|5:local"}));

    // A second remote user of the same database, whose publication carries both tables.
    for (const std::string& text :
         {"CREATE SYNCHRONIZATION USER rem_x TYPE tcpip ADDRESS '" + at + "'",
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem_x"), std::string("COMMIT")})
        ASSERT_NO_FATAL_FAILURE(sql(&a, text));
    std::string user = "rem_x";
    a.publications = "pub1";
    a.prepare = [&user](a_sync_db* r) { r->user_name = user.data(); };
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    for (const char* text : {"INSERT INTO DBA.parent VALUES (2, 'two')",
                             "INSERT INTO DBA.child VALUES (11, 2, 'both')", "COMMIT"})
        ASSERT_NO_FATAL_FAILURE(sql(&a, text));
    struct Turn {
        const char* user;
        const char* publications;
        std::vector<std::string> parents, children;  // the peer's afterwards
    } turns[] = {
        {"rem_a", "pubc,pubd", {"1|one", "2|two"}, {}},
        {"rem_x", "pub1", {"1|one", "2|two"}, {"11|2|4:both"}},
    };
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.user);
        user = t.user;
        a.publications = t.publications;
        ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        EXPECT_EQ(peer_rows(0), t.parents);
        EXPECT_EQ(peer_rows(1), t.children);
    }
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// Which kind a publication is decides what a synchronization of it checks and locks. An upload
// volume (Increment) and a transactional upload are a log-scanned upload's, also beside a
// download-only publication; a scripted publication refuses them before anything else. By default a
// scripted publication's tables are share-locked, so that another connection's lock keeps its
// synchronization from starting, and a download-only publication's are left to others.
TEST_F(RunLoop, APublicationsKindDecidesItsChecksAndItsLock) {
    testkit::Watchdog dog("kinds of publications");
    start_peer();
    Site& a = *sites_[0];
    for (const std::string& text :
         {std::string("CREATE TABLE DBA.ins_q (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(30) NULL)"),
          std::string("CREATE PROCEDURE DBA.up_ins() RESULT (id INTEGER, label VARCHAR(30)) BEGIN "
                      "SELECT id, label FROM DBA.ins_q ORDER BY id END"),
          std::string("CREATE PUBLICATION DBA.pubc (TABLE DBA.parent)"),
          std::string("CREATE PUBLICATION DBA.pubd FOR DOWNLOAD ONLY (TABLE DBA.child)"),
          std::string("CREATE PUBLICATION DBA.spub WITH SCRIPTED UPLOAD (TABLE DBA.parent USING (PROCEDURE "
                      "DBA.up_ins FOR UPLOAD INSERT), TABLE DBA.child)"),
          "CREATE SYNCHRONIZATION USER rem_a TYPE tcpip ADDRESS '" + address(peer_->port()) + "'",
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pubc FOR rem_a"),
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pubd FOR rem_a"),
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.spub FOR rem_a"), std::string("COMMIT")})
        ASSERT_NO_FATAL_FAILURE(sql(&a, text));
    testkit::EsqlConnection holder;
    struct Case {
        const char* what;
        const char* publications;
        const char* options;  // extended options
        bool transactional;   // -tu
        const char* held;     // a table another connection holds exclusively (null: none)
        int code;
        unsigned error;  // the one error reported (0: none)
    } cases[] = {
        {"Increment beside a download-only publication", "pubc,pubd", "Increment=1", false, nullptr, 0, 0},
        {"a transactional upload beside a download-only publication", "pubc,pubd", "", true, nullptr, 0, 0},
        {"a download-only publication's table held", "pubc,pubd", "", false, "DBA.child", 0, 0},
        {"Increment with a scripted publication", "spub", "Increment=1", false, nullptr, 1, 14792},
        {"a transactional upload with a scripted publication", "spub", "", true, nullptr, 1, 14793},
        {"a scripted publication's table held", "spub", "", false, "DBA.parent", 1, 14643},
        {"a scripted publication", "spub", "", false, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two transactions of the log-scanned publication, one row for the scripted one's procedure.
        const std::string n = std::to_string(&c - cases + 1);
        for (const std::string& text :
             {"INSERT INTO DBA.parent VALUES (" + n + ", 'log')", std::string("COMMIT"),
              "INSERT INTO DBA.parent VALUES (10" + n + ", 'log')", std::string("COMMIT"),
              "INSERT INTO DBA.ins_q VALUES (20" + n + ", 'script')", std::string("COMMIT")})
            ASSERT_NO_FATAL_FAILURE(sql(&a, text));
        if (c.held) {
            ASSERT_EQ(holder.connect(a.connect), 0);
            ASSERT_EQ(holder.run(std::string("LOCK TABLE ") + c.held + " IN EXCLUSIVE MODE"), 0)
                << testkit::esql_message(&holder.ca);
        }
        const size_t before = peer_->received().size();
        a.publications = c.publications;
        std::string options = c.options;
        a.prepare = [&options, &c](a_sync_db* r) {
            r->extended_options = options.empty() ? nullptr : options.data();
            r->transactional_upload = c.transactional ? 1 : 0;
        };
        EXPECT_EQ(synchronize(&a), c.code) << testing::PrintToString(errors());
        if (c.held) db_string_disconnect(&holder.ca, "");
        for (unsigned e : {14792u, 14793u, 14643u})
            EXPECT_EQ(count(errors(), e), e == c.error ? 1u : 0u) << e << testing::PrintToString(errors());
        EXPECT_EQ(commands(VZCMD_USER_INFO, before), c.code == 0 ? 1 : 0) << "the server reached";
    }
    // What each synchronization that ran sent: the log's rows so far with the log-scanned
    // publication, the procedure's rows with the scripted one.
    std::vector<std::string> expected;
    for (const char* k : {"1", "2", "3", "101", "102", "103"}) expected.push_back(std::string(k) + "|log");
    for (const char* k : {"201", "202", "203", "204", "205", "206", "207"})
        expected.push_back(std::string(k) + "|script");
    EXPECT_EQ(peer_rows(0), expected);
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// An upload cut at the upload volume (Increment) is sent piece after piece in the same run, on the
// same connection, until the log's end: every row once, the upload applied once, the end hook called
// once with the whole synchronization's result. The next run finds nothing more to send.
TEST_F(RunLoop, AnUploadCutIntoPiecesIsSentWholeInOneRun) {
    testkit::Watchdog dog("pieces");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    for (const char* text :
         {"CREATE TABLE DBA.ends (k INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY, code VARCHAR(20) "
          "NULL)",
          "CREATE PROCEDURE DBA.sp_hook_dbvzsync_end() BEGIN "
          "INSERT INTO DBA.ends (code) SELECT value FROM #hook_dict WHERE name = 'exit code' END",
          "COMMIT"})
        ASSERT_NO_FATAL_FAILURE(sql(&a, text));
    for (int k = 1; k <= 4; ++k) {
        ASSERT_NO_FATAL_FAILURE(sql(&a, "INSERT INTO DBA.parent VALUES (" + std::to_string(k) + ", 'row')"));
        ASSERT_NO_FATAL_FAILURE(sql(&a, "COMMIT"));
    }
    std::string options = "INC=1";
    a.prepare = [&options](a_sync_db* r) { r->extended_options = options.data(); };
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(inserted_parents(0), (std::vector<long>{1, 2, 3, 4}));
    EXPECT_GE(commands(VZCMD_ROWPACK_TABLE_DATA), 2) << "sent in pieces";
    EXPECT_EQ(commands(VZCMD_START_ACTIONS), 1);
    EXPECT_EQ(commands(VZCMD_DO_APPLY_UPLOAD), 1);
    EXPECT_EQ(commands(VZCMD_USER_INFO), 1) << "one connection";
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|row", "2|row", "3|row", "4|row"}));
    EXPECT_EQ(a.text("SELECT LIST(code, ',') FROM DBA.ends"), "0");

    const size_t before = peer_->received().size();
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_TRUE(inserted_parents(before).empty()) << testing::PrintToString(inserted_parents(before));
    EXPECT_EQ(commands(VZCMD_DO_APPLY_UPLOAD, before), 1);
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// A synchronization in the background holds its published tables only as long as no other
// connection waits for them: a local writer that waits ends the client's database connection
// (-1344) while the client waits for its download, before it stored what the server applied. With a
// background retry left the synchronization is repeated at once on a new connection, which learns
// from the server where the applied upload ended: the run succeeds and each row goes up once (the
// writer's with the repetition).
TEST_F(RunLoop, ALostConnectionIsRepeatedOnceOnANewConnectionAndTheRepetitionDecides) {
    testkit::Watchdog dog("lost connection");
    Site& a = *sites_[0];
    int downloads = 0;
    start_peer([&] {
        if (++downloads != 1) return;
        // The test's thread waits in the run meanwhile: its connection is free.
        EXPECT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (3, 'three')"), 0)
            << testkit::esql_message(&a.admin.ca);
        EXPECT_EQ(a.admin.run("COMMIT"), 0) << testkit::esql_message(&a.admin.ca);
    });
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    // Not the subscription's first synchronization: its progress is known to both sides.
    downloads = 1;
    ASSERT_NO_FATAL_FAILURE(sql(&a, "INSERT INTO DBA.parent VALUES (1, 'one')"));
    ASSERT_NO_FATAL_FAILURE(sql(&a, "COMMIT"));
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    downloads = 0;
    const size_t from = peer_->received().size();
    ASSERT_NO_FATAL_FAILURE(sql(&a, "INSERT INTO DBA.parent VALUES (2, 'two')"));
    ASSERT_NO_FATAL_FAILURE(sql(&a, "COMMIT"));
    std::string options = "LockTables=SH";
    a.prepare = [&options](a_sync_db* r) {
        r->background = 1;
        r->background_retry = 1;
        r->extended_options = options.data();
    };
    EXPECT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(count(errors(), 19939), 1u) << testing::PrintToString(errors());
    EXPECT_EQ(commands(VZCMD_USER_INFO, from), 2) << "the synchronization and one repetition";
    EXPECT_EQ(inserted_parents(from), (std::vector<long>{2, 3}));
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one", "2|two", "3|three"}));
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// A scheduled run whose upload goes in pieces (Increment), the second piece refused by the server:
// that synchronization fails, and what its first piece sent is not taken as sent. The next scheduled
// synchronization scans again from the progress the server confirmed: every row goes up once in
// it, and the server applies the upload once.
TEST_F(RunLoop, APieceRefusedIsScannedAgainByTheNextScheduledSynchronization) {
    testkit::Watchdog dog("refused piece");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    for (int k = 1; k <= 4; ++k) {
        ASSERT_NO_FATAL_FAILURE(sql(&a, "INSERT INTO DBA.parent VALUES (" + std::to_string(k) + ", 'row')"));
        ASSERT_NO_FATAL_FAILURE(sql(&a, "COMMIT"));
    }
    sp::Rule refuse;
    refuse.command = VZCMD_ROWPACK_TABLE_DATA;
    refuse.occurrence = 2;
    refuse.code = 1;
    refuse.text = "piece refused";
    peer_->SetRules({refuse});
    g_ended = 0;
    g_last = 2;
    g_asked = false;
    g_after_first = [this] { peer_->SetRules({}); };
    std::string options = "INC=1;Schedule=EVERY:01:00";
    a.prepare = [&options](a_sync_db* r) {
        r->extended_options = options.data();
        r->eventrtn = count_ends;
        r->msgqueuertn = next_at_once;
    };
    synchronize(&a);
    g_after_first = nullptr;
    EXPECT_EQ(g_ended, 2);
    EXPECT_EQ(commands(VZCMD_USER_INFO), 2);
    // From the second synchronization's greeting on.
    const std::vector<sp::Received> all = peer_->received();
    size_t second = all.size();
    for (size_t k = 0, seen = 0; k < all.size() && second == all.size(); ++k)
        if (all[k].id == VZCMD_USER_INFO && ++seen == 2) second = k;
    const std::vector<long> sent = inserted_parents(0), again = inserted_parents(second);
    EXPECT_EQ(std::vector<long>(sent.begin(), sent.end() - std::min(sent.size(), again.size())),
              (std::vector<long>{1, 2}))
        << "the first piece, and the second that was refused";
    EXPECT_GE(commands(VZCMD_ROWPACK_TABLE_DATA, second), 2) << "sent in pieces";
    EXPECT_EQ(again, (std::vector<long>{1, 2, 3, 4}));
    EXPECT_EQ(commands(VZCMD_DO_APPLY_UPLOAD), 1);
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|row", "2|row", "3|row", "4|row"}));
    EXPECT_EQ(count(errors(), 8888), 0u) << testing::PrintToString(errors());
}

// Generation numbers that cannot be stored fail the synchronization and name the publication, once,
// whether the server's answer to the upload or a download file applied offline brings them.
TEST_F(RunLoop, GenerationNumbersThatCannotBeStoredNameThePublication) {
    testkit::Watchdog dog("generation numbers not stored");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    ASSERT_NO_FATAL_FAILURE(point_at(&b, "tcpip", address(peer_->port())));
    std::string file = dir_.file("generations.dl");
    a.prepare = [&file](a_sync_db* r) {
        r->download_only = 1;
        r->create_dnld_file = file.data();
        r->update_gen_num = 1;
    };
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    struct Case {
        const char* what;
        Site* site;
        std::function<void(a_sync_db*)> prepare;
    } cases[] = {
        {"the server's answer", &a, nullptr},
        {"a download file applied offline", &b,
         [&file](a_sync_db* r) {
             r->apply_dnld_file = file.data();
             r->upload_defs = r->upload_defs_last = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int rule = esqlrt_control_script("CALL ty_sync_sub(*'SET GENERATION_NUMBER'*", 0,
                                               ESQLRT_AT_EXECUTE, -210, "the row is locked", nullptr);
        c.site->prepare = c.prepare;
        EXPECT_EQ(synchronize(c.site), 1);
        EXPECT_GE(esqlrt_control_script_hits(rule), 1u);
        EXPECT_EQ(count(errors(), 19897), 1u) << testing::PrintToString(errors());
        const std::vector<std::string> e = errors();
        EXPECT_NE(std::find(e.begin(), e.end(), "#19897|pub1"), e.end()) << testing::PrintToString(e);
        esqlrt_control_reset();
        c.site->prepare = nullptr;
    }
}

// A ping is the whole synchronization: the server is greeted, and nothing is locked, announced to the
// caller or reported of the subscriptions.
TEST_F(RunLoop, APingLocksNothingAndAnnouncesNoSynchronization) {
    testkit::Watchdog dog("ping");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    {
        std::lock_guard<std::mutex> g(g_events_lock);
        g_events.clear();
    }
    a.prepare = [](a_sync_db* r) {
        r->ping = 1;
        r->eventrtn = keep_event;
    };
    testkit::EsqlRecorder rec;
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(commands(VZCMD_USER_INFO), 1);
    EXPECT_TRUE(said("#10393"));
    EXPECT_FALSE(said("#19913") || said("#29861"));
    {
        std::lock_guard<std::mutex> g(g_events_lock);
        EXPECT_EQ(std::count(g_events.begin(), g_events.end(), 101u), 0) << testing::PrintToString(g_events);
    }
    for (const auto& e : rec.entries())
        EXPECT_EQ(e.text.find("synchronization schema"), std::string::npos) << e.text;
}

// The caller's progress bar follows the log scan, and a schema-upgrade hook runs after each
// synchronization while the published tables are locked.
TEST_F(RunLoop, TheScanShowsItsProgressAndTheSchemaUpgradeHookRuns) {
    testkit::Watchdog dog("progress and schema upgrade");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    for (const char* text :
         {"CREATE TABLE DBA.upgrades (k INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY, n INTEGER NULL)",
          "CREATE PROCEDURE DBA.sp_hook_dbvzsync_schema_upgrade() BEGIN "
          "INSERT INTO DBA.upgrades (n) SELECT count(*) FROM DBA.parent END",
          "INSERT INTO DBA.parent VALUES (1, 'one')", "COMMIT"})
        ASSERT_NO_FATAL_FAILURE(sql(&a, text));
    a.prepare = [](a_sync_db* r) { r->progress_index_rtn = keep_progress; };
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> g(synctest::g_texts.lock);
        messages = synctest::g_texts.messages;
    }
    const auto starts = [](const char* text) {
        return [text](const std::string& m) { return m.rfind(text, 0) == 0; };
    };
    // From the subscriptions shown before the scan to the scan's end.
    const auto scan = std::find_if(messages.begin(), messages.end(), starts("#19903"));
    ASSERT_NE(scan, messages.end()) << testing::PrintToString(messages);
    const auto sent = std::find_if(scan, messages.end(), starts("#8945"));
    ASSERT_NE(sent, messages.end()) << testing::PrintToString(messages);
    EXPECT_TRUE(std::any_of(scan, sent, [](const std::string& m) { return m.rfind('%', 0) == 0; }))
        << testing::PrintToString(messages);
    EXPECT_EQ(a.text("SELECT LIST(string(n), ',') FROM DBA.upgrades"), "1");
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one"}));
}

}  // namespace
}  // namespace whole_sync
