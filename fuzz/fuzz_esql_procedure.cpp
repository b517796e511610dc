// Runtime stand-in: procedure definitions, calls, blocks and texts of several statements of any shape
// give an SQLCODE, never a crash or a hang; a procedure calling itself ends in an error, and a loop
// without an end ends at the step limit.
//
// Input: a definition text, a NUL byte, then a text run after it (a call, say). Without a NUL byte
// the text is also made the body of a procedure that first calls itself: calling it must end in an
// error, unless the body may catch errors (EXCEPTION, RESUME, HANDLER) or names the procedure.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

// Whether the text holds any of the words (upper case), in any case.
bool any_word(const std::string& text, std::initializer_list<const char*> words) {
    std::string upper(text);
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    for (const char* w : words)
        if (upper.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string definition = input.substr(0, nul);
    std::string then = nul == std::string::npos ? std::string() : input.substr(nul + 1).c_str();
    // Files made where the text says: the store's own target covers these statements.
    if (fuzzfile::may_write_a_database_file(definition) || fuzzfile::may_write_a_database_file(then))
        return 0;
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
        } else if (nul == std::string::npos &&
                   !any_word(definition, {"EXCEPTION", "RESUME", "HANDLER", "FZ_SELF"})) {
            dbpp_rollback(&ca, 0);
            const std::string self =
                "CREATE PROCEDURE fz_self() BEGIN CALL fz_self(); " + definition + "\nEND";
            dbpp_execute_imm(&ca, self.c_str(), 0);
            if (ca.sqlcode == 0) {
                dbpp_execute_imm(&ca, "CALL fz_self()", 0);
                if (ca.sqlcode >= 0) {
                    fprintf(stderr, "a procedure that calls itself ended with %d:\n%s\n", int(ca.sqlcode),
                            self.c_str());
                    std::abort();
                }
                sqlerror_message(&ca, buf, sizeof buf);
            }
        }
        dbpp_rollback(&ca, 0);
    }
    db_fini(&ca);
    return 0;
}
