// Translation of a damaged or hostile transaction log into an SQL script, as DBTranslateLog runs it,
// over a script file the user already has. Checks: a failure says why through the error callback
// and leaves the user's earlier script as it was, with the incomplete script beside it (".partial")
// only when the keep option asked for it; a translation that succeeds replaces the script; no
// other file is left beside the script either way.
//
// And a round trip: a script that succeeds is replayed (cut into statements as a reload reads it)
// on a fresh stand-in database holding the tables the log defines, and the tables must then hold
// the rows the log's entries give. Those rows come from a model fed by a scan of the same log with
// a handler table of this target's own: row changes held per connection, a commit applies them, a
// rollback, a connection's release or the log's end drops them, an undo drops the last so many
// units (a row change, or an operation the log does not hold as an adjust-undo counts them), a
// trigger ends with its transaction. Every option combination is judged: undo as comments leaves
// undone changes in the script (they run); marked triggers keep what triggers did (it runs, also
// when comments were asked for too: marking wins); commented-out or omitted trigger work does not
// run; discarding rolled-back work, replication comments and keeping a failed script change no
// row. Judged only where the rows are plain: tables of the owner DBA without articles, whose
// columns are integers (kept as BIGINT) or character strings (LONG VARCHAR) of short ASCII values,
// named by plain identifiers; scripts that are UTF-8 text; logs without SQL text, loads, procedure
// calls, conflicts, synchronization or remote users' entries, or restarts over unfinished work, and
// without a key value that is null, repeated, or equal to another only under the stand-in's
// folding of case and trailing blanks. The rest is not judged.
//
// Input: as fuzz_log_file.h describes; further bits of the first byte pick translation options:
// 4 mark triggers, 8 comment out trigger statements, 16 keep the script on failure, 32 discard
// rolled-back work, 64 replication comments, 128 undo as comments.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dbtools/log/log_operation.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/stub_tables.h"
#include "dbtools/logtools/translate_log.h"
#include "dbtools/unload/script_statements.h"
#include "esqlrt.h"
#include "frame/frame.h"
#include "fuzz_file.h"
#include "fuzz_log_file.h"
#include "fuzz_sqlite.h"
#include "fuzz_tools.h"

