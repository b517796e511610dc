#include "dbtools/agent/receive_side.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "dbtools/agent/agent_hooks.h"
#include "dbtools/agent/agent_rows.h"
#include "dbtools/agent/agent_util.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/agent/remote_users.h"
#include "dbtools/log/redo_pos.h"
#include "frame/messages.h"
#include "utils/locale/langstring.h"
#include "utils/ut_mutex.h"

namespace {

constexpr uint64_t kNone = ~uint64_t(0);

std::string plain(uint64_t pos) {
    char b[24];
    RedoPosToString(pos, b, sizeof b);
    return b;
}

std::string id_of(const a_dbget_state* s, const a_dbget_msg& m) {
    return msgid_to_string(m.resend, m.prev, m.last, m.serial, s->hex);
}

void hook(a_dbget_state* s, const char* name, const a_dbget_user* u) {
    if (s->hooks != nullptr)
        CallDbquillanHook(s->main, s->hooks, name, 0, "remote user", u->name.c_str(), nullptr, nullptr);
}

// Deletes the message at its link when received messages are deleted, else leaves it there. Either
// way nothing of it is kept: the database's record of what it applied keeps a message that comes
// again (the next run) from being applied twice.
int discard(a_dbget_state* s, a_receive_message* r) {
    if (s->remove) return MessageDelete(s->layer, r);
    MessageRelease(s->layer, r);
    return 0;
}

// A message not taken, said through the error callback by the caller: the run that met it fails.
int refuse(a_dbget_state* s, a_receive_message* r) {
    s->refused = true;
    return discard(s, r);
}

// Forgets the messages; deleting them at the link when asked. The first failed delete.
int drop(a_dbget_state* s, std::list<a_dbget_msg>* list, bool delete_them) {
    int rc = 0;
    for (a_dbget_msg& m : *list) {
        if (delete_them && s->remove) {
            int d = MessageDelete(s->layer, m.handle);
            if (rc == 0) rc = d;
        } else {
            MessageRelease(s->layer, m.handle);
        }
    }
    list->clear();
    return rc;
}

// Forgets the working list on the caller's stop: a message whose whole content is committed is done
// with (deleted when received messages are deleted); the others stay at the link. The next run
// applies one that committed nothing from its start; one committed in part starts below the offset
// received, so that run discards it as applied and its rest comes again through the resend request.
void keep_unapplied(a_dbget_state* s, a_dbget_user* u) {
    for (a_dbget_msg& m : u->working) {
        if (s->remove && m.last <= u->log_received && m.prev < u->log_received)
            MessageDelete(s->layer, m.handle);
        else
            MessageUnlock(s->layer, m.handle);
    }
    u->working.clear();
}

void remove_user(a_dbget_state* s, a_dbget_user* u) {
    drop(s, &u->received, false);
    drop(s, &u->working, false);
    s->users.erase(u->name);
    delete u;
}

// The run of the user's messages that can be applied now: from log_received up to a message that
// ends a transaction. 0 with or without a working list; else a delete's failure.
int establish_working_list(a_dbget_state* s, a_dbget_user* u, bool report, bool* missing) {
    *missing = false;
    auto& list = u->received;
    for (;;) {
        if (list.empty()) return 0;
        a_dbget_msg& head = list.front();
        if (head.confirm != kNone && head.confirm > u->log_sent) {
            MessageByID(s->warningrtn, kMsgRecvConfirmAhead, u->name.c_str(), plain(u->log_sent).c_str(),
                        u->name.c_str(), plain(head.confirm).c_str());
        } else if (head.prev < u->log_received) {
            MessageByID(s->warningrtn, kMsgRecvApplied, u->name.c_str(), id_of(s, head).c_str());
        } else if (head.prev == u->log_received && head.serial == 0 && head.only_u &&
                   head.prev == head.last) {
            // Nothing but a confirmation where the next message is due: it holds no serial the
            // messages after it count on, so it is applied (its confirmation recorded) and taken
            // out of the inbox on its own instead of waiting there for the sender's next change.
            u->working.splice(u->working.end(), list, list.begin());
            return 0;
        } else if (head.prev == u->log_received && head.serial == 0) {
            break;
        } else {
            *missing = true;
            if (report)
                MessageByID(
                    s->errorrtn, kMsgRecvMissing, u->name.c_str(),
                    msgid_to_string(u->rereceive_count, u->log_received, head.prev, 0, s->hex).c_str());
            return 0;
        }
        int rc = discard(s, head.handle);
        list.pop_front();
        if (rc != 0) return rc;
    }
    auto candidate = list.end();
    auto open = list.end();
    auto cur = list.begin();
    for (;;) {
        if (cur->type == kMsgOperationsWithCommit) {
            if (open == list.end() || open->last == cur->prev || (cur->prev == 0 && open->prev == 0))
                candidate = cur;
        } else if (open == list.end()) {
            open = cur;
        }
        auto next = std::next(cur);
        bool go_on = false, superseded = false;
        while (next != list.end() && !superseded) {
            if (next->prev == cur->last && next->serial == 0 && next->prev > cur->prev) {
                go_on = true;
            } else if (next->prev == cur->prev && next->serial == cur->serial + 1) {
                go_on = true;
            } else if (next->prev == cur->prev && next->serial == cur->serial) {
                if (cur->last == next->prev && cur->type == kMsgOperationsWithCommit && cur->serial == 0) {
                    go_on = true;
                } else if ((cur->only_u && cur->prev == cur->last && !next->only_u) ||
                           next->length != cur->length) {
                    // A later message at the place of this one: after nothing but a confirmation,
                    // the sender ran again (its serials start again) and the later one confirms as
                    // much; after another message, a run of the sender that failed sent it without
                    // recording it, and the next ran again from the place recorded. What follows
                    // goes on from the later one (messages arrive in order): this one is dropped.
                    if (!cur->only_u || cur->prev != cur->last)
                        MessageByID(s->warningrtn, kMsgRecvConflict, id_of(s, *cur).c_str(),
                                    id_of(s, *next).c_str(), u->name.c_str());
                    if (open == cur) open = list.end();
                    if (candidate == cur) candidate = list.end();
                    int rc = discard(s, cur->handle);
                    cur = list.erase(cur);
                    if (rc != 0) return rc;
                    superseded = true;
                } else {
                    MessageByID(s->warningrtn, kMsgRecvDuplicate, u->name.c_str(), id_of(s, *next).c_str());
                    int rc = discard(s, next->handle);
                    next = list.erase(next);
                    if (rc != 0) return rc;
                    continue;
                }
            }
            break;
        }
        if (superseded) continue;
        if (!go_on) break;
        cur = next;
    }
    if (candidate != list.end()) {
        u->working.splice(u->working.end(), list, list.begin(), std::next(candidate));
        return 0;
    }
    auto next = std::next(cur);
    uint64_t last = next != list.end() ? next->prev : cur->last;
    unsigned serial = cur->prev == cur->last ? cur->serial + 1u : 0u;
    // A message that ends a transaction, or any message beyond the end of the run, shows one is lost:
    // the sender has gone on past the gap (its confirmations follow a lost end of a transaction), so
    // the gap will not close by itself. A run that just ends unfinished waits for its continuation.
    *missing = next != list.end() ||
               std::any_of(list.begin(), list.end(), [](const a_dbget_msg& m) { return m.type == 1; });
    if (report && *missing)
        MessageByID(s->errorrtn, kMsgRecvMissing, u->name.c_str(),
                    msgid_to_string(u->rereceive_count, cur->last, last, serial, s->hex).c_str());
    return 0;
}

int receive_commit(a_dbget_state* s, a_dbget_user* u, a_sql_connect* c, uint64_t* pending, bool applying) {
    if (applying) {
        int rc = SQL_RemoteReceived(c, u->name.c_str(), pending);
        if (rc != kSqlOk) return rc;
        if (s->verbose) Message(s->logrtn, "%1!s!", "COMMIT");
        rc = SQL_Commit(c);
        if (rc == kSqlFailed) {
            // A failed commit is never passed over in silence: the transaction is retried alone, and
            // only then skipped with its position recorded.
            if (s->verbose) Message(s->logrtn, "%1!s!", "ROLLBACK");
            if ((rc = SQL_Rollback(c)) != kSqlOk) return rc;
            if (!u->ungrouped && s->commit_group > 1) {
                u->ungrouped = true;
                return kSqlRetry;
            }
            if ((rc = SQL_RemoteReceived(c, u->name.c_str(), pending)) != kSqlOk) return rc;
            rc = SQL_Commit(c);
        }
        if (rc != kSqlOk) return rc;
    } else if (s->apply) {
        return 0;
    }
    if (*pending != kNone && *pending > u->log_received) u->log_received = *pending;
    return 0;
}

// A message whose operations cannot be applied as they stand: the caller rolls back.
int corrupt(a_dbget_state* s) {
    MessageByID(s->errorrtn, kMsgRecvCorrupt);
    return kSqlProcFailed;
}

// *open: operations applied since the last commit, across the messages of one working list.
int process_dbget_msg(a_dbget_state* s, a_dbget_user* u, a_sql_connect* c, const a_dbget_msg& m,
                      const char* data, size_t length, bool older, uint64_t* pending, bool* open) {
    bool verbose = !older && s->verbose;
    bool applying = !older && s->apply && m.prev >= u->log_received;
    const uint64_t received = u->log_received;
    if (applying) {
        uint64_t confirm = m.confirm == kNone ? u->confirm_sent : std::max(u->confirm_sent, m.confirm);
        int rc = SQL_RemoteConfirm(c, u->name.c_str(), confirm);
        if (rc != kSqlOk) return rc;
    }
    an_op_info* op = OpInfoInit();
    if (op == nullptr) return kSqlNoMemory;
    struct Free {
        an_op_info* op;
        ~Free() { OpInfoFini(op); }
    } free_op{op};
    const char* body = data + kMsgHeaderLength;
    size_t remaining = length - kMsgHeaderLength;
    int32_t grouped = 0;
    uint32_t rows = 0;
    bool last_u = false;
    // A message of an older generation is read beside the user's own work, which may be applying.
    uint32_t older_columns = 0;
    uint16_t older_column = 0;
    uint32_t& columns = older ? older_columns : u->columns;
    uint16_t& column = older ? older_column : u->column;
    auto row_value = [&]() -> int {
        if (++column < columns) return 0;
        ++rows;
        column = 0;
        return applying ? SQL_Insert(c, u->name.c_str()) : 0;
    };
    while (remaining > 0) {
        if (s->progress != nullptr && s->progress(s->progress_parm, 4, 0, 0, nullptr) == 0)
            return kRecvCallerStop;
        char letter = 0;
        if (next_operation(s->errorrtn, &body, &remaining, &letter, op) != 1) return kSqlNoMemory;
        const char* text = op->text.data;
        uint32_t n = uint32_t(strnlen(text, op->text.used));
        last_u = letter == 'U';
        if (applying && letter != 'U' && letter != 'R' && letter != 'M' && letter != 'T') *open = true;
        int rc = 0;
        switch (letter) {
            case 'S':
                if (verbose && !(s->apply && !applying)) Message(s->logrtn, "%1!s!", text);
                if (applying) {
                    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ';')) --n;
                    op->text.data[n] = 0;
                    rc = SQL_ExecuteOp(c, op);
                    if (rc == kSqlFailed) rc = 0;  // reported; the transaction goes on
                }
                ++grouped;
                break;
            case 'O':
                if (applying) rc = SQL_Open(c, u->name.c_str(), text, &columns, 1, 1);
                if (verbose) Message(s->logrtn, "%1!s!", text);
                column = 0;
                ++grouped;
                break;
            case 'V':
            case 'E':
            case 'N': {
                if (applying) {
                    a_value v{letter == 'N' ? 1u : 0u, letter == 'N' ? 0u : n, text};
                    rc = SQL_SetValue(c, column, &v);
                }
                if (rc == 0) rc = row_value();
                ++grouped;
                break;
            }
            case 'P':
                if (applying) {
                    a_value v{0, n, text};
                    rc = SQL_SetPiece(c, column, &v);
                }
                ++grouped;
                break;
            case 'D':
                rc = row_value();
                ++grouped;
                break;
            case 'C':
                if (verbose) {
                    MessageByID(s->logrtn, kMsgRecvRows, rows);
                    rows = 0;
                }
                if (applying) rc = SQL_Close(c, u->name.c_str());
                ++grouped;
                break;
            case 'R': {
                const uint64_t prior = *pending;
                if (n < 16 || !RedoPosValue(pending, text)) return kSqlProcFailed;
                // A message applied moves the user's position on (its transactions may share one, as a
                // copy's do); committed at a position already recorded, or one going back, it would
                // be applied again by whoever reads the message next.
                if (applying && (*pending <= received || (prior != kNone && *pending < prior)))
                    return corrupt(s);
                if (grouped == 0) grouped = 1;
                break;
            }
            case 'M': {
                if (m.type == kMsgOperationsWithNoCommit || u->ungrouped ||
                    grouped >= int32_t(s->commit_group) || grouped == 0) {
                    if (applying && *pending == kNone) return corrupt(s);  // no position to record
                    rc = receive_commit(s, u, c, pending, applying);
                    if (rc == 0 && applying) *open = false;
                    grouped = 0;
                }
                if (rc == 0 && !older && s->apply && !applying) {
                    if (*pending == u->log_received) {
                        applying = true;
                    } else if (*pending != kNone && *pending > u->log_received) {
                        Message(s->msgrtn, "%1!s!", "Applying partial message failed");
                        return kSqlProcFailed;
                    }
                }
                break;
            }
            case 'T':
                if (applying || older) {
                    uint64_t count = 0, start = 0;
                    if (n < 24 || !HexField(text, 8, &count) || !RedoPosValue(&start, text + 8))
                        return kSqlProcFailed;
                    if (start != 0 && start < u->confirm_sent) start = u->confirm_sent;
                    // The request commits: what was applied before it is committed first with its
                    // position, never by the request alone.
                    if (applying && *open) {
                        if (*pending == kNone) return corrupt(s);
                        if ((rc = receive_commit(s, u, c, pending, applying)) != 0) return rc;
                        *open = false;
                        grouped = 0;
                    }
                    rc = SQL_RemoteResend(c, u->name.c_str(), uint32_t(count), &start);
                }
                break;
            default:
                break;
        }
        if (rc != 0) return rc;
    }
    if (m.type == kMsgOperationsWithCommit) {
        if (grouped > 0 && *pending != kNone) {
            int rc = receive_commit(s, u, c, pending, applying);
            if (rc != 0) return rc;
            if (applying) *open = false;
            grouped = 0;
        }
        u->ungrouped = false;
    }
    // Operations after the last commit point with no position of their own: committed, nothing
    // would record them, and the next commit on the connection would make them stay.
    if (applying && *open && (last_u || m.type == kMsgOperationsWithCommit)) return corrupt(s);
    if (applying && last_u) {
        int rc = SQL_Commit(c);
        if (rc != 0) return rc;
    }
    if (verbose && rows > 0) MessageByID(s->logrtn, kMsgRecvRows, rows);
    return 0;
}

