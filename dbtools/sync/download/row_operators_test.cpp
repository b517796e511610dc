/*
 * Drives the row operators against a database with rows encoded as the peer sends them. The
 * fixture loads the metadata of a published table, rows are encoded and decoded into an operator's
 * input, and execute() and fini() send them. Results are then read back with SQL, either over the
 * client's own connection, which sees uncommitted work, or after a commit. A second connection,
 * admin_, prepares and removes data, so the client commits before admin_ changes the tables. Most
 * tests end by checking that no error was reported.
 */
#include "dbtools/sync/download/row_operators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/log/vfile.h"
#include "dbtools/sync/download/download_test_util.h"

namespace {

using namespace dltest;

// Every column but the key allows null, because the third row written to this table is null
// throughout. The key comes first, so key-then-others order is the same as table order here.
const char* const kEvery =
    "CREATE TABLE DBA.every (id INTEGER NOT NULL PRIMARY KEY, c1 SMALLINT NULL, c2 INTEGER NULL,"
    " c3 NUMERIC(12,3) NULL, c4 REAL NULL, c5 DOUBLE NULL, c6 DATE NULL, c7 CHAR(10) NULL,"
    " c9 VARCHAR(40) NULL, c10 LONG VARCHAR NULL, c11 BINARY(8) NULL, c12 LONG BINARY NULL,"
    " c13 TIMESTAMP NULL, c14 TIME NULL, c19 TINYINT NULL, c20 BIGINT NULL, c21 UNSIGNED INT NULL,"
    " c22 UNSIGNED SMALLINT NULL, c23 UNSIGNED BIGINT NULL, c24 BIT NULL, c27 DECIMAL(20,4) NULL,"
    " c28 VARBINARY(20) NULL, c29 UNIQUEIDENTIFIER NULL, c33 NCHAR(10) NULL, c35 NVARCHAR(20) NULL,"
    " c36 LONG NVARCHAR NULL)";

// The term i / 251 shifts the pattern, so it does not repeat every 256 bytes: byte 0 is 0, but
// byte 256 is (1792 + 1) & 0xFF = 1. A piece lost or put in the wrong place therefore changes the
// content.
std::string all_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

// Capital digits, to match the engine's hex(). Reading as unsigned char matters: with a signed
// char, \xFF would be negative and index outside the table.
std::string hex(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// A value of every domain the engine holds, as the peer writes it, and what the engine then shows
// (through hex() for bytes). Each case is two rows of values; a third row holds every null.
struct DomainCase {
    const char* column;
    sp::Value a, b;
    std::string shown_a, shown_b;
    bool as_hex;
};

// The cases stand in the column order of kEvery, since the test pairs values with columns by
// position.
std::vector<DomainCase> domain_cases() {
    const std::string long_bytes = all_bytes(70000);  // three pieces, two chunks
    const std::string long_text(32767, 'q');          // exactly one piece
    // Integer columns take the ends of their ranges where number() can carry them. Empty strings
    // stand beside nulls to show the two stay apart. The times carry different dates, which must
    // not show in a TIME column, and -0.5 returns as -0.5000 because DECIMAL(20,4) keeps four
    // places. The c13 value fills all 26 characters of a timestamp. The c35 text is 5 bytes but 3
    // characters.
    return {
        {"c1", number(-32768), number(32767), "-32768", "32767", false},
        {"c2", number(INT32_MIN), number(123456789), "-2147483648", "123456789", false},
        {"c3", decimal("-123456789.125"), decimal("0.001"), "-123456789.125", "0.001", false},
        {"c4", real(-0.375), real(1024.5), "-0.375", "1024.5", false},
        {"c5", real(3.141592653589793), real(-1e-300), "3.14159265358979", "-1.0e-300",
         false},  // exact below
        {"c6", time_value(stamp(2026, 12, 16, 0, 0, 0, 0)), time_value(stamp(1, 1, 1, 0, 0, 0, 0)),
         "2026-12-16", "0001-01-01", false},
        {"c7", bytes("abc"), bytes(""), "abc", "", false},
        {"c9", bytes(std::string(40, 'x')), bytes("it's \"quoted\""), std::string(40, 'x'), "it's \"quoted\"",
         false},
        {"c10", bytes(long_text), bytes("short"), hex(long_text), hex("short"), true},
        {"c11", bytes(std::string("\0\x01\xFF\x80", 4)), bytes("12345678"), "0001FF80", hex("12345678"),
         true},
        {"c12", bytes(long_bytes), bytes(""), hex(long_bytes), "", true},
        {"c13", time_value(stamp(2026, 2, 28, 23, 59, 59, 999999)),
         time_value(stamp(2000, 1, 1, 12, 0, 0, 0)), "2026-02-28 23:59:59.999999", "2000-01-01 12:00:00",
         false},
        {"c14", time_value(stamp(2026, 5, 5, 1, 2, 3, 400000)), time_value(stamp(1900, 1, 1, 0, 0, 0, 0)),
         "01:02:03.4", "00:00:00", false},
        {"c19", number(255), number(0), "255", "0", false},
        {"c20", number(INT64_MIN), number(INT64_MAX), "-9223372036854775808", "9223372036854775807", false},
        {"c21", number(4294967295ll), number(1), "4294967295", "1", false},
        {"c22", number(65535), number(7), "65535", "7", false},
        {"c23", number(int64_t(9223372036854775807ll)), number(0), "9223372036854775807", "0", false},
        {"c24", number(1), number(0), "1", "0", false},
        {"c27", decimal("1234567890123456.1234"), decimal("-0.5"), "1234567890123456.1234", "-0.5000", false},
        {"c28", bytes(std::string(20, '\xEE')), bytes(std::string(1, '\0')), std::string(40, 'E'), "00",
         true},
        {"c29", bytes("0123456789abcdef"), bytes(std::string(16, '\0')), hex("0123456789abcdef"),
         std::string(32, '0'), true},
        {"c33", bytes("nat"), bytes("x"), "nat", "x", false},
        {"c35", bytes("\xC3\xA9t\xC3\xA9"), bytes(std::string(20, 'n')), "\xC3\xA9t\xC3\xA9",
         std::string(20, 'n'), false},
        {"c36", bytes(std::string(100000, 'L')), bytes(""), hex(std::string(100000, 'L')), "", true},
    };
}

class RowOperatorsTest : public DownloadFixture {};

// Three rows through a batch of two use both ways of sending: the second execute() sends rows 1
// and 2, and the null row waits for fini().
TEST_F(RowOperatorsTest, EveryDomainWrittenByThePeerArrivesInTheEngine) {
    ASSERT_NO_FATAL_FAILURE(load(published({kEvery}, "TABLE DBA.every")));
    Article* every = article("every");
    ASSERT_NE(every, nullptr);
    const std::vector<DomainCase> cases = domain_cases();
    const std::vector<sp::Column> columns = peer_columns(every, false);
    // The 25 cases and the key make 26 columns. This catches a case missing for a column, though
    // not two cases in swapped order.
    ASSERT_EQ(columns.size(), cases.size() + 1);
    std::string download;
    // Row 0 takes the a values, row 1 the b values and row 2 the nulls, with ids 1 to 3. The rows
    // are joined into one stream, as in a real download.
    for (int row = 0; row < 3; ++row) {
        std::vector<sp::Value> values{number(row + 1)};
        for (const DomainCase& c : cases) values.push_back(row == 2 ? null_value() : row == 0 ? c.a : c.b);
        download += sp::encode_download_row(1, columns, values, every->bitmap_bytes, row == 0 ? 65535 : 1000);
    }
    // A zero where the next operation byte would stand ends the download; it is read back after
    // the last row.
    download.push_back('\0');

    std::unique_ptr<RowOperator> insert(InsertRowOperator(db(), every, 2, 0));
    ASSERT_NE(insert, nullptr) << testing::PrintToString(errors());
    // Has to come before the first decode, which maps the input columns in the order set by then.
    insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
    DownloadBytes stream(download);
    ASSERT_EQ(stream.Init(), 0);
    ASSERT_TRUE(stream.Reinit(every->bitmap_bytes));
    for (int row = 0; row < 3; ++row) {
        uint8_t op = 0;
        // The operation byte is taken off here, because decode() starts at the row's content.
        ASSERT_EQ(stream.ReadByte(&op), 1);
        ASSERT_EQ(op, 1);
        ASSERT_TRUE(decode(&stream, insert.get(), db())) << row << testing::PrintToString(errors());
        ASSERT_TRUE(insert->execute()) << row << testing::PrintToString(errors());
    }
    ASSERT_TRUE(insert->fini()) << testing::PrintToString(errors());
    uint8_t end = 1;
    ASSERT_EQ(stream.ReadByte(&end), 1);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(stream.flags() & RPInputSyncStream::FLAG_ERROR, 0);
    ASSERT_EQ(db()->Commit(), 1);

    // Nulls are turned into the text NULL, which keeps them distinct from empty strings. The test
    // for null is made on the bare column, not on its hex().
    for (const DomainCase& c : cases)
        for (int row = 1; row <= 3; ++row) {
            const std::string column = c.as_hex ? std::string("hex(") + c.column + ")" : c.column;
            const std::string expected = row == 3 ? "NULL" : row == 1 ? c.shown_a : c.shown_b;
            const std::string sql = std::string("select if ") + c.column +
                                    " is null then 'NULL' else string(" + column +
                                    ") endif from DBA.every where id = " + std::to_string(row);
            // Long values are compared inside the engine, which answers 1 when they are equal. The
            // expected text goes into the statement unescaped, which works because values this
            // long are all hex digits; the short one with a quote in it is compared here instead.
            if (expected.size() < 1000)
                EXPECT_EQ(text(sql), expected) << c.column << " row " << row;
            else
                EXPECT_EQ(text("select string(" + column + ") = '" + expected +
                               "' from DBA.every where id = " + std::to_string(row)),
                          "1")
                    << c.column << " row " << row;
        }
    // The engine shows 15 digits; the double itself is the peer's, bit for bit.
    double exact = 0;
    ASSERT_TRUE(testkit::esql_double(&admin_.ca, "select c5 from DBA.every where id = 1", &exact));
    EXPECT_EQ(exact, 3.141592653589793);
    ASSERT_TRUE(testkit::esql_double(&admin_.ca, "select c5 from DBA.every where id = 2", &exact));
    EXPECT_EQ(exact, -1e-300);
    EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
}

}  // namespace

namespace {

using namespace dltest;

// One table with the three kinds of column that matter to an operator: the key, an ordinary value
// bound directly and a long value carried by a variable.
const char* const kOps =
    "CREATE TABLE DBA.ops (id INTEGER NOT NULL PRIMARY KEY, note VARCHAR(20) NULL, doc LONG VARCHAR NULL)";

// Base for the tests of single operators. It loads the metadata of DBA.ops and keeps every stream
// made by feed() until the test ends.
class OperatorsTest : public DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(load(published({kOps}, "TABLE DBA.ops")));
        ops_ = article("ops");
        ASSERT_NE(ops_, nullptr);
    }
    // Rows of the table as the client's own connection sees them.
    std::string own(const char* sql) { return testkit::esql_text(db()->ca(), sql); }
    // Decodes the peer's row (op 1: id, note, doc; op 2: id) into the operator.
    bool feed(RowOperator* op, uint8_t kind, std::vector<sp::Value> values) {
        // A delete carries only the key, so the columns, and with them the values, shrink to that.
        const std::vector<sp::Column> columns = peer_columns(ops_, kind == 2);
        values.resize(columns.size());
        // The leading operation byte is cut off, since no loop here reads it before decode().
        streams_.push_back(std::make_unique<DownloadBytes>(
            sp::encode_download_row(kind, columns, values, ops_->bitmap_bytes).substr(1)));
        RPInputSyncStream* s = streams_.back().get();
        return s->Init() == 0 && s->Reinit(ops_->bitmap_bytes) && decode(s, op, db());
    }
    Article* ops_ = nullptr;
    std::vector<std::unique_ptr<DownloadBytes>> streams_;
};

