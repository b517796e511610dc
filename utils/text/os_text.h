// Character step shared by the configuration parsers: the length of an operating-system character.
#pragma once
#include <cstddef>

#include "utils/text/ut_mbcs.h"

namespace os_text {

// Length of the operating-system character at p, never stepping over the terminator.
inline size_t char_len(const char* p) {
    size_t n = ut_mbcs().os_char_len(static_cast<unsigned char>(*p));
    if (n < 1) n = 1;
    for (size_t k = 1; k < n; ++k)
        if (p[k] == '\0') return k;
    return n;
}

}  // namespace os_text
