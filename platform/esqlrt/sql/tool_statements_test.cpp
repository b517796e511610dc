// The statements the tools send, run in the order they are listed on a database that holds the
// objects they name, with their host values bound as the tools bind them: each gives the rows its
// query means, or at least runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"
#include "tool_statements_test_util.h"
#include "tree.h"

namespace {

using Rows = std::vector<std::string>;

// What a statement gives: its SQLCODE and, for a query, its rows (columns joined by '|', NULL "-").
struct Outcome {
    int32_t code = 0;
    Rows rows;
    std::string message;  // of the first failure
};

// Runs one statement as the tools run theirs: prepared and described; a statement with columns
// through a cursor, any other executed; the host values given in order, each occurrence its own.
Outcome run_bound(_sqlca* ca, const std::string& text, const std::vector<const char*>& values) {
    Outcome out;
    unsigned short number = 0;
    sqlda* output = alloc_sqlda(64);
    sqlda* input = alloc_sqlda(64);
    std::vector<std::vector<char>> bufs;
    std::vector<int16_t> inds(64, 0);
    auto failed = [&] {
        if (ca->sqlcode >= 0) return false;
        if (out.code == 0) {
            out.code = ca->sqlcode;
            out.message = testkit::esql_message(ca);
        }
        return true;
    };
    dbpp_prepare_describe_16(ca, nullptr, &number, text.c_str(), output, nullptr, DB_DESCRIBE_OUTPUT);
    if (!failed()) {
        input->sqld = static_cast<int16_t>(values.size());
        bufs.reserve(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            a_sqlvar& v = input->sqlvar[i];
            const char* value = values[i] ? values[i] : "";
            bufs.emplace_back(value, value + strlen(value) + 1);
            v.sqltype = ESQL_TYPE_STRING | 1;
            v.sqllen = static_cast<int16_t>(bufs.back().size());
            v.sqldata = bufs.back().data();
            inds[i] = values[i] ? 0 : -1;
            v.sqlind = &inds[i];
        }
        sqlda* in = values.empty() ? nullptr : input;
        if (output->sqld == 0) {
            dbpp_execute_into(ca, nullptr, &number, in, nullptr);
            if (ca->sqlcode > 0) out.code = ca->sqlcode;
            failed();
        } else {
            dbpp_declare(ca, "CASES", nullptr, &number, 0);
            dbpp_open(ca, "CASES", in, 0, 0);
            if (!failed()) dbpp_describe(ca, nullptr, &number, output, DB_DESCRIBE_OUTPUT);
            std::vector<std::vector<char>> cols(output->sqld, std::vector<char>(1040));
            std::vector<int16_t> col_inds(output->sqld);
            for (int i = 0; i < output->sqld; ++i) {
                output->sqlvar[i].sqltype = ESQL_TYPE_STRING | 1;
                output->sqlvar[i].sqllen = 1024;
                output->sqlvar[i].sqldata = cols[i].data();
                output->sqlvar[i].sqlind = &col_inds[i];
            }
            for (int guard = 0; !failed() && guard < 1000; ++guard) {
                dbpp_fetch(ca, "CASES", DB_FETCH_RELATIVE, 1, output, 1, 0);
                if (ca->sqlcode == SQLE_NOTFOUND || failed()) break;
                std::string row;
                for (int i = 0; i < output->sqld; ++i)
                    row += (i ? "|" : "") + (col_inds[i] < 0 ? "-" : std::string(cols[i].data()));
                out.rows.push_back(row);
            }
            dbpp_close(ca, "CASES");
        }
        dbpp_dropstmt(ca, nullptr, &number);
    }
    free_sqlda(output);
    free_sqlda(input);
    return out;
}

// A statement of the list, found by a part of its text that no other statement holds.
struct Case {
    const char* part;
    std::vector<const char*> values;  // host values in order of their markers (null: NULL)
    Rows rows;                        // what it gives; for a statement without columns, nothing
    int32_t code = 0;                 // SQLCODE it ends with
    const char* before = nullptr;     // run first: what the tool has done before it
};

// Statements not run here, each with the reason: they need what a database file cannot hold
// (other files, servers, other connections) or the objects of a subsystem not set up here.
struct NotHere {
    const char* part;
    const char* why;
};

const NotHere kNotHere[] = {
    {"BACKUP DATABASE", "backup files"},
    {"CREATE DATABASE '/data", "files outside the test's directory"},
    {"ALTER DATABASE UPGRADE", "restarts the database"},
    {"kx_check_dir", "the unload's directory"},
    {"ty_unload_build_definitions", "the unload's directory"},
    {"kx_unload_dump_verify_tables", "the reload's directory"},
    {"kx_verify_reload_load_verify_tables", "the reload's directory"},
    {"f_unload_create_database", "the reload's directory"},
    {"unloadold.sql", "the script for catalogues older than the server's"},
    {"ty_server_option('ConnsDisabled'", "shuts out other connections"},
    // Catalogue tables, procedures and statements of what the server does not hold yet: dbspaces
    // and their files, the history of the file, the message agent's own procedures.
    {"SYS.SYSFILE", "dbspaces"},
    {"SYS.SYSHISTORY", "the file's history"},
    {"ty_conn_info", "other connections"},
    // The translator's form of a recorded call without a site, which the server has no procedure for.
    {"call ty_sync( 3,", "a recorded call without a site"},
    // The catalogue keeps a procedure's creator by name.
    {"sp.creator = su.user_id", "procedures' creators"},
    {"p.creator)", "procedures' creators"},
};

bool ordered(std::string text) {
    for (char& ch : text)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return text.find("ORDER BY") != std::string::npos;
}

// The host values a statement takes: one for each marker.
size_t host_markers(const std::string& text) {
    auto tree = esqlrt::sql::parse(text);
    size_t n = 0;
    std::vector<const esqlrt::sql::Node*> todo;
    if (tree->root) todo.push_back(tree->root);
    while (!todo.empty()) {
        const esqlrt::sql::Node* node = todo.back();
        todo.pop_back();
        if (!node) continue;
        n += node->kind == esqlrt::sql::Kind::HostValue;
        todo.insert(todo.end(), node->kids.begin(), node->kids.end());
    }
    return n;
}

class ToolStatements : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("tools.db");
        testkit::EsqlDbSpec spec;
        spec.users = {{"DBA", "sql"}, {"clerk", "pw"}};
        // A database has a PUBLIC setting of every option the tools set.
        for (const char* option : {"non_keywords", "escape_character", "Progress_Messages", "AUTOCOMMIT_DDL",
                                   "delayed_commits", "wait_for_commit", "chained", "delayed_commit_timeout",
                                   "tsql_hex_constant", "sql_flagger_error_level", "vz_remote_id", "Blocking",
                                   "Blocking_timeout", "blocking_others_timeout"})
            spec.public_options.emplace_back(option, "");
        spec.public_options.emplace_back("truncate_timestamp_values", "Off");
        spec.public_options.emplace_back("default_timestamp_increment", "1");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec, &error)) << error;
        ASSERT_TRUE(testkit::esql_db_exec(
            path_,
            "CREATE TABLE SYSAUDITING (audit_id INTEGER PRIMARY KEY, audit_time TIMESTAMP NOT NULL,"
            " user_name VARCHAR(128) NOT NULL, audit_text LONG VARCHAR NOT NULL);",
            &error))
            << error;
        ASSERT_NE(db_init(&ca_), 0);
        ASSERT_EQ(db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + path_).c_str()), 1)
            << testkit::esql_message(&ca_);
        // The objects the statements name, made by the server itself so that its catalogue has them.
        for (const char* sql : {
                 "CREATE TABLE DBA.regions (region VARCHAR(10) NOT NULL PRIMARY KEY)",
                 "CREATE TABLE DBA.sales (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20), qty INTEGER,"
                 " region VARCHAR(10) REFERENCES DBA.regions)",
                 "CREATE UNIQUE INDEX sales_pk ON DBA.sales (id)",
                 "CREATE TABLE clerk.sales (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20))",
                 "CREATE TABLE DBA.areas (area VARCHAR(10) NOT NULL PRIMARY KEY)",
                 "CREATE TABLE DBA.\"order lines\" (order_id INTEGER NOT NULL, line_no INTEGER NOT NULL,"
                 " product_code VARCHAR(10), description VARCHAR(40), quantity INTEGER,"
                 " unit_price NUMERIC(10,2), discount NUMERIC(5,2), PRIMARY KEY (order_id, line_no))",
                 "CREATE TABLE DBA.notes (note VARCHAR(20), author VARCHAR(20))",
                 "CREATE TABLE DBA.docs (id INTEGER NOT NULL PRIMARY KEY, body LONG VARCHAR)",
                 "INSERT INTO DBA.regions VALUES ('east'), ('west'), ('north')",
                 "INSERT INTO DBA.sales VALUES (2, 'b', 5, 'west'), (3, 'c', 7, 'east'), (4, 'd', 1, "
                 "'north')",
                 "INSERT INTO clerk.sales VALUES (9, 'clerk''s')",
                 "INSERT INTO DBA.areas VALUES ('east')",
                 "INSERT INTO DBA.notes VALUES ('x', NULL), ('x', NULL), ('z', 'ann')",
                 "INSERT INTO excludeobject VALUES ('notes', 'u')",
                 "CREATE PROCEDURE DBA.set_price(IN p_id INTEGER, IN p_price NUMERIC(10,2)) BEGIN"
                 " UPDATE DBA.sales SET qty = p_price * 10 WHERE id = p_id; END",
                 "CREATE PROCEDURE DBA.repl_error(IN message VARCHAR(255)) BEGIN"
                 " INSERT INTO DBA.notes VALUES (message, 'agent'); END",
                 "CREATE PROCEDURE DBA.sales_upload_insert() BEGIN END",
                 // What the synchronization client reads: publications of each synchronization type,
                 // a synchronization user with two subscriptions, a profile, a certificate.
                 "CREATE PUBLICATION DBA.pub_sales (TABLE DBA.sales (id, name, region), TABLE DBA.regions)",
                 "CREATE PUBLICATION DBA.pub_down FOR DOWNLOAD ONLY (TABLE DBA.areas)",
                 "CREATE PUBLICATION DBA.pub_script WITH SCRIPTED UPLOAD (TABLE DBA.docs USING (PROCEDURE"
                 " DBA.sales_upload_insert FOR UPLOAD INSERT))",
                 "CREATE SYNCHRONIZATION USER site1 TYPE tcpip ADDRESS 'host=h1'",
                 "CREATE SYNCHRONIZATION SUBSCRIPTION sub1 TO DBA.pub_sales FOR site1 OPTION sv='v1'",
                 "CREATE SYNCHRONIZATION SUBSCRIPTION sub2 TO DBA.pub_down FOR site1 OPTION k='x'",
                 "CREATE SYNCHRONIZATION PROFILE prof1 'u=site1;v=1'",
                 "CREATE CERTIFICATE cert1 FROM 'PEM bytes'",
                 "COMMIT",
             })
            testkit::esql_exec(&ca_, sql);
    }
    // A table's id in the catalogue.
    std::string id_of(const char* owner, const char* table) {
        return testkit::esql_text(&ca_,
                                  (std::string("SELECT t.table_id FROM SYS.SYSTAB t JOIN SYS.SYSUSER u ON"
                                               " u.user_id = t.creator WHERE u.user_name = '") +
                                   owner + "' AND t.table_name = '" + table + "'")
                                      .c_str());
    }
    // A publication's id, and a synchronization subscription's.
    std::string publication(const char* name) {
        return testkit::esql_text(
            &ca_, (std::string("SELECT publication_id FROM SYS.SYSPUBLICATION WHERE publication_name = '") +
                   name + "'")
                      .c_str());
    }
    std::string sync_id(const char* name) {
        return testkit::esql_text(
            &ca_, (std::string("SELECT sync_id FROM SYS.SYSSYNC WHERE subscription_name = '") + name + "'")
                      .c_str());
    }
    void TearDown() override { db_fini(&ca_); }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    std::string path_;
    _sqlca ca_{};
};

