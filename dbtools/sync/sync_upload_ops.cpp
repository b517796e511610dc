// SyncDB's statements of the upload side: the schema and table locks, commit recording, the
// subscription state kept by ty_sync_sub, the offsets other consumers still need, script versions,
// the result sets of scripted-upload procedures and the progress values hook procedures see.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "dbtools/support/sql_text.h"
#include "dbtools/support/sqlhelpers.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_db_vars.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"

namespace {

// Runs the SQL by which the upload side takes locks, records commits, stores subscription state,
// reads log offsets and feeds hook procedures, all on the connection whose SQL area is ca_. A
// statement goes through run_vars or a dbpp_ call, its outcome is judged from ca_, and the methods
// turn that into 1 or 0, or a descriptor or null. Bits in state_ remember which locks and
// recordings are active, so that repeated calls do nothing. The scripted-upload methods share one
// cursor, statement and descriptor: OpenScriptResultSet comes first, then NextScriptRow, then
// GetScriptBlobData for the current row, and CloseScriptResultSet last.
enum : unsigned {
    kMsgSchemaChanging = 19809,
    kMsgTableNotLocked = 14643,
    kMsgProgressNotStored = 25722,
    kMsgDownloadTimeNotStored = 25723,
    kMsgLogSentNotStored = 25724,
    kMsgScriptVersionsDiffer = 19725,  // (s,s) two subscriptions
    kMsgScriptNoResult = 14841,        // (s,s) owner, procedure
    kMsgScriptColumns = 14774,         // (s,s,u,u) owner, procedure, found, expected
    kMsgScriptBuffers = 14775,
};

// LockTable gives up at once on this code, whatever attempts remain.
constexpr int32_t kConnectionLost = -1344;
// LockTable takes this as success when it drops a lock holder: the connection ended by itself
// after its number was read.
constexpr int32_t kNoSuchConnection = -108;
// Counts the attempts after the first plain try, so LOCK TABLE is executed at most seven times.
constexpr int kLockAttempts = 6;

}  // namespace

// Prepares, executes and drops the statement in one call. Host variables are matched by position,
// so callers must add them to SyncVars in the order in which the statement names them. Either
// descriptor may be null. With not_found_ok a missing row is no failure, and the caller then has
// to tell it from the indicator, the initial values or ca_.sqlcode.
bool SyncDB::run_vars(const char* sql, sqlda* in, sqlda* out, bool not_found_ok) {
    dbpp_prepare_exec_drop(&ca_, sql, in, out);
    return check(&ca_, not_found_ok);
}

// ---- Locks ---------------------------------------------------------------------------------------------

int SyncDB::LockSyncSchema(unsigned lock) {
    const bool locked = (state_ & STATE_SCHEMA_LOCKED) != 0;
    // Already in the wanted state, so no statement is sent. Calls do not nest: one unlock ends the
    // lock however often it was asked for.
    if ((lock != 0) == locked) return 1;
    if (!lock) {
        // Without a connection there is nowhere to send the release, so the call counts as done.
        if (!connected_) return 1;
        dbpp_execute_imm(&ca_, "LOCK FEATURE 'synchronization schema' OFF", 0);
        if (!check(&ca_)) return 0;
        // Cleared only after the server has accepted the release. After a failure the bit stays
        // set, and a later call tries again.
        state_ &= static_cast<uint8_t>(~STATE_SCHEMA_LOCKED);
        return 1;
    }
    dbpp_execute_imm(&ca_, "LOCK FEATURE 'synchronization schema' ON", 0);
    if (!check(&ca_)) return 0;
    // Set before the query below, so if that query fails the lock is still on record and
    // LockSyncSchema(0) can release it.
    state_ |= STATE_SCHEMA_LOCKED;
    int32_t changing = 0;
    int16_t ind = 0;
    SyncVars out(1);
    out.int_out(&changing, &ind);
    if (!run_vars("SELECT\n IF DB_PROPERTY( 'SynchronizationSchemaChangeActive' ) = 'On'\n THEN 1 ELSE 0  "
                  "END IF\n ",
                  nullptr, out.get()))
        return 0;
    // Getting the lock does not prove that the schema is at rest. If a change is still active, the
    // lock is given back and the caller gets 0. A NULL property counts as no change.
    if (ind >= 0 && changing == 1) {
        SyncError::GeneralErrorMsg(kMsgSchemaChanging, 1205);
        dbpp_execute_imm(&ca_, "LOCK FEATURE 'synchronization schema' OFF", 0);
        check(&ca_);
        state_ &= static_cast<uint8_t>(~STATE_SCHEMA_LOCKED);
        return 0;
    }
    return 1;
}

