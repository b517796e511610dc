#include "utils/os/prodfile.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/os/posix_io.h"
#include "utils/text/ut_str.h"

namespace {

constexpr size_t kWork = 4097;  // work areas: a path of 4096 bytes and its terminator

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
    size_t name_length = strlen(name);
    bool slash = dir_length > 0 && dir[dir_length - 1] == '/';
    size_t total = dir_length + (slash ? 0 : 1) + name_length;
    if (total > kWork - 1) return false;
    memcpy(work, dir, dir_length);
    size_t p = dir_length;
    if (!slash) work[p++] = '/';
    memcpy(work + p, name, name_length + 1);
    return true;
}

bool try_dir(unsigned kind, const char* dir, size_t dir_length, const char* name, a_qualify_cb accept,
             char* work) {
    return join(work, dir, dir_length, name) && is_candidate(kind, work, accept);
}

// ":"-separated list; quotes dropped, empty and relative entries skipped.
bool try_list(unsigned kind, const char* variable, const char* name, a_qualify_cb accept, char* work) {
    const char* value = getenv(variable);
    if (!value || !*value) return false;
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

struct a_subdir {
    const char* dir;
    unsigned bits;
};
const a_subdir kRootSubdirs[] = {
    {"bin64/", 0xffff},    {"lib64/", 0xfe7e},
    {"lib/", 0xfe7e},      {"java/", 0x4},
    {"scripts/", 0x210},   {"res/", 0x8},
    {"tix/", 0x20},        {"eclipse/plugins/", 0x80},
    {"jre180/bin/", 0x80}, {"bin64/jre180/bin/", 0x80},
};

bool search(unsigned kind, const char* name, a_qualify_cb accept, char* work) {
    if (name[0] == '/') {
        if (strlen(name) > kWork - 1) return false;
        memcpy(work, name, strlen(name) + 1);
        return is_candidate(kind, work, accept);
    }
    char dir[kWork];
    size_t n = LS_GetExecFileName(dir, sizeof dir);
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
    if (kind == 0x100 || kind == 0x400) return false;
    if (kind == LS_KIND_LIBRARY) return try_list(kind, "LD_LIBRARY_PATH", name, accept, work);
    // The current directory is not searched; the per-user directory comes with the placement
    // of product files.
    if (kind == 0x200) return false;
    return try_list(kind, "PATH", name, accept, work);
}

}  // namespace

size_t LS_QualifySqlTessFile(unsigned kind, const char* name, char* out, size_t size, a_qualify_cb accept) {
    if (out && size != 0) out[0] = '\0';
    if (!name || !*name || !out || size == 0) return 0;
    char work[kWork];
    if (!search(kind, name, accept, work)) return 0;
    if (!ut_strcpy(out, size, work)) {
        out[0] = '\0';
        return 0;
    }
    return strlen(out);
}

int defaultQualifyCB(unsigned kind, const char* path) {
    if (kind != LS_KIND_LIBRARY) return 1;
    int fd = _posix_open(path, O_RDONLY, 0);
    if (fd < 0) return 0;
    unsigned char ident[EI_NIDENT];
    int32_t got = _posix_read(fd, ident, sizeof ident);
    _posix_close(fd);
    return got == static_cast<int32_t>(sizeof ident) && memcmp(ident, ELFMAG, SELFMAG) == 0 &&
           ident[EI_CLASS] == ELFCLASS64;
}

size_t LS_GetExecFileName(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/%u/exe", static_cast<unsigned>(getpid()));
    ssize_t n = readlink(link, buffer, size);
    if (n > 0 && static_cast<size_t>(n) < size) {
        buffer[n] = '\0';
        return static_cast<size_t>(n);
    }
    ut_strcpy(buffer, size, program_invocation_name);
    return strlen(buffer);
}

size_t GetInstallationRoot(char* buffer) {
    buffer[0] = '\0';
    const char* value = getenv("KXDIR17");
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
