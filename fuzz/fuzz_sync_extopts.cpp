// Extended-option texts: the input is split at 0x01 bytes into the sources of one synchronization
// (publication, remote user and subscription options, the command line's, the schedule's, the
// hook's, the server address and type). Merging, parsing and applying end with a code, leave the
// sources unchanged and free everything. A later source wins: when the sources parse each on its
// own, every option of the merge holds the value of the last source that gives it, and none other
// (the server's address and type aside, which come from the levels).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/sync_options.h"
#include "utils/config/connect_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 8) {
        const size_t end = input.find('\x01', start);
        std::string part = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        parts.push_back(part.substr(0, part.find('\0')));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    parts.resize(8);
    const std::vector<std::string> before = parts;
    auto text = [&](size_t i) { return parts[i].empty() ? nullptr : parts[i].c_str(); };
    DbsyncOptionSources s;
    s.publication_options = text(0);
    s.user_options = text(1);
    s.subscription_options = text(2);
    s.sync_text = text(3);
    s.schedule_text = text(4);
    s.hook_text = text(5);
    s.server.address = text(6);
    s.server.address_level = 1 + (size % 3);
    s.server.type = text(7);
    s.server.type_level = 1 + (size / 3 % 3);
    a_string_parms ext{};
    const int parsed = ParseDbsyncOptions(s, VERB_OPTIONS, &ext);
    if (parsed != 0 && parsed != 1) std::abort();
    if (parsed) {
        // Each text source alone, in rising precedence.
        const char* DbsyncOptionSources::*const texts[] = {
            &DbsyncOptionSources::publication_options,  &DbsyncOptionSources::user_options,
            &DbsyncOptionSources::subscription_options, &DbsyncOptionSources::sync_text,
            &DbsyncOptionSources::schedule_text,        &DbsyncOptionSources::hook_text};
        std::vector<a_string_parms> alone(6, a_string_parms{});
        bool all_parse = true;
        for (size_t i = 0; i < 6; ++i) {
            DbsyncOptionSources one;
            one.*texts[i] = s.*texts[i];
            all_parse = ParseDbsyncOptions(one, 0, &alone[i]) == 1 && all_parse;
        }
        for (unsigned row = 0; all_parse && row < ext.count; ++row) {
            if (row == EXTOPT_COMMUNICATION_TYPE || row == EXTOPT_COMMUNICATION_ADDRESS) continue;
            const char* want = nullptr;
            for (const a_string_parms& a : alone)
                if (a.values && row < a.count && a.values[row]) want = a.values[row];
            const char* got = ext.values[row];
            if ((want == nullptr) != (got == nullptr) || (want && strcmp(want, got) != 0)) std::abort();
        }
        for (a_string_parms& a : alone) FreeStringParms(&a);
    }
    if (parsed) {
        DbsyncSyncCmd cmd{};
        DbsyncOptionSettings settings;
        const int applied = SetDbsyncOptions(&ext, &cmd, nullptr, &settings);
        if (applied != 0 && applied != 1) std::abort();
        if (settings.download_read_size > 32767) std::abort();
        FreeSyncCmd(&cmd);
    }
    FreeStringParms(&ext);
    if (parts != before) std::abort();
    return 0;
}
