// Scan passes: the per-entry loop that hands each log entry to the operation decoder until a
// stop rule, the end of the log, a failure or the consumer's cancel callback ends it; the pass
// driver; and the recovery that looks for the next decodable entry after a damaged stretch and
// reports what it skipped.
//
// Runs in the scan's thread; the exit point is per thread.
#pragma once
#include <cstdint>

#include "dbtools/log/readlog.h"

// The loop; it never returns normally but leaves through the exit point with its code.
int log_process(void* info);
// One pass up to stop (~0: the end of the log; 0: after the first entry); the pass's code.
int scan_log(a_readlog_info* info, uint64_t stop);
// After a pass ended on damage: probes byte by byte for a stretch that decodes cleanly with the
// no-op table, undoes what the probes left behind, reports the damage and leaves the reader
// there; 250.
int recover(a_readlog_info* info);
