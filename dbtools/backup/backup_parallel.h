// The parallel backup's block transfer. A reader thread, "backup_link_reader", reads blocks of
// pages through the runtime's backup interface into a ring of two buffers while the calling
// thread writes them into the local copies. The reader is always joined before the transfer
// returns; every callback of the caller runs on the calling thread (server messages that arrive
// on the reader's thread are held and passed on there).
#pragma once
#include <stdint.h>

#include <functional>
#include <memory>

#include "esqlrt.h"
#include "kxtool.h"

class BoundedBuffer;
struct BoundedBufferDeleter {
    void operator()(BoundedBuffer* ring) const;
};
using BoundedBufferPtr = std::unique_ptr<BoundedBuffer, BoundedBufferDeleter>;

// Starts a parallel backup (operation 7 and its options): a ring of two blocks of the record's
// block count of pages of page_size bytes (the server's page size as queried, 0 when unknown),
// the block halved while memory is short. Null when it did not start (reported; a started
// backup is not ended here). *server_page_size: the page size the start reported.
BoundedBufferPtr start_parallel_backup(_sqlca* ca, const a_backup_parms* parms, int32_t page_size,
                                       bool rename_log, int32_t* server_page_size);

// The slot of a server file number: 0 to 12 as they are, 13 the log (-2), 14 for -1; -1 otherwise.
int backup_file_slot(int file);

// What the transfer needs of the session, and what it gives back.
struct a_block_transfer {
    _sqlca* ca = nullptr;  // used by the reader alone until the transfer returns
    const a_backup_parms* parms = nullptr;
    const volatile unsigned char* cancel = nullptr;
    bool quiet = false;
    int32_t page_size = 0;
    const int* fd = nullptr;  // by file slot; -1 where no copy is made
    // Writes data at the offset (-1: at the current position); false when reported.
    std::function<bool(int slot, const unsigned char* data, uint32_t length, int64_t offset)> write;
    uint32_t total_pages = 0;
    uint32_t pages_written = 0;  // out
    _sqlca last_area{};          // out: the area as the last data came (the renamed log's name)
    int32_t reader_code = 0;     // out: 0, the runtime's code, or -299 when stopped
};

// Reads and writes until the server's end. True when every block was written and the reader
// ended normally; failures are reported through the record's error callback.
bool transfer_blocks(BoundedBuffer* ring, a_block_transfer* t);

// The caller's cancel byte, which another thread may set at any time.
bool backup_cancel_set(const volatile unsigned char* byte);

// Called with every server message: true when the message came on a reader's thread and is held
// for the calling thread.
bool backup_defer_message(const char* text);
