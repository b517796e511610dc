// The session's side of the conversation (SyncSession) over a stand-in database's metadata and the
// test peer: every command builder's body decoded field for field by the peer's own codec, and the
// peer's answers (as a server gives them, or twisted by a rule, or scripted byte for byte) turned
// into the session's reaction, its messages and its result code.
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

#include "dbtools/support/toolsupport.h"
#include "dbtools/sync/download/download_apply.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/driver/sync_schedule.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/protocol/sync_session.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/response_reader.h"
#include "testkit/esql_client.h"
#include "testkit/files.h"
#include "testkit/stream_stack.h"
#include "testkit/sync_peer.h"
#include "testkit/watchdog.h"
#include "utils/codec/md5.h"
#include "utils/locale/catalogue/catalogue.h"

namespace sp = testkit::sync;

namespace {

// Shared by both sides: SetUp gives it to the client, and the peers get it in their setup or
// constructor. With different keys the peer could not recover the passwords that the tests
// compare.
constexpr uint32_t kTalkKey = 0x5A17C3E9;

// Replaces the catalogue's wording by bare arguments, so that tests compare numbers and values
// only. Message 15060 with the argument 77 is seen as "#15060|77". A message that a test expects
// with its arguments needs its entry here or in client_texts, with the argument types in the right
// order.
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
                                            {14508, ""},
                                            {8960, ""},
                                            {8961, ""},
                                            {10914, ""},
                                            {19913, "|%1"},
                                            {19914, "|%1"},
                                            {25694, ""},
                                            {19727, "|%1"},
                                            {19741, "|%1"},
                                            {19742, ""},
                                            {19743, ""}})
        t.push_back(x);
    return t;
}

// What one conversation left behind.
struct TalkOutcome {
    int sent = 0;  // commands sent and queued
    // Stays 0xFFFF when talk() gets no connection and returns early, a value that no test here
    // expects.
    uint16_t result = 0xFFFF;
    std::string upload_status, failure_cause;
    uint32_t rescan = 0, startup_error = 0, timeout_accepted = 0, upload_committed = 0;
    uint16_t liveness = 0;
    std::string reconnect_id;
    // One number for each uploaded subscription, in upload order.
    std::vector<uint32_t> generations;
    std::string last_upload_time;  // of the first uploaded subscription, as stored
    std::vector<std::string> errors, warnings, messages;
};

// One command to send: its builder and the handler of its answer.
struct Queued {
    // Returns 0 when the command could not be sent, which ends the sending in talk(). The second
    // argument receives the queue entry for the answer and may be left null.
    std::function<int(SyncSession&, ResponseQueueItem**)> build;
    ResponseHandler handler = nullptr;
    // Copied into the entry's call_always; the sequences here set it for the upload's and the end
    // actions' answers.
    bool always = false;
};

// Fits builders that take nothing but the entry pointer. Those with more arguments, such as
// sendHello or sendTableData, need a lambda of their own.
Queued queued(int (SyncSession::*b)(ResponseQueueItem**), ResponseHandler h = nullptr, bool always = false) {
    return Queued{[b](SyncSession& m, ResponseQueueItem** e) { return (m.*b)(e); }, h, always};
}

// The argument is captured by value, because the lambda runs later, inside talk().
Queued greet(int negotiating = 0) {
    return Queued{
        [negotiating](SyncSession& m, ResponseQueueItem** e) { return m.sendHello(e, negotiating); },
        &SyncSession::handleHelloResponse, false};
}

// A normal synchronization's commands, as the server expects them.
std::vector<Queued> normal_sequence() {
    // Twelve commands. One without a handler still has its answer looked at: the answers test puts
    // an error on START_TRANSACTION and expects the run to fail. There is no table data in
    // between, so the upload transaction is empty.
    return {greet(),
            queued(&SyncSession::sendSetTimeOut, &SyncSession::handleSetTimeoutResponse),
            queued(&SyncSession::sendUserInfo),
            queued(&SyncSession::sendSubs),
            queued(&SyncSession::sendRowpackFormat),
            queued(&SyncSession::sendTables, &SyncSession::handleTablesResponse),
            queued(&SyncSession::sendStartTransaction),
            queued(&SyncSession::sendEndTransaction),
            queued(&SyncSession::sendStartActions, &SyncSession::handleStartActionsResponse),
            queued(&SyncSession::sendDoApplyUpload, &SyncSession::handleDoApplyUploadResponse, true),
            queued(&SyncSession::sendReconnectId, &SyncSession::handleReconnectIdResponse),
            queued(&SyncSession::sendEndActions, &SyncSession::handleEndActionsResponse, true)};
}

using Item = synctest::SubscriptionsItem;

// Read by TalkRun::UpdateGui. SetUp and TearDown both clear it, so a test that sets it does not
// stop the next one.
std::atomic<bool> g_stop{false};  // the caller asks the run to stop

