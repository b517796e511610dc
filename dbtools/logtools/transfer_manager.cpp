/*
 * Runs a log scan for a replication host and turns the command text it produces into callbacks to
 * that host. TDXKInit copies the host's parameters into a handle, builds the scan request over
 * those copies and opens the scan; TDXKProcessLog then either positions the scan or reads on from
 * where it stands. During a read the scan calls DXKDumpCallback, which joins the pieces of a
 * command in the handle's buffer and lets deliver fill in transaction id, time and password before
 * the host sees it. TDXKSetTrunc records how far the host has got, and TDXKFini closes the scan
 * before it frees the handle. The handle is the state they share, so TDXKInit must succeed first
 * and TDXKFini must come last.
 */
#include "dbtools/logtools/transfer_manager.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "dbtools/log/page_source.h"
#include "dbtools/log/readlog.h"
#include "dbtools/log/redo_pos.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/scan_range.h"
#include "dbtools/log/vstore.h"
#include "dbtools/logtools/transfer_language.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/config/data_source.h"
#include "utils/locale/langstring.h"

namespace {

constexpr unsigned kMsgFromRange = 5636;       // (s) positions from the range's start or stop
constexpr unsigned kMsgFromQueueId = 5635;     // (s) positions from a queue id
constexpr unsigned kMsgFromSent = 5634;        // (s) positions from the position sent last
constexpr unsigned kMsgFromEnd = 5633;         // (s) positions from the end of the log
constexpr unsigned kMsgCommandTooLong = 6126;  // (u) a command that no buffer can hold
constexpr unsigned kMsgBadQueueId = 8022;      // (s) the type of a queue id
constexpr unsigned kMsgScanning = 9387;        // the scan runs
constexpr unsigned kMsgBadCommand = 6127;      // a command that does not start with its clause

constexpr uint32_t kCommandBuffer = 16384;
// A command grows its buffer up to this; beyond it the command cannot be meant.
constexpr uint32_t kCommandLimit = 256u << 20;
// DBScanLogInit is tried again while the log moves under it, but not for ever.
constexpr int kInitAttempts = 100;
constexpr uint32_t kTruncateKind = 102;
constexpr uint32_t kSentKind = 114;
constexpr uint8_t kEntryUndone = 27;

// The request holds raw pointers into the strings below, and the callbacks get the handle's own
// address. So the handle must not be copied or moved, nor those strings changed, while the scan is
// open.
struct a_dxk_handle {
    void* scan = nullptr;
    // The same object as scan, seen through its type; scan_init sets both, and TDXKProcessLog
    // changes its settings between polls.
    a_readlog_info* info = nullptr;
    a_scan_log request = {};
    bool has_range = false;
    // Read only when has_range is set; the range then takes the place of the queue id given to
    // TDXKProcessLog.
    uint64_t range_start = 0, range_stop = REDO_POS_NONE;
    bool stage_requested = false;
    uint32_t language_level = 100;
    bool keep_active_store = false;
    a_message_callback errorrtn = nullptr, listrtn = nullptr;
    int (*command)(void*, a_dxg_info*, unsigned long long) = nullptr;
    void* context = nullptr;
    int (*command_old)(a_dxg_info*, unsigned long long) = nullptr;
    a_yield_parm yield = {};
    unsigned int (*cancelrtn)(unsigned long long) = nullptr;
    unsigned long long cancel_arg = 0;
    bool password_given = false;
    std::string user, password;  // the password, quoted; wiped at the end
    std::string connect, logname, logdir, mirror, range, date_format, time_format, timestamp_format;
    std::string key;  // a log file's, read offline: wiped at the end
    // Gathers one command over several calls of DXKDumpCallback, so it must survive between them;
    // it is emptied once the command is delivered or dropped.
    std::string buffer;
    a_dxg_output* out = nullptr;  // the writer's parameter block of the transaction in hand
};

// The older command callback, through the one with a context.
int call_old(void* context, a_dxg_info* info, unsigned long long end) {
    return static_cast<a_dxk_handle*>(context)->command_old(info, end);
}

// Lets the host work first and reads its stop flag afterwards, so a stop set during the yield
// counts in this same call. Without a flag to read the scan goes on.
uint32_t yield_cancel(uint64_t arg) {
    auto* h = reinterpret_cast<a_dxk_handle*>(static_cast<uintptr_t>(arg));
    if (h == nullptr || h->yield.yieldrtn == nullptr) return 0;
    h->yield.yieldrtn(&h->yield);
    return h->yield.stop ? *h->yield.stop : 0;
}

uint32_t host_cancel(uint64_t arg) {
    auto* h = reinterpret_cast<a_dxk_handle*>(static_cast<uintptr_t>(arg));
    return h && h->cancelrtn ? h->cancelrtn(h->cancel_arg) : 0;
}

// Reads n digits, high digit first, so n may be 16 at most for the value to fit. A zero byte is no
// digit and ends the loop, and *out keeps its old value on failure.
bool hex_field(const char* p, int n, uint64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = p[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        // For "2a" v is 2 after the first digit, then 2 << 4 | 10, which is 42.
        v = v << 4 | uint64_t(d);
    }
    *out = v;
    return true;
}

// The bytes are zeroed before clear(), which only resets the length; explicit_bzero is used
// because a plain memset of a dying buffer may be optimized away.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

// Writes local time to the minute, such as "2024-03-05 14:07": 16 characters and a zero byte. The
// remainders hold the fields to four and two digits, so that the length does not vary.
void now_text(char out[17]) {
    time_t t = time(nullptr);
    struct tm tm = {};
    localtime_r(&t, &tm);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", (tm.tm_year + 1900) % 10000,
             (tm.tm_mon + 1) % 100, tm.tm_mday % 100, tm.tm_hour % 100, tm.tm_min % 100);
    memcpy(out, text, 16);
    out[16] = 0;
}

