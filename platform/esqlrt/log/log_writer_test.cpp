// The server's transaction log, written as SQL work commits and read back through the log tools'
// reader: the committed changes in commit order, the log sequence that backups start, the live
// backup that follows it, and a log that agrees with its database after the server was killed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/scan_log.h"
#include "dbtools/logtools/log_info.h"
#include "dbtools/logtools/translate_log.h"
#include "esqlrt.h"
#include "frame/frame.h"
#include "platform/esqlrt/log/translate_script.h"
#include "platform/esqlrt/store/dbstore.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/log_recorder.h"
#include "testkit/log_scan.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"
#include "testkit/resfile_writer.h"
#include "testkit/stepped_child.h"

namespace {

using testkit::esql_exec;
using testkit::esql_message;
using testkit::esql_text;

using Session = testkit::EsqlConnection;

// A log read back: each committed transaction's operations, and where the log ends.
struct Trace {
    std::vector<std::vector<std::string>> transactions;
    std::vector<std::string> open;        // operations no commit followed
    std::vector<std::string> replicated;  // tables marked for the replication server, in order
    // Each table's columns as its last definition gives them: "name:domain/width", with "c" when the
    // width counts characters.
    std::map<std::string, std::vector<std::string>> definitions;
    int checkpoints = 0;
    uint64_t last_checkpoint = 0;
    uint64_t end = 0;
    int code = 0;  // how the reading ended (LOG_EXIT_FILE_END: at an entry boundary)
};

std::string hex(const void* p, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
        out += b;
    }
    return out;
}

// A decoded value as the tests write it: i integer, f floating point, s characters, x bytes in
// hexadecimal, p packed decimal, d date (its jdate), t date and time (jdate and the part below the
// minute).
std::string value_text(const id_value* v) {
    if (v->flags & IDVAL_NULL) return "null";
    const an_expr_value& x = v->value;
    switch (v->column->domain) {
        case 1:
            return "i" + std::to_string(static_cast<int16_t>(x.integer));
        case 2:
            return "i" + std::to_string(static_cast<int32_t>(x.integer));
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
        case 24:
            return "i" + std::to_string(static_cast<int64_t>(x.integer));
        case 4: {
            float f;
            uint32_t bits = static_cast<uint32_t>(x.integer);
            memcpy(&f, &bits, 4);
            char b[40];
            snprintf(b, sizeof b, "f%a", double(f));
            return b;
        }
        case 5: {
            double d;
            memcpy(&d, &x.integer, 8);
            char b[40];
            snprintf(b, sizeof b, "f%a", d);
            return b;
        }
        case 3:
        case 27:
            return "p" + hex(x.string->bytes, x.string->length);
        case 6:
            return "d" + hex(&x.date, 4);
        case 13:
        case 14:
            return "t" + std::to_string(dbpage::get32(x.bytes, 0)) + "." +
                   std::to_string(dbpage::get32(x.bytes, 4));
        case 11:
        case 12:
        case 28:
        case 29:
            return "x" + hex(x.string->bytes, x.string->length);
        case 30:
        case 31: {
            // Bit 0 is the first byte's most significant.
            std::string bits = "b";
            for (uint32_t i = 0; i < v->bit_count; ++i)
                bits += (static_cast<uint8_t>(x.string->bytes[i / 8]) >> (7 - i % 8) & 1) ? '1' : '0';
            return bits;
        }
        default:
            return "s" + std::string(x.string->bytes, x.string->length);
    }
}

std::string values_text(const id_value* v, bool numbered) {
    std::string out = "[";
    for (; v; v = v->next) {
        if (out.size() > 1) out += ",";
        if (numbered) out += std::to_string(v->column_number) + "=";
        out += value_text(v);
    }
    return out + "]";
}

// A table as the trace names it: the first user's by its name, another owner's as owner.name.
std::string table_text(const TableDef* def) {
    std::string owner(def->owner.text, def->owner.length());
    std::string name(def->name.text, def->name.length());
    return owner == "DBA" ? name : owner + "." + name;
}

std::string log_string(const a_log_string* s) {
    return s ? std::string(s->bytes, s->length) : "-";
}

// The states of a row change's articles, "{publication:state old>new ...}".
std::string articles_text(const TableDef* def) {
    std::string out = "{";
    for (const TableArticle* a = def->articles; a; a = a->next) {
        if (out.size() > 1) out += " ";
        out += std::to_string(a->publication_id) + ":" + std::to_string(a->state);
        if (a->old_value || a->new_value)
            out += " " + log_string(a->old_value) + ">" + log_string(a->new_value);
    }
    return out + "}";
}

std::string skip_ident(a_readlog_info* info) {
    Log_ident id;
    RL_ReadID(info, &id);
    return std::string(id.text, id.length());
}

Trace read_log(const std::string& log) {
    Trace t;
    testkit::LogScan scan(log);
    scan.request.keep_long_inline = 1;
    if (scan.open() != 0) {
        t.code = -1;
        return t;
    }
    t.last_checkpoint = scan.info.active ? scan.info.active->last_checkpoint : 0;
    t.code = scan.run([&] {
        a_readlog_info* info = &scan.info;
        uint64_t zero = 0;
        if (!RL_SetStartPosition(info, &zero)) return;
        uint32_t op = 0;
        bool begun = false;
        while (RL_ProcessLogEntry(info, &op)) {
            const uint32_t id = RL_EntryTable(info);
            TableDef* def = op >= 1 && op <= 3 ? RL_FindTable(info, id, 1) : nullptr;
            std::string table = def ? table_text(def) : "";
            a_log_cursor* cur = def ? RL_MakeCursor(info, def) : nullptr;
            // A published table's row changes start with each article's state and values.
            if (def && def->articles) {
                RL_ReadArticles(info, def);
                table += " " + articles_text(def);
            }
            switch (op) {
                case 0: {
                    RL_ReadTableDefinition(info, id);
                    const TableDef* defined = RL_FindTable(info, id, 0);
                    if (!defined) break;
                    std::vector<std::string>& columns = t.definitions[table_text(defined)];
                    columns.clear();
                    for (const TableColumn* c = defined->columns; c; c = c->next)
                        columns.push_back(std::string(c->name.text, c->name.length()) + ":" +
                                          std::to_string(c->domain) + "/" + std::to_string(c->max_length) +
                                          ((c->flags & 0x8) ? "c" : ""));
                    break;
                }
                case 8:
                    skip_ident(info);
                    RL_ReadDate(info);
                    break;
                case 12:
                    RL_ReadLong(info);
                    RL_ReadSignedBig(info);
                    RL_ReadSignedBig(info);
                    ++t.checkpoints;
                    break;
                case 1:
                    RL_ReadRow(info, cur);
                    t.open.push_back("I " + table + " " + values_text(cur->values, false));
                    break;
                case 2:
                    RL_ReadIdentity(info, cur, 0);
                    RL_ReadModCols(info, 0, cur);
                    t.open.push_back("U " + table + " " + values_text(cur->identity, false) + " " +
                                     values_text(cur->values, true));
                    break;
                case 3:
                    RL_ReadIdentity(info, cur, 0);
                    t.open.push_back("D " + table + " " + values_text(cur->identity, false));
                    break;
                case 21:
                    if (begun || !t.open.empty()) t.open.push_back("begin inside a transaction");
                    begun = true;
                    break;
                case 23:
                    t.replicated.push_back(table_text(RL_FindTable(info, id, 1)));
                    break;
                case 6:
                    // Every transaction opens with its begin.
                    if (!begun) t.open.insert(t.open.begin(), "no begin");
                    begun = false;
                    t.transactions.push_back(t.open);
                    t.open.clear();
                    break;
                case 25: {
                    // "S publication 'value' unsubscribe subscribe users..."
                    std::string e = "S " + std::to_string(RL_ReadSysNum(info));
                    a_log_string* v = nullptr;
                    RL_ReadLString(info, &v, nullptr);
                    e += " '" + log_string(v) + "'";
                    e += " " + std::to_string(RL_ReadChar(info));
                    e += " " + std::to_string(RL_ReadChar(info));
                    for (uint32_t u; (u = RL_ReadSysNum(info)) != 0xFFFFFFFFu && !RL_EndOfRedo(info);)
                        e += " " + std::to_string(u);
                    t.open.push_back(e);
                    break;
                }
                case 18: {
                    const uint32_t u = RL_ReadSysNum(info);
                    t.open.push_back(u == 0xFFFFFFFFu ? "F -" : "F " + std::to_string(u));
                    break;
                }
                case 15:
                    t.open.push_back("trigger begin");
                    break;
                case 16:
                    t.open.push_back("trigger end");
                    break;
                case 29:
                    t.open.push_back("resolve begin");
                    break;
                case 30:
                    t.open.push_back("resolve end");
                    break;
                case 31: {
                    // "R user kind [first offset] [second offset]"
                    std::string e = "R " + std::to_string(RL_ReadSysNum(info));
                    const uint8_t k = RL_ReadChar(info);
                    char kind[8];
                    snprintf(kind, sizeof kind, " %02x", k);
                    e += kind;
                    if ((k & 0x0C) == 4) e += " " + std::to_string(RL_ReadSignedBig(info));
                    if ((k & 0x03) == 1) e += " " + std::to_string(RL_ReadSignedBig(info));
                    t.open.push_back(e);
                    break;
                }
                default:
                    t.open.push_back("unexpected operation " + std::to_string(op));
                    return;
            }
            RL_GetRelevantOffset(info, &t.end);
        }
    });
    return t;
}

uint64_t header64(const std::string& file, unsigned at) {
    std::vector<uint8_t> b = testkit::read_file(file);
    return b.size() >= at + 8 ? dbpage::get64(b.data(), at) : ~0ull;
}

// Where the database's definition page says its log stands.
uint64_t database_position(const std::string& file) {
    std::vector<uint8_t> b = testkit::read_file(file);
    const unsigned exp = dbpage::get16(b.data(), dbpage::PAGE_SIZE_EXP);
    return uint64_t(dbpage::get32(b.data(), dbpage::LOG_PAGE)) << exp |
           dbpage::get16(b.data(), dbpage::LOG_OFFSET);
}

// A statement, the code it gives and the one transaction it writes once committed (none when empty).
struct LoggedStep {
    const char* sql;
    int32_t code;
    std::vector<std::string> logged;
};

class ServerLog : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(dir_.file("utility.db"), testkit::EsqlDbSpec{}, &error))
            << error;
    }
    // Makes a database with a log (and a mirror) through the utility database.
    void create(const std::string& name, const std::string& clauses = "") {
        file_ = dir_.file(name + ".db");
        log_ = dir_.file(name + ".log");
        mirror_ = dir_.file(name + ".mlg");
        Session s;
        ASSERT_EQ(s.connect("UID=DBA;PWD=sql;DBF=" + dir_.file("utility.db")), 0) << esql_message(&s.ca);
        esql_exec(&s.ca, "CREATE DATABASE '" + file_ + "' LOG ON '" + log_ + "' MIRROR '" + mirror_ +
                             "' DBA PASSWORD 'pw' " + clauses);
    }
    std::string connect_text() const { return "UID=DBA;PWD=pw;DBF=" + file_; }
    // create(), then the definitions run and committed.
    void create_with(const std::string& name, const std::vector<std::string>& definitions) {
        create(name);
        Session s;
        ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
        for (const std::string& d : definitions) esql_exec(&s.ca, d);
        esql_exec(&s.ca, "COMMIT");
    }
    // The log read to its end holds these transactions.
    void expect_transactions(const std::vector<std::vector<std::string>>& want) {
        Trace got = read_log(log_);
        EXPECT_EQ(got.code, LOG_EXIT_FILE_END);
        EXPECT_EQ(got.transactions, want);
    }

    // Runs the step on the session and commits: the log gained the step's transaction, or nothing.
    void expect_logged(Session& s, const LoggedStep& step) {
        const size_t before = read_log(log_).transactions.size();
        EXPECT_EQ(s.run(step.sql), step.code) << step.sql << ": " << esql_message(&s.ca);
        esql_exec(&s.ca, "COMMIT");
        Trace t = read_log(log_);
        std::vector<std::vector<std::string>> added(t.transactions.begin() + long(before),
                                                    t.transactions.end());
        if (step.logged.empty())
            EXPECT_TRUE(added.empty()) << step.sql;
        else
            EXPECT_EQ(added, std::vector<std::vector<std::string>>{step.logged}) << step.sql;
    }

    testkit::TempDir dir_;
    std::string file_, log_, mirror_;
};

// A value as the workload writes it in SQL and as the trace shows it.
struct Val {
    bool null = true;
    char kind = 'i';  // i integer, f double, s text or bytes
    int64_t i = 0;
    double f = 0;
    std::string s;

    std::string sql() const {
        if (null) return "NULL";
        if (kind == 'i') return std::to_string(i);
        if (kind == 'f') {
            char b[64];
            snprintf(b, sizeof b, "%.17g", f);
            return b;
        }
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    std::string text() const {
        if (null) return "null";
        if (kind == 's') return "s" + s;
        if (kind == 'i') return "i" + std::to_string(i);
        char b[40];
        snprintf(b, sizeof b, "f%a", f);
        return b;
    }
    bool operator==(const Val& o) const { return text() == o.text(); }
};
using Row = std::vector<Val>;

std::string row_text(const Row& r, const std::vector<size_t>& cols, bool numbered) {
    std::string out = "[";
    for (size_t c : cols) {
        if (out.size() > 1) out += ",";
        if (numbered) out += std::to_string(c) + "=";
        out += r[c].text();
    }
    return out + "]";
}

// The tables of the workload: t keyed by id, w without a key (rows told apart by all values).
const char* const kNames[] = {"id", "n", "s", "d", "note"};
const char* const kWNames[] = {"a", "b", "big"};

struct Model {
    std::map<int64_t, Row> t;
    std::map<int64_t, Row> w;  // by a, which the workload keeps unique
};

TEST_F(ServerLog, RandomWorkloadReadsBackInCommitOrder) {
    create("work");
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(std::make_unique<Session>());
        ASSERT_EQ(sessions.back()->connect(connect_text()), 0) << esql_message(&sessions.back()->ca);
    }
    esql_exec(
        &sessions[0]->ca,
        "CREATE TABLE t (id INTEGER PRIMARY KEY, n BIGINT, s VARCHAR(40), d DOUBLE, note LONG VARCHAR)");
    esql_exec(&sessions[0]->ca, "CREATE TABLE w (a INTEGER NOT NULL, b VARCHAR(10), big LONG VARCHAR)");
    // Temporary tables are not logged.
    for (auto& s : sessions) esql_exec(&s->ca, "CREATE TABLE #scratch (x INTEGER)");
    // A procedure whose second statement fails halfway and is handled: its first row stays, the
    // failing statement's row goes.
    esql_exec(
        &sessions[0]->ca,
        "CREATE PROCEDURE add_row (IN k INTEGER) BEGIN DECLARE r INTEGER; INSERT INTO t (id) VALUES (k); "
        "BEGIN INSERT INTO t (id) SELECT k + 1000000 UNION ALL SELECT k; EXCEPTION WHEN OTHERS THEN SET "
        "r = SQLCODE; END; END");

    std::mt19937 rng(20261215);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto text = [&](size_t n) {
        std::string s;
        for (size_t k = 0; k < n; ++k) s += static_cast<char>("abcdefghij'klmnop xyz"[pick(21)]);
        return s;
    };
    auto maybe_null = [&](Val v) {
        if (pick(5) == 0) v.null = true;
        return v;
    };
    auto make_t = [&](int64_t id) {
        Row r(5);
        r[0] = Val{false, 'i', id, 0, ""};
        r[1] = maybe_null(Val{false, 'i', static_cast<int64_t>(rng()) * 4099 - (int64_t(1) << 40), 0, ""});
        r[2] = maybe_null(Val{false, 's', 0, 0, text(static_cast<size_t>(pick(40)))});
        r[3] = maybe_null(Val{false, 'f', 0, pick(1000) / 7.0 - 50, ""});
        // Long values cross the log's pages.
        r[4] = maybe_null(
            Val{false, 's', 0, 0, text(static_cast<size_t>(pick(3) == 0 ? 3000 + pick(6000) : pick(50)))});
        return r;
    };

