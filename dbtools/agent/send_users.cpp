/*
 * Tracks how far the log has been sent to, received from and confirmed for each remote user, and
 * routes the operations met by a log scan to the users due to get them. prepareForFullScan loads
 * the users from the database, setCurLogOffset makes each one active as the scan moves on, and the
 * send calls narrow their target set to active users before handing the work to the depot. Bit
 * sets indexed by user id record who is active, waiting for a rescan or failed. The end-of-log
 * cleanup then adds the commits and confirmations still due and flushes.
 */
#include "dbtools/agent/send_users.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "dbtools/agent/agent_rows.h"
#include "dbtools/agent/agent_util.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/log/redo_pos.h"
#include "frame/messages.h"

namespace {

std::string decimal(uint64_t pos) {
    a_redo_pos_format f{0, 0, 0, ~uint64_t(0), 0};
    char b[32];
    RedoPosCustomString(pos, b, sizeof b, &f);
    return b;
}

}  // namespace

// ---- One remote user ----

SendUser::SendUser(const a_user_row& r, bool confirm_all)
    : id_(r.user_id),
      send_count_(r.send_count),
      resend_count_(r.resend_count),
      log_sent_(r.log_sent),
      confirm_sent_(r.confirm_sent),
      rereceive_count_(r.rereceive_count),
      log_received_(r.log_received),
      confirm_received_(r.confirm_received),
      consolidate_(r.consolidate),
      timeout_(r.timing.timeout),
      address_(r.user_name, r.type_name, r.address),
      send_now_(r.timing.send_now != 0),
      period_passed_(r.timing.period_passed != 0),
      confirm_all_(confirm_all) {
    commit_needed_ = send_count_ == 0;
    // A stored kNoOffset means a resend has to be requested, so both flags go up whatever
    // log_received_ says.
    if (confirm_received_ == kNoOffset)
        resend_request_needed_ = confirmation_needed_ = true;
    else
        confirmation_needed_ = log_received_ > confirm_received_;
    if (confirm_all_ && confirmation_needed_) confirm_received_ = log_received_;
}

void SendUser::getResendData(uint64_t* offset, uint32_t* count) {
    *offset = log_received_;
    *count = rereceive_count_;
}

// Fills the header from the state as it stands before the message is counted; the counters move on
// only in msgWasSent, so a message that is filled but not sent uses up no serial.
uint32_t SendUser::fillMsgHeaderBeforeSend(unsigned revision, unsigned type, const uint64_t* last,
                                           a_msg_header* h, char* text, size_t text_size) {
    if (confirm_all_) confirm_received_ = log_received_;
    h->revision = revision;
    h->type = type;
    h->confirm = confirm_received_;
    // prev is 0 while no message has yet moved log_sent_ on. With one partial message sent,
    // send_count_ 1 equals serial_ 1 plus confirmations_ 0, giving 0; after a commit send_count_
    // is 2 and serial_ 0, so prev becomes log_sent_.
    h->prev = send_count_ == serial_ + confirmations_ ? 0 : log_sent_;
    h->last = *last;
    h->serial = serial_;
    h->resend = resend_count_;
    if (text != nullptr && text_size > 0) {
        std::snprintf(text, text_size, "%u-%s-%s-%u", resend_count_, decimal(h->prev).c_str(),
                      decimal(*last).c_str(), serial_);
    }
    return send_count_;
}

bool SendUser::msgWasSent(a_sql_connect* conn, unsigned type, const uint64_t* last, bool ended,
                          bool confirmation_only) {
    if (confirmation_only && type != kMsgOperationsWithCommit && *last <= log_sent_) {
        // Nothing of a transaction: the next message takes the same serial, so the receiver may
        // take a confirmation at once without leaving a gap in the serials behind it.
        ++confirmations_;
    } else if (type == kMsgOperationsWithCommit || *last > log_sent_) {
        log_sent_ = *last;
        serial_ = 0;
    } else {
        ++serial_;
    }
    ++send_count_;
    // The header just sent carried confirm_received_, so whatever confirmation or resend request
    // was pending has gone out with it.
    send_now_ = confirmation_needed_ = resend_request_needed_ = false;
    if (ended) {
        commit_needed_ = false;
        unended_ = 0;
    } else {
        ++unended_;
    }
    // Stores the new positions in the database. A failure sets error_, which is not reset here, so
    // later calls for this user return false as well.
    if (conn != nullptr &&
        SQL_RemoteSent(conn, address_.getUserName(), &log_sent_, &confirm_received_) != kSqlOk)
        error_ = true;
    return !error_;
}

