// The live backup of the transaction log, served from the real log file: pages the log holds are
// answered at once; its last page, which the server may still be filling, and pages not written
// yet are answered 110 ("no more log yet") so the client asks again. A log renamed away while the
// backup follows it is answered -244 once its last page was served; a stopped database ends the
// backup with 100 once the whole log was served. The registry is shared between threads (a stop
// comes from another connection) and guarded by one lock.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/esqlrt/backup/backup_state.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/dbstore.h"

namespace esqlrt {
namespace {

constexpr int32_t kNoLogYet = 110, kNewLog = -244;

struct LiveState {
    int fd = -1;  // the log as it was when the backup started
    std::string log;
    uint32_t page_size = 0;
    std::string file, name;  // the database's file and name, for a stop
    bool stopped = false;
};

std::mutex g_lock;
std::map<const Connection*, LiveState> g_live;

std::string stem_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

void close_state(LiveState& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

// True when the log's name now stands for another file than the one the backup follows.
bool replaced(const LiveState& s) {
    struct stat now, ours;
    if (fstat(s.fd, &ours) != 0) return false;
    if (stat(s.log.c_str(), &now) != 0) return true;
    return now.st_dev != ours.st_dev || now.st_ino != ours.st_ino;
}

Outcome start(Connection& conn, LiveState& s, int32_t counts[3]) {
    close_state(s);
    if (!database_log(conn, &s.page_size, &s.log))
        return backup_unreadable(conn, "the database file cannot be backed up");
    if (s.log.empty()) return backup_fail(SQLE_ERROR, "the database has no transaction log");
    s.fd = ::open(s.log.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (s.fd < 0 || fstat(s.fd, &st) != 0) {
        const Outcome o = backup_cannot_open(s.log);
        close_state(s);
        return o;
    }
    s.file = resolved_path(conn.file);
    s.name = conn.database.empty() ? stem_of(conn.file) : conn.database;
    s.stopped = false;
    uint64_t pages = uint64_t(st.st_size) / s.page_size;
    counts[0] = static_cast<int32_t>(pages > INT32_MAX ? INT32_MAX : pages);
    counts[1] = static_cast<int32_t>(s.page_size);
    return Outcome();
}

Outcome read(LiveState& s, int file, uint32_t page, sqlda* data) {
    if (s.fd < 0) return backup_fail(SQLE_ERROR, "no live backup is running");
    if (file != -2) return backup_fail(SQLE_ERROR, "a live backup reads the transaction log only");
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    if (!backup_buffer(data, &buffer, &capacity) || capacity < s.page_size)
        return backup_fail(SQLE_ERROR, "no page buffer");
    struct stat st;
    if (fstat(s.fd, &st) != 0) return backup_fail(SQLE_DEVICE_ERROR, "cannot read " + s.log);
    const uint64_t pages = uint64_t(st.st_size) / s.page_size;
    // Decided before the page is read: a log that is complete now is complete in the page read.
    const bool complete = s.stopped || replaced(s);
    if (page >= pages) {
        backup_set_length(data, 0, false);
        if (s.stopped)
            return backup_fail(SQLE_NOTFOUND, "the database was stopped: the live backup has ended");
        if (complete) return backup_fail(kNewLog, "the server started a new transaction log");
        return backup_fail(kNoLogYet, "");
    }
    ssize_t n = ::pread(s.fd, buffer, s.page_size, off_t(uint64_t(page) * s.page_size));
    if (n != ssize_t(s.page_size)) return backup_fail(SQLE_DEVICE_ERROR, "cannot read a page of " + s.log);
    backup_set_length(data, s.page_size, false);
    if (page + 1 < pages || complete) return Outcome();
    return backup_fail(kNoLogYet, "");
}

}  // namespace

Outcome live_backup_operation(Connection& conn, int op, int arg, uint32_t page, sqlda* data,
                              int32_t counts[3]) {
    counts[0] = counts[1] = counts[2] = 0;
    std::lock_guard<std::mutex> guard(g_lock);
    LiveState& s = g_live[&conn];
    switch (op) {
        case 51:
            return start(conn, s, counts);
        case 53:
            return read(s, arg, page, data);
        default:
            close_state(s);
            g_live.erase(&conn);
            return Outcome();
    }
}

void live_backup_forget(const Connection& conn) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_live.find(&conn);
    if (it == g_live.end()) return;
    close_state(it->second);
    g_live.erase(it);
}

void stop_live_backups(const std::string& file, const std::string& name) {
    const std::string path = file.empty() ? std::string() : resolved_path(file);
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& entry : g_live) {
        LiveState& s = entry.second;
        if ((!path.empty() && s.file == path) || (path.empty() && !name.empty() && s.name == name))
            s.stopped = true;
    }
}

}  // namespace esqlrt
