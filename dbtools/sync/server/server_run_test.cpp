// The server mode as a front end runs it: DBSynchronizeLog in server mode over a database of the
// stand-in engine whose remote user is a remote of the test peer, and a control program on loopback
// that greets, authenticates as a database user, queues, cancels and shuts the client down. Each
// request runs a whole synchronization with the peer; where a test needs one to take long, the peer
// answers slowly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/server/server_comm.h"
#include "dbtools/sync/server/server_test_util.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"
#include "testkit/sync_peer.h"

namespace {

namespace sp = testkit::sync;

using servertest::auth;
using servertest::cmd;
using servertest::ControlClient;
using servertest::Message;

// A text that would read as events of its own if its line breaks were written as they are.
constexpr const char* kHostile = "row 1\r\nSDr0010\r\nMGr001forged\r\n9999";

// The peer's answer to START_ACTIONS after ms: the synchronization waits for it meanwhile.
sp::Rule slow_start(int ms) {
    sp::Rule r;
    r.command = VZCMD_START_ACTIONS;
    r.twist = sp::Twist::Slow;
    r.delay_ms = ms;
    return r;
}

// The caller's progress texts.
std::mutex g_progress_lock;
std::vector<std::string> g_progress_texts;
short keep_progress_text(const char* text) {
    std::lock_guard<std::mutex> g(g_progress_lock);
    g_progress_texts.push_back(text ? text : "(null)");
    return 1;
}

// The run's errors, kept as keep_error keeps them, each also signalled to a test that waits for one.
std::mutex g_error_lock;
std::condition_variable g_error_said;
short keep_and_signal_error(const char* text) {
    synctest::keep_error(text);
    { std::lock_guard<std::mutex> g(g_error_lock); }
    g_error_said.notify_all();
    return 1;
}
// Whether the run reported the error (waited for 30 s at most).
bool reported(const std::string& error) {
    std::unique_lock<std::mutex> g(g_error_lock);
    return g_error_said.wait_for(g, std::chrono::seconds(30), [&error] {
        std::lock_guard<std::mutex> texts(synctest::g_texts.lock);
        const std::vector<std::string>& said = synctest::g_texts.errors;
        return std::find(said.begin(), said.end(), error) != said.end();
    });
}

unsigned short keep_polling(unsigned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 1;
}

std::vector<testkit::NumberedText> run_texts() {
    std::vector<testkit::NumberedText> t = synctest::client_texts();
    for (testkit::NumberedText x :
         std::vector<testkit::NumberedText>{{17951, "|%1|%2!u!|%3"}, {18010, "|%1|%2|%3!u!|%4"},
                                            {18209, "|%1|%2!u!|%3"}, {17952, "|%1"},
                                            {18027, "|%1"},          {18210, ""},
                                            {25773, "|%1"},          {25774, "|%1|%2"},
                                            {25775, "|%1"},          {11290, "|%1"},
                                            {11312, "|%1"},          {17871, "|%1!u!"},
                                            {18023, "|%1!u!"},       {18024, "|%1!u!"},
                                            {17824, "|%1!u!"},       {17820, "|%1!u!"},
                                            {19913, "|%1"},          {19914, "|%1"},
                                            {17936, "|%1"},          {15060, "|%1!d!"},
                                            {15061, "|%1"},          {13959, ""},
                                            {29928, "|%1"}})
        t.push_back(x);
    t.push_back({17953, ""});
    return t;
}

class ServerRun : public synctest::ClientDatabaseFixture {
  protected:
    void SetUp() override {
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages(run_texts()));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        synctest::g_texts.clear();
        // The server of rem1: an empty download for the one table of each publication.
        sp::PeerSetup setup;
        setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
        setup.download = std::string(1, '\0');
        peer_ = std::make_unique<sp::SyncPeer>(setup);
        ASSERT_NO_FATAL_FAILURE(make_logged_database("server.db"));
        ASSERT_EQ(admin_.connect(connect_string()), 0);
        for (const std::string& sql :
             {std::string("CREATE TABLE DBA.t1 (id INTEGER NOT NULL PRIMARY KEY)"),
              std::string("CREATE TABLE DBA.t2 (id INTEGER NOT NULL PRIMARY KEY)"),
              std::string("CREATE PUBLICATION DBA.pub1 (TABLE DBA.t1)"),
              std::string("CREATE PUBLICATION DBA.pub2 (TABLE DBA.t2)"),
              "CREATE SYNCHRONIZATION USER rem1 TYPE tcpip ADDRESS 'host=127.0.0.1;port=" +
                  std::to_string(peer_->port()) + "'",
              std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem1"),
              std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub2 FOR rem1"),
              std::string("CREATE SYNCHRONIZATION PROFILE p1 'publication=pub1'"),
              std::string("CREATE SYNCHRONIZATION PROFILE p2 'publication=pub2;FerrantPwd=secret'"),
              // The event tables, as the database owner makes them.
              std::string("CREATE TABLE dbo.synchronize_results (conn_id UNSIGNED INTEGER, result_type "
                          "VARCHAR(40), row_id BIGINT NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY)"),
              std::string("CREATE TABLE dbo.synchronize_parameters (row_id BIGINT, parm_id UNSIGNED INTEGER, "
                          "parm_message VARCHAR(200))"),
              // A row of each table to upload.
              std::string("INSERT INTO DBA.t1 VALUES (1)"), std::string("INSERT INTO DBA.t2 VALUES (2)"),
              std::string("SET OPTION PUBLIC.vz_remote_id = 'remote-1'"), std::string("COMMIT")})
            ASSERT_EQ(admin_.run(sql), 0) << sql << ": " << testkit::esql_message(&admin_.ca);
        SyncServerComm::SetAuthBackoffBaseMs(10);
        connect_ = connect_string();
        port_ = servertest::free_port();
        memset(&r_, 0, sizeof r_);
        r_.version = 17008;
        r_.errorrtn = synctest::keep_error;
        r_.warningrtn = synctest::keep_warning;
        r_.msgrtn = synctest::keep_message;
        r_.msgqueuertn = keep_polling;
        r_.connect_string = connect_.data();
        r_.hide_connect_string = r_.hide_passwords = 1;
        r_.server_mode = 1;
        r_.server_port = port_;
    }
    void TearDown() override {
        if (run_.joinable()) {
            // A test that failed half-way still ends its run.
            ControlClient c;
            if (c.connect(port_))
                c.send(cmd("HE", "h001", {"2"}) + auth("a001", "DBA", "sql") + cmd("SD", "d001", {"cln"}));
            run_.join();
        }
        SyncServerComm::SetAuthBackoffBaseMs(250);
        db_string_disconnect(&admin_.ca, "");
        peer_.reset();
        a_tools_init_parms init = {nullptr};
        ToolsFini(&init);
        res_.reset();
    }
    void start() {
        run_ = std::thread([this] { code_ = DBSynchronizeLogImpl(&r_); });
    }
    int finish() {
        run_.join();
        return code_;
    }
    // Greets and authenticates as the database's DBA, with every event.
    void open(ControlClient* c, const char* bits = "11111111") {
        ASSERT_TRUE(c->connect(port_));
        c->send(cmd("HE", "h001", {"2"}) + auth("a001", "DBA", "sql") + cmd("SV", "v001", {bits}));
        Message m;
        ASSERT_TRUE(c->read_until("HR", "h001", &m));
        EXPECT_EQ(m.text(), "HRh001|0");
        ASSERT_TRUE(c->read_until("AR", "a001", &m));
        EXPECT_EQ(m.text(), "ARa001|0");
    }
    // Synchronizations that reached the peer (each on a connection of its own).
    int synchronizations() const { return peer_->connections(); }
    static std::vector<std::string> of_tag(const ControlClient& c, const std::string& tag) {
        std::vector<std::string> out;
        for (const Message& m : c.seen())
            if (m.tag == tag && m.code != "MG" && m.code != "TI" && m.code != "PT") out.push_back(m.text());
        return out;
    }

