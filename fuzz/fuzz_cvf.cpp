// The conversion-table file: any file gives a table or a refusal, and the table is written only
// inside its 128 bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/bytemap_converter.h"
#include "utils/locale/locale.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzfile::make("cvf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfile::write(g_path, data, size);
    const unsigned pairs[][2] = {{CSID_ISO_8859_1, CSID_WINDOWS_1252},
                                 {CSID_WINDOWS_1252, CSID_ISO_8859_1},
                                 {CSID_US_ASCII, CSID_US_ASCII}};
    for (const auto& pair : pairs) {
        unsigned char table[128 + 16];
        for (unsigned char& b : table) b = 0xEE;
        read_cvf_conversion_table_file(g_path.c_str(), table, UTLocale::GetCharsetInfoFromID(pair[0]),
                                       UTLocale::GetCharsetInfoFromID(pair[1]));
        for (size_t k = 128; k < sizeof table; ++k)
            if (table[k] != 0xEE) std::abort();
    }
    return 0;
}
