#include "dbtools/agent/remote_users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/agent/agent_sql_test_util.h"
#include "testkit/esql_control.h"

using testkit::Captured;

namespace {

// The REMOTE statements as the server reads them: the name quoted, offsets in their plain form; the
// server takes each of them.
TEST_F(AgentSql, RemoteStatementsNameTheUserAndOffsets) {
    run({"GRANT REMOTE TO Field TYPE file ADDRESS 'field'",
         "GRANT REMOTE TO \"a\"\"b\" TYPE file ADDRESS 'ab'"});
    struct Case {
        int (*run)(a_sql_connect*);
        const char* text;
    } cases[] = {
        {[](a_sql_connect* c) { return SQL_RemoteUser(c, "Field"); }, "REMOTE USER \"Field\""},
        {[](a_sql_connect* c) { return SQL_RemoteUser(c, "a\"b"); }, "REMOTE USER \"a\"\"b\""},
        {[](a_sql_connect* c) { return SQL_RemoteReceived(c, "Field", nullptr); },
         "REMOTE RECEIVED \"Field\""},
        {[](a_sql_connect* c) {
             uint64_t at = 1234;
             return SQL_RemoteReceived(c, "Field", &at);
         },
         "REMOTE RECEIVED \"Field\" 0000001234"},
        {[](a_sql_connect* c) { return SQL_RemoteConfirm(c, "Field", 99); },
         "REMOTE RECEIVED \"Field\" CONFIRM 0000000099"},
        {[](a_sql_connect* c) { return SQL_RemoteConfirm(c, "Field", kNoOffset); },
         "REMOTE RECEIVED \"Field\""},
        {[](a_sql_connect* c) {
             uint64_t s = 1234, k = 99;
             return SQL_RemoteSent(c, "Field", &s, &k);
         },
         "REMOTE SENT \"Field\" 0000001234 CONFIRM 0000000099"},
        {[](a_sql_connect* c) { return SQL_RemoteRereceive(c, "Field"); }, "REMOTE RERECEIVE \"Field\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testkit::EsqlRecorder rec;
        EXPECT_EQ(c.run(conn_), kSqlOk) << testing::PrintToString(Captured::errors());
        std::vector<std::string> texts = rec.texts("dbpp_execute_imm");
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), c.text);
    }
    ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    uint32_t rereceived = 0;
    uint64_t received = 0, sent = 0, confirmed = 0;
    ASSERT_EQ(SQL_GetUserLogOffsets(conn_, "Field", &rereceived, &received, &sent, &confirmed), kSqlOk);
    EXPECT_EQ(rereceived, 1u);
    EXPECT_EQ(received, 1234u);
    EXPECT_EQ(sent, 1234u);
    EXPECT_EQ(confirmed, 99u);
    EXPECT_EQ(SQL_GetUserLogOffsets(conn_, "cons", &rereceived, &received, &sent, &confirmed), kSqlNoRows);
    // A name that does not fit the statement is refused, not cut to another user's.
    EXPECT_EQ(SQL_RemoteUser(conn_, std::string(200, 'n').c_str()), kSqlFailed);
}

