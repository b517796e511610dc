/*
 * Counts starts and stops of the library's services: the first successful ToolsInit runs the
 * startup steps, later ones only raise the count, and the ToolsFini that brings it back to 0 runs
 * StopSteps. One mutex guards the count and stays held while steps run, so neither a step nor the
 * error callback may call ToolsInit, ToolsFini or ToolsStartCount. Loads are counted apart, in an
 * atomic driven by a static object.
 */
#include "frame/frame.h"

#include <mutex>

#include "frame/messages.h"
#include "frame/startup.h"
#include "osthreads.h"

std::atomic<unsigned char> dbtools_client_id{25};

namespace {

std::mutex start_lock;
int32_t _initializedCount = 0;  // under start_lock
std::atomic<uint32_t> init_fini_call_count_dbtools{0};

void InitTheInternalStuff_dbtools() {
    UnixForkProtection_Init();
}

void LibInit_dbtools() {
    if (init_fini_call_count_dbtools.fetch_add(1) + 1 == 1) InitTheInternalStuff_dbtools();
}

void LibFini_dbtools() {
    if (init_fini_call_count_dbtools.fetch_sub(1) - 1 == 0) (void)UnixForkProtection_IsChild();
}

// Before the library's other initialisers, after them at unload.
struct an_init_fini_execute_me_dbtools {
    an_init_fini_execute_me_dbtools() { LibInit_dbtools(); }
    ~an_init_fini_execute_me_dbtools() { LibFini_dbtools(); }
};
__attribute__((init_priority(101))) an_init_fini_execute_me_dbtools init_fini_dbtools;

}  // namespace

bool IsClientIdCode(uintptr_t value) {
    // Bits 8 to 15 are left free for the id: 0xDB1901 passes, and ToolsInit takes 0x19, which is
    // 25, from it.
    return (value & 0xDB00FFu) == 0xDB0001u && (value >> 24) == 0;
}

int ToolsInit(a_tools_init_parms* parms) {
    uintptr_t value = reinterpret_cast<uintptr_t>(parms);
    if (IsClientIdCode(value)) {
        dbtools_client_id.store(static_cast<unsigned char>(value >> 8));
        // A code starts nothing and leaves the count alone, so no ToolsFini is owed for it.
        return 1;
    }
    std::lock_guard<std::mutex> guard(start_lock);
    if (_initializedCount > 0) {
        ++_initializedCount;
        return 0;
    }
    // Counted only once started: a failed start must not let the next caller believe the
    // library runs.
    size_t count = 0;
    const a_startup_step* steps = ToolsStartupSteps(&count);
    int result = StartSteps(steps, count, parms ? parms->errorrtn : nullptr);
    if (result == 0) _initializedCount = 1;
    return result;
}

int ToolsFini(a_tools_init_parms*) {
    std::lock_guard<std::mutex> guard(start_lock);
    if (_initializedCount == 0) return 0;  // nothing started: nothing to stop, nothing owed
    // After two starts the first stop takes the count from 2 to 1 and the services stay up.
    if (--_initializedCount == 0) {
        size_t count = 0;
        const a_startup_step* steps = ToolsStartupSteps(&count);
        StopSteps(steps, count);
    }
    return 0;
}

int32_t ToolsStartCount() {
    std::lock_guard<std::mutex> guard(start_lock);
    return _initializedCount;
}

uint32_t ToolsLoadCount() {
    return init_fini_call_count_dbtools.load();
}

short BadVersion(unsigned short, a_message_callback cb) {
    return MessageByID(cb, 5521);
}

bool ToolsVersionAccepted(unsigned short version) {
    // Both bounds are accepted; a record newer than DB_TOOLS_VERSION_NUMBER is refused, not read
    // as the newest known.
    return version >= DB_TOOLS_VERSION_OLDEST && version <= DB_TOOLS_VERSION_NUMBER;
}

bool ToolsVersionRefused(unsigned short version, a_message_callback cb) {
    if (ToolsVersionAccepted(version)) return false;
    BadVersion(version, cb);
    return true;
}
