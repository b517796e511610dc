// The checks a rebuild makes before any work, once the old database is connected: the database to
// reload into, the conditions of an in-place rebuild, and the engine that serves the old database.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/store_iface.h"
#include "dbtools/unload/names.h"
#include "dbtools/unload/probes.h"
#include "dbtools/unload/reload.h"
#include "dbtools/unload/unload.h"
#include "frame/messages.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

std::string property(a_cursor_state* conn, a_property_id kind, const char* name) {
    char* v = GetDBProperty(conn, kind, name, nullptr, nullptr);
    std::string out = v ? v : "";
    DBFree(v);
    return out;
}

std::string first_value(a_cursor_state* conn, const char* query, bool* found = nullptr) {
    std::string out;
    bool have = false;
    OpenCursor(conn, CURSOR_TEMP, query, 0);
    if (NextRow(conn, CURSOR_TEMP)) {
        const char* v = NullField(conn, CURSOR_TEMP, 0);
        have = v != nullptr;
        if (v) out = v;
    }
    CloseCursor(conn, CURSOR_TEMP);
    if (found) *found = have;
    return out;
}

// A line without every "-ek" and the word after it (the key may differ between the two lines),
// words joined by one blank each.
std::string without_keys(const std::string& line) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : line + " ") {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (ut_stricmp(words[i].c_str(), "-ek") == 0) {
            ++i;
            continue;
        }
        out += words[i] + " ";
    }
    explicit_bzero(cur.data(), cur.size());
    for (std::string& w : words) explicit_bzero(w.data(), w.size());
    if (out.size() > 2048) out.resize(2048);
    return out;
}

bool fail(an_unload_info* run) {
    run->code = 1;
    return false;
}

// The database to reload into: reached, on the same server where the server moves the data.
bool check_reload_target(an_unload_info* run) {
    an_unload_db* db = run->db;
    run->new_conn = connect_reload_db(run, db->reload_connect_string);
    if (!run->new_conn) return fail(run);
    const std::string target = property(run->new_conn, PROPERTY_SERVER, "Name");
    const char* source = run->names->ServerName(NAME_OS_CHARSET, 0);
    if ((db->server_side_unload || db->server_side_reload) && !(run->flags & UNLOAD_SUPPORT_ENGINE) &&
        ut_stricmp(target.c_str(), source ? source : "") != 0) {
        MessageByID(db->error_callback, 10905);
        return fail(run);
    }
    const std::string user = first_value(run->new_conn, "SELECT CURRENT USER");
    free(run->new_current_user);
    run->new_current_user = strdup(user.c_str());
    return true;
}

// The encrypted old database is stopped and its file opened offline with the key, which proves
// the key before any work; then it is connected again, with the file and the key on the connect
// string when the caller's string named neither.
bool reconnect_with_key(an_unload_info* run, const char* file) {
    an_unload_db* db = run->db;
    const std::string name = file;
    UnloadStopDatabase(run->old_conn);
    FiniCursorState(run->old_conn);
    run->old_conn = nullptr;
    std::vector<uint8_t> header(MaxDefPageSize(), 0);
    a_dbtools_vars vars;
    ClearDBToolsVars(&vars);
    UTErrorCode err{};
    if (!OpenDB(name.c_str(), db->encryption_key, 0, header.data(), &err, &vars, db->error_callback, false,
                O_RDONLY | O_CLOEXEC, 3))
        return false;
    CloseDB(&vars);
    a_string_parms* parms = &run->unload_parms;
    if (!ParmValue(parms, ESQLRT_DatabaseFile)) SetParmValue(parms, ESQLRT_DatabaseFile, name.c_str());
    if (!ParmValue(parms, ESQLRT_DatabaseKey)) SetParmValue(parms, ESQLRT_DatabaseKey, db->encryption_key);
    int sqlcode = 0;
    a_cursor_state* again = connect_unload_db_adjusted(run, parms, &sqlcode);
    if (!again || sqlcode != 0) {
        if (again) FiniErrorCursorState(again, 1);
        run->old_conn = nullptr;
        MessageByID(db->error_callback, 5313, name.c_str());
        return false;
    }
    return true;
}

