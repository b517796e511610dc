/*
 * Takes path strings apart and puts them together, checks a path against a list of allowed
 * folders, and writes output files so that the finished bytes take their name in one step. The
 * string half walks text character by character through a Steps table, so a byte inside a
 * multibyte character is not taken for a slash or dot. The output half resolves the target, opens
 * a temporary beside it or the pipe or device itself, then syncs, renames and syncs the folder. An
 * output from OpenUserOutput is finished by CommitUserOutput or abandoned by DropUserOutput, with
 * UserOutput::temp carrying the state between them.
 */
#include "utils/os/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/os/posix_io.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_mbcs.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// Shared by all threads. While it is null, Steps falls back to the operating-system table.
std::atomic<a_collation_lengths_fn> g_lengths{nullptr};

// Character lengths by lead byte, from the collation or the operating-system table.
struct Steps {
    unsigned char len[256];
    // The table is filled anew for each Steps, so a function that needs several walks builds one
    // object and passes it on.
    explicit Steps(const UTCollation* coll) {
        a_collation_lengths_fn fn = g_lengths.load(std::memory_order_acquire);
        if (coll && fn && fn(coll, len)) {
            // A length of 0 would keep walk() on the same byte forever, so lengths are forced into
            // 1 to 4.
            for (unsigned char& l : len) l = l < 1 ? 1 : (l > 4 ? 4 : l);
            return;
        }
        const UTMbcsFunctions& mb = ut_mbcs();
        bool multi = mb.os_multibyte();
        for (unsigned b = 0; b < 256; ++b)
            len[b] = multi ? static_cast<unsigned char>(mb.os_char_len(b) == 2 ? 2 : 1) : 1;
    }
    // Calls f(position, single_byte) for each character start; stops at the terminator
    // (also inside a character that the terminator cuts short).
    template <typename F>
    void walk(const char* p, F f) const {
        while (*p) {
            // The length comes from the lead byte alone, so a walk must begin at a character
            // start. Beginning in the middle would shift every later boundary.
            unsigned n = len[static_cast<unsigned char>(*p)];
            if (!f(p, n == 1)) return;
            for (unsigned k = 0; k < n; ++k) {
                if (!*p) return;
                ++p;
            }
        }
    }
};

// Kinds 0 and 1 accept only "/", kind 2 also ":" and "\". With any other kind nothing is a
// separator, so searches find nothing.
bool is_separator(char c, int kind) {
    if (kind == 0 || kind == 1) return c == '/';
    if (kind == 2) return c == '/' || c == ':' || c == '\\';
    return false;
}

// Goes forward through the whole text and keeps the latest hit. Searching backwards would not
// work, because a trailing byte of a multibyte character can look like a separator.
char* find_last_separator(const Steps& s, const char* path, int kind) {
    const char* last = nullptr;
    s.walk(path, [&](const char* p, bool single) {
        if (single && is_separator(*p, kind)) last = p;
        return true;
    });
    return const_cast<char*>(last);
}

// Only the part after the last "/" is searched, so "/a.d/b" has no extension. "a.tar.gz" gives
// ".gz", and ".profile" is an extension from its first character on.
char* find_extension(const Steps& s, const char* path) {
    char* sep = find_last_separator(s, path, 0);
    const char* name = sep ? sep + 1 : path;
    const char* dot = nullptr;
    s.walk(name, [&](const char* p, bool single) {
        if (single && *p == '.') dot = p;
        return true;
    });
    return const_cast<char*>(dot);
}

// Looks at the last whole character rather than the last byte. Empty text gives false.
bool ends_with_slash(const Steps& s, const char* text) {
    const char* last = nullptr;
    bool single = false;
    s.walk(text, [&](const char* p, bool one) {
        last = p;
        single = one;
        return true;
    });
    return last && single && *last == '/';
}

// path + "." (unless ext has one) + ext, bounded.
char* append_ext(char* path, size_t size, const char* ext) {
    // An empty ext counts as having no dot, so it still adds one: "a" becomes "a.".
    if (ext[0] != '.') ut_strcat(path, size, ".");
    ut_strcat(path, size, ext);
    return path;
}

