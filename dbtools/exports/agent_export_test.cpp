// DBQuillanSQL as a front end calls it, through the library opened with dlopen.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "esqlrt.h"
#include "kxtool.h"
#include "kxversion.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/product_library.h"
#include "testkit/product_session.h"
#include "testkit/repl_message.h"
#include "testkit/stepped_child.h"

using testkit::Captured;

namespace {

class Agent : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        run_ = entry<int (*)(a_quillan_sql*)>("DBQuillanSQL");
        ASSERT_TRUE(run_);
        Captured::clear();
    }
    a_quillan_sql record(unsigned char flags, short (*wait)(int), const std::string& connect) {
        a_quillan_sql r{};
        r.version = 17008;
        r.errorrtn = Captured::on_error;
        r.msgrtn = Captured::on_message;
        r.waitrtn = wait;
        connect_ = connect;
        r.connectparms = connect_.c_str();
        r.flags = flags;
        r.memory_limit = 1 << 20;
        return r;
    }

    int (*run_)(a_quillan_sql*) = nullptr;
    std::string connect_;
};

// A caller's wait routine waits: one that returned at once would spin a core beside the agent.
short keep_going(int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 1;
}

// The agent refuses a record version it does not know and a database it cannot reach, each with
// result 1, and gives the caller's record back as it was.
TEST_F(Agent, RefusesWhatItCannotRun) {
    struct Case {
        const char* what;
        unsigned short version;
        std::string connect;
        const char* error;
    } cases[] = {
        {"a version it does not know", 15000, connect_string(), "#5521"},
        {"no database", 17008, "UID=DBA;PWD=sql;DBF=" + connect_string().substr(20) + ".none", "#6667"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Captured::clear();
        a_quillan_sql r = record(QUILLAN_FLAG_ONCE, keep_going, c.connect);
        r.version = c.version;
        EXPECT_EQ(run_(&r), 1);
        EXPECT_TRUE(Captured::has(Captured::errors(), c.error)) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(r.errorrtn, &Captured::on_error);
    }
}

// Every run starts with the banner; one whose parts cannot all be made (here: a database not set up
// for replication, without links) says it stopped, fails, and ends its progress as any run.
namespace progress {
std::vector<std::string> g_seen;
short title(const char* text) {
    g_seen.push_back(std::string("title:") + text);
    return 1;
}
short display(const char* text) {
    g_seen.push_back(std::string("display:") + text);
    return 1;
}
short moved(unsigned percent, unsigned total, unsigned long long position, unsigned long long range, double) {
    g_seen.push_back("progress:" + std::to_string(percent) + "/" + std::to_string(total) + " at " +
                     std::to_string(position) + " of " + std::to_string(range));
    return 1;
}
}  // namespace progress

TEST_F(Agent, StartsWithTheBannerAndEndsItsProgressWhenAPartIsMissing) {
    progress::g_seen.clear();
    a_quillan_sql r = record(QUILLAN_FLAG_ONCE, keep_going, connect_string());
    r.titlertn = progress::title;
    r.title_suffix = "agent";
    r.displayrtn = progress::display;
    r.progressrtn = progress::moved;
    EXPECT_EQ(run_(&r), 1);
    const std::vector<std::string>& said = Captured::messages();
    ASSERT_GE(said.size(), 3u) << testing::PrintToString(said);
    EXPECT_EQ(said[0].rfind("#9428", 0), 0u) << said[0];
    EXPECT_NE(said[0].find(KX_VERSION_TEXT), std::string::npos) << said[0];
    EXPECT_EQ(said[1], "");
    EXPECT_TRUE(Captured::has(Captured::errors(), "#6679")) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(Captured::has(Captured::errors(), "#9392")) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(said.back(), "#6676");
    EXPECT_EQ(progress::g_seen,
              (std::vector<std::string>{"title:test #6676 - agent", "display:#6676",
                                        "progress:0/100 at 0 of 1", "progress:100/0 at 1 of 0"}));
}

// Two agents at once in one process: each run's errors reach its own caller only, also when the
// other run starts while the first is under way (here: once the first has connected).
namespace two_runs {
std::mutex g_lock;
std::vector<std::string> g_errors[2];
std::thread::id g_first_thread;
std::function<void()> g_once_connected;
short error_a(const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_errors[0].push_back(text);
    return 0;
}
short error_b(const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_errors[1].push_back(text);
    return 0;
}
short quiet(const char*) {
    return 0;
}
void on_call(void*, int phase, const char* call, const _sqlca*, const char*, int32_t sqlcode) {
    if (phase != 1 || sqlcode != 0 || strcmp(call, "db_string_connect") != 0 ||
        std::this_thread::get_id() != g_first_thread || !g_once_connected)
        return;
    std::function<void()> run = std::move(g_once_connected);
    g_once_connected = nullptr;
    run();
}
}  // namespace two_runs

TEST_F(Agent, TwoRunsAtOnceKeepTheirErrorsApart) {
    using namespace two_runs;
    // Neither database is set up for replication: each run stops with the same error.
    const std::string other = connect_string().substr(20) + ".other.db";
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(other, testkit::EsqlDbSpec{}, &error)) << error;
    const std::string other_connect = "UID=DBA;PWD=sql;DBF=" + other;
    a_quillan_sql a = record(QUILLAN_FLAG_ONCE, keep_going, connect_string());
    a.errorrtn = error_a;
    a.warningrtn = error_a;
    a.msgrtn = quiet;
    a_quillan_sql b{};
    b.version = 17008;
    b.errorrtn = error_b;
    b.warningrtn = error_b;
    b.msgrtn = quiet;
    b.waitrtn = keep_going;
    b.connectparms = other_connect.c_str();
    b.flags = QUILLAN_FLAG_ONCE;
    b.memory_limit = 1 << 20;
    int b_result = -1;
    std::thread b_thread;
    g_first_thread = std::this_thread::get_id();
    // The other run starts once the first has connected and before it finds its links; the first
    // goes on a while later (the call it is in holds what the other needs to connect).
    g_once_connected = [&] {
        b_thread = std::thread([&] { b_result = run_(&b); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    };
    esqlrt_control_trace(on_call, nullptr);
    EXPECT_EQ(run_(&a), 1);
    ASSERT_TRUE(b_thread.joinable());
    b_thread.join();
    esqlrt_control_trace(nullptr, nullptr);
    EXPECT_EQ(b_result, 1);
    EXPECT_EQ(g_errors[0], (std::vector<std::string>{"#6679", "#9392"}));
    EXPECT_EQ(g_errors[1], (std::vector<std::string>{"#6679", "#9392"}));
}

// One database of a replication setup, reached through the server as its users reach it: its own
// publisher, a table "places" published whole to every other site it names.
class Site {
  public:
    Site(const std::string& path, const std::string& name) : path_(path), name_(name) {}
    ~Site() {
        if (open_) db_fini(&ca_);
    }
    // Created by the server from `utility` (a database it can open), with a transaction log.
    bool make(Site& utility, const std::vector<std::string>& others, std::string* error) {
        const std::string log = path_.substr(0, path_.size() - 3) + ".log";
        if (!utility.run("CREATE DATABASE '" + path_ + "' LOG ON '" + log + "' DBA PASSWORD 'sql'")) {
            *error = utility.message();
            return false;
        }
        if (!open(error)) return false;
        // The publisher and the other sites as users (no login of their own); link settings from
        // the database's remote options.
        std::vector<std::string> s = {
            "INSERT INTO SYS.SYSOPTIONS VALUES ('PUBLIC', 'External_remote_options', 'Off')"};
        unsigned id = 101;
        for (const std::string& u : others)
            s.push_back("INSERT INTO SYS.SYSLOGIN VALUES (" + std::to_string(++id) + ", '" + u + "', NULL)");
        s.push_back("INSERT INTO SYS.SYSLOGIN VALUES (" + std::to_string(++id) + ", '" + name_ + "', NULL)");
        for (const std::string& sql : s)
            if (auto r = run(sql); !r) {
                *error = r.message();
                return false;
            }
        return true;
    }
    bool open(std::string* error) {
        if (db_init(&ca_) == 0) return false;
        open_ = true;
        const std::string text = "UID=DBA;PWD=sql;DBF=" + path_;
        if (db_string_connect(&ca_, text.c_str()) != 1) {
            *error = message();
            return false;
        }
        return true;
    }
    std::string message() {
        char buf[256];
        return sqlerror_message(&ca_, buf, sizeof buf);
    }
    _sqlca* area() { return &ca_; }
    // Runs and commits; the statement and the server's text on failure.
    ::testing::AssertionResult run(const std::string& sql) {
        dbpp_execute_imm(&ca_, sql.c_str(), 0);
        if (ca_.sqlcode < 0) return ::testing::AssertionFailure() << sql << ": " << message();
        // The commit writes the log and can refuse what the statement left.
        dbpp_commit(&ca_, 0);
        if (ca_.sqlcode < 0) return ::testing::AssertionFailure() << sql << " (commit): " << message();
        return ::testing::AssertionSuccess();
    }
    std::vector<std::string> rows(const std::string& sql) {
        int32_t code = 0;
        std::vector<std::string> out = testkit::esql_rows(&ca_, sql, &code);
        EXPECT_EQ(code, 0) << sql << ": " << message();
        return out;
    }
    // The replication setup: this site's address and the link's folder, the table (and the rows it
    // holds first), and for each other site a remote user (or the consolidated one) subscribed to
    // the table, the subscription begun by `start` (START, or SYNCHRONIZE for a copy of the rows).
    // tables: "name (columns)" each, all of them published.
    ::testing::AssertionResult setup(const std::string& root, const std::vector<std::string>& remotes,
                                     const std::string& consolidated,
                                     const std::vector<std::string>& first = {},
                                     const std::string& start = "START",
                                     const std::vector<std::string>& tables = {
                                         "places (id INTEGER PRIMARY KEY, region VARCHAR(20), n INTEGER)"}) {
        std::vector<std::string> statements;
        std::string published;
        for (const std::string& t : tables) {
            statements.push_back("CREATE TABLE " + t);
            published += (published.empty() ? "TABLE " : ", TABLE ") + t.substr(0, t.find(' '));
        }
        statements.insert(statements.end(), first.begin(), first.end());
        for (const std::string& s :
             {"GRANT PUBLISH TO \"" + name_ + "\"", "CREATE REMOTE MESSAGE TYPE file ADDRESS '" + name_ + "'",
              "SET REMOTE file OPTION \"" + name_ + "\".directory = '" + root + "'",
              "SET REMOTE file OPTION \"" + name_ + "\".accepts_binary = 'yes'",
              "CREATE PUBLICATION pub (" + published + ")"})
            statements.push_back(s);
        for (const std::string& r : remotes)
            statements.push_back("GRANT REMOTE TO \"" + r + "\" TYPE file ADDRESS '" + r + "'");
        if (!consolidated.empty())
            statements.push_back("GRANT CONSOLIDATE TO \"" + consolidated + "\" TYPE file ADDRESS '" +
                                 consolidated + "'");
        std::vector<std::string> all = remotes;
        if (!consolidated.empty()) all.push_back(consolidated);
        for (const std::string& r : all) {
            statements.push_back("CREATE SUBSCRIPTION TO pub FOR \"" + r + "\"");
            statements.push_back(start + " SUBSCRIPTION TO pub FOR \"" + r + "\"");
        }
        for (const std::string& sql : statements)
            if (auto r = run(sql); !r) return r;
        return ::testing::AssertionSuccess();
    }
    std::string connect() const { return "UID=DBA;PWD=sql;DBF=" + path_; }
    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }

  private:
    std::string path_, name_;
    _sqlca ca_{};
    bool open_ = false;
};

std::string text_of(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const char kAll[] = "SELECT id || '/' || region || '/' || n FROM places ORDER BY id";

// Sites that replicate through the file link, each agent run once at a time through the library.
class Replicating : public Agent {
  protected:
    // Runs the agent of a site once; its result.
    int pass(Site& site, unsigned char flags = 0, unsigned max_length = 0, unsigned commit_group = 0) {
        a_quillan_sql r =
            record(QUILLAN_FLAG_ONCE | QUILLAN_FLAG_APPLY | QUILLAN_FLAG_DELETE_MESSAGES | flags, keep_going,
                   site.connect());
        r.more_flags = QUILLAN_MORE_SUPPRESS_DIALOGS;
        r.max_message_length = max_length;
        r.commit_group_size = commit_group;
        if (&site == cons_.get()) r.worker_count = cons_workers_;
        return run_(&r);
    }
    // Passes over every site, `rounds` times.
    void settle(const std::vector<Site*>& sites, int rounds = 4) {
        for (int i = 0; i < rounds; ++i)
            for (Site* s : sites)
                EXPECT_EQ(pass(*s), 0) << s->name() << testing::PrintToString(Captured::errors());
    }
    // The messages waiting at an address below the link's folder, oldest first.
    static std::vector<std::string> inbox(const std::string& root, const std::string& address) {
        std::vector<std::string> files;
        const std::string dir = root + "/" + address;
        if (!std::filesystem::is_directory(dir)) return files;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string()[0] != '.') files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // A consolidated database "cons" and remotes "r1".. made by the server, linked through one
    // folder named by tag; the first passes exchange the starting confirmations.
    void make_sites(const std::string& tag, int remotes) {
        Site utility(path_, "DBA");
        std::string error;
        ASSERT_TRUE(utility.open(&error)) << error;
        root_ = link_.file(tag);
        std::vector<std::string> names;
        for (int i = 1; i <= remotes; ++i) names.push_back("r" + std::to_string(i));
        cons_ = std::make_unique<Site>(files_.file("cons" + tag + ".db"), "cons");
        ASSERT_TRUE(cons_->make(utility, names, &error)) << error;
        ASSERT_TRUE(cons_->setup(root_, names, ""));
        remotes_.clear();
        for (const std::string& name : names) {
            remotes_.push_back(std::make_unique<Site>(files_.file(name + tag + ".db"), name));
            ASSERT_TRUE(remotes_.back()->make(utility, {"cons"}, &error)) << error;
            ASSERT_TRUE(remotes_.back()->setup(root_, {}, "cons"));
        }
        settle(sites(), 2);
    }
    std::vector<Site*> sites() {
        std::vector<Site*> all = {cons_.get()};
        for (auto& r : remotes_) all.push_back(r.get());
        return all;
    }
    // Every site holds the consolidated database's rows.
    void expect_same_rows() {
        const std::vector<std::string> rows = cons_->rows(kAll);
        for (auto& r : remotes_) EXPECT_EQ(r->rows(kAll), rows) << r->name();
    }

    testkit::ScopedEnv plugins_{"LD_LIBRARY_PATH", message_plugin_path().c_str()};
    testkit::TempDir link_, files_;
    std::string root_;
    std::unique_ptr<Site> cons_;
    std::vector<std::unique_ptr<Site>> remotes_;
    unsigned cons_workers_ = 0;  // receive workers of the consolidated database's agent
};

// Two databases made by the server, each with its log, publisher, link settings in its catalogue and
// the other as its remote (or consolidated) user: the agent of each runs its passes through the
// library without an error, scanning its live log and taking in what the other sent.
TEST_F(Replicating, TwoDatabasesRunWithoutErrors) {
    Site utility(path_, "DBA"), cons(files_.file("cons.db"), "cons"), field(files_.file("field.db"), "field");
    std::string error;
    ASSERT_TRUE(utility.open(&error)) << error;
    ASSERT_TRUE(cons.make(utility, {"field"}, &error)) << error;
    ASSERT_TRUE(field.make(utility, {"cons"}, &error)) << error;
    ASSERT_TRUE(cons.setup(link_.path(), {"field"}, ""));
    ASSERT_TRUE(field.setup(link_.path(), {}, "cons"));
    Captured::clear();
    settle({&cons, &field}, 2);
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
}

// Changes made through SQL at the consolidated database reach the remote and changes at the remote
// come back, none of them sent back to where it was made; after quiescence both hold the same rows.
TEST_F(Replicating, TwoDatabasesBothWays) {
    make_sites("both", 1);
    Site& cons = *cons_;
    Site& field = *remotes_[0];
    Captured::clear();
    ASSERT_TRUE(cons.run("INSERT INTO places VALUES (1, 'east', 10)"));
    ASSERT_TRUE(cons.run("INSERT INTO places VALUES (2, 'west', 20)"));
    ASSERT_TRUE(field.run("INSERT INTO places VALUES (3, 'north', 30)"));
    settle(sites());
    const std::vector<std::string> expected = {"1/east/10", "2/west/20", "3/north/30"};
    EXPECT_EQ(cons.rows(kAll), expected);
    EXPECT_EQ(field.rows(kAll), expected);
    ASSERT_TRUE(field.run("INSERT INTO places VALUES (4, 'south', 40)"));
    ASSERT_TRUE(cons.run("DELETE FROM places WHERE id = 2"));
    settle(sites());
    EXPECT_EQ(cons.rows(kAll), (std::vector<std::string>{"1/east/10", "3/north/30", "4/south/40"}));
    EXPECT_EQ(field.rows(kAll), cons.rows(kAll));
    // Updates travel with the values their senders saw.
    ASSERT_TRUE(cons.run("UPDATE places SET n = 11 WHERE id = 1"));
    ASSERT_TRUE(field.run("UPDATE places SET region = 'up' WHERE id = 3"));
    settle(sites());
    EXPECT_EQ(cons.rows(kAll), (std::vector<std::string>{"1/east/11", "3/up/30", "4/south/40"}));
    EXPECT_EQ(field.rows(kAll), cons.rows(kAll));
    // Both change one row before either hears of the other: the remote takes the consolidated
    // value, then the consolidated database applies the remote's change over its own and sends the
    // result back, so both end with the value applied last at the consolidated database.
    ASSERT_TRUE(cons.run("UPDATE places SET n = 41 WHERE id = 4"));
    ASSERT_TRUE(field.run("UPDATE places SET n = 42 WHERE id = 4"));
    settle(sites());
    EXPECT_EQ(cons.rows(kAll), (std::vector<std::string>{"1/east/11", "3/up/30", "4/south/42"}));
    EXPECT_EQ(field.rows(kAll), cons.rows(kAll));
    // Nothing failed to apply and nothing came back to where it was made.
    EXPECT_FALSE(Captured::has(Captured::errors(), "#6678")) << testing::PrintToString(Captured::errors());
    EXPECT_FALSE(Captured::has(Captured::errors(), "#25893")) << testing::PrintToString(Captured::errors());
}

// Rows a table holds before a remote subscribes reach the remote as a copy: the subscription begun
// with SYNCHRONIZE has the agent send the rows as they stand, after the remote's own rows of the
// table are deleted, and start it; later changes follow both ways as usual.
TEST_F(Replicating, ACopyBringsTheRowsAlreadyThere) {
    Site utility(path_, "DBA"), cons(files_.file("cons.db"), "cons"), field(files_.file("field.db"), "field");
    std::string error;
    ASSERT_TRUE(utility.open(&error)) << error;
    ASSERT_TRUE(cons.make(utility, {"field"}, &error)) << error;
    ASSERT_TRUE(field.make(utility, {"cons"}, &error)) << error;
    ASSERT_TRUE(cons.setup(
        link_.path(), {"field"}, "",
        {"INSERT INTO places VALUES (1, 'east', 10)", "INSERT INTO places VALUES (2, 'west', NULL)"},
        "SYNCHRONIZE"));
    ASSERT_TRUE(field.setup(link_.path(), {}, "cons", {"INSERT INTO places VALUES (9, 'stale', 90)"}));
    const char kStarted[] = "SELECT started IS NOT NULL FROM SYS.SYSSUBSCRIPTION";
    EXPECT_EQ(cons.rows(kStarted), std::vector<std::string>{"0"});
    Captured::clear();
    settle({&cons, &field}, 3);
    EXPECT_EQ(cons.rows(kStarted), std::vector<std::string>{"1"});
    EXPECT_EQ(field.rows(kAll), (std::vector<std::string>{"1/east/10", "2/west/"}));
    ASSERT_TRUE(field.run("UPDATE places SET n = 20 WHERE id = 2"));
    ASSERT_TRUE(cons.run("INSERT INTO places VALUES (3, 'north', 30)"));
    settle({&cons, &field}, 3);
    EXPECT_EQ(cons.rows(kAll), (std::vector<std::string>{"1/east/10", "2/west/20", "3/north/30"}));
    EXPECT_EQ(field.rows(kAll), cons.rows(kAll));
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
}

// A first copy far larger than one message (about a hundred rows a message) arrives whole at the
// remote: the sender records each message it sends while its copy's rows are still being read, and
// the receiver carries the copy's row stream from one message into the next.
TEST_F(Replicating, ALargeCopyArrivesWhole) {
    Site utility(path_, "DBA"), cons(files_.file("cons.db"), "cons"), field(files_.file("field.db"), "field");
    std::string error;
    ASSERT_TRUE(utility.open(&error)) << error;
    ASSERT_TRUE(cons.make(utility, {"field"}, &error)) << error;
    ASSERT_TRUE(field.make(utility, {"cons"}, &error)) << error;
    std::vector<std::string> first;
    for (int block = 0; block < 100; ++block) {
        std::string sql = "INSERT INTO places VALUES ";
        for (int i = 0; i < 100; ++i) {
            const int id = block * 100 + i + 1;
            sql += (i ? ", (" : "(") + std::to_string(id) + ", 'r" + std::to_string(id % 7) + "', " +
                   std::to_string(id * 3) + ")";
        }
        first.push_back(sql);
    }
    ASSERT_TRUE(cons.setup(link_.path(), {"field"}, "", first, "SYNCHRONIZE"));
    ASSERT_TRUE(field.setup(link_.path(), {}, "cons"));
    Captured::clear();
    ASSERT_EQ(pass(cons, QUILLAN_FLAG_MAX_LENGTH, 2000), 0) << testing::PrintToString(Captured::errors());
    EXPECT_GE(inbox(link_.path(), "field").size(), 80u);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(pass(field), 0) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(pass(cons, QUILLAN_FLAG_MAX_LENGTH, 2000), 0) << testing::PrintToString(Captured::errors());
    }
    EXPECT_EQ(field.rows("SELECT count(*) FROM places"), std::vector<std::string>{"10000"});
    EXPECT_EQ(field.rows(kAll), cons.rows(kAll));
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
}

// A consolidated database and two remotes each add and remove rows of their own and update any
// row they hold at random, several times over, so that sites change the same rows before they hear
// of each other; what a remote changes reaches the other through the consolidated database, whose
// agent applies with two receive workers, and after quiescence every database holds the same rows.
TEST_F(Replicating, ThreeDatabasesRandomWorkloads) {
    cons_workers_ = 2;
    make_sites("three", 2);
    std::mt19937 random(20261215);
    std::vector<Site*> all = sites();
    std::vector<std::vector<int>> own(all.size());
    int next = 0;
    for (int burst = 0; burst < 3; ++burst) {
        for (size_t s = 0; s < all.size(); ++s) {
            for (int op = 0; op < 8; ++op) {
                std::vector<int>& mine = own[s];
                const unsigned pick = random() % 5;
                std::string sql;
                if (pick >= 3) {
                    const std::vector<std::string> held = all[s]->rows("SELECT id FROM places");
                    if (held.empty()) continue;
                    sql = "UPDATE places SET n = " + std::to_string(random() % 1000) +
                          (pick == 4 ? ", region = 'by" + std::to_string(s) + "'" : std::string()) +
                          " WHERE id = " + held[random() % held.size()];
                } else if (mine.empty() || pick < 2) {
                    const int id = int(s) * 1000 + ++next;
                    mine.push_back(id);
                    sql = "INSERT INTO places VALUES (" + std::to_string(id) + ", 'site" + std::to_string(s) +
                          "', " + std::to_string(random() % 100) + ")";
                } else {
                    const size_t at = random() % mine.size();
                    const std::string id = std::to_string(mine[at]);
                    sql = "DELETE FROM places WHERE id = " + id;
                    mine.erase(mine.begin() + long(at));
                }
                ASSERT_TRUE(all[s]->run(sql));
            }
        }
        settle(all, 3);
    }
    settle(all, 2);
    size_t rows = 0;
    for (const auto& mine : own) rows += mine.size();
    EXPECT_EQ(cons_->rows(kAll).size(), rows);
    expect_same_rows();
}

// From a new remote user's first exchange on, the link loses, repeats, reorders and damages
// messages; the database fails a statement being applied with a deadlock; the agent loses its
// connection in the middle of a message. Each time the receiving site drops what it holds already,
// asks again for what it misses and resumes where its work was committed, and after quiescence both
// databases hold the same rows.
TEST_F(Replicating, FaultsHeal) {
    make_sites("faults", 1);
    Site& cons = *cons_;
    Site& field = *remotes_[0];
    namespace fs = std::filesystem;
    using Hurt = std::function<void(const std::vector<std::string>&)>;
    auto bytes = text_of;
    auto write = [](const std::string& file, const std::string& content) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    };
    struct Case {
        const char* what;
        Hurt hurt;     // done to the messages waiting for the remote, oldest first
        int32_t code;  // an error the remote's database gives a statement it applies
        unsigned nth;  // the statement that gets it
    } cases[] = {
        {"a message lost", [](const std::vector<std::string>& m) { fs::remove(m[1]); }, 0, 0},
        {"every message lost",
         [](const std::vector<std::string>& m) {
             for (const std::string& f : m) fs::remove(f);
         },
         0, 0},
        {"two messages lost",
         [](const std::vector<std::string>& m) {
             fs::remove(m[0]);
             fs::remove(m[1]);
         },
         0, 0},
        {"a message twice", [](const std::vector<std::string>& m) { fs::copy_file(m[1], m.back() + "0"); }, 0,
         0},
        {"messages in reverse order",
         [](const std::vector<std::string>& m) {
             fs::rename(m[0], m[0] + ".a");
             fs::rename(m[2], m[0]);
             fs::rename(m[0] + ".a", m[2]);
         },
         0, 0},
        {"a message damaged",
         [&](const std::vector<std::string>& m) {
             std::string b = bytes(m[1]);
             for (size_t i = 70; i < b.size(); i += 7) b[i] = char(b[i] ^ 0x5a);
             write(m[1], b);
         },
         0, 0},
        {"a message cut short",
         [&](const std::vector<std::string>& m) { write(m[0], bytes(m[0]).substr(0, 40)); }, 0, 0},
        {"a deadlock while applying", nullptr, -306, 2},
        {"the connection lost in the middle of a message", nullptr, -101, 3},
    };
    int next = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Transactions of their own, then one that spans messages.
        for (int i = 0; i < 5; ++i) {
            ++next;
            ASSERT_TRUE(cons.run("INSERT INTO places VALUES (" + std::to_string(next) + ", 'c', " +
                                 std::to_string(i) + ")"));
        }
        ASSERT_TRUE(
            cons.run("UPDATE places SET n = n + 1, region = 'u' WHERE id > " + std::to_string(next - 4)));
        ASSERT_EQ(pass(cons, QUILLAN_FLAG_MAX_LENGTH, 400), 0) << testing::PrintToString(Captured::errors());
        const std::vector<std::string> waiting = inbox(root_, field.name());
        ASSERT_GE(waiting.size(), 3u);
        if (c.hurt) c.hurt(waiting);
        {
            testkit::EsqlControlScope control;
            const int rule = c.code ? testkit::esql_script_error("*.places*", c.nth, c.code, "injected") : 0;
            pass(field);
            if (rule) {
                EXPECT_GE(esqlrt_control_script_hits(rule), c.nth);
            }
        }
        for (int round = 0; round < 4; ++round) {
            pass(cons, QUILLAN_FLAG_MAX_LENGTH, 400);
            pass(field);
        }
        expect_same_rows();
        EXPECT_EQ(field.rows("SELECT count(*) FROM places WHERE id > 100"),
                  std::vector<std::string>{std::to_string(next - 100)});
    }
}

