/*
 * Builds the key from what stat reports, which follows links to the file they name, and from the
 * path itself when stat fails.
 */
#include "platform/esqlrt/catalogue/file_identity.h"

#include <sys/stat.h>

#include <string>

namespace esqlrt {

std::string file_identity(const std::string& path) {
    struct stat st;
    if (!path.empty() && stat(path.c_str(), &st) == 0)
        return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
    return "path:" + path;
}

}  // namespace esqlrt
