// The log transfer manager driven as a replication-server host drives it: the four entry points
// through dlopen, a host that reads the language (testkit/transfer_host.h), generated logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/log_append.h"
#include "testkit/product_session.h"
#include "testkit/transfer_host.h"

using testkit::Captured;
using testkit::TransferHost;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kDate = 224472120;

testkit::LogTable people() {
    testkit::LogTable t;
    t.name = "people";
    t.columns = {{"id", 2, 4, false}, {"name", 7, 200, true}};
    t.key = {0};
    return t;
}

Bytes row(const testkit::LogTable& t, const Bytes& a, const Bytes& b) {
    testkit::LogStream s;
    s.row(t, {&a, &b});
    return s.bytes;
}

class TransferExport : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        ep_.init = entry<decltype(ep_.init)>("DBTDXKInit");
        ep_.process = entry<decltype(ep_.process)>("DBTDXKProcessLog");
        ep_.set_trunc = entry<decltype(ep_.set_trunc)>("DBTDXKSetTrunc");
        ep_.fini = entry<decltype(ep_.fini)>("DBTDXKFini");
        ASSERT_TRUE(ep_.init && ep_.process && ep_.set_trunc && ep_.fini);
        log_ = dir_.file("transfer.log");
    }

    // Two connections interleaved: committed work, a rollback, an empty transaction, a table that
    // is not replicated.
    void write_log() {
        testkit::LogWriter w;
        const testkit::LogTable t = people();
        testkit::LogTable local = people();
        local.name = "local";
        const Bytes one = testkit::log_int(1, 4), two = testkit::log_int(2, 4),
                    three = testkit::log_int(3, 4);
        const Bytes quoted = testkit::log_lstring("it's, @x='y'\n\"z\"");
        const Bytes plain = testkit::log_lstring("bo");
        w.op(testkit::LOG_STARTUP, -1, -1, testkit::log_int(uint32_t(kDate), 4));
        w.connect(1, "ann", kDate);
        w.connect(2, "bob", kDate);
        w.define_table(7, t);
        w.op(testkit::LOG_REPLICATE_TABLE, 7, -1);
        w.define_table(8, local);
        w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 1);
        w.insert(7, 1, {}, t, {&one, &quoted});
        w.insert(8, 1, {}, local, {&one, &plain});
        w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 2);
        w.insert(7, 2, {}, t, {&two, &plain});
        w.commit(1);
        w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 1);
        // A replicated table's identity is the whole row.
        w.row_change(testkit::LOG_UPDATE, 7, 1, {}, row(t, one, quoted),
                     {{1, false, testkit::log_lstring("cy")}});
        w.commit(1);
        w.commit(2);
        w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 1);
        w.insert(7, 1, {}, t, {&three, &plain});
        w.simple(testkit::LOG_ROLLBACK, -1, 1);
        w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 2);
        w.commit(2);
        w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 2);
        w.remove(7, 2, {}, row(t, two, plain));
        w.commit(2);
        ASSERT_TRUE(w.write(log_));
    }

    void setup(TransferHost& host) {
        host.parms.errorrtn = Captured::on_error;
        host.parms.msgrtn = Captured::on_message;
        host.parms.connectparms = const_cast<char*>("ServerName=srv;DatabaseName=db");
        host.parms.logname = &log_[0];
    }

    const std::vector<std::string> kAll = {
        "insert people id=n:1 name=s:it's, @x='y'\n\"z\"",
        "update people name=s:cy id=n:1 before id=n:1 name=s:it's, @x='y'\n\"z\"",
        "insert people id=n:2 name=s:bo",
        "delete people id=n:2 name=s:bo",
    };

    testkit::TransferEntryPoints ep_;
    std::string log_;
};

