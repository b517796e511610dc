// Stored timestamps and dates (as read from files) with any bit pattern, and date arithmetic with any
// amount: every call ends with a value, never a crash or an overflow. Checked: a broken down value has its
// fields in range (or is the empty value or the zero date; the year is not checked, as a stored date may
// lie beyond year 9999); comparison is antisymmetric; differences in seconds, minutes, hours and days
// change sign with the order; adding a positive (negative) amount of microseconds never moves a timestamp
// earlier (later), whatever the form of its sub-minute part.
//
// Input: two 8-byte timestamps, a 4-byte amount, a unit byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/time/jdate.h"
#include "utils/time/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 21) return 0;
    a_timestamp a, b;
    int32_t amount;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    std::memcpy(&amount, data + 16, 4);
    const int unit = data[20] % 17;

    datetime dt;
    // The seconds of a sub-minute part beyond a minute have no broken-down form: not checked.
    const uint32_t sub = a.subminute & ~TIMESTAMP_FRACTION7;
    const bool whole_minute = sub < ((a.subminute & TIMESTAMP_FRACTION7) ? 600000000u : 60000000u);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0)
            timestamptotime(&a, &dt);
        else
            jdatetotime(a.minutes, &dt);
        // Day 0 breaks down as the zero date (year, month and day 0).
        const bool zero_date = dt.year == 0 && dt.month == 0 && dt.day == 0;
        if (dt.hour != 128 &&
            (dt.month > 11 || (dt.day < 1 && !zero_date) || dt.day > 31 || dt.hour > 23 || dt.minute > 59 ||
             (whole_minute && dt.second > 59) || dt.weekday > 6 || dt.yday > 365)) {
            std::fprintf(stderr, "pass %d: %u-%u-%u %u:%u:%u wd %u yd %u\n", pass, dt.year, dt.month, dt.day,
                         dt.hour, dt.minute, dt.second, dt.weekday, dt.yday);
            std::abort();
        }
    }
    // timestamp_CMP: 0 equal, 1 later, 2 earlier.
    auto order = [](const a_timestamp* x, const a_timestamp* y) {
        const int c = timestamp_CMP(x, y);
        if (c < 0 || c > 2) std::abort();
        return c == 2 ? -1 : c;
    };
    if (order(&a, &a) != 0 || order(&a, &b) != -order(&b, &a)) std::abort();
    if (timestamp_SECONDS(&a, &b) != -timestamp_SECONDS(&b, &a) ||
        timestamp_MINUTES(&a, &b) != -timestamp_MINUTES(&b, &a) ||
        timestamp_HOURS(&a, &b) != -timestamp_HOURS(&b, &a) ||
        timestamp_DAYS(&a, &b) != -timestamp_DAYS(&b, &a))
        std::abort();
    jdate_from_db(static_cast<int32_t>(b.minutes));
    timestamp_CMP(&a, &b);
    timestamp_TOLERABLE_CMP(&a, &b, b.subminute);
    timestamp_DATEPART(unit, &a);
    timestamp_WEEK(&a);
    timestamp_DATEDIFF(unit, &a, &b);
    timestamp_SECONDS(&a, &b);
    timestamp_MONTHS(&a, &b);
    timestamp_YEARS(&a, &b);
    a_timestamp moved = a;
    timestamp_DATEADD(unit, amount, &moved);
    a_timestamp sum;
    timestamp_add_to_base(&sum, &b, static_cast<int64_t>(amount) * 1000003);
    // Checked where the sum stays in the minute range of a jdate and the base's sub-minute is less
    // than a minute: beyond the range a sum wraps, as there is no error to give.
    const uint32_t b_sub = b.subminute & ~TIMESTAMP_FRACTION7;
    const int64_t reach = int64_t{b.minutes} + int64_t{amount} * 1000003 / 60000000;
    if (b.minutes < JDATE_DATE_ONLY &&
        b_sub < ((b.subminute & TIMESTAMP_FRACTION7) ? 600000000u : 60000000u) && reach > 2 &&
        reach < JDATE_LAST_MINUTE_DAY * 1440 - 2 && order(&sum, &b) * ((amount > 0) - (amount < 0)) < 0)
        std::abort();
    a_timestamp local;
    timestamp_utc_to_local(&a, &local);
    timestamp_local_to_utc(&a, &local);
    return 0;
}
