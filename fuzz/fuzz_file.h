// Fuzz targets that feed their input to code reading files: one scratch file per process.
#pragma once
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzfile {

// Creates the scratch file (O_EXCL through mkstemp) and returns its path.
inline std::string make(const char* tag) {
    std::string pattern = std::string("/tmp/kx_fuzz_") + tag + "_XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
}

// Creates a scratch folder of its own and returns its path.
inline std::string make_folder(const char* tag) {
    std::string pattern = std::string("/tmp/kx_fuzz_") + tag + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// Replaces the file's contents with the bytes given.
inline void write(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// The names in a folder, sorted ("." and ".." aside); none when it cannot be read.
inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace fuzzfile
