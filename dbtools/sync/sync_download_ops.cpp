// SyncDB's statements of the download side and the server mode: the filtering bit of the
// connection's status word, foreign-key violations found before a commit and the deletes that
// resolve them (the download's pass over them is DownloadApply::ResolveIntegrity), the
// database's other tables for the table order, the server mode's event rows and its user check.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/support/sql_text.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_db_vars.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "frame/connect.h"
#include "utils/config/conn_tables.h"
#include "utils/text/ascii.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

namespace {

// Each message's arguments are listed in brackets: a call must pass that many, in that order and
// of those types, because they reach the formatter unchecked.
enum : unsigned {
    kMsgResolving = 25734,     // (s) the statement
    kMsgRowsDeleted = 10296,   // (d) rows
    kMsgNoForeignKey = 25737,  // (s,s,s) role, owner, table
};

}  // namespace

// ---- Filtering ------------------------------------------------------------------------------------------

int SyncDB::PushSetFiltering(unsigned set) {
    // Only 1 switches the bit on; 0 or any other value clears it. The whole word is sent, so the
    // other bits are carried over from status_.
    uint32_t word = set == 1 ? (status_ | STATUS_FILTERING) : (status_ & ~uint32_t(STATUS_FILTERING));
    SyncVars in(1);
    in.uint_in(&word);
    // The old word is saved only once the server has taken the new one, so a push that returned 0
    // must not be matched by a pop.
    if (!run_vars("call dbo.ty_conn_set_status( :newStatus, 'Y' )", in.get(), nullptr)) return 0;
    saved_status_.push_back(status_);
    status_ = word;
    return 1;
}

// Undoes the latest successful push, so nested pushes unwind in reverse order. With nothing saved
// it succeeds without a call. The saved entry is used up even when the call fails, so calling
// again restores the word before it, not the same one.
int SyncDB::PopFiltering() {
    if (saved_status_.empty()) return 1;
    status_ = saved_status_.back();
    saved_status_.pop_back();
    uint32_t word = status_;
    SyncVars in(1);
    in.uint_in(&word);
    return run_vars("call dbo.ty_conn_set_status( :newStatus, 'Y' )", in.get(), nullptr) ? 1 : 0;
}

// ---- Foreign-key violations
// ----------------------------------------------------------------------------------

int SyncDB::AnyRIConflicts(unsigned* conflict, char* table, size_t table_size, char* key, size_t key_size) {
    *conflict = 0;
    // The procedure hands its answer back through two connection variables, which therefore have
    // to exist before the call. If this first one cannot be made there is nothing to clean up,
    // hence the direct return below.
    dbpp_execute_imm(&ca_, "create variable tzap varchar(128)", 0);
    if (!check(&ca_)) return 0;
    dbpp_execute_imm(&ca_, "create variable kzap varchar(128)", 0);
    bool ok = check(&ca_);
    // Remembers that kzap exists, because ok may turn false later while the variable still has to
    // be dropped.
    const bool made_k = ok;
    char t[129] = {}, k[129] = {};
    if (ok) {
        dbpp_execute_imm(&ca_, "call ty_check_commit( tzap, kzap )", 0);
        ok = check(&ca_);
    }
    if (ok) {
        // A negative indicator means the variable is NULL. The buffer is then emptied, so NULL and
        // an empty string both read as no violation. The buffers hold the 128 characters of the
        // varchar and a terminator.
        int16_t ti = 0, ki = 0;
        SyncVars out(2);
        out.text_out(t, sizeof t, &ti);
        out.text_out(k, sizeof k, &ki);
        ok = run_vars("select tzap, kzap from SYS.DUMMY", nullptr, out.get());
        if (ti < 0) t[0] = '\0';
        if (ki < 0) k[0] = '\0';
    }
    // The variables go whatever happened, so that the next check can make them again.
    dbpp_execute_imm(&ca_, "drop variable tzap", 0);
    if (!check(&ca_)) ok = false;
    // Dropping a variable that was never made would raise an error of its own on top of the first.
    if (made_k) {
        dbpp_execute_imm(&ca_, "drop variable kzap", 0);
        if (!check(&ca_)) ok = false;
    }
    if (!ok) return 0;
    // The return value only says that the check ran; whether a violation was found is in
    // *conflict. Both names are needed for one, and without it the caller's table and key buffers
    // are left untouched.
    if (t[0] && k[0]) {
        *conflict = 1;
        snprintf(table, table_size, "%s", t);
        snprintf(key, key_size, "%s", k);
    }
    return 1;
}

// primary is the parent table the key refers to and foreign the child table whose rows are
// deleted; swapping them would look for the key in the wrong direction.
int SyncDB::ResolveRIViolation(const Article* primary, const Article* foreign, const char* role,
                               int32_t* deleted) {
    return ResolveRIViolationById(primary->table_id, foreign->table_id, role, deleted);
}

