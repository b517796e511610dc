/*
 * Holds the installed table of multibyte functions in one atomic pointer, which starts at
 * single-byte defaults.
 */
#include "utils/text/ut_mbcs.h"

#include <atomic>

namespace {

bool single_byte_multibyte() {
    return false;
}
unsigned single_byte_char_len(unsigned char) {
    return 1;
}
bool single_byte_lengths(UTLocale&, unsigned char*) {
    return false;
}

const UTMbcsFunctions single_byte = {single_byte_multibyte, single_byte_char_len, single_byte_lengths};

std::atomic<const UTMbcsFunctions*> current{&single_byte};

}  // namespace

void ut_mbcs_set(const UTMbcsFunctions* fns) {
    // Release pairs with the acquire in ut_mbcs, so a reader sees the table filled in.
    current.store(fns ? fns : &single_byte, std::memory_order_release);
}

const UTMbcsFunctions& ut_mbcs() {
    return *current.load(std::memory_order_acquire);
}
