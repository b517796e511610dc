// DBTranslateLog of a running database's live log, read through a connection or as the file that
// another process writes: the script holds the work committed so far, and a database without a log
// is refused with the server's reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dbtools/logtools/translate_log.h"
#include "esqlrt.h"
#include "frame/frame.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"
#include "testkit/resfile_writer.h"
#include "testkit/stepped_child.h"

namespace {

using testkit::esql_exec;
using testkit::esql_message;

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
        create_database(file_, " LOG ON '" + dir_.file("live.log") + "'");
    }
    // A quiet translation of the connected database's log into *out.
    a_translate_log_parms parms(const std::string& connect, std::string* out) {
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
        testkit::EsqlConnection utility;
        ASSERT_EQ(utility.connect("UID=DBA;PWD=sql;DBF=" + dir_.file("utility.db")), 0)
            << esql_message(&utility.ca);
        esql_exec(&utility.ca, "CREATE DATABASE '" + file + "'" + log + " DBA PASSWORD 'pw'");
    }
    void TearDown() override {
        while (ToolsStartCount() > 0) ToolsFini(nullptr);
        res_.reset();
    }
    std::string script(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Runs a translated script's statements, one by one, on the connection.
    static void replay(const std::string& text, _sqlca* ca) { testkit::esql_script(ca, text); }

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
    p.connectparms = const_cast<char*>(plain.c_str());
    p.sqlname = &none[0];
    EXPECT_NE(TranslateLog(&p), 0);
    std::ifstream gone(none);
    EXPECT_FALSE(gone.good());
}

