/*
 * Keeps a client's database connection and turns each failed statement into a logged error and a
 * simple return code. Initialize prepares the connect strings, Connect opens and checks the
 * session, and the option, lookup and hook methods then run on it. A second, counted "error
 * connection" can be opened beside the main one. Both share the area ca_, so a statement goes to
 * whichever connection is current. Most results pass through check, which hands failures to
 * report. Hook data travels through the temporary table #hook_dict, written by a prepared insert
 * and read back by a cursor.
 */
#include "dbtools/sync/sync_db.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "dbtools/support/hooks.h"
#include "dbtools/support/sqlhelpers.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db_vars.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "frame/connect.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/config/conn_tables.h"
#include "utils/config/data_source.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

namespace {

enum : unsigned {
    kMsgSqlError = 8888,         // (d,s) SQLCODE, the server's text
    kMsgConnectionLost = 19939,  // ()
    kMsgNoArea = 17396,
    kMsgBadConnectString = 17397,
    kMsgConnecting = 8914,
    kMsgCannotConnect = 14310,
    kMsgNoCharset = 8815,
    kMsgCharsetNotTranslated = 29105,  // (s,s) database, operating system
    kMsgAppName = 8948,
    kMsgServerVersion = 18519,
    kMsgCapabilities = 18518,
    kMsgKxStore = 25344,
    kMsgDisconnected = 8933,
    kMsgOpeningErrorConn = 9462,
    kMsgClosedErrorConn = 9463,
    kMsgNoDbf = 15161,
    kMsgNoRemoteId = 15026,
    kMsgRemoteIdNotStored = 15027,
    kMsgNoTimestampPrecision = 14311,
};

// The SQLCODE for a lost connection. Every later statement would fail with it too, so report logs
// it once and then stays quiet until the next Connect.
constexpr int32_t kConnectionLost = -1344;

// The name column is unique, so inserting a name twice fails unless the table is cleared in
// between.
const char kCreateHookDict[] =
    "create table #hook_dict( name varchar(128) not null unique, value varchar(10240) not null )";
const char kInsertHookDict[] = "INSERT INTO #hook_dict VALUES( :?, :? )";

// A null pointer counts as not verbose, so callers need no test of their own.
bool verbose(const VerbosityInfo* v) {
    return v && (*v & VERB_BASIC);
}

// Builds a connect string from parms with some values set for the build only.
std::string build_with(a_string_parms* parms, std::initializer_list<std::pair<unsigned, const char*>> set) {
    // Indexed by parameter number, so a number must not occur twice in set: the second save would
    // overwrite the original pointer with the borrowed one.
    char* saved[ESQLRT_ROWS];
    for (const auto& s : set) {
        saved[s.first] = parms->values[s.first];
        parms->values[s.first] = const_cast<char*>(s.second);
    }
    // The build reads the borrowed pointers. The originals go back straight afterwards, so parms
    // never keeps a pointer it does not own and can still be freed as usual.
    char* built = BuildConnectString(parms, false);
    for (const auto& s : set) parms->values[s.first] = saved[s.first];
    std::string out = built ? built : "";
    FreeConnectString(built);
    return out;
}

// clear() only resets the length and would leave the characters in memory, so the bytes are wiped
// first. Used for connect strings, which may hold a password.
void wipe_string(std::string& s) {
    cfg_wipe(&s);
    s.clear();
}

}  // namespace

SyncDB::SyncDB(const VerbosityInfo* verbosity, SyncError* errors, const char* database_key)
    : database_key_(database_key), verbosity_(verbosity), errors_(errors) {}

SyncDB::~SyncDB() {
    if (script_da_) free_filled_sqlda(script_da_);
    if (shape_da_) free_sqlda(shape_da_);
    if (blob_da_) free_sqlda(blob_da_);
    if (row_da_) free_sqlda(row_da_);
    Disconnect();
    while (error_count_) CloseErrorConnect();
    wipe_string(main_connect_);
    wipe_string(error_connect_);
    FreeStringParms(&main_parms_);
    FreeStringParms(&auth_parms_);
    ut_free(fetch_area_);
    // The areas are closed last because the disconnects above still use ca_. The flag skips this
    // when Initialize never got as far as opening them.
    if (areas_) {
        db_fini(&ca_);
        db_fini(&auth_ca_);
    }
}

// ---- The failure report ---------------------------------------------------------------------------

void SyncDB::report(_sqlca* ca) {
    // Saved first because the calls below may overwrite the area; it is restored at the end, so a
    // caller can still test sqlcode after a failed check.
    const int32_t code = ca->sqlcode;
    // Keeps the first failure only. Later ones are often just consequences of it.
    if (first_error_ == 0) first_error_ = code;
    if (code == kConnectionLost && reported_1344_) return;
    // The server's text is in the database character set and is translated for output. If the
    // translation yields null, the raw text is shown instead.
    const std::string raw = RuntimeErrorText(ca);
    char* text = SyncStringTranslator::GetTranslator()->DBToOSCharsetAlloc(raw.c_str(), 0);
    SyncError::SQLErrorMsg(ca, kMsgSqlError, 1401, static_cast<int>(code), text ? text : raw.c_str());
    ut_free(text);
    if (code == kConnectionLost) {
        SyncError::GeneralErrorMsg(kMsgConnectionLost, 1227);
        reported_1344_ = 1;
    }
    ca->sqlcode = code;  // reporting may run statements
}