// The run a session serves in these tests: the caller's stop, no upload of its own, the download
// read through (or applied by `apply`).
class TalkRun : public SyncSessionRun {
  public:
    // 0 asks the session to stop. Only the question whether it may go on is answered that way;
    // other status calls get 1 even while g_stop is set.
    int UpdateGui(int status, uint64_t, uint64_t, const char*) override {
        return status == SYNC_GUI_MAY_GO_ON && g_stop ? 0 : 1;
    }
    void RaiseEvent(uint32_t code, const void*, uint32_t) override { events.push_back(code); }
    // Null except in the script version test, which lends its own object for the length of one
    // case.
    UploadData* CurrentUpload() override { return upload; }
    int WriteUploadRows(VZProtocolCommand* table_data, TableSortBase*, uint32_t*, uint32_t*,
                        uint32_t*) override {
        // 1 is success. No command to write to, or no rows to send, counts as success too; the
        // write is tried last and its failure gives 0.
        return !table_data || rows.empty() || table_data->WriteRawData(rows.data(), rows.size()) ? 1 : 0;
    }
    void SetLogTruncation(uint64_t) override {}
    // Reads straight from the answer's reader, and the session owns the returned stream.
    std::unique_ptr<RPInputSyncStream> DownloadStream(VZResponseReader* reader,
                                                      ResponseHandlerInfo*) override {
        return std::make_unique<DirectReadSyncStream>(reader);
    }
    // Gives a test's own apply function first right to the stream. Without one the rows are read
    // and dropped, which still takes the whole answer off the connection.
    int ApplyDownload(RPInputSyncStream* stream, ResponseHandlerInfo*, bool) override {
        if (apply) return apply(stream);
        uint8_t op = 0;
        while (stream->ReadByte(&op)) {
        }
        // 253 is the good result here, and the download test maps its own success to the same
        // number; 6 reports a stream that broke before its end.
        return stream->failed() ? 6 : 253;
    }
    void DownloadStreamEnded(RPInputSyncStream*) override {}
    int ApplyDownloadFile(DbsyncSyncCmd*) override { return 0; }
    int ContinueSavedDownload(DbsyncSyncCmd*) override { return 0; }
    // Counted so that the script version test can see that a saved download was dropped.
    void ForgetSavedDownload() override { ++forgotten; }

    UploadData* upload = nullptr;
    std::string rows;  // the upload's rows as they go into the table data
    // May capture a test's locals by reference, so the test must clear it before they go away.
    std::function<int(RPInputSyncStream*)> apply;
    std::vector<uint32_t> events;
    int forgotten = 0;
};

