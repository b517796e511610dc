/*
 * Copies a database and its transaction log from a running server into a local directory, or has
 * the server write the backup itself, and can rename or truncate the log afterwards.
 * BackupDatabase and TruncateLog each build one a_backup_info, which carries the connection, the
 * block buffer, the local files and the outcome through every step. A client-side copy must go in
 * order: connect, start, open a file on the server, create its local copy, read and write blocks,
 * close both sides, end, disconnect. Depending on the server's reported capability the blocks move
 * one request at a time or through a ring filled by a reader thread. Each server call leaves its
 * result in the shared SQL area, so codes, counts and names have to be taken from it before the
 * next call.
 */
#include "dbtools/backup.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "dbtools/backup_live.h"
#include "dbtools/backup_parallel.h"
#include "dbtools/frame/frame.h"
#include "dbtools/frame/messages.h"
#include "dbtools/frame/std_messages.h"
#include "dbtools/sqlhelpers.h"
#include "dbtools/toolsupport.h"
#include "utils/locale/langstring.h"
#include "utils/os/posix_io.h"
#include "utils/os/sysinfo.h"
#include "utils/ut_alloc.h"

namespace {

constexpr int kSlots = 15;
// A file number for server requests, whereas kLogSlot indexes the per-file arrays of
// a_backup_info; slot_of turns the one kind into the other.
constexpr int kLogFile = -2;
constexpr int kLogSlot = 13;
constexpr int kHeader = 12;  // capacity, length, 4 bytes, then the data

// Bits of a_backup_info::flags, separate from the caller's BACKUP_FLAG_ values; start_session
// translates the first three, and kShown5600 is set during the run.
enum : unsigned {
    kQuiet = 1,
    kReplace = 2,
    kServerSide = 4,
    kShown5600 = 8,
};

// Operation codes for db_backup. kOpReadLog takes the place of kOpRead when the log is to be
// renamed or truncated, and a session begun with kOpLiveStart is ended with 54 instead of kOpEnd.
enum : int {
    kOpStart = 1,
    kOpOpen = 2,
    kOpRead = 3,
    kOpClose = 4,
    kOpEnd = 5,
    kOpReadLog = 6,
    kOpLiveStart = 51
};

// The state of one run. It owns the descriptors, the sqlda and the connection, while parms and
// cancel point into structures of the caller that must outlive it.
struct a_backup_info {
    std::string server_name;  // of the file last opened
    std::string local_name;
    // Holds a kHeader-byte prefix followed by room for one page; the descriptor points straight
    // into it, so it must not be resized while a backup is open.
    std::vector<unsigned char> buffer;
    int32_t page_size = 0;
    _sqlca ca{};
    sqlda* descriptor = nullptr;
    int16_t indicator = 0;
    a_backup_parms* parms = nullptr;
    bool ok = false;
    // Kept only until disconnect, which needs it once more, and then overwritten because a
    // connection string can hold a password.
    std::string connect;
    bool started = false;
    bool connected = false;
    uint32_t total_pages = 0;
    uint32_t pages_written = 0;
    uint32_t file_pages[kSlots] = {};
    time_t file_time[kSlots] = {};
    // -1 marks a slot with no open file; the constructor sets this because 0 is a valid
    // descriptor.
    int fd[kSlots];
    std::string local[kSlots];  // copies made in this run
    unsigned flags = 0;
    volatile unsigned char* cancel = nullptr;
    std::string renamed_log;  // the server's renamed log, last component