// The delete is built here from the catalogue's names, each quoted, so that no name can change the
// statement's shape.
int SyncDB::ResolveRIViolationById(uint32_t primary_id, uint32_t foreign_id, const char* role,
                                   int32_t* deleted_out) {
    // Set first so that every failure below leaves the caller with a count of 0.
    if (deleted_out) *deleted_out = 0;
    char fo[129] = {}, ft[129] = {}, po[129] = {}, pt[129] = {};
    if (!GetTableName(foreign_id, fo, sizeof fo, ft, sizeof ft) ||
        !GetTableName(primary_id, po, sizeof po, pt, sizeof pt))
        return 0;
    // Lists the key's columns as pairs, child column first and the parent column it refers to
    // second, in key order. The role is matched against the name of the foreign key's index, and
    // both table ids narrow it to the key between these two tables.
    static const char kKeyColumns[] =
        "SELECT scf.column_name, scp.column_name\n FROM SYS.SYSFKEY fk JOIN SYS.SYSIDX idxf\n ON( "
        "fk.foreign_table_id = idxf.table_id\n AND fk.foreign_index_id = idxf.index_id\n AND "
        "idxf.index_category = 2 )\n JOIN SYS.SYSIDXCOL icf\n ON( idxf.table_id = icf.table_id\n AND "
        "idxf.index_id = icf.index_id )\n JOIN SYS.SYSTABCOL scf\n ON( icf.column_id = scf.column_id\n AND "
        "icf.table_id = scf.table_id )\n JOIN SYS.SYSTABCOL scp\n ON( icf.primary_column_id = "
        "scp.column_id\n "
        "AND fk.primary_table_id = scp.table_id )\n WHERE idxf.index_name = :role\n AND fk.foreign_table_id "
        "= "
        ":foreign\n AND fk.primary_table_id = :primary\n ORDER BY icf.sequence";
    std::vector<std::pair<std::string, std::string>> pairs;
    unsigned short stmt = kNoStatement;
    dbpp_prepare_describe_16(&ca_, nullptr, &stmt, kKeyColumns, nullptr, nullptr, 0);
    if (!check(&ca_)) return 0;
    bool ok = true;
    {
        // The values carry no names, so they are matched by position: role, foreign, primary, as
        // the markers appear in the text above.
        SyncVars in(3);
        in.text_in(role);
        in.uint_in(&foreign_id);
        in.uint_in(&primary_id);
        dbpp_declare(&ca_, "RI_KEY_COLUMNS", nullptr, &stmt, 0);
        dbpp_open(&ca_, "RI_KEY_COLUMNS", in.get(), 0, 0);
        ok = check(&ca_);
    }
    if (ok) {
        for (;;) {
            char fc[129] = {}, pc[129] = {};
            int16_t i1 = 0, i2 = 0;
            SyncVars out(2);
            out.text_out(fc, sizeof fc, &i1);
            out.text_out(pc, sizeof pc, &i2);
            dbpp_fetch(&ca_, "RI_KEY_COLUMNS", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
            // Running out of rows is the normal end of the loop, so it is tested before check can
            // treat it as an error.
            if (ca_.sqlcode == SQLE_NOTFOUND) break;
            if (!check(&ca_)) {
                ok = false;
                break;
            }
            pairs.emplace_back(fc, pc);
        }
        dbpp_close(&ca_, "RI_KEY_COLUMNS");
        if (!check(&ca_)) ok = false;
    }
    // Reached whether the open, a fetch or the close failed, so the prepared statement is released
    // on each path after a successful prepare.
    dbpp_dropstmt(&ca_, nullptr, &stmt);
    if (!ok) return 0;
    // Without column pairs both conditions of the delete would be blank, so an unknown role is
    // reported and nothing is run. The names come from the database and are converted to the
    // operating system's character set for the message.
    if (pairs.empty()) {
        char os_role[260], os_owner[260], os_table[260];
        SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
        t->DBToOSCharset(os_role, sizeof os_role, role);
        t->DBToOSCharset(os_owner, sizeof os_owner, fo);
        t->DBToOSCharset(os_table, sizeof os_table, ft);
        SyncError::GeneralErrorMsg(kMsgNoForeignKey, 1420, os_role, os_owner, os_table);
        return 0;
    }
    const std::string child = SqlQuotedName(fo) + "." + SqlQuotedName(ft);
    // The child is named twice so that the subquery can refer to its rows as ft. For the pairs (a,
    // x) and (b, y), quoting left out, the subquery's condition becomes ( ft.a = pt.x ) and ( ft.b
    // = pt.y ), so a row is chosen when no parent matches all its columns.
    std::string sql = "delete from " + child + " from " + child + " ft where not exists ( select 1 from " +
                      SqlQuotedName(po) + "." + SqlQuotedName(pt) + " pt where  ";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) sql += "  and  ";
        sql += "( ft." + SqlQuotedName(pairs[i].first.c_str()) + " = pt." +
               SqlQuotedName(pairs[i].second.c_str()) + " )";
    }
    // A NULL never equals a parent's value, so a child row with one would pass the not exists test
    // although it breaks no key. With columns a and b, the row (1, NULL) is kept and (1, 2) is
    // deleted if it has no parent.
    sql += "  )  and  (  ";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) sql += "  and  ";
        sql += "ft." + SqlQuotedName(pairs[i].first.c_str()) + " is not null";
    }
    sql += "  ) ";
    if (verbosity_ && (*verbosity_ & VERB_DOWNLOAD)) {
        SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
        char* shown = t->DBToOSCharsetAlloc(sql.c_str(), 0);
        // When the conversion gives no text, the statement is shown in the database's own
        // character set.
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1420, kMsgResolving, shown ? shown : sql.c_str());
        ut_free(shown);
    }
    dbpp_execute_imm(&ca_, sql.c_str(), 0);
    if (!check(&ca_, true)) return 0;
    // A delete that matched no row ends in SQLE_NOTFOUND and counts as 0; otherwise sqlerrd[2]
    // holds the number of rows. The code is then cleared so that it is not taken for the outcome
    // of a later step.
    const int32_t deleted = ca_.sqlcode == SQLE_NOTFOUND ? 0 : ca_.sqlerrd[2];
    if (ca_.sqlcode == SQLE_NOTFOUND) ca_.sqlcode = 0;
    if (verbosity_ && (*verbosity_ & VERB_BASIC))
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1095, kMsgRowsDeleted, static_cast<int>(deleted));
    if (deleted_out) *deleted_out = deleted;
    return 1;
}