// A session over a stand-in database with one remote user and three publications, the user's first
// two subscriptions uploaded and the third one's progress checked: every command builder's body
// decoded field for field by the test peer's own codec, and the peer's answers (as a server gives
// them, or twisted by a rule, or scripted byte for byte) turned into the session's reaction, its
// messages and its result code.
class SyncConversation : public synctest::ClientDatabaseFixture {
  protected:
    // Builds from the bottom up: message texts, output sinks, the database with its publications,
    // then the metadata read from it, the hooks over the metadata, and last the upload item, which
    // points at rows the metadata owns.
    void SetUp() override {
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages(talk_texts()));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        // The sinks write into one global store, so texts from an earlier test have to go first.
        synctest::g_texts.clear();
        out_ = SyncOutput::AllocOutputObj(synctest::keep_error, synctest::keep_warning, nullptr,
                                          synctest::keep_message, nullptr, nullptr, nullptr, 0);
        ASSERT_NE(out_, nullptr);
        SyncError::GetSyncError();
        // A fatal failure inside make_database would only leave that function; the wrapper makes
        // SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(make_database("talk.db"));
        ASSERT_EQ(admin_.connect(connect_string()), 0);
        // The order matters: parent before the child that references it, tables before
        // publications, the user and publications before the subscriptions. COMMIT comes last
        // because the metadata is read over another connection, which would not see uncommitted
        // rows. pub2 and pub3 share one table, so DBA.other belongs both to an uploaded and to a
        // checked subscription.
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
        info_ = std::make_unique<SyncInfo>(&verbosity_, SyncError::GetSyncError(), nullptr);
        // These calls report success as 1, while the admin connection's calls above report it as
        // 0.
        ASSERT_EQ(info_->Initialize(connect_string().c_str()), 1);
        ASSERT_EQ(info_->LoadSyncInfo(), 1) << testing::PrintToString(errors());
        hooks_ = std::make_unique<HookObject>(info_.get(), &verbosity_);
        ASSERT_EQ(hooks_->InitHooks(), 1);
        std::vector<SyssyncRow*> uploaded;
        // Searching by name in the outer loop puts pub1 at index 0 and pub2 at index 1 whatever
        // order the metadata lists them in. The membership bits checked in the builder test depend
        // on that.
        for (const char* name : {"pub1", "pub2"})
            for (size_t k = 0; k < info_->subscription_count(); ++k) {
                SyssyncRow* r = info_->subscription_at(k);
                // A subscription may have no publication name, so the pointer is tested before its
                // text is read.
                if (r->publication_name && std::string(r->publication_name->db()) == name)
                    uploaded.push_back(r);
            }
        ASSERT_EQ(uploaded.size(), 2u);
        item_ = std::make_unique<Item>("rem1", uploaded);
        settings_.password = "s3cret";
        // The key is process-wide; TearDown puts the default back so that other tests scramble as
        // they expect.
        VZSetPasswordKey(kTalkKey);
        g_stop = false;
    }
    // Undoes SetUp from the top down. The hooks were built over the metadata and go before it.
    void TearDown() override {
        g_stop = false;
        VZSetPasswordKey(VZ_DEFAULT_PASSWORD_KEY);
        hooks_.reset();
        // SetUp may have stopped before the metadata existed.
        if (info_) info_->db()->Disconnect();
        info_.reset();
        db_string_disconnect(&admin_.ca, "");
        // Both connections are closed by now, before the base class clears up.
        ClientFixture::TearDown();
    }

    // A session of this test's run over the database's metadata.
    std::unique_ptr<SyncSession> session() {
        // The context holds plain pointers to the fixture's members, so the tests keep the session
        // in a local that ends before TearDown. One session may serve several talks in a row.
        auto s = std::make_unique<SyncSession>(&run_);
        SyncSessionContext c;
        c.info = info_.get();
        c.db = info_->db();
        c.hooks = hooks_.get();
        c.verbosity = &verbosity_;
        c.startup = &startup_;
        s->Bind(c);
        return s;
    }
    // A synchronization's options: the item, the settings, the authentication parameters.
    SyncSessionOptions options() {
        // Lends the fixture's item, settings and list. The authentication parameters stay null and
        // the log size 0 unless a test sets them before talk() calls this.
        SyncSessionOptions o;
        o.item = item_.get();
        o.settings = &settings_;
        o.auth_parms = auth_parms_;
        o.output_log_size = output_log_size_;
        return o;
    }

    // Copies and clears under the store's lock. The clearing keeps one talk's messages out of the
    // next outcome when several talks share a test.
    static void take_texts(TalkOutcome* o) {
        std::lock_guard<std::mutex> g(synctest::g_texts.lock);
        o->errors = synctest::g_texts.errors;
        o->warnings = synctest::g_texts.warnings;
        o->messages = synctest::g_texts.messages;
        synctest::g_texts.errors.clear();
        synctest::g_texts.warnings.clear();
        synctest::g_texts.messages.clear();
    }

    // Begins a synchronization on the peer's connection with the user's third subscription to
    // check, puts the tables in order, sends the commands, flushes and reads the answers.
    TalkOutcome talk(SyncSession& m, const std::string& address, const std::vector<Queued>& sends,
                     const std::function<void(SyncSession&)>& prepare = {}) {
        TalkOutcome o;
        synctest::g_texts.clear();
        testkit::StreamStack stack(address);
        // ADD_FAILURE with a return is used because the fatal ASSERT macros cannot be used in a
        // function that returns a value.
        if (!stack.top()) {
            ADD_FAILURE() << "no connection to the peer";
            return o;
        }
        VZPlainStreamAccess access(stack.top(), &stack.error());
        m.set_upload_status("");
        m.set_rescan_request(0);  // as the driver does before each synchronization
        // Must come before the protocol state is filled below: the loop after it tells the
        // uploaded subscriptions from the rest by looking into p.uploaded.
        m.BeginSynchronization(options());
        DbsyncProtocol& p = m.protocol;
        p.stream = &access;
        p.ending = 0;
        p.check_subs.clear();
        // What has a site name and is not being uploaded gets its progress checked. With pub1 and
        // pub2 in the item, that leaves the subscription to pub3.
        for (size_t k = 0; k < info_->subscription_count(); ++k) {
            SyssyncRow* r = info_->subscription_at(k);
            if (r->site_name && std::find(p.uploaded.begin(), p.uploaded.end(), r) == p.uploaded.end())
                p.check_subs.push_back(r);
        }
        // The sorter is told each subscription by its index k, and that index becomes its bit in a
        // table's membership bytes. k must therefore follow the order of p.uploaded.
        TableSorter sorter(uint32_t(p.uploaded.size()), uint32_t(info_->article_count() + 8));
        for (uint32_t k = 0; k < p.uploaded.size(); ++k) info_->FillTableSorter(&sorter, p.uploaded[k], k);
        p.tables = &sorter;
        p.timeout_asked = 30;
        // Runs after the defaults and before the first command, so a test can replace a value such
        // as the time-out of 30 or record the state the builders will use.
        if (prepare) prepare(m);
        for (const Queued& s : sends) {
            ResponseQueueItem* e = nullptr;
            // A builder that fails ends the sending, but what was sent before still gets its
            // answers read. The tests notice it by comparing o.sent with the number of commands.
            if (!s.build(m, &e)) break;
            ++o.sent;
            // The handler is attached here, once the command is built, and is in place when
            // processResponseList goes through the list below.
            if (e) {
                e->handler = s.handler;
                e->call_always = s.always ? 1 : 0;
            }
        }
        // The answers are waited for next. Bytes still held in a buffer would leave the peer
        // without the commands it is to answer.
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
        // The access, the stream stack and the sorter are locals of this function, while the
        // session lives on. The protocol must not keep pointers to them.
        p.stream = nullptr;
        p.tables = nullptr;
        take_texts(&o);
        return o;
    }

    // Matches a part of a text, so "#15032|" accepts that message with whatever arguments follow.
    static bool has(const std::vector<std::string>& texts, const std::string& piece) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(piece) != std::string::npos; });
    }

    // Separate from the session's own connection, which belongs to info_.
    testkit::EsqlConnection admin_;
    VerbosityInfo verbosity_ = 0;
    std::unique_ptr<SyncInfo> info_;
    std::unique_ptr<HookObject> hooks_;
    std::unique_ptr<Item> item_;
    TalkRun run_;
    DbsyncStartupCmd startup_{};
    DbsyncOptionSettings settings_;
    // Owned by the test that sets it, which frees it and sets it back to null after its talk.
    p_name auth_parms_ = nullptr;
    // Where this run's part of the output log begins, as a byte offset into the file.
    uint32_t output_log_size_ = 0;
};

// ---- Builders --------------------------------------------------------------------------------------

