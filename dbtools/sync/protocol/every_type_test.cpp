// A table with a column of every type the stand-in stores, synchronized through DBSynchronizeLog
// with the test peer: what one database inserts, updates and deletes reaches the peer and the
// other database value for value, and back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/sync/protocol/whole_sync_test_util.h"

namespace whole_sync {

namespace {

// Each column: its name, its type and how a row shows it (exact: binaries in hexadecimal, floats
// with every digit they hold).
struct TypedColumn {
    const char* name;
    const char* type;
    const char* shown;  // an expression of the column (%s)
};

const TypedColumn kColumns[] = {
    {"c_nchar", "NCHAR(10)", "%s"},
    {"c_nvarchar", "NVARCHAR(20)", "%s"},
    {"c_longn", "LONG NVARCHAR", "%s"},
    {"c_char", "CHAR(10)", "%s"},
    {"c_varchar", "VARCHAR(20)", "%s"},
    {"c_longvc", "LONG VARCHAR", "string(length(%1$s)) || ':' || left(%1$s, 8)"},
    {"c_binary", "BINARY(8)", "hex(%s)"},
    {"c_varbinary", "VARBINARY(20)", "hex(%s)"},
    {"c_longbin", "LONG BINARY", "hex(%s)"},
    {"c_uuid", "UNIQUEIDENTIFIER", "%s"},
    {"c_date", "DATE", "string(%s)"},
    {"c_time", "TIME", "string(%s)"},
    {"c_stamp", "TIMESTAMP", "string(%s)"},
    {"c_day_stamp", "TIMESTAMP", "string(%s)"},
    {"c_dec", "DECIMAL(30,10)", "string(%s)"},
    {"c_num", "NUMERIC(5,2)", "string(%s)"},
    {"c_small", "SMALLINT", "string(%s)"},
    {"c_int", "INTEGER", "string(%s)"},
    {"c_big", "BIGINT", "string(%s)"},
    {"c_tiny", "TINYINT", "string(%s)"},
    {"c_uint", "UNSIGNED INT", "string(%s)"},
    {"c_usmall", "UNSIGNED SMALLINT", "string(%s)"},
    {"c_ubig", "UNSIGNED BIGINT", "string(%s)"},
    {"c_bit", "BIT", "string(%s)"},
    {"c_real", "REAL", "string(%s)"},
    {"c_double", "DOUBLE", "string(%s)"},
};

std::string every_table() {
    std::string sql = "CREATE TABLE DBA.every (id INTEGER NOT NULL PRIMARY KEY";
    for (const TypedColumn& c : kColumns) sql += std::string(", ") + c.name + " " + c.type + " NULL";
    return sql + ")";
}

// Rows at the types' limits (as the stand-in holds them: times of day with a date up to 7910, the
// last day the calendar's minute count holds, later days at midnight), and one of nulls. Values in
// the column order of kColumns.
const std::vector<std::vector<std::string>> kRows = {
    {"N'\xC3\x9C"
     "ber \xE2\x82\xAC'",
     "N'\xC5\x8C"
     "saka \xE3\x81\x82'",
     "N'long \xC3\xA9t\xC3\xA9'",
     "'abc'",
     "'varchar'",
     "'" + std::string(40000, 'L') + "'",
     "0x0001FEFF00000000",
     "0x00FF10",
     "0x00010203",
     "'12345678-9abc-def0-1234-56789abcdef0'",
     "'9999-12-31'",
     "'23:59:59.999999'",
     "'7910-12-31 23:59:59.999999'",
     "'9999-12-31 00:00:00'",
     "99999999999999999999.9999999999",
     "999.99",
     "32767",
     "2147483647",
     "9223372036854775807",
     "255",
     "4294967295",
     "65535",
     "18446744073709551615",
     "1",
     "3.4028234e38",
     "1.7976931348623157e308"},
    {"N'x'",
     "N''",
     "N''",
     "'z'",
     "''",
     "''",
     "0x0000000000000000",
     "''",
     "''",
     "'00000000-0000-0000-0000-000000000000'",
     "'0001-01-01'",
     "'00:00:00'",
     "'0001-01-01 00:00:00'",
     "'7911-01-01 00:00:00'",
     "-99999999999999999999.9999999999",
     "-999.99",
     "-32768",
     "-2147483648",
     "-9223372036854775808",
     "0",
     "0",
     "0",
     "0",
     "0",
     "-1.17549435e-38",
     "-4.9406564584124654e-324"},
    std::vector<std::string>(sizeof kColumns / sizeof kColumns[0], "NULL"),
};

}  // namespace

class EveryType : public WholeSync {
  protected:
    EveryType() { site_tables_ = {{"every", every_table()}}; }

    std::string insert(int id, const std::vector<std::string>& values) {
        std::string sql = "INSERT INTO DBA.every VALUES (" + std::to_string(id);
        for (const std::string& v : values) sql += ", " + v;
        return sql + ")";
    }
    // Every row of the site, each column shown exactly (~ for null).
    std::vector<std::string> rows(Site* s) {
        std::vector<std::string> out;
        for (const char* id : {"1", "2", "3", "4"}) {
            if (s->text(std::string("SELECT count(*) FROM DBA.every WHERE id = ") + id) != "1") continue;
            std::string row = id;
            for (const TypedColumn& c : kColumns) {
                char shown[160];
                snprintf(shown, sizeof shown, c.shown, c.name);
                const std::string where = std::string(" FROM DBA.every WHERE id = ") + id;
                // A column alone keeps its type (an identifier shows its text form).
                row += "|" +
                       (s->text(std::string("SELECT count(*)") + where + " AND " + c.name + " IS NULL") == "1"
                            ? std::string("~")
                            : s->text(std::string("SELECT ") + shown + where));
            }
            out.push_back(row);
        }
        return out;
    }
};

// Inserted at a, the rows reach the peer and then b exactly; updated and deleted at b, the change
// comes back to a the same way.
TEST_F(EveryType, EachTypeGoesUpAndComesDownExactly) {
    testkit::Watchdog dog("every type");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    for (size_t k = 0; k < kRows.size(); ++k)
        ASSERT_EQ(a.admin.run(insert(int(k) + 1, kRows[k])), 0)
            << k << ": " << testkit::esql_message(&a.admin.ca);
    ASSERT_EQ(a.admin.run("COMMIT"), 0) << testkit::esql_message(&a.admin.ca);
    const std::vector<std::string> made = rows(&a);
    ASSERT_EQ(made.size(), kRows.size());

    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    ASSERT_EQ(rows_->rows(0).size(), kRows.size());
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    EXPECT_EQ(rows(&b), made);

    // b swaps two rows' values (the nulls into a row of values and back), deletes one, inserts one
    // and updates one: each change comes back to a.
    for (const std::string& sql :
         {std::string("DELETE FROM DBA.every WHERE id IN (1, 3)"), insert(1, kRows[2]), insert(3, kRows[0]),
          insert(4, kRows[1]), std::string("DELETE FROM DBA.every WHERE id = 2"), std::string("COMMIT"),
          std::string("UPDATE DBA.every SET c_nchar = N'\xC3\xA4', c_dec = 0.5, c_uuid = "
                      "NULL WHERE id = 3"),
          std::string("COMMIT")})
        ASSERT_EQ(b.admin.run(sql), 0) << sql.substr(0, 80) << ": " << testkit::esql_message(&b.admin.ca);
    const std::vector<std::string> changed = rows(&b);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(rows(&a), changed);
    EXPECT_EQ(rows_->rows(0).size(), 3u);
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

}  // namespace whole_sync
