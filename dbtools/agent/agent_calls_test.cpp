// The agent's statements over its SQL layer: hooks, link settings kept as remote options, and the
// HTTP link's message store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbtools/agent/agent_hooks.h"
#include "dbtools/agent/agent_sql_test_util.h"
#include "dbtools/agent/http_msg.h"
#include "dbtools/agent/remote_options.h"
#include "testkit/esql_control.h"

using testkit::Captured;

namespace {

a_quillan_sql record() {
    a_quillan_sql r = {};
    r.version = DB_TOOLS_VERSION_NUMBER;
    r.errorrtn = Captured::on_error;
    r.msgrtn = Captured::on_message;
    return r;
}

// Without a hook procedure a call does nothing at all; a shutdown hook's answer reaches the caller
// as a flag whatever the case of "TRUE", and a hook that changes nothing leaves the default.
TEST_F(AgentSql, HooksProbedAndCalled) {
    const a_quillan_sql r = record();
    {
        ToolHookList* none = InitDbquillanHookList(conn_, &r);
        ASSERT_NE(none, nullptr) << testing::PrintToString(Captured::errors());
        testkit::EsqlRecorder rec;
        uint32_t flag = 7;
        CallDbquillanHook(conn_, none, "sp_hook_dbquillan_shutdown", 0, "send", "1", nullptr, "shutdown",
                          kHookOutFlag, &flag, nullptr);
        EXPECT_EQ(flag, 7u);
        EXPECT_TRUE(rec.entries().empty());
        delete none;
    }
    struct Case {
        const char* body;
        uint32_t flag;
        const char* seen;
    } cases[] = {
        {"UPDATE #hook_dict SET value = 'TRUE' WHERE name = 'shutdown';", 1, "yes"},
        {"UPDATE #hook_dict SET value = 'true' WHERE name = 'shutdown';", 1, "yes"},
        {"UPDATE #hook_dict SET value = 'maybe' WHERE name = 'shutdown';", 0, "yes"},
        {"DELETE FROM seen WHERE 1 = 0;", 0, "FALSE"},
    };
    ASSERT_EQ(SQL_ExecuteImmediate(conn_, "CREATE TABLE seen ( send VARCHAR(10), receive VARCHAR(10) )"),
              kSqlOk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_EQ(SQL_ExecuteImmediate(conn_, "DROP PROCEDURE IF EXISTS DBA.sp_hook_dbquillan_shutdown"),
                  kSqlOk);
        ASSERT_EQ(SQL_ExecuteImmediate(conn_,
                                       (std::string("CREATE PROCEDURE DBA.sp_hook_dbquillan_shutdown() BEGIN "
                                                    "INSERT INTO seen SELECT (SELECT value FROM #hook_dict "
                                                    "WHERE name = 'send'), (SELECT value FROM #hook_dict "
                                                    "WHERE name = 'receive'); ") +
                                        c.body + " END")
                                           .c_str()),
                  kSqlOk)
            << testing::PrintToString(Captured::errors());
        ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
        ToolHookList* hooks = InitDbquillanHookList(conn_, &r);
        ASSERT_NE(hooks, nullptr);
        EXPECT_EQ(hooks->hookCount(), 1u);
        uint32_t flag = 7;
        char text[16] = "untouched";
        CallDbquillanHook(conn_, hooks, "sp_hook_dbquillan_shutdown", sizeof text, "send", "s'1", "receive",
                          "r2", nullptr, "shutdown", kHookOutFlag, &flag, "send", kHookOutText, text,
                          nullptr);
        EXPECT_EQ(flag, c.flag);
        EXPECT_STREQ(text, "s'1");
        EXPECT_EQ(one("SELECT send || '/' || receive FROM seen"), "s'1/r2");
        ASSERT_EQ(SQL_ExecuteImmediate(conn_, "DELETE FROM seen"), kSqlOk);
        delete hooks;
    }
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
}

// SET REMOTE quotes what it is given; a password goes to the database scrambled, and not at all
// when remote passwords may not be saved, where it is kept for the run.
TEST_F(AgentSql, RemoteOptionsQuoteAndScramble) {
    testkit::EsqlRecorder rec;
    SQL_SetRemoteOption(conn_, "fi\"le", "dir'ectory", "it's");
    std::vector<std::string> texts = rec.texts("dbpp_execute_imm");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "SET REMOTE \"fi\"\"le\" OPTION \"dir'ectory\" = 'it''s'");

