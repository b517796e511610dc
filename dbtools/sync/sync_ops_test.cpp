// The synchronization client's work on a database with a transaction log: table locks taken from
// other connections, commit recording against the log the server writes, foreign-key violations of
// a download resolved (and what the log then says), subscription state, restart state, the server
// mode's events and users, and the order of tables the database itself defines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/log/scan_entry.h"
#include "dbtools/log/scan_log.h"
#include "dbtools/sync/download/download_apply.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/table_sorter.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/log_recorder.h"
#include "testkit/msg_capture.h"
#include "testkit/quiet_apply_run.h"
#include "utils/os/paths.h"

namespace {

using testkit::esql_exec;
using testkit::esql_message;
using testkit::esql_text;

class SyncOpsTest : public synctest::ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        std::string error;
        const std::string utility = dir_.file("utility.db");
        ASSERT_TRUE(testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) << error;
        file_ = dir_.file("site.db");
        log_ = dir_.file("site.log");
        testkit::EsqlConnection s;
        ASSERT_EQ(s.connect("UID=DBA;PWD=sql;DBF=" + utility), 0) << esql_message(&s.ca);
        esql_exec(&s.ca, "CREATE DATABASE '" + file_ + "' LOG ON '" + log_ + "' DBA PASSWORD 'pw'");
        ASSERT_EQ(admin_.connect(connect_string()), 0) << esql_message(&admin_.ca);
    }
    void TearDown() override {
        info_.reset();
        ClientFixture::TearDown();
    }
    std::string connect_string() const { return "UID=DBA;PWD=pw;DBF=" + file_; }
    void run(const std::vector<std::string>& statements) {
        for (const std::string& sql : statements) esql_exec(&admin_.ca, sql);
        esql_exec(&admin_.ca, "COMMIT");
    }
    SyncInfo* connect_client() {
        info_ = std::make_unique<SyncInfo>(&verbosity_, SyncError::GetSyncError(), nullptr);
        EXPECT_EQ(info_->Initialize(connect_string().c_str()), 1);
        EXPECT_EQ(info_->db()->Connect(), 1) << (errors().empty() ? "" : errors()[0]);
        return info_.get();
    }
    // The scanner's calls for the whole log, offsets included.
    std::vector<std::string> scan() { return testkit::trace_whole_log(log_); }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    std::string file_, log_;
    testkit::EsqlConnection admin_;
    VerbosityInfo verbosity_ = 0;
    std::unique_ptr<SyncInfo> info_;
};

std::vector<std::string> g_server_messages;
void keep_server_message(_sqlca*, unsigned char, int32_t, unsigned short length, const char* text) {
    g_server_messages.emplace_back(text, length);
}

// The download's run with nothing but its hooks: they go to the client's hook object.
class HookedRun : public testkit::QuietApplyRun {
  public:
    explicit HookedRun(HookObject* hooks) : hooks_(hooks) {}
    bool CallHook(const DownloadHook& hook, std::initializer_list<HookArg> entries) override {
        return hooks_->GenericCallHook(hook.name, hook.bit, hook.disarm, hook.commit, hook.error_connection,
                                       nullptr, entries) != 0;
    }

  private:
    HookObject* hooks_;
};

