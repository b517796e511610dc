#include "dbtools/agent/send_side.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dbtools/agent/agent_sql_test_util.h"
#include "dbtools/agent/receive_side.h"
#include "dbtools/agent/send_test_util.h"
#include "testkit/agent_log.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/log_scan.h"

using testkit::Captured;

namespace {

// A run-once send side's record over the connect string, reporting to the captured callbacks.
a_quillan_sql send_once_record(const char* connect) {
    a_quillan_sql r{};
    r.version = 17008;
    r.errorrtn = Captured::on_error;
    r.msgrtn = Captured::on_message;
    r.connectparms = connect;
    r.flags = QUILLAN_FLAG_SEND | QUILLAN_FLAG_ONCE;
    r.memory_limit = 1 << 24;
    return r;
}

// The send side over a log written from the format and a database whose remote users and
// subscriptions are rows of the test's own tables, which the agent's catalogue queries read.
class SendSide : public AgentSql {
  protected:
    void SetUp() override {
        AgentSql::SetUp();
        if (HasFatalFailure()) return;
        for (const char* s : {
                 "CREATE TABLE ru ( user_id INT, user_name VARCHAR(128), consolidate CHAR(1), type_name "
                 "VARCHAR(128), address VARCHAR(1000), send_count INT, resend_count INT, log_sent BIGINT, "
                 "confirm_sent BIGINT, rereceive_count INT, log_received BIGINT, confirm_received BIGINT "
                 "NULL, "
                 "frequency CHAR(1), send_time_secs INT NULL, time_sent_secs INT NULL, current_secs INT "
                 "NULL, "
                 "received_to_sent INT NULL, since_sent INT NULL, days_since_sent INT NULL, lt CHAR(1), "
                 "future CHAR(1) )",
                 "CREATE TABLE subs ( pub INT, uid INT, val VARCHAR(128), created BIGINT, started BIGINT "
                 "NULL )",
                 "CREATE TABLE wu ( uid INT )",
             })
            ASSERT_EQ(SQL_ExecuteImmediate(conn_, s), kSqlOk) << s;
        ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
        struct Script {
            const char* pattern;
            const char* sql;
        } scripts[] = {
            {"SET CurrentTime *", "SELECT 1 WHERE 1 = 0"},
            {"SELECT r.user_id,*", "SELECT * FROM ru ORDER BY user_id"},
            {"SELECT publication_id,*",
             "SELECT pub, uid, val, created, started FROM subs ORDER BY created DESC"},
            {"SELECT DISTINCT ss.user_id*", "SELECT uid FROM wu"},
            {"SELECT min(log_sent)*", "SELECT min(log_sent) FROM ru"},
            {"SELECT min(confirm_sent)*", "SELECT min(confirm_sent) FROM ru"},
            {"SELECT user_name FROM SYS.SYSUSERPERMS*", "SELECT 'cons'"},
            {"REMOTE *", "SELECT 1 WHERE 1 = 0"},
            {"SET ResendRequestedTime *", "SELECT 1 WHERE 1 = 0"},
            {"SELECT seconds( ResendRequestedTime*", "SELECT 0"},
        };
        for (const Script& s : scripts) testkit::esql_script_rows(s.pattern, 0, s.sql);
    }

    void user(uint32_t id, const char* name, uint64_t log_sent = 0, uint32_t resend = 0) {
        std::string s = "INSERT INTO ru VALUES ( " + std::to_string(id) + ", '" + name + "', 'N', 'file', '" +
                        name + "', 1, " + std::to_string(resend) + ", " + std::to_string(log_sent) + ", " +
                        std::to_string(log_sent) +
                        ", 0, 0, 0, 'A', NULL, NULL, NULL, NULL, NULL, NULL, 'N', 'N' )";
        ASSERT_EQ(SQL_ExecuteImmediate(conn_, s.c_str()), kSqlOk);
        ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    }
    void subscribe(uint32_t uid, const char* value, uint32_t pub = 1) {
        std::string s = "INSERT INTO subs VALUES ( " + std::to_string(pub) + ", " + std::to_string(uid) +
                        ", '" + value + "', 1, 2 )";
        ASSERT_EQ(SQL_ExecuteImmediate(conn_, s.c_str()), kSqlOk);
        ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    }
    void run(const char* sql) {
        ASSERT_EQ(SQL_ExecuteImmediate(conn_, sql), kSqlOk) << sql;
        ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    }

