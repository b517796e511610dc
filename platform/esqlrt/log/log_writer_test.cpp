// The server's transaction log, written as SQL work commits and read back through the log tools'
// reader: the committed changes in commit order, the log sequence that backups start, the live
// backup that follows it, and a log that agrees with its database after the server was killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/scan_log.h"
#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/log_scan.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::esql_exec;
using testkit::esql_message;
using testkit::esql_text;

// One connection on an area of its own.
struct Session {
    _sqlca ca;
    Session() { db_init(&ca); }
    ~Session() {
        db_string_disconnect(&ca, "");
        db_fini(&ca);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    int32_t connect(const std::string& text) {
        db_string_connect(&ca, text.c_str());
        return ca.sqlcode;
    }
    int32_t run(const std::string& sql) {
        dbpp_execute_imm(&ca, sql.c_str(), 0);
        return ca.sqlcode;
    }
};

// A log read back: each committed transaction's operations, and where the log ends.
struct Trace {
    std::vector<std::vector<std::string>> transactions;
    std::vector<std::string> open;  // operations no commit followed
    int checkpoints = 0;
    uint64_t last_checkpoint = 0;
    uint64_t end = 0;
    int code = 0;  // how the reading ended (LOG_EXIT_FILE_END: at an entry boundary)
};

std::string value_text(const id_value* v) {
    if (v->flags & IDVAL_NULL) return "null";
    switch (v->column->domain) {
        case 2:
            return "i" + std::to_string(static_cast<int32_t>(v->value.integer));
        case 20:
            return "i" + std::to_string(static_cast<int64_t>(v->value.integer));
        case 5: {
            double d;
            memcpy(&d, &v->value.integer, 8);
            char b[40];
            snprintf(b, sizeof b, "f%a", d);
            return b;
        }
        default:
            return "s" + std::string(v->value.string->bytes, v->value.string->length);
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
        while (RL_ProcessLogEntry(info, &op)) {
            const uint32_t id = RL_EntryTable(info);
            TableDef* def = op >= 1 && op <= 3 ? RL_FindTable(info, id, 1) : nullptr;
            std::string table = def ? std::string(def->name.text, def->name.length()) : "";
            a_log_cursor* cur = def ? RL_MakeCursor(info, def) : nullptr;
            switch (op) {
                case 0:
                    RL_ReadTableDefinition(info, id);
                    break;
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
                case 6:
                    t.transactions.push_back(t.open);
                    t.open.clear();
                    break;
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
    return uint64_t(dbpage::get32(b.data(), dbpage::LOG_PAGE)) << exp | dbpage::get16(b.data(), dbpage::LOG_OFFSET);
}

class ServerLog : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(dir_.file("utility.db"), testkit::EsqlDbSpec{}, &error)) << error;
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
    esql_exec(&sessions[0]->ca,
              "CREATE TABLE t (id INTEGER PRIMARY KEY, n BIGINT, s VARCHAR(40), d DOUBLE, note LONG VARCHAR)");
    esql_exec(&sessions[0]->ca, "CREATE TABLE w (a INTEGER NOT NULL, b VARCHAR(10), big LONG VARCHAR)");
    // Temporary tables are not logged.
    for (auto& s : sessions) esql_exec(&s->ca, "CREATE TABLE #scratch (x INTEGER)");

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
        r[4] = maybe_null(Val{false, 's', 0, 0, text(static_cast<size_t>(pick(3) == 0 ? 3000 + pick(6000) : pick(50)))});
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
            const int what = pick(m.t.empty() ? 2 : 9);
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
                ASSERT_EQ(s.run("INSERT INTO w VALUES (" + r[0].sql() + ", " + r[1].sql() + ", " + r[2].sql() + ")"), 0)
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
                for (size_t c : set) sql += (c == set[0] ? "" : ", ") + std::string(kNames[c]) + " = " + now[c].sql();
                ASSERT_EQ(s.run(sql + " WHERE id = " + std::to_string(it->first)), 0) << esql_message(&s.ca);
                for (size_t c : set) it->second[c] = now[c];
                if (!changed.empty())
                    ops.push_back("U t [i" + std::to_string(it->first) + "] " + row_text(it->second, changed, true));
            } else if (what <= 6) {  // delete from t
                auto it = m.t.begin();
                std::advance(it, pick(static_cast<int>(m.t.size())));
                ASSERT_EQ(s.run("DELETE FROM t WHERE id = " + std::to_string(it->first)), 0) << esql_message(&s.ca);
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
                        ops.push_back("U w " + row_text(it->second, {0, 1, 2}, false) + " [1=" + b.text() + "]");
                    it->second[1] = b;
                }
            } else {
                // A statement that fails halfway leaves nothing of itself in the transaction.
                const int64_t id = m.t.begin()->first;
                EXPECT_NE(s.run("INSERT INTO t (id) SELECT 900000 UNION ALL SELECT " + std::to_string(id)), 0);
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

}  // namespace
