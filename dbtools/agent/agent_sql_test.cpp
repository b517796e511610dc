#include "dbtools/agent/agent_sql.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbtools/agent/agent_rows.h"
#include "dbtools/agent/agent_sql_test_util.h"
#include "testkit/esql_control.h"

using testkit::Captured;

namespace {

// The user id is the connect string's first parameter; a connect string that does not parse gives
// no info.
TEST_F(AgentSql, InitKeepsTheConnectStringAndUser) {
    EXPECT_EQ(info_->userid, "DBA");
    EXPECT_NE(info_->connect.find("DBF="), std::string::npos);
    EXPECT_EQ(SQL_Init(Captured::on_error, nullptr, nullptr, nullptr, "UID=a;NOSUCHPARAMETER=1"), nullptr);
    EXPECT_EQ(SQL_GetMaxThreads(info_), 50);
}

// Codes with one meaning each: a deadlock is rolled back and answered "retry", so the caller's second
// attempt succeeds; a lost connection and other errors are never retried. The server has no deadlock
// of its own to show, so the deadlock codes are scripted; the lost connection comes last, since the
// connection is gone after it.
TEST_F(AgentSql, DeadlocksAreRetriedOtherErrorsAreNot) {
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "CREATE TABLE t ( a INT )"), kSqlOk);
    ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    struct Case {
        int32_t sqlcode;
        int result;
        bool deadlock;
    } cases[] = {{-306, kSqlRetry, true},
                 {-307, kSqlRetry, true},
                 {-210, kSqlRetry, true},
                 {SQLE_SYNTAX_ERROR, kSqlFailed, false},
                 {-101, kSqlConnectionLost, false}};
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sqlcode);
        testkit::EsqlControlScope scope;
        Captured::clear();
        ++row;
        ASSERT_EQ(
            SQL_ExecuteImmediate(conn_, ("INSERT INTO t VALUES ( " + std::to_string(row) + " )").c_str()),
            kSqlOk);
        testkit::esql_script_error("UPDATE t *", 1, c.sqlcode, "scripted");
        int attempts = 0, rc;
        do {
            char update[] = "UPDATE t SET a = a + 100";
            rc = SQL_ExecuteOpText(conn_, update);
        } while (rc == kSqlRetry && ++attempts < 3);
        EXPECT_EQ(attempts, c.deadlock ? 1 : 0);
        EXPECT_EQ(rc, c.deadlock ? kSqlOk : c.result);
        EXPECT_EQ(SQL_Deadlock(conn_), 0);
        EXPECT_TRUE(Captured::has(Captured::errors(), "#6678|" + std::to_string(c.sqlcode) + "|"));
        EXPECT_EQ(Captured::has(Captured::errors(), "#6671"), c.deadlock);
        if (c.result == kSqlConnectionLost) {
            EXPECT_EQ(SQL_ExecuteImmediate(conn_, "SELECT 1"), kSqlConnectionLost);
            break;
        }
        // The rollback took the insert with it.
        EXPECT_EQ(one(("SELECT count(*) FROM t WHERE a = " + std::to_string(row)).c_str()),
                  c.deadlock ? "0" : "1");
        SQL_Rollback(conn_);
    }
}

// A damaged database is an error like any other, never taken for a deadlock: the statement is not
// retried and nothing is rolled back behind the caller's back.
TEST_F(AgentSql, DamagedDatabaseIsNotRetried) {
    // The catalogue's record of owners is made with the first table the server makes: one made
    // before, the damaged table's page is the last the file gets.
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "CREATE TABLE earlier ( a INTEGER )"), kSqlOk);
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "CREATE TABLE damaged ( a INTEGER PRIMARY KEY, b VARCHAR(100) )"),
              kSqlOk);
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "INSERT INTO damaged VALUES ( 1, 'one' )"), kSqlOk);
    ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    // The table was made last: its one page is the file's last. Its page kind becomes one no page has.
    FILE* f = fopen(path_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 0, SEEK_END), 0);
    const long size = ftell(f);
    ASSERT_GT(size, 4096);
    ASSERT_EQ(fseek(f, size - 4096, SEEK_SET), 0);
    ASSERT_EQ(fputc(0x42, f), 0x42);
    fclose(f);
    a_sql_connect* fresh = SQL_Connect(info_, kConnApply, "Apply2", nullptr);
    ASSERT_NE(fresh, nullptr) << testing::PrintToString(Captured::errors());
    Captured::clear();
    char update[] = "UPDATE damaged SET b = 'two'";
    EXPECT_EQ(SQL_ExecuteOpText(fresh, update), kSqlFailed);
    EXPECT_EQ(SQL_Deadlock(fresh), 0);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#6678|" + std::to_string(SQLE_DATABASE_CORRUPT) + "|"))
        << testing::PrintToString(Captured::errors());
    EXPECT_FALSE(Captured::has(Captured::errors(), "#6671"));
    SQL_Disconnect(fresh);
}

