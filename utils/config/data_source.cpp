/*
 * Builds one record of connection parameters out of a connect text, the SQLCONNECT variable and a
 * data source section of an ini file. Precedence comes from order alone: a later source fills only
 * slots that are still empty, so the steps must not be swapped. Data sources are read through one
 * process-wide ini object under a lock, and the section taken from it is used after the lock is
 * released. When a merge fails, the data source's name goes into the record's error text, so
 * callers read that text before they free the record.
 */
#include "utils/config/data_source.h"

#include <cstring>
#include <mutex>
#include <new>

#include "utils/config/conn_tables.h"
#include "utils/config/ini_file.h"
#include "utils/os/prodfile.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

namespace {

// The ODBC ini object of the file read last; used and replaced only under the lock.
std::mutex g_ini_lock;
// Null until a file is read, after a failed open and after ProfileFini.
c_odbc_inifile* g_ini = nullptr;

// The error text lives in one extra slot behind the parameters, values[count]; without that buffer
// the call does nothing.
void set_error(a_string_parms* parms, const char* text) {
    if (parms->values && parms->values[parms->count]) {
        ut_strcpy(parms->values[parms->count], STRING_PARMS_ERROR_SIZE, text ? text : "");
    }
}

// The object for path, opened read-only (caller holds the lock). 0, 1 or 9.
int InitINIFile(const char* path) {
    // The same path reuses the open object. Another path replaces it, which is possible only
    // because users of the object hold the lock.
    if (g_ini && strcmp(g_ini->full_filename() ? g_ini->full_filename() : "", path) == 0) return PARSE_OK;
    delete g_ini;
    // The path was located already: it is taken as it stands.
    g_ini = new (std::nothrow) c_odbc_inifile(path, 1, 0, 0, e_cfg_ds_dir_product, 0, 0, 0);
    if (!g_ini || !g_ini->full_filename()) {
        delete g_ini;
        g_ini = nullptr;
        return PARSE_NO_MEMORY;
    }
    // The object is dropped on failure; if it stayed, the next call with this path would match
    // above and report success for a file that is not open.
    if (!g_ini->open_read_only()) {
        delete g_ini;
        g_ini = nullptr;
        return PARSE_DSN_FILE_NOT_OPENED;
    }
    return PARSE_OK;
}

// The value a row takes from the section, or null (the slot stays empty).
const char* lookup(const c_cfg_section* s, const char* long_name, const char* short_name,
                   const char* const* further) {
    // An empty long name falls through to the short name if the row has one, and otherwise ends
    // the search. Among the short and further names the first one present decides, even when its
    // value is empty: an empty short name hides a filled further one.
    const char* v = long_name ? s->get_value(long_name) : nullptr;
    if (v && *v) return v;
    if (v && !short_name) return nullptr;
    if (short_name) {
        if (const char* sv = s->get_value(short_name)) return *sv ? sv : nullptr;
    }
    for (const char* const* f = further; f && *f; ++f) {
        if (const char* fv = s->get_value(*f)) return *fv ? fv : nullptr;
    }
    return nullptr;
}

// The record is set up before anything else can fail, so the caller has one to free and to read
// the error text from. The name is put there at once and cleared when the section is found, so the
// returns in between report it without further work.
int read_profile(const char* name, a_string_parms* parms, bool file_dsn, unsigned n, bool oracle) {
    if (!InitSizedStringParms(parms, n)) return PARSE_NO_MEMORY;
    set_error(parms, name);
    if (!name) return PARSE_DSN_NOT_FOUND;
    char path[4097];
    const char* section_name = file_dsn ? "ODBC" : name;
    if ((file_dsn ? LS_QualifyFileDataSource(name, path, sizeof path)
                  : LS_QualifyOdbcIniFile(".odbc.ini", path, sizeof path, 1)) == 0)
        return PARSE_DSN_FILE_NOT_FOUND;
    c_cfg_section* section = nullptr;
    {
        // The lock covers choosing the file and reading the section. The section belongs to this
        // function from then on and is deleted at the end.
        std::lock_guard<std::mutex> lock(g_ini_lock);
        int rc = InitINIFile(path);
        if (rc != PARSE_OK) return rc;
        section = g_ini->read_section(section_name);
    }
    if (!section) return PARSE_DSN_NOT_FOUND;
    set_error(parms, "");
    int rc = PARSE_OK;
    for (uint32_t i = 0; i < n; ++i) {
        const char* long_name = nullptr;
        const char* short_name = nullptr;
        const char* const* further = nullptr;
        bool known = oracle ? ConnOpt_OracleOption_Strs(i, &long_name, &short_name, &further)
                            : ConnOpt_EsqlRtOption_Strs(i, &long_name, &short_name, &further);
        // The table may have fewer rows than n; the first unknown row ends the loop and the
        // remaining slots stay empty.
        if (!known) break;
        // A data source never names another.
        if (!oracle && (i == ESQLRT_DataSourceName || i == ESQLRT_FileDataSourceName)) continue;
        const char* v = lookup(section, long_name, short_name, further);
        if (!v) continue;
        // Of a stored NewPassword only "*" is taken. The checks on particular rows apply to the
        // main table alone, since the same number means another option in the Oracle table.
        if (!oracle && i == ESQLRT_NewPassword && strcmp(v, "*") != 0) continue;
        char* copy = !oracle && i == ESQLRT_ServerName ? ut_strndup(v, 250) : ut_strdup(v);
        // Values copied so far stay in the record for the caller to free; the break still reaches
        // the delete of the section.
        if (!copy) {
            rc = PARSE_NO_MEMORY;
            break;
        }
        parms->values[i] = copy;
    }
    delete section;
    return rc;
}

// Empty slots among the first 50 take the source's value (moved, not copied).
void fill_empty(a_string_parms* parms, a_string_parms* source) {
    // The limit keeps to the smaller record, so the error slot behind the parameters is not moved:
    // 50 slots filled from 77 give n = 50.
    unsigned n = parms->count < source->count ? parms->count : source->count;
    if (n > ESQLRT_ROWS) n = ESQLRT_ROWS;
    for (unsigned i = 0; i < n; ++i) {
        if (!parms->values[i] && source->values[i]) {
            parms->values[i] = source->values[i];
            // Ownership has moved; without the null, freeing source would release the value a
            // second time.
            source->values[i] = nullptr;
        }
    }
}

// A data source named by slot into source, merged into parms; its name is the error text.
int merge_data_source(a_string_parms* parms, unsigned slot, bool file_dsn) {
    a_string_parms source{};
    int rc = ReadProfile(parms->values[slot], &source, file_dsn, ESQLRT_ROWS);
    if (rc != PARSE_OK) {
        // The source record and its own error text are freed below, so the name is written into
        // parms.
        set_error(parms, parms->values[slot]);
    } else {
        fill_empty(parms, &source);
    }
    FreeStringParms(&source);
    return rc;
}

}  // namespace

