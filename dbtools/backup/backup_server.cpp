// The server's own BACKUP statement: the server copies its files into a folder of its machine.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "dbtools/backup/backup_common.h"
#include "dbtools/backup/backup_session.h"
#include "dbtools/support/sqlhelpers.h"
#include "dbtools/support/toolsupport.h"
#include "frame/messages.h"
#include "utils/ut_alloc.h"

namespace {

// The server copies inside one statement: a stop of the caller's cancels it from a thread of its
// own, asked again until the run ends (a cancel may come before the statement runs).
class CancelWatch {
  public:
    explicit CancelWatch(a_backup_info* bi) : bi_(bi), thread_([this] { run(); }) {}
    ~CancelWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; }))
            if (cancelled(bi_)) db_cancel_request(&bi_->ca);
    }
    a_backup_info* bi_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

std::string server_statement(const a_backup_info* bi, bool* ok) {
    const a_backup_parms* p = bi->parms;
    *ok = true;
    std::string s = "BACKUP DATABASE DIRECTORY '";
    const bool db = (p->flags & BACKUP_FLAG_DATABASE) != 0, log = (p->flags & BACKUP_FLAG_LOG) != 0;
    auto escaped = [](const char* text) {
        char* e = EscapeFileName(text ? text : "");
        std::string out = e ? e : "";
        if (e) ut_free(e);
        return out;
    };
    if (!db && !log && (p->flags & BACKUP_FLAG_TRUNCATE_LOG)) {
        s += "' TRANSACTION LOG ONLY ";
    } else {
        s += escaped(p->output_dir) + "' ";
        if (db && !log) s += "DBFILE ONLY ";
        if (log && !db) s += "TRANSACTION LOG ONLY ";
    }
    if (p->flags & BACKUP_FLAG_RENAME_LOG) {
        s += "TRANSACTION LOG RENAME ";
        if (p->flags & BACKUP_FLAG_RENAME_LOCAL_LOG) s += "MATCH ";
    } else if (p->flags & BACKUP_FLAG_TRUNCATE_LOG) {
        s += "TRANSACTION LOG TRUNCATE ";
    }
    static const char* const kChoices[] = {"COPY ", "NO COPY ", "RECOVER ", "AUTO "};
    if (p->chkpt_log_type != BACKUP_CHKPT_LOG_DEFAULT) {
        if (p->chkpt_log_type > 3) {
            *ok = false;
            return std::string();
        }
        s += std::string("WITH CHECKPOINT LOG ") + kChoices[p->chkpt_log_type];
    }
    if (!(bi->flags & kReplace)) s += "ON EXISTING ERROR ";
    if (p->comment) s += "WITH COMMENT '" + escaped(p->comment) + "' ";
    if (p->auto_tune_writers == 1) s += "AUTO TUNE WRITERS ON ";
    if (p->auto_tune_writers == 2) s += "AUTO TUNE WRITERS OFF ";
    if (p->flags2 & BACKUP_FLAG2_WAIT_BEFORE_START) s += "WAIT BEFORE START ";
    if (p->flags2 & BACKUP_FLAG2_WAIT_AFTER_END) s += "WAIT AFTER END ";
    if (p->backup_history == 1) s += "HISTORY ON ";
    if (p->backup_history == 2) s += "HISTORY OFF ";
    return s;
}

}  // namespace

int do_server_backup(a_backup_info* bi) {
    bool ok = false;
    std::string sql = server_statement(bi, &ok);
    if (!ok) {
        Message(bi->parms->errorrtn, "%1!s!", "The checkpoint-log choice is not known.");
        return 0;
    }
    if (bi->parms->flags2 & BACKUP_FLAG2_PROGRESS_MESSAGES) {
        if (!setOption(&bi->ca, nullptr, "Progress_Messages", "Formatted", 1)) {
            report_runtime(bi);
            return 0;
        }
    }
    {
        CancelWatch watch(bi);
        dbpp_execute_imm(&bi->ca, sql.c_str(), 0);
    }
    if (bi->ca.sqlcode < 0) {
        report_runtime(bi);
        return 0;
    }
    // The server's copies have replaced the earlier backup: a cancel that came meanwhile did not
    // stop it, and the run says what happened.
    bi->committed = true;
    return 1;
}
