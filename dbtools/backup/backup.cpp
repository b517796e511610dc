#include "dbtools/backup/backup.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "dbtools/backup/backup_common.h"
#include "dbtools/backup/backup_live.h"
#include "dbtools/backup/backup_parallel.h"
#include "dbtools/backup/backup_session.h"
#include "dbtools/support/sqlhelpers.h"
#include "dbtools/support/toolsupport.h"
#include "frame/connect.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/config/connect_string.h"
#include "utils/locale/langstring.h"
#include "utils/os/posix_io.h"
#include "utils/os/sysinfo.h"
#include "utils/ut_alloc.h"

namespace {

// Server messages of this session's connection go to this session's caller only.
void BackupMessage(_sqlca* area, unsigned char type, int32_t, unsigned short length, const char* text) {
    const a_backup_info* bi = reinterpret_cast<a_backup_area*>(area)->owner;
    // The copy's progress goes to the status callback; a warning (a log started anew as the
    // database opened) is a notice among the messages, where a status line would pass it by. A
    // caller without a status callback (a truncation) hears everything among the messages.
    a_message_callback cb = nullptr;
    if (bi && bi->parms) {
        const a_backup_parms* p = bi->parms;
        cb = p->statusrtn && !(type == MESSAGE_TYPE_WARNING && p->msgrtn) ? p->statusrtn : p->msgrtn;
    }
    if (!cb || !text) return;
    std::string copy(text, length);
    if (backup_defer_message(copy.c_str())) return;
    Message(cb, "%1!s!", copy.c_str());
}

// ---- Session steps ----

bool auditing_on(a_backup_info* bi);

// A run that changes no file (no truncation, no renamed log) opens the database read-only: it
// then writes nothing there, a pending side copy of page 0 included. The audit trail is written
// where auditing is on, and then the connection is one that may write.
int do_connect(a_backup_info* bi, bool reading = false) {
    if (!db_init(&bi->ca)) {
        MessageByID(bi->parms->errorrtn, 6321);
        return 1;
    }
    bi->started = true;
    db_interface_option(&bi->ca, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    bi->connect = bi->parms->connectparms ? bi->parms->connectparms : "";
    if (char* text = reading ? ReadingConnectString(bi->connect.c_str(), nullptr, nullptr, 0) : nullptr) {
        bi->connect = text;
        explicit_bzero(text, strlen(text));
        FreeConnectString(text);
    }
    // Before the connect: the server may speak to the first request (a log it had to start anew).
    db_register_a_callback(&bi->ca, DB_CALLBACK_MESSAGE, reinterpret_cast<a_db_callback>(BackupMessage));
    if (!tools_string_connect(&bi->ca, bi->connect.c_str(), 1)) {
        report_runtime(bi);
        explicit_bzero(&bi->connect[0], bi->connect.size());
        bi->connect.clear();
        // A database (or log) the server refuses as damaged is damage, not a connection that failed.
        const bool damaged = bi->ca.sqlcode == SQLE_DATABASE_CORRUPT;
        db_fini(&bi->ca);
        bi->started = false;
        return damaged ? 2 : 9;
    }
    bi->connected = true;
    if (reading && auditing_on(bi)) {
        ToolsStringDisconnect(&bi->ca, bi->connect.c_str());
        bi->connected = false;
        db_fini(&bi->ca);
        bi->started = false;
        explicit_bzero(&bi->connect[0], bi->connect.size());
        return do_connect(bi, false);
    }
    return 0;
}

void disconnect(a_backup_info* bi) {
    if (bi->connected) {
        if (!rollbackWork(&bi->ca)) report_runtime(bi);
        ToolsStringDisconnect(&bi->ca, bi->connect.c_str());
        bi->connected = false;
    }
    explicit_bzero(&bi->connect[0], bi->connect.size());
    bi->connect.clear();
    if (bi->started) db_fini(&bi->ca);
    bi->started = false;
}

int do_cleanup(a_backup_info* bi, unsigned cancelled_id, unsigned failed_id, unsigned succeeded_id) {
    disconnect(bi);
    a_message_callback cb = bi->parms->msgrtn;
    // A live backup that was stopped with its copy whole ended as a live backup ends.
    const bool live_end = bi->ok && bi->parms->hotlog_filename != nullptr;
    if (cancelled(bi) && !live_end) {
        if (!quiet(bi)) MessageByID(cb, cancelled_id);
        return 5;
    }
    if (bi->ok) {
        if (!quiet(bi)) MessageByID(cb, succeeded_id);
        return 0;
    }
    if (!quiet(bi)) MessageByID(cb, failed_id);
    return bi->damaged ? 2 : 1;
}

bool auditing_on(a_backup_info* bi) {
    char value[130] = "";
    int16_t ind = 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) return false;
    d->sqld = 1;
    d->sqlvar[0] = {ESQL_TYPE_STRING, static_cast<int16_t>(sizeof value), value, &ind, {}};
    dbpp_getoption(&bi->ca, "auditing", d);
    free_sqlda(d);
    if (bi->ca.sqlcode < 0 || ind < 0) return false;
    return (value[0] == 'O' || value[0] == 'o') && (value[1] == 'N' || value[1] == 'n') && value[2] == 0;
}

// Records a message in the server's audit trail; false when it was not recorded.
bool audit_string(_sqlca* ca, const char* text) {
    char buffer[1024];
    size_t n = strlen(text);
    if (n >= sizeof buffer) n = sizeof buffer - 1;
    memcpy(buffer, text, n);
    buffer[n] = 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) return false;
    d->sqld = 1;
    d->sqlvar[0] = {ESQL_TYPE_STRING, static_cast<int16_t>(sizeof buffer), buffer, nullptr, {}};
    dbpp_prepare_exec_drop(ca, "CALL ty_audit_string( :audit_str )", d, nullptr);
    free_sqlda(d);
    return ca->sqlcode >= 0;
}

