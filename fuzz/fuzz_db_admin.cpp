// The administration tools over a damaged database file of the stand-in: database information with
// the page usage (GetDBInfo behind DBInfo), validation (ValidateDatabase behind DBValidate), the
// database's collation (ut_load_collation) and the client-side backup (BackupDatabase behind
// DBBackup), each through its own entry, on a checksummed database the input patches.
// Checked: a failure said why through the error callback; information fits its buffers, with a
// page size the database can have and table usage within the totals; a collation loaded orders
// antisymmetrically; a validation that passed every check reads exactly the undamaged rows; a
// backup that succeeded left a copy that reads as the database does, one that failed left no copy.
//
// Input: patches of three bytes each (u16 offset into the file, modulo its size, and a byte XORed
// in there).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/admin/info.h"
#include "dbtools/admin/validate.h"
#include "dbtools/backup/backup.h"
#include "dbtools/support/load_collation.h"
#include "esqlrt.h"
#include "fuzz_accept.h"
#include "fuzz_sqlite.h"
#include "kxtool.h"
#include "utils/etc/collation.h"
#include "utils/locale/catalogue/catalogue.h"

namespace {

// Id and name are joined into one text because column_of is given a single list to fill; the fixed
// order lets two readings be compared as whole vectors.
const char kRows[] = "SELECT id || ':' || name FROM t ORDER BY id";

// Built once and then shared by all inputs: image holds the undamaged file's bytes, of which each
// input patches its own copy, and rows holds what that file reads as.
struct Fixture {
    std::string dir, scratch, backup_dir;
    std::vector<char> image;
    std::vector<std::string> rows;
};

// A positive sqlcode, a warning, counts as success; only a negative one fails.
bool exec(_sqlca* ca, const std::string& sql) {
    dbpp_execute_imm(ca, sql.c_str(), 0);
    return ca->sqlcode >= 0;
}

std::string connect_text(const std::string& file) {
    return "UID=DBA;PWD=sql;DBF=" + file;
}

// The rows of a database file; false when it could not be read whole.
bool rows_of(const std::string& file, std::vector<std::string>* rows) {
    // A rollback journal left by an earlier run would be played back into the file when SQLite
    // opens it, and the rows read would then not be those of the bytes just written.
    unlink((file + "-journal").c_str());
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    // The column is read only after a successful connect, while the disconnect and db_fini below
    // run on either outcome.
    bool ok = db_string_connect(&ca, connect_text(file).c_str()) && fuzzfile::column_of(&ca, kRows, rows);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    return ok;
}

const Fixture& fixture() {
    // The initializer runs on the first call only, so the cost of making the database is paid once
    // per process.
    static const Fixture f = [] {
        Fixture x;
        char pattern[] = "/tmp/kx_fuzz_admin_XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        x.dir = pattern;
        x.scratch = x.dir + "/scratch.db";
        x.backup_dir = x.dir + "/backup";
        const std::string utility = x.dir + "/utility.db", made = x.dir + "/made.db";
        fuzzfile::utility_database(utility);
        _sqlca ca;
        if (!db_init(&ca)) std::abort();
        // The new database is created over a connection to the utility database, which is closed
        // before the same ca connects to the new file. CHECKSUM ON matters to the validation
        // check: a changed byte can then be noticed even where the page's structure still makes
        // sense.
        if (!db_string_connect(&ca, connect_text(utility).c_str()) ||
            !exec(&ca,
                  "CREATE DATABASE '" + made + "' LOG OFF PAGE SIZE 1024 DBA PASSWORD 'sql' CHECKSUM ON"))
            std::abort();
        db_string_disconnect(&ca, "");
        // The recursion starts at 1 and adds one while i is below 60, so the last step turns 59
        // into 60 and the table gets exactly 60 rows, the count tested below.
        if (!db_string_connect(&ca, connect_text(made).c_str()) ||
            !exec(&ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(40))") ||
            !exec(&ca, "CREATE INDEX t_name ON t (name)") ||
            !exec(&ca,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)"
                  " INSERT INTO t SELECT i, 'row ' || i FROM n") ||
            !exec(&ca, "COMMIT"))
            std::abort();
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        // The bytes are taken only after the COMMIT and the disconnect, so the image is that of a
        // closed database.
        x.image = fuzzfile::slurp(made);
        // The reference rows come through the same rows_of that later reads the damaged files and
        // the copies, so all the lists have the same form.
        if (!rows_of(made, &x.rows) || x.rows.size() != 60) std::abort();
        return x;
    }();
    return f;
}