// Applies the user's working list; the status.
int process_dbget_user(a_dbget_state* s, a_dbget_user* u, a_sql_connect* c, int previous) {
    if (previous == kRecvCallerStop) {
        drop(s, &u->working, false);
        return kRecvCallerStop;
    }
    if (previous == kRecvStop) {
        drop(s, &u->working, false);
        s->stop = true;
        return kRecvStop;
    }
    int status = SQL_RemoteUser(c, u->name.c_str());
    if (status == kSqlNoMemory || status == kSqlConnectionLost) {
        drop(s, &u->working, false);
        s->stop = true;
        return kRecvStop;
    }
    if (status != 0) {
        drop(s, &u->working, true);
        return kSqlFailed;
    }
    unsigned retries = 0;
    uint64_t pending = kNone;
    bool open = false;
    auto it = u->working.begin();
    while (it != u->working.end()) {
        const char* data = nullptr;
        size_t length = 0;
        int rc = MessageContent(s->layer, it->handle, &data, &length);
        if (rc != 0 || length < kMsgHeaderLength) {
            // Earlier messages of the list may wait for a grouped commit: left on the connection, the
            // next user's commit would make them durable while this user's position stays behind them.
            if (rc == 0) MessageUnlock(s->layer, it->handle);
            SQL_Rollback(c);
            drop(s, &u->working, false);
            return rc != 0 ? rc : kSqlFailed;
        }
        MessageByID(s->msgrtn, kMsgRecvApplying, u->name.c_str(), id_of(s, *it).c_str());
        rc = process_dbget_msg(s, u, c, *it, data, length, false, &pending, &open);
        MessageUnlock(s->layer, it->handle);
        if (rc == 0) {
            ++it;
            retries = 0;
            continue;
        }
        if (rc == kSqlRetry) {
            it = std::find_if(u->working.begin(), u->working.end(), [&](const a_dbget_msg& m) {
                return m.last > u->log_received ||
                       (m.last == u->log_received && m.type != kMsgOperationsWithCommit);
            });
            u->ungrouped = true;
            open = false;  // rolled back
            if (SQL_Deadlock(c)) {
                if (retries > 0) std::this_thread::sleep_for(std::chrono::seconds(std::min(retries, 60u)));
                ++retries;
            }
            continue;
        }
        if (rc == kSqlConnectionLost) {
            drop(s, &u->working, false);
            s->stop = true;
            return kRecvStop;
        }
        if (rc == kRecvCallerStop) {
            SQL_Rollback(c);
            keep_unapplied(s, u);
            s->caller_stop = true;
            s->stop = true;
            return kRecvCallerStop;
        }
        SQL_Rollback(c);
        drop(s, &u->working, true);
        return kSqlFailed;
    }
    return drop(s, &u->working, true);
}

