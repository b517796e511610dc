/*
 * Runs stored procedures as hooks at events of a synchronization and turns what they leave behind
 * into settings, exit codes and restart decisions. InitHooks must come first: it probes the
 * database for hooks and enables calls; SetUploadInfo runs it again and then records the user and
 * subscriptions the hooks are shown. The Call... methods and RunErrorHooks build an event's
 * entries and pass them to GenericCallHook, which adds the shared entries, runs the procedure
 * through execute, ends the transaction and hands back a call record. The enable mask, the
 * ignore-errors and ping-only switches and the current upload's data are shared by these calls.
 */
#include "dbtools/sync/hook_object.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbtools/log/redo_pos.h"
#include "dbtools/support/hooks.h"
#include "dbtools/sync/download_file_info.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "esqlrt.h"
#include "streams/css_stream.h"
#include "utils/config/connect_string.h"
#include "utils/text/ascii.h"
#include "utils/text/option_words.h"
#include "utils/time/date_format.h"
#include "utils/time/timestamp.h"
#include "utils/ut_alloc.h"

namespace {

// What the hook list shows of a database text: its form in the operating system's character set,
// by the run's string translator.
std::string hook_text_in_os_charset(const char* db_text) {
    // The text is copied into the returned string while the translator object still lives. A null
    // result becomes an empty string, since std::string must not be built from null.
    TransString shown(db_text, true);
    return shown.str() ? shown.str() : "";
}

// The dictionary's value column: varchar(10240).
constexpr size_t kMaxDictValue = 10240;

enum : unsigned {
    kMsgNoErrorConnection = 9464,
    kMsgDictFailed = 9339,
    kMsgValueCut = 15111,
    kMsgHookFailed = 9340,
    kMsgHookCommitFailed = 9355,
    kMsgErrorCommit = 8907,
    kMsgErrorRollback = 8905,
    kMsgDictEntry = 25733,
    kMsgBadExitCode = 10949,
    kMsgAborted = 9337,
    kMsgDropFailed = 11342,
    kMsgDropStatement = 25717,
    kMsgTablesLockedExclusively = 13743,
    kMsgProgressNotNumber = 14786,
    kMsgProgressTooLarge = 17017,
};

// The largest end progress a hook may give as a number.
constexpr uint64_t kMaxEndProgress = 255611203259999ull;

const char kPrefix[] = "sp_hook_dbvzsync_";
// The name column is unique, so a row can be inserted only once per name and call. Its 128
// characters are why the key buffer in execute has 129 bytes.
const char kCreateDict[] =
    "create table #hook_dict( name varchar(128) not null unique, value varchar(10240) not null )";

// Builds the full procedure name: hook("abort") gives "sp_hook_dbvzsync_abort". Names are compared
// in this form throughout, so an event name without the prefix matches nothing.
std::string hook(const char* event) {
    return std::string(kPrefix) + event;
}

// Only the word TRUE counts, in upper or lower case. A missing entry, "1" or "yes" reads as false.
bool truth(const char* v) {
    return v && ascii::equal_nocase(v, "TRUE");
}

// Signed decimal, "0x" hexadecimal or leading-zero octal; false when anything else follows.
bool read_number(const char* text, int64_t* out) {
    // On any failure *out keeps its old value, so callers can preset a default. With base 0, "12"
    // gives 12, "0x1F" gives 31 and "010" gives 8; " 12 " is accepted but "12a" is not.
    if (!text) return false;
    while (*text == ' ') ++text;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 0);
    // end stays at text when no digit was found, which covers an empty or all-blank entry.
    if (end == text || errno == ERANGE) return false;
    while (*end == ' ') ++end;
    if (*end) return false;
    *out = v;
    return true;
}

}  // namespace

// Takes the database layer from info once and owns none of the pointers it is given, so they must
// outlive the object. Calls stay disabled until InitHooks runs: before that GenericCallHook
// returns 1 without touching the database.
HookObject::HookObject(SyncInfo* info, const VerbosityInfo* verbosity, const uint32_t* tables_locked)
    : info_(info), db_(info->db()), tables_locked_(tables_locked), verbosity_(verbosity) {}

HookObject::~HookObject() = default;

