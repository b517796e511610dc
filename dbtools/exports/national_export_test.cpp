// National values in a database whose character set is windows-1252 (its national set UTF-8), made
// by DBCreate as a front end makes it: written through SQL and through host variables, read back,
// counted, matched and ordered as characters of their own set, carried whole by the log the server
// writes (DBTranslateLog, which shows them as their UTF-8 bytes) and by an unload and rebuild (DBUnload).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "esqlrt.h"
#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/files.h"
#include "testkit/product_session.h"

using testkit::Captured;
using testkit::esql_exec;
using testkit::esql_message;
using testkit::esql_text;

namespace {

// €üŌ, Ōsaka, ŌÖ, ü€ in UTF-8; windows-1252 has €, ü and Ö but no Ō.
const std::string kEuro = "\xe2\x82\xac", kU = "\xc3\xbc", kO = "\xc5\x8c", kOe = "\xc3\x96";

class NationalIn1252 : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        unsetenv("KX_ENFORCE_NO_DEFAULT_DBA");
        create_ = entry<int (*)(a_create_parms*)>("DBCreate");
        unload_ = entry<int (*)(an_unload_db*)>("DBUnload");
        translate_ = entry<int (*)(a_translate_log_parms*)>("DBTranslateLog");
        ASSERT_TRUE(create_ && unload_ && translate_);
        ASSERT_TRUE(getcwd(cwd_, sizeof cwd_));
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // the tools' own files land here
        file_ = dir_.file("words.db");
        log_ = dir_.file("words.log");
        ASSERT_NO_FATAL_FAILURE(create(file_, log_));
    }
    // A database of windows-1252 made by DBCreate.
    void create(const std::string& file, const std::string& log) {
        a_create_parms p = {};
        a_create_kx_parms kx = {};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = Captured::on_message;
        p.kx = &kx;
        p.page_size = 4096;
        p.dba_user = "DBA";
        p.dba_password = "secret1";
        p.min_password_length = CREATE_MIN_PASSWORD_NOT_GIVEN;
        p.encoding = "windows-1252";
        p.dbname = file.c_str();
        p.logname = log.c_str();
        Captured::clear();
        ASSERT_EQ(create_(&p), 0) << testing::PrintToString(Captured::errors());
    }
    void TearDown() override {
        if (cwd_[0]) {
            EXPECT_EQ(chdir(cwd_), 0);
        }
        ProductSession::TearDown();
    }
    static std::string connect(const std::string& file, const char* charset) {
        return "UID=DBA;PWD=secret1;CS=" + std::string(charset) + ";DBF=" + file;
    }
    // Runs sql with one host variable of the type holding text.
    static int32_t with_host_text(testkit::EsqlConnection& c, const std::string& sql, int type,
                                  const std::string& text) {
        std::vector<char> buf(text.size() + 2);
        const uint16_t n = static_cast<uint16_t>(text.size());
        memcpy(buf.data(), &n, 2);
        memcpy(buf.data() + 2, text.data(), text.size());
        short ind = 0;
        sqlda* d = alloc_sqlda(1);
        d->sqld = 1;
        d->sqlvar[0].sqltype = static_cast<int16_t>(type | 1);
        d->sqlvar[0].sqllen = static_cast<int16_t>(text.size());
        d->sqlvar[0].sqldata = buf.data();
        d->sqlvar[0].sqlind = &ind;
        dbpp_prepare_exec_drop(&c.ca, sql.c_str(), d, nullptr);
        free_sqlda(d);
        return c.ca.sqlcode;
    }

    int (*create_)(a_create_parms*) = nullptr;
    int (*unload_)(an_unload_db*) = nullptr;
    int (*translate_)(a_translate_log_parms*) = nullptr;
    std::string file_, log_;
    char cwd_[4096] = {};
};

// The values a client of UTF-8 reads of the table, by id.
std::vector<std::string> national_values(const std::string& connect) {
    testkit::EsqlConnection c;
    EXPECT_EQ(c.connect(connect), 0) << esql_message(&c.ca);
    std::vector<std::string> out;
    for (int id = 1; id <= 5; ++id)
        out.push_back(esql_text(&c.ca, ("SELECT n FROM words WHERE id = " + std::to_string(id)).c_str()));
    return out;
}

