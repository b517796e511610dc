// The table that a fuzz_sync_download input starts with, shared with the seed writer: a count byte
// (1 + byte mod 12 columns), then per column its domain (an index into kDownloadDomains), flags
// (bit 0 nullable, bit 1 key, bits 4-7 scale) and width; the download stream follows.
#pragma once
#include <cstddef>
#include <cstdint>

namespace fuzz_download {

constexpr uint8_t kDownloadDomains[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 16, 17, 19,
                                        20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
constexpr size_t kDomainCount = sizeof kDownloadDomains;
constexpr size_t kMaxColumns = 12;

struct ColumnSpec {
    uint8_t domain_index, flags, width;
};

}  // namespace fuzz_download