int HookObject::InitHooks() {
    // The start mask 0xFFFFF7FD leaves out HOOK_BIT_END (0x2) and HOOK_BIT_UPLOAD_END (0x800).
    // Those two hooks run only after arm() has set their bits, and each new probe clears them
    // again.
    mask_ = HOOK_MASK_START;
    SetHookTextConverter(&hook_text_in_os_charset);
    const bool verbose = verbosity_ && (*verbosity_ & VERB_HOOKS);
    list_ = std::make_unique<ToolHookList>(SyncOutput::HookMsg, verbose ? 1 : 0, 1, "dbvzsync");
    int result = 0;
    if (db_->OpenHookList(list_.get())) {
        char owner[129], proc[129];
        unsigned error = 0;
        // The loop stops both at the last hook and on an error; only the error variable tells the
        // two apart, so it decides the result afterwards.
        while (db_->GetNextHook(owner, sizeof owner, proc, sizeof proc, &error))
            list_->addProbedHook(owner, proc);
        list_->finiHookProbe();
        result = error ? 0 : 1;
    }
    if (!db_->CloseHookList(list_.get())) result = 0;
    // Calls are enabled even if the probe failed, with whatever hooks the list then holds. Both
    // switches are reset here, so a value given through set_ignore_errors or set_ping_only must be
    // set after this call.
    enabled_ = 1;
    ignore_errors_ = 0;
    ping_only_ = 0;
    return result;
}

int HookObject::SetUploadInfo(const char* user_name, const std::vector<HookPublication>& subscriptions,
                              const DbsyncSyncCmd* cmd, const a_string_parms* ext) {
    // The probe has to come before the switches are read, because it resets them. Its result does
    // not reach the caller.
    InitHooks();
    ping_only_ = cmd && cmd->ping ? 1 : 0;
    // The command's switch wins. The option is looked at only if the command does not ask to
    // ignore errors, and the count check keeps the index inside a values array that is shorter
    // than the option's position.
    if (cmd && cmd->ignore_hook_errors)
        ignore_errors_ = 1;
    else
        ignore_errors_ = ext && ext->values && ext->count > EXTOPT_IGNORE_HOOK_ERRORS &&
                                 ProcessYesOrNo(ext->values[EXTOPT_IGNORE_HOOK_ERRORS])
                             ? 1
                             : 0;
    // Kept apart from the text, so that a missing user and an empty user name remain distinct here
    // even though the hook sees an empty entry for both.
    has_user_ = user_name != nullptr;
    user_name_ = user_name ? user_name : "";
    publications_ = subscriptions;
    return 1;
}

// Later hooks get no "publication_N" or "subscription_N" entries and an empty user. The script
// version, the mask and the ignore-errors and ping-only switches stay as they are.
void HookObject::ResetUploadInfo() {
    has_user_ = false;
    user_name_.clear();
    publications_.clear();
}

int HookObject::HookExists(const char* name) const {
    // Gives 0 before the first InitHooks, when there is no list yet. The mask is not consulted, so
    // a disarmed hook still counts as existing.
    return list_ && list_->hookExists(name) ? 1 : 0;
}

int32_t HookObject::GetInt32Val(const HookCall* call, const char* entry) {
    int64_t v = 0;
    // A null record, a missing entry and text that is no number all give 0, so the caller cannot
    // tell them from a real 0.
    if (!call || !read_number(call->getResultDictEntry(entry), &v)) return 0;
    return static_cast<int32_t>(v);
}

void HookObject::ReportHookDictEntry(const VerbosityInfo* verbosity, const char* name, const char* value) {
    if (!verbosity || !(*verbosity & VERB_HOOKS)) return;
    char* shown = SyncStringTranslator::GetTranslator()->DBToOSCharsetAlloc(value ? value : "", 0);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1419, kMsgDictEntry, "#hook_dict", name, shown ? shown : value);
    ut_free(shown);
}

int HookObject::OpenErrorConnect(unsigned flag) {
    return db_->OpenErrorConnect(flag);
}

int HookObject::CloseErrorConnect() {
    return db_->CloseErrorConnect();
}

// Also gives the all-bits-set value when no source of offsets is set or i is out of range, so
// callers need to test for one value only.
uint64_t HookObject::start_offset(size_t i) const {
    return start_offsets_ && i < publications_.size()
               ? start_offsets_->GetStartOffset(publications_[i].publication_id)
               : ~0ull;
}

// These two hooks are called without the "script version" entry even when a version is set.
bool HookObject::hook_has_script_version(const char* name) const {
    return !ascii::equal_nocase(name, hook("validate_download_file").c_str()) &&
           !ascii::equal_nocase(name, hook("set_extended_options").c_str());
}

