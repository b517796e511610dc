// The scan interface of the transaction-log readers: the consumer's request (a_scan_log), the
// table of operation handlers it names (a_logop_interface), the scanner's exit codes and memory
// routines. The scan handle a_readlog_info is in dbtools/log/readlog.h.
//
// A request and its scan belong to one thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kxtool.h"

struct a_readlog_info;
struct a_log_operation;
struct a_log_value;
struct a_log_table;
struct a_log_proc;
struct a_logop_state;
struct a_output_param;
struct a_output_share;
struct a_update_gui_parms;
struct a_start_info;
struct an_sv_change_list;
struct a_sv_table_list;
class VStore;
class UTCollation;
class UTString;

// Codes given to _log_suicide (16-bit values; negative ones as their two's complement).
enum : int {
    LOG_EXIT_FAILURE = 1,
    LOG_EXIT_CORRUPT = 2,
    LOG_EXIT_NO_CLOSE = 3,
    LOG_EXIT_NO_MEMORY = 4,
    LOG_EXIT_NOT_FOUND = 247,
    LOG_EXIT_SYNC_END = 249,
    LOG_EXIT_RECOVERED = 250,
    LOG_EXIT_SWITCHED = 251,
    LOG_EXIT_STOP = 252,
    LOG_EXIT_FILE_END = 253,
    LOG_EXIT_NO_MORE = -100,
    LOG_EXIT_CANCELLED = -101,
    LOG_EXIT_MOVED = -102,
    LOG_EXIT_RENAMED = -103,
};

// Client kinds of a request.
enum : uint32_t { LOG_CLIENT_AGENT = 0, LOG_CLIENT_TRANSLATOR = 1, LOG_CLIENT_LTM = 2, LOG_CLIENT_SYNC = 3 };

// Flags of a request, as the scanner reads them.
enum : uint32_t {
    SCAN_VERBOSE = 1u << 0,
    SCAN_DISCARD_ROLLBACKS = 1u << 1,
    SCAN_SINGLE_STORE = 1u << 2,
    SCAN_RECOVERY = 1u << 3,
    SCAN_REPLAY_ALWAYS = 1u << 5,
    SCAN_KEEP_TRIGGER_OPS = 1u << 6,  // the scan's stores keep what triggers did
    SCAN_REVERSE = 1u << 14,
    SCAN_NUMBER_AUDIT = 1u << 17,
    SCAN_KEEP_OUTPUT_ON_FAILURE = 1u << 18,
};

// Source flags of a request: the live log is renamed once it passes the size limit.
enum : uint8_t { SCAN_SOURCE_RENAME_AT_LIMIT = 0x1 };

struct a_scan_log {
    uint32_t client_kind;
    uint16_t version;
    char* connect_string;
    int (*output_callback)(a_output_param*, a_output_share*, void*);
    a_output_param* output_param;
    unsigned (*progress_callback)(a_update_gui_parms*, int, uint64_t, uint64_t, char*);
    a_update_gui_parms* progress_context;
    a_message_callback errorrtn, msgrtn, logrtn, warningrtn;
    void* user_list;  // a_name*
    uint8_t user_list_kind;
    uint32_t table_option1;
    char* log_file_name;
    char* table_list;
    char* source_filter;
    uint32_t recovery_ops, recovery_bytes;
    uint32_t flags;
    uint32_t table_option2;
    struct a_logop_interface* handlers;
    uint8_t source_flags;
    uint32_t source_mode;  // 0 online, 1 offline
    uint32_t inline_limit;
    uint32_t language_level;
    uint16_t generation;
    uint32_t stage_long_values;
    uint32_t keep_long_inline;
    char* log_directory;
    uint64_t language1, language2;
    uint32_t language3;
    uint32_t procedure_value;
    uint32_t dump_length;
    uint32_t hex_dump, char_dump;
    uint32_t (*cancel_callback)(uint64_t);
    uint64_t language4, language5;
    uint64_t cancel_arg;
    uint32_t start_at_live_log;
    char *timestamp_format, *timestamp_tz_format, *time_format, *date_format;
    uint32_t pos_hex, pos_relative, pos_pages;
    uint32_t kx_store_check;
    uint32_t tolerant_stop;
    uint32_t grouped_output;
    uint64_t log_start;
    uint32_t page_size;
    uint64_t deletion_limit;
    char* application_name;
    uint32_t raw_values;
    uint32_t stop_after_confirmation;
    uint64_t confirmation_offset;
    void* sync_metadata;
    // The synchronization client's article of a table, asked at each table definition with
    // sync_metadata (null: no table has one).
    void* (*sync_get_article)(void* metadata, uint32_t table_id);
    char* mirror_log_directory;
    uint32_t store_cache_size;
    uint32_t size_limit;
    char* encryption_key;
    uint32_t table_option3;
    char* scan_connection_name;
    uint32_t quiet;
    uint32_t no_old_log_listing;
    char* timeline_json_file;
    char* timeline_text_file;
    char* timeline_id_text;
    const char* output_directory;  // where a handler table puts files of its own (null: the current one)
};

