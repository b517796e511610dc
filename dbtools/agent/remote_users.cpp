/*
 * Reads and updates what the database catalogue knows about remote users: log offsets, send and
 * resend counts, link types, subscriptions and the publisher. Single answers go through row(),
 * which returns one row as texts, while lists use named cursors, each with an Init call, repeated
 * Get calls until kSqlNoRows, and a Fini call. SQL_GetUser also turns a user's frequency and times
 * into a send decision with the SendLogic functions, which use only their arguments. Throughout,
 * kNoOffset stands for an offset that is null or unknown.
 */
#include "dbtools/agent/remote_users.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbtools/agent/agent_rows.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/agent/subscriptions.h"
#include "dbtools/log/redo_pos.h"
#include "dbtools/support/sql_text.h"
#include "frame/backoff.h"
#include "frame/messages.h"
#include "utils/text/ut_str.h"

namespace {

// One row's columns as texts; *found false without a row.
int row(a_sql_connect* conn, const char* query, const std::vector<std::string>& inputs, size_t columns,
        std::vector<std::string>* out, bool* found) {
    int rc;
    SQL_QueryTexts(conn, query, inputs, out, columns, found, &rc);
    return rc;
}

// A nullable offset column: all ones when null.
uint64_t offset_of(const std::string& text) {
    // An empty text is how a null column arrives here. All ones is also the highest offset, so an
    // unknown one never wins when the lower of two is taken.
    return text.empty() ? kNoOffset : StringToRedoPos(text.c_str());
}

// The first query's minimum, or the second's when the first is null.
int min_offset(a_sql_connect* conn, const char* first, const char* second, uint64_t* offset) {
    // min() over no rows gives one row holding null, so an empty text matters here as much as a
    // missing row. If both queries come back null the result is kNoOffset; on an error *offset is
    // not touched.
    std::vector<std::string> r;
    bool found;
    int rc = row(conn, first, {}, 1, &r, &found);
    if (rc == kSqlOk && (!found || r[0].empty())) rc = row(conn, second, {}, 1, &r, &found);
    if (rc == kSqlOk) *offset = found ? offset_of(r[0]) : kNoOffset;
    return rc;
}

}  // namespace

// Records a sent message and commits it. The statement and the commit are retried as a pair, since
// either may return kSqlRetry; the first try plus kLockTurns repeats gives kLockTurns + 1 tries
// before that result is passed on.
int SQL_RemoteSent(a_sql_connect* conn, const char* name, const uint64_t* sent, const uint64_t* confirm) {
    // All ones confirms nothing (a new user's first message when only the backed-up log is scanned).
    if (confirm != nullptr && *confirm == kNoOffset) confirm = nullptr;
    // The message is out already: unrecorded, the next pass would send another one from the same
    // place. A lock another connection holds is waited out.
    Backoff pause(100, 2000);
    for (unsigned attempt = 0;; ++attempt) {
        int rc = SQL_RemoteStatement(conn, "SENT", name, sent, confirm);
        if (rc == kSqlOk) rc = SQL_Commit(conn);
        if (rc != kSqlRetry || attempt == kLockTurns) return rc;
        pause.pause();
    }
}

// Unlike SQL_RemoteSent, this does not commit here, and neither does SQL_RemoteConfirm.
int SQL_RemoteReceived(a_sql_connect* conn, const char* name, const uint64_t* offset) {
    return SQL_RemoteStatement(conn, "RECEIVED", name, offset, nullptr);
}

int SQL_RemoteConfirm(a_sql_connect* conn, const char* name, uint64_t offset) {
    // kNoOffset is passed on as a null pointer, so all ones is never sent as a confirmed position.
    return SQL_RemoteStatement(conn, "RECEIVED", name, nullptr, offset == kNoOffset ? nullptr : &offset);
}

