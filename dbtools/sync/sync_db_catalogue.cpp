// The catalogue reads that load the synchronization client's metadata: SYSSYNC with the
// publications, the work tables of published tables and columns, the columns, foreign keys and
// scripted-upload procedures. One cursor is open at a time.
#include <cstring>

#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_db_vars.h"
#include "utils/ut_alloc.h"

namespace {

// Gives one row of nine numbers: the row count, the longest byte length of each of seven texts,
// and a total over those texts. A NULL text counts as 0, and the outer join keeps subscriptions
// that have no publication. GetSysSyncLenInfo binds the columns by position, so a change to the
// order here must be made there too.
const char kLenInfo[] =
    "SELECT COUNT( * ),\n MAX( IF s.site_name IS NULL THEN 0\n ELSE BYTE_LENGTH( s.site_name ) ENDIF ),\n "
    "MAX( IF "
    "s.\"option\" IS NULL THEN 0\n ELSE BYTE_LENGTH( s.\"option\" ) ENDIF ),\n MAX( IF s.server_connect IS "
    "NULL THEN "
    "0\n ELSE BYTE_LENGTH( s.server_connect ) ENDIF ),\n MAX( IF s.server_conn_type IS NULL THEN 0\n ELSE "
    "BYTE_LENGTH( s.server_conn_type ) ENDIF ),\n MAX( IF s.extended_state IS NULL THEN 0\n ELSE "
    "BYTE_LENGTH( "
    "s.extended_state ) ENDIF ),\n MAX( IF s.subscription_name IS NULL THEN 0\n ELSE BYTE_LENGTH( "
    "s.subscription_name ) ENDIF ),\n MAX( IF p.publication_name IS NULL THEN 0\n ELSE BYTE_LENGTH( "
    "p.publication_name ) ENDIF ),\n SUM( 6 + BYTE_LENGTH( STRING( s.site_name, s.\"option\",\n "
    "s.server_connect, "
    "s.server_conn_type,\n s.extended_state, s.subscription_name,\n p.publication_name )))\n FROM "
    "SYS.SYSSYNC s "
    "LEFT OUTER JOIN SYS.SYSPUBLICATION p\n WHERE s.type = 'D'";

// NextSyssyncRow binds these columns by position, so the select order and its indicator numbers
// must change together. A NULL last_download_time is read as 1900-01-01. Rows without a site name
// come first, then the rest by publication and site.
const char kSyncSites[] =
    "SELECT s.sync_id, s.publication_id, s.progress, s.site_name, s.\"option\",\n s.server_connect, "
    "s.server_conn_type,\n IFNULL( s.last_download_time, DATETIME( '1900-01-01' ),\n s.last_download_time "
    "),\n "
    "s.last_upload_time, s.created, s.log_sent, s.generation_number,\n s.extended_state, "
    "s.subscription_name,\n "
    "s.server_protocol,\n p.publication_name, p.sync_type\n FROM SYS.SYSSYNC s LEFT OUTER JOIN "
    "SYS.SYSPUBLICATION "
    "p\n WHERE s.type = 'D'\n ORDER BY\n \n \n ( IF s.site_name IS NULL THEN 0 ELSE 1 ENDIF ),\n "
    "s.publication_id, s.site_name";

// The order matters, since tables and columns are both derived from dbsync_pubs. The first column
// insert copies the columns listed for an article, and the second adds all of a table's columns
// where the first left none for that publication and table. If table 10 lists columns 1 and 3, it
// gets two rows; if table 11 lists none and has four columns, it gets four. The deletes let a
// later fill replace an earlier one.
const char* const kFillWorkTables[] = {
    "DELETE FROM dbsync_pubs",
    "INSERT INTO dbsync_pubs\n SELECT DISTINCT publication_id\n FROM SYS.SYSSYNC\n WHERE publication_id IS "
    "NOT "
    "NULL\n AND site_name IS NOT NULL\n AND type = 'D'",
    "DELETE FROM dbsync_tables",
    "INSERT INTO dbsync_tables\n SELECT DISTINCT a.table_id\n FROM dbsync_pubs pl INNER JOIN SYS.SYSARTICLE "
    "a\n ON "
    "pl.pid = a.publication_id\n ORDER BY a.table_id",
    "DELETE FROM dbsync_cols",
    "INSERT INTO dbsync_cols\n SELECT p.pid, c.table_id, c.column_id\n FROM dbsync_pubs p JOIN "
    "SYS.SYSARTICLECOL "
    "c\n ON p.pid = c.publication_id",
    "INSERT INTO dbsync_cols\n SELECT p.pid, a.table_id, c.column_id\n FROM dbsync_pubs p JOIN "
    "SYS.SYSARTICLE a ON "
    "(a.publication_id = p.pid)\n JOIN SYS.SYSTABCOL c ON a.table_id = c.table_id\n WHERE NOT EXISTS( SELECT "
    "*\n "
    "FROM dbsync_cols\n WHERE pid = p.pid AND tid = a.table_id )",
};

const char kTableList[] =
    "SELECT tl.tid, t.table_name, u.user_name\n FROM dbsync_tables tl JOIN SYS.SYSTAB t ON tl.tid = "
    "t.table_id\n "
    "KEY JOIN SYS.SYSUSER u\n ORDER BY table_id";
// The primary key is recognised as the index with id 0; the outer join keeps the columns outside
// it, with flag 0. The sort puts the columns of one table within one publication next to each
// other, in column id order.
const char kColumnList[] =
    "SELECT dc.pid, dc.tid,\n c.column_name, c.domain_id, c.width, c.scale,\n IF c.nulls='Y' THEN 1 ELSE 0 "
    "ENDIF,\n "
    "IF ic.sequence IS NULL THEN 0 ELSE 1 ENDIF\n FROM dbsync_cols dc INNER JOIN SYS.SYSTABCOL c\n ON dc.tid "
    "= "
    "c.table_id AND dc.cid = c.column_id\n LEFT OUTER JOIN SYS.SYSIDXCOL ic\n ON ( ic.table_id = "
    "c.table_id\n AND "
    "ic.column_id = c.column_id AND ic.index_id = 0)\n ORDER BY dc.pid, dc.tid, dc.cid";
// Only the foreign table has to be in dbsync_tables, so the primary table of a row may be one that
// is not published. The outer join on the index can leave index_name NULL.
const char kFKeyList[] =
    "SELECT f.foreign_table_id, f.foreign_index_id,\n f.primary_table_id, i.index_name\n FROM dbsync_tables "
    "t\n "
    "JOIN SYS.SYSFKEY f ON (f.foreign_table_id = t.tid)\n LEFT OUTER JOIN SYS.SYSIDX i\n ON "
    "(f.foreign_table_id = "
    "i.table_id AND\n f.foreign_index_id = i.index_id )\n ORDER BY t.tid, f.foreign_index_id";
const char kScriptCount[] = "SELECT count(*)\n FROM SYS.SYSSYNCSCRIPT";
// Translates the object ids of SYSSYNCSCRIPT into publication and table ids. The joins are inner,
// so an entry without its procedure, table or publication is left out. It does not read the work
// tables, so it is not limited to the publications in dbsync_pubs.
const char kScriptList[] =
    "SELECT p.publication_id, t.table_id, s.type,\n u.user_name, pr.proc_name\n FROM SYS.SYSSYNCSCRIPT s\n "
    "JOIN ( "
    "SYS.SYSPROCEDURE pr KEY JOIN SYS.SYSUSER u )\n ON ( pr.object_id = s.proc_object_id )\n JOIN SYS.SYSTAB "
    "t\n ON "
    "( t.object_id = s.table_object_id )\n JOIN SYS.SYSPUBLICATION p\n ON ( p.object_id = s.pub_object_id "
    ")\n ORDER "
    "BY p.publication_id, t.table_id, s.type";

}  // namespace