// Set to zero for each input and raised by the error callback; a caller notes the value before a
// tool runs and compares it afterwards.
int g_errors = 0;
short count_error(const char*) {
    ++g_errors;
    return 0;
}
short quiet(const char*) {
    return 0;
}
short yes(const char*) {
    return 1;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "db admin: %s\n", what);
    std::abort();
}

// A failure came with a message.
void said_why(int rc, int errors_before, const char* tool) {
    // The count must have moved during this very call: with 2 errors before and 2 after, a nonzero
    // rc is a failure that nobody explained.
    if (rc != 0 && g_errors == errors_before) {
        std::fprintf(stderr, "%s failed (%d) without a message\n", tool, rc);
        fail("a failure without a message");
    }
}

// Buffers of the record with a guard byte after each.
struct InfoBuffers {
    // The length told to the tool, one less than the real array, so the byte at index 40 is the
    // guard.
    static constexpr unsigned short kSize = 40;
    char text[12][kSize + 1];
    void attach(a_db_info* info) {
        // The fill is nonzero on purpose: a buffer the tool never writes has no terminator in its
        // 40 bytes, so check fails for it as well.
        std::memset(text, 0x5a, sizeof text);
        char** fields[] = {&info->dbbufptr,
                           &info->logbufptr,
                           &info->mirrorbufptr,
                           &info->collationnamebufptr,
                           &info->charsetnamebufptr,
                           &info->ncharcollationnamebufptr,
                           &info->ncharcharsetnamebufptr,
                           &info->curr_timeline_id,
                           &info->curr_timeline_time,
                           &info->prev_timeline_id,
                           &info->prev_timeline_time,
                           &info->curr_log_id};
        for (int i = 0; i < 12; ++i) *fields[i] = text[i];
        info->dbnamelen = info->lognamelen = info->mirrornamelen = info->collationnamelen = kSize;
        info->charsetnamelen = info->ncharcollationnamelen = info->ncharcharsetnamelen = kSize;
        info->curr_timeline_id_len = info->curr_timeline_time_len = info->prev_timeline_id_len = kSize;
        info->prev_timeline_time_len = info->curr_log_id_len = kSize;
    }
    void check() const {
        // A text may have at most 39 characters, with its zero at index 39 or before; 40
        // characters without a zero fail even when the guard is intact.
        for (const auto& t : text)
            if (t[kSize] != 0x5a || strnlen(t, kSize) == kSize) fail("information past its buffer");
    }
};

void information(const std::string& connect) {
    a_db_info info{};
    InfoBuffers buffers;
    info.version = DB_TOOLS_VERSION_NUMBER;
    info.errorrtn = count_error;
    info.msgrtn = quiet;
    info.statusrtn = quiet;
    info.connectparms = connect.c_str();
    info.flags = DBINFO_FLAG_PAGE_USAGE | DBINFO_FLAG_QUIET;
    buffers.attach(&info);
    const int before = g_errors;
    const int rc = GetDBInfo(&info);
    said_why(rc, before, "information");
    if (rc == 0) {
        buffers.check();
        // Zero is let through as a size not given. The mask test accepts powers of two only: 1024
        // & 1023 is 0, but 1536 & 1535 is 1024.
        if (info.page_size != 0 && (info.page_size < 512 || (info.page_size & (info.page_size - 1)) != 0))
            fail("a page size no database has");
        for (const a_table_info* t = info.totals; t; t = t->next)
            if (!t->table_name || t->table_used_pct > 100 || t->index_used_pct > 100)
                fail("a table's usage beyond its pages");
    }
    // Both calls are made after a failed GetDBInfo too, so they must cope with a partly filled
    // record; the dump comes first because it needs what the second call frees.
    DumpDBInfo(&info);
    FreeDBInfo(&info);
}

bool validation(const std::string& connect) {
    a_validate_parms parms{};
    parms.version = DB_TOOLS_VERSION_NUMBER;
    parms.errorrtn = count_error;
    parms.msgrtn = quiet;
    parms.statusrtn = quiet;
    parms.connectparms = connect.c_str();
    const int before = g_errors;
    const int rc = ValidateDatabase(&parms);
    said_why(rc, before, "validation");
    // A true result obliges the caller to compare the rows with the undamaged ones.
    return rc == 0;
}

