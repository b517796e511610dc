// The identity of a database file: its device and inode. Every spelling of the file's path (a
// link, "./", "../", a second name) names one file, so what the server keeps per file in the
// process (table locks, feature locks, application registrations) is kept by it, and the rights a
// grant changes are seen through every spelling (the rights generation lives in the file itself).
#pragma once
#include <string>

namespace esqlrt {

// "<device>:<inode>" of the file; a file that cannot be looked at (the utility database, which is
// no file) is known by its path instead, marked apart ("path:" and the path).
std::string file_identity(const std::string& path);

}  // namespace esqlrt