// Tries the lock once without waiting. If it is refused and drop_blocking is set, it looks up the
// connections that hold locks on the table, drops them and tries again. A mode of 1 asks for a
// share lock, any other value for an exclusive one. quiet suppresses only the closing "not locked"
// message; database errors are still reported.
int SyncDB::LockTable(const char* table, const char* owner, unsigned mode, unsigned drop_blocking,
                      unsigned quiet) {
    const std::string lock = "LOCK TABLE " + SqlQuotedName(owner) + "." + SqlQuotedName(table) +
                             (mode == 1 ? " WITH HOLD IN SHARE MODE;" : " WITH HOLD IN EXCLUSIVE MODE;");
    // Without blocking the lock fails at once instead of waiting for its holder.
    bool ok = set_temp_option("Blocking", "off");
    // Remembers that the option was really changed, so that it is switched back on below only in
    // that case.
    const bool restore = ok;
    if (ok) {
        dbpp_execute_imm(&ca_, lock.c_str(), 0);
        // A positive code is a warning and still means the lock was granted, except for
        // SQLE_NOTFOUND, which counts as a refusal.
        ok = ca_.sqlcode >= 0 && ca_.sqlcode != SQLE_NOTFOUND;
        if (!ok && (ca_.sqlcode == kConnectionLost || !drop_blocking)) {
            report(&ca_);
        } else if (!ok) {
            int32_t own = -1;
            int16_t own_ind = 0;
            SyncVars own_out(1);
            own_out.int_out(&own, &own_ind);
            unsigned short stmt = kNoStatement;
            // This connection can appear among the lock holders itself. Its number is read first
            // so that the loop below does not drop the connection it is running on.
            bool failed = !run_vars("SELECT connection_property( 'number' )\n ", nullptr, own_out.get());
            if (!failed) {
                // Prepared once and opened anew for each attempt with fresh owner and table
                // values.
                dbpp_prepare_describe_16(&ca_, nullptr, &stmt, "call dbo.ty_locks( 0, ?, ? )", nullptr,
                                         nullptr, 0);
                failed = !check(&ca_);
                // Keeps the cleanup after the loop from dropping a statement that was never
                // prepared.
                if (failed) stmt = kNoStatement;
            }
            int wait_ms = 0;
            for (int attempt = 1; !failed && !ok && attempt <= kLockAttempts; ++attempt) {
                // The first three attempts follow at once, then the waits are 2, 4 and 8 seconds.
                // This gives dropped connections up to 14 seconds in total to let go of their
                // locks.
                wait_ms = attempt <= 3 ? 0 : attempt == 4 ? 2000 : wait_ms * 2;
                if (wait_ms) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
                SyncVars in(2);
                in.text_in(owner);
                in.text_in(table);
                dbpp_declare(&ca_, "LockTableCursor", nullptr, &stmt, 0);
                dbpp_open(&ca_, "LockTableCursor", in.get(), 0, 0);
                if (!check(&ca_)) {
                    failed = true;
                    break;
                }
                for (;;) {
                    // Columns are filled by position, so all eleven are bound although only the
                    // second, the holder's connection number, is used. The numbers in columns 1
                    // and 6 take no text slot, so text columns 2 to 5 go to texts[1] to texts[4]
                    // and columns 7 to 9 to texts[5] to texts[7].
                    char texts[9][129];
                    int16_t ind[11] = {};
                    int32_t holder = 0, index_id = 0;
                    uint64_t row_id = 0;
                    SyncVars row(11);
                    row.text_out(texts[0], sizeof texts[0], &ind[0]);
                    row.int_out(&holder, &ind[1]);
                    for (int c = 2; c < 6; ++c) row.text_out(texts[c - 1], sizeof texts[0], &ind[c]);
                    row.int_out(&index_id, &ind[6]);
                    for (int c = 7; c < 10; ++c) row.text_out(texts[c - 2], sizeof texts[0], &ind[c]);
                    row.u64_out(&row_id, &ind[10]);
                    dbpp_fetch(&ca_, "LockTableCursor", DB_FETCH_RELATIVE, 1, row.get(), 1, 0);
                    if (ca_.sqlcode == SQLE_NOTFOUND) break;
                    if (!check(&ca_)) {
                        failed = true;
                        break;
                    }
                    // A row without a connection number has nobody to drop, and our own locks do
                    // not stand in the way.
                    if (ind[1] < 0 || holder == own) continue;
                    dropConnection(&ca_, holder);
                    if (ca_.sqlcode == kNoSuchConnection) ca_.sqlcode = 0;
                    if (!check(&ca_)) {
                        failed = true;
                        break;
                    }
                }
                // Closed on each way out of the row loop, including a failure, because the next
                // attempt declares the same cursor name again.
                dbpp_close(&ca_, "LockTableCursor");
                if (!check(&ca_) || failed) {
                    failed = true;
                    break;
                }
                // Tried again even if no holder was found, since the lock may have become free in
                // the meantime. A refusal before the last attempt is not reported and leads to the
                // next round.
                dbpp_execute_imm(&ca_, lock.c_str(), 0);
                ok = ca_.sqlcode >= 0 && ca_.sqlcode != SQLE_NOTFOUND;
                if (!ok && (ca_.sqlcode == kConnectionLost || attempt == kLockAttempts)) {
                    report(&ca_);  // the last refusal is the one the user sees
                    break;
                }
            }
            if (stmt != kNoStatement) dbpp_dropstmt(&ca_, nullptr, &stmt);
            if (failed) ok = false;
        }
    }
    // Blocking goes back on whether or not the lock was granted, as later statements on this
    // connection expect to wait. If that fails, the whole call counts as failed.
    if (restore && !set_temp_option("Blocking", "on")) ok = false;
    if (!ok && !quiet) SyncError::GeneralErrorMsg(kMsgTableNotLocked, 1100);
    return ok ? 1 : 0;
}

