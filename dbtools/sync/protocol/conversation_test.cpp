// The driver's side of the conversation, inside a real run of the client (DBSynchronizeLog over a
// stand-in database with two remote users and three publications): every command builder's body
// decoded field for field by the test peer's own codec, and the peer's answers (as a server gives
// them, or twisted by a rule, or scripted byte for byte) turned into the client's reaction, its
// messages and its result code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/sync/dbsync_main.h"
#include "dbtools/sync/download/download_apply.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/protocol/command_writer.h"
#include "dbtools/sync/protocol/response_reader.h"
#include "dbtools/sync/sync_entry.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_schedule.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/table_sorter.h"
#include "kxversion.h"
#include "testkit/esql_client.h"
#include "testkit/files.h"
#include "testkit/stream_stack.h"
#include "testkit/sync_peer.h"
#include "testkit/watchdog.h"
#include "utils/codec/md5.h"
#include "utils/locale/catalogue/catalogue.h"

namespace sp = testkit::sync;

namespace {

constexpr uint32_t kTalkKey = 0x5A17C3E9;

std::vector<testkit::NumberedText> talk_texts() {
    std::vector<testkit::NumberedText> t = synctest::client_texts();
    for (testkit::NumberedText x :
         std::vector<testkit::NumberedText>{{8953, ""},
                                            {15043, "|%1!d!|%2!d!"},
                                            {15044, "|%1!d!|%2!d!|%3!d!"},
                                            {15045, "|%1!d!|%2!d!|%3!d!"},
                                            {15046, "|%1!d!|%2!d!|%3!d!"},
                                            {15047, "|%1!d!|%2!d!|%3!d!|%4!d!|%5!d!|%6!d!"},
                                            {17348, "|%1!d!|%2!d!"},
                                            {9370, ""},
                                            {8926, "|%1"},
                                            {17064, "|%1|%2|%3|%4|%5"},
                                            {11206, "|%1"},
                                            {8928, ""},
                                            {9910, "|%1"},
                                            {9077, "|%1"},
                                            {15042, "|%1"},
                                            {26718, "|%1"},
                                            {25739, "|%1!u!"},
                                            {15031, "|%1!d!|%2|%3"},
                                            {15032, "|%1!d!|%2!d!|%3"},
                                            {26724, ""},
                                            {15056, "|%1!d!"},
                                            {15036, "|%1"},
                                            {15060, "|%1!d!"},
                                            {15061, "|%1"},
                                            {26719, "|%1|%2"},
                                            {26720, "|%1!u!|%2!u!|%3!u!|%4!u!"},
                                            {15150, "|%1!u!"},
                                            {18396, ""},
                                            {10334, "|%1"},
                                            {25798, "|%1"},
                                            {8972, ""},
                                            {8971, ""},
                                            {9913, ""},
                                            {25181, "|%1"},
                                            {9698, ""},
                                            {8988, ""},
                                            {19901, "|%1|%2!d!"},
                                            {13354, "|%1"},
                                            {19897, "|%1"},
                                            {15041, ""},
                                            {11201, ""},
                                            {8987, ""},
                                            {25697, ""},
                                            {14508, ""},
                                            {8960, ""},
                                            {8961, ""},
                                            {10914, ""},
                                            {19913, "|%1"},
                                            {19914, "|%1"},
                                            {25694, ""}})
        t.push_back(x);
    return t;
}

// What one conversation left behind.
struct TalkOutcome {
    int sent = 0;  // commands sent and queued
    uint16_t result = 0xFFFF;
    std::string upload_status, failure_cause;
    uint32_t rescan = 0, startup_error = 0, timeout_accepted = 0, upload_committed = 0;
    uint16_t liveness = 0;
    std::string reconnect_id;
    std::vector<uint32_t> generations;
    std::string last_upload_time;  // of the first uploaded subscription, as stored
    std::vector<std::string> errors, warnings, messages;
};

// One command to send: its builder and the handler of its answer.
struct Queued {
    std::function<int(DbsyncMain&, ResponseQueueItem**)> build;
    ResponseHandler handler = nullptr;
    bool always = false;
};

Queued queued(int (DbsyncMain::*b)(ResponseQueueItem**), ResponseHandler h = nullptr, bool always = false) {
    return Queued{[b](DbsyncMain& m, ResponseQueueItem** e) { return (m.*b)(e); }, h, always};
}

Queued greet(int negotiating = 0) {
    return Queued{[negotiating](DbsyncMain& m, ResponseQueueItem** e) { return m.sendHello(e, negotiating); },
                  &DbsyncMain::handleHelloResponse, false};
}

// A normal synchronization's commands, as the server expects them.
std::vector<Queued> normal_sequence() {
    return {greet(),
            queued(&DbsyncMain::sendSetTimeOut, &DbsyncMain::handleSetTimeoutResponse),
            queued(&DbsyncMain::sendUserInfo),
            queued(&DbsyncMain::sendSubs),
            queued(&DbsyncMain::sendRowpackFormat),
            queued(&DbsyncMain::sendTables, &DbsyncMain::handleTablesResponse),
            queued(&DbsyncMain::sendStartTransaction),
            queued(&DbsyncMain::sendEndTransaction),
            queued(&DbsyncMain::sendStartActions, &DbsyncMain::handleStartActionsResponse),
            queued(&DbsyncMain::sendDoApplyUpload, &DbsyncMain::handleDoApplyUploadResponse, true),
            queued(&DbsyncMain::sendReconnectId, &DbsyncMain::handleReconnectIdResponse),
            queued(&DbsyncMain::sendEndActions, &DbsyncMain::handleEndActionsResponse, true)};
}

// The body the test runs inside the worker, and what it leaves for the test's thread.
std::function<void(DbsyncMain&, ScheduledUpload*)> g_body;
std::string g_failure;

int body_step(DbsyncMain& m, ScheduledUpload* item, DbsyncSyncCmd*) {
    if (g_body) g_body(m, item);
    return 0;
}

std::atomic<bool> g_stop{false};  // the caller asks the run to stop

unsigned short quick_queue(unsigned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_stop ? 0 : 1;
}

class SyncConversation : public synctest::ClientDatabaseFixture {
  protected:
    void SetUp() override {
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages(talk_texts()));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        synctest::g_texts.clear();
        ASSERT_NO_FATAL_FAILURE(make_database("talk.db"));
        ASSERT_EQ(admin_.connect(connect_string()), 0);
        for (
            const char* sql :
            {"CREATE TABLE DBA.parent (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(20), price "
             "NUMERIC(9,2))",
             "CREATE TABLE DBA.child (id INTEGER NOT NULL PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES "
             "DBA.parent (id), note LONG VARCHAR)",
             "CREATE TABLE DBA.other (k BIGINT NOT NULL PRIMARY KEY, b BINARY(8))",
             "CREATE PUBLICATION DBA.pub1 (TABLE DBA.parent, TABLE DBA.child)",
             "CREATE PUBLICATION DBA.pub2 (TABLE DBA.other)", "CREATE PUBLICATION DBA.pub3 (TABLE DBA.other)",
             "CREATE SYNCHRONIZATION USER rem1", "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem1",
             "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub2 FOR rem1",
             "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub3 FOR rem1",
             "SET OPTION PUBLIC.vz_remote_id = 'remote-7'", "COMMIT"})
            ASSERT_EQ(admin_.run(sql), 0) << sql << ": " << testkit::esql_message(&admin_.ca);
        DbsyncSteps steps;
        steps.synchronize = body_step;
        steps.lock_table = [](SyncDB*, const char*, const char*, int, uint32_t, uint32_t) { return 1; };
        previous_ = SetDefaultDbsyncSteps(steps);
        connect_ = connect_string();
        synctest::fill_run_record(&r_, connect_.data(), quick_queue);
        r_.logrtn = synctest::keep_message;
        publications_ = "pub1,pub2";
        def_.publication = publications_.data();
        r_.upload_defs = r_.upload_defs_last = &def_;
        password_ = "s3cret";
        r_.password = password_.data();
        VZSetPasswordKey(kTalkKey);
    }
    void TearDown() override {
        g_body = nullptr;
        g_stop = false;
        VZSetPasswordKey(VZ_DEFAULT_PASSWORD_KEY);
        SetDefaultDbsyncSteps(previous_);
        db_string_disconnect(&admin_.ca, "");
        a_tools_init_parms init = {nullptr};
        ToolsFini(&init);
        res_.reset();
    }

