#include "dbtools/sync/hook_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/sync/sync_db_test_util.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_options.h"
#include "dbtools/sync/sync_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "utils/config/connect_string.h"

namespace {

class HookObjectTest : public synctest::ClientDatabaseFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_database("hooks.db"));
        ASSERT_EQ(admin_.connect(connect_string()), 0);
        ASSERT_EQ(admin_.run("CREATE TABLE DBA.calls (hook VARCHAR(128), detail VARCHAR(200))"), 0);
        info_ = std::make_unique<SyncInfo>(&verbosity_, SyncError::GetSyncError(), nullptr);
        ASSERT_EQ(info_->Initialize(connect_string().c_str()), 1);
        ASSERT_EQ(info_->db()->Connect(), 1);
    }
    void TearDown() override {
        info_.reset();
        ClientFixture::TearDown();
    }
    // A hook procedure whose body is given; every call is recorded in DBA.calls.
    void define(const char* event, const std::string& body) {
        const std::string name = std::string("sp_hook_dbvzsync_") + event;
        ASSERT_EQ(
            admin_.run("CREATE PROCEDURE DBA." + name + "() BEGIN INSERT INTO DBA.calls VALUES ('" + name +
                       "', (SELECT value FROM #hook_dict WHERE name = 'Ferrant user')); " + body + " END"),
            0)
            << testkit::esql_message(&admin_.ca);
    }
    long calls(const char* event) {
        char sql[200];
        snprintf(sql, sizeof sql, "SELECT count(*) FROM DBA.calls WHERE hook = 'sp_hook_dbvzsync_%s'", event);
        return std::stol(testkit::esql_text(&admin_.ca, sql));
    }
    VerbosityInfo verbosity_ = VERB_HOOKS;
    testkit::EsqlConnection admin_;
    std::unique_ptr<SyncInfo> info_;
};

TEST_F(HookObjectTest, AnEndHookChangesTheDictionaryAndTheClientReadsIt) {
    struct Case {
        const char* restart;
        uint32_t again, download_only;
    } cases[] = {{"download", 1, 1}, {"SYNC", 1, 0}, {"true", 1, 0}, {"NONE", 0, 0}, {"later", 0, 0}};
    for (const Case& c : cases) {
        admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_end");
        define("end",
               std::string("UPDATE #hook_dict SET value = '") + c.restart +
                   "' WHERE name = 'restart'; UPDATE #hook_dict SET value = '42' WHERE name = 'error hook "
                   "user state';");
        HookObject hooks(info_.get(), &verbosity_);
        ASSERT_EQ(hooks.InitHooks(), 1);
        EXPECT_EQ(hooks.HookExists("SP_HOOK_DBVZSYNC_END"), 1);
        hooks.arm(HOOK_BIT_END);
        uint32_t again = 9, download = 9;
        EXPECT_EQ(hooks.CallEndHook(0, "committed", false, 0, &again, &download), 1);
        EXPECT_EQ(again, c.again) << c.restart;
        EXPECT_EQ(download, c.download_only) << c.restart;
        EXPECT_EQ(SyncError::GetSyncError()->user_state(), 42);
    }
    EXPECT_TRUE(errors().empty()) << errors()[0];
    // The entries were shown with hook verbosity.
    EXPECT_GT(count(messages(), 25733), 0u);
}

