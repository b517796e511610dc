/*
 * Drives an unload from the first check to the finished script or reload. UnloadMain makes the
 * data directory, runs DoUnload under an exit point, then copies the definitions the server
 * generated into script streams, which are merged or handed to the reload. DoUnload works mainly
 * through state on the old connection: it loads the SQL scripts, sets their variables, fills their
 * list tables, and only then has the definitions built and the rows fetched. The steps share the
 * run structure; a failure sets run->code or leaves through the exit point. Helpers share
 * CURSOR_TEMP, so each closes it before another opens it.
 */
#include "dbtools/unload/driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/support/hooks.h"
#include "dbtools/support/sql_text.h"
#include "dbtools/unload/data_unload.h"
#include "dbtools/unload/names.h"
#include "dbtools/unload/probes.h"
#include "dbtools/unload/reload.h"
#include "dbtools/unload/script_files.h"
#include "dbtools/unload/text_utils.h"
#include "esqlrt.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/os/paths.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

namespace {

// A progress message follows each 50th table, so a database of 120 tables gives two, after 50 and
// after 100.
constexpr unsigned kTablesPerReport = 50;
constexpr unsigned kMsgPasswordsLeftOut = 29663;    // (s) the users
constexpr unsigned kMsgReplicationLeftOut = 29664;  // (s) what of it there is
constexpr unsigned kMsgNoSuchTable = 29902;         // (s) the name as given

bool reloading(const an_unload_info* run) {
    return (run->flags & UNLOAD_RELOADING) != 0;
}
bool new_catalogue(const an_unload_info* run) {
    return (run->flags & UNLOAD_NEW_CATALOGUE) != 0;
}

// An option that is off sends nothing and its variable keeps the value it had; this can switch a
// variable on but not off.
void set_flag(an_unload_info* run, const char* name, bool on) {
    if (on) SetUnloadVariable(run, name, "1");
}

// The first column of the first row of query, or "" (also for null).
std::string first_value(an_unload_info* run, const char* query) {
    // Uses CURSOR_TEMP, so it must not be called while a loop over that cursor is running.
    a_cursor_state* s = run->old_conn;
    std::string v;
    OpenCursor(s, CURSOR_TEMP, query, 0);
    if (NextRow(s, CURSOR_TEMP)) {
        const char* f = NullField(s, CURSOR_TEMP, 0);
        if (f) v = f;
    }
    CloseCursor(s, CURSOR_TEMP);
    return v;
}

// The result may be null, in which case the callers go on with the text as given; what they get
// back is released with DBFree.
char* to_connection(an_unload_info* run, const char* text) {
    return OSToUnloadCharset(run, text);
}

void close_output(an_unload_info* run, bool report) {
    FILE* f = report ? CreateOutputFile(run) : nullptr;
    (void)f;
    // The name is asked for before the output file is closed, and goes to the error callback so
    // that the user finds the messages written there.
    if (report) MessageByID(run->db->error_callback, 18112, OutputFileName(run));
    CloseOutputFile(run);
}

// Step 10: the variables of the run up to "@kx_system_reserve".
void set_first_variables(an_unload_info* run) {
    an_unload_db* db = run->db;
    set_flag(run, "@kx_verbose", db->verbosity == 2);
    if (reloading(run)) {
        char* ms = GetFullyQualifiedFileName(run, GetMs_filename(run));
        // A path that could not be made full is sent as an empty text, since the variable is set
        // in any case during a reload.
        SetUnloadVariable(run, "@kx_system_main_path", ms ? ms : "");
        ut_free(ms);
        // Sixteen bytes hold the longest int, -2147483648, with its terminator.
        char number[16];
        snprintf(number, sizeof number, "%d", db->kx_main_size);
        SetUnloadVariable(run, "@kx_system_main_size", number);
        snprintf(number, sizeof number, "%d", db->kx_reserve);
        SetUnloadVariable(run, "@kx_system_reserve", number);
        set_flag(run, "@kx_system_main_raw", run->raw_device);
    }
}

void set_exclusions(an_unload_info* run) {
    an_unload_db* db = run->db;
    // Outside an extraction the four options are not passed on, even if the caller has set them.
    if (!db->extracting) return;
    set_flag(run, "@exclude_procedures", db->exclude_procedures);
    set_flag(run, "@exclude_views", db->exclude_views);
    set_flag(run, "@exclude_foreign_keys", db->exclude_foreign_keys);
    set_flag(run, "@exclude_triggers", db->exclude_triggers);
}

// Step 15: the rest of the table of variables, in its order.
void set_remaining_variables(an_unload_info* run) {
    an_unload_db* db = run->db;
    set_flag(run, "@data_only", db->unload_kind == UNLOAD_KIND_DATA);
    // Kinds 2 to 4 carry no rows and all set @no_data; kind 3 adds @full_script and kind 4 adds
    // @name_order.
    set_flag(run, "@no_data", db->unload_kind >= 2 && db->unload_kind <= 4);
    set_flag(run, "@full_script", db->unload_kind == 3);
    set_flag(run, "@name_order", db->unload_kind == 4);
    set_flag(run, "@unload_pwd_hashes", db->unload_password_hashes);
    set_flag(run, "@reloading", reloading(run));
    // A connect string wins over a database to be created. With one, the user is the one known for
    // the new database, or empty; a new database starts with DBA; a plain unload names nobody.
    const char* current = db->reload_connect_string ? (run->new_current_user ? run->new_current_user : "")
                          : creating(db)            ? "DBA"
                                                    : "";
    SetUnloadVariable(run, "@reloading_current_user", current);
    // The same order of choice as for the user above: 2 for a connect string, 1 for a database
    // being created, 0 for a plain unload.
    SetUnloadVariable(run, "@reloading_method", db->reload_connect_string ? "2" : creating(db) ? "1" : "0");
    SetUnloadVariable(run, "@random_dba_password", run->second_password ? run->second_password : "");
    // Here only the off case is sent, the reverse of set_flag: without it these two variables keep
    // the value they already have.
    if (!db->server_side_unload) SetUnloadVariable(run, "@internal_unload", "0");
    if (!db->server_side_reload) SetUnloadVariable(run, "@internal_reload", "0");
    set_flag(run, "@preserve_ids", (run->flags & UNLOAD_PUBLICATIONS) && !db->extracting && db->preserve_ids);
    // Sent only when it differs from the backslash. The character is put into a two-byte array
    // because the setter needs a terminated text.
    if (run->escape != '\\') {
        const char escape[2] = {run->escape, '\0'};
        SetUnloadVariable(run, "@escape_char", escape);
    }
    set_flag(run, "@table_list_provided", db->table_list_given);
    // Excluding makes sense only against a list, so the option without a list has no effect.
    set_flag(run, "@exclude_tables", db->table_list_given && db->exclude_listed_tables);
    // This and the other variables tied to the new catalogue are for unload.sql; with the older
    // catalogue load_scripts runs unloadold.sql instead.
    if (new_catalogue(run) && db->force_data_format)
        SetUnloadVariable(run, "@force_data_format", db->force_data_format);
    set_flag(run, "@table_list_data_provided", new_catalogue(run) && db->table_data_list_given);
    if (new_catalogue(run))
        SetUnloadVariable(run, "@null_string", db->null_string ? db->null_string : "NULL");
    set_flag(run, "@user_list_provided", db->user_list_given);
    set_flag(run, "@include_where_subscribe", db->extracting && db->include_where_subscribe);
    set_flag(run, "@recompute_values", db->recompute_values);
    set_flag(run, "@dbdiff_annotations", db->dbdiff_annotations);
    // Needs a database file, a version from 17000 up and either of the two online options; version
    // 16999 leaves the flag unset.
    set_flag(run, "@online_rebuild",
             db->reload_database_file && db->version > 16999 && (db->online_rebuild || db->online_rebuild_2));
    set_flag(run, "@make_auxiliary", db->make_auxiliary);
    set_flag(run, "@profiling_uses_single_dbspace", db->single_dbspace);
    set_flag(run, "@remove_encryption_from_tables", db->remove_table_encryption);
    set_flag(run, "@refresh_mat_views", db->refresh_mat_views);
    set_flag(run, "@exclude_statistics", db->exclude_statistics);
    // When a database is created the key alone does not mark the output as encrypted.
    set_flag(run, "@encrypted_output", db->encryption_key && !creating(db));
    if (db->no_progress) SetUnloadVariable(run, "@show_index_progress", "0");
    set_flag(run, "@use_parallel_work_stmt", db->version > 17003 && db->parallel_work_statements);
    if (db->unload_kind != UNLOAD_KIND_SCHEMA) {
        SetUnloadVariable(run, "@kx_new_msg_file", run->new_msg_file ? run->new_msg_file : "");
        set_flag(run, "@kxunload_reloading_mpx", run->multiplex);
    }
}

// Step 16.
void fill_user_list(an_unload_info* run) {
    // Items apply in list order, each as a LIKE pattern. The items % and then !bob leave everyone
    // but bob; the other way round bob is removed first and comes back with %.
    for (a_name* item = run->db->user_list; item; item = item->next) {
        char* name = to_connection(run, item->name);
        const char* n = name ? name : item->name;
        std::string sql =
            n[0] == '!'
                ? "DELETE FROM ty_unload_listed_users WHERE user_name LIKE " + SqlQuotedLiteral(n + 1) + " "
                : "INSERT INTO ty_unload_listed_users ( user_name ) SELECT user_name FROM SYS.SYSUSER WHERE "
                  "user_name LIKE " +
                      SqlQuotedLiteral(n) + " ";
        // The statement has taken its own copy of the name by now; n may point into this buffer
        // and must not be used after it.
        DBFree(name);
        ExecImmediate(run->old_conn, sql.c_str());
    }
}

// One comparison of step 17: a LIKE pattern or an upper-cased equality.
std::string compare(const char* column, const std::string& value, bool patterns) {
    // Each piece ends in a space so that callers can join it with AND. For tname and Emp without
    // patterns it gives upper(tname) = upper('Emp'), which ignores case whatever the database's
    // collation.
    return patterns ? std::string(column) + " LIKE " + SqlQuotedLiteral(value.c_str()) + " "
                    : "upper(" + std::string(column) + ") = upper(" + SqlQuotedLiteral(value.c_str()) + ") ";
}

// Step 17. False, said, when a name given as it stands (no pattern) names no table: an unload of
// nothing would look like one of an empty table.
bool fill_table_list(an_unload_info* run) {
    const bool patterns = run->db->names_are_patterns;
    for (a_name* item = run->db->table_list; item; item = item->next) {
        char* converted = to_connection(run, item->name);
        std::string text = converted ? converted : item->name;
        // text holds its own copy, so the converted buffer can go at once.
        DBFree(converted);
        std::string owner, table = text;
        // The first dot separates owner and table: a.b.c means table b.c of owner a.
        const size_t dot = text.find('.');
        const bool has_owner = dot != std::string::npos;
        if (has_owner) {
            // At most 128 characters of the owner are used.
            owner = text.substr(0, dot < 128 ? dot : 128);
            table = text.substr(dot + 1);
        }
        std::string sql;
        // An exclamation mark before either part makes the item a removal, so !dbo.t% and dbo.!t%
        // both take dbo's tables starting with t off the list. Without patterns the mark is part
        // of the name.
        if (patterns && (table[0] == '!' || (has_owner && owner[0] == '!'))) {
            if (table[0] == '!') table.erase(0, 1);
            if (has_owner && owner[0] == '!') owner.erase(0, 1);
            sql = "DELETE FROM ty_unload_listed_table WHERE table_name LIKE " +
                  SqlQuotedLiteral(table.c_str()) +
                  (has_owner ? " AND user_name LIKE " + SqlQuotedLiteral(owner.c_str()) : std::string()) +
                  " ";
        } else {
            // One condition serves both the check and the insert, so a name passes the check only
            // if the insert would find it. Tables of the three owners left out therefore count as
            // missing when named exactly.
            const std::string where =
                "FROM SYS.SYSCATALOG WHERE " + compare("tname", table, patterns) + "AND " +
                (has_owner ? compare("creator", owner, patterns) + "AND " : std::string()) +
                "creator not in ('SYS','cv_systabgroup','TY_DEBUG') ";
            if (!patterns && !TableCheck(run, ("SELECT 1 " + where).c_str())) {
                // The name is reported as the user gave it, not in the connection's character set.
                MessageByID(run->db->error_callback, kMsgNoSuchTable, item->name);
                run->code = DB_TOOLS_NOT_FOUND;
                return false;
            }
            // ON EXISTING UPDATE lets a table be matched by several items without a duplicate key
            // error.
            sql =
                "INSERT INTO ty_unload_listed_table( user_name, table_name ) ON EXISTING UPDATE DEFAULTS OFF "
                "SELECT creator,tname " +
                where;
        }
        ExecImmediate(run->old_conn, sql.c_str());
    }
    return true;
}

// Step 18.
void fill_table_data_list(an_unload_info* run) {
    for (a_name* item = run->db->table_data_list; item; item = item->next) {
        char* converted = to_connection(run, item->name);
        std::string text = converted ? converted : item->name;
        DBFree(converted);
        std::string part = text, where;
        // The condition is split off first, so a dot inside it is not taken for the one after the
        // owner: dbo.orders:o.qty > 5 gives the name dbo.orders and the condition o.qty > 5.
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            part = text.substr(0, colon);
            where = text.substr(colon + 1);
        }
        // The clause travels separately from the statement, which picks it up as
        // @kx_extract_where_clause. It is sent for each item, also when empty, so that an item
        // without a condition does not inherit the one before.
        if (!SetDataWhereClause(GetCursorSQLCA(run->old_conn), where.c_str())) {
            DisplayIfSQLError(run->old_conn, 1);
            // Leaves DoUnload through the exit point; UnloadMain sees the nonzero result of spawnp
            // and cleans up.
            suicide(1);
        }
        std::string owner, table = part;
        const size_t dot = part.find('.');
        const bool has_owner = dot != std::string::npos;
        if (has_owner) {
            owner = part.substr(0, dot);
            table = part.substr(dot + 1);
        }
        std::string sql;
        // Decided before the marks are erased below, because afterwards a removal would look like
        // an addition. Names here are patterns in every case, whatever names_are_patterns says.
        const bool remove = table[0] == '!' || (has_owner && owner[0] == '!');
        if (table[0] == '!') table.erase(0, 1);
        if (has_owner && owner[0] == '!') owner.erase(0, 1);
        const std::string owner_clause =
            has_owner ? "AND user_name LIKE " + SqlQuotedLiteral(owner.c_str()) + " " : std::string();
        if (remove)
            sql = "DELETE FROM kx_unload_listed_table_data WHERE table_name LIKE " +
                  SqlQuotedLiteral(table.c_str()) + " " + owner_clause;
        else
            sql =
                "INSERT INTO kx_unload_listed_table_data( user_name, table_name, where_clause ) ON EXISTING "
                "UPDATE DEFAULTS ON SELECT user_name,table_name,@kx_extract_where_clause FROM SYS.SYSTABLE "
                "JOIN SYS.SYSUSER ON user_id = creator WHERE table_name LIKE " +
                SqlQuotedLiteral(table.c_str()) + " " + owner_clause +
                "AND user_name not in ('SYS','cv_systabgroup','TY_DEBUG') AND table_type = 'BASE' ";
        ExecImmediate(run->old_conn, sql.c_str());
    }
}

