// A test's own statements through the runtime, on an area it has started.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "esqlrt.h"

namespace testkit {

// The area's error text.
std::string esql_message(_sqlca* ca);

// Runs the statement; a failure fails the test with the statement and the error text.
void esql_exec(_sqlca* ca, const std::string& sql);

// Runs a reload script statement by statement (each ended by a line "go"); a statement that fails
// fails the test.
void esql_script(_sqlca* ca, const std::string& text);

// The one text value the statement gives (up to 1024 bytes), or "#<SQLCODE>" when it fails.
std::string esql_text(_sqlca* ca, const char* sql);

// The one double the statement gives, fetched as a double (not through its text); false when the
// statement fails or gives null.
bool esql_double(_sqlca* ca, const char* sql, double* value);

// Doubles whose text is easy to get wrong: subnormals, the largest, values that need 17 digits,
// values the engine's own reading misses, then random bit patterns (finite) up to count.
std::vector<double> awkward_doubles(size_t count);
// Timestamps of whole seconds and with fractions, as a user writes them.
extern const char* const kTimestampTexts[4];

// A connection of a test on an area of its own, disconnected and finished when it goes.
struct EsqlConnection {
    _sqlca ca{};
    EsqlConnection() { db_init(&ca); }
    ~EsqlConnection() {
        db_string_disconnect(&ca, "");
        db_fini(&ca);
    }
    EsqlConnection(const EsqlConnection&) = delete;
    EsqlConnection& operator=(const EsqlConnection&) = delete;
    // The SQLCODE of connecting with the connect string.
    int32_t connect(const std::string& text) {
        db_string_connect(&ca, text.c_str());
        return ca.sqlcode;
    }
    // The SQLCODE of running the statement.
    int32_t run(const std::string& sql) {
        dbpp_execute_imm(&ca, sql.c_str(), 0);
        return ca.sqlcode;
    }
};

}  // namespace testkit