    std::unique_ptr<sp::SyncPeer> peer_;
    testkit::EsqlConnection admin_;
    a_sync_db r_;
    std::string connect_;
    uint16_t port_ = 0;
    std::thread run_;
    int code_ = -1;
};

TEST_F(ServerRun, AControlProgramQueuesCancelsReceivesEventsAndShutsTheClientDown) {
    // The synchronization waits a while for the peer, and is warned with a text that holds line
    // breaks.
    sp::Rule warning;
    warning.command = VZCMD_SUBS;
    warning.twist = sp::Twist::Warning;
    warning.code = 77;
    warning.text = kHostile;
    peer_->SetRules({warning, slow_start(1500)});
    start();
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c));
    c.send(cmd("SY", "r001", {"p1", ""}));
    Message m;
    ASSERT_TRUE(c.read_until("SS", "r001", &m));
    c.send(cmd("SY", "r002", {"p2", ""}) + cmd("CS", "c001", {"r002", "0"}));
    ASSERT_TRUE(c.read_until("CS", "c001", &m));
    EXPECT_EQ(m.text(), "CSc001|0");
    ASSERT_TRUE(c.read_until("SD", "r001", &m));
    EXPECT_EQ(m.text(), "SDr001|0") << ::testing::PrintToString(errors());
    // The synchronization's events, in order, each whole: its start, its upload started and sent
    // (one row), its download committed (none), its end; the hostile text is one warning.
    const std::vector<std::string> events = of_tag(c, "r001");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "SAr001|");
    EXPECT_EQ(events[1], "SSr001");
    EXPECT_EQ(events.back(), "SDr001|0");
    const auto index = [&events](const std::string& e) {
        return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(index("UTr001"), index("USr001|1|0|0"));
    EXPECT_LT(index("USr001|1|0|0"), index("DCr001|0|0"));
    EXPECT_LT(index("DCr001|0|0"), index("SDr001|0"));
    bool hostile = false;
    for (const Message& x : c.seen()) {
        if (x.code != "SA") {
            EXPECT_NE(x.tag, "r002");
        }
        if (x.code == "WA" && x.lines[0].find("SDr0010") != std::string::npos) {
            EXPECT_EQ(x.lines[0], "#15061|row 1  SDr0010  MGr001forged  9999");
            hostile = true;
        }
    }
    EXPECT_TRUE(hostile);
    c.send(cmd("SD", "d001", {"empty"}));
    ASSERT_TRUE(c.read_until("ZA", "d001", &m));
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(synchronizations(), 1) << "the cancelled request never ran";
    // The profile's password is masked where the request is shown.
    for (const std::string& t : synctest::g_texts.messages)
        EXPECT_EQ(t.find("secret"), std::string::npos) << t;
}

