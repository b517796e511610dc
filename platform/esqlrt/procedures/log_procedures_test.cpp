// The server's file functions as a log tool on another machine calls them: in expressions of a
// query, a piece of a file by a 1-based start and a length, a deletion; only for DBA authority.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::esql_text;

class ServerFileFunctions : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("files.db");
        testkit::EsqlDbSpec spec;
        spec.users.push_back({"other", "pw"});
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec, &error)) << error;
        std::ofstream(dir_.file("plain.txt")) << "0123456789";
        ASSERT_NE(db_init(&dba_), 0);
        ASSERT_NE(db_init(&other_), 0);
        ASSERT_EQ(db_string_connect(&dba_, ("UID=DBA;PWD=sql;DBF=" + path_).c_str()), 1);
        ASSERT_EQ(db_string_connect(&other_, ("UID=other;PWD=pw;DBF=" + path_).c_str()), 1);
    }
    void TearDown() override {
        db_string_disconnect(&dba_, "");
        db_string_disconnect(&other_, "");
        db_fini(&dba_);
        db_fini(&other_);
    }
    std::string text(_sqlca* ca, const std::string& sql) { return esql_text(ca, sql.c_str()); }
    std::string quoted(const std::string& name) { return "'" + dir_.file(name) + "'"; }

    testkit::TempDir dir_;
    std::string path_;
    _sqlca dba_{}, other_{};
};

TEST_F(ServerFileFunctions, PiecesOfAFileByStartAndLength) {
    const struct {
        const char* args;
        const char* want;
    } cases[] = {
        {", 1, 0", "0123456789"},  // 0: to the end
        {", 3, 4", "2345"},
        {", 9, 100", "89"},
        {", 11, 5", ""},  // past the end
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(&dba_, "SELECT CAST( read_server_file( " + quoted("plain.txt") + c.args +
                                  " ) AS VARCHAR(40) )"),
                  c.want)
            << c.args;
    // A start before the first byte, a directory, a file that is not there: errors, not empty values.
    EXPECT_EQ(text(&dba_, "SELECT read_server_file( " + quoted("plain.txt") + ", 0, 1 )")[0], '#');
    EXPECT_EQ(text(&dba_, "SELECT read_server_file( '" + dir_.path() + "', 1, 1 )")[0], '#');
    EXPECT_EQ(text(&dba_, "SELECT read_server_file( " + quoted("none.txt") + ", 1, 1 )")[0], '#');
}

TEST_F(ServerFileFunctions, OnlyDbaAuthorityReachesTheFiles) {
    EXPECT_EQ(text(&other_, "SELECT read_server_file( " + quoted("plain.txt") + ", 1, 0 )")[0], '#');
    EXPECT_EQ(text(&other_, "SELECT sp_delete_file( " + quoted("plain.txt") + " )")[0], '#');
    struct stat st;
    EXPECT_EQ(::stat(dir_.file("plain.txt").c_str(), &st), 0);
    // A directory is never deleted; a file is, once.
    EXPECT_EQ(text(&dba_, "SELECT sp_delete_file( '" + dir_.path() + "' )")[0], '#');
    EXPECT_EQ(text(&dba_, "SELECT sp_delete_file( " + quoted("plain.txt") + " )"), "1");
    EXPECT_NE(::stat(dir_.file("plain.txt").c_str(), &st), 0);
    EXPECT_EQ(text(&dba_, "SELECT sp_delete_file( " + quoted("plain.txt") + " )")[0], '#');
}

}  // namespace