// DBCheckOutput, the rule for the commands a front end writes itself: no name is no output, and an
// output is judged only with the database's files known (a database that cannot be opened gave its
// own side file as a place to write).
TEST_F(TransferExport, AnOutputIsJudgedOnlyWithTheDatabasesFilesKnown) {
    auto check = entry<int (*)(an_output_check*)>("DBCheckOutput");
    ASSERT_TRUE(check);
    const std::string side = path_ + "-def", fresh = dir_.file("commands.txt");
    const std::string good = connect_string(), refused = "UID=DBA;PWD=wrong;DBF=" + path_;
    struct Case {
        const char* what;
        const char* output;
        const std::string& connect;
        int want;
        std::string said;
    } cases[] = {
        {"no name", nullptr, good, 1, "#29961"},
        {"an empty name", "", good, 1, "#29961"},
        {"the side file of a database that cannot be opened", side.c_str(), refused, 1, "#29962|" + side},
        {"the side file of the database", side.c_str(), good, 1, "#29781|" + side + "|"},
        {"a new file", fresh.c_str(), good, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Captured::clear();
        char target[4096] = "";
        an_output_check c{};
        c.version = DB_TOOLS_VERSION_NUMBER;
        c.errorrtn = Captured::on_error;
        c.output = k.output;
        c.connectparms = k.connect.c_str();
        c.target = target;
        c.target_size = sizeof target;
        EXPECT_EQ(check(&c), k.want);
        if (k.want != 0) {
            EXPECT_TRUE(Captured::has(Captured::errors(), k.said))
                << testing::PrintToString(Captured::errors());
        } else {
            EXPECT_EQ(std::string(target), fresh);
        }
    }
}

TEST_F(TransferExport, TheHostReceivesEveryCommittedChangeOnceAndInOrder) {
    write_log();
    TransferHost host(ep_);
    setup(host);
    ASSERT_EQ(host.start(), 0) << testing::PrintToString(Captured::errors());
    const int rc = host.scan();
    EXPECT_TRUE(rc == 0 || rc == -100 || rc == 253) << rc << testing::PrintToString(Captured::errors());
    EXPECT_EQ(host.problems, std::vector<std::string>{});
    EXPECT_EQ(host.changes, kAll);
    // Begin, operations, commit, transaction by transaction; queue ids only grow.
    std::vector<uint32_t> kinds;
    for (size_t i = 0; i < host.commands.size(); ++i) {
        kinds.push_back(host.commands[i].kind);
        if (i) {
            EXPECT_LT(host.commands[i - 1].qid, host.commands[i].qid);
        }
        // The transaction id: its end, then the server and database names in hexadecimal.
        const std::string& tran = host.commands[i].tran;
        char end[17];
        snprintf(end, sizeof end, "%016llx", static_cast<unsigned long long>(host.commands[i].end));
        EXPECT_EQ(tran.substr(0, 16), end);
        EXPECT_EQ(tran.substr(16, 60), std::string(54, '0') + "737276");
        EXPECT_EQ(tran.substr(76, 60), std::string(56, '0') + "6462");
        EXPECT_EQ(host.commands[i].qid.substr(12, 16), end);
        EXPECT_EQ(host.commands[i].time.size(), 16u);
    }
    EXPECT_EQ(kinds, (std::vector<uint32_t>{0, 100, 200, 0, 100, 200, 0, 100, 200, 0, 100, 200}));
    EXPECT_EQ(host.truncate(), 1);
}

TEST_F(TransferExport, AHostThatStopsResumesWithoutLossOrRepeats) {
    write_log();
    std::string last;
    std::vector<std::string> got;
    {
        TransferHost host(ep_);
        setup(host);
        host.refuse_at = 4;  // the second transaction's operation
        ASSERT_EQ(host.start(), 0);
        EXPECT_NE(host.scan(), 0);
        last = host.last_qid;
        got = host.changes;
        EXPECT_EQ(host.truncate(), 1);
    }
    TransferHost again(ep_);
    setup(again);
    ASSERT_EQ(again.start(), 0);
    again.last_qid = last;
    const int positioned = again.resume();
    EXPECT_TRUE(positioned == 0 || positioned == -100 || positioned == 253) << positioned;
    const int rc = again.scan();
    EXPECT_TRUE(rc == 0 || rc == -100 || rc == 253) << rc;
    EXPECT_EQ(again.problems, std::vector<std::string>{});
    got.insert(got.end(), again.changes.begin(), again.changes.end());
    EXPECT_EQ(got, kAll);
}

TEST_F(TransferExport, QueueIdsAreCheckedBeforeUse) {
    write_log();
    TransferHost host(ep_);
    setup(host);
    ASSERT_EQ(host.start(), 0);
    const std::string zeros(64, '0');
    struct Case {
        const char* what;
        std::string id;
        int process, trunc;
        const char* error;
    } cases[] = {
        {"type 02", std::string(8, '0') + "02" + std::string(54, '0'), 2, 0, "#8022|02"},
        {"not hexadecimal", std::string(8, '0') + "01" + std::string(18, '0') + "zz" + std::string(34, '0'),
         2, 0, "#8022|01"},
        {"too short", std::string(8, '0') + "01" + "00", 2, 0, "#8022|01"},
        {"too long", std::string(8, '0') + "01" + std::string(56, '0'), 2, 0, "#8022|01"},
        {"no type at all", "12", 2, 0, "#8022|12"},
    };
    for (const Case& c : cases) {
        Captured::clear();
        EXPECT_EQ(host.process(c.id.c_str(), 0), c.process) << c.what;
        std::string id = c.id;
        EXPECT_EQ(ep_.set_trunc(host.handle, &id[0]), c.trunc) << c.what;
        EXPECT_EQ(Captured::errors(), (std::vector<std::string>{c.error, c.error})) << c.what;
    }
    // No queue id: nothing to truncate.
    EXPECT_EQ(ep_.set_trunc(host.handle, nullptr), 1);
    char empty[] = "";
    EXPECT_EQ(ep_.set_trunc(host.handle, empty), 1);
    EXPECT_TRUE(host.commands.empty());
}

// A folder of logs where none is left to read refuses the start and says so.
TEST_F(TransferExport, AFolderWithoutALogToReadIsRefusedWithAReason) {
    const std::string folder = dir_.file("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const char* other : {"", "notes.txt"}) {
        if (*other) {
            FILE* f = fopen((folder + "/" + other).c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("no log here\n", f);
            fclose(f);
        }
        Captured::clear();
        TransferHost host(ep_);
        setup(host);
        host.parms.logname = nullptr;
        host.parms.logdir = const_cast<char*>(folder.c_str());
        EXPECT_NE(host.start(), 0) << other;
        EXPECT_EQ(Captured::errors(), std::vector<std::string>{"#29734|" + folder}) << other;
        // A file that is no log is named as passed over.
        EXPECT_EQ(Captured::has(Captured::messages(), "#29795|" + folder + "/notes.txt"), *other != 0)
            << other << ::testing::PrintToString(Captured::messages());
        EXPECT_TRUE(host.commands.empty());
    }
}

// Out of descriptors when the log folder is listed, the listing fails with the reason: passing the
// folder over would read a history without its old logs.
std::vector<int> g_held;
short fill_on_listing(const char* text) {
    if (std::strncmp(text, "#5543|", 6) == 0)
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) g_held.push_back(fd);
    return Captured::on_message(text);
}
short release_on_error(const char* text) {
    for (int fd : g_held) close(fd);
    g_held.clear();
    return Captured::on_error(text);
}

TEST_F(TransferExport, AFolderThatCannotBeListedForWantOfDescriptorsSaysSo) {
    const std::string folder = dir_.file("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (bool short_of_files : {false, true}) {
        Captured::clear();
        TransferHost host(ep_);
        setup(host);
        host.parms.logname = nullptr;
        host.parms.logdir = const_cast<char*>(folder.c_str());
        host.parms.errorrtn = release_on_error;
        if (short_of_files) host.parms.msgrtn = fill_on_listing;
        EXPECT_NE(host.start(), 0);
        EXPECT_TRUE(g_held.empty());
        const std::vector<std::string> expected = {
            short_of_files ? "#29980|" + folder + "/|#5028" /* "Too many open files" */ : "#29734|" + folder};
        EXPECT_EQ(Captured::errors(), expected) << ::testing::PrintToString(Captured::messages());
    }
}

// A range that is no range is a refused parameter (255, as the translator's), said, and nothing is
// read; a range whose start is not before its stop, or at the largest offset, holds no operation and
// is refused the same way.
TEST_F(TransferExport, ARangeThatHoldsNoOperationIsARefusedParameter) {
    write_log();
    const struct {
        const char* range;
        const char* said;
    } cases[] = {{"abc", "#6186|abc"},
                 {"5000,10", "#29900|5000,10"},
                 {"10,10", "#29900|10,10"},
                 {"18446744073709551615", "#29976|18446744073709551615"}};
    for (const auto& c : cases) {
        Captured::clear();
        TransferHost host(ep_);
        setup(host);
        host.parms.range = const_cast<char*>(c.range);
        EXPECT_EQ(host.start(), 255) << c.range;
        EXPECT_TRUE(Captured::has(Captured::messages(), c.said))
            << c.range << ::testing::PrintToString(Captured::messages());
        EXPECT_TRUE(host.commands.empty()) << c.range;
    }
}

TEST_F(TransferExport, TheForClausePasswordReachesOnlyTheHost) {
    write_log();
    TransferHost host(ep_);
    setup(host);
    host.parms.options = DXK_OPT_FOR_CLAUSE;
    host.parms.for_user = const_cast<char*>("rep'user");
    host.parms.for_password = const_cast<char*>("pa'ss");
    ASSERT_EQ(host.start(), 0);
    host.scan();
    ASSERT_FALSE(host.commands.empty());
    EXPECT_EQ(host.commands[0].body, "begin transaction for 'rep''user'/'pa''ss'\n");
    EXPECT_EQ(host.changes, kAll);
}

TEST_F(TransferExport, AnOldRecordWithTheCommandCallbackWithoutContext) {
    write_log();
    static std::vector<uint32_t> kinds;
    kinds.clear();
    a_dxk_parms p = {};
    p.errorrtn = Captured::on_error;
    p.msgrtn = Captured::on_message;
    p.dxgrtn_old = [](a_dxg_info* info, unsigned long long) {
        kinds.push_back(info->kind);
        return 1;
    };
    p.logdir = dir_.path().empty() ? nullptr : const_cast<char*>(dir_.path().c_str());
    void* handle = nullptr;
    ASSERT_EQ(ep_.init(&handle, &p), 0) << testing::PrintToString(Captured::errors());
    ep_.process(handle, nullptr, 0);
    ep_.fini(handle);
    EXPECT_EQ(kinds.size(), 12u);
    ep_.fini(nullptr);
}

// The host's older and newer ways of being called: the progress callback says the scan runs, the
// yield callback of an old record is called after every operation and its stop flag cancels the
// scan, and positioning with neither a range nor a queue id reads the log from its start.
TEST_F(TransferExport, ProgressYieldAndPositioningWithoutAPoint) {
    write_log();
    {
        static std::vector<std::string> progress;
        progress.clear();
        TransferHost host(ep_);
        setup(host);
        host.parms.version = 6;
        host.parms.progressrtn = [](void* context, int status, unsigned long long, unsigned long long,
                                    char* text) -> unsigned {
            EXPECT_EQ(context, &progress);
            progress.push_back(std::to_string(status) + " " + (text ? text : ""));
            return 0;
        };
        host.parms.progress_context = &progress;
        ASSERT_EQ(host.start(), 0);
        const int rc = host.scan();
        EXPECT_TRUE(rc == 0 || rc == -100 || rc == 253) << rc << testing::PrintToString(Captured::errors());
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), "2 #9387");
        EXPECT_EQ(host.changes, kAll);
    }
    {
        struct Yield {
            int calls = 0, stop_after = 0, commands = 0;
            unsigned stop = 0;
        };
        static Yield y;
        for (int stop_after : {0, 3}) {
            y = Yield{};
            y.stop_after = stop_after;
            TransferHost host(ep_);
            setup(host);
            host.parms.version = 4;
            host.parms.stop = &y.stop;
            host.parms.dxgrtn_old = [](a_dxg_info*, unsigned long long) {
                ++y.commands;
                return 1;
            };
            host.parms.yieldrtn = [](a_yield_parm* parm) {
                EXPECT_EQ(parm->stop, &y.stop);
                if (++y.calls == y.stop_after) *parm->stop = 1;
            };
            ASSERT_EQ(host.start(), 0);
            const int rc = host.scan();
            if (stop_after == 0) {
                EXPECT_GT(y.calls, 10) << "called after every operation";
                EXPECT_EQ(y.commands, 12);
            } else {
                EXPECT_EQ(y.calls, stop_after);
                EXPECT_EQ(rc, -101);
                EXPECT_EQ(y.commands, 0);
            }
        }
    }
    {
        TransferHost host(ep_);
        setup(host);
        ASSERT_EQ(host.start(), 0);
        const int positioned = host.process(nullptr, 1);
        EXPECT_TRUE(positioned == 0 || positioned == -100 || positioned == 253) << positioned;
        // No point to start from: the pass reads the whole log, and what it reads is sent once.
        EXPECT_EQ(host.changes, kAll);
        const size_t sent = host.commands.size();
        host.scan();
        EXPECT_EQ(host.commands.size(), sent);
        EXPECT_EQ(host.duplicates, 0u);
        EXPECT_EQ(host.problems, std::vector<std::string>{});
    }
}

