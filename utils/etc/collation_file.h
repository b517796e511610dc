// Collation definition files, read back into a packed order that a LegacyCollation takes: the
// sort position of every byte with its case forms, the bytes that start characters of one to four
// bytes, and the space, digit and letter bytes. The file carries no case-ignoring weights: a byte
// weighs there as its lower-case form does. Thread-safe (no state).
#pragma once
#include <cstddef>

#include "utils/locale/catalogue/catalogue.h"

struct a_collation_file_error {
    unsigned line;       // from 1; 0 when the whole file is at fault
    const char* reason;  // a constant text
};

// True with out filled, and the label of the title copied into label (cut to size, terminated)
// when one is given. False with the line and the reason otherwise; out is then undefined.
bool ReadCollationDefinition(const char* text, size_t length, a_packed_collation_order* out, char* label,
                             size_t label_size, a_collation_file_error* error);
