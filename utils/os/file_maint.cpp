/*
 * Renames, copies, rotates and deletes files and directories, building names in fixed local
 * buffers. Files are moved with rename_new, which refuses to replace, and copied with copy_new,
 * which creates its target exclusively; both report a taken name as EEXIST, on which the numbering
 * loops go on to the next number. Where an old file has to make room it is deleted first, so a
 * failed deletion ends the work with the current file still in place. Since errno carries the
 * reason between these steps, cleanup code has to preserve it.
 */
#include "utils/os/file_maint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// One more than the 4096 bytes offered to a trace name callback, so that index 4096 can hold a
// terminator.
constexpr size_t kName = 4097;

// Present in any form (an unreadable file or a dangling link is still a taken name).
bool exists(const char* path) {
    a_posix_statbuf st;
    return _posix_lstat(path, &st) == 0;
}

// Renames without ever replacing: EEXIST when to is taken.
bool rename_new(const char* from, const char* to) {
    return _posix_move(from, to, 1) == 0;
}

// A file that is already gone counts as removed, so another process deleting it first does not
// stop a rotation.
bool remove_file(const char* path) {
    return _posix_unlink(path) == 0 || errno == ENOENT;
}

// A free dated name for path (directory, [prefix-]YYMMDDNN, ext) into out, from counter on.
bool dated_name(const char* path, const char* ext, const char* prefix, unsigned* counter, char* out,
                size_t size) {
    char drive[4096], dir[4096];
    if (!ut_splitpath(path, drive, sizeof drive, dir, sizeof dir, nullptr, 0, nullptr, 0)) return false;
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // The counter belongs to the caller: it comes back at the free number, and the caller raises
    // it to search on when that name is taken before it can be used.
    for (; *counter < 100000; ++*counter) {
        char code[64];
        // Two digits up to 99, then as many as needed: for a day coded 250307, counter 5 gives
        // 25030705 and counter 100 gives 250307100.
        snprintf(code, sizeof code, *counter < 100 ? "%02d%02d%02d%02u" : "%02d%02d%02d%u",
                 tm.tm_year + 1900 - 2000, tm.tm_mon + 1, tm.tm_mday, *counter);
        char name[4200];
        if (prefix && *prefix) {
            if (ut_snprintf(name, sizeof name, "%s-%s", prefix, code) < 0) return false;
        } else {
            ut_strcpy(name, sizeof name, code);
        }
        if (!ut_makepath(out, size, drive, dir, name, ext, nullptr)) return false;
        if (!exists(out)) return true;
    }
    // The last exists call succeeded and left no reason in errno, so one is set here.
    errno = EEXIST;
    return false;
}

// Copies from into a new file to (O_EXCL, 0644); a failed copy leaves no target behind.
bool copy_new(const char* from, const char* to) {
    int in = _posix_open(from, O_RDONLY, 0);
    if (in < 0) return false;
    // O_EXCL makes the check and the creation one step: a file that appeared after dated_name
    // looked gives EEXIST, and CopyFileUsingDate tries the next number.
    int out = _posix_open(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0) {
        // Saved across the close, which may change errno; the caller decides by EEXIST whether to
        // try again.
        int err = errno;
        _posix_close(in);
        errno = err;
        return false;
    }
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    char* buffer = static_cast<char*>(ut_malloc(page));
    bool ok = buffer != nullptr;
    while (ok) {
        int32_t got = _posix_read(in, buffer, page);
        if (got < 0) ok = false;
        if (got <= 0) break;
        // A short write counts as a failure; the rest of the block is not retried.
        if (_posix_write(out, buffer, static_cast<size_t>(got)) != got) ok = false;
    }
    int err = errno;
    ut_free(buffer);
    _posix_close(in);
    // Closing can report a write error that was delayed until then, so its result decides about
    // the copy too.
    if (_posix_close(out) != 0) ok = false;
    if (!ok) {
        _posix_unlink(to);
        errno = err;
    }
    return ok;
}

