// The copies of a client-side backup and what keeps them safe: the server's pages into local
// files, each made under a temporary name and put in place only when the whole run succeeded.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbfile/header_copy.h"
#include "dbtools/backup/backup_common.h"
#include "dbtools/backup/backup_session.h"
#include "dbtools/support/output_rule.h"
#include "dbtools/support/toolsupport.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/os/same_file.h"

constexpr unsigned kMsgCannotCreateFile = 5565;  // (s,s) file, the system's reason

void backup_op(a_backup_info* bi, int op, int file, uint32_t page) {
    db_backup(&bi->ca, op, file, page, bi->descriptor);
}

std::string area_text(const _sqlca* ca) {
    size_t n = ca->sqlerrml > 0 ? static_cast<size_t>(ca->sqlerrml) : 0;
    if (n > sizeof ca->sqlerrmc) n = sizeof ca->sqlerrmc;
    std::string s(ca->sqlerrmc, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::string last_component(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string join(const char* dir, const std::string& name) {
    std::string d = dir ? dir : "";
    if (!d.empty() && d.back() != '/') d += '/';
    return d + name;
}

}  // namespace

// A one-value query into text; false on an error (reported).
bool query_text(a_backup_info* bi, const char* sql, std::string* out, bool report) {
    char value[1024] = "";
    int16_t ind = 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) {
        NoMemory(sizeof(sqlda), bi->parms->errorrtn);
        return false;
    }
    d->sqld = 1;
    d->sqlvar[0] = {ESQL_TYPE_STRING, static_cast<int16_t>(sizeof value), value, &ind, {}};
    dbpp_prepare_exec_drop(&bi->ca, sql, nullptr, d);
    free_sqlda(d);
    if (bi->ca.sqlcode < 0) {
        if (report) report_runtime(bi);
        return false;
    }
    *out = ind < 0 ? std::string() : std::string(value);
    return true;
}

// The page size the server reported when the backup started; 0 when it is none a page can have.
int32_t GetDatabasePagesize(a_backup_info* bi) {
    const int32_t page_size = bi->ca.sqlerrd[2];
    return page_size < 512 || page_size > 65536 ? 0 : page_size;
}

int start_backup(a_backup_info* bi, int op) {
    int block = bi->parms->page_blocksize > 0 ? bi->parms->page_blocksize : 128;
    if (block > 4096) block = 4096;
    db_backup(&bi->ca, op, wants_log_change(bi) ? 1 : 0, static_cast<unsigned>(block),
              static_cast<sqlda*>(nullptr));
    if (bi->ca.sqlcode < 0) {
        report_runtime(bi);
        return 0;
    }
    const int32_t page_size = GetDatabasePagesize(bi);
    if (page_size == 0) {
        Message(bi->parms->errorrtn, "%1!s!", "The server reported no usable page size.");
        db_backup(&bi->ca, op == kOpLiveStart ? 54 : kOpEnd, 0, 0u, static_cast<sqlda*>(nullptr));
        return 0;
    }
    bi->page_size = page_size;
    bi->descriptor = alloc_sqlda(1);
    bi->total_pages = bi->pages_written = 0;
    try {
        bi->buffer.assign(static_cast<size_t>(page_size) + kBufferHeader, 0);
    } catch (const std::bad_alloc&) {
        bi->buffer.clear();
    }
    if (!bi->descriptor || bi->buffer.empty()) {
        MessageByID(bi->parms->errorrtn, 5503, page_size);
        db_backup(&bi->ca, op == kOpLiveStart ? 54 : kOpEnd, 0, 0u, static_cast<sqlda*>(nullptr));
        return 0;
    }
    uint32_t ps = static_cast<uint32_t>(page_size);
    memcpy(bi->buffer.data(), &ps, 4);
    memcpy(bi->buffer.data() + 4, &ps, 4);
    bi->descriptor->sqld = 1;
    bi->descriptor->sqlvar[0] = {ESQL_TYPE_LONGBINARY, 0, bi->buffer.data(), &bi->indicator, {}};
    return 1;
}

void end_backup(a_backup_info* bi, int op) {
    backup_op(bi, op);
    if (bi->descriptor) free_sqlda(bi->descriptor);
    bi->descriptor = nullptr;
}

// 1 opened (server_name empty when the file does not exist), 0 failed.
int open_file(a_backup_info* bi, int file) {
    const int slot = backup_file_slot(file);
    if (slot < 0) return 0;
    bi->server_name.clear();
    backup_op(bi, kOpOpen, file);
    const int32_t code = bi->ca.sqlcode;
    if (code == SQLE_NOTFOUND) return 1;
    if (code < 0) {
        report_runtime(bi);
        return 0;
    }
    const int32_t pages = bi->ca.sqlerrd[2];
    if (pages < 0) {
        Message(bi->parms->errorrtn, "%1!s!", "The server reported a negative page count.");
        backup_op(bi, kOpClose, file);
        return 0;
    }
    bi->file_pages[slot] = static_cast<uint32_t>(pages);
    bi->file_time[slot] = static_cast<time_t>(bi->ca.sqlerrd[3]);
    bi->total_pages += static_cast<uint32_t>(pages);
    bi->server_name = area_text(&bi->ca);
    if (code == 101) {
        // The name was cut: the whole of it through the server's property.
        std::string sql = "SELECT db_extended_property( 'File', '" + std::to_string(slot) + "' )\n ";
        std::string full;
        if (!query_text(bi, sql.c_str(), &full)) {
            backup_op(bi, kOpClose, file);
            return 0;
        }
        bi->server_name = full;
    }
    if (bi->server_name.empty()) {
        Message(bi->parms->errorrtn, "%1!s!", "The server named no file.");
        backup_op(bi, kOpClose, file);
        return 0;
    }
    return 1;
}

void delete_local_copies(a_backup_info* bi) {
    for (int s = 0; s < kBackupSlots; ++s) {
        if (bi->fd[s] >= 0) _posix_close(bi->fd[s]);
        bi->fd[s] = -1;
        if (!bi->temp[s].empty()) _posix_unlink(bi->temp[s].c_str());
        bi->temp[s].clear();
        bi->local[s].clear();
    }
}

namespace {

// True, said with both names, when the path names a file the server runs on (its database, log or
// mirror, or a side file of one): the library's one rule for outputs (an earlier copy is replaced). The
// file being copied is known from the server's answer whatever its properties say (a damaged file's
// cannot always be read: its copy then fails on the page named).
bool is_server_file(a_backup_info* bi, const std::string& path) {
    if (!bi->server_files_known) {
        bi->server_files_known = true;
        ConnectedDatabaseFiles(&bi->ca, &bi->server_files);
    }
    std::vector<std::string> files = bi->server_files;
    AddFileWithSides(&files, bi->server_name);
    return OutputIsInput(path.c_str(), files, bi->parms->errorrtn, OutputOf::database_copy);
}

}  // namespace

int open_backup_file(a_backup_info* bi, int file, const std::string& name_source, bool in_place) {
    const int slot = backup_file_slot(file);
    std::string local = join(bi->parms->output_dir, last_component(name_source));
    bi->local_name = local;
    a_message_callback err = bi->parms->errorrtn;
    // Two files of the run with one name would overwrite each other: the second is refused.
    for (int s = 0; s < kBackupSlots; ++s) {
        if (s != slot && bi->local[s] == local) {
            MessageByID(err, 5375, local.c_str());
            return 0;
        }
    }
    // A copy in place of the server's own file would destroy what it is to keep.
    if (is_server_file(bi, local)) return 0;
    a_posix_statbuf st;
    const bool exists = _posix_lstat(local.c_str(), &st) == 0;
    if (exists && !(bi->flags & kReplace) && !MessageByID(bi->parms->confirmrtn, 5535, local.c_str()))
        return 0;
    std::string temp = local;
    int fd = -1;
    if (in_place) {
        // A link is removed itself: the file erase would make its target writable first.
        if (exists && (S_ISLNK(mode_t(st.mode)) ? _posix_unlink(local.c_str()) != 0
                                                : !EraseDBFile(local.c_str(), err, 1))) {
            MessageByID(err, 5375, local.c_str());
            return 0;
        }
        // Never through a link planted in the directory, never over a file that appeared meanwhile.
        fd = _posix_open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        // The old copy stays as it is until this run has succeeded.
        fd = OpenTempBeside(local, &temp);
    }
    if (fd < 0) {
        // The system's reason with the name: out of descriptors is not a folder that refuses files.
        char reason[256];
        OSLangString.Strerror(errno, reason, sizeof reason);
        MessageByID(err, kMsgCannotCreateFile, local.c_str(), reason);
        return 0;
    }
    bi->fd[slot] = fd;
    bi->local[slot] = local;
    bi->temp[slot] = temp;
    bi->copied[slot] = 0;
    return 1;
}

void start_progress(a_backup_info* bi, uint32_t pages) {
    if (!quiet(bi)) MessageByID(bi->parms->statusrtn, 5618, 0, static_cast<int>(pages ? pages : 1), 0);
}

// The next block into the buffer: 1 data came, 0 the end or an error (reported).
int read_page(a_backup_info* bi, int file, uint32_t page) {
    if (cancelled(bi)) return 0;
    const bool log_change = file == kLogFile && wants_log_change(bi);
    BackupBackoff backoff = transaction_wait();
    for (;;) {
        bi->indicator = 0;
        backup_op(bi, log_change ? kOpReadLog : kOpRead, file, page);
        if (!(log_change && bi->ca.sqlcode == -242)) break;
        // Open transactions keep the log from being renamed: wait, backing off, unless cancelled.
        if (!(bi->flags & kShown5600)) {
            bi->flags |= kShown5600;
            if (!quiet(bi)) MessageByID(bi->parms->msgrtn, 5600);
        }
        if (cancelled(bi)) return 0;
        backoff.pause();
    }
    if (bi->ca.sqlcode == 0) return 1;
    if (bi->ca.sqlcode < 0) report_runtime(bi);
    return 0;
}

uint32_t buffer_length(const a_backup_info* bi) {
    uint32_t n;
    memcpy(&n, bi->buffer.data() + 4, 4);
    return n;
}

// Writes the buffer's data at offset; false when reported.
bool write_block(a_backup_info* bi, int slot, const unsigned char* data, uint32_t length, int64_t offset) {
    int32_t n = offset < 0 ? _posix_write(bi->fd[slot], data, length)
                           : _posix_pwrite(bi->fd[slot], data, length, offset);
    if (n < 0) {
        MessageByID(bi->parms->errorrtn, 5372, strerror(errno));
        return false;
    }
    if (static_cast<uint32_t>(n) != length) {
        MessageByID(bi->parms->errorrtn, 5604, bi->local[slot].c_str());
        return false;
    }
    bi->copied[slot] += length;
    return true;
}

// Gives the copy the server's file time, syncs and closes it; false when that failed (reported).
bool close_local(a_backup_info* bi, int slot) {
    bool ok = true;
    const int fd = bi->fd[slot];
    if (fd >= 0) {
        // Through the descriptor: the name may meanwhile be someone else's file.
        if (bi->file_time[slot]) {
            const struct timespec t[2] = {{bi->file_time[slot], 0}, {bi->file_time[slot], 0}};
            futimens(fd, t);
        }
        ok = _posix_fsync(fd) == 0;
        if (_posix_close(fd) != 0) ok = false;
        if (!ok) MessageByID(bi->parms->errorrtn, 5372, strerror(errno));
    }
    bi->fd[slot] = -1;
    return ok;
}

// The first free YYMMDD plus two letters ".log" in the backup directory; "" after ZZ (reported).
std::string FindNewLogName(a_backup_info* bi) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char date[16];
    strftime(date, sizeof date, "%y%m%d", &t);
    std::string name;
    for (char a = 'A'; a <= 'Z'; ++a) {
        for (char b = 'A'; b <= 'Z'; ++b) {
            name = join(bi->parms->output_dir, std::string(date) + a + b + ".log");
            a_posix_statbuf st;
            if (_posix_lstat(name.c_str(), &st) != 0) return name;
        }
    }
    MessageByID(bi->parms->msgrtn, 5567, name.c_str());
    return std::string();
}

