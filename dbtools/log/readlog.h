// The scan handle a_readlog_info as the page sources and the byte reader see it, with the
// records they keep in it: the log header as the log tools read it, the offline file state, the
// page source's listing of old log files and the reader's state.
//
// A handle belongs to one scan in one thread; nothing here is locked.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbfile/dbtools_vars.h"
#include "dbtools/log/redo_pos.h"
#include "dbtools/log/scan_log.h"
#include "kxtool.h"
#include "utils/time/timestamp.h"

// A timeline: its UUID and creation time. Ordered by time, then by the id bytes.
struct a_timeline_id {
    uint8_t id[16];
    a_timestamp created;
};
bool TimelineLess(const a_timeline_id& a, const a_timeline_id& b);
bool TimelineIsZero(const a_timeline_id& t);

// Log-only header fields (docs/formats.md, "Transaction-log header, entries and items").
enum : uint32_t {
    LOGHDR_EXTENDED_COLUMNS = 0x80,
    LOGHDR_KX_STORE = 0x100,
    LOGHDR_KEEP_LOG = 0x200,
    LOGHDR_CAPS_PRESENT = 0x400,
    LOGHDR_UTC_TIMES = 0x400000,
    LOGHDR_NEW_CHECKPOINTS = 0x8000000,
};
struct a_log_header {
    a_dbtools_vars* vars;  // the open file's record: store interface, page decryption
    uint16_t version;
    uint32_t flags;
    uint32_t caps[4];
    uint64_t start;
    uint16_t generation;
    uint64_t ltm_truncation, replication_truncation, sync_truncation, sent_position;
    uint64_t back_position, back_limit, last_checkpoint;
    uint32_t page_size, page_shift, trailer_size, data_size;
    char national_charset[49];
    a_timeline_id timeline, parent;
    uint64_t branch_offset;
    uint32_t db_stamp;  // the database the log belongs to
    bool cap(unsigned n) const { return (caps[n / 32] >> (n % 32)) & 1u; }
};
// Fills the log fields from a definition page of at least 1024 bytes (page size from its exponent).
void ReadLogHeader(const void* page, a_log_header* out);

struct an_offline_file {
    a_dbtools_vars vars;
    a_log_header header;
    uint64_t end_offset;
    uint32_t page_limit;
    uint32_t last_used;  // the used length of the last page when the file was opened; 0 unknown
    // Pages read ahead in one sequential read: a scan asks for them one at a time. A page asked
    // for again (before window_next) is read from the file again.
    uint8_t* window;
    uint32_t window_first, window_pages, window_next;
};

struct logfile_entry {
    logfile_entry* next;
    logfile_entry* prev;
    uint64_t start;
    uint64_t back_position, back_limit;
    char* name;
    a_timestamp modified;
    uint32_t done;
    uint32_t server_file;
    a_timeline_id timeline;
    a_timeline_id parent;
    uint64_t branch_offset;
};

struct a_timeline_map;  // the listing's work area (log_listing.cpp)
struct an_online_info;  // the live log's connection (online_log.cpp)

struct a_readpage_info {
    uint32_t entry_count;
    logfile_entry* chain;
    a_timeline_map* timeline_map;
    a_timeline_id newest;
    uint32_t mode;  // 0 live log, 1 a log file
    uint64_t live_start;
    uint64_t back_position, back_limit;
    uint64_t sent_position;
    uint64_t truncation_minimum;
    uint64_t directory_end;
    uint32_t file_aware_truncation;
    uint32_t delete_at_finish;
    uint32_t server_file;
    uint32_t server_listing_pending;
    uint32_t start_refused;  // the last start position lay where no log holds it (the reason given)
    char server_log_directory[1025];
    char server_mirror_directory[1025];
};

struct a_log_reader;        // byte_reader.cpp
struct a_connection_state;  // log_decoder.h
class AccountManager;
class VAdmin;

// One element of a scan's table list: an owner (null: any) and a table name.
struct a_scan_table_name {
    const char* owner;
    const char* name;
    bool seen;  // the log defines a table of this name
};

enum : uint32_t { READER_SWITCHED_FILE = 0x1, READER_RENAME_AT_LIMIT = 0x2 };

struct a_readlog_info {
    a_scan_log* request;
    uint32_t client_kind;
    uint32_t source_mode;
    uint32_t flags;  // the request's
    a_message_callback errorrtn, msgrtn, logrtn, warningrtn;
    char log_file_name[4096];
    const char* log_directory;
    const char* mirror_log_directory;
    const char* encryption_key;
    const char* timeline_json_file;
    const char* timeline_text_file;
    const char* timeline_id_text;
    uint32_t start_at_live_log;
    uint32_t directory_mode;
    uint32_t quiet;
    uint32_t no_old_log_listing;
    uint32_t kx_store_check;
    uint64_t deletion_limit;
    uint64_t requested_start;
    a_redo_pos_format pos_format;
    uint32_t inline_limit;
    uint32_t stage_long_values;
    uint32_t keep_long_inline;

    // Page source.
    a_readpage_info* rp;
    an_offline_file* offline;
    an_online_info* online;
    uint32_t server_option;  // online: the server's Verify_threshold
    UTCollation* collation;  // online: the database's collation
    a_log_header* active;
    uint32_t wide_ids, wide_proc_ids;
    uint32_t reader_flags;
    uint64_t next_file_start;

    // Reader and decoded operation.
    a_log_reader* reader;
    a_log_operation* op;
    uint32_t recovering;
    uint32_t entry_connection;
    uint64_t entry_length;  // bytes read for the entry in hand
    uint8_t* dump;          // with the listing: the entry's first dump_length bytes
    uint32_t dump_length, dump_count;

    // Decoder (log_decoder.cpp).
    a_logop_interface* table;
    a_logop_state* state;
    AccountManager* accounts;
    VAdmin* admin;
    uint32_t external_store;  // admin belongs to the consumer
    uint32_t current_connection;
    uint32_t current_before_entry;  // a connection was current before the entry in hand
    a_connection_state* current_state;
    uint32_t listing_connection;
    uint64_t op_start;
    uint32_t current_date;
    uint32_t in_checkpoint_pair;
    uint32_t confirmation_seen;
    uint32_t positioning;
    uint32_t replay_depth;
    uint32_t replay_budget;
    uint32_t* probe_ids;  // connections created while recovering
    uint32_t probe_id_count, probe_id_capacity;
    a_scan_table_name* table_names;
    uint32_t table_name_count;
    char* table_list_text;
    // Where definitions find their synchronization article (the request's); null: none has one.
    void* (*get_article)(void* metadata, uint32_t table_id);

    // Scan passes (scan_loop.cpp).
    uint64_t stop_offset;
    uint64_t range_end;  // for progress reports
    uint64_t last_op_start;
    uint32_t listing;
    uint32_t tolerant_stop;
    uint32_t backed_up_only;
    uint64_t live_start;  // backed-up only: the start of the server's current log
    uint32_t end_notice_armed;
    uint32_t started_at_checkpoint;
    uint64_t start_checkpoint;  // the checkpoint entry the start left the reader after (0: none)
    uint32_t recovered_ops;
    uint64_t recovered_bytes;
    uint64_t first_recognised;
    uint64_t recovery_floor;  // where the last recovery resumed; the next one probes after it
    uint32_t first_after_restart, wrong_connection;
    uint32_t saved_table, saved_connection;
};

// Fills a handle's settings from a request (callbacks, names, options); the rest stays zero.
void ReadLogInfoFromRequest(a_readlog_info* info, a_scan_log* request);
