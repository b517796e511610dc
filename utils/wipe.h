// Releasing texts that may hold a secret: the bytes are overwritten with zeros first.
#pragma once
#include <cstddef>
#include <cstring>

#include "utils/ut_alloc.h"

inline void cfg_wipe(void* block, size_t size) {
    if (block && size) explicit_bzero(block, size);
}

// Wipes a terminated text over its length and frees it; null is ignored.
inline void cfg_free_text(char* text) {
    if (!text) return;
    explicit_bzero(text, std::strlen(text));
    ut_free(text);
}
