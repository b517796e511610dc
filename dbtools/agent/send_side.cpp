/*
 * Runs the sending half of the agent: it scans the transaction log, works out which remote users
 * should get each operation and hands the statements to a SendUserCommune, which sends them.
 * DBPutInit builds the state, DBPutPoll is then called repeatedly, and DBPutFini ends it. A poll
 * starts a full scan or continues the one kept open; the scan calls OutputToMessage, which joins
 * the pieces of an entry's text and passes the entry to handle_entry. The entries before a row
 * statement fill the receiver sets that the statement then uses, so their order matters.
 * Subscriptions are loaded on first need and moved forward with the scan position.
 */
#include "dbtools/agent/send_side.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dbtools/agent/agent_util.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/log/redo_pos.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/scan_range.h"
#include "dbtools/log/sql_table.h"
#include "frame/messages.h"
#include "utils/locale/langstring.h"

namespace {

// All ones stands for "no user", "no connection" or the end of a list. Zero cannot serve for that,
// since user 0 has a meaning of its own in process_subscribe_by.
constexpr uint32_t kNone32 = ~uint32_t(0);

// A subscription row waiting for the scan to reach it.
struct a_waiting_sub {
    a_sub_row row;
};

}  // namespace

// Everything one sending run needs, from DBPutInit to DBPutFini. The settings are taken over once
// from the agent's record; the commune, the scan handle and the subscriptions belong to one full
// scan and are released by finish_full_scan; the user sets change from entry to entry. The record,
// the hooks, the layer and the main connection are borrowed and must outlive this object, while
// the synch connection is its own.
struct a_dbput_state {
    bool scanning = false;
    const a_quillan_sql* record = nullptr;
    a_sql_info* info = nullptr;
    a_sql_connect* conn = nullptr;
    a_sql_connect* synch = nullptr;
    ToolHookList* hooks = nullptr;
    a_message_layer* layer = nullptr;
    a_put_progress progress = nullptr;
    a_update_gui_parms* progress_parm = nullptr;
    a_quillan_wait_callback sleep = nullptr;
    a_message_callback errorrtn = nullptr, msgrtn = nullptr, logrtn = nullptr, warningrtn = nullptr;
    unsigned send_period = 0, rescan_interval = 0;
    size_t memory_limit = 0;
    bool backed_up_only = false, run_once = false, triggers = false, verbose = false;
    bool bouncing_deletes = false, bouncing_updates = false;
    bool sends = false, receives = false;
    BitSet rescan_users{0u};
    SendUserCommune* commune = nullptr;
    a_scan_log request{};
    void* scan = nullptr;
    // Handed to DBScanLogFini when the scan is closed, so it has to be set before end_scan is
    // called.
    int last_result = 0;
    unsigned end_polls = 0;
    // Set when the open scan can no longer be continued; DBPutPoll then closes it at the end of
    // the pass and the next poll starts a new one.
    bool new_full_scan = false;
    bool stopping = false;  // the progress callback asked the scan to end
    // Null means not loaded. The functions that need the subscriptions load them at that moment,
    // as of the current position.
    a_subscribe_info* subs = nullptr;
    std::vector<a_sub_row> to_add;    // created beyond the scan position, newest last
    std::vector<a_sub_row> to_start;  // created, not started: by start offset
    // tran_users collects whoever was sent something in the current transaction and so must get
    // its commit. pass_users are the targets of passthrough. The other sets describe the current
    // row: its receivers, and those by its old and its new values.
    BitSet tran_users{0u}, pass_users{0u}, receivers{0u}, old_receivers{0u}, new_receivers{0u};
    BitSet where_users{0u}, any_receivers{0u};
    // The connection whose statements go to pass_users; all ones while passthrough is off.
    uint32_t pass_conn = kNone32;
    // The nesting of procedure calls on the passthrough connection. Above zero, statements belong
    // to a call that was already sent.
    unsigned call_depth = 0;
    bool sub_start_seen = false, received_seen = false, user_named = false, user_was_receiver = false;
    bool update_follows = false, resolving = false, live_log = false;
    // The text of the current entry, joined from its pieces.
    std::string text;
    a_dbput_state* cell = nullptr;  // the scan's output parameter points here
    // The scan request holds bare pointers into these strings, so they must not change while a
    // scan is open.
    std::string scan_range, log_file, mirror_dir, connect, log_dir;
    bool rename = false;
    MsgFail* fail = nullptr;
    std::vector<unsigned> lock_pauses;
    uint64_t position = kNoOffset;  // of the entry being handled
    // All ones unless a scan range was given.
    uint64_t range_stop = kNoOffset;
};

