// Date, time and schedule texts: any text (and any format) ends in a result, and a date the
// free-form reader accepts is a real date.
//
// Input: a control byte (order, cutoff, empty date allowed), then "text\0format\0schedule".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/time/date_format.h"
#include "utils/time/date_parse.h"
#include "utils/time/jdate.h"

namespace {

// The next zero-terminated part of the input, copied into a buffer of its own size.
std::vector<char> take(const uint8_t*& p, const uint8_t* end) {
    const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    const uint8_t* stop = z ? z : end;
    std::vector<char> part(p, stop);
    part.push_back('\0');
    p = z ? z + 1 : end;
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int order = data[0] % 3;
    const int cutoff = (data[0] >> 2) % 100;
    const int allow_empty = data[0] >> 7;
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    std::vector<char> text = take(p, end);
    std::vector<char> format = take(p, end);
    std::vector<char> schedule = take(p, end);

    datetime dt{};
    uint16_t zone = 0;
    if (strtotime_with_century_ex(text.data(), &dt, order, nullptr, cutoff, nullptr, &zone, allow_empty)) {
        if (!validDatetime(&dt, allow_empty)) std::abort();
        // Written out in full, the date reads back as the same fields.
        if (!datetime_is_empty(&dt) && dt.year != 0) {  // not the empty nor the all-zero date
            char full[64];
            timetostring_nullterm_ex(&dt, full, sizeof full, "yyyy-mm-dd hh:nn:ss", nullptr, nullptr);
            datetime again{};
            if (!strtotime_with_century_ex(full, &again, 1, nullptr, cutoff, nullptr, nullptr, 0) ||
                again.year != dt.year || again.month != dt.month || again.day != dt.day ||
                again.hour != dt.hour || again.minute != dt.minute || again.second != dt.second)
                std::abort();
        }
    }
    datetime by_format{};
    if (strtotimefmt_with_century_ex(text.data(), &by_format, format.data(), nullptr, cutoff, nullptr)) {
        if (!validDatetime(&by_format, 0)) std::abort();
    }
    strtoweekday_ex(text.data(), nullptr, nullptr);

    uint32_t every = 0, start = 0, stop = 0;
    // A fixed moment keeps runs repeatable: 15 March 2024, 13:37.
    const a_jdate now = jday(3, 15, 2024) + 13 * 60 + 37;
    parseSchedule(nullptr, nullptr, schedule.data(), now, &every, &start, &stop);
    return 0;
}