// Step 19, the hooks: "sp_hook_dbcarve_begin" may give the extracted database another global id.
void extraction_hooks(an_unload_info* run, const std::string& subscriber_id) {
    an_unload_db* db = run->db;
    a_cursor_state* s = run->old_conn;
    ToolHookList hooks(db->message_callback, db->verbosity == 2 ? 1 : 0, 1, "dbcarve");
    // The probe has a fixed order: its temporary table, the statement that fills it, the rows read
    // back into hooks, then the clean-up on both sides. hookExists is asked only after that.
    ExecImmediate(s, hooks.initHookProbeSqlTmpTable());
    ExecImmediate(s, hooks.initHookProbeSql());
    OpenCursor(s, CURSOR_TEMP, hooks.getHookProbeSql(), 0);
    while (NextRow(s, CURSOR_TEMP)) hooks.addProbedHook(Field(s, CURSOR_TEMP, 0), Field(s, CURSOR_TEMP, 1));
    CloseCursor(s, CURSOR_TEMP);
    hooks.finiHookProbe();
    ExecImmediate(s, hooks.finiHookProbeSql());
    // The subscriber's id is the default, and it stays unless the hook hands back another.
    ut_strcpy(run->global_id, sizeof run->global_id, subscriber_id.c_str());
    if (hooks.hookExists("sp_hook_dbcarve_begin")) {
        // The statements below can end the run, so the call object is owned by a guard that
        // deletes it on any way out of the block.
        struct Call {
            HookCall* call;
            ~Call() { delete call; }
        } guard{hooks.initHookCall("sp_hook_dbcarve_begin")};
        HookCall* call = guard.call;
        if (call) {
            // The table is how values pass to the hook and back: created first, filled with the
            // input entry, changed by the called procedure, read again and then dropped.
            ExecImmediate(s,
                          "create table #hook_dict( name varchar(128) not null unique, value varchar(10240) "
                          "not null )");
            call->setInputDictEntry("extracted_db_global_id", subscriber_id.c_str());
            if (const char* fill = call->getFillDictEntrySql()) ExecImmediate(s, fill);
            ExecImmediate(s, call->getCallSql());
            OpenCursor(s, CURSOR_TEMP, "select * from #hook_dict", 0);
            while (NextRow(s, CURSOR_TEMP))
                call->setResultDictEntry(Field(s, CURSOR_TEMP, 0), Field(s, CURSOR_TEMP, 1));
            CloseCursor(s, CURSOR_TEMP);
            call->doneResults();
            const char* id = call->getResultDictEntry("extracted_db_global_id");
            // A hook that returned no such entry leaves the default in place. The copy is bounded
            // by the size of global_id.
            if (id) ut_strcpy(run->global_id, sizeof run->global_id, id);
            ExecImmediate(s, "drop table #hook_dict");
            DoCommit(s);
        }
    }
    // Set whether or not a hook ran, so the scripts find an id either way.
    SetUnloadVariable(run, "@global_db_id", run->global_id);
}