namespace {

int g_errors;
short count_error(const char*) {
    ++g_errors;
    return 1;
}
short quiet(const char*) {
    return 1;
}
short yes(const char*) {
    return 1;
}

std::string g_dir, g_log, g_out, g_db;
std::vector<char> g_image;  // the empty stand-in database every replay starts from
const char kUsersScript[] = "-- the user's own script\n";

// Names in the folder other than the log and the script.
int strays() {
    int n = 0;
    for (const std::string& name : fuzzfile::entries(g_dir))
        if (name != "in.log" && name != "out.sql") ++n;
    return n;
}

// ---- The model: the rows the log's entries give -------------------------------------------------

using Value = std::optional<std::string>;  // none: NULL
using Row = std::vector<Value>;

struct Column {
    std::string name;
    bool key = false;
    bool number = false;  // an integer; else a character string
};
struct Table {
    std::string name;
    std::vector<Column> columns;
    bool keyed = false;
    bool judged = true;
    std::vector<Row> rows;
};

enum Kind { INSERT, UPDATE, DELETE, HELD };
struct Change {
    Kind kind;
    uint32_t table = 0;
    std::vector<std::pair<size_t, Value>> identity, values;  // an insert's row is its values
    bool trigger = false;
    uint64_t units = 1;  // a held change stands for this many units the log does not hold
};
struct Connection {
    std::vector<Change> pending;
    bool in_trigger = false;
};

struct Model {
    bool judged = true;
    bool undo_comments = false, triggers_run = false;
    a_log_operation* op = nullptr;
    std::map<uint32_t, Table> tables;
    std::map<uint16_t, Connection> connections;
    uint16_t current = 0;
};
Model g_model;

void not_judged() {
    g_model.judged = false;
}

bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool plain_name(const char* p, uint64_t n) {
    if (p == nullptr || n == 0 || n > 40 || !letter(p[0])) return false;
    for (uint64_t i = 0; i < n; ++i)
        if (!letter(p[i]) && !(p[i] >= '0' && p[i] <= '9') && p[i] != '_') return false;
    return true;
}

bool number_domain(uint32_t d) {
    return d == 1 || d == 2 || d == 19 || d == 20 || d == 21 || d == 22;
}
bool text_domain(uint32_t d) {
    return d == 7 || d == 9 || d == 10;
}

// The stand-in compares texts without case and trailing blanks.
std::string folded(const std::string& s) {
    std::string out = s;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Equal as the stand-in's WHERE finds them; a pair equal only when folded cannot be judged.
bool same(const Column& c, const Value& a, const Value& b) {
    if (!a || !b) return !a && !b;
    if (*a == *b) return true;
    if (!c.number && folded(*a) == folded(*b)) not_judged();
    return false;
}

int DefineTable(a_logop_state*, a_log_table* t) {
    Table m;
    m.name.assign(t->name.bytes ? t->name.bytes : "", t->name.bytes ? t->name.length : 0);
    const std::string owner(t->owner.bytes ? t->owner.bytes : "", t->owner.bytes ? t->owner.length : 0);
    m.keyed = (t->flags & LOGTAB_PRIMARY_KEY) != 0;
    m.judged = owner == "DBA" && plain_name(t->name.bytes, t->name.length) && t->article_count == 0 &&
               !(t->flags & LOGTAB_ARTICLES) && t->column_count > 0 && t->column_count <= 16;
    for (uint32_t i = 0; i < t->column_count && m.judged; ++i) {
        const a_log_column& c = t->columns[i];
        Column col;
        col.name.assign(c.name.bytes ? c.name.bytes : "", c.name.bytes ? c.name.length : 0);
        col.key = (c.flags & LOGCOL_PRIMARY_KEY) != 0;
        col.number = number_domain(c.domain.domain);
        m.judged = plain_name(c.name.bytes, c.name.length) && (col.number || text_domain(c.domain.domain));
        for (const Column& other : m.columns)
            if (folded(other.name) == folded(col.name)) m.judged = false;
        m.columns.push_back(col);
    }
    // A table under two names, or two tables under one, cannot be told apart in the replay.
    auto found = g_model.tables.find(t->table_id);
    if (found != g_model.tables.end()) {
        const Table& was = found->second;
        bool alike = was.name == m.name && was.keyed == m.keyed && was.columns.size() == m.columns.size();
        for (size_t i = 0; alike && i < m.columns.size(); ++i)
            alike = was.columns[i].name == m.columns[i].name && was.columns[i].key == m.columns[i].key &&
                    was.columns[i].number == m.columns[i].number;
        if (!alike) not_judged();
        return 1;
    }
    for (const auto& other : g_model.tables)
        if (folded(other.second.name) == folded(m.name)) not_judged();
    g_model.tables.emplace(t->table_id, std::move(m));
    return 1;
}

// The values of a list for the current table; false when one cannot be judged.
bool values_of(const a_val_list& list, const Table& t, const a_log_table* lt,
               std::vector<std::pair<size_t, Value>>* out) {
    for (const a_column_value* cv = list.first; cv; cv = cv->next) {
        if (cv->column == nullptr || cv->column < lt->columns || cv->column >= lt->columns + lt->column_count)
            return false;
        const size_t i = size_t(cv->column - lt->columns);
        if (i >= t.columns.size() || cv->variable_number >= 0 || cv->in_variable) return false;
        if (cv->value.flags & LOGVAL_NULL || cv->value.bytes == nullptr) {
            out->emplace_back(i, std::nullopt);
            continue;
        }
        std::string v(cv->value.bytes, cv->value.length);
        if (v.size() > 200) return false;
        for (size_t k = 0; k < v.size(); ++k) {
            const char c = v[k];
            if (c <= 0 || c == 0x7F) return false;
            if (t.columns[i].number && !(c >= '0' && c <= '9') && !(c == '-' && k == 0 && v.size() > 1))
                return false;
        }
        if (t.columns[i].number && v.empty()) return false;
        out->emplace_back(i, v);
    }
    return true;
}

Connection& conn() {
    return g_model.connections[g_model.current];
}

// A row change of the current table; judged tables only, but every change is an undo unit.
int row_change(Kind kind) {
    const a_log_table* lt = g_model.op ? g_model.op->current_table : nullptr;
    if (lt == nullptr) return 1;
    Change c;
    c.kind = kind;
    c.table = lt->table_id;
    c.trigger = conn().in_trigger;
    auto found = g_model.tables.find(lt->table_id);
    if (found != g_model.tables.end() && found->second.judged) {
        const a_log_operation* op = g_model.op;
        if (op->verify_values.first) not_judged();
        bool ok = true;
        if (kind == INSERT) {
            ok = values_of(op->new_values, found->second, lt, &c.values);
        } else {
            ok = values_of(op->old_values.first ? op->old_values : op->new_values, found->second, lt,
                           &c.identity);
            if (kind == UPDATE) ok = ok && values_of(op->new_values, found->second, lt, &c.values);
        }
        if (!ok) not_judged();
    }
    conn().pending.push_back(std::move(c));
    return 1;
}

int Insert(a_logop_state*, uint32_t, uint64_t) {
    return row_change(INSERT);
}
int Update(a_logop_state*, uint32_t move, int, uint32_t, uint64_t) {
    // A row moved between publications changes nothing in a table without articles.
    if (move) return 1;
    return row_change(UPDATE);
}
int Delete(a_logop_state*, uint32_t, uint64_t) {
    return row_change(DELETE);
}

// The rows an identity names: the key's values, or a whole row where there is no key.
std::vector<size_t> matching(const Table& t, const Change& c) {
    std::vector<std::pair<size_t, Value>> id;
    for (const auto& v : c.identity)
        if (!t.keyed || t.columns[v.first].key) id.push_back(v);
    if (id.empty()) not_judged();
    std::vector<size_t> out;
    for (size_t r = 0; r < t.rows.size(); ++r) {
        bool all = true;
        for (const auto& v : id) all = all && same(t.columns[v.first], t.rows[r][v.first], v.second);
        if (all) out.push_back(r);
    }
    return out;
}

// A keyed table whose key a row leaves null, or shares with another row, is no history a
// database can have had.
void check_keys(const Table& t) {
    if (!t.keyed) return;
    for (size_t a = 0; a < t.rows.size(); ++a) {
        bool equal_to_earlier = false;
        for (size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i].key && !t.rows[a][i]) not_judged();
        for (size_t b = 0; b < a && !equal_to_earlier; ++b) {
            bool all = true;
            for (size_t i = 0; i < t.columns.size(); ++i)
                if (t.columns[i].key) all = all && same(t.columns[i], t.rows[a][i], t.rows[b][i]);
            equal_to_earlier = all;
        }
        if (equal_to_earlier) not_judged();
    }
}

void apply(const Change& c) {
    if (c.kind == HELD || (c.trigger && !g_model.triggers_run)) return;
    auto found = g_model.tables.find(c.table);
    if (found == g_model.tables.end() || !found->second.judged) return;
    Table& t = found->second;
    if (c.kind == INSERT) {
        Row row(t.columns.size());
        for (const auto& v : c.values) row[v.first] = v.second;
        t.rows.push_back(row);
    } else {
        std::vector<size_t> rows = matching(t, c);
        // Without a key the statement changes the first row found: judged only where those found are alike.
        if (!t.keyed && rows.size() > 1) {
            for (size_t r : rows)
                if (t.rows[r] != t.rows[rows[0]]) not_judged();
            rows.resize(1);
        }
        if (c.kind == UPDATE) {
            for (size_t r : rows)
                for (const auto& v : c.values) t.rows[r][v.first] = v.second;
        } else {
            for (auto r = rows.rbegin(); r != rows.rend(); ++r) t.rows.erase(t.rows.begin() + long(*r));
        }
    }
    check_keys(t);
}

int SetConnection(a_logop_state*, uint16_t connection, VStore*, void*) {
    g_model.current = connection;
    return 1;
}
// The end of a transaction: what it did is applied (a commit) or dropped, and a trigger it was
// inside ends with it.
void end_transaction(bool commit) {
    if (commit)
        for (const Change& c : conn().pending) apply(c);
    conn().pending.clear();
    conn().in_trigger = false;
}
int Commit(a_logop_state*, uint64_t, uint64_t, char*, void*, uint16_t) {
    end_transaction(true);
    return 1;
}
int Rollback(a_logop_state*) {
    end_transaction(false);
    return 1;
}
int EndTransaction(a_logop_state*, int, uint64_t, uint32_t) {
    end_transaction(false);
    return 1;
}
int Undo(a_logop_state*, uint32_t count) {
    if (g_model.undo_comments) return 1;
    std::vector<Change>& p = conn().pending;
    uint64_t left = count;
    while (left > 0 && !p.empty()) {
        Change& last = p.back();
        const uint64_t take = left < last.units ? left : last.units;
        last.units -= take;
        left -= take;
        if (last.units == 0) p.pop_back();
    }
    return 1;
}
int AdjustUndo(a_logop_state*, uint32_t count) {
    if (count == 0) return 1;
    Change held;
    held.kind = HELD;
    held.units = count;
    conn().pending.push_back(held);
    return 1;
}
int TriggerBegin(a_logop_state*) {
    conn().in_trigger = true;
    return 1;
}
int TriggerEnd(a_logop_state*) {
    conn().in_trigger = false;
    return 1;
}
// A connection that ends takes back what it left uncommitted.
int Release(a_logop_state*, uint32_t, uint64_t) {
    end_transaction(false);
    return 1;
}
// Unfinished work where the server starts again or stops: not judged.
int Restart(a_logop_state*, a_start_info*) {
    for (const auto& c : g_model.connections)
        if (!c.second.pending.empty()) not_judged();
    return 1;
}
int Stop(a_logop_state*) {
    return Restart(nullptr, nullptr);
}
a_logop_state* Init(a_scan_log*, a_log_operation* op, uint32_t, UTCollation*) {
    g_model.op = op;
    return reinterpret_cast<a_logop_state*>(&g_model);
}

// Entries whose effect on the rows is not judged.
int Text(a_logop_state*, uint32_t, uint32_t, uint32_t, a_log_value*, a_log_value*) {
    not_judged();
    return 1;
}
int TextNoCommit(a_logop_state*, a_log_value*) {
    not_judged();
    return 1;
}
int Plain(a_logop_state*) {
    not_judged();
    return 1;
}
int WithNumber(a_logop_state*, uint32_t) {
    not_judged();
    return 1;
}
int WithValue(a_logop_state*, a_log_value*) {
    not_judged();
    return 1;
}

int Generic(a_logop_state*, int, ...) {
    not_judged();
    return 1;
}

a_logop_interface model_table() {
    a_logop_interface t = LogSTUB;
    t.Init = Init;
    t.TableDefn = DefineTable;
    t.SetConnection = SetConnection;
    t.Insert = Insert;
    t.Update = Update;
    t.Delete = Delete;
    t.Commit = Commit;
    t.Rollback = Rollback;
    t.EndTransaction = EndTransaction;
    t.Undo = Undo;
    t.AdjustUndo = AdjustUndo;
    t.TriggerBegin = TriggerBegin;
    t.TriggerEnd = TriggerEnd;
    t.Release = Release;
    t.Startup = Restart;
    t.Shutdown = Stop;
    t.Text = Text;
    t.TextNoCommit = TextNoCommit;
    t.ResolveBegin = Plain;
    t.ReplicateCallBegin = [](a_logop_state*, a_log_proc*, uint32_t, uint64_t) { return Plain(nullptr); };
    t.InstallClass = [](a_logop_state*, a_log_value*, a_log_value*, a_log_value*, uint32_t) {
        return Plain(nullptr);
    };
    t.FilterUser = WithNumber;
    t.PassthroughUser = WithNumber;
    t.SubscriptionUser = WithNumber;
    t.AutocommitDDL = [](a_logop_state*, uint8_t) { return Plain(nullptr); };
    t.Remote = [](a_logop_state*, uint32_t, int, uint64_t, uint64_t) { return Plain(nullptr); };
    t.Sync = [](a_logop_state*, uint32_t, uint32_t) { return Plain(nullptr); };
    t.GenericOp = Generic;
    t.ContTransaction = [](a_logop_state*, a_log_value*, uint64_t) { return Plain(nullptr); };
    t.BeginLoadTable = WithValue;
    t.MTSPrepare = [](a_logop_state*, uint64_t, uint64_t, void*, uint16_t) { return Plain(nullptr); };
    t.UpgradeDatabase = [](a_logop_state*, const char*, UTString&, uint64_t) { return Plain(nullptr); };
    t.SyncScriptVersionChange = [](a_logop_state*, an_sv_change_list*, a_sv_table_list*) {
        return Plain(nullptr);
    };
    return t;
}

// Scans the log into the model; false when the scan did not read it to its end.
bool scan_model(uint8_t control) {
    g_model = Model();
    g_model.undo_comments = (control & 128) != 0;
    g_model.triggers_run = (control & 4) != 0;
    a_logop_interface table = model_table();
    int polled = 0, finished = 0;
    if (!fuzzlog::scan_file(g_log, &table, quiet, &polled, &finished)) return false;
    return polled == LOG_EXIT_NO_MORE || polled == LOG_EXIT_FILE_END;
}

// ---- The replay ---------------------------------------------------------------------------------

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

// Every row of a query, its values as text (none for NULL); false when it was refused.
bool rows_of(_sqlca* ca, const std::string& sql, size_t columns, std::vector<Row>* out) {
    out->clear();
    unsigned short n = 0;
    sqlda* d = alloc_sqlda(unsigned(columns));
    if (d == nullptr) std::abort();
    std::vector<std::vector<char>> bufs(columns, std::vector<char>(520));
    std::vector<int16_t> inds(columns);
    dbpp_prepare_describe_16(ca, "q", &n, sql.c_str(), d, nullptr, DB_DESCRIBE_OUTPUT);
    bool ok = ca->sqlcode >= 0;
    if (ok) {
        dbpp_declare(ca, "Q", "q", &n, 0);
        dbpp_open(ca, "Q", nullptr, 0, 0);
        ok = ca->sqlcode >= 0;
        d->sqld = short(columns);
        for (size_t i = 0; i < columns; ++i) {
            d->sqlvar[i].sqltype = ESQL_TYPE_STRING | 1;
            d->sqlvar[i].sqllen = 512;
            d->sqlvar[i].sqldata = bufs[i].data();
            d->sqlvar[i].sqlind = &inds[i];
        }
        while (ok) {
            dbpp_fetch(ca, "Q", DB_FETCH_RELATIVE, 1, d, 1, 0);
            if (ca->sqlcode == SQLE_NOTFOUND) break;
            ok = ca->sqlcode >= 0;
            if (!ok) break;
            Row row;
            for (size_t i = 0; i < columns; ++i)
                row.push_back(inds[i] < 0 ? Value() : Value(std::string(bufs[i].data())));
            out->push_back(row);
        }
        dbpp_close(ca, "Q");
        dbpp_dropstmt(ca, nullptr, &n);
    }
    free_sqlda(d);
    return ok;
}

std::string shown(const Row& row) {
    std::string out = "(";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + (row[i] ? "'" + *row[i] + "'" : "NULL");
    return out + ")";
}

struct Replay {
    _sqlca* ca;
    std::vector<std::string> refused;
};
int run_statement(void* context, const char* statement, unsigned long) {
    Replay* r = static_cast<Replay*>(context);
    if (!fuzzfile::run_sql(r->ca, statement)) r->refused.push_back(statement);
    return 0;
}

// A script is read as text of the system's set: names the log holds in another (a user's in a
// comment) make it no text to read.
bool utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c == 0) return false;
            ++i;
            continue;
        }
        const size_t n = c >= 0xC2 && c <= 0xDF   ? 1
                         : c >= 0xE0 && c <= 0xEF ? 2
                         : c >= 0xF0 && c <= 0xF4 ? 3
                                                  : 0;
        if (n == 0 || i + n >= s.size()) return false;
        const unsigned char second = static_cast<unsigned char>(s[i + 1]);
        // No overlong form, no surrogate, nothing past the last code point.
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second >= 0x90))
            return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n + 1;
    }
    return true;
}