// Fills the clause's fillers of a finished command and hands it over; the host's answer.
int deliver(a_dxk_handle* h, uint32_t kind, uint64_t end) {
    const a_dxg_layout& at = DXGLayout();
    std::string& c = h->buffer;
    // The fillers are where the writer put them; anything else is not one of its commands.
    auto filler_at = [&](uint32_t offset, uint8_t byte) {
        if (c.size() < offset + kDxgFillerLength) return false;
        for (uint32_t i = 0; i < kDxgFillerLength; ++i)
            if (uint8_t(c[offset + i]) != byte) return false;
        return true;
    };
    // The length is tested first, and filler_at tests its own offset again, so a short command is
    // refused with a message instead of being read past its end.
    if (c.size() < at.clause_length || !filler_at(at.time_at, kDxgTimeFiller) ||
        !filler_at(at.qid_transaction_at, kDxgTransactionFiller) ||
        !filler_at(at.transaction_at, kDxgTransactionFiller)) {
        MessageByID(h->errorrtn, kMsgBadCommand);
        return 0;
    }
    char tran[17];
    // The end position as 16 digits, high half first: 0x10000002A becomes "000000010000002a". Each
    // replacement below puts in as many bytes as it takes out, so the layout's other offsets stay
    // valid.
    snprintf(tran, sizeof tran, "%08x%08x", unsigned(end >> 32), unsigned(end & 0xFFFFFFFFu));
    c.replace(at.qid_transaction_at, kDxgFillerLength, tran, kDxgFillerLength);
    c.replace(at.transaction_at, kDxgFillerLength, tran, kDxgFillerLength);
    char when[17];
    now_text(when);
    c.replace(at.time_at, kDxgFillerLength, when, kDxgFillerLength);
    // The writer is given the user but not the password, so a begin command arrives with an empty
    // literal '' at this place. It is replaced last because the quoted password changes the
    // command's length and would shift the fillers. If the two quotes are not there, the command
    // goes out as it is.
    if (kind == DXG_BEGIN && h->password_given) {
        const uint32_t p = DXGPasswordOffset(h->user.c_str());
        if (p + 2 <= c.size() && c.compare(p - 1, 2, "''") == 0) c.replace(p - 1, 2, h->password);
    }
    // The length counts the terminating zero byte. The text points into the buffer that is wiped
    // right after the call, so the host must copy what it wants to keep.
    a_dxg_info info = {&c[0], uint32_t(c.size() + 1), kind};
    // With no callback installed the command counts as accepted and the scan continues.
    const int answer = h->command ? h->command(h->context, &info, end) : 1;
    wipe(c);
    return answer;
}

}  // namespace

