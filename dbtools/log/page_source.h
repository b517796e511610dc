// The page source of a scan: hands the byte reader the pages of the transaction log in log
// order, from one log file named by the scan or from a directory of old log files (each opened
// offline), switching files where one ends; reports the end of the log and keeps the
// truncation and sent positions. The listing of old log files and their timelines is
// dbtools/log/log_listing.cpp. Online, the live log comes through the server (online_log.h); old
// logs of the server's log directory are read from this machine when it can see them, else
// through the server's file functions.
#pragma once
#include <cstdint>

#include "dbtools/log/readlog.h"

int RP_Init(a_readlog_info* info);
int RP_Fini(a_readlog_info* info);
int RP_ReadPage(a_readlog_info* info, void* page, a_page_id id);
int RP_CurrentMode(a_readlog_info* info);
int RP_SetStartPosition(a_readlog_info* info, uint64_t* start, uint64_t* effective);
uint64_t RP_GetLogEndPos(a_readlog_info* info);
// A log file read offline as its writer goes on: the used length the page may show at most (its
// bytes at the end the scan found), ~0 for any; and whether the file grows past that end (an entry
// cut off there is being written, not damaged).
uint32_t RP_UsedLimit(a_readlog_info* info, uint32_t page);
bool RP_BeingWritten(a_readlog_info* info);
int RP_GetLatestBackup(a_readlog_info* info);
int RP_SetTruncationPos(a_readlog_info* info, int kind, uint64_t pos);
int RP_SetLogSentPos(a_readlog_info* info, int kind, uint64_t pos);
void RP_GetSentPos(a_readlog_info* info, uint64_t* out);
void RP_SetSentPos(a_readlog_info* info, uint64_t pos);

// Internal steps, also used by the listing and the tests.
void RP_AdoptHeader(a_readlog_info* info, a_log_header* header);
logfile_entry* RP_FindOfflineLogFile(a_readlog_info* info, uint64_t pos);
int RP_ReadFromOfflineDirectory(a_readlog_info* info, uint64_t pos);
// Online: deletes the old logs below the truncation minimum that the server's options let go.
void RP_DeleteOldLogs(a_readlog_info* info);
// Online: lists the server's log directory through the server into a new chain; 1 when every
// row was seen.
int RP_AddLogFilesToList(a_readlog_info* info);

// The listing (log_listing.cpp).
int RP_CreateLogFileListing(a_readlog_info* info);
int RP_CreateLogFileListingForDir(a_readlog_info* info, const char* dir, unsigned* found, unsigned* added);
int RP_AddToList(a_readlog_info* info, const char* name, const a_timestamp& modified,
                 const a_log_header& header, uint32_t server_file);
void RP_SerializeListing(a_readlog_info* info);
void RP_FreeChain(a_readlog_info* info);
void RP_FreeTimelineMap(a_readlog_info* info);
