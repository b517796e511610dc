// Online access to the live transaction log, as a scan of a running database reads it: the log's
// offsets (100), its pages as they are written (101; 105 also renames the log once its last page
// was read), the end of the access (103), and how far the log may be truncated for each kind of
// client (102, 112, 113; 114 the sent position). Pages are read while no transaction is being
// written, so that a reader never meets half a commit. The access follows the file it began with:
// a log renamed away is served to its end, then answered -244.
// A reader that asks again at once for the page it was just told is not written yet, with nothing
// written since, follows the log: it waits here for the writer's next change (at most
// kFollowWaitMs, ended by a cancel) instead of asking in a loop. A reader that paused on its own
// before asking again is answered at once.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "platform/esqlrt/backup/backup_state.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/dbstore.h"

namespace esqlrt {
namespace {

constexpr int32_t kLogGone = -244;
constexpr int kFollowWaitMs = 500;
// "At once": asked again within this of the last answer.
constexpr auto kFollowGap = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

struct OnlineState {
    int fd = -1;
    std::string log, mirror;
    std::string key;  // the log's, for the writer's change count
    uint32_t page_size = 0;
    // The page last served while it was the log's last (-1: the last page served was not): the
    // writer may add to it, so the page after it is first answered "not written yet".
    int64_t tail = -1;
    // The last page answered "not written yet", the log's change count before it was looked for,
    // and when the answer was given.
    int64_t unwritten = -1;
    uint64_t unwritten_seen = 0;
    Clock::time_point answered;
};

std::mutex g_lock;
std::map<const Connection*, OnlineState> g_online;

void close_state(OnlineState& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

bool replaced(const OnlineState& s) {
    struct stat now, ours;
    if (fstat(s.fd, &ours) != 0) return false;
    if (stat(s.log.c_str(), &now) != 0) return true;
    return now.st_dev != ours.st_dev || now.st_ino != ours.st_ino;
}

Outcome open_log(Connection& conn, OnlineState& s) {
    if (s.fd >= 0) return Outcome();
    if (!database_log(conn, &s.page_size, &s.log, &s.mirror))
        return backup_unreadable(conn, "the database file cannot be read online");
    if (s.log.empty()) return backup_fail(SQLE_ERROR, "the database has no transaction log");
    s.fd = ::open(s.log.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) return backup_cannot_open(s.log);
    s.key = log_follow_key(s.log);
    return Outcome();
}

// The log's start, the three truncation offsets and the sent position, as the database records them.
Outcome offsets(Connection& conn, OnlineState& s, sqlda* data, int32_t counts[3]) {
    Outcome o = open_log(conn, s);
    if (o.sqlcode) return o;
    std::vector<uint8_t> def;
    bool read = false;
    log_quiet(s.log, [&] { read = read_definition_page(conn.db, &def); });
    if (!read) return backup_fail(SQLE_DATABASE_CORRUPT, "the definition page is damaged");
    using namespace dbpage;
    const unsigned at[5] = {LOG_START, OFFSET_172, OFFSET_192, OFFSET_212, OFFSET_352};
    for (int i = 0; data && i < 5 && i < data->sqld; ++i) {
        a_sqlvar& v = data->sqlvar[i];
        if (ESQL_TYPE_BASE(v.sqltype) != ESQL_TYPE_BINARY || !v.sqldata || v.sqllen < 8) continue;
        uint16_t n = 8;
        memcpy(v.sqldata, &n, 2);
        memcpy(static_cast<uint8_t*>(v.sqldata) + 2, def.data() + at[i], 8);
        if (v.sqlind) *v.sqlind = 0;
    }
    counts[1] = static_cast<int32_t>(s.page_size);
    counts[2] = get16(def.data(), WORD_B);
    return Outcome();
}

Outcome set_offset(Connection& conn, OnlineState& s, int op, uint32_t high, uint32_t low) {
    using namespace dbpage;
    const unsigned field = op == 102   ? OFFSET_172
                           : op == 112 ? OFFSET_192
                           : op == 113 ? OFFSET_212
                                       : OFFSET_352;
    uint32_t page_size = 0;
    std::string log;
    if (!database_log(conn, &page_size, &log)) return backup_fail(SQLE_NOT_SUPPORTED, "no database file");
    (void)s;
    bool ok = false;
    // The writer records the log's position in the same page: one of us at a time.
    log_quiet(log, [&] {
        std::vector<uint8_t> def;
        if (!read_definition_page(conn.db, &def)) return;
        put64(def.data(), field, uint64_t(high) << 32 | low);
        ok = write_definition_page(conn.db, &def);
    });
    if (!ok) return backup_fail(SQLE_DEVICE_ERROR, "cannot record the truncation offset");
    return Outcome();
}

// A page, or SQLE_NOTFOUND when it is not written yet. *reread: the page is there, but follows the
// one served as the log's last, which may have reread since: answered SQLE_NOTFOUND, so that the
// reader reads that one again first.
Outcome read_page(Connection& conn, OnlineState& s, int file, uint32_t page, sqlda* data, bool rename,
                  bool* reread = nullptr) {
    if (reread) *reread = false;
    Outcome o = open_log(conn, s);
    if (o.sqlcode) return o;
    if (file != -2) return backup_fail(SQLE_ERROR, "online access reads the transaction log only");
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    if (!backup_buffer(data, &buffer, &capacity) || capacity < s.page_size)
        return backup_fail(SQLE_ERROR, "no page buffer");
    uint64_t pages = 0;
    bool gone = false, got = false;
    auto take = [&] {
        struct stat st;
        if (fstat(s.fd, &st) != 0) return;
        pages = uint64_t(st.st_size) / s.page_size;
        gone = replaced(s);
        if (page < pages)
            got = ::pread(s.fd, buffer, s.page_size, off_t(uint64_t(page) * s.page_size)) ==
                  ssize_t(s.page_size);
    };
    std::string renamed;
    if (rename) {
        // The page and the rename in one moment: a commit between them would land in the renamed
        // log after the page the reader takes for its last.
        o = rename_server_log_if(conn.db, s.log, s.mirror, &renamed, [&] {
            take();
            return got && !gone && page + 1 == pages;
        });
        if (o.sqlcode) return o;
    } else {
        log_quiet(s.log, take);
    }
    if (page >= pages) {
        backup_set_length(data, 0, false);
        if (gone) return backup_fail(kLogGone, "the transaction log was renamed or truncated");
        return backup_fail(SQLE_NOTFOUND, "");
    }
    if (!got) return backup_fail(SQLE_DEVICE_ERROR, "cannot read a page of " + s.log);
    // A reader joining the old tail of that page to this one would lose what was added to it.
    const bool after_tail = s.tail >= 0 && page == uint64_t(s.tail) + 1;
    s.tail = page + 1 == pages && renamed.empty() ? int64_t(page) : -1;
    if (after_tail && reread) {
        s.tail = -1;
        *reread = true;
        backup_set_length(data, 0, false);
        return backup_fail(SQLE_NOTFOUND, "");
    }
    // The last page was handed over and the log moved away: the next one starts at its end.
    backup_set_length(data, s.page_size, !renamed.empty());
    o.text = renamed;
    return o;
}

// Operation 101, with the follower's wait.
Outcome read_or_wait(Connection& conn, std::unique_lock<std::mutex>& guard, int file, uint32_t page,
                     sqlda* data) {
    OnlineState* s = &g_online[&conn];
    if (s->fd < 0) {
        Outcome o = open_log(conn, *s);
        if (o.sqlcode) return o;
    }
    uint64_t seen = log_changes(s->key);
    bool reread = false;
    Outcome o = read_page(conn, *s, file, page, data, false, &reread);
    if (o.sqlcode != SQLE_NOTFOUND || reread) return o;
    const bool follows =
        s->unwritten == int64_t(page) && s->unwritten_seen == seen && Clock::now() - s->answered < kFollowGap;
    if (follows) {
        const std::string key = s->key;
        guard.unlock();
        log_wait_change(key, seen, kFollowWaitMs, conn.cancel);
        guard.lock();
        if (conn.cancel.load()) return backup_fail(SQLE_INTERRUPTED, "Statement interrupted by user");
        s = &g_online[&conn];
        seen = log_changes(key);
        o = read_page(conn, *s, file, page, data, false, &reread);
        if (o.sqlcode != SQLE_NOTFOUND || reread) return o;
    }
    s->unwritten = page;
    s->unwritten_seen = seen;
    s->answered = Clock::now();
    return o;
}

}  // namespace

Outcome online_log_operation(Connection& conn, int op, int arg, uint32_t page, sqlda* data,
                             int32_t counts[3]) {
    counts[0] = counts[1] = counts[2] = 0;
    std::unique_lock<std::mutex> guard(g_lock);
    OnlineState& s = g_online[&conn];
    switch (op) {
        case 100:
            return offsets(conn, s, data, counts);
        case 101:
            return read_or_wait(conn, guard, arg, page, data);
        case 105:
            return read_page(conn, s, arg, page, data, true);
        case 102:
        case 112:
        case 113:
        case 114:
            return set_offset(conn, s, op, static_cast<uint32_t>(arg), page);
        case 103:
            close_state(s);
            g_online.erase(&conn);
            return Outcome();
        default:
            return backup_fail(SQLE_NOT_SUPPORTED,
                               "backup operation " + std::to_string(op) + " is not offered");
    }
}

Value current_redo_pos(Connection& conn) {
    uint32_t page_size = 0;
    std::string log;
    if (!database_log(conn, &page_size, &log) || log.empty()) return Value();
    Value v;
    v.kind = Value::Integer;
    uint64_t end = 0;
    if (log_current_end(log, &end)) {
        v.i = static_cast<int64_t>(end);
        return v;
    }
    // No writer here: where the database records the log to stand.
    std::vector<uint8_t> def;
    if (!read_definition_page(conn.db, &def)) return Value();
    using namespace dbpage;
    unsigned exp = 0;
    while ((1u << exp) < page_size) ++exp;
    v.i = static_cast<int64_t>(uint64_t(get32(def.data(), LOG_PAGE)) << exp | get16(def.data(), LOG_OFFSET));
    return v;
}

void online_log_forget(const Connection& conn) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_online.find(&conn);
    if (it == g_online.end()) return;
    close_state(it->second);
    g_online.erase(it);
}

}  // namespace esqlrt
