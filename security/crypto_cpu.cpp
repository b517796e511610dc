/*
 * Tells the hash and checksum code which processor instructions it may use. features() asks the
 * processor at the first query and keeps the answer; the three query functions combine it with the
 * force-portable flag. On other processors than x86-64 the answers stay false.
 */
#include "security/crypto_cpu.h"

#include <atomic>

#include "utils/os/sysinfo.h"

namespace {

std::atomic<bool> g_force_portable{false};

struct Features {
    bool sha_ni = false;
    bool clmul = false;
    bool vpclmul = false;
};

const Features& features() {
    // A static local is set up once even when several threads arrive together.
    static const Features f = [] {
        Features r;
#if defined(__x86_64__)
        a_cpuid_output leaf1{}, leaf7{};
        if (!GetCPUID(1, &leaf1)) return r;
        bool ssse3 = leaf1.ecx & (1u << 9), sse41 = leaf1.ecx & (1u << 19), pclmul = leaf1.ecx & (1u << 1);
        bool osxsave = leaf1.ecx & (1u << 27);
        bool have7 = GetCPUID(7, 0, &leaf7) != 0;
        r.sha_ni = have7 && ssse3 && sse41 && (leaf7.ebx & (1u << 29));
        r.clmul = pclmul && ssse3;
        // The osxsave test must come first, because xgetbv faults when the system has not enabled
        // it.
        if (have7 && r.clmul && osxsave) {
            // The wide registers also need the system to save them (XCR0: SSE, AVX, opmask and ZMM state).
            uint32_t lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            bool zmm_state = (lo & 0xe6) == 0xe6;
            bool avx512 = (leaf7.ebx & (1u << 16)) && (leaf7.ebx & (1u << 30));  // F and BW
            r.vpclmul = zmm_state && avx512 && (leaf7.ecx & (1u << 10));
        }
#endif
        return r;
    }();
    return f;
}

}  // namespace

bool TYCI_HasSHANI() {
    // Relaxed order is enough, as the flag guards no other data.
    return !g_force_portable.load(std::memory_order_relaxed) && features().sha_ni;
}

bool TYCI_HasCLMUL() {
    return !g_force_portable.load(std::memory_order_relaxed) && features().clmul;
}

bool TYCI_HasVPCLMUL() {
    return !g_force_portable.load(std::memory_order_relaxed) && features().vpclmul;
}

void TYCI_ForcePortable(bool on) {
    g_force_portable.store(on, std::memory_order_relaxed);
}
