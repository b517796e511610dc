#include "dbtools/unload/unload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/log/redo_pos.h"
#include "dbtools/support/output_rule.h"
#include "dbtools/support/random_source.h"
#include "dbtools/support/sqlhelpers.h"
#include "dbtools/support/toolsupport.h"
#include "dbtools/unload/data_unload.h"
#include "dbtools/unload/driver.h"
#include "dbtools/unload/names.h"
#include "dbtools/unload/probes.h"
#include "dbtools/unload/reload.h"
#include "dbtools/unload/script_files.h"
#include "dbtools/unload/statements.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "utils/config/conn_tables.h"
#include "utils/config/data_source.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890";
constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;  // 62

// Messages of the unload's own that the numbered checks do not cover.
constexpr unsigned kMsgEscapeRefused = 29601;
constexpr unsigned kMsgMissingRight = 29604;
constexpr unsigned kMsgNoRandom = 29605;
constexpr unsigned kMsgNotWrittenWhole = 5603;  // (s) a file

void free_secret(char*& text) {
    if (!text) return;
    explicit_bzero(text, strlen(text));
    free(text);
    text = nullptr;
}

char* dup_secret(const char* text) {
    return text ? strdup(text) : nullptr;
}

void set_value(a_string_parms* p, unsigned index, const char* value) {
    if (!p->values || index >= p->count) return;
    char*& slot = p->values[index];
    if (slot) {
        explicit_bzero(slot, strlen(slot));
        ut_free(slot);
    }
    slot = value ? ut_strdup(value) : nullptr;
}

const char* value_of(const a_string_parms* p, unsigned index) {
    return p->values && index < p->count ? p->values[index] : nullptr;
}

bool reloading(const an_unload_db* db) {
    return db->rebuild_in_place || db->reload_database_file || db->reload_connect_string;
}

// Parses a connect string; a parse error is reported and fails the run.
bool parse(an_unload_info* run, const char* text, a_string_parms* out) {
    int rc = ParseEsqlRtStringParms(text, out);
    if (rc == PARSE_OK) return true;
    char buffer[512];
    GetParseErrorInfo(rc, out, &OSLangString, buffer, sizeof buffer);
    Message(run->db->error_callback, "%1!s!", buffer);
    return false;
}

// Step 7: the file of statements a reload could not run, private to the user (it may hold
// statements with passwords). It takes its name when the run ends; an earlier one stays until then.
FILE* open_private(an_unload_info* run, const char* path) {
    std::string temp;
    FILE* f = OpenTempStream(path, &temp);
    if (!f) return nullptr;
    run->unprocessed_temp = strdup(temp.c_str());
    if (!run->unprocessed_temp) {
        CloseTempStream(f, temp, path, false);
        return nullptr;
    }
    return f;
}

bool open_unprocessed(an_unload_info* run) {
    an_unload_db* db = run->db;
    const char* name = db->version > 17007 && db->unprocessed_file ? db->unprocessed_file : "unprocessed.sql";
    run->unprocessed_name = strdup(name);
    run->unprocessed = open_private(run, name);
    if (run->unprocessed) return true;
    std::string dir;
    if (db->unprocessed_directory) {
        dir = db->unprocessed_directory;
    } else {
        char tmp[4096];
        if (UTGetTempDir(tmp, sizeof tmp)) dir = tmp;
    }
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string alt = dir + FindFilename(nullptr, name, 0);
    run->unprocessed = open_private(run, alt.c_str());
    if (run->unprocessed) {
        free(run->unprocessed_name);
        run->unprocessed_name = strdup(alt.c_str());
        return true;
    }
    MessageByID(db->error_callback, 29520, name);
    return false;
}

// A role query of the rights check.
std::string role_query(const char* role) {
    return std::string(
               "SELECT 1 FROM dbo.sp_displayroles( NULL, 'expand_down', 'no_admin' ) WHERE role_name='") +
           role + "'";
}

bool has_role(an_unload_info* run, const char* role) {
    return TableCheck(run, role_query(role).c_str()) != 0;
}