TEST_F(ServerRun, EveryPasswordARequestCarriesIsMaskedWhereItIsShown) {
    start();
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c));
    const struct {
        std::string command;
        std::vector<std::string> secrets;
    } cases[] = {
        {cmd("SU", "r001", {"publication=pub1;mp=Short1;mn=Short2;ap=Short3"}),
         {"Short1", "Short2", "Short3"}},
        {cmd("SU", "r002", {"publication=pub1;FerrantPwd='Lo;ng1';NewFerrantPwd=Long2;AuthParms=Long3"}),
         {"Lo;ng1", "Long2", "Long3"}},
        {cmd("SU", "r003", {"publication=pub1;ExtOpt={http_password=Ext1;identity_password=Ext2}"}),
         {"Ext1", "Ext2"}},
        {cmd("SY", "r004", {"p1", "mp=Profiled1;http_proxy_password=Profiled2"}), {"Profiled1", "Profiled2"}},
    };
    for (const auto& x : cases) c.send(x.command);
    Message m;
    ASSERT_TRUE(c.read_until("SD", "r004", &m));
    c.send(cmd("SD", "d001", {"empty"}));
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_EQ(finish(), 0);
    std::vector<std::string> shown = synctest::g_texts.messages;
    shown.insert(shown.end(), synctest::g_texts.errors.begin(), synctest::g_texts.errors.end());
    shown.insert(shown.end(), synctest::g_texts.warnings.begin(), synctest::g_texts.warnings.end());
    for (const Message& e : c.seen()) shown.push_back(e.text());
    bool request_shown = false;
    for (const std::string& t : shown) {
        request_shown = request_shown || t.find("mp=********") != std::string::npos;
        for (const auto& x : cases)
            for (const std::string& secret : x.secrets) EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
    EXPECT_TRUE(request_shown);
}

