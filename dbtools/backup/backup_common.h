// What every way of backing up shares: the progress figure, the runtime's text as an error, and
// the pause before asking the server again. Thread-compatible.
#pragma once
#include <stdint.h>

#include "esqlrt.h"
#include "frame/backoff.h"
#include "kxtool.h"

// done of total as a whole percentage, at most 100; 100 when there is nothing to do.
int percent(uint64_t done, uint64_t total);

// The runtime's text of the area's last answer through the error callback.
void report_runtime(_sqlca* ca, a_message_callback errorrtn);

// The pause before asking again for what the server cannot give yet.
using BackupBackoff = Backoff;

// Open transactions that keep the log from being renamed: 10 ms doubling to half a second.
inline BackupBackoff transaction_wait() {
    return BackupBackoff(10, 500);
}
// A quiet log in the live backup: 4 ms doubling to a quarter of a second.
inline BackupBackoff log_wait() {
    return BackupBackoff(4, 250);
}