// Agents whose modes exclude each other do not run together: a send agent and a receive agent run
// side by side, an agent for both waits until neither runs, and its registration ends with its
// connection.
TEST_F(AgentSql, MainConnectionsOfExcludingModesDoNotRunTogether) {
    auto agent = [this](unsigned char flags) {
        a_quillan_sql r = {};
        r.version = DB_TOOLS_VERSION_NUMBER;
        r.errorrtn = Captured::on_error;
        r.msgrtn = Captured::on_message;
        r.flags = flags;
        return SQL_Connect(info_, kConnMain, "dbquillan_main", &r);
    };
    a_sql_connect* send = agent(QUILLAN_FLAG_SEND);
    ASSERT_NE(send, nullptr) << testing::PrintToString(Captured::errors());
    a_sql_connect* receive = agent(QUILLAN_FLAG_RECEIVE);
    ASSERT_NE(receive, nullptr) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(agent(QUILLAN_FLAG_SEND | QUILLAN_FLAG_RECEIVE), nullptr);
    SQL_Disconnect(send);
    EXPECT_EQ(agent(0), nullptr);  // the receive agent still runs
    SQL_Disconnect(receive);
    a_sql_connect* both = agent(0);
    ASSERT_NE(both, nullptr) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(agent(QUILLAN_FLAG_SEND), nullptr);
    EXPECT_EQ(agent(QUILLAN_FLAG_RECEIVE), nullptr);
    SQL_Disconnect(both);
    send = agent(QUILLAN_FLAG_SEND);
    EXPECT_NE(send, nullptr);
    SQL_Disconnect(send);
}

// A replicated CREATE VARIABLE for a variable this connection made already is passed over; the
// statement runs as it came, only the name is compared without regard to case.
TEST_F(AgentSql, RepeatedVariablesArePassedOver) {
    testkit::EsqlRecorder rec;
    char first[] = "create variable Greeting varchar(20)";
    char again[] = "CREATE VARIABLE GREETING VARCHAR(20)";
    char drop[] = "DROP VARIABLE greeting";
    char after[] = "create variable greeting varchar(20)";
    EXPECT_EQ(SQL_ExecuteOpText(conn_, first), kSqlOk);
    EXPECT_EQ(SQL_ExecuteOpText(conn_, again), kSqlOk);
    EXPECT_EQ(SQL_ExecuteOpText(conn_, drop), kSqlOk);
    EXPECT_EQ(SQL_ExecuteOpText(conn_, after), kSqlOk);
    EXPECT_EQ(rec.texts("dbpp_execute_imm"),
              (std::vector<std::string>{"create variable Greeting varchar(20)", "DROP VARIABLE greeting",
                                        "create variable greeting varchar(20)"}));
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
}

// The piece procedure takes an error text 255 bytes at a time; the plain one takes it whole.
TEST_F(AgentSql, ErrorProceduresReceiveTheText) {
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "CREATE TABLE errs ( t LONG VARCHAR )"), 0);
    ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    // The procedure keeps what it is given; the text arrives as a bound value.
    ASSERT_EQ(
        SQL_ExecuteImmediate(conn_,
                             "CREATE PROCEDURE rep_err ( IN msg LONG VARCHAR ) BEGIN INSERT INTO errs ( t ) "
                             "VALUES ( msg ); END"),
        kSqlOk)
        << testing::PrintToString(Captured::errors());
    ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    std::string text;
    for (int i = 0; i < 600; ++i) text.push_back(char('a' + i % 26));
    struct Case {
        bool pieces;
        std::vector<std::string> lengths;
    } cases[] = {{true, {"255", "255", "90"}}, {false, {"600"}}};
    for (const Case& c : cases) {
        info_->error_call = c.pieces ? "" : "CALL rep_err ( ? )";
        info_->error_piece_call = c.pieces ? "CALL rep_err ( ? )" : "";
        ASSERT_EQ(SQL_ExecuteImmediate(conn_, "DELETE FROM errs"), kSqlOk);
        EXPECT_EQ(call_error_procedures_with_str(conn_, text.c_str()), 0);
        ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
        EXPECT_EQ(column("SELECT length( t ) FROM errs ORDER BY rowid"), c.lengths);
        std::string joined;
        for (const std::string& t : column("SELECT CAST( t AS VARCHAR(600) ) FROM errs ORDER BY rowid"))
            joined += t;
        EXPECT_EQ(joined, text);
    }
    info_->error_call = info_->error_piece_call = "CALL no_such_proc ( ? )";
    Captured::clear();
    EXPECT_EQ(call_error_procedures_with_str(conn_, "x"), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#6678|"));
}