// Resolves the links of a path that may not exist yet: the deepest existing ancestor is
// resolved, the missing components are appended as they stand. false when nothing resolves.
bool resolve_links(const char* path, char* out, size_t size) {
    // Each turn cuts the last component off work and puts it in front of tail. With only /a
    // existing, "/a/b/c" leaves tail "c", then "b/c", and the result is "/a" + "/" + "b/c".
    char work[PATH_MAX + 1];
    if (!ut_strcpy(work, sizeof work, path)) return false;
    char tail[PATH_MAX + 1] = "";
    for (;;) {
        char resolved[PATH_MAX];
        if (realpath(work, resolved)) {
            if (!ut_strcpy(out, size, resolved)) return false;
            if (tail[0]) {
                // The resolved root already ends in "/", and a second one would spoil the later
                // prefix comparison.
                if (strcmp(out, "/") != 0 && !ut_strcat(out, size, "/")) return false;
                if (!ut_strcat(out, size, tail)) return false;
            }
            return true;
        }
        // Only a missing component is worth cutting off. Another failure, such as no permission or
        // a link loop, ends the search with false.
        if (errno != ENOENT) return false;
        char* slash = strrchr(work, '/');
        if (!slash) return false;
        char joined[PATH_MAX + 1];
        if (ut_snprintf(joined, sizeof joined, "%s%s%s", slash + 1, tail[0] ? "/" : "", tail) < 0)
            return false;
        memcpy(tail, joined, strlen(joined) + 1);
        // Cutting at the leading slash would leave an empty string, which realpath does not
        // resolve. Keeping "/" gives the loop an ancestor that exists.
        if (slash == work) {
            work[1] = '\0';  // the root
        } else {
            *slash = '\0';
        }
    }
}

// Normalised, links resolved, with a trailing "/"; false when it fails or does not fit.
bool normalise_for_containment(const Steps& s, const char* path, char* out, size_t size) {
    char clean[4097];
    if (!SanitizePath(clean, sizeof clean, path)) return false;
    if (!clean[0]) ut_strcpy(clean, sizeof clean, "/");  // ".." up to the root
    if (!resolve_links(clean, out, size)) return false;
    size_t room = 0;
    if (!ends_with_slash(s, out)) {
        // AppendPathSeparator leaves the text as it is when the slash does not fit, so the room
        // for the slash and the terminator is checked first.
        if (strlen(out) + 2 > size) return false;
    }
    AppendPathSeparator(nullptr, out, size, &room);
    return true;
}

}  // namespace

// Affects Steps built from now on; existing ones keep their filled table. Null brings back the
// operating-system table.
void ut_path_set_collation_lengths(a_collation_lengths_fn fn) {
    g_lengths.store(fn, std::memory_order_release);
}

char* FindLastPathSeparator(const UTCollation* coll, const char* path, int kind) {
    if (!path) return nullptr;
    return find_last_separator(Steps(coll), path, kind);
}

// Stops at the first separator, which may be the character at path itself. To go on to the next
// one, a caller has to pass the position after the hit.
char* FindNextPathSeparator(const UTCollation* coll, const char* path, int kind) {
    if (!path) return nullptr;
    const char* hit = nullptr;
    Steps(coll).walk(path, [&](const char* p, bool single) {
        if (single && is_separator(*p, kind)) {
            hit = p;
            return false;
        }
        return true;
    });
    return const_cast<char*>(hit);
}

char* FindNextUNCSeparator(const UTCollation* coll, const char* path) {
    return FindNextPathSeparator(coll, path, 0);
}

// Without a separator the whole path is the file name. A path that ends in a separator gives a
// pointer to its terminator, not null.
char* FindFilename(const UTCollation* coll, const char* path, int kind) {
    if (!path) return nullptr;
    char* sep = find_last_separator(Steps(coll), path, kind);
    return sep ? sep + 1 : const_cast<char*>(path);
}

char* FindExtensionSeparator(const UTCollation* coll, const char* path) {
    if (!path) return nullptr;
    return find_extension(Steps(coll), path);
}

char* GetFilename(const UTCollation* coll, const char* path, char* buf, size_t size) {
    ut_strcpy(buf, size, FindFilename(coll, path, 0));
    return buf;
}

