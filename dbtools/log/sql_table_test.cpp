/*
 * Drives the SQL table with hand-made log operations and compares the script that comes out with
 * the expected text. A fixture test opens the table with the request flags under test, feeds it
 * operations at positions set with d.at, and then calls script(), which ends the scan and reads
 * the output file back. Row changes go through the driver; events such as trigger bounds, connects
 * and upgrades are sent by calling the LogSQL slots directly on the driver's state. The output
 * callback writes what the stores deliver into a file in a temporary directory. The last test
 * stands apart and checks the quoting rule for names without any scan.
 */
#include "dbtools/log/sql_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dbtools/log/grouped_output.h"
#include "dbtools/logtools/translate_log.h"
#include "testkit/log_translate.h"
#include "testkit/resfile_writer.h"
#include "utils/text/ut_string.h"

namespace {

using testkit::ColumnSpec;
using testkit::OpDriver;
using testkit::Val;

using testkit::longv;
using testkit::null;
using testkit::num;
using testkit::str;

// The SQL table over a store per connection, its entries rendered into a script file by the
// translation's output callback.
class Script : public ::testing::Test {
  protected:
    // Must run before any operation: it creates the output file, fills the request and starts the
    // scan. It also defines table 7, DBA.t, with c1 as key and c2 as plain column, which most
    // tests write to. With the default source flags names come out as DBA.t; passing 0 gives plain
    // t.
    void open(uint32_t flags = 0, a_logop_interface* table = &LogSQL,
              uint8_t source_flags = SQL_OWNER_QUALIFIED) {
        path = dir.file("out.sql");
        out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        out.name = path;
        r.output_callback = OutputToFile;
        r.output_param = reinterpret_cast<a_output_param*>(&out);
        r.flags = flags;
        r.source_flags = source_flags;
        r.table_option2 = verify;
        r.output_directory = dir.path().c_str();
        ASSERT_TRUE(d.open(table, &r));
        t = d.define(7, "DBA", "t", {{"c1", true}, {"c2"}});
    }
    // Ends the scan, so it comes after a test's last operation. The order matters: closing the
    // driver lets the table finish its output, the flush moves buffered text to the descriptor,
    // and only then is the file closed and read. Reading earlier could miss the end of the script.
    std::string script() {
        d.close();
        TranslateFlush(&out);
        if (out.fd >= 0) ::close(out.fd);
        out.fd = -1;
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Members are destroyed in reverse order, so the driver goes before the request and the output
    // it was opened with, and the directory goes last.
    testkit::TempDir dir;
    std::string path;
    a_translate_output out;
    a_scan_log r = {};
    uint32_t verify = 0;
    OpDriver d;
    a_log_table* t = nullptr;
};

// The header lines carry the connection and the position in ten digits, so position 100 on
// connection 1001 gives 1001-0000000100. The WHERE clause uses the key column alone, even where
// the operation also supplies the old value of c2.
TEST_F(Script, RowStatementsWithTheirCommentHeaders) {
    open();
    d.at(100);
    d.insert(t, {{0, num("1")}, {1, str("a")}});
    d.at(200);
    // The new values come first, then the old ones.
    d.update(t, {{1, str("b")}}, {{0, num("1")}, {1, str("a")}});
    d.at(300);
    // The key itself changes here: SET must take the new value 2 while WHERE still looks for the
    // old value 1, or the statement would miss the row.
    d.update(t, {{0, num("2")}, {1, str("c")}}, {{0, num("1")}});
    d.at(400);
    d.remove(t, {{0, num("2")}, {1, str("c")}});
    d.at(500);
    d.commit();
    EXPECT_EQ(script(),
              "--INSERT-1001-0000000100\n"
              "INSERT INTO DBA.t (c1,c2)\n"
              "VALUES (1,'a')\ngo\n"
              "--UPDATE-1001-0000000200\n"
              "UPDATE DBA.t\n"
              "   SET c2='b'\n"
              " WHERE c1=1\ngo\n"
              "--UPDATE-1001-0000000300\n"
              "UPDATE DBA.t\n"
              "   SET c1=2,\n"
              "       c2='c'\n"
              " WHERE c1=1\ngo\n"
              "--DELETE-1001-0000000400\n"
              "DELETE FROM DBA.t\n"
              " WHERE c1=2\ngo\n"
              "--COMMIT-1001-0000000500\n"
              "COMMIT WORK\ngo\n");
}

// Source flags of 0 leave out the owner, hence "INSERT INTO w". The long column list breaks before
// a name that would make the line too long: four names after the 15 characters of "INSERT INTO w
// (" reach 79, and a fifth would reach 95.
TEST_F(Script, TablesWithoutPrimaryKeyLongListsNullKeysAndTriggers) {
    open(SQL_TRIGGER_COMMENT, &LogSQL, 0);
    std::vector<ColumnSpec> wide;
    std::vector<std::pair<uint32_t, Val>> row;
    for (uint32_t i = 0; i < 12; ++i) {
        wide.push_back({"column_number_" + std::to_string(i), i == 0});
        row.push_back({i, num(std::to_string(i))});
    }
    a_log_table* w = d.define(8, "DBA", "w", wide);
    a_log_table* nokey = d.define(9, "DBA", "h", {{"a"}, {"b"}}, false);
    d.at(10);
    d.insert(w, row);
    d.at(20);
    // Without a primary key all the columns given go into WHERE, and several equal rows may match.
    // DELETE FIRST keeps the statement to one row, as the log recorded one.
    d.remove(nokey, {{0, num("1")}, {1, null()}});
    d.at(30);
    // A NULL key has to become IS NULL, because a comparison with = NULL matches no row.
    d.remove(t, {{0, null()}});
    // In trigger mode 2 a statement between the trigger bounds is commented out line by line,
    // since replaying the outer statement can fire the trigger again. The bounds take the position
    // last set: 30 for the begin, 40 for the end. The "go" line stays uncommented.
    LogSQL.TriggerBegin(d.state);
    d.at(40);
    d.update(t, {{1, str("x")}}, {{0, num("5")}});
    LogSQL.TriggerEnd(d.state);
    d.at(50);
    d.commit();
    EXPECT_EQ(script(),
              "--INSERT-1001-0000000010\n"
              "INSERT INTO w (column_number_0,column_number_1,column_number_2,column_number_3,\n"
              "      column_number_4,column_number_5,column_number_6,column_number_7,\n"
              "      column_number_8,column_number_9,column_number_10,column_number_11)\n"
              "VALUES (0,1,2,3,4,5,6,7,8,9,10,11)\ngo\n"
              "--DELETE-1001-0000000020\n"
              "DELETE FIRST FROM h\n"
              " WHERE a=1\n"
              "   AND b IS NULL\ngo\n"
              "--DELETE-1001-0000000030\n"
              "DELETE FROM t\n"
              " WHERE c1 IS NULL\ngo\n"
              "--BEGIN TRIGGER-1001-0000000030\n"
              "--UPDATE-1001-0000000040\n"
              "-- UPDATE t\n"
              "--    SET c2='x'\n"
              "--  WHERE c1=5\ngo\n"
              "--END TRIGGER-1001-0000000040\n"
              "--COMMIT-1001-0000000050\n"
              "COMMIT WORK\ngo\n");
}

// A column list written again for the next row of a table must follow what changed since: the
// table's definition (a table defined anew under the same id, likely at the same address), the
// columns a row has, a statement a trigger ran, a table sharing the remembered slot, the place
// where a long list breaks.
TEST_F(Script, ColumnListsWrittenAgainFollowTheirTableColumnsAndMode) {
    // Comments are switched off so that the header lines do not get between the statements being
    // compared.
    open(SQL_TRIGGER_COMMENT | SQL_COMMENTS_OFF);
    a_log_table* u = d.define(23, "DBA", "u", {{"x", true}, {"y"}});  // the slot of table 7
    std::vector<ColumnSpec> wide;
    std::vector<std::pair<uint32_t, Val>> row;
    for (uint32_t i = 0; i < 9; ++i) {
        wide.push_back({"col_" + std::to_string(i), i == 0});
        row.push_back({i, num(std::to_string(i))});
    }
    a_log_table* w = d.define(8, "DBA", "w", wide);
    a_log_table* w2 = d.define(10, "DBA", "w_longer_name", wide);
    d.insert(t, {{0, num("1")}, {1, str("a")}});
    d.insert(u, {{0, num("2")}, {1, str("b")}});
    // One column instead of two: the list must shrink to (c1) here and grow back to (c1,c2) for
    // the next row.
    d.insert(t, {{0, num("3")}});
    d.insert(t, {{0, num("4")}, {1, str("d")}});
    // The list is the same as in the row before, but now needs the "-- " prefix; the insert after
    // TriggerEnd must lose it again.
    LogSQL.TriggerBegin(d.state);
    d.insert(t, {{0, num("5")}, {1, str("e")}});
    LogSQL.TriggerEnd(d.state);
    d.insert(t, {{0, num("6")}, {1, str("f")}});
    d.insert(w, row);
    // Same columns as w under a longer name, so the break moves. For DBA.w the whole list ends at
    // 73 characters and stays on one line; for DBA.w_longer_name it would end at 85, so the line
    // stops at 79, after col_7. The next insert into w must be back on one line.
    d.insert(w2, row);
    d.insert(w, row);
    a_log_value renamed;
    // The table pointer, table id and column id all stay the same, so none of them can reveal that
    // the remembered list is out of date.
    LogOpValueInitRefString(&renamed, const_cast<char*>("e2"));  // the same table and column, named anew
    LogOpAddColumn(d.op, t, 1, &renamed, a_domain_def{2u, {0, 0}}, 0, 0, 0, nullptr, 0, 0, 0, 1, 0, 0);
    d.insert(t, {{0, num("7")}, {1, str("g")}});
    // Removing the table ends the use of the old pointer, so t takes the newly defined one, again
    // under id 7.
    LogOpRemoveTable(t);
    t = d.define(7, "DBA", "t", {{"d1", true}, {"d2"}});
    d.insert(t, {{0, num("8")}, {1, str("h")}});
    d.commit();
    const std::string wide_w =
        "INSERT INTO DBA.w (col_0,col_1,col_2,col_3,col_4,col_5,col_6,col_7,col_8)\n"
        "VALUES (0,1,2,3,4,5,6,7,8)\ngo\n";
    EXPECT_EQ(script(),
              "INSERT INTO DBA.t (c1,c2)\nVALUES (1,'a')\ngo\n"
              "INSERT INTO DBA.u (x,y)\nVALUES (2,'b')\ngo\n"
              "INSERT INTO DBA.t (c1)\nVALUES (3)\ngo\n"
              "INSERT INTO DBA.t (c1,c2)\nVALUES (4,'d')\ngo\n"
              "-- INSERT INTO DBA.t (c1,c2)\n-- VALUES (5,'e')\ngo\n"
              "INSERT INTO DBA.t (c1,c2)\nVALUES (6,'f')\ngo\n" +
                  wide_w +
                  "INSERT INTO DBA.w_longer_name (col_0,col_1,col_2,col_3,col_4,col_5,col_6,col_7,\n"
                  "      col_8)\n"
                  "VALUES (0,1,2,3,4,5,6,7,8)\ngo\n" +
                  wide_w +
                  "INSERT INTO DBA.t (c1,e2)\nVALUES (7,'g')\ngo\n"
                  "INSERT INTO DBA.t (d1,d2)\nVALUES (8,'h')\ngo\n"
                  "COMMIT WORK\ngo\n");
}

// The long columns txt and bin become the variables n1 and n2, which are created and filled before
// the INSERT and dropped after it. The DELETE that follows has a null txt and needs no variables.
TEST_F(Script, LongValuesGoThroughVariablesInPartsOfAtMost4000Bytes) {
    open(SQL_COMMENTS_OFF);
    a_log_table* b =
        d.define(3, "DBA", "b", {{"id", true}, {"txt", false, false, 32767}, {"bin", false, true}});
    // The first piece spans two store pages; the parts still follow one another.
    std::string first(4040, 'x'), second(1000, 'y');
    // The quote is the first byte after a full part of 4000, and it is written as two characters.
    // A cut that split the pair would break the literal.
    first[4000] = '\'';
    d.at(10);
    d.insert(b, {{0, num("1")}, {1, longv({first, second})}, {2, longv({"\x01\x02"})}});
    d.at(20);
    d.remove(b, {{0, num("1")}, {1, null()}});
    d.at(30);
    d.commit();
    // How the pieces fall on store pages is the store's business: the parts, joined, must give
    // the value, each at most 4000 bytes, only the first without "n1 ||".
    std::string text = script(), joined;
    std::istringstream lines(text);
    std::string line;
    int parts = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("SET n1 = ", 0) != 0) continue;
        // The first part assigns the variable and later ones append to it; an append without the
        // first assignment would start from an unset value.
        const std::string head = parts == 0 ? "SET n1 = '" : "SET n1 = n1 || '";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line.substr(0, 40);
        // Strips the head and the closing quote. A doubled quote then counts as one byte, so the
        // limit of 4000 is measured on the value and not on the longer SQL text.
        std::string body = line.substr(head.size(), line.size() - head.size() - 1), part;
        for (size_t i = 0; i < body.size(); ++i) {
            part += body[i];
            if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
        }
        EXPECT_LE(part.size(), 4000u);
        joined += part;
        ++parts;
    }
    EXPECT_EQ(joined, first + second);
    // The 4040 bytes of the first piece need at least two parts, and the second piece adds at
    // least one more.
    EXPECT_GE(parts, 3);
    // Cuts out the SET statements of n1, whose number may vary, so the rest can be compared
    // exactly. The 5 is the length of the closing quote, the line break, "go" and its line break,
    // which leaves "CREATE VARIABLE n2" in place.
    text.erase(text.find("SET n1 = "), text.rfind("'\ngo\nCREATE VARIABLE n2") + 5 - text.find("SET n1 = "));
    EXPECT_EQ(text,
              "CREATE VARIABLE n1 LONG VARCHAR\ngo\n"
              "CREATE VARIABLE n2 LONG BINARY\ngo\n"
              "SET n2 = 0x0102\ngo\n"
              "INSERT INTO DBA.b (id,txt,bin)\nVALUES (1,n1,n2)\ngo\n"
              "DROP VARIABLE n1\ngo\n"
              "DROP VARIABLE n2\ngo\n"
              "DELETE FROM DBA.b\n WHERE id=1\ngo\n"
              "COMMIT WORK\ngo\n");
}