// A message lost or damaged on the way, with no later change at the sender: the receiver asks for
// what it misses and the sender sends it again within the next passes, without new work to carry
// the request or the resend. The end of a transaction that spans messages is the hard case: what
// arrives after the gap (the sender's confirmations) ends no transaction.
TEST_F(Replicating, ALossHealsWithoutNewWork) {
    make_sites("lost", 1);
    Site& cons = *cons_;
    Site& field = *remotes_[0];
    namespace fs = std::filesystem;
    using Hurt = std::function<void(const std::vector<std::string>&)>;
    const Hurt lose_last = [](const std::vector<std::string>& m) { fs::remove(m.back()); };
    struct Case {
        const char* what;
        Hurt hurt;
        int rows;
        bool one_transaction;
    } cases[] = {
        {"a message in the middle lost", [](const std::vector<std::string>& m) { fs::remove(m[1]); }, 12,
         false},
        {"the only message lost", lose_last, 1, false},
        {"the end of a long transaction lost", lose_last, 12, true},
        {"the end of a long transaction damaged",
         [](const std::vector<std::string>& m) {
             std::string b = text_of(m.back());
             for (size_t i = 70; i < b.size(); i += 5) b[i] = char(b[i] ^ 0x5a);
             std::ofstream(m.back(), std::ios::binary | std::ios::trunc) << b;
         },
         12, true},
    };
    int next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string values;
        for (int i = 0; i < c.rows; ++i) {
            const std::string row = "(" + std::to_string(++next) + ", 'c', " + std::to_string(i) + ")";
            if (c.one_transaction) {
                values += (i ? ", " : "") + row;
            } else {
                ASSERT_TRUE(cons.run("INSERT INTO places VALUES " + row));
            }
        }
        if (c.one_transaction) {
            ASSERT_TRUE(cons.run("INSERT INTO places VALUES " + values));
        }
        ASSERT_EQ(pass(cons, QUILLAN_FLAG_MAX_LENGTH, 400), 0) << testing::PrintToString(Captured::errors());
        const std::vector<std::string> waiting = inbox(root_, field.name());
        ASSERT_GE(waiting.size(), c.rows > 1 ? 3u : 1u);
        c.hurt(waiting);
        for (int round = 0; round < 3; ++round) {
            pass(field);
            pass(cons, QUILLAN_FLAG_MAX_LENGTH, 400);
        }
        pass(field);
        EXPECT_EQ(field.rows("SELECT count(*) FROM places"), std::vector<std::string>{std::to_string(next)});
        expect_same_rows();
    }
}

