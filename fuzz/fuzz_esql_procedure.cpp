// Runtime stand-in: procedure definitions, calls, blocks and texts of several statements of any shape
// give an SQLCODE, never a crash or a hang; a procedure calling itself ends in an error, and a loop
// without an end ends at the step limit.
//
// Input: a definition text, a NUL byte, then a text run after it (a call, say).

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
    static const std::string path = fuzzfile::make("esqlproc");
    return path;
}

// A database with one user (DBA, password "sql", one PBKDF2 round), a table and a role grant, made
// once; every run starts from these bytes.
const std::vector<char>& database_image() {
    static const std::vector<char> image = fuzzfile::sqlite_image(
        scratch(),
        "CREATE TABLE SYSLOGIN (user_id INTEGER PRIMARY KEY, user_name VARCHAR(128) NOT NULL UNIQUE,"
        " password_hash VARCHAR(200));"
        "INSERT INTO SYSLOGIN VALUES (1, 'DBA', 'pbkdf2-sha256$1$000102030405060708090a0b0c0d0e0f$"
        "654c1e05719f5bd574e2296223cd9b137e4dc1cd41de6f247297da61c6a7d7cd');"
        "CREATE TABLE SYSROLEGRANT (grantee VARCHAR(128) NOT NULL COLLATE NOCASE, role_name VARCHAR(128) "
        "NOT NULL COLLATE NOCASE, grant_type VARCHAR(20) NOT NULL, PRIMARY KEY (grantee, role_name));"
        "INSERT INTO SYSROLEGRANT VALUES ('DBA', 'MANAGE REPLICATION', 'NO ADMIN');"
        "CREATE TABLE log (k VARCHAR(128), v LONG VARCHAR);");
    return image;
}

bool mentions_database(const std::string& text) {
    static const char word[] = "DATABASE";
    for (size_t i = 0; i + 8 <= text.size(); ++i) {
        size_t j = 0;
        while (j < 8 && (text[i + j] == word[j] || text[i + j] == word[j] + 32)) ++j;
        if (j == 8) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string definition = input.substr(0, nul);
    std::string then = nul == std::string::npos ? std::string() : input.substr(nul + 1).c_str();
    // CREATE DATABASE makes files where it is told: the store's own target covers it.
    if (mentions_database(definition) || mentions_database(then)) return 0;
    const std::vector<char>& image = database_image();
    fuzzfile::write(scratch(), image.data(), image.size());
    // A loop without an end stops at the limit within the fuzzer's time.
    esqlrt_control_procedure_steps(20000);
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    if (db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + scratch()).c_str())) {
        char buf[256];
        dbpp_execute_imm(&ca, definition.c_str(), 0);
        sqlerror_message(&ca, buf, sizeof buf);
        if (!then.empty()) {
            dbpp_execute_imm(&ca, then.c_str(), 0);
            sqlerror_message(&ca, buf, sizeof buf);
        }
        dbpp_rollback(&ca, 0);
    }
    db_fini(&ca);
    return 0;
}