    Model committed;
    std::vector<std::vector<std::string>> want;
    int64_t next_id = 1;
    for (int round = 0; round < 60; ++round) {
        Session& s = *sessions[static_cast<size_t>(pick(3))];
        Model m = committed;
        std::vector<std::string> ops;
        const int n = 1 + pick(6);
        for (int k = 0; k < n; ++k) {
            const int what = pick(m.t.empty() ? 2 : 11);
            if (what == 0) {  // insert into t
                Row r = make_t(next_id++);
                std::string sql = "INSERT INTO t VALUES (";
                for (size_t c = 0; c < r.size(); ++c) sql += (c ? ", " : "") + r[c].sql();
                ASSERT_EQ(s.run(sql + ")"), 0) << esql_message(&s.ca);
                ops.push_back("I t " + row_text(r, {0, 1, 2, 3, 4}, false));
                m.t[r[0].i] = r;
            } else if (what == 1) {  // insert into w
                Row r(3);
                r[0] = Val{false, 'i', next_id++, 0, ""};
                r[1] = maybe_null(Val{false, 's', 0, 0, text(static_cast<size_t>(pick(10)))});
                r[2] = maybe_null(Val{false, 's', 0, 0, text(static_cast<size_t>(pick(5000)))});
                ASSERT_EQ(s.run("INSERT INTO w VALUES (" + r[0].sql() + ", " + r[1].sql() + ", " +
                                r[2].sql() + ")"),
                          0)
                    << esql_message(&s.ca);
                ops.push_back("I w " + row_text(r, {0, 1, 2}, false));
                m.w[r[0].i] = r;
            } else if (what <= 4) {  // update some columns of a row of t (perhaps to the same values)
                auto it = m.t.begin();
                std::advance(it, pick(static_cast<int>(m.t.size())));
                Row now = make_t(it->first);
                std::vector<size_t> set, changed;
                for (size_t c = 1; c < 5; ++c) {
                    if (pick(2)) continue;
                    if (pick(3) == 0) now[c] = it->second[c];
                    set.push_back(c);
                    if (!(now[c] == it->second[c])) changed.push_back(c);
                }
                if (set.empty()) continue;
                std::string sql = "UPDATE t SET ";
                for (size_t c : set)
                    sql += (c == set[0] ? "" : ", ") + std::string(kNames[c]) + " = " + now[c].sql();
                ASSERT_EQ(s.run(sql + " WHERE id = " + std::to_string(it->first)), 0) << esql_message(&s.ca);
                for (size_t c : set) it->second[c] = now[c];
                if (!changed.empty())
                    ops.push_back("U t [i" + std::to_string(it->first) + "] " +
                                  row_text(it->second, changed, true));
            } else if (what <= 6) {  // delete from t
                auto it = m.t.begin();
                std::advance(it, pick(static_cast<int>(m.t.size())));
                ASSERT_EQ(s.run("DELETE FROM t WHERE id = " + std::to_string(it->first)), 0)
                    << esql_message(&s.ca);
                ops.push_back("D t [i" + std::to_string(it->first) + "]");
                m.t.erase(it);
            } else if (what == 7 && !m.w.empty()) {  // update or delete in w: identified by the whole row
                auto it = m.w.begin();
                std::advance(it, pick(static_cast<int>(m.w.size())));
                const std::string where = " WHERE a = " + std::to_string(it->first);
                if (pick(2)) {
                    ASSERT_EQ(s.run("DELETE FROM w" + where), 0) << esql_message(&s.ca);
                    ops.push_back("D w " + row_text(it->second, {0, 1, 2}, false));
                    m.w.erase(it);
                } else {
                    Val b = Val{false, 's', 0, 0, text(5)};
                    ASSERT_EQ(s.run("UPDATE w SET b = " + b.sql() + where), 0) << esql_message(&s.ca);
                    if (!(b == it->second[1]))
                        ops.push_back("U w " + row_text(it->second, {0, 1, 2}, false) + " [1=" + b.text() +
                                      "]");
                    it->second[1] = b;
                }
            } else if (what == 9) {
                const int64_t id = next_id++;
                ASSERT_EQ(s.run("CALL add_row(" + std::to_string(id) + ")"), 0) << esql_message(&s.ca);
                Row r(5);
                r[0] = Val{false, 'i', id, 0, ""};
                ops.push_back("I t " + row_text(r, {0, 1, 2, 3, 4}, false));
                m.t[id] = r;
            } else if (what == 10) {
                // Changes after a savepoint: rolled back to it (they go) or released (they stay).
                const Model before = m;
                const size_t had = ops.size();
                const std::string name = "sp" + std::to_string(k);
                ASSERT_EQ(s.run("SAVEPOINT " + name), 0) << esql_message(&s.ca);
                Row r = make_t(next_id++);
                std::string sql = "INSERT INTO t VALUES (";
                for (size_t c = 0; c < r.size(); ++c) sql += (c ? ", " : "") + r[c].sql();
                ASSERT_EQ(s.run(sql + ")"), 0) << esql_message(&s.ca);
                ops.push_back("I t " + row_text(r, {0, 1, 2, 3, 4}, false));
                m.t[r[0].i] = r;
                auto it = m.t.begin();
                ASSERT_EQ(s.run("DELETE FROM t WHERE id = " + std::to_string(it->first)), 0)
                    << esql_message(&s.ca);
                ops.push_back("D t [i" + std::to_string(it->first) + "]");
                m.t.erase(it);
                if (pick(2)) {
                    ASSERT_EQ(s.run("ROLLBACK TO SAVEPOINT " + name), 0) << esql_message(&s.ca);
                    m = before;
                    ops.resize(had);
                } else {
                    ASSERT_EQ(s.run("RELEASE SAVEPOINT " + name), 0) << esql_message(&s.ca);
                }
            } else {
                // A statement that fails halfway leaves nothing of itself in the transaction.
                const int64_t id = m.t.begin()->first;
                EXPECT_NE(s.run("INSERT INTO t (id) SELECT 900000 UNION ALL SELECT " + std::to_string(id)),
                          0);
            }
            EXPECT_EQ(s.run("INSERT INTO #scratch VALUES (1)"), 0) << esql_message(&s.ca);
        }
        if (pick(4) == 0) {
            esql_exec(&s.ca, "ROLLBACK");
            continue;
        }
        esql_exec(&s.ca, "COMMIT");
        committed = m;
        if (!ops.empty()) want.push_back(ops);
    }
    sessions.clear();

    Trace got = read_log(log_);
    EXPECT_EQ(got.code, LOG_EXIT_FILE_END);
    EXPECT_TRUE(got.open.empty()) << testing::PrintToString(got.open);
    ASSERT_EQ(got.transactions.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got.transactions[k], want[k]) << "transaction " << k;
    // The last connection ended with a checkpoint that both headers name; the database's log
    // position is the log's end; the mirror is the log's copy.
    EXPECT_EQ(got.checkpoints, 1);
    EXPECT_NE(got.last_checkpoint, 0u);
    EXPECT_EQ(header64(file_, dbpage::OFFSET_204), got.last_checkpoint);
    EXPECT_EQ(database_position(file_), got.end);
    EXPECT_EQ(testkit::read_file(mirror_), testkit::read_file(log_));
}

// A table whose definition changes (a column added; dropped and made again under its name with
// other columns) is defined again in the log before its next change, which reads back with the new
// definition.
// Tables of two owners with one name keep their owners in the log; the rows of a published table
// carry each article's state and subscription values, as publications come and go mid-log; a
// subscription records where the log stood when it was created and when it started.
// Only the catalogue's own tables stay out of the log: a table whose name merely begins like theirs
// is a user's, and its rows reach the log as any other's.
TEST_F(ServerLog, TablesNamedLikeTheCataloguesAreLogged) {
    create("lookalike");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    for (const char* sql : {"CREATE TABLE SYSTEM_PAY (id INTEGER PRIMARY KEY, amount INTEGER)",
                            "INSERT INTO SYSTEM_PAY VALUES (1, 900)", "GRANT CONNECT TO clerk", "COMMIT"})
        ASSERT_EQ(s.run(sql), 0) << sql << ": " << esql_message(&s.ca);
    const Trace t = read_log(log_);
    ASSERT_FALSE(t.transactions.empty());
    EXPECT_EQ(t.transactions.back(), std::vector<std::string>{"I SYSTEM_PAY [i1,i900]"});
}

TEST_F(ServerLog, OwnersArticlesAndSubscriptionsInTheLog) {
    create("pub");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    for (const char* sql : {
             // Users that own tables and receive; none of them logs in.
             "INSERT INTO SYS.SYSLOGIN (user_id, user_name) VALUES (101, 'alice'), (102, 'bob'), (103, "
             "'field')",
             "COMMIT",
             "CREATE TABLE alice.t (id INTEGER PRIMARY KEY, v VARCHAR(10))",
             "CREATE TABLE bob.t (id INTEGER PRIMARY KEY, v VARCHAR(10))",
             "CREATE TABLE customer (id INTEGER PRIMARY KEY, region VARCHAR(10), credit INTEGER)",
             "INSERT INTO alice.t VALUES (1, 'a')",
             "INSERT INTO bob.t VALUES (1, 'b')",
             "UPDATE bob.t SET v = 'c'",
             "COMMIT",
             "GRANT REMOTE TO field TYPE file ADDRESS 'f'",
             "CREATE PUBLICATION sales (TABLE customer WHERE credit > 10 SUBSCRIBE BY region)",
             "INSERT INTO customer VALUES (1, 'north', 20)",
             "INSERT INTO customer VALUES (2, 'south', 5)",
             "UPDATE customer SET region = 'south' WHERE id = 1",  // moves to another value
             "UPDATE customer SET credit = 50 WHERE id = 2",       // comes in
             "UPDATE customer SET credit = 1 WHERE id = 1",        // goes out
             "UPDATE customer SET credit = 60 WHERE id = 2",       // stays
             "DELETE FROM customer WHERE id = 2",
             "COMMIT",
             "CREATE PUBLICATION everything (TABLE customer (id, credit))",
             "INSERT INTO customer VALUES (3, NULL, 11)",
             "COMMIT",
             "DROP PUBLICATION sales",
             "DELETE FROM customer WHERE id = 3",
             "COMMIT",
         })
        ASSERT_EQ(s.run(sql), 0) << sql << ": " << esql_message(&s.ca);
    expect_transactions({
        {"I alice.t [i1,sa]", "I bob.t [i1,sb]", "U bob.t [i1] [1=sc]"},
        {"I customer {1:1 ->north} [i1,snorth,i20]", "I customer {1:0} [i2,ssouth,i5]",
         "U customer {1:4 north>south} [i1,snorth,i20] [1=ssouth]",
         "U customer {1:2 ->south} [i2,ssouth,i5] [2=i50]", "U customer {1:3 south>-} [i1,ssouth,i20] [2=i1]",
         "U customer {1:1 ->south} [i2,ssouth,i50] [2=i60]", "D customer {1:1 ->south} [i2,ssouth,i60]"},
        {"I customer {1:1 -> 2:1} [i3,null,i11]"},
        {"D customer {2:1} [i3,null,i11]"},
    });
    // Published, a table goes to the replication server too, each time it is defined again.
    EXPECT_EQ(read_log(log_).replicated, (std::vector<std::string>{"customer", "customer", "customer"}));

    // The scan reads the same: each table under its owner, a row moved between values leaves one
    // and enters the other.
    const std::string sql =
        translate_to_script(log_, dir_.file("pub.sql"), TRANSLATE_OPT2_REPLICATION_COMMENTS);
    for (const char* want :
         {"INSERT INTO alice.t (id,v)\nVALUES (1,'a')", "INSERT INTO bob.t (id,v)\nVALUES (1,'b')",
          "UPDATE bob.t\n   SET v='c'", "-0001-NEW_SUBSCRIBE_BY-\nsouth\n--PUBLICATION-",
          "-0001-OLD_SUBSCRIBE_BY-\nnorth\n--NEW-",
          // An article without a column list publishes every column.
          "--INSERT INTO DBA.customer (id,region,credit)\n--VALUES (1,'south',20)",
          "--DELETE FROM DBA.customer\n-- WHERE id=1", "-0002-SUBSCRIBE\n"})
        EXPECT_NE(sql.find(want), std::string::npos) << want << " in\n" << sql;

    auto offsets = [&] {
        int32_t code = 0;
        std::vector<std::string> r =
            testkit::esql_rows(&s.ca, "SELECT created, started FROM SYS.SYSSUBSCRIPTION", &code);
        EXPECT_EQ(code, 0) << esql_message(&s.ca);
        return r;
    };
    const uint64_t created = read_log(log_).end;
    ASSERT_EQ(s.run("CREATE SUBSCRIPTION TO everything FOR field"), 0) << esql_message(&s.ca);
    EXPECT_EQ(offsets(), std::vector<std::string>{std::to_string(created) + "|-"});
    esql_exec(&s.ca, "INSERT INTO customer VALUES (4, 'east', 0)");
    esql_exec(&s.ca, "COMMIT");
    const uint64_t started = read_log(log_).end;
    ASSERT_GT(started, created);
    ASSERT_EQ(s.run("START SUBSCRIPTION TO everything FOR field"), 0) << esql_message(&s.ca);
    EXPECT_EQ(offsets(), std::vector<std::string>{std::to_string(created) + "|" + std::to_string(started)});

    // An article whose condition the server cannot evaluate: its table's work cannot commit, and
    // says why; other tables' work goes on.
    esql_exec(&s.ca, "CREATE TABLE notes (id INTEGER PRIMARY KEY)");
    ASSERT_EQ(s.run("CREATE PUBLICATION odd (TABLE notes WHERE shoe_size > 1)"), 0) << esql_message(&s.ca);
    ASSERT_EQ(s.run("INSERT INTO notes VALUES (1)"), 0) << esql_message(&s.ca);
    EXPECT_NE(s.run("COMMIT"), 0);
    EXPECT_NE(esql_message(&s.ca).find("odd"), std::string::npos) << esql_message(&s.ca);
    esql_exec(&s.ca, "INSERT INTO alice.t VALUES (2, 'z')");
    esql_exec(&s.ca, "COMMIT");
    EXPECT_EQ(read_log(log_).transactions.back(), std::vector<std::string>{"I alice.t [i2,sz]"});
}

