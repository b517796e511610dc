// DBQuillanSQL, the message-replication agent: checks the caller's record, connects to the
// database, reads its configuration (links, publisher, remote users, options), starts the message
// layer and the send and receive sides, and runs their polls in the thread "dbquillan_loop" while
// the caller's thread waits in the caller's wait callback, counting the loop's sleep down. Returns
// 0 when the loop ended successfully, 1 otherwise.
#pragma once
#include "kxtool.h"

int QuillanSQL(a_quillan_sql* record);
