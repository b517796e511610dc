// The in-process server's procedures, texts of several statements, the connection's own "#"
// tables and the dialect's string literals, through the runtime's entry points on a real file.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/support/sql_text.h"
#include "esqlrt.h"
#include "esqlrt_control.h"
#include "testkit/descriptors.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

class Procedures : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("proc.db");
        spec_.users.push_back({"other", "pw"});
        bool blocking = false;
        for (const auto& o : spec_.public_options) blocking = blocking || o.first == "Blocking";
        if (!blocking) spec_.public_options.emplace_back("Blocking", "On");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec_, &error)) << error;
        ASSERT_TRUE(
            testkit::esql_db_exec(path_, "CREATE TABLE log (k VARCHAR(128), v LONG VARCHAR);", &error))
            << error;
        ASSERT_NE(db_init(&ca_), 0);
        connect(&ca_);
    }
    void TearDown() override { db_fini(&ca_); }

    void connect(_sqlca* ca) {
        std::string text = "UID=DBA;PWD=sql;DBF=" + path_;
        ASSERT_EQ(db_string_connect(ca, text.c_str()), 1) << message(ca);
    }
    static std::string message(const _sqlca* ca) {
        char buf[256];
        return sqlerror_message(ca, buf, sizeof buf);
    }
    // SQLCODE of the text run once.
    int32_t run(const std::string& sql, _sqlca* ca = nullptr) {
        ca = ca ? ca : &ca_;
        dbpp_execute_imm(ca, sql.c_str(), 0);
        return ca->sqlcode;
    }
    void exec(const std::string& sql) { ASSERT_EQ(run(sql), 0) << sql << ": " << message(&ca_); }
    // The audit trail's table, as the server's catalogue has it.
    void add_audit_trail() {
        std::string error;
        ASSERT_TRUE(testkit::esql_db_exec(
            path_,
            "CREATE TABLE SYSAUDITING (audit_id INTEGER PRIMARY KEY, audit_time TIMESTAMP"
            " NOT NULL, user_name VARCHAR(128) NOT NULL, audit_text LONG VARCHAR NOT NULL);",
            &error))
            << error;
    }
    // The first column of every row, as text ("NULL" for null).
    std::vector<std::string> column(const std::string& sql, _sqlca* ca = nullptr) {
        ca = ca ? ca : &ca_;
        std::vector<std::string> out;
        unsigned short n = 0;
        dbpp_prepare_describe_16(ca, "cursor", &n, sql.c_str(), nullptr, nullptr, DB_DESCRIBE_OUTPUT);
        EXPECT_EQ(ca->sqlcode, 0) << sql << ": " << message(ca);
        dbpp_declare(ca, "C", "cursor", &n, 0);
        dbpp_open(ca, "C", nullptr, 0, 0);
        EXPECT_EQ(ca->sqlcode, 0) << sql << ": " << message(ca);
        std::vector<char> buf(2 + 32767);
        int16_t ind = 0;
        sqlda* d = alloc_sqlda(1);
        d->sqld = 1;
        d->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR | 1;
        d->sqlvar[0].sqllen = 32767;
        d->sqlvar[0].sqldata = buf.data();
        d->sqlvar[0].sqlind = &ind;
        for (;;) {
            dbpp_fetch(ca, "C", DB_FETCH_RELATIVE, 1, d, 0, 0);
            if (ca->sqlcode != 0) break;
            uint16_t len;
            memcpy(&len, buf.data(), 2);
            out.push_back(ind < 0 ? "NULL" : std::string(buf.data() + 2, len));
        }
        EXPECT_EQ(ca->sqlcode, SQLE_NOTFOUND) << sql << ": " << message(ca);
        dbpp_close(ca, "C");
        dbpp_dropstmt(ca, "cursor", &n);
        free_sqlda(d);
        return out;
    }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    testkit::EsqlDbSpec spec_;
    std::string path_;
    _sqlca ca_{};
};

TEST_F(Procedures, QuotedLiteralsComeBackByteForByte) {
    std::string binaryish;
    for (int c = 1; c < 256; ++c) binaryish.push_back(static_cast<char>(c));
    const std::vector<std::string> values = {
        "it's",
        "back\\slash",
        "\\'",
        "line\nbreak\r\ttab",
        "'); DROP TABLE log; --",
        "\\\\x41",
        "ends with \\",
        "\"double\"",
        "",
        binaryish,
        "c:\\temp\\n",
        "''\\''\\\\''",
    };
    for (const std::string& v : values) {
        std::string literal = SqlQuotedLiteral(v.c_str());
        exec("INSERT INTO log VALUES ('lit', " + literal + ")");
        EXPECT_EQ(column("SELECT " + literal), std::vector<std::string>{v}) << literal;
        EXPECT_EQ(column("SELECT v FROM log"), std::vector<std::string>{v}) << literal;
        exec("DELETE FROM log");
    }
    // The dialect's own forms read as it has them; any other backslash stays.
    EXPECT_EQ(column("SELECT 'a\\'b\\nc\\x41\\x4a\\q\\''"), std::vector<std::string>{"a'b\ncAJ\\q'"});
    // A NUL byte reaches the engine as bytes, not as the end of the text.
    EXPECT_EQ(column("SELECT hex('a\\x00b')"), std::vector<std::string>{"610062"});
}