// A table locked by another connection: without dropping, the refusal is the server's (and the
// client's own error unless quiet); with dropping, the holder's connection is ended and the lock is
// taken and held across commits. Names with quotes in every position reach the server whole.
TEST_F(SyncOpsTest, ATableLockedElsewhereIsTakenByEndingItsHolder) {
    run({"GRANT CONNECT TO \"o\"\"wn\" IDENTIFIED BY 'x'",
         "CREATE TABLE \"o\"\"wn\".\"t\"\"ab\" (id INTEGER PRIMARY KEY)"});
    SyncDB* db = connect_client()->db();
    struct Case {
        unsigned drop, quiet;
        int result;
        std::vector<std::string> errors;  // their numbers
    } cases[] = {
        {0, 1, 0, {"#8888"}},
        {0, 0, 0, {"#8888", "#14643"}},
        {1, 0, 1, {}},
    };
    for (const Case& c : cases) {
        synctest::g_texts.clear();
        testkit::EsqlConnection holder;
        ASSERT_EQ(holder.connect(connect_string()), 0);
        ASSERT_EQ(holder.run("LOCK TABLE \"o\"\"wn\".\"t\"\"ab\" WITH HOLD IN EXCLUSIVE MODE"), 0)
            << esql_message(&holder.ca);
        holder.run("COMMIT");
        EXPECT_EQ(db->LockTable("t\"ab", "o\"wn", 2, c.drop, c.quiet), c.result) << c.drop << c.quiet;
        std::vector<std::string> numbers;
        for (const std::string& e : errors()) numbers.push_back(e.substr(0, e.find('|')));
        EXPECT_EQ(numbers, c.errors) << c.drop << c.quiet;
        // The client's blocking is back on whatever happened.
        EXPECT_EQ(esql_text(db->ca(), "SELECT upper(connection_property('Blocking'))"), "ON");
        if (c.result) {
            // The holder is gone; the lock is the client's and outlives its commit.
            EXPECT_NE(holder.run("SELECT 1"), 0);
            db->Commit();
            testkit::EsqlConnection third;
            ASSERT_EQ(third.connect(connect_string()), 0);
            third.run("SET TEMPORARY OPTION Blocking = 'Off'");
            EXPECT_NE(third.run("LOCK TABLE \"o\"\"wn\".\"t\"\"ab\" IN SHARE MODE"), 0);
        } else {
            EXPECT_EQ(holder.run("SELECT 1"), 0) << "the holder is left alone without drop";
        }
    }
}

// Commit recording starts at an offset the server's own log holds: rows before it end at or before
// it, rows after beyond it. Asked twice, the server is asked once.
TEST_F(SyncOpsTest, CommitRecordingGivesAnOffsetOfTheLog) {
    run({"CREATE TABLE DBA.t (id INTEGER PRIMARY KEY)", "INSERT INTO DBA.t VALUES (1)"});
    SyncDB* db = connect_client()->db();
    uint64_t offset = 0;
    {
        testkit::EsqlRecorder rec;
        ASSERT_EQ(db->BeginRecordingCommits(&offset), 1);
        EXPECT_EQ(db->BeginRecordingCommits(&offset), 1);
        size_t calls = 0;
        for (const auto& e : rec.entries())
            if (e.text.find("ty_start_recording_commits") != std::string::npos) ++calls;
        EXPECT_EQ(calls, 1u);
    }
    EXPECT_EQ(std::to_string(offset), esql_text(db->ca(), "SELECT db_property('CurrentRedoPos')"));
    EXPECT_EQ(db->StopRecordingCommits(), 1);
    run({"INSERT INTO DBA.t VALUES (2)"});
    int rows = 0;
    for (const std::string& line : scan()) {
        if (line.rfind("Insert ", 0) != 0) continue;
        const uint64_t end = std::stoull(line.substr(line.rfind('@') + 1));
        if (line.find("id=1") != std::string::npos)
            EXPECT_LE(end, offset) << line;
        else
            EXPECT_GT(end, offset) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 2);
    EXPECT_TRUE(errors().empty()) << errors()[0];
}