// Raises the user's resend_count to at least count, then commits. With 0 stored and count 2,
// rounds 0 and 1 each issue a RESEND, and round 2 reads 2 and commits. A stored count that is
// already high enough issues no statement.
int SQL_RemoteResend(a_sql_connect* conn, const char* name, uint32_t count, const uint64_t* start) {
    static const char kCount[] =
        "SELECT resend_count FROM SYS.SYSREMOTEUSER KEY JOIN SYS.SYSUSERPERM\n WHERE user_name = ?";
    // The server raises the count by one per REMOTE RESEND; bounded in case it does not.
    for (unsigned round = 0; round <= count + 1; ++round) {
        std::vector<std::string> r;
        bool found;
        int rc = row(conn, kCount, {name}, 1, &r, &found);
        if (rc != kSqlOk) return rc;
        // An unknown user also ends here, with nothing to raise.
        if (!found || strtoul(r[0].c_str(), nullptr, 10) >= count) return SQL_Commit(conn);
        rc = SQL_RemoteStatement(conn, "RESEND", name, start, nullptr);
        if (rc != kSqlOk) return rc;
    }
    // Reached when count + 2 rounds have not brought the stored count up to count; nothing is
    // committed on this path.
    return kSqlFailed;
}

int SQL_RemoteRereceive(a_sql_connect* conn, const char* name) {
    int rc = SQL_RemoteStatement(conn, "RERECEIVE", name, nullptr, nullptr);
    return rc != kSqlOk ? rc : SQL_Commit(conn);
}

// The outputs are written only when kSqlOk is returned. Null offsets come back as kNoOffset and a
// null rereceive_count as 0.
int SQL_GetUserLogOffsets(a_sql_connect* conn, const char* name, uint32_t* rereceive_count,
                          uint64_t* log_received, uint64_t* log_sent, uint64_t* confirm_sent) {
    std::vector<std::string> r;
    bool found;
    int rc =
        row(conn, "SELECT count(*) FROM SYS.SYSREMOTEUSER NATURAL JOIN SYS.SYSUSERPERM\n WHERE user_name = ?",
            {name}, 1, &r, &found);
    if (rc != kSqlOk) return rc;
    if (!found || atoi(r[0].c_str()) < 1) return kSqlNoRows;
    rc = row(
        conn,
        "SELECT rereceive_count, log_received, log_sent, confirm_sent\n FROM SYS.SYSREMOTEUSER NATURAL JOIN "
        "SYS.SYSUSERPERM\n WHERE user_name = ?",
        {name}, 4, &r, &found);
    if (rc != kSqlOk) return rc;
    // The user can disappear between the two queries, so the second one is checked for a row as
    // well.
    if (!found) return kSqlNoRows;
    *rereceive_count = uint32_t(strtoul(r[0].c_str(), nullptr, 10));
    *log_received = offset_of(r[1]);
    *log_sent = offset_of(r[2]);
    *confirm_sent = offset_of(r[3]);
    return kSqlOk;
}

// Fills links, which must have room for kMaxLinks entries, with the types that have at least one
// remote user. The addresses are allocated here and must be released with SQL_FreeLinks.
int SQL_GetLinks(a_sql_connect* conn, a_link_init* links, unsigned* count) {
    static const char kQuery[] =
        "SELECT type_name, publisher_address\n FROM SYS.SYSREMOTETYPE t\n WHERE exists( SELECT user_id FROM "
        "SYSREMOTEUSER r\n WHERE r.type_id = t.type_id )\n ORDER BY type_id";
    *count = 0;
    unsigned columns = 0;
    int rc = SQL_Open(conn, "REMOTE_CRS", kQuery, &columns, 0, 0);
    if (rc != kSqlOk) return rc;
    // The loop can end with rc still kSqlOk, when the array is full, or with kSqlNoRows, when the
    // types run out; the check after the close accepts both.
    while (*count < kMaxLinks && (rc = SQL_Fetch(conn, "REMOTE_CRS")) == kSqlOk) {
        a_value type{}, address{};
        SQL_GetValue(conn, 0, &type);
        SQL_GetValue(conn, 1, &address);
        a_link_init& l = links[*count];
        memset(&l, 0, sizeof l);
        std::string t(type.is_null ? "" : std::string(type.data, type.length));
        std::string a(address.is_null ? "" : std::string(address.data, address.length));
        while (!t.empty() && t.back() == ' ') t.pop_back();
        while (!a.empty() && a.back() == ' ') a.pop_back();
        ut_strncpy(l.type, sizeof l.type, t.c_str(), sizeof l.type - 1);
        // Allocated with malloc because SQL_FreeLinks releases it with free.
        char* copy = static_cast<char*>(malloc(a.size() + 1));
        if (copy == nullptr) {
            SQL_Close(conn, "REMOTE_CRS");
            // The entry being filled is not yet in *count, so only the finished ones before it are
            // freed.
            SQL_FreeLinks(links, *count);
            *count = 0;
            MessageByID(conn->info->errorrtn, kMsgAgentOpNoMemory);
            return kSqlNoMemory;
        }
        memcpy(copy, a.c_str(), a.size() + 1);
        l.address = copy;
        ++*count;
    }
    int close = SQL_Close(conn, "REMOTE_CRS");
    if (rc != kSqlOk && rc != kSqlNoRows) {
        SQL_FreeLinks(links, *count);
        *count = 0;
        return rc;
    }
    if (close != kSqlOk) return close;
    if (*count == 0) {
        MessageByID(conn->info->errorrtn, kMsgAgentNoLinks);
        return kSqlNoRows;
    }
    return kSqlOk;
}

