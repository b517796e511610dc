// A table with a column of every type the stand-in stores, synchronized through DBSynchronizeLog
// with the test peer, in databases of UTF-8 and of windows-1252: what one database inserts, updates
// and deletes reaches the peer and the other database value for value, and back; texts longer in
// bytes than their column's declared length (national ones everywhere, character ones of UTF-8)
// come down whole, and the schema keeps one digest from run to run and from client to client.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dbtools/sync/protocol/whole_sync_test_util.h"

namespace whole_sync {

namespace {

// Each column: its name, its type and how a row shows it (exact: binaries in hexadecimal, floats
// with every digit they hold; a long value by its size and a digest of its bytes).
struct TypedColumn {
    const char* name;
    const char* type;
    const char* shown;  // an expression of the column (%s)
};

constexpr char kLongShown[] = "long";

const TypedColumn kColumns[] = {
    {"c_nchar", "NCHAR(10)", "%s"},
    {"c_nvarchar", "NVARCHAR(20)", "%s"},
    {"c_longn", "LONG NVARCHAR", kLongShown},
    {"c_char", "CHAR(10)", "%s"},
    {"c_varchar", "VARCHAR(20)", "%s"},
    {"c_longvc", "LONG VARCHAR", kLongShown},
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
    {"c_varbit", "VARBIT(12)", "%s"},
    {"c_longvarbit", "LONG VARBIT", kLongShown},
    {"c_xml", "XML", "%s"},
};

std::string every_table() {
    std::string sql = "CREATE TABLE DBA.every (id INTEGER NOT NULL PRIMARY KEY";
    for (const TypedColumn& c : kColumns) sql += std::string(", ") + c.name + " " + c.type + " NULL";
    return sql + ")";
}

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// 日本語, 😀, é, ü in UTF-8: national texts of as many characters as their columns declare take
// up to four times as many bytes, and a character text of UTF-8 twice as many (windows-1252 holds
// é and ü in one byte each).
const std::string kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", kSmile = "\xF0\x9F\x98\x80",
                  kE = "\xC3\xA9", kU = "\xC3\xBC";

// Rows at the types' limits (as the stand-in holds them: times of day with a date up to 7910, the
// last day the calendar's minute count holds, later days at midnight), and one of nulls. Values in
// the column order of kColumns.
const std::vector<std::vector<std::string>> kRows = {
    {"N'" + kJapanese + kSmile + kJapanese + kSmile + kJapanese.substr(0, 6) + "'",
     "N'" + times(kJapanese + kSmile, 5) + "'",
     "N'" + times(kJapanese + kSmile + kE, 2500) + "'",
     "'" + times(kE + kU, 5) + "'",
     "'" + times(kE, 20) + "'",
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
     "1.7976931348623157e308",
     "'010011000111'",
     "'0" + std::string(33000, '1') + std::string(7000, '0') + "1'",
     "'<a b=\"1\">&amp;</a>'"},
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
     "-4.9406564584124654e-324",
     "''",
     "'0'",
     "''"},
    std::vector<std::string>(sizeof kColumns / sizeof kColumns[0], "NULL"),
};

// The same tables: names and columns as a server keeps them (kxsyncserver's rule).
bool same_tables(const std::vector<sp::Table>& a, const std::vector<sp::Table>& b) {
    if (a.size() != b.size()) return false;
    for (size_t t = 0; t < a.size(); ++t) {
        if (a[t].name != b[t].name || a[t].columns.size() != b[t].columns.size()) return false;
        for (size_t c = 0; c < a[t].columns.size(); ++c) {
            const sp::Column &x = a[t].columns[c], &y = b[t].columns[c];
            if (x.name != y.name || x.domain != y.domain || x.flags != y.flags || x.size != y.size)
                return false;
        }
    }
    return true;
}

}  // namespace

// The sites' databases are of the parameter's character set.
class EveryType : public WholeSync, public testing::WithParamInterface<const char*> {
  protected:
    EveryType() {
        site_tables_ = {{"every", every_table()}};
        site_create_ = std::string(" ENCODING '") + GetParam() + "'";
    }