// Names and values with quotes, backslashes, line breaks and control bytes: every one stays
// inside its quotes, and text from the log on a comment line stays on that line.
TEST_F(Script, HostileNamesAndValuesStayQuoted) {
    // Identifiers and strings follow different rules. In a quoted name the double quote is doubled
    // and the single quote stays; in a string it is the other way round. In both a backslash is
    // doubled and a line break becomes \x0A.
    open();
    a_log_table* h = d.define(4, "o'w\"n", "ta\nble", {{"select", true}, {"we\"ird\\"}, {"ok_name"}});
    d.at(10);
    std::string user = "u\nDROP TABLE x; --";
    a_log_value when;
    LogOpValueInitRefString(&when, const_cast<char*>("2026-12-15\r\nGRANT"));
    // Were the line break in the user name written as it is, DROP TABLE would start a line of its
    // own and run as a statement. The three dashes in the expected text are the two that end the
    // name plus the separator before the time.
    LogSQL.Connect(d.state, const_cast<char*>(user.c_str()), &when);
    d.insert(h, {{0, num("1")}, {1, str("a'b\"c\\d\ne\x01")}, {2, str("'); DROP TABLE t; --")}});
    d.at(20);
    d.commit();
    EXPECT_EQ(script(),
              "--CONNECT-1001-0000000010-u\\x0ADROP TABLE x; ---2026-12-15\\x0D\\x0AGRANT\n"
              "--INSERT-1001-0000000010\n"
              "INSERT INTO \"o'w\"\"n\".\"ta\\x0Able\" (\"select\",\"we\"\"ird\\\\\",ok_name)\n"
              "VALUES (1,'a''b\"c\\\\d\\x0Ae\\x01','''); DROP TABLE t; --')\ngo\n"
              "--COMMIT-1001-0000000020\n"
              "COMMIT WORK\ngo\n");
}

