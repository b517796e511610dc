// The agent's receive side: KX_BENCH_AGENT_APPLY_OPS inserts (default 20000), one per transaction, sent
// by the send side as messages through the file link from a database whose remote user subscribes to
// them all, applied by the receiving database's receive side with commit grouping 20 and 1; against the
// same inserts as one SQL script run by SQLite in one transaction (the limit of applying them), and
// SQLite making the same commits as ours with the same flushes ("ref_commits": how much of the ratio
// is the commits a durable apply must make). Reported in operations/s. KX_BENCH_UNSHARED=1 runs ours
// with every statement prepared anew (no shapes, no kept statements), for a before-and-after in one
// build.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_agent.h"
#include "bench_ratio.h"
#include "dbtools/agent/agent_sql.h"
#include "dbtools/agent/receive_side.h"
#include "dbtools/agent/send_side.h"
#include "testkit/agent_log.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/log_scan.h"
#include "testkit/product_library.h"
#include "testkit/resfile_writer.h"

namespace fs = std::filesystem;

namespace {

uint64_t ops() {
    const char* n = std::getenv("KX_BENCH_AGENT_APPLY_OPS");
    return n ? std::strtoull(n, nullptr, 10) : 20000;
}

std::string region(uint64_t i) {
    return "v" + std::to_string(i % 10);
}

// Statements on a database of the server, committed; false after saying why.
bool run_sql(const std::string& db, const std::vector<std::string>& statements) {
    _sqlca ca{};
    bool ok = db_init(&ca) != 0;
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + db;
    ok = ok && db_string_connect(&ca, connect.c_str()) == 1;
    for (size_t i = 0; ok && i < statements.size(); ++i) {
        dbpp_execute_imm(&ca, statements[i].c_str(), 0);
        ok = ca.sqlcode >= 0;
    }
    if (ok) dbpp_commit(&ca, 0);
    if (!ok) {
        char buf[256];
        fprintf(stderr, "%s\n", sqlerror_message(&ca, buf, sizeof buf));
    }
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    return ok;
}

// The rows of table places.
uint64_t rows_of(const std::string& db) {
    _sqlca ca{};
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + db;
    uint64_t n = 0;
    if (db_init(&ca) != 0 && db_string_connect(&ca, connect.c_str()) == 1) {
        int32_t code = 0;
        std::vector<std::string> r = testkit::esql_rows(&ca, "SELECT count(*) FROM places", &code);
        if (code == 0 && r.size() == 1) n = std::strtoull(r[0].c_str(), nullptr, 10);
        db_string_disconnect(&ca, "");
    }
    db_fini(&ca);
    return n;
}

// The messages the consolidated database "cons" sends its remote user "r1": the inbox's folder, made
// once; and the receiving database as it stands before it applies them. Empty after saying why when
// they cannot be made.
struct Fixture {
    std::string inbox, receiver;
};

const Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        testkit::LogMessages texts;
        testkit::ScopedEnv path("LD_LIBRARY_PATH", message_plugin_path().c_str());
        const std::string log = bench_temp_file("agent_apply_log");
        std::vector<testkit::PlacesRows> transactions;
        for (uint64_t i = 0; i < ops(); ++i) transactions.push_back({{i, region(i)}});
        if (!testkit::write_places_log(log, transactions, 4096, nullptr)) {
            fprintf(stderr, "no log\n");
            return out;
        }
        std::string error;
        testkit::EsqlDbSpec spec;
        for (auto& o : testkit::agent_public_options()) spec.public_options.push_back(o);
        spec.users = {{"DBA", "sql"}, {"cons", "c"}, {"r1", "r"}};
        const std::string sender = bench_temp_file("agent_apply_cons");
        const std::string receiver = bench_temp_file("agent_apply_r1");
        fs::remove(sender);
        fs::remove(receiver);
        if (!testkit::make_esql_database(sender, spec, &error) ||
            !testkit::make_esql_database(receiver, spec, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return out;
        }
        {
            _sqlca ca{};
            const std::string connect = "UID=DBA;PWD=sql;DBF=" + sender;
            bool ok = db_init(&ca) != 0 && db_string_connect(&ca, connect.c_str()) == 1;
            if (ok) {
                dbpp_execute_imm(&ca, "GRANT PUBLISH TO cons", 0);
                ok = ca.sqlcode >= 0 && testkit::make_places_catalogue(&ca, 1, 10, &error);
            }
            db_string_disconnect(&ca, "");
            db_fini(&ca);
            if (!ok) {
                fprintf(stderr, "sender: %s\n", error.c_str());
                return out;
            }
        }
        if (!run_sql(receiver, {"CREATE TABLE places (id INTEGER PRIMARY KEY, region VARCHAR(40))",
                                "GRANT PUBLISH TO r1", "GRANT CONSOLIDATE TO cons TYPE file ADDRESS 'cons'"}))
            return out;
        // One run-once pass of the sender's send side.
        const std::string links = bench_temp_file("agent_apply_links");
        fs::remove(links);
        fs::create_directories(links);
        bool ok = false;
        {
            BenchAgentSession agent("UID=DBA;PWD=sql;DBF=" + sender, QUILLAN_FLAG_SEND | QUILLAN_FLAG_ONCE,
                                    links, "cons");
            ok = agent.send(log);
        }
        fs::remove(log);
        fs::remove(sender);
        if (!ok || !fs::exists(links + "/r1")) {
            fprintf(stderr, "nothing was sent\n");
            return out;
        }
        out.inbox = links + "/r1";
        out.receiver = receiver;
        return out;
    }();
    return f;
}