// Moves a local file to a new name in its directory, never over another file: on a clash the next
// free dated name is taken.
bool rename_file(a_backup_info* bi, const std::string& path, const std::string& new_name) {
    std::string target = directory_of(path) + last_component(new_name);
    for (int tries = 0; tries < 4; ++tries) {
        if (_posix_move(path.c_str(), target.c_str(), 1) == 0) return true;
        if (errno != EEXIST) break;
        target = FindNewLogName(bi);
        if (target.empty()) return false;
    }
    MessageByID(bi->parms->msgrtn, 5567, target.c_str());
    return false;
}

bool delete_server_file(a_backup_info* bi, const std::string& path) {
    return db_delete_file(&bi->ca, path.c_str()) != 0;
}

namespace {

// A log offset from its decimal text; false for none (null) or no number.
bool offset_of(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || v > (~uint64_t{0} - 9) / 10) return false;
        v = v * 10 + uint64_t(c - '0');
    }
    *out = v;
    return true;
}

// Where the replication agent may truncate the log: the least the remote users have confirmed
// (those with started subscriptions first, as the agent reckons it), or what the agent recorded in
// the database when that is less. ~0 when nothing holds the log. False when it cannot be read.
bool replication_truncation_point(a_backup_info* bi, uint64_t* point) {
    *point = ~uint64_t{0};
    std::string text;
    if (!query_text(bi,
                    "SELECT min(confirm_sent)\n FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub\n WHERE "
                    "ru.user_id = sub.user_id\n AND sub.started IS NOT NULL",
                    &text))
        return false;
    if (text.empty() && !query_text(bi, "SELECT min(confirm_sent)\n FROM SYS.SYSREMOTEUSER", &text))
        return false;
    uint64_t confirmed = 0;
    if (offset_of(text, &confirmed)) *point = confirmed;
    // The database's own record: the live log's start, then the truncation offsets.
    uint8_t values[5][10] = {};
    int16_t inds[5] = {};
    sqlda* d = alloc_sqlda(5);
    if (!d) return false;
    d->sqld = 5;
    for (int i = 0; i < 5; ++i) d->sqlvar[i] = {ESQL_TYPE_BINARY, 8, values[i], &inds[i], {}};
    db_backup(&bi->ca, 100, 0, 0u, d);
    free_sqlda(d);
    if (bi->ca.sqlcode < 0) {
        report_runtime(bi);
        return false;
    }
    db_backup(&bi->ca, 103, 0, 0u, static_cast<sqlda*>(nullptr));
    uint64_t recorded = 0;
    memcpy(&recorded, values[2] + 2, 8);
    if (recorded < *point) *point = recorded;
    uint64_t start = 0;
    memcpy(&start, values[0] + 2, 8);
    bi->live_start = start;
    return true;
}

}  // namespace