TEST_F(OperatorsTest, UpsertsGoInFullBatchesAndTheRestAtTheEnd) {
    std::unique_ptr<RowOperator> insert(InsertRowOperator(db(), ops_, 10, 0));
    ASSERT_NE(insert, nullptr);
    insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
    // Rows 1 to 12, then row 1 again with other values: the 10th execute sends ten rows, the
    // last three wait for the end.
    const int expected_after[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10};
    // The last pass uses id 1 again with the values again and doc12. The counts are read over the
    // client's own connection, as nothing has been committed yet.
    for (int i = 0; i < 13; ++i) {
        const int id = i < 12 ? i + 1 : 1;
        ASSERT_TRUE(feed(insert.get(), 1,
                         {number(id), bytes(i < 12 ? "first" : "again"), bytes("doc" + std::to_string(i))}));
        ASSERT_TRUE(insert->execute()) << i << testing::PrintToString(errors());
        EXPECT_EQ(own("select count(*) from DBA.ops"), std::to_string(expected_after[i])) << i;
    }
    // Sends the three waiting rows: ids 11, 12 and the second 1. The count grows by two only, from
    // 10 to 12, because the repeated key updates its row.
    ASSERT_TRUE(insert->fini());
    EXPECT_EQ(own("select count(*) from DBA.ops"), "12");
    // The upsert of an existing key updates it in place, long value included.
    EXPECT_EQ(own("select note || '/' || doc from DBA.ops where id = 1"), "again/doc12");
    EXPECT_EQ(own("select note || '/' || doc from DBA.ops where id = 12"), "first/doc11");
    // Nothing waits after the end.
    ASSERT_TRUE(insert->fini());
    EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
}

