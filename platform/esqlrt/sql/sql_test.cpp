// The dialect's reader: statements as the engine is told them, and what it refuses, with where.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "parts.h"
#include "printer.h"
#include "tokens.h"
#include "tool_statements_test_util.h"
#include "tree.h"

namespace {

using esqlrt::sql::parse;
using esqlrt::sql::PrintContext;
using esqlrt::sql::PrintError;

std::string printed(const std::string& text, const PrintContext& context = {}) {
    auto tree = parse(text);
    if (!tree->root) return "error: " + tree->error;
    std::string sql;
    PrintError error;
    if (!esqlrt::sql::print(*tree->root, context, &sql, &error)) return "print error: " + error.text;
    return sql;
}

struct PrintCase {
    const char* text;
    const char* sql;
};

TEST(SqlPrint, DialectFormsBecomeTheEnginesOwn) {
    const PrintCase cases[] = {
        {"SELECT a, b FROM t", R"~(SELECT "a", "b" FROM "t")~"},
        // A name holding quotes cannot end its quotes early.
        {R"~(SELECT "x"" FROM y; --" FROM t)~", R"~(SELECT "x"" FROM y; --" FROM "t")~"},
        {"SELECT [a b], `c` FROM t", R"~(SELECT "a b", "c" FROM "t")~"},
        // Columns without a name of their own are named by their text as sent.
        {"SELECT count( * ), a+1 FROM t",
         R"~(SELECT count(*) AS "count( * )", kx_add("a", 1) AS "a+1" FROM "t")~"},
        {"SELECT a AS x, b AS 'y' FROM t", R"~(SELECT "a" AS "x", "b" AS "y" FROM "t")~"},
        {"SELECT 1 FROM SYS.DUMMY", R"~(SELECT 1 AS "1" FROM (SELECT 0 AS "dummy_col") AS "DUMMY")~"},
        {"SELECT IF a = 1 THEN 'one' ELSE 'other' ENDIF FROM t",
         R"~(SELECT CASE WHEN "a" = 1 THEN 'one' ELSE 'other' END AS "IF a = 1 THEN 'one' ELSE 'other' ENDIF" FROM "t")~"},
        {"SELECT a || b || 'c' x FROM t", R"~(SELECT kx_concat("a", "b", 'c') AS "x" FROM "t")~"},
        {"SELECT TOP 5 START AT 3 a FROM t ORDER BY a DESC",
         R"~(SELECT "a" FROM "t" ORDER BY "a" DESC LIMIT 5 OFFSET 3 - 1)~"},
        {"SELECT FIRST a FROM t", R"~(SELECT "a" FROM "t" LIMIT 1)~"},
        {"SELECT 'it''s', 'a\\'b\\n', n'nat', x'0aFF', 0x0102 x",
         R"~(SELECT 'it''s' AS "'it''s'", 'a''b)~"
         "\n"
         R"~(' AS "'a\'b\n'", 'nat' AS "n'nat'", X'0aFF' AS "x'0aFF'", X'0102' AS "x")~"},
        {"SELECT :a, ?, :?, ?2", R"~(SELECT :a AS ":a", ? AS "?", ? AS ":?", ?2 AS "?2")~"},
        // Each marker is a value of its own, though two have one name.
        {"SELECT :a, :b, :a x", R"~(SELECT :a AS ":a", :b AS ":b", :a::2 AS "x")~"},
        {"SELECT a FROM t WHERE a NOT IN (1, 2) AND b IS NOT NULL AND c NOT LIKE 'x%' ESCAPE '!' OR d "
         "BETWEEN 1 AND 2",
         R"~(SELECT "a" FROM "t" WHERE (("a" NOT IN (1, 2)) AND ("b" IS NOT NULL) AND ("c" NOT LIKE 'x%' ESCAPE '!')) OR ("d" BETWEEN 1 AND 2))~"},
        {"SELECT a FROM t WITH (NOLOCK) LEFT OUTER JOIN u ON t.k = u.k, v",
         R"~(SELECT "a" FROM (("t" LEFT JOIN "u" ON "t"."k" = "u"."k"), "v"))~"},
        {"SELECT a - (b - c) FROM t",
         R"~(SELECT kx_sub("a", (kx_sub("b", "c"))) AS "a - (b - c)" FROM "t")~"},
        {"SELECT CAST(a AS VARCHAR(10)), CURRENT TIMESTAMP FROM t",
         R"~(SELECT CAST("a" AS VARCHAR(10)) AS "CAST(a AS VARCHAR(10))", CURRENT_TIMESTAMP AS "CURRENT TIMESTAMP" FROM "t")~"},
        {"SELECT a FROM t UNION ALL SELECT TOP 1 b FROM u",
         R"~(SELECT "a" FROM "t" UNION ALL SELECT * FROM (SELECT "b" FROM "u" LIMIT 1))~"},
        {"SELECT EXISTS (SELECT * FROM t) x", R"~(SELECT EXISTS (SELECT * FROM "t") AS "x")~"},
        // The dialect's functions the engine writes its own way.
        {"SELECT now() a, user_name() b, ifnull(c, 1, 2) d, list(e) f, list(e, '-') g FROM t",
         R"~(SELECT CURRENT_TIMESTAMP AS "a", connection_property('Userid') AS "b", CASE WHEN "c" IS NULL THEN 1 ELSE 2 END AS "d", group_concat("e") AS "f", group_concat("e", '-') AS "g" FROM "t")~"},
        // Functions whose names are words of the engine's grammar are quoted.
        {"SELECT isnull(a, 0) x, left(b, 1) y FROM t",
         R"~(SELECT "isnull"("a", 0) AS "x", "left"("b", 1) AS "y" FROM "t")~"},
        {"UPDATE t SET t.a = a + 1 WHERE b = 2", R"~(UPDATE "t" SET "a" = kx_add("a", 1) WHERE "b" = 2)~"},
        {"DELETE FIRST FROM t WHERE a > 1",
         R"~(DELETE FROM "t" WHERE rowid IN (SELECT rowid FROM "t" WHERE "a" > 1 LIMIT 1))~"},
        {"DELETE t", R"~(DELETE FROM "t")~"},
        {"CREATE TABLE t (id INTEGER NOT NULL DEFAULT AUTOINCREMENT, s LONG VARCHAR DEFAULT 'x', "
         "d TIMESTAMP DEFAULT CURRENT TIMESTAMP, PRIMARY KEY (id), FOREIGN KEY (s) REFERENCES u (k))",
         R"~(CREATE TABLE "t" ("id" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "s" LONG VARCHAR DEFAULT 'x', "d" TIMESTAMP COLLATE kx_moment DEFAULT (CURRENT_TIMESTAMP), FOREIGN KEY ("s") REFERENCES "u" ("k")))~"},
        // A key's columns are never null; an integer numbered by the server when the engine does not.
        {"CREATE TABLE t (k VARCHAR(5) PRIMARY KEY, a INT, b BIGINT NOT NULL DEFAULT AUTOINCREMENT, "
         "PRIMARY KEY (a, b))",
         R"~(CREATE TABLE "t" ("k" VARCHAR(5) NOT NULL PRIMARY KEY, "a" INT NOT NULL, "b" BIGINT DEFAULT (kx_autoincrement('SYS', 't', 'b')) NOT NULL, PRIMARY KEY ("a", "b")))~"},
        {"DECLARE LOCAL TEMPORARY TABLE tmp (a INT) ON COMMIT PRESERVE ROWS NOT TRANSACTIONAL",
         R"~(CREATE TEMP TABLE "tmp" ("a" INT))~"},
        // A column written after a table's constraint: the engine takes the columns first.
        {"CREATE TABLE c (a INT, CONSTRAINT x FOREIGN KEY (a) REFERENCES r (k), b INT NOT NULL, UNIQUE (b), "
         "d INT)",
         R"~(CREATE TABLE "c" ("a" INT, "b" INT NOT NULL, "d" INT, CONSTRAINT "x" FOREIGN KEY ("a") REFERENCES "r" ("k"), UNIQUE ("b")))~"},
        {"CREATE TABLE #hooks (name VARCHAR(128) NOT NULL UNIQUE)",
         R"~(CREATE TEMP TABLE "#hooks" ("name" VARCHAR(128) NOT NULL UNIQUE))~"},
        {"CREATE UNIQUE INDEX ix ON SYS.t (a DESC, b)",
         R"~(CREATE UNIQUE INDEX "SYS"."ix" ON "t" ("a" DESC, "b"))~"},
        {"CREATE VIEW v (x) AS SELECT a FROM t", R"~(CREATE VIEW "v" ("x") AS SELECT "a" FROM "t")~"},
        {"DROP TABLE IF EXISTS SYS.t", R"~(DROP TABLE IF EXISTS "SYS"."t")~"},
        {"ALTER TABLE t ADD c INT NULL", R"~(ALTER TABLE "t" ADD COLUMN "c" INT NULL)~"},
        {"CREATE LOCAL TEMPORARY TABLE t (a INT)", R"~(CREATE TEMP TABLE "t" ("a" INT))~"},
        {"CREATE GLOBAL TEMPORARY TABLE t AS SELECT 1 x", R"~(CREATE TEMP TABLE "t" AS SELECT 1 AS "x")~"},
        {"COMMIT WORK", "COMMIT"},
        {"ROLLBACK", "ROLLBACK"},
        {"SAVEPOINT before_load", R"~(SAVEPOINT "before_load")~"},
        {"ROLLBACK WORK TO SAVEPOINT \"a\"\"b\"", R"~(ROLLBACK TO SAVEPOINT "a""b")~"},
        {"RELEASE SAVEPOINT s1", R"~(RELEASE SAVEPOINT "s1")~"},
        {"SELECT release, savepoint FROM t", R"~(SELECT "release", "savepoint" FROM "t")~"},
        {"SET v = v || :piece", R"~(SELECT kx_concat("v", :piece))~"},
        // Keywords of the dialect still name things where a name stands.
        {"SELECT key, first, top FROM work", R"~(SELECT "key", "first", "top" FROM "work")~"},
    };
    for (const PrintCase& c : cases) EXPECT_EQ(printed(c.text), c.sql) << c.text;
}

// Tables are named by the engine's names the connection finds for them: another owner's in the
// engine's schema, the name as written standing for it; an owner needs the connection.
TEST(SqlPrint, TablesAreNamedByTheirEnginesNames) {
    PrintContext context;
    context.table = [](const std::string& owner, const std::string& name, bool creating, std::string* stored,
                       int32_t* code, std::string* why) {
        if (owner == "nobody") {
            *code = -140;
            *why = "no such user";
            return false;
        }
        // Unqualified: bob's own when it is made, else the first user's (DBA).
        const std::string who = owner.empty() ? (creating ? "bob" : "DBA") : owner;
        *stored = who == "DBA" ? name : who + "." + name;
        return true;
    };
    const PrintCase cases[] = {
        {"select t.a, DBA.t.b, t.* from DBA.t;", R"~(SELECT "t"."a", "t"."b", "t".* FROM "SYS"."t")~"},
        {"SELECT a FROM bob.t x JOIN t ON x.a = t.a",
         R"~(SELECT "a" FROM ("SYS"."bob.t" AS "x" JOIN "t" ON "x"."a" = "t"."a"))~"},
        {"SELECT bob.t.a FROM bob.t", R"~(SELECT "t"."a" FROM "SYS"."bob.t" AS "t")~"},
        {"UPDATE bob.t SET a = 1 WHERE t.b = 2",
         R"~(UPDATE "SYS"."bob.t" AS "t" SET "a" = 1 WHERE "t"."b" = 2)~"},
        {"DELETE FIRST FROM bob.t WHERE a > 1",
         R"~(DELETE FROM "SYS"."bob.t" AS "t" WHERE rowid IN (SELECT rowid FROM "SYS"."bob.t" AS "t" WHERE "a" > 1 LIMIT 1))~"},
        {"CREATE TABLE t (k INT REFERENCES DBA.u, m INT, FOREIGN KEY (m) REFERENCES ann.v (k))",
         R"~(CREATE TABLE "SYS"."bob.t" ("k" INT REFERENCES "u", "m" INT, FOREIGN KEY ("m") REFERENCES "ann.v" ("k")))~"},
        {"CREATE TABLE DBA.t (k INT)", R"~(CREATE TABLE "SYS"."t" ("k" INT))~"},
        {"CREATE INDEX ix ON bob.t (a)", R"~(CREATE INDEX "SYS"."ix" ON "bob.t" ("a"))~"},
        {"CREATE VIEW bob.v AS SELECT a FROM t", R"~(CREATE VIEW "SYS"."bob.v" AS SELECT "a" FROM "t")~"},
        {"DROP TABLE IF EXISTS bob.t", R"~(DROP TABLE IF EXISTS "SYS"."bob.t")~"},
        {"ALTER TABLE bob.t RENAME TO u", R"~(ALTER TABLE "SYS"."bob.t" RENAME TO "bob.u")~"},
        {"SELECT * FROM SYS.SYSTAB", R"~(SELECT * FROM "SYS"."SYSTAB")~"},
        {"SELECT * FROM nobody.t", "print error: no such user"},
    };
    for (const PrintCase& c : cases) EXPECT_EQ(printed(c.text, context), c.sql) << c.text;
    // Without the connection, a table named with an owner other than SYS cannot be printed.
    auto tree = parse("SELECT a FROM bob.t");
    std::string sql;
    PrintError error;
    EXPECT_FALSE(esqlrt::sql::print(*tree->root, {}, &sql, &error));
    EXPECT_TRUE(error.needs_schema);
}

// ON EXISTING by the table's primary key alone: the row with the key is updated (the columns
// named, every one without a list, the others' defaults with DEFAULTS ON) or kept.
TEST(SqlPrint, OnExistingGoesByThePrimaryKey) {
    PrintContext context;
    context.table = [](const std::string& owner, const std::string& name, bool, std::string* stored, int32_t*,
                       std::string*) {
        *stored = owner.empty() ? name : owner + "." + name;
        return true;
    };
    context.table_columns = [](const std::string& stored, bool,
                               std::vector<esqlrt::sql::TableColumn>* columns, int32_t* code,
                               std::string* why) {
        if (stored == "nokey") {
            *code = -118;
            *why = "no primary key";
            return false;
        }
        *columns = {{"a", true}, {"b", false}, {"c", stored == "bob.t"}};
        return true;
    };
    const PrintCase cases[] = {
        {"INSERT INTO t (a, b) ON EXISTING UPDATE VALUES (1, 'x'), (2, NULL)",
         R"~(INSERT INTO "t" ("a", "b") VALUES (1, 'x'), (2, NULL) ON CONFLICT ("a") DO UPDATE SET "b" = excluded."b")~"},
        {"INSERT INTO t (B, a) ON EXISTING UPDATE DEFAULTS OFF SELECT b, 2 FROM u WHERE c = 1",
         R"~(INSERT INTO "t" ("B", "a") SELECT * FROM (SELECT "b", 2 AS "2" FROM "u" WHERE "c" = 1) WHERE true ON CONFLICT ("a") DO UPDATE SET "b" = excluded."b")~"},
        {"INSERT INTO t (a) ON EXISTING UPDATE DEFAULTS ON VALUES (1)",
         R"~(INSERT INTO "t" ("a") VALUES (1) ON CONFLICT ("a") DO UPDATE SET "b" = excluded."b", "c" = excluded."c")~"},
        {"INSERT INTO t (a) ON EXISTING UPDATE VALUES (1)",
         R"~(INSERT INTO "t" ("a") VALUES (1) ON CONFLICT ("a") DO NOTHING)~"},
        {"INSERT INTO t ON EXISTING UPDATE VALUES (1, 2, 3)",
         R"~(INSERT INTO "t" VALUES (1, 2, 3) ON CONFLICT ("a") DO UPDATE SET "b" = excluded."b", "c" = excluded."c")~"},
        {"INSERT t ON EXISTING SKIP SELECT * FROM u",
         R"~(INSERT INTO "t" SELECT * FROM (SELECT * FROM "u") WHERE true ON CONFLICT ("a") DO NOTHING)~"},
        {"INSERT INTO t ON EXISTING ERROR VALUES (1, 2, 3)", R"~(INSERT INTO "t" VALUES (1, 2, 3))~"},
        {"INSERT INTO bob.t (a, b) ON EXISTING UPDATE VALUES (1, 2)",
         R"~(INSERT INTO "SYS"."bob.t" ("a", "b") VALUES (1, 2) ON CONFLICT ("a", "c") DO UPDATE SET "b" = excluded."b")~"},
        {"INSERT INTO nokey ON EXISTING ERROR VALUES (1)", "print error: no primary key"},
        {"INSERT INTO nokey VALUES (1)", R"~(INSERT INTO "nokey" VALUES (1))~"},
    };
    for (const PrintCase& c : cases) EXPECT_EQ(printed(c.text, context), c.sql) << c.text;
    // Without the schema the key is not known.
    auto tree = parse("INSERT INTO t ON EXISTING SKIP VALUES (1)");
    std::string sql;
    PrintError error;
    EXPECT_FALSE(esqlrt::sql::print(*tree->root, {}, &sql, &error));
    EXPECT_TRUE(error.needs_schema);
}

TEST(SqlPrint, NamesOfVariablesBecomeTheirTerms) {
    PrintContext context;
    context.name_term = [](const std::string& name, std::string* term) {
        if (name != "v") return false;
        *term = "kx_variable('V')";
        return true;
    };
    // Only a name standing alone: not a qualified column, not a column list's name.
    EXPECT_EQ(printed("SELECT v, t.v FROM t", context),
              R"~(SELECT kx_variable('V') AS "v", "t"."v" FROM "t")~");
    EXPECT_EQ(printed("INSERT INTO t (v) VALUES (v)", context),
              R"~(INSERT INTO "t" ("v") VALUES (kx_variable('V')))~");
}

// A cached tree printed again asks its questions again: the text is always the one a fresh print
// with today's answers gives, whether the answers changed or not.
TEST(SqlPrint, ACachedTreePrintsWhatItsContextAnswersNow) {
    struct Answers {
        std::string bob_t = "bob.t";  // the engine's name of bob.t; empty: no such table
        bool variable = true;
        std::string on = "x.k = u.k";
    } now;
    int asked = 0;
    PrintContext context;
    context.table = [&](const std::string& owner, const std::string& name, bool, std::string* stored,
                        int32_t* code, std::string* why) {
        ++asked;
        if (owner == "bob" && name == "t") {
            if (now.bob_t.empty()) {
                *code = -141;
                *why = "no such table";
                return false;
            }
            *stored = now.bob_t;
        }
        return true;
    };
    context.name_term = [&](const std::string& name, std::string* term) {
        ++asked;
        if (name != "v" || !now.variable) return false;
        *term = "kx_variable('V')";
        return true;
    };
    context.key_join = [&](const std::vector<esqlrt::sql::TableName>&,
                           const std::vector<esqlrt::sql::TableName>&, std::string* on, int32_t*,
                           std::string*) {
        ++asked;
        *on = now.on;
        return true;
    };
    auto tree = esqlrt::sql::parse_cached("SELECT x.a, v FROM bob.t x KEY JOIN u WHERE v = 1");
    ASSERT_TRUE(tree->root);
    const std::vector<std::pair<const char*, Answers>> steps = {
        {"first", Answers()},
        {"the same answers", Answers()},
        {"another table", {"t", true, "x.k = u.k"}},
        {"no variable", {"t", false, "x.k = u.k"}},
        {"another key", {"t", false, "x.j = u.j"}},
        {"no table", {"", false, "x.j = u.j"}},
        {"the table back", Answers()},
    };
    for (const auto& [name, answers] : steps) {
        now = answers;
        std::string fresh, again;
        PrintError fresh_error, again_error;
        const bool fresh_ok = esqlrt::sql::print(*tree->root, context, &fresh, &fresh_error);
        asked = 0;
        const bool again_ok = esqlrt::sql::print_cached(*tree, context, &again, &again_error);
        EXPECT_EQ(again_ok, fresh_ok) << name;
        EXPECT_EQ(again, fresh) << name;
        EXPECT_EQ(again_error.text, fresh_error.text) << name;
        EXPECT_EQ(again_error.code, fresh_error.code) << name;
        EXPECT_GT(asked, 0) << name;
    }
    // A context that cannot answer is told so, as a fresh print is.
    std::string sql;
    PrintError error;
    EXPECT_FALSE(esqlrt::sql::print_cached(*tree, {}, &sql, &error));
    EXPECT_TRUE(error.needs_schema);
}

TEST(SqlPrint, NulBytesNeverReachANameOfTheEngine) {
    // A literal with a NUL byte names its column by its text without it; an alias cannot hold one.
    EXPECT_EQ(printed(std::string("SELECT 'a\0b'", 12)), "SELECT CAST(X'610062' AS TEXT) AS \"'ab'\"");
    EXPECT_EQ(printed("SELECT 1 AS 'a\\x00b'"), "print error: A name cannot hold a NUL byte");
}

TEST(SqlPrint, ExclusiveOrReadsEachOperandOnce) {
    // Written out with | and &, each operand would stand twice: a bare marker would ask for one
    // more value than the caller binds, and a long chain would double its text per operand.
    EXPECT_EQ(printed("SELECT a ^ b ^ c FROM t"),
              R"~(SELECT kx_bitxor("a", "b", "c") AS "a ^ b ^ c" FROM "t")~");
    EXPECT_EQ(printed("SELECT ? ^ 1"), R"~(SELECT kx_bitxor(?, 1) AS "? ^ 1")~");
    std::string chain = "SELECT a";
    for (int i = 0; i < 5000; ++i) chain += " ^ a";
    const std::string long_chain = printed(chain + " FROM t");
    EXPECT_EQ(long_chain.compare(0, 17, "SELECT kx_bitxor("), 0) << long_chain.substr(0, 200);
    EXPECT_LT(long_chain.size(), 3 * chain.size());
}

TEST(SqlParse, RefusalsSayWhere) {
    struct Refusal {
        std::string_view text;
        int offset;
        const char* near;
    } cases[] = {
        {"SELECT FROM t", 7, "near 'FROM' on line 1"},
        {"SELECT a\nFROM t WHERE", 21, "near 'end of statement' on line 2"},
        {"SELECT 'open", 7, "near ''open' on line 1"},
        {"SELECT a FROM t; DROP TABLE t", 17, "near 'DROP' on line 1"},
        {"SELECT 12abc", 7, "near '12abc' on line 1"},
        {"SELECT x'0g'", 7, "near 'x'0g'' on line 1"},
        {"", 0, "near 'end of statement'"},
        {"SELECT CURRENT USERS", 15, "near 'USERS'"},
        {"CREATE TABLE t (a \"INT\")", 18, "near '\"INT\"'"},
        {"CREATE TABLE t (a IN#T)", 18, "near 'IN#T'"},
        {"CREATE TABLE t (a INT AUTOINCREMENT)", 22, "near 'AUTOINCREMENT'"},
        {"SELECT :@v", 7, "near ':'"},
        {"SELECT :a#b", 7, "near ':a#b'"},
        // The engine would end such a name at its NUL byte.
        {std::string_view("DELETE \"a\0b\"", 12), 7, "near '\"a"},
    };
    for (const Refusal& c : cases) {
        auto tree = parse(c.text);
        EXPECT_EQ(tree->root, nullptr) << c.text;
        EXPECT_EQ(tree->error_offset, c.offset) << c.text;
        EXPECT_NE(tree->error.find(c.near), std::string::npos) << c.text << ": " << tree->error;
    }
}

TEST(SqlParse, LimitsAreErrorsNotOverflows) {
    // Deep nesting, two ways: parentheses and a right-leaning chain of subqueries.
    std::string deep = "SELECT " + std::string(5000, '(') + "1" + std::string(5000, ')');
    auto tree = parse(deep);
    EXPECT_EQ(tree->root, nullptr);
    EXPECT_NE(tree->error.find("too complex"), std::string::npos) << tree->error;
    std::string minus = "SELECT 1";
    for (int i = 0; i < 3000; ++i) minus += " - (1";
    minus += std::string(3000, ')');
    EXPECT_EQ(parse(minus)->root, nullptr);

    std::string huge(esqlrt::sql::kMaxStatementBytes + 1, ' ');
    tree = parse(huge);
    EXPECT_TRUE(tree->too_long);
    EXPECT_EQ(tree->root, nullptr);
}

TEST(SqlParse, LongFlatChainsCostNoDepth) {
    for (const char* op : {" || ", " + ", " AND "}) {
        std::string text = "SELECT a";
        for (int i = 0; i < 20000; ++i) text += op + std::string("a");
        auto tree = parse(text);
        ASSERT_NE(tree->root, nullptr) << op << tree->error;
        std::string sql;
        PrintError error;
        EXPECT_TRUE(esqlrt::sql::print(*tree->root, {}, &sql, &error)) << op;
    }
}

// A tree's nodes and lists grow past the tree's own bytes into blocks of their own: every column
// and every value of long lists stays, in order, and prints.
TEST(SqlParse, LongListsKeepEveryItemInOrder) {
    for (int count : {3, 40, 5000}) {
        std::string text = "SELECT ";
        for (int i = 0; i < count; ++i) text += (i ? ", c" : "c") + std::to_string(i);
        text += " FROM t WHERE x IN (";
        for (int i = 0; i < count; ++i) text += (i ? ", " : "") + std::to_string(i * 7);
        text += ")";
        auto tree = parse(text);
        ASSERT_NE(tree->root, nullptr) << count << tree->error;
        const esqlrt::sql::SelectNode select(esqlrt::sql::QueryNode(tree->root).body());
        const esqlrt::sql::Node& columns = *select.columns();
        const esqlrt::sql::Node& values = *esqlrt::sql::InNode(select.where()).set();
        ASSERT_EQ(columns.kids.size(), size_t(count));
        ASSERT_EQ(values.kids.size(), size_t(count));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(esqlrt::sql::ColumnNode(columns.kids[i]).expression()->value, "c" + std::to_string(i));
            EXPECT_EQ(values.kids[i]->value, std::to_string(i * 7));
        }
        const std::string sql = printed(text);
        size_t at = 0;
        for (int i = 0; i < count && at != std::string::npos; ++i) {
            at = sql.find("\"c" + std::to_string(i) + "\"", at);
            EXPECT_NE(at, std::string::npos) << count << ": c" << i << " in " << sql.substr(0, 200);
        }
    }
}

TEST(SqlParse, CacheGivesOneTreePerText) {
    auto a = esqlrt::sql::parse_cached("SELECT 1 FROM t");
    auto b = esqlrt::sql::parse_cached(std::string("SELECT 1 FROM t"));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), esqlrt::sql::parse_cached("SELECT 2 FROM t").get());
    // A statement that may carry a key, and a text not read, are read anew each time.
    for (const char* text : {"CREATE DATABASE 'a.db' KEY 'k'", "CREATE DATABASE 'a.db' KEY 'k"})
        EXPECT_NE(esqlrt::sql::parse_cached(text).get(), esqlrt::sql::parse_cached(text).get()) << text;
}

