/*
 * Describes the options of each kind of connection string as a table of names and gives every kind
 * its own parser, with a builder for several of them. A parser sizes the parameter block to its
 * table's row count and hands text and table to the shared key/value parser; a builder passes the
 * block and the same table back. A row's position is its index, so row order and the row-count
 * constants must stay in step with the tables. Look-ups walk a table to the row whose long name is
 * null, which ends each one.
 */
#include "utils/config/conn_tables.h"

#include <cstring>

#include "utils/config/value_parse.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_mbcs.h"

namespace {

// Short forms for the post-processor column. YN reduces a value to YES or NO, YNA also lets AUTO
// through, and CNT checks for a count but hands the text back as it was.
constexpr a_value_post_processor YN = post_process_yesno;
constexpr a_value_post_processor YNA = post_process_yesnoauto;
constexpr a_value_post_processor CNT = post_process_nonneg_int;

// Further names for a row, ended by null because row_names walks the list without a length. "eng"
// in any case finds the ServerName row through this list, as that row has no short name.
const char* const kServerNames[] = {"Server", "ENG", "EngineName", nullptr};
const char* const kDSNNames[] = {"DSN", "Data Source", nullptr};
// Shared by the EncodedPassword rows of two tables, so a name added here is accepted in both.
const char* const kENPNames[] = {"EncryptedPassword", nullptr};
const char* const kMSAppNames[] = {"MSApp", "KeysInSQLStatistics", nullptr};
// Names are compared whole, so "certificate" here does not catch certificate_company,
// certificate_name or certificate_unit, which have rows of their own in the same table.
const char* const kTrustedNames[] = {
    "trusted_certificate", "trusted_root", "trusted_roots", "certificate",
    "certificates",        "cert",         "certs",         "trusted_root_file",
    "trusted_root_files",  nullptr};

}  // namespace