TEST_F(ServerRun, StopNowTellsTheQueuedRequestsTheyWereNotRun) {
    peer_->SetRules({slow_start(20000)});
    start();
    ControlClient c, other;
    ASSERT_NO_FATAL_FAILURE(open(&c, "11000010"));
    ASSERT_NO_FATAL_FAILURE(open(&other, "11000010"));
    c.send(cmd("SU", "r001", {"publication=pub1"}));
    Message m;
    ASSERT_TRUE(c.read_until("SS", "r001", &m));
    ASSERT_TRUE(peer_->wait_for(1, 20000));  // talking with the server
    other.send(cmd("SU", "r002", {"publication=pub2"}));
    ASSERT_TRUE(other.read_until("SA", "r002", &m));
    c.send(cmd("SD", "d001", {"cln"}));
    ASSERT_TRUE(c.read_until("SD", "r001", &m))
        << ::testing::PrintToString(of_tag(c, "r001")) << ::testing::PrintToString(errors());
    EXPECT_EQ(m.text(), "SDr001|5") << ::testing::PrintToString(of_tag(c, "r001"))
                                    << ::testing::PrintToString(errors());  // stopped while it waited
    ASSERT_TRUE(other.read_until("SD", "r002", &m));
    EXPECT_EQ(of_tag(other, "r002"),
              (std::vector<std::string>{"SAr002|", "SSr002", "ERr002|#18210|1387", "SDr002|5"}));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(synchronizations(), 1);
}

TEST_F(ServerRun, ARunningSynchronizationIsCancelledOnlyWhenForced) {
    peer_->SetRules({slow_start(20000)});
    start();
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c, "01000010"));
    c.send(cmd("SU", "r001", {"publication=pub1"}));
    ASSERT_TRUE(peer_->wait_for(1, 20000));  // talking with the server
    c.send(cmd("CS", "c001", {"r001", "0"}) + cmd("CS", "c002", {"r001", "1"}));
    Message m;
    ASSERT_TRUE(c.read_until("CS", "c001", &m));
    EXPECT_EQ(m.text(), "CSc001|3");
    ASSERT_TRUE(c.read_until("CS", "c002", &m));
    EXPECT_EQ(m.text(), "CSc002|2");
    ASSERT_TRUE(c.read_until("SD", "r001", &m));
    EXPECT_EQ(m.text(), "SDr001|5");
    // The cancel ends with its synchronization: the next one runs.
    peer_->SetRules({});
    c.send(cmd("SU", "r002", {"publication=pub2"}));
    ASSERT_TRUE(c.read_until("SD", "r002", &m))
        << ::testing::PrintToString(of_tag(c, "r002")) << ::testing::PrintToString(errors());
    EXPECT_EQ(m.text(), "SDr002|0");
    c.send(cmd("SD", "d001", {"empty"}));
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(synchronizations(), 2);
}

