// The replication side of the server through the runtime, as the agent and its users reach it:
// what each statement changes in the catalogue, what it refuses, what covers a table.
#include "platform/esqlrt/replication/replication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/replication/two_connections.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

using esqlrt_test::Rows;

class Replication : public esqlrt_test::TwoConnections {
  protected:
    void SetUp() override {
        path_ = dir_.file("repl.db");
        testkit::EsqlDbSpec spec;
        spec.users = {{"DBA", "sql"}, {"field", "f"}, {"office", "o"}, {"clerk", "c"}};
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec, &error)) << error;
        ASSERT_TRUE(testkit::esql_db_exec(path_,
                                          "CREATE TABLE customer (id INTEGER PRIMARY KEY, name VARCHAR(40),"
                                          " region VARCHAR(10), credit INTEGER);"
                                          "CREATE TABLE orders (no INTEGER PRIMARY KEY, cust INTEGER);",
                                          &error))
            << error;
        connect(&ca_, "DBA", "sql");
    }
    Rows field_row() {
        return rows(
            "SELECT log_sent, confirm_sent, send_count, resend_count, log_received, confirm_received,"
            " receive_count, rereceive_count, time_sent IS NOT NULL, time_received IS NOT NULL"
            " FROM SYS.SYSREMOTEUSER NATURAL JOIN SYS.SYSUSERPERM WHERE user_name = 'field'");
    }
};

// Each REMOTE statement changes the remote user's row as documented: offsets where given, counts
// raised, times of the last send and receipt; RERECEIVE forgets what the user confirmed, so that
// the agent asks it to send again; RESET starts the bookkeeping over.
TEST_F(Replication, RemoteStatementsKeepTheBookkeeping) {
    ASSERT_EQ(run("GRANT REMOTE TO field TYPE file ADDRESS 'field' SEND EVERY '00:05'"), 0) << message();
    struct Case {
        const char* statement;
        const char*
            row;  // log_sent|confirm_sent|sends|resends|log_received|confirm_received|receives|rereceives|
    } cases[] = {
        {"REMOTE SENT \"field\" 0000001234 CONFIRM 0000000099", "1234|0|1|0|0|99|0|0|1|0"},
        {"REMOTE SENT field CONFIRM 120", "1234|0|1|0|0|120|0|0|1|0"},
        {"REMOTE RECEIVED \"field\" 0000000500", "1234|0|1|0|500|120|1|0|1|1"},
        {"REMOTE RECEIVED \"field\" CONFIRM 0000000077", "1234|77|1|0|500|120|1|0|1|1"},
        {"REMOTE RESEND \"field\" 0000000040", "40|77|1|1|500|120|1|0|1|1"},
        {"REMOTE RESEND \"field\"", "40|77|1|2|500|120|1|0|1|1"},
        {"REMOTE RERECEIVE \"field\"", "40|77|1|2|500|-|1|1|1|1"},
        {"REMOTE USER \"field\"", "40|77|1|2|500|-|1|1|1|1"},
        {"REMOTE RESET field", "0|0|0|0|0|-|0|0|0|0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        ASSERT_EQ(run(c.statement), 0) << message();
        EXPECT_EQ(field_row(), Rows{c.row});
    }
    // A REMOTE statement is part of the connection's transaction: a rollback takes it back.
    ASSERT_EQ(run("COMMIT"), 0);
    ASSERT_EQ(run("REMOTE RECEIVED field 900"), 0);
    ASSERT_EQ(run("ROLLBACK"), 0);
    EXPECT_EQ(field_row(), Rows{"0|0|0|0|0|-|0|0|0|0"});
}

// The agent runs the same REMOTE statements with every message: run again on one connection they
// follow the catalogue as it changes, on every connection, also one made after another ended.
TEST_F(Replication, RemoteStatementsRunAgainFollowTheCatalogue) {
    ASSERT_EQ(run("GRANT REMOTE TO field TYPE file ADDRESS 'field'"), 0) << message();
    ASSERT_EQ(run("REMOTE SENT field 10 CONFIRM 1"), 0) << message();
    ASSERT_EQ(run("REVOKE REMOTE FROM field"), 0) << message();
    EXPECT_EQ(run("REMOTE SENT field 20 CONFIRM 2"), SQLE_ERROR);
    ASSERT_EQ(run("GRANT REMOTE TO field TYPE file ADDRESS 'field'"), 0) << message();
    ASSERT_EQ(run("REMOTE SENT field 30 CONFIRM 3"), 0) << message();
    EXPECT_EQ(field_row(), Rows{"30|0|1|0|0|3|0|0|1|0"});
    ASSERT_EQ(run("COMMIT"), 0);
    // A connection that ends lets go of its database: its files are closed.
    auto open_files = [] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.is_directory();
        return n;
    };
    size_t before = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        connect(&other_, "DBA", "sql");
        ASSERT_EQ(run("REMOTE SENT field " + std::to_string(40 + round) + " CONFIRM 4", &other_), 0)
            << message(&other_);
        ASSERT_EQ(run("COMMIT", &other_), 0);
        db_fini(&other_);
        other_ = {};
        if (round == 0) before = open_files();
        EXPECT_EQ(open_files(), before);
    }
    EXPECT_EQ(run("REMOTE SENT nobody 50"), SQLE_UNKNOWN_USER);
    ASSERT_EQ(run("REMOTE SENT field 50 CONFIRM 5"), 0) << message();
    EXPECT_EQ(field_row(), Rows{"50|0|5|0|0|5|0|0|1|0"});
}

