// The server mode end to end: the shipped library's DBSynchronizeLog in server mode over a stand-in
// database that is a remote of the test peer. A control program on loopback queues synchronizations
// that run the library's own steps against the peer, a download-only one that writes a download
// file, and one that applies that file; then it stops the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/sync/protocol/whole_sync_test_util.h"
#include "dbtools/sync/server/server_test_util.h"
#include "testkit/watchdog.h"

namespace {

using servertest::auth;
using servertest::cmd;
using servertest::ControlClient;
using servertest::Message;
using whole_sync::Site;

// The caller's queue routine takes a little time, as a front end's does: a server-mode run polls it
// all along.
unsigned short poll(unsigned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 1;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ServerSync : public whole_sync::WholeSync {
  protected:
    void TearDown() override {
        if (run_.joinable()) {
            // A test that failed half-way still ends its run; a change it left open would hold
            // the control program's login.
            for (auto& s : sites_) s->admin.run("ROLLBACK");
            ControlClient c;
            if (c.connect(port_))
                c.send(cmd("HE", "h001", {"2"}) + auth("a001", "DBA", "sql") + cmd("SD", "d001", {"cln"}));
            run_.join();
        }
        WholeSync::TearDown();
    }
    // The library loaded as a front end loads it, the peer started, and the first `count` sites
    // pointed at it over TCP/IP.
    void start_at_peer(size_t count) {
        ASSERT_NO_FATAL_FAILURE(load_library());
        start_peer();
        for (size_t i = 0; i < count; ++i)
            ASSERT_NO_FATAL_FAILURE(point_at(sites_[i].get(), "tcpip", whole_sync::address(peer_->port())));
    }
    // Site s in server mode on a free loopback port, as a front end starts it.
    void serve(Site* s, bool persistent = false) {
        port_ = servertest::free_port();
        synctest::fill_run_record(&s->record, s->connect.data(), poll);
        s->record.logrtn = synctest::keep_message;
        s->record.server_mode = 1;
        s->record.server_port = port_;
        s->record.persistent_connection = persistent ? 1 : 0;
        if (s->prepare) s->prepare(&s->record);
        s->admin.run("COMMIT");
        run_ = std::thread([this, s] { code_ = entry_(&s->record); });
    }
    int finish() {
        run_.join();
        return code_;
    }
    // A control program of the run, authenticated as DBA, asking for every event.
    void control(ControlClient* c) {
        ASSERT_TRUE(c->connect(port_));
        c->send(cmd("HE", "h001", {"2"}) + auth("a001", "DBA", "sql") + cmd("SV", "v001", {"11111111"}));
        Message m;
        ASSERT_TRUE(c->read_until("AR", "a001", &m));
        ASSERT_EQ(m.text(), "ARa001|0");
    }
    // Shuts the run down through c once its queue is empty: it ends with 0.
    void shut_down(ControlClient* c) {
        c->send(cmd("SD", "d001", {"empty"}));
        Message m;
        ASSERT_TRUE(c->read_until("ZZ", "d001", &m));
        EXPECT_EQ(finish(), 0) << testing::PrintToString(errors());
    }
    // A request's events up to its end; the end's text.
    std::string request(ControlClient* c, const char* tag, const std::string& options) {
        c->send(cmd("SU", tag, {options}));
        Message m;
        if (!c->read_until("SD", tag, &m, 60000)) return "no end";
        return m.text();
    }
    // What a request showed its requester, and the run's messages.
    std::vector<std::string> shown(const ControlClient& c, const std::string& tag) {
        std::vector<std::string> out;
        for (const Message& m : c.seen())
            if (m.tag == tag) out.push_back(m.text());
        std::lock_guard<std::mutex> g(synctest::g_texts.lock);
        for (const std::string& t : synctest::g_texts.messages) out.push_back(t);
        return out;
    }

    std::thread run_;
    uint16_t port_ = 0;
    int code_ = -1;
};

TEST_F(ServerSync, QueuedRequestsSynchronizeWithThePeerAndApplyADownloadFile) {
    testkit::Watchdog dog("server-mode synchronizations", std::chrono::seconds(240));
    ASSERT_NO_FATAL_FAILURE(start_at_peer(sites_.size()));
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (const char* sql : {"INSERT INTO DBA.parent VALUES (1, 'from b')", "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    for (const char* sql : {"INSERT INTO DBA.parent VALUES (2, 'from a')",
                            "INSERT INTO DBA.child VALUES (20, 2, 'x')", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << testkit::esql_message(&a.admin.ca);

    testkit::TempDir files;
    testkit::ScopedEnv folder("KX_SYNC_SERVER_FILES", files.path().c_str());
    synctest::g_texts.clear();
    serve(&a);
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(control(&c));
    Message m;

    // A synchronization: a's rows reach the peer, b's come back.
    EXPECT_EQ(request(&c, "r001", "publication=pub1"), "SDr001|0")
        << testing::PrintToString(shown(c, "r001"));
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|from b", "2|from a"}));
    EXPECT_EQ(peer_rows(1), (std::vector<std::string>{"20|2|1:x"}));
    EXPECT_EQ(site_rows(&a, 0), (std::vector<std::string>{"1|from b", "2|from a"}));

    // b changes more; a download-only request writes a's download into a file, applying none of it.
    for (const char* sql : {"INSERT INTO DBA.parent VALUES (3, 'three from b')",
                            "UPDATE DBA.parent SET label = 'one, changed' WHERE id = 1", "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    EXPECT_EQ(request(&c, "r002", "publication=pub1;CreateDnldFile=a.dnld"), "SDr002|0")
        << testing::PrintToString(shown(c, "r002"));
    struct stat st {};
    ASSERT_EQ(stat(files.file("a.dnld").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(site_rows(&a, 0), (std::vector<std::string>{"1|from b", "2|from a"}));

    // The file applied: b's changes arrive without the peer.
    const size_t before = peer_->received().size();
    EXPECT_EQ(request(&c, "r003", "ApplyDnldFile=a.dnld"), "SDr003|0")
        << testing::PrintToString(shown(c, "r003"));
    EXPECT_EQ(site_rows(&a, 0), (std::vector<std::string>{"1|one, changed", "2|from a", "3|three from b"}));
    EXPECT_EQ(peer_->received().size(), before);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    expect_agree();
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());

    // A request for the same file that fails (the peer is gone) keeps the file made before.
    const std::string made = file_bytes(files.file("a.dnld"));
    peer_.reset();
    EXPECT_EQ(request(&c, "r004", "publication=pub1;CreateDnldFile=a.dnld"), "SDr004|1");
    EXPECT_EQ(file_bytes(files.file("a.dnld")), made);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(files.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.dnld"});

    c.send(cmd("SD", "d001", {"empty"}));
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(finish(), 0) << testing::PrintToString(errors());
    // The control program's password reached no text of the run.
    for (const std::string& t : synctest::g_texts.messages) EXPECT_EQ(t.find("sql"), std::string::npos) << t;
}

// What a request asks for is what its synchronization does, request after request of one run; the
// database's own users commit while the run waits for requests.
TEST_F(ServerSync, EachRequestsOptionsShapeItsSynchronization) {
    testkit::Watchdog dog("server-mode options", std::chrono::seconds(240));
    ASSERT_NO_FATAL_FAILURE(start_at_peer(sites_.size()));
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (const char* sql : {"INSERT INTO DBA.parent VALUES (2, 'b2')", "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    for (const char* sql :
         {"CREATE SYNCHRONIZATION PROFILE uploads 'publication=pub1;UploadOnly=ON'", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << testkit::esql_message(&a.admin.ca);
    synctest::g_texts.clear();
    serve(&a);
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(control(&c));
    Message m;

    struct Step {
        const char* what;
        const char* change;  // a's, committed while the run waits
        std::string request;
        std::vector<std::string> peer, site;  // parent rows afterwards
    };
    const std::vector<Step> steps = {
        {"a profile that uploads only: b's row stays at the peer",
         "INSERT INTO DBA.parent VALUES (1, 'a1')",
         cmd("SY", "r001", {"uploads", ""}),
         {"1|a1", "2|b2"},
         {"1|a1"}},
        {"download only: a's new row stays",
         "INSERT INTO DBA.parent VALUES (3, 'a3')",
         cmd("SU", "r002", {"publication=pub1;DownloadOnly=ON"}),
         {"1|a1", "2|b2"},
         {"1|a1", "2|b2", "3|a3"}},
        {"a ping: nothing sent or received",
         "UPDATE DBA.parent SET label = 'b2 by a' WHERE id = 2",
         cmd("SU", "r003", {"publication=pub1;Ping=ON"}),
         {"1|a1", "2|b2"},
         {"1|a1", "2|b2 by a", "3|a3"}},
        {"a full synchronization sends what waited",
         nullptr,
         cmd("SU", "r004", {"publication=pub1"}),
         {"1|a1", "2|b2 by a", "3|a3"},
         {"1|a1", "2|b2 by a", "3|a3"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.change) {
            ASSERT_EQ(a.admin.run(s.change), 0) << testkit::esql_message(&a.admin.ca);
            ASSERT_EQ(a.admin.run("COMMIT"), 0) << testkit::esql_message(&a.admin.ca);
        }
        const std::string tag = s.request.substr(2, 4);
        c.send(s.request);
        ASSERT_TRUE(c.read_until("SD", tag, &m, 60000));
        EXPECT_EQ(m.text(), "SD" + tag + "|0") << testing::PrintToString(shown(c, tag));
        EXPECT_EQ(peer_rows(0), s.peer);
        EXPECT_EQ(site_rows(&a, 0), s.site);
    }
    ASSERT_NO_FATAL_FAILURE(shut_down(&c));
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// With the connection kept (start-up option pc), the requests of one run synchronize over one
// connection to the server, each sending what changed since the last and confirmed before the next.
// The control program's cancel of the first request, sent when that request's synchronization has
// ended (event 112: its end hooks are still to run, and it is still the running request).
ControlClient* g_canceller = nullptr;
std::promise<std::string>* g_cancel_answer = nullptr;
short cancel_first_at_its_end(unsigned code, void*, unsigned) {
    if (code != 112 || g_canceller == nullptr) return 1;
    ControlClient* c = g_canceller;
    g_canceller = nullptr;
    c->send(cmd("CS", "c001", {"r001", "1"}));
    Message m;
    g_cancel_answer->set_value(c->read_until("CS", "c001", &m) ? m.text() : "no answer");
    return 1;
}

// A cancel that reaches a request while it ends is that request's: the next request of the queue
// runs to its end.
TEST_F(ServerSync, ACancelThatComesWhileARequestEndsDoesNotStopTheNext) {
    testkit::Watchdog dog("server-mode late cancel", std::chrono::seconds(240));
    ASSERT_NO_FATAL_FAILURE(start_at_peer(1));
    Site& a = *sites_[0];
    synctest::g_texts.clear();
    a.prepare = [](a_sync_db* r) { r->eventrtn = cancel_first_at_its_end; };
    serve(&a, true);
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(control(&c));
    std::promise<std::string> answer;
    g_cancel_answer = &answer;
    g_canceller = &c;
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (1, 'a1')"), 0);
    ASSERT_EQ(a.admin.run("COMMIT"), 0);
    // While the callback reads the connection, this thread does not.
    c.send(cmd("SU", "r001", {"publication=pub1"}));
    EXPECT_EQ(answer.get_future().get(), "CSc001|2") << "the request was still running";
    Message m;
    ASSERT_TRUE(c.read_until("SD", "r001", &m, 60000));
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (2, 'a2')"), 0);
    ASSERT_EQ(a.admin.run("COMMIT"), 0);
    EXPECT_EQ(request(&c, "r002", "publication=pub1"), "SDr002|0")
        << testing::PrintToString(shown(c, "r002"));
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|a1", "2|a2"}));
    ASSERT_NO_FATAL_FAILURE(shut_down(&c));
    g_cancel_answer = nullptr;
}

TEST_F(ServerSync, AKeptConnectionCarriesRequestAfterRequest) {
    testkit::Watchdog dog("server-mode kept connection", std::chrono::seconds(240));
    ASSERT_NO_FATAL_FAILURE(start_at_peer(1));
    Site& a = *sites_[0];
    synctest::g_texts.clear();
    serve(&a, true);
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(control(&c));
    const struct {
        const char* change;
        std::vector<std::string> rows;  // parent rows at the peer afterwards
    } steps[] = {
        {"INSERT INTO DBA.parent VALUES (1, 'a1')", {"1|a1"}},
        {"INSERT INTO DBA.parent VALUES (2, 'a2')", {"1|a1", "2|a2"}},
        {"UPDATE DBA.parent SET label = 'a1 again' WHERE id = 1", {"1|a1 again", "2|a2"}},
        {"DELETE FROM DBA.parent WHERE id = 2", {"1|a1 again"}},
    };
    int n = 0;
    for (const auto& step : steps) {
        const std::string tag = "r00" + std::to_string(++n);
        SCOPED_TRACE(tag);
        ASSERT_EQ(a.admin.run(step.change), 0) << testkit::esql_message(&a.admin.ca);
        ASSERT_EQ(a.admin.run("COMMIT"), 0) << testkit::esql_message(&a.admin.ca);
        EXPECT_EQ(request(&c, tag.c_str(), "publication=pub1"), "SD" + tag + "|0")
            << testing::PrintToString(shown(c, tag));
        EXPECT_EQ(peer_rows(0), step.rows);
        EXPECT_EQ(site_rows(&a, 0), step.rows);
    }
    EXPECT_EQ(peer_->connections(), 1);
    ASSERT_NO_FATAL_FAILURE(shut_down(&c));
    // The run's end ends the kept conversation and closes the connection.
    EXPECT_TRUE(peer_->wait_for_ended(1, 30000));
    const std::vector<testkit::sync::Received> got = peer_->received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().id, VZCMD_GOODBYE);
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// With "sc" the metadata is loaded again before every request, the first one included: a
// subscription made while the run waits for its first request is synchronized by it.
TEST_F(ServerSync, TheFirstRequestSeesTheDefinitionsAsTheyAreThen) {
    testkit::Watchdog dog("server-mode reload", std::chrono::seconds(240));
    ASSERT_NO_FATAL_FAILURE(start_at_peer(0));
    Site& a = *sites_[0];
    a.prepare = [](a_sync_db* r) { r->sc_flag = 1; };
    synctest::g_texts.clear();
    serve(&a);
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(control(&c));
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", whole_sync::address(peer_->port())));
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (1, 'a1')"), 0);
    ASSERT_EQ(a.admin.run("COMMIT"), 0);
    EXPECT_EQ(request(&c, "r001", "publication=pub1"), "SDr001|0")
        << testing::PrintToString(shown(c, "r001"));
    EXPECT_EQ(peer_rows(0), std::vector<std::string>{"1|a1"});
    ASSERT_NO_FATAL_FAILURE(shut_down(&c));
}

// A control program that authenticates with the flag "1" hands its user and password to the run:
// the next request's synchronization connects to the database as that user. Refused credentials
// hand over nothing, and the password reaches no text of the run.
TEST_F(ServerSync, CredentialsHandedOverAreTheNextRequestsDatabaseUser) {
    testkit::Watchdog dog("server-mode credentials", std::chrono::seconds(240));
    ASSERT_NO_FATAL_FAILURE(start_at_peer(1));
    Site& a = *sites_[0];
    for (const char* sql :
         {"GRANT CONNECT TO helper IDENTIFIED BY 'helper-secret'", "GRANT ROLE DBA TO helper",
          "CREATE TABLE DBA.who (k INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY, name VARCHAR(128) "
          "NULL)",
          "CREATE PROCEDURE DBA.sp_hook_dbvzsync_begin() BEGIN INSERT INTO DBA.who (name) VALUES (CURRENT "
          "USER); "
          "END",
          "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
    const auto users = [&a] { return a.text("SELECT COALESCE(LIST(name, ','), '') FROM DBA.who"); };
    synctest::g_texts.clear();
    serve(&a);
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(control(&c));
    Message m;
    EXPECT_EQ(request(&c, "r001", "publication=pub1"), "SDr001|0")
        << testing::PrintToString(shown(c, "r001"));
    EXPECT_EQ(users(), "DBA");

    // Refused: the connection is closed, the run's user stays.
    ControlClient wrong;
    ASSERT_TRUE(wrong.connect(port_));
    wrong.send(cmd("HE", "h001", {"2"}) + auth("a001", "helper", "not-it", "1"));
    ASSERT_TRUE(wrong.read_until("AR", "a001", &m));
    EXPECT_EQ(m.text(), "ARa001|1");
    EXPECT_EQ(request(&c, "r002", "publication=pub1"), "SDr002|0")
        << testing::PrintToString(shown(c, "r002"));
    EXPECT_EQ(users(), "DBA,DBA");

    // Accepted with "1": the next request runs as helper, and so does the one after it.
    ControlClient helper;
    ASSERT_TRUE(helper.connect(port_));
    helper.send(cmd("HE", "h001", {"2"}) + auth("a001", "helper", "helper-secret", "1") +
                cmd("SV", "v001", {"11111111"}));
    ASSERT_TRUE(helper.read_until("AR", "a001", &m));
    ASSERT_EQ(m.text(), "ARa001|0");
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (1, 'as helper')"), 0);
    ASSERT_EQ(a.admin.run("COMMIT"), 0);
    EXPECT_EQ(request(&helper, "r003", "publication=pub1"), "SDr003|0")
        << testing::PrintToString(shown(helper, "r003"));
    EXPECT_EQ(request(&c, "r004", "publication=pub1"), "SDr004|0")
        << testing::PrintToString(shown(c, "r004"));
    EXPECT_EQ(users(), "DBA,DBA,helper,helper");
    EXPECT_EQ(peer_rows(0), std::vector<std::string>{"1|as helper"});

    ASSERT_NO_FATAL_FAILURE(shut_down(&c));
    for (const std::string& t : synctest::g_texts.messages)
        EXPECT_EQ(t.find("helper-secret"), std::string::npos) << t;
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// Credentials a control program hands over (AC with "1") are what the whole synchronization logs in
// with, its scan of the transaction log too: once the password the run started with no longer
// works, requests still synchronize.
TEST_F(ServerSync, TheLogScanLogsInWithTheCredentialsHandedOver) {
    testkit::Watchdog dog("the scan's credentials", std::chrono::seconds(240));
    ASSERT_NO_FATAL_FAILURE(start_at_peer(1));
    Site& a = *sites_[0];
    for (const char* sql :
         {"GRANT CONNECT TO helper IDENTIFIED BY 'helper-secret'", "GRANT ROLE DBA TO helper", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
    serve(&a);
    ControlClient helper;
    ASSERT_TRUE(helper.connect(port_));
    helper.send(cmd("HE", "h001", {"2"}) + auth("a001", "helper", "helper-secret", "1") +
                cmd("SV", "v001", {"11111111"}));
    Message m;
    ASSERT_TRUE(helper.read_until("AR", "a001", &m));
    ASSERT_EQ(m.text(), "ARa001|0");
    // The password of the run's start-up user changes; it is given back however the test ends.
    struct Restore {
        Site& site;
        ~Restore() {
            site.admin.run("GRANT CONNECT TO DBA IDENTIFIED BY 'sql'");
            site.admin.run("COMMIT");
        }
    } restore{a};
    for (const char* sql : {"GRANT CONNECT TO DBA IDENTIFIED BY 'changed'",
                            "INSERT INTO DBA.parent VALUES (1, 'scanned as helper')", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
    EXPECT_EQ(request(&helper, "r001", "publication=pub1"), "SDr001|0")
        << testing::PrintToString(shown(helper, "r001"));
    EXPECT_EQ(peer_rows(0), std::vector<std::string>{"1|scanned as helper"});
    ASSERT_NO_FATAL_FAILURE(shut_down(&helper));
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

}  // namespace
