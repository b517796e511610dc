// An error as the library passes it around: a kind and a code. Kind 0 carries an
// operating-system error number (errno), kind 1 a database-file open error code (-29924 to
// -30000). The message source turns either into text.
#pragma once
#include <cstdint>

enum : uint32_t {
    UT_ERROR_KIND_OS = 0,
    UT_ERROR_KIND_DBFILE = 1,
};

struct UTErrorCode {
    uint32_t kind = UT_ERROR_KIND_OS;
    int32_t code = 0;  // 0: no error

    void clear() {
        kind = UT_ERROR_KIND_OS;
        code = 0;
    }
    bool is_error() const { return code != 0; }
};