TEST_F(Script, ReverseModeWritesTheOppositeLastTransactionFirst) {
    open(SQL_REVERSE | SQL_COMMENTS_OFF);
    // Three transactions on three connections, committed in the order 1, 2, 3. The script must
    // hold their opposites as 3, 2, 1, each insert turned into a delete by key.
    for (int i = 1; i <= 3; ++i) {
        d.connection(uint16_t(i));
        d.at(uint64_t(i) * 100);
        LogSQL.BeginTransaction(d.state, 1);
        d.insert(t, {{0, num(std::to_string(i))}, {1, str("v")}});
        d.at(uint64_t(i) * 100 + 50);
        d.commit();
    }
    // A transaction of SQL text alone contributes nothing.
    a_log_value sql;
    LogOpValueInitRefString(&sql, const_cast<char*>("CREATE TABLE z (a int)"));
    LogSQL.Text(d.state, 0, 0, 0, &sql, nullptr);
    d.commit();
    std::string s = script();
    size_t p3 = s.find("c1=3"), p2 = s.find("c1=2"), p1 = s.find("c1=1");
    // Checking p1 is enough: npos is the largest value, so if c1=2 or c1=3 were missing, one of
    // the two order checks below would fail.
    ASSERT_NE(p1, std::string::npos) << s;
    EXPECT_LT(p3, p2);
    EXPECT_LT(p2, p1);
    EXPECT_EQ(s.find("CREATE TABLE"), std::string::npos);
    EXPECT_EQ(s.find("INSERT"), std::string::npos);
    EXPECT_NE(s.find("DELETE FROM DBA.t\n WHERE c1=3"), std::string::npos);
}

