// A reload script as read from its file: any bytes are cut into statements and lines without a
// fault, and the cut never depends on the size of the reading buffer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtools/unload/splitter.h"
#include "fuzz_file.h"
#include "utils/containers/dynbuf.h"

namespace {

std::vector<std::string> cut(an_unload_info* run, const std::string& path, unsigned long capacity,
                             bool lines) {
    std::vector<unsigned char> buffer(capacity);
    FileScan scan(run, path.c_str(), buffer.data(), capacity);
    std::vector<std::string> out;
    a_dynb text{};
    while (lines ? scan.GetLine(&text) : scan.GetCommand(&text)) {
        if (text.length == 0) std::abort();  // no empty statement or line is handed out
        out.emplace_back(text.data, text.length);
    }
    dynb_fini(&text);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzfile::make("reload_script");
    fuzzfile::write(path, data, size);
    an_unload_db db{};
    an_unload_info run{};
    run.db = &db;
    for (bool lines : {false, true}) {
        const std::vector<std::string> small = cut(&run, path, 4, lines);
        if (cut(&run, path, 4096, lines) != small) std::abort();
        if (lines) {
            // Lines give back the file exactly.
            std::string joined;
            for (const std::string& l : small) joined += l;
            if (joined != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
        }
    }
    return 0;
}
