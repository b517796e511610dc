#include "utils/ut_delay.h"

#include <errno.h>
#include <stdint.h>
#include <time.h>

extern "C" void delay(unsigned int milliseconds) {
    timespec want{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    uint64_t asked = milliseconds;
    timespec left{};
    // Sleep again for what an interruption left, as long as that keeps shrinking; anything else
    // (a finished sleep, an error, no progress) ends the call.
    while (nanosleep(&want, &left) != 0 && errno == EINTR) {
        uint64_t remain =
            static_cast<uint64_t>(left.tv_sec) * 1000 + static_cast<uint64_t>(left.tv_nsec) / 1000000;
        if (remain >= asked) break;
        asked = remain;
        want = left;
    }
}
