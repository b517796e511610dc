/*
 * Finds an entry by number in a block of zero-terminated strings laid end to end, and prints the
 * fifteenth when the environment asks.
 */
#include "frame/version_record.h"

#include <cstdio>
#include <cstring>

#include "utils/os/sysinfo.h"
#include "utils/os/version_record.h"

namespace {

constexpr unsigned kUnameEntry = 15;

}  // namespace

void PrintVersionTraceIfAsked() {
    if (!ut_getenv2("OTYTESS_VERSION_INFO")) return;
    const char* entry = ToolsVersionEntry(kUnameEntry);
    if (!entry) return;
    fputs(entry, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

const char* ToolsVersionEntry(unsigned number) {
    if (number == 0) return nullptr;
    size_t size = 0;
    const char* p = reinterpret_cast<const char*>(ut_own_version_record(&size));
    const char* end = p + size;
    // Entry 3 means stepping over two strings; an empty string or the end of the record on the way
    // means there is no such entry.
    for (unsigned i = 1; i < number; ++i) {
        if (!*p) return nullptr;
        p += strlen(p) + 1;
        if (p >= end) return nullptr;
    }
    return *p ? p : nullptr;
}