TEST_F(SyncConversation, EveryBuilderWritesItsBodyFieldForField) {
    // Sends each command once and compares the decoded fields with values taken from the session's
    // own state. The answers play no part: no handlers are attached and the result code is not
    // checked.
    testkit::Watchdog dog("builders");
    testkit::TempDir logs;
    const std::string log = logs.file("out.log");
    testkit::write_text(log, std::string(90000, 'a'));  // an earlier run's lines
    std::string log_name = log;
    // The startup command wants a writable char pointer, so it gets the buffer of a string that
    // outlives the talk.
    startup_.output_log_name = log_name.data();
    settings_.new_password = "n3w-pass";
    auth_parms_ = ParseNameList("first,second", nullptr);
    ASSERT_NE(auth_parms_, nullptr);
    startup_.proto_hpssb = 1;
    // The 90000 bytes of 'a' written above lie before this offset and must not show up in
    // UPLOAD_ERROR_LOG.
    output_log_size_ = 90000;  // where this synchronization's part of the log starts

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
    // Has a zero byte in the middle: treated as a C string it would end after three bytes instead
    // of five.
    const uint8_t rid[] = {1, 2, 3, 0, 255};
    std::string ldt_second;
    run_.rows = "\x01\x02\x03";
    {
        std::unique_ptr<SyncSession> session = this->session();
        std::vector<Queued> all = {
            greet(1),
            queued(&SyncSession::sendSubs),
            queued(&SyncSession::sendSubsProgress),
            queued(&SyncSession::sendExplicitSubsLDT),
            queued(&SyncSession::sendUserInfo),
            queued(&SyncSession::sendChangePassword),
            queued(&SyncSession::sendSetAuthParms),
            queued(&SyncSession::sendSetTimeOut),
            queued(&SyncSession::sendRowpackFormat),
            queued(&SyncSession::sendTables),
            queued(&SyncSession::sendSchemaDigest),
            queued(&SyncSession::sendStartTransaction),
            Queued{[](SyncSession& d, ResponseQueueItem** e) {
                return d.sendTableData(e, nullptr, nullptr, nullptr);
            }},
            queued(&SyncSession::sendCachedTableData),
            queued(&SyncSession::sendEndTransaction),
            queued(&SyncSession::sendStartActions),
            queued(&SyncSession::sendDoApplyUpload),
            queued(&SyncSession::sendReconnectId),
            queued(&SyncSession::sendDoGenDownload),
            queued(&SyncSession::sendFlush),
            queued(&SyncSession::sendEndActions),
            queued(&SyncSession::sendAckDownload),
            queued(&SyncSession::sendNackDownload),
            Queued{[&](SyncSession& d, ResponseQueueItem** e) {
                // What the log gained since the upload began: 10011 bytes, below the limit.
                FILE* f = fopen(log.c_str(), "a");
                if (!f) return 0;
                fputs((std::string(10000, 'b') + "tail-marker").c_str(), f);
                // Closing flushes the appended text to the file before the builder reads it. The
                // file then holds 90000 + 10011 = 100011 bytes, of which those from 90000 on are
                // this run's.
                fclose(f);
                return d.sendUploadErrorLog(e);
            }},
            queued(&SyncSession::sendDoGetDnldFileInfo),
            queued(&SyncSession::sendCheckSubOffsets),
            Queued{[&](SyncSession& d, ResponseQueueItem** e) { return d.sendRestartConnection(e, 5, rid); }},
            queued(&SyncSession::sendAbort),
        };
        // Sets the values that the expected bodies name and notes the ids, names and progress that
        // the database chose, which cannot be written down as constants.
        TalkOutcome o = talk(*session, peer.options(), all, [&](SyncSession& d) {
            DbsyncProtocol& p = d.protocol;
            p.max_log_offset = 0x1122334455667788ull;
            // Comes back in RESTART_CONNECTION after the reconnect id as 77, 3 and 1234.
            p.restart_queue = {ResponseQueueItem{VZCMD_DO_GENERATE_DOWNLOAD, 77, nullptr, 0, 3, 1234}};
            // One uploaded subscription synchronized before: the progress is known.
            p.uploaded[0]->progress = 5000;
            p.uploaded[0]->last_download_time = "2026-03-04 05:06:07.089000";
            // Left as the metadata had it, so the second pair of numbers in EXPLICIT_SUBS_LDT
            // covers a subscription whose time the test did not set.
            ldt_second = p.uploaded[1]->last_download_time;
            for (SyssyncRow* r : p.uploaded)
                uploaded.push_back({r->sync_id, r->subscription_name->db(), r->progress});
            for (SyssyncRow* r : p.check_subs)
                checked.push_back({r->sync_id, r->subscription_name->db(), r->progress});
            precision = info_->timestamp_precision();
            // Without a known character set the greeting is expected to carry an empty label.
            charset = info_->db()->db_charset() ? info_->db()->db_charset()->primary_label() : "";
            // Names are copied into strings here because the sorter ends with talk().
            for (TableSort_Table* t = p.tables->GetFirstTable(); t; t = p.tables->GetNextTable())
                tables.emplace_back(t->article->table_name, t->article->column_count);
        });
        EXPECT_EQ(o.sent, int(all.size()));
    }
    FreeNameList(auth_parms_);
    auth_parms_ = nullptr;
    // talk() returns when the client is done, which may be before the peer has read the last
    // command. 28 is the number of commands in the list above.
    ASSERT_TRUE(peer.wait_for(28, 5000));
    std::vector<sp::Received> got = peer.received();
    ASSERT_EQ(uploaded.size(), 2u);
    ASSERT_EQ(checked.size(), 1u);
    ASSERT_EQ(tables.size(), 3u);

    // SCHEMA_DIGEST has to be the MD5 of exactly the bytes sent as the TABLES body. Hashing the
    // received body here ties the two commands together without a constant.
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
    // The result is not asserted, because this text comes from the metadata and not from the test.
    VZTimestampFromText(ldt_second.c_str(), &minutes2, &micro2);
    // Converts the minutes and microseconds back to text, so that a wrong split into the two
    // numbers does not pass unseen.
    EXPECT_EQ(VZTimestampText(minutes, micro), "2026-03-04 05:06:07.089000");
    struct Row {
        uint16_t id;
        std::vector<sp::Field> fields;
    };
    // TABLES and UPLOAD_ERROR_LOG are left out and checked further down. In SUBS the leading 2
    // counts the uploaded subscriptions only, although the checked one follows them with id and
    // name. SUBS_PROGRESS carries the 5000 set above for the first subscription and the stored
    // progress of the other two.
    const std::vector<Row> want = {
        {VZCMD_HELLO3,
         {num("u64", 1), num("u8", 2), num("u8", 17), num("u8", 1), num("u8", 0), num("u16", 2061),
          text("str8", charset), num("u32", 0x3011), num("u8", 10)}},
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
        {VZCMD_ABORT, {num("u32", 100), num("u16", 1), text("str16", "Dbvzsync error")}},
    };
    for (const Row& w : want) {
        SCOPED_TRACE(VZProtocolCmdName(w.id));
        // Looked up by id, so the order of the expected rows is free; each command was sent once,
        // so the first match is the right one.
        auto it = std::find_if(got.begin(), got.end(), [&](const sp::Received& r) { return r.id == w.id; });
        ASSERT_NE(it, got.end());
        EXPECT_TRUE(it->decoded);
        EXPECT_EQ(it->fields, w.fields);
    }
    // The tables in their order (parent before its child), each with its membership and columns.
    std::vector<sp::Table> sent;
    ASSERT_TRUE(sp::decode_tables(tables_body, &sent));
    ASSERT_EQ(sent.size(), 3u);
    // Gives a table's position in the order sent, which is what the comparison of parent and child
    // needs.
    auto at = [&](const char* name) {
        return std::find_if(sent.begin(), sent.end(), [&](const sp::Table& t) { return t.name == name; }) -
               sent.begin();
    };
    EXPECT_LT(at("parent"), at("child"));
    const sp::Table& parent = sent[size_t(at("parent"))];
    // The count is of uploaded subscriptions, two, so their bits fit into the single membership
    // byte checked next.
    EXPECT_EQ(parent.subscriptions, 2);
    ASSERT_EQ(parent.membership.size(), 1u);
    ASSERT_EQ(parent.columns.size(), 3u);
    EXPECT_EQ(parent.columns[0].name, "id");
    // 0x80 says nullable and 0x40 says key; masking with 0xC0 checks that the first is clear and
    // the second set.
    EXPECT_EQ(parent.columns[0].flags & 0xC0, 0x40);  // key, not null
    EXPECT_EQ(parent.columns[1].flags & 0x80, 0x80);  // nullable
    EXPECT_EQ(parent.columns[1].size, 20);
    // NUMERIC(9,2) puts the scale in the high byte and the precision in the low one: 2 * 256 + 9 =
    // 521.
    EXPECT_EQ(parent.columns[2].size, (2 << 8) | 9);  // scale 2, precision 9
    const sp::Table& other = sent[size_t(at("other"))];
    // The subscription at index 1 has the bit 1 << 1 = 2. Table parent is in pub1 alone, so the
    // same bit must be clear for it.
    EXPECT_NE(uint8_t(other.membership[0]) & 2, 0);  // pub2 is the second uploaded subscription
    EXPECT_EQ(uint8_t(parent.membership[0]) & 2, 0);
    // The error log: the last 10000 bytes written since the upload began (below the default limit).
    auto log_cmd = std::find_if(got.begin(), got.end(),
                                [](const sp::Received& r) { return r.id == VZCMD_UPLOAD_ERROR_LOG; });
    ASSERT_NE(log_cmd, got.end());
    ASSERT_EQ(log_cmd->fields.size(), 2u);
    // All 10011 new bytes and none of the earlier 'a' lines.
    EXPECT_EQ(log_cmd->fields[1].bytes, std::string(10000, 'b') + "tail-marker");
    EXPECT_TRUE(peer.problems().empty()) << ::testing::PrintToString(peer.problems());
}

