/*
 * Keeps a peer's rows in a SQLite file and works out what a remote still has to be sent. A table's
 * own rows are in t, the rows a remote is taken to hold in c, and the rows of the last download
 * made for it in s. download encodes the difference between t and c, copies t into s and marks a
 * stamp pending; presented or acknowledged then turns s into c, or presented drops the mark.
 * apply_upload changes all three. The helpers take no lock and rely on their caller holding the
 * mutex.
 */
#include "testkit/sync_peer_rows.h"

#include <sqlite3.h>

#include <cstring>

namespace testkit::sync {

namespace {

// High byte first, at most 8 bytes: 0x0102 in 4 bytes becomes 00 00 01 02.
void put_be(std::string* s, uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) s->push_back(char(v >> (8 * k)));
}

// Canonical bytes of values: equal values, equal bytes.
std::string canonical(const std::vector<Value>& values, size_t from, size_t to) {
    // A null is the single byte 0. Any other value is a byte 1, 28 fixed bytes (8 + 8 + 4 + 4 + 4)
    // and then its bytes, so a one-column integer key takes 29. The stored length keeps
    // neighbouring strings apart: "a", "bc" and "ab", "c" give different bytes.
    std::string s;
    for (size_t i = from; i < to; ++i) {
        const Value& v = values[i];
        s.push_back(v.null ? 0 : 1);
        if (v.null) continue;
        uint64_t real;
        memcpy(&real, &v.real, 8);
        put_be(&s, uint64_t(v.number), 8);
        put_be(&s, real, 8);
        put_be(&s, v.minutes, 4);
        put_be(&s, v.micro, 4);
        put_be(&s, v.bytes.size(), 4);
        s += v.bytes;
    }
    return s;
}

// Reverses canonical for exactly count values. Bytes left over fail it as a short input does, and
// after a failure out may hold the values read so far.
bool from_canonical(const std::string& s, size_t count, std::vector<Value>* out) {
    size_t at = 0;
    auto be = [&](int bytes) {
        uint64_t v = 0;
        // No bounds check here: the 28-byte test below covers these reads. The uint8_t cast keeps
        // bytes from 0x80 up from sign-extending into v.
        for (int k = 0; k < bytes; ++k) v = v << 8 | uint8_t(s[at++]);
        return v;
    };
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        Value v;
        if (at >= s.size()) return false;
        v.null = s[at++] == 0;
        if (!v.null) {
            if (s.size() - at < 28) return false;
            v.number = int64_t(be(8));
            const uint64_t real = be(8);
            memcpy(&v.real, &real, 8);
            v.minutes = uint32_t(be(4));
            v.micro = uint32_t(be(4));
            const size_t n = size_t(be(4));
            if (s.size() - at < n) return false;
            v.bytes = s.substr(at, n);
            at += n;
        }
        out->push_back(std::move(v));
    }
    return at == s.size();
}

// SQLite gives a null pointer for an empty blob, which becomes an empty string. The bytes are
// copied because the pointer lasts only until the next step or finalize.
std::string blob(sqlite3_stmt* st, int column) {
    const void* p = sqlite3_column_blob(st, column);
    return p ? std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(st, column)))
             : std::string();
}

// A prepared statement finalized at the end of its scope. When the SQL does not prepare, st stays
// null, so users test st before stepping; finalizing null does nothing.
struct Statement {
    Statement(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr); }
    ~Statement() { sqlite3_finalize(st); }
    void bind(int n, const std::string& bytes) {
        // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy, needed because
        // callers pass temporaries that are gone before the step.
        sqlite3_bind_blob(st, n, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
    }
    sqlite3_stmt* st = nullptr;
};

}  // namespace