// The first row is dropped even though its transaction was committed before the checkpoint; its
// COMMIT WORK goes with it.
TEST_F(Script, ACheckpointWithFromLastCheckpointDiscardsWhatCameBefore) {
    open(SQL_FROM_LAST_CHECKPOINT | SQL_COMMENTS_OFF);
    d.at(10);
    d.insert(t, {{0, num("1")}, {1, str("old")}});
    d.commit();
    d.at(20);
    d.checkpoint(0);
    d.at(30);
    d.insert(t, {{0, num("2")}, {1, str("new")}});
    d.commit();
    EXPECT_EQ(script(), "INSERT INTO DBA.t (c1,c2)\nVALUES (2,'new')\ngo\nCOMMIT WORK\ngo\n");
}

TEST_F(Script, AMoveOfARowIsACommentNotAnUpdate) {
    open();
    d.at(100);
    // The handler is called directly here, so the operation's current table is set by hand. The
    // comment line shows position 100, set by d.at, and not the 101 passed as the last argument.
    d.op->current_table = t;
    // The slot's order: move, filter type, user selected.
    d.table->Update(d.state, 1, 0, 1, 101);
    d.at(200);
    d.update(t, {{1, str("b")}}, {{0, num("1")}});
    d.at(300);
    d.commit();
    const std::string s = script();
    EXPECT_NE(s.find("--UPDATE PUBLICATION-1001-0000000100 DBA.t\n"), std::string::npos) << s;
    // The first and last match being the same place means there is exactly one UPDATE statement,
    // the one from position 200.
    EXPECT_EQ(s.find("UPDATE DBA.t"), s.rfind("UPDATE DBA.t")) << s;
    EXPECT_NE(s.find("UPDATE DBA.t\n   SET c2='b'"), std::string::npos) << s;
}

