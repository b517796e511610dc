// The exported entry points: thin C wrappers, nothing else of the library is visible.
#include "kxtool.h"
#include "kxversion.h"

#define KX_EXPORT extern "C" __attribute__((visibility("default")))

KX_EXPORT unsigned short DBToolsVersion(void) { return KX_TOOLS_VERSION; }
