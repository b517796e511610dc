// The steps of a synchronization around the conversation, through DBSynchronizeLog against the test
// peer: the script versions of one upload, the commits recorded while the tables are open, a rescan
// the server asks for, conflicts with another connection's commits retried, the subscriptions
// reloaded between synchronizations, and
// what the caller sees and may stop while a download is read whole.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dbtools/sync/protocol/whole_sync_test_util.h"
#include "platform/esqlrt/include/esqlrt_control.h"
#include "testkit/esql_control.h"

namespace whole_sync {
namespace {

class RunSteps : public WholeSync {
  protected:
    void TearDown() override {
        esqlrt_control_reset();
        WholeSync::TearDown();
    }
    int commands(uint16_t id) const {
        int n = 0;
        for (const sp::Received& r : peer_->received()) n += r.id == id;
        return n;
    }
    void sql(Site* s, const std::string& text) {
        ASSERT_EQ(s->admin.run(text), 0) << text << ": " << testkit::esql_message(&s->admin.ca);
    }
    // A peer that keeps rows (before_download runs before each download it sends), both sites pointed
    // at it, and row 1 made at the first site, then changed by the second: the server holds 1|server.
    void row_changed_at_the_server(std::function<void()> before_download) {
        Site& a = *sites_[0];
        Site& b = *sites_[1];
        start_peer(std::move(before_download));
        for (Site* s : {&a, &b}) ASSERT_NO_FATAL_FAILURE(point_at(s, "tcpip", address(peer_->port())));
        ASSERT_NO_FATAL_FAILURE(sql(&a, "INSERT INTO DBA.parent VALUES (1, 'first')"));
        ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
        ASSERT_NO_FATAL_FAILURE(sql(&b, "UPDATE DBA.parent SET label = 'server' WHERE id = 1"));
        ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
        ASSERT_EQ(peer_rows(0), (std::vector<std::string>{"1|server"}));
    }
};

// The subscriptions of one upload must name one script version: two that differ are refused
// together before anything is sent; the same version goes through.
TEST_F(RunSteps, AnUploadOfSubscriptionsWithDifferentScriptVersionsIsRefused) {
    testkit::Watchdog dog("script versions");
    start_peer();
    Site& a = *sites_[0];
    const std::string at = address(peer_->port());
    struct Case {
        const char* name;
        const char* second_version;
        int exit_code;
    } cases[] = {{"different", "v2", 1}, {"the same", "v1", 0}};
    ASSERT_NO_FATAL_FAILURE(sql(&a, "CREATE PUBLICATION DBA.pub2 (TABLE DBA.parent)"));
    ASSERT_NO_FATAL_FAILURE(sql(&a, "CREATE SYNCHRONIZATION USER rem_a TYPE tcpip ADDRESS '" + at + "'"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& text :
             {std::string("CREATE SYNCHRONIZATION SUBSCRIPTION s1 TO DBA.pub1 FOR rem_a OPTION sv='v1'"),
              "CREATE SYNCHRONIZATION SUBSCRIPTION s2 TO DBA.pub2 FOR rem_a OPTION sv='" +
                  std::string(c.second_version) + "'",
              std::string("COMMIT")})
            ASSERT_NO_FATAL_FAILURE(sql(&a, text));
        a.publications = "pub1,pub2";
        const size_t before = peer_->received().size();
        EXPECT_EQ(synchronize(&a), c.exit_code) << testing::PrintToString(errors());
        EXPECT_EQ(count(errors(), 19725), c.exit_code ? 1u : 0u) << testing::PrintToString(errors());
        if (c.exit_code) {
            EXPECT_EQ(peer_->received().size(), before) << "nothing sent";
        }
        for (const char* text :
             {"DROP SYNCHRONIZATION SUBSCRIPTION s1", "DROP SYNCHRONIZATION SUBSCRIPTION s2", "COMMIT"})
            ASSERT_NO_FATAL_FAILURE(sql(&a, text));
    }
}

// While the published tables are open to others the commits are recorded from the start of the scan
// to the end of the synchronization; locked tables are not recorded.
TEST_F(RunSteps, CommitsAreRecordedWhileTheTablesAreNotLocked) {
    testkit::Watchdog dog("commit recording");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    ASSERT_NO_FATAL_FAILURE(sql(&a, "INSERT INTO DBA.parent VALUES (1, 'one')"));
    for (const char* lock : {"", "LockTables=share"}) {
        SCOPED_TRACE(*lock ? lock : "tables not locked");
        std::string options = lock;
        a.prepare = [&options](a_sync_db* r) { r->extended_options = options.data(); };
        testkit::EsqlRecorder rec;
        ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        std::vector<std::string> calls;
        for (const auto& e : rec.entries())
            for (const char* name : {"ty_start_recording_commits", "ty_stop_recording_commits"})
                if (e.text.find(name) != std::string::npos && e.sqlcode == 0) calls.push_back(name);
        if (*lock)
            EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
        else
            EXPECT_EQ(calls,
                      (std::vector<std::string>{"ty_start_recording_commits", "ty_stop_recording_commits"}));
    }
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one"}));
}

sp::SyncPeer* g_peer = nullptr;
short forget_rules_on_rescan(const char* text) {
    synctest::keep_message(text);
    if (g_peer && text && std::string(text) == "#10032") g_peer->SetRules({});
    return 1;
}

// A server whose progress of the subscriptions differs from the client's says so (SUB_MISMATCH): the
// client takes the server's progress, scans the log again from there and sends the upload again, in
// the same synchronization, which then succeeds.
TEST_F(RunSteps, TheServersRescanRequestRepeatsTheSynchronization) {
    testkit::Watchdog dog("rescan request");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    ASSERT_NO_FATAL_FAILURE(sql(&a, "INSERT INTO DBA.parent VALUES (1, 'one')"));
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    const auto progress = [&a] {
        return a.text(
            "SELECT string(progress) FROM SYS.SYSSYNC WHERE site_name = 'rem_a' AND publication_id IS NOT "
            "NULL");
    };
    const std::string confirmed = progress();
    ASSERT_NO_FATAL_FAILURE(sql(&a, "INSERT INTO DBA.parent VALUES (2, 'two')"));
    // The server says where it has the subscription, once: the upload that follows is taken.
    sp::Rule mismatch;
    mismatch.command = VZCMD_START_ACTIONS;
    mismatch.twist = sp::Twist::SubMismatch;
    mismatch.progress = std::stoull(confirmed);
    peer_->SetRules({mismatch});
    g_peer = peer_.get();
    a.prepare = [](a_sync_db* r) { r->msgrtn = forget_rules_on_rescan; };
    const int uploads_before = commands(VZCMD_ROWPACK_TABLE_DATA);
    EXPECT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    g_peer = nullptr;
    EXPECT_EQ(count(messages(), 10032), 1u) << testing::PrintToString(messages());
    EXPECT_EQ(commands(VZCMD_ROWPACK_TABLE_DATA) - uploads_before, 2) << "sent again";
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one", "2|two"}));
    EXPECT_NE(progress(), confirmed) << "the second upload was confirmed";
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// A download row that meets a row another connection committed since the upload (a conflict) fails
// the synchronization and leaves that row as the other connection made it; the synchronization is run
// again at once, as many times in a row as ConflictRetries allows. The other connection is the test's
// own, committing while the client waits for its download (every download carries the same row).
TEST_F(RunSteps, AConflictIsRetriedAsConflictRetriesSays) {
    testkit::Watchdog dog("conflict retries");
    Site& a = *sites_[0];
    unsigned downloads = 0, conflicts = 0;  // the downloads so far, and those the writer meets
    sp::Value id, label;
    id.number = 7;
    label.bytes = "seven";
    sp::PeerSetup setup;
    setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
    setup.download =
        sp::encode_download_row(1, tables_[0].columns, {id, label}, sp::image_bitmap(tables_[0].columns)) +
        std::string(2, '\0');
    setup.before_download = [&] {
        ++downloads;
        if (conflicts != 0 && downloads > conflicts) return;
        const std::string row = "x" + std::to_string(downloads);
        EXPECT_EQ(a.admin.run("INSERT INTO DBA.parent ON EXISTING UPDATE VALUES (7, '" + row + "')"), 0)
            << testkit::esql_message(&a.admin.ca);
        EXPECT_EQ(a.admin.run("COMMIT"), 0) << testkit::esql_message(&a.admin.ca);
    };
    peer_ = std::make_unique<sp::SyncPeer>(setup);
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    // The run's exit code keeps a failure of its (without an exit-code hook), also when the retry
    // succeeded: the download applied tells them apart.
    struct Case {
        const char* name;
        const char* options;
        unsigned conflicts;  // downloads that meet a conflict (0: every one)
        const char* row;     // the row after the run
        int synchronizations;
    } cases[] = {
        {"one conflict, one retry allowed", "ConflictRetries=1", 1, "7|seven", 2},
        {"no retry allowed", "ConflictRetries=0", 1, "7|x1", 1},
        {"conflicts every time, two retries", "ConflictRetries=2", 0, "7|x3", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string options = c.options;
        a.prepare = [&options](a_sync_db* r) { r->extended_options = options.data(); };
        // Empty before each case (100: it was empty already).
        ASSERT_GE(a.admin.run("DELETE FROM DBA.parent"), 0) << testkit::esql_message(&a.admin.ca);
        ASSERT_NO_FATAL_FAILURE(sql(&a, "COMMIT"));
        downloads = 0;
        conflicts = c.conflicts;
        const int before = commands(VZCMD_START_ACTIONS);
        EXPECT_EQ(synchronize(&a), 1);
        EXPECT_EQ(count(errors(), 8888), size_t(c.conflicts ? 1 : c.synchronizations))
            << testing::PrintToString(errors());
        EXPECT_EQ(commands(VZCMD_START_ACTIONS) - before, c.synchronizations);
        EXPECT_EQ(site_rows(&a, 0), std::vector<std::string>{c.row});
    }
}

// The case of a user: a row the server changed, and the same row committed locally by another
// connection while the client waits for its download. The local change survives the download (the
// conflict is retried: the change goes up), and after the other site's next run every side agrees.
// The other connection is one of the client's process, or (the client run by the front end) of
// another process, whose commits the stand-in reads back from the log.
class LocalChange : public RunSteps {
  protected:
    // run: one synchronization of site a with the writer armed; it gives the exit code.
    void survives(const std::function<int()>& run) {
        Site& a = *sites_[0];
        Site& b = *sites_[1];
        ASSERT_NO_FATAL_FAILURE(row_changed_at_the_server([&] {
            if (!write_) return;
            write_ = false;
            EXPECT_EQ(a.admin.run("UPDATE DBA.parent SET label = 'local' WHERE id = 1"), 0)
                << testkit::esql_message(&a.admin.ca);
            EXPECT_EQ(a.admin.run("COMMIT"), 0) << testkit::esql_message(&a.admin.ca);
        }));

        write_ = true;
        EXPECT_EQ(run(), 1) << "a conflict retried";
        EXPECT_FALSE(write_) << "the writer committed";
        EXPECT_EQ(site_rows(&a, 0), (std::vector<std::string>{"1|local"}));
        EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|local"}));
        for (Site* s : {&a, &b}) EXPECT_EQ(synchronize(s), 0) << testing::PrintToString(errors());
        expect_agree();
        EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
    }
    std::atomic<bool> write_{false};
};

TEST_F(LocalChange, SurvivesADownloadThroughTheLibrary) {
    testkit::Watchdog dog("local change during the download");
    survives([this] {
        const int code = synchronize(sites_[0].get());
        EXPECT_EQ(count(errors(), 8888), 1u) << testing::PrintToString(errors());
        return code;
    });
}

TEST_F(LocalChange, SurvivesADownloadThroughTheFrontEnd) {
    testkit::Watchdog dog("local change during the front end's download");
    const char* build = getenv("KX_BUILD_DIR");
    const std::string front = std::string(build && *build ? build : KX_BUILD_DIR) + "/examples/kxfront";
    testkit::ScopedEnv password("KXPW", "sql");
    survives([&] {
        Site& a = *sites_[0];
        a.admin.run("COMMIT");
        const std::string out = dir_.file("front.out");
        const std::string command = "'" + front + "' --quiet sync '" + a.path + "' --password-env=KXPW >'" +
                                    out + "' 2>&1 </dev/null";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status)) << testkit::read_text(out);
        EXPECT_NE(testkit::read_text(out).find("-828"), std::string::npos) << testkit::read_text(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    });
}

// Another process keeps committing rows of the published table, one transaction after another
// (the front end's reload, run again and again), while the client waits for its download and
// applies it. Rows the download does not change leave it applied at the first attempt; a change of
// the row it changes, committed by another such process meanwhile, is a conflict (-828): the
// synchronization is retried, and that change survives and goes up. Afterwards every side agrees.
class OtherProcess : public RunSteps {
  protected:
    void SetUp() override {
        RunSteps::SetUp();
        const char* build = getenv("KX_BUILD_DIR");
        front_ = std::string(build && *build ? build : KX_BUILD_DIR) + "/examples/kxfront";
        writer_ = dir_.file("writer");
    }
    // The writer's commits so far.
    size_t commits() const {
        const std::string text = testkit::read_text(writer_ + ".done");
        return size_t(std::count(text.begin(), text.end(), '\n'));
    }
    // While armed: before each download, two commits of the writer, and with touch the first time
    // row 1 changed by another process as well.
    void before_download() {
        if (!armed_) return;
        const size_t seen = commits();
        for (int waited = 0; commits() < seen + 2 && waited < 60000; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GE(commits(), seen + 2) << testkit::read_text(writer_ + ".out");
        if (!touch_) return;
        touch_ = false;
        const std::string script = dir_.file("local.sql");
        testkit::write_text(script, "UPDATE DBA.parent SET label = 'local' WHERE id = 1\ngo\n");
        const std::string command = "'" + front_ + "' --quiet reload '" + sites_[0]->path + "' '" + script +
                                    "' --password-env=KXPW >/dev/null 2>&1 </dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    void run(bool touch) {
        testkit::ScopedEnv password("KXPW", "sql");
        Site& a = *sites_[0];
        Site& b = *sites_[1];
        ASSERT_NO_FATAL_FAILURE(row_changed_at_the_server([this] { before_download(); }));

        // The writer: a row of its own in each transaction, until told to stop.
        const std::string stop = writer_ + ".stop";
        const std::string loop =
            "i=1000; while [ ! -e \"$1\" ]; do printf \"INSERT INTO DBA.parent VALUES (%d, 'w%d')\\ngo\\n\" "
            "$i $i >\"$2.sql\"; \"$3\" --quiet reload \"$4\" \"$2.sql\" --password-env=KXPW >>\"$2.out\" "
            "2>&1 "
            "</dev/null && echo $i >>\"$2.done\"; i=$((i+1)); done";
        std::vector<std::string> args = {"sh", "-c", loop, "writer", stop, writer_, front_, a.path};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t writer = -1;
        ASSERT_EQ(posix_spawn(&writer, "/bin/sh", nullptr, nullptr, argv.data(), ::environ), 0);
        std::string options = "ConflictRetries=1";
        a.prepare = [&options](a_sync_db* r) { r->extended_options = options.data(); };
        const int before = commands(VZCMD_START_ACTIONS);
        touch_ = touch;
        armed_ = true;
        const int code = synchronize(&a);
        armed_ = false;
        testkit::write_text(stop, "");
        int status = 0;
        EXPECT_EQ(waitpid(writer, &status, 0), writer);
        a.prepare = nullptr;

        EXPECT_EQ(code, touch ? 1 : 0) << testing::PrintToString(errors());
        EXPECT_EQ(count(errors(), 8888), touch ? 1u : 0u) << testing::PrintToString(errors());
        const std::vector<std::string> said = errors();
        EXPECT_EQ(std::any_of(said.begin(), said.end(),
                              [](const std::string& e) { return e.find("-828") != std::string::npos; }),
                  touch)
            << testing::PrintToString(said);
        EXPECT_EQ(commands(VZCMD_START_ACTIONS) - before, touch ? 2 : 1);
        ASSERT_FALSE(site_rows(&a, 0).empty());
        EXPECT_EQ(site_rows(&a, 0).front(), touch ? "1|local" : "1|server");
        EXPECT_GE(commits(), 2u);
        for (Site* s : {&a, &b}) EXPECT_EQ(synchronize(s), 0) << testing::PrintToString(errors());
        expect_agree();
        EXPECT_EQ(peer_rows(0).size(), commits() + 1);
        EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
    }
    std::string front_, writer_;
    std::atomic<bool> armed_{false}, touch_{false};
};

TEST_F(OtherProcess, RowsTheDownloadDoesNotTouchLetItApply) {
    testkit::Watchdog dog("another process's commits beside the download");
    run(false);
}

TEST_F(OtherProcess, TheRowTheDownloadChangesIsAConflict) {
    testkit::Watchdog dog("another process's change of a downloaded row");
    run(true);
}

// With "sc" the metadata is reloaded before each synchronization that was waited for; subscriptions
// that changed meanwhile make the log be scanned again (19908), unchanged ones do not.
std::function<void()> g_between;
short run_between(unsigned code, void*, unsigned) {
    if (code == 112 && g_between) {
        g_between();
        g_between = nullptr;
    }
    return 1;
}

TEST_F(RunSteps, ChangedSubscriptionsBetweenSynchronizationsCauseARescan) {
    testkit::Watchdog dog("schema digest");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    ASSERT_NO_FATAL_FAILURE(sql(&a, "CREATE PUBLICATION DBA.pub2 (TABLE DBA.parent)"));
    ASSERT_NO_FATAL_FAILURE(sql(&a, "COMMIT"));
    // Two synchronizations in one run: pub1, then pub1 again.
    a_sync_upload_def second{};
    std::string second_pub = "pub1";
    second.publication = second_pub.data();
    for (bool change : {false, true}) {
        SCOPED_TRACE(change ? "a subscription added" : "nothing changed");
        a.prepare = [&](a_sync_db* r) {
            r->sc_flag = 1;
            r->verbose_upload = 1;
            r->eventrtn = run_between;
            a.def.next = &second;
            r->upload_defs_last = &second;
        };
        g_between = [&] {
            if (!change) return;
            EXPECT_EQ(a.admin.run("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub2 FOR rem_a"), 0);
            EXPECT_EQ(a.admin.run("COMMIT"), 0);
        };
        EXPECT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        EXPECT_EQ(count(messages(), 19908), change ? 1u : 0u) << testing::PrintToString(messages());
    }
}

// A download read whole before its apply shows how much has arrived (10398) and polls the caller's
// stop while it reads: a stop then ends the synchronization before the download is complete, and
// nothing of it is applied.
std::atomic<bool> g_stop_wanted{false}, g_stop_asked{false}, g_stop_given{false};
unsigned short stop_when_asked(unsigned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_stop_asked) return 1;
    g_stop_given = true;
    return 0;
}
short stop_on_receiving(const char* text) {
    synctest::keep_message(text);
    if (!g_stop_wanted || !text || std::string(text).rfind("#10398|", 0) != 0 || g_stop_asked.exchange(true))
        return 1;
    // The caller's thread answers "stop" at its next poll and then sets the run's stop flag, before
    // the read goes on: a generous pause after the answer, for a loaded machine.
    for (int i = 0; i < 6000 && !g_stop_given; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_stop_given) ADD_FAILURE() << "the caller's thread was never asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return 1;
}

TEST_F(RunSteps, ADownloadReadWholeShowsItsProgressAndStopsWhenAsked) {
    testkit::Watchdog dog("buffered download");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    ASSERT_NO_FATAL_FAILURE(point_at(&b, "tcpip", address(peer_->port())));
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped while it arrives" : "read whole");
        // New rows of b for a download of more than the first read's 512 bytes.
        const int first = stop ? 41 : 1;
        for (int id = first; id < first + 40; ++id)
            ASSERT_NO_FATAL_FAILURE(sql(&b, "INSERT INTO DBA.parent VALUES (" + std::to_string(id) + ", '" +
                                                std::string(25, 'x') + "')"));
        ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
        g_stop_wanted = stop;
        g_stop_asked = g_stop_given = false;
        a.prepare = [&](a_sync_db* r) {
            r->progress_msg_rtn = stop_on_receiving;
            r->msgqueuertn = stop_when_asked;
        };
        const int code = synchronize(&a);
        const auto texts = messages();
        EXPECT_GE(count(texts, 10398), 1u) << testing::PrintToString(texts);
        if (stop) {
            EXPECT_NE(code, 0);
            EXPECT_EQ(count(texts, 10399), 0u) << "not read whole";
            EXPECT_EQ(site_rows(&a, 0).size(), 40u) << "nothing more applied";
        } else {
            EXPECT_EQ(code, 0) << testing::PrintToString(errors());
            EXPECT_EQ(count(texts, 10399), 1u);
            EXPECT_EQ(site_rows(&a, 0).size(), 40u);
        }
    }
}

}  // namespace
}  // namespace whole_sync