    // A log of table "places" published by region: one transaction per list of rows.
    void write_log(const std::vector<testkit::PlacesRows>& transactions) {
        ASSERT_TRUE(testkit::write_places_log(log_, transactions, 1024, &ends_));
    }

    // One run-once pass of the send side; true when it succeeded. *sent: whether the pass reached
    // the end of the scan (else it must have).
    bool send_once(size_t max_length = 50000, const char* key = nullptr, a_put_progress progress = nullptr,
                   int* sent_out = nullptr) {
        const a_quillan_sql r = send_once_record(connect_.c_str());
        FileLinks::Layer sender;
        if (links_.open(&sender, "cons", 6, max_length) == nullptr) return false;
        if (key != nullptr) MessageSetUserKey(sender.layer, "east1", key);
        a_dbput_state* state = nullptr;
        if (DBPutInit(&state, &r, info_, conn_, nullptr, sender.layer, progress, nullptr, nullptr, 0, 0,
                      nullptr) != 1)
            return false;
        DBPutSetLogFile(state, log_.c_str());
        int countdown = 0, sent = 0;
        int rc = DBPutPoll(state, &countdown, &sent);
        DBPutFini(state);
        EXPECT_EQ(countdown, -1);
        if (sent_out != nullptr)
            *sent_out = sent;
        else
            EXPECT_EQ(sent, 1);
        return rc == 1;
    }

    // The ids of the rows each statement received by the address inserts, in order.
    std::vector<int> rows_at(const char* address, std::vector<ReceivedMsg>* messages = nullptr) {
        std::vector<ReceivedMsg> got = links_.drain(address);
        std::vector<int> ids;
        for (const ReceivedMsg& m : got)
            for (const std::string& s : m.statements()) {
                size_t v = s.find("VALUES (");
                EXPECT_NE(v, std::string::npos) << s;
                if (v != std::string::npos) ids.push_back(std::atoi(s.c_str() + v + 8));
            }
        if (messages) *messages = got;
        return ids;
    }

    // The REMOTE SENT statements made for the user.
    std::vector<std::string> remote_sent(const testkit::EsqlRecorder& rec, const char* name) {
        std::vector<std::string> out;
        std::string head = std::string("REMOTE SENT \"") + name + "\"";
        for (const std::string& t : rec.texts("dbpp_execute_imm"))
            if (t.compare(0, head.size(), head) == 0) out.push_back(t);
        return out;
    }

