// The agent's replication bookkeeping in the catalogue: remote users, subscriptions and link types
// read for the send and receive sides, changed only through the server's REMOTE statements; the log
// positions that bound the scan and its truncation, the publisher, the links in use, the polling
// period and the resend timer. Each call uses the connection's thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbtools/agent/agent_sql.h"
#include "dbtools/agent/msg_layer.h"

constexpr uint64_t kNoOffset = ~uint64_t(0);
constexpr unsigned kMaxLinks = 10;

enum : unsigned { kMsgAgentNoLinks = 6679 };  // ()

// The REMOTE statements (SQL_RemoteUser is with the SQL layer); offsets in the plain decimal form.
int SQL_RemoteSent(a_sql_connect* conn, const char* name, const uint64_t* sent, const uint64_t* confirm);
int SQL_RemoteReceived(a_sql_connect* conn, const char* name, const uint64_t* offset);
int SQL_RemoteConfirm(a_sql_connect* conn, const char* name, uint64_t offset);
// Raises the user's resend count to `count` at most once however often it is asked.
int SQL_RemoteResend(a_sql_connect* conn, const char* name, uint32_t count, const uint64_t* start);
int SQL_RemoteRereceive(a_sql_connect* conn, const char* name);

// 0; 4 when the name is not a remote user.
int SQL_GetUserLogOffsets(a_sql_connect* conn, const char* name, uint32_t* rereceive_count,
                          uint64_t* log_received, uint64_t* log_sent, uint64_t* confirm_sent);
// At most 10 links in type order; addresses are owned copies (free with SQL_FreeLinks). 4 when none
// is in use (message 6679), 5 without memory.
int SQL_GetLinks(a_sql_connect* conn, a_link_init* links, unsigned* count);
void SQL_FreeLinks(a_link_init* links, unsigned count);
// 0 with the name (129 bytes); 4 when there is no publisher.
int SQL_GetPublisher(a_sql_connect* conn, char* name);
// *always: a user sends always; *period: the smallest periodic send time, 1 to 60 seconds.
int SQL_GetRemoteUserInfo(a_sql_connect* conn, unsigned* always, int* period);
int SQL_GetTruncation(a_sql_connect* conn, uint64_t* offset);
int SQL_GetScanStartPos(a_sql_connect* conn, uint64_t* offset);
// All ones when none or after a reported error.
uint64_t SQL_GetLogConfirmed(a_sql_connect* conn);
int SQL_MarkResendTime(a_sql_connect* conn);
// 1 when more than `seconds` have passed since the mark, else 0; or an error result.
int SQL_IsResendTime(a_sql_connect* conn, unsigned seconds);

// ---- Remote users, subscriptions and where users read for the send side ----

// Send timing of one user: the resend time-out in seconds and whether to send now and whether its
// period has passed.
struct a_send_timing {
    uint32_t timeout = 0;
    uint32_t send_now = 0;
    uint32_t period_passed = 0;
};

struct a_user_row {
    uint32_t user_id = 0;
    char user_name[129] = {};
    char type_name[129] = {};
    char address[1001] = {};
    uint32_t send_count = 0;
    uint32_t resend_count = 0;
    uint64_t log_sent = 0;
    uint64_t confirm_sent = 0;
    uint32_t rereceive_count = 0;
    uint64_t log_received = 0;
    uint64_t confirm_received = kNoOffset;  // all ones when null
    bool consolidate = false;
    a_send_timing timing;
};

// The remote users through the cursor "USR_CRS" (a row stream of the connection).
int SQL_InitUserCursor(a_sql_connect* conn);
// 0, 4 at the end, or an error result.
int SQL_GetUser(a_sql_connect* conn, a_user_row* row);
int SQL_FiniUserCursor(a_sql_connect* conn);
// Users subscribed to an article with a WHERE clause, through the cursor "WHR_USR_CRS". The next
// user into *user (kNoWhereUser at the end and on failure); 0, 4 at the end, or an error result.
constexpr uint32_t kNoWhereUser = 0xffffffffu;
int SQL_InitWhereUserCursor(a_sql_connect* conn);
int SQL_GetWhereUser(a_sql_connect* conn, uint32_t* user);
int SQL_FiniWhereUserCursor(a_sql_connect* conn);
struct a_sub_row;
// Every subscription, newest first, through the cursor "SUB_CRS"; 0, 4 at the end, or an error
// result.
int SQL_InitSubscriptionCursor(a_sql_connect* conn);
int SQL_GetSubscription(a_sql_connect* conn, a_sub_row* row);
int SQL_FiniSubscriptionCursor(a_sql_connect* conn);
// START SUBSCRIPTION TO owner.publication[('value')] FOR "user",... ; 0, or 1 after a report.
int SQL_StartSubscription(a_sql_connect* conn, uint32_t publication, const std::vector<std::string>& users,
                          unsigned length, const char* value);

// The send timing rules of the three send frequencies. An absent quantity is passed as null.
struct SendLogic {
    static a_send_timing calcAlwaysLogic();
    // period P; receipt-to-send R; since-last-send S.
    static a_send_timing calcPeriodicLogic(uint32_t send_count, int64_t period,
                                           const int64_t* received_to_sent, const int64_t* since_sent);
    // time of day T; the last send's time of day; now N; seconds and days since the last send.
    static a_send_timing calcDailySendLogic(int64_t send_time, const int64_t* sent_time_of_day, int64_t now,
                                            const int64_t* since_sent, const int64_t* days_since_sent);
};
