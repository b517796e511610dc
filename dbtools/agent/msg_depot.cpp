/*
 * Turns appends for sets of users into shared messages and sends them through the message layer.
 * An append runs through dispatch, which splits messages whose users part, appends to each message
 * concerned and, when one is full, flushes it and tries again on what follows. Accounts and the
 * dist of each live message describe the same relation from both ends, so they must change
 * together. A flush serves the whole dist, moves an unfinished transaction to a carry message and
 * parks the old one in finished_ until its failures are collected. Once set, error_ stays set; the
 * append calls return nothing, so callers must read error().
 */
#include "dbtools/agent/msg_depot.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "dbtools/agent/agent_hooks.h"
#include "dbtools/agent/agent_util.h"
#include "dbtools/agent/remote_users.h"
#include "frame/messages.h"

// ---- One message being built ----

MsgDepotMsg::MsgDepotMsg(MsgDepotMsgInfo* info, BitSet* users) : dist(users), info_(info) {
    // Compression 0 to 9 fixes revision 10. Other values, such as the default -1, start at 1 or 2,
    // which appendColValue may raise.
    revision = info->compression >= 0 && info->compression <= 9 ? 10 : info->send_5002 ? 1 : 2;
    if (MessageNew(info->layer, info->compression, &message) != kMsgOk ||
        MessageAppend(info->layer, &message, 'U', info->publisher, std::strlen(info->publisher), true) !=
            kMsgOk) {
        MessageFree(info->layer, message);
        message = nullptr;
        failed = true;
    }
    if (dist.error()) failed = true;
}

// The commit and resend state is copied along with the content, because flushToUser derives the
// header's type and end position from it. send_errors starts empty, as it belongs to the sends of
// one message.
MsgDepotMsg::MsgDepotMsg(MsgDepotMsgInfo* info, const MsgDepotMsg& other, BitSet* users)
    : dist(users),
      last_commit(other.last_commit),
      revision(other.revision),
      resends(other.resends),
      commits(other.commits),
      only_u(other.only_u),
      info_(info) {
    if (other.message == nullptr || MessageDuplicate(info->layer, other.message, &message) != kMsgOk) {
        message = nullptr;
        failed = true;
    }
    if (dist.error()) failed = true;
}

MsgDepotMsg::~MsgDepotMsg() {
    MessageFree(info_->layer, message);
}

// A full message is an expected result that makes the depot flush and retry, so it does not set
// failed; other errors do.
int MsgDepotMsg::translate(unsigned short code) {
    if (code == kMsgOk) return 0;
    if (code == kMsgFull) return 2;
    failed = true;
    return 1;
}

int MsgDepotMsg::appendOp(char letter, size_t length, const char* text) {
    if (message == nullptr) return 1;
    int rc = translate(MessageAppend(info_->layer, &message, letter, text, length, false));
    if (rc == 0) only_u = false;
    return rc;
}

int MsgDepotMsg::appendColValue(char letter, size_t length, const char* text) {
    int rc = appendOp(letter, length, text);
    if (rc == 0 && revision != 10) {
        // The revision only rises: 'E' lifts 1 or 2 to 3, and after a 'P' it leaves 4 in place.
        if (letter == 'P')
            revision = 4;
        else if (letter == 'E' && revision < 3)
            revision = 3;
    }
    return rc;
}

// The offset 0x100 is written as 0000000000000100. commits and last_commit change only once both
// the 'R' and the 'M' are in.
int MsgDepotMsg::appendCommit(const uint64_t* offset) {
    if (message == nullptr) return 1;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIX64, *offset);
    int rc = translate(MessageAppend(info_->layer, &message, 'R', hex, 16, false));
    if (rc == 0) rc = translate(MessageAppend(info_->layer, &message, 'M', "", 0, true));
    if (rc != 0) return rc;
    only_u = false;
    ++commits;
    last_commit = *offset;
    return 0;
}

