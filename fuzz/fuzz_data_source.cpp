// Data sources: any ODBC ini file and any connect string give a result code and a record
// that can be released; a data source never supplies a data-source name of its own.
//
// Input: the connect string, a zero byte, then the ODBC ini file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_file.h"
#include "utils/config/conn_tables.h"
#include "utils/config/data_source.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzfile::make("odbc");
    setenv("ODBCINI", g_path.c_str(), 1);
    unsetenv("ODBC_INI");
    unsetenv("SQLCONNECT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
    if (!zero) return 0;
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(zero - data));
    fuzzfile::write(g_path, zero + 1, size - static_cast<size_t>(zero + 1 - data));

    a_string_parms parms{};
    int rc = ParseEsqlRtStringParms(text.c_str(), &parms);
    if (rc < PARSE_OK || rc > PARSE_TEXT_AFTER_HEADER) std::abort();
    FreeStringParms(&parms);

    // Every section name that the text may name, read directly.
    for (const char* name : {"fz", "ODBC", "a"}) {
        a_string_parms p{};
        rc = ReadProfile(name, &p, false, ESQLRT_ROWS);
        if (rc != PARSE_OK && rc != PARSE_DSN_NOT_FOUND && rc != PARSE_DSN_FILE_NOT_OPENED &&
            rc != PARSE_NO_MEMORY)
            std::abort();
        if (rc == PARSE_OK && (p.values[ESQLRT_DataSourceName] || p.values[ESQLRT_FileDataSourceName]))
            std::abort();
        FreeStringParms(&p);
        a_string_parms o{};
        ReadProfile_Oracle(name, &o, true);
        FreeStringParms(&o);
    }
    char out[64];
    GetODBCString("fz", "UID", out, sizeof out);
    if (strlen(out) >= sizeof out) std::abort();
    return 0;
}
