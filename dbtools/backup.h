// Backup of a running database through the runtime's backup interface or the server's BACKUP
// statement, truncation of its transaction log, and the usage audit the online tools write.
#pragma once
#include "esqlrt.h"
#include "kxtool.h"

int BackupDatabase(a_backup_parms* parms);
int TruncateLog(a_truncate_log_parms* parms);
// Records in the server's audit trail that the operating-system user ran the tool: 1 when
// written; 0 when the user name cannot be read, the text cannot be made or the call failed.
int AuditUsageOnline(const char* tool, _sqlca* ca);