// Remote users, the consolidated database and the publisher as the agent's queries read them.
TEST_F(Replication, RemoteUsersAndThePublisherAsTheAgentReadsThem) {
    for (const char* s : {"CREATE REMOTE MESSAGE TYPE ftp ADDRESS 'ftp.example'", "GRANT PUBLISH TO DBA",
                          "GRANT REMOTE TO field TYPE FILE ADDRESS 'in/field' SEND AT '21:30'",
                          "GRANT CONSOLIDATE TO office TYPE ftp ADDRESS 'up/office'"})
        ASSERT_EQ(run(s), 0) << s << ": " << message();
    EXPECT_EQ(rows("SELECT r.user_id, user_name, consolidate, type_name, address, frequency, send_count,"
                   " (60*60*hour( send_time ) + 60*minute( send_time ) + second( send_time )) FROM"
                   " SYS.SYSREMOTETYPE KEY JOIN SYS.SYSREMOTEUSER r KEY JOIN SYS.SYSUSERPERM ORDER BY 2"),
              (Rows{"102|field|N|FILE|in/field|D|0|77400", "103|office|Y|FTP|up/office|A|0|-"}));
    EXPECT_EQ(
        rows("select user_name, type_name, address from SYS.SYSREMOTEUSER ru,  SYS.SYSREMOTETYPE rt, "
             " SYS.SYSUSERPERM up where ru.consolidate = 'Y' AND rt.type_id = ru.type_id AND ru.user_id ="
             " up.user_id "),
        Rows{"office|FTP|up/office"});
    EXPECT_EQ(rows("SELECT type_name, publisher_address FROM SYS.SYSREMOTETYPE t WHERE exists( SELECT user_id"
                   " FROM SYSREMOTEUSER r WHERE r.type_id = t.type_id ) ORDER BY type_id"),
              (Rows{"FILE|", "FTP|ftp.example"}));
    EXPECT_EQ(rows("SELECT p.user_name FROM SYS.SYSUSERPERMS p, SYS.SYSOPTIONS o WHERE\tCAST( p.user_id AS"
                   " VARCHAR(128) ) = o.setting AND upper(o.user_name) = 'PUBLIC' AND upper(o.\"option\") ="
                   " 'DB_PUBLISHER'"),
              Rows{"DBA"});
    EXPECT_EQ(rows("SELECT user_name FROM SYS.SYSUSERPERMS WHERE publishauth = 'Y'"), Rows{"DBA"});
    ASSERT_EQ(run("REVOKE PUBLISH FROM DBA"), 0) << message();
    EXPECT_EQ(rows("SELECT user_name FROM SYS.SYSUSERPERMS WHERE publishauth = 'Y'"), Rows{});
    // Granting again changes the address and schedule, never the bookkeeping.
    ASSERT_EQ(run("REMOTE SENT field 77"), 0);
    ASSERT_EQ(run("GRANT REMOTE TO field TYPE ftp ADDRESS 'elsewhere'"), 0) << message();
    EXPECT_EQ(rows("SELECT address, frequency, log_sent FROM SYS.SYSREMOTEUSER WHERE user_id = 102"),
              Rows{"elsewhere|A|77"});
    ASSERT_EQ(run("REVOKE REMOTE FROM field"), 0) << message();
    ASSERT_EQ(run("DROP REMOTE MESSAGE TYPE ftp"), SQLE_ERROR);  // the consolidated user's
    ASSERT_EQ(run("REVOKE CONSOLIDATE FROM office"), 0) << message();
    ASSERT_EQ(run("DROP REMOTE MESSAGE TYPE ftp"), 0) << message();
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSREMOTEUSER"), Rows{"0"});
}

