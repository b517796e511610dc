#include "dbtools/agent/remote_users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/agent/agent_sql_test_util.h"
#include "testkit/esql_control.h"

using testkit::Captured;

namespace {

// The REMOTE statements as the server reads them: the name quoted, offsets in their plain form.
TEST_F(AgentSql, RemoteStatementsNameTheUserAndOffsets) {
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
    testkit::EsqlControlScope scope;
    // The server's side of the statements is not what is tested here.
    testkit::esql_script_rows("REMOTE *", 0, "SELECT 1 WHERE 1 = 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testkit::EsqlRecorder rec;
        EXPECT_EQ(c.run(conn_), kSqlOk) << testing::PrintToString(Captured::errors());
        std::vector<std::string> texts = rec.texts("dbpp_execute_imm");
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), c.text);
    }
    // A name that does not fit the statement is refused, not cut to another user's.
    EXPECT_EQ(SQL_RemoteUser(conn_, std::string(200, 'n').c_str()), kSqlFailed);
}

// A resend request takes effect once: none is made when the stored count has reached the request's.
TEST_F(AgentSql, ResendRequestedOnce) {
    testkit::EsqlControlScope scope;
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "CREATE TABLE resends ( n INT )"), kSqlOk);
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "INSERT INTO resends VALUES ( 2 )"), kSqlOk);
    testkit::esql_script_rows("SELECT resend_count FROM SYS.SYSREMOTEUSER*", 0,
                              "SELECT n FROM resends WHERE ? IS NOT NULL");
    // Each REMOTE RESEND raises the count by one, as the server does.
    testkit::esql_script_rows("REMOTE RESEND *", 0, "UPDATE resends SET n = n + 1");
    struct Case {
        uint32_t count;
        size_t resends;
        unsigned stored;
    } cases[] = {{2, 0, 2}, {1, 0, 2}, {4, 2, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        testkit::EsqlRecorder rec;
        const uint64_t start = 77;
        EXPECT_EQ(SQL_RemoteResend(conn_, "Field", c.count, &start), kSqlOk);
        size_t n = 0;
        for (const std::string& t : rec.texts("dbpp_execute_imm"))
            n += t == "REMOTE RESEND \"Field\" 0000000077";
        EXPECT_EQ(n, c.resends);
        EXPECT_EQ(one("SELECT n FROM resends"), std::to_string(c.stored));
    }
}

// Links in type order, at most 10; the polling period is the smallest periodic send time, at most a
// minute; the publisher by its option or its permission.
TEST_F(AgentSql, LinksPeriodAndPublisher) {
    testkit::EsqlControlScope scope;
    std::string rows = "SELECT 't0  ', 'addr 0  '";
    for (int i = 1; i < 12; ++i)
        rows += " UNION ALL SELECT 't" + std::to_string(i) + "', 'addr " + std::to_string(i) + "'";
    const int links = testkit::esql_script_rows("SELECT type_name, publisher_address*", 1, rows.c_str());
    a_link_init found[kMaxLinks + 2] = {};
    unsigned count = 0;
    ASSERT_EQ(SQL_GetLinks(conn_, found, &count), kSqlOk) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(esqlrt_control_script_hits(links), 1u);
    ASSERT_EQ(count, kMaxLinks);
    EXPECT_STREQ(found[0].type, "t0");
    EXPECT_STREQ(found[0].address, "addr 0");
    EXPECT_STREQ(found[9].type, "t9");
    EXPECT_EQ(found[10].address, nullptr);
    SQL_FreeLinks(found, count);
    testkit::esql_script_rows("SELECT type_name, publisher_address*", 1, "SELECT 'a', 'b' WHERE 1 = 0");
    EXPECT_EQ(SQL_GetLinks(conn_, found, &count), kSqlNoRows);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#6679"));

    struct Period {
        const char* min;
        int period;
    } periods[] = {{"45", 45}, {"7200", 60}, {"NULL", 60}, {"0", 1}};
    bool first = true;
    for (const Period& p : periods) {
        esqlrt_control_reset();
        testkit::esql_script_rows("SELECT COUNT(*) FROM SYS.SYSREMOTEUSER*", 0,
                                  first ? "SELECT 1" : "SELECT 0");
        testkit::esql_script_rows("SELECT min( 60*60*hour(send_time)*", 0,
                                  (std::string("SELECT ") + p.min).c_str());
        unsigned always = 9;
        int period = 0;
        ASSERT_EQ(SQL_GetRemoteUserInfo(conn_, &always, &period), kSqlOk)
            << conn_->ca.sqlcode << testing::PrintToString(Captured::errors()) << p.min;
        EXPECT_EQ(always, first ? 1u : 0u);
        EXPECT_EQ(period, p.period) << p.min;
        first = false;
    }

    testkit::esql_script_rows("SELECT user_name FROM SYS.SYSUSERPERMS WHERE publishauth = 'Y'", 0,
                              "SELECT 'pub   '");
    char name[129];
    EXPECT_EQ(SQL_GetPublisher(conn_, name), kSqlOk);
    EXPECT_STREQ(name, "pub");
    info_->publisher_capability = 1;
    testkit::esql_script_rows("SELECT p.user_name FROM SYS.SYSUSERPERMS p*", 0, "SELECT 'x' WHERE 1 = 0");
    EXPECT_EQ(SQL_GetPublisher(conn_, name), kSqlNoRows);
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