// ---- Commit recording -------------------------------------------------------------------------------------

int SyncDB::BeginRecordingCommits(uint64_t* offset) {
    // When recording is already active this returns 1 without writing to offset, so the caller has
    // to keep the position from the first call.
    if (state_ & STATE_RECORDING_COMMITS) return 1;
    // The procedure returns its position through a connection variable. The variable outlives the
    // statement, so it is dropped below even when the procedure fails; otherwise the next CREATE
    // VARIABLE would meet an existing name.
    dbpp_execute_imm(&ca_, "create variable log_offset varchar(128)", 0);
    if (!check(&ca_)) return 0;
    dbpp_execute_imm(&ca_, "call ty_start_recording_commits( log_offset )", 0);
    bool ok = check(&ca_);
    // The offset is optional: with a null pointer recording starts but the position is not read
    // back.
    if (ok && offset) {
        // The offset comes as text; read as a number it cannot be cut or misread.
        uint64_t value = kNoOffset;
        int16_t ind = 0;
        SyncVars out(1);
        out.u64_out(&value, &ind);
        ok = run_vars("select log_offset from SYS.DUMMY", nullptr, out.get());
        *offset = ok && ind >= 0 ? value : kNoOffset;
    }
    dbpp_execute_imm(&ca_, "drop variable log_offset", 0);
    if (!check(&ca_)) ok = false;
    if (!ok) return 0;
    // Reached only when the variable has been dropped as well, so the bit stands for a start that
    // succeeded in every step.
    state_ |= STATE_RECORDING_COMMITS;
    return 1;
}

int SyncDB::StopRecordingCommits() {
    if (!(state_ & STATE_RECORDING_COMMITS)) return 1;
    dbpp_execute_imm(&ca_, "call ty_stop_recording_commits()", 0);
    if (!check(&ca_)) return 0;
    // As with the schema lock, a refused stop leaves the bit set so that it can be tried again.
    state_ &= static_cast<uint8_t>(~STATE_RECORDING_COMMITS);
    return 1;
}

// ---- Subscription state
// -------------------------------------------------------------------------------------

int SyncDB::UpdateProgress(uint32_t publication_id, const char* site, uint64_t progress) {
    SyncVars in(3);
    in.uint_in(&publication_id);
    in.text_in(site);
    in.u64_in(&progress);
    // Commit runs only if the procedure succeeded, and either failure gives the same message.
    // After a return of 1 the progress is permanent, together with anything else pending in the
    // transaction.
    if (!run_vars("CALL ty_sync_sub( :uoPubId, :uoSiteName, 'SET PROGRESS',\n :uoProgress )", in.get(),
                  nullptr) ||
        !Commit()) {
        SyncError::GeneralErrorMsg(kMsgProgressNotStored, 1435);
        return 0;
    }
    return 1;
}

// Works like UpdateProgress, including the commit, but stores the position up to which the log was
// sent.
int SyncDB::UpdateLogSent(uint32_t publication_id, const char* site, uint64_t offset) {
    SyncVars in(3);
    in.uint_in(&publication_id);
    in.text_in(site);
    in.u64_in(&offset);
    if (!run_vars("CALL ty_sync_sub( :ulsPubId, :ulsSiteName, 'SET LOG_SENT',\n :ulsProgress )", in.get(),
                  nullptr) ||
        !Commit()) {
        SyncError::GeneralErrorMsg(kMsgLogSentNotStored, 1437);
        return 0;
    }
    return 1;
}

namespace {
// Lets the server turn a time into one fixed form, so the text passed on does not depend on the
// connection's timestamp format. NN stands for minutes because MM is the month. The result has 26
// characters and fits the 256-byte buffers easily.
const char kTimeText[] = "SELECT DATEFORMAT( :uldtTime, 'YYYY-MM-DD HH:NN:SS.SSSSSS' )\n ";
}

// Unlike UpdateProgress this does not commit; the new time becomes permanent with the caller's
// transaction.
int SyncDB::UpdateLastDownloadTime(uint32_t publication_id, const char* site, const char* time) {
    char text[256] = {};
    int16_t ind = 0;
    SyncVars tin(1), tout(1);
    tin.text_in(time);
    tout.text_out(text, sizeof text, &ind);
    bool ok = run_vars(kTimeText, tin.get(), tout.get());
    if (ok) {
        // A second set of variables, because the first statement had one input and this one takes
        // three.
        SyncVars in(3);
        in.uint_in(&publication_id);
        in.text_in(site);
        in.text_in(text);
        ok = run_vars("CALL ty_sync_sub( :uldtPubId,\n :uldtSiteName,\n 'SET LASTDOWNLOADTIME',\n :datestr )",
                      in.get(), nullptr);
    }
    // Both statements end here, so a time that cannot be formatted gives the same message as one
    // that cannot be stored.
    if (!ok) SyncError::GeneralErrorMsg(kMsgDownloadTimeNotStored, 1436);
    return ok ? 1 : 0;
}

