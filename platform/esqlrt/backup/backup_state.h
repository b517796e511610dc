// The server side of one connection's backup, shared by the page-by-page operations (backup.cpp)
// and the block reads of the parallel backup (backup_blocks.cpp). Used under backup.cpp's lock.
#pragma once
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/dbstore.h"

namespace esqlrt {

// The log and mirror names a database file records (read through db, whose key a names page may
// need), made whole beside the file; false when the file is not a database of ours.
bool store_log_names(const std::string& file, sqlite3* db, std::string* log, std::string* mirror);

// A file the backup reads: through the engine's file layer, so that closing it keeps the read
// transaction's lock that holds other processes' writers off while the pages are copied.
struct OpenFile {
    std::shared_ptr<StoreFileReader> file;
    uint64_t pages = 0;
    std::string path;
};

struct BackupState {
    bool active = false;
    bool rename_log = false;
    bool began = false;  // the read transaction that keeps writers out is ours
    uint32_t page_size = 0;
    bool checksums = false;  // every page carries one (the definition pages always do)
    std::string log, mirror;
    sqlite3* db = nullptr;  // the connection's: a rename starts the next log through it
    std::map<int, OpenFile> files;
    // Parallel backup: pages per block, and where the next block starts.
    bool parallel = false;
    uint32_t block_pages = 0;
    int next_file = 0;
    uint64_t next_page = 0;
    bool finished = false;
};

Outcome backup_fail(int32_t code, std::string text);
// A file the backup could not open (errno, read right after the open, tells why): its name and the
// system's reason.
Outcome backup_cannot_open(const std::string& path);
// The database's definition could not be read (database_log failed): for want of descriptors the
// file's name and that reason, else text.
Outcome backup_unreadable(const Connection& conn, const char* text);
// The page buffer of a type-528 variable: its data and capacity.
bool backup_buffer(sqlda* d, uint8_t** data, uint32_t* capacity);
// Sets the buffer's length word and the indicator (positive: the last data).
void backup_set_length(sqlda* d, uint32_t n, bool last);
// Renames the log after its last page was read; the renamed log's name in the outcome's text.
Outcome backup_rename_log(BackupState& s);
// rename_server_log, when ready (run while no transaction is being written) answers true; renamed
// stays empty when it does not.
Outcome rename_server_log_if(sqlite3* db, const std::string& log, const std::string& mirror,
                             std::string* renamed, const std::function<bool()>& ready);

// Reads pages for a backup: each must pass its checksum, else the backup fails (the damaged page
// named) rather than copy it into a backup taken for good. A page another process is writing in
// place (the definition page, the log's last page) is read again before it counts as damaged.
Outcome backup_read_pages(const BackupState& s, const OpenFile& f, uint8_t* pages, uint64_t first,
                          uint64_t count);
// Page 0 of a file being copied (size bytes at page, as read) made the page a reader takes: its
// side copy where a header change left that the newer, so that the backup opens as the file does.
void backup_current_page0(const StoreFileReader& file, const std::string& path, uint8_t* page, size_t size);
// The same for a whole file the server copies itself.
// A cancel (when given) ends the check with SQLE_INTERRUPTED.
Outcome backup_check_file(const std::string& path, uint32_t page_size, bool checksums, bool is_log,
                          const std::atomic<bool>* cancel = nullptr);

// Operation 8: the next block of the open files, in file order (0 to 12, then the log).
Outcome backup_read_block(BackupState& s, sqlda* data, int32_t counts[3]);

}  // namespace esqlrt
