/*
 * Holds the process-wide kernel level that the inline loops read, set at start to the widest
 * available and changed through one clamping setter.
 */
#include "utils/locale/conv/utf_kernels.h"

namespace conv_kernels {

namespace {
int widest_level() {
#if KX_CONV_WIDE
    return wide_level_supported();
#elif KX_CONV_SSE2
    return kLevelSSE2;
#else
    return kLevelPortable;
#endif
}
}  // namespace

bool g_simd = true;
int g_level = widest_level();

}  // namespace conv_kernels

// Sets both variables together so that g_simd is true exactly when g_level is 1 or more; -1
// becomes 0.
int conv_set_simd_level(int level) {
    using namespace conv_kernels;
    const int widest = widest_level();
    if (level > widest) level = widest;
    if (level < kLevelPortable) level = kLevelPortable;
    g_level = level;
    g_simd = level >= kLevelSSE2;
    return level;
}

int conv_simd_level() {
    return conv_kernels::g_level;
}

void conv_set_simd(bool on) {
    conv_set_simd_level(on ? conv_kernels::kLevelAVX512 : conv_kernels::kLevelPortable);
}

bool conv_simd_enabled() {
    return conv_kernels::g_simd && conv_kernels::g_level >= conv_kernels::kLevelSSE2;
}
