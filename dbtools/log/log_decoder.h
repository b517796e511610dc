// The operation decoder: turns one transaction-log entry at a time into calls of the scan's
// handler table, keeping what later entries depend on (definitions, the connection each entry
// belongs to with its output store, the user selection, the log date, checkpoint pairs).
//
// Damage and failures leave through the scanner's exit point (_log_suicide); callers run it under
// spawnp. One decoder per scan handle; thread-compatible.
#pragma once
#include <cstdint>

#include "dbtools/log/readlog.h"
#include "dbtools/log/scan_log.h"
#include "kxtool.h"

class VStore;

// The state of one open connection of the log.
struct a_connection_state {
    uint64_t saved;  // GetConnection's answer when the scan last left it
    VStore* store;
    void* prepared;  // of a prepared commit, owned until the commit
    uint16_t prepared_length;
};

// What the Startup slot fills; the scanner hands the third member to the temporary store.
struct a_start_info {
    void* output;
    void* param;
    a_message_callback msgrtn;
};

// The lists of a Sync_script_vers entry.
struct a_sv_table_list {
    uint32_t count;
    uint32_t* ids;
};
struct a_sv_change {
    uint32_t number;
    char* text1;  // null when the entry has none
    char* text2;
};
struct an_sv_change_list {
    uint32_t count;
    a_sv_change* changes;
};

// The date that stands for no known date.
constexpr uint32_t LOG_NO_DATE = 999218880u;
// Replayed entries may replay again this many levels deep; a deeper replay is damage.
constexpr uint32_t LOG_REPLAY_DEPTH = 4;
// Entries one entry may have replayed, nested replays included.
constexpr uint32_t LOG_REPLAY_BUDGET = 1u << 20;

typedef void (*a_redo_handler)(a_readlog_info* info, uint32_t table);
extern const a_redo_handler RedoOperation[62];

// The row operations (a mask of operation codes) whose entries may be read in place without a call
// of their handler: those whose handler in the scan's table is the stub's, which takes no values.
uint64_t log_row_ops_without_handler(a_readlog_info* info);

// Per-connection state: built at start-up, torn down (every connection left for good) at
// shutdown.
void do_startup(a_readlog_info* info);
void do_shutdown(a_readlog_info* info);
// The connection c becomes the current one (created when new).
void log_enter_connection(a_readlog_info* info, uint32_t c);
// Every connection state dropped without ending its transaction, then the account table and
// the store (a consumer that failed, or a cancelled scan).
void log_drop_connections(a_readlog_info* info);
// Destroys one connection state (its store and prepared data).
void log_free_connection_state(a_readlog_info* info, a_connection_state* s);
