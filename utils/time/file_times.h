// The status and the three times of a file, broken down.
#pragma once
#include <ctime>

struct a_posix_statbuf;

// Clears status and the three records, fills status from the file layer, then breaks down
// the change, modification and access times (universal time when universal is set, else
// local). 1 when the status and all three times were had, else 0; a time that cannot be
// broken down leaves its record cleared and the others are still filled.
int FindFileInfo(const char* path, a_posix_statbuf* status, struct tm* change, struct tm* modification,
                 struct tm* access, int universal);
