// Origin queue ids as a replication-server host hands them back: any text is a position, no id, or
// refused with a message; an accepted position is the one its digits spell, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbtools/log/redo_pos.h"
#include "dbtools/logtools/transfer_manager.h"

namespace {
short ignore(const char*) {
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string id(reinterpret_cast<const char*>(data), size);
    uint64_t position = 0;
    bool all_zero = false, long_part = false;
    const int ok = DXKQueueIdPosition(id.c_str(), &position, &all_zero, &long_part, ignore);
    if (!ok) return 0;
    if (position == REDO_POS_NONE) return 0;
    const std::string text = id.c_str();
    if (text.size() != 64) abort();
    const size_t at = text.compare(8, 2, "01") == 0 ? 28 : 48;
    if (std::strtoull(text.substr(at, 16).c_str(), nullptr, 16) != position) abort();
    if (long_part && at != 28) abort();
    return 0;
}
