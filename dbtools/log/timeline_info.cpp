/*
 * Turns timeline ids and creation times into text, either into a caller's buffer or as a series of
 * messages about a header. Both routes use time_text for the time, and the header report first
 * unpacks its stored 64-bit times with timestamp_of.
 */
#include "dbtools/log/timeline_info.h"

#include <cstring>

#include "dbfile/dbfile_layout.h"
#include "frame/messages.h"
#include "utils/codec/uuid.h"
#include "utils/text/ut_str.h"
#include "utils/time/date_format.h"

namespace {

// MM is the month and NN the minute. The result has 32 characters, a length the size check in
// TimelineToString depends on.
const char kTimeForm[] = "YYYY-MM-DD HH:NN:SS.SSSSSS+HH:NN";

// The time in the timeline form, cut to size - 1 characters and terminated.
void time_text(const a_timestamp& t, char* out, size_t size) {
    datetime dt;
    timestamptotime(&t, &dt);
    timetostring_nullterm_ex(&dt, out, size, kTimeForm, nullptr, nullptr);
}

// Minutes sit in the low half and the rest in the high half: 0x0000000500000002 gives minutes 2,
// subminute 5.
a_timestamp timestamp_of(uint64_t stored) {
    a_timestamp t;
    t.minutes = static_cast<uint32_t>(stored);
    t.subminute = static_cast<uint32_t>(stored >> 32);
    return t;
}

bool zero16(const uint8_t* b) {
    static const uint8_t zero[16] = {};
    return std::memcmp(b, zero, 16) == 0;
}

}  // namespace

void TimelineToString(const a_timeline_id& timeline, char* out, unsigned long size) {
    if (out == nullptr || size == 0) return;
    out[0] = 0;
    // The text takes 36 + 1 + 32 = 69 characters plus the terminator.
    if (size <= 70) return;
    UUIDToString(timeline.id, out);
    // Overwrites the terminator after the UUID, joining both parts.
    out[36] = ' ';
    time_text(timeline.created, out + 37, size - 37 > 128 ? 128 : size - 37);
}

void DisplayTimelineInfo(a_message_callback cb, const a_dbtools_vars& vars) {
    if (!vars.cap(dbpage::CAP_40)) return;
    char text[128];
    UUIDToString(vars.block_716, text);
    MessageByID(cb, 29273, text);
    time_text(timestamp_of(vars.field_732), text, sizeof text);
    MessageByID(cb, 29274, text);
    // Either value alone is enough to report both.
    if (!zero16(vars.block_740) || vars.field_756 != 0) {
        UUIDToString(vars.block_740, text);
        MessageByID(cb, 29275, text);
        time_text(timestamp_of(vars.field_756), text, sizeof text);
        MessageByID(cb, 29276, text);
    }
    if (vars.field_764 != 0 && vars.field_764 != REDO_POS_NONE) {
        RedoPosToString(vars.field_764, text, 23);
        MessageByID(cb, 29277, text);
    }
    UUIDToString(vars.block_772, text);
    MessageByID(cb, 29281, text);
    if (!zero16(vars.block_788)) {
        UUIDToString(vars.block_788, text);
        MessageByID(cb, 29282, text);
    }
}