// Applies a user's working list in a receive worker: the records come through the thread's mailbox
// (null ends it) and go back on the completed list.
void worker_thread(void* arg) {
    a_dbget_state* s = static_cast<a_dbget_state*>(arg);
    int previous = 0;
    for (;;) {
        a_busy_user* b = static_cast<a_busy_user*>(OS_Wait());
        if (b == nullptr) break;
        b->status = process_dbget_user(s, b->user, b->conn, s->caller_stop ? kRecvCallerStop : previous);
        previous = b->status;
        const unsigned slot = b->slot;
        {
            UTMutexGuard guard(s->queue_lock);
            s->completed.push_back(b);
        }
        {
            UTMutexGuard guard(s->worker_lock);
            s->slots[slot].busy = false;
            ++s->idle_workers;
        }
        ut_pthread_signal_semaphore(&s->worker_free);
    }
    ut_pthread_signal_semaphore(&s->worker_ended);
}

// Stops the workers started so far and closes every worker connection.
void stop_workers(a_dbget_state* s) {
    for (a_worker_slot& w : s->slots) {
        if (w.thread == nullptr) continue;
        OS_Wakeup(w.thread, nullptr);
        ut_pthread_waiton_semaphore(&s->worker_ended);
        OS_WaitOnThreadTermination(w.thread);
        w.thread = nullptr;
    }
    for (auto w = s->slots.rbegin(); w != s->slots.rend(); ++w) {
        SQL_Disconnect(w->conn);
        w->conn = nullptr;
    }
    s->slots.clear();
}

