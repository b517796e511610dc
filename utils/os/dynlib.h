// Dynamic libraries: the thin loader over the system's dynamic linker that every plug-in,
// provider and shim loader goes through, with an optional trace of each library loaded, and a
// reference-counted load monitor.
// - Loads bind every symbol at once; a failed load returns null and leaves the reason with
//   the dynamic linker (UTGetLoadError).
// - The load functions take no lock. The trace callback is process-wide, read without a
//   lock: set it before loading starts.
// - DLLLoadingMonitor is thread-safe: init/fini of one monitor are serialised by its mutex, so
//   the first load and the last unload run exactly once.
#pragma once
#include <cstddef>
#include <cstdint>

#include "osthreads.h"

typedef void* a_ut_library;  // the system's handle; null means no library

// global nonzero: the library's symbols serve libraries loaded later too.
a_ut_library UTLoadLibraryGlobal(const char* path, int global);
a_ut_library UTLoadLibrary(const char* path);
// The symbol's address, or null. A null handle searches the process's global scope.
void* UTGetProcAddress(a_ut_library handle, const char* name);
// The same address as a function pointer of type F.
template <typename F>
F UTGetProcAddressAs(a_ut_library handle, const char* name) {
    void* symbol = UTGetProcAddress(handle, name);
    F function;
    static_assert(sizeof function == sizeof symbol, "function and data pointers differ in size");
    __builtin_memcpy(&function, &symbol, sizeof function);
    return function;
}
void UTUnloadLibrary(a_ut_library handle);  // null is ignored
// The dynamic linker's last error text (consumed by reading): 1 and the text in buf, or 0
// and buf emptied when there is none.
int UTGetLoadError(char* buf, size_t size);

// The trace: after every successful load, "Loading DLL \"path\", " and the library's
// version, or "(Version info not available)". Null turns it off.
typedef void (*a_dll_name_callback)(const char* text);
void UTDumpDllNames(a_dll_name_callback callback);

// Base of singletons that load something on first use and unload it after the last user.
class DLLLoadingMonitor {
  public:
    DLLLoadingMonitor();
    virtual ~DLLLoadingMonitor();
    DLLLoadingMonitor(const DLLLoadingMonitor&) = delete;
    DLLLoadingMonitor& operator=(const DLLLoadingMonitor&) = delete;

    // Raises the use count; the first user loads (_do_load). 1 when the resource is there, 0
    // when the load failed (the count is then as before, so a later init tries again).
    virtual int init();
    // Lowers the count; the last user unloads (_do_unload, _clear, resource cleared). Every
    // successful init is paired with one fini.
    virtual void fini();

  protected:
    virtual void _clear();
    virtual int _do_load();
    virtual void _do_unload();

    void* resource_ = nullptr;
    uint32_t count_ = 0;
    a_ut_safe_pthread_mutex_t mutex_ = nullptr;
};
