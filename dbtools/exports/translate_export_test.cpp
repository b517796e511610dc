// DBTranslateLog as a front end calls it: the requests it refuses before reading a log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/files.h"
#include "testkit/log_append.h"
#include "testkit/product_session.h"
#include "testkit/watchdog.h"

using testkit::Captured;

namespace {

class TranslateExport : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        translate_ = entry<int (*)(a_translate_log_parms*)>("DBTranslateLog");
        ASSERT_TRUE(translate_);
        out_ = dir_.file("out.sql");
        log_ = dir_.file("x.log");
        Captured::clear();
    }
    void TearDown() override { ProductSession::TearDown(); }
    a_translate_log_parms parms() {
        a_translate_log_parms p = {};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = Captured::on_message;
        p.sqlname = &out_[0];
        p.logname = &log_[0];
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        return p;
    }
    bool output_exists() const {
        struct stat st;
        return lstat(out_.c_str(), &st) == 0;
    }
    int (*translate_)(a_translate_log_parms*) = nullptr;
    std::string out_, log_;
};

// The form of the logs written here: 1 KiB pages, the plain layout.
testkit::DbFileSpec log_spec() {
    testkit::DbFileSpec spec;
    spec.page_size = 1024;
    spec.log_start = 1u << 20;
    spec.caps = {16, 70};
    return spec;
}
// A table keyed by an integer "id", with the other columns given.
testkit::LogTable keyed_table(const char* name, const std::vector<testkit::LogColumn>& others) {
    testkit::LogTable t;
    t.name = name;
    t.columns = {{"id", 2, 4, false}};
    t.columns.insert(t.columns.end(), others.begin(), others.end());
    t.key = {0};
    return t;
}

TEST_F(TranslateExport, RefusedRequestsNameTheirReasonAndLeaveNoScript) {
    const std::string connect = connect_string();
    struct Case {
        const char* what;
        void (*change)(a_translate_log_parms*, const std::string&);
        int rc;
        const char* error;
    } cases[] = {
        {"old record", [](a_translate_log_parms* p, const std::string&) { p->version = 15000; }, 1, "#5521"},
        {"bad sources",
         [](a_translate_log_parms* p, const std::string&) {
             p->options[2] = TRANSLATE_OPT3_SOURCE_SELECTION;
             p->sources = const_cast<char*>("local(3)");
         },
         255, "#8055|local(3)"},
        {"single stream without comments",
         [](a_translate_log_parms* p, const std::string&) {
             p->options[1] = TRANSLATE_OPT2_NO_COMMENTS;
             p->options[2] = TRANSLATE_OPT3_SINGLE_STREAM;
         },
         1, "#8284"},
    };
    for (const Case& c : cases) {
        Captured::clear();
        a_translate_log_parms p = parms();
        c.change(&p, connect);
        EXPECT_EQ(translate_(&p), c.rc) << c.what;
        EXPECT_EQ(Captured::errors(), std::vector<std::string>{c.error}) << c.what;
        EXPECT_FALSE(output_exists()) << c.what;
    }
}

