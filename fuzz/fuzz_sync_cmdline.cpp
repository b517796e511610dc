// The synchronization client's command line and profile texts: the first byte chooses which, the
// rest is split at 0x01 bytes into arguments (or taken whole as a profile text). Parsing must end
// with a code, leave the input unchanged, and free everything with the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/sync_cmdline.h"
#include "utils/config/option_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool profile = data[0] & 1;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    a_sync_db record;
    DbvzsyncInitCmdObjImpl(&record);
    if (profile) {
        std::string text = input.substr(0, input.find('\0'));
        const std::string before = text;
        OptionList* list = CreateOptionList();
        if (!list) return 0;
        char* bad = nullptr;
        DbsyncParseCmdlineInfo info{};
        int rc = ParseSyncProfile(&record, list, text.data(), &bad, &info);
        if ((rc != 1 && rc != 2) || text != before || (rc == 2 && !bad)) std::abort();
        DbvzsyncFreeCmdMemImpl(&record);
        list->Destroy();
        return 0;
    }
    std::vector<std::string> args{"dbsync"};
    size_t start = 0;
    for (;;) {
        size_t end = input.find('\x01', start);
        args.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<std::vector<char>> store;
    for (const std::string& a : args) store.emplace_back(a.c_str(), a.c_str() + strlen(a.c_str()) + 1);
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    unsigned bad = 0;
    DbsyncParseCmdlineInfo info{};
    int rc = DbvzsyncParseCmdlineImpl(&record, argv.data(), &bad, &info);
    if (rc != 1 && rc != 2 && rc != 6) std::abort();
    if (rc == 2 && (bad == 0 || bad >= argv.size() - 1)) std::abort();
    for (size_t i = 0; i < args.size(); ++i)
        if (strcmp(store[i].data(), args[i].c_str()) != 0) std::abort();
    DbvzsyncFreeCmdMemImpl(&record);
    return 0;
}
