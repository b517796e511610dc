// Runtime stand-in: LOAD TABLE reads data files of any shape into an SQLCODE, never a crash or a
// half-loaded table; what it loads, UNLOAD TABLE writes back (plain or compressed) and LOAD TABLE
// reads again into the same values.
//
// Input: a mode byte (bit 0: the second round trip compressed; bit 1: escape character '~'; bit 2:
// the round trip encrypted, and a wrong key refused; bit 3: the input read with a key, so that a
// header of an encrypted file reaches the key check), then the data file's bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "fuzz_sqlite.h"

namespace {

const std::string& scratch() {
    static const std::string path = fuzzfile::make("unload_db");
    return path;
}
const std::string& data_file() {
    static const std::string path = fuzzfile::make("unload_in");
    return path;
}
const std::string& copy_file() {
    static const std::string path = fuzzfile::make("unload_copy");
    return path;
}

// Tables without declared types keep each value as it came: texts and bytes compare exactly.
const std::vector<char>& database_image() {
    static const std::vector<char> image = fuzzfile::sqlite_image(
        scratch(),
        "CREATE TABLE SYSLOGIN (user_id INTEGER PRIMARY KEY, user_name VARCHAR(128) NOT NULL UNIQUE,"
        " password_hash VARCHAR(200));"
        "INSERT INTO SYSLOGIN VALUES (1, 'DBA', 'pbkdf2-sha256$1$000102030405060708090a0b0c0d0e0f$"
        "654c1e05719f5bd574e2296223cd9b137e4dc1cd41de6f247297da61c6a7d7cd');"
        "CREATE TABLE SYSOPTIONS (user_name VARCHAR(128), \"option\" VARCHAR(128), setting LONG VARCHAR,"
        " PRIMARY KEY (user_name, \"option\"));"
        "INSERT INTO SYSOPTIONS VALUES ('PUBLIC', 'isolation_level', '0');"
        "CREATE TABLE t (a, b, c);"
        "CREATE TABLE u (a, b, c);");
    return image;
}

int32_t run(_sqlca* ca, const std::string& sql) {
    dbpp_execute_imm(ca, sql.c_str(), 0);
    return ca->sqlcode;
}

// The rows of a table as one text; an empty text and empty bytes count as the same value.
std::string rows(_sqlca* ca, const char* table) {
    std::string sql =
        std::string("SELECT group_concat(") +
        "CASE WHEN a IS NULL THEN 'n' WHEN length(a) = 0 THEN 'e' ELSE typeof(a) || hex(a) END || ',' ||"
        " CASE WHEN b IS NULL THEN 'n' WHEN length(b) = 0 THEN 'e' ELSE typeof(b) || hex(b) END || ',' ||"
        " CASE WHEN c IS NULL THEN 'n' WHEN length(c) = 0 THEN 'e' ELSE typeof(c) || hex(c) END, ';')"
        " FROM (SELECT * FROM " +
        table + " ORDER BY 1, 2, 3)";
    unsigned short n = 0;
    sqlda* out = alloc_sqlda(1);
    if (!out) std::abort();
    dbpp_prepare_describe_16(ca, "rows", &n, sql.c_str(), out, nullptr, DB_DESCRIBE_OUTPUT);
    std::string text = "#";  // a failed query: never equal to rows
    if (ca->sqlcode == 0) {
        static char buffer[1 << 20];  // the rows of one input fit
        out->sqlvar[0].sqltype = ESQL_TYPE_LONGVARCHAR;
        out->sqlvar[0].sqllen = 0;
        auto* lv = reinterpret_cast<a_long_value_header*>(buffer);
        lv->array_len = sizeof buffer - sizeof *lv;
        out->sqlvar[0].sqldata = lv;
        short ind = 0;
        out->sqlvar[0].sqlind = &ind;
        dbpp_declare(ca, "R", "rows", &n, 0);
        dbpp_open(ca, "R", nullptr, 0, 0);
        dbpp_fetch(ca, "R", DB_FETCH_RELATIVE, 1, out, 0, 0);
        if (ca->sqlcode == 0)
            text = ind < 0 ? std::string() : std::string(buffer + sizeof *lv, lv->stored_len);
        dbpp_close(ca, "R");
        dbpp_dropstmt(ca, "rows", &n);
    }
    free_sqlda(out);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool compressed = (data[0] & 1) != 0;
    const std::string escape = (data[0] & 2) ? " ESCAPE CHARACTER '~'" : "";
    const std::string key = (data[0] & 4) ? " ENCRYPTED KEY 'k'" : "";
    const std::string input_key = (data[0] & 8) ? " ENCRYPTED KEY 'k'" : "";
    fuzzfile::write(data_file(), reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<char>& image = database_image();
    fuzzfile::write(scratch(), image.data(), image.size());
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    // The database is made here: a refused connection is the target's own fault.
    if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + scratch()).c_str())) std::abort();
    {
        if (run(&ca, "LOAD TABLE t FROM '" + data_file() + "'" + escape + input_key) != 0) {
            // A refused file leaves nothing behind.
            if (rows(&ca, "t") != "") std::abort();
        } else {
            const std::string loaded = rows(&ca, "t");
            if (run(&ca, "UNLOAD TABLE t TO '" + copy_file() + "'" + escape +
                             (compressed ? " COMPRESSED" : "") + key) != 0)
                std::abort();
            // The wrong key opens nothing.
            if (!key.empty() &&
                (run(&ca, "LOAD TABLE u FROM '" + copy_file() + "'" + escape + " ENCRYPTED KEY 'j'") == 0 ||
                 rows(&ca, "u") != ""))
                std::abort();
            if (run(&ca, "LOAD TABLE u FROM '" + copy_file() + "'" + escape + key) != 0 ||
                rows(&ca, "u") != loaded)
                std::abort();
        }
    }
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    return 0;
}
