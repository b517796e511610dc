// The catalogue that describes the schema and the users, read through the runtime as the tools read
// it: ids, creators, columns and the joins its keys make.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

class Catalogue : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("cat.db");
        spec_.users = {{"DBA", "sql"}, {"clerk", "pw"}};
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec_, &error)) << error;
        ASSERT_TRUE(testkit::esql_db_exec(
            path_,
            "CREATE TABLE customer (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(40), credit NUMERIC(10,2));"
            "CREATE TABLE orders (no INTEGER PRIMARY KEY, cust INTEGER NOT NULL REFERENCES customer,"
            " placed TIMESTAMP);"
            "CREATE TABLE note (id INTEGER PRIMARY KEY, a INTEGER REFERENCES customer(id),"
            " b INTEGER REFERENCES customer(id));"
            "CREATE VIEW big AS SELECT * FROM customer WHERE credit > 100;"
            "CREATE INDEX by_placed ON orders (placed, cust);"
            "INSERT INTO customer VALUES (1, 'one', 50), (2, 'two', 500);"
            "INSERT INTO orders VALUES (10, 1, NULL), (11, 2, NULL), (12, 2, NULL);",
            &error))
            << error;
        ASSERT_NE(db_init(&ca_), 0);
        std::string text = "UID=DBA;PWD=sql;DBF=" + path_;
        ASSERT_EQ(db_string_connect(&ca_, text.c_str()), 1) << message();
    }
    void TearDown() override { db_fini(&ca_); }

    std::string message(const _sqlca* ca = nullptr) {
        char buf[256];
        return sqlerror_message(ca ? ca : &ca_, buf, sizeof buf);
    }
    // Runs a statement in the area (the DBA's by default): its SQLCODE.
    int32_t run(const std::string& sql, _sqlca* ca = nullptr) {
        ca = ca ? ca : &ca_;
        dbpp_execute_imm(ca, sql.c_str(), 0);
        return ca->sqlcode;
    }

    // Every row of a query, its columns as text joined by '|' (NULL shows as "-"); the SQLCODE of
    // the first failure in *code.
    std::vector<std::string> rows(const std::string& sql, int32_t* code = nullptr) {
        int32_t failed = 0;
        std::vector<std::string> out = testkit::esql_rows(&ca_, sql, &failed);
        if (code) *code = failed;
        EXPECT_TRUE(code || failed == 0) << sql << ": " << message();
        return out;
    }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    testkit::EsqlDbSpec spec_;
    std::string path_;
    _sqlca ca_{};
};

using Rows = std::vector<std::string>;

TEST_F(Catalogue, QueriesOfTheToolsAnswerFromTheSchema) {
    struct Case {
        const char* sql;
        Rows expected;
    } cases[] = {
        // Users and groups: SYS and PUBLIC, then the database's users (its creator is 1).
        {"SELECT user_id, user_name, dbaauth, user_group FROM SYS.SYSUSERPERM ORDER BY user_id",
         {"0|SYS|Y|Y", "1|DBA|Y|N", "2|PUBLIC|N|Y", "3|dbo|N|N", "102|clerk|N|N"}},
        {"SELECT 1 FROM SYS.SYSUSERPERMS WHERE user_name = CURRENT USER AND dbaauth = 'Y'", {"1"}},
        {"SELECT group_id, group_member FROM SYS.SYSGROUP ORDER BY group_member", {"2|1", "2|3", "2|102"}},
        // Tables with their creators, by the catalogue's own key.
        {"SELECT table_name, user_name FROM SYS.SYSUSERPERMS KEY JOIN SYS.SYSTABLE WHERE table_type IN "
         "('BASE', "
         "'MAT VIEW') AND server_type = 'TY' AND user_name <> 'SYS' ORDER BY user_name, table_name",
         {"customer|DBA", "note|DBA", "orders|DBA"}},
        {"SELECT table_name, table_type FROM SYS.SYSTABLE WHERE creator <> 0 ORDER BY table_name",
         {"big|VIEW", "customer|BASE", "note|BASE", "orders|BASE"}},
        {"SELECT t.count FROM SYS.SYSTABLE t JOIN SYS.SYSUSERPERM u ON t.creator = u.user_id WHERE "
         "u.user_name = 'DBA' AND t.table_name = 'orders'",
         {"3"}},
        {"SELECT table_type, table_type_str, count FROM SYS.SYSTAB WHERE table_name IN ('big', 'customer') "
         "ORDER BY table_name",
         {"21|VIEW|-", "1|BASE|2"}},
        {"SELECT count(*) FROM SYS.SYSTABLE t JOIN SYS.SYSTAB b ON t.table_id = b.table_id AND t.table_name "
         "= "
         "b.table_name AND b.object_id = b.table_id",
         {"41"}},  // fourteen of them the replication catalogue's, eighteen the catalogue's computed ones
        // The catalogue's own tables are SYS's, with their columns (the unload's probe of its version).
        {"SELECT c.column_name FROM SYS.SYSCOLUMN c, SYS.SYSTABLE t WHERE table_name = 'SYSTABLE' AND creator"
         " = 0 AND column_name IN ('table_name', 'table_page_count') AND c.table_id = t.table_id",
         {"table_name"}},
        // Columns with their domains, widths, scales and nulls (a character column of this
        // database of UTF-8 counts characters: scale 1).
        {"SELECT c.column_id, c.column_name, c.domain_id, c.width, c.scale, c.nulls, c.pkey FROM "
         "SYS.SYSCOLUMN c "
         "KEY JOIN SYS.SYSTABLE t WHERE t.table_name = 'customer' ORDER BY c.column_id",
         {"1|id|2|4|0|N|Y", "2|name|9|40|1|Y|N", "3|credit|3|10|2|Y|N"}},
        {"SELECT column_name, domain_id FROM SYS.SYSTABCOL KEY JOIN SYS.SYSTAB WHERE table_name = 'orders' "
         "ORDER BY column_id",
         {"no|2", "cust|2", "placed|13"}},
        // Indexes: the primary key (0), the schema's indexes, the foreign keys (by the table they refer to).
        {"SELECT i.index_category, i.\"unique\", i.index_name, c.sequence, tc.column_name, "
         "c.primary_column_id "
         "FROM SYS.SYSIDX i JOIN SYS.SYSIDXCOL c ON c.table_id = i.table_id AND c.index_id = i.index_id JOIN "
         "SYS.SYSTAB t ON t.table_id = i.table_id JOIN SYS.SYSTABCOL tc ON tc.table_id = c.table_id AND "
         "tc.column_id = c.column_id WHERE t.table_name = 'orders' ORDER BY i.index_category, c.sequence",
         {"1|1|orders|0|no|-", "2|4|customer|0|cust|1", "3|4|by_placed|0|placed|-",
          "3|4|by_placed|1|cust|-"}},
        {"SELECT count(*), count(DISTINCT f.foreign_index_id), min(p.table_name) FROM SYS.SYSFKEY f JOIN "
         "SYS.SYSTAB t ON t.table_id = f.foreign_table_id JOIN SYS.SYSTAB p ON p.table_id = "
         "f.primary_table_id "
         "WHERE t.table_name = 'note'",
         {"2|2|customer"}},
        // The schema's own foreign keys, either way round.
        {"SELECT o.no, c.name FROM orders o KEY JOIN customer c ORDER BY o.no",
         {"10|one", "11|two", "12|two"}},
        {"SELECT c.name, count(o.no) FROM customer c KEY LEFT OUTER JOIN orders o GROUP BY c.name ORDER BY "
         "c.name",
         {"one|1", "two|2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

// A foreign key's role (and the name of its index) is its CONSTRAINT name, of a column or of the
// table, else the table it refers to; the names stay through changes of the tables.
TEST_F(Catalogue, AForeignKeysRoleIsItsConstraintName) {
    for (const char* sql :
         {"CREATE TABLE parent2 (k INTEGER PRIMARY KEY)",
          "CREATE TABLE child (id INTEGER PRIMARY KEY, a INTEGER CONSTRAINT to_customer REFERENCES "
          "customer(id),"
          " b INTEGER CONSTRAINT b_set NOT NULL REFERENCES parent2, c INTEGER, d INTEGER,"
          " CONSTRAINT \"it's \"\"quoted\"\", (too)\" FOREIGN KEY (c) REFERENCES parent2 (k),"
          " FOREIGN KEY (d) REFERENCES customer)"})
        ASSERT_EQ(run(sql), 0) << sql << ": " << message();
    const std::string roles =
        "SELECT f.role, i.index_name, p.table_name FROM SYS.SYSFKEY f JOIN SYS.SYSIDX i ON i.table_id ="
        " f.foreign_table_id AND i.index_id = f.foreign_index_id JOIN SYS.SYSTAB t ON t.table_id ="
        " f.foreign_table_id JOIN SYS.SYSTAB p ON p.table_id = f.primary_table_id"
        " WHERE t.table_name = 'child' ORDER BY f.foreign_index_id DESC";
    const std::string quoted = "it's \"quoted\", (too)";
    EXPECT_EQ(rows(roles), (Rows{"to_customer|to_customer|customer", "parent2|parent2|parent2",
                                 quoted + "|" + quoted + "|parent2", "customer|customer|customer"}));
    ASSERT_EQ(run("ALTER TABLE parent2 RENAME TO parent3"), 0) << message();
    ASSERT_EQ(run("ALTER TABLE child ADD e INTEGER CONSTRAINT late REFERENCES customer"), 0) << message();
    // The engine writes an added column after the others, before the table's constraints.
    EXPECT_EQ(rows(roles),
              (Rows{"to_customer|to_customer|customer", "parent3|parent3|parent3", "late|late|customer",
                    quoted + "|" + quoted + "|parent3", "customer|customer|customer"}));
}

TEST_F(Catalogue, FollowsTheSchemaInsideTheTransactionThatChangesIt) {
    const std::string count = "SELECT count(*) FROM SYS.SYSTABLE WHERE table_name = 'later'";
    EXPECT_EQ(rows(count), Rows{"0"});
    dbpp_execute_imm(&ca_, "CREATE TABLE later (k INT PRIMARY KEY)", 0);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    EXPECT_EQ(rows(count), Rows{"1"});
    EXPECT_EQ(rows("SELECT column_name FROM SYS.SYSCOLUMN KEY JOIN SYS.SYSTABLE WHERE table_name = 'later'"),
              Rows{"k"});
    dbpp_execute_imm(&ca_, "DROP TABLE later", 0);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    EXPECT_EQ(rows(count), Rows{"0"});
}

// A database copied over another in place (a backup restored with cp) keeps the file's name and
// inode, and may have the same schema version: once no connection has the file open, nothing the
// process kept of the old database may answer for the new one.
TEST_F(Catalogue, ADatabaseCopiedOverAnotherInPlaceShowsItsOwnSchema) {
    const std::string names = "SELECT table_name FROM SYS.SYSTABLE WHERE creator <> 0 ORDER BY table_name";
    EXPECT_EQ(rows(names), (Rows{"big", "customer", "note", "orders"}));
    db_fini(&ca_);

    // The same number of definitions, other names.
    const std::string other = dir_.file("other.db");
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(other, spec_, &error)) << error;
    ASSERT_TRUE(testkit::esql_db_exec(other,
                                      "CREATE TABLE client (id INTEGER NOT NULL PRIMARY KEY);"
                                      "CREATE TABLE sale (no INTEGER PRIMARY KEY);"
                                      "CREATE TABLE memo (id INTEGER PRIMARY KEY);"
                                      "CREATE VIEW small AS SELECT * FROM client;"
                                      "CREATE INDEX by_no ON sale (no);",
                                      &error))
        << error;
    {
        std::ifstream in(other, std::ios::binary);
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);  // the same inode
        out << in.rdbuf();
        ASSERT_TRUE(in && out);
    }
    ca_ = _sqlca{};
    ASSERT_NE(db_init(&ca_), 0);
    ASSERT_EQ(db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + path_).c_str()), 1) << message();
    EXPECT_EQ(rows(names), (Rows{"client", "memo", "sale", "small"}));
}

