/*
 * Keeps the module's build facts in one constant byte string and hands them out whole or entry by
 * entry. Both accessors return pointers into that static array, so callers must not free them. A
 * static object's constructor uses the same lookup at load to print one entry when an environment
 * variable is set.
 */
#include "dbtools/version_record.h"

#include <cstdio>
#include <cstring>

#include "kxbuildinfo.h"
#include "kxversion.h"
#include "utils/os/sysinfo.h"

#define KX_TEXT_(x) #x
// The extra level expands the argument before # quotes it; KX_TEXT_ alone would yield the macro's
// name.
#define KX_TEXT(x) KX_TEXT_(x)

#if __SIZEOF_POINTER__ == 8
#define KX_POINTER_BITS "64"
#else
#define KX_POINTER_BITS "32"
#endif

namespace {

// The extension item "A" takes the 8 bytes after the closing empty entry.
__attribute__((used, retain)) const char dbversion_info[] =
    "@@==Version==@1@MODULE=libkxtool17_r.so.1\0"
    "VERSION_CLASS=GA\0"
    "VERSION_MAJOR=" KX_TEXT(KX_VERSION_MAJOR) "\0"
    "VERSION_MINOR=" KX_TEXT(KX_VERSION_MINOR) "\0"
    "VERSION_PATCH=" KX_TEXT(KX_VERSION_PATCH) "\0"
    "BUILD_NUMBER=" KX_TEXT(KX_VERSION_BUILD) "\0"
    "POINTERSIZE=" KX_POINTER_BITS "\0"
    "PLATFORM=linux\0"
    "DATE=" KX_BUILD_DATE "\0"
    "TIME=" KX_BUILD_TIME "\0"
    "HOST=" KX_BUILD_HOST "\0"
    "THREADS=posix\0"
    "PRODUCTION=production\0"
    "COMPILER=gnu\0"
    "UNAME=" KX_BUILD_UNAME "\0"
    "IDENT=libkxtool17_r.so " KX_VERSION_TEXT "\0"
    "COPYRIGHT=Database tools library; see the product's licence for terms of use\0"
    "EXTENSIONS=A8\0"
    "\0"
    "\0\0\0\0\0\0\0\0";

// Counted from 1, this is the UNAME= entry; an entry added or removed before it shifts the number.
constexpr unsigned kUnameEntry = 15;

// At load, a trace of which build was loaded, for whoever set the variable.
struct PrintVersionAtLoad {
    PrintVersionAtLoad() {
        if (!ut_getenv2("OTYTESS_VERSION_INFO")) return;
        const char* entry = ToolsVersionEntry(kUnameEntry);
        if (!entry) return;
        fputs(entry, stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
};
PrintVersionAtLoad print_version_at_load;

}  // namespace

const char* ToolsVersionEntry(unsigned number) {
    if (number == 0) return nullptr;
    const char* p = dbversion_info;
    for (unsigned i = 1; i < number; ++i) {
        // The 19th entry is the empty one: asking for 20 stops here, before the extension data.
        if (!*p) return nullptr;
        p += strlen(p) + 1;
    }
    return *p ? p : nullptr;
}

const char* ToolsVersionRecord(size_t* size) {
    *size = sizeof dbversion_info - 1;  // without the literal's own terminator
    return dbversion_info;
}
