/*
 * Serves the live transaction log of a running server over one connection. Online_Init connects,
 * asks for names, positions and options, reads the header page through the backup interface and
 * leaves it all in info->online, which the other calls work from. Online_ReadPage then fetches
 * pages one by one, and Online_Fini ends the backup and frees the state, with every pointer given
 * out of it. Most getters repeat what was learnt at the start; Online_GetLastRedoPos asks the
 * server again. The audit calls at the end need only a connected SQLCA or that same state.
 */
#include "dbtools/log/online_log.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/offline_log.h"
#include "dbtools/log/online_state.h"
#include "dbtools/log/timeline_info.h"
#include "frame/connect.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/server_messages.h"
#include "frame/std_messages.h"
#include "utils/config/data_source.h"
#include "utils/locale/langstring.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"
#include "utils/time/date_parse.h"
#include "utils/ut_alloc.h"

namespace {

constexpr int kOpOffsets = 100, kOpReadPage = 101, kOpEnd = 103, kOpReadRename = 105;
constexpr int kLogFile = -2;  // the transaction log, as the backup interface numbers files
// One of the codes for a moved log is positive, so a test for negative codes alone would miss it;
// page reads compare with 0 first and then with both.
constexpr int32_t kMovedA = 101, kMovedB = -244, kRetry = -242;
constexpr uint32_t kLongHead = 12;  // capacity, length, reserved

}  // namespace

namespace {

bool starts_with_ci(const char* text, const char* prefix) {
    // A text shorter than the prefix stops at its terminator, which matches no prefix character.
    // Text after the prefix is ignored.
    for (; *prefix; ++text, ++prefix)
        if (ascii::to_lower(*text) != ascii::to_lower(*prefix)) return false;
    return true;
}

void trim_right(char* s) {
    size_t n = std::strlen(s);
    while (n && s[n - 1] == ' ') s[--n] = 0;
}

// The directory part of a path ("" when it has none), with its final slash.
void directory_of(const char* path, char* out, size_t size) {
    // For /data/demo.log this gives /data/. Only forward slashes are looked for, and a directory
    // too long for out is cut to size - 1 characters.
    const char* slash = std::strrchr(path, '/');
    size_t n = slash ? size_t(slash - path + 1) : 0;
    if (n >= size) n = size - 1;
    std::memcpy(out, path, n);
    out[n] = 0;
}

void runtime_error(a_readlog_info* info, _sqlca* ca) {
    // The text is an argument, never a template: a path in it may hold what reads as a placeholder.
    Message(info->errorrtn, "%1!s!", RuntimeErrorText(ca).c_str());
}

// One value of a query: a text (type 461/460) or a number (609) into out; false on an error or null.
bool select_text(_sqlca* ca, const char* sql, char* out, size_t size, bool* is_null) {
    int16_t ind = 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) return false;
    d->sqld = 1;
    d->sqlvar[0] = {ESQL_TYPE_STRING | 1, static_cast<int16_t>(size), out, &ind, {}};
    // Emptied first, so that out is a valid string even if the statement delivers nothing.
    out[0] = 0;
    dbpp_prepare_exec_drop(ca, sql, nullptr, d);
    free_sqlda(d);
    *is_null = ind < 0;
    if (ca->sqlcode < 0) return false;
    if (*is_null) out[0] = 0;
    trim_right(out);
    return true;
}

// The caller sets a starting value and looks at is_null as well, since a null still counts as
// success here.
bool select_u64(_sqlca* ca, const char* sql, uint64_t* out, bool* is_null) {
    int16_t ind = 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) return false;
    d->sqld = 1;
    d->sqlvar[0] = {ESQL_TYPE_UNSBIGINT | 1, 8, out, &ind, {}};
    dbpp_prepare_exec_drop(ca, sql, nullptr, d);
    free_sqlda(d);
    *is_null = ind < 0;
    return ca->sqlcode >= 0;
}

// An option the server does not know or gives as null makes this false, and callers then use their
// default. The size is that of out in bytes, including a text's terminator.
bool get_option(_sqlca* ca, const char* name, int type, void* out, int16_t size) {
    int16_t ind = 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) return false;
    d->sqld = 1;
    d->sqlvar[0] = {static_cast<int16_t>(type | 1), size, out, &ind, {}};
    dbpp_getoption(ca, name, d);
    free_sqlda(d);
    return ca->sqlcode >= 0 && ind >= 0;
}