    // The listing of the tables a verbose upload shows.
    std::vector<testkit::NumberedText> texts() const override {
        std::vector<testkit::NumberedText> t = synctest::client_texts();
        t.push_back({17064, "|%1|%2|%3|%4|%5"});
        t.push_back({29865, "|%1|%2"});
        return t;
    }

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
                const bool whole = c.shown == kLongShown;
                char shown[200];
                snprintf(shown, sizeof shown, whole ? "%s" : c.shown, c.name);
                const std::string where = std::string(" FROM DBA.every WHERE id = ") + id;
                // A column alone keeps its type (an identifier shows its text form).
                std::string value =
                    s->text(std::string("SELECT count(*)") + where + " AND " + c.name + " IS NULL") == "1"
                        ? std::string("~")
                        : s->text(std::string("SELECT ") + shown + where);
                if (whole && value != "~")
                    value =
                        std::to_string(value.size()) + ":" + std::to_string(std::hash<std::string>()(value));
                row += "|" + value;
            }
            out.push_back(row);
        }
        return out;
    }
    // The peer, and both sites synchronized with it once (the peer knows the tables).
    void both_synchronized() {
        start_peer();
        for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
        for (auto& s : sites_) ASSERT_EQ(synchronize(s.get()), 0) << testing::PrintToString(errors());
    }
    void insert_rows(Site* s) {
        for (size_t k = 0; k < kRows.size(); ++k)
            ASSERT_EQ(s->admin.run(insert(int(k) + 1, kRows[k])), 0)
                << k << ": " << testkit::esql_message(&s->admin.ca);
        ASSERT_EQ(s->admin.run("COMMIT"), 0) << testkit::esql_message(&s->admin.ca);
    }
};

INSTANTIATE_TEST_SUITE_P(Sets, EveryType, testing::Values("UTF-8", "windows-1252"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param[0] == 'U' ? "utf8" : "cp1252");
                         });

