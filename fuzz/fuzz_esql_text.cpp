// Runtime stand-in: connect strings and statement texts of any shape give an SQLCODE, never a
// crash; whatever a statement returns fits the buffers the runtime filled for it.
//
// Input: a mode byte (even: connect string, odd: statement; for a statement, bits 1 and 2 choose the
// client's character set: the machine's, UTF-8, windows-1252, Shift_JIS), then the text. The database
// stores windows-1252, so texts of every client but its own convert both ways.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "esqlrt_control.h"
#include "fuzz_sqlite.h"

namespace {

const std::string& scratch() {
    static const std::string path = fuzzfile::make("esql");
    return path;
}

// A database with one user (DBA, password "sql", one PBKDF2 round to keep runs fast) and a table,
// made once; every run starts from these bytes.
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
        "CREATE TABLE SYSINFO (page_size INTEGER NOT NULL, encryption VARCHAR(20) NOT NULL,"
        " blank_padding CHAR(1) NOT NULL, case_sensitivity CHAR(1) NOT NULL,"
        " default_collation VARCHAR(128) NOT NULL, accent_sensitivity CHAR(1),"
        " default_char_set VARCHAR(128) NOT NULL, default_nchar_set VARCHAR(128) NOT NULL);"
        "INSERT INTO SYSINFO VALUES (4096, 'None', 'N', 'N', '1252LATIN1', NULL, 'windows-1252', 'UTF-8');"
        "CREATE TABLE t (a INT, b VARCHAR(10), c LONG BINARY);"
        "INSERT INTO t VALUES (1, 'one', x'0001'), (NULL, NULL, NULL);");
    return image;
}

const char* const kClientSets[] = {"", ";CS=UTF-8", ";CS=windows-1252", ";CS=Shift_JIS"};

const char kSecret[] = "Q7fz9Wk";
bool g_secret_in_input = false;

void trace(void*, int, const char*, const _sqlca*, const char* text, int32_t) {
    // The password must not reach the record.
    if (!g_secret_in_input && text && std::strstr(text, kSecret) != nullptr) std::abort();
}

void run_statement(_sqlca* ca, const std::string& text) {
    unsigned short n = 0;
    sqlda* probe = alloc_sqlda(0);
    dbpp_prepare_describe_16(ca, "cursor", &n, text.c_str(), probe, nullptr, DB_DESCRIBE_OUTPUT);
    int count = ca->sqlcode == 0 && probe ? probe->sqld : -1;
    free_sqlda(probe);
    if (count < 0) return;
    sqlda* out = alloc_sqlda(count > 50 ? 50 : count);
    if (!out) return;
    dbpp_describe(ca, "cursor", &n, out, DB_DESCRIBE_OUTPUT | DB_DESCRIBE_LONG);
    out->sqld = out->sqln;
    if (fill_sqlda(out)) {
        dbpp_declare(ca, "C", "cursor", &n, 0);
        dbpp_open(ca, "C", nullptr, 0, 0);
        for (int i = 0; i < 20 && ca->sqlcode >= 0 && ca->sqlcode != 100; ++i)
            dbpp_fetch(ca, "C", DB_FETCH_RELATIVE, 1, out, 0, 0);
        dbpp_close(ca, "C");
        free_filled_sqlda(out);
    } else {
        free_sqlda(out);
    }
    dbpp_dropstmt(ca, "cursor", &n);
    dbpp_execute_imm(ca, text.c_str(), 0);
    char buf[256];
    sqlerror_message(ca, buf, sizeof buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();
    const std::vector<char>& image = database_image();
    fuzzfile::write(scratch(), image.data(), image.size());
    esqlrt_control_trace(trace, nullptr);
    g_secret_in_input = text.find(kSecret) != std::string::npos;
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    if (data[0] % 2 == 0) {
        // Any file named earlier is overridden: only the scratch database is ever opened.
        std::string connect = std::string("UID=DBA;PWD=") + kSecret + ";" + text + ";DBF=" + scratch();
        db_string_connect(&ca, connect.c_str());
        db_string_disconnect(&ca, "");
    } else if (fuzzfile::may_write_a_database_file(text)) {
        // Files made where the text says: the store's own target covers these statements.
    } else if (const char* charset = kClientSets[(data[0] >> 1) & 3];
               db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + scratch() + charset).c_str())) {
        run_statement(&ca, text);
        dbpp_rollback(&ca, 0);
    }
    db_fini(&ca);
    return 0;
}