    // Runs the client once; body runs inside its one synchronization.
    void run(std::function<void(DbsyncMain&, ScheduledUpload*)> body) {
        g_failure.clear();
        g_body = std::move(body);
        DBSynchronizeLogImpl(&r_);
        g_body = nullptr;
        EXPECT_EQ(g_failure, "");
    }

    static void take_texts(TalkOutcome* o) {
        std::lock_guard<std::mutex> g(synctest::g_texts.lock);
        o->errors = synctest::g_texts.errors;
        o->warnings = synctest::g_texts.warnings;
        o->messages = synctest::g_texts.messages;
        synctest::g_texts.errors.clear();
        synctest::g_texts.warnings.clear();
        synctest::g_texts.messages.clear();
    }

    // Inside the worker: connects to the peer, fills what the command sequence would (the
    // subscriptions, the check-subscriptions of the same user, the table order), sends the
    // commands, flushes and reads the answers.
    static TalkOutcome talk(DbsyncMain& m, ScheduledUpload* item, const std::string& address,
                            const std::vector<Queued>& sends,
                            const std::function<void(DbsyncMain&)>& prepare = {}) {
        TalkOutcome o;
        synctest::g_texts.clear();
        testkit::StreamStack stack(address);
        if (!stack.top()) {
            g_failure = "no connection to the peer";
            return o;
        }
        VZPlainStreamAccess access(stack.top(), &stack.error());
        DbsyncProtocol& p = m.protocol;
        p.NewSequence();
        p.stream = &access;
        p.ending = 0;
        p.uploaded.clear();
        p.check_subs.clear();
        SyncInfo* info = m.GetSyncInfo();
        for (SyssyncRow* r = item->GetFirstSubscription(); r; r = item->GetNextSubscription())
            p.uploaded.push_back(r);
        for (size_t k = 0; k < info->subscription_count(); ++k) {
            SyssyncRow* r = info->subscription_at(k);
            if (std::find(p.uploaded.begin(), p.uploaded.end(), r) == p.uploaded.end())
                p.check_subs.push_back(r);
        }
        TableSorter sorter(uint32_t(p.uploaded.size()), uint32_t(info->article_count() + 8));
        for (uint32_t k = 0; k < p.uploaded.size(); ++k) info->FillTableSorter(&sorter, p.uploaded[k], k);
        p.tables = &sorter;
        p.timeout_asked = 30;
        if (prepare) prepare(m);
        for (const Queued& s : sends) {
            ResponseQueueItem* e = nullptr;
            if (!s.build(m, &e)) break;
            ++o.sent;
            if (e) {
                e->handler = s.handler;
                e->call_always = s.always ? 1 : 0;
            }
        }
        stack.top()->Flush(false);
        o.result = m.processResponseList(nullptr, 1);
        o.upload_status = m.upload_status();
        o.failure_cause = p.failure_cause;
        o.rescan = m.rescan_request();
        o.startup_error = p.startup_error;
        o.timeout_accepted = p.timeout_accepted;
        o.liveness = p.LivenessTimeout();
        o.upload_committed = p.upload_committed;
        o.reconnect_id.assign(reinterpret_cast<const char*>(p.reconnect_id), p.reconnect_id_length);
        o.generations = p.generations;
        o.last_upload_time = p.uploaded.empty() ? "" : p.uploaded[0]->last_upload_time;
        p.stream = nullptr;
        p.tables = nullptr;
        take_texts(&o);
        return o;
    }