// A script that passes the file-size limit (a full disk) as the log's last entries are written: the
// run fails and says so, the earlier script stays, the partial one is kept when asked, and the scan
// is finished all the same (its state freed: the sanitizer's leak check holds the process to it).
TEST_F(TranslateExport, AScriptPastTheFileSizeLimitFailsAndKeepsItsPart) {
    const std::string db = dir_.file("limit.db");
    log_ = dir_.file("limit.log");
    {
        testkit::EsqlConnection admin;
        ASSERT_EQ(admin.connect(connect_string()), 0) << testkit::esql_message(&admin.ca);
        testkit::esql_exec(&admin.ca, "CREATE DATABASE '" + db + "' LOG ON 'limit.log' DBA PASSWORD 'pw'");
        testkit::EsqlConnection w;
        ASSERT_EQ(w.connect("UID=DBA;PWD=pw;DBF=" + db), 0) << testkit::esql_message(&w.ca);
        testkit::esql_exec(&w.ca, "CREATE TABLE wide (id INTEGER PRIMARY KEY, v VARCHAR(200))");
        testkit::esql_exec(&w.ca,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                           " INSERT INTO wide SELECT i, printf('%.150c', 'w') FROM n");
        testkit::esql_exec(&w.ca, "COMMIT");
    }
    testkit::write_text(out_, "earlier script");
    a_translate_log_parms p = parms();
    p.options[0] |= TRANSLATE_OPT1_KEEP_ON_FAILURE;
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = translate_(&p);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(Captured::errors().empty());
    EXPECT_EQ(testkit::read_text(out_), "earlier script");
    EXPECT_EQ(testkit::read_file(out_ + ".partial").size(), 8192u);
    for (const std::string& f : testkit::entries(dir_.path()))
        EXPECT_EQ(f.find("out.sql.part"), f.find("out.sql.partial")) << f;
}

// LOAD TABLE marks outside a transaction, as a damaged log may hold them (before the first
// connection, after a commit): the translation passes over them and writes the work around them.
TEST_F(TranslateExport, LoadTableMarksOutsideATransactionArePassedOver) {
    const testkit::LogTable t = keyed_table("items", {});
    const std::vector<uint8_t> one = testkit::log_int(1, 4);
    testkit::LogWriter w(log_spec());
    w.begin_load_table("load before any connection");
    w.op(testkit::LOG_END_LOAD_TABLE, -1, -1);
    w.connect(5, "joe", 224472120);
    w.define_table(1, t);
    w.insert(1, 5, {}, t, {&one});
    w.commit(5);
    w.begin_load_table("load after the commit");
    w.op(testkit::LOG_END_LOAD_TABLE, -1, -1);
    ASSERT_TRUE(w.write(log_));
    a_translate_log_parms p = parms();
    ASSERT_EQ(translate_(&p), 0) << ::testing::PrintToString(Captured::errors());
    const std::string script = testkit::read_text(out_);
    EXPECT_NE(script.find("INSERT INTO DBA.items (id)\nVALUES (1)"), std::string::npos) << script;
    EXPECT_EQ(script.find("load before any connection"), std::string::npos) << script;
}

// An update that names a column twice among its changed columns, as a damaged log may: the later
// value is the column's, and every other column changed stays in the statement. Named twice in a row,
// the column's entry once pointed at itself and the translation wrote to its temporary store
// without end; with another between, that other column was dropped.
TEST_F(TranslateExport, AColumnNamedTwiceInAnUpdateTakesItsLaterValue) {
    const testkit::LogTable t = keyed_table("t", {{"v", 9, 10, true}, {"w", 9, 10, true}});
    const std::vector<uint8_t> one = testkit::log_int(1, 4), a = testkit::log_lstring("a"),
                               b = testkit::log_lstring("b"), x = testkit::log_lstring("x");
    const struct {
        const char* what;
        std::vector<testkit::LogStream::Changed> changed;
        const char* statement;
    } cases[] = {
        {"twice in a row", {{1, false, a}, {1, false, b}}, "UPDATE DBA.t\n   SET v='b'\n WHERE id=1\n"},
        {"another between",
         {{1, false, a}, {2, false, x}, {1, false, b}},
         "UPDATE DBA.t\n   SET v='b',\n       w='x'\n WHERE id=1\n"},
        {"null after a value", {{2, false, x}, {2, true, {}}}, "UPDATE DBA.t\n   SET w=NULL\n WHERE id=1\n"},
    };
    for (const auto& c : cases) {
        testkit::LogWriter w(log_spec());
        w.connect(5, "joe", 224472120);
        w.define_table(1, t);
        w.row_change(testkit::LOG_UPDATE, 1, 5, {}, one, c.changed);
        w.commit(5);
        ASSERT_TRUE(w.write(log_));
        Captured::clear();
        a_translate_log_parms p = parms();
        {
            testkit::Watchdog watch("a translation of a column named twice", std::chrono::seconds(30));
            ASSERT_EQ(translate_(&p), 0) << c.what << ::testing::PrintToString(Captured::errors());
        }
        const std::string script = testkit::read_text(out_);
        EXPECT_NE(script.find(c.statement), std::string::npos) << c.what << "\n" << script;
    }
}