TEST_F(OperatorsTest, DeletesCountWhatTheyRemoveAndAMissingRowIsNoFailure) {
    ASSERT_EQ(db()->Commit(), 1);  // the metadata load's reads end
    ASSERT_EQ(admin_.run("INSERT INTO DBA.ops (id, note) VALUES (1, 'a'), (2, 'b'), (3, 'c')"), 0);
    ASSERT_EQ(admin_.run("COMMIT"), 0);
    std::unique_ptr<RowOperator> remove(DeleteRowOperator(db(), ops_, 0));
    ASSERT_NE(remove, nullptr);
    remove->setInputColumnOrdering(ORDER_KEY);
    // The first delete finds row 2 and leaves SQLCODE 0. The second finds nothing and still
    // succeeds, and only the SQLCODE tells the two apart.
    ASSERT_TRUE(feed(remove.get(), 2, {number(2)}));
    ASSERT_TRUE(remove->execute());
    EXPECT_EQ(remove->getLastSqlError(), 0);
    EXPECT_EQ(own("select count(*) from DBA.ops where id = 2"), "0");
    ASSERT_TRUE(feed(remove.get(), 2, {number(2)}));
    EXPECT_TRUE(remove->execute());
    EXPECT_EQ(remove->getLastSqlError(), SQLE_NOTFOUND);  // the apply counts it as not found
    EXPECT_FALSE(remove->conflictDetected());

    // Starts at 99 so that the 0 seen before any execute can only come from the operator's
    // constructor. Rows 1 and 3 are still there, so the first run counts 2, and the second run, on
    // an empty table, counts 0 and still succeeds.
    unsigned removed = 99;
    std::unique_ptr<RowOperator> all(DeleteAllRowOperator(db(), ops_, 0, &removed));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(removed, 0u);
    ASSERT_TRUE(all->execute());
    EXPECT_EQ(removed, 2u);
    ASSERT_TRUE(all->execute());
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(own("select count(*) from DBA.ops"), "0");
    EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
}

