/*
 * Resolves file names to full paths for a program installed under KXDIR17, and picks the places
 * where user, diagnostic and temporary resource files go. The lookups build each candidate in a
 * work area, test it, and copy it to the caller's buffer only once it is accepted; a return of 0
 * means no answer. The resource-tree functions choose a root directory, derive a creation mask
 * from KXTMP, create the tree and check its ownership and mode. The root, the mask and a test
 * override of the executable path are shared state behind one mutex.
 */
#include "utils/os/prodfile.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "utils/os/dynlib.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ut_str.h"

namespace {

constexpr size_t kWork = 4097;  // work areas: a path of 4096 bytes and its terminator

// Only a missing path or a directory is rejected here. With another stat error, such as EACCES,
// the path still goes to the callback, and without a callback it is accepted.
bool is_candidate(unsigned kind, const char* path, a_qualify_cb accept) {
    a_posix_statbuf st;
    // A status that cannot be read counts as "no directory"; the callback still decides.
    if (_posix_stat(path, &st) == 0) {
        if (S_ISDIR(st.mode)) return false;
    } else if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    return accept == nullptr || accept(kind, path) != 0;
}

// dir + "/" (unless it ends with one) + name into work; false when it does not fit 4096 bytes.
bool join(char* work, const char* dir, size_t dir_length, const char* name) {
    // The total leaves out the terminator, so 4096 is the largest that fits in kWork. For "/opt/x"
    // and "a.so" it is 6 + 1 + 4 = 11 bytes, and 12 are written. An empty dir gets a slash too, so
    // the name then lands directly under "/".
    size_t name_length = strlen(name);
    bool slash = dir_length > 0 && dir[dir_length - 1] == '/';
    size_t total = dir_length + (slash ? 0 : 1) + name_length;
    if (total > kWork - 1) return false;
    memmove(work, dir, dir_length);
    size_t p = dir_length;
    if (!slash) work[p++] = '/';
    memcpy(work + p, name, name_length + 1);
    return true;
}

// On success work holds the accepted path. On failure it may hold a rejected candidate, so callers
// must read it only after true.
bool try_dir(unsigned kind, const char* dir, size_t dir_length, const char* name, a_qualify_cb accept,
             char* work) {
    return join(work, dir, dir_length, name) && is_candidate(kind, work, accept);
}

// ":"-separated list; quotes dropped, empty and relative entries skipped.
bool try_list(unsigned kind, const char* variable, const char* name, a_qualify_cb accept, char* work) {
    const char* value = ut_getenv2(variable);
    if (!value || !*value) return false;
    // The entry is never terminated; its length n travels with it into try_dir. For example, "/a
    // b":rel::/c with the quotes in place yields "/a b" and "/c", because rel is relative and the
    // entry between the two colons is empty.
    char entry[kWork];
    const char* p = value;
    while (*p) {
        size_t n = 0;
        for (; *p && *p != ':'; ++p) {
            // Characters beyond the work area are ignored.
            if (*p != '"' && n < kWork - 1) entry[n++] = *p;
        }
        if (*p == ':') ++p;
        if (n == 0 || entry[0] != '/') continue;
        if (try_dir(kind, entry, n, name, accept, work)) return true;
    }
    return false;
}

// A directory below the installation root, with the kind bits it serves. The entry is tried when
// it shares at least one bit with the requested kind.
struct a_subdir {
    const char* dir;
    unsigned bits;
};
// Order is priority, as the first accepted file ends the search. Kind 0x80, for instance, is
// missing from the 0xfe7e mask, so it tries bin64/, eclipse/plugins/, jre180/bin/ and
// bin64/jre180/bin/ in that order. Each name ends with "/", so join adds no second one.
const a_subdir kRootSubdirs[] = {
    {"bin64/", 0xffff},    {"lib64/", 0xfe7e},
    {"lib/", 0xfe7e},      {"java/", 0x4},
    {"scripts/", 0x210},   {"res/", 0x8},
    {"tix/", 0x20},        {"eclipse/plugins/", 0x80},
    {"jre180/bin/", 0x80}, {"bin64/jre180/bin/", 0x80},
};

// Walks the places from most to least specific: the executable's directory, the installation root,
// its subdirectories, then places that depend on the kind. An absolute name is tested as it stands
// and never combined with a directory.
bool search(unsigned kind, const char* name, a_qualify_cb accept, char* work) {
    if (name[0] == '/') {
        if (strlen(name) > kWork - 1) return false;
        memcpy(work, name, strlen(name) + 1);
        return is_candidate(kind, work, accept);
    }
    char dir[kWork];
    size_t n = LS_GetExecFileName(dir, sizeof dir);
    // LS_GetExecFileName can fall back to the name the program was started with, which may be
    // relative; the test for a leading "/" keeps such a name out and guarantees that strrchr finds
    // a slash.
    if (n > 0 && dir[0] == '/') {
        char* slash = strrchr(dir, '/');
        size_t dir_length = static_cast<size_t>(slash - dir) + 1;
        if (try_dir(kind, dir, dir_length, name, accept, work)) return true;
    }
    char root[kWork];
    size_t root_length = GetInstallationRoot(root);
    if (root_length > 0) {
        if (try_dir(kind, root, root_length, name, accept, work)) return true;
        for (const a_subdir& s : kRootSubdirs) {
            if ((kind & s.bits) == 0) continue;
            char sub[kWork];
            if (ut_snprintf(sub, sizeof sub, "%s/%s", root, s.dir) < 0) continue;
            if (try_dir(kind, sub, strlen(sub), name, accept, work)) return true;
        }
    }
    // These two kinds are compared as whole values, not as bits, and end at the installation. A
    // library goes on to LD_LIBRARY_PATH alone, never to PATH.
    if (kind == 0x100 || kind == 0x400) return false;
    if (kind == LS_KIND_LIBRARY) return try_list(kind, "LD_LIBRARY_PATH", name, accept, work);
    // The current directory is never searched: a file planted there would be taken.
    if ((kind & 0x8f) == 0) {
        // Reached only by kinds with none of the bits 0x1, 0x2, 0x4, 0x8 and 0x80. The last
        // argument, 0, means that a search does not create the user directory.
        char user[kWork];
        size_t u = LS_GetSqlTessUserAppDataPath(user, sizeof user, 0);
        if (u > 0 && try_dir(kind, user, u, name, accept, work)) return true;
    }
    if (kind == 0x200 || (kind & LS_KIND_INI) != 0) return false;  // configuration never from PATH
    return try_list(kind, "PATH", name, accept, work);
}

// Copies the result out whole or not at all: a path that does not fit leaves an empty string and
// returns 0. The caller must have checked that out has room for at least one byte.
size_t finish(char* out, size_t size, const char* work) {
    if (!ut_strcpy(out, size, work)) {
        out[0] = '\0';
        return 0;
    }
    return strlen(out);
}

bool exists_not_dir(const char* path) {
    a_posix_statbuf st;
    return _posix_stat(path, &st) == 0 && !S_ISDIR(st.mode);
}

// An existing directory with write access (one trailing "/" ignored).
bool writable_dir(const char* path) {
    char p[kWork];
    if (!path || !*path || !ut_strcpy(p, sizeof p, path)) return false;
    size_t n = strlen(p);
    // The length test keeps "/" itself from becoming an empty path.
    if (n > 1 && p[n - 1] == '/') p[n - 1] = '\0';
    a_posix_statbuf st;
    return _posix_stat(p, &st) == 0 && S_ISDIR(st.mode) && _posix_access(p, W_OK) == 0;
}

// out is emptied before dir and name are read, so neither may point into it.
size_t dir_and_name(const char* dir, const char* name, char* out, size_t size) {
    if (out && size) out[0] = '\0';
    if (!out || !size || !name) return 0;
    char work[kWork];
    if (!join(work, dir, strlen(dir), name)) return 0;
    return finish(out, size, work);
}

// Makes a directory if it is missing; then it must be a writable directory.
bool ensure_dir(const char* path, mode_t mode) {
    a_posix_statbuf st;
    if (_posix_stat(path, &st) != 0) {
        // EEXIST is accepted because another process may create the directory between the stat and
        // the mkdir. writable_dir then decides whether what is there can be used.
        if (errno != ENOENT || (_posix_mkdir(path, mode) != 0 && errno != EEXIST)) return false;
    }
    return writable_dir(path);
}

// ---- Resource-tree caches ----
std::mutex g_cache_mutex;
// g_root and g_mask count only while their ready flags are set. Both pairs, and g_exec_path, are
// read and written under g_cache_mutex.
bool g_root_ready = false;
char g_root[kWork];
bool g_mask_ready = false;
mode_t g_mask = 0;
char g_exec_path[kWork];  // test seam: stands for the running executable when set

// out must hold PATH_MAX bytes, as realpath requires. The call fails for a path that does not
// exist.
bool canonical(const char* path, char* out) {
    return path && *path && realpath(path, out) != nullptr;
}

// Compares in three steps: the canonical names, the text of the link when kxtmp is itself a
// symbolic link, and finally the inode with its device. The last step catches one directory
// reachable under two names, as with a bind mount; the device is needed because inode numbers are
// unique only within one file system.
bool same_place(const char* kxtmp, const char* kx_canonical, const char* other) {
    char oc[PATH_MAX];
    if (!canonical(other, oc)) return false;
    if (strcmp(kx_canonical, oc) == 0) return true;
    char target[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink(kxtmp, target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        if (strcmp(target, oc) == 0) return true;
    }
    a_posix_statbuf a, b;
    return _posix_stat(kx_canonical, &a) == 0 && _posix_stat(oc, &b) == 0 && a.ino == b.ino && a.dev == b.dev;
}

// A mask of 0 stands for a tree shared by all users. It results when KXTMP is unset or names the
// same place as one of the common temporary directories; otherwise the permissions along the KXTMP
// path decide. This runs with g_cache_mutex held, so nothing called from here may lock it again.
mode_t compute_mask() {
    const char* kxtmp = ut_getenv2("KXTMP");
    if (!kxtmp) return 0;
    char kc[PATH_MAX];
    if (!canonical(kxtmp, kc)) return CalculateUmaskFromPath(kxtmp);
    const char* others[] = {"/tmp", "/tmp/.SQLTessary", ut_getenv2("TMP"), ut_getenv2("TMPDIR"),
                            ut_getenv2("TEMP")};
    for (const char* other : others) {
        if (other && same_place(kxtmp, kc, other)) return 0;
    }
    return CalculateUmaskFromPath(kxtmp);
}

// Tries the leaf first and climbs only on ENOENT. With just /tmp present, "/tmp/a/b" fails once,
// the recursive call makes "/tmp/a", and the second mkdir makes "b". Levels that already exist
// keep their mode. The depth limit bounds the recursion, each level of which holds a path buffer
// on the stack.
int create_tree(const char* path, mode_t mode, int depth) {
    if (!*path || depth > 256) return 0;
    // The process umask can remove bits from the mkdir mode but does not affect chmod, so the
    // chmod sets the exact mode, including the sticky bit masked off here.
    if (_posix_mkdir(path, mode & 0777) == 0) return _posix_chmod(path, mode) == 0;
    if (errno == EEXIST) return 1;
    if (errno != ENOENT) return 0;
    char parent[kWork];
    if (!ut_strcpy(parent, sizeof parent, path)) return 0;
    char* slash = strrchr(parent, '/');
    if (!slash || slash == parent) return 0;
    *slash = '\0';
    if (!create_tree(parent, mode, depth + 1)) return 0;
    if (_posix_mkdir(path, mode & 0777) == 0) return _posix_chmod(path, mode) == 0;
    // Another process may have made the directory since the first attempt, and that counts as
    // success.
    return errno == EEXIST;
}

}  // namespace

// out is emptied before name is read, so name must not point into out. The search runs in a local
// buffer, which keeps out empty unless the whole path fits.
size_t LS_QualifySqlTessFile(unsigned kind, const char* name, char* out, size_t size, a_qualify_cb accept) {
    if (out && size != 0) out[0] = '\0';
    if (!name || !*name || !out || size == 0) return 0;
    char work[kWork];
    if (!search(kind, name, accept, work)) return 0;
    return finish(out, size, work);
}

// Returning 0 for a library that is not 64-bit makes the search go on to the next place instead of
// ending at an unusable file. Other kinds are accepted as found.
int defaultQualifyCB(unsigned kind, const char* path) {
    if (kind != LS_KIND_LIBRARY) return 1;
    UTFileBitnessInfo info;
    info.getBitnessInfo(path);
    return info.bitness == 64;
}

size_t QualifyPlugInLibrary(const char* name, char* out, size_t size, a_qualify_cb accept) {
    if (out && size != 0) out[0] = '\0';
    if (!name || !*name || !out || size == 0) return 0;
    char work[kWork];
    char dir[kWork];
    // The directory of the module holding this code comes before the general search. An absolute
    // name skips it, because join would append that name below the directory.
    size_t n = name[0] == '/' ? 0 : LS_GetLibraryDirectory(dir, sizeof dir);
    if (n > 0 && try_dir(LS_KIND_LIBRARY, dir, n, name, accept, work)) return finish(out, size, work);
    return LS_QualifySqlTessFile(LS_KIND_LIBRARY, name, out, size, accept);
}

void* UTLoadQualifiedLibrary(const char* name) {
    char path[kWork];
    // The loader receives the resolved path, so the choice of file is made here, with the bitness
    // check applied.
    if (QualifyPlugInLibrary(name, path, sizeof path, defaultQualifyCB) == 0) return nullptr;
    return UTLoadLibrary(path);
}

size_t LS_QualifyJarFile(unsigned kind, const char* name, char* out, size_t size) {
    if (!out || size == 0 || !name || !*name) return 0;
    size_t n = LS_QualifySqlTessFile(kind, name, out, size, defaultQualifyCB);
    if (n) return n;
    char work[kWork];
    // CLASSPATH is consulted last, after the installation and the places search allows for this
    // kind.
    if (!try_list(kind, "CLASSPATH", name, defaultQualifyCB, work)) return 0;
    return finish(out, size, work);
}

size_t LS_QualifyJavaPath(unsigned, const char* name, char* out, size_t size) {
    if (!out || size == 0) return 0;
    if (name && *name) return LS_QualifySqlTessFile(LS_KIND_JAVA, name, out, size, defaultQualifyCB);
    static const char* const kHomes[] = {"VORN_JRE8_64",   "VORN_JRE8",    "VORN_JRE8_32",   "VORN_JRE7_64",
                                         "VORN_JRE7",      "VORN_JRE7_32", "KELTRA_JRE7_64", "KELTRA_JRE7",
                                         "KELTRA_JRE7_32", "JAVA_HOME"};
    // The first variable that ut_getenv reports decides alone: an empty value ends with 0, and a
    // java missing below it does not lead on to later variables. A home of "/opt/j" gives
    // "/opt/j/bin/java", which is absolute, so search checks that one path only.
    for (const char* variable : kHomes) {
        char home[kWork];
        if (!ut_getenv(variable, home, sizeof home)) continue;
        out[0] = '\0';
        if (!home[0]) return 0;
        char java[kWork];
        if (ut_snprintf(java, sizeof java, "%s/bin/java", home) < 0) return 0;
        return LS_QualifySqlTessFile(LS_KIND_JAVA, java, out, size, defaultQualifyCB);
    }
    return LS_QualifySqlTessFile(LS_KIND_JAVA, "java", out, size, defaultQualifyCB);
}

// A null classpath means the normal search. With a given classpath, only names with one of the
// four extensions are looked up, and the installation is not searched.
size_t LS_QualifyFileWithClassPath(const char* name, const char* classpath, char* out, size_t size) {
    if (!classpath) return LS_QualifySqlTessFile(LS_KIND_CLASS, name, out, size, defaultQualifyCB);
    if (!out || size == 0 || !name) return 0;
    out[0] = '\0';
    const char* ext = FindExtensionSeparator(nullptr, name);
    bool java_file = ext && (stricmp(ext, ".class") == 0 || stricmp(ext, ".cls") == 0 ||
                             stricmp(ext, ".jar") == 0 || stricmp(ext, ".zip") == 0);
    if (!java_file) return 0;
    const size_t name_length = strlen(name);
    char work[kWork];
    const char* p = classpath;
    while (*p) {
        const char* end = strchr(p, ':');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n > 0) {
            if (n > kWork - 1) break;
            char entry[kWork];
            memcpy(entry, p, n);
            entry[n] = '\0';
            // An entry that contains the name is tested as the file itself, otherwise as a
            // directory. For "app.jar", the entry "/x/app.jar" is tested unchanged, while
            // "/x/classes" becomes "/x/classes/app.jar".
            if (strstr(entry, name)) {
                memcpy(work, entry, n + 1);
            } else {
                // This limit is slightly stricter than the one in join, so the join below cannot
                // fail and its result need not be tested. An entry that is too long ends the scan
                // of the list.
                if (n + name_length + 2 > kWork - 1) break;
                join(work, entry, n, name);
            }
            if (exists_not_dir(work)) return finish(out, size, work);
        }
        if (!end) break;
        p = end + 1;
    }
    // The bare name only when it is absolute: the current directory is not searched.
    if (name[0] == '/' && name_length < kWork && exists_not_dir(name)) return finish(out, size, name);
    return 0;
}