// Three fields of 8 hex digits: count 2 and offset 0x1234 give 00000002, 00000000 and 00001234, so
// 24 characters and a terminator.
int MsgDepotMsg::appendResend(const uint64_t* offset, uint32_t count) {
    if (message == nullptr) return 1;
    char text[25];
    std::snprintf(text, sizeof text, "%08" PRIX32 "%08" PRIX32 "%08" PRIX32, count, uint32_t(*offset >> 32),
                  uint32_t(*offset));
    int rc = translate(MessageAppend(info_->layer, &message, 'T', text, 24, true));
    if (rc != 0) return rc;
    only_u = false;
    ++resends;
    return 0;
}

// An open tail matters only behind a commit or resend, since such a message is sent with the type
// that says it ends with a commit. Without either it goes out as a piece of a larger transaction.
bool MsgDepotMsg::hasDangerousPartialTran() const {
    if (message == nullptr || (commits == 0 && resends == 0)) return false;
    size_t partial = 0;
    return MessageGetPartialBlockLen(info_->layer, message, &partial) == kMsgOk && partial > 0;
}

int MsgDepotMsg::transferPartialTran(MsgDepotMsg* other) {
    if (message == nullptr || other->message == nullptr) return 1;
    int rc = translate(MessageTransferPartialBlock(info_->layer, other->message, message));
    if (rc == 0) other->only_u = false;
    return rc;
}

int MsgDepotMsg::flushToUser(MsgDepotUserInterface* user) {
    const uint32_t id = user->getUserID();
    const bool ended = commits > 0 || resends > 0;
    const unsigned type = ended ? kMsgOperationsWithCommit : kMsgOperationsWithNoCommit;
    // last_commit is all ones until a commit is appended. A message with only a resend or an open
    // transaction therefore reports the user's previous end position.
    uint64_t last = last_commit != ~uint64_t(0) ? last_commit : user->getPrevMsgEndPos();
    int result = 1;
    if (message != nullptr) {
        a_msg_header header;
        char text[50] = {};
        // The header is filled before msgWasSent is called, as a recipient may move its end
        // position on there and the header needs the earlier one.
        uint32_t count = user->fillMsgHeaderBeforeSend(revision, type, &last, &header, text, sizeof text);
        const MsgAddress* a = user->getMsgAddress();
        MessageByID(info_->msgrtn, kMsgDepotSending, a->getUserName(), text);
        unsigned short rc = MessageSend(info_->layer, a->getUserName(), a->getAddressType(),
                                        a->getAddressStr(), header, message, count);
        if (rc == kMsgOk) {
            const bool recorded = user->msgWasSent(info_->conn, type, &last, ended, only_u);
            if (info_->hooks != nullptr && info_->conn != nullptr)
                CallDbquillanHook(info_->conn, info_->hooks, "sp_hook_dbquillan_message_sent", 0,
                                  "remote user", a->getUserName(), nullptr, nullptr);
            result = recorded ? 0 : kNotRecorded;
        } else {
            MessageErrString(info_->errorrtn, kMsgDepotSendFailed, rc);
        }
    }
    // Only a message that did not go out marks its user; kNotRecorded does not. In both cases the
    // user leaves dist, and the last one to leave frees the content.
    if (result == 1) send_errors.set(id);
    dist.clear(id);
    if (dist.isEmpty()) {
        MessageFree(info_->layer, message);
        message = nullptr;
    }
    return result;
}

void MsgDepotMsg::removeUserFromDistList(uint32_t id) {
    dist.clear(id);
}

// ---- The depot ----

MsgDepot::MsgDepot(a_message_callback msgrtn, a_message_callback errorrtn, a_message_callback logrtn,
                   a_sql_connect* conn, ToolHookList* hooks, a_message_layer* layer, size_t memory_limit)
    : memory_limit_(memory_limit) {
    info_.conn = conn;
    info_.layer = layer;
    info_.hooks = hooks;
    info_.msgrtn = msgrtn;
    info_.errorrtn = errorrtn;
    info_.logrtn = logrtn;
    // Without a connection, compression stays -1 and the publisher empty, so messages start at
    // revision 2.
    if (conn != nullptr && conn->info != nullptr) {
        info_.compression = SQL_GetCompression(conn);
        info_.send_5002 = SQL_GetSend5002(conn);
        if (SQL_GetPublisher(conn, info_.publisher) != kSqlOk) info_.publisher[0] = 0;
    }
    try {
        accounts_.resize(10);
    } catch (const std::bad_alloc&) {
        error_ = true;
    }
}