// Subscription statements, a remote user's reset and what was received from it are written with
// their transaction, for the agent to read where they happened: a copy (SYNCHRONIZE) as unsubscribe
// and subscribe, the others as a change of the subscriptions, a received position after the name of
// its user (then the connection's own user, here none, named again); a statement that fails writes
// nothing, and what was sent is not written. A published table's
// definition is followed by the note that its rows are identified by all their values.
TEST_F(ServerLog, SubscriptionChangesInTheLog) {
    create("subs");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    for (const char* sql : {
             "INSERT INTO SYS.SYSLOGIN (user_id, user_name) VALUES (101, 'field'), (102, 'depot')",
             "COMMIT",
             "CREATE TABLE customer (id INTEGER PRIMARY KEY, region VARCHAR(10))",
             "CREATE TABLE plain (id INTEGER PRIMARY KEY)",
             "GRANT REMOTE TO field TYPE file ADDRESS 'f'",
             "GRANT REMOTE TO depot TYPE file ADDRESS 'd'",
             "CREATE PUBLICATION sales (TABLE customer SUBSCRIBE BY region)",
             "INSERT INTO plain VALUES (1)",
             "INSERT INTO customer VALUES (1, 'north')",
             "COMMIT",
         })
        ASSERT_EQ(s.run(sql), 0) << sql << ": " << esql_message(&s.ca);
    int32_t code = 0;
    const std::vector<std::string> ids =
        testkit::esql_rows(&s.ca,
                           "SELECT user_id FROM SYS.SYSUSERPERM WHERE user_name IN ('field', 'depot')"
                           " ORDER BY user_name DESC",
                           &code);
    ASSERT_EQ(ids.size(), 2u);
    const std::string field = ids[0], depot = ids[1];
    const std::string pub =
        testkit::esql_rows(&s.ca, "SELECT publication_id FROM SYS.SYSPUBLICATION", &code).at(0);
    auto started = [&] {
        return testkit::esql_rows(&s.ca, "SELECT started IS NULL FROM SYS.SYSSUBSCRIPTION ORDER BY user_id",
                                  &code);
    };
    struct Step {
        const char* sql;
        bool ok;
        std::vector<std::string> entries;  // what the log holds for it
    } steps[] = {
        {"CREATE SUBSCRIPTION TO sales ('north') FOR field, depot",
         true,
         {"S " + pub + " 'north' 0 0 " + field + " " + depot}},
        {"START SUBSCRIPTION TO sales ('north') FOR field", true, {"S " + pub + " 'north' 0 0 " + field}},
        {"SYNCHRONIZE SUBSCRIPTION TO sales ('north') FOR depot",
         true,
         {"S " + pub + " 'north' 1 1 " + depot}},
        {"STOP SUBSCRIPTION TO sales ('north') FOR field", true, {"S " + pub + " 'north' 0 0 " + field}},
        {"START SUBSCRIPTION TO sales ('south') FOR field", false, {}},  // there is none
        {"REMOTE RESET depot", true, {"R " + depot + " 40"}},
        {"REMOTE RECEIVED field 1234 CONFIRM 1000",
         true,
         {"F " + field, "R " + field + " 15 1234 1000", "F -"}},
        {"REMOTE RECEIVED depot 77", true, {"F " + depot, "R " + depot + " 14 77", "F -"}},
        {"REMOTE RECEIVED nobody 77", false, {}},
        {"REMOTE SENT depot 500 CONFIRM 60", true, {}},
        {"DROP SUBSCRIPTION TO sales ('north') FOR field", true, {"S " + pub + " 'north' 0 0 " + field}},
    };
    for (const Step& step : steps) {
        const size_t before = read_log(log_).transactions.size();
        const int32_t rc = s.run(step.sql);
        EXPECT_EQ(rc == 0, step.ok) << step.sql << ": " << esql_message(&s.ca);
        esql_exec(&s.ca, "COMMIT");
        if (step.sql == std::string("SYNCHRONIZE SUBSCRIPTION TO sales ('north') FOR depot")) {
            // A copy starts the subscription only once the agent has sent its rows.
            EXPECT_EQ(started(), (std::vector<std::string>{"0", "1"})) << step.sql;
        }
        Trace t = read_log(log_);
        EXPECT_EQ(t.code, LOG_EXIT_FILE_END) << step.sql;
        std::vector<std::vector<std::string>> added(t.transactions.begin() + long(before),
                                                    t.transactions.end());
        if (step.entries.empty())
            EXPECT_TRUE(added.empty()) << step.sql;
        else
            EXPECT_EQ(added, std::vector<std::vector<std::string>>{step.entries}) << step.sql;
    }
    EXPECT_EQ(read_log(log_).replicated, std::vector<std::string>{"customer"});
}

TEST_F(ServerLog, ChangedDefinitionsAreWrittenAgainBeforeUse) {
    create("ddl");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    const char* const steps[] = {
        "CREATE TABLE d (a INTEGER PRIMARY KEY, b VARCHAR(10))",
        "INSERT INTO d VALUES (1, 'x')",
        "COMMIT",
        "ALTER TABLE d ADD c INTEGER NULL",
        "INSERT INTO d VALUES (2, 'y', 7)",
        "UPDATE d SET c = 8 WHERE a = 1",
        "COMMIT",
        "DROP TABLE d",
        "CREATE TABLE d (k VARCHAR(5) PRIMARY KEY, v DOUBLE)",
        "INSERT INTO d VALUES ('k', 1.5)",
        "COMMIT",
    };
    for (const char* sql : steps) ASSERT_EQ(s.run(sql), 0) << sql << ": " << esql_message(&s.ca);
    const std::vector<std::vector<std::string>> want = {
        {"I d [i1,sx]"},
        {"I d [i2,sy,i7]", "U d [i1] [2=i8]"},
        {"I d [sk,f0x1.8p+0]"},
    };
    expect_transactions(want);
}

// Savepoints act as the engine's (one never set cannot be rolled back to or released, a rollback to
// one keeps it for another) and the log holds what outlived them.
// Each table definition in the log gives its columns the catalogue's domains, and marks the columns
// the table's articles publish (all of them for an article that names none): a reader that follows a
// table's definition from the log takes it as the catalogue has it.
TEST_F(ServerLog, DefinitionsCarryTheCataloguesDomainsAndThePublishedColumns) {
    create_with(
        "domains",
        {"CREATE TABLE t (k INTEGER PRIMARY KEY, a VARCHAR(9), b LONG VARCHAR, c NVARCHAR(4),"
         " d LONG NVARCHAR, e CHAR(2), f NCHAR(3), g NUMERIC(9,2), h LONG BINARY, i VARBINARY(5),"
         " j TEXT, l BINARY(2), m TIMESTAMP)",
         "CREATE TABLE u (k INTEGER PRIMARY KEY, x VARCHAR(3))", "CREATE TABLE w (k INTEGER PRIMARY KEY)",
         "CREATE PUBLICATION p1 (TABLE t (k, a, d))", "CREATE PUBLICATION p2 (TABLE u)",
         "INSERT INTO t (k) VALUES (1)", "INSERT INTO u VALUES (1, 'x')", "INSERT INTO w VALUES (1)"});
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    const std::map<std::string, std::set<std::string>> published = {
        {"t", {"k", "a", "d"}}, {"u", {"k", "x"}}, {"w", {}}};
    std::vector<std::string> want;
    for (const auto& table : published) {
        int32_t code = 0;
        const std::vector<std::string> columns =
            testkit::esql_rows(&s.ca,
                               "SELECT c.column_name, c.domain_id, c.pkey, if c.scale = 1 AND c.domain_id IN "
                               "(7, 8, 9, 33, 34, 35) then"
                               " 'c' || c.width else '' endif FROM SYS.SYSCOLUMN c KEY JOIN SYS.SYSTABLE t"
                               " WHERE t.table_name = '" +
                                   table.first + "' ORDER BY c.column_id",
                               &code);
        ASSERT_EQ(code, 0) << esql_message(&s.ca);
        std::string line = "TableDefn DBA." + table.first + "(";
        for (const std::string& row : columns) {
            const size_t bar = row.find('|'), second = row.find('|', bar + 1),
                         third = row.find('|', second + 1);
            const std::string name = row.substr(0, bar);
            line += (line.back() == '(' ? "" : " ") + name + ":" + row.substr(bar + 1, second - bar - 1);
            if (row.substr(second + 1, third - second - 1) == "Y") line += "k";
            if (table.second.count(name)) line += "p";
            // A width that counts characters (a national column, a character column of UTF-8).
            line += row.substr(third + 1);
        }
        want.push_back(line + ") detailed");
    }
    db_string_disconnect(&s.ca, "");
    std::vector<std::string> got;
    for (const std::string& line : testkit::trace_whole_log(log_))
        if (line.rfind("TableDefn", 0) == 0) got.push_back(line);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

// A column of every declared type, in a database of one byte a character and in one of UTF-8: the
// log's definition gives each the domain, the width and the counting of characters the catalogue
// gives it (an exact column's precision and scale packed in the width), so that a reader that
// follows the table from the log takes the column the catalogue describes.
TEST_F(ServerLog, EveryDomainIsDefinedAsTheCatalogueHasIt) {
    const std::string table =
        "CREATE TABLE every (k INTEGER PRIMARY KEY, c_small SMALLINT, c_num NUMERIC(9,2), c_num_default "
        "NUMERIC, c_real REAL, c_double DOUBLE, c_date DATE, c_char CHAR(4), c_varchar VARCHAR(20), c_long "
        "LONG VARCHAR, c_binary BINARY(8), c_long_binary LONG BINARY, c_stamp TIMESTAMP, c_time TIME, c_tiny "
        "TINYINT, c_big BIGINT, c_uint UNSIGNED INT, c_usmall UNSIGNED SMALLINT, c_ubig UNSIGNED BIGINT, "
        "c_bit "
        "BIT, c_dec DECIMAL(30,10), c_varbinary VARBINARY(16), c_uuid UNIQUEIDENTIFIER, c_varbit VARBIT(12), "
        "c_long_varbit LONG VARBIT, c_xml XML, c_nchar NCHAR(10), c_nvarchar NVARCHAR(20), c_long_n LONG "
        "NVARCHAR, c_other MONEYBAG)";
    for (const char* encoding : {"windows-1252", "UTF-8"}) {
        SCOPED_TRACE(encoding);
        create(std::string("every_") + (encoding[0] == 'w' ? "1252" : "utf8"),
               std::string("ENCODING '") + encoding + "'");
        Session s;
        ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
        for (const std::string& sql :
             {table, std::string("INSERT INTO every (k) VALUES (1)"), std::string("COMMIT")})
            ASSERT_EQ(s.run(sql), 0) << sql << ": " << esql_message(&s.ca);
        int32_t code = 0;
        const std::vector<std::string> rows = testkit::esql_rows(
            &s.ca,
            "SELECT c.column_name || ':' || c.domain_id || '/' || if c.domain_id IN (3, 27) then c.width + "
            "256 * "
            "c.scale else c.width endif || if c.scale = 1 AND c.domain_id IN (7, 8, 9, 33, 34, 35) then 'c' "
            "else '' "
            "endif FROM SYS.SYSTABCOL c JOIN SYS.SYSTABLE t ON t.table_id = c.table_id WHERE t.table_name = "
            "'every' ORDER BY c.column_id",
            &code);
        ASSERT_EQ(code, 0) << esql_message(&s.ca);
        db_string_disconnect(&s.ca, "");
        ASSERT_EQ(rows.size(), 30u);
        EXPECT_EQ(read_log(log_).definitions["every"], rows);
    }
}

TEST_F(ServerLog, SavepointsKeepTheirOrder) {
    create("savepoints");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE v (a INTEGER PRIMARY KEY)");
    struct Step {
        const char* sql;
        bool ok;
    };
    const Step steps[] = {
        {"ROLLBACK TO SAVEPOINT nowhere", false}, {"SAVEPOINT one", true},
        {"INSERT INTO v VALUES (1)", true},       {"SAVEPOINT Two", true},
        {"INSERT INTO v VALUES (2)", true},       {"ROLLBACK TO SAVEPOINT two", true},  // names ignore case
        {"INSERT INTO v VALUES (3)", true},       {"ROLLBACK TO SAVEPOINT TWO", true},  // still set
        {"INSERT INTO v VALUES (4)", true},       {"RELEASE SAVEPOINT one", true},  // and those set after it
        {"RELEASE SAVEPOINT two", false},         {"COMMIT", true},
        {"RELEASE SAVEPOINT one", false},  // the commit ended it
    };
    for (const Step& step : steps) EXPECT_EQ(s.run(step.sql) == 0, step.ok) << step.sql;
    expect_transactions({{"I v [i1]", "I v [i4]"}});
}

// An UPDATE with VERIFY applies to every row it finds; a row whose verified columns are not as
// the sender saw them is a conflict the update resolves, written between the resolve marks. The
// VERIFY word stays a name elsewhere, and lists that do not pair up are refused.
TEST_F(ServerLog, VerifiedUpdatesMarkTheRowsInConflict) {
    create("verify");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE v (a INTEGER PRIMARY KEY, b VARCHAR(10), verify INTEGER)");
    esql_exec(&s.ca, "INSERT INTO v VALUES (1, 'x', 1), (2, 'y', NULL), (3, 'x', 3)");
    esql_exec(&s.ca, "COMMIT");
    const LoggedStep steps[] = {
        {"UPDATE v SET b = 'z'\nVERIFY (b) VALUES ('x')\n WHERE a = 1", 0, {"U v [i1] [1=sz]"}},
        {"UPDATE v SET b = 'w', verify = 5 VERIFY (b, verify) VALUES ('x', 3) WHERE a = 2",
         0,
         {"resolve begin", "U v [i2] [1=sw,2=i5]", "resolve end"}},
        {"UPDATE v SET verify = 7 VERIFY (verify) VALUES (NULL) WHERE a IN (2, 3)",
         0,
         {"resolve begin", "U v [i2] [2=i7]", "resolve end", "resolve begin", "U v [i3] [2=i7]",
          "resolve end"}},
        {"UPDATE FIRST v SET b = 'q' VERIFY (b) VALUES ('z') WHERE a = 1", 0, {"U v [i1] [1=sq]"}},
        {"UPDATE v SET verify = verify + 1 WHERE verify = 1", 0, {"U v [i1] [2=i2]"}},
        {"UPDATE v SET b = 'r' VERIFY (b, verify) VALUES ('q') WHERE a = 1", SQLE_NOT_SUPPORTED, {}},
        {"UPDATE v SET b = 'r' VERIFY b VALUES ('q') WHERE a = 1", SQLE_SYNTAX_ERROR, {}},
    };
    for (const LoggedStep& step : steps) expect_logged(s, step);
    int32_t code = 0;
    EXPECT_EQ(testkit::esql_rows(&s.ca, "SELECT a || b || verify FROM v ORDER BY a", &code),
              (std::vector<std::string>{"1q2", "2w7", "3x7"}));
}

// What a trigger's body changes stands between one trigger begin and end after the change that
// fired it, those of the triggers it fires in turn inside the same pair; a body that changes nothing
// writes no pair; a statement of a body that fails and is handled takes its changes out, and a
// body that fails takes the statement that fired it out whole.
TEST_F(ServerLog, TriggersChangesStandBetweenTheirMarks) {
    create("triggers");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    for (const char* sql :
         {"CREATE TABLE a (k INTEGER PRIMARY KEY)", "CREATE TABLE b (k INTEGER PRIMARY KEY)",
          "CREATE TABLE c (k INTEGER PRIMARY KEY)",
          "CREATE TRIGGER ab AFTER INSERT ON a REFERENCING NEW AS r BEGIN IF r.k > 0 THEN INSERT INTO b "
          "VALUES"
          " (r.k) END IF END",
          "CREATE TRIGGER bc BEFORE INSERT ON b REFERENCING NEW AS r BEGIN INSERT INTO c VALUES (r.k); BEGIN"
          " INSERT INTO c VALUES (r.k); EXCEPTION WHEN OTHERS THEN END END",
          "CREATE TRIGGER gone AFTER DELETE ON a BEGIN IF old.k = 9 THEN RAISERROR 17000 'kept'; END IF END"})
        ASSERT_EQ(s.run(sql), 0) << sql << ": " << esql_message(&s.ca);
    const LoggedStep steps[] = {
        {"INSERT INTO a VALUES (1)", 0, {"I a [i1]", "trigger begin", "I c [i1]", "I b [i1]", "trigger end"}},
        {"INSERT INTO a VALUES (0), (2)",
         0,
         {"I a [i0]", "I a [i2]", "trigger begin", "I c [i2]", "I b [i2]", "trigger end"}},
        {"INSERT INTO a VALUES (9)", 0, {"I a [i9]", "trigger begin", "I c [i9]", "I b [i9]", "trigger end"}},
        {"DELETE FROM a WHERE k = 9", SQLE_ERROR, {}},
        {"DELETE FROM a WHERE k = 0", 0, {"D a [i0]"}},
    };
    for (const LoggedStep& step : steps) expect_logged(s, step);
}

// Each declared type's values in the form of the domain it maps to, read back as the log tools
// decode them; values a domain cannot hold are refused, by the statement or by the commit, which
// leaves nothing behind.
TEST_F(ServerLog, ValuesTakeTheirColumnsDomains) {
    create("types", "ENCODING 'UTF-8'");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    // Day 1 is 1 March of year 0: 1 January 2000 is day 730426, 29 February 2024 day 739251.
    struct Case {
        const char* type;
        std::string literal;
        std::string want;  // empty: the commit fails with the SQLCODE
        int32_t sqlcode;
    } cases[] = {
        {"SMALLINT", "-32768", "i-32768", 0},
        {"SMALLINT", "32768", "", SQLE_OVERFLOW_ERROR},
        {"INTEGER", "-7", "i-7", 0},
        {"INTEGER", "2147483648", "", SQLE_OVERFLOW_ERROR},
        {"INTEGER", "'seven'", "", SQLE_CONVERSION_ERROR},
        {"BIGINT", "-9223372036854775808", "i-9223372036854775808", 0},
        {"TINYINT", "255", "i255", 0},
        {"TINYINT", "-1", "", SQLE_OVERFLOW_ERROR},
        {"BIT", "1", "i1", 0},
        {"UNSIGNED INT", "4294967295", "i4294967295", 0},
        // The log's 8 bytes of an unsigned big integer, read back as the signed number of the same bits.
        {"UNSIGNED BIGINT", "9223372036854775807", "i9223372036854775807", 0},
        {"UNSIGNED BIGINT", "9223372036854775808", "i-9223372036854775808", 0},
        {"UNSIGNED BIGINT", "18446744073709551615", "i-1", 0},
        {"UNSIGNED BIGINT", "18446744073709551616", "", SQLE_OVERFLOW_ERROR},
        {"REAL", "0.5", "f0x1p-1", 0},
        {"DOUBLE", "1e300", "f0x1.7e43c8800759cp+996", 0},
        // Packed: two digits a byte, the sign in the last byte's low half.
        {"NUMERIC(5,2)", "123.45", "p12345c", 0},
        {"NUMERIC(5,2)", "-0.5", "p00050d", 0},
        {"DECIMAL(4,1)", "'12.30'", "p00123c", 0},
        // A value is cut to its column's scale as it is stored (one too long for the column, or
        // no number, is refused by the statement itself).
        {"NUMERIC(5,2)", "'1.234'", "p00123c", 0},
        {"NUMERIC(20,2)", "-12345678901234567.89", "p001234567890123456789d", 0},
        {"DATE", "'2000-01-01'", "d" + hex("\x3a\x25\x0b\xf8", 4), 0},
        {"DATE", "'2023-02-29'", "", SQLE_CONVERSION_ERROR},
        {"TIMESTAMP", "'2024-02-29 13:45:30.25'",
         "t" + std::to_string(739251u * 1440 + 13 * 60 + 45) + ".30250000", 0},
        {"TIME", "'23:59:59'", "t" + std::to_string(23 * 60 + 59) + ".59000000", 0},
        // The edges: years 1 to 9999; a time of day up to the last minute the minute count holds
        // (31 December 7910), later days only at midnight (a date without time).
        {"DATE", "'0001-01-01'", "d" + hex("\x33\x01\x00\xf8", 4), 0},
        {"DATE", "'9999-12-31'", "d" + hex("\x0d\xbb\x37\xf8", 4), 0},
        {"DATE", "'0000-12-31'", "", SQLE_CONVERSION_ERROR},
        {"TIMESTAMP", "'0001-01-01 00:00:00'", "t" + std::to_string(307u * 1440) + ".0", 0},
        {"TIMESTAMP", "'7910-12-31 23:59:59.999999'",
         "t" + std::to_string(2889373u * 1440 + 1439) + ".59999999", 0},
        {"TIMESTAMP", "'7911-01-01 00:00:00'", "t" + std::to_string(2889374u | 0xF8000000u) + ".0", 0},
        {"TIMESTAMP", "'9999-12-31'", "t" + std::to_string(3652365u | 0xF8000000u) + ".0", 0},
        {"TIMESTAMP", "'7911-01-01 00:01:00'", "", SQLE_CONVERSION_ERROR},
        {"TIMESTAMP", "'9999-12-31 23:59:59.999999'", "", SQLE_CONVERSION_ERROR},
        {"TIMESTAMP", "'9999-12-31 00:00:00.000001'", "", SQLE_CONVERSION_ERROR},
        {"TIMESTAMP", "'0000-06-01 10:00:00'", "", SQLE_CONVERSION_ERROR},
        {"VARCHAR(5)", "'abcde'", "sabcde", 0},
        {"VARCHAR(5)", "'abcdef'", "", SQLE_RIGHT_TRUNCATION},
        {"CHAR(3)", "12", "s12", 0},
        // A national column's width counts characters: UTF-8 takes up to four bytes for each.
        {"NCHAR(10)", "'\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4'", "s\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", 0},
        {"NVARCHAR(3)", "N'\u20ac\u00fc\u014c'", "s\u20ac\u00fc\u014c", 0},
        {"NVARCHAR(3)", "N'\u20ac\u00fc\u014c\u00e4'", "", SQLE_RIGHT_TRUNCATION},
        {"NVARCHAR(2)", "N'\U0001f600\U0001f600'", "s\U0001f600\U0001f600", 0},
        {"BINARY(4)", "X'00ff10'", "x00ff10", 0},
        {"LONG BINARY", "X'0001'", "x0001", 0},
        {"UNIQUEIDENTIFIER", "'0123abcd-4567-89ab-cdef-0123456789AB'", "x0123abcd456789abcdef0123456789ab",
         0},
        {"UNIQUEIDENTIFIER", "'not-a-uuid'", "", SQLE_CONVERSION_ERROR},
        {"", "3", "s3", 0},
        // A character column of this database of UTF-8 counts characters, as the engine does.
        {"VARCHAR(3)", "'\u00e9\u00fc\u014c'", "s\u00e9\u00fc\u014c", 0},
        {"CHAR(2)", "'\u65e5\U0001f600'", "s\u65e5\U0001f600", 0},
        {"VARCHAR(3)", "'\u00e9\u00fc\u014c\u00e4'", "", SQLE_RIGHT_TRUNCATION},
        // Bit strings: the text of their bits, in the log's run-length form (runs of whole words of
        // zeros or ones between literal words), no more bits than the column's width.
        {"VARBIT(12)", "'101'", "b101", 0},
        {"VARBIT(12)", "''", "b", 0},
        {"VARBIT(3)", "'1011'", "", SQLE_RIGHT_TRUNCATION},
        {"VARBIT(4)", "'0011'", "b0011", 0},
        {"VARBIT(8)", "'10a'", "", SQLE_CONVERSION_ERROR},
        // Bytes given a string of bits are 8 bits each; BIT_SUBSTR cuts them (as a translated log
        // writes a string of bits).
        {"VARBIT(8)", "X'01'", "b00000001", 0},
        {"VARBIT(4)", "X'01'", "", SQLE_RIGHT_TRUNCATION},
        {"VARBIT(12)", "BIT_SUBSTR(0x50, 1, 4)", "b0101", 0},
        {"LONG VARBIT", "0xF0F0", "b1111000011110000", 0},
        {"LONG VARBIT", "'" + std::string(70, '1') + std::string(64, '0') + "1'",
         "b" + std::string(70, '1') + std::string(64, '0') + "1", 0},
        {"XML", "'<a>\u00e9</a>'", "s<a>\u00e9</a>", 0},
    };
    std::vector<std::vector<std::string>> want;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.literal);
        const std::string table = "v" + std::to_string(n++);
        esql_exec(&s.ca, "CREATE TABLE " + table + " (k INTEGER PRIMARY KEY, v " + c.type + ")");
        // A value its column's type cannot hold is refused by the statement; one that only the log's
        // form of the type cannot (a day that does not exist) by the commit.
        const int32_t put = s.run("INSERT INTO " + table + " VALUES (1, " + c.literal + ")");
        const std::string why = esql_message(&s.ca);
        const int32_t code = s.run("COMMIT");
        EXPECT_EQ(put ? put : code, c.sqlcode) << (put ? why : esql_message(&s.ca));
        if (put) {
            EXPECT_EQ(code, 0) << esql_message(&s.ca);
        }
        // A failed commit rolled the transaction back.
        EXPECT_EQ(esql_text(&s.ca, ("SELECT count(*) FROM " + table).c_str()), c.want.empty() ? "0" : "1");
        if (!c.want.empty()) want.push_back({"I " + table + " [i1," + c.want + "]"});
    }
    db_string_disconnect(&s.ca, "");
    expect_transactions(want);
}