// Step 19, the publishers: the extracted database sends to each through its message type, which
// needs the publisher's address.
bool check_publishers(an_unload_info* run) {
    // Reads each publisher paired with the message type of the subscriber. No rows at all means
    // there is no publisher or no message type (5518); a null or empty address is a separate error
    // that names the type (5519).
    an_unload_db* db = run->db;
    a_cursor_state* s = run->old_conn;
    const std::string q =
        "SELECT p.user_name,type_name,publisher_address FROM SYS.SYSUSERPERM p,SYS.SYSREMOTETYPE t, "
        "SYS.SYSREMOTEUSER u, SYS.SYSUSERPERM subscriber WHERE t.type_id = u.type_id AND u.user_id = "
        "subscriber.user_id AND p.publishauth = 'Y' AND subscriber.user_name = " +
        SqlQuotedLiteral(db->remote_user ? db->remote_user : "") + " ";
    bool any = false, ok = true;
    OpenCursor(s, CURSOR_TEMP, q.c_str(), 0);
    // ok is tested first, so nothing more is fetched after the first missing address and only one
    // error is shown.
    while (ok && NextRow(s, CURSOR_TEMP)) {
        any = true;
        const char* address = NullField(s, CURSOR_TEMP, 2);
        if (!address || !*address) {
            UIMessageByID(run, db->error_callback, 5519, 1, Field(s, CURSOR_TEMP, 1));
            ok = false;
        }
    }
    CloseCursor(s, CURSOR_TEMP);
    if (ok && !any) {
        MessageByID(db->error_callback, 5518);
        ok = false;
    }
    if (!ok) run->code = 1;
    return ok;
}