size_t LS_GetExecFileName(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    {
        // The lock covers only the override and is released before the link is read.
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        if (g_exec_path[0]) {
            ut_strcpy(buffer, size, g_exec_path);
            return strlen(buffer);
        }
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/%u/exe", static_cast<unsigned>(getpid()));
    ssize_t n = readlink(link, buffer, size);
    // readlink neither terminates nor reports truncation. A count equal to size may be a cut path
    // and leaves no room for the terminator, so it is treated as a failure.
    if (n > 0 && static_cast<size_t>(n) < size) {
        buffer[n] = '\0';
        return static_cast<size_t>(n);
    }
    ut_strcpy(buffer, size, program_invocation_name);
    return strlen(buffer);
}

size_t LS_GetLibraryDirectory(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    // dladdr maps the address of this very function to the module file that contains it. realpath
    // then resolves links, so the answer is the directory of the real file.
    Dl_info info{};
    char path[kWork];
    // A file the dynamic linker holds by a relative name (a program started so) gives nothing: the
    // answer would depend on the current folder.
    if (dladdr(reinterpret_cast<const void*>(&LS_GetLibraryDirectory), &info) == 0 || !info.dli_fname ||
        info.dli_fname[0] != '/' || !realpath(info.dli_fname, path))
        return 0;
    // "/opt/x/lib.so" becomes "/opt/x"; for a file directly under "/" the slash is kept, so the
    // result is "/" and not empty.
    char* slash = strrchr(path, '/');
    if (!slash) return 0;
    *(slash == path ? slash + 1 : slash) = '\0';
    return finish(buffer, size, path);
}

// With create set, the directory is made if needed and must be writable, otherwise 0 is returned.
// Without it the path is only composed and may not exist.
size_t LS_GetSqlTessUserAppDataPath(char* buf, size_t size, int create) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    char home[kWork];
    if (!get_user_home_directory(home, 0) || !home[0]) return 0;
    char work[kWork];
    if (!join(work, home, strlen(home), ".sqltessary17")) return 0;
    if (create && !ensure_dir(work, 0777)) return 0;
    return finish(buf, size, work);
}

