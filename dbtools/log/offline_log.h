// One transaction-log file opened offline: its header checked against what the log tools can
// read, its end found, its raw pages served to the page source.
#pragma once
#include <cstdint>

#include "dbtools/log/readlog.h"

// Capability bits the log tools know (the same table serves every header check).
bool LogCapabilityKnown(unsigned bit);
// The header checks of a raw definition page: 0 when readable, else the message number
// (5638 KX store with the check on, 9722 an unknown capability with *bit set, 5639 a version).
unsigned CheckLogHeader(const a_log_header& header, bool kx_store_check, unsigned* bit);

// Opens info->log_file_name; 0 success, 1 failure (reported).
int Offline_Init(a_readlog_info* info);
// Page n of the file, raw; 1 read, 0 beyond the last used page or a short read. The file may be
// written meanwhile: its end is where it was at the open (the last page read again while a write
// of it is in progress).
int Offline_ReadPage(a_readlog_info* info, void* page, a_page_id id, unsigned);
// The used length that page may show at most: the last page's as it was at the open, ~0 for the others.
uint32_t Offline_UsedLimit(a_readlog_info* info, uint32_t page);
// Whether the file grows past its end at the open, within a short wait: an entry cut off there is
// being written.
bool Offline_BeingWritten(a_readlog_info* info);
int Offline_Fini(a_readlog_info* info);
a_log_header* Offline_Active_hdinfo(a_readlog_info* info);
uint64_t Offline_GetEndPos(a_readlog_info* info);
void Offline_SetTruncationPos(a_readlog_info* info, uint64_t pos);

// The same open for one file, outside a scan: the state or null (reported through cb unless
// quiet). With checks false (the listing), only the opening is reported, and a file that is not
// a transaction log, or one the header checks would refuse, is still handed back when it is a
// log; one that is not a log gives null silently.
an_offline_file* OpenLogFile(const char* name, const char* key, a_message_callback cb, bool quiet,
                             bool kx_store_check, bool checks = true);
void CloseLogFile(an_offline_file* f);
// Whether a file begins as a transaction log does (the definition page's mark and the log's file
// number, which no key hides): one that does not is no log, whatever else it may be.
bool LooksLikeLogFile(const char* name);