TEST_F(ServerRun, ARequestThatCannotStartEndsAloneAndTheNextRuns) {
    testkit::TempDir files;
    start();
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c, "10000010"));
    struct Case {
        const char* what;
        std::string command;
        const char* error;  // the error event's text, up to its first "|"
        const char* files_setting;
    } cases[] = {
        {"unknown profile", cmd("SY", "r001", {"nope", ""}), "#18027", nullptr},
        {"an option outside the allow-list", cmd("SU", "r002", {"publication=pub1;ExtOpt={ScriptVersion=x}"}),
         "#25773", nullptr},
        {"a file option without the folder setting",
         cmd("SU", "r003", {"publication=pub1;UploadOutputFile=up.dat"}), "#25774", nullptr},
        {"a file option that is a path", cmd("SY", "r004", {"p1", "CreateDnldFile=../x.dat"}), "#25774",
         "set"},
        {"a download file that is not there", cmd("SU", "r005", {"ApplyDnldFile=d.dat"}), "#29928", "set"},
        {"options that do not parse", cmd("SU", "r006", {"publication=pub1;Bogus=1"}), "#17936", nullptr},
    };
    for (const Case& x : cases) {
        SCOPED_TRACE(x.what);
        std::unique_ptr<testkit::ScopedEnv> setting;
        if (x.files_setting)
            setting = std::make_unique<testkit::ScopedEnv>("KX_SYNC_SERVER_FILES", files.path().c_str());
        c.send(x.command);
        const std::string tag = x.command.substr(2, 4);
        Message m;
        ASSERT_TRUE(c.read_until("SD", tag, &m));
        EXPECT_EQ(m.text(), "SD" + tag + "|1");
        std::vector<std::string> seen = of_tag(c, tag);
        // Start, the error (after the database layer's own report, when there is one), end.
        ASSERT_GE(seen.size(), 3u) << ::testing::PrintToString(seen);
        EXPECT_EQ(seen[1].substr(0, 2), "SS");
        EXPECT_EQ(seen[seen.size() - 2].substr(0, 7 + strlen(x.error)), "ER" + tag + "|" + x.error);
    }
    c.send(cmd("SU", "r009", {"publication=pub2"}) + cmd("SD", "d001", {"empty"}));
    Message m;
    ASSERT_TRUE(c.read_until("SD", "r009", &m));
    EXPECT_EQ(m.text(), "SDr009|0") << ::testing::PrintToString(of_tag(c, "r009"));
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(synchronizations(), 1) << "only the last request reached the server";
}

TEST_F(ServerRun, EventsOfARequesterThatNamedAConnectionAreRowsOfTheDatabase) {
    sp::Rule warning;
    warning.command = VZCMD_SUBS;
    warning.twist = sp::Twist::Warning;
    warning.code = 77;
    warning.text = "a warning";
    peer_->SetRules({warning});
    start();
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c, "11010011"));
    c.send(cmd("SP", "p001", {"connection id", "42"}) + cmd("SU", "r001", {"publication=pub1"}) +
           cmd("SD", "d001", {"empty"}));
    Message m;
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_EQ(finish(), 0);
    // Start and end reach the socket as well; nothing else did.
    EXPECT_EQ(of_tag(c, "r001"), (std::vector<std::string>{"SAr001|", "SSr001", "SDr001|0"}));
    int32_t code = 0;
    const std::vector<std::string> rows = testkit::esql_rows(
        &admin_.ca,
        "SELECT r.conn_id, r.result_type, p.parm_id, p.parm_message FROM dbo.synchronize_results r LEFT "
        "OUTER "
        "JOIN dbo.synchronize_parameters p ON p.row_id = r.row_id ORDER BY r.row_id, p.parm_id",
        &code);
    // The log scan's progress comes first, from 0 to 1000 (per mille), in as many steps as the log
    // has entries.
    std::vector<std::string> rest;
    std::vector<std::string> scan;
    for (size_t k = 0; k < rows.size(); ++k) {
        const bool before_connect =
            std::none_of(rows.begin(), rows.begin() + long(k),
                         [](const std::string& r) { return r.find("VZ_CONNECT") != std::string::npos; });
        if (before_connect && rows[k].find("PROGRESS_INDEX") != std::string::npos)
            scan.push_back(rows[k]);
        else
            rest.push_back(rows[k]);
    }
    ASSERT_GE(scan.size(), 2u) << ::testing::PrintToString(rows);
    EXPECT_EQ(scan.front(), "42|DBSC_EVENTTYPE_PROGRESS_INDEX|0|0");
    EXPECT_EQ(scan.back(), "42|DBSC_EVENTTYPE_PROGRESS_INDEX|0|1000");
    const std::vector<std::string> wanted = {
        "42|DBSC_EVENTTYPE_SYNC_START|-|-", "42|DBSC_EVENTTYPE_VZ_CONNECT|0|tcpip",
        "42|DBSC_EVENTTYPE_VZ_CONNECT|1|host=127.0.0.1;port=" + std::to_string(peer_->port()),
        "42|DBSC_EVENTTYPE_UPLOAD_START|-|-", "42|DBSC_EVENTTYPE_UPLOAD_SENT|0|1",
        "42|DBSC_EVENTTYPE_UPLOAD_SENT|1|0", "42|DBSC_EVENTTYPE_UPLOAD_SENT|2|0",
        // The server's warning: its code, then its text, each with the message's number.
        "42|DBSC_EVENTTYPE_WARNING_MSG|0|#15060|77", "42|DBSC_EVENTTYPE_WARNING_MSG|1|1326",
        "42|DBSC_EVENTTYPE_WARNING_MSG|0|#15061|a warning", "42|DBSC_EVENTTYPE_WARNING_MSG|1|1327",
        "42|DBSC_EVENTTYPE_UPLOAD_COMMITTED|-|-",
        // The download read whole (0 to 100 %), then applied table by table.
        "42|DBSC_EVENTTYPE_PROGRESS_INDEX|0|0", "42|DBSC_EVENTTYPE_PROGRESS_INDEX|0|1000",
        "42|DBSC_EVENTTYPE_DOWNLOAD_START|-|-", "42|DBSC_EVENTTYPE_PROGRESS_INDEX|0|0",
        "42|DBSC_EVENTTYPE_PROGRESS_INDEX|0|1000", "42|DBSC_EVENTTYPE_DOWNLOAD_COMMITTED|0|0",
        "42|DBSC_EVENTTYPE_DOWNLOAD_COMMITTED|1|0", "42|DBSC_EVENTTYPE_SYNC_DONE|0|0"};
    EXPECT_EQ(rest, wanted);
}