// A log that cannot be written fails the commit: the database keeps nothing of it.
TEST_F(ServerLog, ALostLogFailsTheCommit) {
    create("lost");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
    esql_exec(&s.ca, "INSERT INTO t VALUES (1)");
    esql_exec(&s.ca, "COMMIT");
    ASSERT_EQ(unlink(log_.c_str()), 0);
    ASSERT_EQ(s.run("INSERT INTO t VALUES (2)"), 0) << esql_message(&s.ca);
    EXPECT_EQ(s.run("COMMIT"), SQLE_DEVICE_ERROR);
    EXPECT_NE(esql_message(&s.ca).find("transaction log"), std::string::npos) << esql_message(&s.ca);
    EXPECT_EQ(esql_text(&s.ca, "SELECT group_concat(id) FROM t"), "1");
    db_string_disconnect(&s.ca, "");

    // A log that is no log (its header fails its check): the database is refused, to readers too.
    testkit::write_file(log_, std::vector<uint8_t>(4096, 'x'));
    for (const char* switches : {"", ";DBS=-r"}) {
        SCOPED_TRACE(switches);
        EXPECT_EQ(s.connect(connect_text() + switches), SQLE_DATABASE_CORRUPT);
        EXPECT_NE(esql_message(&s.ca).find("is damaged: its header (page 0) fails its check"),
                  std::string::npos)
            << esql_message(&s.ca);
    }
}

std::vector<std::string> g_server_messages;
void keep_server_message(_sqlca*, unsigned char, int32_t, unsigned short length, const char* text) {
    g_server_messages.emplace_back(text, length);
}

// A database whose log is missing when it starts (its log taken away after a clean stop, or a new
// log name given offline) gets a new log in sequence: it starts where the database's log stood and
// takes the work, with its mirror. A log whose directory is missing cannot be made: the database
// is read, and work to be logged cannot commit. A database that did not stop cleanly is refused.
TEST_F(ServerLog, AMissingLogIsStartedOnlyWhereNothingIsLost) {
    create("again");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
    esql_exec(&s.ca, "INSERT INTO t VALUES (1)");
    esql_exec(&s.ca, "COMMIT");
    db_string_disconnect(&s.ca, "");
    const uint64_t stood = database_position(file_);
    ASSERT_EQ(read_log(log_).end, stood);
    ASSERT_EQ(unlink(log_.c_str()), 0);
    ASSERT_EQ(unlink(mirror_.c_str()), 0);

    // The connection says so, to its first request: the caller's callback is there by then.
    g_server_messages.clear();
    db_register_a_callback(&s.ca, DB_CALLBACK_MESSAGE, reinterpret_cast<a_db_callback>(keep_server_message));
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "INSERT INTO t VALUES (2)");
    esql_exec(&s.ca, "COMMIT");
    db_string_disconnect(&s.ca, "");
    db_register_a_callback(&s.ca, DB_CALLBACK_MESSAGE, nullptr);
    EXPECT_EQ(g_server_messages, std::vector<std::string>{"The transaction log " + log_ +
                                                          " was missing: a new one was started at offset " +
                                                          std::to_string(stood) + "."});
    EXPECT_EQ(header64(log_, dbpage::LOG_START), stood);
    expect_transactions({{"I t [i2]"}});
    EXPECT_EQ(database_position(file_), read_log(log_).end);
    EXPECT_EQ(testkit::read_file(mirror_), testkit::read_file(log_));
    struct stat st;
    ASSERT_EQ(stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A database that did not stop cleanly (another process ended without a word after its
    // commit): its missing log is refused, named, and no new one made; put back, it is taken again.
    auto commit_and_vanish = [&](int id) {
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            Session w;
            _exit(w.connect(connect_text()) == 0 &&
                          w.run("INSERT INTO t VALUES (" + std::to_string(id) + ")") == 0 &&
                          w.run("COMMIT") == 0
                      ? 0
                      : 1);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    };
    ASSERT_TRUE(commit_and_vanish(3));
    const std::vector<uint8_t> kept = testkit::read_file(log_);
    ASSERT_EQ(unlink(log_.c_str()), 0);
    EXPECT_NE(s.connect(connect_text()), 0);
    EXPECT_NE(esql_message(&s.ca).find("the transaction log " + log_ + " is missing"), std::string::npos)
        << esql_message(&s.ca);
    EXPECT_NE(access(log_.c_str(), F_OK), 0);
    testkit::write_file(log_, kept);
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    EXPECT_EQ(esql_text(&s.ca, "SELECT group_concat(id) FROM t"), "1,2,3");
    db_string_disconnect(&s.ca, "");

    // Asked for offline: a log start past the database's position starts a new log there.
    ASSERT_TRUE(commit_and_vanish(4));
    ASSERT_EQ(unlink(log_.c_str()), 0);
    EXPECT_NE(s.connect(connect_text()), 0);
    testkit::ScopedResources res(testkit::numbered_messages({}));
    testkit::MessageCapture capture;
    const std::string start = std::to_string((database_position(file_) / 4096 + 256) * 4096);
    {
        a_change_log_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = p.msgrtn = capture.callback();
        p.dbname = file_.c_str();
        p.start_offset = start.c_str();
        p.flags = CHANGE_LOG_QUIET;
        ASSERT_EQ(ChangeLogName(&p), 0);
    }
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    EXPECT_EQ(esql_text(&s.ca, "SELECT group_concat(id) FROM t"), "1,2,3,4");
    db_string_disconnect(&s.ca, "");
    EXPECT_EQ(std::to_string(header64(log_, dbpage::LOG_START)), start);

    // Named offline into a directory that is not there.
    const std::string elsewhere = dir_.file("gone/again.log");
    a_change_log_parms p{};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = p.msgrtn = capture.callback();
    p.dbname = file_.c_str();
    p.logname = elsewhere.c_str();
    p.mirrorname = "";
    p.flags = CHANGE_LOG_LOG | CHANGE_LOG_MIRROR | CHANGE_LOG_QUIET;
    ASSERT_EQ(ChangeLogName(&p), 0);
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    EXPECT_EQ(esql_text(&s.ca, "SELECT db_property('LogName')"), elsewhere);
    EXPECT_EQ(esql_text(&s.ca, "SELECT group_concat(id) FROM t"), "1,2,3,4");
    ASSERT_EQ(s.run("INSERT INTO t VALUES (5)"), 0) << esql_message(&s.ca);
    EXPECT_EQ(s.run("COMMIT"), SQLE_DEVICE_ERROR);
    EXPECT_NE(esql_message(&s.ca).find("cannot create the transaction log"), std::string::npos)
        << esql_message(&s.ca);
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    for (struct dirent* e; d && (e = readdir(d.get()));) out.push_back(e->d_name);
    std::sort(out.begin(), out.end());
    return out;
}

// Backups that rename or truncate the log while work goes on: each log file starts where the one
// before ended, carries the definitions its operations need, and together they hold the work in
// order; the database's header names the current log's start and end.
TEST_F(ServerLog, RenamedLogsFormASequence) {
    create("seq");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, s LONG VARCHAR)");
    std::vector<std::vector<std::string>> want;
    int id = 0;
    auto work = [&](int n) {
        for (int k = 0; k < n; ++k) {
            ++id;
            const std::string v(static_cast<size_t>(id * 397 % 5000), static_cast<char>('a' + id % 26));
            esql_exec(&s.ca, "INSERT INTO t VALUES (" + std::to_string(id) + ", '" + v + "')");
            esql_exec(&s.ca, "COMMIT");
            want.push_back({"I t [i" + std::to_string(id) + ",s" + v + "]"});
        }
    };
    const std::vector<std::string> before = files_in(dir_.path());
    work(5);
    esql_exec(&s.ca, "BACKUP DATABASE DIRECTORY '" + dir_.file("b1") + "' TRANSACTION LOG RENAME");
    work(7);
    esql_exec(&s.ca, "BACKUP DATABASE DIRECTORY '" + dir_.file("b2") + "' TRANSACTION LOG RENAME");
    work(3);
    std::vector<std::string> renamed;
    for (const std::string& f : files_in(dir_.path()))
        if (std::find(before.begin(), before.end(), f) == before.end() && f.size() == 12 &&
            f.find("-def") == std::string::npos)
            renamed.push_back(f);
    ASSERT_EQ(renamed.size(), 2u) << testing::PrintToString(files_in(dir_.path()));
    // The backup of the second rename holds the first renamed log's successor as it was.
    EXPECT_EQ(testkit::read_file(dir_.file("b2/seq.log")), testkit::read_file(dir_.file(renamed[1])));

    std::vector<std::vector<std::string>> all;
    uint64_t end = 0;
    for (const std::string& f : {dir_.file(renamed[0]), dir_.file(renamed[1]), log_}) {
        SCOPED_TRACE(f);
        Trace t = read_log(f);
        EXPECT_EQ(t.code, LOG_EXIT_FILE_END);
        if (end) {
            EXPECT_EQ(header64(f, dbpage::LOG_START), end);
        }
        end = t.end;
        all.insert(all.end(), t.transactions.begin(), t.transactions.end());
    }
    EXPECT_EQ(all, want);
    // By the connection's next statement its last commit has ended, and the header records it.
    EXPECT_EQ(esql_text(&s.ca, "SELECT count(*) FROM t"), "15");
    EXPECT_EQ(header64(file_, dbpage::LOG_START), header64(log_, dbpage::LOG_START));
    EXPECT_EQ(database_position(file_), end);
    EXPECT_EQ(testkit::read_file(mirror_), testkit::read_file(log_));

    // A truncation: the renamed log is gone, the next one starts where it ended.
    esql_exec(&s.ca, "BACKUP DATABASE DIRECTORY '' TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE");
    EXPECT_EQ(header64(log_, dbpage::LOG_START), end);
    EXPECT_EQ(files_in(dir_.path()).size(), before.size() + 4);  // two renamed logs, two backups
    work(2);
    db_string_disconnect(&s.ca, "");
    Trace last = read_log(log_);
    EXPECT_EQ(last.transactions, std::vector<std::vector<std::string>>(want.end() - 2, want.end()));
}