// Hands the working list to an idle worker (waiting for one), or applies it here on "Apply"; the
// record ends on the completed list either way.
void dispatch(a_dbget_state* s, a_dbget_user* u, int poll_status) {
    a_busy_user* b = new (std::nothrow) a_busy_user;
    if (b == nullptr) {
        MessageByID(s->errorrtn, kMsgAgentOpNoMemory);
        drop(s, &u->working, false);
        s->stop = true;
        return;
    }
    b->user = u;
    ++s->busy_users;
    u->dispatched = true;
    hook(s, "sp_hook_dbquillan_message_apply_begin", u);
    if (s->slots.empty()) {
        b->conn = s->apply_conn;
        b->status = process_dbget_user(s, u, b->conn,
                                       s->caller_stop ? kRecvCallerStop
                                       : s->stop      ? kRecvStop
                                                      : poll_status);
        UTMutexGuard guard(s->queue_lock);
        s->completed.push_back(b);
        return;
    }
    for (;;) {
        {
            UTMutexGuard guard(s->worker_lock);
            if (s->idle_workers > 0) {
                for (unsigned i = 0; i < s->slots.size(); ++i) {
                    if (s->slots[i].busy) continue;
                    s->slots[i].busy = true;
                    --s->idle_workers;
                    b->slot = i;
                    b->conn = s->slots[i].conn;
                    break;
                }
            }
        }
        if (b->conn != nullptr) break;
        ut_pthread_waiton_semaphore(&s->worker_free);
    }
    OS_Wakeup(s->slots[b->slot].thread, b);
}