// Frees everything Online_Init made, at whatever stage it stopped. The offline file goes first
// because closing its cursor needs the connection, and message forwarding stops before the SQLCA
// it is tied to is freed.
void release(an_online_info* o) {
    if (o == nullptr) return;
    OfflineEng_Release(o);
    CloseDefPage(&o->vars);
    StopServerMessages(&o->ca);
    if (o->connected) {
        dbpp_disconnect(&o->ca, "ALL");
        db_fini(&o->ca);
    }
    free_sqlda(o->page_descriptor);
    ut_free(o->page_buffer);
    ut_free(o->page_image);
    // The key is wiped before its memory is given back; explicit_bzero is used because a plain
    // memset here could be optimised away.
    if (!o->key.empty()) explicit_bzero(&o->key[0], o->key.size());
    o->~an_online_info();
    ut_free(o);
}

// Reads one page of the live log into the descriptor's buffer.
void backup_read(an_online_info* o, int op, uint32_t page) {
    // Only the capacity at the front of the buffer is set again before each read; the descriptor
    // was tied to the buffer in Online_Init.
    std::memcpy(o->page_buffer, &o->page_size, 4);
    db_backup(&o->ca, op, kLogFile, page, o->page_descriptor);
}

}  // namespace

// Reads the option's text: "on", "off", "delay" or a number of days. "30 days" gives
// DELETE_LOGS_DAYS with 30, while "30", "0 days" and unknown words give DELETE_LOGS_OFF, so a
// doubtful value deletes nothing.
uint32_t ParseDeleteOldLogs(const char* v, uint32_t* days) {
    *days = 0;
    if (v == nullptr) return DELETE_LOGS_OFF;
    if (starts_with_ci(v, "on")) return DELETE_LOGS_NOW;
    if (starts_with_ci(v, "off")) return DELETE_LOGS_OFF;
    if (starts_with_ci(v, "delay")) return DELETE_LOGS_DELAY;
    uint64_t n = 0;
    const char* p = v;
    while (*p >= '0' && *p <= '9' && n < 100000000) n = n * 10 + uint64_t(*p++ - '0');
    // The loop stops after nine significant digits, so n fits in 32 bits; a digit still waiting
    // means the number was too long, and it is refused rather than cut.
    if (p == v || n == 0 || (*p >= '0' && *p <= '9')) return DELETE_LOGS_OFF;
    while (*p == ' ') ++p;
    if (*p != 'd' && *p != 'D') return DELETE_LOGS_OFF;
    *days = static_cast<uint32_t>(n);
    return DELETE_LOGS_DAYS;
}