// Publications with their articles and subscriptions, through the agent's queries and the reader of
// what covers a table.
TEST_F(Replication, PublicationsAndSubscriptions) {
    for (const char* s :
         {"GRANT REMOTE TO field TYPE file ADDRESS 'f'", "GRANT REMOTE TO office TYPE file ADDRESS 'o'",
          "CREATE PUBLICATION DBA.sales (TABLE customer (id, name, region) WHERE credit > 10"
          " SUBSCRIBE BY region, TABLE orders)",
          "CREATE PUBLICATION everything (TABLE orders)", "CREATE SUBSCRIPTION TO sales ('north') FOR field",
          "CREATE SUBSCRIPTION TO DBA.everything FOR office",
          "START SUBSCRIPTION TO sales('north') FOR field"})
        ASSERT_EQ(run(s), 0) << s << ": " << message();
    EXPECT_EQ(rows("SELECT DISTINCT ss.user_id FROM SYS.SYSSUBSCRIPTION ss, SYS.SYSARTICLE sa WHERE"
                   " ss.publication_id = sa.publication_id AND sa.where_expr IS NOT NULL"),
              Rows{"102"});
    EXPECT_EQ(rows("SELECT publication_id, user_id, subscribe_by, created, started FROM SYS.SYSSUBSCRIPTION"
                   " ORDER BY publication_id"),
              (Rows{"1|102|north|0|0", "2|103||0|-"}));
    EXPECT_EQ(rows("SELECT (SELECT user_name FROM SYS.SYSUSERPERM AS u WHERE u.user_id=p.creator) || '.' ||"
                   " p.publication_name FROM SYS.SYSPUBLICATION p WHERE p.publication_id = 2"),
              Rows{"DBA.everything"});
    EXPECT_EQ(
        rows("SELECT min(log_sent) FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub WHERE ru.user_id ="
             " sub.user_id AND sub.started IS NOT NULL"),
        Rows{"0"});

    std::vector<esqlrt::ArticleOf> found;
    std::string error;
    ASSERT_TRUE(esqlrt::articles_covering(&ca_, "ORDERS", &found, &error)) << error;
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].owner + "." + found[0].publication, "DBA.sales");
    EXPECT_TRUE(found[0].columns.empty());
    EXPECT_EQ(found[1].publication, "everything");
    ASSERT_EQ(found[1].subscriptions.size(), 1u);
    EXPECT_EQ(found[1].subscriptions[0].user_name, "office");
    EXPECT_FALSE(found[1].subscriptions[0].started);
    ASSERT_TRUE(esqlrt::articles_covering(&ca_, "customer", &found, &error)) << error;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].columns, (std::vector<std::string>{"id", "name", "region"}));
    EXPECT_EQ(found[0].where, "credit > 10");
    EXPECT_EQ(found[0].subscribe_by, "region");
    ASSERT_EQ(found[0].subscriptions.size(), 1u);
    EXPECT_EQ(found[0].subscriptions[0].value, "north");
    EXPECT_TRUE(found[0].subscriptions[0].started);

    // Changes: a table leaves, the publication is renamed, a subscription stops, one is dropped with
    // its publication.
    for (const char* s :
         {"ALTER PUBLICATION sales DELETE TABLE orders", "ALTER PUBLICATION sales RENAME north_sales",
          "STOP SUBSCRIPTION TO north_sales ('north') FOR field", "DROP PUBLICATION everything"})
        ASSERT_EQ(run(s), 0) << s << ": " << message();
    ASSERT_TRUE(esqlrt::articles_covering(&ca_, "orders", &found, &error)) << error;
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(
        rows("SELECT p.publication_name, s.started FROM SYS.SYSSUBSCRIPTION s JOIN SYS.SYSPUBLICATION p ON"
             " p.publication_id = s.publication_id"),
        Rows{"north_sales|-"});
    ASSERT_EQ(run("ALTER PUBLICATION north_sales ADD TABLE orders (no) WHERE cust > 0"), 0) << message();
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSARTICLECOL"), Rows{"4"});
}

