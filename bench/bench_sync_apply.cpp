// Applying a download of upserts: the rows as the test peer writes them, read through the download
// stream, decoded into the insert operator's bound buffers and sent in batches of ten (the default
// wide-insert width) through the runtime, in one transaction, on a fresh stand-in database; against
// SQLite alone preparing the same upsert once and binding, stepping and resetting it per row in one
// transaction, on a file of the same kind.
//
// The same rows as a download file applied offline: the file's header read and checked against the
// database, then the whole apply (hooks probed, filtering, last download time, integrity pass,
// commit) reading the file; against the same SQLite upsert.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_sync_db.h"
#include "bench_sync_rows.h"
#include "dbtools/sync/download/domain_mappers.h"
#include "dbtools/sync/download/download_apply.h"
#include "dbtools/sync/download/download_file.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/download/row_operators.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/table_sorter.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/quiet_apply_run.h"
#include "testkit/resfile_writer.h"
#include "testkit/sync_peer_codec.h"
#include "utils/time/timestamp.h"

namespace {

namespace sp = testkit::sync;

using benchsync::Rows;

// Puts the same generated rows into an empty table in three ways: through the sync stream and
// insert operator, through a download file, and through SQLite alone. The three small helpers
// derive a row from its number, so both sides store equal values. download() encodes the rows
// once, and Ours and OursFile share the result. Each iteration has its own new database, made and
// removed with the clock paused, so a run never meets rows from an earlier one.
const char* const kTable =
    "CREATE TABLE DBA.t (id INTEGER NOT NULL PRIMARY KEY, a INTEGER NULL, b VARCHAR(60) NULL, c TIMESTAMP "
    "NULL)";

using benchsync::fail;

std::string text_of(int i) {
    return "row " + std::to_string(i) + " of the download";
}
uint32_t minutes_of(int i) {
    return 1050000000u + uint32_t(i % 100000);
}
// Seconds and fraction as one count of microseconds: row 61 gives 1 * 1000000 + 61 = 1000061. The
// largest possible sum, 59 * 1000000 + 999982, stays below 60000000, so a value never spills into
// the next minute.
uint32_t micro_of(int i) {
    return uint32_t(i % 60) * 1000000u + uint32_t(i % 999983);
}

// The download the peer writes for the table: every row an upsert, then the table's end.
const std::string& download() {
    // Built on the first call and kept until the program ends. Both callers first ask for it ahead
    // of their timed loops, so the encoding is not measured.
    static const std::string bytes = [] {
        std::vector<sp::Column> columns(4);
        columns[0] = {"id", 2, 0x40, 4};
        columns[1] = {"a", 2, 0x80, 4};
        columns[2] = {"b", 9, 0x80, 60};
        columns[3] = {"c", 13, 0x80, 8};
        std::string out;
        out.reserve(size_t(Rows()) * 48);
        for (int i = 1; i <= Rows(); ++i) {
            std::vector<sp::Value> v(4);
            v[0].number = i;
            v[1].number = i * 7;
            v[2].bytes = text_of(i);
            v[3].minutes = minutes_of(i);
            v[3].micro = micro_of(i);
            out += sp::encode_download_row(1, columns, v, 1);
        }
        // The zero stands where the next row's operation byte would be; Ours leaves its loop on it
        // and then requires op to be 0.
        out.push_back('\0');
        return out;
    }();
    return bytes;
}

// Serves the download from memory, so no network or disk read is timed. It keeps a reference, so
// the string must outlive the stream.
class Bytes : public RPInputSyncStream {
  public:
    explicit Bytes(const std::string& b) : b_(b) {}
    uint32_t readData(uint8_t* buffer, uint32_t n) override {
        // Hands out what is left, at most n. With 10 bytes and n = 4 the calls return 4, 4 and 2,
        // the last one setting the flag; with n = 5 they return 5 and 5, and the flag comes with
        // the next call, which returns 0. at_ never passes the size, so the subtraction cannot
        // wrap.
        const size_t k = b_.size() - at_ < n ? b_.size() - at_ : n;
        memcpy(buffer, b_.data() + at_, k);
        at_ += k;
        if (k < n) set_flags(FLAG_EXHAUSTED);
        return uint32_t(k);
    }