// With a batch of 3 and one row each, execute() only holds the row and fini() sends it. Each
// operator makes three variables, one for the long column in each row of its batch.
TEST_F(OperatorsTest, EachOperatorHasItsOwnLongValueVariablesAndDropsThem) {
    std::unique_ptr<RowOperator> one(InsertRowOperator(db(), ops_, 3, 0)),
        two(InsertRowOperator(db(), ops_, 3, 0));
    ASSERT_TRUE(one && two);
    one->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
    two->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
    // Both mapped at once: a shared name would make the second's variables clash.
    ASSERT_TRUE(feed(one.get(), 1, {number(1), bytes("x"), bytes(std::string(40000, '1'))}));
    ASSERT_TRUE(feed(two.get(), 1, {number(2), bytes("y"), bytes(std::string(50000, '2'))}));
    ASSERT_TRUE(one->execute() && two->execute());
    ASSERT_TRUE(one->fini() && two->fini()) << testing::PrintToString(errors());
    EXPECT_EQ(own("select length(doc) from DBA.ops where id = 1"), "40000");
    EXPECT_EQ(own("select length(doc) from DBA.ops where id = 2"), "50000");
    // Rebuilds the name of the operator's first variable from its id. The downcast holds because
    // the factory returns a class derived from SQLRowOperator. The whole text is 36 characters,
    // well within the 64.
    char name[64];
    snprintf(name, sizeof name, "select length(__V_DBSYNC_%08x_0)",
             static_cast<SQLRowOperator*>(one.get())->id());
    EXPECT_EQ(own(name), "40000");  // the batch's first row
    one.reset();
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the answer begins with #-, as expected once the variable is gone.
    EXPECT_EQ(own(name).rfind("#-", 0), 0u) << own(name);  // dropped with its operator
    EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
}