// Renames and a truncation while another connection commits all along: the logs, ordered by where
// each starts, follow one another without a gap and hold every commit once, in order.
TEST_F(ServerLog, RenamesUnderWorkFormASequence) {
    create("busy");
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    esql_exec(&s.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, s VARCHAR(200))");
    const std::vector<std::string> before = files_in(dir_.path());
    // The worker commits until told to stop; each rename comes after some commits of its own.
    std::atomic<int> done{0};
    std::atomic<bool> stop{false}, failed{false};
    std::string worker_error;  // read once the worker has ended
    std::thread worker([&] {
        Session w;
        if (w.connect(connect_text()) != 0) {
            worker_error = esql_message(&w.ca);
            failed = true;
            return;
        }
        int refused = 0;
        for (int id = 1; !stop;) {
            // A commit the backup's locks turn away is tried again.
            if (w.run("INSERT INTO t VALUES (" + std::to_string(id) + ", '" +
                      std::string(size_t(id % 200), 'w') + "')") == 0 &&
                w.run("COMMIT") == 0) {
                done = id++;
            } else if (++refused > 5000) {
                worker_error = esql_message(&w.ca);
                failed = true;
                return;
            } else {
                w.run("ROLLBACK");
                usleep(1000);
            }
        }
    });
    auto some_commits = [&] {
        const int at = done;
        // The worker gives up after enough refusals: this wait ends either way.
        while (done < at + 20 && !failed) usleep(500);
    };
    for (int k = 0; k < 3; ++k) {
        some_commits();
        // A worker that takes the lock again at once can keep the backup waiting past its time: the
        // backup is then refused as locked, and tried again.
        const std::string backup =
            "BACKUP DATABASE DIRECTORY '" + dir_.file("b" + std::to_string(k)) + "' TRANSACTION LOG RENAME";
        int32_t code = s.run(backup);
        for (int tries = 0; code == SQLE_LOCKED && tries < 5; ++tries) code = s.run(backup);
        ASSERT_EQ(code, 0) << esql_message(&s.ca);
    }
    some_commits();
    stop = true;
    worker.join();
    ASSERT_EQ(worker_error, "");
    db_string_disconnect(&s.ca, "");

    std::vector<std::pair<uint64_t, std::string>> logs;
    for (const std::string& f : files_in(dir_.path()))
        if (std::find(before.begin(), before.end(), f) == before.end() && f.size() == 12 &&
            f.find("-def") == std::string::npos)
            logs.emplace_back(header64(dir_.file(f), dbpage::LOG_START), dir_.file(f));
    ASSERT_EQ(logs.size(), 3u) << testing::PrintToString(files_in(dir_.path()));
    logs.emplace_back(header64(log_, dbpage::LOG_START), log_);
    std::sort(logs.begin(), logs.end());
    std::vector<std::string> got;
    uint64_t end = logs[0].first;
    for (const auto& l : logs) {
        SCOPED_TRACE(l.second);
        EXPECT_EQ(l.first, end);
        Trace t = read_log(l.second);
        EXPECT_EQ(t.code, LOG_EXIT_FILE_END);
        EXPECT_TRUE(t.open.empty());
        for (const auto& tx : t.transactions) got.insert(got.end(), tx.begin(), tx.end());
        end = t.end;
    }
    std::vector<std::string> want;
    for (int id = 1; id <= done; ++id)
        want.push_back("I t [i" + std::to_string(id) + ",s" + std::string(size_t(id % 200), 'w') + "]");
    EXPECT_EQ(got, want);
}

// Two connections commit from threads of their own, some transactions larger than a block of the
// shared pool, while a third asks where the log ends: each one's work is in the log whole and in
// its order, and the end the reader sees only grows.
TEST_F(ServerLog, ThreadsWriteTheLogTogether) {
    ASSERT_NO_FATAL_FAILURE(
        create_with("threads", {"CREATE TABLE t1 (id INTEGER PRIMARY KEY, s LONG VARCHAR)",
                                "CREATE TABLE t2 (id INTEGER PRIMARY KEY, s LONG VARCHAR)"}));
    constexpr int kTransactions = 9;
    std::atomic<int> writing{2};
    std::string errors[3];
    auto writer = [&](int w) {
        Session s;
        if (s.connect(connect_text()) != 0) {
            errors[w] = esql_message(&s.ca);
            --writing;
            return;
        }
        const std::string table = "t" + std::to_string(w + 1);
        int id = 0;
        for (int k = 0, tries = 0; k < kTransactions && errors[w].empty();) {
            // Every third transaction needs more than one block.
            const int rows = k % 3 == 2 ? 300 : 3;
            const int first = id;
            int32_t code = 0;
            for (int r = 0; r < rows && code == 0; ++r) {
                const std::string v(k % 3 == 2 ? 4000 : 10, static_cast<char>('a' + w));
                code = s.run("INSERT INTO " + table + " VALUES (" + std::to_string(++id) + ", '" + v + "')");
            }
            if (code == 0) code = s.run("COMMIT");
            if (code == 0) {
                ++k;
            } else if (code == SQLE_LOCKED && ++tries < 50) {
                // The other writer kept the lock past the wait: the transaction is done again.
                s.run("ROLLBACK");
                id = first;
            } else {
                errors[w] = esql_message(&s.ca);
            }
        }
        --writing;
    };
    std::thread one(writer, 0), two(writer, 1);
    std::thread reader([&] {
        Session s;
        if (s.connect(connect_text()) != 0) {
            errors[2] = esql_message(&s.ca);
            return;
        }
        uint64_t last = 0;
        while (writing > 0 && errors[2].empty()) {
            const std::string end = esql_text(&s.ca, "SELECT db_property('CurrentRedoPos')");
            const uint64_t now = strtoull(end.c_str(), nullptr, 10);
            if (now < last) errors[2] = "the log's end went back from " + std::to_string(last) + " to " + end;
            last = now;
        }
    });
    one.join();
    two.join();
    reader.join();
    for (const std::string& e : errors) ASSERT_EQ(e, "");

    Trace t = read_log(log_);
    EXPECT_EQ(t.code, LOG_EXIT_FILE_END);
    ASSERT_EQ(t.transactions.size(), size_t(2 * kTransactions));
    std::map<std::string, int> next = {{"t1", 1}, {"t2", 1}};
    for (const auto& tx : t.transactions) {
        ASSERT_FALSE(tx.empty());
        const std::string table = tx[0].substr(2, 2);
        for (const std::string& op : tx) {
            const std::string want = "I " + table + " [i" + std::to_string(next[table]) + ",";
            ASSERT_EQ(op.compare(0, want.size(), want), 0) << op.substr(0, 40);
            ++next[table];
        }
    }
    EXPECT_EQ(next["t1"], next["t2"]);
}

// The live backup copies the log as another connection works: once the work stops, its copy is
// the log, byte for byte.
TEST_F(ServerLog, LiveBackupFollowsTheRealLog) {
    create("live");
    Session work, backup;
    ASSERT_EQ(work.connect(connect_text()), 0) << esql_message(&work.ca);
    ASSERT_EQ(backup.connect(connect_text()), 0) << esql_message(&backup.ca);
    esql_exec(&work.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, s LONG VARCHAR)");
    db_backup(&backup.ca, 51, 0, 0u, static_cast<sqlda*>(nullptr));
    ASSERT_EQ(backup.ca.sqlcode, 0) << esql_message(&backup.ca);
    const uint32_t ps = static_cast<uint32_t>(backup.ca.sqlerrd[2]);
    ASSERT_EQ(ps, 4096u);
    std::vector<uint8_t> buffer(ps + 12);
    const uint32_t capacity = ps;
    memcpy(buffer.data(), &capacity, 4);
    sqlda* d = alloc_sqlda(1);
    d->sqld = 1;
    d->sqlvar[0].sqltype = ESQL_TYPE_LONGBINARY;
    d->sqlvar[0].sqldata = buffer.data();
    std::vector<uint8_t> copy;
    uint32_t next = 0;
    // Reads what the log offers now: whole pages, then its last page as it stands.
    auto follow = [&] {
        for (int guard = 0; guard < 10000; ++guard) {
            db_backup(&backup.ca, 53, -2, next, d);
            uint32_t n = 0;
            memcpy(&n, buffer.data() + 4, 4);
            const int32_t code = backup.ca.sqlcode;
            ASSERT_TRUE(code == 0 || code == 110) << code << " " << esql_message(&backup.ca);
            if (n) {
                copy.resize(uint64_t(next + 1) * ps);
                memcpy(copy.data() + uint64_t(next) * ps, buffer.data() + 12, ps);
            }
            if (code == 110) return;
            ++next;
        }
        FAIL() << "the live backup did not catch up";
    };
    for (int round = 0; round < 12; ++round) {
        for (int k = 0; k < 3; ++k) {
            const int id = round * 3 + k;
            esql_exec(&work.ca, "INSERT INTO t VALUES (" + std::to_string(id) + ", '" +
                                    std::string(static_cast<size_t>(id * 211 % 3000), 'q') + "')");
        }
        esql_exec(&work.ca, "COMMIT");
        follow();
    }
    db_backup(&backup.ca, 54, 0, 0u, static_cast<sqlda*>(nullptr));
    free_sqlda(d);
    EXPECT_EQ(copy, testkit::read_file(log_));
    const std::string copied = dir_.file("copy.log");
    {
        std::ofstream out(copied, std::ios::binary);
        out.write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
    }
    Trace t = read_log(copied);
    EXPECT_EQ(t.code, LOG_EXIT_FILE_END);
    EXPECT_EQ(t.transactions.size(), 12u);
}

// A server killed while it commits: read before the database is opened again, the log holds no
// transaction the database does not hold (at most the last one it holds lacks its commit there); once
// the database is opened again, the log holds exactly the transactions the database holds.
TEST_F(ServerLog, KilledServerLeavesLogAndDatabaseAgreeing) {
    create("killed");
    {
        Session s;
        ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
        esql_exec(&s.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, s LONG VARCHAR)");
    }
    std::mt19937 rng(7);
    int next = 1;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const off_t size_before = static_cast<off_t>(testkit::read_file(log_).size());
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Session s;
            if (s.connect(connect_text()) != 0) _exit(2);
            for (int k = 0; k < 5000; ++k) {
                for (int r = 0; r < 20; ++r) {
                    const int id = next + k * 20 + r;
                    s.run("INSERT INTO t VALUES (" + std::to_string(id) + ", '" + std::string(700, 'k') +
                          "')");
                }
                if (s.run("COMMIT") != 0) _exit(3);
            }
            _exit(0);
        }
        // Killed some time after its work reached the log.
        struct stat st;
        for (int waited = 0;
             waited < 10000 && (stat(log_.c_str(), &st) != 0 || st.st_size < size_before + 8 * 4096);
             ++waited)
            usleep(1000);
        usleep(static_cast<useconds_t>(rng() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        next += 5000 * 20;

        // Offline, as the dead writer left it: transactions of 20 rows, none the database lacks.
        const Trace left = read_log(log_);
        uint64_t left_rows = 0;
        for (const auto& tx : left.transactions) left_rows += tx.size();
        std::string in_database;
        {
            Session s;
            ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
            in_database = esql_text(&s.ca, "SELECT count(*) || ':' || total(id) FROM t");
        }
        const uint64_t held_rows = std::stoull(in_database.substr(0, in_database.find(':')));
        EXPECT_LE(left_rows, held_rows);
        EXPECT_GE(left_rows + 20, held_rows);
        Trace t = read_log(log_);
        EXPECT_EQ(t.code, LOG_EXIT_FILE_END);
        EXPECT_TRUE(t.open.empty()) << t.open.size() << " operations without their commit";
        uint64_t count = 0;
        double sum = 0;
        for (const auto& tx : t.transactions)
            for (const std::string& op : tx) {
                ++count;
                sum += std::stod(op.substr(op.find("[i") + 2));
            }
        char want[64];
        snprintf(want, sizeof want, "%llu:%.1f", static_cast<unsigned long long>(count), sum);
        EXPECT_EQ(in_database, want);
    }
}

// Online access at the end of the live log: a reader asking again at once for the page it was
// just told is not written yet waits in the server until the log changes; a pause before asking
// again, a commit or a cancel each end the wait as they should, and none of them hangs. A page
// that follows one served as the log's last is first answered "not written yet": that one may
// have grown meanwhile, and the reader reads it again first.
TEST_F(ServerLog, OnlineReadAtTheEndWaitsForTheNextChange) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        int pause_ms;  // before asking again
        enum { Nothing, Commit, Cancel } event;
        int32_t code;                 // of the repeated read
        milliseconds least, at_most;  // its time
    } cases[] = {
        {"nothing_written", 0, Case::Nothing, 100, milliseconds(400), milliseconds(3000)},
        {"paused_first", 250, Case::Nothing, 100, milliseconds(0), milliseconds(150)},
        {"commit", 0, Case::Commit, 100, milliseconds(0), milliseconds(400)},
        {"cancel", 0, Case::Cancel, -299, milliseconds(0), milliseconds(400)},
    };
    create("follow");
    Session work, reader;
    ASSERT_EQ(work.connect(connect_text()), 0) << esql_message(&work.ca);
    ASSERT_EQ(reader.connect(connect_text()), 0) << esql_message(&reader.ca);
    esql_exec(&work.ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, s LONG VARCHAR)");
    esql_exec(&work.ca, "COMMIT");
    std::vector<uint8_t> buffer(4096 + 12);
    sqlda* d = alloc_sqlda(1);
    d->sqld = 1;
    d->sqlvar[0].sqltype = ESQL_TYPE_LONGBINARY;
    d->sqlvar[0].sqldata = buffer.data();
    auto read = [&](uint32_t page) {
        const uint32_t capacity = 4096;
        memcpy(buffer.data(), &capacity, 4);
        db_backup(&reader.ca, 101, -2, page, d);
        return reader.ca.sqlcode;
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A whole page's worth, so that the page asked for is written; only its commit comes
        // while the reader waits.
        if (c.event == Case::Commit)
            esql_exec(&work.ca, "INSERT INTO t VALUES (" + std::to_string(++id) + ", '" +
                                    std::string(5000, 'w') + "')");
        uint32_t end = 0;
        while (read(end) == 0) ++end;
        ASSERT_EQ(reader.ca.sqlcode, 100) << esql_message(&reader.ca);
        if (c.pause_ms) std::this_thread::sleep_for(milliseconds(c.pause_ms));
        Clock::time_point event_done;
        std::thread event([&] {
            std::this_thread::sleep_for(milliseconds(100));
            if (c.event == Case::Commit) {
                esql_exec(&work.ca, "COMMIT");
            } else if (c.event == Case::Cancel) {
                db_cancel_request(&reader.ca);
            }
            event_done = Clock::now();
        });
        const auto started = Clock::now();
        const int32_t code = read(end);
        const auto took = Clock::now() - started;
        event.join();
        EXPECT_EQ(code, c.code) << esql_message(&reader.ca);
        EXPECT_GE(took, c.least);
        // A commit that is slow itself (a loaded machine, its flushes) moves the bound: the wait
        // ends while the event runs, not at the server's time-out after it.
        const auto at_most =
            c.event == Case::Nothing
                ? Clock::duration(c.at_most)
                : std::max<Clock::duration>(c.at_most, event_done - started + milliseconds(300));
        EXPECT_LE(took, at_most);
        if (c.event == Case::Commit) {
            EXPECT_EQ(read(end - 1), 0);
            EXPECT_EQ(read(end), 0);
        }
    }
    free_sqlda(d);
}

