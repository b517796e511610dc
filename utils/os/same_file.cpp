/*
 * Tells whether two paths lead to the same file, even before that file exists. IdentityOf turns a
 * path into device and inode, or for a missing file into those of its folder plus the last
 * component. SameIdentity compares the results, and OutputReachesInput does so for the inputs in
 * order until one matches.
 */
#include "utils/os/same_file.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Links followed by hand for a name that is not there: as many as the kernel follows.
constexpr int kSameFileMaxLinks = 40;

std::string sf_folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string sf_last_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileIdentity sf_identity(std::string path, int links) {
    FileIdentity id;
    // "x/" and "x/." name the folder x itself.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        id.known = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    // A dangling link: what it names is where an output through it would go.
    if (links < kSameFileMaxLinks && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char to[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), to, sizeof to - 1);
        if (n > 0) {
            to[n] = '\0';
            // A relative target counts from the link's own folder: "/a/l" pointing to "b" leads to
            // "/a/b".
            const std::string next = to[0] == '/' ? std::string(to) : sf_folder_of(path) + "/" + to;
            return sf_identity(next, links + 1);
        }
    }
    const std::string last = sf_last_of(path);
    // These name a folder, not an entry that could be created in one, so the identity stays
    // unknown.
    if (last.empty() || last == "." || last == "..") return id;
    if (::stat(sf_folder_of(path).c_str(), &st) != 0) return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.name = last;
    return id;
}

}  // namespace

FileIdentity IdentityOf(const std::string& path) {
    return path.empty() ? FileIdentity() : sf_identity(path, 0);
}

bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
    // Unknown matches nothing, not even another unknown. An existing file has an empty name and so
    // never equals a missing one.
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

bool SameFileName(const std::string& a, const std::string& b) {
    return SameIdentity(IdentityOf(a), IdentityOf(b));
}

int OutputReachesInput(const std::string& output, const std::vector<std::string>& inputs) {
    const FileIdentity out = IdentityOf(output);
    if (!out.known) return -1;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!inputs[i].empty() && SameIdentity(out, IdentityOf(inputs[i]))) return int(i);
    return -1;
}