    // The database option keeps its default: passwords may be saved.
    info_->more_flags |= kMoreSaveRemotePasswords;
    // The catalogue holds remote options, none of them the publisher's.
    testkit::EsqlControlScope scope;
    testkit::esql_script_rows("SELECT count(*) FROM SYS.SYSREMOTEOPTIONTYPE", 0, "SELECT 1");
    testkit::esql_script_rows("SELECT count(*), min*", 0,
                              "SELECT 0, NULL WHERE ? IS NOT NULL AND ? IS NOT NULL");
    struct Case {
        const char* save;
        bool stored;
    } cases[] = {{"On", true}, {"Off", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.save);
        RemoteOptionSettings::reset_for_tests();
        RemoteOptionSettingsFactory factory(info_);
        factory.writeGlobalOverlaySetting("save_remote_passwords", c.save);
        LinkSettings* s = factory.buildLinkSettings("smtp");
        ASSERT_NE(s, nullptr);
        testkit::EsqlRecorder writes;
        s->writeSetting("smtp_password", "sEcret'1");
        std::string all;
        for (const std::string& t : writes.texts("dbpp_execute_imm")) all += t + "\n";
        EXPECT_EQ(all.find("sEcret"), std::string::npos) << all;
        EXPECT_EQ(all.find("SET REMOTE \"smtp\" OPTION \"smtp_password\" = 'scrambled:") != std::string::npos,
                  c.stored)
            << all << testing::PrintToString(Captured::errors());
        if (!c.stored) {
            char back[32];
            s->readSetting("SMTP_PASSWORD", back, sizeof back);
            EXPECT_STREQ(back, "sEcret'1");
        }
        delete s;
    }
}

// The HTTP link's calls: every text bound as a value, the procedures' own error text shown once,
// the list read to its end.
TEST_F(AgentSql, HttpMessageStore) {
    ASSERT_EQ(SQL_ExecuteImmediate(conn_,
                                   "CREATE TABLE store ( kind VARCHAR(20), a VARCHAR(300), b VARCHAR(300), "
                                   "data LONG BINARY )"),
              kSqlOk);
    ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    // The procedures keep what they are given: every text arrives as a bound value.
    testkit::EsqlControlScope scope;
    testkit::esql_script_rows(
        "CALL qn_connect( ?, ?, ?, ?, ?, ? )", 0,
        "INSERT INTO store ( kind, a, b ) SELECT 'connect', ?, ? WHERE ? = 3 AND ? IS NULL AND "
        "? IS NULL AND ? = 'five'");
    testkit::esql_script_rows("CALL qn_writemsg( ?, ?, ? )", 0,
                              "INSERT INTO store VALUES ( 'write', ?, ?, ? )");
    testkit::esql_script_rows("CALL qn_deletemsg( ? )", 0,
                              "INSERT INTO store ( kind, a ) VALUES ( 'delete', ? )");
    a_http_msg_info* t = InitHttpMsgLink(info_, Captured::on_error, "pub", 64);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 1u);
    EXPECT_EQ(t->HttpConnect(t, "u", "p", nullptr, nullptr, "five", 3), 0)
        << testing::PrintToString(Captured::errors());
    const std::string name = "m'1; DROP TABLE store; --";
    std::string bytes(200, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
    EXPECT_EQ(t->HttpWriteMsg(t, name.c_str(), "x", bytes.size(), bytes.data()), 0)
        << testing::PrintToString(Captured::errors());
    EXPECT_EQ(t->HttpDeleteMsg(t, name.c_str()), 0);
    ASSERT_EQ(SQL_Commit(static_cast<a_sql_connect*>(t->connection)), kSqlOk);
    EXPECT_EQ(column("SELECT kind || ':' || a FROM store ORDER BY rowid"),
              (std::vector<std::string>{"connect:u", "write:" + name, "delete:" + name}));
    EXPECT_EQ(one("SELECT length( data ) FROM store WHERE kind = 'write'"), "200");
    EXPECT_EQ(one("SELECT hex( data ) FROM store WHERE kind = 'write'").substr(0, 8), "00070E15");

    testkit::esql_script_rows(
        "CALL qn_readmsglist()", 0,
        "SELECT 'one', 10, 'a', 'b' UNION ALL SELECT 'two  ', 20, 'c', 'd' UNION ALL SELECT "
        "'three', 30, 'e', 'f'");
    ASSERT_EQ(t->HttpReadListOpen(t), 0) << testing::PrintToString(Captured::errors());
    std::vector<std::string> names;
    char entry[8], a[4], b[4];
    int length = 0, total = 0;
    unsigned short rc;
    while ((rc = t->HttpReadListGetNext(t, entry, sizeof entry, &length, a, sizeof a, b, sizeof b)) == 0) {
        names.push_back(entry);
        total += length;
    }
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(total, 60);
    EXPECT_EQ(t->HttpReadListClose(t), 0);

    // The procedures' own failure: their text, once, and the call fails.
    Captured::clear();
    esqlrt_control_reset();
    testkit::esql_script_error("CALL qn_deletemsg( ? )", 0, -297, "store refused");
    testkit::esql_script_rows("call qn_getlasterr(?, ?)", 0, "SELECT 'S1000', 'the store is full'");
    EXPECT_EQ(t->HttpDeleteMsg(t, "gone"), 1);
    EXPECT_EQ(Captured::errors(), (std::vector<std::string>{"the store is full"}));
    FiniHttpMsgLink(t);
}

}  // namespace