bool IsAbsolutePath(const char* path) {
    return path && path[0] == '/';
}

size_t LS_PlaceSqlTessFile(const char* name, char* out, size_t size) {
    if (!name || !out || size == 0) return 0;
    if (strcmp(name, ".odbc.ini") == 0) return LS_PlaceOdbcIniFile(name, out, size);
    char user[kWork];
    if (LS_GetSqlTessUserAppDataPath(user, sizeof user, 1)) return dir_and_name(user, name, out, size);
    // Without a usable user directory the name is returned unchanged, so a relative one refers to
    // the current directory.
    return finish(out, size, name);
}

size_t LS_PlaceIniFile(const char* name, unsigned, char* out, size_t size) {
    if (out && size) out[0] = '\0';
    char user[kWork];
    if (!out || !size || !name || !LS_GetSqlTessUserAppDataPath(user, sizeof user, 1)) return 0;
    return dir_and_name(user, name, out, size);
}

size_t LS_QualifyIniFile(const char* name, unsigned flags, char* out, size_t size) {
    // The place function asks for the user directory with create set, so even a lookup that finds
    // nothing can create that directory.
    size_t n = LS_PlaceIniFile(name, flags, out, size);
    if (n && exists_not_dir(out)) return n;
    if (out && size) out[0] = '\0';
    return 0;
}