TEST_F(ServerRun, OnlyDatabaseUsersEntitledToTheRunMayControlIt) {
    start();
    struct Case {
        const char* user;
        const char* password;
        const char* answer;
    } cases[] = {{"DBA", "wrong", "1"}, {"clerk", "pw", "1"}, {"nobody", "x", "1"}, {"DBA", "sql", "0"}};
    for (const Case& x : cases) {
        ControlClient c;
        ASSERT_TRUE(c.connect(port_));
        c.send(cmd("HE", "h001", {"2"}) + auth("a001", x.user, x.password));
        Message m;
        ASSERT_TRUE(c.read_until("AR", "a001", &m));
        EXPECT_EQ(m.text(), std::string("ARa001|") + x.answer) << x.user;
        if (x.answer[0] == '0') {
            c.send(cmd("SD", "d001", {"empty"}));
            ASSERT_TRUE(c.read_until("ZZ", "d001", &m))
                << ::testing::PrintToString(errors()) << ::testing::PrintToString(messages());
        }
    }
    EXPECT_EQ(finish(), 0);
    for (const std::string& t : synctest::g_texts.messages) EXPECT_EQ(t.find("sql"), std::string::npos) << t;
}

}  // namespace

namespace {

// A channel that cannot listen ends the run before any request: the port is named.
TEST_F(ServerRun, APortThatIsTakenEndsTheRun) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(DBSynchronizeLogImpl(&r_), 1);
    close(fd);
    EXPECT_EQ(synctest::g_texts.errors, std::vector<std::string>{"#17820|" + std::to_string(port_)});
    EXPECT_EQ(synchronizations(), 0);
}