void SendUser::setLogReceived(const uint64_t* current, const uint64_t* received) {
    if (*received > log_received_ && *received != kNoOffset) {
        // Taken only once this site's own messages up to the scan have gone out.
        if (log_sent_ != 0 && (*current == kNoOffset || log_sent_ <= *current)) log_received_ = *received;
    }
    // Nothing new to confirm: with confirm_received_ 300, an incoming 200 returns here, while 400
    // goes on and asks for a confirmation. If confirm_received_ is kNoOffset, the pending resend
    // request stands until log_received_ has reached the offset. An incoming kNoOffset is never
    // stopped here.
    if (*received != kNoOffset && confirm_received_ >= *received &&
        (confirm_received_ != kNoOffset || log_received_ < *received))
        return;
    confirm_received_ = *received;
    confirmation_needed_ = true;
}

// Two separate reasons to write: something received is unconfirmed, which waits for the user's
// period, or something sent is still unconfirmed by the user, which waits for send_now_. force
// skips both waits.
bool SendUser::isConfirmationNeeded(bool force) const {
    return (confirmation_needed_ && (force || period_passed_)) ||
           (confirm_sent_ < log_sent_ && (force || send_now_));
}

// ---- The commune ----

SendUserCommune::SendUserCommune(a_message_callback msgrtn, a_message_callback errorrtn,
                                 a_message_callback logrtn, unsigned rescan_interval, bool confirm_all,
                                 ToolHookList* hooks, a_sql_info* info, a_sql_connect* conn,
                                 a_sql_connect* synch, a_message_layer* layer, size_t memory_limit)
    : depot_(msgrtn, errorrtn, logrtn, conn, hooks, layer, memory_limit),
      msgrtn_(msgrtn),
      errorrtn_(errorrtn),
      fixed_interval_(rescan_interval != 0),
      interval_(rescan_interval),
      confirm_all_(confirm_all),
      info_(info),
      conn_(conn),
      synch_(synch) {
    try {
        // The vector is indexed by user id, with null for ids not in use, so every walk over it
        // has to skip nulls.
        users_.resize(20);
    } catch (const std::bad_alloc&) {
        error_ = true;
    }
}

SendUserCommune::~SendUserCommune() {
    for (SendUser* u : users_) {
        if (u == nullptr) continue;
        // The depot was given this pointer when the account was opened, so the account is closed
        // before the user is deleted.
        depot_.closeUserAccount(u);
        delete u;
    }
}

size_t SendUserCommune::userCount() const {
    return size_t(std::count_if(users_.begin(), users_.end(), [](SendUser* u) { return u != nullptr; }));
}

// Succeeds only if the cursor ran to its end. Running out of memory is turned into a return code
// so that the cursor is still closed; rows may then hold a partial list.
bool SendUserCommune::readUsers(std::vector<a_user_row>* rows) {
    if (SQL_InitUserCursor(conn_) != kSqlOk) return false;
    int rc;
    try {
        a_user_row r;
        while ((rc = SQL_GetUser(conn_, &r)) == kSqlOk) rows->push_back(r);
    } catch (const std::bad_alloc&) {
        rc = kSqlNoMemory;
    }
    SQL_FiniUserCursor(conn_);
    return rc == kSqlNoRows;
}

// Takes ownership of u: on a false return it has already been deleted, and the caller must not
// touch it.
bool SendUserCommune::addUser(SendUser* u) {
    uint32_t id = u->getUserID();
    try {
        if (id >= users_.size()) users_.resize(std::max<size_t>(id + 1, users_.size() * 2));
        // Queues two events by log position. With logSent 500 and confirmSent 300, has_current_ is
        // cleared once the scan is past 300 and the user becomes active once it is past 500.
        actions_.emplace(u->logSent(), std::make_pair(id, true));
        actions_.emplace(u->confirmSent(), std::make_pair(id, false));
    } catch (const std::bad_alloc&) {
        u->error_ = true;
        delete u;
        return false;
    }
    users_[id] = u;
    if (!depot_.openUserAccount(u)) u->error_ = true;
    if (u->consolidated()) consolidated_ = id;
    has_current_.set(id);
    return true;
}