// Stores the upload time, if one is given, and then the generation number. A null time leaves the
// stored upload time as it is. If the time cannot be stored, the generation number is not touched.
// There is no commit and no message of its own; the caller sees only the 0.
int SyncDB::UpdateGenNumAndLUT(uint32_t publication_id, const char* site, int32_t generation,
                               const char* time) {
    if (time) {
        char text[256] = {};
        int16_t ind = 0;
        SyncVars tin(1), tout(1);
        tin.text_in(time);
        tout.text_out(text, sizeof text, &ind);
        if (!run_vars(kTimeText, tin.get(), tout.get())) return 0;
        SyncVars in(3);
        in.uint_in(&publication_id);
        in.text_in(site);
        in.text_in(text);
        if (!run_vars("CALL ty_sync_sub( :uldtPubId,\n :uldtSiteName,\n 'SET LASTUPLOADTIME',\n :datestr )",
                      in.get(), nullptr))
            return 0;
    }
    SyncVars in(3);
    in.uint_in(&publication_id);
    in.text_in(site);
    in.int_in(&generation);
    return run_vars("CALL ty_sync_sub( :uldtPubId,\n :uldtSiteName,\n 'SET GENERATION_NUMBER',\n :gen_num )",
                    in.get(), nullptr)
               ? 1
               : 0;
}

// Passes NULL where the subscription updates pass a publication, so the user name alone selects
// what is changed. It does not commit.
int SyncDB::SetUserExtendedState(const char* user, const char* state) {
    SyncVars in(2);
    in.text_in(user);
    in.text_in(state);
    return run_vars("CALL ty_sync_sub( NULL, :sesUserName, 'SET EXTENDED_STATE',\n :sesState )", in.get(),
                    nullptr)
               ? 1
               : 0;
}

// Addressed by user alone, like SetUserExtendedState, and also left to the caller to commit.
int SyncDB::SetProtocolBits(const char* user, uint64_t bits) {
    SyncVars in(2);
    in.text_in(user);
    in.u64_in(&bits);
    return run_vars("CALL ty_sync_sub( NULL, :spb_user, 'SET SERVER_PROTOCOL',\n :spb_bits )", in.get(),
                    nullptr)
               ? 1
               : 0;
}

// ---- Offsets and script versions
// ---------------------------------------------------------------------------

namespace {

// One nullable unsigned 64-bit value; all bits set for NULL.
struct U64Out {
    // Starts as the "no value" pattern, so a query that returns no row reads the same as one that
    // returns NULL.
    uint64_t value = ~0ull;
    int16_t ind = 0;
    SyncVars vars{1};
    // The descriptor holds the addresses of this object's own members. A copied or moved object
    // would still write into the first one, so use it only where it was created.
    U64Out() { vars.u64_out(&value, &ind); }
    uint64_t get() const { return ind < 0 ? ~0ull : value; }
};

}  // namespace

// Finds the lowest progress among the subscriptions, the point before which none of them needs the
// log. Progress values of 500, 300 and NULL give 300. When no subscription qualifies, min() still
// returns one row holding NULL; the call then returns 1 with all bits set in *offset, which
// callers must not take for a position.
int SyncDB::GetTruncationPos(uint64_t* offset) {
    *offset = kNoOffset;
    U64Out out;
    if (!run_vars(
            "SELECT min( s.progress )\n FROM SYS.SYSSYNC s JOIN SYS.SYSPUBLICATION p\n WHERE "
            "s.publication_id "
            "IS NOT NULL\n AND s.site_name IS NOT NULL\n AND s.progress IS NOT NULL\n AND p.sync_type = 0",
            nullptr, out.vars.get(), true))
        return 0;
    *offset = out.get();
    return 1;
}

// Stricter than its neighbours: a query that runs but yields no position also returns 0.
int SyncDB::GetCurrentLogPos(uint64_t* offset) {
    *offset = kNoOffset;
    U64Out out;
    if (!run_vars("SELECT db_property( 'CurrentRedoPos' )", nullptr, out.vars.get(), true)) return 0;
    *offset = out.get();
    return *offset != kNoOffset;
}

// Prefers users with a started subscription and falls back to all remote users only if there is
// none. If a started user has confirmed 700 and another without a started subscription 200, the
// result is 700; with no started subscription at all it is 200. Without any remote user the call
// still returns 1, with all bits set.
int SyncDB::GetMinConfirmSent(uint64_t* offset) {
    *offset = kNoOffset;
    U64Out started;
    if (!run_vars("SELECT min(confirm_sent)\n FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub\n WHERE "
                  "ru.user_id = "
                  "sub.user_id\n AND sub.started IS NOT NULL",
                  nullptr, started.vars.get(), true))
        return 0;
    if (started.ind >= 0 && ca_.sqlcode != SQLE_NOTFOUND) {
        *offset = started.get();
        return 1;
    }
    U64Out all;
    if (!run_vars("SELECT min(confirm_sent)\n FROM SYS.SYSREMOTEUSER", nullptr, all.vars.get(), true))
        return 0;
    *offset = all.get();
    return 1;
}