// ---- Answers and the client's reaction -----------------------------------------------------------------

TEST_F(SyncConversation, EachAnswerGetsItsReactionMessageAndCode) {
    // Runs one session through a row of peers, each with its own twist, and compares the result
    // code, messages, upload status, failure cause and closing command of every conversation.
    testkit::Watchdog dog("answers");
    struct Case {
        const char* what;
        std::vector<sp::Rule> rules;
        // Given to the peer as bits it demands from the client. 0x100 is one this client does not
        // have, so the greeting fails with 26724.
        uint64_t required_bits;
        uint16_t result;
        // Pieces to be found in the reported texts. An empty error list is stricter: then no error
        // may be reported.
        std::vector<std::string> errors, warnings;
        const char* upload_status;
        const char* cause;
        bool aborted;                // the client ended with ABORT (else the end actions' GOODBYE)
        bool greeting_only = false;  // HELLO3 and FLUSH, as a negotiation sends them
    };
    using sp::Twist;
    // The meaning of the code follows the twist. For Error and Warning it comes back as the
    // message's number, for AuthFailure it picks the kind of refusal: 2 only warns that the
    // password expires soon, 3 is expired, 4 a wrong user or password, 5 a remote id in use.
    auto rule = [](uint16_t command, Twist twist, int32_t code = 0, const char* text = "", int delay = 0) {
        sp::Rule r;
        r.command = command;
        r.twist = twist;
        r.code = code;
        r.text = text;
        r.delay_ms = delay;
        return r;
    };
    // An error answer sets the cause from its code: -196 becomes UPLD_ERR_SQLCODE_-196. A
    // subscription mismatch reports no error but the status "retry". The greeting-only cases end
    // with ABORT and leave the status empty, while the same faults in a normal sequence give
    // "failed" and no ABORT.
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
    // The peers are held by pointer, so they stay where they are while the vector grows. The case
    // pointers hold because cases is const and outlives them.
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
    const std::vector<Queued> greeting = {greet(1), queued(&SyncSession::sendFlush)};
    {
        // One session serves the cases in turn, so state left by a failed conversation would show
        // in the next one. The scope ends the session before the outcomes are examined.
        std::unique_ptr<SyncSession> session = this->session();
        for (auto& p : peers)
            outcomes.push_back(
                talk(*session, p.second->options(), p.first->greeting_only ? greeting : normal_sequence()));
    }
    ASSERT_EQ(outcomes.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const TalkOutcome& o = outcomes[k];
        SCOPED_TRACE(c.what);
        // Holds for the failing cases as well: the commands are all sent before the answers are
        // read, so a bad answer cannot shorten the sending.
        EXPECT_EQ(o.sent, int(c.greeting_only ? greeting.size() : normal_sequence().size()));
        EXPECT_EQ(o.result, c.result);
        for (const std::string& e : c.errors)
            EXPECT_TRUE(has(o.errors, e)) << e << " in " << ::testing::PrintToString(o.errors);
        for (const std::string& w : c.warnings)
            EXPECT_TRUE(has(o.warnings, w)) << w << " in " << ::testing::PrintToString(o.warnings);
        // Where errors are expected, further ones are let through; where none is, a single one
        // fails the case.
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
        // A good conversation must also have stored what the answers carried: the accepted
        // time-out of 30, the reconnect id, the commit, and a generation number for each of the
        // two uploaded subscriptions.
        if (c.result == 0) {
            EXPECT_EQ(o.timeout_accepted, 1u);
            EXPECT_EQ(o.liveness, 30);
            EXPECT_EQ(o.reconnect_id, "rid-123");
            EXPECT_EQ(o.upload_committed, 1u);
            EXPECT_EQ(o.generations, (std::vector<uint32_t>{1, 1}));
            EXPECT_EQ(o.last_upload_time, "2026-12-16 12:00:00.250000");
            EXPECT_EQ(got.back().id, VZCMD_GOODBYE);  // the closing command of the end actions
        }
        // A refused user or password has its own result code and also leaves an error number for
        // the caller that started the run.
        if (c.result == 248) {
            EXPECT_EQ(o.startup_error, 25206u);
        }
        // "retry" goes together with a request to the driver to scan the log again.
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
        // Built by hand, since an ordinary answer has a length that fits its body. 45 is 5 header
        // bytes plus the 40 promised; only 6 follow, and close_after then ends the connection.
        sp::Chunk c;
        c.handle = 1;  // the greeting's handle is put in when it is known
        c.flags = 3;
        c.id = VZRESP_SERV_INFO2;
        c.data = std::string(6, '\x01');
        c.length = 45;
        cut.raw = sp::encode_chunk(c);
        cut.close_after = true;
    }
    // Three ways to be wrong. Fields end too early: two numbers where the greeting answer has
    // more. A length or count passes a limit or the body: 19 bytes of reconnect id against 18, or
    // 65535 generations with a single one following. Or the answer is well formed but cannot be
    // used, like the unknown id 99. Message 15031 names the answer's number, its name and the
    // command it came for.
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
         {queued(&SyncSession::sendStartActions, &SyncSession::handleStartActionsResponse)},
         {answer(VZRESP_AUTH2, fields({num("u16", 1), num("u32", 0), num("u32", 0x7FFFFFFF)}))},
         "#8913"},
        {"a reconnect id longer than 18 bytes",
         {queued(&SyncSession::sendReconnectId, &SyncSession::handleReconnectIdResponse)},
         {answer(VZRESP_RECONNECT_ID, fields({text("str16", std::string(19, 'r'))}))},
         "#15031|3|VZRESP_RECONNECT_ID|VZCMD_RECONNECT_ID"},
        {"more generation numbers than the answer holds",
         {queued(&SyncSession::sendDoApplyUpload, &SyncSession::handleDoApplyUploadResponse, true)},
         {answer(VZRESP_UPLOAD, fields({num("u8", 0), num("u32", 1065992400), num("u32", 0),
                                        num("u16", 65535), num("u32", 1)}))},
         "#8913"},
        {"more download-file generations than the answer holds",
         {queued(&SyncSession::sendDoGetDnldFileInfo, &SyncSession::handleGetDnldFileInfoResponse)},
         {answer(VZRESP_DOWNLOAD_FILE_INFO,
                 fields({num("u32", 0), num("u32", 0), num("u32", 0), num("u32", 0), num("u16", 60000)}))},
         "#8913"},
        {"a restart the server cannot take up",
         {queued(&SyncSession::sendFlush, &SyncSession::handleRestartResponse)},
         {answer(VZRESP_RESTART, fields({num("u16", 9), num("u32", 0xFFFFFFFF)}))},
         "#15041"},
    };
    std::vector<std::unique_ptr<sp::SyncPeer>> peers;
    std::vector<TalkOutcome> outcomes;
    // A peer is made for each case up front; the one with a raw script is replaced further down,
    // once its handle is known.
    for (const Case& c : cases) peers.push_back(std::make_unique<sp::SyncPeer>(c.script, kTalkKey));
    {
        std::unique_ptr<SyncSession> session = this->session();
        for (size_t k = 0; k < cases.size(); ++k) {
            Case& c = cases[k];
            // Only the cut answer is raw. The others give just an id and a body and need no handle
            // from the test.
            if (!c.script.empty() && !c.script[0].raw.empty()) {
                // The raw chunk carries the handle the command is about to take.
                const uint16_t h = VZProtocolCommand::PeekNextCmdHdl();
                // Handles are counted for the whole process, so the greeting's is known only right
                // before its talk. It sits behind the two length bytes, low byte first: handle
                // 0x0123 gives raw[2] = 0x23 and raw[3] = 0x01.
                c.script[0].raw[2] = char(h & 0xFF);
                c.script[0].raw[3] = char(h >> 8);
                // The first peer was started with the unpatched script, so a new one takes its
                // place.
                peers[k] = std::make_unique<sp::SyncPeer>(c.script, kTalkKey);
            }
            outcomes.push_back(talk(*session, peers[k]->options(), c.sends));
        }
    }
    ASSERT_EQ(outcomes.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].what);
        // However the answer is broken, the list ends with the same general code; only the message
        // tells the cases apart.
        EXPECT_EQ(outcomes[k].result, 1);
        EXPECT_TRUE(has(outcomes[k].errors, cases[k].error)) << ::testing::PrintToString(outcomes[k].errors);
    }
}

