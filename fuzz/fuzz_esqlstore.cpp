// The runtime stand-in's database files: damaged or made-up files give an SQLCODE through the
// runtime, never a crash, a hang or pages handed out that fail their checks. Checked: every
// refusal (connect or statement) has a negative SQLCODE and a message; in a checksummed or
// encrypted database, a run in which nothing was refused reads exactly the rows the undamaged file
// gives (a plain database's pages carry no check, so there a changed byte may read as other data).
//
// Input: a form byte (low bits: plain, checksummed or encrypted database made once by CREATE
// DATABASE; bit 7: the rest of the input is the whole file), then either the file or patches of
// three bytes each (u16 offset into the file, modulo its size, and a byte XORed in there).
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "fuzz_sqlite.h"

namespace {

const char* const kClauses[3] = {"CHECKSUM OFF", "CHECKSUM ON",
                                 "ENCRYPTED ON KEY 'fuzz key' KEY DERIVATION ITERATIONS 1000"};

struct Images {
    std::string dir, scratch;
    std::vector<char> files[3];
    std::vector<std::string> rows[3];  // what the work below reads from each undamaged file
};

bool exec(_sqlca* ca, const char* sql) {
    dbpp_execute_imm(ca, sql, 0);
    return ca->sqlcode == 0;
}

// Connects to the scratch file as the given form and does the work: true when nothing was refused,
// with the rows left in t.
bool work(const std::string& scratch, int form, std::vector<std::string>* rows) {
    unlink((scratch + "-journal").c_str());
    unlink((scratch + "-def").c_str());
    _sqlca ca;
    if (!db_init(&ca)) abort();
    std::string text = "UID=DBA;PWD=sql;DBF=" + scratch + (form == 2 ? ";DBKEY=fuzz key" : "");
    bool clean = db_string_connect(&ca, text.c_str()) != 0;
    if (!clean) {
        char buf[256];
        sqlerror_message(&ca, buf, sizeof buf);
        if (ca.sqlcode >= 0 || buf[0] == 0) {
            fprintf(stderr, "a refused connect without a code and a message (%d)\n", int(ca.sqlcode));
            abort();
        }
    } else {
        clean = fuzzfile::run_sql(&ca, "UPDATE t SET name = name || 'x'");
        dbpp_rollback(&ca, 0);
        clean = fuzzfile::run_sql(&ca, "DELETE FROM t WHERE id % 3 = 0") && clean;
        clean = fuzzfile::run_sql(&ca, "COMMIT") && clean;
        clean = fuzzfile::column_of(&ca, "SELECT id || ':' || name FROM t ORDER BY id", rows) && clean;
        db_string_disconnect(&ca, "");
    }
    db_fini(&ca);
    return clean;
}

const Images& images() {
    static const Images all = [] {
        Images im;
        char pattern[] = "/tmp/kx_fuzz_store_XXXXXX";
        if (!mkdtemp(pattern)) abort();
        im.dir = pattern;
        im.scratch = im.dir + "/scratch.db";
        const std::string utility = im.dir + "/utility.db";
        fuzzfile::utility_database(utility);
        _sqlca ca;
        if (!db_init(&ca)) abort();
        for (int i = 0; i < 3; ++i) {
            std::string file = im.dir + "/form" + std::to_string(i) + ".db";
            if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + utility).c_str())) abort();
            std::string sql =
                "CREATE DATABASE '" + file + "' LOG OFF PAGE SIZE 1024 DBA PASSWORD 'sql' " + kClauses[i];
            if (!exec(&ca, sql.c_str())) abort();
            db_string_disconnect(&ca, "");
            std::string text = "UID=DBA;PWD=sql;DBF=" + file + (i == 2 ? ";DBKEY=fuzz key" : "");
            if (!db_string_connect(&ca, text.c_str()) ||
                !exec(&ca, "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(40))") ||
                !exec(&ca,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
                      " INSERT INTO t SELECT i, 'row ' || i FROM n") ||
                !exec(&ca, "COMMIT"))
                abort();
            db_string_disconnect(&ca, "");
            im.files[i] = fuzzfile::slurp(file);
        }
        db_fini(&ca);
        for (int i = 0; i < 3; ++i) {
            fuzzfile::write(im.scratch, im.files[i].data(), im.files[i].size());
            if (!work(im.scratch, i, &im.rows[i]) || im.rows[i].size() != 67) abort();
        }
        return im;
    }();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Images& im = images();
    int form = data[0] % 3;
    std::vector<char> file;
    if (data[0] & 0x80) {
        file.assign(data + 1, data + size);
    } else {
        file = im.files[form];
        for (size_t i = 1; i + 3 <= size; i += 3) {
            size_t at = static_cast<size_t>(data[i] | data[i + 1] << 8) % file.size();
            file[at] = static_cast<char>(file[at] ^ data[i + 2]);
        }
    }
    fuzzfile::write(im.scratch, file.data(), file.size());
    std::vector<std::string> rows;
    const bool clean = work(im.scratch, form, &rows);
    // A checked page that was damaged fails its check; one that was not reads as before.
    if (clean && !(data[0] & 0x80) && form != 0 && rows != im.rows[form]) {
        fprintf(stderr, "a damaged %s database read other rows without a refusal\n",
                form == 1 ? "checksummed" : "encrypted");
        abort();
    }
    return 0;
}
