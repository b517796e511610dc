// Log file information and log renaming on a database (or transaction-log) file that is not
// running: the names of its log and mirror, its capability bits; the log and mirror names
// changed, truncation offsets cleared, generation, start offset, current position and timeline
// set, and a log file's own offsets and usage shown.
//
// One call works on one file in the caller's thread.
#pragma once
#include <string>

#include "dbfile/dbtools_vars.h"
#include "kxtool.h"
#include "utils/time/timestamp.h"

// The working record of a renaming, as DisplayOffsetInfo reads it.
struct an_info {
    a_dbtools_vars* vars;
    a_change_log_parms* parms;
    uint8_t* header;       // the header page
    uint8_t* mapped;       // the page holding the names, when the header does not
    uint32_t mapped_page;  // its number
};

int LogFileInfo(a_log_file_info_parms* parms);
int ChangeLogName(a_change_log_parms* parms);
// A timeline text: a UUID of 36 characters, one blank, a date and time; false when malformed.
bool ParseLogTimeline(const char* text, uint8_t id[16], a_timestamp* created);
// The timeline of a database or log file as ParseLogTimeline reads it; empty when the file has none
// or cannot be opened.
std::string LogTimelineText(const char* name, const char* key);
// The header's offsets through the message callback (nothing when quiet).
void DisplayOffsetInfo(an_info* info);
