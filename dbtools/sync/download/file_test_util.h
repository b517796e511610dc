// Test support for the download's files: whole files read and written, little-endian fields
// patched in place.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace dlfiletest {

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string slurp(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY);
    char b[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, b, sizeof b)) > 0;) out.append(b, size_t(n));
    if (fd >= 0) close(fd);
    return out;
}

// The assertions return from this function only, so the calling test goes on after a failure
// unless it checks for one.
inline void spill(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
}

// The cast through uint8_t keeps bytes from 0x80 up from being sign-extended. Bytes 01 02 00 00
// give 513.
inline uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
inline uint16_t le16(const std::string& b, size_t at) {
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
// Overwrites four bytes that must already exist; the string does not grow.
inline void put32(std::string* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = char(v >> (8 * i));
}
inline void put16(std::string* b, size_t at, uint16_t v) {
    (*b)[at] = char(v);
    (*b)[at + 1] = char(v >> 8);
}

}  // namespace dlfiletest
