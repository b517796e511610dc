// Backups and log truncations of a logged stand-in database, through the tools' entries as a front
// end calls them: the client-side backup page by page or in parallel (BackupDatabase behind
// DBBackup) with the log copied, renamed or truncated, the server-side backup (its BACKUP
// statement), the live backup of the log (stopped when it waits for the log to grow, as a user
// stops it), and the truncation of the log (TruncateLog behind DBTruncateLog), client- or
// server-side; between them rows committed and deleted, a remote user that has not confirmed the
// log (the truncation keeps the old log for it) or has, and faults of the server's file writes and
// flushes (the stand-in's file seam) during the next tool.
// Checks: a failure said why through the error callback; a backup that failed left nothing in its
// folder; one that succeeded left a database copy that opens by itself and holds exactly the rows
// committed before it, and the log copied when asked; a live backup's copy is the server's log as
// it stands; a truncation or a renaming that succeeded left the database with a fresh log and no
// other file beside it, unless it said it kept the old log (then one dated log more); after every
// tool, failed or not, the database validates and reads the rows committed, and the next commit
// is taken.
//
// Input: up to sixteen operations of two bytes each, an operation (the byte modulo 8) and its argument:
// 0 insert rows (argument modulo 16, plus one) and commit; 1 delete the rows whose id the argument
// modulo 5 plus 2 divides, and commit; 2 a backup (argument bits: 0 the database, 1 the log
// (neither: both), 2 rename the log, 3 truncate it, 4 the local copy takes the renamed name, 5
// server-side, 6 page by page, 7 one page per read); 3 a live backup (bit 0 server-side, bit 1 page
// by page); 4 a truncation (bit 0 server-side); 5 a fault for the next tool (bit 0 a flush rather
// than a write, bits 1-3 how many calls pass first, bit 4 a short write, bit 5 the disk full rather
// than an input/output error); 6 a remote user that has not confirmed the log (bit 0: confirm it
// all); 7 nothing.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbtools/admin/validate.h"
#include "dbtools/backup/backup.h"
#include "esqlrt.h"
#include "esqlrt_control.h"
#include "frame/messages.h"
#include "fuzz_accept.h"
#include "fuzz_sqlite.h"
#include "kxtool.h"

namespace {

std::vector<std::string> g_messages;  // what the last tool said, besides its errors
std::string g_src;                    // the database's folder

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "backup and truncation: %s %s\n", what, detail.c_str());
    for (const std::string& m : g_messages) std::fprintf(stderr, "  said: %s\n", m.c_str());
    for (const std::string& e : fuzzfile::entries(g_src))
        std::fprintf(stderr, "  beside the database: %s\n", e.c_str());
    std::abort();
}

void empty_folder(const std::string& dir) {
    for (const std::string& e : fuzzfile::entries(dir)) unlink((dir + "/" + e).c_str());
}

struct Fixture {
    std::string dir, src, out, check;
    std::vector<std::pair<std::string, std::vector<char>>> files;  // the database's folder as made
};

const char kRows[] = "SELECT id FROM t ORDER BY id";

std::string connect_text(const std::string& file) {
    return "UID=DBA;PWD=sql;DBF=" + file;
}

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        x.dir = fuzzfile::make_memory_folder("backup_log");
        x.src = x.dir + "/db";
        x.out = x.dir + "/out";
        x.check = x.dir + "/check";
        g_src = x.src;
        mkdir(x.src.c_str(), 0700);
        mkdir(x.check.c_str(), 0700);
        fuzzfile::create_logged_database(x.src);
        unlink((x.src + "/utility.db").c_str());
        _sqlca ca;
        if (!db_init(&ca)) std::abort();
        if (!db_string_connect(&ca, connect_text(x.src + "/base.db").c_str())) std::abort();
        dbpp_execute_imm(&ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(40))", 0);
        if (ca.sqlcode < 0) std::abort();
        dbpp_execute_imm(&ca, "COMMIT", 0);
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        for (const std::string& e : fuzzfile::entries(x.src))
            x.files.push_back({e, fuzzfile::slurp(x.src + "/" + e)});
        return x;
    }();
    return f;
}

// ---- Faults of the server's file writes and flushes ----

