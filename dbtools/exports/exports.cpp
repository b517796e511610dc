// The exported entry points: thin C wrappers, nothing else of the library is visible.
#include "kxtool.h"
#include "kxversion.h"
#include "dbfile/dbfile_access.h"

#define KX_EXPORT extern "C" __attribute__((visibility("default")))

KX_EXPORT unsigned short DBToolsVersion(void) { return KX_TOOLS_VERSION; }

KX_EXPORT int IsDBLogFile(const char* name, a_message_callback cb) { return DBIsDBLogFileImpl(name, cb); }

KX_EXPORT int GetDBOffsetInfo(const char* name, a_db_offset_info* info, a_message_callback cb) {
    return DBGetDBOffsetInfoImpl(name, info, cb);
}