TEST_F(Procedures, DefinedCalledAndDropped) {
    // A bare parameter name is the parameter; a qualified one is the column.
    exec(
        "CREATE PROCEDURE DBA.note(IN k VARCHAR(128), val LONG VARCHAR) BEGIN\n"
        "  INSERT INTO log VALUES (k, val || '!');\n"
        "  UPDATE log SET v = upper(v) WHERE log.k = k AND k = 'up';\n"
        "END");
    EXPECT_EQ(column("SELECT proc_name FROM SYS.SYSPROCEDURE WHERE creator = 1"),
              std::vector<std::string>{"note"});
    // The server's own procedures stand beside the user's, their definitions readable.
    EXPECT_EQ(column("SELECT proc_name FROM SYS.SYSPROCEDURE WHERE creator = 3 ORDER BY 1"),
              (std::vector<std::string>{"kx_check_dir",
                                        "kx_has_role",
                                        "kx_reload_rename_kx_sys_msg_dbspace",
                                        "kx_unload_check_schema_reload_possible",
                                        "kx_unload_dump_verify_tables",
                                        "kx_verify_reload_do_verification",
                                        "kx_verify_reload_initialize",
                                        "kx_verify_reload_load_verify_tables",
                                        "qn_connect",
                                        "qn_deletemsg",
                                        "qn_disconnect",
                                        "qn_getlasterr",
                                        "qn_readmsg",
                                        "qn_readmsglist",
                                        "qn_writemsg",
                                        "read_server_file",
                                        "sp_delete_file",
                                        "sp_displayroles",
                                        "sp_kxmpxversioninfo",
                                        "sp_list_directory",
                                        "sp_objectpermission",
                                        "sp_reload_login",
                                        "ty_app_get_status",
                                        "ty_app_register",
                                        "ty_app_registration_unlock",
                                        "ty_audit_string",
                                        "ty_check_commit",
                                        "ty_conn_set_status",
                                        "ty_convert_timestamp_to_vz_progress",
                                        "ty_convert_vz_progress_to_timestamp",
                                        "ty_exec_script",
                                        "ty_locks",
                                        "ty_server_option",
                                        "ty_start_recording_commits",
                                        "ty_stop_recording_commits",
                                        "ty_sync_sub",
                                        "ty_table_page_usage",
                                        "ty_unload_build_definitions",
                                        "ty_unload_initialize"}));
    // (read by the server, which keeps its own names to itself)
    for (const std::string& defn : column("SELECT proc_defn FROM SYS.SYSPROCEDURE WHERE creator = 3"))
        EXPECT_EQ(run(defn), SQLE_ERROR) << defn << ": " << message(&ca_);
    exec("CALL note('a', 'x''y')");
    exec("execute \"DBA\".note 'up', 'z'");
    // A value is bound, never pasted: quotes and statement ends arrive as they are.
    exec("call dba.NOTE('b', '''); DELETE FROM log; --')");
    EXPECT_EQ(column("SELECT k || '=' || v FROM log ORDER BY rowid"),
              (std::vector<std::string>{"a=x'y!", "up=Z!", "b='); DELETE FROM log; --!"}));
    EXPECT_EQ(run("CREATE PROCEDURE note() BEGIN DELETE FROM log; END"), SQLE_ERROR);
    exec("CREATE OR REPLACE PROCEDURE note() BEGIN DELETE FROM log; END;");
    exec("CALL note()");
    EXPECT_TRUE(column("SELECT k FROM log").empty());
    exec("DROP PROCEDURE note");
    EXPECT_EQ(run("CALL note()"), SQLE_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(run("DROP PROCEDURE note"), SQLE_PROCEDURE_NOT_FOUND);
    exec("DROP PROCEDURE IF EXISTS note");
}

// A user without DBA authority calls another's procedure only with EXECUTE granted to it (or to
// PUBLIC); the body then runs with its owner's rights. Its own procedures need no grant.
TEST_F(Procedures, CallersNeedExecuteOnAnothersProcedure) {
    exec("CREATE PROCEDURE DBA.note(IN k VARCHAR(128)) BEGIN INSERT INTO log VALUES (k, 'x'); END");
    exec("CREATE PROCEDURE other.mine() BEGIN END");
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    ASSERT_EQ(db_string_connect(&other, ("UID=other;PWD=pw;DBF=" + path_).c_str()), 1) << message(&other);
    struct Step {
        const char* sql;
        bool as_dba;
        int32_t code;
    } steps[] = {
        {"CALL DBA.note('refused')", false, SQLE_PERMISSION_DENIED},
        {"BEGIN CALL DBA.note('refused'); END", false, SQLE_PERMISSION_DENIED},
        {"CALL note('none of its own')", false, SQLE_PROCEDURE_NOT_FOUND},
        {"CALL mine()", false, 0},
        {"GRANT EXECUTE ON DBA.note TO other", false, SQLE_PERMISSION_DENIED},
        {"GRANT EXECUTE ON DBA.nothing TO other", true, SQLE_PROCEDURE_NOT_FOUND},
        {"GRANT EXECUTE ON DBA.note TO nobody", true, SQLE_UNKNOWN_USER},
        {"GRANT EXECUTE ON DBA.note TO other", true, 0},
        {"CALL DBA.note('granted')", false, 0},
        {"REVOKE EXECUTE ON note FROM other", true, 0},
        {"CALL DBA.note('revoked')", false, SQLE_PERMISSION_DENIED},
        {"GRANT EXECUTE ON note TO PUBLIC", true, 0},
        {"CALL DBA.note('public')", false, 0},
    };
    for (const Step& st : steps) {
        _sqlca* ca = st.as_dba ? &ca_ : &other;
        EXPECT_EQ(run(st.sql, ca), st.code) << st.sql << ": " << message(ca);
        dbpp_commit(ca, 0);
    }
    db_fini(&other);
    // The inserts ran with the owner's rights, though the caller holds none on the table.
    EXPECT_EQ(column("SELECT k FROM log ORDER BY rowid"), (std::vector<std::string>{"granted", "public"}));
}

// A procedure's body runs with its owner's rights: the names it holds are the owner's, and what it
// runs and calls is checked against the owner, whoever calls it.
TEST_F(Procedures, BodiesRunWithTheirOwnersRights) {
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    ASSERT_EQ(db_string_connect(&other, ("UID=other;PWD=pw;DBF=" + path_).c_str()), 1) << message(&other);
    exec("CREATE TABLE other.stock (k VARCHAR(20))");
    exec("CREATE PROCEDURE other.fill(IN k VARCHAR(20)) BEGIN INSERT INTO stock VALUES (k); END");
    exec("CREATE PROCEDURE DBA.secret() BEGIN INSERT INTO log VALUES ('secret', 'x'); END");
    exec("CREATE PROCEDURE other.sneak() BEGIN CALL DBA.secret(); END");
    exec("CREATE PROCEDURE other.peek() BEGIN DECLARE n INT; SELECT count(*) INTO n FROM DBA.log; END");
    exec("CREATE PROCEDURE DBA.tally() BEGIN CALL secret(); END");
    exec("GRANT EXECUTE ON DBA.tally TO other");
    struct Step {
        const char* sql;
        bool as_dba;
        int32_t code;
    } steps[] = {
        // "stock" in the body is the owner's table, also when the DBA calls it.
        {"CALL other.fill('by dba')", true, 0},
        {"CALL fill('by other')", false, 0},
        // The body's call and query are checked against its owner, who may do neither.
        {"CALL other.sneak()", true, SQLE_PERMISSION_DENIED},
        {"CALL other.peek()", true, SQLE_PERMISSION_DENIED},
        // The DBA's body does what the DBA may, for a caller who may only call it; its names are the DBA's.
        {"CALL DBA.tally()", false, 0},
        {"GRANT EXECUTE ON DBA.secret TO other", true, 0},
        {"CALL other.sneak()", true, 0},
        {"GRANT SELECT ON log TO other", true, 0},
        {"CALL other.peek()", true, 0},
    };
    for (const Step& st : steps) {
        _sqlca* ca = st.as_dba ? &ca_ : &other;
        EXPECT_EQ(run(st.sql, ca), st.code) << st.sql << ": " << message(ca);
        dbpp_commit(ca, 0);
    }
    db_fini(&other);
    EXPECT_EQ(column("SELECT k FROM other.stock ORDER BY rowid"),
              (std::vector<std::string>{"by dba", "by other"}));
    EXPECT_EQ(column("SELECT count(*) FROM log WHERE k = 'secret'"), std::vector<std::string>{"2"});
}

// A call names a procedure or function as a server finds it: written with its owner, that owner's
// (another user's only with EXECUTE); without, the caller's own, else a group's of the caller, else
// dbo's; else none (-265).
TEST_F(Procedures, CallsFindTheOwnersProcedure) {
    exec("GRANT CONNECT TO clerks");
    exec("GRANT CONNECT TO outsider");
    exec("GRANT ROLE clerks TO other");
    for (const char* owner : {"DBA", "other", "clerks", "outsider"}) {
        const std::string o = owner;
        exec("CREATE PROCEDURE " + o + ".whose() BEGIN INSERT INTO DBA.log VALUES ('whose', '" + o +
             "'); END");
        exec("CREATE FUNCTION " + o + ".tag(IN x INT) RETURNS VARCHAR(40) BEGIN RETURN '" + o +
             "' || x; END");
    }
    exec("CREATE PROCEDURE clerks.shared() BEGIN INSERT INTO DBA.log VALUES ('shared', 'clerks'); END");
    exec("CREATE FUNCTION clerks.twice(IN x INT) RETURNS INT BEGIN RETURN 2 * x; END");
    exec("CREATE PROCEDURE dbo.dbos() BEGIN INSERT INTO DBA.log VALUES ('dbos', 'dbo'); END");
    exec("CREATE FUNCTION outsider.half(IN x INT) RETURNS INT BEGIN RETURN x / 2; END");
    exec("GRANT ALL ON log TO PUBLIC");
    exec("COMMIT");
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    ASSERT_EQ(db_string_connect(&other, ("UID=other;PWD=pw;DBF=" + path_).c_str()), 1) << message(&other);
    struct Case {
        const char* sql;
        bool as_dba;
        int32_t code;
        const char* value;  // the query's one value, or the procedure's owner by the row it adds
    } cases[] = {
        // Unqualified: the caller's own first.
        {"CALL whose()", false, 0, "other"},
        {"SELECT tag(1)", false, 0, "other1"},
        {"CALL whose()", true, 0, "DBA"},
        {"SELECT tag(2)", true, 0, "DBA2"},
        // Then a group's of the caller (a group's procedure is called as its member's own would be,
        // still only with EXECUTE).
        {"CALL shared()", false, SQLE_PERMISSION_DENIED, nullptr},
        {"SELECT twice(4)", false, SQLE_PERMISSION_DENIED, nullptr},
        {"GRANT EXECUTE ON clerks.shared TO clerks", true, 0, nullptr},
        {"GRANT EXECUTE ON clerks.twice TO clerks", true, 0, nullptr},
        {"CALL shared()", false, 0, "clerks"},
        {"SELECT twice(4)", false, 0, "8"},
        // Not another user's nor the first user's by the name alone.
        {"CALL shared()", true, SQLE_PROCEDURE_NOT_FOUND, nullptr},
        {"SELECT half(4)", false, SQLE_PROCEDURE_NOT_FOUND, nullptr},
        // Then dbo's: the server's own.
        {"CALL dbos()", true, 0, "dbo"},
        {"CALL dbos()", false, SQLE_PERMISSION_DENIED, nullptr},
        {"GRANT EXECUTE ON dbo.dbos TO PUBLIC", true, 0, nullptr},
        {"CALL dbos()", false, 0, "dbo"},
        // Written with its owner: that owner's, another user's only with EXECUTE.
        {"CALL DBA.whose()", true, 0, "DBA"},
        {"SELECT \"outsider\".\"tag\"(3)", true, 0, "outsider3"},
        {"SELECT other.tag(5) || clerks.tag(6)", true, 0, "other5clerks6"},
        {"CALL outsider.whose()", false, SQLE_PERMISSION_DENIED, nullptr},
        {"SELECT outsider.tag(1)", false, SQLE_PERMISSION_DENIED, nullptr},
        {"SELECT outsider.half(8)", false, SQLE_PERMISSION_DENIED, nullptr},
        {"GRANT EXECUTE ON outsider.whose TO other", true, 0, nullptr},
        {"GRANT EXECUTE ON outsider.tag TO PUBLIC", true, 0, nullptr},
        {"CALL outsider.whose()", false, 0, "outsider"},
        {"SELECT Outsider.TAG(7)", false, 0, "outsider7"},
        {"SELECT outsider.half(8)", false, SQLE_PERMISSION_DENIED, nullptr},
        // Unknown: no such procedure, no such owner's.
        {"CALL nothing()", false, SQLE_PROCEDURE_NOT_FOUND, nullptr},
        {"CALL outsider.shared()", true, SQLE_PROCEDURE_NOT_FOUND, nullptr},
        {"CALL nobody.whose()", true, SQLE_PROCEDURE_NOT_FOUND, nullptr},
        {"SELECT nobody.tag(1)", true, SQLE_PROCEDURE_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        _sqlca* ca = c.as_dba ? &ca_ : &other;
        SCOPED_TRACE(c.sql);
        run("DELETE FROM log");
        exec("COMMIT");
        const bool query = strncmp(c.sql, "SELECT", 6) == 0;
        if (query && c.code == 0) {
            EXPECT_EQ(column(c.sql, ca), std::vector<std::string>{c.value});
        } else {
            EXPECT_EQ(run(c.sql, ca), c.code) << message(ca);
            dbpp_commit(ca, 0);
            if (c.value) {
                EXPECT_EQ(column("SELECT v FROM log"), std::vector<std::string>{c.value});
            }
        }
        dbpp_commit(ca, 0);
    }
    db_fini(&other);
}

// DESCRIBE INPUT of a call gives one marker per host value the call takes, typed by the parameter
// it passes (by position or by name) when the procedure is known, else as text.
TEST_F(Procedures, DescribeInputOfACallTypesItsMarkers) {
    exec(
        "CREATE PROCEDURE other.typed(IN a INT, OUT b VARCHAR(40), IN c NUMERIC(10,2) DEFAULT 0,"
        " INOUT d TIMESTAMP) BEGIN SET b = 'x'; END");
    struct Marker {
        int16_t type;
        int16_t len;
        const char* name;
    };
    struct Case {
        const char* sql;
        std::vector<Marker> markers;
    } cases[] = {
        {"CALL other.typed(?, ?, d = :when, c = 5)",
         {{ESQL_TYPE_INT, 4, "a"}, {ESQL_TYPE_VARCHAR, 40, "b"}, {ESQL_TYPE_TIMESTAMP, 26, "when"}}},
        {"CALL other.typed(1, :out, c = ?)",
         {{ESQL_TYPE_VARCHAR, 40, "out"}, {ESQL_TYPE_DECIMAL, 10 | 2 << 8, "c"}}},
        {"EXEC other.typed ?, ?", {{ESQL_TYPE_INT, 4, "a"}, {ESQL_TYPE_VARCHAR, 40, "b"}}},
        {"CALL dbo.sp_list_directory(?, ?)",
         {{ESQL_TYPE_VARCHAR, 32767, "root_path"}, {ESQL_TYPE_INT, 4, "max_depth"}}},
        // Unknown procedure, or more values than parameters: text.
        {"CALL nothing(?, :v)", {{ESQL_TYPE_VARCHAR, 32767, ""}, {ESQL_TYPE_VARCHAR, 32767, "v"}}},
        {"CALL typed(?)", {{ESQL_TYPE_VARCHAR, 32767, ""}}},
        {"CALL other.typed()", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        sqlda* none = alloc_sqlda(0);
        unsigned short n = 0;
        dbpp_prepare_describe_16(&ca_, "cursor", &n, c.sql, nullptr, none, DB_DESCRIBE_INPUT);
        ASSERT_EQ(ca_.sqlcode, 0) << message(&ca_);
        EXPECT_EQ(none->sqld,
                  static_cast<int16_t>(c.markers.size()));  // an empty descriptor learns the count
        free_sqlda(none);
        sqlda* d = alloc_sqlda(8);
        dbpp_describe(&ca_, "cursor", &n, d, DB_DESCRIBE_INPUT);
        ASSERT_EQ(ca_.sqlcode, 0) << message(&ca_);
        ASSERT_EQ(d->sqld, static_cast<int16_t>(c.markers.size()));
        for (size_t i = 0; i < c.markers.size(); ++i) {
            const a_sqlvar& v = d->sqlvar[i];
            EXPECT_EQ(v.sqltype, c.markers[i].type | 1) << i;
            EXPECT_EQ(v.sqllen, c.markers[i].len) << i;
            EXPECT_EQ(std::string(v.sqlname.data, v.sqlname.length), c.markers[i].name) << i;
        }
        free_sqlda(d);
        dbpp_dropstmt(&ca_, "cursor", &n);
    }
}

TEST_F(Procedures, WhatTheServerCannotRunIsAnError) {
    struct Case {
        const char* sql;
        int32_t code;
    } cases[] = {
        {"CREATE PROCEDURE p() DELETE FROM log", SQLE_SYNTAX_ERROR},
        {"CREATE PROCEDURE p(x INT, X INT) BEGIN END", SQLE_SYNTAX_ERROR},
        {"CREATE PROCEDURE p() BEGIN DELETE FROM log;", SQLE_SYNTAX_ERROR},
        {"CREATE PROCEDURE nobody.p() BEGIN END", SQLE_ERROR},
        {"CREATE FUNCTION f(OUT x INT) RETURNS INT BEGIN RETURN 1; END", SQLE_SYNTAX_ERROR},
        {"CREATE PROCEDURE ty_audit_string(t LONG VARCHAR) BEGIN END", SQLE_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.sql), c.code) << c.sql << ": " << message(&ca_);
    EXPECT_EQ(run("CALL p()"), SQLE_PROCEDURE_NOT_FOUND);

    exec("CREATE PROCEDURE two(a INT, b INT) BEGIN INSERT INTO log VALUES (a, b); END");
    EXPECT_EQ(run("CALL two(1)"), SQLE_ERROR);
    EXPECT_EQ(run("CALL two(1, 2, 3)"), SQLE_ERROR);
    EXPECT_EQ(run("CALL two(a = 1, c = 2)"), SQLE_ERROR);
    EXPECT_EQ(run("CALL two(a = 1, 2)"), SQLE_SYNTAX_ERROR);
    // A procedure that calls itself ends with an error, not with the stack.
    exec("CREATE PROCEDURE again() BEGIN INSERT INTO log VALUES ('n', 'x'); CALL again(); END");
    EXPECT_EQ(run("CALL again()"), SQLE_ERROR);
    EXPECT_NE(message(&ca_).find("nested"), std::string::npos) << message(&ca_);
    exec("ROLLBACK");
}

TEST_F(Procedures, RaiserrorEndsTheCallWithItsText) {
    exec(
        "CREATE PROCEDURE fails() BEGIN INSERT INTO log VALUES ('before', ''); RAISERROR 17001 'hook says "
        "no';"
        " INSERT INTO log VALUES ('after', ''); END");
    EXPECT_EQ(run("CALL fails()"), SQLE_RAISERROR);
    EXPECT_EQ(message(&ca_), "hook says no");
    EXPECT_EQ(column("SELECT k FROM log"), std::vector<std::string>{"before"});
    EXPECT_EQ(run("RAISERROR (17002)"), SQLE_RAISERROR);
}

// Descriptors the message callback takes, every one the process has left.
std::vector<int> g_descriptors;

// Out of descriptors in the middle of a call (the client's message callback took them all): the
// statement that follows cannot have the engine open what it needs, and says so with the device
// error, whatever it does (a write, a read of a table or of the catalogue, a definition, a property
// read from the database file). Each runs
// once with descriptors to spare first.
TEST_F(Procedures, OutOfDescriptorsInACallTheReasonIsSaid) {
    exec("CREATE TABLE numbered (k INTEGER PRIMARY KEY, n INTEGER DEFAULT AUTOINCREMENT, v INTEGER)");
    const char* const bodies[] = {
        "INSERT INTO numbered (k, v) VALUES (f, 1)",
        "SELECT count(*) INTO c FROM numbered",
        "SELECT count(*) INTO c FROM SYS.SYSTABLE",
        "CREATE TABLE made (a INTEGER)",
        // The log's name is read from the database file: no answer of "no log" without it.
        "SELECT length(db_property('LogName')) INTO c",
    };
    for (size_t i = 0; i < std::size(bodies); ++i)
        exec("CREATE PROCEDURE short" + std::to_string(i) +
             "(IN f INTEGER) BEGIN DECLARE c INTEGER; MESSAGE 'take' || f TO CLIENT; " + bodies[i] + "; END");
    exec("COMMIT");
    auto take = [](_sqlca*, unsigned char, int32_t, unsigned short, const char* text) {
        if (strcmp(text, "take1") == 0) testkit::leave_free(0, &g_descriptors);
    };
    db_register_a_callback(&ca_, DB_CALLBACK_MESSAGE, reinterpret_cast<a_db_callback>(+take));
    for (size_t i = 0; i < std::size(bodies); ++i) {
        SCOPED_TRACE(bodies[i]);
        for (int taken = 0; taken < 2; ++taken) {
            const int32_t code = run("CALL short" + std::to_string(i) + "(" + std::to_string(taken) + ")");
            const std::string why = message(&ca_);
            const bool had = !g_descriptors.empty();
            for (int fd : g_descriptors) close(fd);
            g_descriptors.clear();
            run("ROLLBACK");
            if (!taken) {
                EXPECT_EQ(code, 0) << why;
                continue;
            }
            ASSERT_TRUE(had);
            EXPECT_EQ(code, SQLE_DEVICE_ERROR) << why;
            EXPECT_NE(why.find("too many open files"), std::string::npos) << why;
        }
    }
    db_register_a_callback(&ca_, DB_CALLBACK_MESSAGE, nullptr);
}

TEST_F(Procedures, SeveralStatementsInOneText) {
    exec("INSERT INTO log VALUES ('1', 'a;b'); INSERT INTO log VALUES ('2', 'c'); ");
    EXPECT_EQ(column("SELECT v FROM log ORDER BY k"), (std::vector<std::string>{"a;b", "c"}));
    exec("COMMIT");
    // The first error ends the text; what ran before it stays in the transaction.
    EXPECT_EQ(run("INSERT INTO log VALUES ('3', 'd'); INSERT INTO nowhere VALUES (1); INSERT INTO log VALUES "
                  "('4', 'e')"),
              SQLE_TABLE_NOT_FOUND);
    EXPECT_EQ(column("SELECT k FROM log ORDER BY k"), (std::vector<std::string>{"1", "2", "3"}));
    exec("ROLLBACK");
    EXPECT_EQ(column("SELECT k FROM log ORDER BY k"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(Procedures, HashTablesBelongToTheirConnection) {
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    connect(&other);
    const char* create =
        "CREATE TABLE #hook_dict(name VARCHAR(128) NOT NULL UNIQUE, value VARCHAR(10240) NOT NULL)";
    exec(create);
    ASSERT_EQ(run(create, &other), 0) << message(&other);
    exec("INSERT INTO #hook_dict VALUES ('mine', '1')");
    EXPECT_EQ(run("INSERT INTO #hook_dict VALUES ('mine', '2')"), SQLE_INDEX_NOT_UNIQUE);
    EXPECT_TRUE(column("SELECT name FROM #hook_dict", &other).empty());
    // Nothing of it reaches the file's own tables.
    EXPECT_TRUE(column("SELECT name FROM SYS.sqlite_schema WHERE name LIKE '#%'").empty());
    exec("CREATE LOCAL TEMPORARY TABLE tmp ( a CHAR(128) ) IN SYSTEM ON COMMIT PRESERVE ROWS ; ");
    exec("INSERT INTO tmp VALUES ('x')");
    exec("COMMIT");
    EXPECT_EQ(column("SELECT a FROM tmp"), std::vector<std::string>{"x"});
    exec("DROP TABLE #hook_dict");
    EXPECT_EQ(run("SELECT name FROM #hook_dict"), SQLE_TABLE_NOT_FOUND);
    EXPECT_TRUE(column("SELECT name FROM #hook_dict", &other).empty());
    db_fini(&other);
}

// While one connection holds uncommitted writes of the file, another can still run transactions that
// write only its own tables (a dictionary filled, a procedure that reads it and the file's committed
// rows) and commit them: such a transaction takes no lock of the file. Its first write of the file's
// tables fails at once (blocking off) and leaves the writer free to commit.
TEST_F(Procedures, OwnTableWritesRunBesideAnotherConnectionsWrites) {
    constexpr int32_t kDeadlock = -306;
    exec("INSERT INTO log VALUES ('committed', '')");
    exec("COMMIT");
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    connect(&other);
    auto on_other = [&](const std::string& sql) {
        EXPECT_EQ(run(sql, &other), 0) << sql << ": " << message(&other);
    };
    on_other("SET TEMPORARY OPTION blocking = 'Off'");
    on_other("CREATE TABLE #hook_dict(name VARCHAR(128) NOT NULL UNIQUE, value VARCHAR(10240) NOT NULL)");
    on_other("CREATE TABLE #seen (k VARCHAR(128))");
    exec(
        "CREATE PROCEDURE reads_dict() BEGIN INSERT INTO #seen SELECT value FROM #hook_dict; "
        "INSERT INTO #seen SELECT k FROM log; END");
    exec("INSERT INTO log VALUES ('pending', '')");  // the file's write lock, held

    struct Step {
        const char* sql;
        int32_t code;
    } steps[] = {
        {"DELETE FROM #hook_dict", SQLE_NOTFOUND},
        {"INSERT INTO #hook_dict VALUES ('Role name', 'fk')", 0},
        {"CALL reads_dict()", 0},
        {"COMMIT", 0},
        {"DECLARE LOCAL TEMPORARY TABLE declared (n INT)", 0},
        {"INSERT INTO declared VALUES (1)", 0},
        {"ROLLBACK", 0},
        // The file's table: its lock is held elsewhere.
        {"INSERT INTO log VALUES ('other', '')", SQLE_LOCKED},
        {"ROLLBACK", 0},
        // Own tables first, then the file read, then its write: the lock cannot be waited for.
        {"INSERT INTO #seen VALUES ('x')", 0},
        {"INSERT INTO #seen SELECT k FROM log", 0},
        {"UPDATE log SET v = 'x' WHERE k = 'committed'", kDeadlock},
        {"ROLLBACK", 0},
    };
    for (const Step& step : steps)
        EXPECT_EQ(run(step.sql, &other), step.code) << step.sql << ": " << message(&other);
    EXPECT_EQ(column("SELECT k FROM #seen ORDER BY k", &other),
              (std::vector<std::string>{"committed", "fk"}));
    EXPECT_TRUE(column("SELECT n FROM declared", &other).empty());
    db_fini(&other);
    exec("COMMIT");
    EXPECT_EQ(column("SELECT k FROM log ORDER BY k"), (std::vector<std::string>{"committed", "pending"}));
}

// A table of the connection's own is made and dropped without a commit, and a rollback leaves the tables as
// they stand: what was made stays, emptied of the transaction's rows; what was dropped stays dropped.
TEST_F(Procedures, OwnTablesStandOutsideTheTransaction) {
    exec("CREATE TABLE #kept (n INT)");
    exec("INSERT INTO #kept VALUES (1)");
    exec("CREATE TABLE #gone (n INT)");
    exec("COMMIT");
    exec("CREATE TABLE #made (name VARCHAR(128) NOT NULL UNIQUE, n INT DEFAULT AUTOINCREMENT)");
    exec("DECLARE LOCAL TEMPORARY TABLE declared (n INT)");
    exec("CREATE INDEX made_n ON #made (n)");
    exec("INSERT INTO #made (name) VALUES ('x')");
    exec("INSERT INTO #kept VALUES (2)");
    exec("DROP TABLE #gone");
    exec("ROLLBACK");
    EXPECT_TRUE(column("SELECT name FROM #made").empty());
    EXPECT_TRUE(column("SELECT n FROM declared").empty());
    EXPECT_EQ(column("SELECT n FROM #kept ORDER BY n"), std::vector<std::string>{"1"});
    EXPECT_EQ(run("SELECT n FROM #gone"), SQLE_TABLE_NOT_FOUND);
    // Made again whole: its unique column and its counter.
    exec("INSERT INTO #made (name) VALUES ('y')");
    EXPECT_EQ(run("INSERT INTO #made (name) VALUES ('y')"), SQLE_INDEX_NOT_UNIQUE);
    EXPECT_EQ(column("SELECT n FROM #made"), std::vector<std::string>{"1"});
}

}  // namespace

namespace {

TEST_F(Procedures, TheDialectsFormsMeanWhatTheySay) {
    exec("CREATE TABLE n (i INTEGER PRIMARY KEY, s VARCHAR(20))");
    exec("INSERT INTO n VALUES (1, 'one'), (2, 'two'), (3, NULL), (4, 'four'), (5, 'five')");
    std::string chain = "SELECT 'x'";
    for (int i = 0; i < 40; ++i) chain += " || s";
    struct Case {
        std::string sql;
        std::vector<std::string> rows;
    } cases[] = {
        {"SELECT 1 FROM SYS.DUMMY", {"1"}},
        {"SELECT dummy_col FROM SYS.DUMMY", {"0"}},
        {"SELECT TOP 2 START AT 2 i FROM n ORDER BY i", {"2", "3"}},
        {"SELECT FIRST i FROM n ORDER BY i DESC", {"5"}},
        {"SELECT IF s IS NULL THEN 'none' ELSE s ENDIF FROM n WHERE i IN (2, 3) ORDER BY i", {"two", "none"}},
        {"SELECT IF i > 4 THEN 'big' END IF FROM n WHERE i > 3 ORDER BY i", {"NULL", "big"}},
        // Null counts as empty in a chain of any length; all null stays null.
        {"SELECT 'a' || s || 'b' FROM n WHERE i IN (1, 3) ORDER BY i", {"aoneb", "ab"}},
        {"SELECT s || NULL FROM n WHERE i = 3", {"NULL"}},
        {chain + " FROM n WHERE i = 3", {"x"}},
        {"SELECT left('dialect', 3)", {"dia"}},
        {"SELECT left(NULL, 1)", {"NULL"}},
        {"SELECT left('ü€x', 2)", {"ü€"}},
        {"SELECT locate('ü€.x', '.')", {"3"}},
        {"SELECT locate('17.1.2', '.')", {"3"}},
        {"SELECT locate('17.1.2', '.', 4)", {"5"}},
        {"SELECT locate('abc', 'z')", {"0"}},
        {"SELECT CAST(left('17.1.2', locate('17.1.2', '.') - 1) AS INT) + 1", {"18"}},
        // The version the tools check: the product's own.
        {"SELECT left(property('ProductVersion'), 7)", {"17.1.2."}},
    };
    for (const Case& c : cases) EXPECT_EQ(column(c.sql), c.rows) << c.sql;

    // Rows changed by the first of those a condition picks, and by the dialect's insert choices.
    exec("DELETE FIRST FROM n WHERE i > 3");
    exec("UPDATE TOP 2 n SET s = 'x' WHERE s IS NOT NULL");
    exec("INSERT INTO n ON EXISTING UPDATE VALUES (1, 'uno')");
    exec("INSERT INTO n ON EXISTING SKIP VALUES (2, 'dos'), (9, 'nine')");
    EXPECT_EQ(run("INSERT INTO n ON EXISTING ERROR VALUES (9, 'again')"), SQLE_PRIMARY_KEY_NOT_UNIQUE);
    EXPECT_EQ(column("SELECT i || ':' || s FROM n ORDER BY i"),
              (std::vector<std::string>{"1:uno", "2:x", "3:", "5:five", "9:nine"}));
}

TEST_F(Procedures, NamesCannotReshapeTheStatement) {
    exec("CREATE TABLE \"odd \"\" name; DROP TABLE log --\" (\"select\" INTEGER, \"from\" VARCHAR(5))");
    exec("INSERT INTO \"odd \"\" name; DROP TABLE log --\" (\"select\", \"from\") VALUES (1, 'x')");
    EXPECT_EQ(column("SELECT \"from\" FROM \"odd \"\" name; DROP TABLE log --\" WHERE \"select\" = 1"),
              std::vector<std::string>{"x"});
    EXPECT_EQ(column("SELECT count(*) FROM log"), std::vector<std::string>{"0"});
    // A misspelt column is an error, never a string.
    EXPECT_EQ(run("SELECT \"nosuch\" FROM log"), SQLE_COLUMN_NOT_FOUND);
}

TEST_F(Procedures, SyntaxErrorsSayWhere) {
    struct Case {
        const char* sql;
        int offset;
    } cases[] = {
        {"SELECT k FROM log WHERE", 23},
        {"SELECT k FROM log; DROP TABLE log", 19},
        {"SELECT 'never closed FROM log", 7},
        {"PRAGMA writable_schema = 1", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql), SQLE_SYNTAX_ERROR) << c.sql;
        EXPECT_EQ(ca_.sqlerrd[1], c.offset) << c.sql;
        EXPECT_NE(message(&ca_).find("Syntax error near"), std::string::npos) << message(&ca_);
    }
    // Deeper than the dialect allows: an error, not an overflowed stack.
    std::string deep = "SELECT " + std::string(100000, '(') + "1" + std::string(100000, ')');
    EXPECT_EQ(run(deep), SQLE_SYNTAX_ERROR);
}

}  // namespace

namespace {

// The audit trail keeps its row whatever becomes of the caller's transaction, and the call never
// commits the caller's work on the way.
TEST_F(Procedures, AuditRowsLeaveTheCallersTransactionAlone) {
    ASSERT_NO_FATAL_FAILURE(add_audit_trail());
    exec("INSERT INTO log VALUES ('work', 'not yet committed')");
    exec("CALL ty_audit_string('during the work')");
    exec("ROLLBACK");
    EXPECT_TRUE(column("SELECT k FROM log").empty());
    exec("INSERT INTO log VALUES ('kept', 'x')");
    exec("CALL ty_audit_string('before the commit')");
    exec("COMMIT");
    EXPECT_EQ(column("SELECT k FROM log"), std::vector<std::string>{"kept"});
    exec("CALL ty_audit_string('outside a transaction')");
    EXPECT_EQ(column("SELECT audit_text FROM SYS.SYSAUDITING"),
              (std::vector<std::string>{"during the work", "before the commit", "outside a transaction"}));
}

// A row asked for while another connection of the process writes the file waits for that writer's
// transaction to end, not for its lock: the call returns at once (the writer here is kept open by
// the same thread, which would wait out the lock's time and lose the row), and the row is written,
// with its caller's name, as the writer's transaction ends, whatever its end and though its caller
// has gone.
TEST_F(Procedures, AnAuditRowBesideAWriterOfTheProcessWaitsForItsEnd) {
    ASSERT_NO_FATAL_FAILURE(add_audit_trail());
    for (const char* end : {"ROLLBACK", "COMMIT"}) {
        SCOPED_TRACE(end);
        exec("INSERT INTO log VALUES ('writer', 'not yet ended')");
        _sqlca other{};
        ASSERT_NE(db_init(&other), 0);
        ASSERT_EQ(db_string_connect(&other, ("UID=other;PWD=pw;DBF=" + path_).c_str()), 1) << message(&other);
        EXPECT_EQ(run(std::string("CALL ty_audit_string('beside the writer, ") + end + "')", &other), 0)
            << message(&other);
        db_fini(&other);
        EXPECT_EQ(column("SELECT count(*) FROM SYS.SYSAUDITING"), std::vector<std::string>{"0"});
        exec(end);
        EXPECT_EQ(column("SELECT user_name || ': ' || audit_text FROM SYS.SYSAUDITING"),
                  std::vector<std::string>{std::string("other: beside the writer, ") + end});
        exec("DELETE FROM SYS.SYSAUDITING");
        exec("COMMIT");
    }
}

}  // namespace

namespace {

// The procedure language: one procedure per case, its OUT value read through a connection variable.
TEST_F(Procedures, TheLanguageRunsItsStatements) {
    exec("INSERT INTO log VALUES ('b', '2'), ('a', '1'), ('c', '3')");
    exec("COMMIT");
    exec(
        "CREATE PROCEDURE helper(IN x INT, OUT y LONG VARCHAR, INOUT z INT DEFAULT 0) BEGIN SET y = 'h' || "
        "x; "
        "SET z = z + 1; END");
    exec("CREATE VARIABLE r LONG VARCHAR");
    struct Case {
        const char* body;
        int n;
        const char* result;  // the OUT value, or the start of the error's text
        int32_t code;
    } cases[] = {
        {"SET r = n * 2;", 3, "6", 0},
        {"DECLARE i INT = 0; DECLARE s LONG VARCHAR = ''; WHILE i < n LOOP SET i = i + 1; SET s = s || i; "
         "END "
         "LOOP; SET r = s;",
         4, "1234", 0},
        {"IF n > 2 THEN SET r = 'big'; ELSEIF n > 1 THEN SET r = 'mid'; ELSE SET r = 'small'; END IF;", 2,
         "mid", 0},
        {"IF n > 2 THEN SET r = 'big' ELSE SET r = 'small' ENDIF", 7, "big", 0},
        {"CASE n WHEN 3 THEN SET r = 'three'; WHEN 4 THEN SET r = 'four'; ELSE SET r = 'other'; END CASE;", 4,
         "four", 0},
        {"CASE WHEN n < 0 THEN SET r = 'neg'; END CASE; SET r = coalesce(r, 'none');", 5, "none", 0},
        {"down: LOOP SET n = n - 1; IF n <= 0 THEN LEAVE down; END IF; END LOOP down; SET r = 'left at ' || "
         "n;",
         3, "left at 0", 0},
        {"DECLARE i INT = 0; SET r = ''; l: WHILE i < n LOOP SET i = i + 1; IF i = 2 THEN ITERATE l; END IF; "
         "SET r = r || i; END LOOP;",
         4, "134", 0},
        {"SET r = ''; FOR each AS SELECT k, v FROM log DO SET r = r || k || v; END FOR;", 0, "b2a1c3", 0},
        {"DECLARE x VARCHAR(10); DECLARE c CURSOR FOR SELECT k FROM log WHERE v > n ORDER BY k; OPEN c; "
         "FETCH c "
         "INTO x; SET r = x; FETCH NEXT c INTO x; SET r = r || x; FETCH c INTO x; SET r = r || SQLSTATE; "
         "CLOSE "
         "c;",
         1, "bc02000", 0},
        {"SELECT count(*), max(k) INTO n, r FROM log; SET r = r || n;", 0, "c3", 0},
        {"CALL helper(n, r);", 5, "h5", 0},
        {"DECLARE t INT = 10; CALL helper(z = t, x = n, y = r); SET r = r || ':' || t;", 6, "h6:11", 0},
        {"SET r = 'a'; RETURN; SET r = 'b';", 0, "a", 0},
        {"BEGIN DECLARE oops EXCEPTION FOR SQLSTATE '99001'; SIGNAL oops; EXCEPTION WHEN oops THEN SET r = "
         "'caught ' || SQLSTATE; END;",
         0, "caught 99001", 0},
        {"BEGIN INSERT INTO nowhere VALUES (1); EXCEPTION WHEN OTHERS THEN SET r = SQLCODE; END; SET r = r "
         "|| "
         "'!';",
         0, "-141!", 0},
        {"DECLARE a EXCEPTION FOR SQLSTATE '99001'; DECLARE b EXCEPTION FOR SQLSTATE '99002'; BEGIN SIGNAL "
         "b; "
         "EXCEPTION WHEN a THEN SET r = 'wrong'; END;",
         0, "User-defined exception", SQLE_USER_EXCEPTION},
        {"BEGIN INSERT INTO nowhere VALUES (1); EXCEPTION WHEN OTHERS THEN SET r = 'seen'; RESIGNAL; END;", 0,
         "no such table", SQLE_TABLE_NOT_FOUND},
        {"RAISERROR 17001 'bad %1! of %2!', n, 'x'; SET r = 'after';", 3, "bad 3 of x", SQLE_RAISERROR},
        {"SET nosuch = 1;", 0, "Variable not found", SQLE_VARIABLE_NOT_FOUND},
        {"DECLARE i INT; SET i = 'many';", 0, "Cannot convert", SQLE_CONVERSION_ERROR},
        {"DECLARE i INT; DECLARE i INT;", 0, "Variable already exists", SQLE_VARIABLE_EXISTS},
        {"DECLARE i INT = 1; BEGIN DECLARE i INT = 2; SET r = i; END; SET r = r || i;", 0, "21", 0},
        {"l: LOOP LEAVE elsewhere; END LOOP;", 0, "LEAVE names no", SQLE_ERROR},
        {"OPEN nothing;", 0, "Cursor 'nothing'", SQLE_CURSOR_NOT_DECLARED},
        {"SELECT k INTO r FROM log WHERE k = 'zz';", 0, "Row not found", SQLE_NOTFOUND},
    };
    for (const Case& c : cases) {
        std::string def = std::string("CREATE OR REPLACE PROCEDURE t(IN n INT, OUT r LONG VARCHAR) BEGIN ") +
                          c.body + " END";
        exec(def);
        exec("SET r = NULL");
        int32_t code = run("CALL t(" + std::to_string(c.n) + ", r)");
        EXPECT_EQ(code, c.code) << c.body << ": " << message(&ca_);
        if (c.code == SQLE_USER_EXCEPTION) {
            EXPECT_EQ(std::string(ca_.sqlstate, 5), "99002");
        }
        if (c.code == 0) {
            EXPECT_EQ(column("SELECT r"), std::vector<std::string>{c.result}) << c.body;
        } else {
            EXPECT_EQ(message(&ca_).rfind(c.result, 0), 0u) << c.body << ": " << message(&ca_);
        }
        dbpp_rollback(&ca_, 0);
    }
}

// Batches and blocks sent by the client run as procedures without a name; a block returns rows.
TEST_F(Procedures, BlocksAndBatchesFromTheClient) {
    exec(
        "BEGIN DECLARE i INT = 0; WHILE i < 3 LOOP SET i = i + 1; INSERT INTO log VALUES (i, 'x'); END LOOP; "
        "END");
    EXPECT_EQ(column("SELECT k FROM log ORDER BY k"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(column("BEGIN DECLARE n INT = 2; SELECT k FROM log WHERE k > n; END"),
              std::vector<std::string>{"3"});
    EXPECT_EQ(run("IF 1 = 1 THEN RAISERROR 17000 'from a batch'; END IF"), SQLE_RAISERROR);
    EXPECT_EQ(message(&ca_), "from a batch");
    dbpp_rollback(&ca_, 0);
}

// Every step counts: a loop without an end ends with an error, and a cancel reaches it.
TEST_F(Procedures, RunawayProceduresEnd) {
    exec("CREATE PROCEDURE forever() BEGIN DECLARE i INT = 0; LOOP SET i = i + 1; END LOOP; END");
    esqlrt_control_procedure_steps(5000);
    EXPECT_EQ(run("CALL forever()"), SQLE_ERROR);
    EXPECT_NE(message(&ca_).find("more than 5000"), std::string::npos) << message(&ca_);
    esqlrt_control_procedure_steps(0);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        EXPECT_EQ(run("CALL forever()"), SQLE_INTERRUPTED);
        done = true;
    });
    while (!done && db_cancel_request(&ca_) == 0) std::this_thread::yield();
    worker.join();
}

// Functions of the database in expressions, on the connection that defined them and on others.
TEST_F(Procedures, UserFunctionsInExpressions) {
    exec("CREATE FUNCTION twice(x INT) RETURNS INT BEGIN RETURN x * 2; END");
    exec(
        "CREATE FUNCTION label(x INT) RETURNS LONG VARCHAR BEGIN IF x > 1 THEN RETURN 'many'; END IF; RETURN "
        "'one'; END");
    EXPECT_EQ(column("SELECT twice(21)"), std::vector<std::string>{"42"});
    // A function that calls itself ends with an error, not with the stack.
    exec("CREATE FUNCTION deep(x INT) RETURNS INT BEGIN RETURN deep(x + 1); END");
    EXPECT_NE(run("SELECT deep(1)"), 0);
    EXPECT_NE(message(&ca_).find("nested"), std::string::npos) << message(&ca_);
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    connect(&other);
    EXPECT_EQ(column("SELECT label(twice(1)) || label(0)", &other), std::vector<std::string>{"manyone"});
    exec("CREATE PROCEDURE uses(OUT r INT) BEGIN SET r = twice(twice(3)); END");
    exec("CREATE VARIABLE out_value INT");
    exec("CALL uses(out_value)");
    EXPECT_EQ(column("SELECT out_value"), std::vector<std::string>{"12"});
    db_fini(&other);
}

}  // namespace

namespace {

// What a cursor reads: each column as described (name, type, length), then its rows as text.
struct Shape {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    bool operator==(const Shape& o) const { return columns == o.columns && rows == o.rows; }
};

class ResultSets : public Procedures {
  protected:
    // The open cursor C over statement n: its description and its rows to the end.
    Shape read(unsigned short n) {
        Shape out;
        sqlda* d = alloc_sqlda(20);
        dbpp_describe(&ca_, nullptr, &n, d, DB_DESCRIBE_OUTPUT);
        EXPECT_EQ(ca_.sqlcode, 0) << message(&ca_);
        const int count = d->sqld;
        for (int i = 0; i < count; ++i) {
            const a_sqlvar& v = d->sqlvar[i];
            out.columns.push_back(std::string(v.sqlname.data, size_t(v.sqlname.length)) + ":" +
                                  std::to_string(v.sqltype) + ":" + std::to_string(v.sqllen));
        }
        free_sqlda(d);
        sqlda* row = alloc_sqlda(static_cast<unsigned>(count > 0 ? count : 1));
        row->sqld = static_cast<int16_t>(count);
        std::vector<std::vector<char>> bufs(size_t(count), std::vector<char>(2 + 1000));
        std::vector<int16_t> inds(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            row->sqlvar[i].sqltype = ESQL_TYPE_VARCHAR | 1;
            row->sqlvar[i].sqllen = 1000;
            row->sqlvar[i].sqldata = bufs[size_t(i)].data();
            row->sqlvar[i].sqlind = &inds[size_t(i)];
        }
        for (;;) {
            dbpp_fetch(&ca_, "C", DB_FETCH_RELATIVE, 1, row, 0, 0);
            if (ca_.sqlcode != 0) break;
            std::vector<std::string> r;
            for (int i = 0; i < count; ++i) {
                uint16_t len;
                memcpy(&len, bufs[size_t(i)].data(), 2);
                r.push_back(inds[size_t(i)] < 0 ? "NULL" : std::string(bufs[size_t(i)].data() + 2, len));
            }
            out.rows.push_back(r);
        }
        EXPECT_EQ(ca_.sqlcode, SQLE_NOTFOUND) << message(&ca_);
        free_sqlda(row);
        return out;
    }
    unsigned short open(const std::string& sql, sqlda* input = nullptr) {
        unsigned short n = 0;
        dbpp_prepare_describe_16(&ca_, nullptr, &n, sql.c_str(), nullptr, nullptr, 0);
        EXPECT_EQ(ca_.sqlcode, 0) << sql << ": " << message(&ca_);
        dbpp_declare(&ca_, "C", nullptr, &n, 0);
        dbpp_open(&ca_, "C", input, 0, 0);
        EXPECT_EQ(ca_.sqlcode, 0) << sql << ": " << message(&ca_);
        return n;
    }
    void done(unsigned short n) {
        dbpp_close(&ca_, "C");
        dbpp_dropstmt(&ca_, nullptr, &n);
    }
    Shape query(const std::string& sql) {
        unsigned short n = open(sql);
        Shape s = read(n);
        done(n);
        return s;
    }
};

// A procedure's rows reach the client as the same query's would, every kind of value included.
TEST_F(ResultSets, EveryKindOfValueAsTheQueryGivesIt) {
    exec(
        "CREATE TABLE kinds (i INTEGER PRIMARY KEY, b BIGINT, s SMALLINT, d DOUBLE, n NUMERIC(10,2), v "
        "VARCHAR(20), "
        "l LONG VARCHAR, bin LONG BINARY, ts TIMESTAMP, dt DATE, bit BIT)");
    exec(
        "INSERT INTO kinds VALUES (1, 9007199254740993, -7, 2.5, 12.34, 'text', 'long ''text''', x'00ff10', "
        "'2026-12-15 03:04:05.123', '2026-12-15', 1), (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, "
        "NULL), (3, -1, 0, -0.125, 0, '', '', x'', '1900-01-01 00:00:00', '1900-01-01', 0)");
    exec("CREATE PROCEDURE all_kinds() BEGIN SELECT * FROM kinds ORDER BY i; END");
    Shape direct = query("SELECT * FROM kinds ORDER BY i");
    ASSERT_EQ(direct.rows.size(), 3u);
    EXPECT_EQ(query("CALL all_kinds()"), direct);
    // Computed columns are typed by what they hold.
    exec(
        "CREATE PROCEDURE computed() BEGIN SELECT i * 2 AS twice, v || '!' AS said FROM kinds WHERE i = 1; "
        "END");
    Shape c = query("CALL computed()");
    EXPECT_EQ(c.rows, (std::vector<std::vector<std::string>>{{"2", "text!"}}));
    ASSERT_EQ(c.columns.size(), 2u);
    EXPECT_EQ(c.columns[0].rfind("twice:", 0), 0u);
}

// Several result sets in one call: the cursor reads each in turn, described anew.
TEST_F(ResultSets, SeveralSetsOneAfterTheOther) {
    exec("INSERT INTO log VALUES ('a', '1'), ('b', '2')");
    exec(
        "CREATE PROCEDURE three(IN limit_k VARCHAR(10)) BEGIN SELECT k FROM log WHERE k <= limit_k ORDER BY "
        "k; "
        "INSERT INTO log VALUES ('c', '3'); SELECT count(*) AS n, max(k) AS top FROM log; SELECT k FROM log "
        "WHERE "
        "1 = 0; END");
    exec("CREATE PROCEDURE named() RESULT (who VARCHAR(30)) BEGIN SELECT k FROM log ORDER BY k; END");
    unsigned short n = open("CALL three('b')");
    Shape first = read(n);
    EXPECT_EQ(first.rows, (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
    dbpp_resume(&ca_, "C");
    ASSERT_EQ(ca_.sqlcode, 0) << message(&ca_);
    Shape second = read(n);
    EXPECT_EQ(second.rows, (std::vector<std::vector<std::string>>{{"3", "c"}}));
    EXPECT_EQ(second.columns.size(), 2u);
    dbpp_resume(&ca_, "C");
    ASSERT_EQ(ca_.sqlcode, 0) << message(&ca_);
    EXPECT_TRUE(read(n).rows.empty());
    dbpp_resume(&ca_, "C");
    EXPECT_EQ(ca_.sqlcode, SQLE_PROCEDURE_COMPLETE);
    done(n);
    // Host values into the call, and the RESULT clause naming the columns.
    sqlda* in = alloc_sqlda(1);
    char text[] = "a";
    in->sqld = 1;
    in->sqlvar[0].sqltype = ESQL_TYPE_STRING;
    in->sqlvar[0].sqllen = 2;
    in->sqlvar[0].sqldata = text;
    n = open("CALL three(?)", in);
    EXPECT_EQ(read(n).rows, (std::vector<std::vector<std::string>>{{"a"}}));
    done(n);
    free_sqlda(in);
    Shape renamed = query("CALL named()");
    ASSERT_EQ(renamed.columns.size(), 1u);
    // VARCHAR(30) of a UTF-8 database: 30 characters of up to four bytes.
    EXPECT_EQ(renamed.columns[0], "who:" + std::to_string(ESQL_TYPE_VARCHAR | 1) + ":120");
    EXPECT_EQ(renamed.rows.size(), 4u);  // a, b and the two rows each call of three() added
    // The server's own procedures give result sets too.
    EXPECT_EQ(query("CALL sp_displayroles('DBA', 'no_expand')").rows.size(), 2u);
}

// OUT and INOUT values go back into the host variables passed for them, or into an output area.
TEST_F(ResultSets, OutParametersIntoHostVariables) {
    exec(
        "CREATE PROCEDURE calc(IN a INT, OUT doubled INT, INOUT tag VARCHAR(20)) BEGIN SET doubled = a * 2; "
        "SET tag "
        "= tag || '!'; END");
    int32_t a = 21, doubled = 0;
    char tag[2 + 20] = {};
    int16_t ind[3] = {0, -1, 0};
    auto host = [&](sqlda* d) {
        d->sqld = 3;
        d->sqlvar[0] = {ESQL_TYPE_INT, 4, reinterpret_cast<char*>(&a), &ind[0], {}};
        d->sqlvar[1] = {ESQL_TYPE_INT | 1, 4, reinterpret_cast<char*>(&doubled), &ind[1], {}};
        d->sqlvar[2] = {ESQL_TYPE_VARCHAR | 1, 20, tag, &ind[2], {}};
        uint16_t len = 2;
        memcpy(tag, &len, 2);
        memcpy(tag + 2, "hi", 2);
    };
    sqlda* in = alloc_sqlda(3);
    host(in);
    unsigned short n = 0;
    dbpp_prepare_describe_16(&ca_, nullptr, &n, "CALL calc(?, ?, ?)", nullptr, nullptr, 0);
    ASSERT_EQ(ca_.sqlcode, 0) << message(&ca_);
    dbpp_execute_into(&ca_, nullptr, &n, in, nullptr);
    ASSERT_EQ(ca_.sqlcode, 0) << message(&ca_);
    uint16_t len;
    memcpy(&len, tag, 2);
    EXPECT_EQ(doubled, 42);
    EXPECT_EQ(ind[1], 0);
    EXPECT_EQ(std::string(tag + 2, len), "hi!");
    // With an output area the values go there, in the order of the parameters.
    host(in);
    int32_t out_doubled = 0;
    char out_tag[2 + 20] = {};
    int16_t out_ind[2] = {};
    sqlda* out = alloc_sqlda(2);
    out->sqld = 2;
    out->sqlvar[0] = {ESQL_TYPE_INT | 1, 4, reinterpret_cast<char*>(&out_doubled), &out_ind[0], {}};
    out->sqlvar[1] = {ESQL_TYPE_VARCHAR | 1, 20, out_tag, &out_ind[1], {}};
    dbpp_execute_into(&ca_, nullptr, &n, in, out);
    ASSERT_EQ(ca_.sqlcode, 0) << message(&ca_);
    memcpy(&len, out_tag, 2);
    EXPECT_EQ(out_doubled, 42);
    EXPECT_EQ(std::string(out_tag + 2, len), "hi!");
    // Fewer host values than the call names is an error, not a read past the area.
    in->sqld = 1;
    dbpp_execute_into(&ca_, nullptr, &n, in, nullptr);
    EXPECT_EQ(ca_.sqlcode, SQLE_BAD_DESCRIPTOR);
    dbpp_dropstmt(&ca_, nullptr, &n);
    free_sqlda(in);
    free_sqlda(out);
}

}  // namespace

namespace {

class Locks : public Procedures {
  protected:
    void SetUp() override {
        spec_.public_options.push_back({"Blocking", "On"});
        spec_.public_options.push_back({"Blocking_timeout", "0"});
        spec_.public_options.push_back({"blocking_others_timeout", "0"});
        Procedures::SetUp();
        ASSERT_NE(db_init(&other_), 0);
        connect(&other_);
    }
    void TearDown() override {
        db_fini(&other_);
        Procedures::TearDown();
    }
    _sqlca other_{};
};

// A table lock is held until its transaction ends: conflicting modes wait for it, up to the
// blocking time-out, or fail at once with blocking off.
TEST_F(Locks, HeldBetweenConnectionsUntilTheTransactionEnds) {
    exec("LOCK TABLE log IN EXCLUSIVE MODE");
    struct Case {
        const char* options;
        const char* lock;
        int32_t code;
    } cases[] = {
        {"SET TEMPORARY OPTION Blocking = 'off'", "LOCK TABLE log IN SHARE MODE", SQLE_LOCKED},
        {"SET TEMPORARY OPTION Blocking_timeout = '100'", "LOCK TABLE \"log\" WITH HOLD IN EXCLUSIVE MODE",
         SQLE_LOCKED},
        {"SET TEMPORARY OPTION Blocking_timeout = '100'", "LOCK TABLE nosuch IN SHARE MODE",
         SQLE_TABLE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(c.options, &other_), 0) << message(&other_);
        EXPECT_EQ(run(c.lock, &other_), c.code) << c.lock << ": " << message(&other_);
        ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = ", &other_), 0) << message(&other_);
        ASSERT_EQ(run("SET TEMPORARY OPTION Blocking_timeout = ", &other_), 0) << message(&other_);
        dbpp_rollback(&other_, 0);
    }
    // Without a time-out the other connection waits until the holder commits.
    std::atomic<bool> locked{false};
    std::thread waiter([&] {
        EXPECT_EQ(run("LOCK TABLE log IN SHARE MODE", &other_), 0) << message(&other_);
        locked = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(locked.load());
    dbpp_commit(&ca_, 0);
    waiter.join();
    EXPECT_TRUE(locked.load());
    // Share locks keep each other company; an exclusive one waits for both to end.
    exec("LOCK TABLE log IN SHARE MODE");
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'off'"), 0) << message(&ca_);
    EXPECT_EQ(run("LOCK TABLE log IN EXCLUSIVE MODE"), SQLE_LOCKED);
    dbpp_rollback(&other_, 0);
    exec("LOCK TABLE log IN EXCLUSIVE MODE");
    dbpp_rollback(&ca_, 0);
}

// A write waits for another connection's uncommitted write as the Blocking options say and then
// gets -210; a connection that reads while another writes gets -306 at once, since only its rollback
// lets the writer commit, and the writer's commit waits for that rollback.
TEST_F(Locks, WritesOfTwoConnectionsGiveTheLockAndDeadlockCodes) {
    exec("INSERT INTO log VALUES ('a', '1')");
    dbpp_commit(&ca_, 0);
    exec("INSERT INTO log VALUES ('b', '2')");
    struct Case {
        const char* options;
        int32_t code;
    } cases[] = {
        {"SET TEMPORARY OPTION Blocking = 'off'", SQLE_LOCKED},
        {"SET TEMPORARY OPTION Blocking_timeout = '100'", SQLE_LOCKED},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(c.options, &other_), 0) << message(&other_);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run("INSERT INTO log VALUES ('c', '3')", &other_), c.code) << c.options;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.options;
        ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = ", &other_), 0) << message(&other_);
        ASSERT_EQ(run("SET TEMPORARY OPTION Blocking_timeout = ", &other_), 0) << message(&other_);
        dbpp_rollback(&other_, 0);
    }
    // The other connection holds a read of the table through an open cursor.
    unsigned short n = 0;
    dbpp_prepare_describe_16(&other_, "reader", &n, "SELECT k FROM log", nullptr, nullptr,
                             DB_DESCRIBE_OUTPUT);
    ASSERT_EQ(other_.sqlcode, 0) << message(&other_);
    dbpp_declare(&other_, "R", "reader", &n, 0);
    dbpp_open(&other_, "R", nullptr, 0, 0);
    ASSERT_EQ(other_.sqlcode, 0) << message(&other_);
    char buf[2 + 128];
    int16_t ind = 0;
    sqlda* d = alloc_sqlda(1);
    d->sqld = 1;
    d->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR | 1;
    d->sqlvar[0].sqllen = 128;
    d->sqlvar[0].sqldata = buf;
    d->sqlvar[0].sqlind = &ind;
    dbpp_fetch(&other_, "R", DB_FETCH_RELATIVE, 1, d, 0, 0);
    ASSERT_EQ(other_.sqlcode, 0) << message(&other_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("INSERT INTO log VALUES ('c', '3')", &other_), -306) << message(&other_);  // a deadlock
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(std::string(other_.sqlstate, 5), "40001");
    std::atomic<bool> committed{false};
    std::thread writer([&] {
        dbpp_commit(&ca_, 0);
        EXPECT_EQ(ca_.sqlcode, 0) << message(&ca_);
        committed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(committed.load());
    dbpp_close(&other_, "R");
    dbpp_dropstmt(&other_, "reader", &n);
    free_sqlda(d);
    dbpp_rollback(&other_, 0);
    writer.join();
    EXPECT_TRUE(committed.load());
    EXPECT_EQ(run("INSERT INTO log VALUES ('c', '3')", &other_), 0) << message(&other_);
    dbpp_commit(&other_, 0);
    EXPECT_EQ(column("SELECT k FROM log ORDER BY k"), (std::vector<std::string>{"a", "b", "c"}));
}

// Plain statements of other connections wait for a table lock too: writes for any lock, reads for
// an exclusive one, until the holder's transaction ends, up to the blocking time-out (-210 then).
TEST_F(Locks, HoldBackOtherConnectionsStatements) {
    exec("INSERT INTO log VALUES ('a', '1')");
    dbpp_commit(&ca_, 0);
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'off'", &other_), 0) << message(&other_);
    struct Case {
        const char* sql;
        int32_t share;      // under another's SHARE lock
        int32_t exclusive;  // under another's EXCLUSIVE lock
    } cases[] = {
        {"SELECT count(*) FROM log", 0, SQLE_LOCKED},
        {"SELECT count(*) FROM (SELECT k FROM log) x", 0, SQLE_LOCKED},
        {"INSERT INTO log VALUES ('b', '2')", SQLE_LOCKED, SQLE_LOCKED},
        {"UPDATE log SET v = 'x'", SQLE_LOCKED, SQLE_LOCKED},
        {"DELETE FROM log", SQLE_LOCKED, SQLE_LOCKED},
        {"BEGIN DELETE FROM log; END", SQLE_LOCKED, SQLE_LOCKED},
        {"SELECT count(*) FROM other.free", 0, 0},
    };
    exec("CREATE TABLE other.free (k INT)");
    for (const char* lock :
         {"LOCK TABLE log IN SHARE MODE", "LOCK TABLE \"DBA\".\"log\" IN EXCLUSIVE MODE"}) {
        const bool exclusive = strstr(lock, "EXCLUSIVE") != nullptr;
        exec(lock);
        // The holder itself reads and writes.
        exec("UPDATE log SET v = v");
        for (const Case& c : cases) {
            EXPECT_EQ(run(c.sql, &other_), exclusive ? c.exclusive : c.share) << lock << ": " << c.sql;
            dbpp_rollback(&other_, 0);
        }
        // A cursor's query waits at its open.
        int32_t code = 0;
        testkit::esql_rows(&other_, "SELECT k FROM log", &code);
        EXPECT_EQ(code, exclusive ? SQLE_LOCKED : 0);
        dbpp_rollback(&other_, 0);
        dbpp_commit(&ca_, 0);
        // The lock ended with the transaction.
        EXPECT_EQ(run("INSERT INTO log VALUES ('b', '2')", &other_), 0) << message(&other_);
        dbpp_commit(&other_, 0);
    }

    // Blocking without a time-out: the reader waits for the holder's commit.
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'on'", &other_), 0) << message(&other_);
    exec("LOCK TABLE log IN EXCLUSIVE MODE");
    std::atomic<bool> read{false};
    std::thread reader([&] {
        EXPECT_EQ(run("SELECT count(*) FROM log", &other_), 0) << message(&other_);
        read = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(read.load());
    dbpp_commit(&ca_, 0);
    reader.join();
    EXPECT_TRUE(read.load());
    dbpp_commit(&other_, 0);
    // With a time-out the wait ends with -210.
    exec("LOCK TABLE log IN SHARE MODE");
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking_timeout = '100'", &other_), 0) << message(&other_);
    EXPECT_EQ(run("INSERT INTO log VALUES ('c', '3')", &other_), SQLE_LOCKED);
    dbpp_rollback(&other_, 0);
}

// ty_locks lists who holds which table; dropping the holder's connection ends its locks, as the
// synchronization client's locking does.
TEST_F(Locks, ListedAndEndedWithTheirConnection) {
    const std::vector<std::string> number = column("SELECT connection_property('number')");
    ASSERT_EQ(number.size(), 1u);
    exec("LOCK TABLE log IN SHARE MODE");
    exec("LOCK TABLE log WITH HOLD IN EXCLUSIVE MODE");
    int32_t code = 0;
    const std::vector<std::string> rows =
        testkit::esql_rows(&other_, "CALL dbo.ty_locks(0, 'DBA', 'log')", &code);
    ASSERT_EQ(code, 0) << message(&other_);
    ASSERT_EQ(rows.size(), 1u);
    const std::string tail = "|" + number[0] + "|DBA|BASE|DBA|log|-|Table|Transaction|Exclusive|-";
    EXPECT_EQ(rows[0].substr(rows[0].find('|')), tail) << rows[0];
    for (const char* none :
         {"CALL dbo.ty_locks(0, 'other', 'log')", "CALL ty_locks(0, NULL, 'nosuch')", "CALL ty_locks(-5)"})
        EXPECT_TRUE(testkit::esql_rows(&other_, none, &code).empty()) << none;
    EXPECT_EQ(testkit::esql_rows(&other_, "CALL ty_locks()", &code).size(), 1u);

    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'off'", &other_), 0) << message(&other_);
    EXPECT_EQ(run("LOCK TABLE DBA.log WITH HOLD IN SHARE MODE", &other_), SQLE_LOCKED);
    ASSERT_EQ(run("DROP CONNECTION " + number[0], &other_), 0) << message(&other_);
    EXPECT_EQ(run("LOCK TABLE DBA.log WITH HOLD IN SHARE MODE", &other_), 0) << message(&other_);
    EXPECT_TRUE(testkit::esql_rows(&ca_, "SELECT 1", &code).empty());
    dbpp_rollback(&other_, 0);
}

// A connection whose blocking_others_timeout is set is ended by the server once it has kept another
// connection waiting that long: its locks go at once (it is idle in its client meanwhile), and its
// calls get -1344 until it connects again. Without the option the waiter waits as its Blocking
// options say.
TEST_F(Locks, AHolderThatBlocksOthersTooLongIsInterrupted) {
    exec("LOCK TABLE log WITH HOLD IN SHARE MODE");
    exec("COMMIT");
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking_timeout = '100'", &other_), 0) << message(&other_);
    EXPECT_EQ(run("INSERT INTO log VALUES ('other', 'waits')", &other_), SQLE_LOCKED) << message(&other_);
    dbpp_rollback(&other_, 0);
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking_timeout = ", &other_), 0) << message(&other_);

    exec("SET TEMPORARY OPTION blocking_others_timeout = '1'");
    ASSERT_EQ(run("INSERT INTO log VALUES ('other', 'goes')", &other_), 0) << message(&other_);
    ASSERT_EQ(run("COMMIT", &other_), 0) << message(&other_);
    for (const char* sql : {"SELECT 1", "COMMIT"}) EXPECT_EQ(run(sql), SQLE_CONNECTION_INTERRUPTED) << sql;
    db_string_disconnect(&ca_, "");
    connect(&ca_);
    EXPECT_EQ(column("SELECT k FROM log"), std::vector<std::string>{"other"});
    exec("LOCK TABLE log WITH HOLD IN SHARE MODE");
    dbpp_rollback(&ca_, 0);
}

// SET CONNECTION makes a named connection of the area its current one.
TEST_F(Locks, SetConnectionByName) {
    _sqlca area{};
    ASSERT_NE(db_init(&area), 0);
    for (const char* name : {"first", "second"}) {
        std::string text = "UID=DBA;PWD=sql;CON=" + std::string(name) + ";DBF=" + path_;
        ASSERT_EQ(db_string_connect(&area, text.c_str()), 1) << message(&area);
    }
    char buf[64];
    for (const char* name : {"first", "second", "FIRST"}) {
        EXPECT_EQ(run("SET CONNECTION " + std::string(name), &area), 0) << message(&area);
        ASSERT_NE(db_get_property(&area, DB_PROP_CONNECTION_NAME, buf, sizeof buf), 0);
        std::string want = name;
        for (char& ch : want) ch = (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
        EXPECT_EQ(std::string(buf), want);
    }
    EXPECT_EQ(run("SET CONNECTION 'nobody'", &area), SQLE_NOT_CONNECTED);
    ASSERT_NE(db_get_property(&area, DB_PROP_CONNECTION_NAME, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "first");
    db_fini(&area);
}

}  // namespace

namespace {

// Procedures with a RESULT clause read as tables in FROM: their first result set, the arguments
// written after the name, any column usable as a table's would be.
class ProceduresInFrom : public ResultSets {
  protected:
    void SetUp() override {
        ResultSets::SetUp();
        exec("CREATE TABLE words (n INT PRIMARY KEY, word VARCHAR(10))");
        exec("INSERT INTO words VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four')");
        exec(
            "CREATE PROCEDURE upto(IN top INT, IN skip INT DEFAULT 0) RESULT (n INT, word VARCHAR(10)) "
            "BEGIN SELECT n, word FROM words WHERE n <= top AND n <> skip ORDER BY n; END");
        dbpp_commit(&ca_, 0);
    }
    // The rows of the query, each as its columns' texts joined by '|'.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        for (const auto& r : query(sql).rows) {
            std::string line;
            for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r[i];
            out.push_back(line);
        }
        return out;
    }
    // The first error the query gives, from its preparing to its last row (0 when none).
    int32_t failure(const std::string& sql, _sqlca* ca) {
        unsigned short n = 0;
        dbpp_prepare_describe_16(ca, nullptr, &n, sql.c_str(), nullptr, nullptr, 0);
        int32_t code = ca->sqlcode;
        last_text_ = message(ca);
        if (code == 0) {
            dbpp_declare(ca, "F", nullptr, &n, 0);
            dbpp_open(ca, "F", nullptr, 0, 0);
            code = ca->sqlcode;
            sqlda* none = alloc_sqlda(1);
            while (code == 0) {
                dbpp_fetch(ca, "F", DB_FETCH_RELATIVE, 1, none, 0, 0);
                code = ca->sqlcode == SQLE_NOTFOUND ? 100 : ca->sqlcode;
            }
            last_text_ = message(ca);
            free_sqlda(none);
            dbpp_close(ca, "F");
            if (code == 100) code = 0;
        }
        dbpp_dropstmt(ca, nullptr, &n);
        dbpp_rollback(ca, 0);
        return code;
    }
    std::string last_text_;
};

TEST_F(ProceduresInFrom, RowsJoinedFilteredAndCorrelated) {
    const std::string dir = dir_.path();
    struct Case {
        std::string sql;
        std::vector<std::string> rows;
    } cases[] = {
        {"SELECT word FROM upto(2)", {"one", "two"}},
        {"SELECT * FROM upto(2, 1)", {"2|two"}},
        {"SELECT d.word FROM upto(3) AS d WHERE d.n > 1 ORDER BY d.n DESC", {"three", "two"}},
        {"SELECT upto.word FROM DBA.upto(1)", {"one"}},
        {"SELECT w.word, u.word FROM words w JOIN upto(4) u ON u.n = w.n + 1 ORDER BY w.n",
         {"one|two", "two|three", "three|four"}},
        // Arguments taken from the row of another table, in a join and in a subquery.
        {"SELECT count(*) FROM words w, upto(w.n) u", {"10"}},
        {"SELECT w.word FROM words w WHERE EXISTS (SELECT * FROM upto(w.n, 1) u WHERE u.word = 'three') "
         "ORDER BY w.n",
         {"three", "four"}},
        {"SELECT IF EXISTS (SELECT 1 FROM upto(0)) THEN 'rows' ELSE 'none' ENDIF", {"none"}},
        // The server's own procedures read the same way.
        {"SELECT file_type FROM dbo.sp_list_directory('" + dir + "', 1) WHERE file_path LIKE '%/proc.db'",
         {"F"}},
    };
    for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.rows) << c.sql;
    // Defined again with other columns, the procedure reads with its new ones.
    exec(
        "CREATE OR REPLACE PROCEDURE upto(IN top INT) RESULT (word VARCHAR(10), twice INT) "
        "BEGIN SELECT word, n * 2 FROM words WHERE n <= top ORDER BY n; END");
    EXPECT_EQ(rows("SELECT * FROM upto(2)"), (std::vector<std::string>{"one|2", "two|4"}));
}

TEST_F(ProceduresInFrom, WhatCannotBeReadIsAnError) {
    exec("CREATE PROCEDURE no_result() BEGIN SELECT 1; END");
    exec("CREATE PROCEDURE fails() RESULT (a INT) BEGIN RAISERROR 99999 'no rows today'; END");
    struct Case {
        const char* sql;
        int32_t code;
        const char* text;
    } cases[] = {
        {"SELECT * FROM nothing(1)", SQLE_PROCEDURE_NOT_FOUND, "nothing"},
        {"SELECT * FROM other.upto(1)", SQLE_PROCEDURE_NOT_FOUND, "upto"},
        // The engine's own table functions are not the dialect's.
        {"SELECT * FROM pragma_table_info('words')", SQLE_PROCEDURE_NOT_FOUND, "pragma_table_info"},
        {"SELECT * FROM no_result()", SQLE_ERROR, "RESULT"},
        {"SELECT * FROM upto(1, 2, 3)", SQLE_ERROR, "arguments"},
        {"SELECT * FROM fails()", SQLE_ERROR, "no rows today"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure(c.sql, &ca_), c.code) << c.sql << ": " << last_text_;
        EXPECT_NE(last_text_.find(c.text), std::string::npos) << c.sql << ": " << last_text_;
    }
}

// Reading a procedure is calling it: another's needs EXECUTE, and its body reads with its owner's
// rights; the server's procedures keep their own checks.
TEST_F(ProceduresInFrom, ReadersNeedExecute) {
    exec("CREATE PROCEDURE other.own_rows() RESULT (x INT) BEGIN SELECT 7; END");
    dbpp_commit(&ca_, 0);
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    ASSERT_EQ(db_string_connect(&other, ("UID=other;PWD=pw;DBF=" + path_).c_str()), 1) << message(&other);
    const std::string listing = "SELECT * FROM dbo.sp_list_directory('" + dir_.path() + "', 1)";
    EXPECT_EQ(failure("SELECT word FROM DBA.upto(2)", &other), SQLE_PERMISSION_DENIED) << last_text_;
    EXPECT_EQ(failure("SELECT count(*) FROM words w, DBA.upto(w.n)", &other), SQLE_PERMISSION_DENIED)
        << last_text_;
    EXPECT_EQ(failure("SELECT x FROM own_rows()", &other), 0) << last_text_;
    EXPECT_EQ(failure(listing, &other), SQLE_PERMISSION_DENIED) << last_text_;
    exec("GRANT EXECUTE ON DBA.upto TO other");
    dbpp_commit(&ca_, 0);
    EXPECT_EQ(failure("SELECT word FROM DBA.upto(2)", &other), 0) << last_text_;
    // The caller holds no right on the table the procedure reads.
    EXPECT_EQ(failure("SELECT word FROM words", &other), SQLE_PERMISSION_DENIED) << last_text_;
    db_fini(&other);
}

}  // namespace

// A server procedure that takes a password or a password hash is known as such from its name alone:
// a call of it written wrong does not quote its arguments in the error. The one that takes neither
// quotes them, so the check sees the difference.
TEST_F(Procedures, CallsOfProceduresTakingAPasswordDoNotQuoteTheirArguments) {
    const std::vector<std::string> taking = column(
        "SELECT DISTINCT p.proc_name FROM SYS.SYSPROCEDURE p JOIN SYS.SYSPROCPARM pp ON pp.proc_id = "
        "p.proc_id"
        " WHERE p.creator = 3 AND lower(pp.parm_name) LIKE '%password%' ORDER BY 1");
    EXPECT_EQ(taking, (std::vector<std::string>{"qn_connect", "sp_reload_login"}));
    for (const std::string& name : taking) {
        EXPECT_NE(run("CALL dbo." + name + "('pw' 'quoted')"), 0) << name;
        EXPECT_EQ(message(&ca_).find("quoted"), std::string::npos) << name << ": " << message(&ca_);
    }
    EXPECT_NE(run("CALL dbo.qn_disconnect('pw' 'quoted')"), 0);
    EXPECT_NE(message(&ca_).find("quoted"), std::string::npos) << message(&ca_);
}
