// Users made by statement: GRANT CONNECT with a password, with a stored hash, or without a login,
// and who may make them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

class Users : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("users.db");
        testkit::EsqlDbSpec spec;
        spec.users = {{"DBA", "sql"}, {"clerk", "pw"}};
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec, &error)) << error;
        ASSERT_NE(db_init(&ca_), 0);
        ASSERT_EQ(db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + path_).c_str()), 1);
    }
    void TearDown() override { db_fini(&ca_); }

    int32_t run(const std::string& sql, _sqlca* ca = nullptr) {
        ca = ca ? ca : &ca_;
        dbpp_execute_imm(ca, sql.c_str(), 0);
        return ca->sqlcode;
    }
    // Whether the user logs in with the password.
    bool logs_in(const std::string& user, const std::string& password) {
        _sqlca ca;
        db_init(&ca);
        const bool ok =
            db_string_connect(&ca, ("UID=" + user + ";PWD=" + password + ";DBF=" + path_).c_str()) == 1;
        db_fini(&ca);
        return ok;
    }
    std::string hash_of(const std::string& user) {
        return testkit::esql_text(
            &ca_, ("SELECT password_hash FROM SYS.SYSLOGIN WHERE user_name = '" + user + "'").c_str());
    }

    testkit::TempDir dir_;
    std::string path_;
    _sqlca ca_;
};

TEST_F(Users, GrantConnectMakesLoginsThatOwnTables) {
    ASSERT_EQ(run("GRANT CONNECT TO newcomer, \"second one\" IDENTIFIED BY 'it''s secret'"), 0)
        << testkit::esql_message(&ca_);
    EXPECT_TRUE(logs_in("newcomer", "it's secret"));
    EXPECT_TRUE(logs_in("second one", "it's secret"));
    EXPECT_FALSE(logs_in("newcomer", "other"));
    // The password is kept as its hash only.
    EXPECT_EQ(hash_of("newcomer").find("secret"), std::string::npos);
    // Numbered after the others; the new user may own a table at once.
    EXPECT_EQ(testkit::esql_text(&ca_, "SELECT user_id FROM SYS.SYSUSERPERM WHERE user_name = 'newcomer'"),
              "103");
    EXPECT_EQ(run("CREATE TABLE \"newcomer\".\"t\" (a INTEGER)"), 0) << testkit::esql_message(&ca_);
    EXPECT_EQ(testkit::esql_text(&ca_,
                                 "SELECT u.user_name FROM SYS.SYSTABLE t JOIN SYS.SYSUSERPERM u ON "
                                 "u.user_id = t.creator WHERE t.table_name = 't'"),
              "newcomer");

    // A stored hash carries a login over as it is; without a password a user has no login, and an
    // existing user keeps the one it has.
    const std::string clerk = hash_of("clerk");
    ASSERT_EQ(clerk.compare(0, 14, "pbkdf2-sha256$"), 0) << clerk;
    ASSERT_EQ(run("GRANT CONNECT TO copy IDENTIFIED BY ENCRYPTED '" + clerk + "'"), 0)
        << testkit::esql_message(&ca_);
    EXPECT_TRUE(logs_in("copy", "pw"));
    ASSERT_EQ(run("GRANT CONNECT TO nologin, clerk"), 0) << testkit::esql_message(&ca_);
    EXPECT_FALSE(logs_in("nologin", ""));
    EXPECT_EQ(testkit::esql_text(&ca_, "SELECT count(*) FROM SYS.SYSUSERPERM WHERE user_name = 'nologin'"),
              "1");
    EXPECT_TRUE(logs_in("clerk", "pw"));
    // A password given again replaces the old one.
    ASSERT_EQ(run("GRANT CONNECT TO clerk IDENTIFIED BY 'new'"), 0);
    EXPECT_TRUE(logs_in("clerk", "new"));
    EXPECT_FALSE(logs_in("clerk", "pw"));
}

TEST_F(Users, RefusalsLeaveTheLoginsAsTheyWere) {
    _sqlca clerk;
    db_init(&clerk);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1);
    struct Case {
        const char* sql;
        bool as_clerk;
        int32_t code;
    } cases[] = {
        {"GRANT CONNECT TO intruder IDENTIFIED BY 'x'", true, SQLE_PERMISSION_DENIED},
        {"GRANT CONNECT TO intruder IDENTIFIED BY ENCRYPTED 'plain text'", false, SQLE_SYNTAX_ERROR},
        {"GRANT CONNECT TO intruder IDENTIFIED BY ENCRYPTED 'pbkdf2-sha256$1$00$00'", false,
         SQLE_SYNTAX_ERROR},
        {"GRANT CONNECT TO intruder IDENTIFIED BY ''", false, SQLE_SYNTAX_ERROR},
        {"GRANT CONNECT TO PUBLIC IDENTIFIED BY 'x'", false, SQLE_ERROR},
        {"GRANT CONNECT TO intruder IDENTIFIED WITH 'x'", false, SQLE_SYNTAX_ERROR},
        {"GRANT CONNECT TO intruder IDENTIFIED BY PLAIN 'x'", false, SQLE_SYNTAX_ERROR},
        {"GRANT LOGIN TO intruder IDENTIFIED BY 'x'", false, SQLE_SYNTAX_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql, c.as_clerk ? &clerk : &ca_), c.code) << c.sql;
        EXPECT_EQ(testkit::esql_text(&ca_, "SELECT count(*) FROM SYS.SYSLOGIN"), "2") << c.sql;
    }
    db_fini(&clerk);
}

}  // namespace