// A server whose set-up failed still answers its control programs: it says it failed (19992, then
// 19993 while it waits) and tells a greeting program so, which stops the run. So it does whether
// the set-up failed before the control channel was opened (no database) or after (no temporary
// store: a fixed cache too small for one page). The program greets once the failure was reported:
// a greeting that comes while the set-up still goes on is answered as things stand then.
TEST_F(ServerRun, ASetUpThatFailedKeepsServingControlProgramsUntilStopped) {
    testkit::TempDir elsewhere;
    const std::string missing = "UID=DBA;PWD=sql;DBF=" + elsewhere.file("missing.db");
    struct Case {
        const char* what;
        std::function<void(a_sync_db*)> set;
    } cases[] = {
        {"no database", [&missing](a_sync_db* r) { r->connect_string = const_cast<char*>(missing.c_str()); }},
        {"no temporary store",
         [](a_sync_db* r) {
             r->fixed_cache = 1;
             r->cache_init = 100;
         }},
    };
    const a_sync_db plain = r_;
    for (const Case& x : cases) {
        SCOPED_TRACE(x.what);
        synctest::g_texts.clear();
        r_ = plain;
        x.set(&r_);
        r_.errorrtn = keep_and_signal_error;
        start();
        ASSERT_TRUE(reported("#19992")) << ::testing::PrintToString(errors());
        ControlClient c;
        ASSERT_TRUE(c.connect(port_)) << ::testing::PrintToString(errors());
        c.send(cmd("HE", "h001", {"2"}));
        Message m;
        ASSERT_TRUE(c.read_until("HR", "h001", &m));
        EXPECT_EQ(m.text(), "HRh001|1");
        EXPECT_NE(finish(), 0);
        const std::vector<std::string> said = errors();
        auto count = [&said](const std::string& number) {
            return std::count(said.begin(), said.end(), number);
        };
        EXPECT_EQ(count("#19992"), 1) << ::testing::PrintToString(said);
        EXPECT_GE(count("#19993"), 1) << ::testing::PrintToString(said);
        EXPECT_EQ(synchronizations(), 0);
    }
}

// While it waits for a request the client says so in the caller's progress text.
TEST_F(ServerRun, TheWaitForARequestIsShown) {
    {
        std::lock_guard<std::mutex> g(g_progress_lock);
        g_progress_texts.clear();
    }
    r_.progress_msg_rtn = keep_progress_text;
    start();
    const auto shown = [] {
        std::lock_guard<std::mutex> g(g_progress_lock);
        return std::find(g_progress_texts.begin(), g_progress_texts.end(), "#17953") !=
               g_progress_texts.end();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!shown() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(shown()) << ::testing::PrintToString(g_progress_texts);
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c, "00000000"));
    c.send(cmd("SD", "d001", {"empty"}));
    Message m;
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_EQ(finish(), 0);
}

// With message events written into the database, each request's log scan records its use in the
// audit trail on a connection of its own while the request's event rows wait uncommitted: the record
// waits for those rows' commit, not for their lock (the same thread holds it, and would wait out the
// lock's time and lose the record), so every scan's record is there.
TEST_F(ServerRun, EachScansAuditRecordIsKeptBesideTheRequestsEventRows) {
    const auto count = [this](const char* sql) {
        int32_t code = 0;
        const std::vector<std::string> rows = testkit::esql_rows(&admin_.ca, sql, &code);
        EXPECT_EQ(code, 0) << sql;
        return rows.size() == 1 ? std::stol(rows[0]) : -1;
    };
    const long before = count("SELECT count(*) FROM SYS.SYSAUDITING");
    start();
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c, "11110011"));
    c.send(cmd("SP", "p001", {"connection id", "42"}) + cmd("SU", "r001", {"publication=pub1"}) +
           cmd("SU", "r002", {"publication=pub2"}) + cmd("SD", "d001", {"empty"}));
    Message m;
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(of_tag(c, "r001"), (std::vector<std::string>{"SAr001|", "SSr001", "SDr001|0"}));
    EXPECT_EQ(of_tag(c, "r002"), (std::vector<std::string>{"SAr002|", "SSr002", "SDr002|0"}));
    EXPECT_EQ(count("SELECT count(*) FROM SYS.SYSAUDITING") - before, 2) << "one record for each scan";
    // The messages went into the event rows, ahead of the scans.
    EXPECT_GT(count("SELECT count(*) FROM dbo.synchronize_results WHERE conn_id = 42 AND result_type ="
                    " 'DBSC_EVENTTYPE_INFO_MSG'"),
              0);
}

