// DBUpgrade as a front end calls it, on a stand-in database: the statement sent and the outcome.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

// Calls DBUpgrade through a pointer looked up by name and checks its return code, the SQL it sends
// and the texts it reports. SetUp fills one parameter record, p_, and each test alters its flags,
// version or connect string before calling again, so a setting stays in force until it is
// overwritten. Reports arrive through callbacks into Captured, which is shared by all calls and
// has to be cleared wherever a check must see one call's output alone.
class Upgrade : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lookup would go on with a half-built session.
        if (HasFatalFailure()) return;
        upgrade_ = entry<int (*)(an_upgrade_parms*)>("DBUpgrade");
        ASSERT_TRUE(upgrade_);
        connect_ = connect_string();
        p_.version = DB_TOOLS_VERSION_NUMBER;
        p_.errorrtn = Captured::on_error;
        p_.msgrtn = Captured::on_message;
        // The record borrows the characters of connect_, so that string must stay unchanged while
        // p_ points to it.
        p_.connectparms = connect_.c_str();
        Captured::clear();
    }
    void TearDown() override { ProductSession::TearDown(); }
    std::string sent(const testkit::EsqlRecorder& rec) {
        std::string out;
        // There is no break, so the last matching statement wins; with no match the result is
        // empty.
        for (const auto& e : rec.entries())
            if (e.text.rfind("ALTER DATABASE UPGRADE", 0) == 0) out = e.text;
        return out;
    }
    int (*upgrade_)(an_upgrade_parms*) = nullptr;
    std::string connect_;
    an_upgrade_parms p_ = {};
};

// A definer of 1 gives ON and 2 gives OFF, while 0 and 3 leave the clause out. RESTART OFF appears
// only when its flag is clear. The trailing space is part of the exact comparison.
TEST_F(Upgrade, StatementFollowsTheRecord) {
    struct Case {
        unsigned char flags;
        unsigned short definer;
        const char* sql;
    } cases[] = {
        {0, 0, "ALTER DATABASE UPGRADE KORBIN OFF RESTART OFF "},
        {UPGRADE_FLAG_KORBIN | UPGRADE_FLAG_RESTART, 1,
         "ALTER DATABASE UPGRADE KORBIN ON SYSTEM PROC AS DEFINER ON "},
        {0, 2, "ALTER DATABASE UPGRADE KORBIN OFF SYSTEM PROC AS DEFINER OFF RESTART OFF "},
        {0, 3, "ALTER DATABASE UPGRADE KORBIN OFF RESTART OFF "},
    };
    for (const Case& c : cases) {
        testkit::EsqlRecorder rec;
        p_.flags = c.flags;
        p_.sys_proc_definer = c.definer;
        Captured::clear();
        EXPECT_EQ(upgrade_(&p_), 0) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(sent(rec), c.sql);
        EXPECT_EQ(Captured::messages().back(), "#5595");
    }
}

TEST_F(Upgrade, FailuresAndQuietRuns) {
    testkit::esql_script_error("ALTER DATABASE UPGRADE *", 0, -121, "Permission denied");
    EXPECT_EQ(upgrade_(&p_), 1);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5596"));
    Captured::clear();
    p_.flags = UPGRADE_FLAG_QUIET;
    EXPECT_EQ(upgrade_(&p_), 1);
    EXPECT_FALSE(Captured::has(Captured::messages(), "#5596"));
    EXPECT_FALSE(Captured::errors().empty());

    std::string wrong = "UID=DBA;PWD=wrong;DBF=" + path_;
    p_.connectparms = wrong.c_str();
    EXPECT_EQ(upgrade_(&p_), 9);
    // The wrong password is still in place, so getting 1 here rather than 9 shows that the version
    // is refused before any connection is tried.
    p_.version = 1;
    Captured::clear();
    EXPECT_EQ(upgrade_(&p_), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5521"));
}

// A log the server had to start anew as the database opened is said among the messages, never as
// an error, and in a quiet run too: quiet leaves out the upgrade's progress, not a server's warning.
TEST_F(Upgrade, ALogStartedAnewIsSaidInQuietRunsToo) {
    const std::string file = dir_.file("logged.db"), log = dir_.file("logged.log");
    const std::string connect = "UID=DBA;PWD=pw;DBF=" + file;
    _sqlca ca{};
    ASSERT_NE(db_init(&ca), 0);
    db_string_connect(&ca, connect_string().c_str());
    testkit::esql_exec(&ca, "CREATE DATABASE '" + file + "' LOG ON 'logged.log' DBA PASSWORD 'pw'");
    db_string_disconnect(&ca, "");
    db_string_connect(&ca, connect.c_str());
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    p_.connectparms = connect.c_str();
    for (unsigned char flags : {0, UPGRADE_FLAG_QUIET}) {
        SCOPED_TRACE(flags ? "quiet" : "not quiet");
        // The unlink must succeed on both passes: the second pass removes the log that the first
        // pass's upgrade started anew.
        ASSERT_EQ(unlink(log.c_str()), 0);
        Captured::clear();
        p_.flags = flags;
        EXPECT_EQ(upgrade_(&p_), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
        bool said = false;
        for (const std::string& m : Captured::messages())
            said = said || m.find("logged.log was missing: a new one was started") != std::string::npos;
        EXPECT_TRUE(said) << testing::PrintToString(Captured::messages());
    }
}

}  // namespace