bool HookObject::fill_dict(HookCall* call) {
    bool ok = true;
    const char* entry;
    const char* value;
    unsigned pos = 0;
    // Stops at the first row that fails to go in; the caller then does not run the procedure at
    // all.
    for (unsigned more = call->getFirstNameValuePair(&entry, &value, &pos); ok && more;
         more = call->getNextNameValuePair(&entry, &value, &pos)) {
        ReportHookDictEntry(verbosity_, entry, value);
        ok = db_->SetHookDictEntry(entry, value) != 0;
    }
    // All other hooks are done at this point. Only set_upload_end_progress gets the computed
    // progress rows below.
    if (!ok || !ascii::equal_nocase(call->getHookName(), hook("set_upload_end_progress").c_str())) return ok;
    // The database computes these: the rows go in directly, and their names join the record so that
    // what the hook leaves in them is read back.
    if (!db_->SetHookDictProgressFromCurrentTime("end progress")) return false;
    char bigint[64], timestamp[64];
    for (size_t i = 0; i < publications_.size(); ++i) {
        const uint64_t start = start_offset(i);
        // A publication the upload does not hold is left out, but the index is not closed up: if
        // only publication 1 has an offset, its rows are "start progress as bigint_1" and "start
        // progress as timestamp_1", matching "publication_1".
        if (start == ~0ull) continue;
        snprintf(bigint, sizeof bigint, "%s_%u", "start progress as bigint", static_cast<unsigned>(i));
        snprintf(timestamp, sizeof timestamp, "%s_%u", "start progress as timestamp",
                 static_cast<unsigned>(i));
        if (!db_->SetHookDictProgress(start, bigint, timestamp)) return false;
        // Added to the record only after the loop above has sent the record's entries to the
        // table. Added earlier, the names would be inserted a second time and clash with the
        // unique name column.
        call->setInputDictEntry(bigint, "");
        call->setInputDictEntry(timestamp, "");
    }
    return true;
}

// Fills "#hook_dict", runs the procedure and reads the dictionary back. 1 when the procedure ran.
int HookObject::execute(HookCall* call, bool error_connection, bool is_schema_upgrade) {
    const char* name = call->getHookName();
    // On the main connection the table is created for this call and dropped after it. On the error
    // connection it is emptied before and after instead, so it has to exist there already.
    bool ok = error_connection ? db_->ClearHookDict() : db_->Exec(kCreateDict);
    if (ok) ok = fill_dict(call);
    if (!ok) {
        // The procedure has not run at this point. On the main connection the table is dropped
        // here too, or the next call's create statement would meet a table of the same name.
        SyncError::GeneralErrorMsg(kMsgDictFailed, 1074, name);
        if (!error_connection) db_->DropHookDict();
        return 0;
    }
    const char* sql = call->getCallSql();
    const bool ran = sql && db_->Exec(sql);
    if (!ran) SyncError::GeneralErrorMsg(kMsgHookFailed, 1075, name);
    // A schema upgrade hook's entries are read even if it failed, because CallSchemaUpgrade needs
    // its "drop hook" answer: "ALWAYS" applies after a failure as well.
    if (ran || is_schema_upgrade) {
        if (db_->OpenHookDictEntries()) {
            // One byte more than the longest value, for the terminator. The buffer is on the heap
            // because values are large, and it is reused for each row.
            std::vector<char> value_buffer(HookCall::kMaxValue + 1);
            char key[129];
            while (db_->GetNextHookDictEntry(key, sizeof key, value_buffer.data(), value_buffer.size()))
                call->setResultDictEntry(key, value_buffer.data());
            db_->CloseHookDictEntries();
        }
        call->doneResults();
    }
    if (error_connection)
        db_->ClearHookDict();
    else
        db_->DropHookDict();
    return ran ? 1 : 0;
}

// A hook must not run while the synchronization schema changes under it.
int HookObject::execute_locked(HookCall* call, bool error_connection) {
    // If the lock is already held it is neither taken again nor released here, so the outer holder
    // keeps it after the hook returns.
    const bool held = db_->schema_locked();
    if (!held && !db_->LockSyncSchema(1)) return 0;
    int result = execute(call, error_connection, false);
    // A failed release turns even a successful hook into a failure, which makes GenericCallHook
    // roll back unless errors are ignored.
    if (!held && !db_->LockSyncSchema(0)) result = 0;
    return result;
}

namespace {

// The dictionary's values hold kMaxDictValue bytes: a longer one goes in cut (the call record
// cuts it), with a warning naming the entry and the hook.
void set_entry(HookCall* call, const char* entry, const char* value) {
    // Looking at one byte beyond the limit is enough to tell a value that just fits from a longer
    // one, without scanning all of a huge text: 10240 bytes pass silently, 10241 bring the
    // warning.
    if (value && strnlen(value, kMaxDictValue + 1) > kMaxDictValue)
        SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1316, kMsgValueCut, entry, call->getHookName());
    call->setInputDictEntry(entry, value);
}

}  // namespace