    testkit::LogMessages texts_;
    testkit::EsqlControlScope scope_;
    FileLinks links_;
    testkit::TempDir dir_;
    std::string log_ = dir_.file("db.log");
    std::string connect_ = connect_string();
    std::vector<uint64_t> ends_;  // where each transaction ends
};

// Each remote user receives exactly the rows of its subscriptions, in commit order, each
// transaction ended by its commit; what was sent is recorded for each user.
TEST_F(SendSide, EachUserGetsItsRowsInCommitOrder) {
    user(1, "east1");
    user(2, "west1");
    user(3, "every");
    user(4, "idle");
    subscribe(1, "east");
    subscribe(2, "west");
    subscribe(3, "");
    write_log({{{1, "east"}, {2, "west"}}, {{3, "east"}}, {{4, "north"}}, {{5, "west"}, {6, "east"}}});
    testkit::EsqlRecorder rec;
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    struct Case {
        const char* user;
        std::vector<int> rows;
    } cases[] = {{"east1", {1, 3, 6}}, {"west1", {2, 5}}, {"every", {1, 2, 3, 4, 5, 6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        std::vector<ReceivedMsg> messages;
        EXPECT_EQ(rows_at(c.user, &messages), c.rows);
        ASSERT_FALSE(messages.empty());
        // The last message ends at the last commit and that is what is recorded as sent.
        const a_msg_header& last = messages.back().header;
        EXPECT_EQ(last.type, 1u);
        std::vector<std::string> sent = remote_sent(rec, c.user);
        ASSERT_EQ(sent.size(), messages.size());
        char offset[32];
        snprintf(offset, sizeof offset, " %010llu ", static_cast<unsigned long long>(last.last));
        EXPECT_NE(sent.back().find(offset), std::string::npos) << sent.back();
    }
    // A user with no subscription is sent no rows.
    EXPECT_EQ(rows_at("idle"), std::vector<int>{});
}

// A user is sent only what lies beyond its sent offset: a second pass after the first was
// recorded sends nothing; a user whose messages were lost (its sent offset moved back and its
// resend count raised) gets the rows after that offset again, and the others nothing new.
TEST_F(SendSide, ResendsAfterLostMessages) {
    write_log({{{1, "east"}}, {{2, "west"}}, {{3, "east"}}});
    user(1, "east1");
    user(2, "west1");
    subscribe(1, "east");
    subscribe(2, "west");
    // The server's side of REMOTE SENT: the user's sent offset.
    auto record_sent = [&](const testkit::EsqlRecorder& rec) {
        for (const char* name : {"east1", "west1"}) {
            std::vector<std::string> sent = remote_sent(rec, name);
            if (sent.empty()) continue;
            std::string offset =
                sent.back().substr(std::string("REMOTE SENT \"\" ").size() + strlen(name), 10);
            run(("UPDATE ru SET log_sent = " + offset + ", confirm_sent = " + offset +
                 " WHERE user_name = '" + name + "'")
                    .c_str());
        }
    };
    {
        testkit::EsqlRecorder rec;
        ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(rows_at("east1"), (std::vector<int>{1, 3}));
        EXPECT_EQ(rows_at("west1"), std::vector<int>{2});
        record_sent(rec);
    }
    {
        testkit::EsqlRecorder rec;
        ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(rows_at("east1"), std::vector<int>{});
        EXPECT_EQ(rows_at("west1"), std::vector<int>{});
        EXPECT_TRUE(remote_sent(rec, "east1").empty());
    }
    // The remote lost everything after the first transaction.
    const std::string after_first = std::to_string(ends_[0]);
    run(("UPDATE ru SET log_sent = " + after_first + ", confirm_sent = " + after_first +
         ", resend_count = 1 WHERE user_id = 1")
            .c_str());
    std::vector<ReceivedMsg> messages;
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(rows_at("east1", &messages), std::vector<int>{3});
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().header.resend, 1u);
    EXPECT_EQ(messages.front().header.prev, ends_[0]);
    EXPECT_EQ(rows_at("west1"), std::vector<int>{});
}

// The agent stopped while its scan is under way (its progress callback says so at a commit): the
// pass ends as asked, with no error, having sent at most the transactions before the stop; the next
// pass sends each user all of its rows (the users' sent offsets stay where they were here).
TEST_F(SendSide, AStopDuringTheScanIsNoFailure) {
    user(1, "east1");
    user(2, "west1");
    subscribe(1, "east");
    subscribe(2, "west");
    write_log({{{1, "east"}}, {{2, "west"}}, {{3, "east"}}});
    a_put_progress stopping = [](a_update_gui_parms*, int status, uint64_t, uint64_t, char*) -> unsigned {
        return status == 4 ? 0 : 1;
    };
    int sent = -1;
    EXPECT_TRUE(send_once(50000, nullptr, stopping, &sent)) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
    struct Case {
        const char* user;
        std::vector<int> rows;
    } cases[] = {{"east1", {1, 3}}, {"west1", {2}}};
    for (const Case& c : cases) {
        const std::vector<int> before = rows_at(c.user);
        EXPECT_LT(before.size(), c.rows.size()) << c.user;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), c.rows.begin())) << c.user;
    }
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    for (const Case& c : cases) EXPECT_EQ(rows_at(c.user), c.rows) << c.user;
}

