// The live backup of the transaction log: the local copy follows the server's log as it grows,
// page by page, until the server ends the backup (the database stops). A new log on the server
// starts the copy again. Thread-compatible: one run per session, in the caller's thread.
#pragma once
#include <stdint.h>

#include "esqlrt.h"
#include "kxtool.h"

// What the live backup needs of the backup session it runs in.
class LiveBackupSession {
  public:
    virtual ~LiveBackupSession() = default;
    virtual _sqlca* area() = 0;
    virtual const a_backup_parms* parms() const = 0;
    virtual bool is_quiet() const = 0;
    virtual bool is_cancelled() const = 0;
    virtual void replace_without_asking() = 0;
    // Starts a backup with the operation given and sets up the page buffer (failures reported).
    virtual bool start(int op) = 0;
    // Ends it with the operation given and releases the page buffer.
    virtual void end(int op) = 0;
    virtual uint32_t page_size() const = 0;
    virtual sqlda* descriptor() = 0;
    // The data of the last read and its length (at most a page).
    virtual const unsigned char* data() const = 0;
    virtual uint32_t length() const = 0;
    // The local copy of the log under the file name of the path given (failures reported).
    virtual bool create_copy(const char* name) = 0;
    virtual bool write_copy(const unsigned char* data, uint32_t length, int64_t offset) = 0;
    virtual bool close_copy() = 0;
    virtual void delete_copy() = 0;
    // The runtime's text of the last answer through the error callback.
    virtual void report_runtime() = 0;
};

// Runs the live backup; true only when the server ended it normally.
bool LiveLogBackup(LiveBackupSession* session);