int HookObject::GenericCallHook(const char* name, uint32_t bit, uint32_t disarm, bool commit,
                                bool error_connection, HookCall** out, std::initializer_list<HookArg> args) {
    // Set first so that the early returns leave null. Callers can then test the record to see
    // whether a hook was called, and delete it in either case.
    if (out) *out = nullptr;
    if (!enabled_) return 1;
    // Remembered so that, with errors ignored, the code that was current before the hook can be
    // put back on the way out and a failed hook does not look like a failure of the run.
    const int32_t last = db_->first_error();
    // A disarmed or absent hook is a success without a record. Callers therefore check the record
    // as well as the result before reading entries.
    if (!(mask_ & bit) || !list_ || !list_->hookExists(name)) {
        if (ignore_errors_) db_->SetLastSqlcode(last);
        return 1;
    }
    HookCall* call = list_->initHookCall(name);
    if (!call) return 0;
    int result = 1;
    bool opened = false;
    if (error_connection) {
        // The hook's own connection waits for locks the run holds on the synchronized tables.
        if (tables_locked_ && *tables_locked_ == 2)
            SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1116, kMsgTablesLockedExclusively, name);
        // The violation's logging hook reads the download's rows that wait for the commit.
        if (!db_->OpenErrorConnect(
                ascii::equal_nocase(name, hook("download_log_ri_violation").c_str()) ? 1 : 0)) {
            // Nothing is executed or committed without the connection, and opened stays false so
            // that the end of the method does not close what was never opened.
            SyncError::GeneralErrorMsg(kMsgNoErrorConnection, 1018);
            result = 0;
        } else {
            opened = true;
        }
    }
    if (result) {
        // An empty version means none was set, and then the entry is left out rather than given as
        // empty text.
        if (!script_version_.empty() && hook_has_script_version(name))
            set_entry(call, "script version", script_version_.c_str());
        char numbered[160];
        // The numbers follow the order given to SetUploadInfo, starting at 0: two subscriptions
        // give "publication_0", "subscription_0", "publication_1" and "subscription_1".
        for (size_t i = 0; i < publications_.size(); ++i) {
            snprintf(numbered, sizeof numbered, "%s_%u", "publication", static_cast<unsigned>(i));
            set_entry(call, numbered, publications_[i].publication.c_str());
            snprintf(numbered, sizeof numbered, "%s_%u", "subscription", static_cast<unsigned>(i));
            set_entry(call, numbered, publications_[i].subscription.c_str());
        }
        // This entry is present in every call that gets this far, with empty text if the upload
        // has no user.
        set_entry(call, "Ferrant user", has_user_ ? user_name_.c_str() : "");
        if (ascii::equal_nocase(name, hook("logscan_begin").c_str()) ||
            ascii::equal_nocase(name, hook("logscan_end").c_str())) {
            // Each publication's own entry; with a single one also the plain entry.
            for (size_t i = 0; i < publications_.size(); ++i) {
                const uint64_t start = start_offset(i);
                // Skips the publication but keeps the numbering, so "starting log offset_N" still
                // belongs to "publication_N".
                if (start == ~0ull) continue;
                char text[32];
                RedoPosToString(start, text, sizeof text);
                snprintf(numbered, sizeof numbered, "%s_%u", "starting log offset", static_cast<unsigned>(i));
                set_entry(call, numbered, text);
                if (publications_.size() == 1) set_entry(call, "starting log offset", text);
            }
        }
        // Set only while CallValidateDnLdHook is calling, so no other hook sees the generation
        // numbers.
        if (download_file_) {
            for (size_t i = 0; i < download_file_->generation_numbers.size(); ++i) {
                // Room for the longest case, "-2147483648", which is 11 characters and a
                // terminator.
                char digits[16];
                snprintf(numbered, sizeof numbered, "%s_%u", "file generation number",
                         static_cast<unsigned>(i));
                snprintf(digits, sizeof digits, "%" PRId32, download_file_->generation_numbers[i]);
                set_entry(call, numbered, digits);
            }
        }
        for (const HookArg& a : args) {
            if (a.is_number) {
                char digits[16];
                snprintf(digits, sizeof digits, "%" PRId32, a.number);
                set_entry(call, a.name, digits);
            } else {
                set_entry(call, a.name, a.text);
            }
        }
        // What a hook writes is the database's own: it is uploaded (the download's violation hook
        // excepted, whose rows belong to the download). The error connection never filters.
        const bool switch_filtering =
            !error_connection && !ascii::equal_nocase(name, hook("download_ri_violation").c_str());
        // Records whether there is a mark to pop. Popping after a failed push would take away a
        // mark that some outer caller set.
        bool filtering_pushed = false;
        if (switch_filtering) {
            filtering_pushed = db_->PushSetFiltering(0) != 0;
            if (!filtering_pushed) result = 0;
        }
        // In ping-only mode the entries are prepared and the transaction is still ended as
        // requested, but the procedure does not run. The schema upgrade hook goes straight to
        // execute, without the schema lock the other hooks run under.
        if (result && !ping_only_)
            result = ascii::equal_nocase(name, hook("schema_upgrade").c_str())
                         ? execute(call, error_connection, true)
                         : execute_locked(call, error_connection);
        // The mark goes back before the commit: restored after it, the status word would open a
        // transaction of its own that nothing ends.
        if (filtering_pushed && !db_->PopFiltering()) result = 0;
        // Without commit the transaction is left open for the caller. With it, success commits and
        // failure rolls back, except that ignored errors commit as well.
        if (commit) {
            // On the main connection through the metadata, whose copy of the download times follows
            // what the transaction did.
            if (result || ignore_errors_) {
                if (!(error_connection ? db_->Commit() : info_->Commit(false))) {
                    SyncError::GeneralErrorMsg(kMsgHookCommitFailed, 1076, name);
                    result = 0;
                } else if (error_connection && verbosity_ && (*verbosity_ & VERB_HOOKS)) {
                    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1010, kMsgErrorCommit);
                }
            } else {
                if (error_connection) {
                    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1009, kMsgErrorRollback);
                    db_->Rollback();
                } else {
                    info_->Rollback();
                }
            }
        }
    }
    // Closed only after the commit or rollback above, which on this path work on the error
    // connection.
    if (opened) db_->CloseErrorConnect();
    if (ignore_errors_) {
        // Put back after the commit and the close, so that codes set by those steps are
        // overwritten too. The failure itself is hidden: the caller gets 1.
        db_->SetLastSqlcode(last);
        result = 1;
    } else if (!result) {
        // After a failure that is not ignored, the hooks named by disarm are not called again
        // until they are armed or the hooks are probed anew. With 0 the mask is unchanged.
        mask_ &= ~disarm;
    }
    if (out)
        *out = call;
    else
        delete call;
    // The result may be 0 while the caller still holds a record, so failure paths in the callers
    // must delete it too.
    return result;
}