// What one site sends another applies: the rows of its subscription, each transaction once and in
// order, whatever the link did to the messages: sent twice, one lost (the rows before the gap are
// applied and the sender is asked to send again), or from a sender that is not a remote user here.
// With a message key for the sender, only messages tagged under that key are taken.
TEST_F(SendSide, ReceiverAppliesWhatWasSent) {
    struct Case {
        const char* what;
        bool twice, lose_second, unknown;
        std::vector<int> rows;
        bool rereceive;
        const char *send_key, *receive_key;
    } cases[] = {
        {"as sent", false, false, false, {1, 3, 5, 7, 9, 11}, false, nullptr, nullptr},
        {"each message twice", true, false, false, {1, 3, 5, 7, 9, 11}, false, nullptr, nullptr},
        {"second message lost", false, true, false, {1, 3}, true, nullptr, nullptr},
        {"sender unknown", false, false, true, {}, false, nullptr, nullptr},
        {"keyed", false, false, false, {1, 3, 5, 7, 9, 11}, false, "k3y", "k3y"},
        {"tagged under another key", false, false, false, {}, false, "other", "k3y"},
        {"not tagged, key expected", false, false, false, {}, false, nullptr, "k3y"},
        {"tagged, no key here", false, false, false, {1, 3, 5, 7, 9, 11}, false, "k3y", nullptr},
    };
    std::vector<testkit::PlacesRows> log;
    for (uint64_t i = 1; i <= 12; i += 2) log.push_back({{i, "east"}, {i + 1, "west"}});
    write_log(log);
    user(1, "east1");
    subscribe(1, "east");
    run("CREATE TABLE places ( id INT, region VARCHAR(40) )");
    // The receiving site's remote users, with nothing received yet.
    run("CREATE TABLE senders ( name VARCHAR(128) )");
    testkit::esql_script_rows("SELECT count(*) FROM SYS.SYSREMOTEUSER*", 0,
                              "SELECT count(*) FROM senders WHERE name = ?");
    testkit::esql_script_rows("SELECT rereceive_count, log_received, log_sent, confirm_sent*", 0,
                              "SELECT 0, 0, 0, 0 FROM senders WHERE name = ?");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run("DELETE FROM places");
        // Messages small enough that the transactions take several.
        ASSERT_TRUE(send_once(300, c.send_key)) << testing::PrintToString(Captured::errors());
        const std::string inbox = links_.root() + "/east1";
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(inbox))
            if (e.path().filename().string()[0] != '.') files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        ASSERT_GE(files.size(), 3u);
        if (c.lose_second) std::filesystem::remove(files[1]);
        // A copy sorts right after its original.
        if (c.twice)
            for (const std::string& f : files) std::filesystem::copy_file(f, f + "b");
        run("DELETE FROM senders");
        if (!c.unknown) run("INSERT INTO senders VALUES ( 'cons' )");
        testkit::EsqlRecorder rec;
        FileLinks::Layer receiver;
        ASSERT_NE(links_.open(&receiver, "east1"), nullptr);
        if (c.receive_key != nullptr) MessageSetUserKey(receiver.layer, "cons", c.receive_key);
        Captured::clear();
        {
            a_quillan_sql r{};
            r.version = 17008;
            r.errorrtn = Captured::on_error;
            r.msgrtn = Captured::on_message;
            r.flags =
                QUILLAN_FLAG_RECEIVE | QUILLAN_FLAG_APPLY | QUILLAN_FLAG_ONCE | QUILLAN_FLAG_DELETE_MESSAGES;
            a_dbget_state* state = nullptr;
            ASSERT_EQ(DBGetInit(&state, &r, info_, conn_, nullptr, receiver.layer, nullptr, nullptr), 1);
            int countdown = 0;
            unsigned received = 0;
            EXPECT_EQ(DBGetPoll(state, &countdown, &received), 1)
                << testing::PrintToString(Captured::errors());
            EXPECT_EQ(countdown, -1);
            EXPECT_EQ(received, 1u);
            DBGetFini(state);
        }
        EXPECT_EQ(column("SELECT id FROM places ORDER BY id").size(), c.rows.size());
        std::vector<int> got;
        for (const std::string& v : column("SELECT id FROM places ORDER BY id")) got.push_back(std::stoi(v));
        EXPECT_EQ(got, c.rows);
        size_t rereceives = 0;
        for (const std::string& t : rec.texts("dbpp_execute_imm"))
            rereceives += t == "REMOTE RERECEIVE \"cons\"";
        EXPECT_EQ(rereceives, c.rereceive ? 1u : 0u);
        // Each refused message is reported as an error (this fixture's texts do not number it).
        if (c.receive_key != nullptr && (c.send_key == nullptr || strcmp(c.send_key, c.receive_key) != 0)) {
            EXPECT_EQ(Captured::errors().size(), 3u);
        }
        links_.drain("east1");
    }
}

