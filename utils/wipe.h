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

// Gives a text that may hold a secret another value: the buffer it had is wiped first, also when the
// new value does not fit it (an assignment would free it as it is).
inline void cfg_replace(std::string* text, const std::string& with) {
    std::string next(with);
    cfg_wipe(text);
    text->swap(next);
}

// Wipes the strings it names (up to three; null is ignored) when its scope ends, however it ends.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string* a, std::string* b = nullptr, std::string* c = nullptr)
        : texts_{a, b, c} {}
    ~WipeOnExit() {
        for (std::string* t : texts_) cfg_wipe(t);
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string* texts_[3];
};

// Wipes a terminated text over its length and frees it; null is ignored.
inline void cfg_free_text(char* text) {
    if (!text) return;
    explicit_bzero(text, std::strlen(text));
    ut_free(text);
}