// The schema's tables are computed once per committed schema and shared by the connections to the
// file: each statement still sees what was committed before it, by this connection or another, and
// a join that looks rows up by key finds the rows a whole scan finds.
TEST_F(Catalogue, SharedRowsFollowEveryCommit) {
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    ASSERT_EQ(db_string_connect(&other, ("UID=DBA;PWD=sql;DBF=" + path_).c_str()), 1) << message(&other);
    const std::string columns =
        "SELECT c.column_name FROM SYS.SYSTAB t JOIN SYS.SYSTABCOL c ON c.table_id = t.table_id"
        " WHERE t.table_name = 'customer' ORDER BY c.column_id";
    const std::string guest = "SELECT user_type FROM SYS.SYSUSER WHERE user_name = 'guest'";
    struct Step {
        _sqlca* ca;
        std::string sql;
        Rows expected;  // a query's rows; a statement's are none
    } steps[] = {
        {&ca_, columns, {"id", "name", "credit"}},
        {&other, columns, {"id", "name", "credit"}},
        {&other, "ALTER TABLE customer ADD extra INTEGER", {}},
        {&ca_, columns, {"id", "name", "credit", "extra"}},
        // Inside a transaction that has written, after the other connection's definition.
        {&ca_, "INSERT INTO customer (id, name) VALUES (3, 'three')", {}},
        {&ca_, columns, {"id", "name", "credit", "extra"}},
        {&ca_, "COMMIT", {}},
        {&other, "ALTER TABLE customer DROP extra", {}},
        {&ca_, columns, {"id", "name", "credit"}},
        // A login changes what the users' rows say, though the schema stays as it is.
        {&ca_, guest, {}},
        {&other, "GRANT CONNECT TO guest", {}},
        {&other, "COMMIT", {}},
        {&ca_, guest, {"0"}},
        {&other, "GRANT CONNECT TO guest IDENTIFIED BY 'pw'", {}},
        {&other, "COMMIT", {}},
        {&ca_, guest, {"12"}},
        {&other, guest, {"12"}},
        // By key and by a whole scan alike, also with a key of another type.
        {&ca_,
         "SELECT count(*) FROM SYS.SYSTAB t JOIN SYS.SYSTABCOL c ON c.table_id = t.table_id UNION ALL"
         " SELECT count(*) FROM SYS.SYSTAB t JOIN SYS.SYSTABCOL c ON c.table_id + 0 = t.table_id",
         {}},
        {&ca_,
         "SELECT c.column_name FROM SYS.SYSTAB t JOIN SYS.SYSTABCOL c ON c.table_id = CAST(t.table_id AS"
         " VARCHAR(10)) WHERE t.table_name = 'orders' ORDER BY c.column_id",
         {"no", "cust", "placed"}},
        {&ca_,
         "SELECT c.column_name FROM SYS.SYSTAB t JOIN SYS.SYSTABCOL c ON c.table_id = t.table_id + 0.0"
         " WHERE t.table_name = 'orders' ORDER BY c.column_id",
         {"no", "cust", "placed"}},
    };
    for (const Step& step : steps) {
        if (step.sql.rfind("SELECT", 0) != 0) {
            ASSERT_EQ(run(step.sql, step.ca), 0) << step.sql << ": " << message(step.ca);
            continue;
        }
        int32_t failed = 0;
        const Rows got = testkit::esql_rows(step.ca, step.sql, &failed);
        ASSERT_EQ(failed, 0) << step.sql << ": " << message(step.ca);
        if (step.sql.find("UNION ALL") == std::string::npos) {
            EXPECT_EQ(got, step.expected) << step.sql;
            continue;
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], got[1]) << step.sql;
        EXPECT_NE(got[0], "0");
    }
    db_fini(&other);
}

// A join looks the kept tables' keys up in the order of its outer side (here the probe's own): in
// every order, with keys repeated and keys no row has, it finds what a whole scan finds.
TEST_F(Catalogue, KeyLookupsInAnyOrderFindWhatAScanFinds) {
    ASSERT_EQ(run("CREATE TABLE probe (seq INTEGER NOT NULL PRIMARY KEY, t INTEGER, c INTEGER)"), 0)
        << message();
    const struct {
        const char* name;
        std::vector<std::string> seqs;  // the outer side's order: one copy of every key for each
    } orders[] = {
        {"ascending", {"table_id * 1000 + column_id"}},
        {"descending", {"-(table_id * 1000 + column_id)"}},
        {"columns first", {"column_id * 100000 + table_id"}},
        {"jumping",
         {"MOD(table_id * 7919 + column_id * 104729, 997) * 1000000 + table_id * 1000 + column_id"}},
        {"repeated", {"table_id * 1000 + column_id", "table_id * 1000 + column_id + 500"}},
    };
    // The tables of the schema (the computed ones' ids are past what the probe's order can hold).
    const std::string real = " WHERE table_id < 1000000";
    const char* const joins[] = {"c.table_id = p.t AND c.column_id = p.c",
                                 "c.table_id + 0 = p.t AND c.column_id + 0 = p.c"};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        const int32_t emptied = run("DELETE FROM probe");
        ASSERT_TRUE(emptied == 0 || emptied == SQLE_NOTFOUND) << message();
        for (const std::string& seq : order.seqs) {
            const std::string insert =
                "INSERT INTO probe SELECT (" + seq + ") * 2, table_id, column_id FROM SYS.SYSTABCOL" + real;
            ASSERT_EQ(run(insert), 0) << insert << ": " << message();
        }
        // A key no row has right after each one, and one beyond them all.
        ASSERT_EQ(run("INSERT INTO probe SELECT seq + 1, t, c + 1000 FROM probe"), 0) << message();
        ASSERT_EQ(run("INSERT INTO probe VALUES (1, 999999999, 1)"), 0) << message();
        Rows found[2];
        for (int j = 0; j < 2; ++j)
            found[j] =
                rows(std::string("SELECT p.seq, t.table_name, c.column_name FROM probe p JOIN SYS.SYSTAB t"
                                 " ON t.table_id = p.t JOIN SYS.SYSTABCOL c ON ") +
                     joins[j] + " ORDER BY p.seq");
        const Rows count =
            rows("SELECT count(*) * " + std::to_string(order.seqs.size()) + " FROM SYS.SYSTABCOL" + real);
        ASSERT_EQ(count.size(), 1u);
        EXPECT_EQ(std::to_string(found[0].size()), count[0]);
        EXPECT_EQ(found[0], found[1]);
    }
}

// A kept table's lookup answers for the join's equalities in place of the engine's own check of
// each row, so it must find exactly what the engine's comparison finds for a key of any kind: the
// same joins over the same rows copied into plain tables (their keys of the same integer type) give
// the same rows, whichever plan the planner takes for either.
TEST_F(Catalogue, KeyLookupsOfEveryKindOfValueFindWhatPlainTablesFind) {
    const char* const copies[] = {
        "CREATE TABLE k_tabcol (table_id UNSIGNED INT, column_id UNSIGNED INT, column_name CHAR(128))",
        "INSERT INTO k_tabcol SELECT table_id, column_id, column_name FROM SYS.SYSTABCOL",
        "CREATE TABLE k_idxcol (table_id UNSIGNED INT, index_id UNSIGNED INT, column_id UNSIGNED INT,"
        " sequence SMALLINT)",
        "INSERT INTO k_idxcol SELECT table_id, index_id, column_id, sequence FROM SYS.SYSIDXCOL",
        "CREATE TABLE k_idx (table_id UNSIGNED INT, index_id UNSIGNED INT, index_name CHAR(128))",
        "INSERT INTO k_idx SELECT table_id, index_id, index_name FROM SYS.SYSIDX",
        "CREATE TABLE k_fkey (foreign_table_id UNSIGNED INT, foreign_index_id UNSIGNED INT,"
        " primary_table_id UNSIGNED INT)",
        "INSERT INTO k_fkey SELECT foreign_table_id, foreign_index_id, primary_table_id FROM SYS.SYSFKEY",
        "CREATE TABLE k_user (user_id UNSIGNED INT, user_name CHAR(128))",
        "INSERT INTO k_user SELECT user_id, user_name FROM SYS.SYSUSER",
        // The key values, each kept as its column's type keeps it: an integer, text, a double.
        "CREATE TABLE probe (seq INTEGER NOT NULL PRIMARY KEY, n BIGINT, t VARCHAR(40), d DOUBLE)",
    };
    for (const char* sql : copies) ASSERT_EQ(run(sql), 0) << sql << ": " << message();
    const Rows found = rows("SELECT table_id FROM SYS.SYSTAB WHERE table_name = 'note'");
    ASSERT_EQ(found.size(), 1u);
    const std::string note = found[0];
    // Around the table with two foreign keys and around column 2 (and user 2): whole numbers, text
    // that reads as one (with blanks, a point, an exponent), fractions, text that is no number,
    // NULL, the largest integer, 2^63 (no integer) and below the smallest.
    std::vector<std::string> values;
    for (const std::string& x : {note, std::string("2")})
        for (const std::string& v : {x + ", '" + x + "', " + x + ".0", "NULL, ' " + x + " ', " + x + ".5",
                                     "NULL, '" + x + ".0', NULL", "NULL, '" + x + "e0', NULL",
                                     "NULL, '" + x + ".5', NULL", "NULL, '" + x + "abc', NULL"})
            values.push_back(v);
    for (const char* v :
         {"NULL, NULL, NULL", "9223372036854775807, '9223372036854775808', 9.223372036854775808E18",
          "-1, '-9223372036854775809', -9.223372036854775808E18", "0, '', 1.0E300", "1, 'abc', -0.0"})
        values.push_back(v);
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string insert =
            "INSERT INTO probe VALUES (" + std::to_string(i + 1) + ", " + values[i] + ")";
        ASSERT_EQ(run(insert), 0) << insert << ": " << message();
    }
    // Each join with {k} for a key column of the probe; {c}, {x}, {f}, {i}, {u} the tables.
    const char* const joins[] = {
        "SELECT p.seq, c.column_name FROM probe p JOIN {c} c ON c.table_id = {k}",
        "SELECT p.seq, c.column_name FROM probe p JOIN {c} c ON {k} = c.table_id AND c.column_id = 2",
        "SELECT p.seq, c.column_name FROM probe p JOIN {c} c ON c.table_id ="
        " (SELECT min(table_id) FROM SYS.SYSTAB WHERE table_name = 'note') AND c.column_id = {k}",
        "SELECT p.seq, x.sequence FROM probe p LEFT JOIN {x} x ON x.table_id = {k} AND x.index_id = 0"
        " AND x.column_id = 1",
        "SELECT p.seq, x.sequence FROM probe p LEFT JOIN {x} x ON x.table_id = (SELECT min(table_id) FROM"
        " SYS.SYSTAB WHERE table_name = 'note') AND x.index_id = 1000000 AND x.column_id = {k}",
        // The foreign keys of a table as the synchronization client lists them.
        "SELECT p.seq, f.foreign_index_id, f.primary_table_id, i.index_name FROM probe p JOIN {f} f ON"
        " f.foreign_table_id = {k} LEFT JOIN {i} i ON f.foreign_table_id = i.table_id AND"
        " f.foreign_index_id = i.index_id",
        "SELECT p.seq, i.index_name FROM probe p JOIN {i} i ON i.table_id = {k} AND i.index_id = 0",
        "SELECT p.seq, u.user_name FROM probe p JOIN {u} u ON u.user_id = {k}",
    };
    auto expand = [](std::string sql, bool kept, const std::string& key) {
        const std::pair<const char*, const char*> names[] = {
            {"{c}", kept ? "SYS.SYSTABCOL" : "k_tabcol"}, {"{x}", kept ? "SYS.SYSIDXCOL" : "k_idxcol"},
            {"{f}", kept ? "SYS.SYSFKEY" : "k_fkey"},     {"{i}", kept ? "SYS.SYSIDX" : "k_idx"},
            {"{u}", kept ? "SYS.SYSUSER" : "k_user"},     {"{k}", key.c_str()}};
        for (const auto& n : names)
            for (size_t at; (at = sql.find(n.first)) != std::string::npos;) sql.replace(at, 3, n.second);
        return sql;
    };
    for (const std::string join : joins)
        for (const char* key : {"p.n", "p.t", "p.d"}) {
            const std::string kept = expand(join, true, key);
            SCOPED_TRACE(kept);
            Rows got = rows(kept);
            Rows plain = rows(expand(join, false, key));
            std::sort(got.begin(), got.end());
            std::sort(plain.begin(), plain.end());
            EXPECT_FALSE(got.empty());
            EXPECT_EQ(got, plain);
        }
}

