// Extended options of a synchronization: key=value texts from the metadata (publication, remote
// user, subscription), the command line, the schedule and a hook, merged in rising precedence into
// one text, parsed against MapDBTOptionTable and turned into the driver's settings. Also the
// verbosity rule and the overlay of one set of synchronization options over another.
// Thread-compatible: the worker owns what it passes in.
#pragma once
#include <cstdint>
#include <string>

#include "dbtools/sync/sync_cmd.h"

struct a_string_parms;

// Rows of MapDBTOptionTable.
enum DbsyncExtOpt : unsigned {
    EXTOPT_MEMORY = 0,
    EXTOPT_FIRE_TRIGGERS,
    EXTOPT_SEND_TRIGGERS,
    EXTOPT_SEND_COLUMN_NAMES,
    EXTOPT_VERBOSE,
    EXTOPT_DEBUG,
    EXTOPT_OFFLINE_DIRECTORY,
    EXTOPT_SCRIPT_VERSION,
    EXTOPT_SCHEDULE,
    EXTOPT_INCREMENT,
    EXTOPT_LOCK_TABLES,
    EXTOPT_CONFLICT_RETRIES,
    EXTOPT_DISABLE_POLLING,
    EXTOPT_POLLING_PERIOD,
    EXTOPT_IGNORE_HOOK_ERRORS,
    EXTOPT_SITE_SCRIPT_NAME,
    EXTOPT_IGNORE_SCHEDULING,
    EXTOPT_NEW_FERRANT_PWD,
    EXTOPT_FERRANT_PWD,
    EXTOPT_SEND_DOWNLOAD_ACK,
    EXTOPT_ERROR_LOG_SEND_LIMIT,
    EXTOPT_TABLE_ORDER,
    EXTOPT_DOWNLOAD_BUFFER_SIZE,
    EXTOPT_COMMUNICATION_TYPE,
    EXTOPT_COMMUNICATION_ADDRESS,
    EXTOPT_VERBOSE_MIN,
    EXTOPT_VERBOSE_ROW_COUNTS,
    EXTOPT_VERBOSE_OPTIONS,
    EXTOPT_VERBOSE_ROW_VALUES,
    EXTOPT_VERBOSE_HOOKS,
    EXTOPT_VERBOSE_UPLOAD,
    EXTOPT_HOVER_RESCAN_THRESHOLD,
    EXTOPT_UPLOAD_ONLY,
    EXTOPT_DOWNLOAD_ONLY,
    EXTOPT_VERBOSE_DOWNLOAD,
    EXTOPT_CONTINUE_DOWNLOAD,
    EXTOPT_DOWNLOAD_READ_SIZE,
    EXTOPT_MIRROR_LOG_DIRECTORY,
    EXTOPT_NO_SYNC_ON_STARTUP,
    EXTOPT_TABLE_ORDER_CHECKING,
    EXTOPT_BUFFER_DOWNLOAD,
};

// The verbosity bits of a synchronization.
typedef uint16_t VerbosityInfo;
enum : VerbosityInfo {
    VERB_BASIC = 1u << 0,
    VERB_ROW_COUNTS = 1u << 1,
    VERB_ROW_VALUES = 1u << 2,
    VERB_HOOKS = 1u << 3,
    VERB_OPTIONS = 1u << 4,
    VERB_UPLOAD = 1u << 5,
    VERB_DOWNLOAD = 1u << 6,
    VERB_PROTOCOL = 1u << 7,
    VERB_SERVER = 1u << 8,
    VERB_MSGID = 1u << 9,
};
// Bits 0 to 9 from the command's verbosity flags.
VerbosityInfo ComputeVerbosity(const DbsyncSyncCmd* cmd);

// Where the server's address and connection type come from: 0 nowhere, 1 subscription,
// 2 publication, 3 remote user.
struct ServerConnectInfo {
    const char* address = nullptr;
    uint32_t address_level = 0;
    const char* type = nullptr;
    uint32_t type_level = 0;
};

// The texts merged into one synchronization's options, each null when absent. Metadata texts
// and names are in the database's character set.
struct DbsyncOptionSources {
    const char* publication_options = nullptr;
    const char* publication_name = nullptr;
    const char* user_options = nullptr;
    const char* user_name = nullptr;
    const char* subscription_options = nullptr;
    const char* subscription_name = nullptr;
    ServerConnectInfo server;
    const char* sync_text = nullptr;      // the command line's
    const char* schedule_text = nullptr;  // the schedule's
    const char* hook_text = nullptr;      // "extended options" of the set_extended_options hook
};

// The merged text: connection items and options of the publication, the remote user and the
// subscription, then the command line's, the schedule's and the hook's, so a later source wins.
// Empty when no source gives anything.
std::string MergeDbsyncOptionTexts(const DbsyncOptionSources& sources);
// Frees out's previous values; shows the metadata's texts when verbosity has VERB_OPTIONS; merges
// and parses. 1 on success (nothing parsed when the sources are empty), 0 after a report.
int ParseDbsyncOptions(const DbsyncOptionSources& sources, VerbosityInfo verbosity, a_string_parms* out);

// What a synchronization takes from its parsed extended options and its command.
struct DbsyncOptionSettings {
    VerbosityInfo verbosity = 0;
    uint32_t transactional_upload = 0;
    std::string offline_directory;  // operating system's character set; empty: none
    bool script_version_given = false;
    std::string script_version;
    int lock_mode = 3;  // ParseLockTableMode's values; 3: conditional share lock
    int32_t conflict_retries = -1;
    uint32_t scan_debug = 0;
    uint32_t send_triggers = 0;
    uint32_t fire_triggers = 1;
    uint32_t increment = 0;
    uint32_t send_download_ack = 0;
    uint32_t error_log_send_limit = 32768;
    uint32_t buffer_download = 1;
    std::string communication_type, communication_address;
    uint32_t hover_rescan_threshold = 1048576;
    uint32_t upload_only = 0, download_only = 0, continue_download = 0;
    uint32_t download_read_size = 32767;
    std::string mirror_log_directory;  // operating system's character set; empty: none
    std::string table_order;
    uint32_t table_order_checking = 1;
    // Pointers to the chosen texts (the command's or the parsed options'), never copies.
    const char* password = nullptr;
    const char* new_password = nullptr;
};

// What applying the options says. Before a synchronization everything; when the schedule is set up
// only a refusal (the first synchronization's own application says the rest); when an item is
// queued again nothing (its next synchronization says it).
enum class OptionReports { kAll, kRefusals, kNone };
// Applies the parsed options over the command: 0, or 1 when a row was refused (reported as asked).
int SetDbsyncOptions(a_string_parms* ext, DbsyncSyncCmd* cmd, const DbsyncStartupCmd* startup,
                     DbsyncOptionSettings* settings, OptionReports reports = OptionReports::kAll);
// The password: the command's (database half, completed from the other), else FerrantPwd; the
// new password likewise with NewFerrantPwd.
void ReadVZPasswordOptions(const a_string_parms* ext, DbsyncSyncCmd* cmd, DbsyncOptionSettings* settings);
