// The conversion-table file: any file gives a table or a refusal, the table is written only
// inside its 128 bytes, and both agree with a reading of the file made here from its format
// (docs/formats.md, "Conversion-table file"): the same files are refused, the same bytes taken.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_accept.h"
#include "fuzz_file.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/bytemap_converter.h"
#include "utils/locale/conv/locale.h"

namespace {

std::string g_path;

uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
}

// The table for source to target, or false. Reads stop at the labels once both sets are found.
bool reference(const uint8_t* data, size_t size, const CharsetInfo* target, const CharsetInfo* source,
               uint8_t table[128]) {
    size_t at = 0;
    if (size < 5) return false;
    const uint32_t matrix = u32(data);
    const size_t text = data[4];
    at = 5;
    if (text == 0 || size - at < text) return false;
    if (std::string(reinterpret_cast<const char*>(data + at), text).find("version=2;") == std::string::npos)
        return false;
    at += text;
    if (size - at < 4) return false;
    const uint32_t count = u32(data + at);
    at += 4;
    if (count == 0) return false;
    int64_t row = -1, column = -1;
    for (uint32_t k = 0; k < count && (row < 0 || column < 0); ++k) {
        if (at >= size || data[at] == 0 || size - at - 1 < data[at]) return false;
        // A label is a text: it ends at its first zero byte.
        const std::string label(reinterpret_cast<const char*>(data + at + 1), data[at]);
        at += 1 + data[at];
        const CharsetInfo* cs = UTLocale::GetCharsetInfoFromLabel(label.c_str(), CSLABEL_ANY);
        if (cs == nullptr) continue;
        if (row < 0 && cs == source) row = k;
        if (column < 0 && cs == target) column = k;
    }
    if (row < 0 || column < 0) return false;
    const uint64_t cell_at = uint64_t(matrix) + (uint64_t(row) * count + uint64_t(column)) * 4;
    if (cell_at > size || size - cell_at < 4) return false;
    const uint32_t cell = u32(data + cell_at);
    if ((cell & 0xC0000000u) == 0) return false;
    const uint64_t from = cell & 0x3FFFFFFFu;
    if (from > size || size - from < 128) return false;
    std::memcpy(table, data + from, 128);
    return true;
}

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
        const CharsetInfo* target = UTLocale::GetCharsetInfoFromID(pair[0]);
        const CharsetInfo* source = UTLocale::GetCharsetInfoFromID(pair[1]);
        unsigned char table[128 + 16];
        for (unsigned char& b : table) b = 0xEE;
        const bool read = read_cvf_conversion_table_file(g_path.c_str(), table, target, source);
        if (read) fuzzaccept::take();
        for (size_t k = 128; k < sizeof table; ++k)
            if (table[k] != 0xEE) std::abort();
        uint8_t expected[128];
        const bool want = reference(data, size, target, source, expected);
        if (read != want || (read && std::memcmp(table, expected, 128) != 0)) {
            std::fprintf(stderr, "the reader %s, the format %s\n", read ? "took a table" : "refused",
                         want ? "gives a table" : "refuses");
            std::abort();
        }
    }
    return 0;
}
