// A session of the agent's SQL layer over a fresh stand-in database: the info over its connect
// string and one apply connection, with helpers that read results back.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "dbtools/agent/agent_rows.h"
#include "dbtools/agent/agent_sql.h"
#include "testkit/agent_log.h"
#include "testkit/conn_fixture.h"

class AgentSql : public testkit::ConnSession {
  protected:
    void SetUp() override {
        // The options the agent's connections set, as a created database has them.
        for (auto& o : testkit::agent_public_options()) spec_.public_options.push_back(o);
        // The owner of hook procedures.
        spec_.role_grants = {{"DBA", "MANAGE REPLICATION", "NO ADMIN"}};
        // Users to make remote users of: "Field", one whose name needs its quote doubled, the
        // consolidated database's, and one for each of a dozen link types.
        spec_.users = {{"DBA", "sql"}, {"Field", "f"}, {"a\"b", "q"}, {"cons", "c"}};
        for (int i = 0; i < 12; ++i) spec_.users.emplace_back("u" + std::to_string(i), "u");
        ConnSession::SetUp();
        if (HasFatalFailure()) return;
        info_ = SQL_Init(testkit::Captured::on_error, testkit::Captured::on_message, nullptr,
                         testkit::Captured::on_message, connect_string().c_str());
        ASSERT_NE(info_, nullptr);
        conn_ = SQL_Connect(info_, kConnApply, "Apply", nullptr);
        ASSERT_NE(conn_, nullptr) << testing::PrintToString(testkit::Captured::errors());
        testkit::Captured::clear();
    }
    void TearDown() override {
        SQL_Disconnect(conn_);
        SQL_Fini(info_);
        ConnSession::TearDown();
    }
    // The first column of the first row, as text.
    std::string one(const char* query) {
        std::vector<std::string> row;
        bool found = false;
        int rc = 0;
        SQL_QueryTexts(conn_, query, {}, &row, 1, &found, &rc);
        return found ? row[0] : "<none>";
    }
    // The first column of every row, through a row stream of its own connection.
    std::vector<std::string> column(const char* query) {
        std::vector<std::string> out;
        a_sql_connect* c = SQL_Connect(info_, kConnSynch, "SYNCH", nullptr);
        unsigned n = 0;
        if (c == nullptr || SQL_Open(c, "SYNCH", query, &n, 0, 0) != kSqlOk) {
            ADD_FAILURE() << query;
            SQL_Disconnect(c);
            return out;
        }
        while (SQL_Fetch(c, "SYNCH") == kSqlOk) {
            a_value v;
            if (SQL_GetValue(c, 0, &v) == kSqlOk) out.emplace_back(v.data ? v.data : "", v.length);
        }
        SQL_Close(c, "SYNCH");
        SQL_Disconnect(c);
        return out;
    }

    // Runs statements on the apply connection and commits them.
    void run(std::initializer_list<std::string> statements) {
        for (const std::string& s : statements)
            ASSERT_EQ(SQL_ExecuteImmediate(conn_, s.c_str()), kSqlOk)
                << s << testing::PrintToString(testkit::Captured::errors());
        ASSERT_EQ(SQL_Commit(conn_), kSqlOk);
    }

    a_sql_info* info_ = nullptr;
    a_sql_connect* conn_ = nullptr;
};