// Takes back what the workers (or this thread) finished: each user is considered again; the first
// failure.
int take_completed(a_dbget_state* s, std::vector<a_dbget_user*>* ready) {
    std::list<a_busy_user*> done;
    {
        UTMutexGuard guard(s->queue_lock);
        done.swap(s->completed);
    }
    int status = 0;
    for (a_busy_user* b : done) {
        --s->busy_users;
        b->user->dispatched = false;
        if (b->status != 0 && status == 0) status = b->status;
        hook(s, "sp_hook_dbquillan_message_apply_end", b->user);
        // Messages that arrived meanwhile may make the next working list; a user with none waits
        // for its next message with what it has applied.
        if (!b->user->received.empty() && std::find(ready->begin(), ready->end(), b->user) == ready->end())
            ready->push_back(b->user);
        delete b;
    }
    return status;
}

bool completed_waiting(a_dbget_state* s) {
    UTMutexGuard guard(s->queue_lock);
    return !s->completed.empty();
}

bool workers_idle(a_dbget_state* s) {
    UTMutexGuard guard(s->worker_lock);
    return s->idle_workers == s->slots.size();
}

// Takes in one received message; the poll status.
int take_in(a_dbget_state* s, a_receive_message* r, std::vector<a_dbget_user*>* ready) {
    if (!s->verbose && !s->apply) return discard(s, r);
    const char* data = nullptr;
    size_t length = 0;
    int rc = MessageContent(s->layer, r, &data, &length);
    if (rc == kMsgCorrupt) {
        MessageByID(s->warningrtn, kMsgRecvCorrupt);
        return discard(s, r);
    }
    if (rc == kMsgFull) {
        MessageByID(s->warningrtn, kMsgRecvContentCode);
        return discard(s, r);
    }
    if (rc == kRecvStop) {
        MessageRelease(s->layer, r);
        return kRecvStop;
    }
    if (rc != 0) return discard(s, r);
    a_msg_header h;
    if (length < kMsgHeaderLength || !parse_header(data, length, &h)) {
        MessageByID(s->warningrtn, kMsgRecvCorrupt);
        return discard(s, r);
    }
    if (!((h.revision >= 1 && h.revision <= 5) || h.revision == 10)) {
        MessageByID(s->errorrtn, kMsgRecvRevision, h.revision);
        return refuse(s, r);
    }
    if (h.type == kMsgOobMsg) {
        const char* body = data + kMsgHeaderLength;
        const size_t left = length - kMsgHeaderLength;
        char sender[129];
        OOBGetSender(body, left, sender, sizeof sender);
        MessageByID(s->msgrtn, kMsgOobReceived, sender);
        if (s->oob_receiver != nullptr)
            GetOOBMsg(s->oob_receiver, body, left);
        else if (s->oob_sender != nullptr)
            PutOOBRelayMsg(s->oob_sender, body, left);
        else
            MessageByID(s->warningrtn, kMsgRecvOutOfBand);
        return discard(s, r);
    }
    if (h.type != kMsgOperationsWithCommit && h.type != kMsgOperationsWithNoCommit) return discard(s, r);
    const char* body = data + kMsgHeaderLength;
    size_t remaining = length - kMsgHeaderLength;
    char letter = 0;
    an_op_info* op = OpInfoInit();
    if (op == nullptr) {
        MessageByID(s->errorrtn, kMsgAgentOpNoMemory);
        MessageRelease(s->layer, r);
        return kRecvStop;
    }
    std::string name;
    if (remaining > 0 && next_operation(s->errorrtn, &body, &remaining, &letter, op) == 1 && letter == 'U')
        name.assign(op->text.data, strnlen(op->text.data, op->text.used));
    OpInfoFini(op);
    if (letter != 'U' || name.empty() || name.size() > 128) return discard(s, r);
    const bool only_u = remaining == 0;
    a_dbget_msg m;
    m.handle = r;
    m.confirm = h.confirm == 0 ? kNone : h.confirm;
    m.type = h.type;
    m.resend = h.resend;
    m.prev = h.prev;
    m.last = h.last;
    m.serial = uint16_t(h.serial);
    m.length = length;
    m.only_u = only_u;
    MessageByID(s->msgrtn, kMsgRecvReceived, name.c_str(), id_of(s, m).c_str());
    a_dbget_user* u = nullptr;
    auto found = s->users.find(name);
    if (found != s->users.end()) {
        u = found->second;
    } else {
        uint32_t rereceive = 0;
        uint64_t received = 0, sent = 0, confirm = 0;
        rc = SQL_GetUserLogOffsets(s->main, name.c_str(), &rereceive, &received, &sent, &confirm);
        if (rc == kSqlNoRows) {
            // Only a remote user of this database may change it.
            MessageByID(s->errorrtn, kMsgRecvNotRemote, name.c_str());
            return refuse(s, r);
        }
        if (rc == kSqlNoMemory || rc == kSqlConnectionLost) {
            MessageRelease(s->layer, r);
            return kRecvStop;
        }
        if (rc != 0) return discard(s, r);
        u = new (std::nothrow) a_dbget_user;
        if (u == nullptr) {
            MessageByID(s->errorrtn, kMsgAgentOpNoMemory);
            MessageRelease(s->layer, r);
            return kRecvStop;
        }
        u->name = name;
        u->rereceive_count = rereceive;
        u->log_received = received;
        u->log_sent = sent;
        u->confirm_sent = confirm;
        u->keep = s->keep_polls;
        s->users[name] = u;
    }
    if (!MessageAuthentic(s->layer, r, name.c_str())) {
        // Written into the inbox by someone without the user's key.
        MessageByID(s->errorrtn, kMsgRecvNotAuthentic, name.c_str(), id_of(s, m).c_str());
        return refuse(s, r);
    }
    if (m.resend > u->rereceive_count) {
        MessageByID(s->errorrtn, kMsgRecvNewer, name.c_str(), id_of(s, m).c_str());
        return refuse(s, r);
    }
    if (m.resend < u->rereceive_count) {
        u->report |= m.prev == u->log_received ? 1u : 2u;
        MessageByID(s->warningrtn, kMsgRecvOlder, name.c_str(), id_of(s, m).c_str());
        if (s->apply) {
            uint64_t pending = kNone;
            bool open = false;
            process_dbget_msg(s, u, s->main, m, data, length, true, &pending, &open);
        }
        return discard(s, r);
    }
    auto at = std::find_if(u->received.begin(), u->received.end(), [&](const a_dbget_msg& e) {
        return e.prev > m.prev || (e.prev == m.prev && e.serial > m.serial);
    });
    u->received.insert(at, m);
    u->keep = s->keep_polls;
    // A user being applied is considered again when its working list is done.
    if (!u->dispatched && std::find(ready->begin(), ready->end(), u) == ready->end()) ready->push_back(u);
    MessageUnlock(s->layer, r);
    return 0;
}

