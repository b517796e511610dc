// The random bytes the tools take for secrets they make (the utility server's password). One
// function, so the source can be switched in one place. Thread-safe.
#pragma once
#include <cstddef>

// Fills buffer with size unpredictable bytes from the crypto environment's random source, or
// the system's when no provider library gives them; false when neither does.
bool ToolsRandomBytes(void* buffer, size_t size);
