/*
 * Checks the catalogue calls against a real server connection supplied by the AgentSql fixture.
 * Setup statements go in through run(), the call under test follows, and the outcome is read back
 * through another catalogue call, through a query, or from the statement texts that EsqlRecorder
 * captured. Several tests walk a table of cases on the same database without resetting it, so a
 * case can depend on what the earlier ones left and the order of the rows matters. The cursor
 * tests open, fetch until kSqlNoRows and close, as the send side does.
 */
#include "dbtools/agent/remote_users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dbtools/agent/agent_sql_test_util.h"
#include "dbtools/agent/subscriptions.h"
#include "dbtools/support/sql_text.h"
#include "testkit/esql_control.h"
#include "utils/text/ascii.h"

using testkit::Captured;

namespace {

// The REMOTE statements as the server reads them: the name quoted, offsets in their plain form; the
// server takes each of them.
TEST_F(AgentSql, RemoteStatementsNameTheUserAndOffsets) {
    // The second name holds a double quote, which the statement has to double: a"b is written as
    // "a""b".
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
        // Nothing of the user's log confirmed yet (a new user, the backed-up part of the log only).
        {[](a_sql_connect* c) {
             uint64_t s = 1234, k = kNoOffset;
             return SQL_RemoteSent(c, "Field", &s, &k);
         },
         "REMOTE SENT \"Field\" 0000001234"},
        {[](a_sql_connect* c) { return SQL_RemoteRereceive(c, "Field"); }, "REMOTE RERECEIVE \"Field\""},
    };
    // The cases share one user, and their effects add up to the offsets checked after the loop, so
    // reordering them can change those values.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new recorder for each case makes the first recorded text the one this call produced,
        // not one left by the previous case.
        testkit::EsqlRecorder rec;
        EXPECT_EQ(c.run(conn_), kSqlOk) << testing::PrintToString(Captured::errors());
        std::vector<std::string> texts = rec.texts("dbpp_execute_imm");
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), c.text);
    }
    ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    uint32_t rereceived = 0;
    uint64_t received = 0, sent = 0, confirmed = 0;
    // The values left by the cases: one REMOTE RERECEIVE gives the count 1, and received and sent
    // are both 1234. The 99 comes from REMOTE RECEIVED ... CONFIRM; the CONFIRM part of REMOTE
    // SENT goes to the other column, confirm_received, which this call does not return.
    ASSERT_EQ(SQL_GetUserLogOffsets(conn_, "Field", &rereceived, &received, &sent, &confirmed), kSqlOk);
    EXPECT_EQ(rereceived, 1u);
    EXPECT_EQ(received, 1234u);
    EXPECT_EQ(sent, 1234u);
    EXPECT_EQ(confirmed, 99u);
    // A name that has no remote user gives the no-rows code, not an error and not zero offsets
    // with kSqlOk.
    EXPECT_EQ(SQL_GetUserLogOffsets(conn_, "cons", &rereceived, &received, &sent, &confirmed), kSqlNoRows);
    // A name that does not fit the statement is refused, not cut to another user's.
    EXPECT_EQ(SQL_RemoteUser(conn_, std::string(200, 'n').c_str()), kSqlFailed);
}

// A resend request takes effect once: none is made when the stored count has reached the request's,
// and each REMOTE RESEND raises the count by one and moves the sent offset back to the start.
TEST_F(AgentSql, ResendRequestedOnce) {
    run({"GRANT REMOTE TO Field TYPE file ADDRESS 'field'"});
    // The stored count carries over between cases. From 0, a request for 2 needs two statements; a
    // request for 1 is already met by the stored 2 and needs none; a request for 4 then needs two
    // more.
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
        // The recorder may also hold other immediate statements, so the exact resend text is
        // counted instead of the size of the list.
        for (const std::string& t : rec.texts("dbpp_execute_imm"))
            n += t == "REMOTE RESEND \"Field\" 0000000077";
        EXPECT_EQ(n, c.resends);
        // The offset stays at 77 in the middle case too, because the first case has already moved
        // it there.
        EXPECT_EQ(one("SELECT resend_count || '/' || log_sent FROM SYS.SYSREMOTEUSER"),
                  std::to_string(c.stored) + "/77");
    }
}

