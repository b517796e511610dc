// Backup of a running database through the runtime's backup interface or the server's BACKUP
// statement, truncation of its transaction log, and the usage audit the online tools write.
#pragma once
#include "dbtools/log/online_log.h"
#include "esqlrt.h"
#include "kxtool.h"

int BackupDatabase(a_backup_parms* parms);
int TruncateLog(a_truncate_log_parms* parms);