// Step 11. Reports what the user lacks; true when the user may unload.
bool check_rights(an_unload_info* run) {
    an_unload_db* db = run->db;
    const bool dba =
        TableCheck(run, "SELECT 1 FROM SYS.SYSUSERPERMS WHERE user_name=CURRENT USER and dbaauth='Y'");
    const char* missing = nullptr;
    if (!TableExists(run, "SYS", "SYSROLEGRANT")) {
        if (!dba) missing = "DBA";
    } else {
        if (!dba) {
            if (!has_role(run, "SELECT ANY TABLE")) {
                missing = "SELECT ANY TABLE";
            } else if (!TableCheck(run,
                                   "SELECT 1 FROM dbo.sp_objectpermission() WHERE owner='dbo' and "
                                   "object_name='ty_exec_script' and permission='EXECUTE'") &&
                       !has_role(run, "EXECUTE ANY PROCEDURE")) {
                missing = "EXECUTE ANY PROCEDURE";
            } else if (creating(db) && !has_role(run, "SERVER OPERATOR")) {
                missing = "SERVER OPERATOR";
            }
        }
        if (!missing && db->unload_password_hashes && TableExists(run, "SYS", "SYSUSERPASSWORD") &&
            !has_role(run, "ACCESS USER PASSWORD"))
            missing = "ACCESS USER PASSWORD";
    }
    if (!missing) return true;
    ReportPermissionError(run->old_conn);
    MessageByID(db->error_callback, kMsgMissingRight, missing);
    return false;
}

// The list of statements a reload could not run takes its name at the end (or, after a clean run,
// an earlier list goes): never over a file of the database rebuilt or made. True, said, when refused.
bool unprocessed_refused(an_unload_info* run) {
    if (!run->unprocessed_name) return false;
    std::vector<std::string> inputs;
    return !UnloadInputs(run, run->unprocessed_name, &inputs) ||
           OutputIsInput(run->unprocessed_name, inputs, run->db->error_callback);
}

// Steps 10 to 15 for an unload without a reload, under the exit point: every SQL error of the
// connection layer leaves through it.
int work(void* arg) {
    auto* run = static_cast<an_unload_info*>(arg);
    run->names->init(run);
    const bool scripted = !reloading(run->db) || run->db->script_with_markers;
    if (unprocessed_refused(run) || !check_rights(run) || !CheckReloadTargets(run) ||
        (scripted && !PrepareScript(run))) {
        run->code = 1;
        return 0;
    }
    UnloadMain(run);
    return 0;
}

// The names may still be read through the connection: under an exit point.
int final_messages(void* arg) {
    auto* run = static_cast<an_unload_info*>(arg);
    an_unload_db* db = run->db;
    // In place, the rebuilt database has taken the old file's name by now.
    const bool new_name = reloading(db) && !(run->flags & UNLOAD_IN_PLACE);
    const char* file = run->names ? run->names->File(NAME_OS_CHARSET, new_name ? 1 : 0) : nullptr;
    if (!file) file = "";
    if (db->unload_kind == UNLOAD_KIND_SCHEMA) MessageByID(db->message_callback, 18200, file);
    if (db->direct_reload || db->reload_existing_script) {
        for (const reload_backup_entry* e = run->reload_files; e; e = e->next)
            if (e->flags & 1) MessageByID(db->message_callback, 18214, e->name, e->second);
        MessageByID(db->message_callback, 18199, file);
    }
    if (db->script_with_markers) MessageByID(db->message_callback, 18201, file);
    if (db->unload_kind == UNLOAD_KIND_ALL) MessageByID(db->message_callback, 29315, file);
    return 0;
}