// Step 9: the scripts must be those of this version.
bool check_script_version(an_unload_info* run) {
    // The variables are tested for existence first, because selecting one that was never created
    // would be an SQL error instead of the proper message.
    if (!TableCheck(run, "select 1 from SYS.DUMMY where varexists('@kx_script_version_major') = 1")) {
        ReportInvalidKXScripts(run, 15, 0, 0);
        return false;
    }
    a_cursor_state* s = run->old_conn;
    int v[3] = {0, 0, 0};
    OpenCursor(s, CURSOR_TEMP,
               "SELECT @kx_script_version_major, @kx_script_version_minor, @kx_script_version_patch", 0);
    if (NextRow(s, CURSOR_TEMP))
        for (unsigned i = 0; i < 3; ++i) {
            const char* f = NullField(s, CURSOR_TEMP, i);
            v[i] = f ? atoi(f) : 0;
        }
    CloseCursor(s, CURSOR_TEMP);
    // All three parts must match: 17.1.0 passes and 17.1.1 does not. A null part counts as 0, and
    // a result without a row leaves 0.0.0, which is refused.
    if (v[0] == 17 && v[1] == 1 && v[2] == 0) return true;
    ReportInvalidKXScripts(run, v[0], v[1], v[2]);
    return false;
}

// Step 21: every table's rows.
void unload_tables(an_unload_info* run) {
    an_unload_db* db = run->db;
    a_cursor_state* s = run->old_conn;
    const char* condition = new_catalogue(run) ? " WHERE sqlz_table = 1 " : " ";
    // Used for progress only. A failed or empty count becomes 0, which switches the progress
    // messages off but not the unload.
    const unsigned long count = strtoul(
        first_value(run, (std::string("SELECT count(*) from ty_unload_data_with_mat") + condition).c_str())
            .c_str(),
        nullptr, 10);
    std::string query = std::string("SELECT table_id, table_name, user_name FROM ty_unload_data_with_mat") +
                        condition + "ORDER BY table_id";
    // Every table's data file is judged before the first is written: the list comes first.
    struct Table {
        std::string id, name, owner;
    };
    // The list is read to its end and the cursor closed before any table is unloaded, so no cursor
    // over the tables stays open during the long part.
    std::vector<Table> tables;
    std::vector<std::string> ids;
    OpenCursor(s, CURSOR_TABLES, query.c_str(), 0);
    while (NextRow(s, CURSOR_TABLES)) {
        tables.push_back(
            {Field(s, CURSOR_TABLES, 0), Field(s, CURSOR_TABLES, 1), Field(s, CURSOR_TABLES, 2)});
        ids.push_back(tables.back().id);
    }
    CloseCursor(s, CURSOR_TABLES);
    // One refused file stops the run here, while no data file has been written yet.
    if (!DataFilesMayBeWritten(run, ids)) {
        run->code = 1;
        return;
    }
    unsigned long n = 0;
    // Freed on every way out, also through the exit point.
    struct Keys {
        a_dynb b{};
        ~Keys() { dynb_fini(&b); }
    } guard;
    a_dynb& keys = guard.b;
    for (const Table& t : tables) {
        const std::string& id = t.id;
        const std::string& table = t.name;
        const std::string& owner = t.owner;
        // The primary key's columns in column order, for the ORDER BY of the data.
        keys.length = 0;
        // The id can go into the text without quotes because it was just read from the server's
        // own list of tables.
        std::string pk = "SELECT column_name FROM SYS.SYSCOLUMN WHERE table_id = " + id +
                         " AND pkey = 'Y' ORDER BY column_id";
        OpenCursor(s, CURSOR_COLUMNS, pk.c_str(), 0);
        while (NextRow(s, CURSOR_COLUMNS)) {
            // The length is zero only before the first column, so commas stand between names and
            // never in front.
            if (keys.length) dynb_appstr(&keys, ",");
            AppendIdent(&keys, Field(s, CURSOR_COLUMNS, 0), 1);
        }
        CloseCursor(s, CURSOR_COLUMNS);
        if (!keys.data) dynb_appstr(&keys, "");
        UnloadData(run, owner.c_str(), table.c_str(), id.c_str(), &keys);
        ++n;
        if (count && n % kTablesPerReport == 0)
            MessageByID(db->message_callback, 17214, static_cast<unsigned>(n), static_cast<unsigned>(count));
        // Looked at after a table is complete. Code 5 makes UnloadMain throw away what was written
        // so far.
        if (*run->cancel == 1) {
            run->code = 5;
            return;
        }
    }
    if (!new_catalogue(run)) return;
    // Runs the statements the server prepared, in line order and on the same connection. It has a
    // cursor of its own, which stays open while they execute.
    OpenCursor(s, CURSOR_TABLELIST, "SELECT txt FROM kx_extract_defn def ORDER BY line", 0);
    while (NextRow(s, CURSOR_TABLELIST)) {
        const char* txt = NullField(s, CURSOR_TABLELIST, 0);
        if (txt) ExecImmediate(s, txt);
        if (*run->cancel == 1) {
            run->code = 5;
            // Leaves the loop and not the function, so that the cursor is still closed.
            break;
        }
    }
    CloseCursor(s, CURSOR_TABLELIST);
}