void SendUserCommune::prepareForFullScan() {
    std::vector<a_user_row> rows;
    if (!readUsers(&rows)) {
        error_ = true;
        return;
    }
    for (const a_user_row& r : rows) {
        if (user(r.user_id) != nullptr) continue;  // one row per user
        SendUser* u = new (std::nothrow) SendUser(r, confirm_all_);
        if (u == nullptr || !addUser(u)) error_ = true;
    }
}

// Compares the users in memory with fresh database rows so that the scan can go on from where it
// is. Users who can't simply carry on are expelled and left to a later rescan.
void SendUserCommune::prepareForScanToContinue() {
    std::vector<a_user_row> rows;
    if (!readUsers(&rows)) {
        error_ = true;
        return;
    }
    BitSet seen(0u);
    for (const a_user_row& r : rows) {
        seen.set(r.user_id);
        SendUser* u = user(r.user_id);
        if (u == nullptr) {
            // A user who appeared after the scan began has missed the earlier log, so it isn't
            // added; the temporary object only supplies its timeout to the rescan timer.
            SendUser probe(r, confirm_all_);
            startRescanTimer(&probe);
            continue;
        }
        // The send position in memory no longer agrees with the database, for example log_sent_
        // 900 against a row holding 700, so continuing from here would send the wrong range.
        if (u->resend_count_ != r.resend_count || r.confirm_sent < u->confirm_sent_ ||
            u->log_sent_ != r.log_sent) {
            expellUser(r.user_id);
            continue;
        }
        // Built only to apply the constructor's rules to the new row. The receive side and timing
        // flags are copied from it, while the serial and send counters of the live user stay as
        // they are.
        SendUser fresh(r, confirm_all_);
        u->rereceive_count_ = r.rereceive_count;
        u->log_received_ = r.log_received;
        u->confirm_received_ = fresh.confirm_received_;
        u->confirm_sent_ = r.confirm_sent;
        u->resend_request_needed_ = fresh.resend_request_needed_;
        u->confirmation_needed_ = fresh.confirmation_needed_;
        u->send_now_ = fresh.send_now_;
        u->period_passed_ = fresh.period_passed_;
    }
    for (uint32_t id = 0; id < users_.size(); ++id)
        if (users_[id] != nullptr && !seen.isSet(id)) expellUser(id);
}

void SendUserCommune::setCurLogOffset(const uint64_t* offset) {
    current_ = *offset;
    // The comparison is strict: a user whose log_sent_ is 500 is still inactive at 500 and active
    // at 501, so what was already sent isn't sent again.
    while (!actions_.empty() && actions_.begin()->first < current_) {
        auto [id, activate] = actions_.begin()->second;
        actions_.erase(actions_.begin());
        if (activate) {
            // Events of expelled users stay in the queue, so the id is checked here before it can
            // become active again.
            if (!rescan_.isSet(id) && !failed_.isSet(id) && user(id) != nullptr) active_.set(id);
        } else {
            has_current_.clear(id);
        }
    }
}

// Makes the next end-of-log cleanup send a commit at the current offset to every active user, even
// if no operation concerned them.
void SendUserCommune::enteringLiveLog() {
    if (current_ == kNoOffset) return;
    for_each_member(active_, [&](uint32_t id) {
        if (SendUser* u = user(id)) u->commit_needed_ = true;
    });
}

void SendUserCommune::issueResends() {
    for (SendUser* u : users_)
        if (u != nullptr && u->isResendRequestNeeded()) depot_.appendResend(u->getUserID());
}

void SendUserCommune::userGotMsg(uint32_t id, const uint64_t* offset) {
    if (SendUser* u = user(id)) u->setLogReceived(&current_, offset);
}

void SendUserCommune::fakeSendTimeForUsers(BitSet* users) {
    for_each_member(*users, [&](uint32_t id) {
        if (SendUser* u = user(id)) u->fakeSendPeriodPassed();
    });
}

