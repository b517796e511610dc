// The send side's message depot: each request to append an operation for a set of remote users
// becomes as few messages as possible. Users that received exactly the same operations since
// their last message share one message being built; when a later operation goes to only part of
// them, their message is first copied so that each group has its own. A message goes out when it
// is full, when the send side asks, or when the messages held pass the memory limit; its header
// comes from each recipient's own state. Used by the send side's thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbtools/agent/agent_sql.h"
#include "dbtools/agent/msg_layer.h"
#include "dbtools/support/hooks.h"
#include "utils/containers/bitset.h"

enum : unsigned {
    kMsgDepotSending = 6657,     // (s,s) user, the message's name
    kMsgDepotSendFailed = 6662,  // the layer's code text follows
    kMsgDepotTooLarge = 6663,    // () an operation larger than an empty message
};

class MsgAddress {
  public:
    MsgAddress(const char* user, const char* type, const char* address)
        : user_(user ? user : ""), type_(type ? type : ""), address_(address ? address : "") {}
    const char* getUserName() const { return user_.c_str(); }
    const char* getAddressType() const { return type_.c_str(); }
    const char* getAddressStr() const { return address_.c_str(); }

  private:
    std::string user_, type_, address_;
};

// A recipient as the depot sees it.
class MsgDepotUserInterface {
  public:
    virtual uint32_t getUserID() = 0;
    virtual uint64_t getPrevMsgEndPos() = 0;
    virtual void getResendData(uint64_t* offset, uint32_t* count) = 0;
    // Fills the header and a short name of the message; the count passed to the link.
    virtual uint32_t fillMsgHeaderBeforeSend(unsigned revision, unsigned type, const uint64_t* last,
                                             a_msg_header* header, char* text, size_t text_size) = 0;
    virtual const MsgAddress* getMsgAddress() = 0;
    // False when the send could not be recorded in the database.
    // confirmation_only: the message held nothing but the user's name (it takes no serial).
    virtual bool msgWasSent(a_sql_connect* conn, unsigned type, const uint64_t* last, bool ended,
                            bool confirmation_only) = 0;
    virtual ~MsgDepotUserInterface() = default;
};

struct MsgDepotMsgInfo {
    a_sql_connect* conn = nullptr;
    a_message_layer* layer = nullptr;
    ToolHookList* hooks = nullptr;
    int compression = -1;
    bool send_5002 = false;
    char publisher[129] = {};
    a_message_callback msgrtn = nullptr, errorrtn = nullptr, logrtn = nullptr;
};

class MsgDepotMsg;

class MsgDepot {
  public:
    MsgDepot(a_message_callback msgrtn, a_message_callback errorrtn, a_message_callback logrtn,
             a_sql_connect* conn, ToolHookList* hooks, a_message_layer* layer, size_t memory_limit);
    ~MsgDepot();
    MsgDepot(const MsgDepot&) = delete;
    MsgDepot& operator=(const MsgDepot&) = delete;

    bool openUserAccount(MsgDepotUserInterface* user);
    void closeUserAccount(MsgDepotUserInterface* user);
    void cancelPendingMsg(uint32_t user_id);
    void sendCommit(BitSet* users, const uint64_t* offset);
    void sendOperation(BitSet* users, char letter, size_t length, const char* text);
    void sendColValue(BitSet* users, char letter, size_t length, const char* text);
    void appendResend(uint32_t user_id);
    void flushUserMsgs(BitSet* users);
    void newMsgIfNeeded(BitSet* users);
    // Collects the users whose sends failed and frees the finished messages.
    void GetSendErrorUsers(BitSet* out);
    bool error() const { return error_; }
    // Where what was sent is recorded (and the hook called): the connection that holds the reads
    // of the work in progress, so that the record never waits for that work's lock.
    void recordOn(a_sql_connect* conn) { info_.conn = conn; }
    a_sql_connect* recordConnection() const { return info_.conn; }
    // The message the user is on, for tests: null when none.
    const MsgDepotMsg* currentMessage(uint32_t user_id) const;
    size_t heldMessages() const;

  private:
    friend class MsgDepotMsg;
    struct Account {
        MsgDepotUserInterface* user = nullptr;
        MsgDepotMsg* msg = nullptr;
    };
    enum Kind { kCommit, kOperation, kColValue };
    bool dispatch(Kind kind, BitSet* users, const uint64_t* offset, char letter, size_t length,
                  const char* text);
    int appendTo(MsgDepotMsg* m, Kind kind, const uint64_t* offset, char letter, size_t length,
                 const char* text);
    // Sends the message to its recipients; the message carrying its unfinished transaction, if any.
    MsgDepotMsg* flushMsgToDistSet(MsgDepotMsg* m);
    MsgDepotMsg* newMsg(BitSet* users);
    bool keep(MsgDepotMsg* m);  // false (and freed) when it cannot be held
    void pointAccounts(MsgDepotMsg* m, MsgDepotMsg* to);
    void release(MsgDepotMsg* m);
    void checkMemUsage();
    Account* account(uint32_t id);

    std::vector<Account> accounts_;
    std::vector<MsgDepotMsg*> finished_;
    std::vector<MsgDepotMsg*> live_;
    bool error_ = false;
    size_t memory_limit_;
    MsgDepotMsgInfo info_;
};

class MsgDepotMsg {
  public:
    enum { kNotRecorded = 3 };  // flushToUser: sent, but the database does not know
    MsgDepotMsg(MsgDepotMsgInfo* info, BitSet* users);
    MsgDepotMsg(MsgDepotMsgInfo* info, const MsgDepotMsg& other, BitSet* users);
    ~MsgDepotMsg();
    MsgDepotMsg(const MsgDepotMsg&) = delete;
    MsgDepotMsg& operator=(const MsgDepotMsg&) = delete;

    // 0 done, 2 the message is full, 1 failure.
    int appendOp(char letter, size_t length, const char* text);
    int appendColValue(char letter, size_t length, const char* text);
    int appendCommit(const uint64_t* offset);
    int appendResend(const uint64_t* offset, uint32_t count);
    int flushToUser(MsgDepotUserInterface* user);
    void removeUserFromDistList(uint32_t id);
    bool hasDangerousPartialTran() const;
    int transferPartialTran(MsgDepotMsg* other);

    BitSet dist{0u};
    BitSet send_errors{0u};
    a_send_message* message = nullptr;
    bool failed = false;
    uint64_t last_commit = ~uint64_t(0);
    unsigned revision = 10;
    unsigned resends = 0, commits = 0;
    bool only_u = true;

  private:
    int translate(unsigned short code);
    MsgDepotMsgInfo* info_;
};
