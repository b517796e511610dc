// What every way of backing up shares: the progress figure, the runtime's text as an error, and
// the pause before asking the server again. Thread-compatible.
#pragma once
#include <stdint.h>

#include "esqlrt.h"
#include "frame/backoff.h"
#include "kxtool.h"

// done of total as a whole percentage, at most 100; 100 when there is nothing to do.
int percent(uint64_t done, uint64_t total);

// The runtime's text of the area's last answer through the error callback.
void report_runtime(_sqlca* ca, a_message_callback errorrtn);

// The pause before asking again for what the server cannot give yet.
using BackupBackoff = Backoff;

// Open transactions that keep the log from being renamed: 10 ms doubling to half a second.
inline BackupBackoff transaction_wait() {
    return BackupBackoff(10, 500);
}
// A quiet log in the live backup: 4 ms doubling to a quarter of a second.
inline BackupBackoff log_wait() {
    return BackupBackoff(4, 250);
}

// ---- The copy loop every page-by-page copy runs (a file of a client-side backup, the log a
// truncation reads through, the live backup's log) ----

// What one read of the next page gave.
enum class PageAnswer {
    page,     // a page; more follow
    last,     // the source's last page (the server renamed the log behind it)
    not_yet,  // the page as far as the server has written it; asked for again after a pause
    end,      // nothing more: the source ended well
    new_log,  // the server started a new log (the live backup's copy starts again)
    failed    // the read failed (the area holds why)
};

class PageReader {
  public:
    virtual ~PageReader() = default;
    virtual PageAnswer read(uint32_t page) = 0;
    // The data of the last read and its length in bytes.
    virtual const unsigned char* data() const = 0;
    virtual uint32_t length() const = 0;
};

// Writes length bytes at offset into the copy; false when that failed (reported).
using PageWriter = bool (*)(void* context, const unsigned char* data, uint32_t length, int64_t offset);

struct PageCopy {
    const a_backup_parms* parms = nullptr;
    bool quiet = false;
    uint32_t page_size = 0;
    uint32_t first = 0;                     // the first page asked for
    uint32_t limit = UINT32_MAX;            // no page at or past it is asked for (a data file's size)
    uint32_t expected = 1;                  // pages the progress counts against until more came
    uint32_t report_every = 0;              // a progress line each this many pages; 0 none
    unsigned wait_note = 0;                 // said while the copy waits for pages (0 none)
    PageWriter write = nullptr;             // null: the pages are only read
    void* context = nullptr;                // the writer's
    bool (*stop)(void* context) = nullptr;  // asked before each read
    BackupBackoff backoff = log_wait();
};

struct PageCopyEnd {
    enum How { ended, last, new_log, stopped, read_failed, write_failed } how;
    uint32_t pages;  // the page after the last one copied whole
};

// Reads page after page from first and writes each where it belongs in the copy, until the source
// ends, the limit, a stop or a failure.
PageCopyEnd copy_pages(PageReader* reader, PageCopy* copy);

// The progress of a copy (message 5618): pages so far on the status line, and the closing line.
void copy_progress(const a_backup_parms* p, uint64_t pages, uint64_t expected);
void copy_done(const a_backup_parms* p, uint64_t pages);
