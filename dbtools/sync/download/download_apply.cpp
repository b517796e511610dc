/*
 * Applies one download to the synchronized database as a single transaction. Apply drives it: a
 * stop poll, the begin hook, the tables in the given order, the last download time, the
 * foreign-key pass, the end hook and the commit; a result other than kOk ends in a rollback. For
 * each table ApplyTable builds three row operators, and table_ops reads operation bytes from the
 * stream, has read_row decode a row into an operator's input columns and then executes that
 * operator. All tables share one stream, so their order must match the order in which the download
 * was written.
 */
#include "dbtools/sync/download/download_apply.h"

#include <cstring>
#include <memory>

#include "dbtools/sync/download/download_messages.h"
#include "dbtools/sync/download/row_operators.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "utils/text/ascii.h"

// The second number of each begin entry equals the bit of its matching end hook: 32 here and 128
// for the table pair. Changing one of the bits means changing its partner too.
const DownloadHook kHookDownloadBegin{"sp_hook_dbvzsync_download_begin", 16, 32, false, false};
const DownloadHook kHookDownloadTableBegin{"sp_hook_dbvzsync_download_table_begin", 64, 128, false, false};
const DownloadHook kHookDownloadTableEnd{"sp_hook_dbvzsync_download_table_end", 128, 0, false, false};
const DownloadHook kHookDownloadEnd{"sp_hook_dbvzsync_download_end", 32, 0, false, false};
const DownloadHook kHookDownloadLogRIViolation{"sp_hook_dbvzsync_download_log_ri_violation", 131072, 0, true,
                                               true};
const DownloadHook kHookDownloadRIViolation{"sp_hook_dbvzsync_download_ri_violation", 65536, 0, false, false};

namespace {

// These ids are passed together with the output number noted beside them; the two must stay paired
// at each call, and the arguments must follow the order given here.
enum : unsigned {
    kMsgStopped = 13959,         // output 1139
    kMsgRowConflict = 11217,     // output 1110: the row has an upload pending
    kMsgApplyStart = 8900,       // output 1004
    kMsgApplyDone = 8901,        // output 1005
    kMsgApplyFailed = 8902,      // output 1006
    kMsgTable = 8911,            // output 1014: table name twice
    kMsgUpserted = 8909,         // output 1012: count, table
    kMsgDeleted = 8910,          // output 1013: count, table
    kMsgNotFound = 10241,        // output 1094: count, table
    kMsgUpsertRow = 8904,        // output 1008
    kMsgDeleteRow = 8903,        // output 1007
    kMsgDeleteAll = 10888,       // output 1105: table
    kMsgNoForeignTable = 13758,  // output 1117: foreign table, role, foreign table
    kMsgNoForeignKey = 13759,    // output 1118: foreign table, role
    kMsgViolation = 9045,        // output 1045: foreign table, role
    kMsgNotNational = 29865,     // output 1015: column, table
};

// Counted in processed rows of one table, so the interval starts afresh with each table.
constexpr unsigned kPollEvery = 50;

// Names in messages are shown in the operating system's character set.
std::string os_text(const std::string& text) {
    // The translated name is bounded by this buffer and copied into the returned string, so
    // callers may use c_str() within the same full expression.
    char out[520];
    SyncStringTranslator::GetTranslator()->DBToOSCharset(out, sizeof out, text.c_str());
    return out;
}

}  // namespace

DownloadApply::DownloadApply(SyncInfo* info, const VerbosityInfo* verbosity, DownloadApplyRun* run,
                             DownloadIntegrity* integrity, const DownloadApplyOptions& options)
    : info_(info), verbosity_(verbosity), run_(run), integrity_(integrity), options_(options) {}

// Tests one bit by its position, not by its value: a verbosity of 3 turns on bits 0 and 1, while
// verbose(2), which governs row printing, stays false. Without a verbosity object nothing is
// shown.
bool DownloadApply::verbose(unsigned bit) const {
    return verbosity_ && (*verbosity_ >> bit & 1) != 0;
}