// A damaged log whose trigger never ends before its transaction does (its end under another
// connection): the commit or rollback is no work of the trigger, and the script keeps it. Left out
// with what the trigger did, the transaction's work ran on into the next one in the script, which
// a replay then committed or rolled back with it.
TEST_F(TranslateExport, ATransactionEndsItsTriggerAndKeepsItsCommitOrRollback) {
    const testkit::LogTable t = keyed_table("t", {});
    const std::vector<uint8_t> v1 = testkit::log_int(1, 4), v2 = testkit::log_int(2, 4),
                               v3 = testkit::log_int(3, 4);
    const std::string row1 = "INSERT INTO DBA.t (id)\nVALUES (1)\ngo\n",
                      row3 = "INSERT INTO DBA.t (id)\nVALUES (3)\ngo\n";
    const struct {
        uint8_t first_end, second_end;
        std::string script;
    } cases[] = {
        {testkit::LOG_COMMIT, testkit::LOG_ROLLBACK,
         row1 + "COMMIT WORK\ngo\n" + row3 + "ROLLBACK WORK\ngo\n"},
        {testkit::LOG_ROLLBACK, testkit::LOG_COMMIT,
         row1 + "ROLLBACK WORK\ngo\n" + row3 + "COMMIT WORK\ngo\n"},
    };
    for (const auto& c : cases) {
        testkit::LogWriter w(log_spec());
        w.connect(5, "joe", 224472120);
        w.connect(6, "joe", 224472120);
        w.define_table(1, t);
        w.insert(1, 5, {}, t, {&v1});
        w.simple(testkit::LOG_TRIGGER_BEGIN, -1, 5);
        w.insert(1, 5, {}, t, {&v2});
        w.simple(testkit::LOG_TRIGGER_END, -1, 7);
        w.simple(c.first_end, -1, 5);
        w.insert(1, 6, {}, t, {&v3});
        w.simple(c.second_end, -1, 6);
        ASSERT_TRUE(w.write(log_));
        Captured::clear();
        a_translate_log_parms p = parms();
        p.options[1] = TRANSLATE_OPT2_NO_COMMENTS;
        ASSERT_EQ(translate_(&p), 0) << ::testing::PrintToString(Captured::errors());
        // The three connections the log never releases (7 ended the trigger) end with nothing to take
        // back: no closing ROLLBACK.
        EXPECT_EQ(testkit::read_text(out_), "-- Character set: UTF-8\n" + c.script);
    }
}

// Entries without a connection after one ended (its Release): a connect of connection 0 and LOAD
// TABLE marks, as a damaged log may hold them. The ended connection's store is gone with it: these
// entries write nothing (as before the first connection), where they once wrote into the freed store.
TEST_F(TranslateExport, EntriesWithoutAConnectionAfterAReleaseWriteNothing) {
    const testkit::LogTable t = keyed_table("t", {});
    const std::vector<uint8_t> one = testkit::log_int(1, 4);
    const struct {
        const char* what;
        std::function<void(testkit::LogWriter&)> after;
    } cases[] = {
        {"a connect of connection 0", [](testkit::LogWriter& w) { w.connect(0, "joe", 224472120); }},
        {"a load outside any connection",
         [](testkit::LogWriter& w) {
             w.begin_load_table("load after the release");
             w.op(testkit::LOG_END_LOAD_TABLE, -1, -1);
         }},
    };
    for (const auto& c : cases) {
        testkit::LogWriter w(log_spec());
        w.connect(5, "joe", 224472120);
        w.define_table(1, t);
        w.insert(1, 5, {}, t, {&one});
        w.commit(5);
        w.dated(testkit::LOG_RELEASE, 5, 224472120);
        c.after(w);
        ASSERT_TRUE(w.write(log_));
        Captured::clear();
        a_translate_log_parms p = parms();
        ASSERT_EQ(translate_(&p), 0) << c.what << ::testing::PrintToString(Captured::errors());
        const std::string script = testkit::read_text(out_);
        EXPECT_NE(script.find("INSERT INTO DBA.t (id)\nVALUES (1)\ngo\n"), std::string::npos)
            << c.what << script;
        EXPECT_NE(script.find("COMMIT WORK\ngo\n"), std::string::npos) << c.what << script;
        EXPECT_EQ(script.find("load after the release"), std::string::npos) << c.what << script;
    }
}

