// The descriptors the process holds open, for tests that check none are left behind or that lower
// the limit to a known number above them.
#pragma once
#include <dirent.h>

#include <cstddef>

namespace testkit {

inline size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace testkit
