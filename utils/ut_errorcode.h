// An error pair of the runtime layers: kind 0 an operating-system error number (errno), kind 1
// a database-file open error code (-29924 to -30000). The message source turns it into text.
#pragma once
#include <cerrno>
#include <cstdint>

enum : uint32_t {
    UT_ERROR_KIND_ERRNO = 0,
    UT_ERROR_KIND_DBINIT = 1,
};

struct UTErrorCode {
    uint32_t kind = UT_ERROR_KIND_ERRNO;
    int32_t code = 0;  // 0: no error

    void clear() {
        kind = UT_ERROR_KIND_ERRNO;
        code = 0;
    }
    bool is_error() const { return code != 0; }
    // Memory ran out: a failure of its own, never one of the file's codes.
    bool out_of_memory() const { return kind == UT_ERROR_KIND_ERRNO && code == ENOMEM; }
    static UTErrorCode NoMemory() {
        UTErrorCode e;
        e.code = ENOMEM;
        return e;
    }
};
