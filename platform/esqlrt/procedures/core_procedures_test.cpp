// The server's own procedures every database has, called as the tools call them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esqlrt.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

using Rows = std::vector<std::string>;

class Roles : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("roles.db");
        spec_.users = {{"DBA", "sql"}, {"clerk", "pw"}, {"boss", "pw"}};
        // A role through a role, a grant that passes nothing on (ADMIN ONLY), one that may be given
        // on (WITH ADMIN), and a cycle between two roles.
        spec_.role_grants = {{"clerk", "SALES", "NO ADMIN"},
                             {"SALES", "SELECT ANY TABLE", "NO ADMIN"},
                             {"SELECT ANY TABLE", "SALES", "NO ADMIN"},
                             {"clerk", "MANAGE REPLICATION", "ADMIN ONLY"},
                             {"MANAGE REPLICATION", "BACKUP DATABASE", "NO ADMIN"},
                             {"boss", "SALES", "WITH ADMIN"}};
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec_, &error)) << error;
        ASSERT_NE(db_init(&ca_), 0);
        std::string text = "UID=DBA;PWD=sql;DBF=" + path_;
        ASSERT_EQ(db_string_connect(&ca_, text.c_str()), 1);
    }
    void TearDown() override { db_fini(&ca_); }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    testkit::EsqlDbSpec spec_;
    std::string path_;
    _sqlca ca_{};
};

// Rows are role_name|parent_role_name|grant_type|role_level, nearest level first.
TEST_F(Roles, DisplayRolesExpandsGrantsByMode) {
    struct Case {
        const char* call;
        Rows expected;
    };
    const Case cases[] = {
        {"CALL sp_displayroles('clerk', 'no_expand')",
         {"MANAGE REPLICATION|clerk|ADMIN ONLY|1", "PUBLIC|clerk|NO ADMIN|1", "SALES|clerk|NO ADMIN|1"}},
        // Two arguments as the hook probe passes them; the role's roles follow, the cycle ends.
        {"CALL sp_displayroles('clerk', 'expand_down')",
         {"MANAGE REPLICATION|clerk|ADMIN ONLY|1", "PUBLIC|clerk|NO ADMIN|1", "SALES|clerk|NO ADMIN|1",
          "SELECT ANY TABLE|SALES|NO ADMIN|2", "SALES|SELECT ANY TABLE|NO ADMIN|3"}},
        {"CALL sp_displayroles('CLERK', 'expand_down', 'no_admin')",
         {"PUBLIC|clerk|NO ADMIN|1", "SALES|clerk|NO ADMIN|1", "SELECT ANY TABLE|SALES|NO ADMIN|2",
          "SALES|SELECT ANY TABLE|NO ADMIN|3"}},
        {"CALL sp_displayroles('clerk', 'no_expand', 'admin')", {"MANAGE REPLICATION|clerk|ADMIN ONLY|1"}},
        {"CALL sp_displayroles('boss', 'expand_down', 'admin')", {"SALES|boss|WITH ADMIN|1"}},
        // Upwards: who holds the role, and who holds those; DBA authority holds every system role.
        {"CALL sp_displayroles('SALES', 'expand_up')",
         {"SELECT ANY TABLE|SALES|NO ADMIN|-1", "boss|SALES|WITH ADMIN|-1", "clerk|SALES|NO ADMIN|-1",
          "SALES|SELECT ANY TABLE|NO ADMIN|-2", "SYS_AUTH_DBA_ROLE|SELECT ANY TABLE|WITH ADMIN|-2",
          "DBA|SYS_AUTH_DBA_ROLE|NO ADMIN|-3"}},
        {"CALL sp_displayroles('BACKUP DATABASE', 'expand_up')",
         {"MANAGE REPLICATION|BACKUP DATABASE|NO ADMIN|-1", "SYS_AUTH_DBA_ROLE|BACKUP DATABASE|WITH ADMIN|-1",
          "DBA|SYS_AUTH_DBA_ROLE|NO ADMIN|-2", "SYS_AUTH_DBA_ROLE|MANAGE REPLICATION|WITH ADMIN|-2",
          "clerk|MANAGE REPLICATION|ADMIN ONLY|-2"}},
        // No name: the connection's user; DBA authority shows as a role, which holds every system
        // role, and those the roles they hold.
        {"CALL sp_displayroles(NULL, 'expand_down', 'no_admin')",
         {"PUBLIC|DBA|NO ADMIN|1", "SYS_AUTH_DBA_ROLE|DBA|NO ADMIN|1",
          "ACCESS USER PASSWORD|SYS_AUTH_DBA_ROLE|WITH ADMIN|2",
          "BACKUP DATABASE|SYS_AUTH_DBA_ROLE|WITH ADMIN|2",
          "EXECUTE ANY PROCEDURE|SYS_AUTH_DBA_ROLE|WITH ADMIN|2",
          "MANAGE REPLICATION|SYS_AUTH_DBA_ROLE|WITH ADMIN|2", "READ FILE|SYS_AUTH_DBA_ROLE|WITH ADMIN|2",
          "RESOURCE|SYS_AUTH_DBA_ROLE|WITH ADMIN|2", "SELECT ANY TABLE|SYS_AUTH_DBA_ROLE|WITH ADMIN|2",
          "SERVER OPERATOR|SYS_AUTH_DBA_ROLE|WITH ADMIN|2", "WRITE FILE|SYS_AUTH_DBA_ROLE|WITH ADMIN|2",
          "BACKUP DATABASE|MANAGE REPLICATION|NO ADMIN|3", "SALES|SELECT ANY TABLE|NO ADMIN|3",
          "SELECT ANY TABLE|SALES|NO ADMIN|4"}},
        {"CALL sp_displayroles()", {"PUBLIC|DBA|NO ADMIN|1", "SYS_AUTH_DBA_ROLE|DBA|NO ADMIN|1"}},
        {"CALL sp_displayroles('nobody', 'expand_down')", {}},
    };
    for (const Case& c : cases) {
        int32_t code = 0;
        EXPECT_EQ(testkit::esql_rows(&ca_, c.call, &code), c.expected) << c.call;
        EXPECT_EQ(code, 0) << c.call;
    }
    for (const char* wrong :
         {"CALL sp_displayroles('clerk', 'sideways')", "CALL sp_displayroles('clerk', 'expand_down', 'some')",
          "CALL sp_displayroles('clerk', 'expand_down', 'all', 1)"}) {
        int32_t code = 0;
        testkit::esql_rows(&ca_, wrong, &code);
        EXPECT_EQ(code, SQLE_ERROR) << wrong;
    }
}

}  // namespace