TEST_F(Script, StatementEntriesOfValueOneAndTwoAreLeftOut) {
    open(SQL_COMMENTS_OFF);
    a_log_value sql;
    LogOpValueInitRefString(&sql, const_cast<char*>("SELECT 1"));
    // Of these combinations, f3 set leaves the statement out, and so does f2 without f1; with f1
    // also set it is written. Two of the four cases are written, hence SELECT 1 twice.
    struct Case {
        uint32_t f1, f2, f3;
        bool written;
    } cases[] = {{0, 0, 0, true}, {0, 0, 1, false}, {0, 1, 0, false}, {1, 1, 0, true}};
    for (const Case& c : cases) LogSQL.Text(d.state, c.f1, c.f2, c.f3, &sql, nullptr);
    d.commit();
    EXPECT_EQ(script(), "SELECT 1\ngo\nSELECT 1\ngo\nCOMMIT WORK\ngo\n");
}

// Gives the text as a zlib stream. The buffer starts at the worst-case size from compressBound;
// compress sets n to the real length, and the string is cut to it so that no padding follows the
// stream.
std::string deflated(const std::string& text) {
    uLongf n = compressBound(text.size());
    std::string z(n, '\0');
    compress(reinterpret_cast<Bytef*>(&z[0]), &n, reinterpret_cast<const Bytef*>(text.data()), text.size());
    z.resize(n);
    return z;
}