// Over a log the server wrote from SQL work on a published table: each subscriber is sent exactly
// the rows of its value, in commit order, and work rolled back reaches nobody.
TEST_F(SendSide, EachUserGetsItsRowsOfTheServersLog) {
    const std::string db = dir_.file("server.db");
    const std::string server_log = dir_.file("server.log");
    ASSERT_EQ(
        SQL_ExecuteImmediate(
            conn_, ("CREATE DATABASE '" + db + "' LOG ON '" + server_log + "' DBA PASSWORD 'pw'").c_str()),
        kSqlOk)
        << testing::PrintToString(Captured::errors());
    {
        _sqlca ca;
        db_init(&ca);
        db_string_connect(&ca, ("UID=DBA;PWD=pw;DBF=" + db).c_str());
        ASSERT_EQ(ca.sqlcode, 0);
        for (const char* s : {
                 "CREATE TABLE places (id INTEGER PRIMARY KEY, region VARCHAR(40), name VARCHAR(20))",
                 "CREATE PUBLICATION regions (TABLE places SUBSCRIBE BY region)",
                 "INSERT INTO places VALUES (1, 'east', 'a')",
                 "INSERT INTO places VALUES (2, 'west', 'b')",
                 "COMMIT",
                 "INSERT INTO places VALUES (3, 'east', 'c')",
                 "UPDATE places SET name = 'd' WHERE id = 1",
                 "COMMIT",
                 "INSERT INTO places VALUES (4, 'west', 'never')",
                 "ROLLBACK",
                 "DELETE FROM places WHERE id = 2",
                 "COMMIT",
             }) {
            dbpp_execute_imm(&ca, s, 0);
            ASSERT_EQ(ca.sqlcode, 0) << s;
        }
        db_string_disconnect(&ca, "");
        db_fini(&ca);
    }
    log_ = server_log;
    user(1, "east1");
    user(2, "west1");
    user(3, "every");
    subscribe(1, "east");
    subscribe(2, "west");
    subscribe(3, "");
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    const std::string one = "INSERT INTO places (id,region,name)\nVALUES (1,'east','a')",
                      two = "INSERT INTO places (id,region,name)\nVALUES (2,'west','b')",
                      three = "INSERT INTO places (id,region,name)\nVALUES (3,'east','c')",
                      renamed = "UPDATE places\n   SET name='d'\nVERIFY (name)\nVALUES ('a')\n WHERE id=1",
                      gone = "DELETE FROM places\n WHERE id=2";
    struct Case {
        const char* user;
        std::vector<std::string> statements;
    } cases[] = {
        {"east1", {one, three, renamed}},
        {"west1", {two, gone}},
        {"every", {one, two, three, renamed, gone}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const ReceivedMsg& m : links_.drain(c.user))
            for (const std::string& st : m.statements()) got.push_back(st);
        EXPECT_EQ(got, c.statements) << c.user;
    }
}

}  // namespace

