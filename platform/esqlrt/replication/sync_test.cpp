// The synchronization side of the server through the runtime, as the synchronization client and
// its administrators reach it: what each statement refuses, locks that outlast a transaction or
// keep a second holder out, and the foreign-key check before a commit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/replication/two_connections.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

using esqlrt_test::Rows;

class Synchronization : public esqlrt_test::TwoConnections {
  protected:
    void SetUp() override {
        path_ = dir_.file("sync.db");
        testkit::EsqlDbSpec spec;
        spec.users = {{"DBA", "sql"}, {"clerk", "c"}};
        spec.public_options.emplace_back("Blocking", "On");
        spec.public_options.emplace_back("Blocking_timeout", "0");
        spec.public_options.emplace_back("wait_for_commit", "Off");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec, &error)) << error;
        connect(&ca_, "DBA", "sql");
        for (const char* sql : {
                 "CREATE TABLE DBA.parent (id INTEGER PRIMARY KEY)",
                 "CREATE TABLE DBA.child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES DBA.parent)",
                 "INSERT INTO DBA.parent VALUES (1)",
                 "CREATE PUBLICATION DBA.pub (TABLE DBA.parent, TABLE DBA.child)",
                 "GRANT SELECT, INSERT ON DBA.child TO clerk",
                 "COMMIT",
             })
            ASSERT_EQ(run(sql), 0) << sql << ": " << message();
    }
    // The other connection's number.
    std::string other_number() { return rows("SELECT connection_property('Number')", &other_).at(0); }
};

// Each statement on a catalogue that holds a user "site" subscribed to pub: what it refuses and why,
// and what a user without DBA authority may not do.
TEST_F(Synchronization, StatementsRefuseWhatTheCatalogueCannotHold) {
    ASSERT_EQ(run("CREATE SYNCHRONIZATION USER site"), 0) << message();
    ASSERT_EQ(run("CREATE SYNCHRONIZATION SUBSCRIPTION s1 TO pub FOR site"), 0) << message();
    ASSERT_EQ(run("CREATE SYNCHRONIZATION PROFILE p1 'a=1'"), 0) << message();
    ASSERT_EQ(run("CREATE CERTIFICATE c1 FROM 'x'"), 0) << message();
    connect(&other_, "clerk", "c");
    struct Case {
        const char* sql;
        int32_t code;
        bool as_clerk;
    };
    const Case cases[] = {
        {"CREATE SYNCHRONIZATION USER SITE", SQLE_ERROR, false},
        {"CREATE SYNCHRONIZATION SUBSCRIPTION s2 TO nopub FOR site", SQLE_ERROR, false},
        {"CREATE SYNCHRONIZATION SUBSCRIPTION s2 TO pub FOR nobody", SQLE_ERROR, false},
        {"CREATE SYNCHRONIZATION SUBSCRIPTION S1 TO pub", SQLE_ERROR, false},           // the name is taken
        {"CREATE SYNCHRONIZATION SUBSCRIPTION s2 TO pub FOR site", SQLE_ERROR, false},  // site has one
        {"CREATE SYNCHRONIZATION PROFILE P1 'b'", SQLE_ERROR, false},
        {"CREATE CERTIFICATE c1 FROM 'y'", SQLE_ERROR, false},
        {"DROP SYNCHRONIZATION PROFILE p2", SQLE_ERROR, false},
        {"DROP CERTIFICATE c2", SQLE_ERROR, false},
        {"DROP SYNCHRONIZATION SUBSCRIPTION s9", SQLE_ERROR, false},
        {"DROP SYNCHRONIZATION USER nobody", SQLE_ERROR, false},
        {"CREATE PUBLICATION sp WITH SCRIPTED UPLOAD (TABLE DBA.child USING (PROCEDURE nothing FOR UPLOAD"
         " DELETE))",
         SQLE_PROCEDURE_NOT_FOUND, false},
        {"CREATE SYNCHRONIZATION USER other", SQLE_PERMISSION_DENIED, true},
        {"DROP SYNCHRONIZATION SUBSCRIPTION s1", SQLE_PERMISSION_DENIED, true},
        {"CREATE SYNCHRONIZATION PROFILE p3 'c'", SQLE_PERMISSION_DENIED, true},
        {"DROP CERTIFICATE c1", SQLE_PERMISSION_DENIED, true},
        {"START SYNCHRONIZATION SCHEMA CHANGE", SQLE_PERMISSION_DENIED, true},
        {"CALL ty_sync_sub(1, 'site', 'SET PROGRESS', 5)", SQLE_PERMISSION_DENIED, true},
        {"CALL dbo.ty_conn_set_status(16777219, 'Y')", SQLE_PERMISSION_DENIED, true},
        {"CALL ty_sync_sub(1, 'site', 'SET NOTHING', 5)", SQLE_ERROR, false},
        {"CALL ty_sync_sub(1, 'site', 'SET GENERATION_NUMBER', 'seven')", SQLE_CONVERSION_ERROR, false},
        // A function's failure fails its statement.
        {"SELECT dbo.ty_convert_vz_progress_to_timestamp('-1')", SQLE_ERROR, false},
        {"SELECT dbo.ty_convert_timestamp_to_vz_progress('1899-12-31 23:59:59')", SQLE_ERROR, false},
    };
    for (const Case& c : cases) {
        _sqlca* ca = c.as_clerk ? &other_ : &ca_;
        int32_t code = run(c.sql, ca);
        // A query's failure comes when its cursor opens.
        if (code == 0 && std::string(c.sql).rfind("SELECT", 0) == 0) testkit::esql_rows(ca, c.sql, &code);
        EXPECT_EQ(code, c.code) << c.sql << ": " << message(ca);
    }
    // Nothing of the refused statements is in the catalogue; the rest is as made.
    EXPECT_EQ(rows("SELECT site_name, subscription_name, publication_id FROM SYS.SYSSYNC ORDER BY sync_id"),
              (Rows{"site|-|-", "site|s1|1"}));
    EXPECT_EQ(rows("SELECT profile_name, profile_defn FROM SYS.SYSSYNCPROFILE"), Rows{"p1|a=1"});
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSCERTIFICATE"), Rows{"1"});
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSPUBLICATION"), Rows{"1"});
    // A user's subscriptions go with it.
    ASSERT_EQ(run("DROP SYNCHRONIZATION USER site"), 0) << message();
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSSYNC"), Rows{"0"});
}