// Another process holds the consolidated database for writing for longer than a connection waits
// for a lock (the database's Blocking_timeout, short here) each time the consolidated database's
// agent starts a pass, with new rows of its own and of the remote to send and apply: each pass
// waits its turn and succeeds, late, and both sites end with the same rows.
TEST_F(Replicating, PassesBesideABusyWriterSucceed) {
    make_sites("busy", 1);
    Site& cons = *cons_;
    Site& field = *remotes_[0];
    ASSERT_TRUE(cons.run("SET OPTION PUBLIC.Blocking_timeout = '200'"));
    testkit::SteppedChild writer;
    ASSERT_TRUE(writer.start([&](int report, int go) {
        testkit::EsqlConnection c;
        if (c.connect(cons.connect()) != 0) return 1;
        // The writer itself waits as long as it must: its commit meets the agent's reading too, and
        // under load a pass reads for longer than the short timeout (its commit failed, exit 4).
        if (c.run("SET TEMPORARY OPTION Blocking_timeout = '0'") != 0) return 6;
        // Told once connected: the connection reads the database while it is made, and the test's
        // own statements wait for such a reader no longer than the short timeout.
        if (write(report, "c", 1) != 1) return 5;
        // Each byte read: one row written, its transaction held open a while before the commit.
        char byte = 0;
        for (int id = 1001; read(go, &byte, 1) == 1; ++id) {
            if (c.run("INSERT INTO places VALUES (" + std::to_string(id) + ", 'w', 0)") != 0) return 2;
            if (write(report, "h", 1) != 1) return 3;
            usleep(1500000);
            if (c.run("COMMIT") != 0) return 4;
        }
        return 0;
    }));
    char connected = 0;
    ASSERT_EQ(read(writer.report, &connected, 1), 1);
    ASSERT_EQ(connected, 'c');
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(cons.run("INSERT INTO places VALUES (" + std::to_string(round + 1) + ", 'c', 0)"));
        ASSERT_TRUE(field.run("INSERT INTO places VALUES (" + std::to_string(round + 101) + ", 'f', 0)"));
        ASSERT_EQ(pass(field), 0) << testing::PrintToString(Captured::errors());
        char held = 0;
        ASSERT_EQ(write(writer.go, "w", 1), 1);
        ASSERT_EQ(read(writer.report, &held, 1), 1);
        Captured::clear();
        EXPECT_EQ(pass(cons), 0) << testing::PrintToString(Captured::errors());
    }
    close(writer.go);
    writer.go = -1;
    int status = 0;
    ASSERT_EQ(waitpid(writer.pid, &status, 0), writer.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Captured::clear();
    settle(sites());
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
    expect_same_rows();
    EXPECT_EQ(field.rows("SELECT count(*) FROM places WHERE id > 1000"), std::vector<std::string>{"2"});
}