PeerRows::PeerRows(const std::string& path, std::vector<Table> tables) : tables_(std::move(tables)) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        // A failed open can still leave a handle that has to be closed. A null db_ afterwards is
        // what the other methods test to do nothing.
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    // Another peer keeping this file may hold it a moment.
    sqlite3_busy_timeout(db_, 10000);
    bool made =
        exec("CREATE TABLE IF NOT EXISTS remotes (name BLOB PRIMARY KEY, id INTEGER NOT NULL)") &&
        exec("CREATE TABLE IF NOT EXISTS pending (remote INTEGER PRIMARY KEY, stamp INTEGER NOT NULL)") &&
        exec("CREATE TABLE IF NOT EXISTS stamps (n INTEGER NOT NULL)");
    // Tables are named by their position in the list (t0, t1, ...), so a kept file has to be
    // opened again with the same tables in the same order.
    for (size_t t = 0; made && t < tables_.size(); ++t)
        made = exec("CREATE TABLE IF NOT EXISTS t" + std::to_string(t) +
                    " (k BLOB PRIMARY KEY, r BLOB NOT NULL)");
    if (!made) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

PeerRows::~PeerRows() {
    sqlite3_close(db_);
}

bool PeerRows::exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Rows are keyed by their first key_columns values, so the key columns have to come first in the
// table's column list.
size_t PeerRows::key_columns(size_t table) const {
    size_t n = 0;
    for (const Column& c : tables_[table].columns) n += (c.flags & 0x40) ? 1 : 0;
    return n;
}

// Each remote's number is kept in the file: a peer that keeps the file again knows what each
// remote holds.
int PeerRows::remote_id(const std::string& remote) {
    for (size_t k = 0; k < remotes_.size(); ++k)
        if (remotes_[k] == remote) return ids_[k];
    int id = -1;
    {
        // The block finalizes this query, ending its read of the file, before the insert below.
        Statement s(db_, "SELECT id FROM remotes WHERE name = ?");
        s.bind(1, remote);
        if (s.st && sqlite3_step(s.st) == SQLITE_ROW) id = sqlite3_column_int(s.st, 0);
    }
    if (id < 0) {
        // The first remote gets 0, later ones the highest id plus 1. If another peer on the file
        // has just added the same name, the primary key refuses this insert and the query after it
        // finds the id already given.
        Statement s(db_, "INSERT INTO remotes (name, id) SELECT ?, coalesce(max(id) + 1, 0) FROM remotes");
        s.bind(1, remote);
        if (s.st) sqlite3_step(s.st);
        Statement q(db_, "SELECT id FROM remotes WHERE name = ?");
        q.bind(1, remote);
        id = q.st && sqlite3_step(q.st) == SQLITE_ROW ? sqlite3_column_int(q.st, 0) : int(remotes_.size());
    }
    remotes_.push_back(remote);
    ids_.push_back(id);
    // Done once per remote in this object; the names found in remotes_ above return before it.
    for (size_t t = 0; t < tables_.size(); ++t)
        for (const std::string& name : {copy_name(t, id), sent_name(t, id)})
            exec("CREATE TABLE IF NOT EXISTS " + name + " (k BLOB PRIMARY KEY, r BLOB NOT NULL)");
    return id;
}

std::string PeerRows::copy_name(size_t table, int remote) const {
    return "c" + std::to_string(table) + "_" + std::to_string(remote);
}

std::string PeerRows::sent_name(size_t table, int remote) const {
    return "s" + std::to_string(table) + "_" + std::to_string(remote);
}

// Makes the last download the remote's held rows and clears its pending mark. Callers wrap it in a
// transaction, so the file never shows a copy emptied but not yet refilled.
void PeerRows::settle(int id) {
    for (size_t t = 0; t < tables_.size(); ++t) {
        exec("DELETE FROM " + copy_name(t, id));
        exec("INSERT INTO " + copy_name(t, id) + " SELECT k, r FROM " + sent_name(t, id));
    }
    exec("DELETE FROM pending WHERE remote = " + std::to_string(id));
}

void PeerRows::presented(const std::string& remote, uint64_t stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) return;
    const int id = remote_id(remote);
    Statement s(db_, "SELECT stamp FROM pending WHERE remote = " + std::to_string(id));
    if (!s.st || sqlite3_step(s.st) != SQLITE_ROW) return;
    // The remote names the last download it holds. With 7 pending, a presented 7 settles it; a 6
    // means download 7 did not arrive, so the mark goes, c stays as it was, and the next download
    // sends those differences again.
    const bool held = uint64_t(sqlite3_column_int64(s.st, 0)) == stamp;
    exec("BEGIN");
    if (held)
        settle(id);
    else
        exec("DELETE FROM pending WHERE remote = " + std::to_string(id));
    exec("COMMIT");
}