// May be reached twice for one failure, first through broken() and again from ApplyTable, so the
// flag keeps the message and the I/O report to one each. Apply clears the flag at its start.
int DownloadApply::stream_failure() {
    if (!stream_reported_) SyncError::GeneralErrorMsg(options_.stream_error, options_.stream_error_output);
    if (!stream_reported_) run_->LogIOError();
    stream_reported_ = true;
    return kStreamFailed;
}

// Separates a source that failed (kStreamFailed) from content that cannot be understood
// (kDamaged). A download that simply ends too early counts as damaged, because the stream then
// does not report a plain source failure.
int DownloadApply::broken(RPInputSyncStream* stream) {
    if (stream->failed() && !stream->damaged()) return stream_failure();
    SyncError::GeneralErrorMsg(kMsgDownloadDamaged, 1015);
    return kDamaged;
}

int DownloadApply::notNational(const Article* table, int element) {
    // The element is a position in the key-first column order, the same order the insert
    // operator's input columns use. A position without a column yields an empty name in the
    // message.
    const Column* column = KeyFirstColumn(table, uint32_t(element));
    SyncError::GeneralErrorMsg(kMsgNotNational, 1015, os_text(column ? column->name : "").c_str(),
                               os_text(table->table_name).c_str());
    return kError;
}

// Consumes one row in stream order: header, ordinary values, end of the row image, then the long
// values. The values land in the operator's input columns, and table_ops executes the operator
// only after kOk. Errors are told apart by checking the stream before blaming a value, since a cut
// row also leaves the mappers unsuccessful.
int DownloadApply::read_row(RPInputSyncStream* stream, RowOperator* op, const DnLdPKInfo& key,
                            bool long_values, Article* table, bool print, unsigned log_msg,
                            unsigned log_output) {
    if (!stream->ReadRowHeader(1)) return broken(stream);
    RPDomainMapper values(op->inputColumns(), stream);
    // Has to be set before populate(), whose decoding is what feeds the check; the outcome is read
    // at the end through values.conflict().
    if (options_.pending) values.SetConflictCheck(&key, options_.pending);
    const int decoded = values.populate();
    stream->EndRow();
    if (!decoded && values.bad_national() >= 0) return notNational(table, values.bad_national());
    if (!decoded || stream->failed()) return broken(stream);
    // Stays empty unless the row is printed and has long columns; the mappers below then receive a
    // null pointer instead of an array.
    std::vector<BlobPrintInfo> shown(print ? values.long_columns() : 0);
    int blobs, bad_long = -1;
    if (long_values) {
        BlobDomainMapper mapper(op->inputColumns(), stream, info_->db(),
                                shown.empty() ? nullptr : shown.data());
        blobs = mapper.populate();
        bad_long = mapper.bad_national();
    } else {
        // Used for deletes, whose operator takes key columns only. The mapper gets no database,
        // but it still has to run so that the stream stands at the next operation byte.
        SkipBlobDomainMapper mapper(op->inputColumns(), stream);
        blobs = mapper.populate();
    }
    // Checked ahead of the mapper's own result: otherwise a source that broke off inside a long
    // value would be returned as kError, as if the server had refused the value.
    if (stream->failed()) return broken(stream);
    if (!blobs && bad_long >= 0) return notNational(table, bad_long);
    if (!blobs) return kError;  // a long value the server refused (reported)
    if (print) {
        SyncOutput::OutputMsgByID(DBSYNC_LOG, log_output, log_msg);
        PrintDomainMapper(op->inputColumns(), info_, table, shown.empty() ? nullptr : shown.data())
            .populate();
    }
    // Looked at last, so a conflicting row has been read completely and, if asked for, printed
    // before the download is given up.
    if (values.conflict()) {
        SyncError::GeneralErrorMsg(kMsgRowConflict, 1110);
        return kError;
    }
    return kOk;
}

