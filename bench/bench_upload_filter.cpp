// An upload's scan of a log whose connections mark downloaded rows (the generic connection
// operation's filtering bits) against the same scan of the same rows unmarked: 1M inserts
// (KX_BENCH_UPLOAD_OPS) in transactions of ten rows on seven connections, every tenth transaction
// written between a status word with the filtering bits and one without, 4 KiB pages with
// checksums. The scan's handlers follow each connection's status word and count, and read the
// values of, the inserts an upload takes; "ref" is the unmarked log, where every insert is taken.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_log_fixture.h"
#include "bench_ratio.h"
#include "dbtools/log/log_operation.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/stub_tables.h"

namespace {

constexpr uint32_t kFiltering = 0x1000003, kRegistered = 3;

uint64_t operations() {
    const char* n = getenv("KX_BENCH_UPLOAD_OPS");
    return n && *n ? strtoull(n, nullptr, 10) : 1000000;
}

struct UploadLog {
    std::string path;
    uint64_t bytes = 0;
    uint64_t taken = 0;  // the rows an upload takes
    explicit UploadLog(bool marked) : path(bench_temp_file(marked ? "marked" : "plain")) {
        testkit::DbFileSpec spec;
        spec.file_no = 13;
        spec.page_size = 4096;
        testkit::LogTable t;
        t.name = "orders";
        t.columns = {{"id", 2, 4, false}, {"note", 7, 100, true}, {"total", 5, 8, false}};
        t.key = {0};
        testkit::LogFileStream out(spec, path);
        testkit::LogWriter w(spec);
        for (uint16_t c = 1; c <= 7; ++c) w.connect(c, "user" + std::to_string(c), 224472120);
        w.define_table(1, t);
        const std::vector<uint8_t> note = testkit::log_lstring(std::string(40, 'n'));
        std::vector<uint8_t> id, total;
        const uint64_t n = operations();
        for (uint64_t row = 0; row < n; ++row) {
            const uint64_t tran = row / 10;
            const uint16_t conn = static_cast<uint16_t>(1 + tran % 7);
            const bool downloaded = marked && tran % 10 == 0;
            if (downloaded && row % 10 == 0) w.generic_op0(conn, "dbsync", "", "", kFiltering);
            id = testkit::log_int(row, 4);
            total = testkit::log_int(row * 3, 8);
            w.insert(1, conn, {}, t, {&id, &note, &total});
            taken += !downloaded;
            if (row % 10 == 9) {
                w.commit(conn);
                if (downloaded) w.generic_op0(conn, "dbsync", "", "", kRegistered);
            }
            out.flush(w);
        }
        bytes = out.finish(w);
    }
    ~UploadLog() { unlink(path.c_str()); }
};

// The upload's view of the scan: each connection's filtering, the rows taken and their bytes.
struct UploadState {
    a_log_operation* op = nullptr;
    uint16_t conn = 0;
    bool filtered[65536] = {};
    uint64_t taken = 0, value_bytes = 0;
};

UploadState* U(a_logop_state* s) {
    return reinterpret_cast<UploadState*>(s);
}

UploadState* g_state = nullptr;

a_logop_state* UploadInit(a_scan_log*, a_log_operation* op, uint32_t, UTCollation*) {
    g_state->op = op;
    g_state->conn = 0;
    return reinterpret_cast<a_logop_state*>(g_state);
}
int UploadFini(a_logop_state*) {
    return 1;
}
int UploadSetConnection(a_logop_state* s, uint16_t conn, VStore*, void*) {
    U(s)->conn = conn;
    return 1;
}
int UploadGenericOp(a_logop_state* s, int kind, ...) {
    if (kind != 0) return 1;
    va_list args;
    va_start(args, kind);
    for (int i = 0; i < 3; ++i) va_arg(args, a_log_value*);
    const uint32_t status = va_arg(args, uint32_t);
    va_end(args);
    U(s)->filtered[U(s)->conn] = (status & 0x1000001u) == 0x1000001u;
    return 1;
}
int UploadInsert(a_logop_state* s, uint32_t, uint64_t) {
    UploadState* u = U(s);
    if (u->filtered[u->conn]) return 1;
    ++u->taken;
    for (const a_column_value* v = u->op->new_values.first; v; v = v->next) u->value_bytes += v->value.length;
    return 1;
}

a_logop_interface upload_table() {
    a_logop_interface t = LogSTUB;
    t.Init = UploadInit;
    t.Fini = UploadFini;
    t.SetConnection = UploadSetConnection;
    t.GenericOp = UploadGenericOp;
    t.Insert = UploadInsert;
    return t;
}

void scan(benchmark::State& state, const UploadLog& log) {
    static a_logop_interface table = upload_table();
    UploadState* u = new UploadState;
    g_state = u;
    for (auto _ : state) {
        u->taken = u->value_bytes = 0;
        a_scan_log request{};
        request.client_kind = 1;
        request.source_mode = 1;
        std::string name = log.path;
        request.log_file_name = name.data();
        request.inline_limit = 256;
        request.quiet = 1;
        request.handlers = &table;
        int16_t code = 0;
        void* h = DBScanLogInit(&request, &code);
        if (h == nullptr) {
            state.SkipWithError("open failed");
            break;
        }
        const int result = DBScanLogPoll(h, 0, nullptr, nullptr);
        DBScanLogFini(h, static_cast<int16_t>(result), 0);
        if (result != 253) state.SkipWithError("the log did not end cleanly");
        if (u->taken != log.taken) state.SkipWithError("the upload took the wrong rows");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * log.bytes));
    state.counters["ops/s"] =
        benchmark::Counter(double(state.iterations() * operations()), benchmark::Counter::kIsRate);
    delete u;
    g_state = nullptr;
}

void Filtered_ours(benchmark::State& state) {
    static UploadLog log(true);
    scan(state, log);
}

void Filtered_ref(benchmark::State& state) {
    static UploadLog log(false);
    scan(state, log);
}

}  // namespace

BENCHMARK(Filtered_ours)->Name("upload_scan_10pct_filtered/ours")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Filtered_ref)->Name("upload_scan_10pct_filtered/ref")->Unit(benchmark::kMillisecond)->MinTime(3);