    static bool has(const std::vector<std::string>& texts, const std::string& piece) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(piece) != std::string::npos; });
    }

    std::unique_ptr<testkit::ScopedResources> res_;
    testkit::EsqlConnection admin_;
    DbsyncSteps previous_;
    std::string connect_, publications_, password_;
    a_sync_upload_def def_{};
    a_sync_db r_{};
};

// ---- Builders --------------------------------------------------------------------------------------

TEST_F(SyncConversation, EveryBuilderWritesItsBodyFieldForField) {
    testkit::Watchdog dog("builders");
    testkit::TempDir logs;
    const std::string log = logs.file("out.log");
    testkit::write_text(log, std::string(90000, 'a'));  // an earlier run's lines
    std::string log_name = log;
    r_.output_log_name = log_name.data();
    std::string new_password = "n3w-pass", auth = "first,second";
    r_.new_password = new_password.data();
    r_.new_password_given = 1;
    r_.auth_parms = auth.data();
    r_.proto_hpssb = 1;

    sp::PeerSetup setup;
    setup.password_key = kTalkKey;
    sp::SyncPeer peer(setup);
    struct Ids {
        uint32_t id;
        std::string name;
        uint64_t progress;
    };
    std::vector<Ids> uploaded, checked;
    uint16_t precision = 0;
    std::string charset;
    std::vector<std::pair<std::string, size_t>> tables;  // name, columns, in the order sent
    uint8_t digest[16] = {};
    const uint8_t rid[] = {1, 2, 3, 0, 255};
    std::string ldt_second;
    run([&](DbsyncMain& m, ScheduledUpload* item) {
        std::vector<Queued> all = {
            greet(1),
            queued(&DbsyncMain::sendSubs),
            queued(&DbsyncMain::sendSubsProgress),
            queued(&DbsyncMain::sendExplicitSubsLDT),
            queued(&DbsyncMain::sendUserInfo),
            queued(&DbsyncMain::sendChangePassword),
            queued(&DbsyncMain::sendSetAuthParms),
            queued(&DbsyncMain::sendSetTimeOut),
            queued(&DbsyncMain::sendRowpackFormat),
            queued(&DbsyncMain::sendTables),
            queued(&DbsyncMain::sendSchemaDigest),
            queued(&DbsyncMain::sendStartTransaction),
            Queued{[](DbsyncMain& d, ResponseQueueItem** e) {
                return d.startRPTableData() && d.writeRPTableData("\x01\x02\x03", 3) && d.doneRPTableData(e);
            }},
            queued(&DbsyncMain::sendCachedTableData),
            queued(&DbsyncMain::sendEndTransaction),
            queued(&DbsyncMain::sendStartActions),
            queued(&DbsyncMain::sendDoApplyUpload),
            queued(&DbsyncMain::sendReconnectId),
            queued(&DbsyncMain::sendDoGenDownload),
            queued(&DbsyncMain::sendFlush),
            queued(&DbsyncMain::sendEndActions),
            queued(&DbsyncMain::sendAckDownload),
            queued(&DbsyncMain::sendNackDownload),
            Queued{[&](DbsyncMain& d, ResponseQueueItem** e) {
                // What the log gained since the upload began: 10011 bytes, below the limit.
                d.SetOutputLogUploadStart();
                FILE* f = fopen(log.c_str(), "a");
                if (!f) return 0;
                fputs((std::string(10000, 'b') + "tail-marker").c_str(), f);
                fclose(f);
                return d.sendUploadErrorLog(e);
            }},
            queued(&DbsyncMain::sendDoGetDnldFileInfo),
            queued(&DbsyncMain::sendCheckSubOffsets),
            Queued{[&](DbsyncMain& d, ResponseQueueItem** e) { return d.sendRestartConnection(e, 5, rid); }},
            Queued{[](DbsyncMain& d, ResponseQueueItem**) {
                uint16_t h = 0;
                return d.sendNoop(&h) && h >= 65520;
            }},
            queued(&DbsyncMain::sendAbort),
        };
        TalkOutcome o = talk(m, item, peer.options(), all, [&](DbsyncMain& d) {
            DbsyncProtocol& p = d.protocol;
            p.max_log_offset = 0x1122334455667788ull;
            p.restart_queue = {ResponseQueueItem{VZCMD_DO_GENERATE_DOWNLOAD, 77, nullptr, 0, 3, 1234}};
            // One uploaded subscription synchronized before: the progress is known.
            p.uploaded[0]->progress = 5000;
            p.uploaded[0]->last_download_time = "2026-03-04 05:06:07.089000";
            ldt_second = p.uploaded[1]->last_download_time;
            for (SyssyncRow* r : p.uploaded)
                uploaded.push_back({r->sync_id, r->subscription_name->db(), r->progress});
            for (SyssyncRow* r : p.check_subs)
                checked.push_back({r->sync_id, r->subscription_name->db(), r->progress});
            precision = d.GetSyncInfo()->timestamp_precision();
            charset = d.GetSyncDB()->db_charset() ? d.GetSyncDB()->db_charset()->primary_label() : "";
            for (TableSort_Table* t = p.tables->GetFirstTable(); t; t = p.tables->GetNextTable())
                tables.emplace_back(t->article->table_name, t->article->column_count);
        });
        if (o.sent != int(all.size()))
            g_failure = "sent " + std::to_string(o.sent) + " of " + std::to_string(all.size());
    });
    ASSERT_TRUE(peer.wait_for(29, 5000));
    std::vector<sp::Received> got = peer.received();
    ASSERT_EQ(uploaded.size(), 2u);
    ASSERT_EQ(checked.size(), 1u);
    ASSERT_EQ(tables.size(), 3u);

    std::string tables_body;  // what TABLES carried, to check the digest against
    for (const sp::Received& r : got)
        if (r.id == VZCMD_TABLES) tables_body = r.body;
    md5_state_s md5;
    md5_init(&md5);
    md5_append(&md5, reinterpret_cast<const uint8_t*>(tables_body.data()), tables_body.size());
    md5_finish(&md5, digest);

    using sp::num;
    using sp::text;
    uint32_t minutes = 0, micro = 0;
    uint32_t minutes2 = 0, micro2 = 0;
    ASSERT_TRUE(VZTimestampFromText("2026-03-04 05:06:07.089000", &minutes, &micro));
    VZTimestampFromText(ldt_second.c_str(), &minutes2, &micro2);
    EXPECT_EQ(VZTimestampText(minutes, micro), "2026-03-04 05:06:07.089000");
    struct Row {
        uint16_t id;
        std::vector<sp::Field> fields;
    };
    const std::vector<Row> want = {
        {VZCMD_HELLO3,
         {num("u64", 1), num("u8", 2), num("u8", KX_VERSION_MAJOR), num("u8", KX_VERSION_MINOR),
          num("u8", KX_VERSION_PATCH), num("u16", KX_VERSION_BUILD), text("str8", charset),
          num("u32", 0x3011), num("u8", 10)}},
        {VZCMD_SUBS,
         {num("u16", 2), num("u32", uploaded[0].id), text("str16", uploaded[0].name),
          num("u32", uploaded[1].id), text("str16", uploaded[1].name), num("u32", checked[0].id),
          text("str16", checked[0].name)}},
        {VZCMD_SUBS_PROGRESS,
         {num("u8", 1), num("u64", 5000), num("u64", uploaded[1].progress), num("u64", checked[0].progress)}},
        {VZCMD_EXPLICIT_SUBS_LDT,
         {num("u32", minutes), num("u32", micro), num("u32", minutes2), num("u32", micro2)}},
        {VZCMD_USER_INFO,
         {text("str16", "rem1"), text("str16", ""), text("str16", "remote-7"), text("password", "s3cret")}},
        {VZCMD_CHANGE_PASS, {text("password", "n3w-pass")}},
        {VZCMD_SET_AUTH_PARMS, {text("password", "first"), text("password", "second")}},
        {VZCMD_SET_TIMEOUT, {num("u16", 30)}},
        {VZCMD_ROWPACK_FORMAT, {num("u8", 2), num("u16", precision)}},
        {VZCMD_SCHEMA_DIGEST, {text("md5", std::string(reinterpret_cast<char*>(digest), 16))}},
        {VZCMD_START_TRANSACTION, {}},
        {VZCMD_ROWPACK_TABLE_DATA, {text("raw", "\x01\x02\x03")}},
        {VZCMD_CACHED_TABLE_DATA, {}},
        {VZCMD_END_TRANSACTION, {num("u64", 0x1122334455667788ull)}},
        {VZCMD_START_ACTIONS, {}},
        {VZCMD_DO_APPLY_UPLOAD, {}},
        {VZCMD_RECONNECT_ID, {}},
        {VZCMD_DO_GENERATE_DOWNLOAD, {num("u8", 0)}},
        {VZCMD_FLUSH, {}},
        {VZCMD_END_ACTIONS, {}},
        {VZCMD_ACK_DOWNLOAD, {}},
        {VZCMD_NACK_DOWNLOAD, {num("u32", 0)}},
        {VZCMD_DO_GET_DOWNLOAD_FILE_INFO, {}},
        {VZCMD_CHECK_SUB_OFFSETS, {}},
        {VZCMD_RESTART_CONNECTION,
         {text("bin16", std::string("\x01\x02\x03\x00\xff", 5)), num("u16", 77), num("u32", 3),
          num("u16", 1234)}},
        {VZCMD_NOOP, {}},
        {VZCMD_ABORT, {num("u32", 100), num("u16", 1), text("str16", "Dbvzsync error")}},
    };
    for (const Row& w : want) {
        SCOPED_TRACE(VZProtocolCmdName(w.id));
        auto it = std::find_if(got.begin(), got.end(), [&](const sp::Received& r) { return r.id == w.id; });
        ASSERT_NE(it, got.end());
        EXPECT_TRUE(it->decoded);
        EXPECT_EQ(it->fields, w.fields);
    }
    // The tables in their order (parent before its child), each with its membership and columns.
    std::vector<sp::Table> sent;
    ASSERT_TRUE(sp::decode_tables(tables_body, &sent));
    ASSERT_EQ(sent.size(), 3u);
    auto at = [&](const char* name) {
        return std::find_if(sent.begin(), sent.end(), [&](const sp::Table& t) { return t.name == name; }) -
               sent.begin();
    };
    EXPECT_LT(at("parent"), at("child"));
    const sp::Table& parent = sent[size_t(at("parent"))];
    EXPECT_EQ(parent.subscriptions, 2);
    ASSERT_EQ(parent.membership.size(), 1u);
    ASSERT_EQ(parent.columns.size(), 3u);
    EXPECT_EQ(parent.columns[0].name, "id");
    EXPECT_EQ(parent.columns[0].flags & 0xC0, 0x40);  // key, not null
    EXPECT_EQ(parent.columns[1].flags & 0x80, 0x80);  // nullable
    EXPECT_EQ(parent.columns[1].size, 20);
    EXPECT_EQ(parent.columns[2].size, (2 << 8) | 9);  // scale 2, precision 9
    const sp::Table& other = sent[size_t(at("other"))];
    EXPECT_NE(uint8_t(other.membership[0]) & 2, 0);  // pub2 is the second uploaded subscription
    EXPECT_EQ(uint8_t(parent.membership[0]) & 2, 0);
    // The error log: the last 10000 bytes written since the upload began (below the default limit).
    auto log_cmd = std::find_if(got.begin(), got.end(),
                                [](const sp::Received& r) { return r.id == VZCMD_UPLOAD_ERROR_LOG; });
    ASSERT_NE(log_cmd, got.end());
    ASSERT_EQ(log_cmd->fields.size(), 2u);
    EXPECT_EQ(log_cmd->fields[1].bytes, std::string(10000, 'b') + "tail-marker");
    EXPECT_TRUE(peer.problems().empty()) << ::testing::PrintToString(peer.problems());
}

