#include "frame/connect.h"

#include <gtest/gtest.h>

#include <string>

#include "frame/std_messages.h"
#include "testkit/esql_client.h"
#include "testkit/files.h"
#include "testkit/numbered_messages.h"
#include "utils/locale/langstring.h"

using testkit::ScopedEnv;

namespace {

// No ini file of the user's and no SQLCONNECT; the parse messages name their numbers.
class ToolsConnect : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(OSLangString.Init(nullptr, nullptr, 0), LS_INIT_SUCCESS); }
    void TearDown() override { OSLangString.Fini(); }
    testkit::ScopedResources res_{testkit::numbered_messages({{8340, "|%1"}, {9371, "|%1"}, {7944, "|%1"}})};
    testkit::TempDir home_;
    ScopedEnv env_[5] = {{"ODBCINI", nullptr},
                         {"ODBC_INI", nullptr},
                         {"ODBCHOME", nullptr},
                         {"HOME", home_.path().c_str()},
                         {"SQLCONNECT", nullptr}};
};

// A refused text is the area's outcome until the runtime writes one of its own over it.
TEST_F(ToolsConnect, ARefusalIsTheAreasTextUntilTheNextCall) {
    testkit::write_text(home_.file(".odbc.ini"), "[d]\nUID=DBA\n");
    testkit::EsqlConnection conn;
    EXPECT_EQ(ToolsStringConnect(&conn.ca, "DSN=nosuch"), 0);
    EXPECT_EQ(conn.ca.sqlcode, SQLE_CONNECT_STRING);
    EXPECT_EQ(RuntimeErrorText(&conn.ca), "#8340|nosuch");
    // The runtime's own refusal of another text, on the same area and thread.
    EXPECT_EQ(db_string_connect(&conn.ca, "NOSUCHKEY=1"), 0);
    EXPECT_EQ(conn.ca.sqlcode, SQLE_CONNECT_STRING);
    EXPECT_NE(RuntimeErrorText(&conn.ca).find("NOSUCHKEY"), std::string::npos) << RuntimeErrorText(&conn.ca);
    // Another area is not the refused one.
    testkit::EsqlConnection other;
    EXPECT_EQ(ToolsStopDatabase(&other.ca, "FILEDSN=none.dsn"), 0u);
    EXPECT_EQ(RuntimeErrorText(&other.ca), "#9371|none.dsn");
    EXPECT_EQ(RuntimeErrorText(&conn.ca).find("#9371"), std::string::npos);
}

// SQLCONNECT that cannot be read refuses every connect text, with its reason.
TEST_F(ToolsConnect, ABadSqlconnectRefusesEveryText) {
    ScopedEnv sc("SQLCONNECT", "UID=u;NOSUCHKEY=1");
    testkit::EsqlConnection conn;
    EXPECT_EQ(ToolsStringConnect(&conn.ca, "DBF=x.db"), 0);
    EXPECT_EQ(RuntimeErrorText(&conn.ca), "#7944|NOSUCHKEY");
}

}  // namespace
