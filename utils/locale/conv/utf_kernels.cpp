#include "utils/locale/conv/utf_kernels.h"

namespace conv_kernels {
bool g_simd = true;
}

void conv_set_simd(bool on) {
    conv_kernels::g_simd = on;
}

bool conv_simd_enabled() {
#if KX_CONV_SSE2
    return conv_kernels::g_simd;
#else
    return false;
#endif
}
