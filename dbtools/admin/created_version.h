// The release that created a database file, read offline from its header page.
#pragma once
#include "kxtool.h"

// 0 done, 1 refused version, 2 no store for the file, 3 header page unreadable, 4 no memory.
int CreatedVersion(a_created_version_parms* parms);
// The major release of a store version; 0 for none or one unknown.
unsigned char ReleaseOfStoreVersion(int store_version);
