/*
 * Checks how a connection string is completed from SQLCONNECT, ini-file sections and file data
 * sources, and how failures are reported. The fixture gives each test a temporary home directory
 * and a controlled environment; most tests write ini text there, call parse() and read parms_
 * through value(). The expectations cover which source wins, where files are looked for, what text
 * the runtime is handed, and reading from several threads at once.
 */
#include "utils/config/data_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/files.h"
#include "testkit/resfile_writer.h"
#include "utils/config/conn_tables.h"
#include "utils/os/posix_io.h"

namespace {

using testkit::ScopedEnv;
using testkit::TempDir;

// Turns an option's name into its row in values[]. An unknown name is recorded as a test failure
// but does not stop the test; the index, preset to 0, is still returned.
unsigned slot(const char* name) {
    uint32_t i = 0;
    EXPECT_TRUE(ConnOpt_GetMappingIndex(MapEsqlRtOptionTable, name, &i)) << name;
    return i;
}

std::string value(const a_string_parms& p, const char* name) {
    const char* v = p.values[slot(name)];
    return v ? v : "<none>";
}

// A home with the user's ODBC ini file; every variable the search and the merge read is set.
class DataSource : public ::testing::Test {
  protected:
    DataSource()
        : odbcini_("ODBCINI", nullptr),
          odbc_ini_("ODBC_INI", nullptr),
          odbchome_("ODBCHOME", nullptr),
          home_("HOME", dir_.path().c_str()),
          sqlconnect_("SQLCONNECT", nullptr) {}
    ~DataSource() override {
        // Runs before the members are destroyed, so the profile is let go while its directory and
        // environment still exist.
        ProfileFini();
        FreeStringParms(&parms_);
    }
    void odbc_ini(const std::string& text) { testkit::write_text(dir_.file(".odbc.ini"), text); }
    // Frees the previous result first, so one test can parse many times. Pointers taken from
    // parms_.values must not be used after the next call; value() hands out copies.
    int parse(const char* text) {
        FreeStringParms(&parms_);
        parms_ = {};
        return ParseEsqlRtStringParms(text, &parms_);
    }