int AuditTruncateLog(a_backup_info* bi) {
    if (!auditing_on(bi)) return 1;
    char user[81];
    if (!ut_GetUserName(user, sizeof user)) return 0;
    char text[1024];
    if (!OSLangString.FormatMiscLangStr(9344, text, sizeof text, user)) return 0;
    return audit_string(&bi->ca, text) ? 1 : 0;
}

// The usage audit: 1 when auditing is off or the record was written.
int audit_usage(a_backup_info* bi, const char* tool) {
    if (!auditing_on(bi)) return 1;
    return AuditUsageOnline(tool, &bi->ca);
}

// The session as the live backup sees it.
class LiveSession : public LiveBackupSession {
  public:
    explicit LiveSession(a_backup_info* bi) : bi_(bi) {}
    _sqlca* area() override { return &bi_->ca; }
    const a_backup_parms* parms() const override { return bi_->parms; }
    bool is_quiet() const override { return quiet(bi_); }
    bool is_cancelled() const override { return cancelled(bi_); }
    void replace_without_asking() override { bi_->flags |= kReplace; }
    bool start(int op) override { return start_backup(bi_, op) != 0; }
    void end(int op) override { end_backup(bi_, op); }
    uint32_t page_size() const override { return static_cast<uint32_t>(bi_->page_size); }
    sqlda* descriptor() override { return bi_->descriptor; }
    const unsigned char* data() const override { return bi_->buffer.data() + kBufferHeader; }
    uint32_t length() const override { return buffer_length(bi_); }
    bool create_copy(const char* name) override {
        if (!open_backup_file(bi_, kLogFile, name, true)) return false;
        start_progress(bi_, bi_->file_pages[kLogSlot]);
        return true;
    }
    bool write_copy(const unsigned char* data, uint32_t length, int64_t offset) override {
        return write_block(bi_, kLogSlot, data, length, offset);
    }
    bool close_copy() override { return close_local(bi_, kLogSlot); }
    void delete_copy() override { delete_local_copies(bi_); }
    void report_runtime() override { ::report_runtime(bi_); }

  private:
    a_backup_info* bi_;
};

void start_session(a_backup_info* bi, a_backup_parms* parms) {
    bi->parms = parms;
    bi->cancel = &parms->backup_interrupted;
    if (parms->flags & BACKUP_FLAG_QUIET) bi->flags |= kQuiet;
    if (parms->flags & BACKUP_FLAG_NO_CONFIRM) bi->flags |= kReplace;
    if (parms->flags & BACKUP_FLAG_SERVER_SIDE) bi->flags |= kServerSide;
}

