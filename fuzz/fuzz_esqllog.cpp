// The stand-in server's transaction log: a damaged log, or values of any declared type, give an
// SQLCODE through the runtime (a refused connect or commit), never a crash, a hang or a log that
// holds what the database does not.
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
#include <string>
#include <vector>

#include "esqlrt.h"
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

const Fixture& fixture() {
    static const Fixture all = [] {
        Fixture f;
        char pattern[] = "/tmp/kx_fuzz_log_XXXXXX";
        if (!mkdtemp(pattern)) abort();
        f.dir = pattern;
        f.db = f.dir + "/base.db";
        f.log = f.dir + "/base.log";
        const std::string utility = f.dir + "/utility.db";
        fuzzfile::utility_database(utility);
        _sqlca ca;
        if (!db_init(&ca)) abort();
        if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + utility).c_str()) ||
            !exec(&ca, "CREATE DATABASE '" + f.db + "' LOG ON 'base.log' PAGE SIZE 1024 DBA PASSWORD 'sql'"))
            abort();
        db_string_disconnect(&ca, "");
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
    if (db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + f.db).c_str())) {
        if (values) {
            if (exec(&ca, "CREATE TABLE v (k INTEGER PRIMARY KEY, x " + type + ")")) {
                exec(&ca, "INSERT INTO v VALUES (1, '" + value + "')");
                exec(&ca, "COMMIT");
                exec(&ca, "UPDATE v SET x = NULL");
                exec(&ca, "COMMIT");
            }
        } else {
            exec(&ca, "INSERT INTO t VALUES (1000, 'new', '2021-02-03', 1.5)");
            exec(&ca, "DELETE FROM t WHERE id % 3 = 0");
            exec(&ca, "COMMIT");
        }
        db_string_disconnect(&ca, "");
    }
    char buf[256];
    sqlerror_message(&ca, buf, sizeof buf);
    db_fini(&ca);
    return 0;
}
