// Statements that differ only in their values share one prepared engine statement and give what
// each text gives on its own (the same work run with sharing turned off is the reference); a
// changed schema or changed rights are obeyed by the next statement of a shape already prepared.
#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "esqlrt_control.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/esql_id_text_row.h"
#include "testkit/resfile_writer.h"

namespace {

constexpr int32_t kRightTruncation = -638;
constexpr int32_t kPermissionDenied = -121;

class PlanCache : public ::testing::Test {
  protected:
    void SetUp() override { spec_.users = {{"DBA", "sql"}, {"clerk", "pw"}}; }
    void TearDown() override {
        for (_sqlca& ca : areas_) {
            db_string_disconnect(&ca, "");
            db_fini(&ca);
        }
    }

    // A new database with the table of every kind of value; its DBA's area.
    _sqlca* database(const std::string& name) {
        const std::string path = dir_.file(name);
        std::string error;
        EXPECT_TRUE(testkit::make_esql_database(path, spec_, &error)) << error;
        EXPECT_TRUE(testkit::esql_db_exec(path,
                                          "CREATE TABLE v (id INTEGER PRIMARY KEY, i INTEGER, s VARCHAR(20),"
                                          " n NUMERIC(10,2), d DATE, ts TIMESTAMP, b BINARY(8), r DOUBLE)",
                                          &error))
            << error;
        return connect("UID=DBA;PWD=sql;DBF=" + path);
    }
    _sqlca* connect(const std::string& text) {
        areas_.emplace_back();
        _sqlca* ca = &areas_.back();
        EXPECT_NE(db_init(ca), 0);
        EXPECT_EQ(db_string_connect(ca, text.c_str()), 1) << message(ca);
        return ca;
    }
    static std::string message(_sqlca* ca) {
        char buf[256];
        return sqlerror_message(ca, buf, sizeof buf);
    }
    static int32_t run(_sqlca* ca, const std::string& sql) {
        dbpp_execute_imm(ca, sql.c_str(), 0);
        return ca->sqlcode;
    }
    // What a statement gives: its rows (a query) or its SQLCODE and the table as it then stands. A
    // change runs at once or, through_cursor, as a cursor opened and fetched.
    static std::vector<std::string> outcome(_sqlca* ca, const std::string& sql, bool through_cursor) {
        int32_t code = 0;
        std::vector<std::string> out;
        if (sql.rfind("SELECT", 0) == 0) {
            out = testkit::esql_rows(ca, sql, &code);
        } else {
            if (through_cursor)
                testkit::esql_rows(ca, sql, &code);
            else
                code = run(ca, sql);
            const std::string why = code ? message(ca) : "";
            int32_t read = 0;
            out = testkit::esql_rows(ca, "SELECT * FROM v ORDER BY id", &read);
            out.push_back("SQLCODE " + std::to_string(code) + " " + why);
            return out;
        }
        out.push_back("SQLCODE " + std::to_string(code) + " " + (code ? message(ca) : ""));
        return out;
    }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    testkit::EsqlDbSpec spec_;
    std::deque<_sqlca> areas_;
};

TEST_F(PlanCache, ValuesOfEveryKindGiveWhatTheirOwnTextGives) {
    // Each kind of value at least twice in one shape, so that the later ones run the shape's
    // statement; errors the values cause too.
    const char* statements[] = {
        "INSERT INTO v (id, i) VALUES (1, 5)",
        "INSERT INTO v (id, i) VALUES (2, -7)",
        "INSERT INTO v (id, i) VALUES (3, NULL)",
        "INSERT INTO v (id, i) VALUES (4, NULL)",
        "INSERT INTO v (id, i) VALUES (5, 99999999999)",  // out of the column's range
        "INSERT INTO v (id, i) VALUES (1, 6)",            // the key exists
        "INSERT INTO v (id, s) VALUES (6, 'it''s')",
        "INSERT INTO v (id, s) VALUES (7, 'a\\nb\\x41')",
        "INSERT INTO v (id, s) VALUES (8, 'longer than twenty characters')",
        "INSERT INTO v (id, s) VALUES (9, 12)",
        "INSERT INTO v (id, n) VALUES (10, 12.345)",
        "INSERT INTO v (id, n) VALUES (11, 0.005)",
        "INSERT INTO v (id, n) VALUES (12, 12345678901234567.5)",
        "INSERT INTO v (id, n) VALUES (13, 1234567.8912345678)",
        "INSERT INTO v (id, n) VALUES (14, '7.25')",
        "INSERT INTO v (id, d) VALUES (15, '2026-12-16')",
        "INSERT INTO v (id, d) VALUES (16, '1999-02-28')",
        "INSERT INTO v (id, ts) VALUES (17, '2026-12-16 09:30:00.5')",
        "INSERT INTO v (id, ts) VALUES (18, '2001-01-01 00:00:00')",
        "INSERT INTO v (id, b) VALUES (19, x'00ff10')",
        "INSERT INTO v (id, b) VALUES (20, 0x41)",
        "INSERT INTO v (id, r) VALUES (21, 1.5)",
        "INSERT INTO v (id, r) VALUES (22, 0.1)",
        "INSERT INTO v (id, r) VALUES (23, 1e308)",
        "UPDATE v SET s = 'x' WHERE id = 6",
        "UPDATE v SET s = 'y' WHERE id = 600",  // no row
        "UPDATE v SET n = n + 1.25 WHERE id = 10",
        "UPDATE v SET n = n + 0.5 WHERE id = 11",
        "DELETE FROM v WHERE id = 22",
        "DELETE FROM v WHERE id = 23",
        "SELECT id, s FROM v WHERE s = 'x'",
        "SELECT id, s FROM v WHERE s = 'it''s'",
        "SELECT id FROM v WHERE i = NULL",
        "SELECT id FROM v WHERE i = 5",
        "SELECT id FROM v WHERE i = '5'",
        "SELECT id FROM v WHERE i = 5.0",
        "SELECT id FROM v WHERE n = 13.6",
        "SELECT id FROM v WHERE n > 0.004",
        "SELECT id FROM v WHERE d = '2026-12-16'",
        "SELECT id FROM v WHERE d = '1999-02-28'",
        "SELECT id FROM v WHERE b = x'00ff10'",
        "SELECT id FROM v WHERE b = x'41'",
        "SELECT id FROM v WHERE s LIKE 'a%' OR s LIKE '%2'",
        "SELECT id FROM v WHERE s LIKE 'x%' OR s LIKE '%z'",
        "SELECT id FROM v WHERE id IN (1, 6, 10)",
        "SELECT id FROM v WHERE id IN (2, 7, 11)",
        "SELECT id FROM v WHERE id / 0 = 1",  // division by zero
        "SELECT id FROM v WHERE id / 2 = 1",
        "SELECT TOP 2 id, 'a' || s FROM v WHERE id > 3 ORDER BY id",
        "SELECT TOP 2 id, 'a' || s FROM v WHERE id > 6 ORDER BY id",
    };
    _sqlca* shared = database("shared.db");
    _sqlca* alone = database("alone.db");
    const unsigned long before = esqlrt_control_engine_prepares();
    std::vector<std::vector<std::string>> expected;
    esqlrt_control_plan_cache(0);
    for (size_t k = 0; k < std::size(statements); ++k)
        expected.push_back(outcome(alone, statements[k], k % 2));
    const unsigned long unshared = esqlrt_control_engine_prepares() - before;
    esqlrt_control_plan_cache(1);
    for (size_t k = 0; k < std::size(statements); ++k)
        EXPECT_EQ(outcome(shared, statements[k], k % 2), expected[k]) << statements[k];
    const unsigned long prepared = esqlrt_control_engine_prepares() - before - unshared;
    // The table's query after each statement and most statements' second texts were prepared once.
    EXPECT_LT(prepared, unshared / 2);
}

TEST_F(PlanCache, OneShapeIsPreparedOnce) {
    _sqlca* ca = database("once.db");
    for (bool sharing : {true, false}) {
        esqlrt_control_plan_cache(sharing);
        const int first = sharing ? 100 : 200;
        const unsigned long before = esqlrt_control_engine_prepares();
        for (int k = 0; k < 50; ++k) {
            const std::string v = std::to_string(k);
            ASSERT_EQ(run(ca, "INSERT INTO v (id, s, n, b) VALUES (" + std::to_string(first + k) + ", 'n''" +
                                  v + "', " + v + ".25, x'0" + std::to_string(k % 10) + "')"),
                      0)
                << message(ca);
        }
        EXPECT_EQ(esqlrt_control_engine_prepares() - before, sharing ? 1u : 50u);
    }
    // The same values, shared or not.
    int32_t code = 0;
    const auto shared =
        testkit::esql_rows(ca, "SELECT id - 100, s, n, b FROM v WHERE id < 200 ORDER BY id", &code);
    EXPECT_EQ(shared.size(), 50u);
    EXPECT_EQ(shared,
              testkit::esql_rows(ca, "SELECT id - 200, s, n, b FROM v WHERE id >= 200 ORDER BY id", &code));
    EXPECT_EQ(code, 0);
}

// A statement whose host values go straight into their columns runs, from its second run on, without
// their fitting; that form is kept with the statement's own when it is dropped, and obeys changed rights.
TEST_F(PlanCache, TheFormWithoutFittingIsKeptAndObeysChangedRights) {
    _sqlca* dba = database("unfitted.db");
    const char* insert = "INSERT INTO v (id, s) VALUES (?, ?)";
    testkit::EsqlIdTextRow row;
    const unsigned long before = esqlrt_control_engine_prepares();
    for (int k = 0; k < 20; ++k) {
        unsigned short stmt = 0;
        dbpp_prepare_describe_16(dba, nullptr, &stmt, insert, nullptr, nullptr, 0);
        ASSERT_EQ(dba->sqlcode, 0) << message(dba);
        for (int r = 0; r < 3; ++r) ASSERT_EQ(row.execute(dba, &stmt, 10 * k + r, "row"), 0) << message(dba);
        // Refused as the fitted form refuses it, however the values ran before.
        EXPECT_EQ(row.execute(dba, &stmt, 10 * k + 3, std::string(21, 'x')), kRightTruncation);
        dbpp_dropstmt(dba, nullptr, &stmt);
    }
    // Each form prepared once for all twenty statements.
    EXPECT_EQ(esqlrt_control_engine_prepares() - before, 2u);
    int32_t code = 0;
    EXPECT_EQ(testkit::esql_rows(dba, "SELECT count(*), sum(id) FROM v", &code),
              std::vector<std::string>{"60|5760"});

    ASSERT_EQ(run(dba, "GRANT INSERT ON v TO clerk"), 0) << message(dba);
    _sqlca* clerk = connect("UID=clerk;PWD=pw;DBF=" + dir_.file("unfitted.db"));
    unsigned short stmt = 0;
    dbpp_prepare_describe_16(clerk, nullptr, &stmt, "INSERT INTO DBA.v (id, s) VALUES (?, ?)", nullptr,
                             nullptr, 0);
    ASSERT_EQ(clerk->sqlcode, 0) << message(clerk);
    for (int r = 0; r < 3; ++r) ASSERT_EQ(row.execute(clerk, &stmt, 1000 + r, "clerk"), 0) << message(clerk);
    dbpp_commit(clerk, 0);
    ASSERT_EQ(run(dba, "REVOKE INSERT ON v FROM clerk"), 0) << message(dba);
    EXPECT_EQ(row.execute(clerk, &stmt, 1003, "clerk"), kPermissionDenied);
    ASSERT_EQ(run(dba, "GRANT INSERT ON v TO clerk"), 0) << message(dba);
    EXPECT_EQ(row.execute(clerk, &stmt, 1004, "clerk"), 0) << message(clerk);
    EXPECT_EQ(row.execute(clerk, &stmt, 1005, std::string(21, 'x')), kRightTruncation);
    dbpp_commit(clerk, 0);
    dbpp_dropstmt(clerk, nullptr, &stmt);
    EXPECT_EQ(testkit::esql_rows(dba, "SELECT id FROM v WHERE s = 'clerk' ORDER BY id", &code),
              (std::vector<std::string>{"1000", "1001", "1002", "1004"}));
}

TEST_F(PlanCache, ChangedSchemaAndRightsAreObeyedByAShapeAlreadyPrepared) {
    _sqlca* dba = database("changes.db");
    ASSERT_EQ(run(dba, "CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER)"), 0) << message(dba);
    ASSERT_EQ(run(dba, "INSERT INTO w (id, a) VALUES (1, 12345)"), 0) << message(dba);
    // The column takes three characters now: the same shape's values are fitted to it.
    ASSERT_EQ(run(dba, "DROP TABLE w"), 0) << message(dba);
    ASSERT_EQ(run(dba, "CREATE TABLE w (id INTEGER PRIMARY KEY, a VARCHAR(3))"), 0) << message(dba);
    EXPECT_EQ(run(dba, "INSERT INTO w (id, a) VALUES (2, 12345)"), kRightTruncation);
    EXPECT_EQ(run(dba, "INSERT INTO w (id, a) VALUES (3, 123)"), 0) << message(dba);
    int32_t code = 0;
    EXPECT_EQ(testkit::esql_rows(dba, "SELECT * FROM w WHERE id = 3", &code),
              std::vector<std::string>{"3|123"});
    ASSERT_EQ(run(dba, "ALTER TABLE w ADD c VARCHAR(5) DEFAULT 'z'"), 0) << message(dba);
    EXPECT_EQ(testkit::esql_rows(dba, "SELECT * FROM w WHERE id = 3", &code),
              std::vector<std::string>{"3|123|z"});

    ASSERT_EQ(run(dba, "GRANT SELECT ON w TO clerk"), 0) << message(dba);
    _sqlca* clerk = connect("UID=clerk;PWD=pw;DBF=" + dir_.file("changes.db"));
    EXPECT_EQ(testkit::esql_rows(clerk, "SELECT a FROM DBA.w WHERE id = 3", &code),
              std::vector<std::string>{"123"});
    ASSERT_EQ(run(dba, "REVOKE SELECT ON w FROM clerk"), 0) << message(dba);
    testkit::esql_rows(clerk, "SELECT a FROM DBA.w WHERE id = 2", &code);
    EXPECT_EQ(code, kPermissionDenied);
    ASSERT_EQ(run(dba, "GRANT SELECT ON w TO clerk"), 0) << message(dba);
    EXPECT_EQ(testkit::esql_rows(clerk, "SELECT a FROM DBA.w WHERE id = 3", &code),
              std::vector<std::string>{"123"});
    EXPECT_EQ(code, 0);
}

}  // namespace
