// The in-process server's procedures, texts of several statements, the connection's own "#"
// tables and the dialect's string literals, through the runtime's entry points on a real file.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dbtools/sql_text.h"
#include "esqlrt.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

class Procedures : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("proc.db");
        spec_.users.push_back({"other", "pw"});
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
    EXPECT_EQ(column("SELECT proc_name FROM SYS.SYSPROCEDURE WHERE creator = 'DBA'"),
              std::vector<std::string>{"note"});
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

TEST_F(Procedures, WhatTheServerDoesNotRunIsAnError) {
    struct Case {
        const char* sql;
        int32_t code;
    } cases[] = {
        {"CREATE PROCEDURE p() BEGIN IF 1 = 1 THEN DELETE FROM log; END IF; END", SQLE_NOT_SUPPORTED},
        {"CREATE PROCEDURE p() BEGIN SELECT * FROM log; END", SQLE_NOT_SUPPORTED},
        {"CREATE PROCEDURE p() BEGIN DECLARE x INT; END", SQLE_NOT_SUPPORTED},
        {"CREATE PROCEDURE p(OUT x INT) BEGIN END", SQLE_NOT_SUPPORTED},
        {"CREATE PROCEDURE p(x INT DEFAULT 1) BEGIN END", SQLE_NOT_SUPPORTED},
        {"CREATE PROCEDURE p() DELETE FROM log", SQLE_NOT_SUPPORTED},
        {"CREATE PROCEDURE p(x INT, X INT) BEGIN END", SQLE_SYNTAX_ERROR},
        {"CREATE PROCEDURE p() BEGIN DELETE FROM log;", SQLE_SYNTAX_ERROR},
        {"CREATE PROCEDURE nobody.p() BEGIN END", SQLE_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.sql), c.code) << c.sql << ": " << message(&ca_);
    EXPECT_EQ(run("CALL p()"), SQLE_PROCEDURE_NOT_FOUND);

    exec("CREATE PROCEDURE two(a INT, b INT) BEGIN INSERT INTO log VALUES (a, b); END");
    EXPECT_EQ(run("CALL two(1)"), SQLE_ERROR);
    EXPECT_EQ(run("CALL two(a = 1, b = 2)"), SQLE_NOT_SUPPORTED);
    EXPECT_EQ(run("CALL two(:x, 2)"), SQLE_NOT_SUPPORTED);
    // A parameter in a statement the server answers itself cannot be bound there.
    exec("CREATE PROCEDURE says(t VARCHAR(10)) BEGIN MESSAGE t TO CLIENT; END");
    EXPECT_EQ(run("CALL says('x')"), SQLE_NOT_SUPPORTED);
    // A procedure that calls itself ends with an error, not with the stack.
    exec("CREATE PROCEDURE again() BEGIN INSERT INTO log VALUES ('n', 'x'); CALL again(); END");
    EXPECT_EQ(run("CALL again()"), SQLE_ERROR);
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
    std::string error;
    ASSERT_TRUE(testkit::esql_db_exec(
        path_,
        "CREATE TABLE SYSAUDITING (audit_id INTEGER PRIMARY KEY, audit_time TIMESTAMP"
        " NOT NULL, user_name VARCHAR(128) NOT NULL, audit_text LONG VARCHAR NOT NULL);",
        &error))
        << error;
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

}  // namespace