// Runs work in a child process that ends with it (or dies in it), given a descriptor to report
// numbers on; the numbers reported, and how the child ended (-1: it could not be started).
int in_child(std::vector<int32_t>* reports, const std::function<void(int report_fd)>& work) {
    int report[2];
    if (pipe(report) != 0) return -1;
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(report[0]);
        work(report[1]);
        _exit(0);
    }
    close(report[1]);
    int32_t n = 0;
    while (read(report[0], &n, sizeof n) == sizeof n) reports->push_back(n);
    close(report[0]);
    int status = 0;
    return waitpid(child, &status, 0) == child ? status : -1;
}

// Two connections commit side by side, each row reported once its commit has returned, and the
// process dies at once after the last report (no disconnect, no checkpoint): every reported row is
// in the database, and its log and mirror read to their end with one whole transaction per row.
TEST_F(ServerLog, CommitsOfTwoConnectionsAtOnceSurviveACrashRightAfterThem) {
    ASSERT_NO_FATAL_FAILURE(create_with("pair", {"CREATE TABLE t (id INTEGER PRIMARY KEY, who INTEGER)"}));
    constexpr int kRows = 40;
    std::vector<int32_t> reported;
    const int status = in_child(&reported, [&](int report) {
        std::atomic<int> done{0};
        auto work = [&](int who) {
            Session s;
            if (s.connect(connect_text()) != 0) _exit(3);
            for (int i = 0; i < kRows; ++i) {
                const int32_t id = who * 1000 + i;
                if (s.run("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(who) + ")") ||
                    s.run("COMMIT"))
                    _exit(4);
                if (write(report, &id, sizeof id) != sizeof id) _exit(5);
            }
            // The crash: the second to end takes the process down with both connections open.
            if (++done == 2) _exit(0);
            for (;;) pause();
        };
        std::thread first(work, 1), second(work, 2);
        first.join();
        second.join();
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(reported.size(), size_t{2 * kRows});
    // The log as it was left, before the database is opened again (which would end it with a
    // checkpoint).
    for (const std::string& file : {log_, mirror_}) {
        Trace t = read_log(file);
        EXPECT_EQ(t.code, LOG_EXIT_FILE_END) << file;
        EXPECT_TRUE(t.open.empty()) << file;
        std::vector<int32_t> logged;
        for (const auto& tx : t.transactions) {
            ASSERT_EQ(tx.size(), 1u) << file;
            // "I t [i<id>,i<who>]"
            ASSERT_EQ(tx[0].compare(0, 6, "I t [i"), 0) << tx[0];
            logged.push_back(std::stoi(tx[0].substr(6)));
        }
        std::sort(logged.begin(), logged.end());
        std::vector<int32_t> want = reported;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(logged, want) << file;
    }
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    EXPECT_EQ(esql_text(&s.ca, "SELECT count(*) FROM t WHERE who = 1"), std::to_string(kRows));
    EXPECT_EQ(esql_text(&s.ca, "SELECT count(*) FROM t WHERE who = 2"), std::to_string(kRows));
}

// A process writes with two connections: the first commits a row, the second begins a
// transaction and inserts one (its journal begun, the file's reserved lock held). Then another
// process opens the database with its log while that transaction is open, and both go on
// committing; or the writer is killed inside it and the database opened again. Either way the
// database holds every committed row, and the log exactly those, each once: a transaction open in
// another process, or one whose writer died before it reached the log, cuts nothing off the log.
TEST_F(ServerLog, AnotherProcesssOpenTransactionLeavesTheLogWhole) {
    struct Case {
        const char* name;
        bool killed;  // else the writer goes on once the other process has connected
    } cases[] = {{"writer_goes_on", false}, {"writer_killed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(
            create_with(c.name, {"CREATE TABLE t (id INTEGER PRIMARY KEY, who INTEGER)"}));
        testkit::SteppedChild child;
        ASSERT_TRUE(child.start([&](int report, int go) {
            Session a, b;
            if (a.connect(connect_text()) != 0 || b.connect(connect_text()) != 0) return 2;
            if (a.run("INSERT INTO t VALUES (1, 1)") || a.run("COMMIT") ||
                b.run("INSERT INTO t VALUES (2, 1)"))
                return 3;
            char byte = 0;
            if (write(report, "r", 1) != 1 || read(go, &byte, 1) != 1) return 4;
            if (b.run("COMMIT")) return 5;
            for (int32_t id = 3; id <= 6; ++id) {
                Session& s = id % 2 ? a : b;
                if (s.run("INSERT INTO t VALUES (" + std::to_string(id) + ", 1)") || s.run("COMMIT"))
                    return 6;
            }
            return 0;
        }));
        char byte = 0;
        ASSERT_EQ(read(child.report, &byte, 1), 1);
        std::vector<int32_t> want = {1};
        if (c.killed) {
            kill(child.pid, SIGKILL);
        } else {
            want = {1, 2, 3, 4, 5, 6};
        }
        Session s;
        ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
        if (!c.killed) {
            ASSERT_EQ(write(child.go, "g", 1), 1);
        }
        for (int id = 101; id <= 103 && !c.killed; ++id) {
            // A row counts once its commit is done; a lock the engine gave up waiting for (the
            // other process held it throughout) is waited out by trying again.
            constexpr int32_t kDeadlock = -306;
            int32_t code = SQLE_LOCKED;
            for (int attempt = 0; attempt < 3 && (code == SQLE_LOCKED || code == kDeadlock); ++attempt) {
                code = s.run("INSERT INTO t VALUES (" + std::to_string(id) + ", 2)");
                if (code == 0) code = s.run("COMMIT");
                if (code != 0) s.run("ROLLBACK");
            }
            EXPECT_EQ(code, 0) << id << ": " << esql_message(&s.ca);
            if (code == 0) want.push_back(id);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        if (c.killed) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        int64_t sum = 0;
        for (int32_t id : want) sum += id;
        EXPECT_EQ(esql_text(&s.ca, "SELECT count(*) || ':' || sum(id) FROM t"),
                  std::to_string(want.size()) + ":" + std::to_string(sum));
        db_string_disconnect(&s.ca, "");
        for (const std::string& file : {log_, mirror_}) {
            Trace t = read_log(file);
            EXPECT_EQ(t.code, LOG_EXIT_FILE_END) << file;
            EXPECT_TRUE(t.open.empty()) << file;
            std::vector<int32_t> logged;
            for (const auto& tx : t.transactions)
                for (const std::string& op : tx) {
                    ASSERT_EQ(op.compare(0, 6, "I t [i"), 0) << op;
                    logged.push_back(std::stoi(op.substr(6)));
                }
            std::sort(logged.begin(), logged.end());
            EXPECT_EQ(logged, want) << file;
        }
    }
}

// A writer of another process holds the exclusive lock, as it does while it appends its commit to
// the log: a process whose last connection closes meanwhile writes its checkpoint once the lock is
// gone, after that commit, never at the same place in the log.
TEST_F(ServerLog, ALastCloseWaitsForAWriterOfAnotherProcess) {
    ASSERT_NO_FATAL_FAILURE(create_with("close", {"CREATE TABLE t (id INTEGER PRIMARY KEY)"}));
    testkit::SteppedChild child;
    ASSERT_TRUE(child.start([&](int report, int go) {
        {
            Session a;
            if (a.connect(connect_text()) != 0 || a.run("INSERT INTO t VALUES (1)") || a.run("COMMIT"))
                return 2;
            char byte = 0;
            if (write(report, "r", 1) != 1 || read(go, &byte, 1) != 1) return 3;
        }
        return write(report, "c", 1) == 1 ? 0 : 4;
    }));
    char byte = 0;
    ASSERT_EQ(read(child.report, &byte, 1), 1);
    // The engine's exclusive lock: the pending and reserved bytes and the readers' range.
    const int fd = open(file_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;
    lock.l_len = 512;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0) << strerror(errno);
    const std::vector<uint8_t> held = testkit::read_file(log_);
    const int checkpoints = read_log(log_).checkpoints;
    ASSERT_EQ(write(child.go, "g", 1), 1);
    // The close must wait for the lock: a close that does not is done well within this time.
    struct pollfd closed = {child.report, POLLIN, 0};
    const int early = poll(&closed, 1, 500);
    EXPECT_TRUE(testkit::read_file(log_) == held)
        << "the log was written under another process's exclusive lock";
    lock.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &lock);
    close(fd);
    ASSERT_EQ(read(child.report, &byte, 1), 1);
    EXPECT_EQ(early, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const std::string& file : {log_, mirror_}) {
        Trace t = read_log(file);
        EXPECT_EQ(t.code, LOG_EXIT_FILE_END) << file;
        EXPECT_EQ(t.transactions, (std::vector<std::vector<std::string>>{{"I t [i1]"}})) << file;
        EXPECT_EQ(t.checkpoints, checkpoints + 1) << file;
    }
}

// Two processes whose last connections close at the same moment each end the log's stretch with a
// checkpoint: one after the other, each at the log's end as the other left it. The log reads whole to
// its end (every commit and checkpoint in it), and the database validates with it. Rounds, as the
// closes only meet by chance.
TEST_F(ServerLog, LastClosesOfTwoProcessesAtOnceLeaveTheLogWhole) {
    ASSERT_NO_FATAL_FAILURE(create_with("closes", {"CREATE TABLE t (id INTEGER PRIMARY KEY)"}));
    std::vector<int32_t> want;
    for (int32_t round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int checkpoints = read_log(log_).checkpoints;
        testkit::SteppedChild children[2];
        for (int32_t k = 0; k < 2; ++k) {
            const int32_t id = round * 2 + k + 1;
            ASSERT_TRUE(children[k].start([&](int report, int go) {
                {
                    Session a;
                    if (a.connect(connect_text()) != 0 ||
                        a.run("INSERT INTO t VALUES (" + std::to_string(id) + ")") || a.run("COMMIT"))
                        return 2;
                    char byte = 0;
                    if (write(report, "r", 1) != 1 || read(go, &byte, 1) != 1) return 3;
                }
                return 0;
            }));
            want.push_back(id);
        }
        char byte = 0;
        for (auto& c : children) ASSERT_EQ(read(c.report, &byte, 1), 1);
        for (auto& c : children) ASSERT_EQ(write(c.go, "g", 1), 1);
        for (auto& c : children) {
            int status = 0;
            ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        Trace t = read_log(log_);
        ASSERT_EQ(t.code, LOG_EXIT_FILE_END);
        EXPECT_EQ(t.checkpoints, checkpoints + 2);
        std::vector<int32_t> logged;
        for (const auto& tx : t.transactions)
            for (const std::string& op : tx) logged.push_back(std::stoi(op.substr(6)));
        std::sort(logged.begin(), logged.end());
        ASSERT_EQ(logged, want);
    }
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    EXPECT_EQ(s.run("VALIDATE DATABASE"), 0) << esql_message(&s.ca);
    db_string_disconnect(&s.ca, "");
    const std::string sql = translate_to_script(log_, dir_.file("closes.sql"), 0);
    for (const int32_t id : want)
        EXPECT_NE(sql.find("VALUES (" + std::to_string(id) + ")"), std::string::npos) << id << " in\n" << sql;
}

// ---- Page 0 written in place ---------------------------------------------------------------------

// The writes of page 0 (a definition page, a log header, their side copies, a new log file) in
// one directory, counted; the one numbered cut_at is cut off after keep bytes, and then the process
// dies at once (crash) or the write fails with EIO (the process goes on). Installed both where the
// server writes these itself and below the engine's own file handle.
struct HeaderCut {
    std::string dir;
    int seen = 0;
    int cut_at = 0;
    size_t keep = 0;
    bool crash = false;
};
HeaderCut g_cut;
sqlite3_syscall_ptr g_real_pwrite = nullptr, g_real_pwrite64 = nullptr, g_real_write = nullptr;

bool header_write(int fd, off_t at) {
    if (at != 0) return false;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = 0;
    const std::string p(path);
    return p.compare(0, g_cut.dir.size(), g_cut.dir) == 0 && p.find("-journal") == std::string::npos;
}

// The write as asked, or cut off when it is the one to cut.
ssize_t cut_write(int fd, const void* data, size_t n, off_t at,
                  ssize_t (*real)(int, const void*, size_t, off_t)) {
    if (!header_write(fd, at) || ++g_cut.seen != g_cut.cut_at) return real(fd, data, n, at);
    const size_t keep = std::min(g_cut.keep, n);
    if (keep) real(fd, data, keep, at);
    if (g_cut.crash) _exit(0);
    errno = EIO;
    return -1;
}
ssize_t plain_pwrite(int fd, const void* data, size_t n, off_t at) {
    return pwrite(fd, data, n, at);
}
long server_write(int fd, const void* data, size_t n, int64_t at) {
    return cut_write(fd, data, n, static_cast<off_t>(at), plain_pwrite);
}
ssize_t engine_pwrite(int fd, const void* data, size_t n, off_t at) {
    return cut_write(fd, data, n, at,
                     reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_real_pwrite));
}
ssize_t engine_pwrite64(int fd, const void* data, size_t n, off_t at) {
    return cut_write(fd, data, n, at,
                     reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_real_pwrite64));
}
ssize_t engine_write(int fd, const void* data, size_t n) {
    auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(g_real_write);
    if (!header_write(fd, lseek(fd, 0, SEEK_CUR)) || ++g_cut.seen != g_cut.cut_at) return real(fd, data, n);
    const size_t keep = std::min(g_cut.keep, n);
    if (keep) real(fd, data, keep);
    if (g_cut.crash) _exit(0);
    errno = EIO;
    return -1;
}

void cut_header_writes(bool on) {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    // The engine's system calls as they are by default (names it does not use give null).
    static const bool captured = [unix_vfs] {
        for (const char* name : {"pwrite", "pwrite64", "write"})
            unix_vfs->xSetSystemCall(unix_vfs, name, nullptr);
        g_real_pwrite = unix_vfs->xGetSystemCall(unix_vfs, "pwrite");
        g_real_pwrite64 = unix_vfs->xGetSystemCall(unix_vfs, "pwrite64");
        g_real_write = unix_vfs->xGetSystemCall(unix_vfs, "write");
        return true;
    }();
    static_cast<void>(captured);
    const struct {
        const char* name;
        sqlite3_syscall_ptr real, cut;
    } calls[] = {{"pwrite", g_real_pwrite, reinterpret_cast<sqlite3_syscall_ptr>(engine_pwrite)},
                 {"pwrite64", g_real_pwrite64, reinterpret_cast<sqlite3_syscall_ptr>(engine_pwrite64)},
                 {"write", g_real_write, reinterpret_cast<sqlite3_syscall_ptr>(engine_write)}};
    for (const auto& c : calls)
        if (c.real) unix_vfs->xSetSystemCall(unix_vfs, c.name, on ? c.cut : nullptr);
    esqlrt_control_file_writes(on ? server_write : nullptr);
}

// One run of work on the database: rows committed one by one (each reported on report_fd once its
// commit is done), a log rename among them, the connection's end (a checkpoint). The page 0 writes
// it made, counted.
int header_work(const std::string& connect, const std::string& backup_dir, int report_fd, int* committed) {
    Session s;
    if (s.connect(connect) != 0) return g_cut.seen;
    for (int i = 1; i <= 4; ++i) {
        if (i == 3) s.run("BACKUP DATABASE DIRECTORY '" + backup_dir + "' TRANSACTION LOG RENAME");
        if (s.run("INSERT INTO t VALUES (" + std::to_string(i) + ")") != 0 || s.run("COMMIT") != 0) {
            s.run("ROLLBACK");
            continue;
        }
        *committed = i;
        if (report_fd >= 0) {
            const int32_t n = i;
            if (write(report_fd, &n, sizeof n) != sizeof n) _exit(4);
        }
    }
    return g_cut.seen;
}

// What a flush of a side copy puts on the disk, kept beside it ("<copy>.flushed"): after a power cut
// a side copy holds what was flushed of it, nothing written since.
int keeping_flush(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    const int rc = fdatasync(fd);
    if (rc == 0 && n > 4 && std::string(path, size_t(n)).compare(size_t(n) - 4, 4, "-def") == 0) {
        const std::string copy(path, size_t(n));
        testkit::write_file(copy + ".flushed", testkit::read_file(copy));
    }
    return rc;
}

// The side copies as a power cut leaves them: each as it was last flushed, none that never was.
void cut_power_to_side_copies(const std::string& dir) {
    std::vector<std::string> copies;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string f = e->d_name;
            if (f.size() > 4 && f.compare(f.size() - 4, 4, "-def") == 0) copies.push_back(dir + "/" + f);
        }
        closedir(d);
    }
    for (const std::string& copy : copies)
        if (rename((copy + ".flushed").c_str(), copy.c_str()) != 0) unlink(copy.c_str());
}

