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
    bool cap(unsigned n) const { return (caps[n / 32] >> (n % 32)) & 1u; }
};
// Fills the log fields from a definition page of at least 1024 bytes (page size from its exponent).
void ReadLogHeader(const void* page, a_log_header* out);

struct an_offline_file {
    a_dbtools_vars vars;
    a_log_header header;
    uint64_t end_offset;
    uint32_t page_limit;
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
};

struct a_log_reader;  // byte_reader.cpp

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
    a_log_header* active;
    uint32_t wide_ids, wide_proc_ids;
    uint32_t reader_flags;
    uint64_t next_file_start;

    // Reader and decoded operation.
    a_log_reader* reader;
    a_log_operation* op;
    uint32_t recovering;
    uint32_t entry_connection;
};

// Fills a handle's settings from a request (callbacks, names, options); the rest stays zero.
void ReadLogInfoFromRequest(a_readlog_info* info, a_scan_log* request);
