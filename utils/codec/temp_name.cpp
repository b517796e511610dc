/*
 * Joins directory, prefix and random digits into a path and lets the exclusive open decide whether
 * the name is free. GetTempFilename closes the descriptor but leaves the file, so removing it
 * falls to the caller.
 */
#include "utils/codec/temp_name.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "utils/codec/uuid.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/streams/ut_randstream.h"
#include "utils/text/ut_str.h"

int GetTempFilename(char* buf, size_t size, const char* prefix) {
    int fd = OpenTempFile(buf, size, prefix, 100);
    if (fd < 0) return 0;
    _posix_close(fd);
    return 1;
}

int OpenTempFile(char* buf, size_t size, const char* prefix, int attempts) {
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    UTGetTempDirOrDefault(buf, size);
    size_t room = 0;
    AppendPathSeparator(nullptr, buf, size, &room);
    if (prefix && *prefix) ut_strcat(buf, size, prefix);
    // Marks where the random digits start; each retry replaces only what follows.
    const size_t base = strlen(buf);
    // Kept apart from errno: closing the random device at the end of the block may change errno.
    int err = ENAMETOOLONG;
    {
        CryptoRandIStream random;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            unsigned char bytes[16];
            if (random.get(bytes, sizeof bytes) != sizeof bytes) {
                err = EIO;
                break;
            }
            char text[33];
            UUIDToStringCompact(bytes, text);
            buf[base] = '\0';
            if (AddCharsToBuffer(buf, size, base, text) != base + 32) {  // a cut name is no unique name
                err = ENAMETOOLONG;
                break;
            }
            int fd = _posix_open(buf, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) return fd;
            err = errno;
            // Other errors, such as a missing directory, would recur under any name, so trying
            // again is pointless.
            if (err != EEXIST) break;
        }
    }
    buf[0] = '\0';
    // Set last, after the random stream has been destroyed, so that the caller sees the cause.
    errno = err;
    return -1;
}
