// Stored timestamps and dates (as read from files) with any bit pattern, and date arithmetic
// with any amount: every call ends with a value, never a crash or an overflow.
//
// Input: two 8-byte timestamps, a 4-byte amount, a unit byte.
#include <cstdint>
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
    timestamptotime(&a, &dt);
    jdatetotime(a.minutes, &dt);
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
    a_timestamp local;
    timestamp_utc_to_local(&a, &local);
    timestamp_local_to_utc(&a, &local);
    return 0;
}