int g_fault_after = -1;  // calls that pass before the fault; -1 none
bool g_fault_flush = false, g_fault_short = false;
int g_fault_errno = EIO;
bool g_fault_hit = false;

long faulty_write(int fd, const void* data, size_t size, int64_t offset) {
    if (!g_fault_flush && g_fault_after >= 0 && g_fault_after-- == 0) {
        g_fault_hit = true;
        if (g_fault_short && size > 1) return pwrite(fd, data, size / 2, offset);
        errno = g_fault_errno;
        return -1;
    }
    return pwrite(fd, data, size, offset);
}

int faulty_flush(int fd) {
    if (g_fault_flush && g_fault_after >= 0 && g_fault_after-- == 0) {
        g_fault_hit = true;
        errno = g_fault_errno;
        return -1;
    }
    return fdatasync(fd);
}

int g_pending = -1;  // the fault the next tool meets, or -1

// The pending fault, armed as a tool starts: the rows committed before it meet none.
void arm() {
    if (g_pending < 0) return;
    const auto arg = static_cast<uint8_t>(g_pending);
    g_pending = -1;
    g_fault_flush = arg & 1;
    g_fault_after = (arg >> 1) & 7;
    g_fault_short = arg & 16;
    g_fault_errno = arg & 32 ? ENOSPC : EIO;
    g_fault_hit = false;
    esqlrt_control_file_writes(faulty_write);
    esqlrt_control_file_flushes(faulty_flush);
}

void disarm() {
    g_fault_after = -1;
    g_pending = -1;
    esqlrt_control_file_writes(nullptr);
    esqlrt_control_file_flushes(nullptr);
}

// ---- Callbacks ----

int g_errors = 0;
volatile unsigned char* g_stop = nullptr;  // the live backup's stop, set when it waits for the log

short count_error(const char* text) {
    if (text) g_messages.push_back(std::string("error: ") + text);
    ++g_errors;
    return 0;
}
short keep_message(const char* text) {
    if (text) g_messages.push_back(text);
    return 0;
}
short status(const char*) {
    if (g_stop && GetLastMessageId() == 5617) *g_stop = 1;
    return 0;
}
short yes(const char*) {
    return 1;
}

void said_why(int rc, int errors_before, const char* tool) {
    if (rc != 0 && g_errors == errors_before)
        fail("a failure without a message:", tool + std::string(" ") + std::to_string(rc));
}

// ---- The database ----

struct Run {
    const Fixture& f;
    std::string db, log, connect;
    std::set<int> rows;  // the ids committed
    int next_id = 1;
    bool remote = false, confirmed = false;
};

// The ids of a database file, or false when it cannot be read.
bool ids_of(const std::string& file, std::set<int>* ids) {
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    std::vector<std::string> texts;
    const bool ok =
        db_string_connect(&ca, connect_text(file).c_str()) && fuzzfile::column_of(&ca, kRows, &texts);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    ids->clear();
    for (const std::string& t : texts) ids->insert(std::atoi(t.c_str()));
    return ok;
}

bool statements(Run* r, const std::vector<std::string>& sql) {
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    bool ok = db_string_connect(&ca, r->connect.c_str());
    for (const std::string& s : sql) ok = ok && fuzzfile::run_sql(&ca, s);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    return ok;
}

// After every tool: the database validates, reads the rows committed and takes the next commit.
void still_whole(Run* r, const char* tool) {
    a_validate_parms parms{};
    parms.version = DB_TOOLS_VERSION_NUMBER;
    parms.errorrtn = count_error;
    parms.msgrtn = keep_message;
    parms.statusrtn = keep_message;
    parms.connectparms = r->connect.c_str();
    if (ValidateDatabase(&parms) != 0) fail("the database does not validate after", tool);
    std::set<int> ids;
    if (!ids_of(r->db, &ids) || ids != r->rows) fail("the database reads otherwise after", tool);
    if (!statements(r, {"INSERT INTO t VALUES (" + std::to_string(r->next_id) + ", 'after')", "COMMIT"}))
        fail("the database takes no commit after", tool);
    r->rows.insert(r->next_id++);
}