bool check_in_place(an_unload_info* run) {
    an_unload_db* db = run->db;
    a_cursor_state* old = run->old_conn;
    const char* dbname = run->names->File(NAME_OS_CHARSET, 0);
    if (!dbname) dbname = "";
    if (ut_stricmp(property(old, PROPERTY_CONNECTION, "CommLink").c_str(), "local") != 0) {
        MessageByID(db->error_callback, 8725);
        return fail(run);
    }
    if (atol(property(old, PROPERTY_DB, "ConnCount").c_str()) > 1) {
        const bool others =
            !TableCheck(run, "SELECT 1 FROM SYS.SYSPROCEDURE WHERE proc_name = 'ty_conn_info'") ||
            TableCheck(run,
                       "select 1 from dbo.ty_conn_info() where Number <> connection_property('Number') and "
                       "connection_property('EventName',Number) = '' and Number < 1000000000");
        if (others) {
            MessageByID(db->error_callback, 8724);
            return fail(run);
        }
    }
    const std::string encryption = property(old, PROPERTY_DB, "Encryption");
    const bool encrypted = ut_stricmp(encryption.c_str(), "AES") == 0 ||
                           ut_stricmp(encryption.c_str(), "AES_FIPS") == 0 ||
                           ut_stricmp(encryption.c_str(), "AES256") == 0;
    // The old log's end offset is read offline, which an encrypted log allows only with its key.
    if (encrypted && NeedLogOffsets(run)) {
        if (!db->encryption_key) {
            MessageByID(db->error_callback, 9312, dbname);
            return fail(run);
        }
        if (!reconnect_with_key(run, dbname)) return fail(run);
    }
    if (!db->server_data_directory) {
        const char* log = run->names->LogName(NAME_OS_CHARSET, 0);
        if (log && log[0]) {
            std::string dir = log;
            const size_t slash = dir.rfind('/');
            dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash ? slash : 1);
            free(run->own_server_data_directory);
            run->own_server_data_directory = strdup(dir.c_str());
            db->server_data_directory = run->own_server_data_directory;
        }
    }
    return true;
}

// The engine serving the old database must run the start line the tool asked for.
bool check_engine(an_unload_info* run) {
    an_unload_db* db = run->db;
    a_cursor_state* old = run->old_conn;
    const std::string command = without_keys(first_value(old, "select property('CommandLine')"));
    std::string kept = without_keys(run->start_line ? run->start_line : "");
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    if (command.find(kept) == std::string::npos) {
        const char* server = run->names->ServerName(NAME_OS_CHARSET, 0);
        MessageByID(db->error_callback, 18128, server ? server : "");
        return fail(run);
    }
    // A main store on a raw device is written over by the new database; a file there is not.
    char* main = GetFullyQualifiedFileName(run, GetMs_filename(run));
    if (main) {
        a_posix_statbuf st;
        run->raw_device = IsRawDevice(main);
        const bool there = !run->raw_device && _posix_lstat(main, &st) == 0;
        if (there) MessageByID(db->error_callback, 18212, main);
        ut_free(main);
        if (there) return fail(run);
    }
    // Owned by dbo (user 3), whether the catalogue keeps the owner's id or its name.
    if (!TableExists(run, "SYS", "SYSPROCEDURE") ||
        !TableCheck(
            run,
            "select 1 from SYS.SYSPROCEDURE p join SYS.SYSUSERPERM u on u.user_id = 3 where p.proc_name = "
            "'sp_kxmpxversioninfo' and (p.creator = u.user_id or p.creator = u.user_name)")) {
        const char* dbname = run->names->File(NAME_OS_CHARSET, 0);
        MessageByID(db->error_callback, 14861, dbname ? dbname : "");
        return fail(run);
    }
    const std::string type = first_value(old, "select ServerType from sp_kxmpxversioninfo();");
    if (type == "Q") {
        MessageByID(db->error_callback, 18130);
        return fail(run);
    }
    if (type == "W") {
        // A multiplex writer: the engine is started again as its own single node.
        run->multiplex = true;
        if (!DBStopEngine(old, run->connect)) {
            const char* server = run->names->ServerName(NAME_OS_CHARSET, 0);
            MessageByID(db->error_callback, 18131, server ? server : "");
            return fail(run);
        }
        const char* line = ParmValue(&run->unload_parms, ESQLRT_StartLine);
        std::string adjusted = line ? line : "";
        const size_t blank = adjusted.find(' ');
        if (blank == std::string::npos)
            adjusted = "-kxmpx_sn 1 " + adjusted;
        else
            adjusted.insert(blank + 1, "-kxmpx_sn 1 ");
        SetParmValue(&run->unload_parms, ESQLRT_StartLine, adjusted.c_str());
        explicit_bzero(adjusted.data(), adjusted.size());
        FiniCursorState(run->old_conn);
        run->old_conn = nullptr;
        int sqlcode = 0;
        a_cursor_state* again = connect_unload_db(run, &run->unload_parms, &sqlcode);
        if (sqlcode != 0) {
            if (again) FiniErrorCursorState(again, 1);
            return fail(run);
        }
        run->old_conn = again;
        if (!again) return fail(run);
    }
    return true;
}

}  // namespace

int CheckReloadTargets(an_unload_info* run) {
    an_unload_db* db = run->db;
    if (!(run->flags & UNLOAD_RELOADING)) return 1;
    if (db->reload_connect_string && !check_reload_target(run)) return 0;
    if (db->rebuild_in_place && !check_in_place(run)) return 0;
    return check_engine(run) ? 1 : 0;
}