// Returns 0, 1 for an error, LOG_EXIT_NO_MEMORY, or LOG_EXIT_MOVED when the log changed under the
// first read. info->online is set only at the very end, so a failed call leaves no half-made state
// behind.
int Online_Init(a_readlog_info* info) {
    void* raw = ut_calloc(sizeof(an_online_info));
    if (raw == nullptr) return LOG_EXIT_NO_MEMORY;
    an_online_info* o = new (raw) an_online_info();
    if (!db_init(&o->ca)) {
        MessageByID(info->errorrtn, 6321);
        o->~an_online_info();
        ut_free(raw);
        return 1;
    }
    db_interface_option(&o->ca, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    const a_scan_log* r = info->request;
    const char* connect = r && r->connect_string ? r->connect_string : "";
    // A key given by the caller wins; only without one is the key taken from the connection
    // string.
    if (info->encryption_key == nullptr || !*info->encryption_key) o->key = ConnectDatabaseKey(connect);
    std::string text = connect;
    const char* name =
        r && r->scan_connection_name && *r->scan_connection_name ? r->scan_connection_name : "scan";
    // A separator is added only where one is needed: "DBN=demo" becomes "DBN=demo;CON=scan".
    text += std::string(text.empty() || text.back() == ';' ? "" : ";") + "CON=" + name;
    // What the server says to the first request (a log it had to start anew) is a warning.
    ForwardServerMessages(&o->ca, info->warningrtn ? info->warningrtn : info->msgrtn);
    const bool ok = ToolsStringConnect(&o->ca, text.c_str()) != 0 && o->ca.sqlcode >= 0;
    // The string may hold a password, so it is wiped whether or not the connection was made.
    explicit_bzero(&text[0], text.size());
    if (!ok) {
        // The error is reported first, since its text is built from the SQLCA that the next calls
        // shut down.
        runtime_error(info, &o->ca);
        StopServerMessages(&o->ca);
        db_fini(&o->ca);
        o->~an_online_info();
        ut_free(raw);
        return 1;
    }
    // From here on a failure goes through release, which also disconnects.
    o->connected = true;
    // This frees o, so messages that read from it must be sent before, and nothing may use it
    // after.
    auto fail = [&](int code) {
        release(o);
        return code;
    };
    bool is_null = false;
    char value[1025];
    if (info->kx_store_check) {
        if (select_text(&o->ca, "SELECT db_property( 'KXStore' ) ", value, 129, &is_null) && !is_null &&
            ascii::equal_nocase(value, "ON")) {
            MessageByID(info->errorrtn, kMsgLogKxStore);
            return fail(1);
        }
    }
    // Backslashes become slashes because directory_of splits at slashes. The four in the C++
    // source are two in the SQL text, which the server reads as one.
    if (!select_text(&o->ca, "SELECT REPLACE( db_property( 'LogName' ), '\\\\', '/' ) ", o->log_name,
                     sizeof o->log_name, &is_null)) {
        // The server could not answer (out of descriptors, say): that is no database without a log.
        runtime_error(info, &o->ca);
        return fail(1);
    }
    // A null or empty name means the database runs without a transaction log, so there is nothing
    // to scan.
    if (is_null || !o->log_name[0]) {
        MessageByID(info->errorrtn, kMsgLogNoLogName);
        return fail(1);
    }
    directory_of(o->log_name, o->log_directory, sizeof o->log_directory);

    // The log's start, its truncation offsets and sent position; the page size and generation.
    uint8_t binaries[5][10] = {};
    int16_t inds[5] = {};
    sqlda* d = alloc_sqlda(5);
    if (!d) return fail(LOG_EXIT_NO_MEMORY);
    d->sqld = 5;
    for (int i = 0; i < 5; ++i) d->sqlvar[i] = {ESQL_TYPE_BINARY, 8, binaries[i], &inds[i], {}};
    db_backup(&o->ca, kOpOffsets, 0, 0u, d);
    free_sqlda(d);
    if (o->ca.sqlcode < 0) {
        runtime_error(info, &o->ca);
        return fail(1);
    }
    uint64_t offsets[5];
    for (int i = 0; i < 5; ++i) std::memcpy(&offsets[i], binaries[i] + 2, 8);
    // The page size and generation come back in the SQLCA, not in the descriptor, so they are
    // taken before the next statement overwrites it.
    o->page_size = static_cast<uint32_t>(o->ca.sqlerrd[2]);
    const uint16_t generation = static_cast<uint16_t>(o->ca.sqlerrd[3]);
    if (o->page_size < 1024 || o->page_size > 65536 || (o->page_size & (o->page_size - 1))) {
        MessageByID(info->errorrtn, kMsgLogNotLog, o->log_name);
        return fail(1);
    }

    // The header page.
    o->page_descriptor = alloc_sqlda(1);
    o->page_buffer = static_cast<uint8_t*>(ut_calloc(kLongHead + o->page_size));
    o->page_image = static_cast<uint8_t*>(ut_malloc(o->page_size));
    if (!o->page_descriptor || !o->page_buffer || !o->page_image) return fail(LOG_EXIT_NO_MEMORY);
    o->page_descriptor->sqld = 1;
    // The length is 0 because a long binary carries its capacity in the header of the buffer.
    o->page_descriptor->sqlvar[0] = {ESQL_TYPE_LONGBINARY, 0, o->page_buffer, nullptr, {}};
    backup_read(o, kOpReadPage, 0);
    if (o->ca.sqlcode != 0) {
        runtime_error(info, &o->ca);
        // The code is read while the argument is worked out, before fail frees the SQLCA that
        // holds it.
        return fail(o->ca.sqlcode == kMovedA || o->ca.sqlcode == kMovedB ? LOG_EXIT_MOVED : 1);
    }
    std::memcpy(o->page_image, o->page_buffer + kLongHead, o->page_size);
    const char* key = info->encryption_key && *info->encryption_key ? info->encryption_key : o->key.c_str();
    ClearDBToolsVars(&o->vars);
    UTErrorCode err{};
    // The store reads the header from its own copy: the image stays as the server sent it.
    uint8_t* copy = static_cast<uint8_t*>(ut_malloc(o->page_size));
    if (!copy) return fail(LOG_EXIT_NO_MEMORY);
    std::memcpy(copy, o->page_image, o->page_size);
    const int opened = OpenDefPage(copy, static_cast<int>(o->page_size), &err, &o->vars, key, 0, 3);
    ut_free(copy);
    if (!opened) {
        char text[256];
        OSLangString.FormatErrorMessage(err, text, sizeof text);
        Message(info->errorrtn, "%1!s!", text);
        return fail(err.out_of_memory() ? LOG_EXIT_NO_MEMORY : 1);
    }
    ReadLogHeader(o->page_image, &o->live);
    o->live.vars = &o->vars;
    unsigned bit = 0;
    // The store check is off here because the server itself was asked above, if the caller wanted
    // it.
    const unsigned msg = CheckLogHeader(o->live, false, &bit);
    if (msg != 0) {
        if (msg == kMsgLogCapability) {
            char t[12];
            std::snprintf(t, sizeof t, "%u", bit);
            MessageByID(info->errorrtn, msg, t);
        } else {
            MessageByID(info->errorrtn, msg);
        }
        return fail(1);
    }
    // The positions the server gave replace those read from the header page. The order of the five
    // offsets is that of the backup call's values.
    o->live.start = offsets[0];
    o->live.ltm_truncation = offsets[1];
    o->live.replication_truncation = offsets[2];
    o->live.sync_truncation = offsets[3];
    o->live.sent_position = offsets[4];
    o->live.generation = generation;
    // The server's path is tried on this machine. Only a log with the same database stamp and the
    // same start counts as the server's own; a file that merely has the same name does not.
    if (an_offline_file* f = OpenLogFile(o->log_name, key, nullptr, true, false, false)) {
        o->local = f->vars.db_stamp == o->vars.db_stamp && f->header.start == o->live.start;
        CloseLogFile(f);
    }

    uint32_t threshold = 0;
    // Without the option the value is 10000.
    info->server_option =
        get_option(&o->ca, "Verify_threshold", ESQL_TYPE_UNSINT, &threshold, 4) ? threshold : 10000;
    if (info->stage_long_values && !(r && r->sync_metadata)) {
        uint32_t blob = 0;
        if (!get_option(&o->ca, "Blob_threshold", ESQL_TYPE_UNSINT, &blob, 4)) blob = 256;
        // Values up to this many bytes stay inline. The limit is never under 100: an option of 32
        // gives 100, and a missing one 256.
        info->inline_limit = blob < 100 ? 100 : blob;
    }
    uint64_t current = 0;
    // A start of 1000 and a current position of 5000 give 4000 bytes in use. A position before the
    // start is ignored, as the unsigned difference would be huge and look like a full log.
    if (select_u64(&o->ca, "SELECT db_property( 'CurrentRedoPos' ) ", &current, &is_null) && !is_null &&
        current >= o->live.start)
        o->bytes_used = current - o->live.start;
    if (select_text(&o->ca, "SELECT db_property( 'LogMirrorName' ) ", value, sizeof value, &is_null) &&
        !is_null && value[0]) {
        directory_of(value, o->mirror_directory, sizeof o->mirror_directory);
        o->has_mirror = 1;
    }
    char option[129];
    if (get_option(&o->ca, "Keep_old_mirror_logs", ESQL_TYPE_STRING, option, 10))
        o->keep_old_mirror_logs = starts_with_ci(option, "on") ? 1 : 0;
    if (get_option(&o->ca, "Delete_old_logs", ESQL_TYPE_STRING, option, 10))
        o->deletion_mode = ParseDeleteOldLogs(option, &o->delay_days);
    const bool has_format = get_option(&o->ca, "timestamp_format", ESQL_TYPE_STRING, option, 128);
    if (has_format) ut_strcpy(o->timestamp_format, sizeof o->timestamp_format, option);
    // The time is parsed with the server's own format, so without that format it counts as
    // unknown.
    if (select_text(&o->ca, "SELECT CAST( CURRENT TIMESTAMP as varchar(128) ) ", value, 129, &is_null) &&
        !is_null && has_format)
        o->has_time = strtotimefmt_with_century_ex(value, &o->server_time, o->timestamp_format, nullptr, 50,
                                                   nullptr) != 0;
    // Both modes judge a log by its age and need the server's time. Without it deletion is turned
    // off, while DELETE_LOGS_NOW, which needs no time, stays.
    if (!o->has_time && (o->deletion_mode == DELETE_LOGS_DELAY || o->deletion_mode == DELETE_LOGS_DAYS))
        o->deletion_mode = DELETE_LOGS_OFF;

    if (!info->quiet) {
        char pos[256];
        a_redo_pos_format fmt = info->pos_format;
        fmt.page_size = o->live.page_size;
        RedoPosCustomString(o->live.start, pos, sizeof pos, &fmt);
        MessageByID(info->logrtn, kMsgLogOpened, o->log_name, pos);
        if (info->client_kind == LOG_CLIENT_TRANSLATOR && o->vars.cap(dbpage::CAP_CREATED))
            DisplayTimelineInfo(info->logrtn, o->vars);
    }
    info->online = o;
    // Old logs of this database open with the key of its connection.
    if (!o->key.empty()) info->encryption_key = o->key.c_str();
    return 0;
}

// Returns 1 with the page, 0 on a reported error, 2 when the log has moved, 3 past its last page
// and 4 once it has been renamed at the size limit. The page buffer must hold a whole page of the
// live log.
int Online_ReadPage(a_readlog_info* info, void* page, a_page_id id, unsigned) {
    an_online_info* o = info->online;
    if (o == nullptr) return 0;
    int op = kOpReadPage;
    const a_scan_log* r = info->request;
    // bytes_used was measured in Online_Init and does not grow during the scan. At the limit, the
    // read also asks for the log to be renamed, and after one rename later calls stop with 4.
    if ((info->reader_flags & READER_RENAME_AT_LIMIT) && r && o->bytes_used >= r->size_limit) {
        if (o->renamed) return 4;
        op = kOpReadRename;
    }
    for (;;) {
        int16_t ind = 0;
        // The indicator is a local variable, so the descriptor points at it only for this one
        // read.
        o->page_descriptor->sqlvar[0].sqlind = &ind;
        backup_read(o, op, id.page);
        o->page_descriptor->sqlvar[0].sqlind = nullptr;
        const int32_t code = o->ca.sqlcode;
        if (code == 0) {
            std::memcpy(page, o->page_buffer + kLongHead, o->page_size);
            // A positive indicator tells that the rename took place, and the name then stands in
            // the SQLCA's message text. That field has a fixed width and need not end in a zero,
            // hence the copy with one byte more.
            if (op == kOpReadRename && ind > 0) {
                char name[sizeof o->ca.sqlerrmc + 1];
                std::memcpy(name, o->ca.sqlerrmc, sizeof o->ca.sqlerrmc);
                name[sizeof o->ca.sqlerrmc] = 0;
                trim_right(name);
                if (!info->quiet) MessageByID(info->logrtn, kMsgLogRenamedAtLimit, name);
                o->renamed = 1;
            }
            return 1;
        }
        if (code == SQLE_NOTFOUND) return 3;
        if (code == kMovedA || code == kMovedB) {
            if (!info->quiet) MessageByID(info->msgrtn, kMsgLogMoved);
            return 2;
        }
        if (code == kRetry) {
            if (!info->quiet) MessageByID(info->logrtn, kMsgLogRetry);
            // The page is read again without the rename. As renamed is still 0, the next call at
            // the limit asks for it once more.
            op = kOpReadPage;
            continue;
        }
        runtime_error(info, &o->ca);
        return 0;
    }
}

// The backup is ended while the connection is still up, then everything is released. Without a
// state there is nothing to do, so a second call is harmless.
int Online_Fini(a_readlog_info* info) {
    an_online_info* o = info->online;
    if (o == nullptr) return 1;
    if (o->connected) db_backup(&o->ca, kOpEnd, 0, 0u, static_cast<sqlda*>(nullptr));
    // Compares addresses, not text: only a key pointer that Online_Init set is put back to the
    // request's own, since release wipes and frees what it points at.
    if (!o->key.empty() && info->encryption_key == o->key.c_str())
        info->encryption_key = info->request ? info->request->encryption_key : nullptr;
    release(o);
    info->online = nullptr;
    return 1;
}

// Returns 0 for success and 1 for failure, unlike the page reads. The kind is passed on as the
// backup operation, and the position travels as two halves: 0x500000010 goes as 5 and 16.
int Online_SetTruncationPos(a_readlog_info* info, int kind, uint64_t pos) {
    an_online_info* o = info->online;
    if (o == nullptr) return 1;
    db_backup(&o->ca, kind, static_cast<int>(static_cast<uint32_t>(pos >> 32)), static_cast<uint32_t>(pos),
              static_cast<sqlda*>(nullptr));
    return o->ca.sqlcode < 0 ? 1 : 0;
}

// Asks the server at each call, so the answer grows with the log. A 0 means that no position could
// be had.
uint64_t Online_GetLastRedoPos(a_readlog_info* info) {
    an_online_info* o = info->online;
    if (o == nullptr) return 0;
    uint64_t v = 0;
    bool is_null = true;
    if (!select_u64(&o->ca, "SELECT db_property( 'CurrentRedoPos' )\n ", &v, &is_null) || is_null) return 0;
    return v;
}

a_log_header* Online_Active_hdinfo(a_readlog_info* info) {
    return info->online ? &info->online->live : nullptr;
}

const char* Online_GetTransLogPath(a_readlog_info* info) {
    return info->online ? info->online->log_directory : nullptr;
}

const char* Online_GetMirrorLogPath(a_readlog_info* info) {
    return info->online && info->online->has_mirror ? info->online->mirror_directory : nullptr;
}

// True in every mode but off, so also for the delayed ones; the next two functions tell those
// apart.
int Online_DeleteOldLogs(a_readlog_info* info) {
    return info->online && info->online->deletion_mode != DELETE_LOGS_OFF;
}

int Online_DelayDeleteOldLogs(a_readlog_info* info) {
    return info->online && info->online->deletion_mode == DELETE_LOGS_DELAY;
}

int Online_DelayDaysDeleteOldLogs(a_readlog_info* info) {
    return info->online && info->online->deletion_mode == DELETE_LOGS_DAYS;
}

// Meaningful only while Online_DelayDaysDeleteOldLogs is true: the number stays even when
// Online_Init turned deletion off for want of the server's time.
uint32_t Online_GetDeleteOldLogDelayDays(a_readlog_info* info) {
    return info->online ? info->online->delay_days : 0;
}

int Online_KeepOldMirrorLogs(a_readlog_info* info) {
    return info->online ? static_cast<int>(info->online->keep_old_mirror_logs) : 0;
}

// Gives the time read once in Online_Init, not the time of this call. When it returns false, out
// is left as it was.
bool Online_GetCurrTime(a_readlog_info* info, datetime* out) {
    if (!info->online || !info->online->has_time) return false;
    *out = info->online->server_time;
    return true;
}

bool Online_ServerIsLocal(a_readlog_info* info) {
    return info->online && info->online->local;
}

uint32_t Online_DatabaseStamp(a_readlog_info* info) {
    return info->online ? info->online->vars.db_stamp : 0;
}

namespace {

// The audit record through the area; true when the server took it. 0 in *made without a user name.
bool audit(const char* tool, _sqlca* area, bool* made) {
    // Without a user name no record is sent at all, and made stays false.
    char user[81];
    *made = ut_GetUserName(user, sizeof user) != 0;
    if (!*made) return false;
    char text[1024] = "";
    const bool formatted =
        OSLangString.FormatMiscLangStr(9343, text, sizeof text, user, tool ? tool : "") != 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) return false;
    d->sqld = 1;
    d->sqlvar[0] = {ESQL_TYPE_STRING, static_cast<int16_t>(sizeof text), text, nullptr, {}};
    // The record is sent even if its text could not be formatted, but the result is then false.
    dbpp_prepare_exec_drop(area, "CALL ty_audit_string( :string )", d, nullptr);
    free_sqlda(d);
    return formatted && area->sqlcode >= 0;
}

}  // namespace

// The two overloads differ only in the pointer's type: an SQLCA comes here and learns whether the
// server took the record, while any other pointer goes to the one below.
int AuditUsageOnline(const char* tool, _sqlca* area) {
    bool made = false;
    return audit(tool, area, &made) ? 1 : 0;
}

// A scan announces itself; what the server does with the record is not its concern.
int AuditUsageOnline(const char* tool, void* online_state) {
    // The pointer must be the state that Online_Init left in info->online, as it is cast without a
    // check.
    an_online_info* o = static_cast<an_online_info*>(online_state);
    if (o == nullptr) return 0;
    bool made = false;
    audit(tool, &o->ca, &made);
    // The answer tells only that a user name was found and the record attempted, whatever the
    // server replied.
    return made ? 1 : 0;
}