int ReadProfile(const char* name, a_string_parms* parms, bool file_dsn, unsigned n) {
    return read_profile(name, parms, file_dsn, n, false);
}

int ReadProfile_Oracle(const char* name, a_string_parms* parms, bool file_dsn) {
    return read_profile(name, parms, file_dsn, ORACLE_ROWS, true);
}

void GetODBCString(const char* dsn, const char* key, char* out, size_t size) {
    // Emptied first, so a return for a missing file, section or value leaves an empty string.
    if (out && size) out[0] = '\0';
    if (!dsn || !key || !out || !size) return;
    char path[4097];
    if (LS_QualifyOdbcIniFile(".odbc.ini", path, sizeof path, 1) == 0) return;
    c_cfg_section* section = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_ini_lock);
        if (InitINIFile(path) != PARSE_OK) return;
        section = g_ini->read_section(dsn);
    }
    if (!section) return;
    const char* v = section->get_value(key);
    if (v && *v) ut_strcpy(out, size, v);
    delete section;
}

void ProfileFini() {
    std::lock_guard<std::mutex> lock(g_ini_lock);
    if (g_ini) g_ini->close();
    delete g_ini;
    // The null lets a later read open the file anew and makes a second call harmless.
    g_ini = nullptr;
}

int AddSQLCONNECTDefaults(a_string_parms* parms, bool keep, int32_t* order) {
    if (!parms || !parms->values) return PARSE_NO_MEMORY;
    // The switch is read from the record, so the connect text must be parsed into parms before
    // this call.
    const char* ignore =
        parms->count > ESQLRT_IgnoreSQLCONNECT ? parms->values[ESQLRT_IgnoreSQLCONNECT] : nullptr;
    if (ignore && stricmp(ignore, "YES") == 0) return PARSE_OK;
    char text[1024];
    if (!ut_getenv("SQLCONNECT", text, sizeof text)) return PARSE_OK;
    a_string_parms extra{};
    int rc = PARSE_OK;
    if (!InitSizedStringParms(&extra, ESQLRT_ROWS + 27)) {
        rc = PARSE_NO_MEMORY;
    } else {
        rc = ParseKeyValueString(text, &extra, MapEsqlRtOptionTable, true, keep, false, order);
        // The text is copied over because extra is freed before the return.
        if (rc != PARSE_OK && rc != PARSE_NO_MEMORY) set_error(parms, StringParmsErrorText(&extra));
    }
    cfg_wipe(text, sizeof text);  // it may hold a password
    if (rc == PARSE_OK) {
        // Noted before the fill, which may set this slot. If the record had named a source, that
        // name stays and the one from SQLCONNECT is dropped with extra; only a name that came from
        // SQLCONNECT is merged here.
        bool had_dsn = parms->values[ESQLRT_DataSourceName] != nullptr;
        fill_empty(parms, &extra);
        if (!had_dsn && parms->values[ESQLRT_DataSourceName])
            rc = merge_data_source(parms, ESQLRT_DataSourceName, false);
    }
    FreeStringParms(&extra);
    return rc;
}