// A statement is a secret's by what it holds: a password's or a key's word, a setting of one in an
// option or inside a text (a connection text, a synchronization address, option or profile). Such
// a statement is read anew each time, never kept.
TEST(SqlParse, SecretsAreFoundByWhatTheStatementHolds) {
    struct Case {
        const char* text;
        bool secret;
    } cases[] = {
        {"GRANT CONNECT TO u IDENTIFIED BY 'x'", true},
        {"CREATE SYNCHRONIZATION USER u ADDRESS 'host=h;http_password=x'", true},
        {"CREATE SYNCHRONIZATION USER u OPTION mp='x'", true},
        {"CREATE SYNCHRONIZATION USER u OPTION FerrantPwd=x, sv='1'", true},
        {"CREATE SYNCHRONIZATION SUBSCRIPTION s TO p OPTION NewFerrantPwd = 'x'", true},
        {"CREATE SYNCHRONIZATION PROFILE p 'mp=x;u=site'", true},
        {"CREATE SYNCHRONIZATION PROFILE p 'FerrantPwd = x'", true},
        {"INSERT INTO t VALUES ('UID=a;PWD=x;DBF=f.db')", true},
        {"SELECT 1 FROM t WHERE v = 'DatabaseKey=x'", true},
        {"CALL p('identity_password=x')", true},
        // Procedures whose arguments are a password or a hash, however they are reached.
        {"CALL dbo.sp_reload_login(7, 'u', 'pbkdf2-sha256$1$00$00')", true},
        {"EXECUTE SP_RELOAD_LOGIN 7, 'u', 'h'", true},
        {"SELECT * FROM qn_connect('u', 'x', 1, '', '', '')", true},
        {"CALL qn_connect('u' 'x')", true},
        {"CALL sp_reload_logins(7, 'u', 'h')", false},
        {"CREATE SYNCHRONIZATION USER u ADDRESS 'host=h;port=80'", false},
        {"CREATE SYNCHRONIZATION PROFILE p 'u=site;v=on'", false},
        {"SELECT 'mp' || 'x', pwd FROM t WHERE name = 'password'", false},
        {"UPDATE t SET pkey = 'Y' WHERE note = 'a=b'", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text)->secret, c.secret) << c.text;
        if (c.secret) {
            EXPECT_NE(esqlrt::sql::parse_cached(c.text).get(), esqlrt::sql::parse_cached(c.text).get())
                << c.text;
        }
    }
}