// Returns true when the caller may go on. For example 0 passes, a positive warning passes, 100
// (not found) passes only with not_found_ok, and any negative code is reported and returns false.
bool SyncDB::check(_sqlca* ca, bool not_found_ok) {
    const int32_t code = ca->sqlcode;
    if (code == 0 || (code == SQLE_NOTFOUND && not_found_ok)) return true;
    if (code > 0 && code != SQLE_NOTFOUND) return true;  // warnings (a cut value) are no failure
    report(ca);
    return false;
}

// Takes over a code found elsewhere. Unlike report it replaces an earlier first error, so passing
// 0 lets the next failure be recorded as the first. For a lost connection it also sets the flag
// that keeps report from logging the same loss again.
void SyncDB::SetLastSqlcode(int32_t code) {
    first_error_ = code;
    if (code == kConnectionLost) {
        reported_1344_ = 1;
        SyncError::GeneralErrorMsg(kMsgConnectionLost, 1227);
    }
}

// ---- Life cycle -------------------------------------------------------------------------------------

int SyncDB::Initialize(const char* connect_string) {
    // Opened once per object, so Initialize can be called again with another string without
    // opening the areas twice.
    if (!areas_) {
        // Ended by the destructor also when what follows fails.
        areas_ = true;
        if (!db_init(&ca_) || !db_init(&auth_ca_)) {
            SyncError::GeneralErrorMsg(kMsgNoArea, 1162);
            return 0;
        }
        db_interface_option(&ca_, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
        db_interface_option(&auth_ca_, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    }
    a_string_parms parsed{};
    if (const int rc = ParseEsqlRtStringParms(connect_string ? connect_string : "", &parsed)) {
        // A data source that cannot be read is named (other parse errors may quote a password).
        if (rc == PARSE_DSN_FILE_NOT_FOUND || rc == PARSE_DSN_FILE_NOT_OPENED || rc == PARSE_DSN_NOT_FOUND)
            SyncError::GeneralErrorMsg(ParseErrorMessageNumber(rc), 1163, StringParmsErrorText(&parsed));
        FreeStringParms(&parsed);
        SyncError::GeneralErrorMsg(kMsgBadConnectString, 1163);
        return 0;
    }
    // A key given in the connect string wins over the one passed to the constructor, which is used
    // only as a fallback.
    const bool has_key = parsed.values[ESQLRT_DatabaseKey] != nullptr;
    wipe_string(main_connect_);
    if (has_key || !database_key_)
        main_connect_ =
            build_with(&parsed, {{ESQLRT_ConnectionName, "DBVZsync_main"}, {ESQLRT_Charset, "unknown"}});
    else
        main_connect_ = build_with(&parsed, {{ESQLRT_ConnectionName, "DBVZsync_main"},
                                             {ESQLRT_Charset, "unknown"},
                                             {ESQLRT_DatabaseKey, database_key_}});
    FreeStringParms(&parsed);
    FreeStringParms(&main_parms_);
    FreeStringParms(&auth_parms_);
    // The finished string, not the caller's, is parsed into both sets, so each holds the
    // connection name, character set and key added above.
    if (ParseEngString(main_connect_.c_str(), &main_parms_) != 0 ||
        ParseEngString(main_connect_.c_str(), &auth_parms_) != 0) {
        SyncError::GeneralErrorMsg(kMsgBadConnectString, 1163);
        return 0;
    }
    initialised_ = 1;
    return 1;
}

// Rebuilds the stored string with new credentials but does not reconnect. The next Connect uses
// them, and so does OpenErrorConnect, which builds from main_parms_. The set auth_parms_ keeps the
// earlier credentials.
int SyncDB::ChangeConnectParms(const char* user_id, const char* password) {
    a_string_parms parsed{};
    if (ParseEngString(main_connect_.c_str(), &parsed) != 0) {
        FreeStringParms(&parsed);
        SyncError::GeneralErrorMsg(kMsgBadConnectString, 1163);
        return 0;
    }
    std::string built = build_with(&parsed, {{ESQLRT_UserID, user_id}, {ESQLRT_Password, password}});
    FreeStringParms(&parsed);
    wipe_string(main_connect_);
    main_connect_ = built;
    // The local copy contains the password as well, so it is wiped as soon as the member has it.
    wipe_string(built);
    FreeStringParms(&main_parms_);
    credentials_handed_over_ = true;
    return ParseEngString(main_connect_.c_str(), &main_parms_) == 0 ? 1 : 0;
}

// Puts the user and password of this connection into another connect string, replacing any it has.
// The string comes back unchanged until ChangeConnectParms has been called, when no user is known,
// or when it cannot be parsed.
std::string SyncDB::WithConnectionCredentials(const std::string& connect_string) {
    const char* user = main_parms_.values ? main_parms_.values[ESQLRT_UserID] : nullptr;
    if (!credentials_handed_over_ || !user) return connect_string;
    a_string_parms parsed{};
    if (ParseEsqlRtStringParms(connect_string.c_str(), &parsed) != 0) {
        FreeStringParms(&parsed);
        return connect_string;
    }
    std::string built =
        build_with(&parsed, {{ESQLRT_UserID, user}, {ESQLRT_Password, main_parms_.values[ESQLRT_Password]}});
    FreeStringParms(&parsed);
    return built;
}

// Reads one text column of one row. The buffer needs room for at least the terminator. Failure,
// NULL and no row all leave an empty string, so only the return value tells a failure from an
// empty result. A value cut to fit is a warning and still counts as success.
bool SyncDB::select_text(const char* sql, char* out, size_t size, bool not_found_ok) {
    out[0] = '\0';
    SyncVars o(1);
    int16_t ind = 0;
    o.text_out(out, size, &ind);
    dbpp_prepare_exec_drop(&ca_, sql, nullptr, o.get());
    if (!check(&ca_, not_found_ok)) return false;
    if (ind < 0 || ca_.sqlcode == SQLE_NOTFOUND) out[0] = '\0';
    return true;
}

// The last argument 1 makes the setting temporary: it belongs to the current connection and must
// be repeated on every new one.
bool SyncDB::set_temp_option(const char* name, const char* value) {
    setOption(&ca_, "", name, value, 1);
    return check(&ca_);
}

int SyncDB::register_application() {
    char app[50];
    if (OSLangString.GetString(kMsgAppName, app, sizeof app) == 0) app[0] = '\0';
    // With no user in the parameters the text is "uid=;". A very long user name is cut to fit the
    // buffer.
    char uid[256];
    snprintf(uid, sizeof uid, "uid=%s;",
             main_parms_.values[ESQLRT_UserID] ? main_parms_.values[ESQLRT_UserID] : "");
    int32_t kind = 2;
    // Bound in the order of the question marks in the call: application name, user text, kind.
    SyncVars in(3);
    in.text_in(app);
    in.text_in(uid);
    in.int_in(&kind);
    int32_t result = 0;
    int16_t ind = 0;
    SyncVars out(1);
    out.int_out(&result, &ind);
    dbpp_prepare_exec_drop(&ca_, "CALL dbo.ty_app_register( NULL, ?, ?, ?, 'Y', 'N', 'Main' )", in.get(),
                           out.get());
    if (!check(&ca_, true)) {
        status_ = STATUS_REGISTRATION_FAILED;
        return 0;
    }
    status_ = STATUS_REGISTERED;
    return 1;
}

// Returns 0 when the database is suitable, -1 when the query itself fails, and otherwise the
// number of the first test that failed, after logging its message.
int SyncDB::version_check() {
    static const char kCheck[] =
        "SELECT\n IF( property( 'ProductVersion' ) not like :CDV_maj_ver || '.'\n || :CDV_min_ver || '.' || "
        ":CDV_patch_ver || '.%' )\n THEN 1\n ELSE IF( upper( db_property( 'capabilities' ) )\n not like "
        "'%[456789ABCDEF]_________________' )\n THEN 2\n ELSE IF( isnull(\n lower( db_property( 'KXStore' ) "
        "), "
        "'off' ) <> 'off' )\n THEN 3\n ELSE 0\n ENDIF\n ENDIF\n ENDIF\n ";
    uint32_t major = 17, minor = 1, patch = 2;
    SyncVars in(3);
    in.uint_in(&major);
    in.uint_in(&minor);
    in.uint_in(&patch);
    // Starts at a value the query never returns, so a result that was not filled in cannot pass
    // for 0.
    int32_t result = -1;
    int16_t ind = 0;
    SyncVars out(1);
    out.int_out(&result, &ind);
    dbpp_prepare_exec_drop(&ca_, kCheck, in.get(), out.get());
    if (!check(&ca_)) return -1;
    switch (result) {
        case 0:
            return 0;
        case 1:
            SyncError::GeneralErrorMsg(kMsgServerVersion, 1195);
            break;
        case 2:
            SyncError::GeneralErrorMsg(kMsgCapabilities, 1196);
            break;
        default:
            SyncError::GeneralErrorMsg(kMsgKxStore, 1230);
            break;
    }
    return result;
}

// Declared anew on each connection, as local temporary tables vanish with it. Their rows survive a
// commit, so work may be committed while the tables are in use.
bool SyncDB::declare_work_tables() {
    static const char* const kTables[] = {
        "DECLARE LOCAL TEMPORARY TABLE dbsync_pubs (\n pid unsigned integer\n ) IN SYSTEM ON COMMIT PRESERVE "
        "ROWS",
        "DECLARE LOCAL TEMPORARY TABLE dbsync_tables (\n tid unsigned integer\n ) IN SYSTEM ON COMMIT "
        "PRESERVE "
        "ROWS",
        "DECLARE LOCAL TEMPORARY TABLE dbsync_cols (\n pid unsigned integer,\n tid unsigned integer,\n cid "
        "unsigned integer\n ) IN SYSTEM ON COMMIT PRESERVE ROWS"};
    for (const char* sql : kTables) {
        dbpp_execute_imm(&ca_, sql, 0);
        if (!check(&ca_)) return false;
    }
    return true;
}

// Does nothing when already connected. Otherwise the order matters: the character set comes first
// so that later server texts can be translated, then registration and the version check, then the
// options and work tables. connected_ is set only after every step has succeeded.
int SyncDB::Connect() {
    if (connected_) return 1;
    background_ = 0;
    // A new connection may be lost again, and that loss must be logged, so the flag starts fresh.
    reported_1344_ = 0;
    state_ &= static_cast<uint8_t>(~(STATE_RECORDING_COMMITS | STATE_SCHEMA_LOCKED));
    if (verbose(verbosity_)) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1000, kMsgConnecting);
    if (!ToolsStringConnect(&ca_, main_connect_.c_str())) {
        report(&ca_);
        SyncError::GeneralErrorMsg(kMsgCannotConnect, 1403);
        return 0;
    }
    char label[128];
    if (!select_text("SELECT rtrim( db_property( 'CharSet' ) )\n ", label, sizeof label, false)) {
        SyncError::GeneralErrorMsg(kMsgNoCharset, 1404);
        return 0;
    }
    db_charset_ = UTLocale::GetCharsetInfoFromLabel(label, CSLABEL_ANY);
    // A character set that cannot be translated is only a warning; the connection goes on.
    if (!SyncStringTranslator::SetDBCharset(db_charset_)) {
        const CharsetInfo* os = Locale.os_charset();
        SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1453, kMsgCharsetNotTranslated, label,
                                  os ? os->primary_label() : "");
    }
    // Registration is skipped when the low bit of status_ is set. Disconnect clears status_, so a
    // new connection registers again.
    if (!(status_ & 1) && !register_application()) return 0;
    // Checked until one Connect has succeeded completely; reconnecting after that skips the query.
    if (version_check_pending_) {
        if (version_check() != 0) {
            ToolsStringDisconnect(&ca_, main_connect_.c_str());
            status_ = 0;
            return 0;
        }
    }
    // These are temporary settings that end with the connection, so each Connect makes them again.
    // The chain stops at the first one that fails.
    if (!set_temp_option("quoted_identifier", "ON") || !set_temp_option("st_geometry_on_invalid", "ignore") ||
        !set_temp_option("st_geometry_asbinary_format", "EWKB") ||
        !set_temp_option("timestamp_with_time_zone_format", "YYYY-MM-DD HH:NN:SS.SSSSSS+HH:NN"))
        return 0;
    char chained[16] = {};
    {
        SyncVars v(1);
        int16_t ind = 0;
        v.text_out(chained, sizeof chained, &ind);
        dbpp_getoption(&ca_, "Chained", v.get());
        if (!check(&ca_, true)) return 0;
    }
    // Unchained, the server would commit statements one by one and Rollback could not undo them.
    // The option is written only if it reads "OFF"; a missing value is left alone.
    if (ascii::equal_nocase(chained, "OFF") && !set_temp_option("chained", "on")) return 0;
    if (!declare_work_tables()) return 0;
    // Text in national character columns arrives as UTF-8 whatever the database character set is.
    db_change_nchar_charset(&ca_, "UTF-8");
    if (!check(&ca_)) return 0;
    // The dictionary's insert is prepared when first used: "#hook_dict" exists only around a call.
    dict_insert_ = kNoStatement;
    connected_ = 1;
    version_check_pending_ = 0;
    return 1;
}