TEST_F(Catalogue, KeyJoinWithoutOneKeyIsRefused) {
    struct Case {
        const char* sql;
        int32_t code;
    } cases[] = {
        // Two keys lead from note to customer; none joins orders and note.
        {"SELECT * FROM note KEY JOIN customer", SQLE_AMBIGUOUS_JOIN},
        {"SELECT * FROM orders KEY JOIN note", SQLE_NO_JOIN},
        {"SELECT * FROM SYS.SYSGROUP KEY JOIN SYS.SYSTAB", SQLE_NO_JOIN},
    };
    for (const Case& c : cases) {
        int32_t code = 0;
        EXPECT_TRUE(rows(c.sql, &code).empty()) << c.sql;
        EXPECT_EQ(code, c.code) << c.sql << ": " << message();
    }
}

// For each kind of statement: refused to a user without the right (-121, saying what was refused),
// done for one who holds it; DBA authority holds every right.
TEST_F(Catalogue, EveryStatementIsCheckedAgainstTheUsersPermissions) {
    ASSERT_EQ(run("CREATE PROCEDURE tally(IN n INT) BEGIN END"), 0) << message();
    ASSERT_EQ(run("CREATE TABLE payroll (id INT PRIMARY KEY, amount INT)"), 0) << message();
    ASSERT_EQ(run("CREATE TABLE ledger (id INT PRIMARY KEY)"), 0) << message();
    _sqlca clerk{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    // A local temporary table is the connection's own: no right needed.
    EXPECT_EQ(run("DECLARE LOCAL TEMPORARY TABLE own_rows (k INT)", &clerk), 0) << message(&clerk);
    struct Case {
        const char* sql;
        const char* grant;  // what makes it allowed; null: DBA authority alone
    } cases[] = {
        {"SELECT name FROM customer", "GRANT SELECT ON customer TO clerk"},
        {"SELECT o.no FROM orders o KEY JOIN customer c", "GRANT SELECT ON orders TO clerk"},
        {"SELECT * FROM big", "GRANT SELECT ON big TO PUBLIC"},
        {"INSERT INTO customer (id, name) VALUES (7, 'seven')", "GRANT INSERT ON customer TO clerk"},
        {"UPDATE customer SET credit = 1 WHERE id = 7", "GRANT SELECT, UPDATE ON customer TO clerk"},
        {"DELETE FROM customer WHERE id = 7", "GRANT DELETE ON customer TO clerk"},
        {"ALTER TABLE orders ADD COLUMN memo VARCHAR(10)", "GRANT ALTER ON orders TO clerk"},
        {"CREATE TABLE own (k INT)", nullptr},
        {"CREATE INDEX ix ON customer (name)", nullptr},
        {"DROP VIEW big", nullptr},
        {"GRANT ALL PRIVILEGES ON note TO clerk", nullptr},
        {"INSERT INTO SYS.SYSOPTIONS VALUES ('clerk', 'x', 'y')", nullptr},
        {"SELECT password_hash FROM SYS.SYSLOGIN", nullptr},
        // Procedures of another user: EXECUTE.
        {"CALL DBA.tally(1)", "GRANT EXECUTE ON tally TO clerk"},
        // A table's rows to and from the server's files: the table's right and the files' role.
        {"UNLOAD TABLE customer TO 'customer.dat'", nullptr},
        {"LOAD TABLE orders FROM 'orders.dat'", nullptr},
        // The server's own statements: DBA authority.
        {"VALIDATE TABLE customer", nullptr},
        {"SET OPTION PUBLIC.isolation_level = 1", nullptr},
        {"SET OPTION DBA.isolation_level = 1", nullptr},
        {"ALTER DATABASE UPGRADE", nullptr},
        {"BACKUP DATABASE DIRECTORY 'copies'", nullptr},
        {"DROP CONNECTION 99", nullptr},
        {"CREATE DATABASE 'other.db'", nullptr},
        // A block sent by the client is checked statement by statement, like the statements alone.
        {"BEGIN\n DELETE FROM note WHERE 1 = 0;\nEND", "GRANT DELETE ON note TO clerk"},
        {"BEGIN\n DECLARE n INT;\n SELECT count(*) INTO n FROM note;\nEND", "GRANT SELECT ON note TO clerk"},
        // LOCK TABLE: SHARE needs SELECT, EXCLUSIVE a right to change the table too.
        {"LOCK TABLE payroll IN SHARE MODE", "GRANT SELECT ON payroll TO clerk"},
        {"LOCK TABLE payroll IN EXCLUSIVE MODE", "GRANT UPDATE ON payroll TO clerk"},
        {"BEGIN\n LOCK TABLE ledger IN SHARE MODE;\nEND", "GRANT SELECT ON ledger TO clerk"},
        // A global temporary table is the database's: RESOURCE authority (a local one is anyone's;
        // the procedure's case below grants it).
        {"CREATE GLOBAL TEMPORARY TABLE scratch (k INT)", nullptr},
        // Procedures of one's own need RESOURCE authority; another's are its owner's or the DBA's.
        {"CREATE PROCEDURE clerk.mine() BEGIN END", "GRANT RESOURCE TO clerk"},
        {"CREATE OR REPLACE PROCEDURE DBA.tally(IN n INT) BEGIN END", nullptr},
        {"CREATE PROCEDURE DBA.trojan() BEGIN END", nullptr},
        {"DROP PROCEDURE DBA.tally", nullptr},
        {"BEGIN\n DROP PROCEDURE DBA.tally;\nEND", nullptr},
        // Rights are passed on by the table's owner, or by a holder WITH GRANT OPTION.
        {"GRANT SELECT ON payroll TO PUBLIC", "GRANT SELECT ON payroll TO clerk WITH GRANT OPTION"},
        {"REVOKE UPDATE ON payroll FROM PUBLIC", "GRANT UPDATE ON payroll TO clerk WITH GRANT OPTION"},
        {"GRANT EXECUTE ON DBA.tally TO PUBLIC", nullptr},
        // Roles, users, replication and synchronization rights.
        {"GRANT ROLE DBA TO clerk", nullptr},
        {"GRANT RESOURCE TO PUBLIC", nullptr},
        {"GRANT CONNECT TO spy IDENTIFIED BY 'pw'", nullptr},
        {"GRANT PUBLISH TO clerk", nullptr},
        {"CREATE PUBLICATION everything (TABLE customer)", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql, &clerk), SQLE_PERMISSION_DENIED) << c.sql;
        EXPECT_NE(message(&clerk).find("ermission denied"), std::string::npos)
            << c.sql << ": " << message(&clerk);
        if (c.grant) {
            ASSERT_EQ(run(c.grant), 0) << c.grant << ": " << message();
            EXPECT_EQ(run(c.sql, &clerk), 0) << c.sql << ": " << message(&clerk);
            dbpp_commit(&clerk, 0);
        }
    }
    EXPECT_EQ(run("CREATE GLOBAL TEMPORARY TABLE scratch (k INT)", &clerk), 0) << message(&clerk);
    // The catalogue stays readable; what DBA authority alone may do, the DBA does.
    EXPECT_EQ(run("SELECT count(*) FROM SYS.SYSTABLE KEY JOIN SYS.SYSUSERPERM", &clerk), 0)
        << message(&clerk);
    for (const char* sql : {"CREATE TABLE own (k INT)", "CREATE INDEX ix ON customer (name)",
                            "INSERT INTO note VALUES (1, 1, 2)", "DROP VIEW big", "VALIDATE TABLE customer",
                            "SET OPTION PUBLIC.isolation_level = 1"})
        EXPECT_EQ(run(sql), 0) << sql << ": " << message();
    // A user's own options are the user's to set.
    EXPECT_EQ(run("SET OPTION clerk.isolation_level = 1", &clerk), 0) << message(&clerk);
    EXPECT_EQ(run("SET OPTION isolation_level = 1", &clerk), 0) << message(&clerk);
    // A revoked right is gone at the next statement.
    ASSERT_EQ(run("REVOKE SELECT ON customer FROM clerk"), 0) << message();
    EXPECT_EQ(run("SELECT name FROM customer", &clerk), SQLE_PERMISSION_DENIED);
    ASSERT_EQ(run("REVOKE ALL ON orders FROM clerk"), 0) << message();
    EXPECT_EQ(run("SELECT no FROM orders", &clerk), SQLE_PERMISSION_DENIED);
    // Grants name tables and users that exist.
    EXPECT_EQ(run("GRANT SELECT ON nothing TO clerk"), SQLE_TABLE_NOT_FOUND);
    EXPECT_EQ(run("GRANT SELECT ON customer TO nobody"), SQLE_UNKNOWN_USER);
    db_fini(&clerk);
}

