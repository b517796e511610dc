/*
 * Computes each doubled wait and sleeps it out in full, even across signals.
 */
#include "frame/backoff.h"

#include <time.h>

unsigned Backoff::next() {
    // With first_ 10 and cap_ 50: 10, 20, 40, 50, 50.
    ms_ = ms_ == 0 ? first_ : ms_ * 2 > cap_ ? cap_ : ms_ * 2;
    return ms_;
}

void Backoff::pause() {
    const unsigned ms = next();
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