// Removes the renamed log (and its mirror) on the server. True when every deletion succeeded, or
// when the log was kept because the replication agent still needs it (then said).
bool delete_renamed_log(a_backup_info* bi, bool mirror, bool messages) {
    std::string log;
    if (bi->renamed_log.empty() || !query_text(bi, "select db_property( 'LogName' ) ", &log)) return false;
    // The renamed log ends where the live one starts: what the agent has not confirmed of it stays.
    uint64_t point = 0;
    if (!replication_truncation_point(bi, &point)) return false;
    if (point < bi->live_start) {
        const std::string text = "The transaction log " + directory_of(log) + bi->renamed_log +
                                 " is kept: the replication agent has confirmed it up to offset " +
                                 std::to_string(point) + " only, and it ends at offset " +
                                 std::to_string(bi->live_start) + ".";
        if (!quiet(bi)) Message(bi->parms->msgrtn, "%1!s!", text.c_str());
        return true;
    }
    bool ok = delete_server_file(bi, directory_of(log) + bi->renamed_log);
    if (messages && !quiet(bi)) MessageByID(bi->parms->msgrtn, ok ? 5575 : 5376);
    if (!mirror) return ok;
    std::string mirror_name;
    if (!query_text(bi, "select db_property( 'LogMirrorName' ) ", &mirror_name)) return false;
    if (mirror_name.empty()) return ok;
    std::string base = bi->renamed_log;
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos) base.resize(dot);
    bool mok = delete_server_file(bi, directory_of(mirror_name) + base + ".mlg");
    if (messages && !quiet(bi)) MessageByID(bi->parms->msgrtn, mok ? 9557 : 9558);
    return ok && mok;
}

