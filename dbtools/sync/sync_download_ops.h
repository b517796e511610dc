// The download's pass over foreign-key violations: while committing would break a foreign key, the
// violation is shown to the hooks and the child rows without a parent are deleted.
#pragma once
#include "dbtools/sync/sync_options.h"

class HookObject;
class SyncInfo;
class TableSortBase;

// 0 when a hook failed (the download fails); 1 when no violation is left or one cannot be
// resolved here (it is then the commit's to refuse).
int ResolveForeignKeyViolations(SyncInfo* info, HookObject* hooks, TableSortBase* sorter,
                                const VerbosityInfo* verbosity);