// ---- The database's other tables
// ---------------------------------------------------------------------------------

int SyncDB::AddNonPubTables(TableSortBase* sorter) {
    unsigned short stmt = kNoStatement;
    // The outer join gives one row for each foreign key, and a single row with a NULL parent for a
    // table that has none. The order by table_id is required: the loop below recognises a new
    // table only by a change of id.
    dbpp_prepare_describe_16(
        &ca_, nullptr, &stmt,
        "SELECT t.table_id, fk.primary_table_id\n FROM SYS.SYSTAB t LEFT OUTER JOIN SYS.SYSFKEY fk\n ON "
        "t.table_id = fk.foreign_table_id\n WHERE t.creator <> 0\n AND t.table_type_str <> 'VIEW'\n "
        "AND NOT t.table_name IN (SELECT name FROM excludeobject\n WHERE type = 'u' OR type = "
        "'e')\n ORDER BY t.table_id",
        nullptr, nullptr, 0);
    if (!check(&ca_)) return 0;
    dbpp_declare(&ca_, "ALL_TABLE_FKEYS", nullptr, &stmt, 0);
    dbpp_open(&ca_, "ALL_TABLE_FKEYS", nullptr, 0, 0);
    bool ok = check(&ca_);
    if (ok) {
        TableSort_Table* current = nullptr;
        uint32_t previous = 0;
        for (;;) {
            uint32_t table_id = 0, parent = 0;
            int16_t i1 = 0, i2 = 0;
            SyncVars out(2);
            out.uint_out(&table_id, &i1);
            out.uint_out(&parent, &i2);
            dbpp_fetch(&ca_, "ALL_TABLE_FKEYS", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
            if (ca_.sqlcode == SQLE_NOTFOUND) break;
            if (!check(&ca_)) {
                ok = false;
                break;
            }
            // Rows (7, 3), (7, 5), (9, NULL) add table 7 once with parents 3 and 5, then table 9
            // with no key. Testing current makes the first row add its table whatever its id is.
            if (!current || table_id != previous) current = sorter->AddNonPubTable(table_id);
            previous = table_id;
            if (i2 >= 0) sorter->AddForeignKey(current, parent);
        }
        dbpp_close(&ca_, "ALL_TABLE_FKEYS");
        if (!check(&ca_)) ok = false;
    }
    dbpp_dropstmt(&ca_, nullptr, &stmt);
    // After a failure the sorter keeps the tables added so far, so its content is complete only
    // when this returns 1.
    return ok ? 1 : 0;
}

// ---- The server mode's events and users
// ---------------------------------------------------------------------------

int SyncDB::AddSyncEvent(const char* code, uint32_t connection_id, uint64_t* row_id) {
    *row_id = kNoOffset;
    SyncVars in(2);
    in.uint_in(&connection_id);
    in.text_in(code);
    dbpp_prepare_exec_drop(
        &ca_,
        "INSERT INTO dbo.synchronize_results\n ( conn_id, result_type )\n VALUES ( :asr_connid, "
        ":asr_opcode )",
        in.get(), nullptr);
    uint64_t id = kNoOffset;
    int16_t ind = 0;
    // @@identity is the last identity value inserted on this connection, so it has to be read
    // right after the insert, before another insert can replace it.
    if (ca_.sqlcode >= 0) {
        SyncVars out(1);
        out.u64_out(&id, &ind);
        dbpp_prepare_exec_drop(&ca_, "SELECT @@identity ", nullptr, out.get());
    }
    if (ca_.sqlcode < 0 || ca_.sqlcode == SQLE_NOTFOUND || ind < 0) {
        // An event that cannot be written is told at the end of the run, not as an SQL error.
        if (SyncOutput* out = SyncOutput::GetOutputObj()) out->SetEventLoggingFailed();
        ca_.sqlcode = 0;
        return 0;
    }
    *row_id = id;
    return 1;
}

// An event that could not be written has kNoOffset as its row id. Its parameters are skipped as a
// success, since AddSyncEvent has already flagged the failure.
int SyncDB::AddSyncEventParm(uint64_t row_id, uint32_t parm_id, const char* text) {
    if (row_id == kNoOffset) return 1;
    SyncVars in(3);
    in.u64_in(&row_id);
    in.uint_in(&parm_id);
    in.text_in(text);
    dbpp_prepare_exec_drop(
        &ca_,
        "INSERT INTO dbo.synchronize_parameters\n ( row_id, parm_id, parm_message )\n VALUES ( "
        ":asep_rowId, :asep_parmId, :asep_val )",
        in.get(), nullptr);
    if (ca_.sqlcode < 0) {
        if (SyncOutput* out = SyncOutput::GetOutputObj()) out->SetEventLoggingFailed();
        ca_.sqlcode = 0;
        return 0;
    }
    return 1;
}

// Accepts a user who can connect with the password and who is the client's own user, or holds that
// user's role or the DBA role with more than administration rights. The trial connection has its
// own auth_ca_, so ca_ is not disturbed. The lock covers auth_ca_ and auth_parms_, which is
// altered for a moment.
int SyncDB::AuthenticateUser(const char* user_id, const char* password) {
    std::lock_guard<std::recursive_mutex> guard(auth_lock_);
    const char* own = auth_parms_.values[ESQLRT_UserID] ? auth_parms_.values[ESQLRT_UserID] : "";
    std::string own_user = own;
    char* saved_uid = auth_parms_.values[ESQLRT_UserID];
    char* saved_pwd = auth_parms_.values[ESQLRT_Password];
    char* saved_name = auth_parms_.values[ESQLRT_ConnectionName];
    auth_parms_.values[ESQLRT_UserID] = const_cast<char*>(user_id ? user_id : "");
    auth_parms_.values[ESQLRT_Password] = const_cast<char*>(password ? password : "");
    auth_parms_.values[ESQLRT_ConnectionName] = const_cast<char*>("DBVZsync_auth");
    char* built = BuildConnectString(&auth_parms_, false);
    // The slots go back before the result is looked at, so auth_parms_ never keeps pointers to the
    // caller's strings after a failed build.
    auth_parms_.values[ESQLRT_UserID] = saved_uid;
    auth_parms_.values[ESQLRT_Password] = saved_pwd;
    auth_parms_.values[ESQLRT_ConnectionName] = saved_name;
    if (!built) return 0;
    int result = 0;
    if (ToolsStringConnect(&auth_ca_, built)) {
        int32_t count = 0;
        int16_t ind = 0;
        // Inputs go by position, so a marker used twice is supplied twice: new, old, old, new.
        SyncVars in(4), out(1);
        in.text_in(user_id);
        in.text_in(own_user.c_str());
        in.text_in(own_user.c_str());
        in.text_in(user_id);
        out.int_out(&count, &ind);
        dbpp_prepare_exec_drop(
            &auth_ca_,
            "SELECT count( * )\n FROM sp_displayroles( :au_new_uid, 'expand_down' )\n WHERE ( "
            "role_name = :au_old_uid AND grant_type <> 'ADMIN ONLY' )\n OR ( role_name = "
            "'SYS_AUTH_DBA_ROLE' AND grant_type <> 'ADMIN ONLY' )\n OR :au_old_uid = :au_new_uid",
            in.get(), out.get());
        result = auth_ca_.sqlcode == 0 && ind >= 0 && count != 0 ? 1 : 0;
        ToolsStringDisconnect(&auth_ca_, built);
    }
    // The string contains the password, so it is wiped before being freed, and only after the
    // disconnect, which still needs it.
    cfg_wipe(built, strlen(built));
    FreeConnectString(built);
    return result;
}