// Connects to the old database (run->old_conn): 0, or 1 with the reason said. `reading`: the
// unload opened it only to read.
int connect_old(an_unload_info* run, a_string_parms* p, bool reading) {
    an_unload_db* db = run->db;
    if (run->flags & UNLOAD_RELOADING) return ConnectForReload(run, p) && run->old_conn ? 0 : 1;
    int sqlcode = 0;
    run->old_conn = InitCursorState(db, p, run->connect, 0, &sqlcode, 0);
    // A database no connection that may write has opened yet lacks the replication catalogue the
    // first such connection makes, which the scripts read: it is opened once so.
    if (reading && run->old_conn && sqlcode == 0 && !TableExists(run, "SYS", "SYSPUBLICATION")) {
        FiniCursorState(run->old_conn);
        set_value(p, ESQLRT_DatabaseSwitches, nullptr);
        FreeConnectString(run->connect);
        run->connect = BuildConnectString(p, false);
        run->old_conn = run->connect ? InitCursorState(db, p, run->connect, 0, &sqlcode, 0) : nullptr;
    }
    if (!run->old_conn) return 1;
    if (sqlcode != 0) {
        FiniErrorCursorState(run->old_conn, 1);
        run->old_conn = nullptr;
        return 1;
    }
    return 0;
}

}  // namespace

bool GenRandomPassword(a_dynb* out, int n) {
    if (n < 2) return dynb_appchr(out, '\0') != nullptr;
    const uint32_t start = out->length;
    char* p = dynb_extend(out, static_cast<uint32_t>(n));
    if (!p) return false;
    // Bytes from 248 up are drawn again: 248 is the largest multiple of 62 below 256, so every
    // character is equally likely.
    unsigned char pool[64];
    size_t used = sizeof pool, filled = 0;
    bool ok = true;
    for (int i = 0; i < n - 1 && ok;) {
        if (used == sizeof pool) {
            ok = ToolsRandomBytes(pool, sizeof pool);
            used = 0;
            continue;
        }
        unsigned char b = pool[used++];
        if (b >= 4 * kAlphabetSize) continue;
        p[i++] = kAlphabet[b % kAlphabetSize];
        ++filled;
    }
    explicit_bzero(pool, sizeof pool);
    if (!ok) {
        explicit_bzero(out->data + start, static_cast<size_t>(n));
        out->length = start;
        return false;
    }
    p[n - 1] = '\0';
    return filled == static_cast<size_t>(n - 1);
}

int NeedLogOffsets(an_unload_info* run) {
    a_cursor_state* s = run->old_conn;
    if (run->flags & UNLOAD_PUBLICATIONS) {
        bool publisher = false;
        OpenCursor(s, CURSOR_TEMP, "SELECT CURRENT PUBLISHER FROM DUMMY", 0);
        if (NextRow(s, CURSOR_TEMP)) publisher = NullField(s, CURSOR_TEMP, 0) != nullptr;
        CloseCursor(s, CURSOR_TEMP);
        if (publisher) return 1;
    }
    if (TableExists(run, "SYS", "SYSSYNC") &&
        TableCheck(run, "SELECT sync_id FROM SYS.SYSSYNC WHERE publication_id IS NOT NULL"))
        return 1;
    if (run->flags & UNLOAD_REPLICATION_TABLES) {
        uint64_t pos = 0;
        OpenCursor(s, CURSOR_TEMP, "SELECT db_property('LTMTrunc')", 0);
        if (NextRow(s, CURSOR_TEMP)) {
            const char* v = NullField(s, CURSOR_TEMP, 0);
            if (v) pos = StringToRedoPos(v);
        }
        CloseCursor(s, CURSOR_TEMP);
        if (pos != 0 && pos != ~0ULL) return 1;
    }
    return 0;
}

void CleanupUnload(an_unload_info* run) {
    // What a run that did not complete wrote never takes a data file's name.
    DiscardDataFiles(run);
    free(run->owner);
    run->owner = nullptr;
    free(run->catalogue_owner);
    run->catalogue_owner = nullptr;
    free(run->new_current_user);
    run->new_current_user = nullptr;
    free_secret(run->second_password);
    delete[] run->engine_version;
    run->engine_version = nullptr;
    free_secret(run->db->encryption_key);
}

void CleanupNoTempFile(an_unload_info* run) {
    // The name comes from the caller's connect string: a server name is never a path.
    if (!run->server_name || !run->server_name[0] || strchr(run->server_name, '/')) return;
    std::string file = std::string(run->server_name) + "_temporary.kxtmp";
    EraseDBFile(file.c_str(), nullptr, 5);
}