// Messages still live are dropped unsent, so flush first. The layer must still exist, because each
// destructor gives its content back to it.
MsgDepot::~MsgDepot() {
    for (MsgDepotMsg* m : live_) delete m;
    for (MsgDepotMsg* m : finished_) delete m;
}

MsgDepot::Account* MsgDepot::account(uint32_t id) {
    if (id >= accounts_.size() || accounts_[id].user == nullptr) return nullptr;
    return &accounts_[id];
}

const MsgDepotMsg* MsgDepot::currentMessage(uint32_t id) const {
    return id < accounts_.size() ? accounts_[id].msg : nullptr;
}

size_t MsgDepot::heldMessages() const {
    return live_.size();
}

bool MsgDepot::openUserAccount(MsgDepotUserInterface* user) {
    uint32_t id = user->getUserID();
    try {
        // Doubling avoids a resize for each new id: with 10 slots, id 10 gives max(11, 20) = 20. A
        // resize moves the accounts, so no Account pointer may be held across this call.
        if (id >= accounts_.size()) accounts_.resize(std::max<size_t>(id + 1, accounts_.size() * 2));
        accounts_.at(id) = Account{user, nullptr};
        live_.reserve(accounts_.size() * 2 + 4);
    } catch (const std::exception&) {
        error_ = true;
        return false;
    }
    return true;
}

// Drops the user's unsent operations. Others sharing the message keep it; the last user to leave
// deletes it.
void MsgDepot::cancelPendingMsg(uint32_t id) {
    Account* a = account(id);
    if (a == nullptr || a->msg == nullptr) return;
    MsgDepotMsg* m = a->msg;
    a->msg = nullptr;
    m->removeUserFromDistList(id);
    if (m->dist.isEmpty()) {
        live_.erase(std::find(live_.begin(), live_.end(), m));
        delete m;
    }
}

void MsgDepot::closeUserAccount(MsgDepotUserInterface* user) {
    uint32_t id = user->getUserID();
    // The cancel must come first: account() finds nothing once the user pointer is cleared, and
    // the id would stay in the message's dist.
    cancelPendingMsg(id);
    if (id < accounts_.size()) accounts_[id] = Account{};
}

MsgDepotMsg* MsgDepot::newMsg(BitSet* users) {
    MsgDepotMsg* m = new (std::nothrow) MsgDepotMsg(&info_, users);
    if (m == nullptr || m->failed) {
        delete m;
        error_ = true;
        return nullptr;
    }
    return keep(m) ? m : nullptr;
}

// Takes ownership of m. On false it is already deleted, so the caller must not touch it.
bool MsgDepot::keep(MsgDepotMsg* m) {
    try {
        live_.push_back(m);
    } catch (const std::bad_alloc&) {
        delete m;
        error_ = true;
        return false;
    }
    return true;
}

void MsgDepot::pointAccounts(MsgDepotMsg* m, MsgDepotMsg* to) {
    for_each_member(m->dist, [&](uint32_t id) {
        if (Account* a = account(id)) a->msg = to;
    });
}

// Frees the content at once but keeps the object, whose send_errors are still to be read by
// GetSendErrorUsers.
void MsgDepot::release(MsgDepotMsg* m) {
    live_.erase(std::find(live_.begin(), live_.end(), m));
    MessageFree(info_.layer, m->message);
    m->message = nullptr;
    try {
        finished_.push_back(m);
    } catch (const std::bad_alloc&) {
        // Its failed recipients cannot be told: the send side fails and rescans.
        if (!m->send_errors.isEmpty()) error_ = true;
        delete m;
    }
}

