// The tool frame: starting and stopping the library's services for the front end, the client id
// the tools give the embedded-SQL runtime, and the version rule of the tools' parameter records.
//
// ToolsInit/ToolsFini are what DBToolsInit/DBToolsFini run; they serialise among themselves and
// are meant for the front end's one thread. The client id may be read from any thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "kxtool.h"

// The id every tool passes as option 254 of its communication area before it connects.
extern std::atomic<unsigned char> dbtools_client_id;

// True when the argument of DBToolsInit is a client-id code rather than a record.
bool IsClientIdCode(uintptr_t value);

int ToolsInit(a_tools_init_parms* parms);
int ToolsFini(a_tools_init_parms* parms);

// Starts not yet matched by a stop (never below 0); loads of this copy of the library.
int32_t ToolsStartCount();
uint32_t ToolsLoadCount();

// Reports a refused parameter-record version (message 5521); the callback's answer.
short BadVersion(unsigned short version, a_message_callback cb);
bool ToolsVersionAccepted(unsigned short version);
// What every versioned tool does first: true, after BadVersion, when the version is refused;
// the tool then returns 1.
bool ToolsVersionRefused(unsigned short version, a_message_callback cb);