namespace {

// Every copy holds the pages the server reported when it opened the file (the log at least as
// many: it may grow while it is copied). A short page leaves a hole a good copy must not have.
bool copies_complete(a_backup_info* bi) {
    const uint64_t ps = static_cast<uint64_t>(bi->page_size);
    for (int s = 0; s < kBackupSlots; ++s) {
        if (bi->local[s].empty()) continue;
        const uint64_t expected = uint64_t{bi->file_pages[s]} * ps;
        if (s == kLogSlot ? bi->copied[s] >= expected : bi->copied[s] == expected) continue;
        std::string text = "The copy of " + bi->local[s] + " holds " + std::to_string(bi->copied[s] / ps) +
                           " of the " + std::to_string(bi->file_pages[s]) + " pages the server reported.";
        Message(bi->parms->errorrtn, "%1!s!", text.c_str());
        return false;
    }
    return true;
}

// Each copy under its real name, the old one replaced only now; the log's copy under log_name
// when given, never over another file.
bool put_copies_in_place(a_backup_info* bi, const std::string& log_name) {
    bool ok = true;
    for (int s = 0; s < kBackupSlots && ok; ++s) {
        if (bi->temp[s].empty() || bi->temp[s] == bi->local[s]) continue;
        if (s == kLogSlot && !log_name.empty()) {
            ok = rename_file(bi, bi->temp[s], log_name);
        } else if (_posix_move(bi->temp[s].c_str(), bi->local[s].c_str(), 0) != 0) {
            MessageByID(bi->parms->errorrtn, 5375, bi->local[s].c_str());
            ok = false;
        }
        if (ok) bi->temp[s].clear();
    }
    // The new names survive a crash only once the folder is synced.
    std::string dir = bi->parms->output_dir && *bi->parms->output_dir ? bi->parms->output_dir : ".";
    int fd = _posix_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) {
        _posix_fsync(fd);
        _posix_close(fd);
    }
    return ok;
}