// Hands out what the ready users can apply; the first failure.
int process_ready(a_dbget_state* s, std::vector<a_dbget_user*>* ready, int poll_status) {
    int status = 0;
    while (!ready->empty()) {
        a_dbget_user* u = ready->front();
        ready->erase(ready->begin());
        if (u->dispatched) continue;
        if (u->received.empty() && u->working.empty()) {
            if (s->apply) remove_user(s, u);
            continue;
        }
        bool missing = false;
        int rc = establish_working_list(s, u, false, &missing);
        if (rc != 0) {
            if (status == 0) status = rc;
            continue;
        }
        if (u->working.empty()) continue;
        dispatch(s, u, poll_status);
        // Applied here: its status counts before anything else is received.
        if (s->slots.empty()) return status;
    }
    return status;
}

// At the end of a poll: users whose time is up are asked again for what is missing.
void sweep(a_dbget_state* s) {
    std::vector<a_dbget_user*> all;
    for (auto& [name, u] : s->users) all.push_back(u);
    for (a_dbget_user* u : all) {
        if (u->keep > 0) {
            --u->keep;
            continue;
        }
        if (!s->apply) {
            if (drop(s, &u->received, true) != 0) return;
            remove_user(s, u);
            continue;
        }
        bool missing = true;
        if (!u->received.empty() && establish_working_list(s, u, true, &missing) != 0) return;
        const bool behind = (u->report & 3u) == 2u;
        const bool remain = !u->received.empty() || !u->working.empty();
        if ((remain && (missing || behind)) || (!remain && behind)) {
            if (SQL_RemoteRereceive(s->main, u->name.c_str()) != kSqlOk) return;
            hook(s, "sp_hook_dbquillan_message_missing", u);
            drop(s, &u->received, true);
        }
        remove_user(s, u);
    }
}

}  // namespace