int SyncDB::Disconnect() {
    if (!connected_) return 1;
    // The statement belongs to the connection and must be dropped while that is still open. A
    // failure here is reported but does not stop the disconnect.
    if (dict_insert_ != kNoStatement) {
        dbpp_dropstmt(&ca_, nullptr, &dict_insert_);
        check(&ca_);
        dict_insert_ = kNoStatement;
    }
    ToolsStringDisconnect(&ca_, main_connect_.c_str());
    status_ = 0;
    connected_ = 0;
    if (verbose(verbosity_)) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1037, kMsgDisconnected);
    return 1;
}

// ---- The error connection -------------------------------------------------------------------------------

int SyncDB::OpenErrorConnect(unsigned isolation_zero) {
    if (error_count_ > 0) {
        ++error_count_;
        // No statement runs here, so an old code is cleared to keep the caller from taking it for
        // a failure of this call.
        ca_.sqlcode = 0;
        return 1;
    }
    if (verbose(verbosity_)) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1016, kMsgOpeningErrorConn);
    // The main connection's name must be read before the new connection becomes current, because
    // the query asks about the current connection. Without it there would be no way to switch
    // back.
    main_name_[0] = '\0';
    if (connected_ &&
        !select_text("SELECT connection_property( 'Name' ) ", main_name_, sizeof main_name_, false))
        return 0;
    error_connect_ = build_with(&main_parms_, {{ESQLRT_ConnectionName, "DBVZsync_error"}});
    if (!ToolsStringConnect(&ca_, error_connect_.c_str())) {
        wipe_string(error_connect_);
        return 0;
    }
    // Evaluated left to right and stopped at the first failure. Isolation level 0 is set only on
    // request, and the background setting only if the main connection has it.
    bool ok = set_temp_option("quoted_identifier", "ON") &&
              (!isolation_zero || set_temp_option("isolation_level", "0")) &&
              set_temp_option("chained", "on") && (!background_ || apply_background(1));
    if (ok) {
        // A prepared insert is tied to the connection that prepared it. The main connection's
        // handle is put aside, and this connection prepares its own when first needed.
        saved_dict_insert_ = dict_insert_;
        dict_insert_ = kNoStatement;
        dbpp_execute_imm(&ca_, kCreateHookDict, 0);
        ok = check(&ca_);
        if (!ok) dict_insert_ = saved_dict_insert_;
    }
    if (!ok) {
        ToolsStringDisconnect(&ca_, error_connect_.c_str());
        wipe_string(error_connect_);
        switch_to_main();
        return 0;
    }
    error_count_ = 1;
    return 1;
}

