// The entries of the library's own version record (utils/os/version_record.h), counted from 1:
// the first holds the marker and the module name, the fifteenth the build machine's system name,
// which the library prints at load when OTYTESS_VERSION_INFO is set (to any value).
#pragma once

// Null past the last entry and for 0.
const char* ToolsVersionEntry(unsigned number);

// The system-name entry on standard output when OTYTESS_VERSION_INFO is set: the shipped library
// calls it at load (its own object, so that programs linking the code statically print nothing).
void PrintVersionTraceIfAsked();