void fail(const std::string& what, const std::string& script, const Replay& replay) {
    std::fprintf(stderr, "%s\n--- the script ---\n%s\n", what.c_str(), script.c_str());
    for (const std::string& s : replay.refused)
        std::fprintf(stderr, "--- refused in the replay ---\n%s\n", s.c_str());
    std::abort();
}

// Runs the script on a fresh database holding the judged tables and compares their rows.
void round_trip(const std::string& script) {
    bool any = false;
    for (const auto& t : g_model.tables) any = any || t.second.judged;
    if (!any || !utf8(script)) return;
    for (const char* side : {"-journal", "-def", "-wal", "-shm"}) unlink((g_db + side).c_str());
    fuzzfile::write(g_db, g_image.data(), g_image.size());
    _sqlca ca;
    if (!db_init(&ca) || !db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + g_db).c_str())) std::abort();
    Replay replay{&ca, {}};
    for (const auto& entry : g_model.tables) {
        const Table& t = entry.second;
        if (!t.judged) continue;
        std::string sql = "CREATE TABLE DBA." + quoted(t.name) + " (", key;
        for (size_t i = 0; i < t.columns.size(); ++i) {
            sql += (i ? ", " : "") + quoted(t.columns[i].name) +
                   (t.columns[i].number ? " BIGINT" : " LONG VARCHAR");
            if (t.keyed && t.columns[i].key) key += (key.empty() ? "" : ", ") + quoted(t.columns[i].name);
        }
        if (t.keyed && key.empty()) not_judged();
        sql += (key.empty() ? "" : ", PRIMARY KEY (" + key + ")") + std::string(")");
        if (!fuzzfile::run_sql(&ca, sql)) not_judged();
    }
    if (g_model.judged && fuzzfile::run_sql(&ca, "COMMIT")) {
        a_script_statements read = {};
        read.version = DB_TOOLS_VERSION_NUMBER;
        read.errorrtn = quiet;
        read.script_file = g_out.c_str();
        read.statement = run_statement;
        read.context = &replay;
        if (ReloadScriptStatements(&read) != 0)
            fail("the script cannot be read as statements", script, replay);
        // Work the script leaves uncommitted is not in the database.
        fuzzfile::run_sql(&ca, "ROLLBACK");
        for (const auto& entry : g_model.tables) {
            const Table& t = entry.second;
            if (!t.judged) continue;
            std::string sql = "SELECT ";
            for (size_t i = 0; i < t.columns.size(); ++i) sql += (i ? ", " : "") + quoted(t.columns[i].name);
            std::vector<Row> got;
            if (!rows_of(&ca, sql + " FROM DBA." + quoted(t.name), t.columns.size(), &got))
                fail("the rows of " + t.name + " cannot be read", script, replay);
            std::vector<Row> want = t.rows;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            if (got != want) {
                std::string what = "table " + t.name + ": the log holds\n";
                for (const Row& r : want) what += "  " + shown(r) + "\n";
                what += "the replayed script gives\n";
                for (const Row& r : got) what += "  " + shown(r) + "\n";
                fail(what, script, replay);
            }
        }
    }
    db_string_disconnect(&ca, "");
    db_fini(&ca);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzzfile::make_memory_folder("translate");
    g_log = g_dir + "/in.log";
    g_out = g_dir + "/out.sql";
    fuzztools::start_tools();
    const std::string replay = fuzzfile::make_memory_folder("translate_replay");
    g_db = replay + "/replay.db";
    fuzzfile::create_unlogged_database(replay + "/utility.db", replay + "/base.db");
    g_image = fuzzfile::slurp(replay + "/base.db");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const std::vector<uint8_t> file = fuzzlog::log_file(data, size, 63);
    std::ofstream(g_log, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    std::ofstream(g_out, std::ios::binary) << kUsersScript;

    a_translate_log_parms p = {};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = count_error;
    p.msgrtn = p.statusrtn = p.logrtn = quiet;
    p.confirmrtn = yes;
    p.logname = &g_log[0];
    p.sqlname = &g_out[0];
    p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    if (control & 4) p.options[0] |= TRANSLATE_OPT1_MARK_TRIGGERS;
    if (control & 8) p.options[0] |= TRANSLATE_OPT1_COMMENT_TRIGGERS;
    if (control & 16) p.options[0] |= TRANSLATE_OPT1_KEEP_ON_FAILURE;
    if (control & 32) p.options[0] |= TRANSLATE_OPT1_DISCARD_ROLLBACKS;
    if (control & 64) p.options[1] |= TRANSLATE_OPT2_REPLICATION_COMMENTS;
    if (control & 128) p.options[2] |= TRANSLATE_OPT3_UNDO_AS_COMMENT;

    g_errors = 0;
    const int rc = TranslateLog(&p);
    const std::string script = fuzztools::read(g_out);
    const std::string partial = g_out + ".partial";
    const bool kept = access(partial.c_str(), F_OK) == 0;
    if (rc != 0) {
        if (g_errors == 0) abort();            // a failure says why
        if (script != kUsersScript) abort();   // the earlier script stays
        if (kept && !(control & 16)) abort();  // an incomplete script only when asked for
        unlink(partial.c_str());
    } else if (script == kUsersScript || script == "<missing>" || kept) {
        abort();
    }
    if (strays() != 0) abort();
    if (rc == 0 && scan_model(control) && g_model.judged) round_trip(script);
    return 0;
}