int run_backup(a_backup_parms* parms) {
    if (ToolsVersionRefused(parms->version, parms->errorrtn)) return 1;
    a_backup_info bi;
    start_session(&bi, parms);
    if ((parms->flags & BACKUP_FLAG_RENAME_LOG) && (parms->flags & BACKUP_FLAG_TRUNCATE_LOG)) {
        MessageByID(parms->errorrtn, 5573);
        return 255;
    }
    // Truncating a log that is not copied would throw away the only record of its transactions.
    if ((parms->flags & BACKUP_FLAG_TRUNCATE_LOG) && (parms->flags & BACKUP_FLAG_DATABASE) &&
        !(parms->flags & BACKUP_FLAG_LOG)) {
        Message(parms->errorrtn, "%1!s!", "The transaction log is truncated only when it is backed up too.");
        return 255;
    }
    // The client has the server rename the log by reading it to its end: a copy without the log would
    // leave the log as it was and say it was done. The server's own statement renames it by itself.
    if ((parms->flags & BACKUP_FLAG_RENAME_LOG) && (parms->flags & BACKUP_FLAG_DATABASE) &&
        !(parms->flags & (BACKUP_FLAG_LOG | BACKUP_FLAG_SERVER_SIDE))) {
        Message(parms->errorrtn, "%1!s!",
                "The transaction log is renamed only when it is backed up too, or by a server-side backup.");
        return 255;
    }
    const bool server_side = (bi.flags & kServerSide) != 0;
    if (!server_side || parms->hotlog_filename) {
        const char* dir = parms->output_dir ? parms->output_dir : "";
        int status = DirStatus(dir);
        // A folder that cannot be looked at is not missing: it is neither made nor asked for.
        if (status == 0 && errno != ENOENT) {
            CantOpen(dir, 0, parms->errorrtn, OSLangString);
            return 3;
        }
        if (status == 0) {
            if (!(bi.flags & kReplace) && !MessageByID(parms->confirmrtn, 5513, dir)) return 3;
            // The copies are the database's pages: the directory is the owner's alone.
            if (_posix_mkdir(dir, 0700) == 0) {
                bi.made_dir = true;
            } else {
                const int err = errno;
                if (DirStatus(dir) != 1) {
                    errno = err;
                    CantMakeDirectory(dir, parms->errorrtn);
                    return 3;
                }
            }
        } else if (status != 1) {
            NotADirectory(dir, parms->errorrtn);
            return 3;
        }
    }
    const bool changes_log = (parms->flags & (BACKUP_FLAG_TRUNCATE_LOG | BACKUP_FLAG_RENAME_LOG)) != 0;
    int rc = do_connect(&bi, !changes_log);
    if (rc) return rc;
    char cap[10] = "";
    unsigned capability = 0;
    if (db_get_property(&bi.ca, DB_PROP_BACKUP_CAPABILITY, cap, sizeof cap))
        for (const char* c = cap; *c >= '0' && *c <= '9' && capability < 100000; ++c)
            capability = capability * 10 + unsigned(*c - '0');
    if (!server_side && (parms->flags2 & BACKUP_FLAG2_WAIT_AFTER_END) && capability < 21) {
        MessageByID(parms->errorrtn, 29359);
        return do_cleanup(&bi, 5414, 8598, 8599);
    }
    if (!audit_usage(&bi, "DBBACKUP")) {
        disconnect(&bi);
        return 3;
    }
    if (parms->hotlog_filename) {
        LiveSession live(&bi);
        bi.ok = LiveLogBackup(&live);
    } else if (server_side) {
        bi.ok = do_server_backup(&bi) != 0;
        if (!bi.ok && bi.ca.sqlcode == SQLE_DATABASE_CORRUPT) bi.damaged = true;
    } else if (capability > 9 || start_backup(&bi, kOpStart)) {
        bi.ok = capability > 9 ? copy_parallel(&bi) : copy_sequential(&bi);
        // Told apart before the end of the backup takes the area's code.
        if (!bi.ok && bi.ca.sqlcode == SQLE_DATABASE_CORRUPT) bi.damaged = true;
        if (!bi.ok) delete_local_copies(&bi);
        end_backup(&bi);
        if (bi.ok && bi.ca.sqlcode < 0) {
            report_runtime(&bi);
            bi.ok = false;
        }
    }
    if (cancelled(&bi) && !parms->hotlog_filename) db_cancel_request(&bi.ca);
    if (bi.ok && !cancelled(&bi) && (parms->flags & BACKUP_FLAG_TRUNCATE_LOG) && !AuditTruncateLog(&bi)) {
        Message(parms->errorrtn, "%1!s!", "The truncation could not be recorded in the audit trail.");
        bi.ok = false;
    }
    return do_cleanup(&bi, 5414, 8598, 8599);
}

