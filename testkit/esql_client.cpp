#include "testkit/esql_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace testkit {

std::string esql_message(_sqlca* ca) {
    char buf[256];
    return sqlerror_message(ca, buf, sizeof buf);
}

void esql_exec(_sqlca* ca, const std::string& sql) {
    dbpp_execute_imm(ca, sql.c_str(), 0);
    ASSERT_EQ(ca->sqlcode, 0) << sql << ": " << esql_message(ca);
}

std::string esql_text(_sqlca* ca, const char* sql) {
    sqlda* d = alloc_sqlda(1);
    d->sqld = 1;
    std::vector<char> buf(1100);
    d->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR;
    d->sqlvar[0].sqllen = 1024;
    d->sqlvar[0].sqldata = buf.data();
    dbpp_prepare_exec_drop(ca, sql, nullptr, d);
    free_sqlda(d);
    if (ca->sqlcode) return "#" + std::to_string(ca->sqlcode);
    uint16_t n;
    std::memcpy(&n, buf.data(), 2);
    return std::string(buf.data() + 2, n);
}

bool esql_double(_sqlca* ca, const char* sql, double* value) {
    sqlda* d = alloc_sqlda(1);
    d->sqld = 1;
    short indicator = 0;
    d->sqlvar[0].sqltype = ESQL_TYPE_DOUBLE | 1;
    d->sqlvar[0].sqllen = sizeof(double);
    d->sqlvar[0].sqldata = value;
    d->sqlvar[0].sqlind = &indicator;
    dbpp_prepare_exec_drop(ca, sql, nullptr, d);
    free_sqlda(d);
    return ca->sqlcode == 0 && indicator >= 0;
}

}  // namespace testkit