// Rows read column by column: more columns than the first describe holds, a text longer than its
// first buffer read again whole, a long column only in pieces.
TEST_F(AgentSql, RowStreamsReadTextsAndLongValues) {
    std::string create = "CREATE TABLE wide ( id INT PRIMARY KEY";
    for (int i = 1; i < 23; ++i) create += ", c" + std::to_string(i) + " VARCHAR(300)";
    create += ", notes LONG VARCHAR, nothing LONG VARCHAR )";
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, create.c_str()), kSqlOk);
    const std::string long_text(4500, 'L'), text(250, 't');
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, ("INSERT INTO wide ( id, c1, c2, notes ) VALUES ( 1, '" + text +
                                           "', 'x?y', '" + long_text + "' )")
                                              .c_str()),
              kSqlOk);
    ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    unsigned columns = 0;
    ASSERT_EQ(SQL_Open(conn_, "Apply", "SELECT * FROM wide", &columns, 0, 0), kSqlOk);
    EXPECT_EQ(columns, 25u);
    ASSERT_EQ(SQL_Fetch(conn_, "Apply"), kSqlOk);
    a_value v = {};
    ASSERT_EQ(SQL_GetValue(conn_, 1, &v), kSqlOk);
    EXPECT_EQ(std::string(v.data, v.length), text);
    ASSERT_EQ(SQL_GetValue(conn_, 3, &v), kSqlOk);
    EXPECT_EQ(v.is_null, 1u);
    a_value untouched = {7, 7, nullptr};
    EXPECT_EQ(SQL_GetValue(conn_, 23, &untouched), kSqlLongColumn);
    EXPECT_EQ(untouched.length, 7u);
    std::vector<unsigned> pieces;
    std::string whole;
    for (unsigned offset = 0;;) {
        ASSERT_EQ(SQL_GetPiece(conn_, 23, offset, &v), kSqlOk);
        pieces.push_back(v.length);
        whole.append(v.data, v.length);
        offset += v.length;
        if (v.length < kPieceSize) break;
    }
    EXPECT_EQ(pieces, (std::vector<unsigned>{2000, 2000, 500}));
    EXPECT_EQ(whole, long_text);
    EXPECT_EQ(SQL_GetPiece(conn_, 24, 0, &v), kSqlNoRows);
    // A value whose length does not fit the 16 bits it travels in is refused, never cut.
    std::string huge(kMaxValueLength + 1, 'h');
    a_value big = {0, uint32_t(huge.size()), huge.data()};
    EXPECT_EQ(SQL_SetValue(conn_, 1, &big), kSqlFailed);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#6677|65536"));
    big.length = kMaxValueLength;
    EXPECT_EQ(SQL_SetValue(conn_, 1, &big), kSqlOk);
    EXPECT_EQ(SQL_Fetch(conn_, "Apply"), kSqlNoRows);
    EXPECT_EQ(SQL_Close(conn_, "Apply"), kSqlOk);
}

// A row stream opened for inserting over an owner's table takes rows value by value (long ones in
// pieces) and puts each into the table; a row the table refuses is reported, and the rows before
// it stay.
TEST_F(AgentSql, RowStreamsInsertIntoTheirTable) {
    run({"CREATE TABLE places ( id INT PRIMARY KEY, region VARCHAR(20), notes LONG VARCHAR )"});
    unsigned columns = 0;
    ASSERT_EQ(SQL_Open(conn_, "cons", "SELECT id, region, notes FROM DBA.places", &columns, 1, 1), kSqlOk)
        << testing::PrintToString(Captured::errors());
    ASSERT_EQ(columns, 3u);
    const std::string long_text(5000, 'n');
    struct Row {
        const char* id;
        const char* region;  // null: NULL
        std::string notes;   // in pieces
    } rows[] = {{"1", "east", long_text}, {"2", nullptr, "short"}, {"3", "it's", ""}};
    for (const Row& r : rows) {
        a_value id = {0, uint32_t(strlen(r.id)), r.id};
        a_value region = {r.region ? 0u : 1u, r.region ? uint32_t(strlen(r.region)) : 0u, r.region};
        ASSERT_EQ(SQL_SetValue(conn_, 0, &id), kSqlOk);
        ASSERT_EQ(SQL_SetValue(conn_, 1, &region), kSqlOk);
        for (size_t at = 0; at < r.notes.size(); at += kPieceSize) {
            std::string piece = r.notes.substr(at, kPieceSize);
            a_value v = {0, uint32_t(piece.size()), piece.c_str()};
            ASSERT_EQ(SQL_SetPiece(conn_, 2, &v), kSqlOk);
        }
        ASSERT_EQ(SQL_Insert(conn_, "cons"), kSqlOk) << testing::PrintToString(Captured::errors());
    }
    a_value again = {0, 1, "1"};
    ASSERT_EQ(SQL_SetValue(conn_, 0, &again), kSqlOk);
    EXPECT_EQ(SQL_Insert(conn_, "cons"), kSqlFailed);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#6678|-193|"));
    EXPECT_EQ(SQL_Close(conn_, "cons"), kSqlOk);
    ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    EXPECT_EQ(column("SELECT id || '/' || coalesce(region, '-') || '/' || length(coalesce(notes, '')) FROM "
                     "places ORDER BY id"),
              (std::vector<std::string>{"1/east/5000", "2/-/5", "3/it's/0"}));
}

}  // namespace