// ---- Answers and the client's reaction -----------------------------------------------------------------

TEST_F(SyncConversation, EachAnswerGetsItsReactionMessageAndCode) {
    testkit::Watchdog dog("answers");
    struct Case {
        const char* what;
        std::vector<sp::Rule> rules;
        uint64_t required_bits;
        uint16_t result;
        std::vector<std::string> errors, warnings;
        const char* upload_status;
        const char* cause;
        bool aborted;                // the client ended with ABORT (else the end actions' GOODBYE)
        bool greeting_only = false;  // HELLO3 and FLUSH, as a negotiation sends them
    };
    using sp::Twist;
    auto rule = [](uint16_t command, Twist twist, int32_t code = 0, const char* text = "", int delay = 0) {
        sp::Rule r;
        r.command = command;
        r.twist = twist;
        r.code = code;
        r.text = text;
        r.delay_ms = delay;
        return r;
    };
    const std::vector<Case> cases = {
        {"every answer as expected", {}, 0, 0, {}, {}, "committed", "", false},
        {"a warning before an answer",
         {rule(VZCMD_START_TRANSACTION, Twist::Warning, 77, "careful")},
         0,
         0,
         {},
         {"#15060|77", "#15061|careful"},
         "committed",
         "",
         false},
        {"an error answer: the rest is read past, no ABORT",
         {rule(VZCMD_START_TRANSACTION, Twist::Error, -196, "duplicate key")},
         0,
         1,
         {"#15056|-196", "#15036|duplicate key"},
         {},
         "failed",
         "UPLD_ERR_SQLCODE_-196",
         false},
        {"an answer under another command's handle",
         {rule(VZCMD_SET_TIMEOUT, Twist::WrongHandle)},
         0,
         1,
         {"#15032|"},
         {},
         "failed",
         "",
         false},
        {"a refused user or password",
         {rule(VZCMD_START_ACTIONS, Twist::AuthFailure, 4)},
         0,
         248,
         {"#9913"},
         {},
         "failed",
         "UPLD_ERR_INVALID_USERID_OR_PASSWORD",
         false},
        {"an expired password",
         {rule(VZCMD_START_ACTIONS, Twist::AuthFailure, 3)},
         0,
         1,
         {"#8971"},
         {},
         "failed",
         "UPLD_ERR_USERID_OR_PASSWORD_EXPIRED",
         false},
        {"a password that expires soon",
         {rule(VZCMD_START_ACTIONS, Twist::AuthFailure, 2)},
         0,
         0,
         {},
         {"#8972"},
         "committed",
         "",
         false},
        {"a remote id in use",
         {rule(VZCMD_START_ACTIONS, Twist::AuthFailure, 5)},
         0,
         1,
         {"#25181|remote-7"},
         {},
         "failed",
         "UPLD_ERR_REMOTE_ID_ALREADY_IN_USE",
         false},
        {"a subscription mismatch at the start",
         {rule(VZCMD_START_ACTIONS, Twist::SubMismatch)},
         0,
         1,
         {},
         {},
         "retry",
         "",
         false},
        {"a subscription mismatch at the upload",
         {rule(VZCMD_DO_APPLY_UPLOAD, Twist::SubMismatch)},
         0,
         1,
         {},
         {},
         "retry",
         "",
         false},
        {"a missing schema where OK is due",
         {rule(VZCMD_TABLES, Twist::NoSchema)},
         0,
         1,
         {"#15031|26|VZRESP_NO_SCHEMA|VZCMD_TABLES"},
         {},
         "failed",
         "",
         false},
        {"a slow answer",
         {rule(VZCMD_START_ACTIONS, Twist::Slow, 0, "", 300)},
         0,
         0,
         {},
         {},
         "committed",
         "",
         false},
        {"a server that requires what the client lacks", {}, 0x100, 1, {"#26724"}, {}, "failed", "", false},
        {"a negotiation answered under another handle",
         {rule(VZCMD_HELLO3, Twist::WrongHandle)},
         0,
         1,
         {"#15032|"},
         {},
         "",
         "",
         true,
         true},
        {"a negotiation with a server that requires what the client lacks",
         {},
         0x100,
         1,
         {"#26724"},
         {},
         "",
         "",
         true,
         true},
        {"an error answer to the greeting",
         {rule(VZCMD_HELLO3, Twist::Error, -1, "no")},
         0,
         1,
         {"#15056|-1"},
         {},
         "failed",
         "UPLD_ERR_SQLCODE_-1",
         false},
    };
    std::vector<std::pair<const Case*, std::unique_ptr<sp::SyncPeer>>> peers;
    for (const Case& c : cases) {
        sp::PeerSetup setup;
        setup.password_key = kTalkKey;
        setup.user = "rem1";
        setup.password = "s3cret";
        setup.rules = c.rules;
        setup.required_bits = c.required_bits;
        setup.server_bits = 1;  // what this client requires
        setup.reconnect_id = "rid-123";
        peers.emplace_back(&c, std::make_unique<sp::SyncPeer>(setup));
    }
    std::vector<TalkOutcome> outcomes;
    const std::vector<Queued> greeting = {greet(1), queued(&DbsyncMain::sendFlush)};
    run([&](DbsyncMain& m, ScheduledUpload* item) {
        for (auto& p : peers) {
            m.set_upload_status("");
            m.set_rescan_request(0);  // as the driver does before each synchronization
            outcomes.push_back(
                talk(m, item, p.second->options(), p.first->greeting_only ? greeting : normal_sequence()));
        }
    });
    ASSERT_EQ(outcomes.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const TalkOutcome& o = outcomes[k];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(o.sent, int(c.greeting_only ? greeting.size() : normal_sequence().size()));
        EXPECT_EQ(o.result, c.result);
        for (const std::string& e : c.errors)
            EXPECT_TRUE(has(o.errors, e)) << e << " in " << ::testing::PrintToString(o.errors);
        for (const std::string& w : c.warnings)
            EXPECT_TRUE(has(o.warnings, w)) << w << " in " << ::testing::PrintToString(o.warnings);
        if (c.errors.empty()) {
            EXPECT_TRUE(o.errors.empty()) << ::testing::PrintToString(o.errors);
        }
        EXPECT_EQ(o.upload_status, c.upload_status);
        EXPECT_EQ(o.failure_cause, c.cause);
        // The client has closed its connection; the peer may still be reading what came before.
        ASSERT_TRUE(peers[k].second->wait_for_ended(1, 30000));
        std::vector<sp::Received> got = peers[k].second->received();
        const bool aborted =
            std::any_of(got.begin(), got.end(), [](const sp::Received& r) { return r.id == VZCMD_ABORT; });
        EXPECT_EQ(aborted, c.aborted);
        if (c.result == 0) {
            EXPECT_EQ(o.timeout_accepted, 1u);
            EXPECT_EQ(o.liveness, 30);
            EXPECT_EQ(o.reconnect_id, "rid-123");
            EXPECT_EQ(o.upload_committed, 1u);
            EXPECT_EQ(o.generations, (std::vector<uint32_t>{1, 1}));
            EXPECT_EQ(o.last_upload_time, "2026-12-16 12:00:00.250000");
            EXPECT_EQ(got.back().id, VZCMD_GOODBYE);  // the closing command of the end actions
        }
        if (c.result == 248) {
            EXPECT_EQ(o.startup_error, 25206u);
        }
        if (std::string(c.upload_status) == "retry") {
            EXPECT_EQ(o.rescan, 1u);
        }
        EXPECT_TRUE(peers[k].second->problems().empty())
            << ::testing::PrintToString(peers[k].second->problems());
    }
}