// A running database's live log, followed by the host while another connection commits, across a
// rename of the log: the published table's changes arrive once and in order.
class TransferLive : public TransferExport {
  protected:
    struct Session : testkit::EsqlConnection {
        // Runs and commits the statement.
        bool run(const std::string& sql) {
            if (EsqlConnection::run(sql) < 0) return false;
            dbpp_commit(&ca, 0);
            return ca.sqlcode >= 0;
        }
    };

    void create() {
        file_ = dir_.file("live.db");
        {
            Session s;
            db_string_connect(&s.ca, connect_string().c_str());
            ASSERT_EQ(s.ca.sqlcode, 0);
            ASSERT_TRUE(s.run("CREATE DATABASE '" + file_ + "' LOG ON '" + dir_.file("live.log") +
                              "' DBA PASSWORD 'pw'"));
        }
        connect_ = "UID=DBA;PWD=pw;DBF=" + file_;
        Session s;
        db_string_connect(&s.ca, connect_.c_str());
        ASSERT_EQ(s.ca.sqlcode, 0);
        ASSERT_TRUE(s.run("CREATE TABLE sent (id INT PRIMARY KEY, v VARCHAR(40))"));
        ASSERT_TRUE(s.run("CREATE TABLE kept (id INT PRIMARY KEY)"));
        ASSERT_TRUE(s.run("CREATE PUBLICATION outgoing (TABLE sent)"));
    }

