// Data sources: any ODBC ini file and any connect string give a result code and a record
// that can be released; a data source never supplies a data-source name of its own. The text a
// runtime is handed for the connect string names no data source and reads back as the same values.
//
// Input: the connect string, a zero byte, then the ODBC ini file (also the file data source
// "x.dsn").
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_file.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"

namespace {

std::string g_path;
std::string g_file_dsn;

// The text handed to a runtime for text: none, or one that names no data source and reads back
// as the values the merge gave (as the parser stores them: a data source's values are taken as the
// file holds them). A value of the data source the parser refuses is the runtime's to refuse.
void check_runtime_text(const char* text) {
    a_string_parms merged{};
    const int merged_rc = ParseEsqlRtStringParms(text, &merged);
    a_string_parms error{};
    char* handed = nullptr;
    const int rc = RuntimeConnectString(text, &handed, &error);
    FreeStringParms(&error);
    if (handed) {
        if (rc != PARSE_OK || merged_rc != PARSE_OK) std::abort();
        a_string_parms back{};
        const int back_rc = ParseEngString(handed, &back);
        if (back_rc != PARSE_OK && back_rc != PARSE_BAD_VALUE) std::abort();
        if (back.values[ESQLRT_DataSourceName] || back.values[ESQLRT_FileDataSourceName]) std::abort();
        for (unsigned i = 0; back_rc == PARSE_OK && i < ESQLRT_ROWS; ++i) {
            if (i == ESQLRT_DataSourceName || i == ESQLRT_FileDataSourceName) continue;
            const char* a = merged.values[i];
            if (a && MapEsqlRtOptionTable[i].post_process) a = MapEsqlRtOptionTable[i].post_process(a);
            if (a && !*a) a = nullptr;
            const char* b = back.values[i];
            if ((a == nullptr) != (b == nullptr) || (a && strcmp(a, b) != 0)) std::abort();
        }
        FreeStringParms(&back);
    }
    FreeConnectString(handed);
    FreeStringParms(&merged);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = fuzzfile::make_folder("odbc");
    fuzzfile::remove_at_exit(dir);
    g_path = dir + "/odbc.ini";
    g_file_dsn = dir + "/x.dsn";
    setenv("ODBCINI", g_path.c_str(), 1);
    setenv("ODBCHOME", dir.c_str(), 1);
    unsetenv("ODBC_INI");
    unsetenv("SQLCONNECT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
    if (!zero) return 0;
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(zero - data));
    fuzzfile::write(g_path, zero + 1, size - static_cast<size_t>(zero + 1 - data));
    fuzzfile::write(g_file_dsn, zero + 1, size - static_cast<size_t>(zero + 1 - data));

    a_string_parms parms{};
    int rc = ParseEsqlRtStringParms(text.c_str(), &parms);
    if (rc < PARSE_OK || rc > PARSE_TEXT_AFTER_HEADER) std::abort();
    FreeStringParms(&parms);
    check_runtime_text(text.c_str());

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