// A resend request takes effect once: none is made when the stored count has reached the request's,
// and each REMOTE RESEND raises the count by one and moves the sent offset back to the start.
TEST_F(AgentSql, ResendRequestedOnce) {
    run({"GRANT REMOTE TO Field TYPE file ADDRESS 'field'"});
    struct Case {
        uint32_t count;
        size_t resends;
        unsigned stored;
    } cases[] = {{2, 2, 2}, {1, 0, 2}, {4, 2, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        testkit::EsqlRecorder rec;
        const uint64_t start = 77;
        EXPECT_EQ(SQL_RemoteResend(conn_, "Field", c.count, &start), kSqlOk)
            << testing::PrintToString(Captured::errors());
        size_t n = 0;
        for (const std::string& t : rec.texts("dbpp_execute_imm"))
            n += t == "REMOTE RESEND \"Field\" 0000000077";
        EXPECT_EQ(n, c.resends);
        EXPECT_EQ(one("SELECT resend_count || '/' || log_sent FROM SYS.SYSREMOTEUSER"),
                  std::to_string(c.stored) + "/77");
    }
}

// Links in type order, at most 10; the polling period is the smallest periodic send time, at most a
// minute; the publisher by its option or its permission.
TEST_F(AgentSql, LinksPeriodAndPublisher) {
    a_link_init found[kMaxLinks + 2] = {};
    unsigned count = 0;
    EXPECT_EQ(SQL_GetLinks(conn_, found, &count), kSqlNoRows);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#6679"));
    std::string revoke = "REVOKE REMOTE FROM u0";
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        run({"CREATE REMOTE MESSAGE TYPE t" + n + " ADDRESS 'addr " + n + "  '",
             "GRANT REMOTE TO u" + n + " TYPE t" + n + " ADDRESS 'x'"});
        if (i) revoke += ", u" + n;
    }
    ASSERT_EQ(SQL_GetLinks(conn_, found, &count), kSqlOk) << testing::PrintToString(Captured::errors());
    ASSERT_EQ(count, kMaxLinks);
    EXPECT_STREQ(found[0].type, "t0");
    EXPECT_STREQ(found[0].address, "addr 0");
    EXPECT_STREQ(found[9].type, "t9");
    EXPECT_EQ(found[10].address, nullptr);
    SQL_FreeLinks(found, count);
    run({revoke});

    struct Period {
        std::vector<std::string> grants;
        unsigned always;
        int period;
    } periods[] = {
        {{"GRANT REMOTE TO Field TYPE file ADDRESS 'f' SEND EVERY '00:05:00'",
          "GRANT REMOTE TO \"a\"\"b\" TYPE file ADDRESS 'ab' SEND EVERY '00:00:45'"},
         0,
         45},
        {{"GRANT REMOTE TO Field TYPE file ADDRESS 'f' SEND EVERY '02:00:00'",
          "REVOKE REMOTE FROM \"a\"\"b\""},
         0,
         60},
        {{"GRANT REMOTE TO Field TYPE file ADDRESS 'f'"}, 1, 60},
        {{"GRANT REMOTE TO Field TYPE file ADDRESS 'f' SEND EVERY '00:00:00'"}, 0, 1},
    };
    for (const Period& p : periods) {
        SCOPED_TRACE(p.grants.front());
        for (const std::string& g : p.grants) run({g});
        unsigned always = 9;
        int period = 0;
        ASSERT_EQ(SQL_GetRemoteUserInfo(conn_, &always, &period), kSqlOk)
            << conn_->ca.sqlcode << testing::PrintToString(Captured::errors());
        EXPECT_EQ(always, p.always);
        EXPECT_EQ(period, p.period);
    }

    char name[129];
    for (int capability : {0, 1}) {
        SCOPED_TRACE(capability);
        info_->publisher_capability = capability;
        EXPECT_EQ(SQL_GetPublisher(conn_, name), kSqlNoRows);
        run({"GRANT PUBLISH TO DBA"});
        EXPECT_EQ(SQL_GetPublisher(conn_, name), kSqlOk);
        EXPECT_STREQ(name, "DBA");
        run({"REVOKE PUBLISH FROM DBA"});
    }
}

}  // namespace

namespace {

// A subscription is started for several users with one statement; the value is a literal and the
// names are quoted, so neither can change what the statement does.
TEST_F(AgentSql, StartSubscriptionQuotesValueAndNames) {
    testkit::EsqlControlScope scope;
    testkit::esql_script_rows("SELECT (SELECT user_name FROM SYS.SYSUSERPERM*", 0,
                              "SELECT 'DBA.pub' WHERE ? IS NOT NULL");
    testkit::esql_script_rows("START SUBSCRIPTION *", 0, "SELECT 1 WHERE 1 = 0");
    struct Case {
        std::vector<std::string> users;
        std::string value;
        const char* text;  // null: nothing is run
    } cases[] = {
        {{"u1", "u2"}, "east", "START SUBSCRIPTION TO \"DBA\".\"pub\"('east') FOR \"u2\",\"u1\""},
        {{"o\"k"},
         "x') FOR \"DBA\" --",
         "START SUBSCRIPTION TO \"DBA\".\"pub\"('x'') FOR \"DBA\" --') FOR \"o\"\"k\""},
        {{"u1"}, "", "START SUBSCRIPTION TO \"DBA\".\"pub\" FOR \"u1\""},
        {{}, "east", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        testkit::EsqlRecorder rec;
        EXPECT_EQ(SQL_StartSubscription(conn_, 1, c.users, unsigned(c.value.size()), c.value.data()), kSqlOk);
        std::vector<std::string> run;
        for (const std::string& t : rec.texts("dbpp_execute_imm"))
            if (t.compare(0, 5, "START") == 0) run.push_back(t);
        if (c.text == nullptr) {
            EXPECT_TRUE(run.empty());
        } else {
            ASSERT_EQ(run.size(), 1u);
            EXPECT_EQ(run[0], c.text);
        }
    }
}

}  // namespace
