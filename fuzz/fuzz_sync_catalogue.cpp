// The synchronization client's metadata loaders over catalogue rows of any value: the rows of the
// stored catalogue tables of the database of fuzz_client_db.h (synchronization users and
// subscriptions, publications, articles, article columns, subscriptions of remote users) changed
// by the input, straight in the file, then loaded as a run loads them (the SYSSYNC rows, the
// articles and their columns, the foreign keys, the scripts).
// Checks: a load succeeds or reports why; loading only reads (the file is as it was); a loaded
// metadata holds together: every subscription's articles are articles of the load, every article's
// columns lie in the column block with names that end inside it, its bitmap is the one its columns'
// domains make and its key count the columns marked key, its foreign keys are its own, and every
// text of a row is a text.
//
// Input: edits, each: a byte (table, bits 0-2; bit 3 a copy of the row instead of the row; bits 4-7
// the row), a byte (the column), a byte (the value's kind: 0 null, 1 integer, 2 text, 3 blob) and a
// byte (its length, up to 8 bytes for an integer), then the value's bytes.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "fuzz_client_db.h"

namespace {

int g_errors = 0;
short count_error(const char*) {
    ++g_errors;
    return 1;
}
short quiet(const char*) {
    return 1;
}

const char* const kTables[] = {"SYSSYNC", "SYSPUBLICATION", "SYSARTICLE", "SYSARTICLECOL", "SYSSUBSCRIPTION"};
constexpr size_t kTableCount = sizeof kTables / sizeof kTables[0];

std::vector<std::string> columns_of(sqlite3* db, const char* table) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, (std::string("PRAGMA table_info(\"") + table + "\")").c_str(), -1, &st,
                           nullptr) != SQLITE_OK)
        std::abort();
    while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    return out;
}

// Applies the input's edits to the file; false when the input ends inside one.
void edit(const std::string& path, const uint8_t* data, size_t size) {
    sqlite3* db = fuzzclient::open_file(path, false);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t at = 0; at + 4 <= size;) {
        const uint8_t which = data[at], column = data[at + 1], kind = data[at + 2] % 4;
        size_t length = data[at + 3];
        at += 4;
        if (kind == 1 && length > 8) length = 8;
        if (length > size - at) break;
        const char* table = kTables[(which & 7) % kTableCount];
        const std::vector<std::string> names = columns_of(db, table);
        if (names.empty()) continue;
        const std::string& name = names[column % names.size()];
        const int row = which >> 4;
        // The row-th row (by rowid order), or a copy of it added as a new row.
        if (which & 8) {
            const std::string copy = std::string("INSERT OR IGNORE INTO \"") + table + "\" SELECT * FROM \"" +
                                     table + "\" ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(row);
            sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr);
        }
        const std::string sql = std::string("UPDATE OR IGNORE \"") + table + "\" SET \"" + name +
                                "\" = ?1 WHERE rowid = (SELECT rowid FROM \"" + table + "\" ORDER BY rowid " +
                                ((which & 8) ? "DESC LIMIT 1" : "LIMIT 1 OFFSET " + std::to_string(row)) +
                                ")";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
        const uint8_t* v = data + at;
        if (kind == 1) {
            uint64_t n = 0;
            for (size_t i = 0; i < length; ++i) n |= uint64_t(v[i]) << (8 * i);
            sqlite3_bind_int64(st, 1, sqlite3_int64(n));
        } else if (kind == 2) {
            sqlite3_bind_text(st, 1, reinterpret_cast<const char*>(v), int(length), SQLITE_TRANSIENT);
        } else if (kind == 3) {
            sqlite3_bind_blob(st, 1, v, int(length), SQLITE_TRANSIENT);
        }
        sqlite3_step(st);
        sqlite3_finalize(st);
        at += length;
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
}

void is_text(const char* t) {
    if (t) (void)strlen(t);
}

void check(SyncInfo& info) {
    const Article* first = info.article_count() ? info.article_at(0) : nullptr;
    const Article* end = first ? first + info.article_count() : nullptr;
    for (size_t i = 0; i < info.article_count(); ++i) {
        const Article& a = *info.article_at(i);
        if (strnlen(a.table_name, sizeof a.table_name) == sizeof a.table_name ||
            strnlen(a.owner_name, sizeof a.owner_name) == sizeof a.owner_name)
            std::abort();
        if (a.column_count && !a.columns) std::abort();
        uint32_t bits = 0, key_bits = 0, keys = 0;
        for (uint32_t c = 0; c < a.column_count; ++c) {
            const Column& col = a.columns[c];
            if (!col.name || strlen(col.name) > 4 * 128) std::abort();
            const int n = RPBitsForDomain(col.domain, (col.flags & Column::NULLABLE) != 0);
            if (n > 0) {
                bits += uint32_t(n);
                if (col.flags & Column::PRIMARY_KEY) key_bits += uint32_t(n);
            }
            if (col.flags & Column::PRIMARY_KEY) ++keys;
        }
        if (a.column_count && (a.bitmap_bytes != RPBitmapBytes(bits) || a.key_column_count != keys))
            std::abort();
        (void)key_bits;
        for (uint32_t k = 0; k < a.foreign_key_count; ++k) {
            const ForeignKeyEntry& fk = a.foreign_keys[k];
            if (fk.foreign_table_id != a.table_id ||
                strnlen(fk.index_name, sizeof fk.index_name) == sizeof fk.index_name)
                std::abort();
        }
    }
    const size_t rows = info.publication_count() + info.user_count() + info.subscription_count();
    for (size_t i = 0; i < rows; ++i) {
        const SyssyncRow& r = info.rows_data()[i];
        for (const char* t : {r.site_name, r.option, r.server_connect, r.server_conn_type, r.extended_state})
            is_text(t);
        if (r.publication_name) is_text(r.publication_name->str());
        if (r.subscription_name) is_text(r.subscription_name->str());
    }
    for (size_t s = 0; s < info.subscription_count(); ++s) {
        const SyssyncRow* r = info.subscription_at(s);
        if (r->article_count && !r->articles) std::abort();
        for (uint32_t k = 0; k < r->article_count; ++k)
            if (r->articles[k] < first || r->articles[k] >= end) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return fuzzclient::start();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzclient::Site& site = fuzzclient::site();
    fuzzclient::reset(site);
    static const std::vector<std::string> all_tables = fuzzclient::tables(site.db);
    edit(site.db, data, size);
    const std::vector<std::string> before = fuzzclient::dump(site.db, all_tables);
    g_errors = 0;
    SyncOutput* out =
        SyncOutput::AllocOutputObj(count_error, quiet, quiet, quiet, nullptr, nullptr, nullptr, 0);
    if (!out) return 0;
    SyncError::GetSyncError();
    {
        VerbosityInfo verbosity = VERB_BASIC;
        SyncInfo info(&verbosity, SyncError::GetSyncError(), nullptr);
        if (info.Initialize(site.connect.c_str()) != 1) std::abort();
        const int loaded = info.LoadSyncInfo();
        if (loaded == 1)
            check(info);
        else if (g_errors == 0)
            std::abort();  // a load that failed without saying why
        info.db()->Disconnect();
    }
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();
    if (fuzzclient::dump(site.db, all_tables) != before) std::abort();
    return 0;
}
