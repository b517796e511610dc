#include "dbtools/sync/hook_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/sync/download_file_info.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_db_test_util.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_options.h"
#include "dbtools/sync/sync_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "utils/config/connect_string.h"
#include "utils/text/ut_str.h"
#include "utils/time/timestamp.h"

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

// The client's hook list shows what it read from the database in the operating system's set, through
// the run's string translator.
TEST_F(HookObjectTest, TheHookListShowsDatabaseTextsThroughTheRunsTranslator) {
    define("not_a_hook", "");
    struct Marked : SyncStringTranslator {
        unsigned int NeedsTranslation() const override { return 1; }
        char* DBToOSCharsetAlloc(const char* text, unsigned int) override {
            const std::string made = "os:" + std::string(text);
            return ut_strdup(made.c_str());
        }
    } marked;
    SyncStringTranslator::SetTranslator(&marked);
    HookObject hooks(info_.get(), &verbosity_);
    hooks.InitHooks();
    SyncStringTranslator::SetTranslator(nullptr);
    EXPECT_EQ(messages(), std::vector<std::string>{"#25718|#9181|os:sp_hook_dbvzsync_not_a_hook"});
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

// A download file is applied and its generation numbers checked unless its hook says otherwise; the
// hook sees the file's times, user data and generation numbers. Without the hook, or when it fails,
// both answers are yes.
TEST_F(HookObjectTest, ADownloadFileIsValidatedByItsHook) {
    DnldFileInfo file;
    datetime at{};
    at.year = 2026;
    at.month = 11;  // December
    at.day = 16;
    at.hour = 9;
    at.minute = 15;
    at.second = 30;
    at.fraction = 250000;
    timetotimestamp(&at, &file.last_download_time);
    at.hour = 10;
    timetotimestamp(&at, &file.next_last_download_time);
    at.hour = 11;
    timetotimestamp(&at, &file.creation_time);
    file.user_data = "batch 7";
    file.sets_generation_numbers = 1;
    file.generation_numbers = {3, -4};
    const std::string seen =
        "INSERT INTO DBA.calls SELECT 'seen', name || '=' || value FROM #hook_dict WHERE name LIKE 'file%' "
        "OR "
        "name IN ('user data', 'setting generation number');";
    struct Case {
        const char* body;  // null: no hook
        uint32_t apply, check;
        int result;
    } cases[] = {
        {nullptr, 1, 1, 1},
        {"UPDATE #hook_dict SET value = 'false' WHERE name = 'apply file';", 0, 1, 1},
        {"UPDATE #hook_dict SET value = 'NO' WHERE name = 'check generation number';", 1, 0, 1},
        {"RAISERROR 17003 'refused';", 1, 1, 0},
    };
    for (const Case& c : cases) {
        admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_validate_download_file");
        admin_.run("DELETE FROM DBA.calls");
        admin_.run("COMMIT");
        if (c.body) define("validate_download_file", seen + c.body);
        HookObject hooks(info_.get(), &verbosity_);
        ASSERT_EQ(hooks.InitHooks(), 1);
        uint32_t apply = 9, check = 9;
        EXPECT_EQ(hooks.CallValidateDnLdHook(&file, &apply, &check), c.result) << (c.body ? c.body : "none");
        EXPECT_EQ(apply, c.apply) << (c.body ? c.body : "none");
        EXPECT_EQ(check, c.check) << (c.body ? c.body : "none");
    }
    // What the hook saw. The times follow the format's letters: the mixed-case fraction drops its
    // trailing zeros.
    admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_validate_download_file");
    admin_.run("DELETE FROM DBA.calls");
    admin_.run("COMMIT");
    define("validate_download_file", seen);
    HookObject hooks(info_.get(), &verbosity_);
    ASSERT_EQ(hooks.InitHooks(), 1);
    uint32_t apply = 0, check = 0;
    ASSERT_EQ(hooks.CallValidateDnLdHook(&file, &apply, &check), 1);
    int32_t code = 0;
    EXPECT_EQ(testkit::esql_rows(&admin_.ca,
                                 "SELECT detail FROM DBA.calls WHERE hook = 'seen' ORDER BY detail", &code),
              (std::vector<std::string>{"file creation time=2026-12-16 11:15:30.25",
                                        "file generation number_0=3", "file generation number_1=-4",
                                        "file last download time=2026-12-16 09:15:30.25",
                                        "file next last download time=2026-12-16 10:15:30.25",
                                        "setting generation number=TRUE", "user data=batch 7"}));
}

// A scripted upload's end progress: the current time's without the hook; with it, the hook's
// timestamp as the database converts it, or its number when it says so. A number that is not one or
// is too large fails the call. The hook sees each publication's start progress in both forms.
TEST_F(HookObjectTest, TheUploadEndProgressIsTheHooksOrTheCurrentTime) {
    SyncDB* db = info_->db();
    uint64_t converted = 0;
    ASSERT_EQ(db->ConvertTimestampToProgress("2026-01-02 03:04:05.000000", &converted), 1);
    const std::string as_number =
        "UPDATE #hook_dict SET value = 'TRUE' WHERE name = 'end progress is bigint'; ";
    struct Case {
        const char* value;  // the hook's "end progress"; null: no hook
        bool as_number;
        int result;
        uint64_t progress;  // 0: the current time's
        unsigned error;
    } cases[] = {
        {nullptr, false, 1, 0, 0},
        {"2026-01-02 03:04:05.000000", false, 1, converted, 0},
        {" 12345 ", true, 1, 12345, 0},
        {"255611203259999", true, 1, 255611203259999ull, 0},
        {"255611203260000", true, 0, 0, 17017},
        {"12x", true, 0, 0, 14786},
        {"-1", true, 0, 0, 14786},
        {"", true, 0, 0, 14786},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "no hook");
        admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_set_upload_end_progress");
        admin_.run("COMMIT");
        if (c.value)
            define("set_upload_end_progress",
                   std::string(c.as_number
                                   ? "UPDATE #hook_dict SET value = 'TRUE' WHERE name = 'end progress is "
                                     "bigint'; "
                                   : "") +
                       "UPDATE #hook_dict SET value = '" + c.value + "' WHERE name = 'end progress';");
        synctest::g_texts.clear();
        HookObject hooks(info_.get(), &verbosity_);
        ASSERT_EQ(hooks.InitHooks(), 1);
        uint64_t before = 0, after = 0, progress = 7;
        ASSERT_EQ(db->GetCurTimeProgress(&before), 1);
        EXPECT_EQ(hooks.CallUploadEndProgressHook(&progress, false), c.result);
        ASSERT_EQ(db->GetCurTimeProgress(&after), 1);
        if (c.result && c.progress) {
            EXPECT_EQ(progress, c.progress);
        }
        if (c.result && !c.progress) {
            EXPECT_GE(progress, before);
            EXPECT_LE(progress, after);
        }
        if (c.error) {
            EXPECT_EQ(count(errors(), c.error), 1u);
        }
    }

    // The start progress of each publication that has one, as a number and as a timestamp.
    admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_set_upload_end_progress");
    define(
        "set_upload_end_progress",
        "INSERT INTO DBA.calls SELECT name, value FROM #hook_dict WHERE name LIKE 'start progress%' OR name "
        "= 'generating download exclusion list';");
    uint64_t start = 0;
    ASSERT_EQ(db->ConvertTimestampToProgress("2025-06-30 12:00:00.000000", &start), 1);
    HookObject hooks(info_.get(), &verbosity_);
    std::vector<HookPublication> subs(2);
    subs[0].publication = "p1";
    subs[0].publication_id = 11;
    subs[1].publication = "p2";
    subs[1].publication_id = 12;
    hooks.SetUploadInfo("rem1", subs, nullptr, nullptr);
    // The upload holds the second publication only.
    struct Starts : HookStartOffsets {
        uint64_t start = 0;
        uint64_t GetStartOffset(uint32_t publication) override { return publication == 12 ? start : ~0ull; }
    } starts;
    starts.start = start;
    hooks.SetStartOffsets(&starts);
    uint64_t progress = 0;
    ASSERT_EQ(hooks.CallUploadEndProgressHook(&progress, true), 1) << errors()[0];
    int32_t code = 0;
    EXPECT_EQ(testkit::esql_rows(&admin_.ca,
                                 "SELECT hook || '=' || left(detail, 19) FROM DBA.calls WHERE hook <> "
                                 "'sp_hook_dbvzsync_set_upload_end_progress' ORDER BY hook",
                                 &code),
              (std::vector<std::string>{"generating download exclusion list=TRUE",
                                        "start progress as bigint_1=" + std::to_string(start).substr(0, 19),
                                        "start progress as timestamp_1=2025-06-30 12:00:00"}));
}