// Inserted at a, the rows reach the peer and then b exactly; updated and deleted at b, the change
// comes back to a the same way.
TEST_P(EveryType, EachTypeGoesUpAndComesDownExactly) {
    testkit::Watchdog dog("every type");
    ASSERT_NO_FATAL_FAILURE(both_synchronized());
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    ASSERT_NO_FATAL_FAILURE(insert_rows(&a));
    const std::vector<std::string> made = rows(&a);
    ASSERT_EQ(made.size(), kRows.size());
    // What the values are: the national texts whole (each counted in characters), a character text
    // of UTF-8 in its characters, the bits with their leading zero.
    EXPECT_EQ(a.text("SELECT string(length(c_nchar), ':', length(c_nvarchar), ':', length(c_varchar), ':', "
                     "c_varbit) FROM DBA.every WHERE id = 1"),
              "10:20:20:010011000111");

    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    ASSERT_EQ(rows_->rows(0).size(), kRows.size());
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    EXPECT_EQ(rows(&b), made);

    // b swaps two rows' values (the nulls into a row of values and back), deletes one, inserts one
    // and updates one: each change comes back to a.
    for (const std::string& sql :
         {std::string("DELETE FROM DBA.every WHERE id IN (1, 3)"), insert(1, kRows[2]), insert(3, kRows[0]),
          insert(4, kRows[1]), std::string("DELETE FROM DBA.every WHERE id = 2"), std::string("COMMIT"),
          "UPDATE DBA.every SET c_nchar = N'" + times(kSmile, 10) + "', c_dec = 0.5, c_uuid = NULL, " +
              "c_varbit = '1', c_xml = '<b/>' WHERE id = 3",
          std::string("COMMIT")})
        ASSERT_EQ(b.admin.run(sql), 0) << sql.substr(0, 80) << ": " << testkit::esql_message(&b.admin.ca);
    const std::vector<std::string> changed = rows(&b);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(rows(&a), changed);
    EXPECT_EQ(rows_->rows(0).size(), 3u);
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// A peer that, as a server does, learns the tables from the first client that sends them and
// refuses any other set: the schema's digest is the same on every run of one client, however far
// its upload reads the table's definition from the log, and the same for a second client of the
// same schema, so that neither is ever asked for its tables again or refused.
TEST_P(EveryType, OneSchemaKeepsOneDigest) {
    testkit::Watchdog dog("one digest");
    std::mutex lock;
    std::set<std::string> digests;
    std::vector<sp::Table> kept;
    int tables_sent = 0;
    sp::PeerSetup setup;
    setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
    setup.rows = rows_.get();
    setup.known = [&](const std::string& digest) -> sp::PeerRows* {
        std::lock_guard<std::mutex> g(lock);
        return digests.count(digest) ? rows_.get() : nullptr;
    };
    setup.learn = [&](const std::string& digest, const std::vector<sp::Table>& tables,
                      std::string* why) -> sp::PeerRows* {
        std::lock_guard<std::mutex> g(lock);
        ++tables_sent;
        if (kept.empty()) kept = tables;
        if (!same_tables(kept, tables)) {
            *why = "this server keeps other tables";
            return nullptr;
        }
        digests.insert(digest);
        return rows_.get();
    };
    peer_ = std::make_unique<sp::SyncPeer>(setup);
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
    // The first run sends its tables, listed as the catalogue names their domains.
    a.prepare = [](a_sync_db* r) { r->verbose_upload = 1; };
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    a.prepare = nullptr;
    const std::vector<std::string> said = synctest::g_texts.messages;
    for (const char* listed :
         {"#17064|nchar           |c_nchar|(10 char)| NULL|",
          "#17064|nvarchar        |c_nvarchar|(20 char)| NULL|",
          "#17064|varbit          |c_varbit|(12)| NULL|", "#17064|long varbit     |c_longvarbit|| NULL|",
          "#17064|xml             |c_xml|| NULL|"})
        EXPECT_NE(std::find(said.begin(), said.end(), listed), said.end())
            << listed << testing::PrintToString(said);
    ASSERT_NO_FATAL_FAILURE(insert_rows(&a));
    // The upload reads the table's definition from the log; the runs after it name the schema as
    // the first did.
    for (int run = 0; run < 3; ++run)
        ASSERT_EQ(synchronize(&a), 0) << run << testing::PrintToString(errors());
    for (int run = 0; run < 2; ++run)
        ASSERT_EQ(synchronize(&b), 0) << run << testing::PrintToString(errors());
    EXPECT_EQ(rows(&b), rows(&a));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(digests.size(), 1u);
    EXPECT_EQ(tables_sent, 1);
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// The national columns hold UTF-8: a server's row whose national value is no UTF-8 (a server's own
// set, a character cut short, bytes of no set) is refused with the column's name and nothing of its
// download is applied. A long national value whose character lies across two of the pieces it is
// stored in is UTF-8 all the same, and taken.
TEST_P(EveryType, ANationalValueFromTheServerThatIsNoUtf8IsRefused) {
    testkit::Watchdog dog("national values");
    ASSERT_NO_FATAL_FAILURE(both_synchronized());
    Site& b = *sites_[1];
    const std::vector<sp::Column>& columns = rows_->tables()[0].columns;
    // A row of the server's own (key id, the column's bytes, every other column null), put or taken away.
    const auto server_row = [&](uint8_t op, int64_t id, const char* column, const std::string& bytes) {
        std::vector<sp::Value> row(columns.size());
        for (size_t c = 0; c < columns.size(); ++c) {
            row[c].null = columns[c].name != "id" && columns[c].name != column;
            if (columns[c].name == "id") row[c].number = id;
            if (columns[c].name == column) row[c].bytes = bytes;
        }
        std::string why;
        const std::string body = sp::encode_upload_row(op, columns, row, sp::image_bitmap(columns)) + '\0';
        ASSERT_TRUE(rows_->apply_upload("\x01server", body, &why)) << why;
    };
    struct Case {
        const char* what;
        const char* column;
        std::string bytes;
        bool taken;
    } cases[] = {
        {"windows-1252 bytes", "c_nvarchar", "\xDCn\xEF\x80", false},
        {"a character cut short", "c_nchar", "ab\xE6\x97", false},
        {"a long value that ends in no character", "c_longn", std::string(40000, 'a') + "\xFF", false},
        {"a long value with a character across its pieces", "c_longn", std::string(32766, 'a') + kSmile + "b",
         true},
    };
    int64_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        ASSERT_NO_FATAL_FAILURE(server_row(1, id, c.column, c.bytes));
        const std::string count = "SELECT count(*) FROM DBA.every WHERE id = " + std::to_string(id);
        EXPECT_EQ(synchronize(&b), c.taken ? 0 : 1);
        EXPECT_EQ(b.text(count), c.taken ? "1" : "0");
        const std::vector<std::string> e = errors();
        const std::string said = std::string("#29865|") + c.column + "|every";
        EXPECT_EQ(std::count(e.begin(), e.end(), said), c.taken ? 0 : 1) << testing::PrintToString(e);
        // The server takes its row back: the next download applies.
        ASSERT_NO_FATAL_FAILURE(server_row(2, id, c.column, c.bytes));
        EXPECT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
        EXPECT_EQ(b.text(count), "0");
    }
}

}  // namespace whole_sync