// ---- The hooks whose results the object reads itself -----------------------------------------------------

int HookObject::CallDelayHook(uint32_t* delay, uint64_t* maximum) {
    *delay = 0;
    HookCall* call = nullptr;
    const int r = GenericCallHook(hook("delay").c_str(), HOOK_BIT_DELAY_ABORT, 0, true, false, &call, {});
    if (r && call) {
        int64_t v = 0;
        // *delay stays 0 unless the hook gives a number from 0 to 4294967295: "30" gives 30, "-5"
        // leaves 0. *maximum is written only for a readable number that is not negative, so the
        // caller must set it beforehand.
        if (read_number(call->getResultDictEntry("delay duration"), &v) && v >= 0 && v <= UINT32_MAX)
            *delay = static_cast<uint32_t>(v);
        // A maximum beyond 32 bits (its default among them) means no maximum.
        if (read_number(call->getResultDictEntry("maximum accumulated delay"), &v) && v >= 0)
            *maximum = static_cast<uint64_t>(v);
    }
    delete call;
    return r;
}

int HookObject::CallAbortHook(uint32_t* abort) {
    *abort = 0;
    HookCall* call = nullptr;
    const std::string name = hook("abort");
    // The 5 is what the hook finds in "exit code". A hook that only sets "abort synchronization"
    // to TRUE thus aborts with exit code 5.
    const int r =
        GenericCallHook(name.c_str(), HOOK_BIT_DELAY_ABORT, 0, true, false, &call, {{"exit code", 5}});
    // A failed call returns 1 with *abort still 0. A hook can also abort with exit code 0, so the
    // caller has to look at both values.
    int code = r ? 0 : 1;
    if (r && call && truth(call->getResultDictEntry("abort synchronization"))) {
        *abort = 1;
        int64_t v = 0;
        // Exit codes must fit 16 signed bits. For example, "40000" is reported and replaced by 1,
        // but the abort still goes ahead.
        if (!read_number(call->getResultDictEntry("exit code"), &v) || v < INT16_MIN || v > INT16_MAX) {
            SyncError::GeneralErrorMsg(kMsgBadExitCode, 1107, "exit code", name.c_str());
            v = 1;
        }
        code = static_cast<int>(v);
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1072, kMsgAborted, name.c_str());
    }
    delete call;
    return code;
}