MsgDepotMsg* MsgDepot::flushMsgToDistSet(MsgDepotMsg* m) {
    MsgDepotMsg* carry = nullptr;
    if (m->hasDangerousPartialTran()) {
        // The carry has to be made before the sends, while dist still names all recipients.
        carry = newMsg(&m->dist);
        if (carry != nullptr && m->transferPartialTran(carry) != 0) error_ = true;
    }
    // The loop needs its own copy, because flushToUser clears each user from m->dist.
    BitSet users(&m->dist);
    for_each_member(users, [&](uint32_t id) {
        Account* a = account(id);
        if (a == nullptr) {
            m->removeUserFromDistList(id);
            return;
        }
        // Sent but not recorded: the next run would send it again under another name.
        if (m->flushToUser(a->user) == MsgDepotMsg::kNotRecorded) error_ = true;
        a->msg = carry;
    });
    // From here m may be deleted; callers may go on only with the returned carry.
    release(m);
    return carry;
}

int MsgDepot::appendTo(MsgDepotMsg* m, Kind kind, const uint64_t* offset, char letter, size_t length,
                       const char* text) {
    switch (kind) {
        case kCommit:
            return m->appendCommit(offset);
        case kOperation:
            return m->appendOp(letter, length, text);
        case kColValue:
            return m->appendColValue(letter, length, text);
    }
    return 1;
}

bool MsgDepot::dispatch(Kind kind, BitSet* users, const uint64_t* offset, char letter, size_t length,
                        const char* text) {
    if (users == nullptr || users->isEmpty()) return true;
    // Holds the users who have not yet been assigned a message to append to. Those left at the end
    // share one new message.
    BitSet without(users);
    std::vector<MsgDepotMsg*> work;
    bool ok = !without.error();
    for_each_member(*users, [&](uint32_t id) {
        Account* a = account(id);
        if (a == nullptr) {
            without.clear(id);
            return;
        }
        MsgDepotMsg* m = a->msg;
        if (m == nullptr || std::find(work.begin(), work.end(), m) != work.end()) return;
        // If users 1, 2 and 3 share a message and the operation is for 1 alone, others is {2, 3}:
        // they move to a copy made before the append, and m keeps only user 1.
        BitSet others(&m->dist);
        others.remove(users);
        if (!others.isEmpty()) {
            MsgDepotMsg* copy = new (std::nothrow) MsgDepotMsg(&info_, *m, &others);
            if (copy == nullptr || copy->failed) {
                delete copy;
                ok = false;
                return;
            }
            if (!keep(copy)) {
                ok = false;
                return;
            }
            pointAccounts(copy, copy);
            m->dist.remove(&others);
        }
        without.remove(&m->dist);
        work.push_back(m);
    });
    // The index stays valid when a carry is pushed onto work. The loop ends because a carry starts
    // without commits or resends: if it is full too, it is flushed with no further carry and its
    // users fall back to without.
    for (size_t i = 0; ok && i < work.size(); ++i) {
        MsgDepotMsg* m = work[i];
        int rc = appendTo(m, kind, offset, letter, length, text);
        if (rc == 1) ok = false;
        if (rc != 2) continue;
        // This must precede the flush, which empties m->dist. Users who get a carry are taken out
        // again below.
        without.orWith(&m->dist);
        MsgDepotMsg* carry = flushMsgToDistSet(m);
        if (carry != nullptr) {
            without.remove(&carry->dist);
            work.push_back(carry);
        }
    }
    if (ok && !without.isEmpty()) {
        MsgDepotMsg* m = newMsg(&without);
        if (m == nullptr) return false;
        pointAccounts(m, m);
        int rc = appendTo(m, kind, offset, letter, length, text);
        if (rc == 2) MessageByID(info_.errorrtn, kMsgDepotTooLarge);
        if (rc != 0) ok = false;
    }
    if (!ok || without.error()) error_ = true;
    return ok && !error_;
}

