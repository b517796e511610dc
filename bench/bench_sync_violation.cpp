// A download's foreign-key violation resolved by the synchronization client (the delete built from
// the catalogue and run on the stand-in server) against SQLite's own DELETE ... WHERE NOT EXISTS on a
// plain SQLite file with the same rows: 100,000 child rows (KX_BENCH_VIOLATION_ROWS) over 1,000
// parents, half of the parents deleted inside the transaction (checks deferred), so that 50,000
// children are left without a parent. Only the delete is timed; the transaction is rolled back
// after each run.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_sync_db.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "testkit/esql_client.h"

namespace {

using benchsync::fail;

// An unset or unreadable setting, or one of 1000 or less, gives 100000. Use whole thousands: the
// checks below expect exactly half of the children to be deleted, and 2500 rows would leave 1000
// orphans where 1250 are expected.
int rows() {
    const char* v = getenv("KX_BENCH_VIOLATION_ROWS");
    const int n = v ? atoi(v) : 0;
    return n > 1000 ? n : 100000;
}

// A printf template taking the row count and the table name; the doubled percent sign becomes
// SQL's remainder operator. The recursion yields 0 to count - 1, and each row refers to parent i %
// 1000, as in the client's database.
const char kChildRows[] =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < %d) "
    "INSERT INTO %s SELECT i, i %% 1000 FROM n";

struct Fixture {
    testkit::TempDir dir;
    std::string connect, ref;
    Fixture() {
        std::vector<std::string> statements = {
            "CREATE TABLE DBA.parent (id INTEGER NOT NULL PRIMARY KEY)",
            "CREATE TABLE DBA.child (id INTEGER NOT NULL PRIMARY KEY, p INTEGER,"
            " CONSTRAINT pk FOREIGN KEY (p) REFERENCES DBA.parent (id))"};
        // Rows a thousand at a time.
        for (int from = 0; from < rows(); from += 1000) {
            std::string parents = "INSERT INTO DBA.parent VALUES ",
                        children = "INSERT INTO DBA.child VALUES ";
            // The second bound ends the last batch early when the row count is not a multiple of a
            // thousand.
            for (int i = from; i < from + 1000 && i < rows(); ++i) {
                if (i > from) children += ",";
                children += "(" + std::to_string(i) + "," + std::to_string(i % 1000) + ")";
                // Parents are collected in the first batch only. As rows() is above 1000, that
                // batch is always full and yields all the parents, 0 to 999.
                if (from == 0) parents += (i ? ",(" : "(") + std::to_string(i) + ")";
            }
            // The parents go in ahead of the first children, which the foreign key would otherwise
            // reject.
            if (from == 0) statements.push_back(parents);
            statements.push_back(children);
        }
        connect = benchsync::client_database(dir, "sync.db", statements);
        char fill[512];
        snprintf(fill, sizeof fill, kChildRows, rows(), "child");
        // SQLite does not index a referring column by itself. Without child_p, deleting a parent
        // would scan the whole child table for rows that refer to it.
        ref = benchsync::reference_database(
            dir, "ref.sqlite",
            "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER NOT NULL PRIMARY KEY);"
            "CREATE TABLE child (id INTEGER NOT NULL PRIMARY KEY, p INTEGER REFERENCES parent (id));"
            "CREATE INDEX child_p ON child (p);"
            "INSERT INTO parent WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < "
            "1000) "
            "SELECT i FROM n;" +
                std::string(fill) + ";");
    }
};

// Created on first use and shared by both benchmarks, which leave the rows unchanged because each
// iteration is rolled back.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void Ours(benchmark::State& state) {
    Fixture& f = fixture();
    VerbosityInfo verbosity = 0;
    SyncDB db(&verbosity, nullptr, nullptr);
    if (!db.Initialize(f.connect.c_str()) || !db.Connect() || !db.SetTempWaitForCommitOption())
        fail("connect");
    // The resolver takes table ids and the foreign key's role name, so these are read from the
    // catalogue once, before the loop.
    const uint32_t parent = std::stoul(
        testkit::esql_text(db.ca(), "SELECT table_id FROM SYS.SYSTAB WHERE table_name = 'parent'"));
    const uint32_t child =
        std::stoul(testkit::esql_text(db.ca(), "SELECT table_id FROM SYS.SYSTAB WHERE table_name = 'child'"));
    const std::string role = testkit::esql_text(
        db.ca(),
        ("SELECT index_name FROM SYS.SYSIDX WHERE index_category = 2 AND table_id = " + std::to_string(child))
            .c_str());
    for (auto _ : state) {
        state.PauseTiming();
        // Removes parents 500 to 999. Every thousand children has 500 that refer to them, so
        // 100,000 rows leave 50,000 orphans for the timed call.
        if (!db.Exec("DELETE FROM DBA.parent WHERE id >= 500")) fail("parents");
        state.ResumeTiming();
        if (!db.ResolveRIViolationById(parent, child, role.c_str())) fail("resolve");
        state.PauseTiming();
        // The count belongs to the last statement run, so it has to be read before the rollback.
        if (db.ca()->sqlerrd[2] != rows() / 2) fail("deleted " + std::to_string(db.ca()->sqlerrd[2]));
        // Brings back parents and children together, so the next iteration meets the same
        // violation.
        db.Rollback();
        state.ResumeTiming();
    }
    db.Disconnect();
    // The charset is set through a static function and is not tied to db, so it is cleared
    // separately after disconnecting.
    SyncStringTranslator::SetDBCharset(nullptr);
    state.SetItemsProcessed(state.iterations() * rows() / 2);
}

void Ref(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(f.ref.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("sqlite");
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        // SQLite drops defer_foreign_keys at the end of each transaction, so it is set again after
        // every BEGIN; without it the delete of the parents would fail at once.
        sqlite3_exec(db, "BEGIN; PRAGMA defer_foreign_keys = ON; DELETE FROM parent WHERE id >= 500", nullptr,
                     nullptr, nullptr);
        state.ResumeTiming();
        // A null reference violates nothing, yet NOT EXISTS is true for it, so the second
        // condition keeps such rows.
        if (sqlite3_exec(db,
                         "DELETE FROM child WHERE NOT EXISTS (SELECT 1 FROM parent pt WHERE pt.id = child.p)"
                         " AND child.p IS NOT NULL",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(sqlite3_errmsg(db));
        state.PauseTiming();
        if (sqlite3_changes(db) != rows() / 2) fail("ref deleted " + std::to_string(sqlite3_changes(db)));
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * rows() / 2);
}

}  // namespace

// The count is fixed because just the delete is timed: choosing it by measured time would add many
// iterations, each with its untimed preparation and rollback.
BENCHMARK(Ours)->Name("ResolveViolation/ours")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(Ref)->Name("ResolveViolation/ref")->Unit(benchmark::kMillisecond)->Iterations(10);