std::string msgid_to_string(uint32_t count, uint64_t prev, uint64_t last, unsigned serial, bool hex) {
    a_redo_pos_format f{hex ? 1u : 0u, 0, 0, ~uint64_t(0), 0};
    char p[32], l[32];
    RedoPosCustomString(prev, p, sizeof p, &f);
    RedoPosCustomString(last, l, sizeof l, &f);
    return std::to_string(count) + "-" + p + "-" + l + "-" + std::to_string(serial);
}

int DBGetInit(a_dbget_state** out, const a_quillan_sql* record, a_sql_info* info, a_sql_connect* main,
              ToolHookList* hooks, a_message_layer* layer,
              unsigned (*progress)(a_update_gui_parms*, int, uint64_t, uint64_t, char*),
              a_update_gui_parms* progress_parm, a_putoob_state* oob_sender, unsigned truncate_oob,
              const char* oob_file, const std::atomic<bool>* stop) {
    *out = nullptr;
    a_dbget_state* s = new (std::nothrow) a_dbget_state;
    if (s == nullptr) return 0;
    s->oob_sender = oob_sender;
    if (oob_file != nullptr && *oob_file &&
        GetOOBInit(&s->oob_receiver, truncate_oob, oob_file, record->errorrtn, record->msgrtn, stop) == 0) {
        delete s;
        return 0;
    }
    s->layer = layer;
    s->info = info;
    s->hooks = hooks;
    s->main = main;
    s->errorrtn = record->errorrtn;
    s->msgrtn = record->msgrtn;
    s->logrtn = record->logrtn != nullptr ? record->logrtn : record->msgrtn;
    s->warningrtn = record->warningrtn != nullptr ? record->warningrtn : s->logrtn;
    s->verbose = (record->flags & QUILLAN_FLAG_VERBOSE) != 0;
    s->remove = (record->flags & QUILLAN_FLAG_DELETE_MESSAGES) != 0;
    s->apply = (record->flags & QUILLAN_FLAG_APPLY) != 0;
    s->run_once = (record->flags & QUILLAN_FLAG_ONCE) != 0;
    s->hex = (record->position_flags & QUILLAN_POSITION_HEX) != 0;
    s->progress = progress;
    s->progress_parm = progress_parm;
    s->next_countdown = int(record->receive_delay);
    s->keep_polls = s->run_once ? 0 : record->keep_polls;
    s->commit_group = record->commit_group_size == 0 ? 20 : record->commit_group_size;
    const unsigned most = unsigned(SQL_GetMaxThreads(info));
    const unsigned workers = std::min(record->worker_count, most);
    bool ok = ut_pthread_open_semaphore(&s->worker_free, 0) == 0;
    ok = ut_pthread_open_semaphore(&s->worker_ended, 0) == 0 && ok;
    ok = ok && ut_safe_pthread_mutex_init(&s->queue_lock, nullptr) == 0 &&
         ut_safe_pthread_mutex_init(&s->worker_lock, nullptr) == 0;
    if (ok && workers > 0) {
        try {
            s->slots.resize(workers);
        } catch (const std::bad_alloc&) {
            MessageByID(s->errorrtn, kMsgAgentOpNoMemory);
            ok = false;
        }
        for (unsigned i = 0; ok && i < workers; ++i) {
            s->slots[i].conn = SQL_Connect(info, kConnApply, ("Worker" + std::to_string(i)).c_str(), nullptr);
            ok = s->slots[i].conn != nullptr;
        }
        for (unsigned i = 0; ok && i < workers; ++i) {
            s->slots[i].thread = OS_Begin_Thread_Attachable(worker_thread, nullptr, 20480, s, "Worker", 0);
            ok = s->slots[i].thread != nullptr;
        }
        s->idle_workers = workers;
    } else if (ok) {
        s->apply_conn = SQL_Connect(info, kConnApply, "Apply", nullptr);
        ok = s->apply_conn != nullptr;
    }
    if (!ok) {
        DBGetFini(s);
        return 0;
    }
    *out = s;
    return 1;
}

