// The online state of a scan, shared by the live-log access (online_log.cpp) and the reading of
// old logs on the server's machine (online_files.cpp). Not for other users: they go through
// online_log.h.
#pragma once
#include <cstdint>
#include <string>

#include "dbtools/log/online_log.h"

// One old log file read through the server's file functions.
struct an_engine_file_info {
    static constexpr uint32_t kFirstBytes = 32768;  // holds the definition page
    sqlda* read_descriptor = nullptr;               // one long binary
    uint8_t* read_buffer = nullptr;                 // long-binary header and the bytes
    uint32_t read_capacity = 0;
    uint8_t first_bytes[kFirstBytes];
    a_dbtools_vars vars;
    a_log_header header;
    uint32_t page_size = 0;
    uint32_t chunk_pages = 0;  // pages fetched at a time
    uint32_t chunk_first = 0, chunk_count = 0;
    unsigned short read_statement = 0;
    bool cursor_open = false;
    uint32_t window_pages = 0;  // pages covered by one open cursor
    uint32_t window_first = 0, window_count = 0;
};

struct an_online_info {
    _sqlca ca;
    bool connected = false;
    sqlda* page_descriptor = nullptr;
    uint8_t* page_buffer = nullptr;  // long-binary header and one page
    uint32_t page_size = 0;
    a_dbtools_vars vars;
    a_log_header live;
    uint8_t* page_image = nullptr;
    uint64_t bytes_used = 0;
    char log_name[1025] = "";
    char log_directory[1025] = "";
    char mirror_directory[1025] = "";
    uint32_t deletion_mode = DELETE_LOGS_OFF;
    uint32_t delay_days = 0;
    bool has_time = false;
    datetime server_time{};
    char timestamp_format[65] = "";
    uint32_t has_mirror = 0;
    uint32_t keep_old_mirror_logs = 0;
    uint32_t renamed = 0;
    bool local = false;                    // the server's live log is this machine's file
    std::string key;                       // the connection's database key, when the scan names none
    unsigned short listing_statement = 0;  // the open directory listing
    an_engine_file_info* server_file = nullptr;
};

// Opens the header held in f's first got bytes, as a server file's: 0 when it is a log the tools
// can read; 1 when the store cannot open it (err tells why), 4 out of memory; else the message
// number of the refusal (5508 not a log; 5638, 5639, 9722 as for a local log, *bit set for 9722).
unsigned OpenServerLogHeader(an_engine_file_info* f, unsigned long got, const char* key, bool kx_store_check,
                             unsigned* bit, UTErrorCode* err);

// Closes the server file of the state, when one is open.
void OfflineEng_Release(an_online_info* o);