    // Must stay ahead of home_: members are built in the order of declaration, and home_ takes its
    // value from dir_.path().
    TempDir dir_;
    ScopedEnv odbcini_, odbc_ini_, odbchome_, home_, sqlconnect_;
    a_string_parms parms_{};
};

TEST_F(DataSource, PrecedenceOfStringSqlconnectAndDataSource) {
    odbc_ini("[d]\nUID=c\nLOG=l2\nENG=e\n");
    ScopedEnv sc("SQLCONNECT", "UID=b;LOG=l1");
    // UID is in all three sources and the string wins; LOG is in SQLCONNECT and the section, and
    // l1 wins; ENG is only in the section, so it fills ServerName.
    ASSERT_EQ(parse("DSN=d;UID=a"), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "a");
    EXPECT_EQ(value(parms_, "LogFile"), "l1");
    EXPECT_EQ(value(parms_, "ServerName"), "e");
    EXPECT_EQ(parms_.count, ESQLRT_ROWS);
}

TEST_F(DataSource, SqlconnectNamesTheDataSource) {
    odbc_ini("[fromenv]\nUID=u\nDSN=other\n");
    // The string names no data source, so the DSN inside SQLCONNECT picks the section. UID comes
    // from there and PWD from the variable.
    ScopedEnv sc("SQLCONNECT", "DSN=fromenv;PWD=p");
    ASSERT_EQ(parse("LOG=x"), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "u");
    EXPECT_EQ(value(parms_, "Password"), "p");
    EXPECT_EQ(value(parms_, "DataSourceName"), "fromenv");  // not replaced by the section's own DSN
}

TEST_F(DataSource, IgnoreSqlconnectOnlyFromTheString) {
    // The switch stands in both places, but the second parse, whose string lacks it, still takes
    // UID from the variable: inside SQLCONNECT it has no effect.
    ScopedEnv sc("SQLCONNECT", "UID=env;IgnoreSQLCONNECT=yes");
    ASSERT_EQ(parse("IgnoreSQLCONNECT=yes"), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "<none>");
    ASSERT_EQ(parse("LOG=x"), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "env");
    // A bad keyword in the variable fails the whole parse although the string itself is fine.
    ScopedEnv bad("SQLCONNECT", "NOSUCHKEY=1");
    EXPECT_EQ(parse("LOG=x"), PARSE_UNKNOWN_KEYWORD);
    EXPECT_STRNE(StringParmsErrorText(&parms_), "");
}

TEST_F(DataSource, SectionValuesAndNames) {
    // Section [a] mixes letter case and long and short key names. In [b] ServerName has 300
    // characters, of which 250 are kept, and the ENG after it does not replace the long name's
    // value.
    odbc_ini(
        "[a]\nuid=lower\nEngineName=eng\nNewPassword=new\nDatabaseFile=\nDBF=short\n"
        "[b]\nNEWPWD=*\nServerName=" +
        std::string(300, 's') + "\nENG=ignored\nFILEDSN=x\n");
    a_string_parms p{};
    // Asked for as "A" and written as [a]: section names match without regard to case.
    ASSERT_EQ(ReadProfile("A", &p, false, ESQLRT_ROWS), PARSE_OK);
    EXPECT_EQ(value(p, "UserID"), "lower");
    EXPECT_EQ(value(p, "ServerName"), "eng");
    EXPECT_EQ(value(p, "NewPassword"), "<none>");  // only "*" is taken
    EXPECT_EQ(value(p, "DatabaseFile"), "short");  // empty long name, short name decides
    EXPECT_STREQ(StringParmsErrorText(&p), "");
    FreeStringParms(&p);
    p = {};
    ASSERT_EQ(ReadProfile("b", &p, false, ESQLRT_ROWS), PARSE_OK);
    EXPECT_EQ(value(p, "NewPassword"), "*");
    EXPECT_EQ(value(p, "ServerName"), std::string(250, 's'));
    EXPECT_EQ(value(p, "FileDataSourceName"), "<none>");
    FreeStringParms(&p);
    p = {};
    odbc_ini("[o]\nUserID=ora\n");
    ASSERT_EQ(ReadProfile_Oracle("o", &p, false), PARSE_OK);
    EXPECT_EQ(p.count, ORACLE_ROWS);
    FreeStringParms(&p);
}

TEST_F(DataSource, ErrorsNameTheDataSource) {
    // No ini file exists yet, so the file is what is missing; once it is written, a similar
    // request fails on the section instead.
    EXPECT_EQ(parse("DSN=nowhere"), PARSE_DSN_FILE_NOT_FOUND);
    EXPECT_STREQ(StringParmsErrorText(&parms_), "nowhere");
    odbc_ini("[d]\nUID=c\n");
    EXPECT_EQ(parse("DSN=missing;UID=a"), PARSE_DSN_NOT_FOUND);
    EXPECT_STREQ(StringParmsErrorText(&parms_), "missing");
    EXPECT_EQ(value(parms_, "UserID"), "a");  // merged before the failure
    EXPECT_EQ(parse("FILEDSN=none.dsn"), PARSE_DSN_FILE_NOT_FOUND);
    EXPECT_STREQ(StringParmsErrorText(&parms_), "none.dsn");
    char text[256];
    // parms_ still holds the text of the last failure, so the message ends in none.dsn although
    // the code passed in belongs to the failure before it.
    GetParseErrorInfo(PARSE_DSN_NOT_FOUND, &parms_, nullptr, text, sizeof text);
    EXPECT_STREQ(text, "[8340] none.dsn");
}

// A file that exists but cannot be opened.
int refuse_open(const char* path, int flags, mode_t mode) {
    // Only the ini file is refused; other paths go to the real open, so the rest of the search
    // behaves as usual.
    if (strstr(path, ".odbc.ini")) {
        errno = EACCES;
        return -1;
    }
    return open(path, flags, mode);
}

TEST_F(DataSource, FileThatCannotBeOpened) {
    odbc_ini("[d]\nUID=c\n");
    PosixIOCalls calls{};
    calls.open_fn = refuse_open;
    posix_io_set_calls(&calls);
    // The result is kept and the hook removed before anything is checked. The last parse then
    // succeeds, so a refused open is not remembered.
    int rc = parse("DSN=d");
    posix_io_set_calls(nullptr);
    EXPECT_EQ(rc, PARSE_DSN_FILE_NOT_OPENED);
    EXPECT_STREQ(StringParmsErrorText(&parms_), "d");
    EXPECT_EQ(parse("DSN=d"), PARSE_OK);
}

TEST_F(DataSource, FileDataSourceAndSearchPlaces) {
    std::string odbchome = dir_.file("odbchome");
    mkdir(odbchome.c_str(), 0700);
    testkit::write_text(odbchome + "/my.dsn", "[ODBC]\nUID=filed\n");
    ScopedEnv oh("ODBCHOME", odbchome.c_str());
    ASSERT_EQ(parse("FILEDSN=my.dsn"), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "filed");
    // DSN wins over FILEDSN.
    testkit::write_text(odbchome + "/.odbc.ini", "[d]\nUID=dsn\n");
    // FILEDSN stands first here, so the keyword decides and not its place in the string.
    ASSERT_EQ(parse("FILEDSN=my.dsn;DSN=d"), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "dsn");
    // Not from the current directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string planted = dir_.file("cwd");
    mkdir(planted.c_str(), 0700);
    testkit::write_text(planted + "/here.dsn", "[ODBC]\nStartLine=evil\n");
    ASSERT_EQ(chdir(planted.c_str()), 0);
    int rc = parse("FILEDSN=here.dsn");
    // The current directory belongs to the whole process, so it is put back before the result is
    // judged.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, PARSE_DSN_FILE_NOT_FOUND);
}

// A file data source named by its path is that file, also where ODBCINI names the ini file; a bare
// name is looked for in the folders, never taken to be the ini file itself.
TEST_F(DataSource, FileDataSourceByPathAndBesideAnIniFile) {
    // The ini file has an [ODBC] section of its own: were it mistaken for the file data source,
    // its UID would show up instead of a failure.
    odbc_ini("[ODBC]\nUID=the-ini-file\n");
    ScopedEnv ini("ODBCINI", dir_.file(".odbc.ini").c_str());
    testkit::write_text(dir_.file("by-path.dsn"), "[ODBC]\nUID=by-path\n");
    const std::string path = dir_.file("by-path.dsn");
    ASSERT_EQ(parse(("FILEDSN=" + path).c_str()), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "by-path");
    EXPECT_EQ(parse(("FILEDSN=" + dir_.file("none.dsn")).c_str()), PARSE_DSN_FILE_NOT_FOUND);
    // The file does not exist yet. Once it is written beside the ini file, the same bare name is
    // found.
    EXPECT_EQ(parse("FILEDSN=elsewhere.dsn"), PARSE_DSN_FILE_NOT_FOUND);
    testkit::write_text(dir_.file("elsewhere.dsn"), "[ODBC]\nUID=in-home\n");
    ASSERT_EQ(parse("FILEDSN=elsewhere.dsn"), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "in-home");
}

// What the runtime is handed: the merged values without the data-source names, or the text as it
// stands when there is nothing to merge or it does not parse; a merge that fails is refused.
TEST_F(DataSource, TheTextTheRuntimeIsHanded) {
    // The password holds a semicolon and quotes, so the merged text has to be quoted with the
    // inner quotes doubled: p; 'q' becomes 'p; ''q'''.
    odbc_ini("[d]\nUID=c\nPWD=p; 'q'\nDBF=/f.db\n");
    const char* const kAsItStands = "<as it stands>";
    // In the fourth row UID comes from the string, PWD and DBF from section d and LOG from
    // SQLCONNECT, and DSN is gone. An unknown keyword in the string is left to the runtime, while
    // one in SQLCONNECT is refused.
    const struct {
        const char* text;
        const char* sqlconnect;
        int rc;
        const char* handed;
    } cases[] = {
        {"UID=a;DBF=x", nullptr, PARSE_OK, kAsItStands},
        {"UID=a;DBF=x", "", PARSE_OK, kAsItStands},
        {"DSN=d", nullptr, PARSE_OK, "UID=c;PWD='p; ''q''';DBF=/f.db"},
        {"DSN=d;UID=a", "UID=b;LOG=l", PARSE_OK, "UID=a;PWD='p; ''q''';DBF=/f.db;LOG=l"},
        {"DBF=x", "DSN=d;UID=b", PARSE_OK, "UID=b;PWD='p; ''q''';DBF=x"},
        {"DBF=x;IgnoreSQLCONNECT=YES", "UID=b", PARSE_OK, "DBF=x;IgnoreSQLCONNECT=YES"},
        {"DSN=d;NOSUCHKEY=1", nullptr, PARSE_OK, kAsItStands},
        {"DSN=missing", nullptr, PARSE_DSN_NOT_FOUND, nullptr},
        {"DBF=x", "DSN=missing", PARSE_DSN_NOT_FOUND, nullptr},
        {"DBF=x", "NOSUCHKEY=1", PARSE_UNKNOWN_KEYWORD, nullptr},
    };
    for (const auto& c : cases) {
        ScopedEnv sc("SQLCONNECT", c.sqlconnect);
        a_string_parms p{};
        char* out = nullptr;
        EXPECT_EQ(RuntimeConnectString(c.text, &out, &p), c.rc) << c.text;
        // Compares pointers, not text: the rows hold this very constant. A null out means that
        // there is no merged text to use.
        if (c.handed == kAsItStands) {
            EXPECT_EQ(out, nullptr) << c.text;
        } else if (c.handed) {
            EXPECT_STREQ(out, c.handed) << c.text;
        }
        if (c.rc == PARSE_DSN_NOT_FOUND) {
            EXPECT_STREQ(StringParmsErrorText(&p), "missing");
        }
        FreeConnectString(out);
        FreeStringParms(&p);
    }
}

TEST_F(DataSource, ChangedFileIsReadAgain) {
    odbc_ini("[d]\nUID=one\n");
    ASSERT_EQ(parse("DSN=d"), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "one");
    // The new text has another length, so a reader that compares file sizes notices the change
    // even when both writes leave the same time.
    odbc_ini("[d]\nUID=second\n");
    ASSERT_EQ(parse("DSN=d"), PARSE_OK);
    EXPECT_EQ(value(parms_, "UserID"), "second");
    char out[32];
    GetODBCString("d", "uid", out, sizeof out);
    EXPECT_STREQ(out, "second");
    // out still holds "second", so the empty result shows that a missing key clears the buffer.
    GetODBCString("d", "nothing", out, sizeof out);
    EXPECT_STREQ(out, "");
    ProfileFini();
    GetODBCString("none", "uid", out, sizeof out);
    EXPECT_STREQ(out, "");
}

TEST_F(DataSource, EncryptionValueNormalisedOrHidden) {
    ASSERT_EQ(parse("ENC=simple"), PARSE_OK);
    EXPECT_EQ(value(parms_, "Encryption"), "simple");
    ASSERT_EQ(parse("ENC=tls(tls_type=rsa)"), PARSE_OK);
    EXPECT_EQ(value(parms_, "Encryption"), "tls{tls_type=rsa}");
    // The stray x after the closing bracket makes the value invalid, and the error text must not
    // repeat the password.
    int rc = parse("ENC=tls(identity_password=secret)x");
    EXPECT_NE(rc, PARSE_OK);
    EXPECT_EQ(std::string(StringParmsErrorText(&parms_)).find("secret"), std::string::npos);
}

// Threads reading data sources of two files at once: the shared object is replaced under its lock.
TEST_F(DataSource, ConcurrentReadersOfTwoFiles) {
    odbc_ini("[d]\nUID=dsn\n");
    std::string odbchome = dir_.file("oh");
    mkdir(odbchome.c_str(), 0700);
    testkit::write_text(odbchome + "/f.dsn", "[ODBC]\nUID=file\n");
    ScopedEnv oh("ODBCHOME", odbchome.c_str());
    // The same section stands in both folders, so the result does not depend on which one is
    // searched first.
    testkit::write_text(odbchome + "/.odbc.ini", "[d]\nUID=dsn\n");
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                a_string_parms p{};
                // Neighbouring threads start on different files and each thread switches every
                // round, so both files are wanted at the same time.
                bool file = (t + i) % 2 == 0;
                int rc = ParseEsqlRtStringParms(file ? "FILEDSN=f.dsn" : "DSN=d", &p);
                const char* uid = rc == PARSE_OK ? p.values[ESQLRT_UserID] : nullptr;
                if (!uid || strcmp(uid, file ? "file" : "dsn") != 0) ++bad;
                FreeStringParms(&p);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