int DXKQueueIdPosition(const char* id, uint64_t* position, bool* all_zero, bool* long_part,
                       a_message_callback cb) {
    *position = REDO_POS_NONE;
    *all_zero = false;
    *long_part = false;
    if (id == nullptr || *id == 0) return 1;
    size_t n = strlen(id);
    bool zeros = true;
    for (size_t i = 0; i < n; ++i) zeros &= id[i] == '0';
    // Tested before the type, because 64 zeros would otherwise pass as an id of type 0 at position
    // 0.
    if (zeros) {
        *all_zero = true;
        return 1;
    }
    uint64_t type = 0, high = 0, low = 0, part = 0;
    // The type is the two digits at offset 8. An id too short to have them is shown whole in the
    // message; otherwise only the type is shown.
    if (n < 10 || !hex_field(id + 8, 2, &type)) {
        MessageByID(cb, kMsgBadQueueId, n >= 10 ? std::string(id + 8, 2).c_str() : id);
        return 0;
    }
    if (n != 64 || (type != 0 && type != 1)) {
        MessageByID(cb, kMsgBadQueueId, std::string(id + 8, 2).c_str());
        return 0;
    }
    // The position is 16 digits, at offset 28 for type 1 and at 48 for type 0. A type 0 id that
    // ends in "000000010000002a" gives 0x10000002A. In type 1 the eight digits after the position
    // number the part, and a part other than 0 sets *long_part.
    const int at = type == 1 ? 28 : 48;
    bool hex = hex_field(id + at, 8, &high) && hex_field(id + at + 8, 8, &low);
    if (type == 1) hex = hex && hex_field(id + 44, 8, &part);
    // Every character must be a hexadecimal digit: an id is a position, not a text to pass on.
    uint64_t ignored = 0;
    for (size_t i = 0; hex && i < n; i += 8) hex = hex_field(id + i, 8, &ignored);
    if (!hex) {
        MessageByID(cb, kMsgBadQueueId, std::string(id + 8, 2).c_str());
        return 0;
    }
    *position = high << 32 | low;
    *long_part = type == 1 && part != 0;
    return 1;
}

// Returns the entry's length when it was taken or deliberately dropped, and -1 when the command is
// too long, malformed or refused by the host.
int DXKDumpCallback(a_output_param* param, a_output_share*, void* record) {
    auto* out = reinterpret_cast<a_dxg_output*>(param);
    auto* h = reinterpret_cast<a_dxk_handle*>(out->param);
    auto* e = static_cast<a_output_data*>(record);
    const int done = int(e->length);
    // Pieces gathered earlier go too, so that the next command does not start with the remains of
    // a dropped one.
    if (out->positioning || out->phase != DXG_PHASE_COMMITTED || e->op_type == kEntryUndone) {
        wipe(h->buffer);
        return done;
    }
    // Checked before the append, so the buffer does not pass the limit: a total of exactly
    // 268435456 bytes is still taken, one more is refused.
    if (h->buffer.size() + e->length > kCommandLimit) {
        MessageByID(h->errorrtn, kMsgCommandTooLong, unsigned(h->buffer.size() + e->length));
        wipe(h->buffer);
        return -1;
    }
    // A long command grows the buffer: it must not end every scan that reaches it.
    h->buffer.append(static_cast<const char*>(e->data), e->length);
    // The command is finished only with an entry that does not continue; until then the host hears
    // nothing.
    if (e->continues_next) return done;
    if (deliver(h, e->op_value, out->end_position) == 0) return -1;
    return done;
}