    std::string file_, connect_;
};

TEST_F(TransferLive, TheHostFollowsTheLiveLogAcrossARename) {
    create();
    if (HasFatalFailure()) return;
    constexpr int kRows = 120, kRenameAfter = 30;
    TransferHost host(ep_);
    host.parms.errorrtn = Captured::on_error;
    host.parms.msgrtn = Captured::on_message;
    host.parms.connectparms = &connect_[0];
    // What went wrong on the host's side; the writer is stopped and joined before it is shown.
    std::string failure;
    auto errors = [] {
        std::string text;
        for (const std::string& e : Captured::errors()) text += e + "; ";
        for (const std::string& e : Captured::messages()) text += e + "; ";
        return text;
    };
    // The host is there before the work starts: it starts at the live log.
    if (host.start() != 0) failure = "no start: " + errors();

    std::atomic<bool> writer_failed{!failure.empty()};
    std::string writer_error;  // read once the writer is joined
    const std::string backups = dir_.file("backups");
    std::thread writer([&] {
        Session s;
        db_string_connect(&s.ca, connect_.c_str());
        if (s.ca.sqlcode != 0) {
            writer_failed = true;
            return;
        }
        for (int i = 0; i < kRows && !writer_failed; ++i) {
            const std::string n = std::to_string(i);
            for (const std::string& sql :
                 {"INSERT INTO sent VALUES (" + n + ", 'row " + n + "')",
                  "INSERT INTO kept VALUES (" + n + ")",
                  i == kRenameAfter ? "BACKUP DATABASE DIRECTORY '" + backups +
                                          "' TRANSACTION LOG ONLY TRANSACTION LOG RENAME"
                                    : std::string()}) {
                if (sql.empty() || writer_failed || s.run(sql)) continue;
                writer_error = sql + ": " + std::to_string(s.ca.sqlcode) + " " +
                               std::string(s.ca.sqlerrmc, strnlen(s.ca.sqlerrmc, sizeof s.ca.sqlerrmc));
                writer_failed = true;
            }
        }
    });

    int restarts = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (failure.empty() && !writer_failed && std::chrono::steady_clock::now() < deadline) {
        const int rc = host.scan();
        if (host.changes.size() >= size_t(kRows)) break;
        if (host.truncate() != 1) failure = "truncation refused";
        if (rc == 0 || rc == -100 || rc == 253) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (rc != -102 && rc != -103) {
            failure = "scan " + std::to_string(rc) + " " + errors();
            break;
        }
        // The log moved: the host starts again and resumes after what it has.
        ++restarts;
        host.stop();
        if (host.start() != 0) {
            failure = "no restart: " + errors();
            break;
        }
        const int positioned = host.resume();
        if (positioned != 0 && positioned != -100 && positioned != 253)
            failure = "resumed with " + std::to_string(positioned) + " " + errors();
    }
    if (!failure.empty()) writer_failed = true;
    writer.join();
    ASSERT_EQ(failure, "");
    ASSERT_FALSE(writer_failed.load()) << writer_error;
    std::vector<std::string> want;
    for (int i = 0; i < kRows; ++i)
        want.push_back("insert sent id=n:" + std::to_string(i) + " v=s:row " + std::to_string(i));
    EXPECT_EQ(host.changes, want);
    EXPECT_EQ(host.problems, std::vector<std::string>{});
    EXPECT_LE(restarts, 2);
    // A transaction ends after the one before it, though the log's last page grew under the reader.
    for (size_t i = 1; i < host.commands.size(); ++i)
        EXPECT_LE(host.commands[i - 1].end, host.commands[i].end) << i;
    // Each transaction of the stand-in's log opens with its begin.
    EXPECT_FALSE(Captured::has(Captured::errors(), "#6187")) << errors();
}