// Answers the peer writes byte for byte: cut, over-long, or counting more than they hold. Each fails
// the list with its message, nothing is sized from the server's numbers, and the client ends.
TEST_F(SyncConversation, AnswersThatCannotBeWholeFailTheListWithTheirMessage) {
    testkit::Watchdog dog("broken answers");
    auto fields = [](std::initializer_list<sp::Field> f) { return sp::encode_fields(f); };
    using sp::num;
    using sp::text;
    struct Case {
        const char* what;
        std::vector<Queued> sends;
        std::vector<sp::Answer> script;
        const char* error;
    };
    auto answer = [](uint16_t id, std::string body) {
        sp::Answer a;
        a.response_id = id;
        a.body = std::move(body);
        return a;
    };
    // A chunk whose header promises 40 bytes of which 6 come before the connection closes.
    sp::Answer cut;
    {
        sp::Chunk c;
        c.handle = 1;  // the greeting's handle is put in when it is known
        c.flags = 3;
        c.id = VZRESP_SERV_INFO2;
        c.data = std::string(6, '\x01');
        c.length = 45;
        cut.raw = sp::encode_chunk(c);
        cut.close_after = true;
    }
    std::vector<Case> cases = {
        {"a greeting answer shorter than its fields",
         {greet()},
         {answer(VZRESP_SERV_INFO2, fields({num("u64", 1), num("u64", 0)}))},
         "#15031|36|VZRESP_SERV_INFO2|VZCMD_HELLO3"},
        {"the connection closed inside an answer", {greet()}, {cut}, "#17348|"},
        {"an answer the protocol does not know",
         {greet()},
         {answer(99, "")},
         "#15031|99|UNKNOWN|VZCMD_HELLO3"},
        {"authentication information longer than allowed",
         {queued(&DbsyncMain::sendStartActions, &DbsyncMain::handleStartActionsResponse)},
         {answer(VZRESP_AUTH2, fields({num("u16", 1), num("u32", 0), num("u32", 0x7FFFFFFF)}))},
         "#8913"},
        {"a reconnect id longer than 18 bytes",
         {queued(&DbsyncMain::sendReconnectId, &DbsyncMain::handleReconnectIdResponse)},
         {answer(VZRESP_RECONNECT_ID, fields({text("str16", std::string(19, 'r'))}))},
         "#15031|3|VZRESP_RECONNECT_ID|VZCMD_RECONNECT_ID"},
        {"more generation numbers than the answer holds",
         {queued(&DbsyncMain::sendDoApplyUpload, &DbsyncMain::handleDoApplyUploadResponse, true)},
         {answer(VZRESP_UPLOAD, fields({num("u8", 0), num("u32", 1065992400), num("u32", 0),
                                        num("u16", 65535), num("u32", 1)}))},
         "#8913"},
        {"more download-file generations than the answer holds",
         {queued(&DbsyncMain::sendDoGetDnldFileInfo, &DbsyncMain::handleGetDnldFileInfoResponse)},
         {answer(VZRESP_DOWNLOAD_FILE_INFO,
                 fields({num("u32", 0), num("u32", 0), num("u32", 0), num("u32", 0), num("u16", 60000)}))},
         "#8913"},
        {"a restart the server cannot take up",
         {queued(&DbsyncMain::sendFlush, &DbsyncMain::handleRestartResponse)},
         {answer(VZRESP_RESTART, fields({num("u16", 9), num("u32", 0xFFFFFFFF)}))},
         "#15041"},
    };
    std::vector<std::unique_ptr<sp::SyncPeer>> peers;
    std::vector<TalkOutcome> outcomes;
    for (const Case& c : cases) peers.push_back(std::make_unique<sp::SyncPeer>(c.script, kTalkKey));
    run([&](DbsyncMain& m, ScheduledUpload* item) {
        for (size_t k = 0; k < cases.size(); ++k) {
            Case& c = cases[k];
            if (!c.script.empty() && !c.script[0].raw.empty()) {
                // The raw chunk carries the handle the command is about to take.
                const uint16_t h = VZProtocolCommand::PeekNextCmdHdl();
                c.script[0].raw[2] = char(h & 0xFF);
                c.script[0].raw[3] = char(h >> 8);
                peers[k] = std::make_unique<sp::SyncPeer>(c.script, kTalkKey);
            }
            outcomes.push_back(talk(m, item, peers[k]->options(), c.sends));
        }
    });
    ASSERT_EQ(outcomes.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].what);
        EXPECT_EQ(outcomes[k].result, 1);
        EXPECT_TRUE(has(outcomes[k].errors, cases[k].error)) << ::testing::PrintToString(outcomes[k].errors);
    }
}

