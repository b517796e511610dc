// The dialect's functions and SELECT ... INTO as a connection of the server sees them: values
// computed from real rows, and the errors a client is given.
#include <gtest/gtest.h>

#include <string>

#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

// SELECT ... INTO of more than one row.
constexpr int32_t kTooManyRows = -185;

class DialectFunctions : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("functions.db");
        testkit::EsqlDbSpec spec;
        spec.users = {{"DBA", "sql"}, {"clerk", "pw"}};
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec, &error)) << error;
        ASSERT_EQ(dba_.connect("UID=DBA;PWD=sql;DBF=" + path_), 0) << testkit::esql_message(&dba_.ca);
        for (const char* sql : {
                 "CREATE TABLE DBA.owners (id INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY,"
                 " name VARCHAR(20))",
                 "CREATE TABLE DBA.pets (name VARCHAR(20) NOT NULL PRIMARY KEY, owner_id INTEGER"
                 " REFERENCES DBA.owners, kind VARCHAR(10))",
                 "CREATE TABLE DBA.tags (tag VARCHAR(10))",
                 "INSERT INTO DBA.owners (name) VALUES ('ann'), ('bob'), ('cy')",
                 "INSERT INTO DBA.pets VALUES ('rex', 1, 'dog'), ('tom', 2, 'cat'), ('fifi', 1, NULL)",
                 "CREATE VARIABLE v1 LONG VARCHAR",
                 "CREATE VARIABLE v2 INTEGER",
                 "COMMIT",
             })
            testkit::esql_exec(&dba_.ca, sql);
    }
    std::string value(const std::string& sql) { return testkit::esql_text(&dba_.ca, sql.c_str()); }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    std::string path_;
    testkit::EsqlConnection dba_;
};

struct FunctionCase {
    const char* expression;
    const char* gives;  // "#code" for an error
};

