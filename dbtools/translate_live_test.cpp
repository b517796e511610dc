// DBTranslateLog of a running database's live log, read through a connection: the script holds
// the work committed so far, and a database without a log is refused with the server's reason.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dbtools/frame/frame.h"
#include "dbtools/translate_log.h"
#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::esql_exec;
using testkit::esql_message;

// Each test gets its own temporary directory holding a utility database and a live.db made through
// it with its own log file. SetUp has to make utility.db first, because create_database connects
// to it to run CREATE DATABASE.
class TranslateLive : public ::testing::Test {
  protected:
    void SetUp() override {
        res_ =
            std::make_unique<testkit::ScopedResources>(testkit::numbered_messages({{9821, ""}, {5521, ""}}));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(dir_.file("utility.db"), testkit::EsqlDbSpec{}, &error))
            << error;
        file_ = dir_.file("live.db");
        // The log clause carries its own leading blank, since create_database puts it straight
        // after the closing quote of the file name. An empty clause gives a statement without LOG
        // ON, as the copy in the second test uses.
        create_database(file_, " LOG ON '" + dir_.file("live.log") + "'");
    }
    // A quiet translation of the connected database's log into *out.
    a_translate_log_parms parms(const std::string& connect, std::string* out) {
        // The struct only borrows the characters of connect and *out, so both strings must outlive
        // the TranslateLog call and stay unchanged until it returns.
        a_translate_log_parms p = {};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = p.confirmrtn = p.statusrtn = p.logrtn = capture_.callback();
        p.connectparms = const_cast<char*>(connect.c_str());
        p.sqlname = &(*out)[0];
        p.options[0] = TRANSLATE_OPT1_QUIET;
        return p;
    }
    // A database made through the utility database, its DBA's password "pw".
    void create_database(const std::string& file, const std::string& log) {
        // A failed assertion here leaves only this helper, not its caller. After SetUp gtest then
        // skips the test body; in the replay test the connection to the copy is what would fail
        // next.
        testkit::EsqlConnection utility;
        ASSERT_EQ(utility.connect("UID=DBA;PWD=sql;DBF=" + dir_.file("utility.db")), 0)
            << esql_message(&utility.ca);
        esql_exec(&utility.ca, "CREATE DATABASE '" + file + "'" + log + " DBA PASSWORD 'pw'");
    }
    // Ends every start still counted, so a test that stopped early leaves nothing running for the
    // next one. The message resources go only after the tools have ended.
    void TearDown() override {
        while (ToolsStartCount() > 0) ToolsFini(nullptr);
        res_.reset();
    }
    // A file that can't be opened gives an empty string, so a missing script shows up as text not
    // found.
    std::string script(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::unique_ptr<testkit::ScopedResources> res_;
    testkit::TempDir dir_;
    testkit::MessageCapture capture_;
    std::string file_;
};

