// Reading back what a test made on disk.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// The same as text.
std::string read_text(const std::string& path);

// Whether a file, directory or link (not followed) is there.
bool present(const std::string& path);

// Writes the text to the file, created or truncated.
void write_text(const std::string& path, const std::string& text);

// Puts a new file with the bytes under the name (a file or link there is removed first).
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// What a backup of a database file without its log holds: the file's bytes, its definition page (of
// page_size bytes) asking for a new log where its log stood.
std::vector<uint8_t> database_alone(std::vector<uint8_t> bytes, size_t page_size = 4096);

// The names in a directory without "." and ".." and without the stand-in server's side copies of
// page 0 ("<file>-def", formats.md "Page 0 written in place"), sorted; empty when it cannot be read.
std::vector<std::string> entries(const std::string& dir);

// Opens the database file offline and reads each of its 4 KiB pages after the header; the first
// that fails is named in the result, "" when all read.
std::string unreadable_page(const std::string& path, const char* key, size_t file_size);

}  // namespace testkit
