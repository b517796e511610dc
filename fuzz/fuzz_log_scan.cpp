// Whole scans of mutated transaction logs: the entry points, the operation decoder, the scan passes and
// recovery over any page contents, into the no-op handler table, and again into a table whose row
// handlers are its own (rows read item by item), which must end alike. Every scan ends with a stated code,
// within bounded memory and time: a refused start or a failed scan (failure, damage, out of memory) has
// said why through the error callback; a scan without recovery that reached its end reported no error on
// the way; the end closes as the code says. The input is as fuzz_log_file.h describes; further bits of its
// first byte pick scan options: 4 recovery, 8 a single output store, 16 raw values, 32 discarded
// rollbacks, 64 the listing with dumps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtools/log/scan_entry.h"
#include "dbtools/log/stub_tables.h"
#include "fuzz_accept.h"
#include "fuzz_file.h"
#include "fuzz_log_file.h"

namespace {

std::string g_path;
a_logop_interface g_table, g_own_rows;
int g_state;
int g_errors;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "log scan: %s\n", what);
    std::abort();
}

short quiet(const char*) {
    return 0;
}
// Message texts come from the resource file, which a fuzz run does not load: the call is the message.
short error(const char*) {
    ++g_errors;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzfile::make("logscan");
    g_table = LogSTUB;
    // The no-op table refuses to be a scan's own table; this one opens.
    g_table.Init = [](a_scan_log*, a_log_operation*, uint32_t, UTCollation*) {
        return reinterpret_cast<a_logop_state*>(&g_state);
    };
    // Handlers of its own for rows: every row entry is read item by item and handed to them, where
    // the no-op table lets runs of rows be passed over in place.
    g_own_rows = g_table;
    g_own_rows.Insert = [](a_logop_state*, uint32_t, uint64_t) { return 1; };
    g_own_rows.Delete = [](a_logop_state*, uint32_t, uint64_t) { return 1; };
    g_own_rows.Update = [](a_logop_state*, uint32_t, int, uint32_t, uint64_t) { return 1; };
    return 0;
}

namespace {

struct Outcome {
    int result, closed, errors;
    bool operator!=(const Outcome& o) const {
        return result != o.result || closed != o.closed || errors != o.errors;
    }
};

Outcome scan(const uint8_t* data, size_t size, a_logop_interface* table) {
    const uint8_t options = data[0];
    a_scan_log request = fuzzlog::offline_request(g_path, data, size);
    request.quiet = 0;
    request.msgrtn = request.logrtn = request.warningrtn = quiet;
    request.errorrtn = error;
    request.handlers = table;
    request.recovery_ops = 2;
    request.recovery_bytes = 16;
    if (options & 4) request.flags |= SCAN_RECOVERY;
    if (options & 8) request.flags |= SCAN_SINGLE_STORE;
    if (options & 16) request.raw_values = 1;
    if (options & 32) request.flags |= SCAN_DISCARD_ROLLBACKS;
    if (options & 64) {
        request.flags |= SCAN_VERBOSE;
        request.dump_length = 8;
        request.hex_dump = request.char_dump = 1;
    }
    g_errors = 0;
    int16_t code = 0;
    void* scan = DBScanLogInit(&request, &code);
    if (scan == nullptr) {
        if (code == 0 || g_errors == 0) fail("a refused start without a code and a message");
        return {code, code, g_errors};
    }
    fuzzaccept::take();
    const int result = DBScanLogPoll(scan, 0, nullptr, nullptr);
    const bool ended = result == 0 || result == LOG_EXIT_NO_MORE || result == LOG_EXIT_FILE_END;
    const bool failed =
        result == LOG_EXIT_FAILURE || result == LOG_EXIT_CORRUPT || result == LOG_EXIT_NO_MEMORY;
    const bool recovered = (options & 4) && result == LOG_EXIT_RECOVERED;
    if (!ended && !failed && !recovered) fail("a code a scan of a whole log does not end with");
    if (failed && g_errors == 0) fail("a failed scan without an error message");
    if (ended && !(options & 4) && g_errors != 0) fail("a scan that reported an error ended as a success");
    const int errors = g_errors;
    const int closed = DBScanLogFini(scan, static_cast<int16_t>(result), 1);
    if (closed != (ended ? 0 : result)) fail("the end of the scan changed its code");
    return {result, closed, errors};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Outcome in_place = scan(data, size, &g_table);
    if (scan(data, size, &g_own_rows) != in_place)
        fail("rows passed over in place ended otherwise than read");
    return 0;
}