// Links in type order, at most 10; the polling period is the smallest periodic send time, at most a
// minute; the publisher by its option or its permission.
TEST_F(AgentSql, LinksPeriodAndPublisher) {
    // Two elements more than the limit, zeroed, so that a write past the tenth link would show up
    // as a non-null address in found[10].
    a_link_init found[kMaxLinks + 2] = {};
    unsigned count = 0;
    // With no remote user granted yet, no link is in use, which is reported as message 6679 as
    // well as through the result.
    EXPECT_EQ(SQL_GetLinks(conn_, found, &count), kSqlNoRows);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#6679"));
    std::string revoke = "REVOKE REMOTE FROM u0";
    // Twelve types with one user on each exceed the limit by two. Going past t9 also tells the
    // order apart: sorted by name, t10 and t11 would follow t1 and the tenth link would be t7, but
    // the test expects t9.
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        run({"CREATE REMOTE MESSAGE TYPE t" + n + " ADDRESS 'addr " + n + "  '",
             "GRANT REMOTE TO u" + n + " TYPE t" + n + " ADDRESS 'x'"});
        if (i) revoke += ", u" + n;
    }
    ASSERT_EQ(SQL_GetLinks(conn_, found, &count), kSqlOk) << testing::PrintToString(Captured::errors());
    ASSERT_EQ(count, kMaxLinks);
    EXPECT_STREQ(found[0].type, "t0");
    // The type was created with two blanks after the address; they are expected to be cut.
    EXPECT_STREQ(found[0].address, "addr 0");
    EXPECT_STREQ(found[9].type, "t9");
    EXPECT_EQ(found[10].address, nullptr);
    // The addresses are copies owned by the caller, so they are released with the count that
    // SQL_GetLinks returned, not with the size of the array.
    SQL_FreeLinks(found, count);
    // The twelve users were granted without a send frequency, so they have to go before the
    // periods below are measured.
    run({revoke});

    // The cases build on each other, and a repeated GRANT REMOTE replaces Field's frequency. First
    // the smaller of 300 and 45 seconds wins. With the second user revoked, 7200 seconds is cut to
    // 60. Without a SEND clause the user sends always and the period stays at 60. A period of zero
    // is raised to 1.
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
        // The starting values 9 and 0 are not among the expected results, so an output that the
        // call failed to write is noticed.
        unsigned always = 9;
        int period = 0;
        ASSERT_EQ(SQL_GetRemoteUserInfo(conn_, &always, &period), kSqlOk)
            << conn_->ca.sqlcode << testing::PrintToString(Captured::errors());
        EXPECT_EQ(always, p.always);
        EXPECT_EQ(period, p.period);
    }

    char name[129];
    // The publisher can be looked up in two ways, chosen by this capability, and both must give
    // the same answers. The revoke at the end of each round lets the next one begin without a
    // publisher again.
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