// National text from a real log reaches the host in UTF-16 (little-endian), inline values and the
// parts of a long value staged by the scan alike, in every image of a row.
TEST_F(TransferLive, NationalTextArrivesInUtf16) {
    create();
    if (HasFatalFailure()) return;
    Session s;
    db_string_connect(&s.ca, connect_.c_str());
    ASSERT_EQ(s.ca.sqlcode, 0);
    ASSERT_TRUE(s.run("CREATE TABLE nat (id INT PRIMARY KEY, n NVARCHAR(20), ln LONG NVARCHAR)"));
    ASSERT_TRUE(s.run("CREATE PUBLICATION nationals (TABLE nat)"));
    TransferHost host(ep_);
    host.parms.errorrtn = Captured::on_error;
    host.parms.msgrtn = Captured::on_message;
    host.parms.connectparms = &connect_[0];
    host.parms.options = DXK_OPT_INLINE_LIMIT | DXK_OPT_LANGUAGE;
    host.parms.inline_limit = 256;
    host.parms.language_level = 101;
    ASSERT_EQ(host.start(), 0) << testing::PrintToString(Captured::errors());
    // Each unit once in one, two and four bytes of UTF-8; the long value takes two parts in UTF-16.
    std::string long_utf8;
    std::u16string long_utf16;
    for (int i = 0; i < 500; ++i) {
        long_utf8 += "a\xC3\xA9\xF0\x9F\x98\x80";
        long_utf16 += u"a\u00E9\U0001F600";
    }
    std::string wide;
    for (char16_t c : long_utf16) {
        wide += char(c & 0xFF);
        wide += char(c >> 8);
    }
    for (const std::string& sql :
         {"INSERT INTO nat VALUES (1, N'A\xC3\xA9\xF0\x9F\x98\x80', N'" + long_utf8 + "')",
          std::string("UPDATE nat SET n = N'\xE2\x82\xAC' WHERE id = 1"), std::string("DELETE FROM nat")})
        ASSERT_TRUE(s.run(sql)) << sql;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int rc = 0; host.changes.size() < 5 && (rc == 0 || rc == -100 || rc == 253) &&
                     std::chrono::steady_clock::now() < deadline;)
        rc = host.scan();
    EXPECT_EQ(host.problems, std::vector<std::string>{});
    EXPECT_EQ(Captured::errors(), std::vector<std::string>{});
    // The parts apart: their words, and their bytes joined.
    std::vector<std::string> rows, heads;
    std::string joined;
    for (const std::string& c : host.changes) {
        if (c.rfind("part ", 0) != 0) {
            rows.push_back(c);
            continue;
        }
        size_t at = c.find("changed ") + 8;
        if (c.compare(at, 19, "with log textlen = ") == 0) at = c.find(' ', at + 19) + 1;
        heads.push_back(c.substr(0, at));
        joined += c.substr(at);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "insert nat id=n:1 n=x:4100E9003DD800DE ln=w:hastext always_rep",
                        "update nat n=x:AC20 before id=n:1 n=x:4100E9003DD800DE ln=w:notrep always_rep",
                        "delete nat id=n:1 n=x:AC20 ln=w:always_rep",
                    }));
    // The declared total is twice the stored length; the parts cut the 4000 bytes of UTF-16 at 3072.
    const std::string first =
        "part nat.ln first changed with log textlen = " + std::to_string(2 * long_utf8.size()) + " ";
    EXPECT_EQ(heads, (std::vector<std::string>{first, "part nat.ln last changed "}));
    EXPECT_EQ(joined.size(), wide.size());
    EXPECT_TRUE(joined == wide) << "the long value's parts are not its UTF-16 text";
}