char* GetFilenameNoExtension(const UTCollation* coll, const char* path, char* buf, size_t size) {
    if (!path) {
        ut_strcpy(buf, size, nullptr);
        return buf;
    }
    Steps s(coll);
    char* sep = find_last_separator(s, path, 0);
    const char* name = sep ? sep + 1 : path;
    const char* dot = find_extension(s, path);
    // dot cannot lie before name, since find_extension starts after the same last slash, so the
    // difference is not negative. "/a/b.tar.gz" gives "b.tar", and "/a/.profile" gives a length of
    // 0.
    ut_strncpy(buf, size, name, dot ? static_cast<size_t>(dot - name) : strlen(name));
    return buf;
}

// Keeps the slash: "/a/b" becomes "/a/". Text without a slash becomes empty.
void RemoveFilename(const UTCollation* coll, char* path) {
    if (!path) return;
    char* sep = find_last_separator(Steps(coll), path, 0);
    if (sep) {
        sep[1] = '\0';
    } else {
        path[0] = '\0';
    }
}

// Returns the position of the terminator, where the next piece can be written. *remaining counts
// the bytes from there, terminator included: "/a" in 10 bytes becomes "/a/" with 7 remaining.
char* AppendPathSeparator(const UTCollation* coll, char* buf, size_t size, size_t* remaining) {
    if (!buf) {
        if (remaining) *remaining = 0;
        return buf;
    }
    size_t n = strnlen(buf, size);
    // n equals size when the buffer holds no terminator. That is tested first, because
    // ends_with_slash reads up to a terminator and would run past the buffer.
    if (n < size && !ends_with_slash(Steps(coll), buf) && n + 1 < size) {
        buf[n++] = '/';
        buf[n] = '\0';
    }
    if (remaining) *remaining = size > n ? size - n : 0;
    return buf + n;
}

// A path that already has an extension is returned unchanged, whatever that extension is.
char* AppendExtension(const UTCollation* coll, char* path, size_t size, const char* ext) {
    if (!path || !ext || find_extension(Steps(coll), path)) return path;
    return append_ext(path, size, ext);
}

// Only the last extension goes: "a.tar.gz" with "log" becomes "a.tar.log". A null ext just removes
// it.
char* ReplaceExtension(const UTCollation* coll, char* path, size_t size, const char* ext) {
    if (!path) return path;
    if (char* dot = find_extension(Steps(coll), path)) *dot = '\0';
    return ext ? append_ext(path, size, ext) : path;
}

char* RemoveTrailingSlash(const UTCollation* coll, char* path) {
    if (!path) return path;
    Steps s(coll);
    char* first = nullptr;
    char* last_char = nullptr;
    bool single = false;
    s.walk(path, [&](const char* p, bool one) {
        if (one && *p == '/' && !first) first = const_cast<char*>(p);
        last_char = const_cast<char*>(p);
        single = one;
        return true;
    });
    // Removes one slash, and only if it is not the first in the path: "/a/" becomes "/a", while
    // "/" and "a/" stay as they are.
    if (last_char && single && *last_char == '/' && last_char != first) *last_char = '\0';
    return path;
}

// Leaves the path unchanged and returns the position of its last "/", or null when there is none.
char* RemoveTrailingBackslash(const UTCollation* coll, char* path) {
    return FindLastPathSeparator(coll, path, 0);
}

// Returns 1 while the path does not climb above its starting point. With allow_up, "a/../b" goes
// to depth 1 and back to 0 and passes, while "../a" reaches -1 and fails. Without allow_up the
// first ".." fails. A null or empty path passes.
int IsRelativeToParent(const UTCollation* coll, const char* path, int allow_up) {
    if (!path || !*path) return 1;
    int depth = 0;
    int dots = 0;
    bool at_start = true;
    int result = -1;
    Steps(coll).walk(path, [&](const char* p, bool single) {
        if (single && *p == '/') {
            if (dots == 2) {
                if (--depth < 0 || !allow_up) {
                    result = 0;
                    return false;
                }
            } else if (dots > 2 || (dots == 0 && !at_start)) {
                // Empty components and "." leave the depth alone, so "a//./b" counts only its
                // names.
                ++depth;
            }
            dots = 0;
            at_start = true;
            return true;
        }
        dots = single && *p == '.' ? dots + 1 : 0;
        at_start = false;
        return true;
    });
    if (result >= 0) return result;
    // A final ".." has no slash after it to be counted in the walk, so it is judged here: "a/.."
    // needs the depth of 1 that "a" gave, and ".." alone fails.
    if (dots == 2) return allow_up && depth >= 1;
    return 1;
}

