#include "dbtools/backup/backup_common.h"

#include "frame/messages.h"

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
