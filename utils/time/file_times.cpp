/*
 * Looks up a file's status and turns its change, modification and access times into calendar
 * fields. Each output is cleared before anything can fail, so callers never read leftovers.
 */
#include "utils/time/file_times.h"

#include <cstring>

#include "utils/os/posix_io.h"

namespace {

bool break_down(int64_t seconds, struct tm* out, int universal) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (!(universal ? gmtime_r(&t, &tm) : localtime_r(&t, &tm))) return false;
    *out = tm;
    return true;
}

}  // namespace

int FindFileInfo(const char* path, a_posix_statbuf* status, struct tm* change, struct tm* modification,
                 struct tm* access, int universal) {
    memset(status, 0, sizeof *status);
    memset(change, 0, sizeof *change);
    memset(modification, 0, sizeof *modification);
    memset(access, 0, sizeof *access);
    if (!path || _posix_stat(path, status) != 0) return 0;
    bool ok = break_down(status->ctime, change, universal);
    // The conversion stands left of && so that an earlier failure cannot skip it.
    ok = break_down(status->mtime, modification, universal) && ok;
    ok = break_down(status->atime, access, universal) && ok;
    return ok ? 1 : 0;
}