// A return of 0 means that the query failed. A missing row and a NULL version both return 1 with
// *present at 0, so look at *present before using the buffer.
int SyncDB::GetScriptVersion(uint32_t sync_id, char* buffer, size_t size, unsigned* present) {
    *present = 0;
    if (size) buffer[0] = '\0';
    // Starts as NULL, so a query without a row, which leaves it unwritten, is not taken for a
    // version.
    int16_t ind = -1;
    SyncVars in(1), out(1);
    in.uint_in(&sync_id);
    out.text_out(buffer, size, &ind);
    if (!run_vars("SELECT script_version\n FROM SYS.SYSSYNC\n WHERE sync_id = :GSV_syncId", in.get(),
                  out.get(), true))
        return 0;
    *present = ind >= 0 && ca_.sqlcode != SQLE_NOTFOUND;
    // Makes sure the caller finds an empty string, not leftovers, when there is no version.
    if (!*present && size) buffer[0] = '\0';
    return 1;
}

// Gives two separate answers. The return value is 0 only if two versions were really found to
// differ. A database failure returns 1 with *error set, so the caller has to look at *error before
// it trusts a 1.
int SyncDB::IsScriptVerConsistent(const uint32_t* sync_ids, const char* const* names, size_t count,
                                  unsigned* error) {
    *error = 1;
    // Fewer than two subscriptions cannot disagree, so the database is not asked.
    if (count < 2) {
        *error = 0;
        return 1;
    }
    std::string sql = "SELECT sync_id, script_version FROM SYS.SYSSYNC WHERE sync_id in ( ";
    for (size_t i = 0; i < count; ++i) {
        if (i) sql += ",";
        // The ids are unsigned numbers written out in decimal, so the list can be built into the
        // statement without quoting.
        sql += std::to_string(sync_ids[i]);
    }
    sql += " );";
    unsigned short stmt = kNoStatement;
    dbpp_prepare_describe_16(&ca_, nullptr, &stmt, sql.c_str(), nullptr, nullptr, 0);
    if (!check(&ca_)) return 1;
    int result = 1;
    dbpp_declare(&ca_, "C2", nullptr, &stmt, 0);
    dbpp_open(&ca_, "C2", nullptr, 0, 0);
    if (check(&ca_)) {
        uint32_t first_id = 0, id = 0;
        char first[129] = {}, version[129] = {};
        int16_t first_ind = 0, ind = 0, id_ind = 0;
        SyncVars out1(2);
        out1.uint_out(&first_id, &id_ind);
        out1.text_out(first, sizeof first, &first_ind);
        dbpp_fetch(&ca_, "C2", DB_FETCH_RELATIVE, 1, out1.get(), 1, 0);
        // Everything is compared with this first row. That is enough, because versions that all
        // equal the first also equal each other.
        if (check(&ca_)) {  // no row at all is a failure of the check
            *error = 0;
            for (;;) {
                SyncVars out(2);
                out.uint_out(&id, &id_ind);
                out.text_out(version, sizeof version, &ind);
                dbpp_fetch(&ca_, "C2", DB_FETCH_RELATIVE, 1, out.get(), 1, 0);
                if (ca_.sqlcode == SQLE_NOTFOUND) break;
                if (!check(&ca_)) {
                    *error = 1;
                    break;
                }
                // Two NULL versions agree, while NULL and a text differ, even an empty text. The
                // indicators are tested before strcmp, since the buffer means nothing for a NULL.
                const bool same =
                    (first_ind < 0 && ind < 0) || (first_ind >= 0 && ind >= 0 && strcmp(first, version) == 0);
                if (same) continue;
                const char *a = "", *b = "";
                // Rows arrive in the server's order, not in that of sync_ids, so the names are
                // looked up by id. A name that was not supplied appears as an empty text in the
                // message.
                for (size_t i = 0; i < count; ++i) {
                    if (sync_ids[i] == first_id && names && names[i]) a = names[i];
                    if (sync_ids[i] == id && names && names[i]) b = names[i];
                }
                SyncError::GeneralErrorMsg(kMsgScriptVersionsDiffer, 1199, a, b);
                result = 0;
                break;
            }
        }
        // Reached after a match, a mismatch and a failed fetch alike. A failure to close sets
        // *error but leaves a mismatch already found in result.
        dbpp_close(&ca_, "C2");
        if (!check(&ca_)) *error = 1;
    }
    dbpp_dropstmt(&ca_, nullptr, &stmt);
    if (!check(&ca_)) *error = 1;
    return result;
}

// ---- Scripted-upload result sets
// -----------------------------------------------------------------------------