    a_backup_info() {
        for (int& f : fd) f = -1;
    }
    ~a_backup_info();
    // Copying is ruled out because the descriptor holds addresses of this object's buffer and
    // indicator, and two owners would close the same files twice.
    a_backup_info(const a_backup_info&) = delete;
    a_backup_info& operator=(const a_backup_info&) = delete;
};

// Shared by the whole process: BackupMessage receives no session pointer, so do_connect leaves the
// current run's status routine here.
std::atomic<a_message_callback> g_server_messages{nullptr};

int slot_of(int file) {
    return backup_file_slot(file);
}

bool quiet(const a_backup_info* bi) {
    return (bi->flags & kQuiet) != 0;
}
bool cancelled(const a_backup_info* bi) {
    return backup_cancel_set(bi->cancel);
}

// Passes server text on to the status routine. The text is copied by its length, so no terminator
// is relied on, and backup_defer_message may take it over first. It goes out as an argument of
// "%1!s!" so that percent signs in it are not read as formatting.
void BackupMessage(_sqlca*, unsigned char, int32_t, unsigned short length, const char* text) {
    a_message_callback cb = g_server_messages.load();
    if (!cb || !text) return;
    std::string copy(text, length);
    if (backup_defer_message(copy.c_str())) return;
    Message(cb, "%1!s!", copy.c_str());
}

// Reads the error from bi->ca, so it has to run before another server call overwrites that area.
void report_runtime(a_backup_info* bi) {
    char text[200];
    sqlerror_message(&bi->ca, text, sizeof text);
    Message(bi->parms->errorrtn, "%1!s!", text);
}

void backup_op(a_backup_info* bi, int op, int file = 0, uint32_t page = 0) {
    db_backup(&bi->ca, op, file, page, bi->descriptor);
}

// The message field is a fixed array with a separate length, so the length is held between 0 and
// the array's size, and trailing blanks and zero bytes are dropped.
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

// Keeps the final slash, so a name can be appended directly: "/a/b.log" gives "/a/", and a bare
// "b.log" gives an empty string.
std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A null or empty directory leaves the name relative to the current directory; otherwise "/b" and
// "/b/" both give "/b/x.db" for "x.db".
std::string join(const char* dir, const std::string& name) {
    std::string d = dir ? dir : "";
    if (!d.empty() && d.back() != '/') d += '/';
    return d + name;
}

// Multiplies in 64 bits, rounds down and stops at 100: 16 of 128 gives 1600 / 128 = 12. A total of
// 0 counts as finished.
int percent(uint64_t done, uint64_t total) {
    if (total == 0) return 100;
    uint64_t p = done * 100 / total;
    return static_cast<int>(p > 100 ? 100 : p);
}

// A one-value query into text; false on an error (reported).
bool query_text(a_backup_info* bi, const char* sql, std::string* out) {
    char value[1024] = "";
    int16_t ind = 0;
    // The descriptor is the statement's output here; audit_string passes its own in the input
    // position instead. A NULL result comes back as a negative indicator and is returned as an
    // empty string.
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
        report_runtime(bi);
        return false;
    }
    *out = ind < 0 ? std::string() : std::string(value);
    return true;
}

// ---- Session steps ----

