// The upload's merge table: a stream of row operations (inserts, updates, deletes as a table's
// life gives them) over four tables, merged into each row's one pending operation. "ours" is the
// merge table over the temporary store (pages behind a 256 MiB cache, entries and merged rows on
// pages, the bucket array grown from the smallest estimate); "ref" is a SQLite temporary table
// keyed by (table, key) with one upsert per operation carrying the same merge rule and the same
// row images, its cache as large as ours; "ref_map" is an in-memory hash map, the limit. Operations merged
// per second and how far resident memory grew are reported. 1M and 10M operations over 100k and 1M distinct
// rows; the 10M cases run with KX_BENCH_MERGE_LARGE=1.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "bench_ratio.h"
#include "db/rowpack/rowpack.h"
#include "dbtools/log/vcache.h"
#include "dbtools/log/vstore.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/upload/blob_store.h"
#include "dbtools/sync/upload/update_merger.h"
#include "dbtools/sync/upload/upload_row.h"

namespace {

constexpr int kTables = 4;
constexpr unsigned kCache = 256u << 20;

short quiet(const char*) {
    return 0;
}
void no_exit(int) {}

using Peak = BenchPeak;

// One operation of the stream with its row images as the upload carries them: a row pack of
// (id INT key, val VARCHAR NULL), 1 byte of bitmap.
struct Op {
    int table;
    uint32_t key;
    uint8_t code;
    uint8_t records[2 * 64];
    uint32_t length;
    uint32_t first;  // bytes of the first record
};

class Stream {
  public:
    explicit Stream(uint32_t rows) : rows_(rows), present_(rows, 0) {}
    void next(Op* op, uint64_t n) {
        uint64_t r = rand();
        const uint32_t row = uint32_t(r % rows_);
        op->table = int(row % kTables);
        op->key = row / kTables;
        if (!present_[row]) {
            op->code = UPLOAD_INSERT;
            present_[row] = 1;
        } else if ((r >> 40) % 4 == 0) {
            op->code = UPLOAD_DELETE;
            present_[row] = 0;
        } else {
            op->code = UPLOAD_UPDATE;
        }
        op->first = put(op->records, op->code, op->key, n - 1);
        op->length = op->first;
        if (op->code == UPLOAD_UPDATE) op->length += put(op->records + op->first, UPLOAD_INSERT, op->key, n);
    }