int DBGetPoll(a_dbget_state* s, int* countdown, unsigned* received) {
    if (s->progress != nullptr) {
        std::string title = lang_text(kMsgRecvStatusTitle), text = lang_text(kMsgRecvStatusText);
        s->progress(s->progress_parm, 3, 0, 0, title.data());
        s->progress(s->progress_parm, 2, 0, 0, text.data());
        s->progress(s->progress_parm, 0, 0, 1, nullptr);
    }
    std::vector<a_dbget_user*> ready;
    int status = 0;
    for (;;) {
        if (completed_waiting(s)) {
            int rc = take_completed(s, &ready);
            if (rc != 0 && status == 0) status = rc;
        }
        if (!ready.empty()) {
            int rc = process_ready(s, &ready, status);
            if (rc != 0 && status == 0) status = rc;
            continue;
        }
        if (status != 0) {
            if (s->caller_stop)
                status = kRecvCallerStop;
            else if (s->stop)
                status = kRecvStop;
            // The poll never ends while a user is still being applied.
            if (s->busy_users == 0 && workers_idle(s)) break;
            ut_pthread_waiton_semaphore(&s->worker_free);
            continue;
        }
        a_receive_message* r = nullptr;
        int rc = MessageReceive(s->layer, &r);
        if (rc != 0) {
            status = rc;
            continue;
        }
        *received = 1;
        status = take_in(s, r, &ready);
    }
    if (status == kRecvCallerStop) {
        // Nothing failed and nothing is missing: the messages not applied wait at their links.
        s->caller_stop = s->stop = false;
        *countdown = s->run_once ? -1 : std::max(s->next_countdown, 1);
        return 1;
    }
    int result = status == kMsgNoMessage ? 1 : 0;
    if (result == 0) MessageErrString(s->errorrtn, kMsgRecvPollFailed, unsigned(status));
    // Each poll takes what waits at the links; a receive delay of 0 polls again after a second (a
    // countdown of 0 would poll without a pause, and the send side's countdown would never run down).
    *countdown = std::max(s->next_countdown, 1);
    sweep(s);
    if (s->run_once) *countdown = -1;
    return result;
}

void DBGetFini(a_dbget_state* s) {
    if (s == nullptr) return;
    std::vector<a_dbget_user*> all;
    for (auto& [name, u] : s->users) all.push_back(u);
    for (a_dbget_user* u : all) remove_user(s, u);
    stop_workers(s);
    for (a_busy_user* b : s->completed) delete b;
    SQL_Disconnect(s->apply_conn);
    GetOOBFini(s->oob_receiver);
    ut_safe_pthread_mutex_destroy(&s->queue_lock);
    ut_safe_pthread_mutex_destroy(&s->worker_lock);
    ut_pthread_close_semaphore(&s->worker_free);
    ut_pthread_close_semaphore(&s->worker_ended);
    delete s;
}
