#include "utils/os/temp_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace {

std::string folder_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The check a temporary's name ends with: FNV-1a over the name it stands beside (its last
// component), the writer's process id and the counter.
uint32_t temp_mark(const char* base, size_t n, unsigned long long pid, unsigned long long k) {
    uint32_t h = 2166136261u;
    auto add = [&h](const char* p, size_t len) {
        for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
    };
    add("kxtemp", 7);
    add(base, n);
    const std::string rest = "/" + std::to_string(pid) + "-" + std::to_string(k);
    add(rest.data(), rest.size());
    return h;
}

std::string hex8(uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, v >>= 4) out[size_t(i)] = digits[v & 15];
    return out;
}

// The writer's process id when entry is a temporary of TempNameBeside's (something + ".part" + id +
// "-" + n + "-" + its check, digits without leading zeros); else 0.
pid_t temp_writer(const char* entry) {
    const char* part = nullptr;
    for (const char* p = strstr(entry, ".part"); p != nullptr; p = strstr(p + 1, ".part")) part = p;
    if (part == nullptr || part == entry) return 0;
    auto number = [](const char** p, unsigned long long* value) {
        const char* start = *p;
        if (!is_digit(*start) || (start[0] == '0' && is_digit(start[1]))) return false;
        *value = 0;
        for (; is_digit(**p); ++*p) {
            *value = *value * 10 + unsigned(**p - '0');
            if (*p - start > 10) return false;
        }
        return true;
    };
    const char* p = part + 5;
    unsigned long long pid = 0, n = 0;
    if (!number(&p, &pid) || *p++ != '-' || !number(&p, &n) || *p++ != '-') return 0;
    if (pid == 0 || pid > 0x7fffffffULL || n >= 100) return 0;
    if (strlen(p) != 8 || hex8(temp_mark(entry, size_t(part - entry), pid, n)) != p) return 0;
    return static_cast<pid_t>(pid);
}

bool process_runs(pid_t pid) {
    return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

bool IsTempBeside(const char* entry) {
    return entry != nullptr && temp_writer(entry) != 0;
}

std::string TempNameBeside(const std::string& name, int n) {
    const size_t slash = name.rfind('/');
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    const pid_t pid = getpid();
    return name + ".part" + std::to_string(pid) + "-" + std::to_string(n) + "-" +
           hex8(temp_mark(name.data() + from, name.size() - from, static_cast<unsigned long long>(pid),
                          static_cast<unsigned long long>(n)));
}

int RemoveStaleTemps(const std::string& folder) {
    const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    DIR* d = fdopendir(dir);
    if (d == nullptr) {
        close(dir);
        return 0;
    }
    int removed = 0;
    const uid_t me = geteuid();
    while (const dirent* e = readdir(d)) {
        const pid_t pid = temp_writer(e->d_name);
        if (pid == 0 || process_runs(pid)) continue;
        // Opened without following a link and without blocking on a pipe; only the file looked at is
        // removed, and only while no one holds it locked (a writer in another process-id space).
        const int fd = openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st, now;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dir, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino && unlinkat(dir, e->d_name, 0) == 0)
            ++removed;
        close(fd);
    }
    closedir(d);
    return removed;
}

void RemoveStaleTempsBeside(const std::string& name, TempSweep* swept) {
    const std::string folder = folder_of(name);
    if (swept == nullptr) {
        RemoveStaleTemps(folder);
    } else if (std::find(swept->folders.begin(), swept->folders.end(), folder) == swept->folders.end()) {
        RemoveStaleTemps(folder);
        swept->folders.push_back(folder);
    }
}

int CreateTempBeside(const std::string& name, std::string* temp, TempSweep* swept,
                     int (*open_fn)(const char*, int, mode_t)) {
    RemoveStaleTempsBeside(name, swept);
    for (int k = 0; k < 100; ++k) {
        *temp = TempNameBeside(name, k);
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        const int fd = open_fn ? open_fn(temp->c_str(), flags, 0600) : open(temp->c_str(), flags, 0600);
        if (fd >= 0) {
            // Marks the file as being written for a sweep in another process-id space; a file system
            // without such locks leaves the process id as the only mark.
            flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    const int err = errno;
    temp->clear();
    errno = err;
    return -1;
}