// A subscription is started for several users with one statement on the server itself; the value
// is a literal and the names are quoted, so neither can change what the statement does.
TEST_F(AgentSql, StartSubscriptionQuotesValueAndNames) {
    // Pasted in without quoting, this value would close the literal and the parenthesis, name DBA
    // as the user and turn the rest of the statement into a comment.
    const std::string hostile = "x') FOR \"DBA\" --";
    run({"CREATE TABLE places (id INT PRIMARY KEY, region VARCHAR(40))",
         "GRANT REMOTE TO u1 TYPE file ADDRESS 'u1'", "GRANT REMOTE TO u2 TYPE file ADDRESS 'u2'",
         "GRANT REMOTE TO \"a\"\"b\" TYPE file ADDRESS 'ab'",
         "CREATE PUBLICATION pub (TABLE places SUBSCRIBE BY region)",
         "CREATE PUBLICATION whole (TABLE places)", "CREATE SUBSCRIPTION TO pub ('east') FOR u1",
         "CREATE SUBSCRIPTION TO pub ('east') FOR u2", "CREATE SUBSCRIPTION TO pub ('west') FOR u2",
         "CREATE SUBSCRIPTION TO pub (" + SqlQuotedLiteral(hostile.c_str()) + ") FOR \"a\"\"b\"",
         "CREATE SUBSCRIPTION TO whole FOR u1"});
    // The id of "whole" is derived from the fact that it is created directly after "pub".
    const uint32_t pub = uint32_t(std::stoul(one("SELECT publication_id FROM SYS.SYSPUBLICATION WHERE "
                                                 "publication_name = 'pub'"))),
                   whole = pub + 1;
    auto started = [&] {
        return column(
            "SELECT p.publication_name || '/' || u.user_name || '/' || s.subscribe_by FROM "
            "SYS.SYSSUBSCRIPTION s, SYS.SYSPUBLICATION p, SYS.SYSUSERPERM u WHERE s.publication_id "
            "= p.publication_id AND s.user_id = u.user_id AND s.started IS NOT NULL ORDER BY 1");
    };
    // The expected lists accumulate, because a started subscription stays started. The 'west'
    // subscription of u2 is missing from each of them: starting 'east' for u2 must leave it alone.
    // The rows come sorted by text, which puts a"b before u1.
    struct Case {
        uint32_t publication;
        std::vector<std::string> users;
        std::string value;
        std::vector<std::string> started;  // afterwards
    } cases[] = {
        {pub, {}, "east", {}},  // nobody: nothing runs
        {pub, {"u1", "u2"}, "east", {"pub/u1/east", "pub/u2/east"}},
        {pub, {"a\"b"}, hostile, {"pub/a\"b/" + hostile, "pub/u1/east", "pub/u2/east"}},
        {whole, {"u1"}, "", {"pub/a\"b/" + hostile, "pub/u1/east", "pub/u2/east", "whole/u1/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The value goes in as a pointer with its length, so the length decides where it ends; a
        // length of 0 starts the subscription to a publication that has no SUBSCRIBE BY.
        EXPECT_EQ(
            SQL_StartSubscription(conn_, c.publication, c.users, unsigned(c.value.size()), c.value.data()),
            kSqlOk)
            << testing::PrintToString(Captured::errors());
        ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
        EXPECT_EQ(started(), c.started);
    }
    // No publication of that id: a failure, nothing run.
    EXPECT_EQ(SQL_StartSubscription(conn_, 999, {"u1"}, 0, ""), kSqlFailed);
}

// The remote users as the send side reads them through its cursor: every column from the server's
// own bookkeeping, and the send timing computed from each user's frequency.
TEST_F(AgentSql, UserCursorReadsTheBookkeeping) {
    // As the main connection has it.
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "CREATE VARIABLE CurrentTime TIMESTAMP"), kSqlOk);
    // Two statements carry a CONFIRM with different numbers, 99 and 77, so that a mix-up of the
    // two confirm columns would be seen below.
    run({"GRANT REMOTE TO Field TYPE file ADDRESS 'in/field' SEND EVERY '00:05:00'",
         "GRANT REMOTE TO \"a\"\"b\" TYPE file ADDRESS 'ab  ' SEND AT '21:30'",
         "GRANT CONSOLIDATE TO cons TYPE file ADDRESS 'up'", "REMOTE SENT \"a\"\"b\" 1234 CONFIRM 99",
         "REMOTE RECEIVED \"a\"\"b\" 500", "REMOTE RECEIVED \"a\"\"b\" CONFIRM 77",
         "REMOTE RESEND \"a\"\"b\" 40", "REMOTE RERECEIVE Field"});
    ASSERT_EQ(SQL_InitUserCursor(conn_), kSqlOk) << testing::PrintToString(Captured::errors());
    std::map<std::string, a_user_row> users;
    a_user_row u;
    // The same row object is reused for each fetch, so a field that SQL_GetUser failed to set
    // would keep the value of the previous user.
    int rc;
    while ((rc = SQL_GetUser(conn_, &u)) == kSqlOk) users[u.user_name] = u;
    EXPECT_EQ(rc, kSqlNoRows);
    ASSERT_EQ(SQL_FiniUserCursor(conn_), kSqlOk);
    ASSERT_EQ(users.size(), 3u);
    const a_user_row &field = users["Field"], &ab = users["a\"b"], &cons = users["cons"];
    EXPECT_EQ(std::string(field.address), "in/field");
    EXPECT_EQ(std::string(ab.address), "ab");  // trailing blanks cut
    EXPECT_TRUE(ascii::equal_nocase(field.type_name, "file")) << field.type_name;
    EXPECT_FALSE(field.consolidate);
    EXPECT_TRUE(cons.consolidate);
    EXPECT_EQ(std::string(cons.address), "up");
    EXPECT_EQ(field.rereceive_count, 1u);
    EXPECT_EQ(field.confirm_received, kNoOffset);
    EXPECT_EQ(ab.send_count, 1u);
    EXPECT_EQ(ab.resend_count, 1u);
    // REMOTE RESEND moved the sent offset back from 1234 to 40, while the send count keeps the one
    // earlier send.
    EXPECT_EQ(ab.log_sent, 40u);
    // What we confirm to the user comes from REMOTE RECEIVED ... CONFIRM 77; what the user
    // confirmed to us, confirm_received, comes from REMOTE SENT ... CONFIRM 99.
    EXPECT_EQ(ab.confirm_sent, 77u);
    EXPECT_EQ(ab.log_received, 500u);
    EXPECT_EQ(ab.confirm_received, 99u);
    EXPECT_EQ(std::string(field.user_name) + "/" + std::to_string(field.user_id),
              "Field/" + one("SELECT user_id FROM SYS.SYSUSERPERM WHERE user_name = 'Field'"));
    // Periodic, never sent: due now, time-out half the period. Always: due. Daily: half a day.
    EXPECT_EQ(field.timing.timeout, 150u);
    EXPECT_EQ(field.timing.send_now, 1u);
    EXPECT_EQ(cons.timing.send_now, 1u);
    EXPECT_EQ(ab.timing.timeout, 43200u);
}