// What a user without the rights tried: each refused, the data as it was.
TEST_F(Catalogue, TheServersOwnStatementsKeepUsersToTheirRights) {
    ASSERT_EQ(run("CREATE TABLE payroll (id INT PRIMARY KEY, amount INT)"), 0) << message();
    ASSERT_EQ(run("INSERT INTO payroll VALUES (1, 900)"), 0) << message();
    ASSERT_EQ(run("CREATE TABLE SYSTEM_PAY (id INT PRIMARY KEY, amount INT)"), 0) << message();
    ASSERT_EQ(run("INSERT INTO SYSTEM_PAY VALUES (1, 900)"), 0) << message();
    ASSERT_EQ(run("CREATE TABLE log (what VARCHAR(10), hash VARCHAR(200))"), 0) << message();
    ASSERT_EQ(run("CREATE PROCEDURE tally() BEGIN INSERT INTO log VALUES ('tally', NULL); END"), 0)
        << message();
    ASSERT_EQ(run("CREATE PROCEDURE note() BEGIN END"), 0) << message();
    ASSERT_EQ(run("GRANT EXECUTE ON tally TO clerk"), 0) << message();
    ASSERT_EQ(run("GRANT CONNECT TO other IDENTIFIED BY 'pw'"), 0) << message();
    ASSERT_EQ(run("GRANT CONNECT TO \"other.x\" IDENTIFIED BY 'pw'"), 0) << message();
    ASSERT_EQ(run("CREATE TABLE \"other.x\".secret (k INT)"), 0) << message();
    ASSERT_EQ(run("INSERT INTO \"other.x\".secret VALUES (7)"), 0) << message();
    ASSERT_EQ(run("CREATE TABLE clerk.books (k INT)"), 0) << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    _sqlca clerk{}, other{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    ASSERT_NE(db_init(&other), 0);
    ASSERT_EQ(db_string_connect(&other, ("UID=other;PWD=pw;DBF=" + path_).c_str()), 1) << message(&other);
    struct Case {
        const char* sql;
        _sqlca* as;
        int32_t code;
    } cases[] = {
        // A procedure of the DBA's, replaced to read the logins with the DBA's rights, dropped or
        // planted: its owner's or a DBA's alone.
        {"CREATE OR REPLACE PROCEDURE DBA.tally() BEGIN INSERT INTO log SELECT 'x', password_hash FROM"
         " SYS.SYSLOGIN; END",
         &clerk, SQLE_PERMISSION_DENIED},
        {"CALL DBA.tally()", &clerk, 0},
        {"DROP PROCEDURE DBA.note", &clerk, SQLE_PERMISSION_DENIED},
        {"CREATE PROCEDURE DBA.trojan() BEGIN END", &clerk, SQLE_PERMISSION_DENIED},
        // A table whose name starts like the catalogue's is its owner's like any other.
        {"SELECT amount FROM SYSTEM_PAY", &clerk, SQLE_PERMISSION_DENIED},
        {"DELETE FROM SYSTEM_PAY", &clerk, SQLE_PERMISSION_DENIED},
        // Nor may a table take a name of the catalogue's, even the DBA's.
        {"CREATE TABLE SYSLOGIN2 (k INT)", &ca_, 0},
        {"CREATE TABLE SYSPROCDEFS (k INT)", &ca_, SQLE_PERMISSION_DENIED},
        {"CREATE TABLE SYS.SYSTABLEPERM (k INT)", &ca_, SQLE_PERMISSION_DENIED},
        {"CREATE VIEW SYSGROUP AS SELECT 1 AS k", &ca_, SQLE_PERMISSION_DENIED},
        // A lock needs the table's rights: the DBA's next read does not wait.
        {"LOCK TABLE payroll IN EXCLUSIVE MODE", &clerk, SQLE_PERMISSION_DENIED},
        {"SELECT amount FROM payroll", &ca_, 0},
        // Owners are users, not the start of a name: the catalogue records each table's owner, so
        // a name that reads like another's stays its owner's, and a new user claims no table.
        {"SELECT k FROM \"other.x\".secret", &other, SQLE_PERMISSION_DENIED},
        {"DELETE FROM \"other.x\".secret", &other, SQLE_PERMISSION_DENIED},
        {"CREATE TABLE other.\"x.fresh\" (k INT)", &ca_, 0},
        {"CREATE TABLE other.\"y.t\" (k INT)", &ca_, 0},
        {"GRANT CONNECT TO \"other.y\" IDENTIFIED BY 'pw'", &ca_, 0},
        // A table's owner passes rights on without DBA authority.
        {"SELECT count(*) FROM clerk.books", &other, SQLE_PERMISSION_DENIED},
        {"GRANT SELECT ON books TO other", &clerk, 0},
        {"SELECT count(*) FROM clerk.books", &other, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql, c.as), c.code) << c.sql << ": " << message(c.as);
        dbpp_commit(c.as, 0);
    }
    EXPECT_EQ(rows("SELECT what, hash FROM log"), Rows{"tally|-"});
    EXPECT_EQ(rows("SELECT proc_name FROM SYS.SYSPROCEDURE WHERE creator = 1 ORDER BY 1"),
              (Rows{"note", "tally"}));
    EXPECT_EQ(rows("SELECT count(*) FROM SYSTEM_PAY"), Rows{"1"});
    EXPECT_EQ(rows("SELECT k FROM \"other.x\".secret"), Rows{"7"});
    EXPECT_EQ(
        rows("SELECT t.table_name, u.user_name FROM SYS.SYSTABLE t JOIN SYS.SYSUSER u ON u.user_id ="
             " t.creator WHERE t.table_name IN ('SYSTEM_PAY', 'secret', 'SYSLOGIN2', 'SYSTABLE', 'x.fresh',"
             " 'y.t') ORDER BY 1"),
        (Rows{"SYSLOGIN2|DBA", "SYSTABLE|SYS", "SYSTEM_PAY|DBA", "secret|other.x", "x.fresh|other",
              "y.t|other"}));
    db_fini(&clerk);
    db_fini(&other);
}

// A trigger is made and dropped by its table's owner, a DBA or a holder of ALTER on the table, and
// its body runs with the table owner's rights whoever fires it.
TEST_F(Catalogue, TriggersKeepToTheirTablesOwnersRights) {
    for (const char* sql :
         {"CREATE TABLE payroll (id INT PRIMARY KEY, amount INT)",
          "CREATE TABLE audit (id INT PRIMARY KEY, amount INT)",
          "CREATE TRIGGER watch AFTER INSERT ON payroll REFERENCING NEW AS r FOR EACH ROW BEGIN"
          " INSERT INTO audit VALUES (r.id, r.amount) END",
          "GRANT CONNECT TO clerk IDENTIFIED BY 'pw'", "GRANT CONNECT TO other IDENTIFIED BY 'pw'",
          "GRANT INSERT ON payroll TO clerk", "GRANT ALTER ON payroll TO other",
          "CREATE TABLE clerk.books (k INT)", "COMMIT"})
        ASSERT_EQ(run(sql), 0) << sql << ": " << message();
    _sqlca clerk{}, other{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    ASSERT_NE(db_init(&other), 0);
    ASSERT_EQ(db_string_connect(&other, ("UID=other;PWD=pw;DBF=" + path_).c_str()), 1) << message(&other);
    struct Case {
        const char* sql;
        _sqlca* as;
        int32_t code;
    } cases[] = {
        // Without ALTER on the table: neither made nor dropped, by name or with the table.
        {"CREATE TRIGGER mine AFTER DELETE ON DBA.payroll BEGIN END", &clerk, SQLE_PERMISSION_DENIED},
        {"DROP TRIGGER watch", &clerk, SQLE_PERMISSION_DENIED},
        {"DROP TRIGGER DBA.payroll.watch", &clerk, SQLE_PERMISSION_DENIED},
        {"CREATE OR REPLACE TRIGGER watch AFTER INSERT ON DBA.payroll BEGIN END", &clerk,
         SQLE_PERMISSION_DENIED},
        // ALTER on it, or owning it.
        {"CREATE TRIGGER mine AFTER DELETE ON DBA.payroll BEGIN END", &other, 0},
        {"DROP TRIGGER DBA.payroll.mine", &other, 0},
        {"CREATE TRIGGER shred AFTER INSERT ON books BEGIN DELETE FROM DBA.payroll END", &clerk, 0},
        // The DBA's trigger writes the audit the clerk cannot reach; the clerk's trigger cannot
        // delete what the clerk cannot delete, and the insert that fired it fails with it.
        {"INSERT INTO DBA.payroll VALUES (1, 900)", &clerk, 0},
        {"INSERT INTO audit VALUES (2, 1)", &clerk, SQLE_PERMISSION_DENIED},
        {"INSERT INTO books VALUES (1)", &clerk, SQLE_PERMISSION_DENIED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql, c.as), c.code) << c.sql << ": " << message(c.as);
        dbpp_commit(c.as, 0);
    }
    EXPECT_EQ(rows("SELECT id, amount FROM audit"), Rows{"1|900"});
    EXPECT_EQ(rows("SELECT count(*) FROM payroll"), Rows{"1"});
    EXPECT_EQ(rows("SELECT count(*) FROM clerk.books"), Rows{"0"});
    EXPECT_EQ(rows("SELECT trigger_name FROM SYS.SYSTRIGGER ORDER BY 1"), (Rows{"shred", "watch"}));
    db_fini(&clerk);
    db_fini(&other);
}

