#include "dbtools/agent/remote_users.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbtools/agent/agent_rows.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/frame/messages.h"
#include "dbtools/log/redo_pos.h"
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
    return text.empty() ? kNoOffset : StringToRedoPos(text.c_str());
}

// The first query's minimum, or the second's when the first is null.
int min_offset(a_sql_connect* conn, const char* first, const char* second, uint64_t* offset) {
    std::vector<std::string> r;
    bool found;
    int rc = row(conn, first, {}, 1, &r, &found);
    if (rc == kSqlOk && (!found || r[0].empty())) rc = row(conn, second, {}, 1, &r, &found);
    if (rc == kSqlOk) *offset = found ? offset_of(r[0]) : kNoOffset;
    return rc;
}

}  // namespace

int SQL_RemoteSent(a_sql_connect* conn, const char* name, const uint64_t* sent, const uint64_t* confirm) {
    int rc = SQL_RemoteStatement(conn, "SENT", name, sent, confirm);
    return rc != kSqlOk ? rc : SQL_Commit(conn);
}

int SQL_RemoteReceived(a_sql_connect* conn, const char* name, const uint64_t* offset) {
    return SQL_RemoteStatement(conn, "RECEIVED", name, offset, nullptr);
}

int SQL_RemoteConfirm(a_sql_connect* conn, const char* name, uint64_t offset) {
    return SQL_RemoteStatement(conn, "RECEIVED", name, nullptr, offset == kNoOffset ? nullptr : &offset);
}

int SQL_RemoteResend(a_sql_connect* conn, const char* name, uint32_t count, const uint64_t* start) {
    static const char kCount[] =
        "SELECT resend_count FROM SYS.SYSREMOTEUSER KEY JOIN SYS.SYSUSERPERM\n WHERE user_name = ?";
    // The server raises the count by one per REMOTE RESEND; bounded in case it does not.
    for (unsigned round = 0; round <= count + 1; ++round) {
        std::vector<std::string> r;
        bool found;
        int rc = row(conn, kCount, {name}, 1, &r, &found);
        if (rc != kSqlOk) return rc;
        if (!found || strtoul(r[0].c_str(), nullptr, 10) >= count) return SQL_Commit(conn);
        rc = SQL_RemoteStatement(conn, "RESEND", name, start, nullptr);
        if (rc != kSqlOk) return rc;
    }
    return kSqlFailed;
}

int SQL_RemoteRereceive(a_sql_connect* conn, const char* name) {
    int rc = SQL_RemoteStatement(conn, "RERECEIVE", name, nullptr, nullptr);
    return rc != kSqlOk ? rc : SQL_Commit(conn);
}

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
    if (!found) return kSqlNoRows;
    *rereceive_count = uint32_t(strtoul(r[0].c_str(), nullptr, 10));
    *log_received = offset_of(r[1]);
    *log_sent = offset_of(r[2]);
    *confirm_sent = offset_of(r[3]);
    return kSqlOk;
}

int SQL_GetLinks(a_sql_connect* conn, a_link_init* links, unsigned* count) {
    static const char kQuery[] =
        "SELECT type_name, publisher_address\n FROM SYS.SYSREMOTETYPE t\n WHERE exists( SELECT user_id FROM "
        "SYSREMOTEUSER r\n WHERE r.type_id = t.type_id )\n ORDER BY type_id";
    *count = 0;
    unsigned columns = 0;
    int rc = SQL_Open(conn, "REMOTE_CRS", kQuery, &columns, 0, 0);
    if (rc != kSqlOk) return rc;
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
        char* copy = static_cast<char*>(malloc(a.size() + 1));
        if (copy == nullptr) {
            SQL_Close(conn, "REMOTE_CRS");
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

void SQL_FreeLinks(a_link_init* links, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        free(const_cast<char*>(links[i].address));
        links[i].address = nullptr;
    }
}

int SQL_GetPublisher(a_sql_connect* conn, char* name) {
    const char* query =
        conn->info->publisher_capability
            ? "SELECT p.user_name FROM SYS.SYSUSERPERMS p, SYS.SYSOPTIONS o WHERE\tCAST( p.user_id AS "
              "VARCHAR(128) ) = o.setting AND upper(o.user_name) = 'PUBLIC' AND upper(o.\"option\") = "
              "'DB_PUBLISHER'"
            : "SELECT user_name FROM SYS.SYSUSERPERMS WHERE publishauth = 'Y'";
    std::vector<std::string> r;
    bool found;
    name[0] = 0;
    int rc = row(conn, query, {}, 1, &r, &found);
    if (rc != kSqlOk) return rc;
    if (!found) return kSqlNoRows;
    ut_strncpy(name, 129, r[0].c_str(), 128);
    return kSqlOk;
}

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
    long seconds = found && !r[0].empty() ? strtol(r[0].c_str(), nullptr, 10) : 60;
    if (seconds > 60) seconds = 60;
    if (seconds <= 0) seconds = 1;
    *period = int(seconds);
    return kSqlOk;
}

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
            if (progress < confirmed) confirmed = progress;
        }
    }
    return confirmed;
}

int SQL_MarkResendTime(a_sql_connect* conn) {
    return SQL_ExecuteImmediate(conn, "SET ResendRequestedTime = CURRENT TIMESTAMP");
}

int SQL_IsResendTime(a_sql_connect* conn, unsigned seconds) {
    std::vector<std::string> r;
    bool found;
    int rc = row(conn, "SELECT seconds( ResendRequestedTime, current timestamp )\n ", {}, 1, &r, &found);
    if (rc != kSqlOk) return rc;
    return found && !r[0].empty() && strtoul(r[0].c_str(), nullptr, 10) > seconds ? 1 : 0;
}