TEST_F(NationalIn1252, ValuesKeepTheirSetThroughStatementsTheLogAndARebuild) {
    const std::vector<std::string> kWritten = {kEuro + kU + kO, kO + "saka", kO + kOe, kU + kEuro + "x",
                                               kO + kO + kO + kO + kO + kO};
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect(file_, "UTF-8")), 0) << esql_message(&c.ca);
        esql_exec(&c.ca,
                  "CREATE TABLE words (id INTEGER NOT NULL PRIMARY KEY, t VARCHAR(10), n NVARCHAR(6))");
        // A national literal keeps what the database's set lacks; a character literal into a
        // national column takes the national set; host variables of either kind keep everything.
        esql_exec(&c.ca, "INSERT INTO words VALUES (1, 'Z" + kU + "rich', N'" + kWritten[0] + "')");
        ASSERT_EQ(
            with_host_text(c, "INSERT INTO words (id, n) VALUES (2, ?)", ESQL_TYPE_NVARCHAR, kWritten[1]), 0)
            << esql_message(&c.ca);
        ASSERT_EQ(
            with_host_text(c, "INSERT INTO words (id, n) VALUES (3, ?)", ESQL_TYPE_VARCHAR, kWritten[2]), 0)
            << esql_message(&c.ca);
        esql_exec(&c.ca, "INSERT INTO words (id, n) VALUES (4, '" + kU + kEuro + "')");
        esql_exec(&c.ca, "UPDATE words SET n = n || 'x' WHERE id = 4");
        // The width counts characters of the national set.
        esql_exec(&c.ca, "INSERT INTO words (id, n) VALUES (5, N'" + kWritten[4] + "')");
        EXPECT_EQ(c.run("INSERT INTO words (id, n) VALUES (6, N'" + kWritten[4] + kO + "')"),
                  SQLE_RIGHT_TRUNCATION);
        esql_exec(&c.ca, "COMMIT");

        const struct {
            std::string sql, gives;
        } kCases[] = {
            {"SELECT length(n) FROM words WHERE id = 1", "3"},
            {"SELECT length(n) FROM words WHERE id = 5", "6"},
            {"SELECT length(N'" + kO + kEuro + "')", "2"},
            {"SELECT length(t) FROM words WHERE id = 1", "6"},
            {"SELECT count(*) FROM words WHERE n LIKE N'%" + kO + "%'", "4"},
            {"SELECT count(*) FROM words WHERE n LIKE '%" + kU + "%'", "2"},
            {"SELECT count(*) FROM words WHERE n LIKE N'_" + kU + "_'", "1"},
            {"SELECT id FROM words WHERE n = N'" + kWritten[0] + "'", "1"},
            {"SELECT id FROM words WHERE n = '" + kU + kEuro + "x'", "4"},
            {"SELECT list(id) FROM (SELECT id FROM words ORDER BY n) x", "1,3,5,2,4"},
        };
        for (const auto& k : kCases) EXPECT_EQ(esql_text(&c.ca, k.sql.c_str()), k.gives) << k.sql;
    }
    EXPECT_EQ(national_values(connect(file_, "UTF-8")), kWritten);
    {
        // A client of the database's set reads them in its own: Ō has no byte there.
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect(file_, "windows-1252")), 0) << esql_message(&c.ca);
        EXPECT_EQ(esql_text(&c.ca, "SELECT n FROM words WHERE id = 1"), "\x80\xfc\x1a");
    }

    // The log carries each value whole: its translation shows them.
    const std::string script = dir_.file("words.sql");
    a_translate_log_parms t = {};
    t.version = DB_TOOLS_VERSION_NUMBER;
    t.errorrtn = Captured::on_error;
    t.msgrtn = Captured::on_message;
    t.logname = &log_[0];
    std::string sql_name = script;
    t.sqlname = &sql_name[0];
    t.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    ASSERT_EQ(translate_(&t), 0) << testing::PrintToString(Captured::errors());
    const std::string translated = testkit::read_text(script);
    for (const char* v : {"TO_NCHAR(0xE282ACC3BCC58C,'UTF-8')", "TO_NCHAR(0xC58C73616B61,'UTF-8')",
                          "TO_NCHAR(0xC58CC396,'UTF-8')", "TO_NCHAR(0xC58CC58CC58CC58CC58CC58C,'UTF-8')"})
        EXPECT_NE(translated.find(v), std::string::npos) << v << "\n" << translated;

    // Rebuilt into a new database by the unload: every value the same.
    const std::string fresh = dir_.file("new.db"), data = dir_.file("data");
    const std::string source = connect(file_, "UTF-8");
    an_unload_db u = {};
    u.version = DB_TOOLS_VERSION_NUMBER;
    u.error_callback = Captured::on_error;
    u.message_callback = Captured::on_message;
    u.connect_string = source.c_str();
    u.data_directory = data.c_str();
    u.reload_database_file = fresh.c_str();
    u.direct_reload = 1;
    Captured::clear();
    ASSERT_EQ(unload_(&u), 0) << testing::PrintToString(Captured::errors())
                              << testing::PrintToString(Captured::messages());
    EXPECT_EQ(national_values(connect(fresh, "UTF-8")), kWritten);

    // Unloaded by the server to a script and its data files, the script run on a new database.
    const std::string reload = dir_.file("reload.sql"), files = dir_.file("files"),
                      copy = dir_.file("copy.db");
    an_unload_db s = u;
    s.reload_database_file = nullptr;
    s.direct_reload = 0;
    s.reload_script_file = reload.c_str();
    s.data_directory = files.c_str();
    Captured::clear();
    ASSERT_EQ(unload_(&s), 0) << testing::PrintToString(Captured::errors());
    ASSERT_NO_FATAL_FAILURE(create(copy, dir_.file("copy.log")));
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect(copy, "UTF-8")), 0) << esql_message(&c.ca);
        testkit::esql_script(&c.ca, testkit::read_text(reload));
        ASSERT_EQ(c.run("COMMIT"), 0) << esql_message(&c.ca);
    }
    EXPECT_EQ(national_values(connect(copy, "UTF-8")), kWritten);
}

