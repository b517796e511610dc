// The remote users while the send side scans the log: one SendUser per remote user, and the
// commune over all of them. From each user's offsets (sent, confirmed, received) the commune
// decides at every log position which users still need the operations there; it appends commits,
// confirmations and resend requests, writes each message's header, records what was sent, and
// takes failing or changed users out of the scan so that a later full scan picks them up again.
// Used by the send side's thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbtools/agent/msg_depot.h"
#include "dbtools/agent/remote_users.h"
#include "utils/containers/bitset.h"

enum : unsigned {
    kMsgSendRescanTimer = 8351,  // () the rescan timer started
};

class SendUser : public MsgDepotUserInterface {
  public:
    SendUser(const a_user_row& row, bool confirm_all);
    uint32_t getUserID() override { return id_; }
    uint64_t getPrevMsgEndPos() override { return log_sent_; }
    void getResendData(uint64_t* offset, uint32_t* count) override;
    uint32_t fillMsgHeaderBeforeSend(unsigned revision, unsigned type, const uint64_t* last,
                                     a_msg_header* header, char* text, size_t text_size) override;
    const MsgAddress* getMsgAddress() override { return &address_; }
    bool msgWasSent(a_sql_connect* conn, unsigned type, const uint64_t* last, bool ended,
                    bool confirmation_only) override;

    void setLogReceived(const uint64_t* current, const uint64_t* received);
    void fakeSendPeriodPassed() { send_now_ = period_passed_ = true; }
    bool isResendRequestNeeded() const { return resend_request_needed_; }
    bool isCommitNeeded() const { return commit_needed_; }
    bool isConfirmationNeeded(bool force) const;
    bool isFlushNeeded() const { return resend_request_needed_ || period_passed_ || unended_ > 0; }
    uint32_t getResendTimeout() const { return timeout_; }
    bool consolidated() const { return consolidate_; }
    bool error() const { return error_; }
    uint32_t sendCount() const { return send_count_; }
    uint64_t logSent() const { return log_sent_; }
    uint64_t confirmSent() const { return confirm_sent_; }
    uint32_t resendCount() const { return resend_count_; }

  private:
    friend class SendUserCommune;
    uint32_t id_;
    uint32_t send_count_, resend_count_;
    uint64_t log_sent_, confirm_sent_;
    uint32_t rereceive_count_;
    uint64_t log_received_, confirm_received_;
    bool consolidate_;
    uint32_t timeout_;
    MsgAddress address_;
    bool send_now_, period_passed_, confirmation_needed_ = false, commit_needed_ = false,
                                    resend_request_needed_ = false;
    uint32_t unended_ = 0;
    bool error_ = false;
    bool confirm_all_;
    uint32_t serial_ = 0;
    uint32_t confirmations_ = 0;  // confirmation-only messages sent in this run
};

class SendUserCommune {
  public:
    SendUserCommune(a_message_callback msgrtn, a_message_callback errorrtn, a_message_callback logrtn,
                    unsigned rescan_interval, bool confirm_all, ToolHookList* hooks, a_sql_info* info,
                    a_sql_connect* conn, a_sql_connect* synch, a_message_layer* layer, size_t memory_limit);
    ~SendUserCommune();
    SendUserCommune(const SendUserCommune&) = delete;
    SendUserCommune& operator=(const SendUserCommune&) = delete;

    void prepareForFullScan();
    void prepareForScanToContinue();
    void setCurLogOffset(const uint64_t* offset);
    void enteringLiveLog();
    void issueResends();
    void userGotMsg(uint32_t user_id, const uint64_t* offset);
    void fakeSendTimeForUsers(BitSet* users);

    void sendOperation(BitSet* users, char letter, size_t length, const char* text);
    void sendCommit(BitSet* users);
    void sendSyncRows(BitSet* users, size_t length, const char* query);
    void startSubscription(BitSet* users, uint32_t publication, size_t length, const char* value);
    void lockTablesInPub(size_t length, const char* text);

    bool hasUserGotCurTran(uint32_t user_id) const { return has_current_.isSet(user_id); }
    bool isConsolidatedUser(uint32_t user_id) const { return user_id == consolidated_; }
    bool isTimeForRescan();
    // The users taken out during this scan (the caller owns the copy).
    void getRescanUsers(BitSet* out) { out->orWith(&rescan_); }
    void cleanUpAfterHitEndOfLog(bool force);
    void cleanUpAfterFullScan();
    bool error() const { return error_ || depot_.error(); }
    void clearError() { error_ = false; }

    size_t userCount() const;
    const BitSet& active() const { return active_; }
    SendUser* user(uint32_t id) const { return id < users_.size() ? users_[id] : nullptr; }
    uint64_t currentOffset() const { return current_; }
    MsgDepot& depot() { return depot_; }
    // How long a table lock is retried after each failure, in milliseconds (tests shorten it).
    void setLockPauses(const std::vector<unsigned>& ms) { lock_pauses_ = ms; }

  private:
    bool readUsers(std::vector<a_user_row>* rows);
    bool addUser(SendUser* u);
    void expellUser(uint32_t id);
    void startRescanTimer(SendUser* u);
    void handleMsgErrors();
    void narrow(BitSet* users, BitSet* out);

    std::vector<SendUser*> users_;
    MsgDepot depot_;
    BitSet has_current_{0u}, active_{0u}, rescan_{0u}, failed_{0u};
    uint32_t consolidated_ = ~uint32_t(0);
    bool timer_started_ = false;
    // Offset actions, ascending: true makes the user active, false takes its current operations.
    std::multimap<uint64_t, std::pair<uint32_t, bool>> actions_;
    uint64_t current_ = ~uint64_t(0);
    bool error_ = false;
    a_message_callback msgrtn_, errorrtn_;
    bool fixed_interval_;
    unsigned interval_;
    bool confirm_all_;
    a_sql_info* info_;
    a_sql_connect* conn_;
    a_sql_connect* synch_;
    bool synch_open_ = false;
    std::vector<unsigned> lock_pauses_{100, 200, 400, 800, 1600};
};