// Tries the path itself and climbs only when mkdir reports a missing parent. For a/b/c with only a
// present, c fails, the call for a/b creates it, and c is then tried again. The path is edited in
// place, so the caller has to pass a writable copy.
int create_tree(char* path, mode_t mode, const UTCollation* coll, int depth) {
    a_posix_statbuf st;
    if (_posix_stat(path, &st) == 0) {
        if (S_ISDIR(st.mode)) return 1;
        errno = ENOTDIR;
        return 0;
    }
    RemoveTrailingSlash(coll, path);
    if (_posix_mkdir(path, mode) == 0) return 1;
    // The depth limit bounds the stack, as each level holds a kName buffer.
    if (errno != ENOENT || depth > 2048) return 0;
    char parent[kName];
    ut_strcpy(parent, sizeof parent, path);
    RemoveFilename(coll, parent);
    // Nothing is left to create above a plain relative name or the root, so the climb ends here.
    if (!parent[0] || (parent[0] == '/' && parent[1] == '\0')) return 0;
    if (!create_tree(parent, mode, coll, depth + 1)) return 0;
    return _posix_mkdir(path, mode) == 0 || errno == EEXIST;
}

}  // namespace

bool MakeVersionedName(char* buf, size_t size, const char* name, unsigned n) {
    return name && ut_snprintf(buf, size, "%s.%u", name, n) >= 0;
}

int RenameVersionedFile(const char* path, int max) {
    if (!path) return 0;
    char name[kName], other[kName];
    if (max < 0) {
        if (ut_snprintf(name, sizeof name, "%s.old", path) < 0) return 0;
        if (exists(name) && _posix_unlink(name) != 0) return 0;  // a failed deletion is a failure
        return rename_new(path, name);
    }
    int limit = max == 0 ? 1000 : max;
    for (int n = 1; n <= limit; ++n) {
        if (!MakeVersionedName(name, sizeof name, path, static_cast<unsigned>(n))) return 0;
        // The check only saves an attempt; rename_new is what guarantees that nothing is replaced.
        if (exists(name)) continue;
        if (rename_new(path, name)) return 1;
        if (errno != EEXIST) return 0;  // taken meanwhile: the next number
    }
    if (max == 0) return 0;
    // All numbers are taken. With max 3, .1 is deleted, .2 becomes .1 and .3 becomes .2, lowest
    // first so that each target has just been vacated; path then becomes .3.
    if (!MakeVersionedName(name, sizeof name, path, 1) || !remove_file(name)) return 0;
    for (int n = 2; n <= max; ++n) {
        if (!MakeVersionedName(other, sizeof other, path, static_cast<unsigned>(n)) ||
            !MakeVersionedName(name, sizeof name, path, static_cast<unsigned>(n - 1)))
            return 0;
        if (exists(other) && !rename_new(other, name)) return 0;
    }
    if (!MakeVersionedName(name, sizeof name, path, static_cast<unsigned>(max))) return 0;
    return rename_new(path, name);
}

int RenameFileUsingDateWithPrefix(const char* path, const char* ext, const char* prefix) {
    if (!path || _posix_access(path, W_OK) != 0) return 0;
    char target[4096];
    // The increment is reached only when a name that dated_name found free was taken before the
    // rename.
    for (unsigned counter = 0;; ++counter) {
        if (!dated_name(path, ext, prefix, &counter, target, sizeof target)) return 0;
        if (rename_new(path, target)) return 1;
        if (errno != EEXIST) return 0;
    }
}

int RenameFileUsingDate(const char* path, const char* ext) {
    return RenameFileUsingDateWithPrefix(path, ext, nullptr);
}

int CopyFileUsingDate(const char* path, const char* ext, char* out, size_t out_size) {
    if (!path || !out || out_size == 0 || _posix_access(path, W_OK) != 0) return 0;
    for (unsigned counter = 0;; ++counter) {
        if (!dated_name(path, ext, nullptr, &counter, out, out_size)) return 0;
        if (copy_new(path, out)) return 1;
        if (errno != EEXIST) return 0;
    }
}