void PeerRows::acknowledged(const std::string& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) return;
    const int id = remote_id(remote);
    // With nothing pending, s may still hold a download that presented dropped; settling it would
    // count rows the remote never received.
    Statement s(db_, "SELECT 1 FROM pending WHERE remote = " + std::to_string(id));
    if (!s.st || sqlite3_step(s.st) != SQLITE_ROW) return;
    exec("BEGIN");
    settle(id);
    exec("COMMIT");
}

// Stores the whole row under its key's canonical bytes, replacing a row with the same key.
bool PeerRows::put(const std::string& name, size_t table, const std::vector<Value>& row) {
    Statement s(db_, "INSERT OR REPLACE INTO " + name + " (k, r) VALUES (?, ?)");
    s.bind(1, canonical(row, 0, key_columns(table)));
    s.bind(2, canonical(row, 0, row.size()));
    return s.st && sqlite3_step(s.st) == SQLITE_DONE;
}

// Deleting a key that is not there also succeeds.
bool PeerRows::remove(const std::string& name, const std::string& key) {
    Statement s(db_, "DELETE FROM " + name + " WHERE k = ?");
    s.bind(1, key);
    return s.st && sqlite3_step(s.st) == SQLITE_DONE;
}

// Rows come in the byte order of their keys, which the merge in download depends on. An image that
// does not decode to the table's column count is left out.
std::vector<PeerRows::Row> PeerRows::read(const std::string& name, size_t table) {
    std::vector<Row> out;
    Statement s(db_, "SELECT k, r FROM " + name + " ORDER BY k");
    while (s.st && sqlite3_step(s.st) == SQLITE_ROW) {
        Row r;
        r.key = blob(s.st, 0);
        r.image = blob(s.st, 1);
        if (from_canonical(r.image, tables_[table].columns.size(), &r.values)) out.push_back(std::move(r));
    }
    return out;
}

bool PeerRows::apply_upload(const std::string& remote, const std::string& body, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) return *error = "no rows", false;
    const int id = remote_id(remote);
    // Decoded whole first: a damaged upload changes nothing.
    struct Op {
        // old_row carries the inserted row for operation 1 and the row to remove for 2 and 3;
        // new_row is filled only for 3.
        size_t table;
        uint8_t op;
        std::vector<Value> old_row, new_row;
    };
    std::vector<Op> ops;
    size_t at = 0;
    for (size_t t = 0; t < tables_.size(); ++t) {
        const std::vector<Column>& columns = tables_[t].columns;
        const size_t bitmap = image_bitmap(columns);
        for (;;) {
            // Each table's operations end with a 0 byte, even when it has none: an upload without
            // changes for two tables is two zero bytes.
            if (at >= body.size()) return *error = "upload ends inside table " + tables_[t].name, false;
            Op o{t, uint8_t(body[at++]), {}, {}};
            if (o.op == 0) break;
            if (o.op > 3)
                return *error = "operation " + std::to_string(o.op) + " in " + tables_[t].name, false;
            size_t used = 0;
            // A delete is decoded without long values; only its key columns are used below.
            if (!decode_download_row(columns, std::string_view(body).substr(at), bitmap, &o.old_row, &used,
                                     o.op != 2))
                return *error = "damaged row in " + tables_[t].name, false;
            at += used;
            if (o.op == 3) {
                if (at >= body.size() || body[at] != 1) return *error = "update without its new row", false;
                ++at;
                if (!decode_download_row(columns, std::string_view(body).substr(at), bitmap, &o.new_row,
                                         &used))
                    return *error = "damaged new row in " + tables_[t].name, false;
                at += used;
            }
            ops.push_back(std::move(o));
        }
    }
    if (at != body.size()) return *error = "bytes after the last table", false;
    if (!exec("BEGIN")) return *error = sqlite3_errmsg(db_), false;
    bool ok = true;
    for (const Op& o : ops) {
        // Tested before each operation, so a stop during a long upload rolls back the operations
        // already applied.
        if (stop_ && stop_->load()) {
            *error = "the server stopped";
            exec("ROLLBACK");
            return false;
        }
        // A download on its way carries the rows before this upload: when it is taken as held, the
        // remote holds them with the upload's changes.
        for (const std::string& name :
             {"t" + std::to_string(o.table), copy_name(o.table, id), sent_name(o.table, id)}) {
            // An update removes the old key before storing the new row, so a changed key leaves no
            // old row behind. Changing c as well keeps the next download from sending the remote
            // its own changes.
            const size_t keys = key_columns(o.table);
            if (o.op == 1) ok = ok && put(name, o.table, o.old_row);
            if (o.op >= 2) ok = ok && remove(name, canonical(o.old_row, 0, keys));
            if (o.op == 3) ok = ok && put(name, o.table, o.new_row);
        }
    }
    // Read before the rollback, since a later SQLite call may replace the message.
    if (!ok) *error = sqlite3_errmsg(db_);
    exec(ok ? "COMMIT" : "ROLLBACK");
    return ok;
}