int HookObject::CallEndHook(int32_t exit_code, const char* upload_status, bool restartable,
                            uint64_t restartable_size, uint32_t* restart, uint32_t* restart_download) {
    *restart = *restart_download = 0;
    // Passed as text because a number argument holds only 32 bits. The largest 64-bit value has 20
    // digits, which fits.
    char size[24], state[16];
    snprintf(size, sizeof size, "%" PRIu64, restartable_size);
    snprintf(state, sizeof state, "%" PRId32,
             SyncError::GetSyncError() ? SyncError::GetSyncError()->user_state() : 0);
    HookCall* call = nullptr;
    // Does nothing unless HOOK_BIT_END has been armed; in that case the method returns 1 and both
    // restart flags stay 0.
    const int r = GenericCallHook(hook("end").c_str(), HOOK_BIT_END, 0, true, false, &call,
                                  {{"exit code", exit_code},
                                   {"upload status", upload_status ? upload_status : ""},
                                   {"restartable download", restartable ? "TRUE" : "FALSE"},
                                   {"restartable download size", size},
                                   {"error hook user state", state}});
    if (!r) {
        delete call;
        return 0;
    }
    if (call) {
        const char* v = call->getResultDictEntry("restart");
        // TRUE and SYNC ask for a restart of the synchronization, DOWNLOAD sets both flags. Other
        // text, or no entry, means no restart.
        if (v && (ascii::equal_nocase(v, "TRUE") || ascii::equal_nocase(v, "SYNC"))) *restart = 1;
        if (v && ascii::equal_nocase(v, "DOWNLOAD")) *restart = *restart_download = 1;
        // Carries the state the hook leaves back into the error object, from which the entry was
        // filled above.
        if (SyncError* e = SyncError::GetSyncError())
            e->set_user_state(GetInt32Val(call, "error hook user state"));
    }
    delete call;
    return 1;
}

int HookObject::CallProcessRetHook(int32_t exit_code, int32_t last_exit_code, int32_t* new_exit_code,
                                   bool fatal, bool aborted) {
    *new_exit_code = exit_code ? exit_code : last_exit_code;
    const std::string name = hook("process_exit_code");
    HookCall* call = nullptr;
    // The default for "new exit code" is this run's code, or the last one if this run's is 0: 0
    // and 3 give 3, while 2 and 3 give 2. Without a hook that default is the answer.
    const int r = GenericCallHook(name.c_str(), HOOK_BIT_PROCESS_EXIT_CODE, 0, true, false, &call,
                                  {{"fatal error", fatal ? "TRUE" : "FALSE"},
                                   {"aborted synchronization", aborted ? "TRUE" : "FALSE"},
                                   {"exit code", exit_code},
                                   {"last exit code", last_exit_code},
                                   {"new exit code", *new_exit_code}});
    int result = 1;
    // Any failure sets the new code to 1 and returns 0; the same happens below to a value that is
    // no number or lies outside -32768 to 32767.
    if (!r) {
        *new_exit_code = 1;
        result = 0;
    } else if (call) {
        int64_t v = 0;
        if (!read_number(call->getResultDictEntry("new exit code"), &v) || v < INT16_MIN || v > INT16_MAX) {
            SyncError::GeneralErrorMsg(kMsgBadExitCode, 1107, "new exit code", name.c_str());
            *new_exit_code = 1;
            result = 0;
        } else {
            *new_exit_code = static_cast<int32_t>(v);
        }
    }
    delete call;
    return result;
}

int HookObject::CallSchemaUpgrade() {
    // Unlike most of the other calls, this one returns 0 for success and 1 for failure. Once past
    // this line, control always reaches the matching call with 0 at the end, including after a
    // failed hook or drop.
    if (!db_->TemporarilyDisableBackgroundConn(1)) return 1;
    const std::string name = hook("schema_upgrade");
    HookCall* call = nullptr;
    const int r = GenericCallHook(name.c_str(), HOOK_BIT_SCHEMA_UPGRADE, 0, true, false, &call,
                                  {{"drop hook", "NEVER"}});
    bool failed = r == 0;
    // The record is also available after a failure, which lets "ALWAYS" drop a hook that failed.
    // "ON SUCCESS" needs a successful call, and the preset "NEVER" keeps the procedure.
    const char* drop = call ? call->getResultDictEntry("drop hook") : nullptr;
    if (call && drop &&
        (ascii::equal_nocase(drop, "ALWAYS") || (ascii::equal_nocase(drop, "ON SUCCESS") && r))) {
        // Makes a delimited SQL identifier. A quote inside the name is doubled so that it does not
        // end the identifier: my"proc becomes "my""proc".
        auto quoted = [](const char* id) {
            std::string q = "\"";
            for (const char* p = id; *p; ++p) {
                if (*p == '"') q += '"';
                q += *p;
            }
            return q + "\"";
        };
        const std::string sql =
            "DROP PROCEDURE " + quoted(call->getHookOwner()) + "." + quoted(call->getHookName());
        if (verbosity_ && (*verbosity_ & VERB_HOOKS)) {
            char* shown = SyncStringTranslator::GetTranslator()->DBToOSCharsetAlloc(sql.c_str(), 0);
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1430, kMsgDropStatement, shown ? shown : sql.c_str());
            ut_free(shown);
        }
        // The hook's own transaction has already been ended by GenericCallHook, so the drop needs
        // a commit of its own.
        if (!db_->Exec(sql.c_str()) || !info_->Commit(false)) {
            SyncError::GeneralErrorMsg(kMsgDropFailed, 1112);
            failed = true;
        }
    }
    delete call;
    if (!db_->TemporarilyDisableBackgroundConn(0)) return 1;
    return failed ? 1 : 0;
}