// Rows written as a download writes them (filtering bit on) that break a two-column foreign key:
// the pass finds the violation, deletes exactly the children without a parent (a child with a NULL key column
// stays), and the progress is committed. The log carries the filtering bit with the downloaded rows and the
// deletes, so none is uploaded.
TEST_F(SyncOpsTest, AViolationOfADownloadIsResolvedAndTheLogFiltersIt) {
    run(
        {"CREATE TABLE DBA.\"pa\"\"rent\" (\"a\"\"1\" INTEGER NOT NULL, b INTEGER NOT NULL, PRIMARY KEY "
         "(\"a\"\"1\", "
         "b))",
         "CREATE TABLE DBA.child (id INTEGER PRIMARY KEY, x INTEGER, \"y\"\"z\" INTEGER,"
         " CONSTRAINT \"ro\"\"le\" FOREIGN KEY (x, \"y\"\"z\") REFERENCES DBA.\"pa\"\"rent\" (\"a\"\"1\", "
         "b))",
         "CREATE PUBLICATION DBA.pub (TABLE DBA.\"pa\"\"rent\", TABLE DBA.child)",
         "CREATE SYNCHRONIZATION USER rem", "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub FOR rem",
         "CREATE TABLE DBA.calls (hook VARCHAR(128), detail VARCHAR(400))",
         "GRANT ROLE \"MANAGE REPLICATION\" TO DBA"});
    // The hook on the client's own connection reads its dictionary, which the call makes while the
    // violation waits for the commit.
    run(
        {"CREATE PROCEDURE DBA.sp_hook_dbvzsync_download_ri_violation() BEGIN INSERT INTO DBA.calls VALUES "
         "('download_ri_violation', (SELECT value FROM #hook_dict WHERE name = 'Foreign key table') || '|' "
         "|| "
         "(SELECT value FROM #hook_dict WHERE name = 'Primary key table') || '|' || (SELECT value FROM "
         "#hook_dict WHERE name = 'Role name')) END"});
    // The logging hook runs on the error connection while the download's rows wait uncommitted: it
    // reads its own dictionary and the committed parent rows, and tells the client.
    run(
        {"CREATE PROCEDURE DBA.sp_hook_dbvzsync_download_log_ri_violation() BEGIN MESSAGE "
         "connection_property('Name') || '|' || (SELECT value FROM #hook_dict WHERE name = 'Role name') || "
         "'|' "
         "|| (SELECT count(*) FROM DBA.\"pa\"\"rent\") TO CLIENT END",
         // A hook of the download's own writes rows of the database's: they are uploaded.
         "CREATE PROCEDURE DBA.sp_hook_dbvzsync_download_begin() BEGIN INSERT INTO DBA.calls VALUES "
         "('download_begin', '') END"});
    verbosity_ = VERB_HOOKS;
    SyncInfo* info = connect_client();
    ASSERT_EQ(info->LoadSyncInfo(), 1) << (errors().empty() ? "" : errors()[0]);
    ASSERT_EQ(info->subscription_count(), 1u);
    SyssyncRow* sub = info->subscription_at(0);
    const std::vector<Article*> tables(sub->articles, sub->articles + sub->article_count);
    HookObject hooks(info, &verbosity_);
    ASSERT_EQ(hooks.InitHooks(), 1);
    hooks.arm(0x10000);
    ASSERT_EQ(hooks.HookExists("sp_hook_dbvzsync_download_ri_violation"), 1);
    SyncDB* db = info->db();
    ASSERT_EQ(db->SetTempWaitForCommitOption(), 1);
    ASSERT_EQ(db->PushSetFiltering(1), 1);
    ASSERT_EQ(hooks.GenericCallHook("sp_hook_dbvzsync_download_begin", 0x10, 0x20, false, false, nullptr, {}),
              1);
    ASSERT_EQ(db->Exec("INSERT INTO DBA.\"pa\"\"rent\" VALUES (1, 1)"), 1);
    ASSERT_EQ(db->Exec("INSERT INTO DBA.child VALUES (1, 1, 1), (2, 2, 2), (3, NULL, 5), (4, 9, 9)"), 1)
        << errors()[0];
    HookedRun hooked(&hooks);
    SyncDBIntegrity integrity(db);
    DownloadApply apply(info, &verbosity_, &hooked, &integrity, DownloadApplyOptions{});
    g_server_messages.clear();
    db_register_a_callback(db->ca(), DB_CALLBACK_MESSAGE,
                           reinterpret_cast<a_db_callback>(keep_server_message));
    EXPECT_TRUE(apply.ResolveIntegrity(tables));
    db_register_a_callback(db->ca(), DB_CALLBACK_MESSAGE, nullptr);
    EXPECT_EQ(info->UpdateProgress(sub, 4242), 1);  // commits
    ASSERT_EQ(db->PopFiltering(), 1);
    EXPECT_TRUE(errors().empty()) << errors()[0];

    int32_t code = 0;
    EXPECT_EQ(testkit::esql_rows(&admin_.ca, "SELECT id FROM DBA.child ORDER BY id", &code),
              (std::vector<std::string>{"1", "3"}));
    // The role as the catalogue holds it.
    const std::string catalogue_role =
        esql_text(&admin_.ca,
                  "SELECT index_name FROM SYS.SYSIDX i JOIN SYS.SYSTAB t ON t.table_id = i.table_id"
                  " WHERE t.table_name = 'child' AND i.index_category = 2");
    EXPECT_EQ(
        testkit::esql_rows(&admin_.ca, "SELECT hook || '=' || detail FROM DBA.calls ORDER BY hook", &code),
        (std::vector<std::string>{"download_begin=",
                                  "download_ri_violation=child|pa\"rent|" + catalogue_role}));
    EXPECT_EQ(g_server_messages, std::vector<std::string>{"DBVZsync_error|" + catalogue_role + "|0"});
    size_t shown = 0;
    for (const std::string& m : messages()) shown += m == "#25733|#hook_dict|Foreign key table|child";
    EXPECT_EQ(shown, 2u);  // the logging hook's and the other's
    EXPECT_EQ(
        esql_text(&admin_.ca,
                  "SELECT progress FROM SYS.SYSSYNC WHERE site_name = 'rem' AND publication_id IS NOT NULL"),
        "4242");
    EXPECT_EQ(sub->progress, 4242u);
    unsigned conflict = 9;
    char table[129], role[129];
    EXPECT_EQ(db->AnyRIConflicts(&conflict, table, sizeof table, role, sizeof role), 1);
    EXPECT_EQ(conflict, 0u);

    // In the log: every row of the download, the deletes included, follows a status word of its
    // connection with the filtering bit.
    std::map<std::string, uint32_t> status;
    std::string conn;
    int child_deletes = 0, filtered_rows = 0, hook_rows = 0;
    for (const std::string& line : scan()) {
        if (line.rfind("SetConnection ", 0) == 0) conn = line.substr(14, line.find(' ', 14) - 14);
        if (line.rfind("GenericOp 0 ", 0) == 0)
            status[conn] = uint32_t(std::stoul(line.substr(line.rfind(' ') + 1)));
        const bool row = line.rfind("Insert ", 0) == 0 || line.rfind("Delete ", 0) == 0;
        if (row && line.find("download_begin") != std::string::npos) {
            EXPECT_EQ(status[conn] & 0x1000000u, 0u) << line;
            ++hook_rows;
        }
        if (row && line.find("download_ri_violation") != std::string::npos) {
            EXPECT_NE(status[conn] & 0x1000000u, 0u) << line;
            ++hook_rows;
        }
        // The rows of the two synchronized tables, known by their columns.
        if (!row || (line.find("a\"1=") == std::string::npos && line.find("y\"z=") == std::string::npos))
            continue;
        EXPECT_NE(status[conn] & 0x1000000u, 0u) << line;
        ++filtered_rows;
        if (line.rfind("Delete ", 0) == 0) ++child_deletes;
    }
    EXPECT_EQ(child_deletes, 2);
    EXPECT_EQ(filtered_rows, 5 + 2);
    EXPECT_EQ(hook_rows, 2);
}