// The caller's stop between two answers, and a server that goes silent: the list ends either way.
TEST_F(SyncConversation, AStopOrASilentServerEndsTheList) {
    testkit::Watchdog dog("stop and silence");
    // Used for both peers: the rules are replaced between the two constructions, so each peer gets
    // its own.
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
    // The greeting and SET_TIMEOUT are answered as usual, so the time-out is agreed on before the
    // silence begins.
    silence.command = VZCMD_START_ACTIONS;
    silence.twist = sp::Twist::Silent;
    setup.rules = {silence};
    sp::SyncPeer silent(setup);
    TalkOutcome stopped, quiet;
    double quiet_seconds = 0;
    {
        std::unique_ptr<SyncSession> session = this->session();
        // Silent after the greeting: the wait ends at the time-out the server agreed to (1 s).
        const auto start = std::chrono::steady_clock::now();
        // The prepare function runs after talk() has set 30 and lowers it to 1, which keeps the
        // wait short.
        quiet = talk(*session, silent.options(), normal_sequence(),
                     [](SyncSession& d) { d.protocol.timeout_asked = 1; });
        quiet_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Set only after the silent run, which would otherwise have ended by the stop and not by
        // the time-out.
        g_stop = true;
        stopped = talk(*session, stopping.options(), normal_sequence());
    }
    EXPECT_EQ(quiet.result, 1);
    EXPECT_FALSE(quiet.errors.empty());
    EXPECT_EQ(quiet.upload_status, "failed");
    // The measured time includes connecting and sending. The lower bound is a little under the
    // agreed second; the upper one only has to show that the wait came to an end.
    EXPECT_GE(quiet_seconds, 0.9);
    EXPECT_LT(quiet_seconds, 10.0);

    EXPECT_EQ(stopped.result, 5);
    EXPECT_TRUE(has(stopped.errors, "#13959")) << ::testing::PrintToString(stopped.errors);
    EXPECT_EQ(stopped.failure_cause, "UPLD_ERR_USER_ABORT_REQUEST");
    // The stop is noticed while the answers are awaited, so the twelve commands had already gone
    // out; the ABORT is then the thirteenth that the peer waits for.
    EXPECT_EQ(stopped.sent, int(normal_sequence().size()));
    // A bound for a loaded machine: the wait ends as soon as the ABORT is in.
    ASSERT_TRUE(stopping.wait_for(normal_sequence().size() + 1, 30000));
    EXPECT_EQ(stopping.received().back().id, VZCMD_ABORT);
}