namespace {

// Leaves subs null, which makes the next user of the subscriptions load them afresh. The waiting
// lists and where_users come from the same load and must go with it.
void free_subscriptions(a_dbput_state* s) {
    FiniSubscriptions(s->subs);
    s->subs = nullptr;
    s->to_add.clear();
    s->to_start.clear();
    s->where_users.clearSet();
}

// Every row of one of the catalogue's cursors; false after a failure (reported by the SQL layer).
template <typename Row>
bool all_of_cursor(a_sql_connect* conn, int (*init)(a_sql_connect*), int (*get)(a_sql_connect*, Row*),
                   int (*fini)(a_sql_connect*), std::vector<Row>* rows) {
    if (init(conn) != kSqlOk) return false;
    Row row{};
    int rc;
    while ((rc = get(conn, &row)) == kSqlOk) rows->push_back(row);
    // The cursor is closed after a failed fetch as well; a regular end and a successful close are
    // both needed for true.
    const int closed = fini(conn);
    return rc == kSqlNoRows && closed == kSqlOk;
}

// The subscriptions as they stand at the scan position.
bool load_subscription_data(a_dbput_state* s) {
    // Starts from nothing, so a reload cannot add a subscription twice.
    free_subscriptions(s);
    s->subs = InitSubscriptions(s->conn);
    std::vector<a_sub_row> rows;
    std::vector<uint32_t> where;
    bool ok = s->subs != nullptr;
    try {
        ok = ok && all_of_cursor(s->conn, SQL_InitSubscriptionCursor, SQL_GetSubscription,
                                 SQL_FiniSubscriptionCursor, &rows);
        ok = ok && all_of_cursor(s->conn, SQL_InitWhereUserCursor, SQL_GetWhereUser, SQL_FiniWhereUserCursor,
                                 &where);
        // Sorts the catalogue's present state into what was true at the scan position. At position
        // 1000, a row created at 400 and started at 600 is added as started; created at 400 and
        // started at 1500, it is added as not started and waits in to_start; created at 1200, it
        // waits in to_add. Without a position the rows count as they stand now.
        const uint64_t at = s->position;
        for (const a_sub_row& r : rows) {
            if (!ok) break;
            if (at == kNoOffset || r.created < at) {
                bool started = r.started != kNoOffset && (at == kNoOffset || r.started < at);
                ok = AddSubscription(s->subs, started, &r) != 0;
                // No waiting lists are kept in the live log: there OP_SUBSCRIPTION_START drops the
                // subscriptions and reads them again instead.
                if (!started && r.started != kNoOffset && !s->live_log) s->to_start.push_back(r);
            } else if (!s->live_log) {
                s->to_add.push_back(r);
            }
        }
        // bring_up_to_position takes rows from the front and stops at the first one not yet
        // reached, so both lists must be in ascending order.
        std::stable_sort(s->to_start.begin(), s->to_start.end(),
                         [](const a_sub_row& a, const a_sub_row& b) { return a.started < b.started; });
        // Read newest first; added oldest first.
        std::reverse(s->to_add.begin(), s->to_add.end());
        for (uint32_t u : where) ok = ok && s->where_users.set(u);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        MessageByID(s->errorrtn, kMsgAgentOpNoMemory);
        // A half-filled set would silently leave out subscribers, so it is dropped and the caller
        // ends the scan.
        free_subscriptions(s);
        return false;
    }
    return true;
}

// Starts and adds the waiting subscriptions the scan has passed.
bool bring_up_to_position(a_dbput_state* s) {
    // Nothing waits in the live log, and without loaded subscriptions the next load takes the
    // position into account by itself.
    if (s->live_log || s->subs == nullptr) return true;
    const uint64_t at = s->position;
    size_t started = 0;
    // The comparison is strict: a subscription that starts exactly at this offset remains not
    // started, so OP_SUBSCRIPTION_START can still find its user in not_started.
    while (started < s->to_start.size() && s->to_start[started].started < at)
        StartSubscription(s->subs, &s->to_start[started++]);
    s->to_start.erase(s->to_start.begin(), s->to_start.begin() + long(started));
    size_t added = 0;
    for (; added < s->to_add.size() && s->to_add[added].created < at; ++added) {
        const a_sub_row& r = s->to_add[added];
        // A row may have been both created and started since the last call. At position 1000, one
        // created at 900 and started at 950 is added as started straight away; if it starts at
        // 1100, it goes into to_start at its place by offset.
        bool is_started = r.started != kNoOffset && r.started < at;
        if (AddSubscription(s->subs, is_started, &r) == 0) {
            MessageByID(s->errorrtn, kMsgAgentOpNoMemory);
            return false;
        }
        if (!is_started && r.started != kNoOffset) {
            auto pos = std::upper_bound(
                s->to_start.begin(), s->to_start.end(), r,
                [](const a_sub_row& a, const a_sub_row& b) { return a.started < b.started; });
            s->to_start.insert(pos, r);
        }
    }
    s->to_add.erase(s->to_add.begin(), s->to_add.begin() + long(added));
    return true;
}

// Adds the subscribers of an entry's publication part to `into`.
bool process_subscribe_by(a_dbput_state* s, const a_output_data* e, bool has_values, BitSet* into) {
    // Loading here spares a log without subscribed rows the reading of the catalogue.
    if (s->subs == nullptr && !load_subscription_data(s)) return false;
    const char* values = s->text.data();
    uint32_t length = uint32_t(s->text.size());
    bool own = has_values && length == 0 && e->op_type != OP_NEW_SUBSCRIBE_BY;
    // A set of its own, so that the placeholder user 0 can be replaced before the result reaches
    // `into`.
    BitSet found(0u);
    if (ProcessSubscribeBy(s->subs, has_values, e->op_value, values, length, &found, &s->any_receivers,
                           own) == 0) {
        MessageByID(s->errorrtn, kMsgAgentOpNoMemory);
        return false;
    }
    // User 0 stands for the operation's own user.
    if (found.isSet(0)) {
        found.clear(0);
        // When the operation has no known user, the placeholder is dropped without a replacement.
        if (e->user_id != kNone32) found.set(e->user_id);
    }
    // Added, not assigned: a row may belong to several publications, and each part contributes its
    // subscribers.
    into->orWith(&found);
    return !into->error();
}

// The scan writes the row statements that only some subscribers receive with each line after the
// first commented out, as a script of the log shows them; the subscribers run them, so every line
// must be live. The values' own line breaks are escaped: a raw one is the writer's.
void uncomment_lines(std::string* text) {
    // Works in place, as the write index cannot overtake the read index. "INSERT INTO t\n--VALUES
    // (1)" becomes "INSERT INTO t\nVALUES (1)": after the line break is copied, the two dashes are
    // skipped. Dashes elsewhere in a line stay, and so do those on the first line.
    size_t to = 0;
    for (size_t from = 0; from < text->size(); ++to, ++from) {
        (*text)[to] = (*text)[from];
        if ((*text)[from] == '\n' && text->compare(from + 1, 2, "--") == 0) from += 2;
    }
    text->resize(to);
}

// Recording the users in tran_users goes together with sending: OP_COMMIT passes that set to
// sendCommit. An empty set sends nothing.
void send_to(a_dbput_state* s, BitSet* users) {
    if (users->isEmpty()) return;
    s->tran_users.orWith(users);
    s->commune->sendOperation(users, 'S', s->text.size(), s->text.data());
}

// The first test keeps an entry whose connection is itself all ones from matching while
// passthrough is off.
bool on_pass_conn(const a_dbput_state* s, const a_output_data* e) {
    return s->pass_conn != kNone32 && e->connection == s->pass_conn;
}

// Acts on one complete entry; 0 continues the scan and -1 ends it. The commune is null when the
// agent does not send, so each use of it is guarded. For a row, the SUBSCRIBE_BY entries fill the
// receiver sets first, the row entries read them, and OP_ROW_END empties them for the next row.
int handle_entry(a_dbput_state* s, const a_output_data* e) {
    SendUserCommune* c = s->commune;
    switch (e->op_type) {
        case OP_SCAN_START:
            s->resolving = false;
            s->call_depth = 0;
            s->sub_start_seen = s->received_seen = false;
            if (c) c->issueResends();
            return 0;
        case OP_SCAN_END:
        case OP_COMMENT:
        case OP_SETUSER:
        case OP_SETUSER_END:
        case OP_UNDONE:
        case OP_SYNC_DELETE_START:
        case OP_SYNC_DELETE_STOP:
            return 0;
        case OP_ROW:
        case OP_ROW_ARTICLES: {
            // Users who have the row both before and after an update get the plain statement. With
            // old {1,2} and new {2,3}, user 2 joins the receivers. The set of new receivers is
            // narrowed for good here, so an OP_ROW_NEW of the same row has to be handled earlier;
            // afterwards it would find nobody.
            s->new_receivers.andWith(&s->old_receivers);
            s->receivers.orWith(&s->new_receivers);
            if (e->in_trigger && !s->triggers) return 0;
            // An operation that came from a remote user is not sent back to that user, except
            // during conflict resolution or when an update is to be bounced. Whether the user was
            // a receiver must be noted before it is cleared, since OP_ROW_USER_DELETE asks for it
            // later.
            if (e->user_id != kNone32 && !s->resolving && e->op_value == 0 && !s->update_follows) {
                s->user_named = true;
                s->user_was_receiver = s->receivers.isSet(e->user_id);
                s->receivers.clear(e->user_id);
            }
            BitSet to(&s->receivers);
            // On the passthrough connection these users get the statement itself, so sending them
            // the row change too would apply it twice.
            if (on_pass_conn(s, e)) to.remove(&s->pass_users);
            if (c) send_to(s, &to);
            return 0;
        }
        case OP_ROW_OLD:
        case OP_ROW_NEW: {
            // Handles users for whom the update moves the row across their subscription. With old
            // {1,2} and new {2,3}, OP_ROW_OLD goes to user 1 and OP_ROW_NEW to user 3. Those in
            // receivers are taken out, as they get the ordinary row statement.
            BitSet to(e->op_type == OP_ROW_OLD ? &s->old_receivers : &s->new_receivers);
            to.remove(e->op_type == OP_ROW_OLD ? &s->new_receivers : &s->old_receivers);
            to.remove(&s->receivers);
            if (on_pass_conn(s, e)) to.remove(&s->pass_users);
            if (c) send_to(s, &to);
            return 0;
        }
        case OP_ROW_USER_DELETE: {
            // Sends a delete back to the user whose operation this was, when that user turned out
            // not to be a receiver of the row. It applies only if the user was left out at OP_ROW,
            // is not consolidated, subscribes in some way to the row's publications or through a
            // WHERE clause, and the database option for bouncing deletes is on.
            if (!s->user_named || s->user_was_receiver || c == nullptr) return 0;
            if (e->user_id == kNone32 || c->isConsolidatedUser(e->user_id)) return 0;
            // where_users is filled by the load, so it must have happened before the test below.
            if (s->subs == nullptr && !load_subscription_data(s)) return -1;
            if (!s->any_receivers.isSet(e->user_id) && !s->where_users.isSet(e->user_id)) return 0;
            if (!s->bouncing_deletes) return 0;
            if (on_pass_conn(s, e) && s->pass_users.isSet(e->user_id)) return 0;
            BitSet to(0u);
            to.set(e->user_id);
            send_to(s, &to);
            return 0;
        }
        case OP_STATEMENT:
            // Inside a procedure call the statements are not sent singly, because the outermost
            // CALL has been sent and runs them at the receiver.
            if (on_pass_conn(s, e) && e->op_value != 0 && s->call_depth == 0 &&
                (!e->in_trigger || s->triggers) && c)
                send_to(s, &s->pass_users);
            return 0;
        case OP_COMMIT:
            // The set is emptied after the commit has used it; otherwise the next transaction's
            // commit would also go to users who got nothing from it.
            if (c) c->sendCommit(&s->tran_users);
            s->tran_users.clearSet();
            s->sub_start_seen = s->received_seen = false;
            // The agent is stopping: the scan ends here, as asked, not as a failure.
            if (s->progress != nullptr && s->progress(s->progress_parm, 4, 0, 0, nullptr) == 0) {
                s->stopping = true;
                return -1;
            }
            return 0;
        case OP_SUBSCRIBE_BY:
        case OP_OLD_SUBSCRIBE_BY:
        case OP_NEW_SUBSCRIBE_BY:
        case OP_SUBSCRIBE_BY_NULL:
        case OP_OLD_SUBSCRIBE_BY_NULL:
        case OP_NEW_SUBSCRIBE_BY_NULL: {
            // Relies on the order of the constants: the three kinds with values come before the
            // three null kinds, and within each group the order is plain, old, new.
            // OP_OLD_SUBSCRIBE_BY, for example, is base + 1 and fills old_receivers.
            bool values = e->op_type <= OP_NEW_SUBSCRIBE_BY;
            unsigned base = values ? OP_SUBSCRIBE_BY : OP_SUBSCRIBE_BY_NULL;
            BitSet* into = e->op_type == base       ? &s->receivers
                           : e->op_type == base + 1 ? &s->old_receivers
                                                    : &s->new_receivers;
            return process_subscribe_by(s, e, values, into) ? 0 : -1;
        }
        case OP_PASSTHROUGH_SUB:
        case OP_PASSTHROUGH_SUB_NULL:
            s->pass_conn = e->connection;
            return process_subscribe_by(s, e, e->op_type == OP_PASSTHROUGH_SUB, &s->pass_users) ? 0 : -1;
        case OP_SUB_USER:
            // All ones empties the list, and other values add one user to it, so a list is built
            // from several entries.
            if (e->op_value == kNone32)
                s->receivers.clearSet();
            else
                s->receivers.set(e->op_value);
            return 0;
        case OP_PASSTHROUGH_USER:
            // All ones ends passthrough; another value adds a user and ties passthrough to the
            // entry's connection.
            if (e->op_value == kNone32) {
                s->pass_conn = kNone32;
                s->pass_users.clearSet();
            } else {
                s->pass_conn = e->connection;
                s->pass_users.set(e->op_value);
            }
            return 0;
        case OP_UNSUBSCRIBE_DELETE: {
            BitSet to(&s->receivers);
            if (on_pass_conn(s, e)) to.remove(&s->pass_users);
            if (c) send_to(s, &to);
            return 0;
        }
        case OP_SUBSCRIBE_SELECT1:
            if (c && !s->receivers.isEmpty()) {
                // Noted by hand, because send_to would send with the kind 'S'.
                s->tran_users.orWith(&s->receivers);
                c->sendOperation(&s->receivers, 'O', s->text.size(), s->text.data());
            }
            return 0;
        case OP_SUBSCRIBE_SELECT2:
            if (c && !s->receivers.isEmpty()) {
                s->tran_users.orWith(&s->receivers);
                c->sendSyncRows(&s->receivers, s->text.size(), s->text.data());
            }
            return 0;
        case OP_SUBSCRIPTION_START: {
            s->sub_start_seen = true;
            // The loaded set must catch up with this position before the lookup, or a subscription
            // created shortly before would not be found.
            if (s->subs != nullptr && !bring_up_to_position(s)) return -1;
            // New subscriptions can appear at any time in the live log, so the set is dropped and
            // read again below.
            if (s->live_log) free_subscriptions(s);
            if (e->op_value != kNone32) {
                if (s->subs == nullptr && !load_subscription_data(s)) return -1;
                a_sub_entry* entry = FindSubscription(s->subs, e->op_value, s->text.data(),
                                                      uint32_t(s->text.size()), kSubOneValue);
                // Keeps the users whose subscription has not started yet: receivers {4,7} with
                // not_started {7} leave 7, and user 4 is not started a second time. An unknown
                // subscription leaves nobody.
                if (entry == nullptr)
                    s->receivers.clearSet();
                else
                    s->receivers.andWith(&entry->not_started);
            }
            return 0;
        }
        case OP_SUBSCRIPTION_END:
            // Uses the receivers that OP_SUBSCRIPTION_START left, so the set must not be emptied
            // between the two without reason.
            if (c) c->startSubscription(&s->receivers, e->op_value, s->text.size(), s->text.data());
            return 0;
        case OP_UPDATE_FOUND:
            s->receivers.clearSet();
            return 0;
        case OP_RESOLVE_BEGIN:
            // While this is set, OP_ROW keeps the operation's own user among the receivers, so the
            // outcome of the conflict goes back to it. For a consolidated user the usual exclusion
            // stays.
            if (c == nullptr || !c->isConsolidatedUser(e->user_id)) s->resolving = true;
            return 0;
        case OP_RESOLVE_END:
            s->resolving = false;
            return 0;
        case OP_CALL:
            if (on_pass_conn(s, e)) {
                // The depth is counted before the other conditions, so a call that is not sent
                // still hides its inner statements. If one procedure calls another, the first
                // finds depth 0 and is sent, the second finds 1 and is not.
                if (s->call_depth++ == 0 && e->op_value != 0 && (!e->in_trigger || s->triggers) && c)
                    send_to(s, &s->pass_users);
            }
            return 0;
        case OP_CALL_END:
            // Passthrough can begin inside a call whose start was not counted; without this test
            // the unsigned depth would wrap round.
            if (on_pass_conn(s, e) && s->call_depth > 0) --s->call_depth;
            return 0;
        case OP_ROW_END:
            // Whatever is left in these sets would give the next row to the wrong users.
            s->update_follows = false;
            s->receivers.clearSet();
            s->old_receivers.clearSet();
            s->new_receivers.clearSet();
            return 0;
        case OP_RECEIVED: {
            if (c == nullptr || e->user_id == kNone32) return 0;
            if (!c->hasUserGotCurTran(e->user_id)) s->received_seen = true;
            uint64_t offset = 0;
            // RedoPosValue gets a pointer without a length, so the text must hold at least 16
            // characters before it is read. A position that cannot be read ends the scan.
            if (s->text.size() < 16 || !RedoPosValue(&offset, s->text.data())) return -1;
            c->userGotMsg(e->user_id, &offset);
            return 0;
        }
        case OP_RELEASED:
            // Once the connection is released its number may serve another one, which must not
            // inherit passthrough.
            if (on_pass_conn(s, e)) {
                s->pass_conn = kNone32;
                s->pass_users.clearSet();
            }
            return 0;
        case OP_STATISTIC:
            // The commune is told once on entering the live log, even if the entry is repeated;
            // the value 1 leaves the live log again.
            if (e->op_value == 0 && !s->live_log) {
                if (c) c->enteringLiveLog();
                s->live_log = true;
            } else if (e->op_value == 1) {
                s->live_log = false;
            }
            return 0;
        case OP_UPDATE_FOLLOWS:
            // Keeps the operation's own user among the receivers at the next OP_ROW, which sends
            // the update back to it. OP_ROW_END switches this off.
            if (s->bouncing_updates && (c == nullptr || !c->isConsolidatedUser(e->user_id)))
                s->update_follows = true;
            return 0;
        case OP_LOCK_TABLES:
            if (!s->receives && c) {
                c->lockTablesInPub(s->text.size(), s->text.data());
                // Reports the reason here; the scan itself is ended by OutputToMessage, which
                // checks the commune's error after each entry.
                if (c->error()) MessageByID(s->errorrtn, kMsgSendLockFailed);
            }
            return 0;
        default:
            // An unknown kind ends the scan, since passing over it could lose an operation for the
            // users.
            return -1;
    }
}

// With neither flag given the agent does both, so a record with only the receive flag is the one
// case that does not send.
bool sends(const a_quillan_sql* r) {
    return (r->flags & QUILLAN_FLAG_SEND) || !(r->flags & (QUILLAN_FLAG_SEND | QUILLAN_FLAG_RECEIVE));
}
bool receives(const a_quillan_sql* r) {
    return (r->flags & QUILLAN_FLAG_RECEIVE) || !(r->flags & (QUILLAN_FLAG_SEND | QUILLAN_FLAG_RECEIVE));
}

// May be called again after the scan is closed, because the handle is set to null.
void end_scan(a_dbput_state* s) {
    if (s->scan != nullptr) DBScanLogFini(s->scan, int16_t(s->last_result), 1);
    s->scan = nullptr;
}

void fill_request(a_dbput_state* s) {
    a_scan_log& r = s->request;
    // Fields not set below count on being zero. The request is rebuilt for each full scan, so it
    // picks up changed options of the database and a log file named in the meantime.
    std::memset(&r, 0, sizeof r);
    r.client_kind = LOG_CLIENT_AGENT;
    r.version = 17008;
    r.connect_string = const_cast<char*>(s->connect.c_str());
    r.log_directory = s->log_dir.empty() ? nullptr : const_cast<char*>(s->log_dir.c_str());
    r.output_callback = OutputToMessage;
    // The scan hands this address back untouched, and OutputToMessage reads the state pointer from
    // it.
    r.output_param = reinterpret_cast<a_output_param*>(&s->cell);
    r.progress_callback = s->progress;
    r.progress_context = s->progress_parm;
    r.errorrtn = s->errorrtn;
    r.msgrtn = s->msgrtn;
    r.logrtn = s->logrtn;
    r.warningrtn = s->warningrtn;
    uint32_t f = uint32_t(SCAN_DISCARD_ROLLBACKS) | uint32_t(SQL_TRIGGER_MARK) | uint32_t(SQL_REPLICATION);
    if (s->record->more_flags & QUILLAN_MORE_LIST_OPERATIONS) f |= SCAN_VERBOSE;
    r.flags = f;
    r.handlers = &LogSQL;
    // Values travel inside the statements of the messages.
    r.inline_limit = 2097152;
    r.keep_long_inline = 1;
    r.table_option2 = SQL_GetVerify(s->conn) ? 2 : 1;
    uint8_t sf = 0x04;
    if (s->rename) sf |= 0x01;
    if (s->backed_up_only) sf |= 0x02;
    if (s->sends) sf |= 0x08;
    if (SQL_GetQualifyOwners(s->conn)) sf |= SQL_OWNER_QUALIFIED;
    if (SQL_GetQuoteIdentifiers(s->conn)) sf |= SQL_QUOTE_ALL;
    r.source_flags = sf;
    // The database's live log through the server; a log file named for the scan is read offline.
    r.source_mode = s->log_file.empty() ? 0 : 1;
    if (!s->log_file.empty()) r.log_file_name = const_cast<char*>(s->log_file.c_str());
    // An option that is null or empty falls back to the default format.
    auto fmt = [](const char* v, const char* dflt) {
        return const_cast<char*>(v != nullptr && *v ? v : dflt);
    };
    r.time_format = fmt(SQL_GetTimeFormat(s->conn), "hh:nn:ss.Ssssss");
    r.date_format = fmt(SQL_GetDateFormat(s->conn), "yyyy-mm-dd");
    r.timestamp_format = fmt(SQL_GetTimestampFormat(s->conn), "yyyy-mm-dd hh:nn:ss.Ssssss");
    r.timestamp_tz_format =
        fmt(SQL_GetTimestampWithTimeZoneFormat(s->conn), "yyyy-mm-dd hh:nn:ss.Ssssss +hh:nn");
    r.pos_hex = (s->record->position_flags & QUILLAN_POSITION_HEX) != 0;
    r.pos_pages = (s->record->position_flags & QUILLAN_POSITION_PAGES) != 0;
    r.mirror_log_directory = s->mirror_dir.empty() ? nullptr : const_cast<char*>(s->mirror_dir.c_str());
    r.size_limit = s->record->size_limit;
    r.encryption_key = const_cast<char*>(s->record->encryption_key);
    r.store_cache_size = uint32_t(s->memory_limit / 10);
    // A placeholder; start_full_scan sets the real limit before each attempt to open the scan.
    r.deletion_limit = kNoOffset;
    r.application_name = const_cast<char*>("DBQUILLAN");
    r.quiet = 1;
}

// A fresh scan: users loaded, positioned at the smallest sent offset.
bool start_full_scan(a_dbput_state* s) {
    // On false the parts made so far are left in place, and DBPutPoll calls finish_full_scan to
    // release them.
    if (s->sends) {
        s->commune = new (std::nothrow)
            SendUserCommune(s->msgrtn, s->errorrtn, s->logrtn, s->rescan_interval, !s->backed_up_only,
                            s->hooks, s->info, s->conn, s->synch, s->layer, s->memory_limit);
        if (s->commune == nullptr || s->commune->error()) return false;
        if (!s->lock_pauses.empty()) s->commune->setLockPauses(s->lock_pauses);
    }
    fill_request(s);
    s->scanning = true;
    s->new_full_scan = false;
    // A new scan may begin in older parts of the log, so the waiting lists are needed again until
    // the live log is reached.
    s->live_log = false;
    if (s->commune != nullptr) {
        // The users are loaded first, so that the ones carried over from the last scan can be
        // marked. The set is then emptied to apply once.
        s->commune->prepareForFullScan();
        s->commune->fakeSendTimeForUsers(&s->rescan_users);
        s->rescan_users.clearSet();
        if (s->commune->error()) return false;
    }
    uint64_t start = 0;
    if (!s->scan_range.empty()) {
        // A given range replaces the recorded position and also sets the stop offset.
        if (DBSetScanRange(s->errorrtn, s->scan_range.c_str(), &start, &s->range_stop) != 0) return false;
    } else {
        if (SQL_GetScanStartPos(s->conn, &start) != kSqlOk) return false;
        // With no position recorded the scan begins at the start of the log.
        if (start == kNoOffset) start = 0;
    }
    if (start != 0) {
        char text[32];
        a_redo_pos_format f{s->request.pos_hex, 0, s->request.pos_pages, kNoOffset, 0};
        RedoPosCustomString(start, text, sizeof text, &f);
        MessageByID(s->msgrtn, kMsgSendScanFrom, text);
    } else {
        MessageByID(s->msgrtn, kMsgSendScanFromStart);
    }
    // The log can move on between looking up its place and opening it. LOG_EXIT_MOVED from either
    // step leads to another attempt, up to ten; other codes are reported and end the start.
    for (unsigned attempt = 0; attempt < 10; ++attempt) {
        s->request.deletion_limit = s->sends ? SQL_GetLogConfirmed(s->conn) : kNoOffset;
        int16_t code = 0;
        s->scan = DBScanLogInit(&s->request, &code);
        if (s->scan == nullptr) {
            if (code == LOG_EXIT_MOVED) continue;
            MessageByID(s->errorrtn, kMsgSendScanFailed, int(code));
            return false;
        }
        // A fresh copy for each attempt, since the call gets a pointer and could change the value.
        uint64_t at = start;
        int rc = DBScanLogSetStart(s->scan, &at);
        if (rc == 0) return true;
        s->last_result = rc;
        end_scan(s);
        if (rc != LOG_EXIT_MOVED) {
            MessageByID(s->errorrtn, kMsgSendScanFailed, rc);
            return false;
        }
    }
    return false;
}

// Also cleans up after a start that failed halfway, because the scan and the commune are each
// tested for null. The scan is closed while the commune still exists, and the users due for a
// rescan are saved in the state before the commune is deleted; the next full scan needs them.
void finish_full_scan(a_dbput_state* s) {
    end_scan(s);
    if (s->commune != nullptr) {
        s->commune->cleanUpAfterFullScan();
        s->commune->getRescanUsers(&s->rescan_users);
        delete s->commune;
        s->commune = nullptr;
    }
    free_subscriptions(s);
    s->scanning = false;
}

}  // namespace