// Adds to out before intersecting, so out must come in empty.
void SendUserCommune::narrow(BitSet* users, BitSet* out) {
    out->orWith(users);
    out->andWith(&active_);
}

void SendUserCommune::sendOperation(BitSet* users, char letter, size_t length, const char* text) {
    BitSet to(0u);
    narrow(users, &to);
    if (to.isEmpty()) return;
    depot_.sendOperation(&to, letter, length, text);
    handleMsgErrors();
}

void SendUserCommune::sendCommit(BitSet* users) {
    BitSet to(0u);
    narrow(users, &to);
    if (to.isEmpty()) return;
    depot_.sendCommit(&to, &current_);
    handleMsgErrors();
}

// Sends the rows of a query to the users one column at a time: V for a plain value, E for an
// escaped one, N for null, and P pieces closed by D for a long column. A single C follows the last
// row, and only if nothing failed.
void SendUserCommune::sendSyncRows(BitSet* users, size_t length, const char* query) {
    BitSet to(0u);
    narrow(users, &to);
    if (to.isEmpty()) return;
    std::string text(query, length);
    unsigned columns = 0;
    if (synch_ == nullptr || SQL_Open(synch_, "SYNCH", text.c_str(), &columns, 0, 0) != kSqlOk) {
        error_ = true;
        return;
    }
    // Leaves work open on synch_. startSubscription clears the flag when it succeeds; otherwise
    // the end-of-log cleanup rolls the work back.
    synch_open_ = true;
    // The cursor holds the database's read lock until it closes, and a copy larger than a message
    // sends (and records) messages meanwhile: recorded on the main connection they would wait for
    // that lock, so they are recorded beside the cursor.
    a_sql_connect* record = depot_.recordConnection();
    depot_.recordOn(synch_);
    char* escaped = nullptr;
    size_t capacity = 0, n = 0;
    auto value = [&](char plain, char with_marks, const char* data, size_t len, bool force) {
        if (!escape_text(data, len, &escaped, &capacity, &n, force)) {
            MessageByID(errorrtn_, kMsgAgentOpNoMemory);
            error_ = true;
            return false;
        }
        if (n > 0)
            depot_.sendColValue(&to, with_marks, n, escaped);
        else
            depot_.sendColValue(&to, plain, len, data);
        return !depot_.error();
    };
    int rc;
    while (!error() && (rc = SQL_Fetch(synch_, "SYNCH")) == kSqlOk) {
        for (unsigned i = 0; i < columns && !error(); ++i) {
            a_value v{};
            rc = SQL_GetValue(synch_, i, &v);
            if (rc == kSqlLongColumn) {
                // A piece shorter than kPieceSize ends the column. Two and a half pieces give
                // three P and a D; exactly two give two P, then an empty fetch that sends only the
                // D.
                for (unsigned offset = 0;; offset += kPieceSize) {
                    rc = SQL_GetPiece(synch_, i, offset, &v);
                    if (rc == kSqlNoRows) {
                        v.length = 0;
                        v.data = "";
                    } else if (rc != kSqlOk) {
                        error_ = true;
                        break;
                    }
                    if (v.length > 0 && !value('P', 'P', v.data, v.length, true)) break;
                    if (v.length < kPieceSize) {
                        depot_.sendColValue(&to, 'D', 0, "");
                        break;
                    }
                }
            } else if (rc != kSqlOk) {
                error_ = true;
            } else if (v.is_null) {
                depot_.sendColValue(&to, 'N', 0, "");
            } else {
                value('V', 'E', v.data != nullptr ? v.data : "", v.length, false);
            }
        }
    }
    // Reached after a failure too, so the buffer, the cursor and the depot's recording connection
    // are restored on every path once the query is open.
    std::free(escaped);
    SQL_Close(synch_, "SYNCH");
    depot_.recordOn(record);
    if (!error()) depot_.sendOperation(&to, 'C', 0, "");
    handleMsgErrors();
}

