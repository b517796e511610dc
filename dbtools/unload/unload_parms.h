// The unload tools' parameter record, as far as the connection layer reads it. The unload entry
// completes the record (its public form goes into include/kxtool.h with it).
#pragma once
#include <cstdint>

#include "kxtool.h"

struct an_unload_db {
    uint16_t version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    a_message_callback statusrtn;
    a_message_callback confirmrtn;
    // The fields below stand where the unload entry places them.
    uint32_t verbose_sql;        // echo every statement text through msgrtn
    uint32_t block_fetch;        // open cursors with block fetches
    uint32_t block_fetch_count;  // rows per block
};