void Apply_ours(benchmark::State& state) {
    testkit::LogMessages texts;
    testkit::ScopedEnv path("LD_LIBRARY_PATH", message_plugin_path().c_str());
    const Fixture& f = fixture();
    if (f.inbox.empty()) {
        state.SkipWithError("no messages");
        return;
    }
    const std::string db = bench_temp_file("agent_apply_db");
    const std::string links = bench_temp_file("agent_apply_link");
    esqlrt_control_plan_cache(std::getenv("KX_BENCH_UNSHARED") == nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(db);
        fs::copy_file(f.receiver, db);
        fs::remove_all(links);
        fs::create_directories(links);
        fs::copy(f.inbox, links + "/r1", fs::copy_options::recursive);
        state.ResumeTiming();
        bool ok = false;
        {
            BenchAgentSession agent(
                "UID=DBA;PWD=sql;DBF=" + db,
                QUILLAN_FLAG_RECEIVE | QUILLAN_FLAG_APPLY | QUILLAN_FLAG_ONCE | QUILLAN_FLAG_DELETE_MESSAGES,
                links, "r1");
            agent.record.commit_group_size = unsigned(state.range(0));
            a_dbget_state* s = nullptr;
            ok = agent.ok() && DBGetInit(&s, &agent.record, agent.info, agent.conn, nullptr, agent.layer,
                                         nullptr, nullptr) == 1;
            int countdown = 0;
            unsigned received = 0;
            ok = ok && DBGetPoll(s, &countdown, &received) == 1;
            DBGetFini(s);
        }
        state.PauseTiming();
        if (!ok || rows_of(db) != ops()) state.SkipWithError("the messages were not applied");
        state.ResumeTiming();
    }
    state.counters["ops/s"] =
        benchmark::Counter(double(ops()), benchmark::Counter::kIsIterationInvariantRate);
    fs::remove(db);
    fs::remove_all(links);
}

// The same inserts as one script, in transactions of `group` operations (0: one transaction).
void sqlite_inserts(benchmark::State& state, uint64_t group) {
    const uint64_t each = group ? group : ops();
    std::string script;
    for (uint64_t i = 0; i < ops(); ++i) {
        if (i % each == 0) script += "BEGIN;\n";
        script += "INSERT INTO places (id,region) VALUES (" + std::to_string(i) + ",'" + region(i) + "');\n";
        if ((i + 1) % each == 0 || i + 1 == ops()) script += "COMMIT;\n";
    }
    const std::string db = bench_temp_file("agent_apply_ref");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(db);
        fs::remove(db + "-journal");
        sqlite3* h = nullptr;
        // With commits counted, the journal is kept as the store keeps it (flushed, emptied and
        // flushed again at each commit, the engine's full synchronous setting, as the store's).
        bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
                  (group == 0 || sqlite3_exec(h, "PRAGMA journal_mode = PERSIST", nullptr, nullptr,
                                              nullptr) == SQLITE_OK) &&
                  sqlite3_exec(h, "CREATE TABLE places (id INTEGER PRIMARY KEY, region VARCHAR(40))", nullptr,
                               nullptr, nullptr) == SQLITE_OK;
        state.ResumeTiming();
        ok = ok && sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(h);
        if (!ok) state.SkipWithError("the script failed");
    }
    state.counters["ops/s"] =
        benchmark::Counter(double(ops()), benchmark::Counter::kIsIterationInvariantRate);
    fs::remove(db);
    fs::remove(db + "-journal");
}

// The limit of applying them: one transaction.
void Apply_ref(benchmark::State& state) {
    sqlite_inserts(state, 0);
}

// The floor of a durable apply: the engine alone making the same commits as ours (one per
// `grouping` operations), each flushed as ours are.
void Apply_ref_commits(benchmark::State& state) {
    sqlite_inserts(state, uint64_t(state.range(0)));
}

}  // namespace

BENCHMARK(Apply_ours)->Name("apply_group20/ours")->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Apply_ref)->Name("apply_group20/ref")->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Apply_ref_commits)
    ->Name("apply_group20/ref_commits")
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(Apply_ours)->Name("apply_group1/ours")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Apply_ref)->Name("apply_group1/ref")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Apply_ref_commits)
    ->Name("apply_group1/ref_commits")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