// Takes the first writable directory of KXLOGDIR17, the user directory and the current directory.
// Only the directory is tested; the file need not exist.
size_t LS_PlaceBackupHistoryFile(const char* name, char* out, size_t size) {
    if (out && size) out[0] = '\0';
    if (!out || !size || !name) return 0;
    char dir[kWork];
    if (ut_getenv("KXLOGDIR17", dir, sizeof dir) && writable_dir(dir))
        return dir_and_name(dir, name, out, size);
    if (LS_GetSqlTessUserAppDataPath(dir, sizeof dir, 1) && writable_dir(dir))
        return dir_and_name(dir, name, out, size);
    if (writable_dir(".")) return dir_and_name(".", name, out, size);
    return 0;
}

size_t LS_GetDiagnosticDir(char* out, size_t size) {
    if (out && size) out[0] = '\0';
    if (!out || !size) return 0;
    char dir[kWork] = "";
    char user[kWork];
    // Each condition that succeeds leaves its directory in dir, which is why the user directory
    // branch has an empty body. A failed attempt may leave text in dir, but every later branch
    // overwrites it.
    if (ut_getenv("KXDIAGDIR", dir, sizeof dir) && writable_dir(dir)) {
        RemoveTrailingSlash(nullptr, dir);
    } else if (LS_GetSqlTessUserAppDataPath(user, sizeof user, 1) &&
               join(dir, user, strlen(user), "diagnostics") && ensure_dir(dir, 0777)) {
    } else if (writable_dir(".")) {
        ut_strcpy(dir, sizeof dir, ".");
    } else if (!UTGetTempDir(dir, sizeof dir)) {
        ut_strcpy(dir, sizeof dir, "/tmp");
    }
    // The temporary directory has not been tested before this point, so the final choice is
    // checked here whichever branch made it.
    if (!writable_dir(dir)) return 0;
    return finish(out, size, dir);
}

