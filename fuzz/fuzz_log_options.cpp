// Texts of log tools that come from outside: the server's Delete_old_logs value and the timeline
// text a caller gives a renaming. Any text ends in a result; a day count is never 0.
//
// Input: "option\0timeline".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbtools/log/online_log.h"
#include "dbtools/logtools/log_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* z = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t first = z ? static_cast<size_t>(z - data) : size;
    std::vector<char> option(data, data + first);
    option.push_back('\0');
    std::vector<char> timeline(z ? z + 1 : data + size, data + size);
    timeline.push_back('\0');
    uint32_t days = 0;
    const uint32_t mode = ParseDeleteOldLogs(option.data(), &days);
    if (mode > DELETE_LOGS_OFF || (mode == DELETE_LOGS_DAYS) != (days != 0)) std::abort();
    uint8_t id[16];
    a_timestamp created{};
    ParseLogTimeline(timeline.data(), id, &created);
    return 0;
}
