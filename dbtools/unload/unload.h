// The unload tool's entry: the checks made before any work (record, connect strings, the
// connected user's rights), the generated passwords, the final messages and the cleanup.
// Runs in the caller's thread; the caller may set cancel_requested from another.
#pragma once
#include "dbtools/unload/unload_info.h"

int internal_DBUnload(an_unload_db* db);
// Appends n - 1 characters of [A-Za-z0-9] from the crypto environment's random source, each
// equally likely, and a terminating zero byte; n below 2 gives the empty text. False when no
// random bytes could be had or memory ran out (the buffer then holds no partial password).
bool GenRandomPassword(a_dynb* out, int n);
int NeedLogOffsets(an_unload_info* run);
void CleanupUnload(an_unload_info* run);
void CleanupNoTempFile(an_unload_info* run);
