// The random bytes the tools take for secrets they make (the utility server's password). One
// function, so the source can be switched in one place. Thread-safe.
#pragma once
#include <cstddef>

// Fills buffer with size unpredictable bytes; false when the system source fails.
bool ToolsRandomBytes(void* buffer, size_t size);
