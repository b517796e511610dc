// Settings that reach the library through the environment. Read where needed, never cached.
#pragma once

// True unless KX_ENFORCE_NO_DEFAULT_DBA is set to a value beginning with N or n.
bool EnvEnforceNoDefaultDBA();
// KX_AUTO_START_SU_VALUE, read into buffer[size] (or a 150-byte buffer of its own when buffer
// is null): letters and digits, optionally one comma and more letters and digits. The length
// of the part after the comma (or of the whole value without one); -1 when unset, of another
// form, or when that part is empty.
long EnvAutoStartSUValueLen(char* buffer, unsigned long size);
