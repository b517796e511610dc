// Fuzz targets that feed their input to code reading files: one scratch file per process.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The folder goes when the process ends.
inline void remove_at_exit(const std::string& dir) {
    static std::vector<std::string>* const folders = [] {
        auto* f = new std::vector<std::string>();
        std::atexit([] {
            for (const std::string& d : *folders) std::filesystem::remove_all(d);
        });
        return f;
    }();
    folders->push_back(dir);
}

// A scratch folder in memory where the system has one (/dev/shm), gone when the process ends: the
// engine flushes every commit to the disk, which would take most of a run's time.
inline std::string make_memory_folder(const char* tag) {
    std::string pattern = std::string("/dev/shm/kx_fuzz_") + tag + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) pattern = make_folder(tag);
    remove_at_exit(pattern);
    return pattern;
}

// Replaces the file's contents with the bytes given.
inline void write(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace fuzzfile