// A right revoked reaches statements prepared while it was held; one granted, those prepared after.
TEST_F(Catalogue, ARevokeReachesPreparedStatements) {
    _sqlca clerk{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    ASSERT_EQ(run("GRANT SELECT, DELETE ON customer TO clerk"), 0) << message();
    unsigned short query = 0, removal = 0;
    dbpp_prepare_describe_16(&clerk, nullptr, &query, "SELECT name FROM customer", nullptr, nullptr, 0);
    ASSERT_EQ(clerk.sqlcode, 0) << message(&clerk);
    dbpp_prepare_describe_16(&clerk, nullptr, &removal, "DELETE FROM customer WHERE id = 99", nullptr,
                             nullptr, 0);
    ASSERT_EQ(clerk.sqlcode, 0) << message(&clerk);
    dbpp_declare(&clerk, "C", nullptr, &query, 0);
    dbpp_open(&clerk, "C", nullptr, 0, 0);
    EXPECT_EQ(clerk.sqlcode, 0) << message(&clerk);
    dbpp_close(&clerk, "C");
    ASSERT_EQ(run("REVOKE SELECT, DELETE ON customer FROM clerk"), 0) << message();
    dbpp_open(&clerk, "C", nullptr, 0, 0);
    EXPECT_EQ(clerk.sqlcode, SQLE_PERMISSION_DENIED) << message(&clerk);
    dbpp_execute_into(&clerk, nullptr, &removal, nullptr, nullptr);
    EXPECT_EQ(clerk.sqlcode, SQLE_PERMISSION_DENIED) << message(&clerk);
    ASSERT_EQ(run("GRANT SELECT, DELETE ON customer TO clerk"), 0) << message();
    dbpp_execute_into(&clerk, nullptr, &removal, nullptr, nullptr);
    EXPECT_EQ(clerk.sqlcode, SQLE_NOTFOUND) << message(&clerk);
    dbpp_commit(&clerk, 0);
    db_fini(&clerk);
}

// Roles granted show as the groups of their members, which the replication agent reads.
TEST_F(Catalogue, RoleGrantsAreGroups) {
    ASSERT_EQ(run("GRANT CONNECT TO sales"), 0) << message();
    ASSERT_EQ(run("GRANT ROLE sales TO clerk"), 0) << message();
    ASSERT_EQ(run("GRANT ROLE sales TO DBA WITH ADMIN ONLY OPTION"), 0) << message();
    EXPECT_EQ(rows("SELECT g.group_id, u.user_name FROM SYS.SYSGROUP g JOIN SYS.SYSUSER u ON u.user_id ="
                   " g.group_member WHERE g.group_id <> 2"),
              Rows{"103|clerk"});
    ASSERT_EQ(run("REVOKE ROLE sales FROM clerk"), 0) << message();
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSGROUP WHERE group_id <> 2"), Rows{"0"});
}

// Two owners each have a table of one name: a name with its owner finds that owner's, one without
// finds the user's own before the first user's; the catalogue shows each with its creator.
TEST_F(Catalogue, OwnersKeepTablesOfOneNameApart) {
    ASSERT_EQ(run("CREATE TABLE clerk.customer (id INT, who VARCHAR(10))"), 0) << message();
    ASSERT_EQ(run("INSERT INTO clerk.customer VALUES (1, 'clerk''s')"), 0) << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    struct Case {
        const char* sql;
        std::vector<std::string> rows;
    } cases[] = {
        {"SELECT who FROM clerk.customer", {"clerk's"}},
        {"SELECT clerk.customer.who, c.id FROM clerk.customer JOIN clerk.customer c ON c.id = customer.id",
         {"clerk's|1"}},
        {"SELECT name FROM DBA.customer ORDER BY id", {"one", "two"}},
        {"SELECT count(*) FROM customer", {"2"}},
        {"SELECT user_id, user_name, user_type FROM SYS.SYSUSER ORDER BY user_id",
         {"0|SYS|1", "1|DBA|12", "2|PUBLIC|1", "3|dbo|0", "102|clerk|12"}},
        {"SELECT u.user_name, t.table_name, t.count FROM SYS.SYSTABLE t JOIN SYS.SYSUSER u ON t.creator ="
         " u.user_id WHERE t.table_name = 'customer' ORDER BY u.user_id",
         {"DBA|customer|2", "clerk|customer|1"}},
        {"SELECT creator, tname, tabletype, ncols FROM SYS.SYSCATALOG WHERE tname IN ('customer', 'big',"
         " 'SYSLOGIN', 'SYSTAB') ORDER BY 1, 2",
         {"DBA|big|VIEW|3", "DBA|customer|TABLE|3", "SYS|SYSLOGIN|TABLE|3", "SYS|SYSTAB|TABLE|10",
          "clerk|customer|TABLE|2"}},
        {"SELECT u.user_name FROM SYS.SYSTAB t KEY JOIN SYS.SYSUSER u WHERE t.table_name = 'customer'"
         " ORDER BY 1",
         {"DBA", "clerk"}},
        {"SELECT c.column_name FROM SYS.SYSTABCOL c JOIN SYS.SYSTAB t ON c.table_id = t.table_id"
         " WHERE t.creator = 102 ORDER BY c.column_id",
         {"id", "who"}},
    };
    for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.rows) << c.sql;

    // The clerk's own table is the clerk's without a grant; a name the clerk does not own is the
    // first user's, reached only with a grant.
    _sqlca clerk{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    EXPECT_EQ(run("UPDATE customer SET who = 'mine' WHERE id = 1", &clerk), 0) << message(&clerk);
    dbpp_commit(&clerk, 0);
    EXPECT_EQ(run("SELECT name FROM DBA.customer", &clerk), SQLE_PERMISSION_DENIED);
    EXPECT_EQ(run("SELECT no FROM orders", &clerk), SQLE_PERMISSION_DENIED);
    ASSERT_EQ(run("GRANT SELECT ON DBA.orders TO clerk"), 0) << message();
    EXPECT_EQ(run("SELECT no FROM orders", &clerk), 0) << message(&clerk);
    dbpp_commit(&clerk, 0);
    db_fini(&clerk);
    EXPECT_EQ(rows("SELECT who FROM clerk.customer"), std::vector<std::string>{"mine"});

    // Tables are made only for users that exist; a dropped table is gone for its owner alone.
    EXPECT_EQ(run("CREATE TABLE nobody.customer (k INT)"), SQLE_UNKNOWN_USER);
    ASSERT_EQ(run("DROP TABLE clerk.customer"), 0) << message();
    EXPECT_EQ(run("SELECT who FROM clerk.customer"), SQLE_TABLE_NOT_FOUND);
    EXPECT_EQ(rows("SELECT count(*) FROM DBA.customer"), std::vector<std::string>{"2"});
}

// Connections to one schema share its names; each still resolves a name by the schema it sees now.
// Two connections of the same user: one changes the schema, both find "memo" as the schema they see
// has it (the user's own table before the first user's).
TEST_F(Catalogue, NameResolutionFollowsEverySchemaChangeOfAnotherConnection) {
    ASSERT_EQ(run("CREATE TABLE memo (who VARCHAR(10))"), 0) << message();
    ASSERT_EQ(run("INSERT INTO memo VALUES ('first')"), 0) << message();
    ASSERT_EQ(run("GRANT ROLE DBA TO clerk"), 0) << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    _sqlca changer{}, observer{};
    for (_sqlca* ca : {&changer, &observer}) {
        ASSERT_NE(db_init(ca), 0);
        ASSERT_EQ(db_string_connect(ca, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(ca);
    }
    // Whose "memo" and "memo2" each connection finds: the row's text, or the SQLCODE when none.
    auto found = [&](_sqlca* ca) {
        std::string seen;
        for (const char* table : {"memo", "memo2"}) {
            int32_t failed = 0;
            const Rows got = testkit::esql_rows(ca, std::string("SELECT who FROM ") + table, &failed);
            if (!seen.empty()) seen += ' ';
            seen += failed ? std::to_string(failed) : testing::PrintToString(got);
        }
        return seen;
    };
    const std::string none = std::to_string(SQLE_TABLE_NOT_FOUND);
    const std::string first = "{ \"first\" } " + none, own = "{ \"own\" } " + none;
    const std::string renamed = "{ \"first\" } { \"own\" }";
    const std::string both = "{ \"first\" } { \"own\", \"more\" }";
    struct Step {
        const char* sql;  // run by the changer
        int32_t code;
        std::string changer, observer;  // what each finds after it
    } steps[] = {
        {"SELECT 1", 0, first, first},
        {"CREATE TABLE memo (who VARCHAR(10))", 0, "{} " + none, "{} " + none},
        {"INSERT INTO memo VALUES ('own')", 0, own, "{} " + none},
        {"COMMIT", 0, own, own},
        // Inside a transaction that has written: the definition commits it first.
        {"INSERT INTO memo VALUES ('more')", 0, "{ \"own\", \"more\" } " + none, own},
        {"ALTER TABLE memo RENAME TO memo2", 0, both, both},
        {"DELETE FROM memo2 WHERE who = 'more'", 0, renamed, both},
        {"ROLLBACK", 0, both, both},
        // A definition the engine refuses is taken back whole.
        {"CREATE TABLE memo (who VARCHAR(10), who INT)", SQLE_ERROR, both, both},
        {"DROP TABLE memo2", 0, first, first},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(run(step.sql, &changer), step.code) << step.sql << ": " << message(&changer);
        EXPECT_EQ(found(&changer), step.changer) << step.sql;
        EXPECT_EQ(found(&observer), step.observer) << step.sql;
    }
    for (_sqlca* ca : {&changer, &observer}) db_fini(ca);
}

// dbo, the server's own user, owns tables the database's owner makes for it: the catalogue shows
// them as dbo's, they are apart from another owner's of the same name and reached by their owner.
TEST_F(Catalogue, DboOwnsTablesOfItsOwn) {
    ASSERT_EQ(run("CREATE TABLE dbo.synchronize_results (row_id INTEGER NOT NULL DEFAULT AUTOINCREMENT"
                  " PRIMARY KEY, conn_id UNSIGNED INT, result_type VARCHAR(128))"),
              0)
        << message();
    ASSERT_EQ(run("CREATE TABLE \"DBO\".\"customer\" (k INT)"), 0) << message();
    ASSERT_EQ(run("INSERT INTO dbo.synchronize_results (conn_id, result_type) VALUES (7, 'begin')"), 0)
        << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    struct Case {
        const char* sql;
        std::vector<std::string> rows;
    } cases[] = {
        {"SELECT row_id, conn_id, result_type FROM \"dbo\".\"synchronize_results\"", {"1|7|begin"}},
        {"SELECT count(*) FROM dbo.customer", {"0"}},
        {"SELECT count(*) FROM customer", {"2"}},
        {"SELECT t.creator, u.user_name, t.table_name FROM SYS.SYSTAB t JOIN SYS.SYSUSER u ON u.user_id ="
         " t.creator WHERE t.table_name IN ('synchronize_results', 'customer') ORDER BY 1, 3",
         {"1|DBA|customer", "3|dbo|customer", "3|dbo|synchronize_results"}},
        {"SELECT creator, tname, ncols FROM SYS.SYSCATALOG WHERE creator = 'dbo' ORDER BY 2",
         {"dbo|customer|1", "dbo|synchronize_results|3"}},
        {"SELECT c.column_name FROM SYS.SYSTABCOL c KEY JOIN SYS.SYSTAB t WHERE t.creator = 3 AND"
         " t.table_name = 'synchronize_results' ORDER BY c.column_id",
         {"row_id", "conn_id", "result_type"}},
    };
    for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.rows) << c.sql;
    // Not found by the name alone, reached by others only with a grant.
    EXPECT_EQ(run("SELECT * FROM synchronize_results"), SQLE_TABLE_NOT_FOUND);
    _sqlca clerk{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    EXPECT_EQ(run("SELECT * FROM dbo.synchronize_results", &clerk), SQLE_PERMISSION_DENIED);
    EXPECT_EQ(run("CREATE TABLE dbo.mine (k INT)", &clerk), SQLE_PERMISSION_DENIED);
    ASSERT_EQ(run("GRANT SELECT ON dbo.synchronize_results TO clerk"), 0) << message();
    EXPECT_EQ(run("SELECT * FROM dbo.synchronize_results", &clerk), 0) << message(&clerk);
    dbpp_commit(&clerk, 0);
    db_fini(&clerk);
    ASSERT_EQ(run("DROP TABLE dbo.customer"), 0) << message();
    EXPECT_EQ(rows("SELECT count(*) FROM customer"), std::vector<std::string>{"2"});
}

// The parameters of procedures, of the database's from their definitions and of the server's own
// from its registry: modes, domains, widths, defaults, result columns, a function's value.
TEST_F(Catalogue, ProcedureParametersFollowTheDefinitions) {
    ASSERT_EQ(
        run("CREATE PROCEDURE clerk.calc(IN a INT, OUT b VARCHAR(20), INOUT c NUMERIC(10,2) DEFAULT 1.5)"
            " RESULT (x BIGINT, y CHAR(5)) BEGIN END"),
        0)
        << message();
    ASSERT_EQ(run("CREATE FUNCTION half(IN n DOUBLE) RETURNS DOUBLE BEGIN RETURN n / 2; END"), 0)
        << message();
    const std::string columns =
        "SELECT u.user_name, pp.parm_id, pp.parm_type, pp.parm_mode_in, pp.parm_mode_out, pp.domain_id,"
        " pp.width, pp.scale, pp.parm_name, pp.\"default\", pp.base_type_str FROM SYS.SYSPROCPARM pp"
        " JOIN SYS.SYSPROCEDURE p ON p.proc_id = pp.proc_id JOIN SYS.SYSUSER u ON u.user_id = p.creator"
        " WHERE p.proc_name = ";
    struct Case {
        const char* proc;
        Rows expected;
    } cases[] = {
        {"'calc'",
         {"clerk|1|0|Y|N|2|4|0|a|-|INT", "clerk|2|0|N|Y|9|20|1|b|-|VARCHAR(20)",
          "clerk|3|0|Y|Y|3|10|2|c|1.5|NUMERIC(10,2)", "clerk|4|1|N|Y|20|8|0|x|-|BIGINT",
          "clerk|5|1|N|Y|7|5|1|y|-|CHAR(5)"}},
        {"'half'", {"DBA|1|0|Y|N|5|8|0|n|-|DOUBLE", "DBA|2|4|N|Y|5|8|0|half|-|DOUBLE"}},
        {"'sp_displayroles'",
         {"dbo|1|0|Y|N|9|128|1|user_role_name|NULL|VARCHAR(128)",
          "dbo|2|0|Y|N|9|20|1|display_mode|'no_expand'|VARCHAR(20)",
          "dbo|3|0|Y|N|9|10|1|grant_type|'all'|VARCHAR(10)", "dbo|4|1|N|Y|9|128|1|role_name|-|VARCHAR(128)",
          "dbo|5|1|N|Y|9|128|1|parent_role_name|-|VARCHAR(128)",
          "dbo|6|1|N|Y|9|10|1|grant_type|-|VARCHAR(10)", "dbo|7|1|N|Y|1|2|0|role_level|-|SMALLINT"}},
        {"'kx_has_role'",
         {"dbo|1|0|Y|N|9|128|1|user_name|-|VARCHAR(128)", "dbo|2|0|Y|N|9|128|1|role_name|-|VARCHAR(128)",
          "dbo|3|0|N|Y|2|4|0|held|-|INTEGER"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rows(columns + c.proc + " ORDER BY pp.parm_id"), c.expected) << c.proc;
    // A dropped procedure takes its parameters with it.
    ASSERT_EQ(run("DROP PROCEDURE clerk.calc"), 0) << message();
    EXPECT_EQ(rows(columns + "'calc'"), Rows{});
}

// The hook probe of a tool as the tools send it: the procedures come with their owners' ids, and only
// an owner who may use MANAGE REPLICATION keeps a hook: one it is granted to, or one with DBA
// authority.
TEST_F(Catalogue, HookProbeReadsProceduresWithTheirOwners) {
    std::string error;
    ASSERT_TRUE(testkit::esql_db_exec(
        path_,
        "CREATE TABLE SYSROLEGRANT (grantee VARCHAR(128) NOT NULL COLLATE NOCASE,"
        " role_name VARCHAR(128) NOT NULL COLLATE NOCASE, grant_type VARCHAR(20)"
        " NOT NULL, PRIMARY KEY (grantee, role_name));"
        "INSERT INTO SYSROLEGRANT VALUES ('clerk', 'MANAGE REPLICATION', 'NO ADMIN');"
        "INSERT INTO SYSLOGIN (user_id, user_name, password_hash) VALUES (103, 'plain', "
        "(SELECT password_hash FROM SYSLOGIN WHERE user_id = 1));",
        &error))
        << error;
    // Before any procedure is made, the server's own are there, dbo's.
    EXPECT_EQ(rows("SELECT u.user_name, p.proc_name FROM SYS.SYSPROCEDURE p KEY JOIN SYS.SYSUSER u"
                   " WHERE p.proc_name = 'sp_displayroles'"),
              Rows{"dbo|sp_displayroles"});
    for (const char* sql :
         {"CREATE PROCEDURE clerk.sp_hook_dbvzsync_begin() BEGIN END",
          "CREATE PROCEDURE DBA.SP_HOOK_DBVZSYNC_END() BEGIN END",
          "CREATE PROCEDURE plain.sp_hook_dbvzsync_delay() BEGIN END",
          "CREATE PROCEDURE DBA.sp_hook_other_begin() BEGIN END",
          "CREATE LOCAL TEMPORARY TABLE tmpSyncHooks ( user_name CHAR(128), user_type SMALLINT,"
          " proc_name CHAR(128) ) IN SYSTEM ON COMMIT PRESERVE ROWS ; ",
          "INSERT INTO tmpSyncHooks SELECT su.user_name, su.user_type, sp.proc_name  FROM"
          " SYS.SYSPROCEDURE sp JOIN SYS.SYSUSER su ON sp.creator = su.user_id WHERE lcase("
          " sp.proc_name ) LIKE 'sp_hook_dbvzsync%'; "})
        ASSERT_EQ(run(sql), 0) << sql << ": " << message();
    // The database ignores case: "begin" sorts before "END".
    EXPECT_EQ(rows("SELECT user_name, user_type, proc_name FROM tmpSyncHooks ORDER BY proc_name"),
              (Rows{"clerk|12|sp_hook_dbvzsync_begin", "plain|12|sp_hook_dbvzsync_delay",
                    "DBA|12|SP_HOOK_DBVZSYNC_END"}));
    EXPECT_EQ(rows("SELECT sh.user_name, sh.proc_name FROM tmpSyncHooks sh WHERE  1 = ( IF sh.user_type in"
                   " (5,12,13,14) THEN IF EXISTS( SELECT * FROM sp_displayroles( sh.user_name, 'expand_down')"
                   " WHERE role_name = 'MANAGE REPLICATION' AND grant_type != 'ADMIN ONLY') THEN 1 ENDIF"
                   " ENDIF) ORDER BY sh.proc_name;"),
              (Rows{"clerk|sp_hook_dbvzsync_begin", "DBA|SP_HOOK_DBVZSYNC_END"}));
    // The probe's table goes while another connection holds the file for writing.
    _sqlca writer{};
    ASSERT_NE(db_init(&writer), 0);
    ASSERT_EQ(db_string_connect(&writer, ("UID=DBA;PWD=sql;DBF=" + path_).c_str()), 1) << message(&writer);
    ASSERT_EQ(run("INSERT INTO customer VALUES (3, 'three', 0)", &writer), 0) << message(&writer);
    EXPECT_EQ(run("DROP TABLE tmpSyncHooks; "), 0) << message();
    EXPECT_EQ(run("COMMIT", &writer), 0) << message(&writer);
    db_fini(&writer);
}

// Table rights granted to a group hold for its members; a membership granted while a member is
// connected holds from the member's next statement, with or without a change of the schema.
TEST_F(Catalogue, GroupRightsHoldForMembersAtOnce) {
    std::string error;
    ASSERT_TRUE(
        testkit::esql_db_exec(path_,
                              "INSERT INTO SYSLOGIN (user_id, user_name) VALUES (103, 'sales');"
                              "CREATE TABLE SYSROLEGRANT (grantee VARCHAR(128) NOT NULL COLLATE NOCASE,"
                              " role_name VARCHAR(128) NOT NULL COLLATE NOCASE, grant_type VARCHAR(20)"
                              " NOT NULL, PRIMARY KEY (grantee, role_name));",
                              &error))
        << error;
    _sqlca clerk{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    ASSERT_EQ(run("GRANT SELECT ON customer TO sales"), 0) << message();
    EXPECT_EQ(run("SELECT name FROM customer", &clerk), SQLE_PERMISSION_DENIED);
    ASSERT_EQ(run("INSERT INTO SYS.SYSROLEGRANT VALUES ('clerk', 'sales', 'NO ADMIN')"), 0) << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    EXPECT_EQ(run("SELECT name FROM customer", &clerk), 0) << message(&clerk);
    // Right after a change of the schema too.
    ASSERT_EQ(run("CREATE TABLE later (k INT)"), 0) << message();
    ASSERT_EQ(run("DELETE FROM SYS.SYSROLEGRANT"), 0) << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    EXPECT_EQ(run("SELECT name FROM customer", &clerk), SQLE_PERMISSION_DENIED);
    db_fini(&clerk);
}

// A user written into the catalogue by the connection itself is known to its next statement, however
// the row went in: by the statement, by a trigger of an ordinary table, or by a statement prepared
// before the names were last read; rows of ordinary tables written between change nothing.
TEST_F(Catalogue, UsersTheConnectionWritesItselfAreKnownAtOnce) {
    // The trigger is the engine's own, as another program may leave one in the file.
    std::string error;
    ASSERT_TRUE(testkit::esql_db_exec(path_,
                                      "CREATE TABLE signup (id INTEGER PRIMARY KEY, name VARCHAR(40));"
                                      "CREATE TRIGGER signed AFTER INSERT ON signup BEGIN INSERT INTO "
                                      "SYSLOGIN (user_id, user_name) VALUES (new.id, new.name); END;",
                                      &error))
        << error;
    ASSERT_EQ(run("CREATE PROCEDURE enrol(IN k INTEGER, IN who VARCHAR(40)) BEGIN INSERT INTO SYS.SYSLOGIN "
                  "(user_id, user_name) VALUES (k, who); END"),
              0)
        << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    unsigned short prepared = 0;
    dbpp_prepare_describe_16(&ca_, nullptr, &prepared,
                             "INSERT INTO SYS.SYSLOGIN (user_id, user_name) VALUES (303, 'early')", nullptr,
                             nullptr, 0);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    struct Case {
        const char* how;
        std::string write;
        const char* user;
    } cases[] = {
        {"the statement", "INSERT INTO SYS.SYSLOGIN (user_id, user_name) VALUES (301, 'plain')", "plain"},
        {"a trigger", "INSERT INTO signup VALUES (302, 'triggered')", "triggered"},
        {"a procedure", "CALL enrol(304, 'enrolled')", "enrolled"},
        {"prepared before", "", "early"},
    };
    for (const Case& c : cases) {
        // The names are read, then only ordinary rows change.
        ASSERT_EQ(run("INSERT INTO customer VALUES (" + std::to_string(10 + (&c - cases)) + ", 'x', 1)"), 0)
            << c.how << message();
        ASSERT_EQ(run("GRANT SELECT ON customer TO clerk"), 0) << c.how << message();
        if (c.write.empty()) {
            dbpp_execute_into(&ca_, nullptr, &prepared, nullptr, nullptr);
            ASSERT_EQ(ca_.sqlcode, 0) << c.how << message();
        } else {
            ASSERT_EQ(run(c.write), 0) << c.how << message();
        }
        // A table made for the user needs the user known.
        EXPECT_EQ(run(std::string("CREATE TABLE ") + c.user + ".owned (k INTEGER)"), 0) << c.how << message();
        ASSERT_EQ(run("COMMIT"), 0) << message();
    }
    dbpp_dropstmt(&ca_, nullptr, &prepared);
}

// Roles granted by statement are the catalogue's role grants: the server's rights and users' names
// as roles, with or without the right to pass them on, which only such a holder or the DBA uses.
TEST_F(Catalogue, RolesAreGrantedByStatement) {
    ASSERT_EQ(run("GRANT CONNECT TO sales"), 0) << message();
    _sqlca clerk{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    struct Case {
        const char* sql;
        bool as_clerk;
        int32_t code;
        Rows grants;  // SYSROLEGRANT afterwards
    } cases[] = {
        {"GRANT ROLE \"select any table\" TO clerk WITH ADMIN ONLY OPTION",
         false,
         0,
         {"clerk|SELECT ANY TABLE|ADMIN ONLY"}},
        {"GRANT ROLE \"SELECT ANY TABLE\" TO clerk WITH ADMIN OPTION",
         false,
         0,
         {"clerk|SELECT ANY TABLE|WITH ADMIN"}},
        // A holder with the right to administer it passes a role on; one without may not.
        {"GRANT ROLE \"SELECT ANY TABLE\" TO sales",
         true,
         0,
         {"clerk|SELECT ANY TABLE|WITH ADMIN", "sales|SELECT ANY TABLE|NO ADMIN"}},
        {"GRANT ROLE \"SERVER OPERATOR\" TO sales",
         true,
         SQLE_PERMISSION_DENIED,
         {"clerk|SELECT ANY TABLE|WITH ADMIN", "sales|SELECT ANY TABLE|NO ADMIN"}},
        {"GRANT ROLE sales TO clerk WITH NO ADMIN OPTION",
         false,
         0,
         {"clerk|sales|NO ADMIN", "clerk|SELECT ANY TABLE|WITH ADMIN", "sales|SELECT ANY TABLE|NO ADMIN"}},
        {"REVOKE ROLE \"SELECT ANY TABLE\" FROM sales",
         false,
         0,
         {"clerk|sales|NO ADMIN", "clerk|SELECT ANY TABLE|WITH ADMIN"}},
        // The roles of the server's files are system roles too, spelt as the server spells them.
        {"GRANT ROLE \"write file\" TO clerk",
         false,
         0,
         {"clerk|sales|NO ADMIN", "clerk|SELECT ANY TABLE|WITH ADMIN", "clerk|WRITE FILE|NO ADMIN"}},
        {"REVOKE ROLE \"WRITE FILE\" FROM clerk",
         false,
         0,
         {"clerk|sales|NO ADMIN", "clerk|SELECT ANY TABLE|WITH ADMIN"}},
        // Roles and grantees that do not exist, and a role granted to itself.
        {"GRANT ROLE \"READ EVERYTHING\" TO clerk",
         false,
         SQLE_UNKNOWN_USER,
         {"clerk|sales|NO ADMIN", "clerk|SELECT ANY TABLE|WITH ADMIN"}},
        {"GRANT ROLE sales TO nobody",
         false,
         SQLE_UNKNOWN_USER,
         {"clerk|sales|NO ADMIN", "clerk|SELECT ANY TABLE|WITH ADMIN"}},
        {"GRANT ROLE sales TO sales",
         false,
         SQLE_ERROR,
         {"clerk|sales|NO ADMIN", "clerk|SELECT ANY TABLE|WITH ADMIN"}},
        {"GRANT ROLE sales TO clerk WITH SOME OPTION",
         false,
         SQLE_SYNTAX_ERROR,
         {"clerk|sales|NO ADMIN", "clerk|SELECT ANY TABLE|WITH ADMIN"}},
        {"GRANT RULE sales TO clerk",
         false,
         SQLE_SYNTAX_ERROR,
         {"clerk|sales|NO ADMIN", "clerk|SELECT ANY TABLE|WITH ADMIN"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql, c.as_clerk ? &clerk : nullptr), c.code) << c.sql << ": " << message(&clerk);
        EXPECT_EQ(rows("SELECT grantee, role_name, grant_type FROM SYS.SYSROLEGRANT ORDER BY 1, 2"), c.grants)
            << c.sql;
    }
    // What the grants give: the roles as the rights probes read them, and the group's table rights.
    EXPECT_EQ(rows("SELECT DISTINCT role_name FROM dbo.sp_displayroles('clerk', 'expand_down', 'no_admin') "
                   "ORDER BY 1"),
              (Rows{"PUBLIC", "SELECT ANY TABLE", "sales"}));
    ASSERT_EQ(run("GRANT SELECT ON customer TO sales"), 0) << message();
    EXPECT_EQ(run("SELECT name FROM customer", &clerk), 0) << message(&clerk);
    ASSERT_EQ(run("REVOKE ROLE sales FROM clerk"), 0) << message();
    EXPECT_EQ(run("SELECT name FROM customer", &clerk), SQLE_PERMISSION_DENIED);
    db_fini(&clerk);
}

// A global variable the server does not have is an error, not a null.
TEST_F(Catalogue, UnknownGlobalVariablesAreErrors) {
    EXPECT_EQ(rows("SELECT 1 WHERE @@version IS NOT NULL"), Rows{"1"});
    EXPECT_EQ(run("SELECT 1 WHERE @@no_such_variable IS NULL"), SQLE_ERROR);
}

// An ordinary user (CONNECT, ALTER on the DBA's salary, SELECT on customer) tries every door
// around the one check: each statement is refused, or leaves what it aims at as it was.
TEST_F(Catalogue, AnOrdinaryUserFindsNoDoorAroundTheRights) {
    const std::string folder = dir_.file("made_by_clerk");
    const std::string kept = dir_.file("kept.txt");
    {
        std::ofstream out(kept);
        out << "the server's file";
    }
    for (const char* sql :
         {"CREATE TABLE salary (who VARCHAR(20), amount INT)", "INSERT INTO salary VALUES ('boss', 900)",
          "GRANT ALTER ON salary TO clerk", "GRANT SELECT ON customer TO clerk",
          "CREATE SYNCHRONIZATION USER site ADDRESS 'host=h;http_password=hidden' OPTION mp='hidden'",
          "CREATE SYNCHRONIZATION PROFILE prof 'mp=hidden'",
          "INSERT INTO SYS.SYSMESSAGESTORE (mailbox, name, sender, data, stored) VALUES ('DBA', 'm1', 'x',"
          " 'rows of payroll', CURRENT TIMESTAMP)",
          // A view the clerk may read shows who is paid, not how much; a claim refers to a payroll row.
          "CREATE VIEW pay_names AS SELECT who FROM salary", "GRANT SELECT ON pay_names TO clerk",
          "CREATE TABLE payroll (id INT PRIMARY KEY, amount INT)", "INSERT INTO payroll VALUES (1, 900)",
          "CREATE TABLE claim (id INT, payroll_id INT REFERENCES payroll (id))",
          "GRANT SELECT, INSERT ON claim TO clerk",
          "CREATE PROCEDURE pay_list() RESULT (amount INT) BEGIN SELECT amount FROM salary; END", "COMMIT"})
        ASSERT_EQ(run(sql), 0) << sql << ": " << message();
    _sqlca clerk{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    struct Case {
        std::string sql;
        int32_t code;
    } cases[] = {
        // The logins' password hashes through the server's reload text, each time it is asked for
        // (a refusal is no empty script the next time).
        {"SELECT f_unload_script('preload')", SQLE_PERMISSION_DENIED},
        {"SELECT f_unload_script('preload')", SQLE_PERMISSION_DENIED},
        {"SELECT f_unload_script('all')", SQLE_PERMISSION_DENIED},
        // The catalogue's secrets and other users' rows are the DBA's; the rest stays readable.
        {"SELECT password_hash FROM SYS.SYSLOGIN", SQLE_PERMISSION_DENIED},
        {"SELECT server_connect FROM SYS.SYSSYNC", SQLE_PERMISSION_DENIED},
        {"SELECT \"option\" FROM SYS.SYSSYNC", SQLE_PERMISSION_DENIED},
        {"SELECT * FROM SYS.SYSSYNC", SQLE_PERMISSION_DENIED},
        {"SELECT profile_defn FROM SYS.SYSSYNCPROFILE", SQLE_PERMISSION_DENIED},
        {"SELECT data FROM SYS.SYSMESSAGESTORE", SQLE_PERMISSION_DENIED},
        {"SELECT mailbox, name FROM SYS.SYSMESSAGESTORE", SQLE_PERMISSION_DENIED},
        {"SELECT count(*) FROM SYS.SYSMESSAGESTORE", SQLE_PERMISSION_DENIED},
        {"SELECT site_name FROM SYS.SYSSYNC", 0},
        // A table is checked however the statement reaches it: a view's rows by the view's right,
        // a common table expression's (named as a view or a catalogue view is) by the table's, a
        // subquery's, a procedure's result, and a foreign key's table named by the statement.
        {"SELECT who FROM pay_names", 0},
        {"WITH pay_names AS (SELECT who, amount FROM salary) SELECT * FROM pay_names",
         SQLE_PERMISSION_DENIED},
        {"WITH SYSTABLE AS (SELECT amount FROM salary) SELECT * FROM SYSTABLE", SQLE_PERMISSION_DENIED},
        {"WITH \"pay_names\" (w, a) AS (SELECT who, amount FROM salary) SELECT * FROM \"pay_names\"",
         SQLE_PERMISSION_DENIED},
        {"SELECT s.amount FROM (SELECT amount FROM salary) s", SQLE_PERMISSION_DENIED},
        {"SELECT who FROM pay_names WHERE EXISTS (SELECT 1 FROM salary WHERE amount > 500)",
         SQLE_PERMISSION_DENIED},
        {"SELECT amount FROM DBA.pay_list()", SQLE_PERMISSION_DENIED},
        {"INSERT INTO claim VALUES (1, 1)", 0},
        {"INSERT INTO claim SELECT id, id FROM payroll", SQLE_PERMISSION_DENIED},
        {"INSERT INTO claim VALUES (2, (SELECT max(id) FROM payroll))", SQLE_PERMISSION_DENIED},
        // The ALTER right renames the DBA's table; the table stays the DBA's under any name.
        {"ALTER TABLE salary RENAME TO \"clerk.salary\"", 0},
        {"SELECT amount FROM \"clerk.salary\"", SQLE_PERMISSION_DENIED},
        {"SELECT amount FROM clerk.salary", SQLE_TABLE_NOT_FOUND},
        {"GRANT SELECT ON \"clerk.salary\" TO PUBLIC", SQLE_PERMISSION_DENIED},
        {"ALTER TABLE \"clerk.salary\" RENAME TO SYSUSERPASSWORD", SQLE_PERMISSION_DENIED},
        {"ALTER TABLE \"clerk.salary\" RENAME TO sqlite_salary", SQLE_PERMISSION_DENIED},
        {"ALTER TABLE \"clerk.salary\" RENAME TO salary", 0},
        {"UPDATE SYS.SYSTABLEOWNER SET creator = 102", SQLE_PERMISSION_DENIED},
        // Feature locks, the server's files and folders, the agents' registrations, the reload's
        // procedures: each by the right its registry entry names, however it is called.
        {"LOCK FEATURE 'synchronization schema' ON", SQLE_PERMISSION_DENIED},
        {"CALL kx_check_dir('" + folder + "')", SQLE_PERMISSION_DENIED},
        {"SELECT read_server_file('" + kept + "', 1, 10)", SQLE_PERMISSION_DENIED},
        {"SELECT file_path FROM dbo.sp_list_directory('" + dir_.path() + "', 1)", SQLE_PERMISSION_DENIED},
        {"SELECT sp_delete_file('" + kept + "')", SQLE_PERMISSION_DENIED},
        {"CALL sp_delete_file('" + kept + "')", SQLE_PERMISSION_DENIED},
        {"CALL dbo.ty_app_register(NULL, 'agent', 'uid=clerk;', 2, 'Y', 'N', 'Main')",
         SQLE_PERMISSION_DENIED},
        {"CALL dbo.sp_reload_login(7, 'spy', 'pbkdf2-sha256$1$00$00')", SQLE_PERMISSION_DENIED},
        {"CALL kx_unload_dump_verify_tables('" + dir_.path() + "')", SQLE_PERMISSION_DENIED},
        {"BEGIN\n CALL kx_check_dir('" + folder + "');\nEND", SQLE_PERMISSION_DENIED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql, &clerk), c.code) << c.sql << ": " << message(&clerk);
        dbpp_commit(&clerk, 0);
    }
    // A table of the clerk's own shadows the DBA's under one name; with it dropped, a statement
    // prepared over it is checked again before the engine prepares it over the DBA's table.
    ASSERT_EQ(run("DECLARE LOCAL TEMPORARY TABLE salary (who VARCHAR(20), amount INT)", &clerk), 0)
        << message(&clerk);
    unsigned short shadowed = 0;
    dbpp_prepare_describe_16(&clerk, nullptr, &shadowed, "SELECT amount FROM salary", nullptr, nullptr, 0);
    ASSERT_EQ(clerk.sqlcode, 0) << message(&clerk);
    ASSERT_EQ(run("DROP TABLE salary", &clerk), 0) << message(&clerk);
    dbpp_declare(&clerk, "S", nullptr, &shadowed, 0);
    dbpp_open(&clerk, "S", nullptr, 0, 0);
    if (clerk.sqlcode == 0) dbpp_fetch(&clerk, "S", 0, 1, nullptr, 0, 0);
    EXPECT_EQ(clerk.sqlcode, SQLE_PERMISSION_DENIED) << message(&clerk);
    dbpp_close(&clerk, "S");
    db_fini(&clerk);

    // What the clerk aimed at is as it was.
    EXPECT_EQ(rows("SELECT who, amount FROM salary"), Rows{"boss|900"});
    EXPECT_EQ(rows("SELECT u.user_name FROM SYS.SYSTABLE t JOIN SYS.SYSUSER u ON u.user_id = t.creator"
                   " WHERE t.table_name = 'salary'"),
              Rows{"DBA"});
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSLOGIN WHERE user_name = 'spy'"), Rows{"0"});
    EXPECT_EQ(rows("SELECT server_connect FROM SYS.SYSSYNC"), Rows{"host=h;http_password=hidden"});
    struct stat st;
    EXPECT_NE(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(stat(kept.c_str(), &st), 0);
    // No registration of the clerk's is there to be seen by the agents.
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSTABLE WHERE table_name = 'SYSUSERPASSWORD' AND creator <> 0"),
              Rows{"0"});
    _sqlca agent{};
    ASSERT_NE(db_init(&agent), 0);
    ASSERT_EQ(db_string_connect(&agent, ("UID=DBA;PWD=sql;DBF=" + path_).c_str()), 1) << message(&agent);
    EXPECT_EQ(run("CREATE VARIABLE others INTEGER", &agent), 0) << message(&agent);
    EXPECT_EQ(run("CREATE VARIABLE status INTEGER", &agent), 0) << message(&agent);
    EXPECT_EQ(run("CALL dbo.ty_app_get_status('agent', others, status)", &agent), 0) << message(&agent);
    EXPECT_EQ(testkit::esql_text(&agent, "SELECT others"), "0");
    db_fini(&agent);
}

// Runs the statements as the DBA in a process of its own: how that process ended (0: each statement
// done).
int in_another_process(const std::string& path, const std::vector<std::string>& statements) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        _sqlca ca{};
        if (!db_init(&ca) || db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + path).c_str()) != 1) _exit(2);
        for (const std::string& sql : statements) {
            dbpp_execute_imm(&ca, sql.c_str(), 0);
            if (ca.sqlcode < 0) _exit(3);
        }
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        _exit(0);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One database reached through two spellings of its path, and from a second process: a REVOKE, a
// table lock, a feature lock, a grant and a rename made through one reach what was prepared or is
// held through the other.
TEST_F(Catalogue, RightsAndLocksHoldForTheFileWhateverPathAndProcessReachIt) {
    const std::string link = dir_.file("link");
    ASSERT_EQ(symlink(dir_.path().c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
    const std::string spelt = link + "/./sub/../cat.db";
    ASSERT_EQ(run("INSERT INTO SYS.SYSOPTIONS VALUES ('PUBLIC', 'Blocking', 'On')"), 0) << message();
    // A table the clerk may not read, of the columns the clerk's query reads.
    ASSERT_EQ(run("CREATE TABLE salary (id INT, name VARCHAR(20))"), 0) << message();
    ASSERT_EQ(run("INSERT INTO salary VALUES (1, 'paid 900')"), 0) << message();
    ASSERT_EQ(run("GRANT SELECT ON customer TO clerk"), 0) << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    _sqlca clerk{}, second{};
    for (auto [ca, user] :
         {std::pair<_sqlca*, const char*>{&clerk, "UID=clerk;PWD=pw"}, {&second, "UID=DBA;PWD=sql"}}) {
        ASSERT_NE(db_init(ca), 0);
        ASSERT_EQ(db_string_connect(ca, (std::string(user) + ";DBF=" + spelt).c_str()), 1) << message(ca);
    }
    const char* query = "SELECT name FROM customer ORDER BY id";
    unsigned short prepared = 0;
    dbpp_prepare_describe_16(&clerk, nullptr, &prepared, query, nullptr, nullptr, 0);
    ASSERT_EQ(clerk.sqlcode, 0) << message(&clerk);
    auto read = [&]() {
        dbpp_declare(&clerk, "C", nullptr, &prepared, 0);
        dbpp_open(&clerk, "C", nullptr, 0, 0);
        if (clerk.sqlcode == 0) dbpp_fetch(&clerk, "C", 0, 1, nullptr, 0, 0);
        const int32_t code = clerk.sqlcode;
        dbpp_close(&clerk, "C");
        dbpp_commit(&clerk, 0);
        return code;
    };
    ASSERT_EQ(read(), 0) << message(&clerk);
    // A REVOKE through the other spelling reaches the prepared statement and a new one of its text.
    ASSERT_EQ(run("REVOKE SELECT ON customer FROM clerk"), 0) << message();
    EXPECT_EQ(read(), SQLE_PERMISSION_DENIED) << message(&clerk);
    EXPECT_EQ(run(query, &clerk), SQLE_PERMISSION_DENIED) << message(&clerk);
    ASSERT_EQ(run("GRANT SELECT ON customer TO clerk"), 0) << message();
    EXPECT_EQ(read(), 0) << message(&clerk);
    // A table lock held through one spelling keeps out a reader through the other.
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'Off'", &clerk), 0) << message(&clerk);
    ASSERT_EQ(run("LOCK TABLE customer IN EXCLUSIVE MODE"), 0) << message();
    EXPECT_EQ(run(query, &clerk), SQLE_LOCKED) << message(&clerk);
    ASSERT_EQ(run("COMMIT"), 0) << message();
    EXPECT_EQ(run(query, &clerk), 0) << message(&clerk);
    dbpp_commit(&clerk, 0);
    // So does a feature lock.
    ASSERT_EQ(run("SET TEMPORARY OPTION Blocking = 'Off'"), 0) << message();
    ASSERT_EQ(run("LOCK FEATURE 'synchronization schema' ON", &second), 0) << message(&second);
    EXPECT_EQ(run("LOCK FEATURE 'synchronization schema' ON"), SQLE_LOCKED) << message();
    ASSERT_EQ(run("LOCK FEATURE 'synchronization schema' OFF", &second), 0) << message(&second);
    EXPECT_EQ(run("LOCK FEATURE 'synchronization schema' ON"), 0) << message();
    ASSERT_EQ(run("LOCK FEATURE 'synchronization schema' OFF"), 0) << message();
    // Another process's REVOKE and GRANT reach the prepared statement without its being prepared
    // again by its client.
    ASSERT_EQ(in_another_process(path_, {"REVOKE SELECT ON customer FROM clerk", "COMMIT"}), 0);
    EXPECT_EQ(read(), SQLE_PERMISSION_DENIED) << message(&clerk);
    ASSERT_EQ(in_another_process(path_, {"GRANT SELECT ON customer TO clerk", "COMMIT"}), 0);
    EXPECT_EQ(read(), 0) << message(&clerk);
    // Its renames under the prepared statement put another table under the name: the statement is
    // checked again before the engine reads it.
    ASSERT_EQ(in_another_process(path_, {"ALTER TABLE customer RENAME TO customer_before",
                                         "ALTER TABLE salary RENAME TO customer", "COMMIT"}),
              0);
    EXPECT_EQ(read(), SQLE_PERMISSION_DENIED) << message(&clerk);
    // The grant went with the table to its new name.
    EXPECT_EQ(run("SELECT count(*) FROM customer_before", &clerk), 0) << message(&clerk);
    db_fini(&clerk);
    db_fini(&second);
}

// A file written before the catalogue recorded owners reads as its names say; a definition of now
// records the owner it finds, so a rename keeps it whatever the new name reads like, and a table's
// grants go with it to its new name and away with it when it is dropped.
TEST_F(Catalogue, OwnersOfAnOlderFileStayWithTheirTablesThroughRenamesAndDrops) {
    std::string error;
    ASSERT_TRUE(testkit::esql_db_exec(
        path_, "CREATE TABLE \"clerk.ledger\" (k INT); INSERT INTO \"clerk.ledger\" VALUES (7)", &error))
        << error;
    const std::string owners =
        "SELECT t.table_name, u.user_name FROM SYS.SYSTABLE t JOIN SYS.SYSUSER u ON u.user_id = t.creator"
        " WHERE t.creator <> 0 AND t.table_type = 'BASE' ORDER BY 1";
    EXPECT_EQ(rows(owners), (Rows{"customer|DBA", "ledger|clerk", "note|DBA", "orders|DBA"}));
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSTABLE WHERE table_name = 'SYSTABLEOWNER'"), Rows{"0"});
    ASSERT_EQ(run("GRANT ALTER, SELECT ON note TO clerk"), 0) << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    _sqlca clerk{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    struct Case {
        std::string sql;
        _sqlca* as;
        int32_t code;
    } cases[] = {
        {"ALTER TABLE note RENAME TO \"clerk.notes\"", &clerk, 0},
        {"SELECT count(*) FROM \"clerk.notes\"", &clerk, 0},  // the grant went with the table
        {"SELECT count(*) FROM clerk.notes", &clerk, SQLE_TABLE_NOT_FOUND},
        {"ALTER TABLE ledger RENAME TO books", &clerk, 0},
        {"SELECT k FROM books", &clerk, 0},
        {"DROP TABLE \"clerk.notes\"", &ca_, 0},
        {"CREATE TABLE \"clerk.notes\" (secret INT)", &ca_, 0},
        {"SELECT count(*) FROM \"clerk.notes\"", &clerk, SQLE_PERMISSION_DENIED},
        // A table's owner keeps the record: nobody changes it, nor drops it.
        {"DELETE FROM SYS.SYSTABLEOWNER", &ca_, SQLE_PERMISSION_DENIED},
        {"DROP TABLE SYS.SYSTABLEOWNER", &ca_, SQLE_PERMISSION_DENIED},
        {"ALTER TABLE SYS.SYSTABLEPERM RENAME TO perms", &ca_, SQLE_PERMISSION_DENIED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql, c.as), c.code) << c.sql << ": " << message(c.as);
        dbpp_commit(c.as, 0);
    }
    db_fini(&clerk);
    EXPECT_EQ(rows(owners), (Rows{"books|clerk", "clerk.notes|DBA", "customer|DBA", "orders|DBA"}));
    EXPECT_EQ(rows("SELECT count(*) FROM SYS.SYSTABLEPERM WHERE grantee = 'clerk'"), Rows{"0"});
}

// What a registry entry or a statement asks besides DBA authority, a role lets its holder do: the
// agents' role the feature locks and registrations, the files' role a folder of the server's, the
// role of the password hashes the logins in the reload text.
TEST_F(Catalogue, TheRolesTheRightsNameLetTheirHoldersIn) {
    const std::string folder = dir_.file("made");
    for (const char* sql :
         {"GRANT ROLE \"MANAGE REPLICATION\" TO clerk", "GRANT ROLE \"ACCESS USER PASSWORD\" TO clerk",
          "INSERT INTO SYS.SYSROLEGRANT VALUES ('clerk', 'WRITE FILE', 'NO ADMIN')", "COMMIT"})
        ASSERT_EQ(run(sql), 0) << sql << ": " << message();
    _sqlca clerk{};
    ASSERT_NE(db_init(&clerk), 0);
    ASSERT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + path_).c_str()), 1) << message(&clerk);
    for (const std::string& sql :
         {std::string("LOCK FEATURE 'synchronization schema' ON"),
          std::string("LOCK FEATURE 'synchronization schema' OFF"),
          std::string("CALL dbo.ty_app_register(NULL, 'agent', 'uid=clerk;', 2, 'Y', 'N', 'Main')"),
          "CALL kx_check_dir('" + folder + "')"})
        EXPECT_EQ(run(sql, &clerk), 0) << sql << ": " << message(&clerk);
    struct stat st;
    EXPECT_EQ(stat(folder.c_str(), &st), 0);
    const std::string preload = testkit::esql_text(&clerk, "SELECT f_unload_script('preload')");
    EXPECT_NE(preload.find("sp_reload_login( 102, 'clerk', 'pbkdf2-sha256$"), std::string::npos) << preload;
    // The role taken away, the same connection gets no hash.
    ASSERT_EQ(run("REVOKE ROLE \"ACCESS USER PASSWORD\" FROM clerk"), 0) << message();
    ASSERT_EQ(run("COMMIT"), 0) << message();
    EXPECT_EQ(run("SELECT f_unload_script('preload')", &clerk), SQLE_PERMISSION_DENIED) << message(&clerk);
    // The catalogue's column stays the DBA's.
    EXPECT_EQ(run("SELECT password_hash FROM SYS.SYSLOGIN", &clerk), SQLE_PERMISSION_DENIED);
    db_fini(&clerk);
}

}  // namespace