// Step 22: the tables and procedures whose Java parts stay behind.
void report_java(an_unload_info* run) {
    // Messages only: the run's code is not touched, so Java parts left behind do not fail the
    // unload. The two queries take turns on CURSOR_TEMP.
    a_cursor_state* s = run->old_conn;
    OpenCursor(
        s, CURSOR_TEMP,
        "SELECT user_name, table_name FROM ty_unload_table_used_java uj JOIN SYS.SYSTABLE t ON (t.table_id "
        "= uj.table_id) JOIN SYS.SYSUSERPERM u ON (u.user_id = t.creator) ",
        0);
    while (NextRow(s, CURSOR_TEMP))
        UIMessageByID(run, run->db->message_callback, 13744, 2, Field(s, CURSOR_TEMP, 0),
                      Field(s, CURSOR_TEMP, 1));
    CloseCursor(s, CURSOR_TEMP);
    OpenCursor(s, CURSOR_TEMP,
               "SELECT user_name, proc_name FROM ty_unload_proc_used_java uj JOIN SYS.SYSPROCEDURE p ON "
               "(p.proc_id = "
               "uj.proc_id) JOIN SYS.SYSUSERPERM u ON (u.user_id = p.creator) ",
               0);
    while (NextRow(s, CURSOR_TEMP))
        UIMessageByID(run, run->db->message_callback, 13745, 1, Field(s, CURSOR_TEMP, 1));
    CloseCursor(s, CURSOR_TEMP);
}

// What a plain unload leaves out, said through the message callback with the option that carries
// it: without them the users cannot log in after a reload, and replication stops unseen.
void report_left_out(an_unload_info* run) {
    an_unload_db* db = run->db;
    // An extraction and a reload are not plain unloads and get no such messages.
    if (db->extracting || reloading(run)) return;
    a_cursor_state* s = run->old_conn;
    // The table is looked for first, since selecting from one that an older catalogue lacks would
    // be an SQL error.
    if (!db->unload_password_hashes && TableExists(run, "SYS", "SYSUSER")) {
        // The first user (1) is the new database's own; SYS, PUBLIC and dbo have no login.
        std::string users;
        OpenCursor(s, CURSOR_TEMP,
                   "SELECT user_name, user_type FROM SYS.SYSUSER WHERE user_id > 3 ORDER BY user_id", 0);
        while (NextRow(s, CURSOR_TEMP)) {
            const char* type = NullField(s, CURSOR_TEMP, 1);
            // A type of 12 contains the bit 8 and the user is listed; 5 does not and is skipped,
            // as is a null type.
            if (!type || (atoi(type) & 8) == 0) continue;  // 8: the user has a password
            if (!users.empty()) users += ", ";
            users += Field(s, CURSOR_TEMP, 0);
        }
        CloseCursor(s, CURSOR_TEMP);
        if (!users.empty()) UIMessageByID(run, db->message_callback, kMsgPasswordsLeftOut, 1, users.c_str());
    }
    std::string what;
    const struct {
        const char* table;
        const char* query;
        const char* name;
    } parts[] = {{"SYSPUBLICATION", "SELECT count(*) FROM SYS.SYSPUBLICATION", "publications"},
                 {"SYSREMOTEUSER", "SELECT count(*) FROM SYS.SYSREMOTEUSER", "remote users"},
                 {"SYSSUBSCRIPTION", "SELECT count(*) FROM SYS.SYSSUBSCRIPTION", "subscriptions"}};
    for (const auto& part : parts) {
        if (!TableExists(run, "SYS", part.table)) continue;
        const std::string count = first_value(run, part.query);
        if (count.empty() || count == "0") continue;
        // Parts with nothing in them were skipped above, so the text reads like "2 publications, 3
        // subscriptions" and goes out as one message.
        what += (what.empty() ? "" : ", ") + count + " " + part.name;
    }
    if (!what.empty()) MessageByID(db->message_callback, kMsgReplicationLeftOut, what.c_str());
}

