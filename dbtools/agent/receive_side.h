// The agent's receive side: takes in the replication messages that arrive through the message
// layer, files them per sending remote user, checks each header against what the database records
// for that user, and applies each user's run of consecutive messages that ends at a commit: the
// operations in order, commits grouped, deadlocks retried, a partly applied message resumed where
// it stopped. Gaps, duplicates and messages of an older resend generation are reported, and the
// sender is asked to send again when a gap cannot close by itself. A message is taken only from a
// remote user of this database. Runs in the agent's loop thread; applies there on one connection
// "Apply", or, with receive workers, in up to 50 threads, each on its own connection "Worker<n>",
// one user's working list at a time per thread and never one user in two threads at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "dbtools/agent/agent_sql.h"
#include "dbtools/agent/msg_layer.h"
#include "dbtools/agent/oob_msg.h"
#include "dbtools/log/scan_log.h"
#include "dbtools/support/hooks.h"
#include "osthreads.h"

enum : unsigned {
    kMsgRecvReceived = 6655,       // (s,s) user, message id
    kMsgRecvApplying = 6656,       // (s,s) user, message id
    kMsgRecvContentCode = 6664,    // ()
    kMsgRecvMissing = 6670,        // (s,s) user, expected message id
    kMsgRecvRows = 6672,           // (u) rows
    kMsgRecvCorrupt = 6673,        // ()
    kMsgRecvApplied = 6674,        // (s,s) user, message id
    kMsgRecvOlder = 6675,          // (s,s) user, message id
    kMsgRecvPollFailed = 6681,     // the link's text follows
    kMsgRecvRevision = 6696,       // (u) revision
    kMsgRecvNewer = 9115,          // (s,s) user, message id
    kMsgRecvNotRemote = 5549,      // (s) the name
    kMsgRecvConfirmAhead = 8041,   // (s,s,s,s) user, log sent, user, confirm
    kMsgRecvDuplicate = 25892,     // (s,s) user, message id
    kMsgRecvConflict = 25893,      // (s,s,s) id, id, user
    kMsgRecvNotAuthentic = 25897,  // (s,s) user, message id
    kMsgRecvOutOfBand = 10616,     // () nothing takes an out-of-band message
    kMsgRecvStatusTitle = 9037,
    kMsgRecvStatusText = 9386,
};

// Result codes beyond the SQL layer's: the receive side stops (a failure); the caller asked the
// agent to stop while a message was applied (no failure: what it applied since its last commit is
// rolled back, and the message waits for the next run).
enum : int { kRecvStop = 11, kRecvCallerStop = 12 };

struct a_dbget_msg {
    a_receive_message* handle = nullptr;
    uint64_t confirm = ~uint64_t(0);
    unsigned type = 0;
    uint32_t resend = 0;
    uint64_t prev = 0, last = 0;
    uint16_t serial = 0;
    size_t length = 0;    // of the content when it was taken in
    bool only_u = false;  // no operations: a confirmation only
};

struct a_dbget_user {
    std::string name;
    uint32_t rereceive_count = 0;
    // Raised by whoever applies the user's messages while the polling thread reads it.
    std::atomic<uint64_t> log_received{0};
    uint64_t log_sent = 0, confirm_sent = 0;
    bool ungrouped = false;
    bool dispatched = false;  // being applied, or waiting on the completed list
    uint32_t report = 0;      // bit 0, bit 1: older-generation messages seen at / away from log_received
    uint32_t keep = 0;
    std::list<a_dbget_msg> received, working;
    // Where the open row stream stands: a copy's rows run on across the messages that carry them.
    uint32_t columns = 0;
    uint16_t column = 0;
};

// One working list handed to whoever applies it, and back with its status.
struct a_busy_user {
    a_dbget_user* user = nullptr;
    a_sql_connect* conn = nullptr;
    int status = 0;
    unsigned slot = 0;
};

struct a_worker_slot {
    bool busy = false;  // under the worker lock
    a_sql_connect* conn = nullptr;
    an_os_thread thread = nullptr;
};

// Thread-compatible, but for the worker threads: they take records through their mailboxes and
// give them back on the completed list (queue lock), and free their slot (worker lock).
struct a_dbget_state {
    a_message_layer* layer = nullptr;
    a_sql_info* info = nullptr;
    ToolHookList* hooks = nullptr;
    a_sql_connect* main = nullptr;
    a_sql_connect* apply_conn = nullptr;
    std::map<std::string, a_dbget_user*> users;  // by name, byte order
    a_message_callback errorrtn = nullptr, msgrtn = nullptr, logrtn = nullptr, warningrtn = nullptr;
    bool verbose = false, remove = false, apply = false, run_once = false, hex = false;
    uint32_t commit_group = 20;
    unsigned (*progress)(a_update_gui_parms*, int, uint64_t, uint64_t, char*) = nullptr;
    a_update_gui_parms* progress_parm = nullptr;
    a_putoob_state* oob_sender = nullptr;  // the caller's: relays out-of-band messages
    a_getoob_state* oob_receiver = nullptr;
    int next_countdown = 0;
    uint32_t keep_polls = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> caller_stop{false};  // the stop was the caller's: nothing failed
    // A message was not taken (its error said): the run fails, though its passes go on.
    std::atomic<bool> refused{false};
    // Receive workers: none, or up to 50 threads each applying on its own connection.
    std::vector<a_worker_slot> slots;
    unsigned idle_workers = 0;  // under the worker lock
    unsigned busy_users = 0;    // dispatched and not yet back from the completed list
    std::list<a_busy_user*> completed;
    a_ut_safe_pthread_mutex_t queue_lock = nullptr, worker_lock = nullptr;
    a_ut_pthread_semaphore worker_free{}, worker_ended{};
};

int DBGetInit(a_dbget_state** out, const a_quillan_sql* record, a_sql_info* info, a_sql_connect* main,
              ToolHookList* hooks, a_message_layer* layer,
              unsigned (*progress)(a_update_gui_parms*, int, uint64_t, uint64_t, char*),
              a_update_gui_parms* progress_parm, a_putoob_state* oob_sender = nullptr,
              unsigned truncate_oob = 0, const char* oob_file = nullptr,
              const std::atomic<bool>* stop = nullptr);
// 1 when the poll ended normally or on the caller's stop, 0 after a failure. *received becomes 1 when a
// message arrived.
int DBGetPoll(a_dbget_state* state, int* countdown, unsigned* received);
void DBGetFini(a_dbget_state* state);

// "count-prev-last-serial", offsets decimal (or hexadecimal).
std::string msgid_to_string(uint32_t count, uint64_t prev, uint64_t last, unsigned serial, bool hex);
