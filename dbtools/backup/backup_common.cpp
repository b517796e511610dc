/*
 * Copies a source page by page and turns counts and runtime errors into messages. The loop pulls
 * each page from a PageReader, hands its bytes to the caller's writer, and returns why it ended
 * with the page it reached. Reader, writer and stop test come from the caller, so the loop itself
 * knows no file or connection.
 */
#include "dbtools/backup/backup_common.h"

#include "frame/messages.h"
#include "frame/std_messages.h"

int percent(uint64_t done, uint64_t total) {
    if (total == 0) return 100;
    // Rounds down: 3 of 8 gives 37.
    uint64_t p = done * 100 / total;
    return static_cast<int>(p > 100 ? 100 : p);
}

void report_runtime(_sqlca* ca, a_message_callback errorrtn) {
    Message(errorrtn, "%1!s!", RuntimeErrorText(ca).c_str());
}

void copy_progress(const a_backup_parms* p, uint64_t pages, uint64_t expected) {
    // A log can outgrow its expected count: 12 pages against 10 expected reports 12 of 12.
    uint64_t total = expected > pages ? expected : pages;
    if (total == 0) total = 1;
    MessageByID(p->statusrtn, 5618, static_cast<int>(pages), static_cast<int>(total), percent(pages, total));
}

void copy_done(const a_backup_parms* p, uint64_t pages) {
    Message(p->statusrtn, nullptr);
    MessageByID(p->msgrtn, 5618, static_cast<int>(pages), static_cast<int>(pages), 100);
}

PageCopyEnd copy_pages(PageReader* reader, PageCopy* c) {
    uint32_t page = c->first;
    unsigned waits = 0;
    bool last_whole = true;  // the last read gave a whole page, not one the server is filling
    for (;;) {
        if (c->stop && c->stop(c->context)) return {PageCopyEnd::stopped, page};
        if (page >= c->limit) return {PageCopyEnd::ended, page};
        if (!c->quiet) {
            // Without last_whole, a page asked for again would repeat its progress line.
            if (last_whole && c->report_every && (page - c->first) % c->report_every == 0)
                copy_progress(c->parms, page, c->expected);
            if (c->wait_note && (waits == 1 || (waits > 1 && last_whole)))
                MessageByID(c->parms->statusrtn, c->wait_note);
        }
        const PageAnswer answer = reader->read(page);
        switch (answer) {
            case PageAnswer::end:
                return {PageCopyEnd::ended, page};
            case PageAnswer::new_log:
                return {PageCopyEnd::new_log, page};
            case PageAnswer::failed:
                return {PageCopyEnd::read_failed, page};
            default:
                break;
        }
        // The page as it came, at most a page; one the server is still filling is asked for again.
        uint32_t n = reader->length();
        if (n > c->page_size) n = c->page_size;
        if (n && c->write &&
            !c->write(c->context, reader->data(), n, static_cast<int64_t>(page) * c->page_size))
            return {PageCopyEnd::write_failed, page};
        last_whole = answer != PageAnswer::not_yet;
        // The page number stays, so the next read overwrites this partial data at the same offset.
        if (answer == PageAnswer::not_yet) {
            ++waits;
            c->backoff.pause();
            continue;
        }
        c->backoff.reset();
        // An empty last answer adds no page: at page 7 the count stays 7, with data it becomes 8.
        if (answer == PageAnswer::last) return {PageCopyEnd::last, n ? page + 1 : page};
        ++page;
    }
}
