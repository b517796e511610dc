// Whole scans of mutated transaction logs: the entry points, the operation decoder, the scan
// passes and recovery over any page contents, into the no-op handler table. Every scan ends with
// a stated code, within bounded memory and time. The input is as fuzz_log_file.h describes;
// further bits of its first byte pick scan options: 4 recovery, 8 a single output store, 16 raw
// values, 32 discarded rollbacks, 64 the listing with dumps.
#include <cstdint>
#include <string>
#include <vector>

#include "dbtools/log/scan_entry.h"
#include "dbtools/log/stub_tables.h"
#include "fuzz_file.h"
#include "fuzz_log_file.h"

namespace {

std::string g_path;
a_logop_interface g_table;
int g_state;

short quiet(const char*) {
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    a_scan_log request = fuzzlog::offline_request(g_path, data, size);
    request.quiet = 0;
    request.errorrtn = request.msgrtn = request.logrtn = request.warningrtn = quiet;
    request.handlers = &g_table;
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
    int16_t code = 0;
    void* scan = DBScanLogInit(&request, &code);
    if (scan == nullptr) return 0;
    const int result = DBScanLogPoll(scan, 0, nullptr, nullptr);
    DBScanLogFini(scan, static_cast<int16_t>(result), 1);
    return 0;
}
