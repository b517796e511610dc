// Temporary files of random names: the temporary directory (UTGetTempDirOrDefault), a prefix and
// the compact text of 16 random bytes (32 lower-case hexadecimal digits), the bytes read from the
// random byte stream (the system's random device, else its generator). The file is made with the
// name (O_EXCL, 0600): a name only tested could be taken, or planted as a link, before its use.
#pragma once
#include <cstddef>

// Creates a new empty file so named and puts its path into buf. 1, or 0 with buf emptied.
int GetTempFilename(char* buf, size_t size, const char* prefix);
// The same, the file opened for reading and writing: the descriptor, or -1 with errno set and buf
// emptied. At most `attempts` names are tried; only a name in use is retried. A name whose random
// part would be cut (ENAMETOOLONG) or random bytes that do not come (EIO) fail at once.
int OpenTempFile(char* buf, size_t size, const char* prefix, int attempts);