// The record of a message sent fails: a lock (given the first time) is waited out and the pass goes
// on; any other failure ends the pass with the message sent but not recorded, and the next pass
// sends again from the recorded place, a message of other length (a confirmation joins it). The
// receiver takes the later of the two, applies every row once, and reports no error.
TEST_F(Replicating, AMessageSentTwiceFromOnePlaceIsAppliedOnce) {
    make_sites("twice", 1);
    Site& cons = *cons_;
    Site& field = *remotes_[0];
    struct Case {
        const char* what;
        int32_t code;
        int first_pass;
    } cases[] = {{"a lock", -210, 0}, {"another failure", -300, 1}};
    int next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One transaction over several messages.
        std::string values;
        for (int i = 0; i < 12; ++i)
            values += (i ? ", (" : "(") + std::to_string(++next) + ", 'c', " + std::to_string(i) + ")";
        ASSERT_TRUE(cons.run("INSERT INTO places VALUES " + values));
        {
            testkit::EsqlControlScope control;
            const int rule = testkit::esql_script_error("REMOTE SENT*", 1, c.code, "injected");
            Captured::clear();
            EXPECT_EQ(pass(cons, QUILLAN_FLAG_MAX_LENGTH, 400), c.first_pass)
                << testing::PrintToString(Captured::errors());
            EXPECT_GE(esqlrt_control_script_hits(rule), 1u);
        }
        // The remote has work of its own, which the next send of the consolidated database confirms.
        ASSERT_TRUE(field.run("INSERT INTO places VALUES (" + std::to_string(1000 + next) + ", 'f', 0)"));
        ASSERT_EQ(pass(field), 0) << testing::PrintToString(Captured::errors());
        Captured::clear();
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(pass(cons, QUILLAN_FLAG_MAX_LENGTH, 400), 0)
                << testing::PrintToString(Captured::errors());
            EXPECT_EQ(pass(field), 0) << testing::PrintToString(Captured::errors());
        }
        EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(field.rows("SELECT count(*) FROM places WHERE id <= " + std::to_string(next)),
                  std::vector<std::string>{std::to_string(next)});
        settle(sites(), 1);
        expect_same_rows();
    }
}

