// Erasing a database file with its transaction log and mirror.
#include "dbtools/admin/erase.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "dbtools/frame/frame.h"
#include "dbtools/frame/messages.h"
#include "dbtools/frame/std_messages.h"
#include "dbtools/toolsupport.h"
#include "utils/os/posix_io.h"
#include "utils/ut_alloc.h"

namespace {

constexpr size_t kNameSize = 4096;
constexpr unsigned kMsgNotErased = 5383;  // "%1 could not be erased"

// Only a plain file is erased: a symbolic link (or anything else) is left, and reported. A
// missing file passes here and is reported by whoever opens it.
bool plain_file(const char* name, a_message_callback cb) {
    struct stat st;
    if (lstat(name, &st) != 0) return true;
    if (S_ISREG(st.st_mode)) return true;
    MessageByID(cb, kMsgNotErased, name);
    return false;
}

// The stamp of a database or log file's definition page, read without following a link.
bool header_stamp(const char* name, const char* key, bool* is_log, uint32_t* stamp) {
    void* header = ut_malloc(dbpage::DEF_PAGE_BYTES);
    if (header == nullptr) return false;
    a_dbtools_vars vars;
    UTErrorCode err;
    bool ok =
        OpenDB(name, key, 2, header, &err, &vars, nullptr, true, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0) != 0;
    if (ok) {
        *is_log = DBIsDBLog(&vars, header);
        *stamp = vars.db_stamp;
        CloseDB(&vars);
    }
    ut_free(header);
    return ok;
}

// True when a running server holds the file open: it keeps a lock on the files it runs on.
bool held_by_server(const char* name) {
    int fd = _posix_open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    _posix_close(fd);
    return held;
}

struct Step {
    unsigned ask, declined, erasing;
};

// 1 erased, 0 declined, -1 failed.
int erase_one(an_erase_parms* p, const char* name, const Step& m) {
    bool quiet = p->flags & ERASE_FLAG_QUIET;
    if (!(p->flags & ERASE_FLAG_NO_CONFIRM)) {
        if (MessageByID(p->confirmrtn, m.ask, name) == 0) {
            if (!quiet) MessageByID(p->msgrtn, m.declined, name);
            return 0;
        }
    }
    if (!plain_file(name, p->errorrtn)) return -1;
    // A copy's header may name the running original's log: what a server has open stays.
    if (held_by_server(name)) {
        MessageByID(p->errorrtn, kMsgNotErased, name);
        return -1;
    }
    if (!quiet) MessageByID(p->msgrtn, m.erasing, name);
    return EraseDBFile(name, p->errorrtn, 1) ? 1 : -1;
}

bool exists(const char* name) {
    struct stat st;
    return name[0] && lstat(name, &st) == 0;
}

// A log or mirror is erased only when its header names the same database.
bool belongs(an_erase_parms* p, const char* name, uint32_t stamp) {
    bool is_log = false;
    uint32_t its = 0;
    if (!header_stamp(name, p->encryption_key, &is_log, &its) || !is_log || its != stamp) {
        MessageByID(p->errorrtn, kMsgNotErased, name);
        return false;
    }
    return true;
}

}  // namespace

int EraseDatabase(an_erase_parms* parms) {
    if (parms == nullptr) return 1;
    if (ToolsVersionRefused(parms->version, parms->errorrtn)) return 1;
    char* db = CopyFName(parms->dbname, parms->errorrtn);
    if (db == nullptr) return 4;
    char* log = static_cast<char*>(ut_calloc(kNameSize));
    char* mirror = static_cast<char*>(ut_calloc(kNameSize));
    int result = 0;
    a_dbtools_vars vars;
    bool is_log = false;
    uint32_t stamp = 0;
    if (log == nullptr || mirror == nullptr) {
        NoMemory(kNameSize, parms->errorrtn);
        result = 4;
    } else if (!plain_file(db, parms->errorrtn)) {
        result = 1;
    } else if (!GetLogFilenames(log, kNameSize, mirror, kNameSize, db, parms->encryption_key, &vars,
                                parms->errorrtn, true, 0, nullptr) ||
               (db[0] && !header_stamp(db, parms->encryption_key, &is_log, &stamp))) {
        result = 3;
    } else {
        // Each failure ends the run: a log outlives a database that could not be erased.
        if (db[0] && erase_one(parms, db, {5403, 5507, 5434}) < 0) {
            result = 1;
        } else if (exists(log) && ((db[0] && !belongs(parms, log, stamp)) ||
                                   erase_one(parms, log, {5402, 5411, 5435}) < 0)) {
            result = 1;
        } else if (db[0] && exists(mirror) &&
                   (!belongs(parms, mirror, stamp) || erase_one(parms, mirror, {5405, 5439, 5436}) < 0)) {
            result = 1;
        }
    }
    ut_free(mirror);
    ut_free(log);
    ut_free(db);
    return result;
}
