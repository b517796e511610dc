// START lines in connect strings: the database a line names is served, its argument files read,
// its passwords and keys kept out of the record of calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "esqlrt_control.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

// Checks how a START line in a connect string is read, by connecting with it and asking the
// connection which file it serves. Each test gets two fresh databases and an initialised _sqlca,
// which carries the result code of the calls. One test runs a table of lines and then a read-only
// start; the other hands a vector to the trace callback and searches what was collected for
// secrets.
class StartLines : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        for (const char* name : {"first.db", "second.db"}) {
            files_.push_back(dir_.file(name));
            ASSERT_TRUE(testkit::make_esql_database(files_.back(), testkit::EsqlDbSpec{}, &error)) << error;
        }
        ASSERT_NE(db_init(&ca_), 0);
    }
    void TearDown() override {
        // The callback holds a pointer to a test's local vector, so it must be gone even when the
        // test body ended early.
        esqlrt_control_trace(nullptr, nullptr);
        db_fini(&ca_);
    }
    std::string file_of_connection() {
        char buf[512];
        // A failed query gives an empty string, which equals no path in files_, so the comparison
        // fails.
        if (!db_get_property(&ca_, DB_PROP_DATABASE_FILE, buf, sizeof buf)) return "";
        return buf;
    }
    static void record(void* context, int, const char*, const _sqlca*, const char* text, int32_t) {
        static_cast<std::vector<std::string>*>(context)->push_back(text ? text : "");
    }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    std::vector<std::string> files_;
    _sqlca ca_{};
};

TEST_F(StartLines, TheLineNamesTheDatabase) {
    const std::string args = dir_.file("args.txt");
    FILE* f = fopen(args.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fprintf(f, "-n eng\n%s -n one\n%s -n two\n", files_[0].c_str(), files_[1].c_str());
    fclose(f);
    // Without DBN the first file named is expected. DBN picks a database by the -n after its file
    // or, lacking one, by the file's name without extension: DBN=second finds second.db.
    struct Case {
        std::string connect;
        int file;  // the one served; -1: none, with code
        int32_t code;
    } cases[] = {
        {"START=kxsrv17 -n eng " + files_[0], 0, 0},
        {"START=kxsrv17 -c 8m " + files_[0] + " -n one " + files_[1] + " -n two;DBN=two", 1, 0},
        {"START=kxsrv17 " + files_[0] + " " + files_[1] + ";DBN=second", 1, 0},
        {"START=kxsrv17 @" + args + ";DBN=one", 0, 0},
        {"START=kxsrv17 @" + args, 0, 0},
        {"START=kxsrv17 -n eng -c 8m", -1, SQLE_DATABASE_NOT_FOUND},
        {"START=kxsrv17 " + files_[0] + ";DBN=nosuch", -1, SQLE_DATABASE_NOT_FOUND},
        {"START=kxsrv17 @" + dir_.file("missing.txt"), -1, SQLE_ERROR},
        {"ENG=eng", -1, SQLE_NO_DATABASE_FILE},
    };
    for (const Case& c : cases) {
        std::string text = "UID=DBA;PWD=sql;" + c.connect;
        unsigned short ok = db_string_connect(&ca_, text.c_str());
        EXPECT_EQ(ca_.sqlcode, c.code) << text;
        if (c.file < 0) {
            EXPECT_EQ(ok, 0) << text;
            continue;
        }
        ASSERT_EQ(ok, 1) << text;
        EXPECT_EQ(file_of_connection(), files_[size_t(c.file)]) << text;
        // The connect has already started this database; starting it again with the same text must
        // still succeed.
        EXPECT_EQ(db_start_database(&ca_, text.c_str()), 1u) << text;
        // The cases share ca_, so each must leave it unconnected for the next.
        db_string_disconnect(&ca_, "");
    }
    // A database the line starts read-only takes no writes.
    std::string text = "UID=DBA;PWD=sql;START=kxsrv17 " + files_[0] + " -r";
    ASSERT_EQ(db_string_connect(&ca_, text.c_str()), 1);
    // The call returns nothing; its outcome is read from sqlcode.
    dbpp_execute_imm(&ca_, "CREATE TABLE t (a INT)", 0);
    EXPECT_NE(ca_.sqlcode, 0);
}

TEST_F(StartLines, SecretsStayOutOfTheRecord) {
    std::vector<std::string> texts;
    esqlrt_control_trace(record, &texts);
    std::string text = "UID=DBA;PWD=sql;START=kxsrv17 -su utilsecret " + files_[0] + " -ek\tkeysecret";
    db_string_connect(&ca_, text.c_str());
    db_start_database(&ca_, text.c_str());
    db_string_disconnect(&ca_, "");
    // A line end separates the words as a blank does.
    db_string_connect(
        &ca_, ("UID=DBA;PWD=sql;START=kxsrv17 " + files_[0] + " -ek\nkeysecret\r\n-su\rutilsecret").c_str());
    esqlrt_control_trace(nullptr, nullptr);
    // With no entries the loop below would pass without checking anything, and texts[0] would not
    // exist.
    ASSERT_FALSE(texts.empty());
    for (const std::string& t : texts) {
        EXPECT_EQ(t.find("utilsecret"), std::string::npos) << t;
        EXPECT_EQ(t.find("keysecret"), std::string::npos) << t;
        EXPECT_EQ(t.find("PWD=sql"), std::string::npos) << t;
    }
    // Only the password is masked: the switch before it and the blank after it remain.
    EXPECT_NE(texts[0].find("-su *** "), std::string::npos) << texts[0];
}

}  // namespace