// Messages whose operations would commit a change without moving the sender's recorded position
// on (a position not beyond what was applied, a commit with no position, statements closed by the
// sender's name or by the end of the message), and messages the receiver does not take for their
// sender (a name that is no remote user here, no tag where the sender has a message key): the run
// refuses them, says why and fails, and a second run over the messages left in the inbox applies
// nothing and fails again; a whole message beside them is applied once.
TEST_F(Replicating, AMessageThatWouldNotRecordItsPlaceIsRefused) {
    Site utility(path_, "DBA");
    std::string error;
    ASSERT_TRUE(utility.open(&error)) << error;
    Site field(files_.file("field.db"), "field");
    ASSERT_TRUE(field.make(utility, {"cons"}, &error)) << error;
    ASSERT_TRUE(field.setup(link_.path(), {}, "cons", {"INSERT INTO places VALUES (1, 'a', 0)"}));
    const std::string bump = "UPDATE places SET n = n + 1 WHERE id = 1";
    const std::string at_256 = "0000000000000100";
    struct Case {
        const char* what;
        std::vector<std::pair<char, std::string>> ops;
        bool refused;
        // A message before it that leaves its transaction open (its first part).
        std::vector<std::pair<char, std::string>> open = {};
        const char* sender = "cons";
        bool keyed = false;  // the receiver holds a message key for the sender (kept for later cases)
    } cases[] = {
        {"a position already applied", {{'S', bump}, {'R', "0000000000000000"}, {'M', ""}}, true},
        {"a commit without a position", {{'S', bump}, {'M', ""}}, true},
        {"the sender's name after a statement", {{'S', bump}, {'U', "cons"}}, true},
        {"a statement without a position at the end", {{'S', bump}}, true},
        {"a whole transaction", {{'S', bump}, {'R', at_256}, {'M', ""}}, false},
        {"a confirmation after an open transaction", {}, true, {{'S', bump}}},
        {"from a name that is no remote user", {{'S', bump}, {'R', at_256}, {'M', ""}}, true, {}, "nobody"},
        {"without the tag of the sender's key",
         {{'S', bump}, {'R', at_256}, {'M', ""}},
         true,
         {},
         "cons",
         true},
    };
    const std::string inbox = link_.path() + "/field";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(field.run("UPDATE places SET n = 0"));
        ASSERT_TRUE(field.run("REMOTE RESET \"cons\""));
        if (c.keyed) {
            ASSERT_TRUE(field.run("SET REMOTE file OPTION \"cons\".message_key = 'k3y'"));
        }
        std::filesystem::remove_all(inbox);
        std::filesystem::create_directories(inbox);
        testkit::ReplHeader h;
        h.last = 0x100;
        std::vector<std::pair<char, std::string>> ops = {{'U', c.sender}};
        if (!c.open.empty()) {
            testkit::ReplHeader first;
            first.type = 2;
            ops.insert(ops.end(), c.open.begin(), c.open.end());
            std::ofstream(inbox + "/0000000000000000-00000001-00000001", std::ios::binary)
                << testkit::repl_zip(testkit::repl_header(first), testkit::repl_ops(ops));
            ops.resize(1);
            h.last = 0;
            h.serial = 1;
        }
        ops.insert(ops.end(), c.ops.begin(), c.ops.end());
        std::ofstream(inbox + "/0000000000000001-00000001-00000001", std::ios::binary)
            << testkit::repl_zip(testkit::repl_header(h), testkit::repl_ops(ops));
        for (int run = 0; run < 2; ++run) {
            a_quillan_sql r = record(QUILLAN_FLAG_RECEIVE | QUILLAN_FLAG_APPLY | QUILLAN_FLAG_ONCE,
                                     keep_going, field.connect());
            r.more_flags = QUILLAN_MORE_SUPPRESS_DIALOGS;
            Captured::clear();
            EXPECT_EQ(run_(&r), c.refused ? 1 : 0) << testing::PrintToString(Captured::errors());
            EXPECT_EQ(Captured::errors().empty(), !c.refused) << testing::PrintToString(Captured::errors());
        }
        EXPECT_EQ(field.rows("SELECT n FROM places"), std::vector<std::string>{c.refused ? "0" : "1"});
        EXPECT_EQ(this->inbox(link_.path(), "field").size(), c.open.empty() ? 1u : 2u);
    }
}

// A site that only confirms what it was sent (it changes nothing itself): each confirmation is taken
// out of the inbox by the next receive and recorded there, not kept until the site next changes
// something (which may never come).
TEST_F(Replicating, AConfirmationIsTakenAtOnce) {
    make_sites("confirm", 1);
    Site& cons = *cons_;
    Site& field = *remotes_[0];
    const std::string positions =
        "SELECT log_sent || '/' || confirm_sent FROM SYS.SYSREMOTEUSER KEY JOIN SYS.SYSUSERPERM WHERE "
        "user_name = 'r1'";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(cons.run("INSERT INTO places VALUES (" + std::to_string(round) + ", 'c', 0)"));
        ASSERT_EQ(pass(cons), 0) << testing::PrintToString(Captured::errors());
        ASSERT_EQ(pass(field), 0) << testing::PrintToString(Captured::errors());
        ASSERT_FALSE(inbox(root_, cons.name()).empty());
        ASSERT_EQ(pass(cons), 0) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(inbox(root_, cons.name()), std::vector<std::string>{});
        const std::vector<std::string> at = cons.rows(positions);
        ASSERT_EQ(at.size(), 1u);
        const std::string sent = at[0].substr(0, at[0].find('/'));
        EXPECT_EQ(at[0], sent + "/" + sent) << "what r1 confirmed";
    }
    expect_same_rows();
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
}