// Rewrites path in its own buffer. The path has to exist for realpath; on failure the result is
// null and path is unchanged.
char* CanonicalizePath(char* path, size_t size) {
    if (!path) return nullptr;
    char resolved[4096];
    if (!realpath(path, resolved)) return nullptr;
    ut_strcpy(path, size, resolved);
    return path;
}

void RemoveQuotes(char* text) {
    if (!text) return;
    char* to = text;
    for (const char* p = text; *p; ++p) {
        // to never gets ahead of p, so the text can be packed in place.
        if (*p != '"') *to++ = *p;
    }
    *to = '\0';
}

bool FileExists(const char* path) {
    // Asks for read permission, so a file that exists but cannot be read counts as missing.
    return path && _posix_access(path, R_OK) == 0;
}

bool IsFullyQualifiedPathname(const char* path) {
    // "/" alone does not qualify; something has to follow it.
    return path && path[0] == '/' && path[1] != '\0';
}

// Works on the text alone and does not look at links. In /home/u, "../x//./y/" becomes
// "/home/x/y/", keeping the trailing slash. Null means a bad argument or an unknown working
// directory; a result that is too long for out is not reported.
char* SanitizePath(char* out, size_t size, const char* path) {
    if (!out || size == 0 || !path) return nullptr;
    // Built in a work area, so that the bound applies only to the result.
    char work[2 * 4097];
    size_t n = 0;
    if (path[0] != '/') {
        if (!getcwd(work, sizeof work)) return nullptr;
        n = strlen(work);
        // Components bring their own leading slash, so the root counts as empty here; otherwise
        // "x" would become "//x".
        if (n == 1 && work[0] == '/') n = 0;
    }
    work[n] = '\0';
    const char* p = path;
    bool trailing = false;
    while (*p) {
        while (*p == '/') ++p;
        if (!*p) {
            trailing = true;
            break;
        }
        const char* start = p;
        while (*p && *p != '/') ++p;
        size_t len = static_cast<size_t>(p - start);
        if (len == 1 && start[0] == '.') continue;
        if (len == 2 && start[0] == '.' && start[1] == '.') {
            while (n > 0 && work[n - 1] != '/') --n;
            // Drops the last component together with its slash. At n = 0 there is nothing to drop,
            // so ".." at the root stays at the root.
            if (n > 0) --n;
            work[n] = '\0';
            continue;
        }
        // Two bytes stay free for a trailing slash and the terminator. work has 8194 bytes, so a
        // component that is too long is cut to 8191 - n, which puts n at 8192 at most.
        if (n + 1 + len > sizeof work - 2) len = n + 2 < sizeof work - 2 ? sizeof work - 3 - n : 0;
        if (len == 0) break;  // the work area is full: the result is cut anyway
        work[n++] = '/';
        memcpy(work + n, start, len);
        n += len;
        work[n] = '\0';
    }
    if (trailing && n + 1 < sizeof work) {
        work[n++] = '/';
        work[n] = '\0';
    }
    ut_strcpy(out, size, work);
    return out;
}

// Returns 1 when path is one of the folders in the colon-separated list or lies below one. Failing
// to normalise path or to copy the list gives 0.
int CheckForFilePathAccessibility(const UTCollation* coll, const char* list, const char* path) {
    if (!list || !path) return 0;
    Steps s(coll);
    char target[4097];
    if (!normalise_for_containment(s, path, target, sizeof target)) return 0;
    char* copy = ut_strdup(list);
    if (!copy) return 0;
    int result = 0;
    char* save = nullptr;
    // strtok_r writes into its text, hence the copy, and it skips empty entries, so "a::b" has
    // two.
    for (char* entry = strtok_r(copy, ":", &save); entry && !result; entry = strtok_r(nullptr, ":", &save)) {
        char allowed[4097];
        if (!normalise_for_containment(s, entry, allowed, sizeof allowed)) continue;
        // Both sides end in "/", so the prefix stops at a component boundary: "/data/" matches
        // "/data/x/" but not "/database/".
        if (strncmp(target, allowed, strlen(allowed)) == 0) result = 1;
    }
    ut_free(copy);
    return result;
}