TEST_F(DialectFunctions, GiveWhatTheDialectMeans) {
    const FunctionCase cases[] = {
        // Dates written by the format's letters; case of the letters decides padding and names.
        {"dateformat('2024-03-05 14:07:09.250000', 'yyyy-mm-dd hh:nn:ss.Ssssss')", "2024-03-05 14:07:09.25"},
        {"dateformat('2024-03-05 14:07:09.25', 'YYYY-MM-DD HH:NN:SS.SSSSSS')", "2024-03-05 14:07:09.250000"},
        {"dateformat('2024-03-05 14:07:09', 'Mmm dd hh:nn:ssaa Ddd jjj')", "Mar 05 02:07:09pm Tue 065"},
        {"dateformat('2000-02-29', 'dddd dd/mm/yy hh:nn')", "tues 29/02/00 00:00"},
        {"dateformat('2024-12-31T23:59', 'yyyymmdd hhnn')", "20241231 2359"},
        {"dateformat('08:30:05', 'hh:mm:ss')", "08:30:05"},
        {"isnull(dateformat(NULL, 'yyyy'), 'null')", "null"},
        // Not a date: an error, not a made-up value.
        {"dateformat('2024-02-30', 'yyyy')", "#-300"},
        {"dateformat('yesterday', 'yyyy')", "#-300"},
        {"dateformat('2024-03-05 25:00', 'yyyy')", "#-300"},
        // Bytes of the text form; a multi-byte character counts its bytes.
        {"byte_length('abc')", "3"},
        {"byte_length('\xc3\xa9t\xc3\xa9')", "5"},
        {"byte_length(12345)", "5"},
        {"byte_length(0x0a0b)", "2"},
        {"isnull(byte_length(NULL), 'null')", "null"},
        // The second value for a null, the third for any other.
        {"ifnull(NULL, 'was null', 'was not')", "was null"},
        {"ifnull(0, 'was null', 'was not')", "was not"},
        {"ifnull((SELECT kind FROM DBA.pets WHERE name = 'fifi'), 'none', 'some')", "none"},
        {"ifnull(NULL, 'second')", "second"},
        // The values that are not null, joined.
        {"(SELECT list(name) FROM (SELECT name FROM DBA.pets ORDER BY name) p)", "fifi,rex,tom"},
        {"(SELECT list(kind, ' / ') FROM (SELECT kind FROM DBA.pets ORDER BY name) p)", "dog / cat"},
        {"(SELECT list(DISTINCT owner_id) FROM DBA.pets WHERE owner_id = 1)", "1"},
        {"(SELECT count(*) FROM DBA.pets WHERE name = list('x'))", "#-300"},
        // LIKE reads sets in brackets, with ranges and negation; an unclosed bracket is a character.
        {"IF 'A9' LIKE '%[456789ABCDEF]_' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"IF 'x9' LIKE '%[456789ABCDEF]_' THEN 'y' ELSE 'n' ENDIF", "n"},
        {"IF 'B' LIKE '[a-c]' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"IF 'd' LIKE '[^a-c]' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"IF 'b' LIKE '[^a-c]' THEN 'y' ELSE 'n' ENDIF", "n"},
        {"IF ']' LIKE '[]]' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"IF 'a[' LIKE 'a[' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"IF 'ab' NOT LIKE '[x-z]%' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"IF 'hello' LIKE 'h_l%o' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"IF 'h\xc3\xa9llo' LIKE 'h_llo' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"IF '50%' LIKE '50!%' ESCAPE '!' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"IF '501' LIKE '50!%' ESCAPE '!' THEN 'y' ELSE 'n' ENDIF", "n"},
        {"IF '[x' LIKE '![x' ESCAPE '!' THEN 'y' ELSE 'n' ENDIF", "y"},
        {"isnull('a' LIKE '[a]' ESCAPE '!!', 'null')", "#-300"},
        {"(SELECT count(*) FROM DBA.pets WHERE name LIKE '[f-s]%')", "2"},
        {"user_name()", "DBA"},
        {"IF now() = CURRENT TIMESTAMP THEN 'same' ELSE 'differs' ENDIF", "same"},
        // JOIN without ON joins by the foreign key; tables without one are not joined at all.
        {"(SELECT count(*) FROM DBA.pets p JOIN DBA.owners o)", "3"},
        {"(SELECT count(*) FROM DBA.pets p JOIN DBA.owners o WHERE p.owner_id = o.id)", "3"},
        {"(SELECT count(*) FROM DBA.owners o LEFT OUTER JOIN DBA.pets p)", "4"},
        {"(SELECT count(*) FROM DBA.owners JOIN DBA.tags)", "#-146"},
    };
    for (const FunctionCase& c : cases)
        EXPECT_EQ(value(std::string("SELECT ") + c.expression), c.gives) << c.expression;
}

TEST_F(DialectFunctions, IdentityIsTheKeyTheEngineGaveLast) {
    testkit::EsqlConnection other;
    ASSERT_EQ(other.connect("UID=DBA;PWD=sql;DBF=" + path_), 0) << testkit::esql_message(&other.ca);
    EXPECT_EQ(testkit::esql_text(&other.ca, "SELECT @@identity"), "0");
    testkit::esql_exec(&dba_.ca, "INSERT INTO DBA.owners (name) VALUES ('di')");
    EXPECT_EQ(value("SELECT @@identity"), "4");
    testkit::esql_exec(&dba_.ca, "COMMIT");
    // Each connection its own.
    testkit::esql_exec(&other.ca, "INSERT INTO DBA.owners (name) VALUES ('ed')");
    EXPECT_EQ(testkit::esql_text(&other.ca, "SELECT @@identity"), "5");
    EXPECT_EQ(value("SELECT @@identity"), "4");
}

TEST_F(DialectFunctions, SelectIntoVariables) {
    struct IntoCase {
        const char* statement;
        int32_t code;
        const char* v1;  // the variables afterwards
        const char* v2;
    };
    const IntoCase cases[] = {
        {"SELECT name, id INTO v1, v2 FROM DBA.owners WHERE id = 2", 0, "bob", "2"},
        {"SELECT 'x' || name INTO v1 FROM DBA.owners WHERE id = 1", 0, "xann", "2"},
        // No row: a warning, and the variables keep their values.
        {"SELECT name, id INTO v1, v2 FROM DBA.owners WHERE id = 9", SQLE_NOTFOUND, "xann", "2"},
        // More than one row, or the wrong number of variables: refused, nothing changed.
        {"SELECT name, id INTO v1, v2 FROM DBA.owners", kTooManyRows, "xann", "2"},
        {"SELECT name INTO v1, v2 FROM DBA.owners WHERE id = 1", SQLE_BAD_DESCRIPTOR, "xann", "2"},
        {"SELECT name INTO nowhere FROM DBA.owners WHERE id = 1", SQLE_VARIABLE_NOT_FOUND, "xann", "2"},
        // A text that is no number cannot go into an integer, nor change the other variable.
        {"SELECT 'new', 'ten' INTO v1, v2", SQLE_CONVERSION_ERROR, "xann", "2"},
        {"SELECT name, :h INTO v1, :h2 FROM DBA.owners", SQLE_NOT_SUPPORTED, "xann", "2"},
    };
    for (const IntoCase& c : cases) {
        EXPECT_EQ(dba_.run(c.statement), c.code) << c.statement << testkit::esql_message(&dba_.ca);
        EXPECT_EQ(value("SELECT v1"), c.v1) << c.statement;
        EXPECT_EQ(value("SELECT v2"), c.v2) << c.statement;
    }
    // Into host values, the row is the query's as for any query.
    EXPECT_EQ(value("SELECT name INTO :h FROM DBA.owners WHERE id = 1"), "ann");
    // A block's own variables take one row too.
    EXPECT_EQ(dba_.run("BEGIN DECLARE n VARCHAR(20); SELECT name INTO n FROM DBA.owners WHERE id = 2;"
                       " SET v1 = n; END"),
              0)
        << testkit::esql_message(&dba_.ca);
    EXPECT_EQ(value("SELECT v1"), "bob");
    EXPECT_EQ(dba_.run("BEGIN DECLARE n VARCHAR(20); SELECT name INTO n FROM DBA.owners; SET v1 = n; END"),
              kTooManyRows);
    EXPECT_EQ(value("SELECT v1"), "bob");
}

// DELETE ... FROM: the rows of the table the join picks; EXECUTE IMMEDIATE: a statement computed.
TEST_F(DialectFunctions, DeleteThroughAJoinAndComputedStatements) {
    struct Step {
        const char* statement;
        int32_t code;
        const char* pets_left;  // the pets' names afterwards, in order
    };
    const Step steps[] = {
        // The table again in FROM by a correlation name, joined by its foreign key.
        {"DELETE FROM DBA.pets FROM DBA.pets p JOIN DBA.owners o WHERE o.name = 'bob'", 0, "fifi,rex"},
        // Not named in FROM: the statement's own table in the condition.
        {"INSERT INTO DBA.pets VALUES ('tom', 2, 'cat')", 0, "fifi,rex,tom"},
        {"DELETE pets FROM DBA.owners o WHERE o.id = pets.owner_id AND o.name = 'ann'", 0, "tom"},
        // Named without a correlation name, it is the same table still.
        {"INSERT INTO DBA.pets VALUES ('rex', 1, 'dog'), ('fifi', 1, NULL)", 0, "fifi,rex,tom"},
        {"DELETE DBA.pets FROM DBA.pets, DBA.owners o WHERE pets.owner_id = o.id AND o.name = 'bob'", 0,
         "fifi,rex"},
        {"DELETE FROM DBA.pets FROM DBA.pets a, DBA.pets b WHERE a.name = b.name", SQLE_NOT_SUPPORTED,
         "fifi,rex"},
        // A text built in a variable, run by a block and by the client.
        {"BEGIN DECLARE s LONG VARCHAR; SET s = 'DELETE FROM DBA.pets WHERE name = ''' || 'rex' || '''';"
         " EXECUTE IMMEDIATE s; END",
         0, "fifi"},
        {"SET v1 = 'INSERT INTO DBA.pets VALUES (''max'', 3, ''dog'')'", 0, "fifi"},
        {"EXECUTE IMMEDIATE v1", 0, "fifi,max"},
        {"EXECUTE IMMEDIATE 'DELETE FROM DBA.pets WHERE'", SQLE_SYNTAX_ERROR, "fifi,max"},
        {"EXECUTE IMMEDIATE NULL", SQLE_SYNTAX_ERROR, "fifi,max"},
        // A text that runs itself ends with an error, not without end.
        {"SET v1 = 'EXECUTE IMMEDIATE v1'", 0, "fifi,max"},
        {"EXECUTE IMMEDIATE v1", SQLE_ERROR, "fifi,max"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(dba_.run(s.statement), s.code) << s.statement << testkit::esql_message(&dba_.ca);
        EXPECT_EQ(value("SELECT list(name) FROM (SELECT name FROM DBA.pets ORDER BY name) p"), s.pets_left)
            << s.statement;
    }
}

}  // namespace
