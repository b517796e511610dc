// Writes embedded version records for tests: the 16-byte marker "@@==Version==@1@", the
// entries as zero-terminated "key=value" texts, one more zero byte, then the extension data.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct VersionRecordSpec {
    std::vector<std::string> entries;  // "KEY=value" texts (or any bytes, written as they stand)
    std::vector<unsigned char> extension_data;
    bool end_list = true;  // the zero byte that ends the list
};

std::vector<unsigned char> version_record_bytes(const VersionRecordSpec& spec);
// A record of the four version numbers and an EXTENSIONS value.
VersionRecordSpec version_record_of(int major, int minor, int patch, int build,
                                    const std::string& extensions = "",
                                    std::vector<unsigned char> extension_data = {});

}  // namespace testkit