namespace {

// With no option set: compression -1, bouncing deletes, qualified owners, external remote options
// and saved passwords on, every other flag off, no error procedures and no formats; set options
// are read as the database has them, and a procedure name that is no identifier is not called.
TEST_F(AgentSql, OptionsReadFromTheDatabase) {
    // The database has no remote users at first; its name is its file's.
    ASSERT_EQ(get_options(conn_), 0) << testing::PrintToString(Captured::errors());
    EXPECT_STREQ(SQL_GetDatabaseName(conn_), "test");
    EXPECT_EQ(SQL_GetCompression(conn_), -1);
    EXPECT_TRUE(SQL_GetBouncingDeletes(conn_));
    EXPECT_TRUE(SQL_GetQualifyOwners(conn_));
    EXPECT_TRUE(SQL_GetExternalRemoteOptions(conn_));
    EXPECT_TRUE(SQL_GetSaveRemotePasswords(conn_));
    EXPECT_FALSE(SQL_GetVerify(conn_) || SQL_GetSend5002(conn_) || SQL_GetBouncingUpdates(conn_) ||
                 SQL_GetQuoteIdentifiers(conn_) || SQL_GetSubscribeByRemote(conn_));
    EXPECT_TRUE(info_->error_call.empty() && info_->error_piece_call.empty());
    EXPECT_EQ(SQL_GetTimeFormat(conn_), nullptr);
    EXPECT_FALSE(SQL_HasConsolidate(conn_));

    struct Case {
        const char* option;
        const char* value;
    } cases[] = {{"Compression", "6"},
                 {"Send_5002", "on"},
                 {"Bouncing_deletes", "Off"},
                 {"Replication_error", "rep_err   "},
                 {"Replication_error_piece", "x ( 1 ); DROP TABLE t; --"},
                 {"QN_date_format", "YYYY-MM-DD"}};
    for (const Case& c : cases)
        ASSERT_EQ(
            SQL_ExecuteImmediate(
                conn_, (std::string("SET OPTION PUBLIC.\"") + c.option + "\" = '" + c.value + "'").c_str()),
            kSqlOk)
            << c.option << testing::PrintToString(Captured::errors());
    Captured::clear();
    ASSERT_EQ(get_options(conn_), 0) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(SQL_GetCompression(conn_), 6);
    EXPECT_TRUE(SQL_GetSend5002(conn_));
    EXPECT_FALSE(SQL_GetBouncingDeletes(conn_));
    EXPECT_EQ(info_->error_call, "CALL rep_err ( ? )");
    EXPECT_TRUE(info_->error_piece_call.empty());
    EXPECT_TRUE(Captured::has(Captured::messages(), "#10336|DBA|Replication_error_piece|"));
    EXPECT_STREQ(SQL_GetDateFormat(conn_), "YYYY-MM-DD");
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "SET OPTION PUBLIC.\"Compression\" = 'high'"), kSqlOk);
    Captured::clear();
    ASSERT_EQ(get_options(conn_), 0);
    EXPECT_EQ(SQL_GetCompression(conn_), -1);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#10336|DBA|Compression|high|-1"));

    // A consolidated database is known by its remote user; an HTTP link beside remote users of the
    // database's own refuses the start.
    run({"GRANT CONSOLIDATE TO cons TYPE file ADDRESS '/in/cons  '"});
    ASSERT_EQ(get_options(conn_), 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(SQL_HasConsolidate(conn_));
    EXPECT_STREQ(SQL_GetConsolidateId(conn_), "cons");
    EXPECT_STREQ(SQL_GetConsolidateLinkType(conn_), "FILE");
    EXPECT_STREQ(SQL_GetConsolidateAddr(conn_), "/in/cons");
    run({"GRANT REMOTE TO Field TYPE file ADDRESS 'f'", "GRANT REMOTE TO u1 TYPE http ADDRESS 'h'"});
    Captured::clear();
    EXPECT_EQ(get_options(conn_), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#25896"));
    // The HTTP link of the consolidated database alone is allowed.
    run({"REVOKE REMOTE FROM Field, u1", "GRANT CONSOLIDATE TO cons TYPE http ADDRESS 'h'"});
    EXPECT_EQ(get_options(conn_), 0) << testing::PrintToString(Captured::errors());
}

}  // namespace
