#include "utils/config/env_switches.h"

#include <cstdlib>
#include <cstring>

#include "utils/os/sysinfo.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"

namespace {

constexpr unsigned long kEnvBufferSize = 150;

// Reads a variable into buffer[size], cut to fit; null when it is unset.
char* read_env(const char* name, char* buffer, unsigned long size) {
    return ut_getenv(name, buffer, size);
}

}  // namespace

bool EnvEnforceNoDefaultDBA() {
    char buffer[kEnvBufferSize];
    const char* value = read_env("KX_ENFORCE_NO_DEFAULT_DBA", buffer, sizeof buffer);
    return !(value && (value[0] == 'N' || value[0] == 'n'));
}

namespace {
// The part after the comma is a password: measure it, then wipe our own copy of the value.
long auto_start_value_len(const char* value) {
    if (!value) return -1;
    const char* p = value;
    while (ascii::is_alnum(*p)) ++p;
    const char* part = value;
    if (*p == ',') {
        part = ++p;
        while (ascii::is_alnum(*p)) ++p;
    }
    if (*p != '\0' || *part == '\0') return -1;
    return static_cast<long>(p - part);
}
}  // namespace

long EnvAutoStartSUValueLen(char* buffer, unsigned long size) {
    if (buffer && size != 0) return auto_start_value_len(read_env("KX_AUTO_START_SU_VALUE", buffer, size));
    char own[kEnvBufferSize];
    long len = auto_start_value_len(read_env("KX_AUTO_START_SU_VALUE", own, sizeof own));
    explicit_bzero(own, sizeof own);
    return len;
}