// The download answer reaches the run's download apply: the peer's rows for the client's tables
// land in the database in one transaction.
TEST_F(SyncConversation, TheDownloadAnswerIsAppliedByTheRun) {
    testkit::Watchdog dog("download");
    // Answers the apply step's questions so that it runs through: no stop, hooks that succeed, a
    // download time that can be stored. Only the row counts at the end are kept.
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
    // The check itself succeeds and finds nothing, so no row has to be resolved. Returning false
    // from the check would say that it could not be made.
    class NoViolations : public DownloadIntegrity {
      public:
        bool AnyRIConflicts(bool* found, std::string*, std::string*) override {
            *found = false;
            return true;
        }
        bool ResolveRIViolation(Article*, Article*, const std::string&) override { return false; }
    };
    Run apply_run;
    NoViolations integrity;
    std::unique_ptr<SyncSession> session = this->session();
    // Called by TalkRun::ApplyDownload while talk() is still running, the only time when
    // protocol.tables points at a sorter. The captured locals must outlive that call.
    run_.apply = [&](RPInputSyncStream* stream) {
        std::vector<Article*> tables;
        // The tables are handed over in the sorter's order, which is also the order in which the
        // download's bytes are laid out below.
        for (TableSort_Table* t = session->protocol.tables->GetFirstTable(); t;
             t = session->protocol.tables->GetNextTable())
            tables.push_back(const_cast<Article*>(t->article));
        DownloadApply apply(info_.get(), &verbosity_, &apply_run, &integrity, DownloadApplyOptions{});
        const int code = apply.Apply(tables, stream);
        // 253 is what ApplyDownload returns for a download that went well; other codes are passed
        // on as they are.
        return code == DownloadApply::kOk ? 253 : code;
    };
    // The download: two parent rows (label and price left null), no child rows, no other rows.
    std::string download;
    // Filled in the same way as the sorter in talk(), from the same subscriptions with the same
    // indexes, so that both give the same table order. A different order would have rows read
    // against the wrong table's columns.
    TableSorter order(2, uint32_t(info_->article_count() + 8));
    std::vector<SyssyncRow*> subs;
    for (SyssyncRow* r = item_->GetFirstSubscription(); r; r = item_->GetNextSubscription())
        subs.push_back(r);
    for (uint32_t k = 0; k < subs.size(); ++k) info_->FillTableSorter(&order, subs[k], k);
    for (TableSort_Table* t = order.GetFirstTable(); t; t = order.GetNextTable()) {
        const Article* a = t->article;
        std::vector<sp::Column> columns;
        for (uint32_t c = 0; c < a->column_count; ++c) {
            sp::Column col;
            col.name = a->columns[c].name;
            col.domain = uint8_t(a->columns[c].domain);
            // Turns the metadata's column flags into the wire's bits, 0x80 for nullable and 0x40
            // for key, as the peer's codec expects them.
            col.flags = uint8_t(((a->columns[c].flags & Column::NULLABLE) ? 0x80 : 0) |
                                ((a->columns[c].flags & Column::PRIMARY_KEY) ? 0x40 : 0));
            columns.push_back(col);
        }
        if (std::string(a->table_name) == "parent")
            for (int64_t id : {11, 12}) {
                // Column 0 is the key, id. The others can be null as the table declares them, so
                // the row needs no values for them.
                std::vector<sp::Value> row(columns.size());
                row[0].number = id;
                for (size_t c = 1; c < row.size(); ++c) row[c].null = true;
                download += sp::encode_download_row(1, columns, row, sp::image_bitmap(columns));
            }
        // A zero byte ends a table's rows and is needed for a table without rows too. For child
        // and other it is all that the download holds.
        download.push_back('\0');
    }
    sp::PeerSetup setup;
    setup.password_key = kTalkKey;
    setup.server_bits = 1;
    setup.download = download;
    sp::SyncPeer peer(setup);
    // A download without an upload: no tables, transaction or apply command is sent, and the rows
    // are asked for right after the start actions.
    const std::vector<Queued> sends = {
        greet(),
        queued(&SyncSession::sendUserInfo),
        queued(&SyncSession::sendSubs),
        queued(&SyncSession::sendStartActions, &SyncSession::handleStartActionsResponse),
        queued(&SyncSession::sendDoGenDownload, &SyncSession::handleDoGenDownloadResponse),
        queued(&SyncSession::sendEndActions, &SyncSession::handleEndActionsResponse, true)};
    const TalkOutcome o = talk(*session, peer.options(), sends);
    // The function refers to locals of this test, while run_ lives on in the fixture.
    run_.apply = nullptr;
    // The 253 from the apply function stands for a good download within the run; the conversation
    // as a whole still ends with 0.
    EXPECT_EQ(o.result, 0) << ::testing::PrintToString(o.errors);
    EXPECT_EQ(apply_run.upserts, 2u);
    testkit::EsqlConnection check;
    // A new connection sees only committed rows, so finding both also shows that the transaction
    // was committed.
    ASSERT_EQ(check.connect(connect_string()), 0);
    EXPECT_EQ(testkit::esql_text(&check.ca, "SELECT count(*) FROM DBA.parent WHERE id IN (11, 12)"), "2");
}