namespace {

// "YYYY-MM-DD HH:NN:SS.Ssssss" with the date names of the operating system's language.
std::string hook_time(const a_timestamp& ts) {
    datetime dt{};
    timestamptotime(&ts, &dt);
    char text[64];
    timetostring_nullterm_ex(&dt, text, sizeof text, "YYYY-MM-DD HH:NN:SS.Ssssss", nullptr, nullptr);
    return text;
}

}  // namespace

int HookObject::CallValidateDnLdHook(const DnldFileInfo* info, uint32_t* apply_file,
                                     uint32_t* check_generation) {
    // These strings are named locals because HookArg keeps only a pointer to the text; they have
    // to live until the call is over.
    const std::string last = hook_time(info->last_download_time);
    const std::string next = hook_time(info->next_last_download_time);
    const std::string created = hook_time(info->creation_time);
    HookCall* call = nullptr;
    // Makes GenericCallHook add the "file generation number_N" entries. It is cleared right after
    // the call, so that later hooks do not get them and no pointer to the caller's object is kept.
    download_file_ = info;
    const int r = GenericCallHook(
        hook("validate_download_file").c_str(), HOOK_BIT_VALIDATE_DOWNLOAD_FILE, 0, true, false, &call,
        {{"file last download time", last.c_str()},
         {"file next last download time", next.c_str()},
         {"file creation time", created.c_str()},
         {"user data", info->user_data.c_str()},
         {"setting generation number", info->sets_generation_numbers ? "TRUE" : "FALSE"}});
    download_file_ = nullptr;
    // If the hook is absent or failed, the file is applied and checked. If it ran, only TRUE sets
    // a flag, so any other text gives 0.
    if (!r || !call) {
        *apply_file = *check_generation = 1;
    } else {
        *apply_file = truth(call->getResultDictEntry("apply file")) ? 1 : 0;
        *check_generation = truth(call->getResultDictEntry("check generation number")) ? 1 : 0;
    }
    delete call;
    return r;
}

int HookObject::CallUploadEndProgressHook(uint64_t* end_progress, bool generating_exclusion_list) {
    const std::string name = hook("set_upload_end_progress");
    HookCall* call = nullptr;
    const int r =
        GenericCallHook(name.c_str(), HOOK_BIT_SET_UPLOAD_END_PROGRESS, 0, true, false, &call,
                        {{"generating download exclusion list", generating_exclusion_list ? "TRUE" : "FALSE"},
                         {"end progress is bigint", "FALSE"}});
    if (!r) {
        delete call;
        return 0;
    }
    int result = 1;
    // A missing hook makes the call succeed too, so its existence is asked for separately before
    // falling back to the current time.
    if (!HookExists(name.c_str())) {
        result = db_->GetCurTimeProgress(end_progress);
    } else if (call && truth(call->getResultDictEntry("end progress is bigint"))) {
        const char* text = call->getResultDictEntry("end progress");
        const char* p = text ? text : "";
        while (*p == ' ') ++p;
        errno = 0;
        char* end = nullptr;
        // The first character must be a digit because strtoull itself accepts a sign and would
        // turn "-5" into a huge positive number. Here "-5" and an empty entry leave end null and
        // are reported as no number.
        const unsigned long long v = *p >= '0' && *p <= '9' ? strtoull(p, &end, 10) : 0;
        const char* rest = end ? end : p;
        while (*rest == ' ') ++rest;
        if (end == nullptr || end == p || errno == ERANGE || *rest) {
            SyncError::GeneralErrorMsg(kMsgProgressNotNumber, 1149, text ? text : "");
            // *end_progress is not written on this path or when the value is too large. The limit
            // itself is still accepted.
            result = 0;
        } else if (v > kMaxEndProgress) {
            SyncError::GeneralErrorMsg(kMsgProgressTooLarge, 1328);
            result = 0;
        } else {
            *end_progress = v;
        }
    } else if (call) {
        // Unless the hook sets "end progress is bigint" to TRUE, the entry is taken as a timestamp
        // and the database layer converts it.
        const char* text = call->getResultDictEntry("end progress");
        result = db_->ConvertTimestampToProgress(text ? text : "", end_progress);
    }
    delete call;
    return result;
}