// The agent's caller, waiting as a front end does (a pause per call): after a few calls it measures
// the process's CPU time over the calls that follow, then asks the agent to stop.
struct IdleWatch {
    static constexpr int kFrom = 3, kTo = 9;
    static int calls;
    static double cpu, wall;
    static std::chrono::steady_clock::time_point stopped;
    static double cpu_now() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }
    static double wall_now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    static short wait(int) {
        ++calls;
        if (calls == kFrom) {
            cpu = cpu_now();
            wall = wall_now();
        }
        if (calls == kTo) {
            cpu = cpu_now() - cpu;
            wall = wall_now() - wall;
            stopped = std::chrono::steady_clock::now();
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 1;
    }
};
int IdleWatch::calls = 0;
double IdleWatch::cpu = 0, IdleWatch::wall = 0;
std::chrono::steady_clock::time_point IdleWatch::stopped;

// An agent that sends every so often and has nothing to do waits for its next send or a message
// instead of polling its link without a pause, and a stop asked for while it waits ends it at once.
TEST_F(Replicating, AnIdleAgentWaits) {
    make_sites("idle", 1);
    ASSERT_TRUE(cons_->run("GRANT REMOTE TO \"r1\" TYPE file ADDRESS 'r1' SEND EVERY '00:10:00'"));
    a_quillan_sql r =
        record(QUILLAN_FLAG_APPLY | QUILLAN_FLAG_DELETE_MESSAGES, IdleWatch::wait, cons_->connect());
    r.more_flags = QUILLAN_MORE_SUPPRESS_DIALOGS;
    IdleWatch::calls = 0;
    EXPECT_EQ(run_(&r), 0) << testing::PrintToString(Captured::errors());
    const double ended =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - IdleWatch::stopped).count();
    ASSERT_EQ(IdleWatch::calls, IdleWatch::kTo);
    // Busy, the agent's loop alone takes a whole core; waiting, a small part of one.
    EXPECT_LT(IdleWatch::cpu, 0.2 * IdleWatch::wall)
        << IdleWatch::cpu << " s of CPU in " << IdleWatch::wall << " s";
    EXPECT_LT(ended, 10.0);
}

// The caller of an agent that waits long between receives: at its third call a message arrives in
// the inbox (moved there whole, as the link's own sends link it); the run is stopped once the message
// is gone from the inbox (taken and deleted), or after 1,500 calls (30 s: a loaded machine is slow to
// show the agent the file).
struct ArrivalWatch {
    static std::string held, inbox;
    static int calls, taken_at;
    static short wait(int) {
        ++calls;
        if (calls == 3)
            std::filesystem::rename(held, inbox + "/" + std::filesystem::path(held).filename().string());
        if (calls > 3 && taken_at == 0 && std::filesystem::is_empty(inbox)) taken_at = calls;
        if (taken_at != 0 || calls >= 1500) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 1;
    }
};
std::string ArrivalWatch::held, ArrivalWatch::inbox;
int ArrivalWatch::calls = 0, ArrivalWatch::taken_at = 0;

// A message that arrives while the agent waits for its next receive is taken when it arrives (the
// file link tells), not when the receive delay (here an hour) has run down.
TEST_F(Replicating, AMessageEndsTheWait) {
    make_sites("wake", 1);
    Site& cons = *cons_;
    Site& field = *remotes_[0];
    // A remote user sent to periodically keeps the agent running.
    ASSERT_TRUE(cons.run("GRANT REMOTE TO \"r1\" TYPE file ADDRESS 'r1' SEND EVERY '01:00:00'"));
    ASSERT_TRUE(field.run("INSERT INTO places VALUES (7, 'f', 1)"));
    ASSERT_EQ(pass(field), 0) << testing::PrintToString(Captured::errors());
    const std::vector<std::string> waiting = inbox(root_, cons.name());
    ASSERT_EQ(waiting.size(), 1u);
    ArrivalWatch::held = files_.file("held");
    ArrivalWatch::inbox = root_ + "/" + cons.name();
    std::filesystem::rename(waiting[0], ArrivalWatch::held);
    ArrivalWatch::calls = ArrivalWatch::taken_at = 0;
    a_quillan_sql r =
        record(QUILLAN_FLAG_APPLY | QUILLAN_FLAG_DELETE_MESSAGES, ArrivalWatch::wait, cons.connect());
    r.more_flags = QUILLAN_MORE_SUPPRESS_DIALOGS;
    r.receive_delay = 3600;
    r.send_period = 3600;
    Captured::clear();
    EXPECT_EQ(run_(&r), 0) << testing::PrintToString(Captured::errors());
    EXPECT_NE(ArrivalWatch::taken_at, 0) << "still waiting after " << ArrivalWatch::calls << " calls"
                                         << testing::PrintToString(Captured::messages());
    EXPECT_EQ(cons.rows("SELECT n FROM places WHERE id = 7"), std::vector<std::string>{"1"});
}

// The C front end's agent command, run once on each of two databases: what the consolidated
// database holds reaches the remote, what the remote changed comes back.
TEST_F(Replicating, TheFrontEndRunsTheAgentOnce) {
    make_sites("front", 1);
    Site& cons = *cons_;
    Site& field = *remotes_[0];
    ASSERT_TRUE(cons.run("INSERT INTO places VALUES (1, 'east', 10)"));
    ASSERT_TRUE(field.run("INSERT INTO places VALUES (2, 'west', 20)"));
    const char* build = getenv("KX_BUILD_DIR");
    const std::string front = std::string(build && *build ? build : KX_BUILD_DIR) + "/examples/kxfront";
    testkit::ScopedEnv password("KXPW", "sql");
    auto once = [&](const std::string& db) {
        const std::string command = "'" + front + "' agent '" + db +
                                    "' --once --delete --password-env=KXPW >'" + files_.file("front.out") +
                                    "' 2>&1";
        return std::system(command.c_str());
    };
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(once(cons.path()), 0) << text_of(files_.file("front.out"));
        ASSERT_EQ(once(field.path()), 0) << text_of(files_.file("front.out"));
    }
    EXPECT_EQ(cons.rows(kAll), (std::vector<std::string>{"1/east/10", "2/west/20"}));
    EXPECT_EQ(field.rows(kAll), cons.rows(kAll));
}

// A stop asked for by the agent's caller while the agent applies a message: the trace of the server
// calls sees the n-th INSERT of the message applied, asks the caller's wait routine to answer 0, and
// holds the apply until the caller's thread has taken the answer in (it then waits for the agent's
// end), so the stop is met in the middle of the message.
struct StopInApply {
    static std::mutex lock;
    static std::condition_variable changed;
    static bool asked, answered;
    static int inserts, at;
    static pid_t caller;
    static short wait(int) {
        caller = pid_t(syscall(SYS_gettid));
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::milliseconds(20), [] { return asked; });
        if (!asked) return 1;
        answered = true;
        changed.notify_all();
        return 0;
    }
    // Whether the thread sleeps (here: the caller's, waiting for the agent's end).
    static bool sleeping(pid_t tid) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const size_t at = stat.rfind(") ");
        return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'S';
    }
    static void on_call(void*, int phase, const char*, const _sqlca*, const char* text, int32_t) {
        if (phase != 1 || !text || !strstr(text, "INSERT") || !strstr(text, "places")) return;
        std::unique_lock<std::mutex> guard(lock);
        if (++inserts != at) return;
        asked = true;
        changed.notify_all();
        changed.wait(guard, [] { return answered; });
        guard.unlock();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!sleeping(caller) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    }
};
std::mutex StopInApply::lock;
std::condition_variable StopInApply::changed;
bool StopInApply::asked = false, StopInApply::answered = false;
int StopInApply::inserts = 0, StopInApply::at = 0;
pid_t StopInApply::caller = 0;