// A database copied without its log asks for a new log where its log stood, so that it opens by
// itself: the log it names is not in the backup, and the server refuses to start that log anew for a
// database that did not stop cleanly (another process was committing while it was copied). A file
// that is not of the server's format is left as it is.
bool copy_stands_alone(a_backup_info* bi) {
    const int slot = backup_file_slot(0);
    const std::string& temp = bi->temp[slot];
    if (temp.empty() || bi->page_size <= 0) return true;
    const size_t ps = static_cast<size_t>(bi->page_size);
    std::vector<uint8_t> page(ps);
    const int fd = _posix_open(temp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    bool ok = fd >= 0 && _posix_pread(fd, page.data(), ps, 0) == static_cast<int32_t>(ps);
    if (ok && dbpage::ask_new_log(page.data(), ps))
        ok = _posix_pwrite(fd, page.data(), ps, 0) == static_cast<int32_t>(ps) && _posix_fsync(fd) == 0;
    if (fd >= 0) _posix_close(fd);
    if (!ok) {
        const std::string text =
            "The copy of " + bi->local[slot] + " cannot be made to open without its log.";
        Message(bi->parms->errorrtn, "%1!s!", text.c_str());
    }
    return ok;
}

// After every copy was written and synced: the counts checked, the copies put in place, and only
// then the server's renamed log removed when the log is truncated. A cancel counts only before the
// copies replace the earlier backup: after that the run ends as it went.
bool finish_copies(a_backup_info* bi) {
    if (!copies_complete(bi)) return false;
    const bool database_only =
        (bi->parms->flags & BACKUP_FLAG_DATABASE) && !(bi->parms->flags & BACKUP_FLAG_LOG);
    if (database_only && !copy_stands_alone(bi)) return false;
    if (cancelled(bi)) return false;
    bi->committed = true;
    const a_backup_parms* p = bi->parms;
    const bool log_copied = !bi->local[kLogSlot].empty();
    std::string log_name;
    if (log_copied && wants_log_change(bi)) {
        const bool renaming = (p->flags & BACKUP_FLAG_RENAME_LOG) != 0;
        if (bi->renamed_log.empty()) {
            Message(p->errorrtn, "%1!s!", "The server did not name the renamed transaction log.");
            return false;
        }
        if (renaming && !quiet(bi)) MessageByID(p->msgrtn, 5572, bi->renamed_log.c_str());
        if (p->flags & BACKUP_FLAG_RENAME_LOCAL_LOG) {
            log_name = renaming ? bi->renamed_log : FindNewLogName(bi);
            if (log_name.empty()) return false;
        }
    }
    if (!put_copies_in_place(bi, log_name)) return false;
    if (log_copied && (p->flags & BACKUP_FLAG_TRUNCATE_LOG)) return delete_renamed_log(bi, true, true);
    return true;
}

}  // namespace

