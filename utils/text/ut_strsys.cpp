// Portability functions that touch the system: sleeping, finding files, absolute paths.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "utils/text/ut_str.h"

namespace {

constexpr size_t kPathMax = 4096;  // buffers of these functions, terminator included

inline bool ends_with_slash(const char* text, size_t len) {
    return len > 0 && text[len - 1] == '/';
}

}  // namespace

namespace {
// Atomic because one thread may install a function while others are inside delay.
std::atomic<a_delay_fn> g_delay_fn{nullptr};
}  // namespace

extern "C" {

// Returns the function set before, so a caller can put it back; null brings back the nanosleep
// path.
a_delay_fn ut_set_delay_fn(a_delay_fn fn) {
    return g_delay_fn.exchange(fn);
}

void delay(uint32_t milliseconds) {
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces it
    // in between.
    if (a_delay_fn fn = g_delay_fn.load()) {
        fn(milliseconds);
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    timespec want{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    uint64_t asked = milliseconds;
    timespec left{};
    // Resume after a signal only while the remainder keeps shrinking, so a signal storm
    // cannot stretch the sleep.
    while (nanosleep(&want, &left) == -1 && errno == EINTR) {
        uint64_t left_ms =
            static_cast<uint64_t>(left.tv_sec) * 1000 + static_cast<uint64_t>(left.tv_nsec) / 1000000;
        // The comparison is in whole milliseconds: with 1499 asked, a signal that leaves 1499.5 ms
        // ends the sleep early.
        if (left_ms >= asked) break;
        asked = left_ms;
        want = left;
    }
}

// Tries the name as given, then each entry of the variable. The result must have room for kPathMax
// bytes, since no size is passed, and it stays empty when nothing is found.
void _searchenv(const char* name, const char* variable, char* result) {
    if (!result) return;
    result[0] = '\0';
    if (!name || !*name) return;
    // Failed access calls set errno even when a later entry succeeds, so the old value is put back
    // on a hit.
    const int saved_errno = errno;
    if (access(name, F_OK) == 0) {
        // A name starting with a dot or slash is returned unchanged; others get the current
        // directory in front.
        if (name[0] == '.' || name[0] == '/') {
            ut_strcpy(result, kPathMax, name);
            return;
        }
        char cwd[kPathMax];
        if (getcwd(cwd, sizeof cwd)) {
            ut_strcpy(result, kPathMax, cwd);
            if (!ends_with_slash(cwd, strlen(cwd))) ut_strcat(result, kPathMax, "/");
        }
        ut_strcat(result, kPathMax, name);
        return;
    }
    if (!variable) return;
    const char* value = getenv(variable);
    if (!value || !*value) return;
    const size_t name_len = strlen(name);
    char candidate[kPathMax];
    for (const char* p = value; *p;) {
        // One entry, without its double quotes, cut to the buffer.
        size_t len = 0;
        for (; *p && *p != ':'; ++p)
            if (*p != '"' && len < kPathMax - 1) candidate[len++] = *p;
        if (*p == ':') ++p;
        // An empty entry, as between two colons, is skipped and does not mean the current
        // directory.
        if (len == 0) continue;
        if (!ends_with_slash(candidate, len)) {
            if (len + 1 > kPathMax - 1) continue;
            candidate[len++] = '/';
        }
        if (len + name_len > kPathMax - 1) continue;
        memcpy(candidate + len, name, name_len + 1);
        if (access(candidate, F_OK) == 0) {
            memcpy(result, candidate, len + name_len + 1);
            errno = saved_errno;
            return;
        }
    }
}

// Works on the text alone: links are not followed and the path need not exist. With a null buffer
// the result is allocated, size is ignored, and the caller must free it.
char* _fullpath(char* buffer, const char* path, size_t size) {
    char* own = nullptr;
    if (!buffer) {
        own = static_cast<char*>(malloc(kPathMax));
        if (!own) {
            errno = ENOMEM;
            return nullptr;
        }
        buffer = own;
        size = kPathMax;
    }
    // The error arrives by value, so free cannot disturb it. For a caller's buffer own is null and
    // free does nothing.
    auto fail = [own](int error) -> char* {
        free(own);
        errno = error;
        return nullptr;
    };

    if (!path || !*path) {
        if (!getcwd(buffer, size)) return fail(errno);
        return buffer;
    }

    char work[kPathMax];
    if (path[0] == '/') {
        if (!ut_strcpy(work, sizeof work, path)) return fail(ENAMETOOLONG);
    } else {
        if (!getcwd(work, sizeof work)) return fail(errno);
        if (!ut_strcat(work, sizeof work, "/") || !ut_strcat(work, sizeof work, path))
            return fail(ENAMETOOLONG);
    }

    // Split in place of strtok: the walk keeps its position in locals, so threads can share this.
    char out[kPathMax];
    // Between components out is empty or has the form "/a/b", without a trailing slash, and
    // components counts its parts.
    size_t out_len = 0;
    size_t components = 0;
    for (const char* p = work; *p;) {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p && *p != '/') ++p;
        size_t len = static_cast<size_t>(p - start);
        if (len == 0 || (len == 1 && start[0] == '.')) continue;
        if (len == 2 && start[0] == '.' && start[1] == '.') {
            if (components == 0) return fail(ENOENT);  // above the root
            while (out_len > 0 && out[out_len - 1] != '/') --out_len;
            --out_len;  // and the "/" before it
            --components;
            continue;
        }
        if (out_len + 1 + len > kPathMax - 1) return fail(ENAMETOOLONG);
        out[out_len++] = '/';
        memcpy(out + out_len, start, len);
        out_len += len;
        ++components;
    }
    if (out_len == 0) out[out_len++] = '/';  // the root itself
    out[out_len] = '\0';

    // The terminator needs a place too: a result of 4 characters needs a size of 5. Up to here the
    // caller's buffer is untouched.
    if (out_len >= size) return fail(ERANGE);
    memcpy(buffer, out, out_len + 1);
    return buffer;
}

}  // extern "C"
