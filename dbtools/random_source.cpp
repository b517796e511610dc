/*
 * Fills the buffer from getrandom, looping because one call may return fewer bytes than asked or
 * be interrupted by a signal.
 */
#include "dbtools/random_source.h"

#include <sys/random.h>

#include <cerrno>

bool ToolsRandomBytes(void* buffer, size_t size) {
    unsigned char* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
