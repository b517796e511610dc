// One run of DBBackup or DBTruncateLog: the session record the entry points (backup.cpp), the
// copies (backup_copy.cpp) and the server's own statement (backup_server.cpp) share. A session
// belongs to the thread that runs it; the parallel copy's reader uses only the area.
#pragma once
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "dbtools/backup/backup_parallel.h"
#include "esqlrt.h"
#include "kxtool.h"

constexpr int kBackupSlots = 15;
constexpr int kLogFile = -2;
constexpr int kLogSlot = 13;
constexpr int kBufferHeader = 12;  // capacity, length, 4 bytes, then the data

enum : unsigned {
    kQuiet = 1,
    kReplace = 2,
    kServerSide = 4,
    kShown5600 = 8,
};

enum : int {
    kOpStart = 1,
    kOpOpen = 2,
    kOpRead = 3,
    kOpClose = 4,
    kOpEnd = 5,
    kOpReadLog = 6,
    kOpLiveStart = 51,
    kOpLiveEnd = 54,
};

struct a_backup_info;

// The area first, so that the runtime's callbacks find their session from the area they are
// given: server messages of two runs at once reach each its own caller.
struct a_backup_area {
    _sqlca ca{};
    a_backup_info* owner = nullptr;
};

struct a_backup_info {
    a_backup_area area;
    _sqlca& ca = area.ca;
    std::string server_name;  // of the file last opened
    std::string local_name;
    std::vector<unsigned char> buffer;
    int32_t page_size = 0;
    sqlda* descriptor = nullptr;
    int16_t indicator = 0;
    a_backup_parms* parms = nullptr;
    bool ok = false;
    bool damaged = false;  // the run failed on a page of the database that fails its check
    std::string connect;
    bool started = false;
    bool connected = false;
    uint32_t total_pages = 0;
    uint32_t pages_written = 0;
    uint32_t file_pages[kBackupSlots] = {};
    uint64_t copied[kBackupSlots] = {};  // bytes written into each copy
    time_t file_time[kBackupSlots] = {};
    int fd[kBackupSlots];
    // Copies made in this run: each is written under a temporary name in the output folder and
    // takes its real name only when the whole run has succeeded.
    std::string local[kBackupSlots];
    std::string temp[kBackupSlots];
    bool made_dir = false;                  // the output folder is this run's
    std::vector<std::string> server_files;  // the server's database, log and mirror, with their side files
    bool server_files_known = false;
    unsigned flags = 0;
    volatile unsigned char* cancel = nullptr;
    // The copies began to replace the earlier backup: a cancel no longer stops the run.
    bool committed = false;
    std::string renamed_log;  // the server's renamed log, last component
    uint64_t live_start = 0;  // where the server's live log starts (the renamed one's end)

    a_backup_info() {
        area.owner = this;
        for (int& f : fd) f = -1;
    }
    ~a_backup_info();
    a_backup_info(const a_backup_info&) = delete;
    a_backup_info& operator=(const a_backup_info&) = delete;
};

inline bool quiet(const a_backup_info* bi) {
    return (bi->flags & kQuiet) != 0;
}
inline bool cancelled(const a_backup_info* bi) {
    return !bi->committed && backup_cancel_set(bi->cancel);
}
// Says the runtime's error; a page that fails its check marks the run as failed on damage.
inline void report_runtime(a_backup_info* bi) {
    if (bi->ca.sqlcode == SQLE_DATABASE_CORRUPT) bi->damaged = true;
    report_runtime(&bi->ca, bi->parms->errorrtn);
}
inline bool wants_log_change(const a_backup_info* bi) {
    return (bi->parms->flags & (BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_TRUNCATE_LOG)) != 0;
}

// ---- backup_copy.cpp ----
void backup_op(a_backup_info* bi, int op, int file = 0, uint32_t page = 0);
std::string area_text(const _sqlca* ca);
std::string last_component(const std::string& path);
// A one-value query into text; false on an error (reported when asked).
bool query_text(a_backup_info* bi, const char* sql, std::string* out, bool report = true);
// Starts a backup with the operation given and sets up the page buffer; 0 when it failed (reported).
int start_backup(a_backup_info* bi, int op);
void end_backup(a_backup_info* bi, int op = kOpEnd);
// 1 opened (server_name empty when the file does not exist), 0 failed.
int open_file(a_backup_info* bi, int file);
// The local copy of a server file under the file name of name_source in the output folder; never
// one of the server's own files. In place: written under its name at once (the live copy, which
// is read as it grows); else under a temporary name until finish_copies puts it in place.
int open_backup_file(a_backup_info* bi, int file, const std::string& name_source, bool in_place);
// The progress line of a copy that starts: none of `pages` copied yet (unless quiet).
void start_progress(a_backup_info* bi, uint32_t pages);
// The next block into the buffer: 1 data came, 0 the end or an error (reported).
int read_page(a_backup_info* bi, int file, uint32_t page);
uint32_t buffer_length(const a_backup_info* bi);
bool write_block(a_backup_info* bi, int slot, const unsigned char* data, uint32_t length, int64_t offset);
// Syncs and closes a copy; false when that failed (reported).
bool close_local(a_backup_info* bi, int slot);
// Removes the copies this run was writing; copies already in place and older ones stay.
void delete_local_copies(a_backup_info* bi);
// Removes the renamed log (and its mirror) on the server. True when every deletion succeeded.
bool delete_renamed_log(a_backup_info* bi, bool mirror, bool messages);
// Reads a server file's pages from first through the copy loop, into its local copy when write is
// set (the slot's copy must be open), else only reading (a truncation reads the log to its end).
PageCopyEnd copy_server_pages(a_backup_info* bi, int file, uint32_t first, bool write);
bool copy_sequential(a_backup_info* bi);
bool copy_parallel(a_backup_info* bi);

// ---- backup_server.cpp ----
// The server's BACKUP statement for the record: 1 done, 0 failed (reported).
int do_server_backup(a_backup_info* bi);