void collation(const std::string& connect) {
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    if (db_string_connect(&ca, connect.c_str())) {
        // It starts at 2, neither on nor off, so a load that returns a collation without setting
        // it is caught below.
        uint32_t case_sensitive = 2;
        a_packed_collation_order order;
        if (UTCollation* c = ut_load_collation(&Locale, &ca, &case_sensitive, &order)) {
            if (case_sensitive > 1) fail("a case sensitivity neither on nor off");
            const char* const texts[] = {"", "a", "A", "b", "ab", "\xc3\xa9", "Z9"};
            for (const char* a : texts)
                for (const char* b : texts) {
                    const int ab = (*c)->trancmp(a, strlen(a), b, strlen(b));
                    const int ba = (*c)->trancmp(b, strlen(b), a, strlen(a));
                    // A negative result one way needs a positive one the other way, and zero needs
                    // zero. Since a and b also run over the same text, each text must compare
                    // equal to itself: -1 both ways would fail.
                    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0))
                        fail("a collation that is not antisymmetric");
                }
            ut_free_collation(c);
        }
        db_string_disconnect(&ca, "");
    }
    db_fini(&ca);
}

void backup(const Fixture& f, const std::string& connect, const std::vector<std::string>& source_rows,
            bool source_read) {
    // rmdir removes only an empty folder, so its files go first; otherwise the copy from an
    // earlier input could pass for this one's.
    for (const std::string& e : fuzzfile::entries(f.backup_dir)) unlink((f.backup_dir + "/" + e).c_str());
    rmdir(f.backup_dir.c_str());
    a_backup_parms parms{};
    parms.version = DB_TOOLS_VERSION_NUMBER;
    parms.errorrtn = count_error;
    parms.msgrtn = quiet;
    parms.confirmrtn = yes;
    parms.statusrtn = quiet;
    parms.output_dir = f.backup_dir.c_str();
    parms.connectparms = connect.c_str();
    parms.page_blocksize = 4;
    parms.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
    parms.flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_NO_CONFIRM | BACKUP_FLAG_QUIET;
    const int before = g_errors;
    const int rc = BackupDatabase(&parms);
    said_why(rc, before, "backup");
    const std::string copy = f.backup_dir + "/scratch.db";
    const std::vector<std::string> left = fuzzfile::entries(f.backup_dir);
    if (rc != 0) {
        if (!left.empty()) fail("a failed backup left a file in the backup folder");
        return;
    }
    std::vector<std::string> copied;
    // The copy must be readable even if the source was not, so a backup of an unreadable database
    // has to fail; only the comparison of rows depends on source_read.
    if (!rows_of(copy, &copied)) fail("a backup that succeeded cannot be read");
    if (source_read && copied != source_rows) fail("a backup reads otherwise than its database");
}

}  // namespace

// The rows are read before any tool runs, so the backup is judged against the patched file's own
// content, and the validation against the fixture's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Fixture& f = fixture();
    std::vector<char> file = f.image;
    // One or two bytes left at the end are ignored. The bytes 01 02 ff flip all bits at offset
    // 0x0201, that is 513, modulo the file size. Patches add up, so the same patch given twice
    // cancels itself.
    for (size_t i = 0; i + 3 <= size; i += 3) {
        const size_t at = static_cast<size_t>(data[i] | data[i + 1] << 8) % file.size();
        file[at] = static_cast<char>(file[at] ^ data[i + 2]);
    }
    unlink((f.scratch + "-journal").c_str());
    fuzzfile::write(f.scratch, file.data(), file.size());
    const std::string connect = connect_text(f.scratch);
    std::vector<std::string> rows;
    const bool read = rows_of(f.scratch, &rows);
    if (read) fuzzaccept::take();
    g_errors = 0;
    information(connect);
    if (validation(connect)) {
        // Every check passed: the database reads as it was made.
        std::vector<std::string> now;
        // The comparison is with the fixture's rows, not with those read above: a changed name
        // that still reads would make both of today's readings agree.
        if (!rows_of(f.scratch, &now) || now != f.rows) fail("a validation passed a damaged database");
    }
    collation(connect);
    backup(f, connect, rows, read);
    return 0;
}