// A crash in the middle of any write of a definition page or log header (or their side copies), at
// any of several bytes; a power cut there, after which the side copies hold only what was flushed of
// them (the page in place keeps what was written before, and the cut write's first bytes); or an I/O
// error in it: the database opens again with every transaction whose commit was reported done, its
// log is read to its end by the log reader, and work goes on (a commit is logged).
TEST_F(ServerLog, PageZeroWritesSurviveACrashAPowerCutOrAnErrorAtAnyByte) {
    ASSERT_NO_FATAL_FAILURE(create_with("cut", {"CREATE TABLE t (id INTEGER PRIMARY KEY)"}));
    const std::string pristine = dir_.file("pristine");
    ASSERT_EQ(mkdir(pristine.c_str(), 0700), 0);
    const std::vector<std::string> files = {file_, log_, mirror_};
    for (const std::string& f : files)
        testkit::write_file(pristine + "/" + f.substr(f.rfind('/') + 1), testkit::read_file(f));
    // How many such writes one run makes.
    g_cut = HeaderCut();
    g_cut.dir = dir_.path();
    int writes = 0;
    {
        cut_header_writes(true);
        int committed = 0;
        writes = header_work(connect_text(), dir_.file("count"), -1, &committed);
        cut_header_writes(false);
        ASSERT_EQ(committed, 4);
    }
    ASSERT_GE(writes, 4);
    enum Kind { crash, power_cut, io_error };
    int run = 0;
    for (int cut_at = 1; cut_at <= writes; ++cut_at) {
        for (const size_t keep : {size_t{0}, size_t{37}, size_t{2048}}) {
            for (const Kind kind : {crash, power_cut, io_error}) {
                if (kind == io_error && keep)
                    continue;  // a failed write: whether some bytes went makes no odds
                SCOPED_TRACE("write " + std::to_string(cut_at) + " of " + std::to_string(writes) + ", " +
                             std::to_string(keep) + " bytes, " +
                             (kind == crash       ? "crash"
                              : kind == power_cut ? "power cut"
                                                  : "I/O error"));
                for (const std::string& f : files) {
                    testkit::write_file(f, testkit::read_file(pristine + "/" + f.substr(f.rfind('/') + 1)));
                    unlink((f + "-def").c_str());
                    unlink((f + "-def.flushed").c_str());
                }
                g_cut = HeaderCut();
                g_cut.dir = dir_.path();
                g_cut.cut_at = cut_at;
                g_cut.keep = keep;
                g_cut.crash = kind != io_error;
                const std::string backup_dir = dir_.file("b" + std::to_string(++run));
                int committed = 0;
                if (kind != io_error) {
                    std::vector<int32_t> reported;
                    const int status = in_child(&reported, [&](int report) {
                        cut_header_writes(true);
                        if (kind == power_cut) esqlrt_control_file_flushes(keeping_flush);
                        int done = 0;
                        header_work(connect_text(), backup_dir, report, &done);
                    });
                    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                    if (!reported.empty()) committed = reported.back();
                    if (kind == power_cut) cut_power_to_side_copies(dir_.path());
                } else {
                    cut_header_writes(true);
                    header_work(connect_text(), backup_dir, -1, &committed);
                    cut_header_writes(false);
                }
                Session s;
                ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
                const std::string ids = esql_text(&s.ca, "SELECT coalesce(max(id), 0) FROM t");
                EXPECT_GE(std::stoi(ids), committed);
                EXPECT_EQ(s.run("INSERT INTO t VALUES (10)"), 0) << esql_message(&s.ca);
                EXPECT_EQ(s.run("COMMIT"), 0) << esql_message(&s.ca);
                Trace t = read_log(log_);
                EXPECT_EQ(t.code, LOG_EXIT_FILE_END);
                ASSERT_FALSE(t.transactions.empty());
                EXPECT_EQ(t.transactions.back().size(), 1u);
            }
        }
    }
}

// ---- A write of the log that fails -------------------------------------------------------------

// The server's writes and flushes of the test's log and mirror pages (page 0 aside), counted while
// armed; the write numbered fail_write reaches the file in part (the whole pages of its first half,
// as a disk that fills up takes them) and then fails with ENOSPC, the flush numbered fail_flush fails
// with EIO, and with every_later each one after it fails too, writing nothing (the server's putting
// back of the log among them).
struct LogFault {
    std::vector<std::string> files;  // real paths
    int writes = 0, flushes = 0;
    int fail_write = 0, fail_flush = 0;
    bool every_later = false;
};
LogFault g_log_fault;

bool faulty_file(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 && std::find(g_log_fault.files.begin(), g_log_fault.files.end(),
                              std::string(path, size_t(n))) != g_log_fault.files.end();
}
bool fails(int k, int first) {
    return first && (k == first || (g_log_fault.every_later && k > first));
}
long faulty_log_write(int fd, const void* data, size_t n, int64_t at) {
    if (at == 0 || !faulty_file(fd)) return pwrite(fd, data, n, at);
    // The rest of a write cut short is the same write, and fails.
    static int64_t rest_at = -1;
    if (at != rest_at && !fails(++g_log_fault.writes, g_log_fault.fail_write)) return pwrite(fd, data, n, at);
    const size_t part =
        at == rest_at || g_log_fault.writes != g_log_fault.fail_write ? 0 : n / 2 / 4096 * 4096;
    rest_at = part ? at + int64_t(part) : -1;
    if (part) return pwrite(fd, data, part, at);
    errno = ENOSPC;
    return -1;
}
int faulty_log_flush(int fd) {
    if (!faulty_file(fd) || !fails(++g_log_fault.flushes, g_log_fault.fail_flush)) return fdatasync(fd);
    errno = EIO;
    return -1;
}
// Arms the fault on the files (counting from 0), or takes it away (files empty).
void log_fault(const std::vector<std::string>& files, int fail_write = 0, int fail_flush = 0,
               bool every_later = false) {
    g_log_fault = LogFault();
    for (const std::string& f : files) {
        char real[PATH_MAX];
        g_log_fault.files.push_back(realpath(f.c_str(), real) ? real : f);
    }
    g_log_fault.fail_write = fail_write;
    g_log_fault.fail_flush = fail_flush;
    g_log_fault.every_later = every_later;
    esqlrt_control_file_writes(files.empty() ? nullptr : faulty_log_write);
    esqlrt_control_file_flushes(files.empty() ? nullptr : faulty_log_flush);
}

// The ids of the rows of t each transaction of the log inserts or updates, "i,i,...;i,...", and how
// its reading ended (a whole log: none open).
std::string logged_ids(const std::string& log) {
    Trace t = read_log(log);
    std::string out = t.code == LOG_EXIT_FILE_END && t.open.empty() ? "" : "(not read whole) ";
    for (const auto& tx : t.transactions) {
        std::string ids;
        for (const std::string& op : tx)
            ids += (ids.empty() ? "" : ",") +
                   op.substr(op.find("[i") + 2, op.find_first_of(",]", op.find("[i")) - op.find("[i") - 2);
        out += ids + ";";
    }
    return out;
}

// A failing write or flush at any point of a transaction's write (the log's pages going out in two
// chunks, each to the log and to its mirror, then, once the database has committed, its commit entry
// to both). Before the database's commit: the commit fails saying why, the log and the mirror are left
// byte for byte as they were, and the connection goes on committing; where the putting back fails too
// (the write and every one after it fail), the database's check says the log's last transaction was
// cut off in its write, until the next commit takes it away and follows the whole transactions before
// it. After it: the commit stands, a warning says the log lacks its commit entry, which the next
// commit adds before its own; the check meanwhile finds no damage. The log is read to its end each
// time, holding what the database holds.
TEST_F(ServerLog, AFailedWriteLeavesTheLogAtItsLastWholeTransaction) {
    ASSERT_NO_FATAL_FAILURE(
        create_with("failing", {"CREATE TABLE t (id INTEGER PRIMARY KEY, pad LONG VARCHAR)"}));
    Session s, check;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    ASSERT_EQ(check.connect(connect_text()), 0) << esql_message(&check.ca);
    int next = 0, committed = 0;
    std::string want;
    // 90 rows of 4000 bytes: more pages than go out at once.
    auto rows = [&](int count, int width) {
        const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                std::to_string(count) + ") INSERT INTO t SELECT " + std::to_string(next) +
                                " + i, printf('%." + std::to_string(width) + "c', 'p') FROM n";
        std::string ids;
        for (int i = 1; i <= count; ++i) ids += (ids.empty() ? "" : ",") + std::to_string(next + i);
        next += count;
        return std::make_pair(sql, ids);
    };
    auto commit = [&](int count, int width) {
        const auto r = rows(count, width);
        ASSERT_EQ(s.run(r.first), 0) << esql_message(&s.ca);
        ASSERT_EQ(s.run("COMMIT"), 0) << esql_message(&s.ca);
        want += r.second + ";";
        committed += count;
    };
    ASSERT_NO_FATAL_FAILURE(commit(3, 10));
    log_fault({log_, mirror_});
    ASSERT_NO_FATAL_FAILURE(commit(90, 4000));
    const int writes = g_log_fault.writes, flushes = g_log_fault.flushes;
    log_fault({});
    // The entries go out in two chunks and the commit entry in one, each to the log and its mirror.
    ASSERT_GE(writes, 6);
    ASSERT_EQ(flushes, 4);
    const int entry_writes = writes - 2, entry_flushes = 2;

    struct Case {
        std::string what;
        int write, flush;
        bool every_later;
    };
    std::vector<Case> cases;
    for (int k = 1; k <= writes; ++k) {
        cases.push_back({"write " + std::to_string(k) + " fails", k, 0, false});
        cases.push_back({"write " + std::to_string(k) + " and every one after it fail", k, 0, true});
    }
    for (int k = 1; k <= flushes; ++k)
        cases.push_back({"flush " + std::to_string(k) + " fails", 0, k, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool committed_first = c.write > entry_writes || c.flush > entry_flushes;
        const std::vector<uint8_t> log = testkit::read_file(log_), mirror = testkit::read_file(mirror_);
        g_server_messages.clear();
        db_register_a_callback(&s.ca, DB_CALLBACK_MESSAGE,
                               reinterpret_cast<a_db_callback>(keep_server_message));
        log_fault({log_, mirror_}, c.write, c.flush, c.every_later);
        const auto r = rows(90, 4000);
        ASSERT_EQ(s.run(r.first), 0) << esql_message(&s.ca);
        const std::string why = c.write ? "the disk is full" : strerror(EIO);
        const std::string said = "cannot write the transaction log " + log_ + ": " + why;
        if (committed_first) {
            EXPECT_EQ(s.run("COMMIT"), 0) << esql_message(&s.ca);
            want += r.second + ";";
            committed += 90;
        } else {
            EXPECT_EQ(s.run("COMMIT"), SQLE_DEVICE_ERROR);
            EXPECT_NE(esql_message(&s.ca).find(said), std::string::npos) << esql_message(&s.ca);
        }
        log_fault({});
        const bool whole = testkit::read_file(log_) == log && testkit::read_file(mirror_) == mirror;
        // Putting back fails only where every later write does; the entries of a transaction the
        // database holds stay.
        if (!committed_first) {
            EXPECT_EQ(whole, !c.every_later);
        }
        if (!whole && !committed_first) {
            EXPECT_EQ(check.run("VALIDATE DATABASE"), SQLE_DATABASE_CORRUPT);
            EXPECT_NE(esql_message(&check.ca).find("was cut off in its write"), std::string::npos)
                << esql_message(&check.ca);
        }
        if (committed_first) {
            EXPECT_EQ(check.run("VALIDATE DATABASE"), 0) << esql_message(&check.ca);
            // Said to the connection's next request.
            EXPECT_EQ(esql_text(&s.ca, "SELECT 1"), "1");
            ASSERT_EQ(g_server_messages.size(), 1u);
            EXPECT_NE(g_server_messages[0].find("The transaction committed, but " + said), std::string::npos)
                << g_server_messages[0];
        }
        db_register_a_callback(&s.ca, DB_CALLBACK_MESSAGE, nullptr);
        ASSERT_NO_FATAL_FAILURE(commit(2, 10));
        EXPECT_EQ(logged_ids(log_), want);
        EXPECT_TRUE(testkit::read_file(mirror_) == testkit::read_file(log_));
        EXPECT_EQ(check.run("VALIDATE DATABASE"), 0) << esql_message(&check.ca);
    }
    EXPECT_EQ(esql_text(&check.ca, "SELECT count(*) FROM t"), std::to_string(committed));
}

// A write of the log that fails in another process: its write and the putting back fail and the
// process goes on; or it passes the process's file-size limit, where the write is refused (the
// process goes on) or the process is killed. The next commit here follows whole transactions (what
// was left of that write taken away first), the log reads to its end holding what the database
// holds, and the database's check passes.
TEST_F(ServerLog, AWriteThatFailedInAnotherProcessLeavesWholeTransactions) {
    enum How { Seam, Refused, Killed };
    const struct Case {
        const char* name;
        How how;
    } cases[] = {{"seam", Seam}, {"refused", Refused}, {"killed", Killed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(create_with(std::string("other-") + c.name,
                                            {"CREATE TABLE t (id INTEGER PRIMARY KEY, pad LONG VARCHAR)"}));
        Session s;
        ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
        ASSERT_EQ(s.run("INSERT INTO t VALUES (1, 'first')"), 0) << esql_message(&s.ca);
        ASSERT_EQ(s.run("COMMIT"), 0) << esql_message(&s.ca);
        // Changes made in place: the log grows past the database and its journal, so that a limit
        // just past the log's end holds back only its write.
        int updates = 0;
        while (testkit::read_file(log_).size() < testkit::read_file(file_).size() + (64 << 10)) {
            ASSERT_EQ(s.run("UPDATE t SET pad = printf('%.30000c', '" + std::to_string(updates++ % 10) +
                            "') WHERE id = 1"),
                      0)
                << esql_message(&s.ca);
            ASSERT_EQ(s.run("COMMIT"), 0) << esql_message(&s.ca);
        }
        const std::string held = esql_text(&s.ca, "SELECT pad FROM t WHERE id = 1");
        const rlim_t limit = testkit::read_file(log_).size() + 2 * 4096;
        std::vector<int32_t> codes;
        const int status = in_child(&codes, [&](int report) {
            Session w;
            if (w.connect(connect_text()) != 0) _exit(2);
            if (c.how == Seam) {
                log_fault({log_, mirror_}, 1, 0, true);
            } else {
                signal(SIGXFSZ, c.how == Refused ? SIG_IGN : SIG_DFL);
                const struct rlimit l = {limit, limit};
                if (setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(3);
            }
            for (const char* sql : {"UPDATE t SET pad = printf('%.60000c', 'x') WHERE id = 1",
                                    "UPDATE t SET pad = 'small' WHERE id = 1"}) {
                int32_t code = w.run(sql);
                if (code == 0) code = w.run("COMMIT");
                if (code) w.run("ROLLBACK");
                if (write(report, &code, sizeof code) != sizeof code) _exit(4);
                if (c.how == Seam) break;
            }
        });
        log_fault({});
        if (c.how == Killed) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
            EXPECT_TRUE(codes.empty());
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            const std::vector<int32_t> want = c.how == Seam ? std::vector<int32_t>{SQLE_DEVICE_ERROR}
                                                            : std::vector<int32_t>{SQLE_DEVICE_ERROR, 0};
            EXPECT_EQ(codes, want);
        }
        ASSERT_EQ(s.run("INSERT INTO t VALUES (2, 'after')"), 0) << esql_message(&s.ca);
        ASSERT_EQ(s.run("COMMIT"), 0) << esql_message(&s.ca);
        EXPECT_EQ(esql_text(&s.ca, "SELECT pad FROM t WHERE id = 1"), c.how == Refused ? "small" : held);
        Trace t = read_log(log_);
        EXPECT_EQ(t.code, LOG_EXIT_FILE_END);
        EXPECT_TRUE(t.open.empty()) << testing::PrintToString(t.open);
        ASSERT_EQ(t.transactions.size(), size_t(updates + 2 + (c.how == Refused)));
        EXPECT_EQ(t.transactions.back(), (std::vector<std::string>{"I t [i2,safter]"}));
        if (c.how == Refused) {
            ASSERT_EQ(t.transactions[t.transactions.size() - 2].size(), 1u);
            EXPECT_NE(t.transactions[t.transactions.size() - 2][0].find("ssmall"), std::string::npos);
        }
        EXPECT_EQ(s.run("VALIDATE DATABASE"), 0) << esql_message(&s.ca);
        EXPECT_TRUE(testkit::read_file(mirror_) == testkit::read_file(log_));
    }
}

// The ids of t whose inserts the log's translation commits (its statements up to a COMMIT WORK), as
// the real translator writes them; *rc: how it ended. A transaction without its commit is not committed.
std::set<int64_t> translated_commits(const std::string& log, const std::string& script, int* rc,
                                     const std::string& connect = "") {
    unlink(script.c_str());
    *rc = translate_log_to(log, script, 0, connect);
    std::set<int64_t> committed, open;
    std::ifstream in_script(script);
    for (std::string line; std::getline(in_script, line);) {
        if (line.rfind("VALUES (", 0) == 0 && line.size() > 8 && line[8] >= '0' && line[8] <= '9')
            open.insert(std::stoll(line.substr(8)));
        if (line == "COMMIT WORK") committed.insert(open.begin(), open.end());
        if (line == "COMMIT WORK" || line == "ROLLBACK WORK") open.clear();
    }
    return committed;
}

std::set<int64_t> ids_in(const std::string& list) {
    std::set<int64_t> ids;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) ids.insert(std::stoll(list.substr(at, end - at)));
        at = end + 1;
    }
    return ids;
}