// ---- Script versions -----------------------------------------------------------------------------

// A change of the script version met in the log decides the upload's script version, or stops the
// synchronization: an upload that waits names the publication of the subscription it waits for
// (kept as its subscription id), a continued download or a download alone cannot go on with it.
TEST_F(SyncConversation, AScriptVersionChangeSetsTheVersionOrStopsTheSynchronization) {
    SyssyncRow* third = nullptr;
    for (size_t k = 0; k < info_->subscription_count(); ++k) {
        SyssyncRow* r = info_->subscription_at(k);
        if (r->publication_name && std::string(r->publication_name->db()) == "pub3") third = r;
    }
    ASSERT_NE(third, nullptr);
    // The upload names what it waits for by subscription id. Were it equal to the publication id,
    // looking up the wrong one of the two would still find pub3.
    ASSERT_NE(third->sync_id, third->publication_id) << "told apart only when they differ";
    struct Case {
        const char* what;
        uint32_t type;
        bool continue_download, download_only;
        // 1 lets the synchronization go on, 0 stops it.
        int result;
        const char* error;           // reported (null: none)
        const char* script_version;  // afterwards (null: none)
        // Changes in one case only: with a download alone, type 1 becomes 2.
        uint32_t type_after;
        int forgotten;  // saved downloads dropped
    } cases[] = {
        {"a change inside the scanned range", 1, false, false, 1, nullptr, "v2", 1, 0},
        {"a change while a download is continued", 1, true, false, 0, "#19743", nullptr, 1, 1},
        {"a change with a download alone", 1, false, true, 0, "#19742", nullptr, 2, 0},
        {"an upload that waits for another subscription", 2, false, false, 0, "#19741|pub3", nullptr, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadData upload;
        upload.upload_type = c.type;
        upload.has_script_version = true;
        upload.script_version = "v2";
        // Set in each case, but only the waiting upload, type 2, is expected to report it, as
        // pub3.
        upload.waited_for = third->sync_id;
        // The upload lives for one round of the loop; the pointer is cleared at the end of the
        // round.
        run_.upload = &upload;
        run_.forgotten = 0;
        // A fresh session for each case, so a script version set by the first one cannot be taken
        // for the result of the next.
        std::unique_ptr<SyncSession> session = this->session();
        SyncSessionOptions o = options();
        o.continue_download = c.continue_download;
        o.download_only = c.download_only;
        session->BeginSynchronization(o);
        // Drops what BeginSynchronization may have reported, since the texts are compared as a
        // whole below.
        synctest::g_texts.clear();
        EXPECT_EQ(session->processScriptVerInfo(), c.result);
        if (c.error) {
            // The entire list is compared here, so a second error would fail the case even if the
            // expected one is there.
            EXPECT_EQ(errors(), std::vector<std::string>{c.error});
        } else {
            EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
        }
        // Takes two null pointers as equal, which is how the cases without a version pass.
        EXPECT_STREQ(session->GetScriptVer(), c.script_version);
        EXPECT_EQ(upload.upload_type, c.type_after);
        EXPECT_EQ(run_.forgotten, c.forgotten);
        run_.upload = nullptr;
    }
}

}  // namespace
