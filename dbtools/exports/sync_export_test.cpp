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

}  // namespace