// A database-recorded request whose events came while the database connection was closed (a
// request whose options do not parse ends before the run connects) finds them among its own rows,
// not among those of the request that runs when the connection opens.
TEST_F(ServerRun, EventsKeptWhileTheDatabaseIsClosedAreWrittenAsTheirRequests) {
    start();
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c, "10000010"));
    c.send(cmd("SP", "p001", {"connection id", "41"}) + cmd("SU", "r001", {"publication=pub1;Bogus=1"}));
    Message m;
    ASSERT_TRUE(c.read_until("SD", "r001", &m));
    EXPECT_EQ(m.text(), "SDr001|1");
    c.send(cmd("SP", "p002", {"connection id", "42"}) + cmd("SU", "r002", {"publication=pub1"}) +
           cmd("SD", "d001", {"empty"}));
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_EQ(finish(), 0);
    int32_t code = 0;
    const std::vector<std::string> rows = testkit::esql_rows(
        &admin_.ca, "SELECT conn_id, result_type FROM dbo.synchronize_results ORDER BY row_id", &code);
    ASSERT_EQ(code, 0);
    std::map<std::string, std::vector<std::string>> by_request;
    for (const std::string& row : rows) by_request[row.substr(0, 2)].push_back(row.substr(3));
    ASSERT_EQ(by_request.size(), 2u) << ::testing::PrintToString(rows);
    for (const char* id : {"41", "42"}) {
        SCOPED_TRACE(id);
        const std::vector<std::string>& own = by_request[id];
        ASSERT_GE(own.size(), 2u) << ::testing::PrintToString(rows);
        EXPECT_EQ(own.front(), "DBSC_EVENTTYPE_SYNC_START");
        EXPECT_EQ(own.back(), "DBSC_EVENTTYPE_SYNC_DONE");
        EXPECT_EQ(std::count(own.begin(), own.end(), "DBSC_EVENTTYPE_SYNC_START"), 1);
        EXPECT_EQ(std::count(own.begin(), own.end(), "DBSC_EVENTTYPE_SYNC_DONE"), 1);
    }
    EXPECT_NE(std::find(by_request["41"].begin(), by_request["41"].end(), "DBSC_EVENTTYPE_ERROR_MSG"),
              by_request["41"].end());
}

}  // namespace

namespace {

// A request's secrets, in every spelling the option parser takes, stay out of what the run shows:
// its messages, its errors and the requester's events.
TEST_F(ServerRun, ARequestsSecretsAreMaskedInMessagesAndEventsWhateverTheirSpelling) {
    struct {
        const char* options;
        const char* secret;
    } cases[] = {
        {"publication=pub1;mp=Bravo222", "Bravo222"},
        {"publication=pub1;mn=Charlie333", "Charlie333"},
        {"publication=pub1;ap=Delta444", "Delta444"},
        {"publication=pub1;FerrantPwd=ab)Echo555", "Echo555"},
        {"publication=pub1;NewFerrantPwd=s3(cr;Fox666)", "Fox666"},
        {"publication=pub1;FerrantPwd#=Golf777", "Golf777"},
        {"publication=pub1;FerrantPwd\n=Hotel888", "Hotel888"},
        {"publication=pub1;AuthParms='India999'", "India999"},
    };
    start();
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c));
    int n = 0;
    for (const auto& k : cases) {
        const std::string tag = "r" + std::to_string(100 + n++);
        c.send(cmd("SU", tag.c_str(), {k.options}));
        Message m;
        ASSERT_TRUE(c.read_until("SD", tag.c_str(), &m)) << k.options;
    }
    c.send(cmd("SD", "d001", {"empty"}));
    Message m;
    ASSERT_TRUE(c.read_until("ZZ", "d001", &m));
    EXPECT_EQ(finish(), 0);
    std::vector<std::string> shown;
    for (const Message& x : c.seen()) shown.push_back(x.text());
    for (const std::vector<std::string>* texts :
         {&synctest::g_texts.messages, &synctest::g_texts.errors, &synctest::g_texts.warnings})
        shown.insert(shown.end(), texts->begin(), texts->end());
    bool request_shown = false;
    for (const std::string& t : shown) {
        request_shown = request_shown || t.find("#18209|publication=pub1;mp=") != std::string::npos;
        for (const auto& k : cases) EXPECT_EQ(t.find(k.secret), std::string::npos) << t;
    }
    EXPECT_TRUE(request_shown) << ::testing::PrintToString(shown);
}

}  // namespace