namespace {

// Opening, fetching, reading long data and closing all refer to the cursor by this one name, so
// only one scripted result set can be open at a time.
constexpr char kScriptCursor[] = "ScriptResultCursor";
// A long column's first piece; the rest is read with GetScriptBlobData.
constexpr int16_t kFirstLongPiece = 100;

// The host type and buffer length a column of the domain is read with. Decimals and timestamps
// come as text: the runtime has no structure for either.
void script_type(const Column& c, a_sqlvar* v) {
    // The lowest bit of an embedded SQL type says that the variable has an indicator and may be
    // NULL. It is kept apart here and added once the type is chosen.
    const int16_t nullable = (c.flags & Column::NULLABLE) ? 1 : 0;
    int16_t type = ESQL_TYPE_STRING;
    int16_t len = 0;
    switch (c.domain) {
        case 1:
            type = ESQL_TYPE_SMALLINT;
            len = 2;
            break;
        case 2:
            type = ESQL_TYPE_INT;
            len = 4;
            break;
        case 3:
        case 27:
            type = ESQL_TYPE_STRING;
            // A width of 10 gives a buffer of 13: the digits, the sign, the point and the closing
            // zero byte.
            len = static_cast<int16_t>(c.width + 3);
            break;  // sign, point
        case 4:
            type = ESQL_TYPE_FLOAT;
            len = 4;
            break;
        case 5:
            type = ESQL_TYPE_DOUBLE;
            len = 8;
            break;
        case 6:
        case 13:
        case 14:
            type = ESQL_TYPE_STRING;
            len = 64;
            break;
        case 7:
        case 8:
        case 9:
        case 30:
        case 10:
        case 31:
        case 32:
            // A value longer than the first piece makes the fetch end with SQLE_TRUNCATED, which
            // NextScriptRow accepts as a good row.
            type = ESQL_TYPE_LONGVARCHAR;
            len = kFirstLongPiece;
            break;
        case 11:
        case 12:
        case 16:
            type = ESQL_TYPE_LONGBINARY;
            len = kFirstLongPiece;
            break;
        case 19:
            type = ESQL_TYPE_TINYINT;
            len = 1;
            break;
        case 20:
            type = ESQL_TYPE_BIGINT;
            len = 8;
            break;
        case 21:
            type = ESQL_TYPE_UNSINT;
            len = 4;
            break;
        case 22:
            type = ESQL_TYPE_UNSSMALLINT;
            len = 2;
            break;
        case 23:
            type = ESQL_TYPE_UNSBIGINT;
            len = 8;
            break;
        case 24:
            type = ESQL_TYPE_BIT;
            len = 1;
            break;
        case 26:
            type = ESQL_TYPE_VARCHAR;
            len = 35;
            break;
        case 29:
            type = ESQL_TYPE_BINARY;
            len = 36;
            break;
        case 33:
        case 34:
        case 35:
        case 36:
            type = ESQL_TYPE_LONGNVARCHAR;
            len = kFirstLongPiece;
            break;
        default:
            return;  // as described
    }
    v->sqltype = static_cast<int16_t>(type | nullable);
    v->sqllen = len;
}

}  // namespace

void SyncDB::release_script() {
    // Frees the descriptor together with its column buffers, so it may only see one that
    // fill_sqlda has completed. OpenScriptResultSet frees an unfilled one itself and sets the
    // pointer to null before calling this.
    if (script_da_) free_filled_sqlda(script_da_);
    script_da_ = nullptr;
    if (script_stmt_ != kNoStatement) {
        _sqlca quiet = ca_;
        dbpp_dropstmt(&ca_, nullptr, &script_stmt_);
        ca_ = quiet;  // the failure being reported stays the area's
    }
    script_stmt_ = kNoStatement;
}