// A log truncated without a copy is gone: a host that comes back with a queue id inside it is told
// so, and nothing is sent as if the rest had followed.
TEST_F(TransferLive, AResumeInsideALogTruncatedWithoutACopyIsRefused) {
    create();
    if (HasFatalFailure()) return;
    TransferHost host(ep_);
    host.parms.errorrtn = Captured::on_error;
    host.parms.msgrtn = Captured::on_message;
    host.parms.connectparms = &connect_[0];
    ASSERT_EQ(host.start(), 0) << testing::PrintToString(Captured::errors());
    Session s;
    db_string_connect(&s.ca, connect_.c_str());
    ASSERT_EQ(s.ca.sqlcode, 0);
    const std::string backups = dir_.file("backups");
    for (const std::string& sql :
         {std::string("INSERT INTO sent VALUES (1, 'a')"),
          "BACKUP DATABASE DIRECTORY '" + backups + "' TRANSACTION LOG ONLY TRANSACTION LOG RENAME",
          std::string("INSERT INTO sent VALUES (2, 'b')")})
        ASSERT_TRUE(s.run(sql)) << sql;
    for (int rc = 0; host.changes.size() < 2 && (rc == 0 || rc == -100 || rc == 253);) {
        rc = host.scan();
        if (rc == -102) {
            host.stop();
            ASSERT_EQ(host.start(), 0);
            rc = host.resume();
        }
    }
    ASSERT_EQ(host.changes.size(), 2u);
    ASSERT_TRUE(s.run("BACKUP DATABASE DIRECTORY '' TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE"));
    ASSERT_TRUE(s.run("INSERT INTO sent VALUES (3, 'c')"));
    host.stop();
    ASSERT_EQ(host.start(), 0);
    Captured::clear();
    EXPECT_EQ(host.resume(), 247);
    // The old log the rename left, the position asked for, and where the live log starts.
    EXPECT_TRUE(Captured::has(Captured::errors(), "#8052|")) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(host.changes.size(), 2u);
}

}  // namespace
