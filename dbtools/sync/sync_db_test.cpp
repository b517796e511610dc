/*
 * Exercises the synchronization client's database layer through its public calls, from connecting
 * to reading certificates. The fixture makes a database for each test, and each test builds its
 * own SyncDB, which is initialized and connected before other work. Where a special answer or
 * failure is needed, the testkit scripts it for statements matching a pattern, and a recorder
 * lists what ran. Reports are mostly compared as whole lists, so an extra one fails a test just as
 * a missing one does.
 */
#include "dbtools/sync/sync_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/sync_db_test_util.h"
#include "dbtools/sync/sync_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "utils/ut_alloc.h"

namespace {

class SyncDBTest : public synctest::ClientDatabaseFixture {
  protected:
    void SetUp() override {
        // Names ClientFixture's SetUp directly, so one defined by ClientDatabaseFixture would not
        // run. If the database cannot be made, the fatal failure keeps the test body from running.
        ClientFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_database("sync.db"));
    }
    // SyncDB is given a pointer to this, so it lives in the fixture and outlasts the objects made
    // in the test bodies.
    VerbosityInfo verbosity_ = VERB_BASIC;
};

bool has_text(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

// Registration belongs to the connection and is repeated after a Disconnect, while the version
// check belongs to the object and is not. Recording each Connect separately shows which statements
// each one ran.
TEST_F(SyncDBTest, ConnectRegistersOnceAndChecksTheVersionOnce) {
    testkit::EsqlControlScope scope;
    SyncDB db(&verbosity_, SyncError::GetSyncError(), nullptr);
    ASSERT_EQ(db.Initialize(connect_string().c_str()), 1);
    {
        testkit::EsqlRecorder rec;
        ASSERT_EQ(db.Connect(), 1);
        EXPECT_EQ(db.status(), SyncDB::STATUS_REGISTERED);
        std::vector<std::string> all;
        for (const auto& e : rec.entries()) all.push_back(e.text);
        EXPECT_TRUE(has_text(all, "ty_app_register"));
        EXPECT_TRUE(has_text(all, "ProductVersion"));
        EXPECT_TRUE(has_text(all, "dbsync_cols"));
        EXPECT_TRUE(has_text(all, "DBVZsync_main"));
    }
    {
        testkit::EsqlRecorder rec;
        EXPECT_EQ(db.Connect(), 1);  // connected already: nothing runs
        EXPECT_TRUE(rec.entries().empty());
    }
    EXPECT_EQ(db.Disconnect(), 1);
    EXPECT_EQ(db.status(), 0u);
    {
        testkit::EsqlRecorder rec;
        ASSERT_EQ(db.Connect(), 1);
        std::vector<std::string> all;
        for (const auto& e : rec.entries()) all.push_back(e.text);
        EXPECT_TRUE(has_text(all, "ty_app_register"));  // registered again
        EXPECT_FALSE(has_text(all, "ProductVersion"));  // checked once per object
    }
    EXPECT_TRUE(errors().empty());
    const std::vector<std::string> said = messages();
    // Three Connect calls give two of these messages, because the one made while connected says
    // nothing.
    EXPECT_EQ(count(said, 8914), 2u);
    EXPECT_EQ(count(said, 8933), 1u);
}

// Each scripted answer, 1, 2 or 3, must give its own error, exactly one report and no connection.
TEST_F(SyncDBTest, AnIncompatibleServerIsRefused) {
    struct Case {
        // The three placeholders give the inputs bound for the real version query a place in the
        // scripted one.
        const char* answer;
        unsigned error;
    } cases[] = {{"SELECT 1 WHERE ? + ? + ? > 0", 18519},
                 {"SELECT 2 WHERE ? + ? + ? > 0", 18518},
                 {"SELECT 3 WHERE ? + ? + ? > 0", 25344}};
    for (const Case& c : cases) {
        testkit::EsqlControlScope scope;
        // Reports of the case before would otherwise be counted in this one.
        synctest::g_texts.clear();
        testkit::esql_script_rows("SELECT*property( 'ProductVersion' )*", 0, c.answer);
        SyncDB db(&verbosity_, SyncError::GetSyncError(), nullptr);
        ASSERT_EQ(db.Initialize(connect_string().c_str()), 1);
        EXPECT_EQ(db.Connect(), 0) << c.answer;
        EXPECT_FALSE(db.connected());
        EXPECT_EQ(errors(), std::vector<std::string>{"#" + std::to_string(c.error)}) << c.answer;
    }
}

TEST_F(SyncDBTest, ChainedIsSetOnlyWhereItIsOff) {
    for (const char* value : {"ON", "off", "Off"}) {
        testkit::EsqlControlScope scope;
        SyncDB db(&verbosity_, SyncError::GetSyncError(), nullptr);
        ASSERT_EQ(db.Initialize(connect_string().c_str()), 1);
        std::string error;
        // Changes the stored option directly in the database file before Connect, so that the
        // connection starts with it.
        ASSERT_TRUE(testkit::esql_db_exec(
            path_, std::string("UPDATE SYSOPTIONS SET setting = '") + value + "' WHERE option = 'chained'",
            &error))
            << error;
        testkit::EsqlRecorder rec;
        ASSERT_EQ(db.Connect(), 1);
        bool set = false;
        for (const auto& e : rec.entries())
            if (e.call.find("setoption") != std::string::npos && e.text.find("chained") != std::string::npos)
                set = true;
        // Both spellings of off must lead to the option being set, so the comparison has to ignore
        // case; ON must be left alone.
        EXPECT_EQ(set, std::string(value) != "ON") << value;
    }
}

TEST_F(SyncDBTest, FailuresAreReportedOnceEachAndConnectionLossOncePerConnect) {
    testkit::EsqlControlScope scope;
    SyncDB db(&verbosity_, SyncError::GetSyncError(), nullptr);
    ASSERT_EQ(db.Initialize(connect_string().c_str()), 1);
    ASSERT_EQ(db.Connect(), 1);
    char name[256];
    testkit::esql_script_error("SELECT DB_PROPERTY( 'file' )*", 0, -210, "locked");
    EXPECT_EQ(db.GetDBF(name, sizeof name), 0);
    // Removes the -210 script so that the next GetDBF meets the -1344 one.
    esqlrt_control_reset();
    testkit::esql_script_error("SELECT DB_PROPERTY( 'file' )*", 0, -1344, "gone");
    EXPECT_EQ(db.GetDBF(name, sizeof name), 0);
    EXPECT_EQ(db.GetDBF(name, sizeof name), 0);
    // The first failing code is kept, so the later -1344 does not replace -210.
    EXPECT_EQ(db.first_error(), -210);
    // The -210 failure gives 8888 and then 15161 from GetDBF. The first -1344 gives 8888, 19939
    // and 15161; the second gives 15161 alone, since the loss was already reported.
    EXPECT_EQ(errors(), (std::vector<std::string>{"#8888|-210|locked", "#15161", "#8888|-1344|gone", "#19939",
                                                  "#15161", "#15161"}));
    // After the next Connect a loss is reported again.
    esqlrt_control_reset();
    synctest::g_texts.clear();
    db.Disconnect();
    ASSERT_EQ(db.Connect(), 1);
    testkit::esql_script_error("SELECT DB_PROPERTY( 'file' )*", 0, -1344, "gone");
    EXPECT_EQ(db.GetDBF(name, sizeof name), 0);
    EXPECT_EQ(errors(), (std::vector<std::string>{"#8888|-1344|gone", "#19939", "#15161"}));
    esqlrt_control_reset();
    // With the scripts gone the real statement runs and returns the path of the test database.
    EXPECT_EQ(db.GetDBF(name, sizeof name), 1);
    EXPECT_EQ(std::string(name), path_);
}

TEST_F(SyncDBTest, RemoteIdOptionAndTimestampPrecision) {
    SyncDB db(&verbosity_, SyncError::GetSyncError(), nullptr);
    ASSERT_EQ(db.Initialize(connect_string().c_str()), 1);
    ASSERT_EQ(db.Connect(), 1);
    // Starts as "x" so that the empty result proves the buffer was written.
    char id[128] = "x";
    EXPECT_EQ(db.GetRemoteID(id, sizeof id), 1);  // none yet
    EXPECT_STREQ(id, "");
    EXPECT_EQ(db.SetRemoteID("site-7   "), 1);
    EXPECT_EQ(db.GetRemoteID(id, sizeof id), 1);
    EXPECT_STREQ(id, "site-7");  // without its trailing blanks
    // A size of 4 leaves room for three characters and the terminator, and the cut is still a
    // success.
    EXPECT_EQ(db.GetRemoteID(id, 4), 1);
    EXPECT_STREQ(id, "sit");

    // Without truncation all 6 digits count. With it, a digit is lost for each power of ten needed
    // to reach the increment: 1 needs none and keeps 6, 5 and 10 need one and keep 5, 1000 needs
    // three and keeps 3.
    struct Case {
        const char* truncate;
        const char* increment;
        uint16_t digits;
    } cases[] = {{"OFF", "1000", 6}, {"on", "1", 6}, {"on", "10", 5}, {"on", "5", 5}, {"on", "1000", 3}};
    for (const Case& c : cases) {
        testkit::EsqlControlScope scope;
        testkit::esql_script_rows("SELECT connection_property( 'truncate_timestamp_values' )*", 0,
                                  (std::string("SELECT '") + c.truncate + "', " + c.increment).c_str());
        uint16_t digits = 0;
        EXPECT_EQ(db.CalculateTimestampPrecision(&digits), 1);
        EXPECT_EQ(digits, c.digits) << c.truncate << " " << c.increment;
    }
    EXPECT_TRUE(errors().empty()) << errors()[0];
}

// Two opens need two closes: the first close only lowers the count, and the second makes the main
// connection current again. The connection name read through db.ca() shows which one is current.
TEST_F(SyncDBTest, ErrorConnectionNestsAndHoldsTheDictionary) {
    SyncDB db(&verbosity_, SyncError::GetSyncError(), nullptr);
    ASSERT_EQ(db.Initialize(connect_string().c_str()), 1);
    ASSERT_EQ(db.Connect(), 1);
    ASSERT_EQ(db.OpenErrorConnect(0), 1);
    ASSERT_EQ(db.OpenErrorConnect(0), 1);
    char conn[64];
    ASSERT_EQ(db_get_property(db.ca(), DB_PROP_CONNECTION_NAME, conn, sizeof conn) != 0, true);
    EXPECT_STREQ(conn, "DBVZsync_error");
    ASSERT_EQ(db.SetHookDictEntry("a", "1"), 1);
    // The longest value tried is 10240 bytes, which the 10241-byte buffer below can return whole
    // with its terminator.
    ASSERT_EQ(db.SetHookDictEntry("b", std::string(10240, 'v').c_str()), 1);
    ASSERT_EQ(db.OpenHookDictEntries(), 1);
    std::vector<std::string> rows;
    char name[129], value[10241];
    while (db.GetNextHookDictEntry(name, sizeof name, value, sizeof value))
        rows.push_back(std::string(name) + "=" + std::to_string(strlen(value)));
    EXPECT_EQ(db.CloseHookDictEntries(), 1);
    EXPECT_EQ(rows, (std::vector<std::string>{"a=1", "b=10240"}));
    EXPECT_EQ(db.CloseErrorConnect(), 1);
    EXPECT_EQ(db.error_connect_count(), 1u);  // still open
    EXPECT_EQ(db.CloseErrorConnect(), 1);
    EXPECT_EQ(db.error_connect_count(), 0u);
    ASSERT_NE(db_get_property(db.ca(), DB_PROP_CONNECTION_NAME, conn, sizeof conn), 0);
    EXPECT_STREQ(conn, "DBVZsync_main");
    EXPECT_TRUE(errors().empty()) << errors()[0];
    const std::vector<std::string> said = messages();
    // Each message appears once although there were two opens and two closes, so the nested pair
    // is silent.
    EXPECT_EQ(count(said, 9462), 1u);
    EXPECT_EQ(count(said, 9463), 1u);
}

// A certificate is read whole whatever its length (a first short piece, then the rest); a missing
// one is null and reported nowhere.
TEST_F(SyncDBTest, CertificatesAreReadWhole) {
    SyncDB db(&verbosity_, SyncError::GetSyncError(), nullptr);
    ASSERT_EQ(db.Initialize(connect_string().c_str()), 1);
    ASSERT_EQ(db.Connect(), 1);
    std::string big;
    // Numbered lines make each part of the text different, so a piece lost, repeated or out of
    // order would show in the comparison.
    for (int i = 0; big.size() < 40000; ++i) big += "line " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {{"short", "PEM"}, {"twenty", std::string(20, 'x')}, {"long", big}};
    for (const Case& c : cases)
        ASSERT_EQ(db.ExecImmediateNoSuicide(
                      ("CREATE CERTIFICATE " + std::string(c.name) + " FROM '" + c.contents + "'").c_str()),
                  1);
    for (const Case& c : cases) {
        // The preset 99 shows that the call really sets the length, also to 0 for the missing
        // certificate below.
        uint32_t length = 99;
        unsigned char* got = db.GetCertificate(c.name, &length);
        ASSERT_NE(got, nullptr) << c.name;
        // Builds the string from the returned length, so the check does not depend on a terminator
        // after the bytes.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), length), c.contents) << c.name;
        ut_free(got);
    }
    uint32_t length = 99;
    EXPECT_EQ(db.GetCertificate("missing", &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(errors().empty()) << errors()[0];
}

}  // namespace
