// Temporaries written beside their output's name and renamed into place when whole. A temporary's
// name carries a check of its own (TempNameBeside), so that a sweep for what killed writers left
// never takes a user's file of a similar name. Self-contained (the C library only): the stand-in
// server's writers follow the same rule.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct TempSweep {
    std::vector<std::string> folders;  // already swept in this run
};

// The temporary name of this process's n-th try beside name (n below 100): name + ".part" + process
// id + "-" + n + "-" + 8 hexadecimal digits that check the rest.
std::string TempNameBeside(const std::string& name, int n);
// Whether a folder entry's name is such a temporary (its check included): an output being written,
// or one a killed writer left, never a file of the user's.
bool IsTempBeside(const char* entry);
// Removes from folder the temporaries of TempNameBeside's pattern, their check included, whose writer
// is gone: regular files (never through a link) owned by this user, whose process id no longer runs
// and that no descriptor holds locked. Anything else (a user's file of the same shape without the
// check) is left alone. The number removed.
int RemoveStaleTemps(const std::string& folder);
// The same for the folder of name, once per run when swept is given.
void RemoveStaleTempsBeside(const std::string& name, TempSweep* swept);
// Sweeps the folder of name (RemoveStaleTempsBeside), then makes a new file beside name under the
// names of TempNameBeside in turn (O_WRONLY, O_EXCL, 0600, never through a link) through open_fn
// (open(2) when null), locked with flock while its descriptor is open: the descriptor, or -1 with
// errno and temp emptied.
int CreateTempBeside(const std::string& name, std::string* temp, TempSweep* swept = nullptr,
                     int (*open_fn)(const char*, int, mode_t) = nullptr);
