// The scan entry points through which the consumers of the log scanner start, position, run,
// stop and end a scan of a transaction log (offline: log files and directories of old logs).
// Internal to the library; not exported.
//
//   int16_t code = 0;
//   void* scan = DBScanLogInit(&request, &code);
//   uint64_t stop = ~0ull;
//   int result = DBScanLogPoll(scan, 0, nullptr, &stop);   // to the end of the log: -100
//   DBScanLogFini(scan, static_cast<int16_t>(result), 1);
//
// A scan runs entirely in the calling thread; a handle must not be used by two threads at once,
// several scans may run in different threads. Results are the exit codes of scan_log.h.
#pragma once
#include <cstdint>

#include "dbtools/log/scan_log.h"

// The scan handle, or null with *code set: 4 out of memory, 1 any other failure, or the page
// source's code. The request's texts (the table list among them) are copied, never changed.
void* DBScanLogInit(a_scan_log* request, int16_t* code);
// Positions the reader at or just before *start (the reached offset is written back); 0 when
// positioned, else an exit code.
int DBScanLogSetStart(void* handle, uint64_t* start);
// One poll: a positioning pass to *start when given (not null or 0), then a pass to *stop (null
// or ~0: the end of the log; 0: after the first entry). 0 the stop was reached, -100 the end of
// the log, else an exit code.
int DBScanLogPoll(void* handle, int message, uint64_t* start, uint64_t* stop);
// Hands the current position to the table's ScanStop; the code, or 1 when ScanStop failed.
int DBScanLogSetStop(void* handle, int16_t code);
// The table's ScanReset with the synchronization metadata; the code, or 1 when it failed.
int DBScanLogReset(void* handle, int16_t code);
// How far the log may be truncated; the page source's answer.
int DBScanLogSetTrunc(void* handle, int kind, uint64_t position);
// Ends the scan and frees the handle: open connections end as at a log shutdown unless code
// is 3 or -101; the result (0 for the normal ends 252, 253, -100, -102 and 249).
int DBScanLogFini(void* handle, int16_t code, uint32_t report);