// Clearing each pointer makes a second call on the same array harmless, as free accepts null.
void SQL_FreeLinks(a_link_init* links, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        free(const_cast<char*>(links[i].address));
        links[i].address = nullptr;
    }
}

// name must hold 129 bytes: up to 128 characters and the closing zero. It is emptied before the
// query, so it is a valid empty string after an error or when no publisher exists.
int SQL_GetPublisher(a_sql_connect* conn, char* name) {
    const char* query =
        conn->info->publisher_capability
            ? "SELECT p.user_name FROM SYS.SYSUSERPERMS p, SYS.SYSOPTIONS o WHERE\tCAST( p.user_id AS "
              "VARCHAR(128) ) = o.setting AND upper(o.user_name) = 'PUBLIC' AND upper(o.\"option\") = "
              "'DB_PUBLISHER'"
            : "SELECT user_name FROM SYS.SYSUSERPERMS WHERE publishauth = 'Y'";
    std::vector<std::string> r;
    bool found;
    // DB_PUBLISHER holds the user's id as text, which is why the first query casts user_id before
    // comparing.
    name[0] = 0;
    int rc = row(conn, query, {}, 1, &r, &found);
    if (rc != kSqlOk) return rc;
    if (!found) return kSqlNoRows;
    ut_strncpy(name, 129, r[0].c_str(), 128);
    return kSqlOk;
}

// Tells whether any user has frequency 'A', and gives the shortest interval among the 'P' users in
// seconds, held between 1 and 60.
int SQL_GetRemoteUserInfo(a_sql_connect* conn, unsigned* always, int* period) {
    std::vector<std::string> r;
    bool found;
    int rc = row(conn, "SELECT COUNT(*) FROM SYS.SYSREMOTEUSER\n WHERE frequency = 'A'", {}, 1, &r, &found);
    if (rc != kSqlOk) return rc;
    *always = found && atoi(r[0].c_str()) > 0 ? 1 : 0;
    rc = row(conn,
             "SELECT min( 60*60*hour(send_time)\n + 60*minute( send_time )\n + second( send_time ) )\n FROM "
             "SYS.SYSREMOTEUSER\n WHERE frequency = 'P'",
             {}, 1, &r, &found);
    if (rc != kSqlOk) return rc;
    // send_time is read as a length of time since midnight: 00:00:30 gives 30, 01:00:00 gives 3600
    // and is cut to 60, and 00:00:00 is raised to 1. Without periodic users the minimum is null
    // and 60 is used.
    long seconds = found && !r[0].empty() ? strtol(r[0].c_str(), nullptr, 10) : 60;
    if (seconds > 60) seconds = 60;
    if (seconds <= 0) seconds = 1;
    *period = int(seconds);
    return kSqlOk;
}

// The lowest confirmed offset among users with a started subscription, or among all remote users
// when that gives null. min() skips nulls, so a user without a confirmed offset does not lower the
// result.
int SQL_GetTruncation(a_sql_connect* conn, uint64_t* offset) {
    return min_offset(conn,
                      "SELECT min(confirm_sent)\n FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub\n WHERE "
                      "ru.user_id = sub.user_id\n AND sub.started IS NOT NULL",
                      "SELECT min(confirm_sent)\n FROM SYS.SYSREMOTEUSER", offset);
}