size_t LS_PlaceDiagnosticFile(const char* name, char* out, size_t size) {
    char dir[kWork];
    if (!LS_GetDiagnosticDir(dir, sizeof dir)) {
        if (out && size) out[0] = '\0';
        return 0;
    }
    return dir_and_name(dir, name, out, size);
}

// Reports no location: the buffer, if given, becomes empty and the length is 0.
size_t LS_GetLocationSpec(char* buf) {
    if (buf) buf[0] = '\0';
    return 0;
}

size_t LS_GetLocationCESpec(char* buf) {
    if (buf) buf[0] = '\0';
    return 0;
}

// The buffer must hold at least 4096 bytes. Trailing slashes are removed so that callers can
// append "/" themselves: "/opt/a//" gives "/opt/a". A value of "/" shrinks to length 0, which
// callers treat as no installation root.
size_t GetInstallationRoot(char* buffer) {
    buffer[0] = '\0';
    const char* value = ut_getenv2("KXDIR17");
    if (!value) return 0;
    size_t n = strlen(value);
    if (n >= 4096) {
        errno = ENAMETOOLONG;
        return 0;
    }
    while (n > 0 && value[n - 1] == '/') --n;
    memcpy(buffer, value, n);
    buffer[n] = '\0';
    return n;
}

// ---- ODBC ini file ----

