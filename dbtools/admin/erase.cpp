// Erasing a database file with its transaction log and mirror.
#include "dbtools/admin/erase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "dbtools/support/toolsupport.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/os/posix_io.h"
#include "utils/ut_alloc.h"

namespace {

constexpr size_t kNameSize = 4096;
constexpr unsigned kMsgLogLeft = 29671;        // (s,s) the log, the other database file naming it
constexpr unsigned kMsgMirrorLeft = 29672;     // (s,s) the mirror, the other database file
constexpr unsigned kMsgDatabaseInUse = 29731;  // (s) the database file
constexpr unsigned kMsgFolder = 29930;         // (s)
constexpr unsigned kMsgLink = 29931;           // (s,s) the link, what it leads to
constexpr unsigned kMsgNotPlain = 29932;       // (s)
constexpr unsigned kMsgLogInUse = 29933;       // (s) the log or mirror
constexpr unsigned kMsgNotItsLog = 29934;      // (s) the log or mirror

// Only a plain file is erased: a folder, a symbolic link or anything else is left, and the reason
// said. A link is never followed: erasing what it leads to would remove a file the user did not
// name, and erasing the link alone would leave the database behind it without a word. A missing
// file passes here and is reported by whoever opens it.
bool plain_file(const char* name, a_message_callback cb) {
    a_posix_statbuf st;
    if (_posix_lstat(name, &st) != 0) return true;
    const mode_t mode = mode_t(st.mode);
    if (S_ISREG(mode)) return true;
    if (S_ISDIR(mode)) {
        MessageByID(cb, kMsgFolder, name);
    } else if (S_ISLNK(mode)) {
        std::string target(kNameSize, '\0');
        const ssize_t n = readlink(name, &target[0], target.size() - 1);
        target.resize(n > 0 ? size_t(n) : 0);
        MessageByID(cb, kMsgLink, name, target.c_str());
    } else {
        MessageByID(cb, kMsgNotPlain, name);
    }
    return false;
}

struct Step {
    unsigned ask, declined, erasing, in_use;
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
    if (DBFileHeldByServer(name)) {
        MessageByID(p->errorrtn, m.in_use, name);
        return -1;
    }
    if (!quiet) MessageByID(p->msgrtn, m.erasing, name);
    return EraseDBFile(name, p->errorrtn, 1) ? 1 : -1;
}

bool exists(const char* name) {
    a_posix_statbuf st;
    return name[0] && _posix_lstat(name, &st) == 0;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const a_posix_statbuf& a, const a_posix_statbuf& b) {
    return a.dev == b.dev && a.ino == b.ino;
}

// Whether path starts as a database file of ours does (not a log), read without following a link.
bool looks_like_database(const std::string& path) {
    const int fd = _posix_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return false;
    uint8_t head[32] = {};
    const bool read = _posix_pread(fd, head, sizeof head, 0) == static_cast<int32_t>(sizeof head);
    _posix_close(fd);
    return read && dbpage::get32(head, dbpage::MAGIC) == dbpage::MAGIC_DB &&
           dbpage::get16(head, dbpage::FILE_NO) != dbpage::FILE_LOG;
}

// Another database file of the same database (a copy kept beside it: the same stamp) in the
// folder of the log or of the database, that names file as its log or mirror too, or whose names
// cannot be read: its name, else empty. Such a log is that file's as much as this one's.
std::string other_owner(an_erase_parms* p, const char* db, const a_posix_statbuf& own, const char* file,
                        uint32_t stamp) {
    a_posix_statbuf target;
    if (_posix_stat(file, &target) != 0) return "";
    std::vector<std::string> folders = {folder_of(file)};
    if (folder_of(db) != folders[0]) folders.push_back(folder_of(db));
    for (const std::string& folder : folders) {
        DIR* d = opendir(folder.c_str());
        if (d == nullptr) continue;
        std::string found;
        while (const dirent* e = readdir(d)) {
            const std::string path = folder + "/" + e->d_name;
            a_posix_statbuf st;
            if (_posix_lstat(path.c_str(), &st) != 0 || !S_ISREG(mode_t(st.mode)) || same_file(st, own) ||
                same_file(st, target) || !looks_like_database(path))
                continue;
            a_db_identity id;
            if ((!ReadDBIdentity(path.c_str(), p->encryption_key, &id) &&
                 !ReadDBIdentity(path.c_str(), nullptr, &id)) ||
                id.is_log || id.stamp != stamp)
                continue;
            char names[2][kNameSize] = {};
            char other[kNameSize] = {};
            if (path.size() >= sizeof other) continue;
            std::memcpy(other, path.c_str(), path.size());
            a_dbtools_vars vars;
            if (!GetLogFilenames(names[0], kNameSize, names[1], kNameSize, other, p->encryption_key, &vars,
                                 nullptr, false, 0, nullptr)) {
                found = path;
                break;
            }
            for (const char* name : names) {
                a_posix_statbuf its;
                if (name[0] && _posix_stat(name, &its) == 0 && same_file(its, target)) found = path;
            }
            if (!found.empty()) break;
        }
        closedir(d);
        if (!found.empty()) return found;
    }
    return "";
}

enum class Verdict { erase, left, refused };

// A log or mirror is erased only when it is the database's: its header names the same database
// (the stamp) and, where both have a timeline, the log the database writes to; otherwise it is
// refused (an error). One that another database file beside it names as well (a copy of the
// database kept beside the original) is left, and the caller is told. own: the database file as
// it was before it was erased.
Verdict verdict(an_erase_parms* p, const char* db, const a_posix_statbuf& own, const char* name,
                const a_db_identity& database, unsigned left_id) {
    if (!plain_file(name, p->errorrtn)) return Verdict::refused;
    a_db_identity its;
    if (!ReadDBIdentity(name, p->encryption_key, &its) || !IsLogOfDatabase(its, database)) {
        MessageByID(p->errorrtn, kMsgNotItsLog, name);
        return Verdict::refused;
    }
    // What a server has open stays, and that is a refusal as ever.
    if (DBFileHeldByServer(name)) {
        MessageByID(p->errorrtn, kMsgLogInUse, name);
        return Verdict::refused;
    }
    const std::string other = other_owner(p, db, own, name, database.stamp);
    if (other.empty()) return Verdict::erase;
    if (!(p->flags & ERASE_FLAG_QUIET)) MessageByID(p->msgrtn, left_id, name, other.c_str());
    return Verdict::left;
}

// 1 erased or left, 0 refused or failed.
bool erase_log_file(an_erase_parms* p, const char* db, const a_posix_statbuf& own, const char* name,
                    const a_db_identity& database, unsigned left_id, const Step& step) {
    const Verdict v = db[0] ? verdict(p, db, own, name, database, left_id) : Verdict::erase;
    if (v == Verdict::refused) return false;
    return v == Verdict::left || erase_one(p, name, step) >= 0;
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
    a_db_identity database;
    a_posix_statbuf own = {};
    if (log == nullptr || mirror == nullptr) {
        NoMemory(kNameSize, parms->errorrtn);
        result = 4;
    } else if (!plain_file(db, parms->errorrtn)) {
        result = 1;
    } else if (!GetLogFilenames(log, kNameSize, mirror, kNameSize, db, parms->encryption_key, &vars,
                                parms->errorrtn, true, 0, nullptr) ||
               (db[0] &&
                (!ReadDBIdentity(db, parms->encryption_key, &database) || _posix_lstat(db, &own) != 0))) {
        result = 3;
    } else {
        // Each failure ends the run: a log outlives a database that could not be erased.
        if (db[0] && erase_one(parms, db, {5403, 5507, 5434, kMsgDatabaseInUse}) < 0) {
            result = 1;
        } else if (exists(log) && !erase_log_file(parms, db, own, log, database, kMsgLogLeft,
                                                  {5402, 5411, 5435, kMsgLogInUse})) {
            result = 1;
        } else if (db[0] && exists(mirror) &&
                   !erase_log_file(parms, db, own, mirror, database, kMsgMirrorLeft,
                                   {5405, 5439, 5436, kMsgLogInUse})) {
            result = 1;
        }
    }
    ut_free(mirror);
    ut_free(log);
    ut_free(db);
    return result;
}