// The server's reload text writes values by the dialect's literal rule: each reads back byte for
// byte, and none spans a line of the script (whose statements end at lines "go").
TEST(SqlParse, DialectLiteralsReadBackAsTheirValues) {
    const std::string values[] = {
        "",
        "plain",
        "it's",
        "DOM\\new",
        "Key\\x41\\new",
        "end\\",
        "''\\''",
        "line\nbreak\ngo\n",
        "tab\tand\rreturn",
        std::string("nul\0byte", 8),
        "\xE2\x82\xAC \xC3\xA9 \xF0\x9F\x94\x91",
    };
    for (const std::string& v : values) {
        const std::string literal = esqlrt::sql::dialect_literal(v);
        EXPECT_EQ(esqlrt::sql::string_value(literal), v) << literal;
        EXPECT_EQ(literal.find_first_of("\r\n"), std::string::npos) << literal;
        auto tree = parse("SELECT " + literal + " FROM t");
        EXPECT_NE(tree->root, nullptr) << literal << ": " << tree->error;
    }
}

// The clauses of BACKUP and CREATE DATABASE come in order: words upper-cased, strings, numbers.
TEST(SqlParse, DatabaseStatementsKeepTheirClauses) {
    struct Case {
        const char* text;
        std::string clauses;  // "file|clause|clause...", "error" when not read
    } cases[] = {
        {"BACKUP DATABASE DIRECTORY 'd' wait after end;", "|DIRECTORY|d|WAIT|AFTER|END"},
        {"CREATE DATABASE 'x.db' KEY 'it''s' PAGE SIZE 4096 CASE RESPECT SYSTEM PROC AS DEFINER ON",
         "x.db|KEY|it's|PAGE|SIZE|4096|CASE|RESPECT|SYSTEM|PROC|AS|DEFINER|ON"},
        {"CREATE DATABASE x.db", "error"},
        {"BACKUP TABLE t", "error"},
        {"BACKUP DATABASE DIRECTORY 'd' (", "error"},
    };
    for (const Case& c : cases) {
        auto tree = parse(c.text);
        std::string got = "error";
        if (tree->root) {
            got = tree->root->value;
            for (const esqlrt::sql::Node* k : tree->root->kids[0]->kids) got += "|" + k->value;
        }
        EXPECT_EQ(got, c.clauses) << c.text;
    }
}

}  // namespace

namespace {

TEST(SqlParse, TheStatementsTheToolsSendAreRead) {
    const std::vector<esqlrt_test::ToolStatement> statements = esqlrt_test::tool_statements();
    ASSERT_FALSE(statements.empty());
    for (const auto& [sender, text] : statements) {
        auto tree = parse(text);
        if (esqlrt_test::read_elsewhere(text)) continue;
        EXPECT_NE(tree->root, nullptr) << text << "\n" << tree->error;
    }
}

}  // namespace