// Makes the main connection current again by name. With no main connection there is nothing to
// switch to, and that counts as success.
bool SyncDB::switch_to_main() {
    if (!connected_ || !main_name_[0]) return true;
    std::string sql = "SET CONNECTION \"";
    for (const char* p = main_name_; *p; ++p) {
        // A quote inside the name is doubled so that it does not end the quoted name early: a"b is
        // sent as "a""b".
        if (*p == '"') sql += '"';
        sql += *p;
    }
    sql += '"';
    dbpp_execute_imm(&ca_, sql.c_str(), 0);
    return check(&ca_);
}

int SyncDB::CloseErrorConnect() {
    if (error_count_ == 0) return 1;
    // Inner calls only lower the count; the last one really closes.
    if (--error_count_ > 0) return 1;
    int result = 1;
    // The insert is dropped first because it refers to the table dropped below, and both must go
    // while the error connection is still current. Later steps run even if an earlier one fails,
    // so the main connection is always asked to become current again.
    if (dict_insert_ != kNoStatement) dbpp_dropstmt(&ca_, nullptr, &dict_insert_);
    dict_insert_ = saved_dict_insert_;
    saved_dict_insert_ = kNoStatement;
    dbpp_execute_imm(&ca_, "drop table #hook_dict", 0);
    if (!check(&ca_)) result = 0;
    ToolsStringDisconnect(&ca_, error_connect_.c_str());
    if (!switch_to_main()) result = 0;
    wipe_string(error_connect_);
    main_name_[0] = '\0';
    if (verbose(verbosity_)) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1017, kMsgClosedErrorConn);
    return result;
}