// Measures the texts so that OpenSyssyncRows can allocate one area that fits the longest of each;
// call it first and hand its result on.
int SyncDB::GetSysSyncLenInfo(SyssyncLenInfo* info) {
    *info = SyssyncLenInfo{};
    // Follows the select list of kLenInfo, not the order of the struct: the row count comes first
    // here.
    uint32_t* fields[] = {&info->row_count,         &info->site_name,        &info->option,
                          &info->server_connect,    &info->server_conn_type, &info->extended_state,
                          &info->subscription_name, &info->publication_name, &info->text_sum};
    int16_t inds[9] = {};
    SyncVars out(9);
    for (unsigned i = 0; i < 9; ++i) out.uint_out(fields[i], &inds[i]);
    dbpp_prepare_exec_drop(&ca_, kLenInfo, nullptr, out.get());
    if (!check(&ca_)) return 0;
    // With no matching subscriptions COUNT is 0 but each MAX and the SUM are NULL, so a negative
    // indicator is turned into length 0.
    for (unsigned i = 0; i < 9; ++i)
        if (inds[i] < 0) *fields[i] = 0;
    return 1;
}

// Returns 1 when open, 0 after a reported SQL failure and -1 when memory is short.
// CloseSyssyncRows is also needed after a failed open, to drop the statement and free the area.
int SyncDB::OpenSyssyncRows(const SyssyncLenInfo& l) {
    ut_free(fetch_area_);
    // The measured lengths leave out the terminators, so 7 adds one byte for each text. Lengths 6,
    // 0, 20, 5, 0, 4 and 8 give 43 + 7 = 50 bytes, split into pieces of 7, 1, 21, 6, 1, 5 and 9.
    // The cast makes the whole sum run in size_t.
    const size_t total = static_cast<size_t>(l.site_name) + l.option + l.server_connect + l.server_conn_type +
                         l.extended_state + l.subscription_name + l.publication_name + 7;
    fetch_area_ = static_cast<char*>(ut_alloc(total));
    fetch_sizes_[0] = l.site_name + 1;
    fetch_sizes_[1] = l.option + 1;
    fetch_sizes_[2] = l.server_connect + 1;
    fetch_sizes_[3] = l.server_conn_type + 1;
    fetch_sizes_[4] = l.extended_state + 1;
    fetch_sizes_[5] = l.subscription_name + 1;
    fetch_sizes_[6] = l.publication_name + 1;
    // Tested before anything is prepared, so -1 leaves no new statement behind.
    if (!fetch_area_) return -1;
    dbpp_prepare_describe_16(&ca_, nullptr, &cursor_stmt_, kSyncSites, nullptr, nullptr, 0);
    if (!check(&ca_)) {
        // Forgetting the number keeps close_cursor from dropping a statement that was never
        // prepared.
        cursor_stmt_ = kNoStatement;
        return 0;
    }
    dbpp_declare(&ca_, "SI_SYNCSITES", nullptr, &cursor_stmt_, 0);
    dbpp_open(&ca_, "SI_SYNCSITES", nullptr, 0, 0);
    cursor_open_ = check(&ca_);
    return cursor_open_ ? 1 : 0;
}