// What the statements refuse, with the code the tools act on; nothing of a refused statement stays.
TEST_F(Replication, RefusedStatements) {
    ASSERT_EQ(run("GRANT REMOTE TO field TYPE file ADDRESS 'f'"), 0) << message();
    ASSERT_EQ(run("CREATE PUBLICATION p (TABLE orders)"), 0) << message();
    struct Case {
        const char* statement;
        int32_t code;
    } cases[] = {
        {"REMOTE SENT nobody 1", SQLE_UNKNOWN_USER},
        {"REMOTE SENT clerk 1", SQLE_ERROR},  // not a remote user
        {"REMOTE USER field 12", SQLE_SYNTAX_ERROR},
        {"REMOTE SENT field 99999999999999999999", SQLE_OVERFLOW_ERROR},
        {"REMOTE SEND field 1", SQLE_SYNTAX_ERROR},
        {"REMOTE SENT field 1 CONFIRMED 2", SQLE_SYNTAX_ERROR},
        {"GRANT REMOTE TO clerk TYPE pigeon ADDRESS 'x'", SQLE_ERROR},
        {"GRANT REMOTE TO clerk TYPE file ADDRESS 'x' SEND EVERY '25:00'", SQLE_CONVERSION_ERROR},
        {"GRANT REMOTE TO clerk TYPE file ADDRESS 'x' SEND SOMETIME '10:00'", SQLE_SYNTAX_ERROR},
        {"GRANT PUBLISH TO clerk TYPE file ADDRESS 'x'", SQLE_SYNTAX_ERROR},
        {"GRANT CONSOLIDATE TO clerk, office TYPE file ADDRESS 'x'", SQLE_ERROR},
        {"REVOKE REMOTE FROM clerk", SQLE_ERROR},
        {"CREATE PUBLICATION p (TABLE customer)", SQLE_ERROR},  // exists
        {"CREATE PUBLICATION q (TABLE nothing)", SQLE_TABLE_NOT_FOUND},
        {"CREATE PUBLICATION q (TABLE customer (id, shoe_size))", SQLE_COLUMN_NOT_FOUND},
        {"CREATE PUBLICATION q (TABLE customer, TABLE customer)", SQLE_ERROR},
        {"ALTER PUBLICATION nope ADD TABLE customer", SQLE_ERROR},
        {"ALTER PUBLICATION p DELETE TABLE customer", SQLE_ERROR},
        {"CREATE SUBSCRIPTION TO p FOR clerk", SQLE_ERROR},
        {"START SUBSCRIPTION TO p FOR field", SQLE_ERROR},  // none yet
        {"CREATE SUBSCRIPTIONS TO p FOR field", SQLE_SYNTAX_ERROR},
        {"SET REMOTE pigeon OPTION speed = 'fast'", SQLE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        EXPECT_EQ(run(c.statement), c.code) << message();
        run("ROLLBACK");
    }
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSPUBLICATION"), Rows{"1"});
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSREMOTEUSER"), Rows{"1"});
    EXPECT_EQ(rows("SELECT log_sent FROM SYS.SYSREMOTEUSER"), Rows{"0"});

    // Only a user with DBA authority changes replication settings.
    connect(&other_, "clerk", "c");
    for (const char* s : {"REMOTE SENT field 1", "GRANT REMOTE TO clerk TYPE file ADDRESS 'x'",
                          "CREATE PUBLICATION mine (TABLE orders)", "SET REMOTE file OPTION dir = 'x'"})
        EXPECT_EQ(run(s, &other_), SQLE_PERMISSION_DENIED) << s;
}

// Link options of the publisher, a group's and a user's, as the agent reads them; an empty value
// removes a setting.
TEST_F(Replication, RemoteOptionsByUserAndGroup) {
    ASSERT_EQ(run("GRANT PUBLISH TO DBA"), 0) << message();
    for (const char* s :
         {"SET REMOTE file OPTION PUBLIC.directory = 'shared'", "SET REMOTE FILE OPTION debug = 'it''s on'",
          "SET REMOTE file OPTION field.directory = 'own'"})
        ASSERT_EQ(run(s), 0) << s << ": " << message();
    const char* kOf =
        "SELECT u.user_name, srot.\"option\", sro.\"setting\" FROM SYS.SYSREMOTEOPTIONTYPE srot, "
        "SYS.SYSREMOTEOPTION"
        " sro, SYS.SYSREMOTETYPE srt, SYS.SYSUSERPERM u WHERE srot.option_id = sro.option_id AND srt.type_id "
        "="
        " srot.type_id AND u.user_id = sro.user_id AND UCASE( srt.type_name ) = 'FILE' ORDER BY 1, 2";
    EXPECT_EQ(rows(kOf), (Rows{"DBA|debug|it's on", "PUBLIC|directory|shared", "field|directory|own"}));
    // The publisher's setting through its group.
    EXPECT_EQ(
        rows(
            "SELECT count(*), min( sro.user_id ) FROM SYS.SYSUSERPERM sup, SYS.SYSREMOTEOPTIONTYPE srot,"
            " SYS.SYSREMOTEOPTION sro, SYS.SYSREMOTETYPE srt, SYS.SYSGROUP ssg, SYS.SYSOPTIONS so WHERE"
            " sro.user_id = ssg.group_id AND ssg.group_member = sup.user_id AND CAST( sup.user_id AS"
            " VARCHAR(128) ) = so.\"setting\" AND UCASE( so.user_name ) = 'PUBLIC' AND UCASE( so.\"option\" )"
            " = 'DB_PUBLISHER' AND srot.option_id = sro.option_id AND srt.type_id = srot.type_id AND UCASE("
            " srt.type_name ) = ucase( 'File' ) AND UCASE( srot.\"option\" ) = ucase( 'DIRECTORY' )"),
        Rows{"1|2"});
    ASSERT_EQ(run("SET REMOTE file OPTION debug = ''"), 0) << message();
    EXPECT_EQ(rows(kOf), (Rows{"PUBLIC|directory|shared", "field|directory|own"}));
    EXPECT_EQ(run(("SET REMOTE file OPTION debug = '" + std::string(256, 'x') + "'").c_str()), SQLE_ERROR);
}

// A database the server only reads gets no catalogue written, and a fresh file gets it once.
// Registering and asking for the others' status is one step under the file's registration lock;
// a registration that asks nothing further (the synchronization client's, exclusive) holds no lock
// after its call, so the agents of the file still register while its connection lasts.
TEST_F(Replication, RegistrationsLockOnlyUntilTheirStatusIsAsked) {
    connect(&other_, "DBA", "sql");
    _sqlca third{};
    connect(&third, "DBA", "sql");
    const std::string client = "CALL dbo.ty_app_register(NULL, 'client', 'uid=DBA;', 2, 'Y', 'N', 'Main')";
    const std::string agent = "CALL dbo.ty_app_register(NULL, 'agent', 'uid=DBA;', 2, 'N', 'Y', 'MAIN')";
    struct Step {
        _sqlca* ca;
        std::string sql;
        int32_t code;
    } steps[] = {
        {&ca_, client, 0},
        {&other_, agent, 0},  // the client's connection goes on; its registration holds no lock
        {&other_, "CALL dbo.ty_app_registration_unlock()", 0},
        {&third, client, 0},
        {&ca_, agent, 0},
        {&ca_, "CALL dbo.ty_app_registration_unlock()", 0},
    };
    for (const Step& step : steps)
        EXPECT_EQ(run(step.sql, step.ca), step.code) << step.sql << ": " << message(step.ca);
    db_fini(&third);
}

TEST_F(Replication, CatalogueMadeOnceAndNeverInAReadOnlyFile) {
    EXPECT_EQ(rows("SELECT type_name FROM SYS.SYSREMOTETYPE ORDER BY type_id"),
              (Rows{"FILE", "FTP", "SMTP", "HTTP"}));
    ASSERT_EQ(run("CREATE REMOTE MESSAGE TYPE pigeon"), 0);
    connect(&other_, "DBA", "sql");
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSREMOTETYPE", &other_), Rows{"5"});
    db_fini(&other_);

    const std::string plain = dir_.file("plain.db");
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(plain, testkit::EsqlDbSpec(), &error)) << error;
    _sqlca ro{};
    ASSERT_NE(db_init(&ro), 0);
    ASSERT_EQ(db_string_connect(&ro, ("UID=DBA;PWD=sql;DBF=" + plain + ";DBS=-r").c_str()), 1)
        << message(&ro);
    dbpp_execute_imm(&ro, "SELECT count(*) FROM SYS.SYSREMOTEUSER", 0);
    EXPECT_EQ(ro.sqlcode, SQLE_TABLE_NOT_FOUND);
    db_fini(&ro);
}

}  // namespace