// Calls the procedure, checks that its result has the columns the article leads one to expect, and
// sets up buffers for the rows. On failure nothing stays open, so the caller needs to close only
// after a 1.
int SyncDB::OpenScriptResultSet(const char* owner, const char* procedure, const Article* article,
                                bool both_images) {
    // A set still open from an earlier procedure uses the same cursor name and members, so it has
    // to go first.
    CloseScriptResultSet();
    // Owner and procedure are remembered because NextScriptRow names them if a later result set
    // has the wrong shape.
    script_owner_ = owner;
    script_procedure_ = procedure;
    // With both images each row carries the article's columns twice: an article of 5 columns then
    // needs 10.
    script_expected_ = article->column_count * (both_images ? 2 : 1);
    const std::string sql = "call " + SqlQuotedName(owner) + "." + SqlQuotedName(procedure) + "()";
    dbpp_prepare_describe_16(&ca_, nullptr, &script_stmt_, sql.c_str(), nullptr, nullptr, 0);
    if (!check(&ca_)) {
        script_stmt_ = kNoStatement;
        return 0;
    }
    dbpp_declare(&ca_, kScriptCursor, nullptr, &script_stmt_, 0);
    dbpp_open(&ca_, kScriptCursor, nullptr, 0, 0);
    // The procedure ran to its end without offering a result set, so there are no rows to read and
    // this is treated as an error.
    if (ca_.sqlcode == SQLE_PROCEDURE_COMPLETE) {
        report(&ca_);
        SyncError::GeneralErrorMsg(kMsgScriptNoResult, 1155, owner, procedure);
        release_script();
        return 0;
    }
    if (!check(&ca_)) {
        release_script();
        return 0;
    }
    // Room for at least one variable, so that an article without columns does not ask for an empty
    // descriptor.
    script_da_ = alloc_sqlda(script_expected_ ? script_expected_ : 1);
    if (!script_da_) {
        SyncError::GeneralErrorMsg(kMsgScriptBuffers, 1146);
        dbpp_close(&ca_, kScriptCursor);
        release_script();
        return 0;
    }
    // Describe sets sqld to the real number of columns even if that is more than the descriptor
    // has room for, which is why it can be compared with the expected count below.
    dbpp_describe(&ca_, nullptr, &script_stmt_, script_da_, DB_DESCRIBE_OUTPUT | DB_DESCRIBE_LONG);
    bool ok = check(&ca_);
    if (ok && script_da_->sqld == 0) {
        // A procedure without a result set: the runtime opened it all the same.
        SyncError::GeneralErrorMsg(kMsgScriptNoResult, 1155, owner, procedure);
        ok = false;
    } else if (ok && static_cast<uint32_t>(script_da_->sqld) != script_expected_) {
        SyncError::GeneralErrorMsg(kMsgScriptColumns, 1145, owner, procedure,
                                   static_cast<unsigned>(script_da_->sqld), script_expected_);
        ok = false;
    }
    if (ok) {
        // The remainder maps the second image back onto the article's columns: with 5 columns,
        // position 7 has the type of column 2.
        for (uint32_t i = 0; i < script_expected_; ++i)
            script_type(article->columns[i % article->column_count], &script_da_->sqlvar[i]);
        // Must come after the types are set, because the buffers are allocated from each
        // variable's type and length.
        if (!fill_sqlda(script_da_)) {
            SyncError::GeneralErrorMsg(kMsgScriptBuffers, 1146);
            free_sqlda(script_da_);  // fill_sqlda left nothing allocated
            script_da_ = nullptr;
            ok = false;
        }
    }
    if (!ok) {
        dbpp_close(&ca_, kScriptCursor);
        // On this path the variables have no buffers yet, so the plain free is the right one, and
        // the null pointer keeps release_script from freeing it again.
        if (script_da_) free_sqlda(script_da_);
        script_da_ = nullptr;
        release_script();
        return 0;
    }
    return 1;
}

// There are three outcomes. A descriptor with *end at 0 is a row, a descriptor with *end at 1
// means that no rows are left and its contents are not a new row, and null is a failure. Test *end
// before reading any column.
sqlda* SyncDB::NextScriptRow(unsigned* end) {
    *end = 0;
    if (!script_da_) return nullptr;
    for (;;) {
        dbpp_fetch(&ca_, kScriptCursor, DB_FETCH_RELATIVE, 1, script_da_, 1, 0);
        if (ca_.sqlcode == 0 || ca_.sqlcode == SQLE_TRUNCATED) return script_da_;
        // Running out of rows is the one code that leads on to the next result set; any other is
        // reported as an error.
        if (ca_.sqlcode != SQLE_NOTFOUND) {
            report(&ca_);
            return nullptr;
        }
        // The procedure's next result set, of the same shape, or the end.
        dbpp_resume(&ca_, kScriptCursor);
        if (ca_.sqlcode == SQLE_PROCEDURE_COMPLETE) {
            // Finishing is expected here, so the code is cleared and does not look like the result
            // of a failed statement afterwards.
            ca_.sqlcode = 0;
            *end = 1;
            return script_da_;
        }
        if (!check(&ca_)) return nullptr;
        // A descriptor of its own, because describing into script_da_ would overwrite the types
        // and buffers set up for the rows. One variable is enough, as only the column count is
        // read. It is kept for later result sets.
        if (!shape_da_ && !(shape_da_ = alloc_sqlda(1))) {
            SyncError::GeneralErrorMsg(kMsgScriptBuffers, 1146);
            return nullptr;
        }
        dbpp_describe(&ca_, nullptr, &script_stmt_, shape_da_, DB_DESCRIBE_OUTPUT);
        if (!check(&ca_)) return nullptr;
        // Only the number of columns is compared. The rows are then fetched into the same buffers
        // as before, and a result set without rows simply leads round the loop again.
        if (static_cast<uint32_t>(shape_da_->sqld) != script_expected_) {
            SyncError::GeneralErrorMsg(kMsgScriptColumns, 1145, script_owner_.c_str(),
                                       script_procedure_.c_str(), static_cast<unsigned>(shape_da_->sqld),
                                       script_expected_);
            return nullptr;
        }
    }
}