int do_connect(a_backup_info* bi) {
    if (!db_init(&bi->ca)) {
        MessageByID(bi->parms->errorrtn, 6321);
        return 1;
    }
    // Recorded apart from connected because db_fini is owed from this point on, even if no
    // connection follows.
    bi->started = true;
    g_server_messages.store(bi->parms->statusrtn);
    db_interface_option(&bi->ca, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    bi->connect = bi->parms->connectparms ? bi->parms->connectparms : "";
    if (!tools_string_connect(&bi->ca, bi->connect.c_str(), 1)) {
        report_runtime(bi);
        // Wiped before clear, which would only reset the length and leave the characters in
        // memory.
        explicit_bzero(&bi->connect[0], bi->connect.size());
        bi->connect.clear();
        db_fini(&bi->ca);
        bi->started = false;
        return 9;
    }
    bi->connected = true;
    db_register_a_callback(&bi->ca, DB_CALLBACK_MESSAGE, reinterpret_cast<a_db_callback>(BackupMessage));
    return 0;
}

// Can be called again without effect, since both flags are cleared; do_cleanup calls it and the
// destructor follows. A failed rollback is reported but does not stop the disconnect.
void disconnect(a_backup_info* bi) {
    if (bi->connected) {
        if (!rollbackWork(&bi->ca)) report_runtime(bi);
        db_string_disconnect(&bi->ca, bi->connect.c_str());
        bi->connected = false;
    }
    // Has to come after db_string_disconnect, which still uses the string.
    explicit_bzero(&bi->connect[0], bi->connect.size());
    bi->connect.clear();
    if (bi->started) db_fini(&bi->ca);
    bi->started = false;
}

// Whatever way the run left: no descriptor open, no connection left behind.
a_backup_info::~a_backup_info() {
    for (int& f : fd)
        if (f >= 0) _posix_close(f);
    if (descriptor) free_sqlda(descriptor);
    if (connected || started) disconnect(this);
}

// Turns the outcome into the caller's return code: 5 cancelled, 0 succeeded, 1 failed.
// Cancellation is tested first, so a run interrupted after its last step still counts as
// cancelled.
int do_cleanup(a_backup_info* bi, unsigned cancelled_id, unsigned failed_id, unsigned succeeded_id) {
    disconnect(bi);
    a_message_callback cb = bi->parms->msgrtn;
    if (cancelled(bi)) {
        if (!quiet(bi)) MessageByID(cb, cancelled_id);
        return 5;
    }
    if (bi->ok) {
        if (!quiet(bi)) MessageByID(cb, succeeded_id);
        return 0;
    }
    if (!quiet(bi)) MessageByID(cb, failed_id);
    return 1;
}

bool wants_log_change(const a_backup_info* bi) {
    return (bi->parms->flags & (BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_TRUNCATE_LOG)) != 0;
}

// Opens the backup on the server and prepares the buffer and descriptor that later reads fill.
// Returns 1 when ready, or 0 after reporting.
int start_backup(a_backup_info* bi, int op) {
    // Zero or a negative block size selects 128, and anything above 4096 is lowered to 4096.
    int block = bi->parms->page_blocksize > 0 ? bi->parms->page_blocksize : 128;
    if (block > 4096) block = 4096;
    db_backup(&bi->ca, op, wants_log_change(bi) ? 1 : 0, static_cast<unsigned>(block),
              static_cast<sqlda*>(nullptr));
    if (bi->ca.sqlcode < 0) {
        report_runtime(bi);
        return 0;
    }
    // The page size is taken from the area at once and checked, because it sizes the buffer and
    // multiplies every file offset.
    const int32_t page_size = bi->ca.sqlerrd[2];
    if (page_size < 512 || page_size > 65536) {
        Message(bi->parms->errorrtn, "%1!s!", "The server reported no usable page size.");
        // The server has already begun the backup, so each failure from here on must end it, with
        // the operation that matches the start.
        db_backup(&bi->ca, op == kOpLiveStart ? 54 : kOpEnd, 0, 0u, static_cast<sqlda*>(nullptr));
        return 0;
    }
    bi->page_size = page_size;
    bi->descriptor = alloc_sqlda(1);
    bi->total_pages = bi->pages_written = 0;
    // Caught here instead of in BackupDatabase so that the backup just begun can be ended on the
    // server first.
    try {
        bi->buffer.assign(static_cast<size_t>(page_size) + kHeader, 0);
    } catch (const std::bad_alloc&) {
        bi->buffer.clear();
    }
    if (!bi->descriptor || bi->buffer.empty()) {
        MessageByID(bi->parms->errorrtn, 5503, page_size);
        db_backup(&bi->ca, op == kOpLiveStart ? 54 : kOpEnd, 0, 0u, static_cast<sqlda*>(nullptr));
        return 0;
    }
    uint32_t ps = static_cast<uint32_t>(page_size);
    // Capacity and length both start as the page size. With 4096-byte pages the buffer is 4108
    // bytes, and the data begins at byte 12.
    memcpy(bi->buffer.data(), &ps, 4);
    memcpy(bi->buffer.data() + 4, &ps, 4);
    bi->descriptor->sqld = 1;
    bi->descriptor->sqlvar[0] = {ESQL_TYPE_LONGBINARY, 0, bi->buffer.data(), &bi->indicator, {}};
    return 1;
}

// Sends the end request while the descriptor is still valid, then clears the pointer so that the
// destructor does not free it again. Callers inspect bi->ca.sqlcode afterwards.
void end_backup(a_backup_info* bi, int op = kOpEnd) {
    backup_op(bi, op);
    if (bi->descriptor) free_sqlda(bi->descriptor);
    bi->descriptor = nullptr;
}

// 1 opened (server_name empty when the file does not exist), 0 failed.
int open_file(a_backup_info* bi, int file) {
    const int slot = slot_of(file);
    if (slot < 0) return 0;
    bi->server_name.clear();
    backup_op(bi, kOpOpen, file);
    const int32_t code = bi->ca.sqlcode;
    if (code == SQLE_NOTFOUND) return 1;
    if (code < 0) {
        report_runtime(bi);
        return 0;
    }
    // Count, time and name are all read before query_text can run, as that query reuses the same
    // area.
    const int32_t pages = bi->ca.sqlerrd[2];
    if (pages < 0) {
        Message(bi->parms->errorrtn, "%1!s!", "The server reported a negative page count.");
        // The file is open on the server by now, so every failure below must close it again.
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

// Removes only files listed in local, which open_backup_file fills after it has created them, so a
// file the user refused to replace is left alone.
void delete_local_copies(a_backup_info* bi) {
    for (int s = 0; s < kSlots; ++s) {
        if (bi->fd[s] >= 0) _posix_close(bi->fd[s]);
        bi->fd[s] = -1;
        if (!bi->local[s].empty()) _posix_unlink(bi->local[s].c_str());
        bi->local[s].clear();
    }
}

// Creates the local copy under the last component of the given name and records it in the slot.
// Returns 1 when it is open for writing, 0 when refused or failed.
int open_backup_file(a_backup_info* bi, int file, const std::string& name_source) {
    const int slot = slot_of(file);
    std::string local = join(bi->parms->output_dir, last_component(name_source));
    bi->local_name = local;
    a_message_callback err = bi->parms->errorrtn;
    // Two files of the run with one name would overwrite each other: the second is refused.
    for (int s = 0; s < kSlots; ++s) {
        if (s != slot && bi->local[s] == local) {
            MessageByID(err, 5375, local.c_str());
            return 0;
        }
    }
    struct stat st;
    // lstat looks at the name itself, so a link whose target is gone still counts as existing and
    // gets the question and the removal.
    if (lstat(local.c_str(), &st) == 0) {
        // A zero answer from confirmrtn means no. That path returns without an error message,
        // since the user made the choice.
        if (!(bi->flags & kReplace) && !MessageByID(bi->parms->confirmrtn, 5535, local.c_str())) return 0;
        // A link is removed itself: the file erase would make its target writable first.
        if (S_ISLNK(st.st_mode) ? _posix_unlink(local.c_str()) != 0 : !EraseDBFile(local.c_str(), err, 1)) {
            MessageByID(err, 5375, local.c_str());
            return 0;
        }
    }
    // Never through a link planted in the directory, never over a file that appeared meanwhile.
    int fd = _posix_open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        MessageByID(err, 5375, local.c_str());
        return 0;
    }
    // Registered only after the exclusive create succeeded; from here delete_local_copies and the
    // destructor are responsible for it.
    bi->fd[slot] = fd;
    bi->local[slot] = local;
    // The three numbers are pages done, total and percent, as in copy_sequential; an empty file is
    // shown with a total of 1.
    if (!quiet(bi)) {
        if (bi->file_pages[slot])
            MessageByID(bi->parms->statusrtn, 5618, 0, static_cast<int>(bi->file_pages[slot]), 0);
        else
            MessageByID(bi->parms->statusrtn, 5618, 0, 1, 0);
    }
    return 1;
}

// The next block into the buffer: 1 data came, 0 the end or an error (reported).
int read_page(a_backup_info* bi, int file, uint32_t page) {
    if (cancelled(bi)) return 0;
    const bool log_change = file == kLogFile && wants_log_change(bi);
    for (unsigned attempt = 0;; ++attempt) {
        // Cleared before each request, so a positive value left by an earlier block is not
        // mistaken for the end of the log.
        bi->indicator = 0;
        backup_op(bi, log_change ? kOpReadLog : kOpRead, file, page);
        if (!(log_change && bi->ca.sqlcode == -242)) break;
        // Open transactions keep the log from being renamed: wait, backing off, unless cancelled.
        if (!(bi->flags & kShown5600)) {
            bi->flags |= kShown5600;
            if (!quiet(bi)) MessageByID(bi->parms->msgrtn, 5600);
        }
        if (cancelled(bi)) return 0;
        // The waits are 10, 20, 40, 80, 160 and 320 ms, then 500 ms for every further attempt.
        // Staying under a second keeps tv_nsec in its valid range and cancellation prompt.
        unsigned ms = attempt < 6 ? (10u << attempt) : 500u;
        struct timespec ts = {0, static_cast<long>(ms) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    if (bi->ca.sqlcode == 0) return 1;
    if (bi->ca.sqlcode < 0) report_runtime(bi);
    return 0;
}

// Reads bytes 4 to 7 of the buffer, the length part of the header, through memcpy so that the byte
// array is not accessed as another type.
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
    return true;
}

// Closes the local copy and gives it the server's file time; false when the close failed.
bool close_local(a_backup_info* bi, int slot) {
    bool ok = true;
    if (bi->fd[slot] >= 0) {
        // Flushed before closing so that a disk error surfaces here, while the run can still fail;
        // finish_log may delete the server's log on the strength of this result.
        ok = _posix_fsync(bi->fd[slot]) == 0;
        if (_posix_close(bi->fd[slot]) != 0) ok = false;
        if (!ok) MessageByID(bi->parms->errorrtn, 5372, strerror(errno));
    }
    bi->fd[slot] = -1;
    // Set after the last write, which would otherwise replace it with the present time. A zero
    // means no time is known and leaves the file's own.
    if (ok && bi->file_time[slot]) {
        struct utimbuf t = {bi->file_time[slot], bi->file_time[slot]};
        _posix_utime(bi->local[slot].c_str(), &t);
    }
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
            struct stat st;
            if (lstat(name.c_str(), &st) != 0) return name;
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
        // Only a clash is worth another name; any other error would come back with the next one
        // too.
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

// Removes the renamed log (and its mirror) on the server. True when every deletion succeeded.
bool delete_renamed_log(a_backup_info* bi, bool mirror, bool messages) {
    std::string log;
    // The current log's path supplies the directory, as renamed_log holds just a file name.
    if (bi->renamed_log.empty() || !query_text(bi, "select db_property( 'LogName' ) ", &log)) return false;
    bool ok = delete_server_file(bi, directory_of(log) + bi->renamed_log);
    if (messages && !quiet(bi)) MessageByID(bi->parms->msgrtn, ok ? 5575 : 5376);
    if (!mirror) return ok;
    std::string mirror_name;
    if (!query_text(bi, "select db_property( 'LogMirrorName' ) ", &mirror_name)) return false;
    if (mirror_name.empty()) return ok;
    // The mirror carries the same base name with another extension: a log renamed to "x.log" is
    // looked for as "x.mlg" beside the current mirror. It is tried even when deleting the log
    // itself failed.
    std::string base = bi->renamed_log;
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos) base.resize(dot);
    bool mok = delete_server_file(bi, directory_of(mirror_name) + base + ".mlg");
    if (messages && !quiet(bi)) MessageByID(bi->parms->msgrtn, mok ? 9557 : 9558);
    return ok && mok;
}

// Runs once the log's copy is closed. The order matters: the local copy gets its final name first,
// and the server's log is deleted last, so a failed local rename leaves the server's log in place.
bool finish_log(a_backup_info* bi) {
    const a_backup_parms* p = bi->parms;
    const bool renaming = (p->flags & BACKUP_FLAG_RENAME_LOG) != 0;
    if (bi->renamed_log.empty()) {
        Message(p->errorrtn, "%1!s!", "The server did not name the renamed transaction log.");
        return false;
    }
    if (renaming && !quiet(bi)) MessageByID(p->msgrtn, 5572, bi->renamed_log.c_str());
    if ((p->flags & BACKUP_FLAG_RENAME_LOCAL_LOG) && !bi->local[kLogSlot].empty()) {
        // With renaming the copy takes the server's new name, so the two match. With truncation
        // the server's file is about to go, so a free dated name is used.
        std::string name = renaming ? bi->renamed_log : FindNewLogName(bi);
        if (name.empty() || !rename_file(bi, bi->local[kLogSlot], name)) return false;
        // The old name no longer exists; clearing it also keeps delete_local_copies away from the
        // renamed copy if a later step fails.
        bi->local[kLogSlot].clear();
    }
    if (p->flags & BACKUP_FLAG_TRUNCATE_LOG) return delete_renamed_log(bi, true, true);
    return true;
}

// The server's files the run copies, in order: 0 to 12, then the log.
std::vector<int> selected_files(const a_backup_parms* p) {
    std::vector<int> files;
    if (p->flags & BACKUP_FLAG_DATABASE)
        for (int f = 0; f <= 12; ++f) files.push_back(f);
    if (p->flags & BACKUP_FLAG_LOG) files.push_back(kLogFile);
    return files;
}

// Handles one file completely before the next. A false return leaves the finished copies in place
// for run_backup to delete.
bool copy_sequential(a_backup_info* bi) {
    const a_backup_parms* p = bi->parms;
    const std::vector<int> files = selected_files(p);
    const uint32_t ps = static_cast<uint32_t>(bi->page_size);
    for (int file : files) {
        if (cancelled(bi)) return false;
        const int slot = slot_of(file);
        if (!open_file(bi, file)) return false;
        if (bi->server_name.empty()) continue;
        if (!open_backup_file(bi, file, bi->server_name)) {
            backup_op(bi, kOpClose, file);
            return false;
        }
        const uint32_t count = bi->file_pages[slot];
        uint32_t page = 0;
        bool ok = true;
        for (;; ++page) {
            // A database file has a fixed number of pages, but the log may grow during the copy,
            // so its count serves the progress display and not as a bound.
            if (file != kLogFile && page >= count) break;
            if (!quiet(bi) && page % 16 == 0) {
                // Keeps the total at least as large as the position and never 0: at page 112 of a
                // log first counted at 100, the total becomes 112.
                uint32_t total = count > page ? count : (page ? page : 1);
                MessageByID(p->statusrtn, 5618, static_cast<int>(page), static_cast<int>(total),
                            percent(page, total));
            }
            if (!read_page(bi, file, page)) {
                // The end of the log is an answer of 100; anything else fails the copy.
                ok = file == kLogFile && bi->ca.sqlcode == SQLE_NOTFOUND && !cancelled(bi);
                break;
            }
            uint32_t length = buffer_length(bi);
            // The length comes from the server, and a larger value would read past the end of the
            // buffer.
            if (length > ps) length = ps;
            // The offset is the page number times the full page size, computed in 64 bits: page
            // 1048576 of 4096 bytes already lies at 4 GiB.
            if (length && !write_block(bi, slot, bi->buffer.data() + kHeader, length,
                                       static_cast<int64_t>(page) * ps)) {
                ok = false;
                break;
            }
            // A positive indicator marks the log's last block. The break skips the loop's
            // increment, so a block with data is counted here: data at page 7 ends with a count of
            // 8.
            if (file == kLogFile && bi->indicator > 0) {
                if (length) ++page;
                // The area holds the renamed log's name only now; the close request below reuses
                // it.
                if (wants_log_change(bi)) bi->renamed_log = last_component(area_text(&bi->ca));
                break;
            }
        }
        // A cancel that came in between two blocks must not let a partial copy pass as complete.
        if (cancelled(bi)) ok = false;
        if (!close_local(bi, slot)) ok = false;
        backup_op(bi, kOpClose, file);
        if (!ok) return false;
        if (!quiet(bi)) {
            Message(p->statusrtn, nullptr);
            MessageByID(p->msgrtn, 5618, static_cast<int>(page), static_cast<int>(page), 100);
        }
        if (file == kLogFile && wants_log_change(bi) && !finish_log(bi)) return false;
    }
    return true;
}

// Every file is opened before a page moves; then a reader thread fills the ring while this thread
// writes. The copies stay open until the reader has been joined.
bool copy_parallel(a_backup_info* bi) {
    const a_backup_parms* p = bi->parms;
    std::string text;
    int32_t queried = 0;
    // Parses leading digits only. Stopping once the value passes 65536 keeps the next
    // multiplication far from overflow; a failed query passes 0 on.
    if (query_text(bi, "select db_property( 'Pagesize' ) ", &text))
        for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9' && queried <= 65536; ++i)
            queried = queried * 10 + (text[i] - '0');
    BackupRingPtr ring = start_parallel_backup(&bi->ca, p, queried, wants_log_change(bi), &bi->page_size);
    if (!ring) return false;
    const std::vector<int> files = selected_files(p);
    std::vector<int> open;  // on the server, each with its local copy
    bool ok = true;
    for (int file : files) {
        if (cancelled(bi) || !open_file(bi, file)) {
            // The first file's failure gets an additional message; later ones have only what
            // open_file reported.
            if (!cancelled(bi) && file == files.front()) MessageByID(p->errorrtn, 19694);
            ok = false;
            break;
        }
        if (bi->server_name.empty()) continue;
        if (!open_backup_file(bi, file, bi->server_name)) {
            backup_op(bi, kOpClose, file);
            ok = false;
            break;
        }
        // Listed only when both sides are open, so the closing loop below treats exactly these,
        // whether or not the transfer succeeded.
        open.push_back(file);
    }
    // Declared outside the branch because last_area is still needed after the transfer.
    a_block_transfer t;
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
    }
    // Dropping the ring comes before the closing loop, so nothing is still using the connection
    // when the close requests are sent on it.
    ring.reset();
    for (int file : open) {
        if (!close_local(bi, slot_of(file))) ok = false;
        backup_op(bi, kOpClose, file);
        if (bi->ca.sqlcode < 0) {
            report_runtime(bi);
            ok = false;
        }
    }
    if (!ok || cancelled(bi)) return false;
    if (wants_log_change(bi) && !bi->local[kLogSlot].empty()) {
        // Taken from the transfer's own area, because the close requests have overwritten bi->ca.
        bi->renamed_log = last_component(area_text(&t.last_area));
        return finish_log(bi);
    }
    return true;
}

// Builds the statement from clauses that each end in a blank, so any of them can be left out. *ok
// turns false for an unknown checkpoint-log choice.
std::string server_statement(const a_backup_info* bi, bool* ok) {
    const a_backup_parms* p = bi->parms;
    *ok = true;
    std::string s = "BACKUP DATABASE DIRECTORY '";
    const bool db = (p->flags & BACKUP_FLAG_DATABASE) != 0, log = (p->flags & BACKUP_FLAG_LOG) != 0;
    // Quotes in a path or comment must not end the SQL literal. The escaped text belongs to the
    // caller, hence the ut_free once it has been copied.
    auto escaped = [](const char* text) {
        char* e = EscapeFileName(text ? text : "");
        std::string out = e ? e : "";
        if (e) ut_free(e);
        return out;
    };
    // A pure truncation copies nothing, so the directory is empty: "BACKUP DATABASE DIRECTORY ''
    // TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE ".
    if (!db && !log && (p->flags & BACKUP_FLAG_TRUNCATE_LOG)) {
        s += "' TRANSACTION LOG ONLY ";
    } else {
        s += escaped(p->output_dir) + "' ";
        // With both flags set, neither restriction is added and the statement covers database and
        // log together.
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
        // Only 0 to 3 index kChoices; a larger value would read beyond the table.
        if (p->chkpt_log_type > 3) {
            *ok = false;
            return std::string();
        }
        s += std::string("WITH CHECKPOINT LOG ") + kChoices[p->chkpt_log_type];
    }
    // confirmrtn is not consulted on this path, so unless replacing was agreed beforehand the
    // server is told to fail on existing files.
    if (!(bi->flags & kReplace)) s += "ON EXISTING ERROR ";
    if (p->comment) s += "WITH COMMENT '" + escaped(p->comment) + "' ";
    // 1 and 2 state the choice explicitly; other values leave the clause out and the decision to
    // the server. backup_history below follows the same pattern.
    if (p->auto_tune_writers == 1) s += "AUTO TUNE WRITERS ON ";
    if (p->auto_tune_writers == 2) s += "AUTO TUNE WRITERS OFF ";
    if (p->flags2 & BACKUP_FLAG2_WAIT_BEFORE_START) s += "WAIT BEFORE START ";
    if (p->flags2 & BACKUP_FLAG2_WAIT_AFTER_END) s += "WAIT AFTER END ";
    if (p->backup_history == 1) s += "HISTORY ON ";
    if (p->backup_history == 2) s += "HISTORY OFF ";
    return s;
}

int do_server_backup(a_backup_info* bi) {
    bool ok = false;
    std::string sql = server_statement(bi, &ok);
    if (!ok) {
        Message(bi->parms->errorrtn, "%1!s!", "The checkpoint-log choice is not known.");
        return 0;
    }
    // Set before the statement is sent, since that call covers the entire backup.
    if (bi->parms->flags2 & BACKUP_FLAG2_PROGRESS_MESSAGES) {
        if (!setOption(&bi->ca, nullptr, "Progress_Messages", "Formatted", 1)) {
            report_runtime(bi);
            return 0;
        }
    }
    dbpp_execute_imm(&bi->ca, sql.c_str(), 0);
    if (bi->ca.sqlcode < 0) {
        report_runtime(bi);
        return 0;
    }
    return 1;
}

// Accepts "on" in any letter case and nothing longer. A NULL value or a failed read counts as off,
// and the callers then write no record.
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
    // Longer text is cut to 1023 bytes to leave room for the terminator.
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

// Returns 1 when auditing is off or the record was written, 0 otherwise. It needs the connection,
// so it must run before do_cleanup.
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
    // Lasts for the rest of the run, so create_copy can later replace the file without another
    // question.
    void replace_without_asking() override { bi_->flags |= kReplace; }
    bool start(int op) override { return start_backup(bi_, op) != 0; }
    void end(int op) override { end_backup(bi_, op); }
    uint32_t page_size() const override { return static_cast<uint32_t>(bi_->page_size); }
    sqlda* descriptor() override { return bi_->descriptor; }
    const unsigned char* data() const override { return bi_->buffer.data() + kHeader; }
    uint32_t length() const override { return buffer_length(bi_); }
    // The live copy always uses the log's slot, which is why the write and close below name
    // kLogSlot directly.
    bool create_copy(const char* name) override { return open_backup_file(bi_, kLogFile, name) != 0; }
    bool write_copy(const unsigned char* data, uint32_t length, int64_t offset) override {
        return write_block(bi_, kLogSlot, data, length, offset);
    }
    bool close_copy() override { return close_local(bi_, kLogSlot); }
    void delete_copy() override { delete_local_copies(bi_); }
    // The leading :: is needed because the member hides the free function of the same name and
    // would otherwise call itself.
    void report_runtime() override { ::report_runtime(bi_); }

  private:
    a_backup_info* bi_;
};

void start_session(a_backup_info* bi, a_backup_parms* parms) {
    bi->parms = parms;
    // Points at the caller's own field instead of copying it, so a value set while the run is in
    // progress is noticed.
    bi->cancel = &parms->backup_interrupted;
    if (parms->flags & BACKUP_FLAG_QUIET) bi->flags |= kQuiet;
    if (parms->flags & BACKUP_FLAG_NO_CONFIRM) bi->flags |= kReplace;
    if (parms->flags & BACKUP_FLAG_SERVER_SIDE) bi->flags |= kServerSide;
}

// Returns 0 on success, 1 for a refused version or a failure, 3 for a directory or audit refusal,
// 5 when cancelled, 9 when the connection fails and 255 for contradictory flags.
int run_backup(a_backup_parms* parms) {
    // Comes first because the layout of the remaining fields depends on the version.
    if (ToolsVersionRefused(parms->version, parms->errorrtn)) return 1;
    a_backup_info bi;
    start_session(&bi, parms);
    if ((parms->flags & BACKUP_FLAG_RENAME_LOG) && (parms->flags & BACKUP_FLAG_TRUNCATE_LOG)) {
        MessageByID(parms->errorrtn, 5573);
        return 255;
    }
    const bool server_side = (bi.flags & kServerSide) != 0;
    // A server-side backup writes to a directory of the server's, so the local check is skipped,
    // except for a live log, which is written here either way.
    if (!server_side || parms->hotlog_filename) {
        const char* dir = parms->output_dir ? parms->output_dir : "";
        int status = DirStatus(dir);
        if (status == 0) {
            if (!(bi.flags & kReplace) && !MessageByID(parms->confirmrtn, 5513, dir)) return 3;
            // The copies are the database's pages: the directory is the owner's alone.
            if (_posix_mkdir(dir, 0700) != 0 && DirStatus(dir) != 1) {
                CantMakeDirectory(dir, parms->errorrtn);
                return 3;
            }
        } else if (status != 1) {
            NotADirectory(dir, parms->errorrtn);
            return 3;
        }
    }
    int rc = do_connect(&bi);
    if (rc) return rc;
    char cap[10] = "";
    // Stays 0 when the property cannot be read, which selects the sequential copy. The digits are
    // read up to a bound so that a long string cannot overflow.
    unsigned capability = 0;
    if (db_get_property(&bi.ca, DB_PROP_BACKUP_CAPABILITY, cap, sizeof cap))
        for (const char* c = cap; *c >= '0' && *c <= '9' && capability < 100000; ++c)
            capability = capability * 10 + unsigned(*c - '0');
    if (!server_side && (parms->flags2 & BACKUP_FLAG2_WAIT_AFTER_END) && capability < 21) {
        MessageByID(parms->errorrtn, 29359);
        return do_cleanup(&bi, 5414, 8598, 8599);
    }
    // Recorded before any page is copied; if the record cannot be written, the run stops here.
    if (!audit_usage(&bi, "DBBACKUP")) {
        disconnect(&bi);
        return 3;
    }
    if (parms->hotlog_filename) {
        LiveSession live(&bi);
        bi.ok = LiveLogBackup(&live);
    } else if (server_side) {
        bi.ok = do_server_backup(&bi) != 0;
    } else if (capability > 9 || start_backup(&bi, kOpStart)) {
        bi.ok = capability > 9 ? copy_parallel(&bi) : copy_sequential(&bi);
        // Partial copies are removed before the end request, whose own result is reported only if
        // no earlier step had failed.
        if (!bi.ok) delete_local_copies(&bi);
        end_backup(&bi);
        if (bi.ok && bi.ca.sqlcode < 0) {
            report_runtime(&bi);
            bi.ok = false;
        }
    }
    // Sent while still connected, ahead of the rollback in do_cleanup.
    if (cancelled(&bi)) db_cancel_request(&bi.ca);
    // Written only after the truncation has succeeded; a missing record turns the result into a
    // failure although the log is already gone.
    if (bi.ok && !cancelled(&bi) && (parms->flags & BACKUP_FLAG_TRUNCATE_LOG) && !AuditTruncateLog(&bi)) {
        Message(parms->errorrtn, "%1!s!", "The truncation could not be recorded in the audit trail.");
        bi.ok = false;
    }
    return do_cleanup(&bi, 5414, 8598, 8599);
}

int run_truncate(a_truncate_log_parms* tp) {
    if (ToolsVersionRefused(tp->version, tp->errorrtn)) return 1;
    // Stands in for a caller's structure so the backup functions can be reused. It is declared
    // before bi because bi's destructor may still report through it. With statusrtn left null,
    // BackupMessage drops the server's texts.
    a_backup_parms parms{};
    parms.version = tp->version;
    parms.errorrtn = tp->errorrtn;
    parms.msgrtn = tp->msgrtn;
    parms.connectparms = tp->connectparms;
    parms.flags = BACKUP_FLAG_TRUNCATE_LOG;
    if (tp->flags & TRUNCATE_LOG_FLAG_QUIET) parms.flags |= BACKUP_FLAG_QUIET;
    a_backup_info bi;
    start_session(&bi, &parms);
    // Must follow start_session, which pointed cancel at the local structure that the caller
    // cannot reach.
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
            uint32_t page = bi.file_pages[kLogSlot];
            bool ended = false;
            while (!cancelled(&bi)) {
                if (!read_page(&bi, kLogFile, page++)) {
                    ended = bi.ca.sqlcode == SQLE_NOTFOUND;
                    break;
                }
                if (bi.indicator > 0) {
                    ended = true;
                    // Saved at once, because delete_renamed_log begins with a query that
                    // overwrites the area.
                    bi.renamed_log = last_component(area_text(&bi.ca));
                    break;
                }
            }
            // Deletion requires that the end was reached and no cancel came, so the renamed log is
            // not removed after an interrupted read.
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

// Writes the record without asking whether auditing is on; audit_usage makes that test for the
// tools here. Returns 1 when recorded, and needs an open connection.
int AuditUsageOnline(const char* tool, _sqlca* ca) {
    char user[81];
    if (!ut_GetUserName(user, sizeof user)) return 0;
    char text[1024];
    if (!OSLangString.FormatMiscLangStr(9343, text, sizeof text, user, tool)) return 0;
    return audit_string(ca, text) ? 1 : 0;
}

// Keeps memory exceptions from leaving through the public interface. By the time the handler runs,
// unwinding has destroyed the run's a_backup_info, so files and connection are already closed.
int BackupDatabase(a_backup_parms* parms) {
    if (!parms) return 1;
    try {
        return run_backup(parms);
    } catch (const std::bad_alloc&) {
        NoMemory(1, parms->errorrtn);
        return 1;
    }
}

// The same boundary for truncation: a null structure returns 1 with no message, as there is no
// routine to report through.
int TruncateLog(a_truncate_log_parms* parms) {
    if (!parms) return 1;
    try {
        return run_truncate(parms);
    } catch (const std::bad_alloc&) {
        NoMemory(1, parms->errorrtn);
        return 1;
    }
}