std::string PeerRows::download(const std::string& remote, uint64_t* stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    *stamp = 0;
    if (!db_) return out;
    const int id = remote_id(remote);
    // One transaction covers the stamp, the comparison and the snapshot, so another peer on the
    // file cannot change t between the rows sent and the rows recorded in s.
    exec("BEGIN");
    {
        // Stamps rise by one across all remotes and start at 1 in a new file, which leaves 0 for a
        // peer without a database.
        Statement s(db_, "SELECT coalesce(max(n), 0) + 1 FROM stamps");
        if (s.st && sqlite3_step(s.st) == SQLITE_ROW) *stamp = uint64_t(sqlite3_column_int64(s.st, 0));
    }
    exec("DELETE FROM stamps");
    exec("INSERT INTO stamps (n) VALUES (" + std::to_string(*stamp) + ")");
    // One pending download per remote: a new one replaces an earlier one not yet confirmed.
    exec("INSERT OR REPLACE INTO pending (remote, stamp) VALUES (" + std::to_string(id) + ", " +
         std::to_string(*stamp) + ")");
    for (size_t t = 0; t < tables_.size(); ++t) {
        const std::vector<Column>& columns = tables_[t].columns;
        const size_t bitmap = image_bitmap(columns);
        const std::vector<Row> mine = read("t" + std::to_string(t), t);
        const std::vector<Row> theirs = read(copy_name(t, id), t);
        // Both ordered by key: one merge pass.
        size_t a = 0, b = 0;
        while (a < mine.size() || b < theirs.size()) {
            // std::string compares bytes as unsigned, the same order SQLite gives blobs. With keys
            // 1, 2, 4 in mine and 1, 3, 4 in theirs, 2 goes out as an upsert, 3 as a delete, and 1
            // and 4 only if their images differ.
            if (b == theirs.size() || (a < mine.size() && mine[a].key < theirs[b].key)) {
                out += encode_download_row(1, columns, mine[a].values, bitmap);
                ++a;
            } else if (a == mine.size() || theirs[b].key < mine[a].key) {
                std::vector<Value> key(theirs[b].values.begin(),
                                       theirs[b].values.begin() + ptrdiff_t(key_columns(t)));
                // A delete carries the key columns alone, yet its bitmap keeps the size computed
                // for the whole table.
                std::vector<Column> key_cols(columns.begin(), columns.begin() + ptrdiff_t(key_columns(t)));
                out += encode_download_row(2, key_cols, key, bitmap);
                ++b;
            } else {
                if (mine[a].image != theirs[b].image)
                    out += encode_download_row(1, columns, mine[a].values, bitmap);
                ++a;
                ++b;
            }
        }
        // Ends the table, changed or not, with the same 0 byte apply_upload looks for.
        out.push_back(0);
        // s takes all of t, not just the rows sent, because settle replaces the whole copy with
        // it.
        exec("DELETE FROM " + sent_name(t, id));
        exec("INSERT INTO " + sent_name(t, id) + " SELECT k, r FROM t" + std::to_string(t));
    }
    exec("COMMIT");
    return out;
}

// Rows come in key byte order; a table number out of range gives an empty list.
std::vector<std::vector<Value>> PeerRows::rows(size_t table) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<Value>> out;
    if (!db_ || table >= tables_.size()) return out;
    for (Row& r : read("t" + std::to_string(table), table)) out.push_back(std::move(r.values));
    return out;
}

}  // namespace testkit::sync
