// Backup operations of the server over its real files: the database file in our format and its
// transaction log, read page by page; the log renamed (and a fresh one put in its place) when the
// backup asks for it. Scripted answers ("db_backup <op> <file> <page>") stand in for the waits and
// errors real files cannot provoke.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/esqlrt/backup/backup_state.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/dbstore.h"
#include "platform/esqlrt/store/header_copy.h"

namespace esqlrt {
namespace {

// Runs a connection's backup as a series of numbered operations: start, open a file, read pages,
// close the file, end. Each connection's progress sits in g_backups, which backup_operation and
// backup_forget use under g_lock; a start must come first, and a file must be open before its
// pages are read. Page reads go through backup_read_pages, which checks checksums, and the log
// rename goes through rename_server_log_if. The remaining functions lend the same reading, buffer
// and error handling to the live, online-log and file-checking code.
std::mutex g_lock;
// Keyed by the connection's address, so an entry must be gone before that address is used for
// another connection: operation 5 and backup_forget erase it.
std::map<const Connection*, BackupState> g_backups;

// Low byte first, whatever the host's order: 5E BA 7A DA gives 0xDA7ABA5E. The top byte is widened
// before its shift, since 0x80 or more moved up by 24 does not fit an int.
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// Keeps the slash, so a file name can be appended directly: "/d/a.db" gives "/d/", and a bare
// "a.db" gives an empty string.
std::string dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Page size and log name from the definition page; a log name on the names page is read through
// the open database (whose key the page may need).
bool read_definition(const std::string& file, sqlite3* db, uint32_t* page_size, std::string* log,
                     std::string* mirror = nullptr, bool* checksums = nullptr) {
    StoreFileReader reader;
    uint8_t head[256];
    errno = 0;
    if (!reader.open(file)) {
        // Closing may change errno, so the reason of the failed open is carried over it;
        // backup_unreadable looks at it later.
        const int err = errno;
        reader.close();
        errno = err;
        return false;
    }
    // Only a failed open leaves the system's reason: a file that is no database leaves none.
    if (!reader.read(head, sizeof head, 0) || le32(&head[20]) != 0xDA7ABA5Eu) {
        errno = 0;
        return false;
    }
    // The page size is stored as a power of two: 12 means 4096 bytes. Only 9 to 16 (512 to 65536
    // bytes) is accepted, which also keeps the shift below in range.
    unsigned exp = head[26] | head[27] << 8;
    if (exp < 9 || exp > 16) {
        errno = 0;
        return false;
    }
    *page_size = 1u << exp;
    if (checksums) *checksums = (head[220] >> 1) & 1u;  // capability 1
    log->clear();
    if (mirror) mirror->clear();
    // The bit decides what offset 46 holds: clear, the log name itself, at most 40 bytes; set, the
    // number of the page with the names, in its low 28 bits. With the bit set and no open database
    // the names stay empty and the call still succeeds.
    if (!(le32(&head[154]) & (1u << 14))) {
        const char* name = reinterpret_cast<const char*>(&head[46]);
        log->assign(name, strnlen(name, 40));
    } else if (db) {
        // The log name, a zero, the mirror's name, a zero; the area ends 4 bytes before the page end.
        std::vector<uint8_t> page;
        if (read_fixed_page(db, le32(&head[46]) & 0x0FFFFFFF, &page).sqlcode) {
            errno = 0;
            return false;
        }
        const char* name = reinterpret_cast<const char*>(page.data() + 20);
        // 20 bytes before the names and 4 after them are left out: a 4096-byte page has 4072 for
        // both names.
        const size_t area = page.size() - 24;
        log->assign(name, strnlen(name, area));
        // A log name that fills the area leaves no room for a second one, and the mirror stays
        // empty.
        if (mirror && log->size() + 1 < area) {
            const char* second = name + log->size() + 1;
            mirror->assign(second, strnlen(second, area - log->size() - 1));
        }
    }
    // Relative names count from the database file's directory, not the process's: "a.log" of
    // "/d/a.db" becomes "/d/a.log".
    if (!log->empty() && (*log)[0] != '/') *log = dir_of(file) + *log;
    if (mirror && !mirror->empty() && (*mirror)[0] != '/') *mirror = dir_of(file) + *mirror;
    return true;
}

Outcome fail(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

// The first free YYMMDDxx.log beside the log.
std::string renamed_log_name(const std::string& log) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char date[16];
    strftime(date, sizeof date, "%y%m%d", &t);
    // Tries AA, AB and so on to ZZ, 676 names a day; when all exist the empty result tells
    // rename_server_log_if that none is free.
    for (char a = 'A'; a <= 'Z'; ++a)
        for (char b = 'A'; b <= 'Z'; ++b) {
            std::string name = dir_of(log) + date + a + b + ".log";
            if (access(name.c_str(), F_OK) != 0) return name;
        }
    return std::string();
}

}  // namespace

Outcome rename_server_log(sqlite3* db, const std::string& log, const std::string& mirror,
                          std::string* renamed) {
    return rename_server_log_if(db, log, mirror, renamed, nullptr);
}

// Renames the log if ready agrees (a null ready counts as yes). A refusal is no error: the outcome
// is log_rename's own and *renamed is left untouched, so the caller must not take code 0 alone as
// proof of a rename.
Outcome rename_server_log_if(sqlite3* db, const std::string& log, const std::string& mirror,
                             std::string* renamed, const std::function<bool()>& ready) {
    const std::string name = renamed_log_name(log);
    bool moves = true;
    Outcome o = log_rename(db, log, mirror, name, [&] {
        // The answer is kept apart from the name test, so that a refusal and a lack of free names
        // can be told apart afterwards.
        moves = !ready || ready();
        return moves && !name.empty();
    });
    if (o.sqlcode == 0 && moves && name.empty())
        return fail(SQLE_DEVICE_ERROR, "no free name for the renamed log");
    if (o.sqlcode == 0 && moves) *renamed = name;
    return o;
}

bool database_log(const Connection& conn, uint32_t* page_size, std::string* log, std::string* mirror,
                  bool* checksums) {
    return read_definition(conn.file, conn.db, page_size, log, mirror, checksums);
}

namespace {

// The head of a long binary value: capacity at byte 0, length at byte 4, data from byte 12. The
// capacity is taken to count only the data, so a 4096-byte page needs 4108 bytes in all.
struct Buffer {
    uint8_t* base;
    uint32_t capacity;
};

bool buffer_of(sqlda* d, Buffer* b) {
    if (!d || d->sqld < 1 || !d->sqlvar[0].sqldata ||
        ESQL_TYPE_BASE(d->sqlvar[0].sqltype) != ESQL_TYPE_LONGBINARY)
        return false;
    b->base = static_cast<uint8_t*>(d->sqlvar[0].sqldata);
    memcpy(&b->capacity, b->base, 4);
    return true;
}

// Needs a descriptor that buffer_of has accepted, as it checks nothing itself. The indicator,
// where there is one, becomes 1 with the last page and 0 before it.
void set_length(sqlda* d, uint32_t n, bool last) {
    memcpy(static_cast<uint8_t*>(d->sqlvar[0].sqldata) + 4, &n, 4);
    if (d->sqlvar[0].sqlind) *d->sqlvar[0].sqlind = last ? 1 : 0;
}

void end_backup(Connection& conn, BackupState& s) {
    s.files.clear();
    // Only a transaction this backup began is ended; one the caller already had open goes on.
    if (s.began) end_transaction(conn, true);
    s.began = false;
    s.active = false;
}

}  // namespace

Outcome backup_operation(Connection& conn, int op, int arg, uint32_t page, sqlda* data, int32_t counts[3]) {
    if (op == 51 || op == 53 || op == 54) return live_backup_operation(conn, op, arg, page, data, counts);
    if (op >= 100 && op <= 114) return online_log_operation(conn, op, arg, page, data, counts);
    // Taken after the live and online-log operations have branched off, and held to the end of the
    // operation, page reads and rename included: these operations run one at a time across
    // connections.
    std::lock_guard<std::mutex> guard(g_lock);
    BackupState& s = g_backups[&conn];
    counts[0] = counts[1] = counts[2] = 0;
    switch (op) {
        case 1:
        case 7: {
            // A second start drops the running backup, its open files and its snapshot before
            // anything new is read.
            if (s.active) end_backup(conn, s);
            s.db = conn.db;
            if (!read_definition(conn.file, conn.db, &s.page_size, &s.log, &s.mirror, &s.checksums))
                return backup_unreadable(conn, "the database file cannot be backed up");
            // A read transaction keeps other connections from committing while pages are copied.
            if (sqlite3_get_autocommit(conn.db)) {
                Outcome b = begin_snapshot(conn);
                if (b.sqlcode) return b;
                s.began = true;
            }
            // Set only once the definition is read and the snapshot stands; after a failed start
            // the later operations answer that no backup is running.
            s.active = true;
            s.rename_log = arg != 0;
            s.parallel = op == 7;
            s.block_pages = page == 0 ? 128 : page;
            s.next_file = 0;
            s.next_page = 0;
            s.finished = false;
            counts[1] = static_cast<int32_t>(s.page_size);
            return Outcome();
        }
        case 2: {
            if (!s.active) return fail(SQLE_ERROR, "no backup is running");
            // File 0 is the database and -2 the log. Any other number, or a log without a name,
            // answers SQLE_NOTFOUND.
            std::string path = arg == 0 ? conn.file : arg == -2 ? s.log : std::string();
            if (path.empty()) return fail(SQLE_NOTFOUND, "");
            if (s.files.count(arg)) return fail(SQLE_ERROR, "the file is open");
            OpenFile f;
            f.file = std::make_shared<StoreFileReader>();
            uint64_t size = 0;
            struct stat st;
            errno = 0;
            if (!f.file->open(path, arg == -2) || !f.file->size(&size) || ::stat(path.c_str(), &st) != 0)
                return backup_cannot_open(path);
            // Whole pages only: 10000 bytes at 4096 a page count as 2.
            f.pages = size / s.page_size;
            f.path = path;
            // A log must at least hold its definition page: garbage or a short file is no log.
            std::vector<uint8_t> head(s.page_size);
            Outcome sound = f.pages == 0 ? fail(SQLE_DATABASE_CORRUPT, path + " is not a transaction log")
                                         : backup_read_pages(s, f, head.data(), 0, 1);
            // Only the log is turned away for its first page here; the database's pages are
            // checked as they are read. A read error keeps its own code and text, while a damaged
            // page is reported as no log.
            if (arg == -2 && sound.sqlcode)
                return sound.sqlcode == SQLE_DATABASE_CORRUPT && f.pages != 0
                           ? fail(SQLE_DATABASE_CORRUPT, path + " is not a transaction log")
                           : sound;
            s.files[arg] = f;
            counts[1] = static_cast<int32_t>(f.pages > INT32_MAX ? INT32_MAX : f.pages);
            counts[2] = static_cast<int32_t>(st.st_mtime);
            Outcome o;
            // The full name travels through db_extended_property when the area's text cuts it.
            o.text = path.size() <= 70 ? path : path.substr(0, 70);
            // Code 101 comes with the first 70 characters; the file is open and the counts are set
            // all the same.
            if (path.size() > 70) o.sqlcode = 101;
            return o;
        }
        case 3:
        case 6: {
            auto it = s.files.find(arg);
            if (!s.active || it == s.files.end()) return fail(SQLE_ERROR, "the file is not open");
            Buffer b;
            if (!buffer_of(data, &b) || b.capacity < s.page_size) return fail(SQLE_ERROR, "no page buffer");
            OpenFile& f = it->second;
            // Only operation 6 on the log renames, and only if the start asked for it. With 5
            // pages, pages 0 to 3 just return, page 4 is read and then the log is renamed; page 5
            // or beyond gives length 0 and renames too.
            const bool renaming = op == 6 && arg == -2 && s.rename_log;
            if (page >= f.pages) {
                if (!renaming) {
                    set_length(data, 0, true);
                    return fail(SQLE_NOTFOUND, "");
                }
                set_length(data, 0, true);
            } else {
                Outcome checked = backup_read_pages(s, f, b.base + 12, page, 1);
                if (checked.sqlcode) return checked;
                set_length(data, s.page_size, page + 1 == f.pages);
                if (!renaming || page + 1 < f.pages) return Outcome();
            }
            // The last page of the log has been read: it is renamed now.
            return backup_rename_log(s);
        }
        case 4: {
            auto it = s.files.find(arg);
            if (it == s.files.end()) return fail(SQLE_ERROR, "the file is not open");
            s.files.erase(it);
            return Outcome();
        }
        case 5:
            // s refers into the map, so the backup is ended before its entry is erased, and s must
            // not be touched after that.
            end_backup(conn, s);
            g_backups.erase(&conn);
            return Outcome();
        case 8:
            if (!s.active || !s.parallel) return fail(SQLE_ERROR, "no parallel backup is running");
            return backup_read_block(s, data, counts);
        case 9:
            // The checkpoint-log choice (1) and the wait after the end (2) change nothing here: the
            // stand-in's log has no checkpoint records and no transaction outlives the backup's start.
            if (!s.active || !s.parallel) return fail(SQLE_ERROR, "no parallel backup is running");
            if ((arg != 1 && arg != 2) || (arg == 1 && page > 3))
                return fail(SQLE_ERROR, "unknown backup option");
            return Outcome();
        default:
            return fail(SQLE_NOT_SUPPORTED, "backup operation " + std::to_string(op) + " is not offered");
    }
}

// Reads the pages in one go, then checks them in place. Page 0 is checked whatever the settings,
// the others only when the database keeps checksums. On failure the buffer may already hold data
// that must not be used.
Outcome backup_read_pages(const BackupState& s, const OpenFile& f, uint8_t* pages, uint64_t first,
                          uint64_t count) {
    const uint32_t ps = s.page_size;
    if (!f.file->read(pages, count * ps, first * ps))
        return fail(SQLE_DEVICE_ERROR, "cannot read " + f.path + ": " + strerror(errno ? errno : EIO));
    auto sound = [&](const uint8_t* p) {
        // The last 4 bytes hold the CRC-32 of all before them: of 4092 bytes in a 4096-byte page.
        return le32(p + ps - 4) == uint32_t(crc32(crc32(0, nullptr, 0), p, ps - 4));
    };
    if (first == 0 && count > 0) backup_current_page0(*f.file, f.path, pages, ps);
    for (uint64_t k = 0; k < count; ++k) {
        if (first + k != 0 && !s.checksums) continue;
        uint8_t* p = pages + k * ps;
        // A page caught while it is being written fails its checksum for a moment, so it is read
        // again up to five times, a millisecond apart, before it counts as damaged.
        for (int again = 0; !sound(p) && again < 5; ++again) {
            usleep(1000);
            if (!f.file->read(p, ps, (first + k) * ps)) break;
        }
        if (!sound(p))
            return fail(SQLE_DATABASE_CORRUPT,
                        "page " + std::to_string(first + k) + " of " + f.path + " is damaged");
    }
    return Outcome();
}

// Puts the copy read_header settles on in place of the page just read; when it finds none, the
// page stays as it was and the checksum test decides.
void backup_current_page0(const StoreFileReader& file, const std::string& path, uint8_t* page, size_t size) {
    std::vector<uint8_t> current;
    if (read_header(
            path, size, [&file](uint8_t* p, size_t n) { return file.read(p, n, 0); }, &current))
        memcpy(page, current.data(), size);
}

// Works on a state of its own, not on g_backups, so it needs neither a running backup nor g_lock.
Outcome backup_check_file(const std::string& path, uint32_t page_size, bool checksums, bool is_log,
                          const std::atomic<bool>* cancel) {
    BackupState s;
    s.page_size = page_size;
    s.checksums = checksums;
    OpenFile f;
    f.path = path;
    f.file = std::make_shared<StoreFileReader>();
    uint64_t size = 0;
    errno = 0;
    if (!f.file->open(path, is_log) || !f.file->size(&size)) return backup_cannot_open(path);
    std::vector<uint8_t> page(page_size);
    Outcome o;
    uint64_t k = 0;
    for (; !o.sqlcode; ++k) {
        // Page 0 is tried even in an empty file, which therefore fails instead of passing with
        // nothing checked. With 10000 bytes at 4096 a page, pages 0 and 1 are read and page 2 ends
        // at 12288, past the file: it ends within a page.
        if (k > 0 && k * page_size >= size) break;
        if (cancel && k % 256 == 0 && cancel->load())
            return fail(SQLE_INTERRUPTED, "Statement interrupted by user");
        o = (k + 1) * page_size > size ? fail(SQLE_DATABASE_CORRUPT, path + " ends within a page")
                                       : backup_read_pages(s, f, page.data(), k, 1);
    }
    // A log whose first page is not whole and sound is no log of ours.
    if (is_log && o.sqlcode == SQLE_DATABASE_CORRUPT && k == 1)
        return fail(SQLE_DATABASE_CORRUPT, path + " is not a transaction log");
    return o;
}

Outcome backup_fail(int32_t code, std::string text) {
    return fail(code, std::move(text));
}

Outcome backup_cannot_open(const std::string& path) {
    // Saved first, since the calls below may change it. Callers clear errno before opening, so
    // that 0 here means no system reason and the text stops at the path.
    const int err = errno;
    const char* why = descriptor_shortage(err);
    return fail(SQLE_DEVICE_ERROR, "cannot open " + path +
                                       (why   ? std::string(": ") + why
                                        : err ? std::string(": ") + strerror(err)
                                              : std::string()));
}

// Call it straight after a failed read_definition or database_log, whose errno it reads: a
// shortage of descriptors is a device error, anything else gets the caller's text.
Outcome backup_unreadable(const Connection& conn, const char* text) {
    if (const char* why = descriptor_shortage(errno))
        return fail(SQLE_DEVICE_ERROR, "cannot open " + conn.file + ": " + why);
    return fail(SQLE_NOT_SUPPORTED, text);
}

// Does not compare the capacity with a page size; that is left to the caller.
bool backup_buffer(sqlda* d, uint8_t** data, uint32_t* capacity) {
    Buffer b;
    if (!buffer_of(d, &b)) return false;
    *data = b.base + 12;
    *capacity = b.capacity;
    return true;
}

void backup_set_length(sqlda* d, uint32_t n, bool last) {
    set_length(d, n, last);
}

Outcome backup_rename_log(BackupState& s) {
    std::string renamed;
    Outcome o = rename_server_log(s.db, s.log, s.mirror, &renamed);
    if (o.sqlcode) return o;
    // A path over 70 characters is cut to the bare file name, which has 12, so the text still
    // names the new log.
    o.text = renamed.size() <= 70 ? renamed : renamed.substr(renamed.find_last_of('/') + 1);
    return o;
}

// db may be null; a log name kept on the names page then comes back empty, with true.
bool store_log_names(const std::string& file, sqlite3* db, std::string* log, std::string* mirror) {
    uint32_t page_size = 0;
    return read_definition(file, db, &page_size, log, mirror);
}

// Drops the connection's records in all three kinds of backup. Unlike operation 5 it ends no
// transaction.
void backup_forget(const Connection& conn) {
    live_backup_forget(conn);
    online_log_forget(conn);
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_backups.find(&conn);
    if (it == g_backups.end()) return;
    g_backups.erase(it);
}

}  // namespace esqlrt