// Every hook but schema_upgrade runs under the synchronization schema lock: while a change of the
// synchronization schema is under way the call fails before the procedure runs. A hook on the error
// connection warns when the run holds its tables exclusively.
TEST_F(HookObjectTest, HooksWaitForTheSynchronizationSchema) {
    define("end", "");
    define("schema_upgrade", "");
    HookObject hooks(info_.get(), &verbosity_);
    ASSERT_EQ(hooks.InitHooks(), 1);
    ASSERT_EQ(admin_.run("START SYNCHRONIZATION SCHEMA CHANGE"), 0) << testkit::esql_message(&admin_.ca);
    hooks.arm(HOOK_BIT_END);
    uint32_t again = 0, download = 0;
    EXPECT_EQ(hooks.CallEndHook(0, "", false, 0, &again, &download), 0);
    EXPECT_EQ(count(errors(), 19809), 1u);
    EXPECT_EQ(calls("end"), 0);
    EXPECT_EQ(hooks.CallSchemaUpgrade(), 0);
    EXPECT_EQ(calls("schema_upgrade"), 1);
    EXPECT_FALSE(info_->db()->schema_locked());
    ASSERT_EQ(admin_.run("STOP SYNCHRONIZATION SCHEMA CHANGE"), 0);
    hooks.arm(HOOK_BIT_END);
    EXPECT_EQ(hooks.CallEndHook(0, "", false, 0, &again, &download), 1);
    EXPECT_EQ(calls("end"), 1);
    // A lock the run holds already stays held after the call.
    ASSERT_EQ(info_->db()->LockSyncSchema(1), 1);
    hooks.arm(HOOK_BIT_END);
    EXPECT_EQ(hooks.CallEndHook(0, "", false, 0, &again, &download), 1);
    EXPECT_TRUE(info_->db()->schema_locked());
    EXPECT_EQ(info_->db()->LockSyncSchema(0), 1);
}

}  // namespace