TEST_F(HookObjectTest, CallsFollowTheMaskThePingAndTheErrors) {
    define("end", "");
    define("begin", "RAISERROR 17001 'refused';");
    define("abort",
           "UPDATE #hook_dict SET value = 'True' WHERE name = 'abort synchronization'; UPDATE #hook_dict SET "
           "value "
           "= '70000' WHERE name = 'exit code';");
    define("process_exit_code", "UPDATE #hook_dict SET value = '0x10' WHERE name = 'new exit code';");
    HookObject hooks(info_.get(), &verbosity_);
    ASSERT_EQ(hooks.InitHooks(), 1);
    std::vector<HookPublication> subs(2);
    subs[0].publication = "p1";
    subs[1].publication = "p2";
    hooks.SetUploadInfo("rem1", subs, nullptr, nullptr);

    // The end hook is not armed at the start: nothing runs and the call succeeds.
    uint32_t again = 0, download = 0;
    EXPECT_EQ(hooks.CallEndHook(0, "", false, 0, &again, &download), 1);
    EXPECT_EQ(calls("end"), 0);

    // A failing begin hook is reported once and disarms its end hook.
    hooks.arm(HOOK_BIT_END);
    EXPECT_EQ(hooks.GenericCallHook("sp_hook_dbvzsync_begin", HOOK_BIT_BEGIN, HOOK_BIT_END, true, false,
                                    nullptr, {}),
              0);
    EXPECT_EQ(count(errors(), 9340), 1u);
    EXPECT_EQ(hooks.mask() & HOOK_BIT_END, 0u);

    // With ignore errors the failure is still reported but the call succeeds and disarms nothing.
    hooks.set_ignore_errors(1);
    hooks.arm(HOOK_BIT_END);
    EXPECT_EQ(hooks.GenericCallHook("sp_hook_dbvzsync_begin", HOOK_BIT_BEGIN, HOOK_BIT_END, true, false,
                                    nullptr, {}),
              1);
    EXPECT_EQ(count(errors(), 9340), 2u);
    EXPECT_NE(hooks.mask() & HOOK_BIT_END, 0u);
    hooks.set_ignore_errors(0);

    // An abort with an exit code beyond 16 bits ends with 1 and says why.
    uint32_t abort = 0;
    EXPECT_EQ(hooks.CallAbortHook(&abort), 1);
    EXPECT_EQ(abort, 1u);
    EXPECT_EQ(count(errors(), 10949), 1u);
    EXPECT_EQ(testkit::esql_text(&admin_.ca, "SELECT max(detail) FROM DBA.calls WHERE hook LIKE '%abort'"),
              "rem1");

    int32_t code = 0;
    EXPECT_EQ(hooks.CallProcessRetHook(3, 0, &code, false, false), 1);
    EXPECT_EQ(code, 16);

    // The options hook's text is the last and strongest source of a synchronization's options.
    define("set_extended_options",
           "UPDATE #hook_dict SET value = 'sv=hook;lt=ex' WHERE name = 'extended options';");
    hooks.InitHooks();
    std::string text;
    EXPECT_EQ(hooks.CallSetExtendedOptionsHook(&text), 1);
    DbsyncOptionSources sources;
    sources.sync_text = "sv=cmd";
    sources.hook_text = text.c_str();
    a_string_parms ext{};
    ASSERT_EQ(ParseDbsyncOptions(sources, 0, &ext), 1);
    EXPECT_STREQ(ext.values[EXTOPT_SCRIPT_VERSION], "hook");
    EXPECT_STREQ(ext.values[EXTOPT_LOCK_TABLES], "ex");
    FreeStringParms(&ext);

    // A ping-only synchronization runs no procedure and treats every hook as succeeded.
    hooks.set_ping_only(1);
    EXPECT_EQ(hooks.GenericCallHook("sp_hook_dbvzsync_begin", HOOK_BIT_BEGIN, HOOK_BIT_END, true, false,
                                    nullptr, {}),
              1);
    EXPECT_EQ(count(errors(), 9340), 2u);
}

// A value longer than the dictionary holds goes in cut to its length, with a warning naming the
// entry and the hook; a value that fits goes in whole.
TEST_F(HookObjectTest, LongValuesAreCutWithAWarning) {
    define(
        "end",
        "INSERT INTO DBA.calls SELECT name, CAST(length(value) AS VARCHAR(10)) FROM #hook_dict WHERE name = "
        "'upload status';");
    HookObject hooks(info_.get(), &verbosity_);
    ASSERT_EQ(hooks.InitHooks(), 1);
    struct Case {
        size_t length;
        const char* stored;
        size_t warnings;
    } cases[] = {{10240, "10240", 0}, {10241, "10240", 1}, {30000, "10240", 1}, {5, "5", 0}};
    for (const Case& c : cases) {
        synctest::g_texts.clear();
        const int32_t emptied = admin_.run("DELETE FROM DBA.calls");
        ASSERT_TRUE(emptied == 0 || emptied == 100) << emptied;
        ASSERT_EQ(admin_.run("COMMIT"), 0);
        hooks.arm(HOOK_BIT_END);
        uint32_t again = 0, download = 0;
        const std::string status(c.length, 's');
        EXPECT_EQ(hooks.CallEndHook(0, status.c_str(), false, 0, &again, &download), 1);
        EXPECT_EQ(testkit::esql_text(&admin_.ca, "SELECT detail FROM DBA.calls WHERE hook = 'upload status'"),
                  c.stored)
            << c.length;
        const std::vector<std::string> warned = warnings();
        EXPECT_EQ(count(warned, 15111), c.warnings) << c.length;
        if (c.warnings) {
            EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [](const std::string& w) {
                return w.find("upload status") != std::string::npos &&
                       w.find("sp_hook_dbvzsync_end") != std::string::npos;
            })) << c.length;
        }
    }
    EXPECT_TRUE(errors().empty()) << errors()[0];
}

