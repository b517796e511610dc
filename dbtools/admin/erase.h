// Erasing a database file with its transaction log and mirror, offline. Only a log or mirror
// whose header names this database is erased, and no symbolic link is followed or erased.
#pragma once
#include "kxtool.h"

// 0 done (also when a file was declined); 1 refused version or a file not erased; 3 the log
// names could not be read; 4 no memory.
int EraseDatabase(an_erase_parms* parms);