int SQL_GetScanStartPos(a_sql_connect* conn, uint64_t* offset) {
    return min_offset(
        conn,
        "SELECT min(log_sent)\n FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub\n WHERE ru.user_id = "
        "sub.user_id\n AND sub.started IS NOT NULL",
        "SELECT min(log_sent)\n FROM SYS.SYSREMOTEUSER", offset);
}

// The lowest confirmed offset, leaving out users whose send_count is 0 so that they do not hold it
// back. An error has no result code of its own: sqlcode -288 gives 0, the lowest offset, and other
// errors give kNoOffset, the highest.
uint64_t SQL_GetLogConfirmed(a_sql_connect* conn) {
    uint64_t confirmed = kNoOffset;
    if (min_offset(conn,
                   "SELECT min(confirm_sent)\n FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub\n WHERE "
                   "ru.user_id "
                   "= sub.user_id\n AND ru.send_count <> 0\n AND sub.started IS NOT NULL",
                   "SELECT min(confirm_sent)\n FROM SYS.SYSREMOTEUSER\n WHERE send_count <> 0",
                   &confirmed) != kSqlOk)
        return conn->ca.sqlcode == -288 ? 0 : kNoOffset;
    if (conn->info->more_flags & kMoreMainOpened) {
        std::vector<std::string> r;
        bool found;
        if (row(conn,
                "SELECT min( progress )\n FROM SYS.SYSSYNC\n WHERE publication_id IS NOT NULL\n AND "
                "site_name IS NOT "
                "NULL\n AND progress IS NOT NULL",
                {}, 1, &r, &found) != kSqlOk)
            return conn->ca.sqlcode == -288 ? 0 : kNoOffset;
        if (found && !r[0].empty()) {
            uint64_t progress = StringToRedoPos(r[0].c_str());
            // The lower position wins: with 5000 confirmed and a progress of 4200 the answer is
            // 4200. When confirmed is still kNoOffset, a lower progress replaces it.
            if (progress < confirmed) confirmed = progress;
        }
    }
    return confirmed;
}

int SQL_MarkResendTime(a_sql_connect* conn) {
    return SQL_ExecuteImmediate(conn, "SET ResendRequestedTime = CURRENT TIMESTAMP");
}

// Measures from the time set by SQL_MarkResendTime. Exactly seconds elapsed is not enough, it must
// be more; a null time gives 0.
int SQL_IsResendTime(a_sql_connect* conn, unsigned seconds) {
    std::vector<std::string> r;
    bool found;
    int rc = row(conn, "SELECT seconds( ResendRequestedTime, current timestamp )\n ", {}, 1, &r, &found);
    if (rc != kSqlOk) return rc;
    return found && !r[0].empty() && strtoul(r[0].c_str(), nullptr, 10) > seconds ? 1 : 0;
}

// ---- The send side's reading ----

a_send_timing SendLogic::calcAlwaysLogic() {
    return a_send_timing{1, 1, 1};
}

// period, *r and *s are in seconds: r runs from the last receipt to the last send, s from the last
// send to now, and null means unknown. send_now says a message is due under the back-off, while
// period_passed looks mainly at the plain period.
a_send_timing SendLogic::calcPeriodicLogic(uint32_t send_count, int64_t period, const int64_t* r,
                                           const int64_t* s) {
    a_send_timing t;
    t.timeout = uint32_t(period / 2);
    if (r != nullptr && period < *r) {
        // The last send came more than a period after the last receipt, so the next waits as long
        // again as that gap. With period 600 and r 1800, s 900 gives only period_passed; once s
        // reaches 1800, send_now is set too.
        t.send_now = (s == nullptr || *r <= *s) ? 1 : 0;
        t.period_passed = ((s != nullptr && period <= *s) || (t.send_now && s == nullptr)) ? 1 : 0;
    } else if (s == nullptr) {
        t.send_now = t.period_passed = 1;
    } else {
        int64_t wait = period;
        // Unanswered: back off, up to a day.
        if (send_count > 10 && r == nullptr)
            wait = std::max<int64_t>(std::min<int64_t>(int64_t(send_count) * 5400 - 54000, 86400), period);
        t.send_now = wait <= *s ? 1 : 0;
        t.period_passed = period <= *s ? 1 : 0;
    }
    return t;
}