// Called by the scan for each piece of an entry. Pieces are joined until one arrives without
// continues_next, and that one triggers the handling. Returns the length taken, or -1 to stop the
// scan.
int OutputToMessage(a_output_param* param, a_output_share*, void* record) {
    a_dbput_state* s = *reinterpret_cast<a_dbput_state**>(param);
    const a_output_data* e = static_cast<const a_output_data*>(record);
    if (!e->continues_prev) s->text.clear();
    // A new operation begins: what is known about its own user and its subscribers must not carry
    // over from the previous one.
    if (e->undo_start) {
        s->user_named = s->user_was_receiver = false;
        s->any_receivers.clearSet();
    }
    if (e->data != nullptr && e->length > 0) {
        try {
            s->text.append(static_cast<const char*>(e->data), e->length);
        } catch (const std::bad_alloc&) {
            MessageByID(s->errorrtn, kMsgAgentOpNoMemory);
            return -1;
        }
    }
    // An incomplete text is not handled; the piece is just acknowledged.
    if (e->continues_next) return int(e->length);
    if (e->op_type >= OP_ROW_ARTICLES && e->op_type <= OP_ROW_USER_DELETE) uncomment_lines(&s->text);
    // Zero and all ones mean that the entry has no position, and the last known one stays in
    // force. The commune learns the offset before the entry is handled, so that what it sends is
    // tied to the right place in the log.
    if (e->position != 0 && e->position != kNoOffset) {
        s->position = e->position;
        if (s->commune != nullptr) s->commune->setCurLogOffset(&e->position);
    }
    int rc = handle_entry(s, e);
    // The send calls in handle_entry return nothing, so their failures are picked up here.
    if (rc == 0 && s->commune != nullptr && s->commune->error()) rc = -1;
    return rc == 0 ? int(e->length) : -1;
}

