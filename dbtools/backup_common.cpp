/*
 * Computes a capped percentage, reports database error text through a callback, and sleeps between
 * tries for doubling delays.
 */
#include "dbtools/backup_common.h"

#include <time.h>

#include "dbtools/frame/messages.h"

int percent(uint64_t done, uint64_t total) {
    if (total == 0) return 100;
    uint64_t p = done * 100 / total;
    return static_cast<int>(p > 100 ? 100 : p);
}

void report_runtime(_sqlca* ca, a_message_callback errorrtn) {
    char text[200];
    sqlerror_message(ca, text, sizeof text);
    Message(errorrtn, "%1!s!", text);
}

unsigned BackupBackoff::next() {
    // With first_ 100 and cap_ 300 the results run 100, 200, 300, 300.
    ms_ = ms_ == 0 ? first_ : ms_ * 2 > cap_ ? cap_ : ms_ * 2;
    return ms_;
}

void BackupBackoff::pause() {
    const unsigned ms = next();
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal leaves the unslept time in ts, so the loop resumes with the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}
