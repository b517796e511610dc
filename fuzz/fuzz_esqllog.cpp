// The stand-in server's transaction log: a damaged log, or values of any declared type, give an
// SQLCODE through the runtime (a refused connect or commit), never a crash, a hang or a log that
// holds what the database does not. Checked: every refusal has a negative SQLCODE and a message;
// the log, scanned to its end, holds the committed inserts and deletes of exactly the rows the
// database has (by key, per table). A log the scan refuses is not compared: the damage was ours.
//
// Input: a mode byte. Even: patches of three bytes each (u16 offset into the log, modulo its size,
// and a byte XORed in there) to the log of a database with committed work, which is then opened
// and written to. Odd: a declared type (letters, digits, blanks, parentheses and commas), a
// newline, then a value given to a column of that type as a string.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbtools/log/log_operation.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/stub_tables.h"
#include "esqlrt.h"
#include "fuzz_log_file.h"
#include "fuzz_sqlite.h"

namespace {

struct Fixture {
    std::string dir, db, log;
    std::vector<char> db_bytes, log_bytes;
};

void spill(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exec(_sqlca* ca, const std::string& sql) {
    dbpp_execute_imm(ca, sql.c_str(), 0);
    return ca->sqlcode == 0;
}

// The keys of the rows the log's committed work leaves in each table ("id" or "k", the first
// column of the tables here), applied at each commit and dropped at a rollback.
struct Keys {
    a_log_operation* op = nullptr;
    std::map<std::string, std::multiset<std::string>> rows, pending_in, pending_out;
};
Keys g_keys;

std::string key_of(const a_val_list& list) {
    for (const a_column_value* c = list.first; c; c = c->next) {
        const a_log_value& n = c->column->name;
        const std::string name(n.bytes ? n.bytes : "", n.bytes ? n.length : 0);
        if (name == "id" || name == "k") return std::string(c->value.bytes, c->value.length);
    }
    return "?";
}
std::string table_of() {
    const a_log_table* t = g_keys.op->current_table;
    return t ? std::string(t->name.bytes, t->name.length) : "?";
}

short quiet(const char*) {
    return 0;
}

// The log as the scanner reads it; false when it refuses the log.
bool scan_log(const std::string& path) {
    static a_logop_interface table = [] {
        a_logop_interface t = LogSTUB;
        t.Init = [](a_scan_log*, a_log_operation* op, uint32_t, UTCollation*) {
            g_keys.op = op;
            return reinterpret_cast<a_logop_state*>(&g_keys);
        };
        t.Insert = [](a_logop_state*, uint32_t, uint64_t) {
            g_keys.pending_in[table_of()].insert(key_of(g_keys.op->new_values));
            return 1;
        };
        t.Delete = [](a_logop_state*, uint32_t, uint64_t) {
            g_keys.pending_out[table_of()].insert(key_of(g_keys.op->old_values));
            return 1;
        };
        t.Commit = [](a_logop_state*, uint64_t, uint64_t, char*, void*, uint16_t) {
            for (auto& [name, keys] : g_keys.pending_in) g_keys.rows[name].insert(keys.begin(), keys.end());
            for (auto& [name, keys] : g_keys.pending_out)
                for (const std::string& k : keys) {
                    auto at = g_keys.rows[name].find(k);
                    if (at == g_keys.rows[name].end()) {
                        fprintf(stderr, "the log deletes a row it never inserted: %s %s\n", name.c_str(),
                                k.c_str());
                        abort();
                    }
                    g_keys.rows[name].erase(at);
                }
            g_keys.pending_in.clear();
            g_keys.pending_out.clear();
            return 1;
        };
        t.Rollback = [](a_logop_state*) {
            g_keys.pending_in.clear();
            g_keys.pending_out.clear();
            return 1;
        };
        return t;
    }();
    g_keys = Keys{};
    int polled = 0, finished = 0;
    return fuzzlog::scan_file(path, &table, quiet, &polled, &finished) && finished == 0;
}

// The database's keys of a table, sorted as the log's.
std::multiset<std::string> keys_in(_sqlca* ca, const char* sql) {
    std::vector<std::string> rows;
    if (!fuzzfile::column_of(ca, sql, &rows)) {
        fprintf(stderr, "the keys could not be read: %s\n", sql);
        abort();
    }
    return std::multiset<std::string>(rows.begin(), rows.end());
}

const Fixture& fixture() {
    static const Fixture all = [] {
        Fixture f;
        char pattern[] = "/tmp/kx_fuzz_log_XXXXXX";
        if (!mkdtemp(pattern)) abort();
        f.dir = pattern;
        f.db = f.dir + "/base.db";
        f.log = f.dir + "/base.log";
        fuzzfile::create_logged_database(f.dir);
        _sqlca ca;
        if (!db_init(&ca)) abort();
        if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + f.db).c_str()) ||
            !exec(&ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(40), d DATE, n NUMERIC(8,2))") ||
            !exec(&ca,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)"
                  " INSERT INTO t SELECT i, 'row ' || i, '2020-01-01', i / 4.0 FROM n") ||
            !exec(&ca, "COMMIT") || !exec(&ca, "UPDATE t SET name = name || '.' WHERE id % 2 = 0") ||
            !exec(&ca, "COMMIT"))
            abort();
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        f.db_bytes = fuzzfile::slurp(f.db);
        f.log_bytes = fuzzfile::slurp(f.log);
        return f;
    }();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Fixture& f = fixture();
    std::vector<char> log = f.log_bytes;
    std::string type, value;
    const bool values = data[0] & 1;
    if (!values) {
        for (size_t i = 1; i + 3 <= size; i += 3) {
            const size_t at = static_cast<size_t>(data[i] | data[i + 1] << 8) % log.size();
            log[at] = static_cast<char>(log[at] ^ data[i + 2]);
        }
    } else {
        size_t i = 1;
        for (; i < size && data[i] != '\n'; ++i) {
            const char c = static_cast<char>(data[i]);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                c == '(' || c == ')' || c == ',')
                type.push_back(c);
        }
        for (++i; i < size; ++i) {
            if (data[i] == 0) continue;
            value += data[i] == '\'' ? std::string("''") : std::string(1, static_cast<char>(data[i]));
        }
    }
    unlink((f.db + "-journal").c_str());
    spill(f.db, f.db_bytes);
    spill(f.log, log);
    _sqlca ca;
    if (!db_init(&ca)) abort();
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + f.db;
    if (db_string_connect(&ca, connect.c_str())) {
        bool made_v = false;
        if (values) {
            made_v = fuzzfile::run_sql(&ca, "CREATE TABLE v (k INTEGER PRIMARY KEY, x " + type + ")");
            if (made_v) {
                fuzzfile::run_sql(&ca, "INSERT INTO v VALUES (1, '" + value + "')");
                fuzzfile::run_sql(&ca, "COMMIT");
                fuzzfile::run_sql(&ca, "UPDATE v SET x = NULL");
                fuzzfile::run_sql(&ca, "COMMIT");
            }
        } else {
            fuzzfile::run_sql(&ca, "INSERT INTO t VALUES (1000, 'new', '2021-02-03', 1.5)");
            fuzzfile::run_sql(&ca, "DELETE FROM t WHERE id % 3 = 0");
            fuzzfile::run_sql(&ca, "COMMIT");
        }
        dbpp_rollback(&ca, 0);
        db_string_disconnect(&ca, "");
        // What the log says against what the database holds, on a connection of its own.
        if (scan_log(f.log) && db_string_connect(&ca, connect.c_str())) {
            std::map<std::string, std::multiset<std::string>> held, logged;
            held["t"] = keys_in(&ca, "SELECT id FROM t");
            held["v"];
            if (made_v) held["v"] = keys_in(&ca, "SELECT k FROM v");
            for (const auto& [name, keys] : held) logged[name] = g_keys.rows[name];
            if (held != logged) {
                for (auto& [name, keys] : held)
                    fprintf(stderr, "%s: %zu rows held, %zu logged\n", name.c_str(), keys.size(),
                            logged[name].size());
                abort();
            }
            db_string_disconnect(&ca, "");
        }
    } else {
        char buf[256];
        sqlerror_message(&ca, buf, sizeof buf);
        if (ca.sqlcode >= 0 || buf[0] == 0) {
            fprintf(stderr, "a refused connect without a code and a message\n");
            abort();
        }
    }
    db_fini(&ca);
    return 0;
}
