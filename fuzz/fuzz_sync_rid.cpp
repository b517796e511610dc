// The remote-id file's reader: any bytes give a code; an id it hands back is within bounds and
// stands between the markers, so writing it again and reading that gives the same id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbtools/sync/remote_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kRemoteIdFileMax) size = kRemoteIdFileMax;
    char id[kRemoteIdMax + 1];
    memset(id, 0x55, sizeof id);
    const int rc = extractRidFromBytes(data, size, id);
    if (rc != RID_OK && rc != RID_NO_END && rc != RID_NOT_A_RID_FILE && rc != RID_ID_TOO_LONG) std::abort();
    const size_t n = strnlen(id, sizeof id);
    if (n > kRemoteIdMax) std::abort();
    if (rc != RID_OK) return 0;
    // The same id framed anew reads back identically (a zero byte in the id ends the text).
    std::string framed = "\xDA\x7A\xBA\x5ERID=";
    framed.append(id, n);
    framed += "=DIR\x5E\xBA\x7A\xDA";
    char again[kRemoteIdMax + 1];
    if (extractRidFromBytes(reinterpret_cast<const unsigned char*>(framed.data()), framed.size(), again) !=
            RID_OK ||
        strcmp(again, id) != 0)
        std::abort();
    return 0;
}