namespace {

// The request's field points into the handle's copy, so the host may release its own text after
// TDXKInit. Null and empty both become a null field, which later tests read as "not given".
void set_string(std::string& to, const char* from, char** field) {
    to = from ? from : "";
    *field = from && *from ? &to[0] : nullptr;
}

// Tries again only for LOG_EXIT_MOVED; other failures end the loop at once. A null scan without a
// code is reported as 1, so 0 can only mean that the scan is open.
int scan_init(a_dxk_handle* h) {
    int16_t code = 0;
    for (int attempt = 0; attempt < kInitAttempts; ++attempt) {
        code = 0;
        h->scan = DBScanLogInit(&h->request, &code);
        if (h->scan != nullptr || code != LOG_EXIT_MOVED) break;
    }
    if (h->scan == nullptr) return code == 0 ? 1 : code;
    h->info = static_cast<a_readlog_info*>(h->scan);
    return 0;
}

// Does not close the scan: a caller with an open one must do that first, since the scan still
// points into these strings. The connection string is wiped as well because it can carry a
// password or the database key.
void free_handle(a_dxk_handle* h) {
    wipe(h->password);
    wipe(h->key);
    wipe(h->connect);
    wipe(h->buffer);
    delete h;
}

}  // namespace

int TDXKInit(void** handle, a_dxk_parms* p) {
    if (handle == nullptr || p == nullptr) return 1;
    *handle = nullptr;
    auto* h = new (std::nothrow) a_dxk_handle;
    if (h == nullptr) {
        NoMemory(sizeof(a_dxk_handle), p->errorrtn);
        return 4;
    }
    // Without the option the host counts as version 0. The tests below leave fields newer than the
    // host's version unread and use a default or an older field instead.
    const uint32_t version = (p->options & DXK_OPT_VERSION) ? p->version : 0;
    a_scan_log& r = h->request;
    r.client_kind = LOG_CLIENT_LTM;
    r.version = 17008;
    r.handlers = &LogDXG;
    r.output_callback = DXKDumpCallback;
    r.output_param = reinterpret_cast<a_output_param*>(h);
    r.errorrtn = p->errorrtn;
    r.msgrtn = p->msgrtn;
    r.logrtn = version >= 5 && p->listrtn ? p->listrtn : p->msgrtn;
    r.warningrtn = version >= 9 && p->warningrtn ? p->warningrtn : p->msgrtn;
    h->errorrtn = p->errorrtn;
    h->listrtn = r.logrtn;
    r.user_list = p->excluded_users;
    r.user_list_kind = 2;
    set_string(h->connect, p->connectparms, &r.connect_string);
    set_string(h->logdir, p->logdir, &r.log_directory);
    if (version >= 1) set_string(h->logname, p->logname, &r.log_file_name);
    // A named log file wins over a directory. Either one makes source_mode 1 below; with neither
    // it is 0 and the log is read through the connection.
    if (r.log_file_name) r.log_directory = nullptr;
    // A log file read offline opens with the key the connection parameters name (DBKEY), as the
    // running database's log does.
    if (r.log_file_name) h->key = ConnectDatabaseKey(p->connectparms);
    if (!h->key.empty()) r.encryption_key = &h->key[0];
    r.source_mode = r.log_file_name || r.log_directory ? 1 : 0;
    r.start_at_live_log = 1;
    r.keep_long_inline = 1;
    r.flags = SCAN_DISCARD_ROLLBACKS | (1u << 6) | (p->listing ? uint32_t(SCAN_VERBOSE) : 0u);
    r.inline_limit = (p->options & DXK_OPT_INLINE_LIMIT) ? p->inline_limit : 2097152;
    h->stage_requested = (p->options & DXK_OPT_INLINE_LIMIT) != 0;
    h->language_level = (p->options & DXK_OPT_LANGUAGE) ? p->language_level : 100;
    r.language_level = h->language_level;
    // Needs both user and password; with only one of them the clause is left out. The user goes to
    // the writer by address, the password stays in the handle until deliver puts it in.
    if ((p->options & DXK_OPT_FOR_CLAUSE) && p->for_user && p->for_password) {
        h->user = p->for_user;
        h->password = DXGQuoted(p->for_password, strlen(p->for_password), '\'');
        h->password_given = true;
        r.language3 = 1;
        r.language4 = reinterpret_cast<uintptr_t>(h->user.c_str());
    }
    if (version >= 2 && h->language_level > 102) r.procedure_value = p->procedure_value;
    if (version >= 3) {
        if (p->backed_up_only) r.source_flags |= 0x02;
        h->keep_active_store = p->keep_active_store != 0;
        if (p->range && *p->range) {
            // DBSetScanRange takes a writable text, so it works on the handle's copy and not on
            // the host's.
            h->range = p->range;
            // A refused range is a refused parameter, as the translator says it: nothing was read.
            if (DBSetScanRange(p->msgrtn, &h->range[0], &h->range_start, &h->range_stop) != 0) {
                // The scan is not open yet, so freeing the handle is enough, and *handle is still
                // null.
                free_handle(h);
                return 255;
            }
            h->has_range = true;
        }
    }
    h->date_format = version >= 4 && p->date_format ? p->date_format : "yyyy-mm-dd";
    h->time_format = version >= 4 && p->time_format ? p->time_format : "hh:nn:ss.Sss";
    h->timestamp_format =
        version >= 4 && p->timestamp_format ? p->timestamp_format : h->date_format + " " + h->time_format;
    r.date_format = &h->date_format[0];
    r.time_format = &h->time_format[0];
    r.timestamp_format = &h->timestamp_format[0];
    r.timestamp_tz_format = const_cast<char*>("yyyy-mm-dd hh:nn:ss.Ssssss+hh:nn");
    // A host of version 5 or later is asked through cancelrtn alone; its yieldrtn is not looked
    // at, even when cancelrtn is null.
    if (version >= 5) {
        if (p->cancelrtn) {
            h->cancelrtn = p->cancelrtn;
            h->cancel_arg = p->cancel_arg;
            r.cancel_callback = host_cancel;
            r.cancel_arg = reinterpret_cast<uintptr_t>(h);
        }
        r.pos_hex = p->pos_hex;
        r.pos_relative = p->pos_relative;
        r.pos_pages = p->pos_pages;
        r.dump_length = p->dump_length;
    } else if (p->yieldrtn) {
        h->yield.yieldrtn = p->yieldrtn;
        h->yield.stop = p->stop;
        r.cancel_callback = yield_cancel;
        r.cancel_arg = reinterpret_cast<uintptr_t>(h);
    }
    // The newest callback the version allows wins. The oldest form has no context, so the handle
    // itself takes that place and call_old finds command_old through it.
    if (version >= 10 && p->dxgrtn) {
        h->command = p->dxgrtn;
        h->context = p->dxg_context;
    } else if (version >= 5 && p->dxgrtn_context) {
        h->command = p->dxgrtn_context;
        h->context = p->dxg_context;
    } else if (p->dxgrtn_old) {
        h->command_old = p->dxgrtn_old;
        h->command = call_old;
        h->context = h;
    }
    if (version >= 6) {
        r.progress_callback =
            reinterpret_cast<unsigned (*)(a_update_gui_parms*, int, uint64_t, uint64_t, char*)>(
                p->progressrtn);
        r.progress_context = static_cast<a_update_gui_parms*>(p->progress_context);
    }
    if (version >= 7) set_string(h->mirror, p->mirror_logdir, &r.mirror_log_directory);
    if (version >= 8 && (p->owner_qualified & 1)) r.source_flags |= DXG_OWNER_QUALIFIED;
    r.deletion_limit = REDO_POS_NONE;
    r.application_name = const_cast<char*>("DBLTM");
    r.quiet = 0;
    // Comes last because opening the scan uses the request, whose pointers and callbacks must all
    // be set by now.
    const int code = scan_init(h);
    if (code != 0) {
        free_handle(h);
        return code == LOG_EXIT_NO_MEMORY ? 4 : code;
    }
    *handle = h;
    return 0;
}

