// The two option sets of a run, split from the caller's a_sync_db: DbsyncStartupCmd (the whole
// run; points into the record, which the caller keeps alive) and DbsyncSyncCmd (one
// synchronization; owns copies of its texts, which profiles and server-mode requests replace).
#pragma once
#include <cstdint>

#include "dbtools/sync/string_translator.h"
#include "kxtool.h"

class SyncOutput;

// A text in the database's and the operating system's character set; either may be missing
// until the translator completes it.
struct DbsyncTextPair {
    char* db = nullptr;
    char* os = nullptr;
};
struct DbsyncUploadDefPair {  // the operating-system form comes first here
    char* os = nullptr;
    char* db = nullptr;
};
struct DbsyncUploadDef {
    DbsyncUploadDef* next = nullptr;
    DbsyncUploadDefPair publication, subscription, extra;
};

struct DbsyncStartupCmd {
    uint32_t sg_flag, sc_flag;
    char** argv;
    uint32_t cache_hcv;
    char** extra_argv;
    const char* connect_string;
    uint32_t scan_debug, scan_value_b, scan_value_c, scan_value_a, scan_flag_a;
    const char* window_title;
    uint32_t result_detail;
    const char* stream_extra;
    const char* encryption_key;
    uint32_t scan_value_d;
    uint32_t hide_connect_string, hide_passwords, polling_period, p_flag;
    const char* scan_range;
    const char* output_log_name;
    a_sync_msgqueue_callback msgqueuertn;
    const char* log_directory;
    SyncOutput* output;
    uint32_t persistent_connection, server_mode, server_port;
    a_sync_event_callback eventrtn;
    const char* first_sync_option;
    uint32_t scan_flag_x, scan_flag_r, scan_option_do;
    uint32_t cache_min;
    uint8_t cache_min_unit;
    uint32_t cache_max;
    uint8_t cache_max_unit;
    uint32_t cache_init;
    uint8_t cache_init_unit;
    uint32_t fixed_cache;
    uint32_t proto_hpccx, proto_hpccb, proto_hpcsx, proto_hpcsb, proto_hpssx, proto_hpssb, free_store_memory;
    TransString* sync_profile_name;  // owned by DBSynchronizeLog
};

struct DbsyncSyncCmd {
    DbsyncTextPair apply_dnld_file, create_dnld_file, dnld_file_extra, extended_options, password,
        new_password, upload_output_file, auth_parms, user_name;
    uint32_t upload_def_count;
    DbsyncUploadDef* upload_defs;  // one block, entries linked in list order
    uint32_t keep_partial_download, background_retry, background, new_password_given, continue_download,
        insert_width, dnld_fail_len, update_gen_num, download_read_size, download_only, upload_row_cnt,
        ignore_hook_errors, ignore_scheduling, kill_connections, log_rename_size, no_stream_compress,
        upload_output, ping, log_rename, remote_progress_greater, remote_progress_less,
        strictly_ignore_trigger, transactional_upload, upload_only, verbose_all, verbose_download,
        verbose_bit_d, verbose_hooks, verbose, verbose_msgid, verbose_options, verbose_protocol,
        verbose_row_data, verbose_row_cnt, verbose_server, verbose_upload, verbose_bit_e, no_schema_cache;
};

void BuildStartupCmd(const a_sync_db* record, SyncOutput* output, TransString* profile,
                     DbsyncStartupCmd* out);
// false when memory is short (nothing is left allocated then).
bool BuildSyncCmd(const a_sync_db* record, DbsyncSyncCmd* out);
// Frees the copies (secrets wiped first) and clears the set.
void FreeSyncCmd(DbsyncSyncCmd* cmd);
// Lays other over cmd: a text given in other (either half) replaces both halves, non-zero numbers
// and flags are copied (a zero clears nothing; background_retry stays), the verbosity flags move as
// one group, upload definitions given in other replace cmd's. False when memory ran short: cmd
// then keeps what was laid over so far and stays whole.
bool OverrideOpts(DbsyncSyncCmd* cmd, const DbsyncSyncCmd* other);