// Rows: long name, short name, further names, post-processor, raw, secret.
const a_key_value_map MapEsqlRtOptionTable[] = {
    {"UserID", "UID", nullptr, nullptr, false, false},
    {"Password", "PWD", nullptr, nullptr, false, true},
    {"DatabaseName", "DBN", nullptr, nullptr, false, false},
    {"DatabaseFile", "DBF", nullptr, nullptr, false, false},
    {"DatabaseSwitches", "DBS", nullptr, nullptr, false, false},
    {"ServerName", nullptr, kServerNames, nullptr, false, false},
    {"Unconditional", "UNC", nullptr, YN, false, false},
    {"StartLine", "START", nullptr, nullptr, true, false},
    {"ConnectionName", "CON", nullptr, nullptr, false, false},
    {"AutoStop", "ASTOP", nullptr, YN, false, false},
    {"DataSourceName", nullptr, kDSNNames, nullptr, false, false},
    {"Integrated", "INT", nullptr, YN, false, false},
    {"FileDataSourceName", "FILEDSN", nullptr, nullptr, false, false},
    {"EncodedPassword", "ENP", kENPNames, nullptr, false, true},
    {"CommBufferSize", "CBSIZE", nullptr, CNT, false, false},
    {"Debug", "DBG", nullptr, YN, false, false},
    {"Encryption", "ENC", nullptr, nullptr, true, false},
    {"LivenessTimeout", "LTO", nullptr, CNT, false, false},
    {"LogFile", "LOG", nullptr, nullptr, false, false},
    {"DisableMultiRowFetch", "DMRF", nullptr, YN, false, false},
    {"CommLinks", "LINKS", nullptr, nullptr, true, false},
    {"AutoStart", "ASTART", nullptr, YN, false, false},
    {"Charset", "CS", nullptr, nullptr, false, false},
    {"ForceStart", "FORCE", nullptr, YN, false, false},
    {"PktDump", "DUMP", nullptr, nullptr, false, false},
    {"AppInfo", "APP", nullptr, nullptr, false, false},
    {"PrefetchRows", "PROWS", nullptr, CNT, false, false},
    {"PrefetchBuffer", "PBUF", nullptr, CNT, false, false},
    {"DatabaseKey", "DBKEY", nullptr, nullptr, false, true},
    {"Compress", "COMP", nullptr, YN, false, false},
    {"CompressionThreshold", "COMPTH", nullptr, CNT, false, false},
    {"IdleTimeout", "IDLE", nullptr, CNT, false, false},
    {"Language", "LANG", nullptr, nullptr, false, false},
    {"LazyClose", "LCLOSE", nullptr, YNA, false, false},
    {"IgnoreSQLCONNECT", nullptr, nullptr, YN, false, false},
    {"IgnoreCache", nullptr, nullptr, YN, false, false},
    {"RetryConnectionTimeout", "RetryConnTO", nullptr, CNT, false, false},
    {"Kerberos", "KRB", nullptr, nullptr, false, false},
    {"TraceLevel", "TRACE", nullptr, nullptr, false, false},
    {"TraceLog", "TLOG", nullptr, nullptr, false, false},
    {"NewPassword", "NEWPWD", nullptr, nullptr, false, true},
    {"Elevate", nullptr, nullptr, YN, false, false},
    {"ConnectionPool", "CPOOL", nullptr, nullptr, true, false},
    {"Host", nullptr, nullptr, nullptr, false, false},
    {"NodeType", "NODE", nullptr, nullptr, false, false},
    {"AppConnTimeout", nullptr, nullptr, CNT, false, false},
    {"LogicalServer", "LS", nullptr, nullptr, false, false},
    {"Redirect", nullptr, nullptr, YN, false, false},
    {"SecurityToken", nullptr, nullptr, nullptr, false, true},
    {"ClientFileValidator", "CFV", nullptr, nullptr, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// Used alone by the ODBC parser and also appended to the embedded SQL rows by
// ConnOpt_CombinedTable. A new row therefore shifts the indexes of the rows after it in both
// places, and ODBC_ROWS has to grow with it.
const a_key_value_map MapODBCOptionTable[] = {
    {"Description", nullptr, nullptr, nullptr, false, false},
    {"MSApplications", nullptr, kMSAppNames, YN, false, false},
    {"PreventNotCapable", nullptr, nullptr, YN, false, false},
    {"TranslationName", nullptr, nullptr, nullptr, false, false},
    {"TranslationDLL", nullptr, nullptr, nullptr, false, false},
    {"TranslationOption", nullptr, nullptr, nullptr, false, false},
    {"Driver", nullptr, nullptr, nullptr, false, false},
    {"LazyAutocommit", nullptr, nullptr, YN, false, false},
    {"LazierAutocommit", nullptr, nullptr, YN, false, false},
    {"AutoPreCommit", nullptr, nullptr, YN, false, false},
    {"VBRDO", nullptr, nullptr, YN, false, false},
    {"DescribeCursor", nullptr, nullptr, nullptr, false, false},
    {"IsolationLevel", nullptr, nullptr, nullptr, false, false},
    {"Delphi", nullptr, nullptr, nullptr, false, false},
    {"SAVEFILE", nullptr, nullptr, nullptr, false, false},
    {"InitString", nullptr, nullptr, nullptr, true, false},
    {"GetTypeInfoChar", nullptr, nullptr, YN, false, false},
    {"PrefetchOnOpen", nullptr, nullptr, YN, false, false},
    {"SuppressWarnings", nullptr, nullptr, YN, false, false},
    {"Database", nullptr, nullptr, nullptr, false, false},
    {"Escape", nullptr, nullptr, nullptr, false, false},
    {"MatView", nullptr, nullptr, nullptr, false, false},
    {"SuppressInfoForDataTypes", nullptr, nullptr, nullptr, false, false},
    {"OstraSecureAuthentication", nullptr, nullptr, nullptr, false, false},
    {"ClientAutocommit", nullptr, nullptr, YN, false, false},
    {"MaxLength", nullptr, nullptr, nullptr, false, false},
    {"SkipRetryWithSingleRowMode", nullptr, nullptr, YN, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// No row has a post-processor, so this table neither checks nor normalises a value. SID is both
// long and short name, which changes nothing because the long name is compared first.
const a_key_value_map MapOracleOptionTable[] = {
    {"DataSourceName", "DSN", nullptr, nullptr, false, false},
    {"Driver", nullptr, nullptr, nullptr, false, false},
    {"UserID", "UID", nullptr, nullptr, false, false},
    {"Password", "PWD", nullptr, nullptr, false, true},
    {"SID", "SID", nullptr, nullptr, false, false},
    {"EncodedPassword", "ENP", kENPNames, nullptr, false, true},
    {"ProcResults", "PROC", nullptr, nullptr, false, false},
    {"ArraySize", "SIZE", nullptr, nullptr, false, false},
    {"EnableMSDTC", "EDTC", nullptr, nullptr, false, false},
    {"ProcOwner", "POWNER", nullptr, nullptr, false, false},
    {"ServiceName", "SN", nullptr, nullptr, false, false},
    {"FetchArraySize", "FSIZE", nullptr, nullptr, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// Indexes belong to one table only: UID is row 2 here but row 0 in the embedded SQL table, so an
// index must never be carried from one table to another.
const a_key_value_map MapVornOptionTable[] = {
    {"ASHost", "HOST", nullptr, nullptr, false, false}, {"SysNR", "SNR", nullptr, nullptr, false, false},
    {"User", "UID", nullptr, nullptr, false, false},    {"Password", "PWD", nullptr, nullptr, false, true},
    {"Client", "CLI", nullptr, nullptr, false, false},  {"Lang", "LA", nullptr, nullptr, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// Short names are unique to a table, not across tables. DBS means DownloadBufferSize here but
// DatabaseSwitches in the embedded SQL table, and SN means SiteScriptName here but ServiceName in
// the Oracle one. Numeric options such as ConflictRetries carry no count check.
const a_key_value_map MapDBTOptionTable[] = {
    {"Memory", "MEM", nullptr, nullptr, false, false},
    {"FireTriggers", "FT", nullptr, YN, false, false},
    {"SendTriggers", "ST", nullptr, YN, false, false},
    {"SendColumnNames", "SCN", nullptr, YN, false, false},
    {"Verbose", "V", nullptr, YN, false, false},
    {"Debug", "DBG", nullptr, YN, false, false},
    {"OfflineDirectory", "DIR", nullptr, nullptr, false, false},
    {"ScriptVersion", "SV", nullptr, nullptr, false, false},
    {"Schedule", "SCH", nullptr, nullptr, false, false},
    {"Increment", "INC", nullptr, nullptr, false, false},
    {"LockTables", "LT", nullptr, nullptr, false, false},
    {"ConflictRetries", "CR", nullptr, nullptr, false, false},
    {"DisablePolling", "P", nullptr, YN, false, false},
    {"PollingPeriod", "PP", nullptr, nullptr, false, false},
    {"IgnoreHookErrors", "EH", nullptr, YN, false, false},
    {"SiteScriptName", "SN", nullptr, nullptr, false, false},
    {"IgnoreScheduling", "ISC", nullptr, YN, false, false},
    {"NewFerrantPwd", "MN", nullptr, nullptr, false, true},
    {"FerrantPwd", "MP", nullptr, nullptr, false, true},
    {"SendDownloadACK", "SA", nullptr, YN, false, false},
    {"ErrorLogSendLimit", "EL", nullptr, nullptr, false, false},
    {"TableOrder", "TOR", nullptr, nullptr, false, false},
    {"DownloadBufferSize", "DBS", nullptr, nullptr, false, false},
    {"CommunicationType", "CTP", nullptr, nullptr, false, false},
    {"CommunicationAddress", "ADR", nullptr, nullptr, false, false},
    {"VerboseMin", "VM", nullptr, YN, false, false},
    {"VerboseRowCounts", "VN", nullptr, YN, false, false},
    {"VerboseOptions", "VO", nullptr, YN, false, false},
    {"VerboseRowValues", "VR", nullptr, YN, false, false},
    {"VerboseHooks", "VS", nullptr, YN, false, false},
    {"VerboseUpload", "VU", nullptr, YN, false, false},
    {"HoverRescanThreshold", "HRT", nullptr, nullptr, false, false},
    {"UploadOnly", "UO", nullptr, YN, false, false},
    {"DownloadOnly", "DS", nullptr, YN, false, false},
    {"VerboseDownload", "VD", nullptr, YN, false, false},
    {"ContinueDownload", "CD", nullptr, YN, false, false},
    {"DownloadReadSize", "DRS", nullptr, nullptr, false, false},
    {"MirrorLogDirectory", "MLD", nullptr, nullptr, false, false},
    {"NoSyncOnStartup", "NSS", nullptr, YN, false, false},
    {"TableOrderChecking", "TOC", nullptr, YN, false, false},
    {"BufferDownload", "BD", nullptr, YN, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// Rows have a long name only, so a key must be spelled out in full, though in any case.
const a_key_value_map MapAppInfoOptionTable[] = {
    {"IP", nullptr, nullptr, nullptr, false, false},
    {"HOST", nullptr, nullptr, nullptr, false, false},
    {"OS", nullptr, nullptr, nullptr, false, false},
    {"PID", nullptr, nullptr, nullptr, false, false},
    {"THREAD", nullptr, nullptr, nullptr, false, false},
    {"EXE", nullptr, nullptr, nullptr, false, false},
    {"VERSION", nullptr, nullptr, nullptr, false, false},
    {"APPINFO", nullptr, nullptr, nullptr, false, false},
    {"API", nullptr, nullptr, nullptr, false, false},
    {"TIMEZONEADJUSTMENT", nullptr, nullptr, nullptr, false, false},
    {"OSUSER", nullptr, nullptr, nullptr, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// The first row gathers the many spellings of the trusted certificate option under one index, so
// code that reads the result has a single place to look. Only fips is normalised to YES or NO; the
// other switches keep the text they were given.
const a_key_value_map MapTLSOptionTable[] = {
    {"trusted_certificates", nullptr, kTrustedNames, nullptr, false, false},
    {"certificate_company", "company", nullptr, nullptr, false, false},
    {"certificate_name", "name", nullptr, nullptr, false, false},
    {"certificate_unit", "unit", nullptr, nullptr, false, false},
    {"identity", nullptr, nullptr, nullptr, false, false},
    {"identity_password", nullptr, nullptr, nullptr, false, true},
    {"tls_type", nullptr, nullptr, nullptr, false, false},
    {"fips", nullptr, nullptr, YN, false, false},
    {"skip_certificate_name_check", "skip_cert_name_check", nullptr, nullptr, false, false},
    {"allow_expired_certificates", "allow_expired_certs", nullptr, nullptr, false, false},
    {"min_tls_version", "min_tls_vers", nullptr, nullptr, false, false},
    {"sni_hostname", nullptr, nullptr, nullptr, false, false},
    {"direct", nullptr, nullptr, nullptr, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// No row has a post-processor, so Timeout is not checked as a count here, although the option of
// the same name in the connection pool table is.
const a_key_value_map MapTCPIPOptionTable[] = {
    {"Host", "IP", nullptr, nullptr, false, false},
    {"Broadcast", "BCAST", nullptr, nullptr, false, false},
    {"Timeout", "TO", nullptr, nullptr, false, false},
    {"DoBroadcast", "DoBroad", nullptr, nullptr, false, false},
    {"Port", "ServerPort", nullptr, nullptr, false, false},
    {"MyIP", "Me", nullptr, nullptr, false, false},
    {"ReceiveBufferSize", "RcvBufSz", nullptr, nullptr, false, false},
    {"SendBufferSize", "SndBufSz", nullptr, nullptr, false, false},
    {"LocalOnly", "LO", nullptr, nullptr, false, false},
    {"ClientPort", "CPort", nullptr, nullptr, false, false},
    {"VerifyServerName", "Verify", nullptr, nullptr, false, false},
    {"LDAP", "LDAP", nullptr, nullptr, false, false},
    {"ipv6", "v6", nullptr, nullptr, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// Every row goes through the count check, so a negative or non-numeric value is refused by the
// post-processor.
const a_key_value_map MapCPoolOptionTable[] = {
    {"Timeout", "TO", nullptr, CNT, false, false},
    {"MaxCached", nullptr, nullptr, CNT, false, false},
    {"StartCachingAfter", nullptr, nullptr, CNT, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// The long names are in lower case, but matching ignores case, so "Action" finds its row as well.
// The password and key rows are the ones marked secret.
const a_key_value_map MapDBLsnOptionTable[] = {
    {"recipient", nullptr, nullptr, nullptr, false, false},
    {"message", nullptr, nullptr, nullptr, false, false},
    {"message_start", nullptr, nullptr, nullptr, false, false},
    {"subject", nullptr, nullptr, nullptr, false, false},
    {"content", nullptr, nullptr, nullptr, false, false},
    {"sender", nullptr, nullptr, nullptr, false, false},
    {"action", nullptr, nullptr, nullptr, false, false},
    {"altaction", nullptr, nullptr, nullptr, false, false},
    {"continue", nullptr, nullptr, YN, false, false},
    {"maydial", nullptr, nullptr, YN, false, false},
    {"confirm_delivery", nullptr, nullptr, YN, false, false},
    {"confirm_action", nullptr, nullptr, YN, false, false},
    {"poll_track_connect", nullptr, nullptr, nullptr, false, false},
    {"poll_track_sv", nullptr, nullptr, nullptr, false, false},
    {"poll_track_user", nullptr, nullptr, nullptr, false, false},
    {"poll_track_pwd", nullptr, nullptr, nullptr, false, true},
    {"poll_connect", nullptr, nullptr, nullptr, false, false},
    {"poll_notifier", nullptr, nullptr, nullptr, false, false},
    {"poll_key", nullptr, nullptr, nullptr, false, true},
    {"poll_every", nullptr, nullptr, CNT, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// Counts up to the row with a null long name and leaves that row out: the connection pool table
// gives 3, and a table holding only the end row gives 0. The table must not be null.
unsigned ConnOpt_TableRows(const a_key_value_map* table) {
    unsigned n = 0;
    while (table[n].long_name) ++n;
    return n;
}

// ---- Post-processors ------------------------------------------------------------------------

const char* post_process_yesno(const char* value) {
    // Turns whatever spelling ParseYesNo accepts into one of two constant strings, so later code
    // can compare against a single form. The result is never allocated and must not be freed; null
    // means the value was refused.
    uint32_t flag = 0;
    if (!ParseYesNo(value, &flag, 1)) return nullptr;
    return flag ? "YES" : "NO";
}

// Tries yes/no first and falls back to AUTO in any case, so "auto" gives "AUTO". The null check
// protects only the comparison, as a null value has already been passed to post_process_yesno.
const char* post_process_yesnoauto(const char* value) {
    if (const char* yn = post_process_yesno(value)) return yn;
    if (value && ascii::compare_nocase(value, "AUTO") == 0) return "AUTO";
    return nullptr;
}

// Accepts a value only if its first character after white space is a digit and knumber can read
// it. A sign fails the digit test, so "-5" and "+5" both give null, as does an empty string.
const char* post_process_nonneg_int(const char* value) {
    if (!value) return nullptr;
    const char* p = value;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
        // Steps by the character length of the current code page; a length of 0 counts as 1, so
        // the loop always moves on.
        unsigned n = ut_mbcs().os_char_len(static_cast<unsigned char>(*p));
        p += n ? n : 1;
    }
    if (*p < '0' || *p > '9') return nullptr;
    uint64_t number = 0;
    // Reads from the start of value and not from p, so knumber has to cope with the leading white
    // space itself. The number is dropped, since only success matters here.
    if (!knumber(value, &number, 0, 1, 1, nullptr)) return nullptr;
    // The caller gets its own pointer back, white space included, and not a new string.
    return value;
}

// ---- Per-table parsers and builders ---------------------------------------------------------

namespace {

// Common path of the parsers below. rows must be the table's row count without the end row,
// because it sets the size of parms, while the table is what the text is matched against.
int parse_table(const char* text, a_string_parms* parms, const a_key_value_map* table, unsigned rows,
                bool engine, bool keep, bool ignore, int32_t* order) {
    // Comes first because the parser needs the block in its full size. When memory is short, the
    // text is not looked at.
    if (!InitSizedStringParms(parms, rows)) return PARSE_NO_MEMORY;
    return ParseKeyValueString(text, parms, table, engine, keep, ignore, order);
}

}  // namespace

// Knows the ODBC rows only, so a key such as UID has no row here. A string that mixes both kinds
// belongs to ParseODBCAndEsqlRtString.
int ParseODBCStringParms(const char* text, a_string_parms* parms) {
    return parse_table(text, parms, MapODBCOptionTable, ODBC_ROWS, false, false, false, nullptr);
}
// parms must have been sized for this same table, since its entries have meaning only through the
// row order. That holds for each builder below too.
char* BuildODBCString(const a_string_parms* parms) {
    return build_connect_string(parms, MapODBCOptionTable, ";", false);
}

// The one parser that sets engine and can pass an order array on. The single flag drives both keep
// and ignore, so a caller cannot choose them separately.
int ParseODBCAndEsqlRtString(const char* text, a_string_parms* parms, bool flag, int32_t* order) {
    return parse_table(text, parms, ConnOpt_CombinedTable(), COMBINED_ROWS, true, flag, flag, order);
}
// Needs a block made for the combined table. One from ParseODBCStringParms is too short and starts
// at a different row.
char* BuildODBCAndEsqlRtString(const a_string_parms* parms) {
    return build_connect_string(parms, ConnOpt_CombinedTable(), ";", false);
}

// All three switches are off, as in the other parsers that leave the caller no choice, except the
// one for AppInfo.
int ParseOracleStringParms(const char* text, a_string_parms* parms) {
    return parse_table(text, parms, MapOracleOptionTable, ORACLE_ROWS, false, false, false, nullptr);
}
char* BuildOracleString(const a_string_parms* parms) {
    return build_connect_string(parms, MapOracleOptionTable, ";", false);
}

int ParseVornStringParms(const char* text, a_string_parms* parms) {
    return parse_table(text, parms, MapVornOptionTable, VORN_ROWS, false, false, false, nullptr);
}

int ParseDBTStringParms(const char* text, a_string_parms* parms) {
    return parse_table(text, parms, MapDBTOptionTable, DBT_ROWS, false, false, false, nullptr);
}
// Joins with commas where the other builders here use semicolons, so its text cannot be swapped
// with theirs.
char* BuildDBTString(const a_string_parms* parms) {
    return build_connect_string(parms, MapDBTOptionTable, ",", false);
}

// Sets ignore for every call, unlike the TLS and TCP/IP parsers, which leave it to the caller.
int ParseAppInfoStringParms(const char* text, a_string_parms* parms) {
    return parse_table(text, parms, MapAppInfoOptionTable, APPINFO_ROWS, false, false, true, nullptr);
}
char* BuildAppInfoString(const a_string_parms* parms) {
    return build_connect_string(parms, MapAppInfoOptionTable, ";", false);
}

// ignore goes straight to the shared parser, so the same text can give a different result for
// callers that pass different values.
int ParseTLSStringParms(const char* text, a_string_parms* parms, bool ignore) {
    return parse_table(text, parms, MapTLSOptionTable, TLS_ROWS, false, false, ignore, nullptr);
}
char* BuildTLSString(const a_string_parms* parms) {
    return build_connect_string(parms, MapTLSOptionTable, ";", false);
}

int ParseTCPIPStringParms(const char* text, a_string_parms* parms, bool ignore) {
    return parse_table(text, parms, MapTCPIPOptionTable, TCPIP_ROWS, false, false, ignore, nullptr);
}
char* BuildTCPIPString(const a_string_parms* parms) {
    return build_connect_string(parms, MapTCPIPOptionTable, ";", false);
}

// Every row of this table has the count check, so the values it takes are counts alone.
int ParseCPoolStringParms(const char* text, a_string_parms* parms) {
    return parse_table(text, parms, MapCPoolOptionTable, CPOOL_ROWS, false, false, false, nullptr);
}

int ParseDBLsnStringParms(const char* text, a_string_parms* parms) {
    return parse_table(text, parms, MapDBLsnOptionTable, DBLSN_ROWS, false, false, false, nullptr);
}

// ---- Row look-ups ---------------------------------------------------------------------------

namespace {

// Compares whole names without regard to case, in the order long, short, further. For "eng" on the
// ServerName row the long name differs, the short name is null and skipped, and the second further
// name matches. The end row must not be passed, as its long name is null.
bool row_names(const a_key_value_map& row, const char* name) {
    if (ascii::compare_nocase(row.long_name, name) == 0) return true;
    if (row.short_name && ascii::compare_nocase(row.short_name, name) == 0) return true;
    // Many rows have no list at all, so the pointer is tested before the walk to the closing null.
    if (row.further_names)
        for (const char* const* f = row.further_names; *f; ++f)
            if (ascii::compare_nocase(*f, name) == 0) return true;
    return false;
}

// Reads the names of one row by index. On failure the outputs keep their old values, so callers
// have to test the result first.
bool row_strs(const a_key_value_map* table, unsigned rows, uint32_t index, const char** long_name,
              const char** short_name, const char* const** further_names) {
    // Keeps out the end row, whose index equals rows, and also the UINT32_MAX that
    // ConnOpt_GetMappingIndex stores for an unknown name.
    if (index >= rows) return false;
    // Each output is optional. The short name and the list can themselves be null in a valid row.
    if (long_name) *long_name = table[index].long_name;
    if (short_name) *short_name = table[index].short_name;
    if (further_names) *further_names = table[index].further_names;
    return true;
}

}  // namespace

// Scans from the top, so the first row that answers to a name wins if two share it. The result
// points into the table itself and is not to be freed; null stands for an unknown name or a null
// argument.
const a_key_value_map* ConnOpt_GetMappingEntry(const a_key_value_map* table, const char* name) {
    if (!table || !name) return nullptr;
    for (const a_key_value_map* row = table; row->long_name; ++row)
        if (row_names(*row, name)) return row;
    return nullptr;
}

// Gets the index from the distance between the found row and the start of the table: "pwd" in
// MapVornOptionTable is 3. index is written in either case and must not be null.
bool ConnOpt_GetMappingIndex(const a_key_value_map* table, const char* name, uint32_t* index) {
    const a_key_value_map* row = ConnOpt_GetMappingEntry(table, name);
    *index = row ? static_cast<uint32_t>(row - table) : UINT32_MAX;
    return row != nullptr;
}

// The array is filled on the first call, under the language's guarantee that a local static is
// initialised once even with several threads, and every later call returns the same pointer.
const a_key_value_map* ConnOpt_CombinedTable() {
    // Built once from the two tables so that they cannot drift apart.
    static const a_key_value_map* combined = [] {
        // One place more than the rows, for the end row. COMBINED_ROWS has to equal ESQLRT_ROWS
        // plus ODBC_ROWS, or the copies would not fit the array exactly.
        static a_key_value_map rows[COMBINED_ROWS + 1];
        // Leaves the end row of the first table behind. Copied along, it would stop every scan
        // before the ODBC rows.
        std::memcpy(rows, MapEsqlRtOptionTable, sizeof(a_key_value_map) * ESQLRT_ROWS);
        // Here the extra row is the end row, which closes the combined table. With 50 rows in
        // front, Description, row 0 of its own table, gets index 50.
        std::memcpy(rows + ESQLRT_ROWS, MapODBCOptionTable, sizeof(a_key_value_map) * (ODBC_ROWS + 1));
        return rows;
    }();
    return combined;
}

// Takes indexes of the combined table and not only of the embedded SQL rows, so an index from 50
// upwards names an ODBC option.
bool ConnOpt_EsqlRtOption_Strs(uint32_t index, const char** long_name, const char** short_name,
                               const char* const** further_names) {
    return row_strs(ConnOpt_CombinedTable(), COMBINED_ROWS, index, long_name, short_name, further_names);
}

// Takes indexes of the Oracle table, which has its own numbering from 0.
bool ConnOpt_OracleOption_Strs(uint32_t index, const char** long_name, const char** short_name,
                               const char* const** further_names) {
    return row_strs(MapOracleOptionTable, ORACLE_ROWS, index, long_name, short_name, further_names);
}