// With positioning set the scan moves to the point and sends no commands; otherwise it reads up to
// the point and delivers. Returns 1 without an open handle, 2 for a bad queue id, else the scan's
// own result.
int TDXKProcessLog(void* handle, const char* queue_id, uint32_t positioning) {
    auto* h = static_cast<a_dxk_handle*>(handle);
    if (h == nullptr || h->scan == nullptr) return 1;
    uint64_t point = REDO_POS_NONE;
    bool all_zero = false, long_part = false;
    unsigned message = kMsgFromEnd;
    // A null id leaves no position and message 5633. An id of zeros asks for the position sent
    // last, with 5634 if there is one and 5633 if not. A real id gives its own position and 5635.
    // The message is used only when positioning.
    if (h->has_range) {
        point = positioning ? h->range_start : h->range_stop;
        message = kMsgFromRange;
    } else {
        if (!DXKQueueIdPosition(queue_id, &point, &all_zero, &long_part, h->errorrtn)) return 2;
        if (point != REDO_POS_NONE) {
            message = kMsgFromQueueId;
            h->info->tolerant_stop = long_part ? 1 : 0;
        } else if (all_zero) {
            RP_GetSentPos(h->info, &point);
            message = point != REDO_POS_NONE ? kMsgFromSent : kMsgFromEnd;
        }
    }
    int result;
    if (positioning) {
        h->info->stage_long_values = 0;
        const uint32_t live = h->info->start_at_live_log;
        // With no position known, the live log setting is turned off for this pass only; the saved
        // value is put back below, also when the pass fails.
        if (!h->has_range && point == REDO_POS_NONE) {
            h->info->start_at_live_log = 0;
            h->info->end_notice_armed = 1;
        }
        // The scan gets copies by address, so point itself keeps its value for the poll and for
        // EndTransaction below.
        uint64_t start = point;
        result = DBScanLogSetStart(h->scan, &start);
        if (result == 0) {
            uint64_t from = point, to = point;
            result = DBScanLogPoll(h->scan, int(message), &from, &to);
        }
        if (!h->keep_active_store && h->info->current_state) {
            // What the positioning pass gathered of the connection in hand is not to be sent.
            a_logop_interface* t = h->info->table;
            if (t && h->info->state) t->EndTransaction(h->info->state, 0, point, 0);
        }
        h->info->start_at_live_log = live;
    } else {
        // Long values are staged only if the host set an inline limit and its language level is
        // above 100: level 100 with a limit still gives 0.
        h->info->stage_long_values = h->language_level > 100 && h->stage_requested ? 1 : 0;
        if (h->request.progress_callback) {
            char text[256] = {};
            OSLangString.GetString(kMsgScanning, text, sizeof text);
            h->request.progress_callback(h->request.progress_context, 2, 0, 0, text);
        }
        uint64_t to = point;
        result = DBScanLogPoll(h->scan, 0, nullptr, &to);
    }
    // The tolerance belongs to the queue id of this call and must not carry over to the next one.
    h->info->tolerant_stop = 0;
    return result;
}

// Returns 0 only for an id that cannot be read. An id without a position, or with position 0,
// moves nothing and still returns 1, so an empty id cannot release any of the log.
int TDXKSetTrunc(void* handle, const char* queue_id) {
    auto* h = static_cast<a_dxk_handle*>(handle);
    if (h == nullptr) return 1;
    uint64_t point = REDO_POS_NONE;
    bool all_zero = false, long_part = false;
    if (!DXKQueueIdPosition(queue_id, &point, &all_zero, &long_part, h->errorrtn)) return 0;
    if (point == REDO_POS_NONE || point == 0 || h->scan == nullptr) return 1;
    RP_SetSentPos(h->info, point);
    DBScanLogSetTrunc(h->scan, int(kTruncateKind), point);
    RP_SetLogSentPos(h->info, int(kSentKind), point);
    return 1;
}

void TDXKFini(void* handle) {
    auto* h = static_cast<a_dxk_handle*>(handle);
    if (h == nullptr) return;
    // Must come before free_handle: the scan's request holds the handle's address and pointers
    // into its strings.
    if (h->scan) DBScanLogFini(h->scan, int16_t(LOG_EXIT_CANCELLED), 1);
    free_handle(h);
}