// send_time, *sent_tod and now are seconds since midnight, *since is the seconds since the last
// send and *days the days since it. send_now is set once a full 86400 seconds have gone by or when
// nothing was sent yet; period_passed follows the daily send time.
a_send_timing SendLogic::calcDailySendLogic(int64_t send_time, const int64_t* sent_tod, int64_t now,
                                            const int64_t* since, const int64_t* days) {
    a_send_timing t;
    t.timeout = 43200;
    t.send_now = (since == nullptr || *since > 86399) ? 1 : 0;
    if (days == nullptr) {
        t.period_passed = 1;
    } else if (*days <= 0) {
        // Already sent today: the period has passed only if that send came before the daily time
        // and the time is now behind us. With send_time 36000, a send at 32400 counts again once
        // now is above 36000.
        t.period_passed = (send_time < now && sent_tod != nullptr && *sent_tod < send_time) ? 1 : 0;
    } else if (*days == 1 && sent_tod != nullptr && *sent_tod >= send_time) {
        t.period_passed = 0;
    } else {
        // Seconds since the daily time last came round, across midnight if needed. For send_time
        // 85800 and now 600 the remainder is -85200, and adding a day gives 1200, inside the
        // 3600-second window. The added 86400 is needed because % keeps the sign in C++.
        int64_t d = ((now - send_time) % 86400 + 86400) % 86400;
        t.period_passed = d < 3600 ? 1 : 0;
    }
    return t;
}

namespace {

// SQL_GetUser reads these 21 columns by position, so a change in their order must be made there
// too. The elapsed times are taken against the CurrentTime variable, not the clock, so all rows
// are measured from the same moment.
constexpr char kUserQuery[] =
    "SELECT r.user_id,\n user_name,\n consolidate,\n type_name,\n address,\n send_count,\n resend_count,\n "
    "log_sent,\n confirm_sent,\n rereceive_count,\n log_received,\n confirm_received,\n frequency,\n "
    "(60*60*hour( send_time )\n + 60*minute( send_time )\n + second( send_time )) as send_time_secs,\n "
    "(60*60*hour( time_sent )\n + 60*minute( time_sent )\n + second( time_sent )) as time_sent_secs_today,\n "
    "(60*60*hour( CurrentTime )\n + 60*minute( CurrentTime )\n + second( CurrentTime )) as "
    "current_time_secs,\n "
    "seconds( time_received, time_sent ),\n seconds( time_sent, CurrentTime ),\n days( time_sent, "
    "CurrentTime ),\n "
    "isnull(if log_sent < log_send then\n 'Y'\n else\n 'N'\n endif, 'N' ) as log_sent_lt_log_send,\n "
    "isnull(if time_sent > CurrentTime then\n 'Y'\n else\n 'N'\n endif, 'N' ) as sent_in_future\n "
    "FROM SYS.SYSREMOTETYPE KEY JOIN\n SYS.SYSREMOTEUSER r KEY JOIN SYS.SYSUSERPERM";

// Column i of the current row as text; *null when null. 0 or an error result.
int column_text(a_sql_connect* conn, unsigned i, std::string* out, bool* null) {
    a_value v{};
    int rc = SQL_GetValue(conn, i, &v);
    if (rc != kSqlOk) return rc;
    *null = v.is_null != 0;
    out->assign(v.data != nullptr ? v.data : "", v.data != nullptr ? v.length : 0);
    while (!out->empty() && out->back() == ' ') out->pop_back();
    return kSqlOk;
}

// size must be at least 1, because size - 1 would wrap round for 0. A text that is too long is
// cut, and the result is always closed with a zero.
void copy_cut(char* to, size_t size, const std::string& from) {
    size_t n = std::min(from.size(), size - 1);
    std::memcpy(to, from.data(), n);
    to[n] = 0;
}

// Returns false and leaves *out alone when text does not begin with a number. Anything after the
// digits is ignored, so "12abc" gives 12.
bool number(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) return false;
    *out = v;
    return true;
}

}  // namespace

int SQL_InitUserCursor(a_sql_connect* conn) {
    // Must come before the cursor is opened, since its query reads CurrentTime.
    int rc = SQL_ExecuteImmediate(conn, "SET CurrentTime = CURRENT TIMESTAMP");
    if (rc != kSqlOk) return rc;
    unsigned columns = 0;
    rc = SQL_Open(conn, "USR_CRS", kUserQuery, &columns, 0, 0);
    if (rc == kSqlOk && columns < 21) {
        SQL_Close(conn, "USR_CRS");
        MessageByID(conn->info->errorrtn, kMsgAgentSqlError, int(-1), "remote users: too few columns");
        return kSqlFailed;
    }
    return rc;
}