// The delete that resolves a violation names the catalogue's tables and columns, each quoted: a
// name that holds quotes or SQL cannot change the statement. No violation is success; a role the
// table does not have is refused.
TEST_F(SyncOpsTest, TheResolvingDeleteIsBuiltFromQuotedNames) {
    run({"CREATE TABLE DBA.\"p\"\" where 1=1 --\" (k INTEGER PRIMARY KEY)",
         "CREATE TABLE DBA.\"c\"\"\" (id INTEGER PRIMARY KEY, \"k\"\")\" INTEGER,"
         " CONSTRAINT fk FOREIGN KEY (\"k\"\")\") REFERENCES DBA.\"p\"\" where 1=1 --\" (k))",
         "INSERT INTO DBA.\"p\"\" where 1=1 --\" VALUES (1)", "INSERT INTO DBA.\"c\"\"\" VALUES (1, 1)"});
    verbosity_ = VERB_DOWNLOAD;
    SyncDB* db = connect_client()->db();
    const uint32_t parent = std::stoul(
        esql_text(db->ca(), "SELECT table_id FROM SYS.SYSTAB WHERE table_name = 'p\" where 1=1 --'"));
    const uint32_t child =
        std::stoul(esql_text(db->ca(), "SELECT table_id FROM SYS.SYSTAB WHERE table_name = 'c\"'"));
    // The role as the catalogue holds it.
    const std::string role = esql_text(
        db->ca(),
        ("SELECT index_name FROM SYS.SYSIDX WHERE index_category = 2 AND table_id = " + std::to_string(child))
            .c_str());
    ASSERT_EQ(db->SetTempWaitForCommitOption(), 1);
    ASSERT_EQ(db->Exec("INSERT INTO DBA.\"c\"\"\" VALUES (2, 7)"), 1) << errors()[0];
    EXPECT_EQ(db->ResolveRIViolationById(parent, child, role.c_str()), 1) << errors()[0];
    EXPECT_EQ(db->ResolveRIViolationById(parent, child, role.c_str()), 1);  // nothing left: still success
    ASSERT_EQ(db->Commit(), 1);
    EXPECT_EQ(esql_text(&admin_.ca, "SELECT list(id) FROM DBA.\"c\"\"\""), "1");
    ASSERT_EQ(count(messages(), 25734), 2u);
    EXPECT_NE(messages()[0].find("from \"DBA\".\"p\"\" where 1=1 --\" pt"), std::string::npos)
        << messages()[0];
    EXPECT_TRUE(errors().empty()) << errors()[0];
    EXPECT_EQ(db->ResolveRIViolationById(parent, child, "no such role"), 0);
    EXPECT_EQ(count(errors(), 25737), 1u);
}

