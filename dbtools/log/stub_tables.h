// Two small handler tables: LogSTUB, whose handlers do nothing (the scanner probes damaged logs
// with it, and other tables borrow its handlers for the slots they leave empty), and
// CommitScanInterface, which hands only commits and prepared transactions to the request's
// output callback.
#pragma once
#include <cstdint>

#include "dbtools/log/scan_log.h"

// A modifiable global. To build a table from it, copy it and change the copy, as
// CommitScanInterface does; a write to LogSTUB itself would reach whoever uses it directly, but
// not the copies already made.
extern a_logop_interface LogSTUB;
// Its Init needs a request with output_callback and output_param set beforehand, because both are
// read once at that point. A callback set in the request later is not noticed by the running scan.
extern a_logop_interface CommitScanInterface;

// The record CommitScanInterface hands to the output callback in place of store entries.
enum : uint32_t { COMMIT_SCAN_COMMIT = 0, COMMIT_SCAN_PREPARE = 1 };
// The output callback receives this as an untyped pointer and must cast it back, so a callback
// written for store entries cannot be used with this table. The share argument that comes with it
// is null.
struct a_commit_scan_record {
    // COMMIT_SCAN_COMMIT or COMMIT_SCAN_PREPARE, the only way to tell which of the two handlers
    // made the record.
    uint32_t kind;
    // The later of the handler's two position arguments, not the first.
    uint64_t position;
    // Passed through as the handler received it; the record neither copies nor owns what it points
    // to.
    void* transaction;
    uint16_t connection;
};

// The no-op handlers, one per slot.
int STUBScanStart(a_logop_state*, uint64_t);
int STUBScanStop(a_logop_state*, uint64_t, uint32_t, uint32_t);
int STUBSetOperationPos(a_logop_state*, uint64_t);
int STUBStatistic(a_logop_state*, uint16_t, uint16_t);
int STUBShutdown(a_logop_state*);
int STUBInsert(a_logop_state*, uint32_t, uint64_t);
int STUBUpdate(a_logop_state*, uint32_t, int, uint32_t, uint64_t);
int STUBDelete(a_logop_state*, uint32_t, uint64_t);
int STUBText(a_logop_state*, uint32_t, uint32_t, uint32_t, a_log_value*, a_log_value*);
int STUBAutocommitDDL(a_logop_state*, uint8_t);
int STUBSubscriptionUser(a_logop_state*, uint32_t);
int STUBSubscription(a_logop_state*, uint32_t, uint32_t, uint32_t, a_log_value*);
// Answers null, so code calling Init through a table must be ready for that result.
a_logop_state* STUBInit(a_scan_log*, a_log_operation*, uint32_t, UTCollation*);
int STUBFini(a_logop_state*);
int STUBTriggerBegin(a_logop_state*);
int STUBTriggerEnd(a_logop_state*);
int STUBResolveBegin(a_logop_state*);
int STUBResolveEnd(a_logop_state*);
int STUBTextNoCommit(a_logop_state*, a_log_value*);
int STUBUndo(a_logop_state*, uint32_t);
// CommitScanCommit fills the same slot, so the two parameter lists have to change together.
int STUBCommit(a_logop_state*, uint64_t, uint64_t, char*, void*, uint16_t);
int STUBRollback(a_logop_state*);
int STUBEndTransaction(a_logop_state*, int, uint64_t, uint32_t);
int STUBConnect(a_logop_state*, char*, a_log_value*);
int STUBRelease(a_logop_state*, uint32_t, uint64_t);
int STUBStartup(a_logop_state*, a_start_info*);
int STUBCheckpoint(a_logop_state*, char*, uint32_t, uint64_t, uint32_t, uint32_t);
int STUBAdjustUndo(a_logop_state*, uint32_t);
int STUBReplicateCallBegin(a_logop_state*, a_log_proc*, uint32_t, uint64_t);
int STUBReplicateCallEnd(a_logop_state*);
int STUBBeginTransaction(a_logop_state*, uint32_t);
int STUBFilterUser(a_logop_state*, uint32_t);
int STUBPassthroughUser(a_logop_state*, uint32_t);
int STUBPassthroughSubscription(a_logop_state*, uint32_t, a_log_value*);
int STUBReceived(a_logop_state*, uint64_t);
int STUBInstallClass(a_logop_state*, a_log_value*, a_log_value*, a_log_value*, uint32_t);
uint64_t STUBGetConnection(a_logop_state*);
int STUBSetConnection(a_logop_state*, uint16_t, VStore*, void*);
int STUBSetMoveTo(a_logop_state*, uint32_t);
int STUBAudit(a_logop_state*, char*);
int STUBSetDate(a_logop_state*, uint32_t);
int STUBRemote(a_logop_state*, uint32_t, int, uint64_t, uint64_t);
int STUBInsideTrigger(a_logop_state*);
int STUBSync(a_logop_state*, uint32_t, uint32_t);
int STUBGenericOp(a_logop_state*, int, ...);
int STUBScanReset(a_logop_state*, void*);
int STUBContTransaction(a_logop_state*, a_log_value*, uint64_t);
int STUBSyncScriptVersionChange(a_logop_state*, an_sv_change_list*, a_sv_table_list*);
int STUBTableDefn(a_logop_state*, a_log_table*);
int STUBBeginLoadTable(a_logop_state*, a_log_value*);
int STUBEndLoadTable(a_logop_state*);
// Paired in the same way with CommitScanMTSPrepare.
int STUBMTSPrepare(a_logop_state*, uint64_t, uint64_t, void*, uint16_t);
int STUBUpgradeDatabase(a_logop_state*, const char*, UTString&, uint64_t);

// The commit-scan handlers.
a_logop_state* CommitScanInit(a_scan_log* request, a_log_operation*, uint32_t, UTCollation*);
// Call it once for each state that CommitScanInit returned; a second call would free the block
// twice.
int CommitScanFini(a_logop_state* state);
// Returns the callback's answer, or 0 if the request had none. The position and the char* are
// ignored.
int CommitScanCommit(a_logop_state* state, uint64_t position, uint64_t commit_position, char*,
                     void* transaction, uint16_t connection);
// Returns its answer by the same rule as CommitScanCommit; here only the first position is
// ignored.
int CommitScanMTSPrepare(a_logop_state* state, uint64_t position, uint64_t prepare_position,
                         void* transaction, uint16_t connection);