bool IsRawDevice(const char* path) {
    a_posix_statbuf st;
    if (!path || _posix_stat(path, &st) != 0) return false;
    // Character devices and pipes count; block devices do not.
    return S_ISCHR(st.mode) || S_ISFIFO(st.mode);
}

int MakeDirectoryAccessible(const char*) {
    return 1;
}

int SetFileSecurityInfo(const char*) {
    return 1;
}

// The pieces point into path and are not terminated, so they are valid only with their lengths and
// as long as path is. "/a/b.c" gives "/a/", "b" and ".c". An empty piece is a null pointer with
// length 0, as the drive is every time. Output pointers may be null.
void ut_splitpath2(const char* path, const char** drive, size_t* drive_length, const char** dir,
                   size_t* dir_length, const char** name, size_t* name_length, const char** ext,
                   size_t* ext_length) {
    auto set = [](const char** at, size_t* len, const char* p, size_t n) {
        if (at) *at = n ? p : nullptr;
        if (len) *len = n;
    };
    set(drive, drive_length, nullptr, 0);
    if (!path) {
        set(dir, dir_length, nullptr, 0);
        set(name, name_length, nullptr, 0);
        set(ext, ext_length, nullptr, 0);
        return;
    }
    Steps s(nullptr);
    const char* slash = find_last_separator(s, path, 0);
    const char* rest = slash ? slash + 1 : path;
    const char* dot = nullptr;
    s.walk(rest, [&](const char* p, bool single) {
        if (single && *p == '.') dot = p;
        return true;
    });
    size_t total = strlen(path);
    const char* end = path + total;
    set(dir, dir_length, path, static_cast<size_t>(rest - path));
    const char* name_end = dot ? dot : end;
    set(name, name_length, rest, static_cast<size_t>(name_end - rest));
    set(ext, ext_length, dot, dot ? static_cast<size_t>(end - dot) : 0);
}

int ut_splitpath(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size, char* name,
                 size_t name_size, char* ext, size_t ext_size) {
    const char* pieces[4];
    size_t lengths[4];
    ut_splitpath2(path, &pieces[0], &lengths[0], &pieces[1], &lengths[1], &pieces[2], &lengths[2], &pieces[3],
                  &lengths[3]);
    char* bufs[4] = {drive, dir, name, ext};
    size_t sizes[4] = {drive_size, dir_size, name_size, ext_size};
    for (int i = 0; i < 4; ++i) {
        if (!bufs[i]) continue;
        // A piece as long as its buffer leaves no byte for the terminator. The first piece that
        // does not fit ends the split with 0, and the buffers after it are not written.
        if (lengths[i] >= sizes[i]) {
            if (sizes[i]) ut_strncpy(bufs[i], sizes[i], pieces[i] ? pieces[i] : "", lengths[i]);
            return 0;
        }
        memcpy(bufs[i], pieces[i] ? pieces[i] : "", lengths[i]);
        bufs[i][lengths[i]] = '\0';
    }
    return 1;
}

// The drive argument is ignored. Without separator, "/" is added only if dir lacks it. With one,
// its first character takes the place of dir's trailing slash: "a/" and "\" give "a\".
int ut_makepath(char* out, size_t size, const char*, const char* dir, const char* name, const char* ext,
                const char* separator) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    bool ok = true;
    if (dir && *dir) {
        size_t n = strlen(dir);
        bool slash = dir[n - 1] == '/';
        if (slash && separator) {
            ok = ut_strncat(out, size, dir, n - 1) && ok;
        } else {
            // The call stands before "&& ok" so that it runs even after an earlier failure; the
            // other way round, later pieces would be skipped.
            ok = ut_strcat(out, size, dir) && ok;
        }
        if (!slash || separator) {
            char sep[2] = {separator ? *separator : '/', '\0'};
            ok = ut_strcat(out, size, sep) && ok;
        }
    }
    if (name && *name) ok = ut_strcat(out, size, name) && ok;
    if (ext && *ext) {
        if (ext[0] != '.') ok = ut_strcat(out, size, ".") && ok;
        ok = ut_strcat(out, size, ext) && ok;
    }
    return ok ? 1 : 0;
}

