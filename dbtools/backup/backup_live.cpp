#include "dbtools/backup/backup_live.h"

#include "dbtools/backup/backup_common.h"
#include "frame/messages.h"

namespace {

constexpr int kLogFile = -2;
constexpr int kOpLiveStart = 51, kOpLiveRead = 53, kOpLiveEnd = 54;
constexpr int32_t kNoLogYet = 110, kNewLog = -244, kEnded = 100;

// The closing progress line of a round.
void report_done(LiveBackupSession* s, uint32_t pages) {
    if (s->is_quiet()) return;
    Message(s->parms()->statusrtn, nullptr);
    MessageByID(s->parms()->msgrtn, 5618, static_cast<int>(pages), static_cast<int>(pages), 100);
}

enum class Round { again, ended, failed };

Round copy_round(LiveBackupSession* s) {
    const a_backup_parms* p = s->parms();
    if (!s->start(kOpLiveStart)) return Round::failed;
    _sqlca* ca = s->area();
    const uint32_t expected = ca->sqlerrd[1] > 0 ? static_cast<uint32_t>(ca->sqlerrd[1]) : 1;
    if (!s->create_copy(p->hotlog_filename)) {
        s->end(kOpLiveEnd);
        return Round::failed;
    }
    const uint32_t ps = s->page_size();
    BackupBackoff backoff = log_wait();
    uint32_t page = 0;
    unsigned waits = 0;
    bool last_ok = true;
    for (;;) {
        // A live backup ends when its caller stops it: the copy then holds the log up to the last
        // page read, which is how a live backup ends well.
        if (s->is_cancelled()) {
            report_done(s, page);
            s->end(kOpLiveEnd);
            return s->close_copy() ? Round::ended : Round::failed;
        }
        if (!s->is_quiet()) {
            if (last_ok) {
                uint32_t total = page > expected ? page : expected;
                MessageByID(p->statusrtn, 5618, static_cast<int>(page), static_cast<int>(total),
                            percent(page, total));
            }
            if (waits == 1 || (waits > 1 && last_ok)) MessageByID(p->statusrtn, 5617);
        }
        db_backup(ca, kOpLiveRead, kLogFile, page, s->descriptor());
        const int32_t code = ca->sqlcode;
        if (code == 0 || code == kNoLogYet) {
            // The page as it came; a page the server is still filling is asked for again.
            uint32_t n = s->length();
            if (n > ps) n = ps;
            if (n && !s->write_copy(s->data(), n, static_cast<int64_t>(page) * ps)) {
                s->end(kOpLiveEnd);
                s->delete_copy();
                return Round::failed;
            }
            last_ok = code == 0;
            if (last_ok) {
                ++page;
                backoff.reset();
            } else {
                ++waits;
                backoff.pause();
            }
            continue;
        }
        if (code == kNewLog) {
            // The log the copy followed is complete; the new one is copied from its start.
            s->replace_without_asking();
            report_done(s, page);
            MessageByID(p->msgrtn, 5577);
            s->end(kOpLiveEnd);
            return s->close_copy() ? Round::again : Round::failed;
        }
        // Only the server's end of the backup is a good end: any error leaves the copy behind the log.
        const bool ended = code == kEnded;
        if (!ended) s->report_runtime();
        report_done(s, page);
        s->end(kOpLiveEnd);
        const bool closed = s->close_copy();
        return ended && closed ? Round::ended : Round::failed;
    }
}

}  // namespace

bool LiveLogBackup(LiveBackupSession* s) {
    for (;;) {
        Round r = copy_round(s);
        if (r != Round::again) return r == Round::ended;
    }
}