// The restartable download's file is a plain name of the client's own temporary files: a name stored
// as a path (or any other file's name) is refused with its own error and never becomes a path.
TEST_F(SyncOpsTest, ARestartNameThatIsAPathIsRefused) {
    run({"CREATE TABLE DBA.t (id INTEGER PRIMARY KEY)", "CREATE PUBLICATION DBA.pub (TABLE DBA.t)",
         "CREATE SYNCHRONIZATION USER rem", "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub FOR rem"});
    char temp[4096];
    UTGetTempDirOrDefault(temp, sizeof temp);
    size_t room = 0;
    AppendPathSeparator(nullptr, temp, sizeof temp, &room);
    struct Case {
        const char* stored;
        bool taken;
    } cases[] = {{"df=VZSY0123abcd", true}, {"di=1;df=vzsyDL", true},   {"df=/etc/passwd", false},
                 {"df=../VZSYx", false},    {"df=VZSY/../../x", false}, {"df=VZSY\\..\\x", false},
                 {"df=dl123", false},       {"df=VZSY", false}};
    for (const Case& c : cases) {
        synctest::g_texts.clear();
        info_.reset();  // the client's connection ends before the state changes
        esql_exec(&admin_.ca,
                  std::string("CALL ty_sync_sub(NULL, 'rem', 'SET EXTENDED_STATE', '") + c.stored + "')");
        esql_exec(&admin_.ca, "COMMIT");
        SyncInfo* info = connect_client();
        ASSERT_EQ(info->LoadSyncInfo(), 1);
        char path[4096] = "unchanged";
        const int got = info->GetRestartableDnldState("rem", path, sizeof path);
        EXPECT_EQ(got, c.taken ? 1 : 0) << c.stored;
        if (c.taken) {
            const std::string stored = c.stored;
            const std::string name = stored.substr(stored.find("df=") + 3);
            EXPECT_EQ(std::string(path), temp + name) << c.stored;
            EXPECT_TRUE(errors().empty());
        } else {
            EXPECT_EQ(count(errors(), 25736), 1u) << c.stored;
        }
    }
    info_.reset();
    // Setting it keeps the file name alone, drops "di", and a clear takes it away in both places.
    SyncInfo* info = connect_client();
    ASSERT_EQ(info->LoadSyncInfo(), 1);
    info->SetRestartableDnldState("rem", "/tmp/x/VZSYdl123");
    EXPECT_EQ(std::string(info->getUser("rem")->extended_state), "df=VZSYdl123");
    EXPECT_EQ(esql_text(&admin_.ca,
                        "SELECT extended_state FROM SYS.SYSSYNC WHERE site_name = 'rem' AND "
                        "publication_id IS NULL"),
              "df=VZSYdl123");
    EXPECT_EQ(info->ClearRestartableDnldState("rem"), 1);
    EXPECT_EQ(std::string(info->getUser("rem")->extended_state), "");
}

}  // namespace

