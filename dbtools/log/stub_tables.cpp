/*
 * Supplies two sets of handlers for a log scan: one that ignores what it is given, and one built
 * by copying the first and replacing four slots so that commits and prepares reach the caller's
 * function. With the second set, Init copies the callback and its argument from the request into a
 * heap state, hand_on wraps each commit or prepare in a record and returns the callback's answer,
 * and Fini frees the state. Other operations land in the copied handlers, which never look at the
 * state, so its private layout does not matter to them.
 */
#include "dbtools/log/stub_tables.h"

#include "frame/std_messages.h"
#include "utils/ut_alloc.h"

// The state is unnamed and unread here and in the handlers below, so a table with its own state
// type, or a null state, can use them.
int STUBScanStart(a_logop_state*, uint64_t) {
    return 1;
}
int STUBScanStop(a_logop_state*, uint64_t, uint32_t, uint32_t) {
    return 1;
}
int STUBSetOperationPos(a_logop_state*, uint64_t) {
    return 1;
}
int STUBStatistic(a_logop_state*, uint16_t, uint16_t) {
    return 1;
}
int STUBShutdown(a_logop_state*) {
    return 1;
}
int STUBInsert(a_logop_state*, uint32_t, uint64_t) {
    return 1;
}
int STUBUpdate(a_logop_state*, uint32_t, int, uint32_t, uint64_t) {
    return 1;
}
int STUBDelete(a_logop_state*, uint32_t, uint64_t) {
    return 1;
}
int STUBText(a_logop_state*, uint32_t, uint32_t, uint32_t, a_log_value*, a_log_value*) {
    return 1;
}
int STUBAutocommitDDL(a_logop_state*, uint8_t) {
    return 1;
}
int STUBSubscriptionUser(a_logop_state*, uint32_t) {
    return 1;
}
int STUBSubscription(a_logop_state*, uint32_t, uint32_t, uint32_t, a_log_value*) {
    return 1;
}
// Null, so that the no-op table is never opened as a scan's own table.
a_logop_state* STUBInit(a_scan_log*, a_log_operation*, uint32_t, UTCollation*) {
    return nullptr;
}
// Releases nothing, which matches STUBInit allocating nothing. A table that puts an allocating
// Init in its slot must replace this one too, or each scan leaks its state.
int STUBFini(a_logop_state*) {
    return 1;
}
int STUBTriggerBegin(a_logop_state*) {
    return 1;
}
int STUBTriggerEnd(a_logop_state*) {
    return 1;
}
int STUBResolveBegin(a_logop_state*) {
    return 1;
}
int STUBResolveEnd(a_logop_state*) {
    return 1;
}
int STUBTextNoCommit(a_logop_state*, a_log_value*) {
    return 1;
}
int STUBUndo(a_logop_state*, uint32_t) {
    return 1;
}
int STUBCommit(a_logop_state*, uint64_t, uint64_t, char*, void*, uint16_t) {
    return 1;
}
int STUBRollback(a_logop_state*) {
    return 1;
}
int STUBEndTransaction(a_logop_state*, int, uint64_t, uint32_t) {
    return 1;
}
int STUBConnect(a_logop_state*, char*, a_log_value*) {
    return 1;
}
int STUBRelease(a_logop_state*, uint32_t, uint64_t) {
    return 1;
}
int STUBStartup(a_logop_state*, a_start_info*) {
    return 1;
}
int STUBCheckpoint(a_logop_state*, char*, uint32_t, uint64_t, uint32_t, uint32_t) {
    return 1;
}
int STUBAdjustUndo(a_logop_state*, uint32_t) {
    return 1;
}
int STUBReplicateCallBegin(a_logop_state*, a_log_proc*, uint32_t, uint64_t) {
    return 1;
}
int STUBReplicateCallEnd(a_logop_state*) {
    return 1;
}
int STUBBeginTransaction(a_logop_state*, uint32_t) {
    return 1;
}
int STUBFilterUser(a_logop_state*, uint32_t) {
    return 1;
}
int STUBPassthroughUser(a_logop_state*, uint32_t) {
    return 1;
}
int STUBPassthroughSubscription(a_logop_state*, uint32_t, a_log_value*) {
    return 1;
}
int STUBReceived(a_logop_state*, uint64_t) {
    return 1;
}
int STUBInstallClass(a_logop_state*, a_log_value*, a_log_value*, a_log_value*, uint32_t) {
    return 1;
}
// The one handler that answers 0 instead of 1: its result is a 64-bit value, not a status.
uint64_t STUBGetConnection(a_logop_state*) {
    return 0;
}
int STUBSetConnection(a_logop_state*, uint16_t, VStore*, void*) {
    return 1;
}
int STUBSetMoveTo(a_logop_state*, uint32_t) {
    return 1;
}
int STUBAudit(a_logop_state*, char*) {
    return 1;
}
int STUBSetDate(a_logop_state*, uint32_t) {
    return 1;
}
int STUBRemote(a_logop_state*, uint32_t, int, uint64_t, uint64_t) {
    return 1;
}
// Inside a trigger: a table that asks learns nothing that changes what it writes.
int STUBInsideTrigger(a_logop_state*) {
    return 1;
}
int STUBSync(a_logop_state*, uint32_t, uint32_t) {
    return 1;
}
// The variable arguments are never read, so a caller may pass any number of them after the int.
int STUBGenericOp(a_logop_state*, int, ...) {
    return 1;
}
int STUBScanReset(a_logop_state*, void*) {
    return 1;
}
int STUBContTransaction(a_logop_state*, a_log_value*, uint64_t) {
    return 1;
}
int STUBSyncScriptVersionChange(a_logop_state*, an_sv_change_list*, a_sv_table_list*) {
    return 1;
}
int STUBTableDefn(a_logop_state*, a_log_table*) {
    return 1;
}
int STUBBeginLoadTable(a_logop_state*, a_log_value*) {
    return 1;
}
int STUBEndLoadTable(a_logop_state*) {
    return 1;
}
int STUBMTSPrepare(a_logop_state*, uint64_t, uint64_t, void*, uint16_t) {
    return 1;
}
int STUBUpgradeDatabase(a_logop_state*, const char*, UTString&, uint64_t) {
    return 1;
}