// Reads one piece of a long column of the current row into the caller's buffer, so it needs a row
// just delivered by NextScriptRow. Call it repeatedly with a growing offset for a value that does
// not fit. Null means failure or a buffer too small to hold any data.
sqlda* SyncDB::GetScriptBlobData(uint32_t column, uint32_t offset, int column_type, void* buffer,
                                 uint32_t length, int16_t* indicator) {
    // The buffer: a long-value header, then its bytes.
    if (!buffer || length <= sizeof(a_long_value_header) + 1) return nullptr;
    if (!blob_da_ && !(blob_da_ = alloc_sqlda(1))) {
        SyncError::GeneralErrorMsg(kMsgScriptBuffers, 1146);
        return nullptr;
    }
    auto* header = static_cast<a_long_value_header*>(buffer);
    // Tells the runtime how many data bytes fit behind the header: a buffer of 1013 bytes gives
    // 1000.
    header->array_len = length - 13;
    // Drops the nullable bit, so both forms of a type match below. Binary and national character
    // columns keep their kind; all others are read as long character data.
    const int base = ESQL_TYPE_BASE(column_type);
    int type = ESQL_TYPE_LONGVARCHAR;
    if (base == ESQL_TYPE_LONGBINARY || base == ESQL_TYPE_BINARY) type = ESQL_TYPE_LONGBINARY;
    if (base == ESQL_TYPE_NVARCHAR || base == ESQL_TYPE_LONGNVARCHAR) type = ESQL_TYPE_LONGNVARCHAR;
    blob_da_->sqld = 1;
    a_sqlvar* v = &blob_da_->sqlvar[0];
    v->sqltype = static_cast<int16_t>(type | 1);
    v->sqllen = 0;
    // The descriptor points into the caller's buffer and is reused by the next call, so use the
    // result before that and while the buffer still exists.
    v->sqldata = buffer;
    v->sqlind = indicator;
    // Callers count columns from 0, the runtime from 1.
    dbpp_get_data(&ca_, kScriptCursor, static_cast<unsigned short>(column + 1), offset, blob_da_, 0);
    // A value longer than the buffer is the normal case here, not an error; the caller asks for
    // the rest with a higher offset.
    if (ca_.sqlcode == SQLE_TRUNCATED) ca_.sqlcode = 0;
    if (!check(&ca_, true)) return nullptr;
    return blob_da_;
}

// Can be called at any time; with nothing open it returns 1. A failure to close is remembered but
// the statement is still dropped and the descriptor freed, so the object is ready for another open
// either way.
int SyncDB::CloseScriptResultSet() {
    int ok = 1;
    if (script_stmt_ != kNoStatement) {
        dbpp_close(&ca_, kScriptCursor);
        if (!check(&ca_)) ok = 0;
        dbpp_dropstmt(&ca_, nullptr, &script_stmt_);
        if (!check(&ca_)) ok = 0;
        script_stmt_ = kNoStatement;
    }
    if (script_da_) free_filled_sqlda(script_da_);
    script_da_ = nullptr;
    return ok;
}

// ---- Progress values for hook procedures
// ----------------------------------------------------------------------

int SyncDB::SetHookDictProgress(uint64_t progress, const char* name, const char* timestamp_name) {
    // The largest 64-bit value has 20 digits, so the number and its closing zero fit.
    char digits[24];
    snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(progress));
    // Reported before the insert, so the entry shows up in the output even if storing it fails.
    // The table #hook_dict must already exist on this connection.
    HookObject::ReportHookDictEntry(verbosity_, name, digits);
    {
        SyncVars in(2);
        in.text_in(name);
        in.text_in(digits);
        if (!run_vars("INSERT INTO #hook_dict VALUES( :HDP_rawrow, :HDP_buf )", in.get(), nullptr)) return 0;
    }
    char moment[256] = {};
    int16_t ind = 0;
    SyncVars in(1), out(1);
    in.u64_in(&progress);
    out.text_out(moment, sizeof moment, &ind);
    if (!run_vars("SELECT dbo.ty_convert_vz_progress_to_timestamp( :HDP_progress )\n ", in.get(), out.get()))
        return 0;
    // A progress with no matching time still gets its row, with an empty value, so a hook
    // procedure finds both names.
    if (ind < 0) moment[0] = '\0';
    HookObject::ReportHookDictEntry(verbosity_, timestamp_name, moment);
    SyncVars row(2);
    row.text_in(timestamp_name);
    row.text_in(moment);
    return run_vars("INSERT INTO #hook_dict VALUES( :HDP_timestamprow, :HDP_buf )", row.get(), nullptr) ? 1
                                                                                                        : 0;
}

// The server fills in its own current time during the insert, so the value is not known here and
// is not passed to ReportHookDictEntry.
int SyncDB::SetHookDictProgressFromCurrentTime(const char* name) {
    SyncVars in(1);
    in.text_in(name);
    return run_vars("INSERT INTO #hook_dict VALUES( :HDP_name, CURRENT TIMESTAMP )", in.get(), nullptr) ? 1
                                                                                                        : 0;
}

// A time that converts to NULL returns 1 with all bits set in *progress. If the query fails,
// *progress keeps its former value.
int SyncDB::ConvertTimestampToProgress(const char* time, uint64_t* progress) {
    U64Out out;
    SyncVars in(1);
    in.text_in(time);
    if (!run_vars("SELECT dbo.ty_convert_timestamp_to_vz_progress( :TP_time )\n ", in.get(), out.vars.get()))
        return 0;
    *progress = out.get();
    return 1;
}

// Uses the server's clock, so the result agrees with times stored by the database even if this
// machine's clock differs.
int SyncDB::GetCurTimeProgress(uint64_t* progress) {
    U64Out out;
    if (!run_vars("SELECT dbo.ty_convert_timestamp_to_vz_progress(\n CURRENT TIMESTAMP )\n ", nullptr,
                  out.vars.get()))
        return 0;
    *progress = out.get();
    return 1;
}
