/*
 * Helpers that put files on disk for a test and look at what is there afterwards. The plain ones
 * go through streams and directory calls, while unreadable_page() walks a database through the
 * page-level API, and database_alone() edits a copy of the bytes in memory. They share no state,
 * and most report failure through an empty result.
 */
#include "testkit/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "dbfile/dbfile_access.h"
#include "dbfile/header_copy.h"

namespace testkit {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Removing the name first makes the stream create a new file: a link is replaced instead of
    // followed, and a process holding the old file open keeps the old bytes.
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const size_t n = strlen(e->d_name);
        // For "a.db-def" n is 8 and the comparison starts at offset 4. The n > 4 test keeps the
        // pointer inside the name, so a file called just "-def" is listed.
        const bool side_copy = n > 4 && strcmp(e->d_name + n - 4, "-def") == 0;
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && !side_copy) out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string unreadable_page(const std::string& path, const char* key, size_t file_size) {
    a_dbtools_vars vars;
    std::vector<uint8_t> header(4096), page(4096);
    UTErrorCode err;
    if (OpenDB(path.c_str(), key, 0, header.data(), &err, &vars, nullptr, true, O_RDONLY, 0) != 1)
        return "open";
    std::string failed;
    // Starts after page 0; a file_size of 12288 reads pages 1 and 2. The loop ends at the first
    // failure instead of returning, so CloseDB still runs.
    for (uint32_t n = 1; failed.empty() && n < file_size / 4096; ++n)
        if (ReadDBPage(&vars, page.data(), n, nullptr, true) != 1) failed = "page " + std::to_string(n);
    CloseDB(&vars);
    return failed;
}

std::vector<uint8_t> database_alone(std::vector<uint8_t> bytes, size_t page_size) {
    if (bytes.size() >= page_size) dbpage::ask_new_log(bytes.data(), page_size);
    return bytes;
}

}  // namespace testkit