namespace {

// The server mode's events go to the tables the database owner made; an event that cannot be written
// is no SQL error (the run says so at its end) and its parameters are then skipped.
TEST_F(SyncOpsTest, EventsAreWrittenToTheResultTables) {
    SyncDB* db = connect_client()->db();
    uint64_t row = 0;
    EXPECT_EQ(db->AddSyncEvent("SYNC_START", 7, &row), 0);  // no tables yet
    EXPECT_EQ(row, SyncDB::kNoOffset);
    EXPECT_EQ(db->AddSyncEventParm(row, 1, "ignored"), 1);
    EXPECT_TRUE(errors().empty()) << errors()[0];
    db->Rollback();
    run(
        {"CREATE TABLE dbo.synchronize_results (conn_id UNSIGNED INTEGER, result_type VARCHAR(40),"
         " row_id BIGINT NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY)",
         "CREATE TABLE dbo.synchronize_parameters (row_id BIGINT, parm_id UNSIGNED INTEGER, parm_message "
         "VARCHAR(200))"});
    uint64_t first = 0, second = 0;
    EXPECT_EQ(db->AddSyncEvent("SYNC_START", 7, &first), 1);
    EXPECT_EQ(db->AddSyncEventParm(first, 1, "it's \"quoted\""), 1);
    EXPECT_EQ(db->AddSyncEvent("SYNC_END", 7, &second), 1);
    EXPECT_EQ(second, first + 1);
    ASSERT_EQ(db->Commit(), 1);
    int32_t code = 0;
    EXPECT_EQ(testkit::esql_rows(&admin_.ca,
                                 "SELECT r.conn_id, r.result_type, p.parm_id, p.parm_message FROM "
                                 "dbo.synchronize_results r LEFT OUTER JOIN dbo.synchronize_parameters p ON "
                                 "p.row_id = r.row_id ORDER BY r.row_id",
                                 &code),
              (std::vector<std::string>{"7|SYNC_START|1|it's \"quoted\"", "7|SYNC_END|-|-"}));
    EXPECT_TRUE(errors().empty()) << errors()[0];
}

// A user controls the client in server mode when it is the client's own user, or holds the role the
// client's user names, or the DBA role; a wrong password or another user fails, without a report.
TEST_F(SyncOpsTest, ServerModeUsersNeedTheClientsRole) {
    run({"GRANT CONNECT TO plain IDENTIFIED BY 'pw1'", "GRANT CONNECT TO helper IDENTIFIED BY 'pw2'",
         "GRANT ROLE DBA TO helper"});
    SyncDB* db = connect_client()->db();
    struct Case {
        const char* user;
        const char* password;
        int result;
    } cases[] = {{"DBA", "pw", 1},     {"DBA", "wrong", 0},  {"plain", "pw1", 0},
                 {"helper", "pw2", 1}, {"helper", "pw1", 0}, {"nobody", "x", 0}};
    for (const Case& c : cases) EXPECT_EQ(db->AuthenticateUser(c.user, c.password), c.result) << c.user;
    EXPECT_TRUE(errors().empty()) << errors()[0];
    EXPECT_TRUE(db->connected());  // the main connection is untouched

    // The server mode's reader threads check users at once, beside the worker's own statements.
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                const Case& c = cases[size_t(t * 2 + i) % (sizeof cases / sizeof cases[0])];
                if (db->AuthenticateUser(c.user, c.password) != c.result) ++wrong;
            }
        });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(db->Exec("SELECT count(*) FROM SYS.SYSTAB"), 1);
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(errors().empty()) << errors()[0];
}

}  // namespace

