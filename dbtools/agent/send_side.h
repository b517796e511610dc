// The agent's send side: scans the database's transaction log with the SQL handler table in
// replication mode and turns the text of each transaction into operations of messages for the
// remote users that subscribe to the rows concerned. DBPutInit makes the state, DBPutPoll runs one
// pass from the smallest sent offset to the end of the log (or continues an open scan), DBPutFini
// releases everything. Runs in the agent's loop thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbtools/agent/msg_fail.h"
#include "dbtools/agent/send_users.h"
#include "dbtools/agent/subscriptions.h"
#include "dbtools/log/scan_log.h"
#include "dbtools/log/vstore.h"

enum : unsigned {
    kMsgSendScanFailed = 6669,      // (d) the scan's result
    kMsgSendScanFrom = 9043,        // (s) the start offset
    kMsgSendScanFromStart = 29113,  // ()
    kMsgSendScanKept = 8350,        // (s) the text of 6184
    kMsgSendKeepOpen = 6184,
    kMsgSendStatusScan = 9040,
    kMsgSendStatusSend = 9387,
    kMsgSendLockFailed = 6680,  // () the published tables could not be locked for a subscription
};

// The scanner's progress callback and its parameter.
typedef unsigned (*a_put_progress)(a_update_gui_parms*, int status, uint64_t, uint64_t, char* text);

struct a_dbput_state;

// 1 with the state; 0 when memory runs out or the "SYNCH" connection cannot be opened.
int DBPutInit(a_dbput_state** state, const a_quillan_sql* record, a_sql_info* info, a_sql_connect* conn,
              ToolHookList* hooks, a_message_layer* layer, a_put_progress progress,
              a_update_gui_parms* progress_parm, a_quillan_wait_callback sleep, unsigned send_period,
              unsigned rescan_interval, MsgFail* fail);
// One poll: 1 on success, 0 on failure. *sent becomes 1 after the scan pass; *countdown the send
// period while the scan stays open, -1 when the send side has finished. A stop asked through the
// progress callback ends the scan early without a failure: 1 with *sent left 0.
int DBPutPoll(a_dbput_state* state, int* countdown, int* sent);
void DBPutFini(a_dbput_state* state);
// The scan's output callback: the entry's length when taken, -1 on failure.
int OutputToMessage(a_output_param* param, a_output_share* share, void* entry);

// Test seams: the log file scanned in place of the database's (offline), the pauses of the table
// locks, and the commune of an open scan.
void DBPutSetLogFile(a_dbput_state* state, const char* path);
void DBPutSetLockPauses(a_dbput_state* state, const std::vector<unsigned>& ms);
SendUserCommune* DBPutCommune(a_dbput_state* state);
