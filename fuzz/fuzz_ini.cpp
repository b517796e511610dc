// INI files: any file reads as sections or as nothing, and a section written back leaves the
// other sections as they were read.
//
// Input: a control byte (bit 0: comment character ';'), then the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_accept.h"
#include "fuzz_file.h"
#include "utils/config/ini_file.h"
#include "utils/text/ut_str.h"

namespace {

std::string g_path;

struct Seen {
    std::vector<std::string> names;
    std::vector<size_t> entries;
};

Seen read_all(c_cfg_inifile& ini) {
    Seen seen;
    c_cfg_name_list* list = ini.list_sections();
    if (!list) std::abort();
    for (c_cfg_name* n = list->first_name(); n; n = list->next_name(n)) {
        seen.names.emplace_back(n->name);
        c_cfg_section* s = ini.read_section(n->name);
        if (!s) std::abort();
        size_t count = 0;
        for (c_cfg_entry* e = s->first_entry(); e; e = s->next_entry(e)) {
            if (!e->key || !e->value || !*e->key) std::abort();
            if (!s->get_value(e->key)) std::abort();
            ++count;
        }
        seen.entries.push_back(count);
        if (s->get_size_in_file() < strlen(n->name) + 4) std::abort();
        ini.delete_section_object(s);
    }
    delete list;
    return seen;
}

bool same_name(const std::string& a, const char* b) {
    return stricmp(a.c_str(), b) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzfile::make("ini");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char comment = (data[0] & 1) ? ';' : 0;
    fuzzfile::write(g_path, data + 1, size - 1);
    Seen before;
    bool readable;
    {
        c_cfg_inifile ini(g_path.c_str(), 1, 0, 0, e_cfg_ds_dir_product, 0, 0, comment);
        if (!ini.open_read_only()) std::abort();
        before = read_all(ini);
        readable = ini.cache_valid();
        if (readable) fuzzaccept::take();
        if (!readable && !before.names.empty()) std::abort();
    }
    {
        c_cfg_inifile ini(g_path.c_str(), 1, 0, 0, e_cfg_ds_dir_product, 0, 0, comment);
        if (!ini.open()) std::abort();
        c_cfg_section s("fuzz_new");
        s.set_value("k", "v");
        // A file that could not be read (scrambled for someone else) is never written over.
        if (ini.write_section(&s) != readable) std::abort();
        ini.close();
    }
    if (!readable) return 0;
    c_cfg_inifile ini(g_path.c_str(), 1, 0, 0, e_cfg_ds_dir_product, 0, 0, comment);
    if (!ini.open_read_only()) std::abort();
    Seen after = read_all(ini);
    // The sections read before, less those of the written name, then the written one.
    std::vector<std::string> want;
    for (const std::string& n : before.names) {
        if (!same_name(n, "fuzz_new")) want.push_back(n);
    }
    want.push_back("fuzz_new");
    if (after.names != want) std::abort();
    return 0;
}
