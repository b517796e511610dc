// DBTranslateLog of a running database's live log, read through a connection: the script holds
// the work committed so far, and a database without a log is refused with the server's reason.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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
        _sqlca ca;
        db_init(&ca);
        db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + dir_.file("utility.db")).c_str());
        ASSERT_EQ(ca.sqlcode, 0) << esql_message(&ca);
        esql_exec(&ca,
                  "CREATE DATABASE '" + file_ + "' LOG ON '" + dir_.file("live.log") + "' DBA PASSWORD 'pw'");
        db_string_disconnect(&ca, "");
        db_fini(&ca);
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
    a_translate_log_parms p = {};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = p.msgrtn = p.confirmrtn = p.statusrtn = p.logrtn = capture_.callback();
    p.connectparms = const_cast<char*>(connect.c_str());
    p.sqlname = &out[0];
    p.options[0] = TRANSLATE_OPT1_QUIET;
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

}  // namespace