  private:
    uint64_t rand() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    static uint32_t put(uint8_t* at, uint8_t code, uint32_t key, uint64_t version) {
        char value[16];
        for (int i = 0; i < 16; ++i) value[i] = char('a' + (version >> (i * 4) & 15));
        const uint8_t nulls[1] = {0};
        rp_store_info w;
        RPStoreInit(&w, 0, at + kRowRecordHeader, nulls, 1, 64 - kRowRecordHeader);
        RPStoreSLong(&w, int32_t(key));
        RPStoreBinary2Nulls(&w, 16, value, 1);
        PutRowRecordHeader(at, code, w.size, 0);
        return kRowRecordHeader + w.size;
    }
    uint32_t rows_;
    std::string present_;
    uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

struct Tables {
    Column columns[kTables][2];
    Article articles[kTables];
    Tables() {
        for (int t = 0; t < kTables; ++t) {
            columns[t][0].domain = 2;
            columns[t][0].flags = Column::PRIMARY_KEY;
            columns[t][1].domain = 7;
            columns[t][1].flags = Column::NULLABLE;
            articles[t].table_id = 100 + uint32_t(t);
            articles[t].columns = columns[t];
            articles[t].column_count = 2;
        }
    }
};

bool large_allowed() {
    const char* v = getenv("KX_BENCH_MERGE_LARGE");
    return v && *v == '1';
}
bool skip(benchmark::State& state) {
    if (state.range(0) > 1000000 && !large_allowed()) {
        state.SkipWithError("10M operations: set KX_BENCH_MERGE_LARGE=1");
        return true;
    }
    return false;
}
void report(benchmark::State& state, const Peak& peak) {
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    peak.report(state);
}

void Merge_ours(benchmark::State& state) {
    if (skip(state)) return;
    const uint64_t ops = uint64_t(state.range(0));
    const uint32_t rows = uint32_t(state.range(1));
    Tables tables;
    Peak peak;
    for (auto _ : state) {
        VEnvironment env = {quiet, quiet, quiet, quiet, no_exit, 0, nullptr};
        VDataStdCache cache(&env, kCache, nullptr);
        VAdmin admin;
        admin.init(&env, nullptr, 0, 0, &cache);
        VStore* stores[kTables];
        for (VStore*& s : stores) s = admin.create(TC_PAGE_STORE);
        {
            SyncBlobMgrLite blobs(admin.manager(), 0);
            UpdateMerger merger(admin.manager(), &blobs, 0);
            Stream stream(rows);
            Op op;
            for (uint64_t n = 1; n <= ops; ++n) {
                stream.next(&op, n);
                BlobRefCnt counters;
                merger.AddUpdate(stores[op.table], op.records, op.code, op.length, &tables.articles[op.table],
                                 &counters, 0);
                if ((n & 65535) == 0) peak.sample();
            }
            peak.sample();
            state.counters["pending_rows"] = merger.liveEntries();
        }
        for (VStore* s : stores) admin.destroy(s);
        admin.fini();
    }
    report(state, peak);
}

void Merge_ref(benchmark::State& state) {
    if (skip(state)) return;
    const uint64_t ops = uint64_t(state.range(0));
    const uint32_t rows = uint32_t(state.range(1));
    Peak peak;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db,
                     "PRAGMA temp_store=FILE; PRAGMA temp.cache_size=-262144;"
                     "CREATE TEMP TABLE pending(tab INTEGER, k INTEGER, kind INTEGER, old BLOB, new BLOB,"
                     " PRIMARY KEY(tab, k)) WITHOUT ROWID",
                     nullptr, nullptr, nullptr);
        // kind 0: the row's net change is none (an insert then its delete).
        sqlite3_stmt* up = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO temp.pending VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(tab, k) DO UPDATE SET"
            " kind = CASE WHEN kind = 0 THEN excluded.kind"
            " WHEN excluded.kind = 2 THEN (CASE kind WHEN 1 THEN 0 ELSE 2 END)"
            " WHEN kind = 1 THEN 1 ELSE 3 END,"
            " old = CASE WHEN kind = 0 THEN excluded.old ELSE old END,"
            " new = CASE WHEN kind = 0 OR excluded.kind <> 2 THEN excluded.new ELSE NULL END",
            -1, &up, nullptr);
        Stream stream(rows);
        Op op;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (uint64_t n = 1; n <= ops; ++n) {
            stream.next(&op, n);
            sqlite3_bind_int(up, 1, op.table);
            sqlite3_bind_int64(up, 2, op.key);
            sqlite3_bind_int(up, 3, op.code);
            const bool update = op.code == UPLOAD_UPDATE;
            sqlite3_bind_blob(up, 4, op.records, int(op.first), SQLITE_STATIC);
            sqlite3_bind_blob(up, 5, op.records + (update ? op.first : 0),
                              int(op.length - (update ? op.first : 0)), SQLITE_STATIC);
            sqlite3_step(up);
            sqlite3_reset(up);
            if ((n & 65535) == 0) peak.sample();
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        peak.sample();
        sqlite3_finalize(up);
        sqlite3_close(db);
    }
    report(state, peak);
}

void Merge_ref_map(benchmark::State& state) {
    if (skip(state)) return;
    const uint64_t ops = uint64_t(state.range(0));
    const uint32_t rows = uint32_t(state.range(1));
    Peak peak;
    struct Pending {
        uint8_t kind;
        std::string old_row, new_row;
    };
    for (auto _ : state) {
        std::unordered_map<uint64_t, Pending> pending;
        Stream stream(rows);
        Op op;
        for (uint64_t n = 1; n <= ops; ++n) {
            stream.next(&op, n);
            const char* first = reinterpret_cast<const char*>(op.records);
            const bool update = op.code == UPLOAD_UPDATE;
            auto [it, fresh] = pending.try_emplace(uint64_t(op.table) << 32 | op.key);
            Pending& p = it->second;
            if (fresh || p.kind == 0) {
                p.kind = op.code;
                p.old_row.assign(first, op.first);
                p.new_row.assign(first + (update ? op.first : 0), op.length - (update ? op.first : 0));
            } else if (op.code == UPLOAD_DELETE) {
                p.kind = p.kind == UPLOAD_INSERT ? 0 : UPLOAD_DELETE;
                p.new_row.clear();
            } else {
                p.kind = p.kind == UPLOAD_INSERT ? UPLOAD_INSERT : UPLOAD_UPDATE;
                p.new_row.assign(first + (update ? op.first : 0), op.length - (update ? op.first : 0));
            }
            if ((n & 65535) == 0) peak.sample();
        }
        peak.sample();
        benchmark::DoNotOptimize(pending.size());
    }
    report(state, peak);
}

void cases(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1);
    for (int64_t ops : {1000000, 10000000})
        for (int64_t rows : {100000, 1000000}) b->Args({ops, rows});
}

BENCHMARK(Merge_ours)->Name("merge/ours")->Apply(cases);
BENCHMARK(Merge_ref)->Name("merge/ref")->Apply(cases);
BENCHMARK(Merge_ref_map)->Name("merge/ref_map")->Apply(cases);

}  // namespace
