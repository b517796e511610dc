// Online access to the live transaction log of a running database: a connection of the scan's
// own reads the log's header, offsets and pages through the runtime's backup interface, the
// server's log options and properties, and records how far the log may be truncated. Also the
// audit record with which tools announce themselves to the server.
//
// The state belongs to one scan in one thread.
#pragma once
#include <cstdint>

#include "dbtools/log/readlog.h"
#include "esqlrt.h"
#include "utils/time/jdate.h"

// Deletion modes of the server's Delete_old_logs option.
enum : uint32_t { DELETE_LOGS_NOW = 0, DELETE_LOGS_DELAY = 1, DELETE_LOGS_DAYS = 2, DELETE_LOGS_OFF = 3 };
// The option's value read: "on", "off", "delay", or a day count n (not 0) followed by optional
// blanks and "d"; anything else is off.
uint32_t ParseDeleteOldLogs(const char* value, uint32_t* days);

// 0 success; 1 failure (reported); 4 out of memory; -102 the log moved while its header was read.
int Online_Init(a_readlog_info* info);
// 1 read, 2 truncated or renamed under the scan, 3 not written yet, 4 renamed at the size limit,
// 0 an error (reported).
int Online_ReadPage(a_readlog_info* info, void* page, a_page_id id, unsigned page_size);
int Online_Fini(a_readlog_info* info);
// 1 when the server refused, else 0.
int Online_SetTruncationPos(a_readlog_info* info, int kind, uint64_t pos);
// The server's current log position; 0 when it gives none.
uint64_t Online_GetLastRedoPos(a_readlog_info* info);
a_log_header* Online_Active_hdinfo(a_readlog_info* info);
const char* Online_GetTransLogPath(a_readlog_info* info);
const char* Online_GetMirrorLogPath(a_readlog_info* info);  // null without a mirror
int Online_DeleteOldLogs(a_readlog_info* info);
int Online_DelayDeleteOldLogs(a_readlog_info* info);
int Online_DelayDaysDeleteOldLogs(a_readlog_info* info);
uint32_t Online_GetDeleteOldLogDelayDays(a_readlog_info* info);
int Online_KeepOldMirrorLogs(a_readlog_info* info);
// The server's time at connect; false when it could not be read.
bool Online_GetCurrTime(a_readlog_info* info, datetime* out);
// True when the server's live log is this machine's own file (the server runs on this host).
bool Online_ServerIsLocal(a_readlog_info* info);
// The stamp of the database the live log belongs to.
uint32_t Online_DatabaseStamp(a_readlog_info* info);

// Records in the server's audit trail that the operating-system user ran the tool: 1 when
// written; 0 when the user name cannot be read, the text cannot be made or the call failed.
int AuditUsageOnline(const char* tool, _sqlca* area);
int AuditUsageOnline(const char* tool, void* online_state);

// Old log files on the server's machine, read through the server's file functions on the scan's
// connection. At most one is open at a time. The statement helpers answer 1 for success, 5 after
// the last row, 0 for an error (reported).
//
// Opens a server file: 0 success, 1 failure (silent with listing_only), 4 out of memory.
int OfflineEng_Init(a_readlog_info* info, const char* name, unsigned listing_only);
// Page n of the open server file, raw: 1 read, 0 not available.
int OfflineEng_ReadPage(a_readlog_info* info, const char* name, void* page, a_page_id id,
                        unsigned long page_size);
int OfflineEng_Fini(a_readlog_info* info);
a_log_header* OfflineEng_Active_hdinfo(a_readlog_info* info);
uint64_t OfflineEng_GetEndPos(a_readlog_info* info);  // unknown: ~0
// The server's listing of a directory. A row with a missing value comes back as type "I".
int OfflineEng_ReadDirOpen(a_readlog_info* info, const char* directory);
int OfflineEng_ReadDirGetNext(a_readlog_info* info, char* name, char* type, datetime* modified,
                              long long* size, unsigned long name_size, unsigned long type_size);
int OfflineEng_ReadDirClose(a_readlog_info* info);
// The first bytes of a server file (at most size).
int OfflineEng_ReadDefPage(a_readlog_info* info, const char* name, char* buffer, unsigned long size,
                           unsigned long* length);
// The file-read cursor of the open server file: length bytes from first_byte (from 1), fetched a
// chunk at a time from an offset within them.
int OfflineEng_ReadLogOpen(a_readlog_info* info, const char* name, uint64_t first_byte, unsigned length);
int OfflineEng_ReadLogFetch(a_readlog_info* info, unsigned offset, unsigned long* got);
int OfflineEng_ReadLogClose(a_readlog_info* info);
// 1 when the server deleted the file, else 0.
int OfflineEng_DeleteLog(a_readlog_info* info, const char* name);
int OfflineEng_DeleteLogFile(a_readlog_info* info, const char* name);
