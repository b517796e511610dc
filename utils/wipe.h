// Releasing texts that may hold a secret: the bytes are overwritten with zeros first.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>

#include "utils/ut_alloc.h"

inline void cfg_wipe(void* block, size_t size) {
    if (block && size) explicit_bzero(block, size);
}

// Wipes a string's whole buffer (also past its length: bytes of an earlier, longer value).
inline void cfg_wipe(std::string* text) {
    if (text) cfg_wipe(text->data(), text->capacity());
}

// Wipes a terminated text over its length and frees it; null is ignored.
inline void cfg_free_text(char* text) {
    if (!text) return;
    explicit_bzero(text, std::strlen(text));
    ut_free(text);
}