// The dated logs the tools kept beside the database (its side files aside).
std::vector<std::string> dated_logs(const Run& r) {
    std::vector<std::string> out;
    for (const std::string& e : fuzzfile::entries(r.f.src))
        if (e != "base.log" && e.size() > 4 && e.compare(e.size() - 4, 4, ".log") == 0) out.push_back(e);
    return out;
}

// A database copy opens by itself and holds the rows.
void copy_holds(const Run& r, const std::string& copy, const std::set<int>& rows, const char* tool) {
    empty_folder(r.f.check);
    const std::vector<char> bytes = fuzzfile::slurp(copy);
    if (bytes.empty()) fail("an empty database copy after", tool);
    fuzzfile::write(r.f.check + "/base.db", bytes.data(), bytes.size());
    std::set<int> ids;
    if (!ids_of(r.f.check + "/base.db", &ids)) fail("a database copy that does not open after", tool);
    if (ids != rows) fail("a database copy with other rows after", tool);
}

a_backup_parms backup_parms(const Run& r) {
    a_backup_parms p{};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = count_error;
    p.msgrtn = keep_message;
    p.confirmrtn = yes;
    p.statusrtn = status;
    p.output_dir = r.f.out.c_str();
    p.connectparms = r.connect.c_str();
    p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
    return p;
}

void backup(Run* r, uint8_t arg) {
    empty_folder(r->f.out);
    rmdir(r->f.out.c_str());
    a_backup_parms p = backup_parms(*r);
    unsigned char flags = BACKUP_FLAG_NO_CONFIRM;
    if (arg & 1) flags |= BACKUP_FLAG_DATABASE;
    if (arg & 2) flags |= BACKUP_FLAG_LOG;
    if (!(arg & 3)) flags |= BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG;
    if (arg & 4) flags |= BACKUP_FLAG_RENAME_LOG;
    if (arg & 8) flags |= BACKUP_FLAG_TRUNCATE_LOG;
    if (arg & 16) flags |= BACKUP_FLAG_RENAME_LOCAL_LOG;
    const bool server_side = arg & 32;
    if (server_side) flags |= BACKUP_FLAG_SERVER_SIDE;
    p.flags = flags;
    p.page_blocksize = arg & 128 ? 1 : 0;
    if (server_side) p.output_dir = r->f.out.c_str();
    esqlrt_control_backup_capability(arg & 64 ? "9" : nullptr);
    const std::vector<std::string> logs_before = dated_logs(*r);
    const int before = g_errors;
    g_messages.clear();
    arm();
    const int rc = BackupDatabase(&p);
    disarm();
    said_why(rc, before, "backup");
    const std::vector<std::string> left = fuzzfile::entries(r->f.out);
    if (rc != 0) {
        if (!left.empty()) fail("a failed backup left a file in its folder:", left[0]);
        return;
    }
    if (flags & BACKUP_FLAG_DATABASE) {
        if (std::find(left.begin(), left.end(), "base.db") == left.end())
            fail("a backup without its database");
        copy_holds(*r, r->f.out + "/base.db", r->rows, "a backup");
    }
    // The log's copy: under its own name, or the dated name the server gave the old log.
    if (flags & BACKUP_FLAG_LOG) {
        const size_t logs = left.size() - ((flags & BACKUP_FLAG_DATABASE) ? 1 : 0);
        if (logs != 1) fail("a backup of the log without one log copy");
    }
    const std::vector<std::string> logs_after = dated_logs(*r);
    if (flags & (BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_TRUNCATE_LOG)) {
        bool said_kept = false;
        for (const std::string& m : g_messages) said_kept = said_kept || m.find("The transaction log ") == 0;
        const size_t kept = (flags & BACKUP_FLAG_RENAME_LOG) || said_kept ? 1 : 0;
        if (logs_after.size() != logs_before.size() + kept)
            fail("a renamed or truncated log left other files than it said",
                 std::to_string(logs_after.size()));
    } else if (logs_after != logs_before) {
        fail("a backup changed the logs beside the database");
    }
}