// All three operators are made with no_execute set: they prepare and accept rows, but leave the
// table and the removed count as they were.
TEST_F(OperatorsTest, WithoutExecutingStatementsArePreparedAndNothingChanges) {
    ASSERT_EQ(db()->Commit(), 1);
    ASSERT_EQ(admin_.run("INSERT INTO DBA.ops (id, note) VALUES (1, 'a')"), 0);
    ASSERT_EQ(admin_.run("COMMIT"), 0);
    std::unique_ptr<RowOperator> insert(InsertRowOperator(db(), ops_, 2, 1)),
        remove(DeleteRowOperator(db(), ops_, 1));
    unsigned removed = 0;
    std::unique_ptr<RowOperator> all(DeleteAllRowOperator(db(), ops_, 1, &removed));
    ASSERT_TRUE(insert && remove && all);
    insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
    remove->setInputColumnOrdering(ORDER_KEY);
    // Four rows go into a batch of two. Nothing overflows, as execute() returns before it moves on
    // and each row lands in the same place.
    for (int id = 2; id < 6; ++id) {
        ASSERT_TRUE(feed(insert.get(), 1, {number(id), bytes("n"), bytes("d")}));
        ASSERT_TRUE(insert->execute());
    }
    ASSERT_TRUE(feed(remove.get(), 2, {number(1)}));
    ASSERT_TRUE(remove->execute());
    ASSERT_TRUE(all->execute());
    ASSERT_TRUE(insert->fini());
    EXPECT_EQ(own("select count(*) || '/' || max(id) from DBA.ops"), "1/1");
    EXPECT_EQ(removed, 0u);

    // Preparing needs the table: a table that is gone fails the factory, reported once.
    insert.reset(), remove.reset(), all.reset();
    // The operators are gone and the client's transaction is ended before the other connection
    // drops the table.
    ASSERT_EQ(db()->Commit(), 1);
    ASSERT_EQ(admin_.run("DROP TABLE DBA.ops"), 0) << testkit::esql_message(&admin_.ca);
    ASSERT_EQ(admin_.run("COMMIT"), 0);
    EXPECT_EQ(InsertRowOperator(db(), ops_, 2, 1), nullptr);
    // One report and no more: the prepare fails before prepared_ is set, so deleting the operator
    // does not try to drop a statement and cause a second one.
    EXPECT_EQ(count(errors(), 8888), 1u) << testing::PrintToString(errors());
    EXPECT_NE(db()->first_error(), 0);
}