// The 53 handler slots; every slot but Init takes the table's own state first.
struct a_logop_interface {
    int (*ScanStart)(a_logop_state*, uint64_t);
    int (*ScanStop)(a_logop_state*, uint64_t, uint32_t, uint32_t);
    int (*SetOperationPos)(a_logop_state*, uint64_t);
    int (*Statistic)(a_logop_state*, uint16_t, uint16_t);
    int (*Shutdown)(a_logop_state*);
    int (*Insert)(a_logop_state*, uint32_t, uint64_t);
    int (*Update)(a_logop_state*, uint32_t, int, uint32_t, uint64_t);
    int (*Delete)(a_logop_state*, uint32_t, uint64_t);
    int (*Text)(a_logop_state*, uint32_t, uint32_t, uint32_t, a_log_value*, a_log_value*);
    int (*AutocommitDDL)(a_logop_state*, uint8_t);
    int (*SubscriptionUser)(a_logop_state*, uint32_t);
    int (*Subscription)(a_logop_state*, uint32_t, uint32_t, uint32_t, a_log_value*);
    a_logop_state* (*Init)(a_scan_log*, a_log_operation*, uint32_t, UTCollation*);
    int (*Fini)(a_logop_state*);
    int (*TriggerBegin)(a_logop_state*);
    int (*TriggerEnd)(a_logop_state*);
    int (*ResolveBegin)(a_logop_state*);
    int (*ResolveEnd)(a_logop_state*);
    int (*TextNoCommit)(a_logop_state*, a_log_value*);
    int (*Undo)(a_logop_state*, uint32_t);
    int (*Commit)(a_logop_state*, uint64_t, uint64_t, char*, void*, uint16_t);
    int (*Rollback)(a_logop_state*);
    int (*EndTransaction)(a_logop_state*, int, uint64_t, uint32_t);
    int (*Connect)(a_logop_state*, char*, a_log_value*);
    int (*Release)(a_logop_state*, uint32_t, uint64_t);
    int (*Startup)(a_logop_state*, a_start_info*);
    int (*Checkpoint)(a_logop_state*, char*, uint32_t, uint64_t, uint32_t, uint32_t);
    int (*AdjustUndo)(a_logop_state*, uint32_t);
    int (*ReplicateCallBegin)(a_logop_state*, a_log_proc*, uint32_t, uint64_t);
    int (*ReplicateCallEnd)(a_logop_state*);
    int (*BeginTransaction)(a_logop_state*, uint32_t);
    int (*FilterUser)(a_logop_state*, uint32_t);
    int (*PassthroughUser)(a_logop_state*, uint32_t);
    int (*PassthroughSubscription)(a_logop_state*, uint32_t, a_log_value*);
    int (*Received)(a_logop_state*, uint64_t);
    int (*InstallClass)(a_logop_state*, a_log_value*, a_log_value*, a_log_value*, uint32_t);
    uint64_t (*GetConnection)(a_logop_state*);
    int (*SetConnection)(a_logop_state*, uint16_t, VStore*, void*);
    int (*SetMoveTo)(a_logop_state*, uint32_t);
    int (*Audit)(a_logop_state*, char*);
    int (*SetDate)(a_logop_state*, uint32_t);
    int (*Remote)(a_logop_state*, uint32_t, int, uint64_t, uint64_t);
    int (*InsideTrigger)(a_logop_state*);
    int (*Sync)(a_logop_state*, uint32_t, uint32_t);
    int (*GenericOp)(a_logop_state*, int, ...);
    int (*ScanReset)(a_logop_state*, void*);
    int (*ContTransaction)(a_logop_state*, a_log_value*, uint64_t);
    int (*SyncScriptVersionChange)(a_logop_state*, an_sv_change_list*, a_sv_table_list*);
    int (*TableDefn)(a_logop_state*, a_log_table*);
    int (*BeginLoadTable)(a_logop_state*, a_log_value*);
    int (*EndLoadTable)(a_logop_state*);
    int (*MTSPrepare)(a_logop_state*, uint64_t, uint64_t, void*, uint16_t);
    int (*UpgradeDatabase)(a_logop_state*, const char*, UTString&, uint64_t);
};

// Leaves through suicide(code) when an exit point is registered on this thread; else returns.
void _log_suicide(int code);
// ut_alloc; on failure NoMemory with the size through the scan's error callback and, unless
// the size is 0, exit code 4.
void* _log_alloc(a_readlog_info* info, uint32_t size);
void* _log_calloc(a_readlog_info* info, uint32_t count, uint32_t size);
void _log_free(void* p);