namespace {

// The send side over a database the server keeps with its log: the catalogue the agent reads is the
// server's own, and the log holds the subscription statements where they ran.
class ServerSend : public AgentSql {
  protected:
    void TearDown() override {
        SQL_Disconnect(site_conn_);
        SQL_Fini(site_info_);
        if (open_) {
            db_string_disconnect(&ca_, "");
            db_fini(&ca_);
        }
        AgentSql::TearDown();
    }
    // A database with its log, remote users r1..r<users> of link type "file" and the publisher
    // "cons"; table "places" published by region as "pub".
    void make(unsigned users) {
        ASSERT_EQ(
            SQL_ExecuteImmediate(
                conn_, ("CREATE DATABASE '" + db_ + "' LOG ON '" + log_ + "' DBA PASSWORD 'pw'").c_str()),
            kSqlOk)
            << testing::PrintToString(Captured::errors());
        db_init(&ca_);
        open_ = true;
        db_string_connect(&ca_, site_connect_.c_str());
        ASSERT_EQ(ca_.sqlcode, 0);
        std::string logins = "INSERT INTO SYS.SYSLOGIN (user_id, user_name) VALUES (100, 'cons')";
        for (unsigned u = 1; u <= users; ++u)
            logins += ", (" + std::to_string(100 + u) + ", 'r" + std::to_string(u) + "')";
        sql({logins, "CREATE TABLE places (id INTEGER PRIMARY KEY, region VARCHAR(20))",
             "GRANT PUBLISH TO cons", "CREATE REMOTE MESSAGE TYPE file ADDRESS 'cons'",
             "CREATE PUBLICATION pub (TABLE places SUBSCRIBE BY region)"});
        for (unsigned u = 1; u <= users; ++u) {
            const std::string r = "r" + std::to_string(u);
            sql({"GRANT REMOTE TO " + r + " TYPE file ADDRESS '" + r + "'"});
        }
    }
    // Statements of the site, each committed.
    void sql(std::initializer_list<std::string> statements) {
        for (const std::string& s : statements) {
            dbpp_execute_imm(&ca_, s.c_str(), 0);
            ASSERT_EQ(ca_.sqlcode, 0) << s << ": " << testkit::esql_message(&ca_);
            dbpp_commit(&ca_, 0);
        }
    }
    std::vector<std::string> rows(const std::string& query) {
        int32_t code = 0;
        std::vector<std::string> out = testkit::esql_rows(&ca_, query, &code);
        EXPECT_EQ(code, 0) << query << ": " << testkit::esql_message(&ca_);
        return out;
    }
    // One run-once pass of the site's send side over its log file; true when it succeeded.
    bool send_once(unsigned char more_flags = 0, unsigned char flags = 0) {
        a_quillan_sql r = send_once_record(site_connect_.c_str());
        r.more_flags = more_flags;
        r.flags |= flags;
        if (site_info_ == nullptr) {
            site_info_ = SQL_Init(Captured::on_error, Captured::on_message, nullptr, Captured::on_message,
                                  site_connect_.c_str());
            site_conn_ = site_info_ ? SQL_Connect(site_info_, kConnMain, "dbquillan_main", &r) : nullptr;
            if (site_conn_ == nullptr) return false;
        }
        FileLinks::Layer sender;
        if (links_.open(&sender, "cons") == nullptr) return false;
        a_dbput_state* state = nullptr;
        if (DBPutInit(&state, &r, site_info_, site_conn_, nullptr, sender.layer, nullptr, nullptr, nullptr, 0,
                      0, nullptr) != 1)
            return false;
        DBPutSetLogFile(state, log_.c_str());
        int countdown = 0, sent = 0;
        const int rc = DBPutPoll(state, &countdown, &sent);
        DBPutFini(state);
        return rc == 1;
    }
    // The operations the address received, in order, as "letter:text" (without the publisher's
    // name, commits and the first resend request every user is sent).
    std::vector<std::string> received(const char* address) {
        std::vector<std::string> out;
        for (const ReceivedMsg& m : links_.drain(address))
            for (const auto& [letter, text] : m.ops)
                if (strchr("URMT", letter) == nullptr) out.push_back(std::string(1, letter) + ":" + text);
        return out;
    }

