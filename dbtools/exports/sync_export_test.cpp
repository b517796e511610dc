// The synchronization client's entry points as a front end reaches them, through dlopen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxtool.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

class SyncExports : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        init_cmd_ = entry<int (*)(a_sync_db*)>("DbvzsyncInitCmdObj");
        parse_ =
            entry<int (*)(a_sync_db*, char**, unsigned*, DbsyncParseCmdlineInfo*)>("DbvzsyncParseCmdline");
        store_sub_ = entry<int (*)(a_sync_db*, const char*)>("DbvzsyncStoreSub");
        free_defs_ = entry<void (*)(a_sync_db*)>("DbvzsyncFreeUploadDefs");
        free_mem_ = entry<void (*)(a_sync_db*)>("DbvzsyncFreeCmdMem");
        run_ = entry<int (*)(a_sync_db*)>("DBSynchronizeLog");
        run_alias_ = entry<int (*)(a_sync_db*)>("DBSyncronizeLog");
        secret_argument_ = entry<unsigned (*)(char* const*)>("DBToolsSecretArgument");
        ASSERT_TRUE(init_cmd_ && parse_ && store_sub_ && free_defs_ && free_mem_ && run_ && run_alias_);
        Captured::clear();
    }
    int (*init_cmd_)(a_sync_db*) = nullptr;
    int (*parse_)(a_sync_db*, char**, unsigned*, DbsyncParseCmdlineInfo*) = nullptr;
    int (*store_sub_)(a_sync_db*, const char*) = nullptr;
    void (*free_defs_)(a_sync_db*) = nullptr;
    void (*free_mem_)(a_sync_db*) = nullptr;
    int (*run_)(a_sync_db*) = nullptr;
    int (*run_alias_)(a_sync_db*) = nullptr;
    unsigned (*secret_argument_)(char* const*) = nullptr;
};

unsigned short stop_at_once(unsigned) {
    return 0;
}

// A front end parses its command line, runs the client, and frees what the library allocated;
// its argument strings come back unchanged.
TEST_F(SyncExports, CommandLineToRunAndBack) {
    std::string connect = "(" + connect_string() + ")";
    std::string connect_copy = connect;
    std::vector<std::string> texts = {"dbsync", "-c", connect, "-n", "pub1", "-mp", "pw", "-vo", "-k"};
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    a_sync_db r;
    EXPECT_EQ(init_cmd_(&r), 0);
    unsigned bad = 0;
    DbsyncParseCmdlineInfo info{};
    ASSERT_EQ(parse_(&r, argv.data(), &bad, &info), 1);
    EXPECT_EQ(connect, connect_copy);
    EXPECT_EQ(std::string(r.connect_string), connect_string());
    EXPECT_EQ(store_sub_(&r, "sub1"), 1);
    ASSERT_NE(r.upload_defs_last, nullptr);
    EXPECT_STREQ(r.upload_defs_last->subscription, "sub1");
    EXPECT_STREQ(r.upload_defs->publication, "pub1");
    EXPECT_TRUE(r.verbose_options);

    r.version = 17008;
    r.errorrtn = Captured::on_error;
    r.msgrtn = Captured::on_message;
    r.argv = argv.data();
    r.msgqueuertn = stop_at_once;
    for (auto* run : {run_, run_alias_}) {
        Captured::clear();
        EXPECT_EQ(run(&r), 1);
        for (const std::string& t : Captured::messages()) EXPECT_EQ(t.find("=sql"), std::string::npos) << t;
        EXPECT_FALSE(Captured::messages().empty());
    }
    r.version = 15999;
    Captured::clear();
    EXPECT_EQ(run_(&r), 1);
    EXPECT_EQ(Captured::errors().size(), 1u);
    EXPECT_TRUE(Captured::messages().empty());

    free_defs_(&r);
    EXPECT_EQ(r.upload_defs, nullptr);
    free_mem_(&r);
    EXPECT_EQ(r.connect_string, nullptr);

    texts[3] = "-zz";
    argv[3] = texts[3].data();
    EXPECT_EQ(init_cmd_(&r), 0);
    EXPECT_EQ(parse_(&r, argv.data(), &bad, &info), 2);
    EXPECT_EQ(bad, 3u);
    free_mem_(&r);
}