// Filled by position, so the order must be that of the slots in a_logop_interface. STUBInsert,
// STUBDelete and STUBRelease share one signature, so swapping them would still compile; an entry
// left off the end would leave a null slot.
a_logop_interface LogSTUB = {
    STUBScanStart,
    STUBScanStop,
    STUBSetOperationPos,
    STUBStatistic,
    STUBShutdown,
    STUBInsert,
    STUBUpdate,
    STUBDelete,
    STUBText,
    STUBAutocommitDDL,
    STUBSubscriptionUser,
    STUBSubscription,
    STUBInit,
    STUBFini,
    STUBTriggerBegin,
    STUBTriggerEnd,
    STUBResolveBegin,
    STUBResolveEnd,
    STUBTextNoCommit,
    STUBUndo,
    STUBCommit,
    STUBRollback,
    STUBEndTransaction,
    STUBConnect,
    STUBRelease,
    STUBStartup,
    STUBCheckpoint,
    STUBAdjustUndo,
    STUBReplicateCallBegin,
    STUBReplicateCallEnd,
    STUBBeginTransaction,
    STUBFilterUser,
    STUBPassthroughUser,
    STUBPassthroughSubscription,
    STUBReceived,
    STUBInstallClass,
    STUBGetConnection,
    STUBSetConnection,
    STUBSetMoveTo,
    STUBAudit,
    STUBSetDate,
    STUBRemote,
    STUBInsideTrigger,
    STUBSync,
    STUBGenericOp,
    STUBScanReset,
    STUBContTransaction,
    STUBSyncScriptVersionChange,
    STUBTableDefn,
    STUBBeginLoadTable,
    STUBEndLoadTable,
    STUBMTSPrepare,
    STUBUpgradeDatabase,
};

namespace {

// What a commit scan keeps between calls. It travels through the handlers disguised as
// a_logop_state, and only this file casts it back.
struct a_commit_scan_state {
    int (*output)(a_output_param*, a_output_share*, void*);
    a_output_param* param;
    a_message_callback msgrtn;
    a_message_callback errorrtn;
};

// Shared end of the commit and prepare handlers. The state must come from CommitScanInit, since
// the cast is unchecked. The callback's answer is returned unchanged: if it answers 7, the handler
// answers 7.
int hand_on(a_logop_state* state, uint32_t kind, uint64_t position, void* transaction, uint16_t connection) {
    a_commit_scan_state* s = reinterpret_cast<a_commit_scan_state*>(state);
    // Without a callback the answer is 0, unlike the 1 of the no-op handlers.
    if (s->output == nullptr) return 0;
    // The record lives on this stack frame, so the callback must copy whatever it wants to keep
    // after returning.
    a_commit_scan_record record = {kind, position, transaction, connection};
    return s->output(s->param, nullptr, &record);
}

}  // namespace

a_logop_state* CommitScanInit(a_scan_log* request, a_log_operation*, uint32_t, UTCollation*) {
    a_commit_scan_state* s = static_cast<a_commit_scan_state*>(ut_alloc(sizeof(a_commit_scan_state)));
    if (s == nullptr) {
        // No state exists yet, so the error goes out through the request's own callback.
        NoMemory(sizeof(a_commit_scan_state), request->errorrtn);
        return nullptr;
    }
    // The fields are copied, so later handlers need no pointer back to the request. What
    // output_param points to is not copied and must outlive the scan.
    s->output = request->output_callback;
    s->param = request->output_param;
    s->msgrtn = request->msgrtn;
    s->errorrtn = request->errorrtn;
    return reinterpret_cast<a_logop_state*>(s);
}

// Frees the block from CommitScanInit; the state must not be used in a handler afterwards.
int CommitScanFini(a_logop_state* state) {
    ut_free(state);
    return 1;
}

// Drops the first position and hands on the second: for positions 100 and 150 the record says 150.
int CommitScanCommit(a_logop_state* state, uint64_t, uint64_t commit_position, char*, void* transaction,
                     uint16_t connection) {
    return hand_on(state, COMMIT_SCAN_COMMIT, commit_position, transaction, connection);
}

// Same choice of the second position as for a commit, but there is no char* argument, so the
// transaction comes directly after the positions.
int CommitScanMTSPrepare(a_logop_state* state, uint64_t, uint64_t prepare_position, void* transaction,
                         uint16_t connection) {
    return hand_on(state, COMMIT_SCAN_PREPARE, prepare_position, transaction, connection);
}

namespace {

// Starts from a copy, so LogSTUB itself stays unchanged and slots not named here keep their no-op
// handler. Init and Fini have to be replaced as a pair, because one allocates what the other
// frees.
a_logop_interface commit_scan_table() {
    a_logop_interface t = LogSTUB;
    t.Init = CommitScanInit;
    t.Fini = CommitScanFini;
    t.Commit = CommitScanCommit;
    t.MTSPrepare = CommitScanMTSPrepare;
    return t;
}

}  // namespace

// Must stay below LogSTUB, which it copies during start-up. An initializer of a global in another
// source file may run before this one and should not rely on the table being filled.
a_logop_interface CommitScanInterface = commit_scan_table();
