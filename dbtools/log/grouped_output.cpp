/*
 * Builds handler tables for log operations and gathers row operations in a store before they reach
 * an output callback. Both tables start from the stub handlers and replace chosen slots with SQL
 * ones. RO_Init puts RO_AppendTrans in place of the caller's callback and keeps the original as
 * consumer; RO_Fini sends the store to that consumer and frees the record. The calls must come in
 * that order, and they share the record through the holder passed as the callback's parameter.
 */
#include "dbtools/log/grouped_output.h"

#include <new>

#include "dbtools/log/sql_table.h"
#include "dbtools/log/stub_tables.h"
#include "utils/locale/langstring.h"
#include "utils/ut_alloc.h"

namespace {

int stub_init(a_message_callback, void**) {
    return 1;
}
void stub_fini(void*) {}
// Returns 1 but leaves the buffer and the output values untouched, so a caller cannot rely on
// their contents.
int stub_readPage(void*, uint32_t, void*, uint32_t*, uint16_t*, uint32_t*) {
    return 1;
}
int stub_writePage(void*, const void*, uint32_t) {
    return 1;
}
void stub_startDump(void*, uint64_t, uint64_t) {}
void stub_stopDump(void*) {}
int stub_startTransaction(void*, uint64_t, uint32_t, uint32_t) {
    return 1;
}
int stub_stopTransaction(void*) {
    return 1;
}

void free_record(a_reverse_output* ro) {
    if (ro == nullptr) return;
    // Also used on a half-built record: the zeroed allocation makes a missing admin or store read
    // as null. The store goes first because the admin that created it has to destroy it.
    if (ro->admin) {
        if (ro->store) ro->admin->destroy(ro->store);
        ro->admin->fini();
        delete ro->admin;
    }
    ut_free(ro->holder);
    ut_free(ro);
}

// The stubs are laid down first and then overwritten; the other order would lose the SQL handlers.
a_logop_interface stub_based() {
    a_logop_interface t = LogStubHandlers();
    t.SetOperationPos = SQLSetOperationPos;
    t.Insert = SQLInsert;
    t.Update = SQLUpdate;
    t.Delete = SQLDelete;
    t.Init = SQLInit;
    t.Fini = SQLFini;
    t.Undo = SQLUndo;
    t.Rollback = SQLRollback;
    t.EndTransaction = SQLEndTransaction;
    t.SetConnection = SQLSetConnection;
    return t;
}

a_logop_interface reciprocal_table() {
    a_logop_interface t = stub_based();
    t.Commit = SQLCommit;
    t.BeginTransaction = SQLBeginTransaction;
    return t;
}

// Commit and BeginTransaction stay stubs in this table, while reciprocal_table leaves the trigger
// and passthrough slots as stubs.
a_logop_interface table_filter_table() {
    a_logop_interface t = stub_based();
    t.TriggerBegin = SQLTriggerBegin;
    t.TriggerEnd = SQLTriggerEnd;
    t.Startup = SQLStartup;
    t.AdjustUndo = SQLAdjustUndo;
    t.PassthroughUser = SQLPassthroughUser;
    t.PassthroughSubscription = SQLPassthroughSubscription;
    t.InsideTrigger = SQLInsideTrigger;
    return t;
}

}  // namespace

a_logop_interface LogStubHandlers() {
    // Filled from the functions, not copied from LogSTUB: the order in which the tables of
    // different files are initialised is not fixed.
    a_logop_interface t{};
    // The braces above zero the table, so a slot added to the interface stays null in both tables
    // until it gets a line here.
    t.ScanStart = STUBScanStart;
    t.ScanStop = STUBScanStop;
    t.SetOperationPos = STUBSetOperationPos;
    t.Statistic = STUBStatistic;
    t.Shutdown = STUBShutdown;
    t.Insert = STUBInsert;
    t.Update = STUBUpdate;
    t.Delete = STUBDelete;
    t.Text = STUBText;
    t.AutocommitDDL = STUBAutocommitDDL;
    t.SubscriptionUser = STUBSubscriptionUser;
    t.Subscription = STUBSubscription;
    t.Init = STUBInit;
    t.Fini = STUBFini;
    t.TriggerBegin = STUBTriggerBegin;
    t.TriggerEnd = STUBTriggerEnd;
    t.ResolveBegin = STUBResolveBegin;
    t.ResolveEnd = STUBResolveEnd;
    t.TextNoCommit = STUBTextNoCommit;
    t.Undo = STUBUndo;
    t.Commit = STUBCommit;
    t.Rollback = STUBRollback;
    t.EndTransaction = STUBEndTransaction;
    t.Connect = STUBConnect;
    t.Release = STUBRelease;
    t.Startup = STUBStartup;
    t.Checkpoint = STUBCheckpoint;
    t.AdjustUndo = STUBAdjustUndo;
    t.ReplicateCallBegin = STUBReplicateCallBegin;
    t.ReplicateCallEnd = STUBReplicateCallEnd;
    t.BeginTransaction = STUBBeginTransaction;
    t.FilterUser = STUBFilterUser;
    t.PassthroughUser = STUBPassthroughUser;
    t.PassthroughSubscription = STUBPassthroughSubscription;
    t.Received = STUBReceived;
    t.InstallClass = STUBInstallClass;
    t.GetConnection = STUBGetConnection;
    t.SetConnection = STUBSetConnection;
    t.SetMoveTo = STUBSetMoveTo;
    t.Audit = STUBAudit;
    t.SetDate = STUBSetDate;
    t.Remote = STUBRemote;
    t.InsideTrigger = STUBInsideTrigger;
    t.Sync = STUBSync;
    t.GenericOp = STUBGenericOp;
    t.ScanReset = STUBScanReset;
    t.ContTransaction = STUBContTransaction;
    t.SyncScriptVersionChange = STUBSyncScriptVersionChange;
    t.TableDefn = STUBTableDefn;
    t.BeginLoadTable = STUBBeginLoadTable;
    t.EndLoadTable = STUBEndLoadTable;
    t.MTSPrepare = STUBMTSPrepare;
    t.UpgradeDatabase = STUBUpgradeDatabase;
    return t;
}