int internal_DBUnload(an_unload_db* db) {
    if (!db) return 1;
    if (ToolsVersionRefused(db->version, db->error_callback)) return 1;

    an_unload_info run{};
    run.db = db;
    run.escape = db->use_escape_character ? db->escape_character : '\\';
    run.cancel = &db->cancel_requested;
    if (db->rebuild_in_place) run.flags |= UNLOAD_IN_PLACE;
    if (db->preserve_ids) run.flags |= UNLOAD_PRESERVE_IDS;
    if (reloading(db)) run.flags |= UNLOAD_RELOADING;
    run.code = 0;
    run.names = new dbunload_names;
    a_dynb password{};

    auto fail = [&run] { run.code = 1; };
    // A data folder this run makes goes again with a run that fails or is cancelled (when its
    // files went with it: rmdir takes only an empty folder).
    struct stat dir_stat;
    const bool data_dir_there = !db->data_directory || stat(db->data_directory, &dir_stat) == 0;
    do {
        if (!EscapeCharacterAllowed(run.escape)) {
            MessageByID(db->error_callback, kMsgEscapeRefused);
            fail();
            break;
        }
        if (db->reload_connect_string) {
            if (!parse(&run, db->reload_connect_string, &run.reload_parms)) {
                fail();
                break;
            }
            if (value_of(&run.reload_parms, ESQLRT_Charset)) run.flags |= UNLOAD_RELOAD_CHARSET_GIVEN;
        }
        if (!parse(&run, db->connect_string ? db->connect_string : "", &run.unload_parms)) {
            fail();
            break;
        }
        a_string_parms* p = &run.unload_parms;
        if (value_of(p, ESQLRT_Charset)) run.flags |= UNLOAD_CHARSET_GIVEN;
        if (value_of(p, ESQLRT_AppInfo)) MessageByID(db->message_callback, 14768, "APP");
        set_value(p, ESQLRT_AppInfo, "Unload Support Connection");
        if (db->engine_name_given && db->support_engine_switches)
            set_value(p, ESQLRT_ServerName, db->support_engine_switches);
        if (!(run.flags & UNLOAD_CHARSET_GIVEN) && (run.flags & UNLOAD_RELOAD_CHARSET_GIVEN))
            set_value(p, ESQLRT_Charset, value_of(&run.reload_parms, ESQLRT_Charset));
        bool reading = false;
        if (!(run.flags & UNLOAD_RELOADING)) {
            set_value(p, ESQLRT_AutoStart, "OFF");
            // Only read: the database is opened so that it stays byte for byte as it was (an
            // extraction starts the remote users' subscriptions there).
            reading = !db->extracting && !value_of(p, ESQLRT_DatabaseSwitches);
            if (reading && !SetReadingSwitches(p)) {
                fail();
                break;
            }
        } else {
            // A rebuild into another database only reads the old one, which stays as it was; one in
            // place replaces it.
            if (!(run.flags & UNLOAD_IN_PLACE) && !value_of(p, ESQLRT_DatabaseSwitches)) {
                if (!SetReadingSwitches(p)) {
                    fail();
                    break;
                }
                run.flags |= UNLOAD_OLD_READ_ONLY;
            }
            if (value_of(p, ESQLRT_ServerName)) run.server_name = strdup(value_of(p, ESQLRT_ServerName));
            std::string support = "kxunload_support_eng_" + std::to_string(getpid());
            set_value(p, ESQLRT_ServerName, support.c_str());
        }
        run.connect = BuildConnectString(p, false);
        if (!run.connect) {
            fail();
            break;
        }
        if ((run.flags & UNLOAD_RELOADING) && !open_unprocessed(&run)) {
            fail();
            break;
        }
        if (!GenRandomPassword(&password, 20)) {
            MessageByID(db->error_callback, kMsgNoRandom);
            fail();
            break;
        }
        run.dba_password = dup_secret(password.data);
        if (run.flags & UNLOAD_RELOADING) {
            if (!value_of(p, ESQLRT_DatabaseFile)) {
                MessageByID(db->error_callback, 18267);
                fail();
                break;
            }
            if (value_of(p, ESQLRT_DatabaseKey)) {
                free_secret(db->encryption_key);
                db->encryption_key = dup_secret(value_of(p, ESQLRT_DatabaseKey));
            }
        }
        if (value_of(p, ESQLRT_StartLine)) run.start_line = dup_secret(value_of(p, ESQLRT_StartLine));
        explicit_bzero(password.data, password.length);
        password.length = 0;
        if (!GenRandomPassword(&password, 20)) {
            MessageByID(db->error_callback, kMsgNoRandom);
            fail();
            break;
        }
        run.second_password = dup_secret(password.data);
        if (db->verbosity && !db->mask_key) MessageByID(db->message_callback, 17228);

        // The connection's first statements read the database as the work does: a failure there
        // (a damaged page) leaves through the same exit point.
        struct connecting {
            an_unload_info* run;
            a_string_parms* parms;
            bool reading;
            int failed;
        } c{&run, p, reading, 0};
        int rc = spawnp(
            [](void* arg) {
                auto* c = static_cast<connecting*>(arg);
                c->failed = connect_old(c->run, c->parms, c->reading);
                return 0;
            },
            &c);
        if (rc == 0 && c.failed) rc = 1;
        if (rc == 0) {
            run.owner = strdup("DBA");
            rc = spawnp(work, &run);
        }
        if (rc != 0 && run.code == 0) run.code = static_cast<uint16_t>(rc);
        // A page of the database that fails its check is told apart from other failures.
        if (run.code == 1 && run.old_conn && GetSQLState(run.old_conn) == SQLE_DATABASE_CORRUPT) run.code = 2;
        // Once the unload's files are being put in place the run completes: a stop then comes too late.
        if (db->cancel_requested == 1 && !run.script_committed) {
            MessageByID(db->message_callback, 8602);
            run.code = 5;
        }
        CleanupUnload(&run);
        if (run.code == 0 && spawnp(final_messages, &run) != 0) run.code = 1;
    } while (false);

    // Cleanup on every path.
    DropScript(&run);
    CleanUpFiles(run.files);
    CloseOutputFile(&run);
    free(run.output_name);
    free(run.data_directory);
    if (run.unprocessed) {
        const bool started = (run.flags & UNLOAD_ERROR_FILE_STARTED) != 0;
        if (CloseTempStream(run.unprocessed, run.unprocessed_temp, run.unprocessed_name, started)) {
            MessageByID(db->error_callback, 29523, run.unprocessed_name);
        } else if (started) {
            MessageByID(db->error_callback, kMsgNotWrittenWhole, run.unprocessed_name);
            if (run.code == 0) run.code = 1;
        } else if (run.code == 0) {
            unlink(run.unprocessed_name);  // a clean reload leaves no list of an earlier one's failures
        }
    }
    free(run.unprocessed_name);
    free(run.unprocessed_temp);
    delete run.names;  // names are read through the connection: before it ends
    if (run.old_conn) FiniCursorState(run.old_conn);
    if (run.new_conn) FiniCursorState(run.new_conn);
    FreeConnectString(run.connect);
    CleanupNoTempFile(&run);
    CleanupReloadFiles(&run);
    CleanupStartLineFiles(&run);
    free(run.support_line);
    if (run.own_server_data_directory) {
        if (db->server_data_directory == run.own_server_data_directory) db->server_data_directory = nullptr;
        free(run.own_server_data_directory);
    }
    free(run.server_name);
    free_secret(run.start_line);
    free_secret(run.dba_password);
    free_secret(run.second_password);
    if (password.data) explicit_bzero(password.data, password.capacity);
    dynb_fini(&password);
    CleanupUnload(&run);
    ut_free(run.unload_charset);
    free(run.old_msg_file);
    free(run.new_msg_file);
    dynb_fini(&run.scratch);
    FreeStringParms(&run.unload_parms);
    FreeStringParms(&run.reload_parms);
    ProfileFini();
    if (run.code != 0 && !data_dir_there && !db->server_side_unload) rmdir(db->data_directory);
    return run.code;
}