// The caller's stop between two answers, and a server that goes silent: the list ends either way.
TEST_F(SyncConversation, AStopOrASilentServerEndsTheList) {
    testkit::Watchdog dog("stop and silence");
    sp::PeerSetup setup;
    setup.password_key = kTalkKey;
    setup.server_bits = 1;
    // The stopped client reads no answer: held back, none is left unread when it closes (unread
    // bytes make the close a reset, which may drop the ABORT before the peer reads it).
    sp::Rule hold;
    hold.command = VZCMD_HELLO3;
    hold.twist = sp::Twist::Slow;
    hold.delay_ms = 20000;
    setup.rules = {hold};
    sp::SyncPeer stopping(setup);
    sp::Rule silence;
    silence.command = VZCMD_START_ACTIONS;
    silence.twist = sp::Twist::Silent;
    setup.rules = {silence};
    sp::SyncPeer silent(setup);
    TalkOutcome stopped, quiet;
    double quiet_seconds = 0;
    run([&](DbsyncMain& m, ScheduledUpload* item) {
        // Silent after the greeting: the wait ends at the time-out the server agreed to (1 s).
        const auto start = std::chrono::steady_clock::now();
        quiet = talk(m, item, silent.options(), normal_sequence(),
                     [](DbsyncMain& d) { d.protocol.timeout_asked = 1; });
        quiet_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_stop = true;
        for (int k = 0; k < 5000 && m.UpdateGui(SYNC_GUI_MAY_GO_ON, 0, 0, nullptr) != 0; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopped = talk(m, item, stopping.options(), normal_sequence());
    });
    EXPECT_EQ(quiet.result, 1);
    EXPECT_FALSE(quiet.errors.empty());
    EXPECT_EQ(quiet.upload_status, "failed");
    EXPECT_GE(quiet_seconds, 0.9);
    EXPECT_LT(quiet_seconds, 10.0);

    EXPECT_EQ(stopped.result, 5);
    EXPECT_TRUE(has(stopped.errors, "#13959")) << ::testing::PrintToString(stopped.errors);
    EXPECT_EQ(stopped.failure_cause, "UPLD_ERR_USER_ABORT_REQUEST");
    EXPECT_EQ(stopped.sent, int(normal_sequence().size()));
    // A bound for a loaded machine: the wait ends as soon as the ABORT is in.
    ASSERT_TRUE(stopping.wait_for(normal_sequence().size() + 1, 30000));
    EXPECT_EQ(stopping.received().back().id, VZCMD_ABORT);
}

// The download answer reaches the download apply through its seam: the peer's rows for the
// client's tables land in the database in one transaction.
TEST_F(SyncConversation, TheDownloadAnswerIsAppliedThroughItsSeam) {
    testkit::Watchdog dog("download");
    class Run : public DownloadApplyRun {
      public:
        bool StopRequested() override { return false; }
        void ShowTableCount(unsigned) override {}
        void ShowTablesDone(unsigned) override {}
        void ShowTableProgress(const char*, unsigned) override {}
        bool CallHook(const DownloadHook&, std::initializer_list<HookArg>) override { return true; }
        void DownloadStarted() override {}
        void DownloadEnded(uint32_t u, uint32_t d) override { upserts = u, deletes = d; }
        void SetDownloadConflict(bool) override {}
        void StopRecordingCommits() override {}
        bool SetLastDownloadTime() override { return true; }
        void LogIOError() override {}
        uint32_t upserts = 0, deletes = 0;
    };
    class NoViolations : public DownloadIntegrity {
      public:
        bool AnyRIConflicts(bool* found, std::string*, std::string*) override {
            *found = false;
            return true;
        }
        bool ResolveRIViolation(Article*, Article*, const std::string&) override { return false; }
    };
    static Run apply_run;
    static NoViolations integrity;
    apply_run = Run{};
    DbsyncSteps steps = DefaultDbsyncSteps();
    steps.protocol.download_apply = [](DbsyncMain& m, RPInputSyncStream* stream, ResponseHandlerInfo*, bool) {
        std::vector<Article*> tables;
        for (TableSort_Table* t = m.protocol.tables->GetFirstTable(); t;
             t = m.protocol.tables->GetNextTable())
            tables.push_back(const_cast<Article*>(t->article));
        DownloadApply apply(m.GetSyncInfo(), m.GetVerbosityInfo(), &apply_run, &integrity,
                            DownloadApplyOptions{});
        const int code = apply.Apply(tables, stream);
        return code == DownloadApply::kOk ? 253 : code;
    };
    SetDefaultDbsyncSteps(steps);  // TearDown puts the earlier ones back
    TalkOutcome o;
    std::vector<sp::Received> got;
    run([&](DbsyncMain& m, ScheduledUpload* item) {
        // The download: two parent rows (label and price left null), no child rows, no other rows.
        SyncInfo* info = m.GetSyncInfo();
        std::string download;
        TableSorter order(2, uint32_t(info->article_count() + 8));
        std::vector<SyssyncRow*> subs;
        for (SyssyncRow* r = item->GetFirstSubscription(); r; r = item->GetNextSubscription())
            subs.push_back(r);
        for (uint32_t k = 0; k < subs.size(); ++k) info->FillTableSorter(&order, subs[k], k);
        for (TableSort_Table* t = order.GetFirstTable(); t; t = order.GetNextTable()) {
            const Article* a = t->article;
            std::vector<sp::Column> columns;
            for (uint32_t c = 0; c < a->column_count; ++c) {
                sp::Column col;
                col.name = a->columns[c].name;
                col.domain = uint8_t(a->columns[c].domain);
                col.flags = uint8_t(((a->columns[c].flags & Column::NULLABLE) ? 0x80 : 0) |
                                    ((a->columns[c].flags & Column::PRIMARY_KEY) ? 0x40 : 0));
                columns.push_back(col);
            }
            if (std::string(a->table_name) == "parent")
                for (int64_t id : {11, 12}) {
                    std::vector<sp::Value> row(columns.size());
                    row[0].number = id;
                    for (size_t c = 1; c < row.size(); ++c) row[c].null = true;
                    download += sp::encode_download_row(1, columns, row, sp::image_bitmap(columns));
                }
            download.push_back('\0');
        }
        sp::PeerSetup setup;
        setup.password_key = kTalkKey;
        setup.server_bits = 1;
        setup.download = download;
        sp::SyncPeer peer(setup);
        std::vector<Queued> sends = {
            greet(),
            queued(&DbsyncMain::sendUserInfo),
            queued(&DbsyncMain::sendSubs),
            queued(&DbsyncMain::sendStartActions, &DbsyncMain::handleStartActionsResponse),
            queued(&DbsyncMain::sendDoGenDownload, &DbsyncMain::handleDoGenDownloadResponse),
            queued(&DbsyncMain::sendEndActions, &DbsyncMain::handleEndActionsResponse, true)};
        o = talk(m, item, peer.options(), sends);
        got = peer.received();
    });
    EXPECT_EQ(o.result, 0) << ::testing::PrintToString(o.errors);
    EXPECT_EQ(apply_run.upserts, 2u);
    testkit::EsqlConnection check;
    ASSERT_EQ(check.connect(connect_string()), 0);
    EXPECT_EQ(testkit::esql_text(&check.ca, "SELECT count(*) FROM DBA.parent WHERE id IN (11, 12)"), "2");
}

}  // namespace
