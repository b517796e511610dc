// The run state of one unload: zero-filled at the start of DBUnload and shared by every stage of
// it. Belongs to the calling thread (only the data load's own thread reads it besides).
#pragma once
#include <cstdint>
#include <cstdio>

#include "dbtools/support/cursor_state.h"
#include "kxtool.h"
#include "utils/config/connect_string.h"
#include "utils/containers/dynbuf.h"

class dbunload_names;
class PosixOStream;
class UTOStreamBuffer;

// The script streams of a run: 0 the main and pre-load definitions, 1 none (the place of the data
// load), 2 the indexes, 3 the post-load definitions, 4 a further stream.
enum a_file_num {
    FILE_MAIN = 0,
    FILE_DATA = 1,
    FILE_INDEX = 2,
    FILE_POSTLOAD = 3,
    FILE_EXTRA = 4,
    FILE_COUNT = 5
};

struct a_file_info {
    PosixOStream* file;       // null when closed
    UTOStreamBuffer* stream;  // over file
    unsigned char* bytes;     // the stream's buffer
    char* name;               // the temporary file's; owned
};
struct reload_backup_entry;
struct a_data_files;
struct a_script_output;

// Bits of an_unload_info::flags.
enum : uint32_t {
    UNLOAD_REMOTE_CATALOGUE = 0x0001,    // SYS.SYSREMOTETYPE exists
    UNLOAD_PUBLICATIONS = 0x0002,        // remote catalogue and at least one publication
    UNLOAD_ARTICLE_QUERY = 0x0004,       // SYSARTICLE has the column "query"
    UNLOAD_JAVA_CATALOGUE = 0x0008,      // SYS.SYSJAVACLASS exists
    UNLOAD_JAVA_CLASSES = 0x0010,        // and holds a class
    UNLOAD_REPLICATION_TABLES = 0x0020,  // cv_lastcommit of cv_systabgroup or dbo
    UNLOAD_IN_PLACE = 0x0040,
    UNLOAD_PRESERVE_IDS = 0x0080,
    UNLOAD_NEW_CATALOGUE = 0x0100,  // SYS.ISYSTAB exists: every feature above counts as present
    UNLOAD_RELOADING = 0x0200,
    UNLOAD_SUPPORT_ENGINE = 0x0400,
    UNLOAD_PAGE_COUNTS = 0x0800,  // SYSTABLE has "table_page_count"
    UNLOAD_CHARSET_GIVEN = 0x1000,
    UNLOAD_RELOAD_CHARSET_GIVEN = 0x2000,
    UNLOAD_ERROR_FILE_STARTED = 0x4000,
    UNLOAD_VQ_REPOSITORY = 0x8000,   // the table vz_vq_repository exists
    UNLOAD_VQ_DELIVERY = 0x10000,    // and vz_vq_delivery
    UNLOAD_OLD_READ_ONLY = 0x20000,  // the old database is connected to only to be read
};

struct an_unload_info {
    an_unload_db* db;
    uint32_t flags;
    char global_id[129];
    char* owner;  // of the tables being reloaded; "DBA" at the start
    volatile unsigned char* cancel;
    uint16_t code;
    char escape;
    a_cursor_state* old_conn;
    a_cursor_state* new_conn;
    a_dynb scratch;  // StringFormat's buffer
    char* data_directory;
    char* unload_charset;  // label of the unloaded database's character set, when derived
    uint16_t new_page_size;
    dbunload_names* names;
    char* old_msg_file;
    char* new_msg_file;
    char* server_name;  // given in the unload connect string (a reload replaces it)
    char* start_line;   // copy of the unload connect string's StartLine
    char* catalogue_owner;
    int* engine_version;  // major, minor, ESD
    bool raw_device;
    bool multiplex;
    char* dba_password;
    char* new_current_user;
    char* second_password;
    char* unprocessed_name;
    char* unprocessed_temp;  // written there until the run ends; owned
    FILE* unprocessed;
    FILE* output;       // "kxunload_output.txt" of this run while open
    char* output_name;  // its path, beside the reload script; owned
    char* output_temp;  // written there until it is closed; owned
    a_string_parms unload_parms;
    a_string_parms reload_parms;
    char* connect;  // built from unload_parms
    a_file_info files[FILE_COUNT];
    a_data_files* data_files;  // written under temporary names until the unload completes; owned
    a_script_output* script;   // the reload script's destination, judged before any row; owned
    bool script_committed;     // the files are being put in place: a stop no longer undoes the run

    // The reload's part.
    const char* reload_stream[5];       // files of the script streams the reload runs (not owned)
    reload_backup_entry* reload_files;  // files created and backed up, newest first
    char* support_line;                 // the support engine's start line without its program
    char* start_args_file;              // private argument file of a start line, removed at the end
    bool reload_connect_built;          // the record's reload_connect_string is the tool's
    char* own_server_data_directory;    // the record's server_data_directory when the tool set it
};