bool load_scripts(an_unload_info* run) {
    a_cursor_state* s = run->old_conn;
    if (new_catalogue(run)) {
        // An error here ends the run through the exit point, so there is no result to test.
        ExecImmediate(s, "call ty_exec_script( 'unload.sql' )");
        return true;
    }
    // This form returns on an error, which leaves the chance to tell scripts that are not there
    // (-602) from any other failure and to name the cause.
    if (ExecImmediateNoSuicide(s, "call ty_exec_script( 'unloadold.sql' )", 0)) return true;
    if (GetSQLState(s) == -602)
        ReportMissingKXScripts(run);
    else
        DisplayIfSQLError(s, 1);
    run->code = 1;
    return false;
}

// Steps 2 (older catalogue): the server and its scripts must be of a version that unloads.
bool check_old_catalogue(an_unload_info* run) {
    // Runs before load_scripts because it also provides ty_exec_script, which that function calls.
    an_unload_db* db = run->db;
    const char* dbname = run->names ? run->names->File(NAME_OS_CHARSET, 0) : "";
    if (!dbname) dbname = "";
    // With this environment variable set, the version is neither read nor judged; the catalogue
    // checks further down still apply.
    if (!getenv("kxunload_no_version_check")) {
        // The array of an earlier call is released before the new one takes its place.
        delete[] run->engine_version;
        run->engine_version = GetEngineVersionInfo(run->old_conn);
        const int* v = run->engine_version;
        // Only a schema unload is bound to these builds: 12.6.11 and 12.7.5 pass, 12.6.10 and
        // 12.7.4 do not, and an unknown version is refused.
        if (db->unload_kind == UNLOAD_KIND_SCHEMA &&
            !(v && ((v[0] == 12 && v[1] == 6 && v[2] > 10) || (v[0] == 12 && v[1] == 7 && v[2] > 4)))) {
            MessageByID(db->error_callback, 18352, dbname);
            run->code = 1;
            return false;
        }
    }
    const bool user_types = TableExists(run, "SYS", "SYSUSERTYPE");
    // Declared only where it is missing, and as a temporary procedure, so it leaves nothing in the
    // database being unloaded.
    if (user_types && !TableCheck(run, "select 1 from SYS.SYSPROCEDURE where proc_name='ty_exec_script'"))
        ExecImmediate(run->old_conn,
                      "create temporary procedure ty_exec_script( in filename char(128) ) internal name "
                      "'ty_exec_script'");
    // The history must show that the database was created by or upgraded to a 12 version; a
    // catalogue without that table is refused with the same message.
    if (!user_types || !TableExists(run, "SYS", "SYSHISTORY") ||
        !TableCheck(
            run,
            "SELECT 1 FROM SYS.SYSHISTORY WHERE operation IN ( 'UPGRADE', 'INIT' ) AND left( version, 3 ) "
            "= '12.' ")) {
        MessageByID(db->error_callback, 14861, dbname);
        run->code = 1;
        return false;
    }
    return true;
}

}  // namespace

// The value is quoted, but the name goes into the statement as it stands, so callers must pass a
// fixed variable name. An SQL error ends the run.
void SetUnloadVariable(an_unload_info* run, const char* name, const char* value) {
    std::string sql = std::string("set ") + name + " = ";
    SqlAppendQuotedLiteral(&sql, value);
    ExecImmediate(run->old_conn, sql.c_str());
    // One of the values is the new DBA password, so the statement's buffer is overwritten before
    // its memory is released. A plain memset just before the release could be optimised away.
    explicit_bzero(sql.data(), sql.size());
}

