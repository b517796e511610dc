/*
 * Routes message lookups through a replaceable function table held in an atomic pointer; until one
 * is installed, every lookup yields an empty string.
 */
#include "utils/text/ut_msgsource.h"

#include <atomic>

namespace {

size_t no_string(UTLangStringBase&, unsigned, char* buffer, size_t size) {
    // A null buffer or zero size is left untouched.
    if (buffer && size) buffer[0] = '\0';
    return 0;
}
size_t no_format(UTLangStringBase& source, unsigned id, char* buffer, size_t size, va_list) {
    return no_string(source, id, buffer, size);
}

const UTMessageSourceFunctions no_source = {no_string, no_format};

std::atomic<const UTMessageSourceFunctions*> current{&no_source};

}  // namespace

void ut_msgsource_set(const UTMessageSourceFunctions* fns) {
    current.store(fns ? fns : &no_source, std::memory_order_release);
}

const UTMessageSourceFunctions& ut_msgsource() {
    return *current.load(std::memory_order_acquire);
}

size_t ut_msgsource_format(UTLangStringBase& source, unsigned id, char* buffer, size_t size, ...) {
    va_list args;
    va_start(args, size);
    // The table is fetched per call, so a newly installed one serves the next message.
    size_t n = ut_msgsource().vformat(source, id, buffer, size, args);
    va_end(args);
    return n;
}
