// Texts that differ only in their values share one tree, whose print with the values bound is the
// print of each text read alone; literals whose value means more than a value are kept in the shape.
#include "shapes.h"

#include <gtest/gtest.h>

#include <string>

#include "printer.h"
#include "shape_check.h"

namespace esqlrt {
namespace sql {
namespace {

std::string plain_print(const std::string& text) {
    auto tree = parse(text);
    std::string sql;
    PrintError error;
    EXPECT_TRUE(tree->root && print(*tree->root, {}, &sql, &error))
        << text << ": " << tree->error << error.text;
    return sql;
}

// The text's shape, checked against the text's own print.
Shaped shaped(const std::string& text) {
    Shaped s;
    EXPECT_TRUE(shape_cached(text, &s)) << text;
    if (!s.tree) return s;
    std::string sql;
    PrintError error;
    EXPECT_TRUE(print(*s.tree->root, {}, &sql, &error)) << text << ": " << error.text;
    EXPECT_EQ(shape_check::differs(sql, s.values, plain_print(text)), "") << text << "\n" << sql;
    return s;
}

TEST(Shapes, TextsThatDifferOnlyInValuesShareOneTree) {
    struct Case {
        const char* first;
        const char* second;
        bool shared;
    } cases[] = {
        {"SELECT name FROM t WHERE id = 1", "SELECT name FROM t WHERE id = 22", true},
        // Texts with quotes, escapes and a NUL byte's escape.
        {"UPDATE t SET name = 'it''s' WHERE id = 3", "UPDATE t SET name = 'a\\x00b\\n' WHERE id = 4", true},
        // Backslashes in the value: the engine's SQL has no escapes, one ends the string.
        {"UPDATE t SET name = 'x\\\\n' WHERE id = 3", "UPDATE t SET name = 'C:\\\\dir\\\\' WHERE id = 4",
         true},
        {"INSERT INTO t (id, n) VALUES (1, 12.50)", "INSERT INTO t (id, n) VALUES (2, 0.001)", true},
        {"INSERT INTO t (id, n) VALUES (1, 12.5e3)", "INSERT INTO t (id, n) VALUES (2, 7.0)", true},
        // A number too long for the engine's own travels as text: a shape of its own.
        {"INSERT INTO t (id, n) VALUES (1, 12.50)", "INSERT INTO t (id, n) VALUES (2, 1234567890.1234567890)",
         false},
        {"DELETE FROM t WHERE id = 99999999999999999999", "DELETE FROM t WHERE id = 99999999999999999998",
         true},
        {"DELETE FROM t WHERE at < '2026-12-16'", "DELETE FROM t WHERE at < '1999-01-01 10:00:00.123'", true},
        {"INSERT INTO t (id, b) VALUES (1, x'00ff')", "INSERT INTO t (id, b) VALUES (2, 0x0A0b)", true},
        {"INSERT INTO t VALUES (1, NULL)", "INSERT INTO t VALUES (2, NULL)", true},
        {"INSERT INTO t VALUES (1, NULL)", "INSERT INTO t VALUES (1, 'a')", false},
        {"SELECT name FROM t WHERE id = 1", "SELECT name FROM t WHERE id = '1'", false},
        {"SELECT name FROM t WHERE id IN (1, 2, 3) AND name LIKE 'a%' ESCAPE '#'",
         "SELECT name FROM t WHERE id IN (4, 5, 6) AND name LIKE '_b' ESCAPE '!'", true},
        {"SELECT name FROM t WHERE id = -5", "SELECT name FROM t WHERE id = -6", true},
        // The printer writes the minus and a long number as one text.
        {"SELECT name FROM t WHERE id = -99999999999999999999 AND k = 1",
         "SELECT name FROM t WHERE id = -99999999999999999998 AND k = 1", false},
        // A result column is named by its text; a number in ORDER BY or GROUP BY names a column; TOP,
        // FIRST and LIMIT counts.
        {"SELECT 1, name FROM t WHERE id = 5", "SELECT 1, name FROM t WHERE id = 7", true},
        {"SELECT 1, name FROM t WHERE id = 5", "SELECT 2, name FROM t WHERE id = 5", false},
        {"SELECT id + 1 FROM t WHERE id = 5", "SELECT id + 2 FROM t WHERE id = 5", false},
        {"SELECT id, name FROM t WHERE id > 0 ORDER BY 1", "SELECT id, name FROM t WHERE id > 0 ORDER BY 2",
         false},
        {"SELECT name, count(*) FROM t WHERE id > 0 GROUP BY 1",
         "SELECT name, count(*) FROM t WHERE id > 0 GROUP BY 2", false},
        {"SELECT TOP 5 name FROM t WHERE id > 0", "SELECT TOP 6 name FROM t WHERE id > 0", false},
        {"SELECT name FROM t WHERE id > 0 LIMIT 5", "SELECT name FROM t WHERE id > 0 LIMIT 6", false},
        {"SELECT TOP 5 name FROM t WHERE id > 0", "SELECT TOP 5 name FROM t WHERE id > 1", true},
        {"SELECT name FROM t WHERE id > (SELECT max(id) - 3 FROM u WHERE k = 'x')",
         "SELECT name FROM t WHERE id > (SELECT max(id) - 3 FROM u WHERE k = 'y')", true},
    };
    for (const Case& c : cases) {
        const Shaped a = shaped(c.first);
        const Shaped b = shaped(c.second);
        EXPECT_EQ(a.tree == b.tree, c.shared) << c.first << "\n" << c.second;
    }
}

TEST(Shapes, TextsWithoutAShapeAreLeftToTheReader) {
    const char* texts[] = {
        "SELECT name FROM t WHERE id = ?",  // a host value
        "SELECT name FROM t WHERE id = :id AND 1 = 1",
        "GRANT CONNECT TO u IDENTIFIED BY 'secret'",  // a secret's statement
        "SELECT name FROM t WHERE password = 'secret'",
        "SELECT name FROM t WHERE v <> 'host=h;http_password=secret'",  // a setting of a password
        "UPDATE t SET v = 'mp=secret' WHERE id = 1",
        "CREATE TABLE t2 (id INTEGER DEFAULT 5)",  // not a query, INSERT, UPDATE or DELETE
        "SET OPTION public.blocking = 'Off'",
        "SELECT name FROM t WHERE",  // not read
        "SELECT name FROM t",        // nothing to lift
        "SELECT 1 FROM t ORDER BY 1",
        "SELECT name FROM t WHERE \x01 = 1",
    };
    for (const char* text : texts) {
        Shaped s;
        EXPECT_FALSE(shape_cached(text, &s)) << text;
        // Again, now that the cache knows the shape.
        EXPECT_FALSE(shape_cached(text, &s)) << text;
    }
}

TEST(Shapes, ValuesComeAsTheEngineTakesThem) {
    const Shaped s = shaped("INSERT INTO t VALUES (7, 'it''s', x'00ff', 2.5, 99999999999999999999)");
    ASSERT_EQ(s.values.size(), 5u);
    EXPECT_EQ(s.values[0].form, LiftedValue::Integer);
    EXPECT_EQ(s.values[0].integer, 7);
    EXPECT_EQ(s.values[1].form, LiftedValue::Text);
    EXPECT_EQ(s.values[1].bytes, "it's");
    EXPECT_EQ(s.values[2].form, LiftedValue::Blob);
    EXPECT_EQ(s.values[2].bytes, std::string("\0\xff", 2));
    EXPECT_EQ(s.values[3].form, LiftedValue::Text);  // read by the server from its text
    EXPECT_EQ(s.values[3].bytes, "2.5");
    EXPECT_EQ(s.values[4].form, LiftedValue::Text);
    EXPECT_EQ(s.values[4].bytes, "99999999999999999999");
}

}  // namespace
}  // namespace sql
}  // namespace esqlrt
