/*
 * Works out where the built library and its plug-ins lie, with a non-empty KX_BUILD_DIR in the
 * environment taking precedence.
 */
#include "testkit/product_library.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

std::string product_library_path() {
    const char* dir = getenv("KX_BUILD_DIR");
    if (dir && *dir) return std::string(dir) + "/libkxtool17_r.so";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "libkxtool17_r.so";
    // readlink adds no terminator, so its count gives the length.
    std::string path(self, static_cast<size_t>(n));
    // Without a slash, npos + 1 wraps to 0 and the bare file name remains.
    return path.substr(0, path.rfind('/') + 1) + "libkxtool17_r.so";
}

std::string message_plugin_path() {
    const char* dir = getenv("KX_BUILD_DIR");
    const std::string build = dir && *dir ? dir : KX_BUILD_DIR;
    return build + "/platform/msglink:" + build + "/platform/msgcodec";
}