// One rule finds a secret on a command line and hides it in the client's echo of that line: the
// argument the library names as a secret is one the echo never shows, in every spelling the
// parsers take (any case, "#" for "=", short names, quoted names, brackets before a name), and a
// line without one is named as such and echoed as given.
TEST_F(SyncExports, TheSecretOfACommandLineIsFoundAndNeverEchoed) {
    struct Case {
        std::vector<std::string> args;
        unsigned secret;  // the argument that is or holds one (from 1); 0: none
    };
    const std::vector<Case> cases = {
        {{"-c", "UID=DBA;PWD=s1cret"}, 2},
        {{"-c", "UID=DBA;pwd#s1cret;DBF=x.db"}, 2},
        {{"-c", "UID=DBA;DatabaseKey = s1cret"}, 2},
        {{"-c", "UID=DBA;START='kxsrv17 -x tcpip\n-su s1cret'"}, 2},
        {{"-n", "pub", "-e", "mp=s1cret"}, 4},
        {{"-e", "sv=v1;FerrantPwd=s1cret"}, 2},
        {{"-e", "MN=s1cret"}, 2},
        {{"-e", "NewFerrantPwd#s1cret"}, 2},
        {{"-e", "authparms=s1cret"}, 2},
        {{"-e", "\"FerrantPwd\"='s1cret'"}, 2},
        {{"-e", "(pwd=ab)s1cret"}, 2},
        {{"-e", "adr=(http_password=s1cret;host=h)"}, 2},
        {{"-heo", "identity_password=s1cret"}, 2},
        {{"-n", "pub", "-mp", "s1cret"}, 4},
        {{"-MN", "s1cret"}, 2},
        {{"-ek", "s1cret"}, 2},
        {{"-ap", "s1cret"}, 2},
        {{"-mp", "-c"}, 2},
        {{"-c", "UID=DBA;DBF=primary_key.db", "-n", "pwd", "-e", "sv=v1;ScriptVersion=key"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts = {"dbsync"};
        texts.insert(texts.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(texts));
        std::vector<char*> argv;
        for (std::string& t : texts) argv.push_back(t.data());
        argv.push_back(nullptr);
        if (secret_argument_) {
            EXPECT_EQ(secret_argument_(argv.data()), c.secret);
        }

        a_sync_db r;
        init_cmd_(&r);
        const std::string missing = "UID=DBA;PWD=sql;DBF=" + dir_.file("none.db");
        r.version = 17008;
        r.errorrtn = Captured::on_error;
        r.msgrtn = Captured::on_message;
        r.connect_string = const_cast<char*>(missing.c_str());
        r.verbose_options = 1;
        r.hide_connect_string = 0;  // shown, so that the masker reads the connect strings too
        r.argv = argv.data();
        r.msgqueuertn = stop_at_once;
        Captured::clear();
        run_(&r);
        std::vector<std::string> echo;
        for (const auto* list : {&Captured::errors(), &Captured::messages()})
            for (const std::string& t : *list) {
                EXPECT_EQ(t.find("s1cret"), std::string::npos) << t;
                if (t.rfind("#25698|", 0) == 0) echo.push_back(t);
            }
        ASSERT_EQ(echo.size(), c.args.size()) << ::testing::PrintToString(Captured::messages());
        for (size_t i = 0; c.secret == 0 && i < echo.size(); ++i)
            EXPECT_EQ(echo[i], "#25698|" + std::to_string(i + 1) + "|" + c.args[i]);
        free_mem_(&r);
    }
}

}  // namespace