// An agent that runs until it is stopped, stopped while it applies a message of 30 rows, with or
// without receive workers: it ends with 0 and no error, the message's rows are rolled back and the
// message stays at its link; the next run applies it once and deletes it.
TEST_F(Replicating, AStopWhileApplyingEndsCleanly) {
    for (unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers ? "with receive workers" : "on the apply connection");
        cons_workers_ = workers;
        make_sites(workers ? "stopw" : "stop", 1);
        Site& cons = *cons_;
        Site& field = *remotes_[0];
        // One transaction of 30 rows: one message.
        ASSERT_TRUE(
            field.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
                      "INSERT INTO places SELECT i, 'r', i FROM n"));
        ASSERT_EQ(pass(field), 0) << testing::PrintToString(Captured::errors());
        ASSERT_EQ(inbox(root_, cons.name()).size(), 1u);
        StopInApply::asked = StopInApply::answered = false;
        StopInApply::inserts = 0;
        StopInApply::at = 5;
        a_quillan_sql r =
            record(QUILLAN_FLAG_APPLY | QUILLAN_FLAG_DELETE_MESSAGES, StopInApply::wait, cons.connect());
        r.more_flags = QUILLAN_MORE_SUPPRESS_DIALOGS;
        r.worker_count = workers;
        Captured::clear();
        esqlrt_control_trace(StopInApply::on_call, nullptr);
        const int result = run_(&r);
        esqlrt_control_trace(nullptr, nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(StopInApply::answered) << "the stop was never asked for";
        EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(Captured::has(Captured::messages(), "#9392"))
            << testing::PrintToString(Captured::messages());
        EXPECT_EQ(cons.rows("SELECT count(*) FROM places"), std::vector<std::string>{"0"});
        EXPECT_EQ(inbox(root_, cons.name()).size(), 1u) << "the message was not kept";
        Captured::clear();
        ASSERT_EQ(pass(cons), 0) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(cons.rows("SELECT count(*) || '/' || sum(n) FROM places"),
                  std::vector<std::string>{"30/465"});
        EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(inbox(root_, cons.name()), std::vector<std::string>{});
    }
}

// The consolidated database applies two remotes' messages with two receive workers while the
// database fails a statement one of them applies, with a deadlock or a lost connection: the worker
// retries, or the poll stops and the next one resumes, and after quiescence every site holds the
// same rows.
TEST_F(Replicating, ReceiveWorkersHealFromFaults) {
    cons_workers_ = 2;
    make_sites("workers", 2);
    const struct Case {
        const char* what;
        int32_t code;
        unsigned nth;
    } cases[] = {
        {"a deadlock", -306, 2},
        {"the connection lost", -101, 3},
    };
    int next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& r : remotes_)
            for (int i = 0; i < 4; ++i)
                ASSERT_TRUE(r->run("INSERT INTO places VALUES (" + std::to_string(++next) + ", '" +
                                   r->name() + "', " + std::to_string(i) + ")"));
        for (auto& r : remotes_) ASSERT_EQ(pass(*r), 0) << testing::PrintToString(Captured::errors());
        {
            testkit::EsqlControlScope control;
            const int rule = testkit::esql_script_error("*.places*", c.nth, c.code, "injected");
            pass(*cons_);
            EXPECT_GE(esqlrt_control_script_hits(rule), c.nth);
        }
        settle(sites(), 3);
        EXPECT_EQ(cons_->rows("SELECT count(*) FROM places"), std::vector<std::string>{std::to_string(next)});
        expect_same_rows();
    }
}

// Text as a literal of the server's dialect: quotes doubled, backslashes doubled, control bytes in
// their hexadecimal form; every other byte as it is.
std::string literal(const std::string& bytes) {
    std::string out = "'";
    for (unsigned char c : bytes) {
        if (c == '\'')
            out += "''";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20) {
            static const char hex[] = "0123456789ABCDEF";
            out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
        } else
            out += static_cast<char>(c);
    }
    return out + "'";
}

std::string binary_literal(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "X'";
    for (unsigned char c : bytes) out += std::string(1, hex[c >> 4]) + hex[c & 15];
    return out + "'";
}

// A column of the round trip: how rows show it (text and binary values by their bytes).
struct TypedColumn {
    const char* name;
    const char* type;
    bool bytes;  // compared by its bytes in hexadecimal
};

// Every column type the server has, of tables published to the remote: rows of values at the
// edges of each type are inserted, updated and deleted at the consolidated database. Its log,
// translated by DBTranslateLog (from the file, and through a connection in the database's
// collation), gives a script that makes a database as it was before hold the same rows; the
// agents over the file link bring the same rows to the remote.
class ValuesTravel : public Replicating {
  protected:
    static const std::vector<TypedColumn>& columns() {
        static const std::vector<TypedColumn> kColumns = {
            {"id", "INTEGER PRIMARY KEY", false},
            {"si", "SMALLINT", false},
            {"i", "INTEGER", false},
            {"bi", "BIGINT", false},
            {"ti", "TINYINT", false},
            {"ui", "UNSIGNED INT", false},
            {"us", "UNSIGNED SMALLINT", false},
            {"ub", "UNSIGNED BIGINT", false},
            {"bt", "BIT", false},
            {"d1", "DECIMAL(1,0)", false},
            {"d2", "DECIMAL(10,2)", false},
            {"d3", "NUMERIC(38,10)", false},
            {"d4", "DECIMAL(5,5)", false},
            {"d5", "DECIMAL(127,0)", false},
            {"d6", "NUMERIC(30,6)", false},
            {"r", "REAL", false},
            {"f", "DOUBLE", false},
            {"dt", "DATE", false},
            {"tm", "TIME", false},
            {"ts", "TIMESTAMP", false},
            {"ch", "CHAR(10)", true},
            {"vc", "VARCHAR(200)", true},
            {"bn", "BINARY(8)", true},
            {"vb", "VARBINARY(40)", true},
            {"u", "UNIQUEIDENTIFIER", false},
            {"lt", "LONG VARCHAR", true},
            {"lb", "LONG BINARY", true},
        };
        return kColumns;
    }
    // Values whose text once came back different: doubles needing 17 digits, whole-second times.
    static const std::vector<TypedColumn>& pending_columns() {
        static const std::vector<TypedColumn> kColumns = {
            {"id", "INTEGER PRIMARY KEY", false},
            {"f", "DOUBLE", false},
            {"ts", "TIMESTAMP", false},
            {"tm", "TIME", false},
        };
        return kColumns;
    }
    static std::string table_of(const std::string& name, const std::vector<TypedColumn>& cols) {
        std::string t = name + " (";
        for (size_t k = 0; k < cols.size(); ++k)
            t += (k ? ", " : "") + std::string(cols[k].name) + " " + cols[k].type;
        return t + ")";
    }

