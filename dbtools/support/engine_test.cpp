/*
 * Exercises the connection object against a live server: generated connect strings and their
 * password files, a refused logon, which errors are reported, and which object hears a server
 * message. Callback output is gathered in Captured, and scripted errors stand in for failures that
 * are hard to provoke. The last test needs no server and checks the spread of password characters
 * by counting.
 */
#include "dbtools/support/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "testkit/conn_fixture.h"

using testkit::Captured;

namespace {

class Engine : public testkit::ConnSession {};

// Returns the text between "key=" and the next semicolon or the end: "UID=DBA;PWD=abc;ENG=x" with
// PWD gives "abc". The search is for a plain substring, so key must not also be the tail of an
// earlier key.
std::string value_of(const std::string& connect, const std::string& key) {
    size_t at = connect.find(key + "=");
    if (at == std::string::npos) return "";
    size_t end = connect.find(';', at);
    return connect.substr(at + key.size() + 1,
                          end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

TEST_F(Engine, UtilityConnectStringKeepsThePasswordOffTheCommandLine) {
    std::set<std::string> passwords;
    // 2047 and 2048 stand on either side of the limit at which the start line gains its -c option.
    for (unsigned short page : {2047, 2048, 4096}) {
        an_engine e(Captured::on_error, Captured::on_message);
        char text[1024];
        ASSERT_EQ(e.GenerateConnectString(text, sizeof text, "tool", nullptr, page), 1u);
        std::string s = text;
        std::string pwd = value_of(s, "PWD");
        ASSERT_EQ(pwd.size(), 16u) << s;
        for (char c : pwd) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << s;
        passwords.insert(pwd);
        // The search begins at START because the password rightly appears before it, as the PWD
        // value.
        EXPECT_EQ(s.find(pwd, s.find("START")), std::string::npos) << "password on the command line: " << s;
        EXPECT_NE(s.find("DBN=utility_db"), std::string::npos);
        EXPECT_NE(s.find("ENG=tool_engine"), std::string::npos);
        EXPECT_NE(s.find(" -gp " + std::to_string(page) + " "), std::string::npos) << s;
        EXPECT_EQ(s.find(" -c 10M") != std::string::npos, page > 2047) << s;
        // The argument file: the owner's only, holding the password.
        const std::string file = e.PendingArgumentFile();
        ASSERT_FALSE(file.empty());
        EXPECT_NE(s.find("@" + file), std::string::npos);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(file);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), "-su " + pwd + "\n");
        // The server starts, the caller connects, and the file is gone.
        ASSERT_EQ(e.Connect(text), 1u) << (Captured::errors().empty() ? "" : Captured::errors()[0]);
        EXPECT_NE(access(file.c_str(), F_OK), 0);
        EXPECT_EQ(e.SendStmt("CREATE TABLE x (k INTEGER)", 1), 1u);
        // The refusal must leave the open connection alone, which the successful Disconnect after
        // it confirms.
        EXPECT_EQ(e.Connect(text), 0u);  // already connected
        EXPECT_EQ(e.Disconnect(), 1u);
    }
    // The set drops duplicates, so three entries mean that each round had a password of its own.
    EXPECT_EQ(passwords.size(), 3u);
    // The caller's own start line.
    an_engine e(Captured::on_error);
    char text[256];
    ASSERT_EQ(e.GenerateConnectString(text, sizeof text, "b", "kxsrv17 -x none", 4096), 1u);
    EXPECT_NE(std::string(text).find(";START='kxsrv17 -x none'"), std::string::npos) << text;
    EXPECT_TRUE(e.PendingArgumentFile().empty());
    // A buffer too small takes nothing and leaves no file.
    an_engine small(Captured::on_error);
    // The fixed words and the password alone take 56 characters, so 40 can't be enough.
    EXPECT_EQ(small.GenerateConnectString(text, 40, "b", nullptr, 4096), 0u);
    EXPECT_TRUE(small.PendingArgumentFile().empty());
}

TEST_F(Engine, WrongUtilityPasswordIsRefused) {
    an_engine e(Captured::on_error);
    char text[1024];
    ASSERT_EQ(e.GenerateConnectString(text, sizeof text, "other", nullptr, 4096), 1u);
    std::string s = text;
    std::string pwd = value_of(s, "PWD");
    // The replacement also has 16 characters, so the string differs from a valid one in nothing
    // but the password.
    s.replace(s.find(pwd), pwd.size(), "guessedguessed12");
    EXPECT_EQ(e.Connect(s.c_str()), 0u);
    EXPECT_EQ(e.GetSQLCode(), SQLE_INVALID_LOGON);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5558|-103|"));
}

TEST_F(Engine, ErrorsAreShownOnceOrNotAtAll) {
    an_engine e(Captured::on_error, Captured::on_message);
    ASSERT_EQ(e.Connect(connect_string().c_str()), 1u);
    EXPECT_EQ(GetEngineVersion(e.GetSQLCA()), 17);
    // The steps share one engine and their order matters: the second SQLE_NOT_SUPPORTED is silent
    // because it follows the first, and the next one is shown because SQLE_ERROR came between. The
    // last field is the sqlcode expected after the report.
    struct Step {
        int32_t code;
        bool shown;
        int32_t after;
    } steps[] = {
        {SQLE_NOT_SUPPORTED, true, SQLE_NOT_SUPPORTED},
        {SQLE_NOT_SUPPORTED, false, SQLE_NOT_SUPPORTED},
        {SQLE_ERROR, true, SQLE_ERROR},
        {SQLE_NOT_SUPPORTED, true, SQLE_NOT_SUPPORTED},
        {-302, false, SQLE_INTERRUPTED},
        {SQLE_INTERRUPTED, false, SQLE_INTERRUPTED},
        {200, true, 200},
    };
    for (const Step& s : steps) {
        testkit::EsqlControlScope scope;
        Captured::clear();
        testkit::esql_script_error("SELECT 1", 1, s.code, "scripted");
        const unsigned ok = e.SendStmt("SELECT 1", 1);
        // A warning such as 200 is reported, yet the statement still counts as done.
        EXPECT_EQ(ok, s.code > 0 ? 1u : 0u) << s.code;
        EXPECT_EQ(e.GetSQLCode(), s.after) << s.code;
        EXPECT_EQ(Captured::errors().size(), s.shown ? 1u : 0u) << s.code;
        if (s.shown && s.code > 0) {
            EXPECT_TRUE(Captured::has(Captured::errors(), "#13971|"));
        }
    }
    unsigned value = 0;
    EXPECT_EQ(e.FetchUint32("SELECT 42", &value, 1), 1u);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(e.FetchUint32("SELECT nothing FROM nowhere", &value, 0), 0u);
}

TEST_F(Engine, ServerMessagesGoToTheEngineThatAsked) {
    // Static because a lambda without captures, which converts to a plain function pointer, can
    // reach only such variables. They outlive the test body, so they are cleared for a repeated
    // run.
    static std::vector<std::string> first, second;
    first.clear();
    second.clear();
    an_engine a(Captured::on_error, [](const char* t) -> short {
        first.push_back(t);
        return 0;
    });
    an_engine b(Captured::on_error, [](const char* t) -> short {
        second.push_back(t);
        return 0;
    });
    ASSERT_EQ(a.Connect(connect_string().c_str()), 1u);
    ASSERT_EQ(b.Connect(connect_string().c_str()), 1u);
    a.SendStmt("MESSAGE 'for a' TO CLIENT", 1);
    b.SendStmt("MESSAGE 'for b' TO CLIENT", 1);
    EXPECT_EQ(first, std::vector<std::string>{"for a"});
    EXPECT_EQ(second, std::vector<std::string>{"for b"});
    EXPECT_EQ(b.Disconnect(), 1u);
    // Ending one connection must not stop the messages of the other.
    a.SendStmt("MESSAGE 'again' TO CLIENT", 1);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(b.SendStmt("SELECT 1", 1), 0u);  // not connected
}

TEST(UtilityPassword, EveryCharacterOfTheAlphabetIsEquallyLikely) {
    // 62 * 2000 characters: each should appear about 2000 times; a modulo bias would put the
    // first eight about 25% above the rest.
    std::string all;
    char pw[17];
    // 7750 passwords of 16 characters make the 124000 wanted.
    for (int i = 0; i < 62 * 2000 / 16; ++i) {
        ASSERT_TRUE(MakeUtilityPassword(pw, 16));
        all += pw;
    }
    std::map<char, int> counts;
    for (char c : all) counts[c]++;
    EXPECT_EQ(counts.size(), 62u);
    for (const auto& [c, n] : counts) {
        // With a fair choice the standard deviation is about 44, so 300 either way is more than
        // six of them. Plain modulo would give the first eight characters five byte values of 256
        // instead of four, about 2422 hits, which is over the limit.
        EXPECT_GT(n, 1700) << c;
        EXPECT_LT(n, 2300) << c;
    }
}

}  // namespace