int HookObject::CallSetExtendedOptionsHook(std::string* options) {
    // Emptied first, so that an absent hook, a failed call or a missing entry leaves no options
    // from an earlier use of the string.
    options->clear();
    HookCall* call = nullptr;
    const int r = GenericCallHook(hook("set_extended_options").c_str(), HOOK_BIT_SET_EXTENDED_OPTIONS, 0,
                                  true, false, &call, {});
    if (r && call) {
        const char* v = call->getResultDictEntry("extended options");
        // Copied into the caller's string before the record is deleted below.
        if (v) *options = v;
    }
    delete call;
    return r;
}

// ---- Error hooks
// -------------------------------------------------------------------------------------------

void HookObject::RunErrorHooks(SyncErrorKind kind, const char* text, unsigned output_number,
                               const a_sqlca* ca, const CSSError* stream_error, int32_t* state) {
    if (std::this_thread::get_id() != worker_ || !enabled_) return;
    // Indexed by the error kind, so the rows must stay in the order of its values. A kind beyond
    // SYNC_ERR_GENERAL uses the misc_error row.
    static const struct {
        const char* event;
        uint32_t bit;
    } kKinds[] = {{"communication_error", HOOK_BIT_COMMUNICATION_ERROR},
                  {"sql_error", HOOK_BIT_SQL_ERROR},
                  {"misc_error", HOOK_BIT_MISC_ERROR}};
    const std::string kind_hook = hook(kKinds[kind <= SYNC_ERR_GENERAL ? kind : SYNC_ERR_GENERAL].event);
    const uint32_t kind_bit = kKinds[kind <= SYNC_ERR_GENERAL ? kind : SYNC_ERR_GENERAL].bit;
    const std::string all_hook = hook("all_error");
    // The area is the failing statement's: read it before the error connection changes it.
    const int32_t sqlcode = ca ? ca->sqlcode : 0;
    // One byte more than the five copied and zeroed beforehand, so the state is always terminated.
    char sqlstate[6] = {};
    if (ca) memcpy(sqlstate, ca->sqlstate, 5);
    // With both hooks present, the error connection is held open around the two calls, which make
    // their own open and close inside. If it cannot be opened, neither hook runs.
    const bool both = HookExists(kind_hook.c_str()) && HookExists(all_hook.c_str());
    if (both && !db_->OpenErrorConnect(0)) return;
    char* db_text = SyncStringTranslator::GetTranslator()->OSToDBCharsetAlloc(text ? text : "", 0);
    // Falls back to the untranslated text if the conversion gives nothing. Both calls use this
    // pointer, which is why db_text is freed only at the very end.
    const char* message = db_text ? db_text : (text ? text : "");
    const int32_t id = static_cast<int32_t>(output_number);
    HookCall* call = nullptr;
    int ran;
    // The kinds differ only in their extra entries: SQL code and state, stream and system error
    // codes, or none.
    if (kind == SYNC_ERR_SQL) {
        ran = GenericCallHook(kind_hook.c_str(), kind_bit, 0, true, true, &call,
                              {{"error message", message},
                               {"error id", id},
                               {"error hook user state", *state},
                               {"SQL code", sqlcode},
                               {"SQL state", sqlstate}});
    } else if (kind == SYNC_ERR_COMM) {
        ran = GenericCallHook(
            kind_hook.c_str(), kind_bit, 0, true, true, &call,
            {{"error message", message},
             {"error id", id},
             {"error hook user state", *state},
             {"stream error code", stream_error ? static_cast<int32_t>(stream_error->code()) : 0},
             {"system error code", stream_error ? stream_error->system() : 0}});
    } else {
        ran = GenericCallHook(
            kind_hook.c_str(), kind_bit, 0, true, true, &call,
            {{"error message", message}, {"error id", id}, {"error hook user state", *state}});
    }
    // The kind hook's state is what the all-error hook sees.
    if (ran && call) *state = GetInt32Val(call, "error hook user state");
    delete call;
    // Reset after the delete, so the old pointer cannot be used or deleted again.
    call = nullptr;
    ran = GenericCallHook(all_hook.c_str(), HOOK_BIT_ALL_ERROR, 0, true, true, &call,
                          {{"error message", message}, {"error id", id}, {"error hook user state", *state}});
    // If neither hook was called, *state keeps the value the caller passed in.
    if (ran && call) *state = GetInt32Val(call, "error hook user state");
    delete call;
    if (both) db_->CloseErrorConnect();
    ut_free(db_text);
}
