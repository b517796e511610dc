// Reading back what a test made on disk.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// The names in a directory without "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> entries(const std::string& dir);

}  // namespace testkit
