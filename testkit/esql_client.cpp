/*
 * Helpers that run SQL through the runtime on an area the caller has started, and supply values
 * for round-trip tests. Each call leaves its result code in that area, which is where the helpers
 * read success or failure. Two of them report failures to the test framework, the fetching ones
 * through their return value.
 */
#include "testkit/esql_client.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace testkit {

std::string esql_message(_sqlca* ca) {
    char buf[256];
    return sqlerror_message(ca, buf, sizeof buf);
}

void esql_exec(_sqlca* ca, const std::string& sql) {
    dbpp_execute_imm(ca, sql.c_str(), 0);
    // A failed assertion leaves only this function, so the caller's test goes on unless it checks
    // for fatal failures itself.
    ASSERT_EQ(ca->sqlcode, 0) << sql << ": " << esql_message(ca);
}

void esql_script(_sqlca* ca, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\ngo\n", start);
        // The last statement needs no "go"; start then passes the end of the text and the loop
        // stops. A closing "go" without a newline after it would stay part of the statement.
        if (end == std::string::npos) end = text.size();
        std::string stmt = text.substr(start, end - start);
        start = end + 4;
        // Comment lines only: nothing to run.
        bool only_comments = true;
        size_t line = 0;
        while (line < stmt.size()) {
            size_t next = stmt.find('\n', line);
            if (next == std::string::npos) next = stmt.size();
            std::string l = stmt.substr(line, next - line);
            // Only "--" at the very start of a line counts as a comment; an indented one makes the
            // statement run.
            if (l.find_first_not_of(" \t") != std::string::npos && l.compare(0, 2, "--") != 0)
                only_comments = false;
            line = next + 1;
        }
        if (only_comments) continue;
        dbpp_execute_imm(ca, stmt.c_str(), 0);
        // Not fatal, so the statements after a failed one still run.
        EXPECT_EQ(ca->sqlcode, 0) << stmt << esql_message(ca);
    }
}

std::string esql_text(_sqlca* ca, const char* sql) {
    sqlda* d = alloc_sqlda(1);
    d->sqld = 1;
    // Zeroed, with room for the two-byte length in front of the 1024 bytes of text.
    std::vector<char> buf(1100);
    d->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR;
    d->sqlvar[0].sqllen = 1024;
    d->sqlvar[0].sqldata = buf.data();
    dbpp_prepare_exec_drop(ca, sql, nullptr, d);
    free_sqlda(d);
    // Any nonzero code counts, warnings included: 100 gives "#100".
    if (ca->sqlcode) return "#" + std::to_string(ca->sqlcode);
    uint16_t n;
    std::memcpy(&n, buf.data(), 2);
    return std::string(buf.data() + 2, n);
}

bool esql_double(_sqlca* ca, const char* sql, double* value) {
    sqlda* d = alloc_sqlda(1);
    d->sqld = 1;
    short indicator = 0;
    // The low bit says that an indicator is supplied; it turns negative for null.
    d->sqlvar[0].sqltype = ESQL_TYPE_DOUBLE | 1;
    d->sqlvar[0].sqllen = sizeof(double);
    d->sqlvar[0].sqldata = value;
    d->sqlvar[0].sqlind = &indicator;
    dbpp_prepare_exec_drop(ca, sql, nullptr, d);
    free_sqlda(d);
    return ca->sqlcode == 0 && indicator >= 0;
}

std::vector<double> awkward_doubles(size_t count) {
    std::vector<double> values = {5e-324,
                                  2.2250738585072009e-308,
                                  2.2250738585072014e-308,
                                  DBL_MAX,
                                  -DBL_MAX,
                                  -0.0,
                                  0.1,
                                  1.0 / 3,
                                  0.30000000000000004,
                                  1.0000000000000002,
                                  1234567890123456.8,
                                  1e21,
                                  1e-7,
                                  4.802883472680285e-308,
                                  -6.4883151700602646e-307};
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(20261215);
    while (values.size() < count) {
        const uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        // The first test drops NaN, the second infinities, whose difference is NaN. A count below
        // 15 still returns the whole fixed list.
        if (d == d && d - d == 0) values.push_back(d);
    }
    return values;
}

const char* const kTimestampTexts[4] = {"2024-01-01 00:00:00", "2024-02-29 12:34:56.5",
                                        "1999-12-31 23:59:59.999999", "2024-01-01 00:00:00.000001"};

}  // namespace testkit
