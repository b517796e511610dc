// The agent's send side. Sending: a generated log of KX_BENCH_AGENT_OPS inserts (default 100000, a
// commit every ten) on a table published by value, each value subscribed by one of 1, 100 or 1000
// remote users (the server's own catalogue), scanned and sent through the file link in one run-once pass;
// against translating the same log to a script (DBTranslateLog's work, the scan's limit). Compression: the
// operations of one message at zip levels 1, 6 and 9 against compress2 of the same bytes alone. Reported in
// operations/s and bytes/s.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_agent.h"
#include "bench_ratio.h"
#include "dbtools/agent/agent_sql.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/agent/send_side.h"
#include "dbtools/logtools/translate_log.h"
#include "testkit/agent_log.h"
#include "testkit/esql_db.h"
#include "testkit/log_scan.h"
#include "testkit/product_library.h"
#include "testkit/resfile_writer.h"

namespace {

uint64_t ops() {
    const char* n = std::getenv("KX_BENCH_AGENT_OPS");
    return n ? std::strtoull(n, nullptr, 10) : 100000;
}

// The log, written once: values "v0" to "v999", row i with value i % 1000.
const std::string& log_file() {
    static std::string path = [] {
        std::string p = bench_temp_file("agent_log");
        std::vector<testkit::PlacesRows> transactions;
        const uint64_t n = ops();
        for (uint64_t i = 0; i < n; ++i) {
            if (i % 10 == 0) transactions.emplace_back();
            transactions.back().emplace_back(i, "v" + std::to_string(i % 1000));
        }
        if (!testkit::write_places_log(p, transactions, 4096, nullptr)) fprintf(stderr, "no log\n");
        return p;
    }();
    return path;
}

// Runs the statements of `work` on a DBA connection to the database; false, after saying why, when
// one fails.
bool as_dba(const std::string& path, const std::function<bool(_sqlca*, std::string*)>& work) {
    _sqlca ca{};
    std::string error;
    bool ok = db_init(&ca) != 0;
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + path;
    ok = ok && db_string_connect(&ca, connect.c_str()) == 1 && work(&ca, &error);
    if (!ok) {
        char buf[256];
        fprintf(stderr, "%s\n", error.empty() ? sqlerror_message(&ca, buf, sizeof buf) : error.c_str());
    }
    db_fini(&ca);
    return ok;
}

// A database with `users` remote users; user u subscribes to the values v with v % users == u - 1.
// Its catalogue is the server's own, made by its statements. Empty, after saying why, when it
// cannot be made.
std::string database(unsigned users) {
    std::string path = bench_temp_file("agent_db");
    std::filesystem::remove(path);
    std::string error;
    testkit::EsqlDbSpec spec;
    for (auto& o : testkit::agent_public_options())
        spec.public_options.emplace_back(o.first, o.first == "Compression" ? "6" : o.second);
    for (unsigned u = 1; u <= users; ++u) spec.users.emplace_back("r" + std::to_string(u), "r");
    if (!testkit::make_esql_database(path, spec, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return "";
    }
    const bool ok = as_dba(path, [&](_sqlca* ca, std::string* why) {
        dbpp_execute_imm(ca, "GRANT PUBLISH TO DBA", 0);
        return ca->sqlcode >= 0 && testkit::make_places_catalogue(ca, users, 1000, why);
    });
    return ok ? path : "";
}

// Every remote user back to nothing sent or received, so that the next pass sends all its rows
// again (after a pass each user's log_sent is at the end of the log, and a pass would only ask it
// to resend).
bool reset_users(const std::string& path, unsigned users) {
    return as_dba(path, [&](_sqlca* ca, std::string*) {
        for (unsigned u = 1; u <= users && ca->sqlcode >= 0; ++u)
            dbpp_execute_imm(ca, ("REMOTE RESET r" + std::to_string(u)).c_str(), 0);
        if (ca->sqlcode >= 0) dbpp_commit(ca, 0);
        return ca->sqlcode >= 0;
    });
}

void Send_ours(benchmark::State& state) {
    testkit::LogMessages texts;
    testkit::ScopedEnv path("LD_LIBRARY_PATH", message_plugin_path().c_str());
    const std::string& log = log_file();
    const std::string db = database(unsigned(state.range(0)));
    if (db.empty()) {
        state.SkipWithError("no database");
        return;
    }
    testkit::TempDir links;
    BenchAgentSession agent("UID=DBA;PWD=sql;DBF=" + db, QUILLAN_FLAG_SEND | QUILLAN_FLAG_ONCE, links.path(),
                            "cons");
    if (!agent.ok()) {
        state.SkipWithError("no database");
        return;
    }
    // After a pass every user was sent all its rows; then the messages are taken out and the users
    // reset for the next pass. The inboxes stay, as a running agent finds them: only a user's first
    // message makes its own, in a pass before the measured ones.
    uintmax_t first_bytes = 0;
    auto next_pass = [&] {
        uintmax_t bytes = 0;
        size_t inboxes = 0;
        for (const auto& e : std::filesystem::directory_iterator(links.path())) {
            if (e.path().filename() == "cons") continue;
            bool sent = false;
            for (const auto& m : std::filesystem::directory_iterator(e.path())) {
                sent = true;
                bytes += m.file_size();
                std::filesystem::remove(m.path());
            }
            inboxes += sent;
        }
        if (inboxes != size_t(state.range(0))) return "not every user was sent its rows";
        if (first_bytes == 0) first_bytes = bytes;
        if (bytes != first_bytes) return "a pass sent other messages than the first";
        return reset_users(db, unsigned(state.range(0))) ? "" : "the users cannot be reset";
    };
    const char* failed = agent.send(log) ? next_pass() : "send failed";
    if (*failed) {
        state.SkipWithError(failed);
        return;
    }
    for (auto _ : state) {
        if (!agent.send(log)) state.SkipWithError("send failed");
        state.PauseTiming();
        failed = next_pass();
        if (*failed) state.SkipWithError(failed);
        state.ResumeTiming();
    }
    state.counters["ops/s"] =
        benchmark::Counter(double(ops()), benchmark::Counter::kIsIterationInvariantRate);
    std::filesystem::remove(db);
}

void Send_ref(benchmark::State& state) {
    testkit::LogMessages texts;
    std::string log = log_file();
    std::string out = bench_temp_file("agent_sql");
    for (auto _ : state) {
        a_translate_log_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = p.confirmrtn = p.statusrtn = p.logrtn = bench_agent_quiet;
        p.sqlname = &out[0];
        p.logname = &log[0];
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        p.options[1] = TRANSLATE_OPT2_REPLICATION_COMMENTS;
        if (TranslateLog(&p) != 0) state.SkipWithError("translation failed");
    }
    state.counters["ops/s"] =
        benchmark::Counter(double(ops()), benchmark::Counter::kIsIterationInvariantRate);
    std::filesystem::remove(out);
}

// One message's operations: statements of a replicated workload.
const std::string& body() {
    static std::string b = [] {
        std::string s;
        for (int i = 0; s.size() < 40000; ++i)
            s += "SINSERT INTO DBA.places (id,region,note)\nVALUES (" + std::to_string(i) + ",'v" +
                 std::to_string(i % 1000) + "','a note of some length')?";
        return s;
    }();
    return b;
}

void Compress_ours(benchmark::State& state) {
    const std::string& b = body();
    a_msg_header h;
    h.revision = 10;
    h.type = 1;
    for (auto _ : state) {
        ZipMessage m(50000, int(state.range(0)));
        for (size_t at = 0; at < b.size();) {
            size_t end = b.find('?', at);
            m.append(b[at], b.data() + at + 1, end - at - 1, true);
            at = end + 1;
        }
        m.done(h);
        benchmark::DoNotOptimize(m.sent().size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

void Compress_ref(benchmark::State& state) {
    const std::string& b = body();
    std::vector<Bytef> out(compressBound(uLong(b.size())));
    for (auto _ : state) {
        uLongf n = uLongf(out.size());
        compress2(out.data(), &n, reinterpret_cast<const Bytef*>(b.data()), uLong(b.size()),
                  int(state.range(0)));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

}  // namespace

BENCHMARK(Send_ours)->Name("send1/ours")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Send_ref)->Name("send1/ref")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Send_ours)->Name("send100/ours")->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Send_ref)->Name("send100/ref")->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Send_ours)->Name("send1000/ours")->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Send_ref)->Name("send1000/ref")->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Compress_ours)->Name("zip1/ours")->Arg(1);
BENCHMARK(Compress_ref)->Name("zip1/ref")->Arg(1);
BENCHMARK(Compress_ours)->Name("zip6/ours")->Arg(6);
BENCHMARK(Compress_ref)->Name("zip6/ref")->Arg(6);
BENCHMARK(Compress_ours)->Name("zip9/ours")->Arg(9);
BENCHMARK(Compress_ref)->Name("zip9/ref")->Arg(9);