namespace {

// The ODBC places of name; ini_file: the variables naming the ini file itself come first.
size_t qualify_odbc_file(const char* name, char* out, size_t size, bool must_exist, bool ini_file) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (!name) return 0;
    // Accepts a path if it exists, when that is required, and fits in out. A refusal lets the
    // search move on to the next place.
    auto take = [&](const char* path) -> bool {
        if (must_exist && !FileExists(path)) return false;
        return ut_strcpy(out, size, path);
    };
    char value[150];
    // These variables hold the path of the ini file itself, so name plays no part when one of them
    // is taken.
    for (const char* variable : {"ODBCINI", "ODBC_INI"}) {
        if (ini_file && ut_getenv(variable, value, sizeof value) && value[0] && take(value))
            return strlen(out);
    }
    if (!ini_file && IsFullyQualifiedPathname(name)) return take(name) ? strlen(out) : 0;
    char work[kWork];
    // Without must_exist the first usable variable wins even if no such file is there: a HOME of
    // "/home/u" turns ".odbc.ini" into "/home/u/.odbc.ini".
    for (const char* variable : {"ODBCHOME", "HOME"}) {
        if (ut_getenv(variable, value, sizeof value) && value[0] &&
            ut_snprintf(work, sizeof work, "%s/%s", value, name) >= 0 && take(work))
            return strlen(out);
    }
    char home[kWork];
    if (get_true_user_home_directory(home) && home[0] &&
        ut_snprintf(work, sizeof work, "%s/%s", home, name) >= 0 && take(work))
        return strlen(out);
    // Not the current directory and not PATH: a file planted there could set a server start line.
    out[0] = '\0';
    return 0;
}

}  // namespace

