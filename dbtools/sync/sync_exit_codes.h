// Exit codes of a synchronization client run (a synchronization's result takes the same values).
#pragma once
#include <cstdint>

enum : uint16_t {
    DBSYNC_OK = 0,
    DBSYNC_FAILED = 1,
    DBSYNC_UPLOAD_FILE = 3,
    DBSYNC_NO_MEMORY = 4,
    DBSYNC_STOPPED = 5,
    DBSYNC_CONNECTION_LOST = 19,
    DBSYNC_BAD_OPTIONS = 248,
    DBSYNC_BAD_SCHEDULE = 255,
};