// Runs the operations of one table until a 0 byte. Operation 1 is an upsert, 2 a delete by key, 10
// a delete of all rows, and 4 carries four bytes that are skipped; another value means a damaged
// download. The counts are kept up to date in *c as it goes, so the caller has them after an early
// return as well.
int DownloadApply::table_ops(Article* table, RPInputSyncStream* stream, Counts* c, RowOperator* insert,
                             RowOperator* remove, RowOperator* all, unsigned* removed,
                             const DnLdPKInfo& key) {
    const char* name = table->table_name;
    const bool rows_shown = verbose(2);
    for (;;) {
        uint8_t op = 0;
        if (!stream->ReadByte(&op)) {
            // The answer of this poll is not used: the source failure is returned either way.
            if (stream->failed() && !stream->damaged()) run_->StopRequested();
            return broken(stream);
        }
        if (op == 0) break;
        if (op == 4) {
            if (stream->ReadChunk(nullptr, 4) != 4) return broken(stream);
            // Goes straight to the next operation byte, bypassing the poll below, since no row was
            // processed.
            continue;
        } else if (op == 1) {
            int rc = read_row(stream, insert, key, true, table, rows_shown, kMsgUpsertRow, 1008);
            if (rc != kOk) return rc;
            const int done = insert->execute();
            // Counted before the result is examined, so the table-end hook's count includes a
            // refused row. The run's totals do not, as run_tables adds a table only when it
            // succeeded.
            ++c->upserts;
            ++c->processed;
            if (!done) {
                // Read from the operator before anything else is done with it. Commit recording
                // stops here only for a conflict, whereas a failed delete below stops it in every
                // case.
                const bool conflict = insert->conflictDetected() != 0;
                run_->SetDownloadConflict(conflict);
                if (conflict) run_->StopRecordingCommits();
                return kError;
            }
        } else if (op == 2) {
            int rc = read_row(stream, remove, key, false, table, rows_shown, kMsgDeleteRow, 1007);
            if (rc != kOk) return rc;
            const int done = remove->execute();
            ++c->processed;
            // 100 is the SQL code for "no row found". It is tested before the result of execute()
            // so that deleting an absent row is counted and passed over rather than failing the
            // download.
            if (remove->getLastSqlError() == 100) {
                ++c->not_found;
                if (rows_shown) {
                    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1401, kMsgDownloadSqlError, 100,
                                              remove->getLastSqlMsg().c_str());
                }
            } else if (!done) {
                run_->SetDownloadConflict(remove->conflictDetected() != 0);
                run_->StopRecordingCommits();
                return kError;
            } else {
                ++c->deletes;
            }
        } else if (op == 10) {
            if (rows_shown) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1105, kMsgDeleteAll, name);
            if (!all->execute()) return kError;
            // The operator writes its row count through the pointer it was given at creation.
            // These rows go into deletes but not into processed.
            c->deletes += *removed;
        } else {
            SyncError::GeneralErrorMsg(kMsgDownloadDamaged, 1015);
            return kDamaged;
        }
        // With 100 rows this polls at 50 and at 100. Zero also divides evenly, so a delete-all
        // that comes before the first row polls as well.
        if (c->processed % kPollEvery == 0) {
            if (run_->StopRequested()) {
                SyncError::GeneralErrorMsg(kMsgStopped, 1139);
                return kStopped;
            }
            run_->ShowTableProgress(name, c->processed);
        }
    }
    if (verbose(1)) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1012, kMsgUpserted, c->upserts, name);
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1013, kMsgDeleted, c->deletes, name);
    }
    // Both operators are finished even if the first one fails, and a failure here fails the table
    // although each row was accepted in the loop.
    int code = kOk;
    if (!insert->fini()) {
        // a conflict flag already set stays set
        if (insert->conflictDetected()) run_->SetDownloadConflict(true);
        code = kError;
    }
    if (!remove->fini()) code = kError;
    run_->ShowTableProgress(name, c->processed);
    // Polled once more at the table's end, which gives short tables a chance to stop too. An
    // earlier error skips the poll and keeps its own code.
    if (code == kOk && run_->StopRequested()) {
        SyncError::GeneralErrorMsg(kMsgStopped, 1139);
        return kStopped;
    }
    return code;
}