size_t LS_QualifyOdbcIniFile(const char* name, char* out, size_t size, int must_exist) {
    return qualify_odbc_file(name, out, size, must_exist != 0, true);
}

size_t LS_QualifyFileDataSource(const char* name, char* out, size_t size) {
    return qualify_odbc_file(name, out, size, true, false);
}

size_t LS_PlaceOdbcIniFile(const char* name, char* out, size_t size) {
    // Passing 0 for must_exist yields the place where the file belongs, whether or not it has been
    // created.
    return LS_QualifyOdbcIniFile(name, out, size, 0);
}

// ---- Resource tree ----

void GetUnixResourceRoot(char* buf, size_t size) {
    {
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        // Computed once and then kept, so later changes to the environment have no effect until
        // ut_prodfile_reset_caches. The trailing slash is removed because callers append "/" and a
        // name.
        if (!g_root_ready) {
            if (!UTGetTempDir(g_root, sizeof g_root)) ut_strcpy(g_root, sizeof g_root, "/tmp/.SQLTessary");
            size_t n = strlen(g_root);
            if (n > 1 && g_root[n - 1] == '/') g_root[n - 1] = '\0';
            g_root_ready = true;
        }
        ut_strcpy(buf, size, g_root);
    }
}

void GetEngineResourceRoot(char* buf, size_t size, const char* name) {
    char root[kWork];
    GetUnixResourceRoot(root, sizeof root);
    ut_snprintf(buf, size, "%s/%s", root, name && *name ? name : "__SQLTess__");
}

void GetEngineTempRoot(char* buf, size_t size, const char* name) {
    GetEngineResourceRoot(buf, size, name);
    ut_strcat(buf, size, "/tmp");
}

