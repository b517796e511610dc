#include "dbtools/log/scan_range.h"

#include <cstdio>
#include <cstring>

#include "dbtools/log/log_messages.h"
#include "dbtools/log/redo_pos.h"
#include "frame/messages.h"
#include "utils/locale/langstring.h"

namespace {

constexpr uint64_t kNone = ~0ull;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A part is a number when it begins with decimal digits whose value fits; what follows them is
// not read. Anything else would silently become offset 0 and scan the whole log.
bool read_part(const char* begin, const char* end, uint64_t* out) {
    if (begin == end || !is_digit(*begin)) return false;
    uint64_t v = 0;
    for (const char* p = begin; p != end && is_digit(*p); ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        if (v > (kNone - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

void part_text(unsigned id, char* buffer, size_t size) {
    if (OSLangString.GetString(id, buffer, size) == 0) buffer[0] = 0;
}

}  // namespace

int DBSetScanRange(a_message_callback cb, const char* text, uint64_t* start, uint64_t* stop) {
    *start = kNone;
    *stop = kNone;
    if (text != nullptr && *text != 0) {
        const char* end = text + strlen(text);
        const char* comma = strchr(text, ',');
        const char* start_end = comma ? comma : end;
        bool ok = true;
        uint64_t a = kNone, b = kNone;
        if (start_end != text) ok = read_part(text, start_end, &a);
        if (ok && comma && comma + 1 != end) ok = read_part(comma + 1, end, &b);
        if (!ok) {
            MessageByID(cb, kMsgLogRangeNotNumber, text);
            return 1;
        }
        // The range holds the operations after its start up to its stop: one whose start is not
        // before its stop holds none, and a scan of it would cut off a transaction in a made-up end.
        // A start given as the largest offset is no start left out: nothing lies after it.
        const bool start_given = start_end != text;
        if (start_given && a == kNone) {
            MessageByID(cb, kMsgLogRangeAfterLast, text);
            return 1;
        }
        // A start left out is offset 0, the log's beginning: a stop of 0 leaves nothing either.
        if (b != kNone && (a == kNone ? 0 : a) >= b) {
            MessageByID(cb, kMsgLogRangeBackwards, text);
            return 1;
        }
        *start = a;
        *stop = b;
    }

    char parts[5][51];
    part_text(kMsgLogRangeLabel, parts[0], sizeof parts[0]);
    part_text(kMsgLogRangeFrom, parts[1], sizeof parts[1]);
    if (*start == kNone)
        part_text(kMsgLogRangeFromStart, parts[2], sizeof parts[2]);
    else
        RedoPosToString(*start + 1, parts[2], sizeof parts[2]);
    part_text(kMsgLogRangeTo, parts[3], sizeof parts[3]);
    if (*stop == kNone)
        part_text(kMsgLogRangeToEnd, parts[4], sizeof parts[4]);
    else
        RedoPosToString(*stop, parts[4], sizeof parts[4]);
    char line[sizeof parts + 8];
    snprintf(line, sizeof line, "%s: %s %s, %s %s", parts[0], parts[1], parts[2], parts[3], parts[4]);
    line[199] = 0;  // the shown line is at most 200 bytes
    Message(cb, "%1!s!", line);

    if (*start == kNone) *start = 0;
    return 0;
}