TEST_F(TranslateLive, TheScriptHoldsTheCommittedWorkOfTheRunningDatabase) {
    _sqlca ca;
    db_init(&ca);
    const std::string connect = "UID=DBA;PWD=pw;DBF=" + file_;
    db_string_connect(&ca, connect.c_str());
    ASSERT_EQ(ca.sqlcode, 0) << esql_message(&ca);
    esql_exec(&ca, "CREATE TABLE parts (id INT PRIMARY KEY, name VARCHAR(20))");
    esql_exec(&ca, "INSERT INTO parts VALUES (1, 'bolt')");
    esql_exec(&ca, "INSERT INTO parts VALUES (2, 'nut')");
    esql_exec(&ca, "COMMIT");
    // Row 3 comes after the COMMIT, so the ROLLBACK undoes it alone and rows 1 and 2 stay
    // committed. Its name must then be absent from the script.
    esql_exec(&ca, "INSERT INTO parts VALUES (3, 'never')");
    esql_exec(&ca, "ROLLBACK");

    std::string out = dir_.file("live.sql");
    a_translate_log_parms p = parms(connect, &out);
    // The database stays open in another connection while its log is read.
    ASSERT_EQ(TranslateLog(&p), 0);
    const std::string sql = script(out);
    EXPECT_NE(sql.find("'bolt'"), std::string::npos) << sql;
    EXPECT_NE(sql.find("'nut'"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("'never'"), std::string::npos) << sql;
    db_string_disconnect(&ca, "");
    db_fini(&ca);

    // A database that keeps no log: refused with the server's reason, no script left.
    std::string none = dir_.file("none.sql");
    std::string plain = "UID=DBA;PWD=sql;DBF=" + dir_.file("utility.db");
    // Only the connection string and the script name change; the callbacks and the quiet option
    // stay from the first run. utility.db has the password "sql", live.db was given "pw".
    p.connectparms = const_cast<char*>(plain.c_str());
    p.sqlname = &none[0];
    EXPECT_NE(TranslateLog(&p), 0);
    // Opening for reading doesn't create a file, so a stream that isn't good means no script was
    // left.
    std::ifstream gone(none);
    EXPECT_FALSE(gone.good());
}

// The script of the server's real log, run on another database, gives every double its bits and
// every timestamp and time its text: a whole second is no ".0" there, which an equality test on
// the copy would not find.
TEST_F(TranslateLive, AReplayedScriptKeepsDoublesAndTimestampsAsTheyWere) {
    const std::vector<double> values = testkit::awkward_doubles(300);
    const char* const* stamps = testkit::kTimestampTexts;
    const char* const times[] = {"10:00:00", "23:59:59.25", "00:00:00.000001", "12:30:45"};
    const std::string connect = "UID=DBA;PWD=pw;DBF=" + file_;
    const char* const table = "CREATE TABLE vals (id INTEGER PRIMARY KEY, d DOUBLE, ts TIMESTAMP, t TIME)";
    {
        testkit::EsqlConnection live;
        ASSERT_EQ(live.connect(connect), 0) << esql_message(&live.ca);
        ASSERT_EQ(live.run(table), 0) << esql_message(&live.ca);
        // std::to_chars writes the shortest text that reads back as the same double and adds no
        // terminator, hence the zero stored at the returned pointer and the one byte held back
        // from the buffer.
        for (size_t i = 0; i < values.size(); ++i) {
            // Inserted as something else first: the update's new value travels too.
            char text[40];
            *std::to_chars(text, text + sizeof text - 1, values[i]).ptr = 0;
            const std::string k = std::to_string(i);
            // Only rows 0 to 3 carry a timestamp and a time; the other rows hold NULL in both
            // columns.
            const std::string ts = i < 4 ? "'" + std::string(stamps[i]) + "'" : "NULL";
            const std::string t = i < 4 ? "'" + std::string(times[i]) + "'" : "NULL";
            ASSERT_EQ(live.run("INSERT INTO vals VALUES (" + k + ", 0.5, " + ts + ", " + t + ")"), 0);
            // Odd rows reach their value by an UPDATE, even rows by a DELETE and a second INSERT.
            // Row 5 logs insert and update, row 4 insert, delete and insert, so all three kinds of
            // entry are replayed.
            const std::string again = i % 2 ? "UPDATE vals SET d = " + std::string(text) + " WHERE id = " + k
                                            : "DELETE FROM vals WHERE id = " + k;
            ASSERT_EQ(live.run(again), 0) << again << esql_message(&live.ca);
            if (i % 2 == 0) {
                ASSERT_EQ(
                    live.run("INSERT INTO vals VALUES (" + k + ", " + text + ", " + ts + ", " + t + ")"), 0)
                    << text << esql_message(&live.ca);
            }
        }
        ASSERT_EQ(live.run("COMMIT"), 0);
    }
    // Returns 300 doubles followed by four pairs of timestamp and time in a fixed order, so the
    // vectors of the two databases can be compared as a whole.
    auto read = [&](_sqlca* ca) {
        std::vector<std::string> all;
        for (size_t i = 0; i < values.size(); ++i) {
            double d = 1;
            const std::string k = std::to_string(i);
            EXPECT_TRUE(testkit::esql_double(ca, ("SELECT d FROM vals WHERE id = " + k).c_str(), &d)) << i;
            char bits[32];
            // %a prints the exact value in hexadecimal, so no rounding can hide a changed bit, and
            // 0 and -0 give different texts.
            snprintf(bits, sizeof bits, "%a", d);
            all.push_back(bits);
        }
        for (size_t i = 0; i < 4; ++i) {
            const std::string k = std::to_string(i);
            all.push_back(testkit::esql_text(ca, ("SELECT ts FROM vals WHERE id = " + k).c_str()));
            all.push_back(testkit::esql_text(ca, ("SELECT t FROM vals WHERE id = " + k).c_str()));
        }
        return all;
    };
    testkit::EsqlConnection live;
    ASSERT_EQ(live.connect(connect), 0);
    const std::vector<std::string> before = read(&live.ca);

    std::string out = dir_.file("vals.sql");
    a_translate_log_parms p = parms(connect, &out);
    ASSERT_EQ(TranslateLog(&p), 0);
    const std::string text = script(out);

    const std::string copy_file = dir_.file("copy.db");
    create_database(copy_file, "");
    testkit::EsqlConnection copy;
    ASSERT_EQ(copy.connect("UID=DBA;PWD=pw;DBF=" + copy_file), 0);
    // The table is made by hand only when the script doesn't create it; otherwise the replay does,
    // and a second CREATE TABLE would fail.
    if (text.find("CREATE TABLE") == std::string::npos) {
        ASSERT_EQ(copy.run(table), 0);
    }
    // Statements end with a "go" on a line of its own. The separator is four characters long, so
    // the next piece starts at end + 4; for a last piece without one that lies past the text and
    // ends the loop.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\ngo\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string statement = text.substr(at, end - at);
        at = end + 4;
        // The stand-in opens transactions by itself; comment blocks run nothing.
        if (statement.find("BEGIN TRANSACTION") != std::string::npos ||
            statement.find_first_not_of("-\n ") == std::string::npos)
            continue;
        EXPECT_EQ(copy.run(statement), 0) << statement << esql_message(&copy.ca);
    }
    ASSERT_EQ(copy.run("COMMIT"), 0);
    EXPECT_EQ(read(&copy.ca), before) << text.substr(0, 3000);
    // Equality is tested by the server itself, since two values may print alike and still differ.
    // Of the four times only row 0 holds 10:00:00, so the count below must be exactly 1.
    EXPECT_EQ(testkit::esql_text(&copy.ca, "SELECT count(*) FROM vals WHERE ts = '2024-01-01 00:00:00'"),
              "1");
    EXPECT_EQ(testkit::esql_text(&copy.ca, "SELECT count(*) FROM vals WHERE t = '10:00:00'"), "1");
}

}  // namespace
