/*
 * Runs a table of codes through the message mapping, including ones without a message, then
 * spot-checks SQLSTATE and parameter type for a few of them.
 */
#include "utils/ut_dbinit_error.h"

#include <gtest/gtest.h>

TEST(DatabaseInitErrors, MessageNumbersSqlstatesAndParameterTypes) {
    const struct {
        a_db_init_error code;
        int mapped;
        unsigned id;
    } cases[] = {
        {-30000, 1, 5306},  {-29998, 1, 5312},  {-29997, 1, 5300},  {-29995, 1, 5311}, {-29979, 1, 5363},
        {-29978, 1, 5364},  {-29974, 1, 9311},  {-29973, 1, 9312},  {-29972, 1, 9313}, {-29971, 1, 13972},
        {-29970, 1, 14909}, {-29968, 1, 9333},  {-29963, 0, 0},     {-29962, 0, 0},    {-29944, 1, 25099},
        {-29928, 1, 29513}, {-29926, 1, 29516}, {-29925, 1, 29517}, {-29924, 0, 0},    {-29967, 0, 0},
        {-1, 0, 0},         {-30001, 0, 0},     {0, 1, 5309},
    };
    for (const auto& c : cases) {
        // Starts from a value no row expects, so a mapping that returns 0 without also setting id
        // to 0 fails the row.
        unsigned id = 12345;
        EXPECT_EQ(MapADBInitError(c.code, id), c.mapped) << c.code;
        EXPECT_EQ(id, c.id) << c.code;
    }
    // A code can lack a message and still be listed: -29967 maps to 0 above but has parameter type
    // 11, not the default 12.
    EXPECT_EQ(DBInitErrorSQLSTATE(-29967), 1569);
    EXPECT_EQ(DBInitErrorParmType(-29967), 11);
    EXPECT_EQ(DBInitErrorSQLSTATE(-1), 1569);
    EXPECT_EQ(DBInitErrorParmType(-1), 12);
    EXPECT_EQ(DBInitErrorSQLSTATE(-30001), 1569);  // the end row is no row
    EXPECT_EQ(DBInitErrorSQLSTATE(-30000), 1017);
    EXPECT_EQ(DBInitErrorParmType(-29928), 10);
}
