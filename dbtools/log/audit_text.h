// The text of an Audit entry: the record's time, with audit numbering a bracketed number that
// ties related records together (process-wide, shared by the scans of every thread), and the
// body message the record's subtype chooses.
#pragma once
#include <cstdint>

#include "dbtools/log/readlog.h"

class UTString;

// Reads an Audit entry's body from the reader's position and builds its line into out. A
// subtype the log cannot carry leaves through the exit point with code 2 after message 5404.
void LogAuditText(a_readlog_info* info, UTString* out);

// The numbering state starts again (tests only: the process never resets it).
void LogAuditResetNumbering();
