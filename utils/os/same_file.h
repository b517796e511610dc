// Whether two names reach one file: what an output is compared with before it is written, so that
// no run writes over a file it reads (its database, log, mirror, their side files, its inputs).
// A file that is there is known by its device and inode after links; a name that is not there yet
// by its folder's device and inode and its last component (a dangling link by where it leads), so
// "./x", "dir/../x", a link and a hard link all meet. Self-contained (the C library only): the
// stand-in server's backup follows the same rule. No state: any thread.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct FileIdentity {
    bool known = false;  // false: neither the file nor its folder could be looked at
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // empty for a file that is there; else the last component in that folder
};

FileIdentity IdentityOf(const std::string& path);
bool SameIdentity(const FileIdentity& a, const FileIdentity& b);
bool SameFileName(const std::string& a, const std::string& b);
// The index of the first of inputs that output reaches, or -1 (empty names are skipped).
int OutputReachesInput(const std::string& output, const std::vector<std::string>& inputs);