// The peer's download response, framed in chunks with keep-alive answers between them and read by
// the client's response reader, applied through the direct and the buffering stream alike.
TEST_F(OperatorsTest, ThePeersDownloadResponseIsAppliedThroughEitherStream) {
    const std::vector<sp::Column> all = peer_columns(ops_, false), keys = peer_columns(ops_, true);
    std::string download;
    download += std::string("\x0A", 1);  // delete every row first
    // Each doc has its own length and letter, id 1 being 5000 times b and id 25 being 125000 times
    // z. Every fourth id has a null doc, so nulls and long values alternate in the same variables.
    for (int id = 1; id <= 25; ++id)
        download += sp::encode_download_row(
            1, all,
            {number(id), bytes("n" + std::to_string(id)),
             id % 4 ? bytes(std::string(size_t(id * 5000), char('a' + id))) : null_value()},
            ops_->bitmap_bytes, 30000);
    download += std::string("\x04\x00\x00\x00\x00", 5);
    // Id 99 was never inserted; deleting it must not fail the download.
    for (int id : {3, 4, 99}) download += sp::encode_download_row(2, keys, {number(id)}, ops_->bitmap_bytes);
    download.push_back('\0');
    VEnvironment env{};
    VFileManager store;
    ASSERT_EQ(store.init(&env, 8192 * 4, nullptr, nullptr), 1);
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        // Each pass starts with rows the download has to clear: 1000 from admin_, and in the
        // second pass also the 23 rows left by the first. The commit ends the client's transaction
        // before admin_ writes.
        ASSERT_EQ(db()->Commit(), 1);
        ASSERT_EQ(admin_.run("INSERT INTO DBA.ops (id, note) VALUES (1000, 'old')"), 0);
        ASSERT_EQ(admin_.run("COMMIT"), 0);
        // Built anew in each pass, because reading uses it up. It is declared before the stream
        // that reads from it, so it is destroyed after it.
        Response r(download);
        ASSERT_TRUE(r.ok);
        std::unique_ptr<RPInputSyncStream> s;
        if (buffered)
            s = std::make_unique<BufferedSyncStream>(&r.reader, &store, 32767, 0, nullptr);
        else
            s = std::make_unique<DirectReadSyncStream>(&r.reader);
        ASSERT_EQ(s->Init(), 0);
        EXPECT_EQ(apply_table(s.get(), ops_), "ok") << testing::PrintToString(errors());
        ASSERT_EQ(db()->Commit(), 1);
        // The ids 1 to 25 add up to 325. Taking away 84 for the multiples of four, whose docs are
        // null, and 3 for the deleted row leaves 238. A maximum of 25 shows that row 1000 is gone.
        EXPECT_EQ(text("select count(*) || '/' || sum(length(doc)) || '/' || min(id) || '/' || max(id) from "
                       "DBA.ops"),
                  "23/" + std::to_string(5000 * 238) + "/1/25");  // ids 1-25 less 3 and 4; docs but for 4k
        // Three results run together: bbb from 'a' + 1, the length 5000, and 0 because no a occurs
        // in the doc.
        EXPECT_EQ(text("select left(doc, 3) || length(doc) || locate(doc, 'a') from DBA.ops where id = 1"),
                  "bbb50000");
        // The first error is read only when the check fails, so an empty list is not indexed.
        EXPECT_TRUE(r.run.errors.empty()) << r.run.errors[0];
    }
}

}  // namespace