// A writer dies at the n-th write or flush of the log (the mirror's not counted), with half of that
// write's pages on the disk first when half is set.
struct LogKill {
    std::string file;
    int write = 0, flush = 0;
    bool half = false;
    int writes = 0, flushes = 0;
};
LogKill g_log_kill;

bool is_log_kill_file(int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 && std::string(path, size_t(n)) == g_log_kill.file;
}
long killing_log_write(int fd, const void* data, size_t n, int64_t at) {
    if (at == 0 || !is_log_kill_file(fd) || ++g_log_kill.writes != g_log_kill.write)
        return pwrite(fd, data, n, at);
    // A write a kill cuts short ends at a page of the system's.
    const size_t part = g_log_kill.half ? n / 2 / 4096 * 4096 : 0;
    if (part && pwrite(fd, data, part, at) != ssize_t(part)) _exit(9);
    raise(SIGKILL);
    return -1;
}
int killing_log_flush(int fd) {
    if (is_log_kill_file(fd) && ++g_log_kill.flushes == g_log_kill.flush) raise(SIGKILL);
    return fdatasync(fd);
}

// A writer killed at each step of its commit: inside the write of its entries, once they are written,
// as its commit entry is written (the database has committed by then), and once that is written. Read
// offline before anyone opens the database again, the log (through the log's reader and the real
// translator) never holds the transaction as committed unless its commit entry is there. Once the
// database is opened, the log holds exactly what the database holds: the entries of an undone commit
// cut off, the commit entry of a held one added; the check passes and the next commit follows. The
// same for an encrypted database, whose pages carry the commit mark encrypted.
TEST_F(ServerLog, AWriterKilledInItsCommitLeavesTheLogHoldingWhatTheDatabaseHolds) {
    const struct Case {
        const char* name;
        int write, flush;
        bool half;
        bool held;           // the database holds the transaction
        bool logged_before;  // the log holds it as committed before the database is opened again
    } cases[] = {
        {"half of its entries written", 1, 0, true, false, false},
        {"its entries written, not flushed", 0, 1, false, false, false},
        {"its commit entry about to be written", 2, 0, false, true, false},
        {"its commit entry written, not flushed", 0, 2, false, true, true},
    };
    for (const char* key : {"", "a key"}) {
        SCOPED_TRACE(*key ? "encrypted" : "plain");
        create(*key ? "killed-steps-encrypted" : "killed-steps",
               *key ? std::string("ENCRYPTED ON KEY '") + key + "'" : "");
        const std::string connect = connect_text() + (*key ? std::string(";DBKEY=") + key : "");
        const std::string translating = *key ? std::string("DBKEY=") + key : "";
        {
            Session s;
            ASSERT_EQ(s.connect(connect), 0) << esql_message(&s.ca);
            ASSERT_EQ(s.run("CREATE TABLE t (id INTEGER PRIMARY KEY, pad LONG VARCHAR)"), 0)
                << esql_message(&s.ca);
        }
        std::set<int64_t> held;
        int64_t next = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // 20 rows of 3000 bytes: pages enough for a write cut short to leave some of them.
            std::string sql = "INSERT INTO t VALUES ";
            std::set<int64_t> added;
            for (int i = 0; i < 20; ++i) {
                added.insert(++next);
                sql += (i ? ", (" : "(") + std::to_string(next) + ", printf('%.3000c', 'k'))";
            }
            std::vector<int32_t> codes;
            const int status = in_child(&codes, [&](int) {
                Session w;
                if (w.connect(connect) != 0 || w.run(sql) != 0) _exit(2);
                char real[PATH_MAX];
                g_log_kill = LogKill();
                g_log_kill.file = realpath(log_.c_str(), real) ? real : log_;
                g_log_kill.write = c.write;
                g_log_kill.flush = c.flush;
                g_log_kill.half = c.half;
                esqlrt_control_file_writes(killing_log_write);
                esqlrt_control_file_flushes(killing_log_flush);
                w.run("COMMIT");
                _exit(3);
            });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            std::set<int64_t> want = held;
            if (c.logged_before) want.insert(added.begin(), added.end());
            int rc = 0;
            const std::set<int64_t> before =
                translated_commits(log_, dir_.file("before.sql"), &rc, translating);
            // A log whose last entry is cut short may be refused whole, but never read as more.
            if (!c.half) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(before, want);
            }
            for (int64_t id : before) EXPECT_TRUE(want.count(id)) << id;
            if (c.held) held.insert(added.begin(), added.end());
            {
                Session s;
                ASSERT_EQ(s.connect(connect), 0) << esql_message(&s.ca);
                EXPECT_EQ(ids_in(esql_text(&s.ca, "SELECT coalesce(group_concat(id), '') FROM t")), held);
                EXPECT_EQ(s.run("VALIDATE DATABASE"), 0) << esql_message(&s.ca);
                // The opening itself put the log right.
                EXPECT_EQ(translated_commits(log_, dir_.file("after.sql"), &rc, translating), held);
                EXPECT_EQ(rc, 0);
            }
            if (!*key) {
                const Trace t = read_log(log_);
                EXPECT_EQ(t.code, LOG_EXIT_FILE_END);
                EXPECT_TRUE(t.open.empty()) << t.open.size() << " operations without their commit";
            }
            EXPECT_TRUE(testkit::read_file(mirror_) == testkit::read_file(log_));
        }
        Session s;
        ASSERT_EQ(s.connect(connect), 0) << esql_message(&s.ca);
        ASSERT_EQ(s.run("INSERT INTO t VALUES (1000, 'after')"), 0) << esql_message(&s.ca);
        ASSERT_EQ(s.run("COMMIT"), 0) << esql_message(&s.ca);
        held.insert(1000);
        int rc = 0;
        EXPECT_EQ(translated_commits(log_, dir_.file("last.sql"), &rc, translating), held);
    }
}

// A commit the engine cannot make once the log has its entries (the database's file cannot grow past
// the process's file-size limit, as on a full disk, while the log, made small by a truncation, can):
// the commit fails, the log keeps nothing of it, and the next commit follows the whole transactions.
TEST_F(ServerLog, ACommitTheEngineFailsAfterTheLogsWriteIsNotInTheLog) {
    ASSERT_NO_FATAL_FAILURE(
        create_with("engine-full", {"CREATE TABLE t (id INTEGER PRIMARY KEY, pad LONG VARCHAR)"}));
    {
        Session s;
        ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
        ASSERT_EQ(s.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150)"
                        " INSERT INTO t SELECT i, printf('%.4000c', 'p') FROM n"),
                  0)
            << esql_message(&s.ca);
        ASSERT_EQ(s.run("COMMIT"), 0) << esql_message(&s.ca);
        esql_exec(&s.ca, "BACKUP DATABASE DIRECTORY '' TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE");
    }
    const size_t database = testkit::read_file(file_).size();
    ASSERT_LT(testkit::read_file(log_).size() + (128 << 10), database);
    std::vector<int32_t> codes;
    const int status = in_child(&codes, [&](int report) {
        Session w;
        if (w.connect(connect_text()) != 0) _exit(2);
        signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = database + 4096;
        const struct rlimit l = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(3);
        for (const char* sql : {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
                                " INSERT INTO t SELECT 500 + i, printf('%.4000c', 'q') FROM n",
                                "UPDATE t SET pad = 'small' WHERE id = 1"}) {
            int32_t code = w.run(sql);
            if (code == 0) code = w.run("COMMIT");
            if (code) w.run("ROLLBACK");
            if (write(report, &code, sizeof code) != sizeof code) _exit(4);
        }
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], SQLE_DEVICE_ERROR);
    EXPECT_EQ(codes[1], 0);
    const Trace t = read_log(log_);
    EXPECT_EQ(t.code, LOG_EXIT_FILE_END);
    EXPECT_TRUE(t.open.empty()) << t.open.size() << " operations without their commit";
    ASSERT_EQ(t.transactions.size(), 1u);
    ASSERT_EQ(t.transactions[0].size(), 1u);
    EXPECT_EQ(t.transactions[0][0].rfind("U t [i1] [1=ssmall]", 0), 0u) << t.transactions[0][0];
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    EXPECT_EQ(esql_text(&s.ca, "SELECT count(*) FROM t WHERE id > 500"), "0");
    EXPECT_EQ(s.run("VALIDATE DATABASE"), 0) << esql_message(&s.ca);
}

// The database's check run out of descriptors, its log damaged (a byte of page 1 changed): with any
// number of descriptors left it reports the damage, or that the logs cannot be checked and why; it
// never passes them.
TEST_F(ServerLog, TheCheckOutOfDescriptorsNeverPassesALog) {
    ASSERT_NO_FATAL_FAILURE(
        create_with("descriptors", {"CREATE TABLE t (id INTEGER PRIMARY KEY)", "INSERT INTO t VALUES (1)"}));
    std::vector<uint8_t> log = testkit::read_file(log_);
    ASSERT_GE(log.size(), 2 * 4096u);
    log[4096 + 40] ^= 0x55;
    testkit::write_file(log_, log);
    enum Said { Nothing, Damage, NoDescriptors };
    for (int left = 0; left <= 4; ++left) {
        SCOPED_TRACE(left);
        std::vector<int32_t> reports;
        const int status = in_child(&reports, [&](int report) {
            Session s;
            if (s.connect(connect_text()) != 0) _exit(2);
            // The descriptor limit just past those open, all of it taken but `left`.
            int highest = 0;
            std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc/self/fd"), closedir);
            for (struct dirent* e; d && (e = readdir(d.get()));) highest = std::max(highest, atoi(e->d_name));
            d.reset();
            const struct rlimit l = {rlim_t(highest) + 16, rlim_t(highest) + 16};
            if (setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(3);
            std::vector<int> taken;
            for (int fd; (fd = dup(report)) >= 0;) taken.push_back(fd);
            for (int i = 0; i < left && !taken.empty(); ++i) {
                close(taken.back());
                taken.pop_back();
            }
            const int32_t code = s.run("VALIDATE DATABASE");
            const std::string said = esql_message(&s.ca);
            for (int fd : taken) close(fd);
            const int32_t what = said.find("page 1 fails its check") != std::string::npos ? Damage
                                 : said.find("too many open files") != std::string::npos  ? NoDescriptors
                                                                                          : Nothing;
            for (int32_t n : {code, what})
                if (write(report, &n, sizeof n) != sizeof n) _exit(4);
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_NE(reports[0], 0);
        EXPECT_NE(reports[1], Nothing);
    }
}

// A log where a transaction follows one a write cut off (the position the database records set to
// the log's end, so that the next writer takes the cut-off one for whole): the database's check reads
// the entries and fails naming where they stop being whole, as the log's readers fail.
TEST_F(ServerLog, TheChecksReadingOfTheEntriesFindsATransactionCutOffBeforeOthers) {
    ASSERT_NO_FATAL_FAILURE(
        create_with("middle", {"CREATE TABLE t (id INTEGER PRIMARY KEY, pad LONG VARCHAR)"}));
    // The writer ends without a word after its failed commit: no close of its takes the rest away.
    std::vector<int32_t> codes;
    const int status = in_child(&codes, [&](int report) {
        Session s;
        if (s.connect(connect_text()) != 0 || s.run("INSERT INTO t VALUES (1, 'one')") != 0 ||
            s.run("COMMIT") != 0 ||
            s.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
                  " INSERT INTO t SELECT 1 + i, printf('%.4000c', 'p') FROM n") != 0)
            _exit(2);
        log_fault({log_, mirror_}, 1, 0, true);
        const int32_t code = s.run("COMMIT");
        if (write(report, &code, sizeof code) != sizeof code) _exit(3);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(codes, std::vector<int32_t>{SQLE_DEVICE_ERROR});
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(esqlrt::open_store(file_, "", &db).sqlcode, 0);
        std::vector<uint8_t> def;
        ASSERT_TRUE(esqlrt::read_definition_page(db, &def));
        // The last page's used length, stored near its end (trailer layout).
        const std::vector<uint8_t> log = testkit::read_file(log_);
        const size_t ps = 4096, last = log.size() / ps - 1;
        const uint64_t end =
            header64(log_, dbpage::LOG_START) + last * ps + dbpage::get16(log.data() + last * ps, ps - 16);
        dbpage::put32(def.data(), dbpage::LOG_PAGE, static_cast<uint32_t>(end >> 12));
        dbpage::put16(def.data(), dbpage::LOG_OFFSET, static_cast<uint16_t>(end & (ps - 1)));
        ASSERT_TRUE(esqlrt::write_definition_page(db, &def));
        esqlrt::close_store(db);
    }
    Session s;
    ASSERT_EQ(s.connect(connect_text()), 0) << esql_message(&s.ca);
    ASSERT_EQ(s.run("INSERT INTO t VALUES (100, 'after')"), 0) << esql_message(&s.ca);
    ASSERT_EQ(s.run("COMMIT"), 0) << esql_message(&s.ca);
    EXPECT_NE(read_log(log_).code, LOG_EXIT_FILE_END);
    EXPECT_EQ(s.run("VALIDATE DATABASE"), SQLE_DATABASE_CORRUPT);
    const std::string said = esql_message(&s.ca);
    EXPECT_NE(said.find("The transaction log " + log_ + " is damaged: "), std::string::npos) << said;
    EXPECT_TRUE(said.find("cannot be read") != std::string::npos ||
                said.find("was cut off in its write") != std::string::npos)
        << said;
}

}  // namespace