size_t UTGetTempDir(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    for (const char* name : {"KXTMP17", "TMP", "TMPDIR", "TEMP"}) {
        char value[150];
        // The names are tried in order, and the first one that ut_getenv delivers decides the
        // result.
        if (!ut_getenv(name, value, sizeof value)) continue;
        ut_strcpy(buf, size, value);
        return strlen(buf);
    }
    return 0;
}

// A length of 0 from UTGetTempDir means no usable value, and then "/tmp" is stored.
size_t UTGetTempDirOrDefault(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    size_t n = UTGetTempDir(buf, size);
    if (n) return n;
    ut_strcpy(buf, size, "/tmp");
    return strlen(buf);
}

namespace {

std::string folder_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

}  // namespace

// The temporary has to be on the target's filesystem, because a rename cannot cross from one to
// another.
int OpenTempBeside(const std::string& name, std::string* temp, TempSweep* swept) {
    return CreateTempBeside(name, temp, swept, _posix_open);
}

namespace {
// The one way an output takes its name: its bytes reach the disk (fd, or the file at temp when fd
// is -1) before place() renames it, and the folder after, so that a power cut leaves the old file
// or the whole new one under the name, never an empty one. 0, or -1 with errno; a failed sync leaves
// name as it was and the temporary to the caller.
template <typename Place>
int commit_output(int fd, const std::string& temp, const std::string& name, Place place) {
    if (fd >= 0 ? _posix_fsync(fd) != 0 : !SyncFile(temp)) return -1;
    if (place() != 0) return -1;
    // The new file already has its name at this point, so -1 from here does not mean that the old
    // file is still there.
    return SyncFolderOf(name) ? 0 : -1;
}
}  // namespace

int CommitTempFile(int fd, const std::string& temp, const std::string& name) {
    return commit_output(fd, temp, name, [&] { return _posix_rename(temp.c_str(), name.c_str()); });
}

namespace {
// Opens path with flags and syncs it: true, or false with errno.
bool sync_path(const std::string& path, int flags) {
    const int fd = _posix_open(path.c_str(), flags | O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = _posix_fsync(fd) == 0;
    // The close may change errno, and the caller needs the reason from the sync.
    const int err = errno;
    _posix_close(fd);
    errno = err;
    return ok;
}
}  // namespace

bool SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return sync_path(slash == std::string::npos ? "."
                     : slash == 0               ? "/"
                                                : path.substr(0, slash),
                     O_DIRECTORY);
}

bool SyncFile(const std::string& path) {
    return sync_path(path, O_NOFOLLOW);
}

// Pairs with CloseTempStream, which needs the name stored in *temp.
FILE* OpenTempStream(const std::string& name, std::string* temp) {
    a_posix_statbuf st;
    // A rename would replace a link, pipe or device itself with a plain file, so such names are
    // refused. lstat is used to see the link and not what it leads to. A name that does not exist
    // yet passes.
    if (_posix_lstat(name.c_str(), &st) == 0 && !S_ISREG(st.mode)) {
        errno = S_ISLNK(st.mode) ? ELOOP : S_ISDIR(st.mode) ? EISDIR : EEXIST;
        return nullptr;
    }
    const int fd = OpenTempBeside(name, temp);
    if (fd < 0) return nullptr;
    FILE* f = _posix_fdopen(fd, "wb");
    // Without a stream the descriptor still belongs to this function, so it is closed and the
    // temporary removed, with the reason kept in errno.
    if (f == nullptr) {
        const int err = errno;
        _posix_close(fd);
        _posix_unlink(temp->c_str());
        errno = err;
    }
    return f;
}