TEST_F(HookObjectTest, SchemaUpgradeDropsItselfWhenItSaysSo) {
    struct Case {
        const char* drop;
        const char* body_tail;
        int result;
        bool dropped;
    } cases[] = {{"ALWAYS", "", 0, true},
                 {"ON SUCCESS", "", 0, true},
                 {"ON SUCCESS", "RAISERROR 17002 'no';", 1, false},
                 {"ALWAYS", "RAISERROR 17002 'no';", 1, true},
                 {"NEVER", "", 0, false}};
    for (const Case& c : cases) {
        admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_schema_upgrade");
        define("schema_upgrade", std::string("UPDATE #hook_dict SET value = '") + c.drop +
                                     "' WHERE name = 'drop hook'; " + c.body_tail);
        HookObject hooks(info_.get(), &verbosity_);
        ASSERT_EQ(hooks.InitHooks(), 1);
        EXPECT_EQ(hooks.CallSchemaUpgrade(), c.result) << c.drop << c.body_tail;
        HookObject again(info_.get(), &verbosity_);
        again.InitHooks();
        EXPECT_EQ(again.HookExists("sp_hook_dbvzsync_schema_upgrade") == 0, c.dropped)
            << c.drop << c.body_tail;
    }
}

// Error reports run the kind's hook, then the all-error hook, carrying the user state; only the
// worker's reports do.
TEST_F(HookObjectTest, ErrorsRunTheirHooksOnTheWorkerOnly) {
    define("sql_error",
           "INSERT INTO DBA.calls VALUES ('code', (SELECT value FROM #hook_dict WHERE name = 'SQL code')); "
           "UPDATE #hook_dict SET value = '7' WHERE name = 'error hook user state';");
    define(
        "all_error",
        "INSERT INTO DBA.calls VALUES ('state', (SELECT value FROM #hook_dict WHERE name = 'error hook user "
        "state')); UPDATE #hook_dict SET value = '8' WHERE name = 'error hook user state';");
    HookObject hooks(info_.get(), &verbosity_);
    ASSERT_EQ(hooks.InitHooks(), 1);
    SyncError* reporter = SyncError::GetSyncError();
    reporter->BindHooks(&hooks);
    EXPECT_EQ(info_->db()->Exec("SELECT * FROM DBA.nosuch"), 0);
    EXPECT_EQ(calls("sql_error"), 1);
    EXPECT_EQ(calls("all_error"), 1);
    EXPECT_EQ(testkit::esql_text(&admin_.ca, "SELECT detail FROM DBA.calls WHERE hook = 'code'"), "-141");
    EXPECT_EQ(testkit::esql_text(&admin_.ca, "SELECT detail FROM DBA.calls WHERE hook = 'state'"), "7");
    EXPECT_EQ(reporter->user_state(), 8);
    EXPECT_EQ(count(errors(), 8888), 1u);  // shown once; the hooks themselves raised nothing

    // A report from another thread of the run is shown, and no hook runs for it.
    std::thread other([this] {
        SyncOutput::BindToThread(out_);
        SyncError::GeneralErrorMsg(25718, 1431, "from a server thread");
        SyncOutput::BindToThread(nullptr);
    });
    other.join();
    EXPECT_EQ(count(errors(), 25718), 1u);
    EXPECT_EQ(calls("all_error"), 1);
    reporter->BindHooks(nullptr);
}

}  // namespace