// The server's files the run copies, in order: 0 to 12, then the log.
std::vector<int> selected_files(const a_backup_parms* p) {
    std::vector<int> files;
    if (p->flags & BACKUP_FLAG_DATABASE)
        for (int f = 0; f <= 12; ++f) files.push_back(f);
    if (p->flags & BACKUP_FLAG_LOG) files.push_back(kLogFile);
    return files;
}

namespace {

// A server file's pages through the backup's page reads.
class ServerPages : public PageReader {
  public:
    ServerPages(a_backup_info* bi, int file) : bi_(bi), file_(file) {}
    PageAnswer read(uint32_t page) override {
        if (read_page(bi_, file_, page)) return bi_->indicator > 0 ? PageAnswer::last : PageAnswer::page;
        // The end of the log is an answer of 100; anything else fails the copy.
        if (file_ == kLogFile && bi_->ca.sqlcode == SQLE_NOTFOUND && !cancelled(bi_)) return PageAnswer::end;
        return PageAnswer::failed;
    }
    const unsigned char* data() const override { return bi_->buffer.data() + kBufferHeader; }
    uint32_t length() const override { return buffer_length(bi_); }

  private:
    a_backup_info* bi_;
    int file_;
};

struct SlotWriter {
    a_backup_info* bi;
    int slot;
};

}  // namespace

PageCopyEnd copy_server_pages(a_backup_info* bi, int file, uint32_t first, bool write) {
    ServerPages reader(bi, file);
    SlotWriter target{bi, backup_file_slot(file)};
    PageCopy c;
    c.parms = bi->parms;
    c.quiet = quiet(bi) || !write;
    c.page_size = static_cast<uint32_t>(bi->page_size);
    c.first = first;
    if (file != kLogFile) c.limit = bi->file_pages[target.slot];
    c.expected = bi->file_pages[target.slot];
    c.report_every = 16;
    if (write) {
        c.write = [](void* context, const unsigned char* data, uint32_t length, int64_t offset) {
            auto* w = static_cast<SlotWriter*>(context);
            return write_block(w->bi, w->slot, data, length, offset);
        };
    }
    c.context = &target;
    c.stop = [](void* context) { return cancelled(static_cast<SlotWriter*>(context)->bi); };
    PageCopyEnd end = copy_pages(&reader, &c);
    if (end.how == PageCopyEnd::last && wants_log_change(bi))
        bi->renamed_log = last_component(area_text(&bi->ca));
    if (end.how == PageCopyEnd::read_failed && bi->ca.sqlcode == SQLE_DATABASE_CORRUPT) bi->damaged = true;
    return end;
}

