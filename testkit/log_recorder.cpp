/*
 * Turns the calls a log scan makes through a handler table into lines of text in a recorder's
 * trace. attach puts the table and the recorder's own address into the request; Init takes that
 * address back and returns it as the state, which is how the other slots find their recorder. Row
 * slots get their values from the a_log_operation that Init stored, not from arguments, so Init
 * has to run first. Blob lengths are read through a thread-local store that SetConnection sets.
 */
#include "testkit/log_recorder.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

#include "dbtools/log/log_decoder.h"
#include "dbtools/log/log_operation.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/vstore.h"
#include "testkit/msg_capture.h"
#include "utils/text/ut_string.h"

namespace testkit {

namespace {

// Valid only for the pointer Init returned. It is a LogRecorder's address under another type, with
// no a_logop_state object behind it.
LogRecorder* R(a_logop_state* s) {
    return reinterpret_cast<LogRecorder*>(s);
}

// Gives two lowercase digits for each byte, high half first, so the byte 79 becomes 4f. With n 0
// the result is empty and p is not read.
std::string hex(const void* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(p)[i];
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

// Only a 64-bit all-ones value reads as none. A 32-bit all-ones value widened by plain conversion
// would print as 4294967295, so a caller holding one has to map it first, as Subscription does.
std::string num(uint64_t v) {
    return v == ~0ull ? "none" : std::to_string(v);
}

// The store of the connection last entered: blobs of staged values are read through it.
thread_local VStore* t_store = nullptr;

// An empty list gives an empty string, so the label disappears from the line as well. Two columns
// a and b holding 1 and a quoted x give new[a=1 b='x'] with a space in front, ready to be
// appended. Names are taken by their stored length, and a value without a column shows a question
// mark.
std::string values(const char* label, const a_val_list& list) {
    if (list.first == nullptr) return "";
    std::string out = std::string(" ") + label + "[";
    for (const a_column_value* e = list.first; e; e = e->next) {
        if (e != list.first) out += " ";
        out += e->column ? std::string(e->column->name.bytes, e->column->name.length) : "?";
        out += "=" + trace_value(&e->value);
        // A variable number of 0 or more means the value has a blob in the store. Only the blob's
        // total length goes into the trace: 300 bytes add @blob300. Without a store for this
        // thread the length shown is 0.
        if (e->variable_number >= 0) {
            unsigned pieces = 0;
            const uint32_t length = t_store ? t_store->getBlobTotalLength(e->variable_number, &pieces) : 0;
            out += "@blob" + std::to_string(length);
        }
    }
    return out + "]";
}

// The leading space belongs to the result, so callers can append it without a test; with positions
// off it adds nothing.
std::string at(LogRecorder* r, uint64_t pos) {
    return r->positions ? " @" + num(pos) : "";
}

// The call is recorded before the answer is given, so a start that the test refuses through
// scan_start_result still leaves its line.
int ScanStart(a_logop_state* s, uint64_t start) {
    R(s)->add("ScanStart" + at(R(s), start));
    return R(s)->scan_start_result;
}
int ScanStop(a_logop_state* s, uint64_t pos, uint32_t normal, uint32_t ckpt) {
    R(s)->add("ScanStop" + at(R(s), pos) + " normal=" + std::to_string(normal) +
              " ckpt=" + std::to_string(ckpt));
    return R(s)->scan_stop_result;
}
// Leaves no line, so moving from one operation to the next does not show in the trace even with
// positions set.
int SetOperationPos(a_logop_state*, uint64_t) {
    return 1;
}
int Statistic(a_logop_state*, uint16_t, uint16_t) {
    return 1;
}
int Shutdown(a_logop_state* s) {
    R(s)->add("Shutdown");
    return 1;
}
// The new values are turned into text during the call because the lists belong to the caller.
// OpDriver::insert, for one, empties them as soon as the slot returns.
int Insert(a_logop_state* s, uint32_t sel, uint64_t end) {
    LogRecorder* r = R(s);
    r->add("Insert sel=" + std::to_string(sel) + values("new", r->op->new_values) + at(r, end));
    return 1;
}
// The three lists appear in the fixed order old, new, verify, and an empty one is left out. An
// update without verify values therefore ends after its new values, or after its offset when
// positions is set.
int Update(a_logop_state* s, uint32_t move, int unf, uint32_t sel, uint64_t end) {
    LogRecorder* r = R(s);
    r->add("Update move=" + std::to_string(move) + " unf=" + std::to_string(unf) +
           " sel=" + std::to_string(sel) + values("old", r->op->old_values) +
           values("new", r->op->new_values) + values("verify", r->op->verify_values) + at(r, end));
    return 1;
}
int Delete(a_logop_state* s, uint32_t sel, uint64_t end) {
    LogRecorder* r = R(s);
    r->add("Delete sel=" + std::to_string(sel) + values("old", r->op->old_values) + at(r, end));
    return 1;
}
int Text(a_logop_state* s, uint32_t a, uint32_t b, uint32_t c, a_log_value* user, a_log_value* stmt) {
    R(s)->add("Text " + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + " " +
              trace_value(user) + " " + trace_value(stmt));
    return 1;
}
int AutocommitDDL(a_logop_state* s, uint8_t v) {
    R(s)->add("AutocommitDDL " + std::to_string(v));
    return 1;
}
int SubscriptionUser(a_logop_state* s, uint32_t u) {
    R(s)->add("SubscriptionUser " + std::to_string(u));
    return 1;
}
int Subscription(a_logop_state* s, uint32_t pub, uint32_t sub, uint32_t unsub, a_log_value* v) {
    // pub has 32 bits, so its all-ones value is widened to 64 bits by hand for num to print none.
    R(s)->add("Subscription " + num(pub == 0xFFFFFFFFu ? ~0ull : pub) + " sub=" + std::to_string(sub) +
              " unsub=" + std::to_string(unsub) + " " + (v ? trace_value(v) : "-"));
    return 1;
}
// The request is passed to this slot alone, so the recorder is taken from output_param here and
// handed back as the state. Leaves no line in the trace. The op pointer is kept for the row and
// call slots, so it must stay valid for the whole scan.
a_logop_state* Init(a_scan_log* request, a_log_operation* op, uint32_t, UTCollation*) {
    LogRecorder* r = reinterpret_cast<LogRecorder*>(request->output_param);
    r->op = op;
    return reinterpret_cast<a_logop_state*>(r);
}
int Fini(a_logop_state* s) {
    R(s)->add("Fini");
    return 1;
}
int TriggerBegin(a_logop_state* s) {
    R(s)->add("TriggerBegin");
    return 1;
}
int TriggerEnd(a_logop_state* s) {
    R(s)->add("TriggerEnd");
    return 1;
}
int ResolveBegin(a_logop_state* s) {
    R(s)->add("ResolveBegin");
    return 1;
}
int ResolveEnd(a_logop_state* s) {
    R(s)->add("ResolveEnd");
    return 1;
}
int TextNoCommit(a_logop_state* s, a_log_value* v) {
    R(s)->add("TextNoCommit " + trace_value(v));
    return 1;
}
int Undo(a_logop_state* s, uint32_t n) {
    R(s)->add("Undo " + std::to_string(n));
    return 1;
}
// With positions set two offsets follow, the one after the header first, so 100 and 120 read @100
// @120. A null time or null prepared data is left out, and length counts only when prepared is
// given.
int Commit(a_logop_state* s, uint64_t after_header, uint64_t end, char* time, void* prepared,
           uint16_t length) {
    LogRecorder* r = R(s);
    r->add("Commit" + at(r, after_header) + at(r, end) + (time ? std::string(" ") + time : "") +
           (prepared ? " prepared=" + hex(prepared, length) : ""));
    return 1;
}
int Rollback(a_logop_state* s) {
    R(s)->add("Rollback");
    return 1;
}
int EndTransaction(a_logop_state* s, int kind, uint64_t end, uint32_t after) {
    R(s)->add("End " + std::to_string(kind) + " after=" + std::to_string(after) + at(R(s), end));
    return 1;
}
int Connect(a_logop_state* s, char* time, a_log_value* user) {
    R(s)->add("Connect " + std::string(time ? time : "-") + " " + (user ? trace_value(user) : "-"));
    return 1;
}
int Release(a_logop_state* s, uint32_t sel, uint64_t end) {
    R(s)->add("Release sel=" + std::to_string(sel) + at(R(s), end));
    return 1;
}
int Startup(a_logop_state* s, a_start_info*) {
    R(s)->add("Startup");
    return 1;
}
// The number after the text is ignored. The end= field shows the last argument, not the end
// offset, which comes after it and only with positions set.
int Checkpoint(a_logop_state* s, char* text, uint32_t, uint64_t end, uint32_t pair, uint32_t last) {
    R(s)->add("Checkpoint " + std::string(text ? text : "-") + " pair=" + std::to_string(pair) +
              " end=" + std::to_string(last) + at(R(s), end));
    return 1;
}
int AdjustUndo(a_logop_state* s, uint32_t n) {
    R(s)->add("AdjustUndo " + std::to_string(n));
    return 1;
}
// The parameters come from the operation's parm_values, not from p, which supplies only the name.
// A call of f with a as 1 and b as 2 reads CallBegin f sel=1 (a=1 b=2), and one without parameters
// ends in empty parentheses. The offset argument is not recorded.
int ReplicateCallBegin(a_logop_state* s, a_log_proc* p, uint32_t sel, uint64_t) {
    LogRecorder* r = R(s);
    std::string line = "CallBegin " + trace_value(&p->name) + " sel=" + std::to_string(sel) + " (";
    const a_parm_val_list& pv = r->op->parm_values;
    for (uint32_t i = 0; i < pv.count; ++i) {
        if (i) line += " ";
        line += trace_value(&pv.values[i].parm->name) + "=" + trace_value(pv.values[i].value);
    }
    r->add(line + ")");
    return 1;
}
int ReplicateCallEnd(a_logop_state* s) {
    R(s)->add("CallEnd");
    return 1;
}
int BeginTransaction(a_logop_state* s, uint32_t current) {
    R(s)->add("BeginTransaction " + std::to_string(current));
    return 1;
}
int FilterUser(a_logop_state* s, uint32_t id) {
    R(s)->add("FilterUser " + std::to_string(id));
    return 1;
}
int PassthroughUser(a_logop_state* s, uint32_t id) {
    R(s)->add("PassthroughUser " + std::to_string(id));
    return 1;
}
int PassthroughSubscription(a_logop_state* s, uint32_t id, a_log_value* v) {
    R(s)->add("PassthroughSubscription " + std::to_string(id) + " " + trace_value(v));
    return 1;
}
// pos goes into the line whether or not positions is set, as it does in ContTransaction.
int Received(a_logop_state* s, uint64_t pos) {
    R(s)->add("Received " + num(pos));
    return 1;
}
int InstallClass(a_logop_state* s, a_log_value* name, a_log_value* bytes, a_log_value* user, uint32_t flag) {
    R(s)->add("InstallClass " + trace_value(name) + " " + trace_value(bytes) + " " + trace_value(user) + " " +
              std::to_string(flag));
    return 1;
}
// Answers without leaving a line. A caller may hand the number back through SetConnection, as
// OpDriver does: with connection_value 7 when connection 1 is left, the next entry to it shows
// saved=7.
uint64_t GetConnection(a_logop_state* s) {
    return R(s)->connection_value;
}
int SetConnection(a_logop_state* s, uint16_t c, VStore* store, void* saved) {
    LogRecorder* r = R(s);
    // Set before the connections test, since values needs the current store even when the switch
    // itself is not recorded.
    t_store = store;
    if (r->connections)
        r->add("SetConnection " + std::to_string(c) + (store ? "" : " nostore") +
               (saved ? " saved=" + std::to_string(reinterpret_cast<uintptr_t>(saved)) : ""));
    return 1;
}
int SetMoveTo(a_logop_state* s, uint32_t on) {
    R(s)->add("SetMoveTo " + std::to_string(on));
    return 1;
}
int Audit(a_logop_state* s, char* text) {
    R(s)->add(std::string("Audit ") + text);
    return 1;
}
int SetDate(a_logop_state*, uint32_t) {
    return 1;
}
int Remote(a_logop_state* s, uint32_t user, int kind, uint64_t a, uint64_t b) {
    R(s)->add("Remote " + std::to_string(user) + " kind=" + std::to_string(kind) + " " + num(a) + " " +
              num(b));
    return 1;
}
// Answers 0 where most slots answer 1, and leaves no line.
int InsideTrigger(a_logop_state*) {
    return 0;
}
int Sync(a_logop_state* s, uint32_t id, uint32_t flag) {
    R(s)->add("Sync " + std::to_string(id) + " " + std::to_string(flag));
    return 1;
}
// The arguments after kind depend on its value: kind 1 has a number before the three values, kind
// 0 has one after them, and other kinds have the values alone. They must be taken in exactly this
// order and with these types, because va_arg cannot check them and a wrong step would misread the
// rest.
int GenericOp(a_logop_state* s, int kind, ...) {
    va_list args;
    va_start(args, kind);
    std::string line = "GenericOp " + std::to_string(kind);
    if (kind == 1) line += " " + std::to_string(va_arg(args, uint32_t));
    for (int i = 0; i < 3; ++i) line += " " + trace_value(va_arg(args, a_log_value*));
    if (kind == 0) line += " " + std::to_string(va_arg(args, uint32_t));
    va_end(args);
    R(s)->add(line);
    return 1;
}
int ScanReset(a_logop_state* s, void*) {
    R(s)->add("ScanReset");
    return 1;
}
int ContTransaction(a_logop_state* s, a_log_value* name, uint64_t pos) {
    R(s)->add("ContTransaction " + trace_value(name) + " " + num(pos));
    return 1;
}
// Tables 4 and 7 with one change, number 2 with the text a and no second text, read tables=4,7
// changes=2:a:-. Empty lists leave nothing after the equals signs.
int SyncScriptVersionChange(a_logop_state* s, an_sv_change_list* changes, a_sv_table_list* tables) {
    std::string line = "SyncScriptVersionChange tables=";
    for (uint32_t i = 0; i < tables->count; ++i) line += (i ? "," : "") + std::to_string(tables->ids[i]);
    line += " changes=";
    for (uint32_t i = 0; i < changes->count; ++i) {
        const a_sv_change& c = changes->changes[i];
        line += (i ? "," : "") + std::to_string(c.number) + ":" + (c.text1 ? c.text1 : "-") + ":" +
                (c.text2 ? c.text2 : "-");
    }
    R(s)->add(line);
    return 1;
}
// Each column reads as its name, a colon and the domain number, then letters for its flags in the
// order k, p, c. A key column id of domain 2 with a character length of 10 gives id:2kc10. A table
// that is not selected is the one marked, so selected tables get no extra word.
int TableDefn(a_logop_state* s, a_log_table* t) {
    std::string line = "TableDefn " + trace_value(&t->owner) + "." + trace_value(&t->name) + "(";
    for (uint32_t i = 0; i < t->column_count; ++i) {
        const a_log_column& c = t->columns[i];
        if (i) line += " ";
        line += std::string(c.name.bytes, c.name.length) + ":" + std::to_string(c.domain.domain);
        if (c.flags & LOGCOL_PRIMARY_KEY) line += "k";
        if (c.flags & LOGCOL_PUBLISHED) line += "p";
        if (c.flags & LOGCOL_CHAR_LENGTH) line += "c" + std::to_string(c.width);
    }
    line += ")";
    if (t->flags & LOGTAB_COLUMN_DETAIL) line += " detailed";
    if (!(t->flags & LOGTAB_SELECTED)) line += " unselected";
    if (t->sync_article) line += " with article";
    R(s)->add(line);
    return 1;
}
int BeginLoadTable(a_logop_state* s, a_log_value* v) {
    R(s)->add("BeginLoadTable " + trace_value(v));
    return 1;
}
int EndLoadTable(a_logop_state* s) {
    R(s)->add("EndLoadTable");
    return 1;
}
int MTSPrepare(a_logop_state* s, uint64_t a, uint64_t b, void* data, uint16_t length) {
    R(s)->add("MTSPrepare" + at(R(s), a) + at(R(s), b) + (data ? " prepared=" + hex(data, length) : ""));
    return 1;
}
int UpgradeDatabase(a_logop_state* s, const char*, UTString& stmt, uint64_t) {
    R(s)->add("UpgradeDatabase " + std::string(stmt.text() ? stmt.text() : ""));
    return 1;
}

}  // namespace

// The order of the tests decides the form. The null flag wins over whatever bytes are there, and
// binary wins over quoting, so the bytes AB read 0x4142 when binary and 'AB' when only quoting is
// asked for. The identifier flag merely switches to double quotes and has no effect without the
// quoting flag. Quotes inside the bytes are not doubled. A null bytes pointer without the null
// flag counts as an empty value.
std::string trace_value(const a_log_value* v) {
    if (v == nullptr || (v->flags & LOGVAL_NULL)) return "NULL";
    const std::string bytes(v->bytes ? v->bytes : "", v->bytes ? v->length : 0);
    if (v->flags & LOGVAL_BINARY) return "0x" + hex(bytes.data(), bytes.size());
    if (v->flags & LOGVAL_NEEDS_QUOTES)
        return (v->flags & LOGVAL_IDENTIFIER ? "\"" : "'") + bytes +
               (v->flags & LOGVAL_IDENTIFIER ? "\"" : "'");
    return bytes;
}

LogRecorder::LogRecorder() {
    // The slots are matched by position, so the order here has to follow the declaration of
    // a_logop_interface. Many share a signature, such as TriggerBegin and TriggerEnd, and swapping
    // two of those would still compile and give wrong traces.
    table = a_logop_interface{ScanStart,
                              ScanStop,
                              SetOperationPos,
                              Statistic,
                              Shutdown,
                              Insert,
                              Update,
                              Delete,
                              Text,
                              AutocommitDDL,
                              SubscriptionUser,
                              Subscription,
                              Init,
                              Fini,
                              TriggerBegin,
                              TriggerEnd,
                              ResolveBegin,
                              ResolveEnd,
                              TextNoCommit,
                              Undo,
                              Commit,
                              Rollback,
                              EndTransaction,
                              Connect,
                              Release,
                              Startup,
                              Checkpoint,
                              AdjustUndo,
                              ReplicateCallBegin,
                              ReplicateCallEnd,
                              BeginTransaction,
                              FilterUser,
                              PassthroughUser,
                              PassthroughSubscription,
                              Received,
                              InstallClass,
                              GetConnection,
                              SetConnection,
                              SetMoveTo,
                              Audit,
                              SetDate,
                              Remote,
                              InsideTrigger,
                              Sync,
                              GenericOp,
                              ScanReset,
                              ContTransaction,
                              SyncScriptVersionChange,
                              TableDefn,
                              BeginLoadTable,
                              EndLoadTable,
                              MTSPrepare,
                              UpgradeDatabase};
}

// The request keeps pointers into this object, so the recorder has to outlive the scan.
void LogRecorder::attach(a_scan_log* request) {
    request->handlers = &table;
    request->output_param = reinterpret_cast<a_output_param*>(this);
}

void LogRecorder::add(const std::string& line) {
    trace.push_back(line);
    // Runs after the line is stored, so the callback can decide by looking at trace.back().
    if (after) after(this);
}

// This matches the start of the text, not a whole slot name: Text also finds TextNoCommit lines,
// and Subscription also finds SubscriptionUser. Adding a trailing space narrows it. An empty
// prefix returns the whole trace, and order is kept.
std::vector<std::string> LogRecorder::lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : trace)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

std::vector<std::string> trace_whole_log(const std::string& log_file) {
    LogRecorder rec;
    rec.positions = true;
    // A local copy, because the request takes the name as a writable char pointer. It is declared
    // here so that it lives until the scan has been closed.
    std::string name = log_file;
    a_scan_log request{};
    request.client_kind = 1;
    request.source_mode = 1;
    request.errorrtn = request.msgrtn = request.logrtn = request.warningrtn = MessageCapture::callback();
    request.log_file_name = &name[0];
    request.inline_limit = 256;
    rec.attach(&request);
    int16_t code = 0;
    void* h = DBScanLogInit(&request, &code);
    // Without a handle there is nothing to poll or close, so the function reports the code and
    // returns an empty trace.
    if (!h) {
        ADD_FAILURE() << "the log cannot be scanned: " << code;
        return {};
    }
    const int polled = DBScanLogPoll(h, 0, nullptr, nullptr);
    // The poll's result is handed on to the close. The trace is copied out only afterwards, so
    // lines recorded during the close are included.
    DBScanLogFini(h, static_cast<int16_t>(polled), 0);
    return rec.trace;
}

}  // namespace testkit
