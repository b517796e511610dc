/*
 * Exercises the statement helpers over a connection to the fixture's database, checking both their
 * answers and the code left in ca_. The fixture's own sql() prepares tables and options, while the
 * helpers work through ca_, which SetUp initialises after the fixture and TearDown finishes before
 * it. Cursor work follows the order the helpers need: prepare, open, put or fetch, close.
 */
#include "dbtools/support/sqlhelpers.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/conn_fixture.h"

namespace {

class SqlHelpers : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        ASSERT_NE(db_init(&ca_), 0);
    }
    void TearDown() override {
        db_fini(&ca_);
        ConnSession::TearDown();
    }
    std::string option(const char* name) {
        // Zeroed, so the answer is an empty string when the runtime writes nothing. The outcome
        // stays in ca_.sqlcode for the test to check.
        char buf[64] = {};
        sqlda* v = alloc_sqlda(1);
        v->sqld = 1;
        v->sqlvar[0].sqltype = ESQL_TYPE_STRING;
        v->sqlvar[0].sqllen = sizeof buf;
        v->sqlvar[0].sqldata = buf;
        dbpp_getoption(&ca_, name, v);
        free_sqlda(v);
        return buf;
    }
    _sqlca ca_{};
};

TEST_F(SqlHelpers, DescribeGrowsPastTwentyFiveColumns) {
    ASSERT_EQ(simpleConnect(&ca_, connect_string().c_str()), 1);
    // 25 columns just fit the first descriptor, 26 are the fewest that need a second, and 40 lie
    // well past the limit.
    for (unsigned columns : {25u, 26u, 40u}) {
        std::string sql = "SELECT 1";
        for (unsigned i = 1; i < columns; ++i) sql += ", " + std::to_string(i);
        unsigned short stmt = 0;
        ASSERT_EQ(prepareStatement(&ca_, sql.c_str(), &stmt, 0), 1u);
        a_sql_descriptor_handle h = describeStatement(&ca_, stmt);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(get_descriptor_count(&ca_, h), columns);
        EXPECT_EQ(get_descriptor_sqlda(h)->sqln, columns == 25 ? 25 : static_cast<int>(columns));
        EXPECT_EQ(dropDescriptor(&ca_, h), 1u);
        EXPECT_EQ(dropStatement(&ca_, stmt), 1u);
    }
}

TEST_F(SqlHelpers, FlaggerSettingIsMadeTemporaryOnlyWhenPublicHasOne) {
    // The pass without the setting comes first, because the row inserted for the second pass stays
    // in the table.
    for (bool has_public : {false, true}) {
        if (has_public) sql("INSERT INTO SYSOPTIONS VALUES ('PUBLIC', 'sql_flagger_error_level', 'e')");
        ASSERT_EQ(tools_string_connect(&ca_, connect_string().c_str(), 1), 1u);
        EXPECT_EQ(ca_.sqlcode, 0);
        if (has_public) {
            EXPECT_EQ(option("sql_flagger_error_level"), "w");
        } else {
            // Called for its code alone: with no PUBLIC setting the connect must not have created
            // a temporary one.
            option("sql_flagger_error_level");
            EXPECT_EQ(ca_.sqlcode, SQLE_INVALID_OPTION);
        }
        db_string_disconnect(&ca_, nullptr);
    }
    // A refused connect answers 0 even with flagger set, before any lookup.
    EXPECT_EQ(tools_string_connect(&ca_, "UID=DBA;PWD=no", 1), 0u);
}

TEST_F(SqlHelpers, CursorsPutsAndOptions) {
    sql("CREATE TABLE t (k INTEGER NOT NULL PRIMARY KEY, v VARCHAR(10))");
    ASSERT_EQ(simpleConnect(&ca_, connect_string().c_str()), 1);
    unsigned short stmt = 0;
    ASSERT_EQ(prepareStatement(&ca_, "INSERT INTO t VALUES (?, ?)", &stmt, 0), 1u);
    ASSERT_EQ(openCursor(&ca_, "ins", stmt, nullptr), 1u);
    int32_t k[2] = {1, 2};
    char v[2][8] = {"one", "two"};
    // Two rows of two columns lie one after the other: row 0 takes variables 0 and 1, row 1 takes
    // 2 and 3.
    sqlda* d = alloc_sqlda(4);
    d->sqld = 4;
    for (int r = 0; r < 2; ++r) {
        d->sqlvar[r * 2] = {ESQL_TYPE_INT, 4, &k[r], nullptr, {}};
        d->sqlvar[r * 2 + 1] = {ESQL_TYPE_STRING, 8, v[r], nullptr, {}};
    }
    // Made before the first put, so that the call is recorded.
    testkit::EsqlRecorder rec;
    EXPECT_EQ(putCursor(&ca_, "ins", d, 0), 1u);  // the array form with no rows
    EXPECT_EQ(rec.texts("dbpp_put_array").size(), 1u);
    EXPECT_EQ(putCursor(&ca_, "ins", d, 2), 1u);
    EXPECT_EQ(closeCursor(&ca_, "ins"), 1u);
    // Committed so that the rows are there for the SELECT and outlast the rollback further down.
    EXPECT_EQ(commitWork(&ca_), 1u);
    free_sqlda(d);
    ASSERT_EQ(prepareStatement(&ca_, "SELECT k FROM t ORDER BY k", &stmt, 0), 1u);
    ASSERT_EQ(openCursor(&ca_, "c", stmt, nullptr), 1u);
    EXPECT_EQ(fetchNextNoData(&ca_, "c"), 1u);
    EXPECT_EQ(fetchNextNoData(&ca_, "c"), 1u);
    EXPECT_EQ(fetchNextNoData(&ca_, "c"), 0u);
    EXPECT_EQ(ca_.sqlcode, SQLE_NOTFOUND);
    // No statement has the number 9999, so opening must fail.
    EXPECT_EQ(openCursor(&ca_, "c", 9999, nullptr), 0u);
    EXPECT_EQ(executeImmediate(&ca_, "DELETE FROM t WHERE k = 1"), 1u);
    EXPECT_EQ(rollbackWork(&ca_), 1u);

    EXPECT_EQ(setOption(&ca_, nullptr, "isolation_level", "1", 1), 1u);
    EXPECT_EQ(option("isolation_level"), "1");
    EXPECT_EQ(setOption(&ca_, nullptr, "no_such_option", "1", 1), 0u);
    // 40000 bytes exceed the limit of 32766, and the option must keep its earlier value.
    std::string huge(40000, 'x');
    EXPECT_EQ(setOption(&ca_, nullptr, "isolation_level", huge.c_str(), 1), 0u);  // refused, not cut
    EXPECT_EQ(option("isolation_level"), "1");
}

}  // namespace