bool copy_sequential(a_backup_info* bi) {
    const a_backup_parms* p = bi->parms;
    const std::vector<int> files = selected_files(p);
    for (int file : files) {
        if (cancelled(bi)) return false;
        const int slot = backup_file_slot(file);
        if (!open_file(bi, file)) return false;
        if (bi->server_name.empty()) continue;
        if (!open_backup_file(bi, file, bi->server_name, false)) {
            backup_op(bi, kOpClose, file);
            return false;
        }
        start_progress(bi, bi->file_pages[slot]);
        const PageCopyEnd end = copy_server_pages(bi, file, 0, true);
        bool ok = end.how == PageCopyEnd::ended || end.how == PageCopyEnd::last;
        if (cancelled(bi)) ok = false;
        if (!close_local(bi, slot)) ok = false;
        backup_op(bi, kOpClose, file);
        if (!ok) return false;
        if (!quiet(bi)) copy_done(p, end.pages);
    }
    return finish_copies(bi);
}

// Every file is opened before a page moves; then a reader thread fills the ring while this thread
// writes. The copies stay open until the reader has been joined.
bool copy_parallel(a_backup_info* bi) {
    const a_backup_parms* p = bi->parms;
    std::string text;
    int32_t queried = 0;
    if (query_text(bi, "select db_property( 'Pagesize' ) ", &text))
        for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9' && queried <= 65536; ++i)
            queried = queried * 10 + (text[i] - '0');
    BoundedBufferPtr ring = start_parallel_backup(&bi->ca, p, queried, wants_log_change(bi), &bi->page_size);
    if (!ring) return false;
    const std::vector<int> files = selected_files(p);
    std::vector<int> open;  // on the server, each with its local copy
    bool ok = true;
    for (int file : files) {
        if (cancelled(bi) || !open_file(bi, file)) {
            if (!cancelled(bi) && file == files.front()) MessageByID(p->errorrtn, 19694);
            ok = false;
            break;
        }
        if (bi->server_name.empty()) continue;
        if (!open_backup_file(bi, file, bi->server_name, false)) {
            backup_op(bi, kOpClose, file);
            ok = false;
            break;
        }
        open.push_back(file);
    }
    a_block_transfer t;
    // The pages of every file are counted together: the count starts once all are open, so that
    // its total is the one the copy goes on with.
    if (ok) start_progress(bi, bi->total_pages);
    if (ok) {
        t.ca = &bi->ca;
        t.parms = p;
        t.cancel = bi->cancel;
        t.quiet = quiet(bi);
        t.page_size = bi->page_size;
        t.fd = bi->fd;
        t.total_pages = bi->total_pages;
        t.write = [bi](int slot, const unsigned char* data, uint32_t length, int64_t offset) {
            return write_block(bi, slot, data, length, offset);
        };
        ok = transfer_blocks(ring.get(), &t);
        bi->pages_written = t.pages_written;
        // The reader's code, before the closes below take the area's: a damaged page is told apart.
        if (!ok && t.reader_code == SQLE_DATABASE_CORRUPT) bi->damaged = true;
    }
    ring.reset();
    for (int file : open) {
        if (!close_local(bi, backup_file_slot(file))) ok = false;
        backup_op(bi, kOpClose, file);
        if (bi->ca.sqlcode < 0) {
            report_runtime(bi);
            ok = false;
        }
    }
    if (!ok || cancelled(bi)) return false;
    if (wants_log_change(bi) && !bi->local[kLogSlot].empty())
        bi->renamed_log = last_component(area_text(&t.last_area));
    return finish_copies(bi);
}