bool RenameAndRotateOstraTraceFiles(a_trace_name_fn name_fn, void* context, int keep) {
    if (!name_fn || keep < 0) return false;
    char name[kName], other[kName];
    auto named = [&](char* buf, int index) {
        // Cleared first, so a callback that writes nothing yields an empty name and not the one
        // left from the previous index.
        buf[0] = '\0';
        name_fn(buf, 4096, context, index);
        buf[4096] = '\0';
        return buf;
    };
    int n = 0;
    while (n < 1000000 && exists(named(name, n + 1))) ++n;
    if (keep == 0) {
        bool ok = true;
        // remove_file stands before && so that the remaining files are still deleted after one has
        // failed.
        for (int i = 1; i <= n; ++i) ok = remove_file(named(name, i)) && ok;
        return ok;
    }
    int next = n + 1;
    if (n >= keep) {
        // Leaves keep - 1 old files, making room for the current one. With n 4 and keep 2, drop is
        // 3: files 1 to 3 are deleted, 4 becomes 1 and the current file becomes 2.
        int drop = n - keep + 1;
        for (int i = 1; i <= drop; ++i) {
            if (!remove_file(named(name, i))) return false;
        }
        for (int i = drop + 1; i <= n; ++i) {
            if (!rename_new(named(other, i), named(name, i - drop))) return false;
        }
        next = keep;
    }
    return rename_new(named(other, 0), named(name, next));
}

int CreateDirectoryTree(const char* path, mode_t mode, const UTCollation* coll) {
    if (!path) return 0;
    char copy[kName];
    if (!ut_strcpy(copy, sizeof copy, path)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    return create_tree(copy, mode, coll, 0);
}

int CleanupDirectory(const char* path) {
    if (!path) return 0;
    char dir[kName];
    if (!ut_strcpy(dir, sizeof dir, path)) return 0;
    a_posix_statbuf st;
    if (_posix_stat(dir, &st) != 0 || !S_ISDIR(st.mode)) return 1;
    DIR* d = opendir(dir);
    if (!d) return 0;
    int result = 1;
    while (dirent* e = readdir(d)) {
        // Besides hidden entries this skips "." and "..", without which the recursion would climb
        // out of the tree.
        if (e->d_name[0] == '.') continue;
        char entry[kName];
        if (ut_snprintf(entry, sizeof entry, "%s/%s", dir, e->d_name) < 0) {
            result = 0;
            continue;
        }
        a_posix_statbuf es;
        // lstat looks at the entry itself, so a link to a directory is unlinked and its target is
        // not entered.
        if (_posix_lstat(entry, &es) == 0 && !S_ISDIR(es.mode)) {
            if (_posix_unlink(entry) != 0 && errno != ENOENT) result = 0;
        } else if (CleanupDirectory(entry)) {
            // The recursive call has normally removed the directory already, so ENOENT is the
            // usual outcome here.
            if (rmdir(entry) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) result = 0;
        } else {
            result = 0;
        }
    }
    closedir(d);
    // A directory that keeps hidden entries stays, as intended.
    if (rmdir(dir) != 0 && errno != ENOTEMPTY && errno != EEXIST) result = 0;
    return result;
}

int DiskFreeSpace(const char* path, uint64_t* free_bytes, uint64_t* total_bytes, unsigned) {
    struct statvfs vfs;
    if (!path || statvfs(path, &vfs) != 0) return 0;
    // The block counts are in units of f_frsize; f_bsize stands in when that is reported as 0.
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (total_bytes) *total_bytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
    // f_bfree includes the blocks reserved for root, f_bavail leaves them out.
    if (free_bytes) *free_bytes = static_cast<uint64_t>(geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) * unit;
    return 1;
}

int GetPhysicalDrive(const char* path) {
    return get_drive(path);
}