int SQL_GetUser(a_sql_connect* conn, a_user_row* u) {
    int rc = SQL_Fetch(conn, "USR_CRS");
    if (rc != kSqlOk) return rc;
    std::string c[21];
    bool null[21];
    // The whole row is read before *u is reset, so a failing column leaves the caller's record as
    // it was.
    for (unsigned i = 0; i < 21; ++i)
        if ((rc = column_text(conn, i, &c[i], &null[i])) != kSqlOk) return rc;
    *u = a_user_row{};
    u->user_id = uint32_t(std::strtoul(c[0].c_str(), nullptr, 10));
    copy_cut(u->user_name, sizeof u->user_name, c[1]);
    u->consolidate = c[2] == "Y";
    copy_cut(u->type_name, sizeof u->type_name, c[3]);
    copy_cut(u->address, sizeof u->address, c[4]);
    u->send_count = uint32_t(std::strtoul(c[5].c_str(), nullptr, 10));
    u->resend_count = uint32_t(std::strtoul(c[6].c_str(), nullptr, 10));
    u->log_sent = StringToRedoPos(c[7].c_str());
    u->confirm_sent = StringToRedoPos(c[8].c_str());
    u->rereceive_count = uint32_t(std::strtoul(c[9].c_str(), nullptr, 10));
    u->log_received = StringToRedoPos(c[10].c_str());
    // A null here is kept apart as kNoOffset, so it cannot be mistaken for a real position.
    u->confirm_received = null[11] ? kNoOffset : StringToRedoPos(c[11].c_str());
    int64_t v[8];
    bool known[8];
    // v[i] is set only where known[i] is true, so known must be tested first. Columns 19 and 20
    // hold 'Y' or 'N', never become known here, and are read as text further down.
    for (unsigned i = 0; i < 8; ++i) known[i] = !null[13 + i] && number(c[13 + i], &v[i]);
    // 0 send_time_secs, 1 time_sent today, 2 now, 3 receipt to send, 4 since sent, 5 days since sent
    const char freq = c[12].empty() ? 0 : c[12][0];
    if (freq == 'D')
        u->timing = SendLogic::calcDailySendLogic(known[0] ? v[0] : 0, known[1] ? &v[1] : nullptr,
                                                  known[2] ? v[2] : 0, known[4] ? &v[4] : nullptr,
                                                  known[5] ? &v[5] : nullptr);
    else if (freq == 'P')
        u->timing = SendLogic::calcPeriodicLogic(u->send_count, known[0] ? v[0] : 0,
                                                 known[3] ? &v[3] : nullptr, known[4] ? &v[4] : nullptr);
    else if (freq == 'A')
        u->timing = SendLogic::calcAlwaysLogic();
    // Overrides the frequency rules when log_sent is behind log_send or the last send lies in the
    // future. In the second case the time since the send is negative, say -300, and the rules
    // would wait for the clock to catch up.
    if (c[19] == "Y" || c[20] == "Y") u->timing.send_now = u->timing.period_passed = 1;
    return kSqlOk;
}

int SQL_FiniUserCursor(a_sql_connect* conn) {
    return SQL_Close(conn, "USR_CRS");
}

int SQL_InitWhereUserCursor(a_sql_connect* conn) {
    unsigned columns = 0;
    return SQL_Open(conn, "WHR_USR_CRS",
                    "SELECT DISTINCT ss.user_id\n FROM SYS.SYSSUBSCRIPTION ss,\n SYS.SYSARTICLE sa\n WHERE "
                    "ss.publication_id = sa.publication_id\n AND sa.where_expr IS NOT NULL",
                    &columns, 0, 0);
}

// *user is preset, so kNoWhereUser remains at the end of the rows, after an error or for a null
// id; the return value tells these apart.
int SQL_GetWhereUser(a_sql_connect* conn, uint32_t* user) {
    *user = kNoWhereUser;
    int rc = SQL_Fetch(conn, "WHR_USR_CRS");
    std::string id;
    bool null = false;
    if (rc == kSqlOk) rc = column_text(conn, 0, &id, &null);
    if (rc == kSqlOk && !null) *user = uint32_t(std::strtoul(id.c_str(), nullptr, 10));
    return rc;
}