// A lock WITH HOLD outlasts the transaction that took it and ends when its connection is dropped;
// one without ends with the transaction.
TEST_F(Synchronization, LocksWithHoldLastUntilTheConnectionEnds) {
    connect(&other_, "DBA", "sql");
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'Off'", &other_), 0) << message(&other_);
    const std::string write = "INSERT INTO DBA.parent VALUES (5)";
    ASSERT_EQ(run("LOCK TABLE DBA.parent IN EXCLUSIVE MODE"), 0) << message();
    EXPECT_EQ(run(write, &other_), SQLE_LOCKED);
    ASSERT_EQ(run("COMMIT"), 0);
    EXPECT_EQ(run(write, &other_), 0) << message(&other_);
    ASSERT_EQ(run("ROLLBACK", &other_), 0);

    ASSERT_EQ(run("LOCK TABLE \"DBA\".\"parent\" WITH HOLD IN SHARE MODE"), 0) << message();
    ASSERT_EQ(run("COMMIT"), 0);
    ASSERT_EQ(run("INSERT INTO DBA.parent VALUES (2)"), 0) << message();  // its own lock lets it write
    ASSERT_EQ(run("ROLLBACK"), 0);
    EXPECT_EQ(run(write, &other_), SQLE_LOCKED);
    EXPECT_EQ(rows("SELECT count(*) FROM DBA.parent", &other_), Rows{"1"});  // share: reads go on
    EXPECT_EQ(rows("SELECT count(*) FROM dbo.ty_locks(0, 'DBA', 'parent')", &other_), Rows{"1"});
    // Dropped by the other connection: its locks end at once.
    const std::string holder = rows("SELECT connection_property('Number')").at(0);
    ASSERT_EQ(run("DROP CONNECTION " + holder, &other_), 0) << message(&other_);
    EXPECT_EQ(run(write, &other_), 0) << message(&other_);
}

