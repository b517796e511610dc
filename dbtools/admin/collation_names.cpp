// The collation-name readers.
#include "dbtools/admin/collation_names.h"

#include "dbtools/support/toolsupport.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"

namespace {

// Open, fetch and close are separate calls that find the cursor by this name on the caller's
// communication area, so all three must use the same text.
const char kCursor[] = "C_COLLATE";

// One string host variable per column, laid out as the runtime reads a descriptor.
struct Columns {
    // Null when the allocation failed. set() writes through it unchecked, so the owner has to test
    // it first, as ReadCollationName does.
    sqlda* d;
    explicit Columns(unsigned n) : d(alloc_sqlda(n)) {
        if (d) d->sqld = static_cast<int16_t>(n);
    }
    ~Columns() { free_sqlda(d); }
    // A copy would share the descriptor and free it a second time.
    Columns(const Columns&) = delete;
    Columns& operator=(const Columns&) = delete;
    void set(int i, char* buffer, int16_t size, int16_t* indicator) {
        // The + 1 on the type says that an indicator goes with the column; a negative value there
        // after a fetch means NULL.
        d->sqlvar[i] = {ESQL_TYPE_STRING + 1, size, buffer, indicator, {}};
    }
};

}  // namespace

int SetupReadCollationNames(a_start_db_parms* parms, _sqlca* ca, a_message_callback cb) {
    parms->msgrtn = cb;
    if (ToolsVersionRefused(parms->version, cb)) return 1;
    if (!db_init(ca)) {
        MessageByID(cb, 6321);
        return 1;
    }
    db_interface_option(ca, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    int32_t table_id = 0;
    int16_t null_id = 0;
    sqlda* out = alloc_sqlda(1);
    if (!out) {
        NoMemory(sizeof(sqlda), cb);
        return 1;
    }
    out->sqld = 1;
    out->sqlvar[0] = {ESQL_TYPE_INT + 1, 4, &table_id, &null_id, {}};
    // The probe tells a database without the collation table from a failed statement: the first
    // gives SQLE_NOTFOUND, the second a negative code. The fetched id itself is not used.
    dbpp_prepare_exec_drop(ca, "SELECT table_id FROM SYS.SYSTABLE\n WHERE table_name = 'SYSCOLLATION'",
                           nullptr, out);
    // Freed before the result is looked at, so both early returns below leave nothing allocated.
    free_sqlda(out);
    if (ca->sqlcode < 0) {
        SQLErrorMessage(ca, cb);
        return 1;
    }
    if (ca->sqlcode == SQLE_NOTFOUND) return 1;
    unsigned short statement = 0;
    dbpp_prepare_describe_16(
        ca, "syscoll", &statement,
        "SELECT collation_label, collation_name\n FROM SYS.SYSCOLLATION\n ORDER BY collation_id", nullptr,
        nullptr, 0);
    // Each step runs only if the one before left no error, so the single check at the end reports
    // the first failure.
    if (ca->sqlcode >= 0) dbpp_declare(ca, kCursor, "syscoll", &statement, 0);
    if (ca->sqlcode >= 0) dbpp_open(ca, kCursor, nullptr, 0, 0);
    if (ca->sqlcode < 0) {
        SQLErrorMessage(ca, cb);
        return 1;
    }
    // Set only once the cursor is really open, since FiniReadCollationNames decides by it whether
    // there is anything to close.
    parms->collation_cursor_open = 1;
    return 0;
}

int ReadCollationName(a_start_db_parms* parms, _sqlca* ca, a_message_callback cb) {
    // The record's label and name will point into these buffers and are not copies. A caller that
    // needs them after FiniReadCollationNames has to copy them first.
    a_collation_name_buffers* b = CollationNameBuffers(parms, true);
    if (!b) {
        NoMemory(sizeof *b, cb);
        return 1;
    }
    int16_t ind[2] = {};
    Columns out(2);
    if (!out.d) {
        NoMemory(sizeof(sqlda), cb);
        return 1;
    }
    out.set(0, b->label, sizeof b->label, &ind[0]);
    out.set(1, b->name, sizeof b->name, &ind[1]);
    dbpp_fetch(ca, kCursor, DB_FETCH_RELATIVE, 1, out.d, 0, 0);
    if (ca->sqlcode < 0) {
        SQLErrorMessage(ca, cb);
        return 1;
    }
    if (ca->sqlcode == SQLE_NOTFOUND) return 1;
    // For a NULL column only the indicator can be relied on, so the text is emptied here instead
    // of showing whatever the buffer held.
    if (ind[0] < 0) b->label[0] = 0;
    if (ind[1] < 0) b->name[0] = 0;
    parms->collation_label = b->label;
    parms->collation_name = b->name;
    return 0;
}

// A failed close returns with the flag still set and the buffers kept, so the call can be repeated
// and will try the close again. The cursor is closed before the disconnect, and the runtime ends
// last.
int FiniReadCollationNames(a_start_db_parms* parms, _sqlca* ca, a_message_callback cb) {
    if (parms->collation_cursor_open) {
        dbpp_close(ca, kCursor);
        // A fetch that failed has closed the cursor already.
        if (ca->sqlcode < 0 && ca->sqlcode != SQLE_CURSOR_NOT_OPEN) {
            SQLErrorMessage(ca, cb);
            return 1;
        }
        parms->collation_cursor_open = 0;
    }
    FreeCollationNameBuffers(parms);
    DisconnectFromDatabaseImpl(parms);
    db_fini(ca);
    return 0;
}