// Every row of one of the catalogue's cursors, and the code it ended with.
template <typename Row>
int read_cursor(a_sql_connect* conn, int (*init)(a_sql_connect*), int (*get)(a_sql_connect*, Row*),
                int (*fini)(a_sql_connect*), std::vector<Row>* rows) {
    // The rows are collected until the fetch returns something other than kSqlOk. The cursor is
    // closed after a failed fetch too, and that failure is then returned in preference to the
    // result of closing. Only a regular end yields the closing code, so kSqlOk means that opening,
    // reading and closing all worked.
    rows->clear();
    int rc = init(conn);
    if (rc != kSqlOk) return rc;
    Row row{};
    while ((rc = get(conn, &row)) == kSqlOk) rows->push_back(row);
    const int closed = fini(conn);
    return rc == kSqlNoRows ? closed : rc;
}

// The where users and the subscriptions, newest first, as the send side loads them.
TEST_F(AgentSql, WhereUsersAndSubscriptionsFromTheCatalogue) {
    auto where_users = [this](std::vector<uint32_t>* out) {
        return read_cursor(conn_, SQL_InitWhereUserCursor, SQL_GetWhereUser, SQL_FiniWhereUserCursor, out);
    };
    auto subscriptions = [this](std::vector<a_sub_row>* out) {
        return read_cursor(conn_, SQL_InitSubscriptionCursor, SQL_GetSubscription, SQL_FiniSubscriptionCursor,
                           out);
    };
    // Of the two publications only "good" has a WHERE clause, so its subscribers alone should turn
    // up as where users.
    run({"CREATE TABLE places (id INT PRIMARY KEY, region VARCHAR(40), credit INT)",
         "CREATE TABLE orders (no INT PRIMARY KEY)", "GRANT REMOTE TO u1 TYPE file ADDRESS 'u1'",
         "GRANT REMOTE TO u2 TYPE file ADDRESS 'u2'", "GRANT REMOTE TO u3 TYPE file ADDRESS 'u3'",
         "CREATE PUBLICATION good (TABLE places WHERE credit > 10 SUBSCRIBE BY region)",
         "CREATE PUBLICATION plain (TABLE orders)"});
    std::vector<uint32_t> where;
    std::vector<a_sub_row> subs;
    // Publications without subscribers must give two empty lists and a normal end, not an error.
    ASSERT_EQ(where_users(&where), kSqlOk);
    ASSERT_EQ(subscriptions(&subs), kSqlOk);
    EXPECT_TRUE(where.empty());
    EXPECT_TRUE(subs.empty());
    const std::string long_value(128, 'v');
    run({"CREATE SUBSCRIPTION TO good ('north') FOR u1", "CREATE SUBSCRIPTION TO plain FOR u2",
         "CREATE SUBSCRIPTION TO good ('" + long_value + "') FOR u3",
         "START SUBSCRIPTION TO good ('north') FOR u1"});
    auto id = [&](const char* name) {
        return uint32_t(std::stoul(one(
            ("SELECT user_id FROM SYS.SYSUSERPERM WHERE user_name = '" + std::string(name) + "'").c_str())));
    };
    ASSERT_EQ(where_users(&where), kSqlOk);
    // The cursor promises no order. Sorting matches the expected list because u1 was granted
    // before u3 and has the smaller id.
    std::sort(where.begin(), where.end());
    EXPECT_EQ(where, (std::vector<uint32_t>{id("u1"), id("u3")}));
    ASSERT_EQ(subscriptions(&subs), kSqlOk) << testing::PrintToString(Captured::errors());
    ASSERT_EQ(subs.size(), 3u);
    // Each user has exactly one subscription here, so the user id is enough as the key.
    std::map<uint32_t, a_sub_row> by_user;
    for (const a_sub_row& s : subs) by_user[s.user_id] = s;
    // Equal creation offsets are allowed; what is ruled out is an older row before a newer one.
    for (size_t i = 1; i < subs.size(); ++i) EXPECT_GE(subs[i - 1].created, subs[i].created);
    const a_sub_row &north = by_user[id("u1")], &all = by_user[id("u2")], &longest = by_user[id("u3")];
    EXPECT_EQ(std::string(north.value, north.length), "north");
    EXPECT_NE(north.started, kNoOffset);
    EXPECT_EQ(all.length, 0u);
    // A subscription that was created but not started has all ones as its start offset; the load
    // on the send side relies on this to tell the two apart.
    EXPECT_EQ(all.started, kNoOffset);
    EXPECT_NE(all.publication_id, north.publication_id);
    EXPECT_EQ(std::string(longest.value, longest.length), long_value);
}

}  // namespace