int ParseEsqlRtStringParms(const char* text, a_string_parms* parms) {
    if (!parms) return PARSE_NO_MEMORY;
    int rc = ParseStringParmsStringOnly(text, parms);
    if (rc != PARSE_OK) return rc;
    // Must run before the connect text's data source is merged, or the source's values would
    // occupy slots that SQLCONNECT should win.
    rc = AddSQLCONNECTDefaults(parms, false, nullptr);
    if (rc != PARSE_OK) return rc;
    // With both kinds of name present only the DSN is read.
    if (parms->values[ESQLRT_DataSourceName]) {
        rc = merge_data_source(parms, ESQLRT_DataSourceName, false);
    } else if (parms->values[ESQLRT_FileDataSourceName]) {
        rc = merge_data_source(parms, ESQLRT_FileDataSourceName, true);
    }
    if (rc != PARSE_OK) return rc;
    // Done last because the value may have come from any of the three sources.
    if (char* value = parms->values[ESQLRT_Encryption]) {
        char* normalized = nullptr;
        rc = ParseEncryptionString(value, &normalized);
        if (rc != PARSE_OK) {
            // Only the part before any options: these may hold the identity password.
            char shown[STRING_PARMS_ERROR_SIZE];
            // For "tls(identity=a;identity_password=b)" the span is 3 and the error text becomes
            // "tls".
            ut_strncpy(shown, sizeof shown, value, strcspn(value, "({"));
            set_error(parms, shown);
            cfg_wipe(shown, sizeof shown);
            return rc;
        }
        if (normalized) {
            // The slot takes its own copy, since the normalized text is released with
            // FreeConnectString and slots with cfg_free_text. Copying before the old value is
            // freed leaves the record whole when memory is short.
            char* copy = ut_strdup(normalized);
            FreeConnectString(normalized);
            if (!copy) return PARSE_NO_MEMORY;
            cfg_free_text(value);
            parms->values[ESQLRT_Encryption] = copy;
        }
    }
    return PARSE_OK;
}

int RuntimeConnectString(const char* text, char** out, a_string_parms* parms) {
    *out = nullptr;
    a_string_parms own{};
    // A trial parse into a record of its own, just to learn whether the text is readable and names
    // a source; parms stays untouched if the text goes on as it stands.
    const bool readable = ParseStringParmsStringOnly(text, &own) == PARSE_OK;
    const bool names_source =
        readable && (own.values[ESQLRT_DataSourceName] || own.values[ESQLRT_FileDataSourceName]);
    FreeStringParms(&own);
    char sqlconnect[2];
    // An SQLCONNECT that is set but empty counts as not set.
    if (!readable ||
        (!names_source && !(ut_getenv("SQLCONNECT", sqlconnect, sizeof sqlconnect) && sqlconnect[0])))
        return PARSE_OK;
    int rc = ParseEsqlRtStringParms(text, parms);
    if (rc != PARSE_OK) return rc;
    // The names can go only now, as the merge above needed them to find the source.
    for (unsigned slot : {unsigned{ESQLRT_DataSourceName}, unsigned{ESQLRT_FileDataSourceName}}) {
        cfg_free_text(parms->values[slot]);
        parms->values[slot] = nullptr;
    }
    *out = BuildConnectString(parms, false);
    return *out ? PARSE_OK : PARSE_NO_MEMORY;
}

std::string ConnectDatabaseKey(const char* text) {
    std::string key;
    if (text == nullptr || *text == 0) return key;
    a_string_parms parms{};
    // A text that fails to parse and one without a key both give an empty string. The key is
    // copied out before the record is freed.
    if (ParseEsqlRtStringParms(text, &parms) == PARSE_OK && parms.values &&
        parms.count > ESQLRT_DatabaseKey && parms.values[ESQLRT_DatabaseKey])
        key = parms.values[ESQLRT_DatabaseKey];
    FreeStringParms(&parms);
    return key;
}