    FileLinks links_;
    testkit::TempDir dir_;
    std::string db_ = dir_.file("site.db"), log_ = dir_.file("site.log");
    std::string site_connect_ = "UID=DBA;PWD=pw;DBF=" + db_;
    _sqlca ca_{};
    bool open_ = false;
    a_sql_info* site_info_ = nullptr;
    a_sql_connect* site_conn_ = nullptr;
};

std::string insert(int id, const char* region) {
    return "S:INSERT INTO DBA.places (id,region)\nVALUES (" + std::to_string(id) + ",'" + region + "')";
}

// Each user is sent the rows of its subscriptions from the point of the log where the subscription
// started: one started before the rows, one started between them, one synchronized (its rows go as
// a copy of the table's rows as they stand, the rows it already had deleted first, and the agent
// starts it), one never started.
TEST_F(ServerSend, SubscriptionsActFromWhereTheLogHoldsThem) {
    make(5);
    sql({"CREATE SUBSCRIPTION TO pub ('east') FOR r1", "START SUBSCRIPTION TO pub ('east') FOR r1",
         "CREATE SUBSCRIPTION TO pub ('west') FOR r2", "START SUBSCRIPTION TO pub ('west') FOR r2",
         "CREATE SUBSCRIPTION TO pub ('east') FOR r3, r5", "CREATE SUBSCRIPTION TO pub ('west') FOR r4",
         "INSERT INTO places VALUES (1, 'east')", "INSERT INTO places VALUES (2, 'west')",
         "START SUBSCRIPTION TO pub ('east') FOR r3", "INSERT INTO places VALUES (3, 'east')",
         "INSERT INTO places VALUES (4, 'west')", "SYNCHRONIZE SUBSCRIPTION TO pub ('west') FOR r4",
         "INSERT INTO places VALUES (5, 'west')", "DELETE FROM places WHERE id = 2"});
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(received("r1"), (std::vector<std::string>{insert(1, "east"), insert(3, "east")}));
    EXPECT_EQ(received("r2"),
              (std::vector<std::string>{insert(2, "west"), insert(4, "west"), insert(5, "west"),
                                        "S:DELETE FROM DBA.places\n WHERE id=2"}));
    EXPECT_EQ(received("r3"), (std::vector<std::string>{insert(3, "east")}));
    EXPECT_EQ(received("r4"), (std::vector<std::string>{"S:DELETE FROM DBA.places WHERE 'west' = region",
                                                        "O:SELECT id, region FROM DBA.places", "V:4",
                                                        "V:west", "V:5", "V:west", "C:"}));
    EXPECT_TRUE(received("r5").empty());
    // The agent started the synchronized subscription once its rows were sent.
    EXPECT_EQ(rows("SELECT user_id, started IS NULL FROM SYS.SYSSUBSCRIPTION ORDER BY user_id"),
              (std::vector<std::string>{"101|0", "102|0", "103|0", "104|0", "105|1"}));
}

// Subscriptions by value and by row filter, several users: each is sent exactly its rows in commit
// order, a row that an update brings into the filter as its insert, one it takes out as its delete,
// each as a statement the receiver can run. A user whose link cannot take its messages is recorded as sent
// nothing and taken out of the scan while the others go on; the next full scan sends it its rows once its
// link works, and nothing again to the others. A user whose messages were lost and who asked for them again
// (its sent offset back) gets them once more.
TEST_F(ServerSend, FiltersFailedLinksAndResends) {
    make(3);
    sql({"CREATE PUBLICATION big (TABLE places WHERE id > 3)", "CREATE SUBSCRIPTION TO big FOR r1",
         "START SUBSCRIPTION TO big FOR r1", "CREATE SUBSCRIPTION TO pub ('east') FOR r2, r3",
         "START SUBSCRIPTION TO pub ('east') FOR r2, r3", "INSERT INTO places VALUES (1, 'east')",
         "INSERT INTO places VALUES (4, 'west')", "UPDATE places SET id = 5 WHERE id = 1",
         "UPDATE places SET id = 2 WHERE id = 4", "INSERT INTO places VALUES (6, 'east')"});
    auto sent = [&] {
        return rows(
            "SELECT user_name, log_sent > 0 FROM SYS.SYSREMOTEUSER KEY JOIN SYS.SYSUSERPERM ORDER BY 1");
    };
    // r3's inbox cannot be made: a file holds its name.
    const std::string blocked = links_.root() + "/r3";
    { std::ofstream(blocked) << "not a folder"; }
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    // Rows entering and leaving the filter are sent as their insert and their delete.
    const std::vector<std::string> r1 = {insert(4, "west"), insert(5, "east"),
                                         "S:DELETE FROM DBA.places\n WHERE id=4", insert(6, "east")};
    const std::vector<std::string> r2 = {insert(1, "east"), "S:UPDATE DBA.places\n   SET id=5\n WHERE id=1",
                                         insert(6, "east")};
    EXPECT_EQ(received("r1"), r1);
    EXPECT_EQ(received("r2"), r2);
    EXPECT_EQ(sent(), (std::vector<std::string>{"r1|1", "r2|1", "r3|0"}));
    std::filesystem::remove(blocked);
    Captured::clear();
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(received("r1").empty());
    EXPECT_TRUE(received("r2").empty());
    EXPECT_EQ(received("r3"), r2);
    EXPECT_EQ(sent(), (std::vector<std::string>{"r1|1", "r2|1", "r3|1"}));
    // r2 lost them all and asks for them again.
    sql({"REMOTE RESEND r2 0"});
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(received("r2"), r2);
    EXPECT_TRUE(received("r1").empty());
    EXPECT_TRUE(received("r3").empty());
}

// The rows a trigger changes go to their subscribers only when the agent is asked to send what
// triggers do (the subscriber's own trigger does it otherwise), each by its own subscription.
TEST_F(ServerSend, ATriggersRowsGoOnlyWhenAsked) {
    make(2);
    sql({"CREATE TABLE orders (id INTEGER PRIMARY KEY, region VARCHAR(20))",
         "CREATE TRIGGER placed AFTER INSERT ON orders REFERENCING NEW AS o FOR EACH ROW BEGIN INSERT INTO"
         " places VALUES (o.id + 100, o.region) END",
         "CREATE SUBSCRIPTION TO pub ('east') FOR r1", "START SUBSCRIPTION TO pub ('east') FOR r1",
         "CREATE SUBSCRIPTION TO pub ('west') FOR r2", "START SUBSCRIPTION TO pub ('west') FOR r2",
         "INSERT INTO places VALUES (1, 'east')", "INSERT INTO orders VALUES (2, 'east')",
         "INSERT INTO orders VALUES (3, 'west')"});
    ASSERT_EQ(rows("SELECT id FROM places ORDER BY id"), (std::vector<std::string>{"1", "102", "103"}));
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(received("r1"), (std::vector<std::string>{insert(1, "east")}));
    EXPECT_TRUE(received("r2").empty());
    sql({"REMOTE RESEND r1 0", "REMOTE RESEND r2 0"});
    ASSERT_TRUE(send_once(0, QUILLAN_FLAG_TRIGGERS)) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(received("r1"), (std::vector<std::string>{insert(1, "east"), insert(102, "east")}));
    EXPECT_EQ(received("r2"), (std::vector<std::string>{insert(103, "west")}));
}

// What the site received from a remote user is confirmed to it from where the log records it:
// the confirmation follows the received position the scan read (confirming only what the log
// holds, not what the user's row says), and a received position of another user confirms nothing
// to this one.
TEST_F(ServerSend, ConfirmsWhatTheLogSaysWasReceived) {
    make(2);
    sql({"CREATE SUBSCRIPTION TO pub ('east') FOR r1, r2", "START SUBSCRIPTION TO pub ('east') FOR r1, r2",
         "INSERT INTO places VALUES (1, 'east')"});
    ASSERT_TRUE(send_once()) << testing::PrintToString(Captured::errors());
    auto confirms = [&](const char* address) {
        std::vector<uint64_t> out;
        for (const ReceivedMsg& m : links_.drain(address)) out.push_back(m.header.confirm);
        return out;
    };
    ASSERT_FALSE(confirms("r1").empty());
    ASSERT_FALSE(confirms("r2").empty());
    // The rows of r1's messages up to its offset 4096 were applied here, r1 named as their sender.
    sql({"REMOTE USER r1", "INSERT INTO places VALUES (2, 'north')", "REMOTE RECEIVED r1 4096",
         "INSERT INTO places VALUES (3, 'east')"});
    // Scanning the backed-up part only, the header confirms what the scan has seen received.
    ASSERT_TRUE(send_once(QUILLAN_MORE_BACKED_UP_ONLY)) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(confirms("r1"), std::vector<uint64_t>{4096});
    const std::vector<uint64_t> r2 = confirms("r2");
    ASSERT_FALSE(r2.empty());
    EXPECT_NE(r2.back(), 4096u);
}

}  // namespace