namespace {

std::string hex(const unsigned char digest[16]) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// The digests by which a changed definition is noticed: fixed for the fixture's schema (the bytes
// they cover are those of the stored definitions, so a change of layout shows here), equal over two
// loads, and changed by a new column or a new subscription.
TEST_F(SyncOpsTest, DigestsOfTheDefinitions) {
    run(
        {"CREATE TABLE DBA.prices (id INTEGER NOT NULL PRIMARY KEY, amount NUMERIC(12,3), name VARCHAR(40),"
         " code CHAR(5) NOT NULL, pic BINARY(20))",
         "CREATE TABLE DBA.notes (id BIGINT NOT NULL PRIMARY KEY, body VARCHAR(2000), at TIMESTAMP)",
         "CREATE PUBLICATION DBA.pub (TABLE DBA.prices, TABLE DBA.notes)", "CREATE SYNCHRONIZATION USER rem",
         "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub FOR rem"});
    unsigned char d[16];
    auto digests = [&] {
        info_.reset();
        SyncInfo* info = connect_client();
        EXPECT_EQ(info->LoadSyncInfo(), 1) << (errors().empty() ? "" : errors()[0]);
        info->getTableDefHash(d);
        std::string both = hex(d) + "|";
        info->GetSchemaHash(d);
        both += hex(d);
        return both;
    };
    const std::string first = digests();
    EXPECT_EQ(first, "9d75e961cd514b5dc2bc01b7c943f731|8652823b239562357186ae9155ad3024");
    EXPECT_EQ(digests(), first);
    info_.reset();
    run({"ALTER TABLE DBA.notes ADD extra INTEGER"});
    const std::string altered = digests();
    EXPECT_NE(altered.substr(0, 32), first.substr(0, 32));
    EXPECT_EQ(altered.substr(33), first.substr(33));
    info_.reset();
    run({"CREATE SYNCHRONIZATION USER rem2", "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub FOR rem2"});
    const std::string more = digests();
    EXPECT_EQ(more.substr(0, 32), altered.substr(0, 32));
    EXPECT_NE(more.substr(33), altered.substr(33));
}

// A scripted upload reads its procedure's rows through one descriptor typed from the article: every
// result set of the same shape in turn, then the end; a long value's first piece comes with the row
// and the rest piece by piece. A shape that is not the article's, or no result set at all, is told
// with both counts or the procedure's name.
TEST_F(SyncOpsTest, ScriptedUploadRowsComeFromEveryResultSetOfTheirShape) {
    const std::string long_text(250, 'x');
    run({"CREATE TABLE DBA.src (id INTEGER PRIMARY KEY, note LONG VARCHAR)",
         "INSERT INTO DBA.src VALUES (1, 'one'), (2, NULL), (3, '" + long_text + "')",
         "CREATE PROCEDURE DBA.\"two\"\"sets\"() BEGIN SELECT id, note FROM DBA.src WHERE id < 3 ORDER BY "
         "id; "
         "SELECT id, note FROM DBA.src WHERE id = 3; END",
         "CREATE PROCEDURE DBA.images() BEGIN SELECT id, note, id + 10, 'new' FROM DBA.src WHERE id = 1; END",
         "CREATE PROCEDURE DBA.narrow() BEGIN SELECT id FROM DBA.src; END",
         "CREATE PROCEDURE DBA.reshaped() BEGIN SELECT id, note FROM DBA.src WHERE id = 1; SELECT id FROM "
         "DBA.src; END",
         "CREATE PROCEDURE DBA.silent() BEGIN UPDATE DBA.src SET id = id WHERE 1 = 0; END"});
    Column columns[2];
    columns[0].name = "id";
    columns[0].domain = 2;
    columns[0].flags = Column::PRIMARY_KEY;
    columns[1].name = "note";
    columns[1].domain = 9;
    columns[1].width = 32767;
    columns[1].flags = Column::NULLABLE;
    Article article;
    article.columns = columns;
    article.column_count = 2;
    SyncDB* db = connect_client()->db();

    // Each row as "id|note" with the long value read whole; "!" after a failure.
    auto read_all = [&](const char* procedure, bool both) {
        std::vector<std::string> rows;
        if (!db->OpenScriptResultSet("DBA", procedure, &article, both))
            return std::vector<std::string>{"!open"};
        for (;;) {
            unsigned end = 0;
            sqlda* row = db->NextScriptRow(&end);
            if (!row) {
                rows.push_back("!");
                break;
            }
            if (end) break;
            std::string line = std::to_string(*static_cast<int32_t*>(row->sqlvar[0].sqldata));
            for (int i = 1; i < row->sqld; ++i) {
                const a_sqlvar& v = row->sqlvar[i];
                line += "|";
                if (*v.sqlind < 0) {
                    line += "NULL";
                } else if (ESQL_TYPE_BASE(v.sqltype) == ESQL_TYPE_INT) {
                    line += std::to_string(*static_cast<int32_t*>(v.sqldata));
                } else {
                    const auto* head = static_cast<const a_long_value_header*>(v.sqldata);
                    std::string value(reinterpret_cast<const char*>(head + 1), head->stored_len);
                    while (value.size() < head->untrunc_len) {
                        std::vector<char> piece(64);
                        int16_t ind = 0;
                        if (!db->GetScriptBlobData(uint32_t(i), uint32_t(value.size()), v.sqltype,
                                                   piece.data(), uint32_t(piece.size()), &ind))
                            return rows;
                        const auto* got = reinterpret_cast<const a_long_value_header*>(piece.data());
                        if (got->stored_len == 0) break;
                        value.append(piece.data() + sizeof *got, got->stored_len);
                    }
                    line += value;
                }
            }
            rows.push_back(line);
        }
        EXPECT_EQ(db->CloseScriptResultSet(), 1);
        return rows;
    };
    struct Case {
        const char* procedure;
        bool both_images;
        std::vector<std::string> rows;
        unsigned error;
        const char* error_text;
    } cases[] = {
        {"two\"sets", false, {"1|one", "2|NULL", "3|" + long_text}, 0, ""},
        {"images", true, {"1|one|11|new"}, 0, ""},
        {"narrow", false, {"!open"}, 14774, "#14774|DBA|narrow|1|2"},
        {"images", false, {"!open"}, 14774, "#14774|DBA|images|4|2"},
        {"reshaped", false, {"1|one", "!"}, 14774, "#14774|DBA|reshaped|1|2"},
        {"silent", false, {"!open"}, 14841, "#14841|DBA|silent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.procedure);
        synctest::g_texts.clear();
        EXPECT_EQ(read_all(c.procedure, c.both_images), c.rows);
        if (!c.error) {
            EXPECT_TRUE(errors().empty()) << errors()[0];
            continue;
        }
        const std::vector<std::string> said = errors();
        EXPECT_NE(std::find(said.begin(), said.end(), std::string(c.error_text)), said.end())
            << testing::PrintToString(said);
        db->CloseScriptResultSet();
    }
}

}  // namespace