TEST_F(Script, UpgradeArchivesArePrivateNewFilesAndBadOnesAreRefused) {
    open();
    // The truncated case ends in the middle of its stream. The link case has a sound archive, but
    // its file name is already taken by a symbolic link.
    struct Case {
        const char* what;
        std::string archive;
        bool symlink_there;
        bool written;
    } cases[] = {
        {"good", deflated("post upgrade steps"), false, true},
        {"truncated", deflated(std::string(5000, 'q')).substr(0, 20), false, false},
        {"link in the way", deflated("x"), true, false},
    };
    uint64_t pos = 0x100;
    for (const Case& c : cases) {
        d.at(pos);
        char name[64];
        // The expected name holds the position as eight hex digits, while the comment line in the
        // script gives it in decimal: 0x100 yields post_upgrade_00000100.1 and 0000000256.
        snprintf(name, sizeof name, "post_upgrade_%08X.1", unsigned(pos));
        std::string file = dir.file(name);
        std::string target = dir.file(std::string("target_") + name);
        if (c.symlink_there) {
            // The link dangles: its target does not exist. If the handler followed the link when
            // creating the file, the target would appear.
            ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
        }
        UTString archive;
        archive.append(c.archive.data(), c.archive.size());
        LogSQL.UpgradeDatabase(d.state, "to 17", archive, pos);
        struct stat st;
        if (c.written) {
            // lstat looks at the entry itself and does not follow a link. The archive must be
            // readable and writable by its owner alone.
            ASSERT_EQ(lstat(file.c_str(), &st), 0) << c.what;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        } else if (c.symlink_there) {
            EXPECT_NE(stat(target.c_str(), &st), 0) << c.what;  // nothing written through the link
        } else {
            // A stream that fails to unpack must leave no partial file behind.
            EXPECT_NE(lstat(file.c_str(), &st), 0) << c.what;
        }
        pos += 0x100;
    }
    std::string s = script();
    EXPECT_NE(s.find("--UPGRADE_DATABASE-0000-0000000256-to 17-post_upgrade_00000100.1\n"), std::string::npos)
        << s;
    // A refused archive still gets its comment line, with nothing after the last dash where the
    // file name would be.
    EXPECT_NE(s.find("--UPGRADE_DATABASE-0000-0000000512-to 17-\n"), std::string::npos) << s;
}

}  // namespace

namespace {

// Reserved words are matched whole and without regard to case: "If" is quoted, "adds" is not. A
// leading underscore is fine, a leading digit is not. A name of 128 bytes may go unquoted but 129
// needs quotes, as do the empty name and names with bytes outside ASCII.
TEST(SqlNames, OnlyPlainIdentifiersThatAreNotKeywordsGoUnquoted) {
    struct Case {
        std::string name;
        bool quoted;
    } cases[] = {
        {"id", false},
        {"if", true},
        {"IF", true},
        {"If", true},
        {"in", true},
        {"ix", false},
        {"add", true},
        {"adds", false},
        {"work", true},
        {"Works", false},
        {"with", true},
        {"publication", true},
        {"Publications", false},
        {"intersect", true},
        {"_add", false},
        {"a", false},
        {"c1", false},
        {"1c", true},
        {"a b", true},
        {"a-b", true},
        {"", true},
        {"\xC3\xA9t\xC3\xA9", true},
        {"zz", false},
        {std::string(128, 'k'), false},
        {std::string(129, 'k'), true},
        {std::string(31, 's'), false},
        {std::string(32, 's'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SqlNameNeedsQuotes(c.name.data(), c.name.size()), c.quoted) << c.name;
}

}  // namespace