bool EngineResourceRootExist(const char* name) {
    char path[kWork];
    GetEngineResourceRoot(path, sizeof path, name);
    // opendir succeeds only for a directory that can be read. The ownership and mode check that
    // follows applies to the common root, not to this engine's directory.
    DIR* d = opendir(path);
    if (!d) return false;
    closedir(d);
    return UnixResourceRootIsSafe() != 0;
}

// Climbs from the root path to the nearest ancestor that exists and asks whether it is writable.
// If "/tmp/a/b" and "/tmp/a" are missing, "/tmp" decides. An error other than ENOENT ends the
// climb with 0.
int CanCreateUnixResourceRoot() {
    char path[kWork];
    GetUnixResourceRoot(path, sizeof path);
    for (;;) {
        if (_posix_access(path, W_OK) == 0) return 1;
        if (errno != ENOENT) return 0;
        char* slash = strrchr(path, '/');
        if (!slash) return 0;
        if (slash == path) {
            // The path is already "/" and still reported missing, so stopping here keeps the loop
            // from running forever.
            if (path[1] == '\0') return 0;
            path[1] = '\0';
        } else {
            *slash = '\0';
        }
    }
}

int CreateUnixResourceRoot() {
    char root[kWork];
    GetUnixResourceRoot(root, sizeof root);
    mode_t mask = GetResourceTreeFileCreationMask();
    // A mask of 0 gives 01777, where the sticky bit stops users from removing each other's files;
    // a mask of 077 gives 0700.
    mode_t mode = mask == 0 ? (S_ISVTX | 0777) : (0777 & ~mask);
    // The result is not tested, because the check below examines what is really there and fails if
    // the directory is missing.
    create_tree(root, mode, 0);
    return UnixResourceRootIsSafe();
}

int UnixResourceRootIsSafe() {
    char root[kWork];
    GetUnixResourceRoot(root, sizeof root);
    a_posix_statbuf st;
    // lstat does not follow links, so a symbolic link in place of the root is refused even if it
    // leads to a directory.
    if (_posix_lstat(root, &st) != 0 || !S_ISDIR(st.mode)) return 0;
    if (st.uid != geteuid() && st.uid != 0) return 0;
    // Write access for group or others is accepted only with the sticky bit: 0755 and 01777 pass,
    // 0777 does not.
    if ((st.mode & 022) != 0 && (st.mode & S_ISVTX) == 0) return 0;
    return 1;
}

mode_t GetResourceTreeFileCreationMask() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (!g_mask_ready) {
        g_mask = compute_mask();
        g_mask_ready = true;
    }
    return g_mask;
}

// Walks from path up towards the root and gathers restrictions from directories the real user
// owns. For "/home/u/t" with mode 0755 inside "/home/u" with mode 0700, both owned by the user,
// the first level adds nothing and the second returns 077. A level closed only to others, such as
// 0750, adds 007.
mode_t CalculateUmaskFromPath(const char* path) {
    mode_t mask = 0;
    char p[kWork];
    if (!path || !ut_strcpy(p, sizeof p, path)) return 0;
    for (;;) {
        a_posix_statbuf st;
        if (_posix_stat(p, &st) != 0) return mask;
        if (st.uid == getuid()) {
            if ((st.mode & 077) == 0) return mask | 077;
            if ((st.mode & 007) == 0) {
                mask |= 007;
            } else if ((st.mode & 070) == 0) {
                mask |= 070;
            }
        }
        // Cutting "/home" leaves an empty string, whose stat fails and ends the walk, so "/"
        // itself is never examined.
        char* slash = strrchr(p, '/');
        if (!slash) return mask;
        *slash = '\0';
    }
}

// Clears only the ready flags, so the next call recomputes the root and the mask. The executable
// path override stays in force.
void ut_prodfile_reset_caches() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_root_ready = false;
    g_mask_ready = false;
}

void ut_prodfile_set_exec_path(const char* path) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    // A null or empty path removes the override, since LS_GetExecFileName tests the first byte.
    ut_strcpy(g_exec_path, sizeof g_exec_path, path ? path : "");
}
