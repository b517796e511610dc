// Small helpers of the agent's two sides: walking a set of user ids, and a numbered text of the
// language resources as a string (for progress texts).
#pragma once
#include <cstdint>
#include <string>

#include "utils/containers/bitset.h"
#include "utils/locale/langstring.h"

template <typename F>
void for_each_member(const BitSet& set, F f) {
    uint32_t pos;
    set.initLoopPos(pos);
    while (set.nextSetBit(pos)) f(pos);
}

inline std::string lang_text(unsigned id) {
    char b[256] = {};
    OSLangString.GetString(id, b, sizeof b);
    return b;
}
