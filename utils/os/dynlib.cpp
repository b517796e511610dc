/*
 * Wraps the dynamic linker's load, lookup, unload and error calls and reports successful loads to
 * an optional process-wide callback. UTLoadLibrary goes through UTLoadLibraryGlobal, so both are
 * traced by the same code. DLLLoadingMonitor is independent of these functions: it counts users
 * under a mutex and calls virtual hooks on the first init and the last fini.
 */
#include "utils/os/dynlib.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "utils/os/portab.h"
#include "utils/os/version_record.h"
#include "utils/text/ut_str.h"
#include "utils/ut_mutex.h"

namespace {

std::atomic<a_dll_name_callback> g_trace{nullptr};

void trace(const char* path) {
    // Read once into a local, so a reset to null from another thread cannot fall between the check
    // and the call.
    a_dll_name_callback callback = g_trace.load(std::memory_order_acquire);
    if (!callback) return;
    char text[4178];
    TYFileVersion version;
    const char* tail = version.set_from_file(path) ? version.as_string() : "(Version info not available)";
    ut_snprintf(text, sizeof text, "Loading DLL \"%s\", %s", path, tail);
    callback(text);
}

}  // namespace

a_ut_library UTLoadLibraryGlobal(const char* path, int global) {
    void* handle = nullptr;
    if (!ol_dl_load_library(path, global ? 0 : ol_dl_load_local, &handle)) return nullptr;
    trace(path);
    return handle;
}

a_ut_library UTLoadLibrary(const char* path) {
    return UTLoadLibraryGlobal(path, 0);
}

void* UTGetProcAddress(a_ut_library handle, const char* name) {
    if (!name) return nullptr;
    return handle ? ol_dl_get_symbol(handle, name) : dlsym(RTLD_DEFAULT, name);
}

void UTUnloadLibrary(a_ut_library handle) {
    ol_dl_unload_library(handle);
}

int UTGetLoadError(char* buf, size_t size) {
    // Called even without a buffer, because reading is what clears the pending error.
    const char* text = dlerror();
    if (!text) {
        if (buf && size) buf[0] = '\0';
        return 0;
    }
    if (buf && size) ut_strcpy(buf, size, text);
    return 1;
}

void UTDumpDllNames(a_dll_name_callback callback) {
    g_trace.store(callback, std::memory_order_release);
}

DLLLoadingMonitor::DLLLoadingMonitor() {
    ut_safe_pthread_mutex_init(&mutex_, nullptr);
}

DLLLoadingMonitor::~DLLLoadingMonitor() {
    ut_safe_pthread_mutex_destroy(&mutex_);
}

int DLLLoadingMonitor::init() {
    if (!mutex_) return 0;  // without its mutex the first-load rule cannot hold
    UTMutexGuard guard(mutex_);
    // The hook runs with the mutex held, so other first users wait for its outcome; a failure
    // takes the count back to 0 and the next init loads again.
    if (count_++ == 0 && !_do_load()) {
        --count_;
        return 0;
    }
    return 1;
}

void DLLLoadingMonitor::fini() {
    UTMutexGuard guard(mutex_);
    if (count_ == 0) return;  // outside the contract; never wrap the count
    if (--count_ == 0) {
        _do_unload();
        // Runs while resource_ still has its value, so an override can release what it points to.
        _clear();
        resource_ = nullptr;
    }
}

void DLLLoadingMonitor::_clear() {}

int DLLLoadingMonitor::_do_load() {
    return 1;
}

void DLLLoadingMonitor::_do_unload() {}
