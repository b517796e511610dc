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
    run({"CREATE REMOTE MESSAGE TYPE \"fi\"\"le\"", "GRANT PUBLISH TO DBA"});
    testkit::EsqlRecorder rec;
    SQL_SetRemoteOption(conn_, "fi\"le", "dir'ectory", "it's");
    std::vector<std::string> texts = rec.texts("dbpp_execute_imm");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "SET REMOTE \"fi\"\"le\" OPTION \"dir'ectory\" = 'it''s'");
    // The server keeps it as the publisher's, and gives it back whatever the case of the names.
    char value[32];
    ASSERT_EQ(SQL_GetRemoteOption(conn_, "FI\"LE", "DIR'ECTORY", value, sizeof value - 1), kSqlOk)
        << testing::PrintToString(Captured::errors());
    EXPECT_STREQ(value, "it's");
    ASSERT_EQ(SQL_GetRemoteOption(conn_, "fi\"le", "nothing", value, sizeof value - 1), kSqlOk);
    EXPECT_STREQ(value, "");

    // The database option keeps its default: passwords may be saved.
    info_->more_flags |= kMoreSaveRemotePasswords;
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
        // Read back plain: from the database when stored, else from the run's own overlay.
        char back[32];
        s->readSetting("SMTP_PASSWORD", back, sizeof back);
        EXPECT_STREQ(back, "sEcret'1");
        delete s;
        run({"SET REMOTE smtp OPTION smtp_password = ''"});
    }
}

// The HTTP link's calls: every text bound as a value, the procedures' own error text shown once,
// the list read to its end.
TEST_F(AgentSql, HttpMessageStore) {
    a_http_msg_info* t = InitHttpMsgLink(info_, Captured::on_error, "pub", 64);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 1u);
    // The store's own login: a wrong password is refused with the store's text, once.
    EXPECT_EQ(t->HttpConnect(t, "DBA", "wrong", nullptr, nullptr, "five", 3), 1);
    EXPECT_EQ(Captured::errors(), (std::vector<std::string>{"The message store refused the login"}));
    Captured::clear();
    EXPECT_EQ(t->HttpConnect(t, "DBA", "sql", nullptr, nullptr, "five", 3), 0)
        << testing::PrintToString(Captured::errors());
    // Messages to this mailbox, one whose name would end the statement if it were pasted in.
    const std::string name = "m'1; DROP TABLE store; --";
    std::string bytes(200, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
    struct Message {
        std::string name;
        size_t length;
    } messages[] = {{"one", 10}, {"two  ", 20}, {name, 200}};
    for (const Message& m : messages)
        EXPECT_EQ(t->HttpWriteMsg(t, m.name.c_str(), "DBA", m.length, bytes.data()), 0)
            << testing::PrintToString(Captured::errors());

    ASSERT_EQ(t->HttpReadListOpen(t), 0) << testing::PrintToString(Captured::errors());
    std::vector<std::string> names;
    char entry[32], a[4], b[4];
    int length = 0, total = 0;
    unsigned short rc;
    while ((rc = t->HttpReadListGetNext(t, entry, sizeof entry, &length, a, sizeof a, b, sizeof b)) == 0) {
        names.push_back(entry);
        total += length;
    }
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", name.substr(0, sizeof entry - 1)}));
    EXPECT_STREQ(a, "DBA");
    EXPECT_EQ(total, 230);
    EXPECT_EQ(t->HttpReadListClose(t), 0);

    std::vector<char> out(201);
    ASSERT_EQ(t->HttpReadMsg(t, name.c_str(), 200, out.data()), 0)
        << testing::PrintToString(Captured::errors());
    EXPECT_EQ(std::string(out.data(), 200), bytes);
    EXPECT_EQ(t->HttpDeleteMsg(t, name.c_str()), 0);

    // The procedures' own failure: their text, once, and the call fails.
    Captured::clear();
    EXPECT_EQ(t->HttpDeleteMsg(t, name.c_str()), 1);
    EXPECT_EQ(Captured::errors(), (std::vector<std::string>{"No message '" + name + "' in the store"}));
    EXPECT_EQ(t->HttpDisconnect(t), 0);
    Captured::clear();
    EXPECT_EQ(t->HttpDeleteMsg(t, "one"), 1);
    EXPECT_EQ(Captured::errors(), (std::vector<std::string>{"The message store is not connected"}));
    FiniHttpMsgLink(t);
}

}  // namespace