void MsgDepot::sendCommit(BitSet* users, const uint64_t* offset) {
    dispatch(kCommit, users, offset, 0, 0, nullptr);
    checkMemUsage();
}

void MsgDepot::sendOperation(BitSet* users, char letter, size_t length, const char* text) {
    dispatch(kOperation, users, nullptr, letter, length, text);
    checkMemUsage();
}

void MsgDepot::sendColValue(BitSet* users, char letter, size_t length, const char* text) {
    dispatch(kColValue, users, nullptr, letter, length, text);
    checkMemUsage();
}

void MsgDepot::appendResend(uint32_t id) {
    Account* a = account(id);
    if (a == nullptr) return;
    // A message of its own: the request goes to this user alone.
    BitSet one(0u);
    one.set(id);
    // A message held by this user alone is used as it is. From a shared one the user takes a copy,
    // so earlier operations still precede the request.
    if (a->msg != nullptr && !a->msg->dist.isSame(&one)) {
        MsgDepotMsg* m = a->msg;
        MsgDepotMsg* copy = new (std::nothrow) MsgDepotMsg(&info_, *m, &one);
        if (copy == nullptr || copy->failed) {
            delete copy;
            error_ = true;
            return;
        }
        if (!keep(copy)) return;
        m->dist.clear(id);
        a->msg = copy;
    }
    if (a->msg == nullptr) {
        a->msg = newMsg(&one);
        if (a->msg == nullptr) return;
    }
    // Read once, so that a retry after a full message asks for the same offset and count.
    uint64_t offset = 0;
    uint32_t count = 0;
    a->user->getResendData(&offset, &count);
    int rc = a->msg->appendResend(&offset, count);
    if (rc == 2) {
        MsgDepotMsg* carry = flushMsgToDistSet(a->msg);
        a = account(id);
        a->msg = carry != nullptr ? carry : newMsg(&one);
        rc = a->msg != nullptr ? a->msg->appendResend(&offset, count) : 1;
    }
    if (rc != 0) error_ = true;
    checkMemUsage();
}

void MsgDepot::flushUserMsgs(BitSet* users) {
    // Collected before any flush, since flushing points accounts at carries, which must not be
    // sent in this call. A listed message goes to its whole dist, including users outside the
    // given set.
    std::vector<MsgDepotMsg*> msgs;
    for_each_member(*users, [&](uint32_t id) {
        Account* a = account(id);
        if (a != nullptr && a->msg != nullptr && std::find(msgs.begin(), msgs.end(), a->msg) == msgs.end())
            msgs.push_back(a->msg);
    });
    for (MsgDepotMsg* m : msgs) {
        MsgDepotMsg* carry = flushMsgToDistSet(m);
        // What did not end stays with its users; it goes out with their next message.
        (void)carry;
    }
}

void MsgDepot::newMsgIfNeeded(BitSet* users) {
    // Users without a message share one that holds only the publisher entry; flushed like that, it
    // is reported to msgWasSent as confirmation only.
    BitSet need(0u);
    for_each_member(*users, [&](uint32_t id) {
        Account* a = account(id);
        if (a != nullptr && a->msg == nullptr) need.set(id);
    });
    if (need.isEmpty()) return;
    MsgDepotMsg* m = newMsg(&need);
    if (m != nullptr) pointAccounts(m, m);
}

// Adds to out without clearing it. Each failure is reported once, as the finished messages are
// deleted here.
void MsgDepot::GetSendErrorUsers(BitSet* out) {
    for (MsgDepotMsg* m : finished_) {
        out->orWith(&m->send_errors);
        delete m;
    }
    finished_.clear();
}

void MsgDepot::checkMemUsage() {
    // Flushes in ascending id order and stops as soon as memory is within the limit. The single
    // pass may end above it, because carries stay held.
    for (size_t id = 0; id < accounts_.size() && MessageMemory(info_.layer) > memory_limit_; ++id) {
        if (accounts_[id].user != nullptr && accounts_[id].msg != nullptr)
            flushMsgToDistSet(accounts_[id].msg);
    }
}
