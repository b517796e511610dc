#include "dbtools/support/random_source.h"

#include <sys/random.h>

#include <cerrno>

#include "security/tyci_env.h"

namespace {

bool system_random(unsigned char* p, size_t size) {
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

}  // namespace

bool ToolsRandomBytes(void* buffer, size_t size) {
    // The crypto environment's source when its provider library is there; the system's otherwise
    // (both are cryptographic generators).
    if (TYCIEnv.GetRandomBytes(static_cast<char*>(buffer), size) == 0) return true;
    return system_random(static_cast<unsigned char*>(buffer), size);
}