TEST_F(ToolStatements, EachGivesWhatItMeans) {
    const std::string clerk_sales = id_of("clerk", "sales");
    const std::string sales = id_of("DBA", "sales"), regions = id_of("DBA", "regions");
    // The foreign key of sales, by the name of its index.
    const std::string role = testkit::esql_text(
        &ca_, ("SELECT index_name FROM SYS.SYSIDX WHERE index_category = 2 AND table_id = " + sales).c_str());
    const std::string delete_orphans =
        "delete from \"DBA\".\"sales\" from \"DBA\".\"sales\" ft where not exists ( select 1 from "
        "\"DBA\".\"regions\" pt where  ( ft.\"region\" = pt.\"region\" )  )  and  (  ft.\"region\" is not "
        "null  ) ";
    const std::string doomed = dir_.file("doomed.log");
    FILE* f = fopen(doomed.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const std::string hook_dict =
        "create table #hook_dict( name varchar(128) not null unique, value varchar(10240) not null )";
    const std::string pub_sales = publication("pub_sales"), pub_down = publication("pub_down");
    const std::string sub1 = sync_id("sub1"), sub2 = sync_id("sub2");
    const std::string user_row = testkit::esql_text(
        &ca_, "SELECT sync_id FROM SYS.SYSSYNC WHERE publication_id IS NULL AND site_name = 'site1'");
    // A statement sees what those listed before it did: the cases follow the rows along.
    const Case cases[] = {
        // Connection layer, validation, unload and agent reading the catalogue and properties.
        {"SET @kx_extract_where_clause = :value", {"1 = 1"}, {}, SQLE_VARIABLE_NOT_FOUND},
        {"SELECT user_name from SYS.SYSUSERPERM\n", {}, {"DBA", "PUBLIC", "SYS", "clerk", "dbo"}},
        {"SELECT db_property( 'Charset' )", {}, {"UTF-8"}},
        {"SELECT connection_property( :property )", {"Userid"}, {"DBA"}},
        {"SELECT cast( left( property('ProductVersion'), locate(", {}, {"17"}},
        {"SELECT if upper(db_property(:prop))", {"CaseSensitive"}, {"0"}},
        {"CALL ty_audit_string( :audit_str )", {"backed up"}, {}},
        {"CALL ty_audit_string( :string )", {"scanned"}, {}},
        // Once: opening the cursor does not run the query twice.
        {"select sp_delete_file( ? )", {doomed.c_str()}, {"1"}},
        {"CALL dbo.ty_app_register( ?, ?, ?, ?, 'N', 'Y', 'MAIN' )", {"0", "agent", "info", "17"}, {}},
        {"CALL dbo.ty_app_register( NULL, ?, ?, ?, 'Y', 'N', 'Main' )", {"client", "info", "17"}, {}},
        {"SELECT COUNT(*)\n FROM SYS.SYSCATALOG\n WHERE tname = 'SYSCOLLATIONMAPPINGS'", {}, {"1"}},
        {"SELECT 1 FROM SYS.SYSUSERPERMS WHERE user_name=CURRENT USER and dbaauth='Y'", {}, {"1"}},
        {"SELECT user_id FROM SYS.SYSUSERPERM WHERE user_name = 'DBA'", {}, {"1"}},
        {"SELECT count(*) FROM SYS.SYSREMOTEUSER NATURAL JOIN SYS.SYSUSERPERM", {"DBA"}, {"0"}},
        {"SELECT t.table_name, u.user_name\n FROM SYS.SYSTAB t KEY JOIN SYS.SYSUSER u",
         {clerk_sales.c_str()},
         {"sales|clerk"}},
        // The sync client's work table, as the client makes and fills it.
        {"delete from #hook_dict", {}, {}, SQLE_NOTFOUND, hook_dict.c_str()},
        {"INSERT INTO #hook_dict VALUES( :?, :? )", {"k", "v"}, {}},
        {"sync client: creates #hook_dict", {}, {}, 0, "drop table #hook_dict"},
        {"sync client: reads #hook_dict", {}, {}, 0, hook_dict.c_str()},
        {"INSERT INTO #hook_dict VALUES( :HDP_name, CURRENT TIMESTAMP )", {"started"}, {}},
        {"INSERT INTO #hook_dict VALUES( :HDP_rawrow, :HDP_buf )", {"raw", "r"}, {}},
        {"INSERT INTO #hook_dict VALUES( :HDP_timestamprow, :HDP_buf )",
         {"raw", "t"},
         {},
         SQLE_INDEX_NOT_UNIQUE},
        // Every table but the excluded and the catalogue's, with the table its foreign key names.
        {"SELECT t.table_id, fk.primary_table_id",
         {},
         {id_of("DBA", "regions") + "|-", id_of("DBA", "sales") + "|" + id_of("DBA", "regions"),
          clerk_sales + "|-", id_of("DBA", "areas") + "|-", id_of("DBA", "order lines") + "|-",
          id_of("DBA", "docs") + "|-"}},
        // Each marker its own host value, though two have one name.
        {"SELECT count( * )\n FROM sp_displayroles( :au_new_uid", {"clerk", "DBA", "DBA", "clerk"}, {"0"}},
        {"SELECT count( * )\n FROM sp_displayroles( :au_new_uid", {"clerk", "clerk", "DBA", "DBA"}, {"1"}},
        {"SELECT count( * )\n FROM sp_displayroles( :au_new_uid", {"DBA", "x", "x", "DBA"}, {"1"}},
        {"SET V__2 = V__2 || :?", {"piece"}, {}},
        // Rows the translator and the agent apply.
        {"INSERT INTO DBA.sales (id,name,qty)\nVALUES (1,'a',3)", {}, {}},
        {"DELETE FROM DBA.sales\n WHERE id=1", {}, {}},
        {"DELETE FIRST FROM DBA.notes", {}, {}},
        {"UPDATE DBA.sales\n   SET name='b',", {}, {}, SQLE_NOTFOUND},
        {"UPDATE FIRST DBA.notes", {}, {}, 0, "INSERT INTO DBA.sales VALUES (1, 'a', 3, 'east')"},
        {"CALL DBA.set_price( p_id=1,p_price=9.50 )", {}, {}},
        {"CALL set_price( p_id=2,p_price=NULL )", {}, {}},
        {"SET @byte_code = 0xcafebabe00000034", {}, {}, 0, "CREATE VARIABLE @byte_code LONG BINARY"},
        // East's rows go; what stays is read back.
        {"DELETE FROM DBA.sales WHERE region <> 'x' AND ( 'east' = region )", {}, {}},
        {"SELECT id, name, region FROM DBA.sales\n", {}, {"2|b|west", "4|d|north"}},
        // areas has no column region: the subquery's region is the row's own.
        {"SELECT id, name, region FROM DBA.sales WHERE  ( 'east' IN", {}, {}},
        {"select t.count from SYS.SYSTABLE t join SYS.SYSUSER u on t.creator=u.user_id where "
         "u.user_name='DBA'",
         {},
         {"2"}},
        {"select t.count from SYS.SYSTABLE t join  SYS.SYSUSERPERM u", {}, {}},
        {"unload data: table rows in key order", {}, {"2|b", "4|d"}},
        {"SELECT \"id\", \"region\" FROM \"DBA\".\"sales\" WHERE ((region <> 'x')",
         {},
         {"2|west", "4|north"}},
        {"CALL DBA.repl_error ( ? )", {"it failed"}, {}},
        {"set __V_DBSYNC_0000002a_0 = ''", {}, {}, 0, "create variable __V_DBSYNC_0000002a_0 long binary"},
        {"set __V_DBSYNC_0000002a_0 = __V_DBSYNC_0000002a_0 || ?", {"abc"}, {}},
        {"create variable __V_DBSYNC_0000002a_0 long binary",
         {},
         {},
         0,
         "drop variable __V_DBSYNC_0000002a_0"},
        // A download: a row updated in place keeps the columns it does not name.
        {"insert into \"DBA\".\"sales\" (\"id\", \"name\", \"qty\") on existing update",
         {"4", "dd", "9"},
         {}},
        {"delete \"DBA\".\"sales\" where \"id\" = ? and \"region\" = ?", {"4", "north"}, {}},
        {"delete \"DBA\".\"sales\"\n", {}, {}},
        {"SELECT user_name()", {}, {"DBA"}},
        // Major, minor and the fix level, which a version without "/ESD " lacks.
        {"substr( @@version", {}, {"17|1|0"}},
        {"SELECT DATEFORMAT( :uldtTime", {"2024-03-05 14:07:09.25"}, {"2024-03-05 14:07:09.250000"}},
        // The delete of the rows whose foreign key finds no row, built into a variable.
        {"sync client: builds a statement",
         {sales.c_str(), regions.c_str(), role.c_str(), sales.c_str()},
         {}},
        {"SELECT BYTE_LENGTH( delStmt )", {}, {std::to_string(delete_orphans.size())}},
        {"SELECT delStmt", {}, {delete_orphans}},
        // The foreign key holds: no row of sales lacks its region.
        {"begin execute immediate delStmt end", {}, {}},
        // The database's files: the file itself and its message file beside it.
        {"SELECT file_name, file_id from SYS.SYSKXFILE", {}, {path_ + "|0"}},
        {"SELECT file_name from SYS.SYSKXFILE WHERE segment_type = 'Msg'", {}, {dir_.file("tools.kxmsg")}},
        // The publisher, while there is one.
        {"SELECT CURRENT PUBLISHER FROM DUMMY", {}, {"-"}},
        {"SELECT CURRENT PUBLISHER FROM DUMMY", {}, {"clerk"}, 0, "GRANT PUBLISH TO clerk"},
        {"SELECT CURRENT PUBLISHER FROM DUMMY", {}, {"-"}, 0, "REVOKE PUBLISH FROM clerk"},
        // The synchronization client: profiles and certificates by name, the timestamps' precision.
        {"FROM SYS.SYSSYNCPROFILE", {"PROF1"}, {"u=site1;v=1"}},
        {"FROM SYS.SYSSYNCPROFILE", {"nope"}, {}},
        {"FROM SYS.SYSCERTIFICATE", {"cert1"}, {"PEM bytes"}},
        {"connection_property( 'truncate_timestamp_values' )", {}, {"Off|1"}},
        // A subscription's state, each setting in its column (checked by the reads below).
        {":uoProgress", {pub_sales.c_str(), "SITE1", "1234"}, {}},
        {":uoProgress", {pub_sales.c_str(), "nobody", "1"}, {}, SQLE_ERROR},
        {":uoProgress", {pub_sales.c_str(), "site1", "-5"}, {}, SQLE_CONVERSION_ERROR},
        {":ulsProgress", {pub_sales.c_str(), "site1", "1200"}, {}},
        // As the translator replays it: site1 has no subscription to the scripted publication.
        {"call ty_sync_sub( 3, 'site1', 'SET PROGRESS', '1234' )", {}, {}, SQLE_ERROR},
        {"'SET LASTDOWNLOADTIME'", {pub_sales.c_str(), "site1", "2024-03-05 14:07:09.250000"}, {}},
        {"'SET LASTUPLOADTIME'", {pub_sales.c_str(), "site1", "2024-03-06 10:00:00.000000"}, {}},
        {"'SET GENERATION_NUMBER'", {pub_sales.c_str(), "site1", "7"}, {}},
        {"'SET EXTENDED_STATE'", {"site1", "rd=1"}, {}},
        {"'SET SERVER_PROTOCOL'", {"site1", "5"}, {}},
        // The lowest progress of the log-scanned subscriptions: pub_down's is download only.
        {"AND p.sync_type = 0", {}, {"1234"}},
        {"WHERE sync_id = :GSV_syncId", {sub1.c_str()}, {"v1"}},
        {"WHERE sync_id = :GSV_syncId", {sub2.c_str()}, {"-"}},
        {"SELECT sync_id, script_version FROM SYS.SYSSYNC WHERE sync_id in ( 1,2,7 )",
         {},
         {user_row + "|-", sub1 + "|v1"}},
        // Progress values of timestamps, both ways.
        {"ty_convert_timestamp_to_vz_progress( :TP_time )", {"2024-03-05 14:07:09.25"}, {"3918636429250000"}},
        {"ty_convert_vz_progress_to_timestamp( :HDP_progress )",
         {"3918636429250000"},
         {"2024-03-05 14:07:09.250000"}},
        // The schema lock, and a change of the synchronized schema under way.
        {"LOCK FEATURE 'synchronization schema' ON", {}, {}},
        {"DB_PROPERTY( 'SynchronizationSchemaChangeActive' )", {}, {"0"}},
        {"DB_PROPERTY( 'SynchronizationSchemaChangeActive' )",
         {},
         {"1"},
         0,
         "START SYNCHRONIZATION SCHEMA CHANGE"},
        {"DB_PROPERTY( 'SynchronizationSchemaChangeActive' )",
         {},
         {"0"},
         0,
         "STOP SYNCHRONIZATION SCHEMA CHANGE"},
        {"LOCK FEATURE 'synchronization schema' OFF", {}, {}},
        // Commit recording needs the database's log, which this one lacks.
        {"call ty_start_recording_commits( log_offset )", {}, {}, SQLE_ERROR},
        {"select log_offset from SYS.DUMMY", {}, {"-"}},
        // What the metadata loader sizes and reads: the user's row, then its subscriptions.
        {"SUM( 6 + BYTE_LENGTH( STRING(", {}, {"3|5|5|7|5|4|4|9|82"}},
        {"s.server_protocol,\n p.publication_name, p.sync_type",
         {},
         {user_row + "|-|-|site1|-|host=h1|tcpip|1900-01-01 00:00:00|-|-|-|0|rd=1|-|5|-|-",
          sub1 + "|" + pub_sales +
              "|1234|site1|sv=v1|-|-|2024-03-05 14:07:09.250000|2024-03-06 "
              "10:00:00.000000|0|1200|7|-|sub1|-|pub_sales|0",
          sub2 + "|" + pub_down + "|0|site1|k=x|-|-|1900-01-01 00:00:00|-|0|0|0|-|sub2|-|pub_down|2"}},
        // Two publications, three articles; five columns, three of sales named by its article.
        {"SELECT count(*), count( distinct table_id )", {}, {"3|3"}},
        {"sum( byte_length( column_name ) + 1 )", {}, {"5|27"}},
        {"SELECT count(*)\n FROM SYS.SYSSYNCSCRIPT", {}, {"1"}},
        {"u.user_name, pr.proc_name",
         {},
         {publication("pub_script") + "|" + id_of("DBA", "docs") + "|0|DBA|sales_upload_insert"}},
        {"ty_conn_set_status", {"16777219"}, {}},
        // No connection has that number.
        {"sync client: drops a connection", {}, {}, -108},
        {"statement helpers: drops a connection", {}, {}, -108},
        // The server mode's event tables, which the database owner makes for dbo.
        {"INSERT INTO dbo.synchronize_results",
         {"7", "3"},
         {},
         0,
         "CREATE TABLE dbo.synchronize_results (id INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY,"
         " conn_id INTEGER, result_type INTEGER)"},
        {"SELECT @@identity", {}, {"1"}},
        {"INSERT INTO dbo.synchronize_parameters",
         {"1", "2", "done"},
         {},
         0,
         "CREATE TABLE dbo.synchronize_parameters (row_id INTEGER NOT NULL, parm_id INTEGER NOT NULL,"
         " parm_message LONG VARCHAR, PRIMARY KEY (row_id, parm_id))"},
        // A foreign key checked at commit: the row that breaks it is found by its table and role.
        {"call ty_check_commit( tzap, kzap )", {}, {}, 0, "SET TEMPORARY OPTION wait_for_commit = 'On'"},
        {"call ty_check_commit( tzap, kzap )",
         {},
         {},
         0,
         "INSERT INTO DBA.sales VALUES (8, 'h', 1, 'nowhere')"},
        {"select tzap, kzap from SYS.DUMMY", {}, {"sales|" + role}},
        // Held across commits; ended with the connection.
        {"LOCK TABLE \"DBA\".\"sales\" WITH HOLD IN SHARE MODE", {}, {}},
        {"LOCK TABLE \"DBA\".\"it\"\"s\" WITH HOLD IN EXCLUSIVE MODE",
         {},
         {},
         0,
         "CREATE TABLE DBA.\"it\"\"s\" (k INTEGER PRIMARY KEY)"},
    };
    std::vector<esqlrt_test::ToolStatement> statements = esqlrt_test::tool_statements();
    ASSERT_FALSE(statements.empty());
    auto holds = [](const esqlrt_test::ToolStatement& s, const char* part) {
        return s.text.find(part) != std::string::npos || s.sender == part;
    };
    // Each part names one statement.
    for (const Case& c : cases) {
        int found = 0;
        for (const auto& s : statements) found += holds(s, c.part);
        EXPECT_EQ(found, 1) << c.part;
    }
    int ran = 0;
    for (const auto& s : statements) {
        // A statement read elsewhere runs here when a case names it.
        bool named = false;
        for (const Case& c : cases) named = named || holds(s, c.part);
        if (esqlrt_test::read_elsewhere(s.text) && !named) continue;
        bool skip = false;
        for (const NotHere& n : kNotHere) skip = skip || holds(s, n.part);
        if (skip) continue;
        ++ran;
        // The hand-written cases of the statement; one without runs with NULL for each host value
        // and must not fail.
        bool checked = false;
        for (const Case& c : cases) {
            if (!holds(s, c.part)) continue;
            checked = true;
            if (c.before) testkit::esql_exec(&ca_, c.before);
            Outcome got = run_bound(&ca_, s.text, c.values);
            EXPECT_EQ(got.code, c.code) << s.text << got.message;
            // Rows come in the order a query asks for, else in any.
            if (!ordered(s.text)) std::sort(got.rows.begin(), got.rows.end());
            EXPECT_EQ(got.rows, c.rows) << s.text;
        }
        if (checked) continue;
        Outcome got = run_bound(&ca_, s.text, std::vector<const char*>(host_markers(s.text), nullptr));
        EXPECT_GE(got.code, 0) << s.sender << "\n" << s.text << got.message;
    }
    EXPECT_GT(ran, 250);
}

}  // namespace