// ---- Options and simple statements ------------------------------------------------------------------

int SyncDB::apply_background(unsigned on) {
    if (!connected_) return 1;
    return set_temp_option("blocking_others_timeout", on ? "1" : "0") ? 1 : 0;
}

// Remembers the wish as well as applying it, so OpenErrorConnect can repeat it. Connect resets the
// flag, so it has to be set again after each new connection.
int SyncDB::SetBackgroundConn(unsigned on) {
    background_ = on ? 1 : 0;
    return apply_background(background_);
}

// Changes the server's setting but leaves background_ as it is, so a later call with 0 can restore
// it. A connection not marked as background is left untouched.
int SyncDB::TemporarilyDisableBackgroundConn(unsigned disable) {
    if (!background_) return 1;
    return apply_background(disable ? 0 : 1);
}

int SyncDB::SetTempWaitForCommitOption() {
    return set_temp_option("Wait_for_commit", "on") ? 1 : 0;
}

int SyncDB::SetTempFireTriggersOption(unsigned fire) {
    return set_temp_option("Fire_triggers", fire ? "on" : "off") ? 1 : 0;
}

// Like Commit and Rollback below, this acts on the current connection, which is the error
// connection while that one is open.
int SyncDB::ExecImmediateNoSuicide(const char* sql) {
    dbpp_execute_imm(&ca_, sql, 0);
    return check(&ca_) ? 1 : 0;
}

int SyncDB::Commit() {
    dbpp_commit(&ca_, 0);
    return check(&ca_) ? 1 : 0;
}

int SyncDB::Rollback() {
    dbpp_rollback(&ca_, 0);
    return check(&ca_) ? 1 : 0;
}

