// The descriptors the process holds open, for tests that check none are left behind or that lower
// the limit to a known number above them.
#pragma once
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace testkit {

inline size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Takes every descriptor the limit leaves but `free` of them into `taken` (the caller closes them);
// false when the limit was not what ended the taking or fewer than `free` could be had.
inline bool leave_free(size_t free, std::vector<int>* taken) {
    taken->clear();
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken->push_back(fd);
    if (errno != EMFILE || taken->size() < free) return false;
    for (size_t i = 0; i < free; ++i) close((*taken)[taken->size() - 1 - i]);
    taken->resize(taken->size() - free);
    return true;
}

}  // namespace testkit