void live_backup(Run* r, uint8_t arg) {
    empty_folder(r->f.out);
    rmdir(r->f.out.c_str());
    a_backup_parms p = backup_parms(*r);
    p.flags = BACKUP_FLAG_NO_CONFIRM | (arg & 1 ? BACKUP_FLAG_SERVER_SIDE : 0);
    p.hotlog_filename = "follow.log";
    esqlrt_control_backup_capability(arg & 2 ? "9" : nullptr);
    g_stop = &p.backup_interrupted;
    const int before = g_errors;
    arm();
    const int rc = BackupDatabase(&p);
    g_stop = nullptr;
    disarm();
    said_why(rc, before, "live backup");
    if (rc != 0) return;
    const std::vector<char> copy = fuzzfile::slurp(r->f.out + "/follow.log");
    const std::vector<char> log = fuzzfile::slurp(r->log);
    if (copy != log)
        fail("a live backup's copy is not the log",
             std::to_string(copy.size()) + " " + std::to_string(log.size()));
}

void truncate(Run* r, uint8_t arg) {
    a_truncate_log_parms t{};
    t.version = DB_TOOLS_VERSION_NUMBER;
    t.errorrtn = count_error;
    t.msgrtn = keep_message;
    t.connectparms = r->connect.c_str();
    t.flags = arg & 1 ? TRUNCATE_LOG_FLAG_SERVER_SIDE : 0;
    const std::vector<std::string> logs_before = dated_logs(*r);
    const int before = g_errors;
    g_messages.clear();
    arm();
    const int rc = TruncateLog(&t);
    disarm();
    said_why(rc, before, "truncation");
    if (rc != 0) return;
    bool said_kept = false;
    for (const std::string& m : g_messages) said_kept = said_kept || m.find("The transaction log ") == 0;
    const std::vector<std::string> logs_after = dated_logs(*r);
    if (logs_after.size() != logs_before.size() + (said_kept ? 1 : 0))
        fail("a truncation left other files than it said", std::to_string(logs_after.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Fixture& f = fixture();
    empty_folder(f.src);
    for (const auto& [name, bytes] : f.files) fuzzfile::write(f.src + "/" + name, bytes.data(), bytes.size());
    Run r{f, f.src + "/base.db", f.src + "/base.log", connect_text(f.src + "/base.db"), {}};
    if (!statements(&r, {"SELECT 1"})) fail("the database made does not open");
    fuzzaccept::take();
    g_errors = 0;
    // Sixteen operations at most: each tool with its checks takes a fair part of a second.
    for (size_t i = 0; i + 2 <= std::min<size_t>(size, 32); i += 2) {
        const uint8_t op = data[i] % 8, arg = data[i + 1];
        switch (op) {
            case 0: {
                std::vector<std::string> sql;
                const int n = arg % 16 + 1;
                for (int k = 0; k < n; ++k)
                    sql.push_back("INSERT INTO t VALUES (" + std::to_string(r.next_id + k) + ", 'row')");
                sql.push_back("COMMIT");
                if (!statements(&r, sql)) fail("rows are not taken");
                for (int k = 0; k < n; ++k) r.rows.insert(r.next_id++);
                break;
            }
            case 1: {
                const int m = arg % 5 + 2;
                if (!statements(&r, {"DELETE FROM t WHERE mod(id, " + std::to_string(m) + ") = 0", "COMMIT"}))
                    fail("rows are not deleted");
                for (auto it = r.rows.begin(); it != r.rows.end();)
                    it = *it % m == 0 ? r.rows.erase(it) : std::next(it);
                break;
            }
            case 2:
                backup(&r, arg);
                still_whole(&r, "a backup");
                break;
            case 3:
                live_backup(&r, arg);
                still_whole(&r, "a live backup");
                break;
            case 4:
                truncate(&r, arg);
                still_whole(&r, "a truncation");
                break;
            case 5:
                g_pending = arg;
                break;
            case 6:
                if (!r.remote) {
                    if (!statements(&r, {"GRANT CONNECT TO field IDENTIFIED BY 'pw2'",
                                         "GRANT REMOTE TO field TYPE file ADDRESS 'field'", "COMMIT"}))
                        fail("no remote user");
                    r.remote = true;
                }
                if ((arg & 1) &&
                    !statements(&r, {"REMOTE RECEIVED field 1099511627776 CONFIRM 1099511627776", "COMMIT"}))
                    fail("the remote user confirms nothing");
                break;
            default:
                break;
        }
    }
    disarm();
    esqlrt_control_backup_capability(nullptr);
    return 0;
}