// Returns 1 with the state in *out, or 0 with *out null. Nothing is scanned yet; the first
// DBPutPoll does that.
int DBPutInit(a_dbput_state** out, const a_quillan_sql* record, a_sql_info* info, a_sql_connect* conn,
              ToolHookList* hooks, a_message_layer* layer, a_put_progress progress,
              a_update_gui_parms* progress_parm, a_quillan_wait_callback sleep, unsigned send_period,
              unsigned rescan_interval, MsgFail* fail) {
    *out = nullptr;
    a_dbput_state* s = new (std::nothrow) a_dbput_state;
    if (s == nullptr) return 0;
    s->cell = s;
    s->record = record;
    s->info = info;
    s->conn = conn;
    s->hooks = hooks;
    s->layer = layer;
    s->progress = progress;
    s->progress_parm = progress_parm;
    s->sleep = sleep;
    s->errorrtn = record->errorrtn;
    s->msgrtn = record->msgrtn;
    // Log output falls back to the message callback, and warnings fall back to whatever the log
    // output uses.
    s->logrtn = record->logrtn != nullptr ? record->logrtn : record->msgrtn;
    s->warningrtn = record->warningrtn != nullptr ? record->warningrtn : s->logrtn;
    s->send_period = send_period;
    s->rescan_interval = rescan_interval;
    s->memory_limit = record->memory_limit;
    s->backed_up_only = (record->more_flags & QUILLAN_MORE_BACKED_UP_ONLY) != 0;
    s->run_once = (record->flags & QUILLAN_FLAG_ONCE) != 0;
    s->triggers = (record->flags & QUILLAN_FLAG_TRIGGERS) != 0;
    s->verbose = (record->flags & QUILLAN_FLAG_VERBOSE) != 0;
    s->rename = (record->more_flags & QUILLAN_MORE_RENAME_LOG) != 0;
    s->bouncing_deletes = SQL_GetBouncingDeletes(conn);
    s->bouncing_updates = SQL_GetBouncingUpdates(conn);
    s->sends = sends(record);
    s->receives = receives(record);
    s->fail = fail;
    try {
        s->connect = record->connectparms != nullptr ? record->connectparms : "";
        s->log_dir = record->log_directory != nullptr ? record->log_directory : "";
        s->scan_range = record->scan_range != nullptr ? record->scan_range : "";
        const char* mirror = record->mirror_log_directory;
        // A directory in the record takes precedence over the one known to the database.
        if (mirror == nullptr || *mirror == 0) mirror = SQL_GetMirrorDirectoryName(conn);
        s->mirror_dir = mirror != nullptr ? mirror : "";
    } catch (const std::bad_alloc&) {
        delete s;
        return 0;
    }
    if (s->sends) {
        // Needed by the commune alone, so a receiving agent does without this connection.
        s->synch = SQL_Connect(info, kConnSynch, "SYNCH", nullptr);
        if (s->synch == nullptr) {
            delete s;
            return 0;
        }
    }
    *out = s;
    return 1;
}

