// Fuzz targets over database and log files: an odd last byte asks for every whole page to get a
// fresh checksum, so that mutations reach past the checksum check into what reads the pages.
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzfile {

inline std::vector<uint8_t> with_checksums(const uint8_t* data, size_t size) {
    std::vector<uint8_t> v(data, data + size);
    if (size < 28 || !(data[size - 1] & 1)) return v;
    unsigned exp = data[26] | data[27] << 8;
    if (exp < 10 || exp > 16) return v;
    size_t ps = size_t{1} << exp;
    for (size_t at = 0; at + ps <= size; at += ps) {
        uint32_t c = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), &v[at], static_cast<uInt>(ps - 4)));
        for (int i = 0; i < 4; ++i) v[at + ps - 4 + i] = static_cast<uint8_t>(c >> (8 * i));
    }
    return v;
}

}  // namespace fuzzfile