// The path is read in the database character set and translated into the caller's buffer. On
// failure the buffer holds an empty string, provided size is not 0.
int SyncDB::GetDBF(char* buffer, size_t size) {
    if (size) buffer[0] = '\0';
    char name[4096];
    if (!select_text("SELECT DB_PROPERTY( 'file' ) ", name, sizeof name, false)) {
        SyncError::GeneralErrorMsg(kMsgNoDbf, 1298);
        return 0;
    }
    SyncStringTranslator::GetTranslator()->DBToOSCharset(buffer, size, name);
    return 1;
}

// An option that was never set is no error: the result is 1 with an empty buffer. Only a failed
// query returns 0.
int SyncDB::GetRemoteID(char* buffer, size_t size) {
    if (size) buffer[0] = '\0';
    char value[1000];
    value[0] = '\0';
    SyncVars v(1);
    int16_t ind = 0;
    v.text_out(value, sizeof value, &ind);
    dbpp_getoption(&ca_, "vz_remote_id", v.get());
    // Tested before check, which would report the invalid option code as a failure.
    if (ca_.sqlcode == SQLE_NOTFOUND || ca_.sqlcode == SQLE_INVALID_OPTION) return 1;
    if (!check(&ca_)) {
        SyncError::GeneralErrorMsg(kMsgNoRemoteId, 1296);
        return 0;
    }
    if (ind < 0 || size == 0) return 1;
    ut_strncpy(buffer, size, value, strlen(value));
    size_t n = strlen(buffer);
    while (n > 0 && buffer[n - 1] == ' ') buffer[--n] = '\0';
    return 1;
}

int SyncDB::SetRemoteID(const char* id) {
    setOption(&ca_, "PUBLIC", "vz_remote_id", id, 0);
    // Storing the value that is already there gives this code. It counts as success and must be
    // caught before check reports it.
    if (ca_.sqlcode == SQLE_NOTHING_TO_DO) return 1;
    if (!check(&ca_)) {
        SyncError::GeneralErrorMsg(kMsgRemoteIdNotStored, 1297);
        return 0;
    }
    return 1;
}

namespace {

// A long value's area: its header, then room for n bytes.
struct LongArea {
    std::vector<unsigned char> bytes;
    explicit LongArea(size_t n) : bytes(sizeof(a_long_value_header) + n) {
        // Tells the interface how many bytes fit behind the header; the header's own size is not
        // included.
        header()->array_len = static_cast<uint32_t>(n);
    }
    a_long_value_header* header() { return reinterpret_cast<a_long_value_header*>(bytes.data()); }
    const unsigned char* data() const { return bytes.data() + sizeof(a_long_value_header); }
};

// Profiles and certificates are small; a length beyond this is no value the client can use.
constexpr uint32_t kLongValueMax = 16u << 20;

}  // namespace

// A first short piece learns the whole length; the rest is read in one piece.
int SyncDB::read_long_value(const char* sql, const char* input, int type, bool report_missing,
                            std::string* value) {
    value->clear();
    SyncVars in(1);
    in.text_in(input);
    unsigned short stmt = kNoStatement;
    dbpp_prepare_describe_16(&ca_, nullptr, &stmt, sql, nullptr, nullptr, 0);
    if (!check(&ca_)) return -1;
    int result = -1;
    dbpp_declare(&ca_, "LONG_VALUE", nullptr, &stmt, 0);
    dbpp_open(&ca_, "LONG_VALUE", in.get(), 0, 0);
    if (check(&ca_)) {
        try {
            constexpr uint32_t kFirst = 20;
            LongArea first(kFirst);
            int16_t ind = 0;
            SyncVars head(1);
            head.long_out(type, first.header(), &ind);
            dbpp_fetch(&ca_, "LONG_VALUE", DB_FETCH_RELATIVE, 1, head.get(), 1, 0);
            const bool missing = ca_.sqlcode == SQLE_NOTFOUND;
            // A missing row goes through check only if the caller wants it reported; the result is
            // 0 either way.
            bool ok = !missing || report_missing ? check(&ca_) : false;
            const uint32_t whole = first.header()->untrunc_len;
            const uint32_t got = first.header()->stored_len;
            if (missing) {
                result = 0;
            } else if (ok && ind >= 0 && got <= whole && got <= kFirst) {
                if (whole > kLongValueMax) {
                    SyncError::SQLErrorMsg(&ca_, kMsgSqlError, 1401, static_cast<int>(SQLE_ERROR),
                                           "The value is too long");
                } else {
                    value->assign(reinterpret_cast<const char*>(first.data()), got);
                    // With a value of 50 bytes the first fetch delivers 20, so an area for 30 is
                    // made and read from offset 20. A value of 15 bytes arrives whole and skips
                    // this step.
                    if (whole > got) {
                        LongArea rest(whole - got);
                        SyncVars tail(1);
                        tail.long_out(type, rest.header(), &ind);
                        dbpp_get_data(&ca_, "LONG_VALUE", 1, got, tail.get(), 0);
                        // A second piece of any other length makes the whole read fail, so a
                        // partly filled value is never returned as complete.
                        ok = check(&ca_) && rest.header()->stored_len == whole - got;
                        if (ok) value->append(reinterpret_cast<const char*>(rest.data()), whole - got);
                    }
                    if (ok) result = 1;
                }
            }
        } catch (const std::bad_alloc&) {
            result = -1;
        }
        dbpp_close(&ca_, "LONG_VALUE");
    }
    dbpp_dropstmt(&ca_, nullptr, &stmt);
    return result;
}