int SQL_FiniWhereUserCursor(a_sql_connect* conn) {
    return SQL_Close(conn, "WHR_USR_CRS");
}

// Subscriptions come with the highest created value first.
int SQL_InitSubscriptionCursor(a_sql_connect* conn) {
    unsigned columns = 0;
    int rc = SQL_Open(conn, "SUB_CRS",
                      "SELECT publication_id,\n user_id,\n subscribe_by,\n created,\n started\n FROM "
                      "SYS.SYSSUBSCRIPTION\n ORDER BY created desc",
                      &columns, 0, 0);
    if (rc == kSqlOk && columns < 5) {
        SQL_Close(conn, "SUB_CRS");
        MessageByID(conn->info->errorrtn, kMsgAgentSqlError, int(-1), "subscriptions: too few columns");
        return kSqlFailed;
    }
    return rc;
}

int SQL_GetSubscription(a_sql_connect* conn, a_sub_row* row) {
    int rc = SQL_Fetch(conn, "SUB_CRS");
    if (rc != kSqlOk) return rc;
    std::string c[5];
    bool null[5];
    for (unsigned i = 0; i < 5; ++i)
        if ((rc = column_text(conn, i, &c[i], &null[i])) != kSqlOk) return rc;
    *row = a_sub_row{};
    row->publication_id = uint32_t(std::strtoul(c[0].c_str(), nullptr, 10));
    row->user_id = uint32_t(std::strtoul(c[1].c_str(), nullptr, 10));
    copy_cut(row->value, sizeof row->value, c[2]);
    // Measured on the copy, so it matches what value holds even when the text was cut to fit.
    row->length = uint16_t(std::strlen(row->value));
    row->created = StringToRedoPos(c[3].c_str());
    // A null started marks a subscription that has not been started, shown as kNoOffset.
    row->started = null[4] ? kNoOffset : StringToRedoPos(c[4].c_str());
    return kSqlOk;
}

int SQL_FiniSubscriptionCursor(a_sql_connect* conn) {
    return SQL_Close(conn, "SUB_CRS");
}

// Builds one START SUBSCRIPTION statement for all the users. An unknown publication or a failed
// lookup gives kSqlFailed; an empty user list gives kSqlOk without running a statement.
int SQL_StartSubscription(a_sql_connect* conn, uint32_t publication, const std::vector<std::string>& users,
                          unsigned length, const char* value) {
    std::vector<std::string> r;
    bool found = false;
    int rc =
        row(conn,
            "SELECT (SELECT user_name FROM SYS.SYSUSERPERM AS u\n WHERE u.user_id=p.creator)\n || '.'\n || "
            "p.publication_name\n FROM SYS.SYSPUBLICATION p\n WHERE p.publication_id = ?",
            {std::to_string(publication)}, 1, &r, &found);
    if (rc != kSqlOk || !found) return kSqlFailed;
    if (users.empty()) return kSqlOk;
    // The owner and the name as names, the value as a literal: neither can change the statement.
    std::string name = r[0];
    // The split is at the first dot, so a publication name may contain dots itself: "DBA.sales.eu"
    // becomes owner DBA and name sales.eu.
    size_t dot = name.find('.');
    std::string text = "START SUBSCRIPTION TO " + SqlQuotedName(name.substr(0, dot).c_str()) + "." +
                       SqlQuotedName(dot == std::string::npos ? "" : name.substr(dot + 1).c_str());
    // value is taken by length and needs no closing zero. A length of 0 leaves the parentheses out
    // altogether.
    if (length > 0) text += "(" + SqlQuotedLiteral(std::string(value, length).c_str()) + ")";
    text += " FOR ";
    // Runs from the last user to the first, with a comma after each but the final one: a, b, c is
    // written as c, b, a.
    for (size_t i = users.size(); i-- > 0;) {
        text += SqlQuotedName(users[i].c_str());
        if (i > 0) text += ",";
    }
    SQL_ExecuteImmediate(conn, text.c_str());
    return kSqlOk;
}