void SendUserCommune::startSubscription(BitSet* users, uint32_t publication, size_t length,
                                        const char* value) {
    BitSet to(0u);
    narrow(users, &to);
    if (to.isEmpty()) return;
    std::vector<std::string> names;
    for_each_member(to, [&](uint32_t id) {
        if (SendUser* u = user(id)) names.emplace_back(u->getMsgAddress()->getUserName());
    });
    if (synch_ == nullptr ||
        SQL_StartSubscription(synch_, publication, names, unsigned(length), value) != kSqlOk)
        error_ = true;
    else
        synch_open_ = false;
}

void SendUserCommune::lockTablesInPub(size_t length, const char* text) {
    std::string statement(text, length);
    // Each entry allows one attempt followed by its pause, so the number of entries is the number
    // of tries.
    for (unsigned pause : lock_pauses_) {
        if (synch_ != nullptr && SQL_ExecuteImmediate(synch_, statement.c_str()) == kSqlOk) {
            synch_open_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    // Without the locks the subscription's first rows could miss changes made meanwhile.
    error_ = true;
}

// Drops the user from this scan and marks it for a rescan. Its timeout is read by
// startRescanTimer, so the delete has to come last.
void SendUserCommune::expellUser(uint32_t id) {
    SendUser* u = user(id);
    if (u == nullptr) return;
    depot_.closeUserAccount(u);
    users_[id] = nullptr;
    active_.clear(id);
    has_current_.clear(id);
    rescan_.set(id);
    startRescanTimer(u);
    delete u;
}

void SendUserCommune::startRescanTimer(SendUser* u) {
    // Without a fixed interval the shortest timeout wins: 300, then 120, then 600 leaves 120. This
    // runs before the started check, so later users can still shorten the interval.
    if (!fixed_interval_ && (interval_ == 0 || u->getResendTimeout() < interval_))
        interval_ = u->getResendTimeout();
    if (timer_started_) return;
    timer_started_ = true;
    if (conn_ != nullptr) SQL_MarkResendTime(conn_);
    MessageByID(msgrtn_, kMsgSendRescanTimer);
}

bool SendUserCommune::isTimeForRescan() {
    return timer_started_ && conn_ != nullptr && SQL_IsResendTime(conn_, interval_) == 1;
}

void SendUserCommune::handleMsgErrors() {
    BitSet failed(0u);
    depot_.GetSendErrorUsers(&failed);
    for_each_member(failed, [&](uint32_t id) {
        if (rescan_.isSet(id) || failed_.isSet(id)) return;
        expellUser(id);
        // expellUser has just marked the user for a rescan; moving it to failed_ instead keeps it
        // from counting as one still waiting.
        rescan_.clear(id);
        failed_.set(id);
    });
    uint32_t count = 0;
    for_each_member(failed_, [&](uint32_t) { ++count; });
    // The whole run fails at the 21st failed user, or when a failure leaves no users and none
    // waiting for a rescan.
    if (count > 20 || (!failed.isEmpty() && userCount() == 0 && rescan_.isEmpty())) error_ = true;
}

void SendUserCommune::cleanUpAfterHitEndOfLog(bool force) {
    if (synch_open_) {
        synch_open_ = false;
        if (SQL_Rollback(synch_) != kSqlOk) {
            error_ = true;
            return;
        }
    }
    BitSet commit(0u), confirm(0u), flush(0u);
    for (SendUser* u : users_) {
        if (u == nullptr) continue;
        uint32_t id = u->getUserID();
        // A user the scan hasn't caught up with is left alone, unless nothing was ever sent to it,
        // in which case it can still get its first message.
        if (!active_.isSet(id) && u->sendCount() == 0) continue;
        bool c = current_ != kNoOffset && u->isCommitNeeded();
        bool k = u->isConfirmationNeeded(force);
        if (c) commit.set(id);
        if (k) confirm.set(id);
        if (c || k || u->isFlushNeeded() || force) flush.set(id);
    }
    // The flush comes last so that it takes in the commits and any messages started for
    // confirmations.
    if (!commit.isEmpty()) depot_.sendCommit(&commit, &current_);
    depot_.newMsgIfNeeded(&confirm);
    depot_.flushUserMsgs(&flush);
    handleMsgErrors();
}

// Flushes active users only and, unlike the end-of-log cleanup, adds no commits or confirmations.
void SendUserCommune::cleanUpAfterFullScan() {
    BitSet all(&active_);
    depot_.flushUserMsgs(&all);
    handleMsgErrors();
}