char* SyncDB::GetSyncProfile(const char* name) {
    std::string text;
    // A missing profile is reported with its 100.
    if (read_long_value(
            "SELECT profile_defn\n FROM SYS.SYSSYNCPROFILE\n WHERE profile_name = :name\n FOR READ ONLY",
            name, ESQL_TYPE_LONGVARCHAR, true, &text) != 1)
        return nullptr;
    // Cuts the text at the first zero byte, if there is one, as the result is handed on as a C
    // string.
    text.resize(strnlen(text.c_str(), text.size()));
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    // Both branches return a newly allocated string that the caller must free.
    return t->NeedsTranslation() ? t->DBToOSCharsetAlloc(text.c_str(), 0) : ut_strdup(text.c_str());
}

unsigned char* SyncDB::GetCertificate(const char* name, uint32_t* length) {
    *length = 0;
    std::string bytes;
    // A missing certificate gives null and length 0 without being reported, unlike a missing
    // profile.
    if (read_long_value(
            "SELECT contents\n FROM SYS.SYSCERTIFICATE\n WHERE cert_name = :gc_name\n FOR READ ONLY", name,
            ESQL_TYPE_LONGBINARY, false, &bytes) != 1)
        return nullptr;
    // The extra byte holds a closing zero that is not counted in the length. It also keeps the
    // allocation above zero bytes, so an empty certificate still gives a non-null pointer. The
    // caller frees the block.
    auto* out = static_cast<unsigned char*>(ut_alloc(bytes.size() + 1));
    if (!out) return nullptr;
    if (!bytes.empty()) memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = 0;
    *length = static_cast<uint32_t>(bytes.size());
    return out;
}

int SyncDB::GetTableName(uint32_t table_id, char* owner, size_t owner_size, char* table, size_t table_size) {
    SyncVars in(1);
    in.uint_in(&table_id);
    int16_t i1 = 0, i2 = 0;
    SyncVars out(2);
    // Bound in the order of the select list, table before owner, which is the reverse of the
    // parameter order.
    out.text_out(table, table_size, &i1);
    out.text_out(owner, owner_size, &i2);
    dbpp_prepare_exec_drop(
        &ca_,
        "SELECT t.table_name, u.user_name\n FROM SYS.SYSTAB t KEY JOIN SYS.SYSUSER u\n WHERE "
        "t.table_id = :tid",
        in.get(), out.get());
    return check(&ca_) && ca_.sqlcode != SQLE_NOTFOUND ? 1 : 0;
}

// Works out how many fractional digits of a second the timestamps keep. If values are not
// truncated, or the increment is 0, all six digits count.
int SyncDB::CalculateTimestampPrecision(uint16_t* digits) {
    char truncate[5] = {};
    uint32_t increment = 1;
    int16_t i1 = 0, i2 = 0;
    SyncVars out(2);
    out.text_out(truncate, sizeof truncate, &i1);
    out.uint_out(&increment, &i2);
    dbpp_prepare_exec_drop(
        &ca_,
        "SELECT connection_property( 'truncate_timestamp_values' ),\n connection_property( "
        "'default_timestamp_increment' )\n ",
        nullptr, out.get());
    if (!check(&ca_)) {
        SyncError::GeneralErrorMsg(kMsgNoTimestampPrecision, 1405);
        return 0;
    }
    if (ascii::equal_nocase(truncate, "off") || increment == 0) {
        *digits = 6;
        return 1;
    }
    int lost = 0;
    // Counts the powers of ten below the increment, in microseconds. An increment of 1 loses none
    // and leaves 6 digits; 1000 passes 1, 10 and 100, loses three and leaves 3; 50 loses two and
    // leaves 4. The limit of 6 keeps the result from going below 0.
    for (uint64_t p = 1; p < increment && lost < 6; p *= 10) ++lost;
    *digits = static_cast<uint16_t>(6 - lost);
    return 1;
}

// ---- Hook procedures ---------------------------------------------------------------------------------

int SyncDB::OpenHookList(ToolHookList* list) {
    dbpp_execute_imm(&ca_, list->initHookProbeSqlTmpTable(), 0);
    check(&ca_);
    dbpp_execute_imm(&ca_, list->initHookProbeSql(), 0);
    // Finding no hooks at all may give "not found" here, which is accepted.
    check(&ca_, true);
    dbpp_prepare_describe_16(&ca_, nullptr, &hooklist_stmt_, list->getHookProbeSql(), nullptr, nullptr, 0);
    if (!check(&ca_)) {
        hooklist_stmt_ = kNoStatement;
        return 0;
    }
    dbpp_declare(&ca_, "HOOKLIST_CURSOR", nullptr, &hooklist_stmt_, 0);
    dbpp_open(&ca_, "HOOKLIST_CURSOR", nullptr, 0, 0);
    return check(&ca_) ? 1 : 0;
}