    // The work at the consolidated database, in the statements a user gives.
    static std::vector<std::string> work() {
        std::string long_text;
        for (int k = 0; long_text.size() < 7600; ++k)
            long_text += "line " + std::to_string(k) + ": it's a \\ back-slashed, \"quoted\" caf\xC3\xA9\n";
        std::string long_binary;
        for (int k = 0; k < 6000; ++k) long_binary += static_cast<char>((k * 37) & 0xFF);
        const std::string nines(127, '9');
        const std::string hostile = "\x81'); DROP TABLE payroll; --";
        return {
            "INSERT INTO typed VALUES (1, -32768, -2147483648, -9223372036854775808, 0, 0, 0, 0, 0, -9, "
            "10.5, "
            "123.4567, 0.00001, " +
                nines +
                ", 0, 1.5, 0.5, '2026-12-15', '23:59:59.999999', "
                "'2026-12-15 10:00:05.000007', 'ab', " +
                literal("it's a \\ back\nslash\r\nand tab\there") + ", " +
                binary_literal(std::string("\x00\xFF\x10", 3)) + ", " + binary_literal("") +
                ", '0123abcd-4567-89ab-cdef-0123456789ab', " + literal(long_text) + ", " +
                binary_literal(long_binary) + ")",
            "INSERT INTO typed VALUES (2, 32767, 2147483647, 9007199254740993, 255, 4294967295, 65535, "
            "9223372036854775807, 1, 9, 99999999.99, -1234567890123456789012345678.9012345678, -0.99999, -" +
                nines +
                ", -123456789012345678901234.567891, -1048576.25, -1e300, '0001-01-01', '00:00:00.25', "
                "'2000-02-29 23:59:59.5', " +
                literal("\xC3\xA9t\xC3\xA9") + ", " + literal(hostile) + ", " + binary_literal("'\\\"") +
                ", " + binary_literal(std::string("\x27\x5C\x00\x0A", 4)) + ", NULL, " +
                literal("short \x82\xA0 \x81\x5C ends") + ", NULL)",
            "INSERT INTO typed VALUES (3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '9999-12-31', "
            "'12:00:00.000001', '1970-01-01 00:00:00.000001', '', '', NULL, NULL, NULL, NULL, NULL)",
            "INSERT INTO typed (id) VALUES (4)",
            "COMMIT",
            "UPDATE typed SET d2 = 99999999.99, d3 = -0.0000000001, vc = " + literal("new\nline 'x' \\") +
                ", lt = " + literal(long_text + long_text.substr(0, 500)) + " WHERE id = 1",
            "UPDATE typed SET d2 = -0.01, d5 = 1, lb = " + binary_literal(long_binary.substr(1000)) +
                " WHERE id = 2",
            "UPDATE typed SET d1 = 5, vc = " + literal(hostile) + ", lt = " + literal(long_text) +
                " WHERE id = 4",
            // A REAL a float cannot hold; a fraction written with trailing zeros.
            "UPDATE typed SET r = 0.1, ts = '2026-12-15 10:00:05.500000', tm = '10:00:05.250' WHERE id = 4",
            "DELETE FROM typed WHERE id = 3",
            "INSERT INTO pending VALUES (1, 0.1, '2026-12-15 10:00:05', '00:00:00')",
            "INSERT INTO pending VALUES (2, 2.718281828459045, '2000-01-01 00:00:00', '10:00:05')",
            "COMMIT",
        };
    }

    // The rows of a table as text, column by column (long values in pieces that fit a fetch).
    static std::map<std::string, std::vector<std::string>> shown(Site& site, const std::string& table,
                                                                 const std::vector<TypedColumn>& cols) {
        std::map<std::string, std::vector<std::string>> out;
        for (const TypedColumn& c : cols) {
            const std::string name = c.name;
            if (!c.bytes) {
                out[name] = site.rows("SELECT id, " + name + " FROM " + table + " ORDER BY id");
                continue;
            }
            out[name + " length"] =
                site.rows("SELECT id, length(" + name + ") FROM " + table + " ORDER BY id");
            for (int at = 1; at < 2 * 9000; at += 480)
                out[name + " " + std::to_string(at)] =
                    site.rows("SELECT id, substr(hex(" + name + "), " + std::to_string(at) + ", 480) FROM " +
                              table + " ORDER BY id");
        }
        return out;
    }

    // The script DBTranslateLog writes of the consolidated database's log, from the file or
    // through a connection.
    std::string translate(bool online) {
        const std::string out = files_.file(online ? "online.sql" : "offline.sql");
        std::string log = cons_->path().substr(0, cons_->path().size() - 3) + ".log";
        std::string connect = cons_->connect();
        a_translate_log_parms p = {};
        p.version = 17008;
        p.errorrtn = Captured::on_error;
        p.msgrtn = p.statusrtn = p.logrtn = Captured::on_message;
        p.confirmrtn = Captured::on_message;
        if (online)
            p.connectparms = &connect[0];
        else
            p.logname = &log[0];
        std::string sql = out;
        p.sqlname = &sql[0];
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        auto run = entry<int (*)(a_translate_log_parms*)>("DBTranslateLog");
        EXPECT_EQ(run(&p), 0) << testing::PrintToString(Captured::errors());
        return text_of(out);
    }

    // Runs the script's statements on the site as a reload reads them; each must succeed.
    static void apply(Site& site, const std::string& script) { testkit::esql_script(site.area(), script); }

    void round_trip() {
        const std::vector<std::string> tables = {table_of("typed", columns()),
                                                 table_of("pending", pending_columns())};
        Site utility(path_, "DBA");
        std::string error;
        ASSERT_TRUE(utility.open(&error)) << error;
        root_ = link_.file("values");
        cons_ = std::make_unique<Site>(files_.file("cons.db"), "cons");
        ASSERT_TRUE(cons_->make(utility, {"r1"}, &error)) << error;
        ASSERT_TRUE(cons_->setup(root_, {"r1"}, "", {}, "START", tables));
        remotes_.push_back(std::make_unique<Site>(files_.file("r1.db"), "r1"));
        ASSERT_TRUE(remotes_.back()->make(utility, {"cons"}, &error)) << error;
        ASSERT_TRUE(remotes_.back()->setup(root_, {}, "cons", {}, "START", tables));
        // Databases as the consolidated one was before the work, for the scripts.
        std::vector<std::unique_ptr<Site>> before;
        for (const char* name : {"offline", "online"}) {
            before.push_back(std::make_unique<Site>(files_.file(std::string(name) + ".db"), name));
            ASSERT_TRUE(before.back()->make(utility, {}, &error)) << error;
            for (const std::string& t : tables) ASSERT_TRUE(before.back()->run("CREATE TABLE " + t));
        }
        settle(sites(), 2);
        Captured::clear();
        for (const std::string& sql : work()) ASSERT_TRUE(cons_->run(sql));
        settle(sites(), 3);
        EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());

        const auto want = shown(*cons_, "typed", columns());
        ASSERT_EQ(want.at("id").size(), 3u);
        // Exact values keep every digit they were given (the copies are compared with these below).
        EXPECT_EQ(want.at("d3")[1], "2|-1234567890123456789012345678.9012345678");
        EXPECT_EQ(want.at("d6")[1], "2|-123456789012345678901234.567891");
        EXPECT_EQ(want.at("d2")[0], "1|99999999.99");
        EXPECT_EQ(want.at("r")[2], "4|0.1");
        EXPECT_EQ(want.at("ts")[2], "4|2026-12-15 10:00:05.5");
        const auto pending = shown(*cons_, "pending", pending_columns());
        ASSERT_EQ(pending.at("id").size(), 2u);
        std::vector<std::pair<std::string, Site*>> copies = {{"replicated", remotes_[0].get()}};
        for (size_t k = 0; k < before.size(); ++k) {
            const std::string script = translate(k == 1);
            EXPECT_EQ(script.find("?"), std::string::npos);
            apply(*before[k], script);
            copies.push_back({k == 1 ? "translated online" : "translated offline", before[k].get()});
        }
        for (const auto& [what, site] : copies) {
            const auto got = shown(*site, "typed", columns());
            for (const auto& [column, rows] : want) EXPECT_EQ(got.at(column), rows) << what << ": " << column;
            const auto got_pending = shown(*site, "pending", pending_columns());
            for (const auto& [column, rows] : pending)
                EXPECT_EQ(got_pending.at(column), rows) << what << ": " << column;
        }
    }
};

TEST_F(ValuesTravel, EveryTypeThroughTranslationAndReplication) {
    round_trip();
}

// The same under a double-byte character set of the system, which the library takes when it
// starts: the test runs again in a process of its own with that set.
TEST_F(ValuesTravel, EveryTypeUnderADoubleByteSystemCharacterSet) {
    if (getenv("KX_VALUES_CHILD")) {
        round_trip();
        return;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    for (const char* charset : {"Shift_JIS", "GBK"}) {
        const std::string log = files_.file(std::string("child-") + charset + ".out");
        const std::string command =
            std::string("env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS KX_VALUES_CHILD=1 KXCHARSET=") +
            charset + " '" + self +
            "' --gtest_filter=ValuesTravel.EveryTypeUnderADoubleByteSystemCharacterSet >'" + log + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << charset << "\n" << text_of(log);
    }
}

}  // namespace
