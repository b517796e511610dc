#include "dbtools/backup/backup_live.h"

#include "dbtools/backup/backup_common.h"
#include "frame/messages.h"

namespace {

constexpr int kLogFile = -2;
constexpr int kOpLiveStart = 51, kOpLiveRead = 53, kOpLiveEnd = 54;
constexpr int32_t kNoLogYet = 110, kNewLog = -244, kEnded = 100;

// The closing progress line of a round.
void report_done(LiveBackupSession* s, uint32_t pages) {
    if (!s->is_quiet()) copy_done(s->parms(), pages);
}

// The server's log as the live backup reads it.
class LivePages : public PageReader {
  public:
    explicit LivePages(LiveBackupSession* s) : s_(s) {}
    PageAnswer read(uint32_t page) override {
        _sqlca* ca = s_->area();
        db_backup(ca, kOpLiveRead, kLogFile, page, s_->descriptor());
        switch (ca->sqlcode) {
            case 0:
                return PageAnswer::page;
            case kNoLogYet:
                return PageAnswer::not_yet;
            case kNewLog:
                return PageAnswer::new_log;
            case kEnded:
                return PageAnswer::end;
            default:
                return PageAnswer::failed;
        }
    }
    const unsigned char* data() const override { return s_->data(); }
    uint32_t length() const override { return s_->length(); }

  private:
    LiveBackupSession* s_;
};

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
    LivePages reader(s);
    PageCopy c;
    c.parms = p;
    c.quiet = s->is_quiet();
    c.page_size = s->page_size();
    c.expected = expected;
    c.report_every = 1;
    c.wait_note = 5617;
    c.write = [](void* context, const unsigned char* data, uint32_t length, int64_t offset) {
        return static_cast<LiveBackupSession*>(context)->write_copy(data, length, offset);
    };
    c.context = s;
    c.stop = [](void* context) { return static_cast<LiveBackupSession*>(context)->is_cancelled(); };
    c.backoff = log_wait();
    const PageCopyEnd end = copy_pages(&reader, &c);
    switch (end.how) {
        case PageCopyEnd::stopped:
            // A live backup ends when its caller stops it: the copy then holds the log up to the
            // last page read, which is how a live backup ends well.
            report_done(s, end.pages);
            s->end(kOpLiveEnd);
            return s->close_copy() ? Round::ended : Round::failed;
        case PageCopyEnd::write_failed:
            s->end(kOpLiveEnd);
            s->delete_copy();
            return Round::failed;
        case PageCopyEnd::new_log:
            // The log the copy followed is complete; the new one is copied from its start.
            s->replace_without_asking();
            report_done(s, end.pages);
            MessageByID(p->msgrtn, 5577);
            s->end(kOpLiveEnd);
            return s->close_copy() ? Round::again : Round::failed;
        default: {
            // Only the server's end of the backup is a good end: any error leaves the copy behind the log.
            const bool ended = end.how == PageCopyEnd::ended;
            if (!ended) s->report_runtime();
            report_done(s, end.pages);
            s->end(kOpLiveEnd);
            const bool closed = s->close_copy();
            return ended && closed ? Round::ended : Round::failed;
        }
    }
}

}  // namespace

bool LiveLogBackup(LiveBackupSession* s) {
    for (;;) {
        Round r = copy_round(s);
        if (r != Round::again) return r == Round::ended;
    }
}