// Filled during static initialisation, so initialisers in other files may still see these two
// tables empty.
a_logop_interface LogReciprocal = reciprocal_table();
a_logop_interface LogTableInterface = table_filter_table();

// The caller owns the result, which is null when memory runs out.
CustomOutput* RO_StubStableQueue() {
    auto* q = static_cast<CustomOutput*>(ut_calloc(sizeof(CustomOutput)));
    if (q == nullptr) return nullptr;
    q->init = stub_init;
    q->fini = stub_fini;
    q->readPage = stub_readPage;
    q->writePage = stub_writePage;
    q->startDump = stub_startDump;
    q->stopDump = stub_stopDump;
    q->startTransaction = stub_startTransaction;
    q->stopTransaction = stub_stopTransaction;
    return q;
}

void RO_Init(a_reverse_output** out, a_message_callback cb, a_output_callback* callback,
             a_output_param** param) {
    *out = nullptr;
    auto* ro = static_cast<a_reverse_output*>(ut_calloc(sizeof(a_reverse_output)));
    if (ro == nullptr) _log_suicide(LOG_EXIT_NO_MEMORY);
    if (ro == nullptr) return;
    ro->holder = static_cast<void**>(ut_calloc(sizeof(void*)));
    CustomOutput* queue = RO_StubStableQueue();
    ro->admin = new (std::nothrow) VAdmin;
    if (ro->holder == nullptr || queue == nullptr || ro->admin == nullptr) {
        // free_record does not know the queue, so it is freed separately here.
        ut_free(queue);
        free_record(ro);
        _log_suicide(LOG_EXIT_NO_MEMORY);
        return;
    }
    // create runs just when init has succeeded, and the store is assigned inside the condition. On
    // failure the caller's callback and parameter are still unchanged.
    if (!ro->admin->init(OSLangString, cb, cb, cb, cb, _log_suicide, queue, 1, 1, 1, 0, nullptr) ||
        (ro->store = ro->admin->create(TC_PAGE_STORE)) == nullptr) {
        free_record(ro);
        _log_suicide(LOG_EXIT_NO_MEMORY);
        return;
    }
    *ro->holder = ro;
    // The original pair must be saved before the next two assignments overwrite it.
    ro->consumer = *callback;
    ro->consumer_param = *param;
    *callback = RO_AppendTrans;
    *param = reinterpret_cast<a_output_param*>(ro->holder);
    *out = ro;
}

int RO_AppendTrans(a_output_param* holder, a_output_share*, void* record) {
    auto* ro = static_cast<a_reverse_output*>(*reinterpret_cast<void**>(holder));
    auto* e = static_cast<a_output_data*>(record);
    // An entry without row operations is neither stored nor passed on, but its full length is
    // still returned.
    if (!e->row_ops) return int(e->length);
    VStore* s = ro->store;
    if (e->undo_start) s->mark |= V_MARK_ROW_OPS | V_MARK_UNDO_UNIT;
    if (!e->continues_prev) {
        // Switching the status on starts a new group, so only the group's first entry does it.
        if (e->group_continues && !e->group_later) s->setGroupStatus(1);
        s->opInit(e->op_type, e->op_value, 0);
        // The last entry ends the group after its operation has been opened. In a group of three,
        // the first switches the status on, the second leaves it alone and the third switches it
        // off; a lone entry does neither.
        if (e->group_later && !e->group_continues) s->setGroupStatus(0);
    }
    s->write(e->data, int(e->length));
    s->clearLineLength();
    return int(e->length);
}

void RO_Fini(a_reverse_output* ro) {
    if (ro == nullptr) return;
    // Closes a group whose last entry did not arrive, before the store is sent out.
    ro->store->setGroupStatus(0);
    ro->store->filledStore();
    ro->store->outputStore(0, 0, ro->consumer, ro->consumer_param, nullptr);
    // The callback parameter handed out by RO_Init points at the holder freed here, so no entry
    // may be sent afterwards.
    free_record(ro);
}