int run_truncate(a_truncate_log_parms* tp) {
    if (ToolsVersionRefused(tp->version, tp->errorrtn)) return 1;
    a_backup_parms parms{};
    parms.version = tp->version;
    parms.errorrtn = tp->errorrtn;
    parms.msgrtn = tp->msgrtn;
    parms.connectparms = tp->connectparms;
    parms.flags = BACKUP_FLAG_TRUNCATE_LOG;
    if (tp->flags & TRUNCATE_LOG_FLAG_QUIET) parms.flags |= BACKUP_FLAG_QUIET;
    a_backup_info bi;
    start_session(&bi, &parms);
    bi.cancel = &tp->truncate_interrupted;
    int rc = do_connect(&bi);
    if (rc) return rc;
    if (!audit_usage(&bi, "DBBACKUP")) {
        disconnect(&bi);
        return 3;
    }
    if (tp->flags & TRUNCATE_LOG_FLAG_SERVER_SIDE) {
        bi.ok = do_server_backup(&bi) != 0;
    } else if (start_backup(&bi, kOpStart)) {
        bool ok = open_file(&bi, kLogFile);
        if (ok && bi.server_name.empty()) {
            MessageByID(tp->errorrtn, 5571);
            ok = false;
        } else if (ok) {
            // Reading past the log's end makes the server rename it.
            const PageCopyEnd end = copy_server_pages(&bi, kLogFile, bi.file_pages[kLogSlot], false);
            const bool ended = end.how == PageCopyEnd::ended || end.how == PageCopyEnd::last;
            ok = ended && !cancelled(&bi) && delete_renamed_log(&bi, false, false);
            backup_op(&bi, kOpClose, kLogFile);
            if (bi.ca.sqlcode < 0) {
                report_runtime(&bi);
                ok = false;
            }
        }
        end_backup(&bi);
        if (bi.ca.sqlcode < 0) {
            report_runtime(&bi);
            ok = false;
        }
        bi.ok = ok;
    }
    if (cancelled(&bi)) db_cancel_request(&bi.ca);
    if (bi.ok && !cancelled(&bi) && !AuditTruncateLog(&bi)) {
        Message(tp->errorrtn, "%1!s!", "The truncation could not be recorded in the audit trail.");
        bi.ok = false;
    }
    return do_cleanup(&bi, 5576, 8600, 8601);
}

}  // namespace

// Whatever way the run left: no descriptor open, no connection left behind.
a_backup_info::~a_backup_info() {
    for (int& f : fd)
        if (f >= 0) _posix_close(f);
    if (descriptor) free_sqlda(descriptor);
    if (connected || started) disconnect(this);
    // A failed run leaves no empty folder of its own behind (a folder with files stays).
    if (!ok && made_dir) rmdir(parms->output_dir);
}

int BackupDatabase(a_backup_parms* parms) {
    if (!parms) return 1;
    try {
        return run_backup(parms);
    } catch (const std::bad_alloc&) {
        NoMemory(1, parms->errorrtn);
        return 1;
    }
}

int TruncateLog(a_truncate_log_parms* parms) {
    if (!parms) return 1;
    try {
        return run_truncate(parms);
    } catch (const std::bad_alloc&) {
        NoMemory(1, parms->errorrtn);
        return 1;
    }
}