// Returns 1 for each hook read. A 0 means either the end of the list or a failure, and only *error
// tells them apart.
int SyncDB::GetNextHook(char* owner, size_t owner_size, char* procedure, size_t procedure_size,
                        unsigned* error) {
    *error = 0;
    int16_t i1 = 0, i2 = 0;
    SyncVars out(2);
    out.text_out(owner, owner_size, &i1);
    out.text_out(procedure, procedure_size, &i2);
    dbpp_fetch(&ca_, "HOOKLIST_CURSOR", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
    if (ca_.sqlcode == SQLE_NOTFOUND) return 0;
    if (!check(&ca_)) {
        *error = 1;
        return 0;
    }
    return 1;
}

// Runs every step even after a failure, so the statement and the temporary objects are not left
// behind. Any failure among the checked steps makes the result 0.
int SyncDB::CloseHookList(ToolHookList* list) {
    int ok = 1;
    dbpp_close(&ca_, "HOOKLIST_CURSOR");
    if (!check(&ca_)) ok = 0;
    if (hooklist_stmt_ != kNoStatement) dbpp_dropstmt(&ca_, nullptr, &hooklist_stmt_);
    hooklist_stmt_ = kNoStatement;
    dbpp_execute_imm(&ca_, list->finiHookProbeSql(), 0);
    if (!check(&ca_)) ok = 0;
    return ok;
}

int SyncDB::SetHookDictEntry(const char* name, const char* value) {
    // Prepared on first use and then reused for every entry. The handle stays valid until
    // DropHookDict, CloseErrorConnect or Disconnect drops it. A failed prepare resets it, so the
    // next call tries again.
    if (dict_insert_ == kNoStatement) {
        dbpp_prepare_describe_16(&ca_, nullptr, &dict_insert_, kInsertHookDict, nullptr, nullptr, 0);
        if (!check(&ca_)) {
            dict_insert_ = kNoStatement;
            return 0;
        }
    }
    SyncVars in(2);
    in.text_in(name);
    in.text_in(value);
    dbpp_execute_into(&ca_, nullptr, &dict_insert_, in.get(), nullptr);
    return check(&ca_) ? 1 : 0;
}

// Opens a cursor over the entries, for reading back what is in the dictionary. There is no ORDER
// BY, so callers must not rely on the order of the rows.
int SyncDB::OpenHookDictEntries() {
    dbpp_prepare_describe_16(&ca_, nullptr, &dict_stmt_, "select * from #hook_dict", nullptr, nullptr, 0);
    if (!check(&ca_)) {
        dict_stmt_ = kNoStatement;
        return 0;
    }
    dbpp_declare(&ca_, "DICTENTRY_CURSOR", nullptr, &dict_stmt_, 0);
    dbpp_open(&ca_, "DICTENTRY_CURSOR", nullptr, 0, 0);
    return check(&ca_) ? 1 : 0;
}

// The two buffers match the column order of the table, name and then value. The end of the rows
// and a failure both return 0; a failure shows only in the report and in sqlcode.
int SyncDB::GetNextHookDictEntry(char* name, size_t name_size, char* value, size_t value_size) {
    int16_t i1 = 0, i2 = 0;
    SyncVars out(2);
    out.text_out(name, name_size, &i1);
    out.text_out(value, value_size, &i2);
    dbpp_fetch(&ca_, "DICTENTRY_CURSOR", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
    if (ca_.sqlcode == SQLE_NOTFOUND) return 0;
    return check(&ca_) ? 1 : 0;
}

int SyncDB::CloseHookDictEntries() {
    dbpp_close(&ca_, "DICTENTRY_CURSOR");
    // Kept before the drop below, which may change sqlcode, so the result reflects the close.
    const bool ok = check(&ca_);
    if (dict_stmt_ != kNoStatement) dbpp_dropstmt(&ca_, nullptr, &dict_stmt_);
    dict_stmt_ = kNoStatement;
    return ok ? 1 : 0;
}

// The insert refers to the table, so it is dropped first. Resetting the handle makes
// SetHookDictEntry prepare a new one for the next table.
int SyncDB::DropHookDict() {
    if (dict_insert_ != kNoStatement) dbpp_dropstmt(&ca_, nullptr, &dict_insert_);
    dict_insert_ = kNoStatement;
    dbpp_execute_imm(&ca_, "drop table #hook_dict", 0);
    return check(&ca_) ? 1 : 0;
}

// Empties the table but keeps it and the prepared insert, so the same names can be entered again.
// Deleting from an already empty table gives "not found", which counts as success.
int SyncDB::ClearHookDict() {
    dbpp_execute_imm(&ca_, "delete from #hook_dict", 0);
    return check(&ca_, true) ? 1 : 0;
}