// Returns 0 or an errno value as its result. f is closed in either case and must not be used
// again.
int CloseStream(FILE* f) {
    // What is still buffered is written here, not by the close: the close of the descriptor after it
    // would clear the write's errno. A write that failed earlier has lost its errno: what it could not
    // write is written again to learn why, never a reason of "no error".
    bool written = !ferror(f);
    clearerr(f);
    int err = 0;
    if (fflush(f) != 0) {
        written = false;
        err = errno;
    }
    // An earlier write failed but the flush went through, so no reason is left to find; EIO stands
    // in for it.
    if (!written && err == 0) err = EIO;
    if (_posix_fclose(f) != 0) err = errno != 0 ? errno : EIO;
    return err;
}

bool CloseTempStream(FILE* f, const std::string& temp, const std::string& name, bool keep) {
    int err = CloseStream(f);
    // The stream is closed by now, so -1 makes the commit sync the file by name. With keep false
    // the temporary is removed and the result is false even if the close went well.
    if (keep && err == 0 && CommitTempFile(-1, temp, name) == 0) return true;
    if (keep && err == 0) err = errno;
    _posix_unlink(temp.c_str());
    errno = err;
    return false;
}

namespace {

// Links followed by hand to where a dangling one leads: as many as the kernel follows.
constexpr int kOutputMaxLinks = 40;

// Whether the link at name (st its own status) is to be trusted: owned by this user, or in a folder
// that is not shared (not sticky), or by the folder's owner, as the kernel's protected links rule.
// False with errno.
bool link_trusted(const std::string& name, const a_posix_statbuf& st) {
    a_posix_statbuf in;
    if (_posix_stat(folder_of(name).c_str(), &in) != 0) return false;
    // Example: in a sticky /tmp owned by root, a link made by user 1001 is refused to user 1000
    // with EACCES, while one made by root or by user 1000 is accepted.
    if (st.uid != geteuid() && (in.mode & S_ISVTX) && in.uid != st.uid) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Where the dangling link at name leads, each link on the way to be trusted: the last name of the
// chain in its folder, which must be there. 1 with *target (the folder's full path and that name),
// -1 with errno.
int dangling_target(std::string name, std::string* target) {
    // Each turn either follows one link or finds the name missing, which is the end of the chain.
    for (int hop = 0; hop < kOutputMaxLinks; ++hop) {
        a_posix_statbuf st;
        if (_posix_lstat(name.c_str(), &st) != 0) {
            if (errno != ENOENT) return -1;
            const size_t slash = name.rfind('/');
            const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
            a_posix_statbuf in;
            const std::string folder = folder_of(name);
            // An empty last name, "." or ".." cannot name a new file. For these errno is set by
            // hand; otherwise the failed stat has set it.
            if (last.empty() || last == "." || last == ".." || _posix_stat(folder.c_str(), &in) != 0) {
                if (last.empty() || last == "." || last == "..") errno = ENOENT;
                return -1;
            }
            if (!S_ISDIR(in.mode)) {
                errno = ENOTDIR;
                return -1;
            }
            char* resolved = realpath(folder.c_str(), nullptr);
            if (resolved == nullptr) return -1;
            *target = resolved;
            free(resolved);
            // The root resolves to "/" and already has its slash.
            if (target->empty() || target->back() != '/') *target += '/';
            *target += last;
            return 1;
        }
        if (!S_ISLNK(st.mode)) {
            errno = ENOENT;  // it came while the chain was followed: not a link's end to create
            return -1;
        }
        if (!link_trusted(name, st)) return -1;
        char to[PATH_MAX];
        const ssize_t n = readlink(name.c_str(), to, sizeof to - 1);
        if (n <= 0) return -1;
        to[n] = '\0';
        // readlink does not terminate its text, hence the line above. A relative link counts from
        // the folder that holds it: "b/c" in the link /a/l leads to "/a/b/c".
        name = to[0] == '/' ? std::string(to) : folder_of(name) + "/" + to;
    }
    errno = ELOOP;
    return -1;
}

}  // namespace

// Returns 1 for a regular file or one still to be created, 0 for something else that exists, such
// as a pipe or device, and -1 with errno. OpenUserOutput takes 1 as replace through a temporary
// and 0 as write in place.
int OutputTarget(const std::string& name, std::string* target) {
    *target = name;
    a_posix_statbuf st;
    if (_posix_lstat(name.c_str(), &st) != 0) return errno == ENOENT ? 1 : -1;
    if (S_ISLNK(st.mode)) {
        if (!link_trusted(name, st)) return -1;
        // Renaming over the link would destroy it, so *target becomes the file behind it and the
        // link stays.
        char* resolved = realpath(name.c_str(), nullptr);
        // A dangling link: the file it leads to is made there, in a folder that is there.
        if (resolved == nullptr) return errno == ENOENT ? dangling_target(name, target) : -1;
        *target = resolved;
        free(resolved);
        // st still describes the link; the tests below need the status of the file it leads to.
        if (_posix_stat(target->c_str(), &st) != 0) return -1;
    }
    if (S_ISDIR(st.mode)) {
        errno = EISDIR;
        return -1;
    }
    return S_ISREG(st.mode) ? 1 : 0;
}

int OpenOutputInPlace(const std::string& target, const OutputWait* wait) {
    // There is no O_CREAT or O_TRUNC: the target has to exist, and its content is not cut. With
    // O_NONBLOCK, opening a pipe that has no reader fails at once with ENXIO.
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = _posix_open(target.c_str(), kFlags, 0);
    // ENXIO: a pipe nobody reads yet. A blocking open would wait past any stop.
    if (fd < 0 && errno == ENXIO) {
        // Called once before the wait, not on each retry.
        if (wait && wait->waiting) wait->waiting(wait->arg, target.c_str());
        while (fd < 0 && errno == ENXIO) {
            struct timespec tenth = {0, 100000000};
            const bool interrupted = nanosleep(&tenth, nullptr) != 0 && errno == EINTR;
            // With a stop callback only its answer ends the wait, and a signal alone just shortens
            // one pause of a tenth of a second. Without the callback, a signal ends it.
            if (wait && wait->stop ? wait->stop(wait->arg) : interrupted) {
                errno = EINTR;
                return -1;
            }
            fd = _posix_open(target.c_str(), kFlags, 0);
        }
    }
    if (fd < 0) return -1;
    // Written as a plain open would: a full pipe waits for its reader.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        _posix_close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// An empty out->temp after success means that the target is written in place. The commit and the
// drop both rely on this to leave such a target alone.
int OpenUserOutput(const std::string& name, UserOutput* out, TempSweep* swept, const OutputWait* wait) {
    out->temp.clear();
    const int kind = OutputTarget(name, &out->target);
    if (kind < 0) return -1;
    if (kind == 0) return OpenOutputInPlace(out->target, wait);
    const int fd = OpenTempBeside(out->target, &out->temp, swept);
    if (fd < 0) out->temp.clear();
    return fd;
}

// Does not close fd. On failure out->temp stays set, so that DropUserOutput can still remove the
// temporary.
int CommitUserOutput(int fd, UserOutput* out, bool replace) {
    if (out->temp.empty()) return 0;
    if (commit_output(fd, out->temp, out->target, [&] {
            return _posix_move(out->temp.c_str(), out->target.c_str(), replace ? 0 : 1);
        }) != 0)
        return -1;
    // Once the name is taken, a later DropUserOutput must find nothing to remove.
    out->temp.clear();
    return 0;
}

// Keeps errno, so a caller can drop the output first and report the original failure afterwards. A
// second call does nothing.
void DropUserOutput(UserOutput* out) {
    if (!out->temp.empty()) {
        const int err = errno;
        _posix_unlink(out->temp.c_str());
        errno = err;
    }
    out->temp.clear();
}

// Returns the new end, to be passed as pos in the next call. With size 8 and pos 5, "abcd" is cut
// to "ab" and gives 7; further calls then add nothing and return 7. The cut counts bytes, not
// characters.
size_t AddCharsToBuffer(char* buf, size_t size, size_t pos, const char* text) {
    if (!buf || !text || pos + 1 >= size) return pos;
    size_t n = strlen(text);
    if (n > size - 1 - pos) n = size - 1 - pos;
    memcpy(buf + pos, text, n);
    buf[pos + n] = '\0';
    return pos + n;
}
