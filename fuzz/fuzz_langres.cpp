// Language resource files: any file either opens or is refused, and every lookup in an opened
// one stays inside the mapping (a miss is 0 with the buffer untouched).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_accept.h"
#include "fuzz_file.h"
#include "utils/locale/langres.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzfile::make("langres");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An odd first byte puts a valid start (magic, byte order, zero word) before the rest, so
    // the search reaches the tables rather than stopping at the header.
    std::string image;
    if (size > 0 && (data[0] & 1)) {
        const uint32_t start[3] = {RESFILE_MAGIC, RESFILE_BYTE_ORDER, 0};
        image.assign(reinterpret_cast<const char*>(start), sizeof start);
        image.append(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        image.assign(reinterpret_cast<const char*>(data), size);
    }
    fuzzfile::write(g_path, image.data(), image.size());

    UTTYResFile file;
    if (!file.Open(g_path.c_str())) {
        if (file.is_open()) std::abort();
        return 0;
    }
    fuzzaccept::take();
    char text[300];
    const unsigned ids[] = {0, 1, 2, 255, 256, 5000, 8643, 0xFFFF, 0x10000, 0xFFFFFFFFu};
    for (unsigned id : ids) {
        for (size_t room : {size_t{1}, size_t{7}, sizeof text}) {
            std::memset(text, 0x5A, sizeof text);
            size_t n = file.GetString(id, text, room);
            if (n > 0 && (n >= room || text[n] != '\0')) std::abort();
        }
    }
    for (unsigned id = 0; id < 512; ++id) {
        size_t n = file.GetString(id, text, sizeof text);
        if (n >= sizeof text) std::abort();
    }
    file.GetVersion();
    unsigned short wide[4];
    if (file.GetStringUTF16(5000, wide, 4) != 0 || wide[0] != 0) std::abort();
    file.Close();
    return 0;
}