  private:
    const std::string& b_;
    size_t at_ = 0;
};

// A new client database `name` in dir publishing t to one remote, its metadata loaded.
std::unique_ptr<SyncInfo> fresh_database(const testkit::TempDir& dir, const std::string& name,
                                         VerbosityInfo* verbosity) {
    const std::string connect = benchsync::client_database(
        dir, name,
        {kTable, "CREATE PUBLICATION DBA.p (TABLE DBA.t)", "CREATE SYNCHRONIZATION USER r",
         "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.p FOR r"});
    auto info = std::make_unique<SyncInfo>(verbosity, nullptr, nullptr);
    if (info->Initialize(connect.c_str()) != 1 || info->LoadSyncInfo() != 1) fail("metadata");
    if (info->article_count() != 1 || info->db()->Commit() != 1) fail("article");
    return info;
}

void Ours(benchmark::State& state) {
    const std::string& bytes = download();
    testkit::TempDir dir;
    int serial = 0;
    VerbosityInfo verbosity = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "ours" + std::to_string(++serial) + ".db";
        auto info = fresh_database(dir, name, &verbosity);
        Article* t = info->article_at(0);
        state.ResumeTiming();

        Bytes stream(bytes);
        std::unique_ptr<RowOperator> insert(InsertRowOperator(info->db(), t, 10, 0));
        bool ok = insert && stream.Init() == 0 && stream.Reinit(t->bitmap_bytes);
        if (ok) insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
        uint8_t op = 0;
        // A row is an operation byte of 1, a header, the values and the end of the row; any other
        // byte leaves the loop. A failed step clears ok, which stops the loop and skips the later
        // steps joined to it by &&.
        while (ok && stream.ReadByte(&op) && op == 1) {
            ok = stream.ReadRowHeader(0) != 0;
            RPDomainMapper values(insert->inputColumns(), &stream);
            ok = ok && values.populate();
            stream.EndRow();
            SkipBlobDomainMapper blobs(insert->inputColumns(), &stream);
            ok = ok && blobs.populate() && insert->execute();
        }
        // fini comes before Commit, so that whatever the operator still does there belongs to the
        // same transaction.
        ok = ok && op == 0 && insert->fini() && info->db()->Commit() == 1;
        if (!ok) state.SkipWithError("apply failed");
        insert.reset();

        state.PauseTiming();
        // An apply that dropped rows would look fast, so the table must hold exactly Rows() rows.
        // Row numbers do not repeat and the table began empty, so each upsert adds one.
        if (ok &&
            testkit::esql_text(info->db()->ca(), "select count(*) from DBA.t") != std::to_string(Rows()))
            state.SkipWithError("rows missing");
        info.reset();
        unlink(dir.file(name).c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Rows());
}

// What the download file's writer and its checks read of the run: the one subscription's.
dnldfile::RunView run_view(SyncInfo* info) {
    dnldfile::RunView view;
    dnldfile::FillRunView(info, &view);
    // Replaces whatever list FillRunView left. The file's writer and its check both build their
    // view here, so they compare like with like.
    view.subscriptions = {info->subscription_at(0)};
    return view;
}

void OursFile(benchmark::State& state) {
    testkit::TempDir dir;
    VerbosityInfo verbosity = 0;
    // The download file, written once by the writer of a download-only run.
    const std::string path = dir.file("offline.dat");
    {
        auto info = fresh_database(dir, "maker.db", &verbosity);
        const dnldfile::RunView view = run_view(info.get());
        TableSorter order(1, 4);
        info->FillTableSorter(&order, info->subscription_at(0), 0);
        dnldfile::DownloadFile f;
        const int fd = f.Create(path);
        DnldFileInfo header;
        header.generation_numbers = {0};
        const std::string& bytes = download();
        // The order matters: the header first, the rows after it on the same descriptor, then
        // Commit. write may take fewer bytes than asked, so anything but the full size is a
        // failure.
        if (fd < 0 || f.WriteHeader(fd, view, &order, nullptr, header) != 0 ||
            write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || f.Commit() != 0)
            fail("download file");
    }
    int serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "offline" + std::to_string(++serial) + ".db";
        auto info = fresh_database(dir, name, &verbosity);
        state.ResumeTiming();

        const dnldfile::RunView view = run_view(info.get());
        TableSortDummy order(1, 4);
        info->FillTableSorter(&order, info->subscription_at(0), 0);
        dnldfile::DownloadFile f;
        bool ok = f.ReadPubs(path.c_str()) == 0 && f.VerifyHeader(view, &order) == 0;
        if (ok) {
            testkit::QuietApplyRun run;  // an offline apply: no hooks, no stop, no times kept
            SyncDBIntegrity integrity(info->db());
            // apply is given run and integrity by address, so they are declared before it and
            // destroyed after it. f lives outside this block because the stream reads from its
            // descriptor.
            DownloadApply apply(info.get(), &verbosity, &run, &integrity, DownloadApplyOptions{});
            FileBasedSyncStream stream(f.fd());
            ok = stream.Init() == 0 && apply.Apply({info->article_at(0)}, &stream) == DownloadApply::kOk;
        }
        if (!ok) state.SkipWithError("apply failed");

        state.PauseTiming();
        if (ok &&
            testkit::esql_text(info->db()->ca(), "select count(*) from DBA.t") != std::to_string(Rows()))
            state.SkipWithError("rows missing");
        info.reset();
        unlink(dir.file(name).c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Rows());
}

void Ref(benchmark::State& state) {
    testkit::TempDir dir;
    int serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = dir.file("ref" + std::to_string(++serial) + ".db");
        std::string error;
        sqlite3* db = nullptr;
        sqlite3_stmt* stmt = nullptr;
        bool ok =
            testkit::make_esql_database(file, testkit::EsqlDbSpec{}, &error) &&
            sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b VARCHAR(60), c TIMESTAMP)",
                         nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(
                db,
                "INSERT INTO t (id, a, b, c) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (id) DO UPDATE"
                " SET a = excluded.a, b = excluded.b, c = excluded.c",
                -1, &stmt, nullptr) == SQLITE_OK;
        state.ResumeTiming();
        ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        char stamp[40];
        for (int i = 1; i <= Rows() && ok; ++i) {
            // The same values, the timestamp as the same text.
            a_timestamp ts{minutes_of(i), micro_of(i)};
            datetime dt;
            timestamptotime(&ts, &dt);
            // month counts from 0, hence the 1 added. For row 61 the text ends in 01.000061; its
            // 26 characters and the closing null fit in stamp.
            const int n = snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%06d", dt.year,
                                   dt.month + 1u, unsigned(dt.day), unsigned(dt.hour), unsigned(dt.minute),
                                   unsigned(dt.second), int(dt.fraction));
            const std::string text = text_of(i);
            sqlite3_bind_int(stmt, 1, i);
            sqlite3_bind_int(stmt, 2, i * 7);
            // SQLITE_TRANSIENT makes SQLite copy the text: a binding survives sqlite3_reset, while
            // text dies with each pass and stamp is overwritten.
            sqlite3_bind_text(stmt, 3, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 4, stamp, n, SQLITE_TRANSIENT);
            ok = sqlite3_step(stmt) == SQLITE_DONE;
            // A stepped statement must be reset before new values can be bound to it. The old
            // bindings stay, but all four are replaced on each pass.
            sqlite3_reset(stmt);
        }
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) state.SkipWithError(db ? sqlite3_errmsg(db) : "no database");
        state.PauseTiming();
        // The statement goes first, since sqlite3_close refuses a connection that still has
        // unfinalized statements. Both calls accept null.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        unlink(file.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Rows());
}

}  // namespace

BENCHMARK(Ours)->Name("sync_apply_million_upserts/ours")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Ref)->Name("sync_apply_million_upserts/ref")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(OursFile)->Name("sync_apply_download_file/ours")->Unit(benchmark::kMillisecond)->Iterations(2);
// The same reference runs again under the second name, so that each ours has a ref beside it.
BENCHMARK(Ref)->Name("sync_apply_download_file/ref")->Unit(benchmark::kMillisecond)->Iterations(2);