// National values stored into character columns (by literal, host value, column and query) take the
// database's set: the unload writes them as those characters, and the unload of the database it
// rebuilt writes the very same data files again, byte for byte.
TEST_F(NationalIn1252, ARebuildWritesTheSameDataFilesAgain) {
    const std::string e8 = "\xc3\xa9";
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect(file_, "UTF-8")), 0) << esql_message(&c.ca);
        esql_exec(&c.ca,
                  "CREATE TABLE mixed (id INTEGER NOT NULL PRIMARY KEY, c VARCHAR(1), l LONG VARCHAR, "
                  "n NVARCHAR(2))");
        esql_exec(&c.ca,
                  "INSERT INTO mixed VALUES (1, N'" + e8 + "', N'a" + kO + kEuro + "', N'" + kO + e8 + "')");
        ASSERT_EQ(with_host_text(c, "INSERT INTO mixed (id, c) VALUES (2, ?)", ESQL_TYPE_NVARCHAR, e8), 0)
            << esql_message(&c.ca);
        esql_exec(&c.ca, "INSERT INTO mixed (id, c, l, n) SELECT 3, c, n, c FROM mixed WHERE id = 1");
        esql_exec(&c.ca, "UPDATE mixed SET n = c WHERE id = 2");
        esql_exec(&c.ca, "UPDATE mixed SET c = n, l = n || c WHERE id = 2");
        esql_exec(&c.ca, "COMMIT");
        EXPECT_EQ(esql_text(&c.ca, "SELECT list(hex(c) || '/' || hex(l) || '/' || hex(n)) FROM mixed"),
                  "E9/611A80/C58CC3A9,E9/E9E9/C3A9,E9/1AE9/C3A9");
    }
    // Unloaded to a script and data files; rebuilt into a new database; the new one unloaded.
    const std::string fresh = dir_.file("rebuilt.db"), first = dir_.file("first"),
                      second = dir_.file("second");
    const std::string source = connect(file_, "UTF-8"), rebuilt = connect(fresh, "UTF-8");
    const std::string script1 = dir_.file("first.sql"), script2 = dir_.file("second.sql"),
                      scratch = dir_.file("scratch");
    an_unload_db u = {};
    u.version = DB_TOOLS_VERSION_NUMBER;
    u.error_callback = Captured::on_error;
    u.message_callback = Captured::on_message;
    const struct {
        const std::string& from;
        const std::string& data;
        const std::string* script;
    } kRuns[] = {{source, first, &script1}, {source, scratch, nullptr}, {rebuilt, second, &script2}};
    for (const auto& run : kRuns) {
        u.connect_string = run.from.c_str();
        u.data_directory = run.data.c_str();
        u.reload_script_file = run.script ? run.script->c_str() : nullptr;
        u.reload_database_file = run.script ? nullptr : fresh.c_str();
        u.direct_reload = run.script ? 0 : 1;
        Captured::clear();
        ASSERT_EQ(unload_(&u), 0) << run.data << testing::PrintToString(Captured::errors());
    }

    // The files are named by the tables' numbers, which the new database gives anew: their bytes
    // are the same, in the same order.
    const std::vector<std::string> files = testkit::entries(first), again = testkit::entries(second);
    ASSERT_FALSE(files.empty());
    ASSERT_EQ(again.size(), files.size());
    bool seen = false;
    for (size_t k = 0; k < files.size(); ++k) {
        const std::string bytes = testkit::read_text(first + "/" + files[k]);
        EXPECT_EQ(testkit::read_text(second + "/" + again[k]), bytes) << files[k];
        // The table's file is in UTF-8 (it has a national column): é as its two bytes, never as
        // the four of its UTF-8 read as windows-1252.
        if (bytes.find(kO) == std::string::npos) continue;
        seen = true;
        EXPECT_EQ(bytes.find("\xc3\x83"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find("'2','" + e8 + "','" + e8 + e8 + "','" + e8 + "'"), std::string::npos) << bytes;
    }
    EXPECT_TRUE(seen);
    testkit::EsqlConnection c;
    ASSERT_EQ(c.connect(rebuilt), 0) << esql_message(&c.ca);
    EXPECT_EQ(esql_text(&c.ca, "SELECT list(hex(c) || '/' || hex(l) || '/' || hex(n)) FROM mixed"),
              "E9/611A80/C58CC3A9,E9/E9E9/C3A9,E9/1AE9/C3A9");
}

}  // namespace