// Sets up the operators, calls the table's begin hook, runs the operations and calls the end hook.
// The end hook is called even when an operator could not be created or the begin hook failed.
int DownloadApply::ApplyTable(Article* table, RPInputSyncStream* stream, Counts* counts) {
    *counts = Counts{};
    const char* name = table->table_name;
    SyncDB* db = info_->db();
    unsigned removed = 0;
    std::unique_ptr<RowOperator> insert(
        InsertRowOperator(db, table, options_.wide_rows ? options_.wide_rows : 10, options_.no_execute));
    std::unique_ptr<RowOperator> remove(DeleteRowOperator(db, table, options_.no_execute));
    std::unique_ptr<RowOperator> all(DeleteAllRowOperator(db, table, options_.no_execute, &removed));
    int code = kOk;
    if (!insert || !remove || !all) {
        code = kError;
    } else {
        // Must agree with what the stream holds: an upsert row carries the key columns first and
        // then the rest, a delete row the key alone.
        insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
        remove->setInputColumnOrdering(ORDER_KEY);
        DnLdPKInfo key;
        createDnLdPkInfo(table, &key);
        if (!run_->CallHook(kHookDownloadTableBegin, {HookArg("table name", name)}))
            code = kError;
        else
            code = table_ops(table, stream, counts, insert.get(), remove.get(), all.get(), &removed, key);
    }
    if ((verbose(0) || verbose(1)) && counts->not_found)
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1094, kMsgNotFound, counts->not_found, name);
    // Replaces whatever code was set before, so a source failure noticed late still comes back as
    // kStreamFailed.
    if (stream->failed() && !stream->damaged()) code = stream_failure();
    // The operators are released before the end hook runs.
    insert.reset();
    remove.reset();
    all.reset();
    if (!run_->CallHook(kHookDownloadTableEnd,
                        {HookArg("table name", name), HookArg("upsert count", int32_t(counts->upserts)),
                         HookArg("delete count", int32_t(counts->deletes))}) &&
        code == kOk)
        code = kError;
    return code;
}

// Puts the connection under the filtering mark for all tables and takes it off again even after a
// failure. A failed pop matters only if the tables themselves succeeded.
int DownloadApply::run_tables(const std::vector<Article*>& tables, RPInputSyncStream* stream) {
    run_->ShowTableCount(unsigned(tables.size()));
    SyncDB* db = info_->db();
    if (!options_.no_execute && !db->PushSetFiltering(1)) return kError;
    int code = kOk;
    unsigned done = 0;
    for (Article* table : tables) {
        if (verbose(0))
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1014, kMsgTable, table->table_name, table->table_name);
        run_->ShowTableProgress(table->table_name, 0);
        // The null bitmap's size differs from table to table, so the stream has to be told before
        // the first row of each one is read.
        if (!stream->Reinit(table->bitmap_bytes)) {
            code = broken(stream);
            break;
        }
        Counts counts;
        code = ApplyTable(table, stream, &counts);
        if (code != kOk) break;
        upserts_ += counts.upserts;
        deletes_ += counts.deletes;
        run_->ShowTablesDone(++done);
    }
    if (!options_.no_execute && !db->PopFiltering() && code == kOk) code = kError;
    return code;
}

// Asks, deletes and asks again, since one answer names a single violation. Returning true does not
// mean that none is left: an unknown table, an unknown role or a fruitless delete also ends the
// pass with true.
bool DownloadApply::ResolveIntegrity(const std::vector<Article*>& tables) {
    for (;;) {
        bool found = false;
        std::string foreign_name, role;
        if (!integrity_->AnyRIConflicts(&found, &foreign_name, &role)) return false;
        if (!found) return true;
        Article* foreign = nullptr;
        for (Article* t : tables)
            if (foreign_name == t->table_name) foreign = t;
        if (!foreign) {
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1117, kMsgNoForeignTable, os_text(foreign_name).c_str(),
                                      os_text(role).c_str(), os_text(foreign_name).c_str());
            return true;
        }
        Article* primary = nullptr;
        for (uint32_t k = 0; k < foreign->foreign_key_count && !primary; ++k) {
            const ForeignKeyEntry& fk = foreign->foreign_keys[k];
            // Role names are compared without regard to ASCII case, whereas the table name above
            // has to match exactly.
            if (!ascii::equal_nocase(role.c_str(), fk.index_name)) continue;
            for (Article* t : tables)
                if (t->table_id == fk.primary_table_id) primary = t;
            // The parent need not be part of this download; its article is then looked up in the
            // metadata.
            if (!primary) primary = info_->GetArticle(fk.primary_table_id);
        }
        if (!primary) {
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1118, kMsgNoForeignKey, os_text(foreign_name).c_str(),
                                      os_text(role).c_str());
            return true;
        }
        if (verbose(0))
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1045, kMsgViolation, os_text(foreign_name).c_str(),
                                      os_text(role).c_str());
        // The logging hook goes first. If either fails, the rows are not deleted and the whole
        // download is rolled back.
        for (const DownloadHook* hook : {&kHookDownloadLogRIViolation, &kHookDownloadRIViolation})
            if (!run_->CallHook(*hook, {HookArg("Foreign key table", foreign->table_name),
                                        HookArg("Primary key table", primary->table_name),
                                        HookArg("Role name", role.c_str())}))
                return false;
        // the violation, if any remains (the delete failed or found nothing), is left to the commit
        if (!integrity_->ResolveRIViolation(primary, foreign, role)) return true;
    }
}