// What a trigger did, as the server's log marks it: left out of the script by default (the trigger
// does it again where the script runs), between "BEGIN TRIGGER" and "END TRIGGER" comments when
// triggers are marked, and commented out besides when asked.
TEST_F(TranslateLive, ATriggersWorkIsLeftOutMarkedOrCommentedOut) {
    const char* const tables[] = {
        "CREATE TABLE parts (id INT PRIMARY KEY, name VARCHAR(20))",
        "CREATE TABLE audit (id INT PRIMARY KEY, what VARCHAR(40))",
        "CREATE TRIGGER logged AFTER INSERT ON parts REFERENCING NEW AS added FOR EACH ROW BEGIN INSERT INTO"
        " audit VALUES (added.id, 'logged ' || added.name) END",
        "COMMIT"};
    const std::string connect = "UID=DBA;PWD=pw;DBF=" + file_;
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect), 0) << esql_message(&c.ca);
        for (const char* sql : tables) ASSERT_EQ(c.run(sql), 0) << sql << esql_message(&c.ca);
        ASSERT_EQ(c.run("INSERT INTO parts VALUES (1, 'bolt')"), 0) << esql_message(&c.ca);
        ASSERT_EQ(c.run("UPDATE parts SET name = 'nut' WHERE id = 1"), 0);
        ASSERT_EQ(c.run("COMMIT"), 0);
    }
    const auto translate = [&](const char* name, uint8_t option) {
        std::string out = dir_.file(name);
        a_translate_log_parms p = parms(connect, &out);
        p.options[0] |= option;
        EXPECT_EQ(TranslateLog(&p), 0);
        return script(out);
    };
    const std::string plain = translate("plain.sql", 0);
    EXPECT_NE(plain.find("'bolt'"), std::string::npos) << plain;
    EXPECT_NE(plain.find("'nut'"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("'logged bolt'"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("TRIGGER"), std::string::npos) << plain;

    const std::string marked = translate("marked.sql", TRANSLATE_OPT1_MARK_TRIGGERS);
    const size_t begin = marked.find("--BEGIN TRIGGER-"), row = marked.find("'logged bolt'"),
                 end = marked.find("--END TRIGGER-");
    ASSERT_NE(row, std::string::npos) << marked;
    EXPECT_LT(marked.find("'bolt'"), begin) << marked;
    EXPECT_LT(begin, row) << marked;
    EXPECT_LT(row, end) << marked;
    EXPECT_EQ(marked.find("--BEGIN TRIGGER-", end), std::string::npos) << "one trigger ran: " << marked;
    EXPECT_NE(marked.find("\nINSERT INTO DBA.audit", begin), std::string::npos) << "it runs: " << marked;

    const std::string commented = translate("commented.sql", TRANSLATE_OPT1_COMMENT_TRIGGERS);
    const size_t at = commented.find("'logged bolt'");
    ASSERT_NE(at, std::string::npos) << commented;
    // Every line of the trigger's statement, its first too: left alone, that one would run.
    const size_t statement = commented.rfind("--INSERT-", at);
    ASSERT_NE(statement, std::string::npos) << commented;
    for (size_t line = commented.find('\n', statement) + 1; line < commented.find("\ngo\n", at);
         line = commented.find('\n', line) + 1)
        EXPECT_EQ(commented.compare(line, 3, "-- "), 0) << commented.substr(line, 40);
    EXPECT_NE(commented.find("--BEGIN TRIGGER-"), std::string::npos) << commented;
    EXPECT_NE(commented.find("\nINSERT INTO DBA.parts"), std::string::npos)
        << "the statement that fired it runs: " << commented;

    // Run where the trigger is, the script without the trigger's work gives its row once.
    const std::string copy_file = dir_.file("copy.db");
    create_database(copy_file, "");
    testkit::EsqlConnection copy;
    ASSERT_EQ(copy.connect("UID=DBA;PWD=pw;DBF=" + copy_file), 0);
    for (const char* sql : tables) ASSERT_EQ(copy.run(sql), 0) << sql << esql_message(&copy.ca);
    replay(plain, &copy.ca);
    ASSERT_EQ(copy.run("COMMIT"), 0);
    EXPECT_EQ(testkit::esql_text(&copy.ca, "SELECT list(what) FROM audit"), "logged bolt");
    EXPECT_EQ(testkit::esql_text(&copy.ca, "SELECT name FROM parts"), "nut");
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
        for (size_t i = 0; i < values.size(); ++i) {
            // Inserted as something else first: the update's new value travels too.
            char text[40];
            *std::to_chars(text, text + sizeof text - 1, values[i]).ptr = 0;
            const std::string k = std::to_string(i);
            const std::string ts = i < 4 ? "'" + std::string(stamps[i]) + "'" : "NULL";
            const std::string t = i < 4 ? "'" + std::string(times[i]) + "'" : "NULL";
            ASSERT_EQ(live.run("INSERT INTO vals VALUES (" + k + ", 0.5, " + ts + ", " + t + ")"), 0);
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
    auto read = [&](_sqlca* ca) {
        std::vector<std::string> all;
        for (size_t i = 0; i < values.size(); ++i) {
            double d = 1;
            const std::string k = std::to_string(i);
            EXPECT_TRUE(testkit::esql_double(ca, ("SELECT d FROM vals WHERE id = " + k).c_str(), &d)) << i;
            char bits[32];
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
    if (text.find("CREATE TABLE") == std::string::npos) {
        ASSERT_EQ(copy.run(table), 0);
    }
    replay(text, &copy.ca);
    ASSERT_EQ(copy.run("COMMIT"), 0);
    EXPECT_EQ(read(&copy.ca), before) << text.substr(0, 3000);
    EXPECT_EQ(testkit::esql_text(&copy.ca, "SELECT count(*) FROM vals WHERE ts = '2024-01-01 00:00:00'"),
              "1");
    EXPECT_EQ(testkit::esql_text(&copy.ca, "SELECT count(*) FROM vals WHERE t = '10:00:00'"), "1");
}

// The log file translated as another process commits into it: transactions of one to three rows,
// long enough that entries run over from page to page, written while the translation reads. Each
// translation succeeds, and its script, run on another database, gives the rows of a run of the
// writer's first commits, every transaction whole: at least those committed before it began.
TEST_F(TranslateLive, TheLogFileTranslatesWhileAnotherProcessCommits) {
    const char* const table = "CREATE TABLE t (id INTEGER PRIMARY KEY, pad VARCHAR(3000))";
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect("UID=DBA;PWD=pw;DBF=" + file_), 0) << esql_message(&c.ca);
        ASSERT_EQ(c.run(table), 0);
        ASSERT_EQ(c.run("COMMIT"), 0);
    }
    auto pad = [](int id) { return std::string(size_t(40 + id * 397 % 2900), char('a' + id % 26)); };
    testkit::SteppedChild writer;
    ASSERT_TRUE(writer.start([&](int report, int go) {
        testkit::EsqlConnection c;
        if (c.connect("UID=DBA;PWD=pw;DBF=" + file_) != 0) return 1;
        struct pollfd stop = {go, POLLIN, 0};
        for (int id = 1; poll(&stop, 1, 0) == 0; ++id) {
            if (c.run("INSERT INTO t VALUES (" + std::to_string(id) + ", '" + pad(id) + "')") != 0) return 2;
            if (id % 3 == 0 || id % 7 == 0) continue;
            if (c.run("COMMIT") != 0) return 3;
            if (write(report, &id, sizeof id) != sizeof id) return 4;
            usleep(300);
        }
        return c.run("COMMIT") == 0 ? 0 : 5;
    }));
    // The writer's last commit reported, once it has reported one more.
    int committed = 0;
    auto reported = [&] {
        for (int wait = 60000, id = 0;; wait = 0) {
            struct pollfd in = {writer.report, POLLIN, 0};
            if (poll(&in, 1, wait) <= 0 || read(writer.report, &id, sizeof id) != sizeof id) return committed;
            committed = id;
        }
    };
    // The translations while the writer goes on, then their scripts run once it has stopped.
    std::vector<int> before;
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE(run);
        before.push_back(reported());
        ASSERT_GT(before.back(), 0);
        std::string out = dir_.file("file" + std::to_string(run) + ".sql");
        std::string log = dir_.file("live.log");
        a_translate_log_parms p = parms("", &out);
        p.connectparms = nullptr;
        p.logname = &log[0];
        capture_.clear();
        const int result = TranslateLog(&p);
        std::string said;
        for (const testkit::CapturedMessage& m : capture_.messages())
            said += std::to_string(m.id) + " " + m.text + "\n";
        ASSERT_EQ(result, 0) << said;
    }
    ASSERT_EQ(write(writer.go, "s", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(writer.pid, &status, 0), writer.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (size_t run = 0; run < before.size(); ++run) {
        SCOPED_TRACE(run);
        const std::string copy_file = dir_.file("copy" + std::to_string(run) + ".db");
        create_database(copy_file, "");
        testkit::EsqlConnection copy;
        ASSERT_EQ(copy.connect("UID=DBA;PWD=pw;DBF=" + copy_file), 0);
        ASSERT_EQ(copy.run(table), 0);
        ASSERT_EQ(copy.run("COMMIT"), 0);
        replay(script(dir_.file("file" + std::to_string(run) + ".sql")), &copy.ca);
        // What no commit ended in the script is no committed row.
        ASSERT_EQ(copy.run("ROLLBACK"), 0);
        const std::string rows = testkit::esql_text(&copy.ca, "SELECT count(*) || ':' || max(id) FROM t");
        const int count = std::stoi(rows);
        EXPECT_EQ(rows, std::to_string(count) + ":" + std::to_string(count)) << "ids 1 to n";
        EXPECT_GE(count, before[run]);
        EXPECT_TRUE(count % 3 && count % 7) << count << " rows: the script ends within a transaction";
        for (int id = 1; id <= count; id += 13) {
            const std::string want = pad(id);
            EXPECT_EQ(
                testkit::esql_text(&copy.ca, ("SELECT length(pad) || substr(pad, 1, 1) || substr(pad, -1) "
                                              "FROM t WHERE id = " +
                                              std::to_string(id))
                                                 .c_str()),
                std::to_string(want.size()) + want[0] + want[0]);
        }
    }
}

}  // namespace