// Fetches straight into the shared area, so the text pointers of the previous row show the new
// row's contents after this call. The row's fields hold data only when the result is 1 and *end is
// 0.
int SyncDB::NextSyssyncRow(SyssyncFetch* row, unsigned* end) {
    *end = 0;
    *row = SyssyncFetch{};
    char* texts[7];
    char* at = fetch_area_;
    // Cuts the area into seven adjoining pieces, using the sizes in the order OpenSyssyncRows
    // stored them.
    for (unsigned i = 0; i < 7; ++i) {
        texts[i] = at;
        at += fetch_sizes_[i];
    }
    int16_t ind[18] = {};
    SyncVars out(row_area());
    out.uint_out(&row->sync_id, &ind[0]);
    out.uint_out(&row->publication_id, &ind[1]);
    out.u64_out(&row->progress, &ind[2]);
    for (unsigned i = 0; i < 4; ++i) out.text_out(texts[i], fetch_sizes_[i], &ind[3 + i]);
    out.text_out(row->last_download_time, sizeof row->last_download_time, &ind[7]);
    out.text_out(row->last_upload_time, sizeof row->last_upload_time, &ind[8]);
    out.u64_out(&row->created, &ind[9]);
    out.u64_out(&row->log_sent, &ind[10]);
    out.int_out(&row->generation_number, &ind[11]);
    // The last three texts are bound one by one because other columns stand between them in the
    // select list.
    out.text_out(texts[4], fetch_sizes_[4], &ind[12]);
    out.text_out(texts[5], fetch_sizes_[5], &ind[13]);
    out.u64_out(&row->server_protocol, &ind[14]);
    out.text_out(texts[6], fetch_sizes_[6], &ind[15]);
    out.uint_out(&row->sync_type, &ind[16]);
    dbpp_fetch(&ca_, "SI_SYNCSITES", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
    // The end is tested before check, which by default does not accept not-found as a success.
    if (ca_.sqlcode == SQLE_NOTFOUND) {
        *end = 1;
        return 1;
    }
    row->truncated = ca_.sqlcode == SQLE_TRUNCATED;
    if (!check(&ca_)) return 0;
    row->publication_null = ind[1] < 0;
    if (row->publication_null) row->publication_id = 0;
    row->progress_null = ind[2] < 0;
    row->created_null = ind[9] < 0;
    row->log_sent_null = ind[10] < 0;
    row->protocol_null = ind[14] < 0;
    row->sync_type_null = ind[16] < 0;
    if (ind[7] < 0) row->last_download_time[0] = '\0';
    if (ind[8] < 0) row->last_upload_time[0] = '\0';
    if (ind[11] < 0) row->generation_number = 0;
    const char** fields[] = {&row->site_name,        &row->option,         &row->server_connect,
                             &row->server_conn_type, &row->extended_state, &row->subscription_name,
                             &row->publication_name};
    // Picks the indicators of the seven texts out of the row's full set, in the order of fields. A
    // NULL text becomes a null pointer, so the caller can tell it from an empty one.
    const int16_t text_ind[] = {ind[3], ind[4], ind[5], ind[6], ind[12], ind[13], ind[15]};
    for (unsigned i = 0; i < 7; ++i) *fields[i] = text_ind[i] < 0 ? nullptr : texts[i];
    return 1;
}

// The area is freed even when the close fails, so a text that must outlive the cursor has to be
// copied before this call.
int SyncDB::CloseSyssyncRows() {
    const int ok = close_cursor("SI_SYNCSITES");
    ut_free(fetch_area_);
    fetch_area_ = nullptr;
    return ok ? 1 : 0;
}

// The dbsync_ tables must already exist on this connection. Call this before opening the table,
// column or foreign key list, which all read them. It stops at the first failure, leaving the
// later tables as they were.
int SyncDB::FillSchemaTempTables() {
    for (const char* sql : kFillWorkTables) {
        dbpp_execute_imm(&ca_, sql, 0);
        // Not-found is accepted because a delete or insert that touches no rows is normal here,
        // for example on the first fill.
        if (!check(&ca_, true)) return 0;
    }
    return 1;
}

// Room for the widest row of the catalogue cursors (SYSSYNC's 18 columns); null when memory is
// short (the runtime then reports the missing variables).
sqlda* SyncDB::row_area() {
    // One descriptor can serve all the cursors because only one is open at a time; each fetch
    // binds its own variables anew.
    if (!row_da_) row_da_ = alloc_sqlda(18);
    return row_da_;
}

// Prepares, declares and opens the cursor. The statement number and open flag are single members,
// so the previous cursor must be closed first, or its statement number would be overwritten and
// never dropped.
bool SyncDB::open_cursor(const char* name, const char* sql) {
    dbpp_prepare_describe_16(&ca_, nullptr, &cursor_stmt_, sql, nullptr, nullptr, 0);
    if (!check(&ca_)) {
        cursor_stmt_ = kNoStatement;
        return false;
    }
    dbpp_declare(&ca_, name, nullptr, &cursor_stmt_, 0);
    dbpp_open(&ca_, name, nullptr, 0, 0);
    // If the open fails the statement stays prepared, and close_cursor then drops it without
    // closing a cursor.
    cursor_open_ = check(&ca_);
    return cursor_open_;
}

// A cursor that did not open is not closed: its failure has been reported once already.
int SyncDB::close_cursor(const char* name) {
    bool ok = true;
    if (cursor_open_) {
        dbpp_close(&ca_, name);
        // The result is taken before the drop below uses the same area, so the return value speaks
        // for the close alone.
        ok = check(&ca_);
    }
    cursor_open_ = false;
    if (cursor_stmt_ != kNoStatement) dbpp_dropstmt(&ca_, nullptr, &cursor_stmt_);
    cursor_stmt_ = kNoStatement;
    return ok ? 1 : 0;
}

// A fetch's outcome: 1 with a row, 1 with end set at the end, 0 after a report.
int SyncDB::fetched(unsigned* end) {
    *end = ca_.sqlcode == SQLE_NOTFOUND;
    // The end also returns 1, so callers must look at *end before they use the row.
    if (*end) return 1;
    return check(&ca_) ? 1 : 0;
}

int SyncDB::OpenTableList() {
    return open_cursor("TABLE_LIST", kTableList) ? 1 : 0;
}

// Both buffers are bound as 129 bytes whatever the caller passes, so smaller ones would be
// overrun.
int SyncDB::NextTable(uint32_t* table_id, char* name, char* owner, unsigned* end) {
    int16_t ind[3] = {};
    SyncVars out(row_area());
    out.uint_out(table_id, &ind[0]);
    out.text_out(name, 129, &ind[1]);
    out.text_out(owner, 129, &ind[2]);
    dbpp_fetch(&ca_, "TABLE_LIST", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
    return fetched(end);
}

int SyncDB::CloseTableList() {
    return close_cursor("TABLE_LIST");
}

int SyncDB::OpenColList() {
    return open_cursor("COLUMN_LIST1", kColumnList) ? 1 : 0;
}

// The name is fetched directly into the caller's block, with room as its limit. A name "id" uses 3
// bytes with its terminator, so the next call gets a pointer 3 bytes further on and a room 3
// smaller.
int SyncDB::NextColumn(ColumnDefn* c, char* name_block, size_t room, unsigned* end) {
    *c = ColumnDefn{};
    int16_t ind[8] = {};
    SyncVars out(row_area());
    out.uint_out(&c->publication_id, &ind[0]);
    out.uint_out(&c->table_id, &ind[1]);
    out.text_out(name_block, room, &ind[2]);
    out.u16_out(&c->domain, &ind[3]);
    out.uint_out(&c->width, &ind[4]);
    out.u16_out(&c->scale, &ind[5]);
    // The select list gives nullability before the key flag, the reverse of the struct's order.
    out.uint_out(&c->nullable, &ind[6]);
    out.uint_out(&c->primary_key, &ind[7]);
    dbpp_fetch(&ca_, "COLUMN_LIST1", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
    c->name = name_block;
    return fetched(end);
}

int SyncDB::CloseColList() {
    return close_cursor("COLUMN_LIST1");
}

int SyncDB::OpenFKeyList() {
    return open_cursor("FOREIGN_KEYS", kFKeyList) ? 1 : 0;
}

int SyncDB::NextFKey(FKeyRow* row, unsigned* end) {
    *row = FKeyRow{};
    int16_t ind[4] = {};
    SyncVars out(row_area());
    out.uint_out(&row->foreign_table_id, &ind[0]);
    out.uint_out(&row->foreign_index_id, &ind[1]);
    out.uint_out(&row->primary_table_id, &ind[2]);
    out.text_out(row->index_name, sizeof row->index_name, &ind[3]);
    dbpp_fetch(&ca_, "FOREIGN_KEYS", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
    // The outer join may find no index, and the name is then an empty text. This leaves ca_ alone,
    // so fetched still judges the fetch.
    if (ind[3] < 0) row->index_name[0] = '\0';
    return fetched(end);
}

int SyncDB::CloseFKeyList() {
    return close_cursor("FOREIGN_KEYS");
}

int SyncDB::OpenScriptList() {
    return open_cursor("SCRIPT_LIST", kScriptList) ? 1 : 0;
}

// The indicators are not looked at, since the inner joins of kScriptList never produce a row with
// an unmatched side.
int SyncDB::NextScript(ScriptRow* row, unsigned* end) {
    *row = ScriptRow{};
    int16_t ind[5] = {};
    SyncVars out(row_area());
    out.uint_out(&row->publication_id, &ind[0]);
    out.uint_out(&row->table_id, &ind[1]);
    out.uint_out(&row->type, &ind[2]);
    out.text_out(row->owner, sizeof row->owner, &ind[3]);
    out.text_out(row->procedure, sizeof row->procedure, &ind[4]);
    dbpp_fetch(&ca_, "SCRIPT_LIST", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
    return fetched(end);
}

int SyncDB::CloseScriptList() {
    return close_cursor("SCRIPT_LIST");
}
