/*
 * Turns an absolute path into the real file behind its links, checks that file's owner and mode if
 * asked, and hands the resolved name to the loader.
 */
#include "security/tyci_dll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "utils/os/dynlib.h"
#include "utils/os/posix_io.h"

namespace {

// Checked on the resolved file (links followed), which is the name handed to the loader.
bool owner_acceptable(const char* resolved) {
    int fd = _posix_open(resolved, O_RDONLY, 0);
    if (fd < 0) return false;
    a_posix_statbuf st;
    // Mode 0775 fails here because 0775 & 0022 leaves the group-write bit; a directory or device
    // fails S_ISREG.
    bool ok = _posix_fstat(fd, &st) == 0 && S_ISREG(st.mode) && (st.uid == geteuid() || st.uid == 0) &&
              (st.mode & (S_IWGRP | S_IWOTH)) == 0;
    _posix_close(fd);
    return ok;
}

}  // namespace

void* tyci_open_library(const char* path, bool owner_check) {
    if (!path || path[0] != '/') return nullptr;
    char resolved[PATH_MAX];
    if (!realpath(path, resolved)) return nullptr;
    if (owner_check && !owner_acceptable(resolved)) return nullptr;
    return UTLoadLibrary(resolved);
}

void* tyci_library_symbol(void* handle, const char* name) {
    if (!handle || !name) return nullptr;
    return UTGetProcAddress(handle, name);
}
