// Fuzz targets that run whole tools: the build's own folders, the library started with the
// build's language resources, and files read back whole.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/frame.h"

namespace fuzztools {

// The build folder: the fuzz programs lie in its folder "fuzz".
inline std::string build_dir() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) abort();
    std::string dir(self, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/'));
}

inline void start_tools() {
    if (getenv("VORN_RES_DIR") == nullptr) setenv("VORN_RES_DIR", (build_dir() + "/res").c_str(), 1);
    a_tools_init_parms init = {};
    if (ToolsInit(&init) != 0) abort();
}

// "<missing>" for a file that cannot be read.
inline std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace fuzztools