// LOCK FEATURE keeps a second holder out until the first lets go (OFF) or ends; the holder may
// take it again. With Blocking on, the second waits for its time-out.
TEST_F(Synchronization, AFeatureLockHasOneHolder) {
    connect(&other_, "DBA", "sql");
    const std::string on = "LOCK FEATURE 'synchronization schema' ON";
    const std::string off = "LOCK FEATURE 'synchronization schema' OFF";
    ASSERT_EQ(run(on), 0) << message();
    ASSERT_EQ(run(on), 0) << message();
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'Off'", &other_), 0);
    EXPECT_EQ(run(on, &other_), SQLE_LOCKED);
    EXPECT_EQ(run("LOCK FEATURE 'another feature' ON", &other_), 0) << message(&other_);
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'On'", &other_), 0);
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking_timeout = '100'", &other_), 0);
    EXPECT_EQ(run(on, &other_), SQLE_LOCKED);
    EXPECT_EQ(run(off, &other_), 0);  // not its lock: nothing happens
    EXPECT_EQ(run(on, &other_), SQLE_LOCKED);
    ASSERT_EQ(run(off), 0);
    EXPECT_EQ(run(on, &other_), 0) << message(&other_);
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'Off'"), 0);
    EXPECT_EQ(run(on), SQLE_LOCKED);
    db_fini(&other_);
    EXPECT_EQ(run(on), 0) << message();
}

// With wait_for_commit on, a row that breaks a foreign key waits for the commit: ty_check_commit
// names its table and the key's role, the commit fails while it stands, and deleting it clears
// both. Without a broken key both names are empty.
// wait_for_commit set through the runtime's own option call (as the tools set it) defers the
// foreign-key check at once, as the statement does.
TEST_F(Synchronization, WaitForCommitSetThroughTheRuntimeHoldsAtOnce) {
    for (const char* value : {"On", "Off"}) {
        sqlda* v = alloc_sqlda(1);
        ASSERT_NE(v, nullptr);
        v->sqld = 1;
        v->sqlvar[0].sqltype = ESQL_TYPE_STRING;
        v->sqlvar[0].sqllen = static_cast<int16_t>(strlen(value) + 1);
        v->sqlvar[0].sqldata = const_cast<char*>(value);
        dbpp_setoption(&ca_, 1, "", "wait_for_commit", v);
        free_sqlda(v);
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        const int32_t code = run("INSERT INTO DBA.child VALUES (1, 9)");
        if (std::string(value) == "On") {
            EXPECT_EQ(code, 0) << message();
            EXPECT_LT(run("COMMIT"), 0);
            ASSERT_EQ(run("ROLLBACK"), 0);
        } else {
            EXPECT_LT(code, 0);
        }
    }
}

TEST_F(Synchronization, TheCheckBeforeACommitNamesTheBrokenKey) {
    ASSERT_EQ(run("CREATE VARIABLE t VARCHAR(128)"), 0);
    ASSERT_EQ(run("CREATE VARIABLE k VARCHAR(128)"), 0);
    auto check = [&] {
        EXPECT_EQ(run("CALL ty_check_commit(t, k)"), 0) << message();
        return rows("SELECT t, k FROM SYS.DUMMY").at(0);
    };
    EXPECT_EQ(check(), "|");
    const std::string role =
        rows(
            "SELECT index_name FROM SYS.SYSIDX i JOIN SYS.SYSTAB t ON t.table_id = i.table_id"
            " WHERE t.table_name = 'child' AND i.index_category = 2")
            .at(0);
    // Checked at once: the row is refused.
    EXPECT_NE(run("INSERT INTO DBA.child VALUES (1, 9)"), 0);
    ASSERT_EQ(run("SET TEMPORARY OPTION wait_for_commit = 'On'"), 0) << message();
    ASSERT_EQ(run("INSERT INTO DBA.child VALUES (1, 9)"), 0) << message();
    ASSERT_EQ(run("INSERT INTO DBA.child VALUES (2, 1)"), 0) << message();
    EXPECT_EQ(check(), "child|" + role);
    EXPECT_LT(run("COMMIT"), 0);
    EXPECT_EQ(check(), "child|" + role);
    ASSERT_EQ(run("DELETE FROM DBA.child WHERE parent = 9"), 0) << message();
    EXPECT_EQ(check(), "|");
    EXPECT_EQ(run("COMMIT"), 0) << message();
    EXPECT_EQ(rows("SELECT id FROM DBA.child"), Rows{"2"});
    // The option holds for the next transaction too.
    ASSERT_EQ(run("INSERT INTO DBA.child VALUES (3, 8)"), 0) << message();
    EXPECT_EQ(check(), "child|" + role);
    ASSERT_EQ(run("ROLLBACK"), 0);
    EXPECT_EQ(check(), "|");
}

}  // namespace
