/*
 * Resets the state kept for one synchronization sequence, queues the responses still expected, and
 * converts timestamps between text and a minutes/microseconds pair. The queue is filled by Append
 * and read in the same order by Next or Peek; NewSequence empties it together with the other
 * per-sequence fields.
 */
#include "dbtools/sync/wire/dbsync_protocol.h"

#include <cstdio>

#include "utils/time/timestamp.h"

void DbsyncProtocol::NewSequence() {
    queue.Reset();
    failure_cause.clear();
    auth_value.clear();
    auth_info.clear();
    report_unexpected = 1;
    upload_committed = download_generated = 0;
    reconnect_id_length = 0;
    generations.clear();
    file_generations.clear();
    startup_error = 0;
    restart_saved = resuming = 0;
    restart_queue.clear();
}

void ResponseQueue::Reset() {
    for (ResponseQueueItem& item : items_) item = ResponseQueueItem{};
    read_ = write_ = 0;
}

// Slots already read are not reused, so kCapacity limits the appends since the last Reset, not the
// items waiting. A full queue gives null.
ResponseQueueItem* ResponseQueue::Append(uint32_t command, uint16_t handle) {
    if (write_ >= kCapacity) return nullptr;
    ResponseQueueItem* item = &items_[write_++];
    *item = ResponseQueueItem{};
    item->command = command;
    item->handle = handle;
    return item;
}

ResponseQueueItem* ResponseQueue::Next() {
    return read_ < write_ ? &items_[read_++] : nullptr;
}

ResponseQueueItem* ResponseQueue::Peek() {
    return read_ < write_ ? &items_[read_] : nullptr;
}

bool VZTimestampFromText(const char* text, uint32_t* minutes, uint32_t* micro) {
    *minutes = *micro = 0;
    if (!text || !*text) return false;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    char fraction[8] = {};
    int n = sscanf(text, "%4u-%2u-%2u %2u:%2u:%2u.%7[0-9]", &y, &mo, &d, &h, &mi, &se, fraction);
    // The date is required, the time optional: "2024-03-05" matches three fields and means
    // midnight. Both outputs stay 0 on failure.
    if (n < 3 || y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59)
        return false;
    uint32_t us = 0;
    // Missing digits count as zeros and a seventh is ignored: ".5" gives 500000, ".1234567" gives
    // 123456.
    for (int k = 0; k < 6; ++k)
        us = us * 10 + (fraction[k] >= '0' && fraction[k] <= '9' ? uint32_t(fraction[k] - '0') : 0);
    datetime dt{};
    dt.year = uint16_t(y);
    // datetime counts months from 0, so March is 2; VZTimestampText adds the 1 back.
    dt.month = uint8_t(mo - 1);
    dt.day = uint8_t(d);
    dt.hour = uint8_t(h);
    dt.minute = uint8_t(mi);
    dt.second = uint8_t(se);
    dt.fraction = int32_t(us);
    a_timestamp ts{};
    timetotimestamp(&dt, &ts);
    *minutes = ts.minutes;
    *micro = ts.subminute;
    return true;
}

// Writes six fraction digits in every case, so VZTimestampFromText reads the same microseconds
// back.
std::string VZTimestampText(uint32_t minutes, uint32_t micro) {
    a_timestamp ts{minutes, micro};
    datetime dt{};
    timestamptotime(&ts, &dt);
    char text[40];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%06u", unsigned(dt.year),
             unsigned(dt.month) + 1, unsigned(dt.day), unsigned(dt.hour), unsigned(dt.minute),
             unsigned(dt.second), unsigned(dt.fraction & 0x7FFFFFFF) % 1000000u);
    return text;
}