// Makes one pass to the end of the log. Returns 0 after a failure, with the scan closed so that
// the next call begins anew, and 1 otherwise. *countdown is then the send period until the next
// call, or -1 when no further pass is wanted. *sent is set only when the pass ran to its end, not
// when it was stopped.
int DBPutPoll(a_dbput_state* s, int* countdown, int* sent) {
    if (!s->scanning) {
        if (!start_full_scan(s)) {
            finish_full_scan(s);
            return 0;
        }
    } else if (s->commune != nullptr) {
        s->commune->prepareForScanToContinue();
        s->commune->issueResends();
    }
    if (s->commune != nullptr && s->commune->error()) {
        // If retries are allowed, the failure is recorded as one of the message link, so the agent
        // can try again later; the pass fails in either case.
        if (s->fail != nullptr && s->fail->max_retries() != 0) {
            s->fail->SetMSGLinkFail(MsgFail::kSend);
            s->commune->clearError();
        }
        finish_full_scan(s);
        return 0;
    }
    if (s->progress != nullptr) {
        // The progress callback takes a writable pointer, hence the local copies.
        std::string scan = lang_text(kMsgSendStatusScan), send = lang_text(kMsgSendStatusSend);
        s->progress(s->progress_parm, 3, 0, 0, scan.data());
        s->progress(s->progress_parm, 2, 0, 0, send.data());
    }
    // Polling gets a copy, so the stop offset of the range remains for later passes.
    uint64_t stop = s->range_stop;
    int rc = DBScanLogPoll(s->scan, 0, nullptr, &stop);
    s->last_result = rc;
    // Tested before the result code, because a requested stop ends the scan with -1 from the
    // callback and would otherwise be reported as a failure.
    if (s->stopping) {
        // The next run scans again from what the users were recorded as sent.
        s->last_result = LOG_EXIT_CANCELLED;
        finish_full_scan(s);
        s->stopping = false;
        *countdown = s->run_once ? -1 : int(s->send_period);
        return 1;
    }
    // Neither code is an error: the pass is completed and a new scan follows. After a rename the
    // wish is cleared, so the log is not renamed again.
    if (rc == LOG_EXIT_MOVED) {
        s->new_full_scan = true;
    } else if (rc == LOG_EXIT_RENAMED) {
        s->rename = false;
        s->new_full_scan = true;
    } else if (rc != 0 && rc != LOG_EXIT_NO_MORE && rc != LOG_EXIT_STOP && rc != LOG_EXIT_FILE_END) {
        MessageByID(s->errorrtn, kMsgSendScanFailed, rc);
        finish_full_scan(s);
        return 0;
    }
    if (s->commune != nullptr) {
        // The end-of-log work comes before the truncation point is read and before the scan may be
        // closed.
        if (!s->commune->error()) s->commune->cleanUpAfterHitEndOfLog(s->run_once);
        if (s->commune->error()) {
            finish_full_scan(s);
            return 0;
        }
    }
    if (s->sends) {
        // Tells the scan how far the log is no longer needed. This takes an open scan, so it must
        // come before finish_full_scan.
        uint64_t trunc = kNoOffset;
        if (SQL_GetTruncation(s->conn, &trunc) == kSqlOk && trunc != kNoOffset &&
            DBScanLogSetTrunc(s->scan, 112, trunc) != 0 && s->request.source_mode == 0) {
            // Only a live log can be truncated; old log files are left as they are.
            finish_full_scan(s);
            return 0;
        }
    }
    *sent = 1;
    if (!s->run_once && s->commune != nullptr) {
        *countdown = int(s->send_period);
        // The scan stays open for the next poll unless the users are due for a rescan or the log
        // has moved.
        if (!s->commune->isTimeForRescan() && !s->new_full_scan) {
            // The counter runs over the life of the state, so the message appears once and not at
            // every poll.
            if (s->end_polls++ == 0)
                MessageByID(s->msgrtn, kMsgSendScanKept, lang_text(kMsgSendKeepOpen).c_str());
            return 1;
        }
    } else {
        *countdown = -1;
    }
    finish_full_scan(s);
    return 1;
}

// The commune was given the synch connection, so the scan and the commune are finished before it
// is disconnected.
void DBPutFini(a_dbput_state* s) {
    if (s == nullptr) return;
    finish_full_scan(s);
    if (s->synch != nullptr) SQL_Disconnect(s->synch);
    delete s;
}

// Takes effect at the next full scan. An open scan's request points into this string, so it must
// be set between scans. Null or an empty path selects the live log.
void DBPutSetLogFile(a_dbput_state* s, const char* path) {
    s->log_file = path != nullptr ? path : "";
}

// Reaches the commune when the next full scan creates it; one that already exists keeps its
// pauses.
void DBPutSetLockPauses(a_dbput_state* s, const std::vector<unsigned>& ms) {
    s->lock_pauses = ms;
}

// Null between scans and when the agent does not send. The state owns the commune and deletes it
// in finish_full_scan, so the pointer must not be kept across polls.
SendUserCommune* DBPutCommune(a_dbput_state* s) {
    return s->commune;
}