bool SyncDBIntegrity::AnyRIConflicts(bool* found, std::string* foreign_table, std::string* role) {
    unsigned conflict = 0;
    // Zeroed so that both are terminated strings from the start. The caller's strings are written
    // only when a violation was found.
    char table[129] = {}, key[129] = {};
    if (!db_->AnyRIConflicts(&conflict, table, sizeof table, key, sizeof key)) return false;
    *found = conflict != 0;
    if (*found) {
        *foreign_table = table;
        *role = key;
    }
    return true;
}

bool SyncDBIntegrity::ResolveRIViolation(Article* primary, Article* foreign, const std::string& role) {
    // A delete that removes nothing leaves the database as it was: asking again would find the
    // same violation for ever.
    int32_t deleted = 0;
    return db_->ResolveRIViolation(primary, foreign, role.c_str(), &deleted) != 0 && deleted > 0;
}

// Once the download has started, the end hook and DownloadEnded run whatever the outcome. A stop
// or failure before that skips both and goes straight to the failure message and the rollback.
int DownloadApply::Apply(const std::vector<Article*>& tables, RPInputSyncStream* stream) {
    upserts_ = deletes_ = 0;
    stream_reported_ = false;
    SyncDB* db = info_->db();
    int code = kOk;
    if (run_->StopRequested()) {
        SyncError::GeneralErrorMsg(kMsgStopped, 1139);
        code = kStopped;
    } else if (!db->SetTempWaitForCommitOption() || !run_->CallHook(kHookDownloadBegin, {})) {
        code = kError;  // before the download started: no end hook, no end event
    } else {
        if (SyncOutput* out = SyncOutput::GetOutputObj()) out->DownloadStart();
        run_->DownloadStarted();
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1004, kMsgApplyStart);
        code = run_tables(tables, stream);
        // Stored before the commit so that the new time and the rows become permanent together; a
        // rollback takes back both.
        if (code == kOk && !run_->SetLastDownloadTime()) code = kError;
        if (code == kOk && !options_.no_execute && !ResolveIntegrity(tables)) code = kError;
        // after a failure the end hook runs all the same, its result no longer matters
        const bool ended = run_->CallHook(kHookDownloadEnd, {});
        if (code == kOk && !ended) code = kError;
        // Through the metadata, whose copy of the download times follows the transaction.
        if (code == kOk) {
            if (info_->Commit(true)) {
                if (SyncOutput* out = SyncOutput::GetOutputObj()) out->DownloadCommitted(upserts_, deletes_);
            } else {
                code = kError;
            }
        }
        // The totals cover completed tables: if the second table fails, the first one's counts are
        // still reported here, although its rows are about to be rolled back.
        run_->DownloadEnded(upserts_, deletes_);
    }
    if (code == kOk) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1005, kMsgApplyDone);
    } else {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1006, kMsgApplyFailed);
        // Reached for a refused commit too, so no part of the download stays pending on the
        // connection.
        info_->Rollback();
    }
    return code;
}