// Returns 0 when the run may go on, 255 when a directory is needed but not given, and 3 when it
// cannot be used. Kinds 3 and 4 write no rows and need none.
int MakeDirectory(an_unload_db* db) {
    if (db->unload_kind == 3 || db->unload_kind == 4) return 0;
    if (!db->data_directory) {
        if (db->unload_kind == UNLOAD_KIND_SCHEMA || db->rebuild_in_place) return 0;
        MessageByID(db->error_callback, 5500);
        return 255;
    }
    // The server writes the files in this case, into a directory on its own machine, so nothing is
    // made on this side.
    if (db->server_side_unload && !db->rebuild_in_place) return 0;
    struct stat st;
    if (stat(db->data_directory, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        NotADirectory(db->data_directory, db->error_callback);
        return 3;
    }
    // Makes the last part of the path only; its parent has to exist. The mode is reduced by the
    // process's umask.
    if (mkdir(db->data_directory, 0777) != 0) {
        CantMakeDirectory(db->data_directory, db->error_callback);
        return 3;
    }
    return 0;
}

// Collects the files of the new database that lie on raw devices and marks them in the mapping
// table. The ids are gathered first and the update follows once the cursor is closed.
bool MarkRawDevices(an_unload_info* run) {
    a_cursor_state* s = run->old_conn;
    std::string ids;
    OpenCursor(s, CURSOR_TEMP,
               "SELECT file_name, file_id from SYS.SYSKXFILE WHERE ( segment_type = 'Main' OR segment_type = "
               "'Temp' ) AND len( server_name ) = 0",
               0);
    while (NextRow(s, CURSOR_TEMP)) {
        const char* file = NullField(s, CURSOR_TEMP, 0);
        const char* id = NullField(s, CURSOR_TEMP, 1);
        // The ids go into SQL text: only plain numbers are taken.
        if (!file || !id || !id[0] || strspn(id, "0123456789") != strlen(id)) continue;
        // Two conversions with two owners: the full name is released with ut_free, its form in the
        // system's character set with DBFree. A failed step leaves null and the file counts as not
        // raw.
        char* full = GetFullyQualifiedFileName(run, file);
        char* os = full ? UnloadToOSCharset(run, full) : nullptr;
        if (os && IsRawDevice(os)) ids += (ids.empty() ? "" : ", ") + std::string(id);
        DBFree(os);
        ut_free(full);
    }
    CloseCursor(s, CURSOR_TEMP);
    // No raw device is the usual case and a success; an empty list in the IN clause would be a
    // syntax error.
    if (ids.empty()) return true;
    const std::string sql =
        "UPDATE kx_unload_dbspace_mappings set is_raw = 1 where file_id in ( " + ids + " )";
    ExecImmediateNoSuicide(s, sql.c_str(), 1);
    // Only negative codes are errors, so a warning such as 100 for no matching row still counts as
    // success.
    return GetCursorSQLCA(s)->sqlcode >= 0;
}

// True when the run itself makes the new database; a reload into an existing one through a connect
// string is not meant.
bool creating(const an_unload_db* db) {
    return db->rebuild_in_place || db->reload_database_file;
}

// Runs under an exit point and returns 0 on every ordinary way out, so the result is in run->code.
// The order matters throughout: scripts before variables, variables and lists before the
// definitions are built, definitions before rows.
int DoUnload(void* arg) {
    auto* run = static_cast<an_unload_info*>(arg);
    an_unload_db* db = run->db;
    a_cursor_state* s = run->old_conn;
    run->code = 0;
    GetDBVersion(run);
    if (db->extracting && !(run->flags & UNLOAD_REMOTE_CATALOGUE)) {
        run->code = 1;
        return 0;
    }
    if (new_catalogue(run)) {
        // Nothing is prepared for these reloads; the code stays 0 and UnloadMain goes on from
        // there.
        if (db->direct_reload || db->script_with_markers || db->reload_existing_script) return 0;
    } else if (!check_old_catalogue(run)) {
        return 0;
    }
    if (new_catalogue(run) && creating(db)) {
        char* scope = GetDBProperty(s, PROPERTY_DB, "EncryptionScope", nullptr, nullptr);
        const bool by_table = scope && ut_stricmp(scope, "Table") == 0;
        DBFree(scope);
        // Where encryption was chosen table by table, the caller must say whether the new database
        // keeps it or drops it; without either option the run stops.
        if (by_table && !db->encrypt_tables && !db->remove_table_encryption) {
            MessageByID(db->error_callback, 14822);
            run->code = 1;
            return 0;
        }
    }
    // The run owns its copy of the directory, so the old one is freed and the new one duplicated.
    // When the server writes the files, its own name for the directory is used if one was given.
    free(run->data_directory);
    const char* dir =
        db->server_side_unload && db->server_data_directory ? db->server_data_directory : db->data_directory;
    run->data_directory = dir ? strdup(dir) : nullptr;
    if (!creating(db)) {
        char* label = nullptr;
        if (ExtractUnloadCollation(run, nullptr, nullptr) && run->unload_charset) label = run->unload_charset;
        if (label) {
            // The variable has to exist before it can be set, and only a known character set
            // creates it.
            ExecImmediate(s, "create variable @db_charset long varchar");
            SetUnloadVariable(run, "@db_charset", label);
        }
    }
    // Words listed in this option stop being keywords, which could break the scripts' SQL. It is
    // emptied for this connection only, so the stored setting stays.
    if (TableCheck(run,
                   "SELECT 1 FROM SYS.SYSOPTIONS WHERE user_name = 'PUBLIC' AND lower(\"option\") = "
                   "'non_keywords'"))
        ExecImmediate(s, "set temporary option non_keywords=''");
    if (!load_scripts(run)) return 0;
    if (run->multiplex && !db->new_kx_main_file) {
        MessageByID(db->error_callback, 18500);
        run->code = 1;
        return 0;
    }
    // Comes after the scripts that define the procedure and before the version check.
    ExecImmediate(s, "call ty_unload_initialize()");
    if (!check_script_version(run)) return 0;

    set_first_variables(run);
    int msgs = 0;
    if (reloading(run)) {
        ExecImmediate(s, "call kx_unload_check_schema_reload_possible()");
        // One message is a notice and the run goes on after showing it; two or more end it. The
        // name of the message file and the raw devices are still worked out in between.
        msgs = OutputMsgs(run, s, "select * from kx_unload_output_msgs order by line");
        if (msgs == 1) close_output(run, true);
        if (!GetNewMsgFileName(run) || (db->unload_kind != UNLOAD_KIND_SCHEMA && !MarkRawDevices(run))) {
            run->code = 1;
            return 0;
        }
        if (msgs >= 2) {
            close_output(run, true);
            run->code = 1;
            return 0;
        }
    }
    if (new_catalogue(run)) SetUnloadVariable(run, "@kx_extract_is_big_endian", "0");

    // If the wanted owner is not a user of this database, the connected user takes its place.
    std::string who = "SELECT user_name FROM SYS.SYSUSERPERM WHERE user_name=" + SqlQuotedLiteral(run->owner);
    if (!TableCheck(run, who.c_str())) {
        std::string me = first_value(run, "SELECT user_name() ");
        free(run->owner);
        run->owner = strdup(me.c_str());
    }
    if (!GetDBInfo(s, &db->source_info)) {
        run->code = 1;
        return 0;
    }
    if (db->extracting && db->use_isolation_level) SetCursorIsolationLevel(s, db->isolation_level);
    // Opened only after the checks above, so a run refused by them leaves no script files to clean
    // up. Failing here gives code 3.
    if (!OpenFiles(run)) {
        run->code = 3;
        return 0;
    }
    std::string subscriber_id;
    if (db->extracting) {
        std::string q = "SELECT user_id FROM SYS.SYSUSERPERM WHERE user_name = " +
                        SqlQuotedLiteral(db->remote_user ? db->remote_user : "") + " ";
        std::string& id = subscriber_id;
        id = first_value(run, q.c_str());
        // The remote user must exist: its id goes into @subscriber and is the default for the
        // global id.
        if (id.empty()) {
            MessageByID(db->error_callback, 5549, db->remote_user ? db->remote_user : "");
            run->code = 1;
            return 0;
        }
        SetUnloadVariable(run, "@extracting", "1");
        SetUnloadVariable(run, "@subscriber_username", db->remote_user);
        SetUnloadVariable(run, "@subscriber", id.c_str());
        if (db->site_name) SetUnloadVariable(run, "@sitename", db->site_name);
        set_exclusions(run);
    }
    set_remaining_variables(run);
    if (db->user_list_given) fill_user_list(run);
    // fill_table_list has already reported the missing name and set the code.
    if (db->table_list_given && !fill_table_list(run)) return 0;
    if (new_catalogue(run) && db->table_data_list_given) fill_table_data_list(run);
    if (db->extracting) {
        extraction_hooks(run, subscriber_id);
        if (!check_publishers(run)) return 0;
    }

    // In a reload no data files are written, so the server has no directory to check.
    if (new_catalogue(run) && !reloading(run)) {
        std::string dir_text = run->data_directory ? run->data_directory : "";
        std::string check = "call kx_check_dir( " + SqlQuotedLiteral(dir_text.c_str()) + " )";
        ExecImmediate(s, check.c_str());
    }
    std::string build_dir = std::string(run->data_directory ? run->data_directory : "") + "/";
    std::string build = "call ty_unload_build_definitions( " + SqlQuotedLiteral(build_dir.c_str()) + " )";
    // Reads the variables and lists set up to here, so each must be in place before it. It also
    // fills the table list that unload_tables works through.
    ExecImmediate(s, build.c_str());

    // In a reload the rows are moved later, by DoReload.
    if (!reloading(run)) {
        unload_tables(run);
        if (run->code) return 0;
    }
    report_java(run);
    report_left_out(run);
    // Done last, once the rows are out, so a run that failed before has not touched the remote
    // user's state. The commit makes the reset permanent.
    if ((run->flags & UNLOAD_REMOTE_CATALOGUE) && db->extracting && db->reset_remote_user) {
        std::string reset = "REMOTE RESET " + SqlQuotedName(db->remote_user ? db->remote_user : "");
        ExecImmediate(s, reset.c_str());
        DoCommit(s);
    }
    return 0;
}

// Returns 0 in every case; callers read run->code. Both long phases run under their own exit
// point, so a fatal SQL error in either comes back here for the clean-up.
int UnloadMain(void* arg) {
    auto* run = static_cast<an_unload_info*>(arg);
    an_unload_db* db = run->db;
    if (!db->reload_connect_string && !db->reload_database_file) {
        run->code = static_cast<uint16_t>(MakeDirectory(db));
        if (run->code) return 0;
    }
    const int rc = spawnp(DoUnload, run);
    if (rc != 0 || run->code != 0) {
        // A run that left through the exit point may not have set a code, and it must not pass for
        // a success.
        if (run->code == 0) run->code = 1;
        CleanUpFiles(run->files);
        return 0;
    }
    // A reload whose definitions come straight from the server has no streams open yet.
    if (reloading(run) && !GetFileStream(run->files, FILE_MAIN) && !OpenFiles(run)) {
        run->code = 3;
        return 0;
    }
    UTOStream* main_stream = GetFileStream(run->files, FILE_MAIN);
    // A stream that is not open is skipped, so its query is not sent at all.
    auto copy = [run](a_file_num n, const char* query) {
        UTOStream* out = GetFileStream(run->files, n);
        if (out) UnloadLongDefn(run, out, query);
    };
    if (!reloading(run)) {
        if (main_stream) copy(FILE_MAIN, "select f_unload_script('all')");
    } else if (db->script_with_markers) {
        // All parts go into one script in this order, with a comment line as a marker after the
        // load part and after the indexes, so that a reader can find the places in between.
        copy(FILE_MAIN, "select f_unload_script('preload')");
        copy(FILE_MAIN, "select '-- @post_load_line'");
        copy(FILE_MAIN, "select f_unload_script('indexes')");
        copy(FILE_MAIN, "select '-- @post_index_line'");
        copy(FILE_MAIN, "select f_unload_script('postload')");
    } else if (db->direct_reload || db->reload_existing_script || creating(db)) {
        // A rebuild into a new database through scripts runs the same definitions from its files;
        // rows reloaded into a database that has the tables take none. An existing script brings
        // its own definitions, but the server's request for them also lists the tables whose rows
        // the reload moves (which the run did not ask for before): its files go unused.
        copy(FILE_MAIN, "select f_unload_script('preload')");
        // Indexes and the closing definitions get streams of their own here, apart from the main
        // one, instead of markers in a single script.
        copy(FILE_INDEX, "select f_unload_script('indexes')");
        copy(FILE_POSTLOAD, "select f_unload_script('postload')");
    }
    if (!reloading(run) || db->script_with_markers) {
        // A code set by a more exact failure is kept; 1 is only the fallback.
        if (!MergeFiles(run) && run->code == 0) run->code = 1;
        return 0;
    }
    // The reload runs the streams' files, closed and complete.
    CloseFiles(run->files);
    // These are borrowed pointers to the names in run->files, so the files may be cleaned up only
    // after the reload has finished.
    for (int n = 0; n < FILE_COUNT; ++n) run->reload_stream[n] = run->files[n].name;
    if (spawnp(DoReload, run) != 0 && run->code == 0) run->code = 1;
    // Cleared after success and failure alike, before the clean-up below, so that no name is left
    // pointing at a removed file.
    for (const char*& stream : run->reload_stream) stream = nullptr;
    // Also after a good reload: the streams' files were only a step on the way and nobody needs
    // them afterwards.
    CleanUpFiles(run->files);
    return 0;
}