// A folder of logs that holds other files too: a script beside the logs, an empty file, a database
// and the translation's own script while it is written there. Each file that is no log is passed
// over and named, as is a file that begins as a log but cannot be read, with its reason; the logs are
// translated.
TEST_F(TranslateExport, AFolderOfLogsPassesOverWhatIsNoLogAndNamesIt) {
    const std::string folder = dir_.file("logs"), db = folder + "/site.db";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    {
        testkit::EsqlConnection admin;
        ASSERT_EQ(admin.connect(connect_string()), 0) << testkit::esql_message(&admin.ca);
        testkit::esql_exec(&admin.ca, "CREATE DATABASE '" + db + "' LOG ON 'site.log' DBA PASSWORD 'pw'");
        testkit::EsqlConnection w;
        ASSERT_EQ(w.connect("UID=DBA;PWD=pw;DBF=" + db), 0) << testkit::esql_message(&w.ca);
        testkit::esql_exec(&w.ca, "CREATE TABLE kept (id INTEGER PRIMARY KEY)");
        testkit::esql_exec(&w.ca, "INSERT INTO kept VALUES (7)");
        testkit::esql_exec(&w.ca, "COMMIT");
    }
    testkit::write_text(folder + "/notes.sql", "-- not a log\n");
    testkit::write_text(folder + "/empty", "");
    out_ = folder + "/out.sql";
    testkit::write_text(out_, "earlier script");
    std::string folder_text = folder;
    a_translate_log_parms p = parms();
    p.logname = nullptr;
    p.logdir = &folder_text[0];
    p.logrtn = Captured::on_message;
    ASSERT_EQ(translate_(&p), 0) << ::testing::PrintToString(Captured::errors());
    EXPECT_EQ(Captured::errors(), std::vector<std::string>{});
    for (const std::string& f : {db, folder + "/notes.sql", folder + "/empty"})
        EXPECT_TRUE(Captured::has(Captured::messages(), "#29795|" + f))
            << f << ::testing::PrintToString(Captured::messages())
            << ::testing::PrintToString(Captured::errors());
    // The script's own temporary was never read as a log, nor named.
    for (const std::string& m : Captured::messages())
        EXPECT_EQ(m.find("out.sql.part"), std::string::npos) << m;
    EXPECT_NE(testkit::read_text(out_).find("INSERT INTO DBA.kept (id)\nVALUES (7)"), std::string::npos)
        << testkit::read_text(out_);

    // A log cut short in its header is named with the reason it cannot be read, and passed over.
    const std::vector<uint8_t> log = testkit::read_file(folder + "/site.log");
    testkit::write_file(folder + "/cut.log", std::vector<uint8_t>(log.begin(), log.begin() + 100));
    Captured::clear();
    EXPECT_EQ(translate_(&p), 0) << ::testing::PrintToString(Captured::errors());
    EXPECT_TRUE(Captured::has(Captured::messages(), "#29796|" + folder + "/cut.log|"))
        << ::testing::PrintToString(Captured::messages());
    EXPECT_EQ(Captured::errors(), std::vector<std::string>{});
}

}  // namespace
